// Host-name cache: every name and address translation of the program.
#ifndef KZ_LIB_HOST_H
#define KZ_LIB_HOST_H

#include <netdb.h>
#include <netinet/in.h>

#define HOST_NS_CACHE_SIZE 2000
#define HOST_NS_EXPIRY 86400
// Names and addresses the resolver could not give are not asked again for
// this many seconds; at most HOST_NS_FAILED_MAX of each are remembered.
#define HOST_NS_FAILED_EXPIRY 300
#define HOST_NS_FAILED_MAX 4096
#define MAXHOSTNAMELEN_KZ 128     // kz_getmyhostname's buffer

// Attribute flags of an entry, from the installed callback.
#define HOST_ATTR_SERVER  0x1
#define HOST_ATTR_CLIENT  0x2
#define HOST_ATTR_FOREIGN 0x8

// Lookup options.
#define HOST_OPT_NO_RESOLVER 0x1  // hosts file only
#define HOST_OPT_DHCP_RELOAD 0x2  // in DHCP mode an expired entry may reload
#define HOST_OPT_FORCE       0x4  // reload even when not expired
#define HOST_OPT_NO_LOAD     0x8  // find, or reserve a zeroed slot

struct hostNSCacheEnt {
    struct hostent hostEnt;   // deep copy; h_name is the unified name
    int loadTime;
    int accessTime;
    int attrib;
};

// The system resolver, as a table so that tests can stand in for it.
struct kzResolverTable {
    struct hostent *(*byName)(const char *name);
    struct hostent *(*byAddr)(const void *addr, socklen_t length, int type);
};
extern kzResolverTable kzResolver;
extern const kzResolverTable kzResolverDefault;
// kzResolver = kzResolverDefault.
void kzResolverReset(void);

// The attribute callback: name (or null to test presence), interval.
typedef int (*getHostAttribFunc)(const char *name, int interval);
extern getHostAttribFunc getHostAttribFuncP;

hostNSCacheEnt *getHostNSEntByName(const char *name, int options);
hostNSCacheEnt *getHostNSEntByAddr(const in_addr_t *addr, int options);
int initHostNSCache(void);

char *getHostOfficialByName_(const char *name);
char *getHostOfficialByAddr_(const in_addr_t *addr);
in_addr_t *getHostFirstAddr_(const char *name);
struct hostent *getHostEntryByName_(const char *name);
struct hostent *getHostEntryByAddr_(const in_addr_t *addr);
in_addr_t *refreshHostAddr_(const char *name);
char *refreshHostName_(const in_addr_t *addr);
struct hostent *Gethostbyname_ex_(const char *name, int options);
struct hostent *Gethostbyname_(const char *name);
struct hostent *Gethostbyaddr_(const char *addr, int length, int type);
int isValidHost_(const char *name);

hostNSCacheEnt *setHostEntry_(const struct hostent *record);
void updateHostCacheAttrib_(void);
char *kz_getmyhostname(void);
int equalHost_(const char *a, const char *b);
char *unifyOfficialName(const char *name);
char *stripDomain_(char *name);
char *sockAdd2Str_(const struct sockaddr_in *from);
int isInDHCPEnv(void);
int whichDaemonAmI(void);
struct hostent *my_gethostbyname(const char *name);
struct hostent *my_gethostbyaddr(const in_addr_t *addr);

// The daemon's bounds on its waits for the resolver, which a client
// program does not set: each call waits at most 'boundSeconds' per name
// server, with one attempt (0: as resolv.conf says); all calls together
// wait at most 'budgetMs' in each period of 'periodSeconds' (0: no
// budget); and between hostRequestBegin_ and hostRequestEnd_ one look-up
// at most asks the resolver.  A name or address the limits keep from the
// resolver is unknown to that look-up, and not remembered as failed.
void hostResolverLimits_(int boundSeconds, int budgetMs, int periodSeconds);
void hostRequestBegin_(void);
void hostRequestEnd_(void);

// Tests: empty the cache, the hosts-file index and the failed look-ups,
// and forget the local host name, DHCP mode and the resolver's limits.
void kzResetHostCache(void);
// Tests: slot 'i' of the cache table (null outside it or before the
// first look-up), for comparing look-ups with a walk of the table.
const hostNSCacheEnt *hostNSCacheSlot_(int i);

#endif
