// Digests: NIST SHAVS known answers (short, long and Monte Carlo), the check order of every
// function, the Active/Spent/Stale states of a context, and allocation failures at every point;
// MD5 against RFC 1321 and the openssl command, and refused wherever it is not a plain digest.
#include <cstdio>
#include <cstring>

#include "support.h"

using namespace kavtest;

namespace
{

struct Digest {
    kav_alg alg;
    const char *dir; // under hashes/
    const char *name;
    size_t size;
};
const Digest digests[] = {
    {KAV_ALG_SHA1, "SHA1", "SHA1", 20},
    {KAV_ALG_SHA256, "SHA2", "SHA256", 32},
    {KAV_ALG_SHA384, "SHA2", "SHA384", 48},
    {KAV_ALG_SHA512, "SHA2", "SHA512", 64},
};

std::string rsp_path(const Digest &d, const char *kind)
{
    return pyvectors(std::string("hashes/") + d.dir + "/" + d.name + kind + ".rsp");
}

// Feeds msg in three uneven pieces (the first may be empty).
Bytes incremental(kav_alg alg, const Bytes &msg)
{
    kav_hash *h = nullptr;
    EXPECT_EQ(kav_hash_new(alg, &h), KAV_OK);
    size_t a = msg.size() / 3, b = msg.size() / 2;
    EXPECT_EQ(kav_hash_update(h, msg.data(), a), KAV_OK);
    EXPECT_EQ(kav_hash_update(h, msg.data() + a, b - a), KAV_OK);
    EXPECT_EQ(kav_hash_update(h, msg.data() + b, msg.size() - b), KAV_OK);
    Bytes out(64);
    size_t n = 0;
    EXPECT_EQ(kav_hash_finish(h, out.data(), out.size(), &n), KAV_OK);
    kav_hash_free(h);
    out.resize(n);
    return out;
}

class Hash : public KavTest
{
};

TEST_F(Hash, ShortAndLongMessages)
{
    for (const Digest &d : digests) {
        for (const char *kind : {"ShortMsg", "LongMsg"}) {
            for (const RspRecord &r : read_rsp(rsp_path(d, kind), "Len")) {
                // Len is in bits; the Msg of the empty message is written as "00".
                Bytes msg = from_hex(r.at("Msg"));
                msg.resize(std::stoul(r.at("Len")) / 8);
                const std::string want = r.at("MD");
                EXPECT_EQ(to_hex(digest(d.alg, msg)), want) << d.name << kind << r.at("Len");
                EXPECT_EQ(to_hex(incremental(d.alg, msg)), want) << d.name << kind << r.at("Len");
            }
        }
    }
}

// SHAVS Monte Carlo: MD0 = MD1 = MD2 = Seed; Mi = MDi-3 || MDi-2 || MDi-1 and MDi = H(Mi) for
// i = 3..1002; the checkpoint is MD1002, which seeds the next round. Runs on one context that is
// reset between messages.
TEST_F(Hash, MonteCarlo)
{
    for (const Digest &d : digests) {
        const std::string path = rsp_path(d, "Monte");
        const std::string text = read_file(path);
        size_t at = text.find("Seed = ");
        ASSERT_NE(at, std::string::npos) << path;
        Bytes seed = from_hex(text.substr(at + 7, 2 * d.size));
        std::vector<RspRecord> checkpoints = read_rsp(path, "COUNT");
        ASSERT_EQ(checkpoints.size(), 100u) << path;

        kav_hash *h = nullptr;
        ASSERT_EQ(kav_hash_new(d.alg, &h), KAV_OK);
        for (const RspRecord &cp : checkpoints) {
            Bytes md[3] = {seed, seed, seed};
            for (int i = 3; i < 1003; i++) {
                ASSERT_EQ(kav_hash_reset(h), KAV_OK);
                for (const Bytes &part : md)
                    ASSERT_EQ(kav_hash_update(h, part.data(), part.size()), KAV_OK);
                Bytes next(d.size);
                size_t n = 0;
                ASSERT_EQ(kav_hash_finish(h, next.data(), next.size(), &n), KAV_OK);
                md[0] = md[1];
                md[1] = md[2];
                md[2] = next;
            }
            seed = md[2];
            ASSERT_EQ(to_hex(seed), cp.at("MD")) << d.name << " checkpoint " << cp.at("COUNT");
        }
        kav_hash_free(h);
    }
}

// Readiness is asked before any pointer for the one-shot digest, but after the output pointer
// for the creating function.
TEST(HashStopped, ReadinessAgainstPointers)
{
    ASSERT_FALSE(kav_int_ready());
    EXPECT_EQ(kav_hash_compute(0, nullptr, 1, nullptr, 0, nullptr), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_int_digest_args(0, nullptr, 1, nullptr, 0, nullptr), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_hash_new(KAV_ALG_SHA256, nullptr), KAV_ERR_INVALID_ARGUMENT);
    kav_hash *h = reinterpret_cast<kav_hash *>(&h);
    EXPECT_EQ(kav_hash_new(KAV_ALG_SHA256, &h), KAV_ERR_NOT_READY);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Hash, ComputeCheckOrder)
{
    uint8_t data[3] = {'a', 'b', 'c'}, out[64];
    size_t len = 0;
    struct Case {
        const char *what;
        kav_alg alg;
        const uint8_t *data;
        size_t data_len;
        uint8_t *out;
        size_t out_size;
        size_t *out_len;
        kav_status want;
    } cases[] = {
        // each case also breaks every later check, so only the order picks the status
        {"null out", 0, nullptr, 1, nullptr, 0, &len, KAV_ERR_INVALID_ARGUMENT},
        {"null out_len", 0, nullptr, 1, out, 0, nullptr, KAV_ERR_INVALID_ARGUMENT},
        {"null data", 0, nullptr, 1, out, 0, &len, KAV_ERR_INVALID_ARGUMENT},
        {"no algorithm", 0, data, 3, out, 0, &len, KAV_ERR_UNSUPPORTED},
        {"aes-gcm", KAV_ALG_AES_GCM, data, 3, out, 0, &len, KAV_ERR_UNSUPPORTED},
        {"unknown 6", 6, data, 3, out, 64, &len, KAV_ERR_UNSUPPORTED},
        {"one byte short", KAV_ALG_SHA256, data, 3, out, 31, &len, KAV_ERR_BAD_LENGTH},
        {"exact", KAV_ALG_SHA256, data, 3, out, 32, &len, KAV_OK},
        {"larger", KAV_ALG_SHA256, data, 3, out, 64, &len, KAV_OK},
    };
    for (const Case &c : cases) {
        len = 777;
        EXPECT_EQ(kav_hash_compute(c.alg, c.data, c.data_len, c.out, c.out_size, c.out_len), c.want)
            << c.what;
        EXPECT_EQ(kav_int_digest_args(c.alg, c.data, c.data_len, c.out, c.out_size, c.out_len),
                  c.want)
            << c.what;
        // a failed check leaves the length alone; success reports the digest size
        EXPECT_EQ(len, c.want == KAV_OK ? 32u : 777u) << c.what;
    }
    EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The empty message: a null pointer with length 0, and a context finished at once.
    ASSERT_EQ(kav_hash_compute(KAV_ALG_SHA256, nullptr, 0, out, 64, &len), KAV_OK);
    EXPECT_EQ(to_hex(out, len), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(incremental(KAV_ALG_SHA256, Bytes()), Bytes(out, out + len));

    for (kav_alg bad : {0u, 6u, KAV_ALG_AES_GCM}) {
        kav_hash *h = reinterpret_cast<kav_hash *>(&h);
        EXPECT_EQ(kav_hash_new(bad, &h), KAV_ERR_UNSUPPORTED) << bad;
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(Hash, ContextChecksAndStates)
{
    const Bytes abc = bytes_of("abc"), d = bytes_of("d");
    const Bytes abcd = digest(KAV_ALG_SHA256, bytes_of("abcd"));
    kav_hash *h = nullptr;
    ASSERT_EQ(kav_hash_new(KAV_ALG_SHA256, &h), KAV_OK);
    uint8_t out[64];
    size_t len = 777;

    EXPECT_EQ(kav_hash_update(nullptr, abc.data(), 3), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hash_update(h, nullptr, 1), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hash_update(h, nullptr, 0), KAV_OK);
    EXPECT_EQ(kav_hash_update(h, abc.data(), 3), KAV_OK);
    EXPECT_EQ(kav_hash_finish(nullptr, out, 64, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hash_finish(h, nullptr, 64, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hash_finish(h, out, 64, nullptr), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hash_reset(nullptr), KAV_ERR_INVALID_ARGUMENT);
    // A short buffer leaves the context active, with the input so far kept.
    EXPECT_EQ(kav_hash_finish(h, out, 31, &len), KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(len, 777u);
    EXPECT_EQ(kav_hash_update(h, d.data(), 1), KAV_OK);
    ASSERT_EQ(kav_hash_finish(h, out, 64, &len), KAV_OK);
    EXPECT_EQ(Bytes(out, out + len), abcd);

    // Spent: everything but reset is refused.
    len = 777;
    EXPECT_EQ(kav_hash_finish(h, out, 64, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hash_update(h, abc.data(), 3), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hash_update(h, abc.data(), 0), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_hash_finish(h, out, 0, &len), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(len, 777u);

    // Reset revives a spent context, and on an active one drops what was fed before.
    ASSERT_EQ(kav_hash_reset(h), KAV_OK);
    EXPECT_EQ(kav_hash_update(h, d.data(), 1), KAV_OK);
    ASSERT_EQ(kav_hash_reset(h), KAV_OK);
    EXPECT_EQ(kav_hash_update(h, abc.data(), 3), KAV_OK);
    EXPECT_EQ(kav_hash_update(h, d.data(), 1), KAV_OK);
    ASSERT_EQ(kav_hash_finish(h, out, 64, &len), KAV_OK);
    EXPECT_EQ(Bytes(out, out + len), abcd);
    kav_hash_free(h);
    kav_hash_free(nullptr);
}

TEST_F(Hash, StaleAfterRestart)
{
    const int live = kav_int_live_contexts();
    kav_hash *active = nullptr, *spent = nullptr;
    ASSERT_EQ(kav_hash_new(KAV_ALG_SHA512, &active), KAV_OK);
    ASSERT_EQ(kav_hash_new(KAV_ALG_SHA512, &spent), KAV_OK);
    uint8_t out[64];
    size_t len = 777;
    ASSERT_EQ(kav_hash_finish(spent, out, 64, &len), KAV_OK);
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    ASSERT_EQ(kav_init(), KAV_OK);

    len = 777;
    for (kav_hash *h : {active, spent}) {
        EXPECT_EQ(kav_hash_update(h, out, 1), KAV_ERR_NOT_READY);
        EXPECT_EQ(kav_hash_update(h, out, 0), KAV_ERR_NOT_READY);
        EXPECT_EQ(kav_hash_finish(h, out, 0, &len), KAV_ERR_NOT_READY); // before the capacity
        EXPECT_EQ(kav_hash_reset(h), KAV_ERR_NOT_READY);
        EXPECT_EQ(kav_hash_reset(h), KAV_ERR_NOT_READY); // a failed reset does not revive it
        // pointer checks still come first
        EXPECT_EQ(kav_hash_update(h, nullptr, 1), KAV_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(kav_hash_finish(h, nullptr, 64, &len), KAV_ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(len, 777u);

    // A context made after the restart is current and works.
    kav_hash *fresh = nullptr;
    ASSERT_EQ(kav_hash_new(KAV_ALG_SHA512, &fresh), KAV_OK);
    EXPECT_EQ(kav_hash_update(fresh, out, 0), KAV_OK);
    ASSERT_EQ(kav_hash_finish(fresh, out, 64, &len), KAV_OK);
    EXPECT_EQ(Bytes(out, out + len), digest(KAV_ALG_SHA512, Bytes()));
    EXPECT_EQ(kav_hash_reset(fresh), KAV_OK);
    kav_hash_free(fresh);

    EXPECT_EQ(kav_int_live_contexts(), live + 2);
    kav_hash_free(active);
    kav_hash_free(spent);
    EXPECT_EQ(kav_int_live_contexts(), live);
}

TEST_F(Hash, AllocationFailures)
{
    const Bytes abc = bytes_of("abc");
    const Bytes abc_md = digest(KAV_ALG_SHA384, abc);
    const Bytes empty_md = digest(KAV_ALG_SHA384, Bytes());
    uint8_t out[64];
    size_t len = 0;

    sweep_alloc_failures("kav_hash_compute", [&] {
        return kav_hash_compute(KAV_ALG_SHA384, abc.data(), 3, out, 64, &len);
    });

    // Two points: the record, and the setup status (the setup allocates nothing itself).
    EXPECT_EQ(sweep_alloc_failures("kav_hash_new",
                                   [&] {
                                       kav_hash *h = reinterpret_cast<kav_hash *>(&h);
                                       kav_status st = kav_hash_new(KAV_ALG_SHA384, &h);
                                       EXPECT_EQ(h == nullptr, st != KAV_OK);
                                       kav_hash_free(h);
                                       return st;
                                   }),
              2);

    kav_hash *h = nullptr;
    ASSERT_EQ(kav_hash_new(KAV_ALG_SHA384, &h), KAV_OK);
    // A failed update leaves the context spent until a reset; the reset context works.
    sweep_alloc_failures(
        "kav_hash_update", [&] { return kav_hash_update(h, abc.data(), 3); },
        [&](int point) {
            EXPECT_EQ(kav_hash_update(h, abc.data(), 0), KAV_ERR_INVALID_ARGUMENT) << point;
            EXPECT_EQ(kav_hash_update(h, abc.data(), 1), KAV_ERR_INVALID_ARGUMENT) << point;
            EXPECT_EQ(kav_hash_finish(h, out, 64, &len), KAV_ERR_INVALID_ARGUMENT) << point;
            ASSERT_EQ(kav_hash_reset(h), KAV_OK) << point;
            ASSERT_EQ(kav_hash_update(h, abc.data(), 3), KAV_OK) << point;
            ASSERT_EQ(kav_hash_finish(h, out, 64, &len), KAV_OK) << point;
            EXPECT_EQ(Bytes(out, out + len), abc_md) << point;
            ASSERT_EQ(kav_hash_reset(h), KAV_OK) << point;
        });

    // A failed finish leaves the context spent too; reset (no allocation point) starts each run.
    sweep_alloc_failures(
        "kav_hash_finish",
        [&] {
            EXPECT_EQ(kav_hash_reset(h), KAV_OK);
            len = 777;
            kav_status st = kav_hash_finish(h, out, 64, &len);
            EXPECT_EQ(len, st == KAV_OK ? 48u : 0u);
            if (st == KAV_OK) {
                EXPECT_EQ(Bytes(out, out + len), empty_md);
            }
            return st;
        },
        [&](int point) {
            EXPECT_EQ(kav_hash_finish(h, out, 64, &len), KAV_ERR_INVALID_ARGUMENT) << point;
        });
    kav_hash_free(h);
}

// The test suite of RFC 1321 (A.5), one-shot and in pieces.
TEST_F(Hash, Md5KnownAnswers)
{
    const struct {
        const char *msg, *md;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &v : suite) {
        EXPECT_EQ(to_hex(digest(KAV_ALG_MD5, bytes_of(v.msg))), v.md) << '"' << v.msg << '"';
        EXPECT_EQ(to_hex(incremental(KAV_ALG_MD5, bytes_of(v.msg))), v.md) << '"' << v.msg << '"';
    }
}

// A message of many blocks, fed in uneven pieces, beside the openssl command: "abcdefghij\n"
// repeated to 100003 bytes, which the shell makes for the command.
TEST_F(Hash, Md5AgainstOpenssl)
{
    const char *cmd = "yes abcdefghij | head -c 100003 | openssl dgst -md5 -r";
    FILE *p = popen(cmd, "r");
    ASSERT_NE(p, nullptr) << cmd;
    char line[128] = {0};
    std::string peer;
    if (fgets(line, sizeof line, p) != nullptr) peer.assign(line, strcspn(line, " \n"));
    EXPECT_EQ(pclose(p), 0) << cmd;
    ASSERT_EQ(peer.size(), 32u) << cmd << ": " << line;
    const std::string unit = "abcdefghij\n";
    Bytes many;
    while (many.size() < 100003)
        many.insert(many.end(), unit.begin(), unit.end());
    many.resize(100003);
    EXPECT_EQ(to_hex(incremental(KAV_ALG_MD5, many)), peer);
}

// MD5 is a digest of kav_hash_* only: the short-buffer checks use its size of 16, and HMAC,
// PBKDF2, signatures and the registry do not know it.
TEST_F(Hash, Md5OnlyAsPlainDigest)
{
    const Bytes abc = bytes_of("abc");
    uint8_t out[64];
    size_t len = 777;
    EXPECT_EQ(kav_hash_compute(KAV_ALG_MD5, abc.data(), 3, out, KAV_MD5_SIZE - 1, &len),
              KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(len, 777u);
    kav_hash *h = nullptr;
    ASSERT_EQ(kav_hash_new(KAV_ALG_MD5, &h), KAV_OK);
    ASSERT_EQ(kav_hash_update(h, abc.data(), 3), KAV_OK);
    EXPECT_EQ(kav_hash_finish(h, out, KAV_MD5_SIZE - 1, &len), KAV_ERR_BAD_LENGTH);
    ASSERT_EQ(kav_hash_finish(h, out, KAV_MD5_SIZE, &len), KAV_OK);
    EXPECT_EQ(to_hex(out, len), "900150983cd24fb0d6963f7d28e17f72");
    kav_hash_free(h);

    EXPECT_EQ(kav_int_digest_args(KAV_ALG_MD5, abc.data(), 3, out, 64, &len), KAV_ERR_UNSUPPORTED);
    EXPECT_EQ(kav_hmac_compute(KAV_ALG_MD5, abc.data(), 3, abc.data(), 3, out, 64, &len),
              KAV_ERR_UNSUPPORTED);
    kav_hmac *m = reinterpret_cast<kav_hmac *>(&m);
    EXPECT_EQ(kav_hmac_new(KAV_ALG_MD5, abc.data(), 3, &m), KAV_ERR_UNSUPPORTED);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(kav_pbkdf2_hmac(KAV_ALG_MD5, abc.data(), 3, abc.data(), 3, 1, out, 16),
              KAV_ERR_UNSUPPORTED);
    EXPECT_EQ(kav_alg_name(KAV_ALG_MD5), nullptr);
    EXPECT_EQ(kav_alg_by_name("md5"), KAV_ALG_NONE);
    EXPECT_EQ(kav_alg_size(KAV_ALG_MD5), 0u);
    EXPECT_EQ(kav_alg_available(KAV_ALG_MD5), 0);
    EXPECT_EQ(kav_int_hash_size(KAV_ALG_MD5), KAV_MD5_SIZE);
}

} // namespace
