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
// Datagrams taken in one pass at most: the wait, the signal mask and the
// periodic check are paid once for them, and a flood of datagrams still
// leaves every pass to the connections and stream channels.
#define VOQ_DGRAM_BATCH 64
// The service socket's receive buffer asked for, in bytes, so that a
// burst (every host reporting to a new master at once) is not lost; the
// system may give less, and start-up logs what it gave.
#define VOQ_DGRAM_RCVBUF (4 * 1024 * 1024)
// The daemon's waits for the name service: each resolver call at most
// this many seconds per name server, one attempt; all of them together at
// most VOQ_RESOLVER_BUDGET_MS per exchange interval; one look-up per
// request.
#define VOQ_RESOLVER_BOUND 1
#define VOQ_RESOLVER_BUDGET_MS 1000
// Connections the kernel holds for the TCP listener until the loop takes
// them, one per pass: a burst of clients connecting at once would
// otherwise overflow a short queue, and the clients that the kernel
// turned away would try again only after seconds of back-off.
#define VOQ_LISTEN_BACKLOG 128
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
    time_t acceptTime;      // when the connection was accepted
    time_t deadline;        // a queued request is served by then at the latest
};

extern clientNode *clientMap[VOQ_MAP_SLOTS];
extern clusterNode *clusterMap[VOQ_MAP_SLOTS];

void rearmPeriodicTimer(void);
void timeUntilPeriodic(struct timeval *left);
int periodicTimerExpired(void);
void periodic(int loadStatus);
void clearClientMaps(void);
// Tests: the client records freed, both maps emptied (the channels stay
// open), the periodic timer, the run-window check and the receive back-off
// forgotten.
void resetLoopState(void);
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
