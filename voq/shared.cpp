// The reader of qmx.shared: host types, host models with their CPU
// factors, resources, user-defined load indices and clusters.  Also the
// retrying open and the checksum of every configuration file.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "intlib/resreq.h"
#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/misc.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "lib/usleep.h"
#include "lib/words.h"
#include "voq/conf.h"
#include "voq/confmsg.h"
#include "voq/index.h"
#include "voq/voq.h"

// Turns qmx.shared into the daemon's tables: host types and resources in allInfo, load indices in
// li, CPU factors in hostModelTbl, and clusters. readShared sums the file, opens it a second time
// and passes it to the generic section readers. What those readers do for the daemon is set by the
// sharedPolicy record from daemonPolicy, which holds message texts, switches and callbacks into
// this unit. The single-section entry points use the same record, so a section is treated alike on
// either path. Refused names are logged and marked in voq_CheckError.
uint16_t qmxSharedCkSum = 0;
int farlinkServersSet = 0;
int defaultRunEvoq = 0;

namespace {

// The texts of the daemon's readers.
const sectionTexts typeTexts = {
    "dotypelist()",
    "HostType",
    "HostType",
    "%s: %s(%d): horizontal HostType section not implemented yet, ignoring section",
    nullptr,
    "%s: %s(%d): keyword line format error for section HostType, ignoring section",
    "HostType",
    "%s: %s(%d): values do not match keys for section HostType, ignoring line",
};

const sectionTexts modelTexts = {
    "dohostmodel()",
    "HostModel",
    "hostmodel",
    "%s: %s(%d): horizontal HostModel section not implemented yet, ignoring section",
    nullptr,
    "%s: %s(%d): keyword line format error for section hostmodel, ignoring section",
    "HostModel",
    "%s: %s(%d): values do not match keys for section hostmodel, ignoring line",
};

const sectionTexts resourceTexts = {
    "doresources()",
    "Resource",
    "resource",
    "%s: %s(%d): horizontal resource section not implemented yet",
    nullptr,
    MSG_RESOURCE_BAD_HEADER,
    "resource",
    "%s: %s(%d): values do not match keys for section resource, ignoring line",
};

// The Cluster section reports an end of file right after Begin in words
// of its own (firstEof null).
const sectionTexts clusterTexts = {
    "doclist()",
    "Cluster",
    nullptr,
    "%s: %s(%d): horizontal cluster section not implemented yet, ignoring section",
    nullptr,
    "%s: %s(%d): keyword line format error for section cluster; ignoring section",
    "cluster",
    "%s: %s(%d): values do not match keys for section cluster, ignoring line",
};

// Boolean and numeric resources become functions of the requirement
// evaluator, called as "name()"; string resources its commands, called as
// "[name ...]".  A name the interpreter cannot call the way its type is
// called would fail every requirement that names it: logged, refused.
// 'valueType' -1 when not known yet: both ways must work.
int refuseUncallableName(const char *reader, const char *fileName, int line, const char *name, int valueType)
{
    // A known string resource gets only the command test below, another known type only this
    // function test, and -1 gets both, so a name of unknown type is refused when either form
    // fails.
    bool function = valueType != RESOURCE_TYPE_STRING && isTclUnsafeName(name);
    bool command = (valueType == RESOURCE_TYPE_STRING || valueType < 0) && isTclUnsafeCommandName(name);
    if (!function && !command)
        return 0;
    kz_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> cannot be used in a resource requirement; ignored", reader,
              fileName, line, name);
    // Only marks the error, as markCheckError does. The return value of 1 is what tells the caller
    // that the name was refused.
    voq_CheckError = -2;
    return 1;
}

// A load index has a numeric value, so its name is tested only as a function and never as a
// command.
int refuseUncallableIndex(const char *reader, const char *fileName, int line, const char *name)
{
    if (!isTclUnsafeName(name))
        return 0;
    kz_syslog(LOG_ERR, "%s: %s(%d): Index name <%s> cannot be used in a resource requirement; ignored", reader,
              fileName, line, name);
    voq_CheckError = -2;
    return 1;
}

