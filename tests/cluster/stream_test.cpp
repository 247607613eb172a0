// Stream clients of a real master through real sockets: host0 the master
// (2 processors), host1 a slave (4 processors) whose programs are the
// clients, host2 a host of the cluster whose daemon never runs.  The
// cluster has 2000 resources besides linux, so that the configuration
// table (request 8) is far larger than what a socket takes without being
// read.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/fakepeer.h"
#include "cluster/harness.h"
#include "cluster/wire.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "testutil.h"

using namespace testutil;
using namespace wire;

namespace {

const int kMaster = 0, kClient = 1, kSilent = 2;

int opCodeOf(const std::string &msg)
{
    return (int16_t)((uint8_t)msg[0] << 8 | (uint8_t)msg[1]);
}

// The processes whose parent is 'pid' and whose program is the daemon's:
// its request children.
std::vector<int> requestChildren(int pid)
{
    std::vector<int> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = readFile(entry.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid != pid || state == "Z")
            continue;
        std::error_code exeError;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", exeError);
        if (!exeError && exe == std::filesystem::path(VOQ_BINARY))
            out.push_back(std::stoi(name));
    }
    return out;
}

// What a process holds open beside its standard descriptors.
std::vector<std::string> openBeyondStdio(int pid)
{
    std::vector<std::string> out;
    std::error_code ec;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2)
            continue;
        std::error_code linkError;
        out.push_back(std::filesystem::read_symlink(entry.path(), linkError).string());
    }
    return out;
}

// The process id of a log line holding 'text' (the field after the time).
int pidOfLine(const std::string &log, const std::string &text, size_t from)
{
    size_t at = log.find(text, from);
    if (at == std::string::npos)
        return -1;
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::istringstream line(log.substr(start, at - start));
    std::string month, day, clock, year;
    int pid = -1;
    line >> month >> day >> clock >> year >> pid;
    return pid;
}

class StreamClients : public ::testing::Test {
protected:
    static cluster::Harness *h;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        h = new cluster::Harness(3);
        std::string resources = "linux Boolean () () (Linux host)\n";
        for (int i = 0; i < 2000; i++) {
            char row[64];
            snprintf(row, sizeof row, "r%04d Boolean () () (resource %d)\n", i, i);
            resources += row;
        }
        h->writeConf("qmx.shared", h->sharedFile("LINUX\n", "PC 1.0\n", resources));
        h->writeConf("qmx.cluster.nsc", std::string("Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n") +
                                            cluster::kFastParameters +
                                            "\nBegin Host\nHOSTNAME model type server RESOURCES\n"
                                            "host0  PC  LINUX  1  (linux)\n"
                                            "host1  PC  LINUX  1  (linux)\n"
                                            "host2  PC  LINUX  1  (linux)\n"
                                            "End Host\n");
        std::string conf = readFile(h->confDir + "/qmx.conf");
        size_t mask = conf.find("QMX_LOG_MASK=LOG_DEBUG\n");
        conf.replace(mask, std::string("QMX_LOG_MASK=LOG_DEBUG\n").size(), "QMX_LOG_MASK=LOG_DEBUG1\n");
        h->writeConf("qmx.conf", conf + "QMX_DEBUG_VOQ=LC_COMM\n");
        h->hosts[kMaster].env = {{"NCPUS", "2"}};
        h->hosts[kClient].env = {{"NCPUS", "4"}};
        h->start(kMaster);
        h->start(kClient);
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
        ASSERT_TRUE(waitFor([] { return h->udpAsk(kClient, kMaster, header(OP_PING, 1), 300).has_value(); }, 30000));
        ASSERT_TRUE(h->waitLog(kMaster, "rcvLoadVector: Received load update from host <host1>", 30000))
            << h->log(kMaster);
        ASSERT_NE(h->tcpPort(kMaster), 0);
    }

    static bool serving()
    {
        return h->udpAsk(kClient, kMaster, header(OP_PING, 2), 2000).has_value();
    }

    // A client of host1 that asks for the configuration table and never
    // reads: its receive buffer is small, so the child's reply stalls.
    static int stalledClient(cluster::FakePeer &peer)
    {
        int fd = peer.socketAt(SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(h->tcpPort(kMaster));
        inet_pton(AF_INET, h->hosts[kMaster].addr.c_str(), &a.sin_addr);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0 || !cluster::sendAll(fd, header(OP_INFO, 3)))
            return -1;
        return fd;
    }
};
cluster::Harness *StreamClients::h = nullptr;

}  // namespace

