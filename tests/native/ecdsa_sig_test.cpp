// ECDSA signatures between DER and r then s: signatures made by the openssl command on the three
// curves, with r and s as `openssl asn1parse` reads them, and the DER that must be refused.
#include <cstring>
#include <sstream>

#include "../../src/formats/ecdsa_sig.h"
#include "support.h"

using namespace kavtest;

namespace
{

class EcdsaSig : public KavTest
{
};

kav_status from_der(const Bytes &der, size_t size, Bytes *raw)
{
    raw->assign(2 * KAV_ECDSA_SIZE_MAX, 0xAA);
    size_t len = 0;
    kav_status st =
        kav_int_ecdsa_sig_from_der(der.data(), der.size(), size, raw->data(), raw->size(), &len);
    raw->resize(len);
    return st;
}

kav_status to_der(const Bytes &raw, size_t size, Bytes *der)
{
    der->assign(KAV_ECDSA_DER_MAX, 0xAA);
    size_t len = 0;
    kav_status st =
        kav_int_ecdsa_sig_to_der(raw.data(), raw.size(), size, der->data(), der->size(), &len);
    der->resize(len);
    return st;
}

// The value of an INTEGER line of `openssl asn1parse` ("... prim: INTEGER :1A2B..."), left-padded
// to size bytes.
Bytes integer_at(const std::string &line, size_t size)
{
    std::string hex = line.substr(line.rfind(':') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' '))
        hex.pop_back();
    if (hex.size() % 2 != 0) hex = "0" + hex;
    Bytes v = from_hex(hex);
    if (v.size() > size) throw std::runtime_error("integer longer than the curve: " + line);
    Bytes out(size - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

} // namespace

TEST_F(EcdsaSig, OpensslSignaturesConvertBothWays)
{
#ifdef _WIN32
    GTEST_SKIP() << "the peer commands run on POSIX systems";
#else
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    const struct {
        const char *curve;
        size_t size;
    } curves[] = {{"prime256v1", 32}, {"secp384r1", 48}, {"secp521r1", 66}};
    const int count = 12;
    for (const auto &c : curves) {
        Scratch s;
        s.ok(std::string("openssl ecparam -name ") + c.curve + " -genkey -noout -out k.pem");
        s.ok("for i in $(seq " + std::to_string(count) +
             "); do echo \"message $i\" > m; openssl dgst -sha256 -sign k.pem -out sig$i m; done");
        for (int i = 1; i <= count; i++) {
            const std::string name = "sig" + std::to_string(i);
            const Bytes der = s.get(name);
            std::istringstream lines(s.ok("openssl asn1parse -inform DER -in " + name));
            std::string line;
            Bytes raw;
            while (std::getline(lines, line))
                if (line.find("INTEGER") != std::string::npos) {
                    Bytes v = integer_at(line, c.size);
                    raw.insert(raw.end(), v.begin(), v.end());
                }
            ASSERT_EQ(raw.size(), 2 * c.size) << c.curve << " " << name;
            Bytes got;
            EXPECT_EQ(from_der(der, c.size, &got), KAV_OK) << c.curve << " " << name;
            EXPECT_EQ(to_hex(got), to_hex(raw)) << c.curve << " " << name;
            EXPECT_EQ(to_der(raw, c.size, &got), KAV_OK) << c.curve << " " << name;
            EXPECT_EQ(to_hex(got), to_hex(der)) << c.curve << " " << name;
        }
    }
#endif
}

// r needs a sign byte and s has a leading zero byte that DER drops; around that one valid
// encoding, every other spelling of the same or nearby values is refused.
TEST_F(EcdsaSig, OnlyTheMinimalDerOfTwoPositiveIntegersIsTaken)
{
    const size_t size = 32;
    Bytes r(32, 0x11), s(32, 0x22);
    r[0] = 0x85;
    s[0] = 0x00;
    const Bytes s31(s.begin() + 1, s.end());
    const Bytes raw = cat({r, s});
    const Bytes valid = cat({{0x30, 0x44, 0x02, 0x21, 0x00}, r, {0x02, 0x1F}, s31});

    Bytes got;
    ASSERT_EQ(to_der(raw, size, &got), KAV_OK);
    ASSERT_EQ(to_hex(got), to_hex(valid));
    ASSERT_EQ(from_der(valid, size, &got), KAV_OK);
    ASSERT_EQ(to_hex(got), to_hex(raw));

    const struct {
        const char *what;
        Bytes der;
    } cases[] = {
        {"long-form SEQUENCE length",
         cat({{0x30, 0x81, 0x44, 0x02, 0x21, 0x00}, r, {0x02, 0x1F}, s31})},
        {"long-form INTEGER length",
         cat({{0x30, 0x45, 0x02, 0x81, 0x21, 0x00}, r, {0x02, 0x1F}, s31})},
        {"two-byte length",
         cat({{0x30, 0x82, 0x00, 0x44, 0x02, 0x21, 0x00}, r, {0x02, 0x1F}, s31})},
        {"needless leading zero", cat({{0x30, 0x45, 0x02, 0x21, 0x00}, r, {0x02, 0x20}, s})},
        {"two leading zeros", cat({{0x30, 0x45, 0x02, 0x22, 0x00, 0x00}, r, {0x02, 0x1F}, s31})},
        {"negative r", cat({{0x30, 0x43, 0x02, 0x20}, r, {0x02, 0x1F}, s31})},
        {"zero r", cat({{0x30, 0x24, 0x02, 0x01, 0x00, 0x02, 0x1F}, s31})},
        {"empty r", cat({{0x30, 0x23, 0x02, 0x00, 0x02, 0x1F}, s31})},
        {"r longer than the curve",
         cat({{0x30, 0x45, 0x02, 0x22, 0x01, 0x00}, r, {0x02, 0x1F}, s31})},
        {"byte after the SEQUENCE", cat({valid, {0x00}})},
        {"byte after s inside the SEQUENCE",
         cat({{0x30, 0x45, 0x02, 0x21, 0x00}, r, {0x02, 0x1F}, s31, {0x00}})},
        {"s missing", cat({{0x30, 0x23, 0x02, 0x21, 0x00}, r})},
        {"indefinite length",
         cat({{0x30, 0x80, 0x02, 0x21, 0x00}, r, {0x02, 0x1F}, s31, {0x00, 0x00}})},
        {"length past the end", cat({{0x30, 0x45, 0x02, 0x21, 0x00}, r, {0x02, 0x20}, s31})},
        {"truncated", Bytes(valid.begin(), valid.end() - 1)},
        {"SET instead of SEQUENCE", cat({{0x31}, Bytes(valid.begin() + 1, valid.end())})},
        {"BIT STRING instead of INTEGER",
         cat({{0x30, 0x44, 0x03, 0x21, 0x00}, r, {0x02, 0x1F}, s31})},
        {"r then s", raw},
        {"empty", Bytes()},
    };
    for (const auto &c : cases) {
        Bytes out(2 * size, 0xAA);
        size_t len = 99;
        EXPECT_EQ(kav_int_ecdsa_sig_from_der(c.der.data(), c.der.size(), size, out.data(),
                                             out.size(), &len),
                  KAV_ERR_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(len, 0u) << c.what;
        EXPECT_TRUE(all(out, 0)) << c.what << ": the output is wiped";
    }
}

TEST_F(EcdsaSig, SizesLengthsAndZeroValuesAreRefused)
{
    Bytes der;
    const Bytes raw64(64, 0x42);
    EXPECT_EQ(to_der(raw64, 32, &der), KAV_OK);
    EXPECT_EQ(to_der(Bytes(63, 0x42), 32, &der), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(to_der(raw64, 0, &der), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(to_der(Bytes(134, 0x42), 67, &der), KAV_ERR_INVALID_ARGUMENT);
    // r zero (s zero likewise) is no signature.
    EXPECT_EQ(to_der(cat({Bytes(32, 0), Bytes(32, 0x42)}), 32, &der), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(to_der(cat({Bytes(32, 0x42), Bytes(32, 0)}), 32, &der), KAV_ERR_INVALID_ARGUMENT);

    // The largest encoding: two 66-byte integers with their top bits set.
    const Bytes big(132, 0xFF);
    ASSERT_EQ(to_der(big, 66, &der), KAV_OK);
    EXPECT_EQ(der.size(), size_t{KAV_ECDSA_DER_MAX});
    Bytes back;
    ASSERT_EQ(from_der(der, 66, &back), KAV_OK);
    EXPECT_EQ(to_hex(back), to_hex(big));
    // The same DER read for a smaller curve holds integers that are too long for it.
    EXPECT_EQ(from_der(der, 48, &back), KAV_ERR_INVALID_ARGUMENT);

    // Output buffers too small for the result.
    size_t len = 0;
    uint8_t small[64];
    EXPECT_EQ(kav_int_ecdsa_sig_to_der(big.data(), big.size(), 66, small, sizeof small, &len),
              KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(kav_int_ecdsa_sig_from_der(der.data(), der.size(), 66, small, sizeof small, &len),
              KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(kav_int_ecdsa_sig_from_der(der.data(), der.size(), 66, small, sizeof small, nullptr),
              KAV_ERR_INVALID_ARGUMENT);
}
