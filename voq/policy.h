// Daemon services of placement: the requirement check, the host record
// through which the select evaluator sees a host, and the extra load of
// placements with the job-transfer notices that carry it.
#ifndef VOQ_POLICY_H
#define VOQ_POLICY_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include "intlib/qmxtcl.h"
#include "lib/xdr.h"
#include "voq/conf.h"

// Longest requirement text of a request.
#define CHK_RESREQ_MAX 512

// getTclHostData modes.
#define TCL_HOST_STRICT 0
#define TCL_HOST_LENIENT 1

// Copied into every host record the evaluator sees: 1 lets a host with
// dedicated resources match any request.
extern int ignDedicatedResource;

// Fills 'out' from 'host' as seen by a request of 'requester' (null when
// the requester is unknown).  Mode TCL_HOST_LENIENT (1) gives a lenient
// record, where a missing value counts as present; any other mode a
// strict one.  The record's resource pairs stay valid until the next
// call.  Returns 'out'.
tclHostData *getTclHostData(tclHostData *out, hostNode *host, hostNode *requester, int mode);

// Adds the extra load of a placement to n host records: each host's
// 'use' tasks, with the usage amounts of 'resReq' (defaults: 1.0 on the
// three run queues), damped to 20% within keepTime exchange intervals of
// the host's last adjustment.
void updExtraLoad(hostNode **hosts, const char *resReq, int n);
// Adds x to load index i of an available host; on the local host the
// sampling step also adds it for the next keepTime steps.
void addExtraLoad(int i, hostNode *host, float x);
// Marks index i busy in the host's status words when its adjusted value
// passed the busy threshold; nothing is cleared.
void jackUpBusy(int i, hostNode *host);

// Request 101: a job-transfer notice; each named host gets the notice's
// task count as its 'use' and the extra load of the placement.  No reply.
void jobxferReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);

// Request 11: whether a requirement parses and evaluates on this host.
// Answered with a header alone by datagram, master or not.
void chkResReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);

#endif
