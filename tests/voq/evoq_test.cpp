// The external load-index program run by the daemon's own code in this
// process: the stand-in program of tests/cluster/evoqstandin.cpp started
// through getusr over a cluster model read from files, its reports fed by
// the test through a file it copies to its standard output, the daemon's
// clock advanced through kzSys.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "intlib/resreq.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/evoq.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/rload.h"
#include "voq/signals.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

struct FatalExit : std::runtime_error {
    explicit FatalExit(const char *who) : std::runtime_error(who) {}
};
[[noreturn]] void throwOnExit(const char *callerName)
{
    throw FatalExit(callerName);
}

time_t fakeNow = 1700000000;
time_t fakeTime(time_t *out)
{
    if (out)
        *out = fakeNow;
    return fakeNow;
}
int fakeGettimeofday(struct timeval *tv)
{
    tv->tv_sec = fakeNow;
    tv->tv_usec = 0;
    return 0;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool gone(int pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// A cluster "alpha" of the local host and hostb: external indices u1 and
// u2, the dynamic shared resources scratch (hostb first, then the local
// host) and tmpfs (the local host), and ext, which the plug-in defines and
// locates (one instance per host).
class EvoqTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string local = hostName();
    ScopedEnv master{"QMX_MASTER", nullptr};
    ScopedEnv resources{"QMX_RESOURCES", nullptr};
    ScopedEnv evoqRes{"KZ_EVOQ_RESOURCES", nullptr};
    int run = 0;          // stand-in runs of the test, for their file names
    long fed = 0;         // bytes fed to the current run
    int u1 = -1, u2 = -1;

    void SetUp() override
    {
        voqResetState();
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        fakeNow = 1700000000;
        kzSys.time = fakeTime;
        kzSys.gettimeofday = fakeGettimeofday;
        kz_openlog("evoq_test", nullptr, 1, "LOG_DEBUG3");
        voqExitHook = throwOnExit;
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);

        std::filesystem::copy_file(VOQ_EVOQ_STANDIN, dir.file("evoq"));
        chmod(dir.file("evoq").c_str(), 0755);
        writeFile(dir.file("hosts"), "127.0.0.11 " + local + "\n127.0.0.12 hostb\n");
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n");
        writeFile(dir.file("qmx.shared"),
                  "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n"
                  "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
                  "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
                  "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                  "u1 Numeric 15 Y (external index)\n"
                  "u2 Numeric 15 N (external index)\n"
                  "scratch Numeric 30 N (scratch space)\n"
                  "tmpfs String 30 () (fast file system)\n"
                  "lic Numeric () N (licences)\n"
                  "ext ! () () ()\n"
                  "End Resource\n");
        writeFile(dir.file("qmx.cluster.alpha"),
                  "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                  "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                      local + " PC LINUX 1 ()\nhostb PC LINUX 1 ()\nEnd Host\n"
                      "Begin ResourceMap\nRESOURCENAME LOCATION\n"
                      "scratch ([hostb " + local + "])\n"
                      "tmpfs ([" + local + "])\n"
                      "lic (5@[all])\n"
                      "ext !\n"
                      "End ResourceMap\n");

        LogCapture quiet;
        ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        initBuiltinIndexParams();
        ASSERT_EQ(readShared(), 0);
        reCheckRes();
        setMyClusterName();
        ASSERT_EQ(readCluster(0), 0);
        ASSERT_EQ(reCheckClass(), 0);
        ASSERT_NE(myHostPtr, nullptr);
        initParse(&allInfo);
        extendIndexParams(allInfo.numIndx);
        ASSERT_EQ(allInfo.numIndx, NBUILTINDEX + 2);
        ASSERT_TRUE(defaultRunEvoq);
        u1 = getResEntry("u1");
        u2 = getResEntry("u2");
        masterMe = 1;
        installSignalHandlers();
    }

    void TearDown() override
    {
        voqResetState();
        unsetenv("QMX_ENVDIR");
    }

    std::string runLog() const { return readFile(dir.file("run" + std::to_string(run)) + "." + local); }
    std::string feedPath() const { return dir.file("feed" + std::to_string(run)) + "." + local; }

    // The next start of the program takes these arguments after the
    // stand-in's log and feed.
    void useArgs(const std::string &extra = "")
    {
        run++;
        fed = 0;
        std::string args = "--log " + dir.file("run" + std::to_string(run)) + " --feed " +
                           dir.file("feed" + std::to_string(run)) + (extra.empty() ? "" : " " + extra);
        free(myClusterPtr->evoqArgs);
        myClusterPtr->evoqArgs = strdup(args.c_str());
        if (myClusterPtr->evoqArgv) {
            for (char **a = myClusterPtr->evoqArgv; *a; a++)
                free(*a);
            free(myClusterPtr->evoqArgv);
            myClusterPtr->evoqArgv = nullptr;
        }
    }

    // A fresh program with these arguments, started by a sampling step.
    bool startFresh(const std::string &extra = "", const char *until = "ready")
    {
        resetEvoqState();
        useArgs(extra);
        getusr();
        return waitLine(until);
    }

    bool waitLine(const std::string &line, int ms = 5000)
    {
        return waitFor(
            [&] {
                for (const std::string &l : linesOf(runLog()))
                    if (l == line)
                        return true;
                return false;
            },
            ms);
    }

    int countLines(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &l : linesOf(runLog()))
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    // The lines of the program's last start.
    std::vector<std::string> lastStart() const
    {
        std::vector<std::string> record;
        for (const std::string &l : linesOf(runLog())) {
            if (l.compare(0, 6, "start ") == 0)
                record.clear();
            record.push_back(l);
        }
        return record;
    }

    int programPid() const
    {
        std::vector<std::string> record = lastStart();
        return record.empty() ? -1 : atoi(record[0].c_str() + 6);
    }

    // Appends to the program's feed and waits until it has written all of
    // it to the pipe.
    bool feed(const std::string &text)
    {
        std::ofstream(feedPath(), std::ios::app) << text;
        fed += (long)text.size();
        return waitLine("fed " + std::to_string(fed));
    }

    resourceInstance *instance(const char *name)
    {
        for (int i = 0; i < myHostPtr->numInstances; i++)
            if (strcmp(myHostPtr->instances[i]->resName, name) == 0)
                return myHostPtr->instances[i];
        return nullptr;
    }

    std::string value(const char *name)
    {
        resourceInstance *ins = instance(name);
        return ins && ins->value ? ins->value : "(none)";
    }

    // Values as if a report had set them, for the tests of their clearing.
    void presetValues()
    {
        myHostPtr->load[u1] = 4;
        overRide[R15S] = 3;
        ASSERT_EQ(saveSBValue("scratch", "9"), 0);
        ASSERT_EQ(value("scratch"), "9");
    }

    void expectCleared(const std::string &what)
    {
        EXPECT_TRUE(isUnsetLoad(myHostPtr->load[u1])) << what;
        EXPECT_TRUE(isUnsetLoad(overRide[R15S])) << what;
        EXPECT_EQ(value("scratch"), "-") << what;
        EXPECT_EQ(instance("scratch")->updHost, nullptr) << what;
        EXPECT_EQ(instance("scratch")->updateTime, 0) << what;
    }
};

}  // namespace

