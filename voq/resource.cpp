// The resource table, host types and models (allInfo), and the finishing
// step that puts the load indices first and builds shortInfo.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "lib/conf.h"
#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/voq.h"

// Keeps two views of the resource configuration: allInfo with the full table, and shortInfo with a
// reduced name list and its bitmaps. initResTable creates the table, doubleResTable grows it, and
// addHostType and addHostModel fill the lists beside it. reCheckRes then makes row i below numIndx
// stand for load index i. adjIndx has to follow reCheckRes, since it relies on that order and
// appends to the rebuilt shortInfo; it takes shared numeric resources out of the index range and
// keeps li and the host thresholds in step. The lookups return a position, or -1 when a name is
// unknown.
kzInfo allInfo;
shortKzInfo shortInfo;
// Capacity in rows as set by initResTable and doubleResTable, while allInfo.nRes counts the rows
// in use. At 0 doubleResTable refuses to grow.
int sizeOfResTable = 0;
hashTable hostModelTbl;

// Rows of a fresh table; doubled when a new row does not fit.
#define RES_TABLE_START 300

namespace {

// The first call of addHostType and addHostModel in the process empties
// its list; later calls append.
bool typesStarted = false;
bool modelsStarted = false;

// reCheckRes uses this one test both to sort rows and to count numIndx, so the count matches the
// block of rows at the front.
bool isLoadIndex(const resourceItem &r)
{
    return r.valueType == RESOURCE_TYPE_NUMERIC && (r.flags & RESOURCE_FLAG_DYNAMIC) &&
           (r.flags & RESOURCE_FLAG_GLOBAL);
}

// Bit 37 lands in words[1] at position 5. There is no range check: the caller must have allocated
// at least bit / 32 + 1 words.
void setBit(int *words, int bit)
{
    words[bit / 32] |= 1 << (bit % 32);
}

}  // namespace

// The new table is allocated before the old one is freed, and calloc leaves its rows zeroed for
// fillBuiltInRows. A repeated call discards the rows defined so far.
void initResTable(void)
{
    static const char fname[] = "initResTable()";
    auto *table = static_cast<resourceItem *>(calloc(RES_TABLE_START, sizeof(resourceItem)));
    if (!table) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        voq_Exit(fname);
    }
    free(allInfo.resTable);
    allInfo.resTable = table;
    sizeOfResTable = RES_TABLE_START;
    fillBuiltInRows(&allInfo);
}

// Returns 0 on success and -1 when there is no table yet or memory runs out; after a failure the
// old table and its size still hold. realloc may move the rows, so fetch row pointers again after
// this call.
int doubleResTable(const char *fileName, int lineNum)
{
    static const char fname[] = "doubleResTable()";
    (void)fileName;
    (void)lineNum;
    if (sizeOfResTable <= 0)
        return -1;
    size_t newSize = (size_t)sizeOfResTable * 2 * sizeof(resourceItem);
    auto *grown = static_cast<resourceItem *>(realloc(allInfo.resTable, newSize));
    if (!grown) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "realloc", (int)newSize);
        return -1;
    }
    // realloc leaves the added half uninitialised. Growing from 300 to 600 rows clears rows 300 to
    // 599, which needs the old size and so comes before the doubling.
    memset(grown + sizeOfResTable, 0, (size_t)sizeOfResTable * sizeof(resourceItem));
    allInfo.resTable = grown;
    sizeOfResTable *= 2;
    return 0;
}

// adjIndx uses a result of 0 or more as a row number in resTable. It goes stale as soon as rows
// are reordered.
int resNameDefined(const char *name)
{
    return resNameIn(allInfo, name);
}

// Searches shortInfo, so a name is found only once reCheckRes or adjIndx has put it there. The
// match is case-sensitive.
int validResource(const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < shortInfo.nRes; i++)
        if (strcmp(shortInfo.resName[i], name) == 0)
            return i;
    return -1;
}

int validLoadIndex(const char *name)
{
    if (!name || !li)
        return -1;
    // Both limits are needed, because numIndx counts resource rows while li_len is the length of
    // li. Rows without a name are passed over.
    for (int i = 0; i < allInfo.numIndx && i < li_len; i++)
        if (li[i].name && strcmp(li[i].name, name) == 0)
            return i;
    return -1;
}

int validHostType(const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < shortInfo.nTypes; i++)
        if (shortInfo.hostTypes[i] && strcmp(shortInfo.hostTypes[i], name) == 0)
            return i;
    return -1;
}

// Reads allInfo because shortInfo gets its models only in reCheckRes, while addHostModel needs
// this check as the list is being filled.
int validHostModel(const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < allInfo.nModels; i++)
        if (strcmp(allInfo.hostModels[i], name) == 0)
            return i;
    return -1;
}

