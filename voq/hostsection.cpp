// The Host section of the cluster file: one row per host, read into a
// hostEntry and turned into a hostNode of the cluster's server or client
// list.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "intlib/window.h"
#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/words.h"
#include "voq/conf.h"
#include "voq/confmsg.h"
#include "voq/misc.h"
#include "voq/voq.h"

namespace {

// The keys after the load indices, in key-list order.
enum { K_HOSTNAME, K_MODEL, K_TYPE, K_ND, K_RESOURCES, K_RUNWINDOW, K_REXPRI, K_SERVER, K_R, K_S, K_COUNT };
// The order must match the enum above, whose values serve as offsets behind the load indices.
const char *const fixedKeys[K_COUNT] = {"HOSTNAME", "MODEL", "TYPE", "ND", "RESOURCES",
                                        "RUNWINDOW", "REXPRI", "SERVER", "R", "S"};

// One list serves all calls and grows when needed. It owns the value strings but not the keys.
keylist *hostKeys = nullptr;
int hostKeysCapacity = 0;
}  // namespace

// Lays out the load indices, then the fixed keys, then a null key as terminator. With 11 indices
// that makes 22 entries: HOSTNAME is entry 11, SERVER entry 18 and the terminator entry 21. The
// result belongs to this unit and is refilled by the next call; null means no memory.
keylist *initKeyList(void)
{
    int numIndx = allInfo.numIndx;
    int needed = numIndx + K_COUNT + 1;
    // Must come before the loop below clears the value pointers, or the strings of the previous
    // use would be lost.
    if (hostKeys)
        freeKeyListValues(hostKeys);
    if (needed > hostKeysCapacity) {
        // On failure the old list and its capacity stay valid, as realloc leaves the block alone.
        auto *grown = static_cast<keylist *>(realloc(hostKeys, needed * sizeof(keylist)));
        if (!grown)
            return nullptr;
        hostKeys = grown;
        hostKeysCapacity = needed;
    }
    // Covers the terminator too, and entries that realloc has just added with undefined content.
    for (int i = 0; i < needed; i++) {
        hostKeys[i].key = nullptr;
        hostKeys[i].value = nullptr;
        hostKeys[i].position = -1;
    }
    // The names are borrowed from resTable, so the list has to be built again when that table
    // changes.
    for (int i = 0; i < numIndx; i++)
        hostKeys[i].key = allInfo.resTable[i].name;
    for (int k = 0; k < K_COUNT; k++)
        hostKeys[numIndx + k].key = fixedKeys[k];
    return hostKeys;
}

// Stops at the first null key, so the terminator must be in place. Keys and positions stay as they
// are, and cleared values make a second call harmless.
void freeKeyListValues(keylist *keys)
{
    for (keylist *k = keys; k && k->key; k++) {
        free(k->value);
        k->value = nullptr;
    }
}

// Position -1 means that the section has no such column. A missing column and an empty cell both
// give absentValue; otherwise a cell of "0.7" sets the threshold to 0.7.
void setThreshold(int index, hostEntry *entry, int position, const char *value, float absentValue)
{
    if (position == -1 || !value || !*value)
        entry->busyThreshold[index] = absentValue;
    else
        entry->busyThreshold[index] = (float)atof(value);
}

// The match is exact, including case. The position found becomes the host's typeNo; a null name
// gives -1 because the loop does not start.
int hostTypeIndex(const char *name)
{
    for (int i = 0; name && i < allInfo.nTypes; i++)
        if (strcmp(allInfo.hostTypes[i], name) == 0)
            return i;
    return -1;
}

int hostModelIndex(const char *name)
{
    for (int i = 0; name && i < allInfo.nModels; i++)
        if (strcmp(allInfo.hostModels[i], name) == 0)
            return i;
    return -1;
}

