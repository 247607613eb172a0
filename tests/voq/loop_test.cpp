// The daemon's main loop on real sockets: datagram dispatch, the stream
// channels and the periodic step, through a running voq.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

using namespace testutil;

namespace {

RunOptions daemonEnv()
{
    RunOptions o;
    o.unsetEnv = {"QMX_ENVDIR", "QMX_LOGDIR", "QMX_VOQ_DEBUG", "RECONFIG_CHECK", "NLSPATH"};
    o.env["DISABLE_HNAME_SERVER"] = "1";
    return o;
}

// A daemon on the example configuration with a port of its own.
struct Daemon {
    TempDir dir;
    Process proc;
    int udpPort = 0;
    int tcpPort = 0;

    void start(const std::string &debugOption, const std::string &extraConf = "")
    {
        writeExampleConfig(dir.path, dir.path);
        udpPort = freePort();
        std::string conf = readFile(dir.file("qmx.conf"));
        conf += "QMX_VOQ_PORT=" + std::to_string(udpPort) + "\n" + extraConf;
        writeFile(dir.file("qmx.conf"), conf);
        proc.start({VOQ_BINARY, debugOption, "-d", dir.path}, daemonEnv(), dir.file("voq.out"));
        // The TCP port is the system's choice; the start-up line names it.
        std::regex running(R"(main: Daemon running \(\d+,(\d+),7\))");
        std::smatch m;
        bool up = waitFor(
            [&] {
                std::string out = proc.output();
                if (!std::regex_search(out, m, running))
                    return false;
                tcpPort = std::stoi(m[1]);
                return true;
            },
            20000);
        ASSERT_TRUE(up) << proc.output();
    }

    // Sends 'bytes' and returns the first reply within 'ms'.
    std::optional<std::string> ask(UdpPeer &peer, const std::string &bytes, int ms = 2000)
    {
        peer.send(udpPort, bytes);
        return peer.recv(ms);
    }

    int countInLog(const std::string &text) const
    {
        std::string out = proc.output();
        int n = 0;
        for (size_t pos = 0; (pos = out.find(text, pos)) != std::string::npos; pos += text.size())
            n++;
        return n;
    }
};

std::string pingReply(uint16_t refCode)
{
    return header(1, refCode) + xdrString(hostName());
}

class MainLoop : public ::testing::Test {
protected:
    static Daemon *daemon;
    static void SetUpTestSuite()
    {
        daemon = new Daemon;
        daemon->start("-2");
    }
    static void TearDownTestSuite()
    {
        delete daemon;
        daemon = nullptr;
    }
};
Daemon *MainLoop::daemon = nullptr;

}  // namespace

TEST_F(MainLoop, PingIsAnsweredWithTheHostName)
{
    UdpPeer peer;
    auto reply = daemon->ask(peer, header(10, 4242));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, pingReply(4242));
}

TEST_F(MainLoop, UnknownCodesGetBadOpcodeAndAreLoggedOnce)
{
    UdpPeer first, second;
    struct Case {
        UdpPeer *peer;
        int16_t code;
        uint16_t ref;
    } cases[] = {{&first, 3, 7}, {&first, 99, 8}, {&second, 99, 9}, {&second, 3, 10}};
    for (const auto &c : cases) {
        auto reply = daemon->ask(*c.peer, header(c.code, c.ref));
        ASSERT_TRUE(reply) << c.code;
        EXPECT_EQ(*reply, header(7, c.ref)) << c.code;
    }
    // 3, then 99 (logged), 99 again from another sender (not logged), 3.
    EXPECT_TRUE(waitFor([&] { return daemon->countInLog("Unknown request code 3 vers 7 from 127.0.0.1:") == 2; }, 5000))
        << daemon->proc.output();
    EXPECT_EQ(daemon->countInLog("Unknown request code 99 vers 7 from 127.0.0.1:"), 1);
}

