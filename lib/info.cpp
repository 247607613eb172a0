// Client query calls.  Each checks its arguments, builds its request,
// calls callVoq_ and turns the decoded reply into the record it returns.
#include "lib/info.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "lib/voq.h"
#include "lib/xdrvoq.h"

// The names of a reply's short table, copied: the table itself lives in
// the decoder's block for short tables, which the next decode of one by
// any call replaces.
struct nameCopy {
    // The single allocation behind the three pointer arrays below, which point into it and must
    // not be freed on their own.
    char *block = nullptr;
    char **resNames = nullptr;
    int nRes = 0;
    char **typeNames = nullptr;
    int nTypes = 0;
    char **modelNames = nullptr;
    int nModels = 0;
    // Indexed by model number, in step with modelNames.
    float cpuFactor[MAX_HOST_MODELS] = {};
};

// What the calls keep between calls.
struct infoCallState {
    char clusterName[MAXKZNAMELEN] = "";       // kept once filled
    char masterName[KZ_HOSTNAME_LEN] = "";
    clusterInfo *clusters = nullptr;
    int numClusters = 0;
    nameCopy clusterNames;
    hostInfo *hosts = nullptr;
    int numHosts = 0;
    nameCopy hostNames;
    hostInfoReply hostReply = {};              // windows and thresholds point into it
    char hostType[MAXKZNAMELEN] = "";
    char hostModel[MAXKZNAMELEN] = "";
    float hostFactor = 0;
    float modelFactor = 0;
    kzInfo table = {};
    char **indexNames = nullptr;
    clusterList clusterNameList = {};          // kept once read
    bool clusterListKnown = false;
    resourceInfoReply shared = {};
    int crossPlatform = -1;                    // kept once known
};
// Results handed to callers live here, so a later call of the same kind overwrites or frees them,
// and the calls can't run concurrently on several threads.
static infoCallState state;

// Shared by all rows with an unknown type or model, and not part of any nameCopy block.
static char unknownName[] = "unknown";

static bool trace(void)
{
    return (logclass & LC_TRACE) != 0;
}

// The low 'count' bits of a 32-bit class word.
static int lowBits(int count)
{
    // Gives 7 for a count of 3, and 0 for zero or a negative count. 32 needs its own case because
    // shifting a 32-bit value by its full width is undefined.
    return count >= 32 ? -1 : (int) ((1u << std::max(count, 0)) - 1);
}

static void freeNames(nameCopy *names)
{
    // Resetting the whole record clears the pointers into the block as well, so a second call does
    // no harm.
    free(names->block);
    *names = nameCopy{};
}

// Replaces the old names with copies in one block: first all the pointers, then one slot of
// MAXKZNAMELEN bytes for each name. With 2 resources, 1 type and 1 model, pointers 0 and 1 are
// resources, 2 is the type and 3 the model. On failure the record is left empty.
static bool copyNames(const shortKzInfo *table, nameCopy *names)
{
    freeNames(names);
    int nRes = std::max(table->nRes, 0);
    // The type and model counts come from the reply, so they are held to the table sizes. The
    // model limit also bounds the copy into cpuFactor below.
    int nTypes = std::min(std::max(table->nTypes, 0), MAX_HOST_TYPES);
    int nModels = std::min(std::max(table->nModels, 0), MAX_HOST_MODELS);
    size_t count = (size_t) nRes + nTypes + nModels;
    // The extra byte keeps the request above zero, so an empty table isn't mistaken for a lack of
    // memory.
    char *block = static_cast<char *>(calloc(count * (sizeof(char *) + MAXKZNAMELEN) + 1, 1));
    if (!block) {
        kzerrno = KZE_NO_MEMORY;
        return false;
    }
    char **ptrs = reinterpret_cast<char **>(block);
    char *slot = block + count * sizeof(char *);
    for (size_t i = 0; i < count; i++, slot += MAXKZNAMELEN) {
        const char *name = i < (size_t) nRes ? table->resName[i]
                           : i < (size_t) nRes + nTypes ? table->hostTypes[i - nRes]
                                                        : table->hostModels[i - nRes - nTypes];
        snprintf(slot, MAXKZNAMELEN, "%s", name ? name : "");
        ptrs[i] = slot;
    }
    names->block = block;
    names->resNames = ptrs;
    names->nRes = nRes;
    names->typeNames = ptrs + nRes;
    names->nTypes = nTypes;
    names->modelNames = ptrs + nRes + nTypes;
    names->nModels = nModels;
    memcpy(names->cpuFactor, table->cpuFactor, sizeof(float) * (size_t) nModels);
    return true;
}

