# Digests and HMAC tags of raw vectors, strings and connections; files hashed by path.

# Bytes are read from connections in pieces of this size.
.chunk_bytes <- 1048576

#' Message digests and HMAC
#'
#' `sha1()`, `sha256()`, `sha384()` and `sha512()` compute a digest, or with `key` an HMAC tag,
#' the way the `openssl` package's functions of the same names do:
#' \itemize{
#'   \item a raw vector gives the raw digest, as a digest object (see below);
#'   \item a character vector gives one lower-case hex string per element (`NA` stays `NA`,
#'     names are kept), all elements in one pass in native code. A string is hashed as its
#'     UTF-8 bytes where R knows its encoding (UTF-8 and ASCII as they are, latin1 converted)
#'     and as the bytes it holds where R does not (the native encoding, and `"bytes"`). No
#'     string is translated through the session's locale, so text read as UTF-8 gives the same
#'     digest in every locale, `C` included. A single string that names an existing file is
#'     refused rather than hashed as text (give `I(x)` for the text, `hash_file()` for the file);
#'   \item a connection (such as `file("x")`, `gzfile("x")`, `url("...")` or `file("stdin")`)
#'     gives the raw digest (a digest object) of the bytes read from it. A `file()` that is not open is read as
#'     the file's bytes as stored, the bytes `sha256sum` and `openssl dgst` hash (as if opened
#'     with `file(x, "rb", raw = TRUE)`), and closed afterwards; other connections that are not
#'     open are opened for reading in binary mode (`"rb"`), read in 1 MiB pieces as `readBin()`
#'     reads them, and closed afterwards, also when reading fails or is interrupted. An open
#'     connection must be open for reading in binary mode, is read to its end from where it
#'     stands and is left open. A connection open in text mode is refused, since `readBin()`
#'     cannot read it.
#' }
#' Compressed files: `sha256(file("x.tar.gz"))` is the digest of the `.gz` file as stored,
#' although R's own `file()` opened without `raw = TRUE` would read it decompressed; a connection
#' made with `gzfile()`, `bzfile()` or `xzfile()` is read decompressed, as its maker asked, so
#' `sha256(gzfile("x.tar.gz"))` is the digest of the tar archive inside.
#'
#' `hash_file()` hashes files by path, one hex string per path (names are kept). Each file is
#' opened once and read in native code until the system reports its end, whatever size it
#' claimed beforehand, so that files under `/proc`, FIFOs, devices and files that grow while
#' they are read are hashed as read; no R memory is taken for the file's bytes, so a file of any
#' size is hashed in constant memory. A read that has to wait (a FIFO with no writer yet, or
#' one whose writer is silent) looks for an interrupt at least every quarter of a second, so
#' Ctrl-C and [setTimeLimit()] stop it. A path that cannot be opened or read (missing, a
#' directory, a socket, no permission) gives a `kavelin_error` naming the path and the reason.
#' When the session is interactive a progress bar is shown for files of 64 MiB or more. With
#' `algo = "md5"` it gives the checksum `md5sum` prints, for comparing with a published one;
#' see [md5()] for why MD5 is for nothing else.
#'
#' SHA-1 is offered for existing formats and protocols; prefer SHA-256 or longer for anything
#' new.
#'
#' @section Digest objects:
#' A raw digest (of raw input or a connection) has the class `c("kavelin_hash", "hash", algo)`,
#' with `"hmac"` added for a tag. It is still the raw vector of the digest's bytes, so code that
#' uses it as bytes keeps working, and it prints, formats and compares as hex:
#' \itemize{
#'   \item `print()` shows the digest's name and its hex (`sha256 ba7816bf...`);
#'   \item `as.character()` and `format()` give the lower-case hex as one string (`sep = ":"`
#'     puts a colon between two bytes), and so do `paste()` and `sprintf("%s", ...)`: the test
#'     `as.character(sha256(file(p))) == published` is one `TRUE` or `FALSE`;
#'   \item `==` and `!=` with a character vector compare the hex, whatever the case of its
#'     letters: `sha256(file(p)) == published` is one `TRUE` or `FALSE` per string. With a raw
#'     vector or another digest they compare byte by byte, as raw vectors do.
#' }
#' Subsetting, `c()` and `as.vector()` give the plain raw bytes; a function that takes plain
#' vectors only, such as `writeBin()`, needs `as.vector()`, as with the `openssl` package.
#'
#' Where this differs from the `openssl` package: its digests have the class
#' `c("hash", algo)`, kavelin's put `"kavelin_hash"` first, so that with both packages loaded
#' neither replaces the other's methods; it prints the hex with colons between the bytes,
#' kavelin as `sha256sum` prints it; its `digest == "<hex>"` compares the string with each byte
#' and gives a vector of `FALSE`, kavelin's compares the hex; and its hex strings of character
#' input carry the class too, where kavelin's are a plain character vector.
#'
#' @param x A raw vector, a character vector or a connection; for the methods, a digest object.
#' @param key `NULL` for a plain digest, or the HMAC key as a raw vector or a single string.
#' @param paths A character vector of file paths.
#' @param algo The digest: `"sha1"`, `"sha256"`, `"sha384"` or `"sha512"`, and for
#'   `hash_file()` also `"md5"` (without `key`).
#' @param progress Show a progress bar for large files; by default only in interactive
#'   sessions.
#' @param ... Not used.
#' @return A digest object (raw input or a connection), a character vector (character input),
#'   or for `hash_file()` a character vector of hex digests, one per path, with the names of
#'   `paths`.
#' @seealso [kavelin_error] for the conditions raised.
#' @family digests
#' @examples
#' sha256("abc")
#' h <- sha256(charToRaw("abc"))
#' h
#' h == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
#' sha256("what do ya want for nothing?", key = "Jefe")
#' path <- tempfile()
#' writeLines("some text", path)
#' sha512(file(path))
#' hash_file(path, "sha256")
#' unlink(path)
#' @export
sha1 <- function(x, key = NULL) .hash_object(.digest(x, key, "sha1"), "sha1", key)

