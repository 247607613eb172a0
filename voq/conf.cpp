// The configuration readers of the cluster model.  Until the shared file
// and the cluster file are read, the model is the local host alone, as
// host 0 of a cluster of its own.
#include "voq/conf.h"

#include <cstdlib>
#include <cstring>

#include "lib/host.h"
#include "lib/misc.h"
#include "lib/syslog.h"
#include "voq/voq.h"

clusterNode *targetClusterList = nullptr;
clusterNode *myClusterPtr = nullptr;
hostNode *myHostPtr = nullptr;

float sampleIntvl = 5.0f;

int readShared(void)
{
    return 0;
}

void reCheckRes(void) {}

void setMyClusterName(void) {}

int readCluster(int checkMode)
{
    static const char fname[] = "readCluster()";
    (void)checkMode;

    const char *name = kz_getmyhostname();
    if (!name) {
        kz_syslog(LOG_ERR, "%s: %s() failed, %M.", fname, "kz_getmyhostname");
        voq_Exit(fname);
    }
    auto *host = static_cast<hostNode *>(calloc(1, sizeof(hostNode)));
    auto *cluster = static_cast<clusterNode *>(calloc(1, sizeof(clusterNode)));
    if (!host || !cluster) {
        kz_syslog(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        voq_Exit(fname);
    }
    host->hostName = putstr_(name);
    host->hostNo = 0;
    if (struct hostent *hp = getHostEntryByName_(name)) {
        int n = 0;
        while (hp->h_addr_list[n])
            n++;
        host->addrs = static_cast<in_addr_t *>(calloc(n ? n : 1, sizeof(in_addr_t)));
        for (int i = 0; host->addrs && i < n; i++)
            memcpy(&host->addrs[i], hp->h_addr_list[i], sizeof(in_addr_t));
        host->numAddrs = host->addrs ? n : 0;
    }
    cluster->clName = putstr_("");
    cluster->status = CLUS_STAT_OK;
    cluster->hostList = host;
    cluster->numServers = 1;
    cluster->chan = -1;
    targetClusterList = myClusterPtr = cluster;
    myHostPtr = host;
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