// ---------------------------------------------------------------- names

int getname_(int code, char *buffer, int length)
{
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    if (trace())
        kz_syslog(LOG_DEBUG, "%s: Entering this routine...", "getname_");
    if (code == OP_CLUS_NAME) {
        // The reply is decoded straight into the caller's buffer, with no copy in between.
        stringLen name = {buffer, length};
        if (callVoq_(OP_CLUS_NAME, &name, xdr_stringLen, nullptr, CALL_LOCAL, nullptr) < 0) {
            // A failed decode may have left part of a name. kz_getclustername takes a non-empty
            // buffer as a known name, so it has to be emptied.
            buffer[0] = '\0';
            return -1;
        }
        return 0;
    }
    masterInfo master;
    memset(&master, 0, sizeof master);
    if (callVoq_(OP_MASTER_INFO, &master, xdr_masterInfo, nullptr, CALL_LOCAL, nullptr) < 0)
        return -1;
    // Done only after a successful call, so a failed query leaves the client's current idea of the
    // master in place.
    voqClient.masterInfo_ = master;
    setMasterSlots_(&master);
    snprintf(buffer, (size_t) length, "%s", master.hostName);
    return 0;
}

char *kz_getclustername(void)
{
    if (trace())
        kz_syslog(LOG_DEBUG, "%s: Entering this routine...", "kz_getclustername");
    // An empty name means not known yet, so a failed call is tried again next time while a success
    // is never asked for again.
    if (state.clusterName[0] == '\0' &&
        getname_(OP_CLUS_NAME, state.clusterName, sizeof state.clusterName) < 0)
        return nullptr;
    return state.clusterName;
}

char *kz_getmastername(void)
{
    if (trace())
        kz_syslog(LOG_DEBUG, "%s: Entering this routine...", "kz_getmastername");
    // Unlike the cluster name, this is asked on every call, which also refreshes the master record
    // the client keeps.
    if (getname_(OP_MASTER_INFO, state.masterName, sizeof state.masterName) < 0)
        return nullptr;
    return state.masterName;
}

// Returns 1 for a known cluster, 0 for another name or null, and -1 when the list can't be read.
// Callers must tell -1 from 0, since kzerrno then already holds the cause.
int kz_isclustername(const char *name)
{
    if (!state.clusterListKnown) {
        if (initenv_(nullptr, nullptr) < 0)
            return -1;
        if (callVoq_(OP_CLUS_LIST, &state.clusterNameList, xdr_clusterList, nullptr, CALL_LOCAL,
                     nullptr) < 0)
            return -1;
        // Set only after success, so a failed read is repeated by the next call. Later changes to
        // the list go unseen until kzResetInfoCalls.
        state.clusterListKnown = true;
    }
    if (!name)
        return 0;
    for (int i = 0; i < state.clusterNameList.n; i++)
        if (strcmp(state.clusterNameList.names[i], name) == 0)
            return 1;
    return 0;
}

// ---------------------------------------------------------------- clusters

