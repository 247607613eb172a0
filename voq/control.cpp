#include "voq/control.h"

#include "voq/voq.h"

// The lock state arrives with the administrative requests.
void unlockLocalHost(void) {}

// Until the daemon can start itself again, a broken service socket ends it.
void reconfig(void)
{
    voq_Exit("reconfig");
}
