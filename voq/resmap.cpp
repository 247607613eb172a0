// Shared resources: the ResourceMap section of the own cluster file, its
// LOCATION texts, the instances they build and attach to hosts, and the
// look-ups of instances.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/syslog.h"
#include "lib/words.h"
#include "voq/conf.h"
#include "voq/confmsg.h"
#include "voq/index.h"
#include "voq/misc.h"
#include "voq/voq.h"

// Turns each resource-to-hosts mapping into instances and publishes them in three places: the
// resource table with its name index, the instance list of each member host, and the report list
// of dynamic resources. A mapping is first built on the resource alone, by addResource for a new
// name or addHostInstance for a known one; commit then publishes it, and rollback undoes it if
// reading or publishing fails. Resources own their instances and names, while hosts are borrowed
// from the cluster's host list, which must be loaded first. The row's flags are set after the
// commit, because they depend on finding the resource in the table.
sharedResource **hostResources = nullptr;
int numHostResources = 0;
// Report list with the newest entry first, one entry for each published instance of a dynamic
// resource. Entries are added only at the head, and rollback relies on that.
sharedResourceHosts *sharedResourceHead = nullptr;

namespace {

// hostResources by name, for the shared values of every load vector; the
// keys are the resources' own names.  Kept in step where a resource joins
// the table and where the table goes.
std::unordered_map<std::string_view, sharedResource *> hostResourceIndex;

// The empty string stands in for a missing cluster or cluster name, so the result can go straight
// into a %s of a log message.
const char *clusterName(void)
{
    return myClusterPtr && myClusterPtr->clName ? myClusterPtr->clName : "";
}

// Null means that the name is not in the cluster's host list or that no cluster is loaded; callers
// use this as the membership test.
hostNode *serverHost(const char *name)
{
    return myClusterPtr ? findHostbyList(myClusterPtr->hostList, name) : nullptr;
}

// A LOCATION builds its instances aside: they join their hosts, the
// report lists and hostResources only when the whole text has been read,
// so that a text that fails leaves nothing behind.
struct pendingMap {
    sharedResource *resource = nullptr;   // existing, or made by this text
    bool created = false;
    int firstNew = 0;                     // the instances this text added
    // Head of the report list before this text. Everything in front of it was added by the text
    // and is what rollback removes.
    sharedResourceHosts *headBefore = nullptr;
};

// Takes the instance out of its hosts' lists without freeing it. An instance that was never
// published is simply not found there, so rollback can call this whatever point commit had
// reached.
void detachInstance(resourceInstance *instance)
{
    for (int i = 0; i < instance->nHosts; i++) {
        hostNode *h = instance->hosts[i];
        for (int k = 0; k < h->numInstances; k++) {
            if (h->instances[k] == instance) {
                // Closes the gap and keeps the order of the rest. With 4 instances and a match at
                // k = 1, the 4 - 1 - 1 = 2 pointers behind it move down. One removal per host is
                // enough, since addHostNodeIns lists an instance at most once per host.
                memmove(&h->instances[k], &h->instances[k + 1], (h->numInstances - k - 1) * sizeof(*h->instances));
                h->numInstances--;
                break;
            }
        }
    }
}

// Frees the entry's own name copy and its array of host pointers; the hosts themselves belong to
// the cluster. Accepts a half-built entry, whose missing parts are null from calloc.
void freeReportEntry(sharedResourceHosts *e)
{
    free(e->resourceName);
    free(e->hosts);
    free(e);
}

// Undoes a text at any stage, from only partly read to partly published. Instances that the
// resource had before the text are kept.
void rollback(pendingMap &p)
{
    // New entries sit in front of the old head, so popping until that head is reached removes just
    // those of this text. With an old head of null the whole list goes.
    while (sharedResourceHead && sharedResourceHead != p.headBefore) {
        sharedResourceHosts *e = sharedResourceHead;
        sharedResourceHead = e->next;
        freeReportEntry(e);
    }
    if (!p.resource)
        return;
    // If the resource had 2 instances and the text added 3, indices 2 to 4 are detached and freed
    // and the count returns to 2. Detaching has to come first, because the hosts' lists hold
    // pointers to the instance.
    for (int i = p.firstNew; i < p.resource->nInstances; i++) {
        detachInstance(p.resource->instances[i]);
        freeInstance(p.resource->instances[i]);
        p.resource->instances[i] = nullptr;
    }
    p.resource->nInstances = p.firstNew;
    // A resource made by this text has firstNew 0, so by now it has no instances left and only its
    // array and name remain. It goes last, because the instances borrow its name.
    if (p.created)
        freeSharedResource(p.resource);
    p.resource = nullptr;
}

// Lists the new instances in their hosts and the report lists, and a new
// resource in hostResources.  0, or -1 after rolling everything back.
int commit(pendingMap &p)
{
    static const char fname[] = "addHostInstance()";
    // No resource is a success too: a "default" for a dynamic numeric resource builds nothing and
    // stays a per-host index.
    if (!p.resource)
        return 0;
    for (int i = p.firstNew; i < p.resource->nInstances; i++) {
        resourceInstance *inst = p.resource->instances[i];
        std::vector<char *> names;
        for (int k = 0; k < inst->nHosts; k++)
            names.push_back(inst->hosts[k]->hostName);
        // An undefined resource name gives 0 here, not an error; for such a name it is
        // addSharedResourceInstance below that returns -1 and so makes the commit fail.
        if (addHostNodeIns(inst, (int)names.size(), names.data()) < 0) {
            rollback(p);
            return -1;
        }
        // 0 for a static resource and 1 for a new report entry both count as success; only a
        // negative result undoes the text.
        if (addSharedResourceInstance((int)names.size(), names.data(), p.resource->resourceName) < 0) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "addSharedResourceInstance");
            rollback(p);
            return -1;
        }
    }
    // The table comes last, so a look-up by name cannot find a new resource before its instances
    // are attached. A resource that existed before is already listed and needs no new slot.
    if (p.created) {
        auto *grown = static_cast<sharedResource **>(
            realloc(hostResources, (numHostResources + 1) * sizeof(sharedResource *)));
        // A failed realloc leaves the old table valid and hostResources still points to it, so
        // only the new resource has to be undone.
        if (!grown) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "addResource()", "malloc");
            rollback(p);
            return -1;
        }
        hostResources = grown;
        hostResources[numHostResources++] = p.resource;
        // The first of equal names is the one a walk of the table finds.
        hostResourceIndex.emplace(p.resource->resourceName, p.resource);
    }
    return 0;
}

