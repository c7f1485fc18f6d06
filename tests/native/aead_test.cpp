// One-shot AES-GCM: the NIST known answers, the argument checks in their order, the aliasing
// rules, the wiping of failed calls, and allocation failures.
#include <cstring>

#include "support.h"

using namespace kavtest;

namespace
{

struct GcmCase {
    Bytes key, iv, pt, aad, ct, tag;
    bool fail = false;
};

// The cases of a NIST GCM response file with a 96-bit IV and a 128-bit tag.
std::vector<GcmCase> gcm_file(const std::string &name)
{
    std::vector<GcmCase> out;
    for (const auto &r : read_rsp(pyvectors("ciphers/AES/GCM/" + name), "Count")) {
        if (r.section.at("IVlen") != "96" || r.section.at("Taglen") != "128") continue;
        GcmCase c;
        c.key = from_hex(r.at("Key"));
        c.iv = from_hex(r.at("IV"));
        c.aad = from_hex(r.at("AAD"));
        c.ct = from_hex(r.at("CT"));
        c.tag = from_hex(r.at("Tag"));
        c.fail = r.flag("FAIL");
        if (!c.fail) c.pt = from_hex(r.at("PT"));
        out.push_back(c);
    }
    EXPECT_GT(out.size(), 100u) << name;
    return out;
}

// A published case with a non-empty message and non-empty associated data.
GcmCase sample()
{
    static const GcmCase found = [] {
        for (const auto &c : gcm_file("gcmEncryptExtIV128.rsp")) {
            if (c.pt.size() >= 16 && !c.aad.empty()) return c;
        }
        ADD_FAILURE() << "no sample case";
        return GcmCase();
    }();
    return found;
}

// Wrappers that take the buffers of a case.
kav_status encrypt(const GcmCase &c, uint8_t *out, uint8_t *tag, size_t tag_len = 16)
{
    return kav_aead_encrypt(KAV_ALG_AES_GCM, c.key.data(), c.key.size(), c.iv.data(), c.iv.size(),
                            c.aad.data(), c.aad.size(), c.pt.data(), c.pt.size(), out, tag,
                            tag_len);
}
kav_status decrypt(const GcmCase &c, uint8_t *out, const uint8_t *tag, size_t tag_len)
{
    return kav_aead_decrypt(KAV_ALG_AES_GCM, c.key.data(), c.key.size(), c.iv.data(), c.iv.size(),
                            c.aad.data(), c.aad.size(), c.ct.data(), c.ct.size(), tag, tag_len,
                            out);
}
kav_status decrypt(const GcmCase &c, uint8_t *out)
{
    return decrypt(c, out, c.tag.data(), c.tag.size());
}

class Aead : public KavTest
{
};

// ---- Known answers --------------------------------------------------------------------------

TEST_F(Aead, NistEncrypt)
{
    for (const char *bits : {"128", "192", "256"}) {
        std::string name = std::string("gcmEncryptExtIV") + bits + ".rsp";
        int n = 0;
        for (const auto &c : gcm_file(name)) {
            SCOPED_TRACE(name + " case " + std::to_string(n++));
            Bytes out(c.pt.size()), tag(16);
            ASSERT_EQ(encrypt(c, out.data(), tag.data()), KAV_OK);
            EXPECT_EQ(to_hex(out), to_hex(c.ct));
            EXPECT_EQ(to_hex(tag), to_hex(c.tag));
        }
    }
}

// The decrypt files hold cases whose tag must be refused ("FAIL"): those give KAV_ERR_AUTH and
// leave out all zero.
TEST_F(Aead, NistDecrypt)
{
    for (const char *bits : {"128", "192", "256"}) {
        std::string name = std::string("gcmDecrypt") + bits + ".rsp";
        int n = 0, fails = 0;
        for (const auto &c : gcm_file(name)) {
            SCOPED_TRACE(name + " case " + std::to_string(n++));
            Bytes out(c.ct.size(), 0xA5);
            kav_status st = decrypt(c, out.data());
            if (c.fail) {
                fails++;
                EXPECT_EQ(st, KAV_ERR_AUTH);
                EXPECT_TRUE(all(out, 0));
            } else {
                EXPECT_EQ(st, KAV_OK);
                EXPECT_EQ(to_hex(out), to_hex(c.pt));
            }
        }
        EXPECT_GT(fails, 0) << name;
    }
}

// An empty message with null in, out and aad: the tag of the published empty case, and its
// decryption (a wrong tag is refused even with nothing to release).
TEST_F(Aead, EmptyMessageWithNullBuffers)
{
    GcmCase c;
    for (const auto &x : gcm_file("gcmEncryptExtIV256.rsp")) {
        if (x.pt.empty() && x.aad.empty()) {
            c = x;
            break;
        }
    }
    ASSERT_EQ(c.key.size(), 32u);
    Bytes tag(16);
    EXPECT_EQ(kav_aead_encrypt(KAV_ALG_AES_GCM, c.key.data(), 32, c.iv.data(), 12, nullptr, 0,
                               nullptr, 0, nullptr, tag.data(), 16),
              KAV_OK);
    EXPECT_EQ(to_hex(tag), to_hex(c.tag));
    EXPECT_EQ(kav_aead_decrypt(KAV_ALG_AES_GCM, c.key.data(), 32, c.iv.data(), 12, nullptr, 0,
                               nullptr, 0, c.tag.data(), 16, nullptr),
              KAV_OK);
    tag[0] ^= 1;
    EXPECT_EQ(kav_aead_decrypt(KAV_ALG_AES_GCM, c.key.data(), 32, c.iv.data(), 12, nullptr, 0,
                               nullptr, 0, tag.data(), 16, nullptr),
              KAV_ERR_AUTH);
}

// ---- Argument checks ------------------------------------------------------------------------

// One call with every argument in a variable, so that a case can change any of them.
struct Call {
    kav_alg alg = KAV_ALG_AES_GCM;
    const uint8_t *key, *nonce, *aad, *in;
    size_t key_len, nonce_len, aad_len, in_len, tag_len = 16;
    uint8_t *out, *tag;
    kav_status enc() const
    {
        return kav_aead_encrypt(alg, key, key_len, nonce, nonce_len, aad, aad_len, in, in_len, out,
                                tag, tag_len);
    }
    kav_status dec() const
    {
        return kav_aead_decrypt(alg, key, key_len, nonce, nonce_len, aad, aad_len, in, in_len, tag,
                                tag_len, out);
    }
};

TEST_F(Aead, NotReadyBeforeAnythingElse)
{
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    uint8_t out[16] = {0x77};
    EXPECT_EQ(kav_aead_encrypt(0, nullptr, 0, nullptr, 0, nullptr, 5, nullptr, 16, out, nullptr, 0),
              KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_aead_decrypt(0, nullptr, 0, nullptr, 0, nullptr, 5, nullptr, 16, nullptr, 3, out),
              KAV_ERR_NOT_READY);
    EXPECT_EQ(out[0], 0x77);
}

// Each case changes a valid call; the statuses follow the fixed order of the checks (null
// pointers, aliasing, algorithm, key, nonce, tag length). A refusal writes nothing, except that
// a decryption offered a tag of the wrong length is an authentication failure and wipes out.
TEST_F(Aead, ChecksInOrder)
{
    const GcmCase s = sample();
    Bytes tag_buf(32);
    struct Case {
        const char *what;
        void (*change)(Call &);
        kav_status enc, dec;
    } cases[] = {
        {"null key", [](Call &c) { c.key = nullptr; }, KAV_ERR_INVALID_ARGUMENT,
         KAV_ERR_INVALID_ARGUMENT},
        {"null key, length 0", [](Call &c) { c.key = nullptr, c.key_len = 0; },
         KAV_ERR_INVALID_ARGUMENT, KAV_ERR_INVALID_ARGUMENT},
        {"null nonce", [](Call &c) { c.nonce = nullptr; }, KAV_ERR_INVALID_ARGUMENT,
         KAV_ERR_INVALID_ARGUMENT},
        {"null tag", [](Call &c) { c.tag = nullptr; }, KAV_ERR_INVALID_ARGUMENT,
         KAV_ERR_INVALID_ARGUMENT},
        {"null tag, length 0", [](Call &c) { c.tag = nullptr, c.tag_len = 0; },
         KAV_ERR_INVALID_ARGUMENT, KAV_ERR_INVALID_ARGUMENT},
        {"null aad with a length", [](Call &c) { c.aad = nullptr; }, KAV_ERR_INVALID_ARGUMENT,
         KAV_ERR_INVALID_ARGUMENT},
        {"null in", [](Call &c) { c.in = nullptr; }, KAV_ERR_INVALID_ARGUMENT,
         KAV_ERR_INVALID_ARGUMENT},
        {"null out", [](Call &c) { c.out = nullptr; }, KAV_ERR_INVALID_ARGUMENT,
         KAV_ERR_INVALID_ARGUMENT},
        {"null out, alg 2, short tag", [](Call &c) { c.out = nullptr, c.alg = 2, c.tag_len = 8; },
         KAV_ERR_INVALID_ARGUMENT, KAV_ERR_INVALID_ARGUMENT},
        {"out = in + 1, alg 2", [](Call &c) { c.out = const_cast<uint8_t *>(c.in) + 1, c.alg = 2; },
         KAV_ERR_OVERLAP, KAV_ERR_OVERLAP},
        {"out = in + 1, short tag",
         [](Call &c) { c.out = const_cast<uint8_t *>(c.in) + 1, c.tag_len = 15; }, KAV_ERR_OVERLAP,
         KAV_ERR_OVERLAP},
        {"alg 2", [](Call &c) { c.alg = 2; }, KAV_ERR_UNSUPPORTED, KAV_ERR_UNSUPPORTED},
        {"alg 0, key length 20", [](Call &c) { c.alg = 0, c.key_len = 20; }, KAV_ERR_UNSUPPORTED,
         KAV_ERR_UNSUPPORTED},
        {"key length 20", [](Call &c) { c.key_len = 20; }, KAV_ERR_BAD_LENGTH, KAV_ERR_BAD_LENGTH},
        {"key length 0", [](Call &c) { c.key_len = 0; }, KAV_ERR_BAD_LENGTH, KAV_ERR_BAD_LENGTH},
        {"key length 20, tag length 15", [](Call &c) { c.key_len = 20, c.tag_len = 15; },
         KAV_ERR_BAD_LENGTH, KAV_ERR_BAD_LENGTH},
        {"nonce length 16", [](Call &c) { c.nonce_len = 16; }, KAV_ERR_BAD_LENGTH,
         KAV_ERR_BAD_LENGTH},
        {"nonce length 0", [](Call &c) { c.nonce_len = 0; }, KAV_ERR_BAD_LENGTH,
         KAV_ERR_BAD_LENGTH},
        {"nonce length 16, tag length 32", [](Call &c) { c.nonce_len = 16, c.tag_len = 32; },
         KAV_ERR_BAD_LENGTH, KAV_ERR_BAD_LENGTH},
        {"tag length 12", [](Call &c) { c.tag_len = 12; }, KAV_ERR_BAD_LENGTH, KAV_ERR_AUTH},
        {"tag length 15", [](Call &c) { c.tag_len = 15; }, KAV_ERR_BAD_LENGTH, KAV_ERR_AUTH},
        {"tag length 17", [](Call &c) { c.tag_len = 17; }, KAV_ERR_BAD_LENGTH, KAV_ERR_AUTH},
        {"tag length 32", [](Call &c) { c.tag_len = 32; }, KAV_ERR_BAD_LENGTH, KAV_ERR_AUTH},
        {"tag length 0", [](Call &c) { c.tag_len = 0; }, KAV_ERR_BAD_LENGTH, KAV_ERR_AUTH},
    };
    for (bool enc : {true, false}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (enc ? " (encrypt)" : " (decrypt)"));
            // The tag buffer holds the right tag followed by filler, so a tag_len above 16
            // reads valid memory and the published tag is what a decryption checks.
            Bytes in = enc ? s.pt : s.ct, out(in.size(), 0xA5);
            std::fill(tag_buf.begin(), tag_buf.end(), 0xA5);
            if (!enc) std::copy(s.tag.begin(), s.tag.end(), tag_buf.begin());
            const Bytes tag_before = tag_buf;
            Call c{};
            c.key = s.key.data(), c.key_len = s.key.size();
            c.nonce = s.iv.data(), c.nonce_len = s.iv.size();
            c.aad = s.aad.data(), c.aad_len = s.aad.size();
            c.in = in.data(), c.in_len = in.size();
            c.out = out.data(), c.tag = tag_buf.data();
            k.change(c);
            const Bytes in_before = in;
            kav_status want = enc ? k.enc : k.dec;
            EXPECT_EQ(enc ? c.enc() : c.dec(), want);
            if (want == KAV_ERR_AUTH) {
                EXPECT_TRUE(all(out, 0)) << "out not wiped";
            } else {
                EXPECT_TRUE(all(out, 0xA5)) << "out written";
            }
            EXPECT_EQ(to_hex(tag_buf), to_hex(tag_before)) << "tag written";
            EXPECT_EQ(to_hex(in), to_hex(in_before));
        }
    }
}

