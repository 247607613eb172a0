// Log output: destinations, line layout, masks, repeat suppression, the
// log file's safety checks, debug classes and argument vectors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"

using namespace testutil;

namespace {

// Drives the logger through its library calls and compares what reaches disk or standard error,
// text for text, with lines built from a clock the tests control. The clock is this variable: the
// fixture hooks it into kzSys.time, so a test moves time by assigning it and can predict the
// stamps. A typical test opens the log, writes messages, then reads the file back and checks the
// destination, path or mask the logger reports. Destination, mask, repeat count, kzerrno and
// catalogue flags are process-wide, so the order of calls inside a test matters and the fixture
// resets the library before and after it.
time_t fakeNow;

// Has the shape of time(): the value goes to the pointer, when there is one, and is returned as
// well, so callers of either style see the same clock.
time_t fakeTime(time_t *out)
{
    if (out != nullptr)
        *out = fakeNow;
    return fakeNow;
}

// Takes calendar values as people write them and shifts them to struct tm's bases: 2023, 3 becomes
// tm_year 123, tm_mon 2. The result depends on the process's time zone, as does the ctime() text
// it is compared with.
time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime work out daylight saving itself; the zero left by the
    // initialiser would claim standard time and could shift a summer date by an hour.
    t.tm_isdst = -1;
    return mktime(&t);
}

// The newline is dropped and a final one adds no empty entry, so "a\nb\n" gives two lines and
// empty text gives none. A missing newline at the very end therefore goes unnoticed.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Each test logs into its own scratch directory with an identity of its
// own process, so that the /tmp fallback file is this run's alone.
class SyslogTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string ident;
    // Last part of the log file names; it has to match the host name the logger itself puts there,
    // or the path checks fail.
    std::string host;
    time_t t0 = 0;

    void SetUp() override
    {
        // Messages start out without a catalogue. The catalogue test clears the first flag before
        // it calls _i18n_init and puts both back afterwards.
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        // The 5th: a kind-2 stamp pads the day with a blank.
        t0 = localTime(2023, 3, 5, 7, 8, 9);
        fakeNow = t0;
        kzResetLibState();
        // Comes after the reset, so that a reset touching the hooks cannot undo it.
        kzSys.time = fakeTime;
        // Identities are cut at nine characters. The modulus leaves at most seven digits, so with
        // "lt" the name just fits and the paths built below stay equal to the logger's.
        ident = "lt" + std::to_string(getpid() % 10000000);
        const char *name = kz_getmyhostname();
        host = name != nullptr ? name : "unknown";
        // The tests of one process share this name, so a leftover fallback file would add lines to
        // the next test's expectations.
        unlink(tmpPath().c_str());
    }
    void TearDown() override
    {
        // Moves the logger to standard error before the fallback file is removed; with a file
        // destination a later message would create the file again.
        kz_openlog(ident.c_str(), nullptr, 1, nullptr);
        kzResetLibState();
        unlink(tmpPath().c_str());
    }

    // An empty id stands for the fixture's own identity; "dok" gives dok.log.<host> in the scratch
    // directory.
    std::string logPath(const std::string &id = "") const
    {
        return dir.file((id.empty() ? ident : id) + ".log." + host);
    }
    std::string tmpPath() const { return "/tmp/" + ident + ".log." + host; }
    // ctime() yields "Sun Mar  5 07:08:09 2023\n". Skipping four characters drops the weekday, and
    // taking twenty stops just before the newline.
    static std::string stamp(time_t t)
    {
        std::string text = ctime(&t);
        return text.substr(4, 20);
    }
    // The start shared by ordinary, errlog and repeat-count lines. The level is left to the caller
    // because the latter two have none.
    static std::string prefix(time_t t) { return stamp(t) + " " + std::to_string(getpid()) + " "; }

    // A fatal assertion in here ends just this helper, not the test that called it, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop as well. The default mask lets levels 0 to 10
    // through.
    void openFile(const char *mask = "LOG_DEBUG3")
    {
        kz_openlog(ident.c_str(), dir.path.c_str(), 0, mask);
        ASSERT_EQ(kzLogDest(), LOG_DEST_FILE);
        ASSERT_EQ(std::string(kzLogFile()), logPath());
    }
    std::vector<std::string> fileLines(const std::string &path = "") const
    {
        return splitLines(readFile(path.empty() ? logPath() : path));
    }
};

