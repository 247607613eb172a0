// The daemon's life as a process, on hosts of a namespace cluster: the
// termination signals and the exit, the restart by request, zek kept
// running, and the run windows that close a host.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/xdr.h"

using namespace testutil;

namespace {

// One start of the stand-in zek: its process id and argument vector.
struct ZekStart {
    int pid = -1;
    std::vector<std::string> argv;
};

std::vector<ZekStart> zekStarts(const cluster::Harness &h)
{
    std::vector<ZekStart> all;
    std::istringstream in(readFile(h.serverDir + "/zek.calls"));
    ZekStart one;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            all.push_back(one);
            one = ZekStart();
        } else if (one.pid < 0 && line.rfind("pid ", 0) == 0) {
            one.pid = std::stoi(line.substr(4));
        } else {
            one.argv.push_back(line);
        }
    }
    return all;
}

bool gone(int pid)
{
    if (kill(pid, 0) != 0)
        return true;
    // A zombie nobody reaps yet counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

std::vector<std::string> cmdline(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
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

// Processes whose parent is 'pid' (live ones).
std::vector<int> childrenOf(int pid)
{
    std::vector<int> kids;
    DIR *d = opendir("/proc");
    if (!d)
        return kids;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream rest(text.substr(paren + 2));
        char state;
        int ppid;
        if (rest >> state >> ppid && ppid == pid && state != 'Z')
            kids.push_back(atoi(e->d_name));
    }
    closedir(d);
    return kids;
}

// The process ids of the log lines holding 'text', in order.
std::vector<int> pidsOfLines(const std::string &log, const std::string &text)
{
    static const std::regex line(R"(\d\d:\d\d:\d\d \d{4} (\d+) )");
    std::vector<int> pids;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (l.find(text) != std::string::npos && std::regex_search(l, m, line))
            pids.push_back(std::stoi(m[1]));
    }
    return pids;
}

bool loggedBy(const std::string &log, const std::string &text, int pid)
{
    for (int p : pidsOfLines(log, text))
        if (p == pid)
            return true;
    return false;
}

// A ping answered by host 'to', asked from host 'from'.
bool answersPing(const cluster::Harness &h, int from, int to, int ms)
{
    return waitFor(
        [&] {
            auto r = h.udpAsk(from, to, header(OP_PING, 5), 300);
            return r && *r == header(REPLY_OK, 5) + xdrString(h.hosts[to].name);
        },
        ms);
}

struct LifecycleTest : ::testing::Test {
    std::unique_ptr<cluster::Harness> harness;
    // Processes no harness stops: the daemons a restart made (every zek
    // is found in the stand-in's record).
    std::vector<int> strays;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
    }
    void TearDown() override
    {
        if (harness)
            for (const auto &z : zekStarts(*harness))
                strays.push_back(z.pid);
        for (int pid : strays)
            if (pid > 0 && !gone(pid))
                kill(pid, SIGKILL);
        harness.reset();
    }
    cluster::Harness &makeCluster(int hosts)
    {
        harness = std::make_unique<cluster::Harness>(hosts);
        return *harness;
    }
    void appendConf(cluster::Harness &h, const std::string &lines)
    {
        h.writeConf("qmx.conf", readFile(h.confDir + "/qmx.conf") + lines);
    }
};

