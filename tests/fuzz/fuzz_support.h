// What the fuzz targets share: the contract check that ends a run with a message, and the sizes
// a parsed key of each kind must report.
#ifndef KAV_FUZZ_SUPPORT_H
#define KAV_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "kav.h"

namespace kavfuzz
{

[[noreturn]] inline void contract_broken(const char *file, int line, const char *what)
{
    fprintf(stderr, "%s:%d: contract broken: %s\n", file, line, what);
    fflush(stderr);
    abort();
}

// The size in bits that a parsed key of each kind must report.
inline bool bits_fit_kind(kav_alg kind, size_t bits)
{
    switch (kind) {
    case KAV_ALG_RSA: return bits >= 1024 && bits <= 4096 && bits % 8 == 0;
    case KAV_ALG_P256: return bits == 256;
    case KAV_ALG_P384: return bits == 384;
    case KAV_ALG_P521: return bits == 521;
    case KAV_ALG_X25519: return bits == 255;
    default: return false;
    }
}

} // namespace kavfuzz

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) kavfuzz::contract_broken(__FILE__, __LINE__, #cond);                          \
    } while (0)

namespace kavfuzz
{

// Starts the library at the first run of a target; it stays started for the process.
inline void start_library()
{
    static bool started = false;
    if (!started) {
        CHECK(kav_init() == KAV_OK);
        started = true;
    }
}

// The public key as kav_pkey_export gives it.
inline std::vector<uint8_t> raw_public(const kav_pkey *key)
{
    std::vector<uint8_t> out(8192);
    size_t n = 0;
    CHECK(kav_pkey_export(key, 1, out.data(), out.size(), &n) == KAV_OK);
    out.resize(n);
    return out;
}

} // namespace kavfuzz

#endif // KAV_FUZZ_SUPPORT_H
