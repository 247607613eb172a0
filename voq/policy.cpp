/*
 * Answers placement, load-query, load-adjustment and requirement-check requests for the batch
 * daemon. A placement or load query is decoded, its requirement is parsed, and the eligible hosts
 * are gathered into the global candidates array. That array is then thinned by status and ordered
 * by the requirement's keys, and its first hosts go into the reply. These steps share candidates
 * and fromHostPtr, so they must run in that order, and one request must finish with them before
 * the next begins. Chosen hosts are then charged with the load the new work is expected to bring,
 * and the charge travels between daemons as job-transfer notices.
 */
#include "voq/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "intlib/resreq.h"
#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "lib/xdrvoq.h"
#include "voq/cluster.h"
#include "voq/dispatch.h"
#include "voq/info.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/misc.h"
#include "voq/rload.h"
#include "voq/voq.h"

// Copied into the evaluation data of each host by getTclHostData. loadReq and loadadjReq clear it
// before their work, so a value set earlier does not reach them.
int ignDedicatedResource = 0;

// One shared buffer stands for both an unknown type and an unknown model. It is handed out as a
// plain char pointer, so nobody may write through it.
static char unknownName[] = "unknown";

// Gives a printable name for a null host, a type number out of range or an empty slot in the
// table. The number is checked against both the count in use and the array size, because the count
// alone does not bound the array. The result belongs to shortInfo and is not to be freed.
static char *typeName(const hostNode *host)
{
    if (host == nullptr || host->typeNo < 0 || host->typeNo >= shortInfo.nTypes ||
        host->typeNo >= MAX_HOST_TYPES || shortInfo.hostTypes[host->typeNo] == nullptr)
        return unknownName;
    return shortInfo.hostTypes[host->typeNo];
}

// The same lookup as typeName, over the model table. Callers can rely on a non-null string here
// too.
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
static resPair *hostPairs = nullptr;
// The number of pairs hostPairs has room for. It only grows between resets, so a host with few
// instances reuses the room made for a larger one.
static int hostPairsCapacity = 0;

static resPair *hostResPairs(const hostNode *host)
{
    resPair *&pairs = hostPairs;
    int &capacity = hostPairsCapacity;

    if (host->numInstances <= 0 || host->instances == nullptr)
        return nullptr;
    // Grows to exactly the count needed. When realloc fails, the old array and its capacity are
    // still valid and are kept, and this host is then evaluated as if it had no shared resources.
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
        // The pairs borrow their strings from the host's instances. A null instance still takes a
        // slot, with both members null, so that the array length stays equal to numInstances.
        const resourceInstance *instance = host->instances[i];
        pairs[i].name = instance != nullptr ? instance->resName : nullptr;
        pairs[i].value = instance != nullptr ? instance->value : nullptr;
    }
    return pairs;
}

// Fills the view of a host that evalResReq reads. It copies the plain numbers but borrows the
// arrays, names and resource pairs, so the result is good only while the host record stands and
// until the next call replaces the pairs. A null host gives a record with unknown names and factor
// 1.
tclHostData *getTclHostData(tclHostData *out, hostNode *host, hostNode *requester, int mode)
{
    memset(out, 0, sizeof *out);
    // Defaults come first, because a null host returns before the host fields are filled. The
    // requester's names are set in either case, since typeName and modelName accept null.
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
    // The factor stays 1.0 for a model number outside the table, so an expression that divides by
    // it still works.
    if (host->modelNo >= 0 && host->modelNo < shortInfo.nModels && host->modelNo < MAX_HOST_MODELS)
        out->cpuFactor = shortInfo.cpuFactor[host->modelNo];
    out->resBitMaps = host->resBitMaps;
    out->dedicatedResBitMaps = host->dedicatedResBitMaps;
    out->resPairs = hostResPairs(host);
    // The count follows the pointer: when the pairs could not be had it is 0, and nothing then
    // walks a null array.
    out->numResPairs = out->resPairs != nullptr ? host->numInstances : 0;
    return out;
}

// ---------------------------------------------------------------- candidates

hostNode **candidates = nullptr;
// The number of slots allocated in candidates, not the number of hosts in it. That second count is
// passed from step to step as a return value.
int candListSize = 0;
// The requesting host while it is still a candidate. It becomes null when the requester proves
// ineligible or is dropped for its status, and orderCandidates then leaves it out.
hostNode *fromHostPtr = nullptr;

// Returns the module to its starting state. The array holds borrowed host pointers, so only the
// array is freed and the host records are left alone.
void resetPolicyState(void)
{
    free(candidates);
    candidates = nullptr;
    candListSize = 0;
    fromHostPtr = nullptr;
    free(hostPairs);
    hostPairs = nullptr;
    hostPairsCapacity = 0;
    ignDedicatedResource = 0;
    orderByExchanges_ = 0;
}

// Starts an empty list for a new request and discards the previous one. On failure the pointer and
// the size are both zero, so a later addCandList would allocate afresh.
int initCandList(void)
{
    free(candidates);
    candListSize = CAND_LIST_INITIAL;
    candidates = static_cast<hostNode **>(calloc(CAND_LIST_INITIAL, sizeof(hostNode *)));
    if (candidates == nullptr) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "initCandList", "calloc");
        candListSize = 0;
        return -1;
    }
    return 0;
}

// Stores a host at the given position and grows the array when needed. The caller supplies
// consecutive positions and keeps the count. Returns 0, or -1 for a negative position or when
// memory runs out.
int addCandList(hostNode *host, int index)
{
    if (index < 0)
        return -1;
    if (index >= candListSize) {
        int size = candListSize > 0 ? candListSize : CAND_LIST_INITIAL;
        // Doubling keeps the number of reallocations small. From a size of 64, for example,
        // position 130 takes the array to 256 slots.
        while (index >= size)
            size *= 2;
        auto *grown = static_cast<hostNode **>(realloc(candidates, static_cast<size_t>(size) * sizeof(hostNode *)));
        if (grown == nullptr) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "addCandList", "realloc");
            // A failed realloc leaves the old block allocated, so it is freed here. The list is
            // gone after this, and the caller must give up the request rather than use the hosts
            // gathered so far.
            free(candidates);
            candidates = nullptr;
            candListSize = 0;
            return -1;
        }
        candidates = grown;
        candListSize = size;
    }
    candidates[index] = host;
    return 0;
}

// The requirement's usage amount of index i, UNSET_LOAD when it gives none.
static float usageAmount(const resVal *rv, int i)
{
    // Both a missing array and an index beyond the configured resources read as unset, so callers
    // need a single test, isUnsetLoad.
    return rv->rusageVal != nullptr && i < allInfo.nRes ? rv->rusageVal[i] : UNSET_LOAD;
}

// A usage amount of memory, swap or temporary space the host cannot hold.
static bool exceedsUsageLimits(const resVal *rv, const hostNode *host)
{
    const struct {
        int index;
        int limit;
    } limits[] = {{MEM, host->statInfo.maxMem}, {SWP, host->statInfo.maxSwap}, {TMP, host->statInfo.maxTmp}};
    // The limits are the host's totals, not what is free now. A request for 512 on a host with a
    // maximum of 512 passes, and one for 513 rules the host out before its expression is
    // evaluated.
    for (const auto &l : limits) {
        float amount = usageAmount(rv, l.index);
        if (!isUnsetLoad(amount) && amount > static_cast<float>(l.limit))
            return true;
    }
    return false;
}

// Name 0 is the requester itself, so the search starts at name 1. A request that lists only its
// requester therefore matches nothing here.
static bool namedAfterRequester(const hostNode *host, const decisionReq *req)
{
    for (int i = 1; i < req->numHostNames; i++)
        if (equalHost_(host->hostName, req->hostNames[i]))
            return true;
    return false;
}

// Appends the eligible hosts of one list to candidates from position 'count' on, and returns the
// new count or -1 when memory runs out. The count runs on from list to list, so several clusters
// fill one array. The tests go from cheap to costly, and the expression is evaluated last.
int addEligibleHosts(hostNode *list, resVal *rv, decisionReq *req, int count, int *fromFound, int flags)
{
    const char *requester = req->numHostNames > 0 ? req->hostNames[0] : nullptr;
    int fromType = (req->options & DECISION_OPT_FROM_TYPE) ? 1 : 0;
    bool listed = req->selectScope == SCOPE_LISTED;

    for (hostNode *host = list; host != nullptr; host = host->next) {
        if (exceedsUsageLimits(rv, host))
            continue;
        // A request limited to listed hosts takes just those it names, unless the whole cluster
        // was asked for through ELIGIBLE_ALLHOSTS.
        if (listed && !(flags & ELIGIBLE_ALLHOSTS) && !namedAfterRequester(host, req))
            continue;
        tclHostData data;
        // The record is rebuilt for each host and evaluated at once, because its resource pairs
        // live in storage that the next call overwrites.
        getTclHostData(&data, host, fromHostPtr, TCL_HOST_STRICT);
        // Only a result of exactly 1 is a match. An evaluation error, which is negative, skips the
        // host instead of failing the request.
        if (evalResReq(rv->selectExpr, &data, fromType) != 1)
            continue;
        // Tells the caller that the requester passed all the tests. It is only ever set here, so a
        // find in one list survives the calls for later lists.
        if (equalHost_(host->hostName, requester))
            *fromFound = 1;
        if (addCandList(host, count) < 0)
            return -1;
        count++;
        // Stops the walk once as many hosts are found as there are names. A cluster name can stand
        // for many hosts, so this shortcut is not taken when one was given.
        if (listed && !(flags & ELIGIBLE_NAMED_CLUSTER) && count >= req->numHostNames)
            break;
    }
    return count;
}

