// Signals, child processes and the restart, in this process and in forked
// children: the termination handler and the exit it leads to, the reaper,
// the start of zek and its rate, the restart's command line, and the
// state a child starts in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "intlib/daemon.h"
#include "lib/osal.h"
#include "lib/sock.h"
#include "lib/sig.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "lib/channel.h"
#include "voq/conf.h"
#include "voq/loop.h"
#include "voq/signals.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// Runs 'body' in a forked child whose standard error goes to a pipe;
// returns the child's wait status and what it wrote.
struct ChildRun {
    int status = -1;
    std::string err;
};

ChildRun inChild(const std::function<void()> &body)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 2);
        close(pipefd[1]);
        kz_openlog("signals_test", nullptr, 1, "LOG_DEBUG");
        body();
        _exit(99);   // the body was expected to end the process
    }
    close(pipefd[1]);
    ChildRun r;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        r.err.append(buf, n);
    close(pipefd[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void noSleep(int) {}

}  // namespace

TEST(TermSignals, EndTheDaemonWithStatusZeroAfterTheMessage)
{
    const int signals[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGPROF, SIGPWR};
    for (int sig : signals) {
        ChildRun r = inChild([sig] {
            resetSignalState();
            voqSock = voqTcpSock = -1;
            masterMe = 0;
            installSignalHandlers();
            raise(sig);
            // The handler only records the signal: the process is still
            // here until the loop serves it.
            fprintf(stderr, "after raise\n");
            serveSignals();
        });
        ASSERT_TRUE(WIFEXITED(r.status)) << sig << ": " << r.err;
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << sig;
        EXPECT_NE(r.err.find("after raise"), std::string::npos) << sig;
        EXPECT_NE(r.err.find("term_handler: Received signal " + std::to_string(sig) + ", exiting"),
                  std::string::npos)
            << sig << ": " << r.err;
    }
}

TEST(TermSignals, QuitKeepsItsDefaultAndPipeAndAlarmAreIgnored)
{
    ChildRun quit = inChild([] {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        installSignalHandlers();
        raise(SIGQUIT);
        serveSignals();
        _exit(7);
    });
    ASSERT_TRUE(WIFSIGNALED(quit.status)) << quit.err;
    EXPECT_EQ(WTERMSIG(quit.status), SIGQUIT);

    ChildRun ignored = inChild([] {
        installSignalHandlers();
        raise(SIGPIPE);
        raise(SIGALRM);
        serveSignals();
        _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(ignored.status)) << ignored.err;
    EXPECT_EQ(WEXITSTATUS(ignored.status), 7);
}

// The loop looks for a termination signal, then waits.  A signal that
// comes between the two must end the wait at once, not at the periodic
// step a minute later; without one the wait lasts until the step.
TEST(TermSignals, ASignalJustBeforeTheWaitEndsItAtOnce)
{
    struct Case {
        const char *what;
        bool signalFirst;
        float sampling;   // seconds to the periodic step
    } cases[] = {{"signal before the wait", true, 60.0f}, {"no signal", false, 0.05f}};
    for (const Case &c : cases) {
        ChildRun r = inChild([&c] {
            resetSignalState();
            voqSock = voqTcpSock = -1;
            masterMe = 0;
            if (chanInit_() < 0)
                _exit(98);
            installSignalHandlers();
            // A broken wait must not hold the test for the whole minute.
            signal(SIGALRM, SIG_DFL);
            alarm(20);
            sampleIntvl = c.sampling;
            rearmPeriodicTimer();
            serveSignals();   // the loop's look: nothing yet
            if (c.signalFirst)
                raise(SIGTERM);
            chanMasks ready;
            int woken = waitForTraffic(&ready);
            fprintf(stderr, "woken by %d\n", woken);
            serveSignals();
            _exit(7);
        });
        ASSERT_TRUE(WIFEXITED(r.status)) << c.what << ": " << r.err;
        if (c.signalFirst) {
            // Woken by the termination pipe, not by the time-out (0).
            EXPECT_NE(r.err.find("woken by 1\n"), std::string::npos) << r.err;
            EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
            EXPECT_NE(r.err.find("term_handler: Received signal 15, exiting"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find("woken by 0\n"), std::string::npos) << r.err;
            EXPECT_EQ(WEXITSTATUS(r.status), 7) << r.err;
        }
    }
}

TEST(TermSignals, ExitStopsEvoqButNotZek)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ChildRun r = inChild([&] {
        // Two children that tell on the pipe when they get SIGTERM.  The
        // signal is held until their handler is in place.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        auto spawn = [&](char tag) {
            pid_t pid = fork();
            if (pid == 0) {
                static char mark;
                static int out;
                mark = tag;
                out = report[1];
                // Not the test's pipe: it would wait for them to end.
                int devnull = open("/dev/null", O_WRONLY);
                dup2(devnull, 2);
                Signal_(SIGTERM, [](int) {
                    ssize_t n = write(out, &mark, 1);
                    (void)n;
                    _exit(0);
                });
                sigprocmask(SIG_UNBLOCK, &term, nullptr);
                for (int i = 0; i < 60; i++)
                    sleep(1);
                _exit(1);
            }
            return pid;
        };
        resetSignalState();
        evoq_pid = spawn('E');
        zekPid = spawn('Z');
        fprintf(stderr, "zek %d\n", (int)zekPid);
        kzSys.millisleep = noSleep;
        voqSock = voqTcpSock = -1;
        masterMe = 0;
        installSignalHandlers();
        raise(SIGTERM);
        serveSignals();
    });
    close(report[1]);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    int zek = 0;
    ASSERT_EQ(sscanf(r.err.c_str(), "zek %d", &zek), 1) << r.err;
    // zek lives on and holds the pipe: read what came with a deadline.
    std::string told;
    EXPECT_TRUE(waitFor(
        [&] {
            struct pollfd p = {report[0], POLLIN, 0};
            char c;
            if (poll(&p, 1, 0) > 0 && read(report[0], &c, 1) == 1)
                told += c;
            return !told.empty();
        },
        5000));
    EXPECT_EQ(told, "E");
    EXPECT_EQ(kill(zek, 0), 0) << "zek was stopped";
    kill(zek, SIGKILL);
    close(report[0]);
}

TEST(Reaper, RecordsTheDeathsOfEvoqAndZekAndCollectsTheOthers)
{
    struct Case {
        int exitCode;    // -1: killed by SIGKILL
        const char *who; // "evoq", "zek" or "other"
        std::string logged;
    } cases[] = {
        {3, "evoq", "child_handler: evoq (pid=%d) died (exit_code=3,exit_sig=0)"},
        {-1, "evoq", "child_handler: evoq (pid=%d) died (exit_code=0,exit_sig=9)"},
        {0, "zek", "child_handler: zek (pid=%d) died"},
        {0, "other", ""},
    };
    for (const auto &c : cases) {
        ChildRun r = inChild([&] {
            resetSignalState();
            logclass = LC_ZEK;
            installSignalHandlers();
            sigset_t chld, old;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            sigprocmask(SIG_BLOCK, &chld, &old);
            pid_t pid = fork();
            if (pid == 0) {
                if (c.exitCode < 0)
                    pause();
                _exit(c.exitCode);
            }
            if (strcmp(c.who, "evoq") == 0)
                evoq_pid = pid;
            else if (strcmp(c.who, "zek") == 0)
                zekPid = pid;
            if (c.exitCode < 0)
                kill(pid, SIGKILL);
            fprintf(stderr, "child %d\n", (int)pid);
            // The reaper runs when SIGCHLD is let through.
            sigsuspend(&old);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            bool collected = kill(pid, 0) != 0;
            serveSignals();
            _exit(collected && evoq_pid == -1 && zekPid == -1 ? 0 : 1);
        });
        ASSERT_TRUE(WIFEXITED(r.status)) << c.who << r.err;
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.who << ": " << r.err;
        int pid = 0;
        sscanf(r.err.c_str(), "child %d", &pid);
        if (c.logged.empty()) {
            EXPECT_EQ(r.err.find("died"), std::string::npos) << r.err;
        } else {
            char expected[256];
            snprintf(expected, sizeof expected, c.logged.c_str(), pid);
            EXPECT_NE(r.err.find(expected), std::string::npos) << expected << " in " << r.err;
        }
    }
}

namespace {

// zek is a stand-in that records its starts, under a clock the test moves.
struct ZekTest : ::testing::Test {
    static time_t fakeNow;
    static time_t fakeTime(time_t *out)
    {
        if (out)
            *out = fakeNow;
        return fakeNow;
    }

    TempDir dir;
    kzSigHandler oldChld = nullptr;

    void SetUp() override
    {
        voqResetState();
        std::filesystem::copy_file(VOQ_STANDIN, dir.file("zek"));
        voqParams[VP_QMX_SERVERDIR].value = strdup(dir.path.c_str());
        kzSys.time = fakeTime;
        oldChld = Signal_(SIGCHLD, child_handler);
    }
    void TearDown() override
    {
        if (zekPid > 0)
            kill(zekPid, SIGKILL);
        waitFor([] { return zekPid == -1; }, 5000);
        Signal_(SIGCHLD, oldChld);
        voqResetState();
    }

    // The starts the stand-in recorded: each one's argument vector, its
    // first entry the process id.
    std::vector<std::vector<std::string>> starts() const
    {
        std::vector<std::vector<std::string>> all;
        std::vector<std::string> one;
        for (const auto &line : lines(readFile(dir.file("zek.calls")))) {
            if (line.empty()) {
                all.push_back(one);
                one.clear();
            } else {
                one.push_back(line);
            }
        }
        return all;
    }
};
time_t ZekTest::fakeNow = 0;

std::vector<std::string> ownCommandLine()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string one;
    for (char c : text) {
        if (c == '\0') {
            args.push_back(one);
            one.clear();
        } else {
            one += c;
        }
    }
    return args;
}

}  // namespace

