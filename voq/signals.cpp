#include "voq/signals.h"

// The default dispositions stay until the daemon's handlers exist.
void installSignalHandlers(void) {}
