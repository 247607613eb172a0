#include "lib/misc.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"

int daemonId = DAEMON_ID_UNKNOWN;

size_t kzStrlen(const char *s)
{
    return s ? strlen(s) : 0;
}

// Bounds of isint_ and isanumber_.  The integer range stops short of
// -2147483647 so that the value can always be negated.
static const long INT_LOW_EXCLUDED = -2147483647L;
static const long INT_HIGH = 2147483647L;
static const double FLOAT_LIMIT = 3.4028234663852886e+38;

int isint_(const char *s)
{
    if (!s || !*s)
        return 0;
    if (errno == ERANGE)
        errno = 0;
    char *end = nullptr;
    long value = strtol(s, &end, 10);
    if (*end != '\0' || errno == ERANGE)
        return 0;
    return value > INT_LOW_EXCLUDED && value <= INT_HIGH;
}

int isanumber_(const char *s)
{
    if (!s || !*s)
        return 0;
    if (errno == ERANGE)
        errno = 0;
    char *end = nullptr;
    double value = strtod(s, &end);
    if (*end != '\0' || errno == ERANGE)
        return 0;
    return value > -FLOAT_LIMIT && value <= FLOAT_LIMIT;
}

char *putstr_(const char *s)
{
    if (!s)
        s = "";
    size_t len = strlen(s);
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, s, len + 1);
    return copy;
}

char *strToLower_(char *s)
{
    if (!s)
        return s;
    for (char *p = s; *p; p++)
        *p = (char)tolower((unsigned char)*p);
    return s;
}

void *myrealloc(void *ptr, size_t size)
{
    if (!ptr)
        return malloc(size);
    return realloc(ptr, size);
}

int putEnv(const char *name, const char *value)
{
    if (!name) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    if (!value)
        value = "";
    size_t size = strlen(name) + strlen(value) + 2;
    // putenv keeps the text itself: this allocation stays with the
    // environment.
    char *setting = static_cast<char *>(malloc(size));
    if (!setting)
        return -1;
    snprintf(setting, size, "%s=%s", name, value);
    return putenv(setting);
}

#define DISPLAY_BUF_SIZE 266

char *chDisplay_(char *setting)
{
    static char displayBuf[DISPLAY_BUF_SIZE];
    static const size_t PREFIX_LEN = 8;    // "DISPLAY="

    if (kzStrlen(setting) < PREFIX_LEN)
        return setting;
    const char *rest = setting + PREFIX_LEN;
    if (strncmp(rest, "unix:", 5) == 0)
        rest += 4;
    else if (strncmp(rest, "localhost:", 10) == 0)
        rest += 9;
    if (*rest != ':')
        return setting;
    const char *host = kz_getmyhostname();
    if (!host)
        return setting;
    // Built aside first: the setting may be this buffer's earlier result.
    char composed[DISPLAY_BUF_SIZE];
    int len = snprintf(composed, sizeof composed, "%s=%s%s", "DISPLAY", host, rest);
    if (len < 0 || (size_t)len >= sizeof composed)
        return setting;    // does not fit: the setting stays as it was
    memcpy(displayBuf, composed, (size_t)len + 1);
    return displayBuf;
}

#define TOKEN_BUF_SIZE 512

// A token longer than the buffer is cut to its first 511 characters, but
// the cursor still moves over all of it: the next call starts at the
// separator instead of reading the tail as a token of its own.
char *getNextToken(tokenCursor *cursor)
{
    static char token[TOKEN_BUF_SIZE];

    if (!cursor || !cursor->pos || !*cursor->pos)
        return nullptr;
    char *pos = cursor->pos;
    if (*pos == ':' || *pos == '=' || *pos == ' ')
        pos++;
    cursor->pos = pos;
    if (!*pos)
        return nullptr;
    size_t len = strcspn(pos, ":=");
    size_t copied = len < TOKEN_BUF_SIZE - 1 ? len : TOKEN_BUF_SIZE - 1;
    memcpy(token, pos, copied);
    token[copied] = '\0';
    cursor->pos = pos + len;
    return token;
}

