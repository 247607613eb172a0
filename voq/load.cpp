// Load exchange between the slaves and the master.
#include "voq/load.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "lib/channel.h"
#include "lib/err.h"
#include "lib/event.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "intlib/misc.h"
#include "lib/syslog.h"
#include "voq/dispatch.h"
#include "voq/index.h"
#include "voq/internal.h"
#include "voq/misc.h"
#include "voq/voq.h"

// Carries a host's load to the cluster's master and applies it there. At each exchange step
// sendLoad sets the local down bits, runs the election bookkeeping, and decides by change or by
// length of silence whether to encode a vector and send it. On the master, rcvLoad checks sender
// and type, then rcvLoadVector decodes into one reused vector and spreads it over the sender's
// host record: status words, shared-resource values, load indices. The kept vector, the pair array
// and the position index are shared by the whole file, so one vector is handled at a time.
static_assert(sizeof(enum_t) == sizeof(int), "enumerations travel as ints");

char mustSendLoad = 1;
int noSendCount = 0;
unsigned int loadVecSeqNo = 0;
int16_t dokInactivityCount = 0;
time_t lastNqdActiveTime = 0;

// Instances this large get an index of their hosts' positions.
#define INSTANCE_INDEX_MIN 256

// Positions of the hosts of large instances, made when first needed; an
// instance whose host array changed is indexed afresh.  The hosts of an
// instance are servers of the own cluster, whose names are pairwise
// distinct under equalHost_: a host's position is that of its own
// record.
struct instancePositions {
    // Array address and count as of the last indexing. positionIn compares both with the instance
    // to notice a change, so hosts must not be swapped within an array that keeps its address and
    // length.
    hostNode **hosts;
    int nHosts;
    std::unordered_map<const hostNode *, int> at;
};
static std::unordered_map<const resourceInstance *, instancePositions> positionIndex;

// The receiver's one decoded vector, with buffers of the own counts.
static loadVector keptVector;
// True once both buffers of keptVector exist; resetLoadExchange relies on it before freeing them.
static bool keptReady = false;
// getResPairs' array, replaced at each call.
static resPair *hostPairs = nullptr;
// Debug counters of load datagrams.
static int sendcnt = 0;
static int recvcnt = 0;
static int sendLogLimit = 0;
static int recvLogLimit = 0;
static bool logLimitsRead = false;

void resetLoadExchange(void)
{
    mustSendLoad = 1;
    noSendCount = 0;
    loadVecSeqNo = 0;
    dokInactivityCount = 0;
    lastNqdActiveTime = 0;
    // The pairs are freed with the count left by the last decode, so this has to come before the
    // memset that zeroes pointer and count.
    if (keptReady) {
        freeResPairs(keptVector.resPairs, keptVector.numResPairs);
        free(keptVector.status);
        free(keptVector.loadValues);
    }
    memset(&keptVector, 0, sizeof keptVector);
    keptReady = false;
    // Frees the array alone: its strings belong to the resource instances.
    free(hostPairs);
    hostPairs = nullptr;
    positionIndex.clear();
    sendcnt = recvcnt = 0;
    sendLogLimit = recvLogLimit = 0;
    logLimitsRead = false;
}

float hostCpuFactor(const hostNode *host)
{
    // The result is used as a divisor, so a model number outside the table gives the neutral 1.0
    // and also never indexes cpuFactor.
    if (host->modelNo < 0 || host->modelNo >= shortInfo.nModels)
        return 1.0f;
    return shortInfo.cpuFactor[host->modelNo];
}