// Walks the eligible target clusters and gathers their hosts into a fresh candidate list. Returns
// the number found, 0 when the requester is not a known host, or -1 when memory runs out.
int getEligibleSites(resVal *rv, decisionReq *req, int includeClients, int *fromFound)
{
    static const char fname[] = "getEligibleSites";
    *fromFound = 0;
    if (initCandList() < 0)
        return -1;
    // The requester must be known before any host is tested, since its type and model are part of
    // what the selection expression sees.
    if (fromHostPtr == nullptr) {
        fromHostPtr = req->numHostNames > 0 ? findHost(req->hostNames[0]) : nullptr;
        if (fromHostPtr == nullptr)
            return 0;
    }

    // The named-cluster flag describes the whole request and is worked out once. The all-hosts
    // flag belongs to one cluster and is set or cleared again for each, so that it does not leak
    // from one cluster into the next.
    int flags = 0;
    for (int i = 1; i < req->numHostNames; i++)
        if (clusterNameTbl.buckets != nullptr && h_getEnt_(&clusterNameTbl, req->hostNames[i]) != nullptr)
            flags |= ELIGIBLE_NAMED_CLUSTER;

    int count = 0;
    for (clusterNode *cl = targetClusterList; cl != nullptr; cl = cl->next) {
        if (!(cl->status & CLUS_STAT_ELIGIBLE))
            continue;
        if (cl->status & CLUS_STAT_ALLHOSTS)
            flags |= ELIGIBLE_ALLHOSTS;
        else
            flags &= ~ELIGIBLE_ALLHOSTS;
        if (logclass & LC_SCHED)
            kz_syslog(LOG_DEBUG2, "%s: Looking at hosts on %s", fname, cl->clName);
        count = addEligibleHosts(cl->hostList, rv, req, count, fromFound, flags);
        // Client hosts come after the servers of the same cluster. They are skipped once the count
        // is negative, as the list no longer exists then.
        if (count >= 0 && includeClients)
            count = addEligibleHosts(cl->clientList, rv, req, count, fromFound, flags);
        if (count < 0)
            return -1;
    }
    if (logclass & LC_SCHED)
        kz_syslog(LOG_DEBUG2, "%s: Returning <%d> candidates", fname, count);
    return count;
}

// ---------------------------------------------------------------- status classes

static constexpr int STAT_UNUSABLE = HOST_STAT_UNAVAIL | HOST_STAT_LOCKU | HOST_STAT_LOCKW | HOST_STAT_BUSY |
                                     HOST_STAT_REXDOWN;
// The remote-execution bit is in this mask and in STAT_UNUSABLE as well. A host with just that bit
// is therefore both unusable and clean, and the rules below treat it as a case of its own. A host
// with just the batch bit is clean and usable.
static constexpr int STAT_DAEMONS_DOWN = HOST_STAT_REXDOWN | HOST_STAT_BATCHDOWN;
static constexpr int STAT_LOCKED = HOST_STAT_LOCKU | HOST_STAT_LOCKW;

static bool isUnusable(int word0)
{
    return (word0 & STAT_UNUSABLE) != 0;
}

// No bit but those of daemons that are down.
static bool isClean(int word0)
{
    return (word0 & ~STAT_DAEMONS_DOWN) == 0;
}

// Removes hosts that cannot take work, compacting the array in place and keeping its order, and
// returns the new count. At least 'keep' hosts remain if there were that many. A clean host whose
// daemons are down survives under ignoreDok, or when it is the requester.
int dropUnusableCandidates(int count, int keep, int ignoreDok)
{
    if (keep >= count)
        return count;
    int left = count;
    int kept = 0;
    for (int i = 0; i < count; i++) {
        hostNode *host = candidates[i];
        int word0 = host->status[0];
        // Once only 'keep' hosts are left, the rest stay whatever their status. With 5 hosts, keep
        // 3 and the first four unusable, hosts 0 and 1 go, 'left' falls to 3, and hosts 2 to 4
        // stay.
        bool stays = left <= keep || !isUnusable(word0) ||
                     (isClean(word0) && (ignoreDok || host == fromHostPtr));
        if (stays) {
            candidates[kept++] = host;
            continue;
        }
        // A dropped requester must not be put back by orderCandidates, so the pointer is cleared
        // together with the removal.
        if (host == fromHostPtr)
            fromHostPtr = nullptr;
        left--;
    }
    return kept;
}

// Which of two hosts, A before B, ranks first by status alone.
enum statusRank { RANK_B_FIRST, RANK_A_FIRST, RANK_BOTH_UNAVAIL, RANK_UNDECIDED };

// The rules one way: whether B ranks before A.
static bool ranksBefore(int b, int a, int ignoreDok)
{
    // Under ignoreDok being clean is the first test, so a host with its daemons down ties with a
    // healthy one and the load key decides between them. Otherwise the healthy host wins by
    // status.
    if (ignoreDok) {
        if (isClean(b) && !isClean(a))
            return true;
    } else {
        if (!isUnusable(b) && isUnusable(a))
            return true;
        if (isClean(b) && (a & (HOST_STAT_BUSY | STAT_LOCKED)))
            return true;
    }
    if (!(b & HOST_STAT_UNAVAIL) && (a & HOST_STAT_UNAVAIL))
        return true;
    // Reached when the earlier tests find no difference. It holds in both directions for two hosts
    // that are each busy and locked, which is why passesByCounts verifies the rules before it
    // relies on them.
    return (b & HOST_STAT_BUSY) && (a & STAT_LOCKED);
}

// Usable hosts, then clean hosts whose daemons are down, then busy, then
// locked, then unavailable ones; under ignoreDok clean hosts first.
static statusRank rankByStatus(int a, int b, int ignoreDok)
{
    // The test for B comes first, so when the rules hold both ways the answer is that B goes
    // first. Two unavailable hosts get a result of their own because their loads mean nothing and
    // must not be compared.
    if (ranksBefore(b, a, ignoreDok))
        return RANK_B_FIRST;
    if (ranksBefore(a, b, ignoreDok))
        return RANK_A_FIRST;
    if ((a & HOST_STAT_UNAVAIL) && (b & HOST_STAT_UNAVAIL))
        return RANK_BOTH_UNAVAIL;
    return RANK_UNDECIDED;
}

// Compares the neighbours j - 1 and j by status alone and swaps them when the later one ranks
// first, so j must be at least 1. HOST_STATUS_UNDECIDED leaves the choice to the caller's load
// comparison, while HOST_STATUS_KEEP settles it.
int compareHostStatus(int j, int ignoreDok)
{
    switch (rankByStatus(candidates[j - 1]->status[0], candidates[j]->status[0], ignoreDok)) {
    case RANK_B_FIRST:
        std::swap(candidates[j - 1], candidates[j]);
        return HOST_STATUS_SWAPPED;
    case RANK_UNDECIDED:
        return HOST_STATUS_UNDECIDED;
    default:
        return HOST_STATUS_KEEP;
    }
}

// ---------------------------------------------------------------- slots

// Truncates toward zero into [lo, hi]: UNSET_LOAD and other values out of
// range are cut to the bounds, NaN gives 0.
static long truncClamped(double v, long lo, long hi)
{
    // Every comparison with NaN is false, so without this test NaN would reach the cast, whose
    // result is undefined in C++. For ordinary values 3.9 gives 3 and -3.9 gives -3.
    if (std::isnan(v))
        return 0;
    if (v <= static_cast<double>(lo))
        return lo;
    if (v >= static_cast<double>(hi))
        return hi;
    return static_cast<long>(v);
}

// Fits a slot count into the 16-bit fields of a host record. A quotient of 100000 becomes 32767
// instead of wrapping to a negative number.
static int16_t slotCount(float v)
{
    return static_cast<int16_t>(truncClamped(v, INT16_MIN, INT16_MAX));
}

// Works out how many instances a host can take: slotsMax from its full size and slotsFree from its
// present load. Both begin at a bound set by the processors, and each resource named in the usage
// section can only lower them.
void computeHostSlots(hostNode *host, resVal *rv)
{
    static const int slotIndices[] = {R15S, R1M, R15M, TMP, SWP, MEM};
    const int runQueues = (1 << R15S) | (1 << R1M) | (1 << R15M);
    int cpus = host->statInfo.maxCpus;
    float cpusF = static_cast<float>(cpus);

    // When a run queue is named, the starting bound is the processors divided by the default load
    // of one task. Otherwise one instance per processor is the bound.
    if (rv->rusageMask & runQueues)
        host->slotsMax = host->slotsFree = slotCount(cpusF / li[R15S].taskLoad);
    else
        host->slotsMax = host->slotsFree = slotCount(cpusF);

    for (int i : slotIndices) {
        if (i >= allInfo.numIndx || !(rv->rusageMask & (1 << i)))
            continue;
        float v = usageAmount(rv, i);
        // A resource named without an amount gives no way to count instances, so the host takes a
        // single one and the other resources are not looked at.
        if (isUnsetLoad(v)) {
            host->slotsMax = host->slotsFree = 1;
            return;
        }
        // Amounts this small, zero and negative ones included, set no bound. Skipping them also
        // keeps the divisions below away from a zero divisor.
        if (v < 0.01f)
            continue;
        if (i <= R15M) {
            // A run queue at or above the processor count leaves no
            // processor free: saturate instead of wrapping around.
            long queued = truncClamped(host->rawLoad[i] + 0.5f, INT_MIN, INT_MAX);
            long busy = std::min<long>(queued, cpus);
            // With 4 processors, a raw queue of 1.2 and 0.5 per instance, 1.7 truncates to 1 busy
            // processor, so 3 / 0.5 gives 6 free slots and 4 / 0.5 gives 8 at most. The floor of 1
            // means that a full run queue alone does not shut a host out.
            int16_t freeSlots = std::max<int16_t>(slotCount(static_cast<float>(cpus - busy) / v), 1);
            int16_t maxSlots = std::max<int16_t>(slotCount(cpusF / v), 1);
            host->slotsFree = std::min(host->slotsFree, freeSlots);
            host->slotsMax = std::min(host->slotsMax, maxSlots);
        } else {
            long have = truncClamped(host->load[i], INT_MIN, INT_MAX);
            // There is no floor here: 1000 available at 300 per instance gives 3 slots, and 200
            // available gives 0. The present amount bounds slotsMax too, since memory or space in
            // use is not counted on to come back.
            int16_t n = slotCount(static_cast<float>(have) / v);
            host->slotsFree = std::min(host->slotsFree, n);
            host->slotsMax = std::min(host->slotsMax, n);
        }
    }
}