// The program starts in a clean state whatever the daemon holds: signals
// caught, ignored and blocked in the daemon, a descriptor left open, and
// it learns the daemon's role and the resources it may report.
TEST_F(EvoqTest, ProgramStartsCleanWithItsEnvironment)
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGRTMIN + 2);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGRTMIN + 5, SIG_IGN);
    int stray = open("/dev/null", O_RDONLY);   // not closed on exec
    ASSERT_GE(stray, 3);

    struct Case {
        int masterMe;
        const char *qmxMaster;
    } cases[] = {{1, "Y"}, {0, "N"}};
    for (const Case &c : cases) {
        masterMe = c.masterMe;
        ASSERT_TRUE(startFresh()) << runLog();
        std::string evoq = dir.file("evoq");
        std::vector<std::string> expected = {
            "start " + std::to_string(programPid()),
            "argv " + evoq + " --log " + dir.file("run" + std::to_string(run)) + " --feed " +
                dir.file("feed" + std::to_string(run)),
            std::string("env QMX_MASTER=") + c.qmxMaster,
            // Shared resources of this host (ext has one instance per
            // host), then its own dynamic resources.
            "env QMX_RESOURCES=ext tmpfs scratch u1 u2",
            // Every load index, then the shared ones the plug-in does not
            // give.
            "env KZ_EVOQ_RESOURCES=r15s r1m r15m ut pg io ls it tmp swp mem u1 u2 scratch tmpfs",
            "blocked -",
            "handled -",
            "fds 0 1 2",
            "fd 0 /dev/null",
            "fd 1 pipe",
            "fd 2 /dev/null",
            "alarm 0",
            "ready",
        };
        EXPECT_EQ(lastStart(), expected) << "QMX_MASTER " << c.qmxMaster;
        // Set in the daemon's own environment, for every later child.
        EXPECT_STREQ(getenv("QMX_MASTER"), c.qmxMaster);
        EXPECT_STREQ(getenv("QMX_RESOURCES"), "ext tmpfs scratch u1 u2");
        EXPECT_EQ(getenv("KZ_EVOQ_RESOURCES"), nullptr) << "set in the child only";
    }
    close(stray);
}

