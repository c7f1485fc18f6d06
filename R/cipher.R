# AES-CBC with or without PKCS#7 padding, and AES-GCM with the tag after the ciphertext. The
# routines pad, unpad, append and split themselves, so each call allocates its result once and
# never copies the data in R.

#' AES-CBC encryption
#'
#' `aes_cbc_encrypt()` encrypts with AES in CBC mode under a 16-, 24- or 32-byte key. By default
#' the data are padded to a whole number of 16-byte blocks as PKCS#7 prescribes (always at
#' least one byte of padding, so an empty input gives one block); with `padding = FALSE` the
#' data must already be a whole number of blocks. The 16-byte IV is a fresh random one unless
#' given, and is returned as the `"iv"` attribute of the ciphertext, as the `openssl` package
#' does.
#'
#' `aes_cbc_decrypt()` reverses it and, with padding, checks it: any padding that is not
#' `k` bytes of value `k` (1 to 16) gives one and the same error, of class
#' `kavelin_error_padding`, without saying which byte was wrong, and releases no plaintext. CBC
#' gives no integrity: use [aes_gcm_encrypt()] unless a format demands CBC.
#'
#' A key, IV or data length that does not fit gives an error of class
#' `kavelin_error_bad_length` that names the argument and the lengths allowed.
#'
#' @param data A raw vector (for encryption also a single string, as its UTF-8 bytes:
#'   see "Strings as bytes" and "Strings that name files" in [kavelin-package]).
#' @param key The key, a raw vector of 16, 24 or 32 bytes.
#' @param iv The initialisation vector, a raw vector of exactly 16 bytes. For decryption it
#'   defaults to the `"iv"` attribute of `data`.
#' @param padding Add (remove and check) PKCS#7 padding.
#' @return A raw vector; for encryption it carries the IV as attribute `"iv"`.
#' @family ciphers
#' @examples
#' key <- rand_bytes(32)
#' ct <- aes_cbc_encrypt(charToRaw("sixteen byte msg"), key)
#' length(ct)   # 32: a full block of padding
#' rawToChar(aes_cbc_decrypt(ct, key))
#' @export
aes_cbc_encrypt <- function(data, key, iv = rand_bytes(16), padding = TRUE) {
  data <- .arg_bytes(data, "data", data = TRUE)
  .arg_aes_key(key)
  .arg_size(iv, "iv", 16L, "the CBC `iv` must be 16 bytes")
  padding <- .arg_flag(padding, "padding")
  if (!padding) .arg_blocks(data, "with `padding = FALSE` the data must be a")
  # The routine pads (or not) as it encrypts, into the one result vector, and attaches the IV:
  # attr<- here would copy the whole ciphertext.
  .kav_value(.Call(kavelin_aes_cbc_padded, data, key, iv, TRUE, padding))
}

#' @rdname aes_cbc_encrypt
#' @export
aes_cbc_decrypt <- function(data, key, iv = attr(data, "iv"), padding = TRUE) {
  .arg_raw(data, "data")
  .arg_aes_key(key)
  if (is.null(iv)) .arg_fail("iv", "a raw vector (the data carry no \"iv\" attribute)")
  .arg_size(iv, "iv", 16L, "the CBC `iv` must be 16 bytes")
  padding <- .arg_flag(padding, "padding")
  # `data` goes to the routine as it is: its attributes (the "iv") do not matter there, and
  # dropping them in R would copy the whole ciphertext.
  if (!padding) {
    .arg_blocks(data, "with `padding = FALSE` the ciphertext must be a")
    return(.kav_value(.Call(kavelin_aes_cbc_padded, data, key, iv, FALSE, FALSE)))
  }
  .arg_blocks(data, "the padded ciphertext must be one or more", min_blocks = 1L)
  # The routine checks every byte of the last block and releases nothing when the padding is
  # wrong; its only invalid-argument status here is that.
  res <- .Call(kavelin_aes_cbc_padded, data, key, iv, FALSE, TRUE)
  if (identical(res$status, 1L)) {
    .kav_abort(1L, detail = "bad padding", extra_class = "kavelin_error_padding")
  }
  .kav_value(res)
}

