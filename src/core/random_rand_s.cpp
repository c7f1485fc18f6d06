// Windows' random source: the C runtime's rand_s, one 32-bit word per request (from the system's
// cryptographic generator, RtlGenRandom).
#if defined(_WIN32)

// stdlib.h declares rand_s only when asked for it before its first inclusion.
#define _CRT_RAND_S
#include <stdlib.h>
#include <string.h>

#include "kav.h"
#include "platform.h"

const char *kav::core::os_random_name()
{
    return "rand_s";
}

// From each word, as many of its bytes as are still needed, in the order in which they lie in
// memory; the word itself is wiped before it goes out of scope.
bool kav::core::os_random_fill(uint8_t *out, size_t len)
{
    size_t done = 0;
    bool ok = true;
    unsigned int word = 0;
    while (done < len) {
        if (rand_s(&word) != 0) {
            ok = false;
            break;
        }
        size_t take = len - done < sizeof word ? len - done : sizeof word;
        memcpy(out + done, &word, take);
        done += take;
    }
    kav_secure_zero(&word, sizeof word);
    return ok;
}

#endif
