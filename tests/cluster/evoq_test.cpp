// The external load-index program under real daemons, one per network
// namespace: the stand-in of tests/cluster/evoqstandin.cpp as the site's
// evoq, its reports fed by the test.  A slave's reports reach the master
// in its load vectors (caught off the wire by the test playing host 0);
// half a report does not hold the daemon; a change of mastership stops
// the program and starts it again with the new QMX_MASTER.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "lib/xdr.h"
#include "lib/xdrmisc.h"
#include "testutil.h"
#include "voq/xdr.h"

using namespace testutil;

namespace {

const char kFastLines[] =
    "EXINTERVAL = 1\nEVOQ_POLL_INTERVAL = 1\nPROBE_TIMEOUT = 1\nHOST_INACTIVITY_LIMIT = 2\n"
    "MASTER_INACTIVITY_LIMIT = 1\nRETRY_LIMIT = 1\n";

// A cluster with the external index u1 and the dynamic shared resources
// scratch and tmpfs of host1; the stand-in is the cluster's evoq, logging
// to <serverDir>/evoq.<host> and fed from <serverDir>/feed.<host>.
void configure(cluster::Harness &h, const std::string &parameterLines, const std::string &confLines = "")
{
    std::filesystem::copy_file(VOQ_EVOQ_STANDIN, h.serverDir + "/evoq");
    chmod((h.serverDir + "/evoq").c_str(), 0755);
    h.writeConf("qmx.conf", readFile(h.confDir + "/qmx.conf") + confLines);
    h.writeConf("qmx.shared", "Begin Cluster\nCLUSTERNAME\n" + h.clusterName +
                                  "\nEnd Cluster\n\nBegin HostType\nTYPENAME\nLINUX\nEnd HostType\n\n"
                                  "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n\n"
                                  "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                  "linux Boolean () () (Linux host)\n"
                                  "u1 Numeric 10 Y (external index)\n"
                                  "scratch Numeric 30 N (scratch space)\n"
                                  "tmpfs String 30 () (fast file system)\n"
                                  "End Resource\n");
    std::string hostRows;
    for (const auto &host : h.hosts)
        hostRows += host.name + "  PC  LINUX  1  ()\n";
    h.writeConf("qmx.cluster." + h.clusterName,
                "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n"
                "Begin Parameters\n" +
                    parameterLines + "EVOQARGS = --log " + h.serverDir + "/evoq --feed " + h.serverDir +
                    "/feed\nEnd Parameters\n\nBegin Host\nHOSTNAME model type server RESOURCES\n" + hostRows +
                    "End Host\n\nBegin ResourceMap\nRESOURCENAME LOCATION\nscratch ([host1])\ntmpfs ([host1])\n"
                    "End ResourceMap\n");
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string programLog(const cluster::Harness &h, int i)
{
    return readFile(h.serverDir + "/evoq." + h.hosts[i].name);
}

int countLines(const std::string &text, const std::string &prefix)
{
    int n = 0;
    for (const std::string &l : linesOf(text))
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The QMX_MASTER of each start of host i's program, in order.
std::vector<std::string> roles(const cluster::Harness &h, int i)
{
    std::vector<std::string> out;
    for (const std::string &l : linesOf(programLog(h, i)))
        if (l.compare(0, 15, "env QMX_MASTER=") == 0)
            out.push_back(l.substr(15));
    return out;
}

// Appends to host i's feed and waits until its program has written all
// that was fed so far.
bool feed(const cluster::Harness &h, int i, const std::string &text)
{
    std::string path = h.serverDir + "/feed." + h.hosts[i].name;
    std::ofstream(path, std::ios::app) << text;
    long total = (long)readFile(path).size();
    return waitFor([&] { return countLines(programLog(h, i), "fed " + std::to_string(total)) > 0; }, 5000);
}

::testing::AssertionResult started(cluster::Harness &h, int i)
{
    if (waitFor([&] { return h.log(i).find("Daemon running") != std::string::npos; }, 20000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not running: " << h.output(i) << h.log(i);
}

bool answersPing(const cluster::Harness &h, int from, int to)
{
    auto r = h.udpAsk(from, to, header(OP_PING, 5), 1000);
    return r && *r == header(REPLY_OK, 5) + xdrString(h.hosts[to].name);
}

// A load vector as the master reads it.
struct Vector {
    bool ok = false;
    std::vector<float> values;
    std::map<std::string, std::string> pairs;
};

Vector decodeVector(const std::string &dgram)
{
    Vector v;
    if (dgram.size() < 16 || (((unsigned char)dgram[0] << 8) | (unsigned char)dgram[1]) != OP_LOAD_VECTOR)
        return v;
    std::vector<char> bytes(dgram.begin() + 16, dgram.end());
    XDR x;
    xdrmem_create(&x, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.version = QMX_VERSION;
    int loadType, hostNo, numPairs, checkSum, flags, numIndx, numUserIndx;
    u_int seqNo;
    bool ok = xdr_int(&x, &loadType) && xdr_int(&x, &hostNo) && xdr_u_int(&x, &seqNo) &&
              xdr_int(&x, &numPairs) && xdr_int(&x, &checkSum) && xdr_int(&x, &flags) &&
              xdr_int(&x, &numIndx) && xdr_int(&x, &numUserIndx) && numIndx >= 11 && numIndx < 64 &&
              numPairs >= 0 && numPairs < 64;
    for (int w = 0; ok && w < numIndx / 32 + 2; w++) {
        int word;
        ok = xdr_int(&x, &word);
    }
    if (ok) {
        v.values.resize((size_t)numIndx);
        ok = xdr_lvector(&x, v.values.data(), numIndx);
    }
    for (int p = 0; ok && p < numPairs; p++) {
        resPair pair = {nullptr, nullptr};
        ok = xdr_arrayElement(&x, &pair, &hdr, xdr_resPair);
        if (ok)
            v.pairs[pair.name ? pair.name : ""] = pair.value ? pair.value : "";
        free(pair.name);
        free(pair.value);
    }
    xdr_destroy(&x);
    v.ok = ok;
    return v;
}

// The announcement of a master named host0 that the test plays.
std::string announcement(const cluster::Harness &h)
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
    Bytes body = encodeWith(1024, [&](XDR *x) { return xdr_masterReg(x, &reg, &hdr); });
    return header(OP_MASTER_REG, 0) + std::string(body.begin(), body.end());
}

// Plays host0: announces itself as host1's master and returns the first
// load vector of host1 that 'want' accepts within 20 s.
Vector catchVector(const cluster::Harness &h, const std::function<bool(const Vector &)> &want)
{
    auto got = h.udpCatch(
        0, 1, announcement(h),
        [&](const std::string &d, const std::string &) {
            Vector v = decodeVector(d);
            return v.ok && want(v);
        },
        20000);
    return got ? decodeVector(*got) : Vector{};
}

struct EvoqCluster : ::testing::Test {
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
    }
};

// Indices of the load vector: r15s first, u1 right after the built-in
// ones.
const int kR15s = 0;
const int kU1 = 11;

}  // namespace

TEST_F(EvoqCluster, ReportedValuesTravelInTheSlavesLoadVector)
{
    cluster::Harness h(2);
    configure(h, kFastLines);
    h.start(1);
    ASSERT_TRUE(started(h, 1));
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "ready") == 1; }, 10000)) << h.log(1);
    ASSERT_EQ(roles(h, 1), std::vector<std::string>{"N"});

    ASSERT_TRUE(feed(h, 1, "4 r15s 3.0 u1 7.5\nscratch 20.5 tmpfs fast\n"));
    Vector v = catchVector(h, [](const Vector &v) { return v.values[kU1] == 7.5f; });
    ASSERT_TRUE(v.ok) << h.log(1);
    // The override replaces the sample, raw as vectors carry run queues.
    EXPECT_EQ(v.values[kR15s], 3.0f);
    EXPECT_EQ(v.pairs["scratch"], "20.5");
    EXPECT_EQ(v.pairs["tmpfs"], "fast");

    // "-" travels as a shared value's text.
    ASSERT_TRUE(feed(h, 1, "1 tmpfs -\n"));
    v = catchVector(h, [](const Vector &v) { return v.pairs.count("tmpfs") && v.pairs.at("tmpfs") == "-"; });
    ASSERT_TRUE(v.ok) << h.log(1);
    EXPECT_EQ(v.values[kR15s], 3.0f);
    EXPECT_EQ(v.values[kU1], 7.5f);
    EXPECT_EQ(v.pairs["scratch"], "20.5");

    // The override is warned about once; the unknown name logged after it
    // flushes any repeat the log would have folded.
    ASSERT_TRUE(feed(h, 1, "1 r15s 3.0\n"));
    ASSERT_TRUE(feed(h, 1, "1 nosuch 1\n"));
    ASSERT_TRUE(h.waitLog(1, "saveIndx(): Unknown index name nosuch from EVOQ", 10000)) << h.log(1);
    std::vector<std::string> lines = linesOf(h.log(1));
    int warnings = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find("saveIndx(): EVOQ over-riding value of index r15s") == std::string::npos)
            continue;
        warnings++;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].find("Last message repeated"), std::string::npos) << lines[i + 1];
    }
    EXPECT_EQ(warnings, 1) << h.log(1);
    EXPECT_EQ(h.log(1).find("Protocol error"), std::string::npos) << h.log(1);
}

