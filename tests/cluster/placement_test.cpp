// Placement, the load query, host information and load adjustment
// against real daemons in namespaces.  host0 (2 processors, model PC) is
// the master; host1 (4 processors, FAST: CPU factor 2) and host2 (1
// processor, PC) are slaves; the processor counts come from NCPUS.  host3
// is a host of the cluster whose daemon never runs: its static
// information never arrives.  All hosts share one kernel, so their raw
// run queues are alike; which host ranks first is read from the master's
// own load reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "cluster/wire.h"

using namespace testutil;
using namespace wire;

namespace {

const int kMaster = 0, kFast = 1, kSmall = 2, kSilent = 3;
const int kAskMs = 3000;

std::map<std::string, int> placed(const std::string &reply)
{
    QMXHeader hdr = v7();
    placeReply r;
    std::map<std::string, int> out;
    if (!decodeWith(bodyOf(reply), [&](XDR *x) { return xdr_placeReply(x, &r, &hdr); }))
        return {{"undecodable", -1}};
    for (int i = 0; i < r.numHosts; i++)
        out[r.placeInfo[i].hostName] = r.placeInfo[i].numPlaced;
    return out;
}

// The rows of a load reply: host name and the values by index name.
struct LoadRows {
    std::vector<std::string> hosts;
    std::vector<std::map<std::string, float>> values;
    std::vector<int> status;
};

LoadRows loadRows(const std::string &reply)
{
    QMXHeader hdr = v7();
    loadReply r;
    LoadRows out;
    if (!decodeWith(bodyOf(reply), [&](XDR *x) { return xdr_loadReply(x, &r, &hdr); }))
        return out;
    for (int h = 0; h < r.numHosts; h++) {
        out.hosts.push_back(r.loadMatrix[h].hostName);
        out.status.push_back(r.loadMatrix[h].status[0]);
        std::map<std::string, float> v;
        for (int j = 0; j < r.numIndices; j++)
            v[r.indexNames[j]] = r.loadMatrix[h].load[j];
        out.values.push_back(v);
    }
    return out;
}

class PlacementCluster : public ::testing::Test {
protected:
    static cluster::Harness *h;
    static int masterTcpPort;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        h = new cluster::Harness(4);
        h->writeConf("qmx.shared", "Begin Cluster\nCLUSTERNAME\nnsc\nEnd Cluster\n\n"
                                   "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n\n"
                                   "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.0\nEnd HostModel\n\n"
                                   "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                   "linux Boolean () () (Linux host)\nEnd Resource\n");
        h->writeConf("qmx.cluster.nsc", std::string("Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n") +
                                            cluster::kFastParameters +
                                            "\nBegin Host\nHOSTNAME model type server RESOURCES\n"
                                            "host0  PC    LINUX  1  (linux)\n"
                                            "host1  FAST  LINUX  1  (linux)\n"
                                            "host2  PC    LINUX  1  (linux)\n"
                                            "host3  PC    LINUX  1  (linux)\n"
                                            "End Host\n");
        h->writeConf("qmx.conf", readFile(h->confDir + "/qmx.conf") + "QMX_DEBUG_VOQ=LC_COMM\n");
        const char *cpus[] = {"2", "4", "1"};
        for (int i : {kMaster, kFast, kSmall}) {
            h->hosts[i].env = {{"NCPUS", cpus[i]}};
            h->start(i);
        }
    }
    static void TearDownTestSuite()
    {
        delete h;
        h = nullptr;
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
        ASSERT_TRUE(waitFor([] { return h->udpAsk(kSmall, kMaster, header(OP_PING, 1), 300).has_value(); }, 30000))
            << h->log(kMaster);
        static const std::regex running(R"(main: Daemon running \(\d+,(\d+),7\))");
        std::smatch m;
        std::string log = h->log(kMaster);
        ASSERT_TRUE(std::regex_search(log, m, running)) << log;
        masterTcpPort = std::stoi(m[1]);
        // The master holds the slaves' static information and load, and
        // host2 knows its master.
        for (int i : {kFast, kSmall})
            ASSERT_TRUE(h->waitLog(kMaster, "rcvLoadVector: Received load update from host <" + h->hosts[i].name + ">",
                                   20000))
                << h->log(kMaster);
        ASSERT_TRUE(h->waitLog(kSmall, "Received request <103> from host <host0>", 20000)) << h->log(kSmall);
    }

