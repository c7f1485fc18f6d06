# Keys as objects of class kavelin_key: reading, generating, writing, raw import and export.

.key_types <- c("rsa", "p256", "p384", "p521", "x25519")
.key_labels <- c(rsa = "RSA", p256 = "P-256", p384 = "P-384", p521 = "P-521", x25519 = "X25519")

# ---- Key objects -------------------------------------------------------------------------------
#
# A kavelin_key is the external pointer that owns the native key. The pointer means nothing
# outside the process that made it: saveRDS() and a PSOCK worker give back an empty one. So the
# object also carries, as attributes, what R needs without the native key: its description
# (type, bits, private) for printing, and for a public key its SubjectPublicKeyInfo DER, from
# which the key is parsed again the first time it is used where the pointer is empty. The
# revived key is kept in an environment attribute, so that it is parsed once per object (an
# environment is shared by every copy of the object, and serialised with it; a revived pointer
# that travels again is simply empty on the other side). A private key carries nothing secret
# and cannot come back: its material never leaves the native memory of the session that holds it.
# A forked child (parallel::mclapply) has a copy of that memory, so there the pointer works as is.

.new_key <- function(xptr, spki = NULL) {
  info <- .kav_value(.Call(kavelin_pkey_info, xptr))
  if (!info$private && is.null(spki)) spki <- .kav_value(.Call(kavelin_pkey_write, xptr, 3L, TRUE))
  structure(xptr, class = "kavelin_key", kavelin_info = info,
            kavelin_spki = if (!info$private) spki,
            kavelin_cache = new.env(parent = emptyenv()))
}

# Whether a value holds a native key of this session (the routine answers a status for anything
# else: NULL, an empty or foreign pointer).
.key_live <- function(x) identical(.Call(kavelin_pkey_info, x)$status, 0L)

# The live key of a kavelin_key argument: the object itself, or the key revived from its
# SubjectPublicKeyInfo. A private key from another session is an error that says what to do.
# A key given as a file path or PEM text is read as read_key() (`private = TRUE`) or
# read_pubkey() (`private = FALSE`) read it; with `private = NA` a private key is read as such
# and a public key (or certificate) as a public key.
.arg_key <- function(x, arg, private = NA) {
  if (is.character(x)) return(.key_from_text(x, arg, private))
  if (!inherits(x, "kavelin_key") || typeof(x) != "externalptr") {
    .arg_fail(arg, "a kavelin_key, or the path or PEM text of a key")
  }
  if (.key_live(x)) return(x)
  cache <- attr(x, "kavelin_cache", exact = TRUE)
  if (is.environment(cache) && .key_live(cache$key)) return(cache$key)
  info <- attr(x, "kavelin_info", exact = TRUE)
  spki <- attr(x, "kavelin_spki", exact = TRUE)
  if (is.list(info) && isFALSE(info$private) && is.raw(spki)) {
    res <- .Call(kavelin_pkey_parse, spki, FALSE)
    if (identical(res$status, 0L)) {
      live <- .new_key(res$value, spki)
      if (is.environment(cache)) assign("key", live, envir = cache)
      return(live)
    }
  }
  what <- if (is.list(info) && isTRUE(info$private)) "a private key" else "a key"
  .kav_abort(1L, arg = arg, detail = sprintf(paste0(
    "`%s` is %s from another session (saved, or sent to a worker); a private key's material ",
    "never leaves the session that holds it: write it there with write_pem() and read it here ",
    "with read_key()"), arg, what))
}

# The key in a path or PEM text given for a key argument. The reader's conditions name `x`, its
# own argument: they are raised again naming `arg`.
.key_from_text <- function(x, arg, private) {
  if (!is.character(x) || length(x) == 0L || anyNA(x)) {
    .arg_fail(arg, "a kavelin_key, or the path or PEM text of a key")
  }
  rename <- function(e) {
    if (inherits(e, "kavelin_error")) {
      e$message <- sub("^kavelin: cannot read file ", sprintf(paste0(
        "kavelin: `%s` must be a kavelin_key, or the path or PEM text of a key; cannot read ",
        "file "), arg), conditionMessage(e))
      e$message <- sub("^kavelin: `x` is (a string of [0-9,]+ characters?) that", sprintf(
        "kavelin: `%s` must be a kavelin_key, or the path or PEM text of a key, not \\1 that", arg),
        e$message)
      e$message <- gsub("`x`", sprintf("`%s`", arg), e$message, fixed = TRUE)
      if (identical(e$arg, "password")) {
        e$message <- sprintf(paste0(
          "kavelin: `%s` is an encrypted private key: read it first with ",
          "read_key(path, password = ...)"), arg)
      }
      if (identical(e$arg, "x") || identical(e$arg, "password")) e$arg <- arg
    }
    stop(e)
  }
  tryCatch({
    if (isFALSE(private)) return(.read_key(x, FALSE))
    if (isTRUE(private)) return(.read_key(x, TRUE, NULL))
    # Either: a public key or certificate refused by the private reader is read as public.
    tryCatch(.read_key(x, TRUE, NULL), kavelin_error = function(e) {
      public <- tryCatch(.read_key(x, FALSE), kavelin_error = function(e2) NULL)
      if (is.null(public)) stop(e)
      public
    })
  }, error = rename)
}

