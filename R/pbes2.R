# Password-protected private keys: PKCS#8 EncryptedPrivateKeyInfo with PBES2 (RFC 8018,
# PBKDF2-HMAC and AES-CBC) and OpenSSL's traditional encrypted PEM (Proc-Type and DEK-Info
# headers). The structures are read, the key derived and decrypted, and keys written natively
# (kavelin_key_decrypt, kavelin_key_write): the decrypted key, the derived key and the text of a
# written key never reach R. Here are the password, asked for when needed, and the messages.

# The key of an encrypted private key file. `bytes` is the file's raw content (PEM text or
# DER), `what` names it in messages ("`x` (path)"). The structure is checked before the password
# is asked for, so that a scheme kavelin does not read is said without a prompt.
.read_encrypted <- function(bytes, private, password, what) {
  res <- .Call(kavelin_key_decrypt, bytes, private, NULL)
  if (!identical(res$status, 0L)) .encrypted_fail(res, what)
  pw <- .key_password(password, what)
  on.exit(.kav_wipe(pw$wipe))
  res <- .Call(kavelin_key_decrypt, bytes, private, pw$bytes)
  if (!identical(res$status, 0L)) .encrypted_fail(res, what)
  .new_key(res$value)
}

.pbe_advice <- "convert it with `openssl pkcs8 -topk8 -v2 aes-256-cbc -in key.pem -out new.pem`"

# The error for a refused encrypted key: kavelin_key_decrypt's fault, worded.
.encrypted_fail <- function(res, x) {
  f <- res$fault
  if (is.null(f)) .kav_abort(res$status, arg = "x")
  name <- f$name
  oid <- sub("^OID ", "", name)
  named <- function(what) if (startsWith(name, "OID ")) paste(what, oid) else name
  if (f$reason == 34L) {
    .kav_abort(11L, arg = "password", extra_class = "kavelin_error_password", detail = sprintf(
      "wrong password, or %s is corrupted: it does not decrypt to a private key", x))
  }
  if (f$reason == 35L) {
    .kav_abort(2L, arg = "x", detail = sprintf(
      "%s decrypts to %s; kavelin has RSA, P-256, P-384, P-521 and X25519 keys", x,
      .alg_phrase(name)))
  }
  if (identical(res$where, 2L)) {
    why <- switch(as.character(f$reason),
      "36" = switch(name,
        "Proc-Type" = "without the header \"Proc-Type: 4,ENCRYPTED\"",
        "IV" = "whose DEK-Info IV is not 16 bytes of hex",
        "without a valid DEK-Info header"),
      "32" = sprintf(paste0("encrypted with %s; kavelin reads AES-128-CBC, AES-192-CBC and ",
                            "AES-256-CBC: %s"), .describe_input(name), .pbe_advice),
      "11" = , "22" = "whose body is not whole AES blocks",
      "whose Base64 body is malformed")
    .kav_abort(res$status, arg = "x",
               detail = sprintf("%s is an encrypted PEM private key %s", x, why))
  }
  if (identical(res$where, 1L) && f$reason %in% 1:5) {
    .kav_abort(1L, arg = "x", detail = sprintf("%s holds a malformed ENCRYPTED PRIVATE KEY block", x))
  }
  why <- switch(as.character(f$reason),
    "30" = sprintf("uses %s; kavelin reads PBES2 with PBKDF2 and AES-CBC: %s",
                   named("the scheme with OID"), .pbe_advice),
    "31" = sprintf("derives its key with %s; kavelin reads PBKDF2 only", named("the OID")),
    "32" = sprintf("is encrypted with %s; kavelin reads AES-128, AES-192 and AES-256 in CBC mode",
                   named("the cipher with OID")),
    "33" = sprintf(paste0("uses the PBKDF2 pseudorandom function with OID %s; kavelin reads HMAC ",
                          "with SHA-1, SHA-256, SHA-384 or SHA-512"), oid),
    "is malformed (not a valid PKCS#8 EncryptedPrivateKeyInfo)")
  .kav_abort(res$status, arg = "x",
             detail = sprintf("%s is an encrypted private key that %s", x, why))
}

# ---- The password -------------------------------------------------------------------------------

