// Two clusters on one bridge, each with its own configuration: "east"
// (the fast profile; host0 master, host1) and "west" (the default
// profile; host2 master, host3).  Their shared files differ: west has a
// host type SPARC that east does not know, its user indices licx and
// scratch come in the other order than east's, and its resource sparc
// stands where east has linux.  East does not accept requests from west
// (RECV_FROM N); west accepts east's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "cluster/wire.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "testutil.h"

using namespace testutil;
using namespace wire;

namespace {

const int kEast = 0, kEastSlave = 1, kWest = 2, kWestSlave = 3;
const int kEastCluster = 0, kWestCluster = 1;
// The fast profile; what east knows of west is fresh for 2 seconds.
const std::string kEastParameters = std::string(cluster::kFastParameters).insert(
    std::string(cluster::kFastParameters).find("End Parameters"), "CLUSTER_CACHE_INTERVAL = 2\n");

// What request 9 says of each cluster.
struct ClusterRow {
    int status;
    std::string master;
    int numServers;
};

std::map<std::string, ClusterRow> clusterRows(const std::optional<std::string> &reply)
{
    std::map<std::string, ClusterRow> out;
    if (replyCode(reply) != REPLY_OK)
        return out;
    QMXHeader hdr = v7();
    clusterInfoReply r;
    if (!decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_clusterInfoReply(x, &r, &hdr); }))
        return out;
    for (int i = 0; i < r.nClus; i++)
        out[r.clusterMatrix[i].clName] = {r.clusterMatrix[i].status, r.clusterMatrix[i].masterName,
                                          r.clusterMatrix[i].numServers};
    return out;
}

std::map<std::string, int> placed(const std::optional<std::string> &reply)
{
    std::map<std::string, int> out;
    if (replyCode(reply) != REPLY_OK)
        return out;
    QMXHeader hdr = v7();
    placeReply r;
    if (decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_placeReply(x, &r, &hdr); }))
        for (int i = 0; i < r.numHosts; i++)
            out[r.placeInfo[i].hostName] = r.placeInfo[i].numPlaced;
    return out;
}

// A host of a host-information reply as the asking cluster numbers it.
struct HostRow {
    int type;
    int resWord0;
    std::vector<float> thresholds;
    int maxCpus;
};

std::map<std::string, HostRow> hostRows(const std::optional<std::string> &reply, int *nTypes = nullptr)
{
    std::map<std::string, HostRow> out;
    if (replyCode(reply) != REPLY_OK)
        return out;
    QMXHeader hdr = v7();
    hostInfoReply r;
    if (!decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_hostInfoReply(x, &r, &hdr); }))
        return out;
    if (nTypes)
        *nTypes = r.shortInfo.nTypes;
    for (int i = 0; i < r.numHosts; i++) {
        const shortHInfo &row = r.hostMatrix[i];
        out[row.hostName] = {row.hostType, row.nRInt > 0 ? row.resBitMaps[0] : 0,
                             std::vector<float>(row.busyThreshold, row.busyThreshold + r.numIndices), row.maxCpus};
    }
    return out;
}

// Status word 0 of each host of a load reply.
std::map<std::string, int> loadStatus(const std::optional<std::string> &reply)
{
    std::map<std::string, int> out;
    if (replyCode(reply) != REPLY_OK)
        return out;
    QMXHeader hdr = v7();
    loadReply r;
    if (decodeWith(bodyOf(*reply), [&](XDR *x) { return xdr_loadReply(x, &r, &hdr); }))
        for (int i = 0; i < r.numHosts; i++)
            out[r.loadMatrix[i].hostName] = r.loadMatrix[i].status[0];
    return out;
}

