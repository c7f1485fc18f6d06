# Benchmarks of kavelin's R routines beside the openssl R package, in one R process:
#   - SHA-1, SHA-256 and SHA-512 (one shot), AES-256-GCM encryption and decryption, AES-256-CBC
#     encryption and decryption, and random bytes, at 64 B, 1 KiB, 1 MiB and 64 MiB;
#   - RSA-2048 (PKCS#1 v1.5 signature over a SHA-256 digest, OAEP encryption), P-256 (ECDSA,
#     ECDH) and X25519: sign, verify, encrypt, decrypt, agree and generate, through the functions
#     users call on both sides, with keys already made;
#   - the cipher functions as users call them, aes_gcm_encrypt() and aes_gcm_decrypt(),
#     aes_cbc_encrypt() and aes_cbc_decrypt() with and without padding, beside the openssl
#     package's functions of the same names at 1 MiB, 64 MiB and 200 MB. Their inputs carry the
#     "iv" attribute, as ciphertexts do. The openssl package always pads CBC, so the unpadded rows
#     compare with its padded call;
#   - base64_encode() and base64_decode() of 10 MB beside the openssl package's, and OpenSSH public
#     keys: one line through the routine, and a 1000-line authorized_keys file of ssh-keygen's RSA
#     and ECDSA keys read with read_pubkey() line by line on both sides.
#   - an RSA-2048 key file read with read_key(), as PKCS#8 PEM and as an OpenSSH private key.
# Prints the median time per call of each side and the ratio kavelin/openssl of the medians and of
# the fastest calls (below 1: kavelin is faster), and the bytes R allocated in one call of each
# (bench::mark's memory: output vectors and copies), then both ratios by operation and size. The
# median includes what R's memory costs both sides (a fresh output vector of 1 MiB takes hundreds
# of page faults, slow on some virtual machines, and garbage collections); the fastest call is
# the steadiest estimate of the work itself on a machine shared with other work. Nothing here is
# asserted: the figures are for reading.
# Differences of work that remain: openssl's CBC pads (one block more), and its RSA signature
# over a bare digest has no DigestInfo; neither changes the cost measurably.
#   Rscript tools/bench.R [LIBRARY]   (the library kavelin is installed in; default R's own)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) .libPaths(c(normalizePath(args[[1]]), .libPaths()))
for (p in c("kavelin", "bench", "openssl")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("package ", p, " is needed for the benchmark")
}
library(kavelin)

# kavelin's routines return list(status, value); anything but status 0 stops the benchmark. The
# registered routines are looked up once: a namespace lookup on every call would cost more than
# the work of a small input (openssl's functions are called directly, as a user would).
routines <- mget(grep("^kavelin_", ls(getNamespace("kavelin"), all.names = TRUE), value = TRUE),
                 envir = getNamespace("kavelin"))
kv <- function(routine, ...) {
  res <- .Call(routines[[routine]], ...)
  if (res$status != 0L) stop(routine, " failed with status ", res$status)
  res$value
}

fmt_time <- function(s) {
  s <- as.numeric(s)
  ifelse(s < 1e-6, sprintf("%.0f ns", s * 1e9),
         ifelse(s < 1e-3, sprintf("%.2f us", s * 1e6),
                ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s))))
}
fmt_size <- function(b) {
  if (is.na(b)) return("-")
  if (b < 1024) return(sprintf("%.0f B", b))
  if (b < 1048576) return(sprintf("%.0f KiB", b / 1024))
  if (b %% 1e6 == 0 && b %% 1048576 != 0) return(sprintf("%.0f MB", b / 1e6))
  sprintf(if (b %% 1048576 == 0) "%.0f MiB" else "%.1f MiB", b / 1048576)
}

results <- data.frame(operation = character(), size = character(), median = numeric(),
                      fastest = numeric(), stringsAsFactors = FALSE)