# type, bits and private of a key, without native state.
.key_info <- function(key) {
  info <- attr(key, "kavelin_info", exact = TRUE)
  if (is.list(info)) return(info)
  .kav_value(.Call(kavelin_pkey_info, .arg_key(key, "key")))
}

# What kavelin_key_read reads for a key given as a path, PEM or DER bytes, or text, and the path
# (if any) for messages. A path is read natively: a FIFO or device that makes it wait can be
# interrupted, and a file beyond the key file limit is refused. Text lines are joined natively,
# so the key's bytes never become one more R string.
.key_source <- function(x) {
  if (is.raw(x)) return(list(source = x, path = NULL))
  if (is.character(x) && length(x) >= 1L && !anyNA(x)) {
    if (length(x) == 1L && !grepl("-----BEGIN", x, fixed = TRUE) && !.ssh_line(x)) {
      return(list(source = list(path.expand(x)), path = x))
    }
    return(list(source = x, path = NULL))
  }
  .arg_fail("x", "a file path, a raw vector or PEM text")
}

# A line of an OpenSSH public key file: "ssh-rsa AAAA... comment" and its kin, maybe after
# authorized_keys options.
.ssh_line <- function(x) {
  grepl("(^|[[:space:]])(ssh-[a-z0-9]+|ecdsa-sha2-[a-z0-9]+|sk-[a-z0-9@.-]+)[[:space:]]+AAAA", x,
        useBytes = TRUE)
}

# The key in x, read natively whatever its form; an encrypted private key comes back as its
# ciphertext and is decrypted with the password. A refusal is worded from what the reader found.
.read_key <- function(x, private, password = NULL) {
  .refuse_no_key(x)
  src <- .key_source(x)
  res <- .Call(kavelin_key_read, src$source, private)
  if (identical(res$status, 0L)) return(.new_key(res$value))
  info <- res$info
  if (identical(info$kind, "file")) .file_refused(info, src$path, .key_file_limit, "x", res$status)
  what <- if (is.null(src$path)) "`x`" else sprintf("`x` (%s)", .describe_input(src$path))
  if (private && identical(info$kind, "encrypted") && is.raw(res$value)) {
    return(.read_encrypted(res$value, private, password, what))
  }
  if (is.null(info)) {
    .kav_abort(res$status, arg = "x", detail = sprintf(
      "%s cannot be read as a key (%s)", what, .kav_status_messages[res$status + 1L]))
  }
  if (!identical(info$reader, "parse")) .ssh_refusal(res$status, info, what)
  .kav_abort(res$status, detail = .key_refusal(info, private, res$status, what), arg = "x")
}

# Refuses a single string that is neither a file, nor PEM text, nor an OpenSSH key line. A string
# that looks like a path is named; any other (a key's Base64 body from an environment variable,
# say) is described by its length and never shown.
.refuse_no_key <- function(x) {
  if (!.is_string(x) || grepl("-----BEGIN", x, fixed = TRUE) || .ssh_line(x)) return(invisible())
  exists <- nchar(x, "bytes") <= 4096L &&
    isTRUE(tryCatch(suppressWarnings(file.exists(x)), error = function(e) FALSE))
  if (exists) return(invisible())
  shown <- .describe_input(x)
  # A name that can be shown and looks like a path goes on to the reader, which says why it
  # cannot be read (no such file, a dangling link, a folder without search permission).
  if (identical(shown, x) && .looks_like_path(x)) return(invisible())
  b64 <- nchar(x, "bytes") >= 40L && grepl("^[A-Za-z0-9+/=[:space:]]+$", x)
  if (identical(shown, x)) shown <- sprintf("a string of %d characters", nchar(x))
  .kav_abort(1L, arg = "x", detail = sprintf(paste0(
    "`x` is %s that is neither a file nor a PEM or DER key%s"), shown,
    if (b64) paste0(" (for the Base64 body of a key without its BEGIN and END lines, give ",
                    "base64_decode(x))") else ""))
}