static void freeClusterInfo(void)
{
    // Handles rows filled only in part: they were allocated zeroed, so what was never reached is
    // null and free ignores it.
    for (int i = 0; i < state.numClusters; i++) {
        clusterInfo *row = &state.clusters[i];
        free(row->resources);
        free(row->hostTypes);
        free(row->hostModels);
        free(row->adminIds);
        if (row->admins)
            for (int j = 0; j < row->nAdmins; j++)
                free(row->admins[j]);
        free(row->admins);
    }
    free(state.clusters);
    state.clusters = nullptr;
    state.numClusters = 0;
    // Freed after the rows, whose resource, type and model lists were built from these names.
    freeNames(&state.clusterNames);
}

// One row of the result from a reply row; false when memory runs out.
static bool fillClusterRow(clusterInfo *out, const shortCInfo *in, const nameCopy *names)
{
    snprintf(out->clusterName, sizeof out->clusterName, "%s", in->clName);
    snprintf(out->masterName, sizeof out->masterName, "%s", in->masterName);
    snprintf(out->managerName, sizeof out->managerName, "%s", in->managerName);
    out->status = in->status;
    out->managerId = in->managerId;
    out->numServers = in->numServers;
    out->numClients = in->numClients;
    out->reserved = in->reserved;

    // The row's bitmap names resources of the table; bits beyond the
    // table's count (or beyond the row's own count) name nothing.
    if (in->nRes > 0)
        out->nRes = expandList1_(&out->resources, std::min(in->nRes, names->nRes), in->resBitMaps,
                                 names->resNames);
    else
        out->nRes = expandList_(&out->resources, in->resClass & lowBits(names->nRes), names->resNames);
    out->nTypes = expandList_(&out->hostTypes, in->typeClass & lowBits(names->nTypes), names->typeNames);
    out->nModels =
        expandList_(&out->hostModels, in->modelClass & lowBits(names->nModels), names->modelNames);
    if (out->nRes < 0 || out->nTypes < 0 || out->nModels < 0)
        return false;

    int nAdmins = std::max(in->nAdmins, 0);
    if (nAdmins > 0) {
        out->adminIds = static_cast<int *>(calloc((size_t) nAdmins, sizeof(int)));
        // One element more than needed, so the list of names also ends with a null.
        out->admins = static_cast<char **>(calloc((size_t) nAdmins + 1, sizeof(char *)));
        if (!out->adminIds || !out->admins)
            return false;
        // Set once both arrays exist and before the names are copied: if a copy fails,
        // freeClusterInfo walks the whole array and frees those already made.
        out->nAdmins = nAdmins;
        for (int j = 0; j < nAdmins; j++) {
            out->adminIds[j] = in->adminIds[j];
            if (!(out->admins[j] = strdup(in->adminNames[j] ? in->adminNames[j] : "")))
                return false;
        }
    }
    return true;
}

// Returns rows owned by this module, valid until the next call that gets a reply. An error before
// that point leaves the previous rows untouched.
struct clusterInfo *kz_clusterinfo(const char *resReq, int *numClusters, char **clusterList,
                                   int listSize, int options)
{
    if (listSize < 0 || (listSize > 0 && !clusterList)) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    for (int i = 0; i < listSize; i++) {
        if (!clusterList[i]) {
            kzerrno = KZE_BAD_ARGUMENT;
            return nullptr;
        }
        int known = kz_isclustername(clusterList[i]);
        // Only 0 means an unknown name; for -1 the error number set by the failed list request is
        // kept.
        if (known <= 0) {
            if (known == 0)
                kzerrno = KZE_BAD_CLUSTER;
            return nullptr;
        }
    }

    clusterInfoReq request;
    request.resReq = const_cast<char *>(resReq ? resReq : "");
    request.listSize = listSize;
    request.clusterNames = clusterList;
    request.options = options;
    clusterInfoReply reply;
    memset(&reply, 0, sizeof reply);
    if (callVoq_(OP_CLUS_INFO, &request, xdr_clusterInfoReq, &reply, xdr_clusterInfoReply, nullptr, 0,
                 nullptr) < 0)
        return nullptr;

    freeClusterInfo();
    int count = std::max(reply.nClus, 0);
    // The extra row makes an answer without clusters a non-null pointer, so null always means
    // failure.
    state.clusters = static_cast<clusterInfo *>(calloc((size_t) count + 1, sizeof(clusterInfo)));
    bool ok = state.clusters && copyNames(reply.shortInfo, &state.clusterNames);
    for (int i = 0; ok && i < count; i++) {
        // Counted first: a row that fails part way is freed with the others.
        state.numClusters = i + 1;
        ok = fillClusterRow(&state.clusters[i], &reply.clusterMatrix[i], &state.clusterNames);
    }
    if (!ok) {
        freeClusterInfo();
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    state.numClusters = count;
    if (numClusters)
        *numClusters = count;
    return state.clusters;
}

// ---------------------------------------------------------------- hosts

static void freeCopies(char **names, int count)
{
    // Takes the count separately because kz_gethostinfo also calls it with a list that is only
    // partly filled.
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);
}

