/*
 * Answers requests for information about the master, the clusters, the configuration tables, the
 * hosts and the shared resources. A handler decodes its request if it has a body, gathers a reply
 * that mostly points into the daemon's own tables, and passes it to sendReply with a reply code.
 * Replies of unbounded size first go through fitReplyBuffer, which finds the buffer size by trial
 * encoding. On a slave, cluster, resource and most host requests are turned over to wrongMaster,
 * which names the master instead. Static and global storage carries some results between steps, so
 * one request has to be finished before the next one starts.
 */
#include "voq/info.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/voq.h"

// Largest host name a reply carries.
#define INFO_MAX_HOSTNAME 256
// Room for the largest datagram: a reply beyond it is refused by the send,
// which is logged.
#define INFO_DGRAM_MAX 65536

// ---------------------------------------------------------------- names and clusters of a request

// Whether a cluster takes part in a request that names no host beyond the
// requester's: an equivalent cluster unless the request keeps to its own
// cluster, every cluster when it asks for all, and one that accepts work
// from here when it asks for those; each only in the direction the
// request's options ask for.
static bool eligibleByDefault(uint32_t status, int options)
{
    bool recvFrom = status & CLUS_STAT_RECV_FROM;
    bool sendTo = status & CLUS_STAT_SEND_TO;
    // DECISION_OPT_LOCAL_CLUSTER switches off only this block; the two tests after it still apply.
    // An equivalent cluster that fails its direction test falls through to them too. With
    // DECISION_OPT_RECV_FROM alone and a status of CLUS_STAT_EQUIV and CLUS_STAT_SEND_TO, all the
    // tests fail and the result is false.
    if ((status & CLUS_STAT_EQUIV) && !(options & DECISION_OPT_LOCAL_CLUSTER)) {
        if (options & DECISION_OPT_RECV_FROM) {
            if (recvFrom)
                return true;
        } else if (options & DECISION_OPT_SEND_TO) {
            if (sendTo)
                return true;
        } else {
            return true;
        }
    }
    if ((options & DECISION_OPT_ALL_CLUSTERS) && (!(options & DECISION_OPT_SEND_TO) || sendTo))
        return true;
    return (options & DECISION_OPT_RECV_FROM) && recvFrom;
}

// The first configured cluster named 'name' or holding a host of that
// name; *byName tells which of the two matched.
static clusterNode *clusterOfName(const char *name, bool *byName)
{
    for (clusterNode *c = targetClusterList; c; c = c->next) {
        if (!(c->status & CLUS_STAT_CONFIGURED))
            continue;
        // The name is tried before the hosts within one cluster, but list order decides between
        // clusters: a host called x in the first cluster wins over a second cluster that is itself
        // named x, and *byName is then false.
        if (c->clName && strcmp(c->clName, name) == 0) {
            *byName = true;
            return c;
        }
        if (findHostbyList(c->hostList, name) || findHostbyList(c->clientList, name)) {
            *byName = false;
            return c;
        }
    }
    return nullptr;
}

// Leaves its result in the status bits of the target clusters: CLUS_STAT_ELIGIBLE marks a cluster
// that takes part, CLUS_STAT_ALLHOSTS one that takes part as a whole and not just through named
// hosts. names[0] is the requester and the names after it are what was asked for. Returns 1, or 0
// as soon as one name is unknown or lies in a cluster that lacks the wanted direction.
int validHosts(char **names, int count, char *namedCluster, int options)
{
    static const char fname[] = "validHosts";

    *namedCluster = 0;
    for (clusterNode *c = targetClusterList; c; c = c->next) {
        // Marks from an earlier request are cleared on each cluster before anything is decided.
        // This is also what makes the early returns below harmless to the next call, as they leave
        // the marks set so far in place.
        c->status &= ~(CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS);
        // A count of 0 or 1 means that nothing beyond the requester is named, so the defaults
        // apply. From 2 on, only the clusters that the names lead to are marked.
        if ((count == 0 || count == 1) && eligibleByDefault(c->status, options)) {
            c->status |= CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS;
            if (logclass & LC_SCHED)
                kz_syslog(LOG_DEBUG2, "%s: cluster <%s> eligible", fname, c->clName);
        }
    }
    // The own cluster takes part even where the defaults left it out, for example when the request
    // keeps to its own cluster. CLUS_STAT_ALLHOSTS is not added here, so it is set only if the
    // loop above did so.
    if (count == 1 && myClusterPtr)
        myClusterPtr->status |= CLUS_STAT_ELIGIBLE;

    for (int i = 0; i < count; i++) {
        bool byName = false;
        clusterNode *c = names[i] ? clusterOfName(names[i], &byName) : nullptr;
        if (!c) {
            if (logclass & (LC_SCHED | LC_TRACE))
                kz_syslog(LOG_DEBUG2, "%s: Cannot find cluster/host <%s>", fname, names[i] ? names[i] : "");
            return 0;
        }
        // The requester's own name marks nothing: it only has to be known.
        if (i > 0) {
            // A host name makes its cluster eligible without CLUS_STAT_ALLHOSTS; a cluster name
            // adds that bit and reports itself through *namedCluster. One cluster may collect both
            // when it is named and one of its hosts is too.
            c->status |= CLUS_STAT_ELIGIBLE;
            if (byName) {
                c->status |= CLUS_STAT_ALLHOSTS;
                *namedCluster = 1;
            }
        }
        // A cluster without the wanted direction fails the whole request; it is not passed over in
        // favour of the other names.
        if ((options & DECISION_OPT_RECV_FROM) && !(c->status & CLUS_STAT_RECV_FROM))
            return 0;
        if ((options & DECISION_OPT_SEND_TO) && !(c->status & CLUS_STAT_SEND_TO))
            return 0;
    }
    return 1;
}