# One comparison: bench::mark runs all calls of one expression, then all of the other, and the
# second meets the memory the first left behind (freed output vectors to reuse, or a collection
# due). So it runs twice, in both orders (comparing the results when `same` is set), and each
# side's calls of both runs are pooled. One line printed; the ratios kept for the summary.
compare <- function(operation, size, kavelin, openssl, same = FALSE, iterations = NULL) {
  big <- is.numeric(size) && size >= 64 * 1048576
  huge <- is.numeric(size) && size >= 128 * 1048576
  if (is.null(iterations)) iterations <- if (huge) 2 else if (big) 3 else 20
  run <- function(exprs) {
    m <- bench::mark(exprs = exprs, check = same, min_iterations = iterations,
                     min_time = if (big) 0.5 else 0.25, filter_gc = FALSE, time_unit = "s",
                     env = globalenv())
    list(times = stats::setNames(lapply(m$time, as.numeric), names(exprs)),
         memory = stats::setNames(as.numeric(m$mem_alloc), names(exprs)))
  }
  first <- run(list(kavelin = kavelin, openssl = openssl))
  second <- run(list(openssl = openssl, kavelin = kavelin))
  times <- list(c(first$times$kavelin, second$times$kavelin),
                c(first$times$openssl, second$times$openssl))
  med <- vapply(times, stats::median, 0)
  low <- vapply(times, min, 0)
  label <- if (is.numeric(size)) fmt_size(size) else size
  cat(sprintf("  %-19s %7s %12s %12s %8.2f %8.2f %10s %10s\n", operation, label,
              fmt_time(med[[1]]), fmt_time(med[[2]]), med[[1]] / med[[2]], low[[1]] / low[[2]],
              fmt_size(first$memory[["kavelin"]]), fmt_size(first$memory[["openssl"]])))
  results[nrow(results) + 1, ] <<- list(operation, label, med[[1]] / med[[2]], low[[1]] / low[[2]])
  invisible(NULL)
}

info <- .Call(kavelin:::kavelin_backend_info)
cat(sprintf("kavelin over %s %s (AES: %s); openssl (R) %s over %s\n", info$backend_name,
            info$backend_version, info$aes_implementation, utils::packageVersion("openssl"),
            openssl::openssl_config()$version))
cat(sprintf("\n  %-19s %7s %12s %12s %8s %8s %10s %10s\n", "operation", "size", "kavelin",
            "openssl", "ratio", "fastest", "kavelin", "openssl"))
cat(sprintf("  %-19s %7s %12s %12s %8s %8s %10s %10s\n", "", "", "(median)", "(median)",
            "(median)", "(ratio)", "(alloc)", "(alloc)"))

sizes <- c(64, 1024, 1048576, 64 * 1048576)
key <- openssl::rand_bytes(32)
nonce <- openssl::rand_bytes(12)
iv <- openssl::rand_bytes(16)
digests <- list(sha1 = openssl::sha1, sha256 = openssl::sha256, sha512 = openssl::sha512)

for (n in sizes) {
  x <- openssl::rand_bytes(n)
  for (alg in names(digests)) {
    os_digest <- digests[[alg]]
    compare(toupper(sub("sha", "SHA-", alg)), n,
            quote(kv("kavelin_hash", x, alg)),
            quote(as.vector(unclass(os_digest(x)))), same = TRUE)
  }

  sealed <- kv("kavelin_aes_gcm", x, key, nonce, NULL, NULL, TRUE)
  os_sealed <- openssl::aes_gcm_encrypt(x, key, iv = nonce)
  compare("AES-GCM encrypt", n,
          quote(kv("kavelin_aes_gcm", x, key, nonce, NULL, NULL, TRUE)[[1]]),
          quote(as.vector(openssl::aes_gcm_encrypt(x, key, iv = nonce))), same = TRUE)
  compare("AES-GCM decrypt", n,
          quote(kv("kavelin_aes_gcm", sealed[[1]], key, nonce, NULL, sealed[[2]], FALSE)),
          quote(openssl::aes_gcm_decrypt(os_sealed, key, iv = nonce)), same = TRUE)

  cbc <- kv("kavelin_aes_cbc", x, key, iv, TRUE)
  os_cbc <- openssl::aes_cbc_encrypt(x, key, iv = iv)
  compare("AES-CBC encrypt", n, quote(kv("kavelin_aes_cbc", x, key, iv, TRUE)),
          quote(openssl::aes_cbc_encrypt(x, key, iv = iv)))
  compare("AES-CBC decrypt", n, quote(kv("kavelin_aes_cbc", cbc, key, iv, FALSE)),
          quote(openssl::aes_cbc_decrypt(os_cbc, key, iv = iv)))

  compare("random bytes", n, quote(kv("kavelin_rand_bytes", n)), quote(openssl::rand_bytes(n)))
  rm(x, sealed, os_sealed, cbc, os_cbc)
  invisible(gc())
}

