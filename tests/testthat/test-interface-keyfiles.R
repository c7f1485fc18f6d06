# Key files: the modes they are written with, and what read_key() and read_pubkey() say about the
# files they refuse.

# ---- File modes --------------------------------------------------------------------------------

# Run as an ordinary user with umask 022 (the user kvtest when the tests run as root): writes
# private and public keys, new and over existing files, and reports the modes and what is left.
mode_script <- '
library(kavelin, lib.loc = Sys.getenv("KAVELIN_TEST_LIB"))
d <- tempfile("modes")
dir.create(d)
f <- function(n) file.path(d, n)
k <- key_generate("p256")
p <- key_public(k)
old <- function(n, mode) { writeLines("old", f(n)); Sys.chmod(f(n), mode) }
write_pem(k, f("private.pem"))
write_der(k, f("private.der"))
write_pem(k, f("sec1.pem"), format = "sec1")
write_pem(p, f("public.pem"))
write_der(k, f("spki-of-private.der"), format = "spki")
old("over-private.pem", "0644"); write_pem(k, f("over-private.pem"))
old("over-public.pem", "0600"); write_pem(p, f("over-public.pem"))
dir.create(f("a-directory"))
refused <- tryCatch(write_pem(k, f("a-directory")), kavelin_error = function(e) "kavelin_error")
missing <- tryCatch(write_pem(k, f("no/such/dir.pem")), kavelin_error = function(e) "kavelin_error")
files <- list.files(d, all.files = TRUE, no.. = TRUE)
dput(list(modes = sapply(files, function(n) format(file.mode(f(n)))),
          umask = format(Sys.umask()), refused = refused, missing = missing,
          same = identical(key_export_raw(read_key(f("over-private.pem"))), key_export_raw(k))))
'

test_that("private key files are 0600 under umask 022, public ones follow the umask", {
  skip_on_os("windows")
  # The session's temporary directory (and, under R CMD check, its parent) may be private to this
  # user: the other user reads the script from a folder of its own under /tmp.
  shared <- tempfile("kavelin-modes", tmpdir = "/tmp")
  dir.create(shared, mode = "0755")
  on.exit(unlink(shared, recursive = TRUE))
  script <- file.path(shared, "modes.R")
  writeLines(mode_script, script)
  Sys.chmod(c(shared, script), c("0755", "0644"))
  env <- paste0("KAVELIN_TEST_LIB=", shQuote(test_lib()))
  rscript <- file.path(R.home("bin"), "Rscript")
  inner <- sprintf("umask 022; %s %s %s", env, shQuote(rscript), shQuote(script))
  if (identical(unname(Sys.info()[["effective_user"]]), "root")) {
    ordinary_user()
    out <- system2("su", c("kvtest", "-s", "/bin/sh", "-c", shQuote(inner)), stdout = TRUE)
  } else {
    out <- system2("/bin/sh", c("-c", shQuote(inner)), stdout = TRUE)
  }
  got <- eval(parse(text = out))
  expect_identical(got$modes, c("a-directory" = "755", "over-private.pem" = "600",
                                "over-public.pem" = "644", "private.der" = "600",
                                "private.pem" = "600", "public.pem" = "644",
                                "sec1.pem" = "600", "spki-of-private.der" = "644"))
  expect_identical(got$umask, "22")  # restored, errors included
  expect_identical(got[c("refused", "missing")], list(refused = "kavelin_error", missing = "kavelin_error"))
  expect_true(got$same)
})

# ---- Why a key is refused ----------------------------------------------------------------------