// A daemon without descriptors 0 and 1 gets them for the pipe: the write
// end, made close-on-exec, is then standard output itself, and must stay
// open in the program.
TEST_F(EvoqTest, PipeOnStandardOutputStaysOpen)
{
    useArgs();
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(0);
        close(1);
        getusr();
        bool started = evoqStream() == 0 && waitLine("ready");
        std::vector<std::string> record = lastStart();
        resetEvoqState();
        bool kept = std::find(record.begin(), record.end(), "fd 1 pipe") != record.end();
        _exit(!started ? 2 : kept ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: standard output closed in the program; 2: not started\n" << runLog();
}

TEST_F(EvoqTest, ReportsBecomeIndicesOverridesAndSharedValues)
{
    ASSERT_TRUE(startFresh());
    LogCapture log;
    struct Step {
        const char *report;
        float r15s;           // the override after the step
        float u1;
        const char *scratch;  // this host's shared values
        const char *tmpfs;
    } steps[] = {
        {"4 u1 7.5 r15s 3.0\nscratch 20.5 tmpfs fast\n", 3.0f, 7.5f, "20.5", "fast"},
        // "-" is a value text of a shared resource, stored as it is.
        {"2 tmpfs - r15s 2.5\n", 2.5f, 7.5f, "20.5", "-"},
        {"1 r15s 3.0\n", 3.0f, 7.5f, "20.5", "-"},
        {"0\n", 3.0f, 7.5f, "20.5", "-"},
    };
    int step = 0;
    for (const Step &s : steps) {
        fakeNow += 5;
        ASSERT_TRUE(feed(s.report)) << s.report;
        getusr();
        // Between two reports a line of another text, so that the log's
        // repeat filter cannot hide a second warning.
        kz_syslog(LOG_INFO, "step %d done", ++step);
        EXPECT_FLOAT_EQ(overRide[R15S], s.r15s) << s.report;
        EXPECT_FLOAT_EQ(myHostPtr->load[u1], s.u1) << s.report;
        EXPECT_EQ(value("scratch"), s.scratch) << s.report;
        EXPECT_EQ(value("tmpfs"), s.tmpfs) << s.report;
        EXPECT_EQ(instance("tmpfs")->updHost, myHostPtr) << s.report;
    }
    EXPECT_EQ(instance("scratch")->updateTime, 1700000005) << "set when the value arrived";
    // A shared resource's value is not a load index; unreported indices
    // have none.
    EXPECT_TRUE(isUnsetLoad(myHostPtr->load[u2]));
    EXPECT_TRUE(isUnsetLoad(overRide[R1M]));
    EXPECT_EQ(log.count("saveIndx(): EVOQ over-riding value of index r15s"), 1);
    EXPECT_TRUE(log.has("step 4 done"));
    EXPECT_GT(evoq_pid, 0) << "still running";
}

// The master keeps a shared value that a host earlier in the instance's
// list reported; a slave stores every value and leaves that to its
// master.  scratch lists hostb first, then the local host.
TEST_F(EvoqTest, SharedValueOnTheMaster)
{
    hostNode *hostb = instance("scratch")->hosts[0];
    ASSERT_STREQ(hostb->hostName, "hostb");
    struct Case {
        const char *what;
        int masterMe;
        const char *name;
        hostNode *updHost;    // who set the current value
        const char *current;
        const char *reported;
        int result;
        const char *after;
        bool stored;          // the local host now holds the value
    } cases[] = {
        {"slave over hostb's value", 0, "scratch", hostb, "5", "7", 0, "7", true},
        {"master, no value yet", 1, "scratch", nullptr, "-", "7", 0, "7", true},
        {"master, hostb's value", 1, "scratch", hostb, "5", "7", 0, "5", false},
        {"master, hostb reported none", 1, "scratch", hostb, "-", "7", 0, "7", true},
        {"master over its own value", 1, "scratch", myHostPtr, "5", "-", 0, "-", true},
        {"a dynamic resource without an instance here", 1, "u1", nullptr, "5", "7", -1, "5", false},
        {"a static shared resource", 1, "lic", nullptr, "5", "7", -1, "5", false},
        {"a built-in index", 1, "r15s", nullptr, "5", "7", -1, "5", false},
        {"an unknown name", 1, "nosuch", nullptr, "5", "7", -1, "5", false},
    };
    for (const Case &c : cases) {
        masterMe = c.masterMe;
        resourceInstance *ins = instance("scratch");
        free(ins->value);
        ins->value = strdup(c.current);
        ins->updHost = c.updHost;
        ins->updateTime = 1;
        EXPECT_EQ(saveSBValue(c.name, c.reported), c.result) << c.what;
        EXPECT_EQ(value("scratch"), c.after) << c.what;
        EXPECT_EQ(ins->updHost, c.stored ? myHostPtr : c.updHost) << c.what;
        EXPECT_EQ(ins->updateTime, c.stored ? fakeNow : 1) << c.what;
    }
}

// Half a report does not hold the daemon: the step returns, and the report
// is applied once the rest has come.  A report that stays incomplete for
// three exchange intervals is a protocol error.
TEST_F(EvoqTest, HalfAReportWaitsForTheRest)
{
    ASSERT_TRUE(startFresh());
    // 15 s exchange and 5 s sampling intervals: nine steps.
    const int limit = 9;
    ASSERT_TRUE(feed("2 u1 4 "));
    for (int i = 0; i < limit - 1; i++) {
        fakeNow += 5;
        getusr();
        ASSERT_TRUE(isUnsetLoad(myHostPtr->load[u1])) << "step " << i << ": applied before it is complete";
    }
    ASSERT_TRUE(feed("u2\n6\n"));
    getusr();
    EXPECT_FLOAT_EQ(myHostPtr->load[u1], 4);
    EXPECT_FLOAT_EQ(myHostPtr->load[u2], 6);

    LogCapture log;
    ASSERT_TRUE(feed("1 u1 "));
    for (int i = 0; i < limit - 1; i++)
        getusr();
    EXPECT_GT(evoq_pid, 0);
    getusr();
    EXPECT_TRUE(log.has("getusr: Protocol error on indx 0 (cc=1): Connection timed out")) << log.raw;
    EXPECT_EQ(evoq_pid, -1);
    EXPECT_TRUE(waitLine("term"));
    EXPECT_TRUE(isUnsetLoad(myHostPtr->load[u2])) << "values cleared";
}

TEST_F(EvoqTest, ProtocolErrorsStopTheProgramAndClearItsValues)
{
    const std::string name39(39, 'n');
    const std::string long40(40, 'x');
    const std::string digits40(40, '7');
    struct Case {
        const char *what;
        std::string text;
        bool closeAfter;     // the program closes its output after the text
        const char *line;
    } cases[] = {
        {"count not a number", "x1 u1 4\n", false, "getusr: Protocol error numIndx not read (cc=0): Invalid argument"},
        {"count with letters after it", "2x u1 4\n", false,
         "getusr: Protocol error numIndx not read (cc=0): Invalid argument"},
        {"negative count", "-1\n", false, "getusr: Protocol error numIndx=-1"},
        {"count above the cap", "1025\n", false, "getusr: Protocol error numIndx=1025"},
        {"count of 40 characters", digits40 + "\n", false,
         "getusr: Protocol error numIndx not read (cc=0): Value too large for defined data type"},
        {"name of 40 characters", "1 " + long40 + " 1\n", false,
         "getusr: Protocol error on indx 0 (cc=0): Value too large for defined data type"},
        {"value of 40 characters", "2 u2 5 u1 " + digits40 + "\n", false,
         "getusr: Protocol error on indx 1 (cc=1): Value too large for defined data type"},
        {"short report", "2 u2 5\n", true, "getusr: Protocol error on indx 1 (cc=-1): No data available"},
        {"end inside a pair", "2 u2 5 u1\n", true, "getusr: Protocol error on indx 1 (cc=1): No data available"},
        {"end between reports", "1 u2 5\n", true,
         "getusr: Protocol error numIndx not read (cc=-1): No data available"},
        {"last token ended by the end", "1 " + name39 + " 1", true,
         "getusr: Protocol error numIndx not read (cc=-1): No data available"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(startFresh(c.closeAfter ? "--close" : "")) << c.what;
        int pid = programPid();
        if (c.closeAfter) {
            // Whole at once: the program sends the first text it finds.
            std::ofstream(feedPath() + ".new") << c.text;
            ASSERT_EQ(rename((feedPath() + ".new").c_str(), feedPath().c_str()), 0);
            ASSERT_TRUE(waitLine("closed")) << c.what;
        } else {
            ASSERT_TRUE(feed(c.text)) << c.what;
        }
        presetValues();
        fakeNow += 5;
        LogCapture log;
        getusr();
        log.finish();
        EXPECT_TRUE(log.has(c.line)) << c.what << "\n" << log.raw;
        expectCleared(c.what);
        EXPECT_EQ(evoq_pid, -1) << c.what;
        EXPECT_EQ(evoqStream(), -1) << c.what;
        EXPECT_TRUE(gone(pid)) << c.what << ": stopped and collected";
        EXPECT_EQ(countLines("term"), 1) << c.what;
    }
}

// saveIndx remembers the unknown names it logged while it has room: one
// entry per external index (two here), and one that each further name
// takes in turn, so that those are logged at every report.
TEST_F(EvoqTest, UnknownNamesAreLoggedOnceWhileThereIsRoom)
{
    const std::string name39(39, 'n');
    ASSERT_TRUE(startFresh());
    LogCapture log;
    for (const std::string &name : {std::string("x1"), std::string("x1"), std::string("x2"), std::string("x3"),
                                    std::string("x3"), name39, std::string("x1"), std::string("x2")}) {
        ASSERT_TRUE(feed("1 " + name + " 1\n"));
        getusr();
        kz_syslog(LOG_INFO, "after %s", name.c_str());
    }
    auto logged = [&](const std::string &name) {
        return log.count("saveIndx(): Unknown index name " + name + " from EVOQ");
    };
    EXPECT_EQ(logged("x1"), 1);
    EXPECT_EQ(logged("x2"), 1);
    EXPECT_EQ(logged("x3"), 2);
    EXPECT_EQ(logged(name39), 1) << "39 characters are a name";
    EXPECT_GT(evoq_pid, 0);
}

// A program that ignores SIGTERM is killed once the bound has passed, and
// only it is waited for: zek, killed by the program while the daemon
// waits, is still reaped by the daemon's reaper and started again.
TEST_F(EvoqTest, ProgramIgnoringTermIsKilledAndZeksDeathIsSeen)
{
    std::filesystem::copy_file(VOQ_STANDIN, dir.file("zek"));
    chmod(dir.file("zek").c_str(), 0755);
    logclass = LC_ZEK;
    startZEK();
    int zek = zekPid;
    ASSERT_GT(zek, 0);
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("zek.calls")).find("pid " + std::to_string(zek)) !=
                                     std::string::npos; },
                        5000));

    ASSERT_TRUE(startFresh("--ignore-term --kill-on-term " + std::to_string(zek)));
    int pid = programPid();
    ASSERT_TRUE(feed("x\n"));
    LogCapture log;
    getusr();
    EXPECT_TRUE(log.has("evoq_pclose: evoq (pid=" + std::to_string(pid) + ") did not end within 2000 ms of "
                        "SIGTERM; killed"))
        << log.raw;
    EXPECT_TRUE(waitLine("term ignored"));
    EXPECT_TRUE(waitLine("killed " + std::to_string(zek)));
    EXPECT_TRUE(gone(pid)) << "collected";
    EXPECT_EQ(evoq_pid, -1);

    ASSERT_TRUE(waitFor([] { return zekPid == -1; }, 5000)) << "the reaper never saw zek end";
    LogCapture served;
    serveSignals();
    EXPECT_TRUE(served.has("child_handler: zek (pid=" + std::to_string(zek) + ") died")) << served.raw;
    fakeNow += ZEK_START_INTERVAL;
    startZEK();
    EXPECT_GT(zekPid, 0);
    EXPECT_NE(zekPid, zek);
    kill(zekPid, SIGTERM);
}

