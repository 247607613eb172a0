// One real master (host1, cluster nsc, whose second host host2 never
// runs) and masters of other clusters played by the test: lowfar (host0,
// cluster number 0, below nsc's 1), highfar (host3, number 2) and rogue
// (host4, number 3, which nsc's file does not list: not configured).
// host5 is no server of any cluster, but nsc's hosts file gives its
// address the name host0, lowfar's master.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cluster/fakepeer.h"
#include "cluster/harness.h"
#include "cluster/wire.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "testutil.h"

using namespace testutil;
using namespace wire;
using cluster::FakePeer;
using cluster::PeerRecord;
using cluster::endsSilently;
using cluster::peerRecordMessage;
using cluster::readMessage;
using cluster::sendAll;

namespace {

const int kLow = 0, kMaster = 1, kSilent = 2, kHigh = 3, kRogue = 4, kForge = 5;
const int kNsc = 1;

int opCodeOf(const std::string &msg)
{
    return (int16_t)((uint8_t)msg[0] << 8 | (uint8_t)msg[1]);
}

PeerRecord recordOf(const std::string &clName, const std::string &master, int clusterNo)
{
    PeerRecord r;
    r.clName = clName;
    r.master = master;
    r.clusterNo = clusterNo;
    return r;
}

class FakePeers : public ::testing::Test {
protected:
    static cluster::Harness *h;
    static int nextPort;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        h = new cluster::Harness({{"lowfar", 1}, {"nsc", 2}, {"highfar", 1}, {"rogue", 1}, {"forge", 1}});
        std::string shared = h->sharedFile();
        shared.replace(shared.find("forge (host5)\n"), std::string("forge (host5)\n").size(), "");
        h->writeClusterConf(kNsc, "qmx.shared", shared);
        std::string hosts = readFile(h->clusters[kNsc].confDir + "/hosts");
        hosts.replace(hosts.find("10.251.0.6 host5\n"), std::string("10.251.0.6 host5\n").size(), "10.251.0.6 host0\n");
        h->writeClusterConf(kNsc, "hosts", hosts);
        std::string parameters = cluster::kFastParameters;
        parameters.insert(parameters.find("End Parameters"), "CLUSTER_CACHE_INTERVAL = 2\n");
        h->writeClusterConf(kNsc, "qmx.cluster.nsc",
                            "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n" + parameters +
                                "\nBegin Host\nHOSTNAME model type server RESOURCES\n"
                                "host1  PC  LINUX  1  (linux)\nhost2  PC  LINUX  1  ()\nEnd Host\n\n"
                                "Begin RemoteClusters\nCLUSTERNAME EQUIV\nlowfar Y\nhighfar Y\nEnd RemoteClusters\n");
        std::string conf = readFile(h->clusters[kNsc].confDir + "/qmx.conf");
        h->writeClusterConf(kNsc, "qmx.conf", conf + "QMX_DEBUG_VOQ=\"LC_MULTI LC_COMM\"\n");
        h->start(kMaster);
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
        ASSERT_TRUE(h->waitLog(kMaster, "I am the master now", 30000)) << h->log(kMaster);
        ASSERT_TRUE(waitFor([] { return h->tcpPort(kMaster) != 0; }, 10000));
    }

    // A privileged port not used before in this run.
    static int port() { return nextPort++; }

    // Whether the master has written 'line' since 'mark'.
    static bool logged(const std::string &line, size_t mark, int ms = 5000)
    {
        return waitFor([&] { return h->log(kMaster).find(line, mark) != std::string::npos; }, ms);
    }

    // The master's answer to a record on a new connection: its own record,
    // then its request for host information.
    static bool answered(int fd, std::string *record = nullptr)
    {
        auto first = readMessage(fd, 5000);
        auto second = readMessage(fd, 5000);
        if (record && first)
            *record = *first;
        return first && opCodeOf(*first) == OP_CINFO && second && *second == header(OP_HINFO_REQ, 0);
    }

    // A channel of cluster 'name' registered at the master, from 'host'.
    static int link(FakePeer &peer, const std::string &name, int clusterNo)
    {
        int fd = peer.connectTo(kMaster, port());
        if (fd < 0 || !sendAll(fd, peerRecordMessage(recordOf(name, h->hosts[peer.host].name, clusterNo))) ||
            !answered(fd))
            return -1;
        return fd;
    }