# The cipher functions as users call them: arguments checked, padding added and removed, the tag
# appended and split off, the IV carried as an attribute. Each pair is checked to agree first.
# The openssl package's aes_gcm_encrypt() (2.0.5 here) returns the ciphertext without the tag, so
# only the ciphertexts are compared, and each side decrypts its own.
cat("\n")
for (n in c(1048576, 64 * 1048576, 200e6)) {
  x <- openssl::rand_bytes(n)
  sealed <- aes_gcm_encrypt(x, key, iv = nonce)
  os_sealed <- openssl::aes_gcm_encrypt(x, key, iv = nonce)
  cbc <- aes_cbc_encrypt(x, key, iv = iv)
  os_cbc <- openssl::aes_cbc_encrypt(x, key, iv = iv)
  blocks <- x[seq_len(n - n %% 16)]
  cbc_nopad <- aes_cbc_encrypt(blocks, key, iv = iv, padding = FALSE)
  stopifnot(identical(as.vector(sealed)[seq_len(n)], as.vector(os_sealed)[seq_len(n)]),
            identical(as.vector(cbc), as.vector(os_cbc)),
            identical(aes_gcm_decrypt(sealed, key), x),
            identical(openssl::aes_cbc_decrypt(cbc, key), x))
  compare("aes_gcm_encrypt()", n, quote(aes_gcm_encrypt(x, key, iv = nonce)),
          quote(openssl::aes_gcm_encrypt(x, key, iv = nonce)))
  compare("aes_gcm_decrypt()", n, quote(aes_gcm_decrypt(sealed, key)),
          quote(openssl::aes_gcm_decrypt(os_sealed, key)), same = TRUE)
  compare("aes_cbc_encrypt()", n, quote(aes_cbc_encrypt(x, key, iv = iv)),
          quote(openssl::aes_cbc_encrypt(x, key, iv = iv)))
  compare("aes_cbc_decrypt()", n, quote(aes_cbc_decrypt(cbc, key)),
          quote(openssl::aes_cbc_decrypt(os_cbc, key)), same = TRUE)
  compare("cbc_encrypt(nopad)", n, quote(aes_cbc_encrypt(blocks, key, iv = iv, padding = FALSE)),
          quote(openssl::aes_cbc_encrypt(blocks, key, iv = iv)))
  compare("cbc_decrypt(nopad)", n, quote(aes_cbc_decrypt(cbc_nopad, key, padding = FALSE)),
          quote(openssl::aes_cbc_decrypt(os_cbc, key)))
  rm(x, sealed, os_sealed, cbc, os_cbc, blocks, cbc_nopad)
  invisible(gc())
}

# Public-key operations as users call them, on both sides: signature_create() and
# signature_verify() over a SHA-256 digest, rsa_encrypt() and rsa_decrypt(), ecdh() beside the
# openssl package's functions of the same names (and its ec_dh()). Each side's keys are made once
# and held as that package's key objects, as a user holds keys read with read_key(): kavelin's
# hold a handle; the openssl package's are its DER, which it decodes within every call (no form
# of its keys avoids that, so it is part of what its user pays). Both sides check their
# arguments; kavelin imports its key into the backend on each call (its design).
# Differences of work that remain: the openssl package's RSA signature over a bare digest has no
# DigestInfo, and its rsa_encrypt() uses OAEP with SHA-1, which the kavelin rows use too.
digest <- openssl::sha256(charToRaw("kavelin benchmark"))
d <- as.vector(unclass(digest))
kv_keys <- list(rsa = key_generate("rsa", 2048), p256 = key_generate("p256"),
                p256_peer = key_generate("p256"), x25519 = key_generate("x25519"),
                x25519_peer = key_generate("x25519"))
