// Look-ups of hosts and clusters by name, number and address, the copy
// of another cluster's short table, and the daemon's single fatal exit.
#include "voq/misc.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/host.h"
#include "lib/osal.h"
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

// The own cluster's hosts by name and by address, so that the look-ups
// on the path of every datagram do not walk the lists.  Built while the
// Host section is read (indexNewHost after each host), kept up to date
// where an address is appended to a host, and used only while the lists
// are still the ones indexed: the same heads, and no host appended after
// the indexed last one.  Lists the index does not stand for (other
// clusters', lists a test built by hand) are walked as before.  Answers
// are those of the walks: the first host in list order, servers before
// clients.
namespace {

enum { SERVERS = 0, CLIENTS = 1 };

// A host in the index with its place: its list and its position in it.
struct hostRank {
    hostNode *host;
    int list;
    int position;
};

// Hosts by address in one flat table (open addressing, linear probing, a
// power-of-two size at most three quarters full): one probe of contiguous
// memory on the path of every datagram, where a node-based map costs a
// pointer chase more.
struct addrTable {
    struct slot {
        in_addr_t addr;
        uint32_t place;   // list << 31 | position
        hostNode *host;   // null: an empty slot
        hostRank rank() const { return {host, (int)(place >> 31), (int)(place & 0x7fffffff)}; }
    };
    std::vector<slot> slots;
    size_t count = 0;
    int bits = 0;   // slots.size() is 1 << bits

    // The high bits of a multiplicative hash: an address's low bits are
    // often the same for a whole cluster (the first bytes of its network).
    size_t home(in_addr_t addr) const { return (size_t)(((uint32_t)addr * 0x9E3779B1u) >> (32 - bits)); }

    const slot *find(in_addr_t addr) const
    {
        if (slots.empty())
            return nullptr;
        for (size_t at = home(addr);; at = (at + 1) & (slots.size() - 1)) {
            if (!slots[at].host)
                return nullptr;
            if (slots[at].addr == addr)
                return &slots[at];
        }
    }

