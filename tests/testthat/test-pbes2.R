# Password-protected private keys, both ways against the openssl command and Python's
# cryptography: PKCS#8 with PBES2 and traditional encrypted PEM.

py <- "/usr/bin/python3"
key_types <- c("rsa", "p256", "p384", "p521", "x25519")
genpkey_args <- list(
  rsa = c("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"),
  p256 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"),
  p384 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"),
  p521 = c("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"),
  x25519 = c("-algorithm", "X25519"))

# One unencrypted key of each type made by openssl, in a folder kept for the whole file.
plain_dir <- tempfile("plain")
plain_key <- function(type) {
  f <- file.path(plain_dir, paste0(type, ".pem"))
  if (!file.exists(f)) {
    dir.create(plain_dir, showWarnings = FALSE)
    run_openssl("genpkey", genpkey_args[[type]], "-out", f)
  }
  f
}
same_key <- function(a, b) identical(key_export_raw(a), key_export_raw(b))

run_python <- function(code, ...) {
  require_peer(file.exists(py), "python3 with the cryptography package")
  status <- system2(py, c("-c", shQuote(code), ...), stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L)) stop("python failed")
}


test_that("PKCS#8 from openssl pkcs8 -v2 reads with every AES size and PRF, PEM and DER", {
  skip_without_openssl()
  dir <- scratch_dir()
  combos <- expand.grid(cipher = c("aes-128-cbc", "aes-192-cbc", "aes-256-cbc"),
                        prf = c("hmacWithSHA1", "hmacWithSHA256", "hmacWithSHA384", "hmacWithSHA512"),
                        stringsAsFactors = FALSE)
  for (i in seq_len(nrow(combos))) {
    type <- key_types[[(i - 1L) %% length(key_types) + 1L]]
    want <- read_key(plain_key(type))
    for (form in c("PEM", "DER")) {
      out <- file.path(dir, paste0(i, ".", form))
      run_openssl("pkcs8", "-topk8", "-in", plain_key(type), "-v2", combos$cipher[[i]],
                  "-v2prf", combos$prf[[i]], "-outform", form, "-passout", "pass:tr0ub4dor",
                  "-out", out)
      got <- read_key(out, password = "tr0ub4dor")
      expect_true(same_key(got, want), label = paste(type, combos$cipher[[i]], combos$prf[[i]], form))
    }
  }
})

test_that("openssl genpkey -aes256 keys read with a string, raw or function password", {
  skip_without_openssl()
  dir <- scratch_dir()
  passwords <- list("pa55word", charToRaw("pa55word"), function() "pa55word",
                    function(prompt) charToRaw("pa55word"), "pa55word")
  for (i in seq_along(key_types)) {
    f <- file.path(dir, key_types[[i]])
    run_openssl("genpkey", genpkey_args[[key_types[[i]]]], "-aes256", "-pass", "pass:pa55word",
                "-out", f)
    key <- read_key(f, password = passwords[[i]])
    spki <- openssl_bytes(c("pkey", "-passin", "pass:pa55word", "-pubout", "-outform", "DER"),
                          readBin(f, "raw", file.size(f)))
    expect_identical(write_der(key_public(key)), spki)
  }
})

test_that("traditional encrypted PEM from openssl reads with each AES size", {
  skip_without_openssl()
  dir <- scratch_dir()
  cases <- list(c("rsa", "-aes128"), c("rsa", "-aes192"), c("rsa", "-aes256"),
                c("p256", "-aes256"), c("p384", "-aes192"), c("p521", "-aes128"))
  for (case in cases) {
    out <- file.path(dir, paste0(case, collapse = ""))
    cmd <- if (case[[1]] == "rsa") c("rsa", "-traditional") else "ec"
    run_openssl(cmd, "-in", plain_key(case[[1]]), case[[2]], "-passout", "pass:s3cret", "-out", out)
    text <- readLines(out)
    expect_true("Proc-Type: 4,ENCRYPTED" %in% text)
    expect_true(same_key(read_key(out, password = "s3cret"), read_key(plain_key(case[[1]]))))
  }
  # openssl genrsa writes one directly.
  out <- file.path(dir, "genrsa")
  run_openssl("genrsa", "-aes256", "-traditional", "-passout", "pass:s3cret", "-out", out, "2048")
  expect_identical(format(read_key(out, password = "s3cret")), "<kavelin_key: RSA, 2048 bits, private>")
})