// Null entries in the request's list and a null cluster name match nothing, so strcmp is not
// reached with either.
static bool namesCluster(const clusterInfoReq *request, const char *name)
{
    for (int i = 0; i < request->listSize; i++)
        if (request->clusterNames[i] && name && strcmp(request->clusterNames[i], name) == 0)
            return true;
    return false;
}

// Collects the configured clusters, limited to those the request lists if it lists any. A listed
// name that matches no cluster is dropped without an error, so the caller sees a smaller count, or
// 0. The returned array is static: it must not be freed, and the next call overwrites it. Its
// entries are the daemon's own nodes, which do not depend on the request.
clusterNode **getEligibleClusters(clusterInfoReq *request, int *count)
{
    static clusterNode *eligible[MAX_CLUSTERS];
    int n = 0;

    for (clusterNode *c = targetClusterList; c && n < MAX_CLUSTERS; c = c->next) {
        if (!(c->status & CLUS_STAT_CONFIGURED))
            continue;
        // An empty list lets each configured cluster through.
        if (request->listSize > 0 && !namesCluster(request, c->clName))
            continue;
        eligible[n++] = c;
    }
    // The own cluster leads; the one it displaces takes its place.
    for (int k = 1; k < n; k++) {
        // For the order A, B, own, C the swap at k = 2 gives own, B, A, C. The search starts at 1
        // because an own cluster already at 0 needs no move.
        if (eligible[k] == myClusterPtr) {
            std::swap(eligible[0], eligible[k]);
            break;
        }
    }
    *count = n;
    return eligible;
}

// Picks the type, model and resource tables to send to a reader of the header's version. Version 6
// and later get shortInfo itself, versions 4 and 5 a copy with fewer types and models, and
// versions below 4 a copy with fewer resources too. A null header counts as the current version.
shortKzInfo *shortInfoForVersion(QMXHeader *hdr)
{
    // Overwritten by each call; its names are shortInfo's.
    static shortKzInfo oldShortInfo;
    int version = hdr ? hdr->version : QMX_VERSION;

    if (version >= 6)
        return &shortInfo;
    // The copy is shallow: only the counts are lowered, so an old reader gets the leading entries
    // of the same arrays. std::min keeps a count that is already below the old limit.
    oldShortInfo = shortInfo;
    oldShortInfo.nTypes = std::min(shortInfo.nTypes, OLD_SHORT_TYPES);
    oldShortInfo.nModels = std::min(shortInfo.nModels, OLD_SHORT_MODELS);
    if (version < 4)
        oldShortInfo.nRes = std::min(shortInfo.nRes, OLD_SHORT_RESOURCES);
    return &oldShortInfo;
}

// ---------------------------------------------------------------- replies

