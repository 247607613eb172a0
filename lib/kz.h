/* Records and constants that travel on the wire and that client programs
 * read: the resource table, its short form, the host-status bits and the
 * value that stands for a missing load; and the calls of the client
 * library that client programs make.  Plain C, so that programs in C
 * include it as well as the daemon; the calls have C linkage. */
#ifndef KZ_LIB_KZ_H
#define KZ_LIB_KZ_H

#include <stddef.h>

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

/* One key of a section reader's key list; a list ends with an entry
 * whose key is null.  The value belongs to the list (null when absent);
 * position is the key's column in the current header line, -1 when the
 * header lacks it. */
struct keylist {
    const char *key;
    char *value;
    int position;
};

/* A conditional configuration file, read by kz_getconf: its blocks and
 * the cursor of the one pass over its selected lines. */
struct confBlock;
struct confStack;
struct confCursor {
    struct confBlock *root;         /* the first block */
    char *fileName;                 /* a copy of the path */
    struct confBlock *current;      /* the block being read */
    int lineIndex;                  /* the next line of the current block */
    struct confStack *stack;        /* condition blocks being read, innermost on top */
};

/* The handle of a conditional file.  condNames lists every condition an
 * #if or #elif uses, in order of first use; the caller sets its value in
 * condValues to non-zero to make it true (all are 0 at first), before the
 * lines of its blocks are read.  A condition not listed is false. */
struct condConf {
    struct confCursor tree;
    int numConds;
    char **condNames;
    int *condValues;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Conditional configuration files.  kz_getconf: a new handle, or null
 * (kzerrno 80 for a null path or a file that cannot be opened, 69 when
 * it cannot be read, 23 when memory runs out, 0 for a syntax error; each
 * is logged). */
struct condConf *kz_getconf(const char *path);
void kz_freeconf(struct condConf *handle);
/* The next selected line, null at the end; *lineCounter receives its
 * physical line number (of its last physical line when joined).  Flag 1
 * drops comments and backslashes and joins continued lines, flag 0 gives
 * the text lines as they are, empty ones skipped.  Valid until the next
 * call. */
char *getNextLineC_conf(struct condConf *handle, int *lineCounter, int flag);
char *getNextLine_conf(struct condConf *handle, int flag);
/* The section operations over the selected lines: the rest of the next
 * "Begin" line; a KEY = value section (0, -2 at a refused line, -1 at the
 * end of the lines or for missing required keys); skipping a section. */
char *getBeginLine_conf(struct condConf *handle, int *lineCounter);
int readHvalues_conf(struct keylist *list, const char *line, struct condConf *handle, const char *fileName,
                     int *lineCounter, int exact, const char *sectionName);
void doSkipSection_conf(struct condConf *handle, int *lineCounter, const char *fileName,
                        const char *sectionName);

/* Password texts: printable bytes (33 to 127) enciphered under the
 * process's 8-byte key and written as characters "!" to "0", 16 per
 * 8 bytes.  New heap strings the caller frees, or null.  The key is the
 * file named by QMX_PASSWORD_KEY_FILE in qmx.conf, else a compiled
 * default; the ByKey_ calls replace it for good with the first 8 bytes of
 * 'key' (zero-filled) when 'key' is not null. */
char *encryptPassQMX(const char *text);
char *decryptPassQMX(const char *text);
char *encryptByKey_(const char *key, const char *text);
char *decryptByKey_(const char *key, const char *text);
/* Reads one word from the terminal on standard input with echo off into
 * 'buffer' of 'size' bytes; 0, or -1 (a longer word is refused). */
int readPassword(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