// ---- Aliasing -------------------------------------------------------------------------------

// All buffers of a call laid out in one arena. Default layout: every buffer 64 bytes from the
// next; a case moves one buffer onto another.
struct Layout {
    size_t key = 0, nonce = 64, aad = 128, in = 192, out = 256, tag = 320;
    size_t aad_len = 13, tag_len = 16;
};
constexpr size_t kArena = 400, kKeyLen = 16, kMsgLen = 40;

struct ArenaCall {
    Bytes arena = Bytes(kArena);
    Call c{};
    explicit ArenaCall(const Layout &l)
    {
        for (size_t i = 0; i < kArena; i++)
            arena[i] = static_cast<uint8_t>(i * 29 + 7);
        uint8_t *a = arena.data();
        c.key = a + l.key, c.key_len = kKeyLen;
        c.nonce = a + l.nonce, c.nonce_len = 12;
        c.aad = a + l.aad, c.aad_len = l.aad_len;
        c.in = a + l.in, c.in_len = kMsgLen;
        c.out = a + l.out, c.tag = a + l.tag, c.tag_len = l.tag_len;
    }
    // The same call with each buffer copied apart: the reference for aliased calls that are
    // allowed.
    struct Apart {
        Bytes key, nonce, aad, in, out, tag;
    };
    Apart apart() const
    {
        Apart p{Bytes(c.key, c.key + c.key_len),
                Bytes(c.nonce, c.nonce + c.nonce_len),
                Bytes(c.aad, c.aad + c.aad_len),
                Bytes(c.in, c.in + c.in_len),
                Bytes(c.in_len),
                Bytes(c.tag, c.tag + c.tag_len)};
        return p;
    }
};

