#' kavelin: small and strict cryptography for R
#'
#' Digests and HMAC ([sha256()], [hash_file()]), key derivation ([pbkdf2()]), AES-CBC and
#' AES-GCM ([aes_cbc_encrypt()], [aes_gcm_encrypt()]), random bytes and constant-time
#' comparison ([rand_bytes()], [bytes_equal()]), and public keys ([read_key()],
#' [signature_create()], [rsa_encrypt()], [ecdh()]). Failures are conditions of class
#' [kavelin_error]. See `vignette("kavelin")` for a tour.
#'
#' @keywords internal
#' @useDynLib kavelin, .registration = TRUE
"_PACKAGE"
