// The cluster files: which cluster the local host belongs to, the own
// cluster file's sections (administrators, parameters, remote clusters;
// the Host and ResourceMap sections have readers of their own), the
// completion of the own records, and the classes of every cluster.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "intlib/window.h"
#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/words.h"
#include "voq/conf.h"
#include "voq/control.h"
#include "voq/index.h"
#include "voq/internal.h"
#include "voq/misc.h"
#include "voq/voq.h"

// Filled by setMyClusterName, and the key with which readCluster finds the own cluster's record,
// so the first must have run before the second. Empty until a cluster file names the local host.
char myClusterName[MAXKZNAMELEN];

// Length of the three parallel arrays below: entry i of each describes the same administrator. The
// arrays and the name strings come from malloc and are owned here. Entry 0 has a special role, as
// readCluster makes it the cluster's manager.
int nClusAdmins = 0;
int *clusAdminIds = nullptr;
int *clusAdminGids = nullptr;
char **clusAdminNames = nullptr;

// The exchange interval is kept at or above sampleIntvl: doclparams raises it after reading a
// non-empty Parameters section that breaks this. The start values here are repeated in
// resetClusterFileState, so a change must be made in both places.
float exchIntvl = 15.0f;
float sampleIntvl = 5.0f;
int probeTimeout = 2;
int16_t hostInactivityLimit = 5;
int16_t masterInactivityLimit = 2;
int16_t retryLimit = 2;
int16_t keepTime = 2;
// Derived rather than configured: doclparams computes it from the exchange interval when
// EXINTERVAL is given and the interval in force is below 15. Otherwise the value stays.
int16_t dokInactivityLimit = 9;

namespace {

// The model stores these limits in 16 bits.
const long LIMIT16 = 32767;

// getClusAdmins' merge state for the life of the process, and getAdmins'
// result, replaced by its next call.
adminState daemonAdmins;

// The daemon's administrators: the process-wide lists with group ids;
// at most one ClusterManager and one ClusterAdmins section merged.
adminPolicy daemonAdminPolicy(void)
{
    // Value-initialised, so a policy member that is not set below is zero or null.
    adminPolicy p{};
    p.managerName = "domanager()";
    p.clusAdminsName = "getClusAdmins()";
    p.getAdminsName = "getAdmins()";
    p.setAdminsName = "setAdmins()";
    p.limitSections = 1;
    p.groups = 1;
    // The policy carries the addresses of the process-wide lists, not their values. A policy built
    // for one call therefore works on the current lists, even after singleAdmin has replaced the
    // arrays.
    p.count = &nClusAdmins;
    p.ids = &clusAdminIds;
    p.gids = &clusAdminGids;
    p.names = &clusAdminNames;
    p.state = &daemonAdmins;
    return p;
}

// Joins the configuration directory and the cluster name: with directory /conf and cluster c1 the
// result is /conf/qmx.cluster.c1. A null directory or name counts as empty, because building a
// std::string from a null pointer is undefined.
std::string clusterPath(const char *clusterName)
{
    const char *confDir = voqParams[VP_QMX_CONFDIR].value;
    return std::string(confDir ? confDir : "") + "/qmx.cluster." + (clusterName ? clusterName : "");
}

void freeKeys(keylist *keys)
{
    // The array ends at the entry whose key is null. Only the values are freed; the keys are
    // string literals in the callers. Setting each value to null makes a second call harmless.
    for (keylist *k = keys; k->key; k++) {
        free(k->value);
        k->value = nullptr;
    }
}

void freeAdminArrays(int count, int *ids, int *gids, char **names)
{
    // The test of names inside the loop condition lets a null array through with any count; free
    // itself accepts null for the arrays.
    for (int i = 0; names && i < count; i++)
        free(names[i]);
    free(names);
    free(ids);
    free(gids);
}

// Replaces the process-wide administrators by one user; 0 or -1.
int singleAdmin(int uid, int gid, const char *name)
{
    // All four allocations are made before the current lists are touched, so a failure returns -1
    // with the old administrators still in force.
    int *ids = static_cast<int *>(malloc(sizeof(int)));
    int *gids = static_cast<int *>(malloc(sizeof(int)));
    char **names = static_cast<char **>(malloc(sizeof(char *)));
    char *copy = strdup(name);
    if (!ids || !gids || !names || !copy) {
        free(ids);
        free(gids);
        free(names);
        free(copy);
        return -1;
    }
    ids[0] = uid;
    gids[0] = gid;
    names[0] = copy;
    // The old lists go only after the name has been copied, so the name passed in may even point
    // into them.
    freeAdminArrays(nClusAdmins, clusAdminIds, clusAdminGids, clusAdminNames);
    nClusAdmins = 1;
    clusAdminIds = ids;
    clusAdminGids = gids;
    clusAdminNames = names;
    return 0;
}

// An integer value of a Parameters key within [low, high].
bool intIn(const char *text, long low, long high, long *out)
{
    // On refusal *out is left alone, so callers can keep their previous setting. Both bounds are
    // accepted values.
    if (!isint_(text))
        return false;
    long v = strtol(text, nullptr, 10);
    if (v < low || v > high)
        return false;
    *out = v;
    return true;
}

int countBits(const int *words, int nWords)
{
    // Counts the set bits over all words: for the words 5 and 1 the result is 2 + 1 = 3. The cast
    // makes a word with its top bit set count as a plain bit pattern.
    int n = 0;
    for (int w = 0; w < nWords; w++)
        n += __builtin_popcount((unsigned)words[w]);
    return n;
}

}  // namespace

