# Messages that say what to do, and the habits of code that moves over from the openssl package:
# keys given as paths or PEM text, PKCS#1 v1.5 ciphertext, PEM as the peers write and edit it.

keys <- list(rsa = key_generate("rsa", 2048), p256 = key_generate("p256"),
             p384 = key_generate("p384"), x25519 = key_generate("x25519"))
peer_file <- function(name) test_path("peers", name)

test_that("each mistake gets a message that says what to do, with its class", {
  pub <- lapply(keys, key_public)
  authority <- paste("@cert-authority *.example.com", write_ssh(keys$p256))
  # The raw form of an RSA key is PKCS#1 RSAPrivateKey: the openssl command writes it.
  skip_without_openssl()
  pkcs1 <- tempfile(fileext = ".der")
  run_openssl("rsa", "-in", peer_file("rsa8192.pem"), "-traditional", "-outform", "DER", "-out", pkcs1)
  rsa8192_pkcs1 <- readBin(pkcs1, "raw", file.size(pkcs1))
  cases <- list(
    list(quote(rsa_encrypt(raw(1000), pub$rsa)), "kavelin_error_bad_length",
         "is 1000 bytes, and an RSA-2048 key with OAEP and SHA-256 encrypts at most 190 bytes"),
    list(quote(rsa_encrypt(raw(300), pub$rsa, oaep = FALSE)), "kavelin_error_bad_length",
         "PKCS#1 v1.5 padding encrypts at most 245 bytes"),
    list(quote(rsa_encrypt(raw(127), pub$rsa, hash = "sha512")), "kavelin_error_bad_length",
         "OAEP and SHA-512 encrypts at most 126 bytes"),
    list(quote(ecdh(keys$rsa, keys$rsa)), "kavelin_error_unsupported",
         "ecdh\\(\\) takes X25519 keys or keys on one of the curves P-256, P-384 and P-521; `key` is an RSA-2048 key"),
    list(quote(ecdh(keys$p256, pub$p384)), "kavelin_error_invalid_argument",
         "`key` is a P-256 key and `peerkey` is a P-384 key: both .* the same kind"),
    list(quote(ecdh(keys$x25519, pub$p256)), "kavelin_error_invalid_argument",
         "`key` is an X25519 key and `peerkey` is a P-256 key"),
    list(quote(ecdh(pub$p256, keys$p256)), "kavelin_error_invalid_argument",
         "`key` is a public key: ecdh\\(\\) needs your private key as `key`"),
    list(quote(signature_create(raw(3), sha256, pub$p256)), "kavelin_error_invalid_argument",
         "signing needs a private key; `key` is a public key"),
    list(quote(rsa_decrypt(raw(256), pub$rsa)), "kavelin_error_invalid_argument",
         "decryption needs a private key"),
    list(quote(key_import_raw(raw(31), "p256")), "kavelin_error_bad_length",
         "a raw P-256 private key is 32 bytes .*, not 31$"),
    list(quote(key_import_raw(raw(64), "p256", private = FALSE)), "kavelin_error_bad_length",
         "a raw P-256 public key is 65 bytes \\(the uncompressed point.*not 64$"),
    list(quote(key_import_raw(raw(31), "x25519")), "kavelin_error_bad_length",
         "a raw X25519 private key is 32 bytes"),
    list(quote(read_pubkey(peer_file("rsa8192-pub.pem"))), "kavelin_error_unsupported",
         "holds an RSA-8192 key: RSA keys above 4096 bits are not supported$"),
    list(quote(read_key(peer_file("rsa8192.pem"))), "kavelin_error_unsupported",
         "holds an RSA-8192 key: RSA keys above 4096 bits are not supported$"),
    list(quote(key_import_raw(rsa8192_pkcs1, "rsa")), "kavelin_error_unsupported",
         "`data` is an RSA-8192 key: RSA keys above 4096 bits are not supported$"),
    list(quote(read_pubkey(authority)), "kavelin_error_invalid_argument",
         "known_hosts line with the marker @cert-authority"),
    list(quote(write_pem(keys$p256, password = "")), "kavelin_error_invalid_argument",
         "an empty password is no protection"),
    list(quote(write_der(keys$p256, password = raw(0))), "kavelin_error_invalid_argument",
         "an empty password is no protection"),
    list(quote(signature_verify(raw(3), raw(64), sha256, "no-such-key.pem")),
         "kavelin_error_invalid_argument",
         paste0("^kavelin: `pubkey` must be a kavelin_key, or the path or PEM text of a key; ",
                "cannot read file 'no-such-key.pem': No such file or directory$")),
    list(quote(hpke_open(raw(60), write_pem(pub$x25519))), "kavelin_error_invalid_argument",
         "`key` must be a private key to open")
  )
  for (case in cases) {
    e <- catch(eval(case[[1]]))
    label <- deparse(case[[1]], width.cutoff = 500L)
    expect_s3_class(e, case[[2]])
    expect_s3_class(e, "kavelin_error")
    expect_match(conditionMessage(e), case[[3]], label = label)
  }
})

