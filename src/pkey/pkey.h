// Internal to the public-key operations: the key handle record and the helpers its operations
// share.
#ifndef KAV_PKEY_PKEY_H
#define KAV_PKEY_PKEY_H

#include <stddef.h>
#include <stdint.h>

#include "../core/scope.h"
#include "kav.h"
#include "kav_int.h"

// One key. The material is the key in the backend's export encoding (PKCS#1 DER for RSA, the
// scalar or the uncompressed point for the NIST curves, 32 bytes for X25519), in a C-heap buffer
// the handle owns. Nothing changes a record after it is made.
struct kav_pkey {
    kav_alg kind;      // KAV_ALG_RSA ... KAV_ALG_X25519
    uint16_t key_type; // PSA key type of the material
    int is_private;
    size_t bits;
    uint8_t *material;
    size_t material_len;
};

namespace kav
{

// A key handle owned by the current scope: freed at exit unless released to the caller.
struct OwnedKey {
    kav_pkey *key = nullptr;
    OwnedKey() = default;
    ~OwnedKey() { kav_pkey_free(key); }
    OwnedKey(const OwnedKey &) = delete;
    OwnedKey &operator=(const OwnedKey &) = delete;
    kav_pkey *release()
    {
        kav_pkey *k = key;
        key = nullptr;
        return k;
    }
};

// Mask that turns a key-pair type into the matching public-key type.
constexpr uint16_t kPublicTypeMask = 0xCFFF;

inline bool is_ec_kind(kav_alg kind)
{
    return kind == KAV_ALG_P256 || kind == KAV_ALG_P384 || kind == KAV_ALG_P521;
}

// Bytes of a curve element (scalar, coordinate, shared secret) for a size in bits.
inline size_t curve_bytes(size_t bits)
{
    return (bits + 7) / 8;
}

// The status of a refused import of parsed or raw key bytes into the backend's key store.
inline kav_status refused_import_status(psa_status_t st)
{
    return st == PSA_ERROR_INSUFFICIENT_MEMORY ? KAV_ERR_MEMORY : KAV_ERR_INVALID_ARGUMENT;
}

// Whether the RSA size test turns a refused RSA key into KAV_ERR_UNSUPPORTED: a modulus size was
// found, it is outside what the build supports, and the caller asked for any key or the size came
// from a private structure.
bool rsa_size_unsupported(size_t bits, int is_private_structure, int private_key);

} // namespace kav

#endif // KAV_PKEY_PKEY_H
