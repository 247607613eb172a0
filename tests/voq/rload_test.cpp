// Local load sampling and the sampling step on fixed /proc texts, login
// records and device times fed through kzLoadSources, over a cluster model
// read from files; and the sampled indices against independent readers on
// this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/i18n.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/control.h"
#include "voq/evoq.h"
#include "voq/index.h"
#include "voq/internal.h"
#include "voq/load.h"
#include "voq/procload.h"
#include "voq/rload.h"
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

// The clock of the daemon and of the load sources.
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

// /tmp as statvfs reports it.
struct statvfs fakeFs;
int statvfsCalls = 0;
bool statvfsFails = false;
int fakeStatvfs(const char *, struct statvfs *buf)
{
    statvfsCalls++;
    if (statvfsFails) {
        errno = EIO;
        return -1;
    }
    *buf = fakeFs;
    return 0;
}

// Access times of devices, by path; paths whose stat fails otherwise than
// for a missing device; every path stat'ed.
std::map<std::string, time_t> fakeAtimes;
std::map<std::string, int> fakeStatErrors;
std::vector<std::string> statted;
int fakeStat(const char *path, struct stat *buf)
{
    statted.push_back(path);
    auto failure = fakeStatErrors.find(path);
    if (failure != fakeStatErrors.end()) {
        errno = failure->second;
        return -1;
    }
    auto it = fakeAtimes.find(path);
    if (it == fakeAtimes.end()) {
        errno = ENOENT;
        return -1;
    }
    memset(buf, 0, sizeof *buf);
    buf->st_mode = S_IFCHR | 0620;
    buf->st_atime = it->second;
    return 0;
}

// Login records.
std::vector<struct utmpx> fakeRecords;
size_t fakeNext = 0;
int loginWalks = 0;
bool loginsFail = false;
int fakeUtmpxname(const char *)
{
    if (loginsFail) {
        errno = EACCES;
        return -1;
    }
    return 0;
}
void fakeSetutxent(void)
{
    fakeNext = 0;
    loginWalks++;
}
struct utmpx *fakeGetutxent(void)
{
    return fakeNext < fakeRecords.size() ? &fakeRecords[fakeNext++] : nullptr;
}
void fakeEndutxent(void) {}

struct utmpx record(short type, const std::string &user, const std::string &line)
{
    struct utmpx u;
    memset(&u, 0, sizeof u);
    u.ut_type = type;
    memcpy(u.ut_user, user.data(), std::min(user.size(), sizeof u.ut_user));
    memcpy(u.ut_line, line.data(), std::min(line.size(), sizeof u.ut_line));
    return u;
}

struct utmpx session(const std::string &user, const std::string &line)
{
    return record(USER_PROCESS, user, line);
}

long fakeSysconf(int name)
{
    if (name == _SC_CLK_TCK)
        return 100;
    if (name == _SC_NPROCESSORS_ONLN)
        return 4;
    return sysconf(name);
}

// Opens of the meminfo text, the fresh reads of the swap sampler.
std::string meminfoPath;
int meminfoOpens = 0;
int countingOpen(const char *path, int flags)
{
    if (meminfoPath == path)
        meminfoOpens++;
    return open(path, flags);
}

const char kStat0[] =
    "cpu  1000 0 500 8000 100 0 0 0 0 0\ncpu0 1 0 0 0 0 0 0 0 0 0\ncpu1 1 0 0 0 0 0 0 0 0 0\n"
    "intr 12345 1 2 3\nctxt 999\nprocs_running 4\nprocs_blocked 0\n";
const char kVm0[] = "nr_free_pages 100\npgpgin 1000\npgpgout 1000\npswpin 100\npswpout 100\n";
const char kMeminfo[] =
    "MemTotal:        8192000 kB\nMemFree:         1000000 kB\nMemAvailable:    4096000 kB\n"
    "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n";