// Each stream request is answered on its connection, which then ends;
// a child of the daemon answers all but the load adjustment, which the
// daemon makes itself.
TEST_F(StreamClients, EachRequestIsAnsweredOnItsConnection)
{
    std::string adjustRow = xdrString("host1") + be32(1);
    struct Case {
        const char *what;
        std::string bytes;
        int reply;
        std::string line;    // the handler's line
        bool byChild;
    } cases[] = {
        {"placement", request(OP_PLACE, 11, decision(SCOPE_ANY, 0, 1, "", {"host1"})), REPLY_OK,
         "placeReq: Entering this routine...", true},
        {"load", request(OP_LOAD, 12, decision(SCOPE_ANY, 0, 1, "", {"host1"})), REPLY_OK,
         "loadReq: Entering this routine...", true},
        {"load adjustment",
         request(OP_LOAD_ADJ, 13, be32(1) + xdrString("") + be32((uint32_t)adjustRow.size() + 4) + adjustRow), REPLY_OK,
         "loadadjReq: Entering this routine...", false},
        {"host information", request(OP_HOST_INFO, 14, decision(SCOPE_ANY, 0, 1, "", {"host1"})), REPLY_OK,
         "hostInfoReq: Entering this routine...", true},
        {"configuration", request(OP_INFO, 15, ""), REPLY_OK, "infoReq: Entering this routine...", true},
        {"shared resources", request(OP_RESOURCE_INFO, 16, be32(1) + be32(0) + xdrString("") + xdrString(" ")),
         REPLY_NO_SHARED_RESOURCES, "resourceInfoReq: Entering this routine...", true},
    };
    int daemon = h->hosts[kMaster].pid;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = h->log(kMaster).size();
        auto reply = h->tcpAsk(kClient, kMaster, c.bytes, 10000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(replyCode(reply), c.reply);
        // The reply's reference is the request's, and its length frames
        // the rest of what came.
        ASSERT_GE(reply->size(), 16u);
        EXPECT_EQ(reply->substr(2, 2), c.bytes.substr(2, 2));
        EXPECT_EQ(wordAt(*reply, 8), reply->size() - 16);
        ASSERT_TRUE(waitFor([&] { return pidOfLine(h->log(kMaster), c.line, mark) > 0; }, 5000));
        int pid = pidOfLine(h->log(kMaster), c.line, mark);
        EXPECT_EQ(pid != daemon, c.byChild) << "pid " << pid << " daemon " << daemon;
    }
}

// A client that never reads a large reply holds its child, not the
// daemon: the daemon serves on, the child holds nothing of the daemon's
// but the client's connection, and it ends when its write makes no
// progress for the bound.
TEST_F(StreamClients, ClientThatNeverReads)
{
    cluster::FakePeer peer(*h, kClient);
    int fd = stalledClient(peer);
    ASSERT_GE(fd, 0);
    std::vector<int> children;
    ASSERT_TRUE(waitFor([&] { return (children = requestChildren(h->hosts[kMaster].pid)).size() == 1; }, 5000));
    EXPECT_TRUE(serving());
    std::vector<std::string> open = openBeyondStdio(children[0]);
    ASSERT_EQ(open.size(), 1u) << ::testing::PrintToString(open);
    EXPECT_EQ(open[0].rfind("socket:", 0), 0u) << open[0];
    // The child gives up; the daemon never stopped serving.
    EXPECT_TRUE(waitFor([&] { return requestChildren(h->hosts[kMaster].pid).empty(); }, 30000));
    EXPECT_TRUE(serving());
    peer.closeFd(fd);
}

