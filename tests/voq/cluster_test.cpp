// The stream side in-process, on a cluster model read from files: the own
// cluster "gen" (this machine host0, node0001, node0002 as servers,
// cli0001 a client) and a remote cluster "far" whose channel is a socket
// pair the test holds the other end of.  Far's master sent its record
// earlier: its short table (types SPARC, LINUX; model FAST; resources
// sparc, linux) and its index names (licx before scratch, the other way
// round from gen) are set up as the record leaves them.  The clock is the
// test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cluster_model.h"
#include "lib/channel.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "voq/cluster.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/loop.h"
#include "voq/misc.h"
#include "voq/xdr.h"

using namespace testutil;

namespace {

time_t clockNow = 1000000;
time_t testClock(time_t *out)
{
    if (out)
        *out = clockNow;
    return clockNow;
}

std::string f32(float v)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return be32(bits);
}

// The 16-bit code of a value as the load vectors carry it.
uint32_t code16(float v)
{
    return packLoad16(v);
}

std::string decision(int scope, int options, int numHosts, const std::string &resReq,
                     const std::vector<std::string> &names)
{
    std::string body = be32((uint32_t)scope) + be32((uint32_t)options) + xdrString(" ") + be32((uint32_t)numHosts) +
                       xdrString(resReq) + be32((uint32_t)names.size());
    for (const std::string &n : names)
        body += xdrString(n);
    return body;
}

int opCodeOf(const std::string &msg)
{
    return msg.size() >= 16 ? (int16_t)((uint8_t)msg[0] << 8 | (uint8_t)msg[1]) : -1;
}

void buildModel(const std::string &dir)
{
    std::string me = clustermodel::hostName(0);
    fixtures::writeText(dir + "/hosts", "127.0.0.1 " + me + "\n127.2.0.2 node0001\n127.2.0.3 node0002\n"
                                        "127.2.0.4 cli0001\n127.3.0.1 farmaster\n");
    fixtures::writeText(dir + "/qmx.conf", "QMX_CONFDIR=" + dir + "\nQMX_SERVERDIR=" + dir + "\n");
    fixtures::writeText(dir + "/qmx.shared",
                        "Begin Cluster\nCLUSTERNAME SERVERS\ngen (" + me + ")\nfar (farmaster)\nEnd Cluster\n"
                        "Begin HostType\nTYPENAME\nLINUX\nSOLARIS\nEnd HostType\n"
                        "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.0\nEnd HostModel\n"
                        "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                        "linux Boolean () () (Linux host)\n"
                        "scratch Numeric 30 Y (scratch space)\n"
                        "licx Numeric 30 N (licenses)\n"
                        "End Resource\n");
    fixtures::writeText(dir + "/qmx.cluster.gen",
                        "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                        "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                            me + " PC LINUX 1 (linux)\nnode0001 FAST LINUX 1 (linux)\nnode0002 PC SOLARIS 1 ()\n"
                                 "cli0001 PC LINUX 0 ()\n"
                                 "End Host\n"
                                 "Begin RemoteClusters\nCLUSTERNAME EQUIV\nfar Y\nEnd RemoteClusters\n");
    voqResetState();
    fixtures::readClusterModel(dir);
    extendIndexParams(allInfo.numIndx);
    initParse(&allInfo);
    tclKzInfo *info = getTclKzInfo();
    if (!info || initTcl(info) < 0)
        exit(1);
    fixtures::becomeMaster();
}