static void freeHostInfo(void)
{
    // Only the resource list is freed in each row: windows and busyThreshold belong to hostReply,
    // and the type and model names to hostNames or unknownName.
    for (int i = 0; i < state.numHosts; i++)
        free(state.hosts[i].resources);
    free(state.hosts);
    state.hosts = nullptr;
    state.numHosts = 0;
    freeNames(&state.hostNames);
}

static bool fillHostRow(hostInfo *out, const shortHInfo *in, int numIndices, const nameCopy *names)
{
    snprintf(out->hostName, sizeof out->hostName, "%s", in->hostName);
    // A number the table has no name for is unknown, whatever its value.
    bool typeKnown = in->hostType >= 0 && in->hostType < names->nTypes;
    // One test guards both the model name and its factor, so an unknown model gets the neutral
    // factor 1.0.
    bool modelKnown = in->hostModel >= 0 && in->hostModel < names->nModels;
    out->hostType = typeKnown ? names->typeNames[in->hostType] : unknownName;
    out->hostModel = modelKnown ? names->modelNames[in->hostModel] : unknownName;
    out->cpuFactor = modelKnown ? names->cpuFactor[in->hostModel] : 1.0f;
    out->maxCpus = in->maxCpus;
    out->maxMem = in->maxMem;
    out->maxSwap = in->maxSwap;
    out->maxTmp = in->maxTmp;
    out->nDisks = in->nDisks;
    // Resource bits beyond the table's count, or beyond the words the row
    // carries, name nothing.
    if (in->nRInt > 0)
        out->nRes = expandList1_(&out->resources, std::min(names->nRes, in->nRInt * 32), in->resBitMaps,
                                 names->resNames);
    else
        out->nRes = expandList_(&out->resources, in->resClass & lowBits(names->nRes), names->resNames);
    out->windows = in->windows;
    out->numIndx = numIndices;
    out->busyThreshold = in->busyThreshold;
    out->isServer = (in->flags & HI_FLAG_SERVER) ? 1 : 0;
    out->rexPriority = in->rexPriority;
    return out->nRes >= 0;
}

