// Host and cluster records: creation and release of hostNode, the clusters
// of the shared file and the addresses of their possible masters.
#include <cstdlib>
#include <cstring>
#include <string>

#include "intlib/window.h"
#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "lib/words.h"
#include "voq/conf.h"
#include "voq/misc.h"
#include "voq/voq.h"

// New clusters go in at the head, so the list runs from the last cluster read to the first.
clusterNode *targetClusterList = nullptr;
clusterNode *myClusterPtr = nullptr;
hostNode *myHostPtr = nullptr;
// Set up by the first addCluster; null buckets mean that no table exists yet.
hashTable clusterNameTbl;
int numofhosts = 0;
// A marker compared by address, not by text: hosts without run windows share this array, so it
// must not be passed to free.
char noRunWindows[] = "-";

// Cluster numbers in order of creation; a refused cluster uses one up.
static int nextClusterNo = 0;

// Size of findClusterServers' buffer, and the names it keeps at most.
#define CLUSTER_SERVERS_BUF 512
#define CLUSTER_SERVERS_MAX 11

// The array sizes come from allInfo, so the resource table has to be loaded before the first call.
// The record starts zeroed, which lets freeHostNodes take it back at any stage of its
// construction.
hostNode *initHostNode(void)
{
    static const char fname[] = "initHostNode()";
    int numIndx = allInfo.numIndx;
    // Resource n is bit n % 32 of word n / 32. The extra word covers the remainder: 40 resources
    // give 2 words, and even 0 resources give 1.
    int resWords = allInfo.nRes / 32 + 1;

    auto *host = static_cast<hostNode *>(calloc(1, sizeof(hostNode)));
    if (!host) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return nullptr;
    }
    host->resBitMaps = static_cast<int *>(calloc(resWords, sizeof(int)));
    host->dedicatedResBitMaps = static_cast<int *>(calloc(resWords, sizeof(int)));
    // Word 0 holds the host's state, set below; numIndx / 32 + 1 words follow it, so 11 indices
    // give 2 words in all.
    host->status = static_cast<int *>(calloc(numIndx / 32 + 2, sizeof(int)));
    // At least one element is requested, since calloc may return null for a size of zero and the
    // check below would take that for a failure.
    size_t floats = numIndx > 0 ? numIndx : 1;
    host->busyThreshold = static_cast<float *>(calloc(floats, sizeof(float)));
    host->load = static_cast<float *>(calloc(floats, sizeof(float)));
    host->rawLoad = static_cast<float *>(calloc(floats, sizeof(float)));
    if (!host->resBitMaps || !host->dedicatedResBitMaps || !host->status || !host->busyThreshold || !host->load ||
        !host->rawLoad) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        // Some arrays may exist and others not; free accepts the null ones.
        freeHostNodes(host, 0);
        return nullptr;
    }
    for (int i = 0; i < numIndx; i++) {
        host->load[i] = UNSET_LOAD;
        host->rawLoad[i] = UNSET_LOAD;
    }
    // Indices 0 to 10 are left for the Host row to set.
    for (int i = 11; i < numIndx && i < allInfo.nRes; i++)
        host->busyThreshold[i] =
            allInfo.resTable[i].orderType == RESOURCE_ORDER_INCREASING ? UNSET_LOAD : -UNSET_LOAD;
    // Zero would be a real value here, so -1 has to be set explicitly after calloc.
    host->use = -1;
    host->status[0] = HOST_STAT_UNAVAIL;
    return host;
}

static void freeDayWindows(hostNode *host)
{
    for (int d = 0; d < 8; d++) {
        for (timeWindow *w = host->dayWindows[d]; w;) {
            timeWindow *next = w->next;
            free(w);
            w = next;
        }
        host->dayWindows[d] = nullptr;
    }
}

// With wholeList 0 only 'node' is released and its neighbours keep their links, so the caller must
// have unlinked it or be walking the list itself. The null result can be assigned to the caller's
// pointer.
hostNode *freeHostNodes(hostNode *node, int wholeList)
{
    while (node) {
        // Read before the record is freed, as the link lies inside it.
        hostNode *next = node->next;
        free(node->hostName);
        free(node->addrs);
        if (node->windows != noRunWindows)
            free(node->windows);
        if (!wholeList)
            freeDayWindows(node);
        free(node->busyThreshold);
        free(node->load);
        free(node->rawLoad);
        free(node->resBitMaps);
        free(node->dedicatedResBitMaps);
        free(node->status);
        free(node->instances);
        free(node->reportResBits);
        free(node);
        if (!wholeList)
            break;
        node = next;
    }
    return nullptr;
}