struct OverlapCase {
    const char *what;
    Layout l;
    bool enc, dec; // refused with KAV_ERR_OVERLAP in that direction
};

Layout with(std::initializer_list<std::pair<size_t Layout::*, size_t>> changes)
{
    Layout l;
    for (auto &ch : changes)
        l.*(ch.first) = ch.second;
    return l;
}

// The refused pairs of both directions, each placed so that it touches exactly one other buffer
// by one byte where possible, and the neighbouring placements that must pass.
const OverlapCase kOverlaps[] = {
    {"out = in + 8", with({{&Layout::out, 200}}), true, true},
    {"out = in + 1", with({{&Layout::out, 193}}), true, true},
    {"out = in - 1", with({{&Layout::out, 191}}), true, true},
    {"out starts on the key's last byte", with({{&Layout::out, 15}}), true, true},
    {"out starts after the key", with({{&Layout::out, 16}}), false, false},
    {"out's last byte on the nonce", with({{&Layout::out, 64 - 39}}), true, true},
    {"out starts on the aad's last byte", with({{&Layout::out, 140}}), true, true},
    {"out starts after the aad", with({{&Layout::out, 141}}), false, false},
    {"out's last byte on the tag", with({{&Layout::out, 320 - 39}}), true, true},
    {"out ends before the tag", with({{&Layout::out, 320 - 40}}), false, false},
    {"out = in + 40 (adjacent)", with({{&Layout::out, 232}}), false, false},
    {"out = in (in place)", with({{&Layout::out, 192}}), false, false},
    {"tag on the key's last byte", with({{&Layout::tag, 15}}), true, false},
    {"tag after the key", with({{&Layout::tag, 16}}), false, false},
    {"tag on the nonce's last byte", with({{&Layout::tag, 75}}), true, false},
    {"tag's last byte on the aad", with({{&Layout::tag, 113}}), true, false},
    {"tag before the aad", with({{&Layout::tag, 112}}), false, false},
    {"tag = in", with({{&Layout::tag, 192}}), true, false},
    {"tag inside in", with({{&Layout::tag, 222}}), true, false},
    {"tag = in + 40 (after the message)", with({{&Layout::tag, 232}}), false, false},
    {"tag = out", with({{&Layout::tag, 256}}), true, true},
    {"tag on out's last byte", with({{&Layout::tag, 295}}), true, true},
    {"tag after out", with({{&Layout::tag, 296}}), false, false},
    {"aad = in (read-only pair)", with({{&Layout::aad, 192}}), false, false},
    {"nonce inside the key (read-only pair)", with({{&Layout::nonce, 4}}), false, false},
    {"empty aad inside out", with({{&Layout::aad, 260}, {&Layout::aad_len, 0}}), false, false},
};

