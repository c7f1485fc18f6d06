# Digests and HMAC tags of raw vectors, strings and connections; files hashed by path.

# Bytes are read from connections in pieces of this size.
.chunk_bytes <- 1048576

#' Message digests and HMAC
#'
#' `sha1()`, `sha256()`, `sha384()` and `sha512()` compute a digest, or with `key` an HMAC tag,
#' the way the `openssl` package's functions of the same names do:
#' \itemize{
#'   \item a raw vector gives the raw digest;
#'   \item a character vector gives one lower-case hex string per element, over the element's
#'     UTF-8 bytes (`NA` stays `NA`);
#'   \item a connection (such as `file("x")` or `url("...")`) is read in 1 MiB pieces through a
#'     digest stream and gives the raw digest. A connection that is not open is opened for
#'     reading in binary mode and closed afterwards; an open one is read to its end and left
#'     open. A `file()` connection that is not open is read by its path in native code, so
#'     that no R memory is taken for its pieces and a file of any size is hashed in constant
#'     memory.
#' }
#' `hash_file()` hashes files by path, one hex string per path, streaming each file in native
#' code as above; when the
#' session is interactive a progress bar is shown for files of 64 MiB or more.
#'
#' SHA-1 is offered for existing formats and protocols; prefer SHA-256 or longer for anything
#' new.
#'
#' @param x A raw vector, a character vector or a connection.
#' @param key `NULL` for a plain digest, or the HMAC key as a raw vector or a single string.
#' @param paths A character vector of file paths.
#' @param algo The digest: `"sha1"`, `"sha256"`, `"sha384"` or `"sha512"`.
#' @param progress Show a progress bar for large files; by default only in interactive
#'   sessions.
#' @return A raw vector (raw input or a connection), a character vector (character input), or
#'   for `hash_file()` a character vector of hex digests, one per path.
#' @family digests
#' @examples
#' sha256("abc")
#' sha256(charToRaw("abc"))
#' sha256("what do ya want for nothing?", key = "Jefe")
#' path <- tempfile()
#' writeLines("some text", path)
#' sha512(file(path))
#' hash_file(path, "sha256")
#' unlink(path)
#' @export
sha1 <- function(x, key = NULL) .digest(x, key, "sha1")

#' @rdname sha1
#' @export
sha256 <- function(x, key = NULL) .digest(x, key, "sha256")

#' @rdname sha1
#' @export
sha384 <- function(x, key = NULL) .digest(x, key, "sha384")

#' @rdname sha1
#' @export
sha512 <- function(x, key = NULL) .digest(x, key, "sha512")

.digest <- function(x, key, algo) {
  if (!is.null(key)) key <- .arg_bytes(key, "key")
  if (inherits(x, "connection")) {
    # A file connection not yet open is read by path, without R vectors for its pieces.
    desc <- summary(x)
    if (identical(desc$class, "file") && !isOpen(x) && file.exists(desc$description)) {
      close(x)
      return(.digest_path(desc$description, key, algo))
    }
    return(.digest_connection(x, key, algo))
  }
  if (is.raw(x)) return(.digest_raw(x, key, algo))
  if (is.character(x)) {
    out <- vapply(x, function(s) {
      if (is.na(s)) return(NA_character_)
      .kav_hex(.digest_raw(charToRaw(enc2utf8(s)), key, algo))
    }, character(1), USE.NAMES = FALSE)
    names(out) <- names(x)
    return(out)
  }
  .arg_fail("x", "a raw vector, a character vector or a connection")
}

.digest_raw <- function(x, key, algo) {
  res <- if (is.null(key)) .Call(kavelin_hash, x, algo) else .Call(kavelin_hmac, x, key, algo)
  .kav_value(res)
}

# A digest stream fed from a connection; `tick` is called with the byte count after each piece.
.digest_connection <- function(con, key, algo, tick = NULL) {
  stream <- .kav_value(if (is.null(key)) .Call(kavelin_hash_stream_new, algo)
                       else .Call(kavelin_hmac_stream_new, key, algo))
  if (!isOpen(con)) {
    open(con, "rb")
    on.exit(close(con))
  }
  total <- 0
  repeat {
    piece <- readBin(con, "raw", .chunk_bytes)
    if (length(piece) == 0L) break
    st <- .Call(kavelin_stream_update, stream, piece)
    if (st != 0L) .kav_abort(st)
    total <- total + length(piece)
    if (!is.null(tick)) tick(total)
  }
  .kav_value(.Call(kavelin_stream_finish, stream))
}

# Bytes of a file fed to the stream per call; between calls interrupts are seen and progress is
# shown.
.segment_bytes <- 16 * .chunk_bytes

# A digest stream fed from a file by path, in native pieces: memory use stays flat whatever the
# size of the file.
.digest_path <- function(path, key, algo, tick = NULL) {
  stream <- .kav_value(if (is.null(key)) .Call(kavelin_hash_stream_new, algo)
                       else .Call(kavelin_hmac_stream_new, key, algo))
  # The size when hashing starts is what is hashed: the file is fed in segments read natively.
  size <- file.size(path)
  total <- 0
  while (total < size) {
    n <- min(.segment_bytes, size - total)
    st <- .Call(kavelin_stream_update, stream, list(path, total, n))
    if (st != 0L) .kav_abort(st)
    total <- total + n
    if (!is.null(tick)) tick(total)
  }
  .kav_value(.Call(kavelin_stream_finish, stream))
}

#' @rdname sha1
#' @importFrom utils txtProgressBar setTxtProgressBar
#' @export
hash_file <- function(paths, algo = "sha256", key = NULL, progress = interactive()) {
  if (!is.character(paths) || anyNA(paths)) .arg_fail("paths", "a character vector of file paths")
  algo <- .arg_choice(algo, "algo", .digest_names)
  if (!is.null(key)) key <- .arg_bytes(key, "key")
  progress <- .arg_flag(progress, "progress")
  missing <- !file.exists(paths) | dir.exists(paths)
  if (any(missing)) {
    .kav_abort(1L, detail = sprintf("`paths`: no such file: %s", paths[missing][1L]),
               arg = "paths")
  }
  out <- vapply(paths, function(p) {
    size <- file.size(p)
    tick <- NULL
    if (progress && isTRUE(size >= 64 * .chunk_bytes)) {
      bar <- txtProgressBar(min = 0, max = size, style = 3)
      on.exit(close(bar))
      tick <- function(n) setTxtProgressBar(bar, n)
    }
    .kav_hex(.digest_path(p, key, algo, tick))
  }, character(1), USE.NAMES = FALSE)
  out
}

#' Password-based key derivation (PBKDF2)
#'
#' Derives `size` bytes from a password and a salt with PBKDF2-HMAC (PKCS #5 v2.1, RFC 8018).
#' Use a random salt of at least 16 bytes, stored beside the result, and as many iterations as
#' the application can bear (at least 100000 with SHA-256).
#'
#' @param password The password, a raw vector or a single string (its UTF-8 bytes).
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
