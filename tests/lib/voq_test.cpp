// The client side of the daemon protocol against scripted fake daemons on
// a private loopback: what real daemons cannot be made to do (name each
// other as master, flood late replies, forge a reply from a host that was
// not asked, move the master twice under a stream call), the settings of
// the port and the time-outs, and the error-reply table.
#include "lib/voq.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakevoq.h"
#include "lib/err.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/sock.h"
#include "testutil.h"

using fakevoq::FakeDaemons;
using fakevoq::Request;
using fakevoq::Send;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeFile;

namespace {

const int kPort = 36000;
// The fakes' addresses and names (the hosts file below).
const std::string kLocal = "127.0.0.1";      // client0, this host
const std::string kMaster = "127.0.0.2";     // fakemaster
const std::string kSlave = "127.0.0.3";      // fakeslave
const std::string kServerA = "127.0.0.4";    // srvA
const std::string kServerB = "127.0.0.5";    // srvB
const std::string kForger = "127.0.0.9";     // forger

std::string dotted(in_addr_t addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

class VoqClient : public ::testing::Test {
protected:
    static bool isolated;
    TempDir dir;
    std::vector<std::unique_ptr<ScopedEnv>> env;

    static void SetUpTestSuite() { isolated = fakevoq::privateNet("client0"); }

    void SetUp() override
    {
        if (!isolated)
            GTEST_SKIP() << "a private network namespace needs root";
        kzResetLibState();
        env.push_back(std::make_unique<ScopedEnv>("QMX_ENVDIR", dir.path.c_str()));
        env.push_back(std::make_unique<ScopedEnv>("DISABLE_HNAME_SERVER", "1"));
        for (const char *v : {"QMX_SERVER_HOSTS", "QMX_VOQ_PORT", "QMX_VOQ_DEBUG", "QMX_API_CONNTIMEOUT",
                              "QMX_API_RECVTIMEOUT"})
            env.push_back(std::make_unique<ScopedEnv>(v, nullptr));
        configure("QMX_API_CONNTIMEOUT=1\nQMX_API_RECVTIMEOUT=2\n");
    }
    void TearDown() override { kzResetLibState(); }

    // qmx.conf with the daemon port and 'extra', and the hosts file; the
    // library reads them again.
    void configure(const std::string &extra, const std::string &port = "QMX_VOQ_PORT=36000\n")
    {
        kzResetLibState();
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n" +
                                            port + extra);
        writeFile(dir.file("hosts"), kLocal + " client0\n" + kMaster + " fakemaster\n" + kSlave +
                                         " fakeslave\n" + kServerA + " srvA\n" + kServerB + " srvB\n" +
                                         kForger + " forger\n");
    }

    // A ping through callVoq_: the name in the reply, or "" with kzerrno.
    static std::string ping(const char *host, int options)
    {
        char name[256] = "";
        stringLen reply = {name, sizeof name};
        if (callVoq_(OP_PING, &reply, xdr_stringLen, host, options, nullptr) < 0)
            return "";
        return name;
    }
};
bool VoqClient::isolated = false;

// A fake's answer to a ping: its own name.
Send pong(const Request &req, const std::string &name)
{
    return {fakevoq::reply(req, REPLY_OK, testutil::xdrString(name))};
}

Send wrongMaster(const Request &req, const std::string &addr, int tcpPort = 0)
{
    return {fakevoq::reply(req, REPLY_WRONG_MASTER, fakevoq::masterInfoBody("m", addr, tcpPort))};
}

TEST(ErrReturn, Table)
{
    struct Case {
        int reply;
        int error;
    } cases[] = {
        {REPLY_WRONG_MASTER, KZE_MASTER_UNKNOWN}, {REPLY_MASTER_UNKNOWN, KZE_MASTER_UNKNOWN},
        {REPLY_BAD_RESREQ, KZE_BAD_RESREQ},       {REPLY_NOT_ENOUGH_HOSTS, KZE_NOT_ENOUGH_HOSTS},
        {REPLY_NO_ELIGIBLE_HOST, KZE_NO_ELIGIBLE_HOST}, {REPLY_BAD_ARGUMENT, KZE_BAD_ARGUMENT},
        {REPLY_BAD_OPCODE, KZE_SERVER_PROTOCOL},  {REPLY_DENIED, KZE_OP_DENIED},
        {REPLY_IGNORED, KZE_OP_IGNORED},          {REPLY_UNKNOWN_HOST, KZE_UNKNOWN_HOST},
        {REPLY_UNKNOWN_MODEL, KZE_UNKNOWN_MODEL}, {REPLY_ALREADY_LOCKED, KZE_ALREADY_LOCKED},
        {REPLY_NOT_LOCKED, KZE_NOT_LOCKED},       {REPLY_BAD_SERVICE, KZE_BAD_SERVICE},
        {REPLY_FOREIGN_HOST, KZE_FOREIGN_HOST},   {REPLY_UNKNOWN_RESOURCE, KZE_UNKNOWN_RESOURCE},
        {REPLY_UNKNOWN_RESOURCE_VALUE, KZE_UNKNOWN_RESOURCE_VALUE},
        {REPLY_NO_MEMORY, KZE_SERVER_NO_MEMORY},  {REPLY_BAD_INDEX_LIST, KZE_BAD_INDEX_LIST},
        {REPLY_BAD_RESOURCE_NAME, KZE_BAD_RESOURCE_NAME},
        {REPLY_NO_SHARED_RESOURCES, KZE_NO_SHARED_RESOURCES},
        // No number of their own: the code plus 10000.
        {REPLY_NO_CLUSTER, 10020}, {19, 10019}, {23, 10023}, {99, 10099},
    };
    for (const Case &c : cases) {
        kzerrno = 0;
        EXPECT_EQ(err_return_(c.reply), c.reply);
        EXPECT_EQ(kzerrno, c.error) << "reply " << c.reply;
    }
}

// The time-outs from the environment: a value below 1 or not a number
// gives the defaults, 5 and 20 seconds.
TEST_F(VoqClient, TimeoutSettings)
{
    struct Case {
        const char *conn;
        const char *recv;
        int connSeconds;
        int recvSeconds;
    } cases[] = {
        {nullptr, nullptr, 5, 20}, {"0", "0", 5, 20},   {"abc", "x1", 5, 20},
        {"-3", "-1", 5, 20},       {"3", "7", 3, 7},    {"99999999999", "2", VOQ_TIMEOUT_MAX, 2},
    };
    FakeDaemons fakes({kLocal}, kPort);
    fakes.script([](const Request &req) { return std::vector<Send>{pong(req, "client0")}; });
    for (const Case &c : cases) {
        configure("");
        ScopedEnv conn("QMX_API_CONNTIMEOUT", c.conn);
        ScopedEnv recv("QMX_API_RECVTIMEOUT", c.recv);
        ASSERT_EQ(ping(nullptr, CALL_LOCAL), "client0") << kz_sysmsg();
        EXPECT_EQ(voqClient.conntimeout_, c.connSeconds) << (c.conn ? c.conn : "unset");
        EXPECT_EQ(voqClient.recvtimeout_, c.recvSeconds) << (c.recv ? c.recv : "unset");
    }
}

// The daemon's port: a setting must be a port number as a whole; 70000
// is not 4464.  Without one, QMX_VOQ_DEBUG gives 36000.
TEST_F(VoqClient, PortSettings)
{
    struct Case {
        std::string lines;
        int port;   // -1: error 26
    } cases[] = {
        {"QMX_VOQ_PORT=36000\n", 36000}, {"QMX_VOQ_PORT=70000\n", -1}, {"QMX_VOQ_PORT=65536\n", -1},
        {"QMX_VOQ_PORT=0\n", -1},        {"QMX_VOQ_PORT=12x\n", -1},   {"QMX_VOQ_DEBUG=y\n", 36000},
        {"QMX_VOQ_PORT=4464\n", 4464},
    };
    for (const Case &c : cases) {
        configure("", c.lines);
        kzerrno = 0;
        int rc = initVoqSock_();
        if (c.port < 0) {
            EXPECT_EQ(rc, -1) << c.lines;
            EXPECT_EQ(kzerrno, KZE_NO_SERVICE) << c.lines;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.lines << kz_sysmsg();
        for (int slot = VOQ_SLOT_LOCAL; slot <= VOQ_SLOT_PROBE; slot++) {
            EXPECT_EQ(ntohs(voqClient.sockIds_[slot].sin_port), c.port) << c.lines;
            EXPECT_EQ(dotted(voqClient.sockIds_[slot].sin_addr.s_addr), kLocal);
        }
        EXPECT_EQ(voqClient.sockIds_[VOQ_SLOT_TCP].sin_addr.s_addr, 0u);
    }
}

// Two daemons with stale views naming each other: the call follows two
// wrong-master replies and then gives up, instead of bouncing for ever.
TEST_F(VoqClient, MastersNamingEachOtherEndAfterTwoHops)
{
    FakeDaemons fakes({kLocal, kMaster}, kPort);
    fakes.script([](const Request &req) {
        return std::vector<Send>{wrongMaster(req, req.daemon == 0 ? kMaster : kLocal)};
    });
    EXPECT_EQ(ping(nullptr, 0), "");
    EXPECT_EQ(kzerrno, KZE_MASTER_UNKNOWN);
    // First ask, then hops to the master and back.
    EXPECT_EQ(fakes.count(0, OP_PING), 2);
    EXPECT_EQ(fakes.count(1, OP_PING), 1);
}

// A master that names itself: the daemon just asked says it is not the
// master and knows no other.
TEST_F(VoqClient, WrongMasterNamingItselfTimesOut)
{
    FakeDaemons fakes({kLocal, kMaster}, kPort);
    fakes.script([](const Request &req) { return std::vector<Send>{wrongMaster(req, kMaster)}; });
    EXPECT_EQ(ping(nullptr, 0), "");
    EXPECT_EQ(kzerrno, KZE_TIMEOUT);
    EXPECT_EQ(fakes.count(0, OP_PING), 1);
    EXPECT_EQ(fakes.count(1, OP_PING), 1);
}

// Late replies with other reference numbers keep coming, faster than the
// wait: each is skipped, and none extends the wait.  The call ends after
// its two waits on the local daemon while the flood goes on.
TEST_F(VoqClient, StaleRepliesDoNotExtendTheWait)
{
    FakeDaemons fakes({kLocal}, kPort);
    FakeDaemons *f = &fakes;
    fakes.tick([f]() {
        std::vector<Request> seen = f->requests();
        if (seen.empty())
            return std::vector<Send>{};
        const Request &last = seen.back();
        Send stale{fakevoq::replyWithRef((uint16_t)(last.refCode() + 7), REPLY_OK, testutil::xdrString("late"))};
        stale.toOther = true;
        stale.to = last.from;
        return std::vector<Send>{stale};
    });
    EXPECT_EQ(ping(nullptr, CALL_LOCAL), "");
    EXPECT_EQ(kzerrno, KZE_SERVER_DOWN);
    int flooded = fakes.sent();
    EXPECT_EQ(fakes.count(0, OP_PING), 2);
    // Dozens of late replies came in each wait (one every few ms).
    EXPECT_GT(flooded, 50);
}

// While probing the configured servers, a reply from an address that was
// not asked (here a wrong-master reply naming the forger, with the right
// reference number) is ignored; the asked server's reply wins.  The
// servers are asked in order, the own host first, 20 ms apart.
TEST_F(VoqClient, ProbeIgnoresRepliesFromHostsNotAsked)
{
    configure("QMX_API_CONNTIMEOUT=1\nQMX_SERVER_HOSTS=\"srvA srvB\"\n");
    FakeDaemons fakes({kLocal, kServerA, kServerB, kForger}, kPort);
    fakes.script([](const Request &req) {
        std::vector<Send> out;
        if (req.daemon != 1)
            return out;   // the own host's daemon is silent
        Send forged = wrongMaster(req, kForger);
        forged.fromDaemon = 3;
        out.push_back(forged);
        Send genuine{fakevoq::reply(req, REPLY_OK, fakevoq::masterInfoBody("fakemaster", kMaster, 4321))};
        genuine.delayMs = 50;
        out.push_back(genuine);
        return out;
    });
    const char *master = kz_getmastername();
    ASSERT_NE(master, nullptr) << kz_sysmsg();
    EXPECT_STREQ(master, "fakemaster");
    EXPECT_EQ(dotted(voqClient.sockIds_[VOQ_SLOT_MASTER].sin_addr.s_addr), kMaster);
    EXPECT_EQ(ntohs(voqClient.sockIds_[VOQ_SLOT_TCP].sin_port), 4321);

    std::vector<Request> seen = fakes.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].daemon, 0);
    EXPECT_EQ(seen[1].daemon, 1);
    EXPECT_GE(seen[1].atUsec - seen[0].atUsec, 15000) << "the next server is asked after the wait";
    // srvA's reply comes after one wait of 20 ms, so srvB is asked too;
    // the forger never is.
    EXPECT_EQ(fakes.count(3, OP_MASTER_INFO), 0);
}

