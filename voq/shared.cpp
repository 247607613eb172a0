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

uint16_t qmxSharedCkSum = 0;
int farlinkServersSet = 0;
int defaultRunEvoq = 0;

// The integer value of the leading digits of a text, kept within int.
int leadingInt(const char *text)
{
    long v = strtol(text ? text : "", nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

namespace {

void copyText(char *into, size_t size, const char *from)
{
    strncpy(into, from ? from : "", size - 1);
    into[size - 1] = '\0';
}

// The texts of one vertical section of the shared file.
struct sectionTexts {
    const char *reader;         // the name that begins every message
    const char *section;        // for the end line and the skip
    const char *firstEof;       // EOF right after Begin: the section word
    const char *horizontal;
    const char *badHeader;
    const char *rowsEof;        // EOF among the rows: the section word
    const char *badRow;
};

const sectionTexts typeTexts = {
    "dotypelist()",
    "HostType",
    "HostType",
    "%s: %s(%d): horizontal HostType section not implemented yet, ignoring section",
    "%s: %s(%d): keyword line format error for section HostType, ignoring section",
    "HostType",
    "%s: %s(%d): values do not match keys for section HostType, ignoring line",
};

const sectionTexts modelTexts = {
    "dohostmodel()",
    "HostModel",
    "hostmodel",
    "%s: %s(%d): horizontal HostModel section not implemented yet, ignoring section",
    "%s: %s(%d): keyword line format error for section hostmodel, ignoring section",
    "HostModel",
    "%s: %s(%d): values do not match keys for section hostmodel, ignoring line",
};

const sectionTexts resourceTexts = {
    "doresources()",
    "Resource",
    "resource",
    "%s: %s(%d): horizontal resource section not implemented yet",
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
    "%s: %s(%d): keyword line format error for section cluster; ignoring section",
    "cluster",
    "%s: %s(%d): values do not match keys for section cluster, ignoring line",
};

// Frees the values a key list still holds when the reader returns.
struct KeyValues {
    keylist *keys;
    explicit KeyValues(keylist *k) : keys(k) {}
    ~KeyValues()
    {
        for (keylist *k = keys; k->key; k++) {
            free(k->value);
            k->value = nullptr;
        }
    }
};

const char *valueOf(const keylist &k)
{
    return k.value ? k.value : "";
}


bool hasIllegalChar(const char *name)
{
    return strpbrk(name, ILLEGAL_NAME_CHARS) != nullptr;
}

bool beginsWithDigit(const char *name)
{
    return name[0] >= '0' && name[0] <= '9';
}

// Boolean and numeric resources become functions of the requirement
// evaluator, called as "name()"; string resources its commands, called as
// "[name ...]".  A name the interpreter cannot call the way its type is
// called would fail every requirement that names it: logged, refused.
// 'valueType' -1 when not known yet: both ways must work.
bool refuseUncallableName(const char *reader, const char *fileName, int line, const char *name, int valueType)
{
    bool function = valueType != RESOURCE_TYPE_STRING && isTclUnsafeName(name);
    bool command = (valueType == RESOURCE_TYPE_STRING || valueType < 0) && isTclUnsafeCommandName(name);
    if (!function && !command)
        return false;
    kz_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> cannot be used in a resource requirement; ignored", reader,
              fileName, line, name);
    voq_CheckError = -2;
    return true;
}


// Reads the line after Begin of a vertical section and its header.  1
// when rows follow; 0 when the reader is to return false (an empty,
// horizontal or badly headed section, or the end of the file; what needs
// it is logged and skipped).
int openVertical(FILE *fp, int *lineNum, const char *fileName, const sectionTexts &t, keylist *keys, int exact)
{
    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        if (t.firstEof)
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), t.reader, fileName, *lineNum,
                      t.firstEof);
        else
            kz_syslog(LOG_ERR, "%s: %s(%d): section cluster: Premature EOF", t.reader, fileName, *lineNum);
        return 0;
    }
    if (isSectionEnd(line, fileName, lineNum, t.section))
        return 0;
    if (strchr(line, '=')) {
        kz_syslog(LOG_ERR, t.horizontal, t.reader, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, t.section);
        return 0;
    }
    if (!keyMatch(keys, line, exact)) {
        kz_syslog(LOG_ERR, t.badHeader, t.reader, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, t.section);
        return 0;
    }
    return 1;
}

