#include "voq/misc.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "lib/host.h"
#include "lib/syslog.h"
#include "voq/voq.h"

void voq_Exit(const char *callerName)
{
    kz_syslog(LOG_ERR, "%s: Above fatal error(s) found.", callerName);
    exit(-1);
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

hostNode *findHostbyList(hostNode *list, const char *name)
{
    for (hostNode *h = list; h; h = h->next)
        if (equalHost_(h->hostName, name))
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
