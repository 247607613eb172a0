// Information requests.
#ifndef VOQ_INFO_H
#define VOQ_INFO_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"

// Size of the reply buffer of the datagram handlers; wrongMaster writes
// into a buffer of this size.
#define INFO_REPLY_BUF 8192

// What peers before version 6 read of the short table (types, models), and
// before version 4 (resources).
#define OLD_SHORT_TYPES 25
#define OLD_SHORT_MODELS 30
#define OLD_SHORT_RESOURCES 32

// The names of a decision request and the clusters taking part in it.
// 'names' are 'count' host or cluster names, the requester's host first.
// Clears the CLUS_STAT_ELIGIBLE and CLUS_STAT_ALLHOSTS marks of every
// cluster and sets them anew for this request; sets *namedCluster to 1
// when a name after the first is a cluster's name, else 0.  1 when every
// name is a configured cluster or one of its hosts (and the cluster allows
// the direction the DECISION_OPT_RECV_FROM and DECISION_OPT_SEND_TO
// options ask for), else 0.
int validHosts(char **names, int count, char *namedCluster, int options);
// The configured clusters of a cluster-information request, in list order
// (only those it names, when it names some), the own cluster moved to the
// front; *count gets their number.  A static array of MAX_CLUSTERS
// entries, overwritten by each call.
clusterNode **getEligibleClusters(clusterInfoReq *request, int *count);
// The short table as a peer of the header's version reads it: shortInfo
// itself from version 6 on; else a static copy, overwritten by each call,
// that shares shortInfo's names and holds at most OLD_SHORT_TYPES types
// and OLD_SHORT_MODELS models, below version 4 also at most
// OLD_SHORT_RESOURCES resources.
shortKzInfo *shortInfoForVersion(QMXHeader *hdr);
// Tests: frees the kept reply buffer of the configuration tables.
void resetInfoState(void);

// Ping: REPLY_OK with the daemon's host name.
void pingReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 5, any daemon: REPLY_OK with the master's (else the previous
// master's) masterInfo, or REPLY_MASTER_UNKNOWN.
void masterInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 4, any daemon: REPLY_OK with the own cluster's name.
void clusNameReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 12, any daemon: REPLY_OK with the names of all known clusters,
// in list order (the reverse of the shared file's).
void clusListReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 9, the master: REPLY_OK with a row for each configured cluster
// asked for (the own cluster first) and the short table for the asker's
// version; REPLY_NO_CLUSTER when none; REPLY_BAD_ARGUMENT for a body that
// does not decode.  A slave answers with wrongMaster before reading the
// body.
void clusInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 8, any daemon, by datagram or on a stream client channel:
// REPLY_OK with the whole configuration table, the header's length
// counting the body.
void infoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 7, any daemon: REPLY_OK with the CPU factor of the model named
// (at most MAXKZNAMELEN - 1 characters), REPLY_UNKNOWN_MODEL, or
// REPLY_BAD_ARGUMENT.
void cpufReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 14, the master, by datagram or on a stream client channel:
// REPLY_OK with the instances of the shared resources asked for (one
// empty name: all of them), each with its value and all its hosts, only
// the instances that hold the host named (a single blank: any host);
// REPLY_NO_SHARED_RESOURCES, REPLY_UNKNOWN_HOST (not a server host of the
// own cluster), REPLY_UNKNOWN_RESOURCE, REPLY_BAD_ARGUMENT or
// REPLY_NO_MEMORY.  A slave answers with wrongMaster.
void resourceInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Fills 'reply' for 'request' (its strings point into the daemon's
// shared-resource records) and returns the reply code; what it filled is
// released by freeResourceInfoReply, also after a failure.
int checkResources(resourceInfoRequest *request, resourceInfoReply *reply);
// Appends the entry of 'resource' with its instances (only those holding
// 'host' when it is not null): REPLY_OK or REPLY_NO_MEMORY.
int copyResource(resourceInfoReply *reply, sharedResource *resource, hostNode *host);
void freeResourceInfoReply(resourceInfoReply *reply);
// The answer of a slave to a request only the master serves:
// REPLY_WRONG_MASTER with the master's masterInfo, or REPLY_MASTER_UNKNOWN
// without a body; by datagram to 'to' when chan < 0, else on stream
// channel 'chan'.  'buffer' holds INFO_REPLY_BUF bytes.
void wrongMaster(struct sockaddr_in *to, char *buffer, QMXHeader *reqHdr, int chan);

// Request 6: the static information of every host that fits the
// requirement, clients included, in collection order; 'host' is the
// requester.  REPLY_OK with a hostInfoReply.  A slave answers a request
// for itself alone.
void hostInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);

#endif