// Must run before sumSlots, orderCandidates in placement mode and selectBestInstances, which read
// the slot fields it fills.
void computeAllSlots(int count, resVal *rv)
{
    for (int i = 0; i < count; i++)
        computeHostSlots(candidates[i], rv);
}

// Adds up slotsMax, not slotsFree, so a request is judged by what the hosts could hold in full and
// not by what is idle now.
int sumSlots(int count)
{
    int sum = 0;
    for (int i = 0; i < count; i++)
        sum += candidates[i]->slotsMax;
    return sum;
}

// Flags the candidates that the request names and returns how many there are. The handlers pass
// the whole name list, requester included, so the requester counts as preferred too. Each host
// counts once even when its name is given twice.
int markPreferredHosts(int count, int nNames, char **names)
{
    if (nNames < 1)
        return 0;
    int marked = 0;
    for (int i = 0; i < count; i++) {
        hostNode *host = candidates[i];
        host->preferred = 0;
        for (int n = 0; n < nNames && !host->preferred; n++)
            host->preferred = equalHost_(host->hostName, names[n]) ? 1 : 0;
        marked += host->preferred;
    }
    return marked;
}

// ---------------------------------------------------------------- ordering

// Where an order key takes the value of a host from: a load index, or
// one of the static values a host record holds.  The parser admits any
// resource with an order type; keys on other resources have no per-host
// value and are skipped.
enum keySource { KEY_LOAD, KEY_NCPUS, KEY_NDISKS, KEY_MAXMEM, KEY_MAXSWP, KEY_MAXTMP, KEY_CPUF, KEY_NONE };

struct orderKey {
    int index;         // resource index
    keySource source;
    bool increasing;   // a larger value is more load
};

// Turns an order key into an index, a source and a direction. Keys count from 1 so that the sign
// can mean reverse order: 3 and -3 both give index 2, and 0 gives -1, which is no key. The sign
// itself is left for orderPhase to apply.
static orderKey resolveKey(int key)
{
    static const struct {
        const char *name;
        keySource source;
    } statics[] = {{"ncpus", KEY_NCPUS},   {"ndisks", KEY_NDISKS}, {"maxmem", KEY_MAXMEM},
                   {"maxswp", KEY_MAXSWP}, {"maxtmp", KEY_MAXTMP}, {"cpuf", KEY_CPUF}};
    orderKey k = {key < 0 ? -key - 1 : key - 1, KEY_NONE, true};
    if (k.index < 0 || k.index >= allInfo.nRes)
        return k;
    // Load indices take their direction from the load index table, while the static values take
    // theirs from the resource table.
    if (k.index < allInfo.numIndx) {
        k.source = KEY_LOAD;
        k.increasing = li[k.index].increasing != 0;
        return k;
    }
    for (const auto &s : statics)
        if (strcmp(allInfo.resTable[k.index].name, s.name) == 0) {
            k.source = s.source;
            k.increasing = allInfo.resTable[k.index].orderType == RESOURCE_ORDER_INCREASING;
        }
    return k;
}

// Reads the number a host is compared by. KEY_NONE yields 0 for every host, so such a key cannot
// tell hosts apart.
static float orderValue(const hostNode *host, const orderKey &k)
{
    switch (k.source) {
    case KEY_LOAD:
        return host->load[k.index];
    case KEY_NCPUS:
        return static_cast<float>(host->statInfo.maxCpus);
    case KEY_NDISKS:
        return static_cast<float>(host->statInfo.nDisks);
    case KEY_MAXMEM:
        return static_cast<float>(host->statInfo.maxMem);
    case KEY_MAXSWP:
        return static_cast<float>(host->statInfo.maxSwap);
    case KEY_MAXTMP:
        return static_cast<float>(host->statInfo.maxTmp);
    case KEY_CPUF:
        return hostCpuFactor(host);
    default:
        return 0.0f;
    }
}

// A host the request did not name looks worse by 'factor' of its value.
static float hostPenalty(const hostNode *host, const orderKey &k, float factor)
{
    if (host->preferred)
        return 0.0f;
    // The sign follows the direction of the index, so that the penalty always makes the host look
    // worse. At a factor of 0.025 a load of 2.0 is compared as 2.05, and free memory of 100 as
    // 97.5.
    float penalty = orderValue(host, k) * factor;
    return k.increasing ? penalty : -penalty;
}

// Takes a resource index counted from 0, while resolveKey wants a key counted from 1, hence the
// added one. Both penalties are 0 for an index that has no value per host.
void preferencePenalty(hostNode *hostA, hostNode *hostB, int index, float *penA, float *penB, float factor)
{
    orderKey k = resolveKey(index + 1);
    *penA = hostPenalty(hostA, k, factor);
    *penB = hostPenalty(hostB, k, factor);
}

// One candidate while it is sorted: the value it is compared by and its
// status word, moved with it.
struct sortItem {
    // Borrowed from candidates. Sorting these small items avoids following the host pointer at
    // each comparison.
    hostNode *host;
    float key;
    int word0;
};

// When nonzero, bubblePasses makes the exchange passes themselves instead of computing their
// result. Both ways leave the same order, so this changes the cost and not the outcome.
int orderByExchanges_ = 0;

// At most 'passes' bubble passes over the items: each pass compares the
// adjacent pairs from the end down to the pass number, by status and then
// by key, and swaps only on a strict difference, so that equal hosts keep
// their order.  A pass without a swap ends the sorting.
static void exchangePasses(sortItem *items, int count, int passes, bool smallerFirst, int ignoreDok)
{
    for (int pass = 0; pass < passes; pass++) {
        bool swapped = false;
        // Going from the end to the front carries the best remaining host to position 'pass'. With
        // a consistent order, the first k places are final after k passes, and orderPhase depends
        // on that when it cuts the tail.
        for (int j = count - 2; j >= pass; j--) {
            sortItem &a = items[j];
            sortItem &b = items[j + 1];
            bool swap;
            switch (rankByStatus(a.word0, b.word0, ignoreDok)) {
            case RANK_B_FIRST:
                swap = true;
                break;
            case RANK_UNDECIDED:
                // Two equal keys give false, and so does a NaN on either side, so such a pair is
                // left as it stands.
                swap = smallerFirst ? a.key > b.key : a.key < b.key;
                break;
            default:
                swap = false;
                break;
            }
            if (swap) {
                std::swap(a, b);
                swapped = true;
            }
        }
        if (!swapped)
            break;
    }
}

// The bits of status word 0 the status rules read.
static int statusClass(int word0)
{
    // Five independent bits give a number from 0 to 31, which is why passesByCounts has 32
    // classes. A host with no status bits is class 2, clean and usable, and one that is just busy
    // is 1 + 4 = 5.
    return (isUnusable(word0) ? 1 : 0) | (isClean(word0) ? 2 : 0) | ((word0 & HOST_STAT_BUSY) ? 4 : 0) |
           ((word0 & STAT_LOCKED) ? 8 : 0) | ((word0 & HOST_STAT_UNAVAIL) ? 16 : 0);
}

// A Fenwick tree of counts over positions 0 .. n - 1.
struct countTree {
    // Slot 0 is unused: positions count from 0 outside and from 1 inside, because the step i & -i
    // would be zero at 0 and the walk would not move.
    std::vector<int> t;
    explicit countTree(int n) : t(static_cast<size_t>(n) + 1, 0) {}
    void add(int pos, int v)
    {
        for (int i = pos + 1; i < static_cast<int>(t.size()); i += i & -i)
            t[i] += v;
    }
    // The sum over positions 0 .. pos - 1.
    int before(int pos) const
    {
        int sum = 0;
        for (int i = pos; i > 0; i -= i & -i)
            sum += t[i];
        return sum;
    }
    // The position at which the sum from the left reaches k (k >= 1).
    int kth(int k) const
    {
        // Walks down the powers of two, taking a block when its whole sum is still below k. This
        // finds the place in logarithmic time without calling before() repeatedly. The counts must
        // not be negative, and k must not exceed their total.
        int pos = 0;
        int step = 1;
        while (step * 2 < static_cast<int>(t.size()))
            step *= 2;
        for (; step > 0; step /= 2)
            if (pos + step < static_cast<int>(t.size()) && t[pos + step] < k) {
                pos += step;
                k -= t[pos];
            }
        return pos;
    }
};