// Blends two views of the queue: whole rounds of n jobs, and the plain average rq / n, weighted by
// c. One is added before dividing by the CPU factor, as if one more job had joined. With rq 5, n 2
// and factor 1: slots 2, frac 0.5, a and b 0.5, c 0.5, giving 0.5 * 2 + 0.5 * 2.5 + 1 = 3.25.
float normalizeRq(float rq, float cpuFactor, int n)
{
    if (rq < 0)
        return 0;
    // No value stays no value; NaN comes back as it came, without being
    // cut to a slot count.
    if (isUnsetLoad(rq))
        return rq;
    // Without a usable processor count the division by n is skipped. The result equals that for n
    // = 1, where b and therefore c are 0.
    if (n < 1)
        return (rq + 1) / cpuFactor;

    int slots = static_cast<int>(rq / static_cast<float>(n));
    float frac = (rq - static_cast<float>(n * slots)) / static_cast<float>(n);
    // The caps at 0.9 and at 1 - 1/n keep 1 - a at 0.1 or more, so the division for c cannot be by
    // zero.
    float a = fminf(frac, 0.9f);
    float b = static_cast<float>(1.0 - 1.0 / n);
    a = fminf(a, b);
    b = fminf(b, 0.9f);
    float c = static_cast<float>(static_cast<double>(b) * (1 - frac) / (1 - a));
    float cSlots = c * static_cast<float>(slots);
    float r = static_cast<float>((cSlots + (1.0 - c) * rq / n + 1) / cpuFactor);
    return r < 0 ? 0 : r;
}

void logcnt(int isSend)
{
    // The environment is read once, at the first datagram; later changes to it have no effect
    // until resetLoadExchange. An unset variable counts as 0.
    if (!logLimitsRead) {
        const char *s = getenv("SVOQ_LOG");
        const char *r = getenv("RVOQ_LOG");
        sendLogLimit = s != nullptr ? atoi(s) : 0;
        recvLogLimit = r != nullptr ? atoi(r) : 0;
        logLimitsRead = true;
    }
    if (isSend)
        sendcnt++;
    else
        recvcnt++;
    if (sendLogLimit == 0 && recvLogLimit == 0)
        return;
    // Passing either limit logs both counters and restarts both, so the two counts in a log line
    // cover the same span.
    if (sendcnt > sendLogLimit || recvcnt > recvLogLimit) {
        kz_syslog(LOG_INFO, "%s: sendcnt=%d recvcnt=%d sloglimit=%d rloglimit=%d", "logcnt", sendcnt,
                  recvcnt, sendLogLimit, recvLogLimit);
        sendcnt = recvcnt = 0;
    }
}

// Both callers test the old status first, so the event is posted when the down bit appears and not
// again while it stays set.
static void postHostDown(const hostNode *host)
{
    char *args[1] = {host->hostName};
    kz_postevent(EV_EXEC_SERVER_DOWN, myClusterPtr->clName, args, 1);
}

// The pairs borrow the instances' strings, so they hold until the next call or until an instance's
// value is replaced; the caller must not free them.
resPair *getResPairs(hostNode *host)
{
    free(hostPairs);
    hostPairs = nullptr;
    if (host->numInstances < 1 || host->instances == nullptr)
        return nullptr;
    hostPairs = static_cast<resPair *>(malloc(host->numInstances * sizeof(resPair)));
    if (hostPairs == nullptr) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "getResPairs", "malloc");
        return nullptr;
    }
    for (int i = 0; i < host->numInstances; i++) {
        hostPairs[i].name = host->instances[i]->resName;
        hostPairs[i].value = host->instances[i]->value;
    }
    return hostPairs;
}

// Bytes the receivers must hold for a vector; an upper bound of the
// encoded size that every peer computes the same way.
static int vectorSize(int numIndx, const resPair *pairs, int numPairs)
{
    int size = 140 + 4 * numIndx + 4 * (numIndx / 32 + 1) + 8 * numPairs;
    for (int i = 0; i < numPairs; i++) {
        // Covers the length word and the padded text of an XDR string. A length of 5 gives 4 + 8 =
        // 12, exactly the encoded size; a length of 4 gives 12 where 8 are needed.
        size += ((kzStrlen(pairs[i].name) + 1) & ~3) + 8;
        size += ((kzStrlen(pairs[i].value) + 1) & ~3) + 8;
    }
    return size;
}

// The exchange step's change test: the first index that moved beyond its
// send threshold since the last vector.  NaN counts as no change.
static bool loadChanged(void)
{
    const float *load = myHostPtr->load;
    // The comparison is strict, so a move of exactly the threshold is no change. Two equal
    // infinities subtract to NaN and also count as unchanged.
    for (int i = 0; i < allInfo.numIndx; i++)
        if (fabsf(load[i] - li[i].lastSent) > li[i].sendThreshold)
            return true;
    return false;
}

