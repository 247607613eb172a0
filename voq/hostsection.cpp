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
const char *const fixedKeys[K_COUNT] = {"HOSTNAME", "MODEL", "TYPE", "ND", "RESOURCES",
                                        "RUNWINDOW", "REXPRI", "SERVER", "R", "S"};

keylist *hostKeys = nullptr;
int hostKeysCapacity = 0;
// The row being read, reused for every row and every Host section.
hostEntry row;
int resListCapacity = 0;

void copyText(char *into, size_t size, const char *from)
{
    strncpy(into, from ? from : "", size - 1);
    into[size - 1] = '\0';
}

const char *valueOf(const keylist &k)
{
    return k.value ? k.value : "";
}

void freeResList(void)
{
    for (int i = 0; i < row.nRes; i++) {
        free(row.resList[i]);
        row.resList[i] = nullptr;
    }
    row.nRes = 0;
}

// Adds one resource word to the row, growing the list when it is full.
bool addResWord(const char *word)
{
    if (row.nRes + 1 >= resListCapacity) {
        int capacity = resListCapacity * 2 + 2;
        auto *grown = static_cast<char **>(realloc(row.resList, capacity * sizeof(char *)));
        if (!grown)
            return false;
        row.resList = grown;
        resListCapacity = capacity;
    }
    char *copy = strdup(word);
    if (!copy)
        return false;
    row.resList[row.nRes++] = copy;
    row.resList[row.nRes] = nullptr;
    return true;
}

// The absent threshold of an index follows its order, so that an index
// whose order was redefined does not make every host busy.
float absentThreshold(int index)
{
    return allInfo.resTable[index].orderType == RESOURCE_ORDER_INCREASING ? UNSET_LOAD : -UNSET_LOAD;
}

}  // namespace

keylist *initKeyList(void)
{
    int numIndx = allInfo.numIndx;
    int needed = numIndx + K_COUNT + 1;
    if (hostKeys)
        freeKeyListValues(hostKeys);
    if (needed > hostKeysCapacity) {
        auto *grown = static_cast<keylist *>(realloc(hostKeys, needed * sizeof(keylist)));
        if (!grown)
            return nullptr;
        hostKeys = grown;
        hostKeysCapacity = needed;
    }
    for (int i = 0; i < needed; i++) {
        hostKeys[i].key = nullptr;
        hostKeys[i].value = nullptr;
        hostKeys[i].position = -1;
    }
    for (int i = 0; i < numIndx; i++)
        hostKeys[i].key = allInfo.resTable[i].name;
    for (int k = 0; k < K_COUNT; k++)
        hostKeys[numIndx + k].key = fixedKeys[k];
    return hostKeys;
}

void freeKeyListValues(keylist *keys)
{
    for (keylist *k = keys; k && k->key; k++) {
        free(k->value);
        k->value = nullptr;
    }
}

void setThreshold(int index, hostEntry *entry, int position, const char *value, float absentValue)
{
    if (position == -1 || !value || !*value)
        entry->busyThreshold[index] = absentValue;
    else
        entry->busyThreshold[index] = (float)atof(value);
}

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

