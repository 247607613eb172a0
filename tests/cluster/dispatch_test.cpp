// Every request code the daemon knows, from every kind of sender, against
// real daemons in namespaces: host0 the master and host1 a slave run;
// host2 is a host of the cluster without a daemon, so that its daemon port
// is free for a sender; host3 is on the same network but in no file of
// the cluster.  Each case is answered (the reply code), refused (its reply
// code, or the line the daemon logs) or dropped (nothing comes back, and
// the handler's own line does not appear).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "lib/xdr.h"
#include "lib/xdrmisc.h"
#include "testutil.h"

using namespace testutil;

namespace {

const int kMaster = 0, kSlave = 1, kSilent = 2, kOutside = 3;
const int kPriv = 700;                          // a privileged port
const int kDaemonPort = cluster::Harness::kPort;
const int kCommon = 0;                          // an ordinary port, the case's own

enum Via { Dgram, Stream };
// What a case sees.  Datagrams: the reply code that comes back, or none.
// Streams: whether the connection is closed.
const int kNoReply = 0;
const int kClosed = 1, kOpen = 0;

struct Case {
    const char *what;
    Via via;
    int target;              // the daemon's host
    int from;                // the sender's host
    int port;                // its port (kCommon: 41000 + the case's index)
    std::string bytes;       // the request, header included
    int seen;                // reply code, 105 for the master's registration, kNoReply; or kClosed / kOpen
    std::string logged;      // a line the daemon writes ("{from}": the sender's address), or ""
    std::string notLogged;   // a line that must not appear, or ""
};

std::string req(int code, const std::string &body = "", uint8_t version = 7)
{
    // The reference number is filled in per case.
    return header((int16_t)code, 0, version) + body;
}

// The user block of restart and stop from a version-7 sender.
std::string rootAuth()
{
    return be32(0) + be32(0) + xdrString("root") + be32(0) + be32(8) + be32(0) + be32(AUTH_OPT_UNIX);
}

std::string noHandler(const char *fname, int code)
{
    return std::string(fname) + ": No handler for request <" + std::to_string(code) + "> from {from}; dropped";
}

void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

uint16_t wordHigh(const std::string &bytes, size_t at)
{
    return (uint16_t)(((uint8_t)bytes[at] << 8) | (uint8_t)bytes[at + 1]);
}

// A socket of the current namespace bound to 'port'.
int boundSocket(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (bind(fd, (sockaddr *)&local, sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct sockaddr_in addressOf(const std::string &addr, int port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

class DispatchTable : public ::testing::Test {
protected:
    static cluster::Harness *h;
    static int tcpPort[2];

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        h = new cluster::Harness(4);
        // host3 leaves the cluster's files: an outsider on the network.
        std::string hosts = readFile(h->confDir + "/hosts");
        replaceAll(hosts, h->hosts[kOutside].addr + " host3\n", "");
        h->writeConf("hosts", hosts);
        std::string file = "qmx.cluster." + h->clusterName;
        std::string clusterFile = readFile(h->confDir + "/" + file);
        replaceAll(clusterFile, "host3  PC  LINUX  1  ()\n", "");
        h->writeConf(file, clusterFile);
        // The dispatcher's line for every datagram separates the lines of
        // the cases, which the log would otherwise fold when they repeat;
        // the lock request logs its sender at LOG_DEBUG1.
        std::string conf = readFile(h->confDir + "/qmx.conf");
        replaceAll(conf, "QMX_LOG_MASK=LOG_DEBUG\n", "QMX_LOG_MASK=LOG_DEBUG1\n");
        h->writeConf("qmx.conf", conf + "QMX_DEBUG_VOQ=LC_COMM\n");
        h->start(kMaster);
        h->start(kSlave);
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
        static const std::regex running(R"(main: Daemon running \(\d+,(\d+),7\))");
        for (int i : {kMaster, kSlave}) {
            // The master serves after its start-up wait.
            ASSERT_TRUE(waitFor([&] { return h->udpAsk(kSlave, i, header(OP_PING, 1), 300).has_value(); }, 20000))
                << h->log(i);
            std::smatch m;
            std::string log = h->log(i);
            ASSERT_TRUE(std::regex_search(log, m, running)) << log;
            tcpPort[i] = std::stoi(m[1]);
        }
        // The slave knows its master.
        ASSERT_TRUE(h->waitLog(kSlave, "Received request <103> from host <host0>", 20000)) << h->log(kSlave);
    }

    // Once the daemon answers a ping from host1, it has handled whatever
    // came before.
    static bool barrier(int target)
    {
        return h->udpAsk(kSlave, target, header(OP_PING, 9999), 5000).has_value();
    }

    // Sends a datagram case from its host; the reply code it got back, or
    // kNoReply.  Exit codes above 200 name a failure of the test itself.
    static int sendDatagram(const Case &c, int port, uint16_t ref)
    {
        std::string target = h->hosts[c.target].addr;
        return h->inNetns(c.from, [&] {
            int fd = boundSocket(SOCK_DGRAM, port);
            if (fd < 0)
                return 201;
            struct sockaddr_in to = addressOf(target, kDaemonPort);
            if (sendto(fd, c.bytes.data(), c.bytes.size(), 0, (sockaddr *)&to, sizeof to) != (ssize_t)c.bytes.size())
                return 202;
            if (!barrier(c.target))
                return 203;
            // A reply echoes the reference; the master's registration (105)
            // carries none.  Announcements to host2's daemon port are not
            // replies.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.seen ? 3 : 0);
            for (;;) {
                int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, left > 0 ? left : 0) != 1)
                    return kNoReply;
                char buf[8192];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n < 4)
                    continue;
                std::string d(buf, n);
                int code = wordHigh(d, 0);
                if (wordHigh(d, 2) == ref || code == OP_CLUSTER_REG)
                    return code;
            }
        });
    }

    // Connects from the case's host, sends the request and tells whether
    // the daemon closed the connection.  A connection that stays open is
    // judged once the expected line is written and a later pass is done.
    static int sendStream(const Case &c, int port, const std::string &logged, size_t mark)
    {
        std::string target = h->hosts[c.target].addr;
        int tcp = tcpPort[c.target];
        return h->inNetns(c.from, [&] {
            int fd = boundSocket(SOCK_STREAM, port);
            if (fd < 0)
                return 201;
            struct sockaddr_in to = addressOf(target, tcp);
            if (connect(fd, (sockaddr *)&to, sizeof to) != 0)
                return 202;
            if (send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL) != (ssize_t)c.bytes.size())
                return 203;
            // A reply may come before the end of the connection: read
            // through it.
            auto closed = [&](int ms) {
                for (;;) {
                    struct pollfd p = {fd, POLLIN, 0};
                    if (poll(&p, 1, ms) != 1)
                        return false;
                    char b[256];
                    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno == ECONNRESET))
                        return true;
                    if (n < 0)
                        return false;
                }
            };
            if (c.seen == kClosed)
                return closed(5000) ? kClosed : kOpen;
            if (!waitFor([&] { return h->log(c.target).find(logged, mark) != std::string::npos; }, 5000) ||
                !barrier(c.target))
                return 204;
            return closed(0) ? kClosed : kOpen;
        });
    }
};
cluster::Harness *DispatchTable::h = nullptr;
int DispatchTable::tcpPort[2] = {0, 0};

}  // namespace

