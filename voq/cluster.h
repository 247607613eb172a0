// The stream side of the main loop: the channels to other clusters'
// masters with the exchange of cluster records, host lists and load lists
// over them, and the stream clients of the own cluster, whose requests
// forked children answer.
#ifndef VOQ_CLUSTER_H
#define VOQ_CLUSTER_H

#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/types.h>

#include <ctime>

#include "lib/channel.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"

// What a stream channel may carry, by its kind: the largest body a
// header may announce, and how long a message may take to arrive.
#define CLIENT_MSG_MAX (64 * 1024)       // a client's request: names and a requirement
// The first message of a channel accepted from outside: a cluster record
// within the bounds below (names of at most 40 bytes each).
#define NEWCHAN_MSG_MAX (256 * 1024)
// A registered channel to another master: host lists of the largest
// cluster the protocol can frame.
#define CLUSTER_MSG_MAX KZ_MSG_MAX_LEN
#define PARTIAL_MSG_LIMIT 30             // seconds, client and unregistered channels
// A client connection that has sent no request for this long is closed.
#define CLIENT_IDLE_LIMIT 600
// Idle client connections (no request, nothing sent) kept per host: a
// new connection beyond them closes the host's oldest idle one.
#define CLIENT_CONNS_PER_HOST 8
// Seconds a new connection has to send its first bytes before it counts
// as idle.
#define CLIENT_IDLE_GRACE 2
// Request children alive at once; a request beyond waits in its queue.
#define REQUEST_CHILDREN_MAX 32
// Seconds a request child's write may make no progress before it gives
// up on a client that does not read.
#define CLIENT_SEND_TIMEOUT 10

// Bounds of another master's cluster record, checked before it sizes
// anything: load indices (the 11 built-in ones at least), resources and
// administrators.
#define PEER_INDICES_MIN 11
#define PEER_INDICES_MAX 1024
#define PEER_RESOURCES_MAX 1024
#define PEER_ADMINS_MAX 256

// updClients events.
#define UPD_CONN_LOST 1
#define UPD_HINFO 2
#define UPD_LINFO 3

// Serves every stream channel after chanSelect_.
void clusterIO(chanMasks *sets);
// Reads and dispatches one queued message of a stream channel.
void processMsg(int chfd);
// Closes a stream channel and forgets what hangs on it: a client's
// request, an unregistered channel's time, or the connection to a
// cluster, whose master is then unknown again (discovery resumes), whose
// hosts become unavailable and whose waiting clients are served.
void dropChannel(int chfd);
// Drops every channel to another cluster's master; called when this
// daemon stops being the master.
void shutdownFarlink(void);
// The time-outs of the stream side, once per loop pass: part-read
// messages, unregistered channels without a cluster record, idle clients,
// queued requests, unanswered host and load requests.
void streamTimeouts(void);

// A channel just opened to 'cluster''s master (master discovery): timed
// like an accepted one until the master's record arrives.
void clusterChannelOpened(clusterNode *cluster, int chfd);
// A connection accepted from outside the cluster, kept unregistered while
// it may present a cluster record.
void newChannelAccepted(int chfd);
// A connection accepted from 'host' of the own cluster: its clientNode in
// clientMap, within the bounds per host.  0, or -1 when the connection
// was closed (logged).
int clientAccepted(int chfd, hostNode *host, struct sockaddr_in *from);
// Before a connection is accepted: when every channel number that the
// maps hold is taken, the oldest idle stream channel (a client without a
// request, or an unregistered channel) is closed to make room.  1 when a
// connection can be taken; 0 when every channel is at work: the listener
// is then left out of the wait until one is free (streamTimeouts takes
// it back), and the connections wait in its queue.
int makeRoomForConnection(void);

// Messages between masters, of the request table's shape: 200 the
// cluster record, 201 and 203 the requests for host and load lists
// (answered by sendInfo), 202 and 204 the lists (rcvInfo).
void rcvClustInfo(XDR *xdrs, struct sockaddr_in *from, QMXHeader *hdr, hostNode *host, int chfd);
void sendInfo(XDR *xdrs, struct sockaddr_in *from, QMXHeader *hdr, hostNode *host, int chfd);
void rcvInfo(XDR *xdrs, struct sockaddr_in *from, QMXHeader *hdr, hostNode *host, int chfd);
// Queues this cluster's record (message 200) on a cluster channel.
void sendClustInfo(int chfd);
// Asks a cluster's master for host information (kind OP_HOST_INFO) or
// load (OP_PLACE, OP_LOAD); one request of each sort is outstanding at
// most.
void reqInfo(clusterNode *cluster, int kind);

// The rows or entries of one host list, appended to 'xdrs': for
// OP_HINFO_REQ the hosts whose hinfoSentMask lacks 'mask', for
// OP_LINFO_REQ the servers whose linfoSentMask lacks it.  Each host
// encoded is put in 'encoded' (room for every host of the list) and
// counted in *n; the sent bits are the caller's to set once the message
// is queued.  1, or 0 when an encoding step fails.
int encodeHostList(XDR *xdrs, hostNode *hosts, QMXHeader *hdr, uint32_t mask, hostNode **encoded, int *n);
// Reads 'count' rows (202) or entries (204) into the cluster's records.
// 1, or 0 on failure (logged).
int decodeHostList(XDR *xdrs, clusterNode *cluster, QMXHeader *hdr, int count);

// The translation of a remote cluster's numbers into the own ones by name
// (its short table and load-index names), or by position with the local
// counts as bounds when it sent neither.
void coerceRClusTypeModelClass(clusterNode *cluster, uint32_t typeClass, uint32_t modelClass);
void coerceRHostTypeAndModel(clusterNode *cluster, hostNode *host, const shortHInfo *row);
void coerceRHostResources(clusterNode *cluster, hostNode *host, const shortHInfo *row);
void coerceRHostLoadIndices(clusterNode *cluster, hostNode *host, const float *values);
void coerceRHostBusyThreshold(clusterNode *cluster, hostNode *host, const float *thresholds);
// Stores the peer's numIndx / 32 + 2 status words 'words' into the host's
// own: word 0 as it came, each busy bit at the index of the same name.
void coerceHStatusByLoadIndx(clusterNode *cluster, hostNode *host, const int *words);

// A request just read from a client channel (reqCode and reqBuf set):
// served by a child at once, or queued until fresh data of the remote
// clusters it involves have come.
void clientReq(XDR *xdrs, QMXHeader *hdr, int chfd);
// A cluster's connection was lost (UPD_CONN_LOST), its host information
// (UPD_HINFO) or its load (UPD_LINFO) arrived: the waiting requests
// concerned stop waiting for it, and those that wait for nothing more are
// served.
void updClients(int clusterNo, int event);
// Request children alive now.
int liveRequestChildren(void);

// Tests: the stream side's state back to its start values (the children
// are forgotten, not stopped).
void resetClusterState(void);

#endif