// The order the exchange passes leave, computed without making them:
// passes over n hosts cost n^2 / 2 comparisons, over a thousand hosts
// several milliseconds.  When the comparison is a strict weak order
// (status classes that rank consistently, no NaN among the keys that
// count), each pass lowers every host's nonzero count of better hosts
// behind it by one and does nothing else, so the order after k passes is
// rebuilt from the counts less k.  False, with the items
// untouched, when the comparison is no such order: the caller then makes
// the passes.
static bool passesByCounts(sortItem *items, int count, int passes, bool smallerFirst, int ignoreDok)
{
    const int nClasses = 32;
    // A status word of each class present: the rules see nothing else.
    int rep[nClasses] = {};
    // Two words of one class get the same answers from the rules, so one sample of each is enough
    // and at most 32 by 32 pairs have to be ranked.
    bool have[nClasses] = {};
    std::vector<int> cls(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        cls[i] = statusClass(items[i].word0);
        if (!have[cls[i]]) {
            have[cls[i]] = true;
            rep[cls[i]] = items[i].word0;
        }
    }
    std::vector<int> present;
    for (int c = 0; c < nClasses; c++)
        if (have[c])
            present.push_back(c);
    // rel[p][q]: the rule for p before q in the list.
    statusRank rel[nClasses][nClasses];
    for (int p : present)
        for (int q : present)
            rel[p][q] = rankByStatus(rep[p], rep[q], ignoreDok);
    // A class's rank is the number of classes present that go before it. Classes that tie get
    // equal ranks, so the rank can serve as the first sort key below.
    int rank[nClasses] = {};
    for (int p : present)
        for (int q : present)
            rank[p] += rel[p][q] == RANK_B_FIRST;   // q goes before p
    // Checks that the rules agree with the ranks for each pair, a class against itself included.
    // For a class that is both busy and locked, rel[p][p] says B first, which would need its
    // mirror to say A first, so the check fails and the passes are made instead.
    for (int p : present) {
        for (int q : present) {
            statusRank r = rel[p][q];
            bool ok;
            if (r == RANK_B_FIRST)
                ok = rel[q][p] == RANK_A_FIRST && rank[q] < rank[p];
            else if (r == RANK_A_FIRST)
                ok = rel[q][p] == RANK_B_FIRST && rank[p] < rank[q];
            else
                ok = rank[p] == rank[q] && rel[q][p] == r && rel[p][p] == r;
            if (!ok)
                return false;
        }
    }
    // Keys matter just for classes whose hosts are compared by key. A NaN there would break the
    // ordering that std::sort requires, while a NaN on an unavailable host is harmless because its
    // key is not used.
    for (int i = 0; i < count; i++)
        if (rel[cls[i]][cls[i]] == RANK_UNDECIDED && std::isnan(items[i].key))
            return false;

    // The total order: rank, then the key where it counts, then the place
    // in the list (equal hosts keep their order).
    struct totalKey {
        // The number of better status classes, so a smaller rank comes first.
        int rank;
        float key;
        // The original position. It makes any two entries differ, so std::sort, which is not
        // stable, still gives one definite result.
        int at;
        bool operator<(const totalKey &o) const
        {
            if (rank != o.rank)
                return rank < o.rank;
            if (key != o.key)
                return key < o.key;
            return at < o.at;
        }
    };
    std::vector<totalKey> order(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        float key = 0.0f;
        // Negating the key lets one ascending sort serve both directions. Hosts whose keys do not
        // count keep 0 and fall back on their place in the list.
        if (rel[cls[i]][cls[i]] == RANK_UNDECIDED)
            key = smallerFirst ? items[i].key : -items[i].key;
        order[i] = {rank[cls[i]], key, i};
    }
    std::sort(order.begin(), order.end());
    std::vector<int> sorted(static_cast<size_t>(count));
    std::vector<int> place(static_cast<size_t>(count));
    // These two arrays are inverses: sorted gives the item at a rank, and place gives the rank of
    // an item.
    for (int r = 0; r < count; r++) {
        sorted[r] = order[r].at;
        place[order[r].at] = r;
    }

    // better[i]: hosts behind i that come before it.
    std::vector<int> better(static_cast<size_t>(count));
    countTree seen(count);
    // Going backwards, the tree holds just the hosts behind i, so the sum before its place counts
    // the better ones among them. For keys 3, 1, 2 with the smallest first, the first host has 2
    // better hosts behind it and the others none; one pass lowers that 2 to 1.
    for (int i = count - 1; i >= 0; i--) {
        better[i] = std::max(seen.before(place[i]) - passes, 0);
        seen.add(place[i], 1);
    }
    // From the last host in the order to the first: each takes the free
    // position that leaves as many free positions behind it as it has
    // better hosts behind it.
    std::vector<sortItem> out(static_cast<size_t>(count));
    countTree freePos(count);
    for (int i = 0; i < count; i++)
        freePos.add(i, 1);
    // At rank r there are r + 1 free places, and the hosts still to come are all better than this
    // one. For keys 3, 1, 2 after one pass, 3 takes the second free place of three, 2 takes the
    // last one left, and 1 the first. That gives 1, 3, 2, as the exchange pass would.
    for (int r = count - 1; r >= 0; r--) {
        int i = sorted[r];
        int pos = freePos.kth(r + 1 - better[i]);
        out[pos] = items[i];
        freePos.add(pos, -1);
    }
    std::copy(out.begin(), out.end(), items);
    return true;
}

// Lists shorter than this are sorted by the passes themselves.
static constexpr int ORDER_BY_COUNTS_MIN = 32;

// The one entry to the sorting. It makes the given number of passes, either by count or by
// exchange, and leaves the list alone when the number is zero or less.
static void bubblePasses(sortItem *items, int count, int passes, bool smallerFirst, int ignoreDok)
{
    // With n items, pass n - 1 and later ones have no pair left to compare, so passes beyond the
    // count add nothing. The bound also keeps the subtraction in passesByCounts small.
    passes = std::min(passes, count);
    if (passes <= 0)
        return;
    if (!orderByExchanges_ && count >= ORDER_BY_COUNTS_MIN &&
        passesByCounts(items, count, passes, smallerFirst, ignoreDok))
        return;
    exchangePasses(items, count, passes, smallerFirst, ignoreDok);
}

// Takes a working copy of the first 'count' candidates with their keys at zero. The caller sets
// the keys before it sorts.
static void loadItems(std::vector<sortItem> &items, int count)
{
    items.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
        items[i] = {candidates[i], 0.0f, candidates[i]->status[0]};
}

// Writes the new order back over the same leading positions. Candidates beyond them, cut in
// earlier phases, stay where they are, and orderCandidates may still look for the requester there.
static void storeItems(const std::vector<sortItem> &items)
{
    for (size_t i = 0; i < items.size(); i++)
        candidates[i] = items[i].host;
}

// Sorts the first 'count' candidates by one key and returns how many remain in play. Hosts are not
// removed from the array: a smaller return value merely leaves the tail out. A key without a value
// per host, or an empty list, changes nothing.
int orderPhase(int key, int count, int nPreferred, int wanted, float significance, int flags, int ignoreDok)
{
    orderKey k = resolveKey(key);
    if (k.source == KEY_NONE || count <= 0)
        return count;
    bool fixed = flags & ORDER_PHASE_FIXED;
    bool final = flags & ORDER_PHASE_FINAL;
    // An increasing index puts small values first, and a negative key turns that around. With
    // ORDER_PHASE_FIXED the flags alone decide the direction, whatever the index.
    bool smallerFirst = fixed ? !(flags & ORDER_PHASE_DESCENDING) : (k.increasing != (key < 0));
    // Run queues and logins move in small steps: cut fewer hosts per phase.
    int step = k.source == KEY_LOAD && (k.index <= R15M || k.index == LS) ? 5 : 8;
    // The handicap for hosts that were not named grows with the share of named ones. With 2
    // preferred hosts and 4 wanted it is 2 * 0.05 / 4 = 0.025, or 2.5 percent of the value.
    float factor = wanted > 0 ? static_cast<float>(nPreferred) * 0.05f / static_cast<float>(wanted) : 0.0f;

    // The largest number of hosts this phase may drop, or in the final phase the number to keep.
    // With 20 hosts, 4 wanted and step 5, an earlier phase may drop 15 / 5 + 1 = 4. As this is the
    // surplus divided by the step and rounded up, the count cannot fall below 'wanted'.
    int cut;
    if (!(flags & ORDER_PHASE_LIMIT))
        cut = count;
    else if (final)
        cut = std::min(count, wanted);
    else
        cut = count > wanted ? (count - wanted - 1) / step + 1 : 0;

    // Static so that its storage is reused from phase to phase. loadItems refills it before each
    // use, and nothing is carried over.
    static std::vector<sortItem> items;
    loadItems(items, count);
    for (sortItem &item : items)
        item.key = orderValue(item.host, k) + (fixed ? 0.0f : hostPenalty(item.host, k, factor));

    // As many passes are made as hosts are kept, so the leading places are settled and the order
    // behind them does not matter.
    if (final) {
        bubblePasses(items.data(), count, cut, smallerFirst, ignoreDok);
        storeItems(items);
        return cut;
    }
    // A key on a static value only sorts: its values are no load, and no
    // significance step tells which differences count.
    if (k.source != KEY_LOAD) {
        bubblePasses(items.data(), count, count, smallerFirst, ignoreDok);
        storeItems(items);
        return count;
    }

    // The best value is taken before sorting and without the penalty, since the sort goes by
    // status first and need not put the best load in front.
    float best = orderValue(candidates[0], k);
    for (int i = 1; i < count; i++) {
        float v = orderValue(candidates[i], k);
        if (smallerFirst ? v < best : v > best)
            best = v;
    }
    // Making count - cut passes settles all the hosts that are sure to stay. The last 'cut' places
    // then hold the remaining, worse ones, which are the only hosts this phase may drop.
    bubblePasses(items.data(), count, count - cut, smallerFirst, ignoreDok);
    storeItems(items);
    // Only the tail may go, and only from the first host a significance
    // step away from the best.
    for (int i = count - cut; i < count; i++)
        if (std::fabs(orderValue(candidates[i], k) - best) >= significance)
            return i;
    return count;
}

