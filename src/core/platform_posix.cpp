// Pages and files on Linux, macOS and the other Unix systems (core/platform.h).
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

// A mapping of len bytes aligned to kPageUnit: a transparent huge page can then back each 2 MiB
// of it, so that one page fault fills 2 MiB where the kernel allows it (where it does not, the
// block costs what calloc's own mapping would).
void *kav::core::os_pages_map(size_t len)
{
    const size_t span = len + kPageUnit;
    if (span < len) return nullptr;
    void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    // Keep the aligned part; give back the slack before and after it.
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (base + kPageUnit - 1) & ~(uintptr_t(kPageUnit) - 1);
    if (start > base) munmap(raw, start - base);
    if (base + span > start + len)
        munmap(reinterpret_cast<void *>(start + len), base + span - (start + len));
    void *block = reinterpret_cast<void *>(start);
#if defined(MADV_HUGEPAGE)
    madvise(block, len, MADV_HUGEPAGE);
#endif
    return block;
}

void kav::core::os_pages_release(void *block, size_t len)
{
    munmap(block, len);
}

int kav::core::os_file_open(const char *path, int *err)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    *err = fd < 0 ? errno : 0;
    return fd;
}

long long kav::core::os_file_read(int fd, void *buf, size_t len, int *err)
{
    ssize_t got = read(fd, buf, len);
    *err = got < 0 ? errno : 0;
    return got;
}

void kav::core::os_file_close(int fd)
{
    close(fd);
}

// off_t is 64 bits on every 64-bit system, and on 32-bit ones built with large-file support; an
// offset the type cannot hold fails rather than wrapping.
bool kav::core::os_file_seek(FILE *f, uint64_t offset)
{
    const off_t to = static_cast<off_t>(offset);
    if (to < 0 || static_cast<uint64_t>(to) != offset) return false;
    return fseeko(f, to, SEEK_SET) == 0;
}

#endif
