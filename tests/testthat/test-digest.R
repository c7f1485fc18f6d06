# Digests, HMAC, PBKDF2 and streams against published vectors and the openssl command.

digests <- c(sha1 = "SHA1", sha256 = "SHA256", sha384 = "SHA384", sha512 = "SHA512")
digest_size <- c(sha1 = 20L, sha256 = 32L, sha384 = 48L, sha512 = 64L)
short_msg <- c(sha1 = "hashes/SHA1/SHA1ShortMsg.rsp", sha256 = "hashes/SHA2/SHA256ShortMsg.rsp",
               sha384 = "hashes/SHA2/SHA384ShortMsg.rsp", sha512 = "hashes/SHA2/SHA512ShortMsg.rsp")
long_msg <- sub("Short", "Long", short_msg)

vector_msg <- function(v) if (v[["Len"]] == "0") raw(0) else unhex(v[["Msg"]])

test_that("digests match the NIST short and long message vectors", {
  for (alg in names(digests)) {
    short <- read_vectors(short_msg[[alg]])
    long <- read_vectors(long_msg[[alg]])
    picked <- c(short[c(1, 2, 3, 33, length(short))], long[c(1, length(long))])
    for (v in picked) {
      expect_ok(k_hash(vector_msg(v), alg), unhex(v[["MD"]]))
    }
  }
})

test_that("long inputs fed in pieces digest as openssl digests them whole", {
  skip_without_openssl()
  x <- filler(2 * 1048576 + 1)
  for (alg in names(digests)) {
    peer <- openssl_bytes(c("dgst", paste0("-", alg), "-binary"), x)
    expect_ok(k_hash(x, alg), peer)
  }
})

test_that("hmac matches RFC 2202 and RFC 4231", {
  files <- c(sha1 = "HMAC/rfc-2202-sha1.txt", sha256 = "HMAC/rfc-4231-sha256.txt",
             sha384 = "HMAC/rfc-4231-sha384.txt", sha512 = "HMAC/rfc-4231-sha512.txt")
  for (alg in names(files)) {
    vs <- read_vectors(files[[alg]])
    expect_gt(length(vs), 4)
    for (v in vs) {
      expect_ok(k_hmac(unhex(v[["Msg"]]), unhex(v[["Key"]]), alg), unhex(v[["MD"]]))
    }
  }
})

test_that("hmac agrees with openssl for every digest, short and long keys, long data", {
  x <- filler(2 * 1048576 + 1, seed = 3L)
  for (alg in names(digests)) {
    for (key in list(as.raw(1:16), filler(200, seed = 9L))) {
      peer <- openssl_bytes(c("dgst", paste0("-", alg), "-mac", "HMAC", "-macopt",
                              paste0("hexkey:", tohex(key)), "-binary"), x)
      expect_ok(k_hmac(x, key, alg), peer)
    }
  }
  # An empty key is keyed like the single byte 0x00.
  peer <- openssl_bytes(c("dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:00", "-binary"),
                        charToRaw("abc"))
  expect_ok(k_hmac(charToRaw("abc"), raw(0)), peer)
  expect_ok(k_hmac(charToRaw("abc"), as.raw(0)), peer)
})

openssl_pbkdf2 <- function(alg, pw, salt, iter, size) {
  skip_without_openssl()
  out <- tempfile()
  on.exit(unlink(out))
  args <- c("kdf", "-keylen", size, "-kdfopt", paste0("digest:", digests[[alg]]),
            "-kdfopt", paste0("hexpass:", tohex(pw)), "-kdfopt", paste0("hexsalt:", tohex(salt)),
            "-kdfopt", paste0("iter:", iter), "-binary", "-out", shQuote(out), "PBKDF2")
  status <- system2("openssl", args, stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L)) stop("openssl kdf failed")
  readBin(out, "raw", size)
}

test_that("pbkdf2 matches RFC 6070", {
  for (v in read_vectors("KDF/rfc-6070-PBKDF2-SHA1.txt")) {
    iter <- as.numeric(v[["ITERATIONS"]])
    if (iter > 100000) next # the 2^24-iteration case only takes time
    # The file writes a NUL byte inside a password or salt as \0.
    text <- function(s) {
      parts <- strsplit(s, "\\0", fixed = TRUE)[[1]]
      Reduce(function(a, b) c(a, as.raw(0), charToRaw(b)), parts[-1], charToRaw(parts[[1]]))
    }
    pw <- text(v[["PASSWORD"]])
    salt <- text(v[["SALT"]])
    expect_ok(k_pbkdf2(pw, salt, iter, as.numeric(v[["LENGTH"]]), "sha1"),
              unhex(v[["DERIVED_KEY"]]))
  }
})

test_that("pbkdf2 agrees with openssl for every digest", {
  skip_without_openssl()
  pw <- charToRaw("correct horse battery staple")
  salt <- filler(16, seed = 5L)
  for (alg in names(digests)) {
    # Longer than one digest, so the output spans several blocks.
    size <- 2 * digest_size[[alg]] + 7
    expect_ok(k_pbkdf2(pw, salt, 1000, size, alg), openssl_pbkdf2(alg, pw, salt, 1000, size))
  }
  expect_ok(k_pbkdf2(raw(0), raw(0), 2, 32), openssl_pbkdf2("sha256", raw(0), raw(0), 2, 32))
})

# ---- Streams ------------------------------------------------------------------------------

