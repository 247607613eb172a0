#include "voq/loop.h"

#include <signal.h>

void rearmPeriodicTimer(void) {}

void clearClientMaps(void) {}

// Without sockets there is nothing to serve: wait for a signal to end.
void mainLoop(void)
{
    sigset_t none;
    sigemptyset(&none);
    for (;;)
        sigsuspend(&none);
}
