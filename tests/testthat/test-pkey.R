# Key routines: argument readers, statuses, published vectors, and the openssl command as a peer
# that reads what kavelin writes and writes what kavelin reads.

pk_parse <- function(data, private_key = TRUE)
  .Call(kavelin:::kavelin_pkey_parse, data, private_key)
pk_generate <- function(type, bits = 0) .Call(kavelin:::kavelin_pkey_generate, type, bits)
pk_import <- function(type, private_key, data)
  .Call(kavelin:::kavelin_pkey_import, type, private_key, data)
pk_export <- function(key, public_only = FALSE)
  .Call(kavelin:::kavelin_pkey_export, key, public_only)
pk_agree <- function(key, peer) .Call(kavelin:::kavelin_pkey_agree, key, peer)
pk_public <- function(key) .Call(kavelin:::kavelin_pkey_public, key)
pk_info <- function(key) .Call(kavelin:::kavelin_pkey_info, key)
pk_write <- function(key, format, public_only = FALSE)
  .Call(kavelin:::kavelin_pkey_write, key, format, public_only)
pk_sign <- function(key, scheme, hash, digest)
  .Call(kavelin:::kavelin_pkey_sign, key, scheme, hash, digest)
pk_verify <- function(key, scheme, hash, digest, signature)
  .Call(kavelin:::kavelin_pkey_verify, key, scheme, hash, digest, signature)
pk_crypt <- function(key, scheme, hash, data, encrypt)
  .Call(kavelin:::kavelin_pkey_crypt, key, scheme, hash, data, encrypt)

# The value of a successful call (the test fails on any other status).
ok_value <- function(res) expect_ok(res)

# One key of every kind, made once for the whole file (RSA-2048 generation is the slow one).
# The last test drains the finalizer registry, which empties these.
keys <- list(rsa = pk_generate("rsa", 2048)$value, p256 = pk_generate("p256")$value,
             p384 = pk_generate("p384")$value, p521 = pk_generate("p521")$value,
             x25519 = pk_generate("x25519")$value)
pubs <- lapply(keys, function(k) pk_public(k)$value)
curve_bytes <- c(p256 = 32, p384 = 48, p521 = 66)
digest_bytes <- c(sha1 = 20, sha256 = 32, sha384 = 48, sha512 = 64)

# ---- DER pieces: ECDSA signatures as openssl writes them, RSA public keys from published n, e --

der_len <- function(n) {
  if (n < 128) return(as.raw(n))
  b <- as.raw(n %/% 256^(3:0) %% 256)
  b <- b[cumsum(as.integer(b) != 0) > 0]
  c(as.raw(0x80 + length(b)), b)
}
strip_zeros <- function(x) x[cumsum(as.integer(x) != 0) > 0]
der_int <- function(x) {
  x <- strip_zeros(x)
  if (length(x) == 0 || as.integer(x[[1]]) >= 0x80) x <- c(as.raw(0), x)
  c(as.raw(2), der_len(length(x)), x)
}
der_seq <- function(...) {
  body <- c(...)
  c(as.raw(0x30), der_len(length(body)), body)
}
rs_to_der <- function(sig) {
  n <- length(sig) / 2
  der_seq(der_int(sig[seq_len(n)]), der_int(sig[n + seq_len(n)]))
}
# The DER ECDSA signature as r then s, each left-padded to n bytes.
der_to_rs <- function(der, n) {
  pos <- 1
  take_len <- function() {
    b <- as.integer(der[[pos]])
    pos <<- pos + 1
    if (b < 128) return(b)
    k <- b - 128
    v <- sum(as.integer(der[pos:(pos + k - 1)]) * 256^((k - 1):0))
    pos <<- pos + k
    v
  }
  stopifnot(der[[pos]] == as.raw(0x30))
  pos <- pos + 1
  take_len()
  out <- raw(0)
  for (i in 1:2) {
    stopifnot(der[[pos]] == as.raw(2))
    pos <- pos + 1
    len <- take_len()
    v <- strip_zeros(der[pos:(pos + len - 1)])
    pos <- pos + len
    out <- c(out, raw(n - length(v)), v)
  }
  out
}
# Hex of an odd number of digits (as NIST writes P-521 numbers), as n bytes.
unhex_n <- function(h, n) unhex(paste0(strrep("0", 2 * n - nchar(h)), h))

# ---- The openssl command ------------------------------------------------------------------------

# The lines openssl prints (stdout and stderr), with its exit status as attribute "status".
openssl_run <- function(...) {
  out <- suppressWarnings(system2("openssl", c(...), stdout = TRUE, stderr = TRUE))
  st <- attr(out, "status")
  attr(out, "status") <- if (is.null(st)) 0L else as.integer(st)
  out
}
openssl_ok <- function(...) {
  out <- openssl_run(...)
  if (attr(out, "status") != 0L)
    stop("openssl ", paste(c(...), collapse = " "), " failed:\n", paste(out, collapse = "\n"))
  out
}
put <- function(dir, name, bytes) {
  path <- file.path(dir, name)
  writeBin(bytes, path)
  path
}
slurp <- function(path) readBin(path, "raw", file.info(path)$size)
new_dir <- function() {
  dir <- tempfile("pkey")
  dir.create(dir)
  dir
}
digest_of <- function(hash, msg) openssl_bytes(c("dgst", paste0("-", hash), "-binary"), msg)

# ---- Argument readers and keyless arguments -----------------------------------------------------

