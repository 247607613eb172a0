// Process support: detaching, the daemon's directory and siblings, and the
// small utilities of the support library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "intlib/daemon.h"
#include "intlib/misc.h"
#include "intlib/qmxtcl.h"
#include "intlib/timers.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"

namespace {

// Checks the support library against the real process, its files and a forked child, and compares
// results with values worked out independently, such as the canonical path of /proc/self/exe. Much
// of what is tested lives in globals (daemonId, daemon_dir, kzerrno, nextTime), so tests give
// these a known value before a call and look at them after it. The path tests share a fixture that
// resets this state on both sides of each test and points daemon_dir at a scratch directory. The
// last test moves several globals off their initial values and expects one reset to bring them
// back.
std::string testExeDir()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

TEST(DaemonDirTest, SelfExeIsThisTestProgram)
{
    const char *exe = kzSelfExe();
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(std::string(exe), std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(kzSelfExe(), exe);   // kept from the first call
}

// The ID comes from the file name in argv[0], without regard to case and with a suffix such as
// ".new" allowed. The directory does not depend on argv[0]: "../sbin/dok" still gives the
// directory of the running test program.
TEST(DaemonDirTest, DirectoryFromExecutableIdFromArgv0)
{
    struct Case {
        const char *argv0;
        int before;
        int after;
    } cases[] = {
        {"voq", 0, DAEMON_ID_VOQ},
        {"/opt/qmx/bin/VOQ", 0, DAEMON_ID_VOQ},
        {"/opt/qmx/bin/voqd.new", 0, DAEMON_ID_VOQ},
        {"../sbin/dok", 0, DAEMON_ID_DOK},
        {"NodeQD", 0, DAEMON_ID_NODEQD},
        {"./headqd", 0, DAEMON_ID_HEADQD},
        {"/opt/qmx/bin/prog", 0, DAEMON_ID_UNKNOWN},
        {"zek", DAEMON_ID_VOQ_MASTER, DAEMON_ID_VOQ_MASTER},   // stays as it was
        {"/opt/voq/bin/zek", 0, DAEMON_ID_UNKNOWN},             // only the file name counts
        {"/opt/qmx/bin/", 0, DAEMON_ID_UNKNOWN},
    };
    const std::string dir = testExeDir();
    for (const Case &c : cases) {
        // Both globals start from known values, so an untouched one shows: "stale" must be gone
        // after each call, and the starting ID tells "kept" from "set". A name that isn't
        // recognized keeps VOQ_MASTER if that was there before.
        daemonId = c.before;
        strcpy(daemon_dir, "stale");
        saveDaemonDir_(c.argv0);
        EXPECT_EQ(daemonId, c.after) << c.argv0;
        EXPECT_EQ(std::string(daemon_dir), dir) << c.argv0;
    }
    daemonId = DAEMON_ID_UNKNOWN;
    // A null argv[0] leaves the ID alone, and the directory is still found from the executable.
    saveDaemonDir_(nullptr);
    EXPECT_EQ(daemonId, DAEMON_ID_UNKNOWN);
    EXPECT_EQ(std::string(daemon_dir), dir);
}

// daemon_dir pointed at a scratch directory.
struct DaemonPathTest : ::testing::Test {
    testutil::TempDir tmp;
    void SetUp() override
    {
        // The reset comes first because it empties daemon_dir; the other order would lose the
        // scratch directory.
        kzintResetState();
        snprintf(daemon_dir, sizeof daemon_dir, "%s", tmp.path.c_str());
    }
    void TearDown() override { kzintResetState(); }
};

TEST_F(DaemonPathTest, SiblingBesideTheDaemonIsPreferred)
{
    // The execute permission matters here: the next test shows that a file with mode 0644 is
    // passed over.
    testutil::writeFile(tmp.file("zek"), "#!/bin/sh\n", 0755);
    char *p = getDaemonPath_("/zek", "/opt/serverdir");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), tmp.file("zek"));
}

TEST_F(DaemonPathTest, MissingOrNotExecutableFallsBackToServerDir)
{
    testutil::writeFile(tmp.file("plain"), "data", 0644);
    // Two ways to miss: "/zek" does not exist in the scratch directory, and "/plain" exists but
    // can't be executed.
    for (const char *name : {"/zek", "/plain"}) {
        char *p = getDaemonPath_(name, "/opt/serverdir");
        ASSERT_NE(p, nullptr) << name;
        EXPECT_EQ(std::string(p), std::string("/opt/serverdir") + name);   // not checked
    }
}

