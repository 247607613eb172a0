// Cluster model and configuration: the resource table, host types and
// models, the host and cluster records, shared resources, and the readers
// of qmx.shared and the cluster file that build them at start-up.
#ifndef VOQ_CONF_H
#define VOQ_CONF_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "lib/conf.h"  // the shared readers; MAX_RESOURCE_NAME, ILLEGAL_NAME_CHARS
#include "lib/kz.h"   // resourceItem, kzInfo, shortKzInfo, HOST_STAT_*, UNSET_LOAD

struct timeWindow;      // run windows, intlib
struct hashTable;
struct keylist;         // section readers, lib/confmisc.h
struct adminList;

// Host names of the Host section.
#define HOSTENTRY_NAMELEN 256
// Cluster numbers are bit positions in 32-bit masks.
#define MAX_CLUSTERS 32
#define MAX_SERVER_ADDRS 10
// Cluster status: the low 16 bits hold OK or UNAVAIL, the high bits flags.
#define CLUS_STAT_OK             0x1
#define CLUS_STAT_UNAVAIL        0x2
#define CLUS_STAT_CONFIGURED     0x10000
#define CLUS_STAT_CONNECTED      0x40000
#define CLUS_STAT_INFO           0x80000
#define CLUS_STAT_HOSTLIST       0x100000
#define CLUS_STAT_ELIGIBLE       0x200000
#define CLUS_STAT_ALLHOSTS       0x400000
#define CLUS_STAT_HINFO_PENDING  0x800000
#define CLUS_STAT_LINFO_PENDING  0x1000000
#define CLUS_STAT_EQUIV          0x2000000
#define CLUS_STAT_RECV_FROM      0x4000000
#define CLUS_STAT_SEND_TO        0x8000000

// A host's static information; also the body of its static-information
// message.
struct statInfo {
    int16_t hostNo;
    int maxCpus;
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    uint16_t portno;
    float reservedFloat;
};

struct hostNode;

// One group of hosts sharing one value of a shared resource.
struct resourceInstance {
    char *resName;          // the sharedResource's name, not a copy
    int nHosts;
    hostNode **hosts;
    char *orgValue;         // "-" when none was given
    char *value;
    time_t updateTime;
    hostNode *updHost;
};

// A resource owned by groups of hosts instead of each host.
struct sharedResource {
    char *resourceName;
    int nInstances;
    resourceInstance **instances;
};

// The hosts that can report the value of one dynamic shared instance.
struct sharedResourceHosts {
    char *resourceName;
    int nHosts;
    hostNode **hosts;
    sharedResourceHosts *next;
};

// One host of a known cluster.
struct hostNode {
    char *hostName;
    int16_t modelNo;
    int16_t typeNo;
    int16_t hostNo;
    uint16_t numAddrs;
    in_addr_t *addrs;           // network byte order
    struct statInfo statInfo;
    uint8_t infoValid;
    int16_t slotsMax;
    int16_t slotsFree;
    int16_t use;
    uint32_t resClass;
    uint32_t dedicatedResClass;
    int16_t nRes;
    char *windows;              // owned, or noRunWindows
    timeWindow *dayWindows[8];  // 1 Monday ... 7 Sunday
    time_t windowEdge;
    time_t jackTime;
    int16_t hostInactivityCount;
    int *status;                // numIndx/32 + 2 words
    float *busyThreshold;       // numIndx
    float *load;
    float *rawLoad;
    uint8_t preferred;
    int lastSeqNo;
    int rexPri;
    uint32_t hinfoSentMask;
    uint32_t linfoSentMask;
    int *resBitMaps;            // allInfo.nRes/32 + 1 words
    int *dedicatedResBitMaps;
    int numInstances;
    resourceInstance **instances;
    int callEvoq;
    int reportResLen;
    int *reportResBits;
    hostNode *next;
};

// One known cluster.
struct clusterNode {
    int16_t clusterNo;
    char *clName;
    uint32_t status;
    int reserved;
    in_addr_t serverAddrs[MAX_SERVER_ADDRS];
    int nextServer;
    char *masterName;
    uint32_t resClass;
    uint32_t typeClass;
    uint32_t modelClass;
    uint8_t masterKnown;
    int masterInactivityCount;
    hostNode *masterPtr;
    hostNode *prevMasterPtr;
    uint16_t checkSum;
    int numServers;
    int numClients;
    int managerId;
    char *managerName;
    hostNode *hostList;
    hostNode *clientList;
    clusterNode *next;
    char *evoqArgs;
    char **evoqArgv;
    int chan;
    int numIndx;
    int numUserIndx;
    int userIndexClass;
    char **indexNames;
    time_t hinfoTime;
    time_t linfoTime;
    int nAdmins;
    int *adminIds;
    char **adminNames;
    int cacheInterval;
    int nRes;
    int *resBitMaps;
    shortKzInfo *peerShortInfo;
};

