# Published test vectors (Debian's python3-cryptography-vectors) and the openssl command as an
# independent peer, plus small wrappers over the registered routines used by several test files.

# What a test needs from outside the package (the openssl command, the consumer package, a vector
# file too large to ship): a test without it is skipped with a message, except in the full suite
# that `make check` runs (KAVELIN_FULL_SUITE=1), where everything must be present and a missing
# piece fails.
require_peer <- function(ok, what) {
  if (isTRUE(ok)) return(invisible(TRUE))
  if (identical(Sys.getenv("KAVELIN_FULL_SUITE"), "1")) stop(what, " is missing from the full suite")
  skip(paste(what, "is not available"))
}
skip_without_openssl <- function() require_peer(nzchar(Sys.which("openssl")), "the openssl command")

# The condition an expression raises (or its value).
catch <- function(expr) tryCatch(expr, error = function(e) e)

# Runs the openssl command, which must succeed.
run_openssl <- function(...) {
  skip_without_openssl()
  status <- system2("openssl", c(...), stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L)) stop("openssl failed: ", paste(c(...), collapse = " "))
}

# The small vector files are shipped in tests/testthat/vectors, under their published relative
# paths; the large ones are read where Debian's python3-cryptography-vectors installs them.
vectors_root <- "/usr/lib/python3/dist-packages/cryptography_vectors"
vector_file <- function(rel) {
  for (root in c(test_path("vectors"), vectors_root)) {
    path <- file.path(root, rel)
    if (file.exists(path)) return(path)
  }
  require_peer(FALSE, sprintf("the published vector file %s", rel))
}

# Reads a NIST .rsp / RFC vector file into a list of records (named character vectors): the
# "key = value" lines between blank lines, a bare word such as FAIL as a key with an empty value.
# Section headers such as [ENCRYPT] or [Taglen = 128] are carried into every record that follows
# them, under "section" (a bare header) or the header's own key. Comment lines are skipped.
read_vectors <- function(rel) {
  lines <- trimws(readLines(vector_file(rel), warn = FALSE))
  lines <- lines[!startsWith(lines, "#")]
  header <- startsWith(lines, "[")
  group <- cumsum(lines == "" | header)
  has_eq <- grepl("=", lines, fixed = TRUE)
  inner <- sub("^\\[(.*)\\]$", "\\1", lines)
  key <- ifelse(has_eq, trimws(sub("=.*$", "", inner)), inner)
  val <- ifelse(has_eq, trimws(sub("^[^=]*=", "", inner)), "")

  headers <- which(header)
  contexts <- vector("list", length(headers))
  ctx <- character(0)
  for (h in seq_along(headers)) {
    i <- headers[[h]]
    if (has_eq[[i]]) ctx[[key[[i]]]] <- val[[i]] else ctx[["section"]] <- key[[i]]
    contexts[[h]] <- ctx
  }
  body <- !header & lines != ""
  records <- split(which(body), group[body])
  unname(lapply(records, function(ix) {
    h <- findInterval(ix[[1]], headers)
    c(if (h > 0) contexts[[h]] else character(0), stats::setNames(val[ix], key[ix]))
  }))
}

unhex <- function(h) {
  h <- gsub("[^0-9a-fA-F]", "", h)
  if (nchar(h) == 0) return(raw(0))
  as.raw(strtoi(substring(h, seq(1, nchar(h), 2), seq(2, nchar(h), 2)), 16L))
}
tohex <- function(r) paste(format(as.raw(r)), collapse = "")

# The bytes openssl writes for a command reading `input` (raw) from a file. `openssl dgst` takes
# its input file as the last argument, `openssl enc` through -in.
openssl_bytes <- function(args, input = raw(0)) {
  skip_without_openssl()
  inf <- tempfile()
  outf <- tempfile()
  on.exit(unlink(c(inf, outf)))
  writeBin(input, inf)
  io <- if (args[[1]] == "dgst") c("-out", shQuote(outf), shQuote(inf))
        else c("-in", shQuote(inf), "-out", shQuote(outf))
  status <- system2("openssl", c(args, io), stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L)) stop("openssl failed: ", paste(args, collapse = " "))
  readBin(outf, "raw", file.info(outf)$size)
}

# Deterministic filler bytes (not from the code under test).
filler <- function(n, seed = 1L) {
  if (n == 0) return(raw(0))
  as.raw((seq_len(n) * 31L + seed * 7L + (seq_len(n) %/% 251L)) %% 256L)
}

# Wrappers over the registered routines.
k_hash <- function(x, alg = "sha256") .Call(kavelin:::kavelin_hash, x, alg)
k_hmac <- function(x, key, alg = "sha256") .Call(kavelin:::kavelin_hmac, x, key, alg)
k_pbkdf2 <- function(pw, salt, iter, size, alg = "sha256")
  .Call(kavelin:::kavelin_pbkdf2, pw, salt, iter, size, alg)
k_cbc <- function(x, key, iv, encrypt = TRUE) .Call(kavelin:::kavelin_aes_cbc, x, key, iv, encrypt)
k_gcm <- function(x, key, nonce, aad = NULL, tag = raw(0), encrypt = TRUE)
  .Call(kavelin:::kavelin_aes_gcm, x, key, nonce, aad, tag, encrypt)
k_live <- function() .Call(kavelin:::kavelin_test_live_contexts)
# run() gives `expected` under gctorture, and leaves no context alive after a collection.
expect_same_tortured <- function(run, expected) {
  gc()
  live <- k_live()
  gctorture(TRUE)
  tortured <- tryCatch(run(), finally = gctorture(FALSE))
  testthat::expect_identical(tortured, expected)
  gc()
  testthat::expect_identical(k_live(), live)
}
k_chunk_error <- function(n) .Call(kavelin:::kavelin_test_chunk_error, n)
k_fail_at <- function(n) .Call(kavelin:::kavelin_test_fail_at, n)

# A successful result list carrying value.
expect_ok <- function(res, value) {
  expect_identical(names(res), c("status", "value"))
  expect_identical(res$status, 0L)
  if (!missing(value)) expect_identical(res$value, value)
  invisible(res$value)
}
# A failed result list with the given status and a NULL value.
expect_status <- function(res, status) {
  expect_identical(names(res), c("status", "value"))
  expect_identical(res$status, as.integer(status))
  expect_null(res$value)
}