// Half a report: the daemon goes on with its steps and answers pings, and
// applies the report once the rest has come.
TEST_F(EvoqCluster, HalfAReportDoesNotHoldTheDaemon)
{
    cluster::Harness h(2);
    // Exchange every 5 s: a report may stay incomplete for 15 s.
    configure(h,
              "EXINTERVAL = 5\nEVOQ_POLL_INTERVAL = 1\nPROBE_TIMEOUT = 1\nHOST_INACTIVITY_LIMIT = 2\n"
              "MASTER_INACTIVITY_LIMIT = 1\nRETRY_LIMIT = 1\n",
              "QMX_TIME_VOQ=1\n");
    h.start(1);
    ASSERT_TRUE(started(h, 1));
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "ready") == 1; }, 10000)) << h.log(1);

    ASSERT_TRUE(feed(h, 1, "2 u1 5\n"));
    auto steps = [&] {
        int n = 0;
        for (const std::string &l : linesOf(h.log(1)))
            n += l.find("L0 getusr() ") != std::string::npos;
        return n;
    };
    int before = steps();
    ASSERT_TRUE(waitFor([&] { return steps() >= before + 2; }, 10000)) << "the steps stopped\n" << h.log(1);
    EXPECT_TRUE(answersPing(h, 1, 1)) << h.log(1);

    ASSERT_TRUE(feed(h, 1, "r15s 2.5\n"));
    Vector v = catchVector(h, [](const Vector &v) { return v.values[kU1] == 5.0f; });
    ASSERT_TRUE(v.ok) << h.log(1);
    EXPECT_EQ(v.values[kR15s], 2.5f);
    EXPECT_EQ(h.log(1).find("Protocol error"), std::string::npos) << h.log(1);
}

