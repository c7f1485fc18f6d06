# Signatures, RSA encryption and key agreement through the user-facing functions, against the
# openssl command and the openssl R package.

openssl_ok <- function(...) identical(system2("openssl", c(...), stdout = FALSE, stderr = FALSE), 0L)
rsa <- key_generate("rsa", 2048)
keys <- list(rsa = rsa, p256 = key_generate("p256"), p384 = key_generate("p384"),
             p521 = key_generate("p521"), x25519 = key_generate("x25519"))
pub_raw <- function(k) key_export_raw(k, public = TRUE)

test_that("signatures over data, connections and digests verify here and in openssl", {
  skip_without_openssl()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  data <- filler(3 * 1048576 + 1)
  f_data <- file.path(dir, "data")
  writeBin(data, f_data)
  for (type in c("rsa", "p256", "p521")) {
    k <- keys[[type]]
    pub <- key_public(k)
    sig <- signature_create(data, sha384, k)
    expect_true(signature_verify(data, sig, "sha384", pub))
    expect_true(signature_verify(file(f_data), sig, sha384, pub))
    expect_true(signature_verify(sha384(data), sig, NULL, pub))
    sig2 <- signature_create(sha384(data), NULL, k)
    expect_true(signature_verify(data, sig2, sha384, pub))
    e <- catch(signature_verify(data[-1], sig, sha384, pub))
    expect_s3_class(e, "kavelin_error_auth")
    expect_identical(conditionMessage(e), "kavelin: signature does not match")
    expect_s3_class(catch(signature_verify(data, sig, sha256, pub)), "kavelin_error_auth")
    if (type == "rsa") {
      f_sig <- file.path(dir, "sig")
      f_pub <- file.path(dir, "pub.pem")
      writeBin(sig, f_sig)
      write_pem(pub, f_pub)
      run_openssl("dgst", "-sha384", "-verify", shQuote(f_pub), "-signature", shQuote(f_sig),
                  shQuote(f_data))
      pss <- signature_create("m", sha256, k, scheme = "rsa-pss")
      expect_true(signature_verify("m", pss, sha256, pub, scheme = "rsa-pss"))
      expect_s3_class(catch(signature_verify("m", pss, sha256, pub)), "kavelin_error_auth")
    }
  }
  expect_s3_class(catch(signature_create(raw(31), NULL, keys$p256)), "kavelin_error_bad_length")
  expect_s3_class(catch(signature_create("m", sha256, key_public(keys$p256))),
                  "kavelin_error_invalid_argument")
})