int dohosts(FILE *fp, clusterNode *cluster, const char *fileName, int *lineNum)
{
    static const char fname[] = "dohosts()";
    static const char section[] = "host";
    int numIndx = allInfo.numIndx;

    freeResList();
    free(row.busyThreshold);
    row.busyThreshold = static_cast<float *>(calloc(numIndx > 0 ? numIndx : 1, sizeof(float)));
    if (!row.resList) {
        resListCapacity = allInfo.nRes > 0 ? allInfo.nRes : 1;
        row.resList = static_cast<char **>(calloc(resListCapacity, sizeof(char *)));
    }
    keylist *keys = row.busyThreshold && row.resList ? initKeyList() : nullptr;
    if (!keys) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
        return -1;
    }
    keylist *fixed = keys + numIndx;

    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum, section);
        return -1;
    }
    if (isSectionEnd(line, fileName, lineNum, section)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): empty host section", fname, fileName, *lineNum);
        return -1;
    }
    if (strchr(line, '=')) {
        kz_syslog(LOG_ERR,
                  "%s: %s(%d): horizontal host section not implemented yet, use vertical format: section ignored",
                  fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    if (!keyMatch(keys, line, 0)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section host, ignoring section", fname,
                  fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    bool missing = false;
    for (int k : {K_HOSTNAME, K_MODEL, K_TYPE, K_RESOURCES}) {
        if (fixed[k].position == -1) {
            kz_syslog(LOG_ERR, "%s: %s(%d): keyword line: key %s is missing in section host, ignoring section",
                      fname, fileName, *lineNum, fixed[k].key);
            missing = true;
        }
    }
    if (missing) {
        doSkipSection(fp, lineNum, fileName, section);
        freeKeyListValues(keys);
        return -1;
    }
    bool ignoreR = false;
    if (fixed[K_R].position != -1 && fixed[K_SERVER].position != -1) {
        kz_syslog(LOG_WARNING,
                  "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define both 'R' and "
                  "'SERVER_'. 'R' ignored",
                  fname, fileName, *lineNum);
        voq_CheckError = -2;
        ignoreR = true;
    }

    for (;;) {
        freeKeyListValues(keys);
        freeResList();
        line = getNextLineC_(fp, lineNum, 1);
        if (!line) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum,
                      section);
            return -1;
        }
        if (isSectionEnd(line, fileName, lineNum, section))
            break;
        if (mapValues(keys, line) < 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for section host, ignoring line", fname,
                      fileName, *lineNum);
            voq_CheckError = -2;
            continue;
        }

        const char *name = valueOf(fixed[K_HOSTNAME]);
        const char *model = valueOf(fixed[K_MODEL]);
        const char *type = valueOf(fixed[K_TYPE]);
        copyText(row.hostName, sizeof row.hostName, name);
        copyText(row.hostModel, sizeof row.hostModel, model);
        copyText(row.hostType, sizeof row.hostType, type);
        row.nDisks = fixed[K_ND].value && *fixed[K_ND].value ? atoi(fixed[K_ND].value) : 0;

        for (int i = 0; i < numIndx; i++) {
            if (i == 3 && keys[i].value) {
                if (char *percent = strchr(keys[i].value, '%'))
                    *percent = '\0';
            }
            setThreshold(i, &row, keys[i].position, keys[i].value, absentThreshold(i));
        }
        for (int i = 11 + allInfo.numUserIndx; i < numIndx; i++)
            row.busyThreshold[i] = UNSET_LOAD;
        if (numIndx > 3 && row.busyThreshold[3] > 1.0f && !isUnsetLoad(row.busyThreshold[3])) {
            kz_syslog(LOG_INFO, "%s: %s(%d): value for threshold ut <%2.2f> is greater than 1, assumming <%5.1f%%>",
                      fname, fileName, *lineNum, (double)row.busyThreshold[3], (double)row.busyThreshold[3]);
            row.busyThreshold[3] /= 100.0f;
        }
        for (int i = 0; i < numIndx; i++) {
            free(keys[i].value);
            keys[i].value = nullptr;
        }

        bool rowOk = true;
        std::string words = valueOf(fixed[K_RESOURCES]);
        char *cursor = words.data();
        while (char *word = getNextWord_(&cursor)) {
            if (!addResWord(word)) {
                rowOk = false;
                break;
            }
        }
        row.rexPri = fixed[K_REXPRI].value && *fixed[K_REXPRI].value ? atoi(fixed[K_REXPRI].value) : 0;
        row.isServer = 1;
        if (!ignoreR && fixed[K_R].value && *fixed[K_R].value)
            row.isServer = atoi(fixed[K_R].value) != 0;
        if (fixed[K_SERVER].value && *fixed[K_SERVER].value)
            row.isServer = atoi(fixed[K_SERVER].value) != 0;
        char *windows = fixed[K_RUNWINDOW].value && *fixed[K_RUNWINDOW].value ? fixed[K_RUNWINDOW].value : nullptr;

        // Names longer than their fields cannot be hosts, models or types
        // of this configuration.
        if (!rowOk) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "addHost()", "malloc");
        } else if (strlen(name) >= sizeof row.hostName) {
            kz_syslog(LOG_ERR, MSG_INVALID_HOST, fname, fileName, *lineNum, name);
            rowOk = false;
        } else if (strlen(model) >= sizeof row.hostModel) {
            kz_syslog(LOG_ERR, MSG_UNKNOWN_MODEL, fname, fileName, *lineNum, model);
            rowOk = false;
        } else if (strlen(type) >= sizeof row.hostType) {
            kz_syslog(LOG_ERR, MSG_UNKNOWN_TYPE, fname, fileName, *lineNum, type);
            rowOk = false;
        }
        if (!rowOk || !addHost(cluster, &row, windows, fileName, lineNum)) {
            cluster->checkSum = (uint16_t)(cluster->checkSum + (int)(signed char)row.hostName[0]);
            voq_CheckError = -2;
        }
    }
    freeKeyListValues(keys);
    freeResList();
    return 0;
}

hostNode *addHost(clusterNode *cluster, hostEntry *entry, char *windows, const char *fileName, int *lineNum)
{
    static const char fname[] = "addHost()";
    struct hostent *hp = getHostEntryByName_(entry->hostName);
    if (!hp) {
        hostNSCacheEnt *made = nullptr;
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
        memcpy(&addr, *a, sizeof addr);
        addresses.push_back(addr);
    }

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

    for (int i = 0; i < entry->nRes; i++) {
        const char *word = entry->resList[i];
        bool dedicated = word[0] == '!';
        const char *resName = dedicated ? word + 1 : word;
        int bit = validResource(resName);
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
    if (!host->hostName || (!addresses.empty() && !host->addrs)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        freeHostNodes(host, 0);
        return nullptr;
    }

    host->statInfo.nDisks = entry->nDisks;
    host->rexPri = entry->rexPri;
    memcpy(host->busyThreshold, entry->busyThreshold, allInfo.numIndx * sizeof(float));

    host->windows = noRunWindows;
    host->windowEdge = 0;
    if (windows && entry->isServer) {
        host->windows = strdup(windows);
        if (!host->windows)
            host->windows = noRunWindows;
        std::string text = windows;
        char *cursor = text.data();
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
    indexNewHost(cluster, host, entry->isServer);
    numofhosts++;
    return host;
}

void resetHostSectionState(void)
{
    if (hostKeys)
        freeKeyListValues(hostKeys);
    free(hostKeys);
    hostKeys = nullptr;
    hostKeysCapacity = 0;
    freeResList();
    free(row.resList);
    free(row.busyThreshold);
    memset(&row, 0, sizeof row);
    resListCapacity = 0;
}
