// One-shot deadline timers over a clock the test sets.
#include <gtest/gtest.h>

#include "intlib/misc.h"
#include "intlib/timers.h"
#include "lib/osal.h"

namespace {

// The clock behind every test here: at() writes it and the timer calls read it through the hook in
// kzSys. setTimer() turns a delay into an absolute deadline and registers it in the shared
// nextTime if it is the earliest; timerIsExpired() registers a deadline that is still ahead;
// timeUntilEvent() reports the time left and resets nextTime. Deadlines therefore survive only in
// the callers' variables, and each timer has to be tested again before the next wait.
struct timeval fakeNow = {0, 0};

int fakeGettimeofday(struct timeval *tv)
{
    *tv = fakeNow;
    return 0;
}

// The value of nextTime while no deadline is registered. It is so late that ordinary deadlines
// compare as earlier and replace it.
const struct timeval kNone = {2147483647, 999999};

struct TimerTest : ::testing::Test {
    void SetUp() override
    {
        // Resetting first means the fake clock stays installed whatever the reset does to kzSys.
        kzintResetState();
        kzSys.gettimeofday = fakeGettimeofday;
    }
    void TearDown() override { kzintResetState(); }
    static void at(long sec, long usec) { fakeNow = {sec, usec}; }
};

::testing::AssertionResult sameTime(const struct timeval &got, long sec, long usec)
{
    if (got.tv_sec == sec && got.tv_usec == usec)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << got.tv_sec << "." << got.tv_usec << " instead of " << sec << "." << usec;
}

TEST_F(TimerTest, SetTimerAddsMillisecondsWithCarry)
{
    // First row: 1500 ms on 10.800000 gives 11 s and 1300000 us, and the carry makes 12.300000. In
    // the last row 4294967 s and 295000 us are added to 5.500000; read as signed, that count would
    // be -1.
    struct Case {
        long sec, usec;
        unsigned int ms;
        long expSec, expUsec;
    } cases[] = {
        {10, 800000, 1500, 12, 300000},
        {10, 0, 0, 10, 0},
        {10, 999999, 1, 11, 999},
        {10, 500000, 500, 11, 0},
        {5, 500000, 4294967295u, 4294972, 795000},   // the count is unsigned
    };
    for (const Case &c : cases) {
        // Without this the 10.000000 of the second row would stay registered and hide the later
        // 11.000999 of the third.
        nextTime = kNone;
        at(c.sec, c.usec);
        struct timeval d = {0, 0};
        setTimer(&d, c.ms);
        EXPECT_TRUE(sameTime(d, c.expSec, c.expUsec)) << c.ms << " ms";
        EXPECT_TRUE(sameTime(nextTime, c.expSec, c.expUsec)) << c.ms << " ms";
    }
}

TEST_F(TimerTest, EarliestOfTwoDeadlinesInOneSecondIsNext)
{
    at(100, 100000);
    struct timeval later = {0, 0}, earlier = {0, 0};
    setTimer(&later, 800);     // 100.900000
    setTimer(&earlier, 300);   // 100.400000
    EXPECT_TRUE(sameTime(nextTime, 100, 400000));

    // The wait consumes the pending deadline; both are registered again,
    // the later one first.
    struct timeval wait;
    timeUntilEvent(&wait);
    EXPECT_TRUE(sameTime(nextTime, kNone.tv_sec, kNone.tv_usec));
    EXPECT_EQ(timerIsExpired(&later), 0);
    EXPECT_TRUE(sameTime(nextTime, 100, 900000));
    EXPECT_EQ(timerIsExpired(&earlier), 0);
    EXPECT_TRUE(sameTime(nextTime, 100, 400000));
    EXPECT_EQ(timerIsExpired(&later), 0);   // does not push the earlier one out
    EXPECT_TRUE(sameTime(nextTime, 100, 400000));
}

TEST_F(TimerTest, LaterDeadlineArmedSecondKeepsTheEarlier)
{
    at(50, 0);
    struct timeval first = {0, 0}, second = {0, 0};
    setTimer(&first, 200);
    setTimer(&second, 700);
    EXPECT_TRUE(sameTime(nextTime, 50, 200000));
}

TEST_F(TimerTest, ExpiryAtAndAfterTheDeadline)
{
    // The rows at 19.999999 and 21.000000 catch a comparison that looks at microseconds without
    // letting the seconds decide first.
    struct timeval d = {20, 500000};
    struct Case {
        long sec, usec;
        int expired;
    } cases[] = {
        {20, 499999, 0}, {20, 500000, 1}, {20, 500001, 1}, {19, 999999, 0}, {21, 0, 1},
    };
    for (const Case &c : cases) {
        nextTime = kNone;
        at(c.sec, c.usec);
        EXPECT_EQ(timerIsExpired(&d), c.expired) << c.sec << "." << c.usec;
        // A pending deadline registers itself; an expired one does not.
        EXPECT_TRUE(c.expired ? sameTime(nextTime, kNone.tv_sec, kNone.tv_usec)
                              : sameTime(nextTime, 20, 500000));
    }
}

TEST_F(TimerTest, TimeUntilEventBorrowsAndClearsTheDeadline)
{
    // First row: 300000 - 800000 is negative, so a second is borrowed and 1.500000 is left. A
    // deadline already passed gives zero, not a negative wait.
    struct Case {
        long nowSec, nowUsec;
        long nextSec, nextUsec;
        long leftSec, leftUsec;
    } cases[] = {
        {10, 800000, 12, 300000, 1, 500000},
        {10, 0, 12, 300000, 2, 300000},
        {12, 300000, 12, 300000, 0, 0},
        {13, 0, 12, 300000, 0, 0},
        {10, 800000, 2147483647, 999999, 2147483637, 199999},   // nothing pending
    };
    for (const Case &c : cases) {
        at(c.nowSec, c.nowUsec);
        nextTime = {c.nextSec, c.nextUsec};
        // Starting from -1 shows that the zero results were really written.
        struct timeval left = {-1, -1};
        timeUntilEvent(&left);
        EXPECT_TRUE(sameTime(left, c.leftSec, c.leftUsec)) << c.nextSec << "." << c.nextUsec;
        EXPECT_EQ(nextTime.tv_sec, 2147483647);
    }
}

TEST_F(TimerTest, ArmTestAndWaitCycle)
{
    at(1000, 0);
    struct timeval tick = {0, 0};
    setTimer(&tick, 5000);
    struct timeval left;
    timeUntilEvent(&left);
    EXPECT_TRUE(sameTime(left, 5, 0));

    at(1003, 250000);
    // The wait above cleared nextTime, so this test has to register 1005.000000 again for the next
    // wait to be 1.750000.
    EXPECT_EQ(timerIsExpired(&tick), 0);
    timeUntilEvent(&left);
    EXPECT_TRUE(sameTime(left, 1, 750000));

    at(1005, 0);
    EXPECT_EQ(timerIsExpired(&tick), 1);
}

}  // namespace
