// The names and clusters of a request, the short table for older peers
// and the replies of the information handlers, on the example cluster's
// model read in-process: "demo" (the own cluster, hosts voqhost (this
// machine), hostb, hostc) and the remote cluster "far", to which a host
// "farnode" is given here.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/channel.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/index.h"
#include "voq/info.h"
#include "voq/misc.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// The two status bits that validHosts writes as its answer. The tests mask with them to tell the
// answer from the rest of the status word, which is input and must come through unchanged.
const uint32_t kMarks = CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS;

// Builds the model in process globals from the example configuration, so the state is reset both
// before and after a test. A failed ASSERT in SetUp makes gtest skip the test body but still run
// TearDown.
class InfoModel : public ::testing::Test {
protected:
    TempDir dir;
    clusterNode *own = nullptr;
    clusterNode *far = nullptr;
    std::string me;

    void SetUp() override
    {
        voqResetState();
        kz_openlog("info_test", nullptr, 1, "LOG_ERR");
        writeExampleConfig(dir.path, dir.path);
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        // The steps build on one another: parameters first, then the shared configuration with the
        // resources and the own cluster's name, then that cluster's hosts, and last the resource
        // classes. The pointers own, far and me are taken only when this is done.
        ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        initBuiltinIndexParams();
        ASSERT_EQ(readShared(), 0);
        reCheckRes();
        setMyClusterName();
        ASSERT_EQ(readCluster(1), 0);
        ASSERT_EQ(reCheckClass(), 0);
        own = myClusterPtr;
        far = findCluster(targetClusterList, "far");
        ASSERT_NE(far, nullptr);
        // A new cluster goes to the head of the list, so the list is now far, demo. The order
        // tests further down count on this.
        ASSERT_EQ(own->next, nullptr) << "far, created last, heads the list";
        me = myHostPtr->hostName;

        // Gives far a host, so that a name in a request can lead to the remote cluster through a
        // host as well as through the cluster's own name.
        hostNode *remote = initHostNode();
        ASSERT_NE(remote, nullptr);
        remote->hostName = strdup("farnode");
        far->hostList = remote;
    }

    void TearDown() override
    {
        voqResetState();
        unsetenv("QMX_ENVDIR");
    }
};

}  // namespace

