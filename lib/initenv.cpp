// Environment and qmx.conf reader.
#include "lib/initenv.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/err.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/words.h"

// Rows are addressed by the GP_ positions of the header: keep the order.
keyTableRow genParams_[GP_NROWS + 1] = {
    {"QMX_CONFDIR", nullptr},
    {"QMX_SERVERDIR", nullptr},
    {"QMX_VOQ_DEBUG", nullptr},
    {"QMX_DOK_DEBUG", nullptr},
    {"QMX_STRIP_DOMAIN", nullptr},
    {"QMX_VOQ_PORT", nullptr},
    {"QMX_DOK_PORT", nullptr},
    {"QMX_LOG_MASK", nullptr},
    {"QMX_SERVER_HOSTS", nullptr},
    {"QMX_AFS_CELLNAME", nullptr},
    {"QMX_KRB_SERVICE", nullptr},
    {"QMX_KRB_SRVTAB_FILE", nullptr},
    {"QMX_AUTH", nullptr},
    {"QMX_USE_HOSTEQUIV", nullptr},
    {"QMX_ID_PORT", nullptr},
    {"QMX_DCE_KEYFILE", nullptr},
    {"QMX_DCE_PRINCIPAL", nullptr},
    {"QMX_DOK_TIMEOUT", nullptr},
    {"QMX_API_CONNTIMEOUT", nullptr},
    {"QMX_API_RECVTIMEOUT", nullptr},
    {"QMX_AM_OPTIONS", nullptr},
    {"QMX_TMPDIR", nullptr},
    {"QMX_LOGDIR", nullptr},
    {"QMX_SERVICE_NAME", nullptr},
    {"QMX_DB_HOST", nullptr},
    {"QMX_EVENT_RECEIVER", nullptr},
    {"QMX_EVENT_PROGRAM", nullptr},
    {"QMX_SECUREDIR", nullptr},
    {"QMX_DHCP_ENV", nullptr},
    {"QMX_PASSWORD_KEY_FILE", nullptr},
    {nullptr, nullptr},
};

keyTableRow sudoParams_[] = {
    {"QMX_STARTUP_USERS", nullptr},
    {"QMX_STARTUP_PATH", nullptr},
    {"KZB_PRE_POST_EXEC_USER", nullptr},
    {"QMX_UBREL_USER", nullptr},
    {"QMX_OZMIT_USER", nullptr},
    {"QMX_OZMIT_KEY", nullptr},
    {"QMX_LOAD_PLUGINS", nullptr},
    {nullptr, nullptr},
};

int errLineNum_ = 0;
char *stripDomains_ = nullptr;
const char *kzTmpDir_ = "/tmp";

#define KZ_CONF_TEXT 512            // key and value buffers of parseLine
#define KZ_MAX_DOMAIN 127           // one domain of QMX_STRIP_DOMAIN

static const char kDefaultSudoersPath[] = "/etc/qmx.sudoers";
static std::string sudoersPath = kDefaultSudoersPath;

static char keyBuf[KZ_CONF_TEXT];
static char valueBuf[KZ_CONF_TEXT];

// The first reading counts as done only once it has fully succeeded; a
// failed one is tried again by the next call, which first frees what the
// failed one stored (firstReadTable: the caller's table of that attempt).
static bool firstReadDone = false;
static bool firstReadTried = false;
static keyTableRow *firstReadTable = nullptr;

void kzSetSudoersPath(const char *path)
{
    sudoersPath = path ? path : kDefaultSudoersPath;
}

static void freeValues(keyTableRow *table)
{
    for (keyTableRow *row = table; row && row->name; ++row) {
        free(row->value);
        row->value = nullptr;
    }
}

static bool anyValueSet(const keyTableRow *table)
{
    for (const keyTableRow *row = table; row && row->name; ++row)
        if (row->value)
            return true;
    return false;
}

void kzResetEnv(void)
{
    freeValues(genParams_);
    freeValues(sudoParams_);
    free(stripDomains_);
    stripDomains_ = nullptr;
    kzTmpDir_ = "/tmp";
    errLineNum_ = 0;
    firstReadDone = false;
    firstReadTried = false;
    firstReadTable = nullptr;
}

int isKnownKey(const char *key, const keyTableRow *table)
{
    if (!key)
        return 0;
    for (const keyTableRow *row = table; row && row->name; ++row)
        if (strcmp(row->name, key) == 0)
            return 1;
    return 0;
}

