# Files and connections as sources of digests, beside sha256sum: files that report no size or a
# wrong one, files that change while they are read, standard input, and every way of failing.

# sha256sum's digest of a file.
sha256sum <- function(path) sub(" .*$", "", system2("sha256sum", shQuote(path), stdout = TRUE))

# Runs R code in a fresh Rscript (through sh, so that `input` may be a pipe), with the test
# library and a time limit, so that a process that blocks cannot hang the suite. Returns the
# lines the child printed.
child_r <- function(code, input = "", dir = tempdir(), as_user = NULL, limit = 60) {
  lib <- test_lib()
  script <- tempfile(tmpdir = dir, fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
               "suppressPackageStartupMessages(library(kavelin))", code), script)
  Sys.chmod(script, "644")
  cmd <- sprintf("cd %s && %s timeout %d %s --vanilla %s", shQuote(dir), input, limit,
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  if (!is.null(as_user)) cmd <- sprintf("su %s -s /bin/sh -c %s", as_user, shQuote(cmd))
  suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE))
}

test_that("files that report no size or a false one are hashed to their end", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  regular <- file.path(dir, "regular")
  writeBin(filler(3 * 1048576 + 11), regular)
  empty <- file.path(dir, "empty")
  file.create(empty)
  # /proc/version claims to be empty but is not; its text is stable while the test runs.
  paths <- c(regular = regular, empty = empty, proc = "/proc/version")
  expect_identical(hash_file(paths), vapply(paths, sha256sum, ""))
  expect_gt(nchar(readLines("/proc/version")), 0)
  expect_identical(hash_file(paths[c("regular", "proc")], "sha512", key = "k"),
                   c(regular = bin2hex(sha512(readBin(regular, "raw", 4e6), key = "k")),
                     proc = sha512(paste0(readLines("/proc/version"), "\n"), key = "k")))
  expect_identical(hash_file(character(0)), character(0))
})

test_that("a FIFO fed by another process and a pipe on standard input are read to their end", {
  skip_if(Sys.which("mkfifo") == "", "no mkfifo")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  src <- file.path(dir, "src")
  writeBin(filler(2 * 1048576 + 5, seed = 4L), src)
  fifo <- file.path(dir, "fifo")
  done <- file.path(dir, "done")
  system2("mkfifo", shQuote(fifo))
  # The writer records its exit status once all of src went through the FIFO; the time limit
  # ends it (the open of the FIFO included) if nothing ever reads.
  system(sprintf("(timeout 60 sh -c %s; echo $? > %s) >/dev/null 2>&1 &",
                 shQuote(sprintf("cat %s > %s", shQuote(src), shQuote(fifo))), shQuote(done)))
  out <- child_r(sprintf("cat(hash_file(%s), '\\n', sep = '')", deparse(fifo)), dir = dir)
  expect_identical(out, sha256sum(src))
  for (i in 1:50) if (!file.exists(done) || !length(readLines(done))) Sys.sleep(0.1)
  expect_true(file.exists(done))
  expect_identical(readLines(done), "0") # the writer was not left blocked
  # Standard input as a pipe, by its path and as file("stdin"); a file named "stdin" in the
  # working directory is not what is read.
  writeLines("not standard input", file.path(dir, "stdin"))
  feed <- sprintf("cat %s |", shQuote(src))
  for (code in c("cat(hash_file('/dev/stdin'), '\\n', sep = '')",
                 "cat(bin2hex(sha256(file('stdin'))), '\\n', sep = '')")) {
    expect_identical(child_r(code, feed, dir), sha256sum(src), label = code)
  }
})