test_that("argument readers refuse with their exact messages, in a fixed order", {
  der <- ok_value(pk_write(keys$p256, 3))
  d <- filler(32)
  rsa <- keys$rsa
  m <- function(arg, what) sprintf("kavelin: `%s` must be %s", arg, what)
  flag <- "TRUE or FALSE"
  name <- "a single name"
  whole <- "a whole number in [0, 65536]"

  # Each reader with the values it refuses, through every routine that reads it.
  flags <- list(
    private_key = list(function(v) pk_parse(der, v), function(v) pk_import("p256", v, d)),
    public_only = list(function(v) pk_export(rsa, v), function(v) pk_write(rsa, 3, v)),
    encrypt = list(function(v) pk_crypt(rsa, "rsa-oaep", "sha256", d, v)))
  for (arg in names(flags)) for (f in flags[[arg]]) {
    for (bad in list(NA, 1, 1L, "TRUE", c(TRUE, TRUE), logical(0), NULL)) {
      expect_error(f(bad), m(arg, flag), fixed = TRUE, label = paste(arg, deparse(bad)))
    }
  }
  names_read <- list(
    type = list(function(v) pk_generate(v, 0), function(v) pk_import(v, TRUE, d)),
    "scheme or hash" = list(
      function(v) pk_sign(rsa, v, "sha256", d), function(v) pk_sign(rsa, "rsa-pss", v, d),
      function(v) pk_verify(rsa, v, "sha256", d, d), function(v) pk_verify(rsa, "rsa-pss", v, d, d),
      function(v) pk_crypt(rsa, v, "sha256", d, TRUE),
      function(v) pk_crypt(rsa, "rsa-oaep", v, d, TRUE)))
  for (arg in names(names_read)) for (f in names_read[[arg]]) {
    for (bad in list(NA_character_, 1, c("rsa", "p256"), character(0), TRUE, list("rsa"))) {
      expect_error(f(bad), m(arg, name), fixed = TRUE, label = paste(arg, deparse(bad)))
    }
  }
  expect_error(pk_generate(NULL, 0), m("type", name), fixed = TRUE)
  expect_error(pk_import(NULL, TRUE, d), m("type", name), fixed = TRUE)
  for (bad in list(256L, "256", c(256, 256), numeric(0), NULL, TRUE)) {
    expect_error(pk_generate("p256", bad), m("bits", "a single number"), fixed = TRUE,
                 label = deparse(bad))
  }
  for (bad in list(-1, 65537, 256.5, NA_real_, NaN, Inf, -Inf)) {
    expect_error(pk_generate("p256", bad), m("bits", whole), fixed = TRUE, label = deparse(bad))
  }

  # With two bad arguments the first reader in order speaks.
  order <- list(
    list(quote(pk_generate(NA, NA)), "type", name),
    list(quote(pk_generate("nokind", -1)), "bits", whole),
    list(quote(pk_import(NA, NA, d)), "type", name),
    list(quote(pk_import("nokind", NA, d)), "private_key", flag),
    # export and write look the key up (never an error), then read public_only; the format
    # of write is no reader at all.
    list(quote(pk_export(NULL, NA)), "public_only", flag),
    list(quote(pk_write(NULL, NA, NA)), "public_only", flag),
    list(quote(pk_write(rsa, "x", 1)), "public_only", flag),
    # crypt reads encrypt before scheme and hash, and those only when there is a key.
    list(quote(pk_crypt(NULL, 1, 1, d, NA)), "encrypt", flag),
    list(quote(pk_crypt(rsa, 1, 1, d, NA)), "encrypt", flag),
    list(quote(pk_crypt(rsa, 1, 1, d, TRUE)), "scheme or hash", name))
  for (cs in order) {
    expect_error(eval(cs[[1]]), m(cs[[2]], cs[[3]]), fixed = TRUE, label = deparse(cs[[1]]))
  }
  # Without a key, scheme and hash are never read.
  expect_status(pk_sign(NULL, 1, 1, d), 1)
  expect_status(pk_verify(NULL, 1, 1, d, d), 1)
  expect_status(pk_crypt(NULL, 1, 1, d, TRUE), 1)
  expect_status(pk_crypt(NULL, NA, list(), d, FALSE), 1)
})

# Every routine that takes a key, as a function of that key (peer too for agree).
keyed <- list(
  export = function(k) pk_export(k, FALSE),
  agree_key = function(k) pk_agree(k, pubs$x25519),
  agree_peer = function(k) pk_agree(keys$x25519, k),
  public = function(k) pk_public(k),
  info = function(k) pk_info(k),
  write = function(k) pk_write(k, 4, FALSE),
  sign = function(k) pk_sign(k, "ecdsa", "sha256", filler(32)),
  verify = function(k) pk_verify(k, "ecdsa", "sha256", filler(32), filler(64)),
  encrypt = function(k) pk_crypt(k, "rsa-oaep", "sha256", filler(8), TRUE),
  decrypt = function(k) pk_crypt(k, "rsa-oaep", "sha256", filler(256), FALSE))

test_that("a key argument holding no key is status 1 for every routine", {
  stream <- .Call(kavelin:::kavelin_hash_stream_new, "sha256")$value
  gc()
  live <- k_live()
  for (routine in names(keyed)) {
    for (nokey in list(NULL, stream, 1, filler(32), "p256")) {
      expect_status(keyed[[routine]](nokey), 1)
    }
  }
  gc()
  expect_identical(k_live(), live)
})

# ---- Statuses and values, routine by routine ---------------------------------------------------

test_that("generate makes keys of every kind and size, refusing the others", {
  cases <- list(
    list("p256", 0, 0), list("p256", 256, 0), list("p256", 384, 3), list("p384", 0, 0),
    list("p521", 521, 0), list("p521", 512, 3), list("x25519", 255, 0), list("x25519", 256, 3),
    list("rsa", 1024, 0), list("rsa", 0, 3), list("rsa", 1020, 3), list("rsa", 1028, 3),
    list("rsa", 4104, 3), list("rsa", 65536, 3), list("sha256", 0, 2), list("rsa-pss", 0, 2),
    list("ed25519", 0, 2), list("P256", 0, 2))
  gc()
  live <- k_live()
  for (cs in cases) {
    res <- pk_generate(cs[[1]], cs[[2]])
    expect_identical(res$status, as.integer(cs[[3]]), label = paste(cs[[1]], cs[[2]]))
    if (cs[[3]] == 0) {
      expect_identical(typeof(res$value), "externalptr")
      expect_ok(pk_info(res$value), list(
        type = cs[[1]], bits = c(p256 = 256, p384 = 384, p521 = 521, x25519 = 255,
                                 rsa = cs[[2]])[[cs[[1]]]], private = TRUE))
    } else {
      expect_null(res$value)
    }
  }
  gc()
  expect_identical(k_live(), live)
})

