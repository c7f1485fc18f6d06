// AES-CBC handles: NIST known answers and Monte Carlo runs through the carried chaining value,
// the argument checks in their order, aliasing, chaining across calls, stale handles and
// allocation failures.
#include <cstring>

#include "support.h"

using namespace kavtest;

namespace
{

using AesOp = kav_status (*)(kav_aes *, const uint8_t *, size_t, uint8_t *);

// A handle owned by a test.
struct Aes {
    kav_aes *h = nullptr;
    explicit Aes(const Bytes &key, const Bytes &iv = Bytes())
    {
        EXPECT_EQ(kav_aes_new(key.data(), key.size(), &h), KAV_OK);
        if (h != nullptr && !iv.empty()) {
            EXPECT_EQ(kav_aes_cbc_set_state(h, iv.data()), KAV_OK);
        }
    }
    ~Aes() { kav_aes_free(h); }
    Bytes state() const
    {
        Bytes s(16);
        EXPECT_EQ(kav_aes_cbc_get_state(h, s.data()), KAV_OK);
        return s;
    }
    Aes(const Aes &) = delete;
    Aes &operator=(const Aes &) = delete;
};

Bytes last_block(const Bytes &b)
{
    return Bytes(b.end() - 16, b.end());
}

Bytes run(AesOp op, kav_aes *h, const Bytes &in)
{
    Bytes out(in.size());
    EXPECT_EQ(op(h, in.data(), in.size(), out.data()), KAV_OK);
    return out;
}

class AesCbc : public KavTest
{
};

// ---- Known answers --------------------------------------------------------------------------

// Every record of a NIST CBC response file, in both directions, out of place and in place. After
// each call the chaining value is the last ciphertext block (the last output of an encryption,
// the last input of a decryption).
void check_kat_file(const std::string &name)
{
    SCOPED_TRACE(name);
    auto recs = read_rsp(pyvectors("ciphers/AES/CBC/" + name), "COUNT");
    for (const auto &r : recs) {
        SCOPED_TRACE("COUNT " + r.at("COUNT") + " " + r.section_names.at(0));
        Bytes key = from_hex(r.at("KEY")), iv = from_hex(r.at("IV"));
        Bytes pt = from_hex(r.at("PLAINTEXT")), ct = from_hex(r.at("CIPHERTEXT"));
        for (bool in_place : {false, true}) {
            Aes a(key, iv);
            Bytes buf = pt, out(pt.size());
            uint8_t *dst = in_place ? buf.data() : out.data();
            ASSERT_EQ(kav_aes_cbc_encrypt(a.h, buf.data(), buf.size(), dst), KAV_OK);
            EXPECT_EQ(to_hex(dst, ct.size()), to_hex(ct));
            EXPECT_EQ(to_hex(a.state()), to_hex(last_block(ct)));

            ASSERT_EQ(kav_aes_cbc_set_state(a.h, iv.data()), KAV_OK);
            buf = ct;
            dst = in_place ? buf.data() : out.data();
            ASSERT_EQ(kav_aes_cbc_decrypt(a.h, buf.data(), buf.size(), dst), KAV_OK);
            EXPECT_EQ(to_hex(dst, pt.size()), to_hex(pt));
            EXPECT_EQ(to_hex(a.state()), to_hex(last_block(ct)));
        }
    }
}

TEST_F(AesCbc, NistKnownAnswerFiles)
{
    for (const char *kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
        for (const char *bits : {"128", "192", "256"}) {
            check_kat_file(std::string("CBC") + kind + bits + ".rsp");
        }
    }
}

// The AESAVS CBC Monte Carlo test, run one block per call so that the handle's carried chaining
// value does the chaining. Encryption: CT[j] = E(K, PT[j] ^ CT[j-1]) with CT[-1] = IV, and the
// next input is PT[j+1] = CT[j-1] (PT[1] = IV). Decryption is the mirror image. Each outer round
// derives the next key from the last two outputs, the next IV from the last output and the next
// first input from the one before it; the file lists every round's key, IV, first input and last
// output, so every derived value is checked too.
void check_mct(int bits, const char *direction)
{
    SCOPED_TRACE(std::to_string(bits) + " " + direction);
    bool enc = std::string(direction) == "ENCRYPT";
    std::vector<RspRecord> recs;
    for (auto &r :
         read_rsp(own_vectors("aesavs/CBCMCT" + std::to_string(bits) + ".rsp"), "COUNT")) {
        if (r.section_names.at(0) == direction) recs.push_back(r);
    }
    ASSERT_EQ(recs.size(), 100u);
    const char *in_name = enc ? "PLAINTEXT" : "CIPHERTEXT";
    const char *out_name = enc ? "CIPHERTEXT" : "PLAINTEXT";
    AesOp op = enc ? kav_aes_cbc_encrypt : kav_aes_cbc_decrypt;

    Bytes key = from_hex(recs[0].at("KEY")), iv = from_hex(recs[0].at("IV"));
    Bytes in = from_hex(recs[0].at(in_name));
    for (int i = 0; i < 100; i++) {
        const RspRecord &r = recs[i];
        SCOPED_TRACE("COUNT " + r.at("COUNT"));
        ASSERT_EQ(to_hex(key), r.at("KEY"));
        ASSERT_EQ(to_hex(iv), r.at("IV"));
        ASSERT_EQ(to_hex(in), r.at(in_name));
        Aes a(key, iv);
        Bytes prev = iv, out, before_last;
        for (int j = 0; j < 1000; j++) {
            before_last = out;
            out = run(op, a.h, in);
            in = prev; // next input: the output before this one (the IV for j = 0)
            prev = out;
        }
        ASSERT_EQ(to_hex(out), r.at(out_name));
        // Key update: XOR with the last key_len bytes of before_last || out.
        Bytes tail = before_last;
        tail.insert(tail.end(), out.begin(), out.end());
        tail.erase(tail.begin(), tail.end() - key.size());
        for (size_t k = 0; k < key.size(); k++)
            key[k] ^= tail[k];
        iv = out;
        in = before_last;
    }
}

class AesCbcMct : public AesCbc, public ::testing::WithParamInterface<int>
{
};

TEST_P(AesCbcMct, Encrypt)
{
    check_mct(GetParam(), "ENCRYPT");
}
TEST_P(AesCbcMct, Decrypt)
{
    check_mct(GetParam(), "DECRYPT");
}
INSTANTIATE_TEST_SUITE_P(KeyBits, AesCbcMct, ::testing::Values(128, 192, 256));

// ---- Chaining ------------------------------------------------------------------------------

// A fresh handle chains from 16 zero bytes: the NIST GFSbox cases have a zero IV.
TEST_F(AesCbc, NewHandleStartsFromZeroIv)
{
    auto r = read_rsp(pyvectors("ciphers/AES/CBC/CBCGFSbox256.rsp"), "COUNT").at(0);
    ASSERT_EQ(r.at("IV"), std::string(32, '0'));
    Aes a(from_hex(r.at("KEY")));
    EXPECT_EQ(to_hex(a.state()), std::string(32, '0'));
    EXPECT_EQ(to_hex(run(kav_aes_cbc_encrypt, a.h, from_hex(r.at("PLAINTEXT")))),
              r.at("CIPHERTEXT"));
}

// A message cut into pieces gives the bytes of one call over the whole, in both directions and
// in place, and the state after each piece is the last ciphertext block so far.
TEST_F(AesCbc, SplitCallsEqualOneCall)
{
    auto recs = read_rsp(pyvectors("ciphers/AES/CBC/CBCMMT192.rsp"), "COUNT");
    const RspRecord &r = recs.at(9); // the longest message: 10 blocks
    Bytes key = from_hex(r.at("KEY")), iv = from_hex(r.at("IV"));
    Bytes pt = from_hex(r.at("PLAINTEXT")), ct = from_hex(r.at("CIPHERTEXT"));
    ASSERT_EQ(pt.size(), 160u);
    const size_t cuts[] = {16, 48, 64, 160}; // pieces of 1, 2, 1 and 6 blocks

    for (bool enc : {true, false}) {
        SCOPED_TRACE(enc ? "encrypt" : "decrypt");
        Aes a(key, iv);
        Bytes buf = enc ? pt : ct;
        size_t at = 0;
        for (size_t cut : cuts) {
            AesOp op = enc ? kav_aes_cbc_encrypt : kav_aes_cbc_decrypt;
            ASSERT_EQ(op(a.h, buf.data() + at, cut - at, buf.data() + at), KAV_OK);
            EXPECT_EQ(to_hex(a.state()), to_hex(ct.data() + cut - 16, 16)) << "after " << cut;
            at = cut;
        }
        EXPECT_EQ(to_hex(buf), to_hex(enc ? ct : pt));
    }
}

// ---- Argument checks ------------------------------------------------------------------------

TEST_F(AesCbc, NewChecksInOrder)
{
    const Bytes key(33, 0x42);
    struct Case {
        const char *what;
        bool ready;
        const uint8_t *key;
        size_t key_len;
        bool null_out;
        kav_status want;
    } cases[] = {
        {"null out, not ready", false, nullptr, 16, true, KAV_ERR_INVALID_ARGUMENT},
        {"not ready, null key", false, nullptr, 16, false, KAV_ERR_NOT_READY},
        {"not ready, bad length", false, key.data(), 15, false, KAV_ERR_NOT_READY},
        {"null key, length 16", true, nullptr, 16, false, KAV_ERR_INVALID_ARGUMENT},
        {"null key, length 0", true, nullptr, 0, false, KAV_ERR_INVALID_ARGUMENT},
        {"null key, length 20", true, nullptr, 20, false, KAV_ERR_INVALID_ARGUMENT},
        {"length 0", true, key.data(), 0, false, KAV_ERR_BAD_LENGTH},
        {"length 15", true, key.data(), 15, false, KAV_ERR_BAD_LENGTH},
        {"length 17", true, key.data(), 17, false, KAV_ERR_BAD_LENGTH},
        {"length 31", true, key.data(), 31, false, KAV_ERR_BAD_LENGTH},
        {"length 33", true, key.data(), 33, false, KAV_ERR_BAD_LENGTH},
        {"length 16", true, key.data(), 16, false, KAV_OK},
        {"length 24", true, key.data(), 24, false, KAV_OK},
        {"length 32", true, key.data(), 32, false, KAV_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.ready) {
            ASSERT_EQ(kav_shutdown(), KAV_OK);
        }
        int live = kav_int_live_contexts();
        kav_aes *h = reinterpret_cast<kav_aes *>(&live); // a stale value that must be cleared
        EXPECT_EQ(kav_aes_new(c.key, c.key_len, c.null_out ? nullptr : &h), c.want);
        if (!c.null_out) {
            EXPECT_EQ(h == nullptr, c.want != KAV_OK);
            EXPECT_EQ(kav_int_live_contexts(), live + (c.want == KAV_OK ? 1 : 0));
        }
        if (c.want == KAV_OK) kav_aes_free(h);
        if (!c.ready) {
            ASSERT_EQ(kav_init(), KAV_OK);
        }
    }
}

TEST_F(AesCbc, StateChecks)
{
    Aes a(Bytes(16, 1));
    uint8_t iv[16] = {0};
    EXPECT_EQ(kav_aes_cbc_set_state(nullptr, iv), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_aes_cbc_set_state(a.h, nullptr), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_aes_cbc_get_state(nullptr, iv), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_aes_cbc_get_state(a.h, nullptr), KAV_ERR_INVALID_ARGUMENT);
    for (int i = 0; i < 16; i++)
        iv[i] = static_cast<uint8_t>(0xF0 + i);
    ASSERT_EQ(kav_aes_cbc_set_state(a.h, iv), KAV_OK);
    EXPECT_EQ(to_hex(a.state()), to_hex(iv, 16));
    kav_aes_free(nullptr); // ignored
}

// Checks of encrypt and decrypt in their order. A refused call writes nothing: neither buffer
// nor the chaining value changes. Offsets are into one 96-byte arena; in starts at 32.
TEST_F(AesCbc, PassChecksInOrderAndRefusalsWriteNothing)
{
    struct Case {
        const char *what;
        bool null_handle, null_in, null_out;
        ptrdiff_t out_off; // out relative to in
        size_t len;
        kav_status want;
    } cases[] = {
        {"null handle, len 0", true, true, true, 0, 0, KAV_ERR_INVALID_ARGUMENT},
        {"len 0, null buffers", false, true, true, 0, 0, KAV_OK},
        {"len 0, overlapping buffers", false, false, false, 1, 0, KAV_OK},
        {"len 16, null out", false, false, true, 0, 16, KAV_ERR_INVALID_ARGUMENT},
        {"len 16, null in", false, true, false, 0, 16, KAV_ERR_INVALID_ARGUMENT},
        {"len 15, null out", false, false, true, 0, 15, KAV_ERR_INVALID_ARGUMENT},
        {"len 15", false, false, false, 32, 15, KAV_ERR_BAD_LENGTH},
        {"len 17", false, false, false, 32, 17, KAV_ERR_BAD_LENGTH},
        {"len 17, overlapping", false, false, false, 1, 17, KAV_ERR_BAD_LENGTH},
        {"out = in + 1", false, false, false, 1, 32, KAV_ERR_OVERLAP},
        {"out = in - 1", false, false, false, -1, 32, KAV_ERR_OVERLAP},
        {"out = in + 16", false, false, false, 16, 32, KAV_ERR_OVERLAP},
        {"out = in - 31", false, false, false, -31, 32, KAV_ERR_OVERLAP},
        {"out = in + 32 (adjacent)", false, false, false, 32, 32, KAV_OK},
        {"out = in - 32 (adjacent)", false, false, false, -32, 32, KAV_OK},
        {"out = in (in place)", false, false, false, 0, 32, KAV_OK},
    };
    Aes a(Bytes(16, 7));
    const Bytes iv(16, 0x3C);
    for (AesOp op : {kav_aes_cbc_encrypt, kav_aes_cbc_decrypt}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (op == kav_aes_cbc_encrypt ? " enc" : " dec"));
            ASSERT_EQ(kav_aes_cbc_set_state(a.h, iv.data()), KAV_OK);
            Bytes arena(96);
            for (size_t i = 0; i < arena.size(); i++)
                arena[i] = static_cast<uint8_t>(i * 13 + 5);
            const Bytes before = arena;
            uint8_t *in = arena.data() + 32;
            kav_status st = op(c.null_handle ? nullptr : a.h, c.null_in ? nullptr : in, c.len,
                               c.null_out ? nullptr : in + c.out_off);
            EXPECT_EQ(st, c.want);
            if (st != KAV_OK || c.len == 0) {
                EXPECT_EQ(to_hex(arena), to_hex(before));
                EXPECT_EQ(to_hex(a.state()), to_hex(iv));
            } else {
                EXPECT_NE(to_hex(a.state()), to_hex(iv));
            }
        }
    }
}