    static std::optional<std::string> ask(int from, int to, const std::string &bytes)
    {
        return h->udpAsk(from, to, bytes, kAskMs);
    }

    // The raw r1m of the hosts in the master's load reply.
    static std::map<std::string, float> rawR1m()
    {
        auto reply = ask(kSmall, kMaster, request(OP_LOAD, 60, decision(SCOPE_ANY, 0, 3, "filter[r1m]", {"host2"})));
        std::map<std::string, float> out;
        if (replyCode(reply) != REPLY_OK)
            return out;
        LoadRows rows = loadRows(*reply);
        for (size_t i = 0; i < rows.hosts.size(); i++)
            out[rows.hosts[i]] = rows.values[i]["r1m"];
        return out;
    }
};
cluster::Harness *PlacementCluster::h = nullptr;
int PlacementCluster::masterTcpPort = 0;

}  // namespace

TEST_F(PlacementCluster, Placements)
{
    struct Case {
        const char *what;
        int to;
        int scope;
        int options;
        int numHosts;
        const char *resReq;
        std::vector<std::string> names;
        int code;
        std::map<std::string, int> hosts;
    } cases[] = {
        {"listed hosts only", kMaster, SCOPE_LISTED, 0, 1, "", {"host2", "host0"}, REPLY_OK, {{"host0", 1}}},
        {"exact: every processor", kMaster, SCOPE_ANY, DECISION_OPT_EXACT, 7, "", {"host2"}, REPLY_OK,
         {{"host0", 2}, {"host1", 4}, {"host2", 1}}},
        {"exact: one more than the processors", kMaster, SCOPE_ANY, DECISION_OPT_EXACT, 8, "", {"host2"},
         REPLY_NOT_ENOUGH_HOSTS, {}},
        {"not exact: what fits", kMaster, SCOPE_ANY, 0, 8, "", {"host2"}, REPLY_OK,
         {{"host0", 2}, {"host1", 4}, {"host2", 1}}},
        {"on as few hosts as possible", kMaster, SCOPE_ANY, DECISION_OPT_LOCALITY, 3, "", {"host2"}, REPLY_OK,
         {{"host1", 3}}},
        {"a select no host passes", kMaster, SCOPE_ANY, 0, 1, "ncpus>8", {"host2"}, REPLY_NOT_ENOUGH_HOSTS, {}},
        {"the slave for itself", kSmall, SCOPE_LISTED, 0, 1, "", {"host0", "host2"}, REPLY_OK, {{"host2", 1}}},
        {"the slave for another host", kSmall, SCOPE_LISTED, 0, 1, "", {"host0", "host1"}, REPLY_WRONG_MASTER, {}},
        {"the slave for any host", kSmall, SCOPE_ANY, 0, 1, "", {"host0"}, REPLY_WRONG_MASTER, {}},
    };
    uint16_t ref = 100;
    for (const Case &c : cases) {
        auto reply = ask(kSmall, c.to, request(OP_PLACE, ++ref, decision(c.scope, c.options, c.numHosts, c.resReq, c.names)));
        ASSERT_EQ(replyCode(reply), c.code) << c.what;
        if (c.code == REPLY_OK) {
            EXPECT_EQ(placed(*reply), c.hosts) << c.what;
        } else if (c.code == REPLY_WRONG_MASTER) {
            // The master's name, address and TCP port.
            std::string info = xdrString("host0") + be32(4) + std::string("\x0a\xfb\x00\x01", 4) + be32(2) +
                               std::string({(char)(masterTcpPort >> 8), (char)(masterTcpPort & 0xff), 0, 0});
            EXPECT_EQ(*reply, header(REPLY_WRONG_MASTER, ref, 7, (uint32_t)info.size()) + info) << c.what;
        } else {
            EXPECT_EQ(*reply, header((int16_t)c.code, ref)) << c.what;
        }
    }

    // The least loaded host, as the load query ranks it at the same time,
    // among any hosts and among those of the named cluster.  The requester
    // is host3, which is no candidate: no host is preferred.
    for (const auto &names : {std::vector<std::string>{"host3"}, std::vector<std::string>{"host3", "nsc"}}) {
        int scope = names.size() > 1 ? SCOPE_LISTED : SCOPE_ANY;
        std::string least, chosen;
        for (int attempt = 0; attempt < 3 && (least.empty() || least != chosen); attempt++) {
            auto load = ask(kSmall, kMaster, request(OP_LOAD, ++ref, decision(scope, 0, 1, "order[r15s]", names)));
            ASSERT_EQ(replyCode(load), REPLY_OK);
            LoadRows rows = loadRows(*load);
            ASSERT_EQ(rows.hosts.size(), 1u);
            least = rows.hosts[0];
            auto reply = ask(kSmall, kMaster, request(OP_PLACE, ++ref, decision(scope, 0, 1, "order[r15s]", names)));
            ASSERT_EQ(replyCode(reply), REPLY_OK);
            std::map<std::string, int> got = placed(*reply);
            ASSERT_EQ(got.size(), 1u);
            chosen = got.begin()->first;
        }
        EXPECT_EQ(chosen, least) << names.size();
    }

    // The whole reply of a placement, byte by byte: the header counts the
    // body.
    auto reply = ask(kSmall, kMaster, request(OP_PLACE, 150, decision(SCOPE_LISTED, 0, 1, "", {"host2", "host0"})));
    ASSERT_TRUE(reply);
    std::string row = xdrString("host0") + be32(1);
    std::string body = be32(1) + be32((uint32_t)row.size() + 4) + row;
    EXPECT_EQ(*reply, header(REPLY_OK, 150, 7, (uint32_t)body.size()) + body);
}

