/*
 * What fiat-crypto's x86-64 variant of the P-256 field arithmetic (fiat/p256_64_msvc.h) takes
 * from MSVC's <intrin.h>, for GCC and Clang: the add-with-carry and subtract-with-borrow
 * intrinsics (which these compilers have too, in <x86intrin.h>, with unsigned long long where
 * fiat passes uint64_t) and the 64 x 64 -> 128-bit product. Only p256_driver.c includes it, as
 * <intrin.h> found first on its include path.
 */
#ifndef KAV_P256_INTRIN_H
#define KAV_P256_INTRIN_H

#include <stdint.h>
#include <x86intrin.h>

__extension__ typedef unsigned __int128 kav_p256_u128;

static inline uint64_t kav_p256_umul128(uint64_t a, uint64_t b, uint64_t *hi)
{
    const kav_p256_u128 p = (kav_p256_u128)a * b;
    *hi = (uint64_t)(p >> 64);
    return (uint64_t)p;
}

static inline unsigned char kav_p256_addcarry_u64(unsigned char c, uint64_t a, uint64_t b,
                                                  uint64_t *out)
{
    unsigned long long r;
    c = _addcarry_u64(c, a, b, &r);
    *out = r;
    return c;
}

static inline unsigned char kav_p256_subborrow_u64(unsigned char c, uint64_t a, uint64_t b,
                                                   uint64_t *out)
{
    unsigned long long r;
    c = _subborrow_u64(c, a, b, &r);
    *out = r;
    return c;
}

#define _umul128 kav_p256_umul128
#define _addcarry_u64 kav_p256_addcarry_u64
#define _subborrow_u64 kav_p256_subborrow_u64

#endif /* KAV_P256_INTRIN_H */
