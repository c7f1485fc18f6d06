// Password-protected private keys: PKCS#8 PBES2 and traditional encrypted PEM made by the openssl
// command, read with the right and wrong passwords; the wrong-password answer the same whether
// the padding or the structure gives it away; refused schemes named; hostile sizes refused
// before any work; and keys written here read back by openssl.
#ifndef _WIN32
#include <cstring>
#include <memory>

#include "../../src/formats/keyfile.h"
#include "support.h"

using namespace kavtest;

namespace
{

class Pbe : public KavTest
{
};

struct FreeKey {
    void operator()(kav_pkey *k) const { kav_pkey_free(k); }
};
using Key = std::unique_ptr<kav_pkey, FreeKey>;

bool have_openssl()
{
    return system("command -v openssl >/dev/null 2>&1") == 0;
}

// A key file's bytes, parsed: the parameters, the label and the decoded body they point into.
struct Parsed {
    Bytes file, body;
    kav_int_pbe pbe{};
    const uint8_t *label = nullptr;
    size_t label_len = 0;
    int where = -1;
    kav_int_fmt_fault fault{};
    kav_status status = KAV_ERR_INTERNAL;

    explicit Parsed(Bytes bytes) : file(std::move(bytes)), body(file.size() + 1)
    {
        status = kav_int_pbe_read(file.data(), file.size(), body.data(), body.size(), &pbe, &label,
                                  &label_len, &where, &fault);
    }
};

// The AES key of a parsed file under a password.
Bytes derive(const kav_int_pbe &pbe, const std::string &password)
{
    Bytes key(pbe.key_size);
    const auto *pw = reinterpret_cast<const uint8_t *>(password.data());
    const kav_status st =
        pbe.form == KAV_PBE_PKCS8
            ? kav_pbkdf2_hmac(pbe.prf, pw, password.size(), pbe.salt, pbe.salt_len, pbe.iterations,
                              key.data(), key.size())
            : kav_int_pem_derive_key(pw, password.size(), &pbe, key.data(), key.size());
    EXPECT_EQ(st, KAV_OK);
    return key;
}

struct Outcome {
    kav_status status;
    int reason;
    std::string name;
    Key key;
};

Outcome decrypt(const Parsed &p, const Bytes &aes_key, int private_key = 1,
                const char *label = nullptr)
{
    kav_pkey *k = nullptr;
    kav_int_fmt_fault fault;
    const kav_status st =
        label == nullptr
            ? kav_int_pbe_decrypt(&p.pbe, p.label, p.label_len, aes_key.data(), private_key, &k,
                                  &fault)
            : kav_int_pbe_decrypt(&p.pbe, reinterpret_cast<const uint8_t *>(label), strlen(label),
                                  aes_key.data(), private_key, &k, &fault);
    return {st, fault.reason, fault.name, Key(k)};
}

Outcome read_with(const Bytes &file, const std::string &password)
{
    Parsed p(file);
    if (p.status != KAV_OK) return {p.status, p.fault.reason, p.fault.name, nullptr};
    return decrypt(p, derive(p.pbe, password));
}

Key parse_plain(const Bytes &text)
{
    kav_pkey *k = nullptr;
    EXPECT_EQ(kav_pkey_parse(text.data(), text.size(), 1, &k), KAV_OK);
    return Key(k);
}

const char *const kGenpkey[] = {
    "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
    "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
    "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
    "-algorithm EC -pkeyopt ec_paramgen_curve:P-521",
    "-algorithm X25519",
};

const Bytes kPbes2 = from_hex("06092a864886f70d01050d");
const Bytes kPbkdf2 = from_hex("06092a864886f70d01050c");

// An EncryptedPrivateKeyInfo with PBKDF2 (salt, iterations as DER content) and AES-256-CBC.
Bytes epki(const Bytes &salt, const Bytes &iterations, const Bytes &data)
{
    const Bytes kdf =
        tlv(0x30, cat({kPbkdf2, tlv(0x30, cat({tlv(0x04, salt), tlv(0x02, iterations)}))}));
    const Bytes enc = tlv(0x30, cat({from_hex("060960864801650304012a"), tlv(0x04, Bytes(16, 7))}));
    const Bytes alg = tlv(0x30, cat({kPbes2, tlv(0x30, cat({kdf, enc}))}));
    return tlv(0x30, cat({alg, tlv(0x04, data)}));
}

} // namespace