test_that("info, public and export describe each kind; import takes the exported bytes back", {
  bits <- c(rsa = 2048, p256 = 256, p384 = 384, p521 = 521, x25519 = 255)
  for (kind in names(keys)) {
    expect_ok(pk_info(keys[[kind]]), list(type = kind, bits = bits[[kind]], private = TRUE))
    expect_ok(pk_info(pubs[[kind]]), list(type = kind, bits = bits[[kind]], private = FALSE))
    # A public handle of a public handle stays public.
    expect_identical(ok_value(pk_info(ok_value(pk_public(pubs[[kind]]))))$private, FALSE)

    priv <- ok_value(pk_export(keys[[kind]], FALSE))
    pub <- ok_value(pk_export(keys[[kind]], TRUE))
    # The public handle exports its public part whatever public_only says.
    expect_ok(pk_export(pubs[[kind]], FALSE), pub)
    expect_ok(pk_export(pubs[[kind]], TRUE), pub)
    if (kind == "rsa") {
      # PKCS#1 DER: RSAPrivateKey of its own stated length, RSAPublicKey (n, e = 65537) of 270.
      expect_identical(priv[1:2], as.raw(c(0x30, 0x82)))
      expect_length(priv, 4 + 256 * as.integer(priv[[3]]) + as.integer(priv[[4]]))
      expect_length(pub, 270)
      expect_identical(pub[266:270], as.raw(c(0x02, 0x03, 0x01, 0x00, 0x01)))
    } else if (kind == "x25519") {
      expect_length(priv, 32)
      expect_length(pub, 32)
    } else {
      n <- curve_bytes[[kind]]
      expect_length(priv, n)
      expect_length(pub, 2 * n + 1)
      expect_identical(pub[[1]], as.raw(4))
    }
    # Import takes both back to the same key.
    again <- ok_value(pk_import(kind, TRUE, priv))
    expect_ok(pk_export(again, FALSE), priv)
    expect_ok(pk_export(again, TRUE), pub)
    expect_identical(ok_value(pk_info(again))$private, TRUE)
    back <- ok_value(pk_import(kind, FALSE, pub))
    expect_ok(pk_info(back), list(type = kind, bits = bits[[kind]], private = FALSE))
    expect_ok(pk_export(back, FALSE), pub)
  }
  # An X25519 private key keeps the exact bytes given, unclamped.
  raw_x <- as.raw(c(0xff, 1:30, 0xff))
  expect_ok(pk_export(ok_value(pk_import("x25519", TRUE, raw_x))), raw_x)

  n256 <- unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")
  refused <- list(
    list("p256", TRUE, raw(0), 1), list("p256", TRUE, raw(31), 1),
    list("p256", TRUE, raw(32), 1), list("p256", TRUE, n256, 1),
    list("p256", TRUE, raw(33), 1), list("p256", FALSE, c(as.raw(4), raw(64)), 1),
    list("p256", FALSE, raw(65), 1), list("x25519", TRUE, raw(31), 1),
    list("rsa", TRUE, filler(300), 1), list("rsa", FALSE, raw(0), 1),
    list("sha256", TRUE, raw(32), 2), list("ecdsa", TRUE, raw(32), 2),
    list("ed25519", TRUE, raw(32), 2))
  for (cs in refused) {
    expect_status(pk_import(cs[[1]], cs[[2]], cs[[3]]), cs[[4]])
  }
})

pem_header <- function(x) sub("\n.*", "", rawToChar(x))

test_that("write gives DER or PEM in four formats, refusing traditional X25519 and EC public", {
  headers <- list(
    rsa = c("-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN RSA PUBLIC KEY-----"),
    p256 = c("-----BEGIN EC PRIVATE KEY-----", NA), x25519 = c(NA, NA))
  for (kind in names(headers)) {
    for (public_only in c(FALSE, TRUE)) {
      h <- headers[[kind]][[public_only + 1]]
      if (is.na(h)) {
        expect_status(pk_write(keys[[kind]], 1, public_only), 2)
        expect_status(pk_write(keys[[kind]], 2, public_only), 2)
      } else {
        expect_identical(ok_value(pk_write(keys[[kind]], 1, public_only))[[1]], as.raw(0x30))
        expect_identical(pem_header(ok_value(pk_write(keys[[kind]], 2, public_only))), h)
      }
      expect_identical(ok_value(pk_write(keys[[kind]], 3, public_only))[[1]], as.raw(0x30))
      pkcs8 <- if (public_only) "-----BEGIN PUBLIC KEY-----" else "-----BEGIN PRIVATE KEY-----"
      expect_identical(pem_header(ok_value(pk_write(keys[[kind]], 4, public_only))), pkcs8)
      # A public handle writes the same as public_only.
      if (public_only) {
        for (format in 1:4) {
          expect_identical(pk_write(pubs[[kind]], format, FALSE),
                           pk_write(keys[[kind]], format, TRUE))
        }
      }
    }
  }
  # PKCS#1 DER written equals the raw export.
  expect_identical(pk_write(keys$rsa, 1, FALSE), pk_export(keys$rsa, FALSE))
  expect_identical(pk_write(keys$rsa, 1, TRUE), pk_export(keys$rsa, TRUE))
  for (format in list(0, 5, -1, NA, NA_integer_, NULL, 2^32 + 3)) {
    expect_status(suppressWarnings(pk_write(keys$p256, format, FALSE)), 1)
  }
  expect_identical(pk_write(keys$p256, 3L, FALSE), pk_write(keys$p256, 3, FALSE))
})

