#include "lib/host.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/err.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"

getHostAttribFunc getHostAttribFuncP = nullptr;
constexpr kzResolverTable kzResolverDefault = {gethostbyname, gethostbyaddr};
kzResolverTable kzResolver = kzResolverDefault;

// The cache descriptor.
struct hostNSCacheDesc {
    hostNSCacheEnt *table;     // created by the first lookup
    int size;
    int staticExpiry;          // entries of server and foreign hosts
    int otherExpiry;           // every other entry; 0 in DHCP mode
    int lastAttribRefresh;
};

static hostNSCacheDesc hostNSCache = {nullptr, HOST_NS_CACHE_SIZE, HOST_NS_EXPIRY, HOST_NS_EXPIRY, 0};
static int flgDHCP = 0;
static char myHostName[MAXHOSTNAMELEN_KZ];

// Longest hosts-file line used, and names used from one line.
#define HOSTS_LINE_MAX 1023
#define HOSTS_MAX_NAMES 35

// One answer of the hosts file, in static storage: the names point into
// the line buffer.
struct hostsFileRecord {
    char line[HOSTS_LINE_MAX + 2];   // the line, its newline and the NUL
    char *names[HOSTS_MAX_NAMES + 1];
    in_addr_t addr;
    char *addrList[2];
    struct hostent ent;
};
static hostsFileRecord byNameRecord;
static hostsFileRecord byAddrRecord;

#define HOST_TRACE(level, ...)                  \
    do {                                        \
        if (logclass & LC_TRACE)                \
            kz_syslog(level, __VA_ARGS__);      \
    } while (0)

static int nowSeconds(void)
{
    return (int) kzSys.time(nullptr);
}

static const char *orNull(const char *s)
{
    return s ? s : "(null)";
}

// Dotted form of a 4-byte address, in a static buffer.
static const char *dottedAddr(const void *addr)
{
    static char text[INET_ADDRSTRLEN];
    if (!addr)
        return "(null)";
    if (!inet_ntop(AF_INET, addr, text, sizeof text))
        return "?";
    return text;
}

static int countList(char *const *list)
{
    int n = 0;
    if (list)
        while (list[n])
            n++;
    return n;
}

static int hasAddress(const struct hostent *h)
{
    return h->h_addr_list && h->h_addr_list[0];
}

static int isStaticEntry(const hostNSCacheEnt *entry)
{
    return (entry->attrib & (HOST_ATTR_SERVER | HOST_ATTR_FOREIGN)) != 0;
}

static void freeHostEnt(struct hostent *h)
{
    free(h->h_name);
    if (h->h_aliases) {
        for (char **p = h->h_aliases; *p; p++)
            free(*p);
        free(h->h_aliases);
    }
    if (h->h_addr_list) {
        for (char **p = h->h_addr_list; *p; p++)
            free(*p);
        free(h->h_addr_list);
    }
    memset(h, 0, sizeof *h);
}

static int copyHostEntParts(const struct hostent *src, struct hostent *copy)
{
    if (src->h_name && !(copy->h_name = putstr_(src->h_name)))
        return -1;
    if (src->h_aliases) {
        int n = countList(src->h_aliases);
        copy->h_aliases = (char **) calloc(n + 1, sizeof(char *));
        if (!copy->h_aliases)
            return -1;
        for (int i = 0; i < n; i++)
            if (!(copy->h_aliases[i] = putstr_(src->h_aliases[i])))
                return -1;
    }
    int n = countList(src->h_addr_list);
    copy->h_addr_list = (char **) calloc(n + 1, sizeof(char *));
    if (!copy->h_addr_list)
        return -1;
    size_t length = src->h_length > 0 ? (size_t) src->h_length : 0;
    for (int i = 0; i < n; i++) {
        if (!(copy->h_addr_list[i] = (char *) malloc(length ? length : 1)))
            return -1;
        memcpy(copy->h_addr_list[i], src->h_addr_list[i], length);
    }
    return 0;
}

