// Look-ups of hosts and clusters by name, number and address, the copy
// of another cluster's short table, and the daemon's single fatal exit.
#include "voq/misc.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "lib/host.h"
#include "lib/syslog.h"
#include "voq/voq.h"

void (*voqExitHook)(const char *callerName) = nullptr;

void voq_Exit(const char *callerName)
{
    kz_syslog(LOG_ERR, "%s: Above fatal error(s) found.", callerName);
    if (voqExitHook)
        voqExitHook(callerName);
    exit(-1);
}

hostNode *findHostbyList(hostNode *list, const char *name)
{
    if (!name)
        return nullptr;
    for (hostNode *h = list; h; h = h->next)
        if (h->hostName && equalHost_(h->hostName, name))
            return h;
    return nullptr;
}

hostNode *findHost(const char *name)
{
    for (clusterNode *c = targetClusterList; c; c = c->next) {
        if (hostNode *h = findHostbyList(c->hostList, name))
            return h;
        if (hostNode *h = findHostbyList(c->clientList, name))
            return h;
    }
    return nullptr;
}

hostNode *findHostbyNo(hostNode *list, int hostNo)
{
    for (hostNode *h = list; h; h = h->next)
        if (h->hostNo == hostNo)
            return h;
    return nullptr;
}

int equivHostAddr(const hostNode *host, in_addr_t addr)
{
    if (isInDHCPEnv()) {
        const char *name = getHostOfficialByAddr_(&addr);
        return name && host->hostName && strcasecmp(name, host->hostName) == 0;
    }
    for (int i = 0; i < host->numAddrs; i++)
        if (host->addrs[i] == addr)
            return 1;
    return 0;
}

hostNode *findHostOfAddrInCluster(const in_addr_t *addr)
{
    if (!myClusterPtr)
        return nullptr;
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
        if (equivHostAddr(h, *addr))
            return h;
    for (hostNode *h = myClusterPtr->clientList; h; h = h->next)
        if (equivHostAddr(h, *addr))
            return h;
    return nullptr;
}

hostNode *findHostbyAddr(struct sockaddr_in *from, const char *callerName)
{
    if (from->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        return myHostPtr;

    in_addr_t addr = from->sin_addr.s_addr;
    if (hostNode *h = findHostOfAddrInCluster(&addr))
        return h;

    struct hostent *hp = getHostEntryByAddr_(&addr);
    if (!hp || !hp->h_addr_list || !hp->h_addr_list[0]) {
        kz_syslog(LOG_ERR, "%s: Host %s is unknown by %s", callerName, sockAdd2Str_(from),
                  myHostPtr && myHostPtr->hostName ? myHostPtr->hostName : "");
        return nullptr;
    }
    // The sender is taken for a host only when the entry found for its
    // address holds that address: the name of an address counts only when
    // the name's own addresses confirm it.
    bool confirmed = false;
    for (char **a = hp->h_addr_list; *a && !confirmed; a++)
        confirmed = memcmp(*a, &addr, sizeof addr) == 0;
    if (!confirmed)
        return nullptr;

    in_addr_t first;
    memcpy(&first, hp->h_addr_list[0], sizeof first);
    hostNode *h = findHostOfAddrInCluster(&first);
    if (!h)
        return nullptr;

    // Remember the new address so the next datagram from it is found at
    // once, without asking the host cache.
    auto *grown = static_cast<in_addr_t *>(realloc(h->addrs, (h->numAddrs + 1) * sizeof(in_addr_t)));
    if (grown) {
        grown[h->numAddrs++] = addr;
        h->addrs = grown;
    }
    return h;
}

clusterNode *findCluster(clusterNode *list, const char *name)
{
    if (!name)
        return nullptr;
    for (clusterNode *c = list; c; c = c->next)
        if (c->clName && strcmp(c->clName, name) == 0)
            return c;
    return nullptr;
}

clusterNode *findClusterbyNo(clusterNode *list, int clusterNo)
{
    for (clusterNode *c = list; c; c = c->next)
        if (c->clusterNo == clusterNo)
            return c;
    return nullptr;
}

static bool clusterHasName(clusterNode *c, const char *name)
{
    return (c->clName && strcmp(c->clName, name) == 0) || findHostbyList(c->hostList, name) ||
           findHostbyList(c->clientList, name);
}

clusterNode *findClusterOfHost(const char *name)
{
    if (!name)
        return nullptr;
    if (myClusterPtr && clusterHasName(myClusterPtr, name))
        return myClusterPtr;
    for (clusterNode *c = targetClusterList; c; c = c->next)
        if (c != myClusterPtr && clusterHasName(c, name))
            return c;
    return nullptr;
}

int definedSharedResource(const hostNode *host, const kzInfo *info)
{
    for (int i = 0; i < host->numInstances; i++) {
        const char *name = host->instances[i]->resName;
        for (int r = 0; r < info->nRes; r++)
            if (strcmp(info->resTable[r].name, name) == 0 && (info->resTable[r].flags & RESOURCE_FLAG_SHARED))
                return 1;
    }
    return 0;
}

shortKzInfo *shortKzInfoDup(const shortKzInfo *src)
{
    if (!src || (src->nRes <= 0 && src->nTypes <= 0 && src->nModels <= 0))
        return nullptr;
    int nRes = src->nRes > 0 ? src->nRes : 0;
    int nTypes = src->nTypes > 0 ? src->nTypes : 0;
    int nModels = src->nModels > 0 ? src->nModels : 0;

    auto *copy = static_cast<shortKzInfo *>(calloc(1, sizeof(shortKzInfo)));
    if (!copy)
        return nullptr;
    // One block: the resource-name pointers, then a 40-byte slot for each
    // resource, type and model name.
    size_t pointers = (size_t)nRes * sizeof(char *);
    size_t slots = (size_t)(nRes + nTypes + nModels) * MAXKZNAMELEN;
    char *block = static_cast<char *>(calloc(1, pointers + slots));
    if (!block) {
        free(copy);
        return nullptr;
    }
    copy->resName = reinterpret_cast<char **>(block);
    char *slot = block + pointers;
    auto take = [&slot](const char *name) {
        char *into = slot;
        strncpy(into, name ? name : "", MAXKZNAMELEN - 1);
        slot += MAXKZNAMELEN;
        return into;
    };
    copy->nRes = nRes;
    for (int i = 0; i < nRes; i++)
        copy->resName[i] = take(src->resName[i]);
    copy->nTypes = nTypes;
    for (int i = 0; i < nTypes; i++)
        copy->hostTypes[i] = take(src->hostTypes[i]);
    copy->nModels = nModels;
    for (int i = 0; i < nModels; i++) {
        copy->hostModels[i] = take(src->hostModels[i]);
        copy->cpuFactor[i] = src->cpuFactor[i];
    }
    return copy;
}

void shortKzInfoDestroy(shortKzInfo *copy)
{
    free(copy->resName);
    free(copy);
}

int getHostNodeIPAddr(const hostNode *host, struct sockaddr_in *addr)
{
    if (isInDHCPEnv()) {
        in_addr_t *first = getHostFirstAddr_(host->hostName);
        if (!first) {
            kz_syslog(LOG_ERR, "%s: hEnt_GetAddr failed for host %s.", "getHostNodeIPAddr", host->hostName);
            return 0;
        }
        memcpy(&addr->sin_addr, first, sizeof(in_addr_t));
        return 1;
    }
    if (host->numAddrs == 0 || !host->addrs)
        return 0;
    memcpy(&addr->sin_addr, &host->addrs[0], sizeof(in_addr_t));
    return 1;
}
