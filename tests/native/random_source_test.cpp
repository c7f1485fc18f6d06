// The random source against a scripted kernel: this program's own getrandom replaces the C
// library's (kavelin's library is linked in statically, so its calls land here). Unscripted
// calls pass through to the kernel; while a script is armed, each call takes the next step (fail
// with an errno, return nothing, or deliver at most so many bytes) and the bytes delivered are a
// fixed sequence, so the output shows whether every piece landed in its place.
#include <errno.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>

#include "support.h"

using namespace kavtest;

namespace
{

struct Script {
    bool armed = false;
    std::deque<long> steps; // < 0: fail with -step as errno; 0: return 0; > 0: at most that many
    size_t delivered = 0;   // bytes of the sequence handed out so far
    int calls = 0;
} script;

uint8_t sequence(size_t i)
{
    return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

void arm(std::initializer_list<long> steps)
{
    script = Script();
    script.armed = true;
    script.steps = steps;
}

} // namespace

extern "C" ssize_t getrandom(void *buf, size_t len, unsigned int flags)
{
    if (!script.armed) return syscall(SYS_getrandom, buf, len, flags);
    script.calls++;
    size_t n = len;
    if (!script.steps.empty()) {
        long step = script.steps.front();
        script.steps.pop_front();
        if (step < 0) {
            errno = static_cast<int>(-step);
            return -1;
        }
        if (static_cast<size_t>(step) < n) n = static_cast<size_t>(step);
    }
    auto *out = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < n; i++)
        out[i] = sequence(script.delivered + i);
    script.delivered += n;
    return static_cast<ssize_t>(n);
}

namespace
{

class RandomSource : public KavTest
{
  protected:
    void TearDown() override
    {
        script = Script();
        KavTest::TearDown();
    }
};

// Interrupted and short calls are continued until the request is full; any other error, or a
// call that returns nothing, fails the request and wipes everything filled so far.
TEST_F(RandomSource, ShortAndInterruptedCallsContinueOthersFail)
{
    struct Case {
        const char *what;
        std::initializer_list<long> steps;
        size_t len;
        kav_status want;
    } cases[] = {
        {"interrupted first", {-EINTR}, 64, KAV_OK},
        {"short and interrupted calls", {-EINTR, 1000, -EINTR, 1, 70000, -EINTR}, 300000, KAV_OK},
        {"a short call filling all but one byte", {4095}, 4096, KAV_OK},
        {"an error after progress", {5000, -EIO}, 20000, KAV_ERR_ENTROPY},
        {"an error at once", {-EPERM}, 16, KAV_ERR_ENTROPY},
        {"no such call", {-ENOSYS}, 16, KAV_ERR_ENTROPY},
        {"a call that returns nothing", {100, 0}, 1000, KAV_ERR_ENTROPY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf(c.len + 2, 0xA5);
        arm(c.steps);
        EXPECT_EQ(kav_random_bytes(buf.data() + 1, c.len), c.want);
        script.armed = false;
        EXPECT_EQ(buf.front(), 0xA5);
        EXPECT_EQ(buf.back(), 0xA5);
        bool as_delivered = true;
        for (size_t i = 0; i < c.len; i++) {
            const uint8_t want = c.want == KAV_OK ? sequence(i) : 0;
            if (buf[1 + i] != want) {
                as_delivered = false;
                ADD_FAILURE() << "byte " << i << " is " << int(buf[1 + i]) << ", not " << int(want);
                break;
            }
        }
        EXPECT_TRUE(as_delivered);
        EXPECT_TRUE(script.steps.empty()) << "a step was not reached";
    }
}

// Large requests: 3 MiB and a few bytes take four calls of the kernel, not thousands.
TEST_F(RandomSource, ReadsInLargeRequests)
{
    const size_t len = 3 * 1048576 + 5;
    Bytes buf(len);
    arm({});
    ASSERT_EQ(kav_random_bytes(buf.data(), len), KAV_OK);
    EXPECT_EQ(script.calls, 4);
    EXPECT_EQ(buf[len - 1], sequence(len - 1));
}

// The backend's hook takes the same road: continued after an interruption, and a failure is the
// backend's entropy status with nothing reported as written.
TEST_F(RandomSource, BackendHookContinuesAndFails)
{
    uint8_t out[64];
    size_t got = 99;
    arm({-EINTR, 10});
    EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, out, sizeof out, &got), PSA_SUCCESS);
    EXPECT_EQ(got, sizeof out);
    EXPECT_EQ(out[sizeof out - 1], sequence(sizeof out - 1));

    kav_int_watch();
    arm({10, -EIO});
    EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, out, sizeof out, &got),
              PSA_ERROR_INSUFFICIENT_ENTROPY);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_ENTROPY);
}

} // namespace
