// The request table in the test process: the sender check against its
// rows, the rows' own consistency, and the reply every handler answers
// with, sent from a service channel to a socket of the test or written on
// a stream channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "lib/channel.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/xdrmisc.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

const int kVoqPort = 36000;

struct sockaddr_in addrAt(int port, int family = AF_INET)
{
    struct sockaddr_in a = {};
    a.sin_family = (sa_family_t)family;
    a.sin_addr.s_addr = htonl(0x7f000001);
    a.sin_port = htons(port);
    return a;
}

class Dispatch : public ::testing::Test {
protected:
    hostNode local = {};
    hostNode other = {};
    int adminIds[1] = {1500};

    void SetUp() override
    {
        voqResetState();
        kz_openlog("dispatch_test", nullptr, 1, "LOG_DEBUG");
        voq_port = kVoqPort;
        myHostPtr = &local;
        nClusAdmins = 1;
        clusAdminIds = adminIds;
    }
    void TearDown() override
    {
        // The administrator list is the fixture's array, not the reset's
        // to free.
        nClusAdmins = 0;
        clusAdminIds = nullptr;
        voqResetState();
    }
};

}  // namespace

// Who may send what: the port rules that were spread over the handlers
// and the loop, the local-host and administrator rules, and the ways a
// request may come.
TEST_F(Dispatch, SenderRules)
{
    const int none = -1;   // no user read yet
    struct Case {
        const char *what;
        int code;
        unsigned arrival;
        int port;
        int family;
        bool fromLocal;
        int uid;
        int debug;
        unsigned failed;
    } cases[] = {
        // Administrative requests: a privileged port, never the daemon port.
        {"restart from 700", OP_RECONFIG, SENDER_HOST, 700, AF_INET, false, none, 0, 0},
        {"restart from 512", OP_RECONFIG, SENDER_HOST, 512, AF_INET, false, none, 0, 0},
        {"restart from 1023", OP_RECONFIG, SENDER_HOST, 1023, AF_INET, false, none, 0, 0},
        {"restart from 511", OP_RECONFIG, SENDER_HOST, 511, AF_INET, false, none, 0, SENDER_PRIV_PORT},
        {"restart from 1024", OP_RECONFIG, SENDER_HOST, 1024, AF_INET, false, none, 0, SENDER_PRIV_PORT},
        {"restart from 2000", OP_RECONFIG, SENDER_HOST, 2000, AF_INET, false, none, 0, SENDER_PRIV_PORT},
        {"restart from the daemon port", OP_RECONFIG, SENDER_HOST, kVoqPort, AF_INET, false, none, 0,
         SENDER_PRIV_PORT},
        {"restart, debug level", OP_RECONFIG, SENDER_HOST, 2000, AF_INET, false, none, 1, 0},
        {"restart, not IPv4", OP_RECONFIG, SENDER_HOST, 700, AF_INET6, false, none, 0, SENDER_PRIV_PORT},
        {"debug request from 2000", OP_DEBUG, SENDER_HOST, 2000, AF_INET, false, none, 0, SENDER_PRIV_PORT},
        // The user, once read: a debug level lifts it for restart and stop,
        // not for the lock.
        {"restart by an administrator", OP_RECONFIG, SENDER_HOST, 700, AF_INET, false, 1500, 0, 0},
        {"stop by root", OP_SHUTDOWN, SENDER_HOST, 700, AF_INET, false, 0, 0, 0},
        {"restart by a user", OP_RECONFIG, SENDER_HOST, 700, AF_INET, false, 1501, 0, SENDER_ADMIN},
        {"stop by a user from 2000", OP_SHUTDOWN, SENDER_HOST, 2000, AF_INET, false, 1501, 0,
         SENDER_PRIV_PORT | SENDER_ADMIN},
        {"restart by a user, debug level", OP_RECONFIG, SENDER_HOST, 2000, AF_INET, false, 1501, 1, 0},
        {"lock by a user, debug level", OP_LOCK, SENDER_HOST, 2000, AF_INET, false, 1501, 1, SENDER_ADMIN},
        // Daemon-to-daemon messages: the daemon port or a privileged one.
        {"announcement from the daemon port", OP_MASTER_REG, SENDER_HOST, kVoqPort, AF_INET, false, none, 0, 0},
        {"announcement from 700", OP_MASTER_REG, SENDER_HOST, 700, AF_INET, false, none, 0, 0},
        {"announcement from 40000", OP_MASTER_REG, SENDER_HOST, 40000, AF_INET, false, none, 0, SENDER_PORTS},
        {"announcement, debug level", OP_MASTER_REG, SENDER_HOST, 40000, AF_INET, false, none, 1, 0},
        {"who-is-master from outside", OP_MASTER_WHO, SENDER_ANYWHERE, kVoqPort, AF_INET, false, none, 0, 0},
        {"who-is-master, looked up", OP_MASTER_WHO, SENDER_HOST, kVoqPort, AF_INET, false, none, 0,
         SENDER_HOST},
        // Load vectors: the daemon port alone, at any debug level.
        {"load vector from the daemon port", OP_LOAD_VECTOR, SENDER_HOST, kVoqPort, AF_INET, false, none, 0, 0},
        {"load vector from 700", OP_LOAD_VECTOR, SENDER_HOST, 700, AF_INET, false, none, 0, SENDER_VOQ_PORT},
        {"load vector from 700, debug level", OP_LOAD_VECTOR, SENDER_HOST, 700, AF_INET, false, none, 3,
         SENDER_VOQ_PORT},
        // Alive reports: the local host from a privileged port.
        {"alive report, local, 700", OP_SERV_AVAIL, SENDER_HOST, 700, AF_INET, true, none, 0, 0},
        {"alive report, other host", OP_SERV_AVAIL, SENDER_HOST, 700, AF_INET, false, none, 0, SENDER_LOCAL},
        {"alive report, other host, debug", OP_SERV_AVAIL, SENDER_HOST, 700, AF_INET, false, none, 1,
         SENDER_LOCAL},
        {"alive report, local, 2000", OP_SERV_AVAIL, SENDER_HOST, 2000, AF_INET, true, none, 0, SENDER_PRIV_PORT},
        {"alive report, local, 2000, debug", OP_SERV_AVAIL, SENDER_HOST, 2000, AF_INET, true, none, 1, 0},
        // Queries: any host of the cluster, any port.
        {"ping", OP_PING, SENDER_HOST, 40000, AF_INET, false, none, 0, 0},
        {"ping on a client channel", OP_PING, SENDER_CLIENT, 40000, AF_INET, false, none, 0, 0},
        {"requirement check on a client channel", OP_CHK_RESREQ, SENDER_CLIENT, 40000, AF_INET, false, none, 0,
         SENDER_CLIENT},
        {"load adjustment by datagram", OP_LOAD_ADJ, SENDER_HOST, 40000, AF_INET, false, none, 0, SENDER_HOST},
        {"unknown code", 99, SENDER_HOST, 40000, AF_INET, false, none, 0, SENDER_HOST},
        // Channels: a record from outside on a privileged port; the
        // channels to other masters are not judged by their port.
        {"cluster record, accepted from 600", OP_CINFO, SENDER_NEWCHAN, 600, AF_INET, false, none, 0, 0},
        {"cluster record, accepted from 2000", OP_CINFO, SENDER_NEWCHAN, 2000, AF_INET, false, none, 0,
         SENDER_PRIV_PORT},
        {"cluster record, accepted from 2000, debug", OP_CINFO, SENDER_NEWCHAN, 2000, AF_INET, false, none, 1, 0},
        {"cluster record on a cluster channel", OP_CINFO, SENDER_CLUSTER, 40000, AF_INET, false, none, 0, 0},
        {"host list on an accepted channel", OP_HINFO_REPLY, SENDER_NEWCHAN, 600, AF_INET, false, none, 0,
         SENDER_NEWCHAN},
        {"host list on a cluster channel", OP_HINFO_REPLY, SENDER_CLUSTER, 40000, AF_INET, false, none, 0, 0},
    };
    for (const Case &c : cases) {
        voq_debug = c.debug;
        struct sockaddr_in from = addrAt(c.port, c.family);
        qmxAuth auth = {};
        auth.uid = c.uid;
        auth.options = AUTH_OPT_UNIX;
        LogCapture log;
        EXPECT_EQ(senderRefusal(c.code, c.arrival, &from, c.fromLocal ? &local : &other, c.uid == none ? nullptr : &auth),
                  c.failed)
            << c.what;
        bool foreign = c.family != AF_INET && c.debug == 0;
        EXPECT_EQ(log.has("voqPortOk: " + std::string(sockAdd2Str_(&from)) + " sin_family != AF_INET"), foreign)
            << c.what;
    }
}

