# Base64 (RFC 4648) in the standard and the URL-safe alphabet, vectorised over whole inputs: no
# loop runs per character or per group, so multi-megabyte inputs take one pass of vector
# arithmetic each way.

.b64_alphabet <- function(url) {
  charToRaw(paste0("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                   if (url) "-_" else "+/"))
}

# The tables behind the whole-vector passes. Three bytes are two 12-bit halves; a half is two
# characters, held as one 16-bit number (first character in the low byte). Four characters are
# then one 32-bit integer whose little-endian bytes are the text, so writeBin() turns the groups
# into text and readBin() text into groups without a per-character step. Every character code
# is below 128, so the integers never reach the sign bit.
.b64_tables <- function(url) {
  chars <- as.integer(.b64_alphabet(url))
  pair <- chars[rep(1:64, each = 64L)] + chars[rep(1:64, 64L)] * 256L  # index: 12-bit value + 1
  value <- rep(NA_integer_, 256L)                # index: character code + 1
  value[chars + 1L] <- 0:63
  half <- rep(NA_integer_, 65536L)               # index: two characters + 1; the 12-bit value
  half[pair + 1L] <- 0:4095
  list(pair = pair, pair_high = pair * 65536L, value = value, half = half)
}
.b64_std <- .b64_tables(FALSE)
.b64_url <- .b64_tables(TRUE)
# For the first byte of a group, its part of the first half; for the second, its parts of both.
.b64_b1 <- (0:255) * 16L + 1L
.b64_b2_hi <- (0:255) %/% 16L
.b64_b2_lo <- (0:255) %% 16L * 256L + 1L

#' Base64 encoding and decoding
#'
#' `base64_encode()` writes bytes in Base64 as RFC 4648 defines it, with the standard alphabet
#' (`A-Z a-z 0-9 + /`) or with `url = TRUE` the URL- and file-name-safe one (`- _` in place of
#' `+ /`). The standard form is padded with `=` to a multiple of four characters; the URL-safe
#' form is unpadded by default, as JSON Web Tokens and most URL uses want it (`padding = TRUE`
#' pads it).
#'
#' `base64_decode()` is strict: it accepts exactly the encodings `base64_encode()` can give,
#' and anything else is an error of class `kavelin_error_invalid_argument` that says what is
#' wrong and where. In particular it refuses
#' \itemize{
#'   \item characters outside the chosen alphabet, which includes spaces, tabs and the other
#'     alphabet's `+ / - _`;
#'   \item wrong padding: in the standard alphabet the text must be padded to a multiple of
#'     four characters; in the URL-safe one padding is optional, but when present it must be
#'     complete; `=` anywhere but at the end, more than two of them, or a lone trailing
#'     character (a length of 4k + 1) is wrong either way;
#'   \item non-zero bits after the last byte in the final character, so that every byte string
#'     has exactly one encoding.
#' }
#' Line breaks are refused too, unless `linebreaks = TRUE`, which drops line feeds and the
#' carriage return of a CR LF pair before decoding, for text wrapped as PEM and MIME wrap it.
#' The elements of a character vector are decoded as one text, joined without separator, so
#' the lines that `readLines()` gives of a wrapped body decode as they are.
#'
#' Both directions are whole-vector arithmetic in R, with no step per character: on the
#' machine kavelin is developed on, encoding runs at some 40 to 50 MB/s of input and decoding
#' at some 40 to 75 MB/s of output, so a 10 MB file takes well under a second either way.
#'
#' @param x For `base64_encode()`, a raw vector or a single string (its UTF-8 bytes;
#'   see "Strings as bytes" and "Strings that name files" in [kavelin-package]). For
#'   `base64_decode()`, a character vector or a raw vector of the Base64 text.
#' @param url Use the URL-safe alphabet.
#' @param padding Pad the output with `=` to a multiple of four characters.
#' @param linebreaks Ignore line breaks (LF and CR LF) in the text.
#' @return `base64_encode()`: a single string. `base64_decode()`: a raw vector.
#' @family utilities
#' @examples
#' base64_encode("foobar")
#' rawToChar(base64_decode("Zm9vYmFy"))
#' base64_encode(as.raw(c(0xfb, 0xff)), url = TRUE)
#' base64_decode("-_8", url = TRUE)
#' try(base64_decode("Zm9=YmFy"))
#' @export
base64_encode <- function(x, url = FALSE, padding = !url) {
  x <- .arg_bytes(x, "x", data = TRUE)
  url <- .arg_flag(url, "url")
  padding <- .arg_flag(padding, "padding")
  .b64_encode(x, url, padding)
}

#' @rdname base64_encode
#' @export
base64_decode <- function(x, url = FALSE, linebreaks = FALSE) {
  url <- .arg_flag(url, "url")
  linebreaks <- .arg_flag(linebreaks, "linebreaks")
  if (is.character(x) && !anyNA(x)) {
    x <- if (length(x) == 1L) charToRaw(x) else charToRaw(paste(x, collapse = ""))
  } else if (!is.raw(x)) {
    .arg_fail("x", "a character vector or a raw vector of Base64 text")
  }
  res <- .b64_decode(x, url, linebreaks)
  if (is.character(res)) {
    .kav_abort(1L, arg = "x", detail = paste0("`x` is not valid Base64: ", res))
  }
  res
}

.b64_encode <- function(x, url = FALSE, padding = TRUE) {
  tab <- if (url) .b64_url else .b64_std
  n <- length(x)
  full <- n %/% 3L
  text <- ""
  if (full) {
    b <- as.integer(if (full * 3L == n) x else x[seq_len(full * 3L)])
    dim(b) <- c(3L, full)
    b2 <- b[2L, ] + 1L
    groups <- tab$pair[.b64_b1[b[1L, ] + 1L] + .b64_b2_hi[b2]] +
      tab$pair_high[.b64_b2_lo[b2] + b[3L, ]]
    rm(b, b2)
    text <- rawToChar(writeBin(groups, raw(), size = 4L, endian = "little"))
  }
  rem <- n - full * 3L
  if (rem == 0L) return(text)
  b <- c(as.integer(x[full * 3L + seq_len(rem)]), 0L, 0L)
  w <- b[1L] * 65536L + b[2L] * 256L
  idx <- c(w %/% 262144L, w %/% 4096L %% 64L, w %/% 64L %% 64L)[seq_len(rem + 1L)]
  paste0(text, rawToChar(.b64_alphabet(url)[idx + 1L]), if (padding) strrep("=", 3L - rem))
}

# The bytes of Base64 text, or a string that says why it is not valid Base64.
.b64_decode <- function(x, url = FALSE, linebreaks = FALSE) {
  if (linebreaks) {
    lf <- x == as.raw(10L)
    cr <- x == as.raw(13L)
    if (any(cr)) cr <- cr & c(lf[-1L], FALSE)  # only the CR of a CR LF pair
    if (any(lf) || any(cr)) x <- x[!(lf | cr)]
  }
  n <- length(x)
  if (n == 0L) return(raw(0))
  tab <- if (url) .b64_url else .b64_std
  eq <- as.raw(0x3DL)
  pads <- (x[n] == eq) + (n >= 2L && x[n] == eq && x[n - 1L] == eq)
  body <- n - pads
  full <- body %/% 4L
  tail <- body - full * 4L
  out <- raw(0)
  ok <- TRUE
  if (full) {
    w <- readBin(x, "integer", full, size = 4L, endian = "little")
    a <- tab$half[bitwAnd(w, 65535L) + 1L]
    b <- tab$half[bitwShiftR(w, 16L) + 1L]
    rm(w)
    ok <- !anyNA(a) && !anyNA(b)
    if (ok) {
      out <- as.raw(rbind(bitwShiftR(a, 4L), bitwShiftL(bitwAnd(a, 15L), 4L) + bitwShiftR(b, 8L),
                          bitwAnd(b, 255L)))
    }
    rm(a, b)
  }
  v <- tab$value[as.integer(x[full * 4L + seq_len(tail)]) + 1L]
  if (!ok || anyNA(v)) return(.b64_bad_char(x[seq_len(body)], tab, url, linebreaks))
  if (tail == 1L) return("its length leaves a single character after the last group of four")
  if (pads) {
    if (n %% 4L != 0L) return("the padding does not complete a group of four characters")
  } else if (tail != 0L && !url) {
    return("it is not padded to a multiple of four characters")
  }
  if (tail == 0L) return(out)
  w <- sum(c(v, 0L, 0L) [1:3] * c(262144L, 4096L, 64L))
  # The bits of the last character that fall after the last byte must be zero.
  if (w %% c(65536L, 256L)[tail - 1L] != 0L) {
    return("its last character has bits set after the last byte")
  }
  c(out, as.raw(c(w %/% 65536L, w %/% 256L %% 256L)[seq_len(tail - 1L)]))
}

# Why text that failed the fast pass is not Base64: its first character outside the alphabet.
.b64_bad_char <- function(x, tab, url, linebreaks) {
  at <- which(is.na(tab$value[as.integer(x) + 1L]))[1L]
  ch <- x[at]
  alphabet <- if (url) "URL-safe" else "standard"
  what <- if (ch == as.raw(0x3DL)) {
    "a padding character '=' that is not at the end"
  } else if (linebreaks && ch == as.raw(13L)) {
    "a carriage return without a line feed after it"
  } else if (ch == as.raw(10L) || ch == as.raw(13L)) {
    "a line break (give `linebreaks = TRUE` to ignore line breaks)"
  } else if (ch >= as.raw(0x21L) && ch <= as.raw(0x7EL)) {
    sprintf("'%s', which is not in the %s alphabet", rawToChar(ch), alphabet)
  } else {
    sprintf("the byte 0x%s, which is not in the %s alphabet", format(ch), alphabet)
  }
  sprintf("character %.0f is %s", as.double(at), what)
}