namespace {

// The row callback has no cluster parameter, so dohosts passes the cluster through this variable.
// It is set only while readHostSection runs, which rules out nested calls.
clusterNode *readingCluster = nullptr;

// A row of the daemon's Host section: names longer than their fields
// cannot be hosts, models or types of this configuration.  A refused row
// changes the cluster's checksum by its first character.
int takeDaemonRow(hostRow *entry, int ok, const char *name, const char *model, const char *type,
                  const char *fileName, int *lineNum)
{
    static const char fname[] = "dohosts()";
    // A row the reader has already refused skips the length checks and goes straight to the
    // checksum step.
    if (!ok) {
    } else if (strlen(name) >= sizeof entry->hostName) {
        kz_syslog(LOG_ERR, MSG_INVALID_HOST, fname, fileName, *lineNum, name);
        ok = 0;
    } else if (strlen(model) >= sizeof entry->hostModel) {
        kz_syslog(LOG_ERR, MSG_UNKNOWN_MODEL, fname, fileName, *lineNum, model);
        ok = 0;
    } else if (strlen(type) >= sizeof entry->hostType) {
        kz_syslog(LOG_ERR, MSG_UNKNOWN_TYPE, fname, fileName, *lineNum, type);
        ok = 0;
    }
    // The cast is harmless because addHost copies the text before anything cuts it.
    char *windows = const_cast<char *>(entry->windows);
    if (!ok || !addHost(readingCluster, entry, windows, fileName, lineNum)) {
        // The sum wraps at 16 bits: a refused name starting with 'h' (104) takes 65500 to 68.
        readingCluster->checkSum = (uint16_t)(readingCluster->checkSum + (int)(signed char)entry->hostName[0]);
        voq_CheckError = -2;
    }
    return 0;
}

}  // namespace

// Supplies the daemon's tables, messages and row handler; readHostSection does the parsing and
// calls takeDaemonRow for the rows. Policy fields not set here stay zero.
int dohosts(FILE *fp, clusterNode *cluster, const char *fileName, int *lineNum)
{
    hostPolicy p{};
    p.reader = "dohosts()";
    p.info = &allInfo;
    p.horizontal = "%s: %s(%d): horizontal host section not implemented yet, use vertical format: section ignored";
    p.conflictRS = "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define both 'R' and "
                   "'SERVER_'. 'R' ignored";
    p.allocName = "addHost()";
    p.markError = markCheckError;
    p.takeRow = takeDaemonRow;
    readingCluster = cluster;
    int rc = readHostSection(p, fp, fileName, lineNum);
    readingCluster = nullptr;
    return rc;
}

