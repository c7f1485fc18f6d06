# HPKE (RFC 9180) base mode: published vectors for both KEMs and both AEADs (opening them; the
# native suite seals with their ephemeral keys), round trips, altered messages, arguments, and
# the @hpke/core packages as an independent peer in both directions.

# The fields of a vector file (one JSON object of numbers and hex strings), and its messages.
hpke_vector <- function(name) {
  text <- paste(readLines(vector_file(file.path("hpke", name)), warn = FALSE), collapse = "")
  split <- regexpr("\"encryptions\"", text, fixed = TRUE)
  fields <- function(s) {
    m <- regmatches(s, gregexpr("\"[A-Za-z_]+\"\\s*:\\s*(\"[0-9a-f]*\"|[0-9]+)", s))[[1]]
    keys <- sub("^\"([A-Za-z_]+)\".*$", "\\1", m)
    vals <- gsub("\"", "", sub("^\"[A-Za-z_]+\"\\s*:\\s*", "", m))
    setNames(as.list(vals), keys)
  }
  v <- fields(substr(text, 1L, split - 1L))
  tail <- substring(text, split)
  msgs <- regmatches(tail, gregexpr("\\{[^{}]*\\}", tail))[[1]]
  v$encryptions <- lapply(msgs, fields)
  v
}

hpke_suites <- list(
  list(file = "cfrg-v08-base-x25519-hkdfsha256-aes128gcm.json", type = "x25519", aead = "aes-128-gcm"),
  list(file = "cfrg-v08-base-x25519-hkdfsha256-aes256gcm.json", type = "x25519", aead = "aes-256-gcm"),
  list(file = "cfrg-v08-base-p256-hkdfsha256-aes128gcm.json", type = "p256", aead = "aes-128-gcm"),
  list(file = "cfrg-v08-base-p256-hkdfsha256-aes256gcm.json", type = "p256", aead = "aes-256-gcm"))

test_that("published vectors of every suite open, and only their first message", {
  h <- hex2bin
  for (suite in hpke_suites) {
    v <- hpke_vector(suite$file)
    label <- suite$file
    expect_identical(c(v$mode, v$kdf_id), c("0", "1"), label = label)
    sk_r <- key_import_raw(h(v$skRm), suite$type)
    expect_identical(key_export_raw(sk_r, public = TRUE), h(v$pkRm), label = label)
    expect_length(v$encryptions, 2L)
    first <- v$encryptions[[1]]
    sealed <- c(h(v$enc), h(first$ciphertext))
    expect_identical(hpke_open(sealed, sk_r, info = h(v$info), aad = h(first$aad), aead = suite$aead),
                     h(first$plaintext), label = label)
    expect_identical(first$nonce, v$base_nonce, label = label)  # sequence number 0

    # The second message has the next nonce: single-shot opening refuses it.
    second <- v$encryptions[[2]]
    e <- catch(hpke_open(c(h(v$enc), h(second$ciphertext)), sk_r, info = h(v$info),
                         aad = h(second$aad), aead = suite$aead))
    expect_s3_class(e, "kavelin_error_auth")
  }
})

test_that("the draft-05 vector: its key schedule has the draft's labels, not the RFC's", {
  h <- hex2bin
  v <- hpke_vector("draft05-base-x25519-hkdfsha256-aes128gcm.json")
  sk_r <- key_import_raw(h(v$skRm), "x25519")
  expect_identical(key_export_raw(sk_r, public = TRUE), h(v$pkRm))
  expect_identical(v$enc, v$pkEm)
  # The psk_id_hash that begins its context is HMAC-SHA256 under a zero salt of the draft's
  # labelled input; the RFC's label gives what kavelin's key schedule has.
  suite_id <- c(charToRaw("HPKE"), as.raw(c(0, 0x20, 0, 1, 0, 1)))
  extract <- function(prefix, label) {
    as.vector(sha256(c(charToRaw(prefix), suite_id, charToRaw(label)), key = raw(32)))
  }
  context <- h(v$key_schedule_context)
  expect_identical(context[2:33], extract("HPKE-05 ", "pskID_hash"))
  first <- v$encryptions[[1]]
  e <- catch(hpke_open(c(h(v$enc), h(first$ciphertext)), sk_r, info = h(v$info), aad = h(first$aad)))
  expect_s3_class(e, "kavelin_error_auth")
})

