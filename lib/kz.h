/* Records and constants that travel on the wire and that client programs
 * read: the resource table, its short form, the host-status bits and the
 * value that stands for a missing load; the library error numbers; and the
 * calls of the client library that client programs make, with the records
 * they return.  Plain C, so that programs in C include it as well as the
 * daemon; the calls and records have C linkage. */
#ifndef KZ_LIB_KZ_H
#define KZ_LIB_KZ_H

#include <stddef.h>

/* Field sizes of the names the cluster's tables hold.  A field of N
 * bytes holds at most N - 1 characters. */
#define MAXKZNAMELEN 40         /* resource, type, model and cluster names */
#define MAXRESDESLEN 256        /* resource descriptions */
#define KZ_HOSTNAME_LEN 256     /* host names */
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

/* Library error numbers (kzerrno) that the program sets by name; the
 * others are set by number.  Client programs print their texts with
 * kz_perror or kz_sysmsg; numbers and texts keep their values. */
enum {
    KZE_NO_ERR = 0,
    KZE_XDR_FAILED = 1,
    KZE_MSG_IO = 2,
    KZE_BAD_ARGUMENT = 3,
    KZE_MASTER_UNKNOWN = 4,
    KZE_SERVER_DOWN = 5,
    KZE_SERVER_PROTOCOL = 6,
    KZE_SOCKET = 7,
    KZE_ACCEPT = 8,
    KZE_NOT_ENOUGH_HOSTS = 10,
    KZE_NO_ELIGIBLE_HOST = 11,
    KZE_TIMEOUT = 12,
    KZE_OP_DENIED = 14,
    KZE_OP_IGNORED = 15,
    KZE_UNKNOWN_HOST = 16,
    KZE_ALREADY_LOCKED = 17,
    KZE_NOT_LOCKED = 18,
    KZE_UNKNOWN_MODEL = 19,
    KZE_SIG_SYS = 20,
    KZE_BAD_RESREQ = 21,
    KZE_NO_MEMORY = 23,
    KZE_BAD_ENV_FILE = 24,      /* "Unable to open file qmx.conf" */
    KZE_BAD_ENV = 25,           /* something missing in qmx.conf */
    KZE_NO_SERVICE = 26,        /* "Voq is not a registered service" */
    KZE_CONN_LOST = 42,
    KZE_BAD_HOST = 46,
    KZE_BAD_CLUSTER = 51,       /* "Invalid cluster name" */
    KZE_BAD_SERVICE = 56,
    KZE_FOREIGN_HOST = 57,
    KZE_UNKNOWN_RESOURCE = 58,
    KZE_UNKNOWN_RESOURCE_VALUE = 59,
    KZE_BAD_INDEX_LIST = 64,
    KZE_SERVER_NO_MEMORY = 66,
    KZE_CONF_SYNTAX = 68,       /* "Bad syntax in qmx.conf" */
    KZE_FILE_OP = 69,
    KZE_CONNECT = 70,
    KZE_SELECT = 71,
    KZE_EOF = 72,
    KZE_CONF_FILE = 80,         /* conditional file: no path, or cannot be opened */
    KZE_NO_CHANNELS = 81,
    KZE_BAD_CHANNEL = 82,
    KZE_INTERNAL = 83,
    KZE_PROTOCOL = 84,
    KZE_SYSCALL = 86,
    KZE_NO_SHARED_RESOURCES = 89,
    KZE_BAD_RESOURCE_NAME = 90,
    KZE_NO_SUDOERS = 93,        /* "Unable to open qmx.sudoers" */
    KZE_SUDOERS_MODE = 94,      /* "qmx.sudoers must only be readable by root" */
    KZE_I18N_SETLOCALE = 95,
    KZE_I18N_CATOPEN = 96,
    KZE_NOT_OPEN = 101          /* closing a file that is not open; no text */
};

/* An error reply of the daemon that has no number of its own becomes its
 * reply code plus this (no cluster matched: 20 gives 10020). */
#define KZE_REPLY_BASE 10000

