// The section readers of qmx.shared and the Host section of the cluster
// file, for the daemon and the library alike: each takes a policy record
// that says where the rows go and which checks and texts apply.
#include "lib/conf.h"

#include <strings.h>

#include <grp.h>
#include <pwd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/words.h"

// Reads the number at the head of a text and ignores what follows it: "30abc" gives 30, while
// "abc", an empty text and null give 0. Callers therefore cannot tell a written 0 from a text
// without digits. A value beyond the int range is held at INT_MAX or INT_MIN, where a plain cast
// of a wider long could change its sign.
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

// One compiled row of the resource table. The table below fills it by position, so the order of
// these fields must match the order of the values in every row there.
struct builtInRow {
    const char *name;
    const char *description;
    int valueType;
    int orderType;
    int flags;
    int interval;
};

// The dynamic flag is what makes a numeric row count as a load index. The eleven rows with
// LOAD_FLAGS, r15s to mem, stand first in the table below, and code further down relies on it:
// readHostSection treats index 3 as ut and counts user indices from 11, and readMapSection
// compares row numbers with 11. New static rows must not be put among them.
const int LOAD_FLAGS = RESOURCE_FLAG_BUILTIN | RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL;
const int STATIC_FLAGS = RESOURCE_FLAG_BUILTIN | RESOURCE_FLAG_GLOBAL;

// Descriptions are catalogue texts of set 23, number 1300 plus the row.
const builtInRow builtInRes[NBUILTINRES] = {
    {"r15s", "15-second CPU run queue length", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING, LOAD_FLAGS, 5},
    {"r1m", "1-minute CPU run queue length (alias: cpu)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING,
     LOAD_FLAGS, 5},
    {"r15m", "15-minute CPU run queue length", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING, LOAD_FLAGS, 5},
    {"ut", "1-minute CPU utilization (0.0 to 1.0)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING, LOAD_FLAGS,
     15},
    {"pg", "Paging rate (pages/second)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING, LOAD_FLAGS, 15},
    {"io", "Disk IO rate (Kbytes/second)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING, LOAD_FLAGS, 15},
    {"ls", "Number of login sessions (alias: login)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING,
     LOAD_FLAGS, 30},
    {"it", "Idle time (minutes) (alias: idle)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, LOAD_FLAGS, 30},
    {"tmp", "Disk space in /tmp (Mbytes)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, LOAD_FLAGS, 120},
    {"swp", "Available swap space (Mbytes) (alias: swap)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING,
     LOAD_FLAGS, 60},
    {"mem", "Available memory (Mbytes)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, LOAD_FLAGS, 120},
    {"ncpus", "Number of CPUs", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, STATIC_FLAGS, 0},
    {"ndisks", "Number of local disks", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, STATIC_FLAGS, 0},
    {"maxmem", "Maximum memory (Mbytes)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, STATIC_FLAGS, 0},
    {"maxswp", "Maximum swap space (Mbytes)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, STATIC_FLAGS, 0},
    {"maxtmp", "Maximum /tmp space (Mbytes)", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, STATIC_FLAGS, 0},
    {"cpuf", "CPU factor", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, STATIC_FLAGS, 0},
    {"type", "Host type", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, STATIC_FLAGS, 0},
    {"model", "Host model", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, STATIC_FLAGS, 0},
    {"status", "Host status", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, STATIC_FLAGS, 0},
    {"rexpri", "Remote execution priority", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_NONE, STATIC_FLAGS, 0},
    {"server", "QMX server host", RESOURCE_TYPE_BOOLEAN, RESOURCE_ORDER_NONE, STATIC_FLAGS, 0},
    {"hname", "Host name", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, STATIC_FLAGS, 0},
};

// Frees the values a key list still holds when the reader returns.
struct KeyValues {
    // Borrowed, not owned: only the values are freed. The list must end with a row whose key is
    // null, which is where the destructor stops. Declare the guard after the array, so that it is
    // destroyed while the array still exists.
    keylist *keys;
    explicit KeyValues(keylist *k) : keys(k) {}
    ~KeyValues()
    {
        for (keylist *k = keys; k->key; k++) {
            free(k->value);
            // Cleared so that the list never keeps a pointer to freed text.
            k->value = nullptr;
        }
    }
};

// Gives the text of a key with null turned into an empty text, so callers can test the first
// character or compare without a null check. The pointer still belongs to the key list and is good
// only until that value is freed or replaced.
const char *valueOf(const keylist &k)
{
    return k.value ? k.value : "";
}

bool hasIllegalChar(const char *name)
{
    return strpbrk(name, ILLEGAL_NAME_CHARS) != nullptr;
}

// An empty name starts with its terminator and so counts as not beginning with a digit.
bool beginsWithDigit(const char *name)
{
    return name[0] >= '0' && name[0] <= '9';
}

// Tells the policy that the file holds an error, if the policy wants to know. It logs nothing
// itself, so callers write their own log line first.
void mark(const sharedPolicy &p)
{
    if (p.markError)
        p.markError();
}

// The format comes from the policy and must agree with horizontalWord: with a word it takes
// reader, file, line and word, without one only the first three. Setting one of the two fields
// without adapting the other breaks the match of format and arguments.
void logHorizontal(const sectionTexts &t, const char *fileName, int line)
{
    if (t.horizontalWord)
        kz_syslog(LOG_ERR, t.horizontal, t.reader, fileName, line, t.horizontalWord);
    else
        kz_syslog(LOG_ERR, t.horizontal, t.reader, fileName, line);
}

// Reads the line after Begin of a vertical section and its header.  1
// when rows follow; 0 when the reader is to return false (an empty,
// horizontal or badly headed section, or the end of the file; what needs
// it is logged and skipped).
int openVertical(FILE *fp, int *lineNum, const char *fileName, const sectionTexts &t, keylist *keys, int exact,
                 bool echoHeader = false)
{
    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        // Without a firstEof word the cluster wording is used in place of the catalogue text,
        // which needs a section word as its last argument.
        if (t.firstEof)
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), t.reader, fileName, *lineNum,
                      t.firstEof);
        else
            kz_syslog(LOG_ERR, "%s: %s(%d): section cluster: Premature EOF", t.reader, fileName, *lineNum);
        return 0;
    }
    // The end line has been read already, so nothing is left to skip here, unlike in the two
    // refusals below.
    if (isSectionEnd(line, fileName, lineNum, t.section))
        return 0;
    // An equals sign anywhere in the first line marks the horizontal "key = value" form, so a
    // vertical header must not contain one. This has to be tested before keyMatch, which would
    // report such a line as a bad header instead.
    if (strchr(line, '=')) {
        logHorizontal(t, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, t.section);
        return 0;
    }
    // Matches the header words with the key list; the position of a key stays negative when its
    // column is absent. Readers that pass 0 for 'exact' check the positions of the columns they
    // cannot do without themselves.
    if (!keyMatch(keys, line, exact)) {
        kz_syslog(LOG_ERR, t.badHeader, t.reader, fileName, *lineNum);
        if (echoHeader)
            kz_syslog(LOG_ERR, "%s: %s", t.reader, line);
        doSkipSection(fp, lineNum, fileName, t.section);
        return 0;
    }
    return 1;
}

// The next row of a vertical section: 1 with its values in the key list,
// 0 at the end line, -1 at the end of the file (logged).  Rows whose
// values do not match the header are logged, marked and passed over.
int nextRow(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName, const sectionTexts &t,
            keylist *keys)
{
    // Loops so that one bad row costs only itself: the caller sees either a row it can use or the
    // end of the section.
    for (;;) {
        char *line = getNextLineC_(fp, lineNum, 1);
        if (!line) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), t.reader, fileName, *lineNum,
                      t.rowsEof);
            // The policy chooses whether a section cut off by the end of the file still counts as
            // read. Returning 0 makes it look like a normal end line, so the readers that return
            // rc == 0 report success; -1 makes them report failure.
            return p.eofInRowsCounts ? 0 : -1;
        }
        if (isSectionEnd(line, fileName, lineNum, t.section))
            return 0;
        if (mapValues(keys, line) < 0) {
            kz_syslog(LOG_ERR, t.badRow, t.reader, fileName, *lineNum);
            mark(p);
            continue;
        }
        return 1;
    }
}

// Row nRes of the table exists: grown by the policy, or refused with a
// log line when the table is fixed.
bool roomForRow(const sharedPolicy &p, const char *reader, const char *fileName, int line, const char *name)
{
    // The limit is read through its pointer on every call, so a change made by growTable counts
    // from the next row on. Take references into resTable only after this call, since growing the
    // table may move it; both callers do so.
    if (p.info->nRes < *p.tableRows)
        return true;
    if (p.growTable)
        return p.growTable(fileName, line) == 0;
    kz_syslog(LOG_ERR, "%s: %s(%d): The resource table is full (%d rows); ignoring %s", reader, fileName, line,
              *p.tableRows, name);
    return false;
}

}  // namespace