TEST_F(DispatchTable, EveryCodeFromEveryKindOfSender)
{
    const std::string dropped = "{dropped}";   // marks kNoReply cases without a line of their own
    const Case cases[] = {
        // Queries from a host of the cluster: answered, or not served yet.
        {"ping", Dgram, kMaster, kSlave, kCommon, req(OP_PING), REPLY_OK, "", ""},
        {"master information", Dgram, kMaster, kSlave, kCommon, req(OP_MASTER_INFO), REPLY_OK, "", ""},
        {"requirement check", Dgram, kMaster, kSlave, kCommon, req(OP_CHK_RESREQ, xdrString("r1m < 9")), REPLY_OK,
         "", ""},
        {"requirement check of nothing", Dgram, kMaster, kSlave, kCommon, req(OP_CHK_RESREQ), REPLY_BAD_ARGUMENT,
         "chkResReq: xdr_string() failed.", ""},
        {"placement without a body", Dgram, kMaster, kSlave, kCommon, req(OP_PLACE), REPLY_BAD_ARGUMENT,
         "placeReq: xdr_decisionReq({from}) failed.", ""},
        {"load without a body", Dgram, kMaster, kSlave, kCommon, req(OP_LOAD), REPLY_BAD_ARGUMENT,
         "loadReq: xdr_decisionReq({from}) failed.", ""},
        {"cluster name", Dgram, kMaster, kSlave, kCommon, req(OP_CLUS_NAME), REPLY_OK, "", ""},
        {"host information without a body", Dgram, kMaster, kSlave, kCommon, req(OP_HOST_INFO), REPLY_BAD_ARGUMENT,
         "hostInfoReq: xdr_decisionReq({from}) failed.", ""},
        {"CPU factor", Dgram, kMaster, kSlave, kCommon, req(OP_CPUF, xdrString("PC")), REPLY_OK, "", ""},
        {"CPU factor of nothing", Dgram, kMaster, kSlave, kCommon, req(OP_CPUF), REPLY_BAD_ARGUMENT,
         "cpufReq: xdr_string() failed.", ""},
        {"configuration", Dgram, kMaster, kSlave, kCommon, req(OP_INFO), REPLY_OK, "", ""},
        {"cluster information", Dgram, kMaster, kSlave, kCommon,
         req(OP_CLUS_INFO, xdrString("") + be32(0) + be32(0)), REPLY_OK, "", ""},
        {"cluster information of nothing", Dgram, kMaster, kSlave, kCommon, req(OP_CLUS_INFO), REPLY_BAD_ARGUMENT,
         "clusInfoReq(): xdr_clusterInfoReq() failed.", ""},
        {"cluster information from a slave", Dgram, kSlave, kMaster, kCommon, req(OP_CLUS_INFO), REPLY_WRONG_MASTER,
         "", "xdr_clusterInfoReq"},
        {"cluster list", Dgram, kMaster, kSlave, kCommon, req(OP_CLUS_LIST), REPLY_OK, "", ""},
        {"shared resources of nothing", Dgram, kMaster, kSlave, kCommon, req(OP_RESOURCE_INFO), REPLY_BAD_ARGUMENT,
         "resourceInfoReq: xdr_resourceInfoReq() failed.", ""},
        {"shared resources from a slave", Dgram, kSlave, kMaster, kCommon, req(OP_RESOURCE_INFO), REPLY_WRONG_MASTER,
         "", "xdr_resourceInfoReq"},
        // Codes the daemon does not take by datagram.
        {"load adjustment by datagram", Dgram, kMaster, kSlave, kCommon, req(OP_LOAD_ADJ), REPLY_BAD_OPCODE,
         "main: Unknown request code 3 vers 7 from {from}", ""},
        {"unknown code", Dgram, kMaster, kSlave, kCommon, req(99), REPLY_BAD_OPCODE,
         "main: Unknown request code 99 vers 7 from {from}", ""},
        {"unknown code of a newer version", Dgram, kMaster, kSlave, kCommon, req(98, "", 8), kNoReply, "",
         "Unknown request code 98"},
        {"cluster record by datagram", Dgram, kMaster, kSlave, kCommon, req(OP_CINFO), REPLY_BAD_OPCODE,
         "main: Unknown request code 200 vers 7 from {from}", ""},
        // Outsiders: dropped, whatever they ask.  The line about an outside
        // address is written once in ten minutes: for the ping.
        {"ping from outside", Dgram, kMaster, kOutside, kCommon, req(OP_PING), kNoReply,
         "main: Received request <10> from non-QMX host {from}", ""},
        {"unknown code from outside", Dgram, kMaster, kOutside, kCommon, req(99), kNoReply, "",
         "Unknown request code 99 vers 7 from {from}"},
        {"lock from outside", Dgram, kMaster, kOutside, kPriv, req(OP_LOCK, be32(1) + be32(60) + be32(0)), kNoReply,
         "", "lockReq: received request from {from}"},
        // Debug: a privileged port, never the daemon port.
        {"debug from an ordinary port", Dgram, kMaster, kSlave, kCommon, req(OP_DEBUG), REPLY_DENIED, "", ""},
        {"debug from the daemon port", Dgram, kMaster, kSilent, kDaemonPort, req(OP_DEBUG), REPLY_DENIED, "", ""},
        {"debug from a privileged port", Dgram, kMaster, kSlave, kPriv, req(OP_DEBUG), REPLY_BAD_ARGUMENT, "", ""},
        // Restart and stop: the body first, then port and user.
        {"restart from an ordinary port", Dgram, kMaster, kSlave, kCommon, req(OP_RECONFIG, rootAuth()),
         REPLY_DENIED, "", "Restarting VOQ"},
        {"restart from the daemon port", Dgram, kMaster, kSilent, kDaemonPort, req(OP_RECONFIG, rootAuth()),
         REPLY_DENIED, "", "Restarting VOQ"},
        {"restart without its user", Dgram, kMaster, kSlave, kCommon, req(OP_RECONFIG, be32(0)), REPLY_BAD_ARGUMENT,
         "", ""},
        {"restart of version 6 by a user", Dgram, kMaster, kSlave, kPriv, req(OP_RECONFIG, be32(4242), 6),
         REPLY_DENIED, "", "Restarting VOQ"},
        {"stop from an ordinary port", Dgram, kMaster, kSlave, kCommon, req(OP_SHUTDOWN, rootAuth()), REPLY_DENIED,
         "", "Shutdown request received"},
        {"stop from the daemon port", Dgram, kMaster, kSilent, kDaemonPort, req(OP_SHUTDOWN, rootAuth()),
         REPLY_DENIED, "", "Shutdown request received"},
        {"stop without its user", Dgram, kMaster, kSlave, kPriv, req(OP_SHUTDOWN, be32(0)), REPLY_BAD_ARGUMENT, "",
         ""},
        // Lock: logged first, the port, the body, the user.
        {"lock from an ordinary port", Dgram, kMaster, kSlave, kCommon, req(OP_LOCK), REPLY_DENIED,
         "lockReq: received request from {from}", ""},
        {"lock from the daemon port", Dgram, kMaster, kSilent, kDaemonPort, req(OP_LOCK), REPLY_DENIED,
         "lockReq: received request from {from}", ""},
        {"lock without a body", Dgram, kMaster, kSlave, kPriv, req(OP_LOCK), REPLY_BAD_ARGUMENT, "", ""},
        {"lock by a user", Dgram, kMaster, kSlave, kPriv, req(OP_LOCK, be32(1) + be32(60) + be32(4242)),
         REPLY_DENIED, "lockReq: lock/unlock request from uid 4242 rejected", ""},
        // Alive reports: the local host from a privileged port; never answered.
        {"alive report from another host", Dgram, kMaster, kSlave, kPriv, req(OP_SERV_AVAIL, be32(9)), kNoReply,
         "servAvailReq(): Request from non-local host: <host1>", ""},
        {"alive report from an ordinary port", Dgram, kMaster, kMaster, kCommon, req(OP_SERV_AVAIL, be32(9)),
         kNoReply, "servAvailReq(): Request from non-privileged port: <{port}>", ""},
        {"alive report of the local host", Dgram, kMaster, kMaster, kPriv, req(OP_SERV_AVAIL, be32(9)), kNoReply,
         "servAvailReq(): Invalid service  9", ""},
        // Daemon-to-daemon messages: the daemon port or a privileged one.
        // Their bodies are empty: a message the handler reads logs that
        // it does not decode.
        {"load vector from an ordinary port", Dgram, kMaster, kSlave, kCommon, req(OP_LOAD_VECTOR), kNoReply,
         "rcvLoad: Update not from VOQ: <{from}>, expected 36000", ""},
        {"load vector from a privileged port", Dgram, kMaster, kSlave, kPriv, req(OP_LOAD_VECTOR), kNoReply,
         "rcvLoad: Update not from VOQ: <{from}>, expected 36000", ""},
        {"load vector from the daemon port", Dgram, kMaster, kSilent, kDaemonPort, req(OP_LOAD_VECTOR), kNoReply,
         "rcvLoad: xdr_enum() failed.", ""},
        {"job transfer from an ordinary port", Dgram, kMaster, kSlave, kCommon, req(OP_JOB_XFER), kNoReply,
         dropped, "jobxferReq(): xdr_jobXfer() failed."},
        {"job transfer from a privileged port", Dgram, kMaster, kSlave, kPriv, req(OP_JOB_XFER), kNoReply,
         "jobxferReq(): xdr_jobXfer() failed.", ""},
        {"job transfer from the daemon port", Dgram, kMaster, kSilent, kDaemonPort, req(OP_JOB_XFER), kNoReply,
         "jobxferReq(): xdr_jobXfer() failed.", ""},
        {"who is master, ordinary port", Dgram, kMaster, kOutside, kCommon, req(OP_MASTER_WHO), kNoReply, dropped,
         "tellMasterWho: Transmiting master identification"},
        {"who is master, daemon port", Dgram, kMaster, kOutside, kDaemonPort, req(OP_MASTER_WHO), OP_CLUSTER_REG,
         "tellMasterWho: Transmiting master identification to {from}", ""},
        {"announcement from an ordinary port", Dgram, kSlave, kSilent, kCommon, req(OP_MASTER_REG), kNoReply,
         dropped, "masterRegister: xdr_masterReg() failed."},
        {"announcement from the daemon port", Dgram, kSlave, kSilent, kDaemonPort, req(OP_MASTER_REG), kNoReply,
         "masterRegister: xdr_masterReg() failed.", ""},
        {"static information from an ordinary port", Dgram, kMaster, kSlave, kCommon, req(OP_CONF_INFO), kNoReply,
         dropped, "rcvConfInfo(): xdr_statInfo() failed."},
        {"static information to the master", Dgram, kMaster, kSilent, kDaemonPort, req(OP_CONF_INFO), kNoReply,
         "rcvConfInfo(): xdr_statInfo() failed.", ""},
        {"static information to a slave", Dgram, kSlave, kSilent, kDaemonPort, req(OP_CONF_INFO), kNoReply,
         "rcvConfInfo: I am not the master!", "rcvConfInfo(): xdr_statInfo() failed."},
        {"registration from an ordinary port", Dgram, kMaster, kOutside, kCommon, req(OP_CLUSTER_REG), kNoReply,
         dropped, "clusterRegister: xdr_clusterReg() failed."},
        {"registration from the daemon port", Dgram, kMaster, kOutside, kDaemonPort, req(OP_CLUSTER_REG), kNoReply,
         "clusterRegister: xdr_clusterReg() failed.", ""},

        // A client channel: a host of the cluster.  One request per
        // connection: a child answers it and the connection ends with
        // the child; load adjustment is the daemon's, which closes the
        // channel after its reply.
        {"placement on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_PLACE), kClosed,
         "placeReq: xdr_decisionReq({from}) failed.", ""},
        {"load on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_LOAD), kClosed,
         "loadReq: xdr_decisionReq({from}) failed.", ""},
        {"load adjustment on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_LOAD_ADJ), kClosed,
         "loadadjReq: xdr_jobXfer() failed.", ""},
        {"host information on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_HOST_INFO), kClosed,
         "hostInfoReq: xdr_decisionReq({from}) failed.", ""},
        {"configuration on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_INFO), kClosed,
         "infoReq: Entering this routine...", ""},
        {"shared resources on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_RESOURCE_INFO), kClosed,
         "resourceInfoReq: xdr_resourceInfoReq() failed.", ""},
        {"ping on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_PING), kClosed, "",
         noHandler("processMsg", OP_PING)},
        {"cluster name on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_CLUS_NAME), kOpen,
         "processMsg: Invalid opCode <4>", ""},
        {"lock on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_LOCK), kClosed,
         "processMsg: Invalid opCode <51> from client", ""},
        {"cluster record on a client channel", Stream, kMaster, kSlave, kCommon, req(OP_CINFO), kClosed,
         "processMsg: Invalid opCode <200> from client", ""},
        // A channel from outside: kept from a privileged port, for a
        // cluster record first, and only by the master.
        {"connection from an ordinary port", Stream, kMaster, kOutside, kCommon, req(OP_CINFO), kClosed,
         "doAcceptConn: Intercluster request from host <{from}> not using privileged port", ""},
        // A record from an address the host-name cache does not know.
        {"cluster record on a new channel", Stream, kMaster, kOutside, kPriv + 1, req(OP_CINFO), kClosed,
         "rcvClustInfo: getHostEntryByAddr_({from}) failed", ""},
        {"host request on a new channel", Stream, kMaster, kOutside, kPriv + 2, req(OP_HINFO_REQ), kClosed,
         "processMsg: Protocol error received opCode <201> from {from}", ""},
        {"ping on a new channel", Stream, kMaster, kOutside, kPriv + 3, req(OP_PING), kClosed,
         "processMsg: Invalid opCode <10> from client", ""},
        {"cluster record to a slave", Stream, kSlave, kOutside, kPriv + 4, req(OP_CINFO), kClosed,
         "processMsg: Intercluster request received, but I'm not master", ""},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int port = c.port == kCommon ? 41000 + index : c.port;
        uint16_t ref = (uint16_t)(1000 + index);
        index++;
        Case sent = c;
        sent.bytes[2] = (char)(ref >> 8);
        sent.bytes[3] = (char)(ref & 0xff);
        std::string from = h->hosts[c.from].addr + ":" + std::to_string(port);
        auto fill = [&](std::string text) {
            replaceAll(text, "{from}", from);
            replaceAll(text, "{port}", std::to_string(port));
            return text;
        };
        std::string logged = c.logged == dropped ? "" : fill(c.logged);
        std::string notLogged = fill(c.notLogged);
        size_t mark = h->log(c.target).size();

        int seen = c.via == Dgram ? sendDatagram(sent, port, ref) : sendStream(sent, port, logged, mark);
        EXPECT_EQ(seen, c.seen);
        auto written = [&](const std::string &line) {
            return waitFor([&] { return h->log(c.target).find(line, mark) != std::string::npos; }, 5000);
        };
        if (!logged.empty()) {
            EXPECT_TRUE(written(logged)) << logged << "\n" << h->log(c.target).substr(mark);
        }
        // The dispatcher has seen the datagram: its trace line is there.
        if (c.via == Dgram && c.from != kOutside) {
            EXPECT_TRUE(written("main: Received request <" + std::to_string(wordHigh(c.bytes, 0)) + "> from host <" +
                                h->hosts[c.from].name + "> " + from));
        }
        if (!notLogged.empty()) {
            ASSERT_TRUE(barrier(c.target));
            EXPECT_EQ(h->log(c.target).find(notLogged, mark), std::string::npos) << h->log(c.target).substr(mark);
        }
    }
    // Nothing here restarted or stopped a daemon.
    EXPECT_TRUE(h->running(kMaster));
    EXPECT_TRUE(h->running(kSlave));
}
