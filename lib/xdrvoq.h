// Request and reply records of the daemon protocol: placement, load,
// host information, configuration tables, lock, master and debug; cluster
// information, the cluster list, shared resources and the cluster record
// that masters exchange.  Every routine encodes, decodes and frees,
// returns 1 or 0, and takes the message header so that fields can be
// gated by its version.
//
// Reply decoders (placeReply, jobXfer, loadReply, hostInfoReply,
// shortKzInfo, kzInfo, clusterInfoReply, clusterList) keep one allocation per record type, process-wide:
// a decoded reply stays valid until the next decode of the same record
// type, which frees the previous allocation first.  Free mode releases
// that allocation when the record points into it.
#ifndef KZ_LIB_XDRVOQ_H
#define KZ_LIB_XDRVOQ_H

#include <ctime>

#include "lib/xdr.h"
#include "lib/kz.h"   // resourceItem, kzInfo, shortKzInfo, the shared-resource rows

// Field sizes in memory; a field of N bytes holds at most N - 1
// characters, and a decoder refuses a longer string.
#define KZ_RESREQ_LEN 512
#define KZ_WINDOWS_LEN 512
#define KZ_LOGFILE_LEN 40

// decisionReq.selectScope.
#define SCOPE_ANY 0
#define SCOPE_LISTED 1

// Bits of decisionReq.options: DECISION_OPT_* in lib/kz.h.

// loadReply.flags: a host of the reply holds an instance of a shared
// resource.
#define LR_FLAG_SHARED_RESOURCE 0x1
// shortHInfo.flags.
#define HI_FLAG_SERVER          0x1
#define HI_FLAG_SHARED_RESOURCE 0x4

// debugReq.opCode and options.
#define DEBUG_OP_LOG 5
#define DEBUG_OPT_REOPEN 1

// Request of messages 1, 2 and 6.  The decoder allocates hostNames and
// each name; free mode releases them.
struct decisionReq {
    int selectScope;
    int options;
    char hostType[MAXKZNAMELEN];   // " ": the requester's own type
    int numHosts;
    char resReq[KZ_RESREQ_LEN];
    int numHostNames;
    char **hostNames;              // entry 0 is the requester's host
};

struct placeHostEntry {
    char hostName[KZ_HOSTNAME_LEN];
    int numPlaced;
};

// Reply to message 1.
struct placeReply {
    int numHosts;
    placeHostEntry *placeInfo;
};

// Body of messages 3 and 101.
struct jobXfer {
    int numHosts;
    char resReq[KZ_RESREQ_LEN];
    placeHostEntry *placeInfo;
};

// One host of a loadReply; numIndices comes as the row routine's extra
// argument.
struct loadRow {
    char hostName[KZ_HOSTNAME_LEN];
    int *status;   // numIndices / 32 + 2 words
    float *load;   // numIndices values
};

// Reply to message 2.  indexNames ends with a null entry.
struct loadReply {
    int numHosts;
    int numIndices;
    char **indexNames;
    loadRow *loadMatrix;
    int flags;
};

// One host of a hostInfoReply and of the inter-cluster host lists.  The
// decoder writes into areas the caller provides: windows (KZ_WINDOWS_LEN
// bytes), busyThreshold (numIndices floats) and resBitMaps, whose
// capacity in words the caller puts into nRInt before the decode.
struct shortHInfo {
    char hostName[KZ_HOSTNAME_LEN];
    int hostType;
    int hostModel;
    int maxCpus;
    int maxMem;      // MB
    int maxSwap;
    int maxTmp;
    int nDisks;
    int resClass;
    char *windows;   // "-" for none
    float *busyThreshold;
    int flags;
    int rexPriority;
    int nRInt;
    int *resBitMaps;
    int reserved;
};

// Reply to message 6.
struct hostInfoReply {
    int numHosts;
    int numIndices;
    shortKzInfo shortInfo;
    shortHInfo *hostMatrix;
};

// Request 51, and the daemon's own lock state.
struct voqLock {
    int uid;
    int on;        // 1 lock, 0 unlock
    time_t time;   // lock duration in seconds on the wire
};

// Reply to message 5 and body of REPLY_WRONG_MASTER.  Address and port in
// network byte order.
struct masterInfo {
    char hostName[KZ_HOSTNAME_LEN];
    uint32_t addr;
    uint16_t portno;
};

// Request 13.  The decoder points hostName at a process-wide buffer of
// KZ_HOSTNAME_LEN bytes that each decode reuses.
struct debugReq {
    int opCode;
    int level;
    int logClass;
    int options;
    char *hostName;
    char logFileName[KZ_LOGFILE_LEN];
};

// Set by the host-information decoder when a row holds an instance of a
// shared resource; the client calls read it.
extern int sharedResConfigured_;