static const replyLog pingReply = {"pingReq()", "xdr_string", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog masterInfoReply = {"masterInfoReq()", "xdr_masterInfo", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog wrongMasterReply = {"wrongMaster()", "xdr_encodeMsg", REPLY_LOG_ADDR,
                                          "chanSendDgram_/chanWrite_"};
static const replyLog clusNameReply = {"clusNameReq()", "xdr_string", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog clusListReply = {"clusListReq()", "xdr_clusterList", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog clusInfoReply = {"clusInfoReq()", "xdr_clusterInfoReply", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog cpufReply = {"cpufReq", "xdr_float", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog infoReply = {"infoReq", "xdr_encodeMsg", REPLY_LOG_ACK,
                                   "%s: Failed in sending kzinfo back to %s (len=%d) %m"};

// The configuration tables' reply buffer, kept once it fits.
static char *infoBuf;
// Bytes allocated at infoBuf. The two change together, and a null buffer goes with a size of 0.
static int infoBufSize;

// Sets the pair back to its initial state, so that the next infoReq allocates and sizes the buffer
// anew.
void resetInfoState(void)
{
    free(infoBuf);
    infoBuf = nullptr;
    infoBufSize = 0;
}

// The largest reply a channel takes: a datagram, or a stream message.
static int replyLimit(int chan)
{
    // A negative channel number stands for a datagram; other values are stream channels.
    return chan < 0 ? INFO_DGRAM_MAX : KZ_MSG_MAX_LEN;
}

// Grows *buf (of *size bytes; null at first), doubling from
// INFO_REPLY_BUF up to 'limit', until 'body' encoded by 'encode' fits
// behind a header: a reply is sized from what it encodes, never from an
// estimate.  1 when it fits; 0 when it does not fit 'limit' (the send
// then fails to encode and logs it); -1 when the buffer cannot grow
// (logged with 'fname').
static int fitReplyBuffer(const char *fname, char **buf, int *size, int limit, void *body, xdrFunc encode)
{
    for (;;) {
        // A null buffer skips the trial and goes straight to the first allocation. A buffer kept
        // from an earlier call is tried at its present size first, so one that already fits costs
        // no allocation.
        if (*buf) {
            QMXHeader scratch;
            memset(&scratch, 0, sizeof scratch);
            XDR xdrs;
            xdrmem_create(&xdrs, *buf, (u_int)*size, XDR_ENCODE);
            // Only the success of this encoding matters. It writes a scratch header, so the
            // request's header stays untouched, and the bytes left in the buffer are replaced when
            // the reply is really encoded.
            bool_t fits = xdr_encodeMsg(&xdrs, body, &scratch, encode, 0, nullptr);
            xdr_destroy(&xdrs);
            if (fits)
                return 1;
            // The limit is checked after the trial, so a buffer of exactly the limit gets its try
            // before the function gives up.
            if (*size >= limit)
                return 0;
        }
        // The doubled size is cut to the limit. For a datagram, a buffer of 40000 bytes grows to
        // 65536 and not to 80000; if that fails too, the next pass returns 0.
        int next = *buf ? std::min(*size * 2, limit) : std::min(INFO_REPLY_BUF, limit);
        char *grown = static_cast<char *>(realloc(*buf, (size_t)next));
        // A failed realloc leaves the old block allocated, and *buf and *size still describe it,
        // so the caller can free it or keep it for another attempt.
        if (!grown) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            return -1;
        }
        *buf = grown;
        *size = next;
    }
}

// Ties the type of the body to that of its encoder, so that a mismatched pair does not compile.
// fitReplyBuffer takes both untyped and could not notice one.
template <typename T>
static int fitReply(const char *fname, char **buf, int *size, int chan, T *body,
                    bool_t (*encode)(XDR *, T *, QMXHeader *))
{
    return fitReplyBuffer(fname, buf, size, replyLimit(chan), static_cast<void *>(body),
                          reinterpret_cast<xdrFunc>(encode));
}

void pingReq(XDR *, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    // stringLen holds a non-const char pointer, which a string literal cannot initialise, so a
    // local array serves when there is no host name.
    char empty[] = "";
    stringLen name = {myHostPtr && myHostPtr->hostName ? myHostPtr->hostName : empty, INFO_MAX_HOSTNAME};
    sendReply(pingReply, from, chan, reqHdr, REPLY_OK, &name, xdr_stringLen);
}

// Name, first address and TCP port of a host, as replies carry them.
static void fillMasterInfo(masterInfo *info, const hostNode *host, const in_addr_t *addr)
{
    // Clearing first leaves the address zero when the host has none and none is passed in.
    memset(info, 0, sizeof *info);
    snprintf(info->hostName, sizeof info->hostName, "%s", host->hostName ? host->hostName : "");
    // An address given by the caller takes precedence over the host's stored ones.
    if (addr)
        info->addr = *addr;
    else if (host->numAddrs > 0 && host->addrs)
        info->addr = host->addrs[0];
    info->portno = host->statInfo.portno;
}

// Names the current master, or the previous one while the current one is not known.
// REPLY_MASTER_UNKNOWN goes out only when neither pointer is set. Master and slave answer alike.
void masterInfoReq(XDR *, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    clusterNode *cl = myClusterPtr;
    hostNode *master = nullptr;
    if (cl)
        master = cl->masterKnown && cl->masterPtr ? cl->masterPtr : cl->prevMasterPtr;
    if (!master) {
        sendReply(masterInfoReply, from, chan, reqHdr, REPLY_MASTER_UNKNOWN);
        return;
    }
    masterInfo info;
    fillMasterInfo(&info, master, nullptr);
    sendReply(masterInfoReply, from, chan, reqHdr, REPLY_OK, &info, xdr_masterInfo);
}

// Tells the asker which host is master, in place of the answer it wanted. Unlike masterInfoReq it
// does not fall back to the previous master. The caller's buffer must hold at least INFO_REPLY_BUF
// bytes, because that size is passed on with it.
void wrongMaster(struct sockaddr_in *to, char *buffer, QMXHeader *reqHdr, int chan)
{
    clusterNode *cl = myClusterPtr;
    hostNode *master = cl && cl->masterKnown ? cl->masterPtr : nullptr;

    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "%s: Sending s=%d to %s", "wrongMaster()", chan, sockAdd2Str_(to));
    if (!master) {
        sendReplyMsg(wrongMasterReply, to, chan, reqHdr, REPLY_MASTER_UNKNOWN, nullptr, nullptr, 0, buffer,
                     INFO_REPLY_BUF);
        return;
    }
    masterInfo info;
    // In DHCP mode a host's address may have changed since start-up.
    in_addr_t *fresh = isInDHCPEnv() ? refreshHostAddr_(master->hostName) : nullptr;
    fillMasterInfo(&info, master, fresh);
    // This reply has always counted its body in the length, by datagram
    // too.
    sendReply(wrongMasterReply, to, chan, reqHdr, REPLY_WRONG_MASTER, &info, xdr_masterInfo, REPLY_COUNT_LENGTH,
              buffer, INFO_REPLY_BUF);
}

void clusNameReq(XDR *, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    char empty[] = "";
    stringLen name = {myClusterPtr && myClusterPtr->clName ? myClusterPtr->clName : empty, MAXKZNAMELEN};
    sendReply(clusNameReply, from, chan, reqHdr, REPLY_OK, &name, xdr_stringLen);
}

void clusListReq(XDR *, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    char *names[MAX_CLUSTERS];
    clusterList list = {0, names};
    // The names are borrowed from the cluster nodes, so nothing is freed afterwards. Clusters past
    // MAX_CLUSTERS are left out of the reply, which keeps the writes inside the array.
    for (clusterNode *c = targetClusterList; c && list.n < MAX_CLUSTERS; c = c->next)
        names[list.n++] = c->clName;
    sendReply(clusListReply, from, chan, reqHdr, REPLY_OK, &list, xdr_clusterList);
}

// One row of a cluster-information reply; it points at the cluster's
// administrators and bit words.  A cluster whose information has not
// arrived shows only its name.
static void fillClusterRow(shortCInfo *row, const clusterNode *c, int version)
{
    // Fields that are not set below stay zero or null, which is what the early return and old
    // readers rely on.
    memset(row, 0, sizeof *row);
    snprintf(row->clName, sizeof row->clName, "%s", c->clName ? c->clName : "");
    if (!(c->status & CLUS_STAT_INFO)) {
        row->status = CINFO_UNAVAIL;
        return;
    }
    row->status = CINFO_OK | ((c->status & CLUS_STAT_RECV_FROM) ? CINFO_RECV_FROM : 0) |
                  ((c->status & CLUS_STAT_SEND_TO) ? CINFO_SEND_TO : 0);
    // The own cluster's master is taken from its host record, that of another cluster from the
    // name stored with it. Either may be null, and the row then gets an empty name.
    const char *master = c == myClusterPtr ? (c->masterPtr ? c->masterPtr->hostName : nullptr) : c->masterName;
    snprintf(row->masterName, sizeof row->masterName, "%s", master ? master : "");
    snprintf(row->managerName, sizeof row->managerName, "%s", c->managerName ? c->managerName : "");
    row->managerId = c->managerId;
    row->numServers = c->numServers;
    row->numClients = c->numClients;
    row->resClass = (int)c->resClass;
    row->typeClass = (int)c->typeClass;
    row->modelClass = (int)c->modelClass;
    row->numIndx = c->numIndx;
    row->numUserIndx = c->numUserIndx;
    row->reserved2 = c->userIndexClass;
    row->nAdmins = c->nAdmins;
    row->adminIds = c->adminIds;
    row->adminNames = c->adminNames;
    row->reserved = c->reserved;
    // Readers before version 4 know no bit words.
    if (version >= 4 && c->resBitMaps) {
        row->nRes = allInfo.nRes;
        row->resBitMaps = c->resBitMaps;
    }
}

// Sends one row for each cluster that getEligibleClusters returns, with the table summary fitted
// to the reader's version. Errors before the reply is built are answered with a bare code.
void clusInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    static const char fname[] = "clusInfoReq()";

    // A slave sends the asker to the master before reading anything.
    if (!masterMe) {
        char buf[INFO_REPLY_BUF];
        wrongMaster(from, buf, reqHdr, chan);
        return;
    }
    clusterInfoReq req;
    memset(&req, 0, sizeof req);
    if (!xdr_clusterInfoReq(xdrs, &req, reqHdr)) {
        kz_syslog(LOG_WARNING, I18N_FUNC_FAIL, fname, "xdr_clusterInfoReq");
        sendReply(clusInfoReply, from, chan, reqHdr, REPLY_BAD_ARGUMENT);
        return;
    }
    // The requirement and the options are read and not used.
    int count = 0;
    clusterNode **clusters = getEligibleClusters(&req, &count);
    // The request can be released here because clusters points at the daemon's nodes and not at
    // the request's names.
    xdr_qmxfree(xdr_clusterInfoReq, &req, reqHdr);
    if (count == 0) {
        sendReply(clusInfoReply, from, chan, reqHdr, REPLY_NO_CLUSTER);
        return;
    }
    auto *rows = static_cast<shortCInfo *>(calloc((size_t)count, sizeof(shortCInfo)));
    if (!rows) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        sendReply(clusInfoReply, from, chan, reqHdr, REPLY_NO_MEMORY);
        return;
    }
    for (int i = 0; i < count; i++) {
        fillClusterRow(&rows[i], clusters[i], reqHdr->version);
        if (logclass & (LC_TRACE | LC_COMM))
            kz_syslog(LOG_DEBUG1, "clusterInfo:clusterInfoReply.clusterMatrix[%d].nRes=%d, name=%s", i,
                      rows[i].nRes, rows[i].masterName);
    }
    clusterInfoReply reply = {count, shortInfoForVersion(reqHdr), rows};
    char *buf = nullptr;
    int size = 0;
    // A result of 0 goes on to sendReply on purpose, so that the failed encoding is reported
    // there. A result of -1 has been logged already and sends nothing.
    if (fitReply(fname, &buf, &size, chan, &reply, xdr_clusterInfoReply) >= 0)
        sendReply(clusInfoReply, from, chan, reqHdr, REPLY_OK, &reply, xdr_clusterInfoReply, 0, buf, size);
    // The rows and the buffer belong to this request; what the rows point at belongs to the
    // clusters and stays.
    free(buf);
    free(rows);
}

// Sends the whole of allInfo. The buffer is static and not freed here, so after the first success
// a later request needs only the trial encoding before it sends, unless resetInfoState ran in
// between.
void infoReq(XDR *, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    static const char fname[] = "infoReq";

    if (logclass & (LC_TRACE | LC_COMM | LC_HANG))
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);
    // The tables do not change after start-up: once the buffer fits, it
    // is kept.  A buffer that cannot grow is tried again next time.
    if (fitReply(fname, &infoBuf, &infoBufSize, chan, &allInfo, xdr_kzInfo) < 0)
        return;
    sendReply(infoReply, from, chan, reqHdr, REPLY_OK, &allInfo, xdr_kzInfo, REPLY_COUNT_LENGTH, infoBuf,
              infoBufSize);
}

// Gives xdr_float the three-argument form that sendReply expects of an encoder; the header has no
// influence on a float.
static bool_t xdr_cpuFactor(XDR *xdrs, float *factor, QMXHeader *)
{
    return xdr_float(xdrs, factor);
}

// Looks up the CPU factor of the host model named in the request.
void cpufReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    static const char fname[] = "cpufReq";
    // A model name field: at most MAXKZNAMELEN - 1 characters.
    char model[MAXKZNAMELEN];
    // The length passed here is the size of the local array, which bounds what the decoder may
    // write to it.
    stringLen name = {model, sizeof model};

    if (!xdr_stringLen(xdrs, &name, reqHdr)) {
        kz_syslog(LOG_WARNING, I18N_FUNC_FAIL, fname, "xdr_string");
        sendReply(cpufReply, from, chan, reqHdr, REPLY_BAD_ARGUMENT);
        return;
    }
    // An entry without data counts as an unknown model. The data of an entry in this table has to
    // be a float, as it is read as one below.
    hashEntry *e = h_getEnt_(&hostModelTbl, model);
    if (!e || !e->data) {
        sendReply(cpufReply, from, chan, reqHdr, REPLY_UNKNOWN_MODEL);
        return;
    }
    float factor = *static_cast<float *>(e->data);
    sendReply(cpufReply, from, chan, reqHdr, REPLY_OK, &factor, xdr_cpuFactor);
}