int keyTableValue(const char *key, const keyTableIntRow *table)
{
    if (!key)
        return 0;
    for (const keyTableIntRow *row = table; row && row->name; ++row)
        if (strcmp(row->name, key) == 0)
            return row->value;
    return 0;
}

int setKeyValue(const char *key, const char *value, keyTableRow *table)
{
    if (!key)
        return 1;
    for (keyTableRow *row = table; row && row->name; ++row) {
        if (strcmp(row->name, key) != 0)
            continue;
        // Copy first, so that a failed copy keeps the old value.
        char *copy = putstr_(value);
        if (!copy) {
            kzerrno = KZE_NO_MEMORY;
            return 0;
        }
        free(row->value);
        row->value = copy;
    }
    return 1;
}

int applyEnvOverrides(keyTableRow *table)
{
    for (keyTableRow *row = table; row && row->name; ++row) {
        const char *env = getenv(row->name);
        if (!env)
            continue;
        char *copy = putstr_(env);
        if (!copy) {
            kzerrno = KZE_NO_MEMORY;
            return -1;
        }
        free(row->value);
        row->value = copy;
    }
    return 0;
}

// Packs "a.com::b.org:" as 5 "a.com" 5 "b.org" 0.  The length byte holds
// at most 127, so a longer domain is refused (0 with kzerrno 68) instead
// of being packed with a wrong length; 0 with kzerrno 23 when memory runs
// out.  Either failure leaves no list.
int setStripDomains(const char *list)
{
    free(stripDomains_);
    stripDomains_ = nullptr;
    if (!list)
        return 1;

    size_t textLen = strlen(list);
    char *packed = static_cast<char *>(malloc(textLen + 2));
    if (!packed) {
        kzerrno = KZE_NO_MEMORY;
        return 0;
    }
    size_t out = 0;
    const char *p = list;
    while (*p) {
        if (*p == ':') {
            ++p;
            continue;
        }
        const char *end = strchr(p, ':');
        if (!end)
            end = p + strlen(p);
        size_t domainLen = static_cast<size_t>(end - p);
        if (domainLen > KZ_MAX_DOMAIN) {
            free(packed);
            kzerrno = KZE_CONF_SYNTAX;
            return 0;
        }
        packed[out++] = static_cast<char>(domainLen);
        memcpy(packed + out, p, domainLen);
        out += domainLen;
        p = end;
    }
    packed[out] = 0;
    stripDomains_ = packed;
    return 1;
}

int parseLine(char *line, char **key, char **value)
{
    char *cursor = line;
    char *word = getNextWord_(&cursor);
    // The first word is the key, "=" and an unquoted value; a longer one is
    // refused, never cut.
    if (!word || strlen(word) >= KZ_CONF_TEXT) {
        kzerrno = KZE_CONF_SYNTAX;
        return -1;
    }
    strcpy(keyBuf, word);
    char *eq = strchr(keyBuf, '=');
    if (!eq) {
        kzerrno = KZE_CONF_SYNTAX;
        return -1;
    }
    *eq = '\0';
    *key = keyBuf;

    // The first word holds the line's first "=", so this finds the same one.
    char *rest = strchr(line, '=') + 1;
    if (*rest == '\0') {
        valueBuf[0] = '\0';
        *value = valueBuf;
        return 0;
    }
    if (*rest == ' ' || *rest == '\t') {
        kzerrno = KZE_CONF_SYNTAX;
        return -1;
    }

    cursor = rest;
    char *text = getNextValueQ_(&cursor, '"', '"');
    if (!text) {
        if (kzerrno == KZE_NO_ERR)
            kzerrno = KZE_CONF_SYNTAX;
        return -1;
    }
    if (strlen(text) >= KZ_CONF_TEXT) {
        kzerrno = KZE_CONF_SYNTAX;
        return -1;
    }
    strcpy(valueBuf, text);
    *value = valueBuf;

    if (getNextValueQ_(&cursor, '"', '"') || kzerrno != KZE_NO_ERR) {
        kzerrno = KZE_CONF_SYNTAX;
        return -1;
    }
    return 0;
}

