// Library error number, its message texts and the system-error expansion.
#ifndef KZ_LIB_ERR_H
#define KZ_LIB_ERR_H

#include <cstdio>

#include "lib/kz.h"

// kzerrno, kz_nerr, kz_errmsg, the KZE_ names, kz_sysmsg and kz_perror
// are public: lib/kz.h declares them with C linkage.
extern const int kz_errmsg_ID[];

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

// kz_sysmsg's text may point into a static buffer that the next composing
// call replaces.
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
