// libFuzzer target over key parsing. The first input byte, modulo 4 (so that every mutation of
// it still picks a mode), says what the rest is fed to:
//   mode 0  kav_pkey_parse(private_key = 0)
//   mode 1  kav_pkey_parse(private_key = 1); a key it gives must come out of mode 0 as well
//   mode 2  kav_int_pem_begin at every line start, and the block choice built on it
//   mode 3  the DER walks: kav_int_rsa_modulus_bits, kav_int_x25519_pkcs8_key,
//           kav_int_is_rsa_alg_id
// A key parsed in mode 0 or 1 must also survive kav_pkey_write as PKCS#8 DER and a second
// parse. Besides what the sanitizers see, each mode checks the documented contract and
// abort()s when it is broken, and no run may leave a key handle behind.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../../src/core/pem.h"
#include "kav.h"
#include "fuzz_support.h"
#include "kav_int.h"

using kavfuzz::bits_fit_kind;

namespace
{

// The raw key (or its public part) as kav_pkey_export gives it.
std::vector<uint8_t> raw_key(const kav_pkey *key, int public_only)
{
    std::vector<uint8_t> out(8192);
    size_t n = 0;
    CHECK(kav_pkey_export(key, public_only, out.data(), out.size(), &n) == KAV_OK);
    CHECK(n > 0 && n <= out.size());
    out.resize(n);
    return out;
}

// A parsed key written as PKCS#8 DER parses again into the same key.
void check_round_trip(const kav_pkey *key, int private_key)
{
    std::vector<uint8_t> der(16384);
    size_t der_len = 0;
    CHECK(kav_pkey_write(key, KAV_PKEY_FORMAT_PKCS8_DER, 0, der.data(), der.size(), &der_len) ==
          KAV_OK);
    CHECK(der_len > 0 && der_len <= der.size());
    der.resize(der_len);
    kav_pkey *again = nullptr;
    CHECK(kav_pkey_parse(der.data(), der.size(), private_key, &again) == KAV_OK);
    CHECK(kav_pkey_type(again) == kav_pkey_type(key));
    CHECK(kav_pkey_bits(again) == kav_pkey_bits(key));
    CHECK(kav_pkey_is_private(again) == kav_pkey_is_private(key));
    CHECK(raw_key(again, 0) == raw_key(key, 0));
    kav_pkey_free(again);
}

void fuzz_parse(const uint8_t *in, size_t len, int private_key)
{
    // A handle pointer that is not null on entry must be cleared by a failing call.
    static char not_a_key;
    kav_pkey *key = reinterpret_cast<kav_pkey *>(&not_a_key);
    kav_status st = kav_pkey_parse(in, len, private_key, &key);
    if (st != KAV_OK) {
        CHECK(key == nullptr);
        // Nothing here injects failures, so a refusal is about the input: malformed, encrypted
        // or of the wrong kind (INVALID_ARGUMENT), or another algorithm or size (UNSUPPORTED).
        CHECK(st == KAV_ERR_INVALID_ARGUMENT || st == KAV_ERR_UNSUPPORTED);
        return;
    }
    CHECK(key != nullptr);
    kav_alg kind = kav_pkey_type(key);
    CHECK(kind >= KAV_ALG_RSA && kind <= KAV_ALG_X25519);
    CHECK(bits_fit_kind(kind, kav_pkey_bits(key)));
    CHECK(kav_pkey_is_private(key) == private_key);
    check_round_trip(key, private_key);
    if (private_key) {
        // Any key is accepted without the flag: the same input gives the same key, public.
        kav_pkey *pub = nullptr;
        CHECK(kav_pkey_parse(in, len, 0, &pub) == KAV_OK);
        CHECK(kav_pkey_type(pub) == kind && kav_pkey_bits(pub) == kav_pkey_bits(key));
        CHECK(kav_pkey_is_private(pub) == 0);
        CHECK(raw_key(pub, 0) == raw_key(key, 1));
        kav_pkey_free(pub);
    }
    kav_pkey_free(key);
}

bool blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

void fuzz_pem_begin(const uint8_t *in, size_t len)
{
    static const char kBegin[] = "-----BEGIN ";
    const size_t begin_len = sizeof kBegin - 1;
    bool any_begin = false;
    for (size_t pos = 0; pos <= len;) {
        size_t begin = SIZE_MAX;
        const uint8_t *label = nullptr;
        size_t label_len = SIZE_MAX;
        if (kav_int_pem_begin(in, len, pos, &begin, &label, &label_len) == 1) {
            any_begin = true;
            // The BEGIN marker lies inside the input, after nothing but blanks from pos.
            CHECK(begin >= pos && begin <= len && len - begin >= begin_len);
            for (size_t i = pos; i < begin; i++)
                CHECK(blank(in[i]));
            CHECK(memcmp(in + begin, kBegin, begin_len) == 0);
            // The label follows the marker, inside the input and on the same line.
            CHECK(label != nullptr && label >= in + begin + begin_len && label <= in + len);
            CHECK(label_len <= static_cast<size_t>(in + len - label));
            CHECK(memchr(label, '\n', label_len) == nullptr);
        }
        const void *nl = pos < len ? memchr(in + pos, '\n', len - pos) : nullptr;
        if (nl == nullptr) break;
        pos = static_cast<size_t>(static_cast<const uint8_t *>(nl) - in) + 1;
    }
    // A chosen block starts at a BEGIN marker and ends after END hyphens or at the end of the
    // input; with the fallback, there is one exactly when some line start holds a marker.
    static const char *const kLabels[] = {"PRIVATE KEY", "CERTIFICATE"};
    for (bool fallback : {true, false}) {
        const kav::pem::Choice c = kav::pem::choose(in, len, kLabels, 2, fallback);
        CHECK(c.any_begin == any_begin);
        CHECK(!c.found || c.any_begin);
        if (fallback) CHECK(c.found == any_begin);
        if (!c.found) continue;
        CHECK(c.start < c.end && c.end <= len && len - c.start >= begin_len);
        CHECK(memcmp(in + c.start, kBegin, begin_len) == 0);
        CHECK(c.end == len ||
              (c.end - c.start >= begin_len + 14 && memcmp(in + c.end - 5, "-----", 5) == 0));
    }
}

void fuzz_der_walks(const uint8_t *in, size_t len)
{
    for (int depth = 0; depth <= 2; depth++) {
        int is_private = -1;
        size_t bits = kav_int_rsa_modulus_bits(in, len, depth, &is_private);
        // A modulus is never longer than the input it was read from.
        if (bits != 0) {
            CHECK(bits <= 8 * len);
            CHECK(is_private == 0 || is_private == 1);
        }
    }

    const uint8_t *x = kav_int_x25519_pkcs8_key(in, len);
    if (x != nullptr) CHECK(len >= 32 && x >= in && x <= in + len - 32);

    // The algorithm-identifier test takes a cursor; it must stay inside the buffer.
    std::vector<unsigned char> copy(in, in + len);
    unsigned char *p = copy.data();
    unsigned char *const start = p;
    const unsigned char *end = start + copy.size();
    int is_rsa = kav_int_is_rsa_alg_id(&p, end);
    CHECK(p >= start && p <= end);
    if (is_rsa == 1) CHECK(p > start);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (kav_init() != KAV_OK) {
        fprintf(stderr, "pkey_parse_fuzz: kav_init failed\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const int mode = data[0] & 3;
    const uint8_t *in = data + 1;
    const size_t len = size - 1;

    const int live = kav_int_live_contexts();
    switch (mode) {
    case 0: fuzz_parse(in, len, 0); break;
    case 1: fuzz_parse(in, len, 1); break;
    case 2: fuzz_pem_begin(in, len); break;
    case 3: fuzz_der_walks(in, len); break;
    }
    if (kav_int_live_contexts() != live) {
        fprintf(stderr, "pkey_parse_fuzz: mode %d left %d handle(s) behind\n", mode,
                kav_int_live_contexts() - live);
        abort();
    }
    return 0;
}