// Host 1 alone becomes the master: its program, started as a slave's, is
// stopped and started again with QMX_MASTER=Y.  Host 0 comes and takes
// over: host 1's program is stopped again and started with N, and host
// 0's runs with Y.  Each start comes 90 s after the one before.
TEST_F(EvoqCluster, MastershipChangeRestartsTheProgramWithTheNewRole)
{
    cluster::Harness h(2);
    configure(h, kFastLines);
    h.start(1);
    ASSERT_TRUE(started(h, 1));
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "ready") == 1; }, 10000)) << h.log(1);
    EXPECT_EQ(roles(h, 1), std::vector<std::string>{"N"});

    ASSERT_TRUE(h.waitLog(1, "initNewMaster: I am the master now.", 20000)) << h.log(1);
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "term") == 1; }, 10000)) << programLog(h, 1);
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "ready") == 2; }, 110000)) << h.log(1);
    EXPECT_EQ(roles(h, 1), (std::vector<std::string>{"N", "Y"}));

    h.start(0);
    ASSERT_TRUE(started(h, 0));
    ASSERT_TRUE(h.waitLog(1, "masterRegister: Give in master to <host0>", 20000)) << h.log(1);
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 0), "ready") == 1; }, 10000)) << h.log(0);
    EXPECT_EQ(roles(h, 0), std::vector<std::string>{"Y"});
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "term") == 2; }, 10000)) << programLog(h, 1);
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "ready") == 3; }, 110000)) << h.log(1);
    EXPECT_EQ(roles(h, 1), (std::vector<std::string>{"N", "Y", "N"}));
    EXPECT_EQ(roles(h, 0), std::vector<std::string>{"Y"}) << "host 0 stayed the master";
    EXPECT_EQ(countLines(programLog(h, 0), "term"), 0);

    // Stopping the daemons stops their programs.
    EXPECT_EQ(h.stop(1), 0);
    EXPECT_EQ(h.stop(0), 0);
    EXPECT_EQ(countLines(programLog(h, 1), "term"), 3);
    EXPECT_EQ(countLines(programLog(h, 0), "term"), 1);
}

