# Comparison, hex, the digest list, random bytes, and the fault-injection switches.

rand_bytes <- function(n) .Call(kavelin:::kavelin_rand_bytes, n)
random_fail <- function(on) .Call(kavelin:::kavelin_test_random_fail, on)

test_that("kavelin_equal compares equal-length raw vectors only", {
  eq <- function(x, y) .Call(kavelin:::kavelin_equal, x, y)
  expect_true(eq(raw(0), raw(0)))
  expect_true(eq(as.raw(1:200), as.raw(1:200)))
  expect_false(eq(as.raw(1:3), as.raw(1:4)))
  expect_false(eq(as.raw(c(1:199, 0)), as.raw(1:200)))
  expect_false(eq(as.raw(c(0, 2:200)), as.raw(1:200)))
  # A NULL y is refused like any other type: wiping has a routine of its own.
  for (args in list(list(raw(1), "a"), list("a", raw(1)), list(1L, 1L), list(NULL, raw(0)),
                    list(raw(4), NULL))) {
    expect_error(eq(args[[1]], args[[2]]), "kavelin: `x` and `y` must be raw vectors", fixed = TRUE)
  }
})

test_that("kavelin_wipe zeroes a raw vector in place", {
  wipe <- function(x) .Call(kavelin:::kavelin_wipe, x)
  secret <- as.raw(1:40)
  alias <- secret
  expect_null(wipe(secret))
  expect_identical(secret, raw(40))
  expect_identical(alias, raw(40))  # in place: every name of the vector sees it
  expect_null(wipe(raw(0)))
  for (bad in list(1:3, "ab", NULL)) {
    expect_error(wipe(bad), "kavelin: `x` must be a raw vector", fixed = TRUE)
  }
})

test_that("kavelin_hex writes lower-case pairs, high half first", {
  hex <- function(x) .Call(kavelin:::kavelin_hex, x)
  expect_identical(hex(as.raw(c(0x00, 0xab, 0xff))), "00abff")
  expect_identical(hex(raw(0)), "")
  all_bytes <- as.raw(0:255)
  expect_identical(hex(all_bytes), paste(sprintf("%02x", 0:255), collapse = ""))
  expect_error(hex("00"))
})

test_that("kavelin_algorithms lists the four digests", {
  expect_identical(.Call(kavelin:::kavelin_algorithms), c("sha1", "sha256", "sha384", "sha512"))
})

test_that("random bytes fill every length asked for", {
  expect_ok(rand_bytes(0), raw(0))
  one <- replicate(40, expect_ok(rand_bytes(1)))
  expect_true(all(lengths(one) == 1))
  expect_gt(length(unique(one)), 10)
  n <- 3 * 1048576 + 1
  x <- expect_ok(rand_bytes(n))
  expect_type(x, "raw")
  expect_length(x, n)
  # Every slice, the one-byte tail included, holds random bytes: zeros are about 1 in 256.
  for (slice in list(1:1048576, 1048577:2097152, 2097153:3145728)) {
    expect_lt(abs(sum(x[slice] == as.raw(0)) - 4096), 600)
  }
  tails <- replicate(40, rand_bytes(n)$value[n])
  expect_gt(length(unique(tails)), 10)
})

test_that("with the random source switched off, random bytes fail with status 10", {
  on.exit(random_fail(FALSE))
  expect_null(random_fail(TRUE))
  expect_status(rand_bytes(16), 10)
  expect_status(rand_bytes(3 * 1048576), 10)
  expect_ok(rand_bytes(0), raw(0))
  expect_error(.Call(kavelin:::kavelin_test_rand_fill, raw(16)),
               "kavelin: the random source failed (KAV_ERR_ENTROPY)", fixed = TRUE)
  random_fail(NA)
  expect_length(expect_ok(rand_bytes(16)), 16)
})

test_that("the random-source and residue self-checks give their sound values", {
  expect_identical(.Call(kavelin:::kavelin_test_random_contract),
                   c(null_0 = "KAV_OK", null_16 = "KAV_ERR_INVALID_ARGUMENT", ok_16 = "KAV_OK",
                     failing_16 = "KAV_ERR_ENTROPY", wiped = "TRUE", after_failure = "KAV_OK"))
  expect_identical(.Call(kavelin:::kavelin_test_residue_control), 1L)
  expect_identical(.Call(kavelin:::kavelin_test_residue_control), 1L)
  expect_false(.Call(kavelin:::kavelin_test_random_enosys, TRUE))
  expect_false(.Call(kavelin:::kavelin_test_random_enosys, FALSE))
})