#' AES-GCM authenticated encryption
#'
#' `aes_gcm_encrypt()` encrypts and authenticates `data` (and authenticates, without encrypting,
#' the optional additional data `aad`) with AES-GCM under a 16-, 24- or 32-byte key. It
#' returns the ciphertext followed by the 16-byte tag, with the 12-byte nonce as attribute
#' `"iv"`; the nonce is a fresh random one unless given. Never use a nonce twice with the same
#' key.
#'
#' `aes_gcm_decrypt()` checks the tag before anything is released: a wrong key, nonce, tag,
#' additional data or a changed ciphertext gives an error of class `kavelin_error_auth` and no
#' plaintext at all, never part of it. Data shorter than the 16-byte tag fail the same way.
#'
#' @param data For encryption, the plaintext (a raw vector or a single string: its UTF-8
#'   bytes, see "Strings as bytes" and "Strings that name files" in [kavelin-package]); for
#'   decryption the ciphertext with its tag, as `aes_gcm_encrypt()` returns it.
#' @param key The key, a raw vector of 16, 24 or 32 bytes.
#' @param iv The nonce, a raw vector of exactly 12 bytes (96 bits): any other length is refused
#'   with an error of class `kavelin_error_bad_length`. For decryption it defaults to the `"iv"`
#'   attribute of `data`.
#' @param aad Additional authenticated data (a raw vector or a single string), or `NULL`.
#' @return A raw vector.
#' @family ciphers
#' @examples
#' key <- rand_bytes(32)
#' sealed <- aes_gcm_encrypt("Attack at dawn", key, aad = "header v1")
#' rawToChar(aes_gcm_decrypt(sealed, key, aad = "header v1"))
#' @export
aes_gcm_encrypt <- function(data, key, iv = rand_bytes(12), aad = NULL) {
  data <- .arg_bytes(data, "data", data = TRUE)
  .arg_aes_key(key)
  .arg_size(iv, "iv", 12L, "the GCM nonce (`iv`) must be 12 bytes")
  if (!is.null(aad)) aad <- .arg_bytes(aad, "aad")
  # The routine writes the ciphertext and the tag after it into one vector and attaches the
  # nonce as "iv".
  .kav_value(.Call(kavelin_aes_gcm_joined, data, key, iv, aad, TRUE))
}

#' @rdname aes_gcm_encrypt
#' @export
aes_gcm_decrypt <- function(data, key, iv = attr(data, "iv"), aad = NULL) {
  .arg_raw(data, "data")
  .arg_aes_key(key)
  if (is.null(iv)) .arg_fail("iv", "a raw vector (the data carry no \"iv\" attribute)")
  .arg_size(iv, "iv", 12L, "the GCM nonce (`iv`) must be 12 bytes")
  if (!is.null(aad)) aad <- .arg_bytes(aad, "aad")
  # The routine takes the tag from the last 16 bytes of `data`, so neither the tag nor the
  # ciphertext is copied out in R. Input shorter than a tag fails authentication.
  .kav_value(.Call(kavelin_aes_gcm_joined, data, key, iv, aad, FALSE))
}

# ---- Length checks ----------------------------------------------------------------------------
# Made before any routine runs, so that the error names the argument and what it may be; the
# routines would refuse the same lengths with a bare status.

.arg_bad_length <- function(arg, detail, n, unit = "") {
  .kav_abort(3L, detail = sprintf("%s, not %.0f%s", detail, as.double(n), unit), arg = arg)
}

.arg_aes_key <- function(key) {
  .arg_raw(key, "key")
  n <- length(key)
  if (n != 16L && n != 24L && n != 32L) {
    .arg_bad_length("key", "the key must be 16, 24 or 32 bytes", n)
  }
}

.arg_size <- function(x, arg, size, detail) {
  .arg_raw(x, arg)
  if (length(x) != size) .arg_bad_length(arg, detail, length(x))
}

# `what` ends in "a" or "one or more": the message goes on with the block size.
.arg_blocks <- function(data, what, min_blocks = 0L) {
  n <- length(data)
  if (n %% 16 != 0 || n < 16 * min_blocks) {
    blocks <- if (min_blocks > 0L) "whole 16-byte blocks" else "whole number of 16-byte blocks"
    .arg_bad_length("data", paste(what, blocks), n, " bytes")
  }
}
