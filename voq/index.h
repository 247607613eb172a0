// Load-index parameter table li: one row per load index, the numbers
// that tune how its value travels and how placement treats it.
#ifndef VOQ_INDEX_H
#define VOQ_INDEX_H

#include <cstddef>

// Built-in load indices, in resource-table order.
enum {
    R15S = 0,
    R1M,
    R15M,
    UT,
    PG,
    IO,
    LS,
    IT,
    TMP,
    SWP,
    MEM,
    NBUILTINDEX
};

struct loadIndexInfo {
    char *name;
    char increasing;
    float localityThreshold[2];
    float taskLoad;
    float taskLoadCap;
    float lastSent;
    float sendThreshold;
    float significance;
    float busyThreshold;
    float value;
};

extern loadIndexInfo *li;
extern int li_len;
extern float *extraload;

// Allocates li (16 rows) when absent and fills the built-in rows.
void initBuiltinIndexParams(void);
// Sizes li and extraload to exactly numIndx rows; rows past the built-in
// ones get the defaults of user-defined and external indices.
void extendIndexParams(int numIndx);
// Makes room for the row of one more user-defined index at NBUILTINDEX +
// numUserIndx, doubling li when that row reaches li_len - 1; the new rows
// are cleared.  0, or -1 with li unchanged and *bytes the size that could
// not be had.
int growIndexParams(int numUserIndx, size_t *bytes);
// Tests: releases li, its copied names and extraload.
void resetIndexParams(void);

#endif