// A cluster "alpha" of the local host (model PC, thresholds r1m 3.5, ut
// 0.9, mem 100) and hostb, with 25 increasing user indices u1..u25 after
// the built-in ones (36 indices: three status words).
class SamplingTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string local = hostName();
    ScopedEnv ncpusEnv{"NCPUS", nullptr};
    int loadStatus = 0;

    void SetUp() override
    {
        voqResetState();
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        fakeNow = 1700000000;
        kzSys.time = fakeTime;
        kzSys.gettimeofday = fakeGettimeofday;
        kz_openlog("rload_test", nullptr, 1, "LOG_DEBUG3");
        voqExitHook = throwOnExit;
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);

        writeFile(dir.file("hosts"), "127.0.0.11 " + local + "\n127.0.0.12 hostb\n");
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n" +
                                            extraConf());
        std::string userIndices;
        for (int i = 1; i <= 25; i++)
            userIndices += "u" + std::to_string(i) + " Numeric 30 Y Y (user index)\n";
        writeFile(dir.file("qmx.shared"),
                  "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n"
                  "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
                  "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n"
                  "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE DESCRIPTION\n" +
                      userIndices + "End Resource\n");
        writeFile(dir.file("qmx.cluster.alpha"),
                  "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                  "Begin Host\nHOSTNAME model type server r1m ut mem RESOURCES\n" +
                      local + " PC LINUX 1 3.5 0.9 100 ()\nhostb FAST LINUX 1 - - - ()\nEnd Host\n");

        LogCapture quiet;
        ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        initBuiltinIndexParams();
        ASSERT_EQ(readShared(), 0);
        reCheckRes();
        setMyClusterName();
        ASSERT_EQ(readCluster(0), 0);
        ASSERT_EQ(reCheckClass(), 0);
        ASSERT_NE(myHostPtr, nullptr);
        ASSERT_EQ(allInfo.numIndx, 36);

        placeSources();
        masterMe = 1;
        voq_tcp_port = 4321;
        initReadLoad(0, &loadStatus);
        initConfInfo();
        satIndex();
        loadIndex();
        extendIndexParams(allInfo.numIndx);
        // The external program has tests of its own: here it is not run.
        defaultRunEvoq = 0;
        getusr();
    }

    void TearDown() override
    {
        voqResetState();
        unsetenv("QMX_ENVDIR");
    }

    virtual std::string extraConf() { return ""; }

    void write(const char *name, const std::string &text) { writeFile(dir.file(name), text); }

    void placeSources()
    {
        static std::string paths[4];
        paths[0] = dir.file("loadavg");
        paths[1] = dir.file("stat");
        paths[2] = dir.file("vmstat");
        paths[3] = dir.file("meminfo");
        meminfoPath = paths[3];
        write("loadavg", "1.50 1.00 0.75 2/200 999\n");
        write("stat", kStat0);
        write("vmstat", kVm0);
        write("meminfo", kMeminfo);
        kzLoadSources.loadavgPath = paths[0].c_str();
        kzLoadSources.statPath = paths[1].c_str();
        kzLoadSources.vmstatPath = paths[2].c_str();
        kzLoadSources.meminfoPath = paths[3].c_str();
        kzLoadSources.devDir = "/fakedev";
        kzLoadSources.utmpPath = "/fake/utmpx";
        kzLoadSources.open = countingOpen;
        kzLoadSources.statvfs = fakeStatvfs;
        kzLoadSources.stat = fakeStat;
        kzLoadSources.utmpxname = fakeUtmpxname;
        kzLoadSources.setutxent = fakeSetutxent;
        kzLoadSources.getutxent = fakeGetutxent;
        kzLoadSources.endutxent = fakeEndutxent;
        kzLoadSources.time = fakeTime;
        kzLoadSources.sysconf = fakeSysconf;
        memset(&fakeFs, 0, sizeof fakeFs);
        fakeFs.f_frsize = 4096;
        fakeFs.f_bsize = 4096;
        fakeFs.f_blocks = 256000;   // 1000 MB
        fakeFs.f_bavail = 128000;   // 500 MB
        statvfsCalls = 0;
        statvfsFails = false;
        fakeAtimes.clear();
        fakeStatErrors.clear();
        statted.clear();
        fakeRecords.clear();
        loginWalks = 0;
        loginsFail = false;
        meminfoOpens = 0;
    }

    float *load() { return myHostPtr->load; }
    float *raw() { return myHostPtr->rawLoad; }
    int *status() { return myHostPtr->status; }
    bool bit(int index) { return status()[1 + index / 32] & (1 << (index % 32)); }
};

}  // namespace

// ---------------------------------------------------------------- start-up

TEST_F(SamplingTest, StartUpFiguresFromTheSources)
{
    EXPECT_EQ(loadStatus, 0);
    EXPECT_EQ(myHostPtr->statInfo.maxMem, 8000);
    EXPECT_EQ(myHostPtr->statInfo.maxSwap, 10048) << "2048 MB of swap and 8000 MB of memory";
    EXPECT_EQ(myHostPtr->statInfo.maxTmp, 1000);
    EXPECT_EQ(myHostPtr->statInfo.nDisks, 1);   // none configured
    EXPECT_EQ(cpuStatCount(), 4);
    EXPECT_EQ(myHostPtr->statInfo.maxCpus, 4);
    EXPECT_EQ(myHostPtr->statInfo.portno, htons(4321));
    EXPECT_EQ(myHostPtr->statInfo.hostNo, myHostPtr->hostNo);
    EXPECT_EQ(myHostPtr->statInfo.reservedFloat, 1.0f);
    EXPECT_EQ(myHostPtr->infoValid, 1);
    EXPECT_EQ(load()[R15S], 0.0f);
    EXPECT_EQ(load()[R15M], 0.0f);
}

TEST_F(SamplingTest, StartUpFailures)
{
    struct Case {
        const char *what;
        int checkMode;
        bool noMeminfo;
        bool tmpFails;
        int status;
        int maxMem;
        int maxTmp;
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"normal", 0, false, false, 0, 8000, 1000,
         {"initReadLoad: I have 4 CPUs", "readLoad:myHostPtr->statInfo.maxMem  <8000>"}},
        {"checking mode", 1, false, false, 0, 0, 1000, {"initReadLoad: I have 4 CPUs"}},
        {"no meminfo", 0, true, false, -1, 0, 1000,
         {"initReadLoad: I have 4 CPUs", "initReadLoad(): kzReadMeminfo() failed, No such file or directory."}},
        {"no /tmp", 0, false, true, 0, 8000, 0,
         {"initReadLoad(): statvfs(/tmp) failed, Input/output error.", "initReadLoad: I have 4 CPUs",
          "readLoad:myHostPtr->statInfo.maxMem  <8000>"}},
    };
    for (const Case &c : cases) {
        resetLoadSampling();
        myHostPtr->statInfo.maxMem = 0;
        statvfsFails = c.tmpFails;
        std::string saved = meminfoPath;
        if (c.noMeminfo)
            kzLoadSources.meminfoPath = "/nonexistent/meminfo";
        int st = 7;
        LogCapture log;
        initReadLoad(c.checkMode, &st);
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_EQ(myHostPtr->statInfo.maxMem, c.maxMem) << c.what;
        EXPECT_EQ(myHostPtr->statInfo.maxTmp, c.maxTmp) << c.what;
        EXPECT_EQ(log.texts(), c.logs) << c.what;
        kzLoadSources.meminfoPath = meminfoPath.c_str();
        statvfsFails = false;
    }
}