bool_t xdr_decisionReq(XDR *xdrs, decisionReq *req, QMXHeader *hdr);
bool_t xdr_placeHostEntry(XDR *xdrs, placeHostEntry *entry, QMXHeader *hdr);
bool_t xdr_placeReply(XDR *xdrs, placeReply *reply, QMXHeader *hdr);
// Sets kzerrno KZE_NO_MEMORY when the rows cannot be allocated.
bool_t xdr_jobXfer(XDR *xdrs, jobXfer *xfer, QMXHeader *hdr);
bool_t xdr_loadRow(XDR *xdrs, loadRow *row, QMXHeader *hdr, int *numIndices);
bool_t xdr_loadReply(XDR *xdrs, loadReply *reply, QMXHeader *hdr);
bool_t xdr_shortHInfo(XDR *xdrs, shortHInfo *info, QMXHeader *hdr, int *numIndices);
bool_t xdr_hostInfoReply(XDR *xdrs, hostInfoReply *reply, QMXHeader *hdr);
// A failed decode keeps its allocation (zero-filled where nothing was
// read) until the next decode.
bool_t xdr_shortKzInfo(XDR *xdrs, shortKzInfo *info, QMXHeader *hdr);
bool_t xdr_resourceItem(XDR *xdrs, resourceItem *item, QMXHeader *hdr);
bool_t xdr_kzInfo(XDR *xdrs, kzInfo *info, QMXHeader *hdr);
bool_t xdr_voqLock(XDR *xdrs, voqLock *lock, QMXHeader *hdr);
bool_t xdr_masterInfo(XDR *xdrs, masterInfo *info, QMXHeader *hdr);
bool_t xdr_debugReq(XDR *xdrs, debugReq *req, QMXHeader *hdr);

// ---------------------------------------------------------------- clusters

// shortCInfo.status: CINFO_* in lib/kz.h.

// Request 9.  The decoder allocates resReq, clusterNames (none when
// listSize is 0) and each name; free mode releases them.  A name holds at
// most MAXKZNAMELEN - 1 characters, the requirement KZ_RESREQ_LEN - 1.
struct clusterInfoReq {
    char *resReq;
    int listSize;
    char **clusterNames;
    int options;
};

// One cluster of a clusterInfoReply, and the leading part of cInfo.  A
// decoded row owns adminIds, adminNames (administrator names of any
// length) and resBitMaps (nRes / 32 + 1 words, none when nRes is 0); the
// decoder leaves the fields its header's version lacks at 0 or null, and
// free mode releases what a decode allocated.
struct shortCInfo {
    char clName[MAXKZNAMELEN];
    char masterName[KZ_HOSTNAME_LEN];
    char managerName[MAXKZNAMELEN];
    int managerId;
    int status;        // CINFO_OK or CINFO_UNAVAIL, and the CINFO_ bits
    int resClass;
    int typeClass;
    int modelClass;
    int numIndx;
    int numUserIndx;
    int reserved2;
    int numServers;
    int numClients;
    int nAdmins;       // from version 3 on
    int *adminIds;
    char **adminNames;
    int nRes;          // bits of resBitMaps, from version 4 on
    int *resBitMaps;
    int reserved;      // read from version 6 on, always written 0
};

// Reply to request 9.  A decode keeps its rows, with their arrays, in one
// process-wide block until the next decode, and points shortInfo at a
// process-wide record; free mode releases them.
struct clusterInfoReply {
    int nClus;
    shortKzInfo *shortInfo;
    shortCInfo *clusterMatrix;
};

// Body of message 200: another master's cluster record.  From senders of
// version 5 on it carries their short table and their load-index names
// (numIndx of them, each allocated by the decoder); older senders' records
// decode with both empty.
struct cInfo : shortCInfo {
    char **indexNames;
    shortKzInfo shortInfo;
};

// Reply to request 12: the names of the clusters.  A decode keeps them in
// one process-wide block until the next decode (names null when n is 0).
struct clusterList {
    int n;
    char **names;
};

// ---------------------------------------------------------------- shared resources

// The shared-resource records keep no process-wide block: the decoder
// allocates every array from its count and every string, and free mode
// releases them and sets the counts to 0.  A decode that fails leaves each
// count at the rows it completed (the failing row is released at once),
// so free mode afterwards releases what was decoded.  Names and values are
// of any length, host names at most KZ_HOSTNAME_LEN - 1 characters.

// Request 14.  A single blank as hostName means any host; one empty name
// asks for every resource.
struct resourceInfoRequest {
    int numResourceNames;
    char **resourceNames;
    char *hostName;
    int options;
};

// sharedResInstance (an instance: its value and all its hosts) and
// sharedResEntry (a resource with its selected instances) are returned to
// client programs: lib/kz.h defines them.

// Reply to request 14.
struct resourceInfoReply {
    int numResources;
    sharedResEntry *resources;
    int reserved;      // always written 0
};

// Frees the rows of a clusterInfoReply decode ('count' of them) with each
// row's administrator names and ids and bit words, then the rows' block.
void freeClusterRows(shortCInfo *rows, int count);
// Frees a decoded entry's name, each instance's value, host names and host
// array, then the instance array; the counts become 0.
void freeSharedResEntry(sharedResEntry *entry);

// Frees resReq and the name array when a later field fails.
bool_t xdr_clusterInfoReq(XDR *xdrs, clusterInfoReq *req, QMXHeader *hdr);
bool_t xdr_shortCInfo(XDR *xdrs, shortCInfo *info, QMXHeader *hdr);
bool_t xdr_clusterInfoReply(XDR *xdrs, clusterInfoReply *reply, QMXHeader *hdr);
bool_t xdr_cInfo(XDR *xdrs, cInfo *info, QMXHeader *hdr);
bool_t xdr_clusterList(XDR *xdrs, clusterList *list, QMXHeader *hdr);
// The decoders below set kzerrno KZE_NO_MEMORY when an array cannot be
// allocated.
bool_t xdr_resourceInfoReq(XDR *xdrs, resourceInfoRequest *req, QMXHeader *hdr);
bool_t xdr_resourceInfoReply(XDR *xdrs, resourceInfoReply *reply, QMXHeader *hdr);
bool_t xdr_sharedResEntry(XDR *xdrs, sharedResEntry *entry, QMXHeader *hdr);
bool_t xdr_sharedResInstance(XDR *xdrs, sharedResInstance *inst, QMXHeader *hdr);

#endif