# ---- Why a key was refused ---------------------------------------------------------------------
#
# The reader says what the bytes are (kavelin_key_read's info: kind, alg, part, label, rsa_bits,
# and the fault of an OpenSSH reader); these helpers put it in terms a person can act on.

.key_refusal <- function(what, private, status, x) {
  have <- "kavelin has RSA, P-256, P-384, P-521 and X25519 keys"
  alg <- what$alg
  labels <- c(.key_labels, ec = "EC")
  ours <- !is.null(alg) && alg %in% names(labels)
  switch(what$kind,
    encrypted = sprintf(paste0(
      "%s is an encrypted private key: read it with read_key(x, password = ...), and take ",
      "its public key with key_public()"), x),
    certificate = if (private) {
      sprintf("%s is an X.509 certificate, which holds a public key only: read it with read_pubkey()", x)
    } else if (!is.null(alg) && !ours) {
      sprintf("%s is an X.509 certificate for %s; %s", x, .alg_phrase(alg), have)
    } else if (ours && status == 2L) {
      sprintf("%s is an X.509 certificate whose %s key kavelin does not support (%s)", x,
              labels[[alg]], .kav_status_messages[status + 1L])
    } else {
      sprintf("%s is not a valid X.509 certificate (%s)", x, .kav_status_messages[status + 1L])
    },
    request = sprintf("%s is a certificate signing request, not a key", x),
    openssh = if (!is.null(alg) && !ours) {
      sprintf("%s is an OpenSSH key of a kind kavelin does not have (%s); %s", x, alg, have)
    } else {
      sprintf(paste0(
        "%s is an OpenSSH key in a form kavelin does not read; kavelin reads public key lines ",
        "and unencrypted OPENSSH PRIVATE KEY blocks"), x)
    },
    openpgp = sprintf("%s is an OpenPGP key block; kavelin reads PEM or DER keys", x),
    key = if (!is.null(alg) && !ours) {
      sprintf("%s is %s; %s", x, .alg_phrase(alg), have)
    } else if (identical(alg, "rsa") && status == 2L && isTRUE(what$rsa_bits > 4096)) {
      sprintf("%s holds an RSA-%.0f key: RSA keys above 4096 bits are not supported", x,
              what$rsa_bits)
    } else if (private && identical(what$part, "public")) {
      sprintf("%s holds a public key; read it with read_pubkey()", x)
    } else {
      sprintf("%s is not a valid %s%s key (%s)", x,
              if (ours) paste0(labels[[alg]], " ") else "",
              if (identical(what$part, "public")) "public" else "private",
              .kav_status_messages[status + 1L])
    },
    other = sprintf("%s holds a PEM block \"%s\", not a key", x, what$label),
    sprintf("%s is not a key: it holds neither a PEM key block nor a DER key structure", x))
}