// Each case replaces far's whole status, runs validHosts on a list of names whose first entry is
// the requester, and compares the return value, the marks on both clusters and the named flag.
TEST_F(InfoModel, ValidHostsMarksForEachRule)
{
    // CLUS_STAT_UNAVAIL is part of the base, yet many cases expect marks on far: being unavailable
    // does not keep a cluster from being chosen. Losing CLUS_STAT_CONFIGURED does, as the two "not
    // configured" cases show.
    const uint32_t base = CLUS_STAT_UNAVAIL | CLUS_STAT_CONFIGURED;
    const uint32_t both = CLUS_STAT_RECV_FROM | CLUS_STAT_SEND_TO;
    // A placeholder, because the real host name is known only at run time. The loop recognises it
    // by its address, not by its text, so the cases must use this very variable.
    const char *ME = "{me}";
    struct Case {
        const char *what;
        std::vector<const char *> names;   // ME: the requester, this machine
        uint32_t farStatus;
        int options;
        // A result of 0 does not mean that the marks are clear. With {ME, "far"} and sending asked
        // but not accepted, far keeps both marks; with an unknown requester alone, the default
        // marks are already set when the name fails.
        int result;
        // Both marks stand for a cluster taken as a whole, CLUS_STAT_ELIGIBLE alone for one
        // reached through a host: {ME, "far"} gives far both, {ME, "farnode"} only the first. The
        // own cluster gets no mark in either case, since the names after the requester's replace
        // the defaults.
        uint32_t farMarks, ownMarks;
        // Expected flag: 1 when a name after the requester's is that of a cluster, 0 when the
        // names are hosts or are unknown. It is 1 even where the request is then refused for its
        // direction.
        int named;
    } cases[] = {
        // The requester alone: defaults from each cluster's status.
        {"equivalent cluster", {ME}, base | CLUS_STAT_EQUIV | both, 0, 1, kMarks, CLUS_STAT_ELIGIBLE, 0},
        {"not equivalent", {ME}, base | both, 0, 1, 0, CLUS_STAT_ELIGIBLE, 0},
        {"equivalent, own cluster only", {ME}, base | CLUS_STAT_EQUIV | both, DECISION_OPT_LOCAL_CLUSTER, 1, 0,
         CLUS_STAT_ELIGIBLE, 0},
        // Receiving asked: the own cluster accepts work from itself, so it
        // gets both marks by the third rule.
        {"equivalent, receiving asked, not accepted", {ME}, base | CLUS_STAT_EQUIV | CLUS_STAT_SEND_TO,
         DECISION_OPT_RECV_FROM, 1, 0, kMarks, 0},
        {"equivalent, receiving asked and accepted", {ME}, base | CLUS_STAT_EQUIV | CLUS_STAT_RECV_FROM,
         DECISION_OPT_RECV_FROM, 1, kMarks, kMarks, 0},
        {"equivalent, sending asked, not accepted", {ME}, base | CLUS_STAT_EQUIV | CLUS_STAT_RECV_FROM,
         DECISION_OPT_SEND_TO, 1, 0, CLUS_STAT_ELIGIBLE, 0},
        {"equivalent, sending asked and accepted", {ME}, base | CLUS_STAT_EQUIV | CLUS_STAT_SEND_TO,
         DECISION_OPT_SEND_TO, 1, kMarks, CLUS_STAT_ELIGIBLE, 0},
        // All clusters: the own one too gets both marks.
        {"all clusters", {ME}, base, DECISION_OPT_ALL_CLUSTERS, 1, kMarks, kMarks, 0},
        {"all clusters, sending, not accepted", {ME}, base | CLUS_STAT_RECV_FROM,
         DECISION_OPT_ALL_CLUSTERS | DECISION_OPT_SEND_TO, 1, 0, kMarks, 0},
        {"receiving from a non-equivalent cluster", {ME}, base | CLUS_STAT_RECV_FROM, DECISION_OPT_RECV_FROM, 1,
         kMarks, kMarks, 0},
        {"equivalent, all clusters overrides own only", {ME}, base | CLUS_STAT_EQUIV,
         DECISION_OPT_LOCAL_CLUSTER | DECISION_OPT_ALL_CLUSTERS, 1, kMarks, kMarks, 0},
        // No names at all: defaults only, the own cluster not marked.
        {"no names", {}, base | CLUS_STAT_EQUIV | both, 0, 1, kMarks, 0, 0},
        // Names after the requester's.
        {"a cluster's name", {ME, "far"}, base | CLUS_STAT_EQUIV | both, 0, 1, kMarks, 0, 1},
        {"a host of that cluster", {ME, "farnode"}, base | CLUS_STAT_EQUIV | both, 0, 1, CLUS_STAT_ELIGIBLE, 0, 0},
        {"a host of the own cluster", {ME, "hostb"}, base | both, 0, 1, 0, CLUS_STAT_ELIGIBLE, 0},
        {"the own cluster's name", {ME, "demo"}, base | both, 0, 1, 0, kMarks, 1},
        {"the own host again", {ME, ME}, base | both, 0, 1, 0, CLUS_STAT_ELIGIBLE, 0},
        {"sending to a cluster that does not accept it", {ME, "far"}, base | CLUS_STAT_RECV_FROM,
         DECISION_OPT_SEND_TO, 0, kMarks, 0, 1},
        {"receiving from a cluster that does not give it", {ME, "farnode"}, base | CLUS_STAT_SEND_TO,
         DECISION_OPT_RECV_FROM, 0, CLUS_STAT_ELIGIBLE, 0, 0},
        {"an unknown name", {ME, "nowhere"}, base | both, 0, 0, 0, 0, 0},
        {"an unknown requester", {"nowhere"}, base | CLUS_STAT_EQUIV | both, 0, 0, kMarks, CLUS_STAT_ELIGIBLE, 0},
        {"a cluster not configured", {ME, "far"}, CLUS_STAT_UNAVAIL | both, 0, 0, 0, 0, 0},
        {"a host of a cluster not configured", {ME, "farnode"}, CLUS_STAT_UNAVAIL | both, 0, 0, 0, 0, 0},
        // The marks of an earlier request do not survive.
        {"earlier marks cleared", {ME, "hostb"}, base | both | kMarks, 0, 1, 0, CLUS_STAT_ELIGIBLE, 0},
    };
    for (const Case &c : cases) {
        far->status = c.farStatus;
        // Sets the marks beforehand, so that a case expecting none on the own cluster shows that
        // validHosts cleared them.
        own->status |= kMarks;
        std::vector<std::string> texts;
        for (const char *n : c.names)
            texts.push_back(n == ME ? me : n);
        // The pointers are taken in a second pass, when texts has stopped growing. Taken during
        // the first pass they could dangle, because a growing vector moves its strings and a short
        // string keeps its characters inside the object.
        std::vector<char *> names;
        for (std::string &t : texts)
            names.push_back(t.data());
        // A value that no case expects, so the test also fails if validHosts leaves the flag
        // unwritten where 0 is due.
        char named = 7;
        int result = validHosts(names.data(), (int)names.size(), &named, c.options);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(far->status & kMarks, c.farMarks) << c.what;
        EXPECT_EQ(own->status & kMarks, c.ownMarks) << c.what;
        EXPECT_EQ(named, c.named) << c.what;
        // Nothing but the two marks changes.
        EXPECT_EQ(far->status & ~kMarks, c.farStatus & ~kMarks) << c.what;
    }
}

