// libFuzzer target over the certificate walk. The first input byte, modulo 2, says what the rest
// is fed to:
//   mode 0  kav_int_pkey_parse_cert (PEM or DER)
//   mode 1  kav_int_cert_spki on the bytes as DER
// A key that a certificate gives is public, of a kind and size kavelin has, and is the key that
// kav_pkey_parse gives for the SubjectPublicKeyInfo the walk found. For DER input (no BEGIN line)
// the two entry points must agree: the parse refuses exactly what the walk refuses, and
// otherwise answers as kav_pkey_parse does for the SubjectPublicKeyInfo. Besides what the
// sanitizers see, each mode abort()s when the contract is broken, and no run may leave a key
// handle behind.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kav.h"
#include "fuzz_support.h"
#include "kav_int.h"

using kavfuzz::bits_fit_kind;
using kavfuzz::raw_public;

namespace
{

bool has_begin_line(const uint8_t *in, size_t len)
{
    static const char kBegin[] = "-----BEGIN ";
    const size_t n = sizeof kBegin - 1;
    for (size_t i = 0; i + n <= len; i++)
        if (memcmp(in + i, kBegin, n) == 0) return true;
    return false;
}

// The walk on DER bytes: the key it finds lies inside them and is a SEQUENCE.
bool walk(const uint8_t *in, size_t len, const uint8_t **spki, size_t *spki_len)
{
    *spki = reinterpret_cast<const uint8_t *>(1);
    *spki_len = 1;
    if (kav_int_cert_spki(in, len, spki, spki_len) == 0) {
        CHECK(*spki == nullptr && *spki_len == 0);
        return false;
    }
    CHECK(*spki != nullptr && *spki >= in && *spki_len >= 2);
    CHECK(*spki_len <= static_cast<size_t>(in + len - *spki));
    CHECK((*spki)[0] == 0x30);
    return true;
}

void fuzz_cert(const uint8_t *in, size_t len)
{
    static char not_a_key;
    kav_pkey *key = reinterpret_cast<kav_pkey *>(&not_a_key);
    const kav_status st = kav_int_pkey_parse_cert(in, len, &key);
    if (st != KAV_OK) {
        CHECK(key == nullptr);
        CHECK(st == KAV_ERR_INVALID_ARGUMENT || st == KAV_ERR_UNSUPPORTED);
    } else {
        CHECK(key != nullptr);
        CHECK(kav_pkey_is_private(key) == 0);
        const kav_alg kind = kav_pkey_type(key);
        CHECK(kind >= KAV_ALG_RSA && kind <= KAV_ALG_X25519);
        CHECK(bits_fit_kind(kind, kav_pkey_bits(key)));
    }

    if (len > 0 && !has_begin_line(in, len)) {
        const uint8_t *spki = nullptr;
        size_t spki_len = 0;
        if (!walk(in, len, &spki, &spki_len)) {
            CHECK(st == KAV_ERR_INVALID_ARGUMENT);
        } else {
            kav_pkey *direct = nullptr;
            const kav_status st2 = kav_pkey_parse(spki, spki_len, 0, &direct);
            CHECK(st2 == st);
            if (st == KAV_OK) {
                CHECK(kav_pkey_type(direct) == kav_pkey_type(key));
                CHECK(raw_public(direct) == raw_public(key));
            }
            kav_pkey_free(direct);
        }
    }
    kav_pkey_free(key);
}

void fuzz_walk(const uint8_t *in, size_t len)
{
    const uint8_t *spki = nullptr;
    size_t spki_len = 0;
    walk(in, len, &spki, &spki_len);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (kav_init() != KAV_OK) {
        fprintf(stderr, "cert_parse_fuzz: kav_init failed\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const int mode = data[0] & 1;
    // A copy of exactly the rest, so that the sanitizers see any read past its end.
    std::vector<uint8_t> rest(data + 1, data + size);
    const int live = kav_int_live_contexts();
    if (mode == 0) {
        fuzz_cert(rest.data(), rest.size());
    } else {
        fuzz_walk(rest.data(), rest.size());
    }
    if (kav_int_live_contexts() != live) {
        fprintf(stderr, "cert_parse_fuzz: mode %d left %d handle(s) behind\n", mode,
                kav_int_live_contexts() - live);
        abort();
    }
    return 0;
}