#' @rdname sha1
#' @export
sha256 <- function(x, key = NULL) .hash_object(.digest(x, key, "sha256"), "sha256", key)

#' @rdname sha1
#' @export
sha384 <- function(x, key = NULL) .hash_object(.digest(x, key, "sha384"), "sha384", key)

#' @rdname sha1
#' @export
sha512 <- function(x, key = NULL) .hash_object(.digest(x, key, "sha512"), "sha512", key)

# The digest as a plain raw vector (raw input, a connection) or hex strings (character input).
.digest <- function(x, key, algo) {
  if (!is.null(key)) key <- .arg_bytes(key, "key")
  if (inherits(x, "connection")) return(.digest_connection(x, key, algo))
  if (is.raw(x)) return(.digest_raw(x, key, algo))
  # Every element in one native pass, on one context; names and NA kept.
  if (is.character(x)) {
    .refuse_file_name(x, "x")
    return(.kav_value(.Call(kavelin_hash_vector, x, algo, key)))
  }
  .arg_fail("x", "a raw vector, a character vector or a connection")
}

.digest_raw <- function(x, key, algo) {
  # The library's one-shot routines do not know MD5; the vector routine does.
  if (identical(algo, "md5")) return(.kav_value(.Call(kavelin_hash_vector, list(x), algo, key))[[1L]])
  res <- if (is.null(key)) .Call(kavelin_hash, x, algo) else .Call(kavelin_hmac, x, key, algo)
  .kav_value(res)
}

.new_stream <- function(key, algo) {
  .kav_value(.Call(kavelin_hash_stream_open, algo, key))
}

# A digest stream fed with what readBin() reads from a connection, in 1 MiB pieces. Every way
# the connection fails (it cannot be opened, is open in text mode or for writing only, or a read
# fails) is a kavelin_error naming it.
#
# A file() that is not open yet is read by kavelin as the file's bytes, in native code: the
# bytes on disk (the ones `openssl dgst` and sha256sum hash, and signatures of the file are made
# over), not decompressed as an R file() opened without raw = TRUE would, and like hash_file() a
# FIFO or device that makes the reader wait can be interrupted. gzfile() and the like are read
# as their caller made them.
.digest_connection <- function(con, key, algo) {
  info <- summary(con)
  what <- info$description
  fail <- function(reason) {
    .kav_abort(1L, detail = sprintf("cannot read connection '%s': %s", what, reason), arg = "x")
  }
  if (isOpen(con)) {
    if (!isOpen(con, "r")) fail("it is not open for reading")
    if (!identical(info$text, "binary")) {
      fail("it is open in text mode; open it with \"rb\", or pass it unopened")
    }
  } else {
    # Closed (and so destroyed) on every way out, a failed open included.
    on.exit(close(con))
    # class() tells the file() the caller made from a gzfile() (summary() calls both "gzfile"
    # when the file is compressed).
    if (identical(class(con)[[1L]], "file") && !what %in% c("", "stdin", "clipboard")) {
      return(.digest_path(what, key, algo, arg = "x"))
    }
    .kav_open(con, fail)
  }
  stream <- .new_stream(key, algo)
  repeat {
    piece <- tryCatch(readBin(con, "raw", .chunk_bytes),
                      error = function(e) fail(conditionMessage(e)))
    if (length(piece) == 0L) break
    st <- .Call(kavelin_stream_update, stream, piece)
    if (st != 0L) .kav_abort(st)
  }
  .kav_value(.Call(kavelin_stream_finish, stream))
}

