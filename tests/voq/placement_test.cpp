// Requests 1, 2 and 6 through the dispatcher in-process, on a generated
// cluster read from files: the request comes as a datagram from a socket
// of the test on 127.0.0.1 (the local host, the master), the reply goes
// back to that socket over the service channel, and the job-transfer
// notice of a placement reaches the service channel itself (the master's
// address and port), from where the test hands it to the dispatcher.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cluster_model.h"
#include "lib/channel.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "voq/dispatch.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/policy.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// The tests name hosts by fixed positions up to 11 and derive loads from the position, so another
// count changes expected results: the best-first query wants hosts 11, 10 and 9 because they are
// the last three.
const int kHosts = 12;

// Builds a request body in the order the XDR decoder reads it. The first name is the requester and
// the names after it are the hosts asked about, so a list of just names[0] asks about no host in
// particular.
std::string decision(int scope, int options, int numHosts, const std::string &resReq,
                     const std::vector<std::string> &names)
{
    // A negative count goes through the cast unchanged in its bits: -3 is sent as 0xFFFFFFFD and
    // read back as -3, which the bad-input cases depend on.
    std::string body = be32((uint32_t)scope) + be32((uint32_t)options) + xdrString(" ") + be32((uint32_t)numHosts) +
                       xdrString(resReq) + be32((uint32_t)names.size());
    for (const std::string &n : names)
        body += xdrString(n);
    return body;
}

// The length field comes from the body as given, so a body cut short still has a header that
// agrees with it; the failure then arises in decoding the body and not in the length.
std::string request(int code, uint16_t ref, const std::string &body)
{
    return header((int16_t)code, ref, 7, (uint32_t)body.size()) + body;
}

// Takes the code from the first two bytes, high byte first. The cast to int16_t keeps the sign of
// a negative code, and a reply shorter than the 16-byte header gives -1.
int replyCode(const std::string &reply)
{
    return reply.size() >= 16 ? (int16_t)((uint8_t)reply[0] << 8 | (uint8_t)reply[1]) : -1;
}