// Copies at most size - 1 characters and always terminates, so a 40-byte field takes 39 characters
// and the rest is cut silently. Null is copied as an empty text. The size must be at least 1, as
// size - 1 would otherwise wrap round.
void copyText(char *into, size_t size, const char *from)
{
    strncpy(into, from ? from : "", size - 1);
    into[size - 1] = '\0';
}

// Puts a row into its state before any column is applied. The type starts at -1, the same value
// getResValueType gives for an unknown word, so an unset type cannot pass for a real one. Rows are
// reused after a refused definition, so this must run before a row is filled.
void initResItem(resourceItem *row)
{
    row->name[0] = '\0';
    row->description[0] = '\0';
    row->valueType = -1;
    row->orderType = RESOURCE_ORDER_NONE;
    row->flags = RESOURCE_FLAG_GLOBAL;
    row->interval = 0;
}

// Compares without regard to case and gives -1 for null or an unknown word. The external mark "!"
// is not known here, so readResourceSection has to deal with it before calling.
int getResValueType(const char *word)
{
    if (!word)
        return -1;
    if (strcasecmp(word, "Boolean") == 0)
        return RESOURCE_TYPE_BOOLEAN;
    if (strcasecmp(word, "Numeric") == 0)
        return RESOURCE_TYPE_NUMERIC;
    if (strcasecmp(word, "String") == 0)
        return RESOURCE_TYPE_STRING;
    return -1;
}

// Searches the first nRes rows, with case significant, and gives the row number or -1. A row still
// being filled at position nRes is not found, because it is counted only when it is complete.
int resNameIn(const kzInfo &info, const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < info.nRes; i++)
        if (strcmp(info.resTable[i].name, name) == 0)
            return i;
    return -1;
}

// Gives null for a number outside the built-in rows, negative ones included, so callers may use it
// to probe.
const char *builtInResName(int i)
{
    return i >= 0 && i < NBUILTINRES ? builtInRes[i].name : nullptr;
}

// Starts the table afresh: the counts return to zero, so rows added earlier are no longer counted
// and are overwritten as new ones arrive. resTable must already have room for NBUILTINRES rows, as
// nothing is grown here. With the rows above numIndx ends at 11 and numUserIndx at 0.
void fillBuiltInRows(kzInfo *info)
{
    info->nRes = 0;
    info->numIndx = 0;
    info->numUserIndx = 0;
    for (int i = 0; i < NBUILTINRES; i++) {
        resourceItem &row = info->resTable[i];
        const builtInRow &b = builtInRes[i];
        copyText(row.name, sizeof row.name, b.name);
        copyText(row.description, sizeof row.description, I18N(KZ_NL_SETN_LIB, 1300 + i, b.description));
        row.valueType = b.valueType;
        row.orderType = b.orderType;
        row.flags = b.flags;
        row.interval = b.interval;
        info->nRes++;
        // The static numeric rows such as ncpus lack the dynamic flag and are left out, so numIndx
        // counts the load indices alone.
        if ((row.flags & RESOURCE_FLAG_DYNAMIC) && row.valueType == RESOURCE_TYPE_NUMERIC)
            info->numIndx++;
    }
}

// Returns true when the section was read to its end line, whatever became of the single rows: a
// refused name is logged, marked and passed over, and the names before and after it still go to
// addType.
int readTypeSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName)
{
    const sectionTexts &t = *p.types;
    // A position of -1 means that the header has not named the column. The row with the null key
    // ends the list for the guard.
    keylist keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    if (!openVertical(fp, lineNum, fileName, t, keys, 1))
        return 0;
    int rc;
    while ((rc = nextRow(p, fp, lineNum, fileName, t, keys)) > 0) {
        const char *name = valueOf(keys[0]);
        if (hasIllegalChar(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring type %s", t.reader, fileName,
                      *lineNum, ILLEGAL_NAME_CHARS, name);
            mark(p);
        } else if (p.digitCheck && beginsWithDigit(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Type name <%s> begun with a digit is illegal; ignored", t.reader,
                      fileName, *lineNum, name);
            // The policy is told of every refused row, but the result of the section is not
            // changed by it.
            mark(p);
        } else if (strlen(name) >= MAXKZNAMELEN) {
            // The limit counts the terminator, so the longest name accepted has MAXKZNAMELEN - 1
            // characters, which is also the number the message gives.
            kz_syslog(LOG_ERR, "%s: %s(%d): Type name <%s> is too long (maximum is %d chars); ignored", t.reader,
                      fileName, *lineNum, name, MAXKZNAMELEN - 1);
            mark(p);
        } else if (!p.addType(name)) {
            // No log line is written here when addType refuses a name.
            mark(p);
        }
    }
    // rc is 0 at the end line and -1 at the end of the file, so only a section that was read
    // through counts as read.
    return rc == 0;
}

// Works like readTypeSection with a CPU factor added. A row passes all the checks of its texts
// before addModel sees it, and enterModel, where the policy has one, runs only after addModel has
// accepted the model.
int readModelSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName)
{
    const sectionTexts &t = *p.models;
    keylist keys[] = {{"MODELNAME", nullptr, -1}, {"CPUFACTOR", nullptr, -1}, {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    // Runs before the header is looked at, so it has its effect even when the section then proves
    // empty or badly headed.
    if (p.startModels)
        p.startModels();
    if (!openVertical(fp, lineNum, fileName, t, keys, 1))
        return 0;
    int rc;
    while ((rc = nextRow(p, fp, lineNum, fileName, t, keys)) > 0) {
        const char *name = valueOf(keys[0]);
        const char *factorText = valueOf(keys[1]);
        // Both tests are needed: isanumber_ refuses texts that atof would read as 0 or read only
        // in part, and the comparison refuses a written zero or negative factor.
        if (!isanumber_(factorText) || atof(factorText) <= 0.0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Bad cpuFactor for host model %s, ignoring line", t.reader, fileName,
                      *lineNum, name);
            mark(p);
            continue;
        }
        if (hasIllegalChar(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring model %s", t.reader, fileName,
                      *lineNum, ILLEGAL_NAME_CHARS, name);
            mark(p);
            continue;
        }
        if (p.digitCheck && beginsWithDigit(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Model name <%s> begun with a digit is illegal; ignored", t.reader,
                      fileName, *lineNum, name);
            mark(p);
            continue;
        }
        if (strlen(name) >= MAXKZNAMELEN) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Model name <%s> is too long (maximum is %d chars); ignored", t.reader,
                      fileName, *lineNum, name, MAXKZNAMELEN - 1);
            mark(p);
            continue;
        }
        float factor = (float)atof(factorText);
        if (!p.addModel(name, factor)) {
            if (p.logModelRefusal)
                kz_syslog(LOG_ERR, "%s: %s(%d): Too many host models, ignoring model %s", t.reader, fileName,
                          *lineNum, name);
            mark(p);
            continue;
        }
        // A negative result ends the whole section, not just this row. The rest is skipped and the
        // section counts as not read, but the models already passed to addModel, this one
        // included, are not taken back here.
        if (p.enterModel && p.enterModel(name, factor, t.reader) < 0) {
            doSkipSection(fp, lineNum, fileName, t.section);
            return 0;
        }
    }
    return rc == 0;
}

int readClusterSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName)
{
    const sectionTexts &t = *p.clusters;
    keylist keys[] = {{"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    // The header is matched without 'exact', so SERVERS may be left out; CLUSTERNAME may not,
    // hence the check of its position below.
    if (!openVertical(fp, lineNum, fileName, t, keys, 0))
        return 0;
    if (keys[0].position < 0) {
        kz_syslog(LOG_ERR, "%s: %s(%d): keyword line: key %s is missing in section cluster; ignoring section",
                  t.reader, fileName, *lineNum, "CLUSTERNAME");
        doSkipSection(fp, lineNum, fileName, t.section);
        return 0;
    }
    int rc;
    while ((rc = nextRow(p, fp, lineNum, fileName, t, keys)) > 0) {
        const char *name = valueOf(keys[0]);
        // Cluster names go into 40-byte fields and into the path of the
        // cluster's file.
        if (strlen(name) >= MAXKZNAMELEN || strchr(name, '/')) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Cluster name <%s> is too long or holds '/'; ignoring line", t.reader,
                      fileName, *lineNum, name);
            mark(p);
            continue;
        }
        // An absent SERVERS column and an empty field are different things to addCluster: without
        // the column it gets a null text and hasServers 0, with the column the field's own value
        // and 1.
        int hasServers = keys[1].position >= 0;
        if (!p.addCluster(name, hasServers ? keys[1].value : nullptr, hasServers)) {
            if (p.logClusterRefusal)
                kz_syslog(LOG_ERR, "%s: Ignoring cluster %s", t.reader, name);
            mark(p);
        }
    }
    return rc == 0;
}

