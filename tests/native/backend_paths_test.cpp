// The backend's x86 or Armv8-A code (chosen at run time on a processor with the extensions) and
// its portable code give the same answers. kav_int_backend_portable forces the portable code, or
// for AES-CBC and AES-GCM the SSE form of the AES-NI code in place of the AVX form;
// each case runs random inputs of 0 to 10000 bytes (and the lengths around block and batch
// boundaries) through both, in one call and cut at random points into streamed updates: SHA-1,
// SHA-256, SHA-384, SHA-512, AES-GCM encryption and decryption with and without associated data
// (and with tampered tags), AES-CBC.
// X25519 likewise compares Everest's HACL* code with the generic Montgomery ladder, and P-256
// kavelin's driver (fiat-crypto's field arithmetic) with the backend's built-in curve code.
// The inputs come from a fixed seed (KAV_TEST_SEED overrides it), so a failure can be replayed.
#include <algorithm>

#include "support.h"

using namespace kavtest;

namespace
{

// The paths of kav_int_backend_portable, by its argument.
const char *const kPathNames[] = {"chosen at run time", "portable", "SSE form of AES-NI"};

class BackendPaths : public PathsTest
{
  protected:
    Bytes bytes(size_t n)
    {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(g_());
        return b;
    }
    // The lengths of a run: those around the block (16, 64, 128) and batch (8 x 16, 2 x 128)
    // boundaries, then random ones up to 10000.
    std::vector<size_t> lengths()
    {
        std::vector<size_t> v = {0,   1,   15,  16,  17,  55,  56,  63,  64,   65,
                                 111, 112, 127, 128, 129, 143, 144, 239, 240,  255,
                                 256, 257, 383, 384, 385, 511, 512, 513, 10000};
        for (int i = 0; i < 60; i++)
            v.push_back(uniform(0, 10000));
        return v;
    }
    // Up to four random cut points in [0, len], multiples of granule, in order (repeats allowed:
    // an empty piece is a valid update).
    std::vector<size_t> cuts(size_t len, size_t granule = 1)
    {
        std::vector<size_t> c;
        const size_t n = uniform(0, 4);
        for (size_t i = 0; i < n; i++)
            c.push_back(uniform(0, len / granule) * granule);
        std::sort(c.begin(), c.end());
        c.push_back(len);
        return c;
    }
};

// ---- Digests ----------------------------------------------------------------------------------

std::string digest_once(kav_alg alg, const Bytes &data)
{
    uint8_t out[64];
    size_t n = 0;
    EXPECT_EQ(kav_hash_compute(alg, data.data(), data.size(), out, sizeof out, &n), KAV_OK);
    return to_hex(out, n);
}

std::string digest_streamed(kav_alg alg, const Bytes &data, const std::vector<size_t> &cuts)
{
    kav_hash *h = nullptr;
    uint8_t out[64];
    size_t n = 0, at = 0;
    EXPECT_EQ(kav_hash_new(alg, &h), KAV_OK);
    for (size_t cut : cuts) {
        EXPECT_EQ(kav_hash_update(h, data.data() + at, cut - at), KAV_OK);
        at = cut;
    }
    EXPECT_EQ(kav_hash_finish(h, out, sizeof out, &n), KAV_OK);
    kav_hash_free(h);
    return to_hex(out, n);
}

TEST_F(BackendPaths, DigestsAgree)
{
    for (kav_alg alg : {KAV_ALG_SHA1, KAV_ALG_SHA256, KAV_ALG_SHA384, KAV_ALG_SHA512}) {
        for (size_t len : lengths()) {
            SCOPED_TRACE("alg " + std::to_string(alg) + ", " + std::to_string(len) + " bytes");
            const Bytes data = bytes(len);
            const auto pieces = cuts(len);
            const std::string want = on_path(true, [&] { return digest_once(alg, data); });
            EXPECT_EQ(on_path(false, [&] { return digest_once(alg, data); }), want);
            EXPECT_EQ(on_path(true, [&] { return digest_streamed(alg, data, pieces); }), want);
            EXPECT_EQ(on_path(false, [&] { return digest_streamed(alg, data, pieces); }), want);
        }
    }
}

// On a processor with the SHA extensions (x86: SHA-1 and SHA-256; Armv8-A: SHA-256), or with
// AVX2 and BMI2 (x86: SHA-384 and SHA-512), the backend considers its own code for them (and so
// asks the switch), and on one with AES instructions it does for AES-GCM: the comparisons here
// are not of the portable code with itself.
TEST_F(BackendPaths, AcceleratedCodeRunsHere)
{
    const std::vector<kav_alg> digests = cpu_accelerated_digests();
    const bool aes = cpu_aes_path() != "software";
    if (digests.empty() && !aes) GTEST_SKIP() << "this processor has no instructions to use";
    for (kav_alg alg : digests) {
        kav_int_backend_asked();
        digest_once(alg, Bytes(1000, 7));
        EXPECT_GT(kav_int_backend_asked(), 0) << "alg " << alg;
    }
    if (aes) {
        kav_int_backend_asked();
        uint8_t key[16] = {1}, nonce[12] = {2}, pt[64] = {3}, ct[64], tag[16];
        EXPECT_EQ(kav_aead_encrypt(KAV_ALG_AES_GCM, key, sizeof key, nonce, sizeof nonce, nullptr,
                                   0, pt, sizeof pt, ct, tag, sizeof tag),
                  KAV_OK);
        EXPECT_GT(kav_int_backend_asked(), 0) << "AES-GCM";
    }
}

// ---- AES-GCM ----------------------------------------------------------------------------------

struct Sealed {
    std::string ct, tag;
    bool operator==(const Sealed &o) const { return ct == o.ct && tag == o.tag; }
};
std::ostream &operator<<(std::ostream &os, const Sealed &s)
{
    return os << s.ct << " / " << s.tag;
}

struct GcmInput {
    Bytes key, nonce, aad, pt;
};

Sealed gcm_seal_once(const GcmInput &in)
{
    Bytes ct(in.pt.size()), tag(16);
    EXPECT_EQ(kav_aead_encrypt(KAV_ALG_AES_GCM, in.key.data(), in.key.size(), in.nonce.data(),
                               in.nonce.size(), in.aad.data(), in.aad.size(), in.pt.data(),
                               in.pt.size(), ct.data(), tag.data(), tag.size()),
              KAV_OK);
    return {to_hex(ct), to_hex(tag)};
}

// The backend's multi-part interface, with the associated data and the message each cut at the
// given points (any byte, so that blocks straddle updates).
Sealed gcm_seal_streamed(const GcmInput &in, const std::vector<size_t> &aad_cuts,
                         const std::vector<size_t> &pt_cuts)
{
    psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attr, PSA_KEY_TYPE_AES);
    psa_set_key_usage_flags(&attr, PSA_KEY_USAGE_ENCRYPT);
    psa_set_key_algorithm(&attr, PSA_ALG_GCM);
    psa_key_id_t id = PSA_KEY_ID_NULL;
    EXPECT_EQ(psa_import_key(&attr, in.key.data(), in.key.size(), &id), PSA_SUCCESS);
    psa_aead_operation_t op = PSA_AEAD_OPERATION_INIT;
    EXPECT_EQ(psa_aead_encrypt_setup(&op, id, PSA_ALG_GCM), PSA_SUCCESS);
    EXPECT_EQ(psa_aead_set_nonce(&op, in.nonce.data(), in.nonce.size()), PSA_SUCCESS);
    size_t at = 0;
    for (size_t cut : aad_cuts) {
        EXPECT_EQ(psa_aead_update_ad(&op, in.aad.data() + at, cut - at), PSA_SUCCESS);
        at = cut;
    }
    Bytes ct(in.pt.size() + 16), tag(16);
    size_t written = 0, n = 0;
    at = 0;
    for (size_t cut : pt_cuts) {
        EXPECT_EQ(psa_aead_update(&op, in.pt.data() + at, cut - at, ct.data() + written,
                                  ct.size() - written, &n),
                  PSA_SUCCESS);
        written += n;
        at = cut;
    }
    EXPECT_EQ(psa_aead_finish(&op, ct.data() + written, ct.size() - written, &n, tag.data(),
                              tag.size(), &n),
              PSA_SUCCESS);
    psa_aead_abort(&op);
    psa_destroy_key(id);
    ct.resize(written);
    return {to_hex(ct), to_hex(tag)};
}

