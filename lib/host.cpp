#include "lib/host.h"

#include <arpa/inet.h>
#include <resolv.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/err.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"

getHostAttribFunc getHostAttribFuncP = nullptr;

// The daemon's limits on its waits for the resolver (hostResolverLimits_);
// all 0 in a client program, which waits as the resolver configuration
// says.
struct resolverLimits {
    int boundSeconds = 0;
    int budgetMs = 0;
    int periodSeconds = 0;
    long long periodStart = 0;      // ms; the current budget period
    long long spent = 0;            // ms waited in it
    bool inRequest = false;
    unsigned lookup = 0;            // serial of the cache look-up under way
    unsigned requestLookup = 0;     // the look-up that asked the resolver in this request
    bool refused = false;           // the limits refused the look-up under way
};
static resolverLimits resolverState;

// The resolver's own bound on a call: one attempt per name server, each
// waiting at most boundSeconds.  The options go into the process's own
// resolver state, not into its environment, so the programs the daemon
// starts keep the resolver configuration as it is.  They are put back
// before every call because the resolver reloads its configuration when
// resolv.conf changes.
static void applyResolverBound(void)
{
    if (resolverState.boundSeconds <= 0)
        return;
    if (!(_res.options & RES_INIT))
        res_init();
    _res.retrans = resolverState.boundSeconds;
    _res.retry = 1;
}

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

// The key a name is filed under in the indexes: its first label in lower
// case.  equalHost_ holds only between names of the same key, so a look-up
// compares against the names of its key alone.
static std::string nameKey(const char *name)
{
    std::string key;
    for (const char *c = name; *c && *c != '.'; c++)
        key += (char) tolower((unsigned char) *c);
    return key;
}

// Removes one occurrence of 'value' from the bucket of 'key' in an index,
// and the bucket when it is left empty, so that the index holds only the
// keys of entries still cached.
template <typename Index, typename Key, typename T>
static void dropFrom(Index &index, const Key &key, T value)
{
    auto it = index.find(key);
    if (it == index.end())
        return;
    std::vector<T> &bucket = it->second;
    for (size_t i = 0; i < bucket.size(); i++)
        if (bucket[i] == value) {
            bucket.erase(bucket.begin() + (long) i);
            break;
        }
    if (bucket.empty())
        index.erase(it);
}

// The hosts file of the configuration directory, parsed once into its
// lines in file order with an index by name key and one by address; read
// again when the file changes.  A file modified less than a second before
// it was read may change again within the same time stamp, so it is read
// again until it has been quiet for that second.
struct hostsFileLine {
    in_addr_t addr;
    uint32_t firstName;     // offset of its first name in 'names'
    uint16_t nameCount;
};
struct hostsFileIndex {
    bool read = false;          // 'lines' stands for the file as described below
    bool opened = false;        // the file could be opened
    std::string path;
    struct stat info = {};
    struct timespec readAt = {};
    std::string names;          // every name of every line, each ended by a NUL
    std::string keys;           // the keys of byName, each ended by a NUL
    std::vector<hostsFileLine> lines;
    // A line is filed once under each key of its names; the keys are views
    // into 'keys'.
    std::unordered_multimap<std::string_view, int> byName;
    std::unordered_map<in_addr_t, int> byAddr;   // the first line of each address
};
static hostsFileIndex hostsIndex;

static bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

static bool quietBeforeRead(const hostsFileIndex &idx)
{
    return idx.info.st_mtim.tv_sec + 1 < idx.readAt.tv_sec ||
           (idx.info.st_mtim.tv_sec + 1 == idx.readAt.tv_sec && idx.info.st_mtim.tv_nsec <= idx.readAt.tv_nsec);
}

