// Main loop and request dispatch.
#ifndef VOQ_LOOP_H
#define VOQ_LOOP_H

#include <netinet/in.h>
#include <sys/time.h>

#include "lib/channel.h"
#include "lib/xdr.h"
#include "voq/conf.h"

// Size of the buffer one datagram is received into.
#define VOQ_DGRAM_BUF 8192
// Slots of clientMap and clusterMap: channel numbers 0 to 63.
#define VOQ_MAP_SLOTS 64

// One accepted stream connection from a host of the own cluster.
struct clientNode {
    char waiting;
    int reqCode;
    int pendingClusters;
    int chfd;
    hostNode *fromHost;
    struct sockaddr_in from;
    chanBuf *reqBuf;
};

extern clientNode *clientMap[VOQ_MAP_SLOTS];
extern clusterNode *clusterMap[VOQ_MAP_SLOTS];

void rearmPeriodicTimer(void);
void timeUntilPeriodic(struct timeval *left);
int periodicTimerExpired(void);
void periodic(int loadStatus);
void clearClientMaps(void);
void doAcceptConn(void);
// The loop's wait: until traffic, the periodic step, or a termination
// signal, also one that came before the wait began.  chanSelect_'s count
// (the termination pipe included), 0 at the periodic step, -1 on failure
// (logged unless a signal cut it short).
int waitForTraffic(chanMasks *chanmask);
// A receive error on voqSock: logged, and the daemon restarted (reconfig).
// When a restart could not be made, the next error restarts and logs again
// only one exchange interval later.
void receiveFailed(int cc);
// A datagram was received: the next error restarts at once.
void receiveSucceeded(void);
// One pass of the loop: the wait, then the periodic step when it is due,
// the datagrams, a connection and the stream channels.
void mainLoopPass(void);
[[noreturn]] void mainLoop(void);

#endif
