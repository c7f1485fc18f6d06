// Linux's random source: the kernel's getrandom(2), read in large requests. Built unless
// KAV_RANDOM_GETENTROPY asks for getentropy instead (random_getentropy.cpp).
#if defined(__linux__) && !defined(KAV_RANDOM_GETENTROPY)

#include <errno.h>
#include <sys/random.h>

#include "platform.h"

const char *kav::core::os_random_name()
{
    return "getrandom";
}

// Requests of up to 1 MiB: the kernel's cost per call is paid once per MiB, and each call stays
// short (a signal arriving during a long one cuts it short, and the rest is asked for again).
size_t kav::core::os_random_request_max()
{
    return size_t(1) << 20;
}

// A call that returns nothing, or an error other than an interruption, is a refusal.
long kav::core::os_random_request(uint8_t *out, size_t want)
{
    ssize_t got = getrandom(out, want, 0);
    if (got < 0 && errno == EINTR) return 0;
    return got > 0 ? static_cast<long>(got) : -1;
}

#endif
