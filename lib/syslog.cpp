// Log output: the log file, standard error or the system log, with one
// level mask and suppression of repeated messages.
#include "lib/syslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/words.h"

int logclass = 0;
int timinglevel = 0;

static constexpr size_t kIdentMax = 9;
static constexpr size_t kFileMsgSize = 4096;
static constexpr size_t kSysLogMsgSize = 1024;
// A log file is never writable by others, whatever the identity or mask.
static constexpr mode_t kLogFileMode = 0644;
// Host part of the log-file name when the local host's name is unknown.
static const char kUnknownHostName[] = "unknown";

static char logident[kIdentMax + 1];
static int logmask = 0x7f;
static int log_dest = LOG_DEST_SYSLOG;
static char logfile[1024];
static kzCritSect sysLogCs;

// Repeat suppression of verrlog_.
static char lastmsg[kFileMsgSize];
static time_t lastime;
static int count;
static time_t lastcall;

namespace {

// Holds sysLogCs for the rest of the enclosing scope.
struct LogSection {
    LogSection() { critSectEnter_(&sysLogCs); }
    ~LogSection() { critSectLeave_(&sysLogCs); }
    LogSection(const LogSection &) = delete;
    LogSection &operator=(const LogSection &) = delete;
};

struct MaskName {
    const char *name;
    int mask;
};
const MaskName maskNames[] = {
    {"LOG_EMERG", 0x1},     {"LOG_ALERT", 0x3},    {"LOG_CRIT", 0x7},     {"LOG_ERR", 0xf},
    {"LOG_WARNING", 0x1f},  {"LOG_NOTICE", 0x3f},  {"LOG_INFO", 0x7f},    {"LOG_DEBUG", 0xff},
    {"LOG_DEBUG1", 0x1ff},  {"LOG_DEBUG2", 0x3ff}, {"LOG_DEBUG3", 0x7ff},
};
// Mask of a null name, and of an unknown one.
constexpr int kDefaultMask = 0x7f;
const char kDefaultMaskName[] = "LOG_INFO";

struct ClassWord {
    const char *word;
    int bit;
};
const ClassWord classWords[] = {
    {"LC_SCHED", LC_SCHED},     {"LC_EXEC", LC_EXEC},       {"LC_TRACE", LC_TRACE},
    {"LC_COMM", LC_COMM},       {"LC_XDR", LC_XDR},         {"LC_CHKPNT", LC_CHKPNT},
    {"LC_FILE", LC_FILE},       {"LC_AFS", LC_AFS},         {"LC_AUTH", LC_AUTH},
    {"LC_HANG", LC_HANG},       {"LC_MULTI", LC_MULTI},     {"LC_SIGNAL", LC_SIGNAL},
    {"LC_DCE", LC_DCE},         {"LC_ZEK", LC_ZEK},         {"LC_SYS", LC_SYS},
    {"LC_JLIMIT", LC_JLIMIT},   {"LC_FAIR", LC_FAIR},       {"LC_PREEMPT", LC_PREEMPT},
    {"LC_PEND", LC_PEND},       {"LC_DROSKD", LC_DROSKD},   {"LC_LOADINDX", LC_LOADINDX},
    {"LC_JGRP", LC_JGRP},       {"LC_JARRAY", LC_JARRAY},   {"LC_MPI", LC_MPI},
    {"LC_EVOQ", LC_EVOQ},       {"LC_M_LOG", LC_M_LOG},     {"LC_PERFM", LC_PERFM},
};

// The identity names the log file, so only a bare file-name word is
// accepted: no directory part, no "." or "..".
bool identIsBareName(const char *ident)
{
    if (ident == nullptr || ident[0] == '\0')
        return false;
    if (strcmp(ident, ".") == 0 || strcmp(ident, "..") == 0)
        return false;
    for (const char *p = ident; *p != '\0'; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Opens the log file for appending.  A symbolic link is not followed and
// anything but a regular file of our own user with one name is refused,
// so that a link or device planted at the path (in /tmp above all) cannot
// redirect the daemon's writes: a hard link to another of our files would
// have that file's mode changed and log lines appended to it.  O_NONBLOCK
// keeps a FIFO at the path from hanging the open; it is cleared again on
// the regular file.
FILE *openLogFile(const char *path, bool setMode)
{
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  kLogFileMode);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink > 1) {
        close(fd);
        errno = EACCES;
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (setMode)
        fchmod(fd, kLogFileMode);
    FILE *fp = fdopen(fd, "a");
    if (fp == nullptr)
        close(fd);
    return fp;
}

void openSystemLog(void)
{
    openlog(logident[0] != '\0' ? logident : nullptr, LOG_PID, LOG_DAEMON);
    setlogmask(logmask);
}

// The path "dir/ident.log.host", or false when it does not fit (a cut
// path would name some other file).
bool buildLogPath(char *path, size_t size, const char *dir, const char *host)
{
    int n = snprintf(path, size, "%s/%s.log.%s", dir, logident, host);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Tries 'path' as the log file; on success it becomes logfile.
bool takeLogFile(const char *path)
{
    FILE *fp = openLogFile(path, true);
    if (fp == nullptr)
        return false;
    fclose(fp);
    snprintf(logfile, sizeof(logfile), "%s", path);
    return true;
}

int levelBit(int level)
{
    return static_cast<int>(1u << (static_cast<unsigned>(level) % 32));
}

}  // namespace

void kz_openlog(const char *ident, const char *logDir, int toStderr, const char *maskName)
{
    const char *warning = nullptr;
    bool identOk = identIsBareName(ident);
    bool wantFile = logDir != nullptr && logDir[0] != '\0';
    int savedErrno = errno;
    int savedKzerrno = kzerrno;

    const char *host = nullptr;
    if (!toStderr && wantFile && identOk) {
        host = kz_getmyhostname();
        if (host == nullptr)
            host = kUnknownHostName;
    }
    kzerrno = savedKzerrno;

    critSectInit_(&sysLogCs);
    {
        LogSection section;
        snprintf(logident, sizeof(logident), "%s", ident != nullptr ? ident : "");
        logmask = getLogMask(&warning, maskName);
        logfile[0] = '\0';

        if (toStderr) {
            // A mask warning is not written in this mode.
            log_dest = LOG_DEST_STDERR;
            errno = savedErrno;
            return;
        }

        bool haveFile = false;
        if (wantFile && identOk) {
            char path[sizeof(logfile)];
            haveFile = (buildLogPath(path, sizeof(path), logDir, host) && takeLogFile(path)) ||
                       (buildLogPath(path, sizeof(path), "/tmp", host) && takeLogFile(path));
        }
        if (haveFile) {
            log_dest = LOG_DEST_FILE;
        } else {
            log_dest = LOG_DEST_SYSLOG;
            openSystemLog();
        }
    }
    if (wantFile && !identOk)
        kz_syslog(LOG_ERR, "kz_openlog: invalid log identity <%s>; using the system log",
                  ident != nullptr ? ident : "(null)");
    if (warning != nullptr)
        kz_syslog(LOG_ERR, "%s", warning);
    errno = savedErrno;
}

void kz_syslog(int level, const char *format, ...)
{
    int savedErrno = errno;
    int bit = levelBit(level);
    va_list ap;
    va_start(ap, format);
    LogSection section;

    if (log_dest == LOG_DEST_STDERR) {
        if (logmask & bit) {
            errno = savedErrno;
            verrlog_(level, stderr, format, ap);
        }
        va_end(ap);
        errno = savedErrno;
        return;
    }

    if (logfile[0] != '\0') {
        if (!(logmask & bit)) {
            va_end(ap);
            errno = savedErrno;
            return;
        }
        FILE *fp = openLogFile(logfile, false);
        if (fp != nullptr) {
            if (log_dest == LOG_DEST_SYSLOG) {
                closelog();
                log_dest = LOG_DEST_FILE;
            }
            errno = savedErrno;
            verrlog_(level, fp, format, ap);
            fclose(fp);
            va_end(ap);
            errno = savedErrno;
            return;
        }
        // logfile stays set: the next message tries the file again.
        if (log_dest == LOG_DEST_FILE) {
            log_dest = LOG_DEST_SYSLOG;
            openSystemLog();
        }
    }

    char expanded[kSysLogMsgSize];
    char message[kSysLogMsgSize];
    const char *fmt = err_str_fmt_(savedErrno, format, expanded, sizeof(expanded));
    errno = savedErrno;
    vsnprintf(message, sizeof(message), fmt != nullptr ? fmt : "", ap);
    va_end(ap);
    int priority = (level < 0 || level > LOG_DEBUG) ? LOG_DEBUG : level;
    syslog(priority, "%s", message);
    errno = savedErrno;
}

void kz_closelog(void)
{
    LogSection section;
    if (log_dest == LOG_DEST_SYSLOG)
        closelog();
}

int kz_setlogmask(int mask)
{
    LogSection section;
    logmask = mask;
    return setlogmask(mask);
}

void kz_errlog(FILE *stream, const char *format, ...)
{
    if (stream == nullptr)
        return;
    va_list ap;
    va_start(ap, format);
    {
        LogSection section;
        verrlog_(-1, stream, format, ap);
    }
    va_end(ap);
}

void verrlog_(int level, FILE *stream, const char *format, va_list ap)
{
    int savedErrno = errno;
    char expanded[kFileMsgSize];
    char message[kFileMsgSize];
    char line[kFileMsgSize];

    const char *fmt = err_str_fmt_(savedErrno, format, expanded, sizeof(expanded));
    errno = savedErrno;
    vsnprintf(message, sizeof(message), fmt != nullptr ? fmt : "", ap);

    time_t now = kzSys.time(nullptr);
    // A clock set back is no repeat window: such a message is written.
    if (lastmsg[0] != '\0' && strcmp(message, lastmsg) == 0 && now >= lastime &&
        now - lastime < KZ_LOG_REPEAT_SECONDS) {
        count++;
        lastcall = now;
        errno = savedErrno;
        return;
    }

    int pid = static_cast<int>(getpid());
    if (count != 0) {
        fprintf(stream, "%s %d ", _i18n_ctime(kz_catd, CTIME_FORMAT_b_d_T_Y, &lastcall), pid);
        fprintf(stream, I18N(KZ_NL_SETN_LIB, 1, "Last message repeated %d times\n"), count);
    }
    fprintf(stream, "%s %d ", _i18n_ctime(kz_catd, CTIME_FORMAT_b_d_T_Y, &now), pid);
    // The composed line is cut at its buffer like the message.
    int lineLen = level >= 0
                      ? snprintf(line, sizeof(line), "%d %s %s", level, KZ_RELEASE_TEXT, message)
                      : snprintf(line, sizeof(line), "%s %s", KZ_RELEASE_TEXT, message);
    if (lineLen < 0)
        line[0] = '\0';
    fputs(line, stream);
    fputc('\n', stream);
    fflush(stream);

    memcpy(lastmsg, message, sizeof(lastmsg));
    count = 0;
    lastime = now;
    errno = savedErrno;
}

int getLogMask(const char **warning, const char *maskName)
{
    static char warningText[512];

    if (warning != nullptr)
        *warning = nullptr;
    if (maskName == nullptr)
        return kDefaultMask;
    for (const MaskName &row : maskNames) {
        if (strcmp(row.name, maskName) == 0)
            return row.mask;
    }
    snprintf(warningText, sizeof(warningText),
             I18N(KZ_NL_SETN_LIB, 5950, "Invalid log mask %s defined, default to %s"), maskName,
             kDefaultMaskName);
    if (warning != nullptr)
        *warning = warningText;
    return kDefaultMask;
}

int getLogClass_(const char *classes, const char *timing)
{
    timinglevel = 0;
    logclass = 0;

    if (timing != nullptr && isint_(timing)) {
        long value = strtol(timing, nullptr, 10);
        if (value > INT_MAX)
            value = INT_MAX;
        if (value < INT_MIN)
            value = INT_MIN;
        timinglevel = static_cast<int>(value);
    }

    if (classes != nullptr) {
        std::string text(classes);
        char *cursor = text.data();
        char *word;
        while ((word = getNextWord_(&cursor)) != nullptr) {
            for (const ClassWord &row : classWords) {
                if (strcmp(row.word, word) == 0)
                    logclass |= row.bit;
            }
        }
    }
    return 0;
}

const char *argvmsg_(char **argv)
{
    static char text[128];
    size_t used = 0;
    const size_t limit = sizeof(text) - 1;

    for (int i = 0; argv != nullptr && argv[i] != nullptr && used < limit; i++) {
        if (i > 0)
            text[used++] = ' ';
        for (const char *p = argv[i]; *p != '\0' && used < limit; p++)
            text[used++] = *p;
    }
    text[used] = '\0';
    return text;
}

int kzLogDest(void)
{
    return log_dest;
}

int kzLogMask(void)
{
    return logmask;
}

const char *kzLogFile(void)
{
    return logfile;
}

void kzLogResetRepeat(void)
{
    lastmsg[0] = '\0';
    lastime = 0;
    count = 0;
    lastcall = 0;
}