    // The master's request 9 row of a cluster: its status word, -1 when
    // absent.
    static int clusterStatus(const std::string &name)
    {
        auto reply = h->udpAsk(kSilent, kMaster, clusterInfoRequest(9), 2000);
        if (replyCode(reply) != REPLY_OK)
            return -1;
        QMXHeader hdr = v7();
        clusterInfoReply r;
        if (!decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_clusterInfoReply(x, &r, &hdr); }))
            return -1;
        for (int i = 0; i < r.nClus; i++)
            if (name == r.clusterMatrix[i].clName)
                return r.clusterMatrix[i].status;
        return -1;
    }

    // Waits until the master has forgotten a cluster's link.
    static bool unlinked(const std::string &name)
    {
        return waitFor([&] { return (clusterStatus(name) & 0x3) == CINFO_UNAVAIL; }, 10000);
    }
};
cluster::Harness *FakePeers::h = nullptr;
int FakePeers::nextPort = 600;

// The rows of a host list as the master's host information (request 6)
// describes its hosts, built by hand: what its 202 must hold byte for
// byte.
std::string expectedHostList(const hostInfoReply &info)
{
    std::string body = be32((uint32_t)info.numHosts);
    int words = info.hostMatrix[0].nRInt;
    for (int i = 0; i < info.numHosts; i++) {
        const shortHInfo &row = info.hostMatrix[i];
        bool windows = row.windows && row.windows[0] != '-';
        body += xdrString(row.hostName);
        body += be32((uint32_t)((row.hostType | (windows ? 0x8000 : 0)) << 16 | row.hostModel));
        body += be32((uint32_t)((row.maxMem & 0xffff) << 16 | (row.maxCpus & 0xffff)));
        body += be32((uint32_t)row.resClass);
        if (windows)
            body += xdrString(row.windows);
        for (int j = 0; j < info.numIndices; j++)
            body += xdrFloat(row.busyThreshold[j]);
        // Flags: a server, and its host number (its place in the list).
        body += be32((uint32_t)(HI_FLAG_SERVER | i << 16));
        body += be32((uint32_t)row.rexPriority) + be32((uint32_t)row.nDisks) + be32((uint32_t)row.maxSwap) +
                be32((uint32_t)row.maxTmp);
        body += be32((uint32_t)words);
        for (int w = 0; w < words; w++)
            body += be32(w < row.nRInt ? (uint32_t)row.resBitMaps[w] : 0);
        body += be32(0);
    }
    return body;
}

}  // namespace

// Host and load lists on the wire: the master's 202 against the rows its
// host information gives, byte for byte; a second 201 with nothing new
// gives none; the 204 entry of a host whose daemon never ran.
TEST_F(FakePeers, HostAndLoadListsByteForByte)
{
    FakePeer low(*h, kLow);
    int fd = link(low, "lowfar", 0);
    ASSERT_GE(fd, 0) << h->log(kMaster);

    auto info = h->udpAsk(kSilent, kMaster, request(OP_HOST_INFO, 5, decision(SCOPE_ANY, 0, 1, "", {"host2"})),
                          3000);
    ASSERT_EQ(replyCode(info), REPLY_OK);
    QMXHeader hdr = v7();
    hostInfoReply hostInfo;
    ASSERT_TRUE(decodeWith(bodyOf(*info), [&](XDR *x) { return xdr_hostInfoReply(x, &hostInfo, &hdr); }));
    ASSERT_EQ(hostInfo.numHosts, 2);
    ASSERT_STREQ(hostInfo.hostMatrix[0].hostName, "host1");
    std::string rows = expectedHostList(hostInfo);

    ASSERT_TRUE(sendAll(fd, header(OP_HINFO_REQ, 0)));
    auto list = readMessage(fd, 5000);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, header(OP_HINFO_REPLY, 0, 7, (uint32_t)rows.size()) + rows);

    // Everything was sent: the next list is empty.
    ASSERT_TRUE(sendAll(fd, header(OP_HINFO_REQ, 0)));
    EXPECT_EQ(readMessage(fd, 5000), header(OP_HINFO_REPLY, 0, 7, 4) + be32(0));

    // The load list: host1's entry first, then host2's, which never
    // reported: no value (the 16-bit code 0x7fff eleven times) and only
    // HOST_STAT_UNAVAIL.
    ASSERT_TRUE(sendAll(fd, header(OP_LINFO_REQ, 0)));
    auto loads = readMessage(fd, 5000);
    ASSERT_TRUE(loads);
    std::string silent = be32(1);
    for (int k = 0; k < 5; k++)
        silent += be32(0x7fff7fff);
    silent += be32(0x7fff0000) + be32(HOST_STAT_UNAVAIL) + be32(0);
    size_t entry = 4 + 6 * 4 + 2 * 4;
    ASSERT_EQ(loads->size(), 16 + 4 + 2 * entry);
    EXPECT_EQ(loads->substr(0, 16), header(OP_LINFO_REPLY, 0, 7, (uint32_t)(4 + 2 * entry)));
    EXPECT_EQ(wordAt(*loads, 16), 2u);
    EXPECT_EQ(wordAt(*loads, 20), 0u);                                  // host1's number
    EXPECT_EQ(wordAt(*loads, 20 + 4 + 24) & HOST_STAT_UNAVAIL, 0u);     // host1 available
    EXPECT_EQ(loads->substr(20 + entry), silent);
}

