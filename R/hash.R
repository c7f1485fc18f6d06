# MD5 for published checksums, and the class of the raw digests that sha1() ... sha512() and md5()
# return: they print, format and compare as hex, and stay raw vectors underneath.

#' MD5 checksums
#'
#' `md5()` computes the MD5 digest (RFC 1321) of a raw vector, of each element of a character
#' vector or of what a connection gives, with the same conversions as [sha256()]; for a file as
#' it is stored use `hash_file(path, "md5")`. It is here to compare with the MD5 checksums that
#' are still published beside downloads and data sets, and that `md5sum`, `tools::md5sum()`,
#' `digest::digest(algo = "md5")` and `openssl::md5()` print.
#'
#' MD5 is not for security: two different inputs with the same MD5 digest are easy to make, so a
#' matching MD5 checksum shows that a file was not damaged by accident, not that nobody changed
#' it on purpose. Use [sha256()] for anything new. For the same reason there is no HMAC-MD5 (no
#' `key` argument), and MD5 is refused by `pbkdf2()` and the signature functions.
#'
#' @param x A raw vector, a character vector or a connection.
#' @return As for [sha256()]: a `"kavelin_hash"` object of 16 bytes for raw input and
#'   connections, one lower-case hex string per element for character input.
#' @family digests
#' @examples
#' md5("abc")
#' path <- tempfile()
#' writeLines("some text", path)
#' hash_file(path, "md5")
#' md5(file(path))
#' unlink(path)
#' @export
md5 <- function(x) .hash_object(.digest(x, NULL, "md5"), "md5", NULL)

.md5_no_key <- function() {
  .kav_abort(2L, arg = "key", detail = paste(
    "there is no HMAC with MD5; use a `key` with sha256() or another SHA-2 digest"))
}

# A raw digest gets the class; hex strings stay a plain character vector, as they always were.
.hash_object <- function(value, algo, key) {
  if (!is.raw(value)) return(value)
  class(value) <- c("kavelin_hash", "hash", algo, if (!is.null(key)) "hmac")
  value
}

# "sha256", or "sha256 hmac" for a tag.
.hash_label <- function(x) paste(setdiff(class(x), c("kavelin_hash", "hash")), collapse = " ")

#' @rdname sha1
#' @param sep For `as.character()` and `format()`: the separator between two bytes' hex digits.
#' @export
as.character.kavelin_hash <- function(x, sep = "", ...) {
  if (!is.character(sep) || length(sep) != 1L || is.na(sep)) .arg_fail("sep", "a single string")
  hex <- .kav_hex(as.vector(x))
  if (!nzchar(sep) || length(x) < 2L) return(hex)
  starts <- seq.int(1L, 2L * length(x), by = 2L)
  paste(substring(hex, starts, starts + 1L), collapse = sep)
}

#' @rdname sha1
#' @export
format.kavelin_hash <- function(x, sep = "", ...) as.character.kavelin_hash(x, sep = sep)

#' @rdname sha1
#' @export
print.kavelin_hash <- function(x, ...) {
  cat(.hash_label(x), " ", as.character.kavelin_hash(x), "\n", sep = "")
  invisible(x)
}

# `==` and `!=` with a string compare the hex, in either case of the letters; everything else
# (two digests, a digest and bytes) is the comparison of raw vectors, byte by byte.
#' @export
Ops.kavelin_hash <- function(e1, e2) {
  if (.Generic %in% c("==", "!=") && !missing(e2) && (is.character(e1) || is.character(e2))) {
    hex <- function(v) if (inherits(v, "kavelin_hash")) as.character.kavelin_hash(v) else tolower(v)
    same <- hex(e1) == hex(e2)
    return(if (.Generic == "==") same else !same)
  }
  NextMethod()
}
