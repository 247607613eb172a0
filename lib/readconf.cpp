// The library's readers of the configuration: kz_readshared (the shared
// file into kzinfo and sConf), kz_readcluster (a cluster file into cConf:
// administrators, hosts and the resource map as written) and
// getmyclustername.  The sections are read by lib/conf.cpp under the
// library's policy: no error mark, no checksum, no retries, no plug-in.
#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/words.h"

// Owns resTable on the heap, so the table has to be freed before the record is cleared or
// overwritten.
kzInfo kzinfo;

namespace {

// Allocated by the first kz_readshared and reused by later ones: callers get the same address each
// time, with the earlier cluster lists already freed. They must neither free it nor keep its
// strings across a second read.
sharedFileInfo *sConf = nullptr;
// Number of rows allocated in kzinfo.resTable, 0 while there is no table. The section reader gets
// its address through kzSharedPolicy.
int kzTableRows = 0;

// The texts of the library's readers.
#define HORIZONTAL_TEXT I18N_HORI_NOT_IMPLE
// The initialisers are positional, so their order has to follow the members of sectionTexts. The
// two formats in each record take a string, a string and an int.
const sectionTexts libTypeTexts = {
    "do_HostTypes", "HostType", "HostType", HORIZONTAL_TEXT, "HostType",
    "%s: %s(%d): keyword line format error for section HostType, ignoring section", "HostType",
    "%s: %s(%d): values do not match keys for section HostType, ignoring line",
};
const sectionTexts libModelTexts = {
    "do_HostModels", "HostModel", "hostmodel", HORIZONTAL_TEXT, "HostModel",
    "%s: %s(%d): keyword line format error for section hostmodel, ignoring section", "HostModel",
    "%s: %s(%d): values do not match keys for section hostmodel, ignoring line",
};
const sectionTexts libResourceTexts = {
    "do_Resources", "Resource", "resource", HORIZONTAL_TEXT, "resource",
    "%s: %s(%d): keyword line format error for section resource, ignoring section", "resource",
    "%s: %s(%d): values do not match keys for section resource, ignoring line",
};
const sectionTexts libClusterTexts = {
    "do_Clusters", "Cluster", "cluster", HORIZONTAL_TEXT, "cluster",
    "%s: %s(%d): keyword line format error for section cluster; ignoring section", "cluster",
    "%s: %s(%d): values do not match keys for section cluster, ignoring line",
};

// Returns 1 when the type was added and 0 when it was refused. The capacity test comes first, so
// with a full table even a repeated name is reported as one type too many.
int libAddHostType(const char *name)
{
    static const char fname[] = "addHostType";
    if (kzinfo.nTypes == MAX_HOST_TYPES) {
        kz_syslog(LOG_ERR,
                  "%s: Too many host types defined in section HostType. You can only define up to %d host types; "
                  "host type %s ignored",
                  fname, MAX_HOST_TYPES, name);
        return 0;
    }
    for (int i = 0; i < kzinfo.nTypes; i++) {
        if (strcmp(kzinfo.hostTypes[i], name) == 0) {
            kz_syslog(LOG_ERR, "%s: host type %s multiply defined", fname, name);
            return 0;
        }
    }
    copyText(kzinfo.hostTypes[kzinfo.nTypes++], MAXKZNAMELEN, name);
    return 1;
}

// A model given twice keeps its first factor, silently.
int libAddHostModel(const char *name, float factor)
{
    static const char fname[] = "addHostModel";
    // The search comes before the capacity test, so a repeated model still succeeds when the table
    // is full.
    for (int i = 0; i < kzinfo.nModels; i++)
        if (strcmp(kzinfo.hostModels[i], name) == 0)
            return 1;
    if (kzinfo.nModels == MAX_HOST_MODELS) {
        kz_syslog(LOG_ERR,
                  "%s: Too many host models defined in section HostModel. You can only define up to %d host "
                  "models; host model %s ignored",
                  fname, MAX_HOST_MODELS, name);
        return 0;
    }
    copyText(kzinfo.hostModels[kzinfo.nModels], MAXKZNAMELEN, name);
    // hostModels and cpuFactor are parallel arrays: the factor must land at the index just used
    // for the name, and the count moves on only with this second write.
    kzinfo.cpuFactor[kzinfo.nModels++] = factor;
    return 1;
}

// Appends a cluster to the two parallel arrays of sConf. The result is 1 on every path, memory
// shortage included; that failure travels through kzerrno, which kz_readshared tests once the file
// has been read.
int libAddCluster(const char *name, char *servers, int hasServersColumn)
{
    static const char fname[] = "do_Clusters";
    (void)hasServersColumn;
    for (int i = 0; i < sConf->numClusters; i++) {
        if (strcmp(sConf->clusterNames[i], name) == 0) {
            kz_syslog(LOG_ERR, "%s: Ignoring duplicate cluster %s", fname, name);
            return 1;   // logged; not a refusal of its own
        }
    }
    int n = sConf->numClusters;
    // Each grown array is stored back at once, because realloc may have released the old block. If
    // the second growth fails, the first array merely has a spare slot, since numClusters has not
    // moved.
    auto *names = static_cast<char **>(realloc(sConf->clusterNames, (n + 1) * sizeof(char *)));
    if (names)
        sConf->clusterNames = names;
    auto *serverTexts = names ? static_cast<char **>(realloc(sConf->servers, (n + 1) * sizeof(char *))) : nullptr;
    if (serverTexts)
        sConf->servers = serverTexts;
    // Each step runs only if the one before it succeeded, so a null serversCopy stands for a
    // failure anywhere in the chain.
    char *nameCopy = serverTexts ? strdup(name) : nullptr;
    char *serversCopy = nameCopy ? strdup(servers ? servers : "") : nullptr;
    if (!serversCopy) {
        free(nameCopy);
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        kzerrno = KZE_NO_MEMORY;
        return 1;
    }
    sConf->clusterNames[n] = nameCopy;
    sConf->servers[n] = serversCopy;
    // Raised only when both slots are filled, so freeSharedClusters never frees an unset pointer.
    sConf->numClusters++;
    return 1;
}

// Empties the lists but keeps sConf itself for the next read. sConf must not be null; the cleared
// pointers and count make a second call harmless.
void freeSharedClusters(void)
{
    for (int i = 0; i < sConf->numClusters; i++) {
        free(sConf->clusterNames[i]);
        free(sConf->servers[i]);
    }
    free(sConf->clusterNames);
    free(sConf->servers);
    sConf->clusterNames = nullptr;
    sConf->servers = nullptr;
    sConf->numClusters = 0;
}

}  // namespace