// Deep copy of a resolver record; on failure nothing is kept.
static int copyHostEnt(const struct hostent *src, struct hostent *dst)
{
    struct hostent copy;
    memset(&copy, 0, sizeof copy);
    copy.h_addrtype = src->h_addrtype;
    copy.h_length = src->h_length;
    if (copyHostEntParts(src, &copy) < 0) {
        freeHostEnt(&copy);
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    *dst = copy;
    return 0;
}

// A record with the given name (taken over) and empty alias and address
// lists: a DHCP client that has no address.
static int makeAddresslessEnt(struct hostent *h, char *official)
{
    memset(h, 0, sizeof *h);
    h->h_aliases = (char **) calloc(1, sizeof(char *));
    h->h_addr_list = (char **) calloc(1, sizeof(char *));
    if (!h->h_aliases || !h->h_addr_list) {
        free(h->h_aliases);
        free(h->h_addr_list);
        free(official);
        memset(h, 0, sizeof *h);
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    h->h_name = official;
    h->h_addrtype = AF_INET;
    h->h_length = sizeof(in_addr_t);
    return 0;
}

static int hostEntHasAddr(const struct hostent *h, const in_addr_t *addr)
{
    if (h->h_length != (int) sizeof(in_addr_t) || !h->h_addr_list)
        return 0;
    for (char **p = h->h_addr_list; *p; p++)
        if (memcmp(*p, addr, sizeof(in_addr_t)) == 0)
            return 1;
    return 0;
}

static int resolverAllowed(int options)
{
    return !(options & HOST_OPT_NO_RESOLVER) && !getenv("DISABLE_HNAME_SERVER");
}

int equalHost_(const char *a, const char *b)
{
    if (!a || !b)
        return 0;
    size_t lenA = strlen(a);
    size_t lenB = strlen(b);
    size_t n = lenA < lenB ? lenA : lenB;
    if (strncasecmp(a, b, n) != 0)
        return 0;
    return (a[n] == '\0' || a[n] == '.') && (b[n] == '\0' || b[n] == '.');
}

char *unifyOfficialName(const char *name)
{
    if (!name) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    char *copy = putstr_(name);
    if (!copy) {
        kz_syslog(LOG_ERR, "%s: strdup for hname failed", __func__);
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    size_t len = strlen(copy);
    // stripDomains_: length byte, characters, ..., zero byte.
    const char *p = stripDomains_;
    while (p && (signed char) *p > 0) {
        size_t domainLen = (size_t) (signed char) *p;
        const char *domain = p + 1;
        if (domainLen < len && strncasecmp(copy + len - domainLen, domain, domainLen) == 0) {
            size_t cut = len - domainLen;
            if (copy[cut - 1] == '.')
                cut--;
            copy[cut] = '\0';
            break;
        }
        p = domain + domainLen;
    }
    for (char *c = copy; *c; c++)
        *c = (char) tolower((unsigned char) *c);
    return copy;
}

char *stripDomain_(char *name)
{
    if (name) {
        char *dot = strchr(name, '.');
        if (dot)
            *dot = '\0';
    }
    return name;
}

// The hosts file of the configuration directory.  Lines longer than
// HOSTS_LINE_MAX characters are skipped whole: a cut line could end in a
// truncated name that then matches some other host.
static struct hostent *searchHostsFile(const char *fname, const char *name, const in_addr_t *addr,
                                       hostsFileRecord *rec)
{
    HOST_TRACE(LOG_DEBUG, "%s: Entering...for %s", fname, name ? name : dottedAddr(addr));
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    const char *confDir = genParams_[GP_QMX_CONFDIR].value;
    if (!confDir)
        return nullptr;
    std::string path = std::string(confDir) + "/hosts";
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        HOST_TRACE(LOG_DEBUG, "%s: failed to open %s", fname, path.c_str());
        return nullptr;
    }

    int lineNum = 0;
    while (fgets(rec->line, sizeof rec->line, fp)) {
        lineNum++;
        size_t len = strlen(rec->line);
        if (len == sizeof rec->line - 1 && rec->line[len - 1] != '\n') {
            int c;
            while ((c = getc(fp)) != EOF && c != '\n')
                ;
            kz_syslog(LOG_DEBUG, "%s: line %d of %s is longer than %d characters; skipped",
                      fname, lineNum, path.c_str(), HOSTS_LINE_MAX);
            continue;
        }
        rec->line[strcspn(rec->line, "\n#")] = '\0';

        char *save = nullptr;
        char *field = strtok_r(rec->line, " \t", &save);
        if (!field || inet_pton(AF_INET, field, &rec->addr) != 1)
            continue;
        int nNames = 0;
        char *word;
        while (nNames < HOSTS_MAX_NAMES && (word = strtok_r(nullptr, " \t", &save)))
            rec->names[nNames++] = word;
        rec->names[nNames] = nullptr;
        if (nNames == 0)
            continue;

        int match = 0;
        if (name) {
            for (int i = 0; i < nNames && !match; i++)
                match = equalHost_(rec->names[i], name);
        } else {
            match = memcmp(&rec->addr, addr, sizeof rec->addr) == 0;
        }
        if (!match)
            continue;

        fclose(fp);
        rec->addrList[0] = (char *) &rec->addr;
        rec->addrList[1] = nullptr;
        rec->ent.h_name = rec->names[0];
        rec->ent.h_aliases = &rec->names[1];
        rec->ent.h_addrtype = AF_INET;
        rec->ent.h_length = sizeof(in_addr_t);
        rec->ent.h_addr_list = rec->addrList;
        return &rec->ent;
    }
    fclose(fp);
    HOST_TRACE(LOG_DEBUG, "%s: host <%s> not in hostfile", fname, name ? name : dottedAddr(addr));
    return nullptr;
}

struct hostent *my_gethostbyname(const char *name)
{
    if (!name) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    return searchHostsFile(__func__, name, nullptr, &byNameRecord);
}

struct hostent *my_gethostbyaddr(const in_addr_t *addr)
{
    if (!addr) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    return searchHostsFile(__func__, nullptr, addr, &byAddrRecord);
}

int initHostNSCache(void)
{
    if (hostNSCache.table)
        return 0;
    // DHCP mode is decided once, from the configuration environment.
    (void) initenv_(nullptr, nullptr);
    hostNSCache.size = HOST_NS_CACHE_SIZE;
    hostNSCache.staticExpiry = HOST_NS_EXPIRY;
    if (genParams_[GP_QMX_DHCP_ENV].value) {
        hostNSCache.otherExpiry = 0;
        flgDHCP = 1;
        kz_syslog(LOG_DEBUG, "%s: Enable DHCP support", __func__);
    } else {
        hostNSCache.otherExpiry = HOST_NS_EXPIRY;
        flgDHCP = 0;
    }
    hostNSCache.table = (hostNSCacheEnt *) calloc(hostNSCache.size, sizeof(hostNSCacheEnt));
    if (!hostNSCache.table) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    return 0;
}

void kzResetHostCache(void)
{
    if (hostNSCache.table) {
        for (int i = 0; i < hostNSCache.size; i++)
            freeHostEnt(&hostNSCache.table[i].hostEnt);
        free(hostNSCache.table);
        hostNSCache.table = nullptr;
    }
    hostNSCache.otherExpiry = HOST_NS_EXPIRY;
    hostNSCache.lastAttribRefresh = 0;
    flgDHCP = 0;
    myHostName[0] = '\0';
}

void kzResolverReset(void)
{
    kzResolver = kzResolverDefault;
}

static int nameMatches(const struct hostent *h, const void *key)
{
    const char *name = (const char *) key;
    if (equalHost_(name, h->h_name))
        return 1;
    if (h->h_aliases)
        for (char **p = h->h_aliases; *p; p++)
            if (equalHost_(name, *p))
                return 1;
    return 0;
}

static int addrMatches(const struct hostent *h, const void *key)
{
    return hostEntHasAddr(h, (const in_addr_t *) key);
}

// One pass over the table.  Returns the matching slot, or -1 with *place
// set to the slot a new entry goes to: the first free one, else the least
// recently used (the first of equal access times).
static int findHostNSEnt(int (*matches)(const struct hostent *, const void *), const void *key, int *place)
{
    int lru = -1;
    int firstFree = -1;
    for (int i = 0; i < hostNSCache.size; i++) {
        const hostNSCacheEnt *entry = &hostNSCache.table[i];
        if (!entry->hostEnt.h_name) {
            if (firstFree < 0)
                firstFree = i;
            continue;
        }
        if (lru < 0 || entry->accessTime < hostNSCache.table[lru].accessTime)
            lru = i;
        if (matches(&entry->hostEnt, key))
            return i;
    }
    *place = firstFree >= 0 ? firstFree : (lru >= 0 ? lru : 0);
    return -1;
}

static hostNSCacheEnt *placeHostNSEnt(int slot, const hostNSCacheEnt *fresh)
{
    hostNSCacheEnt *entry = &hostNSCache.table[slot];
    freeHostEnt(&entry->hostEnt);
    *entry = *fresh;
    return entry;
}

// Stores a deep copy of a record under its unified name.  A new name
// gets its flags from the callback; a reload keeps them.  On failure the
// entry is left as it was.
static int storeHostEnt(const struct hostent *record, hostNSCacheEnt *entry)
{
    char *official = unifyOfficialName(record->h_name);
    if (!official)
        return -1;
    int attrib = entry->attrib;
    if (!entry->hostEnt.h_name || strcmp(entry->hostEnt.h_name, official) != 0) {
        attrib = getHostAttribFuncP ? getHostAttribFuncP(official, -1) : 0;
        if (attrib < 0)
            attrib = 0;
    }
    struct hostent copy;
    if (copyHostEnt(record, &copy) < 0) {
        free(official);
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    free(copy.h_name);
    copy.h_name = official;
    freeHostEnt(&entry->hostEnt);
    entry->hostEnt = copy;
    entry->attrib = attrib;
    entry->loadTime = entry->accessTime = nowSeconds();
    return 0;
}

static int loadHostEntByName(const char *name, int options, hostNSCacheEnt *entry)
{
    static const char fname[] = "getHostNSEntByName";
    HOST_TRACE(LOG_DEBUG3, "%s: Enter this routine, load hostent for host <%s>", fname, name);
    struct hostent *record = my_gethostbyname(name);
    if (!record && resolverAllowed(options)) {
        HOST_TRACE(LOG_DEBUG3, "%s: Calling gethostbyname(%s) ...", fname, name);
        record = kzResolver.byName(name);
    }
    if (!record || !record->h_name) {
        kzerrno = KZE_BAD_HOST;
        return -1;
    }
    return storeHostEnt(record, entry);
}

// The address's name, from the hosts file or the resolver, then that
// name's forward record.  A reverse answer of the resolver counts only
// when the forward record holds the address, so that whoever controls the
// reverse zone cannot claim another host's name.  A hosts-file answer is
// trusted: a forward record lacking the address gets it appended.
static int loadHostEntByAddr(const in_addr_t *addr, int options, hostNSCacheEnt *entry)
{
    static const char fname[] = "getHostNSEntByAddr";
    HOST_TRACE(LOG_DEBUG, "%s: Enter this routine, load hostent for host <%s>", fname, dottedAddr(addr));
    int fromResolver = 0;
    struct hostent *reverse = my_gethostbyaddr(addr);
    if (!reverse && resolverAllowed(options)) {
        HOST_TRACE(LOG_DEBUG, "%s: Calling gethostbyaddr(%s) ...", fname, dottedAddr(addr));
        reverse = kzResolver.byAddr(addr, sizeof *addr, AF_INET);
        fromResolver = 1;
    }
    if (!reverse || !reverse->h_name) {
        kzerrno = KZE_BAD_HOST;
        return -1;
    }

    // The resolver's records live in static storage that the forward
    // lookup replaces: the name is copied first.
    char *official = unifyOfficialName(reverse->h_name);
    if (!official)
        return -1;
    struct hostent *forward = my_gethostbyname(official);
    if (!forward && resolverAllowed(options)) {
        HOST_TRACE(LOG_DEBUG, "%s: Calling gethostbyname(%s) ...", fname, official);
        forward = kzResolver.byName(official);
    }
    if (!forward || !forward->h_name) {
        free(official);
        kzerrno = KZE_BAD_HOST;
        return -1;
    }
    if (hostEntHasAddr(forward, addr)) {
        free(official);
        return storeHostEnt(forward, entry);
    }
    if (fromResolver) {
        kz_syslog(LOG_DEBUG, "%s: address %s of host <%s> is not in its forward record; refused",
                  fname, dottedAddr(addr), official);
        free(official);
        kzerrno = KZE_BAD_HOST;
        return -1;
    }
    free(official);

    int n = countList(forward->h_addr_list);
    char **extended = (char **) calloc(n + 2, sizeof(char *));
    if (!extended)
        return storeHostEnt(forward, entry);
    for (int i = 0; i < n; i++)
        extended[i] = forward->h_addr_list[i];
    extended[n] = (char *) addr;
    struct hostent withAddr = *forward;
    withAddr.h_length = sizeof(in_addr_t);
    withAddr.h_addr_list = extended;
    int rc = storeHostEnt(&withAddr, entry);
    free(extended);
    return rc;
}

static hostNSCacheEnt *traceExit(const char *fname, int level, hostNSCacheEnt *entry)
{
    if (!(logclass & LC_TRACE))
        return entry;
    if (!entry)
        kz_syslog(level, "%s: Exit this routine, hostNSCacheEntP = NULL", fname);
    else if (hasAddress(&entry->hostEnt))
        kz_syslog(level, "%s: Exit this routine, official = %s, addr = %s", fname,
                  orNull(entry->hostEnt.h_name), dottedAddr(entry->hostEnt.h_addr_list[0]));
    else
        kz_syslog(level, "%s: Exit this routine, official = %s, addr = NULL", fname,
                  orNull(entry->hostEnt.h_name));
    return entry;
}

// Whether a found entry is reloaded by a lookup with these options.
static int mustReload(const hostNSCacheEnt *entry, int options, int now)
{
    if (options & HOST_OPT_FORCE)
        return 1;
    int expiry = isStaticEntry(entry) ? hostNSCache.staticExpiry : hostNSCache.otherExpiry;
    return now - entry->loadTime > expiry && (!flgDHCP || (options & HOST_OPT_DHCP_RELOAD));
}

hostNSCacheEnt *getHostNSEntByName(const char *name, int options)
{
    if (!name) {
        kzerrno = KZE_BAD_ARGUMENT;
        kz_syslog(LOG_ERR, "%s Exiting: hostName == NULL, %M", __func__);
        return nullptr;
    }
    HOST_TRACE(LOG_DEBUG3, "%s: Enter this routine, hostName = %s, options = %d", __func__, name, options);
    if (!hostNSCache.table && initHostNSCache() < 0) {
        kz_syslog(LOG_ERR, "%s: initHostNSCache failed, %M", __func__);
        return nullptr;
    }

    int place = 0;
    int found = findHostNSEnt(nameMatches, name, &place);
    int now = nowSeconds();
    if (found >= 0) {
        hostNSCacheEnt *entry = &hostNSCache.table[found];
        if (options & HOST_OPT_NO_LOAD) {
            entry->accessTime = now;
            return traceExit(__func__, LOG_DEBUG3, entry);
        }
        if (!mustReload(entry, options, now) || loadHostEntByName(name, options, entry) == 0)
            entry->accessTime = now;
        return traceExit(__func__, LOG_DEBUG3, entry);
    }

    hostNSCacheEnt fresh;
    memset(&fresh, 0, sizeof fresh);
    if (options & HOST_OPT_NO_LOAD)
        return traceExit(__func__, LOG_DEBUG3, placeHostNSEnt(place, &fresh));
    if (loadHostEntByName(name, options, &fresh) == 0)
        return traceExit(__func__, LOG_DEBUG3, placeHostNSEnt(place, &fresh));

    // In DHCP mode a client host of the cluster may have no address yet.
    if (kzerrno == KZE_BAD_HOST && flgDHCP && getHostAttribFuncP) {
        char *official = unifyOfficialName(name);
        if (!official)
            return traceExit(__func__, LOG_DEBUG3, nullptr);
        int attrib = getHostAttribFuncP(official, HOST_NS_EXPIRY);
        if (attrib >= 0 && (attrib & HOST_ATTR_CLIENT) && !(attrib & HOST_ATTR_FOREIGN)) {
            if (makeAddresslessEnt(&fresh.hostEnt, official) < 0)
                return traceExit(__func__, LOG_DEBUG3, nullptr);
            fresh.attrib = attrib;
            fresh.loadTime = fresh.accessTime = now;
            return traceExit(__func__, LOG_DEBUG3, placeHostNSEnt(place, &fresh));
        }
        free(official);
        kzerrno = KZE_BAD_HOST;
    }
    return traceExit(__func__, LOG_DEBUG3, nullptr);
}

hostNSCacheEnt *getHostNSEntByAddr(const in_addr_t *addr, int options)
{
    if (!addr) {
        kzerrno = KZE_BAD_ARGUMENT;
        kz_syslog(LOG_ERR, "Exiting %s: hostAddr == NULL, %M", __func__);
        return nullptr;
    }
    HOST_TRACE(LOG_DEBUG, "%s: Enter this routine, hostAddr = %s, options = %d", __func__, dottedAddr(addr),
               options);
    if (!hostNSCache.table && initHostNSCache() < 0) {
        kz_syslog(LOG_ERR, "%s: initHostNSCache failed, %M", __func__);
        return nullptr;
    }

    int place = 0;
    int found = findHostNSEnt(addrMatches, addr, &place);
    int now = nowSeconds();
    if (found >= 0) {
        hostNSCacheEnt *entry = &hostNSCache.table[found];
        if (options & HOST_OPT_NO_LOAD) {
            entry->accessTime = now;
            return traceExit(__func__, LOG_DEBUG, entry);
        }
        if (!mustReload(entry, options, now) || loadHostEntByAddr(addr, options, entry) == 0)
            entry->accessTime = now;
        return traceExit(__func__, LOG_DEBUG, entry);
    }

    hostNSCacheEnt fresh;
    memset(&fresh, 0, sizeof fresh);
    if (options & HOST_OPT_NO_LOAD)
        return traceExit(__func__, LOG_DEBUG, placeHostNSEnt(place, &fresh));
    if (loadHostEntByAddr(addr, options, &fresh) == 0)
        return traceExit(__func__, LOG_DEBUG, placeHostNSEnt(place, &fresh));
    return traceExit(__func__, LOG_DEBUG, nullptr);
}

// An entry without an address where the caller needs one.
static int addresslessEntry(const char *fname, const hostNSCacheEnt *entry)
{
    if (hasAddress(&entry->hostEnt))
        return 0;
    kz_syslog(LOG_DEBUG, "%s: host <%s> is a DHCP client without addr", fname, orNull(entry->hostEnt.h_name));
    kzerrno = KZE_BAD_HOST;
    return 1;
}

char *getHostOfficialByName_(const char *name)
{
    hostNSCacheEnt *entry = getHostNSEntByName(name, 0);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host <%s>: %M", __func__, orNull(name));
        return nullptr;
    }
    return entry->hostEnt.h_name;
}

char *getHostOfficialByAddr_(const in_addr_t *addr)
{
    hostNSCacheEnt *entry = getHostNSEntByAddr(addr, HOST_OPT_DHCP_RELOAD);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host <%s>: %M", __func__, dottedAddr(addr));
        return nullptr;
    }
    return entry->hostEnt.h_name;
}

in_addr_t *getHostFirstAddr_(const char *name)
{
    hostNSCacheEnt *entry = getHostNSEntByName(name, HOST_OPT_DHCP_RELOAD);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host <%s>: %M", __func__, orNull(name));
        return nullptr;
    }
    if (addresslessEntry(__func__, entry))
        return nullptr;
    return (in_addr_t *) entry->hostEnt.h_addr_list[0];
}