namespace {

// The daemon's search of the cluster files for the local host: every
// problem is a configuration error.
localHostPolicy localHostSearch(void)
{
    localHostPolicy p{};
    p.reader = "setMyClusterName()";
    p.info = &allInfo;
    p.unnamed = "%s: %s(%d): Keyword expected after Begin. Ignoring section";
    p.eofSection = "host";
    p.horizontal = "%s: %s(%d): horizontal host section not implemented yet, use vertical format: section ignored";
    p.noHostName = "%s: %s(%d): key HOSTNAME_ is missing in section host, section ignored";
    p.badRow = "%s: %s(%d): values do not match keys for section Host, record ignored";
    p.markError = markCheckError;
    return p;
}

}  // namespace

// Finds the cluster whose file lists the local host and stores its name in myClusterName. The
// first match in the order of targetClusterList wins; without a match the daemon exits.
void setMyClusterName(void)
{
    static const char fname[] = "setMyClusterName()";
    const char *me = kz_getmyhostname();
    if (!me) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_MM, fname, "kz_getmyhostname");
        voq_Exit(fname);
    }
    std::string local = me;
    bool found = false;
    std::string foundIn;
    myClusterName[0] = '\0';

    // The walk goes on after a match, so that a second cluster file naming the same host is
    // noticed and reported.
    for (clusterNode *c = targetClusterList; c; c = c->next) {
        kz_syslog(LOG_DEBUG, "setMyClusterName: searching cluster files ...");
        std::string path = clusterPath(c->clName);
        const char *file = path.c_str();
        FILE *fp = confOpen(file, "r");
        if (!fp) {
            // A file that cannot be opened is passed over. It is logged only while the host is
            // still unplaced and farlinkServersSet is not set; a cluster file needed for the local
            // host then shows up as the failed search after the loop.
            if (!found && !farlinkServersSet)
                kz_syslog(LOG_ERR, I18N_CANNOT_OPEN, fname, file);
            continue;
        }
        int lineNum = findLocalHost(localHostSearch(), fp, file, local.c_str(), !found);
        // A positive result is the line of the host's entry, which the message about a double
        // definition prints.
        bool here = lineNum > 0;
        if (here && !found) {
            kz_syslog(LOG_DEBUG, "setMyClusterName: local host %s belongs to cluster %s", local.c_str(), c->clName);
            strncpy(myClusterName, c->clName, sizeof myClusterName - 1);
            // strncpy writes no terminator when the name fills the buffer, so the last byte is set
            // by hand.
            myClusterName[sizeof myClusterName - 1] = '\0';
            found = true;
            foundIn = c->clName;
        } else if (here && foundIn != c->clName) {
            kz_syslog(LOG_ERR,
                      "%s: %s(%d): local host %s defined in more than one cluster file. Previous definition "
                      "was in qmx.cluster.%s, ignoring current definition",
                      fname, file, lineNum, local.c_str(), foundIn.c_str());
            // The first definition stays in force and the daemon goes on; only the check result
            // records the problem.
            voq_CheckError = -2;
        }
        fclose(fp);
        if (!here && !found)
            kz_syslog(LOG_DEBUG, "setMyClusterName: Local host %s not defined in cluster file %s", local.c_str(), file);
    }

    if (!found) {
        kz_syslog(LOG_ERR, "%s: unable to find the cluster file containing local host %s", fname, local.c_str());
        voq_Exit(fname);
    }
}