// A program that ends at once is started again only once 90 seconds have
// passed since its start; until then its values are cleared at every
// step.
TEST_F(EvoqTest, ProgramThatEndsAtOnceIsStartedAgainAfter90Seconds)
{
    LogCapture log;
    ASSERT_TRUE(startFresh("--exit 3", "exit 3"));
    int pid = programPid();
    ASSERT_TRUE(waitFor([] { return evoq_pid == -1; }, 5000)) << "reaped";
    serveSignals();

    time_t start = fakeNow;
    for (int after : {5, 30, 90}) {
        presetValues();
        fakeNow = start + after;
        getusr();
        expectCleared(std::to_string(after) + " s");
        EXPECT_EQ(countLines("start "), 1) << after << " s";
        EXPECT_EQ(evoq_pid, -1);
    }
    fakeNow = start + 91;
    getusr();
    EXPECT_TRUE(waitFor([&] { return countLines("start ") == 2; }, 5000));
    log.finish();
    EXPECT_TRUE(log.has("child_handler: evoq (pid=" + std::to_string(pid) + ") died (exit_code=3,exit_sig=0)"))
        << log.raw;
    EXPECT_EQ(log.count("getusr: Started EVOQ " + dir.file("evoq") + " pid " + std::to_string(pid)), 1);
}