// Turns each row into an entry of the resource table. The entry is built in place at row nRes and
// becomes part of the table only when nRes is raised at the end, so any check on the way can drop
// it with a plain 'continue'. Returns true when the end line was reached, and false at once when
// the table cannot grow or userIndex fails.
int readResourceSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName)
{
    const sectionTexts &t = *p.resources;
    kzInfo &info = *p.info;
    const bool daemon = p.builtinOverride;
    // These numbers index the key list below, so both must keep the same order.
    enum { NAME, TYPE, INTERVAL, INCREASING, RELEASE, DESCRIPTION };
    keylist keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},       {"INTERVAL", nullptr, -1},
                      {"INCREASING", nullptr, -1},   {"RELEASE", nullptr, -1},    {"DESCRIPTION", nullptr, -1},
                      {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    if (!openVertical(fp, lineNum, fileName, t, keys, 0, p.logResourceHeader))
        return 0;
    // Rows without a name column would all define a resource without name.
    if (keys[NAME].position < 0) {
        kz_syslog(LOG_ERR, t.badHeader, t.reader, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, t.section);
        return 0;
    }

    int rc;
    while ((rc = nextRow(p, fp, lineNum, fileName, t, keys)) > 0) {
        const char *name = valueOf(keys[NAME]);
        const char *type = valueOf(keys[TYPE]);
        const char *interval = valueOf(keys[INTERVAL]);
        const char *increasing = valueOf(keys[INCREASING]);
        const char *release = valueOf(keys[RELEASE]);
        int line = *lineNum;

        if (strlen(name) >= MAX_RESOURCE_NAME) {
            kz_syslog(LOG_ERR,
                      daemon ? "%s: %s(%d): Resource name %s too long in section resource. Should be less than %d "
                               "characters. Ignoring line"
                             : "%s: %s(%d): Resource name %s too long in section resource. Should be less than %d "
                               "characters,  ignoring line",
                      t.reader, fileName, line, name, MAX_RESOURCE_NAME);
            mark(p);
            continue;
        }
        int existing = resNameIn(info, name);
        if (existing >= 0) {
            resourceItem &row = info.resTable[existing];
            int builtInIndex = RESOURCE_FLAG_BUILTIN | RESOURCE_FLAG_DYNAMIC;
            // Only "n" means decreasing here; any other text, an empty one included, is taken as
            // increasing. An override of mem, which is decreasing, therefore needs "n", while r1m
            // is matched by "y" or by an empty field.
            int order = strcasecmp(increasing, "n") == 0 ? RESOURCE_ORDER_DECREASING : RESOURCE_ORDER_INCREASING;
            // Both flags have to be set, so static rows such as ncpus and resources defined by the
            // file can never be overridden.
            if (p.builtinOverride && (row.flags & builtInIndex) == builtInIndex) {
                if (getResValueType(type) == row.valueType && order == row.orderType) {
                    // The override changes nothing but this flag: description, interval and the
                    // counts stay as they were. With the flag gone, a second definition of the
                    // same name fails the test above and is refused as previously defined.
                    row.flags &= ~RESOURCE_FLAG_BUILTIN;
                } else {
                    kz_syslog(LOG_ERR,
                              "%s: %s(%d): Built-in resource %s can't be overrided with different type or "
                              "increasing. Ignoring line",
                              t.reader, fileName, line, name);
                    mark(p);
                }
            } else {
                kz_syslog(LOG_ERR, "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line",
                          t.reader, fileName, line, name);
                mark(p);
            }
            continue;
        }
        if (hasIllegalChar(name)) {
            kz_syslog(LOG_ERR,
                      "%s: %s(%d): illegal character (one of %s): in resource name:%s, section resource, "
                      "ignoring line",
                      t.reader, fileName, line, ILLEGAL_NAME_CHARS, name);
            mark(p);
            continue;
        }
        if (beginsWithDigit(name)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> begun with a digit is illegal; ignored", t.reader,
                      fileName, line, name);
            mark(p);
            continue;
        }
        // The two kinds of table fail differently. When growing fails the section is given up;
        // when a fixed table is full only this row is dropped, and the reading goes on, so that
        // overrides of existing rows further down still take effect.
        if (!roomForRow(p, t.reader, fileName, line, name)) {
            if (p.growTable) {
                kz_syslog(LOG_ERR, I18N_FUNC_FAIL, t.reader, "doubleResTable");
                return 0;
            }
            continue;
        }
        // The first row beyond the counted ones serves as working space. Until nRes is raised
        // resNameIn does not see it, and after a refusal the next row of the section writes over
        // it.
        resourceItem &row = info.resTable[info.nRes];
        initResItem(&row);
        copyText(row.name, sizeof row.name, name);

        // An empty or absent TYPE is not an error: the resource becomes boolean.
        if (!*type) {
            if (logclass & LC_TRACE)
                kz_syslog(LOG_DEBUG3,
                          "doresources: %s(%d): Resource type is not defined for resource <%s>; The resource "
                          "will be assigned type <boolean>",
                          fileName, line, name);
            row.valueType = RESOURCE_TYPE_BOOLEAN;
        } else if (strcmp(type, "!") == 0 && p.externalResource) {
            // The plug-in decides the type later: the name must serve as a
            // function and as a command.
            if (p.refuseName && p.refuseName(t.reader, fileName, line, name, -1))
                continue;
            // For such a resource the other columns are not looked at: the entry keeps the
            // defaults of initResItem, apart from its name and whatever the hook sets.
            if (p.externalResource(name) < 0) {
                kz_syslog(LOG_ERR, "%s: Ignoring the external resource <%s>(%d) in section resource of file %s",
                          t.reader, name, line, fileName);
                mark(p);
                continue;
            }
            // Counted only after the hook has accepted the name, so a refused external resource
            // leaves no entry behind.
            info.nRes++;
            continue;
        } else if (strcmp(type, "!") == 0) {
            // Reached when the policy has no hook for external resources: the row gets the
            // external type and goes through the remaining checks like any other.
            row.valueType = RESOURCE_TYPE_EXTERNAL;
        } else {
            row.valueType = getResValueType(type);
            if (row.valueType < 0) {
                kz_syslog(LOG_ERR,
                          "%s: %s(%d): resource type <%s> for resource <%s> is not valid; ignoring resource <%s> "
                          "in section resource",
                          t.reader, fileName, line, type, name, name);
                mark(p);
                continue;
            }
        }
        // Runs once the type is known, since the policy may judge a name by it. A refusal is
        // neither logged nor marked here.
        if (p.refuseName && p.refuseName(t.reader, fileName, line, name, row.valueType))
            continue;
        bool numeric = row.valueType == RESOURCE_TYPE_NUMERIC;

        // An empty interval leaves 0, which means that the resource is no load index. Otherwise
        // the leading number counts: "30s" gives 30, while "0", "-5" and "abc" refuse the
        // resource.
        if (*interval) {
            int seconds = leadingInt(interval);
            if (seconds <= 0) {
                kz_syslog(LOG_ERR,
                          "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer greater than 0; "
                          "ignoring resource <%s> in section resource",
                          t.reader, fileName, line, interval, name, name);
                mark(p);
                continue;
            }
            row.interval = seconds;
            // The interval is stored for every type, but the dynamic flag goes to numeric
            // resources alone unless the policy allows it for any type.
            if (p.anyTypeDynamic || numeric)
                row.flags |= RESOURCE_FLAG_DYNAMIC;
        }

        // A numeric resource must say which way it grows, with "y" or "n" in either case; a
        // missing or different word drops it. For other types the column has no meaning, so it is
        // logged and ignored while the resource is kept.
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
                mark(p);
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
            mark(p);
            continue;
        }

        // RELEASE is optional for a numeric resource: "y" and an empty field both set the flag,
        // and only "n" leaves it clear. For other types the column is treated more strictly than
        // INCREASING: any text in it drops the whole resource.
        if (*release && numeric) {
            if (strcasecmp(release, "y") == 0) {
                row.flags |= RESOURCE_FLAG_RELEASE;
            } else if (strcasecmp(release, "n") != 0) {
                kz_syslog(LOG_ERR,
                          "doresources:%s(%d): RELEASE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' "
                          "not <%s>; ignoring resource <%s> in section resource",
                          fileName, line, name, release, name);
                mark(p);
                continue;
            }
        } else if (*release) {
            kz_syslog(LOG_ERR,
                      "doresources:%s(%d): RELEASE cannot be defined for resource <%s> which isn't a numeric "
                      "resource; ignoring resource <%s> in section resource",
                      fileName, line, name, name);
            mark(p);
            continue;
        } else if (numeric) {
            row.flags |= RESOURCE_FLAG_RELEASE;
        }

        copyText(row.description, sizeof row.description, valueOf(keys[DESCRIPTION]));

        // A numeric resource with an interval is also a load index and has to be registered as
        // one. With a userIndex hook the counts are left to the hook; without it they are raised
        // here. Registering comes before nRes is raised, so when the hook fails the row stays
        // uncounted.
        if (numeric && row.interval > 0) {
            if (p.userIndex) {
                if (p.userIndex(name, row.orderType == RESOURCE_ORDER_INCREASING, t.reader, USER_INDEX_LOG_SIZE) < 0)
                    return 0;
            } else {
                info.numUserIndx++;
                info.numIndx++;
            }
        }
        // From here on the row belongs to the table, and a later row of the same name is refused
        // as a duplicate.
        info.nRes++;
    }
    return rc == 0;
}

