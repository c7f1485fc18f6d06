# Signatures, RSA encryption and key agreement with kavelin_key objects.

# ---- Signatures --------------------------------------------------------------------------------

# The digest name of a `hash` argument given as one of the digest functions or a name.
.hash_name <- function(hash, null_ok = TRUE) {
  if (is.function(hash)) {
    for (h in .digest_names) if (identical(hash, get(h, mode = "function"))) return(h)
  } else if (.is_string(hash) && hash %in% .digest_names) {
    return(hash)
  }
  .arg_fail("hash", paste0("one of sha1, sha256, sha384, sha512 (the function or its name)",
                           if (null_ok) ", or NULL"))
}

# The first of the choices when the argument was left at its default vector, else one of them.
.arg_option <- function(x, arg, choices) {
  if (identical(x, choices)) choices[1] else .arg_choice(x, arg, choices)
}

.sig_schemes <- c("rsa-pkcs1v15-sign", "rsa-pss", "ecdsa", "ecdsa-deterministic")

.default_scheme <- function(info) {
  if (info$type == "rsa") "rsa-pkcs1v15-sign" else "ecdsa"
}

# Refuses, naming the problem, a key that cannot sign (or verify) with the scheme: the routine
# would give the same status without saying why.
.check_sig_key <- function(info, scheme, arg, signing) {
  if (info$type == "x25519") {
    .kav_abort(1L, arg = arg, detail = sprintf(paste(
      "`%s` is an X25519 key, which is for ecdh() only;",
      "signatures need an RSA, P-256, P-384 or P-521 key"), arg))
  }
  if (signing && !info$private) {
    .kav_abort(1L, detail = sprintf("signing needs a private key; `%s` is a public key", arg),
               arg = arg)
  }
  if (startsWith(scheme, "rsa") != (info$type == "rsa")) {
    .kav_abort(1L, arg = arg, detail = sprintf(
      'scheme "%s" needs %s key; `%s` is %s', scheme,
      if (startsWith(scheme, "rsa")) "an RSA" else "a P-256, P-384 or P-521", arg,
      .key_kind_phrase(info)))
  }
}

# "an RSA-2048 key", "a P-256 key", ...
.key_kind_phrase <- function(info) {
  switch(info$type, rsa = sprintf("an RSA-%.0f key", info$bits), p256 = "a P-256 key",
         p384 = "a P-384 key", p521 = "a P-521 key", x25519 = "an X25519 key",
         paste0("a ", info$type, " key"))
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
  if (is.character(data)) data <- .arg_bytes(data, "data", data = TRUE)
  if (!is.raw(data) && !inherits(data, "connection")) {
    .arg_fail("data", "a raw vector, a single string or a connection")
  }
  list(digest = .digest(data, NULL, algo), algo = algo)
}

# ---- ECDSA signatures in DER -------------------------------------------------------------------
#
# An ECDSA signature in DER is the Ecdsa-Sig-Value SEQUENCE { INTEGER r, INTEGER s }; the routine
# converts it to and from r then s natively, and takes only the one minimal DER encoding.

# The curve's size in bytes, the width of r and of s in the fixed-width form.
.ecdsa_size <- function(info) ceiling(info$bits / 8)

.sig_mismatch <- function() .kav_abort(11L, detail = "signature does not match")

