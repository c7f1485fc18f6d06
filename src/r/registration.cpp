// The library routines, the self-check routines and the routines added beside them, registered
// for .Call, in registration order.
#include "registration.h"
#include "routines.h"
#include "file_routines.h"
#include "../contracts/checks.h"

// R stores every routine as a DL_FUNC and calls it with the registered number of arguments. The
// detour through void (*)(void), the generic function pointer type, states that the change of
// type is intended.
// clang-format off
#define KAVELIN_CALL(name, nargs) \
    {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), nargs}
// clang-format on

extern "C" {

const R_CallMethodDef kavelin_crypt_call_methods[] = {
    KAVELIN_CALL(kavelin_hash, 2),
    KAVELIN_CALL(kavelin_unload_finalizers, 0),
    KAVELIN_CALL(kavelin_hmac, 3),
    KAVELIN_CALL(kavelin_aes_cbc, 4),
    KAVELIN_CALL(kavelin_equal, 2),
    KAVELIN_CALL(kavelin_hex, 1),
    KAVELIN_CALL(kavelin_hash_stream_new, 1),
    KAVELIN_CALL(kavelin_hmac_stream_new, 2),
    KAVELIN_CALL(kavelin_stream_update, 2),
    KAVELIN_CALL(kavelin_stream_finish, 1),
    KAVELIN_CALL(kavelin_algorithms, 0),
    KAVELIN_CALL(kavelin_rand_bytes, 1),
    KAVELIN_CALL(kavelin_aes_gcm, 6),
    KAVELIN_CALL(kavelin_pbkdf2, 5),
    KAVELIN_CALL(kavelin_pkey_parse, 2),
    KAVELIN_CALL(kavelin_pkey_generate, 2),
    KAVELIN_CALL(kavelin_pkey_import, 3),
    KAVELIN_CALL(kavelin_pkey_export, 2),
    KAVELIN_CALL(kavelin_pkey_agree, 2),
    KAVELIN_CALL(kavelin_pkey_public, 1),
    KAVELIN_CALL(kavelin_pkey_info, 1),
    KAVELIN_CALL(kavelin_pkey_write, 3),
    KAVELIN_CALL(kavelin_pkey_sign, 4),
    KAVELIN_CALL(kavelin_pkey_verify, 5),
    KAVELIN_CALL(kavelin_pkey_crypt, 5),
    {nullptr, nullptr, 0},
};

const R_CallMethodDef kavelin_test_call_methods[] = {
    KAVELIN_CALL(kavelin_test_hash, 3),
    KAVELIN_CALL(kavelin_test_hmac, 4),
    KAVELIN_CALL(kavelin_test_hash_reset, 3),
    KAVELIN_CALL(kavelin_test_hmac_reset, 4),
    KAVELIN_CALL(kavelin_test_aes, 7),
    KAVELIN_CALL(kavelin_test_aes_inplace, 4),
    KAVELIN_CALL(kavelin_test_aes_overlap, 4),
    KAVELIN_CALL(kavelin_test_equal, 2),
    KAVELIN_CALL(kavelin_test_algs, 0),
    KAVELIN_CALL(kavelin_test_status, 1),
    KAVELIN_CALL(kavelin_test_info_size, 1),
    KAVELIN_CALL(kavelin_test_required_sizes, 0),
    KAVELIN_CALL(kavelin_test_not_ready, 0),
    KAVELIN_CALL(kavelin_test_live_handles, 1),
    KAVELIN_CALL(kavelin_test_live_contexts, 0),
    KAVELIN_CALL(kavelin_test_null_buffers, 0),
    KAVELIN_CALL(kavelin_test_random_contract, 0),
    KAVELIN_CALL(kavelin_test_random_fail, 1),
    KAVELIN_CALL(kavelin_test_fail_at, 1),
    KAVELIN_CALL(kavelin_test_alloc_stats, 0),
    KAVELIN_CALL(kavelin_test_chunk_error, 1),
    KAVELIN_CALL(kavelin_test_random_script, 2),
    KAVELIN_CALL(kavelin_test_rand_fill, 1),
    KAVELIN_CALL(kavelin_test_random_enosys, 1),
    KAVELIN_CALL(kavelin_test_aead_contract, 0),
    KAVELIN_CALL(kavelin_test_pkey_contract, 1),
    KAVELIN_CALL(kavelin_test_ec_contract, 0),
    KAVELIN_CALL(kavelin_test_stale_handles, 0),
    KAVELIN_CALL(kavelin_test_update_failure, 1),
    KAVELIN_CALL(kavelin_test_sha_monte, 3),
    KAVELIN_CALL(kavelin_test_cbc_mct, 5),
    KAVELIN_CALL(kavelin_test_residue, 4),
    KAVELIN_CALL(kavelin_test_residue_control, 0),
    KAVELIN_CALL(kavelin_test_alias, 1),
    {nullptr, nullptr, 0},
};

// Routines added after the library and self-check tables: registered after them, so the rows
// of those two tables keep their numbers, names and argument counts.
const R_CallMethodDef kavelin_ext_call_methods[] = {
    KAVELIN_CALL(kavelin_file_read, 2),
    KAVELIN_CALL(kavelin_file_hash, 3),
    KAVELIN_CALL(kavelin_file_write, 3),
    KAVELIN_CALL(kavelin_hash_stream_open, 2),
    KAVELIN_CALL(kavelin_hash_vector, 3),
    KAVELIN_CALL(kavelin_base64, 4),
    KAVELIN_CALL(kavelin_pem_read, 2),
    KAVELIN_CALL(kavelin_ssh_line_read, 2),
    KAVELIN_CALL(kavelin_openssh_read, 2),
    KAVELIN_CALL(kavelin_ssh_blob, 1),
    KAVELIN_CALL(kavelin_ssh_line_write, 2),
    KAVELIN_CALL(kavelin_wipe, 1),
    KAVELIN_CALL(kavelin_aes_cbc_padded, 5),
    KAVELIN_CALL(kavelin_aes_gcm_joined, 5),
    KAVELIN_CALL(kavelin_ecdsa_signature, 3),
    KAVELIN_CALL(kavelin_hpke_seal, 5),
    KAVELIN_CALL(kavelin_hpke_open, 5),
    KAVELIN_CALL(kavelin_key_read, 2),
    KAVELIN_CALL(kavelin_key_kind, 1),
    KAVELIN_CALL(kavelin_key_decrypt, 3),
    KAVELIN_CALL(kavelin_key_write, 4),
    KAVELIN_CALL(kavelin_test_memory_count, 1),
    {nullptr, nullptr, 0},
};

} // extern "C"
