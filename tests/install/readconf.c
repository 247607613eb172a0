/* A client program that reads the cluster's configuration itself, with
 * the installed base library alone: the shared file through
 * kz_readshared, then the cluster file of each cluster it names through
 * kz_readcluster.  Arguments: the configuration directory. */
#include <stdio.h>
#include <stdlib.h>

#include <kz.h>

/* Prints the shared tables' counts, then for each cluster in the shared file its servers,
   administrators, hosts and shared resources, one record a line. The shared file has to be read
   first, because its info goes into each kz_readcluster call. The exit status is 2 for a wrong
   number of arguments, 1 when the shared file can't be read and 0 otherwise. */
int main(int argc, char **argv)
{
    char path[4096];
    struct sharedFileInfo *shared;
    int c, h, r, i;

    if (argc != 2)
        return 2;
    snprintf(path, sizeof path, "%s/qmx.shared", argv[1]);
    shared = kz_readshared(path);
    if (!shared) {
        kz_perror("kz_readshared");
        return 1;
    }
    printf("resources %d types %d models %d indices %d\n", shared->info->nRes, shared->info->nTypes,
           shared->info->nModels, shared->info->numIndx);
    for (c = 0; c < shared->numClusters; c++) {
        struct clusterFileInfo *cluster;
        printf("cluster %s servers \"%s\"\n", shared->clusterNames[c], shared->servers[c]);
        snprintf(path, sizeof path, "%s/qmx.cluster.%s", argv[1], shared->clusterNames[c]);
        cluster = kz_readcluster(path, shared->info);
        /* A cluster file that can't be read skips just that cluster. Its "cluster" line is already
           printed, and the exit status stays 0. */
        if (!cluster)
            continue;
        for (i = 0; i < cluster->cluster->nAdmins; i++)
            printf("admin %s\n", cluster->cluster->admins[i]);
        for (h = 0; h < cluster->numHosts; h++) {
            const struct hostInfo *host = &cluster->hosts[h];
            printf("host %s %s %s server %d r1m %.1f resources", host->hostName, host->hostType, host->hostModel,
                   host->isServer, host->busyThreshold[1]);
            for (r = 0; r < host->nRes; r++)
                printf(" %s", host->resources[r]);
            printf("\n");
        }
        for (r = 0; r < cluster->numSharedRes; r++) {
            const struct sharedResEntry *e = &cluster->sharedRes[r];
            printf("shared %s", e->resourceName);
            for (i = 0; i < e->nInstances; i++) {
                int k;
                printf(" %s@[", e->instances[i].value);
                /* The first host name goes without a leading blank, so value 4 on hosts a and b
                   prints as " 4@[a b]". */
                for (k = 0; k < e->instances[i].nHosts; k++)
                    printf(k ? " %s" : "%s", e->instances[i].hostNames[k]);
                printf("]");
            }
            printf("\n");
        }
    }
    return 0;
}
