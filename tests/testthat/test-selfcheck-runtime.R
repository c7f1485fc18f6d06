# The runtime self-checks: registry, status texts, the information record, readiness after a
# shutdown, many live handles, null buffers, stale handles after a restart, kav_equal.

test_that("the registry names and sizes the four digests", {
  expect_identical(sc("algs"), list(name = c("sha1", "sha256", "sha384", "sha512"),
                                    size = c(20L, 32L, 48L, 64L),
                                    available = rep(TRUE, 4)))
})

test_that("status texts: every code named as the status table names it, others unknown", {
  codes <- .Call(kavelin:::kavelin_status_codes)
  for (code in codes) {
    st <- sc("status", code)
    expect_identical(names(st), c("name", "message"))
    expect_identical(st[["name"]], names(codes)[code + 1L])
  }
  messages <- vapply(codes, function(code) sc("status", code)[["message"]], "")
  expect_false(any(messages %in% c("", "unknown status")))
  expect_false(anyDuplicated(messages) > 0)
  for (code in list(12L, -1L, .Machine$integer.max)) {
    expect_identical(sc("status", code)[["name"]], "KAV_ERR_UNKNOWN", label = deparse(code))
  }
  expect_identical(sc("status", NA), c(name = "KAV_ERR_UNKNOWN", message = "unknown status"))
})

test_that("the information record: 32 bytes at least, larger sizes read as the full record", {
  expect_identical(sc("required_sizes"), c(required = 32L, current = 48L))
  sizes <- list(0L, 31L, 32L, 36L, 47L, 48L, 49L, 4096L, -1L, NA)
  expected <- c("KAV_ERR_ABI", "KAV_ERR_ABI", rep("KAV_OK", 8))
  got <- vapply(sizes, function(s) sc("info_size", s), "")
  expect_identical(got, expected)
})

