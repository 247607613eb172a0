// Master election, static host information and cluster-master discovery.
// The request handlers have the dispatch table's shape (voq/dispatch.h);
// their senders were checked by the dispatcher.
#ifndef VOQ_INTERNAL_H
#define VOQ_INTERNAL_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include "lib/xdr.h"
#include "voq/conf.h"
#include "voq/xdr.h"

// Number of completed announcement cycles; carried in every announcement.
extern unsigned int masterAnnSeqNo;

// Size of the buffers announcements and static information are encoded in.
#define ANNOUNCE_BUF_LEN 2048

// Request 103: an announcement naming a master.  No reply.
void masterRegister(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// On the master: announces to one slice of the server hosts (toAll 0,
// every sampling step) or to all of them (toAll 1, at take-over).
void announceMaster(clusterNode *cluster, int toAll);
// One announcement naming the current master, with 'flags', to 'host'.
void announceMasterToHost(hostNode *host, int flags);
// Takes over as master: forgets every other host's state and asks every
// host for its static information.
void initNewMaster(void);
// Connects to the current, else the previous, master's TCP port within
// probeTimeout seconds (at least one).  0 or more when it answered; -1
// nothing to probe (or the local host) or no address; -2 no socket; else
// the failed connect's result.
int probeMasterTcp(clusterNode *cluster);
// Marks, for each entry of sharedResourceHead, the first host holding
// static information as the one to report it.
void markEvoqCallers(clusterNode *cluster);
// Gives 'reg' a copy of the host's reportResLen words of reportResBits and
// the SEND_RESOURCE_BITS flag; 0, or -1 (KZE_NO_MEMORY) with 'reg' left
// without bits.  The caller frees reg->resBits.
int attachResBitArray(masterReg *reg, hostNode *host);

// The election's inactivity bookkeeping, run by the exchange step once per
// exchange interval before its load-change test.  On the master: counts
// each slave's silent intervals, asks silent slaves for load and declares
// them unavailable.  On a slave: counts the master's silent intervals,
// asks it for word, forgets it, probes it and takes over.  *probe (may be
// null) is set to 1 when this step's load vector must carry
// LV_FLAG_PROBE, else 0.  Returns 1 when the exchange step goes on, 0
// when it ends here (a slave that knows no master, or one that has just
// taken over).
int inactivityBookkeeping(int *probe);

// Sends the local host's static information (request 104) to 'to'.
void sndConfInfo(struct sockaddr_in *to);
// Request 104, on the master: a server's static information.
void rcvConfInfo(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// On the master, every third sampling step: asks the configured remote
// clusters without a known master who their master is.
void findClusterMasters(void);
// Request 102: answered with a request 105 naming this cluster's master.
void tellMasterWho(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 105: a remote cluster's master; opens a channel to it.
void clusterRegister(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);

// Tests: the election's file statics back to their start values.
void resetElectionState(void);

#endif
