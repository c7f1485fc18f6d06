// RSA encryption (OAEP, PKCS#1 v1.5) and raw key agreement (ECDH on the NIST curves, X25519).
// Decryption tells a caller nothing about why a ciphertext was refused: every failure but memory
// and entropy is an authentication failure, and the output is wiped on every failure.
#include "pkey.h"

namespace
{

// Gives the backend a readable address when the plaintext is empty and `in` is null; the length
// passed is still 0, so this byte never becomes part of the message.
constexpr uint8_t kEmpty[1] = {0};

// Every failure of a decryption or agreement leaves the whole output wiped and the length 0.
kav_status wiped(kav_status st, uint8_t *out, size_t out_size, size_t *out_len)
{
    if (st != KAV_OK) {
        // Argument errors pass through here too, so either pointer may be null. The wipe covers
        // out_size because a failed call has no produced length to go by.
        if (out != nullptr) kav_secure_zero(out, out_size);
        if (out_len != nullptr) *out_len = 0;
    }
    return st;
}

// This path does not go through wiped(): a refusal before the backend call leaves `out` untouched,
// and only a failed backend encryption clears it.
kav_status encrypt(const kav_pkey *key, kav_alg scheme, kav_alg digest, const uint8_t *in,
                   size_t in_len, uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out_len != nullptr) *out_len = 0;
    if (key == nullptr || (in == nullptr && in_len != 0) || out == nullptr || out_len == nullptr)
        return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    const psa_algorithm_t alg = kav_int_crypt_alg(scheme, digest);
    if (alg == 0 || key->kind != KAV_ALG_RSA) return KAV_ERR_UNSUPPORTED;
    // An RSA ciphertext is as long as the modulus, whatever the plaintext length: a 2048-bit key
    // needs 2048 / 8 = 256 bytes.
    if (out_size < key->bits / 8) return KAV_ERR_BAD_LENGTH;

    kav::VolatileKey tmp;
    const kav_status st = kav_int_pkey_to_backend(key, alg, PSA_KEY_USAGE_ENCRYPT, &tmp.id);
    if (st != KAV_OK) return st;
    size_t n = 0;
    const psa_status_t ps = psa_asymmetric_encrypt(tmp.id, alg, in != nullptr ? in : kEmpty, in_len,
                                                   nullptr, 0, out, out_size, &n);
    if (ps != PSA_SUCCESS) {
        kav_secure_zero(out, out_size);
        // The backend's invalid argument here is a plaintext too long for the key and scheme.
        return ps == PSA_ERROR_INVALID_ARGUMENT ? KAV_ERR_BAD_LENGTH : kav_int_from_psa(ps);
    }
    *out_len = n;
    return KAV_OK;
}

