# Keys as objects of class kavelin_key: reading, generating, writing, raw import and export.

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
  key <- .arg_key(key, "key")
  .new_key(.kav_value(.Call(kavelin_pkey_public, key)))
}

.write_key <- function(key, path, format, pem) {
  key <- .arg_key(key, "key")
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
  key <- .arg_key(key, "key")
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