// swp is free swap plus available memory, so its static bound maxSwap is
// total swap plus total memory: swp never above it, and a host without
// swap has both figures.
TEST_F(SamplingTest, SwapIndexWithinItsStaticFigure)
{
    struct Case {
        const char *what;
        std::string meminfo;
        int maxMem, maxSwap;
        float swp, mem;
    };
    const Case cases[] = {
        // swp 1024 free swap + 4000 available; maxSwap 2048 + 8000.
        {"swap in use", kMeminfo, 8000, 10048, 5024, 4000},
        // swp and maxSwap are the memory figures alone.
        {"no swap",
         "MemTotal: 8192000 kB\nMemAvailable: 4096000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", 8000, 8000,
         4000, 4000},
        // Everything free, totals not whole MB: swp would be 8193500 / 1024 =
        // 8001.46, above maxSwap's whole 8001; mem 8000.49 above maxMem 8000.
        {"all free",
         "MemTotal: 8192500 kB\nMemAvailable: 8192500 kB\nSwapTotal: 1000 kB\nSwapFree: 1000 kB\n", 8000,
         8001, 8001, 8000},
    };
    for (const Case &c : cases) {
        write("meminfo", c.meminfo);
        resetLoadSampling();
        {
            LogCapture quiet;
            initReadLoad(0, &loadStatus);
            initConfInfo();
        }
        for (int i = 0; i < 3; i++)
            readLoad(0);
        EXPECT_EQ(myHostPtr->statInfo.maxMem, c.maxMem) << c.what;
        EXPECT_EQ(myHostPtr->statInfo.maxSwap, c.maxSwap) << c.what;
        EXPECT_FLOAT_EQ(load()[SWP], c.swp) << c.what;
        EXPECT_FLOAT_EQ(load()[MEM], c.mem) << c.what;
        EXPECT_LE(load()[SWP], myHostPtr->statInfo.maxSwap) << c.what;
    }
}

TEST_F(SamplingTest, ProcessorsFromNcpusOrTheHost)
{
    struct Case {
        const char *ncpus;   // null: unset
        int expected;
        bool logged;
    };
    const Case cases[] = {
        {nullptr, 4, false}, {"4", 4, false}, {"16", 16, false}, {"0", 1, true}, {"abc", 1, true}, {"-2", 1, true},
    };
    for (const Case &c : cases) {
        ScopedEnv env("NCPUS", c.ncpus);
        LogCapture log;
        initConfInfo();
        EXPECT_EQ(myHostPtr->statInfo.maxCpus, c.expected) << (c.ncpus ? c.ncpus : "unset");
        EXPECT_EQ(ncpus, c.expected);
        std::vector<std::string> lines = log.texts();
        if (c.logged)
            EXPECT_EQ(lines, std::vector<std::string>{"initConfInfo(): Invalid num of CPUs " +
                                                      std::to_string(atoi(c.ncpus)) + ". Default to 1"});
        else
            EXPECT_TRUE(lines.empty());
    }
}

TEST_F(SamplingTest, SendThresholdsWidenWithProcessors)
{
    struct Case {
        const char *ncpus;
        float r15s, r1m, r15m;
    };
    const Case cases[] = {
        {"1", 0.25f, 0.25f, 0.25f}, {"2", 0.30f, 0.29f, 0.28f}, {"4", 0.40f, 0.37f, 0.34f},
    };
    for (const Case &c : cases) {
        ScopedEnv env("NCPUS", c.ncpus);
        initBuiltinIndexParams();
        initConfInfo();
        loadIndex();
        EXPECT_FLOAT_EQ(li[R15S].sendThreshold, c.r15s) << c.ncpus;
        EXPECT_FLOAT_EQ(li[R1M].sendThreshold, c.r1m) << c.ncpus;
        EXPECT_FLOAT_EQ(li[R15M].sendThreshold, c.r15m) << c.ncpus;
        EXPECT_FLOAT_EQ(li[UT].sendThreshold, 0.15f) << c.ncpus;
    }
}

TEST_F(SamplingTest, BusyThresholdsOfTheLocalHost)
{
    EXPECT_FLOAT_EQ(li[R1M].busyThreshold, 3.5f);
    EXPECT_FLOAT_EQ(li[UT].busyThreshold, 0.9f);
    EXPECT_FLOAT_EQ(li[MEM].busyThreshold, 100.0f);
    EXPECT_EQ(li[12].busyThreshold, UNSET_LOAD);   // increasing user index without one
}

// ---------------------------------------------------------------- samplers

// With the default intervals every call samples the run queue and every
// third call takes the 15-second sample and runs the exchange step.
TEST_F(SamplingTest, StepsOnFixedTexts)
{
    fakeRecords = {session("alice", "pts/0")};
    fakeAtimes["/fakedev/pts/0"] = fakeNow - 120;

    readLoad(0);
    readLoad(0);
    EXPECT_EQ(raw()[R1M], UNSET_LOAD) << "no exchange step before the third call";
    readLoad(0);
    // procs_running 4 counts the reader: a queue of 3 adds 1.0.
    EXPECT_FLOAT_EQ(raw()[R15S], 2.5f);
    EXPECT_FLOAT_EQ(raw()[R1M], 1.5f);
    EXPECT_FLOAT_EQ(raw()[R15M], 0.75f);
    EXPECT_FLOAT_EQ(load()[R15S], normalizeRq(2.5f, 1.0f, 4));
    EXPECT_FLOAT_EQ(load()[R1M], normalizeRq(1.5f, 1.0f, 4));
    EXPECT_EQ(load()[UT], 0.0f) << "the first processor sample";
    EXPECT_EQ(load()[PG], 0.0f);
    EXPECT_EQ(load()[IO], 0.0f);
    EXPECT_EQ(load()[LS], 1.0f);
    EXPECT_FLOAT_EQ(load()[IT], 2.0f);
    EXPECT_EQ(load()[TMP], 500.0f);
    EXPECT_EQ(load()[SWP], 5024.0f);
    EXPECT_EQ(load()[MEM], 4000.0f);
    EXPECT_FLOAT_EQ(li[R1M].lastSent, 1.5f) << "the change test sees raw values";

    // 300 user, 100 system, 500 idle and 100 wait ticks on 4 processors at
    // 100 per second: 2.5 s elapsed, utilisation 400 / 900.
    write("stat", "cpu  1300 0 600 8500 200 0 0 0 0 0\nprocs_running 1\n");
    write("vmstat", "pgpgin 2000\npgpgout 2000\npswpin 150\npswpout 150\n");
    write("loadavg", "0.50 0.40 0.30 1/200 999\n");
    readLoad(0);
    readLoad(0);
    readLoad(0);
    const float f = EXP_FACTOR;
    EXPECT_FLOAT_EQ(raw()[R15S], 0.5f) << "a queue of the reader alone";
    EXPECT_FLOAT_EQ(load()[UT], (1 - 500.0f / 900.0f) * (1 - f));
    EXPECT_FLOAT_EQ(load()[PG], 100 / 2.5f * (1 - f));
    EXPECT_FLOAT_EQ(load()[IO], 2000 / 2.5f * (1 - f));
}