// The next row of a vertical section: 1 with its values in the key list,
// 0 at the end line, -1 at the end of the file (logged).  Rows whose
// values do not match the header are logged, marked and passed over.
int nextRow(FILE *fp, int *lineNum, const char *fileName, const sectionTexts &t, keylist *keys)
{
    for (;;) {
        char *line = getNextLineC_(fp, lineNum, 1);
        if (!line) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), t.reader, fileName, *lineNum,
                      t.rowsEof);
            return -1;
        }
        if (isSectionEnd(line, fileName, lineNum, t.section))
            return 0;
        if (mapValues(keys, line) < 0) {
            kz_syslog(LOG_ERR, t.badRow, t.reader, fileName, *lineNum);
            voq_CheckError = -2;
            continue;
        }
        return 1;
    }
}

}  // namespace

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
    if (growIndexParams(allInfo.numUserIndx, &bytes) < 0) {
        logIndexFailure(logForm, reader, (int)bytes);
        return -1;
    }
    char *copy = strdup(name);
    if (!copy) {
        logIndexFailure(logForm, reader, MAXKZNAMELEN);
        return -1;
    }
    loadIndexInfo &row = li[NBUILTINDEX + allInfo.numUserIndx];
    row.name = copy;
    row.increasing = (char)(increasing ? 1 : 0);
    allInfo.numUserIndx++;
    allInfo.numIndx++;
    return 0;
}

float mykey(void)
{
    const char *name = kz_getmyhostname();
    int sum = 0;
    for (const char *p = name ? name : ""; *p; p++)
        sum += (signed char)*p;
    int r = sum % 122;
    if (r < 65)
        r += 65;
    return (float)r / 90.0f;
}

FILE *confOpen(const char *path, const char *mode)
{
    const char *maxText = voqParams[VP_QMX_CONF_RETRY_MAX].value;
    const char *intText = voqParams[VP_QMX_CONF_RETRY_INT].value;
    int retries = maxText ? atoi(maxText) : 0;
    int base = intText ? atoi(intText) : 30;

    FILE *fp = fopen(path, mode);
    while (!fp && errno == ENOENT && retries > 0) {
        int wait = (int)((float)base * mykey() * 1000.0f);
        errno = ENOENT;
        kz_syslog(LOG_ERR, "%s: %m Still trying every %d secs...", path, wait / 1000);
        millisleep_(wait);
        retries--;
        fp = fopen(path, mode);
    }
    return fp;
}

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
            if (c == ' ' || c == '\t' || c == '(' || c == ')' || c == '[' || c == ']')
                continue;
            s = (int32_t)((uint32_t)s + (uint32_t)(int32_t)(signed char)c);
        }
        uint32_t bytes = (uint32_t)s;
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
    const sectionTexts &t = typeTexts;
    keylist keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    if (!openVertical(fp, lineNum, fileName, t, keys, 1))
        return 0;
    int rc;
    while ((rc = nextRow(fp, lineNum, fileName, t, keys)) > 0) {
        const char *name = valueOf(keys[0]);
        if (hasIllegalChar(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring type %s", t.reader, fileName,
                      *lineNum, ILLEGAL_NAME_CHARS, name);
            voq_CheckError = -2;
        } else if (beginsWithDigit(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Type name <%s> begun with a digit is illegal; ignored", t.reader,
                      fileName, *lineNum, name);
            voq_CheckError = -2;
        } else if (strlen(name) >= MAXKZNAMELEN) {
            kz_syslog(LOG_ERR, MSG_TYPE_NAME_TOO_LONG, t.reader, fileName, *lineNum, name, MAXKZNAMELEN - 1);
            voq_CheckError = -2;
        } else if (!addHostType(name)) {
            voq_CheckError = -2;
        }
    }
    return rc == 0;
}