test_that("every suite round-trips; each ciphertext is new; the layout is enc then ciphertext", {
  for (type in c("x25519", "p256")) {
    k <- key_generate(type)
    pub <- key_public(k)
    nenc <- if (type == "x25519") 32L else 65L
    for (aead in c("aes-128-gcm", "aes-256-gcm")) {
      for (data in list(raw(0), as.raw(1:200), "text \u00e9")) {
        label <- paste(type, aead, length(data))
        s <- hpke_seal(data, pub, info = "ctx", aad = as.raw(9:1), aead = aead)
        plain <- if (is.character(data)) charToRaw(enc2utf8(data)) else data
        expect_length(s, nenc + length(plain) + 16L)
        if (type == "p256") expect_identical(s[[1]], as.raw(4L))
        expect_identical(hpke_open(s, k, info = "ctx", aad = as.raw(9:1), aead = aead), plain,
                         label = label)
      }
      expect_false(identical(hpke_seal("same", pub, aead = aead), hpke_seal("same", pub, aead = aead)))
    }
    # A private key stands for its public part when sealing.
    expect_identical(hpke_open(hpke_seal("x", k), k), charToRaw("x"))
  }
})

test_that("anything altered is an authentication error with no plaintext", {
  for (type in c("x25519", "p256")) {
    k <- key_generate(type)
    other <- key_generate(type)
    s <- hpke_seal(as.raw(1:40), k, info = "i", aad = "a")
    open <- function(x = s, key = k, info = "i", aad = "a", aead = "aes-128-gcm") {
      catch(hpke_open(x, key, info = info, aad = aad, aead = aead))
    }
    flips <- unique(c(1L, 2L, 20L, length(s) - 20L, length(s)))
    cases <- c(
      lapply(flips, function(i) { x <- s; x[i] <- xor(x[i], as.raw(1L)); open(x) }),
      list(open(s[-length(s)]), open(c(s, as.raw(0L))), open(s[1:10]), open(raw(0)),
           open(key = other), open(info = "j"), open(aad = raw(0)), open(aead = "aes-256-gcm")))
    # An encapsulated key that is no point, or the all-zero X25519 key.
    bad_enc <- s
    bad_enc[seq_len(if (type == "x25519") 32L else 65L)] <- as.raw(0L)
    cases <- c(cases, list(open(bad_enc)))
    for (i in seq_along(cases)) {
      expect_s3_class(cases[[i]], "kavelin_error_auth")
      expect_match(conditionMessage(cases[[i]]), "no plaintext was released")
    }
  }
})

test_that("arguments: key kinds, private keys to open, aead names, types", {
  k <- key_generate("x25519")
  s <- hpke_seal("x", k)
  for (type in c("rsa", "p384", "p521")) {
    key <- if (type == "rsa") key_generate("rsa", 1024) else key_generate(type)
    e <- catch(hpke_seal("x", key))
    expect_s3_class(e, "kavelin_error_unsupported")
    expect_match(conditionMessage(e), "DHKEM\\(X25519\\) and DHKEM\\(P-256\\)")
  }
  expect_s3_class(catch(hpke_open(s, key_public(k))), "kavelin_error_invalid_argument")
  expect_match(conditionMessage(catch(hpke_open(s, key_public(k)))), "must be a private key")
  expect_match(conditionMessage(catch(hpke_seal("x", k, aead = "chacha20-poly1305"))),
               "`aead` must be one of")
  expect_match(conditionMessage(catch(hpke_seal(1:3, k))), "`data` must be")
  expect_match(conditionMessage(catch(hpke_seal("x", "not a key"))), "`pubkey` must be a kavelin_key")
  expect_match(conditionMessage(catch(hpke_open("text", k))), "`sealed` must be a raw vector")
  expect_match(conditionMessage(catch(hpke_seal("x", k, info = NULL))), "`info` must be")
})

# ---- @hpke/core as a peer -------------------------------------------------------------------------

