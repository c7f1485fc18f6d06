// Shared by the scripted random-source tests (random_<source>_test.cpp): each replaces the
// system's call of its source with its own (kavelin's library is linked in statically, so its
// calls land there). Unscripted calls pass through to the system; while a script is armed, each
// call takes the next step and the bytes delivered are a fixed sequence, so the output shows
// whether every piece landed in its place.
#ifndef KAV_TEST_RANDOM_SCRIPT_H
#define KAV_TEST_RANDOM_SCRIPT_H

#include <deque>
#include <initializer_list>

#include "support.h"

namespace kavtest
{

struct RandomScript {
    bool armed = false;
    // < 0: fail with -step as the error number; 0: return nothing; > 0: at most that many bytes
    // (each source's test says which of these its call can do).
    std::deque<long> steps;
    size_t delivered = 0; // bytes of the sequence handed out so far
    int calls = 0;
    size_t largest = 0; // the largest request seen
};
inline RandomScript random_script;

inline uint8_t random_sequence(size_t i)
{
    return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

inline void random_arm(std::initializer_list<long> steps)
{
    random_script = RandomScript();
    random_script.armed = true;
    random_script.steps = steps;
}

// One scripted call asking for len bytes: the step it takes (a whole request when no step is
// left). Counts the call and its size.
inline long random_next_step(size_t len)
{
    random_script.calls++;
    if (len > random_script.largest) random_script.largest = len;
    if (random_script.steps.empty()) return static_cast<long>(len);
    long step = random_script.steps.front();
    random_script.steps.pop_front();
    return step;
}

// Hands out the next n bytes of the sequence.
inline void random_deliver(void *buf, size_t n)
{
    auto *out = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < n; i++)
        out[i] = random_sequence(random_script.delivered + i);
    random_script.delivered += n;
}

class RandomSource : public KavTest
{
  protected:
    void TearDown() override
    {
        random_script = RandomScript();
        KavTest::TearDown();
    }
};

struct RandomCase {
    const char *what;
    std::initializer_list<long> steps;
    size_t len;
    kav_status want;
};

// kav_random_bytes under each script: on success the output is the delivered sequence, on
// failure all of it is wiped; the bytes around it are never touched, and every step is reached.
inline void expect_random_cases(std::initializer_list<RandomCase> cases)
{
    for (const RandomCase &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf(c.len + 2, 0xA5);
        random_arm(c.steps);
        EXPECT_EQ(kav_random_bytes(buf.data() + 1, c.len), c.want);
        random_script.armed = false;
        EXPECT_EQ(buf.front(), 0xA5);
        EXPECT_EQ(buf.back(), 0xA5);
        bool as_delivered = true;
        for (size_t i = 0; i < c.len; i++) {
            const uint8_t want = c.want == KAV_OK ? random_sequence(i) : 0;
            if (buf[1 + i] != want) {
                as_delivered = false;
                ADD_FAILURE() << "byte " << i << " is " << int(buf[1 + i]) << ", not " << int(want);
                break;
            }
        }
        EXPECT_TRUE(as_delivered);
        EXPECT_TRUE(random_script.steps.empty()) << "a step was not reached";
    }
}

// The backend's hook takes the same road: a script that succeeds (after steps_ok) fills the whole
// output; one that fails (steps_fail) gives the backend's entropy status with nothing reported as
// written and raises the random-failure flag.
inline void expect_backend_hook(std::initializer_list<long> steps_ok,
                                std::initializer_list<long> steps_fail)
{
    uint8_t out[64];
    size_t got = 99;
    random_arm(steps_ok);
    EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, out, sizeof out, &got), PSA_SUCCESS);
    EXPECT_EQ(got, sizeof out);
    EXPECT_EQ(out[sizeof out - 1], random_sequence(sizeof out - 1));

    kav_int_watch();
    random_arm(steps_fail);
    EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, out, sizeof out, &got),
              PSA_ERROR_INSUFFICIENT_ENTROPY);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(kav_int_watched_or(KAV_ERR_BACKEND), KAV_ERR_ENTROPY);
    random_script.armed = false;
}

} // namespace kavtest

#endif // KAV_TEST_RANDOM_SCRIPT_H
