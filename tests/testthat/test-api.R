# kavelin's C function table as the compiled code of another package sees it. tests/consumer is
# the package kavelinconsumer: compiled against the installed kav.h (LinkingTo), it fetches the
# table with R_GetCCallable and reaches every operation through its slots. tools/r-check installs
# it into the test library right after kavelin; outside `make check` the file is skipped when it is missing.

# Named through a variable: the consumer is a test fixture built from this repository, not a
# dependency that R CMD check should look up in a repository.
consumer_pkg <- "kavelinconsumer"
require_peer(requireNamespace(consumer_pkg, quietly = TRUE), "the kavelinconsumer test package")
consumer <- function(routine, ...) .Call(getNamespace(consumer_pkg)[[routine]], ...)

test_that("the consumer is installed beside kavelin and loads kavelin first", {
  expect_true(requireNamespace(consumer_pkg, quietly = TRUE))
  expect_identical(normalizePath(dirname(find.package("kavelinconsumer"))),
                   normalizePath(Sys.getenv("KAVELIN_TEST_LIB")))
  expect_true("kavelin" %in% names(getNamespaceImports("kavelinconsumer")))
  expect_true("kavelin" %in% loadedNamespaces())

  # It reaches kavelin only through the table: its shared object neither defines nor needs any
  # kav_ symbol.
  so <- getLoadedDLLs()[["kavelinconsumer"]][["path"]]
  syms <- system2(Sys.which("nm"), c("-D", shQuote(so)), stdout = TRUE)
  expect_true(any(grepl(" T R_init_kavelinconsumer$", syms)))
  expect_false(any(grepl("kav_", syms, fixed = TRUE)))
})

test_that("the table is offered at version 1 only, with the header's layout", {
  res <- consumer("consumer_api_check")
  expect_identical(res$abi_version, 1L)
  expect_identical(res$struct_size, 376L)
  expect_identical(res$header_abi_version, res$abi_version)
  expect_identical(res$header_struct_size, res$struct_size)
  expect_identical(res$refused, c(`0` = TRUE, `2` = TRUE, `-1` = TRUE))
  expect_true(res$same_table)
})

