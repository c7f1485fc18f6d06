# The aliasing self-check: every single-output operation with its output over or against an input.

rsa_pem <- function(bits, der = FALSE) {
  skip_without_openssl()
  f <- tempfile()
  on.exit(unlink(f))
  args <- c("genpkey", "-algorithm", "RSA", "-pkeyopt", paste0("rsa_keygen_bits:", bits),
            if (der) c("-outform", "DER"), "-out", shQuote(f))
  if (!identical(system2("openssl", args, stdout = FALSE, stderr = FALSE), 0L))
    stop("openssl genpkey failed")
  readBin(f, "raw", file.info(f)$size)
}

test_that("every placement is refused untouched or gives the un-aliased bytes", {
  skip_without_openssl()
  gc()
  live <- k_live()
  for (key in list(rsa_pem(2048), rsa_pem(2048, der = TRUE), rsa_pem(4096))) {
    res <- sc("alias", key)
    expect_identical(as.character(res), character(0))
    expect_identical(attr(res, "cases"), 76L)
  }
  expect_identical(k_live(), live)
})

test_that("an unreadable RSA key skips the RSA cases and runs the rest", {
  for (bad in list(charToRaw("not a key"), raw(0))) {
    res <- sc("alias", bad)
    expect_identical(as.character(res), "rsa key: parse failed (KAV_ERR_INVALID_ARGUMENT)")
    expect_identical(attr(res, "cases"), 65L)
  }
  expect_identical(sc_error(sc("alias", "key")), "kavelin: rsa must be a raw vector")
  expect_identical(sc_error(sc("alias", NULL)), "kavelin: rsa must be a raw vector")
})

test_that("failed references and keys are reported, and every key is freed", {
  skip_without_openssl()
  key <- rsa_pem(2048)
  gc()
  live <- k_live()
  # Without a random source no key is made and RSA blinding fails: the runs that need one are
  # reported and skipped, the others still pass.
  .Call(kavelin:::kavelin_test_random_fail, TRUE)
  res <- sc("alias", key)
  .Call(kavelin:::kavelin_test_random_fail, FALSE)
  expect_identical(as.character(res), c(
    "rsa pkcs1v15 sign: sig over digest: reference failed (KAV_ERR_ENTROPY)",
    "rsa oaep decrypt: encrypt failed (KAV_ERR_ENTROPY)",
    "rsa pkcs1v15 decrypt: encrypt failed (KAV_ERR_ENTROPY)",
    "p256 key: generate failed (KAV_ERR_ENTROPY)"))
  expect_identical(attr(res, "cases"), 60L)
  # A failed allocation at the first point stops the AEAD runner at its reference.
  k_fail_at(1)
  res <- sc("alias", key)
  expect_identical(k_fail_at(0), 0)
  expect_identical(as.character(res), "aead reference: failed (KAV_ERR_MEMORY)")
  expect_identical(attr(res, "cases"), 56L)
  # Anywhere else it shows as one failed case, and the keys are still freed.
  for (n in c(60, 400, 2000)) {
    k_fail_at(n)
    res <- sc("alias", key)
    expect_identical(k_fail_at(0), 0)
    expect_length(res, 1)
    expect_match(res, "\\(KAV_ERR_MEMORY\\)$")
    expect_identical(k_live(), live)
  }
  expect_identical(k_live(), live)
})

test_that("the self-checks build their results safely while R collects at every allocation", {
  skip_without_openssl()
  key <- rsa_pem(2048)
  calls <- list(
    quote(sc("algs")), quote(sc("status", 3L)), quote(sc("required_sizes")),
    quote(sc("null_buffers")), quote(sc("stale_handles")), quote(sc("not_ready")),
    quote(sc("live_handles", 3L)), quote(sc("update_failure", "hmac")),
    quote(sc("hash", "sha256", as.raw(1:100), c(50L, 50L))),
    quote(sc("hmac_reset", "sha1", raw(3), raw(4), raw(5))),
    quote(sc("sha_monte", "sha1", raw(20), 2L)),
    quote(sc("aes", "cbc", TRUE, raw(16), raw(16), raw(64), c(16L, 48L), TRUE)),
    quote(sc("aes_inplace", FALSE, raw(16), raw(16), raw(32))),
    quote(sc("cbc_mct", TRUE, raw(24), raw(16), raw(16), 1L)), quote(sc("aead_contract")),
    quote(sc("pkey_contract", key)), quote(sc("ec_contract")),
    quote(sc("residue", key, TRUE, "write2", as.raw(1:4))), quote(sc("alias", key)))
  gc()
  reference <- lapply(calls, eval, envir = environment())
  gctorture(TRUE)
  tortured <- lapply(calls, eval, envir = environment())
  gctorture(FALSE)
  expect_identical(tortured, reference)
  expect_identical(k_live(), 0)
})
