#include "voq/internal.h"

// The election and discovery are not part of the daemon yet: the local
// host serves alone and announces nothing.
void initNewMaster(void) {}

void announceMaster(clusterNode *cluster, int toAll)
{
    (void)cluster;
    (void)toAll;
}

void findClusterMasters(void) {}

void checkHostWd(void) {}