// Returns 1 when the type is stored and 0 when it is refused as surplus or duplicate; a refusal is
// logged and adds nothing.
int addHostType(const char *name)
{
    static const char fname[] = "addHostType()";
    if (!typesStarted) {
        typesStarted = true;
        allInfo.nTypes = 0;
        shortInfo.nTypes = 0;
    }
    if (allInfo.nTypes == MAX_HOST_TYPES) {
        kz_syslog(LOG_ERR,
                  "%s: Too many host types defined in section HostType. You can only define up to %d host types; "
                  "host type %s ignored",
                  fname, MAX_HOST_TYPES, name);
        return 0;
    }
    for (int i = 0; i < allInfo.nTypes; i++) {
        if (strcmp(allInfo.hostTypes[i], name) == 0) {
            kz_syslog(LOG_ERR, "%s: host type %s multiply defined", fname, name);
            return 0;
        }
    }
    copyText(allInfo.hostTypes[allInfo.nTypes], MAXKZNAMELEN, name);
    // shortInfo borrows the text held in allInfo, which is why resetResourceState does not free
    // type names.
    shortInfo.hostTypes[shortInfo.nTypes] = allInfo.hostTypes[allInfo.nTypes];
    allInfo.nTypes++;
    shortInfo.nTypes++;
    return 1;
}

int addHostModel(const char *name, float factor)
{
    static const char fname[] = "addHostModel()";
    if (!modelsStarted) {
        modelsStarted = true;
        allInfo.nModels = 0;
    }
    if (allInfo.nModels == MAX_HOST_MODELS) {
        kz_syslog(LOG_ERR,
                  "%s: Too many host models defined in section HostModel. You can only define up to %d host "
                  "models; host model %s ignored",
                  fname, MAX_HOST_MODELS, name);
        return 0;
    }
    // A model given again keeps the factor it was first given.
    if (validHostModel(name) >= 0)
        return 1;
    // Name and factor share one position, so cpuFactor[i] always belongs to hostModels[i].
    copyText(allInfo.hostModels[allInfo.nModels], MAXKZNAMELEN, name);
    allInfo.cpuFactor[allInfo.nModels] = factor;
    allInfo.nModels++;
    return 1;
}

void reCheckRes(void)
{
    static const char fname[] = "reCheckRes()";
    allInfo.numIndx = 0;

    int nRes = allInfo.nRes;
    // At least one row is requested, since malloc(0) may return null and would look like a
    // failure.
    auto *table = static_cast<resourceItem *>(malloc((nRes > 0 ? nRes : 1) * sizeof(resourceItem)));
    if (!table) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        voq_Exit(fname);
    }
    // Load indices, other numeric rows, Boolean rows, String rows; each
    // group keeps the order of definition.
    int copied = 0;
    // Rows defined as String a, load index b, Boolean c, other numeric d come out as b, d, c, a. A
    // row of another type matches no pass and is dropped, so copied may end below nRes.
    for (int pass = 0; pass < 4; pass++) {
        for (int i = 0; i < nRes; i++) {
            const resourceItem &r = allInfo.resTable[i];
            bool take = false;
            switch (pass) {
            case 0:
                take = isLoadIndex(r);
                break;
            case 1:
                take = r.valueType == RESOURCE_TYPE_NUMERIC && !isLoadIndex(r);
                break;
            case 2:
                take = r.valueType == RESOURCE_TYPE_BOOLEAN;
                break;
            default:
                take = r.valueType == RESOURCE_TYPE_STRING;
                break;
            }
            if (take)
                table[copied++] = r;
        }
    }
    free(allInfo.resTable);
    allInfo.resTable = table;
    allInfo.nRes = copied;

    // 40 rows give 2 words, or 64 bits. Sizing by the full table leaves room for the bits adjIndx
    // sets later.
    int words = allInfo.nRes / 32 + 1;
    free(shortInfo.resName);
    free(shortInfo.stringResBitMaps);
    free(shortInfo.numericResBitMaps);
    shortInfo.nRes = 0;
    shortInfo.resName = static_cast<char **>(calloc(allInfo.nRes > 0 ? allInfo.nRes : 1, sizeof(char *)));
    shortInfo.stringResBitMaps = static_cast<int *>(calloc(words, sizeof(int)));
    shortInfo.numericResBitMaps = static_cast<int *>(calloc(words, sizeof(int)));
    if (!shortInfo.resName || !shortInfo.stringResBitMaps || !shortInfo.numericResBitMaps) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        voq_Exit(fname);
    }

    for (int i = 0; i < allInfo.nRes; i++) {
        const resourceItem &r = allInfo.resTable[i];
        if (isLoadIndex(r))
            allInfo.numIndx++;
        // Only Boolean and String rows that are not built in pass here; adjIndx adds shared
        // numeric resources afterwards.
        if ((r.flags & RESOURCE_FLAG_BUILTIN) ||
            (r.valueType == RESOURCE_TYPE_NUMERIC && (r.flags & RESOURCE_FLAG_DYNAMIC)) ||
            (r.valueType != RESOURCE_TYPE_BOOLEAN && r.valueType != RESOURCE_TYPE_STRING))
            continue;
        char *copy = strdup(r.name);
        if (!copy) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            voq_Exit(fname);
        }
        // The bit number is the name's position in resName, so it is set before nRes advances.
        if (r.valueType == RESOURCE_TYPE_STRING)
            setBit(shortInfo.stringResBitMaps, shortInfo.nRes);
        shortInfo.resName[shortInfo.nRes++] = copy;
    }

    shortInfo.nModels = allInfo.nModels;
    for (int i = 0; i < allInfo.nModels; i++) {
        shortInfo.hostModels[i] = allInfo.hostModels[i];
        shortInfo.cpuFactor[i] = allInfo.cpuFactor[i];
    }
}

