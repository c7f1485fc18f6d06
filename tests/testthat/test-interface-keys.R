# Keys through the user-facing functions: what one function writes another reads, the openssl
# command reads and writes the same keys, and printing never shows key material.

rsa <- key_generate("rsa", 2048)
keys <- list(rsa = rsa, p256 = key_generate("p256"), p384 = key_generate("p384"),
             p521 = key_generate("p521"), x25519 = key_generate("x25519"))
pub_raw <- function(k) key_export_raw(k, public = TRUE)

test_that("every format written is read back to the same key, and by openssl", {
  skip_without_openssl()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (type in names(keys)) {
    k <- keys[[type]]
    formats <- c("pkcs8", "spki", if (type == "rsa") "pkcs1", if (type %in% c("p256", "p384", "p521")) "sec1")
    for (fmt in formats) {
      label <- paste(type, fmt)
      pem <- write_pem(k, format = fmt)
      der <- write_der(k, format = fmt)
      expect_true(is.character(pem) && endsWith(pem, "\n"), label = label)
      back <- if (fmt == "spki") read_pubkey(pem) else read_key(pem)
      expect_identical(pub_raw(back), pub_raw(k), label = label)
      expect_identical(pub_raw(read_pubkey(der)), pub_raw(k), label = label)
      # PEM text as lines, as readLines gives it, and from files.
      expect_identical(pub_raw(read_pubkey(strsplit(pem, "\n")[[1]])), pub_raw(k), label = label)
      f_pem <- file.path(dir, paste0(type, fmt, ".pem"))
      f_der <- file.path(dir, paste0(type, fmt, ".der"))
      expect_identical(write_pem(k, f_pem, fmt), f_pem)
      write_der(k, f_der, fmt)
      expect_identical(pub_raw(read_pubkey(f_der)), pub_raw(k), label = label)
      # openssl reads both and derives the same SubjectPublicKeyInfo.
      for (f in c(f_pem, f_der)) {
        spki <- file.path(dir, "spki.der")
        inform <- if (endsWith(f, ".der")) "DER" else "PEM"
        run_openssl("pkey", if (fmt == "spki") "-pubin", "-inform", inform, "-in", shQuote(f),
                    "-pubout", "-outform", "DER", "-out", shQuote(spki))
        expect_identical(readBin(spki, "raw", 10000), write_der(k, format = "spki"), label = label)
      }
    }
    if (type != "rsa") {
      expect_s3_class(catch(write_pem(k, format = "pkcs1")), "kavelin_error_unsupported")
    }
  }
  pub <- key_public(rsa)
  expect_s3_class(catch(write_pem(pub, format = "pkcs8")), "kavelin_error_invalid_argument")
  expect_match(write_pem(pub), "^-----BEGIN PUBLIC KEY-----\n")
  expect_match(write_pem(pub, format = "pkcs1"), "^-----BEGIN RSA PUBLIC KEY-----\n")
})

test_that("keys openssl generates are read from a path, text lines and DER bytes", {
  skip_without_openssl()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  gen <- list(rsa = c("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"),
              p384 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"),
              x25519 = c("-algorithm", "X25519"))
  for (type in names(gen)) {
    pem <- file.path(dir, paste0(type, ".pem"))
    der <- file.path(dir, paste0(type, ".der"))
    run_openssl("genpkey", gen[[type]], "-out", shQuote(pem))
    run_openssl("pkey", "-in", shQuote(pem), "-pubout", "-outform", "DER", "-out", shQuote(der))
    k <- read_key(pem)
    expect_identical(format(k), format(read_key(readLines(pem))))
    expect_match(format(k), if (type == "rsa") "RSA, 1024 bits, private" else "private")
    pub <- read_pubkey(readBin(der, "raw", 10000))
    expect_identical(pub_raw(pub), pub_raw(k), label = type)
    expect_match(format(pub), "public>$")
    # A public key is not a private one.
    expect_s3_class(catch(read_key(der)), "kavelin_error_invalid_argument")
  }
})

test_that("printing and formatting show type, size and privacy, never key bytes", {
  expected <- c(rsa = "<kavelin_key: RSA, 2048 bits, private>",
                p256 = "<kavelin_key: P-256, 256 bits, private>",
                p384 = "<kavelin_key: P-384, 384 bits, private>",
                p521 = "<kavelin_key: P-521, 521 bits, private>",
                x25519 = "<kavelin_key: X25519, 255 bits, private>")
  for (type in names(keys)) {
    k <- keys[[type]]
    shown <- paste(c(capture.output(print(k)), capture.output(str(k)), format(k)), collapse = "\n")
    expect_identical(format(k), expected[[type]])
    expect_identical(capture.output(print(key_public(k))), sub("private", "public", expected[[type]]))
    secret <- key_export_raw(k)
    for (probe in list(secret[1:8], secret[length(secret) - 7:0])) {
      expect_false(grepl(bin2hex(probe), shown, fixed = TRUE))
      expect_false(grepl(paste(format(probe), collapse = " "), shown, fixed = TRUE))
    }
  }
})