test_that("RSA encryption and ECDH agree with openssl pkeyutl", {
  skip_without_openssl()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f_key <- file.path(dir, "key.pem")
  f_ct <- file.path(dir, "ct")
  f_pt <- file.path(dir, "pt")
  write_pem(rsa, f_key)
  ct <- rsa_encrypt("the garden shed", key_public(rsa))
  writeBin(ct, f_ct)
  run_openssl("pkeyutl", "-decrypt", "-inkey", shQuote(f_key), "-in", shQuote(f_ct), "-out",
              shQuote(f_pt), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
              "-pkeyopt", "rsa_mgf1_md:sha256")
  expect_identical(rawToChar(readBin(f_pt, "raw", 100)), "the garden shed")
  expect_identical(rawToChar(rsa_decrypt(ct, rsa)), "the garden shed")
  # The digest given as a function, as signature_create() takes it, reaches openssl as SHA-384.
  ct384 <- rsa_encrypt("shed", rsa, hash = sha384)
  writeBin(ct384, f_ct)
  run_openssl("pkeyutl", "-decrypt", "-inkey", shQuote(f_key), "-in", shQuote(f_ct), "-out",
              shQuote(f_pt), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha384",
              "-pkeyopt", "rsa_mgf1_md:sha384")
  expect_identical(rawToChar(readBin(f_pt, "raw", 100)), "shed")
  expect_identical(rawToChar(rsa_decrypt(ct384, rsa, hash = sha384)), "shed")
  expect_s3_class(catch(rsa_decrypt(ct384, rsa, hash = sha256)), "kavelin_error_auth")
  expect_identical(catch(rsa_encrypt("x", rsa, hash = md5 <- function(x) x))$arg, "hash")
  v15 <- rsa_encrypt("x", rsa, oaep = FALSE)
  expect_identical(rawToChar(rsa_decrypt(v15, rsa, oaep = FALSE)), "x")
  expect_s3_class(catch(rsa_decrypt(v15, rsa)), "kavelin_error_auth")
  expect_s3_class(catch(rsa_encrypt(raw(300), rsa)), "kavelin_error_bad_length")

  for (type in c("p256", "x25519")) {
    peer_pem <- file.path(dir, "peer.pem")
    peer_pub <- file.path(dir, "peer_pub.pem")
    own_pub <- file.path(dir, "own_pub.pem")
    out <- file.path(dir, "secret")
    run_openssl("genpkey", if (type == "p256") c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
                else c("-algorithm", "X25519"), "-out", shQuote(peer_pem))
    run_openssl("pkey", "-in", shQuote(peer_pem), "-pubout", "-out", shQuote(peer_pub))
    write_pem(keys[[type]], own_pub, format = "spki")
    run_openssl("pkeyutl", "-derive", "-inkey", shQuote(peer_pem), "-peerkey", shQuote(own_pub),
                "-out", shQuote(out))
    expect_identical(ecdh(keys[[type]], read_pubkey(peer_pub)), readBin(out, "raw", 100), label = type)
  }
  expect_s3_class(catch(ecdh(keys$p256, keys$p384)), "kavelin_error_invalid_argument")
})

test_that("keys and signatures cross with the openssl R package", {
  skip_if_not_installed("openssl")
  theirs <- openssl::rsa_keygen(2048)
  ours <- read_key(openssl::write_pem(theirs))
  sig <- signature_create("hello", sha256, ours)
  expect_true(openssl::signature_verify(charToRaw("hello"), sig, openssl::sha256, theirs$pubkey))
  their_sig <- openssl::signature_create(charToRaw("hello"), openssl::sha256, theirs)
  expect_true(signature_verify("hello", their_sig, sha256, read_pubkey(openssl::write_pem(theirs$pubkey))))
  expect_identical(write_der(ours, format = "spki"), as.vector(unclass(openssl::write_der(theirs$pubkey))))
})

# Fixed-width r then s from a DER signature, through the openssl R package's own DER reader.
raw_of_der <- function(der, size) {
  p <- openssl::ecdsa_parse(der)
  pad <- function(v) c(raw(size - length(v)), v)
  c(pad(p$r), pad(p$s))
}
curve_size <- c(p256 = 32L, p384 = 48L, p521 = 66L)

