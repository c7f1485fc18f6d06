# HPKE (RFC 9180) in base mode: single-shot sealing to a public key with DHKEM(X25519,
# HKDF-SHA256) or DHKEM(P-256, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM or AES-256-GCM. It is
# byte layout over operations kavelin has natively: key generation, raw public key export and
# import, X25519 and ECDH agreement, HMAC-SHA256 (for HKDF) and AES-GCM.
#
# The secrets R holds on the way (the Diffie-Hellman output, the KEM's shared secret, the
# key-schedule secret, the AEAD key and the base nonce) are overwritten with zeros in the function
# that holds them before it returns, on every path (on.exit). R overwrites a vector in place only
# while nothing else refers to it, so each secret is taken out of the routine's result list with
# .hpke_take() (which drops the list's reference) and never given a second name.

.hpke_aeads <- c("aes-128-gcm", "aes-256-gcm")

# The KEM of a key type (RFC 9180, section 7.1): identifier and the length of an encapsulated
# key (a serialised public key: 32 bytes for X25519, the uncompressed point for P-256).
.hpke_kems <- list(x25519 = list(id = 0x0020L, nenc = 32L), p256 = list(id = 0x0010L, nenc = 65L))

.i2osp2 <- function(n) as.raw(c(n %/% 256L, n %% 256L))

# The value of a routine's result list, which then no longer refers to it: a vector that R sees
# referenced twice would be copied, not overwritten, by a later wipe.
.hpke_take <- function(res) {
  if (!identical(res$status, 0L)) .kav_abort(res$status)
  value <- res$value
  res$value <- NULL
  value
}

.hpke_hmac <- function(key, data) .hpke_take(.Call(kavelin_hmac, data, key, "sha256"))

# HKDF-SHA256 (RFC 5869) with the labels of RFC 9180, section 4. An empty salt is HashLen zero
# bytes, which HMAC treats exactly as a zero-length key.
.hpke_labeled_extract <- function(suite_id, salt, label, ikm) {
  if (length(salt) == 0L) salt <- raw(32)
  labeled <- c(charToRaw("HPKE-v1"), suite_id, charToRaw(label), ikm)
  on.exit(labeled[] <- as.raw(0L))
  .hpke_hmac(salt, labeled)
}

# HKDF-Expand to n <= 32 bytes: one HMAC block, T(1), cut to n.
.hpke_labeled_expand <- function(suite_id, prk, label, info, n) {
  info <- c(.i2osp2(n), charToRaw("HPKE-v1"), suite_id, charToRaw(label), info)
  t <- .hpke_hmac(prk, c(info, as.raw(1L)))
  if (n == 32L) return(t)
  on.exit(t[] <- as.raw(0L))
  t[seq_len(n)]
}

# ExtractAndExpand of DHKEM: the KEM's shared secret from the Diffie-Hellman output and the
# context enc || pkRm.
.hpke_kem_secret <- function(kem, dh, enc, pk_r) {
  suite <- c(charToRaw("KEM"), .i2osp2(kem$id))
  prk <- .hpke_labeled_extract(suite, raw(0), "eae_prk", dh)
  on.exit(prk[] <- as.raw(0L))
  .hpke_labeled_expand(suite, prk, "shared_secret", c(enc, pk_r), 32L)
}

# The key schedule of base mode (no PSK): the AEAD key and base nonce, with the intermediate
# values for the known-answer tests.
.hpke_schedule <- function(kem, aead, shared_secret, info) {
  nk <- if (aead == "aes-128-gcm") 16L else 32L
  suite <- c(charToRaw("HPKE"), .i2osp2(kem$id), .i2osp2(1L), .i2osp2(if (nk == 16L) 1L else 2L))
  context <- c(as.raw(0L), .hpke_labeled_extract(suite, raw(0), "psk_id_hash", raw(0)),
               .hpke_labeled_extract(suite, raw(0), "info_hash", info))
  secret <- .hpke_labeled_extract(suite, shared_secret, "secret", raw(0))
  on.exit(secret[] <- as.raw(0L))
  list(context = context,
       key = .hpke_labeled_expand(suite, secret, "key", context, nk),
       nonce = .hpke_labeled_expand(suite, secret, "base_nonce", context, 12L),
       exporter_secret = .hpke_labeled_expand(suite, secret, "exp", context, 32L))
}

# The KEM and the key of a key argument: X25519 or P-256, private when asked for.
.hpke_key <- function(key, arg, private) {
  key <- .arg_key(key, arg, if (private) NA else FALSE)
  info <- .key_info(key)
  if (!(info$type %in% names(.hpke_kems))) {
    .kav_abort(2L, arg = arg, detail = sprintf(
      "HPKE here has DHKEM(X25519) and DHKEM(P-256); `%s` is %s", arg, .key_kind_phrase(info)))
  }
  if (private && !info$private) {
    .kav_abort(1L, arg = arg, detail = sprintf("`%s` must be a private key to open", arg))
  }
  list(key = key, kem = .hpke_kems[[info$type]], type = info$type)
}