// ---------------------------------------------------------------- host information

// One row of the reply: what the host's record holds; its sizes and
// resources only when its static information has arrived.
static void fillHostRow(shortHInfo *row, hostNode *host)
{
    // A host without valid static information keeps the zeros set here for its sizes, its nRInt
    // and its resBitMaps.
    memset(row, 0, sizeof *row);
    snprintf(row->hostName, sizeof row->hostName, "%s", host->hostName);
    row->hostType = host->typeNo;
    row->hostModel = host->modelNo;
    row->resClass = static_cast<int>(host->resClass);
    // The row borrows this pointer, either from the host or from the shared noRunWindows, so
    // neither may be freed through the row.
    row->windows = host->windows != nullptr ? host->windows : noRunWindows;
    row->busyThreshold = host->busyThreshold;
    // A count of -1 marks a host that is not flagged as a server; other values, 0 included, set
    // the flag.
    if (host->hostInactivityCount != -1)
        row->flags |= HI_FLAG_SERVER;
    if (definedSharedResource(host, &allInfo))
        row->flags |= HI_FLAG_SHARED_RESOURCE;
    row->rexPriority = host->rexPri;
    if (host->infoValid) {
        row->maxCpus = host->statInfo.maxCpus;
        row->maxMem = host->statInfo.maxMem;
        row->maxSwap = host->statInfo.maxSwap;
        row->maxTmp = host->statInfo.maxTmp;
        row->nDisks = host->statInfo.nDisks;
        // Number of 32-bit words in the resource bit map: 31 resources give 1, 32 give 2 and 40
        // give 2. An exact multiple of 32 counts one word more than its bits fill.
        row->nRInt = allInfo.nRes / 32 + 1;
        row->resBitMaps = host->resBitMaps;
    }
}

