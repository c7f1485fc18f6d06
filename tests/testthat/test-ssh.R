# OpenSSH keys and fingerprints against ssh-keygen (and openssl for signatures), both ways.

ssh_keygen <- function(..., stdout = FALSE) {
  require_peer(nzchar(Sys.which("ssh-keygen")), "the ssh-keygen command")
  out <- suppressWarnings(system2("ssh-keygen", c(...), stdout = stdout, stderr = FALSE))
  status <- if (isTRUE(stdout)) attr(out, "status") else out
  if (!is.null(status) && !identical(status, 0L)) stop("ssh-keygen failed: ", paste(c(...), collapse = " "))
  out
}

# Keys made by ssh-keygen, once for the file: name = c(type, bits).
ssh_made <- list(rsa2048 = c("rsa", "2048"), rsa3072 = c("rsa", "3072"),
                 p256 = c("ecdsa", "256"), p384 = c("ecdsa", "384"), p521 = c("ecdsa", "521"))
ssh_dir <- tempfile("ssh")
ssh_key_file <- function(name) {
  f <- file.path(ssh_dir, name)
  if (!file.exists(f)) {
    dir.create(ssh_dir, showWarnings = FALSE)
    ssh_keygen("-q", "-t", ssh_made[[name]][[1]], "-b", ssh_made[[name]][[2]], "-N", "''",
               "-C", "tester@example.org", "-f", f)
  }
  f
}

test_that("keys made by ssh-keygen read as the keys ssh-keygen -e -m PKCS8 gives", {
  for (name in names(ssh_made)) {
    f <- ssh_key_file(name)
    spki <- ssh_keygen("-e", "-m", "PKCS8", "-f", paste0(f, ".pub"), stdout = TRUE)
    want <- write_der(read_pubkey(spki))
    key <- read_key(f)
    expect_identical(write_der(key_public(key)), want, label = name)
    expect_identical(write_der(read_pubkey(paste0(f, ".pub"))), want, label = name)
    expect_identical(write_der(read_pubkey(f)), want, label = name)
    # The line as text, too.
    expect_identical(write_der(read_pubkey(readLines(paste0(f, ".pub")))), want, label = name)
  }
})

test_that("an RSA key's CRT exponents are those OpenSSL computes", {
  for (name in c("rsa2048", "rsa3072")) {
    f <- ssh_key_file(name)
    pem <- file.path(ssh_dir, paste0(name, ".pkcs1"))
    file.copy(f, pem, overwrite = TRUE)
    ssh_keygen("-q", "-p", "-m", "PEM", "-N", "''", "-P", "''", "-f", pem)  # rewritten by OpenSSL
    expect_match(readLines(pem)[[1]], "BEGIN RSA PRIVATE KEY")
    expect_identical(write_der(read_key(f), format = "pkcs1"), write_der(read_key(pem), format = "pkcs1"))
  }
})

test_that("signatures by keys read from OpenSSH files verify with openssl", {
  skip_without_openssl()
  dir <- scratch_dir()
  msg <- charToRaw("signed with a key from ~/.ssh")
  writeBin(msg, file.path(dir, "msg"))
  for (name in c("rsa2048", "p384", "p521")) {
    f <- ssh_key_file(name)
    spki <- file.path(dir, paste0(name, ".spki"))
    writeLines(ssh_keygen("-e", "-m", "PKCS8", "-f", paste0(f, ".pub"), stdout = TRUE), spki)
    sig <- signature_create(msg, read_key(f), hash = "sha256")
    verify <- function(sig) {
      writeBin(sig, file.path(dir, "sig"))
      system2("openssl", c("dgst", "-sha256", "-verify", spki, "-signature", file.path(dir, "sig"),
                           file.path(dir, "msg")), stdout = FALSE, stderr = FALSE)
    }
    expect_identical(verify(sig), 0L, label = name)
    sig[10] <- xor(sig[10], as.raw(1))
    expect_false(identical(verify(sig), 0L))
  }
})

test_that("key_fingerprint(format = \"ssh\") is what ssh-keygen -l prints", {
  for (name in names(ssh_made)) {
    f <- ssh_key_file(name)
    key <- read_key(f)
    for (algo in c("sha256", "sha512")) {
      line <- ssh_keygen("-l", "-E", algo, "-f", paste0(f, ".pub"), stdout = TRUE)
      expect_identical(key_fingerprint(key, algo, "ssh"), strsplit(line, " ")[[1]][[2]])
    }
  }
})

test_that("write_ssh() lines are accepted by ssh-keygen -l and -e -m PKCS8", {
  dir <- scratch_dir()
  for (type in c("rsa", "p256", "p384", "p521")) {
    key <- key_generate(type)
    f <- file.path(dir, paste0(type, ".pub"))
    expect_identical(write_ssh(key, f, comment = "made by kavelin"), f)
    line <- readLines(f)
    expect_length(line, 1L)
    expect_match(line, " made by kavelin$")
    listed <- ssh_keygen("-l", "-f", f, stdout = TRUE)
    expect_identical(strsplit(listed, " ")[[1]][[2]], key_fingerprint(key, format = "ssh"))
    spki <- ssh_keygen("-e", "-m", "PKCS8", "-f", f, stdout = TRUE)
    expect_identical(write_der(read_pubkey(spki)), write_der(key_public(key)))
    # A private key and its public key give one line; without a comment it has two fields.
    expect_identical(write_ssh(key_public(key)), write_ssh(key))
    expect_length(strsplit(write_ssh(key), " ")[[1]], 2L)
  }
})

