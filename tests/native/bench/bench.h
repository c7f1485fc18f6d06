// What the benchmark's files share: the registry of kavelin/backend pairs whose ratios main()
// prints after the run, and the small helpers of the benchmark bodies.
#ifndef KAV_BENCH_H
#define KAV_BENCH_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kav_bench
{

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 31);
    return b;
}

// Stops the benchmark with a message when a call fails: a failing call would be timed as fast.
inline bool failed(benchmark::State &st, long status, const char *what)
{
    if (status == 0) return false;
    st.SkipWithError(what);
    return true;
}

// The aim for a pair's ratio kavelin/backend: at most limit (below it when strict). A limit of 0
// is no aim: the ratio is printed without a verdict.
struct Aim {
    double limit = 0;
    bool strict = false;
};

using BenchFn = std::function<void(benchmark::State &)>;

// The two benchmarks of a pair, for settings beyond the defaults (a fixed iteration count...).
struct PairRuns {
    benchmark::internal::Benchmark *kavelin;
    benchmark::internal::Benchmark *backend;
};

// Registers "op/kavelin" and "op/backend", each run with every arg and reported by the fastest of
// its repetitions, and records the pair for the ratio table with the aim aim_of(arg).
PairRuns add_pair(const std::string &op, BenchFn kav, BenchFn backend,
                  const std::vector<int64_t> &args, std::function<Aim(int64_t)> aim_of);

inline PairRuns add_pair(const std::string &op, BenchFn kav, BenchFn backend,
                         const std::vector<int64_t> &args, Aim aim)
{
    return add_pair(op, std::move(kav), std::move(backend), args, [aim](int64_t) { return aim; });
}

// The public-key pairs (pkey_bench.cpp). Makes their keys, so the library must be running.
void add_pkey_pairs();

} // namespace kav_bench

#endif // KAV_BENCH_H
