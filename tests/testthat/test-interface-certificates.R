# The public key of an X.509 certificate: read_pubkey() of certificates the openssl command makes
# gives the key that `openssl x509 -pubkey` takes out of them; what is refused says why; the
# certificate form of the parse routine leaves the key forms as they were.

# Certificates for an RSA-2048, P-256, P-384, P-521 and X25519 subject key, made by openssl in
# dir: NAME.pem, NAME.der and NAME.spki.der (what `openssl x509 -pubkey` gives, as DER). The
# X25519 key cannot sign: its certificate is issued by the P-256 one.
make_certs <- function(dir) {
  f <- function(n) file.path(dir, n)
  algs <- list(rsa = c("RSA", "rsa_keygen_bits:2048"), p256 = c("EC", "ec_paramgen_curve:P-256"),
               p384 = c("EC", "ec_paramgen_curve:P-384"), p521 = c("EC", "ec_paramgen_curve:P-521"))
  for (name in names(algs)) {
    run_openssl("genpkey", "-algorithm", algs[[name]][[1]], "-pkeyopt", algs[[name]][[2]],
                "-out", f(paste0(name, ".key")))
    run_openssl("req", "-x509", "-new", "-key", f(paste0(name, ".key")), "-subj",
                paste0("/CN=kavelin-", name), "-days", "30", "-out", f(paste0(name, ".pem")))
  }
  run_openssl("genpkey", "-algorithm", "X25519", "-out", f("x25519.key"))
  run_openssl("pkey", "-in", f("x25519.key"), "-pubout", "-out", f("x25519.pub"))
  run_openssl("req", "-new", "-key", f("p256.key"), "-subj", "/CN=kavelin-x25519", "-out", f("x.csr"))
  run_openssl("x509", "-req", "-in", f("x.csr"), "-CA", f("p256.pem"), "-CAkey", f("p256.key"),
              "-force_pubkey", f("x25519.pub"), "-set_serial", "7", "-days", "30",
              "-out", f("x25519.pem"))
  for (name in c(names(algs), "x25519")) {
    run_openssl("x509", "-in", f(paste0(name, ".pem")), "-outform", "DER", "-out", f(paste0(name, ".der")))
    run_openssl("x509", "-in", f(paste0(name, ".pem")), "-pubkey", "-noout", "-out", f("pub.pem"))
    run_openssl("pkey", "-pubin", "-in", f("pub.pem"), "-outform", "DER", "-out", f(paste0(name, ".spki.der")))
  }
  f
}

slurp <- function(path) readBin(path, "raw", file.size(path))

test_that("read_pubkey() of a certificate gives the subject key that openssl takes out of it", {
  skip_without_openssl()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- make_certs(dir)
  for (name in c("rsa", "p256", "p384", "p521", "x25519")) {
    want <- slurp(f(paste0(name, ".spki.der")))
    pem <- f(paste0(name, ".pem"))
    inputs <- list(path = pem, der = slurp(f(paste0(name, ".der"))), lines = readLines(pem),
                   der_path = f(paste0(name, ".der")))
    for (form in names(inputs)) {
      key <- read_pubkey(inputs[[form]])
      label <- paste(name, form)
      expect_s3_class(key, "kavelin_key")
      expect_identical(write_der(key), want, label = label)
      expect_match(format(key), "public>$", label = label)
    }
  }
  # A chain file, text around it: the first certificate's key.
  text <- c("subject=CN = kavelin-p384", readLines(f("p384.pem")), readLines(f("rsa.pem")), "end")
  expect_identical(write_der(read_pubkey(text)), slurp(f("p384.spki.der")))
  # The key can be used: an X25519 agreement with the certificate's key matches openssl's.
  mine <- key_generate("x25519")
  run_openssl("pkeyutl", "-derive", "-inkey", f("x25519.key"), "-peerkey", shQuote(
    { p <- f("mine.pem"); write_pem(key_public(mine), p); p }), "-out", f("secret"))
  expect_identical(ecdh(mine, read_pubkey(f("x25519.pem"))), slurp(f("secret")))
})

test_that("certificates refused say why; keys and requests read as before", {
  skip_without_openssl()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- make_certs(dir)
  run_openssl("genpkey", "-algorithm", "ed25519", "-out", f("ed.key"))
  run_openssl("req", "-x509", "-new", "-key", f("ed.key"), "-subj", "/CN=ed", "-out", f("ed.pem"))
  run_openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512", "-out", f("r512.key"))
  run_openssl("req", "-x509", "-new", "-key", f("r512.key"), "-subj", "/CN=small", "-out", f("r512.pem"))
  run_openssl("req", "-new", "-key", f("p256.key"), "-subj", "/CN=req", "-out", f("req.pem"))
  der <- slurp(f("p256.der"))
  cut_pem <- readLines(f("p256.pem"))
  cut_pem <- cut_pem[-(length(cut_pem) - 2L)]  # a line of base64 gone
  cases <- list(
    list(quote(read_key(f("p256.pem"))), "invalid_argument",
         "X.509 certificate, which holds a public key only: read it with read_pubkey\\(\\)"),
    list(quote(read_key(der)), "invalid_argument", "X.509 certificate, which holds a public key only"),
    list(quote(read_pubkey(f("ed.pem"))), "unsupported", "X.509 certificate for an Ed25519 key;"),
    list(quote(read_pubkey(f("r512.pem"))), "unsupported",
         "X.509 certificate whose RSA key kavelin does not support"),
    list(quote(read_pubkey(f("req.pem"))), "invalid_argument", "certificate signing request, not a key"),
    list(quote(read_pubkey(cut_pem)), "invalid_argument", "not a valid X.509 certificate"),
    list(quote(read_pubkey(c(der, as.raw(0)))), "invalid_argument", "not a valid X.509 certificate"),
    list(quote(read_pubkey(der[-length(der)])), "invalid_argument", "not a key"))
  for (case in cases) {
    e <- catch(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_s3_class(e, paste0("kavelin_error_", case[[2]]))
    expect_match(conditionMessage(e), case[[3]], label = label)
  }
  # A changed signature still gives the key: nothing about the certificate is verified.
  bad_sig <- der
  bad_sig[length(der)] <- xor(bad_sig[length(der)], as.raw(0x55))
  expect_identical(write_der(read_pubkey(bad_sig)), slurp(f("p256.spki.der")))
})

test_that("the parse routine takes flags only; the key reader takes a certificate for a public key", {
  skip_without_openssl()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- make_certs(dir)
  parse <- kavelin:::kavelin_pkey_parse
  read <- kavelin:::kavelin_key_read
  pem <- slurp(f("p256.pem"))
  expect_identical(.Call(parse, pem, FALSE), list(status = 1L, value = NULL))
  expect_identical(.Call(parse, pem, TRUE), list(status = 1L, value = NULL))
  for (bad in list("certificate", "Certificate", NA_character_, NA)) {
    expect_error(.Call(parse, pem, bad), "kavelin: `private_key` must be TRUE or FALSE", fixed = TRUE)
  }
  res <- .Call(read, pem, FALSE)
  expect_identical(res$status, 0L)
  expect_identical(.Call(kavelin:::kavelin_pkey_info, res$value),
                   list(status = 0L, value = list(type = "p256", bits = 256, private = FALSE)))
  # As a private key it is refused, and said to be a certificate.
  res <- .Call(read, pem, TRUE)
  expect_identical(res$status, 1L)
  expect_identical(res$info$kind, "certificate")
  gctorture(TRUE)
  tortured <- .Call(read, list(f("p256.pem")), FALSE)
  gctorture(FALSE)
  expect_identical(tortured$status, 0L)
})
