// kavelin's C API beside the same work done by direct calls of the backend (PSA), at 64 B, 1 KiB,
// 16 KiB (the size tools/bench-vs-openssl sets beside `openssl speed`) and 1 MiB. Both sides handle keys the same way: a one-shot call that takes a raw key imports
// and destroys a backend key on both sides; the CBC handle's key is imported once, as the
// backend side's is. After the run the ratio kavelin/backend of the CPU time per call is printed
// for every pair, beside the aims (at most 1.03 at 1 MiB, below 1.5 at 64 B); the figures are
// measured, never asserted. The time of a pair member is the fastest of its repetitions: on a
// shared machine other work only ever adds time, so the minimum is the steadiest estimate.
// The public-key pairs, with their own aims, are in pkey_bench.cpp.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backend.h"
#include "bench.h"
#include "kav.h"

namespace kav_bench
{
namespace
{

const std::vector<int64_t> kSizes = {64, 1024, 16384, 1 << 20};
const uint32_t kPbkdf2Iterations = 1000;

void set_bytes(benchmark::State &st)
{
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// ---- Digests ----------------------------------------------------------------------------------

void kav_hash_one_shot(benchmark::State &st, kav_alg alg)
{
    const Bytes data = pattern(st.range(0), 1);
    uint8_t out[64];
    size_t n;
    for (auto _ : st) {
        if (failed(st, kav_hash_compute(alg, data.data(), data.size(), out, sizeof out, &n),
                   "kav_hash_compute"))
            break;
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st);
}

void psa_hash_one_shot(benchmark::State &st, psa_algorithm_t alg)
{
    const Bytes data = pattern(st.range(0), 1);
    uint8_t out[64];
    size_t n;
    for (auto _ : st) {
        if (failed(st, psa_hash_compute(alg, data.data(), data.size(), out, sizeof out, &n),
                   "psa_hash_compute"))
            break;
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st);
}

void kav_hash_stream(benchmark::State &st)
{
    const Bytes data = pattern(st.range(0), 2);
    uint8_t out[32];
    size_t n;
    for (auto _ : st) {
        kav_hash *h = nullptr;
        kav_status s = kav_hash_new(KAV_ALG_SHA256, &h);
        if (s == KAV_OK) s = kav_hash_update(h, data.data(), data.size());
        if (s == KAV_OK) s = kav_hash_finish(h, out, sizeof out, &n);
        kav_hash_free(h);
        if (failed(st, s, "kav_hash_new/update/finish")) break;
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st);
}

void psa_hash_stream(benchmark::State &st)
{
    const Bytes data = pattern(st.range(0), 2);
    uint8_t out[32];
    size_t n;
    for (auto _ : st) {
        psa_hash_operation_t op = PSA_HASH_OPERATION_INIT;
        psa_status_t s = psa_hash_setup(&op, PSA_ALG_SHA_256);
        if (s == PSA_SUCCESS) s = psa_hash_update(&op, data.data(), data.size());
        if (s == PSA_SUCCESS) s = psa_hash_finish(&op, out, sizeof out, &n);
        psa_hash_abort(&op);
        if (failed(st, s, "psa_hash_setup/update/finish")) break;
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st);
}

// ---- HMAC-SHA-256, a key imported per call on both sides ----------------------------------------

void kav_hmac_one_shot(benchmark::State &st)
{
    const Bytes key = pattern(32, 3), data = pattern(st.range(0), 4);
    uint8_t out[32];
    size_t n;
    for (auto _ : st) {
        if (failed(st,
                   kav_hmac_compute(KAV_ALG_SHA256, key.data(), key.size(), data.data(),
                                    data.size(), out, sizeof out, &n),
                   "kav_hmac_compute"))
            break;
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st);
}

void psa_hmac_one_shot(benchmark::State &st)
{
    const Bytes key = pattern(32, 3), data = pattern(st.range(0), 4);
    const psa_algorithm_t alg = PSA_ALG_HMAC(PSA_ALG_SHA_256);
    uint8_t out[32];
    size_t n;
    for (auto _ : st) {
        psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attr, PSA_KEY_TYPE_HMAC);
        psa_set_key_usage_flags(&attr, PSA_KEY_USAGE_SIGN_MESSAGE);
        psa_set_key_algorithm(&attr, alg);
        psa_key_id_t id = PSA_KEY_ID_NULL;
        psa_status_t s = psa_import_key(&attr, key.data(), key.size(), &id);
        psa_reset_key_attributes(&attr);
        if (s == PSA_SUCCESS)
            s = psa_mac_compute(id, alg, data.data(), data.size(), out, sizeof out, &n);
        psa_destroy_key(id);
        if (failed(st, s, "psa_import_key/psa_mac_compute")) break;
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st);
}

// ---- AES-256-CBC encryption and decryption, the key imported once on both sides --------------

void kav_cbc(benchmark::State &st, bool decrypt)
{
    const Bytes key = pattern(32, 5), iv = pattern(16, 6), in = pattern(st.range(0), 7);
    Bytes out(in.size());
    kav_aes *h = nullptr;
    if (failed(st, kav_aes_new(key.data(), key.size(), &h), "kav_aes_new")) return;
    kav_aes_cbc_set_state(h, iv.data());
    for (auto _ : st) {
        if (failed(st,
                   decrypt ? kav_aes_cbc_decrypt(h, in.data(), in.size(), out.data())
                           : kav_aes_cbc_encrypt(h, in.data(), in.size(), out.data()),
                   "kav_aes_cbc_encrypt/decrypt"))
            break;
        benchmark::DoNotOptimize(out.data());
    }
    kav_aes_free(h);
    set_bytes(st);
}

void psa_cbc(benchmark::State &st, bool decrypt)
{
    const Bytes key = pattern(32, 5), iv = pattern(16, 6), in = pattern(st.range(0), 7);
    Bytes out(in.size());
    psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attr, PSA_KEY_TYPE_AES);
    psa_set_key_usage_flags(&attr, PSA_KEY_USAGE_ENCRYPT | PSA_KEY_USAGE_DECRYPT);
    psa_set_key_algorithm(&attr, PSA_ALG_CBC_NO_PADDING);
    psa_key_id_t id = PSA_KEY_ID_NULL;
    psa_status_t s = psa_import_key(&attr, key.data(), key.size(), &id);
    psa_reset_key_attributes(&attr);
    if (failed(st, s, "psa_import_key")) return;
    for (auto _ : st) {
        psa_cipher_operation_t op = PSA_CIPHER_OPERATION_INIT;
        size_t n1 = 0, n2 = 0;
        s = decrypt ? psa_cipher_decrypt_setup(&op, id, PSA_ALG_CBC_NO_PADDING)
                    : psa_cipher_encrypt_setup(&op, id, PSA_ALG_CBC_NO_PADDING);
        if (s == PSA_SUCCESS) s = psa_cipher_set_iv(&op, iv.data(), iv.size());
        if (s == PSA_SUCCESS)
            s = psa_cipher_update(&op, in.data(), in.size(), out.data(), out.size(), &n1);
        if (s == PSA_SUCCESS) s = psa_cipher_finish(&op, out.data() + n1, out.size() - n1, &n2);
        if (s != PSA_SUCCESS) psa_cipher_abort(&op);
        if (failed(st, s, "psa_cipher_*")) break;
        benchmark::DoNotOptimize(out.data());
    }
    psa_destroy_key(id);
    set_bytes(st);
}

// ---- AES-128-GCM with 16 bytes of associated data, a key imported per call on both sides -------

void kav_gcm(benchmark::State &st)
{
    const Bytes key = pattern(16, 8), nonce = pattern(12, 9), aad = pattern(16, 10);
    const Bytes in = pattern(st.range(0), 11);
    Bytes out(in.size());
    uint8_t tag[16];
    for (auto _ : st) {
        if (failed(st,
                   kav_aead_encrypt(KAV_ALG_AES_GCM, key.data(), key.size(), nonce.data(),
                                    nonce.size(), aad.data(), aad.size(), in.data(), in.size(),
                                    out.data(), tag, sizeof tag),
                   "kav_aead_encrypt"))
            break;
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    set_bytes(st);
}

void psa_gcm(benchmark::State &st)
{
    const Bytes key = pattern(16, 8), nonce = pattern(12, 9), aad = pattern(16, 10);
    const Bytes in = pattern(st.range(0), 11);
    Bytes out(in.size());
    uint8_t tag[16];
    for (auto _ : st) {
        psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
        psa_set_key_type(&attr, PSA_KEY_TYPE_AES);
        psa_set_key_usage_flags(&attr, PSA_KEY_USAGE_ENCRYPT | PSA_KEY_USAGE_DECRYPT);
        psa_set_key_algorithm(&attr, PSA_ALG_GCM);
        psa_key_id_t id = PSA_KEY_ID_NULL;
        psa_status_t s = psa_import_key(&attr, key.data(), key.size(), &id);
        psa_reset_key_attributes(&attr);
        psa_aead_operation_t op = PSA_AEAD_OPERATION_INIT;
        size_t n1 = 0, n2 = 0, tag_len = 0;
        if (s == PSA_SUCCESS) s = psa_aead_encrypt_setup(&op, id, PSA_ALG_GCM);
        if (s == PSA_SUCCESS) s = psa_aead_set_nonce(&op, nonce.data(), nonce.size());
        if (s == PSA_SUCCESS) s = psa_aead_update_ad(&op, aad.data(), aad.size());
        if (s == PSA_SUCCESS)
            s = psa_aead_update(&op, in.data(), in.size(), out.data(), out.size(), &n1);
        if (s == PSA_SUCCESS)
            s = psa_aead_finish(&op, out.data() + n1, out.size() - n1, &n2, tag, sizeof tag,
                                &tag_len);
        if (s != PSA_SUCCESS) psa_aead_abort(&op);
        psa_destroy_key(id);
        if (failed(st, s, "psa_import_key/psa_aead_*")) break;
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    set_bytes(st);
}

// ---- PBKDF2-HMAC-SHA-256, a fixed iteration count; the argument is the output length ----------

void kav_pbkdf2(benchmark::State &st)
{
    const Bytes pw = pattern(16, 12), salt = pattern(16, 13);
    Bytes out(st.range(0));
    for (auto _ : st) {
        if (failed(st,
                   kav_pbkdf2_hmac(KAV_ALG_SHA256, pw.data(), pw.size(), salt.data(), salt.size(),
                                   kPbkdf2Iterations, out.data(), out.size()),
                   "kav_pbkdf2_hmac"))
            break;
        benchmark::DoNotOptimize(out.data());
    }
}

void psa_pbkdf2(benchmark::State &st)
{
    const Bytes pw = pattern(16, 12), salt = pattern(16, 13);
    Bytes out(st.range(0));
    for (auto _ : st) {
        psa_key_derivation_operation_t op = PSA_KEY_DERIVATION_OPERATION_INIT;
        psa_status_t s = psa_key_derivation_setup(&op, PSA_ALG_PBKDF2_HMAC(PSA_ALG_SHA_256));
        if (s == PSA_SUCCESS)
            s = psa_key_derivation_input_integer(&op, PSA_KEY_DERIVATION_INPUT_COST,
                                                 kPbkdf2Iterations);
        if (s == PSA_SUCCESS)
            s = psa_key_derivation_input_bytes(&op, PSA_KEY_DERIVATION_INPUT_SALT, salt.data(),
                                               salt.size());
        if (s == PSA_SUCCESS)
            s = psa_key_derivation_input_bytes(&op, PSA_KEY_DERIVATION_INPUT_PASSWORD, pw.data(),
                                               pw.size());
        if (s == PSA_SUCCESS) s = psa_key_derivation_output_bytes(&op, out.data(), out.size());
        psa_key_derivation_abort(&op);
        if (failed(st, s, "psa_key_derivation_*")) break;
        benchmark::DoNotOptimize(out.data());
    }
}

// ---- Pairs and the ratio report -----------------------------------------------------------------

struct Pair {
    std::string op;
    int64_t arg;
    Aim aim;
};
std::vector<Pair> pairs;

double fastest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The aims of the symmetric pairs, whose argument is the input size.
Aim size_aim(int64_t size)
{
    if (size == (1 << 20)) return {1.03, false};
    if (size == 64) return {1.5, true};
    return {};
}

// The console output as usual, and the CPU time per call of every run kept for the ratios: the
// "min" aggregate when repetitions were asked for, else the fastest of the runs seen.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            std::string key = r.run_name.function_name + "/" + r.run_name.args;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "min") min_[key] = r.GetAdjustedCPUTime();
            } else {
                samples_[key].push_back(r.GetAdjustedCPUTime());
            }
        }
    }

    void print_ratios()
    {
        std::printf("\nkavelin / backend, CPU time per call, fastest repetition (measured, not "
                    "asserted; size: bytes, or key bits for the public-key pairs)\n");
        std::printf("%-20s %10s %14s %14s %8s  %s\n", "operation", "size", "kavelin (us)",
                    "backend (us)", "ratio", "aim");
        for (const Pair &p : pairs) {
            std::string arg = std::to_string(p.arg);
            double k = time_of(p.op + "/kavelin/" + arg), b = time_of(p.op + "/backend/" + arg);
            if (k <= 0 || b <= 0) continue; // filtered out, or failed (reported above)
            double ratio = k / b;
            char aim[32] = "";
            if (p.aim.limit > 0) {
                bool met = p.aim.strict ? ratio < p.aim.limit : ratio <= p.aim.limit;
                std::snprintf(aim, sizeof aim, "%s (%s %.2f)", met ? "met" : "MISSED",
                              p.aim.strict ? "<" : "<=", p.aim.limit);
            }
            std::printf("%-20s %10s %14.3f %14.3f %8.3f  %s\n", p.op.c_str(), arg.c_str(), k, b,
                        ratio, aim);
        }
    }

  private:
    double time_of(const std::string &key)
    {
        auto m = min_.find(key);
        if (m != min_.end()) return m->second;
        auto s = samples_.find(key);
        return s == samples_.end() ? 0 : fastest(s->second);
    }
    std::map<std::string, double> min_;
    std::map<std::string, std::vector<double>> samples_;
};

} // namespace

