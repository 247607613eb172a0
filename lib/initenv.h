// Environment and qmx.conf reader.
#ifndef KZ_LIB_INITENV_H
#define KZ_LIB_INITENV_H

struct keyTableRow {
    const char *name;
    char *value;      // owned by the table; null until the key is read
};

// Rows of genParams_, addressed by position.
enum {
    GP_QMX_CONFDIR = 0,
    GP_QMX_SERVERDIR,
    GP_QMX_VOQ_DEBUG,
    GP_QMX_DOK_DEBUG,
    GP_QMX_STRIP_DOMAIN,
    GP_QMX_VOQ_PORT,
    GP_QMX_DOK_PORT,
    GP_QMX_LOG_MASK,
    GP_QMX_SERVER_HOSTS,
    GP_QMX_AFS_CELLNAME,
    GP_QMX_KRB_SERVICE,
    GP_QMX_KRB_SRVTAB_FILE,
    GP_QMX_AUTH,
    GP_QMX_USE_HOSTEQUIV,
    GP_QMX_ID_PORT,
    GP_QMX_DCE_KEYFILE,
    GP_QMX_DCE_PRINCIPAL,
    GP_QMX_DOK_TIMEOUT,
    GP_QMX_API_CONNTIMEOUT,
    GP_QMX_API_RECVTIMEOUT,
    GP_QMX_AM_OPTIONS,
    GP_QMX_TMPDIR,
    GP_QMX_LOGDIR,
    GP_QMX_SERVICE_NAME,
    GP_QMX_DB_HOST,
    GP_QMX_EVENT_RECEIVER,
    GP_QMX_EVENT_PROGRAM,
    GP_QMX_SECUREDIR,
    GP_QMX_DHCP_ENV,
    GP_QMX_PASSWORD_KEY_FILE,   // the password cipher's key (lib/cipher.h)
    GP_NROWS
};

extern keyTableRow genParams_[];
extern keyTableRow sudoParams_[];
extern int errLineNum_;
extern char *stripDomains_;
extern const char *kzTmpDir_;

// Reads the sudoers file and qmx.conf once per process; the reading counts
// as done only when it fully succeeds, so a failed call is repeated in full
// (with fresh tables) by the next one.  Later calls read only 'table'.
int initenv_(keyTableRow *table, const char *envDir);
int readconfenv_(keyTableRow *first, keyTableRow *second, const char *path);
int kz_readconfenv(keyTableRow *table, const char *path);
int parseLine(char *line, char **key, char **value);
int isKnownKey(const char *key, const keyTableRow *table);
struct keyTableIntRow {
    const char *name;
    int value;
};
int keyTableValue(const char *key, const keyTableIntRow *table);
int setKeyValue(const char *key, const char *value, keyTableRow *table);
int applyEnvOverrides(keyTableRow *table);
// 1, or 0 with kzerrno 23 (no memory) or 68 (a domain over 127 characters).
int setStripDomains(const char *list);

// Tests: read the sudoers file from 'path' instead of /etc/qmx.sudoers
// (null restores the default).
void kzSetSudoersPath(const char *path);

// Tests: forget the first reading and free every value of the library's
// tables, so that initenv_ reads again.
void kzResetEnv(void);

#endif