TEST_F(PlacementCluster, LoadQuery)
{
    // The best host first: the least normalised r15s.  The requester,
    // host3, is no candidate, so no host is preferred.
    auto reply = ask(kSmall, kMaster,
                     request(OP_LOAD, 200, decision(SCOPE_ANY, DECISION_OPT_NORMALIZE, 3, "order[r15s]", {"host3"})));
    ASSERT_EQ(replyCode(reply), REPLY_OK);
    LoadRows best = loadRows(*reply);
    ASSERT_EQ(best.hosts.size(), 3u);
    EXPECT_EQ(best.values[0].size(), 11u);
    for (size_t i = 1; i < best.hosts.size(); i++)
        EXPECT_LE(best.values[0]["r15s"], best.values[i]["r15s"]) << best.hosts[i];
    // Four wanted: host3, unavailable, comes last with no values.
    reply = ask(kSmall, kMaster, request(OP_LOAD, 201, decision(SCOPE_ANY, 0, 4, "filter[r1m:mem]", {"host2"})));
    ASSERT_EQ(replyCode(reply), REPLY_OK);
    LoadRows rows = loadRows(*reply);
    ASSERT_EQ(rows.hosts.size(), 4u);
    EXPECT_EQ(rows.hosts[3], "host3");
    EXPECT_EQ(rows.status[3] & HOST_STAT_UNAVAIL, HOST_STAT_UNAVAIL);
    EXPECT_EQ(rows.values[3]["r1m"], UNSET_LOAD);
    EXPECT_EQ(rows.values[3]["mem"], UNSET_LOAD);
    // Without it: only usable hosts.
    reply = ask(kSmall, kMaster, request(OP_LOAD, 202, decision(SCOPE_ANY, DECISION_OPT_OK_ONLY, 4, "", {"host2"})));
    ASSERT_EQ(replyCode(reply), REPLY_OK);
    EXPECT_EQ(loadRows(*reply).hosts.size(), 3u);
}

