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
        Bytes got = derive(KAV_ALG_SHA1, unescape(r.at("PASSWORD")), unescape(r.at("SALT")), iter,
                           std::stoul(r.at("LENGTH")));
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
        EXPECT_EQ(to_hex(derive(c.alg, c.pw, c.salt, c.iter, c.len)),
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

} // namespace