// Asks for the hosts in hostList, or for any host when listSize is 0. The rows are owned by this
// module and are given up as soon as a new request is about to be sent, so even a failed call can
// end the life of earlier ones.
struct hostInfo *kz_gethostinfo(const char *resReq, int *numHosts, char **hostList, int listSize,
                                int options)
{
    if (trace())
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", "kz_gethostinfo");
    const char *me = kz_getmyhostname();
    if (!me)
        return nullptr;
    if (listSize < 0 || (listSize > 0 && !hostList) || (resReq && strlen(resReq) >= KZ_RESREQ_LEN)) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }

    // The requester first, then each name: a cluster's as it is, a host's
    // as its official name.  Copies, since every look-up may replace the
    // host cache's entries.
    char **names = static_cast<char **>(calloc((size_t) listSize + 1, sizeof(char *)));
    if (!names || !(names[0] = strdup(me))) {
        free(names);
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    int numNames = 1;
    for (int i = 0; i < listSize; i++, numNames++) {
        const char *name = hostList[i];
        const char *sent = nullptr;
        if (!name) {
            kzerrno = KZE_BAD_ARGUMENT;
        } else {
            // On -1 neither branch applies: sent stays null, kzerrno keeps the cause from the list
            // request, and the slot test below ends the call.
            int isCluster = kz_isclustername(name);
            if (isCluster == 1)
                sent = name;
            else if (isCluster == 0 && !(sent = getHostOfficialByName_(name)))
                kzerrno = KZE_BAD_HOST;
        }
        if (sent && !(names[numNames] = strdup(sent)))
            kzerrno = KZE_NO_MEMORY;
        if (!names[numNames]) {
            // numNames still excludes the failed slot, so exactly the copies made so far are
            // freed.
            freeCopies(names, numNames);
            return nullptr;
        }
    }
    decisionReq request;
    memset(&request, 0, sizeof request);
    // The test uses the caller's count, not numNames, which is at least 1 because the local host
    // leads the list.
    request.selectScope = listSize > 0 ? SCOPE_LISTED : SCOPE_ANY;
    request.options = options;
    strcpy(request.hostType, " ");
    request.numHosts = 0;
    snprintf(request.resReq, sizeof request.resReq, "%s", resReq ? resReq : " ");
    request.numHostNames = numNames;
    request.hostNames = names;

    // The rows of an earlier call point into the reply that this decode
    // replaces.
    freeHostInfo();
    int rc = callVoq_(OP_HOST_INFO, &request, xdr_decisionReq, &state.hostReply, xdr_hostInfoReply, nullptr,
                      CALL_TCP, nullptr);
    // The names are needed only for the request, so they are freed before the result is tested and
    // neither outcome leaks them.
    freeCopies(names, numNames);
    if (rc < 0)
        return nullptr;

    int count = std::max(state.hostReply.numHosts, 0);
    state.hosts = static_cast<hostInfo *>(calloc((size_t) count + 1, sizeof(hostInfo)));
    bool ok = state.hosts && copyNames(&state.hostReply.shortInfo, &state.hostNames);
    for (int i = 0; ok && i < count; i++) {
        // Counted before it is filled, so that freeHostInfo also covers a row that fails.
        state.numHosts = i + 1;
        ok = fillHostRow(&state.hosts[i], &state.hostReply.hostMatrix[i], state.hostReply.numIndices,
                         &state.hostNames);
    }
    if (!ok) {
        freeHostInfo();
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    state.numHosts = count;
    if (numHosts)
        *numHosts = count;
    return state.hosts;
}

// The first row of the host information of one host (null: the local
// host), or null.
static hostInfo *oneHost(const char *host)
{
    const char *name = host ? host : kz_getmyhostname();
    if (!name)
        return nullptr;
    // kz_gethostinfo takes a list of writable strings, so the name is copied; one that doesn't fit
    // is refused and not cut to another host's name.
    char copy[KZ_HOSTNAME_LEN];
    if (strlen(name) >= sizeof copy) {
        kzerrno = KZE_BAD_HOST;
        return nullptr;
    }
    strcpy(copy, name);
    char *list[1] = {copy};
    int count = 0;
    hostInfo *rows = kz_gethostinfo("-", &count, list, 1, 0);
    // An answer with no rows still gives a non-null pointer, so the count has to be tested too.
    if (rows && count < 1) {
        kzerrno = KZE_UNKNOWN_HOST;
        return nullptr;
    }
    return rows;
}

char *kz_gethosttype(const char *host)
{
    hostInfo *row = oneHost(host);
    if (!row)
        return nullptr;
    // Copied out of the row because the next host query frees it. The buffer itself is overwritten
    // by the next kz_gethosttype, whichever host that asks about.
    snprintf(state.hostType, sizeof state.hostType, "%s", row->hostType);
    return state.hostType;
}

char *kz_gethostmodel(const char *host)
{
    hostInfo *row = oneHost(host);
    if (!row)
        return nullptr;
    snprintf(state.hostModel, sizeof state.hostModel, "%s", row->hostModel);
    return state.hostModel;
}

float *kz_gethostfactor(const char *host)
{
    hostInfo *row = oneHost(host);
    if (!row)
        return nullptr;
    // The address of a kept value is returned, so null can report failure; the next successful
    // call changes what the caller's pointer shows.
    state.hostFactor = row->cpuFactor;
    return &state.hostFactor;
}

// Gives xdr_float the three-argument form that callVoq_ takes; the header isn't needed to decode a
// bare number.
static bool_t xdrFloat(XDR *xdrs, float *value, QMXHeader *)
{
    return xdr_float(xdrs, value);
}

float *kz_getmodelfactor(const char *model)
{
    // No model means the local host's own factor, which comes through a host query and is kept in
    // a different variable.
    if (!model)
        return kz_gethostfactor(nullptr);
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    // The daemon reads the name into 40 bytes: a longer one could only be
    // cut or refused there.
    if (strlen(model) >= MAXKZNAMELEN) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    stringLen name = {const_cast<char *>(model), MAXKZNAMELEN};
    // Decoded into a local first, so a failed call can't disturb the value an earlier caller still
    // points to.
    float factor = 0;
    if (callVoq_(OP_CPUF, &name, xdr_stringLen, &factor, xdrFloat, nullptr, CALL_LOCAL, nullptr) < 0)
        return nullptr;
    state.modelFactor = factor;
    return &state.modelFactor;
}

// ---------------------------------------------------------------- configuration tables

struct kzInfo *kz_info(void)
{
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    // Decodes into the one kept table, so a later call replaces what earlier callers were given.
    if (callVoq_(OP_INFO, &state.table, xdr_kzInfo, nullptr, CALL_TCP, nullptr) < 0)
        return nullptr;
    return &state.table;
}

// Lists the resources that carry both flags; one with just one of them is left out. The array is
// owned here and ends with a null, but its names point into info's table, so the list is usable
// only as long as that table is.
char **kz_indexnames(struct kzInfo *info)
{
    if (!info && !(info = kz_info()))
        return nullptr;
    const int wanted = RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL;
    // The previous array goes even if the new one can't be allocated, so a pointer from an earlier
    // call is dead either way.
    free(state.indexNames);
    state.indexNames = nullptr;
    int count = 0;
    for (int i = 0; i < info->nRes; i++)
        if ((info->resTable[i].flags & wanted) == wanted)
            count++;
    state.indexNames = static_cast<char **>(calloc((size_t) count + 1, sizeof(char *)));
    if (!state.indexNames) {
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    int n = 0;
    for (int i = 0; i < info->nRes; i++)
        if ((info->resTable[i].flags & wanted) == wanted)
            state.indexNames[n++] = info->resTable[i].name;
    return state.indexNames;
}

// ---------------------------------------------------------------- shared resources

// Longest resource name the call sends.
#define SHARED_NAME_MAX 38

struct sharedResEntry *kz_sharedresourceinfo(char **resources, int *numResources, const char *hostName)
{
    if (trace())
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", "kz_sharedresourceinfo");
    // The earlier answer is released before the arguments are checked, so even a refused call ends
    // the life of the previous entries.
    xdr_qmxfree(xdr_resourceInfoReply, &state.shared, nullptr);
    if (!numResources || *numResources < 0 || (*numResources > 0 && !resources)) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;

    static char allNames[] = "";
    char *all[1] = {allNames};
    resourceInfoRequest request;
    memset(&request, 0, sizeof request);
    // Null resources with a count of 0 asks for everything, while a non-null array with a count of
    // 0 sends an empty list. Null with a positive count was refused above.
    if (resources || *numResources > 0) {
        for (int i = 0; i < *numResources; i++) {
            // On a bad name the caller's count becomes its index: if the third of four is too
            // long, it comes back as 2.
            if (!resources[i] || strlen(resources[i]) > SHARED_NAME_MAX) {
                *numResources = i;
                kzerrno = KZE_BAD_RESOURCE_NAME;
                return nullptr;
            }
        }
        request.numResourceNames = *numResources;
        request.resourceNames = resources;
    } else {
        // One empty name asks for every resource.
        request.numResourceNames = 1;
        request.resourceNames = all;
    }

    // A single blank is sent when the caller names no host.
    char host[KZ_HOSTNAME_LEN] = " ";
    if (hostName) {
        // The length is checked before the look-up and again on its result, since the official
        // name can be longer than the one given.
        const char *official = strlen(hostName) < KZ_HOSTNAME_LEN ? getHostOfficialByName_(hostName) : nullptr;
        if (!official || strlen(official) >= sizeof host) {
            kzerrno = KZE_BAD_HOST;
            return nullptr;
        }
        strcpy(host, official);
    }
    request.hostName = host;

    if (callVoq_(OP_RESOURCE_INFO, &request, xdr_resourceInfoReq, &state.shared, xdr_resourceInfoReply,
                 nullptr, CALL_TCP, nullptr) < 0) {
        // A decode that failed part way leaves the rows it completed.
        xdr_qmxfree(xdr_resourceInfoReply, &state.shared, nullptr);
        return nullptr;
    }
    *numResources = state.shared.numResources;
    // No entry is still an answer: not a null pointer.
    static sharedResEntry none[1];
    return state.shared.resources ? state.shared.resources : none;
}

// ---------------------------------------------------------------- cross-platform

static bool ntFamily(const char *typeName)
{
    // Compares the first two letters in any case, so longer type names with that start belong to
    // the family too.
    return strncasecmp(typeName, "NT", 2) == 0;
}

// Returns 1 when exactly one of the master and the local host is of the NT family; two different
// types outside it count as the same platform. Failures return 0 but aren't kept, so the next call
// asks again.
int isMasterCrossPlatform(void)
{
    static const char fname[] = "isMasterCrossPlatform()";
    if (state.crossPlatform >= 0)
        return state.crossPlatform;
    const char *master = kz_getmastername();
    if (!master) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_MM, fname, "kz_getmastername");
        return 0;
    }
    char masterName[KZ_HOSTNAME_LEN], masterType[MAXKZNAMELEN];
    snprintf(masterName, sizeof masterName, "%s", master);
    const char *type = kz_gethosttype(masterName);
    if (!type) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_MM, fname, "kz_gethosttype");
        return 0;
    }
    // The next kz_gethosttype writes to the same static buffer. Without this copy both names would
    // be the local type and the answer would be 0 every time.
    snprintf(masterType, sizeof masterType, "%s", type);
    const char *localType = kz_gethosttype(nullptr);
    if (!localType) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_MM, fname, "kz_gethosttype");
        return 0;
    }
    state.crossPlatform = ntFamily(masterType) != ntFamily(localType) ? 1 : 0;
    return state.crossPlatform;
}

// Releases everything the calls keep and returns to the starting state, including the flags for
// the cluster list and the platform answer. Pointers handed out earlier are invalid afterwards.
void kzResetInfoCalls(void)
{
    // The rows go before the replies they point into, and the final assignment comes last because
    // it overwrites the pointers these calls need.
    freeClusterInfo();
    freeHostInfo();
    xdr_qmxfree(xdr_hostInfoReply, &state.hostReply, nullptr);
    xdr_qmxfree(xdr_kzInfo, &state.table, nullptr);
    xdr_qmxfree(xdr_clusterList, &state.clusterNameList, nullptr);
    xdr_qmxfree(xdr_resourceInfoReply, &state.shared, nullptr);
    free(state.indexNames);
    state = infoCallState{};
}
