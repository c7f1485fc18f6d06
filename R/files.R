# Files read and written in native code: key files read whole under a size limit, files hashed by
# path, key files replaced whole. R picks the files and words the messages; the native routines
# open, wait, read and write.

# The most bytes a key file may hold. The largest key kavelin reads (RSA-4096 as PEM, encrypted,
# with a certificate chain around it) is some tens of KiB; the limit stops a device or a
# runaway FIFO long before memory runs out.
.key_file_limit <- 4 * 1048576

# Why a file could not be read or written, from a file routine's list(status, value, reason,
# what), in words a user can act on.
.file_why <- function(res, limit = NULL) {
  switch(res$what,
    directory = "Is a directory",
    socket = "it is a socket, not a file",
    limit = sprintf("it holds more than %s (%.0f bytes), the most a key file may hold",
                    .size_label(limit), limit),
    changed = paste("another process renamed or replaced the new file in the folder while it",
                    "was written; the folder can be changed by others"),
    if (!is.null(res$reason)) res$reason else .kav_status_messages[res$status + 1L])
}

.size_label <- function(n) {
  if (n >= 1048576 && n %% 1048576 == 0) sprintf("%.0f MiB", n / 1048576) else sprintf("%.0f bytes", n)
}

# How a path is named in a message: the path itself when it looks like one (a folder separator
# or a file extension, or it exists) and not like a secret (see .looks_secret); any other string
# (the body of a key, a token or a password passed where a path was expected) is described by
# its length and not shown.
.path_label <- function(path) {
  if (nchar(path, type = "bytes") <= 255L && !.looks_secret(path) && .looks_like_path(path)) {
    return(sprintf("'%s'", path))
  }
  n <- nchar(path, type = "chars", allowNA = TRUE)
  if (is.na(n)) n <- nchar(path, type = "bytes")
  sprintf("a string of %s characters that is not the name of a readable file",
          formatC(n, format = "d", big.mark = ","))
}

# The whole content of the file at path (a raw vector), read natively to its end: a FIFO, a
# terminal or a device that makes the reader wait is waited on in slices with an interrupt check
# between them; a file larger than `limit` is refused before it is read whole. Every failure is
# a kavelin_error naming the path (or describing the string) and the system's reason.
.read_file <- function(path, limit = .key_file_limit, arg = "x") {
  res <- .Call(kavelin_file_read, path.expand(path), as.double(limit))
  if (!identical(res$status, 0L)) .file_refused(res, path, limit, arg)
  res$value
}

# The error for a file that could not be read: res holds status (or the caller's status), reason
# and what as the file routines report them.
.file_refused <- function(res, path, limit, arg, status = res$status) {
  # Only a string that names nothing may be something else (a key's body, a token).
  label <- if (identical(res$what, "missing")) .path_label(path) else sprintf("'%s'", path)
  .kav_abort(if (is.null(status)) 1L else status, arg = arg, detail = sprintf(
    "cannot read file %s: %s", label, .file_why(res, limit)))
}

# Feeds a digest stream the whole file at path natively (see .digest_path).
.hash_path <- function(stream, path, tick, arg = "paths") {
  res <- .Call(kavelin_file_hash, stream, path.expand(path), tick)
  if (!identical(res$status, 0L)) {
    .kav_abort(res$status, arg = arg, detail = if (!is.null(res$reason) || nzchar(res$what)) {
      sprintf("cannot read file %s: %s", .path_label(path), .file_why(res))
    } else {
      sprintf("cannot hash file %s: %s", .path_label(path), .kav_status_messages[res$status + 1L])
    })
  }
  invisible(NULL)
}

# Replaces the file at path by one that holds bytes, natively and within the target's folder
# (see write_pem()'s help): made there exclusively under a fresh name, mode 0600 for a private
# key, synced, and renamed over the target; the target is the old file or the whole new one.
.replace_file <- function(bytes, path, private) {
  res <- .Call(kavelin_file_write, path.expand(path), bytes, isTRUE(private))
  if (!identical(res$status, 0L)) {
    .kav_abort(res$status, arg = "path", detail = sprintf(
      "cannot write the key to %s: %s", .path_label(path), .file_why(res)))
  }
  invisible(path)
}