// Shows that the reply's order comes from the cluster list and not from the request, that a
// repeated name yields one entry, and that the own cluster is moved to the front when it is among
// those chosen.
TEST_F(InfoModel, EligibleClustersOwnFirstInListOrder)
{
    // A third cluster at the head of the list: other, far, demo.
    char servers[] = "hostb";
    clusterNode *other = addCluster("other", servers);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(targetClusterList, other);
    far->status |= CLUS_STAT_CONFIGURED;
    struct Case {
        const char *what;
        std::vector<const char *> names;
        uint32_t farConfigured;
        // With the list other, far, demo and no names, exchanging the first entry with demo gives
        // demo, far, other. Without demo nothing moves: the request {far, other} comes back in
        // list order as other, far.
        std::vector<const char *> expected;
    } cases[] = {
        // The own cluster swaps with the first: far keeps its place.
        {"all configured", {}, CLUS_STAT_CONFIGURED, {"demo", "far", "other"}},
        {"named in any order", {"demo", "far"}, CLUS_STAT_CONFIGURED, {"demo", "far"}},
        {"own cluster listed after another", {"far", "demo"}, CLUS_STAT_CONFIGURED, {"demo", "far"}},
        {"without the own cluster", {"far", "other"}, CLUS_STAT_CONFIGURED, {"other", "far"}},
        {"named twice", {"far", "far"}, CLUS_STAT_CONFIGURED, {"far"}},
        {"names of no cluster", {"nowhere", "farnode", ""}, CLUS_STAT_CONFIGURED, {}},
        {"names compare exactly", {"Far", "demo "}, CLUS_STAT_CONFIGURED, {}},
        {"a cluster not configured", {}, 0, {"demo", "other"}},
        {"a cluster not configured, named", {"far"}, 0, {}},
    };
    for (const Case &c : cases) {
        // Changes the one bit under test and keeps the rest of far's status from case to case.
        far->status = (far->status & ~CLUS_STAT_CONFIGURED) | c.farConfigured;
        std::vector<std::string> texts(c.names.begin(), c.names.end());
        std::vector<char *> names;
        for (std::string &t : texts)
            names.push_back(t.data());
        clusterInfoReq req = {};
        // A size of zero asks for the configured clusters without naming them; this is how the
        // cases with an empty name list work.
        req.listSize = (int)names.size();
        req.clusterNames = names.data();
        int count = -1;
        clusterNode **got = getEligibleClusters(&req, &count);
        std::vector<std::string> order;
        for (int i = 0; i < count; i++)
            order.push_back(got[i]->clName);
        EXPECT_EQ(order, std::vector<std::string>(c.expected.begin(), c.expected.end())) << c.what;
    }
}

