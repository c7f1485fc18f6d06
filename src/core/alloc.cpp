// The backend's allocator hooks: every backend allocation is an allocation point of the
// fault-injection countdown, is counted in the statistics and, while the residue watch is armed,
// is searched at its release for a secret that should have been wiped.
#include <stdlib.h>
#include <string.h>

#include "../backend/backend.h"
#include "fault.h"
#include "kav_int.h"

namespace
{

struct Stats {
    double calls, total, largest;
};
Stats g_stats;

struct WatchEntry {
    void *block;
    size_t size;
};
constexpr size_t kWatchCapacity = 4096;

struct Watch {
    int armed;
    const unsigned char *needle;
    size_t needle_len;
    WatchEntry table[kWatchCapacity]; // fixed: the hooks never allocate for themselves
    size_t count;
    int overflow;
    int hits;
};
Watch g_watch;

bool contains_needle(const unsigned char *block, size_t size)
{
    const size_t len = g_watch.needle_len;
    if (len == 0 || size < len) return false;
    for (size_t off = 0; off <= size - len; off++) {
        if (memcmp(block + off, g_watch.needle, len) == 0) return true;
    }
    return false;
}

void watch_release(void *ptr)
{
    // Newest first: most blocks die soon after they are born.
    for (size_t i = g_watch.count; i-- > 0;) {
        if (g_watch.table[i].block != ptr) continue;
        if (contains_needle(static_cast<const unsigned char *>(ptr), g_watch.table[i].size)) {
            g_watch.hits++;
        }
        g_watch.table[i] = g_watch.table[g_watch.count - 1];
        g_watch.count--;
        return;
    }
}

void watch_reset_table()
{
    g_watch.count = 0;
    g_watch.overflow = 0;
    g_watch.hits = 0;
}

} // namespace

extern "C" void *kav_int_calloc(size_t count, size_t size)
{
    // A request for nothing that is refused is not a memory failure worth reporting.
    const bool nonempty = count != 0 && size != 0;
    if (kav::core::alloc_point_fails()) {
        if (nonempty) kav::core::memory_failed();
        return nullptr;
    }
    void *block = calloc(count, size);
    if (block == nullptr) {
        if (nonempty) kav::core::memory_failed();
        return nullptr;
    }
    const double bytes = static_cast<double>(count) * static_cast<double>(size);
    g_stats.calls += 1;
    g_stats.total += bytes;
    if (bytes > g_stats.largest) g_stats.largest = bytes;
    if (g_watch.armed) {
        if (g_watch.count == kWatchCapacity) {
            g_watch.overflow = 1;
        } else {
            g_watch.table[g_watch.count++] = WatchEntry{block, count * size};
        }
    }
    return block;
}

extern "C" void kav_int_free(void *ptr)
{
    if (g_watch.armed && ptr != nullptr) watch_release(ptr);
    free(ptr);
}

extern "C" void kav_int_alloc_stats(double out[3])
{
    out[0] = g_stats.calls;
    out[1] = g_stats.total;
    out[2] = g_stats.largest;
    g_stats = Stats{};
}

extern "C" void kav_int_residue_arm(const void *needle, size_t len)
{
    watch_reset_table();
    g_watch.needle = static_cast<const unsigned char *>(needle);
    g_watch.needle_len = len;
    g_watch.armed = 1;
}

extern "C" int kav_int_residue_disarm(void)
{
    g_watch.armed = 0;
    g_watch.needle = nullptr;
    g_watch.needle_len = 0;
    g_watch.count = 0;
    return g_watch.overflow ? -1 : g_watch.hits;
}

extern "C" int kav_int_residue_control(void)
{
    static const char kNeedle[] = "kavelin residue control";
    const size_t len = sizeof kNeedle - 1; // 23 bytes, without the terminating zero

    kav_int_residue_arm(kNeedle, len);
    if (unsigned char *b = static_cast<unsigned char *>(kav_int_calloc(1, 64))) {
        memcpy(b + 7, kNeedle, len);
        kav_int_free(b); // left unwiped: must be found
    }
    const int first = g_watch.overflow ? -1 : g_watch.hits;
    watch_reset_table();

    if (unsigned char *b = static_cast<unsigned char *>(kav_int_calloc(1, 64))) {
        memcpy(b + 7, kNeedle, len);
        mbedtls_platform_zeroize(b, 64); // wiped: must not be found
        kav_int_free(b);
    }
    const int overflowed = g_watch.overflow;
    const int hits = kav_int_residue_disarm();
    const int second = overflowed ? -10 : hits * 10;
    return first + second;
}