# The password's bytes, from a string, a raw vector or a function that gives one, or asked for
# when the session is interactive. list(bytes, wipe): `wipe` is the copy made here, which the
# caller wipes after use; the caller's own raw vector is never touched.
.key_password <- function(password, x) {
  if (is.null(password)) {
    if (!interactive()) {
      .kav_abort(1L, arg = "password", detail = sprintf(
        "%s is an encrypted private key: give its password as `password`", x))
    }
    password <- .ask_password(sprintf("Password for %s: ", gsub("`", "", x)))
  } else if (is.function(password)) {
    password <- if (length(formals(password))) password(sprintf("Password for %s: ", gsub("`", "", x)))
                else password()
  }
  if (is.raw(password)) return(list(bytes = password, wipe = NULL))
  if (!.is_string(password)) {
    .arg_fail("password", "a single string, a raw vector, or a function that returns one")
  }
  bytes <- .text_bytes(password)
  list(bytes = bytes, wipe = bytes)
}

# Asks for a password without echoing it: through the askpass package when it is installed
# (RStudio's dialog, the terminal or a graphical prompt), else through RStudio's own dialog when
# running there, else on a terminal with its echo turned off while a shell reads one line.
# Base R itself has no silent input: readline() echoes.
.ask_password <- function(prompt) {
  none <- function() .kav_abort(1L, arg = "password", detail = "no password was entered")
  if (requireNamespace("askpass", quietly = TRUE)) {
    pw <- askpass::askpass(prompt)
    if (is.null(pw)) none()
    return(pw)
  }
  if ("tools:rstudio" %in% search()) {
    ask <- get0(".rs.askForPassword", envir = as.environment("tools:rstudio"), inherits = FALSE)
    if (is.function(ask)) {
      pw <- ask(prompt)
      if (!.is_string(pw)) none()
      return(pw)
    }
  }
  .ask_password_terminal(prompt)
}

.ask_password_terminal <- function(prompt) {
  if (!isatty(stdin()) || .Platform$OS.type != "unix") {
    .kav_abort(1L, arg = "password", detail = paste0(
      "cannot ask for the password without echo here (install the askpass package, or give ",
      "`password` as a string or a function)"))
  }
  on.exit(cat("\n"))
  # The shell turns echo off before it shows the prompt, so nothing typed after the prompt can
  # be echoed; the trap turns echo back on however the shell ends, an interrupt included.
  script <- paste("trap 'stty echo' EXIT; trap 'exit 1' INT; stty -echo;",
                  "printf '%s' \"$KAVELIN_PROMPT\" >&2; IFS= read -r p || exit 1; printf '%s' \"$p\"")
  pw <- suppressWarnings(system2("/bin/sh", c("-c", shQuote(script)), stdout = TRUE,
                                 env = paste0("KAVELIN_PROMPT=", shQuote(prompt))))
  if (!is.null(attr(pw, "status"))) {
    .kav_abort(1L, arg = "password", detail = "no password was entered")
  }
  paste(pw, collapse = "\n")
}

# ---- Writing -------------------------------------------------------------------------------------

# write_pem() and write_der() with a password: the private key as an EncryptedPrivateKeyInfo
# (AES-256-CBC under a key from PBKDF2-HMAC-SHA256 with 600000 iterations and a 16-byte random
# salt), in PEM an ENCRYPTED PRIVATE KEY block; written natively (.write_key_native).
.write_encrypted <- function(key, info, path, format, password, pem = TRUE) {
  if (!info$private) {
    .kav_abort(1L, arg = "password", detail = "a public key is not encrypted; leave `password` NULL")
  }
  if (!is.null(format) && !identical(format, "pkcs8")) {
    .arg_fail("format", "\"pkcs8\" (or NULL) when a password is given")
  }
  if (!is.null(path) && !.is_string(path)) .arg_fail("path", "NULL or a single file path")
  pw <- .key_password(password, "the key")
  on.exit(.kav_wipe(pw$wipe))
  if (!length(pw$bytes)) {
    .kav_abort(1L, arg = "password", detail = paste0(
      "an empty password is no protection: give a password, or leave `password` NULL to ",
      "write the key unencrypted"))
  }
  .write_key_native(key, if (pem) 8L else 7L, pw$bytes, path)
}