// The data of clusterNameTbl are the cluster records themselves, which
// the table does not own.
static void keepCluster(void *) {}

// Null means refused: a duplicate name, no memory, too many clusters or no usable server. The
// record is linked into the list and the table only after these checks, so each refusal just frees
// the name and the record.
clusterNode *addCluster(const char *name, char *servers)
{
    static const char fname[] = "addCluster()";
    if (findCluster(targetClusterList, name)) {
        kz_syslog(LOG_ERR, "%s: Ignoring duplicate cluster %s", fname, name);
        return nullptr;
    }
    auto *cluster = static_cast<clusterNode *>(calloc(1, sizeof(clusterNode)));
    char *clName = cluster ? strdup(name) : nullptr;
    if (!clName) {
        free(cluster);
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return nullptr;
    }
    cluster->clName = clName;
    // Taken before the servers are looked up: if the second cluster has no valid host, the third
    // still gets number 2. A duplicate name returns earlier and uses no number.
    int number = nextClusterNo++;
    // Cluster numbers index the bits of 32-bit masks.
    if (number >= MAX_CLUSTERS) {
        kz_syslog(LOG_ERR, "%s: Cluster %s ignored: at most %d clusters can be configured", fname, name,
                  MAX_CLUSTERS);
        free(clName);
        free(cluster);
        return nullptr;
    }
    cluster->clusterNo = (int16_t)number;

    if (!servers || !*servers)
        servers = findClusterServers(name);
    // A private copy, because getNextWord_ works on writable text and findClusterServers returns a
    // static buffer.
    std::string words = servers ? servers : "";
    char *cursor = words.data();
    int kept = 0;
    char *word;
    // The limit is tested before a word is taken, so names beyond MAX_SERVER_ADDRS are neither
    // looked up nor reported. A name that cannot be resolved uses no slot.
    while (kept < MAX_SERVER_ADDRS && (word = getNextWord_(&cursor)) != nullptr) {
        struct hostent *hp = getHostEntryByName_(word);
        if (!hp || !hp->h_addr_list || !hp->h_addr_list[0]) {
            kz_syslog(LOG_ERR, "Invalid host %s for cluster %s, ignoring", word, name);
            voq_CheckError = -2;
            continue;
        }
        // Only the first address of each server is kept, even for a host with several.
        memcpy(&cluster->serverAddrs[kept++], hp->h_addr_list[0], sizeof(in_addr_t));
    }
    if (kept == 0) {
        kz_syslog(LOG_ERR, "%s: No server hosts found for cluster %s, ignoring cluster", fname, name);
        free(clName);
        free(cluster);
        return nullptr;
    }

    cluster->status = CLUS_STAT_UNAVAIL | CLUS_STAT_CONFIGURED | CLUS_STAT_RECV_FROM | CLUS_STAT_SEND_TO;
    cluster->chan = -1;
    cluster->cacheInterval = 60;
    // From here on the list owns the record, and resetHostNodeState releases it.
    cluster->next = targetClusterList;
    targetClusterList = cluster;

    if (!clusterNameTbl.buckets)
        h_initTab_(&clusterNameTbl, HASH_DEFAULT_SIZE);
    int isNew = 0;
    // Without a table entry the cluster is still in targetClusterList and is returned as usual.
    if (hashEntry *e = h_addEnt_(&clusterNameTbl, name, &isNew))
        e->data = cluster;
    return cluster;
}