// I/O wait ticks are neither idle nor busy for ut, and count in the
// elapsed time of the pg and io rates.  Each case runs the processor
// sampler on the pair kStat0 / the case's line, then the sampling step on
// the same pair: its second 15-second sample smooths from 0, so ut, pg and
// io are the instant values times (1 - factor).
TEST_F(SamplingTest, IowaitIsNeitherBusyNorIdleButCountsInElapsedTime)
{
    struct Case {
        const char *what;
        const char *cpuLine;   // the later aggregate line
        double idle, total;    // what cpuTime gives
        float ut;              // 1 - idle / total
        float seconds;         // (total + wait) / 100 per second / 4 processors
    };
    // kStat0: user 1000, nice 0, system 500, idle 8000, iowait 100.  Between
    // the two vmstat texts 100 pages are swapped and 2000 KiB move.
    const Case cases[] = {
        // busy 300, idle 500, wait 0: ut 300/800; 800 ticks are 2 s.
        {"no wait", "cpu  1300 0 500 8500 100 0 0 0 0 0", 500, 800, 0.375f, 2.0f},
        // The same with 400 wait ticks: ut unchanged; 1200 ticks are 3 s.
        {"wait grows", "cpu  1300 0 500 8500 500 0 0 0 0 0", 500, 800, 0.375f, 3.0f},
        // busy 300, idle 100, wait 400: ut 300/400 (300/800 if wait were idle,
        // 700/800 if it were busy); 800 ticks are 2 s.
        {"wait in place of idle", "cpu  1300 0 500 8100 500 0 0 0 0 0", 100, 400, 0.75f, 2.0f},
        // idle 500, wait 500, nothing busy: ut 0; 1000 ticks are 2.5 s.
        {"wait and idle only", "cpu  1000 0 500 8500 600 0 0 0 0 0", 500, 500, 0.0f, 2.5f},
        // nice 100, system 100, irq 50, softirq 50, steal 100 are busy (400),
        // idle 400, wait 200: ut 400/800; 1000 ticks are 2.5 s.
        {"every busy field", "cpu  1000 100 600 8400 300 50 50 100 0 0", 400, 800, 0.5f, 2.5f},
        // guest 100 is inside user already: as "no wait".
        {"guest inside user", "cpu  1300 0 500 8500 100 0 0 0 100 0", 500, 800, 0.375f, 2.0f},
    };
    const std::string vmLater = "pgpgin 2000\npgpgout 2000\npswpin 150\npswpout 150\n";
    const float f = EXP_FACTOR;
    auto start = [&] {
        write("stat", kStat0);
        write("vmstat", kVm0);
        resetLoadSampling();
        LogCapture quiet;
        initReadLoad(0, &loadStatus);
        initConfInfo();
    };
    for (const Case &c : cases) {
        const std::string later = std::string(c.cpuLine) + "\nprocs_running 1\n";
        start();
        double idle = -1, total = -1;
        cpuTime(&idle, &total);
        write("stat", later);
        write("vmstat", vmLater);
        cpuTime(&idle, &total);
        EXPECT_EQ(idle, c.idle) << c.what;
        EXPECT_EQ(total, c.total) << c.what;

        start();
        for (int i = 0; i < 3; i++)
            readLoad(0);
        write("stat", later);
        write("vmstat", vmLater);
        for (int i = 0; i < 3; i++)
            readLoad(0);
        EXPECT_FLOAT_EQ(load()[UT], c.ut * (1 - f)) << c.what;
        EXPECT_FLOAT_EQ(load()[PG], 100 / c.seconds * (1 - f)) << c.what;
        EXPECT_FLOAT_EQ(load()[IO], 2000 / c.seconds * (1 - f)) << c.what;
    }
}

// Counters found lower than before give no ticks, and the lower values are
// the base of the next difference.
TEST_F(SamplingTest, ProcessorCountersGoingBackGiveNoTicks)
{
    double idle, total;
    cpuTime(&idle, &total);   // the first sample, on kStat0
    write("stat", "cpu  500 0 200 4000 50 0 0 0 0 0\nprocs_running 1\n");
    write("vmstat", "pgpgin 10\npgpgout 10\npswpin 1\npswpout 1\n");
    cpuTime(&idle, &total);
    EXPECT_EQ(idle, 0.0);
    EXPECT_EQ(total, 1.0) << "no tick: total 0 becomes 1";
    EXPECT_EQ(getpaging(1), 0.0f);
    write("stat", "cpu  600 0 200 4100 50 0 0 0 0 0\nprocs_running 1\n");
    cpuTime(&idle, &total);
    EXPECT_EQ(idle, 100.0);
    EXPECT_EQ(total, 200.0);
}

TEST_F(SamplingTest, FirstRunQueueSampleHasNoQueue)
{
    sampleIntvl = 15;
    exchIntvl = 15;
    readLoad(0);
    EXPECT_EQ(raw()[R15S], raw()[R1M]);
    readLoad(0);
    EXPECT_FLOAT_EQ(raw()[R15S], raw()[R1M] + 1.0f);
}