// A refused call leaves the whole arena as it was. An allowed one gives the result of the same
// call with its buffers copied apart (on decrypt, a failed authentication is allowed too: it
// proves the call was not refused for aliasing).
TEST_F(Aead, OverlapTable)
{
    for (bool enc : {true, false}) {
        for (const auto &k : kOverlaps) {
            SCOPED_TRACE(std::string(k.what) + (enc ? " (encrypt)" : " (decrypt)"));
            ArenaCall a(k.l);
            const Bytes before = a.arena;
            auto p = a.apart();
            kav_status st = enc ? a.c.enc() : a.c.dec();
            if (enc ? k.enc : k.dec) {
                EXPECT_EQ(st, KAV_ERR_OVERLAP);
                EXPECT_EQ(to_hex(a.arena), to_hex(before)) << "a refused call wrote";
                continue;
            }
            Call ref = a.c;
            ref.key = p.key.data(), ref.nonce = p.nonce.data(), ref.aad = p.aad.data();
            ref.in = p.in.data(), ref.out = p.out.data(), ref.tag = p.tag.data();
            kav_status want = enc ? ref.enc() : ref.dec();
            EXPECT_EQ(st, want);
            EXPECT_EQ(to_hex(a.c.out, kMsgLen), to_hex(p.out));
            if (enc) {
                EXPECT_EQ(to_hex(a.c.tag, 16), to_hex(p.tag));
            }
        }
    }
}

