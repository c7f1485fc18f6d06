# Conditions of the user-facing functions: classes and fields for library statuses, and the
# argument checks that refuse before any routine runs.

test_that("status conditions carry class, code, name and the library's message", {
  key <- as.raw(1:32)
  sealed <- aes_gcm_encrypt(charToRaw("payload"), key, iv = as.raw(1:12))
  sealed[1] <- xor(sealed[1], as.raw(1))
  cases <- list(
    list(catch(aes_gcm_decrypt(sealed, key)), 11L, "KAV_ERR_AUTH", "kavelin_error_auth",
         "authentication failed; no plaintext was released"),
    # Length errors keep the status's fields and say in the message what is allowed.
    list(catch(aes_cbc_encrypt(raw(16), raw(15), raw(16))), 3L, "KAV_ERR_BAD_LENGTH",
         "kavelin_error_bad_length", "incorrect key, initialisation vector or buffer length",
         "kavelin: the key must be 16, 24 or 32 bytes, not 15"),
    list(catch(aes_cbc_encrypt(raw(15), raw(16), raw(16), padding = FALSE)), 3L,
         "KAV_ERR_BAD_LENGTH", "kavelin_error_bad_length",
         "incorrect key, initialisation vector or buffer length",
         "kavelin: with `padding = FALSE` the data must be a whole number of 16-byte blocks, not 15 bytes"),
    list(catch(key_import_raw(raw(5), "p256")), 3L, "KAV_ERR_BAD_LENGTH",
         "kavelin_error_bad_length", "incorrect key, initialisation vector or buffer length",
         paste("kavelin: a raw P-256 private key is 32 bytes (the big-endian scalar,",
               "zero-padded to the curve's size), not 5")),
    list(catch(signature_create("m", sha256, key_generate("x25519"))), 1L,
         "KAV_ERR_INVALID_ARGUMENT", "kavelin_error_invalid_argument", "invalid argument",
         paste("kavelin: `key` is an X25519 key, which is for ecdh() only;",
               "signatures need an RSA, P-256, P-384 or P-521 key"))
  )
  for (case in cases) {
    e <- case[[1]]
    expect_identical(class(e), c(case[[4]], "kavelin_error", "error", "condition"))
    expect_identical(e$status, case[[2]])
    expect_identical(e$name, case[[3]])
    expect_identical(e$status_message, case[[5]])
    # The message is the library's, unless the function says more (a sixth element).
    message <- if (length(case) >= 6) case[[6]] else paste0("kavelin: ", case[[5]])
    expect_identical(conditionMessage(e), message)
  }
})

test_that("the status table names every status with the routine names and the class rule", {
  tab <- kavelin_status_table()
  codes <- .Call(kavelin:::kavelin_status_codes)
  expect_identical(tab$status, unname(codes))
  expect_identical(tab$name, names(codes))
  expect_identical(tab$class[-1], paste0("kavelin_error_", tolower(sub("KAV_ERR_", "", tab$name[-1]))))
  expect_true(all(c("kavelin_error_auth", "kavelin_error_bad_length", "kavelin_error_unsupported",
                    "kavelin_error_invalid_argument", "kavelin_error_not_ready") %in% tab$class))
})