// Request children are capped: beyond the cap a request waits in its
// queue until a child ends, and is served then.
TEST_F(StreamClients, ChildrenAreCapped)
{
    cluster::FakePeer peer(*h, kClient);
    size_t mark = h->log(kMaster).size();
    std::vector<int> stalled;
    for (int i = 0; i < 32; i++) {
        int fd = stalledClient(peer);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
    }
    ASSERT_TRUE(waitFor([] { return requestChildren(h->hosts[kMaster].pid).size() == 32; }, 10000))
        << requestChildren(h->hosts[kMaster].pid).size();
    // One more: it waits.
    std::optional<std::string> reply;
    reply = h->tcpAsk(kClient, kMaster, request(OP_RESOURCE_INFO, 17, be32(1) + be32(0) + xdrString("") + xdrString(" ")),
                      30000);
    EXPECT_EQ(replyCode(reply), REPLY_NO_SHARED_RESOURCES);
    EXPECT_NE(h->log(kMaster).find("clientReq: 32 request children alive; the request on channel", mark),
              std::string::npos);
    EXPECT_LE(requestChildren(h->hosts[kMaster].pid).size(), 32u);
    for (int fd : stalled)
        peer.closeFd(fd);
    EXPECT_TRUE(waitFor([] { return requestChildren(h->hosts[kMaster].pid).empty(); }, 30000));
}

// A hundred clients connecting at once are all answered.
TEST_F(StreamClients, HundredClientsAtOnce)
{
    std::string target = h->hosts[kMaster].addr;
    int port = h->tcpPort(kMaster);
    std::string bytes = request(OP_RESOURCE_INFO, 18, be32(1) + be32(0) + xdrString("") + xdrString(" "));
    size_t mark = h->log(kMaster).size();
    int served = h->inNetns(kClient, [&] {
        const int n = 100;
        std::vector<int> fds;
        for (int i = 0; i < n; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, target.c_str(), &a.sin_addr);
            connect(fd, (sockaddr *)&a, sizeof a);
            fds.push_back(fd);
        }
        std::vector<int> state(n, 0);   // 0 connecting, 1 sent, 2 answered
        std::vector<std::string> got(n);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int answered = 0;
        while (answered < n && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> p;
            for (int i = 0; i < n; i++)
                if (state[i] < 2)
                    p.push_back({fds[i], (short)(state[i] == 0 ? POLLOUT : POLLIN), 0});
            poll(p.data(), p.size(), 200);
            for (const pollfd &e : p) {
                int i = (int)(std::find(fds.begin(), fds.end(), e.fd) - fds.begin());
                if (state[i] == 0 && (e.revents & POLLOUT)) {
                    if (send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size())
                        state[i] = 1;
                } else if (state[i] == 1 && (e.revents & (POLLIN | POLLHUP))) {
                    char buf[256];
                    ssize_t r = recv(fds[i], buf, sizeof buf, 0);
                    if (r > 0)
                        got[i].append(buf, r);
                    if (got[i].size() >= 16 || r <= 0) {
                        state[i] = 2;
                        answered += got[i].size() >= 16 && opCodeOf(got[i]) == REPLY_NO_SHARED_RESOURCES;
                    }
                }
            }
        }
        return answered;
    });
    EXPECT_EQ(served, 100) << h->log(kMaster).substr(mark);
    EXPECT_TRUE(serving());
}

