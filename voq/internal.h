// Master election, static host information and cluster-master discovery.
#ifndef VOQ_INTERNAL_H
#define VOQ_INTERNAL_H

#include "voq/conf.h"

void initNewMaster(void);
void announceMaster(clusterNode *cluster, int toAll);
void findClusterMasters(void);
void checkHostWd(void);

#endif
