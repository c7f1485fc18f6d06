// The core runtime: statuses, lifecycle and information record, registry, handles and fault
// injection, the backend's allocator and random hooks, buffer utilities.
#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "support.h"

using namespace kavtest;

namespace
{

// Whether a block is a mapping of its own (not from the C heap), and whether the mapping that
// held one has gone back to the system, as each system tells it.
#if defined(_WIN32)
bool own_mapping(const void *p)
{
    MEMORY_BASIC_INFORMATION m;
    return VirtualQuery(p, &m, sizeof m) != 0 && m.AllocationBase == p && m.State == MEM_COMMIT;
}
bool mapping_released(const void *p)
{
    MEMORY_BASIC_INFORMATION m;
    return VirtualQuery(p, &m, sizeof m) != 0 && m.State == MEM_FREE;
}
#else
bool own_mapping(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) % (2 << 20) == 0; // the C heap never aligns to 2 MiB
}
bool mapping_released(const void *p)
{
    unsigned char resident[1];
    errno = 0;
    return mincore(const_cast<void *>(p), 4096, resident) == -1 && errno == ENOMEM;
}
#endif

TEST(Status, NamesMessagesAndBackendMapping)
{
    const char *names[] = {
        "KAV_OK",           "KAV_ERR_INVALID_ARGUMENT", "KAV_ERR_UNSUPPORTED", "KAV_ERR_BAD_LENGTH",
        "KAV_ERR_OVERLAP",  "KAV_ERR_MEMORY",           "KAV_ERR_BACKEND",     "KAV_ERR_ABI",
        "KAV_ERR_INTERNAL", "KAV_ERR_NOT_READY",        "KAV_ERR_ENTROPY",     "KAV_ERR_AUTH"};
    for (int i = 0; i < 12; i++)
        EXPECT_STREQ(kav_status_name(i), names[i]);
    EXPECT_STREQ(kav_status_string(KAV_ERR_NOT_READY),
                 "the library is not initialised; call kav_init() first");
    EXPECT_STREQ(kav_status_string(KAV_ERR_AUTH),
                 "authentication failed; no plaintext was released");
    for (int bad : {12, -1, INT_MAX, INT_MIN}) {
        EXPECT_STREQ(kav_status_name(bad), "KAV_ERR_UNKNOWN") << bad;
        EXPECT_STREQ(kav_status_string(bad), "unknown status") << bad;
    }

    const struct {
        int psa;
        kav_status kav;
    } map[] = {
        {0, KAV_OK},
        {-134, KAV_ERR_UNSUPPORTED},
        {-135, KAV_ERR_INVALID_ARGUMENT},
        {-137, KAV_ERR_INTERNAL},
        {-138, KAV_ERR_BAD_LENGTH},
        {-141, KAV_ERR_MEMORY},
        {-148, KAV_ERR_ENTROPY},
        {-133, KAV_ERR_BACKEND},
        {-132, KAV_ERR_BACKEND},
        {-149, KAV_ERR_BACKEND},
        {-151, KAV_ERR_BACKEND},
        {5, KAV_ERR_BACKEND},
    };
    for (auto &m : map)
        EXPECT_EQ(kav_int_from_psa(m.psa), m.kav) << m.psa;
}