# "an Ed25519 key", "an EC key on the curve secp256k1", ...
.alg_phrase <- function(alg) {
  if (startsWith(alg, "curve ")) return(paste("an EC key on the", alg))
  if (startsWith(alg, "OID ")) return(sprintf("a key of an algorithm kavelin does not know (%s)", alg))
  if (alg == "explicit") return("an EC key with explicit curve parameters, for a curve kavelin does not have")
  paste(if (grepl("^[AEFHILMNORSX]", alg)) "an" else "a", alg, "key")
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
#' PKCS#1, SEC1 and SubjectPublicKeyInfo forms are understood, and OpenSSH keys (see
#' [write_ssh()]). `read_key()` also reads password-protected private keys, see "Encrypted
#' keys" below. When a key is refused the error says why: an encrypted private key given to
#' `read_pubkey()`, a public key or a certificate given to `read_key()`, a key of an
#' algorithm or curve that kavelin does not have (named), or bytes that are not a key.
#' An RSA key above 4096 bits is valid but refused as not supported (class
#' `kavelin_error_unsupported`). PEM text is read as the `openssl` command, the `openssl`
#' package and Python read it: blanks at the ends of lines and CR LF line ends are ignored. A
#' string that is neither an existing file nor PEM text nor an OpenSSH key line is an error that
#' names it only when it looks like a file name; a key's Base64 body on its own (as CI secrets
#' often hold it) is described by its length, never shown, and can be read with
#' `read_key(base64_decode(x))`.
#'
#' Every function that takes a key (`key`, `pubkey` or `peerkey`) also takes it as a path or
#' PEM text, read as `read_key()` reads it (as `read_pubkey()` for `pubkey` and `peerkey`).
#'
#' A key file is read to its end, whatever size it reports (a FIFO, `/dev/stdin` or a file
#' under `/proc` reports none), up to 4 MiB: a larger file is refused by its size before it is
#' read, and a FIFO or device that gives more is refused when it does. A read that has to wait (a
#' FIFO with no writer yet, a terminal) looks for an interrupt at least every quarter of a
#' second, so Ctrl-C and [setTimeLimit()] stop it, and the file is closed at once. A path that
#' cannot be read (missing, a directory, a socket, no permission) is a `kavelin_error` that names
#' it and gives the system's reason; a long string that is no file name (a key's Base64 body,
#' say) is described rather than shown.
#'
#' `read_pubkey()` also reads an X.509 certificate, PEM (a `CERTIFICATE` block; of several, as
#' in a chain file, the first) or DER, and returns its subject's public key. It takes the key out
#' of the certificate and nothing more: the certificate's signature, issuer, chain, validity
#' dates, extensions and intended use are not checked, so the key is only as trustworthy as the
#' way the certificate reached you. A certificate signing request is not read.
#'
#' `key_generate()` makes a new private key; `key_public()` gives the public key of a key.
#'
#' `write_pem()` and `write_der()` write a key in one of four forms: `"pkcs8"` (a private key
#' as PKCS#8 PrivateKeyInfo, the default for private keys), `"spki"` (the public key as
#' SubjectPublicKeyInfo, the default for public keys), `"pkcs1"` (RSA keys as RSAPrivateKey or
#' RSAPublicKey) and `"sec1"` (NIST curve private keys as ECPrivateKey). Without `path` the PEM
#' text (a string) or the DER bytes (a raw vector) are returned; with it they are written to
#' that file and the path is returned invisibly. The key goes to a new file made in the target's
#' folder under a fresh random name, created exclusively (never an existing file, never through
#' a symbolic link) with mode 0600 (readable by its owner only, whatever the umask) for a
#' private key, or 0644 less the umask for a public one; it is written, synced to disk and
#' renamed over the target, each step relative to the folder opened once. So an existing file is
#' replaced whole, never left in part, and a symbolic link by the target's name is replaced, not
#' followed. In a folder that other users can write to, none of them can read the key, and
#' nothing of theirs is followed, written to, given another mode or removed: if one of them
#' moves the new file away before the rename, the write is made again, and after a few such
#' attempts it fails with an error that says so. The key then stays in the moved file, readable
#' by its owner only, and the target may hold a link that user put in the new file's place (as
#' that user could put one there at any time by renaming, in such a folder). On failure nothing
#' partial is left at the target, and a `path` that is a directory is an error that says so. On
#' Windows the new file is created the same way (exclusively, in the target's folder) and moved
#' over the target; its access comes from the folder's.
#'
#' A key lives in native memory, which does not travel: after `saveRDS()` and `readRDS()`, or
#' in a worker of a PSOCK cluster, a key object comes back without it. A public key carries its
#' SubjectPublicKeyInfo and is read again by itself the first time it is used there. A private
#' key never carries its secret: it prints as a key "from another session", and using it is an
#' error. Move private keys as files, with `write_pem()` and `read_key()`. Forked workers
#' (`parallel::mclapply()`) share the parent's memory, and every key works there.
#'
#' `key_export_raw()` gives the raw key: RSA as PKCS#1 DER, a NIST curve private key as its
#' big-endian scalar and a public key as the uncompressed point, X25519 as its 32 bytes.
#' `key_import_raw()` takes those back; any other length is refused with the one expected (32,
#' 48 or 66 bytes for a P-256, P-384 or P-521 private key, 65, 97 or 133 for the public point,
#' 32 for X25519), as an error of class `kavelin_error_bad_length`.
#'
#' @section Encrypted keys:
#' `read_key()` decrypts the two forms in which OpenSSL, Python's `cryptography` and most tools
#' write a private key under a password:
#' \itemize{
#'   \item PKCS#8 `ENCRYPTED PRIVATE KEY` (PEM or DER) with PBES2: PBKDF2 with HMAC-SHA1,
#'     -SHA256, -SHA384 or -SHA512 and AES-128, -192 or -256 in CBC mode, as written by
#'     `openssl genpkey -aes256`, `openssl pkcs8 -topk8 -v2 ...` and Python's
#'     `BestAvailableEncryption`;
#'   \item the traditional encrypted PEM of `openssl genrsa -aes256 -traditional` and Python's
#'     `TraditionalOpenSSL` (a `Proc-Type: 4,ENCRYPTED` header and `DEK-Info: AES-128-CBC`,
#'     `AES-192-CBC` or `AES-256-CBC`).
#' }
#' Older schemes (PBES1, PKCS#12 PBE, DES, triple DES) are refused with their name and the
#' `openssl pkcs8` command that converts the key.
#'
#' The `password` is a string (its UTF-8 bytes, see "Strings as bytes" in [kavelin-package]), a raw vector, or a function that returns one
#' (called with a prompt when it takes an argument). When it is `NULL` and the session is
#' interactive, the password is asked for without echo: through the `askpass` package when it
#' is installed (a dialog in RStudio, the terminal elsewhere), otherwise on the terminal with
#' echo turned off; a session that is not interactive gets an error that asks for `password`.
#' A password given for a key that is not encrypted is not used.
#'
#' A wrong password is an error of class `kavelin_error_password` (and `kavelin_error_auth`)
#' that says so. It is told by the padding and by the decrypted bytes, which must parse as a
#' private key of exactly the expected structure; an RSA key's parts are checked against each
#' other and an EC key against the public point stored with it, so altered encrypted bytes are
#' refused as well. CBC gives no integrity, though: an X25519 key, which is stored without its
#' public key, can be altered in some of its encrypted bytes into another valid key. Keep key
#' files where others cannot write them.
#'
#' `write_pem(key, password = )` writes a private key as PKCS#8 `ENCRYPTED PRIVATE KEY`:
#' AES-256-CBC under a key from PBKDF2-HMAC-SHA256 with a 16-byte random salt and 600000
#' iterations, OWASP's current figure for that PRF (OpenSSL and Python write 2048, a count
#' chosen two decades ago). Each write and each read costs some 0.2 to 0.6 seconds of PBKDF2.
#' `openssl pkey -passin` and Python read the result. `write_der(key, password = )` writes the
#' same structure as DER, which `openssl pkcs8 -inform DER -passin` reads. An empty password is
#' refused: it would protect nothing.
#'
#' The derived AES key, the decrypted key structure and the password's bytes (when given as a
#' string) are overwritten with zeros in place as soon as they have served. R's own copies
#' cannot all be reached: the password string itself, and any copy R made on its way, stay in
#' memory until R reuses it.
#'
#' @param x A file path, a raw vector (PEM or DER) or PEM text (a character vector of lines
#'   or one string).
#' @param type The key type: `"rsa"`, `"p256"`, `"p384"`, `"p521"` or `"x25519"`.
#' @param bits For RSA the modulus size (a multiple of 8 from 1024 to 4096); ignored for curve
#'   keys.
#' @param key A `kavelin_key`, or the path or PEM text of a key.
#' @param path `NULL`, or a file to write to.
#' @param format `"pkcs8"`, `"spki"`, `"pkcs1"` or `"sec1"`; by default `"pkcs8"` for a private
#'   key and `"spki"` for a public one.
#' @param data A raw vector: the raw key.
#' @param private Whether `data` is a private key.
#' @param public For `key_export_raw()`: export the public part of a private key.
#' @param password For `read_key()`, the password of an encrypted private key: a string, a raw
#'   vector or a function that returns one; `NULL` asks for it in an interactive session. For
#'   `write_pem()` and `write_der()`, `NULL` (no encryption) or the password to encrypt the
#'   private key under (not empty).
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
read_key <- function(x, password = NULL) .read_key(x, TRUE, password)

#' @rdname read_key
#' @export
read_pubkey <- function(x) .read_key(x, FALSE)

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

.write_key <- function(key, path, format, pem, password = NULL) {
  key <- .arg_key(key, "key")
  info <- .key_info(key)
  if (!is.null(password)) return(.write_encrypted(key, info, path, format, password, pem))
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
  # kavelin_key_write's formats: 1 and 2 traditional, 3 and 4 PKCS#8, 5 and 6 the
  # SubjectPublicKeyInfo; the even ones PEM.
  code <- switch(format, pkcs1 = , sec1 = 1L, pkcs8 = 3L, spki = 5L)
  .write_key_native(key, code + pem, NULL, path)
}

# The key's text written natively (kavelin_key_write): to path, returned invisibly, or returned
# (PEM as a string, DER as a raw vector) when path is NULL.
.write_key_native <- function(key, code, password, path) {
  res <- .Call(kavelin_key_write, key, as.double(code), password,
               if (!is.null(path)) path.expand(path))
  if (!identical(res$status, 0L)) {
    if (!is.null(path) && (!is.null(res$reason) || nzchar(res$what))) {
      .kav_abort(res$status, arg = "path", detail = sprintf(
        "cannot write the key to %s: %s", .path_label(path), .file_why(res)))
    }
    .kav_abort(res$status)
  }
  if (is.null(path)) return(res$value)
  invisible(path)
}

# Writes a key file: natively, within the target's folder (.replace_file), so that another user
# who can write to that folder can neither read the key nor make kavelin follow, chmod or remove
# anything of theirs.
.write_file <- function(bytes, path, private) .replace_file(bytes, path, private)

#' @rdname read_key
#' @export
write_pem <- function(key, path = NULL, format = NULL, password = NULL) {
  .write_key(key, path, format, TRUE, password)
}

#' @rdname read_key
#' @export
write_der <- function(key, path = NULL, format = NULL, password = NULL) {
  .write_key(key, path, format, FALSE, password)
}

#' @rdname read_key
#' @export
key_import_raw <- function(data, type, private = TRUE) {
  .arg_raw(data, "data")
  type <- .arg_choice(type, "type", .key_types)
  private <- .arg_flag(private, "private")
  # The raw forms have one length per type (RSA's PKCS#1 DER aside): said before the import,
  # which would refuse another length without saying what it expects.
  sizes <- list(p256 = c(32, 65), p384 = c(48, 97), p521 = c(66, 133), x25519 = c(32, 32))
  if (type != "rsa" && length(data) != sizes[[type]][[2L - private]]) {
    .kav_abort(3L, arg = "data", detail = sprintf("a raw %s %s key is %.0f bytes (%s), not %.0f",
      .key_labels[[type]], if (private) "private" else "public", sizes[[type]][[2L - private]],
      if (type == "x25519") "as RFC 7748 gives it"
      else if (private) "the big-endian scalar, zero-padded to the curve's size"
      else "the uncompressed point, 0x04 then x and y", as.double(length(data))))
  }
  res <- .Call(kavelin_pkey_import, type, private, data)
  bits <- if (type == "rsa" && identical(res$status, 2L)) .Call(kavelin_key_kind, data)$rsa_bits
  if (isTRUE(bits > 4096)) {
    .kav_abort(2L, arg = "data", detail = sprintf(
      "`data` is an RSA-%.0f key: RSA keys above 4096 bits are not supported", bits))
  }
  .new_key(.kav_value(res))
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
  info <- attr(x, "kavelin_info", exact = TRUE)
  # After unloadNamespace("kavelin") this method outlives the native library and the package's
  # lazily loaded helpers, so the error is made with base R alone, before anything else runs.
  if (!"kavelin" %in% names(getLoadedDLLs())) {
    stop(structure(
      class = c("kavelin_error_invalid_argument", "kavelin_error", "error", "condition"),
      list(message = paste("kavelin: kavelin's native library has been unloaded; attach kavelin",
                           "again with library(kavelin) and read or make the key again"),
           call = sys.call(), status = 1L, name = "KAV_ERR_INVALID_ARGUMENT",
           status_message = "invalid argument")))
  }
  if (!is.list(info)) {
    res <- .Call(kavelin_pkey_info, x)
    if (!identical(res$status, 0L)) return("<kavelin_key: empty, from another session>")
    info <- res$value
  }
  label <- if (isTRUE(info$type %in% names(.key_labels))) .key_labels[[info$type]] else "?"
  text <- sprintf("%s, %.0f bits, %s", label, info$bits, if (isTRUE(info$private)) "private" else "public")
  if (isTRUE(info$private) && !.key_live(x)) {
    text <- paste0(text, ", from another session: use write_pem() there and read_key() here")
  }
  sprintf("<kavelin_key: %s>", text)
}

#' @rdname read_key
#' @export
print.kavelin_key <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}
