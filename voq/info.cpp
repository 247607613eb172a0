#include "voq/info.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/voq.h"

// Largest host name a reply carries.
#define INFO_MAX_HOSTNAME 256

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

int validHosts(char **names, int count, char *namedCluster, int options)
{
    static const char fname[] = "validHosts";

    *namedCluster = 0;
    for (clusterNode *c = targetClusterList; c; c = c->next) {
        c->status &= ~(CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS);
        if ((count == 0 || count == 1) && eligibleByDefault(c->status, options)) {
            c->status |= CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS;
            if (logclass & LC_SCHED)
                kz_syslog(LOG_DEBUG2, "%s: cluster <%s> eligible", fname, c->clName);
        }
    }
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
            c->status |= CLUS_STAT_ELIGIBLE;
            if (byName) {
                c->status |= CLUS_STAT_ALLHOSTS;
                *namedCluster = 1;
            }
        }
        if ((options & DECISION_OPT_RECV_FROM) && !(c->status & CLUS_STAT_RECV_FROM))
            return 0;
        if ((options & DECISION_OPT_SEND_TO) && !(c->status & CLUS_STAT_SEND_TO))
            return 0;
    }
    return 1;
}

static bool namesCluster(const clusterInfoReq *request, const char *name)
{
    for (int i = 0; i < request->listSize; i++)
        if (request->clusterNames[i] && name && strcmp(request->clusterNames[i], name) == 0)
            return true;
    return false;
}

clusterNode **getEligibleClusters(clusterInfoReq *request, int *count)
{
    static clusterNode *eligible[MAX_CLUSTERS];
    int n = 0;

    for (clusterNode *c = targetClusterList; c && n < MAX_CLUSTERS; c = c->next) {
        if (!(c->status & CLUS_STAT_CONFIGURED))
            continue;
        if (request->listSize > 0 && !namesCluster(request, c->clName))
            continue;
        eligible[n++] = c;
    }
    // The own cluster leads; the one it displaces takes its place.
    for (int k = 1; k < n; k++) {
        if (eligible[k] == myClusterPtr) {
            std::swap(eligible[0], eligible[k]);
            break;
        }
    }
    *count = n;
    return eligible;
}