TEST(Lifecycle, CountGenerationAndReadiness)
{
    ASSERT_FALSE(kav_int_ready());
    const int g0 = kav_int_generation();
    EXPECT_EQ(kav_shutdown(), KAV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_generation(), g0);

    uint8_t b[8];
    EXPECT_EQ(kav_random_bytes(b, sizeof b), KAV_ERR_NOT_READY);

    ASSERT_EQ(kav_init(), KAV_OK);
    ASSERT_EQ(kav_init(), KAV_OK);
    EXPECT_TRUE(kav_int_current(g0));
    ASSERT_EQ(kav_shutdown(), KAV_OK); // inner reference only: still running, same generation
    EXPECT_TRUE(kav_int_ready());
    EXPECT_EQ(kav_int_generation(), g0);
    EXPECT_TRUE(kav_int_current(g0));

    ASSERT_EQ(kav_shutdown(), KAV_OK); // last reference: stopped, new generation
    EXPECT_FALSE(kav_int_ready());
    EXPECT_EQ(kav_int_generation(), g0 + 1);
    EXPECT_FALSE(kav_int_current(g0 + 1)); // stopped: nothing is current

    // The backend really restarts after being stopped.
    ASSERT_EQ(kav_init(), KAV_OK);
    EXPECT_TRUE(kav_int_current(g0 + 1));
    EXPECT_FALSE(kav_int_current(g0)); // a stamp from before the stop stays stale for good
    EXPECT_EQ(psa_generate_random(b, sizeof b), PSA_SUCCESS);
    EXPECT_EQ(kav_shutdown(), KAV_OK);
}

// Fills a 64-byte buffer with a pattern, runs kav_get_info with the given size, and reports which
// bytes changed.
struct InfoRun {
    kav_status status;
    alignas(kav_info) unsigned char raw[64];
    kav_info info() const
    {
        kav_info i;
        memcpy(&i, raw, sizeof i);
        return i;
    }
};

InfoRun run_info(uint32_t size)
{
    InfoRun r;
    memset(r.raw, 0xCC, sizeof r.raw);
    memcpy(r.raw, &size, sizeof size);
    r.status = kav_get_info(reinterpret_cast<kav_info *>(r.raw));
    return r;
}

bool untouched(const InfoRun &r, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (r.raw[i] != 0xCC) return false;
    return true;
}

TEST(Info, SizeRulesByteForByte)
{
    // Answers while the library is stopped.
    ASSERT_FALSE(kav_int_ready());
    EXPECT_EQ(kav_get_info(nullptr), KAV_ERR_INVALID_ARGUMENT);

    InfoRun r = run_info(31);
    EXPECT_EQ(r.status, KAV_ERR_ABI);
    EXPECT_TRUE(untouched(r, 4, 64));

    for (uint32_t size : {32u, 35u, 36u, 47u, 48u, 64u}) {
        SCOPED_TRACE(size);
        r = run_info(size);
        ASSERT_EQ(r.status, KAV_OK);
        kav_info i = r.info();
        EXPECT_EQ(i.struct_size, size);
        EXPECT_EQ(i.abi_version, 1u);
        EXPECT_STREQ(i.backend_name, "Mbed TLS");
        // The version of the backend actually linked, as it reports itself.
        char linked[16] = {};
        mbedtls_version_get_string(linked);
        EXPECT_STREQ(i.backend_version, linked);
        EXPECT_STREQ(i.random_backend, KAV_RANDOM_NAME); // the source this build chose
        if (size < 36) {
            EXPECT_TRUE(untouched(r, 32, 64));
            continue;
        }
        EXPECT_TRUE(untouched(r, 36, 40)); // padding is never written
        if (size < 48) {
            EXPECT_TRUE(untouched(r, 40, 64));
            continue;
        }
        EXPECT_TRUE(untouched(r, 48, 64)); // nothing past the record
        // Consistent with what the processor offers.
        const std::string path = cpu_aes_path();
        EXPECT_EQ(i.hardware_acceleration, path != "software" ? 1u : 0u);
        EXPECT_STREQ(i.aes_implementation, path.c_str());
    }
    // With the portable code forced, the record says so.
    kav_int_backend_portable(1);
    r = run_info(48);
    kav_int_backend_portable(0);
    ASSERT_EQ(r.status, KAV_OK);
    EXPECT_EQ(r.info().hardware_acceleration, 0u);
    EXPECT_STREQ(r.info().aes_implementation, "software");
}

