// Daemon services of placement: the requirement check, the host record
// through which the select evaluator sees a host, and the extra load of
// placements with the job-transfer notices that carry it.
#ifndef VOQ_POLICY_H
#define VOQ_POLICY_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include <cstddef>

#include "intlib/qmxtcl.h"
#include "intlib/resreq.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"

// Longest requirement text of a request.
#define CHK_RESREQ_MAX 512

// Capacity of the candidate list after initCandList; doubled as needed.
#define CAND_LIST_INITIAL 256

// Cluster flags of addEligibleHosts.
#define ELIGIBLE_ALLHOSTS      0x1   // every host of the cluster qualifies
#define ELIGIBLE_NAMED_CLUSTER 0x2   // a cluster was named in the request

// Phase flags of orderPhase.
#define ORDER_PHASE_FINAL      0x1   // the most significant key's phase
#define ORDER_PHASE_LIMIT      0x2   // the phase may cut (final: keep at most wanted)
#define ORDER_PHASE_FIXED      0x4   // smaller first, whatever the index, no penalties
#define ORDER_PHASE_DESCENDING 0x8   // with ORDER_PHASE_FIXED: larger first

// Results of compareHostStatus.
#define HOST_STATUS_SWAPPED   0   // the later host ranks first; the pair was swapped
#define HOST_STATUS_KEEP      1   // the earlier host ranks first, or both are unavailable
#define HOST_STATUS_UNDECIDED 2   // the loads decide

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

// The hosts under consideration for the decision request being served:
// in collection order, later in placement order.  Rebuilt by every
// placement, load, host-information and load-adjust request.
extern hostNode **candidates;
// Capacity of candidates.
extern int candListSize;
// The requester's host while it is itself a candidate, else null.
extern hostNode *fromHostPtr;
// Tests: the candidate list and getTclHostData's pairs freed, the
// requester and the placement switches back to their start values.
void resetPolicyState(void);

// A fresh, empty candidate list of CAND_LIST_INITIAL entries; 0, or -1
// after logging (the list is then gone).
int initCandList(void);
// Stores 'host' at 'index', growing the list when the index is beyond it;
// 0, or -1 after logging (the list is then gone).
int addCandList(hostNode *host, int index);
// Collects into candidates the hosts of the clusters that validHosts
// marked eligible whose data match the request: servers, and clients
// too when 'includeClients' is set.  The count collected; 0 when the
// requester is unknown; -1 when memory runs out.  *fromFound is 1 when
// the requester is among them.
int getEligibleSites(resVal *rv, decisionReq *req, int includeClients, int *fromFound);
// Adds the hosts of one host list that match the request at candidates
// 'count' on; 'flags' holds ELIGIBLE_ bits.  The new count, or -1.
int addEligibleHosts(hostNode *list, resVal *rv, decisionReq *req, int count, int *fromFound, int flags);

// Drops unusable hosts from the first 'count' candidates, keeping the
// order, while more than 'keep' remain; a clean host whose only fault is
// a server that is down stays when 'ignoreDok' is set or it is the
// requester.  The new count.
int dropUnusableCandidates(int count, int keep, int ignoreDok);
// The instances of the request the host can take: slotsMax at most,
// slotsFree with its current load.
void computeHostSlots(hostNode *host, resVal *rv);
void computeAllSlots(int count, resVal *rv);
// The sum of slotsMax over the first 'count' candidates.
int sumSlots(int count);
// Marks the candidates named in the request (the requester included) as
// preferred; the number marked.  Nothing changes when nNames is below 1.
int markPreferredHosts(int count, int nNames, char **names);
// Orders the first 'count' candidates by the requirement's order keys,
// least significant first, each phase cutting hosts clearly worse than
// the best; then lets the requester take the last place when it is
// nearly as good.  'placementMode' keeps every host the final key
// orders and undoes a cut that leaves too few slots; otherwise the final
// phase keeps at most 'wanted'.  The new count.
int orderCandidates(resVal *rv, int wanted, int nNames, char **names, int count, int placementMode,
                    int ignoreDok);
// One phase of the ordering by order key 'key' (index + 1, negative for
// a descending key); 'flags' holds ORDER_PHASE_ bits.  The new count.
int orderPhase(int key, int count, int nPreferred, int wanted, float significance, int flags, int ignoreDok);
// Compares candidates j - 1 and j by status alone; swaps them when the
// later ranks first.  A HOST_STATUS_ result.
int compareHostStatus(int j, int ignoreDok);
// The penalties that make hosts not named in the request look worse on
// load index 'index', by 'factor' of their value.
void preferencePenalty(hostNode *hostA, hostNode *hostB, int index, float *penA, float *penB, float factor);
// Distributes 'wanted' instances over the first 'count' candidates into
// their 'use'; with 'locality' on as few hosts as possible.  Instances no
// host can take stay unplaced.
void selectBestInstances(int count, int wanted, int locality, int ignoreDok);

// The reply code of a requirement that failed to parse or evaluate with
// this RESREQ_ result (REPLY_OK for RESREQ_OK).
int resReqReplyCode(int result);
// Parses 'text' into 'rv' with the parser's 'options' and evaluates the
// select on the own host with a lenient record, the from-type flag as
// given: RESREQ_OK, the parser's failure, or RESREQ_ERR_SYNTAX when the
// evaluation fails.  Whether the own host matches does not matter.
int trialResReq(const char *text, resVal *rv, int options, int fromType);
// Decodes the body of a decision request (placement, load, host
// information); 1, or 0 after logging as the handler 'fname' with the
// sender's address and the header.
int decodeDecision(XDR *xdrs, decisionReq *req, QMXHeader *reqHdr, struct sockaddr_in *from, const char *fname);
// Bytes of a string on the wire: its length word and its characters,
// padded to a multiple of 4.
size_t xdrTextBytes(const char *text);
// A request a slave answers itself: listed scope, the requester and the
// slave's own host named, nothing else.
int isOwnHostRequest(const decisionReq *req);

// Request 1: where to run numHosts instances.  REPLY_OK with a
// placeReply, then the job-transfer notice to the master.  'chan' below 0
// answers by datagram to 'from', else on that stream channel.
void placeReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 2: the load of the best hosts that fit the requirement, in the
// columns of its filter.  REPLY_OK with a loadReply.
void loadReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);

// The receivers' datagram buffer: a job-transfer notice larger than this
// goes in parts.
#define JOBXFER_NOTICE_MAX 8192

// The extra load of a placement: with 'tellMaster' the notice goes to the
// master alone; otherwise the master's records of the n hosts (their
// 'use' set) are adjusted and each host but the master is told.
void loadAdj(jobXfer *notice, hostNode **hosts, int n, int tellMaster);
// Request 3, from a stream client that placed work itself: adjusts the
// named servers of the own cluster and tells them; a header alone
// answers, and the channel is closed after it.
void loadadjReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);

// Tests: 1 makes every ordering run its exchange passes one by one, the
// reference behaviour; 0 (the default) lets long lists be ordered from
// the counts the passes would leave, with the same result.
extern int orderByExchanges_;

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
