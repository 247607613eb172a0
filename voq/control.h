// Administrative requests: lock, unlock, reconfigure, shutdown, debug.
#ifndef VOQ_CONTROL_H
#define VOQ_CONTROL_H

void unlockLocalHost(void);

#endif