TEST_F(SyslogTest, FileLinesHaveStampPidLevelReleaseMessage)
{
    ASSERT_NO_FATAL_FAILURE(openFile());
    kz_syslog(LOG_ERR, "hello %d %s", 5, "x");
    fakeNow = t0 + 1;
    kz_syslog(LOG_DEBUG3, "deep");
    fakeNow = t0 + 2;
    // An empty text still produces a line, ending in the blank that follows the release.
    kz_syslog(LOG_EMERG, "%s", "");

    std::vector<std::string> expected = {
        prefix(t0) + "3 3.2.4 hello 5 x",
        prefix(t0 + 1) + "10 3.2.4 deep",
        prefix(t0 + 2) + "0 3.2.4 ",
    };
    EXPECT_EQ(fileLines(), expected);
    // Checks the helper against a fixed text; otherwise the helper and the logger could be wrong
    // in the same way and still agree. Note the two blanks before the 5.
    EXPECT_EQ(stamp(t0), "Mar  5 07:08:09 2023");
}

TEST_F(SyslogTest, ErrlogLinesCarryNoLevel)
{
    std::string path = dir.file("errlog");
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    kz_errlog(fp, "plain %d", 7);
    // A null stream is accepted and the message is simply dropped; the file below holds one line.
    kz_errlog(nullptr, "no stream, no crash");
    // Closing flushes the stream's buffer, so the text is on disk before it is read back.
    fclose(fp);
    EXPECT_EQ(fileLines(path), std::vector<std::string>{prefix(t0) + "3.2.4 plain 7"});
}

TEST_F(SyslogTest, StandardErrorModeWritesLinesAndDropsMaskedLevels)
{
    ::testing::internal::CaptureStderr();
    // The third argument selects standard error and wins over the directory given with it. Mask
    // 0xf covers levels 0 to 3, so LOG_WARNING, level 4, is dropped.
    kz_openlog(ident.c_str(), dir.path.c_str(), 1, "LOG_ERR");
    kz_syslog(LOG_WARNING, "dropped");
    kz_syslog(LOG_ERR, "kept %s", "here");
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kzLogDest(), LOG_DEST_STDERR);
    EXPECT_EQ(out, prefix(t0) + "3 3.2.4 kept here\n");
    EXPECT_FALSE(fileExists(logPath())) << "no log file in standard-error mode";

    // The unknown-mask warning is not written in this mode.
    ::testing::internal::CaptureStderr();
    kz_openlog(ident.c_str(), nullptr, 1, "LOG_FOO");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(kzLogMask(), 0x7f);
}

TEST_F(SyslogTest, MaskByName)
{
    struct Case {
        const char *name;
        int mask;
        const char *warning;   // null: none
    };
    // A mask has one bit for the named level and one for every more severe level below it: LOG_ERR
    // is 3, giving bits 0 to 3, 0xf; LOG_DEBUG3 is 10, giving 0x7ff. Names are case-sensitive. A
    // null name takes the default silently, while an empty one counts as unknown and is warned
    // about.
    const Case cases[] = {
        {"LOG_EMERG", 0x1, nullptr},
        {"LOG_ALERT", 0x3, nullptr},
        {"LOG_CRIT", 0x7, nullptr},
        {"LOG_ERR", 0xf, nullptr},
        {"LOG_WARNING", 0x1f, nullptr},
        {"LOG_NOTICE", 0x3f, nullptr},
        {"LOG_INFO", 0x7f, nullptr},
        {"LOG_DEBUG", 0xff, nullptr},
        {"LOG_DEBUG1", 0x1ff, nullptr},
        {"LOG_DEBUG2", 0x3ff, nullptr},
        {"LOG_DEBUG3", 0x7ff, nullptr},
        {nullptr, 0x7f, nullptr},
        {"LOG_FOO", 0x7f, "Invalid log mask LOG_FOO defined, default to LOG_INFO"},
        {"log_err", 0x7f, "Invalid log mask log_err defined, default to LOG_INFO"},
        {"", 0x7f, "Invalid log mask  defined, default to LOG_INFO"},
    };
    for (const Case &c : cases) {
        // A non-null start value shows that getLogMask clears the pointer itself when there is
        // nothing to warn about.
        const char *warning = "not reset";
        EXPECT_EQ(getLogMask(&warning, c.name), c.mask) << (c.name ? c.name : "(null)");
        if (c.warning == nullptr) {
            EXPECT_EQ(warning, nullptr) << c.name;
        } else {
            EXPECT_STREQ(warning, c.warning);
        }
    }
}