// Builds the own cluster's record in a fixed order: cluster file, index names, local host, its
// windows and status, administrators, and last the status flags. Most failures end in voq_Exit; in
// check mode an unconfigured local host gives -1 instead, and a client-only one is marked and
// accepted.
int readCluster(int checkMode)
{
    static const char fname[] = "readCluster()";
    // Must be set before readCluster2 runs: that function takes the administrator sections only
    // for the cluster equal to myClusterPtr, and doclparams keeps EVOQARGS only when the pointer
    // is set.
    myClusterPtr = findCluster(targetClusterList, myClusterName);
    if (!myClusterPtr) {
        kz_syslog(LOG_ERR, "My cluster name %s is not configured in qmx.shared", myClusterName);
        voq_Exit(fname);
    }
    clusterNode *cl = myClusterPtr;

    if (readCluster2(cl) < 0)
        voq_Exit(fname);

    // The names are taken after the shared resources have left the load
    // indices, so that they match the index numbers other clusters see.
    int numIndx = allInfo.numIndx;
    // One slot more than there are indices, zeroed by calloc, so a null pointer ends the list. The
    // loop condition guards against a failed allocation, which is reported after the loop.
    cl->indexNames = static_cast<char **>(calloc(numIndx + 1, sizeof(char *)));
    for (int i = 0; cl->indexNames && i < numIndx; i++) {
        // An index beyond li_len, or one without a name, gets an allocated empty string. Every
        // slot below numIndx is thus non-null and keeps its index position.
        cl->indexNames[i] = strdup(i < li_len && li[i].name ? li[i].name : "");
        if (!cl->indexNames[i]) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "calloc");
            voq_Exit(fname);
        }
    }
    if (!cl->indexNames) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "calloc");
        voq_Exit(fname);
    }

    initSharedResBitMaps();

    const char *me = kz_getmyhostname();
    if (!me) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_MM, fname, "kz_getmyhostname");
        voq_Exit(fname);
    }
    // Servers are searched first. The client list is consulted only to tell a client-only host
    // from one that is not configured at all.
    myHostPtr = findHostbyList(cl->hostList, me);
    if (!myHostPtr) {
        if (hostNode *client = findHostbyList(cl->clientList, me)) {
            kz_syslog(LOG_ERR,
                      "%s: Local host %s is configured as client-only in file qmx.cluster.%s; VOQ will not run on "
                      "a client-only host",
                      fname, me, cl->clName);
            if (!checkMode)
                voq_Exit(fname);
            // The check goes on, and reports what the daemon would refuse.
            voq_CheckError = -2;
            // In check mode the client's record stands in for the server's, since the steps below
            // write through myHostPtr.
            myHostPtr = client;
        } else {
            kz_syslog(LOG_ERR, "%s: Local host %s not configured in Host section of file qmx.cluster.%s", fname, me,
                      cl->clName);
            if (checkMode)
                return -1;
            voq_Exit(fname);
        }
    }

    // Slots 1 to 7 are used, not slot 0. Only a host without a window on any day is filled in
    // below; a single configured day leaves the other days empty.
    bool anyWindow = false;
    for (int d = 1; d <= 7; d++)
        anyWindow = anyWindow || myHostPtr->dayWindows[d];
    if (!anyWindow)
        for (int d = 1; d <= 7; d++)
            insertW(&myHostPtr->dayWindows[d], -1.0f, 25.0f);

    // The status array holds word 0 and then one bit per load index: 11 indices need 11 / 32 + 2 =
    // 2 words, 40 need 3. The array must have been allocated with at least this size.
    memset(myHostPtr->status, 0, (numIndx / 32 + 2) * sizeof(int));
    checkHostWd();

    // Runs after the whole file has been read, when no section has supplied an administrator. The
    // default is needed because entry 0 of the lists is read below without a further test.
    if (nClusAdmins == 0) {
        kz_syslog(LOG_ERR,
                  "%s: No QMX managers are specified in file qmx.cluster.%s, default cluster manager is root.",
                  fname, cl->clName);
        // The name for user id 0 is looked up, as it need not be root; the literal is used when
        // the lookup yields nothing.
        struct passwd *pw = kzUserDb.getpwuid(0);
        if (singleAdmin(0, 0, pw && pw->pw_name ? pw->pw_name : "root") < 0) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            voq_Exit(fname);
        }
    }

    // Assigned rather than added, and after the file was read: doclusters clears
    // CLUS_STAT_CONFIGURED on every cluster in the list, the own one included, and this sets it
    // again.
    cl->status = CLUS_STAT_OK | CLUS_STAT_CONFIGURED | CLUS_STAT_INFO | CLUS_STAT_RECV_FROM | CLUS_STAT_SEND_TO;
    // The record shares the process-wide arrays and strings instead of copying them. Code that
    // replaces or frees those lists later must also renew these pointers.
    cl->managerName = clusAdminNames[0];
    cl->managerId = clusAdminIds[0];
    cl->nAdmins = nClusAdmins;
    cl->adminIds = clusAdminIds;
    cl->adminNames = clusAdminNames;
    return 0;
}

