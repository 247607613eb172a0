/*
 * Splits command lines into argument vectors, estimates the boot time from the output of an uptime
 * program, matches host names against patterns, and wraps a few library calls. The argument parser
 * builds its vector through one growing helper, which frees the vector itself on failure. The boot
 * time takes a longer path: a program's output is read, cut into words and interpreted while IFS
 * is temporarily emptied. The reset function clears this layer's state along with the base
 * library's.
 */
#include "intlib/misc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "intlib/daemon.h"
#include "intlib/qmxtcl.h"
#include "intlib/resreq.h"
#include "intlib/timers.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"

// Appends one entry, doubling the vector when it is full; keeps room for
// the closing null entry.  False when memory is short (the vector is then
// freed).
static bool appendArg(char ***vec, size_t *count, size_t *cap, char *arg)
{
    // One slot stays free for the null: at capacity 10, the tenth entry already makes the vector
    // grow to 20.
    if (*count + 1 >= *cap) {
        // Doubling the byte size must not wrap around size_t.
        if (*cap > ((size_t)-1) / (2 * sizeof(char *))) {
            free(*vec);
            *vec = nullptr;
            return false;
        }
        size_t newCap = *cap * 2;
        char **grown = static_cast<char **>(realloc(*vec, newCap * sizeof(char *)));
        if (!grown) {
            // A failed realloc leaves the old block allocated, so it is released here and callers
            // just return.
            free(*vec);
            *vec = nullptr;
            return false;
        }
        *vec = grown;
        *cap = newCap;
    }
    (*vec)[(*count)++] = arg;
    (*vec)[*count] = nullptr;
    return true;
}

static bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char **parseCommandArgs(char *command, char *text)
{
    size_t cap = 10;
    size_t count = 0;
    char **vec = static_cast<char **>(malloc(cap * sizeof(char *)));
    if (!vec)
        return nullptr;
    vec[0] = nullptr;
    if (command && !appendArg(&vec, &count, &cap, command))
        return nullptr;
    if (!text)
        return vec;

    // Words are rebuilt in place: quotes and escaping backslashes are
    // dropped, so the write position never passes the read position.
    char *src = text;
    while (isBlank(*src))
        src++;
    while (*src) {
        char *word = src;
        char *dst = src;
        char quote = 0;
        while (*src) {
            char c = *src;
            if (quote) {
                if (c == quote) {
                    quote = 0;
                    src++;
                } else if (c == '\\' && quote == '"') {
                    // Only double quotes honour a backslash; between single quotes it is an
                    // ordinary character. One at the very end of the text is dropped.
                    src++;
                    if (*src)
                        *dst++ = *src++;
                } else {
                    *dst++ = *src++;
                }
                continue;
            }
            if (isBlank(c))
                break;
            if (c == '\'' || c == '"') {
                quote = c;
                src++;
            } else if (c == '\\') {
                src++;
                if (*src)
                    *dst++ = *src++;
            } else {
                *dst++ = *src++;
            }
        }
        // Must be read before the word is terminated: when nothing was dropped, dst equals src and
        // the null overwrites the separator.
        bool more = *src != '\0';
        if (more)
            src++;
        *dst = '\0';
        if (!appendArg(&vec, &count, &cap, word))
            return nullptr;
        while (isBlank(*src))
            src++;
    }
    return vec;
}

int putMaskLevel(int level, char **text)
{
    static const char *const names[] = {"LOG_DEBUG", "LOG_DEBUG1", "LOG_DEBUG2", "LOG_DEBUG3"};
    if (level < 0 || level > 3 || !text)
        return level;
    // The old text is freed, so *text must be null or come from malloc. A level outside 0 to 3
    // leaves it alone.
    free(*text);
    *text = putstr_(names[level]);
    return level;
}

// The pointer is cleared even when fclose fails, so a second call returns 0 and sets KZE_NOT_OPEN
// instead of closing twice.
int FCLOSEUP(FILE **fp)
{
    if (!fp || !*fp) {
        kzerrno = KZE_NOT_OPEN;
        return 0;
    }
    int result = fclose(*fp);
    *fp = nullptr;
    if (result != 0)
        kzerrno = KZE_FILE_OP;
    return result;
}

char *getExeFileName(char *name)
{
    return name;
}