// Steps of a host-information request after the master check: the reply
// code, with the candidates' count in *count.
static int collectHostInfo(decisionReq *req, resVal *rv, struct sockaddr_in *from, hostNode *host, int *count)
{
    static const char fname[] = "hostInfoReq";
    char namedCluster = 0;

    // Runs first because it sets the eligibility bits on the clusters and rejects unknown names
    // before the resource requirement is parsed.
    if (!validHosts(req->hostNames, req->numHostNames, &namedCluster, req->options)) {
        kz_syslog(LOG_INFO, "%s: validHosts() failed for bad cluster/host name requested for <%s>", fname,
                  sockAdd2Str_(from));
        return REPLY_UNKNOWN_HOST;
    }
    // The option enters the parse twice, as the RESREQ_LOCAL_TYPE flag and as the last argument,
    // so the two must agree.
    int fromType = (req->options & DECISION_OPT_FROM_TYPE) ? 1 : 0;
    int result = trialResReq(req->resReq, rv, RESREQ_SELECT | (fromType ? RESREQ_LOCAL_TYPE : 0), fromType);
    if (result != RESREQ_OK)
        return resReqReplyCode(result);

    const char *type = "unknown";
    // The type number is checked against the table before it is used as an index. A request
    // without a host record, or with a number outside 0 to nTypes - 1, goes on as "unknown" and is
    // not refused.
    if (host != nullptr && host->typeNo >= 0 && host->typeNo < shortInfo.nTypes && shortInfo.hostTypes[host->typeNo])
        type = shortInfo.hostTypes[host->typeNo];
    snprintf(req->hostType, sizeof req->hostType, "%s", type);
    // This global keeps pointing at the requesting host after the function returns.
    fromHostPtr = host;
    int fromFound = 0;
    *count = getEligibleSites(rv, req, 1, &fromFound);
    // A negative count is a failure and not an empty result, so it is told apart from 0. REPLY_OK
    // therefore means at least one candidate.
    if (*count < 0)
        return REPLY_NO_MEMORY;
    if (*count == 0)
        return REPLY_NOT_ENOUGH_HOSTS;
    return REPLY_OK;
}

