# A string that names an existing file is never silently taken for the data: the functions that
# take text refuse it and say how to pass the file or the text.

test_that("a file is signed through a connection, and its bare name is refused", {
  dir <- scratch_dir()
  path <- file.path(dir, "contract.txt")
  writeLines("pay 100", path)
  key <- key_generate("p256")
  pub <- key_public(key)
  # An open connection is read from where it stands and left open; an unopened one with
  # raw = TRUE is opened, read as stored and closed.
  con <- file(path, "rb")
  sig <- signature_create(con, sha256, key)
  close(con)
  expect_true(signature_verify(file(path, raw = TRUE), sig, sha256, pub))
  writeLines("pay 900", path)
  expect_error(signature_verify(file(path, raw = TRUE), sig, sha256, pub),
               class = "kavelin_error_auth")

  # Signing the name itself would still verify after the change: it is refused instead.
  old <- setwd(dir)
  on.exit(setwd(old))
  for (use in list(quote(signature_create("contract.txt", sha256, key)),
                   quote(signature_verify("contract.txt", sig, sha256, pub)))) {
    e <- catch(eval(use))
    expect_s3_class(e, "kavelin_error_file_name")
    expect_s3_class(e, "kavelin_error_invalid_argument")
    expect_identical(e$arg, "data")
    expect_match(conditionMessage(e), 'names an existing file (contract.txt)', fixed = TRUE)
    expect_match(conditionMessage(e), 'file(path, raw = TRUE)', fixed = TRUE)
    expect_match(conditionMessage(e), "I(data) or charToRaw(data)", fixed = TRUE)
  }
  # I() says it is text: the signature is over the name's bytes.
  named <- signature_create(I("contract.txt"), sha256, key)
  expect_true(signature_verify(charToRaw("contract.txt"), named, sha256, pub))
})

test_that("every function that takes text as data refuses an existing file's name", {
  dir <- scratch_dir()
  path <- file.path(dir, "x.csv")
  writeLines("a,b", path)
  # RSA-2048: OAEP with SHA-256 takes up to 190 bytes, room for the longest scratch paths (the
  # names themselves are encrypted as text below).
  rsa <- key_generate("rsa", 2048)
  x25519 <- key_generate("x25519")
  aes <- as.raw(1:32)
  uses <- list(
    function(d) aes_gcm_encrypt(d, aes),
    function(d) aes_cbc_encrypt(d, aes),
    function(d) hpke_seal(d, key_public(x25519)),
    function(d) rsa_encrypt(d, key_public(rsa)),
    function(d) base64_encode(d),
    function(d) signature_create(d, sha256, rsa)
  )
  for (use in uses) {
    expect_error(use(path), class = "kavelin_error_file_name")
    # The same string marked as text, and a name that is no file, are taken as text.
    expect_no_error(use(I(path)))
    expect_no_error(use(file.path(dir, "no-such.csv")))
  }
  expect_identical(base64_encode(I(path)), base64_encode(charToRaw(path)))
})