// Whether the requester R is much worse than the last candidate L on
// some order key: then it does not take L's place.
static bool requesterMuchWorse(const resVal *rv, hostNode *requester, hostNode *last, int count, int nPreferred)
{
    // One bad key is enough to refuse the requester. Static keys are passed over, as they have no
    // locality threshold.
    for (int n = rv->nOrder - 1; n >= 0; n--) {
        orderKey k = resolveKey(rv->order[n]);
        if (k.source != KEY_LOAD)
            continue;
        int K = k.index;
        float penalty = 0.0f;
        if (!last->preferred) {
            // A milder handicap than the one used in sorting: with 2 preferred hosts and 4
            // candidates, a load of 1.0 is raised by 2 / 100 = 0.02. It makes the last candidate
            // look worse, which favours the requester.
            penalty = last->load[K] * static_cast<float>(nPreferred) / (static_cast<float>(count) * 25.0f);
            if (!li[K].increasing)
                penalty = -penalty;
        }
        float threshold = li[K].localityThreshold[last->preferred ? 1 : 0];
        if (K <= R15M) {
            float lastFactor = hostCpuFactor(last);
            // Run-queue values depend on processor speed, so the threshold is scaled by both
            // factors. A requester of factor 2 against a last host of factor 1 is allowed twice
            // the difference, and equal factors of 2 allow half.
            threshold = (hostCpuFactor(requester) / lastFactor) * threshold / lastFactor;
        }
        float lastValue = last->load[K] + penalty;
        // Turned so that a positive number means the requester is worse, whichever way the index
        // runs.
        float worse = li[K].increasing ? requester->load[K] - lastValue : lastValue - requester->load[K];
        if (worse > threshold)
            return true;
    }
    return false;
}

// Orders the candidates by all the keys and returns how many to use. It then lets the requester
// take the last place when it was cut but is not much worse. In placement mode the slots must
// already be computed, because a cut is weighed against them.
int orderCandidates(resVal *rv, int wanted, int nNames, char **names, int count, int placementMode,
                    int ignoreDok)
{
    int allCount = count;
    int nPreferred = markPreferredHosts(count, nNames, names);

    // Runs from the last key to the first, so the most important key sorts last and decides. Equal
    // hosts keep their order, which leaves the earlier sorts as tie-breakers.
    for (int n = rv->nOrder - 1; n >= 0; n--) {
        int key = rv->order[n];
        bool final = n == 0;
        int flags = final ? ORDER_PHASE_FINAL : 0;
        // The final phase of a placement keeps all the hosts still in play, since
        // selectBestInstances may have to spread the work over more of them than 'wanted'
        // suggests.
        if (!(final && placementMode))
            flags |= ORDER_PHASE_LIMIT;
        orderKey k = resolveKey(key);
        float significance = k.source == KEY_LOAD ? li[k.index].significance : 0.0f;
        int before = count;
        count = orderPhase(key, count, nPreferred, wanted, significance, flags, ignoreDok);
        if (final)
            break;
        // With just enough hosts left there is nothing more to cut, so the keys in between are
        // skipped. Setting n to 1 makes the loop's decrement lead straight to key 0.
        bool toFirst = count == wanted;
        // A cut that leaves too few slots for the placement is undone; the
        // order it made stays.
        if (placementMode && sumSlots(count) <= wanted) {
            count = before;
            toFirst = true;
        }
        if (toFirst)
            n = 1;
    }

    // A null pointer here means the requester is not eligible or was dropped. Without candidates
    // there is no last place to give away.
    if (fromHostPtr == nullptr || count < 1)
        return count;
    for (int i = 0; i < count; i++)
        if (candidates[i] == fromHostPtr)
            return count;
    // From here on the requester is known to lie outside the chosen part, so exchanging it with
    // the last host cannot put it there twice.
    hostNode *last = candidates[count - 1];
    if (requesterMuchWorse(rv, fromHostPtr, last, count, nPreferred))
        return count;
    // The requester takes the last place; the host it displaces goes where
    // the requester stood, so that the list keeps every host once.
    for (int i = count; i < allCount; i++)
        if (candidates[i] == fromHostPtr) {
            candidates[i] = last;
            break;
        }
    candidates[count - 1] = fromHostPtr;
    return count;
}

// Spreads 'wanted' instances over the ordered candidates and leaves each host's share in its 'use'
// field. The shares can add up to less than 'wanted' when the hosts lack slots, so a caller that
// needs the exact number checks sumSlots first.
void selectBestInstances(int count, int wanted, int locality, int ignoreDok)
{
    for (int i = 0; i < count; i++)
        candidates[i]->use = 0;
    int remaining = wanted;

    if (locality) {
        // With locality one host for everything is the best result, so the first host with more
        // slots than needed takes all the work.
        for (int i = 0; i < count; i++)
            if (candidates[i]->slotsMax > wanted) {
                candidates[i]->use = static_cast<int16_t>(wanted);
                return;
            }
        // Most slots first; the fraction keeps earlier hosts first among
        // equal slot counts.
        static std::vector<sortItem> items;
        loadItems(items, count);
        for (int i = 0; i < count; i++)
            items[i].key = static_cast<float>(candidates[i]->slotsMax) +
                           static_cast<float>(count - i) / static_cast<float>(count);
        // The fraction runs from 1 down to 1 / count, so it cannot outweigh a whole slot. Among
        // four hosts a first one with 8 slots has key 9.0 and a last one with 9 slots has 9.25.
        // Status still ranks ahead of the key.
        bubblePasses(items.data(), count, count, false, ignoreDok);
        storeItems(items);
        for (int i = 0; i < count && remaining > 0; i++) {
            int give = std::max(0, std::min<int>(remaining, candidates[i]->slotsMax));
            candidates[i]->use = static_cast<int16_t>(give);
            remaining -= give;
        }
        return;
    }

    // First round: hosts are filled with what is free now, in order of preference. The lower bound
    // of zero keeps a negative slot count from adding to the remainder.
    for (int i = 0; i < count && remaining > 0; i++) {
        hostNode *host = candidates[i];
        int room = host->slotsFree;
        // A host in the first half that can take all the rest takes it.
        if (host->slotsMax >= remaining && i < count / 2)
            room = host->slotsMax;
        int give = std::max(0, std::min(remaining, room));
        host->use = static_cast<int16_t>(host->use + give);
        remaining -= give;
    }
    // Second round: what is left goes to hosts that could hold more than is free now. With 6
    // wanted and slots of 2 free of 4 and 3 free of 3, the first round places 2 and 3, and the
    // last instance goes to the first host, for 3 and 3.
    for (int i = 0; i < count && remaining > 0; i++) {
        hostNode *host = candidates[i];
        if (host->slotsMax <= host->slotsFree)
            continue;
        int give = std::min(remaining, host->slotsMax - host->slotsFree);
        host->use = static_cast<int16_t>(host->use + give);
        remaining -= give;
    }
}

static const replyLog chkResReqReply = {"chkResReq", "xdr_QMXHeader", REPLY_LOG_ADDR, "chanSendDgram_"};

// Checks a requirement string without placing anything: it is parsed, tried against the own host,
// and the verdict is returned as a reply code. The reply goes out without a connection, hence the
// channel of -1.
void chkResReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int)
{
    static const char fname[] = "chkResReq";
    // The extra byte is for the terminator, which the XDR length limit does not count. Since sp
    // already points at this array, xdr_string decodes into it and allocates nothing.
    char resReq[CHK_RESREQ_MAX + 1];
    char *sp = resReq;
    int replyCode;

    resReq[0] = '\0';
    if (!xdr_string(xdrs, &sp, CHK_RESREQ_MAX)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_string");
        replyCode = REPLY_BAD_ARGUMENT;
    } else {
        // freeResVal follows on both outcomes, because a requirement that fails part of the way
        // may already own storage.
        resVal rv;
        initResVal(&rv);
        replyCode = resReqReplyCode(
            trialResReq(resReq, &rv, RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_SPAN, 0));
        freeResVal(&rv);
    }

    sendReply(chkResReqReply, from, -1, reqHdr, replyCode);
}

// Adds an expected load to one index of a host until it reports real values. An unavailable host
// has no valid load to adjust and is left alone. The amount may be negative, as for memory that
// the work will use up.
void addExtraLoad(int i, hostNode *host, float x)
{
    if (host->status[0] & HOST_STAT_UNAVAIL)
        return;
    if (i <= R15M) {
        // For run queues the raw value is the source and the normalized one is derived from it.
        // Both change together, so that later readers of either see the same load.
        host->rawLoad[i] += x;
        host->load[i] = normalizeRq(host->rawLoad[i], hostCpuFactor(host), host->statInfo.maxCpus);
    } else {
        host->load[i] += x;
        // Keeps a subtraction from driving an amount below zero, and UT, which is a fraction,
        // within 0 to 1.
        if (host->load[i] < 0.0f)
            host->load[i] = 0.0f;
        if (i == UT && host->load[i] > 1.0f)
            host->load[i] = 1.0f;
    }
    // The own host is sampled here rather than reported from elsewhere, so the amount is also
    // recorded in extraload, with jobxfer set to keepTime.
    if (host == myHostPtr) {
        jobxfer = keepTime;
        extraload[i] = x;
    }
}

// Marks a host busy at once when the added load carries an index past its threshold. It just sets
// bits and does not clear any.
void jackUpBusy(int i, hostNode *host)
{
    // The value the sampling step compares with the threshold.
    float v = (i == R15S || i == R1M) ? normalizeRq(host->rawLoad[i], 1.0f, host->statInfo.maxCpus) - 1.0f
                                      : host->load[i];
    bool busy = li[i].increasing ? v > host->busyThreshold[i] : v < host->busyThreshold[i];
    if (busy) {
        // Word 0 holds the overall state and the words after it one bit per index, so index 3 is
        // bit 3 of word 1 and index 35 is bit 3 of word 2.
        host->status[1 + i / 32] |= 1 << (i % 32);
        host->status[0] |= HOST_STAT_BUSY;
    }
}