void sendLoad(void)
{
    static const char fname[] = "sendLoad";
    int *status = myHostPtr->status;
    int numIndx = allInfo.numIndx;

    // The count is compared after its increment, so the bit appears at the first step beyond the
    // limit. The master posts the event for itself here; for a slave, the master posts it on
    // seeing the bit arrive in rcvLoadVector.
    if (++dokInactivityCount > dokInactivityLimit) {
        if (masterMe && !(status[0] & HOST_STAT_REXDOWN))
            postHostDown(myHostPtr);
        status[0] |= HOST_STAT_REXDOWN;
    }
    // lastNqdActiveTime starts at 0, so the batch daemon counts as down until it has reported
    // once.
    if (kzSys.time(nullptr) - lastNqdActiveTime > BATCH_DAEMON_TIMEOUT)
        status[0] |= HOST_STAT_BATCHDOWN;
    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG, "%s: Entering ..", fname);

    int probe = 0;
    // Runs before the change test because it can end the step, and because its probe result goes
    // into the flags of the vector built below.
    if (!inactivityBookkeeping(&probe))
        return;

    if (!mustSendLoad && loadChanged())
        mustSendLoad = 1;
    // An unchanged load is still sent now and then, so that the master does not take the silence
    // for a dead host. With a limit of 5, three quiet steps pass and the fourth sends.
    if (!mustSendLoad && noSendCount < hostInactivityLimit - 2) {
        noSendCount++;
        return;
    }
    // The new base of the change test is set before the send. A failed send is still retried,
    // because mustSendLoad and noSendCount are cleared only after success.
    for (int i = 0; i < numIndx; i++)
        li[i].lastSent = myHostPtr->load[i];
    // The master's load is already in its own host record, so it closes the step without a
    // datagram.
    if (masterMe) {
        mustSendLoad = 0;
        noSendCount = 0;
        return;
    }

    loadVector lv;
    memset(&lv, 0, sizeof lv);
    lv.hostNo = myHostPtr->hostNo;
    lv.status = status;
    // The number is used up even if a later step fails, so the master may see a gap though no
    // datagram was lost.
    lv.seqNo = loadVecSeqNo++;
    lv.checkSum = myClusterPtr->checkSum;
    lv.flags = probe ? LV_FLAG_PROBE : 0;
    lv.numIndx = numIndx;
    lv.numUserIndx = allInfo.numUserIndx;
    lv.loadValues = myHostPtr->load;
    if (myHostPtr->numInstances > 0) {
        lv.resPairs = getResPairs(myHostPtr);
        if (lv.resPairs == nullptr) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "getResPairs");
            return;
        }
        lv.numResPairs = myHostPtr->numInstances;
    }

    // The bound also covers the header and the type word, as all three are encoded into one buffer
    // of this size. Its comparison with LOAD_VECTOR_MAX uses the bound, not the encoded length, so
    // a vector slightly under the limit once encoded can still be refused.
    int size = vectorSize(numIndx, lv.resPairs, lv.numResPairs);
    if (size > LOAD_VECTOR_MAX) {
        kz_syslog(LOG_ERR, "%s: message bigger then receive buf(%d)", fname, size);
        return;
    }

    std::vector<char> buf(static_cast<size_t>(size));
    QMXHeader hdr;
    XDR xdrs;
    enum_t loadType = LOAD_TYPE_VECTOR;
    memset(&hdr, 0, sizeof hdr);
    initQMXHeader_(&hdr);
    hdr.opCode = OP_LOAD_VECTOR;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(size), XDR_ENCODE);
    // The order is the wire format: the header is followed by the type word that rcvLoad reads
    // before it hands the stream to rcvLoadVector. The memory stream fails rather than write past
    // the buffer.
    if (!xdr_QMXHeader(&xdrs, &hdr) || !xdr_enum(&xdrs, &loadType) ||
        !xdr_loadvector(&xdrs, &lv, &hdr)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_enum/xdr_loadvector");
        xdr_destroy(&xdrs);
        return;
    }
    int len = static_cast<int>(XDR_GETPOS(&xdrs));
    xdr_destroy(&xdrs);

    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(voq_port);
    hostNode *master = myClusterPtr->masterPtr;
    // No master may be known at this point; the vector is then dropped and the next step tries
    // again.
    if (master == nullptr || !getHostNodeIPAddr(master, &to)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "getHostNodeIPAddr");
        return;
    }

    logcnt(1);
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "sendLoad: sending to %s (len=%d,port=%d)", sockAdd2Str_(&to), len,
                  static_cast<int>(voq_port));
    if (chanSendDgram_(voqSock, buf.data(), len, &to) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "chanSendDgram_", sockAdd2Str_(&to));
        return;
    }
    // Reached only after a successful send; each earlier error return leaves both values as they
    // were, so the next step attempts a vector again.
    mustSendLoad = 0;
    noSendCount = 0;
}

