// PBKDF2-HMAC: RFC 6070 known answers for SHA-1, the openssl command as a peer for the SHA-2
// digests, the check order, and a wiped output after every failure past the checks.
#include <cstdio>
#include <cstring>

#include "support.h"

using namespace kavtest;

namespace
{

Bytes derive(kav_alg alg, const Bytes &pw, const Bytes &salt, uint32_t iter, size_t len)
{
    Bytes out(len, 0xA5);
    EXPECT_EQ(kav_pbkdf2_hmac(alg, pw.data(), pw.size(), salt.data(), salt.size(), iter, out.data(),
                              out.size()),
              KAV_OK);
    return out;
}

// The resumable derivation, stepped max_hmacs HMACs at a time; every step but the last must
// leave the output unfinished.
Bytes derive_steps(kav_alg alg, const Bytes &pw, const Bytes &salt, uint32_t iter, size_t len,
                   uint32_t max_hmacs)
{
    Bytes out(len, 0xA5);
    kav_int_pbkdf2 *st = nullptr;
    EXPECT_EQ(
        kav_int_pbkdf2_new(alg, pw.data(), pw.size(), salt.data(), salt.size(), iter, len, &st),
        KAV_OK);
    int done = 0;
    uint64_t steps = 0;
    while (!done && st != nullptr) {
        if (kav_int_pbkdf2_step(st, out.data(), out.size(), max_hmacs, &done) != KAV_OK) {
            ADD_FAILURE() << "step failed";
            break;
        }
        steps++;
    }
    kav_int_pbkdf2_free(st);
    // One HMAC per iteration and block: the steps are as many as the budget needs, no more.
    const uint64_t blocks = (len + kav_alg_size(alg) - 1) / kav_alg_size(alg);
    const uint64_t per_step = max_hmacs == 0 ? 1 : max_hmacs; // 0 still makes progress
    EXPECT_EQ(steps, (blocks * iter + per_step - 1) / per_step);
    return out;
}

// Both derivations, which must agree.
Bytes derive_both(kav_alg alg, const Bytes &pw, const Bytes &salt, uint32_t iter, size_t len)
{
    Bytes one = derive(alg, pw, salt, iter, len);
    EXPECT_EQ(to_hex(derive_steps(alg, pw, salt, iter, len, 50000)), to_hex(one));
    return one;
}

// RFC 6070 writes NUL bytes as "\0".
Bytes unescape(const std::string &s)
{
    Bytes out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '0') {
            out.push_back(0);
            i++;
        } else {
            out.push_back(static_cast<uint8_t>(s[i]));
        }
    }
    return out;
}

// The derived key computed by the openssl command as an independent peer.
std::string openssl_pbkdf2(const char *digest, const Bytes &pw, const Bytes &salt, uint32_t iter,
                           size_t len)
{
    std::string cmd = "openssl kdf -keylen " + std::to_string(len) + " -kdfopt digest:" + digest +
                      " -kdfopt hexpass:" + to_hex(pw) + " -kdfopt hexsalt:" + to_hex(salt) +
                      " -kdfopt iter:" + std::to_string(iter) + " PBKDF2 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    EXPECT_EQ(pclose(p), 0) << cmd << ": " << out;
    std::string hex; // printed as colon-separated upper-case hex
    for (char c : out)
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
    return hex;
}

class Pbkdf2 : public KavTest
{
};

TEST_F(Pbkdf2, Rfc6070Sha1)
{
    std::vector<RspRecord> records = read_rsp(pyvectors("KDF/rfc-6070-PBKDF2-SHA1.txt"), "COUNT");
    EXPECT_EQ(records.size(), 6u);
    for (const RspRecord &r : records) {
        uint32_t iter = static_cast<uint32_t>(std::stoul(r.at("ITERATIONS")));
        // The 16777216-iteration case takes seconds and adds nothing that 4096 does not show.
        if (iter > 100000) continue;
        Bytes got = derive_both(KAV_ALG_SHA1, unescape(r.at("PASSWORD")), unescape(r.at("SALT")),
                                iter, std::stoul(r.at("LENGTH")));
        EXPECT_EQ(to_hex(got), r.at("DERIVED_KEY")) << "COUNT " << r.at("COUNT");
    }
}