kav_status decrypt(const kav_pkey *key, kav_alg scheme, kav_alg digest, const uint8_t *in,
                   size_t in_len, uint8_t *out, size_t out_size, size_t *out_len)
{
    if (out_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out_len = 0;
    // The refusals from here to the key import depend on the arguments and the library's state,
    // not on what the ciphertext decrypts to, so they keep their own codes.
    if (in == nullptr || key == nullptr || out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (!key->is_private) return KAV_ERR_INVALID_ARGUMENT;
    const psa_algorithm_t alg = kav_int_crypt_alg(scheme, digest);
    if (alg == 0 || key->kind != KAV_ALG_RSA) return KAV_ERR_UNSUPPORTED;

    kav::VolatileKey tmp;
    const kav_status st = kav_int_pkey_to_backend(key, alg, PSA_KEY_USAGE_DECRYPT, &tmp.id);
    if (st != KAV_OK) return st;
    size_t n = 0;
    // No capacity check beforehand: a buffer too small is refused like any bad ciphertext.
    const psa_status_t ps =
        psa_asymmetric_decrypt(tmp.id, alg, in, in_len, nullptr, 0, out, out_size, &n);
    if (ps != PSA_SUCCESS) {
        const kav_status mapped = kav_int_from_psa(ps);
        // The || groups before the ?:, so memory and entropy failures pass through and bad padding
        // or a short buffer both come out as KAV_ERR_AUTH.
        return mapped == KAV_ERR_MEMORY || mapped == KAV_ERR_ENTROPY ? mapped : KAV_ERR_AUTH;
    }
    *out_len = n;
    return KAV_OK;
}

kav_status agree(const kav_pkey *key, const kav_pkey *peer, uint8_t *out, size_t out_size,
                 size_t *out_len)
{
    if (out_len != nullptr) *out_len = 0;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (key == nullptr || peer == nullptr || out == nullptr || out_len == nullptr)
        return KAV_ERR_INVALID_ARGUMENT;
    if (key->kind == KAV_ALG_RSA || !kav_alg_available(KAV_ALG_ECDH)) return KAV_ERR_UNSUPPORTED;
    // Each curve is a kind of its own, so equal kinds also mean equal curves: a P-256 key with an
    // X25519 peer stops here. The peer may hold a private key, since only its public encoding is
    // used.
    if (!key->is_private || key->kind != peer->kind) return KAV_ERR_INVALID_ARGUMENT;
    // The raw secret is one field element, 32 bytes for P-256 and X25519.
    if (out_size < kav::curve_bytes(key->bits)) return KAV_ERR_BAD_LENGTH;

    uint8_t *p = nullptr;
    size_t n = 0;
    kav_status st = kav_int_pkey_public_bytes(peer, &p, &n);
    if (st != KAV_OK) return st;
    kav::CBlock peer_bytes;
    // Hands the buffer to peer_bytes, so the early returns below need no release of their own.
    peer_bytes.adopt(p, n);

    kav::VolatileKey tmp;
    st = kav_int_pkey_to_backend(key, PSA_ALG_ECDH, PSA_KEY_USAGE_DERIVE, &tmp.id);
    if (st != KAV_OK) return st;
    size_t len = 0;
    const psa_status_t ps =
        psa_raw_key_agreement(PSA_ALG_ECDH, tmp.id, peer_bytes.get(), n, out, out_size, &len);
    if (ps != PSA_SUCCESS) {
        const kav_status mapped = kav_int_from_psa(ps);
        // Unlike in decrypt(), a refusal blames the arguments, as the two keys are the only input.
        return mapped == KAV_ERR_MEMORY || mapped == KAV_ERR_ENTROPY ? mapped
                                                                     : KAV_ERR_INVALID_ARGUMENT;
    }
    if (key->kind == KAV_ALG_X25519) {
        // A low-order peer point gives an all-zero secret: refuse it, without an early exit.
        uint8_t acc = 0;
        // acc ends at 0 only if every byte is 0, and the loop's length depends on len alone, not
        // on the secret.
        for (size_t i = 0; i < len; i++)
            acc |= out[i];
        // `out` already holds the agreement's result here; wiped() in kav_pkey_agree clears it.
        if (len == 0 || acc == 0) return KAV_ERR_INVALID_ARGUMENT;
    }
    *out_len = len;
    return KAV_OK;
}

} // namespace

extern "C" {

uint32_t kav_int_crypt_alg(kav_alg scheme, kav_alg digest)
{
    // The hash identifier's low byte selects the OAEP variant: SHA-256 ends in 0x09, giving
    // 0x07000309.
    if (scheme == KAV_ALG_RSA_OAEP && kav_int_digest_available(digest))
        return 0x07000300u | (kav_int_psa_hash(digest) & 0xFF);
    // PKCS#1 v1.5 encryption takes no digest, so naming one yields 0, which both callers report as
    // KAV_ERR_UNSUPPORTED.
    if (scheme == KAV_ALG_RSA_PKCS1V15_CRYPT && digest == KAV_ALG_NONE) return 0x07000200u;
    return 0;
}

kav_status kav_pkey_encrypt(const kav_pkey *key, kav_alg scheme, kav_alg digest, const uint8_t *in,
                            size_t in_len, uint8_t *out, size_t out_size, size_t *out_len)
{
    kav_int_watch();
    return kav_int_watched_or(encrypt(key, scheme, digest, in, in_len, out, out_size, out_len));
}

kav_status kav_pkey_decrypt(const kav_pkey *key, kav_alg scheme, kav_alg digest, const uint8_t *in,
                            size_t in_len, uint8_t *out, size_t out_size, size_t *out_len)
{
    kav_int_watch();
    const kav_status st = decrypt(key, scheme, digest, in, in_len, out, out_size, out_len);
    // wiped() runs first, as the argument, so the output is cleared before the watch is consulted.
    return kav_int_watched_or(wiped(st, out, out_size, out_len));
}

kav_status kav_pkey_agree(const kav_pkey *key, const kav_pkey *peer, uint8_t *out, size_t out_size,
                          size_t *out_len)
{
    kav_int_watch();
    const kav_status st = agree(key, peer, out, out_size, out_len);
    return kav_int_watched_or(wiped(st, out, out_size, out_len));
}

} // extern "C"

// Ties the literals in kav_int_crypt_alg to the backend's macros: a header with other numbering
// fails to compile.
static_assert(PSA_ALG_RSA_OAEP(PSA_ALG_SHA_256) == (0x07000300u | 0x09), "PSA numbering");
static_assert(PSA_ALG_RSA_PKCS1V15_CRYPT == 0x07000200u, "PSA numbering");
static_assert(PSA_ALG_ECDH == 0x09020000u, "PSA numbering");
