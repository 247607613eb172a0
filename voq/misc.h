// Look-ups of hosts and clusters in the cluster model, and the fatal exit.
#ifndef VOQ_MISC_H
#define VOQ_MISC_H

#include <netinet/in.h>

#include "voq/conf.h"

hostNode *findHost(const char *name);
hostNode *findHostbyList(hostNode *list, const char *name);
hostNode *findHostbyNo(hostNode *list, int hostNo);
// The host of a sender's address: 127.0.0.1 is the local host; otherwise
// the own cluster's hosts by address, then by the address's name.
hostNode *findHostbyAddr(struct sockaddr_in *from, const char *callerName);
hostNode *findHostOfAddrInCluster(const in_addr_t *addr);
int equivHostAddr(const hostNode *host, in_addr_t addr);
clusterNode *findCluster(clusterNode *list, const char *name);
clusterNode *findClusterbyNo(clusterNode *list, int clusterNo);
clusterNode *findClusterOfHost(const char *name);
int definedSharedResource(const hostNode *host, const kzInfo *info);
shortKzInfo *shortKzInfoDup(const shortKzInfo *src);
void shortKzInfoDestroy(shortKzInfo *copy);
int getHostNodeIPAddr(const hostNode *host, struct sockaddr_in *addr);

#endif