// Decrypts (in place when asked) and returns the status and the plaintext as hex.
std::pair<kav_status, std::string> gcm_open(const GcmInput &in, const Bytes &ct, const Bytes &tag,
                                            bool in_place)
{
    Bytes buf = ct, out(ct.size(), 0xA5);
    uint8_t *dst = in_place ? buf.data() : out.data();
    kav_status st = kav_aead_decrypt(KAV_ALG_AES_GCM, in.key.data(), in.key.size(), in.nonce.data(),
                                     in.nonce.size(), in.aad.data(), in.aad.size(), buf.data(),
                                     buf.size(), tag.data(), tag.size(), dst);
    return {st, to_hex(dst, ct.size())};
}

TEST_F(BackendPaths, GcmAgrees)
{
    const size_t key_lengths[] = {16, 24, 32};
    int i = 0;
    for (size_t len : lengths()) {
        GcmInput in;
        in.key = bytes(key_lengths[i++ % 3]);
        in.nonce = bytes(12);
        // No associated data, a little, or several batches of it.
        const size_t aad_len = i % 3 == 0 ? 0 : i % 3 == 1 ? uniform(1, 40) : uniform(100, 400);
        in.aad = bytes(aad_len);
        in.pt = bytes(len);
        SCOPED_TRACE(std::to_string(in.key.size()) + "-byte key, " + std::to_string(aad_len) +
                     " bytes of aad, " + std::to_string(len) + " bytes");
        const auto aad_cuts = cuts(aad_len), pt_cuts = cuts(len);

        const Sealed want = on_path(1, [&] { return gcm_seal_once(in); });
        for (int path : {0, 2, 1}) {
            SCOPED_TRACE(kPathNames[path]);
            if (path != 1) {
                EXPECT_EQ(on_path(path, [&] { return gcm_seal_once(in); }), want);
            }
            EXPECT_EQ(on_path(path, [&] { return gcm_seal_streamed(in, aad_cuts, pt_cuts); }),
                      want);
        }

        const Bytes ct = from_hex(want.ct), tag = from_hex(want.tag);
        Bytes bad_tag = tag;
        bad_tag[uniform(0, 15)] ^= static_cast<uint8_t>(1u << uniform(0, 7));
        Bytes bad_ct = ct;
        if (len > 0) bad_ct[uniform(0, len - 1)] ^= 0x01;
        const std::string wiped(2 * len, '0');
        for (int path : {0, 2, 1}) {
            SCOPED_TRACE(kPathNames[path]);
            const bool in_place = uniform(0, 1) == 1;
            auto good = on_path(path, [&] { return gcm_open(in, ct, tag, in_place); });
            EXPECT_EQ(good.first, KAV_OK);
            EXPECT_EQ(good.second, to_hex(in.pt));
            auto forged = on_path(path, [&] { return gcm_open(in, ct, bad_tag, in_place); });
            EXPECT_EQ(forged.first, KAV_ERR_AUTH);
            EXPECT_EQ(forged.second, wiped);
            if (len > 0) {
                auto altered = on_path(path, [&] { return gcm_open(in, bad_ct, tag, in_place); });
                EXPECT_EQ(altered.first, KAV_ERR_AUTH);
                EXPECT_EQ(altered.second, wiped);
            }
        }
    }
}