test_that("kavelin_test_rand_fill fills a copy and leaves its argument alone", {
  fill <- function(x) .Call(kavelin:::kavelin_test_rand_fill, x)
  expect_identical(fill(raw(0)), raw(0))
  x <- raw(16)
  y <- fill(x)
  expect_identical(x, raw(16))
  expect_length(y, 16)
  expect_false(identical(y, x))
  expect_error(fill(1:3))
})

test_that("kavelin_test_random_script checks its steps, then reports no scripting", {
  script <- function(steps, n = 4L) .Call(kavelin:::kavelin_test_random_script, steps, n)
  expect_error(script(rep("EIO", 17)), "kavelin: steps must be at most 16 strings", fixed = TRUE)
  expect_error(script(c(1, 2)), "kavelin: steps must be at most 16 strings", fixed = TRUE)
  expect_error(script(c("EIO", "0")), "kavelin: unknown step '0'", fixed = TRUE)
  expect_error(script("EAGAIN"), "kavelin: unknown step 'EAGAIN'", fixed = TRUE)
  expect_error(script("EIO", -1L))
  expect_null(script(c("EINTR", "EIO", "EPERM", "ENOSYS", "7")))
  expect_null(script(character(0)))
})

test_that("the allocation statistics reset when read", {
  .Call(kavelin:::kavelin_test_alloc_stats)
  k_hmac(charToRaw("abc"), filler(300))
  first <- .Call(kavelin:::kavelin_test_alloc_stats)
  expect_length(first, 3)
  expect_gte(first[[1]], 1)
  expect_gte(first[[2]], first[[3]])
  expect_identical(.Call(kavelin:::kavelin_test_alloc_stats), c(0, 0, 0))
})

test_that("the allocation-failure countdown counts points and disarms", {
  stream_new <- function() .Call(kavelin:::kavelin_hash_stream_new, "sha256")
  k_fail_at(0)
  # Creating a digest context takes two points: the handle block and the setup step.
  k_fail_at(5)
  expect_identical(stream_new()$status, 0L)
  expect_identical(k_fail_at(0), 3)
  # The stream just made is garbage: collect it, so the count cannot drop under the check below.
  gc()
  live <- k_live()
  k_fail_at(1)
  expect_status(stream_new(), 5)
  expect_identical(k_fail_at(0), 0)
  expect_identical(k_live(), live)
  k_fail_at(-3)
  expect_identical(k_fail_at(0), 0)
  for (off in list(NA, NaN, 2^31, -2^31 - 1)) {
    k_fail_at(7)
    k_fail_at(off)
    expect_identical(k_fail_at(0), 0)
  }
  k_fail_at(2.9)
  expect_identical(k_fail_at(0), 2)
  gc()
})

test_that("every allocation point of the one-shot routines fails cleanly, then they succeed", {
  key <- as.raw(1:32)
  nonce <- as.raw(1:12)
  enc <- k_gcm(filler(100), key, nonce, as.raw(1:5))$value
  sweep <- list(
    hash = function() k_hash(filler(3000), "sha384"),
    hmac = function() k_hmac(filler(3000), filler(200), "sha512"),
    pbkdf2 = function() k_pbkdf2(charToRaw("pw"), charToRaw("salt"), 3, 70),
    aes_gcm = function() k_gcm(filler(100), key, nonce, as.raw(1:5)),
    aes_gcm_decrypt = function() k_gcm(enc[[1]], key, nonce, as.raw(1:5), enc[[2]], FALSE)
  )
  for (name in names(sweep)) {
    f <- sweep[[name]]
    expected <- f()
    expect_identical(expected$status, 0L, label = name)
    # Arming far beyond the operation's points counts them.
    k_fail_at(10000)
    f()
    points <- 10000 - k_fail_at(0)
    expect_gt(points, 0, label = name)
    gc()
    live <- k_live()
    for (armed in seq_len(points)) {
      k_fail_at(armed)
      res <- f()
      expect_identical(k_fail_at(0), 0, label = paste(name, armed))
      expect_status(res, 5)
      expect_identical(k_live(), live, label = paste(name, armed))
      expect_identical(f(), expected, label = paste(name, armed))
    }
  }
})
