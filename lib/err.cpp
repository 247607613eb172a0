// Library error number, its message texts and the %M / %m expansion.
#include "lib/err.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/i18n.h"

// Turns the library error number and errno into readable text and substitutes that text into
// message formats. kzerrno selects a row of kz_errmsg and, by the same index, a catalogue number
// in kz_errmsg_ID; kz_sysmsg joins the row with the text of errno for the numbers isSysError
// lists. kz_perror prints that result, and err_str_ and err_str_fmt_ put it in place of %M, while
// %m takes the text of the error number passed in. Composed messages share one static buffer, so a
// result must be used or copied before the next call.
int kzerrno = KZE_NO_ERR;
// Exclusive upper bound of kzerrno in kz_sysmsg, so 0 to 99 have a row. It must grow together with
// both arrays and both assertions, never ahead of them.
int kz_nerr = 100;

// Client programs print these texts; numbers and texts keep their values.
const char *kz_errmsg[] = {
    "Error 0",
    "XDR operation error",
    "Failed in sending/receiving a message",
    "Bad arguments",
    "Cannot locate master VOQ now, try later",
    "VOQ is down; try later",
    "VOQ protocol error",
    "A socket operation has failed",
    "Failed in an accept system call",
    "Bad QMX task configuration file format",
    "Not enough host(s) currently eligible",                              // 10
    "No host is eligible",
    "Communication time out",
    "Zorv has not been started",
    "Operation permission denied by VOQ",
    "Operation ignored by VOQ",
    "Host name not recognizable by VOQ",
    "Host already locked",
    "Host was not locked",
    "Unknown host model",
    "A signal related system call failed",                                // 20
    "Bad resource requirement syntax",
    "No remote child",
    "Memory allocation failed",
    "Unable to open file qmx.conf",
    "Bad configuration environment, something missing in qmx.conf?",
    "Voq is not a registered service",
    "Dok is not a registered service",
    "DOK is serving too many connections",
    "Bad user ID",
    "Root user rejected",                                                 // 30
    "User permission denied",
    "Bad operation code",
    "Protocol error with DOK",
    "DOK callback fails; see DOK error log for more details",
    "DOK malloc fails",
    "Fatal error in DOK; check DOK error log for more details",
    "DOK cannot alloc pty",
    "DOK cannot allocate socketpair as stdin/stdout/stderr for task",
    "DOK fork fails",
    "Running out of privileged socks",                                    // 40
    "getwd failed",
    "Connection is lost",
    "No such remote child",
    "Permission denied",
    "Ptymode inconsistency on kz_rtask",
    "Bad host name",
    "ZORV protocol error",
    "A wait system call failed",
    "Bad parameters for setstdin",
    "Insufficient list length for returned rpids",                        // 50
    "Invalid cluster name",
    "Incompatible versions of tty params",
    "Failed in a execv() system call",
    "No such directory",
    "Directory may not be accessible",
    "Invalid service Id",
    "Request from a non-QMX host rejected",
    "Unknown resource name",
    "Unknown resource value",
    "Task already exists",                                                // 60
    "Task does not exist",
    "Task table is full",
    "A resource limit system call failed",
    "Bad index name list",
    "Reserved error number",    // 65: never set by this system
    "VOQ malloc failed",
    "NIO not initialized",
    "Bad syntax in qmx.conf",
    "File operation failed",
    "A connect sys call failed",                                          // 70
    "A select system call failed",
    "End of file",
    "Bad qmx accounting record format",
    "Bad time specification",
    "Unable to fork child",
    "Failed to setup pipe",
    "Unable to access kavot/ubrel file",
    "Failed to execute DCE task",
    "External authentication failed",
    "Bad request sequence number from DOK",                               // 80
    "Out of communication channels",
    "Bad communication channel",
    "Internal library error",
    "Protocol error with server",
    "A thread system call failed",
    "A system call failed",
    "Failed to logon user",
    "Failed to get rusage",
    "No shared resources",
    "Bad resource name",                                                  // 90
    "Failed to contact DOK parent",
    "Failed to get user password",
    "Unable to open qmx.sudoers",
    "qmx.sudoers must only be readable by root",
    "i18n setlocale failed",
    "i18n catopen failed",
    "i18n malloc failed",
    "Cannot allocate memory",
    "A registry system call failed",
};
// A forgotten comma would join two neighbouring literals and shift the later texts by one number;
// the count then drops to 99 and the build stops.
static_assert(sizeof(kz_errmsg) / sizeof(kz_errmsg[0]) == 100, "one text per error number");

