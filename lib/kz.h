/* Records and constants that travel on the wire and that client programs
 * read: the resource table, its short form, the host-status bits and the
 * value that stands for a missing load.  Plain C, so that programs in C
 * include it as well as the daemon. */
#ifndef KZ_LIB_KZ_H
#define KZ_LIB_KZ_H

/* Field sizes of the names the cluster's tables hold. */
#define MAXKZNAMELEN 40         /* resource, type, model and cluster names */
#define MAXRESDESLEN 256        /* resource descriptions */
#define MAX_HOST_TYPES 128
#define MAX_HOST_MODELS 128

/* A missing load value or usage amount; with a sign, a missing busy
 * threshold.  2^31 as a float: every spelling nearby (2^31 - 1 as an int
 * or a double) rounds to the same float, so values are tested with
 * isUnsetLoad, never compared with a literal. */
#define UNSET_LOAD 2147483648.0f

/* 1 when 'value' stands for no value: UNSET_LOAD, anything beyond it
 * (which no measured load reaches) or NaN; else 0.  A missing threshold
 * of a decreasing index is -UNSET_LOAD, tested as isUnsetLoad(-value). */
static inline int isUnsetLoad(float value)
{
    return !(value < UNSET_LOAD);
}

/* Value types of resourceItem.valueType. */
#define RESOURCE_TYPE_BOOLEAN 0
#define RESOURCE_TYPE_NUMERIC 1
#define RESOURCE_TYPE_STRING  2

/* Order types: increasing means a larger value is more load. */
#define RESOURCE_ORDER_INCREASING 0
#define RESOURCE_ORDER_DECREASING 1
#define RESOURCE_ORDER_NONE       2

/* Flag bits of resourceItem.flags. */
#define RESOURCE_FLAG_BUILTIN 0x1
#define RESOURCE_FLAG_DYNAMIC 0x2
#define RESOURCE_FLAG_GLOBAL  0x4
#define RESOURCE_FLAG_SHARED  0x8
#define RESOURCE_FLAG_PLUGIN  0x20
#define RESOURCE_FLAG_RELEASE 0x40

/* Host status bits, word 0 of a host's status words; one busy bit per
 * load index follows in the next words. */
#define HOST_STAT_UNAVAIL   0x10000
#define HOST_STAT_LOCKU     0x20000
#define HOST_STAT_LOCKW     0x40000
#define HOST_STAT_BUSY      0x80000
#define HOST_STAT_REXDOWN   0x100000
#define HOST_STAT_BATCHDOWN 0x400000

/* One row of the resource table. */
struct resourceItem {
    char name[MAXKZNAMELEN];
    char description[MAXRESDESLEN];
    int valueType;      /* -1 while the row is being defined */
    int orderType;
    int flags;
    int interval;       /* seconds; 0 for a static resource */
};

/* The cluster's resource table, host types and models. */
struct kzInfo {
    int nRes;
    struct resourceItem *resTable;
    int nTypes;
    char hostTypes[MAX_HOST_TYPES][MAXKZNAMELEN];
    int nModels;
    char hostModels[MAX_HOST_MODELS][MAXKZNAMELEN];
    float cpuFactor[MAX_HOST_MODELS];
    int numIndx;        /* the first numIndx rows are the load indices */
    int numUserIndx;
};

/* The short table of the resources carried as host bits. */
struct shortKzInfo {
    int nRes;
    char **resName;
    int nTypes;
    char *hostTypes[MAX_HOST_TYPES];
    int nModels;
    char *hostModels[MAX_HOST_MODELS];
    float cpuFactor[MAX_HOST_MODELS];
    int *stringResBitMaps;
    int *numericResBitMaps;
};

#endif