int dohostmodel(FILE *fp, int *lineNum, const char *fileName)
{
    const sectionTexts &t = modelTexts;
    keylist keys[] = {{"MODELNAME", nullptr, -1}, {"CPUFACTOR", nullptr, -1}, {nullptr, nullptr, -1}};
    KeyValues guard(keys);

    // Every HostModel section starts its models' factors from 1.0 again.
    for (int i = 0; i < MAX_HOST_MODELS; i++)
        allInfo.cpuFactor[i] = 1.0f;
    if (!hostModelTbl.buckets)
        h_initTab_(&hostModelTbl, HASH_DEFAULT_SIZE);

    if (!openVertical(fp, lineNum, fileName, t, keys, 1))
        return 0;
    int rc;
    while ((rc = nextRow(fp, lineNum, fileName, t, keys)) > 0) {
        const char *name = valueOf(keys[0]);
        const char *factorText = valueOf(keys[1]);
        if (!isanumber_(factorText) || atof(factorText) <= 0.0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Bad cpuFactor for host model %s, ignoring line", t.reader, fileName,
                      *lineNum, name);
            voq_CheckError = -2;
            continue;
        }
        if (hasIllegalChar(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring model %s", t.reader, fileName,
                      *lineNum, ILLEGAL_NAME_CHARS, name);
            voq_CheckError = -2;
            continue;
        }
        if (beginsWithDigit(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Model name <%s> begun with a digit is illegal; ignored", t.reader,
                      fileName, *lineNum, name);
            voq_CheckError = -2;
            continue;
        }
        if (strlen(name) >= MAXKZNAMELEN) {
            kz_syslog(LOG_ERR, MSG_MODEL_NAME_TOO_LONG, t.reader, fileName, *lineNum, name, MAXKZNAMELEN - 1);
            voq_CheckError = -2;
            continue;
        }
        float factor = (float)atof(factorText);
        if (!addHostModel(name, factor)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Too many host models, ignoring model %s", t.reader, fileName,
                      *lineNum, name);
            voq_CheckError = -2;
            continue;
        }
        // The table answers the CPU-factor request: a model given twice
        // holds the factor given last.
        int isNew = 0;
        hashEntry *e = h_addEnt_(&hostModelTbl, name, &isNew);
        if (e && !e->data)
            e->data = malloc(sizeof(float));
        if (!e || !e->data) {
            kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, t.reader, "malloc", (int)sizeof(float));
            doSkipSection(fp, lineNum, fileName, t.section);
            return 0;
        }
        *static_cast<float *>(e->data) = factor;
    }
    return rc == 0;
}

