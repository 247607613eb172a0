/*
 * Keeps the earliest pending deadline in nextTime, so that a caller can learn how long it may
 * wait. setTimer and timerIsExpired lower it, and timeUntilEvent reads and clears it, so pending
 * timers must be tested again before each timeUntilEvent to count.
 */
#include "intlib/timers.h"

#include "lib/osal.h"

#define TIMER_NONE_SEC 2147483647
#define TIMER_NONE_USEC 999999

struct timeval nextTime = {TIMER_NONE_SEC, TIMER_NONE_USEC};

static bool earlier(const struct timeval *a, const struct timeval *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec;
    return a->tv_usec < b->tv_usec;
}

static struct timeval now(void)
{
    struct timeval tv = {0, 0};
    kzSys.gettimeofday(&tv);
    return tv;
}

void setTimer(struct timeval *deadline, unsigned int milliseconds)
{
    if (!deadline)
        return;
    struct timeval t = now();
    t.tv_sec += (time_t)(milliseconds / 1000);
    t.tv_usec += (suseconds_t)(milliseconds % 1000) * 1000;
    // Carries whole seconds: 500000 us plus 1999 ms gives 1499000 us, stored as one more second
    // and 499000.
    if (t.tv_usec >= 1000000) {
        t.tv_sec += t.tv_usec / 1000000;
        t.tv_usec %= 1000000;
    }
    *deadline = t;
    if (nextTime.tv_sec == TIMER_NONE_SEC || earlier(deadline, &nextTime))
        nextTime = *deadline;
}

int timerIsExpired(struct timeval *deadline)
{
    if (!deadline)
        return 0;
    struct timeval t = now();
    // A deadline equal to the current time has expired.
    if (!earlier(&t, deadline))
        return 1;
    if (earlier(deadline, &nextTime))
        nextTime = *deadline;
    return 0;
}

void resetTimers(void)
{
    nextTime.tv_sec = TIMER_NONE_SEC;
    nextTime.tv_usec = TIMER_NONE_USEC;
}

void timeUntilEvent(struct timeval *result)
{
    struct timeval t = now();
    struct timeval left = {0, 0};
    // A deadline already reached leaves zero, never a negative wait.
    if (earlier(&t, &nextTime)) {
        left.tv_sec = nextTime.tv_sec - t.tv_sec;
        left.tv_usec = nextTime.tv_usec - t.tv_usec;
        // Borrows a second: from 10 s 200000 us to 12 s 100000 us is 1 s 900000 us.
        if (left.tv_usec < 0) {
            left.tv_sec--;
            left.tv_usec += 1000000;
        }
    }
    if (result)
        *result = left;
    nextTime.tv_sec = TIMER_NONE_SEC;
    nextTime.tv_usec = TIMER_NONE_USEC;
}
