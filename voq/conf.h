// Cluster model and configuration: the host and cluster records, built
// from qmx.shared and the cluster file.
#ifndef VOQ_CONF_H
#define VOQ_CONF_H

#include <netinet/in.h>

#include <cstdint>

// Host status bits, word 0 of a host's status words.
#define HOST_STAT_UNAVAIL   0x10000
#define HOST_STAT_LOCKU     0x20000
#define HOST_STAT_LOCKW     0x40000
#define HOST_STAT_BUSY      0x80000
#define HOST_STAT_REXDOWN   0x100000
#define HOST_STAT_BATCHDOWN 0x400000

// Cluster status: low 16 bits.
#define CLUS_STAT_OK      0x1
#define CLUS_STAT_UNAVAIL 0x2

// One host of a known cluster.
struct hostNode {
    char *hostName;
    int16_t modelNo;
    int16_t typeNo;
    int16_t hostNo;
    uint16_t numAddrs;
    in_addr_t *addrs;     // network byte order
    int16_t hostInactivityCount;
    hostNode *next;
};

// One known cluster.
struct clusterNode {
    int16_t clusterNo;
    char *clName;
    uint32_t status;
    uint16_t checkSum;
    int numServers;
    int numClients;
    hostNode *hostList;
    hostNode *clientList;
    clusterNode *next;
    int chan;
};

extern clusterNode *targetClusterList;
extern clusterNode *myClusterPtr;
extern hostNode *myHostPtr;

// Timing parameters of the cluster file.
extern float sampleIntvl;

int readShared(void);
void reCheckRes(void);
void setMyClusterName(void);
int readCluster(int checkMode);
int reCheckClass(void);
int getExtResourcesVer(void);

#endif
