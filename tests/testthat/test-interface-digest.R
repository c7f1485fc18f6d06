# Digests, HMAC, hash_file and pbkdf2 as a user calls them: conversions of each input type,
# streaming from connections, and answers of the openssl command and the openssl R package.

test_that("each input type converts as documented", {
  abc <- "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" # FIPS 180-2
  expect_identical(as.vector(sha256(charToRaw("abc"))), unhex(abc))
  expect_identical(sha256("abc"), abc)
  expect_identical(sha256(c(x = "abc", y = NA, z = "")),
                   c(x = abc, y = NA, z = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"))
  expect_identical(sha256(character(0)), character(0))
  # UTF-8 bytes whatever the string's declared encoding.
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  expect_identical(sha1(latin), sha1("caf\u00e9"))
  expect_identical(sha1(latin), bin2hex(sha1(as.raw(c(0x63, 0x61, 0x66, 0xc3, 0xa9)))))
  # RFC 4231 test case 2, with the key as a string and as bytes.
  tag <- "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"
  expect_identical(sha256("what do ya want for nothing?", key = "Jefe"), tag)
  expect_identical(as.vector(sha256(charToRaw("what do ya want for nothing?"), key = charToRaw("Jefe"))),
                   unhex(tag))
})

test_that("connections and files are streamed to the in-memory digest and openssl's", {
  skip_without_openssl()
  path <- tempfile()
  on.exit(unlink(path))
  data <- filler(2.5 * 1048576 + 7)
  writeBin(data, path)
  for (algo in c("sha1", "sha256", "sha384", "sha512")) {
    f <- get(algo, envir = asNamespace("kavelin"))
    whole <- f(data)
    expect_identical(f(file(path)), whole, label = algo)
    expect_identical(hash_file(path, algo), bin2hex(whole), label = algo)
    expect_identical(as.vector(whole), openssl_bytes(c("dgst", paste0("-", algo), "-binary"), data))
    expect_identical(f(file(path), key = "k"), f(data, key = "k"), label = algo)
  }
  # Connections other than files are read in 1 MiB pieces.
  rc <- rawConnection(data)
  expect_identical(sha512(rc), sha512(data))
  close(rc)
  gz <- tempfile(fileext = ".gz")
  on.exit(unlink(gz), add = TRUE)
  out <- gzfile(gz, "wb")
  writeBin(data, out)
  close(out)
  expect_identical(sha1(gzfile(gz)), sha1(data))
  # An open connection is read to its end from where it stands and left open.
  con <- file(path, "rb")
  readBin(con, "raw", 1000)
  expect_identical(sha256(con), sha256(data[-(1:1000)]))
  expect_true(isOpen(con))
  close(con)
  # Several paths, an empty file among them.
  empty <- tempfile()
  file.create(empty)
  on.exit(unlink(empty), add = TRUE)
  expect_identical(hash_file(c(path, empty), "sha1"),
                   c(bin2hex(sha1(data)), "da39a3ee5e6b4b0d3255bfef95601890afd80709"))
})

test_that("a progress bar follows a large file when asked for, and only then", {
  path <- tempfile()
  on.exit(unlink(path))
  con <- file(path, "wb")
  for (i in 1:64) writeBin(filler(1048576, i), con)
  close(con)
  shown <- capture.output(h1 <- hash_file(path, progress = TRUE))
  expect_match(paste(shown, collapse = ""), "100%")
  expect_length(capture.output(h2 <- hash_file(path, progress = FALSE)), 0)
  expect_identical(h1, h2)
})

test_that("pbkdf2 converts strings and numbers and matches RFC 6070", {
  expect_identical(pbkdf2("password", "salt", 2, 20, "sha1"),
                   unhex("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"))
  expect_identical(pbkdf2(charToRaw("password"), charToRaw("salt"), 2L, 20L, "sha1"),
                   pbkdf2("password", "salt", 2, 20, "sha1"))
  expect_length(pbkdf2("pw", rand_bytes(16), iterations = 10), 32)
})

test_that("results equal the openssl R package's on the same inputs", {
  skip_if_not_installed("openssl")
  data <- filler(100000)
  for (algo in c("sha1", "sha256", "sha384", "sha512")) {
    ours <- get(algo, envir = asNamespace("kavelin"))
    theirs <- get(algo, envir = asNamespace("openssl"))
    expect_identical(as.vector(ours(data)), as.vector(unclass(theirs(data))), label = algo)
    expect_identical(ours(c("a", "bc")), as.character(theirs(c("a", "bc"))), label = algo)
    expect_identical(as.vector(ours(data, key = "secret")), as.vector(unclass(theirs(data, key = "secret"))),
                     label = algo)
  }
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(data, path)
  expect_identical(as.vector(sha256(file(path))), as.vector(unclass(openssl::sha256(file(path)))))
})

test_that("file digests and HMAC equal the digest package's", {
  skip_if_not_installed("digest")
  path <- tempfile()
  on.exit(unlink(path))
  data <- filler(1048576 + 3)
  writeBin(data, path)
  for (algo in c("sha1", "sha256", "sha512")) {
    expect_identical(hash_file(path, algo), digest::digest(path, algo, file = TRUE), label = algo)
    expect_identical(hash_file(path, algo, key = "k"),
                     digest::hmac("k", data, algo, raw = FALSE), label = algo)
  }
})

test_that("a stream is fed raw vectors only; anything else is R's error and leaves it live", {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(charToRaw("quick"), path)
  s <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
  # The list forms that once read a file segment, list(path, offset, length), or a whole file,
  # list(path, progress), are not read: files go through kavelin_file_hash.
  for (bad in list(list(path, 0, 5), list(path, NULL), "quick", 1:5)) {
    expect_error(.Call(kavelin:::kavelin_stream_update, s, bad), "RAW()", fixed = TRUE)
  }
  expect_identical(.Call(kavelin:::kavelin_stream_update, s, charToRaw("quick")), 0L)
  expect_identical(.Call(kavelin:::kavelin_stream_finish, s)$value,
                   .Call(kavelin:::kavelin_hash, charToRaw("quick"), "sha256")$value)
})