// Parses one cluster file section by section. Errors come in two grades: those that only set
// voq_CheckError, after which the file still counts as read, and fatal ones, which make the result
// -1 once the end of the file is reached.
int readCluster2(clusterNode *cluster)
{
    static const char fname[] = "readCluster2()";
    std::string path = clusterPath(cluster->clName);
    const char *file = path.c_str();
    if (configCheckSum(file, &cluster->checkSum) < 0)
        return -1;
    FILE *fp = confOpen(file, "r");
    if (!fp) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "confOpen", file);
        return -1;
    }

    bool adminRead = false;
    // A fatal section does not stop the loop, so the sections after it are still read and their
    // problems logged in the same run.
    bool fatal = false;
    int lineNum = 0;
    char *begin;
    while ((begin = getBeginLine(fp, &lineNum)) != nullptr) {
        char *cursor = begin;
        char *wordp = getNextWord_(&cursor);
        if (!wordp) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section", fname, file, lineNum);
            voq_CheckError = -2;
            doSkipSection(fp, &lineNum, file, "unknown");
            continue;
        }
        // The word is copied because the section readers fetch further lines while w is still
        // needed for their arguments and the messages.
        std::string word = wordp;
        const char *w = word.c_str();
        if (strcasecmp(w, "clustermanager") == 0 || strcasecmp(w, "clusteradmins") == 0) {
            // Administrators are taken from the own cluster's file alone; in another cluster's
            // file the section is skipped.
            if (cluster != myClusterPtr) {
                doSkipSection(fp, &lineNum, file, w);
            } else if (adminRead) {
                kz_syslog(LOG_ERR,
                          "%s: section <clustermanager> and <clusteradmins> cannot be configured in the same time, "
                          "ignoring the second section <%s>",
                          fname, w);
            } else if (domanager(fp, file, &lineNum,
                                 strcasecmp(w, "clustermanager") == 0 ? "clustermanager" : "clusteradmins") == 0) {
                // Shared by both section names, so whichever comes first supplies the
                // administrators and a later one of either name is ignored.
                adminRead = true;
            } else {
                fatal = true;
            }
        } else if (strcasecmp(w, "parameters") == 0) {
            // A failure in Parameters or RemoteClusters only marks the check, as the defaults
            // remain usable. A failure in Host or ResourceMap is fatal.
            if (doclparams(fp, file, &lineNum) < 0)
                voq_CheckError = -2;
        } else if (strcasecmp(w, "remoteclusters") == 0) {
            if (doclusters(fp, file, &lineNum) < 0)
                voq_CheckError = -2;
        } else if (strcasecmp(w, "host") == 0) {
            if (dohosts(fp, cluster, file, &lineNum) < 0)
                fatal = true;
            // Installed once a Host section has been through dohosts, because the function answers
            // from the host lists of the own cluster.
            getHostAttribFuncP = getHostAttribVoq;
        } else if (strcasecmp(w, "resourcemap") == 0) {
            if (doresourcemap(fp, file, &lineNum) < 0)
                fatal = true;
        } else {
            kz_syslog(LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", fname, file, lineNum, w);
            voq_CheckError = -2;
            doSkipSection(fp, &lineNum, file, w);
        }
    }
    fclose(fp);

    // Tested before the fatal flag, so a file without a usable host is reported as such even when
    // a section has failed too.
    if (!cluster->hostList) {
        kz_syslog(LOG_ERR, "%s: %s(%d): No hosts configured for cluster %s", fname, file, lineNum, cluster->clName);
        return -1;
    }
    if (fatal)
        return -1;
    adjIndx();
    updateRunEvoq();
    return 0;
}