// Frees the array and the words that parseHostList handed out; a null array is accepted.
void freeWords(char **words, int count)
{
    if (!words)
        return;
    for (int i = 0; i < count; i++)
        free(words[i]);
    free(words);
}

}  // namespace

// Finds published resources only: one whose LOCATION is still being read is not in the index until
// commit. The match is exact, including case.
sharedResource *inHostResourcs(const char *name)
{
    if (!name)
        return nullptr;
    auto found = hostResourceIndex.find(name);
    return found == hostResourceIndex.end() ? nullptr : found->second;
}

// Looks at the resource's own instances, including those of a text not yet committed; that is how
// a later instance of one LOCATION sees the hosts an earlier one took. A null resource has no
// members.
resourceInstance *isInHostList(sharedResource *resource, const char *hostName)
{
    if (!resource || !hostName)
        return nullptr;
    for (int i = 0; i < resource->nInstances; i++) {
        resourceInstance *inst = resource->instances[i];
        for (int k = 0; k < inst->nHosts; k++)
            if (inst->hosts[k]->hostName && strcmp(inst->hosts[k]->hostName, hostName) == 0)
                return inst;
    }
    return nullptr;
}

// Searches by resource name, not by instance identity. For a host's list it tells whether the host
// already has some instance of that resource.
resourceInstance *findInstance(const char *resName, int count, resourceInstance **instances)
{
    for (int i = 0; resName && i < count; i++)
        if (instances[i]->resName && strcmp(instances[i]->resName, resName) == 0)
            return instances[i];
    return nullptr;
}

// Frees the array of host pointers and both value strings. resName is borrowed from the resource
// and the hosts from the cluster, so neither is freed; hosts that list the instance must have
// dropped it before.
void freeInstance(resourceInstance *instance)
{
    if (!instance)
        return;
    free(instance->hosts);
    free(instance->orgValue);
    free(instance->value);
    free(instance);
}

