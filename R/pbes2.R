# Password-protected private keys in PKCS#8 form: EncryptedPrivateKeyInfo with PBES2 (RFC 8018),
# PBKDF2-HMAC as the key derivation and AES-CBC as the cipher. Reading and writing are byte layout
# over pbkdf2() and the AES-CBC routine; the derived key and the plain PrivateKeyInfo are wiped
# as soon as they have served.

# The key of an encrypted private key that kavelin_key_read handed back: bytes are its PEM
# block (PKCS#8 ENCRYPTED PRIVATE KEY, or a traditional block with a Proc-Type header) or its
# DER; `what` names the input in messages.
.read_encrypted <- function(bytes, private, password, what) {
  if (length(bytes) && bytes[1L] == as.raw(0x30L)) return(.pbes2_read(bytes, password, private, what))
  text <- rawToChar(bytes)
  if (grepl("-----BEGIN ENCRYPTED PRIVATE KEY-----", text, fixed = TRUE)) {
    der <- .pem_body(text, "ENCRYPTED PRIVATE KEY")
    if (is.null(der)) {
      .kav_abort(1L, arg = "x", detail = sprintf("%s holds a malformed ENCRYPTED PRIVATE KEY block", what))
    }
    return(.pbes2_read(der, password, private, what))
  }
  if (!validUTF8(text)) {
    .kav_abort(1L, arg = "x", detail = sprintf(paste0(
      "%s is an encrypted PEM private key that is malformed (headers, a blank line, then ",
      "Base64)"), what))
  }
  .pem_traditional_read(text, password, private, what)
}

.oid_pbes2 <- "1.2.840.113549.1.5.13"
.oid_pbkdf2 <- "1.2.840.113549.1.5.12"
.pbes2_prfs <- c("1.2.840.113549.2.7" = "sha1", "1.2.840.113549.2.9" = "sha256",
                 "1.2.840.113549.2.10" = "sha384", "1.2.840.113549.2.11" = "sha512")
.pbes2_ciphers <- c("2.16.840.1.101.3.4.1.2" = 16L, "2.16.840.1.101.3.4.1.22" = 24L,
                    "2.16.840.1.101.3.4.1.42" = 32L)
# Password-based schemes kavelin does not read, named in the refusal.
.pbe_others <- c(
  "1.2.840.113549.1.5.3" = "PBES1 with MD5 and DES", "1.2.840.113549.1.5.10" = "PBES1 with SHA-1 and DES",
  "1.2.840.113549.1.5.6" = "PBES1 with MD5 and RC2", "1.2.840.113549.1.5.11" = "PBES1 with SHA-1 and RC2",
  "1.2.840.113549.1.12.1.3" = "PKCS#12 PBE with SHA-1 and 3-key triple DES",
  "1.2.840.113549.1.12.1.4" = "PKCS#12 PBE with SHA-1 and 2-key triple DES",
  "1.2.840.113549.1.12.1.1" = "PKCS#12 PBE with SHA-1 and RC4",
  "1.2.840.113549.1.12.1.6" = "PKCS#12 PBE with SHA-1 and RC2",
  "1.2.840.113549.3.7" = "triple DES in CBC mode", "1.3.14.3.2.7" = "DES in CBC mode",
  "1.2.840.113549.3.2" = "RC2 in CBC mode", "1.2.840.113549.1.9.16.3.9" = "scrypt",
  "1.2.392.200011.61.1.1.1.2" = "Camellia-128 in CBC mode",
  "1.2.392.200011.61.1.1.1.4" = "Camellia-256 in CBC mode")

# The iteration count write_pem() uses: OWASP's 2023 figure for PBKDF2-HMAC-SHA256. It costs
# about 0.2 to 0.6 seconds on a current machine for each write and each read, which a key file
# read once per session bears, and it multiplies the work of guessing a password by 300 over
# the 2048 that `openssl` and Python's cryptography still write.
.pbes2_iterations <- 600000

# ---- Reading ------------------------------------------------------------------------------------