void rcvLoad(XDR *xdrs, struct sockaddr_in *from, QMXHeader *hdr, hostNode *host, int)
{
    static const char fname[] = "rcvLoad";
    enum_t loadType;

    // Every vector that arrives is counted, a refused one too.
    logcnt(0);
    if (senderRefusal(OP_LOAD_VECTOR, SENDER_HOST, from, host, nullptr)) {
        kz_syslog(LOG_ERR, "%s: Update not from VOQ: <%s>, expected %d", fname, sockAdd2Str_(from),
                  static_cast<int>(voq_port));
        return;
    }
    // Consumes the type word, leaving the stream at the vector itself.
    if (!xdr_enum(xdrs, &loadType)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_enum");
        return;
    }
    if (loadType != LOAD_TYPE_VECTOR) {
        kz_syslog(LOG_ERR, "%s: Invalide load type (%d) from host <%s>", fname,
                  static_cast<int>(loadType), sockAdd2Str_(from));
        return;
    }
    rcvLoadVector(xdrs, from, hdr, host);
}

// The kept vector's buffers: the own numIndx values (at least the eleven
// an lvector always carries) and status words.
static bool prepareKeptVector(void)
{
    static const char fname[] = "rcvLoadVector";

    if (keptReady)
        return true;
    int numIndx = allInfo.numIndx;
    size_t values = static_cast<size_t>(numIndx > NBUILTINDEX ? numIndx : static_cast<int>(NBUILTINDEX));
    memset(&keptVector, 0, sizeof keptVector);
    // Word 0 holds the host's status and the rest one bit per index. With 11 indices that is 11 /
    // 32 + 2 = 2 words, matching the copy loop in rcvLoadVector, which ends at word numIndx / 32 +
    // 1.
    keptVector.status = static_cast<int *>(calloc(static_cast<size_t>(numIndx / 32 + 2), sizeof(int)));
    keptVector.loadValues = static_cast<float *>(calloc(values, sizeof(float)));
    // If one allocation failed the other is released and the vector zeroed, so the next datagram
    // starts afresh.
    if (keptVector.status == nullptr || keptVector.loadValues == nullptr) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        free(keptVector.status);
        free(keptVector.loadValues);
        memset(&keptVector, 0, sizeof keptVector);
        return false;
    }
    keptReady = true;
    return true;
}

