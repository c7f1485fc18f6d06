// Shared helpers of the native test suite: a fixture that runs the library and checks that a
// test leaves nothing behind, the locations of the published vectors, a reader for NIST
// response files, and the allocation-failure sweep.
#ifndef KAV_TEST_SUPPORT_H
#define KAV_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>

#include <filesystem>
#endif

#include "kav.h"
#include "kav_int.h"
#include "../../src/backend/backend.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace kavtest
{

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(const std::string &hex)
{
    Bytes out;
    std::string h;
    for (char c : hex) {
        if (!isspace(static_cast<unsigned char>(c))) h.push_back(c);
    }
    if (h.size() % 2 != 0) throw std::runtime_error("odd hex length: " + hex);
    for (size_t i = 0; i < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}
inline std::string to_hex(const Bytes &b)
{
    return to_hex(b.data(), b.size());
}

// Whether every byte is v: a wiped buffer (0) or one left untouched (its fill pattern).
inline bool all(const uint8_t *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}
inline bool all(const Bytes &b, uint8_t v)
{
    return all(b.data(), b.size(), v);
}

// DER for hand-built fixtures: a length, an element (tag and content), parts joined.
inline Bytes der_len(size_t n)
{
    if (n < 128) return {static_cast<uint8_t>(n)};
    if (n < 256) return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
inline Bytes tlv(uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    Bytes l = der_len(content.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes bytes_of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Where the published vectors live. A missing file is a failure, never a silent skip.
inline std::string pyvectors(const std::string &rel)
{
    return std::string(KAV_PY_VECTORS) + "/" + rel;
}
// The project's own copies of vectors that no Debian package carries (tests/native/vectors).
inline std::string own_vectors(const std::string &rel)
{
    return std::string(KAV_OWN_VECTORS) + "/" + rel;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "vector file missing: " << path;
        throw std::runtime_error("vector file missing: " + path);
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One record of a NIST response (.rsp) file: its "KEY = value" lines, upper-cased keys as
// written, plus the bracketed section headers in force ("[ENCRYPT]", "[L = 32]", "[Keylen = 128]")
// and flag lines without '=' (such as "FAIL").
struct RspRecord {
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> section; // "[Keylen = 128]" -> section["Keylen"] = "128"
    std::vector<std::string> section_names;     // "[ENCRYPT]" -> "ENCRYPT"
    std::vector<std::string> flags;             // e.g. "FAIL"
    bool has(const std::string &k) const { return fields.count(k) != 0; }
    const std::string &at(const std::string &k) const { return fields.at(k); }
    bool flag(const std::string &f) const
    {
        for (auto &x : flags)
            if (x == f) return true;
        return false;
    }
};

// Reads a response file into records. A record starts at a line whose key is first_key
// ("COUNT", "Len", ...) and takes every following key line and flag line until the next.
inline std::vector<RspRecord> read_rsp(const std::string &path, const std::string &first_key)
{
    std::istringstream in(read_file(path));
    std::vector<RspRecord> out;
    std::map<std::string, std::string> section;
    std::vector<std::string> names;
    std::string line;
    bool open = false;
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r\n");
        size_t b = s.find_last_not_of(" \t\r\n");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            std::string inner = trim(line.substr(1, line.find(']') - 1));
            size_t eq = inner.find('=');
            if (eq == std::string::npos) {
                // a bare section such as [ENCRYPT] starts a new group of headers
                section.clear();
                names.assign(1, inner);
            } else {
                section[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
            }
            open = false;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            if (open) out.back().flags.push_back(line);
            continue;
        }
        std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
        if (k == first_key) {
            out.emplace_back();
            out.back().section = section;
            out.back().section_names = names;
            open = true;
        }
        if (open) out.back().fields[k] = v;
    }
    if (out.empty()) ADD_FAILURE() << "no records in " << path;
    return out;
}

// What this processor offers, read independently of the library: the AES path the backend
// should report ("aesni", "aesce" or "software"), and the digests it has instructions for.
inline std::string cpu_aes_path()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") ? "aesni" : "software";
#elif defined(__aarch64__) && defined(__linux__)
    const unsigned long aes = 1ul << 3, asimd = 1ul << 1; // HWCAP_AES, HWCAP_ASIMD
    return (getauxval(AT_HWCAP) & (aes | asimd)) == (aes | asimd) ? "aesce" : "software";
#else
    return "software";
#endif
}

inline std::vector<kav_alg> cpu_accelerated_digests()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7) return {};
    __cpuid_count(7, 0, a, b, c, d);
    std::vector<kav_alg> algs;
    if ((b >> 29) & 1) algs = {KAV_ALG_SHA1, KAV_ALG_SHA256}; // the SHA extensions
    // AVX2, BMI1 and BMI2 (leaf 7, EBX bits 5, 3 and 8), with the YMM state enabled by the
    // operating system: the backend's SHA-384 and SHA-512 code.
    const unsigned avx2_bmi = (1u << 3) | (1u << 5) | (1u << 8);
    const unsigned osxsave_avx = (1u << 27) | (1u << 28);
    unsigned a1, b1, c1, d1;
    if ((b & avx2_bmi) == avx2_bmi && __get_cpuid(1, &a1, &b1, &c1, &d1) &&
        (c1 & osxsave_avx) == osxsave_avx) {
        unsigned xcr0_lo, xcr0_hi;
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        if ((xcr0_lo & 6) == 6) {
            algs.push_back(KAV_ALG_SHA384);
            algs.push_back(KAV_ALG_SHA512);
        }
    }
    return algs;
#elif defined(__aarch64__) && defined(__linux__)
    if (getauxval(AT_HWCAP) & (1ul << 6)) return {KAV_ALG_SHA256}; // HWCAP_SHA2
    return {};
#else
    return {};
#endif
}

// Number of volatile keys the backend holds now.
inline size_t backend_keys()
{
    mbedtls_psa_stats_t st;
    mbedtls_psa_get_stats(&st);
    return st.MBEDTLS_PRIVATE(volatile_slots);
}

// The library is running for the test, and the test leaves behind no live handle, no backend
// key and no armed fault. With KAV_TEST_PORTABLE=1 in the environment the backend runs its
// portable code instead of the x86 or Armv8-A code chosen at run time, and with
// KAV_TEST_PORTABLE=2 the first accelerated code without the forms above it (the SSE form of the
// AES-NI code, not the AVX form); ctest runs the symmetric suites each way.
class KavTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // 1: the portable code; 2: the first accelerated code without the forms above it.
        const char *portable = std::getenv("KAV_TEST_PORTABLE");
        const std::string path = portable != nullptr ? portable : "";
        kav_int_backend_portable(path == "1" ? 1 : path == "2" ? 2 : 0);
        ASSERT_EQ(kav_init(), KAV_OK);
        live_ = kav_int_live_contexts();
        keys_ = backend_keys();
    }
    void TearDown() override
    {
        EXPECT_EQ(kav_int_live_contexts(), live_) << "a handle was left alive";
        EXPECT_EQ(backend_keys(), keys_) << "a backend key was left behind";
        EXPECT_EQ(kav_int_alloc_fail_pending(), 0);
        kav_int_alloc_fail_at(0);
        kav_int_random_fail(0);
        kav_int_backend_portable(0);
        while (kav_int_ready())
            kav_shutdown();
    }
    int live_ = 0;
    size_t keys_ = 0;
};