// A named host is asked on a channel of that call only: later calls for
// the local daemon still go to the local daemon.
TEST_F(VoqClient, NamedHostDoesNotReaimTheLocalSlot)
{
    FakeDaemons fakes({kLocal, kSlave}, kPort);
    fakes.script([](const Request &req) {
        return std::vector<Send>{pong(req, req.daemon == 0 ? "client0" : "fakeslave")};
    });
    EXPECT_EQ(ping("fakeslave", CALL_NAMED_HOST), "fakeslave") << kz_sysmsg();
    EXPECT_EQ(ping(nullptr, CALL_LOCAL), "client0") << kz_sysmsg();
    EXPECT_EQ(dotted(voqClient.sockIds_[VOQ_SLOT_LOCAL].sin_addr.s_addr), kLocal);
    EXPECT_EQ(fakes.count(1, OP_PING), 1);
    EXPECT_EQ(fakes.count(0, OP_PING), 1);
}

// A named host that does not answer: a time-out at once, no fall-back to
// another daemon.
TEST_F(VoqClient, SilentNamedHostTimesOut)
{
    FakeDaemons fakes({kLocal, kSlave}, kPort);
    EXPECT_EQ(ping("fakeslave", CALL_NAMED_HOST), "");
    EXPECT_EQ(kzerrno, KZE_TIMEOUT);
    EXPECT_EQ(fakes.count(1, OP_PING), 1);
    EXPECT_EQ(fakes.count(0, OP_PING), 0);
}