// Defines or redefines one load index from a filled key list, whichever form of section it came
// from. Returns 0 only when the table could not be grown, which tells the caller to stop; a row
// that is refused for any other reason still gives 1. The keys must stand in the order of the enum
// below.
int readIndexRow(const sharedPolicy &p, keylist *keys, const char *fileName, int lineNum)
{
    const char *fname = p.setIndexName;
    const bool daemon = !p.redefineUserIndex;
    kzInfo &info = *p.info;
    enum { INTERVAL, INCREASING, DESCRIPTION, NAME };
    const char *name = valueOf(keys[NAME]);

    if (strlen(name) >= MAXKZNAMELEN) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index", fname,
                  fileName, lineNum, name, MAXKZNAMELEN - 1);
        mark(p);
        return 1;
    }
    if (hasIllegalChar(name)) {
        if (daemon)
            kz_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s)", fname, fileName, lineNum,
                      ILLEGAL_NAME_CHARS);
        else
            kz_syslog(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring index %s", fname, fileName,
                      lineNum, ILLEGAL_NAME_CHARS, name);
        mark(p);
        return 1;
    }
    if (p.digitCheck && beginsWithDigit(name)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Index name <%s> begun with a digit is illegal; ignored", fname, fileName,
                  lineNum, name);
        mark(p);
        return 1;
    }
    // The policy's own check comes last among the name checks, so it sees only names that passed
    // the others. What it refuses is not logged or marked here.
    if (p.refuseIndexName && p.refuseIndexName(fname, fileName, lineNum, name))
        return 1;

    int existing = resNameIn(info, name);
    // A new index goes into the first uncounted row; for a redefinition this is replaced by the
    // number of the existing row.
    int rowIndex = info.nRes;
    if (existing >= 0) {
        const resourceItem &old = info.resTable[existing];
        // Only a dynamic resource can turn into an index. A static one such as ncpus keeps its
        // definition and the line is ignored.
        if (!(old.flags & RESOURCE_FLAG_DYNAMIC)) {
            kz_syslog(LOG_ERR,
                      daemon ? "%s: %s(%d): Name <%s> is not a dynamic resource; ignored"
                             : "%s: %s(%d): Name %s is not a dynamic resource; ignored",
                      fname, fileName, lineNum, name);
            return 1;
        }
        // Under this policy only a built-in index may be redefined. The new definition below sets
        // the flags without the built-in one, so a second attempt at the same name ends here. With
        // redefineUserIndex set, indices defined by the file may be replaced again and again.
        if (daemon && !(old.flags & RESOURCE_FLAG_BUILTIN)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Name <%s> reserved or previously defined;ignoring", fname, fileName,
                      lineNum, name);
            mark(p);
            return 1;
        }
        // This is a notice, not a refusal: the redefinition goes ahead.
        kz_syslog(LOG_ERR,
                  daemon ? "%s: %s(%d): Name <%s> reserved or previously defined;"
                         : "%s: %s(%d): Name %s reserved or previously defined; overriding previous index definition",
                  fname, fileName, lineNum, name);
        // The row is reused in place, so the index keeps its number and the counts need no change.
        rowIndex = existing;
    } else if (!roomForRow(p, fname, fileName, lineNum, name)) {
        // 0 stops the section after a failed growth; with a fixed table only this index is given
        // up.
        return p.growTable ? 0 : 1;
    }

    resourceItem &row = info.resTable[rowIndex];
    // The name may point into the row being redefined.
    std::string keptName = name;
    // The old contents are wiped first, so nothing of a redefined index survives except its place
    // in the table and its name.
    initResItem(&row);
    row.interval = leadingInt(valueOf(keys[INTERVAL]));
    // Here only "y" means increasing, and anything else, an empty field included, means
    // decreasing. That is the reverse of the override test in readResourceSection, where an empty
    // field counts as increasing.
    int increasing = strcasecmp(valueOf(keys[INCREASING]), "y") == 0;
    row.orderType = increasing ? RESOURCE_ORDER_INCREASING : RESOURCE_ORDER_DECREASING;
    copyText(row.description, sizeof row.description, valueOf(keys[DESCRIPTION]));
    copyText(row.name, sizeof row.name, keptName.c_str());
    row.valueType = RESOURCE_TYPE_NUMERIC;
    row.flags = RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL;

    // A new index must be counted, a redefined one already is. With a userIndex hook the row joins
    // the table only if the hook returns 0, and the index counts are left to it; otherwise all
    // three counts rise together.
    if (existing < 0) {
        if (p.userIndex) {
            if (p.userIndex(keptName.c_str(), increasing, fname, USER_INDEX_LOG_PLAIN) == 0)
                info.nRes++;
        } else {
            info.numUserIndx++;
            info.numIndx++;
            info.nRes++;
        }
    } else if (p.indexRedefined) {
        p.indexRedefined(existing, increasing);
    }
    // Called for new and redefined indices alike, after the row has been filled.
    if (p.indexDefined)
        p.indexDefined();
    return 1;
}

// Reads a NewIndex section in either form: the vertical one defines an index per row, the
// horizontal one a single index. Returns 0 only when the table could not be grown; an empty, cut
// off or badly headed section gives 1, so it does not count as a failure of the indices.
int readIndexSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName)
{
    const char *fname = p.indexReader;
    static const char section[] = "NewIndex";
    const bool daemon = p.horizontalIndex;
    // readIndexRow addresses this list by number, so the order here must match the enum there.
    keylist keys[] = {{"INTERVAL", nullptr, -1},
                      {"INCREASING", nullptr, -1},
                      {"DESCRIPTION", nullptr, -1},
                      {"NAME", nullptr, -1},
                      {nullptr, nullptr, -1}};
    KeyValues guard(keys);

    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        if (daemon)
            kz_syslog(LOG_ERR, "%s: %s(%d): Premature EOF", fname, fileName, *lineNum);
        else
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum, "index");
        mark(p);
        return 1;
    }
    if (isSectionEnd(line, fileName, lineNum, section)) {
        kz_syslog(LOG_WARNING, "%s: %s(%d): empty section", fname, fileName, *lineNum);
        return 1;
    }
    if (strchr(line, '=')) {
        if (!p.horizontalIndex) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 40, I18N_HORI_NOT_IMPLE), fname, fileName, *lineNum,
                      "newindex");
            doSkipSection(fp, lineNum, fileName, section);
            return 1;
        }
        // In the horizontal form the line just read already holds the first pair, so it is handed
        // on together with the file for the rest.
        if (readHvalues(keys, line, fp, fileName, lineNum, 1, section) < 0)
            return 1;
        return readIndexRow(p, keys, fileName, *lineNum);
    }
    // All four columns are asked for, which is why readIndexRow does not check their positions.
    if (!keyMatch(keys, line, 1)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section newindex; ignoring section", fname,
                  fileName, *lineNum);
        mark(p);
        doSkipSection(fp, lineNum, fileName, section);
        return 1;
    }
    for (;;) {
        line = getNextLineC_(fp, lineNum, 1);
        if (!line) {
            if (daemon)
                kz_syslog(LOG_ERR, "%s: %s(%d): Premature EOF", fname, fileName, *lineNum);
            else
                kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum,
                          "newindex");
            mark(p);
            return 1;
        }
        if (isSectionEnd(line, fileName, lineNum, section))
            return 1;
        if (mapValues(keys, line) < 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for section newindex; ignoring line", fname,
                      fileName, *lineNum);
            mark(p);
            continue;
        }
        // After a failed growth the remaining rows are skipped and the failure is passed up;
        // refused rows give 1 and the loop goes on.
        if (!readIndexRow(p, keys, fileName, *lineNum)) {
            doSkipSection(fp, lineNum, fileName, section);
            return 0;
        }
    }
}