// Reads the body length from bytes 8 to 11 of the header, high byte first. The reply must hold at
// least 12 bytes, since nothing is checked here.
uint32_t lengthOf(const std::string &reply)
{
    // The step through uint8_t stops a byte of 0x80 or more from being extended with its sign,
    // which would fill the higher bytes of the result with ones.
    auto b = [&](int i) { return (uint32_t)(uint8_t)reply[8 + i]; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Drops the 16 bytes of header; the reply must be at least that long, or the range would start
// past its end.
Bytes bodyOf(const std::string &reply)
{
    return Bytes(reply.begin() + 16, reply.end());
}

// The cluster is generated once for the suite, while loads, processor counts, the service channel
// and the role of master are set anew for each test. A test may therefore change the hosts freely,
// as long as SetUp puts back what it touched or later tests don't look at it.
class Placement : public ::testing::Test {
protected:
    // Static because SetUpTestSuite runs before there is a fixture object; it holds the files the
    // cluster is read from until the suite ends.
    static TempDir *dir;
    // Pointers into the daemon's own host records, not owned here. Position i is the same host as
    // names[i], and position 0 is the local host.
    std::vector<hostNode *> hosts;
    std::vector<std::string> names;

    static void SetUpTestSuite()
    {
        dir = new TempDir;
        clustermodel::build(dir->path, kHosts);
    }
    // The daemon's state is reset first, while the directory it was built from still exists, and
    // the pointer is cleared so that nothing can use the deleted object.
    static void TearDownTestSuite()
    {
        voqResetState();
        delete dir;
        dir = nullptr;
    }
    // Runs before each test, and is also called directly by ExactAndPartialPlacements between its
    // cases, so it has to work on hosts that already carry load from a placement.
    void SetUp() override
    {
        kz_openlog("placement_test", nullptr, 1, "LOG_INFO");
        ASSERT_EQ(chanInit_(), 0);
        // Port 0 lets the system choose a free port, so the tests don't collide with a running
        // daemon or with each other.
        voqSock = chanServSocket_(SOCK_DGRAM, htons(0), 0, 0);
        ASSERT_GE(voqSock, 0);
        struct sockaddr_in self = {};
        socklen_t len = sizeof self;
        // The port the system chose is known only after the bind, so it is read back from the
        // socket. voq_port takes it in host byte order, and notices sent to the master then arrive
        // at this same channel.
        ASSERT_EQ(getsockname(chanSock_(voqSock), (sockaddr *)&self, &len), 0);
        voq_port = ntohs(self.sin_port);
        hosts = clustermodel::hostList();
        names.clear();
        for (int i = 0; i < kHosts; i++) {
            // Four processors and no load on all hosts is the common start: a test that wants a
            // host to stand out changes that host alone.
            clustermodel::setHost(hosts[i], 4, 0.0f);
            hosts[i]->jackTime = 0;
            names.push_back(hosts[i]->hostName);
        }
        fixtures::becomeMaster();
        myClusterPtr->prevMasterPtr = nullptr;
    }
    void TearDown() override
    {
        // With the channel table reset, the old number in voqSock means nothing any more, hence
        // the -1 until the next SetUp opens a channel.
        chanResetTable_();
        voqSock = -1;
    }

    // Sends a request through the dispatcher from 127.0.0.1; the reply.
    std::optional<std::string> ask(const std::string &bytes)
    {
        // The peer's own address is passed as the sender, so the dispatcher answers to a socket
        // the test can read. The handler runs in this thread, which means a reply has been sent by
        // the time recv is called.
        UdpPeer peer;
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        getsockname(peer.fd, (sockaddr *)&from, &len);
        // The dispatcher takes a writable buffer, so the bytes are copied out of the constant
        // string.
        std::vector<char> buf(bytes.begin(), bytes.end());
        handleDatagram(buf.data(), (int)buf.size(), &from);
        return peer.recv(1000);
    }
    // The notices that reached the service channel, handed to the
    // dispatcher; their count.
    int deliverNotices()
    {
        // Reads until a receive yields no bytes. The -1 must therefore let the call return on an
        // empty channel, as the tests that expect 0 notices rely on it. Until this is called a
        // placement has not changed the hosts' load, because that change travels in the notice.
        int n = 0;
        char buf[8192];
        struct sockaddr_in from;
        int len;
        while ((len = chanRcvDgram_(voqSock, buf, sizeof buf, &from, -1)) > 0) {
            handleDatagram(buf, len, &from);
            n++;
        }
        return n;
    }
};
TempDir *Placement::dir = nullptr;

// The hosts and counts of a placement reply.
std::vector<std::pair<std::string, int>> placed(const std::string &reply)
{
    // The decoder takes the header as well as the body; its version is set to the 7 that the
    // requests carry.
    QMXHeader hdr = {};
    hdr.version = 7;
    placeReply r;
    std::vector<std::pair<std::string, int>> out;
    // A reply that can't be decoded becomes one recognisable pair, so a comparison fails with a
    // readable value where an empty list might pass for a placement on no host.
    if (!decodeWith(bodyOf(reply), [&](XDR *x) { return xdr_placeReply(x, &r, &hdr); }))
        return {{"undecodable", -1}};
    for (int i = 0; i < r.numHosts; i++)
        out.emplace_back(r.placeInfo[i].hostName, r.placeInfo[i].numPlaced);
    return out;
}

}  // namespace

// Eight instances are asked of hosts 1 and 2. With 4 processors each, 4 + 4 covers them; with 3
// each there is room for 6, which an exact request refuses and a plain one accepts as a smaller
// placement.
TEST_F(Placement, ExactAndPartialPlacements)
{
    struct Case {
        const char *what;
        int cpus;          // of hosts 1 and 2, the others busy
        int options;
        int code;
        std::vector<int> counts;   // on hosts 1 and 2
    } cases[] = {
        {"exact, 4 + 4", 4, DECISION_OPT_EXACT, REPLY_OK, {4, 4}},
        {"exact, too few slots", 3, DECISION_OPT_EXACT, REPLY_NOT_ENOUGH_HOSTS, {}},
        {"what fits, 3 + 3", 3, 0, REPLY_OK, {3, 3}},
        {"on few hosts, 4 + 4", 4, DECISION_OPT_LOCALITY, REPLY_OK, {4, 4}},
    };
    for (const Case &c : cases) {
        // The placement of the previous case has raised the load of hosts 1 and 2 and may have
        // lowered their processor count, so all hosts go back to 4 processors and no load.
        SetUp();
        for (int i : {1, 2})
            hosts[i]->statInfo.maxCpus = c.cpus;
        auto reply = ask(request(OP_PLACE, 7, decision(SCOPE_LISTED, c.options, 8, "", {names[0], names[1], names[2]})));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(replyCode(*reply), c.code) << c.what;
        // A refusal is a bare header, and it must not tell the master of load that was not placed.
        if (c.code != REPLY_OK) {
            EXPECT_EQ(reply->size(), 16u) << c.what;
            EXPECT_EQ(deliverNotices(), 0) << c.what;
            continue;
        }
        // The length in the header covers the body alone, without the 16 bytes of the header
        // itself.
        EXPECT_EQ(lengthOf(*reply), reply->size() - 16) << c.what;
        auto got = placed(*reply);
        ASSERT_EQ(got.size(), 2u) << c.what;
        // The hosts are expected in the order of the list: result 0 is names[1] and result 1 is
        // names[2], since names[0] is the requester and no candidate.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(got[i].first, names[i + 1]) << c.what;
            EXPECT_EQ(got[i].second, c.counts[i]) << c.what;
        }
        // The notice reached the master: the hosts carry the extra load.
        EXPECT_EQ(deliverNotices(), 1) << c.what;
        EXPECT_GT(hosts[1]->rawLoad[R1M], 0.0f) << c.what;
        // Host 3 was not in the list and stays at exactly zero, which shows that the notice adds
        // load to the chosen hosts and not to the whole cluster.
        EXPECT_EQ(hosts[3]->rawLoad[R1M], 0.0f) << c.what;
    }
}

