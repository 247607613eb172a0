// Message catalogue and time stamps.
#ifndef KZ_LIB_I18N_H
#define KZ_LIB_I18N_H

#include <ctime>
#include <nl_types.h>

extern nl_catd kz_catd;
extern int I18nInitFlag;
extern int I18nRunningFlag;

// Time-stamp kinds of _i18n_ctime.
enum {
    CTIME_FORMAT_DEFAULT = 0,         // whole ctime text
    CTIME_FORMAT_a_b_d_T_Y = 1,
    CTIME_FORMAT_b_d_T_Y = 2,         // log lines
    CTIME_FORMAT_a_b_d_T = 3,
    CTIME_FORMAT_b_d_H_M = 4,
    CTIME_FORMAT_m_d_Y = 5,
    CTIME_FORMAT_H_M_S = 6,
};

int _i18n_init(int level);
const char *_i18n_msg_get(nl_catd catd, int set, int number, const char *defaultText);
const char **_i18n_msgArray_get(nl_catd catd, int set, const int *numbers, const char **defaults);
void _i18n_ctime_init(nl_catd catd);
const char *_i18n_ctime(nl_catd catd, int kind, const time_t *when);
const char *_i18n_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void _i18n_end(nl_catd catd);

// Shorthand used everywhere a text has a catalogue number.
#define I18N(set, number, text) _i18n_msg_get(kz_catd, (set), (number), (text))

#endif