kv_pub <- lapply(kv_keys, key_public)
os_keys <- list(rsa = openssl::rsa_keygen(2048), p256 = openssl::ec_keygen("P-256"),
                p256_peer = openssl::ec_keygen("P-256"), x25519 = openssl::x25519_keygen(),
                x25519_peer = openssl::x25519_keygen())
os_pub <- lapply(os_keys, function(k) k$pubkey)
kv_sig <- list(rsa = signature_create(d, hash = NULL, key = kv_keys$rsa),
               p256 = signature_create(d, hash = NULL, key = kv_keys$p256))
os_sig <- list(rsa = openssl::signature_create(digest, hash = NULL, key = os_keys$rsa),
               p256 = openssl::signature_create(digest, hash = NULL, key = os_keys$p256))
secret <- openssl::rand_bytes(32)
kv_ct <- rsa_encrypt(secret, kv_pub$rsa, hash = sha1)
os_ct <- openssl::rsa_encrypt(secret, os_pub$rsa)
stopifnot(identical(rsa_decrypt(kv_ct, kv_keys$rsa, hash = sha1), secret),
          identical(openssl::rsa_decrypt(os_ct, os_keys$rsa), secret))

cat("\n  public-key functions as users call them, keys already made (the openssl package decodes\n",
    "  its key's DER within every call: no form of its keys avoids that)\n", sep = "")
for (k in c("rsa", "p256")) {
  name <- c(rsa = "RSA-2048", p256 = "P-256")[[k]]
  compare(paste(name, "sign"), "-", quote(signature_create(d, hash = NULL, key = kv_keys[[k]])),
          quote(openssl::signature_create(digest, hash = NULL, key = os_keys[[k]])))
  compare(paste(name, "verify"), "-",
          quote(signature_verify(d, kv_sig[[k]], hash = NULL, pubkey = kv_pub[[k]])),
          quote(openssl::signature_verify(digest, os_sig[[k]], hash = NULL, pubkey = os_pub[[k]])))
}
compare("RSA-2048 encrypt", "-", quote(rsa_encrypt(secret, kv_pub$rsa, hash = sha1)),
        quote(openssl::rsa_encrypt(secret, os_pub$rsa)))
compare("RSA-2048 decrypt", "-", quote(rsa_decrypt(kv_ct, kv_keys$rsa, hash = sha1)),
        quote(openssl::rsa_decrypt(os_ct, os_keys$rsa)), same = TRUE)
compare("P-256 agree", "-", quote(ecdh(kv_keys$p256, kv_pub$p256_peer)),
        quote(openssl::ec_dh(os_keys$p256, os_pub$p256_peer)))
compare("X25519 agree", "-", quote(ecdh(kv_keys$x25519, kv_pub$x25519_peer)),
        quote(openssl::ec_dh(os_keys$x25519, os_pub$x25519_peer)))
# Generation includes the public part on both sides: the backend makes an elliptic-curve key's
# public point only when it is first needed, where openssl computes it at once.
compare("RSA-2048 generate", "-", quote(key_public(key_generate("rsa", 2048))),
        quote(openssl::rsa_keygen(2048)))
compare("P-256 generate", "-", quote(key_public(key_generate("p256"))),
        quote(openssl::ec_keygen("P-256")))
compare("X25519 generate", "-", quote(key_public(key_generate("x25519"))),
        quote(openssl::x25519_keygen()))

# Base64 of 10 MB through the functions users call, beside the openssl package's functions of the
# same names (the alloc columns are R's heap for one call: the output, and what else R holds).
cat("\n")
b64_in <- openssl::rand_bytes(10e6)
b64_text <- openssl::base64_encode(b64_in)
stopifnot(identical(base64_encode(b64_in), b64_text),
          identical(base64_decode(b64_text), as.vector(openssl::base64_decode(b64_text))))
