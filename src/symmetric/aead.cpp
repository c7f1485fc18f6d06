// One-shot AES-GCM with a 12-byte nonce and a 16-byte tag. The key lives in the backend for
// one call only. These two functions carry the library's strictest buffer rules: every buffer
// written is tested against every buffer it could corrupt, in place is allowed only as the exact
// alias in == out, and a failure wipes what may have been written, so a failed decryption never
// releases plaintext and a failed encryption never leaves a partial ciphertext or tag.
#include "../core/scope.h"
#include "aes_key.h"
#include "kav.h"
#include "kav_int.h"

namespace
{

constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// The buffers of one call. On decrypt the tag is read; on encrypt it is written.
struct AeadArgs {
    bool encrypt;
    kav_alg alg;
    const uint8_t *key;
    size_t key_len;
    const uint8_t *nonce;
    size_t nonce_len;
    const uint8_t *aad;
    size_t aad_len;
    const uint8_t *in;
    size_t in_len;
    uint8_t *out;
    const uint8_t *tag; // written through tag_out on encrypt
    uint8_t *tag_out;
    size_t tag_len;
};

// Whether a buffer written by the call overlaps one it must not corrupt. Overlaps among the
// buffers that are only read are allowed (a decryption may take the tag straight after the
// ciphertext in one buffer).
bool refused_overlap(const AeadArgs &a)
{
    const struct {
        const void *p;
        size_t n;
    } read_only[] = {
        {a.key, a.key_len},
        {a.nonce, a.nonce_len},
        {a.aad, a.aad_len},
        {a.tag, a.tag_len}, // read-only on decrypt only; skipped on encrypt below
    };
    const size_t count = a.encrypt ? 3 : 4;
    for (size_t i = 0; i < count; i++) {
        if (kav_int_spans_overlap(a.out, a.in_len, read_only[i].p, read_only[i].n)) return true;
        if (a.encrypt && kav_int_spans_overlap(a.tag, a.tag_len, read_only[i].p, read_only[i].n))
            return true;
    }
    if (a.in_len != 0 && kav_int_overlaps(a.in, a.out, a.in_len)) return true;
    if (a.encrypt) {
        if (kav_int_spans_overlap(a.tag, a.tag_len, a.in, a.in_len)) return true;
        if (kav_int_spans_overlap(a.tag, a.tag_len, a.out, a.in_len)) return true;
    }
    return false;
}

// The argument checks of both directions, in their fixed order. Nothing is written here.
kav_status validate(const AeadArgs &a)
{
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (a.key == nullptr || a.nonce == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (a.tag == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (a.aad == nullptr && a.aad_len != 0) return KAV_ERR_INVALID_ARGUMENT;
    if (a.in_len != 0 && (a.in == nullptr || a.out == nullptr)) return KAV_ERR_INVALID_ARGUMENT;
    // Aliasing is judged before the lengths, so a bad alias is reported as such even when a
    // length is wrong as well.
    if (refused_overlap(a)) return KAV_ERR_OVERLAP;
    if (a.alg != KAV_ALG_AES_GCM) return KAV_ERR_UNSUPPORTED;
    if (a.key_len != 16 && a.key_len != 24 && a.key_len != 32) return KAV_ERR_BAD_LENGTH;
    if (a.nonce_len != kNonceLen) return KAV_ERR_BAD_LENGTH;
    // A decryption offered a tag of another length cannot authenticate: that is an
    // authentication failure, not a length error.
    if (a.tag_len != kTagLen) return a.encrypt ? KAV_ERR_BAD_LENGTH : KAV_ERR_AUTH;
    return KAV_OK;
}

// Import, one GCM operation over the whole input, destroy. The key is destroyed on every path
// once it has been imported, and the operation aborted on every path that does not finish it.
kav_status run_backend(const AeadArgs &a)
{
    kav::VolatileKey key;
    psa_status_t st = kav::import_aes_key(PSA_ALG_GCM, a.key, a.key_len, &key.id);
    if (st != PSA_SUCCESS) return kav_int_from_psa(st);

    // Declared after the key, so the operation is aborted before the key is destroyed.
    psa_aead_operation_t op = PSA_AEAD_OPERATION_INIT;
    auto abort = kav::on_exit([&op] { psa_aead_abort(&op); });
    size_t update_len = 0;
    size_t finish_len = 0;
    size_t tag_written = 0;

    st = a.encrypt ? psa_aead_encrypt_setup(&op, key.id, PSA_ALG_GCM)
                   : psa_aead_decrypt_setup(&op, key.id, PSA_ALG_GCM);
    if (st == PSA_SUCCESS) st = psa_aead_set_nonce(&op, a.nonce, a.nonce_len);
    if (st == PSA_SUCCESS && a.aad_len != 0) st = psa_aead_update_ad(&op, a.aad, a.aad_len);
    if (st == PSA_SUCCESS && a.in_len != 0)
        st = psa_aead_update(&op, a.in, a.in_len, a.out, a.in_len, &update_len);
    if (st == PSA_SUCCESS) {
        // With in_len 0, out may be null: do not form an offset pointer from it.
        uint8_t *rest = a.out != nullptr ? a.out + update_len : nullptr;
        size_t room = a.in_len - update_len;
        st = a.encrypt
                 ? psa_aead_finish(&op, rest, room, &finish_len, a.tag_out, a.tag_len, &tag_written)
                 : psa_aead_verify(&op, rest, room, &finish_len, a.tag, a.tag_len);
    }
    if (st != PSA_SUCCESS) {
        if (st == PSA_ERROR_INVALID_SIGNATURE) return KAV_ERR_AUTH;
        return kav_int_from_psa(st);
    }
    abort.dismiss(); // finish and verify release the operation themselves
    if (update_len + finish_len != a.in_len) return KAV_ERR_INTERNAL;
    if (a.encrypt && tag_written != a.tag_len) return KAV_ERR_INTERNAL;
    return KAV_OK;
}

} // namespace

extern "C" {

kav_status kav_aead_encrypt(kav_alg alg, const uint8_t *key, size_t key_len, const uint8_t *nonce,
                            size_t nonce_len, const uint8_t *aad, size_t aad_len, const uint8_t *in,
                            size_t in_len, uint8_t *out, uint8_t *tag, size_t tag_len)
{
    const AeadArgs a = {true,    alg, key,    key_len, nonce, nonce_len, aad,
                        aad_len, in,  in_len, out,     tag,   tag,       tag_len};
    kav_status st = validate(a);
    if (st != KAV_OK) return st; // refused: out and tag untouched
    st = run_backend(a);
    if (st != KAV_OK) {
        // No partial ciphertext and no tag survive a failure.
        kav_secure_zero(out, in_len);
        kav_secure_zero(tag, tag_len);
    }
    return st;
}

kav_status kav_aead_decrypt(kav_alg alg, const uint8_t *key, size_t key_len, const uint8_t *nonce,
                            size_t nonce_len, const uint8_t *aad, size_t aad_len, const uint8_t *in,
                            size_t in_len, const uint8_t *tag, size_t tag_len, uint8_t *out)
{
    const AeadArgs a = {false,   alg, key,    key_len, nonce, nonce_len, aad,
                        aad_len, in,  in_len, out,     tag,   nullptr,   tag_len};
    kav_status st = validate(a);
    if (st == KAV_ERR_AUTH) {
        // A tag of the wrong length: an authentication failure like any other, so out is wiped
        // as it would be after a mismatch.
        kav_secure_zero(out, in_len);
        return st;
    }
    if (st != KAV_OK) return st; // refused: out untouched
    st = run_backend(a);
    // The backend writes plaintext before it has checked the tag: on any failure wipe it.
    if (st != KAV_OK) kav_secure_zero(out, in_len);
    return st;
}

} // extern "C"
