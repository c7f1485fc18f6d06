// AES in CBC mode without padding, behind a handle that owns a volatile backend key and carries
// the chaining value from one call to the next. A message cut into whole blocks and fed in
// several calls gives exactly the bytes of one call over the whole message.
#include <string.h>

#include "../core/scope.h"
#include "aes_key.h"
#include "kav.h"
#include "kav_int.h"

struct kav_aes {
    uint32_t key_id;    // volatile AES key held by the backend for this handle
    uint8_t chain[16];  // XORed into the next block; the IV before the first block
    int32_t generation; // generation of the backend the key was imported into
};

namespace
{

constexpr size_t kBlock = 16;

bool valid_key_len(size_t n)
{
    return n == 16 || n == 24 || n == 32;
}

// One backend cipher operation from setup to finish over len bytes, with the handle's chaining
// value as IV. The chaining value itself is left to the caller.
kav_status cbc_pass(const kav_aes *aes, bool encrypt, const uint8_t *in, size_t len, uint8_t *out)
{
    psa_cipher_operation_t op = PSA_CIPHER_OPERATION_INIT;
    size_t update_len = 0;
    size_t finish_len = 0;
    // Every way out but full success aborts, so the backend never keeps a half-used operation.
    auto abort = kav::on_exit([&op] { psa_cipher_abort(&op); });

    psa_status_t st = encrypt ? psa_cipher_encrypt_setup(&op, aes->key_id, PSA_ALG_CBC_NO_PADDING)
                              : psa_cipher_decrypt_setup(&op, aes->key_id, PSA_ALG_CBC_NO_PADDING);
    if (st == PSA_SUCCESS) st = psa_cipher_set_iv(&op, aes->chain, kBlock);
    if (st == PSA_SUCCESS) st = psa_cipher_update(&op, in, len, out, len, &update_len);
    if (st == PSA_SUCCESS) {
        // update_len <= len whenever the update succeeded, so the rest of out is in range.
        st = psa_cipher_finish(&op, out + update_len, len - update_len, &finish_len);
    }
    if (st != PSA_SUCCESS) return kav_int_from_psa(st);
    if (update_len + finish_len != len) return KAV_ERR_INTERNAL;
    abort.dismiss(); // finished: the backend has already released the operation
    return KAV_OK;
}

// The checks shared by encrypt and decrypt, in their fixed order. Sets *done when len is 0,
// which succeeds without looking at in or out.
kav_status check_pass_args(const kav_aes *aes, const uint8_t *in, size_t len, const uint8_t *out,
                           bool *done)
{
    *done = false;
    if (aes == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(aes->generation)) return KAV_ERR_NOT_READY;
    if (len == 0) {
        *done = true;
        return KAV_OK;
    }
    if (in == nullptr || out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (len % kBlock != 0) return KAV_ERR_BAD_LENGTH;
    // in == out (in place) is fine; any other intersection would let the backend read bytes it
    // has already overwritten.
    if (kav_int_overlaps(in, out, len)) return KAV_ERR_OVERLAP;
    return KAV_OK;
}

} // namespace

extern "C" {

kav_status kav_aes_new(const uint8_t *key, size_t key_len, kav_aes **out)
{
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (key == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!valid_key_len(key_len)) return KAV_ERR_BAD_LENGTH;

    kav_aes *aes = static_cast<kav_aes *>(kav_int_handle_new(sizeof(kav_aes)));
    if (aes == nullptr) return KAV_ERR_MEMORY;
    auto release = kav::on_exit([aes] { kav_int_handle_free(aes, sizeof(kav_aes)); });
    aes->generation = kav_int_generation();

    kav::VolatileKey key_id;
    psa_status_t st = kav::import_aes_key(PSA_ALG_CBC_NO_PADDING, key, key_len, &key_id.id);
    if (st != PSA_SUCCESS) return kav_int_from_psa(st);

    aes->key_id = key_id.release();
    release.dismiss();
    *out = aes;
    return KAV_OK;
}

void kav_aes_free(kav_aes *aes)
{
    if (aes == nullptr) return;
    // After a restart the backend hands out key identifiers afresh, so the identifier in a stale
    // handle may name another handle's key: only a current handle destroys its key. Stopping the
    // backend has already destroyed the stale handle's own key.
    if (kav_int_current(aes->generation)) psa_destroy_key(aes->key_id);
    kav_int_handle_free(aes, sizeof(kav_aes));
}

kav_status kav_aes_cbc_set_state(kav_aes *aes, const uint8_t iv[16])
{
    if (aes == nullptr || iv == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(aes->generation)) return KAV_ERR_NOT_READY;
    memcpy(aes->chain, iv, kBlock);
    return KAV_OK;
}

kav_status kav_aes_cbc_get_state(kav_aes *aes, uint8_t out[16])
{
    if (aes == nullptr || out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_current(aes->generation)) return KAV_ERR_NOT_READY;
    memcpy(out, aes->chain, kBlock);
    return KAV_OK;
}

kav_status kav_aes_cbc_encrypt(kav_aes *aes, const uint8_t *in, size_t len, uint8_t *out)
{
    bool done;
    kav_status st = check_pass_args(aes, in, len, out, &done);
    if (st != KAV_OK || done) return st;
    st = cbc_pass(aes, true, in, len, out);
    if (st != KAV_OK) return st;
    memcpy(aes->chain, out + len - kBlock, kBlock);
    return KAV_OK;
}

kav_status kav_aes_cbc_decrypt(kav_aes *aes, const uint8_t *in, size_t len, uint8_t *out)
{
    bool done;
    kav_status st = check_pass_args(aes, in, len, out, &done);
    if (st != KAV_OK || done) return st;
    // The next chaining value is the last ciphertext block, which an in-place decrypt overwrites:
    // keep a copy (wiped at scope exit on every path).
    kav::SecretBuf<kBlock> last;
    memcpy(last.data, in + len - kBlock, kBlock);
    st = cbc_pass(aes, false, in, len, out);
    if (st != KAV_OK) return st;
    memcpy(aes->chain, last.data, kBlock);
    return KAV_OK;
}

} // extern "C"