TEST_F(DaemonPathTest, OverLongPathIsRefusedNotCut)
{
    std::string longDir = "/" + std::string(1100, 'd');
    // Cleared before the call, so that the error checked below must come from this call and not
    // from an earlier one.
    kzerrno = 0;
    EXPECT_EQ(getDaemonPath_("/zek", longDir.c_str()), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);

    // 1023 characters fit the buffer, 1024 do not.
    std::string fits = "/" + std::string(1023 - 1 - 4, 's');
    // One slash, 1018 times 's' and the 4 characters of "/zek" make 1023, which with the
    // terminating null fill 1024 bytes.
    char *p = getDaemonPath_("/zek", fits.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strlen(p), 1023u);
    std::string over = fits + "s";
    kzerrno = 0;
    EXPECT_EQ(getDaemonPath_("/zek", over.c_str()), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);

    // A name too long for the daemon's directory still may not be cut.
    std::string longName = "/" + std::string(1030, 'n');
    kzerrno = 0;
    // Here the directories are short and the name alone is too long: 1031 characters with its
    // slash. The fallback must refuse it as well.
    EXPECT_EQ(getDaemonPath_(longName.c_str(), "/opt/serverdir"), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
}

TEST_F(DaemonPathTest, NullArgumentsAreRefused)
{
    EXPECT_EQ(getDaemonPath_(nullptr, "/opt/serverdir"), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    kzerrno = 0;
    EXPECT_EQ(getDaemonPath_("/zek", nullptr), nullptr);   // needed: nothing beside us
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    testutil::writeFile(tmp.file("zek"), "#!/bin/sh\n", 0755);
    EXPECT_NE(getDaemonPath_("/zek", nullptr), nullptr);   // not needed
}

// Detaches in a child and reports what the detached process sees through a
// pipe, which daemonize_ leaves open.
TEST(DaemonizeTest, DetachedProcessHasNewSessionNullStdioAndRaisedLimits)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Output still buffered at the fork would be copied into the child and could then be printed
    // twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // The code after this call runs in the detached process. The child that the test waits for
        // ends inside the call, so results can't come back through its exit status and go through
        // the pipe instead.
        daemonize_();
        struct stat devNull, st;
        stat("/dev/null", &devNull);
        std::string report;
        // Each check adds one letter, upper case when it holds and lower case when not, so a
        // failure shows by its place in the string. This one holds when the process leads its own
        // session.
        report += getsid(0) == getpid() ? "S" : "s";
        for (int fd = 0; fd < 3; fd++) {
            // Comparing the device number as well as the file type tells /dev/null from another
            // character device, such as a terminal.
            bool isNull = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == devNull.st_rdev;
            report += isNull ? "N" : "n";
        }
        report += (fcntl(0, F_GETFL) & O_ACCMODE) == O_RDWR ? "W" : "w";
        struct rlimit files, core;
        getrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_CORE, &core);
        // "Raised" means that the soft limit has reached the hard one, whatever the hard one is on
        // this machine.
        report += files.rlim_cur == files.rlim_max ? "F" : "f";
        report += core.rlim_cur == core.rlim_max ? "C" : "c";
        if (write(fds[1], report.data(), report.size()) < 0)
            _exit(3);
        // _exit ends the detached copy at once, without exit handlers and without going on to the
        // remaining tests.
        _exit(0);
    }
    // The test's own write end has to be closed, or the read loop below would wait for an end of
    // file that can't come.
    close(fds[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);   // the parent of the detach exits 0

    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)   // EOF when the detached one ends
        got.append(buf, (size_t)n);
    close(fds[0]);
    EXPECT_EQ(got, "SNNNWFC");
}

// Copies the vector up to its terminating null entry. A null vector gives an empty list.
std::vector<std::string> argsOf(char **vec)
{
    std::vector<std::string> out;
    for (char **p = vec; p && *p; p++)
        out.push_back(*p);
    return out;
}