// The stream path when the master moves: the master it connects to names
// another; that one is followed once, and a second move gives
// KZE_SERVER_DOWN.
TEST_F(VoqClient, StreamFollowsOneMasterMove)
{
    struct Case {
        bool secondMoves;
        int result;
    } cases[] = {{false, 0}, {true, KZE_SERVER_DOWN}};
    for (const Case &c : cases) {
        configure("QMX_API_CONNTIMEOUT=1\nQMX_API_RECVTIMEOUT=2\n");
        FakeDaemons fakes({kLocal, kMaster, kSlave, kServerA}, kPort);
        FakeDaemons *f = &fakes;
        bool secondMoves = c.secondMoves;
        fakes.script([f, secondMoves](const Request &req) {
            std::vector<Send> out;
            if (!req.stream) {
                out.push_back({fakevoq::reply(req, REPLY_OK,
                                              fakevoq::masterInfoBody("fakemaster", kMaster, f->tcpPort(1)))});
            } else if (req.daemon == 1) {
                out.push_back(wrongMaster(req, kSlave, f->tcpPort(2)));
            } else if (req.daemon == 2 && secondMoves) {
                out.push_back(wrongMaster(req, kServerA, f->tcpPort(3)));
            } else {
                out.push_back({fakevoq::reply(req, REPLY_OK, testutil::xdrString("moved"))});
            }
            return out;
        });
        char text[64] = "";
        stringLen reply = {text, sizeof text};
        int rc = callVoq_(OP_INFO, &reply, xdr_stringLen, nullptr, CALL_TCP, nullptr);
        if (c.result == 0) {
            EXPECT_EQ(rc, 0) << kz_sysmsg();
            EXPECT_STREQ(text, "moved");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(kzerrno, c.result);
        }
        // Slot 3 was empty: the master's name first, then one stream each.
        EXPECT_EQ(fakes.count(0, OP_MASTER_INFO), 1);
        EXPECT_EQ(fakes.count(1, OP_INFO), 1);
        EXPECT_EQ(fakes.count(2, OP_INFO), 1);
        EXPECT_EQ(fakes.count(3, OP_INFO), 0);
        EXPECT_EQ(dotted(voqClient.sockIds_[VOQ_SLOT_MASTER].sin_addr.s_addr), c.secondMoves ? kServerA : kSlave);
    }
}