# Key files of every kind kavelin refuses, made by the openssl command (and ssh-keygen, if any).
make_refused <- function(dir) {
  f <- function(n) file.path(dir, n)
  gen <- function(name, ...) run_openssl("genpkey", ..., "-out", f(name))
  der <- function(from, to, ...) run_openssl("pkey", "-in", f(from), ..., "-outform", "DER", "-out", f(to))
  gen("rsa.pem", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024")
  for (alg in c("ed25519", "ed448", "x448")) {
    gen(paste0(alg, ".pem"), "-algorithm", alg)
    der(paste0(alg, ".pem"), paste0(alg, ".der"))
    der(paste0(alg, ".pem"), paste0(alg, "-pub.der"), "-pubout")
  }
  gen("dsa-params.pem", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024")
  run_openssl("genpkey", "-paramfile", f("dsa-params.pem"), "-out", f("dsa.pem"))
  der("dsa.pem", "dsa.der")
  der("dsa.pem", "dsa-trad.der", "-traditional")
  for (curve in c("secp256k1", "brainpoolP256r1")) {
    gen(paste0(curve, ".pem"), "-algorithm", "EC", "-pkeyopt", paste0("ec_paramgen_curve:", curve))
    run_openssl("ec", "-in", f(paste0(curve, ".pem")), "-out", f(paste0(curve, "-sec1.pem")))
    der(paste0(curve, ".pem"), paste0(curve, "-pub.der"), "-pubout")
  }
  gen("enc-pkcs8.pem", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-aes256",
      "-pass", "pass:x")
  run_openssl("pkcs8", "-topk8", "-in", f("rsa.pem"), "-v2", "aes256", "-passout", "pass:x",
          "-outform", "DER", "-out", f("enc-pkcs8.der"))
  run_openssl("rsa", "-in", f("rsa.pem"), "-aes256", "-passout", "pass:x", "-traditional",
          "-out", f("enc-trad.pem"))
  run_openssl("pkey", "-in", f("rsa.pem"), "-pubout", "-out", f("rsa-pub.pem"))
  run_openssl("req", "-x509", "-new", "-key", f("rsa.pem"), "-subj", "/CN=kavelin", "-days", "1",
          "-out", f("cert.pem"))
  run_openssl("x509", "-in", f("cert.pem"), "-outform", "DER", "-out", f("cert.der"))
  run_openssl("req", "-new", "-key", f("rsa.pem"), "-subj", "/CN=kavelin", "-outform", "DER",
          "-out", f("request.der"))
  ssh <- Sys.which("ssh-keygen")
  if (nzchar(ssh)) {
    for (t in c("rsa", "ed25519")) {
      system2(ssh, c("-q", "-t", t, "-N", "''", "-f", f(paste0("ssh-", t))), stdout = FALSE,
              stderr = FALSE)
    }
  }
  if (!file.exists(f("ssh-rsa.pub"))) {
    writeLines("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDPyLN2Xf0yWc6RKmgi me@host", f("ssh-rsa.pub"))
  }
  f
}

test_that("a refused key file says why: encrypted, public, certificate, OpenSSH, algorithm", {
  skip_if(!nzchar(Sys.which("openssl")), "the openssl command is not installed")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- make_refused(dir)
  cases <- list(
    list("enc-pkcs8.pem", "encrypted private key"), list("enc-pkcs8.der", "encrypted private key"),
    list("enc-trad.pem", "encrypted private key"),
    list("rsa-pub.pem", "public key; read it with read_pubkey\\(\\)", private_only = TRUE),
    list("cert.pem", "X.509 certificate, which holds a public key only: read it with read_pubkey",
         private_only = TRUE),
    list("cert.der", "X.509 certificate, which holds a public key only", private_only = TRUE),
    list("request.der", "certificate signing request, not a key"),
    list("ssh-rsa.pub", "OpenSSH public key; read it with read_pubkey\\(\\)", private_only = TRUE),
    list("ssh-ed25519", "OpenSSH key .*\\(Ed25519\\)"),
    list("ssh-ed25519.pub", "OpenSSH key .*\\(Ed25519\\)"),
    list("ed25519.pem", "an Ed25519 key;"), list("ed25519.der", "an Ed25519 key;"),
    list("ed25519-pub.der", "an Ed25519 key;"), list("ed448.der", "an Ed448 key;"),
    list("ed448-pub.der", "an Ed448 key;"), list("x448.pem", "an X448 key;"),
    list("x448-pub.der", "an X448 key;"),
    list("dsa.pem", "a DSA key;"), list("dsa.der", "a DSA key;"), list("dsa-trad.der", "a DSA key;"),
    list("secp256k1.pem", "curve secp256k1;"), list("secp256k1-sec1.pem", "curve secp256k1;"),
    list("secp256k1-pub.der", "curve secp256k1;"),
    list("brainpoolP256r1-sec1.pem", "curve brainpoolP256r1;"),
    list("brainpoolP256r1-pub.der", "curve brainpoolP256r1;"),
    list("dsa-params.pem", "PEM block \"DSA PARAMETERS\", not a key"))
  for (case in cases) {
    path <- f(case[[1]])
    if (!file.exists(path)) next  # ssh-keygen is absent
    readers <- if (isTRUE(case$private_only)) "read_key" else c("read_key", "read_pubkey")
    for (reader in readers) {
      call <- call(reader, path)
      e <- catch(eval(call))
      expect_s3_class(e, "kavelin_error")
      expect_match(conditionMessage(e), case[[2]], label = paste(reader, case[[1]]))
      expect_match(conditionMessage(e), paste0("`x` (", path, ")"), fixed = TRUE)
      expect_identical(conditionCall(e), call)
    }
    # The same bytes given as a raw vector are diagnosed alike.
    e <- catch(get(readers[[1]])(readBin(path, "raw", 1e5)))
    expect_match(conditionMessage(e), paste0("^kavelin: `x` [a-z]+ .*", case[[2]]),
                 label = case[[1]])
  }
  # Statuses that stay as they were.
  expect_s3_class(catch(read_key(f("enc-pkcs8.pem"))), "kavelin_error_invalid_argument")
  expect_s3_class(catch(read_key(f("ed25519.pem"))), "kavelin_error_unsupported")
})

test_that("bytes that are not a key say so, and garbage never gives anything but a kavelin_error", {
  not_key <- list(raw(0), as.raw(1:50), charToRaw("hello"), as.raw(c(0x30, 0x03, 0x02, 0x01, 0x05)),
                  charToRaw("-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n"))
  for (x in not_key) {
    e <- catch(read_key(x))
    expect_s3_class(e, "kavelin_error")
    expect_match(conditionMessage(e), "not a key|not a valid")
  }
  e <- catch(read_key("no-such-key.pem"))
  expect_identical(conditionMessage(e),
                   "kavelin: cannot read file 'no-such-key.pem': No such file or directory")
  expect_identical(conditionCall(e), quote(read_key("no-such-key.pem")))

  # Cut and flipped keys of every shape, through both readers.
  skip_if(!nzchar(Sys.which("openssl")), "the openssl command is not installed")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- make_refused(dir)
  seeds <- lapply(c("cert.der", "enc-pkcs8.der", "ed25519.der", "dsa-trad.der", "secp256k1-pub.der",
                    "request.der", "ssh-rsa.pub", "enc-trad.pem", "secp256k1-sec1.pem"),
                  function(n) readBin(f(n), "raw", 1e5))
  seeds <- c(seeds, list(write_der(key_generate("p256")), write_der(key_generate("p384"), format = "sec1")))
  set.seed(15)
  for (seed in seeds) {
    for (i in 1:25) {
      x <- seed
      if (i %% 2 == 0) {
        x <- x[seq_len(sample(length(x), 1))]
      } else {
        at <- sample(length(x), sample(1:3, 1))
        x[at] <- as.raw(sample(0:255, length(at), replace = TRUE))
      }
      for (reader in list(read_key, read_pubkey)) {
        e <- tryCatch(reader(x), error = function(e) e)
        if (inherits(e, "error")) expect_s3_class(e, "kavelin_error") else expect_s3_class(e, "kavelin_key")
      }
    }
  }
})

test_that("a key read through a FIFO is read to its end, not refused for its size of 0", {
  skip_if(Sys.which("mkfifo") == "", "no mkfifo")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  key <- key_generate("p256")
  plain <- file.path(dir, "key.pem")
  write_pem(key, plain)
  fifo <- file.path(dir, "fifo")
  system2("mkfifo", shQuote(fifo))
  system(sprintf("timeout 30 sh -c %s >/dev/null 2>&1 &",
                 shQuote(sprintf("cat %s > %s", shQuote(plain), shQuote(fifo)))))
  got <- read_key(fifo)
  expect_identical(write_der(key_public(got)), write_der(key_public(key)))
})

test_that("the key reader routine takes a path, raw bytes or text lines, and hands back an encrypted key's block", {
  read <- kavelin:::kavelin_key_read
  raw_key <- function(res) .Call(kavelin:::kavelin_pkey_export, res$value, FALSE)$value
  dir <- scratch_dir()
  key <- key_generate("p256")
  pem <- write_pem(key)
  path <- file.path(dir, "key.pem")
  write_pem(key, path)
  lines <- strsplit(write_pem(key, password = "pw"), "\n")[[1]]
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  gctorture(TRUE)
  res <- list(.Call(read, list(path), TRUE), .Call(read, charToRaw(pem), TRUE),
              .Call(read, c(latin1, strsplit(pem, "\n")[[1]]), TRUE),
              .Call(read, c("text before", lines, "after"), TRUE))
  gctorture(FALSE)
  for (r in res[1:3]) expect_identical(raw_key(r), key_export_raw(key))
  expect_identical(res[[4]]$status, 1L)
  expect_identical(res[[4]]$info$kind, "encrypted")
  expect_identical(rawToChar(res[[4]]$value), paste(lines, collapse = "\n"))
  # For a public key an encrypted key is refused, and nothing comes back.
  pub <- .Call(read, lines, FALSE)
  expect_identical(pub[c("status", "value")], list(status = 1L, value = NULL))
  expect_identical(pub$info$kind, "encrypted")
  missing <- .Call(read, list(file.path(dir, "no-such")), TRUE)
  expect_identical(missing$info[c("kind", "what")], list(kind = "file", what = "missing"))
  for (bad in list(NA_character_, list(1), list(c("a", "b")), 1L, list(NA_character_))) {
    expect_error(.Call(read, bad, TRUE), "`source` must be", fixed = TRUE)
  }
  expect_error(.Call(read, raw(1), NA), "`private` must be TRUE or FALSE", fixed = TRUE)
  expect_identical(.Call(kavelin:::kavelin_key_kind, charToRaw(write_pem(key_public(key)))),
                   list(kind = "key", alg = "p256", part = "public", label = "PUBLIC KEY",
                        rsa_bits = 0))
})

test_that("a key file holds the bytes a write without a path returns; a folder is refused", {
  dir <- scratch_dir()
  p256 <- key_generate("p256")
  rsa <- key_generate("rsa", 1024)
  cases <- list(list(p256, "pkcs8"), list(p256, "sec1"), list(p256, "spki"), list(rsa, "pkcs1"),
                list(key_public(rsa), "pkcs1"))
  for (i in seq_along(cases)) {
    for (pem in c(TRUE, FALSE)) {
      write <- if (pem) write_pem else write_der
      f <- file.path(dir, paste0(i, pem))
      expect_identical(write(cases[[i]][[1]], f, cases[[i]][[2]]), f)
      returned <- write(cases[[i]][[1]], NULL, cases[[i]][[2]])
      expect_identical(if (pem) charToRaw(returned) else returned,
                       readBin(f, "raw", file.size(f)), label = paste(i, pem))
    }
  }
  e <- tryCatch(write_pem(p256, dir), error = identity)
  expect_s3_class(e, "kavelin_error_invalid_argument")
  expect_identical(conditionMessage(e),
                   sprintf("kavelin: cannot write the key to '%s': Is a directory", dir))
})
