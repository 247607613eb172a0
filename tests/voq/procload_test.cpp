// Linux sources of the load indices and the static host information.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/osal.h"
#include "testutil.h"
#include "voq/procload.h"
#include "voq/voq.h"

namespace {

// The expected values and the substrings that later tables replace are copied from these fixture
// files, so an edit to a fixture has to be carried into the tables that use it.
std::string fixture(const std::string &name)
{
    return testutil::readFile(std::string(VOQ_SOURCE_DIR) + "/tests/voq/fixtures/proc/" + name);
}

// 'text' with its one occurrence of 'from' replaced.
std::string replaced(const std::string &text, const std::string &from, const std::string &to)
{
    // Finds the first occurrence and does not check that it is the sole one, so 'from' needs
    // enough context to be unique, as in "pswpout 340" rather than "340".
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE records the failure but lets the function go on. Without this return, adding
    // from.size() to npos would wrap around and cut the text at a meaningless place.
    if (at == std::string::npos)
        return text;
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// 'text' without the line that begins with 'start'.
std::string withoutLine(const std::string &text, const std::string &start)
{
    // Matches anywhere in the text, so the first occurrence of 'start' has to be at a line start.
    // With "cpu " the trailing space matters: it removes the aggregate line and leaves cpu0 and
    // its siblings, which have a digit there.
    size_t at = text.find(start);
    EXPECT_NE(at, std::string::npos) << start;
    if (at == std::string::npos)
        return text;
    // Adding 1 steps over the newline, so the line goes away together with its terminator and the
    // neighbouring lines stay whole. The line therefore has to end in a newline.
    return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

// Base for tests that redirect the load layer by overwriting members of the global kzLoadSources.
// The seams are reset before and after each test, so a fake function or a pointer into 'paths'
// does not stay installed for the next test.
class ProcLoadTest : public ::testing::Test {
protected:
    testutil::TempDir dir;
    // A list, because kzLoadSources keeps the raw c_str() pointers handed out by place(). Growing
    // a list leaves existing strings where they are, while a growing vector would move them and
    // could leave a stored pointer dangling.
    std::list<std::string> paths;

    void SetUp() override { voqResetSeams(); }
    void TearDown() override { voqResetSeams(); }
    // Writes 'text' into a scratch file; the path lives as long as the test.
    const char *place(const std::string &name, const std::string &text)
    {
        // Placing the same name again rewrites the same scratch file, which is how the case loops
        // feed one text after another. The path is still stored anew, so pointers given out
        // earlier stay valid.
        paths.push_back(dir.file(name));
        testutil::writeFile(paths.back(), text);
        return paths.back().c_str();
    }
};

// The errno value is what tells a malformed text from the other failures sharing KZE_FILE_OP, such
// as ENOENT for a missing file or EFBIG for an endless one. Call it right after the read, before
// another call can change errno.
void expectMalformed(int rc, const std::string &what)
{
    EXPECT_EQ(rc, -1) << what;
    EXPECT_EQ(kzerrno, KZE_FILE_OP) << what;
    EXPECT_EQ(errno, EBADMSG) << what;
}

// --- /proc/loadavg -------------------------------------------------------

TEST_F(ProcLoadTest, LoadavgReadsTheAveragesAndRefusesBrokenTexts)
{
    // A text without its final newline counts as truncated even when the three averages are
    // complete, since a cut number can look whole. The NUL case passes an explicit length of 4,
    // because a string built from the bare literal would stop before the NUL.
    const std::string base = fixture("loadavg");
    struct Case {
        const char *what;
        std::string text;
        bool ok;
        double avg1, avg5, avg15;
    } cases[] = {
        {"fixture", base, true, 0.72, 1.39, 1.17},
        {"averages only", "0.72 1.39 1.17\n", true, 0.72, 1.39, 1.17},
        {"whole numbers and tabs", "3\t12 105.5 1/9 1\n", true, 3, 12, 105.5},
        {"truncated in a number", base.substr(0, 7), false, 0, 0, 0},
        {"no newline", base.substr(0, base.size() - 1), false, 0, 0, 0},
        {"missing average", "0.72 1.39\n", false, 0, 0, 0},
        {"letter in a number", replaced(base, "1.39", "1.x9"), false, 0, 0, 0},
        {"negative", replaced(base, "0.72", "-0.72"), false, 0, 0, 0},
        {"decimal comma", replaced(base, "0.72", "0,72"), false, 0, 0, 0},
        {"dot without digits", replaced(base, "0.72", "0."), false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
        {"NUL byte", replaced(base, "1.17", std::string("1.1\0", 4)), false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        kzLoadSources.loadavgPath = place("loadavg", c.text);
        // No accepted text yields -1, as negative numbers are refused, so a remaining -1 shows
        // that the reader did not touch the output.
        kzLoadAvg out = {-1, -1, -1};
        int rc = kzReadLoadavg(&out);
        if (c.ok) {
            // ASSERT rather than EXPECT: after a failed read the averages would still be the -1
            // presets, and comparing them would only add noise.
            ASSERT_EQ(rc, 0) << c.what;
            EXPECT_DOUBLE_EQ(out.avg1, c.avg1) << c.what;
            EXPECT_DOUBLE_EQ(out.avg5, c.avg5) << c.what;
            EXPECT_DOUBLE_EQ(out.avg15, c.avg15) << c.what;
        } else {
            expectMalformed(rc, c.what);
            EXPECT_EQ(out.avg1, -1) << c.what << ": output written on failure";
        }
    }
}

// A file that cannot be opened keeps the errno of the open call instead of EBADMSG. The second
// call passes null while the path is still nonexistent, so KZE_BAD_ARGUMENT also shows that the
// argument error takes precedence over the file error.
TEST_F(ProcLoadTest, MissingFileIsAFileError)
{
    kzLoadSources.loadavgPath = "/nonexistent/loadavg";
    kzLoadAvg out;
    EXPECT_EQ(kzReadLoadavg(&out), -1);
    EXPECT_EQ(kzerrno, KZE_FILE_OP);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kzReadLoadavg(nullptr), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
}

// --- /proc/stat ------------------------------------------------------------

TEST_F(ProcLoadTest, ProcStatReadsTheAggregateLineAndTheRunQueue)
{
    // Two overlong lines with opposite outcomes follow. A line the reader does not need may have
    // any length and is skipped, while an overlong cpu line makes the whole read fail.
    const std::string base = fixture("stat");
    // An interrupt line far longer than a line buffer, before procs_running.
    std::string longIntr = "intr 1234567";
    // 6000 times 6 characters plus the 12 of the prefix gives a line of 36012 characters.
    for (int i = 0; i < 6000; i++)
        longIntr += " 12345";
    // A cpu line longer than the layer reads: its end cannot be checked.
    std::string longCpu = "cpu  10000 200 3000 80000 1000 50 150 100 400 0";
    // Adds 600 characters of further fields that are well-formed numbers, so the length alone is
    // the reason for the refusal.
    for (int i = 0; i < 300; i++)
        longCpu += " 7";
    // Expected results hold the first eight cpu fields; fields absent from a four-field line read
    // as 0. ncpuLines counts the numbered cpuN lines without the aggregate, hence 1 for "cpu" plus
    // "cpu0" and 0 without any. Counters go up to 18446744073709551615, and one more is refused
    // instead of wrapping. The cut at find("procs_running") + 14 keeps the 13-letter name and the
    // space after it but no value.
    struct Case {
        const char *what;
        std::string text;
        bool ok;
        kzCpuTimes cpu;
        int ncpuLines, running;
    } cases[] = {
        {"fixture", base, true, {10000, 200, 3000, 80000, 1000, 50, 150, 100}, 4, 3},
        {"long interrupt line skipped",
         replaced(base, "intr 1234567 9 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0", longIntr),
         true, {10000, 200, 3000, 80000, 1000, 50, 150, 100}, 4, 3},
        {"four fields of an old kernel", "cpu  1 2 3 4\ncpu0 1 2 3 4\nprocs_running 1\n", true,
         {1, 2, 3, 4, 0, 0, 0, 0}, 1, 1},
        {"largest counter", "cpu 18446744073709551615 0 0 0\nprocs_running 0\n", true,
         {UINT64_MAX, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"three fields", "cpu  1 2 3\nprocs_running 1\n", false, {}, 0, 0},
        {"cpu line too long to read", replaced(base, "cpu  10000 200 3000 80000 1000 50 150 100 400 0", longCpu),
         false, {}, 0, 0},
        {"counter above 64 bits", "cpu 18446744073709551616 0 0 0\nprocs_running 0\n", false, {}, 0, 0},
        {"word in the cpu line", replaced(base, "cpu  10000", "cpu  10000x"), false, {}, 0, 0},
        {"negative counter", replaced(base, "cpu  10000", "cpu  -10000"), false, {}, 0, 0},
        {"no cpu line", withoutLine(base, "cpu "), false, {}, 0, 0},
        {"two cpu lines", "cpu 1 2 3 4\n" + base, false, {}, 0, 0},
        {"no procs_running", withoutLine(base, "procs_running"), false, {}, 0, 0},
        {"procs_running not a number", replaced(base, "procs_running 3", "procs_running x"), false, {}, 0, 0},
        {"procs_running without value", replaced(base, "procs_running 3", "procs_running"), false, {}, 0, 0},
        {"truncated in the cpu line", base.substr(0, 20), false, {}, 0, 0},
        {"ends on a whole line before procs_running", base.substr(0, base.find("procs_running")),
         false, {}, 0, 0},
        {"truncated in procs_running", base.substr(0, base.find("procs_running") + 14), false, {}, 0, 0},
        {"no final newline", base.substr(0, base.size() - 1), false, {}, 0, 0},
    };
    for (const Case &c : cases) {
        kzLoadSources.statPath = place("stat", c.text);
        kzProcStat out;
        // A byte pattern over the whole structure lets the failure branch check with one memcmp
        // that nothing was written, including fields that have no expected value in the table.
        memset(&out, 0x5a, sizeof(out));
        kzProcStat untouched = out;
        int rc = kzReadProcStat(&out);
        if (c.ok) {
            ASSERT_EQ(rc, 0) << c.what;
            EXPECT_EQ(out.cpu.user, c.cpu.user) << c.what;
            EXPECT_EQ(out.cpu.nice, c.cpu.nice) << c.what;
            EXPECT_EQ(out.cpu.system, c.cpu.system) << c.what;
            EXPECT_EQ(out.cpu.idle, c.cpu.idle) << c.what;
            EXPECT_EQ(out.cpu.iowait, c.cpu.iowait) << c.what;
            EXPECT_EQ(out.cpu.irq, c.cpu.irq) << c.what;
            EXPECT_EQ(out.cpu.softirq, c.cpu.softirq) << c.what;
            EXPECT_EQ(out.cpu.steal, c.cpu.steal) << c.what;
            EXPECT_EQ(out.ncpuLines, c.ncpuLines) << c.what;
            EXPECT_EQ(out.procsRunning, c.running) << c.what;
        } else {
            expectMalformed(rc, c.what);
            // A refused text must leave no partial result, even when the cpu line was parsed well
            // before procs_running turned out to be bad.
            EXPECT_EQ(memcmp(&out, &untouched, sizeof(out)), 0) << c.what;
        }
    }
}

// Read and open calls that are interrupted, and reads that return one byte
// at a time, so that lines are put together across reads.
int interruptedOpens;
// Counts the calls that get past the forced-failure check in tricklingRead(); its parity also
// decides whether a call is interrupted or delivers a byte.
int readCalls;
int closeCalls;
// The errno to fail with once some reads have gone through, or 0 for no forced failure.
int failReadWith;

// Fails just the first open after the counter was zeroed; the retry reaches the real open(). The
// counter goes up on both calls, so one interruption and one success leave it at 2.
int interruptedOpen(const char *path, int flags)
{
    if (interruptedOpens++ == 0) {
        errno = EINTR;
        return -1;
    }
    return open(path, flags);
}

// Alternates between EINTR and a single byte. With failReadWith set, counted calls 0 to 3 give
// EINTR, a byte, EINTR, a byte; readCalls is then 4 and later calls fail for good. The error thus
// arrives in the middle of a text, not on the first read.
ssize_t tricklingRead(int fd, void *buf, size_t count)
{
    if (failReadWith && readCalls > 3) {
        errno = failReadWith;
        return -1;
    }
    if (readCalls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    // Asks for one byte whatever the caller wanted, but keeps a zero count at zero so as not to
    // write past an empty buffer.
    return read(fd, buf, count > 0 ? 1 : 0);
}

// Still closes the descriptor for real, so counting does not leak it.
int countingClose(int fd)
{
    closeCalls++;
    return close(fd);
}

TEST_F(ProcLoadTest, ReadsSurviveInterruptsAndShortReadsAndCloseOnErrors)
{
    // These counters have file scope and are not part of the seam reset, so the test has to zero
    // them itself.
    interruptedOpens = readCalls = closeCalls = failReadWith = 0;
    kzLoadSources.statPath = place("stat", fixture("stat"));
    kzLoadSources.open = interruptedOpen;
    kzLoadSources.read = tricklingRead;
    kzLoadSources.close = countingClose;
    kzProcStat out;
    ASSERT_EQ(kzReadProcStat(&out), 0);
    EXPECT_EQ(interruptedOpens, 2);
    // One byte per successful read plus the interrupted calls must exceed the file size. A lower
    // count would mean that the fake was bypassed or the file was not read to its end.
    EXPECT_GT(readCalls, (int)fixture("stat").size());
    EXPECT_EQ(out.cpu.idle, 80000u);
    EXPECT_EQ(out.procsRunning, 3);
    EXPECT_EQ(closeCalls, 1);

    // The fakes and the path stay installed; zeroing the counters alone starts the second round,
    // which again begins with an interrupted open.
    interruptedOpens = readCalls = closeCalls = 0;
    failReadWith = EIO;
    EXPECT_EQ(kzReadProcStat(&out), -1);
    EXPECT_EQ(kzerrno, KZE_FILE_OP);
    // EIO is reported rather than retried like EINTR, and it has to survive the close that happens
    // on the error path.
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(closeCalls, 1);
}

// A source that never ends.
ssize_t endlessRead(int, void *buf, size_t count)
{
    // Each buffer is a complete line ending in a newline and the return value never signals end of
    // file, so neither an overlong line nor a missing newline is needed to see that something is
    // wrong. The amount of data has to stop the reader.
    memset(buf, 'x', count);
    ((char *)buf)[count - 1] = '\n';
    return (ssize_t)count;
}

TEST_F(ProcLoadTest, EndlessTextIsRefusedAtTheBound)
{
    // The open is not replaced, so a real file is needed to get a descriptor; what it contains
    // does not matter, as endlessRead() ignores it.
    kzLoadSources.vmstatPath = place("vmstat", fixture("vmstat"));
    kzLoadSources.read = endlessRead;
    kzVmCounters out;
    EXPECT_EQ(kzReadVmstat(&out), -1);
    EXPECT_EQ(kzerrno, KZE_FILE_OP);
    // EFBIG, not EBADMSG: the text is given up for its size, not for its form. Without a bound in
    // the reader this test would never finish.
    EXPECT_EQ(errno, EFBIG);
}

// --- ut ------------------------------------------------------------------

TEST_F(ProcLoadTest, TickDeltasKeepIowaitApartAndResetsAsNothing)
{
    kzProcStat earlier, later;
    kzLoadSources.statPath = place("stat", fixture("stat"));
    ASSERT_EQ(kzReadProcStat(&earlier), 0);
    kzLoadSources.statPath = place("stat.later", fixture("stat.later"));
    ASSERT_EQ(kzReadProcStat(&later), 0);

    // The synthetic samples start from zero or from the earlier fixture sample, so the counters
    // set below are the only ones that differ.
    const kzCpuTimes zero = {};
    kzCpuTimes onlyIowait = zero, onlySteal = zero, idleReset = earlier.cpu, wrapped = zero;
    onlyIowait.iowait = 100;
    onlySteal.steal = 100;
    idleReset.idle = 5;          // idle counter restarted
    // User time goes on while idle restarts, which shows that a reset is handled per counter: idle
    // gives 0 and busy still gives 100.
    idleReset.user += 100;
    // From UINT64_MAX - 5 to 10, plain unsigned subtraction would give 16. The case expects 0,
    // because a counter that went down is taken as a reset and not as a wraparound; the 30 idle
    // ticks still count.
    wrapped.user = UINT64_MAX - 5;
    kzCpuTimes wrappedLater = zero;
    wrappedLater.user = 10;
    wrappedLater.idle = 30;
    struct Case {
        const char *what;
        kzCpuTimes before, now;
        uint64_t idle, busy, wait;
    } cases[] = {
        // user 600, nice 50, system 300, irq 10, softirq 40, steal 50 busy;
        // idle 4550; iowait 400 apart; guest 100 already inside user.
        {"two fixture samples", earlier.cpu, later.cpu, 4550, 1050, 400},
        {"iowait alone is neither idle nor busy", zero, onlyIowait, 0, 0, 100},
        {"steal is busy", zero, onlySteal, 0, 100, 0},
        {"no tick passed", later.cpu, later.cpu, 0, 0, 0},
        {"idle counter reset", earlier.cpu, idleReset, 0, 100, 0},
        {"counter backwards is not huge", wrapped, wrappedLater, 30, 0, 0},
        {"samples swapped", later.cpu, earlier.cpu, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Preset to 1 so that an expected 0 has to be written by kzCpuDelta() and cannot be a
        // leftover.
        kzCpuTicks ticks = {1, 1, 1};
        kzCpuDelta(&c.before, &c.now, &ticks);
        EXPECT_EQ(ticks.idle, c.idle) << c.what;
        EXPECT_EQ(ticks.busy, c.busy) << c.what;
        EXPECT_EQ(ticks.wait, c.wait) << c.what;
    }
    // Arguments are earlier, then later: going from 5 to 3 is a reset and gives 0, going from 3 to
    // 5 gives 2.
    EXPECT_EQ(kzCounterDelta(5, 3), 0u);
    EXPECT_EQ(kzCounterDelta(3, 5), 2u);
}

// Names other than these two get -1, the way sysconf() answers for a value it cannot supply.
long fakeSysconf(int name)
{
    if (name == _SC_CLK_TCK)
        return 100;
    if (name == _SC_NPROCESSORS_ONLN)
        return 6;
    return -1;
}

long failingSysconf(int)
{
    errno = EINVAL;
    return -1;
}

TEST_F(ProcLoadTest, ClockTicksComeFromSysconf)
{
    kzLoadSources.sysconf = fakeSysconf;
    EXPECT_EQ(kzClockTicks(), 100);
    kzLoadSources.sysconf = failingSysconf;
    EXPECT_EQ(kzClockTicks(), -1);
    // A failing sysconf() is reported as KZE_SYSCALL, apart from the KZE_FILE_OP that the file
    // readers use.
    EXPECT_EQ(kzerrno, KZE_SYSCALL);
}

// --- pg and io ---------------------------------------------------------------

TEST_F(ProcLoadTest, VmstatReadsTheFourCountersAndRefusesBrokenTexts)
{
    // The reader is strict about its four counters and lenient about the rest: a missing,
    // repeated, oversized or two-valued counter fails the read, while an unrelated odd line does
    // not. The truncated case keeps 9 characters, "pswpout 3", which would pass for a valid but
    // wrong value if the missing newline were ignored.
    const std::string base = fixture("vmstat");
    struct Case {
        const char *what;
        std::string text;
        bool ok;
    } cases[] = {
        {"fixture", base, true},
        {"no pswpin", withoutLine(base, "pswpin"), false},
        {"no pgpgout", withoutLine(base, "pgpgout"), false},
        {"value not a number", replaced(base, "pswpout 340", "pswpout 3a0"), false},
        {"value missing", replaced(base, "pswpout 340", "pswpout"), false},
        {"second value", replaced(base, "pswpout 340", "pswpout 340 7"), false},
        {"counter twice", base + "pgpgin 5\n", false},
        {"value above 64 bits", replaced(base, "pgpgin 1339325", "pgpgin 99999999999999999999"), false},
        {"truncated", base.substr(0, base.find("pswpout") + 9), false},
        {"other malformed lines ignored", base + "weird line here\n", true},
    };
    for (const Case &c : cases) {
        kzLoadSources.vmstatPath = place("vmstat", c.text);
        kzVmCounters out = {1, 1, 1, 1};
        int rc = kzReadVmstat(&out);
        if (c.ok) {
            ASSERT_EQ(rc, 0) << c.what;
            EXPECT_EQ(out.pswpin, 120u);
            EXPECT_EQ(out.pswpout, 340u);
            EXPECT_EQ(out.pgpgin, 1339325u);
            EXPECT_EQ(out.pgpgout, 3568324u);
        } else {
            expectMalformed(rc, c.what);
            // The preset 1 must survive even where pswpin itself was readable and another counter
            // was at fault.
            EXPECT_EQ(out.pswpin, 1u) << c.what;
        }
    }
}

TEST_F(ProcLoadTest, PagingAndIoDeltas)
{
    kzVmCounters earlier, later;
    kzLoadSources.vmstatPath = place("vmstat", fixture("vmstat"));
    ASSERT_EQ(kzReadVmstat(&earlier), 0);
    kzLoadSources.vmstatPath = place("vmstat.later", fixture("vmstat.later"));
    ASSERT_EQ(kzReadVmstat(&later), 0);
    // Starts from the later sample, so with pgpgin going backwards its 1500 KiB drop to 0 and the
    // 3000 KiB of pgpgout remain. The page count comes from the swap counters and stays at 75.
    kzVmCounters inReset = later;
    inReset.pgpgin = 10;   // one counter restarted, the others went on
    struct Case {
        const char *what;
        kzVmCounters before, now;
        uint64_t pages, kbytes;
    } cases[] = {
        // 30 + 45 pages, 1500 + 3000 KiB.
        {"fixtures", earlier, later, 75, 4500},
        {"one counter reset", earlier, inReset, 75, 3000},
        {"no change", later, later, 0, 0},
        {"counters reset", later, earlier, 0, 0},
    };
    for (const Case &c : cases) {
        // Nonzero presets make the expected zeros prove that both outputs are written.
        uint64_t pages = 7, kbytes = 7;
        kzVmDelta(&c.before, &c.now, &pages, &kbytes);
        EXPECT_EQ(pages, c.pages) << c.what;
        EXPECT_EQ(kbytes, c.kbytes) << c.what;
    }
}

// --- mem and swp -----------------------------------------------------------

TEST_F(ProcLoadTest, MeminfoNeedsItsFourFieldsInKilobytes)
{
    // The four needed fields must carry exactly the unit kB, since the values are later scaled on
    // that assumption; lines the reader does not use may lack it. The cut at "SwapTotal:" plus 4
    // characters ends inside the padding, before the first digit.
    const std::string base = fixture("meminfo");
    struct Case {
        const char *what;
        std::string text;
        bool ok;
    } cases[] = {
        {"fixture", base, true},
        {"no MemAvailable", withoutLine(base, "MemAvailable:"), false},
        {"no SwapFree", withoutLine(base, "SwapFree:"), false},
        {"no unit", replaced(base, "12288000 kB", "12288000"), false},
        {"other unit", replaced(base, "12288000 kB", "12288000 MB"), false},
        {"not a number", replaced(base, "16384000 kB", "16384k00 kB"), false},
        {"field twice", base + "MemTotal: 1 kB\n", false},
        {"truncated", base.substr(0, base.find("SwapTotal:") + 14), false},
        {"unread lines may lack a unit", base + "HugePages_Free: 0\n", true},
    };
    for (const Case &c : cases) {
        kzLoadSources.meminfoPath = place("meminfo", c.text);
        kzMemInfo out = {1, 1, 1, 1};
        int rc = kzReadMeminfo(&out);
        if (c.ok) {
            ASSERT_EQ(rc, 0) << c.what;
            EXPECT_EQ(out.memTotalKb, 16384000u);
            EXPECT_EQ(out.memAvailableKb, 12288000u);
            EXPECT_EQ(out.swapTotalKb, 4194304u);
            EXPECT_EQ(out.swapFreeKb, 2097152u);
        } else {
            expectMalformed(rc, c.what);
            EXPECT_EQ(out.memTotalKb, 1u) << c.what;
        }
    }
}

TEST_F(ProcLoadTest, MemAndSwapInMegabytes)
{
    // The replacements below match the fixture's column padding exactly, so a realigned fixture
    // makes replaced() report a failure.
    const std::string base = fixture("meminfo");
    const std::string noSwap =
        replaced(replaced(base, "SwapTotal:       4194304 kB", "SwapTotal:             0 kB"),
                 "SwapFree:        2097152 kB", "SwapFree:              0 kB");
    // Worked from the fixture: 12288000 / 1024 = 12000 MB available, and 2097152 / 1024 = 2048 MB
    // of free swap makes swp 14048. Available memory is capped at MemTotal before swap is added,
    // hence 16000 + 2048 = 18048. The available amounts keep fractions (1536 kB is 1.5), but the
    // totals are cut to whole megabytes: 2047 kB counts as 1, and with 4096 MB of swap as 4097.
    struct Case {
        const char *what;
        std::string text;
        double mem, swp;
        int memTotal, maxSwap;   // maxSwap: SwapTotal + MemTotal
    } cases[] = {
        {"with swap", base, 12000, 14048, 16000, 20096},
        {"without swap: swp is the available memory", noSwap, 12000, 12000, 16000, 16000},
        {"MemAvailable above MemTotal is capped",
         replaced(base, "MemAvailable:   12288000 kB", "MemAvailable:   20000000 kB"), 16000, 18048,
         16000, 20096},
        {"nothing available", replaced(noSwap, "MemAvailable:   12288000 kB", "MemAvailable: 0 kB"),
         0, 0, 16000, 16000},
        {"fractions kept", replaced(base, "MemAvailable:   12288000 kB", "MemAvailable: 1536 kB"),
         1.5, 2049.5, 16000, 20096},
        {"totals truncated", replaced(base, "MemTotal:       16384000 kB", "MemTotal: 2047 kB"),
         2047.0 / 1024, 2048 + 2047.0 / 1024, 1, 4097},
    };
    for (const Case &c : cases) {
        kzLoadSources.meminfoPath = place("meminfo", c.text);
        kzMemInfo m;
        ASSERT_EQ(kzReadMeminfo(&m), 0) << c.what;
        EXPECT_DOUBLE_EQ(kzMemMb(&m), c.mem) << c.what;
        EXPECT_DOUBLE_EQ(kzSwapMb(&m), c.swp) << c.what;
        EXPECT_EQ(kzMemTotalMb(&m), c.memTotal) << c.what;
        EXPECT_EQ(kzMaxSwapMb(&m), c.maxSwap) << c.what;
    }
}

// --- tmp ---------------------------------------------------------------------

struct statvfs fakeFs;
// Number of calls that still have to fail with EINTR; each such call counts it down.
int statvfsInterrupts;
int statvfsError;
std::string statvfsPath;

// Interruptions come before the lasting error, and that before the data, so one case can exercise
// the retry and then the outcome. The path is recorded first, which makes it available even when
// the call fails.
int fakeStatvfs(const char *path, struct statvfs *buf)
{
    statvfsPath = path;
    if (statvfsInterrupts > 0) {
        statvfsInterrupts--;
        errno = EINTR;
        return -1;
    }
    if (statvfsError) {
        errno = statvfsError;
        return -1;
    }
    *buf = fakeFs;
    return 0;
}

TEST_F(ProcLoadTest, TmpSpaceFromStatvfs)
{
    kzLoadSources.statvfs = fakeStatvfs;
    kzLoadSources.tmpDir = "/scratch/tmp";
    // Block counts are in units of f_frsize, with f_bsize as the fallback when that is 0. For
    // 512-byte fragments, 4096 * 512 bytes is 2 MB, whereas using the f_bsize of 4096 would give
    // 16. With 4 MiB blocks a whole-number "blocks per megabyte" would be 0, so 10 blocks have to
    // come out as 40 MB by another way of scaling.
    struct Case {
        const char *what;
        unsigned long frsize, bsize;
        fsblkcnt_t blocks, bavail;
        int interrupts, error;
        int rc;
        double avail, total;
    } cases[] = {
        {"4 KiB blocks", 4096, 4096, 66053021, 20647292, 0, 0, 0, 20647292.0 / 256, 66053021.0 / 256},
        {"fragment size 0 falls back to the block size", 0, 1024, 2048, 1024, 0, 0, 0, 1.0, 2.0},
        {"blocks larger than 1 MB", 4194304, 4194304, 10, 2, 0, 0, 0, 8.0, 40.0},
        {"512-byte blocks", 512, 4096, 4096, 2048, 0, 0, 0, 1.0, 2.0},
        {"full", 4096, 4096, 256, 0, 0, 0, 0, 0.0, 1.0},
        {"interrupted twice", 4096, 4096, 512, 256, 2, 0, 0, 1.0, 2.0},
        {"permission denied", 4096, 4096, 512, 256, 0, EACCES, -1, 0, 0},
    };
    for (const Case &c : cases) {
        memset(&fakeFs, 0, sizeof(fakeFs));
        fakeFs.f_frsize = c.frsize;
        fakeFs.f_bsize = c.bsize;
        fakeFs.f_blocks = c.blocks;
        fakeFs.f_bavail = c.bavail;
        fakeFs.f_bfree = c.bavail;
        statvfsInterrupts = c.interrupts;
        statvfsError = c.error;
        // Cleared so that the path check below proves a call in this round and not in an earlier
        // one.
        statvfsPath.clear();
        kzFsSpace out = {-1, -1};
        int rc = kzReadTmpSpace(&out);
        EXPECT_EQ(statvfsPath, "/scratch/tmp") << c.what;
        ASSERT_EQ(rc, c.rc) << c.what;
        if (rc == 0) {
            EXPECT_DOUBLE_EQ(out.availMb, c.avail) << c.what;
            EXPECT_DOUBLE_EQ(out.totalMb, c.total) << c.what;
        } else {
            EXPECT_EQ(kzerrno, KZE_FILE_OP) << c.what;
            EXPECT_EQ(errno, c.error) << c.what;
            EXPECT_EQ(out.availMb, -1) << c.what;
        }
    }
}

// --- processors --------------------------------------------------------------

TEST_F(ProcLoadTest, OnlineCountFallsBackToTheCpuLines)
{
    // With sysconf() failing, the count comes from the numbered cpu lines of the stat text, four
    // in the fixture.
    kzLoadSources.sysconf = failingSysconf;
    kzLoadSources.statPath = place("stat", fixture("stat"));
    EXPECT_EQ(kzOnlineCpus(), 4);

    // This text is valid for kzReadProcStat() but has no numbered cpu line. A count of 0
    // processors is turned into an error instead of being returned.
    kzLoadSources.statPath = place("stat.nocpus", "cpu 1 2 3 4\nprocs_running 1\n");
    EXPECT_EQ(kzOnlineCpus(), -1);
    kzLoadSources.statPath = "/nonexistent/stat";
    EXPECT_EQ(kzOnlineCpus(), -1);
    EXPECT_EQ(kzerrno, KZE_FILE_OP);
}

// --- ls and it ---------------------------------------------------------------

const time_t NOW = 1700000000;
std::vector<struct utmpx> fakeRecords;
size_t fakeNext;
int setCalls, endCalls;
std::map<std::string, time_t> fakeAtimes;   // device path -> access time
// Device path whose next stat fails with EINTR; empty means no interruption.
std::string interruptOnce;

time_t fakeTime(time_t *out)
{
    if (out)
        *out = NOW;
    return NOW;
}

void fakeSetutxent(void)
{
    fakeNext = 0;
    setCalls++;
}

// Hands out pointers into fakeRecords, so the vector must not be changed while a walk is running.
// Null marks the end, as with the real function.
struct utmpx *fakeGetutxent(void)
{
    if (fakeNext >= fakeRecords.size())
        return nullptr;
    return &fakeRecords[fakeNext++];
}

void fakeEndutxent(void)
{
    endCalls++;
}

int fakeStat(const char *path, struct stat *buf)
{
    // The name is cleared before failing, so the retry of the same path finds its entry and
    // succeeds.
    if (path == interruptOnce) {
        interruptOnce.clear();
        errno = EINTR;
        return -1;
    }
    // Paths not registered in fakeAtimes behave like missing devices.
    auto it = fakeAtimes.find(path);
    if (it == fakeAtimes.end()) {
        errno = ENOENT;
        return -1;
    }
    memset(buf, 0, sizeof(*buf));
    // Looks like a terminal: a character device with the usual tty permissions.
    buf->st_mode = S_IFCHR | 0620;
    buf->st_atime = it->second;
    return 0;
}

// Builds a record the way login records are stored: short names are padded by the zeros from
// memset, while a name that fills its array has no terminator. Longer names are cut to the array
// size.
struct utmpx record(short type, const std::string &user, const std::string &line)
{
    struct utmpx u;
    memset(&u, 0, sizeof(u));
    u.ut_type = type;
    memcpy(u.ut_user, user.data(), std::min(user.size(), sizeof(u.ut_user)));
    memcpy(u.ut_line, line.data(), std::min(line.size(), sizeof(u.ut_line)));
    return u;
}

class LoginTest : public ProcLoadTest {
protected:
    void SetUp() override
    {
        // Has to run first, because it resets the seams and would otherwise undo the fakes
        // installed below. The inherited TearDown() removes them again.
        ProcLoadTest::SetUp();
        kzLoadSources.utmpPath = nullptr;
        kzLoadSources.setutxent = fakeSetutxent;
        kzLoadSources.getutxent = fakeGetutxent;
        kzLoadSources.endutxent = fakeEndutxent;
        kzLoadSources.stat = fakeStat;
        kzLoadSources.devDir = "/fakedev";
        kzLoadSources.time = fakeTime;
        fakeRecords.clear();
        fakeAtimes.clear();
        interruptOnce.clear();
        setCalls = endCalls = 0;
    }
};

// Builds its own string from both names, so nothing in the vector refers to the walk's buffers
// after the callback returns.
void collect(const char *user, const char *line, void *ctx)
{
    ((std::vector<std::string> *)ctx)->push_back(std::string(user) + "@" + line);
}

TEST_F(LoginTest, WalkHandsOverTerminatedNamesAndDeviceTimes)
{
    // 32 characters fill ut_user and ut_line completely, leaving no room for a terminator. The
    // walk has to add one, or the names would run on into the neighbouring fields.
    const std::string full(32, 'u');
    const std::string fullLine(32, 'p');
    // Only user processes with a user name are sessions.
    fakeRecords = {record(USER_PROCESS, full, fullLine), record(LOGIN_PROCESS, "LOGIN", "tty2"),
                   record(USER_PROCESS, "ann", "pts/1"),  record(DEAD_PROCESS, "bob", "pts/2"),
                   record(BOOT_TIME, "reboot", "~"),      record(USER_PROCESS, "", "pts/4"),
                   record(INIT_PROCESS, "", "tty3")};
    std::vector<std::string> seen;
    EXPECT_EQ(kzWalkLogins(collect, &seen), 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], full + "@" + fullLine);
    EXPECT_EQ(seen[1], "ann@pts/1");
    // The record functions keep a shared position, so each walk must rewind once and close once.
    EXPECT_EQ(setCalls, 1);
    EXPECT_EQ(endCalls, 1);
    EXPECT_EQ(kzWalkLogins(nullptr, nullptr), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);

    // The line name is joined to devDir, so "pts/1" is looked up as "/fakedev/pts/1".
    fakeAtimes = {{"/fakedev/pts/1", NOW - 75}};
    time_t atime = 0;
    EXPECT_EQ(kzDevAccessTime("pts/1", &atime), 0);
    EXPECT_EQ(atime, NOW - 75);
    interruptOnce = "/fakedev/pts/1";
    // Back to 0, so that the result of the previous call cannot pass for the retried one.
    atime = 0;
    EXPECT_EQ(kzDevAccessTime("pts/1", &atime), 0) << "interrupted stat retried";
    EXPECT_EQ(atime, NOW - 75);

    EXPECT_EQ(kzDevAccessTime("kbd", &atime), -1);
    EXPECT_EQ(kzerrno, KZE_FILE_OP);
    EXPECT_EQ(errno, ENOENT);
    // fakeStat() would answer ENOENT for this unknown path, so ENAMETOOLONG shows that the length
    // is refused before stat is called.
    EXPECT_EQ(kzDevAccessTime(std::string(5000, 'x').c_str(), &atime), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(ProcLoadTest, ClockFollowsTheSystemClockSeam)
{
    // The fake goes into kzSys and is read through kzLoadSources, so the default time source must
    // look up kzSys.time at each call rather than keep a copy of the pointer.
    kzSys.time = fakeTime;
    EXPECT_EQ(kzLoadSources.time(nullptr), NOW);
    kzSysReset();
    EXPECT_NE(kzLoadSources.time(nullptr), NOW);
}

TEST_F(ProcLoadTest, RealWalkReadsALoginRecordsFile)
{
    std::vector<struct utmpx> records = {
        record(USER_PROCESS, "ann", "pts/1"), record(LOGIN_PROCESS, "LOGIN", "tty1"),
        record(USER_PROCESS, "bob", "pts/2"), record(DEAD_PROCESS, "", "pts/3"),
        record(USER_PROCESS, "ann", "pts/4")};
    // A login records file is a plain sequence of utmpx structures, so the raw bytes of the vector
    // serve as one. The real library functions read it here, not the fakes of LoginTest.
    std::string bytes((const char *)records.data(), records.size() * sizeof(struct utmpx));
    kzLoadSources.utmpPath = place("utmp", bytes);
    std::vector<std::string> seen;
    EXPECT_EQ(kzWalkLogins(collect, &seen), 3);
    // Ann appears twice because sessions are reported per record and not merged by user, and file
    // order is kept.
    EXPECT_EQ(seen, (std::vector<std::string>{"ann@pts/1", "bob@pts/2", "ann@pts/4"}));

    // Reset puts the walk back on the system's file.
    kzLoadSourcesReset();
    EXPECT_STREQ(kzLoadSources.utmpPath, _PATH_UTMPX);
}

// --- this machine ------------------------------------------------------------

std::string shell(const std::string &command)
{
    testutil::RunResult r = testutil::run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
}

// Stops at the first word that is not a number and returns what it has, possibly nothing. Callers
// therefore check the size or use at(), which throws instead of reading past the end.
std::vector<double> numbersOf(const std::string &text)
{
    std::istringstream in(text);
    std::vector<double> values;
    double v;
    while (in >> v)
        values.push_back(v);
    return values;
}

// The fields of the line of `free -m` that begins with 'label'.
std::vector<double> freeLine(const std::string &output, const std::string &label)
{
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(label, 0) == 0)
            return numbersOf(line.substr(label.size()));
    // Does not end the test by itself; the empty result then trips the caller's size assertion
    // before a column is indexed.
    ADD_FAILURE() << "no " << label << " line in: " << output;
    return {};
}

// Parses with stream operators instead of the layer under test, so a parsing error there cannot
// cancel itself out in the comparison.
std::vector<double> loadavgNow()
{
    std::ifstream in("/proc/loadavg");
    double a, b, c;
    in >> a >> b >> c;
    return {a, b, c};
}

// Compares the layer, on its real sources, with the system's own tools, so it needs a mounted
// /proc and commands such as free, who, nproc and getconf. Live values change between two
// readings, hence the brackets and tolerances.
TEST_F(ProcLoadTest, AgreesWithIndependentReadersOnThisMachine)
{
    // Load averages move between two reads: the layer's value lies between
    // a read before and one after, give or take a little.
    std::vector<double> before = loadavgNow();
    kzLoadAvg avg;
    ASSERT_EQ(kzReadLoadavg(&avg), 0);
    std::vector<double> after = loadavgNow();
    // With 0.40 read before and 0.42 after, values from 0.35 to 0.47 pass.
    EXPECT_GE(avg.avg1, std::min(before[0], after[0]) - 0.05);
    EXPECT_LE(avg.avg1, std::max(before[0], after[0]) + 0.05);
    EXPECT_GE(avg.avg15, std::min(before[2], after[2]) - 0.05);
    EXPECT_LE(avg.avg15, std::max(before[2], after[2]) + 0.05);

    kzProcStat st;
    ASSERT_EQ(kzReadProcStat(&st), 0);
    EXPECT_GE(st.procsRunning, 1) << "the reader itself is running";
    EXPECT_GT(st.cpu.user + st.cpu.system + st.cpu.idle, 0u);
    kzVmCounters vm;
    EXPECT_EQ(kzReadVmstat(&vm), 0);

    // Memory moves while other work runs: allow 5% of the memory or 256 MB.
    kzMemInfo mem;
    ASSERT_EQ(kzReadMeminfo(&mem), 0);
    std::string free = shell("free -m");
    std::vector<double> memLine = freeLine(free, "Mem:");
    std::vector<double> swapLine = freeLine(free, "Swap:");
    // The memory columns are total, used, free, shared, buff/cache and available, so index 5 is
    // the available memory; in the swap line index 2 is the free swap.
    ASSERT_GE(memLine.size(), 6u);
    ASSERT_GE(swapLine.size(), 3u);
    double slack = std::max(256.0, 0.05 * memLine[0]);
    EXPECT_NEAR(kzMemTotalMb(&mem), memLine[0], 1.0);
    // Memory and swap totals are each converted to whole megabytes on both sides, so the tolerance
    // is twice that of a single total.
    EXPECT_NEAR(kzMaxSwapMb(&mem), swapLine[0] + memLine[0], 2.0);
    EXPECT_NEAR(kzMemMb(&mem), memLine[5], slack);
    EXPECT_NEAR(kzSwapMb(&mem), swapLine[2] + memLine[5], slack);

    // /tmp: fundamental block size, blocks, blocks available.
    kzFsSpace tmp;
    ASSERT_EQ(kzReadTmpSpace(&tmp), 0);
    std::vector<double> fs = numbersOf(shell("stat -f -c '%S %b %a' /tmp"));
    ASSERT_EQ(fs.size(), 3u);
    EXPECT_NEAR(tmp.totalMb, fs[1] * fs[0] / 1048576, 1.0);
    EXPECT_NEAR(tmp.availMb, fs[2] * fs[0] / 1048576, std::max(256.0, 0.01 * tmp.totalMb));

    // Sessions: who lists one line per session.
    double whoBefore = numbersOf(shell("who | wc -l")).at(0);
    std::vector<std::string> seen;
    int sessions = kzWalkLogins(collect, &seen);
    double whoAfter = numbersOf(shell("who | wc -l")).at(0);
    // One session of slack on either side covers a login or logout that falls between the three
    // counts.
    EXPECT_GE(sessions, std::min(whoBefore, whoAfter) - 1);
    EXPECT_LE(sessions, std::max(whoBefore, whoAfter) + 1);
    EXPECT_EQ(sessions, (int)seen.size());

    // Online processors: no fewer than this process may use, no more than
    // the machine has.
    double usable = numbersOf(shell("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc")).at(0);
    double installed = numbersOf(shell("nproc --all")).at(0);
    int online = kzOnlineCpus();
    EXPECT_GE(online, usable);
    EXPECT_LE(online, installed);
    // /proc/stat lists the online processors, so its numbered cpu lines must agree with the count
    // from sysconf().
    EXPECT_EQ(st.ncpuLines, online);
    EXPECT_EQ(kzClockTicks(), (long)numbersOf(shell("getconf CLK_TCK")).at(0));
}

}  // namespace