// Catalogue numbers of the rows, set 23: 100 + the error number.
const int kz_errmsg_ID[] = {
    100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
    110, 111, 112, 113, 114, 115, 116, 117, 118, 119,
    120, 121, 122, 123, 124, 125, 126, 127, 128, 129,
    130, 131, 132, 133, 134, 135, 136, 137, 138, 139,
    140, 141, 142, 143, 144, 145, 146, 147, 148, 149,
    150, 151, 152, 153, 154, 155, 156, 157, 158, 159,
    160, 161, 162, 163, 164, 165, 166, 167, 168, 169,
    170, 171, 172, 173, 174, 175, 176, 177, 178, 179,
    180, 181, 182, 183, 184, 185, 186, 187, 188, 189,
    190, 191, 192, 193, 194, 195, 196, 197, 198, 199,
};
// kz_sysmsg makes one range check and then indexes both arrays with the same number, so their
// lengths must agree.
static_assert(sizeof(kz_errmsg_ID) / sizeof(kz_errmsg_ID[0]) == 100, "one number per row");

// Numbers whose text is followed by the text of errno.
static bool isSysError(int number)
{
    // The cases are row numbers of kz_errmsg, for example 7 for a failed socket operation. A
    // number absent here is reported without errno.
    switch (number) {
    case 2: case 7: case 8: case 20: case 48: case 53: case 63:
    case 69: case 70: case 71: case 76: case 77: case 99:
        return true;
    default:
        return false;
    }
}

// The system's text for an error number, or null when it has none
// (strerror would invent "Unknown error N").
static const char *systemErrorText(int error)
{
    // Serves only as a test for a known number. The text returned comes from strerror, which
    // follows the locale, whereas this description is untranslated.
    if (strerrordesc_np(error) == nullptr)
        return nullptr;
    return strerror(error);
}

// Holds composed messages only; a plain table text is returned directly. snprintf cuts a message
// at 255 characters.
static char sysmsgBuffer[256];

const char *kz_sysmsg(void)
{
    // Taken before anything else, because the catalogue look-up and snprintf may change errno and
    // the message must describe the caller's failure.
    int savedErrno = errno;
    const char *text = sysmsgBuffer;

    if (kzerrno < 0 || kzerrno >= kz_nerr) {
        snprintf(sysmsgBuffer, sizeof(sysmsgBuffer),
                 I18N(KZ_NL_SETN_LIB, 2, "Error %d"), kzerrno);
    } else if (!isSysError(kzerrno)) {
        text = I18N(KZ_NL_SETN_LIB, kz_errmsg_ID[kzerrno], kz_errmsg[kzerrno]);
    } else {
        // With kzerrno 7 and errno ECONNREFUSED the result is "A socket operation has failed:
        // Connection refused". With errno 0 there is no system text, and the other branch ends in
        // "unknown system error 0".
        const char *sysText = savedErrno > 0 ? systemErrorText(savedErrno) : nullptr;
        if (sysText != nullptr) {
            snprintf(sysmsgBuffer, sizeof(sysmsgBuffer), "%s: %s",
                     I18N(KZ_NL_SETN_LIB, kz_errmsg_ID[kzerrno], kz_errmsg[kzerrno]), sysText);
        } else {
            snprintf(sysmsgBuffer, sizeof(sysmsgBuffer),
                     I18N(KZ_NL_SETN_LIB, 3, "%s: unknown system error %d"),
                     kz_errmsg[kzerrno], savedErrno);
        }
    }
    // Callers may still test errno, or report the same failure again, after asking for the text.
    errno = savedErrno;
    return text;
}

void kz_perror(const char *prefix)
{
    if (prefix != nullptr)
        fprintf(stderr, "%s: ", prefix);
    fprintf(stderr, "%s\n", kz_sysmsg());
}

