// Public-key operations: the contract of every entry point (check order, statuses of every
// refusal, what an output holds after a failure), the key formats kavelin builds itself, the PEM
// block search, the RSA size test, keys across a restart, allocation and random-source failures,
// and secret residue in the memory the backend releases.
#include <cstring>
#include <memory>

#include "support.h"

using namespace kavtest;

namespace
{

struct KeyFree {
    void operator()(kav_pkey *k) const { kav_pkey_free(k); }
};
using Key = std::unique_ptr<kav_pkey, KeyFree>;

Key generate(kav_alg kind, size_t bits = 0)
{
    kav_pkey *k = nullptr;
    EXPECT_EQ(kav_pkey_generate(kind, bits, &k), KAV_OK) << kind;
    return Key(k);
}

Key import(kav_alg kind, int private_key, const Bytes &raw)
{
    kav_pkey *k = nullptr;
    EXPECT_EQ(kav_pkey_import(kind, private_key, raw.data(), raw.size(), &k), KAV_OK) << kind;
    return Key(k);
}

Key parse(const Bytes &text, int private_key)
{
    kav_pkey *k = nullptr;
    EXPECT_EQ(kav_pkey_parse(text.data(), text.size(), private_key, &k), KAV_OK);
    return Key(k);
}

kav_status parse_status(const Bytes &text, int private_key)
{
    kav_pkey *k = reinterpret_cast<kav_pkey *>(1);
    kav_status st = kav_pkey_parse(text.data(), text.size(), private_key, &k);
    if (st != KAV_OK) {
        EXPECT_EQ(k, nullptr) << "a failed parse must leave no handle";
    }
    kav_pkey_free(k);
    return st;
}

Bytes write_key(const kav_pkey *k, uint32_t format, int public_only)
{
    Bytes out(8192);
    size_t n = 0;
    EXPECT_EQ(kav_pkey_write(k, format, public_only, out.data(), out.size(), &n), KAV_OK)
        << "format " << format;
    out.resize(n);
    return out;
}

bool starts_with(const Bytes &b, const Bytes &prefix)
{
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// An RSA-2048 key made once per test process and kept as its PKCS#1 DER (a cached handle would
// count as a live context in every test).
const Bytes &rsa2048_der()
{
    static const Bytes der = [] {
        kav_pkey *k = nullptr;
        if (kav_pkey_generate(KAV_ALG_RSA, 2048, &k) != KAV_OK) return Bytes();
        Bytes out(4096);
        size_t n = 0;
        kav_pkey_export(k, 0, out.data(), out.size(), &n);
        kav_pkey_free(k);
        out.resize(n);
        return out;
    }();
    return der;
}
Key rsa2048()
{
    return import(KAV_ALG_RSA, 1, rsa2048_der());
}

// ---- DER and Base64 for building and reading fixtures ---------------------------------------

// A positive INTEGER of the given bit length (top bit set, odd).
Bytes der_int_bits(size_t bits)
{
    Bytes v((bits + 7) / 8, 0x5A);
    v[0] = static_cast<uint8_t>(1u << ((bits - 1) % 8));
    v.back() |= 1;
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return tlv(0x02, v);
}
const Bytes kInt0 = {0x02, 0x01, 0x00};
const Bytes kE65537 = {0x02, 0x03, 0x01, 0x00, 0x01};
const Bytes kRsaAlgId = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                         0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

Bytes rsa_public_der(size_t bits)
{
    return tlv(0x30, cat({der_int_bits(bits), kE65537}));
}
Bytes rsa_private_der(size_t bits)
{
    Bytes half = der_int_bits(bits / 2);
    return tlv(0x30, cat({kInt0, der_int_bits(bits), kE65537, der_int_bits(bits - 8), half, half,
                          half, half, half}));
}
Bytes spki_of(const Bytes &rsa_public)
{
    Bytes bits{0x00};
    bits.insert(bits.end(), rsa_public.begin(), rsa_public.end());
    return tlv(0x30, cat({kRsaAlgId, tlv(0x03, bits)}));
}
Bytes pkcs8_of(const Bytes &rsa_private)
{
    return tlv(0x30, cat({kInt0, kRsaAlgId, tlv(0x04, rsa_private)}));
}

std::string base64(const Bytes &b)
{
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(a[(v >> s) & 63]);
    }
    if (i < b.size()) {
        uint32_t v = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
        out.push_back(a[(v >> 18) & 63]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(i + 1 < b.size() ? a[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}
Bytes unbase64(const std::string &s)
{
    Bytes out;
    uint32_t v = 0;
    int n = 0;
    for (char c : s) {
        const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char *p = c != 0 ? strchr(a, c) : nullptr;
        if (p == nullptr) continue;
        v = v << 6 | static_cast<uint32_t>(p - a);
        if (++n == 4) {
            out.push_back(static_cast<uint8_t>(v >> 16));
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            n = 0;
        }
    }
    if (n == 3) {
        out.push_back(static_cast<uint8_t>(v >> 10));
        out.push_back(static_cast<uint8_t>(v >> 2));
    } else if (n == 2) {
        out.push_back(static_cast<uint8_t>(v >> 4));
    }
    return out;
}

std::string pem(const std::string &label, const Bytes &der)
{
    std::string b = base64(der), out = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < b.size(); i += 64)
        out += b.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// The Base64 body of PEM text (the lines between the header and the footer).
Bytes pem_body(const Bytes &text)
{
    std::string s(text.begin(), text.end());
    size_t a = s.find('\n'), b = s.rfind("-----END");
    return unbase64(s.substr(a + 1, b - a - 1));
}

class Pkey : public KavTest
{
};

// ---- Key objects -----------------------------------------------------------------------------

TEST_F(Pkey, AccessorsOfNullAndTheKindRule)
{
    EXPECT_EQ(kav_pkey_type(nullptr), 0u);
    EXPECT_EQ(kav_pkey_bits(nullptr), 0u);
    EXPECT_EQ(kav_pkey_is_private(nullptr), 0);
    kav_pkey_free(nullptr);

    const struct {
        uint16_t type;
        size_t bits;
        kav_alg kind;
    } rule[] = {
        {0x7001, 1024, KAV_ALG_RSA},
        {0x4001, 1032, KAV_ALG_RSA},
        {0x7001, 4096, KAV_ALG_RSA},
        {0x7001, 1028, 0},
        {0x4001, 1016, 0},
        {0x7001, 4104, 0},
        {0x7112, 256, KAV_ALG_P256},
        {0x4112, 384, KAV_ALG_P384},
        {0x7112, 521, KAV_ALG_P521},
        {0x4112, 224, 0},
        {0x7141, 255, KAV_ALG_X25519},
        {0x4141, 448, 0},
        {0x7117, 256, 0 /* brainpool */},
        {0x1001, 128, 0 /* raw data */},
    };
    for (const auto &r : rule)
        EXPECT_EQ(kav_int_pkey_kind(r.type, r.bits), r.kind) << std::hex << r.type << " " << r.bits;
}

TEST_F(Pkey, GenerationSizes)
{
    const struct {
        kav_alg kind;
        size_t bits;
        kav_status want;
        size_t got_bits;
    } cases[] = {
        {KAV_ALG_P256, 0, KAV_OK, 256},
        {KAV_ALG_P256, 256, KAV_OK, 256},
        {KAV_ALG_P256, 384, KAV_ERR_BAD_LENGTH, 0},
        {KAV_ALG_P384, 0, KAV_OK, 384},
        {KAV_ALG_P521, 521, KAV_OK, 521},
        {KAV_ALG_X25519, 0, KAV_OK, 255},
        {KAV_ALG_X25519, 255, KAV_OK, 255},
        {KAV_ALG_X25519, 256, KAV_ERR_BAD_LENGTH, 0},
        {KAV_ALG_RSA, 1024, KAV_OK, 1024},
        {KAV_ALG_RSA, 2056, KAV_OK, 2056},
        {KAV_ALG_RSA, 1000, KAV_ERR_BAD_LENGTH, 0},
        {KAV_ALG_RSA, 1028, KAV_ERR_BAD_LENGTH, 0},
        {KAV_ALG_RSA, 0, KAV_ERR_BAD_LENGTH, 0},
        {KAV_ALG_RSA, 4104, KAV_ERR_BAD_LENGTH, 0},
        {KAV_ALG_ECDH, 0, KAV_ERR_UNSUPPORTED, 0},
        {KAV_ALG_SHA256, 0, KAV_ERR_UNSUPPORTED, 0},
        {KAV_ALG_NONE, 0, KAV_ERR_UNSUPPORTED, 0},
        {999, 0, KAV_ERR_UNSUPPORTED, 0},
    };
    for (const auto &c : cases) {
        kav_pkey *k = reinterpret_cast<kav_pkey *>(1);
        EXPECT_EQ(kav_pkey_generate(c.kind, c.bits, &k), c.want) << c.kind << " " << c.bits;
        EXPECT_EQ(kav_pkey_bits(k), c.got_bits);
        if (c.want == KAV_OK) {
            EXPECT_EQ(kav_pkey_type(k), c.kind);
            EXPECT_EQ(kav_pkey_is_private(k), 1);
        } else {
            EXPECT_EQ(k, nullptr);
        }
        kav_pkey_free(k);
    }
    EXPECT_EQ(kav_pkey_generate(KAV_ALG_P256, 0, nullptr), KAV_ERR_INVALID_ARGUMENT);
}

TEST_F(Pkey, PublicPartOfEachKind)
{
    Key p256 = generate(KAV_ALG_P256), x = generate(KAV_ALG_X25519), rsa = rsa2048();
    struct {
        kav_pkey *key;
        size_t len;
    } cases[] = {{p256.get(), 65}, {x.get(), 32}, {rsa.get(), 270}};
    for (const auto &c : cases) {
        kav_pkey *pub = nullptr;
        ASSERT_EQ(kav_pkey_public(c.key, &pub), KAV_OK);
        Key owned(pub);
        EXPECT_EQ(kav_pkey_is_private(pub), 0);
        EXPECT_EQ(kav_pkey_type(pub), kav_pkey_type(c.key));
        EXPECT_EQ(kav_pkey_bits(pub), kav_pkey_bits(c.key));
        Bytes raw = export_raw(pub, 0);
        EXPECT_EQ(raw.size(), c.len);
        EXPECT_EQ(raw, export_raw(c.key, 1));

        // The public part of a public handle: equal, separate, and usable after the first goes.
        kav_pkey *again = nullptr;
        ASSERT_EQ(kav_pkey_public(pub, &again), KAV_OK);
        Key second(again);
        EXPECT_NE(again, pub);
        owned.reset();
        EXPECT_EQ(export_raw(again, 0), raw);
    }
    EXPECT_EQ(export_raw(p256.get(), 1)[0], 0x04);
    // RSA-2048 RSAPublicKey: SEQUENCE { INTEGER (257 bytes), INTEGER 65537 }.
    EXPECT_TRUE(starts_with(export_raw(rsa.get(), 1), from_hex("3082010a0282010100")));

    kav_pkey *out = reinterpret_cast<kav_pkey *>(1);
    EXPECT_EQ(kav_pkey_public(nullptr, nullptr), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_public(nullptr, &out), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

// ---- Raw import and export -------------------------------------------------------------------

TEST_F(Pkey, RawRoundTripsAndRefusals)
{
    Key k = generate(KAV_ALG_P256);
    Bytes point = export_raw(k.get(), 1);
    ASSERT_EQ(point.size(), 65u);
    Key pub = import(KAV_ALG_P256, 0, point);
    EXPECT_EQ(export_raw(pub.get(), 0), point);
    EXPECT_EQ(export_raw(k.get(), 0).size(), 32u);

    Bytes off_curve = point;
    off_curve.back() ^= 1;
    const struct {
        kav_alg kind;
        int priv;
        Bytes raw;
        kav_status want;
    } refused[] = {
        {KAV_ALG_P256, 0, off_curve, KAV_ERR_INVALID_ARGUMENT},
        {KAV_ALG_P256, 1, Bytes(32, 0), KAV_ERR_INVALID_ARGUMENT},
        {KAV_ALG_P256, 1, Bytes(31, 7), KAV_ERR_INVALID_ARGUMENT},
        {KAV_ALG_P384, 0, point, KAV_ERR_INVALID_ARGUMENT},
        {KAV_ALG_RSA, 1, Bytes{0x30, 0x00}, KAV_ERR_INVALID_ARGUMENT},
        {KAV_ALG_ECDH, 1, Bytes(32, 7), KAV_ERR_UNSUPPORTED},
        {KAV_ALG_SHA256, 0, Bytes(32, 7), KAV_ERR_UNSUPPORTED},
        // The RSA size test: a size the build does not take is unsupported, unless a private key
        // was asked for and the bytes hold a public one.
        {KAV_ALG_RSA, 0, rsa_public_der(512), KAV_ERR_UNSUPPORTED},
        {KAV_ALG_RSA, 0, rsa_public_der(1028), KAV_ERR_UNSUPPORTED},
        {KAV_ALG_RSA, 0, rsa_public_der(8192), KAV_ERR_UNSUPPORTED},
        {KAV_ALG_RSA, 1, rsa_public_der(8192), KAV_ERR_INVALID_ARGUMENT},
        {KAV_ALG_RSA, 1, rsa_private_der(8192), KAV_ERR_UNSUPPORTED},
    };
    for (const auto &c : refused) {
        kav_pkey *out = reinterpret_cast<kav_pkey *>(1);
        EXPECT_EQ(kav_pkey_import(c.kind, c.priv, c.raw.data(), c.raw.size(), &out), c.want)
            << c.kind << " priv " << c.priv << " " << c.raw.size() << " bytes";
        EXPECT_EQ(out, nullptr);
    }
    kav_pkey *out = reinterpret_cast<kav_pkey *>(1);
    EXPECT_EQ(kav_pkey_import(KAV_ALG_P256, 0, nullptr, 65, &out), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kav_pkey_import(KAV_ALG_P256, 0, point.data(), 0, &out), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_import(KAV_ALG_P256, 0, point.data(), 65, nullptr),
              KAV_ERR_INVALID_ARGUMENT);
}

TEST_F(Pkey, X25519KeepsTheBytesItWasGiven)
{
    // Low bits of byte 0 and the top bit of byte 31 set: the backend stores the clamped form.
    Bytes raw = from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    Key k = import(KAV_ALG_X25519, 1, raw);
    EXPECT_EQ(export_raw(k.get(), 0), raw);
    // So does a PKCS#8 key, and its PKCS#8 form writes them back.
    Bytes der = cat({from_hex("302e020100300506032b656e04220420"), raw});
    Key parsed = parse(der, 1);
    EXPECT_EQ(export_raw(parsed.get(), 0), raw);
    EXPECT_EQ(write_key(parsed.get(), 3, 0), der);
    // Both give the same public key as the clamped form would.
    EXPECT_EQ(export_raw(k.get(), 1), export_raw(parsed.get(), 1));
}

TEST_F(Pkey, ExportBuffersAndReadiness)
{
    Key k = generate(KAV_ALG_P521);
    Bytes out(66, 0xA5);
    size_t n = 99;
    EXPECT_EQ(kav_pkey_export(k.get(), 0, out.data(), 65, &n), KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(all(out, 0xA5)) << "a refused export leaves the buffer untouched";
    EXPECT_EQ(kav_pkey_export(k.get(), 0, out.data(), 66, &n), KAV_OK);
    EXPECT_EQ(n, 66u);
    EXPECT_EQ(kav_pkey_export(k.get(), 1, out.data(), 66, &n), KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(kav_pkey_export(nullptr, 0, out.data(), 66, &n), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_export(k.get(), 0, nullptr, 66, &n), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_export(k.get(), 0, out.data(), 66, nullptr), KAV_ERR_INVALID_ARGUMENT);

    // Stopped: export answers not-ready before looking at its arguments; import checks its
    // output pointer first.
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    EXPECT_EQ(kav_pkey_export(nullptr, 0, nullptr, 0, nullptr), KAV_ERR_NOT_READY);
    kav_pkey *o = nullptr;
    Bytes raw(32, 9);
    EXPECT_EQ(kav_pkey_import(KAV_ALG_X25519, 1, raw.data(), 32, nullptr),
              KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_import(KAV_ALG_X25519, 1, nullptr, 0, &o), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_pkey_generate(KAV_ALG_P256, 0, &o), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_pkey_parse(raw.data(), 32, 0, &o), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_init(), KAV_OK);
}

TEST_F(Pkey, KeysSurviveARestart)
{
    Key rsa = rsa2048(), ec = generate(KAV_ALG_P256);
    Bytes digest(32, 0x11), sig(512, 0);
    size_t n = 0;
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    EXPECT_EQ(kav_pkey_sign_hash(rsa.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA256, digest.data(), 32,
                                 sig.data(), sig.size(), &n),
              KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_pkey_verify_hash(ec.get(), KAV_ALG_ECDSA, KAV_ALG_SHA256, digest.data(), 32,
                                   sig.data(), 64),
              KAV_ERR_NOT_READY);
    Bytes w(4096);
    EXPECT_EQ(kav_pkey_write(ec.get(), 3, 0, w.data(), w.size(), &n), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_pkey_type(ec.get()), KAV_ALG_P256) << "the accessors need no running library";
    ASSERT_EQ(kav_init(), KAV_OK);
    for (kav_pkey *k : {rsa.get(), ec.get()}) {
        const kav_alg scheme = k == rsa.get() ? KAV_ALG_RSA_PSS : KAV_ALG_ECDSA;
        ASSERT_EQ(kav_pkey_sign_hash(k, scheme, KAV_ALG_SHA256, digest.data(), 32, sig.data(),
                                     sig.size(), &n),
                  KAV_OK);
        EXPECT_EQ(kav_pkey_verify_hash(k, scheme, KAV_ALG_SHA256, digest.data(), 32, sig.data(), n),
                  KAV_OK);
    }
}

// ---- Parsing ---------------------------------------------------------------------------------

TEST_F(Pkey, PemBeginLines)
{
    const struct {
        std::string text;
        size_t pos;
        int found;
        size_t begin;
        std::string label;
    } cases[] = {
        {"-----BEGIN PUBLIC KEY-----\n", 0, 1, 0, "PUBLIC KEY"},
        {" \t\r-----BEGIN X-----", 0, 1, 3, "X"},
        {"ab\n-----BEGIN EC PRIVATE KEY", 3, 1, 3, "EC PRIVATE KEY"},
        {"-----BEGIN \r\n", 0, 1, 0, ""},
        {"-----BEGIN", 0, 0, 0, ""},
        {"x-----BEGIN PUBLIC KEY-----", 0, 0, 0, ""},
        {"-----BEGINPUBLIC KEY-----", 0, 0, 0, ""},
        {"----BEGIN PUBLIC KEY-----", 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        Bytes t = bytes_of(c.text);
        size_t begin = 77;
        const uint8_t *label = nullptr;
        size_t label_len = 0;
        EXPECT_EQ(kav_int_pem_begin(t.data(), t.size(), c.pos, &begin, &label, &label_len), c.found)
            << c.text;
        if (c.found) {
            EXPECT_EQ(begin, c.begin) << c.text;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(label), label_len), c.label);
        }
    }
}

TEST_F(Pkey, PemBlockSearch)
{
    Key k = generate(KAV_ALG_P256);
    const Bytes priv_bytes = write_key(k.get(), 4, 0), pub_bytes = write_key(k.get(), 4, 1);
    const std::string priv(priv_bytes.begin(), priv_bytes.end());
    const std::string pub(pub_bytes.begin(), pub_bytes.end());
    const std::string cert = pem("CERTIFICATE", Bytes(40, 0x30));
    const Bytes point = export_raw(k.get(), 1);

    const struct {
        std::string text;
        int private_key;
        kav_status want;
        int is_private;
    } cases[] = {
        {"some words first\r\n\n" + priv + "\n", 1, KAV_OK, 1},
        {"  \t" + priv, 1, KAV_OK, 1},
        {priv, 0, KAV_OK, 0},
        {cert + pub, 0, KAV_OK, 0},
        {cert, 0, KAV_ERR_INVALID_ARGUMENT, 0},
        {pub, 1, KAV_ERR_INVALID_ARGUMENT, 0},
        {pem("ENCRYPTED PRIVATE KEY", Bytes(60, 0x30)), 0, KAV_ERR_INVALID_ARGUMENT, 0},
        // Text after the matching END line is not handed to the backend.
        {priv + std::string("\0trailing", 9), 1, KAV_OK, 1},
        {priv.substr(0, 40) + std::string("\0", 1) + priv.substr(40), 1, KAV_ERR_INVALID_ARGUMENT,
         0},
    };
    for (const auto &c : cases) {
        kav_pkey *out = reinterpret_cast<kav_pkey *>(1);
        Bytes t = bytes_of(c.text);
        EXPECT_EQ(kav_pkey_parse(t.data(), t.size(), c.private_key, &out), c.want)
            << c.text.substr(0, 60);
        Key owned(out);
        if (c.want != KAV_OK) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        EXPECT_EQ(kav_pkey_is_private(out), c.is_private);
        EXPECT_EQ(export_raw(out, 1), point);
    }
    kav_pkey *out = reinterpret_cast<kav_pkey *>(1);
    EXPECT_EQ(kav_pkey_parse(nullptr, 10, 0, &out), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kav_pkey_parse(point.data(), 0, 0, &out), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_parse(point.data(), point.size(), 0, nullptr), KAV_ERR_INVALID_ARGUMENT);
}

TEST_F(Pkey, RsaSizeTestTellsUnsupportedFromInvalid)
{
    const Bytes pub8192 = rsa_public_der(8192), priv8192 = rsa_private_der(8192);
    const struct {
        std::string what;
        Bytes text;
        int private_key;
        kav_status want;
    } cases[] = {
        {"RSA PUBLIC KEY pem, any", bytes_of(pem("RSA PUBLIC KEY", pub8192)), 0,
         KAV_ERR_UNSUPPORTED},
        {"RSA PUBLIC KEY pem, private", bytes_of(pem("RSA PUBLIC KEY", pub8192)), 1,
         KAV_ERR_INVALID_ARGUMENT},
        {"RSA PRIVATE KEY pem, any", bytes_of(pem("RSA PRIVATE KEY", priv8192)), 0,
         KAV_ERR_UNSUPPORTED},
        {"RSA PRIVATE KEY pem, private", bytes_of(pem("RSA PRIVATE KEY", priv8192)), 1,
         KAV_ERR_UNSUPPORTED},
        {"PUBLIC KEY pem", bytes_of(pem("PUBLIC KEY", spki_of(pub8192))), 0, KAV_ERR_UNSUPPORTED},
        {"PRIVATE KEY pem", bytes_of(pem("PRIVATE KEY", pkcs8_of(priv8192))), 1,
         KAV_ERR_UNSUPPORTED},
        {"spki der 512", spki_of(rsa_public_der(512)), 0, KAV_ERR_UNSUPPORTED},
        {"pkcs8 der", pkcs8_of(priv8192), 1, KAV_ERR_UNSUPPORTED},
        {"RSAPublicKey der 8192, private", pub8192, 1, KAV_ERR_INVALID_ARGUMENT},
        {"no INTEGER inside", Bytes{0x30, 0x03, 0x04, 0x01, 0x05}, 0, KAV_ERR_INVALID_ARGUMENT},
        // A lone small INTEGER is no modulus of an unsupported size.
        {"lone version INTEGER", from_hex("3003020105"), 0, KAV_ERR_INVALID_ARGUMENT},
        {"SEC1 key of version 5",
         tlv(0x30, cat({from_hex("020105"), tlv(0x04, Bytes(32, 0x11)),
                        from_hex("a00a06082a8648ce3d030107")})),
         0, KAV_ERR_INVALID_ARGUMENT},
        // Sizes that parse but that the key store cannot hold.
        {"PUBLIC KEY pem 1028", bytes_of(pem("PUBLIC KEY", spki_of(rsa_public_der(1028)))), 0,
         KAV_ERR_UNSUPPORTED},
        {"RSAPublicKey der 4104", rsa_public_der(4104), 0, KAV_ERR_UNSUPPORTED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_status(c.text, c.private_key), c.want) << c.what;
}

// An RSA private key whose numbers do not agree is invalid in every form and mode: n changed, d,
// dP or qInv changed (a bit flipped in the last byte of that INTEGER).
TEST_F(Pkey, InconsistentRsaPrivateKeysAreInvalid)
{
    kav_pkey *key = nullptr;
    ASSERT_EQ(kav_pkey_generate(KAV_ALG_RSA, 1024, &key), KAV_OK);
    const Bytes good = export_raw(key, 0);
    kav_pkey_free(key);

    // The end of each INTEGER of the RSAPrivateKey: version, n, e, d, p, q, dP, dQ, qInv.
    std::vector<size_t> ends;
    for (size_t pos = good[1] & 0x80 ? 2 + (good[1] & 0x7F) : 2; pos < good.size();) {
        size_t len = good[pos + 1], head = 2;
        if (len & 0x80) {
            head += len & 0x7F;
            len = 0;
            for (size_t i = 2; i < head; i++)
                len = len << 8 | good[pos + i];
        }
        pos += head + len;
        ends.push_back(pos);
    }
    ASSERT_EQ(ends.size(), 9u);

    EXPECT_EQ(parse_status(good, 1), KAV_OK);
    const struct {
        const char *what;
        size_t index;
    } changed[] = {{"n", 1}, {"d", 3}, {"dP", 6}, {"qInv", 8}};
    for (const auto &c : changed) {
        Bytes bad = good;
        bad[ends[c.index] - 1] ^= 0x02;
        for (const Bytes &form : {bad, bytes_of(pem("RSA PRIVATE KEY", bad)), pkcs8_of(bad)}) {
            for (int private_key : {0, 1})
                EXPECT_EQ(parse_status(form, private_key), KAV_ERR_INVALID_ARGUMENT)
                    << c.what << ", private_key " << private_key;
        }
    }
}

TEST_F(Pkey, RsaModulusWalk)
{
    const Bytes pub = rsa_public_der(2056), priv = rsa_private_der(1032);
    const struct {
        std::string what;
        Bytes der;
        size_t bits;
        int is_private;
    } cases[] = {
        {"RSAPublicKey", pub, 2056, 0},
        {"SubjectPublicKeyInfo", spki_of(pub), 2056, 0},
        {"RSAPrivateKey", priv, 1032, 1},
        {"PKCS#8", pkcs8_of(priv), 1032, 1},
        // Two levels of wrapping are as deep as the walk goes.
        {"PKCS#8 in PKCS#8", pkcs8_of(pkcs8_of(priv)), 0, -1},
        {"empty INTEGER", tlv(0x30, Bytes{0x02, 0x00}), 0, 0},
        {"not a SEQUENCE", Bytes{0x02, 0x01, 0x05}, 0, -1},
        {"leading zero bytes", tlv(0x30, cat({from_hex("020400000181"), kE65537})), 9, 0},
        // An RSAPublicKey is two INTEGERs and nothing else: a lone INTEGER is a version (here
        // of a SEC1 key), and a third INTEGER makes some other structure.
        {"lone INTEGER", from_hex("3003020105"), 0, -1},
        {"SEC1 key", tlv(0x30, cat({from_hex("020101"), tlv(0x04, Bytes(32, 0x11))})), 0, -1},
        {"modulus, exponent and more", tlv(0x30, cat({der_int_bits(2056), kE65537, kE65537})), 0,
         -1},
    };
    for (const auto &c : cases) {
        int flag = -1;
        EXPECT_EQ(kav_int_rsa_modulus_bits(c.der.data(), c.der.size(), 0, &flag), c.bits) << c.what;
        if (c.is_private != -1) {
            EXPECT_EQ(flag, c.is_private) << c.what;
        }
    }
}

TEST_F(Pkey, X25519Pkcs8Finder)
{
    const Bytes key(32, 0x42);
    const Bytes good = cat({from_hex("302e020100300506032b656e04220420"), key});
    const uint8_t *p = kav_int_x25519_pkcs8_key(good.data(), good.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(p, p + 32), key);
    const Bytes bad[] = {
        cat({from_hex("302e020102300506032b656e04220420"), key}),          // version 2
        cat({from_hex("302e020100300506032b656f04220420"), key}),          // X448's OID
        cat({from_hex("302d020100300506032b656e0421041f"), Bytes(31, 1)}), // 31 bytes
        Bytes(good.begin(), good.end() - 1),                               // cut short
    };
    for (const Bytes &b : bad)
        EXPECT_EQ(kav_int_x25519_pkcs8_key(b.data(), b.size()), nullptr) << to_hex(b);
}

// ---- Writing ---------------------------------------------------------------------------------

TEST_F(Pkey, Sec1AndPkcs8Structures)
{
    const struct {
        kav_alg kind;
        std::string oid;
        size_t sec1, pkcs8;
    } curves[] = {
        {KAV_ALG_P256, "06082a8648ce3d030107", 121, 138},
        {KAV_ALG_P384, "06052b81040022", 167, 185},
        {KAV_ALG_P521, "06052b81040023", 223, 241},
    };
    for (const auto &c : curves) {
        Key k = generate(c.kind);
        const Bytes scalar = export_raw(k.get(), 0), point = export_raw(k.get(), 1);
        const Bytes sec1 = write_key(k.get(), 1, 0), p8 = write_key(k.get(), 3, 0);
        ASSERT_EQ(sec1.size(), c.sec1) << c.kind;
        ASSERT_EQ(p8.size(), c.pkcs8) << c.kind;
        // The SEC1 structure, element by element, from the key's own parts.
        const Bytes oid = from_hex(c.oid);
        const Bytes bitstring = tlv(0x03, cat({Bytes{0}, point}));
        const Bytes body_params =
            cat({from_hex("020101"), tlv(0x04, scalar), tlv(0xA0, oid), tlv(0xA1, bitstring)});
        EXPECT_EQ(sec1, tlv(0x30, body_params)) << c.kind;
        const Bytes inner =
            tlv(0x30, cat({from_hex("020101"), tlv(0x04, scalar), tlv(0xA1, bitstring)}));
        const Bytes alg = tlv(0x30, cat({from_hex("06072a8648ce3d0201"), oid}));
        EXPECT_EQ(p8, tlv(0x30, cat({kInt0, alg, tlv(0x04, inner)}))) << c.kind;
        // Both read back as the same key.
        EXPECT_EQ(export_raw(parse(sec1, 1).get(), 0), scalar);
        EXPECT_EQ(export_raw(parse(p8, 1).get(), 0), scalar);
    }
    // The published prefixes of P-256.
    Key k = generate(KAV_ALG_P256);
    EXPECT_TRUE(starts_with(write_key(k.get(), 3, 0),
                            from_hex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d30"
                                     "6b0201010420")));
    const Bytes sec1 = write_key(k.get(), 1, 0);
    EXPECT_TRUE(starts_with(sec1, from_hex("307702010104 20")));
    EXPECT_EQ(Bytes(sec1.begin() + 39, sec1.begin() + 57),
              from_hex("a00a06082a8648ce3d030107a144034200 04"));

    Key x = generate(KAV_ALG_X25519);
    const Bytes xp8 = write_key(x.get(), 3, 0);
    EXPECT_EQ(xp8, cat({from_hex("302e020100300506032b656e04220420"), export_raw(x.get(), 0)}));

    Key rsa = rsa2048();
    const Bytes pkcs1 = write_key(rsa.get(), 1, 0);
    EXPECT_EQ(pkcs1, rsa2048_der());
    EXPECT_EQ(write_key(rsa.get(), 3, 0), pkcs8_of(pkcs1));
    EXPECT_EQ(write_key(rsa.get(), 1, 1), export_raw(rsa.get(), 1));
}

TEST_F(Pkey, PemArmour)
{
    Key rsa = rsa2048();
    const struct {
        uint32_t format;
        int public_only;
        std::string label;
        uint32_t der_format;
    } cases[] = {
        {4, 0, "PRIVATE KEY", 3},
        {2, 0, "RSA PRIVATE KEY", 1},
        {4, 1, "PUBLIC KEY", 3},
        {2, 1, "RSA PUBLIC KEY", 1},
    };
    for (const auto &c : cases) {
        const Bytes text = write_key(rsa.get(), c.format, c.public_only);
        const std::string s(text.begin(), text.end());
        const std::string head = "-----BEGIN " + c.label + "-----\n";
        const std::string foot = "-----END " + c.label + "-----\n";
        ASSERT_EQ(s.compare(0, head.size(), head), 0) << s.substr(0, 40);
        ASSERT_GE(s.size(), head.size() + foot.size());
        EXPECT_EQ(s.substr(s.size() - foot.size()), foot);
        // Body lines of 64 characters, the last one shorter or equal, single line feeds.
        const std::string body = s.substr(head.size(), s.size() - head.size() - foot.size());
        size_t start = 0, lines = 0;
        while (start < body.size()) {
            size_t lf = body.find('\n', start);
            ASSERT_NE(lf, std::string::npos);
            const size_t len = lf - start;
            if (lf + 1 < body.size())
                EXPECT_EQ(len, 64u) << "line " << lines;
            else
                EXPECT_LE(len, 64u);
            start = lf + 1;
            lines++;
        }
        EXPECT_EQ(s.find('\r'), std::string::npos);
        EXPECT_EQ(pem_body(text), write_key(rsa.get(), c.der_format, c.public_only));
    }
    // The private PKCS#8 DER ends with the PKCS#1 DER.
    const Bytes p8 = write_key(rsa.get(), 3, 0), p1 = write_key(rsa.get(), 1, 0);
    EXPECT_TRUE(std::equal(p1.begin(), p1.end(), p8.end() - p1.size()));
}

TEST_F(Pkey, WriteRefusalsAndBuffers)
{
    Key rsa = rsa2048(), ec = generate(KAV_ALG_P256), x = generate(KAV_ALG_X25519);
    kav_pkey *ec_pub_raw = nullptr;
    ASSERT_EQ(kav_pkey_public(ec.get(), &ec_pub_raw), KAV_OK);
    Key ec_pub(ec_pub_raw);

    Bytes out(64, 0xA5);
    size_t n = 7;
    const struct {
        const kav_pkey *key;
        uint32_t format;
        int public_only;
        kav_status want;
    } refused[] = {
        {ec_pub.get(), 1, 0, KAV_ERR_UNSUPPORTED},   {ec.get(), 2, 1, KAV_ERR_UNSUPPORTED},
        {x.get(), 2, 0, KAV_ERR_UNSUPPORTED},        {x.get(), 1, 1, KAV_ERR_UNSUPPORTED},
        {rsa.get(), 0, 0, KAV_ERR_INVALID_ARGUMENT}, {rsa.get(), 5, 0, KAV_ERR_INVALID_ARGUMENT},
        {nullptr, 3, 0, KAV_ERR_INVALID_ARGUMENT},
    };
    for (const auto &c : refused) {
        n = 7;
        EXPECT_EQ(kav_pkey_write(c.key, c.format, c.public_only, out.data(), out.size(), &n),
                  c.want)
            << c.format;
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(all(out, 0xA5)) << "refused before any output";
    }
    EXPECT_EQ(kav_pkey_write(rsa.get(), 3, 0, nullptr, 0, &n), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_write(rsa.get(), 3, 0, out.data(), out.size(), nullptr),
              KAV_ERR_INVALID_ARGUMENT);

    // Too small: wiped, length 0. Exactly large enough: written.
    for (uint32_t format : {1u, 2u, 3u, 4u}) {
        const Bytes full = write_key(rsa.get(), format, 0);
        Bytes buf(full.size(), 0xA5);
        n = 7;
        EXPECT_EQ(kav_pkey_write(rsa.get(), format, 0, buf.data(), full.size() - 1, &n),
                  KAV_ERR_BAD_LENGTH)
            << format;
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(all(buf.data(), full.size() - 1, 0)) << format;
        EXPECT_EQ(buf.back(), 0xA5) << "nothing beyond the capacity is touched";
        EXPECT_EQ(kav_pkey_write(rsa.get(), format, 0, buf.data(), buf.size(), &n), KAV_OK);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), full);
    }
    Bytes small(16, 0xA5);
    EXPECT_EQ(kav_pkey_write(rsa.get(), 4, 0, small.data(), small.size(), &n), KAV_ERR_BAD_LENGTH);
    EXPECT_TRUE(all(small, 0));
    // A huge capacity writes the same text.
    Bytes big(100000);
    EXPECT_EQ(kav_pkey_write(rsa.get(), 4, 0, big.data(), big.size(), &n), KAV_OK);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + n), write_key(rsa.get(), 4, 0));
}

// ---- Signatures ------------------------------------------------------------------------------

TEST_F(Pkey, SignAndVerifyContract)
{
    Key rsa = rsa2048(), ec = generate(KAV_ALG_P256), x = generate(KAV_ALG_X25519);
    kav_pkey *rp = nullptr;
    ASSERT_EQ(kav_pkey_public(rsa.get(), &rp), KAV_OK);
    Key rsa_pub(rp);
    Bytes d32(32, 0x5C), d31(31, 0x5C);
    Bytes sig(600, 0xA5);
    size_t n = 9;

    // Argument checks in their order; the buffer is untouched and the length 0.
    const struct {
        const kav_pkey *key;
        kav_alg scheme, digest;
        const uint8_t *digest_p;
        size_t digest_len;
        uint8_t *sig_p;
        size_t cap;
        kav_status want;
    } refused[] = {
        {nullptr, KAV_ALG_RSA_PSS, KAV_ALG_SHA256, d32.data(), 32, sig.data(), 600,
         KAV_ERR_INVALID_ARGUMENT},
        {rsa.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA256, nullptr, 32, sig.data(), 600,
         KAV_ERR_INVALID_ARGUMENT},
        {rsa.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA256, d32.data(), 32, nullptr, 600,
         KAV_ERR_INVALID_ARGUMENT},
        {rsa_pub.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA256, d32.data(), 32, sig.data(), 600,
         KAV_ERR_INVALID_ARGUMENT},
        {rsa.get(), KAV_ALG_RSA_PSS, KAV_ALG_AES_GCM, d32.data(), 32, sig.data(), 600,
         KAV_ERR_UNSUPPORTED},
        {rsa.get(), KAV_ALG_RSA_PSS, KAV_ALG_NONE, d32.data(), 32, sig.data(), 600,
         KAV_ERR_UNSUPPORTED},
        {rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, d32.data(), 32, sig.data(), 600,
         KAV_ERR_UNSUPPORTED},
        {x.get(), KAV_ALG_ECDSA, KAV_ALG_SHA256, d32.data(), 32, sig.data(), 600,
         KAV_ERR_INVALID_ARGUMENT},
        {ec.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA256, d32.data(), 32, sig.data(), 600,
         KAV_ERR_INVALID_ARGUMENT},
        {rsa.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA256, d31.data(), 31, sig.data(), 600,
         KAV_ERR_BAD_LENGTH},
        {rsa.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA256, d32.data(), 32, sig.data(), 255,
         KAV_ERR_BAD_LENGTH},
    };
    for (const auto &c : refused) {
        n = 9;
        EXPECT_EQ(kav_pkey_sign_hash(c.key, c.scheme, c.digest, c.digest_p, c.digest_len, c.sig_p,
                                     c.cap, &n),
                  c.want)
            << c.scheme << "/" << c.digest;
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(all(sig, 0xA5));
    }
    EXPECT_EQ(kav_pkey_sign_hash(rsa.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA256, d32.data(), 32,
                                 sig.data(), 600, nullptr),
              KAV_ERR_INVALID_ARGUMENT);

    // RSA PKCS#1 v1.5: 256 bytes, verified by the public handle; anything changed fails.
    ASSERT_EQ(kav_pkey_sign_hash(rsa.get(), KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA256, d32.data(),
                                 32, sig.data(), sig.size(), &n),
              KAV_OK);
    ASSERT_EQ(n, 256u);
    Bytes s(sig.begin(), sig.begin() + 256);
    auto verify = [&](const kav_pkey *k, kav_alg scheme, const Bytes &sg) {
        return kav_pkey_verify_hash(k, scheme, KAV_ALG_SHA256, d32.data(), 32, sg.data(),
                                    sg.size());
    };
    EXPECT_EQ(verify(rsa_pub.get(), KAV_ALG_RSA_PKCS1V15_SIGN, s), KAV_OK);
    Bytes flipped = s;
    flipped[0] ^= 1;
    EXPECT_EQ(verify(rsa_pub.get(), KAV_ALG_RSA_PKCS1V15_SIGN, flipped), KAV_ERR_AUTH);
    EXPECT_EQ(verify(rsa_pub.get(), KAV_ALG_RSA_PKCS1V15_SIGN, Bytes(s.begin(), s.end() - 1)),
              KAV_ERR_AUTH);
    EXPECT_EQ(verify(rsa_pub.get(), KAV_ALG_RSA_PSS, s), KAV_ERR_AUTH);
    EXPECT_EQ(kav_pkey_verify_hash(rsa_pub.get(), KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA256,
                                   d32.data(), 32, nullptr, 0),
              KAV_ERR_AUTH);
    EXPECT_EQ(kav_pkey_verify_hash(rsa_pub.get(), KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA256,
                                   d32.data(), 32, nullptr, 256),
              KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_verify_hash(rsa_pub.get(), KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA256,
                                   d31.data(), 31, s.data(), 256),
              KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(verify(x.get(), KAV_ALG_ECDSA, s), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_pkey_verify_hash(rsa_pub.get(), 0, KAV_ALG_SHA256, d32.data(), 32, s.data(), 256),
              KAV_ERR_UNSUPPORTED);

    // ECDSA on P-256: 64 bytes r||s, verified by a public handle made from the raw point.
    Key ec_pub = import(KAV_ALG_P256, 0, export_raw(ec.get(), 1));
    ASSERT_EQ(kav_pkey_sign_hash(ec.get(), KAV_ALG_ECDSA, KAV_ALG_SHA256, d32.data(), 32,
                                 sig.data(), sig.size(), &n),
              KAV_OK);
    ASSERT_EQ(n, 64u);
    Bytes es(sig.begin(), sig.begin() + 64);
    EXPECT_EQ(verify(ec_pub.get(), KAV_ALG_ECDSA, es), KAV_OK);
    EXPECT_EQ(verify(ec_pub.get(), KAV_ALG_ECDSA_DETERMINISTIC, es), KAV_OK);
    EXPECT_EQ(verify(ec_pub.get(), KAV_ALG_ECDSA, Bytes(es.begin(), es.end() - 1)), KAV_ERR_AUTH);
    Bytes zero_r = es;
    std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
    EXPECT_EQ(verify(ec_pub.get(), KAV_ALG_ECDSA, zero_r), KAV_ERR_AUTH);

    // Deterministic nonces repeat; random ones do not. Any digest on any curve.
    Bytes a(64), b(64);
    size_t na = 0, nb = 0;
    for (kav_alg scheme : {KAV_ALG_ECDSA_DETERMINISTIC, KAV_ALG_ECDSA}) {
        ASSERT_EQ(
            kav_pkey_sign_hash(ec.get(), scheme, KAV_ALG_SHA256, d32.data(), 32, a.data(), 64, &na),
            KAV_OK);
        ASSERT_EQ(
            kav_pkey_sign_hash(ec.get(), scheme, KAV_ALG_SHA256, d32.data(), 32, b.data(), 64, &nb),
            KAV_OK);
        EXPECT_EQ(a == b, scheme == KAV_ALG_ECDSA_DETERMINISTIC);
    }
    Bytes d64(64, 0x77);
    ASSERT_EQ(kav_pkey_sign_hash(ec.get(), KAV_ALG_ECDSA, KAV_ALG_SHA512, d64.data(), 64, a.data(),
                                 64, &na),
              KAV_OK);
    EXPECT_EQ(kav_pkey_verify_hash(ec_pub.get(), KAV_ALG_ECDSA, KAV_ALG_SHA512, d64.data(), 64,
                                   a.data(), na),
              KAV_OK);

    // P-521 needs 132 bytes: 131 is refused before anything is written.
    Key p521 = generate(KAV_ALG_P521);
    Bytes s521(132, 0xA5);
    n = 9;
    EXPECT_EQ(kav_pkey_sign_hash(p521.get(), KAV_ALG_ECDSA, KAV_ALG_SHA256, d32.data(), 32,
                                 s521.data(), 131, &n),
              KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(all(s521, 0xA5));
    EXPECT_EQ(kav_pkey_sign_hash(p521.get(), KAV_ALG_ECDSA, KAV_ALG_SHA256, d32.data(), 32,
                                 s521.data(), 132, &n),
              KAV_OK);
    EXPECT_EQ(n, 132u);
}

// ---- Encryption and agreement ----------------------------------------------------------------

TEST_F(Pkey, EncryptAndDecryptContract)
{
    Key rsa = rsa2048(), ec = generate(KAV_ALG_P256);
    kav_pkey *rp = nullptr;
    ASSERT_EQ(kav_pkey_public(rsa.get(), &rp), KAV_OK);
    Key pub(rp);
    Bytes msg(32, 0x3C), ct(256), pt(600);
    size_t n = 0;

    ASSERT_EQ(kav_pkey_encrypt(pub.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, msg.data(), 32,
                               ct.data(), ct.size(), &n),
              KAV_OK);
    ASSERT_EQ(n, 256u);
    ASSERT_EQ(kav_pkey_decrypt(rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, ct.data(), 256,
                               pt.data(), pt.size(), &n),
              KAV_OK);
    EXPECT_EQ(Bytes(pt.begin(), pt.begin() + n), msg);

    // Decryption failures: all authentication failures, the whole buffer wiped.
    Bytes junk(256, 0x55), pkcs(256);
    ASSERT_EQ(kav_pkey_encrypt(rsa.get(), KAV_ALG_RSA_PKCS1V15_CRYPT, 0, msg.data(), 32,
                               pkcs.data(), 256, &n),
              KAV_OK);
    const struct {
        std::string what;
        const kav_pkey *key;
        kav_alg scheme, digest;
        const Bytes *in;
        size_t cap;
        kav_status want;
    } failures[] = {
        {"junk", rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, &junk, 600, KAV_ERR_AUTH},
        {"short buffer", rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, &ct, 31, KAV_ERR_AUTH},
        {"wrong digest", rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA1, &ct, 600, KAV_ERR_AUTH},
        {"wrong scheme", rsa.get(), KAV_ALG_RSA_PKCS1V15_CRYPT, 0, &ct, 600, KAV_ERR_AUTH},
        {"public key", pub.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, &ct, 600,
         KAV_ERR_INVALID_ARGUMENT},
        {"oaep without digest", rsa.get(), KAV_ALG_RSA_OAEP, 0, &ct, 600, KAV_ERR_UNSUPPORTED},
        {"pkcs1 with digest", rsa.get(), KAV_ALG_RSA_PKCS1V15_CRYPT, KAV_ALG_SHA256, &pkcs, 600,
         KAV_ERR_UNSUPPORTED},
        {"ec key", ec.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, &ct, 600, KAV_ERR_UNSUPPORTED},
        {"null key", nullptr, KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, &ct, 600, KAV_ERR_INVALID_ARGUMENT},
    };
    for (const auto &c : failures) {
        std::fill(pt.begin(), pt.end(), 0xA5);
        n = 9;
        EXPECT_EQ(kav_pkey_decrypt(c.key, c.scheme, c.digest, c.in->data(), c.in->size(), pt.data(),
                                   c.cap, &n),
                  c.want)
            << c.what;
        EXPECT_EQ(n, 0u) << c.what;
        EXPECT_TRUE(all(pt.data(), c.cap, 0)) << c.what;
    }
    std::fill(pt.begin(), pt.end(), 0xA5);
    EXPECT_EQ(kav_pkey_decrypt(rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, ct.data(), 256,
                               pt.data(), 600, nullptr),
              KAV_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(all(pt, 0)) << "wiped even when the length pointer is missing";
    EXPECT_EQ(kav_pkey_decrypt(rsa.get(), KAV_ALG_RSA_PKCS1V15_CRYPT, 0, pkcs.data(), 256,
                               pt.data(), 600, &n),
              KAV_OK);
    EXPECT_EQ(Bytes(pt.begin(), pt.begin() + n), msg);

    // Encryption: the plaintext limit of OAEP with SHA-1 under RSA-2048 is 256 - 2*20 - 2 = 214.
    Bytes m214(214, 1), m215(215, 1);
    EXPECT_EQ(kav_pkey_encrypt(pub.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA1, m214.data(), 214,
                               ct.data(), 256, &n),
              KAV_OK);
    std::fill(ct.begin(), ct.end(), 0xA5);
    EXPECT_EQ(kav_pkey_encrypt(pub.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA1, m215.data(), 215,
                               ct.data(), 256, &n),
              KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(all(ct, 0)) << "a failed encryption wipes the ciphertext buffer";
    std::fill(ct.begin(), ct.end(), 0xA5);
    EXPECT_EQ(kav_pkey_encrypt(pub.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA1, msg.data(), 32, ct.data(),
                               255, &n),
              KAV_ERR_BAD_LENGTH);
    EXPECT_TRUE(all(ct, 0xA5)) << "a refused capacity leaves the buffer untouched";
    EXPECT_EQ(kav_pkey_encrypt(ec.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, msg.data(), 32,
                               ct.data(), 256, &n),
              KAV_ERR_UNSUPPORTED);
    EXPECT_EQ(kav_pkey_encrypt(pub.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, nullptr, 1, ct.data(),
                               256, &n),
              KAV_ERR_INVALID_ARGUMENT);
    // The empty message, with no pointer at all, encrypts and decrypts to nothing.
    ASSERT_EQ(kav_pkey_encrypt(pub.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, nullptr, 0, ct.data(),
                               256, &n),
              KAV_OK);
    EXPECT_EQ(kav_pkey_decrypt(rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, ct.data(), 256,
                               pt.data(), 600, &n),
              KAV_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(Pkey, AgreementContract)
{
    Key a = generate(KAV_ALG_P256), b = generate(KAV_ALG_P256), c = generate(KAV_ALG_P384);
    Key rsa = rsa2048();
    Key b_pub = import(KAV_ALG_P256, 0, export_raw(b.get(), 1));
    Bytes ab(32), ba(32);
    size_t n1 = 0, n2 = 0;
    ASSERT_EQ(kav_pkey_agree(a.get(), b_pub.get(), ab.data(), ab.size(), &n1), KAV_OK);
    ASSERT_EQ(kav_pkey_agree(b.get(), a.get(), ba.data(), ba.size(), &n2), KAV_OK);
    EXPECT_EQ(n1, 32u);
    EXPECT_EQ(ab, ba);

    const struct {
        std::string what;
        const kav_pkey *own, *peer;
        size_t cap;
        kav_status want;
    } refused[] = {
        {"curves differ", a.get(), c.get(), 66, KAV_ERR_INVALID_ARGUMENT},
        {"short buffer", a.get(), b.get(), 31, KAV_ERR_BAD_LENGTH},
        {"rsa", rsa.get(), rsa.get(), 66, KAV_ERR_UNSUPPORTED},
        {"public own key", b_pub.get(), a.get(), 66, KAV_ERR_INVALID_ARGUMENT},
        {"null peer", a.get(), nullptr, 66, KAV_ERR_INVALID_ARGUMENT},
    };
    Bytes out(66);
    for (const auto &r : refused) {
        std::fill(out.begin(), out.end(), 0xA5);
        size_t n = 9;
        EXPECT_EQ(kav_pkey_agree(r.own, r.peer, out.data(), r.cap, &n), r.want) << r.what;
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(all(out.data(), r.cap, 0)) << r.what;
    }

    // A low-order X25519 point: refused at import, or its agreement is refused and wiped.
    Key x = generate(KAV_ALG_X25519);
    const Bytes zero(32, 0);
    kav_pkey *bad = nullptr;
    const kav_status st = kav_pkey_import(KAV_ALG_X25519, 0, zero.data(), 32, &bad);
    Key bad_key(bad);
    if (st == KAV_OK) {
        std::fill(out.begin(), out.end(), 0xA5);
        size_t n = 9;
        EXPECT_EQ(kav_pkey_agree(x.get(), bad, out.data(), 32, &n), KAV_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(all(out.data(), 32, 0));
    } else {
        EXPECT_EQ(st, KAV_ERR_INVALID_ARGUMENT);
    }

    // Stopped: not-ready comes first, and a given buffer is wiped even with null handles.
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    std::fill(out.begin(), out.end(), 0xA5);
    size_t n = 9;
    EXPECT_EQ(kav_pkey_agree(nullptr, nullptr, out.data(), out.size(), &n), KAV_ERR_NOT_READY);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(all(out, 0));
    EXPECT_EQ(kav_init(), KAV_OK);
}

// ---- Allocation failures, random-source failures, residue ------------------------------------

// A creating operation as a sweep step: a failure must leave no handle; a success's is freed.
std::function<kav_status()> creates(const std::function<kav_status(kav_pkey **)> &make)
{
    return [make] {
        kav_pkey *h = reinterpret_cast<kav_pkey *>(1);
        const kav_status st = make(&h);
        if (st != KAV_OK) {
            EXPECT_EQ(h, nullptr);
            h = nullptr;
        }
        kav_pkey_free(h);
        return st;
    };
}

TEST_F(Pkey, EveryAllocationFailureIsReported)
{
    Key rsa = rsa2048(), p256 = generate(KAV_ALG_P256), p521 = generate(KAV_ALG_P521),
        x = generate(KAV_ALG_X25519);
    const Bytes d32(32, 0x21);
    Bytes buf(8192);
    size_t n = 0;

    for (kav_pkey *k : {rsa.get(), p256.get(), p521.get(), x.get()}) {
        const std::string kind = std::to_string(kav_pkey_type(k));
        const Bytes pem_text = write_key(k, 4, 0), der = write_key(k, 3, 0);
        const Bytes raw = export_raw(k, 0), pub_raw = export_raw(k, 1);
        for (int priv : {0, 1}) {
            for (const Bytes *text : {&pem_text, &der}) {
                sweep("parse " + kind, creates([&](kav_pkey **h) {
                          return kav_pkey_parse(text->data(), text->size(), priv, h);
                      }));
            }
        }
        sweep("public " + kind, creates([&](kav_pkey **h) { return kav_pkey_public(k, h); }));
        sweep("import " + kind, creates([&](kav_pkey **h) {
                  return kav_pkey_import(kav_pkey_type(k), 1, raw.data(), raw.size(), h);
              }));
        sweep("import public " + kind, creates([&](kav_pkey **h) {
                  return kav_pkey_import(kav_pkey_type(k), 0, pub_raw.data(), pub_raw.size(), h);
              }));
        sweep("export " + kind, [&] { return kav_pkey_export(k, 1, buf.data(), buf.size(), &n); });
        for (uint32_t format : {1u, 2u, 3u, 4u}) {
            for (int public_only : {0, 1}) {
                if (format <= 2 && kav_pkey_type(k) != KAV_ALG_RSA &&
                    (public_only || kav_pkey_type(k) == KAV_ALG_X25519))
                    continue;
                // The private DER of RSA and X25519 keys is built from the material alone: no
                // allocation point to fail.
                if (format % 2 == 1 && !public_only && kav_pkey_type(k) != KAV_ALG_P256 &&
                    kav_pkey_type(k) != KAV_ALG_P521)
                    continue;
                sweep(
                    "write " + kind + " " + std::to_string(format),
                    [&] {
                        return kav_pkey_write(k, format, public_only, buf.data(), buf.size(), &n);
                    },
                    [&] { EXPECT_EQ(n, 0u); });
            }
        }
        if (kav_pkey_type(k) == KAV_ALG_X25519) {
            sweep(
                "agree " + kind, [&] { return kav_pkey_agree(k, k, buf.data(), buf.size(), &n); },
                [&] { EXPECT_TRUE(all(buf.data(), 64, 0)); });
            continue;
        }
        const kav_alg scheme = k == rsa.get() ? KAV_ALG_RSA_PSS : KAV_ALG_ECDSA;
        sweep("sign " + kind, [&] {
            return kav_pkey_sign_hash(k, scheme, KAV_ALG_SHA256, d32.data(), 32, buf.data(), 512,
                                      &n);
        });
        ASSERT_EQ(
            kav_pkey_sign_hash(k, scheme, KAV_ALG_SHA256, d32.data(), 32, buf.data(), 512, &n),
            KAV_OK);
        const Bytes sig(buf.begin(), buf.begin() + n);
        sweep("verify " + kind, [&] {
            return kav_pkey_verify_hash(k, scheme, KAV_ALG_SHA256, d32.data(), 32, sig.data(),
                                        sig.size());
        });
        if (k != rsa.get()) {
            sweep(
                "agree " + kind, [&] { return kav_pkey_agree(k, k, buf.data(), buf.size(), &n); },
                [&] { EXPECT_TRUE(all(buf.data(), 132, 0)); });
            continue;
        }
        sweep("encrypt", [&] {
            return kav_pkey_encrypt(k, KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, d32.data(), 32, buf.data(),
                                    256, &n);
        });
        ASSERT_EQ(kav_pkey_encrypt(k, KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, d32.data(), 32, buf.data(),
                                   256, &n),
                  KAV_OK);
        const Bytes ct(buf.begin(), buf.begin() + n);
        Bytes pt(256);
        sweep(
            "decrypt",
            [&] {
                return kav_pkey_decrypt(k, KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, ct.data(), ct.size(),
                                        pt.data(), pt.size(), &n);
            },
            [&] { EXPECT_TRUE(all(pt, 0)); });
    }
    for (kav_alg kind : {KAV_ALG_P256, KAV_ALG_X25519}) {
        sweep("generate " + std::to_string(kind),
              creates([&](kav_pkey **h) { return kav_pkey_generate(kind, 0, h); }));
    }
}

TEST_F(Pkey, RandomSourceFailuresAreEntropyFailures)
{
    Key rsa = rsa2048(), ec = generate(KAV_ALG_P384);
    const Bytes d32(32, 0x21), msg(16, 3);
    Bytes ct(256);
    size_t n = 0;
    ASSERT_EQ(kav_pkey_encrypt(rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, msg.data(), msg.size(),
                               ct.data(), ct.size(), &n),
              KAV_OK);

    kav_int_random_fail(1);
    kav_pkey *k = reinterpret_cast<kav_pkey *>(1);
    for (kav_alg kind : {KAV_ALG_P256, KAV_ALG_X25519, KAV_ALG_RSA}) {
        EXPECT_EQ(kav_pkey_generate(kind, kind == KAV_ALG_RSA ? 1024 : 0, &k), KAV_ERR_ENTROPY);
        EXPECT_EQ(k, nullptr);
    }
    const struct {
        std::string what;
        std::function<kav_status(uint8_t *, size_t)> op;
    } ops[] = {
        {"ecdsa",
         [&](uint8_t *o, size_t cap) {
             return kav_pkey_sign_hash(ec.get(), KAV_ALG_ECDSA, KAV_ALG_SHA256, d32.data(), 32, o,
                                       cap, &n);
         }},
        {"rsa sign",
         [&](uint8_t *o, size_t cap) {
             return kav_pkey_sign_hash(rsa.get(), KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA256,
                                       d32.data(), 32, o, cap, &n);
         }},
        {"rsa encrypt",
         [&](uint8_t *o, size_t cap) {
             return kav_pkey_encrypt(rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, msg.data(),
                                     msg.size(), o, cap, &n);
         }},
        {"rsa decrypt",
         [&](uint8_t *o, size_t cap) {
             return kav_pkey_decrypt(rsa.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA256, ct.data(),
                                     ct.size(), o, cap, &n);
         }},
    };
    for (const auto &o : ops) {
        Bytes out(300, 0xA5);
        n = 9;
        EXPECT_EQ(o.op(out.data(), out.size()), KAV_ERR_ENTROPY) << o.what;
        EXPECT_EQ(n, 0u) << o.what;
        EXPECT_TRUE(all(out, 0)) << o.what << ": the output is wiped";
    }
    kav_int_random_fail(0);
}

// Arms the residue watch with a run of secret bytes, runs op, and expects no hit in any block
// that the backend released meanwhile.
void expect_no_residue(const std::string &what, const Bytes &needle,
                       const std::function<void()> &op)
{
    ASSERT_GE(needle.size(), 12u) << what;
    kav_int_residue_arm(needle.data(), needle.size());
    op();
    EXPECT_EQ(kav_int_residue_disarm(), 0) << what;
}

// The content bytes of the i-th INTEGER inside an RSAPrivateKey (1 is n, 3 is d).
Bytes rsa_component(const Bytes &der, int index)
{
    size_t p = 0;
    auto read_len = [&](size_t &at) {
        size_t len = der[at++];
        if (len & 0x80) {
            int k = len & 0x7F;
            len = 0;
            while (k--)
                len = len << 8 | der[at++];
        }
        return len;
    };
    p++; // SEQUENCE
    read_len(p);
    for (int i = 0;; i++) {
        p++; // INTEGER
        size_t len = read_len(p);
        if (i == index) return Bytes(der.begin() + p, der.begin() + p + len);
        p += len;
    }
}

TEST_F(Pkey, NoSecretResidueInReleasedMemory)
{
    Key rsa = rsa2048(), p256 = generate(KAV_ALG_P256), p521 = generate(KAV_ALG_P521),
        x = generate(KAV_ALG_X25519);
    const Bytes d = rsa_component(rsa2048_der(), 3);
    const struct {
        kav_pkey *key;
        Bytes secret; // a run of private bytes
    } keys[] = {
        {rsa.get(), Bytes(d.begin() + 40, d.begin() + 72)},
        {p256.get(), export_raw(p256.get(), 0)},
        {p521.get(), export_raw(p521.get(), 0)},
        {x.get(), export_raw(x.get(), 0)},
    };
    Bytes buf(8192);
    size_t n = 0;
    for (const auto &k : keys) {
        const std::string kind = std::to_string(kav_pkey_type(k.key));
        for (uint32_t format : {1u, 2u, 3u, 4u}) {
            if (format <= 2 && kav_pkey_type(k.key) == KAV_ALG_X25519) continue;
            const Bytes text = write_key(k.key, format, 0);
            // A run of the written text itself: from the first Base64 line for PEM, from the
            // middle of the DER otherwise.
            const size_t at = format % 2 == 0
                                  ? std::find(text.begin(), text.end(), '\n') - text.begin() + 5
                                  : text.size() / 2;
            const Bytes run(text.begin() + at, text.begin() + at + 24);
            for (const Bytes *needle : {&k.secret, &run}) {
                expect_no_residue(
                    "write " + kind + " format " + std::to_string(format), *needle, [&] {
                        EXPECT_EQ(kav_pkey_write(k.key, format, 0, buf.data(), buf.size(), &n),
                                  KAV_OK);
                    });
                for (int priv : {0, 1}) {
                    expect_no_residue(
                        "parse " + kind + " format " + std::to_string(format), *needle, [&] {
                            kav_pkey *h = nullptr;
                            EXPECT_EQ(kav_pkey_parse(text.data(), text.size(), priv, &h), KAV_OK);
                            kav_pkey_free(h);
                        });
                }
            }
        }
    }
}

} // namespace