TEST(CommandArgsTest, SplitsWithQuotesAndBackslashes)
{
    using V = std::vector<std::string>;
    // The expected vector starts with the command, unless that is null, and goes on with the words
    // of the text. In the first case the quotes keep "b c" together and the backslash does the
    // same for "d e". An empty pair of quotes standing alone makes an empty argument, while in x''
    // it adds nothing. An unclosed quote runs to the end of the text, and a lone backslash at the
    // end is dropped.
    struct Case {
        const char *command;
        const char *text;
        V expected;
    } cases[] = {
        {"prog", "  -a 'b c'  d\\ e \"x'y\"", {"prog", "-a", "b c", "d e", "x'y"}},
        {"prog", nullptr, {"prog"}},
        {"prog", "", {"prog"}},
        {"prog", " \t ", {"prog"}},
        {nullptr, "a\tb", {"a", "b"}},
        {"p", "'a\\b'", {"p", "a\\b"}},             // kept inside single quotes
        {"p", "\"a\\\"b\"", {"p", "a\"b"}},         // escapes inside double quotes
        {"p", "\"it's\" 'say \"hi\"'", {"p", "it's", "say \"hi\""}},
        {"p", "x'' '' y", {"p", "x", "", "y"}},
        {"p", "tail\\", {"p", "tail"}},
        {"p", "a\\\\b", {"p", "a\\b"}},
        {"p", "pre'fix suf'fix end ", {"p", "prefix suffix", "end"}},
        {"p", "'open quote", {"p", "open quote"}},
    };
    for (const Case &c : cases) {
        // parseCommandArgs takes writable text, so it gets copies. They outlive the comparison
        // below, in case the vector's entries point into them.
        std::string store = c.text ? c.text : "";
        char *text = c.text ? store.data() : nullptr;
        std::string cmd = c.command ? c.command : "";
        char **vec = parseCommandArgs(c.command ? cmd.data() : nullptr, text);
        ASSERT_NE(vec, nullptr) << (c.text ? c.text : "(null)");
        EXPECT_EQ(argsOf(vec), c.expected) << (c.text ? c.text : "(null)");
        free(vec);
    }
}

TEST(CommandArgsTest, VectorGrowsPastItsFirstTenEntries)
{
    std::string text;
    std::vector<std::string> expected = {"cmd"};
    for (int i = 0; i < 45; i++) {
        text += " w" + std::to_string(i);
        expected.push_back("w" + std::to_string(i));
    }
    std::string cmd = "cmd";
    char **vec = parseCommandArgs(cmd.data(), text.data());
    ASSERT_NE(vec, nullptr);
    EXPECT_EQ(argsOf(vec), expected);
    // The command and 45 words fill entries 0 to 46 - 1, so entry 46 has to be the terminating
    // null.
    EXPECT_EQ(vec[46], nullptr);
    free(vec);
}

TEST(UtilityTest, PutMaskLevelNamesDebugLevels)
{
    struct Case {
        int level;
        const char *text;   // null: unchanged
    } cases[] = {
        {0, "LOG_DEBUG"}, {1, "LOG_DEBUG1"}, {2, "LOG_DEBUG2"}, {3, "LOG_DEBUG3"},
        {4, nullptr},     {-1, nullptr},
    };
    for (const Case &c : cases) {
        // The text must be heap memory: putMaskLevel can put another string in its place, and the
        // test frees whatever is there afterwards.
        char *text = strdup("LOG_WARNING");
        EXPECT_EQ(putMaskLevel(c.level, &text), c.level);
        EXPECT_STREQ(text, c.text ? c.text : "LOG_WARNING") << c.level;
        free(text);
    }
    // A null text is a valid start too; the name is then allocated afresh.
    char *none = nullptr;
    putMaskLevel(2, &none);
    EXPECT_STREQ(none, "LOG_DEBUG2");
    free(none);
}

TEST(UtilityTest, FcloseupClosesOnceAndReportsNullStream)
{
    FILE *fp = nullptr;
    kzerrno = 0;
    // The return value is 0 for a null stream as well as for a successful close, so kzerrno is
    // what tells them apart.
    EXPECT_EQ(FCLOSEUP(&fp), 0);
    EXPECT_EQ(kzerrno, KZE_NOT_OPEN);
    kzerrno = 0;
    EXPECT_EQ(FCLOSEUP(nullptr), 0);
    EXPECT_EQ(kzerrno, KZE_NOT_OPEN);

    fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    kzerrno = 0;
    EXPECT_EQ(FCLOSEUP(&fp), 0);
    // Setting the caller's pointer to null is what turns a second close into the "not open" case
    // instead of a double fclose.
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(kzerrno, 0);
    EXPECT_EQ(FCLOSEUP(&fp), 0);   // the second close is harmless
    EXPECT_EQ(kzerrno, KZE_NOT_OPEN);
}

