// A daemon whose name service does not answer: its resolv.conf names a
// server inside the daemon's own namespace that takes every query and
// never replies (a resolver as configured would wait ten seconds per
// look-up).  A requirement check naming forty unknown hosts, and pings
// from a hundred unknown addresses, must each leave the daemon answering
// a configured host within two seconds; each unknown address is logged
// once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cluster/harness.h"
#include "testutil.h"

using namespace testutil;

namespace {

const int kDaemon = 0;
const int kPeer = 1;   // a configured host, and the namespace of the unknown senders

// A UDP socket on 'addr':53 in host i's namespace that reads nothing: the
// queries wait in its queue.  Made from this process, which enters the
// namespace and comes back.
int silentNameServer(const cluster::Harness &h, int i)
{
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + h.hosts[i].netns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, h.hosts[i].addr.c_str(), &a.sin_addr);
        if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        if (setns(self, CLONE_NEWNET) != 0)
            abort();   // the test process must not stay in the namespace
    }
    if (self >= 0)
        close(self);
    if (target >= 0)
        close(target);
    return fd;
}

// The queries the name server got.
int queriesTaken(int fd)
{
    int n = 0;
    char buf[1500];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        n++;
    return n;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

}  // namespace

TEST(SilentNameService, TheDaemonKeepsAnswering)
{
    cluster::Harness h(2, "");
    int nameServer = silentNameServer(h, kDaemon);
    ASSERT_GE(nameServer, 0);
    h.writeConf("resolv.conf", "nameserver " + h.hosts[kDaemon].addr + "\noptions timeout:5 attempts:2\n");
    h.resolvConf = h.confDir + "/resolv.conf";
    h.addLocalRange(kPeer, "10.252.0.0/24");
    h.start(kDaemon);
    ASSERT_TRUE(h.waitLog(kDaemon, "Daemon running", 30000)) << h.output(kDaemon) << h.log(kDaemon);

    std::string peerAddr = h.hosts[kPeer].addr;
    uint16_t ref = 1;
    auto pingAnswered = [&] {
        ref++;
        auto reply = h.udpAsk(kPeer, kDaemon, header(10, ref), 2000);
        return reply && reply->size() >= 16 && reply->compare(0, 16, header(1, ref)) == 0;
    };
    ASSERT_TRUE(pingAnswered()) << h.log(kDaemon);

    // A requirement check with forty host names nobody knows, then at once
    // a ping.
    std::string req;
    for (int i = 1; i <= 40; i++)
        req += (i > 1 ? "||" : "") + std::string("hname==u") + std::to_string(i);
    ASSERT_LT(req.size(), 512u);
    std::string body = xdrString(req);
    std::string check = header(11, 500, 7, (uint32_t)body.size()) + body;
    ASSERT_EQ(h.sendFromAddresses(kPeer, kDaemon, {{peerAddr, check}}), 1);
    EXPECT_TRUE(pingAnswered()) << h.log(kDaemon);

    // A hundred pings from a hundred unknown addresses, then one from the
    // configured host.
    std::vector<std::pair<std::string, std::string>> strangers;
    for (int i = 1; i <= 100; i++)
        strangers.push_back({"10.252.0." + std::to_string(i), header(10, (uint16_t)(1000 + i))});
    ASSERT_EQ(h.sendFromAddresses(kPeer, kDaemon, strangers), 100);
    EXPECT_TRUE(pingAnswered()) << h.log(kDaemon);
    // The same hundred again: known as unknown by now, and not logged again.
    ASSERT_EQ(h.sendFromAddresses(kPeer, kDaemon, strangers), 100);
    EXPECT_TRUE(pingAnswered()) << h.log(kDaemon);

    std::string log = h.log(kDaemon);
    for (int i = 1; i <= 100; i++) {
        std::string from = "10.252.0." + std::to_string(i) + ":" + std::to_string(cluster::Harness::kPort);
        EXPECT_EQ(count(log, "main: Host " + from + " is unknown by " + h.hosts[kDaemon].name + "\n"), 1) << from;
        EXPECT_EQ(count(log, "main: Received request <10> from non-QMX host " + from + "\n"), 1) << from;
    }
    // One look-up per request at most, within the waiting budget: the name
    // server saw a handful of queries, not one (or two) per name.
    int queries = queriesTaken(nameServer);
    RecordProperty("queries", queries);
    EXPECT_LT(queries, 10) << queries;
    close(nameServer);
}
