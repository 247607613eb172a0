/*
 * Collects load figures of a Linux host: load averages, processor ticks, paging counters, memory,
 * temporary space, processor count, logins and device access times. Each source is reached through
 * the table kzLoadSources, so paths and system calls can be exchanged while the parsing stays the
 * same. The /proc readers share one route: readLines cuts a file into lines, a line handler fills
 * a zeroed parse record, and the result reaches the caller only when the whole text was accepted
 * and nothing required is missing. The tick and paging counters are running totals, so a caller
 * takes two snapshots and passes both to the matching delta function. A reader that fails returns
 * -1 with kzerrno set.
 */
#include "voq/procload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/err.h"
#include "lib/osal.h"

// The system's open is variadic, so its address does not fit a pointer to a function of two
// arguments. No mode is passed on, which rules out flags that create a file.
static int realOpen(const char *path, int flags)
{
    return ::open(path, flags);
}

static ssize_t realRead(int fd, void *buf, size_t count)
{
    return ::read(fd, buf, count);
}

static int realClose(int fd)
{
    return ::close(fd);
}

static int realStatvfs(const char *path, struct statvfs *buf)
{
    return ::statvfs(path, buf);
}

static int realStat(const char *path, struct stat *buf)
{
    return ::stat(path, buf);
}

static int realUtmpxname(const char *file)
{
    return ::utmpxname(file);
}

// kzSys is consulted at each call, so this entry follows whatever clock function kzSys holds at
// that moment.
static time_t sysTime(time_t *out)
{
    return kzSys.time(out);
}

static long realSysconf(int name)
{
    return ::sysconf(name);
}

// constexpr, so that kzLoadSources is set before any code runs.
constexpr kzLoadSourcesTable kzLoadSourcesDefault = {
    .loadavgPath = "/proc/loadavg",
    .statPath = "/proc/stat",
    .vmstatPath = "/proc/vmstat",
    .meminfoPath = "/proc/meminfo",
    .tmpDir = "/tmp",
    .devDir = "/dev",
    .utmpPath = _PATH_UTMPX,
    .open = realOpen,
    .read = realRead,
    .close = realClose,
    .statvfs = realStatvfs,
    .stat = realStat,
    .utmpxname = realUtmpxname,
    .setutxent = setutxent,
    .getutxent = getutxent,
    .endutxent = endutxent,
    .time = sysTime,
    .sysconf = realSysconf,
};

// The readers look up their path and functions here at call time, so a changed entry takes effect
// with the next read.
kzLoadSourcesTable kzLoadSources = kzLoadSourcesDefault;

void kzLoadSourcesReset(void)
{
    kzLoadSources = kzLoadSourcesDefault;
}

// A counter that went backwards yields 0 instead of wrapping: from 100 to 40 the plain unsigned
// difference would be 2^64 - 60.
uint64_t kzCounterDelta(uint64_t before, uint64_t now)
{
    return now >= before ? now - before : 0;
}

// --- Reading /proc texts -----------------------------------------------

static int failWith(int kzError, int sysError)
{
    // The system error arrives by value, so a caller can pass errno itself. The constant -1 lets
    // callers fail and return in one statement.
    kzerrno = kzError;
    errno = sysError;
    return -1;
}

// For a text that could be read but lacks something required; readLines reports a rejected line
// with the same pair of codes.
static int malformed(void)
{
    return failWith(KZE_FILE_OP, EBADMSG);
}

// Handler of one line, terminated in place; 'whole' is false for a line
// cut at KZ_PROC_LINE_MAX - 1 characters.  A negative result rejects the
// text.
typedef int (*lineFn)(void *ctx, const char *line, size_t len, bool whole);

// The line being put together from the chunks read.
struct lineBuffer {
    // Not terminated while a line is still growing; feedChunk adds the NUL once the newline has
    // been seen.
    char text[KZ_PROC_LINE_MAX];
    size_t len = 0;
    bool cut = false;   // characters beyond the buffer were dropped
};

