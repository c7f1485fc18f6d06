# Hashing a file streams it: the peak of R's vector heap while a 64 MiB file is hashed stays a
# small fraction of the file, where reading the file whole takes all of it.

# The rise of R's vector heap (bytes) over the peak at the start, while `expr` runs.
peak_rise <- function(expr) {
  start <- gc(reset = TRUE)[2, "used"]
  force(expr)
  (gc()[2, "max used"] - start) * 8
}

test_that("hashing a 64 MiB file allocates well under its size", {
  path <- tempfile()
  on.exit(unlink(path))
  con <- file(path, "wb")
  for (i in 1:64) writeBin(filler(1048576, i), con)
  close(con)
  size <- file.size(path)
  expect_identical(size, 64 * 1048576)

  rise_file <- peak_rise(h_file <- hash_file(path, "sha256"))
  rise_con <- peak_rise(h_con <- sha256(file(path)))
  rise_whole <- peak_rise(h_whole <- sha256(readBin(path, "raw", size)))

  expect_lt(rise_file, size / 16)
  expect_lt(rise_con, size / 16)
  # The measure sees a whole-file read, so the figures above are not blind.
  expect_gte(rise_whole, size)
  expect_identical(h_file, bin2hex(h_con))
  expect_identical(h_con, h_whole)
  peer <- system2("openssl", c("dgst", "-sha256", "-r", shQuote(path)), stdout = TRUE)
  expect_identical(h_file, sub(" .*$", "", peer[[1]]))
})