static const replyLog hostInfoReqReply = {"hostInfoReq", "xdr_encodeMsg", REPLY_LOG_ACK,
                                          "%s: Failed in sending kzload reply to %s (len=%d): %m"};

// Decodes the request, lets collectHostInfo choose the hosts, and turns the candidates array into
// reply rows. The rows are read from that array right after the selection, before anything else
// can refill it.
void hostInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan)
{
    static const char fname[] = "hostInfoReq";
    decisionReq req;
    resVal rv;
    int replyCode;
    int count = 0;

    if (logclass & (LC_TRACE | LC_COMM | LC_HANG))
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);
    // Done before decoding because freeResVal at the end also runs when the request could not be
    // decoded.
    initResVal(&rv);
    ignDedicatedResource = 1;
    // Decoding comes before the master check, unlike in clusInfoReq, because isOwnHostRequest has
    // to read the request. A slave answers a request about its own host itself and sends the asker
    // to the master for others.
    if (!decodeDecision(xdrs, &req, reqHdr, from, fname)) {
        replyCode = REPLY_BAD_ARGUMENT;
    } else if (!masterMe && !isOwnHostRequest(&req)) {
        char buf[INFO_REPLY_BUF];
        wrongMaster(from, buf, reqHdr, chan);
        xdr_qmxfree(xdr_decisionReq, &req, reqHdr);
        return;
    } else {
        replyCode = collectHostInfo(&req, &rv, from, host, &count);
    }

    if (replyCode == REPLY_OK) {
        // The reply only points at this storage, so the vector has to live until sendReply has
        // returned.
        std::vector<shortHInfo> rows(static_cast<size_t>(count));
        for (int i = 0; i < count; i++)
            fillHostRow(&rows[i], candidates[i]);
        hostInfoReply reply;
        reply.numHosts = count;
        reply.numIndices = allInfo.numIndx;
        // Copies the structure but not the arrays behind it, so nothing in it is to be freed.
        reply.shortInfo = *shortInfoForVersion(reqHdr);
        reply.hostMatrix = rows.data();
        char *buf = nullptr;
        int size = 0;
        if (fitReply(fname, &buf, &size, chan, &reply, xdr_hostInfoReply) >= 0)
            sendReply(hostInfoReqReply, from, chan, reqHdr, replyCode, &reply, xdr_hostInfoReply,
                      REPLY_COUNT_LENGTH, buf, size);
        free(buf);
    } else {
        sendReply(hostInfoReqReply, from, chan, reqHdr, replyCode);
    }
    freeResVal(&rv);
    xdr_qmxfree(xdr_decisionReq, &req, reqHdr);
}