// ---- The backend's local copies -----------------------------------------------------------------

// The backend copies a caller's buffer into a block of its own, 64 bytes into it when the copy
// would otherwise write less than 64 bytes past where it reads, modulo the page size. The same
// message read from and sealed into every 16-byte offset of a page meets both placements, on the
// way in and on the way out: the digest and the sealed message never change.
TEST_F(BackendPaths, LocalCopiesAtEveryPageOffset)
{
    const Bytes msg = bytes(3000), key = bytes(16), nonce = bytes(12);
    Bytes in(msg.size() + 4096), out(msg.size() + 4096);
    uint8_t tag[16];
    const std::string want_digest = digest_once(KAV_ALG_SHA256, msg);
    const Sealed want = gcm_seal_once({key, nonce, {}, msg});
    for (size_t off = 0; off < 4096; off += 16) {
        SCOPED_TRACE("offset " + std::to_string(off));
        std::copy(msg.begin(), msg.end(), in.begin() + off);
        uint8_t md[32];
        size_t n = 0;
        ASSERT_EQ(kav_hash_compute(KAV_ALG_SHA256, in.data() + off, msg.size(), md, sizeof md, &n),
                  KAV_OK);
        EXPECT_EQ(to_hex(md, n), want_digest);
        ASSERT_EQ(kav_aead_encrypt(KAV_ALG_AES_GCM, key.data(), key.size(), nonce.data(),
                                   nonce.size(), nullptr, 0, in.data() + off, msg.size(),
                                   out.data() + off, tag, sizeof tag),
                  KAV_OK);
        EXPECT_EQ((Sealed{to_hex(out.data() + off, msg.size()), to_hex(tag, sizeof tag)}), want);
    }
}