test_that("wrong argument types are refused by name before any routine runs", {
  k <- key_generate("p256")
  cases <- list(
    list(quote(sha256(1:3)), "x"),
    list(quote(sha256(list())), "x"),
    list(quote(sha1(raw(1), key = 5)), "key"),
    list(quote(hash_file(1)), "paths"),
    list(quote(hash_file("a", algo = "sha3-256")), "algo"),
    list(quote(pbkdf2(1, "salt")), "password"),
    list(quote(pbkdf2("pw", NULL)), "salt"),
    list(quote(pbkdf2("pw", "salt", iterations = 0)), "iterations"),
    list(quote(pbkdf2("pw", "salt", iterations = 1.5)), "iterations"),
    list(quote(pbkdf2("pw", "salt", size = NA)), "size"),
    list(quote(pbkdf2("pw", "salt", algo = "md5")), "algo"),
    list(quote(aes_cbc_encrypt(raw(16), "0123456789abcdef")), "key"),
    list(quote(aes_cbc_encrypt(raw(16), raw(16), iv = 1:16)), "iv"),
    list(quote(aes_cbc_encrypt(raw(16), raw(16), padding = NA)), "padding"),
    list(quote(aes_cbc_decrypt("text", raw(16), raw(16))), "data"),
    list(quote(aes_cbc_decrypt(raw(16), raw(16))), "iv"),
    list(quote(aes_gcm_encrypt(1L, raw(16))), "data"),
    list(quote(aes_gcm_encrypt(raw(1), raw(16), aad = 1)), "aad"),
    list(quote(aes_gcm_decrypt(raw(32), raw(16), iv = NULL)), "iv"),
    list(quote(rand_bytes(-1)), "n"),
    list(quote(rand_bytes("8")), "n"),
    list(quote(bytes_equal(raw(1), "a")), "y"),
    list(quote(bin2hex("ab")), "x"),
    list(quote(hex2bin("abc")), "hex"),
    list(quote(hex2bin("zz")), "hex"),
    list(quote(hex2bin(c("ab", "cd"))), "hex"),
    list(quote(read_key(42)), "x"),
    list(quote(key_generate("dsa")), "type"),
    list(quote(key_generate("rsa", 1000.5)), "bits"),
    list(quote(key_public("key")), "key"),
    list(quote(write_pem(k, format = "pkcs12")), "format"),
    list(quote(key_import_raw("ab", "p256")), "data"),
    list(quote(key_export_raw(k, public = "yes")), "public"),
    list(quote(signature_create("m", "md5", k)), "hash"),
    list(quote(signature_create("m", sha256, k, scheme = "dsa")), "scheme"),
    list(quote(signature_create(3, sha256, k)), "data"),
    list(quote(signature_verify("m", "sig", sha256, k)), "sig"),
    list(quote(signature_verify("m", raw(64), sha256, .Call(kavelin:::kavelin_pkey_public, k)$value)), "pubkey"),
    list(quote(rsa_encrypt(raw(1), k, oaep = 1)), "oaep"),
    list(quote(rsa_decrypt("ct", k)), "data"),
    list(quote(ecdh(k, raw(32))), "peerkey")
  )
  for (case in cases) {
    e <- catch(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_s3_class(e, "kavelin_error_invalid_argument")
    expect_identical(e$arg, case[[2]], label = label)
    expect_match(conditionMessage(e), paste0("^kavelin: `", case[[2]], "` must be "),
                 label = label)
    expect_identical(e$status, 1L)
  }
})

test_that("a missing file is a kavelin error naming it", {
  e <- catch(hash_file(c(tempdir(), "/nonexistent/kavelin-file")))
  expect_s3_class(e, "kavelin_error_invalid_argument")
  expect_match(conditionMessage(e), sprintf("cannot read file '%s'", tempdir()), fixed = TRUE)
  e <- catch(read_key("/nonexistent/key.pem"))
  expect_s3_class(e, "kavelin_error_invalid_argument")
})

test_that("a condition's call is the call the user wrote, for argument errors and statuses", {
  k <- key_generate("p256")
  calls <- list(
    quote(read_key(charToRaw("not a key"))),        # a status from the parsing routine
    quote(aes_gcm_encrypt(raw(3), 1)),               # an argument check
    quote(hash_file(NA_character_)),                 # an argument check in a helper's loop
    quote(signature_verify("m", as.raw(1:64), sha256, k))
  )
  for (cl in calls) {
    e <- tryCatch(eval(cl), error = function(e) e)
    expect_s3_class(e, "kavelin_error")
    expect_identical(conditionCall(e)[[1]], cl[[1]], label = deparse(cl))
  }
})
