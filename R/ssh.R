# OpenSSH keys: public key lines ("ssh-rsa AAAA... comment", as in authorized_keys and .pub
# files), unencrypted "openssh-key-v1" private keys, the SSH public key blob (RFC 4253 and RFC
# 5656) behind both, and its fingerprint.

.ssh_types <- c(rsa = "ssh-rsa", p256 = "ecdsa-sha2-nistp256", p384 = "ecdsa-sha2-nistp384",
                p521 = "ecdsa-sha2-nistp521")
.ssh_curves <- c(p256 = "nistp256", p384 = "nistp384", p521 = "nistp521")
.ssh_scalar_bytes <- c(p256 = 32L, p384 = 48L, p521 = 66L)

# ---- The wire format -----------------------------------------------------------------------------

# A reader over SSH wire data (RFC 4251): uint32, string, mpint. Each read gives NULL when the
# data run short, so a caller checks once and says the structure is malformed.
.ssh_reader <- function(b) {
  pos <- 1
  n <- length(b)
  u32 <- function() {
    if (pos + 3 > n) return(NULL)
    v <- sum(as.numeric(as.integer(b[pos:(pos + 3)])) * 256^(3:0))
    pos <<- pos + 4
    v
  }
  string <- function() {
    len <- u32()
    if (is.null(len) || pos + len - 1 > n) return(NULL)
    s <- if (len == 0) raw(0) else b[pos:(pos + len - 1)]
    pos <<- pos + len
    s
  }
  text <- function() {
    s <- string()
    if (is.null(s) || any(s == as.raw(0L))) return(NULL)
    rawToChar(s)
  }
  # A positive mpint in its one minimal form, which is also a DER INTEGER's content.
  mpint <- function() {
    s <- string()
    if (is.null(s) || length(s) == 0L || s[1L] >= as.raw(0x80L)) return(NULL)
    if (length(s) > 1L && s[1L] == as.raw(0L) && s[2L] < as.raw(0x80L)) return(NULL)
    s
  }
  list(u32 = u32, string = string, text = text, mpint = mpint,
       rest = function() if (pos > n) raw(0) else b[pos:n], done = function() pos > n)
}

.ssh_string <- function(s) {
  if (is.character(s)) s <- charToRaw(s)
  n <- length(s)
  c(as.raw((n %/% 256^(3:0)) %% 256), s)
}

# The SSH public key blob of a key: RFC 4253's "ssh-rsa" (e, n) or RFC 5656's ECDSA (curve, Q).
.ssh_blob <- function(key, arg = "key") {
  info <- .key_info(key)
  if (!info$type %in% names(.ssh_types)) {
    .kav_abort(2L, arg = arg, detail = sprintf(paste0(
      "`%s` is an X25519 key, which has no SSH form: SSH keys are RSA, ECDSA (P-256, P-384, ",
      "P-521) or Ed25519"), arg))
  }
  raw_public <- .kav_value(.Call(kavelin_pkey_export, key, TRUE))
  if (info$type == "rsa") {
    ints <- .der_kids(raw_public, .der_at(raw_public, 1, length(raw_public)), 2L)
    return(c(.ssh_string(.ssh_types[["rsa"]]), .ssh_string(.der_bytes(raw_public, ints[[2L]])),
             .ssh_string(.der_bytes(raw_public, ints[[1L]]))))
  }
  c(.ssh_string(.ssh_types[[info$type]]), .ssh_string(.ssh_curves[[info$type]]),
    .ssh_string(raw_public))
}

