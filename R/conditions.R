# Conditions raised by kavelin's R functions, and the checks that run before any native routine.

# The library's status names and messages, indexed by status code + 1, as the C library's status
# table defines them.
.kav_status_names <- c(
  "KAV_OK", "KAV_ERR_INVALID_ARGUMENT", "KAV_ERR_UNSUPPORTED", "KAV_ERR_BAD_LENGTH",
  "KAV_ERR_OVERLAP", "KAV_ERR_MEMORY", "KAV_ERR_BACKEND", "KAV_ERR_ABI", "KAV_ERR_INTERNAL",
  "KAV_ERR_NOT_READY", "KAV_ERR_ENTROPY", "KAV_ERR_AUTH"
)
.kav_status_messages <- c(
  "success",
  "invalid argument",
  "algorithm or operation not supported by this build",
  "incorrect key, initialisation vector or buffer length",
  "input and output buffers overlap",
  "memory allocation failed",
  "the cryptographic backend reported a failure",
  "ABI version or structure size mismatch",
  "internal error",
  "the library is not initialised; call kav_init() first",
  "the operating system's random source failed",
  "authentication failed; no plaintext was released"
)

#' Errors raised by kavelin
#'
#' Every failure of a kavelin function is signalled as a condition of class `kavelin_error`,
#' with a subclass for the library status behind it: `kavelin_error_invalid_argument`,
#' `kavelin_error_unsupported`, `kavelin_error_bad_length`, `kavelin_error_overlap`,
#' `kavelin_error_memory`, `kavelin_error_backend`, `kavelin_error_abi`,
#' `kavelin_error_internal`, `kavelin_error_not_ready`, `kavelin_error_entropy` and
#' `kavelin_error_auth`. The condition carries
#' \describe{
#'   \item{`status`}{the status code (an integer from 1 to 11);}
#'   \item{`name`}{the status name, such as `"KAV_ERR_AUTH"`;}
#'   \item{`status_message`}{the library's message for that status;}
#'   \item{`message`}{the whole message, which starts with `"kavelin: "`.}
#' }
#' Arguments of the wrong type or shape are refused before any native code runs, with a
#' `kavelin_error_invalid_argument` whose message names the argument and whose `arg` field holds
#' its name. A PKCS#7 padding that does not check out after AES-CBC decryption gives one error,
#' of class `kavelin_error_padding` (a subclass of `kavelin_error_invalid_argument`), whatever
#' byte is wrong.
#'
#' `kavelin_status_table()` lists the statuses: code, name, condition class and message.
#'
#' @return `kavelin_status_table()`: a data frame with columns `status`, `name`, `class` and
#'   `message`.
#' @examples
#' kavelin_status_table()
#' key <- rand_bytes(32)
#' sealed <- aes_gcm_encrypt(charToRaw("secret"), key)
#' sealed[1] <- xor(sealed[1], as.raw(1))
#' e <- tryCatch(aes_gcm_decrypt(sealed, key), kavelin_error = function(e) e)
#' class(e)
#' e$name
#' conditionMessage(e)
#' @name kavelin_error
#' @export
kavelin_status_table <- function() {
  data.frame(status = seq_along(.kav_status_names) - 1L, name = .kav_status_names,
             class = .kav_error_class(seq_along(.kav_status_names) - 1L),
             message = .kav_status_messages, stringsAsFactors = FALSE)
}

.kav_error_class <- function(status) {
  ifelse(status == 0L, NA_character_,
         paste0("kavelin_error_", tolower(sub("^KAV_(ERR_)?", "", .kav_status_names[status + 1L]))))
}

# The frames on the stack, outermost first, of functions of this package (and of closures made
# by them), not counting the caller's own frame.
.kav_frames <- function() {
  ns <- environment(.kav_frames)
  n <- sys.nframe() - 2L
  Filter(function(i) identical(topenv(environment(sys.function(i))), ns), seq_len(max(n, 0L)))
}

# The call the user wrote: the outermost call of a function of this package on the stack. Errors
# raised deep inside (an argument check, a routine's status) name it, not the helper that found
# the fault.
.kav_user_call <- function() {
  frames <- .kav_frames()
  if (!length(frames)) return(NULL)
  .kav_safe_call(sys.call(frames[[1L]]), sys.function(frames[[1L]]))
}