// One row of the Host section as it is read (lib/conf.h).
using hostEntry = hostRow;

// Resource table, types and models.
extern kzInfo allInfo;
extern shortKzInfo shortInfo;
extern int sizeOfResTable;
extern hashTable hostModelTbl;

// Clusters and hosts.
extern clusterNode *targetClusterList;
extern clusterNode *myClusterPtr;
extern hostNode *myHostPtr;
extern hashTable clusterNameTbl;
extern int numofhosts;
extern char myClusterName[MAXKZNAMELEN];
// The windows text of a host without run windows; never released.
extern char noRunWindows[];

// Shared resources.
extern sharedResource **hostResources;
extern int numHostResources;
extern sharedResourceHosts *sharedResourceHead;

// Reader state.
extern uint16_t qmxSharedCkSum;
extern int farlinkServersSet;
extern int defaultRunEvoq;

// Administrators of the own cluster.
extern int nClusAdmins;
extern int *clusAdminIds;
extern int *clusAdminGids;
extern char **clusAdminNames;

// Timing parameters of the cluster file.
extern float exchIntvl;
extern float sampleIntvl;
extern int probeTimeout;
extern int16_t hostInactivityLimit;
extern int16_t masterInactivityLimit;
extern int16_t retryLimit;
extern int16_t keepTime;
extern int16_t dokInactivityLimit;

// Resource table, host types and models.
void initResTable(void);
int doubleResTable(const char *fileName, int lineNum);
int resNameDefined(const char *name);
int validResource(const char *name);
int validLoadIndex(const char *name);
int validHostType(const char *name);
int validHostModel(const char *name);
int addHostType(const char *name);
int addHostModel(const char *name, float factor);

// The shared file.  The section readers return 1 when the section counts
// as read, else 0.
int readShared(void);
FILE *confOpen(const char *path, const char *mode);
float mykey(void);
int configCheckSum(const char *path, uint16_t *out);
int dotypelist(FILE *fp, int *lineNum, const char *fileName);
int dohostmodel(FILE *fp, int *lineNum, const char *fileName);
int doresources(FILE *fp, int *lineNum, const char *fileName);
int doclist(FILE *fp, int *lineNum, const char *fileName);
int doindex(FILE *fp, int *lineNum, const char *fileName);
int setIndex(keylist *keys, const char *fileName, int lineNum);
// Appends the li row of a new user-defined index named 'name'.  0, or -1
// after a message in the form the caller's reader uses (USER_INDEX_LOG_*).
int appendUserIndex(const char *name, int increasing, const char *reader, int logForm);

// Finishing the resource table.
void reCheckRes(void);
void adjIndx(void);
void updateRunEvoq(void);
void initSharedResBitMaps(void);

// Shared resources and the resource map.
int doresourcemap(FILE *fp, const char *fileName, int *lineNum);
int addResourceMap(const char *resName, const char *location, const char *fileName, int lineNum,
                   int *isDefault);
// After a LOCATION was read for resource table row 'row': the row turns
// from global to shared when host groups were made for it, except that a
// dynamic numeric resource under "default" stays a per-host load index.
void markMappedResource(int row, int isDefault);
int parseHostList(const char *text, const char *fileName, int lineNum, char ***words, int *isDefault);
const char *validLocationHost(const char *word);
char **getValidHosts(const char *word, int *count, sharedResource *resource);
sharedResource *addResource(const char *name, int count, char **words, const char *value,
                            const char *fileName, int lineNum, int resourceMap);
int addHostInstance(sharedResource *resource, int count, char **words, const char *value, int resourceMap);
resourceInstance *addInstance(sharedResource *resource, int count, char **names, const char *value);
int addHostResource(const char *resName, const char *hostName, const char *value, const char *fileName,
                    int lineNum, int resourceMap);
int addHostNodeIns(resourceInstance *instance, int count, char **names);
int addSharedResourceInstance(int count, char **names, const char *resName);
sharedResource *inHostResourcs(const char *name);
resourceInstance *isInHostList(sharedResource *resource, const char *hostName);
resourceInstance *findInstance(const char *resName, int count, resourceInstance **instances);
void freeSharedResource(sharedResource *resource);
void freeInstance(resourceInstance *instance);

