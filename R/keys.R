# Keys as objects of class kavelin_key: reading, generating, writing, raw import and export,
# signatures, RSA encryption and key agreement.

.key_types <- c("rsa", "p256", "p384", "p521", "x25519")

.new_key <- function(xptr) structure(xptr, class = "kavelin_key")

.arg_key <- function(x, arg) {
  if (!inherits(x, "kavelin_key") || typeof(x) != "externalptr") .arg_fail(arg, "a kavelin_key")
  x
}

.key_info <- function(key) .kav_value(.Call(kavelin_pkey_info, key))

# The bytes of a key given as a path, PEM or DER bytes, or PEM text.
.key_input <- function(x) {
  if (is.raw(x)) return(x)
  if (is.character(x) && length(x) >= 1L && !anyNA(x)) {
    if (length(x) == 1L && !grepl("-----BEGIN", x, fixed = TRUE)) {
      if (!file.exists(x) || dir.exists(x)) {
        .kav_abort(1L, detail = sprintf("`x`: no such file: %s", x), arg = "x")
      }
      return(readBin(x, "raw", file.size(x)))
    }
    return(charToRaw(enc2utf8(paste(x, collapse = "\n"))))
  }
  .arg_fail("x", "a file path, a raw vector or PEM text")
}

#' Keys: read, generate, write
#'
#' A key is an object of class `kavelin_key` that holds an RSA (1024 to 4096 bits), P-256,
#' P-384, P-521 or X25519 key, private (a key pair) or public. Its bytes stay in native memory,
#' wiped when the key is collected; printing a key shows its type, size and whether it is
#' private, never key material.
#'
#' `read_key()` reads a private key and `read_pubkey()` any key as a public key, from a file
#' path, a raw vector or PEM text; PEM and DER are told apart by their content. PKCS#8,
#' PKCS#1, SEC1 and SubjectPublicKeyInfo forms are understood; encrypted private keys are
#' refused, never decrypted.
#'
#' `key_generate()` makes a new private key; `key_public()` gives the public key of a key.
#'
#' `write_pem()` and `write_der()` write a key in one of four forms: `"pkcs8"` (a private key
#' as PKCS#8 PrivateKeyInfo, the default for private keys), `"spki"` (the public key as
#' SubjectPublicKeyInfo, the default for public keys), `"pkcs1"` (RSA keys as RSAPrivateKey or
#' RSAPublicKey) and `"sec1"` (NIST curve private keys as ECPrivateKey). Without `path` the PEM
#' text (a string) or the DER bytes (a raw vector) are returned; with it they are written to
#' that file and the path is returned invisibly.
#'
#' `key_export_raw()` gives the raw key: RSA as PKCS#1 DER, a NIST curve private key as its
#' big-endian scalar and a public key as the uncompressed point, X25519 as its 32 bytes.
#' `key_import_raw()` takes those back.
#'
#' @param x A file path, a raw vector (PEM or DER) or PEM text (a character vector of lines
#'   or one string).
#' @param type The key type: `"rsa"`, `"p256"`, `"p384"`, `"p521"` or `"x25519"`.
#' @param bits For RSA the modulus size (a multiple of 8 from 1024 to 4096); ignored for curve
#'   keys.
#' @param key A `kavelin_key`.
#' @param path `NULL`, or a file to write to.
#' @param format `"pkcs8"`, `"spki"`, `"pkcs1"` or `"sec1"`; by default `"pkcs8"` for a private
#'   key and `"spki"` for a public one.
#' @param data A raw vector: the raw key.
#' @param private Whether `data` is a private key.
#' @param public For `key_export_raw()`: export the public part of a private key.
#' @param ... Ignored.
#' @return `read_key()`, `read_pubkey()`, `key_generate()`, `key_public()` and
#'   `key_import_raw()`: a `kavelin_key`. `write_pem()`: a string, `write_der()` and
#'   `key_export_raw()`: a raw vector (or the path, invisibly, when writing to a file).
#'   `format()`: a one-line description.
#' @family keys
#' @examples
#' key <- key_generate("p256")
#' key
#' pem <- write_pem(key)
#' cat(write_pem(key_public(key)))
#' same <- read_key(pem)
#' identical(key_export_raw(same), key_export_raw(key))
#' pub <- read_pubkey(write_der(key, format = "spki"))
#' pub
#' @export
read_key <- function(x) {
  bytes <- .key_input(x)
  .new_key(.kav_value(.Call(kavelin_pkey_parse, bytes, TRUE)))
}

#' @rdname read_key
#' @export
read_pubkey <- function(x) {
  bytes <- .key_input(x)
  .new_key(.kav_value(.Call(kavelin_pkey_parse, bytes, FALSE)))
}

