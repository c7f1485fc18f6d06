# AES-CBC with the PKCS#7 padding done in R, and AES-GCM with ciphertext, tag and nonce carried
# together, as a user calls them.

catch <- function(expr) tryCatch(expr, error = function(e) e)

test_that("CBC padding of every length up to three blocks matches openssl enc both ways", {
  key <- unhex("000102030405060708090a0b0c0d0e0f")
  iv <- unhex("f0e0d0c0b0a090807060504030201000")
  for (n in 0:48) {
    pt <- filler(n, n)
    ct <- aes_cbc_encrypt(pt, key, iv)
    expect_identical(attr(ct, "iv"), iv)
    # Always a padding byte: an empty input or an exact multiple gains a whole block.
    expect_length(ct, (n %/% 16 + 1) * 16)
    peer <- openssl_bytes(c("enc", "-aes-128-cbc", "-K", tohex(key), "-iv", tohex(iv)), pt)
    expect_identical(as.vector(ct), peer, label = paste("length", n))
    expect_identical(aes_cbc_decrypt(peer, key, iv), pt, label = paste("length", n))
    expect_identical(aes_cbc_decrypt(ct, key), pt)
  }
})

test_that("every wrong padding gives the same single error and no plaintext", {
  key <- as.raw(1:32)
  iv <- as.raw(101:116)
  body <- filler(16)
  last_blocks <- list(c(filler(15), as.raw(0)))
  for (b in 17:255) last_blocks[[length(last_blocks) + 1]] <- c(filler(15), as.raw(b))
  # k bytes of padding with one of the k - 1 earlier padding bytes wrong.
  for (k in 2:16) {
    for (pos in seq_len(k - 1)) {
      blk <- c(filler(16 - k), rep(as.raw(k), k))
      blk[16 - k + pos] <- xor(blk[16 - k + pos], as.raw(0x40))
      last_blocks[[length(last_blocks) + 1]] <- blk
    }
  }
  messages <- character(0)
  for (blk in last_blocks) {
    ct <- aes_cbc_encrypt(c(body, blk), key, iv, padding = FALSE)
    e <- catch(aes_cbc_decrypt(ct, key))
    expect_s3_class(e, "kavelin_error_padding")
    expect_s3_class(e, "kavelin_error_invalid_argument")
    messages <- c(messages, conditionMessage(e))
  }
  expect_identical(unique(messages), "kavelin: bad padding")
  # The same blocks come back untouched without padding removal.
  ct <- aes_cbc_encrypt(c(body, last_blocks[[1]]), key, iv, padding = FALSE)
  expect_identical(aes_cbc_decrypt(ct, key, padding = FALSE), c(body, last_blocks[[1]]))
  # A full block of 16s is valid padding and leaves nothing of that block.
  ct <- aes_cbc_encrypt(c(body, rep(as.raw(16), 16)), key, iv, padding = FALSE)
  expect_identical(aes_cbc_decrypt(ct, key), body)
})

test_that("CBC lengths: ragged and empty ciphertexts, wrong keys and IVs", {
  key <- as.raw(1:16)
  iv <- raw(16)
  expect_s3_class(catch(aes_cbc_decrypt(raw(17), key, iv)), "kavelin_error_bad_length")
  expect_s3_class(catch(aes_cbc_decrypt(raw(0), key, iv)), "kavelin_error_bad_length")
  expect_identical(aes_cbc_decrypt(raw(0), key, iv, padding = FALSE), raw(0))
  expect_s3_class(catch(aes_cbc_encrypt("x", key, raw(8))), "kavelin_error_bad_length")
  expect_s3_class(catch(aes_cbc_encrypt("x", raw(20), iv)), "kavelin_error_bad_length")
  # A fresh IV each time by default.
  expect_false(identical(attr(aes_cbc_encrypt("x", key), "iv"), attr(aes_cbc_encrypt("x", key), "iv")))
})

