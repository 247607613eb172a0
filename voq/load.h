// Load exchange: a slave's load vectors to the master (message 100), the
// master's intake of them into the senders' host records, the alive bits
// of the host's remote-execution server and batch daemon, and the
// normalisation of run-queue values.
#ifndef VOQ_LOAD_H
#define VOQ_LOAD_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <ctime>

#include "lib/xdr.h"
#include "voq/conf.h"
#include "voq/xdr.h"

// The receivers' datagram buffer: a larger vector is never sent.
#define LOAD_VECTOR_MAX 8192
// Seconds of silence after which the batch daemon counts as down.
#define BATCH_DAEMON_TIMEOUT 300

// Send a load vector at the next exchange step whatever the change test
// says; 1 at start, cleared after a sent vector.
extern char mustSendLoad;
// Exchange steps in a row without a vector.
extern int noSendCount;
// Sequence number of the next vector.
extern unsigned int loadVecSeqNo;
// Exchange steps since the remote-execution server last reported alive.
extern int16_t dokInactivityCount;
// When the batch daemon last reported alive; 0 until it has.
extern time_t lastNqdActiveTime;

// The exchange step's reporting, once per exchange interval.
void sendLoad(void);
// One pair (resource name, current value) per shared-resource instance
// of the host, the strings not copied; the array replaces the previous
// one.  Null after logging when it cannot be allocated (or the host has
// no instances).
resPair *getResPairs(hostNode *host);
// Handler of message 100, of the dispatch table's shape (voq/dispatch.h):
// 'host' is the sender's, found by the dispatcher.  It checks the sender
// itself.
void rcvLoad(XDR *xdrs, struct sockaddr_in *from, QMXHeader *hdr, hostNode *host, int chan);
// Applies one vector of 'sender' (null when unknown: dropped) on the
// master.
void rcvLoadVector(XDR *xdrs, struct sockaddr_in *from, QMXHeader *hdr, hostNode *sender);
// Takes the reported shared-resource values of 'host'.
void copyResValues(loadVector *lv, hostNode *host);
// Stores a sender's load values ('n' values, 'u' of them external) into
// the host's load and rawLoad; run queues normalised.
void copyIndices(float *values, int n, int u, hostNode *host);
// The effective run-queue length per processor divided by the CPU factor.
float normalizeRq(float rq, float cpuFactor, int ncpus);
// Counts a sent (1) or received (0) load datagram and logs the counts past
// the limits of SVOQ_LOG and RVOQ_LOG.
void logcnt(int isSend);

// The CPU factor of the host's model; 1.0 for an unknown model.
float hostCpuFactor(const hostNode *host);

// Tests: the exchange state, the kept vector and the counters back to
// their start values.
void resetLoadExchange(void);

#endif