// ---------------------------------------------------------------- shared-resource information

static const replyLog resourceInfoReplyLog = {"resourceInfoReq", "xdr_encodeMsg", REPLY_LOG_ACK,
                                              "%s: Failed in sending kzresources reply to %s (len=%d): %m"};

// Compares host records by address, so the caller must pass the record from the daemon's own table
// and not a copy.
static bool instanceHolds(const resourceInstance *instance, const hostNode *host)
{
    for (int k = 0; k < instance->nHosts; k++)
        if (instance->hosts[k] == host)
            return true;
    return false;
}

// Appends one entry to reply->resources, which must already have room for it. With a host given,
// only the instances that the host holds are copied; a resource with none of them still gets an
// entry, with 0 instances. A null host copies each instance. On REPLY_NO_MEMORY the entry stays in
// the reply, for freeResourceInfoReply to release.
int copyResource(resourceInfoReply *reply, sharedResource *resource, hostNode *host)
{
    static const char fname[] = "copyResource";
    // The reply's strings are the daemon's own: only the arrays are made.
    auto *instances = static_cast<sharedResInstance *>(
        calloc((size_t)std::max(resource->nInstances, 1), sizeof(sharedResInstance)));
    // The array was sized with at least one element, since calloc of zero elements may return
    // null, which would look like a failure here.
    if (!instances) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return REPLY_NO_MEMORY;
    }
    // Counted at once, so that a failure below frees it with the reply.
    sharedResEntry &entry = reply->resources[reply->numResources++];
    entry.resourceName = resource->resourceName;
    entry.nInstances = 0;
    entry.instances = instances;

    for (int i = 0; i < resource->nInstances; i++) {
        resourceInstance *instance = resource->instances[i];
        if (host && !instanceHolds(instance, host))
            continue;
        auto *names = static_cast<char **>(calloc((size_t)std::max(instance->nHosts, 1), sizeof(char *)));
        if (!names) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            return REPLY_NO_MEMORY;
        }
        for (int k = 0; k < instance->nHosts; k++)
            names[k] = instance->hosts[k]->hostName;
        // The instance is counted only once its name array exists. After a failure above,
        // nInstances covers just the finished ones, and these are what freeResourceInfoReply
        // walks.
        sharedResInstance &out = instances[entry.nInstances++];
        out.value = instance->value;
        out.nHosts = instance->nHosts;
        out.hostNames = names;
    }
    return REPLY_OK;
}

