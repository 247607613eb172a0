// Who sent a datagram, as a running daemon sees it: the host "hosta" of
// the checking fixture, with hostb (host 0) given a second address in the
// hosts file.  Datagrams are sent from loopback addresses of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "nshost.h"
#include "testutil.h"

using namespace testutil;

namespace {

// Each test launches a real daemon on a private copy of the fixture and sends it ping datagrams
// from sockets bound to different 127.0.0.x addresses, so the source address alone decides who the
// sender is taken to be. HostDaemon has to be started first, since that call picks the port and
// returns once the daemon reports that it is running. A Sender then sends the request, and the
// test compares both the reply bytes and the daemon's log, where the sender's own port singles out
// the line that belongs to this request.
const std::string kFixture = std::string(VOQ_SOURCE_DIR) + "/tests/voq/fixtures/check";

// A UDP socket bound to one loopback address.
struct Sender {
    int fd = -1;
    // The port stays 0, so the kernel picks a free one and an address can be used again by a later
    // Sender. If the bind fails, fd ends up as -1, which the tests check before they send.
    explicit Sender(const char *address)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(address);
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Sender()
    {
        if (fd >= 0)
            close(fd);
    }
    // Asks the kernel for the port it chose at bind time, so it is meaningful only while fd is
    // valid.
    int port() const
    {
        struct sockaddr_in a = {};
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        return ntohs(a.sin_port);
    }
    void send(int port, const std::string &bytes)
    {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof to);
    }
    std::optional<std::string> ask(int port, const std::string &bytes, int ms)
    {
        send(port, bytes);
        return receive(ms);
    }
    // Gives nullopt on a time-out or an error, but an empty string for an empty datagram. With ms
    // 0 it takes only what is already queued.
    std::optional<std::string> receive(int ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, n));
    }
};

// The directory is declared before the process, so it is destroyed after it.
struct HostDaemon {
    TempDir dir;
    Process proc;
    int port = 0;

    void start(const std::string &extraConf)
    {
        for (const auto &entry : std::filesystem::directory_iterator(kFixture))
            std::filesystem::copy_file(entry.path(), dir.file(entry.path().filename().string()));
        // hostb first, so that hosta is not host 0 and serves at once.
        std::string cluster = readFile(dir.file("qmx.cluster.alpha"));
        // Must match the fixture's line to the last space, as it is both the search key and the
        // text put back in front of hostc.
        std::string first = "hosta     PC     LINUX    1       3.5  ()\n";
        size_t at = cluster.find(first);
        ASSERT_NE(at, std::string::npos);
        cluster.erase(at, first.size());
        cluster.insert(cluster.find("hostc     PC"), first);
        writeFile(dir.file("qmx.cluster.alpha"), cluster);
        // The existing text has to end in a newline, or this entry would run into its last line.
        writeFile(dir.file("hosts"), readFile(dir.file("hosts")) + "127.0.0.22  hostb\n");
        port = freePort();
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path +
                                            "\nQMX_VOQ_PORT=" + std::to_string(port) +
                                            "\nQMX_DEBUG_VOQ=LC_COMM\n" + extraConf);
        proc.start(nshost::asHost("hosta", dir.path, {VOQ_BINARY, "-2", "-d", dir.path}), nshost::daemonOptions(),
                   dir.file("voq.out"));
        ASSERT_TRUE(waitFor([&] { return proc.output().find("main: Daemon running (") != std::string::npos; },
                            20000))
            << proc.output();
    }

    // Searches all output since the start, so the text must be specific enough not to match an
    // earlier request.
    bool logged(const std::string &text)
    {
        return waitFor([&] { return proc.output().find(text) != std::string::npos; }, 5000);
    }
};

std::string pingReply(uint16_t refCode)
{
    return header(1, refCode) + xdrString("hosta");
}

class Senders : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nshost::available())
            GTEST_SKIP() << "needs the super-user and unshare(1)";
    }
};

}  // namespace

TEST_F(Senders, ConfiguredAddressesIdentifyTheirHosts)
{
    HostDaemon d;
    d.start("");
    struct Case {
        const char *address;
        const char *host;
    } cases[] = {
        {"127.0.0.1", "hosta"},    // loopback is the local host
        {"127.0.0.11", "hosta"},
        {"127.0.0.12", "hostb"},
        {"127.0.0.22", "hostb"},   // hostb's second address
        {"127.0.0.22", "hostb"},   // known from now on
        {"127.0.0.13", "hostc"},   // a client host
    };
    // Every request has its own reference, 101 for the first case up to 106 for the last, and the
    // reply must echo it.
    uint16_t ref = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        Sender s(c.address);
        ASSERT_GE(s.fd, 0);
        auto reply = s.ask(d.port, header(10, ++ref), 5000);
        ASSERT_TRUE(reply) << d.proc.output();
        EXPECT_EQ(*reply, pingReply(ref));
        EXPECT_TRUE(d.logged("main: Received request <10> from host <" + std::string(c.host) + "> " + c.address + ":" +
                             std::to_string(s.port()) + "\n"))
            << d.proc.output();
    }
    EXPECT_EQ(d.proc.output().find("is unknown by"), std::string::npos) << d.proc.output();
}

TEST_F(Senders, OutsidersGetNoReplyOrTheForeignHostReply)
{
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "QMX_REJECT_NONQMXHOST" : "default");
        HostDaemon d;
        d.start(reject ? "QMX_REJECT_NONQMXHOST=y\n" : "");
        // 127.0.0.99 has no name; hostd (127.0.0.14) is no host of alpha.
        for (const char *address : {"127.0.0.99", "127.0.0.14"}) {
            SCOPED_TRACE(address);
            Sender s(address);
            ASSERT_GE(s.fd, 0);
            // Reference 7 marks the outsider's request and 8 the own host's, so their replies
            // cannot be confused.
            s.send(d.port, header(10, 7));
            std::string from = std::string(address) + ":" + std::to_string(s.port());
            EXPECT_TRUE(d.logged("main: Received request <10> from non-QMX host " + from + "\n")) << d.proc.output();
            // The daemon takes datagrams one by one: once the own host's
            // ping is answered, any reply to the outsider has been sent.
            Sender own("127.0.0.11");
            auto ownReply = own.ask(d.port, header(10, 8), 5000);
            ASSERT_TRUE(ownReply);
            EXPECT_EQ(*ownReply, pingReply(8));
            auto reply = s.receive(0);
            if (reject) {
                ASSERT_TRUE(reply);
                EXPECT_EQ(*reply, header(16, 7));
            } else {
                EXPECT_FALSE(reply);
            }
            bool unknown = d.proc.output().find("main: Host " + from + " is unknown by hosta\n") != std::string::npos;
            // Checked both ways: the line must appear for the nameless address and be absent for
            // hostd, which has a name but is still refused as a non-QMX host.
            EXPECT_EQ(unknown, std::string(address) == "127.0.0.99") << d.proc.output();
        }
    }
}