TEST_F(InfoModel, ShortInfoForVersionCutsTypesModelsAndResources)
{
    // A table beyond every cut: 40 resources, 30 types, 40 models.
    shortKzInfo saved = shortInfo;
    // One pool of 110 names: 0 to 39 serve as resources, 40 to 69 as types and 70 to 109 as
    // models. It is complete before pointers into it are taken and must not grow afterwards.
    std::vector<std::string> names;
    for (int i = 0; i < 110; i++)
        names.push_back("n" + std::to_string(i));
    std::vector<char *> resNames;
    for (int i = 0; i < 40; i++)
        resNames.push_back(names[i].data());
    shortInfo.nRes = 40;
    shortInfo.resName = resNames.data();
    shortInfo.nTypes = 30;
    for (int i = 0; i < 30; i++)
        shortInfo.hostTypes[i] = names[40 + i].data();
    shortInfo.nModels = 40;
    for (int i = 0; i < 40; i++) {
        shortInfo.hostModels[i] = names[70 + i].data();
        // Factor i is i + 1, so the last model that survives the cut to 30, index 29, must carry
        // 30.0.
        shortInfo.cpuFactor[i] = 1.0f + i;
    }

    // The cuts come at two versions: below 6 the table is limited to 25 types and 30 models, below
    // 4 also to 32 resources. From 6 on the caller gets the shared table itself, not a reduced
    // one.
    struct Case {
        int version;
        bool itself;
        int nRes, nTypes, nModels;
    } cases[] = {
        {7, true, 40, 30, 40}, {6, true, 40, 30, 40}, {5, false, 40, 25, 30},
        {4, false, 40, 25, 30}, {3, false, 32, 25, 30}, {2, false, 32, 25, 30},
    };
    for (const Case &c : cases) {
        QMXHeader hdr = {};
        hdr.version = (uint8_t)c.version;
        shortKzInfo *got = shortInfoForVersion(&hdr);
        EXPECT_EQ(got == &shortInfo, c.itself) << c.version;
        EXPECT_EQ(got->nRes, c.nRes) << c.version;
        EXPECT_EQ(got->nTypes, c.nTypes) << c.version;
        EXPECT_EQ(got->nModels, c.nModels) << c.version;
        // The names are shared, not copied, and the factors kept in order.
        EXPECT_EQ(got->resName, shortInfo.resName) << c.version;
        // Indexes 24 and 29 are the last entries left after the cuts to 25 types and 30 models.
        // EXPECT_EQ on char pointers compares addresses, which is what shows that the names are
        // shared.
        EXPECT_EQ(got->hostTypes[24], shortInfo.hostTypes[24]) << c.version;
        EXPECT_EQ(got->hostModels[29], shortInfo.hostModels[29]) << c.version;
        EXPECT_EQ(got->cpuFactor[29], 30.0f) << c.version;
    }
    // A call for an older peer leaves the table itself alone.
    EXPECT_EQ(shortInfo.nTypes, 30);
    EXPECT_EQ(shortInfo.nRes, 40);
    // The global table points into this function's local vectors, so it must be restored before
    // they go out of scope. That is why the checks above are EXPECT and not ASSERT, which would
    // return early and skip this line.
    shortInfo = saved;
}

namespace {

// The handlers called in-process: a service channel on loopback, a peer
// socket that gets the replies, and a stream channel whose other end the
// test reads.
class InfoReplies : public InfoModel {
protected:
    UdpPeer peer;
    struct sockaddr_in peerAddr = {};
    int streamChan = -1;
    int streamEnd = -1;

