// Client query calls: cluster and master names, cluster and host
// information with the type, model and CPU-factor shortcuts, the CPU
// factor of a model, the configuration tables and their load-index names,
// the cluster-name test, shared resources and the cross-platform test.
// The public calls and the records they return are declared in lib/kz.h.
#ifndef KZ_LIB_INFO_H
#define KZ_LIB_INFO_H

#include "lib/kz.h"

// Asks the daemon for the cluster name (code 4, at most length - 1
// characters) or the master's name (code 5, aiming the master's slots at
// it) into 'buffer' of 'length' bytes; 0, or -1 with kzerrno.
int getname_(int code, char *buffer, int length);

// Tests: frees every result the calls keep and forgets the kept ones
// (cluster name, cluster list, cross-platform answer).
void kzResetInfoCalls(void);

#endif
