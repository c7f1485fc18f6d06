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

// The checks of both derivations, in their fixed order; out_missing stands for a null output
// (the key's buffer, or where the resumable state goes). On KAV_OK *psa_hash is the digest.
kav_status check_args(kav_alg alg, const uint8_t *password, size_t password_len,
                      const uint8_t *salt, size_t salt_len, uint32_t iterations, bool out_missing,
                      size_t out_len, uint32_t *psa_hash)
{
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (out_missing) return KAV_ERR_INVALID_ARGUMENT;
    if (password == nullptr && password_len != 0) return KAV_ERR_INVALID_ARGUMENT;
    if (salt == nullptr && salt_len != 0) return KAV_ERR_INVALID_ARGUMENT;
    if (iterations == 0) return KAV_ERR_INVALID_ARGUMENT;
    if (out_len == 0) return KAV_ERR_BAD_LENGTH;
    *psa_hash = kav_int_psa_hash(alg);
    if (!kav_int_digest_available(alg) || *psa_hash == 0) return KAV_ERR_UNSUPPORTED;
    return KAV_OK;
}

} // namespace

extern "C" kav_status kav_pbkdf2_hmac(kav_alg alg, const uint8_t *password, size_t password_len,
                                      const uint8_t *salt, size_t salt_len, uint32_t iterations,
                                      uint8_t *out, size_t out_len)
{
    uint32_t psa_hash = 0;
    kav_status st = check_args(alg, password, password_len, salt, salt_len, iterations,
                               out == nullptr, out_len, &psa_hash);
    if (st != KAV_OK) return st;
    if (password_len == 0) password = empty_input;
    if (salt_len == 0) salt = empty_input;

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

// ---- Resumable derivation ----------------------------------------------------------------------
//
// The same PBKDF2 computed with the backend's hash operations instead of its key derivation: the
// password's HMAC states (the hash after the key block XOR ipad, and after the key block XOR
// opad) are computed once and cloned for every HMAC, where the backend's derivation sets the
// HMAC key up again for each of them. So every iteration costs two compressions instead of
// four, and the work can stop after any HMAC and go on later.

struct kav_int_pbkdf2 {
    psa_hash_operation_t inner;      // after the key block XOR ipad
    psa_hash_operation_t outer;      // after the key block XOR opad
    psa_hash_operation_t inner_salt; // inner with the salt absorbed: the start of every U1
    psa_hash_operation_t work;       // the HMAC being computed; inactive between two calls
    uint8_t inner_digest[PSA_HASH_MAX_SIZE];
    uint8_t u[PSA_HASH_MAX_SIZE]; // the last U of the current block
    uint8_t t[PSA_HASH_MAX_SIZE]; // the XOR of the current block's U so far
    size_t hlen;
    size_t out_len;
    size_t written;      // bytes of out already derived
    uint32_t iterations; // the cost
    uint32_t block;      // the current block's index, from 1
    uint32_t done_iter;  // the U computed for the current block so far (0: not started)
    int generation;
    kav_status failed; // KAV_OK until a step fails
};

namespace
{

constexpr size_t kMaxBlock = 128; // SHA-384 and SHA-512

// HMAC(key, data1 || data2) with the key's states: the inner hash continues from `from` (inner,
// or inner_salt for a block's U1), the outer from the outer state; the tag lands in st->u.
psa_status_t hmac_from(kav_int_pbkdf2 *st, const psa_hash_operation_t *from, const uint8_t *data1,
                       size_t len1, const uint8_t *data2, size_t len2)
{
    size_t n = 0;
    psa_status_t ps = psa_hash_clone(from, &st->work);
    if (ps == PSA_SUCCESS && len1 != 0) ps = psa_hash_update(&st->work, data1, len1);
    if (ps == PSA_SUCCESS && len2 != 0) ps = psa_hash_update(&st->work, data2, len2);
    if (ps == PSA_SUCCESS)
        ps = psa_hash_finish(&st->work, st->inner_digest, sizeof st->inner_digest, &n);
    if (ps == PSA_SUCCESS) ps = psa_hash_clone(&st->outer, &st->work);
    if (ps == PSA_SUCCESS) ps = psa_hash_update(&st->work, st->inner_digest, st->hlen);
    if (ps == PSA_SUCCESS) ps = psa_hash_finish(&st->work, st->u, sizeof st->u, &n);
    // Finishing resets the operation; a failure part-way leaves it to be reset here.
    psa_hash_abort(&st->work);
    return ps;
}

// The three HMAC states of the password, and the salt absorbed into the third.
psa_status_t key_states(kav_int_pbkdf2 *st, uint32_t psa_hash, const uint8_t *password,
                        size_t password_len, const uint8_t *salt, size_t salt_len)
{
    const size_t block = PSA_HASH_BLOCK_LENGTH(psa_hash);
    kav::SecretBuf<kMaxBlock> key; // the key block: the password, or its digest when longer
    if (block == 0 || block > key.size) return PSA_ERROR_NOT_SUPPORTED;
    psa_status_t ps = PSA_SUCCESS;
    if (password_len > block) {
        // Exactly the digest's room: the backend fills the rest of a larger output with '!'.
        size_t n = 0;
        ps = psa_hash_compute(psa_hash, password, password_len, key.data, PSA_HASH_LENGTH(psa_hash),
                              &n);
    } else if (password_len != 0) {
        memcpy(key.data, password, password_len);
    }
    for (size_t i = 0; i < block; i++)
        key.data[i] ^= 0x36;
    if (ps == PSA_SUCCESS) ps = psa_hash_setup(&st->inner, psa_hash);
    if (ps == PSA_SUCCESS) ps = psa_hash_update(&st->inner, key.data, block);
    for (size_t i = 0; i < block; i++)
        key.data[i] ^= 0x36 ^ 0x5c;
    if (ps == PSA_SUCCESS) ps = psa_hash_setup(&st->outer, psa_hash);
    if (ps == PSA_SUCCESS) ps = psa_hash_update(&st->outer, key.data, block);
    if (ps == PSA_SUCCESS) ps = psa_hash_clone(&st->inner, &st->inner_salt);
    if (ps == PSA_SUCCESS && salt_len != 0) ps = psa_hash_update(&st->inner_salt, salt, salt_len);
    return ps;
}

void release_state(kav_int_pbkdf2 *st)
{
    psa_hash_abort(&st->inner);
    psa_hash_abort(&st->outer);
    psa_hash_abort(&st->inner_salt);
    psa_hash_abort(&st->work);
    kav_int_handle_free(st, sizeof *st); // wipes the record, U and T included
}

} // namespace

extern "C" kav_status kav_int_pbkdf2_new(kav_alg alg, const uint8_t *password, size_t password_len,
                                         const uint8_t *salt, size_t salt_len, uint32_t iterations,
                                         size_t out_len, kav_int_pbkdf2 **out)
{
    uint32_t psa_hash = 0;
    kav_status checked = check_args(alg, password, password_len, salt, salt_len, iterations,
                                    out == nullptr, out_len, &psa_hash);
    if (checked != KAV_OK) return checked;
    const size_t hlen = PSA_HASH_LENGTH(psa_hash);
    // The block index is 32 bits: the backend refuses longer outputs as beyond its capacity.
    if (hlen == 0 || (out_len - 1) / hlen >= UINT32_MAX) return KAV_ERR_BACKEND;

    kav_int_pbkdf2 *st = static_cast<kav_int_pbkdf2 *>(kav_int_handle_new(sizeof *st));
    if (st == nullptr) return KAV_ERR_MEMORY;
    // Zero-filled: every operation starts inactive, as cloning into it requires.
    st->hlen = hlen;
    st->out_len = out_len;
    st->iterations = iterations;
    st->block = 1;
    st->generation = kav_int_generation();
    psa_status_t ps = key_states(st, psa_hash, password, password_len, salt, salt_len);
    if (ps != PSA_SUCCESS) {
        release_state(st);
        return kav_int_from_psa(ps);
    }
    *out = st;
    return KAV_OK;
}

extern "C" kav_status kav_int_pbkdf2_step(kav_int_pbkdf2 *st, uint8_t *out, size_t out_len,
                                          uint32_t max_hmacs, int *done)
{
    if (st == nullptr || out == nullptr || done == nullptr || out_len != st->out_len)
        return KAV_ERR_INVALID_ARGUMENT;
    *done = 0;
    // The state is plain memory, but a stopped library runs no operation, as with every handle.
    if (st->failed == KAV_OK && !kav_int_current(st->generation)) st->failed = KAV_ERR_NOT_READY;
    if (st->failed != KAV_OK) {
        kav_secure_zero(out, out_len);
        return st->failed;
    }
    if (max_hmacs == 0) max_hmacs = 1;
    const size_t hlen = st->hlen;
    psa_status_t ps = PSA_SUCCESS;
    while (st->written < out_len && max_hmacs-- > 0) {
        if (st->done_iter == 0) {
            // U1 = HMAC(P, S || INT(i)).
            const uint8_t index[4] = {
                static_cast<uint8_t>(st->block >> 24), static_cast<uint8_t>(st->block >> 16),
                static_cast<uint8_t>(st->block >> 8), static_cast<uint8_t>(st->block)};
            ps = hmac_from(st, &st->inner_salt, index, sizeof index, nullptr, 0);
            if (ps != PSA_SUCCESS) break;
            memcpy(st->t, st->u, hlen);
        } else {
            // Uj = HMAC(P, Uj-1); the input is copied into the hash before the tag replaces it.
            ps = hmac_from(st, &st->inner, st->u, hlen, nullptr, 0);
            if (ps != PSA_SUCCESS) break;
            for (size_t i = 0; i < hlen; i++)
                st->t[i] ^= st->u[i];
        }
        if (++st->done_iter < st->iterations) continue;
        const size_t n = out_len - st->written < hlen ? out_len - st->written : hlen;
        memcpy(out + st->written, st->t, n);
        st->written += n;
        st->block++;
        st->done_iter = 0;
    }
    if (ps != PSA_SUCCESS) {
        st->failed = kav_int_from_psa(ps);
        kav_secure_zero(out, out_len);
        return st->failed;
    }
    *done = st->written == out_len;
    return KAV_OK;
}

extern "C" void kav_int_pbkdf2_free(kav_int_pbkdf2 *st)
{
    if (st != nullptr) release_state(st);
}
