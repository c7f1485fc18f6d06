// Buffer utilities: constant-time comparison, wiping the optimiser cannot remove, and the two
// overlap tests with which the cipher operations refuse partly aliased buffers.
#include <stdint.h>

#include "../backend/backend.h"
#include "kav_int.h"

extern "C" int kav_equal(const uint8_t *a, const uint8_t *b, size_t len)
{
    if (len == 0) return 1;
    if (a == nullptr || b == nullptr) return 0;
    return mbedtls_ct_memcmp(a, b, len) == 0;
}

extern "C" void kav_secure_zero(void *p, size_t len)
{
    if (p == nullptr || len == 0) return;
    mbedtls_platform_zeroize(p, len);
}

extern "C" int kav_int_spans_overlap(const void *a, size_t a_len, const void *b, size_t b_len)
{
    if (a == nullptr || b == nullptr || a_len == 0 || b_len == 0) return 0;
    uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    // Differences instead of end addresses: a span that ends at the top of the address space
    // must not wrap around.
    if (pa < pb) return pb - pa < a_len;
    return pa - pb < b_len;
}

extern "C" int kav_int_overlaps(const void *in, const void *out, size_t len)
{
    if (in == nullptr || out == nullptr || len == 0) return 0;
    uintptr_t pi = reinterpret_cast<uintptr_t>(in), po = reinterpret_cast<uintptr_t>(out);
    if (pi == po) return 0; // exactly in place is allowed
    if (pi < po) return po - pi < len;
    return pi - po < len;
}
