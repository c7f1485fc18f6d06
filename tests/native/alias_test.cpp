// The one-shot digest, HMAC and PBKDF2 take their output over any of their inputs: placed at or
// shifted against the input, the output must be exactly that of separate buffers, with KAV_OK,
// and nothing outside the output may change.
#include <cstring>
#include <functional>

#include "support.h"

using namespace kavtest;

namespace
{

// One operation with a single input that the output may cover: input (n bytes) and output
// (c bytes, the capacity; on success *len is the length written).
using OneOutput =
    std::function<kav_status(const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len)>;

class OneShotAlias : public KavTest
{
};

TEST_F(OneShotAlias, OutputOverAnInput)
{
    const Bytes key20(20, 0x0B), data33(33, 0x5C), salt16(16, 0x73), pw8 = bytes_of("password");
    const struct {
        const char *what;
        size_t n, c;
        OneOutput op;
    } cases[] = {
        {"sha1", 200, 20,
         [](const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len) {
             return kav_hash_compute(KAV_ALG_SHA1, in, n, out, c, len);
         }},
        {"sha256", 200, 32,
         [](const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len) {
             return kav_hash_compute(KAV_ALG_SHA256, in, n, out, c, len);
         }},
        {"sha384", 200, 48,
         [](const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len) {
             return kav_hash_compute(KAV_ALG_SHA384, in, n, out, c, len);
         }},
        {"sha512", 200, 64,
         [](const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len) {
             return kav_hash_compute(KAV_ALG_SHA512, in, n, out, c, len);
         }},
        {"hmac, out over data", 150, 32,
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len) {
             return kav_hmac_compute(KAV_ALG_SHA256, key20.data(), key20.size(), in, n, out, c,
                                     len);
         }},
        // 100 bytes: longer than the block, so the key is hashed before it is imported.
        {"hmac, out over key", 100, 32,
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len) {
             return kav_hmac_compute(KAV_ALG_SHA256, in, n, data33.data(), data33.size(), out, c,
                                     len);
         }},
        {"pbkdf2, out over password", 40, 48,
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len) {
             *len = c;
             return kav_pbkdf2_hmac(KAV_ALG_SHA256, in, n, salt16.data(), salt16.size(), 3, out, c);
         }},
        {"pbkdf2, out over salt", 40, 48,
         [&](const uint8_t *in, size_t n, uint8_t *out, size_t c, size_t *len) {
             *len = c;
             return kav_pbkdf2_hmac(KAV_ALG_SHA256, pw8.data(), pw8.size(), in, n, 3, out, c);
         }},
    };
    for (const auto &k : cases) {
        Bytes input(k.n);
        for (size_t i = 0; i < k.n; i++)
            input[i] = static_cast<uint8_t>(i * 31 + 3);
        Bytes want(k.c);
        size_t want_len = 0;
        ASSERT_EQ(k.op(input.data(), k.n, want.data(), k.c, &want_len), KAV_OK) << k.what;
        want.resize(want_len);

        // The output at, just after, inside, ending on the first byte of, and on the last byte
        // of the input.
        const long n = static_cast<long>(k.n), c = static_cast<long>(k.c);
        for (long off : {0L, 1L, n / 2, 1 - c, n - 1}) {
            SCOPED_TRACE(std::string(k.what) + ", out = in " + std::to_string(off));
            Bytes arena(2048);
            for (size_t i = 0; i < arena.size(); i++)
                arena[i] = static_cast<uint8_t>(i * 7 + 1);
            std::copy(input.begin(), input.end(), arena.begin() + 700);
            Bytes expect = arena; // the arena with the reference output written in place
            std::copy(want.begin(), want.end(), expect.begin() + 700 + off);
            size_t len = 0;
            ASSERT_EQ(k.op(arena.data() + 700, k.n, arena.data() + 700 + off, k.c, &len), KAV_OK);
            EXPECT_EQ(len, want_len);
            EXPECT_EQ(to_hex(arena), to_hex(expect));
        }
    }
}

} // namespace