// A handle made before the backend was stopped refuses every operation after a restart, and is
// still released; releasing it must not destroy a key of a handle made in the new generation
// (the backend hands out the same identifiers again).
TEST_F(AesCbc, StaleHandleAfterRestart)
{
    const int live = kav_int_live_contexts();
    const Bytes key(16, 0x11), block(16, 0x22);
    kav_aes *stale = nullptr;
    ASSERT_EQ(kav_aes_new(key.data(), key.size(), &stale), KAV_OK);
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    ASSERT_EQ(kav_init(), KAV_OK);

    Bytes out(16), st(16);
    EXPECT_EQ(kav_aes_cbc_encrypt(stale, block.data(), 16, out.data()), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_aes_cbc_decrypt(stale, block.data(), 16, out.data()), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_aes_cbc_encrypt(stale, nullptr, 0, nullptr), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_aes_cbc_decrypt(stale, block.data(), 15, out.data()), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_aes_cbc_set_state(stale, block.data()), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_aes_cbc_get_state(stale, st.data()), KAV_ERR_NOT_READY);
    EXPECT_EQ(kav_aes_cbc_set_state(stale, nullptr), KAV_ERR_INVALID_ARGUMENT); // pointers first
    EXPECT_EQ(kav_aes_cbc_get_state(stale, nullptr), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_aes_cbc_encrypt(stale, nullptr, 16, out.data()), KAV_ERR_NOT_READY);
    EXPECT_EQ(to_hex(out), std::string(32, '0'));
    EXPECT_EQ(to_hex(st), std::string(32, '0'));

    Aes fresh(key);
    Bytes want = run(kav_aes_cbc_encrypt, fresh.h, block);
    const size_t keys = backend_keys();
    kav_aes_free(stale);
    EXPECT_EQ(kav_int_live_contexts(), live + 1);
    EXPECT_EQ(backend_keys(), keys);
    ASSERT_EQ(kav_aes_cbc_set_state(fresh.h, Bytes(16).data()), KAV_OK);
    EXPECT_EQ(to_hex(run(kav_aes_cbc_encrypt, fresh.h, block)), to_hex(want));
}

