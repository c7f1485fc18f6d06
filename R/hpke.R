# HPKE (RFC 9180) in base mode: single-shot sealing to a public key with DHKEM(X25519,
# HKDF-SHA256) or DHKEM(P-256, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM or AES-256-GCM. The
# KEM, the key schedule and the AEAD run natively (kavelin_hpke_seal, kavelin_hpke_open): no
# Diffie-Hellman output, shared secret, AEAD key or nonce ever reaches R. This file checks the
# arguments and words the messages.

.hpke_aeads <- c("aes-128-gcm", "aes-256-gcm")

# The key types with an HPKE KEM here: X25519 (KEM 0x0020) and P-256 (KEM 0x0010).
.hpke_key_types <- c("x25519", "p256")

# The key of a key argument: X25519 or P-256, private when asked for.
.hpke_key <- function(key, arg, private) {
  key <- .arg_key(key, arg, if (private) NA else FALSE)
  info <- .key_info(key)
  if (!(info$type %in% .hpke_key_types)) {
    .kav_abort(2L, arg = arg, detail = sprintf(
      "HPKE here has DHKEM(X25519) and DHKEM(P-256); `%s` is %s", arg, .key_kind_phrase(info)))
  }
  if (private && !info$private) {
    .kav_abort(1L, arg = arg, detail = sprintf("`%s` must be a private key to open", arg))
  }
  key
}

.hpke_aead <- function(aead) {
  if (identical(aead, .hpke_aeads)) aead <- .hpke_aeads[[1L]]
  .arg_choice(aead, "aead", .hpke_aeads)
}

.hpke_auth_fail <- function() {
  .kav_abort(11L, detail = "HPKE: authentication failed; no plaintext was released")
}

#' Sealing data to a public key with HPKE
#'
#' `hpke_seal()` encrypts `data` so that only the holder of the private key that belongs to
#' `pubkey` can read it, with Hybrid Public Key Encryption (HPKE, RFC 9180) in base mode: a
#' fresh ephemeral key is agreed with `pubkey` (the KEM), HKDF-SHA256 derives an AES-GCM key and
#' nonce from the result, and AES-GCM encrypts and authenticates `data` and, without encrypting
#' it, `aad`. `hpke_open()` reverses it with the private key. Both sides must give the same
#' `info`, `aad` and `aead`.
#'
#' The KEM follows from the key: DHKEM(X25519, HKDF-SHA256) for an X25519 key (KEM 0x0020) and
#' DHKEM(P-256, HKDF-SHA256) for a P-256 key (KEM 0x0010); the KDF is HKDF-SHA256 (0x0001) and
#' the AEAD AES-128-GCM (0x0001, the default) or AES-256-GCM (0x0002). These are interoperable
#' suites: any RFC 9180 implementation opens what `hpke_seal()` makes and the other way round.
#'
#' The sealed value is the encapsulated key `enc` (32 bytes for X25519, 65 for P-256: the
#' ephemeral public key, uncompressed for P-256) followed by the AES-GCM ciphertext with its
#' 16-byte tag: `length(data) + 16` bytes more. HPKE libraries that hand out `enc` and the
#' ciphertext separately (the single-shot `Seal()` of RFC 9180, section 6.1) map to it as
#' `c(enc, ciphertext)`; in the other direction `enc` is the first 32 or 65 bytes.
#'
#' `hpke_open()` on anything altered (the encapsulated key, the ciphertext, the tag, a wrong
#' key, `info`, `aad` or `aead`, or a value too short) gives an error of class
#' `kavelin_error_auth` and no plaintext at all.
#'
#' Each call to `hpke_seal()` uses a new ephemeral key, so sealing the same data twice gives two
#' different values. Only one message is sealed per ephemeral key (the sequence number is 0),
#' and nothing about the sender is authenticated: anyone with `pubkey` can seal to it.
#'
#' To seal a file, read its bytes as they are stored, with `readBin()` on `file(path, "rb",
#' raw = TRUE)` or on `file(path, "rb")`: those read a compressed file (gzip, bzip2, xz) as it
#' is, while `gzfile()`, and `file()` opened without a mode, give its decompressed content, which
#' is then what is sealed and what `hpke_open()` gives back.
#'
#' The intermediate secrets (the Diffie-Hellman output, the shared secret, the AEAD key and the
#' base nonce) never reach R: they are computed and wiped in native memory, as the private keys
#' stay there.
#'
#' @param data The plaintext: a raw vector or a single string (its UTF-8 bytes; see "Strings as bytes" and "Strings that name files" in [kavelin-package]).
#' @param pubkey The recipient's key (a `kavelin_key`, or the path or PEM text of one, read as
#'   [read_pubkey()] reads it; X25519 or P-256; a private key stands for
#'   its public part).
#' @param info Application information both sides agree on, bound into the key schedule: a raw
#'   vector or a single string.
#' @param aad Additional data that is authenticated but not encrypted: a raw vector or a single
#'   string.
#' @param aead `"aes-128-gcm"` (the default) or `"aes-256-gcm"`.
#' @param sealed What `hpke_seal()` returned: `enc` followed by the ciphertext.
#' @param key The recipient's private key (a `kavelin_key`, or the path or PEM text of one).
#' @return `hpke_seal()`: a raw vector, `enc` followed by the ciphertext and tag.
#'   `hpke_open()`: the plaintext, a raw vector.
#' @family keys
#' @examples
#' # A colleague makes a key pair and sends you the public key.
#' colleague <- key_generate("x25519")
#' their_pub <- write_pem(key_public(colleague))
#'
#' # You seal a file's bytes to it ...
#' f <- tempfile(fileext = ".csv")
#' write.csv(head(iris), f)
#' bytes <- readBin(f, "raw", file.size(f))
#' sealed <- hpke_seal(bytes, read_pubkey(their_pub), info = "results.csv")
#' writeBin(sealed, paste0(f, ".hpke"))
#'
#' # ... and only the colleague's private key opens it.
#' back <- hpke_open(readBin(paste0(f, ".hpke"), "raw", file.size(paste0(f, ".hpke"))),
#'                   colleague, info = "results.csv")
#' identical(back, bytes)
#' @export
hpke_seal <- function(data, pubkey, info = raw(0), aad = raw(0), aead = c("aes-128-gcm", "aes-256-gcm")) {
  data <- .arg_bytes(data, "data", data = TRUE)
  pubkey <- .hpke_key(pubkey, "pubkey", FALSE)
  info <- .arg_bytes(info, "info")
  aad <- .arg_bytes(aad, "aad")
  aead <- .hpke_aead(aead)
  .kav_value(.Call(kavelin_hpke_seal, data, pubkey, info, aad, aead))
}

#' @rdname hpke_seal
#' @export
hpke_open <- function(sealed, key, info = raw(0), aad = raw(0), aead = c("aes-128-gcm", "aes-256-gcm")) {
  .arg_raw(sealed, "sealed")
  key <- .hpke_key(key, "key", TRUE)
  info <- .arg_bytes(info, "info")
  aad <- .arg_bytes(aad, "aad")
  aead <- .hpke_aead(aead)
  res <- .Call(kavelin_hpke_open, sealed, key, info, aad, aead)
  # Whatever was altered (enc, ciphertext, tag, length) or mismatched (key, info, aad, aead), the
  # routine says only that authentication failed.
  if (identical(res$status, 11L)) .hpke_auth_fail()
  .kav_value(res)
}