// The library's reading: rows into kzinfo, whose table is fixed; no
// digit checks, no error mark, no li, no plug-in, no model table.
const sharedPolicy kzSharedPolicy = [] {
    sharedPolicy p{};
    p.info = &kzinfo;
    // Addresses rather than values: libInitResTable allocates the table long after this constant
    // is built, and the reader sees the current state through these pointers.
    p.tableRows = &kzTableRows;
    p.growTable = nullptr;
    p.types = &libTypeTexts;
    p.models = &libModelTexts;
    p.resources = &libResourceTexts;
    p.clusters = &libClusterTexts;
    p.indexReader = "do_Index";
    p.setIndexName = "setIndex";
    p.eofInRowsCounts = 1;
    p.redefineUserIndex = 1;
    p.logResourceHeader = 1;
    p.addType = libAddHostType;
    p.addModel = libAddHostModel;
    p.addCluster = libAddCluster;
    return p;
}();

// Rows end up in libAddCluster, which dereferences sConf, so kz_readshared must have allocated
// that record before this is called.
int do_Clusters(FILE *fp, const char *fileName, int *lineNum)
{
    return readClusterSection(kzSharedPolicy, fp, lineNum, fileName);
}

// 0, or -1 (logged, kzerrno 23) when the table cannot be obtained.
static int libInitResTable(void)
{
    free(kzinfo.resTable);
    kzinfo.resTable = static_cast<resourceItem *>(calloc(KZ_RES_TABLE_ROWS, sizeof(resourceItem)));
    kzTableRows = kzinfo.resTable ? KZ_RES_TABLE_ROWS : 0;
    if (!kzinfo.resTable) {
        // The counts drop to zero together with the table, so a loop over nRes does not walk a
        // null pointer.
        kzinfo.nRes = kzinfo.numIndx = kzinfo.numUserIndx = 0;
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "initResTable", "malloc");
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    fillBuiltInRows(&kzinfo);
    return 0;
}

// Returns the library's own record, or null for a null path, a file that cannot be opened or a
// shortage of memory. A missing or invalid section is only logged. Except with a null path, the
// previous results are dropped before the file is opened, so a failed open leaves no clusters and
// just the built-in resource rows.
extern "C" sharedFileInfo *kz_readshared(const char *path)
{
    static const char fname[] = "kz_readshared";
    kzerrno = 0;
    if (!path) {
        kz_syslog(LOG_ERR, "%s: filename is NULL", fname);
        kzerrno = KZE_CONF_FILE;
        return nullptr;
    }
    // The table goes first: clearing kzinfo would lose the only pointer to it. It also leaves a
    // null pointer for the free in libInitResTable.
    free(kzinfo.resTable);
    kzinfo = kzInfo{};
    kzTableRows = 0;
    if (sConf) {
        freeSharedClusters();
    } else {
        sConf = static_cast<sharedFileInfo *>(calloc(1, sizeof(sharedFileInfo)));
        if (!sConf) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            kzerrno = KZE_NO_MEMORY;
            return nullptr;
        }
    }
    sConf->info = &kzinfo;
    if (libInitResTable() < 0)
        return nullptr;
    FILE *fp = fopen(path, "r");
    if (!fp) {
        kz_syslog(LOG_ERR, "%s: Can't open configuration file <%s>.", fname, path);
        kzerrno = KZE_CONF_FILE;
        return nullptr;
    }

    sharedSections got = readSharedSections(kzSharedPolicy, fp, path, fname, fname);
    bool haveTypes = got.types, haveModels = got.models, haveResources = got.resources, haveClusters = got.clusters;
    fclose(fp);
    if (!haveModels)
        kz_syslog(LOG_ERR, "%s: HostModel section missing or invalid", path);
    if (!haveResources)
        kz_syslog(LOG_ERR, "%s: Resource section missing or invalid", path);
    if (!haveTypes)
        kz_syslog(LOG_ERR, "%s: HostType section missing or invalid", path);
    if (!haveClusters)
        kz_syslog(LOG_ERR, "%s: Cluster section missing or invalid", path);
    // The one condition left by the section readers that fails the whole call. Any other number
    // they set is cleared below, so a successful read ends with kzerrno 0.
    if (kzerrno == KZE_NO_MEMORY)
        return nullptr;
    kzerrno = 0;
    return sConf;
}