# The parameters of an EncryptedPrivateKeyInfo, checked: list(salt, iterations, prf, key_size, iv,
# data). A structure this reader does not take is an error that names what it is.
.pbes2_parse <- function(der, x) {
  fail <- function(why, status = 1L) {
    .kav_abort(status, arg = "x", detail = sprintf("%s is an encrypted private key that %s", x, why))
  }
  malformed <- function() fail("is malformed (not a valid PKCS#8 EncryptedPrivateKeyInfo)")
  top <- if (length(der) >= 2L && der[1L] == as.raw(0x30)) .der_at(der, 1, length(der))
  if (is.null(top) || top$end != length(der)) malformed()
  kids <- .der_kids(der, top, 3L)
  if (length(kids) != 2L || !identical(.der_tags(kids), c(0x30L, 4L))) malformed()
  alg <- .der_kids(der, kids[[1L]], 3L)
  oid <- if (length(alg)) .der_oid(der, alg[[1L]])
  if (is.null(oid)) malformed()
  if (oid != .oid_pbes2) {
    name <- if (oid %in% names(.pbe_others)) .pbe_others[[oid]] else paste("the scheme with OID", oid)
    fail(sprintf(paste0(
      "uses %s; kavelin reads PBES2 with PBKDF2 and AES-CBC: convert it with ",
      "`openssl pkcs8 -topk8 -v2 aes-256-cbc -in key.pem -out new.pem`"), name), 2L)
  }
  seq <- function(el, max = 3L) if (!is.null(el) && el$tag == 0x30L) .der_kids(der, el, max)
  params <- if (length(alg) == 2L) seq(alg[[2L]])
  if (length(params) != 2L) malformed()
  kdf <- seq(params[[1L]])
  enc <- seq(params[[2L]])
  kdf_oid <- if (length(kdf)) .der_oid(der, kdf[[1L]])
  enc_oid <- if (length(enc)) .der_oid(der, enc[[1L]])
  if (is.null(kdf_oid) || is.null(enc_oid)) malformed()
  if (kdf_oid != .oid_pbkdf2) {
    name <- if (kdf_oid %in% names(.pbe_others)) .pbe_others[[kdf_oid]] else paste("the OID", kdf_oid)
    fail(sprintf("derives its key with %s; kavelin reads PBKDF2 only", name), 2L)
  }
  if (!enc_oid %in% names(.pbes2_ciphers)) {
    name <- if (enc_oid %in% names(.pbe_others)) .pbe_others[[enc_oid]] else paste("the cipher with OID", enc_oid)
    fail(sprintf("is encrypted with %s; kavelin reads AES-128, AES-192 and AES-256 in CBC mode",
                 name), 2L)
  }
  kp <- if (length(kdf) == 2L) seq(kdf[[2L]], 5L)
  if (length(kp) < 2L || length(kp) > 4L || kp[[1L]]$tag != 4L || kp[[2L]]$tag != 2L) malformed()
  salt <- .der_bytes(der, kp[[1L]])
  iterations <- .der_uint(der, kp[[2L]])
  if (is.na(iterations) || iterations < 1 || iterations > 4294967295) malformed()
  key_size <- .pbes2_ciphers[[enc_oid]]
  prf <- "sha1"  # the default of RFC 8018
  for (k in kp[-(1:2)]) {
    if (k$tag == 2L) {
      if (!identical(.der_uint(der, k), as.double(key_size))) malformed()
    } else if (k$tag == 0x30L) {
      p <- seq(k)
      p_oid <- if (length(p)) .der_oid(der, p[[1L]])
      # The parameters of an HMAC are NULL or absent.
      if (is.null(p_oid) || (length(p) == 2L && !identical(.der_bytes(der, p[[2L]]), raw(0))) ||
          (length(p) == 2L && p[[2L]]$tag != 5L) || length(p) > 2L) {
        malformed()
      }
      if (!p_oid %in% names(.pbes2_prfs)) {
        fail(sprintf("uses the PBKDF2 pseudorandom function with OID %s; kavelin reads HMAC with SHA-1, SHA-256, SHA-384 or SHA-512",
                     p_oid), 2L)
      }
      prf <- .pbes2_prfs[[p_oid]]
    } else {
      malformed()
    }
  }
  if (length(enc) != 2L || enc[[2L]]$tag != 4L) malformed()
  iv <- .der_bytes(der, enc[[2L]])
  data <- .der_bytes(der, kids[[2L]])
  if (length(iv) != 16L || length(data) == 0L || length(data) %% 16L != 0L) malformed()
  list(salt = salt, iterations = iterations, prf = prf, key_size = key_size, iv = iv, data = data)
}

# The content bytes of a DER element.
.der_bytes <- function(b, el) if (el$end < el$start) raw(0) else b[el$start:el$end]