int doclist(FILE *fp, int *lineNum, const char *fileName)
{
    const sectionTexts &t = clusterTexts;
    keylist keys[] = {{"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    if (!openVertical(fp, lineNum, fileName, t, keys, 0))
        return 0;
    if (keys[0].position < 0) {
        kz_syslog(LOG_ERR, "%s: %s(%d): keyword line: key %s is missing in section cluster; ignoring section",
                  t.reader, fileName, *lineNum, "CLUSTERNAME");
        doSkipSection(fp, lineNum, fileName, t.section);
        return 0;
    }
    int rc;
    while ((rc = nextRow(fp, lineNum, fileName, t, keys)) > 0) {
        char *servers = nullptr;
        if (keys[1].position >= 0) {
            servers = keys[1].value;
            farlinkServersSet = 1;
        }
        const char *name = valueOf(keys[0]);
        if (!addCluster(name, servers)) {
            kz_syslog(LOG_ERR, "%s: Ignoring cluster %s", t.reader, name);
            voq_CheckError = -2;
        }
    }
    return rc == 0;
}

int doresources(FILE *fp, int *lineNum, const char *fileName)
{
    const sectionTexts &t = resourceTexts;
    enum { NAME, TYPE, INTERVAL, INCREASING, RELEASE, DESCRIPTION };
    keylist keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},       {"INTERVAL", nullptr, -1},
                      {"INCREASING", nullptr, -1},   {"RELEASE", nullptr, -1},    {"DESCRIPTION", nullptr, -1},
                      {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    if (!openVertical(fp, lineNum, fileName, t, keys, 0))
        return 0;
    // Rows without a name column would all define a resource without name.
    if (keys[NAME].position < 0) {
        kz_syslog(LOG_ERR, t.badHeader, t.reader, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, t.section);
        return 0;
    }

    int rc;
    while ((rc = nextRow(fp, lineNum, fileName, t, keys)) > 0) {
        const char *name = valueOf(keys[NAME]);
        const char *type = valueOf(keys[TYPE]);
        const char *interval = valueOf(keys[INTERVAL]);
        const char *increasing = valueOf(keys[INCREASING]);
        const char *release = valueOf(keys[RELEASE]);
        int line = *lineNum;

        if (strlen(name) >= MAX_RESOURCE_NAME) {
            kz_syslog(LOG_ERR,
                      "%s: %s(%d): Resource name %s too long in section resource. Should be less than %d "
                      "characters. Ignoring line",
                      t.reader, fileName, line, name, MAX_RESOURCE_NAME);
            voq_CheckError = -2;
            continue;
        }
        int existing = resNameDefined(name);
        if (existing >= 0) {
            resourceItem &row = allInfo.resTable[existing];
            int builtInIndex = RESOURCE_FLAG_BUILTIN | RESOURCE_FLAG_DYNAMIC;
            int order = strcasecmp(increasing, "n") == 0 ? RESOURCE_ORDER_DECREASING : RESOURCE_ORDER_INCREASING;
            if ((row.flags & builtInIndex) == builtInIndex) {
                if (getResValueType(type) == row.valueType && order == row.orderType) {
                    row.flags &= ~RESOURCE_FLAG_BUILTIN;
                } else {
                    kz_syslog(LOG_ERR,
                              "%s: %s(%d): Built-in resource %s can't be overrided with different type or "
                              "increasing. Ignoring line",
                              t.reader, fileName, line, name);
                    voq_CheckError = -2;
                }
            } else {
                kz_syslog(LOG_ERR, "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line",
                          t.reader, fileName, line, name);
                voq_CheckError = -2;
            }
            continue;
        }
        if (hasIllegalChar(name)) {
            kz_syslog(LOG_ERR,
                      "%s: %s(%d): illegal character (one of %s): in resource name:%s, section resource, "
                      "ignoring line",
                      t.reader, fileName, line, ILLEGAL_NAME_CHARS, name);
            voq_CheckError = -2;
            continue;
        }
        if (beginsWithDigit(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> begun with a digit is illegal; ignored", t.reader,
                      fileName, line, name);
            voq_CheckError = -2;
            continue;
        }
        if (allInfo.nRes >= sizeOfResTable && doubleResTable(fileName, line) < 0) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL, t.reader, "doubleResTable");
            return 0;
        }
        resourceItem &row = allInfo.resTable[allInfo.nRes];
        initResItem(&row);
        copyText(row.name, sizeof row.name, name);

        if (!*type) {
            if (logclass & LC_TRACE)
                kz_syslog(LOG_DEBUG3,
                          "doresources: %s(%d): Resource type is not defined for resource <%s>; The resource "
                          "will be assigned type <boolean>",
                          fileName, line, name);
            row.valueType = RESOURCE_TYPE_BOOLEAN;
        } else if (strcmp(type, "!") == 0) {
            // The plug-in decides the type later: the name must serve as a
            // function and as a command.
            if (refuseUncallableName(t.reader, fileName, line, name, -1))
                continue;
            if (setExtResourcesDef(name) < 0) {
                kz_syslog(LOG_ERR, "%s: Ignoring the external resource <%s>(%d) in section resource of file %s",
                          t.reader, name, line, fileName);
                voq_CheckError = -2;
                continue;
            }
            allInfo.nRes++;
            continue;
        } else {
            row.valueType = getResValueType(type);
            if (row.valueType < 0) {
                kz_syslog(LOG_ERR,
                          "%s: %s(%d): resource type <%s> for resource <%s> is not valid; ignoring resource <%s> "
                          "in section resource",
                          t.reader, fileName, line, type, name, name);
                voq_CheckError = -2;
                continue;
            }
        }
        if (refuseUncallableName(t.reader, fileName, line, name, row.valueType))
            continue;
        bool numeric = row.valueType == RESOURCE_TYPE_NUMERIC;

        if (*interval) {
            int seconds = leadingInt(interval);
            if (seconds <= 0) {
                kz_syslog(LOG_ERR,
                          "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer greater than 0; "
                          "ignoring resource <%s> in section resource",
                          t.reader, fileName, line, interval, name, name);
                voq_CheckError = -2;
                continue;
            }
            row.interval = seconds;
            row.flags |= RESOURCE_FLAG_DYNAMIC;
        }

        if (*increasing && numeric) {
            if (strcasecmp(increasing, "n") == 0) {
                row.orderType = RESOURCE_ORDER_DECREASING;
            } else if (strcasecmp(increasing, "y") == 0) {
                row.orderType = RESOURCE_ORDER_INCREASING;
            } else {
                kz_syslog(LOG_ERR,
                          "%s: %s(%d): INCREASING <%s> for resource <%s> is not valid; ignoring resource <%s> in "
                          "section resource",
                          t.reader, fileName, line, increasing, name, name);
                voq_CheckError = -2;
                continue;
            }
        } else if (*increasing) {
            kz_syslog(LOG_ERR,
                      "%s: %s(%d): INCREASING <%s> is not used by the resource <%s> with type <%s>; ignoring "
                      "INCREASING",
                      t.reader, fileName, line, increasing, name,
                      row.valueType == RESOURCE_TYPE_BOOLEAN ? "BOOLEAN" : "STRING");
        } else if (numeric) {
            kz_syslog(LOG_ERR,
                      "%s: %s(%d): No INCREASING specified for a numeric resource <%s>; ignoring resource <%s> in "
                      "section resource",
                      t.reader, fileName, line, name, name);
            voq_CheckError = -2;
            continue;
        }

        if (*release && numeric) {
            if (strcasecmp(release, "y") == 0) {
                row.flags |= RESOURCE_FLAG_RELEASE;
            } else if (strcasecmp(release, "n") != 0) {
                kz_syslog(LOG_ERR,
                          "doresources:%s(%d): RELEASE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' "
                          "not <%s>; ignoring resource <%s> in section resource",
                          fileName, line, name, release, name);
                voq_CheckError = -2;
                continue;
            }
        } else if (*release) {
            kz_syslog(LOG_ERR,
                      "doresources:%s(%d): RELEASE cannot be defined for resource <%s> which isn't a numeric "
                      "resource; ignoring resource <%s> in section resource",
                      fileName, line, name, name);
            voq_CheckError = -2;
            continue;
        } else if (numeric) {
            row.flags |= RESOURCE_FLAG_RELEASE;
        }

        copyText(row.description, sizeof row.description, valueOf(keys[DESCRIPTION]));

        if (numeric && row.interval > 0 &&
            appendUserIndex(name, row.orderType == RESOURCE_ORDER_INCREASING, t.reader, USER_INDEX_LOG_SIZE) < 0)
            return 0;
        allInfo.nRes++;
    }
    return rc == 0;
}