PairRuns add_pair(const std::string &op, BenchFn kav, BenchFn backend,
                  const std::vector<int64_t> &args, std::function<Aim(int64_t)> aim_of)
{
    auto *k = benchmark::RegisterBenchmark((op + "/kavelin").c_str(), std::move(kav));
    auto *b = benchmark::RegisterBenchmark((op + "/backend").c_str(), std::move(backend));
    for (auto *x : {k, b})
        x->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
    for (int64_t a : args) {
        k->Arg(a);
        b->Arg(a);
        pairs.push_back({op, a, aim_of(a)});
    }
    return {k, b};
}

} // namespace kav_bench

int main(int argc, char **argv)
{
    using namespace kav_bench;
    if (kav_init() != KAV_OK) {
        std::fprintf(stderr, "kav_init failed\n");
        return 1;
    }
    add_pair(
        "sha256_compute", [](benchmark::State &st) { kav_hash_one_shot(st, KAV_ALG_SHA256); },
        [](benchmark::State &st) { psa_hash_one_shot(st, PSA_ALG_SHA_256); }, kSizes, size_aim);
    add_pair(
        "sha384_compute", [](benchmark::State &st) { kav_hash_one_shot(st, KAV_ALG_SHA384); },
        [](benchmark::State &st) { psa_hash_one_shot(st, PSA_ALG_SHA_384); }, kSizes, size_aim);
    add_pair(
        "sha512_compute", [](benchmark::State &st) { kav_hash_one_shot(st, KAV_ALG_SHA512); },
        [](benchmark::State &st) { psa_hash_one_shot(st, PSA_ALG_SHA_512); }, kSizes, size_aim);
    add_pair("sha256_stream", kav_hash_stream, psa_hash_stream, kSizes, size_aim);
    add_pair("hmac_sha256", kav_hmac_one_shot, psa_hmac_one_shot, kSizes, size_aim);
    for (bool decrypt : {false, true}) {
        add_pair(
            decrypt ? "aes256_cbc_dec" : "aes256_cbc_enc",
            [decrypt](benchmark::State &st) { kav_cbc(st, decrypt); },
            [decrypt](benchmark::State &st) { psa_cbc(st, decrypt); }, kSizes, size_aim);
    }
    add_pair("aes128_gcm_enc", kav_gcm, psa_gcm, kSizes, size_aim);
    // The argument of PBKDF2 is the output length: no size aim applies.
    add_pair("pbkdf2", kav_pbkdf2, psa_pbkdf2, {32, 64}, Aim{});
    add_pkey_pairs();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    kav_shutdown();
    return 0;
}