// The comparisons of the backend's x86 code with its portable code (kav_int_backend_portable):
// random inputs from a fixed seed (KAV_TEST_SEED overrides it, and the test records it), so a
// failure can be replayed; the switch is off again after each test.
class PathsTest : public KavTest
{
  protected:
    static uint64_t seed()
    {
        const char *s = std::getenv("KAV_TEST_SEED");
        return s != nullptr ? std::strtoull(s, nullptr, 10) : 20240611u;
    }
    void SetUp() override
    {
        KavTest::SetUp();
        RecordProperty("seed", std::to_string(seed_));
    }
    void TearDown() override
    {
        kav_int_backend_portable(0);
        KavTest::TearDown();
    }
    size_t uniform(size_t lo, size_t hi)
    {
        return std::uniform_int_distribution<size_t>(lo, hi)(g_);
    }

    const uint64_t seed_ = seed();
    std::mt19937_64 g_{seed_};
};

// Runs f on one path of the backend and hands back its result: 0 (or false) the code chosen at
// run time, 1 (or true) the portable code, 2 the first accelerated code without the forms above
// it (kav_int_backend_portable).
template <class F> auto on_path(int portable, F f)
{
    kav_int_backend_portable(portable);
    auto r = f();
    kav_int_backend_portable(0);
    return r;
}

// One-shot digest of msg (the test fails on any status but KAV_OK).
inline Bytes digest(kav_alg alg, const Bytes &msg)
{
    Bytes out(64);
    size_t n = 0;
    EXPECT_EQ(kav_hash_compute(alg, msg.data(), msg.size(), out.data(), out.size(), &n), KAV_OK);
    out.resize(n);
    return out;
}

// A key handle freed at the end of its scope.
struct FreePkey {
    void operator()(kav_pkey *k) const { kav_pkey_free(k); }
};
using PkeyPtr = std::unique_ptr<kav_pkey, FreePkey>;

// A key's raw export (the test fails on any status but KAV_OK).
inline Bytes export_raw(const kav_pkey *key, int public_only)
{
    Bytes out(4096);
    size_t n = 0;
    EXPECT_EQ(kav_pkey_export(key, public_only, out.data(), out.size(), &n), KAV_OK);
    out.resize(n);
    return out;
}

// The allocation points an operation passes: arm the countdown high, run it, read what is left.
inline int count_alloc_points(const std::function<kav_status()> &op)
{
    const int high = 1 << 30;
    kav_int_alloc_fail_at(high);
    kav_status st = op();
    int left = kav_int_alloc_fail_pending();
    kav_int_alloc_fail_at(0);
    EXPECT_EQ(st, KAV_OK) << "the operation must succeed without injection";
    return high - left;
}

