// Library lifecycle: the nesting count of starts, the generation that lets digest, HMAC and AES
// handles notice that the backend they were made with has been stopped, and the information
// record.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../backend/backend.h"
#include "fault.h"
#include "kav_int.h"

// The record crosses the ABI: its layout is fixed on 64-bit platforms.
static_assert(sizeof(void *) != 8 || sizeof(kav_info) == 48, "kav_info is 48 bytes");
static_assert(offsetof(kav_info, struct_size) == 0, "kav_info layout");
static_assert(offsetof(kav_info, abi_version) == 4, "kav_info layout");
static_assert(sizeof(void *) != 8 || offsetof(kav_info, backend_name) == 8, "kav_info layout");
static_assert(sizeof(void *) != 8 || offsetof(kav_info, backend_version) == 16, "kav_info layout");
static_assert(sizeof(void *) != 8 || offsetof(kav_info, random_backend) == 24, "kav_info layout");
static_assert(sizeof(void *) != 8 || offsetof(kav_info, hardware_acceleration) == 32,
              "kav_info layout");
static_assert(sizeof(void *) != 8 || offsetof(kav_info, aes_implementation) == 40,
              "kav_info layout");

namespace
{

uint32_t g_init_count; // starts not yet matched by a shutdown
int32_t g_generation;  // advanced each time the count falls to zero

// The caller's record may be shorter than kav_info: fields are written one by one, each only
// when the caller's size covers it, and never through a full-record access.
template <class T> void put_field(kav_info *info, size_t offset, T value)
{
    memcpy(reinterpret_cast<unsigned char *>(info) + offset, &value, sizeof value);
}

const char *aes_implementation_name(int imp)
{
    switch (imp) {
    case 0: return "software";
    case 1: return "aesce";
    case 2:
    case 3: return "aesni";
    default: return "unknown";
    }
}

} // namespace

extern "C" kav_status kav_init(void)
{
    if (g_init_count != 0) {
        if (g_init_count == UINT32_MAX) return KAV_ERR_INTERNAL;
        g_init_count++;
        return KAV_OK;
    }
    psa_status_t st = psa_crypto_init();
    if (st != PSA_SUCCESS) return kav_int_from_psa(st);
    g_init_count = 1;
    return KAV_OK;
}

extern "C" kav_status kav_shutdown(void)
{
    if (g_init_count == 0) return KAV_ERR_INVALID_ARGUMENT;
    if (--g_init_count == 0) {
        mbedtls_psa_crypto_free();
        kav::core::release_kept_blocks();
        // Unsigned arithmetic: the generation wraps instead of overflowing.
        g_generation = static_cast<int32_t>(static_cast<uint32_t>(g_generation) + 1u);
    }
    return KAV_OK;
}

extern "C" int kav_int_ready(void)
{
    return g_init_count != 0;
}

extern "C" int kav_int_generation(void)
{
    return g_generation;
}

extern "C" int kav_int_current(int generation)
{
    return g_init_count != 0 && generation == g_generation;
}

extern "C" kav_status kav_get_info(kav_info *info)
{
    if (info == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    const uint32_t size = info->struct_size;
    if (size < offsetof(kav_info, hardware_acceleration)) return KAV_ERR_ABI;

    put_field<uint32_t>(info, offsetof(kav_info, abi_version), KAV_ABI_VERSION);
    put_field<const char *>(info, offsetof(kav_info, backend_name), kav_backend_name());
    put_field<const char *>(info, offsetof(kav_info, backend_version), kav_backend_version());
    put_field<const char *>(info, offsetof(kav_info, random_backend), kav_int_random_backend());
    if (size < offsetof(kav_info, hardware_acceleration) + sizeof(uint32_t)) return KAV_OK;

    const int imp = kav_backend_aes_implementation();
    put_field<uint32_t>(info, offsetof(kav_info, hardware_acceleration),
                        (imp >= 1 && imp <= 3) ? 1u : 0u);
    if (size < sizeof(kav_info)) return KAV_OK;

    put_field<const char *>(info, offsetof(kav_info, aes_implementation),
                            aes_implementation_name(kav_backend_aes_implementation()));
    return KAV_OK;
}
