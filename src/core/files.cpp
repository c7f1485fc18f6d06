// Files read to their end without hanging, and files replaced whole (core/files.h).
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "files.h"

int kav::core::file_open_read(const char *path, os_kind *kind, uint64_t *size, int *err)
{
    *kind = kKindOther;
    *size = 0;
    const int fd = os_file_open_nowait(path, err);
    if (fd < 0) {
        // A Unix socket cannot be opened as a file; say what it is rather than "no such device".
        os_kind named;
        int ignored;
        if (*err == ENXIO && os_path_kind(path, &named, &ignored)) *kind = named;
        return -1;
    }
    if (!os_file_stat(fd, kind, size, err)) {
        os_file_close(fd);
        return -1;
    }
    if (*kind == kKindDirectory) {
        os_file_close(fd);
        *err = EISDIR;
        return -1;
    }
    return fd;
}

long long kav::core::file_read_some(int fd, uint8_t *buf, size_t len, void (*check)(void *),
                                    void *arg, int *err)
{
    for (;;) {
        // Wait first, read after: a FIFO that no writer has opened yet reads as its end (0)
        // without waiting, but is not ready until a writer has come and written or gone.
        const int ready = os_file_wait(fd, kReadWaitMs, err);
        if (ready < 0) return -1;
        if (ready > 0) {
            const long long got = os_file_read(fd, buf, len, err);
            if (got >= 0) return got;
            if (*err != EAGAIN && *err != EWOULDBLOCK && *err != EINTR) return -1;
        }
        // Nothing to read yet: let the caller look for an interrupt, then wait again.
        check(arg);
    }
}

namespace
{

// Splits path at its last separator into folder (copied into a buffer of size bytes, "." when
// there is none) and the name after it; false when the folder does not fit.
bool split_path(const char *path, char *folder, size_t size, const char **name)
{
    const char *last = nullptr;
    for (const char *p = path; *p != 0; p++) {
        if (*p == '/'
#if defined(_WIN32)
            || *p == '\\'
#endif
        )
            last = p;
    }
    if (last == nullptr) {
        folder[0] = '.';
        folder[1] = 0;
        *name = path;
        return true;
    }
    // The root keeps its separator; "a/b" gives the folder "a".
    size_t n = last == path ? 1 : static_cast<size_t>(last - path);
#if defined(_WIN32)
    if (n == 2 && path[1] == ':') n = 3; // "C:\x": the folder is "C:\"
#endif
    if (n >= size) return false;
    memcpy(folder, path, n);
    folder[n] = 0;
    *name = last + 1;
    return true;
}

// A name of the form .kavelin-<16 hex digits>.tmp from the random source: unknown to anybody
// else beforehand, so nobody can have planted it (and an exclusive create refuses it if somebody
// did).
bool fresh_name(char *out, size_t size)
{
    uint8_t r[8];
    size_t done = 0;
    while (done < sizeof r) {
        const long got = kav::core::os_random_request(r + done, sizeof r - done);
        if (got < 0) return false;
        done += static_cast<size_t>(got);
    }
    static const char hex[] = "0123456789abcdef";
    char digits[17];
    for (size_t i = 0; i < sizeof r; i++) {
        digits[2 * i] = hex[r[i] >> 4];
        digits[2 * i + 1] = hex[r[i] & 15];
    }
    digits[16] = 0;
    return snprintf(out, size, ".kavelin-%s.tmp", digits) < static_cast<int>(size);
}

// A new file in the folder under a fresh name; a name that is taken is drawn again.
bool new_file(kav::core::os_folder *folder, bool owner_only, kav::core::os_temp_file *file,
              int *err)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        char name[40];
        if (!fresh_name(name, sizeof name)) {
            *err = EIO;
            return false;
        }
        if (kav::core::os_new_file(folder, name, owner_only, file, err)) return true;
        if (*err != EEXIST) return false;
    }
    return false;
}

} // namespace

bool kav::core::file_replace(const char *path, const uint8_t *data, size_t len, bool owner_only,
                             int *err)
{
    char folder_path[4096];
    const char *name = nullptr;
    if (!split_path(path, folder_path, sizeof folder_path, &name)) {
        *err = ENAMETOOLONG;
        return false;
    }
    if (name[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        *err = EISDIR;
        return false;
    }
    os_folder folder;
    if (!os_folder_open(folder_path, &folder, err)) return false;
    os_kind kind;
    int missing;
    if (os_folder_entry_kind(&folder, name, &kind, &missing) && kind == kKindDirectory) {
        os_folder_close(&folder);
        *err = EISDIR;
        return false;
    }
    // Another user who can write to the folder can rename the new file away and put a link in
    // its place between the check of its name and the rename: the rename then moves that link
    // to the target (as that user could have done directly). The target is checked after the
    // rename, and the write made again over whatever is there, a few times.
    bool ok = false;
    for (int attempt = 0; attempt < 8 && !ok; attempt++) {
        os_temp_file file = {-1, {0, 0}, {0}};
        ok = new_file(&folder, owner_only, &file, err) &&
             os_new_file_write(&file, data, len, err) && os_new_file_sync_close(&file, err) &&
             os_new_file_commit(&folder, &file, name, err);
        if (ok && !os_new_file_is(&folder, name, &file)) {
            *err = EBUSY;
            ok = false;
        }
        if (!ok) os_new_file_discard(&folder, &file);
        if (!ok && *err != EBUSY) break;
    }
    os_folder_close(&folder);
    return ok;
}