// Charges the hosts with the load their new instances should cause, taking the number from each
// host's 'use' field, which the caller must have set. A requirement that does not parse changes no
// host.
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
        // Instances beyond the processor count add nothing: 5 instances on 2 processors count as
        // 2. A negative count is taken as one instance.
        float factor = std::min((float)host->use, (float)host->statInfo.maxCpus);
        if (factor < 0.0f)
            factor = 1.0f;
        // A host adjusted within the last keepTime exchange intervals has
        // not reported the earlier placement yet: count 20% only.
        if ((double)now < (double)host->jackTime + keepTime * exchIntvl)
            factor *= 0.2f;
        host->jackTime = now;

        for (int i = 0; i < NBUILTINDEX; i++) {
            // The fifteen-minute run queue gets no extra load.
            if (i == R15M)
                continue;
            // The index's default task load applies unless the requirement gives an amount of its
            // own.
            float amount = li[i].taskLoad;
            if (i < 32 && (rv.rusageMask & (1 << i))) {
                // The sign is dropped and then given back by the direction of the index, and the
                // cap bounds the result. For a decreasing index with a cap of -200, an amount of
                // 300 becomes -200 and one of 100 becomes -100. A resource named without an amount
                // is charged at the cap.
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

// Takes in a job-transfer notice from another daemon and applies it to this daemon's own host
// records. No reply is sent, so trouble is just logged.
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
        // updExtraLoad reads the instance count from the host record, so it is set before the
        // call. Hosts go one at a time, and an unknown name costs just its own entry.
        host->use = (int16_t)xfer.placeInfo[i].numPlaced;
        updExtraLoad(&host, xfer.resReq, 1);
    }
    xdr_qmxfree(xdr_jobXfer, &xfer, reqHdr);
}

// ---------------------------------------------------------------- decision requests

int resReqReplyCode(int result)
{
    switch (result) {
    case RESREQ_OK:
        return REPLY_OK;
    case RESREQ_ERR_VALUE:
        return REPLY_UNKNOWN_RESOURCE_VALUE;
    case RESREQ_ERR_UNKNOWN:
        return REPLY_UNKNOWN_RESOURCE;
    case RESREQ_ERR_FILTER:
        return REPLY_BAD_INDEX_LIST;
    default:
        return REPLY_BAD_RESREQ;
    }
}

// Parses a requirement and evaluates it once, so that a bad expression is reported to the client
// instead of silently matching no host later. The parsed form stays in rv for the caller, who
// frees it on failure as well.
int trialResReq(const char *text, resVal *rv, int options, int fromType)
{
    int result = parseResReq(text, rv, &allInfo, options);
    if (result != RESREQ_OK)
        return result;
    // Whether the own host matches does not matter; only that the
    // expression evaluates.
    tclHostData data;
    getTclHostData(&data, myHostPtr, myHostPtr, TCL_HOST_LENIENT);
    return evalResReq(rv->selectExpr, &data, fromType) < 0 ? RESREQ_ERR_SYNTAX : RESREQ_OK;
}

// True when a request names exactly its requester and this host. A daemon that is not the master
// can answer that one from its own records.
int isOwnHostRequest(const decisionReq *req)
{
    return req->selectScope == SCOPE_LISTED && req->numHostNames == 2 && myHostPtr != nullptr &&
           equalHost_(req->hostNames[1], myHostPtr->hostName);
}

// Decodes the body of a request; 1 on success and 0 after logging. The structure is cleared first,
// so that the handlers can release it even when decoding stopped halfway.
int decodeDecision(XDR *xdrs, decisionReq *req, QMXHeader *reqHdr, struct sockaddr_in *from, const char *fname)
{
    memset(req, 0, sizeof *req);
    if (xdr_decisionReq(xdrs, req, reqHdr))
        return 1;
    kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL, fname, "xdr_decisionReq", sockAdd2Str_(from));
    kz_syslog(LOG_ERR, "%s: Header: opCode=%d refCode=%d version=%d pktNum=%d length=%d ", fname,
              reqHdr->opCode, reqHdr->refCode, reqHdr->version, reqHdr->pktNum, reqHdr->length);
    return 0;
}

// The ordering divides by the number of instances wanted.
static bool wantsSomeHosts(const decisionReq *req, struct sockaddr_in *from, const char *fname)
{
    if (req->numHosts > 0)
        return true;
    kz_syslog(LOG_ERR, "%s: Bad number of hosts <%d> requested from <%s>", fname, req->numHosts,
              sockAdd2Str_(from));
    return false;
}

// The size of a string in XDR: a four-byte length and the text padded to a multiple of four. Five
// characters take 4 + 8 = 12 bytes, and a null pointer counts as an empty string, 4 bytes.
size_t xdrTextBytes(const char *text)
{
    return 4 + ((strlen(text != nullptr ? text : "") + 3) & ~static_cast<size_t>(3));
}

// The buffer for the reply is allocated from this number, so it has to follow any change in what
// xdr_placeReply writes.
static size_t placeReplyBytes(const placeReply *reply)
{
    size_t bytes = QMX_HEADER_LEN + 4;
    for (int i = 0; i < reply->numHosts; i++)
        bytes += 4 + xdrTextBytes(reply->placeInfo[i].hostName) + 4;
    return bytes;
}

// The steps placement and the load query share: the named hosts and
// clusters checked, the requirement parsed with 'parseOptions', the
// requesting host found and the eligible hosts gathered as candidates.
// REPLY_OK with their number in *count, else the reply code; whether a
// cluster was named in *namedCluster.
static int gatherCandidates(decisionReq *req, resVal *rv, struct sockaddr_in *from, const char *fname,
                            int validOptions, int parseOptions, int *count, char *namedCluster)
{
    // Bad names are refused first, before the requirement is parsed or the candidate list is
    // touched.
    if (!validHosts(req->hostNames, req->numHostNames, namedCluster, validOptions)) {
        kz_syslog(LOG_INFO, "%s: validHosts() failed for bad cluster/host name requested from <%s>", fname,
                  sockAdd2Str_(from));
        return REPLY_UNKNOWN_HOST;
    }
    int fromType = (req->options & DECISION_OPT_FROM_TYPE) ? 1 : 0;
    // With the from-type option, parsing and evaluation must both be told, as both depend on the
    // requester's type.
    int result = trialResReq(req->resReq, rv, parseOptions | (fromType ? RESREQ_LOCAL_TYPE : 0), fromType);
    if (result != RESREQ_OK)
        return resReqReplyCode(result);

    // Set before the search, since getEligibleSites passes the requester's type and model to each
    // evaluation and looks it up itself only when the pointer is null.
    fromHostPtr = findHost(req->hostNames[0]);
    if (fromHostPtr == nullptr)
        return REPLY_FOREIGN_HOST;
    int fromFound = 0;
    *count = getEligibleSites(rv, req, 0, &fromFound);
    // The requester was needed for evaluating the others but did not qualify itself, so the later
    // steps must not bring it in.
    if (!fromFound)
        fromHostPtr = nullptr;
    if (*count < 0)
        return REPLY_NO_MEMORY;
    if (*count == 0)
        return REPLY_NOT_ENOUGH_HOSTS;
    return REPLY_OK;
}

// Steps of a placement after the master check: the reply code, with the
// hosts chosen in 'reply' for REPLY_OK.
static int placeHosts(decisionReq *req, resVal *rv, struct sockaddr_in *from, placeReply *reply)
{
    static const char fname[] = "placeReq";
    int count = 0;
    char namedCluster = 0;
    int code = gatherCandidates(req, rv, from, fname, req->options | DECISION_OPT_SEND_TO,
                                RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_SPAN, &count, &namedCluster);
    if (code != REPLY_OK)
        return code;

    int ignoreDok = (req->options & DECISION_OPT_IGNORE_DOK) ? 1 : 0;
    bool exact = req->options & DECISION_OPT_EXACT;
    // A placement keeps no unusable host to make up numbers, hence the 0. This comes before the
    // slots are computed, so that the sums below count usable hosts only.
    count = dropUnusableCandidates(count, 0, ignoreDok);
    computeAllSlots(count, rv);
    if (fromHostPtr != nullptr)
        computeHostSlots(fromHostPtr, rv);
    if (count == 0 || (exact && sumSlots(count) < req->numHosts))
        return REPLY_NOT_ENOUGH_HOSTS;

    count = orderCandidates(rv, std::min(req->numHosts, count), req->numHostNames, req->hostNames, count, 1,
                            ignoreDok);
    // Checked again because ordering may have left fewer hosts in play than the first check
    // counted.
    if (exact && sumSlots(count) < req->numHosts)
        return REPLY_NOT_ENOUGH_HOSTS;
    selectBestInstances(count, req->numHosts, (req->options & DECISION_OPT_LOCALITY) ? 1 : 0, ignoreDok);

    int used = 0;
    for (int i = 0; i < count; i++)
        used += candidates[i]->use > 0;
    // At least one entry is allocated, because calloc of nothing may return null and would look
    // like a failure. The caller owns the array and frees it after the notice is sent.
    reply->placeInfo = static_cast<placeHostEntry *>(calloc(used > 0 ? used : 1, sizeof(placeHostEntry)));
    if (reply->placeInfo == nullptr) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return REPLY_NO_MEMORY;
    }
    for (int i = 0; i < count; i++) {
        // Hosts that were ordered but got no instance are left out, which matches the count used
        // for the allocation.
        if (candidates[i]->use <= 0)
            continue;
        placeHostEntry &entry = reply->placeInfo[reply->numHosts++];
        snprintf(entry.hostName, sizeof entry.hostName, "%s", candidates[i]->hostName);
        entry.numPlaced = candidates[i]->use;
    }
    return REPLY_OK;
}