// Hands each line that a chunk completes to 'fn'.  -1 for a NUL byte or a
// line that 'fn' rejects.
static int feedChunk(lineBuffer *line, const char *chunk, size_t size, lineFn fn, void *ctx)
{
    // A line may span chunks: with "procs_run" at the end of one and "ning 3" plus a newline at
    // the start of the next, the first call leaves 9 characters in the buffer and the second
    // completes the line and calls the handler.
    const char *end = chunk + size;
    for (const char *p = chunk; p < end;) {
        const char *newline = (const char *)memchr(p, '\n', (size_t)(end - p));
        size_t span = (size_t)((newline ? newline : end) - p);
        // The handlers work on C strings, so an embedded NUL would hide the rest of its line from
        // them.
        if (memchr(p, '\0', span))
            return -1;
        // One byte stays reserved for the terminator. Once the buffer is full, room is 0 and
        // further characters of the line only set the cut mark.
        size_t room = sizeof(line->text) - 1 - line->len;
        size_t take = span < room ? span : room;
        memcpy(line->text + line->len, p, take);
        line->len += take;
        if (take < span)
            line->cut = true;
        if (!newline)
            break;
        line->text[line->len] = '\0';
        if (fn(ctx, line->text, line->len, !line->cut) < 0)
            return -1;
        // Reached only after a complete line; an unfinished one leaves the loop above and keeps
        // its text for the next chunk.
        line->len = 0;
        line->cut = false;
        p = newline + 1;
    }
    return 0;
}

// Feeds the lines of a file to 'fn' through a fixed line buffer, so that a
// text of any length is read in bounded memory.  A NUL byte, a last line
// without its newline, or more than KZ_PROC_FILE_MAX bytes reject the text.
static int readLines(const char *path, lineFn fn, void *ctx)
{
    if (!path) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    int fd;
    do {
        fd = kzLoadSources.open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failWith(KZE_FILE_OP, errno);

    char chunk[4096];
    lineBuffer line;
    size_t total = 0;
    int sysError = 0;
    for (;;) {
        ssize_t got = kzLoadSources.read(fd, chunk, sizeof(chunk));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // A sysError of 0 means success below, so a failed read that left errno at 0 still
            // needs a nonzero code.
            sysError = errno != 0 ? errno : EIO;
            break;
        }
        if (got == 0) {
            // Text left over at end of file is a line without its newline, possibly a truncated
            // number, so it is not handed to the handler.
            if (line.len > 0 || line.cut)
                sysError = EBADMSG;
            break;
        }
        total += (size_t)got;
        // Tested before the chunk is parsed, but handlers may have seen earlier chunks by then.
        // Their record is therefore partial after a failure and must not be used.
        if (total > KZ_PROC_FILE_MAX) {
            sysError = EFBIG;
            break;
        }
        if (feedChunk(&line, chunk, (size_t)got, fn, ctx) < 0) {
            sysError = EBADMSG;
            break;
        }
    }
    // The error was saved in sysError beforehand, so whatever close does to errno cannot replace
    // the cause that is reported.
    kzLoadSources.close(fd);
    if (sysError != 0)
        return failWith(KZE_FILE_OP, sysError);
    return 0;
}

static const char *skipBlanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

static bool atWordEnd(const char *p)
{
    return *p == '\0' || *p == ' ' || *p == '\t';
}