// ---------------------------------------------------------------------
// Run windows.

namespace {

// [day:]hour[:minute]: 0 with the hour value and the day (0 none), or -1.
int parseTimeOfWeek(const std::string &text, float *hour, int *day)
{
    auto number = [](const std::string &t, int low, int high, int *out) {
        // isint_ has already refused trailing text and values that do not fit an int, so the
        // strtol below cannot fail and the later cast loses nothing. Both bounds are inclusive.
        if (t.empty() || !isint_(t.c_str()))
            return false;
        long v = strtol(t.c_str(), nullptr, 10);
        if (v < low || v > high)
            return false;
        *out = (int)v;
        return true;
    };
    int d = 0, h = 0, m = 0;
    // Fields are taken from the right, since with any colon present the last field is the minute.
    // "18:30" is hour 18.5 without a day, never day 18; "5:18:30" gives minute 30, then hour 18
    // and day 5. A fourth field stays in the day's text and fails the number test.
    size_t last = text.rfind(':');
    if (last == std::string::npos) {
        if (!number(text, 0, 23, &h))
            return -1;
    } else {
        if (!number(text.substr(last + 1), 0, 59, &m))
            return -1;
        std::string before = text.substr(0, last);
        size_t first = before.rfind(':');
        if (first == std::string::npos) {
            if (!number(before, 0, 23, &h))
                return -1;
        } else {
            if (!number(before.substr(first + 1), 0, 23, &h) || !number(before.substr(0, first), 0, 7, &d))
                return -1;
            // A result of 0 means that no day was given, so a written day 0 is returned as 7:
            // "0:8:00" is hour 8 of day 7.
            if (d == 0)
                d = 7;
        }
    }
    *hour = (float)h + (float)m / 60.0f;
    *day = d;
    return 0;
}

// Only checks the word: the hours and days it works out serve the tests here and are not handed
// back. parsewindow keeps the text itself.
int parseTimeWindow(const std::string &word, const char *section)
{
    size_t dash = word.find('-');
    float h1, h2;
    int d1, d2;
    // The split is at the first dash, so a second dash stays in the end time and fails there, as
    // in "8-12-14", where "12-14" is not a number.
    if (dash == std::string::npos || parseTimeOfWeek(word.substr(dash + 1), &h2, &d2) < 0 ||
        parseTimeOfWeek(word.substr(0, dash), &h1, &d1) < 0) {
        kz_syslog(LOG_ERR, "Bad time expression in %s", section);
        return -1;
    }
    // Either both ends name a day or neither does. "5:18:00-1:8:00" passes with days 5 and 1;
    // "5:18:00-8:00" is refused, because its end has day 0.
    if ((d1 == 0) != (d2 == 0)) {
        kz_syslog(LOG_ERR, "Ambiguous time in %s", section);
        return -1;
    }
    return 0;
}

}  // namespace

// Filters a list of windows down to the valid ones. The result is a new string that the caller
// must free, or null when the input is null, no word is valid or the copy cannot be made.
extern "C" char *parsewindow(char *windows, const char *fileName, int *lineNum, const char *section)
{
    if (!windows)
        return nullptr;
    std::string result;
    // The words are cut from this copy, so the caller's text is left unchanged.
    std::string text = windows;
    char *cursor = text.data();
    while (char *word = getNextWord_(&cursor)) {
        if (parseTimeWindow(word, section) < 0) {
            kz_syslog(LOG_ERR, "File %s section %s at line %d: Bad time expression <%s>; ignored.", fileName,
                      section, lineNum ? *lineNum : 0, word);
            continue;
        }
        if (!result.empty())
            result += ' ';
        result += word;
    }
    // The words "8:00-12:00", "bad" and "13:00-18:00" give "8:00-12:00 13:00-18:00"; the middle
    // one has no dash and was logged and dropped.
    return result.empty() ? nullptr : strdup(result.c_str());
}

// ---------------------------------------------------------------------
// The cluster file.