static const replyLog placeReqReply = {"placeReq", "xdr_encodeMsg", REPLY_LOG_ADDR, "chanSendDgram_/chanWrite_"};

// Handles a placement request: it decodes, checks, places, replies, and then announces the new
// load. A daemon that is not the master sends the client on, except for a single instance on its
// own host.
void placeReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    static const char fname[] = "placeReq";
    decisionReq req;
    resVal rv;
    placeReply reply = {0, nullptr};
    int replyCode;

    if (logclass & (LC_TRACE | LC_COMM | LC_HANG))
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);
    // Initialised before anything can fail, since the common exit below frees it whichever branch
    // was taken.
    initResVal(&rv);
    if (!decodeDecision(xdrs, &req, reqHdr, from, fname)) {
        replyCode = REPLY_BAD_ARGUMENT;
    } else if (!wantsSomeHosts(&req, from, fname)) {
        replyCode = REPLY_BAD_ARGUMENT;
    } else if (!masterMe && !(isOwnHostRequest(&req) && req.numHosts == 1)) {
        char buf[INFO_REPLY_BUF];
        wrongMaster(from, buf, reqHdr, chan);
        xdr_qmxfree(xdr_decisionReq, &req, reqHdr);
        return;
    } else {
        replyCode = placeHosts(&req, &rv, from, &reply);
    }

    int sent;
    if (replyCode == REPLY_OK) {
        // Sized to the reply, so a placement on a great many hosts is not limited by a fixed
        // buffer.
        std::vector<char> buf(placeReplyBytes(&reply));
        sent = sendReply(placeReqReply, from, chan, reqHdr, replyCode, &reply, xdr_placeReply, REPLY_COUNT_LENGTH,
                         buf.data(), static_cast<int>(buf.size()));
    } else {
        sent = sendReply(placeReqReply, from, chan, reqHdr, replyCode);
    }
    // The chosen hosts carry the extra load at once, on the master's
    // records, until they report again.
    if (replyCode == REPLY_OK && sent == 0) {
        jobXfer notice;
        notice.numHosts = reply.numHosts;
        snprintf(notice.resReq, sizeof notice.resReq, "%s", req.resReq);
        // The notice borrows the reply's host array, so the array may be freed only after loadAdj
        // returns. Nothing is announced when the reply could not be sent, since the client then
        // does not know of the placement.
        notice.placeInfo = reply.placeInfo;
        loadAdj(&notice, nullptr, 0, 1);
    }
    free(reply.placeInfo);
    freeResVal(&rv);
    xdr_qmxfree(xdr_decisionReq, &req, reqHdr);
}

// ---------------------------------------------------------------- load query

// The value a load reply shows for index i of an available host.
static float loadReplyValue(const hostNode *host, int i, int options)
{
    // Just the run queues have raw, normalized and effective forms; other indices are shown as
    // stored.
    if (i > R15M)
        return host->load[i];
    if (options & DECISION_OPT_NORMALIZE)
        return host->load[i];
    if (options & DECISION_OPT_EFFECTIVE) {
        // No value stays no value, whatever the factor.
        if (isUnsetLoad(host->load[i]))
            return host->load[i];
        // Effective load undoes the speed factor and takes off one: a normalized 1.5 on a host of
        // factor 2 gives 2.0.
        return host->load[i] * hostCpuFactor(host) - 1.0f;
    }
    return host->rawLoad[i];
}

// The rows of a load reply and the storage they point into.
struct loadReplyBody {
    // Holds pointers into the vectors below. The object must therefore outlive the sending and
    // must not be copied, since a copy would still point into the first one.
    loadReply reply = {};
    std::vector<char *> names;
    std::vector<loadRow> rows;
    std::vector<int> status;
    std::vector<float> values;
};

// Lays out the first n candidates as rows for the XDR encoder, with one column per filtered index.
// The vectors get their full size before any pointer into them is taken, because later growth
// would leave those pointers dangling.
static void buildLoadReply(loadReplyBody &body, const resVal *rv, int n, int options)
{
    int nIdx = rv->nFilter;
    // One word for the overall state and enough for a bit per index: 5 indices take 2 words and 40
    // take 3.
    int words = nIdx / 32 + 2;
    body.names.assign(static_cast<size_t>(nIdx) + 1, nullptr);
    for (int j = 0; j < nIdx; j++)
        body.names[j] = allInfo.resTable[rv->filterIndx[j]].name;
    body.rows.assign(static_cast<size_t>(n), loadRow{});
    body.status.assign(static_cast<size_t>(n) * words, 0);
    body.values.assign(static_cast<size_t>(n) * (nIdx > 0 ? nIdx : 1), 0.0f);
    body.reply.flags = 0;

    for (int h = 0; h < n; h++) {
        hostNode *host = candidates[h];
        loadRow &row = body.rows[h];
        snprintf(row.hostName, sizeof row.hostName, "%s", host->hostName);
        row.status = &body.status[static_cast<size_t>(h) * words];
        // One value per row is reserved even without indices, so that this address exists in every
        // case.
        row.load = &body.values[static_cast<size_t>(h) * (nIdx > 0 ? nIdx : 1)];
        row.status[0] = host->status[0];
        bool unavailable = host->status[0] & HOST_STAT_UNAVAIL;
        for (int j = 0; j < nIdx; j++) {
            int i = rv->filterIndx[j];
            // An unavailable host has no current values. Its loads go out as unset and its busy
            // bits stay clear, while word 0 tells the client why.
            if (unavailable) {
                row.load[j] = UNSET_LOAD;
                continue;
            }
            // The busy bits follow the filter: bit j for its entry j.
            if (host->status[1 + i / 32] & (1 << (i % 32)))
                row.status[1 + j / 32] |= 1 << (j % 32);
            row.load[j] = loadReplyValue(host, i, options);
        }
        if (definedSharedResource(host, &allInfo))
            body.reply.flags |= LR_FLAG_SHARED_RESOURCE;
    }
    body.reply.numHosts = n;
    body.reply.numIndices = nIdx;
    body.reply.indexNames = body.names.data();
    body.reply.loadMatrix = body.rows.data();
}

// The words per row are computed as in buildLoadReply. The two formulas must change together, or
// the encoder runs out of buffer.
static size_t loadReplyBytes(const loadReply *reply)
{
    int words = reply->numIndices / 32 + 2;
    size_t bytes = QMX_HEADER_LEN + 8 + 4;
    for (int j = 0; j < reply->numIndices; j++)
        bytes += xdrTextBytes(reply->indexNames[j]);
    for (int h = 0; h < reply->numHosts; h++)
        bytes += 4 + xdrTextBytes(reply->loadMatrix[h].hostName) + 4 * static_cast<size_t>(words + reply->numIndices);
    return bytes;
}

// Steps of a load query after the master check: the reply code, with the
// number of hosts the reply carries in *n.
static int loadHosts(decisionReq *req, resVal *rv, struct sockaddr_in *from, int *n)
{
    int count = 0;
    char namedCluster = 0;
    int code = gatherCandidates(req, rv, from, "loadReq", req->options, RESREQ_SELECT | RESREQ_ORDER | RESREQ_FILTER,
                                &count, &namedCluster);
    if (code != REPLY_OK)
        return code;
    bool exact = req->options & DECISION_OPT_EXACT;
    if (exact && count < req->numHosts)
        return REPLY_NOT_ENOUGH_HOSTS;

    // With the OK-only option unusable hosts are dropped whatever the number left. Without it they
    // are dropped just while more than the requested number remain, so that a query can still show
    // hosts that are down.
    int ignoreDok = (req->options & DECISION_OPT_IGNORE_DOK) ? 1 : 0;
    if (req->options & DECISION_OPT_OK_ONLY) {
        count = dropUnusableCandidates(count, 0, ignoreDok);
        if (count == 0 || (exact && count < req->numHosts))
            return REPLY_NOT_ENOUGH_HOSTS;
    } else {
        count = dropUnusableCandidates(count, req->numHosts, ignoreDok);
    }
    if (logclass & LC_SCHED)
        kz_syslog(LOG_DEBUG2, "ldReq: ncandidates=%d ldReq.numHosts=%d clName=%d", count, req->numHosts,
                  namedCluster);

    // The minimum is taken again after ordering, because a requirement without usable order keys
    // returns the count uncut.
    int wanted = std::min(req->numHosts, count);
    count = orderCandidates(rv, wanted, req->numHostNames, req->hostNames, count, 0, ignoreDok);
    *n = std::min(wanted, count);
    return REPLY_OK;
}

static const replyLog loadReqReply = {"loadReq", "encodeMsg", REPLY_LOG_ACK,
                                      "%s: Failed in sending kzload reply to %s (len=%d): %m"};