// Returns the new host, or the existing one when the name is already in the cluster, and null when
// the row is refused. The host is linked only after the last check, so each failure can simply
// free it.
hostNode *addHost(clusterNode *cluster, hostEntry *entry, char *windows, const char *fileName, int *lineNum)
{
    static const char fname[] = "addHost()";
    struct hostent *hp = getHostEntryByName_(entry->hostName);
    if (!hp) {
        hostNSCacheEnt *made = nullptr;
        // A client that cannot be resolved may be a DHCP host without an address yet, so a cache
        // entry with an empty address list is made for it. A server gets no such entry and is
        // refused.
        if (isInDHCPEnv() && entry->isServer != 1) {
            char *noAliases[] = {nullptr};
            char *noAddrs[] = {nullptr};
            struct hostent record;
            memset(&record, 0, sizeof record);
            record.h_name = entry->hostName;
            record.h_aliases = noAliases;
            record.h_addrtype = AF_INET;
            record.h_length = 4;
            record.h_addr_list = noAddrs;
            made = setHostEntry_(&record);
        }
        if (!made) {
            kz_syslog(LOG_ERR, MSG_INVALID_HOST, fname, fileName, *lineNum, entry->hostName);
            return nullptr;
        }
        kz_syslog(LOG_DEBUG,
                  "%s: %s(%d): cannot validate hostname %s in the host section. Assuming it is a DHCP client",
                  fname, fileName, *lineNum, entry->hostName);
        hp = &made->hostEnt;
    }
    // The entry lives in the host cache: what is kept is copied at once.
    std::string official = hp->h_name ? hp->h_name : entry->hostName;
    std::vector<in_addr_t> addresses;
    for (char **a = hp->h_addr_list; a && *a; a++) {
        in_addr_t addr;
        // Copied bytewise, since the list holds char pointers with no promise of alignment.
        memcpy(&addr, *a, sizeof addr);
        addresses.push_back(addr);
    }

    // Both lists are searched, so a host first listed as a client stays one even if a later row
    // makes it a server.
    hostNode *known = findHostbyList(cluster->hostList, official.c_str());
    if (!known)
        known = findHostbyList(cluster->clientList, official.c_str());
    if (known) {
        kz_syslog(LOG_WARNING, "%s: %s(%d): host <%s> redefined, using previous definition", fname, fileName,
                  *lineNum, entry->hostName);
        return known;
    }

    hostNode *host = initHostNode();
    if (!host) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return nullptr;
    }

    // A leading '!' marks a dedicated resource, which sets the ordinary bit and the dedicated one.
    // Resource 37 is bit 5 of word 1; numbers below 32 are also kept in the single-word classes.
    for (int i = 0; i < entry->nRes; i++) {
        const char *word = entry->resList[i];
        bool dedicated = word[0] == '!';
        const char *resName = dedicated ? word + 1 : word;
        int bit = validResource(resName);
        // An unknown resource costs only that word; the host is still added.
        if (bit < 0) {
            voq_CheckError = -2;
            kz_syslog(LOG_ERR, "%s: %s(%d): Invalid resource name <%s> for host %s in section %s; ignoring %s",
                      fname, fileName, *lineNum, resName, entry->hostName, "host", resName);
            continue;
        }
        if (bit < 32)
            host->resClass |= 1u << bit;
        host->resBitMaps[bit / 32] |= 1 << (bit % 32);
        if (dedicated) {
            if (bit < 32)
                host->dedicatedResClass |= 1u << bit;
            host->dedicatedResBitMaps[bit / 32] |= 1 << (bit % 32);
        }
    }

    int modelNo = hostModelIndex(entry->hostModel);
    if (modelNo < 0) {
        kz_syslog(LOG_ERR, MSG_UNKNOWN_MODEL, fname, fileName, *lineNum, entry->hostModel);
        freeHostNodes(host, 0);
        return nullptr;
    }
    int typeNo = hostTypeIndex(entry->hostType);
    if (typeNo < 0) {
        kz_syslog(LOG_ERR, MSG_UNKNOWN_TYPE, fname, fileName, *lineNum, entry->hostType);
        freeHostNodes(host, 0);
        return nullptr;
    }
    host->modelNo = (int16_t)modelNo;
    host->typeNo = (int16_t)typeNo;

    hostNode **list = entry->isServer ? &cluster->hostList : &cluster->clientList;
    // Numbers run separately in each list: the first host gets 0, and one after number 4 gets 5.
    hostNode *last = lastHostOf(*list);
    host->hostName = strdup(official.c_str());
    host->hostNo = (int16_t)(last ? last->hostNo + 1 : 0);
    if (!addresses.empty()) {
        host->addrs = static_cast<in_addr_t *>(malloc(addresses.size() * sizeof(in_addr_t)));
        if (host->addrs) {
            memcpy(host->addrs, addresses.data(), addresses.size() * sizeof(in_addr_t));
            host->numAddrs = (uint16_t)addresses.size();
        }
    }
    // Having no addresses is valid, as for an assumed DHCP client; only a failed allocation counts
    // here.
    if (!host->hostName || (!addresses.empty() && !host->addrs)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        freeHostNodes(host, 0);
        return nullptr;
    }

    host->statInfo.nDisks = entry->nDisks;
    host->rexPri = entry->rexPri;
    // Replaces the defaults of initHostNode, so the entry must hold a threshold for each load
    // index.
    memcpy(host->busyThreshold, entry->busyThreshold, allInfo.numIndx * sizeof(float));

    // Clients keep this marker, as run windows are read only for servers.
    host->windows = noRunWindows;
    host->windowEdge = 0;
    if (windows && entry->isServer) {
        host->windows = strdup(windows);
        if (!host->windows)
            host->windows = noRunWindows;
        std::string text = windows;
        char *cursor = text.data();
        // Does not run when strdup failed above, since windows is then the marker again.
        while (host->windows != noRunWindows) {
            char *word = getNextWord_(&cursor);
            if (!word)
                break;
            // addWindow cuts its text apart.
            std::string original = word;
            std::string cut = original;
            if (addWindow(cut.data(), host->dayWindows, host->hostName) < 0) {
                kz_syslog(LOG_ERR, "%s: %s(%d): Bad time expression %s; ignored", fname, fileName, *lineNum,
                          original.c_str());
                voq_CheckError = -2;
                // One bad expression gives up the window text and ends the reading of further
                // words, but the host itself stays.
                free(host->windows);
                host->windows = noRunWindows;
                host->windowEdge = 0;
                break;
            }
            host->windowEdge = kzSys.time(nullptr);
        }
    }

    host->hostInactivityCount = (int16_t)(entry->isServer ? 0 : -1);
    // Each list stays in file order; the numbering above continues from
    // its last host.
    if (last)
        last->next = host;
    else
        *list = host;
    // Called after linking, when the host has its final name, number and addresses.
    indexNewHost(cluster, host, entry->isServer);
    numofhosts++;
    return host;
}

void resetHostSectionState(void)
{
    // The values go first, because they are reached through the list freed next. Null and capacity
    // 0 then make initKeyList allocate afresh.
    if (hostKeys)
        freeKeyListValues(hostKeys);
    free(hostKeys);
    hostKeys = nullptr;
    hostKeysCapacity = 0;
}