TEST(Registry, IdentifiersNamesSizes)
{
    const struct {
        kav_alg id;
        const char *name;
        size_t size;
        uint32_t psa;
    } known[] = {
        {1, "sha1", 20, PSA_ALG_SHA_1},
        {2, "sha256", 32, PSA_ALG_SHA_256},
        {3, "sha384", 48, PSA_ALG_SHA_384},
        {4, "sha512", 64, PSA_ALG_SHA_512},
        {96, "aes-gcm", 0, 0},
        {97, "rsa-oaep", 0, 0},
        {98, "rsa-pkcs1v15-crypt", 0, 0},
        {192, "rsa", 0, 0},
        {193, "p256", 0, 0},
        {194, "p384", 0, 0},
        {195, "p521", 0, 0},
        {196, "x25519", 0, 0},
        {197, "ecdh", 0, 0},
        {224, "rsa-pkcs1v15-sign", 0, 0},
        {225, "rsa-pss", 0, 0},
        {226, "ecdsa", 0, 0},
        {227, "ecdsa-deterministic", 0, 0},
        {228, "rsa-pss-any-salt", 0, 0},
    };
    for (auto &k : known) {
        SCOPED_TRACE(k.name);
        EXPECT_STREQ(kav_alg_name(k.id), k.name);
        EXPECT_EQ(kav_alg_by_name(k.name), k.id);
        EXPECT_EQ(kav_alg_size(k.id), k.size);
        EXPECT_EQ(kav_alg_available(k.id), 1);
        EXPECT_EQ(kav_int_psa_hash(k.id), k.psa);
        EXPECT_EQ(kav_int_digest_available(k.id), k.psa != 0);
    }
    for (kav_alg bad : {0u, 5u, 95u, 99u, 100u, 191u, 198u, 223u, 229u}) {
        EXPECT_EQ(kav_alg_name(bad), nullptr) << bad;
        EXPECT_EQ(kav_alg_available(bad), 0) << bad;
        EXPECT_EQ(kav_alg_size(bad), 0u) << bad;
    }
    for (const char *bad : {"", "SHA256", "sha-256", "sha256 ", "aes"})
        EXPECT_EQ(kav_alg_by_name(bad), 0u) << bad;
    EXPECT_EQ(kav_alg_by_name(nullptr), 0u);
}

class Handles : public KavTest
{
};

TEST_F(Handles, LiveCountAndCountdown)
{
    const int live = kav_int_live_contexts();
    void *blocks[5];
    for (auto &b : blocks)
        ASSERT_NE(b = kav_int_handle_new(40), nullptr);
    EXPECT_EQ(kav_int_live_contexts(), live + 5);
    for (auto &b : blocks)
        kav_int_handle_free(b, 40);
    kav_int_handle_free(nullptr, 40);
    EXPECT_EQ(kav_int_live_contexts(), live);

    kav_int_alloc_fail_at(-5);
    EXPECT_EQ(kav_int_alloc_fail_pending(), 0);

    // The third point from now fails, once; the points before and after succeed.
    kav_int_watch();
    kav_int_alloc_fail_at(3);
    EXPECT_EQ(kav_int_step(PSA_SUCCESS), PSA_SUCCESS);
    void *b = kav_int_handle_new(16);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_BACKEND); // nothing failed yet
    EXPECT_EQ(kav_int_handle_new(16), nullptr);
    EXPECT_EQ(kav_int_alloc_fail_pending(), 0);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_MEMORY);
    EXPECT_EQ(kav_int_live_contexts(), live + 1);
    kav_int_handle_free(b, 16);

    // A step that failed by itself at the failing tick keeps its status; no flag is raised.
    kav_int_watch();
    kav_int_alloc_fail_at(1);
    EXPECT_EQ(kav_int_step(PSA_ERROR_INVALID_ARGUMENT), PSA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kav_int_alloc_fail_pending(), 0);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_BACKEND);
    kav_int_alloc_fail_at(1);
    EXPECT_EQ(kav_int_step(PSA_SUCCESS), PSA_ERROR_INSUFFICIENT_MEMORY);
}