// Text that replaces %m: the system's text, else "error N".
static std::string percentMText(int error)
{
    const char *text = systemErrorText(error);
    if (text != nullptr)
        return text;
    char fallback[32];
    snprintf(fallback, sizeof(fallback), "error %d", error);
    // The return type makes a std::string copy, so the local array does not outlive its scope.
    return fallback;
}

const char *err_str_(int error, const char *format, char *buffer)
{
    if (format == nullptr)
        return format;
    // %M takes precedence even when a %m stands earlier, and just one occurrence is replaced.
    const char *at = strstr(format, "%M");
    std::string replacement;
    if (at != nullptr) {
        replacement = kz_sysmsg();
    } else {
        at = strstr(format, "%m");
        if (at == nullptr)
            return format;
        replacement = percentMText(error);
    }
    size_t prefixLen = at - format;
    // For "open: %m" the prefix is the 6 characters "open: ". The replacement follows, then
    // whatever stands after the two characters of %m, with its NUL.
    memcpy(buffer, format, prefixLen);
    memcpy(buffer + prefixLen, replacement.data(), replacement.size());
    strcpy(buffer + prefixLen + replacement.size(), at + 2);
    return buffer;
}

// Length modifiers and flags may stand between '%' and the conversion
// letter; any other letter ends the conversion.
static bool endsConversion(char c)
{
    // In "%-5ld" the flag, the digit and the l are passed over and d ends the conversion.
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && strchr("hlLqjzt", c) == nullptr;
}

// Length of the longest prefix of 'text' (at most 'limit' bytes) that does
// not end inside a conversion, so that a cut format stays well formed.
static size_t safeFormatCut(const std::string &text, size_t limit)
{
    // Outside the inner scan, i stands at plain text or at the start of a conversion, so i is a
    // valid place to cut. The caller guarantees that text is longer than limit.
    size_t i = 0;
    while (i < limit) {
        if (text[i] != '%') {
            i++;
            continue;
        }
        size_t j = i + 1;
        // If the limit falls between the two percent signs, this test fails and the code below
        // cuts before the first, leaving no lone '%'.
        if (j < limit && text[j] == '%') {
            i = j + 1;
            continue;
        }
        while (j < limit && !endsConversion(text[j]))
            j++;
        // The conversion letter lies beyond the limit. "abc %5d" with limit 6 is cut to 4
        // characters, "abc ".
        if (j >= limit)
            return i;
        i = j + 1;
    }
    return limit;
}

const char *err_str_fmt_(int error, const char *format, char *buffer, size_t size)
{
    // A size of 0 leaves no room even for the NUL, so the format comes back unexpanded.
    if (format == nullptr || size == 0)
        return format;

    // Find the first %M, else the first %m, as printf would read the
    // format: "%%M" is a literal percent sign and an M, not %M.
    const char *atM = nullptr;
    const char *atm = nullptr;
    // The scan goes on past a %m, because a later %M still wins, and stops at the first %M.
    for (const char *p = format; *p != '\0' && atM == nullptr; p++) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            // Steps over the second sign so that it cannot start a conversion: "%%%m" is a literal
            // percent sign followed by a real %m.
            p++;
        } else if (p[1] == 'M') {
            atM = p;
        } else if (p[1] == 'm' && atm == nullptr) {
            atm = p;
        }
    }
    const char *at = atM != nullptr ? atM : atm;
    if (at == nullptr)
        return format;
    // %M describes kzerrno and ignores the error argument; only %m uses it.
    std::string replacement = atM != nullptr ? std::string(kz_sysmsg()) : percentMText(error);

    std::string result(format, at - format);
    // A text such as "50% full" becomes "50%% full", which printf prints as it was. The rest of
    // the format is appended unchanged, since its conversions must stay active.
    for (char c : replacement) {
        result += c;
        if (c == '%')
            result += '%';
    }
    result += at + 2;

    size_t length = result.size();
    // Equality is already too long because the NUL needs a byte: with size 8, at most 7 characters
    // are kept.
    if (length >= size)
        length = safeFormatCut(result, size - 1);
    memcpy(buffer, result.data(), length);
    buffer[length] = '\0';
    return buffer;
}