// A stream connection refused at the master's port: the master is asked
// for again (its port may have changed with a restart) and the connect
// made once more.
TEST_F(VoqClient, StreamRefusedAsksForTheMasterAgain)
{
    FakeDaemons fakes({kLocal, kMaster}, kPort);
    FakeDaemons *f = &fakes;
    int closedPort = testutil::freePort();
    fakes.script([f, closedPort](const Request &req) {
        std::vector<Send> out;
        if (req.stream) {
            out.push_back({fakevoq::reply(req, REPLY_OK, testutil::xdrString("streamed"))});
            return out;
        }
        // First the old port, where nobody listens; then the right one.
        int port = f->count(0, OP_MASTER_INFO) == 1 ? closedPort : f->tcpPort(1);
        out.push_back({fakevoq::reply(req, REPLY_OK, fakevoq::masterInfoBody("fakemaster", kMaster, port))});
        return out;
    });
    char text[64] = "";
    stringLen reply = {text, sizeof text};
    ASSERT_EQ(callVoq_(OP_INFO, &reply, xdr_stringLen, nullptr, CALL_TCP, nullptr), 0) << kz_sysmsg();
    EXPECT_STREQ(text, "streamed");
    EXPECT_EQ(fakes.count(0, OP_MASTER_INFO), 2);
}

