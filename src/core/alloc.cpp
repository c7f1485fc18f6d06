// The backend's allocator hooks: every backend allocation is an allocation point of the
// fault-injection countdown, is counted in the statistics and, while the residue watch is armed,
// is searched at its release for a secret that should have been wiped.
//
// Large blocks come from the system's pages on their own (core/platform.h). The backend copies the
// whole input and output of a bulk operation (a 1 MiB slice from R, a whole AES-GCM message) into
// fresh blocks, and each fresh 4 KiB page costs a page fault at its first touch: tens of
// microseconds on some virtual machines, more than the cryptography itself. A block of kLargeBlock
// bytes or more is mapped in whole units of kPageUnit (on Linux aligned to them and marked for
// transparent huge pages, so that one fault fills 2 MiB). When freed, it is released, or (up to
// 4 MiB, two of them) wiped and kept for the next large block. The sanitizer builds leave this
// out, so that AddressSanitizer keeps watching every block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../backend/backend.h"
#include "fault.h"
#include "kav_int.h"
#include "platform.h"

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

#if defined(__SANITIZE_ADDRESS__)
#define KAV_MAP_LARGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAV_MAP_LARGE_BLOCKS 0
#endif
#endif
#if !defined(KAV_MAP_LARGE_BLOCKS)
#define KAV_MAP_LARGE_BLOCKS 1
#endif

#if KAV_MAP_LARGE_BLOCKS
constexpr size_t kLargeBlock = size_t(512) << 10;
using kav::core::kPageUnit;

// The live mapped blocks (a fixed table: the hooks never allocate for themselves; when it is
// full, large blocks come from calloc), and up to kKept released mappings of at most kKeepLen
// bytes, wiped and kept for the next large blocks: the bulk routines take the same sizes call
// after call, and a kept mapping costs neither the system calls nor the kernel's zero-filling.
struct Mapping {
    void *block;
    size_t len;  // mapped
    size_t used; // asked for: the part to wipe when the mapping is kept
};
constexpr size_t kMaxMappings = 16;
Mapping g_maps[kMaxMappings];
size_t g_map_count;
constexpr size_t kKept = 2;
constexpr size_t kKeepLen = size_t(4) << 20;
Mapping g_kept[kKept];
size_t g_kept_count;

// A zero-filled block of at least bytes, in whole units of kPageUnit: a kept mapping that fits,
// else a new one; null when none can be had.
void *map_large(size_t bytes)
{
    if (g_map_count == kMaxMappings || bytes > SIZE_MAX - 2 * kPageUnit) return nullptr;
    const size_t len = (bytes + kPageUnit - 1) & ~(kPageUnit - 1);
    void *block = nullptr;
    size_t block_len = len;
    for (size_t i = 0; i < g_kept_count; i++) {
        if (g_kept[i].len < len || (block != nullptr && g_kept[i].len >= block_len)) continue;
        block = g_kept[i].block;
        block_len = g_kept[i].len;
    }
    if (block != nullptr) {
        for (size_t i = 0; i < g_kept_count; i++) {
            if (g_kept[i].block == block) g_kept[i] = g_kept[--g_kept_count];
        }
    } else if ((block = kav::core::os_pages_map(len)) == nullptr) {
        return nullptr;
    }
    g_maps[g_map_count++] = Mapping{block, block_len, bytes};
    return block;
}

// Releases ptr if it is a mapped block: wiped and kept, or unmapped.
bool unmap_large(void *ptr)
{
    for (size_t i = 0; i < g_map_count; i++) {
        if (g_maps[i].block != ptr) continue;
        const Mapping m = g_maps[i];
        g_maps[i] = g_maps[--g_map_count];
        if (m.len <= kKeepLen && g_kept_count < kKept) {
            mbedtls_platform_zeroize(m.block, m.used);
            g_kept[g_kept_count++] = m;
        } else {
            kav::core::os_pages_release(m.block, m.len);
        }
        return true;
    }
    return false;
}
#endif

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

namespace kav
{
namespace core
{

void release_kept_blocks()
{
#if KAV_MAP_LARGE_BLOCKS
    while (g_kept_count > 0) {
        const Mapping &m = g_kept[--g_kept_count];
        kav::core::os_pages_release(m.block, m.len);
    }
#endif
}

} // namespace core
} // namespace kav

extern "C" void *kav_int_calloc(size_t count, size_t size)
{
    // A request for nothing that is refused is not a memory failure worth reporting.
    const bool nonempty = count != 0 && size != 0;
    if (kav::core::alloc_point_fails()) {
        if (nonempty) kav::core::memory_failed();
        return nullptr;
    }
    void *block = nullptr;
#if KAV_MAP_LARGE_BLOCKS
    size_t len = 0;
    if (!__builtin_mul_overflow(count, size, &len) && len >= kLargeBlock) block = map_large(len);
#endif
    if (block == nullptr) block = calloc(count, size);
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
#if KAV_MAP_LARGE_BLOCKS
    if (g_map_count > 0 && ptr != nullptr && unmap_large(ptr)) return;
#endif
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