namespace {

// Like sConf, allocated once and reused, so each successful read returns the same address with new
// contents.
clusterFileInfo *cConf = nullptr;
// Callers reach this through cConf->cluster. It is emptied between reads but never freed, since it
// is not on the heap.
clusterInfo libCluster;
// The options of the latest kz_readcluster_ex call, kept here because do_Manager has no parameter
// for them.
int adminOptions = 1;
// The administrator merge state lives for the process.
adminState libAdmins;

// Frees what the record points to, not the record. takeLibRow also calls it on a row that is half
// built, which works because a zeroed record has null pointers and a count of 0.
void freeHostInfo(hostInfo &h)
{
    free(h.hostType);
    free(h.hostModel);
    for (int i = 0; i < h.nRes; i++)
        free(h.resources[i]);
    free(h.resources);
    free(h.windows);
    free(h.busyThreshold);
}

// Works from the inside out: host names before the array that holds them, and every instance's
// contents before the instance array. The entry itself belongs to cConf->sharedRes.
void freeSharedEntry(sharedResEntry &e)
{
    free(e.resourceName);
    for (int i = 0; i < e.nInstances; i++) {
        free(e.instances[i].value);
        for (int j = 0; j < e.instances[i].nHosts; j++)
            free(e.instances[i].hostNames[j]);
        free(e.instances[i].hostNames);
    }
    free(e.instances);
}

// Drops the hosts and shared resources but keeps cConf, which must not be null. The administrators
// are not touched here; releaseLibCluster handles them.
void releaseCConf(void)
{
    for (int i = 0; i < cConf->numHosts; i++)
        freeHostInfo(cConf->hosts[i]);
    free(cConf->hosts);
    cConf->hosts = nullptr;
    cConf->numHosts = 0;
    for (int i = 0; i < cConf->numSharedRes; i++)
        freeSharedEntry(cConf->sharedRes[i]);
    free(cConf->sharedRes);
    cConf->sharedRes = nullptr;
    cConf->numSharedRes = 0;
}

void releaseLibCluster(void)
{
    for (int i = 0; i < libCluster.nAdmins; i++)
        free(libCluster.admins[i]);
    free(libCluster.admins);
    free(libCluster.adminIds);
    free(libCluster.resources);
    free(libCluster.hostTypes);
    free(libCluster.hostModels);
    // Clears the counts along with the freed pointers, so a second call finds nothing to free.
    libCluster = clusterInfo{};
}

// The library's administrators: the cluster record's list, without
// group ids, any number of sections merged, ClusterManager's names first.
int do_Manager(FILE *fp, const char *fileName, int *lineNum, const char *section)
{
    adminPolicy p{};
    p.managerName = "do_Manager";
    p.clusAdminsName = "getClusAdmins";
    p.getAdminsName = "getAdmins";
    p.setAdminsName = "setAdmins";
    p.endAtOnceFails = 1;
    p.clearAfterMerge = 1;
    p.groups = adminOptions;
    // The reader writes through these addresses, so the administrators land straight in
    // libCluster. releaseLibCluster later passes the arrays and each name to free.
    p.count = &libCluster.nAdmins;
    p.ids = &libCluster.adminIds;
    p.names = &libCluster.admins;
    p.state = &libAdmins;
    return readManagerSection(p, fp, fileName, lineNum, section);
}

// A host row of the library: kept as written, with its official name.
int takeLibRow(hostRow *row, int ok, const char *name, const char *model, const char *type, const char *fileName,
               int *lineNum)
{
    static const char fname[] = "do_Hosts";
    // A false ok is treated as a shortage of memory, before the row or its names are looked at.
    if (!ok) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    // The name field holds 255 characters and its terminator.
    if (strlen(name) >= KZ_HOSTNAME_LEN) {
        kz_syslog(LOG_ERR, "%s: %s(%d): too long host name, ignored.", fname, fileName, *lineNum);
        return 0;
    }
    const char *official = getHostOfficialByName_(name);
    if (!official) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host. Ignoring host", fname, fileName,
                  *lineNum, name);
        return 0;
    }
    // The looked-up name is not owned here; a private copy keeps it steady across the equalHost_
    // calls and the building of the row.
    std::string officialName = official;
    for (int i = 0; i < cConf->numHosts; i++) {
        // The comparison uses official names, so a second row that gives an alias of a listed host
        // counts as a redefinition. The first row wins.
        if (equalHost_(cConf->hosts[i].hostName, officialName.c_str())) {
            kz_syslog(LOG_WARNING, "%s: %s(%d): host <%s> redefined, using previous definition", fname, fileName,
                      *lineNum, officialName.c_str());
            return 0;
        }
    }
    // Starts zeroed so that freeHostInfo can release the row whatever stage the building below has
    // reached.
    hostInfo h{};
    bool built = true;
    copyText(h.hostName, sizeof h.hostName, officialName.c_str());
    built = (h.hostType = strdup(type)) && (h.hostModel = strdup(model));
    h.nDisks = row->nDisks;
    if (built && row->nRes > 0) {
        h.resources = static_cast<char **>(calloc(row->nRes, sizeof(char *)));
        built = h.resources != nullptr;
        // nRes also counts a slot whose strdup failed. That slot is null, which free accepts, so
        // freeHostInfo still releases exactly the strings that were copied.
        for (int i = 0; built && i < row->nRes; i++, h.nRes++)
            built = (h.resources[i] = strdup(row->resList[i])) != nullptr;
    }
    if (built && row->windows) {
        std::string text = row->windows;
        // A null result leaves the host without windows; it does not fail the row.
        h.windows = parsewindow(text.data(), fileName, lineNum, "Host");
    }
    h.numIndx = row->numIndx;
    if (built) {
        // At least one element is requested, because calloc may return null for a size of zero and
        // that would look like a shortage of memory.
        h.busyThreshold = static_cast<float *>(calloc(row->numIndx > 0 ? row->numIndx : 1, sizeof(float)));
        built = h.busyThreshold != nullptr;
        if (built)
            memcpy(h.busyThreshold, row->busyThreshold, sizeof(float) * (size_t)row->numIndx);
    }
    h.isServer = (char)row->isServer;
    h.rexPriority = row->rexPri;
    if (!built) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        freeHostInfo(h);
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    // The array grows by one row: a new array, the old rows copied.
    size_t size = sizeof(hostInfo) * (size_t)(cConf->numHosts + 1);
    auto *hosts = static_cast<hostInfo *>(malloc(size));
    if (!hosts) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, "addHost", "malloc", (int)size);
        freeHostInfo(h);
        kzerrno = KZE_NO_MEMORY;
        return 0;
    }
    // The rows are copied with their pointers, so the strings now belong to the new array. Only
    // the old array is freed afterwards, not what its rows point to.
    if (cConf->numHosts > 0)
        memcpy(hosts, cConf->hosts, sizeof(hostInfo) * (size_t)cConf->numHosts);
    hosts[cConf->numHosts] = h;
    free(cConf->hosts);
    cConf->hosts = hosts;
    cConf->numHosts++;
    return 0;
}

