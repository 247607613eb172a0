// Cluster model and configuration: qmx.shared and the cluster file.
#ifndef VOQ_CONF_H
#define VOQ_CONF_H

int readShared(void);
void reCheckRes(void);
void setMyClusterName(void);
int readCluster(int checkMode);
int reCheckClass(void);
int getExtResourcesVer(void);

// Host number of the local host, -1 while the cluster is not known.
int localHostNumber(void);
// Configuration checksum of the own cluster.
int clusterCheckSum(void);

#endif
