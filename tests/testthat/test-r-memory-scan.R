# After a key file is read or written and R has collected what the call made, the process holds
# no more copies of the key's secret bytes (a piece of its Base64 text, a piece of its DER) than
# a run that did the same without that call. Each run is a fresh R; the copies are counted in
# all of its writable memory, freed blocks included, so that a copy left unwiped anywhere on
# the way (a string, a raw vector R dropped, a native buffer) is found.

# Runs `action` (R code) in a fresh R after `setup`, then collects and counts the needles (hex
# strings, turned into raw vectors only there, so that the script's own text matches none).
memory_counts <- function(setup, action, needles) {
  dir <- scratch_dir()
  script <- file.path(dir, "scan.R")
  out <- file.path(dir, "counts")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(kavelin, lib.loc = args[[1]]))",
    "unhex <- function(h) as.raw(strtoi(substring(h, seq(1, nchar(h), 2), seq(2, nchar(h), 2)), 16L))",
    setup, action,
    "invisible(gc()); invisible(gc())",
    sprintf("needles <- lapply(c(%s), unhex)", paste0('"', needles, '"', collapse = ", ")),
    "writeLines(format(.Call(kavelin:::kavelin_test_memory_count, needles)), args[[2]])"),
    script)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), shQuote(test_lib()), shQuote(out)),
                    stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L) || !file.exists(out)) stop("the scan script failed: ", action)
  as.numeric(readLines(out))
}

# The hex of `n` bytes from the middle of a raw vector, and of 48 characters from the middle of
# the Base64 body of PEM or OpenSSH text (a whole line, so no line break falls inside).
middle_hex <- function(bytes, n = 48L) {
  at <- length(bytes) %/% 2L
  paste(format(bytes[at + seq_len(n)]), collapse = "")
}
middle_b64_hex <- function(path) {
  lines <- readLines(path)
  body <- lines[nchar(lines) == 64L | nchar(lines) == 70L]
  line <- body[[length(body) %/% 2L]]
  paste(format(charToRaw(substr(line, 9L, 56L))), collapse = "")
}

test_that("reading and writing key files leaves no copy of the key in the process", {
  skip_on_os("windows")
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "the scan reads /proc/self/mem")
  skip_without_openssl()
  skip_if(!nzchar(Sys.which("ssh-keygen")), "needs ssh-keygen")
  dir <- scratch_dir()
  f <- function(name) file.path(dir, name)
  pw <- "correct-horse-battery"
  run_openssl(c("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f("k.pem")))
  run_openssl(c("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", paste0("pass:", pw),
                "-in", f("k.pem"), "-out", f("enc.pem")))
  run_openssl(c("rsa", "-aes256", "-traditional", "-passout", paste0("pass:", pw),
                "-in", f("k.pem"), "-out", f("trad.pem")))
  run_openssl(c("pkey", "-in", f("k.pem"), "-outform", "DER", "-out", f("k.der")))
  run_openssl(c("rsa", "-in", f("k.pem"), "-traditional", "-outform", "DER", "-out", f("k1.der")))
  file.copy(f("k.pem"), f("ssh"))
  Sys.chmod(f("ssh"), "600")
  # ssh-keygen rewrites the key in place in its own format (RSA in OpenSSH's private key form).
  system2("ssh-keygen", c("-p", "-q", "-N", "''", "-P", "''", "-f", shQuote(f("ssh"))),
          stdout = FALSE, stderr = FALSE)
  expect_true(any(grepl("OPENSSH PRIVATE KEY", readLines(f("ssh")))))

  pkcs1 <- readBin(f("k1.der"), "raw", 4096)
  der_needle <- middle_hex(pkcs1)        # inside p: in every form of the key
  pem_needle <- middle_b64_hex(f("k.pem"))
  ssh_needle <- middle_b64_hex(f("ssh"))
  needles <- c(der_needle, pem_needle, ssh_needle)
  q <- function(p) deparse(p)
  base <- sprintf("pw <- %s; ", q(pw))

  cases <- list(
    "read_key() of a PEM key" = sprintf("k <- read_key(%s); rm(k)", q(f("k.pem"))),
    "read_key() of a DER key" = sprintf("k <- read_key(%s); rm(k)", q(f("k.der"))),
    "read_key() of an encrypted PKCS#8 key" =
      sprintf("k <- read_key(%s, password = pw); rm(k)", q(f("enc.pem"))),
    "read_key() of a traditional encrypted PEM key" =
      sprintf("k <- read_key(%s, password = pw); rm(k)", q(f("trad.pem"))),
    "read_key() of an OpenSSH key" = sprintf("k <- read_key(%s); rm(k)", q(f("ssh"))),
    "read_pubkey() of a PEM private key" = sprintf("k <- read_pubkey(%s); rm(k)", q(f("k.pem"))))
  control <- memory_counts(base, "", needles)
  # The scan sees what it should: the needles themselves, once each, and a key kept alive.
  expect_true(all(control >= 1))
  kept <- memory_counts(base, sprintf("b <- readBin(%s, 'raw', 4096)", q(f("k.der"))), needles)
  expect_gt(kept[[1]], control[[1]])
  for (what in names(cases)) {
    counts <- memory_counts(base, cases[[what]], needles)
    expect_true(all(counts <= control), label = sprintf("%s: %s against %s", what,
      paste(counts, collapse = "/"), paste(control, collapse = "/")))
  }

  # Writing: the key is read in both runs; the written files' secrets must not stay behind.
  read <- sprintf("k <- read_key(%s); ", q(f("k.der")))
  control <- memory_counts(paste0(base, read), "rm(k)", needles)
  writes <- list(
    "write_pem() to a file" = sprintf("write_pem(k, %s); rm(k)", q(f("out.pem"))),
    "write_der() to a file" = sprintf("write_der(k, %s); rm(k)", q(f("out.der"))),
    "write_pem() with a password" =
      sprintf("write_pem(k, %s, password = pw); rm(k)", q(f("out-enc.pem"))))
  for (what in names(writes)) {
    counts <- memory_counts(paste0(base, read), writes[[what]], needles)
    expect_true(all(counts <= control), label = sprintf("%s: %s against %s", what,
      paste(counts, collapse = "/"), paste(control, collapse = "/")))
  }
  expect_true(file.exists(f("out.pem")) && file.exists(f("out.der")) && file.exists(f("out-enc.pem")))
})

test_that("decoding Base64 key material leaves no copy beyond its result", {
  skip_on_os("windows")
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "the scan reads /proc/self/mem")
  skip_without_openssl()
  dir <- scratch_dir()
  path <- file.path(dir, "k.pem")
  run_openssl(c("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path))
  lines <- readLines(path)
  body <- paste(lines[!grepl("-----", lines)], collapse = "")
  der <- base64_decode(body)
  needles <- middle_hex(der)
  # Both runs hold the Base64 text and make the DER as a raw vector, then drop it: one by
  # decoding, the other from hex. The decoder may leave its result (R does not wipe what it
  # frees), but nothing else.
  setup <- sprintf("b64 <- %s; ", deparse(body))
  control <- memory_counts(setup, sprintf("d <- unhex(%s); rm(d)",
                                          deparse(paste(format(der), collapse = ""))), needles)
  counts <- memory_counts(setup, "d <- base64_decode(b64); rm(d)", needles)
  expect_lte(counts, control)
})