TEST_F(Placement, ChoosesTheLeastLoadedAndListsOnlyUsedHosts)
{
    // Loads run from 1.0 on host 0 to 2.1 on host 11, so once hosts 7 and 5 are lowered to 0.2 and
    // 0.3 the order of the two best is beyond doubt.
    for (int i = 0; i < kHosts; i++)
        hosts[i]->load[R15S] = hosts[i]->rawLoad[R15S] = 1.0f + 0.1f * (float)i;
    hosts[7]->load[R15S] = 0.2f;
    hosts[5]->load[R15S] = 0.3f;
    auto reply = ask(request(OP_PLACE, 8, decision(SCOPE_ANY, 0, 2, "", {names[0]})));
    ASSERT_TRUE(reply);
    ASSERT_EQ(replyCode(*reply), REPLY_OK);
    // Host 7 has 4 slots: the first half takes both.
    EXPECT_EQ(placed(*reply), (std::vector<std::pair<std::string, int>>{{names[7], 2}}));

    // Placing again right after: host 7 now shows the extra load of two
    // tasks (r15s up by 2 x 0.4, normalised), and the next placement
    // goes to host 5.
    ASSERT_EQ(deliverNotices(), 1);
    // The load has to pass 0.3, which is host 5's, or the second placement would go to host 7
    // again.
    EXPECT_GT(hosts[7]->load[R15S], 0.3f);
    // Host 5 at 0.3 is now the best choice, well before host 0 at 1.0.
    reply = ask(request(OP_PLACE, 9, decision(SCOPE_ANY, 0, 1, "", {names[0]})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(placed(*reply), (std::vector<std::pair<std::string, int>>{{names[5], 1}}));
}

// Calls loadAdj directly, as a real placement of 600 entries would need a far larger cluster. The
// entries alternate between hosts 1 and 2, so both names occur in both parts.
TEST_F(Placement, TooLargeANoticeGoesInParts)
{
    // A placement of one instance on each of many hosts whose names make
    // the notice larger than a datagram the receivers read.
    jobXfer notice = {};
    // At 24 bytes each the entries take 14400 bytes: more than one datagram of 8192 bytes, fewer
    // than two. The vector owns them and the notice merely points at them, so it must live until
    // loadAdj returns.
    std::vector<placeHostEntry> entries(600);
    for (int i = 0; i < 600; i++) {
        snprintf(entries[i].hostName, sizeof entries[i].hostName, "%s", names[1 + i % 2].c_str());
        entries[i].numPlaced = 1;
    }
    notice.numHosts = 600;
    notice.placeInfo = entries.data();
    loadAdj(&notice, nullptr, 0, 1);
    // 600 entries of 24 bytes: two parts, each within 8192 bytes, and
    // every entry told.
    EXPECT_EQ(deliverNotices(), 2);
    EXPECT_EQ(hosts[1]->use, 1);
}

TEST_F(Placement, BadInput)
{
    // A thousand names of four characters, such as x100, take 8 bytes each: 4 for the length and 4
    // for the text, with no padding. From i = 900 the number has four digits and is cut to three,
    // so 1000 becomes 100 and earlier names come again.
    std::string many;
    for (int i = 0; i < 1000; i++)
        many += xdrString("x" + std::to_string(i % 1000 + 100).substr(0, 3));
    // The count is 1001 for the requester and the thousand names. Everything decodes, and the
    // refusal comes from looking the names up.
    std::string manyNames = be32(SCOPE_LISTED) + be32(0) + xdrString(" ") + be32(1) + xdrString("") + be32(1001) +
                            xdrString(names[0]) + many;
    // Several cases stand in pairs on both sides of a bound. A requirement of 511 characters
    // ("select[" and 504 letters) reaches the parser while 512 fails to decode; a host name of 256
    // is decoded and found unknown while 257 fails to decode.
    struct Case {
        const char *what;
        int code;
        // The cut points follow from the layout. Without names a body has 28 bytes: 4 scope, 4
        // options, 8 for the one-blank string, 4 number, 4 for an empty requirement, 4 count.
        // Cutting at 24 removes just the count. With a name, its length ends at 32, so 34 leaves
        // two of its characters.
        std::string body;
        // The same requirement can be judged differently by request: rusage[mem=-1] is refused in
        // a placement and accepted in a load query, and filter[type] the other way round.
        int reply;
        // Null where no line is checked. A line given here must contain {port}, because the
        // replacement below looks for it without a test.
        const char *logged;   // a line the handler writes
    } cases[] = {
        {"no body", OP_PLACE, "", REPLY_BAD_ARGUMENT, "placeReq: xdr_decisionReq(127.0.0.1:{port}) failed."},
        {"cut before the count of names", OP_PLACE, decision(SCOPE_ANY, 0, 1, "", {}).substr(0, 24),
         REPLY_BAD_ARGUMENT, "placeReq: xdr_decisionReq(127.0.0.1:{port}) failed."},
        {"cut inside a name", OP_HOST_INFO, decision(SCOPE_ANY, 0, 1, "", {names[0]}).substr(0, 34),
         REPLY_BAD_ARGUMENT, "hostInfoReq: xdr_decisionReq(127.0.0.1:{port}) failed."},
        {"more names than bytes", OP_LOAD, be32(0) + be32(0) + xdrString(" ") + be32(1) + xdrString("") + be32(50) +
                                              xdrString(names[0]),
         REPLY_BAD_ARGUMENT, "loadReq: xdr_decisionReq(127.0.0.1:{port}) failed."},
        {"requirement of 512", OP_PLACE, decision(SCOPE_ANY, 0, 1, std::string(512, ' '), {names[0]}),
         REPLY_BAD_ARGUMENT, "placeReq: xdr_decisionReq(127.0.0.1:{port}) failed."},
        {"requirement of 511 that does not parse", OP_PLACE,
         decision(SCOPE_ANY, 0, 1, "select[" + std::string(504, 'm'), {names[0]}), REPLY_BAD_RESREQ, nullptr},
        {"host name of 0", OP_HOST_INFO, decision(SCOPE_LISTED, 0, 1, "", {names[0], ""}), REPLY_UNKNOWN_HOST,
         "hostInfoReq: validHosts() failed for bad cluster/host name requested for <127.0.0.1:{port}>"},
        {"host name of 256", OP_PLACE, decision(SCOPE_LISTED, 0, 1, "", {names[0], std::string(256, 'h')}),
         REPLY_UNKNOWN_HOST, "placeReq: validHosts() failed for bad cluster/host name requested from <127.0.0.1:{port}>"},
        {"host name of 257", OP_PLACE, decision(SCOPE_LISTED, 0, 1, "", {names[0], std::string(257, 'h')}),
         REPLY_BAD_ARGUMENT, "placeReq: xdr_decisionReq(127.0.0.1:{port}) failed."},
        {"no requester", OP_LOAD, decision(SCOPE_ANY, 0, 1, "", {}), REPLY_FOREIGN_HOST, nullptr},
        {"an unknown requester", OP_PLACE, decision(SCOPE_ANY, 0, 1, "", {"nowhere"}), REPLY_UNKNOWN_HOST,
         "placeReq: validHosts() failed for bad cluster/host name requested from <127.0.0.1:{port}>"},
        {"1000 names", OP_PLACE, manyNames, REPLY_UNKNOWN_HOST,
         "placeReq: validHosts() failed for bad cluster/host name requested from <127.0.0.1:{port}>"},
        {"no instances", OP_PLACE, decision(SCOPE_ANY, 0, 0, "", {names[0]}), REPLY_BAD_ARGUMENT,
         "placeReq: Bad number of hosts <0> requested from <127.0.0.1:{port}>"},
        {"negative instances", OP_LOAD, decision(SCOPE_ANY, 0, -3, "", {names[0]}), REPLY_BAD_ARGUMENT,
         "loadReq: Bad number of hosts <-3> requested from <127.0.0.1:{port}>"},
        {"unknown resource", OP_PLACE, decision(SCOPE_ANY, 0, 1, "nosuch>1", {names[0]}), REPLY_UNKNOWN_RESOURCE,
         nullptr},
        {"bad value", OP_LOAD, decision(SCOPE_ANY, 0, 1, "rusage[mem=-1] order[r1m]", {names[0]}), REPLY_OK,
         nullptr},
        {"bad usage value", OP_PLACE, decision(SCOPE_ANY, 0, 1, "rusage[mem=-1]", {names[0]}),
         REPLY_UNKNOWN_RESOURCE_VALUE, nullptr},
        {"an expression that does not evaluate", OP_PLACE, decision(SCOPE_ANY, 0, 1, "mem>", {names[0]}),
         REPLY_BAD_RESREQ, nullptr},
        {"a filter of a static resource", OP_LOAD, decision(SCOPE_ANY, 0, 1, "filter[type]", {names[0]}),
         REPLY_BAD_INDEX_LIST, nullptr},
        {"the same filter in a placement", OP_PLACE, decision(SCOPE_ANY, 0, 1, "filter[type]", {names[0]}), REPLY_OK,
         nullptr},
        {"no host fits", OP_HOST_INFO, decision(SCOPE_ANY, 0, 1, "ncpus>100", {names[0]}), REPLY_NOT_ENOUGH_HOSTS,
         nullptr},
    };
    for (const Case &c : cases) {
        // Accepted cases earlier in the table can leave load behind, so a refusal is compared with
        // the values just before it and not with zero.
        std::vector<float> before;
        for (hostNode *h : hosts)
            before.push_back(h->rawLoad[R1M]);
        // Does by hand what ask() does, because the sender's port is needed here to complete the
        // expected log line.
        UdpPeer peer;
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        getsockname(peer.fd, (sockaddr *)&from, &len);
        std::string bytes = request(c.code, 11, c.body);
        std::optional<std::string> reply;
        {
            // The capture lives just for this block, so it holds the lines of one request and not
            // those of the notices delivered afterwards.
            LogCapture log;
            std::vector<char> buf(bytes.begin(), bytes.end());
            handleDatagram(buf.data(), (int)buf.size(), &from);
            reply = peer.recv(1000);
            if (c.logged) {
                std::string line = c.logged;
                line.replace(line.find("{port}"), 6, std::to_string(ntohs(from.sin_port)));
                EXPECT_TRUE(log.has(line)) << c.what << "\n" << log.raw;
            }
        }
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(replyCode(*reply), c.reply) << c.what;
        // Bytes 2 and 3 carry the request's reference back, here 11, also in a refusal. The
        // explicit length is needed because the string begins with a zero byte.
        EXPECT_EQ(reply->substr(2, 2), std::string("\0\x0b", 2)) << c.what;
        // A refused request changes nothing and sends no notice.
        if (c.reply != REPLY_OK) {
            EXPECT_EQ(reply->size(), 16u) << c.what;
            EXPECT_EQ(deliverNotices(), 0) << c.what;
            for (int i = 0; i < kHosts; i++)
                EXPECT_EQ(hosts[i]->rawLoad[R1M], before[i]) << c.what;
        } else {
            // Empties the channel, or the notice of an accepted placement would be counted against
            // the next refused case.
            deliverNotices();
        }
    }
    // The daemon serves the next request.
    auto reply = ask(request(OP_PLACE, 12, decision(SCOPE_ANY, 0, 1, "", {names[0]})));
    // After the whole table of broken requests, an ordinary placement still has to succeed.
    ASSERT_TRUE(reply);
    EXPECT_EQ(replyCode(*reply), REPLY_OK);
}

// A slave answers a request for itself alone and sends the others to the
// master.
TEST_F(Placement, SlaveAnswersTheOwnHostCase)
{
    // The local host, names[0], gives up the role of master to host 3. The requester is host 5, so
    // what decides between answering and passing on is the host asked about and not who asks.
    masterMe = 0;
    myClusterPtr->masterPtr = hosts[3];
    // The port is stored in network byte order and is expected in the same order in the reply,
    // without conversion.
    hosts[3]->statInfo.portno = htons(4242);
    struct Case {
        const char *what;
        int code;
        std::string body;
        bool masterKnown;
        // Two instances on the own host already go to the master, while a query for its
        // information is answered even with 3 hosts asked for and one listed.
        int reply;
    } cases[] = {
        {"one instance on itself", OP_PLACE, decision(SCOPE_LISTED, 0, 1, "", {names[5], names[0]}), true, REPLY_OK},
        {"two instances on itself", OP_PLACE, decision(SCOPE_LISTED, 0, 2, "", {names[5], names[0]}), true,
         REPLY_WRONG_MASTER},
        {"another host", OP_PLACE, decision(SCOPE_LISTED, 0, 1, "", {names[5], names[1]}), true, REPLY_WRONG_MASTER},
        {"any host", OP_PLACE, decision(SCOPE_ANY, 0, 1, "", {names[5], names[0]}), true, REPLY_WRONG_MASTER},
        {"its own load", OP_LOAD, decision(SCOPE_LISTED, 0, 1, "", {names[5], names[0]}), true, REPLY_OK},
        {"others' load", OP_LOAD, decision(SCOPE_ANY, 0, 1, "", {names[5]}), true, REPLY_WRONG_MASTER},
        {"its own information", OP_HOST_INFO, decision(SCOPE_LISTED, 0, 3, "", {names[5], names[0]}), true,
         REPLY_OK},
        {"everyone's information", OP_HOST_INFO, decision(SCOPE_ANY, 0, 1, "", {names[5]}), true,
         REPLY_WRONG_MASTER},
        {"no master known", OP_PLACE, decision(SCOPE_ANY, 0, 1, "", {names[5]}), false, REPLY_MASTER_UNKNOWN},
    };
    for (const Case &c : cases) {
        // Without a known master there is nowhere to send the requester, and the answer is a bare
        // header with its own code.
        myClusterPtr->masterKnown = c.masterKnown;
        auto reply = ask(request(c.code, 21, c.body));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(replyCode(*reply), c.reply) << c.what;
        if (c.reply == REPLY_WRONG_MASTER) {
            QMXHeader hdr = {};
            hdr.version = 7;
            masterInfo info;
            // This refusal does carry a body: the name, address and port of the master that the
            // requester should turn to.
            ASSERT_TRUE(decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_masterInfo(x, &info, &hdr); })) << c.what;
            EXPECT_EQ(std::string(info.hostName), names[3]) << c.what;
            EXPECT_EQ(info.addr, hosts[3]->addrs[0]) << c.what;
            EXPECT_EQ(info.portno, htons(4242)) << c.what;
        } else if (c.reply == REPLY_OK && c.code == OP_PLACE) {
            EXPECT_EQ(placed(*reply), (std::vector<std::pair<std::string, int>>{{names[0], 1}})) << c.what;
        } else if (c.reply == REPLY_MASTER_UNKNOWN) {
            EXPECT_EQ(reply->size(), 16u);
        }
    }
}