int setIndex(keylist *keys, const char *fileName, int lineNum)
{
    static const char fname[] = "setIndex()";
    enum { INTERVAL, INCREASING, DESCRIPTION, NAME };
    const char *name = valueOf(keys[NAME]);

    if (strlen(name) >= MAXKZNAMELEN) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index", fname,
                  fileName, lineNum, name, MAXKZNAMELEN - 1);
        voq_CheckError = -2;
        return 1;
    }
    if (hasIllegalChar(name)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s)", fname, fileName, lineNum,
                  ILLEGAL_NAME_CHARS);
        voq_CheckError = -2;
        return 1;
    }
    if (beginsWithDigit(name)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Index name <%s> begun with a digit is illegal; ignored", fname, fileName,
                  lineNum, name);
        voq_CheckError = -2;
        return 1;
    }
    if (isTclUnsafeName(name)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Index name <%s> cannot be used in a resource requirement; ignored", fname,
                  fileName, lineNum, name);
        voq_CheckError = -2;
        return 1;
    }

    int existing = resNameDefined(name);
    int rowIndex = allInfo.nRes;
    if (existing >= 0) {
        const resourceItem &old = allInfo.resTable[existing];
        if (!(old.flags & RESOURCE_FLAG_DYNAMIC)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Name <%s> is not a dynamic resource; ignored", fname, fileName,
                      lineNum, name);
            return 1;
        }
        if (!(old.flags & RESOURCE_FLAG_BUILTIN)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Name <%s> reserved or previously defined;ignoring", fname, fileName,
                      lineNum, name);
            voq_CheckError = -2;
            return 1;
        }
        kz_syslog(LOG_ERR, "%s: %s(%d): Name <%s> reserved or previously defined;", fname, fileName, lineNum,
                  name);
        rowIndex = existing;
    } else if (allInfo.nRes >= sizeOfResTable && doubleResTable(fileName, lineNum) < 0) {
        return 0;
    }

    resourceItem &row = allInfo.resTable[rowIndex];
    // The name may point into the row being redefined.
    std::string keptName = name;
    initResItem(&row);
    row.interval = leadingInt(valueOf(keys[INTERVAL]));
    int increasing = strcasecmp(valueOf(keys[INCREASING]), "y") == 0;
    row.orderType = increasing ? RESOURCE_ORDER_INCREASING : RESOURCE_ORDER_DECREASING;
    copyText(row.description, sizeof row.description, valueOf(keys[DESCRIPTION]));
    copyText(row.name, sizeof row.name, keptName.c_str());
    row.valueType = RESOURCE_TYPE_NUMERIC;
    row.flags = RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL;

    if (existing < 0) {
        if (appendUserIndex(keptName.c_str(), increasing, fname, USER_INDEX_LOG_PLAIN) == 0)
            allInfo.nRes++;
    } else if (existing < NBUILTINDEX && existing < li_len) {
        // Before the table is finished, built-in row i is li row i.
        li[existing].increasing = (char)increasing;
    }
    defaultRunEvoq = 1;
    return 1;
}