test_that("raw import takes what raw export gives", {
  for (type in names(keys)) {
    k <- keys[[type]]
    again <- key_import_raw(key_export_raw(k), type)
    expect_identical(key_export_raw(again), key_export_raw(k), label = type)
    pub <- key_import_raw(pub_raw(k), type, private = FALSE)
    expect_identical(format(pub), format(key_public(k)))
  }
  expect_s3_class(catch(key_import_raw(raw(5), "p256")), "kavelin_error_bad_length")
})

# ---- Keys outside the session that made them -----------------------------------------------------

travelled <- function(x) {
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  saveRDS(x, f)
  readRDS(f)
}
dead_message <- "private key from another session.*write_pem\\(\\).*read_key\\(\\)"

test_that("saved public keys come back by themselves, once per object", {
  back <- travelled(lapply(keys, key_public))
  for (type in names(keys)) {
    pub <- back[[type]]
    expect_identical(format(pub), sub("private", "public", format(keys[[type]])))
    expect_identical(pub_raw(pub), pub_raw(keys[[type]]), label = type)
    expect_identical(write_der(pub), write_der(keys[[type]], format = "spki"), label = type)
    live <- kavelin:::.arg_key(pub, "key")
    expect_identical(live, kavelin:::.arg_key(pub, "key"))  # the same native key, not parsed again
  }
  sig <- signature_create("data", sha256, keys$p384)
  expect_true(signature_verify("data", sig, sha256, back$p384))
  expect_identical(ecdh(keys$x25519, back$x25519), ecdh(keys$x25519, key_public(keys$x25519)))
  ct <- rsa_encrypt("secret", back$rsa)
  expect_identical(rawToChar(rsa_decrypt(ct, rsa)), "secret")
  # Saved again, a revived key travels as well as the first time.
  expect_identical(pub_raw(travelled(back)$p256), pub_raw(keys$p256))
})

test_that("a saved private key prints as such, and every use of it says what to do", {
  back <- travelled(keys)
  for (type in names(keys)) {
    expect_match(format(back[[type]]), paste0("^", sub(">$", "", format(keys[[type]])),
                                              ", from another session: .*write_pem.*read_key"))
  }
  pub <- key_public(keys$p256)
  uses <- list(quote(key_public(back$p256)), quote(write_pem(back$rsa)),
               quote(write_der(back$p384, format = "spki")), quote(key_export_raw(back$p521)),
               quote(signature_create("data", sha256, back$p256)), quote(ecdh(back$x25519, back$x25519)),
               quote(rsa_decrypt(as.raw(1:5), back$rsa)), quote(ecdh(keys$p256, back$p256)))
  for (use in uses) {
    e <- catch(eval(use))
    expect_s3_class(e, "kavelin_error_invalid_argument")
    expect_match(conditionMessage(e), dead_message)
    # The call is the user's, with data written into it as a string left out.
    if (is.character(use[[2]])) use[[2]] <- as.name("<string>")
    expect_identical(conditionCall(e), use)
  }
})

test_that("keys work in a forked child and travel to a PSOCK worker", {
  skip_on_os("windows")
  sigs <- parallel::mclapply(c("p256", "rsa"), function(type) {
    signature_create(type, sha256, keys[[type]])
  }, mc.cores = 2)
  expect_true(signature_verify("p256", sigs[[1]], sha256, keys$p256))
  expect_true(signature_verify("rsa", sigs[[2]], sha256, rsa))

  cl <- parallel::makeCluster(1, type = "PSOCK")
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) {
    suppressPackageStartupMessages(library(kavelin, lib.loc = lib))
  }, test_lib())
  sig <- signature_create("data", sha256, keys$p521)
  got <- parallel::clusterCall(cl, function(pub, key, sig) {
    list(ok = signature_verify("data", sig, sha256, pub), shown = format(key),
         err = tryCatch(write_pem(key), kavelin_error = conditionMessage))
  }, key_public(keys$p521), keys$p521, sig)[[1]]
  expect_true(got$ok)
  expect_match(got$shown, "P-521, 521 bits, private, from another session")
  expect_match(got$err, dead_message)
})

# Runs last: it empties every key pointer of this session, as unloading the package does.
test_that("keys emptied by the finalizer sweep print, and public ones still work", {
  k <- key_generate("p256")
  pub <- key_public(k)
  sig <- signature_create("data", sha256, k)
  .Call(kavelin:::kavelin_unload_finalizers)
  expect_match(format(k), "^<kavelin_key: P-256, 256 bits, private, from another session")
  expect_identical(capture.output(print(pub)), "<kavelin_key: P-256, 256 bits, public>")
  expect_true(signature_verify("data", sig, sha256, pub))
  expect_match(conditionMessage(catch(write_pem(k))), dead_message)
})