namespace {

// A load reply decoded.
struct LoadRows {
    // Column j of values[h] belongs to indices[j], and row h of status and values to hosts[h].
    std::vector<std::string> indices;
    std::vector<std::string> hosts;
    // The first word is the state of the host, the words after it hold one busy bit per column, 32
    // to a word. Eleven columns give 11 / 32 + 2 = 2 words.
    std::vector<std::vector<int>> status;
    std::vector<std::vector<float>> values;
    // Stays -1 when the reply could not be decoded; the lists are then empty, so a test must check
    // the hosts before it indexes a row.
    int flags = -1;
};

// Copies names and numbers into containers of its own, so the result doesn't depend on the decoded
// reply, which ends with this function.
LoadRows loadRows(const std::string &reply)
{
    QMXHeader hdr = {};
    hdr.version = 7;
    loadReply r;
    LoadRows out;
    if (!decodeWith(bodyOf(reply), [&](XDR *x) { return xdr_loadReply(x, &r, &hdr); }))
        return out;
    for (int j = 0; j < r.numIndices; j++)
        out.indices.push_back(r.indexNames[j]);
    for (int h = 0; h < r.numHosts; h++) {
        out.hosts.push_back(r.loadMatrix[h].hostName);
        out.status.emplace_back(r.loadMatrix[h].status, r.loadMatrix[h].status + r.numIndices / 32 + 2);
        out.values.emplace_back(r.loadMatrix[h].load, r.loadMatrix[h].load + r.numIndices);
    }
    out.flags = r.flags;
    return out;
}

}  // namespace