// The result is a static buffer that the next call overwrites. It is an empty string, not null,
// when the file cannot be opened or names no host; addCluster then finds no words and refuses the
// cluster.
char *findClusterServers(const char *clusterName)
{
    static const char fname[] = "findClusterServers";
    static char buffer[CLUSTER_SERVERS_BUF];
    buffer[0] = '\0';

    const char *confDir = voqParams[VP_QMX_CONFDIR].value;
    std::string path = std::string(confDir ? confDir : "") + "/qmx.cluster." + clusterName;
    FILE *fp = confOpen(path.c_str(), "r");
    if (!fp)
        return buffer;

    int lineNum = 0;
    char *begin;
    while ((begin = getBeginLine(fp, &lineNum)) != nullptr) {
        char *cursor = begin;
        char *word = getNextWord_(&cursor);
        if (!word) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Keyword expected after Begin, ignoring section", fname, path.c_str(),
                      lineNum);
            voq_CheckError = -2;
            doSkipSection(fp, &lineNum, path.c_str(), "unknown");
            continue;
        }
        if (strcasecmp(word, "host") != 0) {
            // Copied first, since the word points into the line just read and doSkipSection reads
            // further lines.
            std::string section = word;
            doSkipSection(fp, &lineNum, path.c_str(), section.c_str());
            continue;
        }
        // The first line is the column header; the first word of every
        // row is taken as a host name whatever the header says.  An empty
        // Host section names nobody: a later one may.
        char *line = getNextLineC_(fp, &lineNum, 1);
        if (!line)
            break;
        if (isSectionEnd(line, path.c_str(), &lineNum, "host"))
            continue;
        int count = 0;
        size_t used = 0;
        // The count is tested first, so no row is read once the list is full.
        while (count < CLUSTER_SERVERS_MAX && (line = getNextLineC_(fp, &lineNum, 1)) != nullptr &&
               !isSectionEnd(line, path.c_str(), &lineNum, "host")) {
            cursor = line;
            char *name = getNextWord_(&cursor);
            if (!name)
                continue;
            // The blank and the closing null need room too: with 500 characters used, a name of 10
            // ends at 511 and fits, while one of 11 would reach 512 and stops the loop.
            size_t len = strlen(name);
            // A name that does not fit ends the list.
            if (used + len + 1 >= sizeof buffer)
                break;
            memcpy(buffer + used, name, len);
            buffer[used + len] = ' ';
            used += len + 1;
            buffer[used] = '\0';
            count++;
        }
        // The first Host section with a header line settles the result; later sections are not
        // read.
        break;
    }
    fclose(fp);
    return buffer;
}

void resetHostNodeState(void)
{
    for (clusterNode *c = targetClusterList; c;) {
        clusterNode *next = c->next;
        for (int pass = 0; pass < 2; pass++) {
            for (hostNode *h = pass ? c->clientList : c->hostList; h;) {
                hostNode *after = h->next;
                // Released one by one with wholeList 0, the form that also frees the day windows;
                // the next link was saved above.
                freeHostNodes(h, 0);
                h = after;
            }
        }
        free(c->clName);
        free(c->masterName);
        free(c->evoqArgs);
        // The argument vector ends with a null pointer, which stops the loop.
        if (c->evoqArgv) {
            for (char **a = c->evoqArgv; *a; a++)
                free(*a);
            free(c->evoqArgv);
        }
        // indexNames ends with a null entry.
        if (c->indexNames) {
            for (char **n = c->indexNames; *n; n++)
                free(*n);
            free(c->indexNames);
        }
        // The own cluster's administrators and manager are the process-wide
        // lists, released with them.
        if (c->adminIds != clusAdminIds) {
            if (c->adminNames) {
                // The manager's name can also be an entry of this array. That entry is skipped
                // here and freed once through managerName below.
                for (int i = 0; i < c->nAdmins; i++)
                    if (c->adminNames[i] != c->managerName)
                        free(c->adminNames[i]);
                free(c->adminNames);
            }
            free(c->adminIds);
            free(c->managerName);
        }
        free(c->resBitMaps);
        if (c->peerShortInfo)
            shortKzInfoDestroy(c->peerShortInfo);
        free(c);
        c = next;
    }
    resetHostIndexes();
    targetClusterList = nullptr;
    myClusterPtr = nullptr;
    myHostPtr = nullptr;
    // The records are already freed at this point, so the table gets keepCluster, which leaves its
    // data untouched.
    if (clusterNameTbl.buckets)
        h_freeTab_(&clusterNameTbl, keepCluster);
    // Null buckets make the next addCluster set up a new table.
    memset(&clusterNameTbl, 0, sizeof clusterNameTbl);
    nextClusterNo = 0;
    numofhosts = 0;
}