// Starts host 1's daemon alone (a slave without a master: no wait for
// mastership); true once its loop is about to start.
::testing::AssertionResult startSlave(cluster::Harness &h, const std::vector<std::string> &options = {"-D"})
{
    h.start(1, options);
    int pid = h.hosts[1].pid;
    // At debug level 2 or more the log goes to standard error.
    if (waitFor([&] { return loggedBy(h.log(1) + h.output(1), "Daemon running", pid); }, 15000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not running: " << h.output(1) << h.log(1);
}

}  // namespace

TEST_F(LifecycleTest, TermSignalOnTheMasterPostsHostDownAndLeavesZekRunning)
{
    cluster::Harness &h = makeCluster(1);
    h.start(0);
    ASSERT_TRUE(h.waitLog(0, "Daemon running", 20000)) << h.output(0) << h.log(0);
    ASSERT_TRUE(waitFor([&] { return zekStarts(h).size() == 1; }, 5000));
    int zek = zekStarts(h)[0].pid;

    kill(h.hosts[0].pid, SIGTERM);
    EXPECT_EQ(h.waitExit(0, 10000), 0) << h.log(0);
    EXPECT_NE(h.log(0).find("term_handler: Received signal 15, exiting"), std::string::npos) << h.log(0);
    const std::vector<std::string> hostDown = {"nsreceiver", "nsc", "1", "host0"};
    EXPECT_TRUE(waitFor(
        [&] {
            for (const auto &e : h.events())
                if (e == hostDown)
                    return true;
            return false;
        },
        5000));
    EXPECT_FALSE(gone(zek)) << "zek was stopped";
}

// With a minute between exchange steps and five seconds between samples,
// a termination signal still ends the daemon at once: the loop's wait
// ends when the signal comes, whenever that is.
TEST_F(LifecycleTest, TermSignalEndsADaemonWithALongPeriodicStepAtOnce)
{
    harness = std::make_unique<cluster::Harness>(
        2, "Begin Parameters\nEXINTERVAL = 60\nEVOQ_POLL_INTERVAL = 5\nEnd Parameters\n");
    cluster::Harness &h = *harness;
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(startSlave(h)) << round;
        // Serving: its loop is running.
        ASSERT_TRUE(answersPing(h, 0, 1, 5000)) << h.log(1);
        int pid = h.hosts[1].pid;
        kill(pid, SIGTERM);
        int status = 0;
        bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 1000);
        EXPECT_TRUE(ended) << "round " << round << ": still running a second after SIGTERM";
        if (!ended) {
            h.stop(1);
            continue;
        }
        h.hosts[1].pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(LifecycleTest, SignalsOnASlave)
{
    // SIGQUIT would write a core file; the daemons inherit the limit.
    struct NoCore {
        struct rlimit old;
        NoCore()
        {
            getrlimit(RLIMIT_CORE, &old);
            struct rlimit none = {0, old.rlim_max};
            setrlimit(RLIMIT_CORE, &none);
        }
        ~NoCore() { setrlimit(RLIMIT_CORE, &old); }
    } noCore;

    struct Case {
        int sig;
        bool caught;   // exit status 0 after the message; else killed by sig
    } cases[] = {{SIGHUP, true}, {SIGUSR1, true}, {SIGINT, true}, {SIGQUIT, false}};

    cluster::Harness &h = makeCluster(2);
    for (const auto &c : cases) {
        ASSERT_TRUE(startSlave(h));
        std::string before = h.log(1);
        int pid = h.hosts[1].pid;
        kill(pid, c.sig);
        int status = 0;
        ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000)) << c.sig;
        h.hosts[1].pid = -1;
        std::string message = "Received signal " + std::to_string(c.sig) + ", exiting";
        if (c.caught) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.sig << " " << status;
            EXPECT_NE(h.log(1).find(message, before.size()), std::string::npos) << c.sig;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.sig << " " << status;
            EXPECT_EQ(h.log(1).find(message, before.size()), std::string::npos) << c.sig;
        }
    }
    // A slave posts no host-down event.
    for (const auto &e : h.events())
        EXPECT_FALSE(e.size() >= 3 && e[2] == "1");
}

TEST_F(LifecycleTest, RestartByRequestStartsANewDaemonWithLevelAndDirectory)
{
    struct Case {
        std::vector<std::string> options;
        std::string conf;                 // added to qmx.conf
        std::vector<std::string> args;    // of the new process, after the path
        bool inPlace;                     // the same process, not a new one
    };
    cluster::Harness &h = makeCluster(2);
    const std::string baseConf = readFile(h.confDir + "/qmx.conf");
    const Case cases[] = {
        // "-D" (a supervisor's foreground) is kept, and so is the process.
        {{"-D"}, "", {"-d", h.confDir, "-D"}, true},
        {{"-D", "-1"}, "", {"-1", "-d", h.confDir, "-D"}, true},
        // A level above 3 from qmx.conf is passed as 3; at levels 2 and 3
        // a new process takes over, in the foreground of its own.
        {{"-D"}, "QMX_VOQ_DEBUG=5\n", {"-3", "-d", h.confDir}, false},
    };
    for (const auto &c : cases) {
        h.writeConf("qmx.conf", baseConf + c.conf);
        ASSERT_TRUE(startSlave(h, c.options));
        int old = h.hosts[1].pid;
        std::vector<int> seen = pidsOfLines(h.log(1) + h.output(1), "Daemon running");

        // From a privileged port, as the super-user (a version-6 request
        // carries the bare user id).
        auto reply = h.udpAskFrom(0, 700, 1, header(OP_RECONFIG, 77, 6) + be32(0), 3000);
        ASSERT_TRUE(reply.has_value()) << h.log(1) << h.output(1);
        EXPECT_EQ(*reply, header(REPLY_OK, 77));

        int fresh = -1;
        if (c.inPlace) {
            ASSERT_TRUE(waitFor(
                [&] {
                    std::vector<int> now = pidsOfLines(h.log(1) + h.output(1), "Daemon running");
                    return std::count(now.begin(), now.end(), old) > std::count(seen.begin(), seen.end(), old);
                },
                15000))
                << h.log(1) << h.output(1);
            fresh = old;
        } else {
            EXPECT_EQ(h.waitExit(1, 10000), 0);
            ASSERT_TRUE(waitFor(
                [&] {
                    for (int pid : pidsOfLines(h.log(1) + h.output(1), "Daemon running"))
                        if (std::find(seen.begin(), seen.end(), pid) == seen.end())
                            fresh = pid;
                    return fresh > 0;
                },
                15000))
                << h.log(1) << h.output(1);
            strays.push_back(fresh);
        }
        std::vector<std::string> expected = {VOQ_BINARY};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(cmdline(fresh), expected);
        EXPECT_NE(getsid(fresh), fresh) << "not detached";
        EXPECT_TRUE(answersPing(h, 0, 1, 5000));

        kill(fresh, SIGTERM);
        if (c.inPlace) {
            EXPECT_EQ(h.waitExit(1, 10000), 0);
        }
        ASSERT_TRUE(waitFor([&] { return gone(fresh); }, 10000));
    }
}