test_that("sign and verify round trip with every scheme and digest; bad signatures are 11", {
  cases <- list(
    list("rsa", "rsa-pkcs1v15-sign", 256), list("rsa", "rsa-pss", 256),
    list("p256", "ecdsa", 64), list("p384", "ecdsa-deterministic", 96),
    list("p521", "ecdsa", 132), list("p521", "ecdsa-deterministic", 132))
  for (cs in cases) for (hash in names(digest_bytes)) {
    key <- keys[[cs[[1]]]]
    label <- paste(cs[[1]], cs[[2]], hash)
    d <- filler(digest_bytes[[hash]], seed = nchar(label))
    sig <- ok_value(pk_sign(key, cs[[2]], hash, d))
    expect_length(sig, cs[[3]])
    expect_ok(pk_verify(key, cs[[2]], hash, d, sig), TRUE)
    expect_ok(pk_verify(pubs[[cs[[1]]]], cs[[2]], hash, d, sig), TRUE)
    bad <- sig
    bad[[length(bad)]] <- xor(bad[[length(bad)]], as.raw(1))
    expect_status(pk_verify(pubs[[cs[[1]]]], cs[[2]], hash, d, bad), 11)
    other <- d
    other[[1]] <- xor(other[[1]], as.raw(0x80))
    expect_status(pk_verify(pubs[[cs[[1]]]], cs[[2]], hash, other, sig), 11)
    for (cut in list(sig[-1], c(sig, as.raw(0)), raw(0))) {
      expect_status(pk_verify(pubs[[cs[[1]]]], cs[[2]], hash, d, cut), 11)
    }
  }
  # PKCS#1 v1.5 and deterministic ECDSA sign the same digest the same way; PSS and ECDSA do not.
  d <- filler(32, seed = 3L)
  for (cs in list(list("rsa", "rsa-pkcs1v15-sign", TRUE), list("p256", "ecdsa-deterministic", TRUE),
                  list("rsa", "rsa-pss", FALSE), list("p256", "ecdsa", FALSE))) {
    same <- identical(pk_sign(keys[[cs[[1]]]], cs[[2]], "sha256", d),
                      pk_sign(keys[[cs[[1]]]], cs[[2]], "sha256", d))
    expect_identical(same, cs[[3]], label = cs[[2]])
  }

  refused <- list(
    # No scheme or no hash.
    list("rsa", NULL, "sha256", 32, 2), list("rsa", "rsa-pss", NULL, 32, 2),
    list("p256", NULL, NULL, 32, 2),
    # Names that are no scheme or digest, known or not.
    list("rsa", "rsa-oaep", "sha256", 32, 2), list("rsa", "ed25519", "sha256", 32, 2),
    list("rsa", "rsa-pss", "sha224", 28, 2), list("p256", "ecdsa", "rsa", 32, 2),
    # A key that does not suit the scheme.
    list("rsa", "ecdsa", "sha256", 32, 1), list("p256", "rsa-pss", "sha256", 32, 1),
    list("x25519", "ecdsa", "sha256", 32, 1),
    # A digest of the wrong length.
    list("rsa", "rsa-pkcs1v15-sign", "sha256", 20, 3), list("p256", "ecdsa", "sha1", 32, 3),
    list("p256", "ecdsa", "sha512", 0, 3))
  for (cs in refused) {
    label <- paste(deparse(cs[2:4]), collapse = "")
    res <- pk_sign(keys[[cs[[1]]]], cs[[2]], cs[[3]], filler(cs[[4]]))
    expect_identical(res$status, as.integer(cs[[5]]), label = label)
    res <- pk_verify(pubs[[cs[[1]]]], cs[[2]], cs[[3]], filler(cs[[4]]), filler(64))
    expect_identical(res$status, as.integer(cs[[5]]), label = label)
    expect_null(res$value)
  }
  # A public key does not sign.
  expect_status(pk_sign(pubs$rsa, "rsa-pss", "sha256", filler(32)), 1)
  expect_status(pk_sign(pubs$p256, "ecdsa", "sha256", filler(32)), 1)
})

test_that("crypt round trips OAEP and PKCS#1 v1.5 and refuses what it must", {
  rsa <- keys$rsa
  pub <- pubs$rsa
  # Largest plaintext per scheme and digest for a 256-byte modulus.
  cases <- list(list("rsa-oaep", "sha1", 214), list("rsa-oaep", "sha256", 190),
                list("rsa-oaep", "sha384", 158), list("rsa-oaep", "sha512", 126),
                list("rsa-pkcs1v15-crypt", NULL, 245))
  for (cs in cases) {
    label <- paste(cs[[1]], format(cs[[2]]))
    for (n in c(0, 1, cs[[3]])) {
      x <- filler(n, seed = 5L)
      ct <- ok_value(pk_crypt(pub, cs[[1]], cs[[2]], x, TRUE))
      expect_length(ct, 256)
      expect_ok(pk_crypt(rsa, cs[[1]], cs[[2]], ct, FALSE), x)
    }
    expect_status(pk_crypt(pub, cs[[1]], cs[[2]], filler(cs[[3]] + 1), TRUE), 3)
    # Encryption is randomized.
    expect_false(identical(pk_crypt(rsa, cs[[1]], cs[[2]], raw(4), TRUE),
                           pk_crypt(rsa, cs[[1]], cs[[2]], raw(4), TRUE)), label = label)
    # Every failure of decryption itself is 11.
    ct <- ok_value(pk_crypt(pub, cs[[1]], cs[[2]], filler(16), TRUE))
    bad <- ct
    bad[[200]] <- xor(bad[[200]], as.raw(4))
    for (wrong in list(bad, ct[-1], c(ct, as.raw(0)), raw(0), raw(256))) {
      expect_status(pk_crypt(rsa, cs[[1]], cs[[2]], wrong, FALSE), 11)
    }
  }
  refused <- list(
    list(rsa, NULL, NULL, TRUE, 2), list(rsa, "rsa-oaep", NULL, TRUE, 2),
    list(rsa, "rsa-oaep", NULL, FALSE, 2), list(rsa, NULL, "sha256", TRUE, 2),
    list(rsa, "rsa-pkcs1v15-crypt", "sha256", TRUE, 2),
    list(rsa, "rsa-pkcs1v15-crypt", "sha256", FALSE, 2),
    list(rsa, "rsa-pss", "sha256", TRUE, 2), list(rsa, "rsa-oaep", "ed25519", TRUE, 2),
    list(keys$p256, "rsa-oaep", "sha256", TRUE, 2),
    list(keys$x25519, "rsa-oaep", "sha256", FALSE, 2),
    # Decryption wants the private key.
    list(pub, "rsa-oaep", "sha256", FALSE, 1))
  for (cs in refused) {
    expect_status(pk_crypt(cs[[1]], cs[[2]], cs[[3]], filler(256), cs[[4]]), cs[[5]])
  }
})