void adjIndx(void)
{
    static const char fname[] = "adjIndx()";
    for (int s = 0; s < numHostResources; s++) {
        const char *name = hostResources[s]->resourceName;
        int r = resNameDefined(name);
        if (r < 0)
            continue;
        // The row is copied by value because the memmove below overwrites its slot.
        resourceItem row = allInfo.resTable[r];
        if (row.valueType != RESOURCE_TYPE_NUMERIC || !(row.flags & RESOURCE_FLAG_SHARED))
            continue;

        memmove(&allInfo.resTable[r], &allInfo.resTable[r + 1], (allInfo.nRes - r - 1) * sizeof(resourceItem));
        allInfo.resTable[allInfo.nRes - 1] = row;

        auto *names = static_cast<char **>(realloc(shortInfo.resName, (shortInfo.nRes + 1) * sizeof(char *)));
        char *copy = names ? strdup(name) : nullptr;
        if (!copy) {
            // Once realloc has succeeded the old array is gone, so the new pointer is stored even
            // if strdup failed.
            if (names)
                shortInfo.resName = names;
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            voq_Exit(fname);
        }
        shortInfo.resName = names;
        setBit(shortInfo.numericResBitMaps, shortInfo.nRes);
        shortInfo.resName[shortInfo.nRes++] = copy;

        // A static row, or one already behind the load indices, has no index to give up. The
        // comparison needs numIndx before it is lowered.
        if (!(row.flags & RESOURCE_FLAG_DYNAMIC) || r >= allInfo.numIndx)
            continue;
        // The row was load index r: its li row goes, and the indices above
        // it move down by one.  li row r belongs to index r; the name is
        // searched only if that row does not carry it.
        int liRow = -1;
        if (r >= NBUILTINDEX && r < li_len && li[r].name && strcasecmp(li[r].name, name) == 0)
            liRow = r;
        for (int i = NBUILTINDEX; liRow < 0 && i < allInfo.numIndx && i < li_len; i++)
            if (li[i].name && strcasecmp(li[i].name, name) == 0)
                liRow = i;
        if (liRow >= 0) {
            free(li[liRow].name);
            memmove(&li[liRow], &li[liRow + 1], (li_len - liRow - 1) * sizeof(loadIndexInfo));
            // After the shift the last two rows hold the same name pointer; clearing the last one
            // leaves it a single owner.
            memset(&li[li_len - 1], 0, sizeof(loadIndexInfo));
        }
        // With numIndx 13 and r 11, threshold 12 moves to 11 on each host, matching the row that
        // moved down in resTable.
        if (myClusterPtr) {
            for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
                for (int i = r + 1; i < allInfo.numIndx; i++)
                    h->busyThreshold[i - 1] = h->busyThreshold[i];
        }
        allInfo.numUserIndx--;
        allInfo.numIndx--;
    }
}

void updateRunEvoq(void)
{
    if (defaultRunEvoq || allInfo.numUserIndx <= 0)
        return;
    // Relies on user-defined indices following the built-in ones. Either flag is enough to match,
    // and the first match settles the answer.
    for (int i = NBUILTINDEX; i < allInfo.numIndx; i++) {
        if (allInfo.resTable[i].flags & (RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL)) {
            defaultRunEvoq = 1;
            return;
        }
    }
}

void initSharedResBitMaps(void)
{
    int n = 0;
    for (sharedResourceHosts *e = sharedResourceHead; e; e = e->next)
        n++;
    // 40 shared resources give 3 words.
    int words = n / 32 + 2;
    for (sharedResourceHosts *e = sharedResourceHead; e; e = e->next) {
        for (int i = 0; i < e->nHosts; i++) {
            hostNode *h = e->hosts[i];
            // A host can be listed under several resources; skipping one that has its bitmap
            // avoids allocating it twice. If calloc fails, reportResLen is left alone.
            if (h->reportResBits)
                continue;
            h->reportResBits = static_cast<int *>(calloc(words, sizeof(int)));
            if (h->reportResBits)
                h->reportResLen = words;
        }
    }
}

void resetResourceState(void)
{
    free(allInfo.resTable);
    // The name copies are freed before the array that holds them, and the structures are zeroed
    // last, while their pointers are no longer needed.
    for (int i = 0; i < shortInfo.nRes; i++)
        free(shortInfo.resName[i]);
    free(shortInfo.resName);
    free(shortInfo.stringResBitMaps);
    free(shortInfo.numericResBitMaps);
    if (hostModelTbl.buckets)
        h_freeTab_(&hostModelTbl, free);
    memset(&hostModelTbl, 0, sizeof hostModelTbl);
    memset(&allInfo, 0, sizeof allInfo);
    memset(&shortInfo, 0, sizeof shortInfo);
    sizeOfResTable = 0;
    typesStarted = false;
    modelsStarted = false;
}
