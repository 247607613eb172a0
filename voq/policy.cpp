#include "voq/policy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "intlib/resreq.h"
#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "voq/dispatch.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/misc.h"
#include "voq/rload.h"
#include "voq/voq.h"

int ignDedicatedResource = 0;

static char unknownName[] = "unknown";

static char *typeName(const hostNode *host)
{
    if (host == nullptr || host->typeNo < 0 || host->typeNo >= shortInfo.nTypes ||
        host->typeNo >= MAX_HOST_TYPES || shortInfo.hostTypes[host->typeNo] == nullptr)
        return unknownName;
    return shortInfo.hostTypes[host->typeNo];
}

static char *modelName(const hostNode *host)
{
    if (host == nullptr || host->modelNo < 0 || host->modelNo >= shortInfo.nModels ||
        host->modelNo >= MAX_HOST_MODELS || shortInfo.hostModels[host->modelNo] == nullptr)
        return unknownName;
    return shortInfo.hostModels[host->modelNo];
}

// The host's shared-resource instances as (name, value) pairs, in one
// array that the next call replaces.  Null when there are none or the
// array cannot be had.
static resPair *hostResPairs(const hostNode *host)
{
    static resPair *pairs = nullptr;
    static int capacity = 0;

    if (host->numInstances <= 0 || host->instances == nullptr)
        return nullptr;
    if (host->numInstances > capacity) {
        resPair *grown = static_cast<resPair *>(
            realloc(pairs, static_cast<size_t>(host->numInstances) * sizeof(resPair)));
        if (grown == nullptr) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "getResPairs", "malloc");
            return nullptr;
        }
        pairs = grown;
        capacity = host->numInstances;
    }
    for (int i = 0; i < host->numInstances; i++) {
        const resourceInstance *instance = host->instances[i];
        pairs[i].name = instance != nullptr ? instance->resName : nullptr;
        pairs[i].value = instance != nullptr ? instance->value : nullptr;
    }
    return pairs;
}

tclHostData *getTclHostData(tclHostData *out, hostNode *host, hostNode *requester, int mode)
{
    memset(out, 0, sizeof *out);
    out->hostType = out->hostModel = unknownName;
    out->fromHostType = typeName(requester);
    out->fromHostModel = modelName(requester);
    out->cpuFactor = 1.0f;
    out->ignDedicatedResource = ignDedicatedResource;
    out->strict = mode == TCL_HOST_LENIENT ? 0 : 1;
    if (host == nullptr)
        return out;

    out->hostName = host->hostName;
    out->maxCpus = host->statInfo.maxCpus;
    out->maxMem = host->statInfo.maxMem;
    out->maxSwap = host->statInfo.maxSwap;
    out->maxTmp = host->statInfo.maxTmp;
    out->nDisks = host->statInfo.nDisks;
    out->hostInactivityCount = host->hostInactivityCount;
    out->status = host->status;
    out->load = host->load;
    out->rexPri = host->rexPri;
    out->hostType = typeName(host);
    out->hostModel = modelName(host);
    if (host->modelNo >= 0 && host->modelNo < shortInfo.nModels && host->modelNo < MAX_HOST_MODELS)
        out->cpuFactor = shortInfo.cpuFactor[host->modelNo];
    out->resBitMaps = host->resBitMaps;
    out->dedicatedResBitMaps = host->dedicatedResBitMaps;
    out->resPairs = hostResPairs(host);
    out->numResPairs = out->resPairs != nullptr ? host->numInstances : 0;
    return out;
}

// The reply code of a failed requirement check.
static int resReqReplyCode(int result)
{
    switch (result) {
    case RESREQ_ERR_VALUE:
        return REPLY_UNKNOWN_RESOURCE_VALUE;
    case RESREQ_ERR_UNKNOWN:
        return REPLY_UNKNOWN_RESOURCE;
    default:
        return REPLY_BAD_RESREQ;
    }
}

static const replyLog chkResReqReply = {"chkResReq", "xdr_QMXHeader", REPLY_LOG_ADDR, "chanSendDgram_"};

void chkResReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int)
{
    static const char fname[] = "chkResReq";
    char resReq[CHK_RESREQ_MAX + 1];
    char *sp = resReq;
    int replyCode;

    resReq[0] = '\0';
    if (!xdr_string(xdrs, &sp, CHK_RESREQ_MAX)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_string");
        replyCode = REPLY_BAD_ARGUMENT;
    } else {
        resVal rv;
        tclHostData hostData;
        initResVal(&rv);
        int result = parseResReq(resReq, &rv, &allInfo,
                                 RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_SPAN);
        if (result == RESREQ_OK) {
            getTclHostData(&hostData, myHostPtr, myHostPtr, TCL_HOST_LENIENT);
            if (evalResReq(rv.selectExpr, &hostData, 0) < 0)
                result = RESREQ_ERR_SYNTAX;
        }
        replyCode = result == RESREQ_OK ? REPLY_OK : resReqReplyCode(result);
        freeResVal(&rv);
    }

    sendReply(chkResReqReply, from, -1, reqHdr, replyCode);
}