test_that("agree gives one secret from both sides and refuses mismatched keys", {
  for (kind in c("p256", "p384", "p521", "x25519")) {
    other <- ok_value(pk_generate(kind))
    ab <- ok_value(pk_agree(keys[[kind]], ok_value(pk_public(other))))
    expect_length(ab, c(p256 = 32, p384 = 48, p521 = 66, x25519 = 32)[[kind]])
    expect_ok(pk_agree(other, pubs[[kind]]), ab)
    # A private peer key serves as its public part.
    expect_ok(pk_agree(other, keys[[kind]]), ab)
  }
  expect_status(pk_agree(keys$rsa, pubs$rsa), 2)
  expect_status(pk_agree(pubs$p256, keys$p256), 1)
  expect_status(pk_agree(keys$p256, pubs$p384), 1)
  expect_status(pk_agree(keys$x25519, pubs$p256), 1)
  # Small-order X25519 points (which would give the all-zero secret) are refused as keys.
  spki <- unhex("302a300506032b656e032100")
  for (u in c("00", "01", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")) {
    point <- unhex_n(u, 32)
    point <- if (nchar(u) == 2) rev(point) else point
    expect_status(pk_import("x25519", FALSE, point), 1)
    expect_status(pk_parse(c(spki, point), FALSE), 1)
  }
})

# ---- Published vectors --------------------------------------------------------------------------

test_that("x25519 agreement matches RFC 7748", {
  for (v in read_vectors("asymmetric/X25519/rfc7748.txt")) {
    key <- ok_value(pk_import("x25519", TRUE, unhex(v[["INPUT_SCALAR"]])))
    peer <- ok_value(pk_import("x25519", FALSE, unhex(v[["INPUT_U"]])))
    expect_ok(pk_agree(key, peer), unhex(v[["OUTPUT_U"]]))
  }
})

ecdsa_sections <- c("P-256,SHA-256" = "p256", "P-384,SHA-384" = "p384", "P-521,SHA-512" = "p521")

test_that("ECDSA key pairs and signatures match FIPS 186-3 SigGen, and SigVer verdicts", {
  skip_without_openssl()
  gen <- read_vectors("asymmetric/ECDSA/FIPS_186-3/SigGen.txt")
  ver <- read_vectors("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")
  for (section in names(ecdsa_sections)) {
    kind <- ecdsa_sections[[section]]
    n <- curve_bytes[[kind]]
    hash <- tolower(sub("-", "", sub(".*,", "", section)))
    for (v in Filter(function(v) v[["section"]] == section, gen)[1:3]) {
      key <- ok_value(pk_import(kind, TRUE, unhex_n(v[["d"]], n)))
      q <- c(as.raw(4), unhex_n(v[["Qx"]], n), unhex_n(v[["Qy"]], n))
      expect_ok(pk_export(key, TRUE), q)
      d <- digest_of(hash, unhex(v[["Msg"]]))
      rs <- c(unhex_n(v[["R"]], n), unhex_n(v[["S"]], n))
      expect_ok(pk_verify(ok_value(pk_import(kind, FALSE, q)), "ecdsa", hash, d, rs), TRUE)
      expect_ok(pk_verify(key, "ecdsa", hash, d, ok_value(pk_sign(key, "ecdsa", hash, d))), TRUE)
    }
    picked <- Filter(function(v) v[["section"]] == section, ver)
    expect_length(picked, 15)
    for (v in picked) {
      q <- c(as.raw(4), unhex_n(v[["Qx"]], n), unhex_n(v[["Qy"]], n))
      rs <- c(unhex_n(v[["R"]], n), unhex_n(v[["S"]], n))
      res <- pk_verify(ok_value(pk_import(kind, FALSE, q)), "ecdsa", hash,
                       digest_of(hash, unhex(v[["Msg"]])), rs)
      if (startsWith(v[["Result"]], "P")) expect_ok(res, TRUE) else expect_status(res, 11)
    }
  }
})

test_that("RSA PKCS#1 v1.5 signatures of FIPS 186-3 SigGen15 verify under the published n, e", {
  skip_without_openssl()
  vs <- read_vectors("asymmetric/RSA/FIPS_186-2/SigGen15_186-3.rsp")
  key <- NULL
  seen <- character(0)
  for (v in vs) {
    if ("n" %in% names(v)) {
      key <- ok_value(pk_import("rsa", FALSE, der_seq(der_int(unhex(v[["n"]])),
                                                     der_int(unhex(v[["e"]])))))
      expect_identical(ok_value(pk_info(key))$bits, as.numeric(v[["mod"]]))
      next
    }
    # The first signature of each digest under each modulus.
    id <- paste(v[["mod"]], v[["SHAAlg"]])
    if (id %in% seen) next
    seen <- c(seen, id)
    hash <- tolower(v[["SHAAlg"]])
    d <- digest_of(hash, unhex(v[["Msg"]]))
    s <- unhex(v[["S"]])
    if (hash == "sha224") {
      expect_status(pk_verify(key, "rsa-pkcs1v15-sign", hash, d, s), 2)
      next
    }
    expect_ok(pk_verify(key, "rsa-pkcs1v15-sign", hash, d, s), TRUE)
    s[[10]] <- xor(s[[10]], as.raw(1))
    expect_status(pk_verify(key, "rsa-pkcs1v15-sign", hash, d, s), 11)
  }
  expect_length(seen, 25)
})

# ---- The openssl command as a peer --------------------------------------------------------------

# How openssl reads a file in the given format and writes it again in the same format: since DER
# is canonical and both write PEM with 64-character lines, the bytes must come back unchanged.
reencode_args <- function(kind, format, public_only, path) {
  der <- if (format %in% c(1, 3)) c("-inform", "DER", "-outform", "DER") else character(0)
  io <- c("-in", shQuote(path), der)
  if (format >= 3) {
    if (public_only) c("pkey", "-pubin", io) else c("pkcs8", "-topk8", "-nocrypt", io)
  } else if (kind == "rsa") {
    if (public_only) c("rsa", "-RSAPublicKey_in", io, "-RSAPublicKey_out")
    else c("rsa", io, "-traditional")
  } else {
    c("ec", io)
  }
}

test_that("openssl reads every format write produces, to the same key and the same bytes", {
  skip_without_openssl()
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE))
  first_line <- list(
    rsa = c("Private-Key: (2048 bit, 2 primes)", "Public-Key: (2048 bit)"),
    p256 = c("Private-Key: (256 bit)", "Public-Key: (256 bit)"),
    p384 = c("Private-Key: (384 bit)", "Public-Key: (384 bit)"),
    p521 = c("Private-Key: (521 bit)", "Public-Key: (521 bit)"),
    x25519 = c("X25519 Private-Key:", "X25519 Public-Key:"))
  curve <- c(p256 = "NIST CURVE: P-256", p384 = "NIST CURVE: P-384", p521 = "NIST CURVE: P-521")
  for (kind in names(first_line)) {
    spki <- ok_value(pk_write(keys[[kind]], 3, TRUE))
    for (public_only in c(FALSE, TRUE)) for (format in 1:4) {
      label <- paste(kind, format, if (public_only) "public" else "private")
      res <- pk_write(keys[[kind]], format, public_only)
      if (format <= 2 && (kind == "x25519" || (kind != "rsa" && public_only))) {
        expect_status(res, 2)
        next
      }
      path <- put(dir, "key", ok_value(res))
      inform <- if (format %in% c(1, 3)) c("-inform", "DER")
      pubin <- if (public_only) "-pubin"
      text <- openssl_ok("pkey", "-in", shQuote(path), inform, pubin, "-noout", "-text")
      expect_identical(text[[1]], first_line[[kind]][[public_only + 1]], label = label)
      if (kind %in% names(curve)) expect_true(curve[[kind]] %in% trimws(text), label = label)
      # Read in the format's own structure and written again the same way.
      again <- file.path(dir, "again")
      openssl_ok(reencode_args(kind, format, public_only, path), "-out", shQuote(again))
      expect_identical(slurp(again), ok_value(res), label = label)
      # The key read is the key written: its public part is the one kavelin writes.
      openssl_ok("pkey", "-in", shQuote(path), inform, pubin, "-pubout", "-outform", "DER",
                 "-out", shQuote(file.path(dir, "spki")))
      expect_identical(slurp(file.path(dir, "spki")), spki, label = label)
    }
  }
})