TEST_F(Handles, WatchedOrPrecedence)
{
    kav_int_watch();
    kav_int_random_failed();
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_ENTROPY);
    kav_int_alloc_fail_at(1);
    EXPECT_EQ(kav_int_handle_new(8), nullptr); // raises the memory flag too
    EXPECT_EQ(kav_int_watched_or(KAV_OK), KAV_OK);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_MEMORY);
    kav_int_watch();
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_BACKEND);
}

class Hooks : public KavTest
{
};

// The backend really takes its memory from the hooks: a PSA hash copies its input through them,
// and an armed countdown makes that copy fail.
TEST_F(Hooks, BackendAllocatesThroughTheHooks)
{
    double st[3];
    kav_int_alloc_stats(st);
    uint8_t data[100] = {1, 2, 3}, out[32];
    size_t len = 0;
    ASSERT_EQ(psa_hash_compute(PSA_ALG_SHA_256, data, sizeof data, out, sizeof out, &len),
              PSA_SUCCESS);
    kav_int_alloc_stats(st);
    EXPECT_GE(st[0], 1);
    EXPECT_GE(st[1], 100);
    EXPECT_GE(st[2], 100);
    kav_int_alloc_stats(st); // reading resets
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(st[1], 0);
    EXPECT_EQ(st[2], 0);

    kav_int_watch();
    kav_int_alloc_fail_at(1);
    EXPECT_EQ(psa_hash_compute(PSA_ALG_SHA_256, data, sizeof data, out, sizeof out, &len),
              PSA_ERROR_INSUFFICIENT_MEMORY);
    EXPECT_EQ(kav_int_alloc_fail_pending(), 0);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_MEMORY);
    kav_int_alloc_stats(st);
    EXPECT_EQ(st[0], 0) << "a failed allocation changes no statistic";
}

TEST_F(Hooks, StatisticsOfOneAllocation)
{
    double st[3];
    kav_int_alloc_stats(st);
    void *p = kav_int_calloc(3, 8);
    ASSERT_NE(p, nullptr);
    kav_int_free(p);
    kav_int_alloc_stats(st);
    EXPECT_EQ(st[0], 1);
    EXPECT_EQ(st[1], 24);
    EXPECT_EQ(st[2], 24);

    // An injected failure of an empty request raises no flag.
    kav_int_watch();
    kav_int_alloc_fail_at(1);
    EXPECT_EQ(kav_int_calloc(0, 16), nullptr);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_BACKEND);
    kav_int_alloc_fail_at(1);
    EXPECT_EQ(kav_int_calloc(1, 16), nullptr);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_MEMORY);
}

TEST_F(Hooks, ResidueWatch)
{
    EXPECT_EQ(kav_int_residue_control(), 1);

    static const char needle[] = "kavelin residue needle!"; // 23 bytes
    const size_t n = sizeof needle - 1;
    auto put = [&](size_t size, std::initializer_list<size_t> offsets) {
        auto *b = static_cast<unsigned char *>(kav_int_calloc(1, size));
        for (size_t off : offsets)
            memcpy(b + off, needle, n);
        return b;
    };

    // Allocated before arming: released normally, unsearched.
    unsigned char *early = put(64, {0});
    kav_int_residue_arm(needle, n);
    kav_int_free(early);
    unsigned char *small = static_cast<unsigned char *>(kav_int_calloc(1, 10));
    memcpy(small, needle, 10);
    kav_int_free(small);             // shorter than the needle: never a hit
    kav_int_free(put(100, {3, 60})); // twice in one block: one hit
    kav_int_free(put(23, {0}));      // exactly the needle: one hit
    kav_int_free(put(64, {}));       // clean
    const size_t large = (3 << 20) + 5;
    kav_int_free(put(large, {large - n})); // a large block, at its very end: one hit
    EXPECT_EQ(kav_int_residue_disarm(), 3);

    // An empty needle never hits.
    kav_int_residue_arm(needle, 0);
    kav_int_free(put(64, {0}));
    EXPECT_EQ(kav_int_residue_disarm(), 0);

    // More blocks alive than the table holds: overflow.
    static void *blocks[4097];
    kav_int_residue_arm(needle, n);
    for (auto &b : blocks)
        b = kav_int_calloc(1, 1);
    for (auto &b : blocks)
        kav_int_free(b);
    EXPECT_EQ(kav_int_residue_disarm(), -1);
}