// Lines longer than HOSTS_LINE_MAX characters are skipped whole: a cut
// line could end in a truncated name that then matches some other host.
static void parseHostsFile(const char *fname, FILE *fp, hostsFileIndex *idx)
{
    char line[HOSTS_LINE_MAX + 2];
    int lineNum = 0;
    // Each key's offset in idx->keys and its line: the views of byName are
    // made once idx->keys has stopped growing.
    std::vector<std::pair<uint32_t, int>> filed;
    while (fgets(line, sizeof line, fp)) {
        lineNum++;
        size_t len = strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            int c;
            while ((c = getc(fp)) != EOF && c != '\n')
                ;
            kz_syslog(LOG_DEBUG, "%s: line %d of %s is longer than %d characters; skipped", fname, lineNum,
                      idx->path.c_str(), HOSTS_LINE_MAX);
            continue;
        }
        line[strcspn(line, "\n#")] = '\0';

        char *save = nullptr;
        char *field = strtok_r(line, " \t", &save);
        hostsFileLine entry = {};
        if (!field || inet_pton(AF_INET, field, &entry.addr) != 1)
            continue;
        entry.firstName = (uint32_t) idx->names.size();
        int at = (int) idx->lines.size();
        std::vector<std::string> keys;
        char *word;
        while (entry.nameCount < HOSTS_MAX_NAMES && (word = strtok_r(nullptr, " \t", &save))) {
            idx->names.append(word).push_back('\0');
            entry.nameCount++;
            std::string key = nameKey(word);
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                keys.push_back(key);
        }
        if (entry.nameCount == 0)
            continue;
        for (const std::string &key : keys) {
            filed.push_back({(uint32_t) idx->keys.size(), at});
            idx->keys.append(key).push_back('\0');
        }
        idx->byAddr.emplace(entry.addr, at);
        idx->lines.push_back(entry);
    }
    idx->byName.reserve(filed.size());
    for (const auto &[offset, at] : filed)
        idx->byName.emplace(std::string_view(idx->keys.c_str() + offset), at);
}

// The index of the current hosts file, read again when needed; null when
// there is no configuration directory or no readable file.
static const hostsFileIndex *currentHostsFile(const char *fname)
{
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    const char *confDir = genParams_[GP_QMX_CONFDIR].value;
    if (!confDir)
        return nullptr;
    std::string path = std::string(confDir) + "/hosts";
    struct stat info;
    bool present = stat(path.c_str(), &info) == 0;
    if (hostsIndex.read && hostsIndex.path == path &&
        (present ? hostsIndex.opened && sameFile(info, hostsIndex.info) && quietBeforeRead(hostsIndex)
                 : !hostsIndex.opened)) {
        if (!hostsIndex.opened)
            HOST_TRACE(LOG_DEBUG, "%s: failed to open %s", fname, path.c_str());
        return hostsIndex.opened ? &hostsIndex : nullptr;
    }

    hostsIndex = hostsFileIndex();
    hostsIndex.read = true;
    hostsIndex.path = path;
    clock_gettime(CLOCK_REALTIME, &hostsIndex.readAt);
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        HOST_TRACE(LOG_DEBUG, "%s: failed to open %s", fname, path.c_str());
        return nullptr;
    }
    // What was read is described by the descriptor's own status, taken
    // before the first read.
    if (fstat(fileno(fp), &hostsIndex.info) != 0) {
        fclose(fp);
        hostsIndex.read = false;
        return nullptr;
    }
    hostsIndex.opened = true;
    parseHostsFile(fname, fp, &hostsIndex);
    fclose(fp);
    return &hostsIndex;
}

// Copies one line of the index into the static record of its caller.
static struct hostent *fillRecord(const hostsFileIndex *idx, const hostsFileLine &line, hostsFileRecord *rec)
{
    char *into = rec->line;
    const char *name = idx->names.c_str() + line.firstName;
    int n = 0;
    for (; n < line.nameCount; n++) {
        size_t len = strlen(name);
        memcpy(into, name, len + 1);
        rec->names[n] = into;
        into += len + 1;
        name += len + 1;
    }
    rec->names[n] = nullptr;
    rec->addr = line.addr;
    rec->addrList[0] = (char *) &rec->addr;
    rec->addrList[1] = nullptr;
    rec->ent.h_name = rec->names[0];
    rec->ent.h_aliases = &rec->names[1];
    rec->ent.h_addrtype = AF_INET;
    rec->ent.h_length = sizeof(in_addr_t);
    rec->ent.h_addr_list = rec->addrList;
    return &rec->ent;
}

