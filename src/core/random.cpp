// The random source: the operating system's (core/platform.h names which one each platform
// uses), read in requests of its own size. Failure is reported, never weak bytes. Two roads lead
// here: kav_random_bytes for callers, and the backend's external random hook for every random byte
// the backend draws.
#include <stdint.h>

#include "../backend/backend.h"
#include "kav_int.h"
#include "platform.h"

namespace
{

int g_random_fail; // while set, every request to the source fails at once

// Fills out completely or reports failure. A request that delivers less than it asked for (a
// signal cut it short) continues where it stopped, an interrupted one is made again; a refused
// request fails the whole fill.
bool fill_from_os(uint8_t *out, size_t len)
{
    if (g_random_fail) return false;
    const size_t most = kav::core::os_random_request_max();
    size_t done = 0;
    while (done < len) {
        const size_t want = len - done < most ? len - done : most;
        const long got = kav::core::os_random_request(out + done, want);
        if (got == 0) continue;
        if (got < 0 || static_cast<size_t>(got) > want) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

extern "C" const char *kav_int_random_backend(void)
{
    return kav::core::os_random_name();
}

extern "C" kav_status kav_random_bytes(uint8_t *out, size_t len)
{
    if (len == 0) return KAV_OK;
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) {
        kav_secure_zero(out, len);
        return KAV_ERR_NOT_READY;
    }
    if (!fill_from_os(out, len)) {
        kav_secure_zero(out, len); // the bytes already filled go too
        return KAV_ERR_ENTROPY;
    }
    return KAV_OK;
}

extern "C" psa_status_t
mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t *context, uint8_t *output,
                                size_t output_size, size_t *output_length)
{
    (void)context;
    *output_length = 0;
    if (!fill_from_os(output, output_size)) {
        kav_int_random_failed();
        return PSA_ERROR_INSUFFICIENT_ENTROPY;
    }
    *output_length = output_size;
    return PSA_SUCCESS;
}

extern "C" void kav_int_random_fail(int on)
{
    g_random_fail = on != 0;
}

// No scriptable failures on this system's source: the two hooks report that they are not
// available.
extern "C" int kav_int_random_enosys(int on)
{
    (void)on;
    return 0;
}

extern "C" int kav_int_random_script(const int *steps, int count)
{
    (void)steps;
    (void)count;
    return -1;
}