// In debug modes 1 and 2 the section's content is ignored and the invoking user becomes the only
// administrator. Otherwise the section is read under the daemon's policy. A result of -1 is fatal
// to readCluster2.
int domanager(FILE *fp, const char *fileName, int *lineNum, const char *section)
{
    static const char fname[] = "domanager()";
    if (voq_debug == 1 || voq_debug == 2) {
        uid_t uid = getuid();
        struct passwd *pw = kzUserDb.getpwuid(uid);
        if (!pw || !pw->pw_name) {
            kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, fname, "getpwuid", (int)uid);
            return -1;
        }
        std::string name = pw->pw_name;
        if (singleAdmin((int)uid, (int)getgid(), name.c_str()) < 0) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            return -1;
        }
        // The section's lines must still be consumed, so that the caller goes on with the section
        // after it.
        doSkipSection(fp, lineNum, fileName, section);
        if (voq_CheckMode)
            kz_syslog(LOG_ERR, "%s: %s(%d): The cluster manager is the invoker <%s> in debug mode", fname, fileName,
                      *lineNum, name.c_str());
        return 0;
    }

    return readManagerSection(daemonAdminPolicy(), fp, fileName, lineNum, section);
}

// This and the next two functions each build a new policy, yet work on common state, since each
// policy points to the same daemonAdmins and the same lists.
int getClusAdmins(char *names, const char *fileName, int *lineNum, const char *section)
{
    return mergeClusAdmins(daemonAdminPolicy(), names, fileName, lineNum, section);
}

adminList *getAdmins(char *names, const char *fileName, int *lineNum, const char *section)
{
    return readAdmins(daemonAdminPolicy(), names, fileName, lineNum, section);
}

int setAdmins(adminList *list, int mode)
{
    return mergeAdmins(daemonAdminPolicy(), list, mode);
}