// A whole decimal number that fits 64 bits, followed by a blank or the end.
static bool parseU64(const char **pp, uint64_t *out)
{
    // Works on a copy of the position: both *pp and *out stay unchanged unless the whole number is
    // accepted.
    const char *p = *pp;
    if (*p < '0' || *p > '9')
        return false;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = (unsigned)(*p - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, a next
        // digit 5 passes and gives UINT64_MAX; a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // Refuses a number with something attached, such as "12kB" or "1.5", rather than taking its
    // leading digits.
    if (!atWordEnd(p))
        return false;
    *out = value;
    *pp = p;
    return true;
}

// A non-negative decimal such as 0.72, read without the locale.
static bool parseDecimal(const char **pp, double *out)
{
    const char *p = *pp;
    if (*p < '0' || *p > '9')
        return false;
    double value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // The limit counts digits on both sides of the point, leading zeros included. Fifteen
        // digits keep the integer part below 2^53, where a double holds it exactly.
        if (++digits > 15)
            return false;
        value = value * 10 + (*p - '0');
    }
    if (*p == '.') {
        p++;
        if (*p < '0' || *p > '9')
            return false;
        // For "0.72" scale becomes 0.1 and adds 0.7, then 0.01 and adds 0.02; three digits have
        // been counted.
        double scale = 1;
        for (; *p >= '0' && *p <= '9'; p++) {
            if (++digits > 15)
                return false;
            scale /= 10;
            value += (*p - '0') * scale;
        }
    }
    if (!atWordEnd(p))
        return false;
    *out = value;
    *pp = p;
    return true;
}

// The line's first word when it equals 'name'; the position after it.
static const char *afterName(const char *line, const char *name)
{
    if (line[0] != name[0])   // most lines of a text, cheaply
        return nullptr;
    size_t len = strlen(name);
    // The word-end test keeps "cpu" from matching "cpu0". It runs only after the names agreed over
    // len characters, so line + len lies within the string.
    if (strncmp(line, name, len) != 0 || !atWordEnd(line + len))
        return nullptr;
    return line + len;
}

static bool onlyBlanksLeft(const char *p)
{
    return *skipBlanks(p) == '\0';
}

// --- /proc/loadavg -----------------------------------------------------

struct loadavgParse {
    kzLoadAvg value;
    int lines;
};

static int loadavgLine(void *ctx, const char *line, size_t, bool whole)
{
    loadavgParse *parse = (loadavgParse *)ctx;
    // Only the first line carries the averages. Later ones are counted and ignored, even when cut.
    if (parse->lines++ > 0)
        return 0;
    if (!whole)
        return -1;
    const char *p = skipBlanks(line);
    // The three averages are the first fields of the line; whatever follows them is not examined.
    double *fields[3] = {&parse->value.avg1, &parse->value.avg5, &parse->value.avg15};
    for (double *field : fields) {
        if (!parseDecimal(&p, field))
            return -1;
        p = skipBlanks(p);
    }
    return 0;
}

int kzReadLoadavg(kzLoadAvg *out)
{
    if (!out) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    loadavgParse parse = {};
    if (readLines(kzLoadSources.loadavgPath, loadavgLine, &parse) < 0)
        return -1;
    // An empty file passes readLines without a single handler call, and its zeros would otherwise
    // look like an idle host.
    if (parse.lines == 0)
        return malformed();
    *out = parse.value;
    return 0;
}

// --- /proc/stat --------------------------------------------------------

struct statParse {
    kzProcStat value;
    bool haveCpu;
    bool haveRunning;
};

// Fields of the aggregate line in kernel order; guest and guest_nice,
// which follow, are counted inside user and nice already.
static int cpuFields(const char *p, kzCpuTimes *cpu)
{
    uint64_t *fields[] = {&cpu->user,   &cpu->nice, &cpu->system,  &cpu->idle,
                          &cpu->iowait, &cpu->irq,  &cpu->softirq, &cpu->steal};
    const int wanted = sizeof(fields) / sizeof(fields[0]);
    int count = 0;
    for (p = skipBlanks(p); *p; p = skipBlanks(p)) {
        uint64_t value;
        if (!parseU64(&p, &value))
            return -1;
        // Fields beyond the eighth must still be valid numbers but are dropped.
        if (count < wanted)
            *fields[count] = value;
        count++;
    }
    // Everything up to idle is required. Later fields that are absent keep the zero of the parse
    // record: "cpu 10 0 5 85" gives idle 85 and iowait, irq, softirq and steal 0.
    return count >= 4 ? 0 : -1;
}

