# Base64 against RFC 4648's vectors and Python's base64 module, and the strict decoder's refusals.

test_that("RFC 4648 section 10 vectors encode and decode in both alphabets", {
  rfc <- setNames(c("", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"),
                  c("", "f", "fo", "foo", "foob", "fooba", "foobar"))
  for (i in seq_along(rfc)) {
    plain <- names(rfc)[[i]]
    enc <- rfc[[i]]
    expect_identical(base64_encode(plain), enc)
    expect_identical(rawToChar(base64_decode(enc)), plain)
    unpadded <- sub("=+$", "", enc)
    expect_identical(base64_encode(plain, url = TRUE), unpadded)
    expect_identical(rawToChar(base64_decode(unpadded, url = TRUE)), plain)
    expect_identical(rawToChar(base64_decode(enc, url = TRUE)), plain)
  }
  # The two alphabets differ in the last two characters only.
  expect_identical(base64_encode(as.raw(c(0xfb, 0xff, 0xbf))), "+/+/")
  expect_identical(base64_encode(as.raw(c(0xfb, 0xff, 0xbf)), url = TRUE), "-_-_")
  expect_identical(base64_encode(as.raw(0xfb), url = TRUE, padding = TRUE), "-w==")
})

test_that("every length up to 70 bytes matches Python's base64 both ways", {
  py <- "/usr/bin/python3"
  require_peer(file.exists(py), "python3")
  lens <- 0:70
  data <- lapply(lens, function(n) as.raw((seq_len(n) * 97 + n * 13) %% 256))
  hexes <- vapply(data, tohex, "")
  code <- paste("import sys, base64",
                "for h in sys.argv[1:]:",
                "    b = bytes.fromhex(h[1:])",
                "    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode())",
                sep = "\n")
  out <- system2(py, c("-c", shQuote(code), paste0("x", hexes)), stdout = TRUE)
  expect_length(out, length(lens))
  peer <- do.call(rbind, strsplit(out, " "))
  for (i in seq_along(lens)) {
    std <- if (lens[[i]] == 0L) "" else peer[i, 1L]
    url <- if (lens[[i]] == 0L) "" else peer[i, 2L]
    expect_identical(base64_encode(data[[i]]), std)
    expect_identical(base64_encode(data[[i]], url = TRUE, padding = TRUE), url)
    expect_identical(base64_decode(std), data[[i]])
    expect_identical(base64_decode(url, url = TRUE), data[[i]])
  }
})

test_that("a multi-megabyte input round-trips and matches the base64 command", {
  x <- as.raw(sample(0:255, 3e6 + 2, replace = TRUE))
  text <- base64_encode(x)
  expect_identical(base64_decode(text), x)
  skip_if(!nzchar(Sys.which("base64")), "the base64 command is not available")
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(x, f)
  expect_identical(paste(system2("base64", c("-w0", f), stdout = TRUE), collapse = ""), text)
})

test_that("the decoder refuses everything but the one canonical encoding", {
  cases <- list(
    list("Zm9=YmFy", FALSE, "character 4 is a padding character"),
    list("Zm9vYg=", FALSE, "padding does not complete"),
    list("Zm9vY===", FALSE, "padding character"),
    list("Zg", FALSE, "not padded"),
    list("Zm9vY", TRUE, "single character"),
    list("Zh==", FALSE, "bits set after the last byte"),
    list("Zm9vYh", TRUE, "bits set after the last byte"),
    list("Zm9vYmE9", FALSE, NA),                    # '9' is fine: a control case
    list("Zm 9v", FALSE, "character 3 is the byte 0x20"),
    list("Zm9\tv", FALSE, "byte 0x09"),
    list("Zm9v\nYmFy", FALSE, "character 5 is a line break"),
    list("-_-_", FALSE, "'-', which is not in the standard alphabet"),
    list("+/+/", TRUE, "'+', which is not in the URL-safe alphabet"),
    list("Zm9vYmF\xff", FALSE, "byte 0xff"),
    list("\x80\x80\x80\x80", FALSE, "byte 0x80")
  )
  for (case in cases) {
    e <- catch(base64_decode(case[[1]], url = case[[2]]))
    if (is.na(case[[3]])) {
      expect_true(is.raw(e))
    } else {
      expect_s3_class(e, "kavelin_error_invalid_argument")
      expect_match(conditionMessage(e), "^kavelin: `x` is not valid Base64: ")
      expect_match(conditionMessage(e), case[[3]], fixed = TRUE)
    }
  }
  # A bad character deep in a long text is found and placed.
  long <- strrep("AAAA", 5000)
  substr(long, 12345, 12345) <- "*"
  expect_match(conditionMessage(catch(base64_decode(long))), "character 12345 is '*'", fixed = TRUE)
})

test_that("line breaks are dropped only on request, and vectors are joined", {
  wrapped <- "Zm9v\nYmFy\r\nYg=="
  expect_error(base64_decode(wrapped), class = "kavelin_error_invalid_argument")
  expect_identical(rawToChar(base64_decode(wrapped, linebreaks = TRUE)), "foobarb")
  # A lone CR is not a line break.
  expect_error(base64_decode("Zm9v\rYmFy", linebreaks = TRUE), "carriage return without")
  expect_identical(rawToChar(base64_decode(c("Zm9v", "YmFy"))), "foobar")
  expect_identical(rawToChar(base64_decode(charToRaw("Zm9vYmFy"))), "foobar")
  expect_error(base64_decode(NA_character_), class = "kavelin_error_invalid_argument")
  expect_error(base64_decode(1), "`x` must be a character vector or a raw vector")
  expect_error(base64_encode(1:3), "`x` must be a raw vector or a single string")
  expect_error(base64_encode("a", url = NA), "`url` must be TRUE or FALSE")
})

test_that("R's heap grows by the output alone, both ways", {
  peak_rise <- function(expr) {
    start <- gc(reset = TRUE)[2, "used"]
    force(expr)
    (gc()[2, "max used"] - start) * 8
  }
  x <- as.raw(sample(0:255, 10e6, replace = TRUE))
  # Measured before the text exists anywhere else: R keeps one copy of equal strings.
  text <- NULL
  expect_lte(peak_rise(text <- base64_encode(x)), 13333336 + 2^20)
  expect_identical(nchar(text), 13333336L)
  out <- NULL
  expect_lte(peak_rise(out <- base64_decode(text)), length(x) + 2^20)
  expect_identical(out, x)
  # The text as the lines of a wrapped file (readLines() of a .b64 file) is joined outside R's
  # heap.
  lines <- substring(text, seq(1, nchar(text), 76), pmin(seq(76, nchar(text) + 75, 76), nchar(text)))
  out <- NULL
  expect_lte(peak_rise(out <- base64_decode(lines)), length(x) + 2^20)
  expect_identical(out, x)
})
