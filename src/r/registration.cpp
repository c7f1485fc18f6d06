// The library routines and the self-check routines registered for .Call, in registration order.
#include "registration.h"
#include "routines.h"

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
    KAVELIN_CALL(kavelin_stream_update_file, 4),
    {nullptr, nullptr, 0},
};

const R_CallMethodDef kavelin_test_call_methods[] = {
    KAVELIN_CALL(kavelin_test_live_contexts, 0),
    KAVELIN_CALL(kavelin_test_random_contract, 0),
    KAVELIN_CALL(kavelin_test_random_fail, 1),
    KAVELIN_CALL(kavelin_test_fail_at, 1),
    KAVELIN_CALL(kavelin_test_alloc_stats, 0),
    KAVELIN_CALL(kavelin_test_chunk_error, 1),
    KAVELIN_CALL(kavelin_test_random_script, 2),
    KAVELIN_CALL(kavelin_test_rand_fill, 1),
    KAVELIN_CALL(kavelin_test_random_enosys, 1),
    KAVELIN_CALL(kavelin_test_residue_control, 0),
    {nullptr, nullptr, 0},
};

} // extern "C"
