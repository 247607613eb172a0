// The configuration readers of the cluster model.  Until the model is
// built these steps read nothing and the daemon knows no cluster.
#include "voq/conf.h"

int readShared(void)
{
    return 0;
}

void reCheckRes(void) {}

void setMyClusterName(void) {}

int readCluster(int checkMode)
{
    (void)checkMode;
    return 0;
}

int reCheckClass(void)
{
    return 0;
}

// Without a plug-in there is no version to report.
int getExtResourcesVer(void)
{
    return -1;
}

int localHostNumber(void)
{
    return -1;
}

int clusterCheckSum(void)
{
    return 0;
}
