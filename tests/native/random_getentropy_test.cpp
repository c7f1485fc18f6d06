// The getentropy source against a scripted C library: this program's own getentropy replaces
// glibc's. getentropy fills all it is asked for or nothing: a step below zero fails with that
// error number, any other step succeeds.
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "random_script.h"

using namespace kavtest;

extern "C" int getentropy(void *buf, size_t len)
{
    if (len > 256) {
        errno = EIO; // as the C library answers a request longer than it takes
        return -1;
    }
    if (!random_script.armed) return syscall(SYS_getrandom, buf, len, 0) == long(len) ? 0 : -1;
    long step = random_next_step(len);
    if (step < 0) {
        errno = static_cast<int>(-step);
        return -1;
    }
    random_deliver(buf, len);
    return 0;
}

namespace
{

// An interrupted call is made again; any other failure, also after progress, fails the request
// and wipes everything filled so far. Lengths around the 256-byte limit are filled exactly.
TEST_F(RandomSource, InterruptedCallsContinueOthersFail)
{
    expect_random_cases({
        {"one byte", {}, 1, KAV_OK},
        {"a whole call", {}, 256, KAV_OK},
        {"one byte past a call", {}, 257, KAV_OK},
        {"interrupted calls", {0, -EINTR, 0, -EINTR}, 1000, KAV_OK},
        {"an error after progress", {0, 0, -EIO}, 1000, KAV_ERR_ENTROPY},
        {"an error at once", {-EPERM}, 16, KAV_ERR_ENTROPY},
        {"no such call", {-ENOSYS}, 16, KAV_ERR_ENTROPY},
    });
}

// 1000 bytes take four calls of at most 256 bytes.
TEST_F(RandomSource, AsksAtMost256BytesPerCall)
{
    Bytes buf(1000);
    random_arm({});
    ASSERT_EQ(kav_random_bytes(buf.data(), buf.size()), KAV_OK);
    EXPECT_EQ(random_script.calls, 4);
    EXPECT_EQ(random_script.largest, 256u);
    EXPECT_EQ(buf.back(), random_sequence(buf.size() - 1));
}

TEST_F(RandomSource, BackendHookContinuesAndFails)
{
    expect_backend_hook({-EINTR}, {-EIO});
}

} // namespace