TEST_F(Pbkdf2, AgainstOpenssl)
{
    Bytes long_pw(150); // longer than every block, so the backend hashes it first
    for (size_t i = 0; i < long_pw.size(); i++)
        long_pw[i] = static_cast<uint8_t>(i * 3);
    const Bytes nul_pw = {'p', 0, 'w'}, salt = from_hex("00ff10203040506070");
    const struct {
        kav_alg alg;
        const char *name;
        Bytes pw, salt;
        uint32_t iter;
        size_t len;
    } cases[] = {
        {KAV_ALG_SHA256, "SHA256", bytes_of("password"), bytes_of("salt"), 1000, 48},
        {KAV_ALG_SHA256, "SHA256", nul_pw, salt, 1, 1},
        {KAV_ALG_SHA256, "SHA256", long_pw, salt, 3, 100},
        {KAV_ALG_SHA256, "SHA256", Bytes(), Bytes(), 2, 32},
        {KAV_ALG_SHA384, "SHA384", bytes_of("password"), salt, 1000, 48},
        {KAV_ALG_SHA384, "SHA384", long_pw, bytes_of("salt"), 2, 97},
        {KAV_ALG_SHA512, "SHA512", bytes_of("password"), bytes_of("salt"), 1000, 64},
        {KAV_ALG_SHA512, "SHA512", nul_pw, Bytes(), 5, 130},
        {KAV_ALG_SHA1, "SHA1", long_pw, salt, 7, 41},
    };
    for (auto &c : cases) {
        EXPECT_EQ(to_hex(derive_both(c.alg, c.pw, c.salt, c.iter, c.len)),
                  openssl_pbkdf2(c.name, c.pw, c.salt, c.iter, c.len))
            << c.name << " iter " << c.iter << " len " << c.len;
    }

    // Empty inputs may come as null pointers.
    Bytes out(32);
    ASSERT_EQ(kav_pbkdf2_hmac(KAV_ALG_SHA256, nullptr, 0, nullptr, 0, 2, out.data(), 32), KAV_OK);
    EXPECT_EQ(out, derive(KAV_ALG_SHA256, Bytes(), Bytes(), 2, 32));
}

TEST(Pbkdf2Stopped, ReadinessFirst)
{
    ASSERT_FALSE(kav_int_ready());
    EXPECT_EQ(kav_pbkdf2_hmac(0, nullptr, 1, nullptr, 1, 0, nullptr, 0), KAV_ERR_NOT_READY);
    uint8_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(kav_pbkdf2_hmac(KAV_ALG_SHA256, nullptr, 0, nullptr, 0, 1, out, 8),
              KAV_ERR_NOT_READY);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 1));
}