// Instances go before the name they point to. This does not touch the hosts' lists, the name index
// or the report list; the caller takes care of those.
void freeSharedResource(sharedResource *resource)
{
    if (!resource)
        return;
    for (int i = 0; i < resource->nInstances; i++)
        freeInstance(resource->instances[i]);
    free(resource->instances);
    free(resource->resourceName);
    free(resource);
}

// Returns the word itself for a reserved word, type or model, and the official name for a host.
// The result may therefore point into the caller's buffer or into storage of the host look-up, and
// parseHostList copies it at once.
const char *validLocationHost(const char *word)
{
    static const char fname[] = "validLocationHost()";
    if (strcmp(word, "default") == 0 || strcmp(word, "others") == 0 || strcmp(word, "all") == 0)
        return word;
    // Hosts are tried before types and models. A name that resolves to a host outside the cluster
    // is refused here and not tried as a type or model.
    if (const char *official = getHostOfficialByName_(word)) {
        if (serverHost(official))
            return official;
        kz_syslog(LOG_ERR, MSG_HOST_NOT_USED, fname, word, clusterName());
        return nullptr;
    }
    // The first type and the first model (index 0) are not location words.
    if (validHostType(word) > 0 || validHostModel(word) > 0)
        return word;
    return nullptr;
}

// Returns the number of accepted words, or -1 when none is left or memory runs out, never 0. On
// success the caller owns the array and its strings and frees them with freeWords. isDefault is
// only ever set, so the caller must clear it first.
int parseHostList(const char *text, const char *fileName, int lineNum, char ***words, int *isDefault)
{
    static const char fname[] = "parseHostList";
    *words = nullptr;
    std::string copy = text ? text : "";
    std::vector<char *> kept;
    // getNextWord_ takes a writable cursor while the text is const, so the words are read from a
    // private copy.
    char *cursor = copy.data();
    bool failed = false;
    while (char *word = getNextWord_(&cursor)) {
        std::string w = word;
        const char *valid = validLocationHost(w.c_str());
        if (!valid) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Invalid hostname <%s>;ignoring the host", fname, fileName, lineNum,
                      w.c_str());
            // A bad word costs only itself. Of three words with one unknown, two are returned; the
            // text fails only when no word is accepted.
            continue;
        }
        char *dup = strdup(valid);
        if (!dup) {
            failed = true;
            break;
        }
        // The reserved word stays in the array and counts as a word, which lets the caller see
        // that other words stood beside "default".
        if (strcmp(dup, "default") == 0)
            *isDefault = 1;
        kept.push_back(dup);
    }
    char **array = failed || kept.empty() ? nullptr : static_cast<char **>(malloc(kept.size() * sizeof(char *)));
    if (failed || (!kept.empty() && !array)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
        for (char *k : kept)
            free(k);
        return -1;
    }
    if (kept.empty())
        return -1;
    memcpy(array, kept.data(), kept.size() * sizeof(char *));
    *words = array;
    return (int)kept.size();
}

// Expands one location word into host names, leaving out hosts that an instance of the resource
// already holds. The array belongs to this function and lasts until the next call, and the names
// are the host records' own strings, so callers copy the pointers and free nothing.
char **getValidHosts(const char *word, int *count, sharedResource *resource)
{
    static const char fname[] = "getValidHosts";
    // The names of one call, reused by the next.
    static std::vector<char *> found;
    found.clear();
    *count = 0;
    if (!myClusterPtr || !word)
        return nullptr;

    // With a null resource isInHostList finds nothing, so each host qualifies.
    auto notInInstance = [resource](hostNode *h) { return !isInHostList(resource, h->hostName); };
    // "all" is accepted only as the first instance of a resource, since any earlier instance would
    // already hold some of the hosts.
    if (strcmp(word, "all") == 0 && resource && resource->nInstances > 0) {
        kz_syslog(LOG_ERR,
                  "%s: Shared resource <%s> has more than one instance, reserved word <all> can not be "
                  "specified;ignoring",
                  fname, resource->resourceName);
        return nullptr;
    }
    // For a resource without instances "all" and "others" select the same hosts. With hosts a, b
    // and c and an instance holding a, "others" gives b and c.
    if (strcmp(word, "all") == 0 || strcmp(word, "others") == 0) {
        for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
            if (notInInstance(h))
                found.push_back(h->hostName);
    } else if (getHostOfficialByName_(word)) {
        // The list is searched by official name, so an alias in the text leads to the same host
        // record.
        const char *official = getHostOfficialByName_(word);
        hostNode *h = serverHost(official);
        if (!h) {
            kz_syslog(LOG_ERR, MSG_HOST_NOT_USED, fname, word, clusterName());
        } else if (!notInInstance(h)) {
            kz_syslog(LOG_ERR, "%s: Host <%s> is defined in more than one instance for resource <%s>; ignoring",
                      fname, word, resource ? resource->resourceName : "");
        } else {
            found.push_back(h->hostName);
        }
    } else if (int type = validHostType(word); type > 0) {
        for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
            if (h->typeNo == type && notInInstance(h))
                found.push_back(h->hostName);
    } else if (int model = validHostModel(word); model > 0) {
        for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
            if (h->modelNo == model && notInInstance(h))
                found.push_back(h->hostName);
    }
    *count = (int)found.size();
    return found.empty() ? nullptr : found.data();
}

