// Handle blocks with the live-context count, the allocation-failure countdown, and the two
// failure flags with which operations report failures that the backend reports vaguely.
#include <stdint.h>
#include <stdlib.h>

#include "../backend/backend.h"
#include "fault.h"
#include "kav_int.h"

namespace
{

int32_t g_live;      // handle blocks allocated and not yet released
int32_t g_countdown; // 0 = off; the point that brings it from 1 to 0 fails
int g_memory_failed;
int g_random_failed;

} // namespace

namespace kav
{
namespace core
{

bool alloc_point_fails()
{
    if (g_countdown <= 0) return false;
    return --g_countdown == 0;
}

void memory_failed()
{
    g_memory_failed = 1;
}

} // namespace core
} // namespace kav

extern "C" void *kav_int_handle_new(size_t size)
{
    if (kav::core::alloc_point_fails()) {
        kav::core::memory_failed();
        return nullptr;
    }
    // Handle blocks come from the C heap directly: they are not backend memory, so they stay out
    // of the allocation statistics and the residue watch.
    void *block = calloc(1, size);
    if (block == nullptr) {
        kav::core::memory_failed();
        return nullptr;
    }
    g_live++;
    return block;
}

extern "C" void kav_int_handle_free(void *block, size_t size)
{
    if (block == nullptr) return;
    if (size != 0) mbedtls_platform_zeroize(block, size);
    free(block);
    g_live--;
}

extern "C" void kav_int_live_add(int delta)
{
    g_live += delta;
}

extern "C" int kav_int_live_contexts(void)
{
    return g_live;
}

extern "C" void kav_int_alloc_fail_at(int n)
{
    g_countdown = n < 0 ? 0 : n;
}

extern "C" int kav_int_alloc_fail_pending(void)
{
    return g_countdown;
}

extern "C" int kav_int_step(int psa_status)
{
    if (g_countdown <= 0) return psa_status;
    g_countdown--;
    // A step that already failed at the failing tick keeps its own status; the injected
    // failure is spent without effect.
    if (g_countdown == 0 && psa_status == 0) {
        g_memory_failed = 1;
        return -141; // PSA_ERROR_INSUFFICIENT_MEMORY
    }
    return psa_status;
}

extern "C" void kav_int_watch(void)
{
    g_memory_failed = 0;
    g_random_failed = 0;
}

extern "C" kav_status kav_int_watched_or(kav_status status)
{
    if (status == KAV_OK) return status;
    if (g_memory_failed) return KAV_ERR_MEMORY;
    if (g_random_failed) return KAV_ERR_ENTROPY;
    return status;
}

extern "C" void kav_int_random_failed(void)
{
    g_random_failed = 1;
}
