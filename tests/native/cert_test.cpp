// The public key of an X.509 certificate: the walk down Certificate and TBSCertificate, the PEM
// and DER forms, certificates made by the openssl command (tests/native/vectors/cert) and
// published ones (python3-cryptography-vectors), truncated and altered certificates, and failures
// of allocation.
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

// The status of a certificate parse; a failure must leave no handle, a success's is kept.
kav_status parse_cert(const Bytes &in, Key *key = nullptr)
{
    kav_pkey *k = reinterpret_cast<kav_pkey *>(1);
    const kav_status st = kav_int_pkey_parse_cert(in.data(), in.size(), &k);
    if (st != KAV_OK) {
        EXPECT_EQ(k, nullptr) << "a failed parse must leave no handle";
        k = nullptr;
    }
    if (key != nullptr) {
        key->reset(k);
    } else {
        kav_pkey_free(k);
    }
    return st;
}

Bytes spki_of(const kav_pkey *k)
{
    Bytes out(4096);
    size_t n = 0;
    EXPECT_EQ(kav_pkey_write(k, KAV_PKEY_FORMAT_PKCS8_DER, 1, out.data(), out.size(), &n), KAV_OK);
    out.resize(n);
    return out;
}

// The DER body of the first PEM certificate in a text, decoded by the backend.
Bytes der_of(const std::string &pem)
{
    mbedtls_pem_context ctx;
    mbedtls_pem_init(&ctx);
    const unsigned char *der = nullptr;
    size_t n = 0;
    EXPECT_EQ(kav_backend_pem_read(&ctx, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                                   reinterpret_cast<const unsigned char *>(pem.c_str()), &der, &n),
              0);
    Bytes out(der, der + n);
    mbedtls_pem_free(&ctx);
    return out;
}

Bytes cert_file(const std::string &name)
{
    return bytes_of(read_file(own_vectors("cert/" + name)));
}

struct Made {
    const char *name;
    kav_alg kind;
    size_t bits;
};
constexpr Made kMade[] = {
    {"rsa2048", KAV_ALG_RSA, 2048}, {"p256", KAV_ALG_P256, 256},     {"p384", KAV_ALG_P384, 384},
    {"p521", KAV_ALG_P521, 521},    {"x25519", KAV_ALG_X25519, 255},
};

class Cert : public KavTest
{
};

} // namespace

// Each certificate, PEM and DER, gives the key that `openssl x509 -pubkey` takes out of it.
TEST_F(Cert, OpensslCertificatesGiveTheirSubjectKey)
{
    for (const Made &m : kMade) {
        SCOPED_TRACE(m.name);
        const Bytes pem = cert_file(std::string(m.name) + ".pem");
        const Bytes want = cert_file(std::string(m.name) + ".spki.der");
        const Bytes der = der_of(read_file(own_vectors(std::string("cert/") + m.name + ".pem")));
        for (const Bytes *in : {&pem, &der}) {
            Key k;
            ASSERT_EQ(parse_cert(*in, &k), KAV_OK);
            EXPECT_EQ(kav_pkey_type(k.get()), m.kind);
            EXPECT_EQ(kav_pkey_bits(k.get()), m.bits);
            EXPECT_EQ(kav_pkey_is_private(k.get()), 0);
            EXPECT_EQ(to_hex(spki_of(k.get())), to_hex(want));
        }
        // The walk points into its input, at exactly the SubjectPublicKeyInfo.
        const uint8_t *spki = nullptr;
        size_t spki_len = 0;
        ASSERT_EQ(kav_int_cert_spki(der.data(), der.size(), &spki, &spki_len), 1);
        ASSERT_TRUE(spki >= der.data() && spki + spki_len <= der.data() + der.size());
        EXPECT_EQ(to_hex(spki, spki_len), to_hex(want));
    }
    EXPECT_EQ(to_hex(cert_file("p256.der")),
              to_hex(der_of(read_file(own_vectors("cert/p256.pem")))));
}

