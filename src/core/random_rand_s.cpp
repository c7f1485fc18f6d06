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

size_t kav::core::os_random_request_max()
{
    return sizeof(unsigned int);
}

// As many of the word's bytes as are wanted, in the order in which they lie in memory; the word
// is wiped before it goes out of scope.
long kav::core::os_random_request(uint8_t *out, size_t want)
{
    unsigned int word = 0;
    const bool ok = rand_s(&word) == 0;
    if (ok) memcpy(out, &word, want);
    kav_secure_zero(&word, sizeof word);
    return ok ? static_cast<long>(want) : -1;
}

#endif