// A master that accepts the connection and then says nothing: the
// receive time-out ends the call.
TEST_F(VoqClient, SilentStreamTimesOut)
{
    configure("QMX_API_CONNTIMEOUT=1\nQMX_API_RECVTIMEOUT=1\n");
    FakeDaemons fakes({kLocal, kMaster}, kPort);
    FakeDaemons *f = &fakes;
    fakes.script([f](const Request &req) {
        std::vector<Send> out;
        if (req.stream) {
            Send silent;
            silent.holdMs = 1500;
            out.push_back(silent);
        } else {
            out.push_back({fakevoq::reply(req, REPLY_OK, fakevoq::masterInfoBody("fakemaster", kMaster, f->tcpPort(1)))});
        }
        return out;
    });
    EXPECT_EQ(callVoq_(OP_INFO, nullptr, nullptr, nullptr, nullptr, nullptr, CALL_TCP, nullptr), -1);
    EXPECT_EQ(kzerrno, KZE_TIMEOUT);
    EXPECT_LT(voqClient.voqchans_[VOQ_SLOT_TCP], 0);
}

// Header-only requests and replies, CALL_NO_REPLY, and the version of the
// last reply kept.
TEST_F(VoqClient, NoReplyAndReplyHeader)
{
    FakeDaemons fakes({kLocal}, kPort);
    fakes.script([](const Request &req) {
        return std::vector<Send>{{fakevoq::replyWithRef(req.refCode(), REPLY_OK) }};
    });
    EXPECT_EQ(voqClient.qmx_voq_version, -1);
    EXPECT_EQ(callVoq_(OP_PING, nullptr, nullptr, nullptr, nullptr, nullptr, CALL_LOCAL | CALL_NO_REPLY, nullptr), 0);
    EXPECT_TRUE(testutil::waitFor([&] { return fakes.count(0, OP_PING) == 1; }, 2000));
    QMXHeader hdr = {};
    ASSERT_EQ(callVoq_(OP_PING, nullptr, nullptr, nullptr, nullptr, nullptr, CALL_LOCAL, &hdr), 0) << kz_sysmsg();
    EXPECT_EQ(hdr.opCode, REPLY_OK);
    EXPECT_EQ(voqClient.qmx_voq_version, 7);
    std::vector<Request> seen = fakes.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].refCode(), seen[1].refCode());
}