#' Signatures
#'
#' `signature_create()` signs data with a private key and `signature_verify()` checks a
#' signature with a key (public or private). The data are hashed first with `hash`; with
#' `hash = NULL` the data are taken to be the digest itself and its length tells which digest
#' it is. `data` may be a raw vector, a single string (its UTF-8 bytes) or a connection, which
#' is streamed. A `file()` connection that is not open is read as the file's bytes as stored, so
#' `signature_create(file("x.gz"), ...)` signs the compressed file itself and verifies with
#' `openssl dgst -verify` of that file; a `gzfile()` (or `bzfile()`, `xzfile()`) connection is
#' read decompressed, signing the content inside (see [sha256()]).
#'
#' RSA keys sign with PKCS#1 v1.5 by default (`scheme = "rsa-pss"` for PSS); NIST curve keys
#' (P-256, P-384, P-521) with ECDSA (`"ecdsa-deterministic"` for RFC 6979 signatures). X25519
#' keys are for [ecdh()] only and cannot sign.
#'
#' @section Files and compressed files:
#' A file is signed through a connection, which is read in 1 MiB pieces. What is signed is what
#' `readBin()` reads from the connection: `file(path, raw = TRUE)` (opened, read and closed) and
#' an open `file(path, "rb")` (read from where it stands and left open) give the bytes as
#' stored, which is what the `openssl` command signs and verifies. `file(path)` without a mode
#' or `raw = TRUE`, and `gzfile()`, decompress a file compressed with gzip, bzip2 or xz, so the
#' signature is over the decompressed content and does not verify with `openssl dgst` on the
#' file. A single string that names an existing file is refused, not read and not signed as
#' text (see [kavelin-package]).
#'
#' @section ECDSA signature formats:
#' With `format = "der"` (the default) an ECDSA signature is the DER encoding of the
#' Ecdsa-Sig-Value, `SEQUENCE { INTEGER r, INTEGER s }`, as the `openssl` command, the `openssl`
#' R package (see `openssl::ecdsa_parse()` and `openssl::ecdsa_write()`), Python's
#' `cryptography`, X.509 and TLS use; its length varies. The DER that `signature_create()` writes
#' is minimal, and `signature_verify()` accepts only that one encoding: a long-form length where
#' the short form fits, a leading zero byte the sign does not need, a negative or zero integer,
#' an integer longer than the curve's size, or bytes after the SEQUENCE make the signature fail
#' like any other that does not match.
#'
#' With `format = "raw"` the signature is r then s, each an unsigned big-endian integer left-padded
#' with zero bytes to the curve's size (32 bytes for P-256, 48 for P-384, 66 for P-521), as JOSE
#' (JWS) and COSE use. A raw signature has exactly twice that length; values that were stored
#' without their leading zero bytes (such as the 65-byte r or s that `openssl::ecdsa_parse()` can
#' give for P-521) must be padded back to the curve's size, or given in DER.
#'
#' `format` has no effect on RSA signatures, which are always the modulus size.
#'
#' @section RSA-PSS salt:
#' `signature_create()` with `scheme = "rsa-pss"` uses MGF1 with the same digest and a salt as
#' long as the digest, or the longest salt that fits when the modulus is too short for that: for
#' RSA-1024 with SHA-512 the salt is 62 bytes. Other signers choose other lengths: the `openssl`
#' command and Python's `PSS.MAX_LENGTH` use the longest salt that fits the modulus. So
#' `signature_verify()` accepts a salt of any length by default (`salt = "any"`);
#' `salt = "digest"` accepts only the salt length that `signature_create()` uses. `salt` has no
#' effect with the other schemes.
#'
#' @section Result of verification:
#' `signature_verify()` returns `TRUE` for a valid signature. A signature that does not match
#' (wrong key, data, digest, scheme or salt, a changed or truncated signature, a malformed DER
#' encoding) gives an error of class `kavelin_error_auth` with the message "signature does not
#' match"; use `tryCatch(..., kavelin_error_auth = function(e) FALSE)` for a logical result. A
#' key that cannot verify with the scheme gives a `kavelin_error_invalid_argument` instead.
#'
#' @param data The data (or, with `hash = NULL`, its digest): a raw vector, a single string
#'   (its UTF-8 bytes; see "Strings as bytes" and "Strings that name files" in [kavelin-package]) or a connection.
#' @param hash One of [sha1()], [sha256()], [sha384()], [sha512()] or its name, or `NULL`.
#' @param key A private `kavelin_key` for signing, or the path or PEM text of one.
#' @param pubkey A `kavelin_key` for verifying, or the path or PEM text of one (read as
#'   [read_pubkey()] reads it).
#' @param sig The signature, a raw vector.
#' @param scheme `NULL` for the key's default, or `"rsa-pkcs1v15-sign"`, `"rsa-pss"`,
#'   `"ecdsa"` or `"ecdsa-deterministic"`.
#' @param format The form of an ECDSA signature: `"der"` (the default) or `"raw"` (r then s).
#' @param salt For `"rsa-pss"`: accept `"any"` salt length (the default) or only the
#'   `"digest"`-length salt that `signature_create()` uses.
#' @return `signature_create()`: the signature as a raw vector; `signature_verify()`: `TRUE`.
#' @family keys
#' @examples
#' key <- key_generate("p256")
#' sig <- signature_create("my message", sha256, key)
#' signature_verify("my message", sig, sha256, key_public(key))
#'
#' # A file, through a connection that reads its bytes as stored
#' f <- tempfile(fileext = ".txt")
#' writeLines("the contract", f)
#' sig <- signature_create(file(f, raw = TRUE), sha256, key)
#' signature_verify(file(f, raw = TRUE), sig, sha256, key_public(key))
#' # The bare path is refused rather than signed as text
#' try(signature_create(f, sha256, key))
#'
#' # An ECDSA signature as r then s, for JOSE or COSE
#' jws <- signature_create("my message", sha256, key, format = "raw")
#' length(jws)
#' @export
signature_create <- function(data, hash = sha256, key, scheme = NULL, format = c("der", "raw")) {
  key <- .arg_key(key, "key")
  if (!is.null(scheme)) scheme <- .arg_choice(scheme, "scheme", .sig_schemes)
  format <- .arg_option(format, "format", c("der", "raw"))
  info <- .key_info(key)
  if (is.null(scheme)) scheme <- .default_scheme(info)
  .check_sig_key(info, scheme, "key", signing = TRUE)
  d <- .digest_of(data, hash)
  sig <- .kav_value(.Call(kavelin_pkey_sign, key, scheme, d$algo, d$digest))
  if (format == "der" && info$type != "rsa") {
    sig <- .Call(kavelin_ecdsa_signature, sig, .ecdsa_size(info), TRUE)
    if (is.null(sig)) .kav_abort(8L)
  }
  sig
}

