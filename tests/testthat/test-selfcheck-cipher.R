# The cipher self-checks: AES-CBC cut into pieces, in place and shifted, the AESAVS CBC Monte
# Carlo test, and the AES-GCM contract cases.

# The records of an AESAVS response file (KEY, IV, PLAINTEXT, CIPHERTEXT as raw vectors), each
# with its direction "ENCRYPT" or "DECRYPT".
read_aesavs <- function(path) {
  lines <- trimws(readLines(path, warn = FALSE))
  out <- list()
  dir <- NA_character_
  rec <- list()
  for (line in c(lines, "")) {
    if (grepl("^\\[(EN|DE)CRYPT\\]$", line)) {
      dir <- gsub("[][]", "", line)
    } else if (grepl("^[A-Z]+ = ", line)) {
      rec[[sub(" = .*$", "", line)]] <- sub("^[A-Z]+ = ", "", line)
    } else if (line == "" && length(rec) > 0) {
      out[[length(out) + 1L]] <- list(dir = dir, KEY = unhex(rec$KEY), IV = unhex(rec$IV),
                                      PLAINTEXT = unhex(rec$PLAINTEXT),
                                      CIPHERTEXT = unhex(rec$CIPHERTEXT))
      rec <- list()
    }
  }
  out
}

mmt <- function(bits) {
  read_aesavs(vector_file(sprintf("ciphers/AES/CBC/CBCMMT%d.rsp", bits)))
}

test_that("the CBC Monte Carlo test gives all 100 AESAVS records, both ways, three key sizes", {
  for (bits in c(128, 192, 256)) {
    path <- file.path(aesavs_dir(), sprintf("CBCMCT%d.rsp", bits))
    records <- read_aesavs(path)
    for (dir in c("ENCRYPT", "DECRYPT")) {
      rs <- Filter(function(r) r$dir == dir, records)
      expect_length(rs, 100)
      enc <- dir == "ENCRYPT"
      input <- function(r) if (enc) r$PLAINTEXT else r$CIPHERTEXT
      output <- function(r) if (enc) r$CIPHERTEXT else r$PLAINTEXT
      expected <- unlist(lapply(rs, function(r) c(r$KEY, r$IV, input(r), output(r))))
      first <- rs[[1]]
      got <- sc("cbc_mct", enc, first$KEY, first$IV, input(first), 100L)
      expect_identical(got, expected, label = sprintf("CBCMCT%d %s", bits, dir))
      # One outer step: the arguments, then the first published output.
      one <- sc("cbc_mct", enc, first$KEY, first$IV, input(first), 1)
      expect_identical(one, c(first$KEY, first$IV, input(first), output(first)))
    }
  }
})

test_that("CBC over pieces equals CBC over the whole; with reset each piece starts again", {
  for (bits in c(128, 192, 256)) {
    for (v in mmt(bits)) {
      n <- length(v$PLAINTEXT)
      enc <- v$dir == "ENCRYPT"
      input <- if (enc) v$PLAINTEXT else v$CIPHERTEXT
      output <- if (enc) v$CIPHERTEXT else v$PLAINTEXT
      pieces <- list(integer(0), as.integer(n), c(0L, as.integer(n), 0L), rep(16L, n %/% 16L),
                     c(as.integer(n) - 16L, 16L))
      for (splits in pieces) {
        for (reset in c(FALSE, NA)) {
          expect_identical(sc("aes", "cbc", enc, v$KEY, v$IV, input, splits, reset), output,
                           label = sprintf("%d bits, %s, splits %s", bits, v$dir,
                                           paste(splits, collapse = ",")))
        }
      }
      if (n >= 32) {
        # 16, 0 and 32 bytes, each a message of its own under the IV: the first block, then
        # the first two blocks again.
        again <- c(input[1:16], input[1:32])
        expect_identical(sc("aes", "cbc", enc, v$KEY, v$IV, again, c(16L, 0L, 32L), TRUE),
                         c(output[1:16], output[1:32]))
        expect_identical(sc("aes", "cbc", enc, v$KEY, v$IV, again, c(16L, 0L, 32L), FALSE)[1:16],
                         output[1:16])
      }
    }
  }
})