    void SetUp() override
    {
        // The base fixture comes first, because own and myHostPtr, used at the end of this
        // function, are set there.
        InfoModel::SetUp();
        kz_openlog("info_test", nullptr, 1, "LOG_WARNING");
        ASSERT_EQ(chanInit_(), 0);
        voqSock = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
        ASSERT_GE(voqSock, 0);
        socklen_t len = sizeof peerAddr;
        // Asks the system for the address the peer socket is bound to; the handlers are given it
        // as the sender of the request and reply to it.
        getsockname(peer.fd, (sockaddr *)&peerAddr, &len);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        streamEnd = pair[1];
        // The channel takes over pair[0], so TearDown closes that end through chanClose_ and
        // closes only streamEnd itself. Unbuffered matters because call() looks for the reply as
        // soon as the handler returns, without running a channel loop.
        streamChan = chanOpenSock_(pair[0], CHAN_OPT_UNBUFFERED);
        ASSERT_GE(streamChan, 0);
        // Makes this process the known master of its cluster, so that clusInfoReq answers itself
        // instead of pointing to another host.
        masterMe = 1;
        own->masterKnown = 1;
        own->masterPtr = myHostPtr;
    }
    void TearDown() override
    {
        chanClose_(streamChan);
        close(streamEnd);
        chanClose_(voqSock);
        InfoModel::TearDown();
    }