TEST_F(SyslogTest, FileModeMaskFiltersLevels)
{
    // Levels 4 and 10 lie outside mask 0xf and leave no trace; level 3 is inside and is written.
    ASSERT_NO_FATAL_FAILURE(openFile("LOG_ERR"));
    kz_syslog(LOG_WARNING, "dropped");
    kz_syslog(LOG_DEBUG3, "dropped too");
    kz_syslog(LOG_ERR, "kept");
    EXPECT_EQ(fileLines(), std::vector<std::string>{prefix(t0) + "3 3.2.4 kept"});
}

TEST_F(SyslogTest, UnknownMaskIsWarnedInTheFileAndInfoApplies)
{
    // Opening the log writes the warning itself, at level 3, so it precedes the test's own
    // messages. The default 0x7f ends at LOG_INFO, level 6, and shuts out LOG_DEBUG, level 7.
    ASSERT_NO_FATAL_FAILURE(openFile("LOG_FOO"));
    EXPECT_EQ(kzLogMask(), 0x7f);
    kz_syslog(LOG_DEBUG, "dropped");
    kz_syslog(LOG_INFO, "kept");
    std::vector<std::string> expected = {
        prefix(t0) + "3 3.2.4 Invalid log mask LOG_FOO defined, default to LOG_INFO",
        prefix(t0) + "6 3.2.4 kept",
    };
    EXPECT_EQ(fileLines(), expected);
}

TEST_F(SyslogTest, FileIsNeverWritableByOthers)
{
    struct Case {
        std::string id;
        const char *mask;
    };
    const Case cases[] = {
        {"dok", "LOG_INFO"},
        {ident, "LOG_DEBUG"},
        {ident, "LOG_DEBUG3"},
        {ident, "LOG_INFO"},
    };
    // With an empty umask the permission bits come from the logger alone; the old value is kept
    // because the umask belongs to the whole process.
    mode_t oldUmask = umask(0);
    for (const Case &c : cases) {
        std::string path = logPath(c.id);
        writeFile(path, "");
        // The existing file starts writable by everyone, so the 0644 checked below can come only
        // from the logger tightening it on open.
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        kz_openlog(c.id.c_str(), dir.path.c_str(), 0, c.mask);
        ASSERT_EQ(std::string(kzLogFile()), path) << c.id << " " << c.mask;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.id << " " << c.mask;

        // Created again by a message, with no umask to help.
        ASSERT_EQ(unlink(path.c_str()), 0);
        kz_syslog(LOG_ERR, "again");
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // For a newly created file just the write bits of group and others are checked, not the
        // exact mode.
        EXPECT_EQ(st.st_mode & 0022, 0u) << c.id << " " << c.mask;
    }
    umask(oldUmask);
}

