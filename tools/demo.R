# A short tour of kavelin from R.
library(kavelin)

cat("Backend information:\n")
str(.Call(kavelin:::kavelin_backend_info))

cat("\nStatus codes:\n")
print(.Call(kavelin:::kavelin_status_codes))

hex <- function(x) .Call(kavelin:::kavelin_hex, x)
check <- function(res) {
  if (res$status != 0L) stop("kavelin status ", res$status)
  res$value
}

# Digests of a file read in 64 KiB pieces through two hash streams at once.
path <- file.path(R.home("lib"), "libR.so")
if (!file.exists(path)) path <- file.path(R.home("bin"), "exec", "R")
streams <- list(sha256 = check(.Call(kavelin:::kavelin_hash_stream_new, "sha256")),
                sha512 = check(.Call(kavelin:::kavelin_hash_stream_new, "sha512")))
con <- file(path, "rb")
total <- 0
repeat {
  piece <- readBin(con, "raw", 65536)
  if (length(piece) == 0) break
  total <- total + length(piece)
  for (s in streams) stopifnot(.Call(kavelin:::kavelin_stream_update, s, piece) == 0L)
}
close(con)
cat(sprintf("\nStreamed %s (%.0f bytes):\n", path, total))
for (alg in names(streams)) {
  cat(sprintf("  %-7s %s\n", alg, hex(check(.Call(kavelin:::kavelin_stream_finish, streams[[alg]])))))
}
peer <- tryCatch(system2("openssl", c("dgst", "-sha256", "-r", shQuote(path)), stdout = TRUE),
                 error = function(e) NA, warning = function(w) NA)
if (!is.na(peer[1])) cat("  openssl sha256:", sub(" .*$", "", peer[1]), "\n")

# HMAC-SHA-256 (RFC 4231 test case 2).
tag <- check(.Call(kavelin:::kavelin_hmac, charToRaw("what do ya want for nothing?"),
                   charToRaw("Jefe"), "sha256"))
cat("\nHMAC-SHA-256(\"Jefe\", \"what do ya want for nothing?\"):\n  ", hex(tag), "\n", sep = "")

# PBKDF2-HMAC-SHA-256 with a random salt.
salt <- check(.Call(kavelin:::kavelin_rand_bytes, 16))
key <- check(.Call(kavelin:::kavelin_pbkdf2, charToRaw("correct horse battery staple"), salt,
                   100000, 32, "sha256"))
cat("\nPBKDF2-HMAC-SHA-256, 100000 iterations\n  salt ", hex(salt), "\n  key  ", hex(key),
    "\n", sep = "")

# AES-256-GCM round trip, then a tampered tag.
nonce <- check(.Call(kavelin:::kavelin_rand_bytes, 12))
message <- charToRaw("Attack at dawn.")
aad <- charToRaw("header v1")
sealed <- check(.Call(kavelin:::kavelin_aes_gcm, message, key, nonce, aad, NULL, TRUE))
cat("\nAES-256-GCM\n  nonce      ", hex(nonce), "\n  ciphertext ", hex(sealed[[1]]),
    "\n  tag        ", hex(sealed[[2]]), "\n", sep = "")
opened <- check(.Call(kavelin:::kavelin_aes_gcm, sealed[[1]], key, nonce, aad, sealed[[2]], FALSE))
cat("  decrypted  \"", rawToChar(opened), "\"\n", sep = "")
forged <- sealed[[2]]
forged[1] <- xor(forged[1], as.raw(1))
refused <- .Call(kavelin:::kavelin_aes_gcm, sealed[[1]], key, nonce, aad, forged, FALSE)
codes <- .Call(kavelin:::kavelin_status_codes)
cat("  with one tag bit flipped: status ", refused$status, " (",
    names(codes)[codes == refused$status], "), value ",
    if (is.null(refused$value)) "NULL" else "released!", "\n", sep = "")
