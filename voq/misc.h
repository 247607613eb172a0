// Look-ups of hosts and clusters in the cluster model, and the fatal exit.
#ifndef VOQ_MISC_H
#define VOQ_MISC_H

#include <netinet/in.h>

#include "voq/conf.h"

hostNode *findHost(const char *name);
hostNode *findHostbyList(hostNode *list, const char *name);
// The first host of the list whose name is exactly 'name'.
hostNode *findHostbyExactName(hostNode *list, const char *name);
// The last host of a list.
hostNode *lastHostOf(hostNode *list);
// The name of the own cluster's host that 'name' names (a server before a
// client), or null: the requirement evaluator's first answer for "hname"
// operands.
const char *configuredHostOfficialName(const char *name);
// Whether the host is one of the own cluster's servers: what finding its
// name in the server list tells, since the Host section refuses a name
// equal (equalHost_) to a known one.  For the lists the Host section built
// the host's inactivity count says it (-1 for a client, and only for one).
bool inServerList(const hostNode *host);
hostNode *findHostbyNo(hostNode *list, int hostNo);
// The host of a sender's address: 127.0.0.1 is the local host; otherwise
// the own cluster's hosts by address, then by the address's name.
hostNode *findHostbyAddr(struct sockaddr_in *from, const char *callerName);
hostNode *findHostOfAddrInCluster(const in_addr_t *addr);
int equivHostAddr(const hostNode *host, in_addr_t addr);
clusterNode *findCluster(clusterNode *list, const char *name);
// Whether an address is one of the cluster's configured server addresses.
bool isServerAddr(const clusterNode *cl, in_addr_t addr);
clusterNode *findClusterbyNo(clusterNode *list, int clusterNo);
clusterNode *findClusterOfHost(const char *name);
int definedSharedResource(const hostNode *host, const kzInfo *info);
shortKzInfo *shortKzInfoDup(const shortKzInfo *src);
void shortKzInfoDestroy(shortKzInfo *copy);
int getHostNodeIPAddr(const hostNode *host, struct sockaddr_in *addr);

// Lines about senders outside the cluster ("unknown host", "non-QMX
// host"): each kind is logged at most once per address in
// UNKNOWN_SENDER_LOG_INTERVAL seconds; the datagrams not logged are
// counted, and unknownSenderSummary logs their count once per interval.
// At most UNKNOWN_SENDER_ADDRS addresses are remembered; when they are
// all recent, a new address is counted, not logged.
#define UNKNOWN_SENDER_LOG_INTERVAL 600
#define UNKNOWN_SENDER_ADDRS 4096
enum { SENDER_LINE_UNKNOWN = 0, SENDER_LINE_NONQMX = 1 };
bool unknownSenderLineDue(int kind, in_addr_t addr);
void unknownSenderSummary(void);

// The index of the own cluster's hosts by name and address behind the
// look-ups above.  indexClusterHosts makes it from the cluster's lists;
// indexNewHost files a host just appended to its server or client list,
// or makes the index afresh when it stood for something else.  A list the
// index does not stand for is walked.
void indexClusterHosts(clusterNode *cluster);
void indexNewHost(clusterNode *cluster, hostNode *host, int isServer);
// Tests and the reset of the model: forgets the index and the addresses
// of the unknown-sender lines.
void resetHostIndexes(void);
// Tests: whether the look-ups in the cluster's lists go through the index.
bool hostIndexStandsFor_(const clusterNode *cluster);

#endif
