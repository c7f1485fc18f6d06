// What differs between operating systems, behind one small interface: the random source, large
// blocks of fresh pages, reading files with 64-bit offsets or without blocking, and replacing a
// file by a new one made in its folder. Each function has one definition
// per platform, in a file of its own that compiles to nothing on the other platforms:
//
//   random source   random_getrandom.cpp (Linux), random_getentropy.cpp (macOS and the other
//                   Unix systems; on Linux when built with KAV_RANDOM_GETENTROPY),
//                   random_rand_s.cpp (Windows)
//   pages, files    platform_posix.cpp, platform_windows.cpp
//
// Callers never test the platform themselves.
#ifndef KAV_CORE_PLATFORM_H
#define KAV_CORE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace kav
{
namespace core
{

// ---- Random source

// The name kav_get_info reports for the source: "getrandom", "getentropy" or "rand_s".
const char *os_random_name();
// The most bytes one request may ask for (at most 1 MiB).
size_t os_random_request_max();
// One request to the operating system's cryptographically secure source for want bytes
// (0 < want <= os_random_request_max()): the number of bytes it delivered to out (1 to want), 0
// when the call was interrupted and may be made again, or -1 when the system refuses.
long os_random_request(uint8_t *out, size_t want);

// ---- Large blocks

// len bytes (a multiple of kav::core::kPageUnit) of fresh zero-filled memory straight from the
// system, aligned to at least the page size; null when the system has none to give. Released
// with os_pages_release and the same len.
constexpr size_t kPageUnit = size_t(2) << 20;
void *os_pages_map(size_t len);
void os_pages_release(void *block, size_t len);

// ---- Files

// Opens path (in the native encoding) for reading bytes as they are, not inherited by programs
// the process starts. Returns the descriptor, or -1 with *err set to the system's error number.
int os_file_open(const char *path, int *err);
// Reads at most len bytes: the count, 0 at the end of the file, or -1 with *err set (EINTR: the
// call was interrupted and may be made again).
long long os_file_read(int fd, void *buf, size_t len, int *err);
void os_file_close(int fd);
// Moves a stream to byte offset from the start of its file, also beyond 2 GiB; false when it
// cannot.
bool os_file_seek(FILE *f, uint64_t offset);

// What a descriptor or a path refers to.
enum os_kind {
    kKindRegular,
    kKindDirectory,
    kKindFifo,
    kKindSocket,
    kKindCharDevice,
    kKindBlockDevice,
    kKindOther
};

// Opens path for reading like os_file_open, but without waiting: a FIFO with no writer is
// opened at once (its reads then wait in os_file_wait), and reads that would block fail with
// EAGAIN instead of blocking. -1 with *err set when it cannot be opened.
int os_file_open_nowait(const char *path, int *err);
// The kind of an open file and, for a regular file, its size (0 for the other kinds). False
// with *err set when the system cannot tell.
bool os_file_stat(int fd, os_kind *kind, uint64_t *size, int *err);
// The kind of what path names, following links; false with *err set (ENOENT: nothing there).
bool os_path_kind(const char *path, os_kind *kind, int *err);
// Waits at most ms milliseconds for fd to have bytes to read or to reach its end: 1 when it
// has, 0 when the time ran out or a signal came, -1 with *err set on failure. Files that never
// make a reader wait answer 1 at once.
int os_file_wait(int fd, int ms, int *err);

// ---- Writing a file in place of another
//
// A file is replaced by creating a new one in the same folder, under a name nobody else can
// have made, writing and syncing it, and renaming it over the old name; every step is relative
// to the folder opened once, so that nothing another user renames or plants in the folder
// meanwhile is followed, written to, renamed or removed in place of the new file.

// A folder opened for making files in it. path is the folder's name as opened (Windows works
// by names; the caller keeps it alive while the folder is open).
struct os_folder {
    long long handle; // POSIX: the folder's descriptor; -1 when not open
    const char *path;
};
// A file made by os_new_file, with the identity of what it is (so that a name that no longer
// leads to it is told apart) and its name in the folder.
struct os_temp_file {
    long long handle; // the open file: a descriptor, or a Windows HANDLE; -1 when closed
    uint64_t id[2];   // device and file number (Windows: volume serial and file index)
    char name[48];
};

bool os_folder_open(const char *path, os_folder *folder, int *err);
void os_folder_close(os_folder *folder);
// The kind of the entry name in the folder, not following a link (a link is kKindOther); false
// with *err set (ENOENT: no such entry).
bool os_folder_entry_kind(const os_folder *folder, const char *name, os_kind *kind, int *err);
// Creates the file name (at most 47 bytes) in the folder, exclusively: never an existing file,
// never through a link (EEXIST when the name is taken). Readable and writable by its owner only
// when owner_only is set (POSIX mode 0600 whatever the umask), otherwise mode 0644 less the
// umask. False with *err set.
bool os_new_file(os_folder *folder, const char *name, bool owner_only, os_temp_file *file,
                 int *err);
// Writes all len bytes to the new file, or false with *err set.
bool os_new_file_write(os_temp_file *file, const uint8_t *data, size_t len, int *err);
// Forces the file's bytes to the storage device, then closes it; false with *err set (the
// file is closed either way).
bool os_new_file_sync_close(os_temp_file *file, int *err);
// Whether the entry name in the folder is the new file itself (not followed if a link).
bool os_new_file_is(const os_folder *folder, const char *name, const os_temp_file *file);
// Renames the new file over the entry target of the same folder (replacing it whole), after
// checking that its name still leads to it. False with *err set; EBUSY when the name no longer
// leads to the file made (something else was put there).
bool os_new_file_commit(os_folder *folder, os_temp_file *file, const char *target, int *err);
// Closes the new file if still open and removes its name, but only while that name still leads
// to it: whatever else sits there now is left alone.
void os_new_file_discard(os_folder *folder, os_temp_file *file);

} // namespace core
} // namespace kav

#endif // KAV_CORE_PLATFORM_H
