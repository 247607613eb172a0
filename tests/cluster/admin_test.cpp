// The administrative requests across a cluster of namespaces, the daemons
// at debug level 0 as root: lock and unlock with the sender checks, a
// timed lock that the master sees come and go in the load vectors, the
// debug request, and the stop request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "lib/xdr.h"
#include "lib/syslog.h"
#include "lib/xdrmisc.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/control.h"

using namespace testutil;

namespace {

const int kRootUid = 0;
const int kAliceUid = 1500;   // an administrator, by the cluster file
const int kBobUid = 1501;     // a user, no administrator

// A user database with alice and bob, seen by the daemons instead of the
// system's.
void writeUserDb(const std::string &dir)
{
    writeFile(dir + "/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "alice:x:1500:1500:Alice:/home/alice:/bin/sh\n"
              "bob:x:1501:1501:Bob:/home/bob:/bin/sh\n");
    writeFile(dir + "/group", "root:x:0:\nalice:x:1500:\nbob:x:1501:\n");
}

// Replaces one text of a configuration file of the harness.
void editConf(cluster::Harness &h, const std::string &file, const std::string &from, const std::string &to)
{
    std::string path = h.confDir + "/" + file;
    std::string text = readFile(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << file << ": " << from;
    text.replace(at, from.size(), to);
    writeFile(path, text);
}

// A cluster of three hosts, alice an administrator beside root, the log
// mask LOG_DEBUG1; host0 (the master) and host1 run, host2 has no daemon.
void prepare(cluster::Harness &h, const std::string &userDb)
{
    writeUserDb(userDb);
    h.userDbDir = userDb;
    editConf(h, "qmx.cluster." + h.clusterName, "Administrators = root", "Administrators = root alice");
    editConf(h, "qmx.conf", "QMX_LOG_MASK=LOG_DEBUG\n", "QMX_LOG_MASK=LOG_DEBUG1\n");
}

// A sanitizer report in a daemon's output (sanitizer builds).
bool sanitizerReport(const cluster::Harness &h, int i)
{
    std::string out = h.output(i);
    return out.find("Sanitizer") != std::string::npos || out.find("runtime error") != std::string::npos;
}

// Waits until host i answers a ping.
bool serving(cluster::Harness &h, int from, int i)
{
    return waitFor([&] { return h.udpAsk(from, i, header(OP_PING, 1), 300).has_value(); }, 20000);
}

std::string lockMsg(uint16_t ref, int on, uint32_t seconds, int uid)
{
    return header(OP_LOCK, ref) + be32(on) + be32(seconds) + be32(uid);
}

// Request 50 or 53 of a version-7 sender: the authentication block alone.
std::string adminMsg(int opCode, uint16_t ref, int uid, const std::string &user)
{
    return header((int16_t)opCode, ref) + be32(uid) + be32(uid) + xdrString(user) + be32(0) + be32(8) + be32(0) +
           be32(AUTH_OPT_UNIX);
}

std::string debugMsg(uint16_t ref, int opCode, int level, int logClass, int options, const std::string &file)
{
    return header(OP_DEBUG, ref) + be32(opCode) + be32(level) + be32(logClass) + be32(options) + xdrString("") +
           xdrString(file);
}

std::string replyOf(int code, uint16_t ref)
{
    return header((int16_t)code, ref);
}

// The text of a log after 'mark' bytes.
std::string after(const std::string &text, size_t mark)
{
    return mark < text.size() ? text.substr(mark) : "";
}

class AdminRequests : public ::testing::Test {
protected:
    static cluster::Harness *h;
    static TempDir *userDb;

    static void SetUpTestSuite()
    {
        userDb = new TempDir;
        h = new cluster::Harness(3);
        prepare(*h, userDb->path);
        h->start(0);
        h->start(1);
    }
    static void TearDownTestSuite()
    {
        for (int i = 0; i < 2; i++) {
            h->stop(i);
            if (sanitizerReport(*h, i))
                ADD_FAILURE() << h->output(i);
        }
        delete h;
        h = nullptr;
        delete userDb;
        userDb = nullptr;
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
        ASSERT_TRUE(serving(*h, 0, 1)) << h->output(1) << h->log(1);
    }

    std::string ask(int from, int port, int to, const std::string &msg)
    {
        auto reply = port > 0 ? h->udpAskFrom(from, port, to, msg, 3000) : h->udpAsk(from, to, msg, 3000);
        return reply ? *reply : "(no reply)";
    }
};
cluster::Harness *AdminRequests::h = nullptr;
TempDir *AdminRequests::userDb = nullptr;

}  // namespace

TEST_F(AdminRequests, LockAndUnlock)
{
    // All to host1, from host0 unless said otherwise; port 0 is a port of
    // the system's choice.
    struct Case {
        const char *name;
        int from;
        int port;
        std::string body;   // after the header
        int code;
    } cases[] = {
        {"lock by an administrator", 0, 700, be32(1) + be32(3600) + be32(kAliceUid), REPLY_OK},
        {"lock again", 0, 700, be32(1) + be32(3600) + be32(kRootUid), REPLY_ALREADY_LOCKED},
        {"unlock", 0, 700, be32(0) + be32(0) + be32(kRootUid), REPLY_OK},
        {"unlock again", 0, 700, be32(0) + be32(0) + be32(kRootUid), REPLY_NOT_LOCKED},
        {"unprivileged port", 0, 0, be32(1) + be32(60) + be32(kRootUid), REPLY_DENIED},
        // host2 runs no daemon, so anyone there can take the daemon port.
        {"daemon port of another host", 2, cluster::Harness::kPort, be32(1) + be32(60) + be32(kRootUid),
         REPLY_DENIED},
        {"not an administrator", 0, 700, be32(1) + be32(60) + be32(kBobUid), REPLY_DENIED},
        {"truncated body", 0, 700, be32(1) + be32(60), REPLY_BAD_ARGUMENT},
        // Still unlocked after all the refusals.
        {"unlock at the end", 0, 700, be32(0) + be32(0) + be32(kRootUid), REPLY_NOT_LOCKED},
    };
    uint16_t ref = 100;
    for (const auto &c : cases) {
        ref++;
        std::string msg = header(OP_LOCK, ref) + c.body;
        EXPECT_EQ(ask(c.from, c.port, 1, msg), replyOf(c.code, ref)) << c.name;
    }
    std::string log = h->log(1);
    EXPECT_NE(log.find("lockReq: received request from 10.251.0.1:700"), std::string::npos) << log;
    EXPECT_NE(log.find("lockReq: received request from 10.251.0.3:36000"), std::string::npos) << log;
    EXPECT_NE(log.find("lockReq: lock/unlock request from uid 1501 rejected"), std::string::npos) << log;
    EXPECT_EQ(log.find("lock/unlock request from uid 1500 rejected"), std::string::npos) << log;
}

namespace {

// Status word 0 of the load vectors that arrive from 'src' at the daemon
// port of the capturing namespace, read off the wire there.
struct VectorTap {
    int fd = -1;