struct hostent *getHostEntryByName_(const char *name)
{
    hostNSCacheEnt *entry = getHostNSEntByName(name, HOST_OPT_DHCP_RELOAD);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host <%s>: %M", __func__, orNull(name));
        return nullptr;
    }
    if (addresslessEntry(__func__, entry))
        return nullptr;
    return &entry->hostEnt;
}

struct hostent *getHostEntryByAddr_(const in_addr_t *addr)
{
    hostNSCacheEnt *entry = getHostNSEntByAddr(addr, HOST_OPT_DHCP_RELOAD);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host <%s>: %M", __func__, dottedAddr(addr));
        return nullptr;
    }
    return &entry->hostEnt;
}

in_addr_t *refreshHostAddr_(const char *name)
{
    hostNSCacheEnt *entry = getHostNSEntByName(name, HOST_OPT_FORCE);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host <%s>: %M", __func__, orNull(name));
        return nullptr;
    }
    if (addresslessEntry(__func__, entry))
        return nullptr;
    return (in_addr_t *) entry->hostEnt.h_addr_list[0];
}

char *refreshHostName_(const in_addr_t *addr)
{
    hostNSCacheEnt *entry = getHostNSEntByAddr(addr, HOST_OPT_FORCE);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host <%s>: %M", __func__, dottedAddr(addr));
        return nullptr;
    }
    return entry->hostEnt.h_name;
}

