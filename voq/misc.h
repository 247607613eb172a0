// Look-ups of hosts and clusters in the cluster model.
#ifndef VOQ_MISC_H
#define VOQ_MISC_H

#include <netinet/in.h>

#include "voq/conf.h"

// The host of a sender's address: 127.0.0.1 is the local host; otherwise
// the own cluster's hosts by address, then by the address's name.
hostNode *findHostbyAddr(struct sockaddr_in *from, const char *callerName);
hostNode *findHostOfAddrInCluster(const in_addr_t *addr);
int equivHostAddr(const hostNode *host, in_addr_t addr);
hostNode *findHostbyList(hostNode *list, const char *name);

#endif
