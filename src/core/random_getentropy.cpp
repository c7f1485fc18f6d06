// The random source of macOS and the other Unix systems: getentropy(3), which fills at most 256
// bytes per call, all of them or none. glibc has it too: on Linux a build with
// KAV_RANDOM_GETENTROPY defined uses it in place of getrandom, so that this file is built and
// tested where the suite runs.
#if (!defined(__linux__) && !defined(_WIN32)) || defined(KAV_RANDOM_GETENTROPY)

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include "platform.h"

namespace
{

constexpr size_t kRequestBytes = 256; // the most one call may ask for

} // namespace

const char *kav::core::os_random_name()
{
    return "getentropy";
}

// An interrupted call is made again; any other failure ends the request.
bool kav::core::os_random_fill(uint8_t *out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        size_t want = len - done < kRequestBytes ? len - done : kRequestBytes;
        if (getentropy(out + done, want) != 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += want;
    }
    return true;
}

#endif