static bool lineNames(const hostsFileIndex *idx, const hostsFileLine &line, const char *wanted)
{
    const char *name = idx->names.c_str() + line.firstName;
    for (int n = 0; n < line.nameCount; n++, name += strlen(name) + 1)
        if (equalHost_(name, wanted))
            return true;
    return false;
}

// The first line of the hosts file that names 'name' (equalHost_), or
// that holds 'addr'.
static struct hostent *searchHostsFile(const char *fname, const char *name, const in_addr_t *addr,
                                       hostsFileRecord *rec)
{
    HOST_TRACE(LOG_DEBUG, "%s: Entering...for %s", fname, name ? name : dottedAddr(addr));
    const hostsFileIndex *idx = currentHostsFile(fname);
    if (!idx)
        return nullptr;
    if (name) {
        std::string key = nameKey(name);
        auto [first, last] = idx->byName.equal_range(key);
        int found = -1;
        for (auto it = first; it != last; ++it)
            if ((found < 0 || it->second < found) && lineNames(idx, idx->lines[it->second], name))
                found = it->second;
        if (found >= 0)
            return fillRecord(idx, idx->lines[found], rec);
    } else {
        auto found = idx->byAddr.find(*addr);
        if (found != idx->byAddr.end())
            return fillRecord(idx, idx->lines[found->second], rec);
    }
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


void kzResolverReset(void)
{
    kzResolver = kzResolverDefault;
}

static int nameMatches(const struct hostent *h, const char *name)
{
    if (equalHost_(name, h->h_name))
        return 1;
    if (h->h_aliases)
        for (char **p = h->h_aliases; *p; p++)
            if (equalHost_(name, *p))
                return 1;
    return 0;
}

// The slots of the table by name key (official name and aliases) and by
// address, with the keys each slot is filed under; kept in step by
// reindexSlot after every change of a slot.  A look-up takes the lowest
// matching slot, the one a walk of the table in slot order would find.
struct hostCacheIndex {
    std::unordered_map<std::string, std::vector<int>> byName;
    std::unordered_map<in_addr_t, std::vector<int>> byAddr;
    std::vector<std::vector<std::string>> slotNames;
    std::vector<std::vector<in_addr_t>> slotAddrs;
    // Where a new entry goes without a walk of the table: the free slots,
    // and the occupied ones by access time (then slot), as each slot was
    // last filed.
    std::set<int> freeSlots;
    std::set<std::pair<int, int>> byAccess;
    std::vector<char> filedAs;      // 0 not filed, 1 free, 2 by access time
    std::vector<int> filedTime;
};
static hostCacheIndex cacheIndex;

// Files a slot as free, or under its access time; after every change of
// a slot's entry or access time.
static void fileAccess(int slot)
{
    hostCacheIndex &c = cacheIndex;
    if (c.filedAs.size() < (size_t) hostNSCache.size) {
        c.filedAs.resize(hostNSCache.size, 0);
        c.filedTime.resize(hostNSCache.size, 0);
    }
    const hostNSCacheEnt *entry = &hostNSCache.table[slot];
    char as = entry->hostEnt.h_name ? 2 : 1;
    if (c.filedAs[slot] == as && (as == 1 || c.filedTime[slot] == entry->accessTime))
        return;
    if (c.filedAs[slot] == 1)
        c.freeSlots.erase(slot);
    else if (c.filedAs[slot] == 2)
        c.byAccess.erase({c.filedTime[slot], slot});
    c.filedAs[slot] = as;
    if (as == 1) {
        c.freeSlots.insert(slot);
    } else {
        c.filedTime[slot] = entry->accessTime;
        c.byAccess.insert({entry->accessTime, slot});
    }
}

static void reindexSlot(int slot)
{
    if (cacheIndex.slotNames.size() < (size_t) hostNSCache.size) {
        cacheIndex.slotNames.resize(hostNSCache.size);
        cacheIndex.slotAddrs.resize(hostNSCache.size);
    }
    for (const std::string &key : cacheIndex.slotNames[slot])
        dropFrom(cacheIndex.byName, key, slot);
    for (in_addr_t addr : cacheIndex.slotAddrs[slot])
        dropFrom(cacheIndex.byAddr, addr, slot);
    cacheIndex.slotNames[slot].clear();
    cacheIndex.slotAddrs[slot].clear();

    fileAccess(slot);
    const struct hostent *h = &hostNSCache.table[slot].hostEnt;
    if (!h->h_name)
        return;
    std::vector<std::string> &keys = cacheIndex.slotNames[slot];
    auto fileName = [&](const char *name) {
        std::string key = nameKey(name);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
            cacheIndex.byName[key].push_back(slot);
        }
    };
    fileName(h->h_name);
    for (char **p = h->h_aliases; p && *p; p++)
        fileName(*p);
    if (h->h_length != (int) sizeof(in_addr_t))
        return;
    std::vector<in_addr_t> &addrs = cacheIndex.slotAddrs[slot];
    for (char **p = h->h_addr_list; p && *p; p++) {
        in_addr_t addr;
        memcpy(&addr, *p, sizeof addr);
        if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) {
            addrs.push_back(addr);
            cacheIndex.byAddr[addr].push_back(slot);
        }
    }
}

