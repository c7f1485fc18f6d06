// Signatures over a digest the caller has computed: RSA PKCS#1 v1.5 and PSS, ECDSA (random or
// deterministic nonces). Lengths are exact: the digest must be the digest's size, and a
// signature of any other length than the key's fails verification. ECDSA signatures are r then
// s, each of the curve's byte size, as the PSA interface defines them. RSA-PSS signs with a salt
// as long as the digest (or the longest that fits a short modulus: 62 bytes for RSA-1024 with
// SHA-512); the verify-only scheme KAV_ALG_RSA_PSS_ANY_SALT also accepts the signatures of tools
// that choose another salt length, such as the longest the modulus allows.
#include "pkey.h"

namespace
{

bool kind_suits(kav_alg scheme, kav_alg kind)
{
    if (scheme == KAV_ALG_RSA_PKCS1V15_SIGN || scheme == KAV_ALG_RSA_PSS ||
        scheme == KAV_ALG_RSA_PSS_ANY_SALT)
        return kind == KAV_ALG_RSA;
    return kav::is_ec_kind(kind);
}

size_t signature_size(const kav_pkey *key)
{
    return key->kind == KAV_ALG_RSA ? key->bits / 8 : 2 * kav::curve_bytes(key->bits);
}

kav_status sign(const kav_pkey *key, kav_alg scheme, kav_alg digest, const uint8_t *hash,
                size_t hash_len, uint8_t *sig, size_t sig_size, size_t *sig_len)
{
    if (sig_len == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *sig_len = 0;
    if (key == nullptr || hash == nullptr || sig == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (!key->is_private) return KAV_ERR_INVALID_ARGUMENT;
    // A scheme that only verifies is one this function does not support, as an unknown one.
    const psa_algorithm_t alg =
        scheme == KAV_ALG_RSA_PSS_ANY_SALT ? 0 : kav_int_sign_alg(scheme, digest);
    if (alg == 0) return KAV_ERR_UNSUPPORTED;
    if (!kind_suits(scheme, key->kind)) return KAV_ERR_INVALID_ARGUMENT;
    if (hash_len != kav_alg_size(digest)) return KAV_ERR_BAD_LENGTH;
    if (sig_size < signature_size(key)) return KAV_ERR_BAD_LENGTH;

    kav::VolatileKey tmp;
    const kav_status st = kav_int_pkey_to_backend(key, alg, PSA_KEY_USAGE_SIGN_HASH, &tmp.id);
    if (st != KAV_OK) return st;
    size_t n = 0;
    const psa_status_t ps = psa_sign_hash(tmp.id, alg, hash, hash_len, sig, sig_size, &n);
    if (ps != PSA_SUCCESS) {
        kav_secure_zero(sig, sig_size);
        return kav_int_from_psa(ps);
    }
    *sig_len = n;
    return KAV_OK;
}

kav_status verify(const kav_pkey *key, kav_alg scheme, kav_alg digest, const uint8_t *hash,
                  size_t hash_len, const uint8_t *sig, size_t sig_len)
{
    if (key == nullptr || hash == nullptr || (sig == nullptr && sig_len != 0))
        return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    const psa_algorithm_t alg = kav_int_sign_alg(scheme, digest);
    if (alg == 0) return KAV_ERR_UNSUPPORTED;
    if (!kind_suits(scheme, key->kind)) return KAV_ERR_INVALID_ARGUMENT;
    if (hash_len != kav_alg_size(digest)) return KAV_ERR_BAD_LENGTH;
    if (sig_len != signature_size(key)) return KAV_ERR_AUTH;

    kav::VolatileKey tmp;
    const kav_status st = kav_int_pkey_to_backend(key, alg, PSA_KEY_USAGE_VERIFY_HASH, &tmp.id);
    if (st != KAV_OK) return st;
    const psa_status_t ps = psa_verify_hash(tmp.id, alg, hash, hash_len, sig, sig_len);
    if (ps == PSA_ERROR_INVALID_SIGNATURE || ps == PSA_ERROR_INVALID_ARGUMENT) return KAV_ERR_AUTH;
    return kav_int_from_psa(ps);
}

} // namespace

extern "C" {

uint32_t kav_int_sign_alg(kav_alg scheme, kav_alg digest)
{
    if (!kav_int_digest_available(digest)) return 0;
    const uint32_t h = kav_int_psa_hash(digest) & 0xFF;
    switch (scheme) {
    case KAV_ALG_RSA_PKCS1V15_SIGN: return 0x06000200u | h;
    case KAV_ALG_RSA_PSS: return 0x06000300u | h;
    case KAV_ALG_RSA_PSS_ANY_SALT: return 0x06001300u | h;
    case KAV_ALG_ECDSA: return 0x06000600u | h;
    case KAV_ALG_ECDSA_DETERMINISTIC: return 0x06000700u | h;
    default: return 0;
    }
}

kav_status kav_pkey_sign_hash(const kav_pkey *key, kav_alg scheme, kav_alg digest,
                              const uint8_t *hash, size_t hash_len, uint8_t *sig, size_t sig_size,
                              size_t *sig_len)
{
    kav_int_watch();
    return kav_int_watched_or(sign(key, scheme, digest, hash, hash_len, sig, sig_size, sig_len));
}

kav_status kav_pkey_verify_hash(const kav_pkey *key, kav_alg scheme, kav_alg digest,
                                const uint8_t *hash, size_t hash_len, const uint8_t *sig,
                                size_t sig_len)
{
    kav_int_watch();
    return kav_int_watched_or(verify(key, scheme, digest, hash, hash_len, sig, sig_len));
}

} // extern "C"

static_assert(PSA_ALG_RSA_PKCS1V15_SIGN(PSA_ALG_SHA_256) == (0x06000200u | 0x09), "PSA numbering");
static_assert(PSA_ALG_RSA_PSS(PSA_ALG_SHA_256) == (0x06000300u | 0x09), "PSA numbering");
static_assert(PSA_ALG_RSA_PSS_ANY_SALT(PSA_ALG_SHA_256) == (0x06001300u | 0x09), "PSA numbering");
static_assert(PSA_ALG_ECDSA(PSA_ALG_SHA_256) == (0x06000600u | 0x09), "PSA numbering");
static_assert(PSA_ALG_DETERMINISTIC_ECDSA(PSA_ALG_SHA_256) == (0x06000700u | 0x09),
              "PSA numbering");
