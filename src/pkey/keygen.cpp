// Key handles made without PEM or DER: generation, the public part, raw import, and raw export.
// The raw encoding is the handle's material encoding in both directions, so a raw export imports
// again unchanged.
#include <string.h>

#include "pkey.h"

namespace
{

// Backend key-pair type and size of each key kind (0 for RSA: import takes it from the key).
struct KindInfo {
    kav_alg kind;
    psa_key_type_t pair_type;
    size_t bits;
};
constexpr KindInfo kKinds[] = {
    {KAV_ALG_RSA, PSA_KEY_TYPE_RSA_KEY_PAIR, 0},
    {KAV_ALG_P256, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1), 256},
    {KAV_ALG_P384, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1), 384},
    {KAV_ALG_P521, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1), 521},
    {KAV_ALG_X25519, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_MONTGOMERY), 255},
};

const KindInfo *kind_info(kav_alg kind)
{
    for (const KindInfo &k : kKinds) {
        if (k.kind == kind) return &k;
    }
    return nullptr;
}

kav_status generate(kav_alg kind, size_t bits, kav_pkey **out)
{
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (!kav_alg_available(kind)) return KAV_ERR_UNSUPPORTED;
    const KindInfo *info = kind_info(kind);
    if (info == nullptr) return KAV_ERR_UNSUPPORTED;
    size_t size = info->bits;
    if (kind == KAV_ALG_RSA) {
        if (bits < 1024 || bits > 4096 || bits % 8 != 0) return KAV_ERR_BAD_LENGTH;
        size = bits;
    } else if (bits != 0 && bits != info->bits) {
        return KAV_ERR_BAD_LENGTH;
    }

    kav::VolatileKey key;
    {
        kav::KeyAttributes attr;
        psa_set_key_type(attr.get(), info->pair_type);
        psa_set_key_bits(attr.get(), size);
        psa_set_key_usage_flags(attr.get(), PSA_KEY_USAGE_EXPORT);
        psa_set_key_algorithm(attr.get(), PSA_ALG_NONE);
        const psa_status_t st = psa_generate_key(attr.get(), &key.id);
        if (st != PSA_SUCCESS) return kav_int_from_psa(st);
    }
    return kav_int_pkey_from_backend(key.id, 1, out);
}

kav_status export_raw(const kav_pkey *key, int public_only, uint8_t *out, size_t out_size,
                      size_t *out_len)
{
    if (out_len != nullptr) *out_len = 0;
    // Readiness first, so a stopped library answers the same whatever the arguments.
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (out_len == nullptr || out == nullptr || key == nullptr) return KAV_ERR_INVALID_ARGUMENT;

    if (!key->is_private || public_only != 0) {
        uint8_t *p = nullptr;
        size_t n = 0;
        const kav_status st = kav_int_pkey_public_bytes(key, &p, &n);
        if (st != KAV_OK) return st;
        kav::CBlock pub;
        pub.adopt(p, n);
        if (out_size < n) return KAV_ERR_BAD_LENGTH;
        memcpy(out, pub.get(), n);
        *out_len = n;
        return KAV_OK;
    }
    if (out_size < key->material_len) return KAV_ERR_BAD_LENGTH;
    memcpy(out, key->material, key->material_len);
    *out_len = key->material_len;
    return KAV_OK;
}

} // namespace

extern "C" {

kav_status kav_int_pkey_import(kav_alg kind, int private_key, const uint8_t *data, size_t data_len,
                               kav_pkey **out)
{
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;
    if (data == nullptr || data_len == 0) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_alg_available(kind)) return KAV_ERR_UNSUPPORTED;
    const KindInfo *info = kind_info(kind);
    if (info == nullptr) return KAV_ERR_UNSUPPORTED;

    kav::VolatileKey key;
    psa_status_t st;
    {
        kav::KeyAttributes attr;
        psa_set_key_type(attr.get(),
                         private_key != 0
                             ? info->pair_type
                             : static_cast<psa_key_type_t>(info->pair_type & kav::kPublicTypeMask));
        psa_set_key_bits(attr.get(), info->bits);
        psa_set_key_usage_flags(attr.get(), PSA_KEY_USAGE_EXPORT);
        psa_set_key_algorithm(attr.get(), PSA_ALG_NONE);
        st = psa_import_key(attr.get(), data, data_len, &key.id);
    }
    if (st != PSA_SUCCESS) {
        if (st == PSA_ERROR_INSUFFICIENT_MEMORY) return KAV_ERR_MEMORY;
        if (kind == KAV_ALG_RSA) {
            int is_private = 0;
            const size_t bits = kav_int_rsa_modulus_bits(data, data_len, 0, &is_private);
            if (kav::rsa_size_unsupported(bits, is_private, private_key))
                return KAV_ERR_UNSUPPORTED;
        }
        return KAV_ERR_INVALID_ARGUMENT;
    }

    const kav_status result = kav_int_pkey_from_backend(key.id, private_key != 0 ? 1 : 0, out);
    if (result == KAV_OK && private_key != 0 && data_len == 32)
        kav_int_x25519_keep_original(*out, data);
    return result;
}

kav_status kav_pkey_generate(kav_alg kind, size_t bits, kav_pkey **out)
{
    kav_int_watch();
    return kav_int_watched_or(generate(kind, bits, out));
}

kav_status kav_pkey_public(const kav_pkey *key, kav_pkey **out)
{
    kav_int_watch();
    return kav_int_watched_or(kav_int_pkey_public_handle(key, out));
}

kav_status kav_pkey_import(kav_alg kind, int private_key, const uint8_t *data, size_t data_len,
                           kav_pkey **out)
{
    kav_int_watch();
    return kav_int_watched_or(kav_int_pkey_import(kind, private_key, data, data_len, out));
}

kav_status kav_pkey_export(const kav_pkey *key, int public_only, uint8_t *out, size_t out_size,
                           size_t *out_len)
{
    kav_int_watch();
    return kav_int_watched_or(export_raw(key, public_only, out, out_size, out_len));
}

} // extern "C"
