// HPKE base mode: the published vectors of both KEMs and both AEADs (seal with the published
// ephemeral key, open), altered messages and wrong keys refused with nothing released, the
// argument checks, and allocation failures.
#include <cstring>
#include <regex>

#include "../../src/pkey/hpke.h"
#include "support.h"

using namespace kavtest;

namespace
{

// A published vector reduced to its first message, since each seal and open tested here handles a
// single message. The maps keep the file's field names and hex text, so a test can look up keys
// and secrets by name; load decodes the fields that the tests pass around as bytes.
struct Vector {
    std::string file;
    kav_alg kind;
    int aead;
    std::map<std::string, std::string> f;     // the top-level hex fields
    std::map<std::string, std::string> first; // the first message (sequence number 0)
    Bytes info, aad, pt, sealed;              // that message: sealed is enc || ciphertext
    // Length of the enc part at the front of sealed, and so the offset where the ciphertext
    // begins.
    size_t nenc;
};

// The "name": "hex" pairs of a piece of a vector file.
std::map<std::string, std::string> hex_fields(const std::string &text)
{
    std::map<std::string, std::string> out;
    // A pattern search stands in for a JSON parser. It takes only quoted lower-case hex values
    // whose names are letters and underscores, so numbers and nested structures are passed over,
    // while an empty string is kept as an empty field.
    static const std::regex pair("\"([A-Za-z_]+)\"\\s*:\\s*\"([0-9a-f]*)\"");
    // emplace keeps the first value of a repeated name. The caller therefore has to cut the text
    // to a single object's fields before calling.
    for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it)
        out.emplace((*it)[1].str(), (*it)[2].str());
    return out;
}

// Splits the file at "encryptions": the text before it gives the top-level fields, and the first
// {...} after it gives the first message. Searching for the next closing brace works only while
// that message object holds no nested object.
Vector load(const std::string &file, kav_alg kind, int aead)
{
    const std::string text = read_file(own_vectors("hpke/" + file));
    const size_t split = text.find("\"encryptions\"");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_NE(split, std::string::npos) << file;
    const size_t open = text.find('{', split);
    const size_t close = text.find('}', open);
    // The members that must be decoded start out empty and are filled below, as they depend on the
    // two maps built here.
    Vector v{file,
             kind,
             aead,
             hex_fields(text.substr(0, split)),
             hex_fields(text.substr(open, close - open)),
             {},
             {},
             {},
             {},
             0};
    // The RFC's file names the message fields as the RFC's text does.
    const bool rfc = v.first.count("pt") != 0;
    // at() throws on a missing name, so a field the pattern did not match stops the test instead
    // of passing for an empty value.
    v.info = from_hex(v.f.at("info"));
    v.aad = from_hex(v.first.at("aad"));
    v.pt = from_hex(v.first.at(rfc ? "pt" : "plaintext"));
    v.sealed = from_hex(v.f.at("enc"));
    // Must be taken while sealed still holds enc alone; the next statements append the ciphertext
    // and its tag.
    v.nenc = v.sealed.size();
    const Bytes ct = from_hex(v.first.at(rfc ? "ct" : "ciphertext"));
    v.sealed.insert(v.sealed.end(), ct.begin(), ct.end());
    return v;
}

const std::vector<Vector> &vectors()
{
    // Loaded on the first call, inside a running test, and then shared. The order matters: other
    // tests pick entries by index, with [1] being X25519 with AES-128-GCM and [4] P-256 with
    // AES-256-GCM, which covers both KEMs and both AEADs in two vectors.
    static const std::vector<Vector> all = {
        load("rfc9180-a.1.1-base-x25519-hkdfsha256-aes128gcm.json", KAV_ALG_X25519,
             KAV_HPKE_AES_128_GCM),
        load("cfrg-v08-base-x25519-hkdfsha256-aes128gcm.json", KAV_ALG_X25519,
             KAV_HPKE_AES_128_GCM),
        load("cfrg-v08-base-x25519-hkdfsha256-aes256gcm.json", KAV_ALG_X25519,
             KAV_HPKE_AES_256_GCM),
        load("cfrg-v08-base-p256-hkdfsha256-aes128gcm.json", KAV_ALG_P256, KAV_HPKE_AES_128_GCM),
        load("cfrg-v08-base-p256-hkdfsha256-aes256gcm.json", KAV_ALG_P256, KAV_HPKE_AES_256_GCM),
    };
    return all;
}