struct hostent *Gethostbyname_ex_(const char *name, int options)
{
    HOST_TRACE(LOG_DEBUG, "%s: Entering, for host :<%s>", __func__, orNull(name));
    if (!name) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    char lowered[MAXHOSTNAMELEN_KZ];
    size_t len = strlen(name);
    if (len >= sizeof lowered) {
        kzerrno = KZE_BAD_HOST;
        return nullptr;
    }
    for (size_t i = 0; i <= len; i++)
        lowered[i] = (char) tolower((unsigned char) name[i]);

    hostNSCacheEnt *entry = getHostNSEntByName(lowered, options | HOST_OPT_DHCP_RELOAD);
    if (!entry) {
        kz_syslog(kzerrno == KZE_NO_MEMORY ? LOG_ERR : LOG_DEBUG,
                  "%s: getHostNSEntByName() failed for host: <%s>, %M", __func__, lowered);
        return nullptr;
    }
    if (addresslessEntry(__func__, entry))
        return nullptr;
    HOST_TRACE(LOG_DEBUG, "%s: Exiting this routine, find a cached entry for host: <%s>", __func__, lowered);
    return &entry->hostEnt;
}

struct hostent *Gethostbyname_(const char *name)
{
    return Gethostbyname_ex_(name, 0);
}