// Appends one instance to the resource and returns it, or null when no name is a host of the
// cluster or memory runs out. The host records do not learn of it here; addHostNodeIns does that
// at commit.
resourceInstance *addInstance(sharedResource *resource, int count, char **names, const char *value)
{
    static const char fname[] = "addInstance()";
    if (count <= 0)
        return nullptr;
    auto *inst = static_cast<resourceInstance *>(calloc(1, sizeof(resourceInstance)));
    if (!inst) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return nullptr;
    }
    inst->resName = resource->resourceName;
    // Sized for the case that each name is a distinct host; nHosts counts the slots really filled.
    inst->hosts = static_cast<hostNode **>(calloc(count, sizeof(hostNode *)));
    // A missing or empty value is stored as "-". The two strings are separate copies, so that each
    // can be freed or replaced on its own.
    const char *text = value && *value ? value : "-";
    inst->orgValue = strdup(text);
    inst->value = strdup(text);
    auto *grown = static_cast<resourceInstance **>(
        realloc(resource->instances, (resource->nInstances + 1) * sizeof(resourceInstance *)));
    // A successful realloc may have moved the array, so the new pointer is stored even if another
    // allocation failed. The count is unchanged then, and the extra slot is just unused.
    if (grown)
        resource->instances = grown;
    if (!inst->hosts || !inst->orgValue || !inst->value || !grown) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        freeInstance(inst);
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        hostNode *h = serverHost(names[i]);
        if (!h) {
            kz_syslog(LOG_DEBUG3, "addInstance: Host <%s> is not used by cluster <%s> as server;ignoring",
                      names[i], clusterName());
            continue;
        }
        // A host that one instance names twice is a member once.
        bool member = false;
        for (int k = 0; k < inst->nHosts && !member; k++)
            member = inst->hosts[k] == h;
        if (!member)
            inst->hosts[inst->nHosts++] = h;
    }
    if (inst->nHosts == 0) {
        freeInstance(inst);
        return nullptr;
    }
    // The count rises only once the instance is complete, so on each failure above the resource
    // keeps its former instances.
    resource->instances[resource->nInstances++] = inst;
    return inst;
}

// Expands all words into one instance, not one per word. It returns -1 and adds nothing when the
// words yield no free host, for example when other instances hold them all.
int addHostInstance(sharedResource *resource, int count, char **words, const char *value, int resourceMap)
{
    static const char fname[] = "addHostInstance()";
    (void)resourceMap;
    // The names are the cluster's own host records' names, each once.
    std::vector<char *> names;
    for (int i = 0; i < count; i++) {
        int n = 0;
        char **hosts = getValidHosts(words[i], &n, resource);
        for (int k = 0; k < n; k++) {
            bool seen = false;
            // Comparing pointers is enough, because getValidHosts returns the host records' own
            // name strings. A type word followed by a host of that type yields that host once.
            for (char *kept : names)
                seen = seen || kept == hosts[k];
            if (!seen)
                names.push_back(hosts[k]);
        }
    }
    if (!addInstance(resource, (int)names.size(), names.data(), value)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "addInstance");
        return -1;
    }
    return 0;
}