TEST_F(PlacementCluster, HostInformation)
{
    auto reply = ask(kSmall, kMaster, request(OP_HOST_INFO, 300, decision(SCOPE_ANY, 0, 1, "", {"host2"})));
    ASSERT_EQ(replyCode(reply), REPLY_OK);
    EXPECT_EQ(reply->substr(8, 4), be32((uint32_t)reply->size() - 16));
    QMXHeader hdr = v7();
    hostInfoReply r;
    ASSERT_TRUE(decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_hostInfoReply(x, &r, &hdr); }));
    ASSERT_EQ(r.numHosts, 4);
    ASSERT_EQ(r.shortInfo.nModels, 2);
    const int cpus[] = {2, 4, 1, 0};
    const char *models[] = {"PC", "FAST", "PC", "PC"};
    for (int i = 0; i < 4; i++) {
        const shortHInfo &row = r.hostMatrix[i];
        EXPECT_EQ(std::string(row.hostName), "host" + std::to_string(i));
        EXPECT_EQ(row.maxCpus, cpus[i]) << i;
        ASSERT_GE(row.hostModel, 0);
        ASSERT_LT(row.hostModel, r.shortInfo.nModels);
        EXPECT_STREQ(r.shortInfo.hostModels[row.hostModel], models[i]) << i;
        EXPECT_EQ(row.flags & HI_FLAG_SERVER, HI_FLAG_SERVER) << i;
        if (i == kSilent) {
            // Its static information never arrived.
            EXPECT_EQ(row.maxMem, 0);
            EXPECT_EQ(row.maxSwap, 0);
            EXPECT_EQ(row.maxTmp, 0);
            EXPECT_EQ(row.nDisks, 0);
            EXPECT_EQ(row.nRInt, 0);
        } else {
            EXPECT_GT(row.maxMem, 0) << i;
            EXPECT_EQ(row.nRInt, 1) << i;
        }
    }
    // The slave answers for itself alone.
    reply = ask(kMaster, kSmall, request(OP_HOST_INFO, 301, decision(SCOPE_LISTED, 0, 1, "", {"host0", "host2"})));
    ASSERT_EQ(replyCode(reply), REPLY_OK);
    ASSERT_TRUE(decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_hostInfoReply(x, &r, &hdr); }));
    ASSERT_EQ(r.numHosts, 1);
    EXPECT_STREQ(r.hostMatrix[0].hostName, "host2");
    EXPECT_EQ(r.hostMatrix[0].maxCpus, 1);
    reply = ask(kMaster, kSmall, request(OP_HOST_INFO, 302, decision(SCOPE_ANY, 0, 1, "", {"host0"})));
    EXPECT_EQ(replyCode(reply), REPLY_WRONG_MASTER);
}