TEST_F(SyslogTest, RepeatsWithin600SecondsAreCounted)
{
    // The window is counted from the line that was written, not from the latest repeat: the
    // message at 600 s is written although the one before it is a second old. The 59 repeats from
    // the loop and the one at 599 s make 60, and the count line carries the time of the last
    // repeat.
    ASSERT_NO_FATAL_FAILURE(openFile());
    kz_syslog(LOG_ERR, "same %d", 1);
    // Every 10 s, alternating levels: the level does not make it new.
    for (int k = 1; k <= 59; k++) {
        fakeNow = t0 + 10 * k;
        kz_syslog(k % 2 ? LOG_WARNING : LOG_ERR, "same %d", 1);
    }
    fakeNow = t0 + 599;
    // Same text from a different format string: the comparison is made on the finished message.
    kz_syslog(LOG_INFO, "same 1");
    EXPECT_EQ(fileLines().size(), 1u) << "repeats are not written";

    fakeNow = t0 + 600;
    kz_syslog(LOG_ERR, "same 1");
    std::vector<std::string> expected = {
        prefix(t0) + "3 3.2.4 same 1",
        prefix(t0 + 599) + "Last message repeated 60 times",
        prefix(t0 + 600) + "3 3.2.4 same 1",
    };
    EXPECT_EQ(fileLines(), expected);
}

TEST_F(SyslogTest, CountIsWrittenBeforeTheNextWrittenLine)
{
    // The pending count goes out ahead of "b", stamped with the time of the repeat, t0 + 1. The
    // "a" after it is written in full because a message is compared with the one just before it,
    // not with older ones.
    ASSERT_NO_FATAL_FAILURE(openFile());
    kz_syslog(LOG_ERR, "a");
    fakeNow = t0 + 1;
    kz_syslog(LOG_ERR, "a");
    fakeNow = t0 + 2;
    kz_syslog(LOG_ERR, "b");
    fakeNow = t0 + 3;
    kz_syslog(LOG_ERR, "a");
    // A clock set back opens no repeat window.
    fakeNow = t0 - 100;
    kz_syslog(LOG_ERR, "a");
    std::vector<std::string> expected = {
        prefix(t0) + "3 3.2.4 a",
        prefix(t0 + 1) + "Last message repeated 1 times",
        prefix(t0 + 2) + "3 3.2.4 b",
        prefix(t0 + 3) + "3 3.2.4 a",
        prefix(t0 - 100) + "3 3.2.4 a",
    };
    EXPECT_EQ(fileLines(), expected);
}

TEST_F(SyslogTest, LogClassWordsAndTimingLevel)
{
    struct Case {
        const char *classes;
        const char *timing;
        int logclass;
        int timinglevel;
    };
    // Words are split at blanks and tabs and their bits are combined, so LC_COMM (0x8) with
    // LC_TRACE (0x4) gives 0xc and a doubled word changes nothing. Unknown or lower-case words add
    // no bits. The timing text must be a whole integer, sign allowed: "12abc" and "2.5" both give
    // 0.
    const Case cases[] = {
        {"LC_COMM LC_TRACE", nullptr, 0xc, 0},
        {"LC_COMM LC_BOGUS", "3", 0x8, 3},
        {nullptr, "x1", 0, 0},
        {"", "", 0, 0},
        {" LC_SCHED\tLC_PERFM  LC_EVOQ ", "-2", LC_SCHED | LC_PERFM | LC_EVOQ, -2},
        {"lc_comm", "12abc", 0, 0},
        {"LC_ZEK LC_ZEK", "2.5", LC_ZEK, 0},
    };
    for (const Case &c : cases) {
        // Values no case expects, so a call that left either global unassigned would show up, for
        // null and empty input too.
        logclass = 0x7fffffff;
        timinglevel = 99;
        EXPECT_EQ(getLogClass_(c.classes, c.timing), 0);
        EXPECT_EQ(logclass, c.logclass) << (c.classes ? c.classes : "(null)");
        EXPECT_EQ(timinglevel, c.timinglevel) << (c.timing ? c.timing : "(null)");
    }
}

TEST_F(SyslogTest, RemovedFileIsCreatedAgain)
{
    ASSERT_NO_FATAL_FAILURE(openFile());
    kz_syslog(LOG_ERR, "one");
    // The logger notices the missing name at the next message and creates the file within that
    // same call: "two" is kept, while "one" went with the removed file.
    ASSERT_EQ(unlink(logPath().c_str()), 0);
    fakeNow = t0 + 1;
    kz_syslog(LOG_ERR, "two");
    EXPECT_EQ(kzLogDest(), LOG_DEST_FILE);
    EXPECT_EQ(fileLines(), std::vector<std::string>{prefix(t0 + 1) + "3 3.2.4 two"});
}