// Large blocks (mapped on their own outside the sanitizer builds) are zero-filled and usable to
// their last byte, also with more of them alive than the table of mappings holds, and come back
// zero-filled after the first ones are released.
TEST_F(Hooks, LargeBlocks)
{
    const size_t sizes[] = {512 << 10, (2 << 20) + 1, 3 << 20};
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::vector<unsigned char *> live;
        for (int i = 0; i < 20; i++) {
            const size_t size = sizes[i % 3];
            auto *b = static_cast<unsigned char *>(kav_int_calloc(1, size));
            ASSERT_NE(b, nullptr) << i;
            EXPECT_TRUE(all(b, size, 0)) << i;
            b[0] = b[size - 1] = 0xA5;
            live.push_back(b);
        }
        for (auto *b : live)
            kav_int_free(b);
    }
}

// Outside the sanitizer builds, a released large block of up to 4 MiB is wiped and its mapping
// kept for the next large block; stopping the library unmaps the kept mappings. (Reading the block
// after its release is what shows the wipe: the kept mapping stays readable.)
TEST_F(Hooks, KeptLargeBlocksAreWipedAndReleasedAtStop)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "large blocks come from calloc under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "large blocks come from calloc under AddressSanitizer";
#endif
#endif
    const size_t size = (3 << 20) + 17;
    auto *b = static_cast<unsigned char *>(kav_int_calloc(1, size));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(own_mapping(b)) << "not a mapped block";
    std::memset(b, 0xA5, size);
    kav_int_free(b);
    EXPECT_TRUE(all(b, size, 0)) << "a kept block was not wiped";

    while (kav_int_ready())
        kav_shutdown();
    EXPECT_TRUE(mapping_released(b)) << "a kept mapping outlived the library";
    ASSERT_EQ(kav_init(), KAV_OK);
}

class Random : public KavTest
{
};

TEST_F(Random, FillsExactlyAndReportsFailure)
{
    EXPECT_EQ(kav_random_bytes(nullptr, 0), KAV_OK);
    EXPECT_EQ(kav_random_bytes(nullptr, 16), KAV_ERR_INVALID_ARGUMENT);

    for (size_t len : {1u, 3u, 4u, 5u, 255u, 256u, 257u, 1048577u}) {
        SCOPED_TRACE(len);
        Bytes buf(len + 32, 0x5A);
        ASSERT_EQ(kav_random_bytes(buf.data() + 16, len), KAV_OK);
        for (size_t i = 0; i < 16; i++) {
            ASSERT_EQ(buf[i], 0x5A);
            ASSERT_EQ(buf[16 + len + i], 0x5A);
        }
        if (len >= 16) {
            // Filled to the last byte: no run of 16 filler bytes survives at either end.
            EXPECT_NE(Bytes(buf.begin() + 16, buf.begin() + 32), Bytes(16, 0x5A));
            EXPECT_NE(Bytes(buf.end() - 32, buf.end() - 16), Bytes(16, 0x5A));
        }
    }

    Bytes buf(1000, 0xA5);
    kav_int_random_fail(1);
    EXPECT_EQ(kav_random_bytes(buf.data(), buf.size()), KAV_ERR_ENTROPY);
    EXPECT_EQ(buf, Bytes(1000, 0));
    kav_int_random_fail(0);
    EXPECT_EQ(kav_random_bytes(buf.data(), buf.size()), KAV_OK);
    EXPECT_NE(buf, Bytes(1000, 0));
}