class TwoClusters : public ::testing::Test {
protected:
    static cluster::Harness *h;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        h = new cluster::Harness({{"east", 2, kEastParameters}, {"west", 2, ""}});
        h->writeClusterConf(kEastCluster, "qmx.shared",
                            h->sharedFile("LINUX\n", "PC 1.0\n",
                                          "linux Boolean () () (Linux host)\n"
                                          "scratch Numeric 30 Y (scratch space)\n"
                                          "licx Numeric 30 N (licenses)\n"));
        h->writeClusterConf(kWestCluster, "qmx.shared",
                            h->sharedFile("LINUX\nSPARC\n", "PC 1.0\n",
                                          "sparc Boolean () () (SPARC host)\n"
                                          "linux Boolean () () (Linux host)\n"
                                          "licx Numeric 30 N (licenses)\n"
                                          "scratch Numeric 30 Y (scratch space)\n"));
        h->writeClusterConf(kEastCluster, "qmx.cluster.east",
                            std::string("Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n") +
                                kEastParameters +
                                "\nBegin Host\nHOSTNAME model type server RESOURCES\n"
                                "host0  PC  LINUX  1  (linux)\n"
                                "host1  PC  LINUX  1  (linux)\n"
                                "End Host\n\n"
                                "Begin RemoteClusters\nCLUSTERNAME EQUIV RECV_FROM\nwest Y N\nEnd RemoteClusters\n");
        h->writeClusterConf(kWestCluster, "qmx.cluster.west",
                            "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n"
                            "Begin Host\nHOSTNAME model type server scratch licx RESOURCES\n"
                            "host2  PC  LINUX  1  7  3  (linux)\n"
                            "host3  PC  SPARC  1  8  4  (sparc)\n"
                            "End Host\n\n"
                            "Begin RemoteClusters\nCLUSTERNAME EQUIV\neast Y\nEnd RemoteClusters\n");
        for (int c : {kEastCluster, kWestCluster}) {
            std::string conf = readFile(h->clusters[c].confDir + "/qmx.conf");
            h->writeClusterConf(c, "qmx.conf", conf + "QMX_DEBUG_VOQ=\"LC_MULTI LC_COMM\"\n");
        }
        h->startAll();
    }
    static void TearDownTestSuite()
    {
        delete h;
        h = nullptr;
    }

    // Each master lists the other with its information.
    static bool linked(int east = kEast, int west = kWest)
    {
        auto e = clusterRows(h->udpAsk(kEastSlave, east, clusterInfoRequest(9), 2000));
        auto w = clusterRows(h->udpAsk(kWestSlave, west, clusterInfoRequest(9), 2000));
        return e.count("west") && (e["west"].status & 0x3) == CINFO_OK && w.count("east") &&
               (w["east"].status & 0x3) == CINFO_OK && e["west"].master == h->hosts[west].name &&
               w["east"].master == h->hosts[east].name;
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
        ASSERT_TRUE(waitFor([] { return linked(); }, 90000)) << h->log(kEast) << h->log(kWest);
    }
};
cluster::Harness *TwoClusters::h = nullptr;

}  // namespace

// Request 9 on each master: the other cluster with its information and
// the directions work may go, its master and its servers.
TEST_F(TwoClusters, EachMasterListsTheOther)
{
    auto east = clusterRows(h->udpAsk(kEastSlave, kEast, clusterInfoRequest(10), 2000));
    ASSERT_EQ(east.size(), 2u);
    EXPECT_EQ(east["east"].status, CINFO_OK | CINFO_RECV_FROM | CINFO_SEND_TO);
    // East sends work west; it takes none from there.
    EXPECT_EQ(east["west"].status, CINFO_OK | CINFO_SEND_TO);
    EXPECT_EQ(east["west"].master, "host2");
    EXPECT_EQ(east["west"].numServers, 2);

    auto west = clusterRows(h->udpAsk(kWestSlave, kWest, clusterInfoRequest(11), 2000));
    ASSERT_EQ(west.size(), 2u);
    EXPECT_EQ(west["east"].status, CINFO_OK | CINFO_RECV_FROM);
    EXPECT_EQ(west["east"].master, "host0");
    EXPECT_EQ(west["east"].numServers, 2);
}