// Decryptions that are allowed to alias and must authenticate: the tag straight after the
// ciphertext in one buffer, in place, and both at once.
TEST_F(Aead, DecryptAliasesThatAuthenticate)
{
    const GcmCase s = sample();
    const size_t n = s.ct.size();
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "out of place");
        Bytes buf = s.ct;
        buf.insert(buf.end(), s.tag.begin(), s.tag.end());
        Bytes out(n);
        uint8_t *dst = in_place ? buf.data() : out.data();
        EXPECT_EQ(kav_aead_decrypt(KAV_ALG_AES_GCM, s.key.data(), s.key.size(), s.iv.data(), 12,
                                   s.aad.data(), s.aad.size(), buf.data(), n, buf.data() + n, 16,
                                   dst),
                  KAV_OK);
        EXPECT_EQ(to_hex(dst, n), to_hex(s.pt));
    }
    // In-place encryption gives the published ciphertext and tag.
    Bytes buf = s.pt, tag(16);
    EXPECT_EQ(kav_aead_encrypt(KAV_ALG_AES_GCM, s.key.data(), s.key.size(), s.iv.data(), 12,
                               s.aad.data(), s.aad.size(), buf.data(), buf.size(), buf.data(),
                               tag.data(), 16),
              KAV_OK);
    EXPECT_EQ(to_hex(buf), to_hex(s.ct));
    EXPECT_EQ(to_hex(tag), to_hex(s.tag));
}

