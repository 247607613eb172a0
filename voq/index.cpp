/*
 * Fills, resizes and releases the global table li, its length li_len and the separate array
 * extraload. growIndexParams fills the built-in rows itself when li is absent; extendIndexParams
 * does not, so a caller of it has to run initBuiltinIndexParams as well. Both resizing functions
 * may move the block, so a pointer or reference to a row must not be kept across them.
 */
#include "voq/index.h"

#include <cstdlib>
#include <cstring>

loadIndexInfo *li = nullptr;
int li_len = 0;
float *extraload = nullptr;

namespace {

struct builtinRow {
    const char *name;
    char increasing;
    float locality0, locality1;
    float taskLoad, taskLoadCap;
    float sendThreshold, significance;
};

// Decreasing indices (free space and memory) carry negative extra loads:
// a task lowers them.
const builtinRow builtinRows[NBUILTINDEX] = {
    {"R15S", 1, 0.3f, 0.1f, 0.2f, 0.4f, 0.25f, 0.1f},
    {"R1M", 1, 0.15f, 0.1f, 0.2f, 0.4f, 0.25f, 0.1f},
    {"R15M", 1, 0.15f, 0.1f, 0.2f, 0.4f, 0.25f, 0.1f},
    {"UT", 1, 1.0f, 1.0f, 0.1f, 0.2f, 0.15f, 0.1f},
    {"PG", 1, 2.5f, 1.5f, 0.8f, 1.5f, 1.0f, 5.0f},
    {"IO", 1, 80.0f, 40.0f, 15.0f, 25.0f, 25.0f, 5.0f},
    {"LS", 1, 3.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f},
    {"IT", 0, 6000.0f, 6000.0f, 0.0f, 0.0f, 1.0f, 5.0f},
    {"TMP", 0, 2.0f, 2.0f, -0.2f, -0.5f, 1.0f, 2.0f},
    {"SMP", 0, 10.0f, 10.0f, -0.5f, -1.5f, 1.0f, 2.0f},
    {"MEM", 0, 9000.0f, 9000.0f, -0.5f, -1.0f, 1.0f, 3.0f},
};

}  // namespace

void initBuiltinIndexParams(void)
{
    if (!li) {
        // Sixteen rows hold the 11 built-in ones and leave five spare; calloc zeroes the fields
        // that the loop below does not set, such as busyThreshold and value.
        li_len = 16;
        li = static_cast<loadIndexInfo *>(calloc(li_len, sizeof(loadIndexInfo)));
    }
    for (int i = 0; i < NBUILTINDEX; i++) {
        const builtinRow &b = builtinRows[i];
        loadIndexInfo &row = li[i];
        // The name is borrowed from a string literal, which is why resetIndexParams starts freeing
        // at NBUILTINDEX.
        row.name = const_cast<char *>(b.name);
        row.increasing = b.increasing;
        row.localityThreshold[0] = b.locality0;
        row.localityThreshold[1] = b.locality1;
        row.taskLoad = b.taskLoad;
        row.taskLoadCap = b.taskLoadCap;
        row.lastSent = 0.0f;
        row.sendThreshold = b.sendThreshold;
        row.significance = b.significance;
    }
}

void extendIndexParams(int numIndx)
{
    extraload = static_cast<float *>(calloc(numIndx > 0 ? numIndx : 1, sizeof(float)));
    loadIndexInfo *resized =
        static_cast<loadIndexInfo *>(realloc(li, (numIndx > 0 ? numIndx : 1) * sizeof(loadIndexInfo)));
    // When realloc fails the old block is still valid, so li and li_len stay as they were and the
    // loop below is bounded by li_len as well as by numIndx.
    if (resized) {
        // Rows gained by the resize are cleared before their defaults.
        if (numIndx > li_len)
            memset(resized + li_len, 0, (numIndx - li_len) * sizeof(loadIndexInfo));
        li = resized;
        li_len = numIndx;
    }
    for (int i = NBUILTINDEX; i < numIndx && i < li_len; i++) {
        loadIndexInfo &row = li[i];
        row.localityThreshold[0] = 9000.0f;
        row.localityThreshold[1] = 9000.0f;
        row.taskLoad = 0.0f;
        row.taskLoadCap = 0.0f;
        row.lastSent = 0.0f;
        row.sendThreshold = 0.0001f;
        row.significance = 0.0001f;
    }
}

int growIndexParams(int numUserIndx, size_t *bytes)
{
    if (!li)
        initBuiltinIndexParams();
    // With 16 rows, three user indices give 14, which is below 15, and nothing changes; four give
    // 15 and the table doubles to 32.
    if (NBUILTINDEX + numUserIndx < li_len - 1)
        return 0;
    int newLen = li_len * 2;
    size_t size = (size_t)newLen * sizeof(loadIndexInfo);
    auto *grown = static_cast<loadIndexInfo *>(realloc(li, size));
    if (!grown) {
        if (bytes)
            *bytes = size;
        return -1;
    }
    // realloc leaves the added half uninitialised; clearing it also gives those rows a null name,
    // which free accepts.
    memset(grown + li_len, 0, (size_t)(newLen - li_len) * sizeof(loadIndexInfo));
    li = grown;
    li_len = newLen;
    return 0;
}

void resetIndexParams(void)
{
    // Rows past the built-in ones hold copies of resource names.
    for (int i = NBUILTINDEX; li && i < li_len; i++)
        free(li[i].name);
    free(li);
    li = nullptr;
    li_len = 0;
    free(extraload);
    extraload = nullptr;
}