#' @rdname read_key
#' @export
key_generate <- function(type = "rsa", bits = 2048) {
  type <- .arg_choice(type, "type", .key_types)
  bits <- if (type == "rsa") .arg_whole(bits, "bits", 1024, 4096) else 0
  .new_key(.kav_value(.Call(kavelin_pkey_generate, type, bits)))
}

#' @rdname read_key
#' @export
key_public <- function(key) {
  .arg_key(key, "key")
  .new_key(.kav_value(.Call(kavelin_pkey_public, key)))
}

.write_key <- function(key, path, format, pem) {
  .arg_key(key, "key")
  info <- .key_info(key)
  if (is.null(format)) format <- if (info$private) "pkcs8" else "spki"
  format <- .arg_choice(format, "format", c("pkcs8", "spki", "pkcs1", "sec1"))
  if (!is.null(path) && !.is_string(path)) .arg_fail("path", "NULL or a single file path")
  if (format == "pkcs8" && !info$private) {
    .kav_abort(1L, detail = "a public key has no PKCS#8 form; use format = \"spki\"")
  }
  if (format == "pkcs1" && info$type != "rsa") {
    .kav_abort(2L, detail = sprintf("format \"pkcs1\" is for RSA keys, not %s", info$type))
  }
  if (format == "sec1" && !(info$type %in% c("p256", "p384", "p521") && info$private)) {
    .kav_abort(2L, detail = "format \"sec1\" is for private keys on P-256, P-384 or P-521")
  }
  traditional <- format %in% c("pkcs1", "sec1")
  selector <- if (traditional) 1L else 3L
  if (pem) selector <- selector + 1L
  public_only <- format == "spki"
  out <- .kav_value(.Call(kavelin_pkey_write, key, selector, public_only))
  if (pem) {
    out <- rawToChar(out)
    if (!endsWith(out, "\n")) out <- paste0(out, "\n")
  }
  if (is.null(path)) return(out)
  if (pem) writeBin(charToRaw(out), path) else writeBin(out, path)
  invisible(path)
}

#' @rdname read_key
#' @export
write_pem <- function(key, path = NULL, format = NULL) .write_key(key, path, format, TRUE)

#' @rdname read_key
#' @export
write_der <- function(key, path = NULL, format = NULL) .write_key(key, path, format, FALSE)

#' @rdname read_key
#' @export
key_import_raw <- function(data, type, private = TRUE) {
  .arg_raw(data, "data")
  type <- .arg_choice(type, "type", .key_types)
  private <- .arg_flag(private, "private")
  .new_key(.kav_value(.Call(kavelin_pkey_import, type, private, data)))
}

#' @rdname read_key
#' @export
key_export_raw <- function(key, public = FALSE) {
  .arg_key(key, "key")
  public <- .arg_flag(public, "public")
  .kav_value(.Call(kavelin_pkey_export, key, public))
}

#' @rdname read_key
#' @export
format.kavelin_key <- function(x, ...) {
  info <- .key_info(x)
  label <- c(rsa = "RSA", p256 = "P-256", p384 = "P-384", p521 = "P-521",
             x25519 = "X25519")[[info$type]]
  sprintf("<kavelin_key: %s, %.0f bits, %s>", label, info$bits,
          if (info$private) "private" else "public")
}

#' @rdname read_key
#' @export
print.kavelin_key <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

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
  .arg_key(key, "key")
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
  .arg_key(pubkey, "pubkey")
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
  .arg_key(pubkey, "pubkey")
  oaep <- .arg_flag(oaep, "oaep")
  hash <- .arg_choice(hash, "hash", .digest_names)
  scheme <- if (oaep) "rsa-oaep" else "rsa-pkcs1v15-crypt"
  .kav_value(.Call(kavelin_pkey_crypt, pubkey, scheme, if (oaep) hash, data, TRUE))
}

#' @rdname rsa_encrypt
#' @export
rsa_decrypt <- function(data, key, oaep = TRUE, hash = "sha256") {
  .arg_raw(data, "data")
  .arg_key(key, "key")
  oaep <- .arg_flag(oaep, "oaep")
  hash <- .arg_choice(hash, "hash", .digest_names)
  scheme <- if (oaep) "rsa-oaep" else "rsa-pkcs1v15-crypt"
  .kav_value(.Call(kavelin_pkey_crypt, key, scheme, if (oaep) hash, as.vector(data), FALSE))
}

#' @rdname rsa_encrypt
#' @export
ecdh <- function(key, peerkey) {
  .arg_key(key, "key")
  .arg_key(peerkey, "peerkey")
  .kav_value(.Call(kavelin_pkey_agree, key, peerkey))
}
