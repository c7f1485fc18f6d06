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
  if (length(frames)) sys.call(frames[[1L]]) else NULL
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

# Bytes from a raw vector or a single string (its UTF-8 bytes).
.arg_bytes <- function(x, arg, strings = TRUE) {
  if (is.raw(x)) return(x)
  if (strings && .is_string(x)) return(charToRaw(enc2utf8(x)))
  .arg_fail(arg, if (strings) "a raw vector or a single string" else "a raw vector")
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