# Runs the peer (tests/testthat/peers/hpke-peer.cjs) on task lines; its answers, one per task.
# The packages are those tools/bootstrap installs under .deps/node (KAVELIN_NODE_MODULES may
# point elsewhere).
hpke_peer <- function(tasks) {
  modules <- Sys.getenv("KAVELIN_NODE_MODULES",
                        file.path(test_path(), "..", "..", ".deps", "node", "node_modules"))
  have <- nzchar(Sys.which("node")) &&
    all(dir.exists(file.path(modules, "@hpke", c("core", "dhkem-x25519"))))
  require_peer(have, "node with the npm packages @hpke/core and @hpke/dhkem-x25519 (tools/bootstrap)")
  f <- tempfile()
  on.exit(unlink(f))
  writeLines(vapply(tasks, paste, "", collapse = "\t"), f)
  out <- system2("node", c(shQuote(test_path("peers", "hpke-peer.cjs")), shQuote(modules), shQuote(f)),
                 stdout = TRUE)
  if (!is.null(attr(out, "status")) || length(out) != length(tasks)) stop("the HPKE peer failed")
  out
}

hx <- function(b) if (length(b)) bin2hex(b) else "-"

test_that("@hpke/core opens what hpke_seal() seals, and hpke_open() what it seals, in every suite", {
  cases <- expand.grid(type = c("x25519", "p256"), aead = c("aes-128-gcm", "aes-256-gcm"),
                       n = c(0L, 1L, 1500L), stringsAsFactors = FALSE)
  cases$info <- rep(c("", "file: results.csv"), length.out = nrow(cases))
  cases$aad <- rep(c("v1", ""), length.out = nrow(cases))
  keys <- list(x25519 = key_generate("x25519"), p256 = key_generate("p256"))
  nenc <- c(x25519 = 32L, p256 = 65L)
  plain <- lapply(cases$n, function(n) rand_bytes(n))
  sealed <- lapply(seq_len(nrow(cases)), function(i) {
    with(cases[i, ], hpke_seal(plain[[i]], key_public(keys[[type]]), info = info, aad = aad, aead = aead))
  })
  b <- function(s) charToRaw(s)
  tasks <- c(
    lapply(seq_len(nrow(cases)), function(i) with(cases[i, ], {
      s <- sealed[[i]]
      c("open", type, aead, hx(key_export_raw(keys[[type]])), hx(b(info)), hx(b(aad)),
        hx(s[seq_len(nenc[[type]])]), hx(s[-seq_len(nenc[[type]])]))
    })),
    lapply(seq_len(nrow(cases)), function(i) with(cases[i, ], {
      c("seal", type, aead, hx(key_export_raw(keys[[type]], public = TRUE)), hx(b(info)), hx(b(aad)),
        hx(plain[[i]]))
    })))
  out <- hpke_peer(tasks)
  for (i in seq_len(nrow(cases))) {
    label <- paste(cases$type[i], cases$aead[i], cases$n[i])
    expect_identical(out[[i]], hx(plain[[i]]), label = paste("peer opens", label))
    theirs <- strsplit(out[[nrow(cases) + i]], "\t", fixed = TRUE)[[1]]
    expect_length(theirs, 2L)
    enc <- hex2bin(theirs[[1]])
    ct <- if (theirs[[2]] == "-") raw(0) else hex2bin(theirs[[2]])
    expect_length(enc, nenc[[cases$type[i]]])
    expect_identical(hpke_open(c(enc, ct), keys[[cases$type[i]]], info = cases$info[i],
                               aad = cases$aad[i], aead = cases$aead[i]),
                     plain[[i]], label = paste("kavelin opens", label))
  }
})

test_that("@hpke/core opens the published vectors too, and refuses the draft-05 one as kavelin does", {
  files <- c(vapply(hpke_suites, function(s) s$file, ""), "draft05-base-x25519-hkdfsha256-aes128gcm.json")
  vs <- lapply(files, hpke_vector)
  tasks <- lapply(seq_along(files), function(i) {
    v <- vs[[i]]
    first <- v$encryptions[[1]]
    kem <- if (v$kem_id == "32") "x25519" else "p256"
    aead <- if (v$aead_id == "1") "aes-128-gcm" else "aes-256-gcm"
    c("open", kem, aead, v$skRm, v$info, first$aad, v$enc, first$ciphertext)
  })
  out <- hpke_peer(tasks)
  for (i in seq_along(files)) {
    want <- if (startsWith(files[[i]], "draft05")) "refused" else vs[[i]]$encryptions[[1]]$plaintext
    expect_identical(out[[i]], want, label = files[[i]])
  }
})