void addExtraLoad(int i, hostNode *host, float x)
{
    if (host->status[0] & HOST_STAT_UNAVAIL)
        return;
    if (i <= R15M) {
        host->rawLoad[i] += x;
        host->load[i] = normalizeRq(host->rawLoad[i], hostCpuFactor(host), host->statInfo.maxCpus);
    } else {
        host->load[i] += x;
        if (host->load[i] < 0.0f)
            host->load[i] = 0.0f;
        if (i == UT && host->load[i] > 1.0f)
            host->load[i] = 1.0f;
    }
    if (host == myHostPtr) {
        jobxfer = keepTime;
        extraload[i] = x;
    }
}

void jackUpBusy(int i, hostNode *host)
{
    // The value the sampling step compares with the threshold.
    float v = (i == R15S || i == R1M) ? normalizeRq(host->rawLoad[i], 1.0f, host->statInfo.maxCpus) - 1.0f
                                      : host->load[i];
    bool busy = li[i].increasing ? v > host->busyThreshold[i] : v < host->busyThreshold[i];
    if (busy) {
        host->status[1 + i / 32] |= 1 << (i % 32);
        host->status[0] |= HOST_STAT_BUSY;
    }
}

void updExtraLoad(hostNode **hosts, const char *resReq, int n)
{
    static const char fname[] = "updExtraLoad";
    resVal rv;

    if (!hosts) {
        kz_syslog(LOG_ERR, "%s: Null host pointer", fname);
        return;
    }
    initResVal(&rv);
    if (parseResReq(resReq, &rv, &allInfo, RESREQ_RUSAGE) != RESREQ_OK) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL, fname, "parseResReq", resReq);
        freeResVal(&rv);
        return;
    }
    mustSendLoad = 1;
    time_t now = kzSys.time(nullptr);

    for (int h = 0; h < n; h++) {
        hostNode *host = hosts[h];
        if (!host)
            continue;
        float factor = std::min((float)host->use, (float)host->statInfo.maxCpus);
        if (factor < 0.0f)
            factor = 1.0f;
        // A host adjusted within the last keepTime exchange intervals has
        // not reported the earlier placement yet: count 20% only.
        if ((double)now < (double)host->jackTime + keepTime * exchIntvl)
            factor *= 0.2f;
        host->jackTime = now;

        for (int i = 0; i < NBUILTINDEX; i++) {
            if (i == R15M)
                continue;
            float amount = li[i].taskLoad;
            if (i < 32 && (rv.rusageMask & (1 << i))) {
                float v = std::fabs(rv.rusageVal[i]);
                if (!isUnsetLoad(v))
                    amount = li[i].increasing ? std::min(v, li[i].taskLoadCap) : std::max(-v, li[i].taskLoadCap);
                else
                    amount = li[i].taskLoadCap;
            }
            addExtraLoad(i, host, amount * factor);
            if (voqParams[VP_QMX_VOQ_JACKUP_BUSY].value)
                jackUpBusy(i, host);
        }
    }
    freeResVal(&rv);
}

void jobxferReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int)
{
    static const char fname[] = "jobxferReq()";
    jobXfer xfer;

    // A notice from the master is word from it.
    if (myClusterPtr && myClusterPtr->masterKnown && myClusterPtr->masterPtr &&
        equivHostAddr(myClusterPtr->masterPtr, from->sin_addr.s_addr))
        myClusterPtr->masterInactivityCount = 0;

    memset(&xfer, 0, sizeof xfer);
    if (!xdr_jobXfer(xdrs, &xfer, reqHdr)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_jobXfer");
        return;
    }
    for (int i = 0; i < xfer.numHosts; i++) {
        hostNode *host = findHost(xfer.placeInfo[i].hostName);
        if (!host) {
            kz_syslog(LOG_ERR, "%s: %s not found in jobxferReq", fname, xfer.placeInfo[i].hostName);
            continue;
        }
        host->use = (int16_t)xfer.placeInfo[i].numPlaced;
        updExtraLoad(&host, xfer.resReq, 1);
    }
    xdr_qmxfree(xdr_jobXfer, &xfer, reqHdr);
}
