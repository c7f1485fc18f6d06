// PBKDF2 with HMAC over one of the four digests, through the backend's key derivation
// operation. The output never keeps partial or filler bytes after a failure.
#include <string.h>

#include "../core/scope.h"
#include "kav.h"
#include "kav_int.h"

namespace
{

// The backend never receives a null pointer for an empty password or salt.
const uint8_t empty_input[1] = {0};

// PSA_ALG_PBKDF2_HMAC of the backend hash.
uint32_t pbkdf2_alg_of(uint32_t psa_hash)
{
    return 0x08800100u | (psa_hash & 0xffu);
}

// The derivation proper: cost, then salt, then password, in the order the backend requires.
psa_status_t derive(psa_key_derivation_operation_t *op, uint32_t psa_hash, const uint8_t *password,
                    size_t password_len, const uint8_t *salt, size_t salt_len, uint32_t iterations,
                    uint8_t *out, size_t out_len)
{
    psa_status_t ps = psa_key_derivation_setup(op, pbkdf2_alg_of(psa_hash));
    if (ps == PSA_SUCCESS)
        ps = psa_key_derivation_input_integer(op, PSA_KEY_DERIVATION_INPUT_COST, iterations);
    if (ps == PSA_SUCCESS)
        ps = psa_key_derivation_input_bytes(op, PSA_KEY_DERIVATION_INPUT_SALT, salt, salt_len);
    if (ps == PSA_SUCCESS)
        ps = psa_key_derivation_input_bytes(op, PSA_KEY_DERIVATION_INPUT_PASSWORD, password,
                                            password_len);
    if (ps == PSA_SUCCESS) ps = psa_key_derivation_output_bytes(op, out, out_len);
    return ps;
}

} // namespace

extern "C" kav_status kav_pbkdf2_hmac(kav_alg alg, const uint8_t *password, size_t password_len,
                                      const uint8_t *salt, size_t salt_len, uint32_t iterations,
                                      uint8_t *out, size_t out_len)
{
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (password == nullptr && password_len != 0) return KAV_ERR_INVALID_ARGUMENT;
    if (salt == nullptr && salt_len != 0) return KAV_ERR_INVALID_ARGUMENT;
    if (iterations == 0) return KAV_ERR_INVALID_ARGUMENT;
    if (out_len == 0) return KAV_ERR_BAD_LENGTH;
    if (password_len == 0) password = empty_input;
    if (salt_len == 0) salt = empty_input;
    uint32_t psa_hash = kav_int_psa_hash(alg);
    if (!kav_int_digest_available(alg) || psa_hash == 0) return KAV_ERR_UNSUPPORTED;

    psa_key_derivation_operation_t op;
    memset(&op, 0, sizeof op);
    // Aborted on every path: it frees the backend's copy of the salt and the password block.
    auto abort = kav::on_exit([&op] { psa_key_derivation_abort(&op); });
    psa_status_t ps =
        derive(&op, psa_hash, password, password_len, salt, salt_len, iterations, out, out_len);
    // On failure the backend may have left derived blocks or its '!' filler in out.
    if (ps != PSA_SUCCESS) kav_secure_zero(out, out_len);
    return kav_int_from_psa(ps);
}