shortKzInfo *shortInfoForVersion(QMXHeader *hdr)
{
    // Overwritten by each call; its names are shortInfo's.
    static shortKzInfo oldShortInfo;
    int version = hdr ? hdr->version : QMX_VERSION;

    if (version >= 6)
        return &shortInfo;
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

void pingReq(XDR *, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    char empty[] = "";
    stringLen name = {myHostPtr && myHostPtr->hostName ? myHostPtr->hostName : empty, INFO_MAX_HOSTNAME};
    sendReply(pingReply, from, chan, reqHdr, REPLY_OK, &name, xdr_stringLen);
}

// Name, first address and TCP port of a host, as replies carry them.
static void fillMasterInfo(masterInfo *info, const hostNode *host, const in_addr_t *addr)
{
    memset(info, 0, sizeof *info);
    snprintf(info->hostName, sizeof info->hostName, "%s", host->hostName ? host->hostName : "");
    if (addr)
        info->addr = *addr;
    else if (host->numAddrs > 0 && host->addrs)
        info->addr = host->addrs[0];
    info->portno = host->statInfo.portno;
}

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

// ---------------------------------------------------------------- host information

// Bytes of a host-information reply as it is encoded (version 7 rows),
// header included.
static size_t hostInfoReplyBytes(const hostInfoReply *reply)
{
    const shortKzInfo &table = reply->shortInfo;
    size_t bytes = QMX_HEADER_LEN + 8 + 12 + 4 * static_cast<size_t>(table.nModels);
    for (int i = 0; i < table.nRes; i++)
        bytes += xdrTextBytes(table.resName[i]);
    for (int i = 0; i < table.nTypes; i++)
        bytes += xdrTextBytes(table.hostTypes[i]);
    for (int i = 0; i < table.nModels; i++)
        bytes += xdrTextBytes(table.hostModels[i]);
    for (int h = 0; h < reply->numHosts; h++) {
        const shortHInfo &row = reply->hostMatrix[h];
        bytes += 4 + xdrTextBytes(row.hostName) + 12 + 4 * static_cast<size_t>(reply->numIndices) + 20 + 8 +
                 4 * static_cast<size_t>(row.nRInt) + 4;
        if (row.windows != nullptr && row.windows[0] != '-')
            bytes += xdrTextBytes(row.windows);
    }
    return bytes;
}

// One row of the reply: what the host's record holds; its sizes and
// resources only when its static information has arrived.
static void fillHostRow(shortHInfo *row, hostNode *host)
{
    memset(row, 0, sizeof *row);
    snprintf(row->hostName, sizeof row->hostName, "%s", host->hostName);
    row->hostType = host->typeNo;
    row->hostModel = host->modelNo;
    row->resClass = static_cast<int>(host->resClass);
    row->windows = host->windows != nullptr ? host->windows : noRunWindows;
    row->busyThreshold = host->busyThreshold;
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

    if (!validHosts(req->hostNames, req->numHostNames, &namedCluster, req->options)) {
        kz_syslog(LOG_INFO, "%s: validHosts() failed for bad cluster/host name requested for <%s>", fname,
                  sockAdd2Str_(from));
        return REPLY_UNKNOWN_HOST;
    }
    int fromType = (req->options & DECISION_OPT_FROM_TYPE) ? 1 : 0;
    int result = trialResReq(req->resReq, rv, RESREQ_SELECT | (fromType ? RESREQ_LOCAL_TYPE : 0), fromType);
    if (result != RESREQ_OK)
        return resReqReplyCode(result);

    const char *type = "unknown";
    if (host != nullptr && host->typeNo >= 0 && host->typeNo < shortInfo.nTypes && shortInfo.hostTypes[host->typeNo])
        type = shortInfo.hostTypes[host->typeNo];
    snprintf(req->hostType, sizeof req->hostType, "%s", type);
    fromHostPtr = host;
    int fromFound = 0;
    *count = getEligibleSites(rv, req, 1, &fromFound);
    if (*count < 0)
        return REPLY_NO_MEMORY;
    if (*count == 0)
        return REPLY_NOT_ENOUGH_HOSTS;
    return REPLY_OK;
}

static const replyLog hostInfoReqReply = {"hostInfoReq", "xdr_encodeMsg", REPLY_LOG_ACK,
                                          "%s: Failed in sending kzload reply to %s (len=%d): %m"};

void hostInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan)
{
    static const char fname[] = "hostInfoReq";
    decisionReq req;
    resVal rv;
    int replyCode;
    int count = 0;

    if (logclass & (LC_TRACE | LC_COMM | LC_HANG))
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);
    initResVal(&rv);
    ignDedicatedResource = 1;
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
        std::vector<shortHInfo> rows(static_cast<size_t>(count));
        for (int i = 0; i < count; i++)
            fillHostRow(&rows[i], candidates[i]);
        hostInfoReply reply;
        reply.numHosts = count;
        reply.numIndices = allInfo.numIndx;
        reply.shortInfo = *shortInfoForVersion(reqHdr);
        reply.hostMatrix = rows.data();
        std::vector<char> buf(hostInfoReplyBytes(&reply));
        sendReply(hostInfoReqReply, from, chan, reqHdr, replyCode, &reply, xdr_hostInfoReply, REPLY_COUNT_LENGTH,
                  buf.data(), static_cast<int>(buf.size()));
    } else {
        sendReply(hostInfoReqReply, from, chan, reqHdr, replyCode);
    }
    freeResVal(&rv);
    xdr_qmxfree(xdr_decisionReq, &req, reqHdr);
}
