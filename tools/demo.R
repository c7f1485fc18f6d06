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

# Public keys: an RSA-2048 and a P-256 key, written as PEM and read back.
status_name <- function(st) names(codes)[codes == st]
pkey <- function(routine, ...) .Call(getFromNamespace(routine, "kavelin"), ...)
info <- function(k) {
  i <- check(pkey("kavelin_pkey_info", k))
  sprintf("%s, %.0f bits, %s", i$type, i$bits, if (i$private) "private" else "public")
}
cat("\nKey pairs\n")
keys <- list(rsa = check(pkey("kavelin_pkey_generate", "rsa", 2048)),
             p256 = check(pkey("kavelin_pkey_generate", "p256", 0)))
pem_of <- list()
for (name in names(keys)) {
  text <- check(pkey("kavelin_pkey_write", keys[[name]], 4, FALSE))
  pub_text <- check(pkey("kavelin_pkey_write", keys[[name]], 4, TRUE))
  pem_of[[name]] <- pub_text
  lines <- strsplit(rawToChar(text), "\n", fixed = TRUE)[[1]]
  back <- check(pkey("kavelin_pkey_parse", text, TRUE))
  same <- identical(check(pkey("kavelin_pkey_export", back, TRUE)),
                    check(pkey("kavelin_pkey_export", keys[[name]], TRUE)))
  cat(sprintf("  %-5s %s; PKCS#8 PEM of %d lines (%s ... %s); read back: %s, same public key: %s\n",
              name, info(keys[[name]]), length(lines), lines[[1]], lines[[length(lines)]],
              info(back), same))
}
cat("  the P-256 public key as others will see it:\n")
cat(paste0("    ", strsplit(rawToChar(pem_of$p256), "\n")[[1]], collapse = "\n"), "\n")

# Signatures over the SHA-256 digest of the file streamed above, verified with public keys read
# from their PEM text; then the same signature over a changed digest.
file_digest <- check(.Call(kavelin:::kavelin_hash, readBin(path, "raw", total), "sha256"))
cat(sprintf("\nSignatures over SHA-256(%s) = %s\n", basename(path), hex(file_digest)))
for (case in list(list("rsa", "rsa-pss"), list("p256", "ecdsa"))) {
  signer <- keys[[case[[1]]]]
  verifier <- check(pkey("kavelin_pkey_parse", pem_of[[case[[1]]]], FALSE))
  sig <- check(pkey("kavelin_pkey_sign", signer, case[[2]], "sha256", file_digest))
  ok <- pkey("kavelin_pkey_verify", verifier, case[[2]], "sha256", file_digest, sig)
  changed <- file_digest
  changed[1] <- xor(changed[1], as.raw(1))
  bad <- pkey("kavelin_pkey_verify", verifier, case[[2]], "sha256", changed, sig)
  cat(sprintf("  %-7s %d-byte signature: verifies: status %d (%s); over a changed digest: status %d (%s)\n",
              case[[2]], length(sig), ok$status, status_name(ok$status), bad$status,
              status_name(bad$status)))
}

# X25519: both sides compute the same secret from their own private key and the other's public.
alice <- check(pkey("kavelin_pkey_generate", "x25519", 0))
bob <- check(pkey("kavelin_pkey_generate", "x25519", 0))
alice_pub <- check(pkey("kavelin_pkey_public", alice))
bob_pub <- check(pkey("kavelin_pkey_public", bob))
s1 <- check(pkey("kavelin_pkey_agree", alice, bob_pub))
s2 <- check(pkey("kavelin_pkey_agree", bob, alice_pub))
cat("\nX25519 agreement\n  Alice's secret ", hex(s1), "\n  Bob's secret   ", hex(s2),
    "\n  equal: ", identical(s1, s2), "\n", sep = "")

# RSA-OAEP (SHA-256) round trip: encrypt with the public key, decrypt with the private one.
rsa_pub <- check(pkey("kavelin_pkey_public", keys$rsa))
secret <- charToRaw("The key to the garden shed.")
ct <- check(pkey("kavelin_pkey_crypt", rsa_pub, "rsa-oaep", "sha256", secret, TRUE))
pt <- check(pkey("kavelin_pkey_crypt", keys$rsa, "rsa-oaep", "sha256", ct, FALSE))
cat("\nRSA-OAEP with SHA-256\n  ciphertext ", length(ct), " bytes: ", substr(hex(ct), 1, 48),
    "...\n  decrypted  \"", rawToChar(pt), "\"\n", sep = "")