// Sum of the host name's bytes modulo 256, kept after the first call; "ab" gives 97 + 98 = 195.
// Without a name the answer is 50, which is not kept, so a later call asks again.
int hostValue(void)
{
    static int value = 0;
    if (value != 0)
        return value;
    const char *name = kz_getmyhostname();
    if (!name)
        return 50;
    unsigned int sum = 0;
    for (const char *p = name; *p; p++)
        sum = (sum + (unsigned char)*p) % 256;
    value = (int)sum;
    return value;
}

// Reads at most one buffer of the program's output; the program's text is
// short, and an interrupted read goes on.
static std::string readOutput(FILE *fp)
{
    std::string out;
    char buf[512];
    int fd = fileno(fp);
    while (out.size() < 4096) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

static std::vector<std::string> firstWords(const std::string &text, size_t count)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (words.size() < count) {
        i = text.find_first_not_of(" \t\r\n", i);
        if (i == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\r\n", i);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

// Restores IFS when the look-up ends, whichever way it ends.
struct ifsGuard {
    bool had;
    std::string old;
    ifsGuard()
    {
        const char *cur = getenv("IFS");
        had = cur != nullptr;
        // Copied, because the setenv below may invalidate what getenv returned.
        if (had)
            old = cur;
        setenv("IFS", "", 1);
    }
    ~ifsGuard()
    {
        if (had)
            setenv("IFS", old.c_str(), 1);
        else
            unsetenv("IFS");
    }
};

int getBootTime(time_t *out)
{
    static const char fname[] = "getBootTime";
    // Fixed absolute paths: the shell that popen starts is given nothing
    // but one of these texts.
    static const char *const programs[] = {
        "/usr/bin/uptime", "/usr/ucb/uptime", "/bin/uptime", "/usr/bsd/uptime",
        "/local/bin/uptime",
    };

    std::vector<std::string> words;
    {
        ifsGuard ifs;
        for (const char *prog : programs) {
            if (access(prog, X_OK) != 0)
                continue;
            FILE *fp = popen(prog, "r");
            if (!fp) {
                kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "popen");
                continue;
            }
            std::string text = readOutput(fp);
            pclose(fp);
            words = firstWords(text, 6);
            // Output with fewer than six words counts as a failure, and the next program is tried.
            if (words.size() == 6)
                break;
        }
    }
    if (words.size() != 6)
        return -1;

    // "hh:mm:ss up [D day(s),] {H:MM | N min | N hr}, ..."
    int days = 0, hours = 0, minutes = 0;
    std::string third = words[2], fourth = words[3];
    // With a day count the time moves two words on. "10:15:02 up 3 days, 4:05, 2 users" gives 3
    // days, then "4:05," as 4 hours and 5 minutes: 273900 seconds before now.
    if (fourth.compare(0, 3, "day") == 0) {
        days = atoi(third.c_str());
        third = words[4];
        fourth = words[5];
    }
    int h = 0, m = 0;
    if (sscanf(third.c_str(), "%d:%d", &h, &m) == 2) {
        hours = h;
        minutes = m;
    } else if (fourth.compare(0, 2, "hr") == 0) {
        hours = atoi(third.c_str());
    } else if (fourth.compare(0, 3, "min") == 0) {
        minutes = atoi(third.c_str());
    }
    if (out)
        *out = kzSys.time(nullptr) - (time_t)days * 86400 - (time_t)hours * 3600
               - (time_t)minutes * 60;
    return 0;
}

// A zero count gives null without allocating, so null alone does not prove that memory ran out.
void *safe_calloc(size_t count, size_t size)
{
    if (count == 0)
        return nullptr;
    return calloc(count, size);
}

// A pattern ends at its end or at a '[', and so does a name: "host*"
// matches every name that begins with "host", and "host" matches "host"
// and "host[...]".
int matchName(const char *pattern, const char *name)
{
    if (!pattern || !name)
        return 0;
    const char *p = pattern;
    const char *n = name;
    for (;;) {
        if (*p == '\0' || *p == '[')
            return (*n == '\0' || *n == '[') ? 1 : 0;
        // Whatever follows the '*' is ignored: "a*b" matches "axyz".
        if (*p == '*')
            return 1;
        if (*n == '\0' || *n == '[' || *p != *n)
            return 0;
        p++;
        n++;
    }
}

// This also drops the configuredHostName hook, which must be set again if wanted. With daemon_dir
// empty, getDaemonPath_ tries the bare name first until saveDaemonDir_ runs.
void kzintResetState(void)
{
    kzResetLibState();
    resetTimers();
    resetSelectState();
    resetParseState();
    daemon_dir[0] = '\0';
}