// Every HostModel section starts its models' factors from 1.0 again.
void startModels(void)
{
    // Resets the factors by slot in allInfo only. Entries already in hostModelTbl keep their old
    // factor until enterModel overwrites them, because the table is set up just once.
    for (int i = 0; i < MAX_HOST_MODELS; i++)
        allInfo.cpuFactor[i] = 1.0f;
    if (!hostModelTbl.buckets)
        h_initTab_(&hostModelTbl, HASH_DEFAULT_SIZE);
}

// The table answers the CPU-factor request: a model given twice holds
// the factor given last.
int enterModel(const char *name, float factor, const char *reader)
{
    int isNew = 0;
    hashEntry *e = h_addEnt_(&hostModelTbl, name, &isNew);
    // Storage is allocated only for an entry that has none, so a model named again has its float
    // overwritten in place.
    if (e && !e->data)
        e->data = malloc(sizeof(float));
    if (!e || !e->data) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, reader, "malloc", (int)sizeof(float));
        return -1;
    }
    *static_cast<float *>(e->data) = factor;
    return 0;
}

int takeCluster(const char *name, char *servers, int hasServersColumn)
{
    // The column's presence alone sets the flag, even when this row gives no servers or addCluster
    // then refuses the cluster. No later row clears it.
    if (hasServersColumn)
        farlinkServersSet = 1;
    return addCluster(name, servers) != nullptr;
}

// Before the table is finished, built-in row i is li row i.
void indexRedefined(int row, int increasing)
{
    // Both bounds are needed: the first leaves user-defined rows alone, the second keeps the write
    // inside li while it holds fewer rows than there are built-in indices.
    if (row < NBUILTINDEX && row < li_len)
        li[row].increasing = (char)increasing;
}

void indexDefined(void)
{
    defaultRunEvoq = 1;
}

// The daemon's reading: rows into allInfo and li, the plug-in for TYPE
// "!", the model table, clusterNodes, and every refusal marked for the
// checking mode.
sharedPolicy daemonPolicy(void)
{
    // Value initialisation makes each member not assigned below zero or null. The pointers stored
    // here refer to objects and functions of static lifetime, so the record can be returned by
    // value and built anew for each call.
    sharedPolicy p{};
    p.info = &allInfo;
    p.tableRows = &sizeOfResTable;
    p.growTable = doubleResTable;
    p.types = &typeTexts;
    p.models = &modelTexts;
    p.resources = &resourceTexts;
    p.clusters = &clusterTexts;
    p.indexReader = "doindex()";
    p.setIndexName = "setIndex()";
    p.digitCheck = 1;
    p.builtinOverride = 1;
    p.anyTypeDynamic = 1;
    p.logModelRefusal = 1;
    p.horizontalIndex = 1;
    p.markError = markCheckError;
    p.addType = addHostType;
    p.addModel = addHostModel;
    p.startModels = startModels;
    p.enterModel = enterModel;
    p.addCluster = takeCluster;
    p.logClusterRefusal = 1;
    p.externalResource = setExtResourcesDef;
    p.refuseName = refuseUncallableName;
    p.refuseIndexName = refuseUncallableIndex;
    p.userIndex = appendUserIndex;
    p.indexRedefined = indexRedefined;
    p.indexDefined = indexDefined;
    return p;
}

}  // namespace

// A configuration error found while checking: the checking mode ends with 254.
void markCheckError(void)
{
    // The low eight bits of -2 are 254, which is how the value appears as an exit status.
    voq_CheckError = -2;
}

// The message of a failed allocation for a new index, in the caller's
// form.
static void logIndexFailure(int logForm, const char *reader, int size)
{
    if (logForm == USER_INDEX_LOG_SIZE)
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, reader, "malloc", size);
    else if (logForm == USER_INDEX_LOG_ERRNO)
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, reader, "malloc");
    else
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, reader, "malloc");
}