TEST_F(SyslogTest, SymlinkAtTheLogPathIsNotFollowed)
{
    std::string target = dir.file("target");
    writeFile(target, "keep\n");
    // The link has to stand before the log is opened; this covers the check at opening, where a
    // refused path leads to the fallback rather than straight to the system log.
    ASSERT_EQ(symlink(target.c_str(), logPath().c_str()), 0);

    kz_openlog(ident.c_str(), dir.path.c_str(), 0, "LOG_INFO");
    EXPECT_EQ(kzLogDest(), LOG_DEST_FILE);
    EXPECT_EQ(std::string(kzLogFile()), tmpPath()) << "the fallback in /tmp";
    kz_syslog(LOG_ERR, "to the fallback");
    EXPECT_EQ(readFile(target), "keep\n");
    EXPECT_EQ(fileLines(tmpPath()), std::vector<std::string>{prefix(t0) + "3 3.2.4 to the fallback"});

    // With a link at the fallback too: the system log.
    ASSERT_EQ(unlink(tmpPath().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), tmpPath().c_str()), 0);
    kz_openlog(ident.c_str(), dir.path.c_str(), 0, "LOG_INFO");
    EXPECT_EQ(kzLogDest(), LOG_DEST_SYSLOG);
    // With both places refused at opening no path is kept, unlike a file that turns bad while in
    // use.
    EXPECT_STREQ(kzLogFile(), "");
    kz_syslog(LOG_ERR, "to the system log");
    EXPECT_EQ(readFile(target), "keep\n");
}

TEST_F(SyslogTest, SymlinkPlantedWhileRunningSendsToSystemLogUntilRemoved)
{
    std::string target = dir.file("target");
    writeFile(target, "keep\n");
    ASSERT_NO_FATAL_FAILURE(openFile());
    kz_syslog(LOG_ERR, "one");
    // Swaps the open log for a link between two messages. In this state the logger does not turn
    // to /tmp: it keeps the path, sends "two" to the system log and tries the file again at the
    // next message.
    ASSERT_EQ(unlink(logPath().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), logPath().c_str()), 0);

    fakeNow = t0 + 1;
    kz_syslog(LOG_ERR, "two");
    EXPECT_EQ(kzLogDest(), LOG_DEST_SYSLOG);
    EXPECT_EQ(std::string(kzLogFile()), logPath()) << "the file is tried again";
    EXPECT_EQ(readFile(target), "keep\n");

    ASSERT_EQ(unlink(logPath().c_str()), 0);
    fakeNow = t0 + 2;
    kz_syslog(LOG_ERR, "three");
    EXPECT_EQ(kzLogDest(), LOG_DEST_FILE);
    EXPECT_EQ(fileLines(), std::vector<std::string>{prefix(t0 + 2) + "3 3.2.4 three"});
}