test_that("CBC in place gives the published bytes, and decrypting gives the input back", {
  for (v in c(mmt(128)[1:3], mmt(256)[1:3])) {
    enc <- v$dir == "ENCRYPT"
    input <- if (enc) v$PLAINTEXT else v$CIPHERTEXT
    output <- if (enc) v$CIPHERTEXT else v$PLAINTEXT
    expect_identical(sc("aes_inplace", enc, v$KEY, v$IV, input), output)
    expect_identical(sc("aes_inplace", !enc, v$KEY, v$IV, output), input)
  }
  expect_identical(sc("aes_inplace", TRUE, raw(16), raw(16), raw(0)), raw(0))
})

test_that("a shifted CBC output is refused as an overlap; in place is allowed", {
  key <- as.raw(1:16)
  data <- as.raw(0:31)
  got <- vapply(c(0L, 1L, 15L, 16L, 31L), function(off) sc("aes_overlap", key, raw(16), data, off),
                "")
  expect_identical(got, c("KAV_OK", rep("KAV_ERR_OVERLAP", 4)))
  expect_identical(sc("aes_overlap", as.raw(1:20), raw(16), data, 0L), "KAV_ERR_BAD_LENGTH")
  # The length is judged before the overlap.
  expect_identical(sc("aes_overlap", key, raw(16), as.raw(1:20), 1L), "KAV_ERR_BAD_LENGTH")
  for (off in list(32L, -1L, NA)) {
    expect_identical(sc_error(sc("aes_overlap", key, raw(16), data, off)),
                     "kavelin: offset must be inside the buffer")
  }
  expect_identical(sc_error(sc("aes_overlap", key, raw(15), data, 0L)),
                   "kavelin: iv must be at least 16 bytes")
})

test_that("AES-GCM contract cases", {
  expected <- c(
    encrypt = "KAV_OK", decrypt = "KAV_OK", roundtrip = "TRUE",
    tampered_ciphertext = "KAV_ERR_AUTH", tampered_tag = "KAV_ERR_AUTH",
    tampered_aad = "KAV_ERR_AUTH", tampered_nonce = "KAV_ERR_AUTH",
    truncated_tag = "KAV_ERR_AUTH", wrong_key = "KAV_ERR_AUTH", wiped_on_failure = "TRUE",
    inplace_encrypt = "KAV_OK", inplace_decrypt = "KAV_OK", inplace_matches = "TRUE",
    partial_overlap = "KAV_ERR_OVERLAP", overlap_untouched = "TRUE",
    null_key = "KAV_ERR_INVALID_ARGUMENT", null_data_0 = "KAV_OK", null_aad_0 = "KAV_OK",
    bad_key_length = "KAV_ERR_BAD_LENGTH", bad_nonce_length = "KAV_ERR_BAD_LENGTH",
    short_tag_encrypt = "KAV_ERR_BAD_LENGTH", not_an_aead = "KAV_ERR_UNSUPPORTED",
    hash_refuses_gcm = "KAV_ERR_UNSUPPORTED", hmac_refuses_gcm = "KAV_ERR_UNSUPPORTED",
    pbkdf2_refuses_gcm = "KAV_ERR_UNSUPPORTED", pbkdf2_zero_iterations = "KAV_ERR_INVALID_ARGUMENT",
    long_tag = "KAV_ERR_AUTH", doubled_tag = "KAV_ERR_AUTH", long_tag_wiped = "TRUE")
  expect_identical(sc("aead_contract"), expected)
})