sharedResource *addResource(const char *name, int count, char **words, const char *value, const char *fileName,
                            int lineNum, int resourceMap)
{
    static const char fname[] = "addResource()";
    (void)fileName;
    (void)lineNum;
    auto *resource = static_cast<sharedResource *>(calloc(1, sizeof(sharedResource)));
    if (resource)
        resource->resourceName = strdup(name);
    if (!resource || !resource->resourceName) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        free(resource);
        return nullptr;
    }
    // A new resource with no usable host is given up here, so a returned resource has at least one
    // instance.
    if (addHostInstance(resource, count, words, value, resourceMap) < 0) {
        freeSharedResource(resource);
        return nullptr;
    }
    // The caller lists the resource in hostResources once its whole
    // LOCATION has been read.
    return resource;
}

// Adds the instance to the list of each named host. Names that do not resolve are logged and
// skipped; only a failed allocation returns -1, and hosts handled before it keep the instance
// until the caller rolls back.
int addHostNodeIns(resourceInstance *instance, int count, char **names)
{
    static const char fname[] = "addHostNodeIns";
    if (resNameDefined(instance->resName) < 0) {
        kz_syslog(LOG_ERR, "%s: Resource name <%s> is not defined in resource section in qmx.shared", fname,
                  instance->resName);
        return 0;
    }
    for (int i = 0; i < count; i++) {
        const char *official = getHostOfficialByName_(names[i]);
        if (!official) {
            kz_syslog(LOG_ERR, "%s: Invalid hostname <%s> ", fname, names[i]);
            continue;
        }
        hostNode *h = serverHost(official);
        if (!h) {
            kz_syslog(LOG_WARNING, "%s: Host <%s> is not defined in host sectionin qmx.cluster", fname, names[i]);
            continue;
        }
        // A host holds at most one instance per resource name, and the one already listed wins.
        if (findInstance(instance->resName, h->numInstances, h->instances))
            continue;
        auto *grown = static_cast<resourceInstance **>(
            realloc(h->instances, (h->numInstances + 1) * sizeof(resourceInstance *)));
        if (!grown) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            return -1;
        }
        h->instances = grown;
        h->instances[h->numInstances++] = instance;
    }
    return 0;
}

int addSharedResourceInstance(int count, char **names, const char *resName)
{
    static const char fname[] = "addSharedResourceInstance";
    int r = resNameDefined(resName);
    if (r < 0) {
        kz_syslog(LOG_ERR, "%s: Resource name <%s> not defined", fname, resName);
        return -1;
    }
    // Only dynamic resources get report entries; for a static one there is nothing to add.
    if (!(allInfo.resTable[r].flags & RESOURCE_FLAG_DYNAMIC))
        return 0;

    auto *entry = static_cast<sharedResourceHosts *>(calloc(1, sizeof(sharedResourceHosts)));
    if (!entry) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "malloc", (int)sizeof(sharedResourceHosts));
        return -1;
    }
    entry->resourceName = strdup(resName);
    // At least one slot is requested, because calloc of zero elements may return null and would
    // look like a lack of memory.
    entry->hosts = static_cast<hostNode **>(calloc(count > 0 ? count : 1, sizeof(hostNode *)));
    if (!entry->resourceName || !entry->hosts) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "malloc", (int)(count * sizeof(hostNode *)));
        freeReportEntry(entry);
        return -1;
    }
    for (int i = 0; i < count; i++)
        if (hostNode *h = serverHost(names[i]))
            entry->hosts[entry->nHosts++] = h;
    entry->next = sharedResourceHead;
    sharedResourceHead = entry;

    // With this log class on, the whole list is written after each addition; position 0 is the
    // entry just added.
    if (logclass & LC_EVOQ) {
        int position = 0;
        for (sharedResourceHosts *e = sharedResourceHead; e; e = e->next, position++) {
            std::string hosts;
            for (int i = 0; i < e->nHosts; i++)
                hosts += std::string(" ") + e->hosts[i]->hostName;
            kz_syslog(LOG_DEBUG, "%s: %d %s:%s", fname, position, e->resourceName, hosts.c_str());
        }
    }
    return 1;
}