test_that("ECDSA signatures cross with openssl dgst and pkeyutl, in DER and as r then s", {
  skip_without_openssl()
  skip_if_not_installed("openssl")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- function(name) shQuote(file.path(dir, name))
  msg <- charToRaw("signed on one side, verified on the other")
  writeBin(msg, file.path(dir, "msg"))
  for (type in c("p256", "p384", "p521")) {
    size <- curve_size[[type]]
    k <- keys[[type]]
    pub <- key_public(k)
    write_pem(k, file.path(dir, "key.pem"))
    write_pem(pub, file.path(dir, "pub.pem"))
    for (h in c("sha256", "sha512")) {
      info <- paste(type, h)
      digest <- as.vector(get(h)(msg)) # writeBin() takes plain vectors only
      writeBin(digest, file.path(dir, "digest"))
      bad <- digest
      bad[1] <- xor(bad[1], as.raw(1))
      writeBin(bad, file.path(dir, "bad"))

      # kavelin signs (DER by default), openssl verifies over the message and over the digest.
      sig <- signature_create(msg, h, k)
      writeBin(sig, file.path(dir, "sig"))
      expect_true(openssl_ok("dgst", paste0("-", h), "-verify", f("pub.pem"), "-signature",
                             f("sig"), f("msg")), label = info)
      expect_true(openssl_ok("pkeyutl", "-verify", "-pubin", "-inkey", f("pub.pem"), "-sigfile",
                             f("sig"), "-in", f("digest")), label = info)
      expect_false(openssl_ok("pkeyutl", "-verify", "-pubin", "-inkey", f("pub.pem"), "-sigfile",
                              f("sig"), "-in", f("bad")), label = info)

      # openssl signs, kavelin verifies the DER and the same values as r then s.
      run_openssl("dgst", paste0("-", h), "-sign", f("key.pem"), "-out", f("osig"), f("msg"))
      run_openssl("pkeyutl", "-sign", "-inkey", f("key.pem"), "-in", f("digest"), "-out", f("psig"))
      for (file in c("osig", "psig")) {
        der <- readBin(file.path(dir, file), "raw", 200)
        expect_true(signature_verify(msg, der, h, pub), label = info)
        expect_true(signature_verify(digest, der, NULL, pub), label = info)
        expect_true(signature_verify(msg, raw_of_der(der, size), h, pub, format = "raw"),
                    label = info)
        expect_s3_class(catch(signature_verify(bad, der, NULL, pub)), "kavelin_error_auth")
      }
    }
    # The raw form is r then s at the curve's size, the same values that the DER carries; the
    # DER is the minimal one the openssl package writes for them.
    r_s <- signature_create(msg, sha256, k, scheme = "ecdsa-deterministic", format = "raw")
    der <- signature_create(msg, sha256, k, scheme = "ecdsa-deterministic")
    expect_length(r_s, 2L * size)
    expect_identical(der, as.vector(openssl::ecdsa_write(r_s[seq_len(size)], r_s[-seq_len(size)])))
    expect_true(signature_verify(msg, r_s, sha256, pub, format = "raw"))
    expect_s3_class(catch(signature_verify(msg, r_s, sha256, pub)), "kavelin_error_auth")
    expect_s3_class(catch(signature_verify(msg, der, sha256, pub, format = "raw")),
                    "kavelin_error_auth")
  }
})

test_that("P-521 values with leading zero bytes verify in both directions", {
  skip_if_not_installed("openssl")
  msg <- function(i) charToRaw(paste("message", i))
  # The openssl package signs until r or s is short: 65 bytes half of the time, 64 or fewer
  # about once in 256 signatures.
  theirs <- openssl::ec_keygen("P-521")
  pub <- read_pubkey(openssl::write_pem(theirs$pubkey))
  found <- c("65" = FALSE, "64" = FALSE)
  for (i in seq_len(20000)) {
    sig <- openssl::signature_create(msg(i), openssl::sha256, theirs)
    rs <- openssl::ecdsa_parse(sig)
    short <- min(length(rs$r), length(rs$s))
    kind <- if (short == 65L) "65" else if (short <= 64L) "64" else NA
    if (is.na(kind) || found[[kind]]) next
    found[[kind]] <- TRUE
    expect_true(signature_verify(msg(i), sig, sha256, pub), label = kind)
    expect_true(signature_verify(msg(i), raw_of_der(sig, 66L), sha256, pub, format = "raw"),
                label = kind)
    # r then s without their leading zeros is not the raw form.
    expect_s3_class(catch(signature_verify(msg(i), c(rs$r, rs$s), sha256, pub, format = "raw")),
                    "kavelin_error_auth")
    if (all(found)) break
  }
  expect_true(all(found))

  # kavelin signs (deterministically, so that the raw and the DER form carry the same values)
  # until r or s has two leading zero bytes; its DER drops them, as the openssl package's does,
  # and openssl verifies it.
  k <- keys$p521
  their_pub <- openssl::read_pubkey(write_pem(key_public(k)))
  zeros <- function(v) all(v[1:2] == as.raw(0))
  for (i in seq_len(20000)) {
    r_s <- signature_create(msg(i), sha256, k, scheme = "ecdsa-deterministic", format = "raw")
    if (zeros(r_s[1:66]) || zeros(r_s[67:132])) break
  }
  expect_true(zeros(r_s[1:66]) || zeros(r_s[67:132]))
  der <- signature_create(msg(i), sha256, k, scheme = "ecdsa-deterministic")
  expect_identical(der, as.vector(openssl::ecdsa_write(r_s[1:66], r_s[67:132])))
  expect_true(openssl::signature_verify(msg(i), der, openssl::sha256, their_pub))
  expect_true(signature_verify(msg(i), der, sha256, key_public(k)))
})

