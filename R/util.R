# Random bytes, constant-time comparison and hex conversion.

#' Random bytes, constant-time comparison and hex conversion
#'
#' `rand_bytes(n)` draws `n` bytes from the operating system's random source.
#' `bytes_equal(x, y)` compares two raw vectors in time that depends only on their length, for
#' comparing tags and other secrets; vectors of different lengths are unequal at once.
#' `bin2hex()` writes a raw vector as one lower-case hex string; `hex2bin()` reads one back
#' (upper- or lower-case digits, an even number of them, nothing else).
#'
#' @param n The number of bytes, a whole number.
#' @param x,y Raw vectors.
#' @param hex A single string of hex digits.
#' @return `rand_bytes()` and `hex2bin()`: a raw vector; `bytes_equal()`: `TRUE` or `FALSE`;
#'   `bin2hex()`: a single string.
#' @family utilities
#' @examples
#' iv <- rand_bytes(16)
#' bin2hex(iv)
#' identical(hex2bin(bin2hex(iv)), iv)
#' bytes_equal(sha256(charToRaw("a")), sha256(charToRaw("a")))
#' @export
rand_bytes <- function(n) {
  n <- .arg_whole(n, "n", 0, 2^52)
  .kav_value(.Call(kavelin_rand_bytes, n))
}

#' @rdname rand_bytes
#' @export
bytes_equal <- function(x, y) {
  .arg_raw(x, "x")
  .arg_raw(y, "y")
  .Call(kavelin_equal, x, y)
}

#' @rdname rand_bytes
#' @export
bin2hex <- function(x) {
  .arg_raw(x, "x")
  .kav_hex(x)
}

#' @rdname rand_bytes
#' @export
hex2bin <- function(hex) {
  if (!.is_string(hex) || !grepl("^([0-9A-Fa-f]{2})*$", hex)) {
    .arg_fail("hex", "a single string of hex digits, two per byte")
  }
  n <- nchar(hex)
  if (n == 0L) return(raw(0))
  starts <- seq.int(1L, n, by = 2L)
  as.raw(strtoi(substring(hex, starts, starts + 1L), 16L))
}

.kav_hex <- function(x) .Call(kavelin_hex, x)

#' Build information
#'
#' The cryptographic backend kavelin was built with, its version, the random source, the ABI
#' version of the C interface, and whether AES runs on hardware instructions.
#'
#' @return A named list: `backend_name`, `backend_version`, `random_backend`, `abi_version`,
#'   `hardware_acceleration` and `aes_implementation`.
#' @family utilities
#' @examples
#' str(kavelin_info())
#' @export
kavelin_info <- function() .Call(kavelin_backend_info)

# Overwrites the bytes of a raw vector with zeros in place, for intermediate secrets (derived
# keys, decrypted key structures) before they are dropped. Only for vectors the caller made and
# holds alone: every R variable that shares the vector sees the zeros. Anything else is left as
# it is.
.kav_wipe <- function(...) {
  for (x in list(...)) if (is.raw(x) && length(x)) .Call(kavelin_wipe, x)
  invisible(NULL)
}
