# Binding conventions shared by every routine: the argument readers, the result list, the chunk
# checkpoint with its injected error, the handle guard and the finalizer registry.

unload_finalizers <- function() .Call(kavelin:::kavelin_unload_finalizers)

# The message of the error that expr raises (NA when it raises none).
error_message <- function(expr) {
  tryCatch({
    force(expr)
    NA_character_
  }, error = function(e) conditionMessage(e))
}

# ---- Argument readers -------------------------------------------------------------------------

# Every routine that reads an argument with a reader, as a function of that argument alone. The
# accept/refuse tables below are run against each of them.
alg_readers <- list(
  hash = function(a) k_hash(as.raw(1:3), a),
  hmac = function(a) k_hmac(as.raw(1:3), as.raw(1:4), a),
  pbkdf2 = function(a) k_pbkdf2(as.raw(1:3), as.raw(4:6), 1, 16, a),
  hash_stream_new = function(a) .Call(kavelin:::kavelin_hash_stream_new, a),
  hmac_stream_new = function(a) .Call(kavelin:::kavelin_hmac_stream_new, as.raw(1:4), a)
)
flag_readers <- list(
  aes_cbc = function(f) k_cbc(raw(32), raw(16), raw(16), f),
  aes_gcm = function(f) k_gcm(raw(32), raw(16), raw(12), NULL, raw(16), f)
)
# name, bounds, the routine as a function of the number, and the expected refusal messages.
whole_readers <- list(
  list(name = "size", lo = 1, hi = 4503599627370496,
       call = function(v) k_pbkdf2(raw(1), raw(1), 1, v, "md5"),
       range = "kavelin: `size` must be a whole number in [1, 4503599627370496]"),
  list(name = "iterations", lo = 1, hi = 4294967295,
       # An unsupported digest is refused before any iteration, so the upper bound is cheap.
       call = function(v) k_pbkdf2(raw(1), raw(1), v, 16, "md5"),
       range = "kavelin: `iterations` must be a whole number in [1, 4294967295]"),
  list(name = "n", lo = 0, hi = 4503599627370496,
       call = function(v) .Call(kavelin:::kavelin_rand_bytes, v),
       range = "kavelin: `n` must be a whole number in [0, 4503599627370496]")
)

test_that("algorithm names: one name, looked up exactly; unknown names are a status", {
  gc()
  live <- k_live()
  for (routine in names(alg_readers)) {
    f <- alg_readers[[routine]]
    for (bad in list(NA_character_, character(0), c("sha1", "sha256"), 1, NULL, TRUE,
                     list("sha256"))) {
      expect_identical(error_message(f(bad)), "kavelin: `algorithm` must be a single name",
                       label = paste(routine, deparse(bad)))
    }
    for (unknown in c("SHA256", "sha-256", "md5", "", "sha256 ", "aes-gcm", "rsa")) {
      expect_status(f(unknown), 2)
    }
    expect_identical(f("sha256")$status, 0L, label = routine)
  }
  gc()
  expect_identical(k_live(), live)
})

test_that("flags: a single TRUE or FALSE", {
  for (routine in names(flag_readers)) {
    f <- flag_readers[[routine]]
    for (bad in list(NA, c(TRUE, FALSE), logical(0), 1, 1L, "TRUE", NULL)) {
      expect_identical(error_message(f(bad)), "kavelin: `encrypt` must be TRUE or FALSE",
                       label = paste(routine, deparse(bad)))
    }
    # Accepted: the routine answers with a status (decrypting zeros may fail authentication).
    expect_type(f(TRUE)$status, "integer")
    expect_type(f(FALSE)$status, "integer")
  }
})

