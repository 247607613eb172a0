// One-shot deadline timers.
#ifndef KZ_INTLIB_TIMERS_H
#define KZ_INTLIB_TIMERS_H

#include <sys/time.h>

extern struct timeval nextTime;   // {2147483647, 999999} when none

void setTimer(struct timeval *deadline, unsigned int milliseconds);
int timerIsExpired(struct timeval *deadline);
void timeUntilEvent(struct timeval *result);
// Tests: no timer pending.
void resetTimers(void);

#endif
