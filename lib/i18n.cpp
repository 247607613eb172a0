// Message catalogue and time stamps.  Every text has a built-in default;
// the catalogue "qmx" replaces it only when NLSPATH was set at start.
#include "lib/i18n.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"

// Looks texts up in a message catalogue and formats time stamps, using built-in text whenever no
// catalogue is open. The first fetch through _i18n_msg_get runs _i18n_init, which opens the
// catalogue into kz_catd and has _i18n_ctime_init load the stamp formats that _i18n_ctime reads
// later. Stamps, formatted texts and translated message arrays sit in static storage that the next
// call of the same function reuses, so callers must copy what they keep, and concurrent threads
// would overwrite each other's results.
nl_catd kz_catd = (nl_catd)-1;
int I18nInitFlag = 0;
int I18nRunningFlag = 0;

static constexpr int kCtimeKinds = 7;
static const char *const i18n_ct_format[kCtimeKinds] = {
    "%Ec\n", "%a %b %d %T %Y", "%b %d %T %Y", "%a %b %d %T", "%b %d %H:%M", "%m/%d/%Y", "%H:%M:%S",
};
static const int i18n_ct_format_ID[kCtimeKinds] = {1, 2, 3, 4, 5, 6, 7};
// Formats in use: the built-in ones, or copies of the catalogue's.
static const char *i18nCTFormatStr[kCtimeKinds] = {
    i18n_ct_format[0], i18n_ct_format[1], i18n_ct_format[2], i18n_ct_format[3],
    i18n_ct_format[4], i18n_ct_format[5], i18n_ct_format[6],
};

static bool catalogueOpen(nl_catd catd)
{
    return I18nRunningFlag && catd != (nl_catd)-1;
}

int _i18n_init(int level)
{
    // The flag stays 0 when NLSPATH is unset or a step below fails, so a direct caller can try
    // again. _i18n_msg_get sets it after its one attempt, which ends the retries.
    if (I18nInitFlag == 1)
        return 0;
    if (getenv("NLSPATH") == nullptr) {
        I18nRunningFlag = 0;
        return 0;
    }
    // Set before the steps that can fail: even after a failure _i18n_ctime then takes its strftime
    // path, with the built-in formats.
    I18nRunningFlag = 1;
    if (level < 1 || level > 10) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    // Numbers are always written with a point, whatever the locale.
    if (setlocale(LC_ALL, "") == nullptr || setlocale(LC_NUMERIC, "C") == nullptr) {
        _i18n_ctime_init((nl_catd)-1);
        kzerrno = KZE_I18N_SETLOCALE;
        return -1;
    }
    nl_catd catd = catopen("qmx", NL_CAT_LOCALE);
    if (catd == (nl_catd)-1) {
        // Built-in texts and time-stamp formats from now on.
        _i18n_ctime_init((nl_catd)-1);
        kzerrno = KZE_I18N_CATOPEN;
        return -1;
    }
    kz_catd = catd;
    I18nInitFlag = 1;
    _i18n_ctime_init(kz_catd);
    return 0;
}

const char *_i18n_msg_get(nl_catd catd, int set, int number, const char *defaultText)
{
    if (!I18nInitFlag) {
        // Fetching a text is not a failing operation: keep the caller's
        // error numbers, which the text may be about to describe.
        int savedKzerrno = kzerrno;
        int savedErrno = errno;
        _i18n_init(1);
        // Set whatever _i18n_init returned, so a missing catalogue costs one attempt and not one
        // for each text.
        I18nInitFlag = 1;
        // The I18N macro read kz_catd before this call opened the catalogue, so the first caller
        // passes -1 and needs the fresh descriptor.
        if (catd == (nl_catd)-1)
            catd = kz_catd;
        kzerrno = savedKzerrno;
        errno = savedErrno;
    }
    if (!catalogueOpen(catd))
        return defaultText;
    // catgets may set errno when a text is missing, although the default then serves as the
    // answer.
    int savedErrno = errno;
    const char *text = catgets(catd, set, number, defaultText);
    errno = savedErrno;
    return text != nullptr ? text : defaultText;
}