void rcvLoadVector(XDR *xdrs, struct sockaddr_in *from, QMXHeader *hdr, hostNode *sender)
{
    static const char fname[] = "rcvLoadVector";
    loadVector *lv = &keptVector;

    if (!prepareKeptVector())
        return;
    if (!xdr_loadvector(xdrs, lv, hdr)) {
        kz_syslog(LOG_DEBUG, "%s: Error on xdr_loadvector from %s", fname, sockAdd2Str_(from));
        return;
    }
    if (!masterMe) {
        kz_syslog(LOG_DEBUG, "%s: %s thinks I am the master, but I'm not", fname, sockAdd2Str_(from));
        return;
    }
    if (sender == nullptr)
        return;
    // The dispatcher's host is the sender; it must be a server.
    hostNode *host = sender;
    if (!inServerList(host)) {
        kz_syslog(LOG_ERR, "%s: Got load from client-only host %s.  Kill VOQ on %s", fname,
                  sockAdd2Str_(from), sockAdd2Str_(from));
        return;
    }
    // Without valid static information the vector is dropped, before it can touch the record;
    // normalising the run queues needs the host's model and processor count.
    if (host->infoValid != 1)
        return;
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "rcvLoadVector: Received load update from host <%s>", host->hostName);

    // Compares the old status with the new one, so it must stay ahead of the assignment to
    // status[0] below.
    if (!(host->status[0] & HOST_STAT_REXDOWN) && (lv->status[0] & HOST_STAT_REXDOWN))
        postHostDown(host);
    // Any accepted vector, even one sent only to break the silence, restarts the count of silent
    // intervals.
    host->hostInactivityCount = 0;
    host->status[0] = lv->status[0];
    for (int w = 1; w <= allInfo.numIndx / 32 + 1; w++)
        host->status[w] = lv->status[w];
    host->linfoSentMask = 0;

    unsigned int last = static_cast<unsigned int>(host->lastSeqNo);
    // A single missing number is tolerated: after 7, a 9 is silent and a 10 is logged. A lower
    // number, as after a sender's restart, is not reported, and 0 stands for no earlier vector.
    if (last != 0 && lv->seqNo > last && lv->seqNo - last > 2)
        kz_syslog(LOG_ERR, "%s: host %s lastSeqNo=%d seqNo=%d. Packets being dropped?", fname,
                  host->hostName, host->lastSeqNo, static_cast<int>(lv->seqNo));
    host->lastSeqNo = static_cast<int>(lv->seqNo);

    copyResValues(lv, host);
    copyIndices(lv->loadValues, lv->numIndx, lv->numUserIndx, host);

    // The answer comes last, so a probe is honoured only from a server whose vector passed the
    // checks above.
    if (lv->flags & LV_FLAG_PROBE) {
        kz_syslog(LOG_INFO, "%s: Sending master announce to %s", fname, host->hostName);
        announceMasterToHost(host, 0);
    }
}

static bool isDash(const char *value)
{
    return value != nullptr && strcmp(value, "-") == 0;
}

static int positionIn(const resourceInstance *instance, const hostNode *host)
{
    if (instance->nHosts >= INSTANCE_INDEX_MIN) {
        instancePositions &p = positionIndex[instance];
        // A new entry starts with a null array and count 0, so its first use also builds the
        // index.
        if (p.hosts != instance->hosts || p.nHosts != instance->nHosts) {
            p.hosts = instance->hosts;
            p.nHosts = instance->nHosts;
            p.at.clear();
            // Filled from the end so that the lowest position wins if a record occurs twice, as in
            // the linear scan below.
            for (int i = instance->nHosts - 1; i >= 0; i--)
                p.at[instance->hosts[i]] = i;
        }
        auto found = p.at.find(host);
        return found == p.at.end() ? -1 : found->second;
    }
    for (int i = 0; i < instance->nHosts; i++)
        if (instance->hosts[i] == host)
            return i;
    return -1;
}

// The instance of 'resource' that holds the host: its own list of
// instances has at most one of each resource.
static resourceInstance *instanceOfHost(const sharedResource *resource, const hostNode *host)
{
    // The pointer comparison is a shortcut for names that share one string; strcmp decides
    // otherwise.
    for (int i = 0; i < host->numInstances; i++)
        if (host->instances[i]->resName == resource->resourceName ||
            strcmp(host->instances[i]->resName, resource->resourceName) == 0)
            return host->instances[i];
    return nullptr;
}