// Handles a load query along the same path as placeReq, but reports values instead of assigning
// work. No slots are computed, and no load is charged to the hosts afterwards.
void loadReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    static const char fname[] = "loadReq";
    decisionReq req;
    resVal rv;
    int replyCode;
    int n = 0;

    if (logclass & (LC_TRACE | LC_COMM | LC_HANG))
        kz_syslog(LOG_DEBUG, "%s: Entering this routine...", fname);
    ignDedicatedResource = 0;
    initResVal(&rv);
    if (!decodeDecision(xdrs, &req, reqHdr, from, fname)) {
        replyCode = REPLY_BAD_ARGUMENT;
    } else if (!wantsSomeHosts(&req, from, fname)) {
        replyCode = REPLY_BAD_ARGUMENT;
    } else if (!masterMe && !(isOwnHostRequest(&req) && req.numHosts == 1)) {
        char buf[INFO_REPLY_BUF];
        wrongMaster(from, buf, reqHdr, chan);
        xdr_qmxfree(xdr_decisionReq, &req, reqHdr);
        return;
    } else {
        replyCode = loadHosts(&req, &rv, from, &n);
    }

    if (replyCode == REPLY_OK) {
        // Lives in this block together with the buffer, so the rows stay valid until sendReply has
        // encoded them.
        loadReplyBody body;
        buildLoadReply(body, &rv, n, req.options);
        std::vector<char> buf(loadReplyBytes(&body.reply));
        sendReply(loadReqReply, from, chan, reqHdr, replyCode, &body.reply, xdr_loadReply, REPLY_COUNT_LENGTH,
                  buf.data(), static_cast<int>(buf.size()));
    } else {
        sendReply(loadReqReply, from, chan, reqHdr, replyCode);
    }
    freeResVal(&rv);
    xdr_qmxfree(xdr_decisionReq, &req, reqHdr);
}

// ---------------------------------------------------------------- load adjustment

// Bytes of a job-transfer notice, header included.
static size_t noticeBytes(const jobXfer *xfer, int first, int n)
{
    size_t bytes = QMX_HEADER_LEN + 4 + xdrTextBytes(xfer->resReq);
    for (int i = first; i < first + n; i++)
        bytes += 4 + xdrTextBytes(xfer->placeInfo[i].hostName) + 4;
    return bytes;
}

// The notice in parts that each fit the receivers' datagram buffer, in
// entry order: (first entry, count) pairs.  Almost every notice is one
// part; a placement on very many hosts is told in several rather than
// not at all.
static std::vector<std::pair<int, int>> noticeParts(const jobXfer *xfer)
{
    std::vector<std::pair<int, int>> parts;
    int first = 0;
    // The second condition gives a notice without entries one empty part, so the callers still
    // send something. If 100 entries fit, 250 become (0, 100), (100, 100) and (200, 50).
    while (first < xfer->numHosts || parts.empty()) {
        int n = 0;
        // The first entry is taken without a size test, otherwise an entry too large for the
        // buffer would never be passed and the loop would not end. Encoding such a part fails and
        // is reported there.
        while (first + n < xfer->numHosts && (n == 0 || noticeBytes(xfer, first, n + 1) <= JOBXFER_NOTICE_MAX))
            n++;
        parts.emplace_back(first, n);
        if (n == 0)
            break;
        first += n;
    }
    return parts;
}

// Encodes one part of the notice into 'buf'; its length, or -1.
static int encodeNotice(const jobXfer *xfer, std::pair<int, int> part, char *buf)
{
    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    initQMXHeader_(&hdr);
    hdr.opCode = OP_JOB_XFER;
    // A shallow copy whose count and array start are moved to the part. The entries themselves
    // stay with the caller's notice, so nothing here may be freed.
    jobXfer piece = *xfer;
    piece.numHosts = part.second;
    piece.placeInfo = xfer->placeInfo + part.first;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, JOBXFER_NOTICE_MAX, XDR_ENCODE);
    bool ok = xdr_QMXHeader(&xdrs, &hdr) && xdr_jobXfer(&xdrs, &piece, &hdr);
    int len = static_cast<int>(XDR_GETPOS(&xdrs));
    xdr_destroy(&xdrs);
    return ok ? len : -1;
}

static bool partNames(const jobXfer *xfer, std::pair<int, int> part, const hostNode *host)
{
    for (int i = part.first; i < part.first + part.second; i++)
        if (equalHost_(xfer->placeInfo[i].hostName, host->hostName))
            return true;
    return false;
}

// Sends a notice one of two ways. With tellMaster it goes to the master alone, and 'hosts' and 'n'
// are not used. Otherwise the caller's host records are charged first and each of those hosts is
// then informed.
void loadAdj(jobXfer *notice, hostNode **hosts, int n, int tellMaster)
{
    static const char fname[] = "loadAdj";
    char buf[JOBXFER_NOTICE_MAX];
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(voq_port);
    std::vector<std::pair<int, int>> parts = noticeParts(notice);

    if (tellMaster) {
        hostNode *master = myClusterPtr != nullptr && myClusterPtr->masterKnown ? myClusterPtr->masterPtr : nullptr;
        // Without a known master there is nobody to tell. The placement stands, and the hosts' own
        // reports will show the load in time.
        if (master == nullptr)
            return;
        if (!getHostNodeIPAddr(master, &to)) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL, "loadAdj()", "getHostNodeIPAddr");
            return;
        }
        for (const auto &part : parts) {
            int len = encodeNotice(notice, part, buf);
            if (len < 0) {
                kz_syslog(LOG_ERR, I18N_FUNC_FAIL, "loadAdj()", "xdr_QMXHeader/xdr_jobXfer");
                return;
            }
            if (logclass & LC_COMM)
                kz_syslog(LOG_DEBUG, "loadAdj: tell master(%s) of job xfer (len=%d)", sockAdd2Str_(&to), len);
            if (chanSendDgram_(voqSock, buf, len, &to) < 0) {
                kz_syslog(LOG_ERR, "%s: Failed to tell master(%s) of job xfer (len=%d): %m", fname,
                          sockAdd2Str_(&to), len);
                return;
            }
        }
        return;
    }

    // Charged before any notice goes out, so the local records hold the new load even when a send
    // fails.
    updExtraLoad(hosts, notice->resReq, n);
    for (int h = 0; h < n; h++) {
        hostNode *host = hosts[h];
        // The master's own record was just adjusted.
        if (host == myHostPtr || (host->numAddrs == 0 && !isInDHCPEnv()))
            continue;
        // An address that cannot be found costs just this host. A failure to encode or send,
        // further down, ends the whole round.
        if (!getHostNodeIPAddr(host, &to)) {
            kz_syslog(LOG_ERR, "%s: getHostNodeIPAddr failed for host %s", fname, host->hostName);
            continue;
        }
        for (const auto &part : parts) {
            // A notice in one part goes to each host as it is. When there are several, a host gets
            // only those that name it.
            if (parts.size() > 1 && !partNames(notice, part, host))
                continue;
            int len = encodeNotice(notice, part, buf);
            if (len < 0) {
                kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_QMXHeader/xdr_jobXfer");
                return;
            }
            if (logclass & LC_COMM)
                kz_syslog(LOG_DEBUG, "loadAdj: inform destination host %s (len=%d) of job xfer", host->hostName,
                          len);
            if (chanSendDgram_(voqSock, buf, len, &to) < 0) {
                kz_syslog(LOG_ERR, "%s: Failed to inform destination host %s (len=%d) of job xfer: %m", fname,
                          host->hostName, len);
                return;
            }
        }
    }
}

static const replyLog loadadjReqReply = {"loadadjReq", "xdr_QMXHeader", REPLY_LOG_ACK,
                                         "%s: Failed to send load adjustment decision to %s (len=%d): %m"};

// Steps of a load adjustment after the master check: the reply code.
static int adjustLoads(jobXfer *xfer)
{
    if (initCandList() < 0)
        return REPLY_NO_MEMORY;
    resVal rv;
    initResVal(&rv);
    // The requirement is tried before any host is changed, so a bad one leaves the records as they
    // were. The parsed form is then dropped, as updExtraLoad parses the text again.
    int result = trialResReq(xfer->resReq, &rv, RESREQ_RUSAGE, 0);
    freeResVal(&rv);
    if (result != RESREQ_OK)
        return resReqReplyCode(result);

    // A host named twice takes both counts.
    std::unordered_set<hostNode *> collected;
    int n = 0;
    for (int i = 0; i < xfer->numHosts; i++) {
        hostNode *host = findHostbyList(myClusterPtr->hostList, xfer->placeInfo[i].hostName);
        if (host == nullptr)
            continue;
        // Adding to 'use' instead of listing the host again makes updExtraLoad charge it once with
        // the sum: counts of 2 and 3 become 5. A second charge in the same moment would be cut to
        // a fifth as too recent.
        if (collected.count(host)) {
            host->use = static_cast<int16_t>(host->use + xfer->placeInfo[i].numPlaced);
            continue;
        }
        if (addCandList(host, n) < 0)
            return REPLY_NO_MEMORY;
        collected.insert(host);
        host->use = static_cast<int16_t>(xfer->placeInfo[i].numPlaced);
        n++;
    }
    loadAdj(xfer, candidates, n, 0);
    return REPLY_OK;
}

// Handles a request to adjust loads, which only the master carries out. The reply goes out before
// the channel is dropped, and a negative channel means there is no connection to close.
void loadadjReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    static const char fname[] = "loadadjReq";
    jobXfer xfer;
    int replyCode;

    if (logclass & (LC_TRACE | LC_COMM | LC_HANG))
        kz_syslog(LOG_DEBUG, "%s: Entering this routine...", fname);
    ignDedicatedResource = 0;
    if (!masterMe) {
        char buf[INFO_REPLY_BUF];
        wrongMaster(from, buf, reqHdr, chan);
        if (chan >= 0)
            dropChannel(chan);
        return;
    }
    // Cleared so that the release at the end finds null pointers, and not garbage, where decoding
    // stopped early.
    memset(&xfer, 0, sizeof xfer);
    if (!xdr_jobXfer(xdrs, &xfer, reqHdr)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_jobXfer");
        replyCode = REPLY_BAD_ARGUMENT;
    } else {
        replyCode = adjustLoads(&xfer);
    }
    sendReply(loadadjReqReply, from, chan, reqHdr, replyCode);
    xdr_qmxfree(xdr_jobXfer, &xfer, reqHdr);
    // One request per connection.
    if (chan >= 0)
        dropChannel(chan);
}