namespace {

// The process id of the last "Daemon running" line of host i's log.
int runningPid(const cluster::Harness &h, int i)
{
    int pid = -1;
    for (const std::string &l : linesOf(h.log(i))) {
        if (l.find("main: Daemon running") == std::string::npos)
            continue;
        // "Mon dd hh:mm:ss yyyy pid level ..."
        std::istringstream in(l);
        std::string month, day, clock, year;
        in >> month >> day >> clock >> year >> pid;
    }
    return pid;
}

// Request 50 or 53 from root on a privileged port of host 0.
std::string adminMsg(int opCode, uint16_t ref)
{
    return header((int16_t)opCode, ref) + be32(0) + be32(0) + xdrString("root") + be32(0) + be32(8) + be32(0) +
           be32(AUTH_OPT_UNIX);
}

}  // namespace

// A restart by request stops the program before the old process ends (the
// new one starts its own); a shutdown request stops it too.
TEST_F(EvoqCluster, RestartAndShutdownStopTheProgram)
{
    cluster::Harness h(2);
    configure(h, kFastLines);
    h.start(1);
    ASSERT_TRUE(started(h, 1));
    int first = runningPid(h, 1);
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "ready") == 1; }, 10000)) << h.log(1);

    // Started with -D, the daemon restarts in its own process: the old
    // image stops the program, the new one starts it again.
    auto reply = h.udpAskFrom(0, 700, 1, adminMsg(OP_RECONFIG, 501), 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, header(REPLY_OK, 501));
    ASSERT_TRUE(waitFor([&] { return h.log(1).find("Restarting VOQ") != std::string::npos; }, 10000)) << h.log(1);
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "term") == 1; }, 10000))
        << "stopped by the old image" << programLog(h, 1);
    ASSERT_TRUE(waitFor([&] { return countLines(programLog(h, 1), "ready") == 2; }, 20000)) << h.log(1);
    int second = runningPid(h, 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ(countLines(programLog(h, 1), "term"), 1);

    reply = h.udpAskFrom(0, 700, 1, adminMsg(OP_SHUTDOWN, 502), 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, header(REPLY_OK, 502));
    // The harness's own child still: its exit is collected there.
    EXPECT_EQ(h.waitExit(1, 10000), 0) << h.log(1);
    EXPECT_EQ(countLines(programLog(h, 1), "term"), 2) << programLog(h, 1);
}
