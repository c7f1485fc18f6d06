# The digest and MAC self-checks: published digests and tags through every way of cutting the
# input, reset, the NIST SHA Monte Carlo test, and a context after a failed update.

sc_digests <- c(sha1 = "SHA1", sha256 = "SHA256", sha384 = "SHA384", sha512 = "SHA512")
sc_short <- c(sha1 = "hashes/SHA1/SHA1ShortMsg.rsp", sha256 = "hashes/SHA2/SHA256ShortMsg.rsp",
              sha384 = "hashes/SHA2/SHA384ShortMsg.rsp",
              sha512 = "hashes/SHA2/SHA512ShortMsg.rsp")
sc_monte <- c(sha1 = "hashes/SHA1/SHA1Monte.rsp", sha256 = "hashes/SHA2/SHA256Monte.rsp",
              sha384 = "hashes/SHA2/SHA384Monte.rsp", sha512 = "hashes/SHA2/SHA512Monte.rsp")
sc_hmac_files <- c(sha1 = "HMAC/rfc-2202-sha1.txt", sha256 = "HMAC/rfc-4231-sha256.txt",
                   sha384 = "HMAC/rfc-4231-sha384.txt", sha512 = "HMAC/rfc-4231-sha512.txt")
abc_sha256 <- "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"

# Ways to cut n bytes: whole in one call (the one-shot path for integer(0)), with empty pieces
# around, byte by byte, around the digest's block boundary, and in uneven pieces.
split_patterns <- function(n) {
  uneven <- integer(0)
  left <- n
  step <- 1L
  while (left > 0) {
    piece <- min(left, step)
    uneven <- c(uneven, piece)
    left <- left - piece
    step <- step * 2L + 1L
  }
  pats <- list(integer(0), as.integer(n), c(0L, as.integer(n), 0L), uneven, rev(uneven))
  if (n > 0) pats <- c(pats, list(rep(1L, n)))
  for (b in c(63L, 64L, 65L, 127L, 128L, 129L)) {
    if (b < n) pats <- c(pats, list(c(b, as.integer(n) - b)))
  }
  pats
}

test_that("published digests through the one-shot path and every way of cutting the input", {
  for (alg in names(sc_digests)) {
    vs <- read_vectors(sc_short[[alg]])
    lens <- vapply(vs, function(v) as.integer(v[["Len"]]) %/% 8L, 1L)
    # Empty, three bytes, and the messages around one and two blocks.
    picked <- vs[lens %in% c(0L, 3L, 55L, 56L, 63L, 64L, 65L, 111L, 112L, 127L, 128L)]
    expect_gte(length(picked), 6)
    for (v in picked) {
      msg <- if (v[["Len"]] == "0") raw(0) else unhex(v[["Msg"]])
      for (splits in split_patterns(length(msg))) {
        expect_identical(sc("hash", alg, msg, splits), unhex(v[["MD"]]),
                         label = sprintf("%s, %d bytes, splits %s", alg, length(msg),
                                         paste(splits, collapse = ",")))
      }
    }
  }
})

test_that("published HMAC tags through the one-shot path and every way of cutting the data", {
  for (alg in names(sc_hmac_files)) {
    vs <- read_vectors(sc_hmac_files[[alg]])
    expect_gte(length(vs), 5)
    for (v in vs) {
      data <- unhex(v[["Msg"]])
      for (splits in split_patterns(length(data))) {
        expect_identical(sc("hmac", alg, unhex(v[["Key"]]), data, splits), unhex(v[["MD"]]),
                         label = sprintf("%s, key %d bytes, splits %s", alg,
                                         length(unhex(v[["Key"]])), paste(splits, collapse = ",")))
      }
    }
  }
})

