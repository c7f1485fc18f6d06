# Signatures, RSA encryption and key agreement through the user-facing functions, against the
# openssl command and the openssl R package.

catch <- function(expr) tryCatch(expr, error = function(e) e)
run_openssl <- function(...) {
  status <- system2("openssl", c(...), stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L)) stop("openssl failed: ", paste(c(...), collapse = " "))
}
rsa <- key_generate("rsa", 2048)
keys <- list(rsa = rsa, p256 = key_generate("p256"), p384 = key_generate("p384"),
             p521 = key_generate("p521"), x25519 = key_generate("x25519"))
pub_raw <- function(k) key_export_raw(k, public = TRUE)

test_that("signatures over data, connections and digests verify here and in openssl", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  data <- filler(3 * 1048576 + 1)
  f_data <- file.path(dir, "data")
  writeBin(data, f_data)
  for (type in c("rsa", "p256", "p521")) {
    k <- keys[[type]]
    pub <- key_public(k)
    sig <- signature_create(data, sha384, k)
    expect_true(signature_verify(data, sig, "sha384", pub))
    expect_true(signature_verify(file(f_data), sig, sha384, pub))
    expect_true(signature_verify(sha384(data), sig, NULL, pub))
    sig2 <- signature_create(sha384(data), NULL, k)
    expect_true(signature_verify(data, sig2, sha384, pub))
    expect_s3_class(catch(signature_verify(data[-1], sig, sha384, pub)), "kavelin_error_auth")
    expect_s3_class(catch(signature_verify(data, sig, sha256, pub)), "kavelin_error_auth")
    if (type == "rsa") {
      f_sig <- file.path(dir, "sig")
      f_pub <- file.path(dir, "pub.pem")
      writeBin(sig, f_sig)
      write_pem(pub, f_pub)
      run_openssl("dgst", "-sha384", "-verify", shQuote(f_pub), "-signature", shQuote(f_sig),
                  shQuote(f_data))
      pss <- signature_create("m", sha256, k, scheme = "rsa-pss")
      expect_true(signature_verify("m", pss, sha256, pub, scheme = "rsa-pss"))
      expect_s3_class(catch(signature_verify("m", pss, sha256, pub)), "kavelin_error_auth")
    }
  }
  expect_s3_class(catch(signature_create(raw(31), NULL, keys$p256)), "kavelin_error_bad_length")
  expect_s3_class(catch(signature_create("m", sha256, key_public(keys$p256))),
                  "kavelin_error_invalid_argument")
})

test_that("RSA encryption and ECDH agree with openssl pkeyutl", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f_key <- file.path(dir, "key.pem")
  f_ct <- file.path(dir, "ct")
  f_pt <- file.path(dir, "pt")
  write_pem(rsa, f_key)
  ct <- rsa_encrypt("the garden shed", key_public(rsa))
  writeBin(ct, f_ct)
  run_openssl("pkeyutl", "-decrypt", "-inkey", shQuote(f_key), "-in", shQuote(f_ct), "-out",
              shQuote(f_pt), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
              "-pkeyopt", "rsa_mgf1_md:sha256")
  expect_identical(rawToChar(readBin(f_pt, "raw", 100)), "the garden shed")
  expect_identical(rawToChar(rsa_decrypt(ct, rsa)), "the garden shed")
  v15 <- rsa_encrypt("x", rsa, oaep = FALSE)
  expect_identical(rawToChar(rsa_decrypt(v15, rsa, oaep = FALSE)), "x")
  expect_s3_class(catch(rsa_decrypt(v15, rsa)), "kavelin_error_auth")
  expect_s3_class(catch(rsa_encrypt(raw(300), rsa)), "kavelin_error_bad_length")

  for (type in c("p256", "x25519")) {
    peer_pem <- file.path(dir, "peer.pem")
    peer_pub <- file.path(dir, "peer_pub.pem")
    own_pub <- file.path(dir, "own_pub.pem")
    out <- file.path(dir, "secret")
    run_openssl("genpkey", if (type == "p256") c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
                else c("-algorithm", "X25519"), "-out", shQuote(peer_pem))
    run_openssl("pkey", "-in", shQuote(peer_pem), "-pubout", "-out", shQuote(peer_pub))
    write_pem(keys[[type]], own_pub, format = "spki")
    run_openssl("pkeyutl", "-derive", "-inkey", shQuote(peer_pem), "-peerkey", shQuote(own_pub),
                "-out", shQuote(out))
    expect_identical(ecdh(keys[[type]], read_pubkey(peer_pub)), readBin(out, "raw", 100), label = type)
  }
  expect_s3_class(catch(ecdh(keys$p256, keys$p384)), "kavelin_error_invalid_argument")
})

test_that("keys and signatures cross with the openssl R package", {
  skip_if_not_installed("openssl")
  theirs <- openssl::rsa_keygen(2048)
  ours <- read_key(openssl::write_pem(theirs))
  sig <- signature_create("hello", sha256, ours)
  expect_true(openssl::signature_verify(charToRaw("hello"), sig, openssl::sha256, theirs$pubkey))
  their_sig <- openssl::signature_create(charToRaw("hello"), openssl::sha256, theirs)
  expect_true(signature_verify("hello", their_sig, sha256, read_pubkey(openssl::write_pem(theirs$pubkey))))
  expect_identical(write_der(ours, format = "spki"), as.vector(unclass(openssl::write_der(theirs$pubkey))))
})
