# OpenSSH keys: public key lines ("ssh-rsa AAAA... comment", as in authorized_keys and .pub
# files), unencrypted "openssh-key-v1" private keys, the SSH public key blob (RFC 4253 and RFC
# 5656) behind both, and its fingerprint. Reading is native (kavelin_key_read); what is here
# words its refusals and writes lines and fingerprints.

.ssh_types <- c(rsa = "ssh-rsa", p256 = "ecdsa-sha2-nistp256", p384 = "ecdsa-sha2-nistp384",
                p521 = "ecdsa-sha2-nistp521")

# The SSH public key blob of a key: RFC 4253's "ssh-rsa" (e, n) or RFC 5656's ECDSA (curve, Q).
.ssh_blob <- function(key, arg = "key") {
  .ssh_capable(key, arg)
  .kav_value(.Call(kavelin_ssh_blob, key))
}

# Refuses a key that has no SSH form (X25519).
.ssh_capable <- function(key, arg) {
  if (!.key_info(key)$type %in% names(.ssh_types)) {
    .kav_abort(2L, arg = arg, detail = sprintf(paste0(
      "`%s` is an X25519 key, which has no SSH form: SSH keys are RSA, ECDSA (P-256, P-384, ",
      "P-521) or Ed25519"), arg))
  }
  invisible(key)
}

# Words the refusal of an OpenSSH reader (kavelin_key_read's info: reader "ssh_line" or
# "openssh", and the fault that says why); `what` names the input.
.ssh_refusal <- function(status, info, what) {
  f <- info$fault
  reason <- if (is.null(f)) 0L else f$reason
  fail <- function(st, fmt, ...) .kav_abort(st, arg = "x", detail = sprintf(fmt, what, ...))
  if (reason == 12L) {
    fail(2L, paste0(
      "%s is an OpenSSH key of the type %s%s, which kavelin does not have; kavelin reads ssh-rsa ",
      "and ecdsa-sha2-nistp256/384/521 keys"), .describe_input(f$name),
      if (is.null(info$alg)) "" else sprintf(" (%s)", info$alg))
  }
  if (reason == 0L) {
    fail(status, "%s cannot be read as an OpenSSH key (%s)", .kav_status_messages[status + 1L])
  }
  if (identical(info$reader, "ssh_line")) {
    type <- if (isTRUE(info$alg %in% names(.ssh_types))) .ssh_types[[info$alg]] else "SSH"
    switch(as.character(reason),
      "23" = fail(1L, paste0(
        "%s is a known_hosts line with the marker %s, which says how the key after it is to be ",
        "trusted, not a plain key line: give read_pubkey() the key alone (its type, the Base64 ",
        "key and an optional comment)"), .describe_input(f$name)),
      "14" = fail(1L, "%s holds an OpenSSH public key; read it with read_pubkey()"),
      "15" = fail(1L, "%s names the type %s but its key is of the type %s", f$name, f$name2),
      "20" = fail(status, "%s is not a valid %s key (%s)", type, .kav_status_messages[status + 1L]),
      "11" = , "22" = fail(1L, "%s is not a valid SSH public key"),
      fail(1L, "%s is not an OpenSSH public key line (type, Base64 key, optional comment)"))
  }
  if (reason == 17L) {
    fail(2L, paste0(
      "%s is an OpenSSH private key encrypted with a passphrase (%s, key derivation %s); ",
      "kavelin reads unencrypted OpenSSH keys, and password-protected keys in PKCS#8 form: ",
      "`ssh-keygen -p -m PKCS8 -f key` rewrites the file as PKCS#8 (give it a passphrase, then ",
      "read_key(path, password = ...) reads it)"), f$name, f$name2)
  }
  why <- switch(as.character(reason),
    "16" = sprintf("holds %.0f keys; kavelin reads files of one key", f$count),
    "18" = "is corrupted (its check words differ)",
    "19" = "names another key type in its private section",
    "20" = sprintf("holds an invalid key (%s)", .kav_status_messages[status + 1L]),
    "21" = "holds a private key that does not match its public key",
    "is malformed")
  fail(1L, "%s is an OpenSSH private key that %s", why)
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
#' natively, and the native parser checks the whole key; the key file never passes through R's
#' memory.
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
  .ssh_capable(key, "key")
  line <- .kav_value(.Call(kavelin_ssh_line_write, key,
                           if (!is.null(comment) && nzchar(comment)) enc2utf8(comment)))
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
