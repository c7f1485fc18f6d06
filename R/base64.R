# Base64 (RFC 4648) in the standard and the URL-safe alphabet. The codec is native: it encodes
# into one C block that becomes the string, decodes straight into the result vector, and takes
# the same time whatever the characters of valid text are (key material is Base64 too). R checks
# the arguments and words why text was refused.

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
#' Both directions run natively in one pass, with no copy of the input and one allocation of
#' the result, at about the speed of the `openssl` R package's functions.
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
  # The elements of a character vector are one text to the routine, joined natively.
  if (!(is.character(x) && !anyNA(x)) && !is.raw(x)) {
    .arg_fail("x", "a character vector or a raw vector of Base64 text")
  }
  res <- .Call(kavelin_base64, x, FALSE, url, linebreaks)
  if (!is.null(res$fault)) {
    .kav_abort(1L, arg = "x", detail = paste0("`x` is not valid Base64: ",
                                              .b64_why(res$fault, url, linebreaks)))
  }
  .kav_value(res)
}

# The text of bytes, for the other R callers.
.b64_encode <- function(x, url = FALSE, padding = TRUE) {
  .kav_value(.Call(kavelin_base64, x, TRUE, url, padding))
}

# Why the routine refused text, from the reason it gives (the codes of its fault record).
.b64_why <- function(fault, url, linebreaks) {
  switch(fault$reason,
         .b64_bad_char(fault$at, as.raw(fault$byte), url, linebreaks),
         "its length leaves a single character after the last group of four",
         "the padding does not complete a group of four characters",
         "it is not padded to a multiple of four characters",
         "its last character has bits set after the last byte")
}

# The first character outside the alphabet, at position `at` (counted without dropped line
# breaks).
.b64_bad_char <- function(at, ch, url, linebreaks) {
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

