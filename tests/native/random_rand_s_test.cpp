// The rand_s source (Windows) against a scripted C runtime. Calls of rand_s go through the import
// pointer __imp_rand_s; this program defines that pointer itself, so the library's calls land in
// the script. Each call delivers one 32-bit word, or fails with the error number of a step below
// zero; unscripted calls take their word from the system's generator.
#include <errno.h>
#include <windows.h>

#include "random_script.h"

using namespace kavtest;

extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length); // RtlGenRandom

namespace
{

int scripted_rand_s(unsigned int *word)
{
    if (!random_script.armed) return SystemFunction036(word, sizeof *word) ? 0 : EINVAL;
    long step = random_next_step(sizeof *word);
    if (step < 0) return static_cast<int>(-step);
    random_deliver(word, sizeof *word);
    return 0;
}

} // namespace

extern "C" {
int (*__imp_rand_s)(unsigned int *) = scripted_rand_s;
}

namespace
{

// One word per request, its bytes in the order in which they lie in memory, as many of them as
// are still needed; the first failing request fails the whole request and wipes it.
TEST_F(RandomSource, OneWordPerRequestFirstFailureWipes)
{
    expect_random_cases({
        {"one byte", {}, 1, KAV_OK},
        {"three bytes", {}, 3, KAV_OK},
        {"one word", {}, 4, KAV_OK},
        {"a word and a byte", {}, 5, KAV_OK},
        {"a failure after progress", {4, 4, -EINVAL}, 100, KAV_ERR_ENTROPY},
        {"a failure at once", {-EINVAL}, 16, KAV_ERR_ENTROPY},
    });
}

TEST_F(RandomSource, TakesOneCallPerWord)
{
    Bytes buf(1001);
    random_arm({});
    ASSERT_EQ(kav_random_bytes(buf.data(), buf.size()), KAV_OK);
    EXPECT_EQ(random_script.calls, 251);
    EXPECT_EQ(buf.back(), random_sequence(buf.size() - 1));
}

TEST_F(RandomSource, BackendHookContinuesAndFails)
{
    expect_backend_hook({}, {4, -EINVAL});
}

} // namespace