int do_Hosts(FILE *fp, const char *fileName, int *lineNum, kzInfo *info)
{
    hostPolicy p{};
    p.reader = "do_Hosts";
    p.info = info;
    p.keysFromDynamicRows = 1;
    p.horizontal = I18N_HORI_NOT_IMPLE;
    p.horizontalWord = 1;
    p.conflictRS = "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define both 'R' and "
                   "'SERVER'. 'R' ignored";
    p.dropRepeatedResource = 1;
    p.absentDisks = 2147483647;
    p.allocName = "do_Hosts";
    // takeLibRow appends each accepted row to cConf->hosts, so cConf must exist before this
    // section is read.
    p.takeRow = takeLibRow;
    return readHostSection(p, fp, fileName, lineNum);
}

// ---------------------------------------------------------------------
// The resource map, kept as written.

int addHostInstance(sharedResEntry *entry, int count, char **words, const char *value)
{
    static const char fname[] = "addHostInstance";
    auto *grown = static_cast<sharedResInstance *>(
        realloc(entry->instances, sizeof(sharedResInstance) * (size_t)(entry->nInstances + 1)));
    if (!grown) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "myrealloc");
        return -1;
    }
    // Stored at once because realloc may have moved the block. If building the instance then
    // fails, there is just a spare slot past nInstances.
    entry->instances = grown;
    sharedResInstance one{};
    one.value = strdup(value ? value : "");
    one.hostNames = static_cast<char **>(calloc(count > 0 ? count : 1, sizeof(char *)));
    bool built = one.value && one.hostNames;
    // nHosts counts a failed slot too, as nRes does in takeLibRow; the clean-up below then frees a
    // null there.
    for (int i = 0; built && i < count; i++, one.nHosts++)
        built = (one.hostNames[i] = strdup(words[i])) != nullptr;
    if (!built) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "putstr_");
        for (int i = 0; i < one.nHosts; i++)
            free(one.hostNames[i]);
        free(one.hostNames);
        free(one.value);
        return -1;
    }
    // The struct copy hands the strings over to the entry, so nothing of the local instance is
    // freed on this path.
    entry->instances[entry->nInstances++] = one;
    return 0;
}

// Creates an entry together with its first instance and returns it, or null on failure. The
// pointer leads into cConf->sharedRes, which the next call may move, so takeLibInstance remembers
// an index instead.
sharedResEntry *addHostResource(const char *name, int count, char **words, const char *value)
{
    static const char fname[] = "addHostResource";
    auto *grown = static_cast<sharedResEntry *>(
        realloc(cConf->sharedRes, sizeof(sharedResEntry) * (size_t)(cConf->numSharedRes + 1)));
    if (!grown) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "myrealloc");
        return nullptr;
    }
    cConf->sharedRes = grown;
    sharedResEntry &e = cConf->sharedRes[cConf->numSharedRes];
    e = sharedResEntry{};
    e.resourceName = strdup(name);
    if (!e.resourceName) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return nullptr;
    }
    if (addHostInstance(&e, count, words, value) < 0) {
        free(e.resourceName);
        return nullptr;
    }
    // Until this point the new entry lies one past the counted ones, so releaseCConf never meets
    // one that is incomplete.
    cConf->numSharedRes++;
    return &e;
}

