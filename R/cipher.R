# AES-CBC (PKCS#7 padding done here, over the routine's unpadded mode) and AES-GCM.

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
#' `kavelin_error_padding`, without saying which byte was wrong. CBC gives no integrity: use
#' [aes_gcm_encrypt()] unless a format demands CBC.
#'
#' @param data A raw vector (for encryption also a single string, as its UTF-8 bytes).
#' @param key The key, a raw vector of 16, 24 or 32 bytes.
#' @param iv The 16-byte initialisation vector.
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
  data <- .arg_bytes(data, "data")
  .arg_raw(key, "key")
  .arg_raw(iv, "iv")
  padding <- .arg_flag(padding, "padding")
  if (padding) {
    k <- 16L - length(data) %% 16L
    data <- c(data, rep(as.raw(k), k))
  }
  out <- .kav_value(.Call(kavelin_aes_cbc, data, key, iv, TRUE))
  attr(out, "iv") <- iv
  out
}

#' @rdname aes_cbc_encrypt
#' @export
aes_cbc_decrypt <- function(data, key, iv = attr(data, "iv"), padding = TRUE) {
  .arg_raw(data, "data")
  .arg_raw(key, "key")
  if (is.null(iv)) .arg_fail("iv", "a raw vector (the data carry no \"iv\" attribute)")
  .arg_raw(iv, "iv")
  padding <- .arg_flag(padding, "padding")
  data <- as.vector(data)
  if (padding && length(data) == 0L) {
    .kav_abort(3L, detail = "padded ciphertext must be at least one 16-byte block")
  }
  out <- .kav_value(.Call(kavelin_aes_cbc, data, key, iv, FALSE))
  if (!padding) return(out)
  n <- length(out)
  k <- as.integer(out[n])
  # Every byte of the last block is examined whatever k is, and all faults give one error.
  last <- as.integer(out[(n - 15L):n])
  ok <- k >= 1L && k <= 16L && all((last == k) | (seq_len(16L) <= 16L - k))
  if (!ok) {
    out[] <- as.raw(0)
    .kav_abort(1L, detail = "bad padding", extra_class = "kavelin_error_padding")
  }
  out[seq_len(n - k)]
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
#' plaintext at all, never part of it.
#'
#' @param data For encryption, the plaintext (a raw vector or a single string); for
#'   decryption the ciphertext with its tag, as `aes_gcm_encrypt()` returns it.
#' @param key The key, a raw vector of 16, 24 or 32 bytes.
#' @param iv The nonce, 12 bytes recommended.
#' @param aad Additional authenticated data (a raw vector or a single string), or `NULL`.
#' @return A raw vector.
#' @family ciphers
#' @examples
#' key <- rand_bytes(32)
#' sealed <- aes_gcm_encrypt("Attack at dawn", key, aad = "header v1")
#' rawToChar(aes_gcm_decrypt(sealed, key, aad = "header v1"))
#' @export
aes_gcm_encrypt <- function(data, key, iv = rand_bytes(12), aad = NULL) {
  data <- .arg_bytes(data, "data")
  .arg_raw(key, "key")
  .arg_raw(iv, "iv")
  if (!is.null(aad)) aad <- .arg_bytes(aad, "aad")
  res <- .kav_value(.Call(kavelin_aes_gcm, data, key, iv, aad, NULL, TRUE))
  out <- c(res[[1L]], res[[2L]])
  attr(out, "iv") <- iv
  out
}

#' @rdname aes_gcm_encrypt
#' @export
aes_gcm_decrypt <- function(data, key, iv = attr(data, "iv"), aad = NULL) {
  .arg_raw(data, "data")
  .arg_raw(key, "key")
  if (is.null(iv)) .arg_fail("iv", "a raw vector (the data carry no \"iv\" attribute)")
  .arg_raw(iv, "iv")
  if (!is.null(aad)) aad <- .arg_bytes(aad, "aad")
  data <- as.vector(data)
  n <- length(data)
  # Shorter than a tag: the routine is handed what there is as the tag and refuses it.
  split <- max(n - 16L, 0L)
  ct <- data[seq_len(split)]
  tag <- data[seq.int(split + 1L, length.out = n - split)]
  .kav_value(.Call(kavelin_aes_gcm, ct, key, iv, aad, tag, FALSE))
}