test_that("HMAC keys around the block length, and the empty key, are keyed as openssl keys them", {
  skip_without_openssl()
  block <- c(sha1 = 64L, sha256 = 64L, sha384 = 128L, sha512 = 128L)
  data <- charToRaw("what do ya want for nothing?")
  for (alg in names(block)) {
    for (n in c(0L, block[[alg]] - 1L, block[[alg]], block[[alg]] + 1L)) {
      key <- filler(n, seed = 5L)
      # HMAC pads a short key with zero bytes, so the empty key is the key 00.
      hexkey <- if (n == 0) "00" else tohex(key)
      peer <- openssl_bytes(c("dgst", paste0("-", alg), "-mac", "HMAC", "-macopt",
                              paste0("hexkey:", hexkey), "-binary"), data)
      for (splits in list(integer(0), c(5L, 0L, 23L))) {
        expect_identical(sc("hmac", alg, key, data, splits), peer,
                         label = sprintf("%s, %d-byte key, splits %s", alg, n,
                                         paste(splits, collapse = ",")))
      }
      expect_identical(sc("hmac_reset", alg, key, filler(70), data), peer)
    }
  }
})

test_that("a reset context gives the digest or tag of what follows the reset alone", {
  v <- read_vectors(sc_hmac_files[["sha256"]])[[2]] # "Jefe", "what do ya want for nothing?"
  for (first in list(raw(0), charToRaw("abc"), filler(1000))) {
    expect_identical(sc("hash_reset", "sha256", first, charToRaw("abc")), unhex(abc_sha256))
    expect_identical(sc("hmac_reset", "sha256", unhex(v[["Key"]]), first, unhex(v[["Msg"]])),
                     unhex(v[["MD"]]))
  }
})

test_that("the SHA Monte Carlo test gives all 100 published checkpoints", {
  for (alg in names(sc_monte)) {
    lines <- readLines(vector_file(sc_monte[[alg]]))
    seed <- unhex(sub("^Seed = ", "", grep("^Seed = ", lines, value = TRUE)))
    mds <- unhex(paste(sub("^MD = ", "", grep("^MD = ", lines, value = TRUE)), collapse = ""))
    expect_identical(length(mds), 100L * length(seed))
    expect_identical(sc("sha_monte", alg, seed, 100L), mds, label = alg)
    # A run of 3 is the first three checkpoints: each seeds the next.
    expect_identical(sc("sha_monte", alg, seed, 3), mds[seq_len(3L * length(seed))])
  }
})

test_that("a context whose update failed refuses work until it is reset", {
  skip_without_openssl()
  expected <- c(new = "KAV_OK", failed_update = "KAV_ERR_MEMORY",
                update_empty = "KAV_ERR_INVALID_ARGUMENT",
                update_byte = "KAV_ERR_INVALID_ARGUMENT", finish = "KAV_ERR_INVALID_ARGUMENT",
                reset = "KAV_OK", update = "KAV_OK", final = "KAV_OK")
  # The HMAC path keys with the fixed 16 bytes "Kavelin hmac key".
  tag <- openssl_bytes(c("dgst", "-sha256", "-mac", "HMAC", "-macopt",
                         paste0("hexkey:", tohex(charToRaw("Kavelin hmac key"))), "-binary"),
                       charToRaw("abc"))
  gc()
  live <- k_live()
  expect_identical(sc("update_failure", "hash"), list(status = expected, digest = unhex(abc_sha256)))
  expect_identical(sc("update_failure", "hmac"), list(status = expected, digest = tag))
  # Any other string takes the hash path.
  expect_identical(sc("update_failure", "md5")$digest, unhex(abc_sha256))
  expect_identical(k_live(), live)
  # The countdown is off again: a digest made now succeeds.
  expect_identical(k_fail_at(0), 0)
  expect_ok(k_hash(charToRaw("abc")), unhex(abc_sha256))
})