// A version-4 peer sends no short table: one whose shared file has
// another checksum is refused; with checksum 0 it is taken, its classes
// as they came.
TEST_F(FakePeers, VersionFourChecksum)
{
    FakePeer low(*h, kLow);
    PeerRecord record = recordOf("lowfar", "host0", 0);
    record.typeClass = 0x5;
    size_t mark = h->log(kMaster).size();
    int fd = low.connectTo(kMaster, port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, peerRecordMessage(record, 4, 1)));
    EXPECT_TRUE(endsSilently(fd, 5000));
    // The line names both checksums; with ours equal to 1 the record
    // would have been taken, so try again with another.
    std::regex sums(R"(Check sum of qmx.shared file for my cluster is <(\d+)>, <1> for other cluster \(whose master is host0, 10\.251\.0\.1:\d+\), which runs the VOQ \(version 4\))");
    // The match points into 'text', which outlives it.
    std::smatch m;
    std::string text;
    ASSERT_TRUE(waitFor(
        [&] {
            text = h->log(kMaster).substr(mark);
            return std::regex_search(text, m, sums);
        },
        5000))
        << h->log(kMaster).substr(mark);
    EXPECT_NE(m[1], "1");

    mark = h->log(kMaster).size();
    fd = low.connectTo(kMaster, port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, peerRecordMessage(record, 4, 0)));
    EXPECT_TRUE(answered(fd));
    EXPECT_TRUE(logged("got no short QMX resource information from cluster <lowfar>. Assume it is using the same "
                       "qmx.shared file",
                       mark));
    EXPECT_EQ(clusterStatus("lowfar") & 0x3, CINFO_OK);
    low.closeFd(fd);
    EXPECT_TRUE(unlinked("lowfar"));
}