int doindex(FILE *fp, int *lineNum, const char *fileName)
{
    static const char fname[] = "doindex()";
    static const char section[] = "NewIndex";
    keylist keys[] = {{"INTERVAL", nullptr, -1},
                      {"INCREASING", nullptr, -1},
                      {"DESCRIPTION", nullptr, -1},
                      {"NAME", nullptr, -1},
                      {nullptr, nullptr, -1}};
    KeyValues guard(keys);

    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Premature EOF", fname, fileName, *lineNum);
        voq_CheckError = -2;
        return 1;
    }
    if (isSectionEnd(line, fileName, lineNum, section)) {
        kz_syslog(LOG_WARNING, "%s: %s(%d): empty section", fname, fileName, *lineNum);
        return 1;
    }
    if (strchr(line, '=')) {
        if (readHvalues(keys, line, fp, fileName, lineNum, 1, section) < 0)
            return 1;
        return setIndex(keys, fileName, *lineNum);
    }
    if (!keyMatch(keys, line, 1)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section newindex; ignoring section", fname,
                  fileName, *lineNum);
        voq_CheckError = -2;
        doSkipSection(fp, lineNum, fileName, section);
        return 1;
    }
    for (;;) {
        line = getNextLineC_(fp, lineNum, 1);
        if (!line) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Premature EOF", fname, fileName, *lineNum);
            voq_CheckError = -2;
            return 1;
        }
        if (isSectionEnd(line, fileName, lineNum, section))
            return 1;
        if (mapValues(keys, line) < 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for section newindex; ignoring line", fname,
                      fileName, *lineNum);
            voq_CheckError = -2;
            continue;
        }
        if (!setIndex(keys, fileName, *lineNum)) {
            doSkipSection(fp, lineNum, fileName, section);
            return 0;
        }
    }
}

int readShared(void)
{
    static const char fname[] = "readShared()";
    initResTable();

    const char *confDir = voqParams[VP_QMX_CONFDIR].value;
    std::string path = std::string(confDir ? confDir : "") + "/qmx.shared";
    const char *file = path.c_str();
    if (configCheckSum(file, &qmxSharedCkSum) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "configCheckSum");
        return -1;
    }
    FILE *fp = confOpen(file, "r");
    if (!fp) {
        kz_syslog(LOG_ERR, "%s: Can't open configuration file <%s>: %m", fname, file);
        return -1;
    }

    bool haveTypes = false, haveModels = false, haveResources = false, haveClusters = false;
    bool indicesOk = true;
    int lineNum = 0;
    char *begin;
    while ((begin = getBeginLine(fp, &lineNum)) != nullptr) {
        char *cursor = begin;
        char *wordp = getNextWord_(&cursor);
        if (!wordp) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section", fname, file,
                      lineNum);
            voq_CheckError = -2;
            doSkipSection(fp, &lineNum, file, "unknown");
            continue;
        }
        std::string word = wordp;
        const char *w = word.c_str();
        if (strcasecmp(w, "host") == 0) {
            kz_syslog(LOG_INFO, "%s: %s(%d): section %s no longer needed in this version, ignored", "readShared",
                      file, lineNum, w);
        } else if (strcasecmp(w, "hosttype") == 0) {
            haveTypes = dotypelist(fp, &lineNum, file) || haveTypes;
        } else if (strcasecmp(w, "hostmodel") == 0) {
            haveModels = dohostmodel(fp, &lineNum, file) || haveModels;
        } else if (strcasecmp(w, "resource") == 0) {
            haveResources = doresources(fp, &lineNum, file) || haveResources;
        } else if (strcasecmp(w, "cluster") == 0) {
            haveClusters = doclist(fp, &lineNum, file) || haveClusters;
        } else if (strcasecmp(w, "newindex") == 0) {
            if (!doindex(fp, &lineNum, file))
                indicesOk = false;
        } else {
            kz_syslog(LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", fname, file, lineNum, w);
            voq_CheckError = -2;
            doSkipSection(fp, &lineNum, file, w);
        }
    }
    fclose(fp);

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
    return haveTypes && haveModels && haveResources && haveClusters ? 0 : -1;
}

void resetSharedState(void)
{
    qmxSharedCkSum = 0;
    farlinkServersSet = 0;
    defaultRunEvoq = 0;
}