class StreamSide : public ::testing::Test {
protected:
    TempDir dir;
    clusterNode *far = nullptr;
    int farChan = -1, farPeer = -1;
    std::vector<int> peers;
    LogCapture *log = nullptr;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        chanResetTable_();
        buildModel(dir.path);
        kzSys.time = testClock;
        clockNow = 1000000;
        far = findCluster(targetClusterList, "far");
        ASSERT_NE(far, nullptr);
        ASSERT_EQ(allInfo.numIndx, 13);
        ASSERT_EQ(validLoadIndex("scratch"), 11);
        ASSERT_EQ(validLoadIndex("licx"), 12);
        farChan = pairedChannel(&farPeer);
        linkFar();
        kz_openlog("cluster_test", nullptr, 1, "LOG_DEBUG3");
        log = new LogCapture;
    }
    void TearDown() override
    {
        delete log;
        for (int chfd = 0; chfd < chanIndex && chfd < VOQ_MAP_SLOTS; chfd++)
            if (clientMap[chfd] || clusterMap[chfd])
                dropChannel(chfd);
        for (int fd : peers)
            if (fd >= 0)
                close(fd);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        chanResetTable_();
        voqResetState();
    }

    // A buffered channel on one end of a socket pair; the test keeps the
    // other end.
    int pairedChannel(int *peer)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        *peer = sv[1];
        peers.push_back(sv[1]);
        return chanOpenSock_(sv[0], CHAN_OPT_NONBLOCK);
    }

    // Far as its record leaves it: connected, informed, its tables.
    void linkFar()
    {
        clusterMap[farChan] = far;
        far->chan = farChan;
        far->masterKnown = 1;
        far->status |= CLUS_STAT_CONNECTED | CLUS_STAT_INFO;
        far->numIndx = 13;
        far->numUserIndx = 2;
        const char *names[] = {"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem", "licx", "scratch"};
        far->indexNames = static_cast<char **>(calloc(14, sizeof(char *)));
        for (int i = 0; i < 13; i++)
            far->indexNames[i] = strdup(names[i]);
        far->nRes = 2;
        shortKzInfo table = {};
        static char sparc[] = "sparc", linux_[] = "linux", typeSparc[] = "SPARC", typeLinux[] = "LINUX", fast[] = "FAST";
        char *resNames[] = {sparc, linux_};
        table.nRes = 2;
        table.resName = resNames;
        table.nTypes = 2;
        table.hostTypes[0] = typeSparc;
        table.hostTypes[1] = typeLinux;
        table.nModels = 1;
        table.hostModels[0] = fast;
        table.cpuFactor[0] = 2.0f;
        far->peerShortInfo = shortKzInfoDup(&table);
    }

    // Passes of the select loop and the stream side until 'done' holds.
    bool pump(const std::function<bool()> &done, int passes = 50)
    {
        for (int i = 0; i < passes; i++) {
            chanMasks mine, result;
            FD_ZERO(&mine.rmask);
            struct timeval tv = {0, 20000};
            if (chanSelect_(&mine, &result, &tv) > 0)
                clusterIO(&result);
            streamTimeouts();
            if (done())
                return true;
        }
        return false;
    }

    // One whole message from the test's end of a pair, within the passes.
    std::optional<std::string> readFrom(int peer)
    {
        std::string got;
        auto complete = [&] {
            char buf[65536];
            ssize_t n;
            while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.append(buf, n);
            if (got.size() < 16)
                return false;
            uint32_t length = (uint32_t)(uint8_t)got[8] << 24 | (uint32_t)(uint8_t)got[9] << 16 |
                              (uint32_t)(uint8_t)got[10] << 8 | (uint32_t)(uint8_t)got[11];
            return got.size() >= 16 + length;
        };
        if (!pump(complete))
            return std::nullopt;
        return got;
    }

    void deliver(int peer, const std::string &bytes)
    {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }

    hostNode *farHost(const char *name)
    {
        return findHostbyExactName(far->hostList, name) ? findHostbyExactName(far->hostList, name)
                                                        : findHostbyExactName(far->clientList, name);
    }
};

// The rows of far's host list: farhost1, a LINUX host of model FAST with
// the resources sparc and linux, thresholds licx 3 and scratch 7;
// farhost2, a SPARC host of a model beyond far's table, with no static
// information; cli0001, a client of both clusters.
std::string farHostList()
{
    auto row = [](const std::string &name, int type, int model, int cpus, int mem, float licx, float scratch,
                  int flags, int resWord) {
        std::string r = xdrString(name) + be32((uint32_t)(type << 16 | model)) + be32((uint32_t)(mem << 16 | cpus)) +
                        be32((uint32_t)resWord);
        for (int i = 0; i < 11; i++)
            r += f32(1.5f + i);
        r += f32(licx) + f32(scratch);
        r += be32((uint32_t)flags) + be32(0) + be32(2) + be32(4096) + be32(1000);
        return r + be32(1) + be32((uint32_t)resWord) + be32(0);
    };
    std::string body = be32(3) + row("farhost1", 1, 0, 4, 8192, 3.0f, 7.0f, HI_FLAG_SERVER | 0 << 16, 0x3) +
                       row("farhost2", 0, 5, 0, 0, 4.0f, 8.0f, HI_FLAG_SERVER | 1 << 16, 0x1) +
                       row("cli0001", 1, 0, 1, 512, 0.0f, 0.0f, 0 << 16, 0);
    return header(OP_HINFO_REPLY, 0, 7, (uint32_t)body.size()) + body;
}