// ---- Allocation failures --------------------------------------------------------------------

TEST_F(AesCbc, AllocationFailuresOfNew)
{
    const Bytes key(32, 0x5A);
    auto op = [&] {
        kav_aes *h = reinterpret_cast<kav_aes *>(&h);
        kav_status st = kav_aes_new(key.data(), key.size(), &h);
        if (st != KAV_OK) {
            EXPECT_EQ(h, nullptr);
        }
        kav_aes_free(h);
        return st;
    };
    // The first key of a freshly started backend also allocates the backend's key store, which
    // it keeps from then on: sweep that shape on a restarted backend each time ...
    ASSERT_EQ(kav_shutdown(), KAV_OK);
    ASSERT_EQ(kav_init(), KAV_OK);
    const int first_points = count_alloc_points(op);
    for (int i = 1; i <= first_points; i++) {
        SCOPED_TRACE("first key, point " + std::to_string(i));
        ASSERT_EQ(kav_shutdown(), KAV_OK);
        ASSERT_EQ(kav_init(), KAV_OK);
        const int live = kav_int_live_contexts();
        kav_int_alloc_fail_at(i);
        EXPECT_EQ(op(), KAV_ERR_MEMORY);
        EXPECT_EQ(kav_int_alloc_fail_pending(), 0);
        kav_int_alloc_fail_at(0);
        EXPECT_EQ(kav_int_live_contexts(), live);
        EXPECT_EQ(backend_keys(), 0u);
    }
    // ... and the steady shape once the store exists.
    EXPECT_GT(sweep_alloc_failures("kav_aes_new", op), 0);
}