test_that("whole numbers: a single double, whole, finite and within the bounds", {
  for (r in whole_readers) {
    single <- sprintf("kavelin: `%s` must be a single number", r$name)
    for (bad in list(as.integer(r$lo) + 1L, "1", c(1, 2), numeric(0), NULL, TRUE)) {
      expect_identical(error_message(r$call(bad)), single, label = paste(r$name, deparse(bad)))
    }
    for (bad in list(r$lo - 1, r$hi + 1, r$lo + 0.5, NA_real_, NaN, Inf, -Inf)) {
      expect_identical(error_message(r$call(bad)), r$range, label = paste(r$name, deparse(bad)))
    }
  }
  # The bounds themselves are accepted.
  expect_status(k_pbkdf2(raw(1), raw(1), 4294967295, 16, "md5"), 2)
  expect_status(k_pbkdf2(raw(1), raw(1), 1, 1, "md5"), 2)
  expect_identical(.Call(kavelin:::kavelin_rand_bytes, 0)$status, 0L)
  # 2^52 bytes passes the reader; only R's allocation refuses it.
  for (r in whole_readers[c(1, 3)]) {
    msg <- error_message(r$call(4503599627370496))
    expect_false(is.na(msg))
    expect_false(grepl("^kavelin:", msg), label = msg)
  }
})

test_that("pbkdf2 reads size, then iterations, then algorithm", {
  expect_identical(error_message(k_pbkdf2(raw(1), raw(1), 0, 0, NA_character_)),
                   "kavelin: `size` must be a whole number in [1, 4503599627370496]")
  expect_identical(error_message(k_pbkdf2(raw(1), raw(1), 0, 16, NA_character_)),
                   "kavelin: `iterations` must be a whole number in [1, 4294967295]")
})

test_that("results are list(status, value) with NULL on failure", {
  ok <- k_hash(raw(0))
  expect_type(ok, "list")
  expect_identical(names(ok), c("status", "value"))
  expect_identical(ok$status, 0L)
  bad <- k_hash(raw(0), "md5")
  expect_identical(bad, list(status = 2L, value = NULL))
})

# ---- Chunk checkpoint ----------------------------------------------------------------------------

injected <- "kavelin: injected error after a chunk (test harness)"

# Whether the injected error fires when armed with k for one run of f.
fires_at <- function(k, f) {
  k_chunk_error(k)
  on.exit(k_chunk_error(0))
  msg <- error_message(f())
  if (!is.na(msg) && msg != injected) stop(msg)
  !is.na(msg)
}
# The number of checkpoints one run of f makes.
checkpoints <- function(f, limit = 6) {
  on.exit(gc())
  for (k in seq_len(limit)) if (!fires_at(k, f)) return(k - 1)
  NA
}

test_that("the countdown fires at the n-th checkpoint and records the live count", {
  expect_identical(k_chunk_error(0), -1)
  live <- k_live()
  k_chunk_error(1)
  expect_identical(error_message(k_hash(as.raw(1:10))), injected)
  expect_identical(k_chunk_error(0), live + 1)
  # Reading clears the record; once fired the countdown stays off.
  expect_identical(k_chunk_error(0), -1)
  expect_identical(k_hash(as.raw(1:10))$status, 0L)
  # 0 and negative numbers disarm.
  for (off in c(0, -5)) {
    k_chunk_error(1)
    k_chunk_error(off)
    expect_identical(k_hash(as.raw(1:10))$status, 0L)
    expect_identical(k_chunk_error(0), -1)
  }
  # The countdown runs across routine calls.
  k_chunk_error(2)
  expect_identical(k_hash(as.raw(1:10))$status, 0L)
  expect_identical(error_message(k_hmac(as.raw(1:10), raw(4))), injected)
  k_chunk_error(0)
  gc()
  expect_identical(k_live(), live)
})