TEST_F(Pbe, OpensslPkcs8WithEveryPrfAndAesSizeInPemAndDer)
{
    if (!have_openssl()) GTEST_SKIP() << "no openssl command";
    Scratch s;
    for (size_t t = 0; t < 5; t++)
        s.ok("openssl genpkey " + std::string(kGenpkey[t]) + " -out k" + std::to_string(t));
    const char *ciphers[] = {"aes-128-cbc", "aes-192-cbc", "aes-256-cbc"};
    const char *prfs[] = {"hmacWithSHA1", "hmacWithSHA256", "hmacWithSHA384", "hmacWithSHA512"};
    int i = 0;
    for (const char *cipher : ciphers) {
        for (const char *prf : prfs) {
            const std::string key = "k" + std::to_string(i++ % 5);
            const Key want = parse_plain(s.get(key));
            for (const char *form : {"PEM", "DER"}) {
                SCOPED_TRACE(key + " " + cipher + " " + prf + " " + form);
                s.ok("openssl pkcs8 -topk8 -in " + key + " -v2 " + cipher + " -v2prf " + prf +
                     " -outform " + form + " -passout pass:tr0ub4dor -out e");
                const Bytes file = s.get("e");
                Outcome got = read_with(file, "tr0ub4dor");
                ASSERT_EQ(got.status, KAV_OK);
                EXPECT_EQ(export_raw(got.key.get(), 0), export_raw(want.get(), 0));
                Outcome wrong = read_with(file, "tr0ub4dos");
                EXPECT_EQ(wrong.status, KAV_ERR_AUTH);
                EXPECT_EQ(wrong.reason, KAV_FMT_PASSWORD);
                EXPECT_EQ(wrong.key, nullptr);
            }
        }
    }
}

TEST_F(Pbe, OpensslTraditionalPemWithEachAesSize)
{
    if (!have_openssl()) GTEST_SKIP() << "no openssl command";
    Scratch s;
    s.ok("openssl genpkey " + std::string(kGenpkey[0]) + " -out rsa");
    s.ok("openssl genpkey " + std::string(kGenpkey[2]) + " -out ec");
    struct Case {
        const char *cmd;
        const char *in;
        const char *cipher;
    } cases[] = {{"rsa -traditional", "rsa", "-aes128"},
                 {"rsa -traditional", "rsa", "-aes192"},
                 {"rsa -traditional", "rsa", "-aes256"},
                 {"ec", "ec", "-aes128"},
                 {"ec", "ec", "-aes256"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.cipher);
        s.ok(std::string("openssl ") + c.cmd + " -in " + c.in + " " + c.cipher +
             " -passout pass:s3cret -out e");
        const Bytes file = s.get("e");
        Parsed p(file);
        ASSERT_EQ(p.status, KAV_OK);
        EXPECT_EQ(p.where, KAV_PBE_AT_PEM);
        Outcome got = read_with(file, "s3cret");
        ASSERT_EQ(got.status, KAV_OK);
        EXPECT_EQ(export_raw(got.key.get(), 0), export_raw(parse_plain(s.get(c.in)).get(), 0));
        // The public part only, when asked for.
        Outcome pub = decrypt(p, derive(p.pbe, "s3cret"), 0);
        ASSERT_EQ(pub.status, KAV_OK);
        EXPECT_FALSE(kav_pkey_is_private(pub.key.get()));
        for (const char *pw : {"s3cres", "", "s3cret "}) {
            Outcome wrong = read_with(file, pw);
            EXPECT_EQ(wrong.status, KAV_ERR_AUTH);
            EXPECT_EQ(wrong.reason, KAV_FMT_PASSWORD);
        }
    }
}