// r1m raw 3.0 on a host of 4 processors and CPU factor 2.0 (host 1, FAST).
TEST_F(Placement, LoadReplyValueKinds)
{
    // Sets the raw value and the normalised one apart, so the reply shows which of them an option
    // selects. Mem is set in load alone and has to come back as 321 whatever the options.
    hostNode *h = hosts[1];
    h->rawLoad[R1M] = 3.0f;
    h->load[R1M] = normalizeRq(3.0f, 2.0f, 4);
    h->load[MEM] = 321.0f;
    float normalised = h->load[R1M];
    struct Case {
        int options;
        // No option gives the raw 3.0. The effective value is the normalised one times the CPU
        // factor 2.0, less 1 for the task to be added. With both options set, normalising wins.
        float r1m;
    } cases[] = {
        {0, 3.0f},
        {DECISION_OPT_NORMALIZE, normalised},
        {DECISION_OPT_EFFECTIVE, normalised * 2.0f - 1.0f},
        {DECISION_OPT_NORMALIZE | DECISION_OPT_EFFECTIVE, normalised},
    };
    for (const Case &c : cases) {
        // The filter fixes the columns, r1m at 0 and mem at 1, which the two value checks rely on.
        auto reply = ask(request(OP_LOAD, 31, decision(SCOPE_LISTED, c.options, 1, "filter[r1m:mem]",
                                                       {names[0], names[1]})));
        ASSERT_TRUE(reply);
        ASSERT_EQ(replyCode(*reply), REPLY_OK);
        EXPECT_EQ(lengthOf(*reply), reply->size() - 16);
        LoadRows rows = loadRows(*reply);
        ASSERT_EQ(rows.hosts, std::vector<std::string>{names[1]});
        EXPECT_FLOAT_EQ(rows.values[0][0], c.r1m) << c.options;
        EXPECT_FLOAT_EQ(rows.values[0][1], 321.0f) << c.options;
    }
}