# The public key in an SSH public key blob; `what` names it in messages.
.ssh_blob_key <- function(blob, what) {
  bad <- function() .kav_abort(1L, arg = "x", detail = sprintf("%s is not a valid SSH public key", what))
  r <- .ssh_reader(blob)
  type <- r$text()
  if (is.null(type)) bad()
  .ssh_known_type(type, what)
  if (type == "ssh-rsa") {
    e <- r$mpint()
    n <- r$mpint()
    if (is.null(e) || is.null(n) || !r$done()) bad()
    res <- .Call(kavelin_pkey_import, "rsa", FALSE,
                 .der_tlv(0x30L, c(.der_tlv(2L, n), .der_tlv(2L, e))))
  } else {
    kind <- names(.ssh_types)[.ssh_types == type]
    curve <- r$text()
    point <- r$string()
    if (is.null(curve) || is.null(point) || !r$done()) bad()
    if (curve != .ssh_curves[[kind]]) bad()
    res <- .Call(kavelin_pkey_import, kind, FALSE, point)
  }
  if (!identical(res$status, 0L)) {
    .kav_abort(res$status, arg = "x", detail = sprintf("%s is not a valid %s key (%s)", what, type,
                                                      .kav_status_messages[res$status + 1L]))
  }
  .new_key(res$value)
}

# Refuses an SSH key type that kavelin does not have, naming it.
.ssh_known_type <- function(type, what) {
  if (type %in% .ssh_types) return(invisible(type))
  alg <- .ssh_alg(type)
  name <- if (is.null(alg)) "" else sprintf(" (%s)", alg)
  type <- .describe_input(type)
  .kav_abort(2L, arg = "x", detail = sprintf(paste0(
    "%s is an OpenSSH key of the type %s%s, which kavelin does not have; kavelin reads ssh-rsa and ",
    "ecdsa-sha2-nistp256/384/521 keys"), what, type, name))
}

# ---- Public key lines ------------------------------------------------------------------------------

# The first key of authorized_keys or .pub text: each line is [options] type base64 [comment];
# blank lines and lines starting with # are skipped. Options (such as command="a b",no-pty) run
# up to the first space outside double quotes.
.ssh_read_line <- function(text, private, what) {
  lines <- trimws(strsplit(text, "\r?\n")[[1]])
  lines <- lines[nzchar(lines) & !startsWith(lines, "#")]
  bad <- function() .kav_abort(1L, arg = "x", detail = sprintf(
    "%s is not an OpenSSH public key line (type, Base64 key, optional comment)", what))
  if (!length(lines)) bad()
  # known_hosts lines may start with a marker: @cert-authority (the key is a certificate
  # authority's, trusted for host certificates) or @revoked. Neither is a plain key of its hosts.
  if (startsWith(lines[[1L]], "@")) {
    marker <- .describe_input(sub("[[:space:]].*$", "", lines[[1L]]))
    .kav_abort(1L, arg = "x", detail = sprintf(paste0(
      "%s is a known_hosts line with the marker %s, which says how the key after it is to be ",
      "trusted, not a plain key line: give read_pubkey() the key alone (its type, the Base64 ",
      "key and an optional comment)"), what, marker))
  }
  fields <- .ssh_fields(lines[[1L]])
  if (length(fields) < 2L) bad()
  .ssh_known_type(fields[[1L]], what)
  if (private) {
    .kav_abort(1L, arg = "x", detail = sprintf(
      "%s holds an OpenSSH public key; read it with read_pubkey()", what))
  }
  blob <- tryCatch(base64_decode(fields[[2L]]), kavelin_error = function(e) bad())
  key <- .ssh_blob_key(blob, what)
  inner <- .ssh_reader(blob)$text()
  if (!identical(inner, fields[[1L]])) {
    .kav_abort(1L, arg = "x", detail = sprintf(
      "%s names the type %s but its key is of the type %s", what, fields[[1L]], inner))
  }
  key
}

# The type and Base64 fields of a key line, after any options.
.ssh_fields <- function(line) {
  words <- strsplit(line, "[ \t]+")[[1]]
  if (length(words) >= 2L && .ssh_type_word(words[[1L]])) {
    return(words[1:2])
  }
  # Skip the options: up to the first blank outside double quotes.
  chars <- strsplit(line, "")[[1]]
  quoted <- cumsum(chars == "\"") %% 2L == 1L
  blank <- which(chars %in% c(" ", "\t") & !quoted)
  if (!length(blank)) return(character(0))
  rest <- strsplit(trimws(substring(line, blank[[1L]])), "[ \t]+")[[1]]
  if (length(rest) >= 2L) rest[1:2] else character(0)
}