# Opens a connection for reading in binary mode. R tells why a connection cannot be opened in a
# warning ("cannot open file 'x': No such file or directory") before the error that it was not:
# that reason is handed to fail().
.kav_open <- function(con, fail) {
  reason <- NULL
  withCallingHandlers(
    tryCatch(open(con, "rb"),
             error = function(e) fail(if (is.null(reason)) conditionMessage(e) else reason)),
    warning = function(w) {
      if (is.null(reason)) reason <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }
  )
}

# A digest stream fed a whole file by path in native code: the file is opened once and read to
# its end, with no R memory for its bytes, and a read that waits (a FIFO, a terminal) checks for
# interrupts between waits. `tick` is NULL or is called with the byte count every 16 MiB and at
# the end.
.digest_path <- function(path, key, algo, tick = NULL, arg = "paths") {
  stream <- .new_stream(key, algo)
  # A stream left unfinished by an error or an interrupt is freed at once; after a finish this
  # does nothing.
  on.exit(.Call(kavelin_stream_finish, stream))
  .hash_path(stream, path, tick, arg)
  .kav_value(.Call(kavelin_stream_finish, stream))
}

#' @rdname sha1
#' @importFrom utils txtProgressBar setTxtProgressBar
#' @export
hash_file <- function(paths, algo = "sha256", key = NULL, progress = interactive()) {
  if (!is.character(paths) || anyNA(paths)) .arg_fail("paths", "a character vector of file paths")
  algo <- .arg_choice(algo, "algo", c(.digest_names, "md5"))
  if (!is.null(key)) key <- .arg_bytes(key, "key")
  if (!is.null(key) && algo == "md5") .md5_no_key()
  progress <- .arg_flag(progress, "progress")
  out <- vapply(paths, function(p) {
    # The size is only the bar's scale: what is hashed is what is read to the end.
    size <- if (progress) file.size(p) else NA
    tick <- NULL
    if (isTRUE(size >= 64 * .chunk_bytes)) {
      bar <- txtProgressBar(min = 0, max = size, style = 3)
      on.exit(close(bar))
      tick <- function(n) setTxtProgressBar(bar, min(n, size))
    }
    .kav_hex(.digest_path(p, key, algo, tick))
  }, character(1), USE.NAMES = FALSE)
  names(out) <- names(paths)
  out
}

#' Password-based key derivation (PBKDF2)
#'
#' Derives `size` bytes from a password and a salt with PBKDF2-HMAC (PKCS #5 v2.1, RFC 8018).
#' Use a random salt of at least 16 bytes, stored beside the result, and as many iterations as
#' the application can bear (at least 100000 with SHA-256).
#'
#' @param password The password, a raw vector or a single string (its UTF-8 bytes, see
#'   "Strings as bytes" in [kavelin-package]).
#' @param salt The salt, a raw vector or a single string.
#' @param iterations The iteration count, from 1 to 4294967295.
#' @param size The number of bytes to derive.
#' @param algo The HMAC digest: `"sha1"`, `"sha256"`, `"sha384"` or `"sha512"`.
#' @return A raw vector of `size` bytes.
#' @family digests
#' @examples
#' salt <- rand_bytes(16)
#' key <- pbkdf2("correct horse battery staple", salt, iterations = 1000)
#' length(key)
#' @export
pbkdf2 <- function(password, salt, iterations = 100000, size = 32, algo = "sha256") {
  password <- .arg_bytes(password, "password")
  salt <- .arg_bytes(salt, "salt")
  iterations <- .arg_whole(iterations, "iterations", 1, 4294967295)
  size <- .arg_whole(size, "size", 1, 2^31 - 1)
  algo <- .arg_choice(algo, "algo", .digest_names)
  .kav_value(.Call(kavelin_pbkdf2, password, salt, iterations, size, algo))
}
