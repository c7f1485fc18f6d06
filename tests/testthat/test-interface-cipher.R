# AES-CBC with PKCS#7 padding, and AES-GCM with ciphertext, tag and nonce carried together, as a
# user calls them.

mib <- 1048576

# AES-GCM by Python's cryptography: the ciphertext followed by the tag.
python_gcm <- function(key, nonce, pt, aad = raw(0)) {
  inf <- tempfile()
  outf <- tempfile()
  on.exit(unlink(c(inf, outf)))
  writeBin(pt, inf)
  code <- paste("import sys",
                "from cryptography.hazmat.primitives.ciphers.aead import AESGCM",
                "k, n, a, i, o = sys.argv[1:]",
                "d = open(i, 'rb').read()",
                "ct = AESGCM(bytes.fromhex(k)).encrypt(bytes.fromhex(n), d, bytes.fromhex(a) or None)",
                "open(o, 'wb').write(ct)", sep = "\n")
  status <- system2("/usr/bin/python3", c("-c", shQuote(code), tohex(key), tohex(nonce),
                                          shQuote(tohex(aad)), shQuote(inf), shQuote(outf)))
  stopifnot(status == 0)
  readBin(outf, "raw", file.size(outf))
}

# The rise of R's vector heap (bytes) over the level at the start, while `expr` runs.
peak_rise <- function(expr) {
  start <- gc(reset = TRUE)[2, "used"]
  force(expr)
  (gc()[2, "max used"] - start) * 8
}