// Only the lines whose values are used must be whole. Others, such as the long interrupt line, may
// arrive cut without spoiling the read.
static int statLine(void *ctx, const char *line, size_t, bool whole)
{
    statParse *parse = (statParse *)ctx;
    const char *rest = afterName(line, "cpu");
    if (rest) {
        if (!whole || parse->haveCpu)
            return -1;
        parse->haveCpu = true;
        return cpuFields(rest, &parse->value.cpu);
    }
    // Per-processor lines are only counted, as the fallback of kzOnlineCpus; their figures are not
    // parsed.
    if (strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9') {
        parse->value.ncpuLines++;
        return 0;
    }
    rest = afterName(line, "procs_running");
    if (rest) {
        uint64_t running;
        rest = skipBlanks(rest);
        // The order matters: running has no value until parseU64 succeeds, and the range test that
        // follows protects the narrowing to int.
        if (!whole || parse->haveRunning || !parseU64(&rest, &running) || !onlyBlanksLeft(rest)
            || running > INT_MAX)
            return -1;
        parse->haveRunning = true;
        parse->value.procsRunning = (int)running;
    }
    return 0;
}

static int readProcStat(kzProcStat *out)
{
    statParse parse = {};
    if (readLines(kzLoadSources.statPath, statLine, &parse) < 0)
        return -1;
    if (!parse.haveCpu || !parse.haveRunning)
        return malformed();
    *out = parse.value;
    return 0;
}

int kzReadProcStat(kzProcStat *out)
{
    if (!out) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    return readProcStat(out);
}

void kzCpuDelta(const kzCpuTimes *before, const kzCpuTimes *now, kzCpuTicks *out)
{
    // Each counter is differenced on its own, so one that went back counts as 0 without reducing
    // the others. With idle 100 to 180, user 50 to 65, system 20 to 25 and the rest unchanged, the
    // result is idle 80, busy 20, wait 0.
    out->idle = kzCounterDelta(before->idle, now->idle);
    out->busy = kzCounterDelta(before->user, now->user) + kzCounterDelta(before->nice, now->nice)
                + kzCounterDelta(before->system, now->system) + kzCounterDelta(before->irq, now->irq)
                + kzCounterDelta(before->softirq, now->softirq)
                + kzCounterDelta(before->steal, now->steal);
    out->wait = kzCounterDelta(before->iowait, now->iowait);
}

long kzClockTicks(void)
{
    long ticks = kzLoadSources.sysconf(_SC_CLK_TCK);
    // Covers the -1 of a failed sysconf as well as 0, so a result that is not -1 can serve as a
    // divisor.
    if (ticks < 1) {
        kzerrno = KZE_SYSCALL;
        return -1;
    }
    return ticks;
}

// --- /proc/vmstat ------------------------------------------------------

struct vmParse {
    kzVmCounters value;
    unsigned seen;   // bit per counter
};

static int vmstatLine(void *ctx, const char *line, size_t, bool whole)
{
    vmParse *parse = (vmParse *)ctx;
    // The position of a name selects its entry in fields and its bit in seen, so both lists must
    // keep the same order.
    static const char *const names[] = {"pswpin", "pswpout", "pgpgin", "pgpgout"};
    uint64_t *fields[] = {&parse->value.pswpin, &parse->value.pswpout, &parse->value.pgpgin,
                          &parse->value.pgpgout};
    for (int i = 0; i < 4; i++) {
        const char *rest = afterName(line, names[i]);
        if (!rest)
            continue;
        rest = skipBlanks(rest);
        // A second line for the same counter rejects the text instead of overwriting the first
        // value.
        if (!whole || (parse->seen & (1u << i)) || !parseU64(&rest, fields[i]) || !onlyBlanksLeft(rest))
            return -1;
        parse->seen |= 1u << i;
        return 0;
    }
    return 0;
}

int kzReadVmstat(kzVmCounters *out)
{
    if (!out) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    vmParse parse = {};
    if (readLines(kzLoadSources.vmstatPath, vmstatLine, &parse) < 0)
        return -1;
    // All four bits are needed: without pgpgout, seen ends at 0x7 and the read fails rather than
    // reporting a counter of 0.
    if (parse.seen != 0xfu)
        return malformed();
    *out = parse.value;
    return 0;
}