test_that("a file that grows, is replaced or shrinks while read gives bytes of the one file opened", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "f")
  size <- 17 * 1048576 + 5 # the first progress call comes after 16 MiB
  original <- filler(size, seed = 7L)
  first16 <- file.path(dir, "first16")
  writeBin(original[seq_len(16 * 1048576)], first16)
  copy <- file.path(dir, "copy")
  writeBin(original, copy)
  more <- filler(3 * 1048576, seed = 8L)
  cases <- list(
    # Bytes appended before the end is reached are read: the digest is the final content's.
    grow = list(change = function() {
      con <- file(path, "ab")
      writeBin(more, con)
      close(con)
    }, expected = function() sha256sum(path), ticks = c(16, 20) * 1048576 + c(0, 5)),
    # The path now names another file; the open one is read on.
    mv = list(change = function() {
      other <- file.path(dir, "other")
      writeBin(rev(original), other)
      file.rename(other, path)
    }, expected = function() sha256sum(copy), ticks = c(16 * 1048576, size)),
    # Cut short under the reader, which stops at the new end: what it read, with no error.
    shrink = list(change = function() {
      system2("truncate", c("-s", "1M", shQuote(path)))
    }, expected = function() sha256sum(first16), ticks = c(16, 16) * 1048576)
  )
  # Through the file routine hash_file() uses.
  for (name in names(cases)) {
    case <- cases[[name]]
    writeBin(original, path)
    ticks <- numeric(0)
    tick <- function(n) {
      if (length(ticks) == 0) case$change()
      ticks <<- c(ticks, n)
    }
    label <- name
    s <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
    expect_identical(.Call(kavelin:::kavelin_file_hash, s, path, tick)$status, 0L, label = label)
    expect_identical(bin2hex(.Call(kavelin:::kavelin_stream_finish, s)$value), case$expected(),
                     label = label)
    expect_identical(ticks, case$ticks, label = label)
  }
})

test_that("a path that cannot be read is a kavelin_error naming it, and leaves nothing open", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  missing <- file.path(dir, "missing")
  cases <- list(c(missing, "No such file or directory"), c(dir, "Is a directory"))
  for (case in cases) {
    e <- tryCatch(hash_file(c("/proc/version", case[[1]])), error = identity)
    expect_s3_class(e, "kavelin_error_invalid_argument")
    expect_identical(conditionMessage(e),
                     sprintf("kavelin: cannot read file '%s': %s", case[[1]], case[[2]]))
    expect_identical(e$call, quote(hash_file(c("/proc/version", case[[1]]))))
    e <- tryCatch(sha256(suppressWarnings(file(case[[1]]))), error = identity)
    expect_s3_class(e, "kavelin_error")
    expect_match(conditionMessage(e), case[[1]], fixed = TRUE)
  }
  # The stream a failed read spends cannot be finished into a digest of nothing.
  s <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
  st <- .Call(kavelin:::kavelin_file_hash, s, missing, NULL)$status
  expect_identical(st, 1L)
  expect_identical(.Call(kavelin:::kavelin_stream_finish, s)$status, 1L)
})

test_that("an unreadable file, empty or not, is an error for an ordinary user", {
  ordinary_user()
  dir <- tempfile(tmpdir = "/tmp")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  Sys.chmod(dir, "755")
  paths <- file.path(dir, c("locked", "locked-empty"))
  writeBin(charToRaw("secret"), paths[[1]])
  file.create(paths[[2]])
  Sys.chmod(paths, "000")
  out <- child_r(c(
    sprintf("for (p in %s) {", paste(deparse(paths), collapse = "")),
    "  for (f in list(function() hash_file(p), function() sha256(file(p)),",
    "                 function() read_key(p))) {",
    "    e <- tryCatch(f(), error = identity)",
    "    cat(inherits(e, 'kavelin_error'), conditionMessage(e), '\\n', sep = '|')",
    "  }",
    "}"), dir = dir, as_user = "kvtest")
  expect_length(out, 6)
  expect_true(all(startsWith(out, "TRUE|")))
  expect_true(all(grepl("Permission denied", out, fixed = TRUE)))
  expect_true(all(mapply(grepl, rep(paths, each = 3), out, fixed = TRUE)))
})