// A change of mastership stops the program; the next start, 90 seconds
// after the last one, tells the new role.  A program that is no longer
// needed is stopped.
TEST_F(EvoqTest, MastershipChangesStopTheProgramAndRestartItWithTheNewRole)
{
    struct Step {
        int at;               // seconds after the first step
        int masterMe;
        int hostFlag;         // the host's callEvoq
        int defaultRun;
        int starts;           // starts of the program so far
        int terms;            // stops so far
        bool running;
        const char *role;     // QMX_MASTER of the last start
    } steps[] = {
        {0, 0, 0, 1, 1, 0, true, "N"},
        {5, 1, 0, 1, 1, 1, false, "N"},     // became master: stopped
        {60, 1, 0, 1, 1, 1, false, "N"},
        {91, 1, 0, 1, 2, 1, true, "Y"},
        {100, 0, 0, 1, 2, 2, false, "Y"},   // gave in: stopped
        {181, 0, 0, 1, 2, 2, false, "Y"},   // 90 s since the start, not more
        {182, 0, 0, 1, 3, 2, true, "N"},
        // Only shared values of this host's own: as the master asks.
        {190, 0, 1, 0, 3, 2, true, "N"},
        {195, 0, 0, 0, 3, 3, false, "N"},   // no longer asked: stopped
        {400, 0, 0, 0, 3, 3, false, "N"},
        {405, 0, 1, 0, 4, 3, true, "N"},
    };
    resetEvoqState();
    useArgs();
    time_t start = fakeNow;
    for (const Step &s : steps) {
        fakeNow = start + s.at;
        masterMe = s.masterMe;
        myHostPtr->callEvoq = s.hostFlag;
        defaultRunEvoq = s.defaultRun;
        getusr();
        std::string at = std::to_string(s.at) + " s";
        if (s.running) {
            ASSERT_TRUE(waitFor([&] { return countLines("ready") == s.starts; }, 5000)) << at << runLog();
        }
        EXPECT_EQ(countLines("start "), s.starts) << at;
        EXPECT_EQ(countLines("term"), s.terms) << at;
        EXPECT_EQ(evoq_pid > 0, s.running) << at;
        std::vector<std::string> record = lastStart();
        ASSERT_GE(record.size(), 3u) << at;
        EXPECT_EQ(record[2], std::string("env QMX_MASTER=") + s.role) << at;
    }
}

