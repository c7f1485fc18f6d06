// HMAC: RFC 2202 and RFC 4231 known answers, how keys are prepared, the check order of every
// function, the Active/Spent/Stale states of a context with the key's lifetime, and allocation
// failures at every point.
#include <cstdio>
#include <cstring>

#include "support.h"

using namespace kavtest;

namespace
{

struct Mac {
    kav_alg alg;
    const char *name; // for openssl
    size_t size, block;
};
const Mac macs[] = {
    {KAV_ALG_SHA1, "SHA1", 20, 64},
    {KAV_ALG_SHA256, "SHA256", 32, 64},
    {KAV_ALG_SHA384, "SHA384", 48, 128},
    {KAV_ALG_SHA512, "SHA512", 64, 128},
};

Bytes tag_of(kav_alg alg, const uint8_t *key, size_t key_len, const Bytes &msg)
{
    Bytes out(64);
    size_t n = 0;
    EXPECT_EQ(
        kav_hmac_compute(alg, key, key_len, msg.data(), msg.size(), out.data(), out.size(), &n),
        KAV_OK);
    out.resize(n);
    return out;
}
Bytes tag_of(kav_alg alg, const Bytes &key, const Bytes &msg)
{
    return tag_of(alg, key.data(), key.size(), msg);
}

// The same tag through a context, with the message fed in two pieces.
Bytes tag_inc(kav_alg alg, const uint8_t *key, size_t key_len, const Bytes &msg)
{
    kav_hmac *h = nullptr;
    EXPECT_EQ(kav_hmac_new(alg, key, key_len, &h), KAV_OK);
    if (h == nullptr) return Bytes();
    size_t half = msg.size() / 2;
    EXPECT_EQ(kav_hmac_update(h, msg.data(), half), KAV_OK);
    EXPECT_EQ(kav_hmac_update(h, msg.data() + half, msg.size() - half), KAV_OK);
    Bytes out(64);
    size_t n = 0;
    EXPECT_EQ(kav_hmac_finish(h, out.data(), out.size(), &n), KAV_OK);
    kav_hmac_free(h);
    out.resize(n);
    return out;
}
Bytes tag_inc(kav_alg alg, const Bytes &key, const Bytes &msg)
{
    return tag_inc(alg, key.data(), key.size(), msg);
}

// The tag computed by the openssl command as an independent peer.
std::string openssl_hmac(const char *digest_name, const Bytes &key, const std::string &msg)
{
    std::string cmd = "printf '%s' '" + msg + "' | openssl mac -digest " + digest_name +
                      " -macopt hexkey:" + to_hex(key) + " HMAC 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    EXPECT_EQ(pclose(p), 0) << cmd << ": " << out;
    std::string hex;
    for (char c : out)
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
    return hex;
}

class Hmac : public KavTest
{
};

TEST_F(Hmac, RfcVectors)
{
    const struct {
        kav_alg alg;
        const char *file;
    } files[] = {
        {KAV_ALG_SHA1, "HMAC/rfc-2202-sha1.txt"},
        {KAV_ALG_SHA256, "HMAC/rfc-4231-sha256.txt"},
        {KAV_ALG_SHA384, "HMAC/rfc-4231-sha384.txt"},
        {KAV_ALG_SHA512, "HMAC/rfc-4231-sha512.txt"},
    };
    for (auto &f : files) {
        std::vector<RspRecord> records = read_rsp(pyvectors(f.file), "Len");
        EXPECT_GE(records.size(), 6u) << f.file;
        for (const RspRecord &r : records) {
            Bytes key = from_hex(r.at("Key")), msg = from_hex(r.at("Msg"));
            EXPECT_EQ(to_hex(tag_of(f.alg, key, msg)), r.at("MD")) << f.file << " " << r.at("Key");
            EXPECT_EQ(to_hex(tag_inc(f.alg, key, msg)), r.at("MD")) << f.file << " " << r.at("Key");
        }
    }
}

TEST_F(Hmac, KeyPreparation)
{
    const Bytes msg = bytes_of("kavelin key preparation");
    const uint8_t zero = 0;
    for (const Mac &m : macs) {
        // An empty key, null or not, is the one-byte key 0x00 (both are all-zero padded keys).
        const Bytes zero_tag = tag_of(m.alg, &zero, 1, msg);
        EXPECT_EQ(tag_of(m.alg, nullptr, 0, msg), zero_tag) << m.name;
        EXPECT_EQ(tag_of(m.alg, &zero, 0, msg), zero_tag) << m.name;
        EXPECT_EQ(tag_inc(m.alg, nullptr, 0, msg), zero_tag) << m.name;
        EXPECT_EQ(to_hex(zero_tag), openssl_hmac(m.name, Bytes(), "kavelin key preparation"));

        // A key of exactly the block length is used as it is; one byte longer is hashed first.
        Bytes block_key(m.block), long_key(m.block + 1);
        for (size_t i = 0; i < long_key.size(); i++)
            long_key[i] = static_cast<uint8_t>(i * 7 + 1);
        std::copy(long_key.begin(), long_key.begin() + m.block, block_key.begin());
        const Bytes block_tag = tag_of(m.alg, block_key, msg);
        EXPECT_EQ(to_hex(block_tag), openssl_hmac(m.name, block_key, "kavelin key preparation"));
        EXPECT_NE(block_tag, tag_of(m.alg, digest(m.alg, block_key), msg)) << m.name;
        EXPECT_EQ(tag_inc(m.alg, block_key, msg), block_tag) << m.name;
        const Bytes long_tag = tag_of(m.alg, long_key, msg);
        EXPECT_EQ(long_tag, tag_of(m.alg, digest(m.alg, long_key), msg)) << m.name;
        EXPECT_EQ(tag_inc(m.alg, long_key, msg), long_tag) << m.name;
        EXPECT_EQ(long_tag.size(), m.size);
    }
}

// Readiness is asked before any pointer for the one-shot MAC, but after the output pointer for
// the creating function, and before its key.
TEST(HmacStopped, ReadinessAgainstPointers)
{
    ASSERT_FALSE(kav_int_ready());
    EXPECT_EQ(kav_hmac_compute(0, nullptr, 1, nullptr, 1, nullptr, 0, nullptr), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_hmac_new(KAV_ALG_SHA256, nullptr, 1, nullptr), KAV_ERR_INVALID_ARGUMENT);
    kav_hmac *h = reinterpret_cast<kav_hmac *>(&h);
    EXPECT_EQ(kav_hmac_new(0, nullptr, 1, &h), KAV_ERR_NOT_READY);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Hmac, OneShotAndNewCheckOrder)
{
    uint8_t key[4] = {1, 2, 3, 4}, data[3] = {'a', 'b', 'c'}, out[64];
    size_t len = 0;
    struct Case {
        const char *what;
        kav_alg alg;
        const uint8_t *key;
        size_t key_len;
        const uint8_t *data;
        uint8_t *out;
        size_t out_size;
        size_t *out_len;
        kav_status want;
    } cases[] = {
        // the key is checked after every check of the one-shot digest
        {"null out", 0, nullptr, 1, data, nullptr, 0, &len, KAV_ERR_INVALID_ARGUMENT},
        {"null out_len", 0, nullptr, 1, data, out, 0, nullptr, KAV_ERR_INVALID_ARGUMENT},
        {"null data", 0, nullptr, 1, nullptr, out, 0, &len, KAV_ERR_INVALID_ARGUMENT},
        {"no algorithm", 0, nullptr, 1, data, out, 0, &len, KAV_ERR_UNSUPPORTED},
        {"aes-gcm", KAV_ALG_AES_GCM, key, 4, data, out, 64, &len, KAV_ERR_UNSUPPORTED},
        {"one byte short", KAV_ALG_SHA256, nullptr, 1, data, out, 31, &len, KAV_ERR_BAD_LENGTH},
        {"null key", KAV_ALG_SHA256, nullptr, 1, data, out, 64, &len, KAV_ERR_INVALID_ARGUMENT},
        {"null empty key", KAV_ALG_SHA256, nullptr, 0, data, out, 32, &len, KAV_OK},
        {"larger", KAV_ALG_SHA256, key, 4, data, out, 64, &len, KAV_OK},
    };
    for (const Case &c : cases) {
        len = 777;
        EXPECT_EQ(kav_hmac_compute(c.alg, c.key, c.key_len, c.data, c.data ? 3 : 1, c.out,
                                   c.out_size, c.out_len),
                  c.want)
            << c.what;
        EXPECT_EQ(len, c.want == KAV_OK ? 32u : 777u) << c.what;
    }
    EXPECT_EQ(tag_of(KAV_ALG_SHA256, key, 4, Bytes(data, data + 3)), Bytes(out, out + 32));

    const struct {
        kav_alg alg;
        const uint8_t *key;
        size_t key_len;
        kav_status want;
    } news[] = {
        {0, nullptr, 1, KAV_ERR_INVALID_ARGUMENT}, // the key before the algorithm
        {0, key, 4, KAV_ERR_UNSUPPORTED},
        {5, key, 4, KAV_ERR_UNSUPPORTED},
        {KAV_ALG_AES_GCM, key, 4, KAV_ERR_UNSUPPORTED},
        {KAV_ALG_SHA1, nullptr, 0, KAV_OK},
    };
    for (auto &c : news) {
        kav_hmac *h = reinterpret_cast<kav_hmac *>(&h);
        EXPECT_EQ(kav_hmac_new(c.alg, c.key, c.key_len, &h), c.want) << c.alg;
        EXPECT_EQ(h == nullptr, c.want != KAV_OK) << c.alg;
        kav_hmac_free(h);
    }
}

TEST_F(Hmac, ContextChecksAndStates)
{
    const Bytes key = bytes_of("key"), abc = bytes_of("abc"), d = bytes_of("d");
    const Bytes abcd = tag_of(KAV_ALG_SHA384, key, bytes_of("abcd"));
    const size_t keys = backend_keys();
    kav_hmac *h = nullptr;
    ASSERT_EQ(kav_hmac_new(KAV_ALG_SHA384, key.data(), key.size(), &h), KAV_OK);
    EXPECT_EQ(backend_keys(), keys + 1);
    uint8_t out[64];
    size_t len = 777;

    EXPECT_EQ(kav_hmac_update(nullptr, abc.data(), 3), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hmac_update(h, nullptr, 1), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hmac_update(h, nullptr, 0), KAV_OK);
    EXPECT_EQ(kav_hmac_update(h, abc.data(), 3), KAV_OK);
    EXPECT_EQ(kav_hmac_finish(nullptr, out, 64, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hmac_finish(h, nullptr, 64, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hmac_finish(h, out, 64, nullptr), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hmac_reset(nullptr), KAV_ERR_INVALID_ARGUMENT);
    // No truncated tags: a short buffer is refused and leaves the context active.
    EXPECT_EQ(kav_hmac_finish(h, out, 47, &len), KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(len, 777u);
    EXPECT_EQ(kav_hmac_update(h, d.data(), 1), KAV_OK);
    ASSERT_EQ(kav_hmac_finish(h, out, 64, &len), KAV_OK);
    EXPECT_EQ(Bytes(out, out + len), abcd);

    // Spent: everything but reset is refused; the key stays.
    len = 777;
    EXPECT_EQ(kav_hmac_finish(h, out, 64, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hmac_update(h, abc.data(), 3), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hmac_update(h, abc.data(), 0), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(len, 777u);
    EXPECT_EQ(backend_keys(), keys + 1);

    // Reset revives a spent context under the same key, and drops input fed before it.
    ASSERT_EQ(kav_hmac_reset(h), KAV_OK);
    EXPECT_EQ(kav_hmac_update(h, d.data(), 1), KAV_OK);
    ASSERT_EQ(kav_hmac_reset(h), KAV_OK);
    EXPECT_EQ(kav_hmac_update(h, abc.data(), 3), KAV_OK);
    EXPECT_EQ(kav_hmac_update(h, d.data(), 1), KAV_OK);
    ASSERT_EQ(kav_hmac_finish(h, out, 64, &len), KAV_OK);
    EXPECT_EQ(Bytes(out, out + len), abcd);
    kav_hmac_free(h);
    EXPECT_EQ(backend_keys(), keys);
    kav_hmac_free(nullptr);
}

// A stale context refuses work, and freeing it destroys no key: after the restart its key
// identifier may name the key of a new context.
TEST_F(Hmac, StaleAfterRestart)
{
    const int live = kav_int_live_contexts();
    const Bytes key_old = bytes_of("old key"), key_new = bytes_of("new key");
    const Bytes msg = bytes_of("message");
    kav_hmac *stale = nullptr, *spent = nullptr;
    ASSERT_EQ(kav_hmac_new(KAV_ALG_SHA256, key_old.data(), key_old.size(), &stale), KAV_OK);
    ASSERT_EQ(kav_hmac_new(KAV_ALG_SHA256, key_old.data(), key_old.size(), &spent), KAV_OK);
    uint8_t out[64];
    size_t len = 777;
    ASSERT_EQ(kav_hmac_finish(spent, out, 64, &len), KAV_OK);
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    ASSERT_EQ(kav_init(), KAV_OK);

    kav_hmac *fresh = nullptr;
    ASSERT_EQ(kav_hmac_new(KAV_ALG_SHA256, key_new.data(), key_new.size(), &fresh), KAV_OK);
    const size_t keys = backend_keys();
    len = 777;
    for (kav_hmac *h : {stale, spent}) { // staleness comes before the active state
        EXPECT_EQ(kav_hmac_update(h, msg.data(), msg.size()), KAV_ERR_NOT_READY);
        EXPECT_EQ(kav_hmac_update(h, msg.data(), 0), KAV_ERR_NOT_READY);
        EXPECT_EQ(kav_hmac_finish(h, out, 0, &len), KAV_ERR_NOT_READY);
        EXPECT_EQ(kav_hmac_reset(h), KAV_ERR_NOT_READY);
        EXPECT_EQ(kav_hmac_reset(h), KAV_ERR_NOT_READY); // a failed reset does not revive it
        EXPECT_EQ(kav_hmac_update(h, nullptr, 1), KAV_ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(len, 777u);

    const Bytes want = tag_of(KAV_ALG_SHA256, key_new, msg);
    ASSERT_EQ(kav_hmac_update(fresh, msg.data(), msg.size()), KAV_OK);
    ASSERT_EQ(kav_hmac_finish(fresh, out, 64, &len), KAV_OK);
    EXPECT_EQ(Bytes(out, out + len), want);

    kav_hmac_free(stale);
    kav_hmac_free(spent);
    EXPECT_EQ(kav_int_live_contexts(), live + 1);
    EXPECT_EQ(backend_keys(), keys);
    ASSERT_EQ(kav_hmac_reset(fresh), KAV_OK);
    ASSERT_EQ(kav_hmac_update(fresh, msg.data(), msg.size()), KAV_OK);
    ASSERT_EQ(kav_hmac_finish(fresh, out, 64, &len), KAV_OK);
    EXPECT_EQ(Bytes(out, out + len), want);
    kav_hmac_free(fresh);
    EXPECT_EQ(kav_int_live_contexts(), live);
}

TEST_F(Hmac, AllocationFailures)
{
    // A key longer than the block, so that hashing it is among the points.
    Bytes key(200);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = static_cast<uint8_t>(i);
    const Bytes abc = bytes_of("abc");
    const Bytes abc_tag = tag_of(KAV_ALG_SHA256, key, abc);
    const Bytes empty_tag = tag_of(KAV_ALG_SHA256, key, Bytes());
    uint8_t out[64];
    size_t len = 0;

    sweep_alloc_failures("kav_hmac_compute", [&] {
        len = 777;
        kav_status st =
            kav_hmac_compute(KAV_ALG_SHA256, key.data(), key.size(), abc.data(), 3, out, 64, &len);
        EXPECT_EQ(len, st == KAV_OK ? 32u : 0u);
        return st;
    });

    auto new_and_free = [&] {
        kav_hmac *h = reinterpret_cast<kav_hmac *>(&h);
        kav_status st = kav_hmac_new(KAV_ALG_SHA256, key.data(), key.size(), &h);
        EXPECT_EQ(h == nullptr, st != KAV_OK);
        kav_hmac_free(h);
        return st;
    };
    int points = sweep_alloc_failures("kav_hmac_new", new_and_free);
    // The record and the setup status are points of their own, besides the backend's
    // allocations while importing the key and setting up (the setup copies the padded key
    // blocks; a reset makes the same setup without the extra status point).
    int import_points = count_alloc_points([&] {
        uint32_t id = 0;
        kav_status st =
            kav_int_hmac_import(KAV_ALG_SHA256, key.data(), key.size(), 0x03800009u, &id);
        psa_destroy_key(id);
        return st;
    });
    kav_hmac *h = nullptr;
    ASSERT_EQ(kav_hmac_new(KAV_ALG_SHA256, key.data(), key.size(), &h), KAV_OK);
    int setup_points = count_alloc_points([&] { return kav_hmac_reset(h); });
    EXPECT_EQ(points, 1 + import_points + setup_points + 1);

    // A failed update leaves the context spent until a reset; the key survives it.
    sweep_alloc_failures(
        "kav_hmac_update", [&] { return kav_hmac_update(h, abc.data(), 3); },
        [&](int point) {
            EXPECT_EQ(kav_hmac_update(h, abc.data(), 0), KAV_ERR_INVALID_ARGUMENT) << point;
            EXPECT_EQ(kav_hmac_update(h, abc.data(), 1), KAV_ERR_INVALID_ARGUMENT) << point;
            EXPECT_EQ(kav_hmac_finish(h, out, 64, &len), KAV_ERR_INVALID_ARGUMENT) << point;
            ASSERT_EQ(kav_hmac_reset(h), KAV_OK) << point;
            ASSERT_EQ(kav_hmac_update(h, abc.data(), 3), KAV_OK) << point;
            ASSERT_EQ(kav_hmac_finish(h, out, 64, &len), KAV_OK) << point;
            EXPECT_EQ(Bytes(out, out + len), abc_tag) << point;
            ASSERT_EQ(kav_hmac_reset(h), KAV_OK) << point;
        });

    // Each run starts with a reset, whose setup allocates too: a failed reset leaves the
    // context spent just as a failed finish does.
    sweep_alloc_failures(
        "kav_hmac_reset and kav_hmac_finish",
        [&] {
            len = 777;
            kav_status st = kav_hmac_reset(h);
            if (st != KAV_OK) return st;
            st = kav_hmac_finish(h, out, 64, &len);
            EXPECT_EQ(len, st == KAV_OK ? 32u : 0u);
            if (st == KAV_OK) {
                EXPECT_EQ(Bytes(out, out + len), empty_tag);
            }
            return st;
        },
        [&](int point) {
            EXPECT_EQ(kav_hmac_finish(h, out, 64, &len), KAV_ERR_INVALID_ARGUMENT) << point;
        });
    kav_hmac_free(h);
}

} // namespace