test_that("only the minimal DER of two positive integers that fit the curve verifies", {
  k <- keys$p256
  pub <- key_public(k)
  # A deterministic signature whose r needs the sign byte and whose s does not.
  for (i in seq_len(200)) {
    m <- paste("strict DER", i)
    r_s <- signature_create(m, sha256, k, scheme = "ecdsa-deterministic", format = "raw")
    if (r_s[1] >= as.raw(0x80) && r_s[33] > as.raw(0) && r_s[33] < as.raw(0x80)) break
  }
  r <- r_s[1:32]
  s <- r_s[33:64]
  b <- function(...) as.raw(c(...))
  valid <- c(b(0x30, 0x45, 0x02, 0x21, 0x00), r, b(0x02, 0x20), s)
  expect_true(signature_verify(m, valid, sha256, pub))
  expect_identical(signature_create(m, sha256, k, scheme = "ecdsa-deterministic"), valid)
  cases <- list(
    "long-form SEQUENCE length" = c(b(0x30, 0x81, 0x45, 0x02, 0x21, 0x00), r, b(0x02, 0x20), s),
    "long-form INTEGER length" = c(b(0x30, 0x46, 0x02, 0x81, 0x21, 0x00), r, b(0x02, 0x20), s),
    "needless leading zero" = c(b(0x30, 0x46, 0x02, 0x21, 0x00), r, b(0x02, 0x21, 0x00), s),
    "negative r" = c(b(0x30, 0x44, 0x02, 0x20), r, b(0x02, 0x20), s),
    "zero r" = c(b(0x30, 0x25, 0x02, 0x01, 0x00, 0x02, 0x20), s),
    "r longer than the curve" = c(b(0x30, 0x45, 0x02, 0x21, 0x01), r, b(0x02, 0x20), s),
    "byte after the SEQUENCE" = c(valid, b(0x00)),
    "byte after s inside the SEQUENCE" = c(b(0x30, 0x46, 0x02, 0x21, 0x00), r, b(0x02, 0x20), s,
                                           b(0x00)),
    "indefinite length" = c(b(0x30, 0x80, 0x02, 0x21, 0x00), r, b(0x02, 0x20), s, b(0, 0)),
    "truncated" = valid[-length(valid)],
    "SET instead of SEQUENCE" = c(b(0x31), valid[-1]),
    "r then s" = r_s,
    "empty" = raw(0)
  )
  for (name in names(cases)) {
    e <- catch(signature_verify(m, cases[[name]], sha256, pub))
    expect_identical(if (inherits(e, "kavelin_error_auth")) conditionMessage(e) else e,
                     "kavelin: signature does not match", label = name)
  }
})