TEST(UtilityTest, MatchNameStopsAtBracketAndStar)
{
    // A bracket ends the comparison on both sides, so the numbers in it don't count: "hostA[1-3]"
    // matches "hostA[9]". A star accepts whatever follows, and pattern text after it is not
    // compared: "h*x" matches "hzzz". Null on either side is no match.
    struct Case {
        const char *pattern;
        const char *name;
        int expected;
    } cases[] = {
        {"hostA", "hostA", 1},     {"hostA", "hostA[2]", 1},  {"hostA", "hostAB", 0},
        {"hostA", "host", 0},      {"host*", "hostXYZ", 1},   {"host*", "host", 1},
        {"host*", "hos", 0},       {"*", "", 1},              {"h*x", "hzzz", 1},
        {"hostA[1-3]", "hostA", 1}, {"hostA[1-3]", "hostA[9]", 1}, {"hostA", "host[A", 0},
        {"", "", 1},               {"", "x", 0},              {nullptr, "x", 0},
        {"x", nullptr, 0},         {"Host", "host", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matchName(c.pattern, c.name), c.expected)
            << (c.pattern ? c.pattern : "(null)") << " / " << (c.name ? c.name : "(null)");
}

TEST(UtilityTest, SmallHelpers)
{
    // A count of zero gives null, not a block of no bytes. The next request, 4 times 8, gives the
    // 32 zero bytes checked below.
    EXPECT_EQ(safe_calloc(0, 16), nullptr);
    unsigned char *p = static_cast<unsigned char *>(safe_calloc(4, 8));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(p[i], 0);
    free(p);

    char name[] = "evoq";
    // This compares pointers: a name without a slash comes back as the same address, not as a
    // copy.
    EXPECT_EQ(getExeFileName(name), name);

    EXPECT_EQ(kzStrlen(nullptr), 0u);
    EXPECT_EQ(kzStrlen(""), 0u);
    EXPECT_EQ(kzStrlen("voq"), 3u);
}

TEST(UtilityTest, HostValueIsTheNameSumModulo256)
{
    const char *host = kz_getmyhostname();
    // The value expected when the host has no name to sum.
    int expected = 50;
    if (host) {
        unsigned sum = 0;
        // Bytes are added as unsigned, so a character above 127 can't lower the sum. For example,
        // "abc" gives 97 + 98 + 99 = 294, and 294 modulo 256 is 38.
        for (const char *c = host; *c; c++)
            sum += (unsigned char)*c;
        expected = (int)(sum % 256);
    }
    int v = hostValue();
    EXPECT_EQ(v, expected);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 255);
}

// Stands in for time() with the same contract: the result is returned and also stored when the
// pointer isn't null.
time_t fixedNow(time_t *out)
{
    const time_t now = 2000000000;
    if (out)
        *out = now;
    return now;
}

TEST(UtilityTest, BootTimeFromTheUptimeProgram)
{
    bool haveUptime = false;
    for (const char *p : {"/usr/bin/uptime", "/usr/ucb/uptime", "/bin/uptime", "/usr/bsd/uptime",
                          "/local/bin/uptime"})
        haveUptime = haveUptime || access(p, X_OK) == 0;
    if (!haveUptime)
        GTEST_SKIP() << "no uptime program here";

    // A marked value lets the last check of this test see whether getBootTime left the variable as
    // it found it.
    testutil::ScopedEnv ifs("IFS", "x");
    kzSys.time = fixedNow;
    time_t boot = 0;
    int r = getBootTime(&boot);
    // Done before the assertion, because a failed ASSERT leaves the test and the fixed clock would
    // stay in place.
    kzResetSeams();
    ASSERT_EQ(r, 0);
    // The program prints minutes; the kernel's count must agree to them.
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    // With the clock fixed, 2000000000 minus the boot time is the uptime in seconds. Two minutes
    // of slack cover the rounding.
    EXPECT_NEAR((double)(fixedNow(nullptr) - boot), up, 120.0);
    EXPECT_STREQ(getenv("IFS"), "x");   // restored
}

}  // namespace

TEST(ResetTest, IntlibStateResetsToAFreshProcess)
{
    struct timeval deadline;
    setTimer(&deadline, 1000);
    // Makes sure that the timer really moved nextTime; otherwise the check after the reset would
    // prove nothing.
    ASSERT_NE(nextTime.tv_sec, 2147483647);
    tclCompileSelect_ = 0;
    snprintf(daemon_dir, sizeof daemon_dir, "%s", "/opt/voq/bin");
    logclass = LC_TRACE;
    kzintResetState();
    EXPECT_EQ(nextTime.tv_sec, 2147483647);
    EXPECT_EQ(nextTime.tv_usec, 999999);
    EXPECT_EQ(tclCompileSelect_, 1);
    EXPECT_STREQ(daemon_dir, "");
    EXPECT_EQ(logclass, 0);   // and the base library's state with it
}