// The plaintext is chosen here and encrypted under the file's own key, so that each way a
// wrong password can show is reached on purpose: the answer must not tell them apart.
TEST_F(Pbe, BadPaddingAndBadStructureGiveOneAnswer)
{
    if (!have_openssl()) GTEST_SKIP() << "no openssl command";
    Scratch s;
    s.ok("openssl genpkey " + std::string(kGenpkey[1]) + " -out ec");
    s.ok("openssl genpkey -algorithm ED25519 -out ed");
    s.ok("openssl pkcs8 -topk8 -in ec -v2 aes-256-cbc -outform DER -passout pass:pw -out e");
    Parsed p(s.get("e"));
    ASSERT_EQ(p.status, KAV_OK);
    const Bytes aes_key = derive(p.pbe, "pw");
    s.ok("openssl pkcs8 -topk8 -nocrypt -in ec -outform DER -out ec.der");
    s.ok("openssl pkcs8 -topk8 -nocrypt -in ed -outform DER -out ed.der");
    s.ok("openssl ec -in ec -outform DER -out sec1.der");
    s.ok("openssl genpkey " + std::string(kGenpkey[3]) + " -out p521");
    s.ok("openssl ec -in p521 -outform DER -out p521.der");
    const Bytes ec = s.get("ec.der"), ed = s.get("ed.der"), sec1 = s.get("sec1.der");
    // A P-521 ECPrivateKey is 223 bytes: with one byte after it, whole blocks whose last byte
    // is taken for the padding, and which without that byte parse.
    const Bytes p521 = s.get("p521.der");
    s.ok("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k1");
    s.ok("openssl pkcs8 -topk8 -nocrypt -in k1 -outform DER -out k1.p8");
    s.ok("openssl ec -in k1 -outform DER -out k1.sec1");
    const Bytes k1_p8 = s.get("k1.p8"), k1_sec1 = s.get("k1.sec1");
    ASSERT_EQ(p521.size() % 16, 15u);
    // An X25519 PKCS#8 is 48 bytes, whole blocks: with its last byte 0 it is a key that, taken
    // without padding, parses.
    Bytes scalar(32, 0x21);
    scalar.back() = 0;
    kav_pkey *x = nullptr;
    ASSERT_EQ(kav_pkey_import(KAV_ALG_X25519, 1, scalar.data(), scalar.size(), &x), KAV_OK);
    const Key x_key(x);
    Bytes x25519(64);
    size_t x_len = 0;
    ASSERT_EQ(kav_pkey_write(x, KAV_PKEY_FORMAT_PKCS8_DER, 0, x25519.data(), x25519.size(), &x_len),
              KAV_OK);
    x25519.resize(x_len);
    ASSERT_EQ(x25519.size(), 48u);
    auto padded = [](Bytes b) {
        const size_t pad = 16 - b.size() % 16;
        b.insert(b.end(), pad, static_cast<uint8_t>(pad));
        return b;
    };
    auto with_last = [](Bytes b, uint8_t v) {
        b.back() = v;
        return b;
    };
    Bytes point_changed = ec;
    point_changed[point_changed.size() - 2] ^= 1; // in the stored public point
    Bytes trailing = ec;
    trailing.push_back(0);
    struct Case {
        const char *what;
        Bytes plain;
        kav_status status;
        int reason;
        const char *label = nullptr; // a traditional block's, or none for PKCS#8
        const char *name = "";       // the kind of key named
    } cases[] = {
        {"the key", padded(ec), KAV_OK, 0},
        {"a traditional key", padded(p521), KAV_OK, 0, "EC PRIVATE KEY"},
        {"a traditional key and a byte 0", cat({p521, Bytes(1, 0)}), KAV_ERR_AUTH, KAV_FMT_PASSWORD,
         "EC PRIVATE KEY"},
        {"a traditional key and a byte 17", cat({p521, Bytes(1, 17)}), KAV_ERR_AUTH,
         KAV_FMT_PASSWORD, "EC PRIVATE KEY"},
        {"padding byte 0", with_last(padded(ec), 0), KAV_ERR_AUTH, KAV_FMT_PASSWORD},
        {"padding byte 17", with_last(padded(ec), 17), KAV_ERR_AUTH, KAV_FMT_PASSWORD},
        {"padding bytes that differ", with_last(padded(cat({ec, Bytes(2, 0)})), 3), KAV_ERR_AUTH,
         KAV_FMT_PASSWORD},
        {"no padding, a whole key", x25519, KAV_ERR_AUTH, KAV_FMT_PASSWORD},
        {"good padding, a SEC1 key in PKCS#8's place", padded(sec1), KAV_ERR_AUTH,
         KAV_FMT_PASSWORD},
        {"good padding, no key", padded(Bytes(40, 0x5a)), KAV_ERR_AUTH, KAV_FMT_PASSWORD},
        {"good padding, a byte after the key", padded(trailing), KAV_ERR_AUTH, KAV_FMT_PASSWORD},
        {"good padding, another public point", padded(point_changed), KAV_ERR_AUTH,
         KAV_FMT_PASSWORD},
        {"Ed25519 key", padded(ed), KAV_ERR_UNSUPPORTED, KAV_FMT_DECRYPTED_UNSUPPORTED, nullptr,
         "Ed25519"},
        {"secp256k1 key", padded(k1_p8), KAV_ERR_UNSUPPORTED, KAV_FMT_DECRYPTED_UNSUPPORTED,
         nullptr, "curve secp256k1"},
        {"secp256k1 traditional key", padded(k1_sec1), KAV_ERR_UNSUPPORTED,
         KAV_FMT_DECRYPTED_UNSUPPORTED, "EC PRIVATE KEY", "curve secp256k1"},
        {"Ed25519 key, bad padding", with_last(padded(ed), 0), KAV_ERR_AUTH, KAV_FMT_PASSWORD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes ct(c.plain.size());
        kav_aes *aes = nullptr;
        ASSERT_EQ(kav_aes_new(aes_key.data(), aes_key.size(), &aes), KAV_OK);
        ASSERT_EQ(kav_aes_cbc_set_state(aes, p.pbe.iv), KAV_OK);
        ASSERT_EQ(kav_aes_cbc_encrypt(aes, c.plain.data(), c.plain.size(), ct.data()), KAV_OK);
        kav_aes_free(aes);
        Parsed q(p.file);
        q.pbe.data = ct.data();
        q.pbe.data_len = ct.size();
        if (c.label != nullptr) q.pbe.form = KAV_PBE_PEM;
        Outcome got = decrypt(q, aes_key, 1, c.label);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.reason, c.reason);
        EXPECT_EQ(got.key != nullptr, c.status == KAV_OK);
        EXPECT_EQ(got.name, c.name);
    }
}