test_that("chunked routines run one checkpoint per MiB piece", {
  mib <- 1048576
  x <- filler(2 * mib + 16)
  expect_identical(checkpoints(function() k_hash(raw(0))), 0)
  expect_identical(checkpoints(function() k_hash(x[seq_len(mib)])), 1)
  expect_identical(checkpoints(function() k_hash(x[seq_len(mib + 1)])), 2)
  expect_identical(checkpoints(function() k_hash(x[seq_len(2 * mib + 1)])), 3)
  expect_identical(checkpoints(function() k_hmac(x[seq_len(mib + 1)], raw(8))), 2)
  expect_identical(checkpoints(function() k_cbc(x[seq_len(mib)], raw(16), raw(16))), 1)
  expect_identical(checkpoints(function() k_cbc(x, raw(16), raw(16))), 3)
  expect_identical(checkpoints(function() k_cbc(raw(0), raw(16), raw(16))), 0)
  # A failing chunk still runs its checkpoint, and processing stops after it.
  expect_identical(checkpoints(function() k_cbc(x[seq_len(mib + 8)], raw(16), raw(16))), 2)
  # A stream update is one checkpoint whatever its size; the random fill runs none.
  s <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
  expect_identical(checkpoints(function() .Call(kavelin:::kavelin_stream_update, s, x)), 1)
  expect_identical(checkpoints(function() .Call(kavelin:::kavelin_rand_bytes, 3 * mib)), 0)
})

# ---- Handle guard -----------------------------------------------------------------------------

guarded <- list(
  hash = function(x) k_hash(x),
  hmac = function(x) k_hmac(x, as.raw(1:20)),
  aes_cbc = function(x) k_cbc(x, as.raw(1:16), raw(16))
)

test_that("an error after a chunk leaves the handle to the collector, freed once", {
  x <- filler(3 * 1048576)
  for (name in names(guarded)) {
    f <- guarded[[name]]
    gc()
    live <- k_live()
    k_chunk_error(2)
    expect_identical(error_message(f(x)), injected, label = name)
    expect_identical(k_chunk_error(0), live + 1, label = name)
    expect_identical(k_live(), live + 1, label = name)
    gc()
    expect_identical(k_live(), live, label = name)
    # Draining the registry afterwards frees nothing a second time.
    unload_finalizers()
    expect_identical(k_live(), live, label = name)
  }
})

test_that("an error after a chunk leaves the handle to kavelin_unload_finalizers, freed once", {
  x <- filler(3 * 1048576)
  for (name in names(guarded)) {
    f <- guarded[[name]]
    gc()
    live <- k_live()
    k_chunk_error(1)
    expect_identical(error_message(f(x)), injected, label = name)
    expect_identical(k_chunk_error(0), live + 1, label = name)
    expect_null(unload_finalizers())
    expect_identical(k_live(), live, label = name)
    gc()
    expect_identical(k_live(), live, label = name)
  }
})

# Runs f() with an interrupt pending, so that the first interrupt check inside its routine sees
# it; the handler runs meanwhile() and resumes the routine. R's evaluator may take the interrupt
# before the routine holds its handle (no handle live then): that attempt is run again.
with_resumed_interrupt <- function(f, meanwhile) {
  live <- k_live()
  for (attempt in 1:5) {
    inside <- FALSE
    res <- withCallingHandlers({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      f()
    }, interrupt = function(c) {
      inside <<- k_live() > live
      meanwhile()
      invokeRestart("resume")
    })
    if (inside) return(res)
  }
  stop("the interrupt never reached the routine")
}

test_that("a handle freed by a drain during a checkpoint is never used again", {
  x <- filler(3 * 1048576)
  for (name in names(guarded)) {
    f <- guarded[[name]]
    gc()
    live <- k_live()
    fills <- NULL
    res <- with_resumed_interrupt(function() f(x), function() {
      unload_finalizers()
      # Fresh blocks of every small size, so that the freed handle's memory is handed out
      # again: a routine still using it would read or change these bytes.
      fills <<- lapply(rep(seq(8, 4096, by = 8), each = 4), function(n) rep(as.raw(0x5a), n))
    })
    expect_status(res, 1)
    expect_true(all(vapply(fills, function(v) all(v == as.raw(0x5a)), TRUE)), label = name)
    expect_identical(k_live(), live, label = name)
    gc()
    expect_identical(k_live(), live, label = name)
    expect_identical(f(x)$status, 0L, label = name)
  }
})