.ssh_type_word <- function(w) grepl("^(ssh-[a-z0-9]+|ecdsa-sha2-[a-z0-9]+|sk-[a-z0-9@.-]+)$", w)

# ---- openssh-key-v1 private keys -------------------------------------------------------------------

# The key of an "OPENSSH PRIVATE KEY" block (PROTOCOL.key in OpenSSH's sources): the magic, the
# cipher, KDF and its options, the number of keys, the public keys, then the private section.
.openssh_read <- function(text, private, what) {
  bad <- function(why = "is malformed") {
    .kav_abort(1L, arg = "x", detail = sprintf("%s is an OpenSSH private key that %s", what, why))
  }
  blob <- .pem_body(text, "OPENSSH PRIVATE KEY")
  magic <- c(charToRaw("openssh-key-v1"), as.raw(0L))
  if (is.null(blob) || length(blob) < 15L || !identical(blob[1:15], magic)) bad()
  fields <- blob[-(1:15)]
  on.exit(.kav_wipe(blob, fields))
  r <- .ssh_reader(fields)
  cipher <- r$text()
  kdf <- r$text()
  if (is.null(cipher) || is.null(kdf) || is.null(r$string())) bad()
  count <- r$u32()
  if (is.null(count)) bad()
  if (count != 1) bad(sprintf("holds %.0f keys; kavelin reads files of one key", count))
  public_blob <- r$string()
  secret <- r$string()
  on.exit(.kav_wipe(secret), add = TRUE)
  if (is.null(public_blob) || is.null(secret) || !r$done()) bad()
  type <- .ssh_reader(public_blob)$text()
  if (is.null(type)) bad()
  .ssh_known_type(type, what)
  # The public key is stored in the clear, also in an encrypted file.
  public <- .ssh_blob_key(public_blob, what)
  if (!private) return(public)
  if (cipher != "none" || kdf != "none") {
    .kav_abort(2L, arg = "x", detail = sprintf(paste0(
      "%s is an OpenSSH private key encrypted with a passphrase (%s, key derivation %s); ",
      "kavelin reads unencrypted OpenSSH keys, and password-protected keys in PKCS#8 form: ",
      "`ssh-keygen -p -m PKCS8 -f key` rewrites the file as PKCS#8 (give it a passphrase, then ",
      "read_key(path, password = ...) reads it)"), what, cipher, kdf))
  }
  key <- .openssh_private(secret, type, bad)
  if (!identical(.ssh_blob(key), public_blob)) bad("holds a private key that does not match its public key")
  key
}

# The private key in the private section: two equal check words, the key, its comment, and the
# padding 1, 2, 3, ... up to a multiple of 8 bytes.
.openssh_private <- function(secret, type, bad) {
  if (length(secret) %% 8L != 0L) bad()
  r <- .ssh_reader(secret)
  check1 <- r$u32()
  check2 <- r$u32()
  if (is.null(check1) || !identical(check1, check2)) bad("is corrupted (its check words differ)")
  if (!identical(r$text(), type)) bad("names another key type in its private section")
  if (type == "ssh-rsa") {
    parts <- list(n = r$mpint(), e = r$mpint(), d = r$mpint(), iqmp = r$mpint(), p = r$mpint(),
                  q = r$mpint())
  } else {
    parts <- list(curve = r$string(), point = r$string(), d = r$mpint())
  }
  comment <- r$string()
  pad <- r$rest()
  if (any(vapply(parts, is.null, TRUE)) || is.null(comment) ||
      !identical(pad, as.raw(seq_along(pad)))) {
    do.call(.kav_wipe, parts)
    bad()
  }
  on.exit(do.call(.kav_wipe, parts))
  if (type == "ssh-rsa") {
    der <- .rsa_private_der(parts)
    on.exit(.kav_wipe(der), add = TRUE)
    # The parser, unlike the raw import, checks every part of the key against the others
    # (the CRT values included), so a corrupted iqmp is refused here rather than at first use.
    res <- .Call(kavelin_pkey_parse, der, TRUE)
  } else {
    kind <- names(.ssh_types)[.ssh_types == type]
    size <- .ssh_scalar_bytes[[kind]]
    d <- parts$d
    if (d[1L] == as.raw(0L)) d <- d[-1L]
    if (length(d) > size) bad()
    scalar <- c(raw(size - length(d)), d)
    .kav_wipe(d)
    on.exit(.kav_wipe(scalar), add = TRUE)
    res <- .Call(kavelin_pkey_import, kind, TRUE, scalar)
  }
  if (!identical(res$status, 0L)) {
    bad(sprintf("holds an invalid key (%s)", .kav_status_messages[res$status + 1L]))
  }
  .new_key(res$value)
}