compare("base64_encode()", 10e6, quote(base64_encode(b64_in)),
        quote(openssl::base64_encode(b64_in)), same = TRUE)
compare("base64_decode()", 10e6, quote(base64_decode(b64_text)),
        quote(as.vector(openssl::base64_decode(b64_text))), same = TRUE)
# bench::mark does not see the string a call makes; the collector's peak does. Fresh bytes for
# the encoding, since R keeps one copy of equal strings.
peak_rise <- function(expr) {
  start <- gc(reset = TRUE)[2, "used"]
  force(expr)
  (gc()[2, "max used"] - start) * 8
}
fresh <- openssl::rand_bytes(10e6)
out <- NULL
rise_enc <- peak_rise(out <- base64_encode(fresh))
rise_dec <- peak_rise(out <- base64_decode(b64_text))
cat(sprintf("  R heap peak over the output: base64_encode() %s, base64_decode() %s\n",
            fmt_size(rise_enc - 13333336), fmt_size(rise_dec - 10e6)))
rm(b64_in, b64_text, fresh, out)

# OpenSSH public key lines: the routine for one line, and an authorized_keys file of 1000 lines
# (RSA and ECDSA keys made by ssh-keygen, 20 keys repeated) read with read_pubkey() line by line
# on both sides, as a user checks such a file.
for (k in c("rsa", "p256")) {
  ssh_line <- kv("kavelin_ssh_line_write", kv_pub[[k]], NULL)
  compare(paste(c(rsa = "RSA-2048", p256 = "P-256")[[k]], "SSH line"), "-",
          quote(kv("kavelin_ssh_line_read", ssh_line, FALSE)),
          quote(openssl::read_pubkey(ssh_line)))
  compare(paste(c(rsa = "RSA-2048", p256 = "P-256")[[k]], "read_pubkey"), "-",
          quote(read_pubkey(ssh_line)), quote(openssl::read_pubkey(ssh_line)))
}
if (nzchar(Sys.which("ssh-keygen"))) {
  ssh_dir <- tempfile("kavelin-bench-ssh")
  dir.create(ssh_dir)
  kinds <- list(c("rsa", "2048"), c("rsa", "3072"), c("ecdsa", "256"), c("ecdsa", "384"),
                c("ecdsa", "521"))
  made <- vapply(seq_len(20), function(i) {
    kind <- kinds[[(i - 1) %% length(kinds) + 1]]
    f <- file.path(ssh_dir, paste0("key", i))
    system2("ssh-keygen", c("-q", "-t", kind[[1]], "-b", kind[[2]], "-N", "''", "-f", f, "-C",
                            paste0("user", i, "@bench")))
    readLines(paste0(f, ".pub"))
  }, "")
  writeLines(rep_len(made, 1000), file.path(ssh_dir, "authorized_keys"))
  auth <- readLines(file.path(ssh_dir, "authorized_keys"))
  unlink(ssh_dir, recursive = TRUE)
  stopifnot(identical(write_der(read_pubkey(auth[[1]]), format = "spki"),
                      as.vector(unclass(openssl::write_der(openssl::read_pubkey(auth[[1]]))))))
  compare("authorized_keys", "1000", quote(for (l in auth) read_pubkey(l)),
          quote(for (l in auth) openssl::read_pubkey(l)), iterations = 5)
} else {
  cat("  authorized_keys: skipped, no ssh-keygen\n")
}

# Key files read from disk into a key, as read_key() and openssl::read_key() read them: the same
# RSA-2048 key as PKCS#8 PEM and as an OpenSSH private key (whose CRT exponents are computed on
# reading). ssh-keygen writes both when it is installed.
key_dir <- tempfile()
dir.create(key_dir)
ssh_file <- file.path(key_dir, "id")
p8_file <- file.path(key_dir, "id8")
made <- nzchar(Sys.which("ssh-keygen")) &&
  system2("ssh-keygen", c("-q", "-t", "rsa", "-b", "2048", "-N", "''", "-f", ssh_file)) == 0L &&
  file.copy(ssh_file, p8_file) &&
  system2("ssh-keygen", c("-q", "-p", "-m", "PKCS8", "-N", "''", "-P", "''", "-f", p8_file),
          stdout = FALSE) == 0L
