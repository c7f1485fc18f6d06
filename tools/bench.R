# Benchmarks of kavelin's R routines beside what an R user would pick instead: one-shot SHA-256
# (digest::digest, openssl::sha256) at 64 B, 1 KiB, 1 MiB and 64 MiB, and AES-256-GCM encryption
# of 1 MiB (openssl::aes_gcm_encrypt). Prints median times, the ratio kavelin/peer and the R
# memory allocated per call. Nothing here is asserted: the figures are for reading.
#   Rscript tools/bench.R [LIBRARY]   (the library kavelin is installed in; default R's own)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) .libPaths(c(normalizePath(args[[1]]), .libPaths()))
for (p in c("kavelin", "bench", "digest", "openssl")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("package ", p, " is needed for the benchmark")
}
library(kavelin)

kv_sha256 <- function(x) {
  res <- .Call(kavelin:::kavelin_hash, x, "sha256")
  if (res$status != 0L) stop("kavelin_hash failed")
  res$value
}
dg_sha256 <- function(x) digest::digest(x, "sha256", serialize = FALSE, raw = TRUE)
os_sha256 <- function(x) as.vector(unclass(openssl::sha256(x)))

kv_gcm <- function(x, key, nonce) {
  res <- .Call(kavelin:::kavelin_aes_gcm, x, key, nonce, NULL, NULL, TRUE)
  if (res$status != 0L) stop("kavelin_aes_gcm failed")
  res$value[[1]]
}
os_gcm <- function(x, key, nonce) {
  out <- openssl::aes_gcm_encrypt(x, key, iv = nonce)
  as.vector(out)[seq_along(x)]
}

random <- function(n) .Call(kavelin:::kavelin_rand_bytes, n)$value

fmt_time <- function(s) {
  s <- as.numeric(s)
  ifelse(s < 1e-6, sprintf("%.0f ns", s * 1e9),
         ifelse(s < 1e-3, sprintf("%.2f us", s * 1e6),
                ifelse(s < 1, sprintf("%.2f ms", s * 1e3), sprintf("%.2f s", s))))
}
fmt_bytes <- function(b) {
  b <- as.numeric(b)
  ifelse(is.na(b), "NA",
         ifelse(b < 1024, sprintf("%.0f B", b),
                ifelse(b < 1048576, sprintf("%.1f KiB", b / 1024), sprintf("%.2f MiB", b / 1048576))))
}

# One comparison: runs the expressions side by side (interleaved), checks that they agree, and
# prints one line per implementation.
report <- function(title, input_bytes, exprs, min_iterations) {
  m <- bench::mark(exprs = exprs, check = TRUE, min_iterations = min_iterations,
                   min_time = 1, filter_gc = FALSE, time_unit = "s")
  med <- stats::setNames(as.numeric(m$median), names(exprs))
  mem <- stats::setNames(as.numeric(m$mem_alloc), names(exprs))
  cat(sprintf("\n%s (input %s)\n", title, fmt_bytes(input_bytes)))
  cat(sprintf("  %-10s %12s %14s %14s\n", "impl", "median", "kavelin/impl", "R mem / call"))
  for (impl in names(exprs)) {
    cat(sprintf("  %-10s %12s %14.2f %14s\n", impl, fmt_time(med[[impl]]),
                med[["kavelin"]] / med[[impl]], fmt_bytes(mem[[impl]])))
  }
  invisible(m)
}

info <- .Call(kavelin:::kavelin_backend_info)
cat(sprintf("kavelin over %s %s (AES: %s); digest %s, openssl (R) %s over %s\n",
            info$backend_name, info$backend_version, info$aes_implementation,
            utils::packageVersion("digest"), utils::packageVersion("openssl"),
            openssl::openssl_config()$version))

for (n in c(64, 1024, 1048576, 64 * 1048576)) {
  x <- random(n)
  report("SHA-256, one shot", n,
         list(kavelin = quote(kv_sha256(x)), digest = quote(dg_sha256(x)),
              openssl = quote(os_sha256(x))),
         min_iterations = if (n >= 1048576) 10 else 1000)
}

x <- random(1048576)
key <- random(32)
nonce <- random(12)
report("AES-256-GCM encryption", length(x),
       list(kavelin = quote(kv_gcm(x, key, nonce)), openssl = quote(os_gcm(x, key, nonce))),
       min_iterations = 20)
cat("\nR mem / call is what R allocated during one call (bench's mem_alloc): the output vectors\n",
    "and the result list for kavelin; an input copy would show as one input size more.\n", sep = "")