// Checks the request and builds the reply from it. Whatever the code returned, the reply is in a
// state that freeResourceInfoReply accepts, and it may be partly filled after an error, so the
// caller has to free it in each case.
int checkResources(resourceInfoRequest *request, resourceInfoReply *reply)
{
    static const char fname[] = "checkResources";
    // All resources are meant only when the list is exactly one name that ends at its first
    // character. Such a name among others is looked up like the rest.
    bool all = request->numResourceNames == 1 && request->resourceNames && request->resourceNames[0] &&
               request->resourceNames[0][0] == '\0';
    memset(reply, 0, sizeof *reply);

    // Comes before the host check, so a cluster without shared resources gives this code even when
    // the host is unknown.
    if (numHostResources == 0)
        return REPLY_NO_SHARED_RESOURCES;

    hostNode *host = nullptr;
    const char *hostName = request->hostName ? request->hostName : "";
    // A single space lifts the host filter and leaves host null. Another name must be in the own
    // cluster's hostList; clientList is not searched.
    if (strcmp(hostName, " ") != 0) {
        host = myClusterPtr ? findHostbyList(myClusterPtr->hostList, hostName) : nullptr;
        if (!host) {
            kz_syslog(LOG_ERR, "%s: Host <%s>  is not used by cluster <%s>", fname, hostName,
                      myClusterPtr && myClusterPtr->clName ? myClusterPtr->clName : "");
            return REPLY_UNKNOWN_HOST;
        }
    }

    // One entry per resource asked for: every name counts, a name given
    // twice too.  The count was bounded by the bytes of the request.
    int wanted = all ? numHostResources : std::max(request->numResourceNames, 0);
    // Sized for the largest number of entries the loop can append, as copyResource does not check
    // for room. For wanted = 0 one element is still allocated, the loop does not run and the reply
    // is an empty success.
    reply->resources = static_cast<sharedResEntry *>(calloc((size_t)std::max(wanted, 1), sizeof(sharedResEntry)));
    if (!reply->resources) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return REPLY_NO_MEMORY;
    }
    for (int i = 0; i < wanted; i++) {
        sharedResource *resource = all ? hostResources[i] : inHostResourcs(request->resourceNames[i]);
        // One unknown name fails the request as a whole, even if earlier names were already
        // copied.
        if (!resource)
            return REPLY_UNKNOWN_RESOURCE;
        int code = copyResource(reply, resource, host);
        if (code != REPLY_OK)
            return code;
    }
    return REPLY_OK;
}

// Releases the arrays that copyResource and checkResources made. The names and values in them
// belong to the daemon's tables and are left alone.
void freeResourceInfoReply(resourceInfoReply *reply)
{
    for (int i = 0; reply->resources && i < reply->numResources; i++) {
        sharedResEntry &entry = reply->resources[i];
        for (int k = 0; k < entry.nInstances; k++)
            free(entry.instances[k].hostNames);
        free(entry.instances);
    }
    free(reply->resources);
    // Clearing the pointer and the count makes a second call do nothing.
    memset(reply, 0, sizeof *reply);
}

// Answers with the shared resources that checkResources collects. The master check comes before
// decoding, so a slave reads nothing of the request.
void resourceInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    static const char fname[] = "resourceInfoReq";

    if (logclass & (LC_TRACE | LC_COMM | LC_HANG))
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);
    if (!masterMe) {
        char buf[INFO_REPLY_BUF];
        wrongMaster(from, buf, reqHdr, chan);
        return;
    }

    resourceInfoRequest request;
    memset(&request, 0, sizeof request);
    resourceInfoReply reply;
    // Zeroed here because a decoding failure skips checkResources, yet the reply is still freed at
    // the end.
    memset(&reply, 0, sizeof reply);
    int code;
    if (!xdr_resourceInfoReq(xdrs, &request, reqHdr)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_resourceInfoReq");
        code = REPLY_BAD_ARGUMENT;
    } else {
        code = checkResources(&request, &reply);
    }
    // The reply does not need the request any more: even its resource names come from the daemon's
    // own records and not from the names asked for.
    xdr_qmxfree(xdr_resourceInfoReq, &request, reqHdr);

    if (code != REPLY_OK) {
        sendReply(resourceInfoReplyLog, from, chan, reqHdr, code);
    } else {
        // Sized from what the reply encodes: host names of 255 characters
        // make any estimate per host short.
        char *buf = nullptr;
        int size = 0;
        if (fitReply(fname, &buf, &size, chan, &reply, xdr_resourceInfoReply) >= 0)
            sendReply(resourceInfoReplyLog, from, chan, reqHdr, REPLY_OK, &reply, xdr_resourceInfoReply,
                      REPLY_COUNT_LENGTH, buf, size);
        free(buf);
    }
    // Runs only after sending, since the encoder reads the arrays; it also releases what an error
    // left half built.
    freeResourceInfoReply(&reply);
}