# PKCS#1 RSAPrivateKey from OpenSSH's n, e, d, iqmp, p and q: the CRT exponents d mod (p - 1)
# and d mod (q - 1) are computed here. p and q are odd, so p - 1 is p with its lowest bit cleared.
.rsa_private_der <- function(parts) {
  minus_one <- function(p) {
    p[length(p)] <- p[length(p)] & as.raw(0xFE)
    p
  }
  pm1 <- minus_one(parts$p)
  qm1 <- minus_one(parts$q)
  dp <- .bn_mod(parts$d, pm1)
  dq <- .bn_mod(parts$d, qm1)
  body <- c(.der_tlv(2L, as.raw(0L)), .der_tlv(2L, parts$n), .der_tlv(2L, parts$e),
            .der_tlv(2L, parts$d), .der_tlv(2L, parts$p), .der_tlv(2L, parts$q),
            .der_tlv(2L, dp), .der_tlv(2L, dq), .der_tlv(2L, parts$iqmp))
  out <- .der_tlv(0x30L, body)
  .kav_wipe(pm1, qm1, dp, dq, body)
  out
}

# a mod m for big-endian unsigned integers a and m > 0, as a DER INTEGER's content (minimal,
# positive). A bit-serial reduction over 24-bit limbs: each step doubles the remainder, adds the
# next bit of a and subtracts m when the remainder is not below it. The subtraction is always
# computed and the choice made by arithmetic, and the borrow is found with whole-vector steps, so
# the work of each step does not depend on the secret bits.
.bn_mod <- function(a, m) {
  base <- 16777216
  to_limbs <- function(x, n) {
    bits <- rev(as.integer(rawToBits(rev(x))))        # most significant first
    bits <- c(integer((24L - length(bits) %% 24L) %% 24L), bits)
    limbs <- rev(colSums(matrix(bits, nrow = 24L) * 2^(23:0)))  # least significant first
    c(limbs, numeric(n - length(limbs)))
  }
  size <- ceiling(length(m) * 8 / 24) + 1L
  ml <- to_limbs(m, size)
  bits <- rev(as.integer(rawToBits(rev(a))))
  r <- numeric(size)
  below <- c(0L, seq_len(size - 1L))
  for (bit in bits) {
    r <- r * 2
    r[1L] <- r[1L] + bit
    carry <- r %/% base
    r <- r - carry * base + c(0, carry[-size])
    diff <- r - ml
    last_nonzero <- cummax(seq_len(size) * (diff != 0))
    negative <- c(0, diff < 0)
    borrow <- c(0, negative[last_nonzero[-size] + 1L])
    t <- diff - borrow
    t <- t + base * (t < 0)
    keep <- negative[last_nonzero[size] + 1L]        # 1 when r < m
    r <- r * keep + t * (1 - keep)
  }
  bits[] <- 0L
  ml[] <- 0
  out <- as.raw(rev(c(outer(0:2, r, function(j, l) (l %/% 256^j) %% 256))))
  r[] <- 0
  nz <- which(out != as.raw(0L))
  res <- if (length(nz)) out[nz[1L]:length(out)] else as.raw(0L)
  if (res[1L] >= as.raw(0x80L)) res <- c(as.raw(0L), res)
  .kav_wipe(out)
  res
}

# ---- User functions ----------------------------------------------------------------------------------

