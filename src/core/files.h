// Files read to their end without blocking where the system would make a reader wait for ever,
// and files replaced whole by a new one made beside them (key files). Built on the platform
// interface (core/platform.h); no R in here, so the native suite tests it directly.
#ifndef KAV_CORE_FILES_H
#define KAV_CORE_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "platform.h"

namespace kav
{
namespace core
{

// The longest a read waits in one go before the caller's check runs: a FIFO with no writer, a
// writer that holds a FIFO open silently, a terminal or a slow device is looked at again after
// at most this many milliseconds.
constexpr int kReadWaitMs = 250;

// Opens path for reading. A directory is refused with EISDIR, and a socket (which open()
// answers with ENXIO, "no such device or address") with *kind set to kKindSocket. On success
// *kind and *size (regular files; 0 otherwise) describe the file. Returns the descriptor, or -1
// with *err set.
int file_open_read(const char *path, os_kind *kind, uint64_t *size, int *err);

// Reads at most len bytes from fd (opened by file_open_read): the count, 0 at the end of the
// file, -1 with *err set. Where the file has nothing to give yet, it waits in slices of
// kReadWaitMs and calls check(arg) after each slice; check may leave by a jump (R's interrupt
// check does), so nothing here holds a resource across it.
long long file_read_some(int fd, uint8_t *buf, size_t len, void (*check)(void *), void *arg,
                         int *err);

// Replaces the file at path by one holding the len bytes of data, or leaves it as it was:
// the bytes go to a new file made exclusively in path's folder (mode 0600 when owner_only,
// otherwise 0644 less the umask), synced, and renamed over path within the folder, each step
// relative to the folder opened once. Nothing is followed through a link, and on failure the
// new file is removed only while its name still leads to it. False with *err set: EISDIR when
// path names a directory, EBUSY when another process moved the new file or put something in its
// place before it was renamed, ENAMETOOLONG for a path beyond 4095 bytes, or the system's error.
bool file_replace(const char *path, const uint8_t *data, size_t len, bool owner_only, int *err);

} // namespace core
} // namespace kav

#endif // KAV_CORE_FILES_H
