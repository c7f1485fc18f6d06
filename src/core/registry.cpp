// The algorithm registry: one numbering of algorithms for the C API, the R routines and the
// function table.
#include <string.h>

#include "kav_int.h"

namespace
{

struct AlgEntry {
    kav_alg id;
    const char *name;
    size_t digest_size;
    uint32_t psa_hash;
};

// In the order the name lookup walks them.
constexpr AlgEntry kAlgs[] = {
    {KAV_ALG_SHA1, "sha1", 20, 0x02000005u},
    {KAV_ALG_SHA256, "sha256", 32, 0x02000009u},
    {KAV_ALG_SHA384, "sha384", 48, 0x0200000Au},
    {KAV_ALG_SHA512, "sha512", 64, 0x0200000Bu},
    {KAV_ALG_AES_GCM, "aes-gcm", 0, 0},
    {KAV_ALG_RSA_OAEP, "rsa-oaep", 0, 0},
    {KAV_ALG_RSA_PKCS1V15_CRYPT, "rsa-pkcs1v15-crypt", 0, 0},
    {KAV_ALG_RSA, "rsa", 0, 0},
    {KAV_ALG_RSA_PKCS1V15_SIGN, "rsa-pkcs1v15-sign", 0, 0},
    {KAV_ALG_RSA_PSS, "rsa-pss", 0, 0},
    {KAV_ALG_P256, "p256", 0, 0},
    {KAV_ALG_P384, "p384", 0, 0},
    {KAV_ALG_P521, "p521", 0, 0},
    {KAV_ALG_X25519, "x25519", 0, 0},
    {KAV_ALG_ECDH, "ecdh", 0, 0},
    {KAV_ALG_ECDSA, "ecdsa", 0, 0},
    {KAV_ALG_ECDSA_DETERMINISTIC, "ecdsa-deterministic", 0, 0},
    {KAV_ALG_RSA_PSS_ANY_SALT, "rsa-pss-any-salt", 0, 0},
};
static_assert(sizeof kAlgs / sizeof kAlgs[0] == 18, "18 known identifiers");

const AlgEntry *find(kav_alg alg)
{
    if (alg == KAV_ALG_NONE) return nullptr;
    for (const AlgEntry &e : kAlgs) {
        if (e.id == alg) return &e;
    }
    return nullptr;
}

} // namespace

extern "C" const char *kav_alg_name(kav_alg alg)
{
    const AlgEntry *e = find(alg);
    return e ? e->name : nullptr;
}

extern "C" kav_alg kav_alg_by_name(const char *name)
{
    if (name == nullptr) return KAV_ALG_NONE;
    for (const AlgEntry &e : kAlgs) {
        if (strcmp(e.name, name) == 0) return e.id;
    }
    return KAV_ALG_NONE;
}

extern "C" size_t kav_alg_size(kav_alg alg)
{
    const AlgEntry *e = find(alg);
    return e ? e->digest_size : 0;
}

extern "C" int kav_alg_available(kav_alg alg)
{
    return find(alg) != nullptr;
}

extern "C" int kav_int_digest_available(kav_alg alg)
{
    return kav_int_psa_hash(alg) != 0;
}

extern "C" uint32_t kav_int_psa_hash(kav_alg alg)
{
    const AlgEntry *e = find(alg);
    return e ? e->psa_hash : 0;
}

// MD5 is known to the digest functions alone. It stays out of the table above, so the registry's
// names, sizes and availability, and every HMAC, PBKDF2 and signature check built on them, do
// not know it.
extern "C" uint32_t kav_int_hash_psa(kav_alg alg)
{
    return alg == KAV_ALG_MD5 ? 0x02000003u : kav_int_psa_hash(alg);
}

extern "C" size_t kav_int_hash_size(kav_alg alg)
{
    return alg == KAV_ALG_MD5 ? KAV_MD5_SIZE : kav_alg_size(alg);
}