// A key handle freed at the end of the test.
struct Key {
    kav_pkey *k = nullptr;
    Key() = default;
    explicit Key(kav_pkey *p) : k(p) {}
    ~Key() { kav_pkey_free(k); }
    // The source gives up its handle, so that its destructor does not free the key that the new
    // owner now holds. Copying is deleted for the same reason.
    Key(Key &&o) noexcept : k(o.k) { o.k = nullptr; }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

Key import(kav_alg kind, int private_key, const Bytes &raw)
{
    Key key;
    EXPECT_EQ(kav_pkey_import(kind, private_key, raw.data(), raw.size(), &key.k), KAV_OK);
    return key;
}

Key generate(kav_alg kind)
{
    Key key;
    EXPECT_EQ(kav_pkey_generate(kind, 0, &key.k), KAV_OK);
    return key;
}

// The public half comes back as a handle of its own, freed separately from the key it was taken
// from.
Key public_of(const kav_pkey *key)
{
    Key pub;
    EXPECT_EQ(kav_pkey_public(key, &pub.k), KAV_OK);
    return pub;
}

struct Result {
    kav_status st;
    Bytes out; // the whole output buffer, to check that a failure wiped it
    size_t len;
};

// Seals with a fresh ephemeral key, or with `eph` when given.
Result seal(const kav_pkey *to, int aead, const Bytes &info, const Bytes &aad, const Bytes &pt,
            const kav_pkey *eph = nullptr)
{
    // The buffer has room for the longest enc, so the sealed message may be shorter than out, and
    // cut takes the part that counts. The 0xAA fill makes a wipe visible: zeros after a failure
    // can only have been written by the call.
    Result r{KAV_OK, Bytes(KAV_HPKE_ENC_MAX + pt.size() + KAV_HPKE_TAG_LEN, 0xAA), 0};
    r.st = eph == nullptr
               ? kav_int_hpke_seal(to, aead, info.data(), info.size(), aad.data(), aad.size(),
                                   pt.data(), pt.size(), r.out.data(), r.out.size(), &r.len)
               : kav_int_hpke_seal_with(to, eph, aead, info.data(), info.size(), aad.data(),
                                        aad.size(), pt.data(), pt.size(), r.out.data(),
                                        r.out.size(), &r.len);
    return r;
}

Result open(const kav_pkey *key, int aead, const Bytes &info, const Bytes &aad, const Bytes &sealed)
{
    // One byte more than the sealed message, so that even an empty message comes with a real
    // buffer whose wiping can be checked.
    Result r{KAV_OK, Bytes(sealed.size() + 1, 0xAA), 0};
    r.st = kav_int_hpke_open(key, aead, info.data(), info.size(), aad.data(), aad.size(),
                             sealed.data(), sealed.size(), r.out.data(), r.out.size(), &r.len);
    return r;
}

Bytes cut(const Result &r)
{
    return Bytes(r.out.begin(), r.out.begin() + static_cast<std::ptrdiff_t>(r.len));
}

class HpkeTest : public KavTest
{
};

TEST_F(HpkeTest, PublishedVectorsSealAndOpen)
{
    for (const Vector &v : vectors()) {
        SCOPED_TRACE(v.file);
        // The names are those of the vector files: skRm and pkRm are the recipient's key pair,
        // skEm the ephemeral private key. Fixing the latter removes the only random input, which
        // is why the output can be compared byte for byte.
        const Key sk_r = import(v.kind, 1, from_hex(v.f.at("skRm")));
        const Key pk_r = import(v.kind, 0, from_hex(v.f.at("pkRm")));
        const Key sk_e = import(v.kind, 1, from_hex(v.f.at("skEm")));
        const Bytes &info = v.info, &aad = v.aad, &pt = v.pt, &sealed = v.sealed;
        EXPECT_EQ(kav_int_hpke_enc_len(sk_r.k), v.nenc);

        // Sealing with the published ephemeral key gives the published enc and ciphertext, to
        // the public key and to the private key standing for it.
        for (const kav_pkey *to : {pk_r.k, sk_r.k}) {
            const Result s = seal(to, v.aead, info, aad, pt, sk_e.k);
            ASSERT_EQ(s.st, KAV_OK);
            EXPECT_EQ(to_hex(cut(s)), to_hex(sealed));
        }
        // Opens the published bytes, not the output of the seal above, so that a mistake shared by
        // both directions cannot cancel itself out.
        const Result o = open(sk_r.k, v.aead, info, aad, sealed);
        ASSERT_EQ(o.st, KAV_OK);
        EXPECT_EQ(to_hex(cut(o)), to_hex(pt));
    }
}

// Every alteration of a sealed message, and every mismatch of what both sides must agree on, is
// an authentication failure that releases nothing.
TEST_F(HpkeTest, AlteredMessagesAndWrongKeysAreRefused)
{
    for (const Vector &v : {vectors()[1], vectors()[4]}) {
        SCOPED_TRACE(v.file);
        const Key sk_r = import(v.kind, 1, from_hex(v.f.at("skRm")));
        // Of the same kind as the right key, so the refusal comes from the failed decryption and
        // not from a check of the key type.
        const Key other = generate(v.kind);
        const Bytes &info = v.info, &aad = v.aad, &sealed = v.sealed;
        const size_t nenc = v.nenc;
        // The unaltered message has to open first; otherwise the refusals below would prove
        // nothing about the alterations.
        ASSERT_EQ(open(sk_r.k, v.aead, info, aad, sealed).st, KAV_OK);

        auto flipped = [&](size_t i) {
            Bytes x = sealed;
            x[i] ^= 0x01;
            return x;
        };
        // For X25519 an all-zero enc is a low-order point that leads to an all-zero shared secret;
        // for P-256 it is no valid point encoding. Both must be reported like a failed tag.
        Bytes zero_enc = sealed;
        std::fill(zero_enc.begin(), zero_enc.begin() + static_cast<std::ptrdiff_t>(nenc), 0);
        Bytes compressed = sealed; // a P-256 enc must be the uncompressed point
        compressed[0] = 0x02;
        const Bytes info2 = bytes_of("other info");
        const Bytes aad2 = bytes_of("other aad");
        // The sealed message does not say which AEAD was used, so a wrong choice by the opener can
        // only show up as an authentication failure.
        const int other_aead =
            v.aead == KAV_HPKE_AES_128_GCM ? KAV_HPKE_AES_256_GCM : KAV_HPKE_AES_128_GCM;
        // info and aad are references to the locals above, but sealed is held by value because
        // several rows build it as a temporary. The offsets follow enc || ciphertext || tag: nenc
        // + 3 lies in the ciphertext, and a length of nenc + 15 is one byte less than enc and a
        // 16-byte tag.
        const struct {
            const char *what;
            const kav_pkey *key;
            int aead;
            const Bytes &info, &aad, sealed;
        } cases[] = {
            {"enc, first byte", sk_r.k, v.aead, info, aad, flipped(0)},
            {"enc, last byte", sk_r.k, v.aead, info, aad, flipped(nenc - 1)},
            {"enc, all zero", sk_r.k, v.aead, info, aad, zero_enc},
            {"enc, first byte 2", sk_r.k, v.aead, info, aad, compressed},
            {"ciphertext", sk_r.k, v.aead, info, aad, flipped(nenc + 3)},
            {"tag", sk_r.k, v.aead, info, aad, flipped(sealed.size() - 1)},
            {"one byte short", sk_r.k, v.aead, info, aad, Bytes(sealed.begin(), sealed.end() - 1)},
            {"shorter than enc and tag", sk_r.k, v.aead, info, aad,
             Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(nenc + 15))},
            {"empty", sk_r.k, v.aead, info, aad, Bytes()},
            {"info", sk_r.k, v.aead, info2, aad, sealed},
            {"aad", sk_r.k, v.aead, info, aad2, sealed},
            {"aead", sk_r.k, other_aead, info, aad, sealed},
            {"wrong key", other.k, v.aead, info, aad, sealed},
        };
        for (const auto &c : cases) {
            const Result r = open(c.key, c.aead, c.info, c.aad, c.sealed);
            // Malformed lengths and bad points give the same status as a wrong tag, so the caller
            // cannot tell the causes apart.
            EXPECT_EQ(r.st, KAV_ERR_AUTH) << c.what;
            EXPECT_EQ(r.len, 0u) << c.what;
            EXPECT_TRUE(all(r.out, 0)) << c.what << ": the output was not wiped";
        }
    }
}