TEST_F(LifecycleTest, ZekGetsTheDaemonsArgumentsAndIsNotRestartedAtOnce)
{
    cluster::Harness &h = makeCluster(2);
    appendConf(h, "QMX_DEBUG_VOQ=LC_ZEK\n");
    // More arguments than a fixed vector of 16 would hold.
    std::vector<std::string> options(20, "-D");
    ASSERT_TRUE(startSlave(h, options));
    int daemon = h.hosts[1].pid;

    ASSERT_TRUE(waitFor([&] { return zekStarts(h).size() == 1; }, 5000));
    ZekStart z = zekStarts(h)[0];
    std::vector<std::string> expected = {h.serverDir + "/zek"};
    expected.insert(expected.end(), options.begin(), options.end());
    expected.insert(expected.end(), {"-d", h.confDir});
    EXPECT_EQ(z.argv, expected);

    kill(z.pid, SIGKILL);
    ASSERT_TRUE(h.waitLog(1, "child_handler: zek (pid=" + std::to_string(z.pid) + ") died", 5000)) << h.log(1);
    // A ping is answered in a later pass than the one that saw the death,
    // so the loop has offered zek a start since: within 120 s of the last
    // start it does not take it.
    ASSERT_TRUE(answersPing(h, 0, 1, 5000));
    EXPECT_EQ(zekStarts(h).size(), 1u);
    EXPECT_TRUE(childrenOf(daemon).empty());
}

namespace {

// A time zone in which the local time is now between 12:00 and 13:00.
std::string noonZone()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    int east = 12 - utc.tm_hour;   // hours to add to UTC
    return "VQT" + std::to_string(-east);
}

// Host 0 as the test plays it: announces itself as master to host 1 and
// returns the status word 0 of the first load vector host 1 sends it, or
// -1.
long statusOfFirstLoadVector(const cluster::Harness &h)
{
    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.opCode = OP_MASTER_REG;
    hdr.version = QMX_VERSION;
    masterReg reg;
    memset(&reg, 0, sizeof reg);
    snprintf(reg.clName, sizeof reg.clName, "%s", h.clusterName.c_str());
    snprintf(reg.hostName, sizeof reg.hostName, "%s", "host0");
    reg.seqNo = 1;
    reg.portno = htons(cluster::Harness::kPort);
    bool ok = false;
    Bytes body = encodeWith(1024, [&](XDR *x) { return xdr_masterReg(x, &reg, &hdr); }, &ok);
    if (!ok)
        return -1;
    std::string bytes = header(OP_MASTER_REG, 0) + std::string(body.begin(), body.end());

    // Header, load type, then host number, sequence number, pair count,
    // checksum, flags, index counts: status word 0 follows at byte 48.
    auto vector = h.udpCatch(
        0, 1, bytes,
        [](const std::string &d, const std::string &) {
            return d.size() >= 52 && (((unsigned char)d[0] << 8) | (unsigned char)d[1]) == OP_LOAD_VECTOR;
        },
        15000);
    if (!vector)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(vector->data()) + 48;
    return (long)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]);
}

}  // namespace

TEST_F(LifecycleTest, AHostOutsideItsRunWindowIsWindowLocked)
{
    ScopedEnv tz("TZ", noonZone().c_str());
    struct Case {
        const char *window;
        bool locked;
    } cases[] = {{"1:00-2:00", true}, {"10:00-14:00", false}, {"22:00-2:00 11:00-12:00 13:00-23:00", true}};

    cluster::Harness &h = makeCluster(2);
    for (const auto &c : cases) {
        h.writeConf("qmx.cluster." + h.clusterName,
                    "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n" +
                        std::string(cluster::kFastParameters) +
                        "\nBegin Host\nHOSTNAME model type server RESOURCES RUNWINDOW\n"
                        "host0 PC LINUX 1 () -\nhost1 PC LINUX 1 () (" +
                        c.window + ")\nEnd Host\n");
        ASSERT_TRUE(startSlave(h));
        long status = statusOfFirstLoadVector(h);
        ASSERT_GE(status, 0) << c.window << h.log(1);
        EXPECT_EQ((status & HOST_STAT_LOCKW) != 0, c.locked) << c.window << " status " << std::hex << status;
        EXPECT_EQ(h.stop(1), 0);
    }
}
