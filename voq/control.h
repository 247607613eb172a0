// Administrative requests: restart (50), lock and unlock (51), the alive
// reports of the local remote-execution server and batch daemon (52),
// stop (53) and the change of the logging (13); the administrator check
// they rest on, and the lock state of the local host: locked by request,
// and locked outside its run windows.
#ifndef VOQ_CONTROL_H
#define VOQ_CONTROL_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <ctime>

#include "lib/xdr.h"
#include "lib/xdrmisc.h"
#include "lib/xdrvoq.h"   // struct voqLock, debugReq
#include "voq/conf.h"

// Service codes of request 52.
#define SERV_EXEC_SERVER 1    // the remote-execution server
#define SERV_BATCH_DAEMON 2   // the per-host batch daemon

// The lock state of the local host: 'on' 1 while locked by request,
// 'time' the expiry (receipt time + the requested seconds); 'uid' unused.
// Named like its record type, so code that includes this header writes
// the type as 'struct voqLock'.
extern struct voqLock voqLock;

// Alive bookkeeping, read by the exchange step: exchange steps since the
// remote-execution server last reported, and when the batch daemon last
// reported (0 until it has).
extern int16_t dokInactivityCount;
extern time_t lastNqdActiveTime;

// Start-up and restart: the host is not locked.
void unlockLocalHost(void);
// Tests: the host unlocked and the log's name back to "voq", without
// touching the cluster model.
void resetControlState(void);

// 1 for user id 0 or an administrator of the own cluster, else 0.
int isClusterAdminUid(int uid);
// 1 when the authentication block names an administrator, else 0.
int isAuthorizedAdmin(qmxAuth *auth);

// The request handlers, of the dispatch table's shape (voq/dispatch.h).
// Restart, lock and stop check their sender themselves, once the body
// names the user (restart, stop) or after the first log line (lock); the
// debug request's sender was checked by the dispatcher.
void reconfigReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
void lockReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
void shutdownReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
void voqDebugReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Never answered.
void servAvailReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);

// Rereads voqParams from qmx.conf and reopens the log as "voq".
void doReopen(void);

// Run windows of the local host, once a minute and at start-up: at each
// window edge sets or clears HOST_STAT_LOCKW and finds the next edge.
void checkHostWd(void);

#endif
