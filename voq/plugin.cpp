// The external-resources plug-in: a site library that defines, locates
// and values resources named with "!" in the configuration files.  It is
// loaded at the first use, with its interface version checked, and stays
// loaded for the life of the process; a failed load is never tried again.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/err.h"
#include "lib/initenv.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/voq.h"

namespace {

typedef int (*versionEntry)(void);
typedef extResourceDef *(*defEntry)(const char *);
typedef char *(*textEntry)(const char *);

const char kLoader[] = "openExtResourcesObject";

// The loaded plug-in and its entries, looked up at their first use.
struct pluginState {
    void *handle = nullptr;
    bool failed = false;
    versionEntry version = nullptr;
    defEntry def = nullptr;
    textEntry loc = nullptr;
    textEntry val = nullptr;
};
pluginState plugin;

// The value handed back by getExtResourcesVal: a value holds at most
// MAXKZNAMELEN - 1 characters, as in the reports of the external program.
char valueCopy[MAXKZNAMELEN];

// The directory of the daemon's own qmx.conf, chosen as the configuration
// reader chooses it.
const char *confDirectory(void)
{
    const char *dir = getenv("QMX_ENVDIR");
    if (!dir)
        dir = env_dir;
    return dir ? dir : "/etc";
}

// The directory that holds the plug-in, from qmx.conf: its own key, else
// the server directory; empty when neither is set (logged).
std::string pluginDirectory(void)
{
    keyTableRow keys[] = {{"QMX_VOQ_PLUGINDIR", nullptr}, {"QMX_SERVERDIR", nullptr}, {nullptr, nullptr}};
    // A file that does not read leaves both keys unset.
    bool read = kz_readconfenv(keys, confDirectory()) == 0;
    std::string dir;
    if (read && keys[0].value) {
        dir = keys[0].value;
    } else {
        kz_syslog(LOG_DEBUG, "%s: QMX_VOQ_PLUGINDIR is not defined in qmx.conf file.", kLoader);
        if (read && keys[1].value)
            dir = keys[1].value;
        else
            kz_syslog(LOG_DEBUG, "%s: QMX_SERVERDIR is not defined in qmx.conf file.", kLoader);
    }
    for (keyTableRow *k = keys; k->name; k++)
        free(k->value);
    return dir;
}

// The daemon runs as the super-user and would run the plug-in's code: the
// directory and the file must be the super-user's and nobody else's to
// change.  'what' names the thing in the message.
bool safeOwner(const struct stat &st, const char *what, const std::string &path)
{
    if (st.st_uid != 0) {
        kz_syslog(LOG_ERR, "%s: %s <%s> is not owned by root; the plug-in is not loaded", kLoader, what,
                  path.c_str());
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        kz_syslog(LOG_ERR, "%s: %s <%s> is writable by group or others; the plug-in is not loaded", kLoader, what,
                  path.c_str());
        return false;
    }
    return true;
}

// Opens the plug-in file after checking its directory and the file
// itself; the descriptor, or -1 after logging.  The file is checked on
// the open descriptor and loaded through it, so that what is loaded is
// what was checked.
int openPluginFile(const std::string &dir, const std::string &path)
{
    if (dir[0] != '/') {
        kz_syslog(LOG_ERR, "%s: plug-in directory <%s> is not an absolute path; the plug-in is not loaded", kLoader,
                  dir.c_str());
        return -1;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, kLoader, "stat", dir.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        kz_syslog(LOG_ERR, "%s: plug-in directory <%s> is not a directory; the plug-in is not loaded", kLoader,
                  dir.c_str());
        return -1;
    }
    if (!safeOwner(st, "plug-in directory", dir))
        return -1;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, kLoader, "open", path.c_str());
        return -1;
    }
    if (fstat(fd, &st) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, kLoader, "fstat", path.c_str());
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        kz_syslog(LOG_ERR, "%s: plug-in <%s> is not a regular file; the plug-in is not loaded", kLoader,
                  path.c_str());
        close(fd);
        return -1;
    }
    if (!safeOwner(st, "plug-in", path)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Looks an entry up on the loaded plug-in; logged with 'fname' when it is
// missing.
void *lookUp(const char *fname, const char *entry)
{
    dlerror();
    void *sym = dlsym(plugin.handle, entry);
    if (!sym) {
        const char *why = dlerror();
        kz_syslog(LOG_ERR, "%s: %s(%s) failed, errmsg: %s.", fname, "dlsym", entry, why ? why : "null symbol");
    }
    return sym;
}

// The entry of the loaded plug-in, loading it first and looking the entry
// up at its first use; null when it cannot be called.
template <typename Entry>
Entry entryOf(Entry &cached, const char *fname, const char *entry)
{
    if (openExtResourcesObject() < 0)
        return nullptr;
    if (!cached)
        cached = reinterpret_cast<Entry>(lookUp(fname, entry));
    return cached;
}

}  // namespace