int getValPair(tokenCursor *cursor, int *first, int *second)
{
    *first = KZ_INFINIT_INT;
    *second = KZ_INFINIT_INT;

    char *token = getNextToken(cursor);
    if (!token || !*token)
        return 0;

    char *firstPart = token;
    char *secondPart = nullptr;
    char *sep = strpbrk(token, ",/");
    if (sep) {
        *sep = '\0';
        secondPart = sep + 1;
        if (sep == token)
            firstPart = nullptr;
        if (!*secondPart)
            secondPart = nullptr;
    }
    if (!firstPart && !secondPart)
        return -1;
    if ((firstPart && !isint_(firstPart)) || (secondPart && !isint_(secondPart)))
        return -1;
    if (firstPart)
        *first = atoi(firstPart);
    if (secondPart)
        *second = atoi(secondPart);
    return 0;
}

#define GETOPT_NAMES_MAX 255
#define GETOPT_MSG_SIZE 1024

static char getoptError[] = ":";

// Writes a report of my_getopt: to the function's own buffer, whose
// address goes back through errMsg, or to standard error.
static void getoptReport(char **errMsg, int number, const char *text, const char *cmd,
                         const char *what)
{
    static char msgBuf[GETOPT_MSG_SIZE];
    const char *format = I18N(KZ_NL_SETN_LIB, number, text);
    if (!cmd)
        cmd = "";
    if (errMsg) {
        snprintf(msgBuf, sizeof msgBuf, format, cmd, what);
        *errMsg = msgBuf;
    } else {
        fprintf(stderr, format, cmd, what);
    }
}

char *my_getopt(int argc, char **argv, const char *spec, char **errMsg)
{
    // The name returned for an option with its argument attached must
    // outlive the call.
    static char nameBuf[GETOPT_NAMES_MAX + 1];

    if (!argv || optind < 0 || optind >= argc || !argv[optind])
        return nullptr;
    char *arg = argv[optind];
    if (arg[0] != '-')
        return nullptr;
    if (arg[1] == '-') {
        optind++;
        return nullptr;
    }
    char *optText = arg + 1;
    if (!spec)
        return nullptr;

    std::string names(spec, strnlen(spec, GETOPT_NAMES_MAX));
    optarg = nullptr;

    size_t start = 0;
    while (start < names.size()) {
        size_t sepAt = names.find_first_of("|:", start);
        if (sepAt == std::string::npos)
            return getoptError;
        bool takesArg = names[sepAt] == ':';
        std::string name = names.substr(start, sepAt - start);
        start = sepAt + 1;
        // "d:|V|" has an empty name after "d:"; an empty name would be a
        // prefix of every option, so it matches nothing.
        if (name.empty())
            continue;

        if (name == optText) {
            if (takesArg) {
                if (optind + 1 >= argc || !argv[optind + 1]) {
                    getoptReport(errMsg, 650, "%s: option requires an argument -- %s\n",
                                 argv[0], optText);
                    return getoptError;
                }
                optarg = argv[++optind];
            }
            optind++;
            return optText;
        }
        if (strncmp(optText, name.c_str(), name.size()) == 0) {
            if (!takesArg) {
                getoptReport(errMsg, 651, "%s: option cannot have an argument -- %s\n",
                             argv[0], name.c_str());
                return getoptError;
            }
            optarg = optText + name.size();
            optind++;
            memcpy(nameBuf, name.c_str(), name.size() + 1);
            return nameBuf;
        }
    }
    getoptReport(errMsg, 652, "%s: illegal option -- %s\n", argv[0], optText);
    return getoptError;
}

int isAllowCross(const char *value)
{
    if (value && strcasecmp(value, "NO") == 0)
        return 0;
    return 1;
}