test_that("a connection gives what readBin() reads from it, and is closed when kavelin opened it", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  data <- filler(1048576 + 17, seed = 3L)
  gz <- file.path(dir, "x.gz")
  out <- gzfile(gz, "wb")
  writeBin(data, out)
  close(out)
  # R's own file() opened without raw = TRUE reads a compressed file decompressed; kavelin
  # reads an unopened file() as the bytes stored, as hash_file(), sha256sum and `openssl dgst`
  # do (so a signature of file(path) is one of the file). A gzfile() is read as its maker asked.
  con <- file(gz)
  open(con, "rb")
  read <- readBin(con, "raw", 2 * length(data))
  close(con)
  expect_identical(read, data)
  expect_identical(bin2hex(sha256(file(gz))), sha256sum(gz))
  expect_identical(sha256(gzfile(gz)), sha256(data))
  con <- file(gz, "rb")
  expect_identical(bin2hex(sha256(con)), sha256sum(gz))
  close(con)
  expect_identical(hash_file(gz), sha256sum(gz))

  # Open in text mode: refused, and left open for its owner.
  con <- file(gz, "rt")
  expect_error(sha256(con), class = "kavelin_error_invalid_argument", regexp = "text mode")
  expect_true(isOpen(con))
  close(con)
  # An error while kavelin reads (here the injected error after a piece) closes what it opened
  # on the way out, not later when the collector finds it: the file is no longer open when the
  # handler runs.
  open_on_error <- function(expr, path) {
    tryCatch({
      force(expr)
      NA
    }, error = function(e) {
      any(grepl(path, Sys.readlink(list.files("/proc/self/fd", full.names = TRUE)), fixed = TRUE))
    })
  }
  on.exit(k_chunk_error(0), add = TRUE)
  k_chunk_error(2)
  expect_false(open_on_error(sha256(gzfile(gz)), gz))
  k_chunk_error(1)
  expect_false(open_on_error(sha256(file(gz)), gz))
  path <- file.path(dir, "plain")
  writeBin(data, path)
  k_chunk_error(1)
  expect_false(open_on_error(hash_file(path), path))
})

test_that("a read that waits is stopped by a time limit or an interrupt, inside the caller's tryCatch", {
  skip_on_os("windows")
  skip_if(Sys.which("mkfifo") == "", "no mkfifo")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  lonely <- file.path(dir, "lonely") # no writer ever comes
  silent <- file.path(dir, "silent") # a writer holds it open and writes nothing
  system2("mkfifo", shQuote(c(lonely, silent)))
  system(sprintf("timeout 50 sh -c 'exec 3>%s; sleep 45' >/dev/null 2>&1 &", silent))
  readers <- c("read_key(f)", "read_pubkey(f)", "hash_file(f)",
               "sha256(suppressWarnings(file(f)))")
  out <- child_r(c(
    "fds <- function() length(list.files('/proc/self/fd'))",
    "before <- fds()",
    sprintf("for (f in %s) for (r in %s) {", paste(deparse(c(lonely, silent)), collapse = ""),
            paste(deparse(readers), collapse = "")),
    "  got <- tryCatch({",
    "    setTimeLimit(elapsed = 1, transient = TRUE)",
    "    eval(parse(text = r))",
    "    'returned'",
    "  }, error = function(e) conditionMessage(e))",
    "  setTimeLimit(elapsed = Inf)",
    "  cat(basename(f), r, got, '\\n', sep = '|')",
    "}",
    # Ctrl-C: SIGINT from outside, caught as an interrupt by the caller.
    "system(sprintf('(sleep 1; kill -INT %d) >/dev/null 2>&1 &', Sys.getpid()))",
    sprintf("got <- tryCatch({read_key(%s); 'returned'}, interrupt = function(e) 'interrupted')",
            deparse(lonely)),
    "cat('sigint', got, '\\n', sep = '|')",
    "cat('fds', fds() - before, '\\n', sep = '|')"), dir = dir)
  expected <- c(as.vector(outer(readers, c("lonely", "silent"), function(r, f) {
    sprintf("%s|%s|reached elapsed time limit|", f, r)
  })), "sigint|interrupted|", "fds|0|")
  expect_identical(out, expected)
})