// One entry of a load list of far's 13 indices: the first eleven values
// packed in pairs, then licx and scratch as floats, then the status words.
std::string farLoadEntry(int hostNo, float base, float licx, float scratch, int status0, int busy)
{
    std::string e = be32((uint32_t)hostNo);
    for (int k = 0; k < 5; k++)
        e += be32(code16(base + 2 * k) << 16 | code16(base + 2 * k + 1));
    e += be32(code16(base + 10) << 16 | code16(licx));
    e += f32(licx) + f32(scratch);
    return e + be32((uint32_t)status0) + be32((uint32_t)busy);
}

}  // namespace

// The own hosts on the wire, byte for byte: a 202 row and a 204 entry.
TEST_F(StreamSide, OwnHostsOnTheWire)
{
    hostNode *node = findHostbyExactName(myClusterPtr->hostList, "node0001");
    ASSERT_NE(node, nullptr);
    clustermodel::setHost(node, 2, 0.5f, 2048);
    node->busyThreshold[11] = 7.0f;
    node->busyThreshold[12] = 3.0f;
    node->status[1] = 1 << 12;   // busy on licx
    uint32_t mask = 1u << far->clusterNo;
    // Only node0001 is still to be sent.
    for (hostNode *list : {myClusterPtr->hostList, myClusterPtr->clientList})
        for (hostNode *h = list; h; h = h->next)
            if (h != node)
                h->hinfoSentMask = h->linfoSentMask = mask;

    struct Case {
        int request;
        std::string expected;
    } cases[2];
    std::string row = xdrString("node0001") + be32(0 << 16 | 1) + be32(2048u << 16 | 2) + be32(node->resClass);
    for (int i = 0; i < 13; i++)
        row += f32(node->busyThreshold[i]);
    row += be32(HI_FLAG_SERVER | 1 << 16) + be32(0) + be32(1) + be32(8192) + be32(10000);
    row += be32((uint32_t)(allInfo.nRes / 32 + 1));
    for (int w = 0; w < allInfo.nRes / 32 + 1; w++)
        row += be32((uint32_t)node->resBitMaps[w]);
    row += be32(0);
    cases[0] = {OP_HINFO_REQ, row};
    // The values the master keeps raw, eleven of them packed.
    const float *raw = node->rawLoad;
    std::string entry = be32(1);
    for (int k = 0; k < 5; k++)
        entry += be32(code16(raw[2 * k]) << 16 | code16(raw[2 * k + 1]));
    entry += be32(code16(raw[10]) << 16 | code16(raw[11])) + f32(raw[11]) + f32(raw[12]);
    entry += be32(0) + be32(1 << 12);
    cases[1] = {OP_LINFO_REQ, entry};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        deliver(farPeer, header((int16_t)c.request, 0));
        auto reply = readFrom(farPeer);
        ASSERT_TRUE(reply);
        std::string body = be32(1) + c.expected;
        EXPECT_EQ(*reply, header((int16_t)(c.request + 1), 0, 7, (uint32_t)body.size()) + body);
        // Sent, and so not sent again.
        EXPECT_TRUE((c.request == OP_HINFO_REQ ? node->hinfoSentMask : node->linfoSentMask) & mask);
        deliver(farPeer, header((int16_t)c.request, 0));
        EXPECT_EQ(readFrom(farPeer), header((int16_t)(c.request + 1), 0, 7, 4) + be32(0));
    }
}

