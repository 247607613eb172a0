// Library utilities and the operating-system layer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/sock.h"
#include "lib/syslog.h"
#include "testutil.h"

namespace {

// The bounds are not symmetric: 2147483647 is accepted, but the lowest value accepted is
// -2147483646. A leading blank or plus sign is allowed, while anything after the digits, even a
// blank, refuses the text.
TEST(NumberTest, IsintAcceptsWholeDecimalIntegersInRange)
{
    struct Case {
        const char *text;
        int expected;
    } cases[] = {
        {"2147483647", 1},  {"-2147483647", 0}, {"-2147483648", 0}, {"-2147483646", 1},
        {"2147483648", 0},  {"12a", 0},         {" 7", 1},          {"7 ", 0},
        {"", 0},            {nullptr, 0},       {"+5", 1},          {"-", 0},
        {"0", 1},           {"99999999999999999999999", 0},         {"1.0", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isint_(c.text), c.expected) << (c.text ? c.text : "(null)");
}

// The C conversion functions set errno on overflow and do not clear it on success. A check that
// relies on errno must reset it before converting, or an old ERANGE would refuse 5.
TEST(NumberTest, LeftoverRangeErrorDoesNotRefuseTheNextValue)
{
    errno = ERANGE;
    EXPECT_EQ(isint_("5"), 1);
    errno = ERANGE;
    EXPECT_EQ(isanumber_("5.5"), 1);
}

// 1e39 fits a double but not a float, so it is refused; 1e400 overflows even the double. The
// largest float is accepted as a positive number, yet its negative is refused, so the lower bound
// is exclusive. Texts that convert to nan or infinity are not numbers here.
TEST(NumberTest, IsanumberAcceptsSinglePrecisionRange)
{
    struct Case {
        const char *text;
        int expected;
    } cases[] = {
        {"1e39", 0},     {"3.5", 1},   {"-1e39", 0},  {"3.4028234663852886e+38", 1},
        {"-3.4028234663852886e+38", 0}, {"1e400", 0}, {"nan", 0},  {"inf", 0},
        {"-2", 1},       {"1.5x", 0},  {"", 0},       {nullptr, 0}, {" .5", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isanumber_(c.text), c.expected) << (c.text ? c.text : "(null)");
}

// The result is a fresh allocation even for null, so the caller can treat it as text and must free
// it in both cases.
TEST(StringTest, PutstrCopiesAndTurnsNullIntoEmpty)
{
    char *empty = putstr_(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);

    const char text[] = "hostA";
    char *copy = putstr_(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "hostA");
    free(copy);
}

TEST(StringTest, LowerReallocAndEnvironment)
{
    // The last byte lies outside ASCII and is negative where char is signed. It has to come
    // through unchanged while the letters before it are lowered in place.
    char text[] = "MiXeD-Case\xc3";
    EXPECT_EQ(strToLower_(text), text);
    EXPECT_STREQ(text, "mixed-case\xc3");
    EXPECT_EQ(strToLower_(nullptr), nullptr);

    // A null pointer makes this a plain allocation, so callers can grow a buffer from nothing with
    // the same call.
    char *p = static_cast<char *>(myrealloc(nullptr, 4));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abc", 4);
    p = static_cast<char *>(myrealloc(p, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    free(p);

    // The setting stays in the environment: putenv keeps the allocation.
    unsetenv("VOQ_MISC_TEST_VAR");
    // The value holds an equals sign and a blank of its own; only the first equals sign separates
    // the name from the value.
    EXPECT_EQ(putEnv("VOQ_MISC_TEST_VAR", "a=b c"), 0);
    ASSERT_NE(getenv("VOQ_MISC_TEST_VAR"), nullptr);
    EXPECT_STREQ(getenv("VOQ_MISC_TEST_VAR"), "a=b c");
    // Taken out of the environment, the setting is the caller's again: a
    // repeated run leaks nothing.
    char *setting = getenv("VOQ_MISC_TEST_VAR") - strlen("VOQ_MISC_TEST_VAR=");
    // getenv points at the value inside the stored setting, so stepping back over the name and the
    // equals sign gave the start of the allocation. The variable must leave the environment before
    // that memory is freed, or the environment would keep a dangling pointer.
    unsetenv("VOQ_MISC_TEST_VAR");
    free(setting);
}

// The whole word is compared without regard to case, so nope is allowed, and so are a missing and
// an empty value.
TEST(StringTest, IsAllowCrossOnlyRefusesNo)
{
    struct Case {
        const char *value;
        int expected;
    } cases[] = {
        {"no", 0}, {"NO", 0}, {"nO", 0}, {nullptr, 1}, {"yes", 1}, {"", 1}, {"nope", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isAllowCross(c.value), c.expected) << (c.value ? c.value : "(null)");
}

// Collects the tokens as strings, so that they do not depend on the buffer behind the pointers
// getNextToken returns.
std::vector<std::string> allTokens(const char *text)
{
    // The cursor needs writable text that outlives the loop, so the literal is copied.
    std::string store(text);
    tokenCursor cur{store.data()};
    std::vector<std::string> out;
    // The bound ends the loop even if the cursor should stop advancing; a plain wait for null
    // would then hang the test run.
    for (int guard = 0; guard < 100; guard++) {
        char *t = getNextToken(&cur);
        if (!t)
            break;
        out.push_back(t);
    }
    return out;
}

// Colon and equals sign separate alike, so mem=20:swp=5 gives four tokens and the caller must know
// which are names. Leading blanks are skipped but trailing ones stay, as in the token r1m with its
// blank. Two separators in a row give an empty token between them, whereas a lone colon gives
// none.
TEST(TokenTest, GetNextTokenSplitsAtColonAndEquals)
{
    using V = std::vector<std::string>;
    struct Case {
        const char *text;
        V tokens;
    } cases[] = {
        {"r15s:pg", {"r15s", "pg"}},
        {"mem=20:swp=5", {"mem", "20", "swp", "5"}},
        {" ut", {"ut"}},
        {":", {}},
        {"", {}},
        {"a::b", {"a", "", "b"}},
        {"r1m :x", {"r1m ", "x"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(allTokens(c.text), c.tokens) << c.text;

    tokenCursor none{nullptr};
    EXPECT_EQ(getNextToken(&none), nullptr);
}

// Of the 600 characters 511 are returned, and the other 89 are skipped, leaving the cursor on the
// colon. Were they left in place, the next call would return them as a token of their own.
TEST(TokenTest, LongTokenIsCutAndSkippedWhole)
{
    std::string text(600, 'z');
    text += ":next";
    tokenCursor cur{text.data()};
    char *t = getNextToken(&cur);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), std::string(511, 'z'));
    EXPECT_EQ(*cur.pos, ':');
    t = getNextToken(&cur);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "next");
    EXPECT_EQ(getNextToken(&cur), nullptr);
}

// Comma and slash both separate the two numbers, and a missing one becomes KZ_INFINIT_INT. The
// empty text is accepted with both missing, but a lone comma is an error. On failure neither
// number is kept: 4/x yields two infinite values although the 4 was readable.
TEST(TokenTest, GetValPairReadsOneOrTwoIntegers)
{
    const int INF = KZ_INFINIT_INT;
    struct Case {
        const char *text;
        int result;
        int first;
        int second;
    } cases[] = {
        {"4", 0, 4, INF},   {"/3", 0, INF, 3},   {"4,", 0, 4, INF}, {",", -1, INF, INF},
        {"x/3", -1, INF, INF}, {"2,5", 0, 2, 5}, {"2/5", 0, 2, 5},  {"", 0, INF, INF},
        {"4/x", -1, INF, INF}, {"-3,7", 0, -3, 7}, {"1/2/3", -1, INF, INF},
    };
    for (const Case &c : cases) {
        std::string store(c.text);
        tokenCursor cur{store.data()};
        // Zero differs from KZ_INFINIT_INT, so the checks show that both outputs are written, on
        // failure too.
        int first = 0, second = 0;
        EXPECT_EQ(getValPair(&cur, &first, &second), c.result) << c.text;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
}

// One call of my_getopt over a fresh copy of the arguments.
struct GetoptRun {
    // Owns the argument texts. argv points into these strings, so the vector must not change once
    // argv is filled, and the object must not be copied for further parsing.
    std::vector<std::string> store;
    std::vector<char *> argv;
    const char *result = nullptr;
    std::string optargText;
    // Tells an option without an argument from one whose argument is empty, which optargText alone
    // cannot do.
    bool hasOptarg = false;
    char *msg = nullptr;

    GetoptRun(std::vector<std::string> args, const char *spec) : store(std::move(args))
    {
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        // optind is global and keeps the position of the previous run; 1 is the first argument
        // after the program name.
        optind = 1;
        result = my_getopt((int)store.size(), argv.data(), spec, &msg);
        hasOptarg = optarg != nullptr;
        if (optarg)
            optargText = optarg;
    }
};

// In the option list a name followed by a bar takes no argument, and one followed by a colon and a
// bar needs one. Names are tried from left to right against the start of the argument, so with
// V|d|debug: the text -debug matches d and leaves ebug as a forbidden argument. The longer name
// must therefore come first.
TEST(GetoptTest, OptionsArgumentsAndReports)
{
    struct Case {
        std::vector<std::string> args;
        const char *spec;
        const char *result;     // null for the end of the options
        const char *optarg;     // null for none
        // An attached argument moves optind by one and a separate one by two. A refused option
        // leaves it where it was. Two dashes are stepped over, while a plain word such as file is
        // not.
        int optindAfter;
        const char *report;     // null for none
    } cases[] = {
        {{"prog", "-d", "/etc"}, "d:|V|", "d", "/etc", 3, nullptr},
        {{"prog", "-d/etc"}, "d:|V|", "d", "/etc", 2, nullptr},
        {{"prog", "-V"}, "d:|V|", "V", nullptr, 2, nullptr},
        {{"prog", "-Vx"}, "d:|V|", ":", nullptr, 1,
         "prog: option cannot have an argument -- V\n"},
        {{"prog", "-q"}, "d:|V|", ":", nullptr, 1, "prog: illegal option -- q\n"},
        {{"prog", "-d"}, "d:|V|", ":", nullptr, 1,
         "prog: option requires an argument -- d\n"},
        {{"prog", "--", "-V"}, "d:|V|", nullptr, nullptr, 2, nullptr},
        {{"prog", "file", "-V"}, "d:|V|", nullptr, nullptr, 1, nullptr},
        {{"prog"}, "d:|V|", nullptr, nullptr, 1, nullptr},
        {{"prog", "-V"}, nullptr, nullptr, nullptr, 1, nullptr},
        {{"prog", "-q"}, "V|x", ":", nullptr, 1, nullptr},   // name without a kind
        {{"prog", "-debug", "2"}, "V|debug:|d|", "debug", "2", 3, nullptr},
        {{"prog", "-debug"}, "V|d|debug:", ":", nullptr, 1,
         "prog: option cannot have an argument -- d\n"},   // names are tried in order
        {{"prog", "-h"}, "V|h|d:", "h", nullptr, 2, nullptr},
    };
    for (const Case &c : cases) {
        // The first argument names the case in messages; one case has the program name alone.
        std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
        GetoptRun run(c.args, c.spec);
        if (c.result) {
            // Must stop here on null, because the comparison that follows is about the text of the
            // result.
            ASSERT_NE(run.result, nullptr) << label;
            EXPECT_STREQ(run.result, c.result) << label;
        } else {
            EXPECT_EQ(run.result, nullptr) << label;
        }
        // Compared even when no argument is expected, which catches an optarg left over from an
        // earlier run.
        EXPECT_EQ(run.hasOptarg, c.optarg != nullptr) << label;
        if (c.optarg) {
            EXPECT_EQ(run.optargText, c.optarg) << label;
        }
        EXPECT_EQ(optind, c.optindAfter) << label;
        if (c.report) {
            ASSERT_NE(run.msg, nullptr) << label;
            EXPECT_STREQ(run.msg, c.report) << label;
        } else {
            EXPECT_EQ(run.msg, nullptr) << label;
        }
    }
}

// With no place to store the report, my_getopt writes it to standard error itself. Capturing has
// to start before the call.
TEST(GetoptTest, ReportGoesToStandardErrorWithoutBuffer)
{
    std::string a0 = "prog", a1 = "-q";
    char *argv[] = {a0.data(), a1.data(), nullptr};
    optind = 1;
    testing::internal::CaptureStderr();
    const char *r = my_getopt(2, argv, "d:|V|", nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, ":");
    EXPECT_EQ(err, "prog: illegal option -- q\n");
}

// Program name and option are 3000 characters each, far more than a report may hold. The text must
// be cut short of 1024 characters, yet still begin with the program name.
TEST(GetoptTest, ReportOfHugeArgumentStaysBounded)
{
    std::string a0(3000, 'p'), a1 = "-" + std::string(3000, 'q');
    char *argv[] = {a0.data(), a1.data(), nullptr};
    optind = 1;
    char *msg = nullptr;
    my_getopt(2, argv, "d:|V|", &msg);
    ASSERT_NE(msg, nullptr);
    EXPECT_LT(strlen(msg), 1024u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(std::string(msg).rfind(std::string(20, 'p'), 0), 0u);
}

// optind carries the position from one call to the next: it goes from 1 to 2 after -V, to 4 after
// -d and its argument, and to 5 after -2. There it stays, as the word rest is no option.
TEST(GetoptTest, WalksAWholeCommandLine)
{
    std::vector<std::string> store = {"voq", "-V", "-d", "/etc/qmx", "-2", "rest"};
    std::vector<char *> argv;
    for (auto &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    optind = 1;
    std::vector<std::string> seen;
    const char *opt;
    while ((opt = my_getopt((int)store.size(), argv.data(), "V|d:|1|2|3|", nullptr)))
        seen.push_back(std::string(opt) + "=" + (optarg ? optarg : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"V=", "d=/etc/qmx", "2="}));
    EXPECT_EQ(optind, 5);
}

// These settings come back as the very pointer passed in, with their text untouched. unixbox
// begins like unix but is a host name of its own, and localhost without a colon is not taken for a
// display.
TEST(DisplayTest, NamedHostsAndShortSettingsStayUnchanged)
{
    const char *same[] = {"DISPLAY=h2:0", "DISPLAY=unixbox:0", "DISPLAY", "", "DISPLAY=",
                          "DISPLAY=localhost"};
    for (const char *s : same) {
        std::string store(s);
        EXPECT_EQ(chDisplay_(store.data()), store.data()) << s;
        EXPECT_EQ(store, s);
    }
    EXPECT_EQ(chDisplay_(nullptr), nullptr);
}

// localhost, unix and an empty host all mean this machine, which would be wrong once the setting
// is used on another host. The display and screen numbers after the colon are kept.
TEST(DisplayTest, LocalDisplaysNameTheLocalHost)
{
    // The expected texts are built from this name, so without it there is nothing to compare.
    const char *host = kz_getmyhostname();
    if (!host)
        GTEST_SKIP() << "the local host name is not known here";
    std::string name(host);
    struct Case {
        const char *setting;
        std::string expected;
    } cases[] = {
        {"DISPLAY=localhost:10.0", "DISPLAY=" + name + ":10.0"},
        {"DISPLAY=unix:0.0", "DISPLAY=" + name + ":0.0"},
        {"DISPLAY=:1", "DISPLAY=" + name + ":1"},
    };
    for (const Case &c : cases) {
        std::string store(c.setting);
        char *r = chDisplay_(store.data());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r), c.expected);
    }

    // Its own result is a named host and passes unchanged.
    std::string store("DISPLAY=:2");
    char *first = chDisplay_(store.data());
    EXPECT_EQ(chDisplay_(first), first);

    // A result longer than the buffer keeps the setting as it was.
    std::string tooLong = "DISPLAY=:" + std::string(300, '9');
    EXPECT_EQ(chDisplay_(tooLong.data()), tooLong.data());
    // The longest result is 265 characters. DISPLAY=: takes 9 of them and the host name its own
    // length, and nines fill the rest, so inserting the name brings the result to exactly 265.
    std::string justFits = "DISPLAY=:" + std::string(265 - 9 - name.size(), '9');
    char *r = chDisplay_(justFits.data());
    EXPECT_NE(r, justFits.data());
    EXPECT_EQ(strlen(r), 265u);
}

// The text is changed in place and the same pointer returned. Of 1030 backslashes the first 1024
// are turned, and the last 6 stay as they are.
TEST(OsalTest, ConvertPathTurnsBackslashesInFirst1024Characters)
{
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"share\\qmx", "share/qmx"},
        {"\\\\srv\\a\\b", "//srv/a/b"},
        {"/already/unix", "/already/unix"},
        {"", ""},
        {std::string(1030, '\\'), std::string(1024, '/') + std::string(6, '\\')},
    };
    for (Case &c : cases) {
        char *p = c.path.data();
        EXPECT_EQ(osConvertPath_(p), p);
        EXPECT_EQ(c.path, c.expected);
    }
    EXPECT_EQ(osConvertPath_(nullptr), nullptr);
}

TEST(OsalTest, SmallCallsOfTheLayer)
{
    char path[] = "/a\\b";
    // Unlike osConvertPath_, this call leaves the backslash alone.
    EXPECT_EQ(osPathName_(path), path);
    EXPECT_STREQ(path, "/a\\b");

    {
        // The inner block ends this setting of HOME before the next block tries the unset case.
        testutil::ScopedEnv home("HOME", "/home/qmxadmin");
        ASSERT_NE(osHomeEnvVar_(), nullptr);
        EXPECT_STREQ(osHomeEnvVar_(), "/home/qmxadmin");
    }
    {
        testutil::ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(osHomeEnvVar_(), nullptr);
    }

    kzCritSect cs = nullptr;
    // Each call hands back its own argument, so a caller can test the result against null.
    EXPECT_EQ(critSectInit_(&cs), &cs);
    EXPECT_EQ(critSectEnter_(&cs), &cs);
    EXPECT_EQ(critSectLeave_(&cs), &cs);

    EXPECT_EQ(osInit_(), 0);
    // A second call must succeed too, as more than one part of a process may initialise the layer.
    EXPECT_EQ(osInit_(), 0);
}

TEST(OsalTest, ProcAliveTellsLiveFromGoneProcesses)
{
    EXPECT_EQ(osProcAlive_((int)getpid()), 0);
    EXPECT_EQ(osProcAlive_(0), -1);    // would ask about the process group
    EXPECT_EQ(osProcAlive_(-1), -1);   // would ask about every process

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs none of the exit handlers or buffer flushes
    // inherited from the test program.
    if (child == 0)
        _exit(0);
    int status = 0;
    // The child must be collected first: until then it remains as a zombie, and its process number
    // still counts as existing.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(osProcAlive_((int)child), -1);
}

// Follows the contract of time, giving the value both through the pointer and as the result. 1234
// lies so far in the past that a real clock cannot be mistaken for it.
time_t fakeTime(time_t *out)
{
    if (out)
        *out = 1234;
    return 1234;
}

// Library code that calls through kzSys gets whatever function stands there, so a test can fix the
// clock. The replacement outlives the test unless it is reset.
TEST(OsalTest, SeamCanBeReplacedAndReset)
{
    kzSys.time = fakeTime;
    EXPECT_EQ(kzSys.time(nullptr), 1234);
    kzSysReset();
    EXPECT_NE(kzSys.time, fakeTime);
    EXPECT_GT(kzSys.time(nullptr), 1234);
    struct timeval tv = {0, 0};
    EXPECT_EQ(kzSys.gettimeofday(&tv), 0);
    EXPECT_GT(tv.tv_sec, 1234);
    kzSys.millisleep(0);   // nothing to wait for
}

TEST(OsalTest, ResetSeamsRestoresEveryTableFromItsConstant)
{
    // The constants have to hold the system's own functions; otherwise the comparison after the
    // reset would merely show two equally wrong tables.
    EXPECT_EQ(kzUserDbDefault.getpwnam, &getpwnam);
    EXPECT_EQ(kzResolverDefault.byName, &gethostbyname);
    EXPECT_EQ(kzSockDefault.connect, &connect);
    kzSys.time = fakeTime;
    // A lambda without captures converts to a plain function pointer. The return type is spelled
    // out because a bare nullptr would give the lambda a different one.
    kzUserDb.getgrnam = [](const char *) -> struct group * { return nullptr; };
    kzResolver.byAddr = [](const void *, socklen_t, int) -> struct hostent * { return nullptr; };
    kzSock.connect = [](int, const struct sockaddr *, socklen_t) { return -1; };
    kzSock.close = [](int) { return -1; };
    kzResetSeams();
    // Comparing whole tables covers the entries not replaced above as well, and goes on covering
    // any that are added.
    EXPECT_EQ(memcmp(&kzSys, &kzSysDefault, sizeof kzSys), 0);
    EXPECT_EQ(memcmp(&kzUserDb, &kzUserDbDefault, sizeof kzUserDb), 0);
    EXPECT_EQ(memcmp(&kzResolver, &kzResolverDefault, sizeof kzResolver), 0);
    EXPECT_EQ(memcmp(&kzSock, &kzSockDefault, sizeof kzSock), 0);
}

int anyAttrib(const char *, int)
{
    return HOST_ATTR_SERVER;
}

// Dirties one piece of library state after another, resets, then looks at each: key tables, system
// calls, attribute hook, log settings, repeat suppression and host cache.
TEST(OsalTest, LibStateResetsToAFreshProcess)
{
    testutil::TempDir dir;
    testutil::ScopedEnv envDir("QMX_ENVDIR", dir.path.c_str());
    // The answer for hosta must depend on the hosts file alone, or the last check could find the
    // name elsewhere.
    testutil::ScopedEnv noResolver("DISABLE_HNAME_SERVER", "1");
    // The configuration directory is the temporary one itself, which is where the hosts file is
    // written.
    testutil::writeFile(dir.file("qmx.conf"),
                        "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n");
    testutil::writeFile(dir.file("hosts"), "10.1.1.1 hosta\n");
    kzResetLibState();
    // Both arguments are null, so the directory comes from QMX_ENVDIR.
    ASSERT_EQ(initenv_(nullptr, nullptr), 0);
    // This lookup also fills the host cache, which gives the reset something to empty.
    ASSERT_NE(getHostOfficialByName_("hosta"), nullptr);
    kzSys.time = fakeTime;
    getHostAttribFuncP = anyAttrib;
    logclass = LC_COMM;
    timinglevel = 2;
    daemonId = DAEMON_ID_VOQ;
    kz_openlog("misc_test", nullptr, 1, "LOG_INFO");
    ::testing::internal::CaptureStderr();
    kz_syslog(LOG_ERR, "said twice");

    kzResetLibState();
    kz_syslog(LOG_ERR, "said twice");   // not a repeat any more
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(genParams_[GP_QMX_CONFDIR].value, nullptr);
    EXPECT_EQ(memcmp(&kzSys, &kzSysDefault, sizeof kzSys), 0);
    EXPECT_EQ(getHostAttribFuncP, nullptr);
    EXPECT_EQ(logclass, 0);
    EXPECT_EQ(timinglevel, 0);
    EXPECT_EQ(daemonId, DAEMON_ID_UNKNOWN);
    // Both messages go into the same captured text. The second search starts one character after
    // the first match, so it succeeds only if the message was written again after the reset.
    size_t first = logged.find("said twice");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(logged.find("said twice", first + 1), std::string::npos) << logged;
    // The cache is empty: with the hosts file gone the name is unknown.
    unlink(dir.file("hosts").c_str());
    EXPECT_EQ(getHostOfficialByName_("hosta"), nullptr);
    // The failed lookup used the library again, so its state is cleared once more for the tests
    // that follow.
    kzResetLibState();
}

}  // namespace