// External-resources plug-in: EXT_RESOURCES_FILE in the directory that
// qmx.conf names (QMX_VOQ_PLUGINDIR, else QMX_SERVERDIR), which must be an
// absolute path; the directory and the file must be root's and writable
// by nobody else.  Loaded at the first use, only when its version entry
// answers EXT_RESOURCES_VERSION; a failed load is not tried again.
#define EXT_RESOURCES_FILE "libvoqvcl.so"
#define EXT_RESOURCES_VERSION 2
#define EXT_RESOURCES_VERSION_ENTRY "voq_vcl_get_eres_version"
#define EXT_RESOURCES_DEF_ENTRY "voq_vcl_get_eres_def"
#define EXT_RESOURCES_LOC_ENTRY "voq_vcl_get_eres_loc"
#define EXT_RESOURCES_VAL_ENTRY "voq_vcl_get_eres_val"

// A definition as the plug-in returns it; a null or empty field is not
// given.  Only read: what the daemon keeps, it copies.
struct extResourceDef {
    char *name;          // not read
    char *type;          // "Boolean", "Numeric" or "String"
    char *interval;
    char *increasing;    // "Y" or "N", for a numeric resource
    char *description;
};

// 0 loaded, -1 not available.
int openExtResourcesObject(void);
// Unloads the plug-in; 0 when none is loaded, else the loader's result.
int closeExtResourcesObject(void);
// The plug-in's interface version, or -1.
int getExtResourcesVer(void);
const extResourceDef *getExtResourcesDef(const char *name);
const char *getExtResourcesLoc(const char *name);
// The current value text of a resource: null when the plug-in has none
// (or gives a text over MAXKZNAMELEN - 1 characters, logged),
// getExtResourcesValDefault() when the plug-in is not available.  The
// text stays valid until the next call.
const char *getExtResourcesVal(const char *name);
const char *getExtResourcesValDefault(void);
// Defines the resource table row at nRes, whose name is set, from the
// plug-in's definition, or gives it the default definition (a dynamic
// string resource).  0, or -1 when memory ran out.
int setExtResourcesDef(const char *name);
void setExtResourcesDefDefault(const char *name);
// Maps row 'row' (resource 'name') to the plug-in's location, or to
// "[default]".  0 or -1.
int setExtResourcesLoc(const char *name, int row);

// Host and cluster records.
hostNode *initHostNode(void);
hostNode *freeHostNodes(hostNode *node, int wholeList);
clusterNode *addCluster(const char *name, char *servers);
char *findClusterServers(const char *clusterName);

// The cluster file.
void setMyClusterName(void);
int readCluster(int checkMode);
int readCluster2(clusterNode *cluster);
int domanager(FILE *fp, const char *fileName, int *lineNum, const char *section);
int doclparams(FILE *fp, const char *fileName, int *lineNum);
int doclusters(FILE *fp, const char *fileName, int *lineNum);
int getClusAdmins(char *names, const char *fileName, int *lineNum, const char *section);
adminList *getAdmins(char *names, const char *fileName, int *lineNum, const char *section);
int setAdmins(adminList *list, int mode);

// The Host section.
keylist *initKeyList(void);
void freeKeyListValues(keylist *keys);
int dohosts(FILE *fp, clusterNode *cluster, const char *fileName, int *lineNum);
void setThreshold(int index, hostEntry *row, int position, const char *value, float absentValue);
hostNode *addHost(clusterNode *cluster, hostEntry *row, char *windows, const char *fileName, int *lineNum);
int hostTypeIndex(const char *name);
int hostModelIndex(const char *name);

// Cluster classes.
int reCheckClusterClass(clusterNode *cluster);
void orBitMaps(int nBits, int *into, const int *from);
int reCheckClass(void);
int getHostAttribVoq(const char *name, int interval);

// Tests and the fuzzer: called instead of exit(-1) by voq_Exit when set;
// it must not return (it throws or jumps back).
extern void (*voqExitHook)(const char *callerName);
// Tests and the fuzzer: releases the whole cluster model, li included, and
// resets every reader's state, so that the readers can run again.
void voqResetConf(void);
// The parts of voqResetConf, one per unit.
void resetResourceState(void);
void resetSharedState(void);
void resetHostNodeState(void);
void resetClusterFileState(void);
void resetHostSectionState(void);
void resetResMapState(void);
// Unloads the plug-in and forgets a failed load.
void resetPluginState(void);

#endif
