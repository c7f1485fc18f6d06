# The key self-checks: the RSA and elliptic-curve contract cases, and the residue watch over
# parsing and writing keys made by the openssl command.

# A private key made by openssl: list(pem, der, and the named secret fields as raw vectors).
openssl_key <- function(args) {
  skip_without_openssl()
  pem <- tempfile(fileext = ".pem")
  der <- tempfile(fileext = ".der")
  on.exit(unlink(c(pem, der)))
  ok <- system2("openssl", c("genpkey", args, "-out", shQuote(pem)), stdout = FALSE,
                stderr = FALSE)
  if (!identical(ok, 0L)) stop("openssl genpkey failed: ", paste(args, collapse = " "))
  system2("openssl", c("pkey", "-in", shQuote(pem), "-outform", "DER", "-out", shQuote(der)))
  text <- system2("openssl", c("pkey", "-in", shQuote(pem), "-text", "-noout"), stdout = TRUE)
  # "label:" lines followed by indented lines of colon-separated hex bytes.
  fields <- list()
  label <- NULL
  for (line in text) {
    if (grepl("^[A-Za-z0-9]+:$", line)) {
      label <- sub(":$", "", line)
      fields[[label]] <- raw(0)
    } else if (!is.null(label) && grepl("^\\s+[0-9a-f]{2}(:|$)", line)) {
      fields[[label]] <- c(fields[[label]], unhex(line))
    } else {
      label <- NULL
    }
  }
  list(pem = readBin(pem, "raw", file.info(pem)$size),
       der = readBin(der, "raw", file.info(der)$size), fields = fields)
}

# The public key openssl reads from a written key, as SubjectPublicKeyInfo DER.
openssl_public <- function(key, der) {
  skip_without_openssl()
  f <- tempfile()
  out <- tempfile()
  on.exit(unlink(c(f, out)))
  writeBin(key, f)
  args <- c("pkey", if (der) c("-inform", "DER"), "-in", shQuote(f), "-pubout", "-outform", "DER",
            "-out", shQuote(out))
  if (!identical(system2("openssl", args, stdout = FALSE, stderr = FALSE), 0L)) return(NULL)
  readBin(out, "raw", file.info(out)$size)
}

# An 18-byte run from the middle of a secret field (leading zero bytes dropped).
needle_of <- function(secret) {
  secret <- secret[cumsum(secret != as.raw(0)) > 0]
  mid <- length(secret) %/% 2
  secret[(mid - 8):(mid + 9)]
}

rsa_contract <- c(
  parse = "KAV_OK", sign = "KAV_OK", verify = "KAV_OK", sig_flipped = "KAV_ERR_AUTH",
  sig_short = "KAV_ERR_AUTH", pss_as_pkcs1 = "KAV_ERR_AUTH",
  sign_with_public = "KAV_ERR_INVALID_ARGUMENT", digest_length = "KAV_ERR_BAD_LENGTH",
  sign_gcm = "KAV_ERR_UNSUPPORTED", encrypt = "KAV_OK", decrypt_garbage = "KAV_ERR_AUTH",
  decrypt_wiped = "TRUE", decrypt_public = "KAV_ERR_INVALID_ARGUMENT",
  write_small = "KAV_ERR_BAD_LENGTH", write_wiped = "TRUE", free_null = "TRUE")

