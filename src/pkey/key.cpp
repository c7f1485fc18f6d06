// Key handles and the two bridges between a handle and the backend's key store. A handle keeps
// its own copy of the key in the backend's export encoding and no backend state: every
// operation imports it as a temporary volatile key with exactly the usage and algorithm that one
// backend call needs, and destroys it at once. Keys come in the other way round: the backend
// parses, imports or generates a key, it is exported into a new handle, and destroyed.
#include <stdlib.h>
#include <string.h>

#include "pkey.h"

namespace
{

constexpr uint16_t kTypeRsa = 0x4001;        // PSA_KEY_TYPE_RSA_PUBLIC_KEY
constexpr uint16_t kTypeSecpR1 = 0x4112;     // PSA_KEY_TYPE_ECC_PUBLIC_KEY(SECP_R1)
constexpr uint16_t kTypeMontgomery = 0x4141; // PSA_KEY_TYPE_ECC_PUBLIC_KEY(MONTGOMERY)

static_assert(PSA_KEY_TYPE_RSA_PUBLIC_KEY == kTypeRsa, "PSA key type numbering");
static_assert(PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_SECP_R1) == kTypeSecpR1,
              "PSA key type numbering");
static_assert(PSA_KEY_TYPE_ECC_PUBLIC_KEY(PSA_ECC_FAMILY_MONTGOMERY) == kTypeMontgomery,
              "PSA key type numbering");

// The room an export needs, so that no size query is needed. An RSA structure is bounded by its
// numbers, each at most as long as the modulus: the primes of a valid key may differ in size (a
// 1368-bit and a 680-bit prime make a 2048-bit modulus, and dP and qInv are then as long as the
// larger prime), and the public exponent may be anything below the modulus. Each INTEGER takes
// its tag, a length of up to five bytes and a leading zero byte besides the number; the SEQUENCE
// adds its header and, for a key pair, the version. An RSA key pair whose numbers do not fit is
// not a valid key of its size.
constexpr size_t rsa_export_room(size_t bits, bool private_form)
{
    return 1 + 5 + 3 + (private_form ? 8 : 2) * (1 + 5 + 1 + (bits + 7) / 8);
}

size_t export_room(uint16_t type, size_t bits, bool private_form)
{
    if ((type & kav::kPublicTypeMask) == kTypeRsa) return rsa_export_room(bits, private_form);
    return private_form ? kav::curve_bytes(bits) : 2 * kav::curve_bytes(bits) + 1;
}

// The largest room of any key the kind rule admits (an RSA-4096 key pair); the export goes to a
// wiped stack buffer of this size, and the handle keeps exactly the bytes exported.
constexpr size_t kExportScratch = rsa_export_room(4096, true);

} // namespace

namespace kav
{

bool rsa_size_unsupported(size_t bits, int is_private_structure, int private_key)
{
    if (bits == 0) return false;
    if (private_key != 0 && is_private_structure == 0) return false;
    return bits < 1024 || bits > 4096 || bits % 8 != 0;
}

} // namespace kav