int appendUserIndex(const char *name, int increasing, const char *reader, int logForm)
{
    size_t bytes = 0;
    // Room is made first and the counters move last, so a failure here or in strdup leaves
    // numUserIndx and numIndx as they were.
    if (growIndexParams(allInfo.numUserIndx, &bytes) < 0) {
        logIndexFailure(logForm, reader, (int)bytes);
        return -1;
    }
    char *copy = strdup(name);
    if (!copy) {
        logIndexFailure(logForm, reader, MAXKZNAMELEN);
        return -1;
    }
    // User indices follow the built-in ones: with two present, the new row is NBUILTINDEX + 2. The
    // reference is taken after the growth, so it cannot point into an array that the growth
    // replaced. The row keeps the copied name, and the caller keeps its own.
    loadIndexInfo &row = li[NBUILTINDEX + allInfo.numUserIndx];
    row.name = copy;
    row.increasing = (char)(increasing ? 1 : 0);
    allInfo.numUserIndx++;
    allInfo.numIndx++;
    return 0;
}

// Gives a factor that depends only on the host name, so a host waits equally long at each retry
// while differently named hosts tend to drift apart. For a plain ASCII name it lies between 65/90
// (0.72) and 129/90 (1.43). A null name sums to 0 and gives 0.72.
float mykey(void)
{
    const char *name = kz_getmyhostname();
    int sum = 0;
    for (const char *p = name ? name : ""; *p; p++)
        sum += (signed char)*p;
    // The name "ab" sums to 97 + 98 = 195, which leaves 73 and gives 0.81. Remainders below 65 are
    // raised by 65, so 10 becomes 75.
    int r = sum % 122;
    if (r < 65)
        r += 65;
    return (float)r / 90.0f;
}

FILE *confOpen(const char *path, const char *mode)
{
    const char *maxText = voqParams[VP_QMX_CONF_RETRY_MAX].value;
    const char *intText = voqParams[VP_QMX_CONF_RETRY_INT].value;
    // Without QMX_CONF_RETRY_MAX there is no retry at all. The interval falls back to 30 seconds
    // before mykey scales it.
    int retries = maxText ? atoi(maxText) : 0;
    int base = intText ? atoi(intText) : 30;

    FILE *fp = fopen(path, mode);
    // Only a missing file is waited for. Another error, such as a denied permission, returns null
    // at once. With 3 retries allowed, the file is tried up to four times.
    while (!fp && errno == ENOENT && retries > 0) {
        // In milliseconds: a base of 30 and a factor of 0.722 give about 21666, logged as 21
        // seconds.
        int wait = (int)((float)base * mykey() * 1000.0f);
        // The calls made since fopen may have changed errno, which %m in the message below reads.
        errno = ENOENT;
        kz_syslog(LOG_ERR, "%s: %m Still trying every %d secs...", path, wait / 1000);
        millisleep_(wait);
        retries--;
        fp = fopen(path, mode);
    }
    return fp;
}

// Sums the characters of each line, then folds that sum into a 16-bit value. *out is written only
// on success.
int configCheckSum(const char *path, uint16_t *out)
{
    static const char fname[] = "configCheckSum()";
    FILE *fp = confOpen(path, "r");
    if (!fp) {
        kz_syslog(LOG_ERR, I18N_CANNOT_OPEN, fname, path);
        return -1;
    }
    uint16_t cs = 0;
    char *line;
    while ((line = getNextLine_(fp, 1)) != nullptr) {
        int32_t s = 0;
        for (const char *p = line; *p; p++) {
            char c = *p;
            // Blanks, tabs, parentheses and brackets do not count, so changing the spacing inside
            // a line leaves the checksum as it was.
            if (c == ' ' || c == '\t' || c == '(' || c == ')' || c == '[' || c == ']')
                continue;
            // Added as unsigned because signed overflow is undefined. The signed char cast gives
            // hosts with signed and unsigned plain char the same sum.
            s = (int32_t)((uint32_t)s + (uint32_t)(int32_t)(signed char)c);
        }
        uint32_t bytes = (uint32_t)s;
        // Rotates right by one bit before adding each byte of the line's sum, low byte first,
        // which makes the order of lines matter. From 0, a line sum of 195 gives 0x00C3, then
        // 0x8061, 0xC030 and 0x6018.
        for (int i = 0; i < 4; i++) {
            cs = (uint16_t)((cs >> 1) | ((cs & 1) << 15));
            cs = (uint16_t)(cs + ((bytes >> (8 * i)) & 0xff));
        }
    }
    fclose(fp);
    *out = cs;
    return 0;
}