void kzVmDelta(const kzVmCounters *before, const kzVmCounters *now, uint64_t *pages,
               uint64_t *kbytes)
{
    *pages = kzCounterDelta(before->pswpin, now->pswpin) + kzCounterDelta(before->pswpout, now->pswpout);
    *kbytes = kzCounterDelta(before->pgpgin, now->pgpgin) + kzCounterDelta(before->pgpgout, now->pgpgout);
}

// --- /proc/meminfo -----------------------------------------------------

struct memParse {
    kzMemInfo value;
    unsigned seen;
};

static int meminfoLine(void *ctx, const char *line, size_t, bool whole)
{
    memParse *parse = (memParse *)ctx;
    // The colon belongs to the first word of a meminfo line and therefore to the name; without it
    // afterName would not match.
    static const char *const names[] = {"MemTotal:", "MemAvailable:", "SwapTotal:", "SwapFree:"};
    uint64_t *fields[] = {&parse->value.memTotalKb, &parse->value.memAvailableKb,
                          &parse->value.swapTotalKb, &parse->value.swapFreeKb};
    for (int i = 0; i < 4; i++) {
        const char *rest = afterName(line, names[i]);
        if (!rest)
            continue;
        rest = skipBlanks(rest);
        if (!whole || (parse->seen & (1u << i)) || !parseU64(&rest, fields[i]))
            return -1;
        rest = skipBlanks(rest);
        // The unit is checked because the conversions to MB below divide by 1024 on the assumption
        // of kB.
        if (strncmp(rest, "kB", 2) != 0 || !onlyBlanksLeft(rest + 2))
            return -1;
        parse->seen |= 1u << i;
        return 0;
    }
    return 0;
}

int kzReadMeminfo(kzMemInfo *out)
{
    if (!out) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    memParse parse = {};
    if (readLines(kzLoadSources.meminfoPath, meminfoLine, &parse) < 0)
        return -1;
    // MemAvailable is required too; a text without it fails, and no estimate is made from other
    // lines.
    if (parse.seen != 0xfu)
        return malformed();
    *out = parse.value;
    return 0;
}

static uint64_t availableKb(const kzMemInfo *m)
{
    // Capped at the total, so that available memory is not reported above the memory the host has.
    return m->memAvailableKb < m->memTotalKb ? m->memAvailableKb : m->memTotalKb;
}

double kzMemMb(const kzMemInfo *m)
{
    return (double)availableKb(m) / 1024.0;
}

double kzSwapMb(const kzMemInfo *m)
{
    // Free swap plus available memory, not swap alone: 2097152 kB free and 1048576 kB available
    // give 3072.0. Adding as doubles avoids integer overflow.
    return ((double)m->swapFreeKb + (double)availableKb(m)) / 1024.0;
}

static int wholeMb(uint64_t kb)
{
    uint64_t mb = kb / 1024;
    // Rounds down, so 2047 kB count as 1 MB, and clamps before the cast because a larger value
    // would not fit an int.
    return mb > INT_MAX ? INT_MAX : (int)mb;
}

int kzMemTotalMb(const kzMemInfo *m)
{
    return wholeMb(m->memTotalKb);
}

int kzMaxSwapMb(const kzMemInfo *m)
{
    // Includes memory, matching what kzSwapMb counts as free. The sum is formed before rounding:
    // 1536 kB of each give 3 MB, not 2.
    return wholeMb(m->swapTotalKb + m->memTotalKb);
}

// --- /tmp ----------------------------------------------------------------