# Signals a kavelin_error for a status. `detail` replaces the library's message in the text; the
# condition's call is the user's call unless one is given.
.kav_abort <- function(status, call = .kav_user_call(), detail = NULL, extra_class = NULL, ...) {
  status <- as.integer(status)
  known <- !is.na(status) && status >= 1L && status <= 11L
  name <- if (known) .kav_status_names[status + 1L] else "KAV_ERR_UNKNOWN"
  status_message <- if (known) .kav_status_messages[status + 1L] else "unknown status"
  text <- paste0("kavelin: ", if (is.null(detail)) status_message else detail)
  cls <- c(extra_class, if (known) .kav_error_class(status) else "kavelin_error_unknown",
           "kavelin_error", "error", "condition")
  cond <- structure(class = cls, list(message = text, call = call, status = status, name = name,
                                      status_message = status_message, ...))
  stop(cond)
}

# The value of a routine's list(status, value), or the condition for its status.
.kav_value <- function(res, detail = NULL) {
  if (!identical(res$status, 0L)) .kav_abort(res$status, detail = detail)
  res$value
}

# ---- Argument checks ---------------------------------------------------------------------------

.arg_fail <- function(arg, what) {
  .kav_abort(1L, detail = sprintf("`%s` must be %s", arg, what), arg = arg)
}

.is_string <- function(x) is.character(x) && length(x) == 1L && !is.na(x)

# Bytes from a raw vector or a single string (see .text_bytes). With `data = TRUE` the argument
# is data that could have been meant as a file: a string that names an existing file is refused
# (see .refuse_file_name).
.arg_bytes <- function(x, arg, strings = TRUE, data = FALSE) {
  if (is.raw(x)) return(x)
  if (strings && .is_string(x)) {
    if (data) .refuse_file_name(x, arg)
    return(.text_bytes(x))
  }
  .arg_fail(arg, if (strings) "a raw vector or a single string" else "a raw vector")
}

# ---- Strings as bytes --------------------------------------------------------------------------
#
# The bytes a string stands for, the same in every locale. Where R knows the encoding, they are
# the UTF-8 bytes: a string marked UTF-8 (or plain ASCII) as stored, one marked latin1 converted.
# Where R does not know it (a native string, "unknown", or one marked "bytes"), they are the
# bytes as stored: converting such a string with enc2utf8() in a C locale would give escape text
# such as "<c3><ab>" for the two bytes of a UTF-8 "\u00eb", and so a different answer from the
# one the same data give in a UTF-8 session.
.text_bytes <- function(x) {
  if (identical(Encoding(x), "latin1")) return(iconv(x, "latin1", "UTF-8", toRaw = TRUE)[[1L]])
  charToRaw(x)
}

# ---- Never the name for the content ------------------------------------------------------------
#
# A single string given as data could be the text or the name of a file. Reading the file would
# make the answer depend on the working directory; taking the text would sign (hash, encrypt)
# the name of a file the caller meant. Either guess can be wrong without a sign, so a string that
# names an existing file is refused with the two ways to say what is meant. A string marked with
# I() is text.
.refuse_file_name <- function(x, arg) {
  if (!.is_string(x) || inherits(x, "AsIs") || !nzchar(x) || nchar(x, "bytes") > 4096L) {
    return(invisible(x))
  }
  exists <- tryCatch(suppressWarnings(file.exists(x)), error = function(e) FALSE)
  if (!isTRUE(exists)) return(invisible(x))
  .kav_abort(1L, arg = arg, extra_class = "kavelin_error_file_name", detail = sprintf(paste0(
    "`%s` is a string that names an existing file (%s), and kavelin does not guess whether ",
    "a file or the text is meant: for the file's bytes as stored give file(path, raw = TRUE) ",
    "(or an open file(path, \"rb\"); hash_file() for a checksum), for the text itself give ",
    "I(%s) or charToRaw(%s)"),
    arg, .describe_input(x), arg, arg))
}

# ---- No secret in a message --------------------------------------------------------------------
#
# What a message may say about an input that could be key material, a password or plaintext: a
# short one-line string that looks like a path is shown as it is; anything else is described by
# its kind and size, never echoed.
.describe_input <- function(x) {
  count <- function(n) formatC(n, format = "d", big.mark = ",")
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    n <- nchar(x, "chars", allowNA = TRUE)
    if (is.na(n)) n <- nchar(x, "bytes")
    if (n <= 100 && !.looks_secret(x)) return(x)
    return(sprintf("a string of %s character%s", count(n), if (n == 1) "" else "s"))
  }
  if (is.character(x)) return(sprintf("a character vector of %s elements", count(length(x))))
  if (is.raw(x)) return(sprintf("a raw vector of %s bytes", count(length(x))))
  sprintf("an object of class %s", class(x)[[1L]])
}

