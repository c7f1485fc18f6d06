#' kavelin: small and strict cryptography for R
#'
#' Digests and HMAC ([sha256()], [hash_file()]), key derivation ([pbkdf2()]), AES-CBC and
#' AES-GCM ([aes_cbc_encrypt()], [aes_gcm_encrypt()]), random bytes and constant-time
#' comparison ([rand_bytes()], [bytes_equal()]), and public keys ([read_key()],
#' [signature_create()], [rsa_encrypt()], [ecdh()]). Failures are conditions of class
#' [kavelin_error]. See `vignette("kavelin")` for a tour.
#'
#' @section Strings as bytes:
#' Wherever a function takes a string as data, key or password, it uses the bytes the string
#' stands for, the same in every locale: its UTF-8 bytes when R knows its encoding (a string
#' marked UTF-8 or plain ASCII as stored, one marked latin1 converted to UTF-8), and its bytes
#' as stored when R does not (a native string of unknown encoding, or one marked `"bytes"`).
#' Text read from a UTF-8 file therefore gives the same digest, ciphertext or password under
#' `LANG=C` (as under cron or `su -`) as in a UTF-8 session, and the same as `sha256sum` of the
#' file's bytes. A string is never converted with `enc2utf8()`, which in a C locale would turn
#' it into escape text such as `"<c3><ab>"`.
#'
#' @section Strings that name files:
#' A single string given as data (to [signature_create()], [signature_verify()], [hpke_seal()],
#' [aes_gcm_encrypt()], [aes_cbc_encrypt()], [rsa_encrypt()] and [base64_encode()]) that names
#' an existing file is refused with an error of class `kavelin_error_file_name`: reading the
#' file would make the answer depend on the working directory, and taking the text would sign
#' or encrypt the file's name where its content was meant; either would be wrong without a
#' sign. Give the file as a connection, `file(path, raw = TRUE)` (opened, read as stored and
#' closed) or an open `file(path, "rb")`, or check it with [hash_file()]; give the text as
#' `I(x)` or `charToRaw(x)`. (The `openssl` package reads the file when `data` is a path.)
#'
#' A `key` or `pubkey` argument is different: a string there is always a key, read from the
#' file it names or as PEM text, as [read_key()] and [read_pubkey()] read it.
#'
#' @section Secrets in messages:
#' No error or warning shows an input that may be key material, a password or plaintext. A
#' short one-line string that looks like a file name is shown as it is; any other is described
#' ("a string of 1,180 characters that is neither a file nor a PEM or DER key"). The call a
#' condition carries keeps the names and calls written in it, but not string or raw constants
#' that may be secret (they appear as `<string>` or `<raw>`).
#'
#' @keywords internal
#' @useDynLib kavelin, .registration = TRUE
"_PACKAGE"