// The words of a host list; -1 when there is none.
int parseHostList(const char *text, std::vector<std::string> *words)
{
    // Growing the vector or a string throws when memory runs out; the exception is turned into -1
    // here so that it does not pass up through the section reader.
    try {
        std::string t = text ? text : "";
        char *cursor = t.data();
        while (char *w = getNextWord_(&cursor))
            words->emplace_back(w);
    } catch (const std::bad_alloc &) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "parseHostList", "malloc");
        return -1;
    }
    // A list without words also gives -1, so takeLibInstance refuses an instance that names no
    // host.
    return words->empty() ? -1 : (int)words->size();
}

// What takeLibInstance needs from one call to the next while a single location is scanned. It
// lives on the stack of libAddResourceMap and reaches the callback as its untyped argument.
struct mapReading {
    const char *resName;
    const char *fileName;
    int lineNum;
    int entry;      // index in cConf->sharedRes, -1 before the first instance
};

// Callback of scanLocation that stores one instance. It returns 0 even after a failure, so a bad
// instance is logged and dropped without reporting an error for the location.
int takeLibInstance(const locationInstance &one, void *arg)
{
    static const char fname[] = "addResourceMap";
    auto &m = *static_cast<mapReading *>(arg);
    std::vector<std::string> words;
    if (parseHostList(one.words, &words) < 0) {
        kz_syslog(LOG_ERR, "%s: %s(%d): %s(%s) failed; ignoring the instance <%s%s>", fname, m.fileName, m.lineNum,
                  "parseHostList", one.words, one.text, "]");
        return 0;
    }
    // These pointers lead into the strings of words, which must not change from here on.
    // addHostInstance copies the texts, so both vectors may go at the end of the call.
    std::vector<char *> ptrs;
    for (std::string &w : words)
        ptrs.push_back(w.data());
    // The first instance that can be stored creates the entry, and later ones join it. With 3
    // entries present, the new one raises the count to 4 and entry becomes 3. If storing fails,
    // entry stays -1 and the next instance tries to create it.
    if (m.entry < 0) {
        if (!addHostResource(m.resName, (int)ptrs.size(), ptrs.data(), one.value))
            kz_syslog(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s>", fname, m.fileName, m.lineNum,
                      "addResource", one.text);
        else
            m.entry = cConf->numSharedRes - 1;
    } else if (addHostInstance(&cConf->sharedRes[m.entry], (int)ptrs.size(), ptrs.data(), one.value) < 0) {
        kz_syslog(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s>", fname, m.fileName, m.lineNum,
                  "addHostInstance", one.text);
    }
    return 0;
}

int libAddResourceMap(const char *resName, const char *location, const char *fileName, int lineNum)
{
    static const char fname[] = "addResourceMap";
    if (!resName || !location) {
        // A null pointer must not reach %s, so the word NULL is printed in its place.
        kz_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", fname, fileName, lineNum,
                  resName ? resName : "NULL", location ? location : "NULL");
        return -1;
    }
    // A location of just "!" is not scanned: it becomes a single instance with "!" as its only
    // host name and an empty value.
    if (strcmp(location, "!") == 0) {
        char bang[] = "!";
        char *words[] = {bang};
        if (!addHostResource(resName, 1, words, "")) {
            kz_syslog(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s>", fname, fileName, lineNum,
                      "addResource", "!");
            return -1;
        }
        return 0;
    }
    // Starting at -1 means that a location without a usable instance adds no resource at all.
    mapReading m{resName, fileName, lineNum, -1};
    return scanLocation(fname, resName, location, fileName, lineNum, 1, takeLibInstance, &m);
}

// Fits libAddResourceMap to the signature of the policy's addMap; the last argument is not used.
int libMapRow(const char *name, const char *location, const char *fileName, int lineNum, int)
{
    return libAddResourceMap(name, location, fileName, lineNum);
}

int doResourceMap(FILE *fp, const char *fileName, int *lineNum, const kzInfo &info)
{
    mapPolicy p{};
    p.reader = "doResourceMap";
    p.horizontal = I18N_HORI_NOT_IMPLE;
    p.horizontalWord = 1;
    // This is the caller's own table in its own order, whereas do_Hosts is given the copy that
    // dynamicFirst rearranged.
    p.info = &info;
    p.addMap = libMapRow;
    return readMapSection(p, fp, fileName, lineNum);
}

// A copy of 'info' whose table lists the dynamic rows first, in their
// order, then the others.
bool dynamicFirst(const kzInfo &info, kzInfo *work)
{
    *work = info;
    // The copy gets a table of its own, so info's rows keep their order. The caller has to free
    // work->resTable, and only that.
    work->resTable = static_cast<resourceItem *>(calloc(info.nRes > 0 ? info.nRes : 1, sizeof(resourceItem)));
    if (!work->resTable)
        return false;
    int n = 0;
    // Pass 0 takes the dynamic rows and pass 1 the others, each in table order: static A, dynamic
    // B, static C, dynamic D become B, D, A, C. The nth key that initkeylist takes from such a
    // table is then also its row n.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < info.nRes; i++)
            if (((info.resTable[i].flags & RESOURCE_FLAG_DYNAMIC) != 0) == (pass == 0))
                work->resTable[n++] = info.resTable[i];
    return true;
}

}  // namespace