/* Value types of resourceItem.valueType. */
#define RESOURCE_TYPE_BOOLEAN 0
#define RESOURCE_TYPE_NUMERIC 1
#define RESOURCE_TYPE_STRING  2
#define RESOURCE_TYPE_EXTERNAL 3  /* TYPE "!" in the library's reading of qmx.shared */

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

/* Options of kz_gethostinfo and kz_clusterinfo (the decision request's
 * options word). */
#define DECISION_OPT_EXACT         0x1
#define DECISION_OPT_OK_ONLY       0x2
#define DECISION_OPT_NORMALIZE     0x4
#define DECISION_OPT_LOCALITY      0x8
#define DECISION_OPT_IGNORE_DOK    0x10
#define DECISION_OPT_LOCAL_CLUSTER 0x20
#define DECISION_OPT_FROM_TYPE     0x40
#define DECISION_OPT_ALL_CLUSTERS  0x80
#define DECISION_OPT_EFFECTIVE     0x100
#define DECISION_OPT_RECV_FROM     0x200
#define DECISION_OPT_SEND_TO       0x400

/* clusterInfo.status (and the status of a cluster-information row): the
 * low 16 bits say whether the cluster's information is there; two bits
 * say which way work may go between this cluster and that one. */
#define CINFO_OK 1
#define CINFO_UNAVAIL 2
#define CINFO_RECV_FROM 0x4   /* this cluster accepts work from that one */
#define CINFO_SEND_TO 0x8     /* this cluster sends work to that one */

/* One cluster, a row of kz_clusterinfo's result.  The name lists point
 * into storage of that call, replaced by its next call. */
struct clusterInfo {
    char clusterName[MAXKZNAMELEN];
    int status;                     /* CINFO_OK or CINFO_UNAVAIL, and the CINFO_ bits */
    char masterName[KZ_HOSTNAME_LEN];
    char managerName[MAXKZNAMELEN]; /* the first administrator */
    int managerId;
    int numServers;
    int numClients;
    int nRes;                       /* the cluster's resources */
    char **resources;
    int nTypes;                     /* host types present */
    char **hostTypes;
    int nModels;                    /* host models present */
    char **hostModels;
    int nAdmins;
    int *adminIds;
    char **admins;
    int reserved;
};

/* One host, a row of kz_gethostinfo's result.  Every pointer points into
 * storage of that call, replaced by its next call. */
struct hostInfo {
    char hostName[KZ_HOSTNAME_LEN];
    char *hostType;                 /* "unknown" when the master has no name for it */
    char *hostModel;
    float cpuFactor;                /* 1.0 for an unknown model */
    int maxCpus;
    int maxMem;                     /* MB */
    int maxSwap;
    int maxTmp;
    int nDisks;
    int nRes;
    char **resources;
    char *windows;                  /* run windows, "-" for none */
    int numIndx;
    float *busyThreshold;           /* one per load index */
    char isServer;
    int rexPriority;
};

/* One instance of a shared resource: its value and all its hosts. */
struct sharedResInstance {
    char *value;
    int nHosts;
    char **hostNames;
};

/* One shared resource with its selected instances. */
struct sharedResEntry {
    char *resourceName;
    int nInstances;
    struct sharedResInstance *instances;
};

/* The shared file as kz_readshared reads it: the library's own resource
 * table and the clusters of its Cluster section. */
struct sharedFileInfo {
    struct kzInfo *info;            /* always the library's table */
    int numClusters;
    char **clusterNames;
    char **servers;                 /* SERVERS of each cluster, "" when not given */
};

/* A cluster file as kz_readcluster reads it: the administrators (in
 * cluster, its other fields empty), the hosts in file order and the
 * ResourceMap entries as written. */
struct clusterFileInfo {
    struct clusterInfo *cluster;
    int numHosts;
    struct hostInfo *hosts;
    int numSharedRes;
    struct sharedResEntry *sharedRes;
};

