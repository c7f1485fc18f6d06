# Key files in forms that the native parser does not read, recognised before it is asked:
# password-protected private keys (PKCS#8 with PBES2, traditional encrypted PEM) and OpenSSH keys.
# Each form is read in a file of its own (pbes2.R, ssh.R); NULL means the
# bytes are none of these and go to the native parser.
.read_key_forms <- function(bytes, private, password) {
  path <- attr(bytes, "path", exact = TRUE)
  what <- if (is.null(path)) "`x`" else sprintf("`x` (%s)", .describe_input(path))
  text <- if (length(bytes) && !any(bytes == as.raw(0L))) rawToChar(bytes) else ""
  if (nzchar(text) && !validUTF8(text)) text <- ""
  if (.ssh_line(text) && !grepl("-----BEGIN", text, fixed = TRUE)) {
    return(.ssh_read_line(text, private, what))
  }
  # A block of these labels is read wherever it stands (after a certificate, say).
  has <- function(label) grepl(paste0("-----BEGIN ", label, "-----"), text, fixed = TRUE)
  pem <- grepl("-----BEGIN ", text, fixed = TRUE)
  if (has("OPENSSH PRIVATE KEY")) return(.openssh_read(text, private, what))
  # Encrypted private keys are decrypted for read_key() only; read_pubkey() refuses them with
  # the advice to use read_key().
  if (!private) return(NULL)
  if (has("ENCRYPTED PRIVATE KEY") || (pem && grepl("Proc-Type:[ \t]*4,[ \t]*ENCRYPTED", text))) {
    return(.read_encrypted(bytes, private, password, what))
  }
  kind <- if (!pem) tryCatch(.der_kind(as.vector(bytes))$kind, error = function(e) "")
  if (identical(kind, "encrypted")) {
    return(.read_encrypted(bytes, private, password, what))
  }
  NULL
}
