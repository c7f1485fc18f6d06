// Pages and files on Linux, macOS and the other Unix systems (core/platform.h).
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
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

// ---- Reading without blocking

int kav::core::os_file_open_nowait(const char *path, int *err)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    *err = fd < 0 ? errno : 0;
    return fd;
}

namespace
{

kav::core::os_kind kind_of(mode_t mode)
{
    using namespace kav::core;
    if (S_ISREG(mode)) return kKindRegular;
    if (S_ISDIR(mode)) return kKindDirectory;
    if (S_ISFIFO(mode)) return kKindFifo;
    if (S_ISSOCK(mode)) return kKindSocket;
    if (S_ISCHR(mode)) return kKindCharDevice;
    if (S_ISBLK(mode)) return kKindBlockDevice;
    return kKindOther;
}

} // namespace

bool kav::core::os_file_stat(int fd, os_kind *kind, uint64_t *size, int *err)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *err = errno;
        return false;
    }
    *kind = kind_of(st.st_mode);
    *size = *kind == kKindRegular && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    *err = 0;
    return true;
}

bool kav::core::os_path_kind(const char *path, os_kind *kind, int *err)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        *err = errno;
        return false;
    }
    *kind = kind_of(st.st_mode);
    *err = 0;
    return true;
}

int kav::core::os_file_wait(int fd, int ms, int *err)
{
    struct pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, ms);
    *err = 0;
    if (n > 0) return 1; // readable, at its end (POLLHUP), or failed: the next read says which
    if (n == 0 || errno == EINTR) return 0;
    *err = errno;
    return -1;
}

// ---- Writing a file in place of another

bool kav::core::os_folder_open(const char *path, os_folder *folder, int *err)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    folder->handle = fd;
    folder->path = path;
    *err = fd < 0 ? errno : 0;
    return fd >= 0;
}

void kav::core::os_folder_close(os_folder *folder)
{
    if (folder->handle >= 0) close(static_cast<int>(folder->handle));
    folder->handle = -1;
}

bool kav::core::os_folder_entry_kind(const os_folder *folder, const char *name, os_kind *kind,
                                     int *err)
{
    struct stat st;
    if (fstatat(static_cast<int>(folder->handle), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *err = errno;
        return false;
    }
    *kind = S_ISLNK(st.st_mode) ? kKindOther : kind_of(st.st_mode);
    *err = 0;
    return true;
}

bool kav::core::os_new_file(os_folder *folder, const char *name, bool owner_only,
                            os_temp_file *file, int *err)
{
    file->handle = -1;
    file->name[0] = 0;
    const int dir = static_cast<int>(folder->handle);
    int fd;
    do
        fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    owner_only ? 0600 : 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    // A private key's file is 0600 whatever the umask (one that takes the owner's own read bit
    // would make it useless); set on the descriptor, never by a name.
    struct stat st;
    if ((owner_only && fchmod(fd, 0600) != 0) || fstat(fd, &st) != 0) {
        // Without its identity the name cannot be checked before a removal: the empty file
        // stays rather than risk removing another's.
        *err = errno;
        close(fd);
        return false;
    }
    file->handle = fd;
    file->id[0] = static_cast<uint64_t>(st.st_dev);
    file->id[1] = static_cast<uint64_t>(st.st_ino);
    snprintf(file->name, sizeof file->name, "%s", name);
    *err = 0;
    return true;
}

bool kav::core::os_new_file_write(os_temp_file *file, const uint8_t *data, size_t len, int *err)
{
    const int fd = static_cast<int>(file->handle);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    *err = 0;
    return true;
}

bool kav::core::os_new_file_sync_close(os_temp_file *file, int *err)
{
    const int fd = static_cast<int>(file->handle);
    int rc;
    do
        rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    *err = rc != 0 ? errno : 0;
    if (close(fd) != 0 && rc == 0) {
        *err = errno;
        rc = -1;
    }
    file->handle = -1;
    return rc == 0;
}

bool kav::core::os_new_file_is(const os_folder *folder, const char *name, const os_temp_file *file)
{
    struct stat st;
    if (fstatat(static_cast<int>(folder->handle), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return !S_ISLNK(st.st_mode) && static_cast<uint64_t>(st.st_dev) == file->id[0] &&
           static_cast<uint64_t>(st.st_ino) == file->id[1];
}

bool kav::core::os_new_file_commit(os_folder *folder, os_temp_file *file, const char *target,
                                   int *err)
{
    if (!os_new_file_is(folder, file->name, file)) {
        *err = EBUSY;
        return false;
    }
    const int dir = static_cast<int>(folder->handle);
    if (renameat(dir, file->name, dir, target) != 0) {
        // Gone since the check: renamed away by another process.
        *err = errno == ENOENT ? EBUSY : errno;
        return false;
    }
    file->name[0] = 0; // the name is the target's now
    // Make the rename itself durable: sync the folder's entries.
    fsync(dir);
    *err = 0;
    return true;
}

void kav::core::os_new_file_discard(os_folder *folder, os_temp_file *file)
{
    if (file->handle >= 0) close(static_cast<int>(file->handle));
    file->handle = -1;
    if (file->name[0] != 0 && os_new_file_is(folder, file->name, file))
        unlinkat(static_cast<int>(folder->handle), file->name, 0);
    file->name[0] = 0;
}

#endif