// The backend really draws its randomness through the hook.
TEST_F(Random, BackendDrawsThroughTheHook)
{
    uint8_t b[32];
    kav_int_watch();
    kav_int_random_fail(1);
    EXPECT_EQ(psa_generate_random(b, sizeof b), PSA_ERROR_INSUFFICIENT_ENTROPY);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_ENTROPY);
    kav_int_random_fail(0);
    EXPECT_EQ(psa_generate_random(b, sizeof b), PSA_SUCCESS);

    uint8_t out[8];
    size_t got = 99;
    EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, out, 0, &got), PSA_SUCCESS);
    EXPECT_EQ(got, 0u);
    kav_int_random_fail(1);
    EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, out, sizeof out, &got),
              PSA_ERROR_INSUFFICIENT_ENTROPY);
    EXPECT_EQ(got, 0u);
    kav_int_random_fail(0);

    EXPECT_EQ(kav_int_random_enosys(1), 0);
    int steps[] = {-1, -2};
    EXPECT_EQ(kav_int_random_script(steps, 2), -1);
    EXPECT_EQ(kav_int_random_script(nullptr, 0), -1);
}

TEST(RandomStopped, WipesAndRefuses)
{
    ASSERT_FALSE(kav_int_ready());
    Bytes buf(64, 0xA5);
    EXPECT_EQ(kav_random_bytes(buf.data(), buf.size()), KAV_ERR_NOT_READY);
    EXPECT_EQ(buf, Bytes(64, 0));
    EXPECT_EQ(kav_random_bytes(nullptr, 0), KAV_OK);
}

TEST(Buffers, EqualZeroAndOverlap)
{
    uint8_t a[16], b[16];
    for (int i = 0; i < 16; i++)
        a[i] = b[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(kav_equal(nullptr, nullptr, 0), 1);
    EXPECT_EQ(kav_equal(a, nullptr, 1), 0);
    EXPECT_EQ(kav_equal(nullptr, a, 1), 0);
    EXPECT_EQ(kav_equal(a, b, 16), 1);
    EXPECT_EQ(kav_equal(a, a, 16), 1);
    b[15] ^= 1;
    EXPECT_EQ(kav_equal(a, b, 16), 0);
    EXPECT_EQ(kav_equal(a, b, 15), 1);

    kav_secure_zero(nullptr, 16);
    kav_secure_zero(a, 16);
    EXPECT_EQ(Bytes(a, a + 16), Bytes(16, 0));

    static uint8_t m[64];
    uint8_t *i = m + 24;
    const struct {
        const void *in;
        const void *out;
        size_t n;
        int want;
    } ov[] = {
        {i, i, 16, 0},      {i, i + 1, 16, 1},   {i, i + 16, 16, 0},
        {i, i - 15, 16, 1}, {i, i - 16, 16, 0},  {i, i + 15, 16, 1},
        {i, i + 1, 0, 0},   {nullptr, i, 16, 0}, {i, nullptr, 16, 0},
    };
    for (auto &o : ov) {
        EXPECT_EQ(kav_int_overlaps(o.in, o.out, o.n), o.want)
            << static_cast<const uint8_t *>(o.out) - static_cast<const uint8_t *>(o.in)
            << " n=" << o.n;
    }
    const struct {
        const void *a;
        size_t al;
        const void *b;
        size_t bl;
        int want;
    } sp[] = {
        {i, 4, i, 4, 1},     {i, 4, i + 4, 4, 0},   {i, 5, i + 4, 4, 1},
        {i + 4, 4, i, 4, 0}, {i + 4, 4, i, 5, 1},   {i, 0, i, 4, 0},
        {i, 4, i, 0, 0},     {nullptr, 4, i, 4, 0}, {i, 64, i + 8, 1, 1},
    };
    for (auto &s : sp) {
        EXPECT_EQ(kav_int_spans_overlap(s.a, s.al, s.b, s.bl), s.want)
            << static_cast<const uint8_t *>(s.b) - static_cast<const uint8_t *>(s.a);
    }
}

} // namespace