// Each key is judged on its own: a bad value is refused while the others still take effect. A
// result of -1 means that the section's format, its end or an allocation failed, and readCluster2
// then only marks the check.
int doclparams(FILE *fp, const char *fileName, int *lineNum)
{
    static const char fname[] = "doclparams()";
    static const char section[] = "parameters";
    // The enumerators index keys[] and must stand in the same order as its entries; a new
    // parameter needs a place in both.
    enum { EXINTERVAL, EVOQARGS, PROBE_TIMEOUT, EVOQ_POLL_INTERVAL, HOST_INACTIVITY_LIMIT,
           MASTER_INACTIVITY_LIMIT, RETRY_LIMIT, ADJUST_DURATION, CLUSTER_CACHE_INTERVAL };
    keylist keys[] = {{"EXINTERVAL", nullptr, -1},
                      {"EVOQARGS", nullptr, -1},
                      {"PROBE_TIMEOUT", nullptr, -1},
                      {"EVOQ_POLL_INTERVAL", nullptr, -1},
                      {"HOST_INACTIVITY_LIMIT", nullptr, -1},
                      {"MASTER_INACTIVITY_LIMIT", nullptr, -1},
                      {"RETRY_LIMIT", nullptr, -1},
                      {"ADJUST_DURATION", nullptr, -1},
                      {"CLUSTER_CACHE_INTERVAL", nullptr, -1},
                      {nullptr, nullptr, -1}};
    // Frees the values on every way out of the function, the early returns included.
    struct Release {
        keylist *k;
        ~Release() { freeKeys(k); }
    } release{keys};

    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum, section);
        return -1;
    }
    // An empty section is valid and leaves all settings as they are.
    if (isSectionEnd(line, fileName, lineNum, section))
        return 0;
    // The first line decides the format: this section takes key = value lines, while
    // RemoteClusters takes a header line with rows below it.
    if (!strchr(line, '=')) {
        kz_syslog(LOG_ERR, "%s: %s(%d): vertical section not supported, ignoring section", fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    if (readHvalues(keys, line, fp, fileName, lineNum, 0, section) < 0)
        return -1;

    // The line reached after the whole section was read. Every refusal below quotes it, as the key
    // list does not record the line of each value.
    int at = *lineNum;
    long n = 0;
    // A refused value is logged and marked; the variable keeps its value.
    auto refuse = [&](const char *format, const char *value) {
        kz_syslog(LOG_ERR, format, fname, fileName, at, value);
        voq_CheckError = -2;
    };
    if (const char *v = keys[EXINTERVAL].value) {
        // An interval whose execution-server limit (180 / interval) would
        // not fit the limit's 16 bits is refused too.
        double x = isanumber_(v) ? atof(v) : 0.0;
        // Text that is not a number became 0 and fails the first test. For short intervals the
        // quotient decides: 0.006 gives 30000 and is accepted, 0.005 gives 36000 and is refused.
        // From 15 up the quotient is at most 12 and needs no test.
        if (x >= 0.001 && (x >= 15.0 || 180.0 / x <= LIMIT16))
            exchIntvl = (float)x;
        else
            refuse("%s: %s(%d): Invalid exchange interval in section parameters: %s. Ignoring.", v);
    }
    if (const char *v = keys[EVOQARGS].value) {
        // Copied before the old string is freed, so a failed allocation leaves the previous
        // arguments in place. That failure also ends the function, and the keys below are not
        // applied.
        char *copy = strdup(v);
        if (!copy) {
            kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "malloc", v);
            return -1;
        }
        if (myClusterPtr) {
            free(myClusterPtr->evoqArgs);
            myClusterPtr->evoqArgs = copy;
        } else {
            // Without an own cluster record there is nowhere to keep the arguments, so the copy is
            // dropped.
            free(copy);
        }
    }
    if (const char *v = keys[PROBE_TIMEOUT].value) {
        if (intIn(v, 0, 2147483647L, &n))
            probeTimeout = (int)n;
        else
            refuse("%s: %s(%d): Invalid probe timeout value in section parameters: %s. Ignoring.", v);
    }
    if (const char *v = keys[EVOQ_POLL_INTERVAL].value) {
        double x = isanumber_(v) ? atof(v) : 0.0;
        if (x >= 0.001 && x <= 5.0)
            sampleIntvl = (float)x;
        else
            refuse("%s: %s(%d): Invalid sample interval in section parameters: %s. Must be between 0.001 and 5. "
                   "Ignoring.",
                   v);
    }
    // The limits kept in 16 bits: a value above 32767 is refused.
    const struct {
        int key;
        // Lowest value accepted: 2 for the host limit, 0 for the other three. The upper bound is
        // LIMIT16 for all, so the narrowing cast in the loop below cannot change a value.
        long min;
        int16_t *target;
        const char *message;
    } limits[] = {
        {HOST_INACTIVITY_LIMIT, 2, &hostInactivityLimit,
         "%s: %s(%d): Invalid host inactivity limit in section parameters: %s. Ignoring."},
        {MASTER_INACTIVITY_LIMIT, 0, &masterInactivityLimit,
         "%s: %s(%d): Invalid master inactivity limit in section parameters: %s. Ignoring."},
        {RETRY_LIMIT, 0, &retryLimit, "%s: %s(%d): Invalid retry limit in section parameters: %s. Ignoring."},
        {ADJUST_DURATION, 0, &keepTime,
         "%s: %s(%d): Invalid load adjust duration in section parameters: %s. Ignoring."},
    };
    for (const auto &limit : limits) {
        if (const char *v = keys[limit.key].value) {
            if (intIn(v, limit.min, LIMIT16, &n))
                *limit.target = (int16_t)n;
            else
                refuse(limit.message, v);
        }
    }
    if (const char *v = keys[CLUSTER_CACHE_INTERVAL].value) {
        if (intIn(v, 0, 2147483647L, &n)) {
            // Sets every cluster, so the order of sections in the file matters: a CACHE_INTERVAL
            // in a later RemoteClusters section overrides this for its cluster, while one read
            // earlier is overwritten here.
            for (clusterNode *c = targetClusterList; c; c = c->next)
                c->cacheInterval = (int)n;
        } else {
            refuse("%s: %s(%d): Invalid intercluster cache interval in section parameters: %s. Ignoring.", v);
        }
    }
    // Uses the interval in force, which is the earlier one if the given value was refused. The
    // fraction is cut off: 10 gives 18, and 7 gives 25.
    if (keys[EXINTERVAL].value && exchIntvl < 15.0f)
        dokInactivityLimit = (int16_t)(180.0f / exchIntvl);
    // Checked after both keys have been applied, since either can break the rule. With EXINTERVAL
    // 2 and the sample interval left at 5, the exchange interval becomes 5; the sample interval
    // itself is not changed.
    if (exchIntvl < sampleIntvl) {
        kz_syslog(LOG_ERR,
                  "%s: Exchange interval must be greater than or equal to sampling interval. Setting exchange and "
                  "sample interval to %f.",
                  fname, (double)sampleIntvl);
        exchIntvl = sampleIntvl;
    }
    return 0;
}

