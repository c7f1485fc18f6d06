# Traditional encrypted PEM (RFC 1421 headers), as OpenSSL writes "RSA PRIVATE KEY" and "EC
# PRIVATE KEY" blocks with a password:
#
#   Proc-Type: 4,ENCRYPTED
#   DEK-Info: AES-256-CBC,<IV in hex>
#
# The AES key comes from OpenSSL's EVP_BytesToKey with MD5, one iteration, and the first 8 bytes
# of the IV as the salt. kavelin has no MD5 digest of its own, so this file carries a small one,
# used for nothing else.

.dek_ciphers <- c("AES-128-CBC" = 16L, "AES-192-CBC" = 24L, "AES-256-CBC" = 32L)

# The key of a traditional encrypted PEM block (the whole text as a string).
.pem_traditional_read <- function(text, password, private, x) {
  fail <- function(why, status = 1L) {
    .kav_abort(status, arg = "x", detail = sprintf("%s is an encrypted PEM private key %s", x, why))
  }
  m <- regmatches(text, regexec(paste0(
    "-----BEGIN ([A-Z0-9 ]+)-----\r?\n((?:[A-Za-z-]+:[^\n]*\n)+)\r?\n([^-]*)-----END \\1-----"),
    text, perl = TRUE))[[1]]
  if (length(m) != 4L) fail("that is malformed (headers, a blank line, then Base64)")
  headers <- strsplit(m[[3L]], "\r?\n")[[1]]
  field <- function(name) {
    line <- grep(paste0("^", name, ":"), headers, value = TRUE)
    if (length(line) == 1L) trimws(sub("^[^:]*:", "", line))
  }
  if (!identical(gsub("[[:space:]]", "", field("Proc-Type")), "4,ENCRYPTED")) {
    fail("without the header \"Proc-Type: 4,ENCRYPTED\"")
  }
  dek <- field("DEK-Info")
  parts <- if (!is.null(dek)) strsplit(dek, ",", fixed = TRUE)[[1]]
  if (length(parts) != 2L) fail("without a valid DEK-Info header")
  cipher <- toupper(trimws(parts[[1L]]))
  if (!cipher %in% names(.dek_ciphers)) {
    fail(sprintf(paste0(
      "encrypted with %s; kavelin reads AES-128-CBC, AES-192-CBC and AES-256-CBC: convert it ",
      "with `openssl pkcs8 -topk8 -v2 aes-256-cbc -in key.pem -out new.pem`"),
      .describe_input(cipher)), 2L)
  }
  iv_hex <- trimws(parts[[2L]])
  if (!grepl("^[0-9A-Fa-f]{32}$", iv_hex)) fail("whose DEK-Info IV is not 16 bytes of hex")
  iv <- hex2bin(iv_hex)
  data <- tryCatch(base64_decode(trimws(strsplit(m[[4L]], "\r?\n")[[1]])),
                   kavelin_error = function(e) fail("whose Base64 body is malformed"))
  if (length(data) == 0L || length(data) %% 16L != 0L) fail("whose body is not whole AES blocks")
  pw <- .key_password(password, x)
  on.exit(.kav_wipe(pw$wipe))
  key <- .evp_bytes_to_key(pw$bytes, iv[1:8], .dek_ciphers[[cipher]])
  plain <- .Call(kavelin_aes_cbc, data, key, iv, "decrypt-pkcs7")
  .kav_wipe(key)
  .decrypted_key(plain, private, x)
}

# OpenSSL's EVP_BytesToKey with MD5 and one iteration: D_i = MD5(D_(i-1) || password || salt),
# the key the first `size` bytes of D_1 || D_2 || ...
.evp_bytes_to_key <- function(password, salt, size) {
  out <- raw(0)
  d <- raw(0)
  while (length(out) < size) {
    input <- c(d, password, salt)
    d <- .md5(input)
    .kav_wipe(input)
    out <- c(out, d)
  }
  key <- out[seq_len(size)]
  .kav_wipe(out, d)
  key
}

# ---- MD5 (RFC 1321) -------------------------------------------------------------------------------
#
# 32-bit words are doubles in [0, 2^32); the bitwise operations work on their 16-bit halves, which
# R's bitw* functions take without reaching the sign bit.

.md5_shift <- c(rep(c(7, 12, 17, 22), 4L), rep(c(5, 9, 14, 20), 4L), rep(c(4, 11, 16, 23), 4L),
                rep(c(6, 10, 15, 21), 4L))
.md5_k <- floor(abs(sin(1:64)) * 2^32)
.md5_index <- c(0:15, (5 * 0:15 + 1) %% 16, (3 * 0:15 + 5) %% 16, (7 * 0:15) %% 16) + 1

.md5_bits <- function(f, a, b) {
  f(a %/% 65536, b %/% 65536) * 65536 + f(a %% 65536, b %% 65536)
}
.md5_and <- function(a, b) .md5_bits(bitwAnd, a, b)
.md5_or <- function(a, b) .md5_bits(bitwOr, a, b)
.md5_xor <- function(a, b) .md5_bits(bitwXor, a, b)
.md5_not <- function(a) 4294967295 - a
.md5_rotl <- function(x, s) (x %% 2^(32 - s)) * 2^s + x %/% 2^(32 - s)

.md5 <- function(msg) {
  n <- length(msg)
  bits <- n * 8
  pad <- c(msg, as.raw(0x80), raw((55 - n) %% 64),
           as.raw((bits %/% 256^(0:7)) %% 256))
  words <- as.integer(pad)
  dim(words) <- c(4L, length(words) %/% 4L)
  words <- colSums(words * c(1, 256, 65536, 16777216))
  h <- c(0x67452301, 4023233417, 2562383102, 0x10325476)
  for (block in seq_len(length(words) %/% 16L)) {
    m <- words[(block - 1L) * 16L + 1:16]
    a <- h[1L]; b <- h[2L]; c <- h[3L]; d <- h[4L]
    for (i in 1:64) {
      f <- if (i <= 16L) {
        .md5_or(.md5_and(b, c), .md5_and(.md5_not(b), d))
      } else if (i <= 32L) {
        .md5_or(.md5_and(b, d), .md5_and(c, .md5_not(d)))
      } else if (i <= 48L) {
        .md5_xor(.md5_xor(b, c), d)
      } else {
        .md5_xor(c, .md5_or(b, .md5_not(d)))
      }
      t <- (a + f + .md5_k[i] + m[.md5_index[i]]) %% 2^32
      a <- d; d <- c; c <- b
      b <- (b + .md5_rotl(t, .md5_shift[i])) %% 2^32
    }
    h <- (h + c(a, b, c, d)) %% 2^32
  }
  as.raw(c(outer(0:3, h, function(j, w) (w %/% 256^j) %% 256)))
}