static int findHostNSEntByName(const char *name)
{
    auto bucket = cacheIndex.byName.find(nameKey(name));
    int found = -1;
    if (bucket != cacheIndex.byName.end())
        for (int slot : bucket->second)
            if ((found < 0 || slot < found) && nameMatches(&hostNSCache.table[slot].hostEnt, name))
                found = slot;
    return found;
}

static int findHostNSEntByAddr(const in_addr_t *addr)
{
    auto bucket = cacheIndex.byAddr.find(*addr);
    if (bucket == cacheIndex.byAddr.end() || bucket->second.empty())
        return -1;
    return *std::min_element(bucket->second.begin(), bucket->second.end());
}

// The slot a new entry goes to: the first free one, else the least
// recently used (the first of equal access times).  Taken from the sets
// fileAccess keeps; a walk of the table when they do not hold (an entry
// changed behind the cache's back), which files every slot afresh.
static bool filedTrue(int slot)
{
    const hostNSCacheEnt *entry = &hostNSCache.table[slot];
    return cacheIndex.filedAs[slot] == (entry->hostEnt.h_name ? 2 : 1) &&
           (!entry->hostEnt.h_name || cacheIndex.filedTime[slot] == entry->accessTime);
}

static int placeForNewEntry(void)
{
    hostCacheIndex &c = cacheIndex;
    if (c.filedAs.size() == (size_t) hostNSCache.size) {
        if (!c.freeSlots.empty() && filedTrue(*c.freeSlots.begin()))
            return *c.freeSlots.begin();
        if (c.freeSlots.empty() && !c.byAccess.empty() && filedTrue(c.byAccess.begin()->second))
            return c.byAccess.begin()->second;
    }
    int lru = -1, firstFree = -1;
    for (int i = 0; i < hostNSCache.size; i++) {
        fileAccess(i);
        const hostNSCacheEnt *entry = &hostNSCache.table[i];
        if (!entry->hostEnt.h_name) {
            if (firstFree < 0)
                firstFree = i;
        } else if (lru < 0 || entry->accessTime < hostNSCache.table[lru].accessTime) {
            lru = i;
        }
    }
    return firstFree >= 0 ? firstFree : (lru >= 0 ? lru : 0);
}

