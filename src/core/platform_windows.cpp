// Pages and files on Windows (core/platform.h).
#if defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <windows.h>

#include "platform.h"

// Committed pages from VirtualAlloc are zero-filled and aligned to the allocation granularity
// (64 KiB); Windows gives large pages only to privileged processes, so no alignment beyond that
// is sought.
void *kav::core::os_pages_map(size_t len)
{
    return VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void kav::core::os_pages_release(void *block, size_t len)
{
    (void)len; // a release takes the whole reservation
    VirtualFree(block, 0, MEM_RELEASE);
}

// Binary mode: the C runtime would otherwise translate line ends and stop at a Ctrl-Z byte.
int kav::core::os_file_open(const char *path, int *err)
{
    int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    *err = fd < 0 ? errno : 0;
    return fd;
}

long long kav::core::os_file_read(int fd, void *buf, size_t len, int *err)
{
    const unsigned int want = len > INT_MAX ? INT_MAX : static_cast<unsigned int>(len);
    int got = _read(fd, buf, want);
    *err = got < 0 ? errno : 0;
    return got;
}

void kav::core::os_file_close(int fd)
{
    _close(fd);
}

// long is 32 bits on Windows: fseek stops at 2 GiB, _fseeki64 does not.
bool kav::core::os_file_seek(FILE *f, uint64_t offset)
{
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
}

#endif