// Far's host and load lists translated into gen's numbers by name.
TEST_F(StreamSide, RemoteListsTranslatedByName)
{
    deliver(farPeer, farHostList());
    ASSERT_TRUE(pump([&] { return far->hinfoTime != 0; }));
    hostNode *one = farHost("farhost1"), *two = farHost("farhost2");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    // The client of both clusters is gen's alone.
    EXPECT_EQ(farHost("cli0001"), nullptr);
    EXPECT_EQ(one->hostNo, 0);
    EXPECT_EQ(two->hostNo, 1);
    EXPECT_EQ(one->typeNo, validHostType("LINUX"));
    EXPECT_EQ(one->modelNo, validHostModel("FAST"));
    EXPECT_LT(two->typeNo, 0);    // SPARC: unknown here
    EXPECT_LT(two->modelNo, 0);   // beyond far's models
    // Resources: far's bit 1 (linux) is gen's bit 0; sparc is unknown.
    EXPECT_EQ(one->resBitMaps[0], 1 << validResource("linux"));
    EXPECT_EQ(one->nRes, 1);
    EXPECT_EQ(two->resBitMaps[0], 0);
    // Thresholds by index name.
    EXPECT_EQ(one->busyThreshold[validLoadIndex("scratch")], 7.0f);
    EXPECT_EQ(one->busyThreshold[validLoadIndex("licx")], 3.0f);
    EXPECT_EQ(one->busyThreshold[1], 2.5f);
    EXPECT_TRUE(one->infoValid);
    EXPECT_FALSE(two->infoValid);
    EXPECT_EQ(one->statInfo.maxCpus, 4);
    EXPECT_EQ(one->statInfo.maxMem, 8192);

    // farhost1's load: user values by name, busy bits by name.
    far->status |= CLUS_STAT_LINFO_PENDING;
    std::string body = be32(1) + farLoadEntry(0, 2.0f, 5.0f, 9.0f, 0, 1 << 11);
    deliver(farPeer, header(OP_LINFO_REPLY, 0, 7, (uint32_t)body.size()) + body);
    ASSERT_TRUE(pump([&] { return far->linfoTime != 0; }));
    EXPECT_FALSE(far->status & CLUS_STAT_LINFO_PENDING);
    EXPECT_EQ(one->load[validLoadIndex("scratch")], 9.0f);
    EXPECT_EQ(one->load[validLoadIndex("licx")], 5.0f);
    EXPECT_EQ(one->rawLoad[R1M], 3.0f);
    // r1m normalised with FAST's factor (2) and 4 processors.
    EXPECT_FLOAT_EQ(one->load[R1M], normalizeRq(3.0f, 2.0f, 4));
    EXPECT_EQ(one->status[0], 0);
    EXPECT_EQ(one->status[1], 1 << validLoadIndex("licx"));

    // A load entry of a host without static information: unavailable, and
    // its information asked for.
    far->status &= ~CLUS_STAT_HINFO_PENDING;
    body = be32(1) + farLoadEntry(1, 1.0f, 1.0f, 1.0f, 0, 0);
    deliver(farPeer, header(OP_LINFO_REPLY, 0, 7, (uint32_t)body.size()) + body);
    auto asked = readFrom(farPeer);
    EXPECT_EQ(asked, header(OP_HINFO_REQ, 0));
    EXPECT_EQ(two->status[0], HOST_STAT_UNAVAIL);

    // A host number far's list lacks ends the connection.
    body = be32(1) + farLoadEntry(7, 1.0f, 1.0f, 1.0f, 0, 0);
    deliver(farPeer, header(OP_LINFO_REPLY, 0, 7, (uint32_t)body.size()) + body);
    ASSERT_TRUE(pump([&] { return far->chan < 0; }));
    EXPECT_TRUE(log->has("decodeHostList: No host number <7> for cluster <far>"));
    EXPECT_TRUE(log->has("rcvInfo: Shutting down connection to cluster <far>"));
    EXPECT_FALSE(far->masterKnown);
    EXPECT_EQ(one->status[0], HOST_STAT_UNAVAIL);
    farChan = -1;
}