int openExtResourcesObject(void)
{
    if (plugin.handle)
        return 0;
    if (plugin.failed)
        return -1;
    // Whatever fails below is not tried again.
    plugin.failed = true;

    std::string dir = pluginDirectory();
    if (dir.empty())
        return -1;
    std::string path = dir + "/" + EXT_RESOURCES_FILE;
    int fd = openPluginFile(dir, path);
    if (fd < 0)
        return -1;
    std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    void *handle = dlopen(byDescriptor.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    close(fd);
    if (!handle) {
        const char *why = dlerror();
        kz_syslog(LOG_ERR, "%s: %s(%s) failed, errmsg: %s.", kLoader, "dlopen", path.c_str(), why ? why : "");
        return -1;
    }

    // The version is read on this handle before the plug-in counts as
    // loaded: nothing else of it is called unless it speaks version 2.
    plugin.handle = handle;
    plugin.version = reinterpret_cast<versionEntry>(lookUp(kLoader, EXT_RESOURCES_VERSION_ENTRY));
    int version = plugin.version ? plugin.version() : -1;
    if (version != EXT_RESOURCES_VERSION) {
        kz_syslog(LOG_ERR, "external resource shared object version mismatch\n");
        dlclose(handle);
        plugin = pluginState();
        plugin.failed = true;
        return -1;
    }
    plugin.failed = false;
    return 0;
}

int closeExtResourcesObject(void)
{
    if (!plugin.handle)
        return 0;
    int rc = dlclose(plugin.handle);
    bool failed = plugin.failed;
    plugin = pluginState();
    plugin.failed = failed;
    return rc;
}

int getExtResourcesVer(void)
{
    versionEntry entry = entryOf(plugin.version, "getExtResourcesVer", EXT_RESOURCES_VERSION_ENTRY);
    return entry ? entry() : -1;
}

const extResourceDef *getExtResourcesDef(const char *name)
{
    defEntry entry = entryOf(plugin.def, "getExtResourcesDef", EXT_RESOURCES_DEF_ENTRY);
    return entry ? entry(name) : nullptr;
}

const char *getExtResourcesLoc(const char *name)
{
    textEntry entry = entryOf(plugin.loc, "getExtResourcesLoc", EXT_RESOURCES_LOC_ENTRY);
    return entry ? entry(name) : nullptr;
}

const char *getExtResourcesValDefault(void)
{
    return "-";
}

const char *getExtResourcesVal(const char *name)
{
    static const char fname[] = "getExtResourcesVal";
    textEntry entry = entryOf(plugin.val, fname, EXT_RESOURCES_VAL_ENTRY);
    if (!entry)
        return getExtResourcesValDefault();
    const char *text = entry(name);
    if (!text)
        return nullptr;
    // Read no further than the bound: a longer text is refused rather than
    // cut, since a cut number is another number.
    size_t len = strnlen(text, sizeof valueCopy);
    if (len >= sizeof valueCopy) {
        kz_syslog(LOG_ERR, "%s: value of external resource <%s> is longer than %d characters; ignored", fname, name,
                  (int)sizeof valueCopy - 1);
        return nullptr;
    }
    memcpy(valueCopy, text, len + 1);
    return valueCopy;
}

namespace {

// The row the Resource section's reader is defining, at nRes.
resourceItem &newRow(void)
{
    return allInfo.resTable[allInfo.nRes];
}

bool given(const char *field)
{
    return field && *field;
}

}  // namespace

void setExtResourcesDefDefault(const char *name)
{
    resourceItem &row = newRow();
    row.valueType = RESOURCE_TYPE_STRING;
    row.flags |= RESOURCE_FLAG_PLUGIN | RESOURCE_FLAG_DYNAMIC;
    row.interval = 60;
    copyText(row.description, sizeof row.description, "Fail to get external defined value, set to default");
    kz_syslog(LOG_INFO, "%s: Fail to get external resource %s definition, set to default",
              "setExtResourcesDefDefault()", name);
}

int setExtResourcesDef(const char *name)
{
    static const char fname[] = "setExtResourcesDef()";
    resourceItem &row = newRow();

    const extResourceDef *def = getExtResourcesDef(name);
    if (!def) {
        setExtResourcesDefDefault(name);
        return 0;
    }
    int valueType = getResValueType(given(def->type) ? def->type : nullptr);
    if (valueType < 0) {
        kz_syslog(LOG_ERR, "%s: type <%s> for external resource <%s> is not valid", fname,
                  def->type ? def->type : "", name);
        setExtResourcesDefDefault(name);
        return 0;
    }
    row.valueType = valueType;
    row.flags |= RESOURCE_FLAG_PLUGIN;
    bool numeric = valueType == RESOURCE_TYPE_NUMERIC;

    if (given(def->interval)) {
        int seconds = leadingInt(def->interval);
        if (seconds < 1) {
            kz_syslog(LOG_ERR, "%s: interval <%s> for external resource <%s> should be a integer greater than 0",
                      fname, def->interval, name);
            setExtResourcesDefDefault(name);
            return 0;
        }
        row.interval = seconds;
        row.flags |= RESOURCE_FLAG_DYNAMIC;
    }

    if (given(def->increasing) && numeric) {
        if (strcasecmp(def->increasing, "n") == 0) {
            row.orderType = RESOURCE_ORDER_DECREASING;
        } else if (strcasecmp(def->increasing, "y") == 0) {
            row.orderType = RESOURCE_ORDER_INCREASING;
        } else {
            kz_syslog(LOG_ERR, "%s: increasing <%s> for resource <%s> is not valid", fname, def->increasing, name);
            setExtResourcesDefDefault(name);
            return 0;
        }
    } else if (given(def->increasing)) {
        kz_syslog(LOG_ERR, "%s: increasing <%s> is not used by the resource <%s> with type <%s>; ignoring INCREASING",
                  fname, def->increasing, name, def->type);
    } else if (numeric) {
        kz_syslog(LOG_ERR, "%s: No increasing specified for a numeric resource <%s>", fname, name);
        setExtResourcesDefDefault(name);
        return 0;
    }

    copyText(row.description, sizeof row.description, def->description);

    if (numeric && row.interval > 0 &&
        appendUserIndex(name, row.orderType == RESOURCE_ORDER_INCREASING, fname, USER_INDEX_LOG_ERRNO) < 0)
        return -1;
    return 0;
}

int setExtResourcesLoc(const char *name, int row)
{
    static const char fname[] = "setExtResourcesLoc()";
    const char *text = getExtResourcesLoc(name);
    if (!given(text)) {
        kz_syslog(LOG_INFO, "%s: Failed to get LOCATION specified for external resource <%s>; Set to default", fname,
                  name);
        text = "[default]";
    }
    allInfo.resTable[row].flags |= RESOURCE_FLAG_PLUGIN;
    // The reader works on a copy of its own, never on the plug-in's text.
    std::string location = text;
    int isDefault = 0;
    if (addResourceMap(name, location.c_str(), fname, 0, &isDefault) < 0) {
        kz_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "addResourceMap", name);
        voq_CheckError = -2;
        return -1;
    }
    markMappedResource(row, isDefault);
    return 0;
}

void resetPluginState(void)
{
    closeExtResourcesObject();
    plugin = pluginState();
}