test_that("argument errors of the digest and MAC checks", {
  abc <- charToRaw("abc")
  cases <- list(
    list(quote(sc("hash", c("sha1", "sha256"), abc, 3L)),
         "kavelin: algorithm must be a single algorithm name"),
    list(quote(sc("hash", 1, abc, 3L)), "kavelin: algorithm must be a single algorithm name"),
    list(quote(sc("hash", "md5", abc, 3L)), "kavelin: unknown algorithm 'md5'"),
    list(quote(sc("hash", NA_character_, abc, 3L)), "kavelin: unknown algorithm 'NA'"),
    list(quote(sc("hash", "sha256", "abc", 3L)), "kavelin: data must be a raw vector"),
    list(quote(sc("hash", "sha256", abc, c(1, 2))), "kavelin: splits must be an integer vector"),
    list(quote(sc("hash", "sha256", abc, c(1L, NA, 2L))),
         "kavelin: splits must be non-negative and not NA"),
    list(quote(sc("hash", "sha256", abc, c(4L, -1L))),
         "kavelin: splits must be non-negative and not NA"),
    list(quote(sc("hash", "sha256", abc, c(1L, 1L))),
         "kavelin: splits sum to 2 but the input is 3 bytes"),
    list(quote(sc("hash", "sha256", abc, c(2L, 2L))),
         "kavelin: splits sum to 4 but the input is 3 bytes"),
    list(quote(sc("hmac", "sha256", "key", abc, 3L)), "kavelin: key must be a raw vector"),
    list(quote(sc("hmac", "sha256", abc, 1:3, 3L)), "kavelin: data must be a raw vector"),
    list(quote(sc("hmac", "sha256", abc, abc, 2L)),
         "kavelin: splits sum to 2 but the input is 3 bytes"),
    list(quote(sc("hash_reset", "sha256", NULL, abc)), "kavelin: first must be a raw vector"),
    list(quote(sc("hash_reset", "sha256", abc, "x")), "kavelin: second must be a raw vector"),
    list(quote(sc("hmac_reset", "sha256", 1L, abc, abc)), "kavelin: key must be a raw vector"),
    list(quote(sc("hmac_reset", "sha256", abc, abc, 2)), "kavelin: second must be a raw vector"),
    list(quote(sc("sha_monte", "sha256", "seed", 1L)), "kavelin: seed must be a raw vector"),
    list(quote(sc("sha_monte", "sha256", raw(32), 0L)), "kavelin: n must be 1 to 100"),
    list(quote(sc("sha_monte", "sha256", raw(32), 101L)), "kavelin: n must be 1 to 100"),
    list(quote(sc("sha_monte", "sha256", raw(32), NA)), "kavelin: n must be 1 to 100"),
    list(quote(sc("sha_monte", "sha256", raw(31), 1L)),
         "kavelin: the seed must be one digest long"),
    list(quote(sc("sha_monte", "rsa", raw(0), 1L)), "kavelin: the seed must be one digest long"),
    list(quote(sc("update_failure", c("hash", "hmac"))), "kavelin: kind must be \"hash\" or \"hmac\""),
    list(quote(sc("update_failure", 1)), "kavelin: kind must be \"hash\" or \"hmac\""))
  for (case in cases) {
    expect_identical(sc_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("operation failures are R errors naming the status", {
  unsupported <- "algorithm or operation not supported by this build (KAV_ERR_UNSUPPORTED)"
  abc <- charToRaw("abc")
  expect_identical(sc_error(sc("hash", "rsa", abc, 3L)),
                   paste("kavelin: hash failed:", unsupported))
  expect_identical(sc_error(sc("hash", "aes-gcm", abc, integer(0))),
                   paste("kavelin: hash failed:", unsupported))
  expect_identical(sc_error(sc("hmac", "x25519", abc, abc, c(1L, 2L))),
                   paste("kavelin: hmac failed:", unsupported))
  expect_identical(sc_error(sc("hash_reset", "p256", abc, abc)),
                   paste("kavelin: hash reset failed:", unsupported))
  expect_identical(sc_error(sc("hmac_reset", "ecdh", abc, abc, abc)),
                   paste("kavelin: hmac reset failed:", unsupported))
})

test_that("a check that fails on an allocation frees its context before it raises", {
  abc <- charToRaw("abc")
  long <- filler(300)
  runs <- list(
    list("hash", function() sc("hash", "sha256", long, c(100L, 0L, 200L))),
    list("hash", function() sc("hash", "sha512", long, integer(0))),
    list("hmac", function() sc("hmac", "sha384", filler(200, 2L), long, c(150L, 150L))),
    list("hash reset", function() sc("hash_reset", "sha1", long, abc)),
    list("hmac reset", function() sc("hmac_reset", "sha256", abc, long, abc)),
    list("sha monte", function() sc("sha_monte", "sha256", as.raw(0:31), 1L)))
  for (run in runs) {
    fired <- sweep_alloc_failures(run[[2]], run[[1]])
    expect_gt(fired, 0, label = run[[1]])
  }
})