// Maps a resource to a single host word outside a LOCATION text, with the same build and commit
// steps. A host that already has the resource is logged and reported as success, leaving the first
// definition in force.
int addHostResource(const char *resName, const char *hostName, const char *value, const char *fileName,
                    int lineNum, int resourceMap)
{
    static const char fname[] = "addHostResource()";
    if (!resName || !hostName) {
        kz_syslog(LOG_ERR, "%s: %s(%d): resName <%s> hostName <%s>", fname, fileName, lineNum,
                  resName ? resName : "NULL", hostName ? hostName : "NULL");
        return -1;
    }
    sharedResource *resource = inHostResourcs(resName);
    if (resource && isInHostList(resource, hostName)) {
        kz_syslog(LOG_ERR, "%s: %s(%d): resource <%s> is defined more than once for host <%s>; ignoring", fname,
                  fileName, lineNum, resName, hostName);
        return 0;
    }
    char *word = const_cast<char *>(hostName);
    pendingMap p;
    p.headBefore = sharedResourceHead;
    if (resource) {
        p.resource = resource;
        // Must be read before addHostInstance, which raises the count; otherwise the new instance
        // would look old and be neither published nor undone.
        p.firstNew = resource->nInstances;
        // A failure needs no rollback: addHostInstance adds either one whole instance or none, and
        // nothing is published yet.
        if (addHostInstance(resource, 1, &word, value, resourceMap) < 0)
            return -1;
    } else {
        p.resource = addResource(resName, 1, &word, value, fileName, lineNum, resourceMap);
        if (!p.resource)
            return -1;
        p.created = true;
    }
    return commit(p);
}

// Reads a whole LOCATION text and publishes it in one step. A refused instance is logged and
// skipped and the rest still counts; -1 comes from missing arguments, an undefined resource, a
// failed scan or a failed commit.
int addResourceMap(const char *resName, const char *location, const char *fileName, int lineNum, int *isDefault)
{
    static const char fname[] = "addResourceMap";
    *isDefault = 0;
    if (!resName || !location) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", fname, fileName, lineNum,
                  resName ? resName : "NULL", location ? location : "NULL");
        return -1;
    }
    int r = resNameDefined(resName);
    if (r < 0) {
        kz_syslog(LOG_ERR, "%s: %s(%d): Resource name <%s> not defined", fname, fileName, lineNum, resName);
        return -1;
    }
    bool dynamic = allInfo.resTable[r].flags & RESOURCE_FLAG_DYNAMIC;
    bool numeric = allInfo.resTable[r].valueType == RESOURCE_TYPE_NUMERIC;

    pendingMap p;
    // A name mapped before is extended, not replaced; firstNew marks where this text's instances
    // begin.
    p.resource = inHostResourcs(resName);
    p.firstNew = p.resource ? p.resource->nInstances : 0;
    p.headBefore = sharedResourceHead;

    // One instance of the text: its own hosts, or, under "default", each
    // server host alone.
    auto build = [&](int count, char **words, const std::string &value, const std::string &instance, bool dflt) {
        if (!p.resource) {
            if (dynamic && numeric && dflt)
                return;   // stays a per-host load index
            p.resource = addResource(resName, count, words, value.c_str(), fileName, lineNum, 1);
            if (!p.resource)
                kz_syslog(LOG_ERR, "%s: %s(%d): addResource() failed; ignoring the instance <%s>", fname, fileName,
                          lineNum, instance.c_str());
            else
                p.created = true;
        } else if (addHostInstance(p.resource, count, words, value.c_str(), 1) < 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): addHostInstance() failed; ignoring the instance <%s>", fname, fileName,
                      lineNum, instance.c_str());
        }
    };

    // 1 stops the reading of the text.
    auto takeInstance = [&](const locationInstance &one) -> int {
        std::string value = one.value;
        std::string words = one.words;
        std::string instance = one.text;
        // A static resource has no other source for its value, so the instance is dropped, whereas
        // a value given for a dynamic one is discarded and the instance kept.
        if (!dynamic && value.empty()) {
            kz_syslog(LOG_ERR,
                      "%s: %s(%d): Value must be defined for static resource; ignoring resource <%s>, instance <%s>",
                      fname, fileName, lineNum, resName, instance.c_str());
            return 0;
        }
        if (dynamic && !value.empty()) {
            kz_syslog(LOG_ERR, "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, instance <%s>", fname,
                      fileName, lineNum, value.c_str(), resName, instance.c_str());
            value.clear();
        }

        char **hostWords = nullptr;
        int dflt = 0;
        int n = parseHostList(words.c_str(), fileName, lineNum, &hostWords, &dflt);
        if (n <= 0) {
            kz_syslog(LOG_ERR, "%s: %s(%d): getHostList(%s) failed; ignoring the instance <%s>", fname, fileName,
                      lineNum, words.c_str(), instance.c_str());
            return 0;
        }
        if (!dflt) {
            build(n, hostWords, value, instance, false);
            freeWords(hostWords, n);
            return 0;
        }
        freeWords(hostWords, n);
        *isDefault = 1;
        // The other words were freed above and play no part: "default" covers the server hosts by
        // itself.
        if (n > 1)
            kz_syslog(LOG_ERR,
                      "%s: %s(%d):  Other host is specified with reserved word <default> in the instance <%s> for "
                      "resource <%s>;ignoring other hosts",
                      fname, fileName, lineNum, instance.c_str(), resName);
        // One earlier instance is still allowed beside "default". The hosts it holds are refused
        // again in getValidHosts and keep it, and the remaining hosts get an instance each.
        if (p.resource && p.resource->nInstances > 1) {
            kz_syslog(LOG_ERR,
                      "%s: %s(%d):  Other instances are specified with the instance <%s> for resource <%s>; "
                      "ignoring the instance",
                      fname, fileName, lineNum, instance.c_str(), resName);
            return 1;
        }
        // For a static resource on three hosts, the first pass creates the resource and the next
        // two add to it, giving three instances of one host with equal values.
        for (hostNode *h = myClusterPtr ? myClusterPtr->hostList : nullptr; h; h = h->next) {
            if (dynamic)
                defaultRunEvoq = 1;
            char *one1 = h->hostName;
            build(1, &one1, value, instance, true);
        }
        return 0;
    };
    // A lambda without captures can serve as a plain function pointer. takeInstance captures local
    // state, so its address travels through arg; both need to live only until scanLocation
    // returns.
    auto trampoline = [](const locationInstance &one, void *arg) -> int {
        return (*static_cast<decltype(takeInstance) *>(arg))(one);
    };
    if (scanLocation(fname, resName, location, fileName, lineNum, 0, trampoline, &takeInstance) < 0) {
        rollback(p);
        return -1;
    }
    return commit(p);
}