test_that("sha-256 and hmac-sha-256 through the table match published vectors and kavelin", {
  # FIPS 180-2, appendix B.1.
  expect_identical(tohex(consumer("consumer_sha256", charToRaw("abc"))),
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
  for (v in read_vectors("hashes/SHA2/SHA256ShortMsg.rsp")) {
    msg <- if (v[["Len"]] == "0") raw(0) else unhex(v[["Msg"]])
    expect_identical(consumer("consumer_sha256", msg), unhex(v[["MD"]]))
  }

  # RFC 4231, test case 2.
  expect_identical(
    tohex(consumer("consumer_hmac_sha256", charToRaw("Jefe"),
                   charToRaw("what do ya want for nothing?"))),
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")
  for (v in read_vectors("HMAC/rfc-4231-sha256.txt")) {
    expect_identical(consumer("consumer_hmac_sha256", unhex(v[["Key"]]), unhex(v[["Msg"]])),
                     unhex(v[["MD"]]))
  }

  x <- filler(100003, seed = 5L)
  expect_identical(consumer("consumer_sha256", x), k_hash(x)$value)
  for (key in list(raw(0), as.raw(1:16), filler(200, seed = 2L))) {
    expect_identical(consumer("consumer_hmac_sha256", key, x), k_hmac(x, key)$value)
  }
  expect_error(consumer("consumer_sha256", "abc"), "'x' must be a raw vector")
})

test_that("aes-gcm through the table matches the NIST vectors and refuses a changed tag", {
  vs <- Filter(function(v) v[["IVlen"]] == "96" && v[["Taglen"]] == "128",
               read_vectors("ciphers/AES/GCM/gcmEncryptExtIV128.rsp"))
  expect_gt(length(vs), 100)
  for (v in vs) {
    pt <- unhex(v[["PT"]])
    res <- consumer("consumer_gcm", unhex(v[["Key"]]), unhex(v[["IV"]]), unhex(v[["AAD"]]), pt)
    expect_identical(res$ciphertext, unhex(v[["CT"]]))
    expect_identical(res$tag, unhex(v[["Tag"]]))
    expect_identical(res$decrypted, pt)
    expect_identical(res$tampered_status, 11L)
  }

  key <- filler(32, seed = 3L)
  nonce <- filler(12, seed = 4L)
  aad <- as.raw(1:7)
  x <- filler(4099, seed = 6L)
  res <- consumer("consumer_gcm", key, nonce, aad, x)
  expect_identical(list(res$ciphertext, res$tag), k_gcm(x, key, nonce, aad)$value)
  expect_identical(res$decrypted, x)

  # A status from the table becomes an R error naming the slot and the status.
  expect_error(consumer("consumer_gcm", key[1:20], nonce, aad, x),
               "aead_encrypt failed: .*\\(status 3\\)")
  expect_error(consumer("consumer_gcm", key, nonce[1:8], aad, x),
               "aead_encrypt failed: .*\\(status 3\\)")
})

test_that("a p-256 signature made through the table verifies with kavelin's own routines", {
  digest <- unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
  res <- consumer("consumer_p256_sign_verify", digest)
  expect_identical(res$status, 0L)
  expect_identical(res$changed_status, 11L)
  expect_length(res$signature, 64)
  expect_length(res$public_key, 65)
  expect_identical(res$public_key[[1]], as.raw(4))

  key <- .Call(kavelin:::kavelin_pkey_import, "p256", FALSE, res$public_key)
  expect_identical(key$status, 0L)
  expect_ok(.Call(kavelin:::kavelin_pkey_verify, key$value, "ecdsa", "sha256", digest,
                  res$signature), TRUE)
  changed <- digest
  changed[[32]] <- xor(changed[[32]], as.raw(1))
  expect_status(.Call(kavelin:::kavelin_pkey_verify, key$value, "ecdsa", "sha256", changed,
                      res$signature), 11)

  # Every call generates a fresh key.
  again <- consumer("consumer_p256_sign_verify", digest)
  expect_false(identical(again$public_key, res$public_key))
})

test_that("the consumer frees its key handles, also when a step fails", {
  gc() # run the finalizers of earlier tests' handles before counting
  live <- k_live()
  digest <- filler(32, seed = 8L)
  expect_error(consumer("consumer_p256_sign_verify", digest[1:31]),
               "pkey_sign_hash failed: .*\\(status 3\\)")
  expect_error(consumer("consumer_p256_sign_verify", 1:32), "'digest' must be a raw vector")
  expect_identical(k_live(), live)

  # Failing allocations spread over a whole call (generate, sign, export, both verifications):
  # every failure is reported as KAV_ERR_MEMORY, as an error for a step that must succeed or as a
  # verification status, and no key handle is left behind.
  k_fail_at(0)
  on.exit(k_fail_at(0))
  k_fail_at(1e6)
  expect_identical(consumer("consumer_p256_sign_verify", digest)$status, 0L)
  total <- 1e6 - k_fail_at(0) # allocations made by one call (it varies by a few)
  expect_gt(total, 10)
  seen <- character(0)
  # Every point when there are few (P-256 runs without heap in its driver, so a call makes only
  # the allocations of its handles and key slots), else a spread of them.
  points <- if (total <= 400) seq_len(total - 1) else unique(round(c(1:3, seq(4, total - 10, length.out = 60))))
  for (n in points) {
    k_fail_at(n)
    res <- tryCatch(consumer("consumer_p256_sign_verify", digest), error = identity)
    expect_identical(k_fail_at(0), 0) # the failure point was reached
    if (inherits(res, "error")) {
      expect_match(conditionMessage(res), "failed: .*\\(status 5\\)")
      seen <- c(seen, sub("^.*: ([a-z_]+) failed.*$", "\\1", conditionMessage(res)))
    } else {
      expect_true(5L %in% c(res$status, res$changed_status))
      seen <- c(seen, "verify")
    }
    expect_identical(k_live(), live)
  }
  expect_true(all(c("pkey_generate", "pkey_sign_hash", "verify") %in% seen))
  expect_identical(consumer("consumer_p256_sign_verify", digest)$status, 0L)
  expect_identical(k_live(), live)
})

test_that("status strings come through the table", {
  expect_identical(consumer("consumer_status_string", 11L),
                   "authentication failed; no plaintext was released")
  expect_identical(consumer("consumer_status_string", 12L), "unknown status")
  expect_identical(consumer("consumer_status_string", -1L), "unknown status")
})