TEST_F(Pbe, AlteredBytesNeverGiveAKey)
{
    if (!have_openssl()) GTEST_SKIP() << "no openssl command";
    Scratch s;
    s.ok("openssl genpkey " + std::string(kGenpkey[1]) + " -out ec");
    s.ok("openssl pkcs8 -topk8 -in ec -v2 aes-128-cbc -outform DER -passout pass:pw -out e");
    const Bytes der = s.get("e");
    ASSERT_EQ(read_with(der, "pw").status, KAV_OK);
    for (size_t i = 0; i < der.size(); i++) {
        Bytes bad = der;
        bad[i] ^= 0x10;
        EXPECT_NE(read_with(bad, "pw").status, KAV_OK) << "byte " << i;
    }
    for (size_t n : {size_t(0), size_t(1), size_t(16), der.size() - 16, der.size() - 1}) {
        EXPECT_NE(read_with(Bytes(der.begin(), der.begin() + n), "pw").status, KAV_OK) << n;
    }
}

TEST_F(Pbe, SchemesKavelinDoesNotReadAreNamed)
{
    if (!have_openssl()) GTEST_SKIP() << "no openssl command";
    Scratch s;
    s.ok("openssl genpkey " + std::string(kGenpkey[1]) + " -out ec");
    struct Case {
        const char *args;
        int reason;
        const char *name;
    } cases[] = {
        {"pkcs8 -topk8 -v1 PBE-SHA1-3DES", KAV_FMT_SCHEME,
         "PKCS#12 PBE with SHA-1 and 3-key triple DES"},
        {"pkcs8 -topk8 -v2 des3", KAV_FMT_CIPHER, "triple DES in CBC mode"},
        {"pkcs8 -topk8 -v2 camellia-256-cbc", KAV_FMT_CIPHER, "Camellia-256 in CBC mode"},
        {"pkcs8 -topk8 -scrypt", KAV_FMT_KDF, "scrypt"},
        {"pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA512-224", KAV_FMT_PRF,
         "OID 1.2.840.113549.2.12"},
        {"ec -des3", KAV_FMT_CIPHER, "DES-EDE3-CBC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        s.ok(std::string("openssl ") + c.args + " -in ec -passout pass:pw -out e");
        Parsed p(s.get("e"));
        EXPECT_EQ(p.status, KAV_ERR_UNSUPPORTED);
        EXPECT_EQ(p.fault.reason, c.reason);
        EXPECT_STREQ(p.fault.name, c.name);
    }
}

// Hand-built structures: every length and count is refused before any work is done on it.
TEST_F(Pbe, HostileSizesRefusedBeforeWork)
{
    const Bytes salt(8, 1), data(32, 2);
    struct Case {
        const char *what;
        Bytes der;
        kav_status status;
        int reason;
    } cases[] = {
        {"the largest iteration count", epki(salt, from_hex("00ffffffff"), data), KAV_OK, 0},
        {"iterations 0", epki(salt, from_hex("00"), data), KAV_ERR_INVALID_ARGUMENT,
         KAV_FMT_MALFORMED},
        {"iterations 2^32", epki(salt, from_hex("0100000000"), data), KAV_ERR_INVALID_ARGUMENT,
         KAV_FMT_MALFORMED},
        {"negative iterations", epki(salt, from_hex("ff"), data), KAV_ERR_INVALID_ARGUMENT,
         KAV_FMT_MALFORMED},
        {"a salt of 1025 bytes", epki(Bytes(1025, 1), from_hex("0800"), data),
         KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED},
        {"ciphertext of 8208 bytes", epki(salt, from_hex("0800"), Bytes(8208, 0)),
         KAV_ERR_INVALID_ARGUMENT, KAV_FMT_TOO_LARGE},
        {"ciphertext not whole blocks", epki(salt, from_hex("0800"), Bytes(33, 0)),
         KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED},
        {"no ciphertext", epki(salt, from_hex("0800"), Bytes()), KAV_ERR_INVALID_ARGUMENT,
         KAV_FMT_MALFORMED},
        {"a byte after the structure", cat({epki(salt, from_hex("0800"), data), Bytes(1, 0)}),
         KAV_ERR_INVALID_ARGUMENT, KAV_FMT_MALFORMED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kav_int_pbe pbe;
        kav_int_fmt_fault fault;
        EXPECT_EQ(kav_int_pkcs8_encrypted_parse(c.der.data(), c.der.size(), &pbe, &fault),
                  c.status);
        EXPECT_EQ(fault.reason, c.reason);
    }
    kav_int_pbe pbe;
    const Bytes top = epki(salt, from_hex("00ffffffff"), data);
    ASSERT_EQ(kav_int_pkcs8_encrypted_parse(top.data(), top.size(), &pbe, nullptr), KAV_OK);
    EXPECT_EQ(pbe.iterations, 4294967295u);
    EXPECT_EQ(pbe.prf, KAV_ALG_SHA1); // the default when the PRF is left out
    EXPECT_EQ(pbe.key_size, 32u);
}

TEST_F(Pbe, TraditionalHeadersRefusedWithTheirReason)
{
    const std::string body = "\nAAAAAAAAAAAAAAAAAAAAAA==\n-----END RSA PRIVATE KEY-----\n";
    const std::string begin = "-----BEGIN RSA PRIVATE KEY-----\n";
    const std::string iv = "00112233445566778899AABBCCDDEEFF";
    struct Case {
        std::string headers;
        kav_status status;
        int reason;
        const char *name;
    } cases[] = {
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC," + iv + "\n", KAV_OK, 0, ""},
        {"Proc-Type: 4, ENCRYPTED\nDEK-Info: aes-256-cbc, " + iv + "\n", KAV_OK, 0, ""},
        {"Proc-Type: 4,MIC-ONLY\nDEK-Info: AES-128-CBC," + iv + "\n", KAV_ERR_INVALID_ARGUMENT,
         KAV_FMT_HEADERS, "Proc-Type"},
        {"Proc-Type: 4,ENCRYPTED\n", KAV_ERR_INVALID_ARGUMENT, KAV_FMT_HEADERS, "DEK-Info"},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC\n", KAV_ERR_INVALID_ARGUMENT,
         KAV_FMT_HEADERS, "DEK-Info"},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC," + iv + "00\n", KAV_ERR_INVALID_ARGUMENT,
         KAV_FMT_HEADERS, "IV"},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0G112233445566778899AABBCCDDEEFF\n",
         KAV_ERR_INVALID_ARGUMENT, KAV_FMT_HEADERS, "IV"},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0011223344556677\n", KAV_ERR_UNSUPPORTED,
         KAV_FMT_CIPHER, "DES-EDE3-CBC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        Parsed p(bytes_of(begin + c.headers + body));
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.fault.reason, c.reason);
        EXPECT_STREQ(p.fault.name, c.name);
    }
    // A body that is not whole AES blocks.
    Parsed p(bytes_of(begin + "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC," + iv +
                      "\n\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(p.status, KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(p.fault.reason, KAV_FMT_MALFORMED);
}

TEST_F(Pbe, WrittenKeysAreReadByOpensslAndBackHere)
{
    if (!have_openssl()) GTEST_SKIP() << "no openssl command";
    Scratch s;
    for (size_t t = 0; t < 5; t++) {
        SCOPED_TRACE(kGenpkey[t]);
        s.ok("openssl genpkey " + std::string(kGenpkey[t]) + " -out k");
        const Key key = parse_plain(s.get("k"));
        const Bytes salt(16, static_cast<uint8_t>(t)), iv(16, 0x42);
        const std::string pw = "w-pass";
        Bytes dk(32);
        ASSERT_EQ(kav_pbkdf2_hmac(KAV_ALG_SHA256, reinterpret_cast<const uint8_t *>(pw.data()),
                                  pw.size(), salt.data(), salt.size(), 1000, dk.data(), dk.size()),
                  KAV_OK);
        Bytes der(KAV_PBE_DER_MAX);
        size_t der_len = 0;
        ASSERT_EQ(kav_int_pkcs8_encrypt(key.get(), dk.data(), salt.data(), salt.size(), 1000,
                                        iv.data(), der.data(), der.size(), &der_len),
                  KAV_OK);
        der.resize(der_len);
        Bytes pem(kav_int_pem_armor_len(der.size(), 21));
        size_t pem_len = 0;
        ASSERT_EQ(kav_int_pem_armor("ENCRYPTED PRIVATE KEY", der.data(), der.size(), pem.data(),
                                    pem.size(), &pem_len),
                  KAV_OK);
        EXPECT_EQ(pem_len, pem.size());
        s.put("w.pem", pem);
        // openssl decrypts it to the same key.
        s.ok("openssl pkey -in w.pem -passin pass:w-pass -out back.pem");
        EXPECT_EQ(export_raw(parse_plain(s.get("back.pem")).get(), 0), export_raw(key.get(), 0));
        const std::string params = s.ok("openssl asn1parse -in w.pem");
        EXPECT_NE(params.find(":aes-256-cbc"), std::string::npos);
        EXPECT_NE(params.find(":hmacWithSHA256"), std::string::npos);
        // And the reader here, from the PEM text and from the DER.
        for (const Bytes &file : {pem, der}) {
            Outcome got = read_with(file, pw);
            ASSERT_EQ(got.status, KAV_OK);
            EXPECT_EQ(export_raw(got.key.get(), 0), export_raw(key.get(), 0));
        }
    }
    // A public key is not encrypted.
    s.ok("openssl genpkey " + std::string(kGenpkey[1]) + " -out k");
    const Key key = parse_plain(s.get("k"));
    kav_pkey *pub = nullptr;
    ASSERT_EQ(kav_pkey_public(key.get(), &pub), KAV_OK);
    const Key pub_key(pub);
    Bytes out(KAV_PBE_DER_MAX), dk(32), salt(16), iv(16);
    size_t n = 0;
    EXPECT_EQ(kav_int_pkcs8_encrypt(pub_key.get(), dk.data(), salt.data(), 16, 1000, iv.data(),
                                    out.data(), out.size(), &n),
              KAV_ERR_INVALID_ARGUMENT);
}

TEST_F(Pbe, ArmorIsWhatOpensslWrites)
{
    if (!have_openssl()) GTEST_SKIP() << "no openssl command";
    Scratch s;
    for (size_t n : {0, 1, 47, 48, 49, 96, 200}) {
        SCOPED_TRACE(n);
        Bytes der(n);
        for (size_t i = 0; i < n; i++)
            der[i] = static_cast<uint8_t>(i * 7 + 1);
        Bytes pem(kav_int_pem_armor_len(n, 4));
        size_t len = 0;
        ASSERT_EQ(kav_int_pem_armor("TEST", der.data(), n, pem.data(), pem.size(), &len), KAV_OK);
        EXPECT_EQ(len, pem.size());
        s.put("d", der);
        // openssl base64 wraps at 64 characters as RFC 7468 does.
        const std::string want =
            "-----BEGIN TEST-----\n" + s.ok("openssl base64 -in d") + "-----END TEST-----\n";
        EXPECT_EQ(std::string(pem.begin(), pem.end()), want);
        Bytes small(pem.size() - 1);
        EXPECT_EQ(kav_int_pem_armor("TEST", der.data(), n, small.data(), small.size(), &len),
                  KAV_ERR_BAD_LENGTH);
    }
}

#endif // _WIN32