stream_new <- function(alg = "sha256") .Call(kavelin:::kavelin_hash_stream_new, alg)
hmac_stream_new <- function(key, alg = "sha256") .Call(kavelin:::kavelin_hmac_stream_new, key, alg)
update <- function(s, x) .Call(kavelin:::kavelin_stream_update, s, x)
finish <- function(s) .Call(kavelin:::kavelin_stream_finish, s)

abc_sha256 <- unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")

test_that("a hash stream is Live until finished, then Spent for good", {
  gc()
  live <- k_live()
  s <- expect_ok(stream_new())
  expect_type(s, "externalptr")
  expect_null(attributes(s))
  expect_identical(k_live(), live + 1)
  for (piece in c("a", "b", "c")) expect_identical(update(s, charToRaw(piece)), 0L)
  expect_identical(update(s, raw(0)), 0L)
  expect_ok(finish(s), abc_sha256)
  expect_identical(k_live(), live)
  expect_status(finish(s), 1)
  expect_identical(update(s, charToRaw("d")), 1L)
  expect_identical(update(s, raw(0)), 1L)
})

test_that("hmac streams give the one-shot tag for every digest", {
  data <- filler(5000, seed = 2L)
  key <- filler(150, seed = 4L)
  for (alg in names(digests)) {
    s <- expect_ok(hmac_stream_new(key, alg))
    for (cut in list(1, 2:100, 101:4096, 4097:5000))
      expect_identical(update(s, data[cut]), 0L)
    tag <- expect_ok(finish(s))
    expect_identical(tag, k_hmac(data, key, alg)$value)
    expect_length(tag, digest_size[[alg]])
  }
})

test_that("stream creation failures leave nothing live", {
  live <- k_live()
  expect_status(stream_new("md5"), 2)
  expect_status(hmac_stream_new(raw(4), "aes-gcm"), 2)
  expect_identical(k_live(), live)
})

test_that("only kavelin streams pass the stream tag check", {
  not_streams <- list(raw(1), NULL, list(), new("externalptr"),
                      kavelin:::kavelin_hash$address)
  for (x in not_streams) {
    expect_error(update(x, raw(1)), "^internal error: not a kavelin stream$")
    expect_error(finish(x), "^internal error: not a kavelin stream$")
  }
})

test_that("a stream freed by kavelin_unload_finalizers answers as spent", {
  gc()
  live <- k_live()
  h <- expect_ok(stream_new("sha512"))
  m <- expect_ok(hmac_stream_new(as.raw(1:8), "sha1"))
  expect_identical(update(h, charToRaw("abc")), 0L)
  expect_identical(k_live(), live + 2)
  .Call(kavelin:::kavelin_unload_finalizers)
  expect_identical(k_live(), live)
  expect_identical(update(h, charToRaw("abc")), 1L)
  expect_status(finish(h), 1)
  expect_status(finish(m), 1)
  rm(h, m)
  gc()
  expect_identical(k_live(), live)
})

# ---- Under gctorture --------------------------------------------------------------------------

test_that("the handle-holding routines give the same results under gctorture", {
  strings <- c(a = "abc", b = NA, c = "caf\u00e9", d = iconv("caf\u00e9", "UTF-8", "latin1"))
  run <- function() {
    s <- stream_new("sha384")$value
    update(s, charToRaw("ab"))
    update(s, charToRaw("c"))
    m <- hmac_stream_new(as.raw(1:5), "sha1")$value
    update(m, charToRaw("xyz"))
    padded <- .Call(kavelin:::kavelin_aes_cbc_padded, filler(40), as.raw(1:32), as.raw(16:1),
                    TRUE, TRUE)
    list(hash = k_hash(charToRaw("abc"), "sha512"),
         hmac = k_hmac(charToRaw("abc"), as.raw(1:70), "sha256"),
         cbc = k_cbc(filler(48), as.raw(1:32), as.raw(16:1)),
         cbc_dec = k_cbc(filler(32), as.raw(1:24), as.raw(1:16), FALSE),
         gcm = k_gcm(filler(20), as.raw(1:16), as.raw(1:12), as.raw(1:3)),
         cbc_padded = padded,
         cbc_unpadded = .Call(kavelin:::kavelin_aes_cbc_padded, padded$value, as.raw(1:32),
                              as.raw(16:1), FALSE, TRUE),
         gcm_joined = .Call(kavelin:::kavelin_aes_gcm_joined, filler(20), as.raw(1:16),
                            as.raw(1:12), as.raw(1:3), TRUE),
         ecdsa_der = .Call(kavelin:::kavelin_ecdsa_signature, filler(132), 66, TRUE),
         pbkdf2 = k_pbkdf2(charToRaw("pw"), charToRaw("salt"), 2, 40),
         stream = finish(s),
         hmac_stream = finish(m),
         hex = .Call(kavelin:::kavelin_hex, as.raw(c(0, 171, 255))),
         strings = .Call(kavelin:::kavelin_hash_vector, strings, "md5", NULL),
         string_tags = .Call(kavelin:::kavelin_hash_vector, strings, "sha384", as.raw(1:70)),
         raw_list = .Call(kavelin:::kavelin_hash_vector, list(raw(0), as.raw(1:200)), "sha1", NULL),
         md5_stream = .Call(kavelin:::kavelin_hash_stream_open, "md5", NULL)$status)
  }
  expected <- run()
  # A second run compiles what the first left uncompiled; with the compiler switched off as
  # well, the tortured run collects garbage at the routines' allocations, not the compiler's.
  expect_identical(run(), expected)
  jit <- compiler::enableJIT(0)
  on.exit(compiler::enableJIT(jit))
  expect_same_tortured(run, expected)
})
