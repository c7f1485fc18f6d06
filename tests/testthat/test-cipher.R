# AES-CBC and AES-GCM against the NIST vectors and the openssl command.

cbc_files <- c("ciphers/AES/CBC/CBCMMT128.rsp", "ciphers/AES/CBC/CBCMMT192.rsp",
               "ciphers/AES/CBC/CBCMMT256.rsp")

test_that("aes-cbc matches the NIST multi-block vectors both ways", {
  for (file in cbc_files) {
    vs <- read_vectors(file)
    for (v in vs[c(1, 4, 10, 11, 14, 20)]) {
      key <- unhex(v[["KEY"]])
      iv <- unhex(v[["IV"]])
      pt <- unhex(v[["PLAINTEXT"]])
      ct <- unhex(v[["CIPHERTEXT"]])
      if (v[["section"]] == "ENCRYPT") {
        expect_ok(k_cbc(pt, key, iv, TRUE), ct)
      } else {
        expect_ok(k_cbc(ct, key, iv, FALSE), pt)
      }
    }
  }
})

test_that("aes-cbc over 2 MiB + 16 bytes equals openssl enc without padding", {
  skip_without_openssl()
  x <- filler(2 * 1048576 + 16, seed = 11L)
  iv <- filler(16, seed = 12L)
  for (bits in c(128, 192, 256)) {
    key <- filler(bits / 8, seed = bits)
    ct <- openssl_bytes(c("enc", sprintf("-aes-%d-cbc", bits), "-nopad", "-K", tohex(key),
                          "-iv", tohex(iv)), x)
    expect_length(ct, length(x))
    expect_ok(k_cbc(x, key, iv, TRUE), ct)
    expect_ok(k_cbc(ct, key, iv, FALSE), x)
  }
})

test_that("aes-cbc refusals come back as statuses and leave nothing live", {
  gc()
  live <- k_live()
  key <- as.raw(1:16)
  iv <- raw(16)
  expect_ok(k_cbc(raw(0), key, iv), raw(0))
  expect_status(k_cbc(raw(0), as.raw(1:20), iv), 3)
  expect_status(k_cbc(raw(16), raw(0), iv), 3)
  expect_status(k_cbc(raw(16), key, raw(15)), 3)
  expect_status(k_cbc(raw(16), key, raw(17)), 3)
  expect_status(k_cbc(raw(16), key, integer(16)), 3)
  expect_status(k_cbc(raw(16), key, NULL), 3)
  expect_status(k_cbc(raw(17), key, iv), 3)
  # The first MiB is processed before the odd tail is refused.
  expect_status(k_cbc(raw(1048576 + 8), key, iv, FALSE), 3)
  expect_identical(k_live(), live)
})

gcm_files <- function(kind) sprintf("ciphers/AES/GCM/gcm%s%d.rsp", kind, c(128, 192, 256))

test_that("aes-gcm encryption matches the NIST vectors", {
  for (file in gcm_files("EncryptExtIV")) {
    vs <- Filter(function(v) v[["IVlen"]] == "96" && v[["Taglen"]] == "128", read_vectors(file))
    # Cases with and without plaintext and associated data.
    picked <- Filter(function(v) v[["Count"]] %in% c("0", "7"), vs)
    expect_gt(length(picked), 8)
    for (v in picked) {
      res <- k_gcm(unhex(v[["PT"]]), unhex(v[["Key"]]), unhex(v[["IV"]]), unhex(v[["AAD"]]))
      expect_ok(res, list(unhex(v[["CT"]]), unhex(v[["Tag"]])))
    }
  }
})

test_that("aes-gcm decryption matches the NIST vectors, refusing the forged ones", {
  for (file in gcm_files("Decrypt")) {
    vs <- Filter(function(v) v[["IVlen"]] == "96" && v[["Taglen"]] == "128", read_vectors(file))
    picked <- Filter(function(v) as.integer(v[["Count"]]) < 6, vs)
    expect_true(any(vapply(picked, function(v) "FAIL" %in% names(v), TRUE)))
    for (v in picked) {
      res <- k_gcm(unhex(v[["CT"]]), unhex(v[["Key"]]), unhex(v[["IV"]]), unhex(v[["AAD"]]),
                   unhex(v[["Tag"]]), FALSE)
      if ("FAIL" %in% names(v)) expect_status(res, 11) else expect_ok(res, unhex(v[["PT"]]))
    }
  }
})

test_that("aes-gcm round trips and refuses what it must", {
  key <- as.raw(1:32)
  nonce <- as.raw(1:12)
  x <- filler(1000, seed = 21L)
  enc <- expect_ok(k_gcm(x, key, nonce, as.raw(1:7)))
  expect_null(names(enc))
  expect_length(enc, 2)
  expect_length(enc[[1]], 1000)
  expect_length(enc[[2]], 16)
  expect_ok(k_gcm(enc[[1]], key, nonce, as.raw(1:7), enc[[2]], FALSE), x)
  # Tampered tag, ciphertext or associated data.
  bad_tag <- enc[[2]]
  bad_tag[16] <- xor(bad_tag[16], as.raw(1))
  expect_status(k_gcm(enc[[1]], key, nonce, as.raw(1:7), bad_tag, FALSE), 11)
  bad_ct <- enc[[1]]
  bad_ct[1] <- xor(bad_ct[1], as.raw(128))
  expect_status(k_gcm(bad_ct, key, nonce, as.raw(1:7), enc[[2]], FALSE), 11)
  expect_status(k_gcm(enc[[1]], key, nonce, NULL, enc[[2]], FALSE), 11)
  # Tag lengths other than 16 are authentication failures.
  expect_status(k_gcm(enc[[1]], key, nonce, as.raw(1:7), enc[[2]][1:15], FALSE), 11)
  expect_status(k_gcm(enc[[1]], key, nonce, as.raw(1:7), c(enc[[2]], as.raw(0)), FALSE), 11)
  # NULL and empty associated data are the same.
  expect_identical(k_gcm(x, key, nonce, NULL), k_gcm(x, key, nonce, raw(0)))
  # Empty plaintext: empty ciphertext and a tag (the published empty-message case above).
  empty <- expect_ok(k_gcm(raw(0), key, nonce))
  expect_identical(empty[[1]], raw(0))
  expect_length(empty[[2]], 16)
  expect_ok(k_gcm(raw(0), key, nonce, NULL, empty[[2]], FALSE), raw(0))
  # Nonce and key lengths.
  for (bad in list(as.raw(1:8), as.raw(1:16), raw(0))) {
    expect_status(k_gcm(x, key, bad), 3)
    expect_status(k_gcm(enc[[1]], key, bad, NULL, enc[[2]], FALSE), 3)
  }
  expect_status(k_gcm(x, as.raw(1:20), nonce), 3)
})