// Every n s of exchange time: a fresh read at the first call and then
// every ceil(n / exchIntvl) calls.
TEST_F(SamplingTest, CachedSamplersRereadOnTheirPeriods)
{
    struct Case {
        float exch;
        int tmpPeriod, swapPeriod, idlePeriod;
    };
    const Case cases[] = {{15, 8, 3, 2}, {7, 18, 7, 5}, {30, 4, 2, 1}, {120, 1, 1, 1}};
    for (const Case &c : cases) {
        resetLoadSampling();
        exchIntvl = c.exch;
        std::vector<int> tmpReads, swapReads, idleReads;
        for (int call = 1; call <= 40; call++) {
            int s = statvfsCalls, m = meminfoOpens, w = loginWalks;
            tmpspace();
            getswap();
            int logins;
            idletime(&logins);
            if (statvfsCalls != s)
                tmpReads.push_back(call);
            if (meminfoOpens != m)
                swapReads.push_back(call);
            if (loginWalks != w)
                idleReads.push_back(call);
        }
        auto expected = [](int period) {
            std::vector<int> v;
            for (int call = 1; call <= 40; call += period)
                v.push_back(call);
            return v;
        };
        EXPECT_EQ(tmpReads, expected(c.tmpPeriod)) << c.exch;
        EXPECT_EQ(swapReads, expected(c.swapPeriod)) << c.exch;
        EXPECT_EQ(idleReads, expected(c.idlePeriod)) << c.exch;
    }
}

TEST_F(SamplingTest, IdleTimeAndLogins)
{
    const std::string full(32, 'u');   // fills ut_user without a terminator
    struct Case {
        const char *what;
        std::vector<struct utmpx> records;
        std::map<std::string, time_t> ages;   // device path -> seconds since access
        float minutes;
        int logins;
    };
    const Case cases[] = {
        {"nobody", {}, {}, 15 / 60.0f, 0},
        {"display line and a recent keyboard", {session("bob", ":0")}, {{"/fakedev/kbd", 10}}, 10 / 60.0f, 1},
        {"display line alone", {session("bob", ":0")}, {}, 15552000 / 60.0f, 1},
        {"terminal", {session("alice", "pts/1")}, {{"/fakedev/pts/1", 120}}, 2.0f, 1},
        {"terminal in the future", {session("alice", "pts/1")}, {{"/fakedev/pts/1", -50}}, 0.0f, 1},
        {"most recent of several", {session("alice", "pts/1"), session("alice", "pts/2"), session("carol", "tty1")},
         {{"/fakedev/pts/1", 600}, {"/fakedev/pts/2", 60}, {"/fakedev/tty1", 6000}}, 1.0f, 2},
        {"mouse after the terminal", {session("alice", "pts/1")},
         {{"/fakedev/pts/1", 600}, {"/fakedev/mouse", 30}, {"/fakedev/kbd", 90}}, 0.5f, 1},
        {"terminal that cannot be stat'ed", {session("dave", "pts/9")}, {}, 15552000 / 60.0f, 1},
        {"records that are not sessions",
         {record(LOGIN_PROCESS, "LOGIN", "tty2"), record(DEAD_PROCESS, "ann", "pts/3"),
          record(BOOT_TIME, "reboot", "~"), record(USER_PROCESS, "", "pts/4"), record(INIT_PROCESS, "", "tty3")},
         {{"/fakedev/tty2", 0}, {"/fakedev/pts/3", 0}, {"/fakedev/pts/4", 0}}, 15 / 60.0f, 0},
        {"full-length user names", {session(full, "pts/1"), session(full.substr(0, 31), "pts/1")},
         {{"/fakedev/pts/1", 60}}, 1.0f, 2},
    };
    for (const Case &c : cases) {
        resetLoadSampling();
        fakeRecords = c.records;
        fakeAtimes.clear();
        for (const auto &a : c.ages)
            fakeAtimes[a.first] = fakeNow - a.second;
        int logins = -1;
        EXPECT_FLOAT_EQ(idletime(&logins), c.minutes) << c.what;
        EXPECT_EQ(logins, c.logins) << c.what;
    }
}

TEST_F(SamplingTest, TerminalAndInputDeviceIdleSeconds)
{
    struct Case {
        const char *what;
        const char *line;                       // null: getXIdle
        std::map<std::string, time_t> ages;     // device path -> seconds since access
        std::map<std::string, int> errors;      // device path -> errno of its stat
        double seconds;
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"terminal", "pts/1", {{"/fakedev/pts/1", 75}}, {}, 75, {}},
        {"display line", "host:10.0", {{"/fakedev/host:10.0", 5}}, {}, TERM_IDLE_MAX, {}},
        {"terminal without a device", "pts/7", {}, {}, TERM_IDLE_MAX,
         {"getutime: stat(/fakedev/pts/7) failed: No such file or directory"}},
        {"terminal used in the future", "pts/1", {{"/fakedev/pts/1", -50}}, {}, 0, {}},
        {"the later of keyboard and mouse", nullptr, {{"/fakedev/kbd", 300}, {"/fakedev/mouse", 40}}, {}, 40, {}},
        {"mouse in the future", nullptr, {{"/fakedev/mouse", -5}}, {}, 0, {}},
        {"neither device: the current time", nullptr, {}, {}, (double)fakeNow, {}},
        {"unreadable keyboard", nullptr, {{"/fakedev/mouse", 40}}, {{"/fakedev/kbd", EACCES}}, 40,
         {"getXIdle(): stat(/fakedev/kbd) failed, Permission denied."}},
    };
    for (const Case &c : cases) {
        fakeAtimes.clear();
        for (const auto &a : c.ages)
            fakeAtimes[a.first] = fakeNow - a.second;
        fakeStatErrors = c.errors;
        statted.clear();
        LogCapture log;
        EXPECT_DOUBLE_EQ(c.line ? getutime(c.line) : getXIdle(), c.seconds) << c.what;
        EXPECT_EQ(log.texts(), c.logs) << c.what;
        if (!c.line) {
            // Both devices are looked for, whether they exist or not.
            EXPECT_EQ(statted, (std::vector<std::string>{"/fakedev/kbd", "/fakedev/mouse"})) << c.what;
        }
    }
}

