# The complete registration: the library routines and the self-checks, in table order, with
# their argument counts, for .Call only and reachable only through their registered symbols.

registered_routines <- c(
  kavelin_backend_info = 0L, kavelin_status_codes = 0L, kavelin_hash = 2L,
  kavelin_unload_finalizers = 0L, kavelin_hmac = 3L, kavelin_aes_cbc = 4L, kavelin_equal = 2L,
  kavelin_hex = 1L, kavelin_hash_stream_new = 1L, kavelin_hmac_stream_new = 2L,
  kavelin_stream_update = 2L, kavelin_stream_finish = 1L, kavelin_algorithms = 0L,
  kavelin_rand_bytes = 1L, kavelin_aes_gcm = 6L, kavelin_pbkdf2 = 5L, kavelin_pkey_parse = 2L,
  kavelin_pkey_generate = 2L, kavelin_pkey_import = 3L, kavelin_pkey_export = 2L,
  kavelin_pkey_agree = 2L, kavelin_pkey_public = 1L, kavelin_pkey_info = 1L,
  kavelin_pkey_write = 3L, kavelin_pkey_sign = 4L, kavelin_pkey_verify = 5L,
  kavelin_pkey_crypt = 5L, kavelin_test_hash = 3L, kavelin_test_hmac = 4L,
  kavelin_test_hash_reset = 3L, kavelin_test_hmac_reset = 4L, kavelin_test_aes = 7L,
  kavelin_test_aes_inplace = 4L, kavelin_test_aes_overlap = 4L, kavelin_test_equal = 2L,
  kavelin_test_algs = 0L, kavelin_test_status = 1L, kavelin_test_info_size = 1L,
  kavelin_test_required_sizes = 0L, kavelin_test_not_ready = 0L, kavelin_test_live_handles = 1L,
  kavelin_test_live_contexts = 0L, kavelin_test_null_buffers = 0L,
  kavelin_test_random_contract = 0L, kavelin_test_random_fail = 1L, kavelin_test_fail_at = 1L,
  kavelin_test_alloc_stats = 0L, kavelin_test_chunk_error = 1L, kavelin_test_random_script = 2L,
  kavelin_test_rand_fill = 1L, kavelin_test_random_enosys = 1L,
  kavelin_test_aead_contract = 0L, kavelin_test_pkey_contract = 1L,
  kavelin_test_ec_contract = 0L, kavelin_test_stale_handles = 0L,
  kavelin_test_update_failure = 1L, kavelin_test_sha_monte = 3L, kavelin_test_cbc_mct = 5L,
  kavelin_test_residue = 4L, kavelin_test_residue_control = 0L, kavelin_test_alias = 1L)

# The routines added beside those 61, from the third table, registered after them.
# kavelin_file_read(path, limit), kavelin_file_hash(stream, path, progress) and
# kavelin_file_write(path, data, owner_only): src/r/file_routines.cpp;
# kavelin_hash_stream_open(algo, key) and kavelin_hash_vector(x, algo, key): src/r/digest_routines.cpp;
# the formats routines: src/r/formats_routines.cpp; kavelin_wipe(x): src/r/util_routines.cpp;
# kavelin_aes_cbc_padded(x, key, iv, encrypt, padding) and
# kavelin_aes_gcm_joined(x, key, nonce, aad, encrypt): src/r/cipher_routines.cpp;
# kavelin_ecdsa_signature(sig, size, to_der): src/r/signature_routines.cpp;
# kavelin_hpke_seal(data, pubkey, info, aad, aead) and kavelin_hpke_open(sealed, key, info, aad,
# aead): src/r/hpke_routines.cpp; kavelin_key_read(source, private) and kavelin_key_kind(data):
# src/r/key_routines.cpp; kavelin_key_decrypt(bytes, private, password) and kavelin_key_write(key,
# format, password, path): src/r/keyfile_routines.cpp; kavelin_test_memory_count(needles), which
# counts copies of byte strings in the process's memory: src/contracts/memory_scan.cpp.
extension_routines <- c(kavelin_file_read = 2L, kavelin_file_hash = 3L, kavelin_file_write = 3L,
                        kavelin_hash_stream_open = 2L, kavelin_hash_vector = 3L,
                        kavelin_base64 = 4L, kavelin_pem_read = 2L, kavelin_ssh_line_read = 2L,
                        kavelin_openssh_read = 2L, kavelin_ssh_blob = 1L,
                        kavelin_ssh_line_write = 2L, kavelin_wipe = 1L,
                        kavelin_aes_cbc_padded = 5L, kavelin_aes_gcm_joined = 5L,
                        kavelin_ecdsa_signature = 3L, kavelin_hpke_seal = 5L,
                        kavelin_hpke_open = 5L, kavelin_key_read = 2L, kavelin_key_kind = 1L,
                        kavelin_key_decrypt = 3L, kavelin_key_write = 4L,
                        kavelin_test_memory_count = 1L)

test_that("the 61 routines come first, in order, then the added ones, with their argument counts", {
  expect_length(registered_routines, 61)
  routines <- getDLLRegisteredRoutines("kavelin")
  calls <- routines$.Call
  got <- vapply(calls, function(r) as.integer(r$numParameters), 1L)
  expect_identical(got[seq_len(61)], registered_routines)
  expect_identical(got[-seq_len(61)], extension_routines)
  for (other in c(".C", ".Fortran", ".External")) {
    expect_length(routines[[other]], 0)
  }
})

test_that("a self-check is refused by its name as a string and works through its symbol", {
  expect_error(.Call("kavelin_test_algs", PACKAGE = "kavelin"))
  expect_error(.Call("kavelin_test_live_contexts"))
  expect_error(.Call("kavelin_test_equal", raw(1), raw(1), PACKAGE = "kavelin"))
  expect_identical(.Call(kavelin:::kavelin_test_equal, raw(1), raw(1)), TRUE)
})