// A peer without a short table and names uses the same shared file:
// numbers by position, but only within gen's own tables.
TEST_F(StreamSide, SameFileNumbersWithinTheOwnTables)
{
    shortKzInfoDestroy(far->peerShortInfo);
    far->peerShortInfo = nullptr;
    for (char **n = far->indexNames; *n; n++)
        free(*n);
    free(far->indexNames);
    far->indexNames = nullptr;
    far->nRes = 64;
    std::string r = xdrString("farhost3") + be32(7u << 16 | 1) + be32(1024u << 16 | 1) + be32(0xffffffff);
    for (int i = 0; i < 13; i++)
        r += f32(1.0f + i);
    r += be32(HI_FLAG_SERVER) + be32(0) + be32(0) + be32(0) + be32(0);
    r += be32(3) + be32(0xffffffff) + be32(0xffffffff) + be32(0xffffffff) + be32(0);
    std::string body = be32(1) + r;
    deliver(farPeer, header(OP_HINFO_REPLY, 0, 7, (uint32_t)body.size()) + body);
    ASSERT_TRUE(pump([&] { return far->hinfoTime != 0; }));
    hostNode *h = farHost("farhost3");
    ASSERT_NE(h, nullptr);
    EXPECT_LT(h->typeNo, 0);   // type 7: gen has two
    EXPECT_EQ(h->modelNo, 1);
    // Only the bits of gen's short table.
    EXPECT_EQ(h->nRes, shortInfo.nRes);
    EXPECT_EQ(h->resClass, (1u << shortInfo.nRes) - 1);
    EXPECT_EQ(h->busyThreshold[12], 13.0f);
}