TEST_F(SyslogTest, HardLinkAtTheLogPathIsRefused)
{
    // Another file of the same owner, reached through a second name: it
    // keeps its mode and its contents.
    std::string target = dir.file("target");
    // Mode 0600 differs from the 0644 the logger gives a file it accepts, so the mode check
    // further down would reveal a change made through the second name.
    writeFile(target, "keep\n", 0600);
    ASSERT_EQ(link(target.c_str(), logPath().c_str()), 0);

    kz_openlog(ident.c_str(), dir.path.c_str(), 0, "LOG_INFO");
    EXPECT_EQ(kzLogDest(), LOG_DEST_FILE);
    EXPECT_EQ(std::string(kzLogFile()), tmpPath()) << "the fallback in /tmp";
    kz_syslog(LOG_ERR, "to the fallback");
    EXPECT_EQ(fileLines(tmpPath()), std::vector<std::string>{prefix(t0) + "3 3.2.4 to the fallback"});

    // A link planted at the file in use sends the lines to the system log
    // until it is gone.
    ASSERT_EQ(unlink(tmpPath().c_str()), 0);
    ASSERT_EQ(link(target.c_str(), tmpPath().c_str()), 0);
    fakeNow = t0 + 1;
    kz_syslog(LOG_ERR, "to the system log");
    EXPECT_EQ(kzLogDest(), LOG_DEST_SYSLOG);
    EXPECT_EQ(std::string(kzLogFile()), tmpPath()) << "the file is tried again";

    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(target), "keep\n");

    ASSERT_EQ(unlink(tmpPath().c_str()), 0);
    fakeNow = t0 + 2;
    kz_syslog(LOG_ERR, "back in the file");
    EXPECT_EQ(kzLogDest(), LOG_DEST_FILE);
    EXPECT_EQ(fileLines(tmpPath()), std::vector<std::string>{prefix(t0 + 2) + "3 3.2.4 back in the file"});
}

