# No condition shows input that may be a key, a password or plaintext: neither its message nor its
# call. Every exported function gets secrets in each of its arguments, through do.call(), which
# puts the values themselves into the call.

test_that("no message or call of any condition shows a key, a password or plaintext", {
  p256 <- key_generate("p256")
  rsa <- key_generate("rsa", 1024)
  x25519 <- key_generate("x25519")
  pem <- write_pem(p256)
  body <- paste(grep("-----", strsplit(pem, "\n")[[1]], value = TRUE, invert = TRUE), collapse = "")
  secrets <- list(
    pem = pem,                                          # a whole PEM private key
    body = body,                                        # its Base64 body alone, as CI secrets hold it
    der_b64 = base64_encode(write_der(rsa)),            # the Base64 of a DER key on one line
    password = "hunter2 Zq9! unique password",
    plaintext = "attack at dawn, unique plaintext 7731"
  )
  # What must never appear: a stretch of each secret.
  fragments <- vapply(secrets, function(s) substr(s, 30L, 60L), "")
  fragments[c("password", "plaintext")] <- unlist(secrets[c("password", "plaintext")])

  # A password-protected key with a low iteration count, so a wrong password costs little
  # (openssl pkcs8 -topk8 -v2 aes-256-cbc -iter 1000, password "pw").
  encrypted <- c(
    "-----BEGIN ENCRYPTED PRIVATE KEY-----",
    "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjlKAXrNl11/gICA+gw",
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEEY2kjuMD/gz3eHIENcrdB0EgZDO",
    "/drz7loKRZWQkdcqjbHWIp4VhFhjefilUbSRYV+xFDHMi33r3SBWah5aWTyti9F7",
    "1hPpaT9/LX1rbEG5JRS/h4OQ45Cl57KsWNccAXCT6XTn7xzjTdytjQcuQGXCJpbK",
    "x2TiD5JeKbisZB/G9Gz2SRWOI0uZ0axa/wMfc2iihfVrzN/ajG1nYmOeSZlO1Lw=",
    "-----END ENCRYPTED PRIVATE KEY-----")
  expect_s3_class(read_key(encrypted, password = "pw"), "kavelin_key")
  base <- list(
    aes_cbc_encrypt = list(data = raw(16), key = raw(32)),
    aes_cbc_decrypt = list(data = raw(32), key = raw(32), iv = raw(16)),
    aes_gcm_encrypt = list(data = raw(3), key = raw(32)),
    aes_gcm_decrypt = list(data = raw(40), key = raw(32), iv = raw(12)),
    base64_decode = list(x = "AAAA"), base64_encode = list(x = raw(3)),
    bin2hex = list(x = raw(2)), bytes_equal = list(x = raw(1), y = raw(1)),
    ecdh = list(key = p256, peerkey = key_public(p256)), hex2bin = list(hex = "00"),
    hash_file = list(paths = tempfile(), algo = "sha256"), md5 = list(x = raw(1)),
    hpke_open = list(sealed = raw(100), key = x25519),
    hpke_seal = list(data = raw(3), pubkey = key_public(x25519)),
    key_export_raw = list(key = p256), key_fingerprint = list(key = p256),
    key_generate = list(type = "p256"), key_import_raw = list(data = raw(32), type = "p256"),
    key_public = list(key = p256),
    pbkdf2 = list(password = raw(2), salt = raw(16), iterations = 1),
    rand_bytes = list(n = 1), read_key = list(x = encrypted, password = "pw0"),
    read_pubkey = list(x = write_pem(key_public(p256))),
    rsa_decrypt = list(data = raw(128), key = rsa),
    rsa_encrypt = list(data = raw(3), pubkey = key_public(rsa)),
    sha1 = list(x = raw(1), key = raw(1)), sha256 = list(x = raw(1), key = raw(1)),
    sha384 = list(x = raw(1), key = raw(1)), sha512 = list(x = raw(1), key = raw(1)),
    signature_create = list(data = raw(3), hash = "sha256", key = p256),
    signature_verify = list(data = raw(3), sig = raw(64), hash = "sha256", pubkey = p256),
    # a format that refuses a password, so that no password is derived in vain
    write_der = list(key = p256, format = "spki"), write_pem = list(key = p256, format = "spki"),
    write_ssh = list(key = p256)
  )
  # A `path` to write to is written to, whatever its name: it is left out here.
  seen <- 0L
  for (fn in names(base)) {
    f <- getExportedValue("kavelin", fn)
    for (arg in setdiff(names(formals(f)), c("...", "path"))) {
      for (s in names(secrets)) {
        args <- base[[fn]]
        args[[arg]] <- secrets[[s]]
        conditions <- list()
        withCallingHandlers(
          tryCatch(do.call(fn, args), error = function(e) conditions[[length(conditions) + 1L]] <<- e),
          warning = function(w) {
            conditions[[length(conditions) + 1L]] <<- w
            invokeRestart("muffleWarning")
          })
        for (cond in conditions) {
          seen <- seen + 1L
          text <- c(conditionMessage(cond), deparse(conditionCall(cond), width.cutoff = 500L))
          for (frag in fragments) {
            expect_false(any(grepl(frag, text, fixed = TRUE)),
                         label = sprintf("%s(%s = <%s>): %s", fn, arg, s, paste(text, collapse = " | ")))
          }
        }
      }
    }
  }
  expect_gt(seen, 100L)

  # A key's Base64 body read as a key is described, with what to do.
  e <- catch(read_key(body))
  expect_match(conditionMessage(e), sprintf(
    "`x` is a string of %d characters that is neither a file nor a PEM or DER key", nchar(body)))
  expect_match(conditionMessage(e), "base64_decode(x)", fixed = TRUE)
  expect_identical(key_export_raw(read_key(base64_decode(body))), key_export_raw(p256))
  # A raw vector written into a call is left out of it too.
  e <- catch(do.call(key_import_raw, list(as.raw(c(0x51, 0x52, 0x53)), "p256")))
  expect_false(grepl("0x51", paste(deparse(conditionCall(e)), collapse = ""), fixed = TRUE))
})

test_that("what a message may show of an input", {
  describe <- kavelin:::.describe_input
  long_b64 <- strrep("QUJD", 10)
  cases <- list(
    list("keys/server.pem", "keys/server.pem"),
    list(strrep("a", 101), "a string of 101 characters"),
    list(long_b64, "a string of 40 characters"),
    list(substr(long_b64, 1, 39), substr(long_b64, 1, 39)),
    # a path made of Base64 characters alone, as tempfile() names are
    list("/tmp/RtmpAbCdEf/file1a2b3c4d5e6f7/missing", "/tmp/RtmpAbCdEf/file1a2b3c4d5e6f7/missing"),
    list("line one\nline two", "a string of 17 characters"),
    list("-----BEGIN PRIVATE KEY-----", "a string of 27 characters"),
    list(strrep("x", 1180), "a string of 1,180 characters"),
    list(c("a", "b"), "a character vector of 2 elements"),
    list(raw(3), "a raw vector of 3 bytes")
  )
  for (case in cases) expect_identical(describe(case[[1]]), case[[2]])
})