// Every failed pass leaves the chaining value as it was.
TEST_F(AesCbc, AllocationFailuresOfPasses)
{
    auto r = read_rsp(pyvectors("ciphers/AES/CBC/CBCMMT128.rsp"), "COUNT").at(4);
    Aes a(from_hex(r.at("KEY")));
    const Bytes iv = from_hex(r.at("IV")), pt = from_hex(r.at("PLAINTEXT"));
    const Bytes ct = from_hex(r.at("CIPHERTEXT"));
    for (bool enc : {true, false}) {
        const char *name = enc ? "kav_aes_cbc_encrypt" : "kav_aes_cbc_decrypt";
        sweep_alloc_failures(name, [&] {
            EXPECT_EQ(kav_aes_cbc_set_state(a.h, iv.data()), KAV_OK);
            const Bytes &in = enc ? pt : ct;
            Bytes out(in.size());
            kav_status st = (enc ? kav_aes_cbc_encrypt
                                 : kav_aes_cbc_decrypt)(a.h, in.data(), in.size(), out.data());
            if (st == KAV_OK) {
                EXPECT_EQ(to_hex(out), to_hex(enc ? ct : pt));
                EXPECT_EQ(to_hex(a.state()), to_hex(last_block(ct)));
            } else {
                EXPECT_EQ(to_hex(a.state()), to_hex(iv)) << name << " moved the chaining value";
            }
            return st;
        });
    }
}

} // namespace