namespace {

// The keys after the load indices, in key-list order.
enum { K_HOSTNAME, K_MODEL, K_TYPE, K_ND, K_RESOURCES, K_RUNWINDOW, K_REXPRI, K_SERVER, K_R, K_S, K_COUNT };
// In the order of the enum above, since the readers reach these keys as the end of the index keys
// plus a K_ number. A new key needs an entry in both, before K_COUNT.
const char *const fixedKeys[K_COUNT] = {"HOSTNAME", "MODEL", "TYPE", "ND", "RESOURCES",
                                        "RUNWINDOW", "REXPRI", "SERVER", "R", "S"};

// The key list, the thresholds and the resource words of one Host
// section, obtained at its start and reused for every row.
struct hostSection {
    // The index keys come first, then the fixed keys, then the null key that ends the list.
    // readHostSection keeps raw pointers into it, so it must not grow once the reading of rows has
    // begun.
    std::vector<keylist> keys;
    // The storage behind row.busyThreshold, with one entry per load index and at least one in all.
    std::vector<float> thresholds;
    // Copies owned by this record, closed by a null pointer so that the array can be handed out as
    // a C list.
    std::vector<char *> words;
    // The row handed to the policy. Its pointers lead into the vectors above and into the key
    // list, so they lose their meaning when the next row is read.
    hostRow row{};

    ~hostSection()
    {
        freeValues();
        freeWords();
    }
    // Also safe to call before any row was read, since free accepts null, and twice in a row,
    // since the pointers are cleared.
    void freeValues()
    {
        for (keylist &k : keys) {
            free(k.value);
            k.value = nullptr;
        }
    }
    void freeWords()
    {
        // The closing null pointer is among the words; free ignores it.
        for (char *w : words)
            free(w);
        words.clear();
    }
};

// The absent threshold of an index follows its order, so that an index
// whose order was redefined does not make every host busy.
float absentThreshold(const resourceItem &row)
{
    // An increasing index such as r1m gets +UNSET_LOAD and a decreasing one such as mem gets
    // -UNSET_LOAD.
    return row.orderType == RESOURCE_ORDER_INCREASING ? UNSET_LOAD : -UNSET_LOAD;
}

// The Host key list: one key per load index, named by the table's first
// numIndx rows (or its dynamic rows), then the fixed keys and the end.
void hostKeyList(const kzInfo &info, bool dynamicRows, std::vector<const resourceItem *> &indexRows,
                 std::vector<keylist> &keys)
{
    // A negative count is treated as no indices at all.
    const int numIndx = info.numIndx > 0 ? info.numIndx : 0;
    // Stops at whichever ends first, the table or numIndx, so fewer rows than numIndx may come
    // out. Callers must take the number of index keys from indexRows and not from numIndx. The
    // vector has to be empty on entry, as its size is what the loop counts by.
    for (int i = 0; i < info.nRes && (int)indexRows.size() < numIndx; i++)
        if (!dynamicRows || (info.resTable[i].flags & RESOURCE_FLAG_DYNAMIC))
            indexRows.push_back(&info.resTable[i]);
    // The keys borrow the names stored in the table, so the table must stay in place and unchanged
    // while the list is in use.
    for (const resourceItem *r : indexRows)
        keys.push_back({r->name, nullptr, -1});
    for (const char *k : fixedKeys)
        keys.push_back({k, nullptr, -1});
    keys.push_back({nullptr, nullptr, -1});
}

}  // namespace

// Searches all Host sections of the file for the row of the local host and returns the line number
// of the first match, or 0 when there is none, when the file ends early or when memory runs out.
// With 'report' false the problems of the file are passed over silently; only lack of memory is
// still logged.
int findLocalHost(const localHostPolicy &p, FILE *fp, const char *file, const char *local, bool report)
{
    const char *fname = p.reader;
    // Every text gets the same four arguments; a text with no place for the last one leaves it
    // unused, and the callers pass null there.
    auto problem = [&](const char *text, int line, const char *arg) {
        if (!report)
            return;
        kz_syslog(LOG_ERR, text, fname, file, line, arg);
        if (p.markError)
            p.markError();
    };
    std::vector<const resourceItem *> indexRows;
    std::vector<keylist> keys;
    try {
        hostKeyList(*p.info, p.keysFromDynamicRows, indexRows, keys);
    } catch (const std::bad_alloc &) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return 0;
    }
    // The host name is found behind the index keys, whose number depends on the table.
    keylist *hostName = &keys[indexRows.size() + K_HOSTNAME];
    // Frees the values on every way out, the return from the middle of the row loop included. The
    // keys vector is declared earlier and so outlives this guard.
    struct Free {
        std::vector<keylist> &k;
        ~Free()
        {
            for (keylist &e : k) {
                free(e.value);
                e.value = nullptr;
            }
        }
    } guard{keys};

    int lineNum = 0;
    char *begin;
    while ((begin = getBeginLine(fp, &lineNum)) != nullptr) {
        char *cursor = begin;
        char *word = getNextWord_(&cursor);
        if (!word) {
            problem(p.unnamed, lineNum, nullptr);
            doSkipSection(fp, &lineNum, file, "unknown");
            continue;
        }
        // Other sections need no skipping, because getBeginLine goes on to the next Begin line by
        // itself.
        if (strcasecmp(word, "host") != 0)
            continue;
        char *line = getNextLineC_(fp, &lineNum, 1);
        if (!line) {
            problem(I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), lineNum, p.eofSection);
            return 0;
        }
        if (isSectionEnd(line, file, &lineNum, "host"))
            continue;
        if (strchr(line, '=')) {
            problem(p.horizontal, lineNum, p.horizontalWord ? "host" : nullptr);
            doSkipSection(fp, &lineNum, file, "host");
            continue;
        }
        if (!keyMatch(keys.data(), line, 0)) {
            problem("%s: %s(%d): keyword line format error for section Host, section ignored", lineNum, nullptr);
            doSkipSection(fp, &lineNum, file, "host");
            continue;
        }
        // The header is matched loosely, since this search needs no column but the host name.
        if (hostName->position < 0) {
            problem(p.noHostName, lineNum, nullptr);
            doSkipSection(fp, &lineNum, file, "host");
            continue;
        }
        // The loop ends at the section's end line or at the end of the file; in both cases the
        // outer loop then looks for a further Host section.
        while ((line = getNextLineC_(fp, &lineNum, 1)) != nullptr && !isSectionEnd(line, file, &lineNum, "host")) {
            if (mapValues(keys.data(), line) < 0) {
                problem(p.badRow, lineNum, nullptr);
                if (p.badRowEndsSection) {
                    doSkipSection(fp, &lineNum, file, "host");
                    break;
                }
                continue;
            }
            const char *name = valueOf(*hostName);
            // The names are compared in their official form, so a row that uses an alias still
            // matches. A name that cannot be resolved is reported and passed over without ending
            // the search.
            const char *official = getHostOfficialByName_(name);
            if (!official) {
                problem("%s: %s(%d): Invalid hostname %s in section host, host ignored", lineNum, name);
                continue;
            }
            if (strcasecmp(official, local) == 0)
                return lineNum;
        }
    }
    return 0;
}