int readconfenv_(keyTableRow *first, keyTableRow *second, const char *path)
{
    if (anyValueSet(first) || anyValueSet(second)) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }

    FILE *fp;
    if (path && sudoersPath == path) {
        fp = fopen(path, "r");
        if (!fp) {
            kzerrno = KZE_NO_SUDOERS;
            return -1;
        }
        struct stat st;
        if (fstat(fileno(fp), &st) < 0) {
            fclose(fp);
            kzerrno = KZE_NO_SUDOERS;
            return -1;
        }
        if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
            fclose(fp);
            kzerrno = KZE_SUDOERS_MODE;
            return -1;
        }
    } else {
        const char *dir = path;
        if (!dir)
            dir = getenv("QMX_ENVDIR");
        if (!dir)
            dir = "/etc";
        std::string file = std::string(dir) + "/qmx.conf";
        fp = fopen(file.c_str(), "r");
        if (!fp) {
            kzerrno = KZE_BAD_ENV_FILE;
            return -1;
        }
    }

    int lineCount = 0;
    int badLineErr = KZE_NO_ERR;
    errLineNum_ = 0;
    char *line;
    while ((line = getNextLineC_(fp, &lineCount, 1)) != nullptr) {
        char *key;
        char *value;
        if (parseLine(line, &key, &value) < 0) {
            if (badLineErr == KZE_NO_ERR) {
                badLineErr = kzerrno != KZE_NO_ERR ? kzerrno : KZE_CONF_SYNTAX;
                // The counter holds the newlines passed; a last line that
                // ended at the end of the file has not added its own.
                errLineNum_ = lineCount + (feof(fp) ? 1 : 0);
            }
            continue;
        }
        if (!isKnownKey(key, first) && !isKnownKey(key, second))
            continue;
        if (!setKeyValue(key, value, first) || !setKeyValue(key, value, second)) {
            fclose(fp);
            kzerrno = KZE_NO_MEMORY;
            return -1;
        }
    }
    // Null from the line reader: the end (0), no memory (23), a read error (69).
    int readErr = kzerrno;
    fclose(fp);
    if (readErr != KZE_NO_ERR) {
        kzerrno = readErr;
        return -1;
    }
    if (badLineErr != KZE_NO_ERR) {
        kzerrno = badLineErr;
        return -1;
    }
    return 0;
}

int kz_readconfenv(keyTableRow *table, const char *path)
{
    return readconfenv_(nullptr, table, path);
}

static int setDefault(keyTableRow *row, const char *text)
{
    if (row->value)
        return 0;
    row->value = putstr_(text);
    if (!row->value) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    return 0;
}

int initenv_(keyTableRow *table, const char *envDir)
{
    if (osInit_() < 0)
        return -1;

    const char *dir = getenv("QMX_ENVDIR");
    if (!dir)
        dir = envDir;
    if (!dir)
        dir = "/etc";

    if (firstReadDone) {
        if (!table)
            return 0;
        if (readconfenv_(nullptr, table, dir) < 0 || applyEnvOverrides(table) < 0)
            return -1;
        return 0;
    }

    // A retry after a failed first reading: the library's tables (and the
    // caller's table of that attempt) hold what it stored; start afresh.
    if (firstReadTried) {
        freeValues(genParams_);
        freeValues(sudoParams_);
        if (table && table == firstReadTable)
            freeValues(table);
        setStripDomains(nullptr);
        kzTmpDir_ = "/tmp";
    }
    firstReadTried = true;
    firstReadTable = table;

    // A missing or refused sudoers file leaves its keys unset.
    readconfenv_(sudoParams_, nullptr, sudoersPath.c_str());

    if (readconfenv_(genParams_, table, dir) < 0)
        return -1;
    if (applyEnvOverrides(genParams_) < 0)
        return -1;

    bool tableFailed = table && applyEnvOverrides(table) < 0;

    if (!genParams_[GP_QMX_CONFDIR].value || !genParams_[GP_QMX_SERVERDIR].value) {
        kzerrno = KZE_BAD_ENV;
        return -1;
    }

    if (setDefault(&genParams_[GP_QMX_KRB_SERVICE], "qmxd") < 0 ||
        setDefault(&genParams_[GP_QMX_KRB_SRVTAB_FILE], "/etc/krb-srvtab") < 0)
        return -1;

    for (char *p = genParams_[GP_QMX_SERVER_HOSTS].value; p && *p; ++p)
        if (*p == '"')
            *p = ' ';

    if (!setStripDomains(genParams_[GP_QMX_STRIP_DOMAIN].value))
        return -1;   // kzerrno 23, or 68 for a domain too long

    kzTmpDir_ = genParams_[GP_QMX_TMPDIR].value ? genParams_[GP_QMX_TMPDIR].value : "/tmp";

    if (tableFailed) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    firstReadDone = true;
    return 0;
}