if (made) {
  compare("RSA-2048 PKCS#8 read", "-", quote(read_key(p8_file)), quote(openssl::read_key(p8_file)))
  compare("RSA-2048 OpenSSH read", "-", quote(read_key(ssh_file)),
          quote(openssl::read_key(ssh_file)))
}
unlink(key_dir, recursive = TRUE)

# The summary: the ratios of each operation side by side over the sizes.
summary_table <- function(what, column) {
  cat(sprintf("\nkavelin / openssl, %s (below 1: kavelin is faster)\n", what))
  labels <- unique(results$size)
  cat(sprintf("  %-18s", "operation"), sprintf("%9s", labels), "\n", sep = "")
  for (op in unique(results$operation)) {
    row <- results[results$operation == op, ]
    cells <- vapply(labels, function(l) {
      r <- row[[column]][row$size == l]
      if (length(r) == 0) "" else sprintf("%.2f", r)
    }, "")
    cat(sprintf("  %-18s", op), sprintf("%9s", cells), "\n", sep = "")
  }
}
summary_table("median time per call", "median")
summary_table("fastest call", "fastest")

# ---- Vectors of short strings ------------------------------------------------------------------
# sha256(), sha256(key = ) and md5() of a million IDs such as "ID-000123", as a user calls them on
# a data frame's column, beside the openssl package's functions of the same names (both hash the
# whole vector in native code). A call takes seconds, so the two sides alternate, the first side
# changing each round, and each call is timed alone, after a collection that is not timed. The
# time is the process's CPU time (user and system): both sides run on one thread, and on a
# machine shared with other work the CPU time is disturbed far less than the elapsed time.
# Printed: the fastest and the median call of each side and kavelin / openssl of both (below 1:
# kavelin is faster). The answers are compared before timing.
bench_string_vectors <- function(n = 1e6, rounds = 5) {
  ids <- sprintf("ID-%06d", seq_len(n))
  cases <- list(
    "sha256(x)" = list(kavelin = function() kavelin::sha256(ids),
                       openssl = function() openssl::sha256(ids)),
    "sha256(x, key)" = list(kavelin = function() kavelin::sha256(ids, key = "k"),
                            openssl = function() openssl::sha256(ids, key = "k")),
    "md5(x)" = list(kavelin = function() kavelin::md5(ids),
                    openssl = function() openssl::md5(ids)))
  cat(sprintf("\n%s short strings (\"ID-000123\") per call, %d calls of each side, alternating\n",
              format(n, big.mark = ",", scientific = FALSE), rounds))
  cat(sprintf("  %-15s %10s %10s %10s %10s %8s %8s\n", "call", "kavelin", "(median)", "openssl",
              "(median)", "fastest", "median"))
  for (name in names(cases)) {
    f <- cases[[name]]
    if (!identical(f$kavelin(), as.character(unclass(f$openssl())))) stop(name, ": answers differ")
    times <- list(kavelin = numeric(0), openssl = numeric(0))
    for (r in seq_len(rounds)) {
      for (side in if (r %% 2 == 1) c("kavelin", "openssl") else c("openssl", "kavelin")) {
        gc()
        t <- system.time(f[[side]]())
        times[[side]] <- c(times[[side]], t[["user.self"]] + t[["sys.self"]])
      }
    }
    low <- vapply(times, min, 0)
    med <- vapply(times, stats::median, 0)
    cat(sprintf("  %-15s %10s %10s %10s %10s %8.2f %8.2f\n", name, fmt_time(low[["kavelin"]]),
                fmt_time(med[["kavelin"]]), fmt_time(low[["openssl"]]), fmt_time(med[["openssl"]]),
                low[["kavelin"]] / low[["openssl"]], med[["kavelin"]] / med[["openssl"]]))
  }
}
bench_string_vectors()