TEST_F(ZekTest, StartedAgainAfterItDiesAtMostOnceIn120Seconds)
{
    // The loop calls startZEK at every pass while zekPid is -1; here a
    // pass comes every 10 s of the test's clock, and zek dies at once
    // after each start.
    const time_t t0 = 1000000;
    std::vector<time_t> startedAt;
    for (fakeNow = t0; fakeNow < t0 + 400; fakeNow += 10) {
        if (zekPid != -1)
            continue;
        startZEK();
        if (zekPid == -1)
            continue;
        int pid = zekPid;
        startedAt.push_back(fakeNow);
        ASSERT_TRUE(waitFor([&] { return starts().size() == startedAt.size(); }, 5000));
        kill(pid, SIGKILL);
        ASSERT_TRUE(waitFor([] { return zekPid == -1; }, 5000)) << "not reaped";
    }
    EXPECT_EQ(startedAt, (std::vector<time_t>{t0, t0 + 120, t0 + 240, t0 + 360}));

    // Each start ran the server directory's zek with this process's own
    // arguments after the path.
    std::vector<std::string> own = ownCommandLine();
    ASSERT_FALSE(own.empty());
    std::vector<std::string> expected = {dir.file("zek")};
    expected.insert(expected.end(), own.begin() + 1, own.end());
    auto all = starts();
    ASSERT_EQ(all.size(), 4u);
    for (const auto &s : all) {
        ASSERT_GE(s.size(), 1u);
        EXPECT_EQ(std::vector<std::string>(s.begin() + 1, s.end()), expected);
    }
}