test_that("Python's PKCS8 and TraditionalOpenSSL with BestAvailableEncryption read", {
  skip_without_openssl()
  dir <- scratch_dir()
  code <- paste(
    "import sys",
    "from cryptography.hazmat.primitives import serialization as s",
    "from cryptography.hazmat.primitives.asymmetric import rsa, ec, x25519",
    "d = sys.argv[1]",
    "keys = {'rsa': rsa.generate_private_key(65537, 2048), 'p256': ec.generate_private_key(ec.SECP256R1()),",
    "        'p384': ec.generate_private_key(ec.SECP384R1()), 'p521': ec.generate_private_key(ec.SECP521R1()),",
    "        'x25519': x25519.X25519PrivateKey.generate()}",
    "enc = s.BestAvailableEncryption(b'py-pass')",
    "for name, k in keys.items():",
    "    open(d + '/' + name + '.plain', 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()))",
    "    open(d + '/' + name + '.p8', 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, enc))",
    "    open(d + '/' + name + '.der', 'wb').write(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, enc))",
    "    if name != 'x25519':",
    "        open(d + '/' + name + '.trad', 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.TraditionalOpenSSL, enc))",
    sep = "\n")
  run_python(code, dir)
  for (type in key_types) {
    want <- read_key(file.path(dir, paste0(type, ".plain")))
    forms <- c("p8", "der", if (type != "x25519") "trad")
    for (form in forms) {
      got <- read_key(file.path(dir, paste0(type, ".", form)), password = "py-pass")
      expect_true(same_key(got, want), label = paste(type, form))
    }
  }
})

test_that("write_pem(password =) is read by openssl pkey -passin and by Python", {
  skip_without_openssl()
  dir <- scratch_dir()
  for (type in key_types) {
    key <- read_key(plain_key(type))
    f <- file.path(dir, paste0(type, ".pem"))
    expect_identical(write_pem(key, f, password = "w-pass"), f)
    expect_identical(file.info(f)$mode, as.octmode("600"))
    expect_match(readLines(f)[[1]], "-----BEGIN ENCRYPTED PRIVATE KEY-----", fixed = TRUE)
    # openssl decrypts it to the same key.
    back <- openssl_bytes(c("pkey", "-passin", "pass:w-pass", "-outform", "DER"),
                          readBin(f, "raw", file.size(f)))
    expect_true(same_key(read_key(back), key), label = type)
  }
  # Python does too: each file decrypted and written back as unencrypted DER.
  run_python(paste(
    "import sys",
    "from cryptography.hazmat.primitives import serialization as s",
    "for f in sys.argv[1:]:",
    "    k = s.load_pem_private_key(open(f, 'rb').read(), password=b'w-pass')",
    "    open(f + '.der', 'wb').write(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()))",
    sep = "\n"), file.path(dir, paste0(key_types, ".pem")))
  for (type in key_types) {
    out <- file.path(dir, paste0(type, ".pem.der"))
    expect_true(same_key(read_key(out), read_key(plain_key(type))), label = type)
  }
  # AES-256-CBC under PBKDF2-HMAC-SHA256 with 600000 iterations and a 16-byte salt.
  parsed <- system2("openssl", c("asn1parse", "-in", f), stdout = TRUE)
  expect_true(any(grepl(":aes-256-cbc", parsed)))
  expect_true(any(grepl(":hmacWithSHA256", parsed)))
  expect_true(any(grepl("INTEGER +:0927C0$", parsed)))
  expect_true(any(grepl("l= *16 prim: OCTET STRING", parsed)))
  # Two writes of one key differ (fresh salt and IV).
  key <- key_generate("p256")
  expect_false(identical(write_pem(key, password = "x"), write_pem(key, password = "x")))
})

