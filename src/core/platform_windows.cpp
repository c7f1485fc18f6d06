// Pages and files on Windows (core/platform.h).
#if defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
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

// ---- Reading without blocking
//
// Windows has no FIFOs in the file system and reads of files and devices do not wait on a
// writer the way a POSIX FIFO does: the files open as usual and are always ready.

int kav::core::os_file_open_nowait(const char *path, int *err)
{
    return os_file_open(path, err);
}

namespace
{

kav::core::os_kind kind_of(unsigned short mode)
{
    using namespace kav::core;
    if ((mode & _S_IFMT) == _S_IFREG) return kKindRegular;
    if ((mode & _S_IFMT) == _S_IFDIR) return kKindDirectory;
    if ((mode & _S_IFMT) == _S_IFCHR) return kKindCharDevice;
    if ((mode & _S_IFMT) == _S_IFIFO) return kKindFifo;
    return kKindOther;
}

} // namespace

bool kav::core::os_file_stat(int fd, os_kind *kind, uint64_t *size, int *err)
{
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0) {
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
    struct _stat64 st;
    if (_stat64(path, &st) != 0) {
        *err = errno;
        return false;
    }
    *kind = kind_of(st.st_mode);
    *err = 0;
    return true;
}

int kav::core::os_file_wait(int fd, int ms, int *err)
{
    (void)fd;
    (void)ms;
    *err = 0;
    return 1;
}

// ---- Writing a file in place of another
//
// Windows works by names: the folder is remembered by its name, the new file is created there
// exclusively (CREATE_NEW, which never opens an existing file or follows a link) under a random
// name, and moved over the target with MoveFileExW. Names are in the native code page, as the C
// runtime's _open takes them.

namespace
{

// folder\name as a wide string in out (size wide characters); false when it does not fit.
bool wide_path(const char *folder, const char *name, wchar_t *out, int size)
{
    char joined[4096];
    const int n = name != nullptr ? snprintf(joined, sizeof joined, "%s\\%s", folder, name)
                                  : snprintf(joined, sizeof joined, "%s", folder);
    if (n < 0 || n >= static_cast<int>(sizeof joined)) return false;
    return MultiByteToWideChar(CP_ACP, 0, joined, -1, out, size) > 0;
}

int errno_of(DWORD e)
{
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
    }
}

bool identity_of(HANDLE h, uint64_t id[2])
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    id[0] = info.dwVolumeSerialNumber;
    id[1] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The entry itself (a link or junction is not followed), opened for its attributes only.
HANDLE open_entry(const char *folder, const char *name)
{
    wchar_t wide[4200];
    if (!wide_path(folder, name, wide, 4200)) return INVALID_HANDLE_VALUE;
    return CreateFileW(
        wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

} // namespace

bool kav::core::os_folder_open(const char *path, os_folder *folder, int *err)
{
    folder->handle = -1;
    folder->path = path;
    os_kind kind;
    if (!os_path_kind(path, &kind, err)) return false;
    if (kind != kKindDirectory) {
        *err = ENOTDIR;
        return false;
    }
    folder->handle = 0;
    return true;
}

void kav::core::os_folder_close(os_folder *folder)
{
    folder->handle = -1;
}

bool kav::core::os_folder_entry_kind(const os_folder *folder, const char *name, os_kind *kind,
                                     int *err)
{
    HANDLE h = open_entry(folder->path, name);
    if (h == INVALID_HANDLE_VALUE) {
        *err = errno_of(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) {
        *err = EIO;
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        *kind = kKindOther;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        *kind = kKindDirectory;
    else
        *kind = kKindRegular;
    *err = 0;
    return true;
}

// owner_only is carried by the folder's inherited access list on Windows (a user's profile is
// private to the user); there is no mode to set.
bool kav::core::os_new_file(os_folder *folder, const char *name, bool owner_only,
                            os_temp_file *file, int *err)
{
    (void)owner_only;
    file->handle = -1;
    file->name[0] = 0;
    wchar_t wide[4200];
    if (!wide_path(folder->path, name, wide, 4200)) {
        *err = ENAMETOOLONG;
        return false;
    }
    HANDLE h =
        CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = errno_of(GetLastError());
        return false;
    }
    if (!identity_of(h, file->id)) {
        CloseHandle(h);
        *err = EIO;
        return false;
    }
    file->handle = reinterpret_cast<long long>(h);
    snprintf(file->name, sizeof file->name, "%s", name);
    *err = 0;
    return true;
}

bool kav::core::os_new_file_write(os_temp_file *file, const uint8_t *data, size_t len, int *err)
{
    HANDLE h = reinterpret_cast<HANDLE>(file->handle);
    size_t done = 0;
    while (done < len) {
        const DWORD want = len - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len - done);
        DWORD wrote = 0;
        if (!WriteFile(h, data + done, want, &wrote, nullptr)) {
            *err = errno_of(GetLastError());
            return false;
        }
        done += wrote;
    }
    *err = 0;
    return true;
}

bool kav::core::os_new_file_sync_close(os_temp_file *file, int *err)
{
    HANDLE h = reinterpret_cast<HANDLE>(file->handle);
    bool ok = FlushFileBuffers(h) != 0;
    *err = ok ? 0 : errno_of(GetLastError());
    if (!CloseHandle(h) && ok) {
        *err = EIO;
        ok = false;
    }
    file->handle = -1;
    return ok;
}

bool kav::core::os_new_file_is(const os_folder *folder, const char *name, const os_temp_file *file)
{
    HANDLE h = open_entry(folder->path, name);
    if (h == INVALID_HANDLE_VALUE) return false;
    uint64_t id[2];
    const bool same = identity_of(h, id) && id[0] == file->id[0] && id[1] == file->id[1];
    CloseHandle(h);
    return same;
}

bool kav::core::os_new_file_commit(os_folder *folder, os_temp_file *file, const char *target,
                                   int *err)
{
    if (!os_new_file_is(folder, file->name, file)) {
        *err = EBUSY;
        return false;
    }
    wchar_t from[4200], to[4200];
    if (!wide_path(folder->path, file->name, from, 4200) ||
        !wide_path(folder->path, target, to, 4200)) {
        *err = ENAMETOOLONG;
        return false;
    }
    if (!MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *err = errno_of(GetLastError());
        return false;
    }
    file->name[0] = 0;
    *err = 0;
    return true;
}

void kav::core::os_new_file_discard(os_folder *folder, os_temp_file *file)
{
    if (file->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    file->handle = -1;
    if (file->name[0] != 0 && os_new_file_is(folder, file->name, file)) {
        wchar_t wide[4200];
        if (wide_path(folder->path, file->name, wide, 4200)) DeleteFileW(wide);
    }
    file->name[0] = 0;
}

#endif
