# A string stands for the same bytes in every locale: its UTF-8 bytes where R knows its encoding,
# its stored bytes where R does not. The same script runs in child R processes under the C locale,
# C.UTF-8 and en_US.UTF-8, on a UTF-8 file, and must give the peers' answers in each.

# The locales to run under; en_US.UTF-8 may be absent outside the full suite (tools/bootstrap
# generates it), and is then left out with a message.
test_locales <- function() {
  have <- tolower(gsub("[-_]", "", system2("locale", "-a", stdout = TRUE)))
  locales <- c("C", "C.UTF-8", "en_US.UTF-8")
  missing <- !tolower(gsub("[-_]", "", locales)) %in% c("c", have)
  if (any(missing)) {
    what <- paste("the locale", paste(locales[missing], collapse = ", "))
    if (identical(Sys.getenv("KAVELIN_FULL_SUITE"), "1")) stop(what, " is missing from the full suite")
    message(what, " is not available: the test runs without it")
  }
  locales[!missing]
}

run_in_locale <- function(locale, script, ...) {
  out <- tempfile()
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), shQuote(test_lib()), shQuote(out),
                      vapply(c(...), shQuote, "")),
                    env = c(paste0("LANG=", locale), paste0("LC_ALL=", locale)),
                    stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L) || !file.exists(out)) stop("the script failed under ", locale)
  readLines(out)
}

test_that("a UTF-8 file's text hashes, encrypts, encodes and unlocks a key alike in every locale", {
  skip_on_os("windows")
  locales <- test_locales()
  dir <- scratch_dir()
  csv <- file.path(dir, "names.csv")
  # "Zoë" and "pässwörd" as UTF-8 bytes, whatever the locale of this session.
  zoe <- as.raw(c(0x5a, 0x6f, 0xc3, 0xab))
  pw <- as.raw(c(0x70, 0xc3, 0xa4, 0x73, 0x73, 0x77, 0xc3, 0xb6, 0x72, 0x64))
  writeBin(c(charToRaw("id,name,pw\n1,"), zoe, charToRaw(","), pw, charToRaw("\n")), csv)
  script <- file.path(dir, "script.R")
  writeLines(c(
    'args <- commandArgs(trailingOnly = TRUE)',
    'library(kavelin, lib.loc = args[[1]])',
    'd <- read.csv(args[[3]], stringsAsFactors = FALSE)',
    'name <- d$name[[1]]',
    'key <- as.raw(1:32)',
    'sealed <- aes_gcm_encrypt(name, key, iv = as.raw(1:12))',
    'latin1 <- iconv(name, "UTF-8", "latin1")',
    'as_bytes <- name',
    'Encoding(as_bytes) <- "bytes"',
    'if (args[[4]] == "write") write_pem(key_generate("p256"), args[[5]], password = d$pw[[1]])',
    'k1 <- read_key(args[[5]], password = d$pw[[1]])',
    # the same password written as an escape, which R marks as UTF-8
    'k2 <- read_key(args[[5]], password = "p\\u00e4ssw\\u00f6rd")',
    'writeLines(c(sha256(d$name), bin2hex(sealed), bin2hex(aes_gcm_decrypt(sealed, key)),',
    '             base64_encode(name), base64_encode(latin1), sha256(latin1),',
    '             bin2hex(sha256(charToRaw("x"), key = name)),',
    '             bin2hex(pbkdf2(d$pw[[1]], name, iterations = 2)),',
    '             key_fingerprint(k1), key_fingerprint(k2), base64_encode(as_bytes)), args[[2]])'),
    script)
  key_file <- file.path(dir, "key.pem")
  # The key is written under the C locale, where a native string is least like UTF-8 text.
  results <- lapply(seq_along(locales), function(i) {
    run_in_locale(locales[[i]], script, csv, if (i == 1L) "write" else "read", key_file)
  })
  names(results) <- locales

  # The peers' answers for the bytes of "Zoë".
  bytes_file <- file.path(dir, "zoe")
  writeBin(zoe, bytes_file)
  peer_sha <- sub(" .*$", "", system2("sha256sum", shQuote(bytes_file), stdout = TRUE))
  skip_without_openssl()
  peer_b64 <- system2("openssl", c("base64", "-A", "-in", shQuote(bytes_file)), stdout = TRUE)
  for (locale in locales) {
    r <- results[[locale]]
    expect_identical(r[[1]], peer_sha, label = locale)
    expect_identical(r[[3]], tohex(zoe), label = locale)
    expect_identical(r[[4]], peer_b64, label = locale)
    expect_identical(r[[5]], peer_b64, label = locale)    # a latin1 string is converted
    expect_identical(r[[6]], peer_sha, label = locale)
    expect_identical(r[[11]], peer_b64, label = locale)   # a string marked "bytes" as stored
    expect_identical(r[[9]], r[[10]], label = locale)     # both spellings of the password
    # Everything else is the same in every locale.
    expect_identical(r, results[[1]], label = locale)
  }
})