// Returns either the caller's own defaults or a null-terminated array of copies owned by this
// function. The copies live until the next call, even one that ends up returning defaults, so the
// caller frees nothing.
const char **_i18n_msgArray_get(nl_catd catd, int set, const int *numbers, const char **defaults)
{
    static char **copies = nullptr;

    if (copies != nullptr) {
        for (char **p = copies; *p != nullptr; p++)
            free(*p);
        free(copies);
        copies = nullptr;
    }
    if (defaults == nullptr || numbers == nullptr)
        return defaults;
    if (defaults[0] == nullptr)
        return defaults;
    // The first text fetched opens the catalogue.
    const char *first = _i18n_msg_get(catd, set, numbers[0], defaults[0]);
    // Read again after the first fetch, which may just have opened the catalogue.
    if (catd == (nl_catd)-1)
        catd = kz_catd;
    if (!catalogueOpen(catd))
        return defaults;

    size_t count = 0;
    while (defaults[count] != nullptr)
        count++;
    // The extra zeroed element ends the array, both for the caller and for the loop that frees it
    // on the next call.
    copies = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    if (copies == nullptr) {
        kzerrno = KZE_I18N_CATOPEN;
        return nullptr;
    }
    for (size_t i = 0; i < count; i++) {
        const char *text = i == 0 ? first : _i18n_msg_get(catd, set, numbers[i], defaults[i]);
        copies[i] = strdup(text);
        if (copies[i] == nullptr) {
            for (size_t k = 0; k < i; k++)
                free(copies[k]);
            free(copies);
            copies = nullptr;
            kzerrno = KZE_I18N_CATOPEN;
            return nullptr;
        }
    }
    return const_cast<const char **>(copies);
}

void _i18n_ctime_init(nl_catd catd)
{
    // Copies owned here, so the formats outlast catclose. An old copy is freed only once its
    // replacement exists; with no catalogue text or no memory, the kind uses its built-in format.
    static char *loaded[kCtimeKinds];

    for (int kind = 0; kind < kCtimeKinds; kind++) {
        const char *format = i18n_ct_format[kind];
        if (catalogueOpen(catd)) {
            int savedErrno = errno;
            const char *text = catgets(catd, KZ_NL_SETN_TIME, i18n_ct_format_ID[kind], format);
            errno = savedErrno;
            char *copy = text != nullptr ? strdup(text) : nullptr;
            if (copy != nullptr) {
                free(loaded[kind]);
                loaded[kind] = copy;
                format = copy;
            }
        }
        i18nCTFormatStr[kind] = format;
    }
}

const char *_i18n_ctime(nl_catd catd, int kind, const time_t *when)
{
    static char stamp[80];
    (void)catd;   // the formats in use were loaded from it by _i18n_ctime_init

    time_t t = when != nullptr ? *when : 0;
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) {
        stamp[0] = '\0';
        return stamp;
    }
    if (I18nRunningFlag) {
        if (kind < 0 || kind >= kCtimeKinds)
            kind = CTIME_FORMAT_DEFAULT;
        // strftime returns 0 when the result doesn't fit and leaves the buffer undefined, hence
        // the explicit empty string.
        if (strftime(stamp, sizeof(stamp), i18nCTFormatStr[kind], &local) == 0)
            stamp[0] = '\0';
        return stamp;
    }

    // "Www Mmm dd hh:mm:ss yyyy\n"; asctime_r needs 26 bytes, a year past
    // 9999 makes it longer or fail.
    char text[64];
    if (asctime_r(&local, text) == nullptr || strlen(text) != 25) {
        stamp[0] = '\0';
        return stamp;
    }
    // The cases cut fixed columns from a text such as "Thu Jan  1 00:00:00 1970\n": the month
    // starts at 4, the time at 11, the year at 20, and the newline is at 24. Ending at 16 and
    // starting at 4 gives "Jan  1 00:00". Some results therefore point into the middle of stamp.
    switch (kind) {
    case CTIME_FORMAT_a_b_d_T_Y:
        snprintf(stamp, sizeof(stamp), "%.24s", text);
        return stamp;
    case CTIME_FORMAT_b_d_T_Y:
        snprintf(stamp, sizeof(stamp), "%s", text);
        stamp[24] = '\0';
        return stamp + 4;
    case CTIME_FORMAT_a_b_d_T:
        snprintf(stamp, sizeof(stamp), "%.19s", text);
        return stamp;
    case CTIME_FORMAT_b_d_H_M:
        snprintf(stamp, sizeof(stamp), "%s", text);
        stamp[16] = '\0';
        return stamp + 4;
    case CTIME_FORMAT_m_d_Y:
        snprintf(stamp, sizeof(stamp), "%.2d/%.2d/%.4d", local.tm_mon + 1, local.tm_mday,
                 local.tm_year + 1900);
        return stamp;
    case CTIME_FORMAT_H_M_S:
        snprintf(stamp, sizeof(stamp), "%.2d:%.2d:%.2d", local.tm_hour, local.tm_min, local.tm_sec);
        return stamp;
    default:
        snprintf(stamp, sizeof(stamp), "%s", text);
        return stamp;
    }
}

// Text beyond 1023 characters is cut. Two calls in one argument list would both yield the same
// buffer, holding whichever text was written last.
const char *_i18n_printf(const char *format, ...)
{
    static char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    return text;
}

// Forgetting kz_catd keeps later fetches from using a closed descriptor. I18nInitFlag isn't
// cleared, so once it is set those fetches return defaults and don't reopen the catalogue.
void _i18n_end(nl_catd catd)
{
    if (catd == (nl_catd)-1)
        return;
    catclose(catd);
    if (catd == kz_catd)
        kz_catd = (nl_catd)-1;
}