TEST_F(Placement, LoadReplyColumnsBusyBitsAndUnavailableHosts)
{
    // Host 1 busy on r1m and mem, host 2 busy on r15s alone; host 3
    // unavailable.
    hosts[1]->status[0] = HOST_STAT_BUSY;
    // Here the bits stand at the cluster's index numbers. The reply numbers them by its own
    // columns, which is what the two cases tell apart.
    hosts[1]->status[1] = 1 << R1M | 1 << MEM;
    hosts[2]->status[0] = HOST_STAT_BUSY;
    hosts[2]->status[1] = 1 << R15S;
    hosts[3]->status[0] = HOST_STAT_UNAVAIL;
    // A busy bit on an unavailable host must not come through: its row is expected with no bits at
    // all.
    hosts[3]->status[1] = 1 << MEM;
    hosts[1]->load[MEM] = 100.0f;
    hosts[1]->rawLoad[R1M] = 0.7f;
    struct Case {
        const char *resReq;
        std::vector<std::string> columns;
        int options;
    } cases[] = {
        {"filter[mem:r1m]", {"mem", "r1m"}, 0},
        {"", {"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem"}, 0},
    };
    for (const Case &c : cases) {
        // Three hosts wanted, three listed: the unavailable one is kept.
        auto reply = ask(request(OP_LOAD, 32, decision(SCOPE_LISTED, c.options, 3, c.resReq,
                                                       {names[0], names[1], names[2], names[3]})));
        ASSERT_TRUE(reply) << c.resReq;
        ASSERT_EQ(replyCode(*reply), REPLY_OK) << c.resReq;
        LoadRows rows = loadRows(*reply);
        EXPECT_EQ(rows.indices, c.columns) << c.resReq;
        ASSERT_EQ(rows.hosts.size(), 3u) << c.resReq;
        // Busy hosts first (by status), then the unavailable one.
        EXPECT_EQ(rows.hosts[2], names[3]) << c.resReq;
        for (size_t h = 0; h < 3; h++) {
            // Gives the column of an index in this reply, or -1 if the filter left it out.
            auto col = [&](const std::string &name) {
                for (size_t j = 0; j < rows.indices.size(); j++)
                    if (rows.indices[j] == name)
                        return (int)j;
                return -1;
            };
            int bits = rows.status[h][1];
            if (rows.hosts[h] == names[1]) {
                // With filter[mem:r1m] mem is column 0 and r1m column 1, so the word is 1 + 2 = 3.
                // With all eleven indices r1m is 1 and mem 10, which gives 2 + 1024 = 1026.
                EXPECT_EQ(bits, 1 << col("mem") | 1 << col("r1m")) << c.resReq;
                EXPECT_FLOAT_EQ(rows.values[h][col("mem")], 100.0f);
                EXPECT_FLOAT_EQ(rows.values[h][col("r1m")], 0.7f);
            } else if (rows.hosts[h] == names[2]) {
                // Under the filter r15s has no column, so host 2 is still busy but shows no bit.
                // The test for -1 also prevents a shift by a negative number.
                EXPECT_EQ(bits, col("r15s") >= 0 ? 1 << col("r15s") : 0) << c.resReq;
            } else {
                EXPECT_EQ(rows.status[h][0], HOST_STAT_UNAVAIL);
                EXPECT_EQ(bits, 0) << c.resReq;
                for (float v : rows.values[h])
                    EXPECT_EQ(v, UNSET_LOAD) << c.resReq;
            }
        }
    }
    // With OK_ONLY only usable hosts remain: none of these.
    auto reply = ask(request(OP_LOAD, 33, decision(SCOPE_LISTED, DECISION_OPT_OK_ONLY, 3, "",
                                                   {names[0], names[1], names[2], names[3]})));
    // Hosts 1 and 2 are busy and host 3 is unavailable, so the option leaves an empty list, which
    // is a refusal and not an empty reply.
    ASSERT_TRUE(reply);
    EXPECT_EQ(replyCode(*reply), REPLY_NOT_ENOUGH_HOSTS);
}

