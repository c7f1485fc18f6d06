/*
 * memory_scan.cpp - counts the copies of byte strings left anywhere in the process's writable
 * memory: the R heap, the C heap, stacks and the library's own data. Tests look for key
 * material after a key was read or written and R collected what it made, and compare with a run
 * that did the same without the key, so that a copy left in freed memory that nobody wiped shows
 * up however it got there.
 *
 * Linux only: the regions come from /proc/self/maps and are read through /proc/self/mem, so that
 * an unmapped or guard page ends a region's read instead of faulting. The read buffer is a
 * mapping of its own, skipped by the scan.
 */
#include "checks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__linux__)
namespace {

const size_t scan_buffer_bytes = (size_t)1 << 20;

/* Occurrences of each needle in len bytes at buf, added to counts. */
void count_in(const uint8_t *buf, size_t len, SEXP needles, double *counts)
{
    const R_xlen_t n = XLENGTH(needles);
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP needle = VECTOR_ELT(needles, i);
        const size_t m = (size_t)XLENGTH(needle);
        if (m == 0 || m > len) continue;
        const uint8_t *p = buf;
        const uint8_t *end = buf + len;
        while ((size_t)(end - p) >= m) {
            const uint8_t *hit = (const uint8_t *)memmem(p, (size_t)(end - p), RAW(needle), m);
            if (hit == NULL) break;
            counts[i] += 1;
            p = hit + 1;
        }
    }
}

} // namespace
#endif

/* needles: a list of raw vectors (each at most 4096 bytes). The number of places each occurs in
 * the process's readable and writable memory, as a double vector; NULL where the scan is not
 * available. */
extern "C" SEXP kavelin_test_memory_count(SEXP needles)
{
    if (TYPEOF(needles) != VECSXP) Rf_error("kavelin: `needles` must be a list of raw vectors");
    size_t longest = 0;
    for (R_xlen_t i = 0; i < XLENGTH(needles); i++) {
        SEXP needle = VECTOR_ELT(needles, i);
        if (TYPEOF(needle) != RAWSXP || XLENGTH(needle) > 4096)
            Rf_error("kavelin: `needles` must be a list of raw vectors");
        if ((size_t)XLENGTH(needle) > longest) longest = (size_t)XLENGTH(needle);
    }
#if defined(__linux__)
    SEXP out = PROTECT(Rf_allocVector(REALSXP, XLENGTH(needles)));
    double *counts = REAL(out);
    for (R_xlen_t i = 0; i < XLENGTH(needles); i++) counts[i] = 0;

    const size_t overlap = longest > 0 ? longest - 1 : 0;
    const size_t buf_size = scan_buffer_bytes + overlap;
    void *map = mmap(NULL, buf_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        UNPROTECT(1);
        return R_NilValue;
    }
    uint8_t *buf = (uint8_t *)map;
    const uintptr_t own_lo = (uintptr_t)map, own_hi = own_lo + buf_size;
    FILE *maps = fopen("/proc/self/maps", "r");
    int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (maps == NULL || mem < 0) {
        if (maps != NULL) fclose(maps);
        if (mem >= 0) close(mem);
        munmap(map, buf_size);
        UNPROTECT(1);
        return R_NilValue;
    }
    /* The region list is read whole first: the scan itself must not change what it walks. */
    size_t cap = 4096, n_regions = 0;
    uintptr_t(*regions)[2] = (uintptr_t(*)[2])calloc(cap, sizeof *regions);
    char line[4096];
    while (regions != NULL && fgets(line, sizeof line, maps) != NULL) {
        unsigned long lo, hi;
        char perms[8] = {0};
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w') continue;
        if (strstr(line, "[vvar") != NULL || strstr(line, "[vsyscall]") != NULL) continue;
        if (lo < own_hi && hi > own_lo) continue;
        if (n_regions == cap) {
            cap *= 2;
            uintptr_t(*grown)[2] = (uintptr_t(*)[2])realloc(regions, cap * sizeof *regions);
            if (grown == NULL) {
                free(regions);
                regions = NULL;
                break;
            }
            regions = grown;
        }
        regions[n_regions][0] = lo;
        regions[n_regions][1] = hi;
        n_regions++;
    }
    fclose(maps);
    for (size_t r = 0; regions != NULL && r < n_regions; r++) {
        uintptr_t at = regions[r][0];
        size_t kept = 0; /* bytes carried over from the previous piece, for needles across it */
        while (at < regions[r][1]) {
            size_t want = (size_t)(regions[r][1] - at);
            if (want > scan_buffer_bytes) want = scan_buffer_bytes;
            ssize_t got = pread(mem, buf + kept, want, (off_t)at);
            if (got <= 0) break;
            count_in(buf, kept + (size_t)got, needles, counts);
            at += (uintptr_t)got;
            size_t have = kept + (size_t)got;
            kept = have < overlap ? have : overlap;
            memmove(buf, buf + have - kept, kept);
        }
    }
    free(regions);
    close(mem);
    munmap(map, buf_size);
    UNPROTECT(1);
    return out;
#else
    return R_NilValue;
#endif
}
