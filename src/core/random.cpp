// The random source: the kernel's getrandom(2), read in large requests. Failure is reported,
// never weak bytes. Two roads lead here: kav_random_bytes for callers, and the backend's external
// random hook for every random byte the backend draws.
#include <errno.h>
#include <stdint.h>
#include <sys/random.h>

#include "../backend/backend.h"
#include "kav_int.h"

namespace
{

int g_random_fail; // while set, every request to the source fails at once

// Requests of up to 1 MiB: the kernel's cost per call is paid once per MiB, and each call stays
// short (a signal arriving during a long one cuts it short, which is continued below).
constexpr size_t kRequestBytes = size_t(1) << 20;

// Fills out completely or reports failure. A request cut short (the kernel may return fewer
// bytes than asked above 256 when a signal arrives) continues where it stopped; an interrupted
// call (EINTR) is made again; any other error, or a call that returns nothing, is a failure.
bool fill_from_os(uint8_t *out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        if (g_random_fail) return false;
        size_t want = len - done < kRequestBytes ? len - done : kRequestBytes;
        ssize_t got = getrandom(out + done, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || static_cast<size_t>(got) > want) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

extern "C" const char *kav_int_random_backend(void)
{
    return "getrandom";
}

extern "C" kav_status kav_random_bytes(uint8_t *out, size_t len)
{
    if (len == 0) return KAV_OK;
    if (out == nullptr) return KAV_ERR_INVALID_ARGUMENT;
    if (!kav_int_ready()) {
        kav_secure_zero(out, len);
        return KAV_ERR_NOT_READY;
    }
    if (g_random_fail || !fill_from_os(out, len)) {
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
    if (g_random_fail || !fill_from_os(output, output_size)) {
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