TEST_F(Placement, LoadQueryBestFirst)
{
    // Load falls with the position: 2.0 on host 0, 1.1, 1.0 and 0.9 on hosts 9, 10 and 11. The
    // best three are thus the last three, in reverse of the cluster's order.
    for (int i = 0; i < kHosts; i++)
        hosts[i]->load[R15S] = 2.0f - 0.1f * (float)i;
    auto reply = ask(request(OP_LOAD, 34, decision(SCOPE_ANY, 0, 3, "", {names[0]})));
    ASSERT_TRUE(reply);
    ASSERT_EQ(replyCode(*reply), REPLY_OK);
    LoadRows rows = loadRows(*reply);
    EXPECT_EQ(rows.hosts, (std::vector<std::string>{names[11], names[10], names[9]}));
    // Exact: more than the cluster holds.
    reply = ask(request(OP_LOAD, 35, decision(SCOPE_ANY, DECISION_OPT_EXACT, kHosts + 1, "", {names[0]})));
    ASSERT_TRUE(reply);
    // Thirteen hosts are asked of twelve; the exact option turns the shortfall into a refusal.
    EXPECT_EQ(replyCode(*reply), REPLY_NOT_ENOUGH_HOSTS);
}

TEST_F(Placement, HostInformation)
{
    // Host 2's static information has not arrived.
    hosts[2]->infoValid = 0;
    // A value that must not show: the row of host 2 is expected to say 0 processors as long as its
    // information is not valid.
    hosts[2]->statInfo.maxCpus = 9;
    auto reply = ask(request(OP_HOST_INFO, 41, decision(SCOPE_ANY, 0, 1, "", {names[0]})));
    ASSERT_TRUE(reply);
    ASSERT_EQ(replyCode(*reply), REPLY_OK);
    EXPECT_EQ(lengthOf(*reply), reply->size() - 16);
    QMXHeader hdr = {};
    hdr.version = 7;
    hostInfoReply r;
    ASSERT_TRUE(decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_hostInfoReply(x, &r, &hdr); }));
    // The request names a count of 1, yet all twelve hosts come back, so the count does not limit
    // this query.
    ASSERT_EQ(r.numHosts, kHosts);
    EXPECT_EQ(r.numIndices, allInfo.numIndx);
    EXPECT_EQ(r.shortInfo.nModels, 3);
    for (int i = 0; i < kHosts; i++) {
        const shortHInfo &row = r.hostMatrix[i];
        EXPECT_EQ(std::string(row.hostName), names[i]);
        EXPECT_EQ(row.hostModel, hosts[i]->modelNo);
        EXPECT_EQ(row.hostType, hosts[i]->typeNo);
        EXPECT_EQ(row.flags & HI_FLAG_SERVER, HI_FLAG_SERVER);
        // Name, model, type and the server flag are still sent for host 2, as checked above; the
        // figures the host itself reports are zero, and its resource map has no words.
        if (i == 2) {
            EXPECT_EQ(row.maxCpus, 0);
            EXPECT_EQ(row.maxMem, 0);
            EXPECT_EQ(row.maxSwap, 0);
            EXPECT_EQ(row.maxTmp, 0);
            EXPECT_EQ(row.nDisks, 0);
            EXPECT_EQ(row.nRInt, 0);
        } else {
            EXPECT_EQ(row.maxCpus, 4);
            EXPECT_EQ(row.maxMem, 4096);
            // One word of the map covers 32 resources, and the division plus one leaves at least
            // one word.
            EXPECT_EQ(row.nRInt, allInfo.nRes / 32 + 1);
            EXPECT_EQ(row.resBitMaps[0], hosts[i]->resBitMaps[0]);
        }
    }
    // A requirement naming an unknown resource; one that fails on the own
    // host.
    reply = ask(request(OP_HOST_INFO, 42, decision(SCOPE_ANY, 0, 1, "nosuch", {names[0]})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(replyCode(*reply), REPLY_UNKNOWN_RESOURCE);
    reply = ask(request(OP_HOST_INFO, 43, decision(SCOPE_ANY, 0, 1, "1/0 > 1", {names[0]})));
    ASSERT_TRUE(reply);
    // The names in this requirement are fine, but the division by zero fails when the expression
    // is evaluated, so the code differs from that of an unknown resource.
    EXPECT_EQ(replyCode(*reply), REPLY_BAD_RESREQ);
}