// Two masters connect to each other at once: the master keeps the
// connection that the master of the lower-numbered cluster opened.
TEST_F(FakePeers, SimultaneousConnectionsTieBreak)
{
    struct Case {
        const char *name;
        int host;
        int clusterNo;
        bool keepsOwn;   // the master's own connection survives
    } cases[] = {
        {"highfar", kHigh, 2, true},
        {"lowfar", kLow, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer(*h, c.host);
        int udp = peer.socketAt(SOCK_DGRAM, cluster::Harness::kPort);
        int listener = peer.listenAt(4100);
        ASSERT_GE(udp, 0);
        ASSERT_GE(listener, 0);
        // The master asks who the master is; the fake names itself.
        ASSERT_TRUE(cluster::readDatagram(udp, 10000));
        ASSERT_TRUE(cluster::sendDatagram(
            *h, udp, kMaster, cluster::clusterRegMessage(c.name, h->hosts[c.host].name, h->hosts[c.host].addr, 4100)));
        int own = peer.acceptWithin(listener, 5000);
        ASSERT_GE(own, 0) << h->log(kMaster);
        auto ownRecord = readMessage(own, 5000);
        ASSERT_TRUE(ownRecord);
        EXPECT_EQ(opCodeOf(*ownRecord), OP_CINFO);

        // Meanwhile the fake's own connection brings its record.
        size_t mark = h->log(kMaster).size();
        int theirs = peer.connectTo(kMaster, port());
        ASSERT_GE(theirs, 0);
        PeerRecord record = recordOf(c.name, h->hosts[c.host].name, c.clusterNo);
        ASSERT_TRUE(sendAll(theirs, peerRecordMessage(record)));
        if (c.keepsOwn) {
            EXPECT_TRUE(endsSilently(theirs, 5000));
            ASSERT_TRUE(sendAll(own, peerRecordMessage(record)));
            EXPECT_EQ(readMessage(own, 5000), header(OP_HINFO_REQ, 0));
        } else {
            EXPECT_TRUE(endsSilently(own, 5000));
            EXPECT_TRUE(logged("rcvClustInfo: Shutting down connection to cluster <lowfar>", mark));
            EXPECT_TRUE(answered(theirs));
        }
        EXPECT_EQ(clusterStatus(c.name) & 0x3, CINFO_OK);
    }
    for (const char *name : {"highfar", "lowfar"})
        EXPECT_TRUE(unlinked(name)) << name;
}

// A peer that never answers 201: asked once more after twice the cache
// interval, then dropped; the client waiting for it is served with what
// is at hand.
TEST_F(FakePeers, UnansweredHostRequest)
{
    FakePeer high(*h, kHigh);
    size_t mark = h->log(kMaster).size();
    int fd = link(high, "highfar", 2);
    ASSERT_GE(fd, 0) << h->log(kMaster);
    auto reply = h->tcpAsk(kSilent, kMaster,
                           request(OP_HOST_INFO, 7, decision(SCOPE_ANY, 0, 1, "", {"host2", "highfar"})), 20000);
    // Nothing came from highfar: no host of it to list.
    EXPECT_EQ(replyCode(reply), REPLY_NOT_ENOUGH_HOSTS);
    EXPECT_EQ(readMessage(fd, 10000), header(OP_HINFO_REQ, 0));
    EXPECT_TRUE(endsSilently(fd, 10000));
    EXPECT_TRUE(logged("No HINFO reply from cluster <highfar> in 4 seconds; asking again", mark));
    EXPECT_TRUE(logged("No HINFO reply from cluster <highfar> after asking again; shutting down connection", mark));
    EXPECT_TRUE(unlinked("highfar"));
}

// What a registered peer may not send: each case on a fresh link, the
// line the master writes and whether it closes the channel.
TEST_F(FakePeers, ProtocolErrors)
{
    struct Case {
        const char *what;
        std::string message;
        std::string line;
        bool closes;
    } cases[] = {
        {"a query code", header(5, 0), "processMsg: Invalid opCode <5> from client", true},
        {"an unknown code", header(207, 0), "processMsg: Invalid opCode <207>", false},
        {"a negative host count", header(OP_HINFO_REPLY, 0, 7, 4) + be32(0xffffffff), "rcvInfo: xdr_int() failed.",
         true},
        {"a load entry of an unknown host", header(OP_LINFO_REPLY, 0, 7, 4 + 36) + be32(1) + be32(99) +
                                                std::string(24, '\0') + be32(0) + be32(0),
         "decodeHostList: No host number <99> for cluster <lowfar>", true},
        {"a host row cut short", header(OP_HINFO_REPLY, 0, 7, 12) + be32(1) + xdrString("h1"),
         "decodeHostList: xdr_shortHInfo() failed.", true},
        {"more than any cluster needs", header(OP_HINFO_REPLY, 0, 7, 0x1000001),
         "clusterIO: Lost connection with cluster <lowfar>", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakePeer low(*h, kLow);
        int fd = link(low, "lowfar", 0);
        ASSERT_GE(fd, 0) << h->log(kMaster);
        size_t mark = h->log(kMaster).size();
        ASSERT_TRUE(sendAll(fd, c.message));
        EXPECT_TRUE(logged(c.line, mark)) << h->log(kMaster).substr(mark);
        if (c.closes) {
            EXPECT_TRUE(endsSilently(fd, 5000));
        } else {
            // Still served.
            ASSERT_TRUE(sendAll(fd, header(OP_HINFO_REQ, 0)));
            auto list = readMessage(fd, 5000);
            ASSERT_TRUE(list);
            EXPECT_EQ(opCodeOf(*list), OP_HINFO_REPLY);
        }
        low.closeFd(fd);
        EXPECT_TRUE(unlinked("lowfar"));
    }
}

// Records that must not size anything: each refused with its line,
// nothing sent back.  The first, with 5 indices, would overrun the
// decoding scratch that the 16-bit codes always fill with 11 values.
TEST_F(FakePeers, RecordsOutOfBounds)
{
    struct Case {
        const char *what;
        int numIndx, numUserIndx, nRes;
        const char *why;
    } cases[] = {
        {"5 indices", 5, 0, 0, "load index count out of bounds"},
        {"2000 indices", 2000, 0, 0, "load index count out of bounds"},
        {"user indices beyond the built-in ones", 12, 2, 0, "user index count out of bounds"},
        {"negative user indices", 11, -1, 0, "user index count out of bounds"},
        {"5000 resources", 11, 0, 5000, "resource count out of bounds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakePeer low(*h, kLow);
        PeerRecord record = recordOf("lowfar", "host0", 0);
        record.numIndx = c.numIndx;
        record.numUserIndx = c.numUserIndx;
        record.nRes = c.nRes;
        size_t mark = h->log(kMaster).size();
        int fd = low.connectTo(kMaster, port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, peerRecordMessage(record)));
        EXPECT_TRUE(endsSilently(fd, 5000));
        EXPECT_TRUE(logged(std::string("rcvClustInfo: Cluster record of <lowfar> from 10.251.0.1:") , mark));
        EXPECT_TRUE(logged(std::string("refused: ") + c.why, mark)) << h->log(kMaster).substr(mark);
    }
    EXPECT_TRUE(h->running(kMaster));
}

// Forged registrations: each refused with its line; nothing is sent to
// the forger and no connection is opened to anyone.
TEST_F(FakePeers, ForgeriesAreRefused)
{
    // Where a forged registration would send the master: lowfar's host and
    // host5, each listening.
    FakePeer low(*h, kLow), forge(*h, kForge), rogue(*h, kRogue);
    int lowListener = low.listenAt(4200), forgeListener = forge.listenAt(4200);
    ASSERT_GE(lowListener, 0);
    ASSERT_GE(forgeListener, 0);
    auto registration = [](const std::string &clName, const std::string &host, const std::string &addr) {
        return cluster::clusterRegMessage(clName, host, addr, 4200);
    };
    const std::string lowAddr = h->hosts[kLow].addr, forgeAddr = h->hosts[kForge].addr;

    struct Case {
        const char *what;
        FakePeer *from;
        bool datagram;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"105 from an address that is no server", &forge, true, registration("lowfar", "host0", lowAddr),
         "clusterRegister: Master registration of cluster <lowfar> from " + forgeAddr + ":36000 naming " + lowAddr +
             " refused: not a configured server"},
        {"105 naming an address that is no server", &low, true, registration("lowfar", "host0", forgeAddr),
         "clusterRegister: Master registration of cluster <lowfar> from " + lowAddr + ":36000 naming " + forgeAddr +
             " refused: not a configured server"},
        {"200 of a cluster not configured", &rogue, false, peerRecordMessage(recordOf("rogue", "host4", 3)),
         "rcvClustInfo: Cluster <rogue> is not configured; record from " + h->hosts[kRogue].addr + ":"},
        {"200 from an address named like lowfar's master", &forge, false,
         peerRecordMessage(recordOf("lowfar", "host0", 0)),
         "rcvClustInfo: Host <host0," + lowAddr + "> in cluster <lowfar> not configured as possible master. Peer was <" +
             forgeAddr + ":"},
        {"201 on an unregistered channel", &low, false, header(OP_HINFO_REQ, 0),
         "processMsg: Protocol error received opCode <201> from " + lowAddr + ":"},
        {"203 on an unregistered channel", &low, false, header(OP_LINFO_REQ, 0),
         "processMsg: Protocol error received opCode <203> from " + lowAddr + ":"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = h->log(kMaster).size();
        if (c.datagram) {
            int udp = c.from->socketAt(SOCK_DGRAM, cluster::Harness::kPort);
            ASSERT_GE(udp, 0);
            ASSERT_TRUE(cluster::sendDatagram(*h, udp, kMaster, c.bytes));
            EXPECT_TRUE(logged(c.line, mark)) << h->log(kMaster).substr(mark);
            // Only the master's own questions come to the daemon port.
            while (auto d = cluster::readDatagram(udp, 1000))
                EXPECT_EQ(opCodeOf(*d), OP_MASTER_WHO);
            c.from->closeFd(udp);
        } else {
            int fd = c.from->connectTo(kMaster, port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, c.bytes));
            EXPECT_TRUE(endsSilently(fd, 5000));
            EXPECT_TRUE(logged(c.line, mark)) << h->log(kMaster).substr(mark);
        }
        EXPECT_LT(low.acceptWithin(lowListener, 200), 0);
        EXPECT_LT(forge.acceptWithin(forgeListener, 200), 0);
        EXPECT_EQ(clusterStatus("lowfar") & 0x3, CINFO_UNAVAIL);
    }
}