// A placement's extra load shows in the master's load reply before the
// chosen host reports again.  A load adjustment (request 3 from a stream
// client) also tells the chosen host, whose own next vectors then carry
// the extra load.
TEST_F(PlacementCluster, ExtraLoadOfPlacements)
{
    // 4 instances on host1 (4 processors): raw r1m up by 4 x 0.4.
    auto elevated = [](const std::map<std::string, float> &r1m) {
        return r1m.count("host1") && r1m.count("host0") && r1m.at("host1") - r1m.at("host0") > 1.0f;
    };
    bool shown = false;
    std::string tries;
    for (int attempt = 0; attempt < 5 && !shown; attempt++) {
        if (attempt > 0)
            usleep(3 * 1000 * 1000);   // past the damping of a second adjustment
        std::string vector = "rcvLoadVector: Received load update from host <host1>";
        size_t mark = h->log(kMaster).size();
        auto reply = ask(kSmall, kMaster, request(OP_PLACE, 400, decision(SCOPE_LISTED, 0, 4, "", {"host2", "host1"})));
        ASSERT_EQ(replyCode(reply), REPLY_OK);
        ASSERT_EQ(placed(*reply), (std::map<std::string, int>{{"host1", 4}}));
        std::map<std::string, float> r1m = rawR1m();
        // Only what came before host1's next vector counts.
        bool before = h->log(kMaster).find(vector, mark) == std::string::npos;
        shown = before && elevated(r1m);
        tries += "attempt: host1 " + std::to_string(r1m["host1"]) + " host0 " + std::to_string(r1m["host0"]) +
                 (before ? "" : " (after a vector)") + "\n";
    }
    EXPECT_TRUE(shown) << tries;
    // Host1's next vectors replace it: the placement told the master alone.
    ASSERT_TRUE(waitFor([&] { return !elevated(rawR1m()); }, 10000));

    // Request 3 on a stream connection from host2.
    usleep(3 * 1000 * 1000);
    std::string row = xdrString("host1") + be32(4);
    std::string body = be32(1) + xdrString("") + be32((uint32_t)row.size() + 4) + row;
    size_t fastMark = h->log(kFast).size();
    auto reply = h->tcpAsk(kSmall, kMaster, request(OP_LOAD_ADJ, 410, body), 5000);
    ASSERT_TRUE(reply) << h->log(kMaster);
    EXPECT_EQ(*reply, header(REPLY_OK, 410));
    // The notice reached host1; its next two vectors carry the extra load
    // (all of it, then half).  The master's own records carry the
    // adjustment until host1's first vector after the request: from then
    // on what the master shows is what host1 sent.  Which of host1's
    // vectors carries the notice depends on where in its exchange step
    // the notice came, so the values are watched over a few vectors.
    ASSERT_TRUE(waitFor([&] { return h->log(kFast).find("Received request <101> from host <host0>", fastMark) !=
                                     std::string::npos; },
                        5000))
        << h->log(kFast).substr(fastMark);
    size_t mark = h->log(kMaster).size();
    std::string vector = "rcvLoadVector: Received load update from host <host1>";
    ASSERT_TRUE(waitFor([&] { return h->log(kMaster).find(vector, mark) != std::string::npos; }, 5000));
    float most = -1.0f;
    std::string seen;
    waitFor(
        [&] {
            std::map<std::string, float> r1m = rawR1m();
            float difference = r1m["host1"] - r1m["host0"];
            if (difference > most) {
                most = difference;
                seen = "host1 " + std::to_string(r1m["host1"]) + " host0 " + std::to_string(r1m["host0"]);
            }
            return most > 0.5f;
        },
        6000);
    EXPECT_GT(most, 0.5f) << seen;
}