int dotypelist(FILE *fp, int *lineNum, const char *fileName)
{
    return readTypeSection(daemonPolicy(), fp, lineNum, fileName);
}

int dohostmodel(FILE *fp, int *lineNum, const char *fileName)
{
    return readModelSection(daemonPolicy(), fp, lineNum, fileName);
}

int doclist(FILE *fp, int *lineNum, const char *fileName)
{
    return readClusterSection(daemonPolicy(), fp, lineNum, fileName);
}

int doresources(FILE *fp, int *lineNum, const char *fileName)
{
    return readResourceSection(daemonPolicy(), fp, lineNum, fileName);
}

// Takes one index definition already split into keys, where doindex reads a whole section from the
// stream.
int setIndex(keylist *keys, const char *fileName, int lineNum)
{
    return readIndexRow(daemonPolicy(), keys, fileName, lineNum);
}

int doindex(FILE *fp, int *lineNum, const char *fileName)
{
    return readIndexSection(daemonPolicy(), fp, lineNum, fileName);
}

int readShared(void)
{
    static const char fname[] = "readShared()";
    initResTable();

    const char *confDir = voqParams[VP_QMX_CONFDIR].value;
    std::string path = std::string(confDir ? confDir : "") + "/qmx.shared";
    const char *file = path.c_str();
    // A missing file uses up its retries here, and readShared returns before the second open. That
    // open goes through confOpen too, so it can wait as well.
    if (configCheckSum(file, &qmxSharedCkSum) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "configCheckSum");
        return -1;
    }
    FILE *fp = confOpen(file, "r");
    if (!fp) {
        kz_syslog(LOG_ERR, "%s: Can't open configuration file <%s>: %m", fname, file);
        return -1;
    }

    sharedSections got = readSharedSections(daemonPolicy(), fp, file, fname, "readShared");
    bool haveTypes = got.types, haveModels = got.models, haveResources = got.resources, haveClusters = got.clusters;
    bool indicesOk = got.indices;
    fclose(fp);

    // Each gap is logged without returning, so one run reports all the missing sections together.
    if (!haveModels)
        kz_syslog(LOG_ERR, "%s: HostModel section missing or invalid in %s", fname, file);
    if (!haveResources)
        kz_syslog(LOG_ERR, "%s: Warning: Resource section missing or invalid in %s", fname, file);
    if (!haveTypes)
        kz_syslog(LOG_ERR, "%s: HostType section missing or invalid", file);
    if (!indicesOk)
        kz_syslog(LOG_ERR, "%s: Warning: attempt to define too many new indices", file);
    if (!haveClusters)
        kz_syslog(LOG_ERR, "%s: Cluster section missing or invalid", file);
    // Too many new indices only cause a warning, but a missing Resource section fails the reading
    // like the other three. initAndConfig calls voq_Exit on -1.
    return haveTypes && haveModels && haveResources && haveClusters ? 0 : -1;
}

// Clears only these three globals; allInfo, li and hostModelTbl are left as they are.
void resetSharedState(void)
{
    qmxSharedCkSum = 0;
    farlinkServersSet = 0;
    defaultRunEvoq = 0;
}