// ---- AES-CBC ----------------------------------------------------------------------------------

// Runs one direction over data cut at block-aligned points, in place or not; returns the output
// and the chaining value after it, as hex.
std::string cbc_run(bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &data,
                    const std::vector<size_t> &cuts, bool in_place)
{
    kav_aes *h = nullptr;
    EXPECT_EQ(kav_aes_new(key.data(), key.size(), &h), KAV_OK);
    EXPECT_EQ(kav_aes_cbc_set_state(h, iv.data()), KAV_OK);
    Bytes buf = data, out(data.size(), 0xA5);
    uint8_t *dst = in_place ? buf.data() : out.data();
    size_t at = 0;
    for (size_t cut : cuts) {
        auto op = encrypt ? kav_aes_cbc_encrypt : kav_aes_cbc_decrypt;
        EXPECT_EQ(op(h, buf.data() + at, cut - at, dst + at), KAV_OK);
        at = cut;
    }
    uint8_t state[16];
    EXPECT_EQ(kav_aes_cbc_get_state(h, state), KAV_OK);
    kav_aes_free(h);
    return to_hex(dst, data.size()) + " / " + to_hex(state, 16);
}

TEST_F(BackendPaths, CbcAgrees)
{
    const size_t key_lengths[] = {16, 24, 32};
    int i = 0;
    for (size_t len : lengths()) {
        len -= len % 16;
        const Bytes key = bytes(key_lengths[i++ % 3]), iv = bytes(16), pt = bytes(len);
        SCOPED_TRACE(std::to_string(key.size()) + "-byte key, " + std::to_string(len) + " bytes");
        const std::vector<size_t> whole = {len};

        const std::string sealed =
            on_path(1, [&] { return cbc_run(true, key, iv, pt, whole, false); });
        const Bytes ct = from_hex(sealed.substr(0, 2 * len));
        const std::string opened = to_hex(pt) + sealed.substr(2 * len);
        for (int path : {0, 2, 1}) {
            SCOPED_TRACE(kPathNames[path]);
            if (path != 1) {
                EXPECT_EQ(on_path(path, [&] { return cbc_run(true, key, iv, pt, whole, false); }),
                          sealed);
            }
            const auto pieces = cuts(len, 16);
            const bool in_place = uniform(0, 1) == 1;
            EXPECT_EQ(on_path(path, [&] { return cbc_run(true, key, iv, pt, pieces, in_place); }),
                      sealed);
            EXPECT_EQ(on_path(path, [&] { return cbc_run(false, key, iv, ct, pieces, in_place); }),
                      opened);
        }
    }
}

// ---- X25519 -----------------------------------------------------------------------------------

// One private scalar and one peer public key of a kind (X25519, P-256) through kavelin on the
// current path: the status of each import, the public key of the scalar and the shared secret
// (or the status that refused them).
std::string agree_run(kav_alg kind, const Bytes &scalar, const Bytes &peer)
{
    kav_pkey *priv = nullptr, *pub = nullptr;
    uint8_t out[65];
    size_t n = 0;
    kav_status s = kav_pkey_import(kind, 1, scalar.data(), scalar.size(), &priv);
    std::string r = kav_status_name(s);
    if (s == KAV_OK) {
        s = kav_pkey_export(priv, 1, out, sizeof out, &n);
        r += std::string(" ") + kav_status_name(s) + " " + to_hex(out, n);
    }
    s = kav_pkey_import(kind, 0, peer.data(), peer.size(), &pub);
    r += std::string(" / ") + kav_status_name(s);
    if (priv != nullptr && pub != nullptr) {
        s = kav_pkey_agree(priv, pub, out, sizeof out, &n);
        r += std::string(" ") + kav_status_name(s) + " " + to_hex(out, n);
    }
    kav_pkey_free(priv);
    kav_pkey_free(pub);
    return r;
}

std::string x25519_run(const Bytes &scalar, const Bytes &u)
{
    return agree_run(KAV_ALG_X25519, scalar, u);
}

