# Digests and HMAC tags of whole character vectors (and, in the routine, lists of raw vectors) in
# one native pass: peers' answers, the bytes each kind of string is hashed as, and the pass's
# checkpoints and handle under faults.

vec <- function(x, algo = "sha256", key = NULL) .Call(kavelin:::kavelin_hash_vector, x, algo, key)

test_that("every element equals the openssl package's digest and tag, names and NA kept", {
  skip_if_not_installed("openssl")
  long <- strrep("0123456789abcdef", 131073) # crosses the 1 MiB piece size
  x <- c(id1 = "ID-000123", empty = "", none = NA, long = long, utf8 = "Zo\u00eb")
  for (algo in c("md5", "sha1", "sha256", "sha384", "sha512")) {
    theirs <- get(algo, envir = asNamespace("openssl"))
    want <- as.character(unclass(theirs(unname(x))))
    ours <- get(algo, envir = asNamespace("kavelin"))
    expect_identical(ours(x), setNames(want, names(x)), label = algo)
    if (algo == "md5") next
    tags <- as.character(unclass(theirs(unname(x), key = "k\u00e9y")))
    expect_identical(ours(x, key = "k\u00e9y"), setNames(tags, names(x)), label = algo)
  }
})

test_that("a string is its UTF-8 bytes where R knows the encoding and its stored bytes where not", {
  zoe_utf8 <- as.raw(c(0x5a, 0x6f, 0xc3, 0xab))
  want <- bin2hex(sha256(zoe_utf8))
  latin <- iconv("Zo\u00eb", "UTF-8", "latin1")
  expect_identical(Encoding(latin), "latin1")
  expect_identical(sha256(latin), want)
  # Every byte from 0x80 to 0xff of latin1 becomes its two UTF-8 bytes.
  high <- rawToChar(as.raw(0x41:0xff))
  Encoding(high) <- "latin1"
  expect_identical(sha256(high), bin2hex(sha256(iconv(high, "latin1", "UTF-8", toRaw = TRUE)[[1]])))
  # "bytes" are taken as stored: latin1 bytes marked as bytes are not converted.
  stored <- rawToChar(as.raw(c(0x5a, 0x6f, 0xeb)))
  Encoding(stored) <- "bytes"
  expect_identical(sha256(stored), bin2hex(sha256(as.raw(c(0x5a, 0x6f, 0xeb)))))
})

test_that("in a C locale a string read from a UTF-8 file is hashed as sha256sum hashes it", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("sha256sum")), "needs sha256sum")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeBin(charToRaw("id,name\n1,Zo\u00eb\n"), file.path(dir, "n.csv"))
  writeBin(charToRaw("Zo\u00eb"), file.path(dir, "name"))
  script <- file.path(dir, "run.R")
  writeLines(c(sprintf("library(kavelin, lib.loc = %s)", deparse(test_lib())),
               sprintf("d <- read.csv(%s)", deparse(file.path(dir, "n.csv"))),
               "cat(Sys.getlocale('LC_CTYPE'), sha256(d$name), md5(d$name), '\\n')"), script)
  peer <- sub(" .*", "", system2("sha256sum", shQuote(file.path(dir, "name")), stdout = TRUE))
  peer_md5 <- sub(" .*", "", system2("md5sum", shQuote(file.path(dir, "name")), stdout = TRUE))
  locales <- c("C", "C.UTF-8")
  if ("en_US.utf8" %in% system2("locale", "-a", stdout = TRUE)) locales <- c(locales, "en_US.UTF-8")
  for (locale in locales) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                   stdout = TRUE, stderr = FALSE, env = c(paste0("LANG=", locale), "LC_ALL="))
    expect_identical(strsplit(trimws(out), " ")[[1]], c(locale, peer, peer_md5), label = locale)
  }
})

test_that("the routine takes a list of raw vectors and refuses what is neither", {
  x <- list(a = charToRaw("abc"), b = raw(0), c = filler(1048576 + 5))
  res <- expect_ok(vec(x, "sha512", as.raw(1:3)))
  expect_identical(names(res), names(x))
  for (i in seq_along(x)) expect_identical(res[[i]], k_hmac(x[[i]], as.raw(1:3), "sha512")$value)
  expect_identical(expect_ok(vec(list(), "md5")), list())
  for (bad in list(list(raw(1), "a"), list(NULL), 1:3, NULL)) {
    expect_error(vec(bad), "kavelin: `x` must be a character vector or a list of raw vectors",
                 fixed = TRUE)
  }
  expect_error(vec("a", "sha256", "k"), "kavelin: `key` must be NULL or a raw vector", fixed = TRUE)
  expect_error(vec("a", NA_character_), "kavelin: `algorithm` must be a single name", fixed = TRUE)
  # MD5 has no HMAC; an unknown name is unsupported too. Nothing stays live (counted after a
  # collection, so that no finalizer of an earlier handle runs in between).
  gc()
  live <- k_live()
  expect_status(vec("a", "md5", raw(4)), 2)
  expect_status(vec(list(raw(1)), "sha3-256"), 2)
  expect_identical(k_live(), live)
})

test_that("a long pass checks for interrupts, and a jump out of it leaves no context behind", {
  ids <- sprintf("ID-%06d", seq_len(20000))
  gc()
  live <- k_live()
  # 20000 short strings are some 5 MiB of work at 256 bytes an element: several checkpoints.
  k_chunk_error(3)
  on.exit(k_chunk_error(0))
  expect_error(vec(ids), "injected error after a chunk", fixed = TRUE)
  expect_identical(k_chunk_error(0), live + 1) # the context was held while it ran
  k_chunk_error(2)
  expect_error(vec(ids, "sha1", as.raw(1:4)), "injected error after a chunk", fixed = TRUE)
  # A long string is checked in 1 MiB pieces, not only at its end.
  k_chunk_error(2)
  expect_error(vec(strrep("x", 3 * 1048576)), "injected error after a chunk", fixed = TRUE)
  # Empty strings feed nothing, and still count.
  k_chunk_error(2)
  expect_error(vec(rep("", 20000), "md5"), "injected error after a chunk", fixed = TRUE)
  k_chunk_error(0)
  gc()
  expect_identical(k_live(), live)
  expect_identical(sha256(ids[c(1, 20000)]), sha256(ids)[c(1, 20000)])
})