TEST_F(PlacementCluster, BadInput)
{
    std::string unknown;
    for (int i = 0; i < 1000; i++)
        unknown += xdrString("u" + std::to_string(100 + i % 900));
    struct Case {
        const char *what;
        int code;
        std::string body;
        int reply;
        const char *logged;
    } cases[] = {
        {"placement without a body", OP_PLACE, "", REPLY_BAD_ARGUMENT, "placeReq: xdr_decisionReq({from}) failed."},
        {"placement cut in a name", OP_PLACE, decision(SCOPE_ANY, 0, 1, "", {"host2"}).substr(0, 30),
         REPLY_BAD_ARGUMENT, "placeReq: xdr_decisionReq({from}) failed."},
        {"load query with more names than bytes", OP_LOAD,
         be32(0) + be32(0) + xdrString(" ") + be32(1) + xdrString("") + be32(900) + xdrString("host2"),
         REPLY_BAD_ARGUMENT, "loadReq: xdr_decisionReq({from}) failed."},
        {"host information with a requirement of 512", OP_HOST_INFO,
         decision(SCOPE_ANY, 0, 1, std::string(512, 'r'), {"host2"}), REPLY_BAD_ARGUMENT,
         "hostInfoReq: xdr_decisionReq({from}) failed."},
        {"a name of length 0", OP_PLACE, decision(SCOPE_LISTED, 0, 1, "", {"host2", ""}), REPLY_UNKNOWN_HOST,
         "placeReq: validHosts() failed for bad cluster/host name requested from <{from}>"},
        {"a name of 256", OP_LOAD, decision(SCOPE_LISTED, 0, 1, "", {"host2", std::string(256, 'n')}),
         REPLY_UNKNOWN_HOST, "loadReq: validHosts() failed for bad cluster/host name requested from <{from}>"},
        {"a placement naming 1000 hosts", OP_PLACE,
         be32(SCOPE_LISTED) + be32(0) + xdrString(" ") + be32(1) + xdrString("") + be32(1001) + xdrString("host2") +
             unknown,
         REPLY_UNKNOWN_HOST, "placeReq: validHosts() failed for bad cluster/host name requested from <{from}>"},
        {"no instances", OP_PLACE, decision(SCOPE_ANY, 0, 0, "", {"host2"}), REPLY_BAD_ARGUMENT,
         "placeReq: Bad number of hosts <0> requested from <{from}>"},
    };
    uint16_t ref = 500;
    for (const Case &c : cases) {
        ++ref;
        size_t mark = h->log(kMaster).size();
        // From a port of our own, so that the log line can be found.
        int port = 42000 + ref - 500;
        auto reply = h->udpAskFrom(kSmall, port, kMaster, request(c.code, ref, c.body), kAskMs);
        EXPECT_EQ(replyCode(reply), c.reply) << c.what;
        if (reply) {
            EXPECT_EQ(*reply, header((int16_t)c.reply, ref)) << c.what;
        }
        std::string line = c.logged;
        line.replace(line.find("{from}"), 6, h->hosts[kSmall].addr + ":" + std::to_string(port));
        EXPECT_TRUE(waitFor([&] { return h->log(kMaster).find(line, mark) != std::string::npos; }, 3000))
            << c.what << ": " << line << "\n" << h->log(kMaster).substr(mark);
    }
    // Request 3 with a body that does not decode: answered, the connection
    // closed.
    auto reply = h->tcpAsk(kSmall, kMaster, request(OP_LOAD_ADJ, 520, be32(5) + xdrString("")), 5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, header(REPLY_BAD_ARGUMENT, 520));
    // The daemon serves the next request.
    reply = ask(kSmall, kMaster, request(OP_PLACE, 521, decision(SCOPE_LISTED, 0, 1, "", {"host2", "host0"})));
    EXPECT_EQ(replyCode(reply), REPLY_OK);
    EXPECT_TRUE(h->running(kMaster));
}

// A slave that knows no master says so.
TEST(PlacementNoMaster, SlaveKnowingNoMaster)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    // Long limits: host1 waits a minute before it would take over.
    std::string parameters = "Begin Parameters\nEXINTERVAL = 1\nHOST_INACTIVITY_LIMIT = 60\nEnd Parameters\n";
    cluster::Harness h(2, parameters);
    h.start(1);
    ASSERT_TRUE(waitFor([&] { return h.udpAsk(0, 1, header(OP_PING, 1), 300).has_value(); }, 20000)) << h.log(1);
    for (int code : {OP_PLACE, OP_LOAD, OP_HOST_INFO}) {
        auto reply = h.udpAsk(0, 1, request(code, 7, decision(SCOPE_ANY, 0, 1, "", {"host0"})), kAskMs);
        ASSERT_TRUE(reply) << code;
        EXPECT_EQ(*reply, header(REPLY_MASTER_UNKNOWN, 7)) << code;
    }
}