    // Files 'rank' under 'addr', unless a host that comes before it in
    // list order (servers before clients) has the address already.
    void file(in_addr_t addr, const hostRank &rank)
    {
        if (4 * (count + 1) > 3 * slots.size()) {
            std::vector<slot> old;
            old.swap(slots);
            bits = old.empty() ? 6 : bits + 1;
            slots.assign((size_t)1 << bits, slot{0, 0, nullptr});
            count = 0;
            for (const slot &s : old)
                if (s.host)
                    file(s.addr, s.rank());
        }
        size_t at = home(addr);
        for (; slots[at].host; at = (at + 1) & (slots.size() - 1))
            if (slots[at].addr == addr)
                break;
        if (slots[at].host) {
            hostRank held = slots[at].rank();
            if (held.list != rank.list ? held.list < rank.list : held.position <= rank.position)
                return;
        } else {
            count++;
        }
        slots[at] = slot{addr, (uint32_t)rank.list << 31 | (uint32_t)rank.position, rank.host};
    }
};

struct hostIndex {
    clusterNode *cluster = nullptr;
    hostNode *heads[2] = {};
    hostNode *tails[2] = {};
    int counts[2] = {};
    // By the name's first label in lower case: equalHost_ and strcasecmp
    // hold only between names of the same key.
    std::unordered_multimap<std::string, hostRank> byName;
    // The first host of each address, servers before clients.
    addrTable byAddr;
};
hostIndex idx;

// When each address was last logged, by kind; the lines not logged since
// the last summary.
struct senderLines {
    std::unordered_map<in_addr_t, time_t> logged[2];
    long suppressed = 0;
    time_t lastSummary = 0;
    // When a full table was last swept, by kind: a second sweep within the
    // same second would find no entry older than the first one did.
    time_t lastSweep[2] = {-1, -1};
};
senderLines senderLog;

std::string nameKey(const char *name)
{
    std::string key;
    for (const char *c = name; *c && *c != '.'; c++)
        key += (char)tolower((unsigned char)*c);
    return key;
}

hostNode *listOf(clusterNode *cluster, int list)
{
    return list == SERVERS ? cluster->hostList : cluster->clientList;
}

bool indexStandsFor(const clusterNode *cluster)
{
    if (!cluster || idx.cluster != cluster)
        return false;
    for (int l = 0; l < 2; l++) {
        hostNode *head = l == SERVERS ? cluster->hostList : cluster->clientList;
        if (head != idx.heads[l] || (idx.tails[l] && idx.tails[l]->next))
            return false;
    }
    return true;
}

void indexAddr(const hostRank &rank, in_addr_t addr)
{
    idx.byAddr.file(addr, rank);
}

// Files a host appended at the end of list 'list'.
void indexAppended(hostNode *host, int list)
{
    hostRank rank = {host, list, idx.counts[list]++};
    if (!idx.heads[list])
        idx.heads[list] = host;
    idx.tails[list] = host;
    if (host->hostName)
        idx.byName.emplace(nameKey(host->hostName), rank);
    for (int i = 0; i < host->numAddrs; i++)
        indexAddr(rank, host->addrs[i]);
}

// The first host of list 'list' of the indexed cluster whose name 'same'
// finds equal to 'name'.
hostNode *findIndexed(int list, const char *name, int (*same)(const char *, const char *))
{
    auto [first, last] = idx.byName.equal_range(nameKey(name));
    const hostRank *found = nullptr;
    for (auto it = first; it != last; ++it) {
        const hostRank &r = it->second;
        if (r.list == list && (!found || r.position < found->position) && r.host->hostName &&
            same(r.host->hostName, name))
            found = &r;
    }
    return found ? found->host : nullptr;
}

int equalExactly(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

int equalIgnoringCase(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

hostNode *walkList(hostNode *list, const char *name, int (*same)(const char *, const char *))
{
    for (hostNode *h = list; h; h = h->next)
        if (h->hostName && same(h->hostName, name))
            return h;
    return nullptr;
}

// The list of the own cluster that 'list' is, when the index stands for it.
int indexedListOf(const hostNode *list)
{
    if (!list || !indexStandsFor(myClusterPtr))
        return -1;
    if (list == idx.heads[SERVERS])
        return SERVERS;
    if (list == idx.heads[CLIENTS])
        return CLIENTS;
    return -1;
}

}  // namespace

void indexClusterHosts(clusterNode *cluster)
{
    idx = hostIndex();
    idx.cluster = cluster;
    for (int l = 0; l < 2; l++)
        for (hostNode *h = listOf(cluster, l); h; h = h->next)
            indexAppended(h, l);
}

void indexNewHost(clusterNode *cluster, hostNode *host, int isServer)
{
    int list = isServer ? SERVERS : CLIENTS;
    int other = 1 - list;
    hostNode *head = listOf(cluster, list);
    bool otherAsIndexed = idx.heads[other] == listOf(cluster, other) && (!idx.tails[other] || !idx.tails[other]->next);
    bool appended = idx.tails[list] ? idx.heads[list] == head && idx.tails[list]->next == host : head == host;
    if (idx.cluster == cluster && otherAsIndexed && appended && !host->next)
        indexAppended(host, list);
    else
        indexClusterHosts(cluster);
}

void resetHostIndexes(void)
{
    idx = hostIndex();
    senderLog = senderLines();
}

bool hostIndexStandsFor_(const clusterNode *cluster)
{
    return indexStandsFor(cluster);
}

hostNode *lastHostOf(hostNode *list)
{
    int l = indexedListOf(list);
    if (l >= 0)
        return idx.tails[l];
    while (list && list->next)
        list = list->next;
    return list;
}

hostNode *findHostbyList(hostNode *list, const char *name)
{
    if (!name)
        return nullptr;
    int l = indexedListOf(list);
    return l >= 0 ? findIndexed(l, name, equalHost_) : walkList(list, name, equalHost_);
}

hostNode *findHostbyExactName(hostNode *list, const char *name)
{
    if (!name)
        return nullptr;
    int l = indexedListOf(list);
    return l >= 0 ? findIndexed(l, name, equalExactly) : walkList(list, name, equalExactly);
}

const char *configuredHostOfficialName(const char *name)
{
    if (!myClusterPtr || !name)
        return nullptr;
    hostNode *h = findHostbyList(myClusterPtr->hostList, name);
    if (!h)
        h = findHostbyList(myClusterPtr->clientList, name);
    return h ? h->hostName : nullptr;
}

bool inServerList(const hostNode *host)
{
    if (!host || !myClusterPtr)
        return false;
    // The lists the Host section built: a client's inactivity count is -1
    // from the start and stays so, a server's never is.
    if (indexStandsFor(myClusterPtr))
        return host->hostInactivityCount != -1;
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
        if (h == host)
            return true;
    return false;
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
    bool indexed = indexStandsFor(myClusterPtr);
    // In DHCP mode a host is known by the name of its address, which the
    // host cache is asked for once.
    if (isInDHCPEnv()) {
        const char *name = getHostOfficialByAddr_(addr);
        if (!name)
            return nullptr;
        if (!indexed) {
            if (hostNode *h = walkList(myClusterPtr->hostList, name, equalIgnoringCase))
                return h;
            return walkList(myClusterPtr->clientList, name, equalIgnoringCase);
        }
        if (hostNode *h = findIndexed(SERVERS, name, equalIgnoringCase))
            return h;
        return findIndexed(CLIENTS, name, equalIgnoringCase);
    }
    if (indexed) {
        const addrTable::slot *found = idx.byAddr.find(*addr);
        return found ? found->host : nullptr;
    }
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
        if (unknownSenderLineDue(SENDER_LINE_UNKNOWN, addr))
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
        // A new address of the host: no other host has it.
        if (indexStandsFor(myClusterPtr))
            idx.byAddr.file(addr, hostRank{h, inServerList(h) ? SERVERS : CLIENTS, 0});
    }
    return h;
}

bool unknownSenderLineDue(int kind, in_addr_t addr)
{
    auto &logged = senderLog.logged[kind];
    time_t now = kzSys.time(nullptr);
    auto it = logged.find(addr);
    if (it != logged.end() && now - it->second < UNKNOWN_SENDER_LOG_INTERVAL && now >= it->second) {
        senderLog.suppressed++;
        return false;
    }
    if (it == logged.end() && logged.size() >= UNKNOWN_SENDER_ADDRS) {
        if (senderLog.lastSweep[kind] != now) {
            senderLog.lastSweep[kind] = now;
            for (auto old = logged.begin(); old != logged.end();)
                old = now - old->second >= UNKNOWN_SENDER_LOG_INTERVAL ? logged.erase(old) : std::next(old);
        }
        if (logged.size() >= UNKNOWN_SENDER_ADDRS) {
            senderLog.suppressed++;
            return false;
        }
    }
    logged[addr] = now;
    return true;
}

void unknownSenderSummary(void)
{
    time_t now = kzSys.time(nullptr);
    if (senderLog.lastSummary == 0)
        senderLog.lastSummary = now;
    if (senderLog.suppressed == 0 || now - senderLog.lastSummary < UNKNOWN_SENDER_LOG_INTERVAL)
        return;
    kz_syslog(LOG_WARNING, "%s: %ld more datagrams from unknown or non-QMX hosts in the last %d seconds not logged",
              "main", senderLog.suppressed, (int)(now - senderLog.lastSummary));
    senderLog.suppressed = 0;
    senderLog.lastSummary = now;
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

bool isServerAddr(const clusterNode *cl, in_addr_t addr)
{
    for (int i = 0; i < MAX_SERVER_ADDRS && cl->serverAddrs[i] != 0; i++)
        if (cl->serverAddrs[i] == addr)
            return true;
    return false;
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