test_that("the signature conversion routine checks its arguments and answers NULL for the rest", {
  conv <- function(sig, size, to_der) .Call(kavelin:::kavelin_ecdsa_signature, sig, size, to_der)
  r_s <- as.raw(c(0x85, rep(0x11, 31), rep(0x22, 32)))
  der <- conv(r_s, 32, TRUE)
  expect_identical(conv(der, 32, FALSE), r_s)
  expect_null(conv(r_s[-1], 32, TRUE))
  expect_null(conv(c(raw(32), r_s[33:64]), 32, TRUE))
  expect_null(conv(der, 31, FALSE))
  expect_error(conv("ab", 32, TRUE), "kavelin: `sig` must be a raw vector", fixed = TRUE)
  for (bad in list(0, 67, 32L, 32.5)) expect_error(conv(der, bad, FALSE), "kavelin: `size` must be")
  expect_error(conv(der, 32, NA), "kavelin: `to_der` must be TRUE or FALSE", fixed = TRUE)
  skip_if_not_installed("openssl")
  expect_identical(der, as.vector(openssl::ecdsa_write(r_s[1:32], r_s[33:64])))
})

test_that("RSA-PSS verifies any salt length by default and the digest's length when asked", {
  skip_without_openssl()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- function(name) shQuote(file.path(dir, name))
  writeBin(charToRaw("salted"), file.path(dir, "msg"))
  rsa1024 <- key_generate("rsa", 1024)
  for (bits in c(2048, 1024)) {
    k <- if (bits == 2048) rsa else rsa1024
    pub <- key_public(k)
    write_pem(k, file.path(dir, "key.pem"))
    write_pem(pub, file.path(dir, "pub.pem"))
    # openssl's default salt when signing is the longest that fits, rsa_pss_saltlen:digest the
    # digest's length. For RSA-1024 with SHA-512 a 64-byte salt does not fit (openssl refuses
    # it), and the longest, 62 bytes, is the one kavelin signs with.
    for (h in c("sha256", "sha512")) {
      info <- paste(bits, h)
      short <- bits == 1024 && h == "sha512"
      for (salt in c("default", if (!short) "digest")) {
        run_openssl("dgst", paste0("-", h), "-sign", f("key.pem"), "-sigopt",
                    "rsa_padding_mode:pss", if (salt == "digest") c("-sigopt", "rsa_pss_saltlen:digest"),
                    "-out", f("sig"), f("msg"))
        sig <- readBin(file.path(dir, "sig"), "raw", 1024)
        expect_true(signature_verify("salted", sig, h, pub, scheme = "rsa-pss"), label = info)
        strict <- catch(signature_verify("salted", sig, h, pub, scheme = "rsa-pss", salt = "digest"))
        if (salt == "digest" || short) {
          expect_true(strict, label = info)
        } else {
          expect_s3_class(strict, "kavelin_error_auth")
        }
        expect_s3_class(catch(signature_verify("salty", sig, h, pub, scheme = "rsa-pss")),
                        "kavelin_error_auth")
      }
      # kavelin signs with the digest's length, or 62 bytes for RSA-1024 with SHA-512.
      writeBin(signature_create("salted", h, k, scheme = "rsa-pss"), file.path(dir, "sig"))
      want <- if (short) 62 else if (h == "sha256") 32 else 64
      verify_with <- function(len) {
        openssl_ok("dgst", paste0("-", h), "-verify", f("pub.pem"), "-signature", f("sig"),
                   "-sigopt", "rsa_padding_mode:pss", "-sigopt", paste0("rsa_pss_saltlen:", len),
                   f("msg"))
      }
      expect_true(verify_with(want), label = info)
      expect_false(verify_with(want - 1), label = info)
    }
  }
  # The any-salt scheme only verifies: the signing routine refuses it as unsupported.
  expect_identical(.Call(kavelin:::kavelin_pkey_sign, rsa, "rsa-pss-any-salt", "sha256",
                         raw(32))$status, 2L)
  expect_identical(catch(signature_verify("m", raw(256), sha256, rsa, salt = "max"))$arg, "salt")
  expect_identical(catch(signature_create("m", sha256, rsa, format = "pem"))$arg, "format")
})