    // Calls 'handler' on 'body' as a request of 'version'; the reply the
    // peer gets (or what the stream's other end reads, for chan >= 0).
    std::string call(requestHandler handler, const std::string &body, int version = 7, int chan = -1)
    {
        QMXHeader hdr = {};
        hdr.refCode = 42;
        hdr.version = (uint8_t)version;
        // A modifiable copy, since xdrmem_create takes a non-const pointer. An empty body gives a
        // stream of length zero, on which the first decode fails.
        std::string bytes = body;
        XDR xdrs;
        xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
        handler(&xdrs, &peerAddr, &hdr, myHostPtr, chan);
        xdr_destroy(&xdrs);
        // With no reply the result is an empty string, which codeOf turns into -1, so a silent
        // handler shows up as a wrong code.
        if (chan < 0)
            return peer.recv(2000).value_or("");
        std::string out;
        char buf[65536];
        struct pollfd p = {streamEnd, POLLIN, 0};
        // A timeout of zero collects what the handler has already written and stops once nothing
        // is waiting; the reply may take several reads.
        while (poll(&p, 1, 0) == 1) {
            ssize_t n = read(streamEnd, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }
};

// The reply code is the first two bytes of the 16-byte header, high byte first, read as a signed
// 16-bit number: 0x00 0x2A gives 42. A reply shorter than a header gives -1.
int codeOf(const std::string &reply)
{
    return reply.size() >= 16 ? (int16_t)((uint8_t)reply[0] << 8 | (uint8_t)reply[1]) : -1;
}

// The body length is held in bytes 8 to 11 of the header in network order. A reply shorter than a
// header gives 0.
uint32_t lengthOf(const std::string &reply)
{
    return reply.size() >= 16 ? ntohl(*(const uint32_t *)(reply.data() + 8)) : 0;
}

// Decodes what follows the 16-byte header. The reply must be at least that long, so callers check
// codeOf first. The record is read by the rules of version 7, whatever version the request had.
template <typename T>
bool decodeBody(const std::string &reply, T *record, bool_t (*fn)(XDR *, T *, QMXHeader *))
{
    Bytes body(reply.begin() + 16, reply.end());
    QMXHeader hdr = {};
    hdr.version = 7;
    return decodeWith(body, [&](XDR *x) { return fn(x, record, &hdr); });
}

}  // namespace

TEST_F(InfoReplies, RowsOfClustersWithAndWithoutTheirInformation)
{
    // far's information has arrived from its master, as the exchange
    // between masters leaves it.
    far->status = CLUS_STAT_UNAVAIL | CLUS_STAT_CONFIGURED | CLUS_STAT_INFO | CLUS_STAT_RECV_FROM;
    far->masterName = strdup("farmaster");
    far->managerName = strdup("farboss");
    far->managerId = 2000;
    far->numServers = 5;
    far->numClients = 2;
    // The top bit is set on purpose: the row's field is compared after a cast to unsigned, which
    // shows that the full 32-bit word gets through.
    far->resClass = 0x80000001u;
    far->typeClass = 0x2;
    far->modelClass = 0x4;
    far->numIndx = 12;
    far->numUserIndx = 1;
    far->userIndexClass = 7;
    far->nAdmins = 2;
    far->adminIds = static_cast<int *>(calloc(2, sizeof(int)));
    far->adminIds[0] = 2000;
    far->adminIds[1] = 2001;
    far->adminNames = static_cast<char **>(calloc(3, sizeof(char *)));
    far->adminNames[0] = strdup("farboss");
    far->adminNames[1] = strdup("deputy");
    ASSERT_NE(far->resBitMaps, nullptr);
    far->resBitMaps[0] = 0x6;
    char servers[] = "hostb";
    ASSERT_NE(addCluster("other", servers), nullptr);   // configured, nothing known

    // The request names no clusters, so the three configured ones come back. The list is other,
    // far, demo, and moving the own cluster to the front makes the rows demo, far, other.
    std::string body = xdrString("") + be32(0) + be32(0);
    std::string reply = call(clusInfoReq, body);
    ASSERT_EQ(codeOf(reply), REPLY_OK);
    clusterInfoReply info;
    ASSERT_TRUE(decodeBody(reply, &info, xdr_clusterInfoReply));
    // An ASSERT, because the checks below index the rows directly.
    ASSERT_EQ(info.nClus, 3);
    EXPECT_STREQ(info.clusterMatrix[0].clName, "demo");
    EXPECT_STREQ(info.clusterMatrix[0].masterName, me.c_str());
    EXPECT_EQ(info.clusterMatrix[0].nRes, allInfo.nRes);

    const shortCInfo &row = info.clusterMatrix[1];
    EXPECT_STREQ(row.clName, "far");
    // CLUS_STAT_UNAVAIL is still set in far's status, yet the row says CINFO_OK, since its
    // information has arrived. The row for other, about which nothing is known, says
    // CINFO_UNAVAIL. The receiving direction is carried over.
    EXPECT_EQ(row.status, CINFO_OK | CINFO_RECV_FROM);
    EXPECT_STREQ(row.masterName, "farmaster");
    EXPECT_STREQ(row.managerName, "farboss");
    EXPECT_EQ(row.managerId, 2000);
    EXPECT_EQ(row.numServers, 5);
    EXPECT_EQ(row.numClients, 2);
    EXPECT_EQ((uint32_t)row.resClass, 0x80000001u);
    EXPECT_EQ(row.typeClass, 0x2);
    EXPECT_EQ(row.modelClass, 0x4);
    EXPECT_EQ(row.numIndx, 12);
    EXPECT_EQ(row.numUserIndx, 1);
    // The user index class, 7 here, travels in the field reserved2.
    EXPECT_EQ(row.reserved2, 7);
    ASSERT_EQ(row.nAdmins, 2);
    EXPECT_STREQ(row.adminNames[1], "deputy");
    EXPECT_EQ(row.adminIds[1], 2001);
    // The resource count is the one of the local table, not something far supplied; it tells how
    // many resources the bit words cover.
    EXPECT_EQ(row.nRes, allInfo.nRes);
    EXPECT_EQ(row.resBitMaps[0], 0x6);

    const shortCInfo &unknown = info.clusterMatrix[2];
    EXPECT_STREQ(unknown.clName, "other");
    EXPECT_EQ(unknown.status, CINFO_UNAVAIL);
    EXPECT_EQ(unknown.nAdmins, 0);
    EXPECT_STREQ(unknown.managerName, "");

    // A version-3 asker: no bit words, the rest as before.
    reply = call(clusInfoReq, body, 3);
    ASSERT_EQ(codeOf(reply), REPLY_OK);
    ASSERT_TRUE(decodeBody(reply, &info, xdr_clusterInfoReply));
    EXPECT_EQ(info.clusterMatrix[1].nRes, 0);
    EXPECT_EQ(info.clusterMatrix[1].nAdmins, 2);

    // A slave answers with the master's address before reading the body.
    masterMe = 0;
    own->masterPtr = findHost("hostb");
    reply = call(clusInfoReq, "");
    EXPECT_EQ(codeOf(reply), REPLY_WRONG_MASTER);
    // masterPtr still points to hostb, so this flag alone turns the redirect into "master
    // unknown". That reply is compared whole: a bare header carrying the request's reference code
    // 42.
    own->masterKnown = 0;
    reply = call(clusInfoReq, "");
    EXPECT_EQ(reply, header(REPLY_MASTER_UNKNOWN, 42));
}

TEST_F(InfoReplies, ConfigurationReplyGrowsPastItsFirstBuffer)
{
    // 128 types and 128 models with long names: well beyond 8192 bytes.
    for (int i = allInfo.nTypes; i < MAX_HOST_TYPES; i++)
        snprintf(allInfo.hostTypes[i], MAXKZNAMELEN, "TYPE%035d", i);
    // The count is raised after the loop, which starts from the old count and so keeps the types
    // read from the configuration.
    allInfo.nTypes = MAX_HOST_TYPES;
    for (int i = allInfo.nModels; i < MAX_HOST_MODELS; i++) {
        snprintf(allInfo.hostModels[i], MAXKZNAMELEN, "MODEL%034d", i);
        allInfo.cpuFactor[i] = 1.0f + i;
    }
    allInfo.nModels = MAX_HOST_MODELS;

    // The same reply is checked over both transports, a negative channel standing for the datagram
    // path.
    for (int chan : {-1, streamChan}) {
        SCOPED_TRACE(chan < 0 ? "datagram" : "stream");
        std::string reply = call(infoReq, "", 7, chan);
        ASSERT_EQ(codeOf(reply), REPLY_OK);
        // A 39-character name takes 44 bytes in XDR: 4 for the length and 40 for the text padded
        // to a multiple of four. Two tables of 128 such names come to 11264 bytes; the other
        // fields more than make up for the few shorter names.
        EXPECT_GT(reply.size(), 16u + 2 * 128 * 44);
        // The length counts the body, by datagram too.
        EXPECT_EQ(lengthOf(reply), reply.size() - 16);
        kzInfo back;
        // XDR decoding allocates memory where it finds a null pointer and writes through one that
        // is not null, so the record must start out zeroed.
        memset(&back, 0, sizeof back);
        ASSERT_TRUE(decodeBody(reply, &back, xdr_kzInfo));
        EXPECT_EQ(back.nRes, allInfo.nRes);
        EXPECT_STREQ(back.resTable[allInfo.nRes - 1].name, allInfo.resTable[allInfo.nRes - 1].name);
        EXPECT_EQ(back.nModels, MAX_HOST_MODELS);
        EXPECT_STREQ(back.hostModels[127], allInfo.hostModels[127]);
        EXPECT_EQ(back.cpuFactor[127], 128.0f);
        EXPECT_STREQ(back.hostTypes[127], allInfo.hostTypes[127]);
        EXPECT_EQ(back.numIndx, allInfo.numIndx);
    }
}

// Separates a name that cannot be decoded from one that is merely not found. 39 characters still
// decode and are looked up, 40 are refused, and a length word of 8 followed by two bytes fails as
// cut short.
TEST_F(InfoReplies, CpuFactorNameBounds)
{
    // The example's models: PC 1.0 and FAST 2.5.
    struct Case {
        const char *what;
        std::string body;
        int code;
    } cases[] = {
        {"known", xdrString("FAST"), REPLY_OK},
        {"unknown", xdrString("SLOW"), REPLY_UNKNOWN_MODEL},
        {"empty", xdrString(""), REPLY_UNKNOWN_MODEL},
        {"39 characters", xdrString(std::string(39, 'M')), REPLY_UNKNOWN_MODEL},
        {"40 characters", xdrString(std::string(40, 'M')), REPLY_BAD_ARGUMENT},
        {"no body", "", REPLY_BAD_ARGUMENT},
        {"cut", be32(8) + "FA", REPLY_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        // The capture starts before the call and is finished before it is searched, so it belongs
        // to this one case.
        LogCapture log;
        std::string reply = call(cpufReq, c.body);
        log.finish();
        EXPECT_EQ(codeOf(reply), c.code) << c.what;
        // A success carries the 16-byte header and one 4-byte XDR float; a failure is the header
        // alone.
        EXPECT_EQ(reply.size(), c.code == REPLY_OK ? 20u : 16u) << c.what;
        // Checked in both directions: the message must appear when decoding fails and must be
        // absent when the model is just unknown.
        EXPECT_EQ(log.has("cpufReq: xdr_string() failed."), c.code == REPLY_BAD_ARGUMENT) << c.what;
    }
}
