// The public-key operations against published vectors: NIST ECDSA (signature verification,
// public-key validation, keys and signatures of the signature-generation file), the PKCS#1
// example files (v1.5 signatures and encryption, OAEP, PSS), RFC 7748 X25519, and the key files
// of the vectors package, with the kind and size of each key taken from `openssl pkey -text`.
#include <regex>

#include "support.h"

using namespace kavtest;

namespace
{

// ---- Handles and small wrappers --------------------------------------------------------------

// A key handle freed at the end of the scope.
class Pkey
{
  public:
    Pkey() = default;
    Pkey(const Pkey &) = delete;
    Pkey &operator=(const Pkey &) = delete;
    ~Pkey() { kav_pkey_free(p_); }
    kav_pkey *get() const { return p_; }
    void reset(kav_pkey *p)
    {
        kav_pkey_free(p_);
        p_ = p;
    }

  private:
    kav_pkey *p_ = nullptr;
};

// A non-null value for the out pointer, so that a call that fails without clearing it shows.
kav_pkey *sentinel()
{
    static int cell;
    return reinterpret_cast<kav_pkey *>(&cell);
}

// Runs a handle-creating call; on failure the handle pointer must have been cleared.
template <typename F> kav_status make(Pkey &out, F call)
{
    kav_pkey *k = sentinel();
    const kav_status st = call(&k);
    if (st == KAV_OK) {
        out.reset(k);
    } else {
        EXPECT_EQ(k, nullptr) << "a failed call left " << kav_status_name(st) << " with a handle";
        if (k != sentinel()) kav_pkey_free(k);
    }
    return st;
}

kav_status import(kav_alg kind, int private_key, const Bytes &data, Pkey &out)
{
    return make(out, [&](kav_pkey **k) {
        return kav_pkey_import(kind, private_key, data.data(), data.size(), k);
    });
}

kav_status parse(const Bytes &data, int private_key, Pkey &out)
{
    return make(out, [&](kav_pkey **k) {
        return kav_pkey_parse(data.data(), data.size(), private_key, k);
    });
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A big-endian number from hex of any length (NIST writes P-521 values with an odd count of
// digits), without leading zero bytes.
Bytes number(std::string hex)
{
    if (hex.size() % 2 != 0) hex.insert(hex.begin(), '0');
    Bytes b = from_hex(hex);
    size_t z = 0;
    while (z < b.size() && b[z] == 0)
        z++;
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(z), b.end());
}

// Left-pads to n bytes; a longer value is kept as it is (and makes an encoding of the wrong size).
Bytes pad(const Bytes &b, size_t n)
{
    if (b.size() >= n) return b;
    Bytes out(n - b.size(), 0);
    return cat(out, b);
}

Bytes file_bytes(const std::string &rel)
{
    return bytes_of(read_file(pyvectors("asymmetric/" + rel)));
}

// ---- NIST ECDSA ------------------------------------------------------------------------------

struct Curve {
    const char *name;
    kav_alg kind;
    size_t bits;
    size_t bytes;
};
constexpr Curve kCurves[] = {
    {"P-256", KAV_ALG_P256, 256, 32},
    {"P-384", KAV_ALG_P384, 384, 48},
    {"P-521", KAV_ALG_P521, 521, 66},
};

struct Digest {
    const char *name;
    kav_alg alg;
};
constexpr Digest kDigests[] = {
    {"SHA-1", KAV_ALG_SHA1},
    {"SHA-256", KAV_ALG_SHA256},
    {"SHA-384", KAV_ALG_SHA384},
    {"SHA-512", KAV_ALG_SHA512},
};

// The curve and digest of a NIST section such as "[P-256,SHA-384]" ("[P-256]" alone in the
// FIPS 186-2 files, whose ECDSA is over SHA-1); null for a curve or digest kavelin lacks.
struct Section {
    const Curve *curve = nullptr;
    const Digest *digest = nullptr;
};
Section section_of(const RspRecord &r)
{
    Section s;
    if (r.section_names.empty()) return s;
    const std::string &name = r.section_names[0];
    const size_t comma = name.find(',');
    const std::string c = name.substr(0, comma);
    const std::string d = comma == std::string::npos ? "SHA-1" : name.substr(comma + 1);
    for (const Curve &x : kCurves)
        if (c == x.name) s.curve = &x;
    for (const Digest &x : kDigests)
        if (d == x.name) s.digest = &x;
    return s;
}

Bytes point(const Curve &c, const RspRecord &r)
{
    return cat(cat(Bytes{0x04}, pad(number(r.at("Qx")), c.bytes)),
               pad(number(r.at("Qy")), c.bytes));
}

Bytes signature(const Curve &c, const RspRecord &r)
{
    return cat(pad(number(r.at("R")), c.bytes), pad(number(r.at("S")), c.bytes));
}

class PkeyVectors : public KavTest
{
};

// Every record of the P-256/384/521 sections with SHA-1 and SHA-2 digests. The failing records
// give their reason: 1 message, 2 R, 3 S changed, all refused as signatures; 4 (Q changed) puts
// in another public key, and every such key in these files is a valid point (openssl's -pubcheck
// accepts all of them), so those imports succeed and the signature is refused. Points off the
// curve are the business of the PKV file below.
TEST_F(PkeyVectors, EcdsaSigVer)
{
    for (const char *file : {"FIPS_186-2/SigVer.rsp", "FIPS_186-3/SigVer.rsp"}) {
        std::map<char, int> reasons; // '0' for P, '1'..'4' for the F reasons
        for (const auto &r : read_rsp(pyvectors(std::string("asymmetric/ECDSA/") + file), "Msg")) {
            const Section s = section_of(r);
            if (s.curve == nullptr || s.digest == nullptr) continue;
            const std::string &result = r.at("Result");
            SCOPED_TRACE(std::string(file) + " " + r.section_names[0] + " Qx=" + r.at("Qx") + " " +
                         result);
            const size_t open = result.find('(');
            ASSERT_NE(open, std::string::npos);
            const char reason = result.at(open + 1);
            ASSERT_TRUE(result[0] == 'P' ? reason == '0' : (reason >= '1' && reason <= '4'));
            reasons[reason]++;

            Pkey pub;
            ASSERT_EQ(import(s.curve->kind, 0, point(*s.curve, r), pub), KAV_OK);
            const Bytes h = digest(s.digest->alg, from_hex(r.at("Msg")));
            const Bytes sig = signature(*s.curve, r);
            EXPECT_EQ(kav_pkey_verify_hash(pub.get(), KAV_ALG_ECDSA, s.digest->alg, h.data(),
                                           h.size(), sig.data(), sig.size()),
                      reason == '0' ? KAV_OK : KAV_ERR_AUTH);
        }
        EXPECT_EQ(reasons.size(), 5u) << file;
        for (const auto &kv : reasons)
            EXPECT_GT(kv.second, 5) << file << " reason " << kv.first;
    }
}

// Public-key validation: valid points import as public keys of the curve (and export unchanged);
// coordinates out of range and points off the curve are refused.
TEST_F(PkeyVectors, EcdsaPublicKeyValidation)
{
    int valid = 0, refused = 0;
    for (const auto &r : read_rsp(pyvectors("asymmetric/ECDSA/FIPS_186-3/PKV.rsp"), "Qx")) {
        const Section s = section_of(r);
        if (s.curve == nullptr) continue;
        SCOPED_TRACE(r.section_names[0] + " Qx=" + r.at("Qx") + " " + r.at("Result"));
        const Bytes q = point(*s.curve, r);
        Pkey pub;
        if (r.at("Result")[0] == 'P') {
            valid++;
            ASSERT_EQ(import(s.curve->kind, 0, q, pub), KAV_OK);
            EXPECT_EQ(kav_pkey_type(pub.get()), s.curve->kind);
            EXPECT_EQ(kav_pkey_bits(pub.get()), s.curve->bits);
            EXPECT_EQ(kav_pkey_is_private(pub.get()), 0);
            EXPECT_EQ(to_hex(export_raw(pub.get(), 0)), to_hex(q));
        } else {
            refused++;
            EXPECT_EQ(import(s.curve->kind, 0, q, pub), KAV_ERR_INVALID_ARGUMENT);
        }
    }
    EXPECT_GT(valid, 10);
    EXPECT_GT(refused, 20);
}

// The signature-generation file: each private scalar d gives the published public point, and the
// published (r, s) verifies under that point. Signatures made with random nonces cannot be
// compared, so the first key of each section signs with both nonce kinds and the signatures must
// verify under the published point; deterministic signing must repeat itself. (The vectors
// package has no RFC 6979 known answers to compare the deterministic signatures with.)
TEST_F(PkeyVectors, EcdsaSigGenKeys)
{
    int records = 0;
    std::string last_section;
    for (const auto &r : read_rsp(pyvectors("asymmetric/ECDSA/FIPS_186-3/SigGen.txt"), "Msg")) {
        const Section s = section_of(r);
        if (s.curve == nullptr || s.digest == nullptr) continue;
        SCOPED_TRACE(r.section_names[0] + " d=" + r.at("d"));
        records++;
        const Curve &c = *s.curve;
        const Bytes q = point(c, r);

        Pkey priv, pub;
        ASSERT_EQ(import(c.kind, 1, pad(number(r.at("d")), c.bytes), priv), KAV_OK);
        EXPECT_EQ(kav_pkey_type(priv.get()), c.kind);
        EXPECT_EQ(kav_pkey_bits(priv.get()), c.bits);
        EXPECT_EQ(kav_pkey_is_private(priv.get()), 1);
        EXPECT_EQ(to_hex(export_raw(priv.get(), 1)), to_hex(q));
        ASSERT_EQ(import(c.kind, 0, q, pub), KAV_OK);

        const Bytes h = digest(s.digest->alg, from_hex(r.at("Msg")));
        const Bytes published = signature(c, r);
        EXPECT_EQ(kav_pkey_verify_hash(pub.get(), KAV_ALG_ECDSA, s.digest->alg, h.data(), h.size(),
                                       published.data(), published.size()),
                  KAV_OK);

        if (r.section_names[0] == last_section) continue;
        last_section = r.section_names[0];
        for (kav_alg scheme : {KAV_ALG_ECDSA, KAV_ALG_ECDSA_DETERMINISTIC}) {
            SCOPED_TRACE(kav_alg_name(scheme));
            Bytes sig(2 * c.bytes + 8), again(sig.size());
            size_t n = 0, m = 0;
            ASSERT_EQ(kav_pkey_sign_hash(priv.get(), scheme, s.digest->alg, h.data(), h.size(),
                                         sig.data(), sig.size(), &n),
                      KAV_OK);
            ASSERT_EQ(n, 2 * c.bytes);
            sig.resize(n);
            EXPECT_EQ(kav_pkey_verify_hash(pub.get(), scheme, s.digest->alg, h.data(), h.size(),
                                           sig.data(), sig.size()),
                      KAV_OK);
            ASSERT_EQ(kav_pkey_sign_hash(priv.get(), scheme, s.digest->alg, h.data(), h.size(),
                                         again.data(), again.size(), &m),
                      KAV_OK);
            again.resize(m);
            if (scheme == KAV_ALG_ECDSA_DETERMINISTIC)
                EXPECT_EQ(to_hex(again), to_hex(sig));
            else
                EXPECT_NE(to_hex(again), to_hex(sig)) << "two random nonces gave one signature";
        }
    }
    EXPECT_EQ(records, 3 * 4 * 15);
}

// ---- PKCS#1 example files --------------------------------------------------------------------

// One example of the PKCS#1 files: a key (its published size and components) and its samples,
// each a map from the label in the file ("Message", "Signature", "Encryption", ...) to the bytes.
struct RsaExample {
    size_t bits = 0;
    std::map<std::string, Bytes> key; // "Modulus", "Public exponent", "Exponent" (d), ...
    std::vector<std::map<std::string, Bytes>> samples;
};

const char *const kKeyComponents[] = {"Modulus",          "Public exponent", "Exponent",
                                      "Prime 1",          "Prime 2",         "Prime exponent 1",
                                      "Prime exponent 2", "Coefficient"};

bool is_key_component(const std::string &label)
{
    for (const char *k : kKeyComponents)
        if (label == k) return true;
    return false;
}

// The files give a key as "# Example N: A B-bit RSA key pair", then its public and private
// components, then samples headed "# <scheme> Example N.M" (the encryption file leaves out the
// heading of each key's first sample); every value is a "# Label:" line followed by lines of hex
// bytes. The private key section repeats the modulus and names e
// "Public exponent" and d "Exponent", so reading it last gives the private values.
std::vector<RsaExample> read_pkcs1_examples(const std::string &rel)
{
    std::istringstream in(read_file(pyvectors("asymmetric/RSA/" + rel)));
    static const std::regex key_start(R"(^# Example \d+: A (\d+)-bit RSA key pair)");
    static const std::regex sample_start(R"(Example \d+\.\d+\s*$)");
    static const std::regex label_line(R"(^#\s*(.*\S)\s*:\s*$)");
    static const std::regex hex_line(R"(^[0-9a-fA-F]{2}( +[0-9a-fA-F]{2})* *$)");
    std::vector<RsaExample> out;
    std::map<std::string, Bytes> *target = nullptr;
    std::string label;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::regex_search(line, m, key_start)) {
            out.emplace_back();
            out.back().bits = std::stoul(m[1]);
            target = &out.back().key;
            label.clear();
        } else if (!out.empty() && line.rfind("#", 0) == 0 &&
                   std::regex_search(line, sample_start)) {
            out.back().samples.emplace_back();
            target = &out.back().samples.back();
            label.clear();
        } else if (target != nullptr && std::regex_match(line, m, label_line)) {
            label = m[1];
            // A sample value right after the key components starts the first sample.
            if (target == &out.back().key && !is_key_component(label)) {
                out.back().samples.emplace_back();
                target = &out.back().samples.back();
            }
            (*target)[label].clear();
        } else if (target != nullptr && !label.empty() && std::regex_match(line, hex_line)) {
            Bytes b = from_hex(line);
            (*target)[label].insert((*target)[label].end(), b.begin(), b.end());
        } else if (line.rfind("#", 0) == 0) {
            label.clear();
        }
    }
    EXPECT_FALSE(out.empty()) << rel;
    return out;
}