#ifdef __cplusplus
extern "C" {
#endif

/* The number of the last failure; the texts of the numbers below
 * kz_nerr. */
extern int kzerrno;
extern int kz_nerr;
extern const char *kz_errmsg[];
/* The text of kzerrno, with the system's error text where it belongs. */
const char *kz_sysmsg(void);
/* The prefix (when not null) and ": ", that text and a newline, on
 * standard error. */
void kz_perror(const char *prefix);

/* Queries of the cluster.  Each finds a daemon that can answer (the local
 * daemon, the master, or the first of QMX_SERVER_HOSTS that answers),
 * waits at most QMX_API_CONNTIMEOUT seconds (5) for a datagram reply or a
 * connection and QMX_API_RECVTIMEOUT (20) for a stream reply.  A result
 * lives in storage of the call and is replaced by its next call; on
 * failure the call returns null (or -1) with kzerrno set.  Not for
 * concurrent use. */

/* The local cluster's name; asked once, then kept. */
char *kz_getclustername(void);
/* The master's host name. */
char *kz_getmastername(void);
/* The clusters named in clusterList (listSize of them), or every cluster
 * when listSize is 0; *numClusters (when not null) gets the count.  A
 * name that is not a cluster's gives kzerrno KZE_BAD_CLUSTER. */
struct clusterInfo *kz_clusterinfo(const char *resReq, int *numClusters, char **clusterList,
                                   int listSize, int options);
/* The hosts that resReq (null: any) selects among hostList (listSize
 * hosts or cluster names), or among all hosts when listSize is 0. */
struct hostInfo *kz_gethostinfo(const char *resReq, int *numHosts, char **hostList, int listSize,
                                int options);
/* A host's type, model and CPU factor; null host: the local host. */
char *kz_gethosttype(const char *host);
char *kz_gethostmodel(const char *host);
float *kz_gethostfactor(const char *host);
/* The CPU factor of a host model (at most 39 characters); null model: the
 * local host's factor. */
float *kz_getmodelfactor(const char *model);
/* The cluster's resource table, host types and models. */
struct kzInfo *kz_info(void);
/* The names of the dynamic global resources of 'info' (null: kz_info's),
 * in table order, ending with null. */
char **kz_indexnames(struct kzInfo *info);
/* 1 when 'name' is a cluster's name, 0 when not, -1 on failure; the list
 * of clusters is asked once, then kept. */
int kz_isclustername(const char *name);
/* The shared resources named in resources (*numResources of them; null
 * and 0: all) with the instances that hostName (null: any host) holds;
 * *numResources gets the count.  A bad name gives KZE_BAD_RESOURCE_NAME
 * with *numResources its index. */
struct sharedResEntry *kz_sharedresourceinfo(char **resources, int *numResources,
                                             const char *hostName);
/* 1 when exactly one of the master's and the local host's type names
 * begins with "NT" (in any case), else 0 (also when it cannot be told);
 * kept once known. */
int isMasterCrossPlatform(void);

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

/* Reading the configuration without the daemon.  kz_readshared: the
 * shared file at 'path', or null (kzerrno 80: no path or the file cannot
 * be opened; 23: no memory).  kz_readcluster(_ex): the cluster file at
 * 'fileName' with the resource table 'info' (normally kz_readshared's),
 * or null (80, 23); 'options' non-zero looks administrator names that
 * are no users up as groups.  Each call replaces the records of the one
 * before. */
struct sharedFileInfo *kz_readshared(const char *path);
struct clusterFileInfo *kz_readcluster(const char *fileName, struct kzInfo *info);
struct clusterFileInfo *kz_readcluster_ex(const char *fileName, struct kzInfo *info, int options);
/* The entry of clusterNames whose cluster file (in QMX_CONFDIR) lists the
 * local host, or null. */
char *getmyclustername(char **clusterNames, int numClusters, struct kzInfo *info);
/* The valid run windows of 'windows', separated by one blank, as a new
 * text the caller frees; null when none is valid. */
char *parsewindow(char *windows, const char *fileName, int *lineNum, const char *section);
/* Key lists of the Host section: the index keys named by the dynamic rows
 * of 'info' (or of the built-in table). */
void initkeylist(struct keylist *keys, int numIndx, int clearCount, struct kzInfo *info);
void freekeyval(struct keylist *keys);

#ifdef __cplusplus
}
#endif

#endif
