// The getrandom source against a scripted kernel: this program's own getrandom replaces the C
// library's. A step fails with an error number, returns nothing, or delivers at most so many
// bytes.
#include <errno.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "random_script.h"

using namespace kavtest;

extern "C" ssize_t getrandom(void *buf, size_t len, unsigned int flags)
{
    if (!random_script.armed) return syscall(SYS_getrandom, buf, len, flags);
    long step = random_next_step(len);
    if (step < 0) {
        errno = static_cast<int>(-step);
        return -1;
    }
    size_t n = static_cast<size_t>(step) < len ? static_cast<size_t>(step) : len;
    random_deliver(buf, n);
    return static_cast<ssize_t>(n);
}

namespace
{

// Interrupted and short calls are continued until the request is full; any other error, or a
// call that returns nothing, fails the request and wipes everything filled so far.
TEST_F(RandomSource, ShortAndInterruptedCallsContinueOthersFail)
{
    expect_random_cases({
        {"interrupted first", {-EINTR}, 64, KAV_OK},
        {"short and interrupted calls", {-EINTR, 1000, -EINTR, 1, 70000, -EINTR}, 300000, KAV_OK},
        {"a short call filling all but one byte", {4095}, 4096, KAV_OK},
        {"an error after progress", {5000, -EIO}, 20000, KAV_ERR_ENTROPY},
        {"an error at once", {-EPERM}, 16, KAV_ERR_ENTROPY},
        {"no such call", {-ENOSYS}, 16, KAV_ERR_ENTROPY},
        {"a call that returns nothing", {100, 0}, 1000, KAV_ERR_ENTROPY},
    });
}

// Large requests: 3 MiB and a few bytes take four calls of the kernel, not thousands.
TEST_F(RandomSource, ReadsInLargeRequests)
{
    const size_t len = 3 * 1048576 + 5;
    Bytes buf(len);
    random_arm({});
    ASSERT_EQ(kav_random_bytes(buf.data(), len), KAV_OK);
    EXPECT_EQ(random_script.calls, 4);
    EXPECT_EQ(buf[len - 1], random_sequence(len - 1));
}

TEST_F(RandomSource, BackendHookContinuesAndFails)
{
    expect_backend_hook({-EINTR, 10}, {10, -EIO});
}

} // namespace