// The rows keep to the rules the dispatch rests on; the next rows too.
TEST_F(Dispatch, RowsAreConsistent)
{
    std::set<int> codes;
    for (int i = 0; i < requestTableRows; i++) {
        const requestRow &row = requestTable[i];
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(codes.insert(row.code).second) << "code " << row.code << " twice";
        EXPECT_EQ(requestRowOf(row.code), &row);
        EXPECT_EQ(row.debugLifts & ~row.senders, 0u) << "lifts a check the row does not make";
        unsigned ways = row.senders & (SENDER_DGRAM | SENDER_CLIENT | SENDER_CLUSTER | SENDER_NEWCHAN);
        EXPECT_NE(ways, 0u) << "can come no way";
        // Each kind of channel carries its own family of codes.
        if (row.senders & SENDER_CLIENT) {
            EXPECT_LE(row.code, OP_QUERY_LAST);
        }
        if (row.senders & (SENDER_CLUSTER | SENDER_NEWCHAN)) {
            EXPECT_GE(row.code, OP_CINFO);
        }
        // The dispatcher can refuse a datagram only with a reply code
        // that says so, or in silence; a handler that checks itself must
        // exist.
        EXPECT_TRUE(row.refused == REFUSED_DROPPED || row.refused == REPLY_DENIED ||
                    (row.refused == REFUSED_BY_HANDLER && row.handler))
            << row.refused;
        // The user is read from the body: only a handler can check it.
        if (row.senders & SENDER_ADMIN) {
            EXPECT_EQ(row.refused, REFUSED_BY_HANDLER);
        }
    }
    EXPECT_EQ(requestRowOf(99), nullptr);
    EXPECT_EQ(requestRowOf(0), nullptr);
}