TEST_F(Pbkdf2, CheckOrder)
{
    const uint8_t pw[2] = {'p', 'w'}, salt[2] = {'s', 'a'};
    uint8_t out[16];
    struct Case {
        const char *what;
        kav_alg alg;
        const uint8_t *pw;
        size_t pw_len;
        const uint8_t *salt;
        size_t salt_len;
        uint32_t iter;
        uint8_t *out;
        size_t out_len;
        kav_status want;
    } cases[] = {
        // each case also breaks every later check, so only the order picks the status
        {"null out", 0, nullptr, 1, nullptr, 1, 0, nullptr, 0, KAV_ERR_INVALID_ARGUMENT},
        {"null password", 0, nullptr, 1, nullptr, 1, 0, out, 0, KAV_ERR_INVALID_ARGUMENT},
        {"null salt", 0, pw, 2, nullptr, 1, 0, out, 0, KAV_ERR_INVALID_ARGUMENT},
        {"no iterations", 0, pw, 2, salt, 2, 0, out, 0, KAV_ERR_INVALID_ARGUMENT},
        {"no output", 0, pw, 2, salt, 2, 1, out, 0, KAV_ERR_BAD_LENGTH},
        {"no algorithm", 0, pw, 2, salt, 2, 1, out, 16, KAV_ERR_UNSUPPORTED},
        {"aes-gcm", KAV_ALG_AES_GCM, pw, 2, salt, 2, 1, out, 16, KAV_ERR_UNSUPPORTED},
        {"unknown 5", 5, pw, 2, salt, 2, 1, out, 16, KAV_ERR_UNSUPPORTED},
        {"one iteration", KAV_ALG_SHA256, pw, 2, salt, 2, 1, out, 16, KAV_OK},
    };
    for (const Case &c : cases) {
        memset(out, 0xA5, sizeof out);
        EXPECT_EQ(
            kav_pbkdf2_hmac(c.alg, c.pw, c.pw_len, c.salt, c.salt_len, c.iter, c.out, c.out_len),
            c.want)
            << c.what;
        // The resumable derivation checks the same, with its state pointer for the output.
        kav_int_pbkdf2 *st = nullptr;
        EXPECT_EQ(kav_int_pbkdf2_new(c.alg, c.pw, c.pw_len, c.salt, c.salt_len, c.iter, c.out_len,
                                     c.out != nullptr ? &st : nullptr),
                  c.want)
            << c.what << " (resumable)";
        EXPECT_EQ(st != nullptr, c.want == KAV_OK) << c.what;
        kav_int_pbkdf2_free(st);
        // a failed check writes nothing
        if (c.want != KAV_OK) {
            EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0xA5)) << c.what;
        }
    }
    EXPECT_EQ(Bytes(out, out + 16),
              derive(KAV_ALG_SHA256, Bytes(pw, pw + 2), Bytes(salt, salt + 2), 1, 16));
}

// Allocation failures in the backend (its copies of the salt, the password and the output, and
// the HMAC work inside) must leave the output all zero, whatever the backend had written.
TEST_F(Pbkdf2, AllocationFailuresWipeTheOutput)
{
    const Bytes pw = bytes_of("password"), salt = bytes_of("salt");
    const Bytes want = derive(KAV_ALG_SHA512, pw, salt, 2, 80);
    Bytes out(80);
    sweep_alloc_failures(
        "kav_pbkdf2_hmac",
        [&] {
            std::fill(out.begin(), out.end(), 0xA5);
            kav_status st = kav_pbkdf2_hmac(KAV_ALG_SHA512, pw.data(), pw.size(), salt.data(),
                                            salt.size(), 2, out.data(), out.size());
            if (st == KAV_OK) {
                EXPECT_EQ(out, want);
            }
            return st;
        },
        [&](int point) { EXPECT_EQ(out, Bytes(80, 0)) << "point " << point; });
}

// ---- The resumable derivation --------------------------------------------------------------

// Three blocks of SHA-256 (the last one partial) at 5 iterations are 15 HMACs: every budget from
// one HMAC a step to all of them at once, and steps that stop inside U1, inside the chain and at
// block ends, give the same bytes. SHA-512 with a long password and one partial block likewise.
TEST_F(Pbkdf2, EverySplitOfTheWorkGivesTheSameKey)
{
    const Bytes pw = bytes_of("password"), salt = bytes_of("salt");
    const Bytes want = derive(KAV_ALG_SHA256, pw, salt, 5, 70);
    for (uint32_t budget = 1; budget <= 16; budget++) {
        EXPECT_EQ(to_hex(derive_steps(KAV_ALG_SHA256, pw, salt, 5, 70, budget)), to_hex(want))
            << "budget " << budget;
    }
    const Bytes long_pw(200, 0x61);
    const Bytes want512 = derive(KAV_ALG_SHA512, long_pw, Bytes(), 7, 33);
    for (uint32_t budget : {1u, 2u, 6u, 7u, 8u}) {
        EXPECT_EQ(derive_steps(KAV_ALG_SHA512, long_pw, Bytes(), 7, 33, budget), want512)
            << "budget " << budget;
    }
    EXPECT_EQ(derive_steps(KAV_ALG_SHA256, pw, salt, 5, 70, 0), want);
}

