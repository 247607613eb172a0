// Start-up of the daemon, run as a process: options, texts, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <regex>
#include <string>

#include "testutil.h"

using namespace testutil;

namespace {

const std::string kBanner = "QMX 3.2.4, Apr  5 2000\n";

std::string usage()
{
    return std::string("Usage: ") + VOQ_BINARY + " [-C] [-V] [-h] [-debug_level] [-d env_dir]\n";
}

RunOptions baseOptions()
{
    RunOptions o;
    o.unsetEnv = {"QMX_ENVDIR", "QMX_LOGDIR", "QMX_VOQ_DEBUG", "RECONFIG_CHECK", "NLSPATH",
                  "QMX_CONFDIR", "QMX_SERVERDIR", "QMX_LOG_MASK"};
    o.env["DISABLE_HNAME_SERVER"] = "1";
    o.timeoutMs = 20000;
    return o;
}

RunResult voq(const std::vector<std::string> &args, const RunOptions &opts = baseOptions())
{
    std::vector<std::string> argv = {VOQ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

// The process id written by a log line of the daemon.
int pidFromLog(const std::string &log)
{
    std::smatch m;
    static const std::regex line(R"(\d\d:\d\d:\d\d \d{4} (\d+) )");
    if (std::regex_search(log, m, line))
        return std::stoi(m[1]);
    return -1;
}

}  // namespace

TEST(StartUp, OptionsWithFixedTexts)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-V"}, 0, kBanner},
        {{"-h"}, 255, usage()},
        {{"-d"}, 255, usage()},
        {{"-debug_level"}, 255, usage()},
        {{"-2", "-x"}, 255, usage()},
        {{"-V", "-h"}, 0, kBanner},   // options act in command-line order
    };
    for (const auto &c : cases) {
        RunResult r = voq(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
}

TEST(StartUp, CheckingModeOnTheExample)
{
    TempDir dir;
    writeExampleConfig(dir.path, dir.path);
    RunResult r = voq({"-C", "-d", dir.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("\n" + kBanner + "Reading configuration from " + dir.path + "/qmx.conf\n", 0), 0u)
        << r.err;
    // Log lines on standard error: time stamp, pid, level, release, message.
    std::regex done(R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} \d+ 6 3\.2\.4 Checking Done\.\n$)");
    EXPECT_TRUE(std::regex_search(r.err, done)) << r.err;
    std::regex cmdline(R"( \d+ 5 3\.2\.4 )" + std::string(VOQ_BINARY) + " -C -d " + dir.path + "\n");
    EXPECT_TRUE(std::regex_search(r.err, cmdline)) << r.err;
}

TEST(StartUp, EnvironmentFailuresEndBeforeDetaching)
{
    struct Case {
        const char *name;
        std::string conf;       // empty: no qmx.conf at all
        std::string message;
    } cases[] = {
        {"missing", "", "Unable to open file qmx.conf"},
        {"blanks around =", "QMX_CONFDIR = /tmp\nQMX_SERVERDIR=/tmp\n", "Bad syntax in qmx.conf"},
        {"no server dir", "QMX_CONFDIR=/tmp\n",
         "Bad configuration environment, something missing in qmx.conf?"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        if (!c.conf.empty())
            writeFile(dir.file("qmx.conf"), c.conf);
        std::string expected = "main: initenv_(" + dir.path + ") failed, " + c.message + ".";

        // In the foreground debug mode the log is standard error.
        RunResult r = voq({"-2", "-d", dir.path});
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_NE(r.err.find(" 3 3.2.4 " + expected + "\n"), std::string::npos) << c.name << r.err;
        EXPECT_NE(r.err.find(" 3 3.2.4 main: Above fatal error(s) found.\n"), std::string::npos)
            << c.name;

        // As the super-user without debug level: the status reaches the
        // caller, so the process never detached; the log goes to the
        // directory named in the environment.
        if (geteuid() == 0) {
            TempDir logDir;
            RunOptions o = baseOptions();
            o.env["QMX_LOGDIR"] = logDir.path;
            RunResult d = voq({"-d", dir.path}, o);
            EXPECT_EQ(d.status, 255) << c.name;
            // Without a configuration the host name may be unresolvable,
            // so the file is found by its prefix.
            std::string log;
            for (const auto &e : std::filesystem::directory_iterator(logDir.path))
                if (e.path().filename().string().rfind("voq.log.", 0) == 0)
                    log += readFile(e.path());
            EXPECT_NE(log.find(expected), std::string::npos) << c.name << log;
        }
    }
}

TEST(StartUp, NonRootUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch users";
    TempDir dir;
    writeExampleConfig(dir.path, dir.path);
    RunOptions o = baseOptions();
    o.uid = 65534;
    RunResult r = voq({"-d", dir.path}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(VOQ_BINARY) + ": Real uid is 65534, not root\n");
}

// Debug level 1 lifts the user check but still detaches: the caller sees
// status 0 at once and the daemon goes on in the background.
TEST(StartUp, DebugLevelOneDetaches)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch users";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"-2 then -1", {"-2", "-1"}, {}},
        {"QMX_VOQ_DEBUG=0", {}, {{"QMX_VOQ_DEBUG", "0"}}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string logDir = dir.file("log");
        mkdir(logDir.c_str(), 0777);
        chmod(logDir.c_str(), 0777);
        writeExampleConfig(dir.path, logDir);
        RunOptions o = baseOptions();
        o.uid = 65534;
        for (const auto &[k, v] : c.env)
            o.env[k] = v;
        std::vector<std::string> args = c.args;
        args.push_back("-d");
        args.push_back(dir.path);
        RunResult r = voq(args, o);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        std::string logFile = logDir + "/voq.log." + hostName();
        int pid = -1;
        ASSERT_TRUE(waitFor([&] { return (pid = pidFromLog(readFile(logFile))) > 0; }, 10000))
            << c.name;
        EXPECT_EQ(kill(pid, 0), 0) << c.name;
        kill(pid, SIGKILL);
        struct stat st;
        ASSERT_EQ(stat(logFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

// With LC_COMM the start-up names the timing parameters it runs with.
TEST(StartUp, CommTraceNamesTheTimingParameters)
{
    TempDir dir;
    writeExampleConfig(dir.path, dir.path);
    std::string conf = readFile(dir.file("qmx.conf"));
    conf += "QMX_VOQ_PORT=" + std::to_string(freePort()) + "\nQMX_DEBUG_VOQ=LC_COMM\n";
    writeFile(dir.file("qmx.conf"), conf);
    Process proc;
    proc.start({VOQ_BINARY, "-2", "-d", dir.path}, baseOptions(), dir.file("voq.out"));
    const std::string line = "main: sampleIntvl=5.000000 exchIntvl=15.000000 hostInactivityLimit=5 "
                             "masterInactivityLimit=2 retryLimit=2";
    EXPECT_TRUE(waitFor([&] { return proc.output().find(line) != std::string::npos; }, 20000))
        << proc.output();
}

// -V asks the plug-in for its interface version: named when a plug-in of
// the daemon's version loads from the directory that the daemon's own
// qmx.conf names (by -d before -V, or QMX_ENVDIR), else the banner alone.
TEST(StartUp, VersionOptionNamesThePluginVersion)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the plug-in must be root's: needs the super-user";
    const std::string withVersion = kBanner + "external resource shared object version: 2\n";
    struct Case {
        const char *name;
        const char *plugin;     // null: none installed
        mode_t mode;
        bool byOption;          // -d before -V, else QMX_ENVDIR
        std::string err;
    } cases[] = {
        {"version 2 by -d", VCL_V2, 0755, true, withVersion},
        {"version 2 by QMX_ENVDIR", VCL_V2, 0755, false, withVersion},
        {"version 3", VCL_V3, 0755, true, kBanner},
        {"group-writable", VCL_V2, 0775, true, kBanner},
        {"none", nullptr, 0, true, kBanner},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string libDir = dir.file("lib");
        mkdir(libDir.c_str(), 0755);
        if (c.plugin) {
            std::filesystem::copy_file(c.plugin, libDir + "/libvoqvcl.so");
            chmod((libDir + "/libvoqvcl.so").c_str(), c.mode);
        }
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path +
                                            "\nQMX_VOQ_PLUGINDIR=" + libDir + "\n");
        RunOptions o = baseOptions();
        if (!c.byOption)
            o.env["QMX_ENVDIR"] = dir.path;
        RunResult r = c.byOption ? voq({"-d", dir.path, "-V"}, o) : voq({"-V"}, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// The service socket's receive buffer is raised for bursts, and start-up
// says what the system gave: the 4 MiB asked for, or net.core.rmem_max
// when that is less (the kernel reports twice the size, counting its
// bookkeeping).
TEST(StartUp, TheReceiveBufferIsRaisedAndLogged)
{
    TempDir dir;
    writeExampleConfig(dir.path, dir.path);
    std::string conf = readFile(dir.file("qmx.conf"));
    conf += "QMX_VOQ_PORT=" + std::to_string(freePort()) + "\n";
    writeFile(dir.file("qmx.conf"), conf);
    Process proc;
    proc.start({VOQ_BINARY, "-2", "-d", dir.path}, baseOptions(), dir.file("voq.out"));
    std::regex line(R"(initSock\(\): Datagram socket receive buffer is (\d+) bytes)");
    std::smatch m;
    std::string out;
    ASSERT_TRUE(waitFor(
        [&] {
            out = proc.output();
            return std::regex_search(out, m, line);
        },
        20000))
        << proc.output();
    long bytes = std::stol(m[1]);
    long limit = std::stol(readFile("/proc/sys/net/core/rmem_max"));
    EXPECT_EQ(bytes, 2 * std::min(limit, 4L * 1024 * 1024));
}