test_that("a wrong password, a truncated or an altered key gives an error, never a key", {
  skip_without_openssl()
  dir <- scratch_dir()
  p8 <- file.path(dir, "p256.der")
  run_openssl("pkcs8", "-topk8", "-in", plain_key("p256"), "-v2", "aes-256-cbc", "-outform", "DER",
              "-passout", "pass:right", "-out", p8)
  trad <- file.path(dir, "rsa.pem")
  run_openssl("rsa", "-traditional", "-in", plain_key("rsa"), "-aes128", "-passout", "pass:right",
              "-out", trad)
  for (f in c(p8, trad)) {
    for (pw in list("wrong", "", "righ", "right ", charToRaw("Right"))) {
      e <- catch(read_key(f, password = pw))
      expect_s3_class(e, "kavelin_error_password")
      expect_s3_class(e, "kavelin_error_auth")
      expect_match(conditionMessage(e), "^kavelin: wrong password, or `x` \\(.*\\) is corrupted")
    }
  }
  der <- readBin(p8, "raw", file.size(p8))
  # A single-bit change anywhere in the structure or the ciphertext: every byte of a P-256 key
  # (whose EC structure and stored public point are checked after decryption), every 9th byte
  # of an RSA key (whose parts the parser checks against each other).
  flips <- function(der, at) {
    for (i in at) {
      bad <- der
      bad[i] <- xor(bad[i], as.raw(0x10))
      expect_s3_class(catch(read_key(bad, password = "right")), "kavelin_error")
    }
  }
  flips(der, seq_along(der))
  rsa8 <- file.path(dir, "rsa.der")
  run_openssl("pkcs8", "-topk8", "-in", plain_key("rsa"), "-v2", "aes-128-cbc", "-outform", "DER",
              "-passout", "pass:right", "-out", rsa8)
  rsa_der <- readBin(rsa8, "raw", file.size(rsa8))
  flips(rsa_der, seq(1L, length(rsa_der), by = 9L))
  for (n in c(0L, 1L, 16L, length(der) - 16L, length(der) - 1L)) {
    expect_s3_class(catch(read_key(der[seq_len(n)], password = "right")), "kavelin_error")
  }
  expect_true(same_key(read_key(der, password = "right"), read_key(plain_key("p256"))))
  # The traditional form: altered body lines and headers, a truncated body.
  text <- readLines(trad)
  body <- which(!grepl("^(-----|Proc-Type|DEK-Info|$)", text))
  for (i in body[c(1L, length(body) %/% 2L, length(body))]) {
    bad <- text
    substr(bad[i], 5L, 5L) <- if (substr(bad[i], 5L, 5L) == "A") "B" else "A"
    expect_s3_class(catch(read_key(bad, password = "right")), "kavelin_error")
  }
  expect_s3_class(catch(read_key(text[-body[2L]], password = "right")), "kavelin_error")
  bad <- sub("AES-128-CBC", "AES-256-CBC", text)
  expect_s3_class(catch(read_key(bad, password = "right")), "kavelin_error_password")
  bad <- sub("AES-128-CBC", "DES-EDE3-CBC", text)
  expect_error(read_key(bad, password = "right"), "encrypted with DES-EDE3-CBC", class = "kavelin_error_unsupported")
})

test_that("encrypted keys need a password and name schemes kavelin does not read", {
  skip_without_openssl()
  dir <- scratch_dir()
  f <- file.path(dir, "k.pem")
  run_openssl("genpkey", genpkey_args$p256, "-aes128", "-pass", "pass:pw", "-out", f)
  # Not interactive here: no prompt, an error that says what to give.
  expect_error(read_key(f), "is an encrypted private key: give its password as `password`")
  expect_error(read_pubkey(f), "read it with read_key\\(x, password = ...\\)")
  expect_error(read_key(f, password = 1), "`password` must be a single string, a raw vector")
  expect_error(read_key(f, password = function() NULL), "`password` must be")
  old <- file.path(dir, "old.pem")
  run_openssl("pkcs8", "-topk8", "-in", plain_key("p256"), "-v1", "PBE-SHA1-3DES", "-passout",
              "pass:pw", "-out", old)
  expect_error(read_key(old, password = "pw"), "PKCS#12 PBE with SHA-1 and 3-key triple DES",
               class = "kavelin_error_unsupported")
  des <- file.path(dir, "des.pem")
  run_openssl("pkcs8", "-topk8", "-in", plain_key("p256"), "-v2", "des3", "-passout", "pass:pw",
              "-out", des)
  expect_error(read_key(des, password = "pw"), "triple DES in CBC mode", class = "kavelin_error_unsupported")
  # write_pem() encrypts private keys in PKCS#8 only.
  key <- key_generate("p256")
  expect_error(write_pem(key_public(key), password = "pw"), "a public key is not encrypted")
  expect_error(write_pem(key, format = "sec1", password = "pw"), "`format` must be \"pkcs8\"")
})

test_that("an encrypted key after a certificate in one file is found", {
  skip_without_openssl()
  dir <- scratch_dir()
  f <- file.path(dir, "k.pem")
  cert <- file.path(dir, "c.pem")
  run_openssl("pkcs8", "-topk8", "-in", plain_key("p384"), "-v2", "aes-192-cbc", "-passout",
              "pass:pw", "-out", f)
  run_openssl("req", "-x509", "-new", "-key", plain_key("p384"), "-subj", "/CN=kavelin", "-days",
              "1", "-out", cert)
  bundle <- c(readLines(cert), readLines(f))
  expect_true(same_key(read_key(bundle, password = "pw"), read_key(plain_key("p384"))))
})