struct hostent *Gethostbyaddr_(const char *addr, int length, int type)
{
    // Only 4-byte IPv4 addresses can be in the cache; anything else would
    // be read past its end.
    if (!addr || length != (int) sizeof(in_addr_t) || type != AF_INET) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    const unsigned char *bytes = (const unsigned char *) addr;
    HOST_TRACE(LOG_DEBUG, "%s: %x %x %x %x len %d", __func__, bytes[0], bytes[1], bytes[2], bytes[3], length);
    in_addr_t key;
    memcpy(&key, addr, sizeof key);
    hostNSCacheEnt *entry = getHostNSEntByAddr(&key, HOST_OPT_DHCP_RELOAD);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host: <%s>, %M", __func__, dottedAddr(&key));
        return nullptr;
    }
    HOST_TRACE(LOG_DEBUG, "%s: Exiting this routine, cache for host: <%s>", __func__, orNull(entry->hostEnt.h_name));
    return &entry->hostEnt;
}

int isValidHost_(const char *name)
{
    if (!getHostNSEntByName(name, 0)) {
        kz_syslog(LOG_DEBUG, "%s failed for host <%s>: %M", __func__, orNull(name));
        return 0;
    }
    return 1;
}

hostNSCacheEnt *setHostEntry_(const struct hostent *record)
{
    if (!record) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    hostNSCacheEnt *entry = getHostNSEntByName(record->h_name, HOST_OPT_NO_LOAD);
    if (!entry) {
        kz_syslog(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %M", __func__,
                  orNull(record->h_name));
        return nullptr;
    }
    char *official = unifyOfficialName(record->h_name);
    if (!official)
        return nullptr;
    int attrib = (entry->hostEnt.h_name && strcmp(entry->hostEnt.h_name, official) == 0) ? entry->attrib : 0;

    struct hostent copy;
    if (hasAddress(record)) {
        if (copyHostEnt(record, &copy) < 0) {
            free(official);
            return nullptr;
        }
        free(copy.h_name);
        copy.h_name = official;
    } else if (makeAddresslessEnt(&copy, official) < 0) {
        return nullptr;
    }
    freeHostEnt(&entry->hostEnt);
    entry->hostEnt = copy;
    entry->attrib = attrib;
    entry->loadTime = entry->accessTime = nowSeconds();
    return entry;
}