#' OpenSSH keys and key fingerprints
#'
#' `read_pubkey()` reads OpenSSH public keys: a line as in `~/.ssh/id_ecdsa.pub` or
#' `authorized_keys` (`ssh-rsa`, `ecdsa-sha2-nistp256`, `-nistp384` or `-nistp521`, the Base64
#' key, and an optional comment; options such as `no-pty,command="..."` before the type are
#' skipped). From a file of several lines it takes the first key; blank lines and `#` comments
#' are skipped. A known_hosts line with a marker (`@cert-authority`, `@revoked`) is refused with
#' a message that names the marker. `read_key()` reads OpenSSH private keys (`-----BEGIN OPENSSH PRIVATE KEY-----`,
#' the form `ssh-keygen` writes) of these types, unencrypted. A key encrypted with a passphrase
#' is refused with the reason and the command that converts it to PKCS#8 (which `read_key()`
#' decrypts with `password =`); an `ssh-ed25519` key is refused because kavelin has no Ed25519.
#' For an RSA key the CRT exponents that PKCS#1 needs and OpenSSH does not store are computed
#' in R, and the native parser checks the whole key; the private parts are wiped in R's memory
#' after use.
#'
#' `write_ssh()` writes the public key of an RSA or ECDSA key as an OpenSSH public key line, as
#' `ssh-keygen` writes `.pub` files. X25519 keys have no SSH form.
#'
#' `key_fingerprint()` gives a key's fingerprint. `format = "hex"` is the digest of the key's
#' SubjectPublicKeyInfo DER as lower-case hex, as `openssl pkey -pubout -outform DER | sha256sum`
#' gives it. `format = "ssh"` is the fingerprint `ssh-keygen -l` prints: the digest of the SSH
#' public key blob in unpadded Base64 after the digest's name (`"SHA256:..."`); there is none for
#' X25519 keys.
#'
#' @param key A `kavelin_key`, or the path or PEM text of a key.
#' @param path `NULL`, or a file to write the line to.
#' @param comment `NULL`, or a comment for the end of the line (one line of text, such as
#'   `"alice@example.org"`).
#' @param algo The digest: `"sha1"`, `"sha256"`, `"sha384"` or `"sha512"`.
#' @param format `"hex"` or `"ssh"`.
#' @return `write_ssh()`: the line as a string (without a line feed), or the path invisibly.
#'   `key_fingerprint()`: a string.
#' @family keys
#' @seealso [read_key()]
#' @examples
#' key <- key_generate("p256")
#' line <- write_ssh(key, comment = "example")
#' line
#' pub <- read_pubkey(line)
#' key_fingerprint(pub, format = "ssh")
#' key_fingerprint(pub)
#' @export
write_ssh <- function(key, path = NULL, comment = NULL) {
  key <- .arg_key(key, "key")
  if (!is.null(comment) && (!.is_string(comment) || grepl("[\r\n]", comment))) {
    .arg_fail("comment", "NULL or a single string of one line")
  }
  if (!is.null(path) && !.is_string(path)) .arg_fail("path", "NULL or a single file path")
  blob <- .ssh_blob(key)
  line <- paste(c(.ssh_types[[.key_info(key)$type]], .b64_encode(blob),
                  if (!is.null(comment) && nzchar(comment)) comment), collapse = " ")
  if (is.null(path)) return(line)
  .write_file(.text_bytes(paste0(line, "\n")), path, private = FALSE)
  invisible(path)
}

#' @rdname write_ssh
#' @export
key_fingerprint <- function(key, algo = "sha256", format = c("hex", "ssh")) {
  key <- .arg_key(key, "key")
  algo <- .arg_choice(algo, "algo", .digest_names)
  format <- .arg_option(format, "format", c("hex", "ssh"))
  if (format == "hex") {
    return(.kav_hex(.digest_raw(.kav_value(.Call(kavelin_pkey_write, key, 3L, TRUE)), NULL, algo)))
  }
  digest <- .digest_raw(.ssh_blob(key), NULL, algo)
  paste0(toupper(algo), ":", .b64_encode(digest, padding = FALSE))
}