TEST_F(SyslogTest, NonRegularOrForeignFileIsRefused)
{
    struct Case {
        const char *what;
        bool needsRoot;
        std::function<bool(const std::string &)> plant;
    };
    // Each plant function puts an unsuitable object at the log path and returns false if it could
    // not.
    const Case cases[] = {
        // Opening a FIFO without a reader must not hang the daemon.
        {"fifo", false, [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"directory", false, [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }},
        {"other user's file", true,
         [](const std::string &p) {
             writeFile(p, "theirs\n");
             return chown(p.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case &c : cases) {
        // Giving a file to another user takes root, so this case is passed over in an ordinary
        // run.
        if (c.needsRoot && geteuid() != 0)
            continue;
        // Clears what the previous round planted; unlink() would not do, since that may be a
        // directory.
        std::filesystem::remove_all(logPath());
        ASSERT_TRUE(c.plant(logPath())) << c.what;
        kz_openlog(ident.c_str(), dir.path.c_str(), 0, "LOG_INFO");
        EXPECT_EQ(std::string(kzLogFile()), tmpPath()) << c.what;
        kz_syslog(LOG_ERR, "elsewhere");
        EXPECT_EQ(kzLogDest(), LOG_DEST_FILE) << c.what;
        EXPECT_EQ(fileLines(tmpPath()), std::vector<std::string>{prefix(t0) + "3 3.2.4 elsewhere"})
            << c.what;
        // The foreign file is the one case with contents to compare; reading the FIFO here could
        // block.
        if (c.needsRoot) {
            EXPECT_EQ(readFile(logPath()), "theirs\n");
        }
        unlink(tmpPath().c_str());
        // The rounds log the same text at the same time, so without this the next one would be
        // counted as a repeat and not written to the new fallback file.
        kzLogResetRepeat();
    }
}

TEST_F(SyslogTest, IdentityMustBeABareName)
{
    // Path separators, the two directory names, blanks, newlines, percent signs, empty and null
    // are refused. Such an identity goes directly to the system log, without a try in /tmp.
    const char *refused[] = {"../x", "a/b", "/abs", ".", "..", "", "x y", "a\nb", "a%sb", nullptr};
    for (const char *id : refused) {
        kz_openlog(id, dir.path.c_str(), 0, "LOG_INFO");
        EXPECT_EQ(kzLogDest(), LOG_DEST_SYSLOG) << (id ? id : "(null)");
        EXPECT_STREQ(kzLogFile(), "") << (id ? id : "(null)");
        kz_syslog(LOG_ERR, "to the system log");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "no path was built from a refused identity";

    struct Case {
        const char *id;
        std::string file;
    };
    // Three dots form an ordinary file name, unlike "." and "..", and are allowed.
    const Case accepted[] = {
        {"v-1_a.b", "v-1_a.b"},
        {"...", "..."},
        {"abcdefghijkl", "abcdefghi"},   // cut at nine characters
    };
    for (const Case &c : accepted) {
        kz_openlog(c.id, dir.path.c_str(), 0, "LOG_INFO");
        EXPECT_EQ(kzLogDest(), LOG_DEST_FILE) << c.id;
        EXPECT_EQ(std::string(kzLogFile()), logPath(c.file)) << c.id;
    }
}

TEST_F(SyslogTest, PercentSignsInTextsAreWrittenLiterally)
{
    // Conversions are expanded once, in the format alone. Text that arrives as an argument is
    // copied as it stands, and "%%m" becomes a literal "%m" instead of an error text.
    ASSERT_NO_FATAL_FAILURE(openFile());
    kz_syslog(LOG_ERR, "%s", "100% %s %n %d");
    fakeNow = t0 + 1;
    kz_syslog(LOG_ERR, "disk 100%% full, %%m stays");
    fakeNow = t0 + 2;
    // Set directly before the call, as %m takes the value current at that moment and the calls in
    // between may change it.
    errno = ENOENT;
    kz_syslog(LOG_ERR, "%s: open(%s) failed, %m.", "fn", "f%d");
    fakeNow = t0 + 3;
    // %M takes its text from kzerrno; for 150 it comes out as "Error 150".
    kzerrno = 150;
    kz_syslog(LOG_ERR, "%s: %M", "fn");
    std::vector<std::string> expected = {
        prefix(t0) + "3 3.2.4 100% %s %n %d",
        prefix(t0 + 1) + "3 3.2.4 disk 100% full, %m stays",
        prefix(t0 + 2) + "3 3.2.4 fn: open(f%d) failed, " + strerror(ENOENT) + ".",
        prefix(t0 + 3) + "3 3.2.4 fn: Error 150",
    };
    EXPECT_EQ(fileLines(), expected);
}

// A catalogue text with conversions in it, put in place of %M, is data.
TEST_F(SyslogTest, CatalogueTextWithPercentInPlaceOfMIsWrittenLiterally)
{
    const char gencat[] = "/usr/bin/gencat";
    if (!fileExists(gencat))
        GTEST_SKIP() << "no gencat";
    // Message 170 of set 23 is the text that %M yields for KZE_CONNECT in the expected line. It
    // carries %s, %n and %d so that a second round of formatting would show.
    writeFile(dir.file("qmx.msg"), "$set 23\n170 refus %s%n%d\n");
    RunResult built = run({gencat, dir.file("qmx.cat"), dir.file("qmx.msg")});
    ASSERT_EQ(built.status, 0) << built.err;
    // The message system replaces %N with the catalogue's name, which lets qmx.cat be found in the
    // scratch directory.
    ScopedEnv nlspath("NLSPATH", (dir.path + "/%N.cat").c_str());
    ScopedEnv lcAll("LC_ALL", "C");
    // SetUp marked the catalogue as initialised; clearing the flag lets _i18n_init load the one
    // just built.
    I18nInitFlag = 0;
    ASSERT_EQ(_i18n_init(1), 0);
    std::string logDir = dir.file("logs");
    ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);

    kz_openlog(ident.c_str(), logDir.c_str(), 0, "LOG_INFO");
    ASSERT_EQ(kzLogDest(), LOG_DEST_FILE);
    kzerrno = KZE_CONNECT;
    // For KZE_CONNECT the text of %M is followed by a colon and the system error, so errno matters
    // here as well.
    errno = ECONNREFUSED;
    kz_syslog(LOG_ERR, "%s: connect(%d) failed, %M.", "fn", 7);
    std::string text = readFile(kzLogFile());
    // Closes the catalogue and restores SetUp's flags, so that TearDown, which opens the log
    // again, runs without it.
    _i18n_end(kz_catd);
    I18nInitFlag = 1;
    I18nRunningFlag = 0;

    // With the catalogue in use the stamp follows "%b %d %T %Y".
    char catStamp[64];
    struct tm local;
    localtime_r(&t0, &local);
    strftime(catStamp, sizeof(catStamp), "%b %d %T %Y", &local);
    EXPECT_EQ(text, std::string(catStamp) + " " + std::to_string(getpid()) +
                        " 3 3.2.4 fn: connect(7) failed, refus %s%n%d: " + strerror(ECONNREFUSED) +
                        ".\n");
}

TEST_F(SyslogTest, LongMessagesAreCutAtTheLineBuffer)
{
    ASSERT_NO_FATAL_FAILURE(openFile());
    std::string longText(6000, 'a');
    kz_syslog(LOG_ERR, "%s", longText.c_str());
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    std::string head = prefix(t0);
    ASSERT_EQ(lines[0].compare(0, head.size(), head), 0);
    // The limit covers what follows the pid, level and release included: "3 3.2.4 " takes 8 of the
    // 4095 characters, so 4087 of the 6000 letters remain.
    EXPECT_EQ(lines[0].size() - head.size(), 4095u);
}

TEST_F(SyslogTest, SystemLogPathKeepsErrnoAndMask)
{
    int savedKzerrno = 42;
    kzerrno = savedKzerrno;
    // File mode without a directory selects the system log. Its output is not read back here, so
    // the test checks side effects: errno and kzerrno keep their values and a negative level does
    // no harm.
    kz_openlog(ident.c_str(), nullptr, 0, "LOG_DEBUG3");
    EXPECT_EQ(kzLogDest(), LOG_DEST_SYSLOG);
    EXPECT_STREQ(kzLogFile(), "");
    EXPECT_EQ(kzerrno, savedKzerrno);

    errno = EPIPE;
    kz_syslog(LOG_DEBUG3, "%s", "a % b %s %n");
    kz_syslog(LOG_ERR, "%s %m %M", "x");
    kz_syslog(-1, "negative level");
    EXPECT_EQ(errno, EPIPE);

    // Returns the mask it replaces: first 0x7ff from LOG_DEBUG3, then the 0xf set here.
    EXPECT_EQ(kz_setlogmask(0xf), 0x7ff);
    EXPECT_EQ(kzLogMask(), 0xf);
    EXPECT_EQ(kz_setlogmask(0x7f), 0xf);
    kz_closelog();
}

TEST_F(SyslogTest, FileOpenKeepsErrnoAndKzerrno)
{
    kzerrno = KZE_CONNECT;
    // Set before the log is opened, so both the opening and the writing must leave it alone; %m
    // below then still reports EAGAIN.
    errno = EAGAIN;
    ASSERT_NO_FATAL_FAILURE(openFile());
    kz_syslog(LOG_ERR, "%m");
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(kzerrno, KZE_CONNECT);
    EXPECT_EQ(fileLines(), std::vector<std::string>{prefix(t0) + "3 3.2.4 " + strerror(EAGAIN)});
}

TEST_F(SyslogTest, ArgvmsgJoinsAndCutsAt127)
{
    std::string a100(100, 'a');
    std::string b50(50, 'b');
    std::string c127(127, 'c');
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Arguments are joined with one blank and cut at 127 characters: 100 letters, a blank and 26
    // of the 50 b's fill it. After 126 characters just the blank fits, after 127 not even that. An
    // empty first argument still gets its blank.
    const Case cases[] = {
        {{}, ""},
        {{"voq"}, "voq"},
        {{"voq", "-2", "-d", "/etc"}, "voq -2 -d /etc"},
        {{a100, b50}, a100 + " " + b50.substr(0, 26)},
        {{c127, "next"}, c127},
        {{std::string(126, 'c'), "next"}, std::string(126, 'c') + " "},
        {{"", "x"}, " x"},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        // argv needs writable strings, so the case's arguments are copied; the vector must not
        // grow once pointers into it are taken.
        std::vector<std::string> copies = c.args;
        for (std::string &s : copies)
            argv.push_back(s.data());
        // The list ends in a null pointer, as main's does; with no arguments that is its whole
        // content.
        argv.push_back(nullptr);
        std::string joined = argvmsg_(argv.data());
        EXPECT_EQ(joined, c.expected);
        EXPECT_LE(joined.size(), 127u);
    }
    EXPECT_STREQ(argvmsg_(nullptr), "");
}

}  // namespace