# A non-negative INTEGER of up to 6 bytes as a double, NA otherwise.
.der_uint <- function(b, el) {
  if (el$tag != 2L || el$end < el$start) return(NA_real_)
  v <- as.integer(.der_bytes(b, el))
  if (v[1L] >= 128L || (length(v) > 1L && v[1L] == 0L && v[2L] < 128L)) return(NA_real_)
  if (length(v) > 7L || (length(v) == 7L && v[1L] != 0L)) return(NA_real_)
  sum(v * 256^(rev(seq_along(v)) - 1))
}

# The key of an EncryptedPrivateKeyInfo (DER bytes) under the password.
.pbes2_read <- function(der, password, private, x) {
  p <- .pbes2_parse(der, x)
  pw <- .key_password(password, x)
  on.exit(.kav_wipe(pw$wipe))
  key <- .Call(kavelin_pbkdf2, pw$bytes, p$salt, p$iterations, as.double(p$key_size), p$prf)
  key <- .kav_value(key)
  plain <- .Call(kavelin_aes_cbc, p$data, key, p$iv, "decrypt-pkcs7")
  .kav_wipe(key)
  .decrypted_key(plain, private, x)
}

# The key in a decrypted PKCS#8 or traditional structure (the routine's list(status, value)).
# Wrong padding, and plain bytes that do not parse as a private key, mean a wrong password (or
# altered bytes: the two cannot be told apart); the plain bytes are wiped in every case.
.decrypted_key <- function(res, private, x) {
  plain <- res$value
  on.exit(.kav_wipe(plain))
  wrong <- function() {
    .kav_abort(11L, arg = "password", extra_class = "kavelin_error_password", detail = sprintf(
      "wrong password, or %s is corrupted: it does not decrypt to a private key", x))
  }
  if (!identical(res$status, 0L)) wrong()
  parsed <- .Call(kavelin_pkey_parse, plain, TRUE)
  if (!identical(parsed$status, 0L)) {
    kind <- tryCatch(.der_kind(plain), error = function(e) list(kind = "unknown"))
    # A key that decrypted but is of a kind kavelin does not have says so.
    if (identical(parsed$status, 2L) && identical(kind$kind, "key") && identical(kind$part, "private")) {
      .kav_abort(2L, arg = "x", detail = sprintf("%s decrypts to %s; %s", x, .alg_phrase(kind$alg),
                                                 "kavelin has RSA, P-256, P-384, P-521 and X25519 keys"))
    }
    wrong()
  }
  key <- .new_key(parsed$value)
  # CBC has no integrity: altered ciphertext can decrypt to a structure that parses, since the
  # backend's parser skips what it does not expect after the fields it needs. The native parser
  # checks an RSA key's parts against each other; an EC key's structure is checked here to be
  # exactly what the formats allow, and the key against the public point stored beside it.
  if (.key_info(key)$type %in% c("p256", "p384", "p521")) {
    point <- .stored_ec_point(plain)
    if (identical(point, FALSE) ||
        (!is.null(point) && !identical(point, .kav_value(.Call(kavelin_pkey_export, key, TRUE))))) {
      wrong()
    }
  }
  if (private) key else key_public(key)
}