# A string that is not shown in messages: one with a line break or another control character,
# one that holds a PEM armour, or a run of 40 or more characters of the Base64 alphabet alone
# that does not start as a path does ("/tmp/...", "~/...", "./..."; the Base64 of a DER key starts
# with "M", that of an OpenSSH key with "b3Bl").
.looks_secret <- function(x) {
  grepl("[[:cntrl:]]", x, useBytes = TRUE) || grepl("-----BEGIN", x, fixed = TRUE) ||
    (nchar(x, "bytes") >= 40L && grepl("^[A-Za-z0-9+/=]+$", x, useBytes = TRUE) &&
       !grepl("^(/|~|[.]{1,2}/)", x, useBytes = TRUE))
}

# The call a condition carries, without the strings and raw vectors written in it as constants
# that could be secret: deparse(conditionCall(e)) would otherwise show a key, a password or
# plaintext written into the call (or put there by do.call()). A string is kept only where it
# chooses an option ("sha256", "pkcs8") or names a file for an argument that takes a path (it
# exists, or has a folder or an extension, and .describe_input() would show it); any other
# string, raw vector or list becomes a placeholder. Names and calls stay as the user wrote them.
.kav_safe_call <- function(call, fun = NULL) {
  if (!is.call(call) || length(call) < 2L) return(call)
  args <- seq.int(2L, length(call))
  formal <- rep("", length(call))
  if (!is.null(names(call))) formal <- names(call)
  if (is.function(fun)) {
    # Which formal argument each one matched: match.call() on the call with each argument
    # replaced by its position.
    marked <- call
    for (i in args) marked[[i]] <- i
    matched <- tryCatch(match.call(fun, marked), error = function(e) NULL)
    if (!is.null(matched) && length(matched) > 1L && !is.null(names(matched))) {
      for (j in seq.int(2L, length(matched))) {
        at <- matched[[j]]
        if (is.numeric(at) && length(at) == 1L) formal[[at]] <- names(matched)[[j]]
      }
    }
  }
  options <- c("type", "algo", "format", "scheme", "aead", "hash")
  paths <- c("x", "key", "pubkey", "peerkey", "path", "paths")
  for (i in args) {
    a <- call[[i]]
    keep <- if (is.character(a) && length(a) == 1L && !is.na(a)) {
      (formal[[i]] %in% options && grepl("^[A-Za-z0-9._-]{1,24}$", a)) ||
        (formal[[i]] %in% paths && identical(.describe_input(a), a) && .looks_like_path(a))
    } else {
      !(is.character(a) || is.raw(a) || (is.list(a) && !is.call(a)))
    }
    if (!keep) {
      call[[i]] <- as.name(if (is.character(a)) "<string>" else if (is.raw(a)) "<raw>" else "<list>")
    }
  }
  call
}

# A string shaped like a file name: an existing file, or one with a folder or an extension.
.looks_like_path <- function(x) {
  grepl("[/\\]|[.][A-Za-z0-9]{1,5}$", x) ||
    isTRUE(tryCatch(suppressWarnings(file.exists(x)), error = function(e) FALSE))
}

.arg_raw <- function(x, arg) {
  if (!is.raw(x)) .arg_fail(arg, "a raw vector")
  x
}

.arg_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) .arg_fail(arg, "TRUE or FALSE")
  x
}

# A whole number in [lo, hi], returned as a double (the routines read sizes as doubles).
.arg_whole <- function(x, arg, lo, hi) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x != floor(x) ||
      x < lo || x > hi) {
    .arg_fail(arg, sprintf("a whole number from %.0f to %.0f", lo, hi))
  }
  as.double(x)
}

.arg_choice <- function(x, arg, choices) {
  if (!.is_string(x) || !(x %in% choices)) {
    .arg_fail(arg, paste0("one of ", paste0('"', choices, '"', collapse = ", ")))
  }
  x
}

.digest_names <- c("sha1", "sha256", "sha384", "sha512")