TEST_F(HpkeTest, FreshSealsRoundTripInEverySuite)
{
    for (kav_alg kind : {KAV_ALG_X25519, KAV_ALG_P256}) {
        const Key sk = generate(kind);
        const Key pk = public_of(sk.k);
        // An X25519 enc is the 32-byte public key; a P-256 enc is the uncompressed point, 1 + 32 +
        // 32 = 65 bytes.
        const size_t nenc = kind == KAV_ALG_X25519 ? 32 : 65;
        for (int aead : {KAV_HPKE_AES_128_GCM, KAV_HPKE_AES_256_GCM}) {
            // Empty everything, and a long info (beyond the short labelled inputs).
            for (const Bytes &pt : {Bytes(), Bytes(1000, 0x5C)}) {
                const Bytes info = pt.empty() ? Bytes() : Bytes(5000, 0x17);
                const Bytes aad = pt.empty() ? Bytes() : bytes_of("aad");
                const Result a = seal(pk.k, aead, info, aad, pt);
                const Result b = seal(pk.k, aead, info, aad, pt);
                ASSERT_EQ(a.st, KAV_OK);
                ASSERT_EQ(b.st, KAV_OK);
                // For example 32 + 1000 + 16 = 1048 bytes for the long message with X25519, and 65
                // + 0 + 16 = 81 for the empty one with P-256.
                EXPECT_EQ(a.len, nenc + pt.size() + KAV_HPKE_TAG_LEN);
                EXPECT_NE(cut(a), cut(b)) << "a new ephemeral key for every seal";
                if (kind == KAV_ALG_P256) {
                    EXPECT_EQ(a.out[0], 0x04);
                }
                const Result o = open(sk.k, aead, info, aad, cut(a));
                ASSERT_EQ(o.st, KAV_OK);
                EXPECT_EQ(cut(o), pt);
            }
        }
    }
}