test_that("CBC padding of every length up to three blocks matches openssl enc both ways", {
  skip_without_openssl()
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

test_that("CBC across the 1 MiB chunk boundary matches openssl enc, padded or not", {
  skip_without_openssl()
  key <- filler(32, 5)
  iv <- filler(16, 6)
  for (n in c(mib - 1, mib, mib + 1, 2 * mib + 15)) {
    pt <- filler(n, 7)
    peer <- openssl_bytes(c("enc", "-aes-256-cbc", "-K", tohex(key), "-iv", tohex(iv)), pt)
    ct <- aes_cbc_encrypt(pt, key, iv)
    expect_identical(as.vector(ct), peer, label = paste("length", n))
    expect_identical(aes_cbc_decrypt(ct, key), pt, label = paste("length", n))
  }
  pt <- filler(mib + 16, 8)
  peer <- openssl_bytes(c("enc", "-aes-256-cbc", "-nopad", "-K", tohex(key), "-iv", tohex(iv)), pt)
  ct <- aes_cbc_encrypt(pt, key, iv, padding = FALSE)
  expect_identical(attr(ct, "iv"), iv)
  expect_identical(as.vector(ct), peer)
  expect_identical(aes_cbc_decrypt(ct, key, padding = FALSE), pt)
})

test_that("GCM matches Python's cryptography, with and without additional data", {
  key <- filler(32, 9)
  nonce <- filler(12, 10)
  cases <- list(list(n = 0, aad = raw(0)), list(n = 1, aad = as.raw(1:13)),
                list(n = 16, aad = raw(0)), list(n = mib + 5, aad = filler(100, 11)))
  for (case in cases) {
    pt <- filler(case$n, 12)
    aad <- if (length(case$aad)) case$aad else NULL
    peer <- python_gcm(key, nonce, pt, case$aad)
    sealed <- aes_gcm_encrypt(pt, key, nonce, aad = aad)
    expect_identical(as.vector(sealed), peer, label = paste("length", case$n))
    expect_identical(attr(sealed, "iv"), nonce)
    expect_identical(aes_gcm_decrypt(peer, key, nonce, aad = aad), pt, label = paste("length", case$n))
  }
})

test_that("length errors name the argument and the lengths allowed", {
  key <- as.raw(1:16)
  cases <- list(
    list(quote(aes_cbc_encrypt("x", raw(20), raw(16))), "key",
         "kavelin: the key must be 16, 24 or 32 bytes, not 20"),
    list(quote(aes_cbc_decrypt(raw(16), raw(0), raw(16))), "key",
         "kavelin: the key must be 16, 24 or 32 bytes, not 0"),
    list(quote(aes_gcm_encrypt("x", raw(33), raw(12))), "key",
         "kavelin: the key must be 16, 24 or 32 bytes, not 33"),
    list(quote(aes_gcm_decrypt(raw(32), raw(15), raw(12))), "key",
         "kavelin: the key must be 16, 24 or 32 bytes, not 15"),
    list(quote(aes_cbc_encrypt("x", key, raw(12))), "iv",
         "kavelin: the CBC `iv` must be 16 bytes, not 12"),
    list(quote(aes_cbc_decrypt(raw(16), key, raw(17))), "iv",
         "kavelin: the CBC `iv` must be 16 bytes, not 17"),
    list(quote(aes_gcm_encrypt("x", key, raw(16))), "iv",
         "kavelin: the GCM nonce (`iv`) must be 12 bytes, not 16"),
    list(quote(aes_gcm_decrypt(raw(32), key, raw(8))), "iv",
         "kavelin: the GCM nonce (`iv`) must be 12 bytes, not 8"),
    list(quote(aes_cbc_encrypt(raw(17), key, raw(16), padding = FALSE)), "data",
         "kavelin: with `padding = FALSE` the data must be a whole number of 16-byte blocks, not 17 bytes"),
    list(quote(aes_cbc_decrypt(raw(33), key, raw(16), padding = FALSE)), "data",
         "kavelin: with `padding = FALSE` the ciphertext must be a whole number of 16-byte blocks, not 33 bytes"),
    list(quote(aes_cbc_decrypt(raw(0), key, raw(16))), "data",
         "kavelin: the padded ciphertext must be one or more whole 16-byte blocks, not 0 bytes"),
    list(quote(aes_cbc_decrypt(raw(31), key, raw(16))), "data",
         "kavelin: the padded ciphertext must be one or more whole 16-byte blocks, not 31 bytes")
  )
  for (case in cases) {
    e <- catch(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_s3_class(e, "kavelin_error_bad_length")
    expect_identical(conditionMessage(e), case[[3]], label = label)
    expect_identical(e$arg, case[[2]], label = label)
    # The call is the user's, with the data written into it as a string left out.
    call <- case[[1]]
    if (is.character(call[[2]])) call[[2]] <- as.name("<string>")
    expect_identical(conditionCall(e), call, label = label)
  }
  # Not raw at all is an argument error, as before.
  expect_s3_class(catch(aes_gcm_encrypt("x", key, "twelve bytes")), "kavelin_error_invalid_argument")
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

test_that("CBC: empty input without padding, and a fresh IV by default", {
  key <- as.raw(1:16)
  iv <- raw(16)
  expect_identical(aes_cbc_decrypt(raw(0), key, iv, padding = FALSE), raw(0))
  expect_identical(as.vector(aes_cbc_encrypt(raw(0), key, iv, padding = FALSE)), raw(0))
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

k_cbc_padded <- function(x, key, iv, encrypt, padding = TRUE)
  .Call(kavelin:::kavelin_aes_cbc_padded, x, key, iv, encrypt, padding)
k_gcm_joined <- function(x, key, nonce, aad, encrypt)
  .Call(kavelin:::kavelin_aes_gcm_joined, x, key, nonce, aad, encrypt)

test_that("the padded CBC and joined GCM routines, and what they refuse", {
  key <- as.raw(1:32)
  iv <- filler(16, 2)
  nonce <- filler(12, 3)
  x <- filler(40, 4)
  padded <- expect_ok(k_cbc_padded(x, key, iv, TRUE))
  expect_identical(attr(padded, "iv"), iv)
  expect_identical(as.vector(padded), k_cbc(c(x, rep(as.raw(8), 8)), key, iv, TRUE)$value)
  expect_ok(k_cbc_padded(padded, key, iv, FALSE), x)
  nopad <- expect_ok(k_cbc_padded(x[1:32], key, iv, TRUE, FALSE))
  expect_identical(attr(nopad, "iv"), iv)
  expect_identical(as.vector(nopad), k_cbc(x[1:32], key, iv, TRUE)$value)
  plain <- expect_ok(k_cbc_padded(nopad, key, iv, FALSE, FALSE), x[1:32])
  expect_null(attributes(plain))
  # A bad padding is status 1 with no value; lengths and keys are judged as the library's
  # routine judges them, as statuses.
  expect_status(k_cbc_padded(nopad, key, iv, FALSE), 1)
  expect_status(k_cbc_padded(raw(0), key, iv, FALSE), 3)
  expect_status(k_cbc_padded(padded[-1], key, iv, FALSE), 3)
  expect_status(k_cbc_padded(padded, key[1:20], iv, FALSE), 3)
  expect_status(k_cbc_padded(x, key, iv[1:8], TRUE), 3)
  expect_status(k_cbc_padded(x, key, as.integer(iv), TRUE), 3)
  expect_status(k_cbc_padded(x[1:33], key, iv, TRUE, FALSE), 3)

  sealed <- expect_ok(k_gcm_joined(x, key, nonce, as.raw(1:5), TRUE))
  expect_identical(attr(sealed, "iv"), nonce)
  expect_identical(as.vector(sealed), unlist(k_gcm(x, key, nonce, as.raw(1:5))$value))
  expect_ok(k_gcm_joined(sealed, key, nonce, as.raw(1:5), FALSE), x)
  expect_status(k_gcm_joined(sealed, key, nonce, NULL, FALSE), 11)
  for (short in list(raw(0), sealed[1:15])) {
    expect_status(k_gcm_joined(short, key, nonce, NULL, FALSE), 11)
    # The key and nonce are judged before the missing tag.
    expect_status(k_gcm_joined(short, key[1:20], nonce, NULL, FALSE), 3)
  }
  expect_status(k_gcm_joined(x, key, nonce[1:8], NULL, TRUE), 3)

  # The flags are TRUE or FALSE and nothing else, named in the error.
  for (bad in list("encrypt-pkcs7", NA, 1L, c(TRUE, FALSE))) {
    expect_identical(conditionMessage(catch(k_cbc_padded(x, key, iv, bad))),
                     "kavelin: `encrypt` must be TRUE or FALSE")
    expect_identical(conditionMessage(catch(k_cbc_padded(x, key, iv, TRUE, bad))),
                     "kavelin: `padding` must be TRUE or FALSE")
    expect_identical(conditionMessage(catch(k_gcm_joined(x, key, nonce, NULL, bad))),
                     "kavelin: `encrypt` must be TRUE or FALSE")
  }
})

test_that("the library's cipher routines take TRUE or FALSE only, and no names of modes", {
  key <- as.raw(1:32)
  x <- filler(32, 4)
  flag_error <- "kavelin: `encrypt` must be TRUE or FALSE"
  for (mode in list("encrypt-pkcs7", "decrypt-pkcs7", "encrypt-nopad", "TRUE", NA)) {
    expect_identical(conditionMessage(catch(k_cbc(x, key, filler(16, 2), mode))), flag_error)
  }
  for (mode in list("seal", "open", NA_character_)) {
    expect_identical(conditionMessage(catch(k_gcm(x, key, filler(12, 3), NULL, raw(16), mode))),
                     flag_error)
  }
})

test_that("an error after a chunk leaves the padded routine's handle to the collector", {
  key <- as.raw(1:16)
  iv <- raw(16)
  x <- filler(3 * mib, 13)
  ct <- k_cbc_padded(x, key, iv, TRUE)$value
  forms <- list(pkcs7_encrypt = list(x, TRUE, TRUE), nopad_encrypt = list(x, TRUE, FALSE),
                pkcs7_decrypt = list(ct, FALSE, TRUE))
  for (name in names(forms)) {
    form <- forms[[name]]
    gc()
    live <- k_live()
    k_chunk_error(2)
    e <- catch(k_cbc_padded(form[[1]], key, iv, form[[2]], form[[3]]))
    expect_identical(conditionMessage(e), "kavelin: injected error after a chunk (test harness)")
    expect_identical(k_chunk_error(0), live + 1, label = name)
    gc()
    expect_identical(k_live(), live, label = name)
  }
})

test_that("R's heap grows by the output alone, whatever the input carries", {
  n <- 16 * mib
  x <- filler(n, 14)
  key <- filler(32, 15)
  cbc <- aes_cbc_encrypt(x, key)
  cbc_nopad <- aes_cbc_encrypt(x, key, padding = FALSE)
  gcm <- aes_gcm_encrypt(x, key, aad = "v1")
  calls <- list(
    cbc_encrypt = quote(aes_cbc_encrypt(x, key)),
    cbc_encrypt_nopad = quote(aes_cbc_encrypt(x, key, padding = FALSE)),
    cbc_decrypt = quote(aes_cbc_decrypt(cbc, key)),
    cbc_decrypt_nopad = quote(aes_cbc_decrypt(cbc_nopad, key, padding = FALSE)),
    gcm_encrypt = quote(aes_gcm_encrypt(x, key, aad = "v1")),
    gcm_decrypt = quote(aes_gcm_decrypt(gcm, key, aad = "v1"))
  )
  for (name in names(calls)) {
    out <- NULL
    rise <- peak_rise(out <- eval(calls[[name]]))
    expect_lte(rise, length(out) + mib, label = name)
    expect_gte(length(out), n)
    rm(out)
  }
  # The measure sees a copy of an input that carries an attribute.
  expect_gte(peak_rise(as.vector(cbc)), n)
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
