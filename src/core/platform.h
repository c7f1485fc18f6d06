// What differs between operating systems, behind one small interface: the random source, large
// blocks of fresh pages, and reading files with 64-bit offsets. Each function has one definition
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

} // namespace core
} // namespace kav

#endif // KAV_CORE_PLATFORM_H
