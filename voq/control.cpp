#include "voq/control.h"

// The lock state arrives with the administrative requests.
void unlockLocalHost(void) {}
