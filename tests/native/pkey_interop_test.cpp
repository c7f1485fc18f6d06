// The public-key API against the openssl command as a peer, in both directions: keys written by
// kavelin are read (and written back unchanged) by openssl, keys made by openssl are parsed by
// kavelin, and signatures, RSA ciphertexts and agreed secrets made on one side are accepted or
// reproduced on the other. Every test works in a scratch directory of its own, so the tests can
// run in parallel processes.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include "support.h"

using namespace kavtest;

namespace
{

// ---- Key kinds ------------------------------------------------------------------------------

struct Kind {
    const char *name;
    kav_alg alg;
    size_t bits;
    const char *genpkey; // openssl genpkey options
    const char *marker;  // what openssl's -text output shows for the type, besides the size
};

const Kind kKinds[] = {
    {"rsa2048", KAV_ALG_RSA, 2048, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
     "xponent: 65537 (0x10001)"},
    {"rsa1024", KAV_ALG_RSA, 1024, "-algorithm RSA -pkeyopt rsa_keygen_bits:1024",
     "xponent: 65537 (0x10001)"},
    {"p256", KAV_ALG_P256, 256, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
     "NIST CURVE: P-256"},
    {"p384", KAV_ALG_P384, 384, "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
     "NIST CURVE: P-384"},
    {"p521", KAV_ALG_P521, 521, "-algorithm EC -pkeyopt ec_paramgen_curve:P-521",
     "NIST CURVE: P-521"},
    {"x25519", KAV_ALG_X25519, 255, "-algorithm X25519", "pub:"},
};

void PrintTo(const Kind &k, std::ostream *os)
{
    *os << k.name;
}

bool is_rsa(const Kind &k)
{
    return k.alg == KAV_ALG_RSA;
}
bool can_sign(const Kind &k)
{
    return k.alg != KAV_ALG_X25519;
}
bool can_agree(const Kind &k)
{
    return k.alg != KAV_ALG_RSA;
}

std::vector<Kind> kinds_where(bool (*pred)(const Kind &))
{
    std::vector<Kind> out;
    for (const Kind &k : kKinds)
        if (pred(k)) out.push_back(k);
    return out;
}

std::string kind_name(const ::testing::TestParamInfo<Kind> &info)
{
    return info.param.name;
}

// Bytes of a curve element, or of an RSA modulus.
size_t element_bytes(const Kind &k)
{
    return (k.bits + 7) / 8;
}

struct Digest {
    kav_alg alg;
    const char *name; // as openssl spells it
    size_t size;
};
const Digest kSha1 = {KAV_ALG_SHA1, "sha1", 20};
const Digest kSha256 = {KAV_ALG_SHA256, "sha256", 32};
const Digest kSha512 = {KAV_ALG_SHA512, "sha512", 64};

std::string text_of(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// ---- Key handles ----------------------------------------------------------------------------

struct FreeKey {
    void operator()(kav_pkey *k) const { kav_pkey_free(k); }
};
using Key = std::unique_ptr<kav_pkey, FreeKey>;

void need(kav_status st, const std::string &what)
{
    if (st != KAV_OK) throw std::runtime_error(what + ": " + kav_status_name(st));
}

Key generate(const Kind &k)
{
    kav_pkey *h = nullptr;
    need(kav_pkey_generate(k.alg, k.bits, &h), std::string("generate ") + k.name);
    return Key(h);
}

Key public_of(const kav_pkey *key)
{
    kav_pkey *h = nullptr;
    need(kav_pkey_public(key, &h), "public part");
    return Key(h);
}

// Parses in; a failure must leave the handle null.
Key parse(const Bytes &in, int private_key, kav_status *st)
{
    static int mark;
    kav_pkey *h = reinterpret_cast<kav_pkey *>(&mark);
    *st = kav_pkey_parse(in.data(), in.size(), private_key, &h);
    if (*st != KAV_OK) {
        EXPECT_EQ(h, nullptr) << "a failed parse must clear the handle";
        return Key();
    }
    return Key(h);
}

Key parse_ok(const Bytes &in, int private_key)
{
    kav_status st;
    Key k = parse(in, private_key, &st);
    need(st, "parse");
    return k;
}

Bytes write(const kav_pkey *key, uint32_t format, int public_only, kav_status *st)
{
    Bytes out(16384);
    size_t n = 0;
    *st = kav_pkey_write(key, format, public_only, out.data(), out.size(), &n);
    out.resize(n);
    return out;
}

Bytes write_ok(const kav_pkey *key, uint32_t format, int public_only)
{
    kav_status st;
    Bytes out = write(key, format, public_only, &st);
    need(st, "write format " + std::to_string(format));
    return out;
}

// A key known to both sides: the handles, and the private key (PKCS#8 PEM) and public key
// (SubjectPublicKeyInfo PEM) as files for openssl.
struct SharedKey {
    const char *origin;
    Key priv, pub;
    std::string priv_file, pub_file;
};

SharedKey kavelin_key(const Scratch &dir, const Kind &k)
{
    SharedKey s{"kavelin", generate(k), nullptr, "kav.pem", "kav-pub.pem"};
    s.pub = public_of(s.priv.get());
    dir.put(s.priv_file, write_ok(s.priv.get(), KAV_PKEY_FORMAT_PKCS8_PEM, 0));
    dir.put(s.pub_file, write_ok(s.priv.get(), KAV_PKEY_FORMAT_PKCS8_PEM, 1));
    return s;
}

SharedKey openssl_key(const Scratch &dir, const Kind &k)
{
    SharedKey s{"openssl", nullptr, nullptr, "ossl.pem", "ossl-pub.pem"};
    dir.ok(std::string("openssl genpkey ") + k.genpkey + " -out " + s.priv_file);
    dir.ok("openssl pkey -in " + s.priv_file + " -pubout -out " + s.pub_file);
    s.priv = parse_ok(dir.get(s.priv_file), 1);
    s.pub = parse_ok(dir.get(s.pub_file), 0);
    return s;
}

// ---- ECDSA signatures: r||s and DER ---------------------------------------------------------

void der_length(Bytes &out, size_t n)
{
    if (n >= 256) throw std::runtime_error("DER length too long for a signature");
    if (n >= 128) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
}

// SEQUENCE { INTEGER r, INTEGER s } from r then s of equal length.
Bytes ecdsa_der(const Bytes &raw)
{
    const size_t half = raw.size() / 2;
    Bytes body;
    for (size_t part = 0; part < 2; part++) {
        const uint8_t *p = raw.data() + part * half;
        size_t n = half;
        while (n > 1 && *p == 0) {
            p++;
            n--;
        }
        const bool pad = (*p & 0x80) != 0;
        body.push_back(0x02);
        der_length(body, n + (pad ? 1 : 0));
        if (pad) body.push_back(0);
        body.insert(body.end(), p, p + n);
    }
    Bytes out{0x30};
    der_length(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// r then s, each left-padded to n bytes, from the DER form; empty when the DER is malformed or
// a value does not fit.
Bytes ecdsa_raw(const Bytes &der, size_t n)
{
    size_t pos = 0;
    auto length = [&](size_t &len) {
        if (pos >= der.size()) return false;
        uint8_t b = der[pos++];
        if (b < 0x80) {
            len = b;
        } else if (b == 0x81 && pos < der.size() && der[pos] >= 0x80) {
            len = der[pos++];
        } else {
            return false;
        }
        return len <= der.size() - pos;
    };
    size_t seq = 0;
    if (der.empty() || der[pos++] != 0x30 || !length(seq) || pos + seq != der.size()) return {};
    Bytes out;
    for (int part = 0; part < 2; part++) {
        size_t len = 0;
        if (pos >= der.size() || der[pos++] != 0x02 || !length(len) || len == 0) return {};
        const uint8_t *p = der.data() + pos;
        pos += len;
        if ((p[0] & 0x80) != 0) return {}; // negative
        while (len > 0 && *p == 0) {
            p++;
            len--;
        }
        if (len > n) return {};
        out.insert(out.end(), n - len, 0);
        out.insert(out.end(), p, p + len);
    }
    return pos == der.size() ? out : Bytes();
}

class Interop : public KavTest, public ::testing::WithParamInterface<Kind>
{
  protected:
    Scratch dir_;
};

// ---- Keys in every format -------------------------------------------------------------------

class InteropKeys : public Interop
{
};
INSTANTIATE_TEST_SUITE_P(Kinds, InteropKeys, ::testing::ValuesIn(kKinds), kind_name);

// What openssl's -text output of the key must contain.
std::vector<std::string> openssl_text(const Kind &k, bool priv)
{
    const std::string bits = std::to_string(k.bits);
    if (k.alg == KAV_ALG_X25519)
        return {priv ? "X25519 Private-Key:" : "X25519 Public-Key:", k.marker};
    if (k.alg == KAV_ALG_RSA && priv)
        return {"Private-Key: (" + bits + " bit, 2 primes)", k.marker};
    return {(priv ? "Private-Key: (" : "Public-Key: (") + bits + " bit)", k.marker};
}

// The openssl commands that read a key file in one of kavelin's formats (add -noout -text) and
// write it back in the same format (add -out).
struct OpensslForm {
    std::string read, rewrite;
};
OpensslForm openssl_form(const Kind &k, uint32_t format, bool priv, const std::string &file)
{
    const bool der = format % 2 == 1;
    const std::string in = std::string(der ? " -inform DER" : "") + " -in " + file;
    const std::string outform = der ? " -outform DER" : " -outform PEM";
    if (format <= 2) {
        if (k.alg == KAV_ALG_RSA && !priv)
            return {"openssl rsa -RSAPublicKey_in" + in,
                    "openssl rsa -RSAPublicKey_in" + in + " -RSAPublicKey_out" + outform};
        if (k.alg == KAV_ALG_RSA)
            return {"openssl rsa" + in, "openssl rsa" + in + " -traditional" + outform};
        return {"openssl ec" + in, "openssl ec" + in + outform};
    }
    if (priv) return {"openssl pkey" + in, "openssl pkcs8 -topk8 -nocrypt" + in + outform};
    return {"openssl pkey -pubin" + in, "openssl pkey -pubin" + in + " -pubout" + outform};
}

// Keys made by kavelin, written in each format with and without the private part, are read by
// openssl as the right type and size, and openssl writes each back byte for byte (the formats are
// DER, and openssl's PEM has the same 64-character lines). The traditional forms that do not
// exist (EC public keys, any X25519 key) are refused.
TEST_P(InteropKeys, KavelinKeysReadByOpenssl)
{
    const Kind &k = GetParam();
    Key priv = generate(k);
    Key pub = public_of(priv.get());
    ASSERT_EQ(kav_pkey_type(priv.get()), k.alg);
    ASSERT_EQ(kav_pkey_bits(priv.get()), k.bits);

    for (uint32_t format = 1; format <= 4; format++) {
        for (int public_only : {0, 1}) {
            SCOPED_TRACE("format " + std::to_string(format) + ", public_only " +
                         std::to_string(public_only));
            kav_status st;
            Bytes out = write(priv.get(), format, public_only, &st);
            kav_status st_pub;
            Bytes from_pub = write(pub.get(), format, 0, &st_pub);
            const bool exists =
                format > 2 || k.alg == KAV_ALG_RSA || (k.alg != KAV_ALG_X25519 && !public_only);
            if (!exists) {
                EXPECT_EQ(st, KAV_ERR_UNSUPPORTED);
                EXPECT_TRUE(out.empty());
                EXPECT_EQ(st_pub, KAV_ERR_UNSUPPORTED);
                continue;
            }
            ASSERT_EQ(st, KAV_OK);
            if (public_only) {
                // The public handle writes the same public key.
                EXPECT_EQ(st_pub, KAV_OK);
                EXPECT_EQ(to_hex(from_pub), to_hex(out));
            }

            const std::string file = format % 2 == 1 ? "key.der" : "key.pem";
            dir_.put(file, out);
            const OpensslForm form = openssl_form(k, format, !public_only, file);
            const std::string text = dir_.ok(form.read + " -noout -text");
            for (const std::string &want : openssl_text(k, !public_only))
                EXPECT_NE(text.find(want), std::string::npos) << "want " << want << " in\n" << text;

            dir_.ok(form.rewrite + " -out again");
            const Bytes again = dir_.get("again");
            if (format % 2 == 1)
                EXPECT_EQ(to_hex(again), to_hex(out));
            else
                EXPECT_EQ(text_of(again), text_of(out));
        }
    }
}

// Keys made by openssl in PKCS#8, SubjectPublicKeyInfo and the traditional forms, PEM and DER,
// parse as the right kind and size: as a public handle when any key is accepted, as a private
// handle when a private key is wanted, and a public file is refused then. Each handle holds
// openssl's key: written as PKCS#8 or SubjectPublicKeyInfo DER it gives openssl's bytes.
TEST_P(InteropKeys, OpensslKeysReadByKavelin)
{
    const Kind &k = GetParam();
    dir_.ok(std::string("openssl genpkey ") + k.genpkey + " -out pkcs8.pem");
    dir_.ok("openssl pkcs8 -topk8 -nocrypt -in pkcs8.pem -outform DER -out pkcs8.der");
    dir_.ok("openssl pkey -in pkcs8.pem -pubout -out spki.pem");
    dir_.ok("openssl pkey -in pkcs8.pem -pubout -outform DER -out spki.der");
    struct File {
        std::string name;
        bool priv;
    };
    std::vector<File> files = {
        {"pkcs8.pem", true}, {"pkcs8.der", true}, {"spki.pem", false}, {"spki.der", false}};
    if (k.alg == KAV_ALG_RSA) {
        dir_.ok("openssl rsa -in pkcs8.pem -traditional -out pkcs1.pem");
        dir_.ok("openssl rsa -in pkcs8.pem -traditional -outform DER -out pkcs1.der");
        dir_.ok("openssl rsa -in pkcs8.pem -RSAPublicKey_out -out rsapub.pem");
        dir_.ok("openssl rsa -in pkcs8.pem -RSAPublicKey_out -outform DER -out rsapub.der");
        files.insert(files.end(), {{"pkcs1.pem", true},
                                   {"pkcs1.der", true},
                                   {"rsapub.pem", false},
                                   {"rsapub.der", false}});
    } else if (k.alg != KAV_ALG_X25519) {
        dir_.ok("openssl ec -in pkcs8.pem -out sec1.pem");
        dir_.ok("openssl ec -in pkcs8.pem -outform DER -out sec1.der");
        // The curve given by its explicit domain parameters rather than by name.
        dir_.ok("openssl ec -in pkcs8.pem -param_enc explicit -out explicit.pem");
        dir_.ok("openssl ec -in pkcs8.pem -param_enc explicit -pubout -out explicit_pub.pem");
        files.insert(files.end(), {{"sec1.pem", true},
                                   {"sec1.der", true},
                                   {"explicit.pem", true},
                                   {"explicit_pub.pem", false}});
    }
    const std::string pkcs8 = to_hex(dir_.get("pkcs8.der"));
    const std::string spki = to_hex(dir_.get("spki.der"));

    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        const Bytes in = dir_.get(f.name);
        kav_status st;
        Key any = parse(in, 0, &st);
        ASSERT_EQ(st, KAV_OK);
        EXPECT_EQ(kav_pkey_type(any.get()), k.alg);
        EXPECT_EQ(kav_pkey_bits(any.get()), k.bits);
        EXPECT_EQ(kav_pkey_is_private(any.get()), 0);
        EXPECT_EQ(to_hex(write_ok(any.get(), KAV_PKEY_FORMAT_PKCS8_DER, 0)), spki);

        Key priv = parse(in, 1, &st);
        if (!f.priv) {
            EXPECT_EQ(st, KAV_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(priv, nullptr);
            continue;
        }
        ASSERT_EQ(st, KAV_OK);
        EXPECT_EQ(kav_pkey_type(priv.get()), k.alg);
        EXPECT_EQ(kav_pkey_bits(priv.get()), k.bits);
        EXPECT_EQ(kav_pkey_is_private(priv.get()), 1);
        EXPECT_EQ(to_hex(write_ok(priv.get(), KAV_PKEY_FORMAT_PKCS8_DER, 0)), pkcs8);
        EXPECT_EQ(to_hex(write_ok(priv.get(), KAV_PKEY_FORMAT_PKCS8_DER, 1)), spki);
    }
}

// ---- Signatures -----------------------------------------------------------------------------

class InteropSign : public Interop
{
};
INSTANTIATE_TEST_SUITE_P(Kinds, InteropSign, ::testing::ValuesIn(kinds_where(can_sign)), kind_name);

// openssl's options for one scheme and digest (for pkeyutl, or with -sigopt for dgst).
std::vector<std::string> sign_options(const Kind &k, kav_alg scheme, const Digest &d)
{
    if (scheme != KAV_ALG_RSA_PSS) return {};
    // The standard PSS salt: the digest's size, or the largest that fits the modulus when that is
    // less (an RSA-1024 key with SHA-512 takes 62 bytes).
    const size_t room = element_bytes(k) - d.size - 2;
    const size_t salt = room < d.size ? room : d.size;
    return {"rsa_padding_mode:pss", "rsa_pss_saltlen:" + std::to_string(salt)};
}

std::string joined(const std::vector<std::string> &opts, const char *flag)
{
    std::string s;
    for (const std::string &o : opts)
        s += std::string(" ") + flag + " " + o;
    return s;
}

// Signatures over a digest: kavelin's verify in openssl (DER for ECDSA), openssl's verify in
// kavelin, and a changed digest fails either way. Both a kavelin key and an openssl key sign on
// both sides. Deterministic ECDSA gives the same signature twice, openssl verifies it as plain
// ECDSA, and kavelin takes openssl's randomized signatures under either ECDSA scheme.
TEST_P(InteropSign, BothDirections)
{
    const Kind &k = GetParam();
    const bool rsa = is_rsa(k);
    const std::vector<kav_alg> schemes =
        rsa ? std::vector<kav_alg>{KAV_ALG_RSA_PKCS1V15_SIGN, KAV_ALG_RSA_PSS}
            : std::vector<kav_alg>{KAV_ALG_ECDSA, KAV_ALG_ECDSA_DETERMINISTIC};
    const size_t sig_size = rsa ? element_bytes(k) : 2 * element_bytes(k);

    dir_.put("msg", bytes_of("a message signed by kavelin and by openssl"));
    SharedKey keys[] = {kavelin_key(dir_, k), openssl_key(dir_, k)};

    for (const Digest &d : {kSha256, kSha512}) {
        const std::string h_file = std::string("h-") + d.name, bad_file = h_file + "-bad";
        dir_.ok(std::string("openssl dgst -") + d.name + " -binary -out " + h_file + " msg");
        const Bytes h = dir_.get(h_file);
        ASSERT_EQ(h.size(), d.size);
        Bytes bad = h;
        bad[1] ^= 0x10; // in the leading bytes: ECDSA drops what is beyond the curve's size
        dir_.put(bad_file, bad);

        for (const SharedKey &key : keys) {
            for (kav_alg scheme : schemes) {
                SCOPED_TRACE(std::string(key.origin) + " key, " + kav_alg_name(scheme) + ", " +
                             d.name);
                const std::vector<std::string> opts = sign_options(k, scheme, d);

                // kavelin signs, openssl verifies.
                Bytes sig(sig_size + 8);
                size_t n = 0;
                ASSERT_EQ(kav_pkey_sign_hash(key.priv.get(), scheme, d.alg, h.data(), h.size(),
                                             sig.data(), sig.size(), &n),
                          KAV_OK);
                ASSERT_EQ(n, sig_size);
                sig.resize(n);
                if (scheme == KAV_ALG_ECDSA || scheme == KAV_ALG_ECDSA_DETERMINISTIC) {
                    Bytes again(sig_size);
                    ASSERT_EQ(kav_pkey_sign_hash(key.priv.get(), scheme, d.alg, h.data(), h.size(),
                                                 again.data(), again.size(), &n),
                              KAV_OK);
                    if (scheme == KAV_ALG_ECDSA_DETERMINISTIC)
                        EXPECT_EQ(to_hex(again), to_hex(sig));
                    else
                        EXPECT_NE(to_hex(again), to_hex(sig));
                    dir_.put("sig", ecdsa_der(sig));
                } else {
                    dir_.put("sig", sig);
                }
                const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + key.pub_file +
                                           " -sigfile sig -pkeyopt digest:" + d.name +
                                           joined(opts, "-pkeyopt") + " -in ";
                std::string out;
                EXPECT_EQ(dir_.run(verify + h_file, &out), 0) << out;
                EXPECT_NE(dir_.run(verify + bad_file, &out), 0) << out;

                // openssl signs, kavelin verifies (with the public handle).
                dir_.ok(std::string("openssl dgst -") + d.name + " -sign " + key.priv_file +
                        joined(opts, "-sigopt") + " -out osig msg");
                Bytes osig = dir_.get("osig");
                if (!rsa) osig = ecdsa_raw(osig, element_bytes(k));
                ASSERT_EQ(osig.size(), sig_size);
                EXPECT_EQ(kav_pkey_verify_hash(key.pub.get(), scheme, d.alg, h.data(), h.size(),
                                               osig.data(), osig.size()),
                          KAV_OK);
                EXPECT_EQ(kav_pkey_verify_hash(key.pub.get(), scheme, d.alg, bad.data(), bad.size(),
                                               osig.data(), osig.size()),
                          KAV_ERR_AUTH);
            }
        }
    }
}

class InteropPssAnySalt : public Interop
{
};
INSTANTIATE_TEST_SUITE_P(Kinds, InteropPssAnySalt, ::testing::ValuesIn(kinds_where(is_rsa)),
                         kind_name);

// openssl's PSS signatures with the longest salt and with none verify with the any-salt scheme;
// the standard scheme takes only the salt it signs with (the digest's size, or the longest that
// fits: for RSA-1024 with SHA-512 that is the same 62 bytes as openssl's longest). kavelin's own
// PSS signatures verify under both. The any-salt scheme cannot sign.
TEST_P(InteropPssAnySalt, VerifiesAnySaltAndNeverSigns)
{
    const Kind &k = GetParam();
    SharedKey key = openssl_key(dir_, k);
    dir_.put("msg", bytes_of("a message signed with a salt of openssl's choice"));

    for (const Digest &d : {kSha256, kSha512}) {
        SCOPED_TRACE(d.name);
        const std::string h_file = std::string("h-") + d.name;
        dir_.ok(std::string("openssl dgst -") + d.name + " -binary -out " + h_file + " msg");
        const Bytes h = dir_.get(h_file);
        Bytes bad = h;
        bad[0] ^= 1;
        const size_t longest = element_bytes(k) - d.size - 2;
        auto verify = [&](kav_alg scheme, const Bytes &digest, const Bytes &sig) {
            return kav_pkey_verify_hash(key.pub.get(), scheme, d.alg, digest.data(), digest.size(),
                                        sig.data(), sig.size());
        };

        for (const char *salt : {"max", "0"}) {
            SCOPED_TRACE(salt);
            dir_.ok(std::string("openssl dgst -") + d.name + " -sign " + key.priv_file +
                    " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + salt +
                    " -out osig msg");
            const Bytes osig = dir_.get("osig");
            const bool standard = std::string(salt) == "max" && longest <= d.size;
            EXPECT_EQ(verify(KAV_ALG_RSA_PSS_ANY_SALT, h, osig), KAV_OK);
            EXPECT_EQ(verify(KAV_ALG_RSA_PSS, h, osig), standard ? KAV_OK : KAV_ERR_AUTH);
            EXPECT_EQ(verify(KAV_ALG_RSA_PSS_ANY_SALT, bad, osig), KAV_ERR_AUTH);
            EXPECT_EQ(verify(KAV_ALG_RSA_PKCS1V15_SIGN, h, osig), KAV_ERR_AUTH);
        }

        Bytes sig(element_bytes(k));
        size_t n = 0;
        ASSERT_EQ(kav_pkey_sign_hash(key.priv.get(), KAV_ALG_RSA_PSS, d.alg, h.data(), h.size(),
                                     sig.data(), sig.size(), &n),
                  KAV_OK);
        EXPECT_EQ(verify(KAV_ALG_RSA_PSS_ANY_SALT, h, sig), KAV_OK);
        EXPECT_EQ(verify(KAV_ALG_RSA_PSS, h, sig), KAV_OK);

        Bytes untouched(element_bytes(k), 0xA5);
        n = 99;
        EXPECT_EQ(kav_pkey_sign_hash(key.priv.get(), KAV_ALG_RSA_PSS_ANY_SALT, d.alg, h.data(),
                                     h.size(), untouched.data(), untouched.size(), &n),
                  KAV_ERR_UNSUPPORTED);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(untouched, Bytes(element_bytes(k), 0xA5));
    }

    // An EC key does not suit the scheme.
    const Key ec = generate(kKinds[2]);
    const Bytes h(32, 7), sig(64, 1);
    EXPECT_EQ(kav_pkey_verify_hash(ec.get(), KAV_ALG_RSA_PSS_ANY_SALT, KAV_ALG_SHA256, h.data(), 32,
                                   sig.data(), sig.size()),
              KAV_ERR_INVALID_ARGUMENT);
}

// ---- RSA encryption -------------------------------------------------------------------------

class InteropRsaCrypt : public Interop
{
};
INSTANTIATE_TEST_SUITE_P(Kinds, InteropRsaCrypt, ::testing::ValuesIn(kinds_where(is_rsa)),
                         kind_name);

// Ciphertexts of openssl decrypt in kavelin and kavelin's in openssl, with OAEP (SHA-1 and
// SHA-256, MGF1 with the same digest) and PKCS#1 v1.5, for an empty plaintext and the longest
// one the scheme takes. A changed OAEP ciphertext is refused with the output wiped.
TEST_P(InteropRsaCrypt, BothDirections)
{
    const Kind &k = GetParam();
    struct Case {
        kav_alg scheme;
        const Digest *digest; // null for PKCS#1 v1.5
        std::string opts;
    };
    const Case cases[] = {
        {KAV_ALG_RSA_OAEP, &kSha1,
         "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1"},
        {KAV_ALG_RSA_OAEP, &kSha256,
         "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt "
         "rsa_mgf1_md:sha256"},
        {KAV_ALG_RSA_PKCS1V15_CRYPT, nullptr, "-pkeyopt rsa_padding_mode:pkcs1"},
    };
    const size_t mod = element_bytes(k);
    SharedKey keys[] = {kavelin_key(dir_, k), openssl_key(dir_, k)};

    for (const SharedKey &key : keys) {
        for (const Case &c : cases) {
            const kav_alg digest = c.digest != nullptr ? c.digest->alg : KAV_ALG_NONE;
            const size_t longest = c.digest != nullptr ? mod - 2 * c.digest->size - 2 : mod - 11;
            for (size_t len : {size_t(0), longest}) {
                SCOPED_TRACE(std::string(key.origin) + " key, " + c.opts + ", " +
                             std::to_string(len) + " bytes");
                Bytes pt(len);
                for (size_t i = 0; i < len; i++)
                    pt[i] = static_cast<uint8_t>(i * 7 + len);
                dir_.put("pt", pt);

                // openssl encrypts, kavelin decrypts.
                dir_.ok("openssl pkeyutl -encrypt -pubin -inkey " + key.pub_file +
                        " -in pt -out ct " + c.opts);
                Bytes ct = dir_.get("ct");
                ASSERT_EQ(ct.size(), mod);
                Bytes out(mod);
                size_t n = 0;
                EXPECT_EQ(kav_pkey_decrypt(key.priv.get(), c.scheme, digest, ct.data(), ct.size(),
                                           out.data(), out.size(), &n),
                          KAV_OK);
                out.resize(n);
                EXPECT_EQ(to_hex(out), to_hex(pt));

                // kavelin encrypts (with the public handle), openssl decrypts.
                Bytes mine(mod);
                ASSERT_EQ(kav_pkey_encrypt(key.pub.get(), c.scheme, digest, pt.data(), pt.size(),
                                           mine.data(), mine.size(), &n),
                          KAV_OK);
                ASSERT_EQ(n, mod);
                dir_.put("ct", mine);
                dir_.ok("openssl pkeyutl -decrypt -inkey " + key.priv_file + " -in ct -out back " +
                        c.opts);
                EXPECT_EQ(to_hex(dir_.get("back")), to_hex(pt));

                // Only OAEP here: a changed PKCS#1 v1.5 ciphertext still decodes now and then.
                if (c.digest == nullptr) continue;
                ct[mod / 2] ^= 0x01;
                out.assign(mod, 0xA5);
                EXPECT_EQ(kav_pkey_decrypt(key.priv.get(), c.scheme, digest, ct.data(), ct.size(),
                                           out.data(), out.size(), &n),
                          KAV_ERR_AUTH);
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(to_hex(out), to_hex(Bytes(mod, 0)));
            }
        }
    }
}

// ---- Key agreement --------------------------------------------------------------------------

class InteropAgree : public Interop
{
};
INSTANTIATE_TEST_SUITE_P(Kinds, InteropAgree, ::testing::ValuesIn(kinds_where(can_agree)),
                         kind_name);

// ECDH and X25519 between a kavelin key A and an openssl key B: kavelin's secret with either key
// as its own (the peer a public handle, or a private one) equals what openssl derives in either
// role.
TEST_P(InteropAgree, BothRoles)
{
    const Kind &k = GetParam();
    SharedKey a = kavelin_key(dir_, k), b = openssl_key(dir_, k);
    const size_t size = element_bytes(k);

    auto derive = [&](const SharedKey &own, const SharedKey &peer) {
        dir_.ok("openssl pkeyutl -derive -inkey " + own.priv_file + " -peerkey " + peer.pub_file +
                " -out z");
        return to_hex(dir_.get("z"));
    };
    const std::string ab = derive(a, b), ba = derive(b, a);
    ASSERT_EQ(ab.size(), 2 * size);
    ASSERT_EQ(ba, ab);

    struct Role {
        const char *what;
        const kav_pkey *own, *peer;
    } roles[] = {
        {"kavelin key, openssl peer", a.priv.get(), b.pub.get()},
        {"openssl key, kavelin peer", b.priv.get(), a.pub.get()},
        {"kavelin key, private openssl peer", a.priv.get(), b.priv.get()},
        {"openssl key, private kavelin peer", b.priv.get(), a.priv.get()},
    };
    for (const Role &r : roles) {
        SCOPED_TRACE(r.what);
        Bytes z(size + 8);
        size_t n = 0;
        ASSERT_EQ(kav_pkey_agree(r.own, r.peer, z.data(), z.size(), &n), KAV_OK);
        z.resize(n);
        EXPECT_EQ(to_hex(z), ab);
    }
}

// ---- Unusual but valid RSA keys -------------------------------------------------------------

// RSA keys that openssl accepts although they are not what a key generator makes: primes of
// different sizes (so that dP and qInv are as long as the larger prime and the key's encoding is
// longer than that of a key with equal primes), and a public exponent of 2^64 + 1. Each parses
// from every form in both modes; kavelin's raw export and PKCS#1 DER are openssl's bytes; what
// kavelin writes in each format openssl reads and checks; and PKCS#1 v1.5 and PSS signatures
// made on one side verify on the other, with the private handle and with the public key alone.
class InteropRsaOddKeys : public KavTest
{
};

TEST_F(InteropRsaOddKeys, ParseWriteSignBothWays)
{
    const struct {
        const char *file;
        size_t bits;
    } keys[] = {
        {"rsa2048-e3-p1368-q680.pem", 2048},
        {"rsa2048-p512-q1536.pem", 2048},
        {"rsa4096-p3072-q1024.pem", 4096},
        {"rsa2048-e2p64p1.pem", 2048},
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.file);
        Scratch dir;
        const std::string text = read_file(own_vectors(std::string("rsa/") + k.file));
        dir.put("key.pem", bytes_of(text));
        dir.ok("openssl rsa -check -noout -in key.pem");
        dir.ok("openssl rsa -in key.pem -traditional -outform DER -out pkcs1.der");
        dir.ok("openssl pkcs8 -topk8 -nocrypt -in key.pem -out pkcs8.pem");
        dir.ok("openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out pkcs8.der");
        dir.ok("openssl rsa -in key.pem -pubout -outform DER -out spki.der");
        dir.ok("openssl rsa -in key.pem -pubout -out spki.pem");
        dir.ok("openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out rsapub.der");
        const Bytes pkcs1 = dir.get("pkcs1.der"), rsapub = dir.get("rsapub.der");

        for (const char *f : {"key.pem", "pkcs1.der", "pkcs8.pem", "pkcs8.der"}) {
            SCOPED_TRACE(f);
            Key priv = parse_ok(dir.get(f), 1);
            EXPECT_EQ(kav_pkey_bits(priv.get()), k.bits);
            EXPECT_EQ(to_hex(export_raw(priv.get(), 0)), to_hex(pkcs1));
            EXPECT_EQ(to_hex(export_raw(priv.get(), 1)), to_hex(rsapub));
            Key any = parse_ok(dir.get(f), 0);
            EXPECT_EQ(to_hex(export_raw(any.get(), 0)), to_hex(rsapub));
        }
        for (const char *f : {"spki.der", "spki.pem", "rsapub.der"}) {
            SCOPED_TRACE(f);
            Key pub = parse_ok(dir.get(f), 0);
            EXPECT_EQ(kav_pkey_bits(pub.get()), k.bits);
            EXPECT_EQ(to_hex(export_raw(pub.get(), 0)), to_hex(rsapub));
            EXPECT_EQ(to_hex(write_ok(pub.get(), KAV_PKEY_FORMAT_PKCS8_DER, 0)),
                      to_hex(dir.get("spki.der")));
        }

        // The raw forms import back unchanged.
        kav_pkey *h = nullptr;
        ASSERT_EQ(kav_pkey_import(KAV_ALG_RSA, 1, pkcs1.data(), pkcs1.size(), &h), KAV_OK);
        Key imported(h);
        EXPECT_EQ(to_hex(export_raw(imported.get(), 0)), to_hex(pkcs1));
        ASSERT_EQ(kav_pkey_import(KAV_ALG_RSA, 0, rsapub.data(), rsapub.size(), &h), KAV_OK);
        Key imported_pub(h);
        EXPECT_EQ(to_hex(export_raw(imported_pub.get(), 0)), to_hex(rsapub));

        // Written by kavelin in every format, read by openssl as the same key.
        Key priv = parse_ok(dir.get("key.pem"), 1);
        Key pub = public_of(priv.get());
        const struct {
            uint32_t format;
            int public_only;
            const char *read;
        } forms[] = {
            {KAV_PKEY_FORMAT_TRADITIONAL_DER, 0, "rsa -inform DER"},
            {KAV_PKEY_FORMAT_TRADITIONAL_PEM, 0, "rsa"},
            {KAV_PKEY_FORMAT_PKCS8_DER, 0, "rsa -inform DER"},
            {KAV_PKEY_FORMAT_PKCS8_PEM, 0, "rsa"},
            {KAV_PKEY_FORMAT_TRADITIONAL_DER, 1, "rsa -RSAPublicKey_in -inform DER"},
            {KAV_PKEY_FORMAT_PKCS8_PEM, 1, "rsa -pubin"},
        };
        for (const auto &w : forms) {
            SCOPED_TRACE("format " + std::to_string(w.format) + ", public_only " +
                         std::to_string(w.public_only));
            dir.put("out", write_ok(priv.get(), w.format, w.public_only));
            const std::string read = std::string("openssl ") + w.read + " -in out";
            if (w.public_only) {
                dir.ok(read + " -RSAPublicKey_out -outform DER -out again.der");
                EXPECT_EQ(to_hex(dir.get("again.der")), to_hex(rsapub));
            } else {
                dir.ok(read + " -check -noout");
                dir.ok(read + " -traditional -outform DER -out again.der");
                EXPECT_EQ(to_hex(dir.get("again.der")), to_hex(pkcs1));
            }
        }

        dir.put("msg", bytes_of("signed by both sides with an unusual key"));
        dir.ok("openssl dgst -sha256 -binary -out h msg");
        const Bytes h256 = dir.get("h");
        const size_t size = k.bits / 8;
        const struct {
            kav_alg scheme;
            std::string opts;
        } schemes[] = {
            {KAV_ALG_RSA_PKCS1V15_SIGN, ""},
            {KAV_ALG_RSA_PSS, " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"},
        };
        for (const auto &sc : schemes) {
            SCOPED_TRACE(kav_alg_name(sc.scheme));
            Bytes sig(size);
            size_t n = 0;
            ASSERT_EQ(kav_pkey_sign_hash(priv.get(), sc.scheme, KAV_ALG_SHA256, h256.data(),
                                         h256.size(), sig.data(), sig.size(), &n),
                      KAV_OK);
            ASSERT_EQ(n, size);
            dir.put("sig", sig);
            dir.ok("openssl pkeyutl -verify -pubin -inkey spki.pem -pkeyopt digest:sha256" +
                   sc.opts + " -in h -sigfile sig");

            dir.ok("openssl pkeyutl -sign -inkey key.pem -pkeyopt digest:sha256" + sc.opts +
                   " -in h -out osig");
            const Bytes osig = dir.get("osig");
            for (const kav_pkey *key : {priv.get(), pub.get()})
                EXPECT_EQ(kav_pkey_verify_hash(key, sc.scheme, KAV_ALG_SHA256, h256.data(),
                                               h256.size(), osig.data(), osig.size()),
                          KAV_OK);
        }
    }
}

} // namespace
