// Linux's random source: the kernel's getrandom(2), read in large requests. Built unless
// KAV_RANDOM_GETENTROPY asks for getentropy instead (random_getentropy.cpp).
#if defined(__linux__) && !defined(KAV_RANDOM_GETENTROPY)

#include <errno.h>
#include <sys/random.h>

#include "platform.h"

namespace
{

// Requests of up to 1 MiB: the kernel's cost per call is paid once per MiB, and each call stays
// short (a signal arriving during a long one cuts it short, which is continued below).
constexpr size_t kRequestBytes = size_t(1) << 20;

} // namespace

const char *kav::core::os_random_name()
{
    return "getrandom";
}

// A request cut short (the kernel may return fewer bytes than asked above 256 when a signal
// arrives) continues where it stopped; an interrupted call (EINTR) is made again; any other error,
// or a call that returns nothing, is a failure.
bool kav::core::os_random_fill(uint8_t *out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        size_t want = len - done < kRequestBytes ? len - done : kRequestBytes;
        ssize_t got = getrandom(out + done, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || static_cast<size_t>(got) > want) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

#endif