// ---- Wiping ---------------------------------------------------------------------------------

// Anything that does not match the tag gives KAV_ERR_AUTH and releases no plaintext, in place
// or not; the input and the tag are not written (unless out is the input).
TEST_F(Aead, TamperedDecryptionReleasesNothing)
{
    const GcmCase s = sample();
    struct Case {
        const char *what;
        void (*tamper)(GcmCase &);
    } cases[] = {
        {"ciphertext bit", [](GcmCase &c) { c.ct[c.ct.size() - 1] ^= 0x01; }},
        {"tag bit", [](GcmCase &c) { c.tag[0] ^= 0x80; }},
        {"aad bit", [](GcmCase &c) { c.aad[0] ^= 0x02; }},
        {"nonce bit", [](GcmCase &c) { c.iv[11] ^= 0x40; }},
        {"key byte", [](GcmCase &c) { c.key[5] ^= 0xFF; }},
        {"aad dropped", [](GcmCase &c) { c.aad.clear(); }},
    };
    for (const auto &k : cases) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (in_place ? " in place" : ""));
            GcmCase t = s;
            k.tamper(t);
            const GcmCase orig = t;
            Bytes out(t.ct.size(), 0xA5);
            EXPECT_EQ(decrypt(t, in_place ? t.ct.data() : out.data()), KAV_ERR_AUTH);
            EXPECT_TRUE(all(in_place ? t.ct : out, 0));
            if (!in_place) {
                EXPECT_EQ(to_hex(t.ct), to_hex(orig.ct));
            }
            EXPECT_EQ(to_hex(t.tag), to_hex(orig.tag));
        }
    }
}

// ---- Allocation failures --------------------------------------------------------------------

// Every allocation failure gives KAV_ERR_MEMORY, leaves no key behind, and wipes out (and on
// encrypt the tag); the successful runs in between give the published answer.
class AeadAlloc : public Aead
{
  protected:
    void SetUp() override
    {
        Aead::SetUp();
        s = sample();
        out.assign(s.pt.size(), 0);
        tag.assign(16, 0);
        // The backend allocates its key store with the first key and keeps it: do that first so
        // that every run of a sweep passes the same allocation points.
        ASSERT_EQ(encrypt(s, out.data(), tag.data()), KAV_OK);
    }
    kav_status encrypt_once()
    {
        std::fill(out.begin(), out.end(), 0xA5);
        std::fill(tag.begin(), tag.end(), 0xA5);
        kav_status st = encrypt(s, out.data(), tag.data());
        if (st == KAV_OK) {
            EXPECT_EQ(to_hex(out), to_hex(s.ct));
            EXPECT_EQ(to_hex(tag), to_hex(s.tag));
        } else {
            EXPECT_TRUE(all(out, 0)) << "ciphertext left after a failure";
            EXPECT_TRUE(all(tag, 0)) << "tag left after a failure";
        }
        return st;
    }
    GcmCase s;
    Bytes out, tag;
};

TEST_F(AeadAlloc, Decrypt)
{
    sweep_alloc_failures("kav_aead_decrypt", [&] {
        std::fill(out.begin(), out.end(), 0xA5);
        kav_status st = decrypt(s, out.data());
        if (st == KAV_OK) {
            EXPECT_EQ(to_hex(out), to_hex(s.pt));
        } else {
            EXPECT_TRUE(all(out, 0)) << "plaintext left after a failure";
        }
        return st;
    });
}

// The last allocation point of an encryption is the backend's copy of the tag buffer; its
// failure path crashed the unpatched backend (it wiped the copy that was never made).
TEST_F(AeadAlloc, Encrypt)
{
    sweep_alloc_failures("kav_aead_encrypt", [&] { return encrypt_once(); });
}

} // namespace