namespace {

// Handles one row of the section. The flags are set only after the mapping is committed, since
// markMappedResource looks the resource up among the published ones.
int mapRow(const char *name, const char *location, const char *fileName, int lineNum, int row)
{
    int isDefault = 0;
    if (addResourceMap(name, location, fileName, lineNum, &isDefault) < 0)
        return -1;
    markMappedResource(row, isDefault);
    return 0;
}

}  // namespace

// Supplies the policy for readMapSection: the message texts, the resource table and the callbacks,
// of which mapRow does the mapping here.
int doresourcemap(FILE *fp, const char *fileName, int *lineNum)
{
    mapPolicy p{};
    p.reader = "doresourcemap()";
    p.horizontal = "%s: %s(%d): horizontal resource section not implemented yet";
    p.info = &allInfo;
    p.refuseBuiltinIndex = 1;
    p.markError = markCheckError;
    p.external = setExtResourcesLoc;
    p.addMap = mapRow;
    return readMapSection(p, fp, fileName, lineNum);
}

void markMappedResource(int row, int isDefault)
{
    resourceItem &r = allInfo.resTable[row];
    // A row whose every instance was refused leaves the resource as it
    // was; so does "default" for a dynamic numeric resource, which stays a
    // per-host load index even when an instance before "default" made
    // host groups for it.
    bool perHostIndex = isDefault && (r.flags & RESOURCE_FLAG_DYNAMIC) && r.valueType == RESOURCE_TYPE_NUMERIC;
    if (perHostIndex || !inHostResourcs(r.name))
        return;
    // The two flags are exchanged together, so a mapped resource is marked shared and no longer
    // global.
    r.flags &= ~RESOURCE_FLAG_GLOBAL;
    r.flags |= RESOURCE_FLAG_SHARED;
}

// Releases the resource table, the name index and the report list and leaves them empty, ready for
// a new reading of the configuration.
void resetResMapState(void)
{
    for (int i = 0; i < numHostResources; i++)
        freeSharedResource(hostResources[i]);
    free(hostResources);
    hostResources = nullptr;
    numHostResources = 0;
    // The keys point into names that the loop above has freed, so no look-up by name may happen
    // before this clear.
    hostResourceIndex.clear();
    while (sharedResourceHead) {
        sharedResourceHosts *e = sharedResourceHead;
        sharedResourceHead = e->next;
        freeReportEntry(e);
    }
}
