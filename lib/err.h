// Library error number, its message texts and the system-error expansion.
#ifndef KZ_LIB_ERR_H
#define KZ_LIB_ERR_H

#include <cstdio>

extern int kzerrno;
extern int kz_nerr;
extern const char *kz_errmsg[];
extern const int kz_errmsg_ID[];

// Error numbers the program sets by name; the others are set by number.
enum {
    KZE_NO_ERR = 0,
    KZE_XDR_FAILED = 1,
    KZE_MSG_IO = 2,
    KZE_BAD_ARGUMENT = 3,
    KZE_MASTER_UNKNOWN = 4,
    KZE_SERVER_DOWN = 5,
    KZE_SERVER_PROTOCOL = 6,
    KZE_SOCKET = 7,
    KZE_ACCEPT = 8,
    KZE_NOT_ENOUGH_HOSTS = 10,
    KZE_NO_ELIGIBLE_HOST = 11,
    KZE_TIMEOUT = 12,
    KZE_OP_DENIED = 14,
    KZE_OP_IGNORED = 15,
    KZE_UNKNOWN_HOST = 16,
    KZE_ALREADY_LOCKED = 17,
    KZE_NOT_LOCKED = 18,
    KZE_UNKNOWN_MODEL = 19,
    KZE_SIG_SYS = 20,
    KZE_BAD_RESREQ = 21,
    KZE_NO_MEMORY = 23,
    KZE_BAD_ENV_FILE = 24,      // "Unable to open file qmx.conf"
    KZE_BAD_ENV = 25,           // something missing in qmx.conf
    KZE_CONN_LOST = 42,
    KZE_BAD_HOST = 46,
    KZE_BAD_SERVICE = 56,
    KZE_FOREIGN_HOST = 57,
    KZE_UNKNOWN_RESOURCE = 58,
    KZE_UNKNOWN_RESOURCE_VALUE = 59,
    KZE_BAD_INDEX_LIST = 64,
    KZE_SERVER_NO_MEMORY = 66,
    KZE_CONF_SYNTAX = 68,       // "Bad syntax in qmx.conf"
    KZE_FILE_OP = 69,
    KZE_CONNECT = 70,
    KZE_SELECT = 71,
    KZE_EOF = 72,
    KZE_CONF_FILE = 80,         // conditional file: no path, or cannot be opened
    KZE_NO_CHANNELS = 81,
    KZE_BAD_CHANNEL = 82,
    KZE_INTERNAL = 83,
    KZE_PROTOCOL = 84,
    KZE_SYSCALL = 86,
    KZE_NO_SHARED_RESOURCES = 89,
    KZE_BAD_RESOURCE_NAME = 90,
    KZE_NO_SUDOERS = 93,        // "Unable to open qmx.sudoers"
    KZE_SUDOERS_MODE = 94,      // "qmx.sudoers must only be readable by root"
    KZE_I18N_SETLOCALE = 95,
    KZE_I18N_CATOPEN = 96,
    KZE_NOT_OPEN = 101,         // closing a file that is not open; no text
};

// Message-catalogue sets.
enum {
    KZ_NL_SETN_RESREQ = 22,
    KZ_NL_SETN_LIB = 23,
    KZ_NL_SETN_DAEMON = 24,
    KZ_NL_SETN_SHARED = 33,
    KZ_NL_SETN_TIME = 35,
};

// Shared message templates of set 33; the first %s is the logging
// function, the second the function that failed.
#define I18N_FUNC_FAIL           "%s: %s() failed."
#define I18N_FUNC_FAIL_M         "%s: %s() failed, %m."
#define I18N_FUNC_FAIL_MM        "%s: %s() failed, %M."
#define I18N_FUNC_FAIL_S         "%s: %s() failed, %s."
#define I18N_FUNC_S_FAIL         "%s: %s(%s) failed."
#define I18N_FUNC_S_FAIL_M       "%s: %s(%s) failed, %m."
#define I18N_FUNC_S_FAIL_MM      "%s: %s(%s) failed, %M."
#define I18N_FUNC_D_FAIL         "%s: %s(%d) failed."
#define I18N_FUNC_D_FAIL_M       "%s: %s(%d) failed, %m."
#define I18N_FUNC_D_FAIL_MM      "%s: %s(%d) failed, %M."
#define I18N_CANNOT_OPEN         "%s: Cannot open '%s' %m."
#define I18N_FUNC_FAIL_ENO_D     "%s: %s() failed, errno= %d."
#define I18N_FUNC_FAIL_EMSG_S    "%s: %s() failed, errmsg: %s."
#define I18N_FUNC_S_FAIL_EMSG_S  "%s: %s(%s) failed, errmsg: %s."
#define I18N_PREMATURE_EOF       "%s: %s(%d): Premature EOF in section %s"
#define I18N_HORI_NOT_IMPLE      "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical format; section ignored"
#define I18N_PARAM_NEXIST        "%s: parameter '%s' does not exist in '%s'."
#define I18N_NEG_RUNQ            "%s: negative run queue length: %f"
#define I18N_OK                  "OK"
#define I18N_Usage               "Usage"

// Text of the current kzerrno; may point into a static buffer that the
// next composing call replaces.
const char *kz_sysmsg(void);
void kz_perror(const char *prefix);
// Format with its first %M (else its first %m) replaced; built in
// 'buffer', or the format itself when it holds neither.  The buffer must
// hold the format plus the longest replacement.
const char *err_str_(int error, const char *format, char *buffer);
// As err_str_, but for use as a printf format: '%' in the substituted
// text is doubled so that the text is not read as conversions, "%%" in the
// format is a literal percent sign (so "%%M" holds no %M), and the result
// is cut at 'size' without ending inside a conversion.
const char *err_str_fmt_(int error, const char *format, char *buffer, size_t size);

#endif