TEST_F(SamplingTest, IdleTimeGrowsBetweenReadsAndSurvivesUnreadableRecords)
{
    exchIntvl = 15;
    int logins = -1;
    // Nobody logged in: each 15-second sample adds exchIntvl seconds.
    for (int call = 1; call <= 4; call++)
        EXPECT_FLOAT_EQ(idletime(&logins), call * 15 / 60.0f) << call;
    EXPECT_EQ(logins, 0);

    resetLoadSampling();
    fakeRecords = {session("alice", "pts/0"), session("bob", "pts/1")};
    fakeAtimes["/fakedev/pts/0"] = fakeNow - 60;
    fakeAtimes["/fakedev/pts/1"] = fakeNow - 60;
    idletime(&logins);
    EXPECT_EQ(logins, 2);
    EXPECT_FLOAT_EQ(idletime(&logins), 75 / 60.0f) << "cached call";
    loginsFail = true;
    LogCapture log;
    EXPECT_EQ(idletime(&logins), IDLE_NO_LOGIN_RECORDS);
    EXPECT_EQ(logins, 2) << "the last count is kept";
    EXPECT_TRUE(log.has("idletime(): open(/fake/utmpx) failed, Permission denied."));
}

TEST_F(SamplingTest, TmpFailureKeepsTheLastValue)
{
    EXPECT_EQ(tmpspace(), 500.0f);
    resetLoadSampling();
    fakeFs.f_bavail = 0;
    EXPECT_EQ(tmpspace(), 0.0f);
    resetLoadSampling();
    statvfsFails = true;
    LogCapture log;
    EXPECT_EQ(tmpspace(), 5.0f) << "the start value";
    EXPECT_TRUE(log.has("tmpspace(): statvfs(/tmp) failed, Input/output error."));
}