test_that("ECDSA in DER and PSS with the longest salt cross with Python's cryptography", {
  py <- "/usr/bin/python3"
  skip_if_not(file.exists(py) && identical(system2(py, c("-c", shQuote("import cryptography")),
                                                   stdout = FALSE, stderr = FALSE), 0L),
              "Python's cryptography is not available")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  write_pem(keys$p384, file.path(dir, "ec.pem"))
  write_pem(rsa, file.path(dir, "rsa.pem"))
  writeBin(signature_create("py", sha384, keys$p384), file.path(dir, "ec.kav"))
  writeBin(signature_create("py", sha256, rsa, scheme = "rsa-pss"), file.path(dir, "rsa.kav"))
  script <- '
import sys, os
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
d = sys.argv[1]
rd = lambda n: open(os.path.join(d, n), "rb").read()
ec_key = serialization.load_pem_private_key(rd("ec.pem"), None)
rsa_key = serialization.load_pem_private_key(rd("rsa.pem"), None)
ec_key.public_key().verify(rd("ec.kav"), b"py", ec.ECDSA(hashes.SHA384()))
rsa_key.public_key().verify(rd("rsa.kav"), b"py",
    padding.PSS(padding.MGF1(hashes.SHA256()), padding.PSS.DIGEST_LENGTH), hashes.SHA256())
open(os.path.join(d, "ec.py"), "wb").write(ec_key.sign(b"py", ec.ECDSA(hashes.SHA384())))
open(os.path.join(d, "rsa.py"), "wb").write(rsa_key.sign(b"py",
    padding.PSS(padding.MGF1(hashes.SHA256()), padding.PSS.MAX_LENGTH), hashes.SHA256()))
'
  writeLines(script, file.path(dir, "cross.py"))
  expect_identical(system2(py, shQuote(c(file.path(dir, "cross.py"), dir))), 0L)
  rd <- function(n) readBin(file.path(dir, n), "raw", 1024)
  expect_true(signature_verify("py", rd("ec.py"), sha384, key_public(keys$p384)))
  expect_true(signature_verify("py", rd("rsa.py"), sha256, key_public(rsa), scheme = "rsa-pss"))
  expect_s3_class(catch(signature_verify("py", rd("rsa.py"), sha256, rsa, scheme = "rsa-pss",
                                         salt = "digest")), "kavelin_error_auth")
})

test_that("a key that cannot do the operation is named with the problem", {
  pub256 <- key_public(keys$p256)
  cases <- list(
    list(quote(signature_create("m", sha256, pub256)), 1L, "key",
         "signing needs a private key; `key` is a public key"),
    list(quote(signature_create("m", sha256, keys$x25519)), 1L, "key",
         "`key` is an X25519 key, which is for ecdh\\(\\) only"),
    list(quote(signature_verify("m", raw(64), sha256, key_public(keys$x25519))), 1L, "pubkey",
         "`pubkey` is an X25519 key, which is for ecdh\\(\\) only"),
    list(quote(signature_create("m", sha256, rsa, scheme = "ecdsa")), 1L, "key",
         'scheme "ecdsa" needs a P-256, P-384 or P-521 key; `key` is an RSA-2048 key'),
    list(quote(signature_verify("m", raw(64), sha256, pub256, scheme = "rsa-pss")), 1L, "pubkey",
         'scheme "rsa-pss" needs an RSA key; `pubkey` is a P-256 key'),
    list(quote(rsa_encrypt("m", keys$p384)), 2L, "pubkey",
         "RSA encryption needs an RSA key; `pubkey` is a P-384 key"),
    list(quote(rsa_decrypt(raw(256), key_public(rsa))), 1L, "key",
         "decryption needs a private key; `key` is a public key")
  )
  for (case in cases) {
    e <- catch(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_s3_class(e, "kavelin_error")
    expect_identical(e$status, case[[2]], label = label)
    expect_identical(e$arg, case[[3]], label = label)
    expect_match(conditionMessage(e), paste0("^kavelin: ", case[[4]]), label = label)
    expect_identical(conditionCall(e)[[1]], case[[1]][[1]], label = label)
  }
})