# The public point stored in an EC private key, PKCS#8 PrivateKeyInfo or SEC1 ECPrivateKey (its
# optional [1] BIT STRING); NULL when there is none, FALSE when the structure is not exactly one
# of these (trailing bytes, elements out of order or of other tags).
.stored_ec_point <- function(b, depth = 0L) {
  top <- if (length(b) >= 2L && b[1L] == as.raw(0x30L)) .der_at(b, 1, length(b))
  if (is.null(top) || top$end != length(b)) return(FALSE)
  kids <- .der_kids(b, top, 8L)
  if (!length(kids) || kids[[length(kids)]]$end != top$end) return(FALSE)
  tags <- .der_tags(kids)
  if (depth == 0L && length(tags) >= 3L && identical(tags[1:3], c(2L, 0x30L, 4L))) {
    if (!all(diff(c(tags[-(1:3)], 0x82L)) > 0L) || !all(tags[-(1:3)] %in% c(0xA0L, 0x81L, 0xA1L))) {
      return(FALSE)  # PKCS#8: attributes [0] and the v2 public key [1] may follow, in order
    }
    inner <- .der_bytes(b, kids[[3L]])
    on.exit(.kav_wipe(inner))
    return(.stored_ec_point(inner, 1L))
  }
  if (length(tags) < 2L || !identical(tags[1:2], c(2L, 4L))) return(FALSE)
  rest <- tags[-(1:2)]
  if (!all(rest %in% c(0xA0L, 0xA1L)) || is.unsorted(rest, strictly = TRUE)) return(FALSE)
  for (k in kids[tags == 0xA1L]) {
    bits <- .der_at(b, k$start, k$end)
    if (is.null(bits) || bits$tag != 3L || bits$end != k$end || bits$end <= bits$start ||
        b[bits$start] != as.raw(0L)) {
      return(FALSE)
    }
    return(b[(bits$start + 1):bits$end])
  }
  NULL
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

# A DER element from its tag and content.
.der_tlv <- function(tag, content) {
  n <- length(content)
  len <- if (n < 128L) as.raw(n) else {
    bytes <- as.raw(rev((n %/% 256^(0:3)) %% 256))
    bytes <- bytes[which(bytes != as.raw(0L))[1L]:4L]
    c(as.raw(0x80L + length(bytes)), bytes)
  }
  c(as.raw(tag), len, content)
}

.der_oid_bytes <- function(oid) {
  arcs <- as.numeric(strsplit(oid, ".", fixed = TRUE)[[1]])
  arcs <- c(arcs[1L] * 40 + arcs[2L], arcs[-(1:2)])
  body <- unlist(lapply(arcs, function(a) {
    digits <- a %% 128
    while (a >= 128) {
      a <- a %/% 128
      digits <- c(a %% 128 + 128, digits)
    }
    digits
  }))
  .der_tlv(6L, as.raw(body))
}

.der_uint_bytes <- function(n) {
  bytes <- as.raw(rev((n %/% 256^(0:5)) %% 256))
  bytes <- bytes[min(which(bytes != as.raw(0L)), 6L):6L]
  if (bytes[1L] >= as.raw(0x80L)) bytes <- c(as.raw(0L), bytes)
  .der_tlv(2L, bytes)
}

# The DER of an EncryptedPrivateKeyInfo holding the key's PKCS#8 PrivateKeyInfo, encrypted with
# AES-256-CBC under a key from PBKDF2-HMAC-SHA256 with a 16-byte random salt.
.pbes2_der <- function(key, password, iterations) {
  pw <- .key_password(password, "the key")
  on.exit(.kav_wipe(pw$wipe))
  if (!length(pw$bytes)) {
    .kav_abort(1L, arg = "password", detail = paste0(
      "an empty password is no protection: give a password, or leave `password` NULL to ",
      "write the key unencrypted"))
  }
  salt <- rand_bytes(16)
  iv <- rand_bytes(16)
  dk <- .kav_value(.Call(kavelin_pbkdf2, pw$bytes, salt, iterations, 32, "sha256"))
  plain <- .kav_value(.Call(kavelin_pkey_write, key, 3L, FALSE))
  sealed <- .Call(kavelin_aes_cbc, plain, dk, iv, "encrypt-pkcs7")
  .kav_wipe(plain, dk)
  ct <- .kav_value(sealed)
  null <- as.raw(c(5L, 0L))
  kdf <- .der_tlv(0x30L, c(.der_oid_bytes(.oid_pbkdf2), .der_tlv(0x30L, c(
    .der_tlv(4L, salt), .der_uint_bytes(iterations),
    .der_tlv(0x30L, c(.der_oid_bytes("1.2.840.113549.2.9"), null))))))
  enc <- .der_tlv(0x30L, c(.der_oid_bytes("2.16.840.1.101.3.4.1.42"), .der_tlv(4L, iv)))
  alg <- .der_tlv(0x30L, c(.der_oid_bytes(.oid_pbes2), .der_tlv(0x30L, c(kdf, enc))))
  .der_tlv(0x30L, c(alg, .der_tlv(4L, as.vector(ct))))
}

# PEM text (RFC 7468): Base64 in lines of 64 characters between the BEGIN and END lines.
.pem_armor <- function(der, label) {
  b64 <- .b64_encode(der)
  starts <- seq.int(1L, max(nchar(b64), 1L), by = 64L)
  paste0("-----BEGIN ", label, "-----\n",
         paste0(substring(b64, starts, starts + 63L), "\n", collapse = ""),
         "-----END ", label, "-----\n")
}

# write_pem() and write_der() with a password: the private key as an EncryptedPrivateKeyInfo,
# in PEM an ENCRYPTED PRIVATE KEY block.
.write_encrypted <- function(key, info, path, format, password, pem = TRUE) {
  if (!info$private) {
    .kav_abort(1L, arg = "password", detail = "a public key is not encrypted; leave `password` NULL")
  }
  if (!is.null(format) && !identical(format, "pkcs8")) {
    .arg_fail("format", "\"pkcs8\" (or NULL) when a password is given")
  }
  if (!is.null(path) && !.is_string(path)) .arg_fail("path", "NULL or a single file path")
  der <- .pbes2_der(key, password, .pbes2_iterations)
  out <- if (pem) .pem_armor(der, "ENCRYPTED PRIVATE KEY") else der
  if (is.null(path)) return(out)
  .write_file(if (pem) charToRaw(out) else out, path, private = TRUE)
  invisible(path)
}

# ---- A small DER walk --------------------------------------------------------------------------

# The element whose header starts at `pos` (1-based) and that ends by `end`: list(tag, start,
# end) with its content at [start, end], or NULL when the header is malformed or overruns.
.der_at <- function(b, pos, end) {
  if (pos + 1 > end) return(NULL)
  tag <- as.integer(b[pos])
  if (bitwAnd(tag, 31L) == 31L) return(NULL)
  len <- as.integer(b[pos + 1])
  start <- pos + 2
  if (len >= 128L) {
    k <- len - 128L
    if (k < 1L || k > 4L || start + k - 1 > end) return(NULL)
    len <- sum(as.numeric(as.integer(b[start:(start + k - 1)])) * 256^((k - 1):0))
    start <- start + k
  }
  if (start + len - 1 > end) return(NULL)
  list(tag = tag, start = start, end = start + len - 1)
}

# The first `max` elements inside a constructed element, or NULL when they do not parse.
.der_kids <- function(b, el, max = 10L) {
  if (is.null(el) || bitwAnd(el$tag, 32L) == 0L) return(NULL)
  kids <- list()
  pos <- el$start
  while (pos <= el$end && length(kids) < max) {
    kid <- .der_at(b, pos, el$end)
    if (is.null(kid)) return(NULL)
    kids[[length(kids) + 1L]] <- kid
    pos <- kid$end + 1
  }
  kids
}

.der_tags <- function(kids) vapply(kids, function(k) k$tag, 0L)

# An OBJECT IDENTIFIER in dotted form, or NULL.
.der_oid <- function(b, el) {
  if (is.null(el) || el$tag != 6L || el$end < el$start || el$end - el$start > 40) return(NULL)
  v <- as.integer(b[el$start:el$end])
  if (v[length(v)] >= 128L) return(NULL)
  arcs <- numeric()
  acc <- 0
  for (x in v) {
    acc <- acc * 128 + bitwAnd(x, 127L)
    if (x < 128L) {
      arcs <- c(arcs, acc)
      acc <- 0
    }
  }
  top <- min(arcs[1L] %/% 40, 2)
  paste(format(c(top, arcs[1L] - 40 * top, arcs[-1L]), scientific = FALSE, trim = TRUE),
        collapse = ".")
}

.oid_algs <- c(
  "1.2.840.113549.1.1.1" = "rsa", "1.2.840.113549.1.1.10" = "RSA-PSS", "1.2.840.10045.2.1" = "ec",
  "1.3.132.1.12" = "ECDH-only EC", "1.3.101.110" = "x25519", "1.3.101.111" = "X448",
  "1.3.101.112" = "Ed25519", "1.3.101.113" = "Ed448", "1.2.840.10040.4.1" = "DSA",
  "1.2.840.113549.1.3.1" = "DH", "1.2.840.10046.2.1" = "X9.42 DH", "1.2.156.10197.1.301" = "SM2")
.oid_curves <- c(
  "1.2.840.10045.3.1.7" = "p256", "1.3.132.0.34" = "p384", "1.3.132.0.35" = "p521",
  "1.3.132.0.10" = "secp256k1", "1.3.132.0.31" = "secp192k1", "1.3.132.0.32" = "secp224k1",
  "1.3.132.0.33" = "P-224", "1.2.840.10045.3.1.1" = "P-192", "1.2.156.10197.1.301" = "SM2",
  setNames(paste0("brainpoolP", rep(c(160, 192, 224, 256, 320, 384, 512), each = 2),
                  c("r1", "t1")),
           paste0("1.3.36.3.3.2.8.1.1.", 1:14)))

# The algorithm named by an AlgorithmIdentifier (a SEQUENCE of an OID and its parameters), with
# the curve for EC keys: a name of .key_labels, or a common name for what kavelin does not have.
.der_alg <- function(b, el) {
  kids <- .der_kids(b, el, 2L)
  oid <- if (length(kids)) .der_oid(b, kids[[1L]])
  if (is.null(oid)) return(NULL)
  alg <- if (oid %in% names(.oid_algs)) .oid_algs[[oid]] else paste("OID", oid)
  if (alg == "ec" && length(kids) == 2L) alg <- .der_curve(b, kids[[2L]])
  alg
}

.der_curve <- function(b, el) {
  if (el$tag == 0x30L) return("explicit")
  oid <- .der_oid(b, el)
  if (is.null(oid)) return("ec")
  if (oid %in% names(.oid_curves)) {
    curve <- .oid_curves[[oid]]
    return(if (curve %in% names(.key_labels)) curve else paste("curve", curve))
  }
  sprintf("curve with OID %s", oid)
}

.der_int_is <- function(b, el, value) {
  el$tag == 2L && el$end == el$start && as.integer(b[el$start]) == value
}

# What a DER structure is, from its outer shape (see .key_kind for the result).
.der_kind <- function(b) {
  unknown <- list(kind = "unknown")
  top <- if (length(b) >= 2L && b[1L] == as.raw(0x30)) .der_at(b, 1, length(b))
  kids <- .der_kids(b, top)
  if (length(kids) < 2L) return(unknown)
  tags <- .der_tags(kids)
  sub_kids <- function(i) .der_kids(b, kids[[i]])
  if (tags[[1L]] == 2L && tags[[2L]] == 0x30L && length(tags) >= 3L && tags[[3L]] == 4L) {
    return(list(kind = "key", part = "private", alg = .der_alg(b, kids[[2L]])))  # PKCS#8
  }
  if (length(tags) == 2L && tags[[1L]] == 0x30L && tags[[2L]] == 4L && !is.null(.der_alg(b, kids[[1L]]))) {
    return(list(kind = "encrypted"))  # EncryptedPrivateKeyInfo
  }
  if (length(tags) == 2L && tags[[1L]] == 0x30L && tags[[2L]] == 3L) {
    alg <- .der_alg(b, kids[[1L]])  # SubjectPublicKeyInfo
    return(if (is.null(alg)) unknown else list(kind = "key", part = "public", alg = alg))
  }
  if (length(tags) == 3L && all(tags == c(0x30L, 0x30L, 3L))) {
    tbs_kids <- sub_kids(1L)
    tbs <- .der_tags(tbs_kids)  # Certificate or CertificationRequest
    if (length(tbs) >= 6L && tbs[[1L]] %in% c(0xA0L, 2L)) {
      at <- if (tbs[[1L]] == 0xA0L) 7L else 6L  # the SubjectPublicKeyInfo, after the subject
      spki <- if (length(tbs_kids) >= at) .der_kids(b, tbs_kids[[at]], 2L)
      return(list(kind = "certificate", alg = if (length(spki)) .der_alg(b, spki[[1L]])))
    }
    if (length(tbs) >= 3L && tbs[[1L]] == 2L) return(list(kind = "request"))
    return(unknown)
  }
  if (.der_int_is(b, kids[[1L]], 1L) && tags[[2L]] == 4L) {
    alg <- "ec"  # ECPrivateKey: the curve is in the optional [0]
    for (k in kids[-(1:2)]) {
      inner <- if (k$tag == 0xA0L) .der_at(b, k$start, k$end)
      if (!is.null(inner)) alg <- .der_curve(b, inner)
    }
    return(list(kind = "key", part = "private", alg = alg))
  }
  if (all(tags == 2L)) {
    n <- length(tags)
    if (n >= 9L && .der_int_is(b, kids[[1L]], 0L)) return(list(kind = "key", part = "private", alg = "rsa"))
    if (n == 6L && .der_int_is(b, kids[[1L]], 0L)) return(list(kind = "key", part = "private", alg = "DSA"))
    if (n == 2L) return(list(kind = "key", part = "public", alg = "rsa"))
  }
  unknown
}

# The DER bytes of the first PEM block with this label, or NULL.
.pem_body <- function(text, label) {
  begin <- paste0("-----BEGIN ", label, "-----")
  from <- regexpr(begin, text, fixed = TRUE, useBytes = TRUE)
  rest <- substring(text, from + nchar(begin, "bytes"))
  to <- regexpr("-----END ", rest, fixed = TRUE, useBytes = TRUE)
  if (to < 0L) return(NULL)
  lines <- strsplit(substr(rest, 1L, to - 1L), "[\r\n]+", useBytes = TRUE)[[1]]
  lines <- trimws(lines[!grepl(":", lines, fixed = TRUE)])  # RFC 1421 and RFC 4716 headers
  tryCatch(base64_decode(lines), kavelin_error = function(e) NULL)
}