test_that("a key argument takes a path or PEM text, read as read_key() and read_pubkey() read it", {
  dir <- scratch_dir()
  priv_path <- file.path(dir, "key.pem")
  pub_path <- file.path(dir, "key.pub.pem")
  write_pem(keys$p256, priv_path)
  write_pem(key_public(keys$p256), pub_path)
  pub_text <- readLines(pub_path)
  sig <- signature_create(raw(3), sha256, priv_path)
  expect_true(signature_verify(raw(3), sig, sha256, pub_text))
  expect_true(signature_verify(raw(3), sig, sha256, priv_path))   # its public part
  expect_true(signature_verify(raw(3), sig, sha256, keys$p256))
  expect_identical(ecdh(priv_path, pub_path), ecdh(keys$p256, key_public(keys$p256)))
  expect_identical(key_export_raw(pub_path), key_export_raw(key_public(keys$p256)))
  expect_identical(write_pem(priv_path), write_pem(keys$p256))
  rsa_path <- file.path(dir, "rsa.pem")
  write_pem(keys$rsa, rsa_path)
  ct <- rsa_encrypt("secret", write_pem(key_public(keys$rsa)))
  expect_identical(rsa_decrypt(ct, rsa_path), charToRaw("secret"))
  x_path <- file.path(dir, "x.pem")
  write_pem(keys$x25519, x_path)
  expect_identical(hpke_open(hpke_seal(raw(5), x_path), x_path), raw(5))
  # A reader's refusal names the argument it was given for.
  e <- catch(signature_create(raw(3), sha256, pub_path))
  expect_match(conditionMessage(e), "signing needs a private key; `key` is a public key")
  e <- catch(rsa_encrypt(raw(3), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"))
  expect_s3_class(e, "kavelin_error")
  expect_identical(e$arg, "pubkey")
  expect_match(conditionMessage(e), "^kavelin: `pubkey` ")
})

test_that("rsa_decrypt() points to oaep = FALSE with one message whatever failed", {
  skip_if_not_installed("openssl")
  pub <- openssl::read_pubkey(write_pem(key_public(keys$rsa)))
  # The openssl package pads with PKCS#1 v1.5 by default.
  v15 <- openssl::rsa_encrypt(charToRaw("session key"), pub)
  expect_identical(rsa_decrypt(v15, keys$rsa, oaep = FALSE), charToRaw("session key"))
  oaep_fail <- list(v15, raw(256), as.raw(rep(7L, 256)), raw(17))
  messages <- vapply(oaep_fail, function(ct) {
    e <- catch(rsa_decrypt(ct, keys$rsa))
    expect_s3_class(e, "kavelin_error_auth")
    conditionMessage(e)
  }, "")
  expect_length(unique(messages), 1L)
  expect_match(messages[[1]], "PKCS#1 v1.5 padding .*openssl R package.*oaep = FALSE")
  oaep <- rsa_encrypt(charToRaw("session key"), key_public(keys$rsa))
  v15_fail <- vapply(list(oaep, raw(256), raw(17)), function(ct) {
    conditionMessage(catch(rsa_decrypt(ct, keys$rsa, oaep = FALSE)))
  }, "")
  expect_identical(unique(v15_fail), "kavelin: RSA PKCS#1 v1.5 decryption failed")
})

test_that("PEM with blanks at line ends or CR LF line ends reads as the peers read it", {
  skip_without_openssl()
  dir <- scratch_dir()
  sources <- list()
  sources$openssl_command <- file.path(dir, "cmd.pem")
  run_openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
              sources$openssl_command)
  if (requireNamespace("openssl", quietly = TRUE)) {
    sources$openssl_package <- file.path(dir, "pkg.pem")
    openssl::write_pem(openssl::rsa_keygen(2048), sources$openssl_package)
  }
  python <- "/usr/bin/python3"
  if (file.exists(python)) {
    sources$python <- file.path(dir, "py.pem")
    system2(python, c("-c", shQuote(paste(
      "import sys; from cryptography.hazmat.primitives.asymmetric import ec;",
      "from cryptography.hazmat.primitives import serialization as s;",
      "k = ec.generate_private_key(ec.SECP384R1());",
      "open(sys.argv[1], 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8,",
      "s.NoEncryption()))")), shQuote(sources$python)), stdout = FALSE, stderr = FALSE)
  }
  edits <- list(trailing_blanks = function(l) paste0(l, "  \t"), crlf = function(l) paste0(l, "\r"),
                both = function(l) paste0(l, " \r"))
  for (src in names(sources)) {
    expect_true(file.exists(sources[[src]]), label = src)
    original <- key_export_raw(read_key(sources[[src]]))
    for (edit in names(edits)) {
      edited <- file.path(dir, paste0(src, "-", edit, ".pem"))
      writeLines(edits[[edit]](readLines(sources[[src]])), edited, sep = "\n")
      # the openssl command reads the edited file too
      run_openssl("pkey", "-in", edited, "-noout")
      expect_identical(key_export_raw(read_key(edited)), original, label = paste(src, edit))
      expect_identical(key_export_raw(read_pubkey(edited)), key_export_raw(read_pubkey(sources[[src]])))
    }
  }
})

test_that("write_der() with a password writes encrypted PKCS#8 that openssl decrypts", {
  skip_without_openssl()
  dir <- scratch_dir()
  path <- file.path(dir, "key.der")
  write_der(keys$p256, path, password = "correct-horse")
  expect_identical(file.info(path)$mode, as.octmode("600"))
  out <- file.path(dir, "plain.der")
  run_openssl("pkcs8", "-inform", "DER", "-in", path, "-passin", "pass:correct-horse",
              "-outform", "DER", "-out", out)
  expect_identical(key_export_raw(read_key(out)), key_export_raw(keys$p256))
  expect_identical(key_export_raw(read_key(path, password = "correct-horse")),
                   key_export_raw(keys$p256))
  expect_error(read_key(path, password = "wrong"), class = "kavelin_error_password")
})
