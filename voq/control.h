// Administrative requests and the restart.
#ifndef VOQ_CONTROL_H
#define VOQ_CONTROL_H

void unlockLocalHost(void);
// Starts the daemon afresh from its configuration files.
void reconfig(void);

#endif
