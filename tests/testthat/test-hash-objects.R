# Raw digests as objects that print, format and compare as hex, as code written for the openssl
# package expects; and MD5 for published checksums, beside md5sum and base R's tools::md5sum.

abc <- "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" # FIPS 180-2

test_that("a raw digest prints, formats and compares as hex and stays the raw bytes", {
  h <- sha256(charToRaw("abc"))
  expect_s3_class(h, c("kavelin_hash", "hash", "sha256"), exact = TRUE)
  expect_true(is.raw(h))
  expect_identical(as.vector(h), unhex(abc))
  expect_identical(c(h), unhex(abc))
  expect_identical(bin2hex(h), abc)
  expect_identical(as.character(h), abc)
  expect_identical(format(h), abc)
  expect_identical(paste0(h), abc)
  expect_identical(as.character(h, sep = ":"), paste(substring(abc, seq(1, 63, 2), seq(2, 64, 2)),
                                                     collapse = ":"))
  expect_identical(capture.output(print(h)), paste("sha256", abc))
  # With a string: the hex, in either case; one answer per string.
  expect_identical(h == abc, TRUE)
  expect_identical(h == toupper(abc), TRUE)
  expect_identical(abc != h, FALSE)
  expect_identical(h == c(abc, "00", NA), c(TRUE, FALSE, NA))
  # With bytes or another digest: byte by byte, as raw vectors compare.
  expect_identical(h == unhex(abc), rep(TRUE, 32))
  expect_identical(h != sha256(charToRaw("abd")), as.vector(unhex(abc) != sha256(charToRaw("abd"))))
  expect_error(as.character(h, sep = NA), "`sep` must be a single string")
  # A tag says so; character input stays plain hex strings.
  tag <- sha1(charToRaw("abc"), key = "k")
  expect_s3_class(tag, c("kavelin_hash", "hash", "sha1", "hmac"), exact = TRUE)
  expect_match(capture.output(print(tag)), "^sha1 hmac [0-9a-f]{40}$")
  expect_null(attributes(sha256("abc")))
  expect_null(attributes(sha512(c("a", NA))))
})

test_that("code written for the openssl package's digests gives the same answers", {
  skip_if_not_installed("openssl")
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(filler(70000), path)
  for (algo in c("md5", "sha1", "sha256", "sha512")) {
    ours <- get(algo, envir = asNamespace("kavelin"))(file(path))
    theirs <- get(algo, envir = asNamespace("openssl"))(file(path))
    expect_true(as.character(ours) == as.character(theirs), label = algo)
    expect_true(ours == as.character(theirs), label = algo)
    expect_identical(as.character(ours, sep = ":"), as.character(unclass(
      as.character(theirs, sep = ":"))), label = algo)
    expect_identical(length(ours), length(theirs))
    expect_identical(sprintf("%s", ours), sprintf("%s", theirs))
    expect_true(inherits(ours, "hash"))
  }
})

test_that("md5() and hash_file(, \"md5\") agree with md5sum and tools::md5sum", {
  path <- tempfile()
  gz <- tempfile(fileext = ".gz")
  on.exit(unlink(c(path, gz)))
  data <- filler(1048576 + 11, seed = 7L)
  writeBin(data, path)
  peer <- unname(tools::md5sum(path))
  expect_identical(hash_file(c(a = path), "md5"), c(a = peer))
  expect_true(md5(file(path)) == peer)
  expect_identical(bin2hex(md5(data)), peer)
  expect_s3_class(md5(data), c("kavelin_hash", "hash", "md5"), exact = TRUE)
  if (nzchar(Sys.which("md5sum"))) {
    expect_identical(sub(" .*", "", system2("md5sum", shQuote(path), stdout = TRUE)), peer)
  }
  # RFC 1321's "message digest", and NA and names kept for strings.
  expect_identical(md5(c(m = "message digest", n = NA)),
                   c(m = "f96b697d7cb7938d525a2f31aaf161d0", n = NA))
  # An unopened file() gives the bytes as stored; gzfile() decompresses, as its maker asked.
  con <- gzfile(gz, "wb")
  writeBin(data, con)
  close(con)
  expect_true(md5(gzfile(gz)) == peer)
  expect_true(md5(file(gz)) == unname(tools::md5sum(gz)))
  stored <- file(gz, "rb")
  on.exit(close(stored), add = TRUE)
  expect_identical(md5(stored), md5(readBin(gz, "raw", file.size(gz))))
  expect_false(md5(readBin(gz, "raw", file.size(gz))) == peer)
})

test_that("MD5 is for plain digests only, and the library's routines still do not know it", {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines("x", path)
  expect_error(hash_file(path, "md5", key = "k"), class = "kavelin_error_unsupported",
               regexp = "no HMAC with MD5")
  expect_error(md5("a", key = "k"), "unused argument")
  expect_error(pbkdf2("pw", "salt", 2, algo = "md5"), class = "kavelin_error_invalid_argument")
  expect_error(signature_create(raw(3), "md5", key_generate("p256")),
               class = "kavelin_error_invalid_argument")
  expect_status(k_hash(raw(1), "md5"), 2)
  expect_status(k_hmac(raw(1), raw(1), "md5"), 2)
  expect_status(.Call(kavelin:::kavelin_hash_stream_new, "md5"), 2)
  expect_false("md5" %in% .Call(kavelin:::kavelin_algorithms))
  # The added stream constructor takes it, and gives the plain digest streams' answers otherwise.
  s <- expect_ok(.Call(kavelin:::kavelin_hash_stream_open, "md5", NULL))
  expect_identical(.Call(kavelin:::kavelin_stream_update, s, charToRaw("abc")), 0L)
  expect_ok(.Call(kavelin:::kavelin_stream_finish, s), unhex("900150983cd24fb0d6963f7d28e17f72"))
  expect_status(.Call(kavelin:::kavelin_hash_stream_open, "md5", raw(2)), 2)
  m <- expect_ok(.Call(kavelin:::kavelin_hash_stream_open, "sha384", as.raw(1:9)))
  expect_identical(.Call(kavelin:::kavelin_stream_update, m, charToRaw("abc")), 0L)
  expect_identical(.Call(kavelin:::kavelin_stream_finish, m), k_hmac(charToRaw("abc"), as.raw(1:9), "sha384"))
})