test_that("a stopped library refuses every operation with NOT_READY, then starts again", {
  gc()
  expected <- c(rep("KAV_ERR_NOT_READY", 15), "KAV_OK", "KAV_OK")
  names(expected) <- c("hash_compute", "hash_new", "hmac_compute", "hmac_new", "aes_new",
                       "aes_cbc_encrypt", "random_bytes", "aead_encrypt", "aead_decrypt",
                       "pbkdf2_hmac", "pkey_parse", "pkey_generate", "pkey_import",
                       "pkey_export", "pkey_agree", "shutdown", "init")
  expect_identical(sc("not_ready"), expected)
  # Twice: had the first run left an extra start behind, the shutdown of the second would not
  # stop the library and the operations would answer KAV_OK.
  expect_identical(sc("not_ready"), expected)
  expect_identical(k_live(), 0)
  expect_ok(k_hash(charToRaw("abc")),
            unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
})

test_that("the restarting checks refuse while an R object holds a handle, and name the count", {
  gc()
  stream <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
  key <- .Call(kavelin:::kavelin_pkey_generate, "p256", 0)$value
  live <- k_live()
  expect_gte(live, 2)
  for (routine in c("not_ready", "stale_handles")) {
    expect_identical(
      sc_error(sc(routine)),
      sprintf("kavelin: kavelin_test_%s() needs no live handle, and %d are live", routine, live))
  }
  # Refused before touching the backend: the stream still works.
  expect_identical(.Call(kavelin:::kavelin_stream_update, stream, charToRaw("abc")), 0L)
  expect_ok(.Call(kavelin:::kavelin_stream_finish, stream),
            unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
  rm(stream, key)
  gc()
  expect_identical(k_live(), 0)
  expect_identical(sc("stale_handles")$status[["init"]], "KAV_OK")
})

test_that("many live handles at once, and all of them released", {
  gc()
  live <- k_live()
  for (n in list(0, 100001, NA, -5L)) {
    expect_identical(sc_error(sc("live_handles", n)), "kavelin: n must be between 1 and 100000")
  }
  ok <- list(aes_new = "KAV_OK", hmac_new = "KAV_OK", hmac_compute = "KAV_OK",
             aes_cbc_encrypt = "KAV_OK")
  for (n in c(1L, 100000L)) {
    expect_identical(sc("live_handles", n), c(list(aes_created = n, hmac_created = n), ok))
    expect_identical(k_live(), live)
  }
})

test_that("a null pointer with length 0 is an empty buffer; with length 1 it is refused", {
  expect_identical(sc("null_buffers"), c(
    hash_update_null_0 = "KAV_OK", hash_update_null_1 = "KAV_ERR_INVALID_ARGUMENT",
    hmac_new_null_key_0 = "KAV_OK", hmac_update_null_0 = "KAV_OK",
    hmac_update_null_1 = "KAV_ERR_INVALID_ARGUMENT", aes_encrypt_null_0 = "KAV_OK",
    aes_decrypt_null_0 = "KAV_OK", aes_encrypt_null_16 = "KAV_ERR_INVALID_ARGUMENT",
    empty_digest_matches = "TRUE"))
})

test_that("handles made before a restart are stale; freeing them spares the new handles", {
  skip_without_openssl()
  gc()
  # The backend hands out key identifiers afresh after each restart, but whether a new handle
  # gets the identifier an old one remembers depends on what the key store held before: over a
  # few runs in a row some do.
  runs <- lapply(1:4, function(i) sc("stale_handles"))
  for (res in runs[-1]) expect_identical(res, runs[[1]])
  res <- runs[[1]]
  expect_identical(res$status, c(
    shutdown = "KAV_OK", init = "KAV_OK", aes_old_encrypt = "KAV_ERR_NOT_READY",
    hmac_old_update = "KAV_ERR_NOT_READY", hmac_old_finish = "KAV_ERR_NOT_READY",
    hmac_old_reset = "KAV_ERR_NOT_READY", hash_old_update = "KAV_ERR_NOT_READY",
    hash_old_finish = "KAV_ERR_NOT_READY", hash_old_reset = "KAV_ERR_NOT_READY",
    aes_new = "KAV_OK", hmac_new = "KAV_OK"))
  # The new handles hold the second fixed key, 000102...0f, and the chaining state 000102...0f:
  # before and after the stale handles are freed they must still compute with that key.
  key <- as.raw(0:15)
  aes <- openssl_bytes(c("enc", "-aes-128-cbc", "-K", tohex(key), "-iv", tohex(as.raw(0:15)),
                         "-nopad"), raw(16))
  mac <- openssl_bytes(c("dgst", "-sha256", "-mac", "HMAC", "-macopt",
                         paste0("hexkey:", tohex(key)), "-binary"), charToRaw("abc"))
  expect_identical(res$aes_before_free, aes)
  expect_identical(res$aes_after_free, aes)
  expect_identical(res$hmac_before_free, mac)
  expect_identical(res$hmac_after_free, mac)
  expect_identical(k_live(), 0)
})

test_that("kav_equal over equal-length raw vectors only", {
  cases <- list(list(raw(0), raw(0), TRUE), list(as.raw(1:3), as.raw(1:3), TRUE),
                list(as.raw(1:3), as.raw(c(1, 2, 4)), FALSE),
                list(as.raw(c(0x80, 2)), as.raw(c(0, 2)), FALSE))
  for (case in cases) expect_identical(sc("equal", case[[1]], case[[2]]), case[[3]])
  expect_identical(sc_error(sc("equal", as.raw(1), as.raw(1:2))),
                   "kavelin: kav_equal() takes equal-length buffers; length is the caller's business")
  expect_identical(sc_error(sc("equal", 1:2, as.raw(1:2))), "kavelin: a must be a raw vector")
  expect_identical(sc_error(sc("equal", as.raw(1:2), "ab")), "kavelin: b must be a raw vector")
})

# ---- Keys and streams across a restart ---------------------------------------------------------

# The restarting self-checks refuse to run while any handle is alive, so a restart under a live
# key or stream is made here by calling kav_shutdown and kav_init straight from the loaded
# shared object, through a small compiled shim.
restart_shim <- function() {
  dir <- tempfile("restart")
  dir.create(dir)
  src <- file.path(dir, "restart.c")
  writeLines(c(
    "#include <dlfcn.h>",
    "#include <Rinternals.h>",
    "SEXP kavelin_restart(SEXP path) {",
    "  void *so = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_NOLOAD);",
    "  if (so == NULL) Rf_error(\"kavelin is not loaded\");",
    "  int (*stop)(void) = (int (*)(void))dlsym(so, \"kav_shutdown\");",
    "  int (*start)(void) = (int (*)(void))dlsym(so, \"kav_init\");",
    "  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));",
    "  INTEGER(out)[0] = stop();",
    "  INTEGER(out)[1] = start();",
    "  dlclose(so);",
    "  UNPROTECT(1);",
    "  return out;",
    "}"), src)
  r <- file.path(R.home("bin"), "R")
  out <- suppressWarnings(system2(r, c("CMD", "SHLIB", shQuote(src)), stdout = TRUE,
                                  stderr = TRUE))
  so <- sub("\\.c$", .Platform$dynlib.ext, src)
  if (!file.exists(so)) return(NULL)
  dyn.load(so)
  so
}

test_that("across a restart a key still signs and a stream made before answers NOT_READY", {
  so <- restart_shim()
  skip_if(is.null(so), "no compiler for the restart shim")
  on.exit(dyn.unload(so))
  key <- .Call(kavelin:::kavelin_pkey_generate, "p256", 0)$value
  stream <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
  mac <- .Call(kavelin:::kavelin_hmac_stream_new, as.raw(1:16), "sha256")$value
  digest <- k_hash(charToRaw("abc"))$value

  kavelin_so <- getLoadedDLLs()[["kavelin"]][["path"]]
  expect_identical(.Call("kavelin_restart", kavelin_so), c(0L, 0L))

  sig <- expect_ok(.Call(kavelin:::kavelin_pkey_sign, key, "ecdsa", "sha256", digest))
  expect_ok(.Call(kavelin:::kavelin_pkey_verify, key, "ecdsa", "sha256", digest, sig))
  expect_identical(.Call(kavelin:::kavelin_stream_update, stream, charToRaw("abc")), 9L)
  expect_status(.Call(kavelin:::kavelin_stream_finish, mac), 9)
  # A stream made after the restart works.
  fresh <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
  expect_identical(.Call(kavelin:::kavelin_stream_update, fresh, charToRaw("abc")), 0L)
  expect_ok(.Call(kavelin:::kavelin_stream_finish, fresh), digest)
  rm(key, stream, mac, fresh)
  gc()
  expect_identical(k_live(), 0)
})