TEST_F(EvoqTest, StartsThatCannotBeMade)
{
    LogCapture log;
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    EXPECT_EQ(voq_popen(argv, "w"), -1) << "only mode r";
    EXPECT_EQ(evoq_pid, -1);
    EXPECT_EQ(evoq_pclose(-1), -1) << "no program";

    // A relative server directory would name a program below the daemon's
    // working directory.
    free(voqParams[VP_QMX_SERVERDIR].value);
    voqParams[VP_QMX_SERVERDIR].value = strdup("bin");
    resetEvoqState();
    useArgs();
    presetValues();
    getusr();
    EXPECT_EQ(evoq_pid, -1);
    expectCleared("relative directory");

    // A program that cannot be executed ends its child with 127.
    free(voqParams[VP_QMX_SERVERDIR].value);
    voqParams[VP_QMX_SERVERDIR].value = strdup(dir.file("nosuch").c_str());
    resetEvoqState();
    useArgs();
    // The child ends at once: the reaper waits until its pid is read.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    getusr();
    int pid = evoq_pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([] { return evoq_pid == -1; }, 5000));
    serveSignals();
    log.finish();
    EXPECT_TRUE(log.has("getusr: QMX_SERVERDIR <bin> is not an absolute path; evoq is not started")) << log.raw;
    EXPECT_TRUE(log.has("child_handler: evoq (pid=" + std::to_string(pid) + ") died (exit_code=127,exit_sig=0)"))
        << log.raw;
}