// The peer values: random ones (about half of them on the twist), random ones with the top bit
// set (which X25519 ignores), every non-canonical value p to 2^255 - 1 (p and p + 1 are 0 and 1,
// refused), and the two points of order 8 with the top bit set, which must be refused too.
TEST_F(BackendPaths, X25519Agrees)
{
    std::vector<Bytes> us;
    for (int i = 0; i < 40; i++) {
        Bytes u = bytes(32);
        u[31] &= 0x7F;
        us.push_back(u);
        u[31] |= 0x80;
        us.push_back(u);
    }
    for (int k = 0; k <= 18; k++) {
        Bytes u = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
        u[0] = static_cast<uint8_t>(u[0] + k);
        us.push_back(u);
    }
    us.push_back(from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880"));
    us.push_back(from_hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7"));
    int agreed = 0;
    for (const Bytes &u : us) {
        const Bytes scalar = bytes(32);
        SCOPED_TRACE("scalar " + to_hex(scalar) + ", u " + to_hex(u));
        const std::string fast = on_path(false, [&] { return x25519_run(scalar, u); });
        EXPECT_EQ(on_path(true, [&] { return x25519_run(scalar, u); }), fast);
        agreed += fast.find(" / KAV_OK KAV_OK ") != std::string::npos;
    }
    EXPECT_EQ(agreed, 80 + 17);
}

// An agreement on the chosen path with the random source failing.
kav_status agree_without_random(kav_alg kind, const Bytes &scalar, const Bytes &peer_key,
                                bool portable)
{
    kav_pkey *priv = nullptr, *peer = nullptr;
    EXPECT_EQ(kav_pkey_import(kind, 1, scalar.data(), scalar.size(), &priv), KAV_OK);
    EXPECT_EQ(kav_pkey_import(kind, 0, peer_key.data(), peer_key.size(), &peer), KAV_OK);
    uint8_t out[65];
    size_t n = 0;
    kav_int_backend_portable(portable);
    kav_int_random_fail(1);
    const kav_status s = kav_pkey_agree(priv, peer, out, sizeof out, &n);
    kav_int_random_fail(0);
    kav_int_backend_portable(0);
    kav_pkey_free(priv);
    kav_pkey_free(peer);
    return s;
}

// The two paths really differ: the generic ladder randomizes its coordinates with bytes from the
// random source, HACL* draws none, so with the random source failing only the latter agrees.
TEST_F(BackendPaths, X25519RunsEverest)
{
    const Bytes scalar = bytes(32);
    const Bytes u = from_hex("0900000000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(agree_without_random(KAV_ALG_X25519, scalar, u, false), KAV_OK);
    EXPECT_EQ(agree_without_random(KAV_ALG_X25519, scalar, u, true), KAV_ERR_ENTROPY);
}

// ---- P-256 ------------------------------------------------------------------------------------

std::string p256_run(const Bytes &scalar, const Bytes &peer)
{
    return agree_run(KAV_ALG_P256, scalar, peer);
}

// A signature by the scalar on the current path (empty when the key or the signing is refused).
Bytes p256_sign(const Bytes &scalar, kav_alg digest_alg, const Bytes &hash)
{
    kav_pkey *priv = nullptr;
    Bytes sig(64);
    size_t n = 0;
    if (kav_pkey_import(KAV_ALG_P256, 1, scalar.data(), scalar.size(), &priv) != KAV_OK) return {};
    const kav_status s = kav_pkey_sign_hash(priv, KAV_ALG_ECDSA, digest_alg, hash.data(),
                                            hash.size(), sig.data(), sig.size(), &n);
    kav_pkey_free(priv);
    if (s != KAV_OK) return {};
    sig.resize(n);
    return sig;
}

kav_status p256_verify(const Bytes &pub, kav_alg digest_alg, const Bytes &hash, const Bytes &sig)
{
    kav_pkey *key = nullptr;
    kav_status s = kav_pkey_import(KAV_ALG_P256, 0, pub.data(), pub.size(), &key);
    if (s != KAV_OK) return s;
    s = kav_pkey_verify_hash(key, KAV_ALG_ECDSA, digest_alg, hash.data(), hash.size(), sig.data(),
                             sig.size());
    kav_pkey_free(key);
    return s;
}

Bytes p256_public(const Bytes &scalar)
{
    const std::string r = p256_run(scalar, Bytes(65, 0));
    const size_t at = r.find("KAV_OK KAV_OK ");
    return at == std::string::npos ? Bytes() : from_hex(r.substr(at + 14, 130));
}

class P256Paths : public BackendPaths
{
  protected:
    // n, the group order, big-endian
    const Bytes n_ = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

    static Bytes small(unsigned v)
    {
        Bytes b(32, 0);
        for (int i = 31; i >= 0 && v != 0; i--, v >>= 8)
            b[i] = static_cast<uint8_t>(v);
        return b;
    }
    // n - v for a small v
    Bytes order_minus(unsigned v) const
    {
        Bytes b = n_;
        unsigned borrow = v;
        for (int i = 31; i >= 0 && borrow != 0; i--) {
            const int x = b[i] - static_cast<int>(borrow & 0xff);
            borrow >>= 8;
            if (x < 0) borrow += 1;
            b[i] = static_cast<uint8_t>(x & 0xff);
        }
        return b;
    }
    // The private scalars of the comparison: the smallest and largest ones, values with long runs
    // of ones and zeros (which stress the windows' edges and the signed digits), the refused ones
    // (0, n, n + 1, 2^256 - 1), and random ones.
    std::vector<Bytes> scalars()
    {
        std::vector<Bytes> v;
        for (unsigned k : {1u, 2u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 255u, 65535u})
            v.push_back(small(k));
        for (unsigned k : {1u, 2u, 3u, 16u, 17u})
            v.push_back(order_minus(k));
        for (const char *hex : {"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                                "8000000000000000000000000000000000000000000000000000000000000000",
                                "00000000000000000000000000000000ffffffffffffffffffffffffffffffff",
                                "0000000000000000000000000000000100000000000000000000000000000000",
                                "ffffffff00000000000000000000000000000000000000000000000000000000",
                                "fffffffeffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                                "5555555555555555555555555555555555555555555555555555555555555555",
                                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f",
                                "8421084210842108421084210842108421084210842108421084210842108421",
                                "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"})
            v.push_back(from_hex(hex));
        for (const Bytes &r : refused())
            v.push_back(r);
        for (int i = 0; i < 40; i++)
            v.push_back(bytes(32));
        return v;
    }
    std::vector<Bytes> refused() const
    {
        return {Bytes(32, 0), n_, // n + 1
                from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"),
                Bytes(32, 0xff)};
    }
    bool is_refused(const Bytes &scalar) const
    {
        const auto r = refused();
        return std::find(r.begin(), r.end(), scalar) != r.end();
    }
};

// Public keys and shared secrets of both paths are the same, for each scalar against the base
// point, its negation (the public key of n - 1, same x), the public key of 2, a random peer, and
// refused peers (off the curve, a coordinate of p or above, a compressed point, the wrong length).
TEST_F(P256Paths, KeysAndAgreementAgree)
{
    const Bytes g = on_path(true, [&] { return p256_public(small(1)); });
    ASSERT_EQ(g.size(), 65u);
    std::vector<Bytes> peers = {g, on_path(true, [&] { return p256_public(order_minus(1)); }),
                                on_path(true, [&] { return p256_public(small(2)); })};
    Bytes off = g;
    off[64] ^= 1;
    Bytes big = g;
    std::fill(big.begin() + 1, big.begin() + 33, 0xff);
    Bytes compressed(g.begin(), g.begin() + 33);
    compressed[0] = static_cast<uint8_t>(2 + (g[64] & 1));
    Bytes wrong_tag = g;
    wrong_tag[0] = 0x05;
    for (const Bytes &p : {off, big, compressed, wrong_tag, Bytes(g.begin(), g.end() - 1)})
        peers.push_back(p);
    int agreed = 0, expected = 0, runs = 0;
    for (const Bytes &scalar : scalars()) {
        const Bytes random_peer = on_path(true, [&] { return p256_public(bytes(32)); });
        const size_t cycle = runs++ % peers.size();
        // the first three peers are valid points
        if (!is_refused(scalar)) expected += 1 + (cycle < 3);
        for (const Bytes *peer : {static_cast<const Bytes *>(&peers[cycle]), &random_peer}) {
            SCOPED_TRACE("scalar " + to_hex(scalar) + ", peer " + to_hex(*peer));
            const std::string fast = on_path(false, [&] { return p256_run(scalar, *peer); });
            EXPECT_EQ(on_path(true, [&] { return p256_run(scalar, *peer); }), fast);
            agreed += fast.find(" / KAV_OK KAV_OK ") != std::string::npos;
        }
    }
    EXPECT_EQ(agreed, expected);
}

// Signatures made on each path verify on the other, for the edge and random scalars and digests
// of every size (SHA-1 shorter than the order, SHA-384 and SHA-512 cut to its leftmost bits); a
// changed digest or signature is refused by both, and so are r and s out of range.
TEST_F(P256Paths, SignaturesVerifyAcross)
{
    const kav_alg digests[] = {KAV_ALG_SHA256, KAV_ALG_SHA1, KAV_ALG_SHA384, KAV_ALG_SHA512};
    int i = 0;
    for (const Bytes &scalar : scalars()) {
        const Bytes pub = on_path(true, [&] { return p256_public(scalar); });
        if (pub.empty()) continue; // a refused scalar
        const kav_alg dalg = digests[i++ % 4];
        const Bytes hash = digest(dalg, bytes(uniform(0, 100)));
        SCOPED_TRACE("scalar " + to_hex(scalar) + " " + kav_alg_name(dalg));
        for (bool signer_portable : {false, true}) {
            const Bytes sig =
                on_path(signer_portable, [&] { return p256_sign(scalar, dalg, hash); });
            ASSERT_EQ(sig.size(), 64u);
            Bytes bad_hash = hash, bad_sig = sig;
            bad_hash[0] ^= 1; // the leftmost bits: a longer digest is cut to 256 bits
            bad_sig[uniform(0, 63)] ^= static_cast<uint8_t>(1u << uniform(0, 7));
            for (bool verifier_portable : {false, true}) {
                SCOPED_TRACE(std::string(signer_portable ? "built-in" : "driver") + " signs, " +
                             (verifier_portable ? "built-in" : "driver") + " verifies");
                on_path(verifier_portable, [&] {
                    EXPECT_EQ(p256_verify(pub, dalg, hash, sig), KAV_OK);
                    EXPECT_EQ(p256_verify(pub, dalg, bad_hash, sig), KAV_ERR_AUTH);
                    EXPECT_EQ(p256_verify(pub, dalg, hash, bad_sig), KAV_ERR_AUTH);
                    return 0;
                });
            }
        }
    }
    // r or s of 0, n or 2^256 - 1 in an otherwise valid signature, with (r, -s) as a valid
    // counterpart: the same answer from both paths.
    const Bytes scalar = bytes(32);
    const Bytes pub = on_path(true, [&] { return p256_public(scalar); });
    const Bytes hash = digest(KAV_ALG_SHA256, bytes(10));
    const Bytes sig = p256_sign(scalar, KAV_ALG_SHA256, hash);
    ASSERT_EQ(sig.size(), 64u);
    std::vector<Bytes> variants;
    for (const Bytes &v : {Bytes(32, 0), n_, Bytes(32, 0xff)}) {
        Bytes a = sig, b = sig;
        std::copy(v.begin(), v.end(), a.begin());
        std::copy(v.begin(), v.end(), b.begin() + 32);
        variants.push_back(a);
        variants.push_back(b);
    }
    Bytes negated = sig; // s' = n - s
    {
        int borrow = 0;
        for (int k = 31; k >= 0; k--) {
            const int x = n_[k] - sig[32 + k] - borrow;
            borrow = x < 0;
            negated[32 + k] = static_cast<uint8_t>(x & 0xff);
        }
    }
    variants.push_back(negated);
    for (const Bytes &v : variants) {
        SCOPED_TRACE("signature " + to_hex(v));
        const kav_status fast =
            on_path(false, [&] { return p256_verify(pub, KAV_ALG_SHA256, hash, v); });
        EXPECT_EQ(on_path(true, [&] { return p256_verify(pub, KAV_ALG_SHA256, hash, v); }), fast);
    }
    EXPECT_EQ(p256_verify(pub, KAV_ALG_SHA256, hash, negated), KAV_OK);
}

// The driver really runs: the built-in code blinds its scalar multiplications with bytes from the
// random source, the driver draws none for a public key or a shared secret, so with the random
// source failing only the driver answers.
TEST_F(P256Paths, DriverRunsHere)
{
    const Bytes scalar = bytes(32);
    const Bytes g = on_path(true, [&] { return p256_public(small(1)); });
    EXPECT_EQ(agree_without_random(KAV_ALG_P256, scalar, g, false), KAV_OK);
    EXPECT_EQ(agree_without_random(KAV_ALG_P256, scalar, g, true), KAV_ERR_ENTROPY);
}

} // namespace