test_that("GCM output is ciphertext then tag (McGrew-Viega test cases 1 and 2)", {
  key <- raw(16)
  nonce <- raw(12)
  expect_identical(as.vector(aes_gcm_encrypt(raw(0), key, nonce)),
                   unhex("58e2fccefa7e3061367f1d57a4e7455a"))
  sealed <- aes_gcm_encrypt(raw(16), key, nonce)
  expect_identical(as.vector(sealed),
                   unhex("0388dace60b6a392f328c2b971b2fe78 ab6e47d42cec13bdf53a67b21257bddf"))
  expect_identical(attr(sealed, "iv"), nonce)
  expect_identical(aes_gcm_decrypt(sealed, key), raw(16))
})

test_that("GCM refuses any change with an authentication error and no plaintext", {
  key <- rand_bytes(32)
  sealed <- aes_gcm_encrypt("a message of some length", key, aad = "v1")
  expect_identical(rawToChar(aes_gcm_decrypt(sealed, key, aad = "v1")), "a message of some length")
  flip <- function(x, i) { x[i] <- xor(x[i], as.raw(1)); x }
  n <- length(sealed)
  attempts <- list(
    body = function() aes_gcm_decrypt(flip(sealed, 1), key, aad = "v1"),
    tag = function() aes_gcm_decrypt(flip(sealed, n), key, aad = "v1"),
    nonce = function() aes_gcm_decrypt(sealed, key, iv = flip(attr(sealed, "iv"), 12), aad = "v1"),
    aad = function() aes_gcm_decrypt(sealed, key, aad = "v2"),
    no_aad = function() aes_gcm_decrypt(sealed, key),
    key = function() aes_gcm_decrypt(sealed, flip(key, 1), aad = "v1"),
    truncated = function() aes_gcm_decrypt(sealed[1:(n - 1)], key, attr(sealed, "iv"), aad = "v1"),
    shorter_than_tag = function() aes_gcm_decrypt(sealed[1:10], key, attr(sealed, "iv")),
    empty = function() aes_gcm_decrypt(raw(0), key, attr(sealed, "iv"))
  )
  for (name in names(attempts)) {
    value <- "unset"
    e <- catch(value <- attempts[[name]]())
    expect_s3_class(e, "kavelin_error_auth")
    expect_identical(value, "unset", label = name)
  }
  expect_s3_class(catch(aes_gcm_encrypt("x", raw(15))), "kavelin_error_bad_length")
})

test_that("CBC results equal the openssl R package's", {
  skip_if_not_installed("openssl")
  for (klen in c(16, 24, 32)) {
    key <- filler(klen, klen)
    iv <- filler(16, 3)
    for (n in c(0, 5, 16, 100)) {
      pt <- filler(n)
      theirs <- openssl::aes_cbc_encrypt(pt, key, iv)
      expect_identical(as.vector(aes_cbc_encrypt(pt, key, iv)), as.vector(theirs))
      expect_identical(aes_cbc_decrypt(as.vector(theirs), key, iv), pt)
    }
  }
})

test_that("rand_bytes, bytes_equal and hex conversions", {
  expect_length(rand_bytes(0), 0)
  expect_length(rand_bytes(33L), 33)
  expect_false(identical(rand_bytes(16), rand_bytes(16)))
  expect_true(bytes_equal(as.raw(1:5), as.raw(1:5)))
  expect_false(bytes_equal(as.raw(1:5), as.raw(c(1:4, 6))))
  expect_false(bytes_equal(as.raw(1:5), as.raw(1:4)))
  expect_true(bytes_equal(raw(0), raw(0)))
  expect_identical(bin2hex(as.raw(c(0, 15, 16, 255))), "000f10ff")
  expect_identical(bin2hex(raw(0)), "")
  expect_identical(hex2bin("000F10fF"), as.raw(c(0, 15, 16, 255)))
  expect_identical(hex2bin(""), raw(0))
  x <- rand_bytes(100)
  expect_identical(hex2bin(bin2hex(x)), x)
})