// Reads a table: a header line with the keys, then one row per remote cluster, whose flags and
// cache interval go into its existing record. No cluster is created here; a row with an unknown
// name is marked and skipped.
int doclusters(FILE *fp, const char *fileName, int *lineNum)
{
    static const char fname[] = "doclusters()";
    static const char section[] = "remoteclusters";
    // Indexes into keys[], so the order of the two must match.
    enum { CLUSTERNAME, EQUIV, CACHE_INTERVAL, RECV_FROM };
    keylist keys[] = {{"CLUSTERNAME", nullptr, -1},
                      {"EQUIV", nullptr, -1},
                      {"CACHE_INTERVAL", nullptr, -1},
                      {"RECV_FROM", nullptr, -1},
                      {nullptr, nullptr, -1}};
    struct Release {
        keylist *k;
        ~Release() { freeKeys(k); }
    } release{keys};

    // Cleared before the first row, so that afterwards only the clusters listed in this section
    // carry the flag. This happens for an empty section too; a file without the section leaves the
    // flags alone.
    for (clusterNode *c = targetClusterList; c; c = c->next)
        c->status &= ~CLUS_STAT_CONFIGURED;

    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum, section);
        return -1;
    }
    if (isSectionEnd(line, fileName, lineNum, section))
        return 0;
    if (strchr(line, '=')) {
        kz_syslog(LOG_ERR,
                  "%s: %s(%d): horizontal format for section remoteclusters not implemented yet, ignoring section. ",
                  fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    if (!keyMatch(keys, line, 0)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section remotecluters, ignoring section", fname,
                  fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    // Positions start at -1, and a key absent from the header keeps that value. The other keys are
    // optional, but without a name no row could be matched to a cluster.
    if (keys[CLUSTERNAME].position < 0) {
        kz_syslog(LOG_ERR, "%s: %s(%d): key CLUSTERNAME is missing in section remoteclusters, ignoring section",
                  fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    for (;;) {
        line = getNextLineC_(fp, lineNum, 1);
        if (!line) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum,
                      "remotecluster");
            return -1;
        }
        if (isSectionEnd(line, fileName, lineNum, section))
            return 0;
        // A row that does not fit the header ends the whole section, unlike an unknown cluster
        // name, which costs only its own row. Rows already applied stay in effect.
        if (mapValues(keys, line) < 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for section remotecluters, ignoring section",
                      fname, fileName, *lineNum);
            doSkipSection(fp, lineNum, fileName, section);
            return -1;
        }
        const char *name = keys[CLUSTERNAME].value ? keys[CLUSTERNAME].value : "";
        clusterNode *c = findCluster(targetClusterList, name);
        if (!c) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Invalid cluster name %s, ignoring", fname, fileName, *lineNum, name);
            voq_CheckError = -2;
            continue;
        }
        c->status |= CLUS_STAT_CONFIGURED;
        // Only y or Y sets the flag; any other value leaves it as it was.
        if (keys[EQUIV].value && strcasecmp(keys[EQUIV].value, "y") == 0) {
            c->status |= CLUS_STAT_EQUIV;
            kz_syslog(LOG_DEBUG, "doclusters: cluster %s is equivalent to local cluster status=%x", name, c->status);
        }
        // A missing or empty value keeps the interval the cluster already has, for instance from
        // CLUSTER_CACHE_INTERVAL.
        if (keys[CACHE_INTERVAL].value && *keys[CACHE_INTERVAL].value) {
            long v = strtol(keys[CACHE_INTERVAL].value, nullptr, 10);
            // A negative number becomes 60 and one too large for an int is cut to the maximum: -5
            // gives 60, 0 stays 0.
            c->cacheInterval = v < 0 ? 60 : v > 2147483647L ? 2147483647 : (int)v;
        }
        // Receiving is the default for a listed cluster: the flag is set first, and only n or N
        // takes it away again.
        c->status |= CLUS_STAT_RECV_FROM;
        if (keys[RECV_FROM].value && strcasecmp(keys[RECV_FROM].value, "n") == 0) {
            c->status &= ~CLUS_STAT_RECV_FROM;
            kz_syslog(LOG_DEBUG, "doclusters: interactive jobs from cluster %s are rejected", name);
        }
        c->status |= CLUS_STAT_SEND_TO;
    }
}