#' @rdname signature_create
#' @export
signature_verify <- function(data, sig, hash = sha256, pubkey, scheme = NULL,
                             format = c("der", "raw"), salt = c("any", "digest")) {
  pubkey <- .arg_key(pubkey, "pubkey", FALSE)
  .arg_raw(sig, "sig")
  if (!is.null(scheme)) scheme <- .arg_choice(scheme, "scheme", .sig_schemes)
  format <- .arg_option(format, "format", c("der", "raw"))
  salt <- .arg_option(salt, "salt", c("any", "digest"))
  info <- .key_info(pubkey)
  if (is.null(scheme)) scheme <- .default_scheme(info)
  .check_sig_key(info, scheme, "pubkey", signing = FALSE)
  d <- .digest_of(data, hash)
  sig <- as.vector(sig)
  if (format == "der" && info$type != "rsa") {
    sig <- .Call(kavelin_ecdsa_signature, sig, .ecdsa_size(info), FALSE)
    if (is.null(sig)) .sig_mismatch()
  }
  if (scheme == "rsa-pss" && salt == "any") scheme <- "rsa-pss-any-salt"
  res <- .Call(kavelin_pkey_verify, pubkey, scheme, d$algo, d$digest, sig)
  if (identical(res$status, 11L)) .sig_mismatch()
  .kav_value(res)
}

# ---- Encryption and agreement ------------------------------------------------------------------

#' RSA encryption and key agreement
#'
#' `rsa_encrypt()` encrypts a short message (such as a symmetric key) with an RSA key and
#' `rsa_decrypt()` decrypts it with the private key. OAEP with SHA-256 (for the hash and MGF1,
#' empty label) is the default; `oaep = FALSE` uses PKCS#1 v1.5 padding, for old formats only.
#' Every decryption failure gives the same error, of class `kavelin_error_auth`, whatever went
#' wrong, so that the message never tells a bad padding from another fault. With OAEP the message
#' says that the data may have been encrypted with PKCS#1 v1.5 padding, the default of the
#' `openssl` R package's `rsa_encrypt()`, and to try `oaep = FALSE`.
#'
#' One RSA block carries at most k - 2h - 2 bytes with OAEP (k the modulus size in bytes, h the
#' digest size: 190 bytes for RSA-2048 with SHA-256) and k - 11 bytes with PKCS#1 v1.5 padding;
#' more is refused with an error of class `kavelin_error_bad_length` that gives the limit. For
#' longer data, encrypt them with [aes_gcm_encrypt()] under a random key and that key with
#' `rsa_encrypt()`, or use [hpke_seal()].
#'
#' `ecdh()` computes the shared secret of a private key and a peer's public key of the same
#' kind: the x-coordinate for P-256, P-384 and P-521 (ECDH), the 32-byte X25519 output.
#' Derive keys from it (for example with a hash or HMAC) rather than using it directly. Both keys
#' must be X25519 keys or keys on the same NIST curve; an RSA key, keys of two kinds, or a public
#' key as `key` are refused with a message that says which.
#'
#' Keys may be given as `kavelin_key` objects, or as the path or PEM text of a key, read as
#' [read_key()] (`key`) and [read_pubkey()] (`pubkey`, `peerkey`) read them.
#'
#' @param data A raw vector (for encryption also a single string: its UTF-8 bytes, see "Strings as bytes" and "Strings that name files" in [kavelin-package]).
#' @param pubkey An RSA `kavelin_key` (public or private), or the path or PEM text of one.
#' @param key A private `kavelin_key`, or the path or PEM text of one.
#' @param peerkey The other side's key (its public part is used), or the path or PEM text of
#'   one.
#' @param oaep Use OAEP (`TRUE`) or PKCS#1 v1.5 (`FALSE`) padding.
#' @param hash The OAEP digest (for the hash and MGF1): one of [sha1()], [sha256()], [sha384()],
#'   [sha512()] or its name. Ignored with `oaep = FALSE`.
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
rsa_encrypt <- function(data, pubkey, oaep = TRUE, hash = sha256) {
  data <- .arg_bytes(data, "data", data = TRUE)
  pubkey <- .arg_key(pubkey, "pubkey", FALSE)
  oaep <- .arg_flag(oaep, "oaep")
  hash <- .hash_name(hash, null_ok = FALSE)
  info <- .key_info(pubkey)
  .check_rsa_key(info, "pubkey", decrypting = FALSE)
  # The most a single RSA block carries (RFC 8017): k - 2 hLen - 2 bytes with OAEP, k - 11
  # with PKCS#1 v1.5, for a modulus of k bytes.
  k <- ceiling(info$bits / 8)
  h <- c(sha1 = 20, sha256 = 32, sha384 = 48, sha512 = 64)[[hash]]
  limit <- if (oaep) k - 2 * h - 2 else k - 11
  if (length(data) > limit) {
    .kav_abort(3L, arg = "data", detail = sprintf(paste0(
      "`data` is %.0f bytes, and %s with %s encrypts at most %.0f bytes: RSA encrypts a ",
      "short secret such as a key; for data, encrypt it with aes_gcm_encrypt() under a random ",
      "key and encrypt that key with rsa_encrypt(), or use hpke_seal()"),
      as.double(length(data)), .key_kind_phrase(info),
      if (oaep) sprintf("OAEP and %s", sub("^SHA", "SHA-", toupper(hash))) else "PKCS#1 v1.5 padding", max(limit, 0)))
  }
  scheme <- if (oaep) "rsa-oaep" else "rsa-pkcs1v15-crypt"
  .kav_value(.Call(kavelin_pkey_crypt, pubkey, scheme, if (oaep) hash, data, TRUE))
}