test_that("keys openssl generates parse in every format with the right info and content", {
  skip_without_openssl()
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE))
  gen <- list(rsa = c("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"),
              p256 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"),
              p384 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"),
              p521 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"),
              x25519 = c("-algorithm", "X25519"))
  bits <- c(rsa = 2048, p256 = 256, p384 = 384, p521 = 521, x25519 = 255)
  file <- function(name) shQuote(file.path(dir, name))
  for (kind in names(gen)) {
    openssl_ok("genpkey", gen[[kind]], "-out", file("pkcs8.pem"))
    key <- file("pkcs8.pem")
    openssl_ok("pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER",
               "-out", file("pkcs8.der"))
    openssl_ok("pkey", "-in", key, "-pubout", "-out", file("spki.pem"))
    openssl_ok("pkey", "-in", key, "-pubout", "-outform", "DER", "-out", file("spki.der"))
    private_files <- c("pkcs8.pem", "pkcs8.der")
    public_files <- c("spki.pem", "spki.der")
    if (kind == "rsa") {
      for (form in c("PEM", "DER")) {
        openssl_ok("rsa", "-in", key, "-traditional", "-outform", form,
                   "-out", file(paste0("pkcs1.", form)))
        openssl_ok("rsa", "-in", key, "-RSAPublicKey_out", "-outform", form,
                   "-out", file(paste0("pkcs1pub.", form)))
      }
      private_files <- c(private_files, "pkcs1.PEM", "pkcs1.DER")
      public_files <- c(public_files, "pkcs1pub.PEM", "pkcs1pub.DER")
    } else if (kind != "x25519") {
      for (form in c("PEM", "DER")) {
        openssl_ok("ec", "-in", key, "-outform", form, "-out", file(paste0("sec1.", form)))
      }
      private_files <- c(private_files, "sec1.PEM", "sec1.DER")
    }
    pkcs8_der <- slurp(file.path(dir, "pkcs8.der"))
    spki_der <- slurp(file.path(dir, "spki.der"))
    for (f in private_files) {
      bytes <- slurp(file.path(dir, f))
      k <- ok_value(pk_parse(bytes, TRUE))
      expect_ok(pk_info(k), list(type = kind, bits = bits[[kind]], private = TRUE))
      expect_ok(pk_write(k, 3, FALSE), pkcs8_der)
      expect_ok(pk_write(k, 3, TRUE), spki_der)
      pub <- ok_value(pk_parse(bytes, FALSE))
      expect_ok(pk_info(pub), list(type = kind, bits = bits[[kind]], private = FALSE))
      expect_ok(pk_write(pub, 3, FALSE), spki_der)
    }
    for (f in public_files) {
      bytes <- slurp(file.path(dir, f))
      expect_status(pk_parse(bytes, TRUE), 1)
      pub <- ok_value(pk_parse(bytes, FALSE))
      expect_ok(pk_info(pub), list(type = kind, bits = bits[[kind]], private = FALSE))
      expect_ok(pk_write(pub, 3, FALSE), spki_der)
    }
    # The raw export is what import takes, and what openssl's own encodings hold.
    k <- ok_value(pk_parse(pkcs8_der, TRUE))
    if (kind == "rsa") {
      expect_ok(pk_export(k, FALSE), slurp(file.path(dir, "pkcs1.DER")))
      expect_ok(pk_export(k, TRUE), slurp(file.path(dir, "pkcs1pub.DER")))
    } else if (kind == "x25519") {
      expect_ok(pk_export(k, FALSE), tail(pkcs8_der, 32))
      expect_ok(pk_export(k, TRUE), tail(spki_der, 32))
    } else {
      n <- curve_bytes[[kind]]
      sec1 <- slurp(file.path(dir, "sec1.DER"))
      # SEQUENCE header, version 1, then the OCTET STRING of the scalar.
      at <- if (as.integer(sec1[[2]]) < 0x80) 3 else 3 + as.integer(sec1[[2]]) - 0x80
      expect_identical(sec1[at + 3:4], as.raw(c(0x04, n)))
      expect_ok(pk_export(k, FALSE), sec1[at + 4 + seq_len(n)])
      expect_ok(pk_export(k, TRUE), tail(spki_der, 2 * n + 1))
    }
  }
})

