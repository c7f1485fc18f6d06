# Signatures, RSA encryption and key agreement with kavelin_key objects.

# ---- Signatures --------------------------------------------------------------------------------

# The digest name of a `hash` argument given as one of the digest functions or a name.
.hash_name <- function(hash) {
  if (is.function(hash)) {
    for (h in .digest_names) if (identical(hash, get(h, mode = "function"))) return(h)
    .arg_fail("hash", "one of sha1, sha256, sha384, sha512 (or its name), or NULL")
  }
  .arg_choice(hash, "hash", .digest_names)
}

.default_scheme <- function(info) {
  if (info$type == "rsa") "rsa-pkcs1v15-sign" else "ecdsa"
}

.digest_of <- function(data, hash) {
  if (is.null(hash)) {
    .arg_raw(data, "data")
    algo <- c("20" = "sha1", "32" = "sha256", "48" = "sha384", "64" = "sha512")[
      as.character(length(data))]
    if (is.na(algo)) {
      .kav_abort(3L, detail = "with hash = NULL, `data` must be a digest of 20, 32, 48 or 64 bytes")
    }
    return(list(digest = as.vector(data), algo = unname(algo)))
  }
  algo <- .hash_name(hash)
  if (is.character(data)) data <- .arg_bytes(data, "data")
  if (!is.raw(data) && !inherits(data, "connection")) {
    .arg_fail("data", "a raw vector, a single string or a connection")
  }
  list(digest = .digest(data, NULL, algo), algo = algo)
}

#' Signatures
#'
#' `signature_create()` signs data with a private key and `signature_verify()` checks a
#' signature with a key (public or private). The data are hashed first with `hash`; with
#' `hash = NULL` the data are taken to be the digest itself and its length tells which digest
#' it is. `data` may be a raw vector, a single string (its UTF-8 bytes) or a connection, which
#' is streamed.
#'
#' RSA keys sign with PKCS#1 v1.5 by default (`scheme = "rsa-pss"` for PSS); NIST curve keys
#' with ECDSA (`"ecdsa-deterministic"` for RFC 6979 signatures). ECDSA signatures are the
#' two values r and s, each of the curve's byte size, one after the other (not DER).
#'
#' `signature_verify()` returns `TRUE` for a valid signature; an invalid one gives an error of
#' class `kavelin_error_auth`.
#'
#' @param data The data (or, with `hash = NULL`, its digest).
#' @param hash One of [sha1()], [sha256()], [sha384()], [sha512()] or its name, or `NULL`.
#' @param key A private `kavelin_key` for signing.
#' @param pubkey A `kavelin_key` for verifying.
#' @param sig The signature, a raw vector.
#' @param scheme `NULL` for the key's default, or `"rsa-pkcs1v15-sign"`, `"rsa-pss"`,
#'   `"ecdsa"` or `"ecdsa-deterministic"`.
#' @return `signature_create()`: the signature as a raw vector; `signature_verify()`: `TRUE`.
#' @family keys
#' @examples
#' key <- key_generate("p256")
#' sig <- signature_create("my message", sha256, key)
#' signature_verify("my message", sig, sha256, key_public(key))
#' @export
signature_create <- function(data, hash = sha256, key, scheme = NULL) {
  key <- .arg_key(key, "key")
  if (!is.null(scheme)) {
    scheme <- .arg_choice(scheme, "scheme",
                          c("rsa-pkcs1v15-sign", "rsa-pss", "ecdsa", "ecdsa-deterministic"))
  }
  d <- .digest_of(data, hash)
  if (is.null(scheme)) scheme <- .default_scheme(.key_info(key))
  .kav_value(.Call(kavelin_pkey_sign, key, scheme, d$algo, d$digest))
}

#' @rdname signature_create
#' @export
signature_verify <- function(data, sig, hash = sha256, pubkey, scheme = NULL) {
  pubkey <- .arg_key(pubkey, "pubkey")
  .arg_raw(sig, "sig")
  if (!is.null(scheme)) {
    scheme <- .arg_choice(scheme, "scheme",
                          c("rsa-pkcs1v15-sign", "rsa-pss", "ecdsa", "ecdsa-deterministic"))
  }
  d <- .digest_of(data, hash)
  if (is.null(scheme)) scheme <- .default_scheme(.key_info(pubkey))
  .kav_value(.Call(kavelin_pkey_verify, pubkey, scheme, d$algo, d$digest, as.vector(sig)))
}

# ---- Encryption and agreement ------------------------------------------------------------------

#' RSA encryption and key agreement
#'
#' `rsa_encrypt()` encrypts a short message (such as a symmetric key) with an RSA key and
#' `rsa_decrypt()` decrypts it with the private key. OAEP with SHA-256 (for the hash and MGF1,
#' empty label) is the default; `oaep = FALSE` uses PKCS#1 v1.5 padding, for old formats only.
#' Every decryption failure gives the same error, of class `kavelin_error_auth`.
#'
#' `ecdh()` computes the shared secret of a private key and a peer's public key of the same
#' kind: the x-coordinate for P-256, P-384 and P-521 (ECDH), the 32-byte X25519 output.
#' Derive keys from it (for example with a hash or HMAC) rather than using it directly.
#'
#' @param data A raw vector (for encryption also a single string).
#' @param pubkey An RSA `kavelin_key` (public or private).
#' @param key A private `kavelin_key`.
#' @param peerkey The other side's key (its public part is used).
#' @param oaep Use OAEP (`TRUE`) or PKCS#1 v1.5 (`FALSE`) padding.
#' @param hash The OAEP digest name.
#' @return A raw vector.
#' @family keys
#' @examples
#' key <- key_generate("rsa", 2048)
#' ct <- rsa_encrypt("a secret", key_public(key))
#' rawToChar(rsa_decrypt(ct, key))
#'
#' alice <- key_generate("x25519")
#' bob <- key_generate("x25519")
#' identical(ecdh(alice, key_public(bob)), ecdh(bob, key_public(alice)))
#' @export
rsa_encrypt <- function(data, pubkey, oaep = TRUE, hash = "sha256") {
  data <- .arg_bytes(data, "data")
  pubkey <- .arg_key(pubkey, "pubkey")
  oaep <- .arg_flag(oaep, "oaep")
  hash <- .arg_choice(hash, "hash", .digest_names)
  scheme <- if (oaep) "rsa-oaep" else "rsa-pkcs1v15-crypt"
  .kav_value(.Call(kavelin_pkey_crypt, pubkey, scheme, if (oaep) hash, data, TRUE))
}

#' @rdname rsa_encrypt
#' @export
rsa_decrypt <- function(data, key, oaep = TRUE, hash = "sha256") {
  .arg_raw(data, "data")
  key <- .arg_key(key, "key")
  oaep <- .arg_flag(oaep, "oaep")
  hash <- .arg_choice(hash, "hash", .digest_names)
  scheme <- if (oaep) "rsa-oaep" else "rsa-pkcs1v15-crypt"
  .kav_value(.Call(kavelin_pkey_crypt, key, scheme, if (oaep) hash, as.vector(data), FALSE))
}

#' @rdname rsa_encrypt
#' @export
ecdh <- function(key, peerkey) {
  key <- .arg_key(key, "key")
  peerkey <- .arg_key(peerkey, "peerkey")
  .kav_value(.Call(kavelin_pkey_agree, key, peerkey))
}