// Host information for a remote host: 201 sent and the request queued
// when far's host information is older than twice its cache interval
// (121 seconds of 60), answered once the 202 comes; at 119 seconds
// answered at once.
TEST_F(StreamSide, FreshnessOfRemoteHostInformation)
{
    deliver(farPeer, farHostList());
    ASSERT_TRUE(pump([&] { return far->hinfoTime != 0; }));
    struct Case {
        int age;
        bool waits;
    } cases[] = {{121, true}, {119, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        far->hinfoTime = clockNow - c.age;
        int clientPeer;
        int chfd = pairedChannel(&clientPeer);
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(clientAccepted(chfd, myHostPtr, &from), 0);
        std::string body = decision(SCOPE_ANY, 0, 1, "", {clustermodel::hostName(0), "farhost1"});
        deliver(clientPeer, header(OP_HOST_INFO, 77, 7, (uint32_t)body.size()) + body);
        if (c.waits) {
            auto asked = readFrom(farPeer);
            EXPECT_EQ(asked, header(OP_HINFO_REQ, 0));
            ASSERT_NE(clientMap[chfd], nullptr);
            EXPECT_TRUE(clientMap[chfd]->waiting);
            EXPECT_TRUE(far->status & CLUS_STAT_HINFO_PENDING);
            // The host list comes: the request is served.
            deliver(farPeer, farHostList());
        }
        auto reply = readFrom(clientPeer);
        ASSERT_TRUE(reply);
        EXPECT_EQ(opCodeOf(*reply), REPLY_OK);
        EXPECT_EQ(clientMap[chfd], nullptr);   // the daemon's copy is closed
        if (!c.waits) {
            // Nothing was asked.
            char b;
            EXPECT_EQ(recv(farPeer, &b, 1, MSG_DONTWAIT), -1);
        }
    }
}

// The bounds in time of the stream side, through the clock: a part-read
// message, an accepted channel without a record, an idle client, a
// queued request, and a reply that never comes.
TEST_F(StreamSide, TimeBounds)
{
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // A request begun and never finished: closed after 30 seconds.
    int partialPeer, partial = pairedChannel(&partialPeer);
    ASSERT_EQ(clientAccepted(partial, myHostPtr, &from), 0);
    deliver(partialPeer, header(OP_INFO, 1, 7, 100) + "abc");
    ASSERT_TRUE(pump([&] { return chanPartialSince_(partial) != 0; }));
    clockNow += PARTIAL_MSG_LIMIT;
    pump([] { return false; }, 2);
    EXPECT_NE(clientMap[partial], nullptr);
    clockNow += 1;
    ASSERT_TRUE(pump([&] { return clientMap[partial] == nullptr; }));

    // An idle client: closed after ten minutes.
    int idlePeer, idle = pairedChannel(&idlePeer);
    ASSERT_EQ(clientAccepted(idle, myHostPtr, &from), 0);
    clockNow += CLIENT_IDLE_LIMIT + 1;
    ASSERT_TRUE(pump([&] { return clientMap[idle] == nullptr; }));

    // A channel accepted from outside that presents no record in twice
    // the exchange interval (at least 5 seconds).
    int newPeer, fresh = pairedChannel(&newPeer);
    newChannelAccepted(fresh);
    clockNow += 5;
    pump([] { return false; }, 2);
    EXPECT_GE(chanSock_(fresh), 0);
    clockNow += (time_t)(2 * exchIntvl);
    ASSERT_TRUE(pump([&] { return chanSock_(fresh) < 0; }));

    // A 201 that far never answers: asked again after twice the cache
    // interval, then dropped; the request waiting for far is served.
    far->cacheInterval = 30;
    int waitPeer, waiting = pairedChannel(&waitPeer);
    ASSERT_EQ(clientAccepted(waiting, myHostPtr, &from), 0);
    std::string body = decision(SCOPE_ANY, 0, 1, "", {clustermodel::hostName(0), "far"});
    deliver(waitPeer, header(OP_HOST_INFO, 78, 7, (uint32_t)body.size()) + body);
    EXPECT_EQ(readFrom(farPeer), header(OP_HINFO_REQ, 0));
    ASSERT_NE(clientMap[waiting], nullptr);
    EXPECT_TRUE(clientMap[waiting]->waiting);
    clockNow += 61;
    EXPECT_EQ(readFrom(farPeer), header(OP_HINFO_REQ, 0));
    // The request waited its bound: served with what is at hand.
    auto reply = readFrom(waitPeer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(opCodeOf(*reply), REPLY_NOT_ENOUGH_HOSTS);
    clockNow += 61;
    ASSERT_TRUE(pump([&] { return far->chan < 0; }));
    EXPECT_FALSE(far->masterKnown);
    farChan = -1;

    std::string partialLine = "streamTimeouts: Message from 127.0.0.1:0 on channel <" + std::to_string(partial) +
                              "> not complete in 30 seconds; channel closed";
    for (const std::string &line :
         {partialLine, std::string("streamTimeouts: No request from client <127.0.0.1:0> in 600 seconds; channel closed"),
          std::string("streamTimeouts: No HINFO reply from cluster <far> in 60 seconds; asking again"),
          std::string("streamTimeouts: Request queued on channel <") + std::to_string(waiting) +
              "> served with the data at hand",
          std::string("streamTimeouts: No HINFO reply from cluster <far> after asking again; shutting down connection")})
        EXPECT_TRUE(log->has(line)) << line << "\n" << log->raw;
}

// A lost connection: far's hosts unavailable, gen's hosts to be sent
// again, far's master unknown (discovery resumes), the waiting client
// served at once.
TEST_F(StreamSide, LostConnectionPutsBackWhatHangsOnIt)
{
    deliver(farPeer, farHostList());
    ASSERT_TRUE(pump([&] { return far->hinfoTime != 0; }));
    hostNode *one = farHost("farhost1");
    one->status[0] = 0;
    uint32_t bit = 1u << far->clusterNo;
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
        h->hinfoSentMask = h->linfoSentMask = bit;

    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int clientPeer, chfd = pairedChannel(&clientPeer);
    ASSERT_EQ(clientAccepted(chfd, myHostPtr, &from), 0);
    std::string body = decision(SCOPE_ANY, 0, 1, "", {clustermodel::hostName(0), "far"});
    deliver(clientPeer, header(OP_LOAD, 79, 7, (uint32_t)body.size()) + body);
    EXPECT_EQ(readFrom(farPeer), header(OP_LINFO_REQ, 0));
    ASSERT_TRUE(clientMap[chfd] && clientMap[chfd]->waiting);

    close(farPeer);
    for (int &fd : peers)
        if (fd == farPeer)
            fd = -1;
    ASSERT_TRUE(pump([&] { return far->chan < 0; }));
    EXPECT_TRUE(log->has("clusterIO: Lost connection with cluster <far> on channel <" + std::to_string(farChan) + ">"));
    farChan = -1;
    EXPECT_FALSE(far->masterKnown);
    EXPECT_EQ(far->status & (CLUS_STAT_CONNECTED | CLUS_STAT_INFO | CLUS_STAT_LINFO_PENDING), 0u);
    EXPECT_TRUE(far->status & CLUS_STAT_CONFIGURED);
    EXPECT_EQ(far->hinfoTime, 0);
    EXPECT_EQ(one->status[0], HOST_STAT_UNAVAIL);
    EXPECT_FALSE(one->infoValid);
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
        EXPECT_EQ(h->hinfoSentMask | h->linfoSentMask, 0u) << h->hostName;
    // Served at once, with what is at hand.
    auto reply = readFrom(clientPeer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(opCodeOf(*reply), REPLY_OK);
}
