// The stream side of the main loop: client and inter-cluster channels.
#ifndef VOQ_CLUSTER_H
#define VOQ_CLUSTER_H

#include "lib/channel.h"

// Serves every stream channel after chanSelect_.
void clusterIO(chanMasks *sets);
// Reads and dispatches one queued message of a stream channel.
void processMsg(int chfd);
// Closes a stream channel and forgets what hangs on it.
void dropChannel(int chfd);
// Drops every channel to another cluster's master; called when this
// daemon stops being the master.
void shutdownFarlink(void);

#endif
