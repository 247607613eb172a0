// Signal handlers of the daemon.
#ifndef VOQ_SIGNALS_H
#define VOQ_SIGNALS_H

void installSignalHandlers(void);

#endif
