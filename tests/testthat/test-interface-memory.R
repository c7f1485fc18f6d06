# Hashing a file streams it: the peak of R's vector heap while a 64 MiB file is hashed stays a
# small fraction of the file, where reading the file whole takes all of it; a file over 4 GiB is
# hashed whole with the memory of the process flat.

# The rise of R's vector heap (bytes) over the peak at the start, while `expr` runs.
peak_rise <- function(expr) {
  start <- gc(reset = TRUE)[2, "used"]
  force(expr)
  (gc()[2, "max used"] - start) * 8
}

test_that("hashing a 64 MiB file allocates well under its size", {
  skip_without_openssl()
  path <- tempfile()
  on.exit(unlink(path))
  con <- file(path, "wb")
  for (i in 1:64) writeBin(filler(1048576, i), con)
  close(con)
  size <- file.size(path)
  expect_identical(size, 64 * 1048576)

  rise_file <- peak_rise(h_file <- hash_file(path, "sha256"))
  h_con <- sha256(file(path))
  rise_whole <- peak_rise(h_whole <- sha256(readBin(path, "raw", size)))

  expect_lt(rise_file, size / 16)
  # The measure sees a whole-file read, so the figures above are not blind.
  expect_gte(rise_whole, size)
  expect_identical(h_file, bin2hex(h_con))
  expect_identical(h_con, h_whole)
  peer <- system2("openssl", c("dgst", "-sha256", "-r", shQuote(path)), stdout = TRUE)
  expect_identical(h_file, sub(" .*$", "", peer[[1]]))
})

test_that("a connection is read in pieces, not whole", {
  lib <- test_lib()
  # The pieces readBin() returns are garbage until the collector runs, so the peak depends on
  # when it does: measured in a fresh R, whose collector runs early, for a file 4 times the size
  # that its first collections allow.
  path <- tempfile()
  on.exit(unlink(path))
  size <- 256 * 1048576
  system2("truncate", c("-s", format(size, scientific = FALSE), shQuote(path)))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(kavelin))",
    sprintf("start <- gc(reset = TRUE)[2, 'used']; h <- sha256(file(%s))", deparse(path)),
    "cat((gc()[2, 'max used'] - start) * 8, bin2hex(h), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE)
  got <- strsplit(out[[length(out)]], " ")[[1]]
  expect_lt(as.numeric(got[[1]]), size / 2)
  peer <- system2("sha256sum", shQuote(path), stdout = TRUE)
  expect_identical(got[[2]], sub(" .*$", "", peer))
})

test_that("a file over 4 GiB is hashed whole in flat memory", {
  skip_if(Sys.which("truncate") == "", "no truncate")
  path <- tempfile()
  on.exit(unlink(path))
  # 4 GiB and 1 MiB of zero bytes, as a sparse file: offsets and counts beyond 32 bits.
  size <- 2^32 + 2^20
  system2("truncate", c("-s", format(size, scientific = FALSE), shQuote(path)))
  skip_if(!identical(file.size(path), size), "no sparse file of that size here")
  # Resident memory is compared through its high-water mark, reset first where Linux allows it.
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  rss <- status_kb("VmRSS")
  rise <- peak_rise(h <- hash_file(path))
  # sha256sum and openssl dgst on the same file.
  expect_identical(h, "829816e339ff597ec3ada4c30fc840d3f2298444169d242952a54bcf3fcd7747")
  expect_lt(rise, 1048576)
  if (reset) expect_lt(status_kb("VmHWM") - rss, 32 * 1048576)
})