test_that("every path that cannot be read is a kavelin_error with the system's reason", {
  skip_on_os("windows")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  sock <- file.path(dir, "sock")
  python <- Sys.which("python3")
  skip_if(!nzchar(python), "no python3 to bind a socket")
  system2(python, c("-c", shQuote(sprintf(
    "import socket; socket.socket(socket.AF_UNIX).bind(%s)", deparse(sock)))))
  big <- file.path(dir, "big.pem") # sparse: refused by its size, before any byte is read
  system2("truncate", c("-s", "5M", shQuote(big)))
  cases <- list(
    list(dir, "Is a directory"),
    list(file.path(dir, "missing"), "No such file or directory"),
    list(sock, "it is a socket, not a file"),
    list(big, "it holds more than 4 MiB")
  )
  readers <- list(read_key = read_key, read_pubkey = read_pubkey, hash_file = hash_file,
                  connection = function(p) sha256(suppressWarnings(file(p))))
  for (case in cases) for (name in names(readers)) {
    if (name %in% c("hash_file", "connection") && grepl("MiB", case[[2]])) next
    e <- NULL
    expect_no_warning(e <- tryCatch(readers[[name]](case[[1]]), error = identity))
    label <- paste(name, case[[1]])
    expect_s3_class(e, "kavelin_error")
    expect_match(conditionMessage(e), sprintf("'%s': %s", case[[1]], case[[2]]), fixed = TRUE,
                 label = label)
  }
  # A device without end is cut at the limit, not read until memory runs out.
  e <- tryCatch(read_key("/dev/zero"), error = identity)
  expect_s3_class(e, "kavelin_error_invalid_argument")
  expect_match(conditionMessage(e), "'/dev/zero': it holds more than 4 MiB", fixed = TRUE)
  # A key's body where a path was expected is described, not shown.
  body <- paste(rep("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg", 4), collapse = "")
  e <- tryCatch(read_key(body), error = identity)
  expect_s3_class(e, "kavelin_error")
  expect_false(grepl("MIGHAgEA", conditionMessage(e), fixed = TRUE))
  expect_match(conditionMessage(e), "a string of 192 characters", fixed = TRUE)
})

test_that("a key's format() after the package is unloaded is a kavelin_error", {
  # Once the method has been used it outlives the namespace, and says what happened; print(),
  # not used before, is loaded again with the namespace and shows the key as emptied.
  out <- child_r(c(
    "k <- key_generate('p256')", "invisible(format(k))",
    "unloadNamespace('kavelin')",
    "e <- tryCatch(format(k), error = identity)",
    "cat(inherits(e, 'kavelin_error'), conditionMessage(e), '\\n', sep = '|')",
    "e <- tryCatch(capture.output(print(k)), error = identity)",
    "cat(inherits(e, 'kavelin_error') || startsWith(e, '<kavelin_key: P-256'), '\\n')"))
  expect_identical(out, c(paste0(
    "TRUE|kavelin: kavelin's native library has been unloaded; attach kavelin again with ",
    "library(kavelin) and read or make the key again|"), "TRUE "))
})

test_that("an unopened file() of a .gz is hashed and signed as the bytes stored, as openssl does", {
  skip_if(!nzchar(Sys.which("openssl")), "the openssl command is not installed")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  gz <- file.path(dir, "data.csv.gz")
  writeLines(c("id,name", "1,x", "2,y"), file.path(dir, "data.csv"))
  system2("gzip", shQuote(file.path(dir, "data.csv")))
  dgst <- system2("openssl", c("dgst", "-sha256", "-r", shQuote(gz)), stdout = TRUE)
  expect_identical(bin2hex(sha256(file(gz))), sub(" .*$", "", dgst))
  key <- key_generate("p256")
  pub <- file.path(dir, "pub.pem")
  write_pem(key_public(key), pub)
  sig <- file.path(dir, "sig")
  writeBin(signature_create(file(gz), sha256, key), sig)
  verified <- system2("openssl", c("dgst", "-sha256", "-verify", shQuote(pub), "-signature",
                                   shQuote(sig), shQuote(gz)), stdout = TRUE, stderr = TRUE)
  expect_identical(verified, "Verified OK")
})

test_that("the file routines keep what they hold across collections (gctorture)", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "key.pem")
  pem <- charToRaw(write_pem(key_generate("p256")))
  absent <- file.path(dir, "missing")
  gctorture(TRUE)
  write <- .Call(kavelin:::kavelin_file_write, path, pem, TRUE)
  read <- .Call(kavelin:::kavelin_file_read, path, 4194304)
  stream <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
  hashed <- .Call(kavelin:::kavelin_file_hash, stream, path, function(n) NULL)
  missing <- .Call(kavelin:::kavelin_file_read, absent, 4194304)
  gctorture(FALSE)
  expect_identical(write$status, 0L)
  expect_identical(read$value, pem)
  expect_identical(hashed$status, 0L)
  expect_identical(bin2hex(.Call(kavelin:::kavelin_stream_finish, stream)$value), sha256sum(path))
  expect_identical(missing$reason, "No such file or directory")
})