int kzReadTmpSpace(kzFsSpace *out)
{
    if (!out || !kzLoadSources.tmpDir) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    struct statvfs fs;
    int rc;
    do {
        rc = kzLoadSources.statvfs(kzLoadSources.tmpDir, &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return failWith(KZE_FILE_OP, errno);
    // Products in floating point: blocks of any size, even above 1 MB,
    // and no overflow of blocks times size.
    double blockSize = (double)(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    // f_bavail leaves out blocks reserved for privileged users, so this can be less than the free
    // space. 262144 blocks of 4096 bytes give 1024.0 MB.
    out->availMb = (double)fs.f_bavail * blockSize / 1048576.0;
    out->totalMb = (double)fs.f_blocks * blockSize / 1048576.0;
    return 0;
}

// --- Processors ----------------------------------------------------------

int kzOnlineCpus(void)
{
    long online = kzLoadSources.sysconf(_SC_NPROCESSORS_ONLN);
    // A failed or zero answer falls through to counting the "cpuN" lines. That fallback needs an
    // acceptable stat text as a whole, including its aggregate and procs_running lines.
    if (online >= 1)
        return online > INT_MAX ? INT_MAX : (int)online;
    kzProcStat stat;
    if (readProcStat(&stat) < 0)
        return -1;
    if (stat.ncpuLines < 1)
        return malformed();
    return stat.ncpuLines;
}

// --- Logins and devices --------------------------------------------------

int kzWalkLogins(kzLoginFn fn, void *ctx)
{
    if (!fn) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    // A null path skips the selection and leaves the library's current login file in place.
    if (kzLoadSources.utmpPath && kzLoadSources.utmpxname(kzLoadSources.utmpPath) != 0)
        return failWith(KZE_FILE_OP, errno);
    // Rewinds the library's shared position, so the walk starts at the first record even after an
    // earlier one.
    kzLoadSources.setutxent();
    int sessions = 0;
    // A read interrupted by a signal ends the walk early with EINTR; the
    // record is read again, a bounded number of times.
    int interrupted = 0;
    for (;;) {
        // A null record means end of file as well as failure, so errno must be clear beforehand
        // for the EINTR test to mean anything.
        errno = 0;
        struct utmpx *record = kzLoadSources.getutxent();
        if (!record) {
            // The count runs over the whole walk and is not reset by a good record. The hundredth
            // interruption, like any other error, ends the walk with the sessions found so far.
            if (errno == EINTR && ++interrupted < 100)
                continue;
            break;
        }
        // Skips boot, dead and other entries that are not user sessions, and those without a user
        // name.
        if (record->ut_type != USER_PROCESS || record->ut_user[0] == '\0')
            continue;
        // Names fill their fields without a terminator when they are full.
        char user[sizeof(record->ut_user) + 1];
        char line[sizeof(record->ut_line) + 1];
        size_t userLen = strnlen(record->ut_user, sizeof(record->ut_user));
        size_t lineLen = strnlen(record->ut_line, sizeof(record->ut_line));
        memcpy(user, record->ut_user, userLen);
        user[userLen] = '\0';
        memcpy(line, record->ut_line, lineLen);
        line[lineLen] = '\0';
        // Both strings live in this loop's buffers, so the callback must copy what it wants to
        // keep. It must not walk the login records itself, since that would move the shared
        // position.
        fn(user, line, ctx);
        sessions++;
    }
    kzLoadSources.endutxent();
    return sessions;
}

int kzDevAccessTime(const char *name, time_t *atime)
{
    if (!name || !atime || !kzLoadSources.devDir) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    char path[PATH_MAX];
    int len = snprintf(path, sizeof(path), "%s/%s", kzLoadSources.devDir, name);
    // A truncated path could name a different file, so it is refused before stat is called.
    if (len < 0 || (size_t)len >= sizeof(path))
        return failWith(KZE_FILE_OP, ENAMETOOLONG);
    struct stat st;
    int rc;
    do {
        rc = kzLoadSources.stat(path, &st);
    } while (rc != 0 && errno == EINTR);
    // *atime is written only after success; a failure leaves the caller's value alone.
    if (rc != 0)
        return failWith(KZE_FILE_OP, errno);
    *atime = st.st_atime;
    return 0;
}