// A minimal DER encoder for the two PKCS#1 key structures.
Bytes der_tlv(uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (size_t v = n; v != 0; v >>= 8)
            len.insert(len.begin(), static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    return cat(out, content);
}
Bytes der_uint(const Bytes &big_endian)
{
    size_t z = 0;
    while (z < big_endian.size() && big_endian[z] == 0)
        z++;
    Bytes v(big_endian.begin() + static_cast<std::ptrdiff_t>(z), big_endian.end());
    if (v.empty() || (v[0] & 0x80) != 0) v.insert(v.begin(), 0);
    return der_tlv(0x02, v);
}
Bytes rsa_private_der(const RsaExample &e)
{
    Bytes body = der_uint(Bytes{0});
    for (const char *k : kKeyComponents) {
        EXPECT_TRUE(e.key.count(k)) << "key component missing: " << k;
        body = cat(body, der_uint(e.key.count(k) ? e.key.at(k) : Bytes()));
    }
    return der_tlv(0x30, body);
}
Bytes rsa_public_der(const RsaExample &e)
{
    return der_tlv(0x30, cat(der_uint(e.key.at("Modulus")), der_uint(e.key.at("Public exponent"))));
}

bool rsa_size_supported(size_t bits)
{
    return bits >= 1024 && bits <= 4096 && bits % 8 == 0;
}

// The private and public handle of an example whose size kavelin takes; for any other size,
// checks that the raw import refuses it as unsupported and returns false.
bool load_rsa(const RsaExample &e, Pkey &priv, Pkey &pub)
{
    const Bytes pd = rsa_private_der(e), qd = rsa_public_der(e);
    EXPECT_EQ(e.key.at("Modulus").size(), (e.bits + 7) / 8) << "modulus size against the header";
    if (!rsa_size_supported(e.bits)) {
        Pkey k;
        EXPECT_EQ(import(KAV_ALG_RSA, 1, pd, k), KAV_ERR_UNSUPPORTED);
        EXPECT_EQ(import(KAV_ALG_RSA, 0, qd, k), KAV_ERR_UNSUPPORTED);
        return false;
    }
    EXPECT_EQ(import(KAV_ALG_RSA, 1, pd, priv), KAV_OK);
    EXPECT_EQ(import(KAV_ALG_RSA, 0, qd, pub), KAV_OK);
    if (priv.get() == nullptr || pub.get() == nullptr) return false;
    EXPECT_EQ(kav_pkey_type(priv.get()), KAV_ALG_RSA);
    EXPECT_EQ(kav_pkey_bits(priv.get()), e.bits);
    EXPECT_EQ(kav_pkey_is_private(priv.get()), 1);
    EXPECT_EQ(kav_pkey_bits(pub.get()), e.bits);
    EXPECT_EQ(kav_pkey_is_private(pub.get()), 0);
    EXPECT_EQ(to_hex(export_raw(priv.get(), 1)), to_hex(qd));
    return true;
}

Bytes decrypt(const kav_pkey *key, kav_alg scheme, kav_alg digest, const Bytes &ct)
{
    Bytes out(ct.size());
    size_t n = 0;
    EXPECT_EQ(
        kav_pkey_decrypt(key, scheme, digest, ct.data(), ct.size(), out.data(), out.size(), &n),
        KAV_OK);
    out.resize(n);
    return out;
}

// PKCS#1 v1.5 signatures are deterministic: signing the SHA-1 digest gives the published bytes.
// Every sample of the 1024-bit keys and of the two larger ones; the seven keys of 1025 to 1031
// bits are refused as unsupported.
TEST_F(PkeyVectors, RsaPkcs1v15Sign)
{
    int keys = 0, unsupported = 0;
    for (const RsaExample &e : read_pkcs1_examples("pkcs1v15sign-vectors.txt")) {
        SCOPED_TRACE("key of " + std::to_string(e.bits) + " bits, example " +
                     std::to_string(keys + unsupported + 1));
        Pkey priv, pub;
        if (!load_rsa(e, priv, pub)) {
            unsupported++;
            continue;
        }
        keys++;
        ASSERT_EQ(e.samples.size(), 20u);
        for (const auto &s : e.samples) {
            const Bytes h = digest(KAV_ALG_SHA1, s.at("Message to be signed"));
            const Bytes &want = s.at("Signature");
            Bytes sig(e.bits / 8);
            size_t n = 0;
            ASSERT_EQ(kav_pkey_sign_hash(priv.get(), KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA1,
                                         h.data(), h.size(), sig.data(), sig.size(), &n),
                      KAV_OK);
            sig.resize(n);
            EXPECT_EQ(to_hex(sig), to_hex(want));
            EXPECT_EQ(kav_pkey_verify_hash(pub.get(), KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA1,
                                           h.data(), h.size(), want.data(), want.size()),
                      KAV_OK);
        }
        // A published signature under another digest of the same size is refused.
        const auto &s = e.samples[0];
        Bytes h = digest(KAV_ALG_SHA1, s.at("Message to be signed"));
        h[0] ^= 1;
        EXPECT_EQ(kav_pkey_verify_hash(pub.get(), KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_SHA1, h.data(),
                                       h.size(), s.at("Signature").data(),
                                       s.at("Signature").size()),
                  KAV_ERR_AUTH);
    }
    EXPECT_EQ(keys, 8);
    EXPECT_EQ(unsupported, 7);
}

// The keys of 1025 to 1031 bits are well-formed keys of a size kavelin does not take: parsed as
// PKCS#1 DER they are unsupported too, except that a public key where a private one is wanted is
// invalid.
// (The backend's PK module parses them, though its key store cannot hold them.)
TEST_F(PkeyVectors, RsaUnsupportedSizesParse)
{
    int n = 0;
    for (const RsaExample &e : read_pkcs1_examples("pkcs1v15sign-vectors.txt")) {
        if (rsa_size_supported(e.bits)) continue;
        SCOPED_TRACE("key of " + std::to_string(e.bits) + " bits");
        n++;
        const Bytes pd = rsa_private_der(e), qd = rsa_public_der(e);
        Pkey k;
        EXPECT_EQ(parse(pd, 1, k), KAV_ERR_UNSUPPORTED) << "RSAPrivateKey, private_key=1";
        EXPECT_EQ(parse(pd, 0, k), KAV_ERR_UNSUPPORTED) << "RSAPrivateKey, private_key=0";
        EXPECT_EQ(parse(qd, 0, k), KAV_ERR_UNSUPPORTED) << "RSAPublicKey, private_key=0";
        EXPECT_EQ(parse(qd, 1, k), KAV_ERR_INVALID_ARGUMENT) << "RSAPublicKey, private_key=1";
    }
    EXPECT_EQ(n, 7);
}

// PKCS#1 v1.5 encryption: the published ciphertexts decrypt to the messages.
TEST_F(PkeyVectors, RsaPkcs1v15Decrypt)
{
    int keys = 0;
    for (const RsaExample &e : read_pkcs1_examples("pkcs1v15crypt-vectors.txt")) {
        SCOPED_TRACE("key of " + std::to_string(e.bits) + " bits");
        Pkey priv, pub;
        if (!load_rsa(e, priv, pub)) continue;
        keys++;
        ASSERT_EQ(e.samples.size(), 20u);
        for (const auto &s : e.samples) {
            EXPECT_EQ(to_hex(decrypt(priv.get(), KAV_ALG_RSA_PKCS1V15_CRYPT, KAV_ALG_NONE,
                                     s.at("Encryption"))),
                      to_hex(s.at("Message")));
        }
    }
    EXPECT_EQ(keys, 8);
}

// RSA-OAEP with SHA-1 and an empty label: the published ciphertexts decrypt to the messages, and
// a ciphertext with a changed byte is refused with the output wiped.
TEST_F(PkeyVectors, RsaOaepDecrypt)
{
    int keys = 0, unsupported = 0;
    for (const RsaExample &e : read_pkcs1_examples("pkcs-1v2-1d2-vec/oaep-vect.txt")) {
        SCOPED_TRACE("key of " + std::to_string(e.bits) + " bits");
        Pkey priv, pub;
        if (!load_rsa(e, priv, pub)) {
            unsupported++;
            continue;
        }
        keys++;
        ASSERT_EQ(e.samples.size(), 6u);
        for (const auto &s : e.samples) {
            EXPECT_EQ(
                to_hex(decrypt(priv.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA1, s.at("Encryption"))),
                to_hex(s.at("Message")));
        }
        Bytes bad = e.samples[0].at("Encryption");
        bad[bad.size() / 2] ^= 0x40;
        Bytes out(bad.size(), 0xA5);
        size_t n = 99;
        EXPECT_EQ(kav_pkey_decrypt(priv.get(), KAV_ALG_RSA_OAEP, KAV_ALG_SHA1, bad.data(),
                                   bad.size(), out.data(), out.size(), &n),
                  KAV_ERR_AUTH);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(to_hex(out), std::string(2 * out.size(), '0'));
    }
    EXPECT_EQ(keys, 3);
    EXPECT_EQ(unsupported, 7);
}

// RSA-PSS with SHA-1, MGF1-SHA-1 and a 20-byte salt: the published signatures verify and a
// changed one does not; a signature made here (random salt) verifies under the public key.
TEST_F(PkeyVectors, RsaPssVerify)
{
    int keys = 0;
    for (const RsaExample &e : read_pkcs1_examples("pkcs-1v2-1d2-vec/pss-vect.txt")) {
        SCOPED_TRACE("key of " + std::to_string(e.bits) + " bits");
        Pkey priv, pub;
        if (!load_rsa(e, priv, pub)) continue;
        keys++;
        ASSERT_EQ(e.samples.size(), 6u);
        for (const auto &s : e.samples) {
            ASSERT_EQ(s.at("Salt").size(), 20u);
            const Bytes h = digest(KAV_ALG_SHA1, s.at("Message to be signed"));
            Bytes sig = s.at("Signature");
            EXPECT_EQ(kav_pkey_verify_hash(pub.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA1, h.data(),
                                           h.size(), sig.data(), sig.size()),
                      KAV_OK);
            sig[sig.size() - 2] ^= 0x01;
            EXPECT_EQ(kav_pkey_verify_hash(pub.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA1, h.data(),
                                           h.size(), sig.data(), sig.size()),
                      KAV_ERR_AUTH);
        }
        const Bytes h = digest(KAV_ALG_SHA1, e.samples[0].at("Message to be signed"));
        Bytes sig(e.bits / 8);
        size_t n = 0;
        ASSERT_EQ(kav_pkey_sign_hash(priv.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA1, h.data(), h.size(),
                                     sig.data(), sig.size(), &n),
                  KAV_OK);
        EXPECT_EQ(kav_pkey_verify_hash(pub.get(), KAV_ALG_RSA_PSS, KAV_ALG_SHA1, h.data(), h.size(),
                                       sig.data(), n),
                  KAV_OK);
    }
    EXPECT_EQ(keys, 3);
}

// ---- X25519 ----------------------------------------------------------------------------------

Bytes agree(const kav_pkey *key, const kav_pkey *peer)
{
    Bytes out(32);
    size_t n = 0;
    EXPECT_EQ(kav_pkey_agree(key, peer, out.data(), out.size(), &n), KAV_OK);
    out.resize(n);
    return out;
}

// RFC 7748 section 5.2: scalar times u-coordinate. The second u has its top bit set, which
// X25519 ignores.
TEST_F(PkeyVectors, X25519Rfc7748)
{
    int n = 0;
    for (const auto &r : read_rsp(pyvectors("asymmetric/X25519/rfc7748.txt"), "COUNT")) {
        SCOPED_TRACE("COUNT " + r.at("COUNT"));
        n++;
        Pkey priv, peer;
        ASSERT_EQ(import(KAV_ALG_X25519, 1, from_hex(r.at("INPUT_SCALAR")), priv), KAV_OK);
        ASSERT_EQ(import(KAV_ALG_X25519, 0, from_hex(r.at("INPUT_U")), peer), KAV_OK);
        EXPECT_EQ(kav_pkey_bits(priv.get()), 255u);
        EXPECT_EQ(to_hex(agree(priv.get(), peer.get())), r.at("OUTPUT_U"));
    }
    EXPECT_EQ(n, 3);
}

// RFC 7748 section 5.2, the iterated test: k and u start as the base point 9; each round computes
// X25519(k, u) and moves k to u and the result to k. The values after 1 and 1000 rounds are the
// RFC's (also computed with Python's cryptography). Every round imports its scalar afresh, so the
// high bit and the low bits that clamping changes are exercised on 1000 different scalars.
TEST_F(PkeyVectors, X25519Rfc7748Iterated)
{
    Bytes k = from_hex("0900000000000000000000000000000000000000000000000000000000000000"), u = k;
    for (int round = 1; round <= 1000; round++) {
        Pkey priv, peer;
        ASSERT_EQ(import(KAV_ALG_X25519, 1, k, priv), KAV_OK) << "round " << round;
        ASSERT_EQ(import(KAV_ALG_X25519, 0, u, peer), KAV_OK) << "round " << round;
        Bytes next = agree(priv.get(), peer.get());
        ASSERT_EQ(next.size(), 32u) << "round " << round;
        u = k;
        k = next;
        if (round == 1) {
            EXPECT_EQ(to_hex(k),
                      "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1 (the values also checked with openssl): the public keys derived from the
// two private keys, the shared secret both ways, and the private key exported as given (Alice's
// key is not clamped).
const char *const kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char *const kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char *const kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char *const kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char *const kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST_F(PkeyVectors, X25519AliceBob)
{
    Pkey alice, bob, alice_pub, bob_pub;
    ASSERT_EQ(import(KAV_ALG_X25519, 1, from_hex(kAlicePriv), alice), KAV_OK);
    ASSERT_EQ(import(KAV_ALG_X25519, 1, from_hex(kBobPriv), bob), KAV_OK);
    ASSERT_EQ(make(alice_pub, [&](kav_pkey **k) { return kav_pkey_public(alice.get(), k); }),
              KAV_OK);
    ASSERT_EQ(make(bob_pub, [&](kav_pkey **k) { return kav_pkey_public(bob.get(), k); }), KAV_OK);
    EXPECT_EQ(kav_pkey_is_private(alice_pub.get()), 0);
    EXPECT_EQ(to_hex(export_raw(alice_pub.get(), 0)), kAlicePub);
    EXPECT_EQ(to_hex(export_raw(bob_pub.get(), 0)), kBobPub);
    EXPECT_EQ(to_hex(export_raw(alice.get(), 1)), kAlicePub);
    EXPECT_EQ(to_hex(export_raw(alice.get(), 0)), kAlicePriv);
    EXPECT_EQ(to_hex(agree(alice.get(), bob_pub.get())), kShared);
    EXPECT_EQ(to_hex(agree(bob.get(), alice_pub.get())), kShared);
}

// Public values whose product with any clamped scalar is zero: 0, 1, the two points of order 8,
// and p - 1, p (openssl refuses to derive with each of them). The public key may be refused at
// import; if it is taken, the agreement must fail with the output wiped and no length.
TEST_F(PkeyVectors, X25519LowOrderPoints)
{
    const char *const points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    Pkey alice;
    ASSERT_EQ(import(KAV_ALG_X25519, 1, from_hex(kAlicePriv), alice), KAV_OK);
    for (const char *u : points) {
        SCOPED_TRACE(u);
        Pkey peer;
        const kav_status st = import(KAV_ALG_X25519, 0, from_hex(u), peer);
        if (st != KAV_OK) {
            EXPECT_EQ(st, KAV_ERR_INVALID_ARGUMENT);
            continue;
        }
        Bytes out(32, 0xA5);
        size_t n = 99;
        EXPECT_EQ(kav_pkey_agree(alice.get(), peer.get(), out.data(), out.size(), &n),
                  KAV_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(to_hex(out), std::string(64, '0'));
    }
}

// ---- Key files -------------------------------------------------------------------------------

constexpr kav_status OK = KAV_OK;
constexpr kav_status INV = KAV_ERR_INVALID_ARGUMENT;
constexpr kav_status UNS = KAV_ERR_UNSUPPORTED;

// One key file: the status with private_key = 1 and with 0, and for a key taken its kind and
// size (as `openssl pkey -text -noout` reports them).
struct KeyFile {
    const char *path;
    kav_status as_private;
    kav_status as_any;
    kav_alg kind;
    size_t bits;
};

// Statuses by the rules of kav_pkey_parse: an encrypted key (PEM with Proc-Type, PKCS#8
// EncryptedPrivateKeyInfo, whatever its cipher or its inner key) and a structure that is no key
// at all are invalid; a public key is invalid where a private one is wanted; an algorithm OID
// other than rsaEncryption, id-ecPublicKey and X25519 (DSA, RSASSA-PSS, a corrupted OID), a curve
// other than P-256/384/521 and X25519 (brainpoolP384r1, given by explicit parameters; a 180-bit
// and a 460-bit explicit curve; an unregistered curve OID), and RSA outside 1024..4096 bits or
// not a multiple of 8 are unsupported. OpenSSL's traditional DSA private key ("DSA PRIVATE KEY"
// and its DER, what `openssl pkey -outform DER` writes for DSA) carries no algorithm identifier
// but is recognised by its shape and is unsupported like the same key in PKCS#8; encrypted, it
// is invalid like every encrypted key. "DSA PUBLIC KEY" is no format OpenSSL writes: invalid.
//
// Rows that once failed, each for a reason of its own: an encrypted PKCS#8 key in DER parsed with
// private_key = 0 (the public parser takes the PBES2 OID for an unknown key algorithm), the DSA
// PKCS#8 key in DER (the backend's DER road lost its unknown-algorithm error), and EC keys with
// explicit domain parameters (the backend could not read an uncompressed generator).
constexpr KeyFile kKeyFiles[] = {
    // PEM_Serialization
    {"PEM_Serialization/ec_private_key.pem", OK, OK, KAV_ALG_P256, 256},
    {"PEM_Serialization/ec_public_key.pem", INV, OK, KAV_ALG_P256, 256},
    {"PEM_Serialization/ec_private_key_encrypted.pem", INV, INV, 0, 0},
    {"PEM_Serialization/rsa_private_key.pem", INV, INV, 0, 0}, // DES-EDE3-CBC
    {"PEM_Serialization/rsa_public_key.pem", INV, OK, KAV_ALG_RSA, 2048},
    {"PEM_Serialization/rsa-bad-1025-q-is-2.pem", UNS, UNS, 0, 0}, // 1025 bits (and q = 2)
    {"PEM_Serialization/dsa_4096.pem", UNS, UNS, 0, 0},
    {"PEM_Serialization/dsa_private_key.pem", INV, INV, 0, 0}, // encrypted DSA
    {"PEM_Serialization/dsa_public_key.pem", INV, UNS, 0, 0},
    {"PEM_Serialization/dsaparam.pem", INV, INV, 0, 0},
    // DER_Serialization
    {"DER_Serialization/ec_private_key.der", OK, OK, KAV_ALG_P256, 256},
    {"DER_Serialization/ec_public_key.der", INV, OK, KAV_ALG_P256, 256},
    {"DER_Serialization/ec_private_key_encrypted.der", INV, INV, 0, 0},
    {"DER_Serialization/enc-rsa-pkcs8.der", INV, INV, 0, 0},
    {"DER_Serialization/enc2-rsa-pkcs8.der", INV, INV, 0, 0},
    {"DER_Serialization/rsa_public_key.der", INV, OK, KAV_ALG_RSA, 2048},
    {"DER_Serialization/testrsa.der", UNS, UNS, 0, 0}, // 512 bits
    {"DER_Serialization/unenc-rsa-pkcs8.der", OK, OK, KAV_ALG_RSA, 1024},
    {"DER_Serialization/unenc-rsa-pkcs8.pub.der", INV, OK, KAV_ALG_RSA, 1024},
    {"DER_Serialization/unenc-dsa-pkcs8.der", UNS, UNS, 0, 0},
    {"DER_Serialization/unenc-dsa-pkcs8.pub.der", INV, UNS, 0, 0},
    {"DER_Serialization/dsa_public_key.der", INV, UNS, 0, 0},
    {"DER_Serialization/dsa_public_key_invalid_bit_string.der", INV, UNS, 0, 0},
    {"DER_Serialization/dsa_public_key_no_params.der", INV, UNS, 0, 0},
    {"DER_Serialization/dsa.1024.der", UNS, UNS, 0, 0},
    {"DER_Serialization/dsa.2048.der", UNS, UNS, 0, 0},
    {"DER_Serialization/dsa.3072.der", UNS, UNS, 0, 0},
    // PKCS8
    {"PKCS8/ec_private_key.pem", OK, OK, KAV_ALG_P256, 256},
    {"PKCS8/ecc_private_with_rfc5915_ext.pem", OK, OK, KAV_ALG_P256, 256},
    {"PKCS8/unenc-rsa-pkcs8.pem", OK, OK, KAV_ALG_RSA, 1024},
    {"PKCS8/unenc-rsa-pkcs8.pub.pem", INV, OK, KAV_ALG_RSA, 1024},
    {"PKCS8/ec_private_key_encrypted.pem", INV, INV, 0, 0},
    {"PKCS8/enc-rsa-pkcs8.pem", INV, INV, 0, 0},
    {"PKCS8/enc2-rsa-pkcs8.pem", INV, INV, 0, 0},
    {"PKCS8/bad-encryption-oid.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9607.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9671.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9925.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9926.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9927.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9928.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9929.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9930.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9931.pem", INV, INV, 0, 0},
    {"PKCS8/pkcs12_s2k_pem-X_9932.pem", INV, INV, 0, 0},
    {"PKCS8/unenc-dsa-pkcs8.pem", UNS, UNS, 0, 0},
    {"PKCS8/unenc-dsa-pkcs8.pub.pem", INV, UNS, 0, 0},
    {"PKCS8/bad-oid-dsa-key.pem", UNS, UNS, 0, 0},
    {"PKCS8/private.pem", UNS, UNS, 0, 0},
    {"PKCS8/ec_oid_not_in_reg_private_2.pkcs8.pem", UNS, UNS, 0, 0},
    {"PKCS8/nodompar_private.pkcs8.pem", UNS, UNS, 0, 0},
    {"PKCS8/withdompar_private.pkcs8.pem", UNS, UNS, 0, 0},
    {"PKCS8/rsa_pss_2048.pem", UNS, UNS, 0, 0},
    {"PKCS8/rsa_pss_2048_hash.pem", UNS, UNS, 0, 0},
    {"PKCS8/rsa_pss_2048_hash_mask.pem", UNS, UNS, 0, 0},
    {"PKCS8/rsa_pss_2048_hash_mask_diff.pem", UNS, UNS, 0, 0},
    {"PKCS8/rsa_pss_2048_hash_mask_salt.pem", UNS, UNS, 0, 0},
    {"PKCS8/rsa_pss_2048_pub.der", INV, UNS, 0, 0},
    // Traditional_OpenSSL_Serialization
    {"Traditional_OpenSSL_Serialization/testrsa.pem", UNS, UNS, 0, 0}, // 512 bits
    {"Traditional_OpenSSL_Serialization/testrsa-encrypted.pem", INV, INV, 0, 0},
    {"Traditional_OpenSSL_Serialization/key1.pem", INV, INV, 0, 0},
    {"Traditional_OpenSSL_Serialization/key2.pem", INV, INV, 0, 0},
    {"Traditional_OpenSSL_Serialization/dsa.1024.pem", UNS, UNS, 0, 0},
    {"Traditional_OpenSSL_Serialization/dsa.2048.pem", UNS, UNS, 0, 0},
    {"Traditional_OpenSSL_Serialization/dsa.3072.pem", UNS, UNS, 0, 0},
    // X25519
    {"X25519/x25519-pkcs8.pem", OK, OK, KAV_ALG_X25519, 255},
    {"X25519/x25519-pkcs8.der", OK, OK, KAV_ALG_X25519, 255},
    {"X25519/x25519-pub.pem", INV, OK, KAV_ALG_X25519, 255},
    {"X25519/x25519-pub.der", INV, OK, KAV_ALG_X25519, 255},
    {"X25519/x25519-pkcs8-enc.pem", INV, INV, 0, 0},
    {"X25519/x25519-pkcs8-enc.der", INV, INV, 0, 0},
    // public/PKCS1
    {"public/PKCS1/rsa.pub.pem", INV, OK, KAV_ALG_RSA, 1024},
    {"public/PKCS1/rsa.pub.der", INV, OK, KAV_ALG_RSA, 1024},
    {"public/PKCS1/dsa.pub.pem", INV, INV, 0, 0},
};

// Each file in both modes. A key taken with private_key = 1 is a private handle; with 0 it is a
// public handle of the same kind and size whose key is the public part of the private one.
TEST_F(PkeyVectors, KeyFiles)
{
    for (const KeyFile &f : kKeyFiles) {
        SCOPED_TRACE(f.path);
        const Bytes in = file_bytes(f.path);
        Pkey priv, any;
        EXPECT_EQ(kav_status_name(parse(in, 1, priv)), std::string(kav_status_name(f.as_private)));
        EXPECT_EQ(kav_status_name(parse(in, 0, any)), std::string(kav_status_name(f.as_any)));
        if (priv.get() != nullptr) {
            EXPECT_EQ(kav_pkey_type(priv.get()), f.kind);
            EXPECT_EQ(kav_pkey_bits(priv.get()), f.bits);
            EXPECT_EQ(kav_pkey_is_private(priv.get()), 1);
        }
        if (any.get() != nullptr) {
            EXPECT_EQ(kav_pkey_type(any.get()), f.kind);
            EXPECT_EQ(kav_pkey_bits(any.get()), f.bits);
            EXPECT_EQ(kav_pkey_is_private(any.get()), 0);
        }
        if (priv.get() != nullptr && any.get() != nullptr) {
            EXPECT_EQ(to_hex(export_raw(any.get(), 0)), to_hex(export_raw(priv.get(), 1)));
        }
    }
}

// Files that hold one key (openssl derives the same SubjectPublicKeyInfo from each) give one
// public key, whatever the format; the X25519 private key exports as the 32 bytes in the file.
TEST_F(PkeyVectors, KeyFilesOfOneKey)
{
    const std::vector<std::vector<const char *>> groups = {
        {"PEM_Serialization/ec_private_key.pem", "DER_Serialization/ec_private_key.der",
         "PKCS8/ec_private_key.pem", "PEM_Serialization/ec_public_key.pem",
         "DER_Serialization/ec_public_key.der"},
        {"PKCS8/unenc-rsa-pkcs8.pem", "DER_Serialization/unenc-rsa-pkcs8.der",
         "PKCS8/unenc-rsa-pkcs8.pub.pem", "DER_Serialization/unenc-rsa-pkcs8.pub.der",
         "public/PKCS1/rsa.pub.pem", "public/PKCS1/rsa.pub.der"},
        {"X25519/x25519-pkcs8.pem", "X25519/x25519-pkcs8.der", "X25519/x25519-pub.pem",
         "X25519/x25519-pub.der"},
    };
    for (const auto &group : groups) {
        std::string first;
        for (const char *path : group) {
            SCOPED_TRACE(path);
            Pkey k;
            ASSERT_EQ(parse(file_bytes(path), 0, k), KAV_OK);
            const std::string pub = to_hex(export_raw(k.get(), 0));
            if (first.empty()) first = pub;
            EXPECT_EQ(pub, first);
        }
    }
    // PKCS#8 of X25519: SEQUENCE, version, algorithm, OCTET STRING { OCTET STRING (32 bytes) }.
    const Bytes der = file_bytes("X25519/x25519-pkcs8.der");
    ASSERT_EQ(der.size(), 48u);
    const Bytes raw(der.end() - 32, der.end());
    for (const char *path : {"X25519/x25519-pkcs8.pem", "X25519/x25519-pkcs8.der"}) {
        SCOPED_TRACE(path);
        Pkey k;
        ASSERT_EQ(parse(file_bytes(path), 1, k), KAV_OK);
        EXPECT_EQ(to_hex(export_raw(k.get(), 0)), to_hex(raw));
    }
}

} // namespace