#' @rdname rsa_encrypt
#' @export
rsa_decrypt <- function(data, key, oaep = TRUE, hash = sha256) {
  .arg_raw(data, "data")
  key <- .arg_key(key, "key")
  oaep <- .arg_flag(oaep, "oaep")
  hash <- .hash_name(hash, null_ok = FALSE)
  .check_rsa_key(.key_info(key), "key", decrypting = TRUE)
  scheme <- if (oaep) "rsa-oaep" else "rsa-pkcs1v15-crypt"
  res <- .Call(kavelin_pkey_crypt, key, scheme, if (oaep) hash, as.vector(data), FALSE)
  # Every failure gives one message for the padding in use, whatever went wrong (length,
  # padding, label): a message that told a bad padding from another fault would be an oracle.
  # With OAEP it names the likely mix-up, ciphertext made with PKCS#1 v1.5 padding.
  if (!identical(res$status, 0L)) {
    .kav_abort(11L, detail = if (oaep) {
      paste0("RSA-OAEP decryption failed; if the data were encrypted with PKCS#1 v1.5 padding ",
             "(the default of the openssl R package's rsa_encrypt()), decrypt with oaep = FALSE")
    } else {
      "RSA PKCS#1 v1.5 decryption failed"
    })
  }
  res$value
}

# Refuses, naming the problem, a key that RSA encryption cannot use, with the status the routine
# would give: another kind of key is unsupported, a public key cannot decrypt.
.check_rsa_key <- function(info, arg, decrypting) {
  if (decrypting && !info$private) {
    .kav_abort(1L, arg = arg,
               detail = sprintf("decryption needs a private key; `%s` is a public key", arg))
  }
  if (info$type != "rsa") {
    .kav_abort(2L, arg = arg, detail = sprintf(
      "RSA encryption needs an RSA key; `%s` is %s%s", arg, .key_kind_phrase(info),
      if (info$type == "x25519") " (X25519 is for ecdh())" else ""))
  }
}

#' @rdname rsa_encrypt
#' @export
ecdh <- function(key, peerkey) {
  key <- .arg_key(key, "key")
  peerkey <- .arg_key(peerkey, "peerkey", FALSE)
  mine <- .key_info(key)
  theirs <- .key_info(peerkey)
  takes <- "ecdh() takes X25519 keys or keys on one of the curves P-256, P-384 and P-521"
  for (k in list(list(mine, "key"), list(theirs, "peerkey"))) {
    if (k[[1L]]$type == "rsa") {
      .kav_abort(2L, arg = k[[2L]], detail = sprintf(paste0(
        "%s; `%s` is %s (RSA keys encrypt a secret with rsa_encrypt() instead)"), takes,
        k[[2L]], .key_kind_phrase(k[[1L]])))
    }
  }
  if (mine$type != theirs$type) {
    .kav_abort(1L, arg = "peerkey", detail = sprintf(paste0(
      "`key` is %s and `peerkey` is %s: both keys of an agreement must be of the same kind"),
      .key_kind_phrase(mine), .key_kind_phrase(theirs)))
  }
  if (!mine$private) {
    .kav_abort(1L, arg = "key", detail = paste0(
      "`key` is a public key: ecdh() needs your private key as `key` and the other side's ",
      "public key as `peerkey`"))
  }
  .kav_value(.Call(kavelin_pkey_agree, key, peerkey))
}
