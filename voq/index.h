// Load-index parameter table li: one row per load index, the numbers
// that tune how its value travels and how placement treats it.
#ifndef VOQ_INDEX_H
#define VOQ_INDEX_H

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

#endif
