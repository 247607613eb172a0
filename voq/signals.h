// Signals, child processes and exit.
#ifndef VOQ_SIGNALS_H
#define VOQ_SIGNALS_H

// Process id of zek; -1 when it must be started.
extern int zekPid;

void installSignalHandlers(void);
void startZEK(void);

#endif