// The instance's value becomes 'value': copied into its own text when it
// fits, so that an unchanged or shorter value costs no allocation.
static bool setInstanceValue(resourceInstance *instance, const char *value)
{
    size_t len = strlen(value);
    // Room is judged by the present text, not by the size once allocated: going from "1000" to "5"
    // reuses the buffer, going back to "1000" allocates.
    if (instance->value != nullptr && strlen(instance->value) >= len) {
        memmove(instance->value, value, len + 1);
        return true;
    }
    // The copy is made before the old text is freed, so a failed allocation leaves the instance
    // with its former value.
    char *copy = strdup(value);
    if (copy == nullptr)
        return false;
    free(instance->value);
    instance->value = copy;
    return true;
}

// Settles which of several hosts sharing an instance supplies its value: the earliest in the host
// array that has one other than "-". With hosts A, B, C and B holding "5", C's "7" is ignored and
// A's "3" is taken. Once A reports "-", C's next "7" is accepted.
void copyResValues(loadVector *lv, hostNode *host)
{
    static const char fname[] = "copyResValues";

    for (int p = 0; p < lv->numResPairs; p++) {
        const char *name = lv->resPairs[p].name;
        const char *value = lv->resPairs[p].value != nullptr ? lv->resPairs[p].value : "";

        sharedResource *resource = inHostResourcs(name);
        if (resource == nullptr) {
            kz_syslog(LOG_DEBUG2,
                      "%s: Resource name <%s> reported by host <%s> is not in shared resource list",
                      fname, name, host->hostName);
            continue;
        }
        resourceInstance *instance = instanceOfHost(resource, host);
        if (instance == nullptr) {
            kz_syslog(LOG_DEBUG2, "%s: Host <%s> does not have the resource <%s> defined", fname,
                      host->hostName, name);
            continue;
        }
        if (isDash(value) && isDash(instance->value))
            continue;

        hostNode *newUpdHost = host;
        bool take = false;
        // Nobody has supplied a value yet, so the first reporter is taken whatever it says, "-"
        // included.
        if (instance->updHost == nullptr) {
            take = true;
        } else {
            // u is the present holder's position and m the sender's; if either is not in the array
            // they cannot be ranked and the pair is skipped.
            int u = positionIn(instance, instance->updHost);
            int m = positionIn(instance, host);
            if (u < 0 || m < 0)
                continue;
            // The holder is the record at the sender's position, a server
            // of the own cluster (the resource map takes no other host).
            newUpdHost = instance->hosts[m];
            // A later host may only fill in for a holder whose value is "-"; an earlier one
            // displaces the holder with any real value; the holder itself may change its value
            // freely, also to "-".
            if (u < m)
                take = !isDash(value) && isDash(instance->value);
            else if (u > m)
                take = !isDash(value);
            else
                take = instance->value == nullptr || strcmp(value, instance->value) != 0;
        }
        if (!take)
            continue;
        // On failure the remaining pairs are not applied. updHost is set only after the value, so
        // it names the host whose value is stored.
        if (!setInstanceValue(instance, value)) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            return;
        }
        instance->updHost = newUpdHost;
    }
}

void copyIndices(float *values, int n, int u, hostNode *host)
{
    // b is the number of built-in indices here, s the number in the sender's vector; they may
    // differ. With b = 11, n = 12 and u = 3, s is 9: slots 9 and 10 become unset, and values 9 to
    // 11 go to slots 11 to 13 if that many external indices are configured here.
    int b = allInfo.numIndx - allInfo.numUserIndx;
    int s = n - u;
    float cpuFactor = hostCpuFactor(host);

    for (int i = 0; i < b && i < s; i++) {
        host->rawLoad[i] = values[i];
        // Indices up to R15M are run queues and are normalised; rawLoad keeps the value as sent.
        if (i <= R15M)
            host->load[i] = normalizeRq(values[i], cpuFactor, host->statInfo.maxCpus);
        else
            host->load[i] = values[i];
    }
    for (int i = s < 0 ? 0 : s; i < b; i++) {
        host->load[i] = UNSET_LOAD;
        host->rawLoad[i] = UNSET_LOAD;
    }
    // External values are matched by order, not by name. Slots beyond the sender's u keep what
    // they held.
    for (int j = 0; j < u && j < allInfo.numUserIndx; j++) {
        host->load[b + j] = values[s + j];
        host->rawLoad[b + j] = values[s + j];
    }
}