// A stream client of east names west: the request waits for west's load
// (or host information), which east asks west's master for, and is then
// answered from west's hosts, translated by name: the resource linux
// (first on east, second on west), the user indices scratch and licx (in
// the other order on west), and SPARC, a type east does not know.
TEST_F(TwoClusters, RemoteHostsReachRequestsThatNameTheirCluster)
{
    size_t eastMark = h->log(kEast).size();
    auto place = h->tcpAsk(kEastSlave, kEast,
                           request(OP_PLACE, 20, decision(SCOPE_ANY, 0, 1, "select[linux]", {"host1", "west"})), 10000);
    EXPECT_EQ(placed(place), (std::map<std::string, int>{{"host2", 1}})) << h->log(kEast).substr(eastMark);
    // The placement waited for the load of west's hosts.
    EXPECT_NE(h->log(kEast).find("reqInfo: type=LINFO, To=west", eastMark), std::string::npos);
    EXPECT_NE(h->log(kEast).find("rcvInfo: type=LINFO, From=west", eastMark), std::string::npos);

    int nTypes = 0;
    auto info = hostRows(
        h->tcpAsk(kEastSlave, kEast, request(OP_HOST_INFO, 21, decision(SCOPE_ANY, 0, 1, "", {"host1", "west"})), 10000),
        &nTypes);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info["host2"].type, 0);
    // Unknown here: beyond east's types.
    EXPECT_GE(info["host3"].type, nTypes);
    // linux is east's resource 0; sparc is unknown here.
    EXPECT_EQ(info["host2"].resWord0 & 1, 1);
    EXPECT_EQ(info["host3"].resWord0 & 1, 0);
    // East's indices 11 and 12 are scratch and licx.
    ASSERT_EQ(info["host2"].thresholds.size(), 13u);
    EXPECT_EQ(info["host2"].thresholds[11], 7.0f);
    EXPECT_EQ(info["host2"].thresholds[12], 3.0f);
    EXPECT_EQ(info["host3"].thresholds[11], 8.0f);
    EXPECT_EQ(info["host3"].thresholds[12], 4.0f);

    // West's slave reports to its master in its own time (the default
    // profile): once it has, its load reaches east too.
    EXPECT_TRUE(waitFor(
        [] {
            auto rows = loadStatus(h->tcpAsk(kEastSlave, kEast,
                                             request(OP_LOAD, 22, decision(SCOPE_ANY, 0, 2, "", {"host1", "west"})),
                                             10000));
            return rows.size() == 2 && !(rows["host2"] & HOST_STAT_UNAVAIL) && !(rows["host3"] & HOST_STAT_UNAVAIL);
        },
        90000))
        << h->log(kWest);
}

// A partition: west's master behind a link that is down.  East finds the
// connection dead (its keepalive) and lists west without information;
// once the link is back, the masters connect again.
TEST_F(TwoClusters, PartitionAndHealing)
{
    size_t mark = h->log(kEast).size();
    h->setLink(kWest, false);
    EXPECT_TRUE(h->waitLog(kEast, "Lost connection with cluster <west>", 30000)) << h->log(kEast).substr(mark);
    EXPECT_TRUE(waitFor(
        [] {
            auto rows = clusterRows(h->udpAsk(kEastSlave, kEast, clusterInfoRequest(30), 2000));
            return rows.count("west") && (rows["west"].status & 0x3) == CINFO_UNAVAIL;
        },
        10000));
    h->setLink(kWest, true);
    EXPECT_TRUE(waitFor([] { return linked(); }, 60000)) << h->log(kEast).substr(mark) << h->log(kWest);
}

// East's master is killed: west marks east without information, and
// links with east's new master (host1) once it has taken over.  Then
// host0 comes back, takes over again, and the masters link once more.
TEST_F(TwoClusters, LostMasterAndItsSuccessor)
{
    size_t mark = h->log(kWest).size();
    h->signal(kEast, SIGKILL);
    EXPECT_TRUE(h->waitLog(kWest, "Lost connection with cluster <east>", 10000)) << h->log(kWest).substr(mark);
    EXPECT_TRUE(waitFor(
        [] {
            auto rows = clusterRows(h->udpAsk(kWestSlave, kWest, clusterInfoRequest(40), 2000));
            return rows.count("east") && (rows["east"].status & 0x3) == CINFO_UNAVAIL;
        },
        10000));
    EXPECT_TRUE(waitFor([] { return linked(kEastSlave, kWest); }, 90000))
        << h->log(kEastSlave) << h->log(kWest).substr(mark);

    h->start(kEast);
    EXPECT_TRUE(waitFor([] { return linked(); }, 90000)) << h->log(kEast) << h->log(kWest).substr(mark);
}