TEST_F(SamplingTest, MemoryIsCappedAndNeverNegative)
{
    EXPECT_EQ(realMem(0), 4000);
    write("meminfo", "MemTotal: 8192000 kB\nMemAvailable: 9999999 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    EXPECT_EQ(realMem(0), 8000);
    extraload[MEM] = -20000;
    EXPECT_EQ(realMem(1), 0);
    extraload[MEM] = -0.5f;
    EXPECT_EQ(realMem(1), 7999);
}

TEST_F(SamplingTest, LostKernelSourcesEndTheDaemon)
{
    kzLoadSources.meminfoPath = "/nonexistent/meminfo";
    {
        LogCapture log;
        EXPECT_THROW(realMem(0), FatalExit);
        EXPECT_TRUE(log.has("realMem(): read(/nonexistent/meminfo) failed, No such file or directory."));
    }
    kzLoadSources.loadavgPath = "/nonexistent/loadavg";
    float a, b, c;
    LogCapture log;
    EXPECT_THROW(queueLength(&a, &b, &c), FatalExit);
    EXPECT_TRUE(log.has("queueLength(): read(/nonexistent/loadavg) failed, No such file or directory."));
}

// A failed processor read is retried at the next sample; kstat_retry
// failures in a row are tolerated, the next one ends the daemon, and a
// good read restores the allowance.
TEST_F(SamplingTest, ProcessorReadRetries)
{
    kstat_retry = 3;
    double idle, total;
    cpuTime(&idle, &total);   // the first sample
    std::string statPath = kzLoadSources.statPath;
    kzLoadSources.statPath = "/nonexistent/stat";
    for (int i = 0; i < 3; i++) {
        LogCapture log;
        cpuTime(&idle, &total);
        EXPECT_EQ(idle, 1.0);
        EXPECT_EQ(total, 1.0);
        EXPECT_TRUE(log.has("kstat_read: retry=" + std::to_string(i))) << i;
    }
    kzLoadSources.statPath = statPath.c_str();
    write("stat", "cpu  1100 0 500 8100 100 0 0 0 0 0\nprocs_running 1\n");
    cpuTime(&idle, &total);
    EXPECT_EQ(idle, 100.0) << "the gap is spanned by the next good sample";
    EXPECT_EQ(total, 200.0);
    kzLoadSources.statPath = "/nonexistent/stat";
    for (int i = 0; i < 3; i++)
        cpuTime(&idle, &total);
    LogCapture log;
    EXPECT_THROW(cpuTime(&idle, &total), FatalExit);
    EXPECT_TRUE(log.has("cpuTime(): Above fatal error(s) found."));
}

TEST(Smoothing, ExponentialAverage)
{
    float avg = 0;
    expSmooth(&avg, 1.0f, EXP_FACTOR);
    EXPECT_FLOAT_EQ(avg, 1 - 0.77880078f);
    expSmooth(&avg, 1.0f, EXP_FACTOR);
    EXPECT_FLOAT_EQ(avg, (1 - 0.77880078f) * 0.77880078f + (1 - 0.77880078f));
}

// ---------------------------------------------------------------- the exchange step

// Sampling switched off and one exchange step per call: each call applies
// the overrides and runs the step, so the values are exactly the test's.
class ExchangeStepTest : public SamplingTest {
protected:
    void SetUp() override
    {
        SamplingTest::SetUp();
        sampleIntvl = 15;
        exchIntvl = 15;
        keepTime = 2;
    }
    void set(int index, float value) { overRide[index] = value; }
    void step() { readLoad(-1); }
};

TEST_F(ExchangeStepTest, ExtraLoadFullThenHalfThenNone)
{
    set(R1M, 1.0f);
    set(UT, 0.95f);
    set(MEM, 3.0f);
    extraload[R1M] = 1.0f;
    extraload[UT] = 0.2f;
    extraload[MEM] = -5.0f;
    jobxfer = 2;
    struct Expect {
        float r1m, ut, mem;
    };
    const Expect steps[] = {{2.0f, 1.0f, 0.0f}, {1.5f, 1.0f, 0.5f}, {1.0f, 0.95f, 3.0f}, {1.0f, 0.95f, 3.0f}};
    for (const Expect &e : steps) {
        step();
        EXPECT_FLOAT_EQ(raw()[R1M], e.r1m);
        EXPECT_FLOAT_EQ(load()[UT], e.ut) << "never above 1.0";
        EXPECT_FLOAT_EQ(load()[MEM], e.mem) << "never below 0";
    }
    EXPECT_EQ(jobxfer, 0);
}

// Values the step does not sample again carry the extra load of several
// steps; the rates are not clamped before the report.
TEST_F(ExchangeStepTest, ClampsAndAccumulation)
{
    step();
    load()[IT] = 10;
    load()[TMP] = 1;
    set(SWP, 2.0f);
    set(PG, 1.0f);
    extraload[IT] = 4;
    extraload[TMP] = -1.5f;
    extraload[SWP] = -3;
    extraload[PG] = -5;
    jobxfer = 2;
    step();
    EXPECT_FLOAT_EQ(load()[IT], 14);
    EXPECT_FLOAT_EQ(load()[TMP], 0);
    EXPECT_FLOAT_EQ(load()[SWP], 0);
    EXPECT_FLOAT_EQ(li[PG].value, -4) << "rates are not clamped";
    EXPECT_EQ(load()[PG], 0.0f) << "a built-in value below the smallest code is stored as 0";
    step();
    EXPECT_FLOAT_EQ(load()[IT], 16);
    EXPECT_FLOAT_EQ(load()[TMP], 0);
}

TEST_F(ExchangeStepTest, RawValuesTravelNormalisedOnesStay)
{
    ScopedEnv env("NCPUS", "4");
    initConfInfo();
    set(R15S, 3.5f);
    set(R1M, -1.0f);
    step();
    EXPECT_FLOAT_EQ(li[R15S].lastSent, 3.5f) << "the report carries raw values";
    EXPECT_FLOAT_EQ(raw()[R15S], 3.5f);
    EXPECT_FLOAT_EQ(load()[R15S], 1.546875f);
    EXPECT_EQ(raw()[R1M], 0.0f) << "a negative run queue is stored as 0";
    EXPECT_EQ(load()[R1M], 1.0f) << "and normalised it is the one task that would run";

    // Tiny built-in values become 0; an external index keeps its value.
    load()[20] = 1e-12f;
    set(IO, 1e-12f);
    step();
    EXPECT_EQ(load()[IO], 0.0f);
    EXPECT_EQ(load()[20], 1e-12f);
    EXPECT_EQ(raw()[20], 1e-12f);
}

TEST_F(ExchangeStepTest, BusyBits)
{
    struct Case {
        const char *what;
        float r1m, mem, u22;   // u22 is index 32: the first bit of status word 2
        std::vector<int> busy;
        bool hostBusy;
    };
    li[32].busyThreshold = 10;
    const Case cases[] = {
        {"calm", 1, 500, 1, {}, false},
        {"r1m above its threshold", 4, 500, 1, {R1M}, true},
        {"exactly at the threshold", 3.5f, 100, 10, {}, false},
        {"mem below its threshold", 1, 50, 1, {MEM}, true},
        {"two words", 4, 500, 11, {R1M, 32}, true},
        {"one left", 1, 500, 11, {32}, true},
        {"undecided", 1, 500, NAN, {32}, true},
        {"calm again", 1, 500, 1, {}, false},
    };
    ScopedEnv env("NCPUS", "1");
    initConfInfo();
    for (const Case &c : cases) {
        set(R1M, c.r1m);
        set(MEM, c.mem);
        load()[32] = c.u22;
        step();
        std::vector<int> busy;
        for (int i = 0; i < allInfo.numIndx; i++)
            if (bit(i))
                busy.push_back(i);
        EXPECT_EQ(busy, c.busy) << c.what;
        EXPECT_EQ((status()[0] & HOST_STAT_BUSY) != 0, c.hostBusy) << c.what;
    }
}

// With exchange steps every second the run queue is sampled every fifth
// call and the 15-second sample every fifteenth: an override of the
// external program holds in every step's values, not only in those of a
// 15-second sample.
TEST_F(SamplingTest, OverridesHoldBetweenFifteenSecondSamples)
{
    sampleIntvl = 1;
    exchIntvl = 1;
    overRide[R15S] = 3.0f;
    overRide[UT] = 0.5f;
    for (int call = 1; call <= 16; call++) {
        readLoad(loadStatus);
        EXPECT_FLOAT_EQ(raw()[R15S], 3.0f) << "call " << call;
        EXPECT_FLOAT_EQ(load()[UT], 0.5f) << "call " << call;
        // r1m has no override: 0 until the first run-queue sample.
        EXPECT_FLOAT_EQ(raw()[R1M], call < 5 ? 0.0f : 1.5f) << "call " << call;
    }
}

TEST_F(ExchangeStepTest, IndexWithoutValueKeepsItsBit)
{
    li[12].busyThreshold = 5;
    load()[12] = UNSET_LOAD;
    status()[1] |= 1 << 12;
    step();
    EXPECT_TRUE(bit(12)) << "not reported: the bit stays";
    EXPECT_FALSE(status()[0] & HOST_STAT_BUSY) << "and it does not make the host busy";
    load()[12] = 3;
    step();
    EXPECT_FALSE(bit(12));
    load()[12] = 7;
    step();
    EXPECT_TRUE(bit(12));
    EXPECT_TRUE(status()[0] & HOST_STAT_BUSY);
}

TEST_F(ExchangeStepTest, TimedLockEndsAtTheFirstStepPastItsExpiry)
{
    voqLock.on = 1;
    voqLock.time = fakeNow + 30;
    mustSendLoad = 0;
    step();
    EXPECT_TRUE(status()[0] & HOST_STAT_LOCKU);
    fakeNow += 30;
    step();
    EXPECT_TRUE(status()[0] & HOST_STAT_LOCKU) << "at the expiry itself the lock holds";
    fakeNow += 1;
    mustSendLoad = 0;
    myHostPtr->linfoSentMask = 0x6;
    step();
    EXPECT_FALSE(status()[0] & HOST_STAT_LOCKU);
    EXPECT_EQ(voqLock.on, 0);
    EXPECT_EQ(voqLock.time, 0);
    EXPECT_EQ(myHostPtr->linfoSentMask, 0u);
    EXPECT_EQ(mustSendLoad, 0) << "the master's own step consumed the request";
}

// ---------------------------------------------------------------- this machine

namespace {

std::string shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<double> numbers(const std::string &text)
{
    std::vector<double> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        char *end = nullptr;
        double v = strtod(word.c_str(), &end);
        if (end && *end == '\0')
            out.push_back(v);
    }
    return out;
}

// The kB figures of /proc/meminfo, by name.
std::map<std::string, double> meminfoKb()
{
    std::map<std::string, double> out;
    std::ifstream in("/proc/meminfo");
    std::string name;
    double kb;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        if (words >> name >> kb)
            out[name] = kb;
    }
    return out;
}