TEST_F(ZekTest, AFailedExecEndsTheChildAndIsRetriedLater)
{
    std::filesystem::remove(dir.file("zek"));
    testutil::writeFile(dir.file("zek"), "not a program\n", 0644);
    fakeNow = 2000000;
    // The child's standard error is /dev/null: it logs into the file.
    kz_openlog("signals_test", dir.path.c_str(), 0, "LOG_DEBUG");
    kzLogResetRepeat();
    std::string logFile = kzLogFile();
    startZEK();
    ASSERT_GT(zekPid, 0);
    ASSERT_TRUE(waitFor([] { return zekPid == -1; }, 5000));
    std::string logged = readFile(logFile);
    EXPECT_NE(logged.find("startZEK: execv(" + dir.file("zek") + ") failed, Permission denied."),
              std::string::npos)
        << logged;
    kz_openlog("signals_test", nullptr, 1, "LOG_DEBUG");

    // Within 120 s nothing is started, then it is tried again.
    fakeNow += 119;
    startZEK();
    EXPECT_EQ(zekPid, -1);
    fakeNow += 1;
    startZEK();
    EXPECT_GT(zekPid, 0);
}

namespace {

// A stand-in daemon executable: records its parent, its path and
// arguments, and exits.
struct RestartTest : ::testing::Test {
    TempDir dir;
    void SetUp() override
    {
        // Readable by the ordinary user one case runs as.
        chmod(dir.path.c_str(), 0755);
        writeFile(dir.file("voq"),
                  "#!/bin/sh\n"
                  "{ echo \"ppid $PPID\"; printf '%s\\n' \"$0\" \"$@\"; } > " + dir.file("args.tmp") +
                      "\nmv " + dir.file("args.tmp") + " " + dir.file("args") + "\n",
                  0755);
    }
};

}  // namespace