// Published certificates: a chain (its first certificate counts), PEM with text around it, a
// unique identifier in the subject's name; a version 1 certificate whose RSA key has 512 bits and
// one with an Ed25519 key are walked down to keys kavelin does not take (unsupported, not
// malformed); a certificate request is no certificate.
TEST_F(Cert, PublishedCertificates)
{
    struct Case {
        const char *path;
        kav_status want;
        kav_alg kind;
    };
    const Case cases[] = {
        {"x509/v1_cert.pem", KAV_ERR_UNSUPPORTED, 0},
        {"x509/unique_identifier.pem", KAV_OK, KAV_ALG_P256},
        {"x509/cryptography.io.chain.pem", KAV_OK, KAV_ALG_RSA},
        {"x509/cryptography.io.with_garbage.pem", KAV_OK, KAV_ALG_RSA},
        {"x509/ecdsa_root.pem", KAV_OK, KAV_ALG_P384},
        {"x509/badssl-sct.pem", KAV_OK, KAV_ALG_RSA},
        {"x509/badssl-sct-none-hash.der", KAV_OK, KAV_ALG_RSA},
        {"x509/san_x400address.der", KAV_ERR_UNSUPPORTED, 0}, // DSA
        {"x509/ed25519/root-ed25519.pem", KAV_ERR_UNSUPPORTED, 0},
        {"x509/requests/rsa_sha256.pem", KAV_ERR_INVALID_ARGUMENT, 0},
        {"x509/requests/rsa_sha256.der", KAV_ERR_INVALID_ARGUMENT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Key k;
        ASSERT_EQ(parse_cert(bytes_of(read_file(pyvectors(c.path))), &k), c.want);
        if (c.want == KAV_OK) {
            EXPECT_EQ(kav_pkey_type(k.get()), c.kind);
        }
    }
    // The first certificate of a chain: the same key as the leaf alone.
    const std::string chain = read_file(pyvectors("x509/cryptography.io.chain.pem"));
    Key first, leaf;
    ASSERT_EQ(parse_cert(bytes_of(chain), &first), KAV_OK);
    ASSERT_EQ(parse_cert(der_of(chain), &leaf), KAV_OK);
    EXPECT_EQ(to_hex(spki_of(first.get())), to_hex(spki_of(leaf.get())));
}

TEST_F(Cert, ArgumentsAndInputsThatAreNoCertificate)
{
    const Bytes pem = cert_file("p256.pem");
    kav_pkey *k = reinterpret_cast<kav_pkey *>(1);
    EXPECT_EQ(kav_int_pkey_parse_cert(pem.data(), pem.size(), nullptr), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_pkey_parse_cert(nullptr, 10, &k), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(kav_int_pkey_parse_cert(pem.data(), 0, &k), KAV_ERR_INVALID_ARGUMENT);

    // A key, PEM or DER, is not a certificate; nor is PEM text whose only block is a key.
    const Bytes spki = cert_file("p256.spki.der");
    EXPECT_EQ(parse_cert(spki), KAV_ERR_INVALID_ARGUMENT);
    const std::string key_pem = "-----BEGIN PUBLIC KEY-----\n" +
                                std::string("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQc=\n") +
                                "-----END PUBLIC KEY-----\n";
    EXPECT_EQ(parse_cert(bytes_of(key_pem)), KAV_ERR_INVALID_ARGUMENT);
    // A key block before the certificate is passed over.
    EXPECT_EQ(parse_cert(bytes_of(key_pem + read_file(own_vectors("cert/p256.pem")))), KAV_OK);

    // A zero byte inside the block; one after the END line does not matter.
    Bytes nul = pem;
    nul[40] = 0;
    EXPECT_EQ(parse_cert(nul), KAV_ERR_INVALID_ARGUMENT);
    Bytes after = pem;
    after.push_back(0);
    after.push_back('x');
    EXPECT_EQ(parse_cert(after), KAV_OK);
    // A block without its END line, and one whose base64 is broken.
    const std::string text = read_file(own_vectors("cert/p256.pem"));
    EXPECT_EQ(parse_cert(bytes_of(text.substr(0, text.find("-----END")))),
              KAV_ERR_INVALID_ARGUMENT);
    std::string broken = text;
    broken[60] = '*';
    EXPECT_EQ(parse_cert(bytes_of(broken)), KAV_ERR_INVALID_ARGUMENT);

    kav_shutdown();
    EXPECT_EQ(kav_int_pkey_parse_cert(pem.data(), pem.size(), &k), KAV_ERR_NOT_READY);
    EXPECT_EQ(k, nullptr);
    ASSERT_EQ(kav_init(), KAV_OK);

    const uint8_t *p = reinterpret_cast<const uint8_t *>(1);
    size_t n = 7;
    EXPECT_EQ(kav_int_cert_spki(nullptr, 10, &p, &n), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(kav_int_cert_spki(spki.data(), spki.size(), nullptr, &n), 0);
    EXPECT_EQ(kav_int_cert_spki(spki.data(), spki.size(), &p, nullptr), 0);
}

// Every truncation of a DER certificate is refused, as is a byte after it; so is every change
// of a tag or length byte on the way to the key. A changed signature still gives the key (no
// signature is checked), and so does a changed validity date.
TEST_F(Cert, TruncatedAndAlteredCertificates)
{
    for (const Made &m : kMade) {
        SCOPED_TRACE(m.name);
        const Bytes der = der_of(read_file(own_vectors(std::string("cert/") + m.name + ".pem")));
        const Bytes want = cert_file(std::string(m.name) + ".spki.der");
        for (size_t n = 0; n < der.size(); n++) {
            const Bytes cut(der.begin(), der.begin() + n);
            const uint8_t *p = nullptr;
            size_t len = 0;
            ASSERT_EQ(kav_int_cert_spki(cut.data(), cut.size(), &p, &len), 0) << "length " << n;
            if (n > 0) {
                ASSERT_EQ(parse_cert(cut), KAV_ERR_INVALID_ARGUMENT) << "length " << n;
            }
        }
        Bytes longer = der;
        longer.push_back(0);
        EXPECT_EQ(parse_cert(longer), KAV_ERR_INVALID_ARGUMENT);

        const uint8_t *spki = nullptr;
        size_t spki_len = 0;
        ASSERT_EQ(kav_int_cert_spki(der.data(), der.size(), &spki, &spki_len), 1);
        const size_t key_at = static_cast<size_t>(spki - der.data());

        // Every single-byte change before the key either leaves the walk on the same key (a
        // changed name, date or serial byte) or is refused; never another key, never a crash.
        for (size_t i = 0; i < key_at; i++) {
            for (uint8_t x : {0x01, 0x80, 0xFF}) {
                Bytes bad = der;
                bad[i] ^= x;
                Key k;
                const kav_status st = parse_cert(bad, &k);
                ASSERT_TRUE(st == KAV_OK || st == KAV_ERR_INVALID_ARGUMENT)
                    << "byte " << i << " ^ " << int(x) << ": " << kav_status_name(st);
                if (st == KAV_OK) {
                    ASSERT_EQ(to_hex(spki_of(k.get())), to_hex(want)) << i;
                }
            }
        }
        // The first bytes: the Certificate and TBSCertificate tags.
        for (size_t i : {size_t(0), size_t(1)}) {
            Bytes bad = der;
            bad[i] ^= 0x01;
            EXPECT_EQ(parse_cert(bad), KAV_ERR_INVALID_ARGUMENT) << i;
        }
        // The last byte of the signature.
        Bytes sig = der;
        sig.back() ^= 0x5A;
        Key k;
        ASSERT_EQ(parse_cert(sig, &k), KAV_OK);
        EXPECT_EQ(to_hex(spki_of(k.get())), to_hex(want));
    }
}

// The SubjectPublicKeyInfo place must hold that shape; a private key there is refused, even
// though the key parser would take it.
TEST_F(Cert, OnlyAPublicKeyShapeIsTaken)
{
    // A hand-made certificate: version 3, serial 1, three empty SEQUENCEs for signature, issuer,
    // validity, subject, then KEY, then the outer signature algorithm and an empty BIT STRING.
    auto build = [](const Bytes &key, const Bytes &tail) {
        auto tlv = [](uint8_t tag, const Bytes &v) {
            Bytes out{tag};
            if (v.size() < 128) {
                out.push_back(static_cast<uint8_t>(v.size()));
            } else {
                out.push_back(0x82);
                out.push_back(static_cast<uint8_t>(v.size() >> 8));
                out.push_back(static_cast<uint8_t>(v.size()));
            }
            out.insert(out.end(), v.begin(), v.end());
            return out;
        };
        Bytes tbs = {0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01};
        for (int i = 0; i < 4; i++)
            tbs.insert(tbs.end(), {0x30, 0x00});
        tbs.insert(tbs.end(), key.begin(), key.end());
        tbs.insert(tbs.end(), tail.begin(), tail.end());
        Bytes body = tlv(0x30, tbs);
        for (uint8_t b : {0x30, 0x00, 0x03, 0x01, 0x00})
            body.push_back(b);
        return tlv(0x30, body);
    };
    const Bytes spki = cert_file("p256.spki.der");
    Key k;
    ASSERT_EQ(parse_cert(build(spki, {}), &k), KAV_OK);
    EXPECT_EQ(to_hex(spki_of(k.get())), to_hex(spki));
    // Extensions and unique identifiers may follow; anything else may not.
    EXPECT_EQ(parse_cert(build(spki, {0x81, 0x01, 0x00, 0xA3, 0x02, 0x30, 0x00})), KAV_OK);
    EXPECT_EQ(parse_cert(build(spki, {0x04, 0x00})), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(parse_cert(build(spki, {0xA4, 0x00})), KAV_ERR_INVALID_ARGUMENT);

    // A PKCS#8 private key in the key's place.
    kav_pkey *priv = nullptr;
    ASSERT_EQ(kav_pkey_generate(KAV_ALG_P256, 0, &priv), KAV_OK);
    Bytes p8(512);
    size_t n = 0;
    ASSERT_EQ(kav_pkey_write(priv, KAV_PKEY_FORMAT_PKCS8_DER, 0, p8.data(), p8.size(), &n), KAV_OK);
    p8.resize(n);
    kav_pkey_free(priv);
    EXPECT_EQ(parse_cert(build(p8, {})), KAV_ERR_INVALID_ARGUMENT);

    // A version other than 1 to 3 (0 to 2 as written).
    Bytes v4 = build(spki, {});
    ASSERT_EQ(v4[8], 0x02); // the version INTEGER's value, after 30 72 30 6B A0 03 02 01
    v4[8] = 0x03;
    EXPECT_EQ(parse_cert(v4), KAV_ERR_INVALID_ARGUMENT);
}

// Each allocation point of the parse, made to fail in turn, gives KAV_ERR_MEMORY and no handle,
// except where the key parser itself recovers: it tries a private key first, and a failure
// inside that attempt leaves the public parse to succeed with the right key. The number of
// points depends on that road, so the end is found by running rather than by counting.
TEST_F(Cert, EveryAllocationFailureIsReported)
{
    for (const char *name : {"rsa2048.pem", "x25519.pem", "p256.der"}) {
        SCOPED_TRACE(name);
        const Bytes in = cert_file(name);
        const Bytes want =
            cert_file(std::string(name).substr(0, std::string(name).find('.')) + ".spki.der");
        int memory = 0;
        for (int i = 1;; i++) {
            const int live = kav_int_live_contexts();
            kav_int_alloc_fail_at(i);
            Key k;
            const kav_status st = parse_cert(in, &k);
            const bool reached = kav_int_alloc_fail_pending() == 0;
            kav_int_alloc_fail_at(0);
            if (!reached) {
                ASSERT_EQ(st, KAV_OK);
                break;
            }
            ASSERT_TRUE(st == KAV_ERR_MEMORY || st == KAV_OK) << "point " << i;
            if (st == KAV_OK) {
                EXPECT_EQ(to_hex(spki_of(k.get())), to_hex(want)) << "point " << i;
            } else {
                memory++;
            }
            k.reset();
            EXPECT_EQ(kav_int_live_contexts(), live) << "point " << i;
        }
        EXPECT_GT(memory, 0);
    }
}