// Both maps must hold nBits / 32 + 1 words, the size reCheckClusterClass allocates: for 40 bits
// words 0 and 1 are merged, for 32 bits also two.
void orBitMaps(int nBits, int *into, const int *from)
{
    for (int w = 0; w <= nBits / 32; w++)
        into[w] |= from[w];
}

// Recomputes a cluster's summary from its host lists: the counts of servers and clients, the class
// masks, and the number of different resources. It fails only when the resource map cannot be
// allocated.
int reCheckClusterClass(clusterNode *cluster)
{
    static const char fname[] = "reCheckClusterClass()";
    cluster->resClass = 0;
    cluster->typeClass = 0;
    cluster->modelClass = 0;
    cluster->numServers = 0;
    cluster->numClients = 0;
    cluster->nRes = 0;
    kz_syslog(LOG_DEBUG1, "reCheckClusterClass: cluster <%s>", cluster->clName);

    int words = allInfo.nRes / 32 + 1;
    // An existing map is used again, so it must be large enough for the current allInfo.nRes. A
    // new one starts with no bit set.
    if (!cluster->resBitMaps) {
        cluster->resBitMaps = static_cast<int *>(calloc(words, sizeof(int)));
        if (!cluster->resBitMaps) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            return -1;
        }
    }
    // Pass 0 walks the servers and pass 1 the clients, so both kinds add to the same masks and
    // only the counters differ.
    for (int pass = 0; pass < 2; pass++) {
        for (hostNode *h = pass ? cluster->clientList : cluster->hostList; h; h = h->next) {
            if (pass)
                cluster->numClients++;
            else
                cluster->numServers++;
            cluster->resClass |= h->resClass;
            // A negative number means no known type and adds nothing. Numbers are folded into 32
            // bits, so types 1 and 33 share bit 1: a set bit tells that one of several types is
            // present, not which.
            if (h->typeNo >= 0)
                cluster->typeClass |= 1u << (h->typeNo % 32);
            if (h->modelNo >= 0)
                cluster->modelClass |= 1u << (h->modelNo % 32);
            if (h->resBitMaps)
                orBitMaps(allInfo.nRes, cluster->resBitMaps, h->resBitMaps);
        }
    }
    // Counted from the merged map, so a resource found on several hosts counts once.
    cluster->nRes = countBits(cluster->resBitMaps, words);
    return 0;
}

// Stops at the first cluster that fails; those after it in the list are then not recomputed.
int reCheckClass(void)
{
    for (clusterNode *c = targetClusterList; c; c = c->next)
        if (reCheckClusterClass(c) < 0)
            return -1;
    return 0;
}

// Classifies a host name by the own cluster's lists, servers before clients. A name in neither
// list is foreign, as is every name while myClusterPtr is not set; a null name gives 0.
int getHostAttribVoq(const char *name, int interval)
{
    (void)interval;
    if (!name)
        return 0;
    if (myClusterPtr) {
        if (findHostbyExactName(myClusterPtr->hostList, name))
            return HOST_ATTR_SERVER;
        if (findHostbyExactName(myClusterPtr->clientList, name))
            return HOST_ATTR_CLIENT;
    }
    return HOST_ATTR_FOREIGN;
}

void resetClusterFileState(void)
{
    // After readCluster the own cluster's record points into these arrays, and this function does
    // not clear those pointers. The record's administrator fields must not be used until they are
    // set again.
    freeAdminArrays(nClusAdmins, clusAdminIds, clusAdminGids, clusAdminNames);
    nClusAdmins = 0;
    clusAdminIds = nullptr;
    clusAdminGids = nullptr;
    clusAdminNames = nullptr;
    resetAdminState(&daemonAdmins);
    myClusterName[0] = '\0';
    exchIntvl = 15.0f;
    sampleIntvl = 5.0f;
    probeTimeout = 2;
    hostInactivityLimit = 5;
    masterInactivityLimit = 2;
    retryLimit = 2;
    keepTime = 2;
    dokInactivityLimit = 9;
}
