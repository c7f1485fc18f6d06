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

const char *kav::core::os_random_name()
{
    return "getentropy";
}

size_t kav::core::os_random_request_max()
{
    return 256; // the most one call may ask for
}

long kav::core::os_random_request(uint8_t *out, size_t want)
{
    if (getentropy(out, want) == 0) return static_cast<long>(want);
    return errno == EINTR ? 0 : -1;
}

#endif