TEST_F(HpkeTest, ArgumentChecks)
{
    const Key sk = generate(KAV_ALG_X25519);
    const Key pk = public_of(sk.k);
    const Key p384 = generate(KAV_ALG_P384);
    const Key p256 = generate(KAV_ALG_P256);
    const Bytes pt = bytes_of("message");
    // The plaintext has 7 bytes, so the sealed message has 32 + 7 + 16 = 55 and fits the 64-byte
    // buffer used below. The literal 1 in the calls is the same AEAD as here: the last open of
    // this message succeeds with it.
    const Result good = seal(pk.k, KAV_HPKE_AES_128_GCM, {}, {}, pt);
    ASSERT_EQ(good.st, KAV_OK);
    const Bytes sealed = cut(good);
    Bytes out(64, 0xAA);
    // Starts out non-zero so that the first failing call can be seen to set it to 0.
    size_t n = 99;
    const uint8_t *p = pt.data();

    // Seal.
    EXPECT_EQ(kav_int_hpke_seal(nullptr, 1, nullptr, 0, nullptr, 0, p, 7, out.data(), 64, &n),
              KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(kav_int_hpke_seal(pk.k, 1, nullptr, 1, nullptr, 0, p, 7, out.data(), 64, &n),
              KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_hpke_seal(pk.k, 1, nullptr, 0, nullptr, 0, nullptr, 7, out.data(), 64, &n),
              KAV_ERR_INVALID_ARGUMENT);
    // P-384 is a valid key kind for the library, but no HPKE suite here uses it.
    EXPECT_EQ(kav_int_hpke_seal(p384.k, 1, nullptr, 0, nullptr, 0, p, 7, out.data(), 64, &n),
              KAV_ERR_UNSUPPORTED);
    for (int aead : {0, 3, 0x0003})
        EXPECT_EQ(kav_int_hpke_seal(pk.k, aead, nullptr, 0, nullptr, 0, p, 7, out.data(), 64, &n),
                  KAV_ERR_UNSUPPORTED);
    // 54 bytes, one less than the sealed message needs.
    EXPECT_EQ(kav_int_hpke_seal(pk.k, 1, nullptr, 0, nullptr, 0, p, 7, out.data(), 32 + 7 + 15, &n),
              KAV_ERR_BAD_LENGTH);
    EXPECT_EQ(
        kav_int_hpke_seal_with(pk.k, pk.k, 1, nullptr, 0, nullptr, 0, p, 7, out.data(), 64, &n),
        KAV_ERR_INVALID_ARGUMENT); // a public ephemeral key
    EXPECT_EQ(
        kav_int_hpke_seal_with(pk.k, p256.k, 1, nullptr, 0, nullptr, 0, p, 7, out.data(), 64, &n),
        KAV_ERR_INVALID_ARGUMENT); // an ephemeral key of another kind
    {
        // Sealing in place would overwrite the plaintext with enc before reading it.
        Bytes buf(64, 1);
        EXPECT_EQ(kav_int_hpke_seal(pk.k, 1, nullptr, 0, nullptr, 0, buf.data() + 8, 7, buf.data(),
                                    64, &n),
                  KAV_ERR_OVERLAP);
        // The info sits at bytes 60 to 63, past the 55 bytes a seal would write, and is still
        // refused: overlap is judged against the whole output capacity, and for info as well as
        // for the plaintext.
        EXPECT_EQ(
            kav_int_hpke_seal(pk.k, 1, buf.data() + 60, 4, nullptr, 0, p, 7, buf.data(), 64, &n),
            KAV_ERR_OVERLAP);
    }

    // Open.
    EXPECT_EQ(kav_int_hpke_open(pk.k, 1, nullptr, 0, nullptr, 0, sealed.data(), sealed.size(),
                                out.data(), 64, &n),
              KAV_ERR_INVALID_ARGUMENT); // a public key
    EXPECT_EQ(kav_int_hpke_open(sk.k, 1, nullptr, 0, nullptr, 0, nullptr, 90, out.data(), 64, &n),
              KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_hpke_open(p384.k, 1, nullptr, 0, nullptr, 0, sealed.data(), sealed.size(),
                                out.data(), 64, &n),
              KAV_ERR_UNSUPPORTED);
    EXPECT_EQ(kav_int_hpke_open(sk.k, 7, nullptr, 0, nullptr, 0, sealed.data(), sealed.size(),
                                out.data(), 64, &n),
              KAV_ERR_UNSUPPORTED);
    // The plaintext length follows from the sealed length, 55 - 32 - 16 = 7, so 6 bytes are too
    // few. The successful open further down shows that exactly 7 are enough.
    EXPECT_EQ(kav_int_hpke_open(sk.k, 1, nullptr, 0, nullptr, 0, sealed.data(), sealed.size(),
                                out.data(), 6, &n),
              KAV_ERR_BAD_LENGTH);
    {
        // Works on a copy, because sealed is still needed intact by the calls that follow.
        Bytes buf = sealed;
        EXPECT_EQ(kav_int_hpke_open(sk.k, 1, nullptr, 0, nullptr, 0, buf.data(), buf.size(),
                                    buf.data() + 1, 7, &n),
                  KAV_ERR_OVERLAP);
    }
    EXPECT_EQ(kav_int_hpke_open(sk.k, 1, nullptr, 0, nullptr, 0, sealed.data(), sealed.size(),
                                out.data(), 7, &n),
              KAV_OK);
    EXPECT_EQ(n, 7u);

    // A stopped library answers as such.
    kav_shutdown();
    // The arguments are good ones, so only the stopped library can be the cause of the refusal.
    EXPECT_EQ(kav_int_hpke_seal(pk.k, 1, nullptr, 0, nullptr, 0, p, 7, out.data(), 64, &n),
              KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_int_hpke_open(sk.k, 1, nullptr, 0, nullptr, 0, sealed.data(), sealed.size(),
                                out.data(), 64, &n),
              KAV_ERR_NOT_READY);
    // Started again before the four keys above are freed at the end of the test.
    ASSERT_EQ(kav_init(), KAV_OK);
}

// No intermediate secret of the published vectors (nor the recipient's private key) is left in
// a block the backend releases while sealing or opening.
TEST_F(HpkeTest, NoSecretResidueInReleasedMemory)
{
    for (const Vector &v : {vectors()[1], vectors()[4]}) {
        const Key sk_r = import(v.kind, 1, from_hex(v.f.at("skRm")));
        const Key sk_e = import(v.kind, 1, from_hex(v.f.at("skEm")));
        // The Diffie-Hellman output, which the vectors do not give.
        const Key pk_e = import(v.kind, 0, from_hex(v.f.at("pkEm")));
        Bytes dh(32);
        size_t dh_len = 0;
        // Both sides of the exchange arrive at the same value, so the one computed here from the
        // recipient's private key is also what the seal derives from the ephemeral one.
        ASSERT_EQ(kav_pkey_agree(sk_r.k, pk_e.k, dh.data(), dh.size(), &dh_len), KAV_OK);
        for (const char *name : {"dh", "skRm", "shared_secret", "secret", "key", "base_nonce"}) {
            const Bytes needle = std::string(name) == "dh" ? dh : from_hex(v.f.at(name));
            // One secret is searched for at a time. The keys are imported before arming and freed
            // after the last disarm, so only the open and the seal in between are watched.
            kav_int_residue_arm(needle.data(), needle.size());
            EXPECT_EQ(open(sk_r.k, v.aead, v.info, v.aad, v.sealed).st, KAV_OK);
            // Needs the published ephemeral key: a fresh one would lead to other secrets, and the
            // search for the published ones would find nothing whatever the code left behind.
            EXPECT_EQ(seal(sk_r.k, v.aead, v.info, v.aad, v.pt, sk_e.k).st, KAV_OK);
            EXPECT_EQ(kav_int_residue_disarm(), 0) << v.file << ": " << name;
        }
    }
}

// Without randomness there is no ephemeral key: sealing says so and leaves nothing in out.
TEST_F(HpkeTest, RandomSourceFailure)
{
    for (kav_alg kind : {KAV_ALG_X25519, KAV_ALG_P256}) {
        const Key sk = generate(kind);
        // Switched on only after the recipient key has been generated, which needs randomness
        // itself, and off again before the checks.
        kav_int_random_fail(1);
        const Result r = seal(sk.k, KAV_HPKE_AES_128_GCM, {}, {}, bytes_of("message"));
        kav_int_random_fail(0);
        EXPECT_EQ(r.st, KAV_ERR_ENTROPY);
        EXPECT_EQ(r.len, 0u);
        EXPECT_TRUE(all(r.out, 0));
    }
}

// A failed allocation anywhere is reported as such, leaves no key or context behind and no
// output; opening reports it too rather than calling it an authentication failure.
TEST_F(HpkeTest, AllocationFailures)
{
    for (kav_alg kind : {KAV_ALG_X25519, KAV_ALG_P256}) {
        const Key sk = generate(kind);
        const Bytes pt(100, 0x33);
        const Bytes info(300, 0x44); // long enough for the heap-held labelled info
        Bytes out(KAV_HPKE_ENC_MAX + pt.size() + KAV_HPKE_TAG_LEN);
        size_t n = 0;
        sweep(
            "seal",
            [&] {
                return kav_int_hpke_seal(sk.k, 1, info.data(), info.size(), nullptr, 0, pt.data(),
                                         pt.size(), out.data(), out.size(), &n);
            },
            [&] { EXPECT_TRUE(all(out, 0)); });
        // A seal without failures provides the message for the second sweep.
        ASSERT_EQ(kav_int_hpke_seal(sk.k, 1, info.data(), info.size(), nullptr, 0, pt.data(),
                                    pt.size(), out.data(), out.size(), &n),
                  KAV_OK);
        // Copied out now because opening reuses n for the plaintext length.
        const Bytes sealed(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        Bytes plain(pt.size());
        sweep(
            "open",
            [&] {
                return kav_int_hpke_open(sk.k, 1, info.data(), info.size(), nullptr, 0,
                                         sealed.data(), sealed.size(), plain.data(), plain.size(),
                                         &n);
            },
            [&] { EXPECT_TRUE(all(plain, 0)); });
    }
}

} // namespace