    VectorTap()
    {
        fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        struct sockaddr_ll ll = {};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = (int)if_nametoindex("eth0");
        if (fd >= 0 && bind(fd, (sockaddr *)&ll, sizeof ll) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~VectorTap()
    {
        if (fd >= 0)
            close(fd);
    }

    std::optional<uint32_t> next(const std::string &src, std::chrono::steady_clock::time_point deadline)
    {
        in_addr_t srcAddr = inet_addr(src.c_str());
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                return std::nullopt;
            unsigned char buf[9000];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < (ssize_t)sizeof(iphdr))
                continue;
            const auto *ip = reinterpret_cast<const iphdr *>(buf);
            size_t ipLen = ip->ihl * 4u;
            if (ip->protocol != IPPROTO_UDP || ip->saddr != srcAddr || (size_t)n < ipLen + sizeof(udphdr))
                continue;
            const auto *udp = reinterpret_cast<const udphdr *>(buf + ipLen);
            const unsigned char *msg = buf + ipLen + sizeof(udphdr);
            size_t msgLen = (size_t)n - ipLen - sizeof(udphdr);
            // Header, load type, seven words of the vector, then status
            // word 0.
            const size_t statusAt = QMX_HEADER_LEN + 4 + 7 * 4;
            if (ntohs(udp->dest) != cluster::Harness::kPort || msgLen < statusAt + 4)
                continue;
            if (((msg[0] << 8) | msg[1]) != OP_LOAD_VECTOR)
                continue;
            return ((uint32_t)msg[statusAt] << 24) | ((uint32_t)msg[statusAt + 1] << 16) |
                   ((uint32_t)msg[statusAt + 2] << 8) | msg[statusAt + 3];
        }
    }
};

// Sends one datagram from a bound socket of the current namespace and
// waits for the answer.
std::optional<std::string> askFrom(int port, const std::string &to, const std::string &msg, int ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(cluster::Harness::kPort);
    peer.sin_addr.s_addr = inet_addr(to.c_str());
    std::optional<std::string> reply;
    struct pollfd p = {fd, POLLIN, 0};
    if (bind(fd, (sockaddr *)&local, sizeof local) == 0 &&
        sendto(fd, msg.data(), msg.size(), 0, (sockaddr *)&peer, sizeof peer) == (ssize_t)msg.size() &&
        poll(&p, 1, ms) == 1) {
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 0)
            reply = std::string(buf, n);
    }
    close(fd);
    return reply;
}

// Sends one datagram from port 'port' inside network namespace 'netns'
// (a child process enters it); no answer is awaited.  True when sent.
bool sendInNetns(const std::string &netns, int port, const std::string &to, const std::string &msg)
{
    pid_t pid = fork();
    if (pid == 0) {
        int nsfd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
            _exit(1);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        struct sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(cluster::Harness::kPort);
        peer.sin_addr.s_addr = inet_addr(to.c_str());
        bool sent = bind(fd, (sockaddr *)&local, sizeof local) == 0 &&
                    sendto(fd, msg.data(), msg.size(), 0, (sockaddr *)&peer, sizeof peer) == (ssize_t)msg.size();
        _exit(sent ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string aliveMsg(int service)
{
    return header(OP_SERV_AVAIL, 1) + be32(service);
}

}  // namespace

TEST_F(AdminRequests, TimedLockIsLiftedAndTheMasterSeesIt)
{
    // The master serves after its start-up wait.
    ASSERT_TRUE(serving(*h, 1, 0)) << h->output(0) << h->log(0);
    // The master logs the vectors it takes: LC_COMM by a debug request that
    // changes nothing else (no level, no file name).
    ASSERT_EQ(ask(1, 700, 0, debugMsg(200, DEBUG_OP_LOG, -1, LC_COMM, 0, "")), replyOf(REPLY_OK, 200));

    // In the master's namespace: wait for host1's vectors, lock host1 for
    // two seconds, and follow the lock bit in what arrives.  Exit codes
    // name the step that failed.
    std::string slave = h->hosts[1].addr;
    int rc = h->inNetns(0, [&] {
        VectorTap tap;
        if (tap.fd < 0)
            return 10;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (!tap.next(slave, deadline))
            return 11;   // host1 never reported to the master
        auto reply = askFrom(701, slave, lockMsg(201, 1, 2, kRootUid), 3000);
        if (!reply || *reply != replyOf(REPLY_OK, 201))
            return 12;
        bool sawLocked = false;
        for (;;) {
            auto status = tap.next(slave, deadline);
            if (!status)
                return sawLocked ? 14 : 13;
            bool locked = (*status & HOST_STAT_LOCKU) != 0;
            if (locked)
                sawLocked = true;
            else if (sawLocked)
                break;   // lifted
        }
        // Once lifted it stays lifted.
        for (int i = 0; i < 2; i++) {
            auto status = tap.next(slave, deadline);
            if (!status)
                return 15;
            if (*status & HOST_STAT_LOCKU)
                return 16;
        }
        return 0;
    });
    ASSERT_EQ(rc, 0) << "13: no locked vector, 14: never lifted, 16: locked again\n" << h->log(1);

    // The daemon's own state agrees: the host is not locked any more.
    EXPECT_EQ(ask(0, 700, 1, lockMsg(202, 0, 0, kRootUid)), replyOf(REPLY_NOT_LOCKED, 202));
    EXPECT_TRUE(h->waitLog(0, "rcvLoadVector: Received load update from host <host1>", 5000)) << h->log(0);
}

TEST_F(AdminRequests, AliveReportOfTheBatchDaemonReachesTheMaster)
{
    const cluster::Host &slave = h->hosts[1];
    // Refused: from another host; from the host itself on an unprivileged
    // port; an unknown service.  None is ever answered.
    ASSERT_TRUE(sendInNetns(h->hosts[0].netns, 700, slave.addr, aliveMsg(SERV_BATCH_DAEMON)));
    ASSERT_TRUE(sendInNetns(slave.netns, 2000, slave.addr, aliveMsg(SERV_BATCH_DAEMON)));
    ASSERT_TRUE(sendInNetns(slave.netns, 700, slave.addr, aliveMsg(9)));
    for (const char *line : {"servAvailReq(): Request from non-local host: <host0>",
                             "servAvailReq(): Request from non-privileged port: <2000>",
                             "servAvailReq(): Invalid service  9"})
        EXPECT_TRUE(h->waitLog(1, line, 5000)) << line << "\n" << h->log(1);

    ASSERT_TRUE(serving(*h, 1, 0)) << h->output(0) << h->log(0);
    // In the master's namespace: host1's vectors say its batch daemon is
    // down (it never reported) until it reports from its own host.
    int rc = h->inNetns(0, [&] {
        VectorTap tap;
        if (tap.fd < 0)
            return 10;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto status = tap.next(slave.addr, deadline);
            if (!status)
                return 11;
            if (*status & HOST_STAT_BATCHDOWN)
                break;
        }
        if (!sendInNetns(slave.netns, 704, slave.addr, aliveMsg(SERV_BATCH_DAEMON)))
            return 12;
        for (;;) {
            auto status = tap.next(slave.addr, deadline);
            if (!status)
                return 13;
            if (!(*status & HOST_STAT_BATCHDOWN))
                return 0;
        }
    });
    EXPECT_EQ(rc, 0) << "11: no vector with the bit, 13: bit never cleared\n" << h->log(1);
}

TEST_F(AdminRequests, DebugRequestChangesTheLogOfARunningDaemon)
{
    const std::string dbgLog = h->logDir + "/voqdbg.log.host1";
    uint16_t ref = 300;
    auto debug = [&](int port, int opCode, int level, int options, const std::string &file) {
        ref++;
        return ask(0, port, 1, debugMsg(ref, opCode, level, 0, options, file)) == replyOf(REPLY_OK, ref)
                   ? REPLY_OK
                   : -1;
    };
    // Refusals: an unprivileged port, a name that is not a bare file name.
    struct Refusal {
        int port;
        const char *file;
        int code;
    } refusals[] = {{0, "voqdbg", REPLY_DENIED}, {700, "../voq", REPLY_BAD_ARGUMENT}, {700, "a/b", REPLY_BAD_ARGUMENT},
                    {700, ".", REPLY_BAD_ARGUMENT},  {700, "..", REPLY_BAD_ARGUMENT}};
    for (const auto &r : refusals) {
        ref++;
        EXPECT_EQ(ask(0, r.port, 1, debugMsg(ref, DEBUG_OP_LOG, 0, 0, 0, r.file)), replyOf(r.code, ref)) << r.file;
    }
    EXPECT_FALSE(fileExists(dbgLog));
    EXPECT_FALSE(fileExists(h->confDir + "/voq.log.host1"));

    // Mask LOG_DEBUG under the name voqdbg: a refused lock writes its
    // LOG_INFO line there, its LOG_DEBUG1 line nowhere.
    ASSERT_EQ(debug(700, DEBUG_OP_LOG, 0, 0, "voqdbg"), REPLY_OK);
    size_t mainMark = h->log(1).size();
    EXPECT_EQ(ask(0, 702, 1, lockMsg(ref, 1, 60, kBobUid)), replyOf(REPLY_DENIED, ref));
    ASSERT_TRUE(waitFor([&] { return readFile(dbgLog).find("uid 1501 rejected") != std::string::npos; }, 5000))
        << readFile(dbgLog);
    EXPECT_EQ(readFile(dbgLog).find("lockReq: received request from 10.251.0.1:702"), std::string::npos);
    EXPECT_EQ(after(h->log(1), mainMark).find("lockReq"), std::string::npos);

    // Reopen: qmx.conf again, the log back as voq with LOG_DEBUG1.
    ASSERT_EQ(debug(700, 3, -1, DEBUG_OPT_REOPEN, ""), REPLY_OK);
    EXPECT_EQ(ask(0, 703, 1, lockMsg(ref, 1, 60, kBobUid)), replyOf(REPLY_DENIED, ref));
    EXPECT_TRUE(waitFor(
        [&] {
            return after(h->log(1), mainMark).find("lockReq: received request from 10.251.0.1:703") !=
                   std::string::npos;
        },
        5000))
        << h->log(1);
    EXPECT_EQ(readFile(dbgLog).find("10.251.0.1:703"), std::string::npos);
}

namespace {

// The pids the stand-in recorded in '<program>.calls'.
std::vector<int> standinPids(const std::string &callsFile)
{
    std::vector<int> pids;
    std::string text = readFile(callsFile);
    for (size_t at = 0; (at = text.find("pid ", at)) != std::string::npos; at += 4)
        pids.push_back(std::stoi(text.substr(at + 4)));
    return pids;
}

bool processGone(int pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z');
}

}  // namespace

TEST(AdminShutdown, StopRequestEndsTheMaster)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    TempDir userDb;
    cluster::Harness h(2);
    prepare(h, userDb.path);
    h.start(0);
    // The master serves after its start-up wait.
    ASSERT_TRUE(serving(h, 1, 0)) << h.output(0) << h.log(0);

    struct Case {
        const char *name;
        int port;
        int uid;
        const char *user;
        int code;
    } refusals[] = {
        {"not an administrator", 700, kBobUid, "bob", REPLY_DENIED},
        {"unprivileged port", 0, kRootUid, "root", REPLY_DENIED},
        {"the daemon port", cluster::Harness::kPort, kAliceUid, "alice", REPLY_DENIED},
    };
    uint16_t ref = 400;
    for (const auto &c : refusals) {
        ref++;
        auto reply = c.port > 0 ? h.udpAskFrom(1, c.port, 0, adminMsg(OP_SHUTDOWN, ref, c.uid, c.user), 3000)
                                : h.udpAsk(1, 0, adminMsg(OP_SHUTDOWN, ref, c.uid, c.user), 3000);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(*reply, replyOf(c.code, ref)) << c.name;
    }
    ASSERT_TRUE(h.running(0));
    auto truncated = h.udpAskFrom(1, 700, 0, header(OP_SHUTDOWN, 410) + be32(0), 3000);
    ASSERT_TRUE(truncated);
    EXPECT_EQ(*truncated, replyOf(REPLY_BAD_ARGUMENT, 410));

    auto reply = h.udpAskFrom(1, 700, 0, adminMsg(OP_SHUTDOWN, 411, kAliceUid, "alice"), 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, replyOf(REPLY_OK, 411));
    EXPECT_EQ(h.waitExit(0, 10000), 0) << h.log(0);
    EXPECT_NE(h.log(0).find("shutdownReq: Shutdown request received: shutting down"), std::string::npos) << h.log(0);

    // The host-down event of the master: cluster, event 1, the host.
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(h.serverDir + "/eventprog.calls").find("\nnsc\n1\nhost0\n") != std::string::npos;
        },
        5000))
        << readFile(h.serverDir + "/eventprog.calls");
    EXPECT_FALSE(sanitizerReport(h, 0)) << h.output(0);
    // zek is stopped with the daemon.
    for (int pid : standinPids(h.serverDir + "/zek.calls"))
        EXPECT_TRUE(waitFor([&] { return processGone(pid); }, 5000)) << "zek " << pid;
}