// Returns the library's own record, valid until the next read, or null for a null argument, a file
// that cannot be opened or a shortage of memory. Faulty sections are logged, and even a file
// without hosts gives a record, so callers that need hosts must check numHosts.
extern "C" clusterFileInfo *kz_readcluster_ex(const char *fileName, kzInfo *info, int options)
{
    static const char fname[] = "kz_readcluster";
    kzerrno = 0;
    if (!fileName) {
        kz_syslog(LOG_ERR, "%s: filename is NULL", fname);
        kzerrno = KZE_CONF_FILE;
        return nullptr;
    }
    if (!info) {
        kz_syslog(LOG_ERR, "%s: QMX information is NULL", fname);
        kzerrno = KZE_CONF_FILE;
        return nullptr;
    }
    // The old results go before the file is opened, so after a failed open the record is empty
    // rather than out of date.
    if (cConf) {
        releaseCConf();
    } else {
        cConf = static_cast<clusterFileInfo *>(calloc(1, sizeof(clusterFileInfo)));
        if (!cConf) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            kzerrno = KZE_NO_MEMORY;
            return nullptr;
        }
    }
    releaseLibCluster();
    cConf->cluster = &libCluster;
    kzInfo work;
    if (!dynamicFirst(*info, &work)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    FILE *fp = fopen(fileName, "r");
    if (!fp) {
        kz_syslog(LOG_INFO, I18N_FUNC_S_FAIL, fname, "fopen", fileName);
        free(work.resTable);
        kzerrno = KZE_CONF_FILE;
        return nullptr;
    }
    // Has to be set before the loop, because do_Manager reads it when it meets a section of
    // administrators.
    adminOptions = options;
    int managers = 0, admins = 0;
    int lineNum = 0;
    char *begin;
    while ((begin = getBeginLine(fp, &lineNum)) != nullptr) {
        char *cursor = begin;
        char *wordp = getNextWord_(&cursor);
        if (!wordp) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section", "kz_readclusterfname",
                      fileName, lineNum);
            doSkipSection(fp, &lineNum, fileName, "unknown");
            continue;
        }
        // Copied because wordp leads into a line that is not owned here, while doSkipSection still
        // needs the name as it reads further lines.
        std::string word = wordp;
        const char *w = word.c_str();
        if (strcasecmp(w, "clustermanager") == 0 || strcasecmp(w, "clusteradmins") == 0) {
            bool manager = strcasecmp(w, "clustermanager") == 0;
            int &seen = manager ? managers : admins;
            // Tests the count before raising it: the first section of a kind is read and later
            // ones are skipped. The two kinds are counted apart, so one of each may appear.
            if (seen++) {
                kz_syslog(LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", fname, fileName,
                          lineNum, w);
                doSkipSection(fp, &lineNum, fileName, w);
                continue;
            }
            // The result does not steer the loop: after a section that fails, the ones that follow
            // are still read.
            do_Manager(fp, fileName, &lineNum, manager ? "clustermanager" : "clusteradmins");
        } else if (strcasecmp(w, "parameters") == 0 || strcasecmp(w, "remoteclusters") == 0) {
            // These sections are not read here, and getBeginLine passes over their lines while it
            // looks for the next Begin.
            continue;
        } else if (strcasecmp(w, "host") == 0) {
            do_Hosts(fp, fileName, &lineNum, &work);
        } else if (strcasecmp(w, "resourcemap") == 0) {
            doResourceMap(fp, fileName, &lineNum, *info);
        } else {
            kz_syslog(LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", fname, fileName, lineNum, w);
            doSkipSection(fp, &lineNum, fileName, w);
        }
    }
    fclose(fp);
    free(work.resTable);
    if (cConf->numHosts == 0)
        kz_syslog(LOG_ERR, "%s: %s(%d): No hosts configured.", fname, fileName, lineNum);
    return cConf;
}

// Reads with options 1, the value that adminOptions also starts with.
extern "C" clusterFileInfo *kz_readcluster(const char *fileName, kzInfo *info)
{
    return kz_readcluster_ex(fileName, info, 1);
}