extern "C" {

kav_alg kav_int_pkey_kind(uint16_t key_type, size_t bits)
{
    switch (key_type & kav::kPublicTypeMask) {
    case kTypeRsa:
        return bits >= 1024 && bits <= 4096 && bits % 8 == 0 ? KAV_ALG_RSA : KAV_ALG_NONE;
    case kTypeSecpR1:
        if (bits == 256) return KAV_ALG_P256;
        if (bits == 384) return KAV_ALG_P384;
        if (bits == 521) return KAV_ALG_P521;
        return KAV_ALG_NONE;
    case kTypeMontgomery: return bits == 255 ? KAV_ALG_X25519 : KAV_ALG_NONE;
    default: return KAV_ALG_NONE;
    }
}

kav_status kav_int_pkey_from_backend(uint32_t key_id, int want_private, kav_pkey **out)
{
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;

    kav::KeyAttributes attr;
    psa_status_t st = psa_get_key_attributes(key_id, attr.get());
    if (st != PSA_SUCCESS) return kav_int_from_psa(st);
    const psa_key_type_t type = psa_get_key_type(attr.get());
    const size_t bits = psa_get_key_bits(attr.get());
    const kav_alg kind = kav_int_pkey_kind(type, bits);
    if (kind == KAV_ALG_NONE) return KAV_ERR_UNSUPPORTED;

    const bool private_form = PSA_KEY_TYPE_IS_KEY_PAIR(type) && want_private != 0;
    const size_t capacity = export_room(type, bits, private_form);
    if (capacity > kExportScratch) return KAV_ERR_INTERNAL;

    kav::OwnedKey key;
    key.key = static_cast<kav_pkey *>(kav_int_handle_new(sizeof(kav_pkey)));
    if (key.key == nullptr) return KAV_ERR_MEMORY;

    kav::SecretBuf<kExportScratch> scratch;
    size_t len = 0;
    st = private_form ? psa_export_key(key_id, scratch.data, capacity, &len)
                      : psa_export_public_key(key_id, scratch.data, capacity, &len);
    // Only an RSA key pair with numbers longer than its modulus overflows the room.
    if (st == PSA_ERROR_BUFFER_TOO_SMALL) return KAV_ERR_INVALID_ARGUMENT;
    if (st != PSA_SUCCESS) return kav_int_from_psa(st);
    if (len == 0 || len > capacity) return KAV_ERR_INTERNAL;

    kav::CBlock material;
    if (!material.allocate(len)) return KAV_ERR_MEMORY;
    memcpy(material.get(), scratch.data, len);

    key.key->kind = kind;
    key.key->key_type = private_form ? type : static_cast<uint16_t>(type & kav::kPublicTypeMask);
    key.key->is_private = private_form ? 1 : 0;
    key.key->bits = bits;
    key.key->material_len = len;
    key.key->material = material.release();
    *out = key.release();
    return KAV_OK;
}

kav_status kav_int_pkey_to_backend(const kav_pkey *key, uint32_t alg, uint32_t usage,
                                   uint32_t *key_id)
{
    if (key_id == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *key_id = PSA_KEY_ID_NULL;
    if (key == nullptr) return KAV_ERR_INVALID_ARGUMENT;

    // Hash and message usages go together, so a key imported for one also allows the other.
    if (usage & PSA_KEY_USAGE_SIGN_HASH) usage |= PSA_KEY_USAGE_SIGN_MESSAGE;
    if (usage & PSA_KEY_USAGE_VERIFY_HASH) usage |= PSA_KEY_USAGE_VERIFY_MESSAGE;

    kav::KeyAttributes attr;
    psa_set_key_type(attr.get(), key->key_type);
    psa_set_key_algorithm(attr.get(), alg);
    psa_set_key_usage_flags(attr.get(), usage);
    psa_key_id_t id = PSA_KEY_ID_NULL;
    psa_status_t st = psa_import_key(attr.get(), key->material, key->material_len, &id);
    if (st != PSA_SUCCESS) return kav_int_from_psa(st);
    *key_id = id;
    return KAV_OK;
}

kav_status kav_int_pkey_public_handle(const kav_pkey *key, kav_pkey **out)
{
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (key == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) return KAV_ERR_NOT_READY;

    kav::VolatileKey tmp;
    kav_status st = kav_int_pkey_to_backend(key, 0, PSA_KEY_USAGE_EXPORT, &tmp.id);
    if (st != KAV_OK) return st;
    return kav_int_pkey_from_backend(tmp.id, 0, out);
}

kav_status kav_int_pkey_public_bytes(const kav_pkey *key, uint8_t **out, size_t *out_len)
{
    if (out == nullptr || out_len == nullptr || key == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *out_len = 0;

    if (key->is_private) {
        kav_pkey *pub = nullptr;
        kav_status st = kav_int_pkey_public_handle(key, &pub);
        if (st != KAV_OK) return st;
        if (pub == nullptr) return KAV_ERR_INTERNAL;
        // Take the public handle's material and release the record without it.
        *out = pub->material;
        *out_len = pub->material_len;
        pub->material = nullptr;
        pub->material_len = 0;
        kav_int_handle_free(pub, sizeof *pub);
        return KAV_OK;
    }

    kav::CBlock copy;
    if (!copy.allocate(key->material_len)) return KAV_ERR_MEMORY;
    memcpy(copy.get(), key->material, key->material_len);
    *out_len = key->material_len;
    *out = copy.release();
    return KAV_OK;
}

void kav_int_x25519_keep_original(kav_pkey *key, const uint8_t *original)
{
    if (key == nullptr || original == nullptr) return;
    if (key->kind != KAV_ALG_X25519 || !key->is_private || key->material_len != 32) return;

    // The backend stores X25519 private keys clamped. Keep the caller's bytes when they clamp to
    // what the backend exported, so that a raw export gives back exactly what was supplied.
    kav::SecretBuf<32> clamped;
    memcpy(clamped.data, original, 32);
    clamped.data[0] &= 0xF8;
    clamped.data[31] = static_cast<uint8_t>((clamped.data[31] & 0x3F) | 0x40);
    uint8_t diff = 0;
    for (size_t i = 0; i < 32; i++)
        diff |= static_cast<uint8_t>(clamped.data[i] ^ key->material[i]);
    if (diff == 0) memcpy(key->material, original, 32);
}

void kav_pkey_free(kav_pkey *key)
{
    if (key == nullptr) return;
    kav_secure_zero(key->material, key->material_len);
    free(key->material);
    kav_int_handle_free(key, sizeof *key);
}

kav_alg kav_pkey_type(const kav_pkey *key)
{
    return key != nullptr ? key->kind : KAV_ALG_NONE;
}

size_t kav_pkey_bits(const kav_pkey *key)
{
    return key != nullptr ? key->bits : 0;
}

int kav_pkey_is_private(const kav_pkey *key)
{
    return key != nullptr && key->is_private ? 1 : 0;
}

} // extern "C"