TEST_F(RestartTest, CommandLineCarriesDebugLevelAndConfigurationDirectory)
{
    struct Case {
        int debug;
        const char *envDir;
        std::vector<std::string> args;
    } cases[] = {
        {3, "/opt/conf", {"-3", "-d", "/opt/conf"}},
        {0, "/etc", {"-d", "/etc"}},
        {1, "/x", {"-1", "-d", "/x"}},
        {2, "/y", {"-2", "-d", "/y"}},
        {5, "/z", {"-3", "-d", "/z"}},    // a level from qmx.conf above 3
        {1, nullptr, {"-1"}},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(dir.file("args"));
        ChildRun r = inChild([&] {
            snprintf(daemon_dir, sizeof daemon_dir, "%s", dir.path.c_str());
            voq_debug = c.debug;
            env_dir = const_cast<char *>(c.envDir);
            voqSock = voqTcpSock = -1;
            resetSignalState();
            reconfig();
            _exit(42);   // reconfig returned
        });
        ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
        EXPECT_NE(r.err.find("Restarting VOQ"), std::string::npos);
        ASSERT_TRUE(waitFor([&] { return fileExists(dir.file("args")); }, 5000)) << r.err;
        std::vector<std::string> got = lines(readFile(dir.file("args")));
        ASSERT_GE(got.size(), 2u);
        std::vector<std::string> expected = {dir.file("voq")};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), expected) << c.debug;
    }
}

// Started with -D, the daemon is watched by a supervisor by its process
// id: the restart replaces the process in place and keeps -D.
TEST_F(RestartTest, UnderASupervisorTheProcessIsKept)
{
    writeFile(dir.file("voq"),
              "#!/bin/sh\n"
              "{ echo \"pid $$\"; printf '%s\\n' \"$0\" \"$@\"; } > " + dir.file("args.tmp") + "\nmv " +
                  dir.file("args.tmp") + " " + dir.file("args") + "\nexit 7\n",
              0755);
    struct Case {
        int debug;
        std::vector<std::string> args;
        bool inPlace;
    } cases[] = {
        {0, {"-d", "/etc", "-D"}, true},
        {1, {"-1", "-d", "/etc", "-D"}, true},
        {2, {"-2", "-d", "/etc"}, false},   // a terminal's foreground: as without -D
    };
    for (const auto &c : cases) {
        std::filesystem::remove(dir.file("args"));
        int pidPipe[2];
        ASSERT_EQ(pipe(pidPipe), 0);
        ChildRun r = inChild([&] {
            int self = getpid();
            ssize_t n = write(pidPipe[1], &self, sizeof self);
            (void)n;
            snprintf(daemon_dir, sizeof daemon_dir, "%s", dir.path.c_str());
            voq_debug = c.debug;
            voqForeground = 1;
            env_dir = const_cast<char *>("/etc");
            voqSock = voqTcpSock = -1;
            resetSignalState();
            reconfig();
            _exit(42);
        });
        close(pidPipe[1]);
        int oldPid = -1;
        ASSERT_EQ(read(pidPipe[0], &oldPid, sizeof oldPid), (ssize_t)sizeof oldPid);
        close(pidPipe[0]);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
        // In place, the exit status is the new image's own.
        EXPECT_EQ(WEXITSTATUS(r.status), c.inPlace ? 7 : 0) << c.debug << r.err;
        ASSERT_TRUE(waitFor([&] { return fileExists(dir.file("args")); }, 5000)) << r.err;
        std::vector<std::string> got = lines(readFile(dir.file("args")));
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0] == "pid " + std::to_string(oldPid), c.inPlace) << c.debug;
        std::vector<std::string> expected = {dir.file("voq")};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), expected) << c.debug;
    }
}