double loadavg1()
{
    std::ifstream in("/proc/loadavg");
    double v = -1;
    in >> v;
    return v;
}

// The "available" column of free -m.
double freeAvailable()
{
    std::istringstream in(shell("free -m"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Mem:", 0) == 0) {
            std::vector<double> v = numbers(line.substr(4));
            return v.size() >= 6 ? v[5] : -1;
        }
    return -1;
}

}  // namespace

// The indices of a real sampling step against readers that share nothing
// with the daemon's.
TEST_F(SamplingTest, IndicesAgreeWithIndependentReadersOnThisMachine)
{
    kzLoadSourcesReset();
    kzSysReset();
    fakeNow = time(nullptr);
    resetLoadSampling();
    int st = 0;
    {
        LogCapture quiet;
        initReadLoad(0, &st);
        initConfInfo();
    }
    ASSERT_EQ(st, 0);

    double avgBefore = loadavg1();
    double memBefore = freeAvailable();
    std::map<std::string, double> kbBefore = meminfoKb();
    std::vector<double> fsBefore = numbers(shell("stat -f -c '%S %a' /tmp"));
    std::string whoBefore = shell("who | awk '{print $1}' | sort -u | wc -l");
    {
        LogCapture quiet;
        for (int i = 0; i < 3; i++)
            readLoad(0);
    }
    double avgAfter = loadavg1();
    double memAfter = freeAvailable();
    std::map<std::string, double> kbAfter = meminfoKb();
    std::vector<double> fsAfter = numbers(shell("stat -f -c '%S %a' /tmp"));
    std::string whoAfter = shell("who | awk '{print $1}' | sort -u | wc -l");

    // The load average moves every 5 s: between a read before and after.
    EXPECT_GE(raw()[R1M], std::min(avgBefore, avgAfter) - 0.05);
    EXPECT_LE(raw()[R1M], std::max(avgBefore, avgAfter) + 0.05);
    // free -m rounds to MB and memory moves while other work runs.
    ASSERT_GT(memBefore, 0);
    double slack = std::max(128.0, 0.03 * myHostPtr->statInfo.maxMem);
    EXPECT_GE(load()[MEM], std::min(memBefore, memAfter) - slack);
    EXPECT_LE(load()[MEM], std::max(memBefore, memAfter) + slack);
    ASSERT_EQ(fsBefore.size(), 2u);
    ASSERT_EQ(fsAfter.size(), 2u);
    double tmpBefore = fsBefore[0] * fsBefore[1] / 1048576;
    double tmpAfter = fsAfter[0] * fsAfter[1] / 1048576;
    EXPECT_GE(load()[TMP], std::min(tmpBefore, tmpAfter) - 64);
    EXPECT_LE(load()[TMP], std::max(tmpBefore, tmpAfter) + 64);
    double usersBefore = numbers(whoBefore).at(0);
    double usersAfter = numbers(whoAfter).at(0);
    EXPECT_GE(load()[LS], std::min(usersBefore, usersAfter));
    EXPECT_LE(load()[LS], std::max(usersBefore, usersAfter));
    EXPECT_GE(load()[UT], 0.0f);
    EXPECT_LE(load()[UT], 1.0f);

    // maxSwap is total swap plus total memory, and swp (free swap plus
    // available memory) lies between the readings before and after, within
    // the slack of memory that moves, and never above maxSwap.
    ASSERT_GT(kbBefore.count("MemTotal:"), 0u);
    ASSERT_GT(kbBefore.count("SwapTotal:"), 0u);
    EXPECT_EQ(myHostPtr->statInfo.maxSwap,
              static_cast<int>((kbBefore["SwapTotal:"] + kbBefore["MemTotal:"]) / 1024));
    EXPECT_GE(myHostPtr->statInfo.maxSwap, myHostPtr->statInfo.maxMem);
    auto swpOf = [](std::map<std::string, double> &kb) {
        return (kb["SwapFree:"] + std::min(kb["MemAvailable:"], kb["MemTotal:"])) / 1024;
    };
    EXPECT_GE(load()[SWP], std::min(swpOf(kbBefore), swpOf(kbAfter)) - slack);
    EXPECT_LE(load()[SWP], std::max(swpOf(kbBefore), swpOf(kbAfter)) + slack);
    EXPECT_GT(load()[SWP], 0.0f);
    EXPECT_LE(load()[SWP], myHostPtr->statInfo.maxSwap);
}