// A program's own alarm goes off while the library waits for a stream
// connection, and its handler runs: the connect is waited for with poll,
// and SIGALRM stays the program's.  The master's listener here has its
// queue full, so that the connect waits out the whole time-out.
static volatile sig_atomic_t alarmsSeen = 0;
TEST_F(VoqClient, CallersAlarmIsLeftAlone)
{
    configure("QMX_API_CONNTIMEOUT=2\n");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, kMaster.c_str(), &at.sin_addr);
    ASSERT_EQ(bind(listener, (sockaddr *)&at, sizeof at), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof at;
    getsockname(listener, (sockaddr *)&at, &len);
    std::vector<int> queued;
    for (int i = 0; i < 2; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, (sockaddr *)&at, sizeof at);
        queued.push_back(fd);
    }
    int port = ntohs(at.sin_port);
    FakeDaemons fakes({kLocal}, kPort);
    fakes.script([port](const Request &req) {
        return std::vector<Send>{{fakevoq::reply(req, REPLY_OK, fakevoq::masterInfoBody("fakemaster", kMaster, port))}};
    });

    struct sigaction mine = {}, old = {}, after = {};
    mine.sa_handler = [](int) { alarmsSeen = alarmsSeen + 1; };
    sigaction(SIGALRM, &mine, &old);
    alarmsSeen = 0;
    alarm(1);
    int rc = callVoq_(OP_INFO, nullptr, nullptr, nullptr, nullptr, nullptr, CALL_TCP, nullptr);
    int seenDuringCall = alarmsSeen;
    int error = kzerrno;
    alarm(0);
    sigaction(SIGALRM, &old, &after);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, KZE_TIMEOUT);
    EXPECT_EQ(seenDuringCall, 1) << "the program's alarm went off during the call";
    EXPECT_EQ(after.sa_handler, mine.sa_handler);
    for (int fd : queued)
        close(fd);
    close(listener);
}

// Each process starts its reference numbers at a random point: a host
// that saw no request cannot know what a reply must echo.  Three fresh
// processes send one request each; their numbers are not the same one
// (with a fixed start all three would send 1).
TEST_F(VoqClient, ReferenceNumbersStartAtRandom)
{
    FakeDaemons fakes({kLocal}, kPort);
    for (int i = 0; i < 3; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            kzResetLibState();
            _exit(callVoq_(OP_PING, nullptr, nullptr, nullptr, nullptr, nullptr, CALL_LOCAL | CALL_NO_REPLY,
                           nullptr) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(testutil::waitFor([&] { return fakes.requests().size() == 3; }, 5000));
    std::vector<Request> seen = fakes.requests();
    EXPECT_FALSE(seen[0].refCode() == seen[1].refCode() && seen[1].refCode() == seen[2].refCode())
        << seen[0].refCode();
}

// Each stream call is a new connection that the client closes first (the
// master here holds it a moment): more calls in a row than there are
// reserved ports, each of which a closed connection holds for a minute.
TEST_F(VoqClient, StreamCallsOutnumberReservedPorts)
{
    FakeDaemons fakes({kLocal, kMaster}, kPort);
    FakeDaemons *f = &fakes;
    fakes.script([f](const Request &req) {
        std::vector<Send> out;
        if (!req.stream) {
            out.push_back({fakevoq::reply(req, REPLY_OK, fakevoq::masterInfoBody("fakemaster", kMaster, f->tcpPort(1)))});
            return out;
        }
        Send ok{fakevoq::reply(req, REPLY_OK)};
        ok.holdMs = 2;
        out.push_back(ok);
        return out;
    });
    const int calls = KZ_RESV_PORT_HIGH - KZ_RESV_PORT_LOW + 100;
    int done = 0;
    while (done < calls && callVoq_(OP_INFO, nullptr, nullptr, nullptr, nullptr, nullptr, CALL_TCP, nullptr) == 0)
        done++;
    EXPECT_EQ(done, calls) << kz_sysmsg();
}

}  // namespace