// Reads the Host section whose Begin line the caller has just passed, and hands each good row to
// takeRow. Returns 0 at the end line and -1 when the section is empty, badly headed or cut off,
// when memory runs out or when takeRow asks to stop. Rows delivered before a failure are not taken
// back here.
int readHostSection(const hostPolicy &p, FILE *fp, const char *fileName, int *lineNum)
{
    static const char section[] = "host";
    const char *fname = p.reader;
    const kzInfo &info = *p.info;
    const int numIndx = info.numIndx > 0 ? info.numIndx : 0;
    hostSection hs;

    // The index keys and the table rows that name them.
    std::vector<const resourceItem *> indexRows;
    try {
        hostKeyList(info, p.keysFromDynamicRows, indexRows, hs.keys);
        // At least one entry, so that busyThreshold points at real storage even without any index.
        hs.thresholds.assign(numIndx > 0 ? numIndx : 1, 0.0f);
    } catch (const std::bad_alloc &) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    // This may be smaller than numIndx when the table has fewer fitting rows than it counts; the
    // threshold loop below allows for that.
    const int nKeys = (int)indexRows.size();
    // Taken only now, when the vector has reached its final size; any later growth would leave
    // this pointer and 'fixed' dangling.
    keylist *keys = hs.keys.data();
    keylist *fixed = keys + nKeys;
    hostRow &row = hs.row;
    row.busyThreshold = hs.thresholds.data();
    row.numIndx = numIndx;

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
        if (p.horizontalWord)
            kz_syslog(LOG_ERR, p.horizontal, fname, fileName, *lineNum, section);
        else
            kz_syslog(LOG_ERR, p.horizontal, fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    if (!keyMatch(keys, line, 0)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section host, ignoring section", fname,
                  fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    // All four keys are checked before the section is given up, so one run logs every missing one.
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
        return -1;
    }
    // R and SERVER both say whether the host is a server. When the header has both, R is dropped
    // for the whole section and SERVER decides.
    bool ignoreR = false;
    if (fixed[K_R].position != -1 && fixed[K_SERVER].position != -1) {
        kz_syslog(LOG_WARNING, p.conflictRS, fname, fileName, *lineNum);
        if (p.markError)
            p.markError();
        ignoreR = true;
    }
    const bool haveND = fixed[K_ND].position != -1;

    for (;;) {
        // Done at the top of the loop, so that rows left by 'continue' are released too. It also
        // means that takeRow must copy whatever it wants to keep.
        hs.freeValues();
        hs.freeWords();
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
            if (p.markError)
                p.markError();
            continue;
        }

        // The uncut texts go to takeRow next to the row, whose fields may hold shortened copies,
        // so the policy can still check the real lengths.
        const char *name = valueOf(fixed[K_HOSTNAME]);
        const char *model = valueOf(fixed[K_MODEL]);
        const char *type = valueOf(fixed[K_TYPE]);
        copyText(row.hostName, sizeof row.hostName, name);
        copyText(row.hostModel, sizeof row.hostModel, model);
        copyText(row.hostType, sizeof row.hostType, type);
        // Three cases: without an ND column the policy's default applies, an empty field gives 0,
        // and otherwise the leading number counts.
        row.nDisks = !haveND ? p.absentDisks : *valueOf(fixed[K_ND]) ? atoi(fixed[K_ND].value) : 0;

        // Thresholds: one per index key, the user indices clamped to the
        // array even when the table's counts disagree.
        for (int i = 0; i < numIndx; i++) {
            // Indices without a key of their own get the unset mark, and indexRows must not be
            // read at this position.
            if (i >= nKeys) {
                row.busyThreshold[i] = UNSET_LOAD;
                continue;
            }
            // Index 3 is ut, which may be written as a percentage. The sign is cut off here and
            // the number is scaled further down: "90%" becomes 90 and then 0.9.
            if (i == 3 && keys[i].value) {
                if (char *percent = strchr(keys[i].value, '%'))
                    *percent = '\0';
            }
            const char *v = keys[i].value;
            // An absent column and an empty field are treated alike; both fall back on the mark
            // that suits the order of the index.
            row.busyThreshold[i] =
                keys[i].position == -1 || !v || !*v ? absentThreshold(*indexRows[i]) : (float)atof(v);
        }
        // Entries past the 11 built-in and the user's indices are reset. With numIndx 14 and
        // numUserIndx 2 the loop starts at 13 and clears that one entry; when the counts agree it
        // does nothing. The test against 0 guards against a negative count.
        for (int i = 11 + info.numUserIndx; i >= 0 && i < numIndx; i++)
            row.busyThreshold[i] = UNSET_LOAD;
        // The threshold is kept as a fraction, so a larger number is taken as a percentage, with
        // or without its sign: 90 becomes 0.9, while 0.9 stays. The unset mark has to be left out,
        // or the division would turn it into an ordinary value.
        if (numIndx > 3 && row.busyThreshold[3] > 1.0f && !isUnsetLoad(row.busyThreshold[3])) {
            kz_syslog(LOG_INFO, "%s: %s(%d): value for threshold ut <%2.2f> is greater than 1, assumming <%5.1f%%>",
                      fname, fileName, *lineNum, (double)row.busyThreshold[3], (double)row.busyThreshold[3]);
            row.busyThreshold[3] /= 100.0f;
        }

        bool ok = true;
        try {
            // The words are taken from a copy, so the value in the key list stays as it was read.
            std::string text = valueOf(fixed[K_RESOURCES]);
            char *cursor = text.data();
            while (char *word = getNextWord_(&cursor)) {
                bool repeated = false;
                // The list has no closing null yet at this point, so strcmp is never given one.
                for (char *w : hs.words)
                    repeated = repeated || strcmp(w, word) == 0;
                // Under a policy that does not drop repeated names they stay in the list, and
                // takeRow sees them.
                if (repeated && p.dropRepeatedResource) {
                    kz_syslog(LOG_ERR,
                              "%s: %s(%d): Resource <%s> multiply specified for host %s in section host. Ignored.",
                              fname, fileName, *lineNum, word, name);
                    continue;
                }
                char *copy = strdup(word);
                if (!copy)
                    throw std::bad_alloc();
                hs.words.push_back(copy);
            }
            // The closing null is not counted: nRes below is the size less one.
            hs.words.push_back(nullptr);
        } catch (const std::bad_alloc &) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, p.allocName, "malloc");
            // The row is not dropped for lack of memory. It goes to takeRow with an empty resource
            // list and 'ok' false, and the policy decides what becomes of it.
            ok = false;
            hs.freeWords();
        }
        // Gives resList a valid empty list to point at, so that takeRow need not expect null.
        static char *noWords[] = {nullptr};
        row.resList = ok ? hs.words.data() : noWords;
        row.nRes = ok ? (int)hs.words.size() - 1 : 0;
        row.rexPri = *valueOf(fixed[K_REXPRI]) ? atoi(fixed[K_REXPRI].value) : 0;
        // A host is a server unless told otherwise. R is applied first and SERVER after it, and an
        // empty field changes nothing.
        row.isServer = 1;
        if (!ignoreR && *valueOf(fixed[K_R]))
            row.isServer = atoi(fixed[K_R].value) != 0;
        if (*valueOf(fixed[K_SERVER]))
            row.isServer = atoi(fixed[K_SERVER].value) != 0;
        // Points into the key list instead of holding a copy, so it is good only until the next
        // row is read; null means that no window was given.
        row.windows = *valueOf(fixed[K_RUNWINDOW]) ? fixed[K_RUNWINDOW].value : nullptr;

        // A negative result stops the reading: the rest of the section is skipped and the reader
        // fails.
        if (p.takeRow(&row, ok, name, model, type, fileName, lineNum) < 0) {
            doSkipSection(fp, lineNum, fileName, section);
            return -1;
        }
    }
    return 0;
}

// Splits a LOCATION text into instances of the form value@[words] and hands each to 'take'. From
// "4@[hostA hostB]" it gets the value "4", the words "hostA hostB" and the whole text as the
// instance. Returns 0 once the text is used up, or as soon as 'take' returns non-zero; -1 for a
// blank text, for brackets that do not balance and for an instance without a closing bracket.
int scanLocation(const char *fname, const char *resName, const char *location, const char *fileName, int lineNum,
                 int valueIsWord, int (*take)(const locationInstance &instance, void *arg), void *arg)
{
    // Only the numbers of brackets are compared, not their order, so the code below still has to
    // expect a missing bracket at any position.
    int depth = 0;
    for (const char *c = location; *c; c++)
        depth += *c == '[' ? 1 : *c == ']' ? -1 : 0;
    if (depth != 0) {
        kz_syslog(LOG_ERR, "%s: %s(%d): number of '[' is not match that of ']' in <%s> for resource <%s>; ignoring",
                  fname, fileName, lineNum, location, resName);
        return -1;
    }
    const char *pos = location;
    bool anyInstance = false;
    for (;;) {
        while (*pos == ' ')
            pos++;
        // The end of the text is a success if anything was there to look at, even if every
        // instance was refused.
        if (!*pos)
            return anyInstance ? 0 : -1;
        anyInstance = true;
        const char *start = pos;
        std::string value;
        bool badlyFormed = false;
        // An instance may begin with the bracket itself; its value is then empty.
        if (*pos != '[') {
            const char *v = pos;
            // The two readings differ for values such as "1.5": as a word the value stops at the
            // point and the instance is refused for lack of '@', otherwise everything up to '@' or
            // a blank belongs to it.
            if (valueIsWord)
                while (isalnum((unsigned char)*pos))
                    pos++;
            else
                while (*pos && *pos != '@' && *pos != ' ')
                    pos++;
            value.assign(v, pos);
            if (*pos == ' ')
                pos++;
            // Only noted for now, because the closing bracket must still be found to pass over the
            // instance as a whole.
            if (*pos != '@')
                badlyFormed = true;
            // Steps over the '@', but never past the terminator. One blank is allowed before and
            // one after it, so "4 @ [hostA]" reads like "4@[hostA]".
            if (*pos)
                pos++;
            if (*pos == ' ')
                pos++;
            // A single stray character before the bracket is logged and passed over; if the
            // bracket still does not follow, the next test refuses the instance.
            if (*pos && *pos != '[') {
                kz_syslog(LOG_ERR, "%s: %s(%d): Bad character <%c> in instance; ignoring", fname, fileName, lineNum,
                          *pos);
                pos++;
                if (*pos == ' ')
                    pos++;
            }
        }
        if (*pos != '[') {
            kz_syslog(LOG_ERR, "%s: %s(%d): No <[>  for instance in <%s>; ignoring", fname, fileName, lineNum,
                      location);
            const char *close = strchr(pos, ']');
            if (!close)
                return -1;
            // Takes up the reading again behind the next closing bracket, so that one bad instance
            // does not spoil those after it.
            pos = close + 1;
            continue;
        }
        const char *close = strchr(pos + 1, ']');
        if (!close) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance", fname, fileName,
                      lineNum, start);
            return -1;
        }
        std::string words(pos + 1, close);
        pos = close + 1;
        std::string instance(start, pos);
        if (badlyFormed) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoringthe instance", fname, fileName,
                      lineNum, instance.c_str());
            continue;
        }
        // The pointers lead into strings local to this pass, so 'take' must copy what it wants to
        // keep.
        locationInstance one{value.c_str(), words.c_str(), instance.c_str(), 0};
        if (take(one, arg))
            return 0;
    }
}