TEST_F(Pbkdf2, ResumableChecksAndStatuses)
{
    const uint8_t pw[2] = {'p', 'w'}, salt[2] = {'s', 'a'};
    kav_int_pbkdf2 *st = nullptr;
    // One byte past 4294967295 blocks, the backend's capacity, is refused as the backend does;
    // the longest output is accepted (nothing is derived until a step asks for it).
    EXPECT_EQ(kav_int_pbkdf2_new(KAV_ALG_SHA1, pw, 2, salt, 2, 1, 20 * size_t(UINT32_MAX) + 1, &st),
              KAV_ERR_BACKEND);
    EXPECT_EQ(st, nullptr);
    ASSERT_EQ(kav_int_pbkdf2_new(KAV_ALG_SHA1, pw, 2, salt, 2, 1, 20 * size_t(UINT32_MAX), &st),
              KAV_OK);
    kav_int_pbkdf2_free(st);
    st = nullptr;
    kav_int_pbkdf2_free(nullptr);

    // Step arguments: refused without touching the output.
    ASSERT_EQ(kav_int_pbkdf2_new(KAV_ALG_SHA256, pw, 2, salt, 2, 3, 40, &st), KAV_OK);
    Bytes out(40, 0xA5);
    int done = 7;
    EXPECT_EQ(kav_int_pbkdf2_step(nullptr, out.data(), 40, 1, &done), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_pbkdf2_step(st, nullptr, 40, 1, &done), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_pbkdf2_step(st, out.data(), 39, 1, &done), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_pbkdf2_step(st, out.data(), 40, 1, nullptr), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(done, 7);
    EXPECT_TRUE(all(out, 0xA5));

    // The first block done, then the library stops and starts again: the state is stale for
    // good, and the block already written is wiped.
    ASSERT_EQ(kav_int_pbkdf2_step(st, out.data(), 40, 3, &done), KAV_OK);
    EXPECT_EQ(done, 0);
    EXPECT_FALSE(all(out.data(), 32, 0xA5));
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    ASSERT_EQ(kav_init(), KAV_OK);
    for (int i = 0; i < 2; i++) {
        std::fill(out.begin(), out.end(), 0xA5);
        EXPECT_EQ(kav_int_pbkdf2_step(st, out.data(), 40, 3, &done), KAV_ERR_NOT_READY);
        EXPECT_TRUE(all(out, 0)) << "attempt " << i;
        EXPECT_EQ(done, 0);
    }
    kav_int_pbkdf2_free(st);
}

TEST(Pbkdf2Stopped, ResumableReadinessFirst)
{
    ASSERT_FALSE(kav_int_ready());
    kav_int_pbkdf2 *st = nullptr;
    EXPECT_EQ(kav_int_pbkdf2_new(0, nullptr, 1, nullptr, 1, 0, 0, nullptr), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_int_pbkdf2_new(KAV_ALG_SHA256, nullptr, 0, nullptr, 0, 1, 8, &st),
              KAV_ERR_NOT_READY);
    EXPECT_EQ(st, nullptr);
}

// The state is an allocation point, and so is every hash update (the backend copies each input
// through the allocator): a failure in new leaves nothing alive and out untouched; a failure in
// a step leaves out all zero, blocks finished before it included. The fixture checks the live
// count after every run.
TEST_F(Pbkdf2, ResumableAllocationFailures)
{
    const Bytes pw = bytes_of("password"), salt = bytes_of("salt");
    const Bytes want = derive(KAV_ALG_SHA384, pw, salt, 2, 60);
    Bytes out(60);
    bool in_step = false;
    sweep_alloc_failures(
        "kav_int_pbkdf2",
        [&] {
            std::fill(out.begin(), out.end(), 0xA5);
            in_step = false;
            kav_int_pbkdf2 *st = nullptr;
            kav_status s = kav_int_pbkdf2_new(KAV_ALG_SHA384, pw.data(), pw.size(), salt.data(),
                                              salt.size(), 2, out.size(), &st);
            int done = 0;
            while (s == KAV_OK && !done) {
                in_step = true;
                s = kav_int_pbkdf2_step(st, out.data(), out.size(), 1, &done);
            }
            kav_int_pbkdf2_free(st);
            if (s == KAV_OK) {
                EXPECT_EQ(out, want);
            }
            return s;
        },
        [&](int point) { EXPECT_TRUE(all(out, in_step ? 0 : 0xA5)) << "point " << point; });
}

} // namespace
