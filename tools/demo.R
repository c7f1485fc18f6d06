# A short tour of kavelin from R, through the functions a user calls.
library(kavelin)

cat("Build:\n")
str(kavelin_info())

# Digests of a file streamed in 1 MiB pieces, and the openssl command's answer beside it.
path <- file.path(R.home("lib"), "libR.so")
if (!file.exists(path)) path <- file.path(R.home("bin"), "exec", "R")
cat(sprintf("\nDigests of %s (%.0f bytes), streamed:\n", path, file.size(path)))
for (algo in c("sha256", "sha512")) cat(sprintf("  %-7s %s\n", algo, hash_file(path, algo)))
peer <- tryCatch(system2("openssl", c("dgst", "-sha256", "-r", shQuote(path)), stdout = TRUE),
                 error = function(e) NA, warning = function(w) NA)
if (!is.na(peer[1])) cat("  openssl sha256:", sub(" .*$", "", peer[1]), "\n")
cat("  sha256 of strings: ", paste(sha256(c("abc", "")), collapse = "\n                     "),
    "\n", sep = "")

# HMAC-SHA-256 (RFC 4231 test case 2).
cat("\nHMAC-SHA-256(\"Jefe\", \"what do ya want for nothing?\"):\n  ",
    sha256("what do ya want for nothing?", key = "Jefe"), "\n", sep = "")

# PBKDF2-HMAC-SHA-256 with a random salt.
salt <- rand_bytes(16)
key <- pbkdf2("correct horse battery staple", salt, iterations = 100000, size = 32)
cat("\nPBKDF2-HMAC-SHA-256, 100000 iterations\n  salt ", bin2hex(salt), "\n  key  ",
    bin2hex(key), "\n", sep = "")

# AES-256-GCM round trip, then a tampered tag.
sealed <- aes_gcm_encrypt("Attack at dawn.", key, aad = "header v1")
n <- length(sealed)
cat("\nAES-256-GCM\n  nonce      ", bin2hex(attr(sealed, "iv")),
    "\n  ciphertext ", bin2hex(sealed[1:(n - 16)]), "\n  tag        ", bin2hex(sealed[(n - 15):n]),
    "\n", sep = "")
cat("  decrypted  \"", rawToChar(aes_gcm_decrypt(sealed, key, aad = "header v1")), "\"\n", sep = "")
forged <- sealed
forged[n] <- xor(forged[n], as.raw(1))
opened <- NULL
e <- tryCatch(opened <- aes_gcm_decrypt(forged, key, aad = "header v1"),
              kavelin_error = function(e) e)
cat("  with one tag bit flipped: ", class(e)[1], " (", e$name, ": ", conditionMessage(e),
    "), plaintext released: ", !is.null(opened), "\n", sep = "")

# AES-CBC with PKCS#7 padding, and the one error every bad padding gives.
ct <- aes_cbc_encrypt("sixteen byte msg", key)
cat("\nAES-256-CBC: 16 bytes in, ", length(ct), " out (a full block of padding); back: \"",
    rawToChar(aes_cbc_decrypt(ct, key)), "\"\n", sep = "")
# One bit flipped in the first block turns the last padding byte from 16 into 17.
tampered <- ct
tampered[16] <- xor(tampered[16], as.raw(1))
e <- tryCatch(aes_cbc_decrypt(tampered, key), kavelin_error = function(e) e)
cat("  one bit flipped: ", class(e)[1], ": ", conditionMessage(e), "\n", sep = "")

# Public keys: an RSA-2048 and a P-256 key, written as PEM and read back.
cat("\nKey pairs\n")
keys <- list(rsa = key_generate("rsa", 2048), p256 = key_generate("p256"))
for (name in names(keys)) {
  pem <- write_pem(keys[[name]])
  lines <- strsplit(pem, "\n", fixed = TRUE)[[1]]
  back <- read_key(pem)
  same <- identical(key_export_raw(back, public = TRUE), key_export_raw(keys[[name]], public = TRUE))
  cat(sprintf("  %-5s %s; PKCS#8 PEM of %d lines (%s ... %s); read back: %s, same key: %s\n",
              name, format(keys[[name]]), length(lines), lines[[1]], lines[[length(lines)]],
              format(back), same))
}
cat("  the P-256 public key as others will see it:\n")
cat(paste0("    ", strsplit(write_pem(key_public(keys$p256)), "\n")[[1]], collapse = "\n"), "\n")

# Signatures over the file streamed above, verified with public keys read from their PEM text;
# then over a changed digest.
cat(sprintf("\nSignatures over %s\n", basename(path)))
digest <- hex2bin(hash_file(path, "sha256"))
for (case in list(list("rsa", "rsa-pss"), list("p256", "ecdsa"))) {
  pub <- read_pubkey(write_pem(key_public(keys[[case[[1]]]])))
  sig <- signature_create(file(path), sha256, keys[[case[[1]]]], scheme = case[[2]])
  ok <- signature_verify(digest, sig, NULL, pub, scheme = case[[2]])
  changed <- digest
  changed[1] <- xor(changed[1], as.raw(1))
  bad <- tryCatch(signature_verify(changed, sig, NULL, pub, scheme = case[[2]]),
                  kavelin_error = function(e) class(e)[1])
  cat(sprintf("  %-7s %d-byte signature: verifies: %s; over a changed digest: %s\n",
              case[[2]], length(sig), ok, bad))
}

# X25519: both sides compute the same secret from their own private key and the other's public.
alice <- key_generate("x25519")
bob <- key_generate("x25519")
s1 <- ecdh(alice, key_public(bob))
s2 <- ecdh(bob, key_public(alice))
cat("\nX25519 agreement\n  Alice's secret ", bin2hex(s1), "\n  Bob's secret   ", bin2hex(s2),
    "\n  equal: ", identical(s1, s2), "\n", sep = "")

# RSA-OAEP (SHA-256) round trip: encrypt with the public key, decrypt with the private one.
ct <- rsa_encrypt("The key to the garden shed.", key_public(keys$rsa))
cat("\nRSA-OAEP with SHA-256\n  ciphertext ", length(ct), " bytes: ", substr(bin2hex(ct), 1, 48),
    "...\n  decrypted  \"", rawToChar(rsa_decrypt(ct, keys$rsa)), "\"\n", sep = "")