TEST_F(RestartTest, TheNewProcessStartsOnlyAfterTheOldOneHasGone)
{
    std::filesystem::remove(dir.file("args"));
    int oldPid = -1;
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);
    ChildRun r = inChild([&] {
        int self = getpid();
        ssize_t n = write(pidPipe[1], &self, sizeof self);
        (void)n;
        snprintf(daemon_dir, sizeof daemon_dir, "%s", dir.path.c_str());
        voq_debug = 1;
        env_dir = const_cast<char *>("/etc");
        voqSock = voqTcpSock = -1;
        reconfig();
        _exit(42);
    });
    close(pidPipe[1]);
    ASSERT_EQ(read(pidPipe[0], &oldPid, sizeof oldPid), (ssize_t)sizeof oldPid);
    close(pidPipe[0]);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    ASSERT_TRUE(waitFor([&] { return fileExists(dir.file("args")); }, 5000));
    // Had the new process started while the old one still ran, the old one
    // would be its parent.
    std::string first = lines(readFile(dir.file("args")))[0];
    EXPECT_NE(first, "ppid " + std::to_string(oldPid));
}

TEST_F(RestartTest, AFailedForkLeavesTheDaemonServing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take a user's process limit";
    std::filesystem::remove(dir.file("args"));
    ChildRun r = inChild([&] {
        snprintf(daemon_dir, sizeof daemon_dir, "%s", dir.path.c_str());
        voq_debug = 1;
        env_dir = const_cast<char *>("/etc");
        // Numbers that reconfig would set to -1 when it closed them.
        voqSock = 5;
        voqTcpSock = 6;
        // An ordinary user at its process limit: fork fails.
        struct rlimit none = {0, 0};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(98);
        reconfig();
        _exit(voqSock == 5 && voqTcpSock == 6 ? 42 : 43);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
    EXPECT_NE(r.err.find("reconfig(): fork() failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(dir.file("args")));
}

namespace {

time_t backoffNow = 0;
time_t backoffTime(time_t *out)
{
    if (out)
        *out = backoffNow;
    return backoffNow;
}

}  // namespace

// A receive error restarts the daemon; when the restart cannot be made
// (here: no daemon to execute) and the error persists, the next restart
// and its lines come one exchange interval later, not at every pass.  A
// receive that works again ends the wait.
TEST_F(RestartTest, ALastingReceiveErrorIsRetriedOncePerExchangeInterval)
{
    struct Step {
        int at;           // seconds after the first error
        bool received;    // a datagram came in before this error
        bool restarted;   // this error led to a restart attempt
    } steps[] = {{0, false, true},  {1, false, false},  {14, false, false}, {15, false, true},
                 {16, false, false}, {17, true, true},  {18, false, false}};
    ChildRun r = inChild([&] {
        std::filesystem::remove(dir.file("voq"));
        snprintf(daemon_dir, sizeof daemon_dir, "%s", dir.path.c_str());
        free(voqParams[VP_QMX_SERVERDIR].value);
        voqParams[VP_QMX_SERVERDIR].value = nullptr;
        exchIntvl = 15.0f;
        voqSock = voqTcpSock = -1;
        resetSignalState();
        kzSys.time = backoffTime;
        for (const Step &s : steps) {
            backoffNow = 1000000 + s.at;
            fprintf(stderr, "step %d\n", s.at);
            if (s.received)
                receiveSucceeded();
            receiveFailed(-1);
        }
        fprintf(stderr, "step end\n");
        _exit(42);   // still here: nothing ended the process
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
    for (const Step &s : steps) {
        std::string mark = "step " + std::to_string(s.at) + "\n";
        size_t from = r.err.find(mark);
        ASSERT_NE(from, std::string::npos) << r.err;
        size_t to = r.err.find("step ", from + mark.size());
        std::string part = r.err.substr(from, to - from);
        bool restarted = part.find("Restarting VOQ") != std::string::npos;
        EXPECT_EQ(restarted, s.restarted) << "at " << s.at << ":\n" << part;
        EXPECT_EQ(part.find("main: Error receiving data on voqSock -1, cc=-1") != std::string::npos, s.restarted)
            << "at " << s.at;
        EXPECT_EQ(part.find("main: Restart failed; while receiving fails, the next restart comes in 15 seconds") !=
                      std::string::npos,
                  s.restarted)
            << "at " << s.at;
    }
}

namespace {

int failedReceives = 0;
int failingRecvmmsg(int, struct mmsghdr *, unsigned int, int, struct timespec *)
{
    failedReceives++;
    errno = EIO;
    return -1;
}

volatile sig_atomic_t alarmed = 0;

}  // namespace

// While a restart is backed off, a service socket that stays readable but
// whose every receive fails does not keep the loop from waiting: one
// receive, then the loop waits (here until the alarm); once the back-off
// is over the socket is waited on again and the next failure restarts.
TEST_F(RestartTest, AFailingReceiveDoesNotSpinTheLoopDuringTheBackOff)
{
    ChildRun r = inChild([&] {
        std::filesystem::remove(dir.file("voq"));
        snprintf(daemon_dir, sizeof daemon_dir, "%s", dir.path.c_str());
        free(voqParams[VP_QMX_SERVERDIR].value);
        voqParams[VP_QMX_SERVERDIR].value = nullptr;
        exchIntvl = 15.0f;
        resetSignalState();
        if (chanInit_() < 0)
            _exit(98);
        voqSock = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
        voqTcpSock = -1;
        int sender = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in to = {};
        socklen_t len = sizeof to;
        getsockname(chanSock_(voqSock), (struct sockaddr *)&to, &len);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (voqSock < 0 || sendto(sender, "x", 1, 0, (struct sockaddr *)&to, sizeof to) != 1)
            _exit(97);
        kzSock.recvmmsg = failingRecvmmsg;
        backoffNow = 1000000;
        kzSys.time = backoffTime;
        zekPid = 0;
        sampleIntvl = 60.0f;
        rearmPeriodicTimer();
        struct sigaction onAlarm = {};
        onAlarm.sa_handler = [](int) { alarmed = 1; };
        sigaction(SIGALRM, &onAlarm, nullptr);
        alarm(2);
        int passes = 0;
        while (!alarmed && passes < 100000) {
            mainLoopPass();
            passes++;
        }
        fprintf(stderr, "held: %d receives in %d passes\n", failedReceives, passes);
        backoffNow += 16;
        mainLoopPass();
        fprintf(stderr, "after the back-off: %d receives\n", failedReceives);
        _exit(42);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
    EXPECT_NE(r.err.find("held: 1 receives in "), std::string::npos) << r.err;
    size_t at = r.err.find("held: 1 receives in ");
    int passes = at == std::string::npos ? -1 : atoi(r.err.c_str() + at + 20);
    EXPECT_GE(passes, 1);
    EXPECT_LE(passes, 3) << r.err;
    EXPECT_NE(r.err.find("after the back-off: 2 receives"), std::string::npos) << r.err;
    size_t first = r.err.find("main: Restart failed;");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("main: Restart failed;", first + 1), std::string::npos) << r.err;
}

TEST(PrepareChild, CleanSignalsAndDescriptors)
{
    for (bool keepStdio : {false, true}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            // A messy parent: a handler, ignored and blocked signals, an
            // extra descriptor.
            Signal_(SIGTERM, [](int) {});
            Signal_(SIGUSR1, SIG_IGN);
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGUSR2);
            sigprocmask(SIG_BLOCK, &block, nullptr);
            int extra = open("/dev/null", O_RDONLY);
            dup2(extra, 40);
            if (keepStdio) {
                dup2(out[1], 1);
                dup2(out[1], 2);
                prepareChild(CHILD_KEEP_STDIO);
            } else {
                prepareChild(out[1]);
            }
            // The open descriptors, listed here: a shell listing its own
            // would see the pipes it makes for the listing.
            std::string open;
            for (int fd = 0; fd < 1024; fd++)
                if (fcntl(fd, F_GETFD) != -1)
                    open += std::to_string(fd) + " ";
            open += "\n";
            if (write(1, open.data(), open.size()) != (ssize_t)open.size())
                _exit(126);
            execl("/bin/sh", "sh", "-c",
                  "readlink /proc/$$/fd/0 /proc/$$/fd/2; exec grep -E '^Sig(Blk|Ign)' /proc/self/status",
                  (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string report;
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            report.append(buf, n);
        close(out[0]);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
        EXPECT_NE(report.find("SigIgn:\t0000000000000000"), std::string::npos) << report;
        EXPECT_EQ(report.rfind("0 1 2 \n", 0), 0u) << report;
        // Without CHILD_KEEP_STDIO, 0 and 2 are on /dev/null; with it 2
        // stays what it was.
        std::string stdio = keepStdio ? "\npipe:[" : "\n/dev/null\n/dev/null\n";
        EXPECT_NE(report.find(stdio), std::string::npos) << report;
    }
}