test_that("authorized_keys lines with options, comments and blank lines read", {
  key <- key_generate("p256")
  line <- write_ssh(key)
  want <- write_der(key_public(key))
  texts <- list(
    paste(line, "a comment with spaces"),
    paste("  ", line),
    paste0('command="echo a b",no-pty,from="10.0.0.1" ', line, " user@host"),
    paste0('environment="X=ssh-rsa AAAA" ', line),
    c("# my keys", "", line, write_ssh(key_generate("p384"))))
  for (text in texts) {
    expect_identical(write_der(read_pubkey(text)), want, label = text[[1]])
  }
  # The first key of a file; and a type that the blob contradicts.
  other <- key_generate("p384")
  expect_error(read_pubkey(sub("^ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", line)),
               "not a valid SSH public key|names the type")
})

test_that("OpenSSH keys kavelin does not read are refused with the reason", {
  dir <- scratch_dir()
  ed <- file.path(dir, "ed")
  ssh_keygen("-q", "-t", "ed25519", "-N", "''", "-f", ed)
  expect_error(read_key(ed), "ssh-ed25519 \\(Ed25519\\), which kavelin does not have",
               class = "kavelin_error_unsupported")
  expect_error(read_pubkey(paste0(ed, ".pub")), "ssh-ed25519", class = "kavelin_error_unsupported")
  enc <- file.path(dir, "enc")
  ssh_keygen("-q", "-t", "ecdsa", "-N", "passphrase", "-f", enc)
  expect_error(read_key(enc), "encrypted with a passphrase \\(aes256-ctr, key derivation bcrypt\\)",
               class = "kavelin_error_unsupported")
  # Its public key is not encrypted.
  expect_identical(format(read_pubkey(enc)), "<kavelin_key: P-256, 256 bits, public>")
  expect_error(read_key(paste0(ssh_key_file("p256"), ".pub")), "read it with read_pubkey\\(\\)")
  x <- key_generate("x25519")
  expect_error(write_ssh(x), "X25519 key, which has no SSH form", class = "kavelin_error_unsupported")
  expect_error(key_fingerprint(x, format = "ssh"), "no SSH form")
  expect_error(write_ssh(key_generate("p256"), comment = "two\nlines"), "`comment` must be")
})

test_that("altered OpenSSH private keys are refused, never read as another key", {
  # The start of each string of SSH wire data from `at` on (1-based, at its length field).
  strings <- function(b, at, n) {
    out <- integer(n)
    for (i in seq_len(n)) {
      out[[i]] <- at
      at <- at + 4L + sum(as.integer(b[at:(at + 3L)]) * 256^(3:0))
    }
    out
  }
  for (name in c("p256", "rsa2048")) {
    text <- readLines(ssh_key_file(name))
    body <- base64_decode(text[2:(length(text) - 1L)])
    rewrap <- function(b) {
      b64 <- base64_encode(b)
      starts <- seq(1L, nchar(b64), by = 70L)
      c(text[[1]], substring(b64, starts, starts + 69L), text[[length(text)]])
    }
    expect_identical(write_der(read_key(rewrap(body))), write_der(read_key(text)))
    # After the magic: cipher, KDF, its options, the count, the public key, the private section:
    # two check words, then the type and the key's fields (P-256: curve, point, d; RSA: n, e, d,
    # iqmp, p, q), the comment and the padding.
    head <- strings(body, 16L, 3L)
    public_at <- strings(body, head[[3L]], 2L)[[2L]] + 4L
    private_at <- strings(body, public_at, 2L)[[2L]] + 4L
    fields <- strings(body, private_at + 8L, if (name == "p256") 6L else 9L)[-1L]
    names(fields) <- c(if (name == "p256") c("curve", "point", "d") else c("n", "e", "d", "iqmp", "p", "q"),
                       "comment", "padding")
    secret <- if (name == "p256") "d" else c("d", "iqmp", "p", "q")
    cases <- c(check = private_at + 4L, public = public_at + 40L, fields[secret] + 20L)
    # The padding (1, 2, 3, ... up to a multiple of 8 bytes) may be empty.
    if (fields[["padding"]] <= length(body)) cases <- c(cases, pad = length(body))
    for (case in names(cases)) {
      bad <- body
      bad[cases[[case]]] <- xor(bad[cases[[case]]], as.raw(1L))
      expect_s3_class(catch(read_key(rewrap(bad))), "kavelin_error")
    }
    expect_error(read_key(rewrap(body[-length(body)])), class = "kavelin_error")
  }
})

test_that("key_fingerprint(format = \"hex\") is the digest of the SubjectPublicKeyInfo", {
  skip_without_openssl()
  for (type in c("rsa", "p256", "x25519")) {
    key <- key_generate(type, bits = 1024)
    spki <- write_der(key_public(key))
    for (algo in c("sha1", "sha256", "sha384", "sha512")) {
      peer <- openssl_bytes(c("dgst", paste0("-", algo), "-binary"), spki)
      expect_identical(key_fingerprint(key, algo), tohex(peer))
    }
  }
  expect_error(key_fingerprint(key, "md5"), "`algo` must be one of")
  expect_error(key_fingerprint(key, format = "colons"), "`format` must be one of")
})