// Reads the ResourceMap section and passes each usable row to addMap or to the external hook.
// Returns -1 when no row could be reached, that is for an empty, horizontal, badly headed or
// missing body; once the header is accepted the result is 0, whatever happened to the rows. The
// resource table must be filled beforehand, since names are looked up in it.
int readMapSection(const mapPolicy &p, FILE *fp, const char *fileName, int *lineNum)
{
    const char *fname = p.reader;
    static const char section[] = "ResourceMap";
    keylist keys[] = {{"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1}, {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    // The texts must take reader, file, line and name, in that order.
    auto refuse = [&](const char *text, const char *name) {
        kz_syslog(LOG_ERR, text, fname, fileName, *lineNum, name);
        if (p.markError)
            p.markError();
    };

    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum,
                  "resourceMap");
        return -1;
    }
    if (isSectionEnd(line, fileName, lineNum, section))
        return -1;
    if (strchr(line, '=')) {
        if (p.horizontalWord)
            kz_syslog(LOG_ERR, p.horizontal, fname, fileName, *lineNum, "resource");
        else
            kz_syslog(LOG_ERR, p.horizontal, fname, fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    if (!keyMatch(keys, line, 1)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section resource, ignoring section", fname,
                  fileName, *lineNum);
        doSkipSection(fp, lineNum, fileName, section);
        return -1;
    }
    while ((line = getNextLineC_(fp, lineNum, 1)) != nullptr && !isSectionEnd(line, fileName, lineNum, section)) {
        if (mapValues(keys, line) < 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for resourceMap section, ignoring line", fname,
                      fileName, *lineNum);
            if (p.markError)
                p.markError();
            continue;
        }
        const char *name = valueOf(keys[0]);
        const char *location = valueOf(keys[1]);
        int r = resNameIn(*p.info, name);
        if (r < 0) {
            refuse("%s: %s(%d): Resource name <%s> is  not defined; ignoring line", name);
            continue;
        }
        // Index numbers 0 to 10 are fixed throughout the system: a built-in
        // load index cannot leave the load indices.
        if (p.refuseBuiltinIndex && r < 11) {
            refuse("%s: %s(%d): Resource <%s> is a built-in load index and cannot be shared; ignoring line", name);
            continue;
        }
        // Without the external hook "!" has no special meaning and is passed on to addMap like any
        // other location.
        if (strcmp(location, "!") == 0 && p.external) {
            if (p.external(name, r) < 0) {
                kz_syslog(LOG_ERR,
                          "%s: Ignoring the external resource location <%s>(%d) in section resourceMap of file %s",
                          fname, name, *lineNum, fileName);
                if (p.markError)
                    p.markError();
            }
            continue;
        }
        if (!*location) {
            refuse("%s: %s(%d): No LOCATION specified for resource <%s>; ignoring the line", name);
            continue;
        }
        if (p.addMap(name, location, fileName, *lineNum, r) < 0)
            refuse("%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line", name);
    }
    return 0;
}

// Frees the first 'count' names and then the arrays. Any of the pointers may be null, so it also
// serves for sets that were only partly allocated.
static void freeAdminArrays(int count, int *ids, int *gids, char **names)
{
    for (int i = 0; names && i < count; i++)
        free(names[i]);
    free(names);
    free(ids);
    free(gids);
}

// The record came from new and its arrays from calloc, hence the two ways of freeing. The state
// stays usable: a second call finds nothing to free.
static void releaseAdminResult(adminState *state)
{
    if (state->result) {
        freeAdminArrays(state->result->count, state->result->uids, state->result->gids, state->result->names);
        delete state->result;
    }
    state->result = nullptr;
    state->capacity = 0;
}

// Besides the list this forgets which sections were seen, so the limit on sections and the choice
// of merge mode in mergeClusAdmins start afresh.
void resetAdminState(adminState *state)
{
    releaseAdminResult(state);
    state->calls = 0;
    state->previous[0] = '\0';
}

int readManagerSection(const adminPolicy &p, FILE *fp, const char *fileName, int *lineNum, const char *section)
{
    const char *fname = p.managerName;
    // The section name decides which key is expected. It is compared with case significant, so
    // callers must pass it in lower case.
    keylist keys[] = {{strcmp(section, "clustermanager") == 0 ? "MANAGER" : "ADMINISTRATORS", nullptr, -1},
                      {nullptr, nullptr, -1}};
    KeyValues guard(keys);
    char *line = getNextLineC_(fp, lineNum, 1);
    if (!line) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, fileName, *lineNum, section);
        return -1;
    }
    if (isSectionEnd(line, fileName, lineNum, section))
        return p.endAtOnceFails ? -1 : 0;
    if (strchr(line, '=')) {
        if (readHvalues(keys, line, fp, fileName, lineNum, 1, section) < 0)
            return -1;
    } else {
        if (!keyMatch(keys, line, 1)) {
            kz_syslog(LOG_ERR, "%s: %s(%d): keyword line format error for section %s, ignoring section", fname,
                      fileName, *lineNum, section);
            doSkipSection(fp, lineNum, fileName, section);
            return -1;
        }
        // Only the first row is read; the search for the next Begin line
        // passes over the rest.
        line = getNextLineC_(fp, lineNum, 1);
        // The end of the file right after the header is not treated as an error and is not logged.
        if (!line)
            return 0;
        if (isSectionEnd(line, fileName, lineNum, section))
            return p.endAtOnceFails ? -1 : 0;
        if (mapValues(keys, line) < 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for section %s, ignoring section", fname,
                      fileName, *lineNum, section);
            doSkipSection(fp, lineNum, fileName, section);
            return -1;
        }
    }
    // A copy is passed on, because mergeClusAdmins takes a text that may be written to.
    std::string names = valueOf(keys[0]);
    return mergeClusAdmins(p, names.data(), fileName, lineNum, section);
}

// Turns the names of one section into a list and joins it with the administrators already in
// force. The state remembers the previous section, and so the order of the two sections in the
// file decides how they are joined. Returns -1 with the list in force unchanged when the section
// is refused, names no valid user or memory runs out.
int mergeClusAdmins(const adminPolicy &p, char *names, const char *fileName, int *lineNum, const char *section)
{
    const char *fname = p.clusAdminsName;
    adminState &st = *p.state;
    if (p.limitSections) {
        // Counts every call, those that fail later included: the third and any further one is
        // refused until resetAdminState is called.
        if (++st.calls > 2) {
            kz_syslog(LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", fname, fileName, *lineNum,
                      section);
            return -1;
        }
        if (strcmp(st.previous, section) == 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): section <%s> is multiply specified; ignoring the section", fname,
                      fileName, *lineNum, section);
            return -1;
        }
    }
    // Cleared so that an error number found afterwards stems from this section and not from
    // earlier work.
    kzerrno = 0;
    adminList *list = readAdmins(p, names, fileName, lineNum, section);
    // The list belongs to the state and must not be freed here; the merge below copies what it
    // needs.
    if (list->count == 0) {
        kz_syslog(LOG_ERR, "%s: %s(%d): No valid user for section %s: %s", fname, fileName, *lineNum, section,
                  names ? names : "");
        return -1;
    }
    // Mode 3 replaces the list in force. The other two apply when the sections follow each other
    // and put the cluster manager's names first whichever came first in the file: mode 2 places
    // the new names in front, mode 1 appends them.
    int mode = 3;
    if (strcmp(section, "clustermanager") == 0 && strcmp(st.previous, "clusteradmins") == 0)
        mode = 2;
    else if (strcmp(st.previous, "clustermanager") == 0 && strcmp(section, "clusteradmins") == 0)
        mode = 1;
    if (mergeAdmins(p, list, mode) < 0)
        return -1;
    // After a pair has been joined the policy may have it forgotten, so that the next section
    // starts a new list in place of being joined to this one.
    if (p.clearAfterMerge && mode != 3)
        st.previous[0] = '\0';
    else
        copyText(st.previous, sizeof st.previous, section);
    return 0;
}