// A placement served by a child still adds its extra load to the
// master's records: the master's own load reply shows it before the
// chosen host reports again.
TEST_F(StreamClients, PlacementByAChildAdjustsTheMastersRecords)
{
    auto rawR1m = [] {
        std::map<std::string, float> out;
        auto reply = h->udpAsk(kClient, kMaster, request(OP_LOAD, 60, decision(SCOPE_ANY, 0, 2, "filter[r1m]", {"host1"})),
                               3000);
        if (replyCode(reply) != REPLY_OK)
            return out;
        QMXHeader hdr = v7();
        loadReply r;
        if (decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_loadReply(x, &r, &hdr); }))
            for (int i = 0; i < r.numHosts; i++)
                out[r.loadMatrix[i].hostName] = r.loadMatrix[i].load[0];
        return out;
    };
    // 4 instances on host1 (4 processors): its raw r1m rises by 4 x 0.4.
    bool shown = false;
    std::string tries;
    for (int attempt = 0; attempt < 5 && !shown; attempt++) {
        if (attempt > 0)
            usleep(3 * 1000 * 1000);   // past the damping of a second adjustment
        std::string vector = "rcvLoadVector: Received load update from host <host1>";
        size_t mark = h->log(kMaster).size();
        auto reply = h->tcpAsk(kClient, kMaster,
                               request(OP_PLACE, 61, decision(SCOPE_LISTED, 0, 4, "", {"host1", "host1"})), 10000);
        ASSERT_EQ(replyCode(reply), REPLY_OK);
        // The child's notice has reached the daemon.
        ASSERT_TRUE(waitFor([&] { return h->log(kMaster).find("Received request <101>", mark) != std::string::npos; },
                            5000))
            << h->log(kMaster).substr(mark);
        std::map<std::string, float> r1m = rawR1m();
        bool before = h->log(kMaster).find(vector, mark) == std::string::npos;
        shown = before && r1m.count("host1") && r1m.count("host0") && r1m["host1"] - r1m["host0"] > 1.0f;
        tries += "host1 " + std::to_string(r1m["host1"]) + " host0 " + std::to_string(r1m["host0"]) +
                 (before ? "\n" : " (after a vector)\n");
    }
    EXPECT_TRUE(shown) << tries;
}

// Connections that never send cannot lock clients out: a host keeps 8
// idle ones at most, and a client cannot announce more than a request
// can need.
TEST_F(StreamClients, IdleConnectionsCannotHoardTheDaemon)
{
    cluster::FakePeer peer(*h, kClient);
    std::vector<int> idle;
    for (int i = 0; i < 70; i++) {
        int fd = peer.socketAt(SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(h->tcpPort(kMaster));
        inet_pton(AF_INET, h->hosts[kMaster].addr.c_str(), &a.sin_addr);
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        idle.push_back(fd);
    }
    auto stillOpen = [&] {
        int open = 0;
        for (int fd : idle) {
            struct pollfd p = {fd, POLLIN, 0};
            open += poll(&p, 1, 0) == 0;
        }
        return open;
    };
    EXPECT_TRUE(waitFor([&] { return stillOpen() <= 8; }, 20000)) << stillOpen();
    EXPECT_EQ(stillOpen(), 8);
    auto reply = h->tcpAsk(kClient, kMaster, request(OP_RESOURCE_INFO, 19, be32(1) + be32(0) + xdrString("") + xdrString(" ")),
                           10000);
    EXPECT_EQ(replyCode(reply), REPLY_NO_SHARED_RESOURCES);

    size_t mark = h->log(kMaster).size();
    int big = peer.socketAt(SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(h->tcpPort(kMaster));
    inet_pton(AF_INET, h->hosts[kMaster].addr.c_str(), &a.sin_addr);
    ASSERT_EQ(connect(big, (sockaddr *)&a, sizeof a), 0);
    ASSERT_TRUE(cluster::sendAll(big, header(OP_INFO, 20, 7, 0x1000000)));
    EXPECT_TRUE(cluster::endsSilently(big, 5000));
    EXPECT_TRUE(h->waitLog(kMaster, "clusterIO: Lost connection with client <" + h->hosts[kClient].addr + ":", 5000))
        << h->log(kMaster).substr(mark);
    for (int fd : idle)
        peer.closeFd(fd);
    peer.closeFd(big);
}