TEST_F(MainLoop, NewerVersionsAndShortDatagramsGetNothing)
{
    UdpPeer peer;
    peer.send(daemon->udpPort, header(99, 1, 8));               // version above ours
    peer.send(daemon->udpPort, std::string("\x00\x0a\x00\x01\x07\x00\x00\x00\x00\x00", 10));
    auto reply = daemon->ask(peer, header(10, 2));
    ASSERT_TRUE(reply);
    // The first datagram that comes back is the ping's: nothing before it.
    EXPECT_EQ(*reply, pingReply(2));
    EXPECT_FALSE(peer.recv(200));
    EXPECT_GE(daemon->countInLog("main: xdr_QMXHeader() failed."), 1);
}

TEST_F(MainLoop, StreamMessageArrivingInPiecesIsReassembled)
{
    TcpPeer conn(daemon->tcpPort);
    ASSERT_GE(conn.fd, 0);
    // A ping on a client stream closes the channel without a reply, which
    // shows when the whole message was taken.
    std::string ping = header(10, 1);
    ASSERT_TRUE(conn.send(ping.substr(0, 5)));
    ASSERT_TRUE(conn.send(ping.substr(5, 5)));
    EXPECT_FALSE(conn.closedWithin(300));
    ASSERT_TRUE(conn.send(ping.substr(10)));
    EXPECT_TRUE(conn.closedWithin(5000));
}

TEST_F(MainLoop, BrokenStreamsAreDroppedAndTheDaemonGoesOn)
{
    int baseline = daemon->proc.fdCount();
    struct Case {
        const char *name;
        std::string bytes;
        const char *logged;
    } cases[] = {
        {"length 0xFFFFFFFF", header(6, 1, 7, 0xFFFFFFFF), "Lost connection with client <127.0.0.1:"},
        {"peer closes mid-body", header(6, 1, 7, 100) + std::string(50, 'x'), nullptr},
        {"code above 49 from a client", header(51, 1), "Invalid opCode <51> from client"},
    };
    for (const auto &c : cases) {
        TcpPeer conn(daemon->tcpPort);
        ASSERT_GE(conn.fd, 0) << c.name;
        ASSERT_TRUE(conn.send(c.bytes)) << c.name;
        if (c.logged) {
            EXPECT_TRUE(conn.closedWithin(5000)) << c.name;
            EXPECT_GE(daemon->countInLog(c.logged), 1) << c.name;
        }
    }
    // Every connection is closed again, none left spinning or open.
    EXPECT_TRUE(waitFor([&] { return daemon->proc.fdCount() == baseline; }, 5000))
        << daemon->proc.fdCount() << " vs " << baseline;
    UdpPeer peer;
    auto reply = daemon->ask(peer, header(10, 77));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, pingReply(77));
}

TEST_F(MainLoop, ManyConnectionsLeaveTheDescriptorCountFlat)
{
    int baseline = daemon->proc.fdCount();
    for (int i = 0; i < 200; i++) {
        TcpPeer conn(daemon->tcpPort);
        ASSERT_GE(conn.fd, 0) << i;
    }
    EXPECT_TRUE(waitFor([&] { return daemon->proc.fdCount() == baseline; }, 10000))
        << daemon->proc.fdCount() << " vs " << baseline;
}

// With debug level 3 the loop traces every pass; the periodic step runs
// one sampling interval (5 s without a Parameters section) after the end
// of the previous step's sampling.
TEST(PeriodicStep, RunsAtTheSamplingInterval)
{
    Daemon d;
    d.start("-3");
    std::regex step(R"([A-Z][a-z]{2} [ 0-9]\d (\d\d):(\d\d):(\d\d) \d{4} \d+ 3 3\.2\.4 main: Invoking periodic\(\))");
    std::vector<int> times;
    ASSERT_TRUE(waitFor(
        [&] {
            times.clear();
            std::string out = d.proc.output();
            for (std::sregex_iterator it(out.begin(), out.end(), step), end; it != end; ++it)
                times.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]));
            return times.size() >= 3;
        },
        30000))
        << d.proc.output().substr(0, 4000);
    for (size_t i = 1; i < times.size(); i++) {
        int gap = (times[i] - times[i - 1] + 86400) % 86400;
        EXPECT_TRUE(gap == 5 || gap == 6) << "gap " << gap;
    }
}