// Prepares a key list whose leading slots carry the names of the load indices. Old values are
// dropped without being freed, so a list that still holds some must go through freekeyval first.
extern "C" void initkeylist(keylist *keys, int numIndx, int clearCount, kzInfo *info)
{
    // The filler is an empty string, not null, because freekeyval takes a null key for the end of
    // the list.
    for (int i = 0; i < numIndx - 1; i++)
        keys[i].key = "";
    for (int i = 0; i < clearCount; i++) {
        keys[i].value = nullptr;
        keys[i].position = 0;
    }
    int n = 0;
    if (info) {
        // The keys borrow the table's names instead of copying them, so those names must outlive
        // the list. The bound on n keeps a table with more dynamic rows from running past the
        // index slots.
        for (int i = 0; i < info->nRes && n < numIndx; i++)
            if (info->resTable[i].flags & RESOURCE_FLAG_DYNAMIC)
                keys[n++].key = info->resTable[i].name;
    } else {
        for (int i = 0; i < NBUILTINRES && n < numIndx; i++)
            if (i < 11)   // the built-in load indices are the dynamic built-in rows
                keys[n++].key = builtInResName(i);
    }
}

extern "C" void freekeyval(keylist *keys)
{
    // The list must end with a null key; a null list is accepted. Only the values are owned and
    // freed, and clearing them lets the same list take the next line.
    for (keylist *k = keys; k && k->key; k++) {
        free(k->value);
        k->value = nullptr;
    }
}

// Tries the clusters in the order given and returns the first whose file lists this host. The
// result is the caller's own pointer from clusterNames, not a copy; null means that none matched
// or that the directory or local host name could not be had.
extern "C" char *getmyclustername(char **clusterNames, int numClusters, kzInfo *info)
{
    static const char fname[] = "getmyclustername";
    kzInfo builtIn{};
    resourceItem builtInRows[NBUILTINRES];
    // Without info the built-in rows stand in. They are on the stack and live until the function
    // returns, so there is nothing to free.
    if (!info) {
        builtIn.resTable = builtInRows;
        fillBuiltInRows(&builtIn);
        info = &builtIn;
    }
    if (initenv_(nullptr, nullptr) < 0 || !genParams_[GP_QMX_CONFDIR].value)
        return nullptr;
    std::string confDir = genParams_[GP_QMX_CONFDIR].value;
    const char *me = kz_getmyhostname();
    if (!me)
        return nullptr;
    std::string myName = me;
    for (int c = 0; c < numClusters; c++) {
        const char *cluster = clusterNames[c];
        // The path is built with a bound; a name that would leave the
        // directory is no cluster name.
        if (!cluster || strchr(cluster, '/') || strlen(cluster) >= MAXKZNAMELEN)
            continue;
        char path[4096];
        // snprintf returns the length it needed, so a result of at least the buffer size means the
        // path was cut and could name another file. Directory "/conf" and cluster "c1" give
        // "/conf/qmx.cluster.c1".
        if (snprintf(path, sizeof path, "%s/qmx.cluster.%s", confDir.c_str(), cluster) >= (int)sizeof path)
            continue;
        kz_syslog(LOG_DEBUG, "getmyclustername: searching cluster files ...");
        FILE *fp = fopen(path, "r");
        if (!fp) {
            // A file that cannot be opened only rules out its own cluster; the search goes on with
            // the next name.
            kz_syslog(LOG_ERR, "%s: Can't open file <%s>, ignored.", fname, path);
            kzerrno = KZE_CONF_FILE;
            continue;
        }
        localHostPolicy p{};
        p.reader = fname;
        p.info = info;
        p.keysFromDynamicRows = 1;
        p.unnamed = "%s: %s(%d): Section name expected after Begin; section ignored.";
        p.eofSection = "Host";
        p.horizontal = I18N_HORI_NOT_IMPLE;
        p.horizontalWord = 1;
        p.noHostName = "%s: %s(%d): key HOSTNAME is missing in section host, section ignored";
        p.badRow = "%s: %s(%d): values do not match keys for section Host, section ignored";
        p.badRowEndsSection = 1;
        bool here = findLocalHost(p, fp, path, myName.c_str(), true) > 0;
        if (here)
            kz_syslog(LOG_DEBUG, "%s: local host %s belongs to cluster %s", fname, myName.c_str(), cluster);
        // Closed before the result is acted on, so neither the return nor the next turn leaves the
        // file open.
        fclose(fp);
        if (here)
            return clusterNames[c];
        kz_syslog(LOG_DEBUG, "getmyclustername: Local host %s not defined in cluster file %s", myName.c_str(), path);
    }
    kz_syslog(LOG_ERR, "%s: unable to find the cluster file containing local host %s", fname, myName.c_str());
    return nullptr;
}

// Goes further than a new read, which keeps the records: sConf and cConf are freed as well, so
// pointers obtained from kz_readshared and kz_readcluster are dangling afterwards.
void kzResetConfReaders(void)
{
    // freeSharedClusters dereferences sConf, hence the test; the null left behind makes the next
    // read allocate a new record.
    if (sConf) {
        freeSharedClusters();
        free(sConf);
        sConf = nullptr;
    }
    free(kzinfo.resTable);
    kzinfo = kzInfo{};
    kzTableRows = 0;
    if (cConf) {
        releaseCConf();
        free(cConf);
        cConf = nullptr;
    }
    releaseLibCluster();
    // The merge state is separate from libCluster, so releasing the cluster record does not reach
    // it.
    resetAdminState(&libAdmins);
    adminOptions = 1;
}