static hostNSCacheEnt *placeHostNSEnt(const hostNSCacheEnt *fresh)
{
    int slot = placeForNewEntry();
    hostNSCacheEnt *entry = &hostNSCache.table[slot];
    freeHostEnt(&entry->hostEnt);
    *entry = *fresh;
    reindexSlot(slot);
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

// Names and addresses the resolver could not give, each with the time of
// its failure: not asked again for HOST_NS_FAILED_EXPIRY seconds.  At most
// HOST_NS_FAILED_MAX of each; when full, the expired ones go, else the
// oldest.  Only the resolver's failures are kept: the hosts file is asked
// every time, so a host added there is known at once.
struct failedLookups {
    std::unordered_map<std::string, int> names;   // lower-cased
    std::unordered_map<in_addr_t, int> addrs;
};
static failedLookups failed;

template <typename K>
static void rememberFailure(std::unordered_map<K, int> &table, const K &key)
{
    int now = nowSeconds();
    if (table.size() >= HOST_NS_FAILED_MAX && !table.count(key)) {
        for (auto it = table.begin(); it != table.end();)
            it = now - it->second >= HOST_NS_FAILED_EXPIRY ? table.erase(it) : std::next(it);
        if (table.size() >= HOST_NS_FAILED_MAX)
            table.erase(std::min_element(table.begin(), table.end(),
                                         [](const auto &a, const auto &b) { return a.second < b.second; }));
    }
    table[key] = now;
}

template <typename K>
static bool failedRecently(std::unordered_map<K, int> &table, const K &key)
{
    auto it = table.find(key);
    if (it == table.end())
        return false;
    if (nowSeconds() - it->second < HOST_NS_FAILED_EXPIRY)
        return true;
    table.erase(it);
    return false;
}

static std::string lowered(const char *name)
{
    std::string text = name;
    for (char &c : text)
        c = (char) tolower((unsigned char) c);
    return text;
}

static long long nowMs(void)
{
    struct timeval tv;
    kzSys.gettimeofday(&tv);
    return (long long) tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// Whether the limits let the look-up under way wait for the resolver.
static bool resolverMayWait(const char *fname, const char *what)
{
    resolverLimits &r = resolverState;
    const char *why = nullptr;
    if (r.inRequest && r.requestLookup != 0 && r.requestLookup != r.lookup) {
        why = "this request has had its look-up";
    } else if (r.budgetMs > 0) {
        long long now = nowMs();
        if (now < r.periodStart || now - r.periodStart >= (long long) r.periodSeconds * 1000) {
            r.periodStart = now;
            r.spent = 0;
        }
        if (r.spent >= r.budgetMs)
            why = "the waiting budget is spent";
    }
    if (why) {
        r.refused = true;
        HOST_TRACE(LOG_DEBUG, "%s: resolver not asked for <%s>: %s", fname, what, why);
        return false;
    }
    if (r.inRequest)
        r.requestLookup = r.lookup;
    return true;
}

static void chargeWait(long long since)
{
    long long waited = nowMs() - since;
    if (waited > 0)
        resolverState.spent += waited;
}

// The resolver's forward record of a name, within the limits; its
// failure is remembered.
static struct hostent *resolveName(const char *fname, const char *name)
{
    std::string key = lowered(name);
    if (failedRecently(failed.names, key) || !resolverMayWait(fname, name))
        return nullptr;
    HOST_TRACE(LOG_DEBUG3, "%s: Calling gethostbyname(%s) ...", fname, name);
    applyResolverBound();
    long long since = nowMs();
    struct hostent *record = kzResolver.byName(name);
    chargeWait(since);
    if (!record || !record->h_name)
        rememberFailure(failed.names, key);
    return record;
}

static struct hostent *resolveAddr(const char *fname, const in_addr_t *addr)
{
    if (failedRecently(failed.addrs, *addr) || !resolverMayWait(fname, dottedAddr(addr)))
        return nullptr;
    HOST_TRACE(LOG_DEBUG, "%s: Calling gethostbyaddr(%s) ...", fname, dottedAddr(addr));
    applyResolverBound();
    long long since = nowMs();
    struct hostent *record = kzResolver.byAddr(addr, sizeof *addr, AF_INET);
    chargeWait(since);
    if (!record || !record->h_name)
        rememberFailure(failed.addrs, *addr);
    return record;
}

void hostResolverLimits_(int boundSeconds, int budgetMs, int periodSeconds)
{
    resolverState.boundSeconds = boundSeconds > 0 ? boundSeconds : 0;
    resolverState.budgetMs = budgetMs > 0 ? budgetMs : 0;
    resolverState.periodSeconds = periodSeconds > 0 ? periodSeconds : 1;
    resolverState.periodStart = nowMs();
    resolverState.spent = 0;
}

void hostRequestBegin_(void)
{
    resolverState.inRequest = true;
    resolverState.requestLookup = 0;
}

void hostRequestEnd_(void)
{
    resolverState.inRequest = false;
    resolverState.requestLookup = 0;
}

static int loadHostEntByName(const char *name, int options, hostNSCacheEnt *entry)
{
    static const char fname[] = "getHostNSEntByName";
    HOST_TRACE(LOG_DEBUG3, "%s: Enter this routine, load hostent for host <%s>", fname, name);
    struct hostent *record = my_gethostbyname(name);
    if (!record && resolverAllowed(options))
        record = resolveName(fname, name);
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
// trusted: a forward record lacking the address gets it appended.  An
// address whose resolver answer failed is remembered as failed, unless the
// limits cut the look-up short.
static int loadHostEntByAddr(const in_addr_t *addr, int options, hostNSCacheEnt *entry)
{
    static const char fname[] = "getHostNSEntByAddr";
    HOST_TRACE(LOG_DEBUG, "%s: Enter this routine, load hostent for host <%s>", fname, dottedAddr(addr));
    int fromResolver = 0;
    struct hostent *reverse = my_gethostbyaddr(addr);
    if (!reverse && resolverAllowed(options)) {
        reverse = resolveAddr(fname, addr);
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
    if (!forward && resolverAllowed(options))
        forward = resolveName(fname, official);
    if (!forward || !forward->h_name) {
        if (fromResolver && !resolverState.refused)
            rememberFailure(failed.addrs, *addr);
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
        rememberFailure(failed.addrs, *addr);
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

    resolverState.lookup++;
    resolverState.refused = false;
    int found = findHostNSEntByName(name);
    int now = nowSeconds();
    if (found >= 0) {
        hostNSCacheEnt *entry = &hostNSCache.table[found];
        if (options & HOST_OPT_NO_LOAD) {
            entry->accessTime = now;
            fileAccess(found);
            return traceExit(__func__, LOG_DEBUG3, entry);
        }
        if (!mustReload(entry, options, now)) {
            entry->accessTime = now;
            fileAccess(found);
        } else if (loadHostEntByName(name, options, entry) == 0) {
            entry->accessTime = now;
            reindexSlot(found);
        }
        return traceExit(__func__, LOG_DEBUG3, entry);
    }

    hostNSCacheEnt fresh;
    memset(&fresh, 0, sizeof fresh);
    if (options & HOST_OPT_NO_LOAD)
        return traceExit(__func__, LOG_DEBUG3, placeHostNSEnt(&fresh));
    if (loadHostEntByName(name, options, &fresh) == 0)
        return traceExit(__func__, LOG_DEBUG3, placeHostNSEnt(&fresh));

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
            return traceExit(__func__, LOG_DEBUG3, placeHostNSEnt(&fresh));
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

    resolverState.lookup++;
    resolverState.refused = false;
    int found = findHostNSEntByAddr(addr);
    int now = nowSeconds();
    if (found >= 0) {
        hostNSCacheEnt *entry = &hostNSCache.table[found];
        if (options & HOST_OPT_NO_LOAD) {
            entry->accessTime = now;
            fileAccess(found);
            return traceExit(__func__, LOG_DEBUG, entry);
        }
        if (!mustReload(entry, options, now)) {
            entry->accessTime = now;
            fileAccess(found);
        } else if (loadHostEntByAddr(addr, options, entry) == 0) {
            entry->accessTime = now;
            reindexSlot(found);
        }
        return traceExit(__func__, LOG_DEBUG, entry);
    }

    hostNSCacheEnt fresh;
    memset(&fresh, 0, sizeof fresh);
    if (options & HOST_OPT_NO_LOAD)
        return traceExit(__func__, LOG_DEBUG, placeHostNSEnt(&fresh));
    if (loadHostEntByAddr(addr, options, &fresh) == 0)
        return traceExit(__func__, LOG_DEBUG, placeHostNSEnt(&fresh));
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
    reindexSlot((int) (entry - hostNSCache.table));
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
    cacheIndex = hostCacheIndex();
    hostsIndex = hostsFileIndex();
    failed = failedLookups();
    resolverState = resolverLimits();
}

const hostNSCacheEnt *hostNSCacheSlot_(int i)
{
    if (!hostNSCache.table || i < 0 || i >= hostNSCache.size)
        return nullptr;
    return &hostNSCache.table[i];
}
