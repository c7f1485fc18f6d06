# Long work that stops when asked, and a package that unloads cleanly: a derivation stopped by an
# interrupt or a time limit frees everything at once; unloading gives back the memory the library
# keeps; unloading from a handler while a kavelin function runs is refused, and the function
# finishes with the right result.

# Runs the R lines in a fresh R with the package library first on the path; returns its output
# lines (stdout and stderr), with the exit status as attribute "status" when it is not 0.
run_child <- function(lines, timeout = 300) {
  lib <- test_lib()
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)), lines), script)
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                           stdout = TRUE, stderr = TRUE, timeout = timeout))
}

# The value printed by the child as "name: value".
child_value <- function(out, name) {
  hit <- grep(paste0("^", name, ": "), out, value = TRUE)
  if (length(hit) != 1) return(NA_character_)
  sub(paste0("^", name, ": "), "", hit)
}

# A SIGINT sent to this R process by another one after `after` seconds.
interrupt_later <- c(
  "interrupt_later <- function(after) system(sprintf('(sleep %g; kill -INT %d) >/dev/null 2>&1 &',",
  "                                                  after, Sys.getpid()))")

rfc6070_4096 <- "4b007901b765489abead49d926f721d065a429c1" # SHA-1, "password", "salt", 4096, 20

test_that("an injected error between two steps of a derivation frees its state at once", {
  gc()
  live <- k_live()
  # 300000 SHA-256 iterations are several steps, so the second checkpoint comes inside the work.
  k_chunk_error(2)
  expect_error(k_pbkdf2(charToRaw("pw"), charToRaw("salt"), 3e5, 32),
               "injected error after a chunk", fixed = TRUE)
  expect_identical(k_chunk_error(0), live + 1L) # the state was alive when the error came
  expect_identical(k_live(), live)              # and is gone without waiting for a collection
  expect_identical(tohex(pbkdf2("password", "salt", 4096, 20, "sha1")), rfc6070_4096)
})

test_that("an interrupt or a time limit stops a long derivation, and the package goes on", {
  out <- run_child(c(
    "library(kavelin)", interrupt_later,
    "live <- function() .Call(kavelin:::kavelin_test_live_contexts)",
    "live0 <- live()",
    "stopped <- function(expr) tryCatch({ expr; 'finished' },",
    "  interrupt = function(c) 'interrupt', error = conditionMessage)",
    # the largest iteration count would run for half an hour; a large size for minutes
    "setTimeLimit(elapsed = 1)",
    "cat('iterations limit:', stopped(pbkdf2('pw', 'salt', iterations = 4294967295)), '\\n')",
    "setTimeLimit()",
    "cat('live after limit:', live() - live0, '\\n')",
    "setTimeLimit(elapsed = 1)",
    "cat('size limit:', stopped(pbkdf2('pw', 'salt', iterations = 1, size = 2^28)), '\\n')",
    "setTimeLimit()",
    "interrupt_later(1)",
    "cat('iterations interrupt:', stopped(pbkdf2('pw', 'salt', iterations = 4294967295)), '\\n')",
    "cat('live after interrupt:', live() - live0, '\\n')",
    "cat('key:', paste(pbkdf2('password', 'salt', 4096, 20, 'sha1'), collapse = ''), '\\n')"),
    timeout = 120)
  expect_null(attr(out, "status"))
  expect_identical(child_value(out, "iterations limit"), "reached elapsed time limit ")
  expect_identical(child_value(out, "size limit"), "reached elapsed time limit ")
  expect_identical(child_value(out, "iterations interrupt"), "interrupt ")
  expect_identical(child_value(out, "live after limit"), "0 ")
  expect_identical(child_value(out, "live after interrupt"), "0 ")
  expect_identical(child_value(out, "key"), paste0(rfc6070_4096, " "))
})

test_that("unloading and loading again gives back the library's large mappings", {
  # Each 64 MiB digest leaves released 2 MiB mappings kept for reuse; unloading must unmap them
  # (and stop the backend), or every cycle leaves one more behind.
  out <- run_child(c(
    "maps_2mib <- function() {",
    "  m <- readLines('/proc/self/maps')",
    "  m <- m[!grepl('/', m)]", # anonymous mappings only
    "  r <- strsplit(sub(' .*', '', m), '-')",
    "  len <- vapply(r, function(a) diff(as.numeric(paste0('0x', a))), 1)",
    "  sum(len == 2^21)",
    "}",
    "x <- as.raw(seq_len(64 * 2^20) %% 251)",
    "counts <- integer(0)",
    "for (i in 1:20) {",
    "  loadNamespace('kavelin')",
    "  invisible(kavelin::sha256(x))",
    "  unloadNamespace('kavelin')",
    "  counts[i] <- maps_2mib()",
    "}",
    "cat('counts:', counts, '\\n')",
    "cat('loaded:', 'kavelin' %in% names(getLoadedDLLs()), '\\n')"))
  expect_null(attr(out, "status"))
  expect_identical(child_value(out, "loaded"), "FALSE ")
  counts <- as.integer(strsplit(trimws(child_value(out, "counts")), " ")[[1]])
  expect_length(counts, 20)
  expect_identical(unique(counts), counts[1])
})

test_that("unloading from a handler while a derivation runs is refused; the derivation finishes", {
  python <- Sys.which("python3")
  skip_if(!nzchar(python), "python3 not available")
  # The known answer from an independent implementation, at a cost that keeps the derivation
  # running for seconds, long after the interrupt.
  want <- system2(python, c("-c", shQuote(paste(
    "import hashlib;",
    "print(hashlib.pbkdf2_hmac('sha256', b'password', b'salt', 3000000, 40).hex())"))),
    stdout = TRUE)
  out <- run_child(c(
    "library(kavelin)", interrupt_later,
    "interrupts <- 0; warned <- character(0)",
    "interrupt_later(0.3)",
    "key <- withCallingHandlers(",
    "  pbkdf2('password', 'salt', iterations = 3000000, size = 40),",
    "  interrupt = function(c) {",
    "    interrupts <<- interrupts + 1",
    "    unloadNamespace('kavelin')",
    "    invokeRestart('resume')",
    "  },",
    "  warning = function(w) {",
    "    warned <<- c(warned, conditionMessage(w))",
    "    invokeRestart('muffleWarning')",
    "  })",
    "cat('interrupts:', interrupts, '\\n')",
    "cat('refused:', any(grepl('cannot be unloaded while', warned)), '\\n')",
    "cat('key:', paste(key, collapse = ''), '\\n')",
    # R drops the namespace all the same; the shared object stays and serves the next load
    "cat('namespace:', 'kavelin' %in% loadedNamespaces(), '\\n')",
    "cat('dll:', 'kavelin' %in% names(getLoadedDLLs()), '\\n')",
    "cat('abc:', kavelin::sha256('abc'), '\\n')",
    "unloadNamespace('kavelin')",
    "cat('dll after unload:', 'kavelin' %in% names(getLoadedDLLs()), '\\n')"), timeout = 120)
  expect_null(attr(out, "status"))
  expect_identical(child_value(out, "interrupts"), "1 ")
  expect_identical(child_value(out, "refused"), "TRUE ")
  expect_identical(child_value(out, "key"), paste0(want, " "))
  expect_identical(child_value(out, "namespace"), "FALSE ")
  expect_identical(child_value(out, "dll"), "TRUE ")
  expect_identical(child_value(out, "abc"),
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad ")
  expect_identical(child_value(out, "dll after unload"), "FALSE ")
})