// Makes each allocation point of op fail once in turn. Every run must return KAV_ERR_MEMORY
// (or, where the caller allows it, what `accept` accepts), leave the live-context count and the
// backend's key count unchanged, and disarm the countdown; `after` (if given) checks the state
// after each failed run (say, that an output is wiped); a run without injection must then
// succeed. Returns the number of points swept.
inline int sweep_alloc_failures(const std::string &what, const std::function<kav_status()> &op,
                                const std::function<void(int point)> &after = nullptr,
                                const std::function<bool(kav_status)> &accept = nullptr)
{
    int points = count_alloc_points(op);
    EXPECT_GT(points, 0) << what << ": no allocation point found";
    for (int i = 1; i <= points; i++) {
        int live = kav_int_live_contexts();
        size_t keys = backend_keys();
        kav_int_alloc_fail_at(i);
        kav_status st = op();
        if (accept) {
            EXPECT_TRUE(accept(st)) << what << ": point " << i << " gave " << kav_status_name(st);
        } else {
            EXPECT_EQ(st, KAV_ERR_MEMORY) << what << ": point " << i << " of " << points;
        }
        EXPECT_EQ(kav_int_alloc_fail_pending(), 0) << what << ": point " << i << " not reached";
        kav_int_alloc_fail_at(0);
        EXPECT_EQ(kav_int_live_contexts(), live) << what << ": point " << i;
        EXPECT_EQ(backend_keys(), keys) << what << ": point " << i;
        if (after) after(i);
        EXPECT_EQ(op(), KAV_OK) << what << ": run after point " << i;
    }
    return points;
}

// Makes each allocation point of op fail once in turn, from the first until a run no longer
// reaches the armed point (the operation has fewer points than that). The number of points of a
// randomized operation (blinding, nonces) varies from run to run, so the end is found by running
// rather than by counting beforehand. Every run that reaches its point must give KAV_ERR_MEMORY
// and leave the live-context count and the backend's keys as they were; `after` checks what the
// failed run left in its outputs. Returns the number of points (with a stride, a bound on it).
// With KAV_TEST_SWEEP_STRIDE=N in the environment (the runs under an emulator, where the sweeps
// over RSA operations, with their thousands of points, take the better part of an hour) only
// every Nth point, from the first, is made to fail.
inline int sweep(const std::string &what, const std::function<kav_status()> &op,
                 const std::function<void()> &after = nullptr)
{
    const char *stride_env = std::getenv("KAV_TEST_SWEEP_STRIDE");
    const int stride =
        stride_env != nullptr && std::atoi(stride_env) > 1 ? std::atoi(stride_env) : 1;
    for (int i = 1;; i += stride) {
        const int live = kav_int_live_contexts();
        const size_t keys = backend_keys();
        kav_int_alloc_fail_at(i);
        const kav_status st = op();
        const bool reached = kav_int_alloc_fail_pending() == 0;
        kav_int_alloc_fail_at(0);
        EXPECT_EQ(kav_int_live_contexts(), live) << what << ": point " << i;
        EXPECT_EQ(backend_keys(), keys) << what << ": point " << i;
        if (!reached) {
            EXPECT_EQ(st, KAV_OK) << what << ": the run past the last point";
            EXPECT_GT(i, 1) << what << ": no allocation point";
            return i - 1;
        }
        EXPECT_EQ(st, KAV_ERR_MEMORY) << what << ": point " << i;
        if (st != KAV_ERR_MEMORY) return i;
        if (after) after();
    }
}

#ifndef _WIN32
// ---- A scratch directory for the peer commands (openssl, ssh-keygen, python3) ------------------

// A fresh directory under TMPDIR (or /tmp) for one test's files, removed with its contents at
// the end. Commands run with it as their working directory, so file names are relative.
class Scratch
{
  public:
    Scratch()
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kav-interop-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + templ);
        dir_ = buf.data();
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    void put(const std::string &name, const Bytes &data) const
    {
        std::ofstream f(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data.data()),
                static_cast<std::streamsize>(data.size()));
        if (!f) throw std::runtime_error("cannot write " + name);
    }
    Bytes get(const std::string &name) const
    {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        if (!f) throw std::runtime_error("cannot read " + name);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // Runs a shell command in the directory: its exit status, and its output (stdout and stderr
    // together) in *output.
    int run(const std::string &cmd, std::string *output = nullptr) const
    {
        const std::string full = "cd '" + dir_ + "' && " + cmd + " 2>&1";
        FILE *p = popen(full.c_str(), "r");
        if (p == nullptr) throw std::runtime_error("popen failed: " + cmd);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int status = pclose(p);
        if (output != nullptr) *output = out;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A command that must succeed (the test stops when it does not); its output.
    std::string ok(const std::string &cmd) const
    {
        std::string out;
        if (run(cmd, &out) != 0) throw std::runtime_error("command failed: " + cmd + "\n" + out);
        return out;
    }

  private:
    std::string dir_;
};

#endif // _WIN32

} // namespace kavtest

#endif // KAV_TEST_SUPPORT_H