test_that("the RSA contract cases on keys made by openssl, PEM and DER", {
  skip_without_openssl()
  gc()
  live <- k_live()
  for (bits in c(2048, 4096)) {
    key <- openssl_key(c("-algorithm", "RSA", "-pkeyopt", paste0("rsa_keygen_bits:", bits)))
    expect_identical(sc("pkey_contract", key$pem), rsa_contract, label = paste(bits, "PEM"))
    expect_identical(sc("pkey_contract", key$der), rsa_contract, label = paste(bits, "DER"))
  }
  # A P-256 key runs to the end: the RSA schemes do not suit it.
  p256 <- openssl_key(c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"))
  got <- sc("pkey_contract", p256$pem)
  expect_identical(unname(got[2:8]), rep("KAV_ERR_INVALID_ARGUMENT", 7))
  expect_identical(got[c("parse", "sign_gcm", "decrypt_wiped", "write_small", "write_wiped")],
                   rsa_contract[c("parse", "sign_gcm", "decrypt_wiped", "write_small",
                                  "write_wiped")])
  expect_identical(k_live(), live)
})

test_that("the RSA contract refuses a key it cannot use as a private key", {
  skip_without_openssl()
  key <- openssl_key(c("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"))
  public <- openssl_public(key$pem, der = FALSE)
  gc()
  live <- k_live()
  for (bad in list(public, charToRaw("not a key"), raw(0))) {
    expect_identical(sc_error(sc("pkey_contract", bad)),
                     "kavelin: the contract test needs a readable private key")
  }
  expect_identical(sc_error(sc("pkey_contract", "key")), "kavelin: key must be a raw vector")
  expect_identical(k_live(), live)
})

test_that("the elliptic-curve contract cases", {
  gc()
  live <- k_live()
  expect_identical(sc("ec_contract"), c(
    generate = "KAV_OK", export_point = "TRUE", import_point = "KAV_OK",
    off_curve = "KAV_ERR_INVALID_ARGUMENT", scalar_zero = "KAV_ERR_INVALID_ARGUMENT",
    sign = "KAV_OK", verify = "KAV_OK", verify_short = "KAV_ERR_AUTH",
    sign_x25519 = "KAV_ERR_INVALID_ARGUMENT", pss_on_ec = "KAV_ERR_INVALID_ARGUMENT",
    encrypt_ec = "KAV_ERR_UNSUPPORTED", agree = "KAV_OK", agree_symmetric = "TRUE",
    agree_other_curve = "KAV_ERR_INVALID_ARGUMENT", x25519_zero = "KAV_ERR_INVALID_ARGUMENT",
    x25519_zero_wiped = "TRUE", pkcs1_public_ec = "KAV_ERR_UNSUPPORTED",
    pkcs1_x25519 = "KAV_ERR_UNSUPPORTED"))
  expect_identical(k_live(), live)
})

test_that("a contract check whose setup fails frees what it made", {
  gc()
  live <- k_live()
  # With the random source off no key can be generated.
  .Call(kavelin:::kavelin_test_random_fail, TRUE)
  msg <- sc_error(sc("ec_contract"))
  .Call(kavelin:::kavelin_test_random_fail, FALSE)
  expect_identical(msg, "kavelin: the EC contract test could not generate keys")
  # Each of the four generations in turn fails on an allocation.
  fired <- 0
  for (n in 1:400) {
    k_fail_at(n)
    msg <- sc_error(sc("ec_contract"))
    left <- k_fail_at(0)
    expect_identical(k_live(), live)
    if (left > 0) break
    fired <- fired + 1
    expect_true(is.na(msg) || msg == "kavelin: the EC contract test could not generate keys")
  }
  expect_gt(fired, 3)
})

# The same run as it appears in Base64 text (PEM), whatever its alignment there: 15 bytes of it
# starting at each of its first three offsets, one of which falls on a 3-byte group boundary
# and so encodes to 20 characters found verbatim in the text.
base64_needles <- function(needle) {
  lapply(0:2, function(s) {
    text <- openssl_bytes(c("base64", "-A"), needle[(s + 1):(s + 15)])
    text[text != as.raw(0x0a)]
  })
}

# name, openssl arguments, secret fields, and the write operations the key supports.
residue_keys <- list(
  list("rsa", c("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"),
       c("privateExponent", "prime1", "prime2"), c("write1", "write2", "write3", "write4")),
  list("p256", c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"), "priv",
       c("write1", "write2", "write3", "write4")),
  list("p384", c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"), "priv",
       c("write1", "write2", "write3", "write4")),
  list("p521", c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"), "priv",
       c("write1", "write2", "write3", "write4")),
  list("x25519", c("-algorithm", "X25519"), "priv", c("write3", "write4")))

test_that("parsing and writing keys leave no run of their secret bytes in released memory", {
  skip_without_openssl()
  gc()
  live <- k_live()
  for (k in residue_keys) {
    key <- openssl_key(k[[2]])
    reference <- openssl_public(key$pem, der = FALSE)
    for (field in k[[3]]) {
      needle <- needle_of(key$fields[[field]])
      expect_length(needle, 18)
      for (input in list(key$pem, key$der)) {
        res <- sc("residue", input, TRUE, "parse", needle)
        expect_identical(res, list(hits = 0L, output = raw(0)),
                         label = paste(k[[1]], field, "parse"))
      }
      for (op in k[[4]]) {
        res <- sc("residue", key$pem, TRUE, op, needle)
        expect_identical(res$hits, 0L, label = paste(k[[1]], field, op))
        # PEM is written from a Base64 copy of the private DER, and read into one.
        if (op %in% c("write2", "write4")) {
          # One of the three is in the text written, so the search below is not idle.
          body <- res$output[res$output != as.raw(0x0a)]
          found <- vapply(base64_needles(needle),
                          function(text) length(grepRaw(text, body, fixed = TRUE)) > 0, TRUE)
          expect_identical(sum(found), 1L, label = paste(k[[1]], field, op, "Base64 in output"))
          for (text in base64_needles(needle)) {
            expect_length(text, 20)
            expect_identical(sc("residue", key$pem, TRUE, op, text)$hits, 0L,
                             label = paste(k[[1]], field, op, "as Base64"))
            expect_identical(sc("residue", key$pem, TRUE, "parse", text)$hits, 0L,
                             label = paste(k[[1]], field, "parse, as Base64"))
          }
        }
        # What was written is the same key to openssl.
        der <- op %in% c("write1", "write3")
        expect_identical(openssl_public(res$output, der), reference,
                         label = paste(k[[1]], op, "read by openssl"))
        if (!der) expect_match(rawToChar(res$output), "^-----BEGIN [A-Z ]*PRIVATE KEY-----\n")
      }
    }
  }
  expect_identical(k_live(), live)
})

test_that("residue check: argument errors and refused operations", {
  skip_without_openssl()
  key <- openssl_key(c("-algorithm", "X25519"))
  needle <- needle_of(key$fields$priv)
  gc()
  live <- k_live()
  unsupported <- "kavelin: residue failed: algorithm or operation not supported by this build (KAV_ERR_UNSUPPORTED)"
  invalid <- "kavelin: residue failed: invalid argument (KAV_ERR_INVALID_ARGUMENT)"
  cases <- list(
    list(quote(sc("residue", "key", TRUE, "parse", needle)), "kavelin: key must be a raw vector"),
    list(quote(sc("residue", key$pem, TRUE, "parse", "n")), "kavelin: needle must be a raw vector"),
    list(quote(sc("residue", key$pem, NA, "parse", needle)),
         "kavelin: private_key must be TRUE or FALSE"),
    list(quote(sc("residue", key$pem, TRUE, c("parse", "write1"), needle)),
         "kavelin: op must be a single string"),
    list(quote(sc("residue", key$pem, TRUE, 1, needle)), "kavelin: op must be a single string"),
    list(quote(sc("residue", key$pem, TRUE, "read", needle)),
         "kavelin: op must be write1 to write4 or parse"),
    list(quote(sc("residue", key$pem, TRUE, "Parse", needle)),
         "kavelin: op must be write1 to write4 or parse"),
    list(quote(sc("residue", key$pem, TRUE, "write", needle)), invalid),
    list(quote(sc("residue", key$pem, TRUE, "write5", needle)), invalid),
    list(quote(sc("residue", key$pem, TRUE, "write0", needle)), invalid),
    list(quote(sc("residue", key$pem, TRUE, "write1", needle)), unsupported),
    list(quote(sc("residue", key$pem, TRUE, "write2", needle)), unsupported),
    list(quote(sc("residue", charToRaw("junk"), TRUE, "parse", needle)), invalid))
  for (case in cases) {
    expect_identical(sc_error(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
  }
  expect_identical(k_live(), live)
  # A public key parsed as public: written as SubjectPublicKeyInfo.
  spki <- openssl_public(key$pem, der = FALSE)
  expect_identical(sc("residue", spki, FALSE, "write3", needle), list(hits = 0L, output = spki))
})
