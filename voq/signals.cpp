#include "voq/signals.h"

// zek is not started until the child processes are managed.
int zekPid = 0;

// The default dispositions stay until the daemon's handlers exist.
void installSignalHandlers(void) {}

void startZEK(void) {}