# ---- Finalizer registry -----------------------------------------------------------------------

test_that("kavelin_unload_finalizers frees what R objects hold, and a second call does nothing", {
  gc()
  live <- k_live()
  streams <- lapply(1:5, function(i) .Call(kavelin:::kavelin_hash_stream_new, "sha1")$value)
  expect_identical(k_live(), live + 5)
  expect_null(unload_finalizers())
  expect_identical(k_live(), live)
  expect_null(unload_finalizers())
  expect_identical(k_live(), live)
  rm(streams)
  gc()
  expect_identical(k_live(), live)
})

test_that("the registry stays bounded while thousands of streams come and go", {
  unload_finalizers()
  gc()
  live <- k_live()
  keep <- lapply(1:50, function(i) .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value)
  used <- function() gc()[1, 1] # cons cells in use after a full collection
  churn <- function(rounds) {
    for (round in seq_len(rounds)) {
      for (i in 1:200) .Call(kavelin:::kavelin_hash_stream_new, "sha256")
      gc()
    }
  }
  churn(2) # compiles churn, so the compiler's own cells are in place before counting
  before <- used()
  churn(50)
  # Each registration adds a cell and a weak reference; without pruning 10000 of each stay.
  expect_lt(used() - before, 3000)
  expect_identical(k_live(), live + 50)
  rm(keep)
  gc()
  expect_identical(k_live(), live)
})

test_that("unloading the package frees held handles while their code is still loaded", {
  lib <- test_lib()
  # A fresh R holds a stream and a guard left by an injected error, unloads the package, then
  # collects everything and exits: a finalizer left registered would now call into the unloaded
  # shared object.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "library(kavelin)",
    "s <- .Call(kavelin:::kavelin_hash_stream_new, 'sha256')$value",
    ".Call(kavelin:::kavelin_test_chunk_error, 1)",
    "try(.Call(kavelin:::kavelin_hash, as.raw(1:3), 'sha256'), silent = TRUE)",
    "stopifnot(.Call(kavelin:::kavelin_test_live_contexts) == 2)",
    "unloadNamespace('kavelin')",
    "stopifnot(!'kavelin' %in% names(getLoadedDLLs()))",
    "rm(s); invisible(gc())",
    "cat('clean exit\\n')"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  expect_true("clean exit" %in% out)
})

test_that("these routines are registered in table order with their argument counts", {
  expected <- c(kavelin_hash = 2L, kavelin_unload_finalizers = 0L, kavelin_hmac = 3L,
                kavelin_aes_cbc = 4L, kavelin_equal = 2L, kavelin_hex = 1L,
                kavelin_hash_stream_new = 1L, kavelin_hmac_stream_new = 2L,
                kavelin_stream_update = 2L, kavelin_stream_finish = 1L,
                kavelin_algorithms = 0L, kavelin_rand_bytes = 1L, kavelin_aes_gcm = 6L,
                kavelin_pbkdf2 = 5L, kavelin_test_live_contexts = 0L,
                kavelin_test_random_contract = 0L, kavelin_test_random_fail = 1L,
                kavelin_test_fail_at = 1L, kavelin_test_alloc_stats = 0L,
                kavelin_test_chunk_error = 1L, kavelin_test_random_script = 2L,
                kavelin_test_rand_fill = 1L, kavelin_test_random_enosys = 1L,
                kavelin_test_residue_control = 0L)
  calls <- getDLLRegisteredRoutines("kavelin")$.Call
  got <- vapply(calls, function(r) as.integer(r$numParameters), 1L)
  # Rows of other families stand between these; the relative order is fixed.
  expect_identical(got[names(got) %in% names(expected)], expected)
})