test_that("argument errors of the cipher checks", {
  k <- raw(16)
  d <- raw(32)
  cases <- list(
    list(quote(sc("aes", "cbc", TRUE, "k", k, d, integer(0), FALSE)),
         "kavelin: key must be a raw vector"),
    list(quote(sc("aes", "cbc", TRUE, k, 1:16, d, integer(0), FALSE)),
         "kavelin: iv must be a raw vector"),
    list(quote(sc("aes", "cbc", TRUE, k, k, NULL, integer(0), FALSE)),
         "kavelin: data must be a raw vector"),
    list(quote(sc("aes", c("cbc", "cbc"), TRUE, k, k, d, integer(0), FALSE)),
         "kavelin: mode must be a single string"),
    list(quote(sc("aes", 1, TRUE, k, k, d, integer(0), FALSE)),
         "kavelin: mode must be a single string"),
    list(quote(sc("aes", "gcm", TRUE, k, k, d, integer(0), FALSE)),
         "kavelin: mode must be \"cbc\""),
    list(quote(sc("aes", "cbc", TRUE, k, raw(12), d, integer(0), FALSE)),
         "kavelin: a CBC iv must be 16 bytes"),
    list(quote(sc("aes", "cbc", TRUE, k, k, d, c(16, 16), FALSE)),
         "kavelin: splits must be an integer vector"),
    list(quote(sc("aes", "cbc", TRUE, k, k, d, c(16L, 15L), FALSE)),
         "kavelin: splits sum to 31 but the input is 32 bytes"),
    list(quote(sc("aes_inplace", TRUE, k, raw(17), d)), "kavelin: iv must be 16 bytes"),
    list(quote(sc("aes_inplace", TRUE, k, k, "d")), "kavelin: data must be a raw vector"),
    list(quote(sc("aes_overlap", k, k, 1:32, 0L)), "kavelin: data must be a raw vector"),
    list(quote(sc("cbc_mct", NA, k, k, k, 1L)), "kavelin: encrypt must be TRUE or FALSE"),
    list(quote(sc("cbc_mct", TRUE, k, k, k, 0L)), "kavelin: n must be 1 to 100"),
    list(quote(sc("cbc_mct", TRUE, k, k, k, 101L)), "kavelin: n must be 1 to 100"),
    list(quote(sc("cbc_mct", TRUE, raw(20), k, k, 1L)),
         "kavelin: a 16, 24 or 32-byte key and 16-byte iv and text"),
    list(quote(sc("cbc_mct", TRUE, k, raw(15), k, 1L)),
         "kavelin: a 16, 24 or 32-byte key and 16-byte iv and text"),
    list(quote(sc("cbc_mct", TRUE, k, k, raw(32), 1L)),
         "kavelin: a 16, 24 or 32-byte key and 16-byte iv and text"),
    list(quote(sc("cbc_mct", TRUE, k, k, "text", 1L)), "kavelin: text must be a raw vector"))
  for (case in cases) {
    expect_identical(sc_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("operation failures of the cipher checks are R errors naming the status", {
  bad_length <- "incorrect key, initialisation vector or buffer length (KAV_ERR_BAD_LENGTH)"
  k <- raw(16)
  expect_identical(sc_error(sc("aes", "cbc", TRUE, k, k, raw(31), c(16L, 15L), FALSE)),
                   paste("kavelin: aes failed:", bad_length))
  expect_identical(sc_error(sc("aes", "cbc", FALSE, raw(20), k, raw(32), integer(0), FALSE)),
                   paste("kavelin: aes failed:", bad_length))
  expect_identical(sc_error(sc("aes_inplace", TRUE, k, k, raw(8))),
                   paste("kavelin: aes in place failed:", bad_length))
  expect_identical(sc_error(sc("aes_inplace", FALSE, raw(0), k, raw(16))),
                   paste("kavelin: aes in place failed:", bad_length))
})

test_that("a cipher check that fails on an allocation frees its handle before it raises", {
  v <- mmt(128)[[3]]
  runs <- list(
    list("aes", function() sc("aes", "cbc", TRUE, v$KEY, v$IV, v$PLAINTEXT, c(16L, 0L, 32L),
                              TRUE)),
    list("aes in place", function() sc("aes_inplace", FALSE, v$KEY, v$IV, v$PLAINTEXT)),
    list("cbc mct", function() sc("cbc_mct", TRUE, v$KEY, v$IV, v$PLAINTEXT[1:16], 2L)))
  for (run in runs) {
    expect_gt(sweep_alloc_failures(run[[2]], run[[1]]), 0, label = run[[1]])
  }
  # The status checks report rather than raise, and still free their handles.
  gc()
  live <- k_live()
  k_fail_at(1)
  expect_identical(sc("aes_overlap", v$KEY, v$IV, v$PLAINTEXT, 0L), "KAV_ERR_MEMORY")
  k_fail_at(0)
  expect_identical(k_live(), live)
})