.hpke_aead <- function(aead) {
  if (identical(aead, .hpke_aeads)) aead <- .hpke_aeads[[1L]]
  .arg_choice(aead, "aead", .hpke_aeads)
}

# The AEAD step of both directions: the key schedule from the Diffie-Hellman output (which the
# caller wipes), then AES-GCM with the base nonce (the sequence number of the first and only
# message is 0). Returns the routine's result list; sealing gives enc || ciphertext || tag as its
# value. The routine's "seal" form would attach the nonce to its result as "iv", and a nonce that
# R sees referenced twice cannot be wiped in place: sealing uses the form that returns the
# ciphertext and the tag apart.
.hpke_aead_step <- function(kem, dh, enc, pk_r, info, aad, aead, data, encrypt) {
  shared <- NULL
  ks <- NULL
  on.exit({
    if (!is.null(shared)) shared[] <- as.raw(0L)
    if (!is.null(ks)) {
      ks$key[] <- as.raw(0L)
      ks$nonce[] <- as.raw(0L)
      ks$exporter_secret[] <- as.raw(0L)
    }
  })
  shared <- .hpke_kem_secret(kem, dh, enc, pk_r)
  ks <- .hpke_schedule(kem, aead, shared, info)
  if (!encrypt) return(.Call(kavelin_aes_gcm, data, ks$key, ks$nonce, aad, NULL, "open"))
  res <- .Call(kavelin_aes_gcm, data, ks$key, ks$nonce, aad, NULL, TRUE)
  if (identical(res$status, 0L)) res$value <- c(enc, res$value[[1L]], res$value[[2L]])
  res
}

# Seal with a given ephemeral key (the known-answer tests give the published one).
.hpke_seal <- function(data, recipient, eph, info, aad, aead) {
  enc <- .kav_value(.Call(kavelin_pkey_export, eph, TRUE))
  pk_r <- .kav_value(.Call(kavelin_pkey_export, recipient$key, TRUE))
  dh <- .hpke_take(.Call(kavelin_pkey_agree, eph, recipient$key))
  on.exit(dh[] <- as.raw(0L))
  .kav_value(.hpke_aead_step(recipient$kem, dh, enc, pk_r, info, aad, aead, data, TRUE))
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
#' Intermediate secrets held in R (the Diffie-Hellman output, the shared secret, the AEAD key and
#' the base nonce) are overwritten with zeros before the functions return, on every path, where
#' R allows it: a copy that R made of such a vector on its own is left to the garbage collector.
#' The private keys themselves stay in native memory.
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
  recipient <- .hpke_key(pubkey, "pubkey", FALSE)
  info <- .arg_bytes(info, "info")
  aad <- .arg_bytes(aad, "aad")
  aead <- .hpke_aead(aead)
  eph <- .kav_value(.Call(kavelin_pkey_generate, recipient$type, 0))
  .hpke_seal(data, recipient, eph, info, aad, aead)
}

#' @rdname hpke_seal
#' @export
hpke_open <- function(sealed, key, info = raw(0), aad = raw(0), aead = c("aes-128-gcm", "aes-256-gcm")) {
  .arg_raw(sealed, "sealed")
  recipient <- .hpke_key(key, "key", TRUE)
  info <- .arg_bytes(info, "info")
  aad <- .arg_bytes(aad, "aad")
  aead <- .hpke_aead(aead)
  nenc <- recipient$kem$nenc
  if (length(sealed) < nenc + 16L) .hpke_auth_fail()
  enc <- sealed[seq_len(nenc)]
  # An encapsulated key that is no public key, or one whose agreement is refused (the all-zero
  # X25519 result), is an altered message like any other.
  eph <- .Call(kavelin_pkey_import, recipient$type, FALSE, enc)
  if (!identical(eph$status, 0L)) .hpke_auth_fail()
  agreed <- .Call(kavelin_pkey_agree, recipient$key, eph$value)
  if (!identical(agreed$status, 0L)) .hpke_auth_fail()
  dh <- agreed$value
  agreed$value <- NULL  # so that dh has one reference and is wiped in place
  on.exit(dh[] <- as.raw(0L))
  pk_r <- .kav_value(.Call(kavelin_pkey_export, recipient$key, TRUE))
  res <- .hpke_aead_step(recipient$kem, dh, enc, pk_r, info, aad, aead, sealed[-seq_len(nenc)],
                         FALSE)
  if (!identical(res$status, 0L)) .hpke_auth_fail()
  res$value
}