void updateHostCacheAttrib_(void)
{
    if (!flgDHCP || !hostNSCache.table || !getHostAttribFuncP)
        return;
    int now = nowSeconds();
    if (now - hostNSCache.lastAttribRefresh < HOST_NS_EXPIRY)
        return;
    if (getHostAttribFuncP(nullptr, HOST_NS_EXPIRY) == -1)
        return;
    for (int i = 0; i < hostNSCache.size; i++) {
        hostNSCacheEnt *entry = &hostNSCache.table[i];
        if (!entry->hostEnt.h_name)
            continue;
        int attrib = getHostAttribFuncP(entry->hostEnt.h_name, HOST_NS_EXPIRY);
        entry->attrib = attrib < 0 ? 0 : attrib;
    }
    hostNSCache.lastAttribRefresh = now;
}

char *kz_getmyhostname(void)
{
    if (myHostName[0])
        return myHostName;
    char systemName[MAXHOSTNAMELEN_KZ];
    // gethostname fails when the name does not fit.
    if (gethostname(systemName, sizeof systemName) < 0) {
        kzerrno = KZE_SYSCALL;
        return nullptr;
    }
    systemName[sizeof systemName - 1] = '\0';
    const char *official = getHostOfficialByName_(systemName);
    if (!official || strlen(official) >= sizeof myHostName) {
        if (official)
            kzerrno = KZE_BAD_HOST;
        myHostName[0] = '\0';
        return nullptr;
    }
    memcpy(myHostName, official, strlen(official) + 1);
    return myHostName;
}

char *sockAdd2Str_(const struct sockaddr_in *from)
{
    static char text[24];
    if (!from) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    char dotted[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &from->sin_addr, dotted, sizeof dotted))
        return nullptr;
    snprintf(text, sizeof text, "%s:%u", dotted, (unsigned) ntohs(from->sin_port));
    return text;
}

int isInDHCPEnv(void)
{
    return flgDHCP;
}

int whichDaemonAmI(void)
{
    return daemonId;
}