test_that("parse refuses what it must: malformed, encrypted, other algorithms and sizes", {
  skip_without_openssl()
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE))
  made <- function(...) {
    path <- file.path(dir, "k.pem")
    openssl_ok("genpkey", ..., "-out", shQuote(path))
    slurp(path)
  }
  published <- function(rel) slurp(vector_file(file.path("asymmetric", rel)))
  pem <- ok_value(pk_write(keys$p256, 4, FALSE))
  with_zero <- pem
  with_zero[[40]] <- as.raw(0)
  der <- ok_value(pk_write(keys$p256, 3, FALSE))
  # A SEC1 key of version 5, and an RSA private key whose qInv (its last INTEGER) is wrong.
  sec1_v5 <- ok_value(pk_write(keys$p256, 1, FALSE))
  sec1_v5[[5]] <- as.raw(5)
  rsa_bad <- ok_value(pk_export(keys$rsa, FALSE))
  rsa_bad[[length(rsa_bad)]] <- xor(rsa_bad[[length(rsa_bad)]], as.raw(2))
  cases <- list(
    list(raw(0), 1), list(filler(100), 1), list(with_zero, 1), list(der[-length(der)], 1),
    list(pem[1:60], 1),
    list(charToRaw("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"), 1),
    list(published("X25519/x25519-pkcs8-enc.pem"), 1),
    list(published("PEM_Serialization/ec_private_key_encrypted.pem"), 1),
    list(published("DER_Serialization/ec_private_key_encrypted.der"), 1),
    list(published("PEM_Serialization/rsa_private_key.pem"), 1),
    list(published("PEM_Serialization/dsa_public_key.pem"), 2),
    list(made("-algorithm", "ED25519"), 2),
    list(made("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"), 2),
    list(made("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512"), 2),
    list(as.raw(c(0x30, 0x03, 0x02, 0x01, 0x05)), 1), list(sec1_v5, 1), list(rsa_bad, 1),
    list(published("DER_Serialization/dsa.2048.der"), 2),
    list(published("Traditional_OpenSSL_Serialization/dsa.2048.pem"), 2))
  for (i in seq_along(cases)) {
    expect_identical(pk_parse(cases[[i]][[1]], FALSE)$status, as.integer(cases[[i]][[2]]),
                     label = paste("case", i))
  }
  # Published keys in both encodings parse; the PEM with text before the block too.
  for (rel in c("X25519/x25519-pkcs8.pem", "X25519/x25519-pkcs8.der")) {
    expect_ok(pk_info(ok_value(pk_parse(published(rel), TRUE))),
              list(type = "x25519", bits = 255, private = TRUE))
  }
  for (rel in c("X25519/x25519-pub.pem", "X25519/x25519-pub.der")) {
    expect_status(pk_parse(published(rel), TRUE), 1)
    expect_ok(pk_info(ok_value(pk_parse(published(rel), FALSE))),
              list(type = "x25519", bits = 255, private = FALSE))
  }
  expect_identical(pk_export(ok_value(pk_parse(c(charToRaw("a comment\n"), pem), TRUE))),
                   pk_export(keys$p256))
})

test_that("signatures cross between kavelin and openssl both ways", {
  skip_without_openssl()
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE))
  f <- function(name) shQuote(file.path(dir, name))
  sig_opts <- list(
    "rsa-pkcs1v15-sign" = character(0),
    "rsa-pss" = c("-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest"),
    ecdsa = character(0), "ecdsa-deterministic" = character(0))
  cases <- list(
    list("rsa", "rsa-pkcs1v15-sign", "sha1"), list("rsa", "rsa-pkcs1v15-sign", "sha256"),
    list("rsa", "rsa-pkcs1v15-sign", "sha384"), list("rsa", "rsa-pkcs1v15-sign", "sha512"),
    list("rsa", "rsa-pss", "sha256"), list("rsa", "rsa-pss", "sha512"),
    list("p256", "ecdsa", "sha256"), list("p256", "ecdsa-deterministic", "sha256"),
    list("p384", "ecdsa", "sha384"), list("p521", "ecdsa", "sha512"),
    list("p521", "ecdsa-deterministic", "sha256"))
  for (cs in cases) {
    kind <- cs[[1]]
    scheme <- cs[[2]]
    hash <- cs[[3]]
    label <- paste(cs, collapse = " ")
    ec <- kind != "rsa"
    put(dir, "priv.pem", ok_value(pk_write(keys[[kind]], 4, FALSE)))
    put(dir, "pub.pem", ok_value(pk_write(keys[[kind]], 4, TRUE)))
    d <- filler(digest_bytes[[hash]], seed = nchar(label))
    put(dir, "dgst", d)
    opts <- c("-pkeyopt", paste0("digest:", hash), sig_opts[[scheme]])

    # kavelin signs, openssl verifies.
    sig <- ok_value(pk_sign(keys[[kind]], scheme, hash, d))
    put(dir, "sig", if (ec) rs_to_der(sig) else sig)
    verify <- function() openssl_run("pkeyutl", "-verify", "-pubin", "-inkey", f("pub.pem"),
                                     "-in", f("dgst"), "-sigfile", f("sig"), opts)
    expect_identical(attr(verify(), "status"), 0L, label = label)
    # ... and refuses it changed.
    sig[[5]] <- xor(sig[[5]], as.raw(1))
    put(dir, "sig", if (ec) rs_to_der(sig) else sig)
    expect_false(identical(attr(verify(), "status"), 0L), label = label)

    # openssl signs, kavelin verifies.
    openssl_ok("pkeyutl", "-sign", "-inkey", f("priv.pem"), "-in", f("dgst"), "-out", f("sig"),
               opts)
    theirs <- slurp(file.path(dir, "sig"))
    if (ec) theirs <- der_to_rs(theirs, curve_bytes[[kind]])
    expect_ok(pk_verify(pubs[[kind]], scheme, hash, d, theirs), TRUE)
    if (scheme == "rsa-pkcs1v15-sign") {
      # Deterministic: the very same bytes.
      expect_ok(pk_sign(keys[[kind]], scheme, hash, d), theirs)
    }
  }
})