namespace {

// A service channel on loopback and a peer socket for replies, and a
// connected stream channel whose other end the test reads.
class Replies : public Dispatch {
protected:
    UdpPeer peer;
    struct sockaddr_in peerAddr = {};
    int streamChan = -1;
    int streamEnd = -1;

    void SetUp() override
    {
        Dispatch::SetUp();
        ASSERT_EQ(chanInit_(), 0);
        voqSock = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
        ASSERT_GE(voqSock, 0);
        struct sockaddr_in a = {};
        socklen_t len = sizeof a;
        getsockname(peer.fd, (sockaddr *)&a, &len);
        peerAddr = addrAt(ntohs(a.sin_port));
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        streamEnd = pair[1];
        streamChan = chanOpenSock_(pair[0], CHAN_OPT_UNBUFFERED);
        ASSERT_GE(streamChan, 0);
    }
    void TearDown() override
    {
        chanClose_(streamChan);
        close(streamEnd);
        chanClose_(voqSock);
        Dispatch::TearDown();
    }

    std::string streamRead()
    {
        std::string out;
        char buf[4096];
        struct pollfd p = {streamEnd, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            ssize_t n = read(streamEnd, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }
};

QMXHeader request(uint16_t refCode)
{
    QMXHeader hdr = {};
    initQMXHeader_(&hdr);
    hdr.opCode = OP_PING;
    hdr.refCode = refCode;
    hdr.version = 6;   // a reply is always version 7
    return hdr;
}

const replyLog kLog = {"testReq", "xdr_masterInfo", REPLY_LOG_ADDR, "chanSendDgram_/chanWrite_"};

}  // namespace

TEST_F(Replies, HeaderAndBodyByDatagramOrOnAStream)
{
    masterInfo info = {};
    snprintf(info.hostName, sizeof info.hostName, "%s", "hostm");
    info.addr = htonl(0x0a000001);
    info.portno = htons(4100);
    std::string body = xdrString("hostm") + be32(4) + std::string("\x0a\x00\x00\x01", 4) + be32(2) +
                       std::string("\x10\x04\0\0", 4);
    struct Case {
        const char *what;
        bool stream;
        int options;
        bool withBody;
        std::string expected;
    } cases[] = {
        {"header alone by datagram", false, 0, false, header(REPLY_DENIED, 31)},
        {"body by datagram, length 0", false, 0, true, header(REPLY_OK, 31) + body},
        {"body by datagram, length counted", false, REPLY_COUNT_LENGTH, true,
         header(REPLY_OK, 31, 7, (uint32_t)body.size()) + body},
        {"header alone on a stream", true, 0, false, header(REPLY_DENIED, 31)},
        {"body on a stream, length counted", true, 0, true, header(REPLY_OK, 31, 7, (uint32_t)body.size()) + body},
    };
    for (const Case &c : cases) {
        QMXHeader req = request(31);
        int chan = c.stream ? streamChan : -1;
        int rc = c.withBody ? sendReply(kLog, &peerAddr, chan, &req, REPLY_OK, &info, xdr_masterInfo, c.options)
                            : sendReply(kLog, &peerAddr, chan, &req, REPLY_DENIED);
        EXPECT_EQ(rc, 0) << c.what;
        std::string got;
        if (c.stream) {
            got = streamRead();
        } else {
            auto reply = peer.recv(2000);
            got = reply ? *reply : "";
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(Replies, FailuresAreLoggedWithTheCallersTemplates)
{
    QMXHeader req = request(5);
    masterInfo info = {};
    // Encoding: the message does not fit the buffer.
    {
        char small[20];
        LogCapture log;
        EXPECT_EQ(sendReply(kLog, &peerAddr, -1, &req, REPLY_OK, &info, xdr_masterInfo, 0, small, sizeof small), -1);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"testReq: xdr_masterInfo() failed."});
        EXPECT_FALSE(peer.recv(0));
    }
    // Sending: a stream channel whose peer is gone, and each form of the
    // send failure line.  The write must fail, not end the test.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    close(streamEnd);
    streamEnd = -1;
    std::string to = sockAdd2Str_(&peerAddr);
    struct Case {
        replyLog log;
        std::string line;
    } cases[] = {
        {{"aReq", "xdr_QMXHeader", REPLY_LOG_ADDR, "chanWrite_"}, "aReq: chanWrite_(" + to + ") failed, "},
        {{"errorBack()", "xdr_QMXHeader", REPLY_LOG_CHAN, "chanSendDgram_/chanWrite_"},
         "errorBack(): chanSendDgram_/chanWrite_(" + std::to_string(voqSock) + ") failed, "},
        {{"bReq", "xdr_QMXHeader", REPLY_LOG_STEP, "chanWrite_"}, "bReq: chanWrite_() failed."},
        {{"cReq", "xdr_QMXHeader", REPLY_LOG_ACK, "%s: Error sending acknowledgement to %s (len=%d): %m"},
         "cReq: Error sending acknowledgement to " + to + " (len=16): "},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(sendReply(c.log, &peerAddr, streamChan, &req, REPLY_OK), -1) << c.line;
        std::vector<std::string> texts = log.texts();
        ASSERT_EQ(texts.size(), 1u) << c.line;
        EXPECT_EQ(texts[0].substr(0, c.line.size()), c.line);
    }
    sigaction(SIGPIPE, &old, nullptr);
}