test_that("the terminal prompt reads a password without echoing it", {
  skip_on_os("windows")
  require_peer(nzchar(Sys.which("script")), "the script command (a terminal for the prompt)")
  dir <- scratch_dir()
  typescript <- file.path(dir, "typescript")
  file.create(typescript)
  code <- sprintf(paste0(
    ".libPaths(c('%s', .libPaths())); pw <- kavelin:::.ask_password_terminal('Password: '); ",
    "cat('read', nchar(pw), identical(pw, paste0('hun', 'ter2 x')), '\\n')"), test_lib())
  r <- sprintf("%s -e %s", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(code))
  # The password is typed once the prompt is on the terminal, as a person would.
  feeder <- sprintf(paste0(
    "(i=0; while ! grep -q 'Password:' %s && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; ",
    "printf 'hunter2 x\\n'; sleep 1) | script -qefc %s %s >/dev/null 2>&1"),
    shQuote(typescript), shQuote(r), shQuote(typescript))
  system(feeder)
  seen <- paste(readLines(typescript, warn = FALSE), collapse = "\n")
  expect_match(seen, "read 9 TRUE", fixed = TRUE)
  # script's header holds the command, which spells the password in two pieces.
  expect_false(grepl("hunter2", seen, fixed = TRUE))
})

test_that("a derivation stopped between two steps, in a read or a write, frees its state at once", {
  skip_without_openssl()
  dir <- scratch_dir()
  f <- file.path(dir, "k.der")
  # 300000 SHA-256 iterations are several steps, so the second checkpoint comes inside the work.
  run_openssl("pkcs8", "-topk8", "-in", plain_key("p256"), "-v2", "aes-256-cbc", "-iter", "300000",
              "-outform", "DER", "-passout", "pass:pw", "-out", f)
  key <- read_key(plain_key("p256"))
  gc()
  live <- k_live()
  for (step in list(function() read_key(f, password = "pw"),
                    function() write_pem(key, password = "pw"))) {
    k_chunk_error(2)
    expect_error(step(), "injected error after a chunk", fixed = TRUE)
    expect_identical(k_chunk_error(0), live + 1L) # the state was alive when the error came
    expect_identical(k_live(), live)              # and is gone without waiting for a collection
  }
  expect_true(same_key(read_key(f, password = "pw"), key))
})

test_that("encrypted keys read and write the same under gctorture", {
  skip_without_openssl()
  dir <- scratch_dir()
  p8 <- file.path(dir, "k.pem")
  trad <- file.path(dir, "t.pem")
  run_openssl("pkcs8", "-topk8", "-in", plain_key("p384"), "-v2", "aes-128-cbc", "-iter", "10",
              "-passout", "pass:pw", "-out", p8)
  run_openssl("ec", "-in", plain_key("p384"), "-aes256", "-passout", "pass:pw", "-out", trad)
  key <- read_key(plain_key("p384"))
  out <- file.path(dir, "w.der")
  run <- function() {
    write_der(read_key(trad, password = "pw"), out, password = "pw2")
    list(p8 = key_export_raw(read_key(p8, password = "pw")),
         public = key_export_raw(read_key(trad, password = charToRaw("pw"))),
         written = key_export_raw(read_key(out, password = "pw2")),
         wrong = class(tryCatch(read_key(p8, password = "pW"), error = identity)),
         pem = substr(write_pem(key, format = "sec1"), 1, 30))
  }
  expected <- run()
  expect_identical(expected$p8, key_export_raw(key))
  expect_same_tortured(run, expected)
})

test_that("each refusal of an encrypted key says why, before any password is asked for", {
  skip_without_openssl()
  dir <- scratch_dir()
  f <- function(name) file.path(dir, name)
  p8 <- function(name, ...) {
    run_openssl("pkcs8", "-topk8", "-in", plain_key("p256"), ..., "-passout", "pass:pw", "-out", f(name))
    readLines(f(name))
  }
  scrypt <- p8("scrypt", "-scrypt")
  prf <- p8("prf", "-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA512-224")
  good <- p8("good", "-v2", "aes-128-cbc", "-iter", "10")
  run_openssl("ec", "-in", plain_key("p256"), "-aes128", "-passout", "pass:pw", "-out", f("trad"))
  trad <- readLines(f("trad"))
  body <- good
  body[2] <- paste0("*", substring(body[2], 2))
  cases <- list(
    list(scrypt, "encrypted private key that derives its key with scrypt; kavelin reads PBKDF2 only"),
    list(prf, "with OID 1.2.840.113549.2.12; kavelin reads HMAC with SHA-1, SHA-256"),
    list(body, "holds a malformed ENCRYPTED PRIVATE KEY block"),
    list(grep("^DEK-Info", trad, invert = TRUE, value = TRUE),
         "is an encrypted PEM private key without a valid DEK-Info header"),
    list(sub(",[0-9A-F]{4}", ",", trad), "whose DEK-Info IV is not 16 bytes of hex"),
    list(sub("Proc-Type: 4,ENCRYPTED", "Proc-Type: 4,ENCRYPTED,X", trad, fixed = TRUE),
         "without the header \"Proc-Type: 4,ENCRYPTED\""))
  # No password given: each refusal comes before the question for one.
  for (case in cases) {
    expect_error(read_key(case[[1]], password = function() stop("asked")), case[[2]],
                 fixed = TRUE, class = "kavelin_error")
  }
})