test_that("OAEP and PKCS#1 v1.5 ciphertexts cross between kavelin and openssl both ways", {
  skip_without_openssl()
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE))
  f <- function(name) shQuote(file.path(dir, name))
  put(dir, "priv.pem", ok_value(pk_write(keys$rsa, 4, FALSE)))
  put(dir, "pub.pem", ok_value(pk_write(keys$rsa, 4, TRUE)))
  oaep <- function(md) c("-pkeyopt", "rsa_padding_mode:oaep",
                         "-pkeyopt", paste0("rsa_oaep_md:", md),
                         "-pkeyopt", paste0("rsa_mgf1_md:", md))
  cases <- list(list("rsa-oaep", "sha256", oaep("sha256")), list("rsa-oaep", "sha1", oaep("sha1")),
                list("rsa-oaep", "sha512", oaep("sha512")),
                list("rsa-pkcs1v15-crypt", NULL, c("-pkeyopt", "rsa_padding_mode:pkcs1")))
  for (cs in cases) {
    label <- paste(cs[[1]], format(cs[[2]]))
    for (x in list(filler(1, seed = 7L), filler(100, seed = 8L))) {
      put(dir, "ct", ok_value(pk_crypt(pubs$rsa, cs[[1]], cs[[2]], x, TRUE)))
      openssl_ok("pkeyutl", "-decrypt", "-inkey", f("priv.pem"), "-in", f("ct"), "-out", f("pt"),
                 cs[[3]])
      expect_identical(slurp(file.path(dir, "pt")), x, label = label)

      put(dir, "pt", x)
      openssl_ok("pkeyutl", "-encrypt", "-pubin", "-inkey", f("pub.pem"), "-in", f("pt"),
                 "-out", f("ct"), cs[[3]])
      expect_ok(pk_crypt(keys$rsa, cs[[1]], cs[[2]], slurp(file.path(dir, "ct")), FALSE), x)
    }
  }
})

test_that("ECDH and X25519 secrets equal openssl pkeyutl -derive in both directions", {
  skip_without_openssl()
  dir <- new_dir()
  on.exit(unlink(dir, recursive = TRUE))
  f <- function(name) shQuote(file.path(dir, name))
  gen <- list(p256 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"),
              p521 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"),
              x25519 = c("-algorithm", "X25519"))
  for (kind in names(gen)) {
    # Ours: a kavelin key. Theirs: an openssl key.
    put(dir, "ours.pem", ok_value(pk_write(keys[[kind]], 4, FALSE)))
    put(dir, "ours.pub", ok_value(pk_write(keys[[kind]], 4, TRUE)))
    openssl_ok("genpkey", gen[[kind]], "-out", f("theirs.pem"))
    openssl_ok("pkey", "-in", f("theirs.pem"), "-pubout", "-out", f("theirs.pub"))
    theirs <- ok_value(pk_parse(slurp(file.path(dir, "theirs.pem")), TRUE))
    theirs_pub <- ok_value(pk_parse(slurp(file.path(dir, "theirs.pub")), FALSE))

    openssl_ok("pkeyutl", "-derive", "-inkey", f("ours.pem"), "-peerkey", f("theirs.pub"),
               "-out", f("s1"))
    openssl_ok("pkeyutl", "-derive", "-inkey", f("theirs.pem"), "-peerkey", f("ours.pub"),
               "-out", f("s2"))
    secret <- slurp(file.path(dir, "s1"))
    expect_identical(slurp(file.path(dir, "s2")), secret, label = kind)
    expect_ok(pk_agree(keys[[kind]], theirs_pub), secret)
    expect_ok(pk_agree(theirs, pubs[[kind]]), secret)
  }
})

# ---- Collector stress, registration, unloading ---------------------------------------------------

test_that("parse, generate, sign and write hold up under gctorture", {
  parse <- kavelin:::kavelin_pkey_parse
  generate <- kavelin:::kavelin_pkey_generate
  sign <- kavelin:::kavelin_pkey_sign
  write <- kavelin:::kavelin_pkey_write
  info <- kavelin:::kavelin_pkey_info
  key <- keys$p256
  pem <- ok_value(pk_write(key, 4, FALSE))
  d <- filler(32)
  # Only the calls themselves run with the collector at every allocation.
  tortured <- function(expr) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
    expr
  }
  parsed <- tortured(.Call(parse, pem, TRUE))
  made <- tortured(.Call(generate, "p256", 0))
  signed <- tortured(.Call(sign, key, "ecdsa-deterministic", "sha256", d))
  written <- tortured(.Call(write, key, 2, FALSE))
  described <- tortured(.Call(info, key))
  expect_ok(pk_export(ok_value(parsed)), ok_value(pk_export(key)))
  expect_ok(pk_info(ok_value(made)), list(type = "p256", bits = 256, private = TRUE))
  expect_ok(signed, ok_value(pk_sign(key, "ecdsa-deterministic", "sha256", d)))
  expect_ok(written, ok_value(pk_write(key, 2, FALSE)))
  expect_ok(described, list(type = "p256", bits = 256, private = TRUE))
})

test_that("the key routines are registered right after kavelin_pbkdf2 with their argument counts", {
  expected <- c(kavelin_pkey_parse = 2L, kavelin_pkey_generate = 2L, kavelin_pkey_import = 3L,
                kavelin_pkey_export = 2L, kavelin_pkey_agree = 2L, kavelin_pkey_public = 1L,
                kavelin_pkey_info = 1L, kavelin_pkey_write = 3L, kavelin_pkey_sign = 4L,
                kavelin_pkey_verify = 5L, kavelin_pkey_crypt = 5L)
  calls <- getDLLRegisteredRoutines("kavelin")$.Call
  got <- vapply(calls, function(r) as.integer(r$numParameters), 1L)
  at <- match("kavelin_pbkdf2", names(got))
  expect_false(is.na(at))
  expect_identical(got[at + seq_along(expected)], expected)
})

# Drains the finalizer registry, which empties every key made above: keep this test last.
test_that("kavelin_unload_finalizers empties a key: status 1 everywhere, no longer live", {
  .Call(kavelin:::kavelin_unload_finalizers)
  gc()
  live <- k_live()
  key <- ok_value(pk_generate("p256"))
  pub <- ok_value(pk_public(key))
  expect_identical(k_live(), live + 2)
  expect_null(.Call(kavelin:::kavelin_unload_finalizers))
  expect_identical(k_live(), live)
  for (routine in names(keyed)) {
    expect_status(keyed[[routine]](key), 1)
    expect_status(keyed[[routine]](pub), 1)
  }
  # Collecting the emptied pointers frees nothing a second time.
  rm(key, pub)
  gc()
  expect_identical(k_live(), live)
})