// Looks up each word as a user or, if the policy allows it, as a group whose members are added.
// The result is never null and belongs to the state: it is good until the next call or
// resetAdminState. Words that are neither are logged and left out, so an empty list is a possible
// result.
adminList *readAdmins(const adminPolicy &p, char *names, const char *fileName, int *lineNum, const char *section)
{
    const char *fname = p.getAdminsName;
    adminState &st = *p.state;
    releaseAdminResult(&st);
    st.result = new (std::nothrow) adminList{};
    // Stands in when not even the record can be allocated, so that callers can read 'count'
    // without a null check. It is emptied before each use and not owned by the state.
    static adminList none{};
    if (!st.result) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        kzerrno = KZE_NO_MEMORY;
        none = adminList{};
        return &none;
    }
    adminList &out = *st.result;

    std::vector<std::string> words;
    std::string text = names ? names : "";
    char *cursor = text.data();
    while (char *w = getNextWord_(&cursor))
        words.push_back(w);
    if (words.empty())
        return &out;

    // Enough if every word is one user. A group may bring more names than that, which is why
    // putInLists gets the address of the capacity.
    st.capacity = (int)words.size();
    out.uids = static_cast<int *>(calloc(st.capacity, sizeof(int)));
    out.gids = static_cast<int *>(calloc(st.capacity, sizeof(int)));
    out.names = static_cast<char **>(calloc(st.capacity, sizeof(char *)));
    if (!out.uids || !out.gids || !out.names) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        // The count is 0 because no names have been stored yet; only the arrays themselves are
        // freed.
        freeAdminArrays(0, out.uids, out.gids, out.names);
        out = adminList{};
        st.capacity = 0;
        kzerrno = KZE_NO_MEMORY;
        return &out;
    }

    static const char purpose[] = "for QMX administrator";
    for (const std::string &word : words) {
        // Users come first, so a word that names both a user and a group stands for the user
        // alone.
        if (kzUserDb.getpwnam(word.c_str())) {
            // A failure ends the reading, but the names gathered so far are kept and returned.
            if (putInLists(word.c_str(), &out, &st.capacity, purpose) < 0)
                break;
            continue;
        }
        struct group *gr = p.groups ? kzUserDb.getgrnam(word.c_str()) : nullptr;
        if (!gr) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Invalid user for section %s: %s", fname, fileName, *lineNum, section,
                      word.c_str());
            continue;
        }
        // The members are copied before the user look-ups replace the
        // group's storage.
        std::vector<std::string> members;
        for (char **m = gr->gr_mem; m && *m; m++)
            members.push_back(*m);
        // Carries a failure out of the inner loop, so that the remaining words are not tried
        // either.
        bool failed = false;
        for (const std::string &m : members) {
            if (putInLists(m.c_str(), &out, &st.capacity, purpose) < 0) {
                failed = true;
                break;
            }
        }
        if (failed)
            break;
    }
    return &out;
}

// Builds the joined list in new arrays and puts it in place only when it is complete, so a failure
// leaves the list in force untouched. With "amy bob" in force and "bob cid" new, mode 1 gives "amy
// bob cid", mode 2 "bob cid amy" and mode 3 "bob cid". The names are copied, so 'list' stays the
// caller's.
int mergeAdmins(const adminPolicy &p, const adminList *list, int mode)
{
    int current = *p.count;
    int *curIds = *p.ids;
    int *curGids = p.gids ? *p.gids : nullptr;
    char **curNames = *p.names;
    // The most that can be needed, reached when no name occurs in both lists. At least one element
    // is asked for below, because calloc may return null for a size of zero and that would look
    // like lack of memory.
    int room = list->count + current;
    int *ids = static_cast<int *>(calloc(room > 0 ? room : 1, sizeof(int)));
    int *gids = p.gids ? static_cast<int *>(calloc(room > 0 ? room : 1, sizeof(int))) : nullptr;
    char **names = static_cast<char **>(calloc(room > 0 ? room : 1, sizeof(char *)));
    int count = 0;
    bool ok = ids && names && (gids || !p.gids);

    auto take = [&](int uid, int gid, const char *name) {
        if (!ok)
            return;
        // After the first failed copy 'ok' turns further calls into no-ops. The count rises only
        // with a stored name, so the cleanup frees exactly the names that exist.
        char *copy = strdup(name);
        if (!copy) {
            ok = false;
            return;
        }
        ids[count] = uid;
        if (gids)
            gids[count] = gid;
        names[count++] = copy;
    };
    // Names found in both lists are taken once: this one can leave out current names that are also
    // new, and takeNew below the reverse. Which side is filtered decides whose position and ids
    // are kept.
    auto takeCurrent = [&](bool unlessNew) {
        for (int i = 0; i < current; i++)
            if (!unlessNew || !isInlist(list->names, curNames[i], list->count))
                take(curIds[i], curGids ? curGids[i] : 0, curNames[i]);
    };
    auto takeNew = [&](bool unlessCurrent) {
        for (int i = 0; i < list->count; i++)
            if (!unlessCurrent || !isInlist(curNames, list->names[i], current))
                take(list->uids[i], list->gids[i], list->names[i]);
    };
    if (mode == 1) {
        takeCurrent(false);
        takeNew(true);
    } else if (mode == 2) {
        takeNew(false);
        takeCurrent(true);
    } else {
        takeNew(false);
    }
    if (!ok) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, p.setAdminsName, "malloc");
        freeAdminArrays(count, ids, gids, names);
        return -1;
    }
    // The old arrays can go only now, as the copies above were made from them.
    freeAdminArrays(current, curIds, curGids, curNames);
    *p.count = count;
    *p.ids = ids;
    if (p.gids)
        *p.gids = gids;
    *p.names = names;
    return 0;
}

// Walks through the whole file from one Begin line to the next, hands each known section to its
// reader and tells which kinds were read. Sections are handled in the order of the file, and their
// names are compared without regard to case.
sharedSections readSharedSections(const sharedPolicy &p, FILE *fp, const char *file, const char *fname,
                                  const char *hostReader)
{
    // The first four flags need a section that was read successfully. The last starts as true,
    // because a file without new indices is in order, and only a failure clears it.
    sharedSections got{false, false, false, false, true};
    int lineNum = 0;
    char *begin;
    while ((begin = getBeginLine(fp, &lineNum)) != nullptr) {
        char *cursor = begin;
        char *wordp = getNextWord_(&cursor);
        if (!wordp) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section", fname, file,
                      lineNum);
            mark(p);
            doSkipSection(fp, &lineNum, file, "unknown");
            continue;
        }
        // Copied because the word lies in the line that was just read, and the section readers go
        // on to read further lines.
        std::string word = wordp;
        const char *w = word.c_str();
        if (strcasecmp(w, "host") == 0) {
            // No skipping is needed, as the search for the next Begin line passes over the rows.
            kz_syslog(LOG_INFO, "%s: %s(%d): section %s no longer needed in this version, ignored", hostReader, file,
                      lineNum, w);
        } else if (strcasecmp(w, "hosttype") == 0) {
            // The reader stands to the left of || on purpose: the other way round, a second
            // section of the same kind would not be read once the first had succeeded. One good
            // section is enough to keep the flag set.
            got.types = readTypeSection(p, fp, &lineNum, file) || got.types;
        } else if (strcasecmp(w, "hostmodel") == 0) {
            got.models = readModelSection(p, fp, &lineNum, file) || got.models;
        } else if (strcasecmp(w, "resource") == 0) {
            got.resources = readResourceSection(p, fp, &lineNum, file) || got.resources;
        } else if (strcasecmp(w, "cluster") == 0) {
            got.clusters = readClusterSection(p, fp, &lineNum, file) || got.clusters;
        } else if (strcasecmp(w, "newindex") == 0) {
            if (!readIndexSection(p, fp, &lineNum, file))
                got.indices = false;
        } else {
            kz_syslog(LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", fname, file, lineNum, w);
            mark(p);
            doSkipSection(fp, &lineNum, file, w);
        }
    }
    return got;
}
