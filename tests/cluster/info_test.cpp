// The information requests through real daemons in namespaces: cluster
// name (4), CPU factor (7), configuration tables (8), cluster information
// (9), the cluster list (12) and shared resources (14, none here), on a
// cluster "nsc" of two hosts whose shared file names two more clusters
// ("far" and one with a name of 39 characters) whose hosts do not run.
// The master is host0; the requests come from host1's namespace.  A
// slave sends request 9 to the master.
#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "testutil.h"

using namespace testutil;

namespace {

const int kMaster = 0, kAsker = 1;
const std::string kWide(39, 'w');        // a cluster name of the longest length
const std::string kLongModel = "M" + std::string(38, 'x');

// The shared file: the own cluster first, so that the list (newest first)
// ends with it.
std::string sharedFile(const std::string &own)
{
    return "Begin Cluster\nCLUSTERNAME SERVERS\n" + own + " ()\nfar (farhost)\n" + kWide +
           " (widehost)\nEnd Cluster\n\n"
           "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n\n"
           "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\n" +
           kLongModel +
           " 3.25\nEnd HostModel\n\n"
           "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
           "linux Boolean () () (Linux host)\nEnd Resource\n";
}

// Writes the configuration for 'h': the shared file above, both hosts
// with the linux resource and different models, the other clusters'
// servers in the hosts file (addresses of the cluster's own network where
// nothing answers).
void configure(cluster::Harness &h, const std::string &parameters)
{
    h.writeConf("qmx.shared", sharedFile(h.clusterName));
    h.writeConf("hosts", readFile(h.confDir + "/hosts") + "10.251.0.201 farhost\n10.251.0.202 widehost\n");
    // The dispatcher's line for every datagram keeps the log from folding
    // a handler's repeated lines.
    h.writeConf("qmx.conf", readFile(h.confDir + "/qmx.conf") + "QMX_DEBUG_VOQ=LC_COMM\n");
    h.writeConf("qmx.cluster." + h.clusterName,
                "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n" + parameters +
                    "\nBegin Host\nHOSTNAME model type server RESOURCES\n"
                    "host0  PC    LINUX  1  (linux)\n"
                    "host1  FAST  LINUX  1  (linux)\nEnd Host\n");
}

int codeOf(const std::string &reply)
{
    return reply.size() >= 2 ? (int16_t)((uint8_t)reply[0] << 8 | (uint8_t)reply[1]) : -1;
}

uint32_t lengthOf(const std::string &reply)
{
    if (reply.size() < 12)
        return 0;
    auto b = [&](size_t i) { return (uint32_t)(uint8_t)reply[8 + i]; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Decodes the body after the 16 header bytes with a version-7 header.
template <typename T>
bool decodeBody(const std::string &reply, T *record, bool_t (*fn)(XDR *, T *, QMXHeader *))
{
    if (reply.size() < 16)
        return false;
    std::vector<char> body(reply.begin() + 16, reply.end());
    QMXHeader hdr = {};
    hdr.version = 7;
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
    bool ok = fn(&xdrs, record, &hdr);
    xdr_destroy(&xdrs);
    return ok;
}

std::string clusterInfoBody(const std::vector<std::string> &names, const std::string &resReq = "")
{
    std::string body = xdrString(resReq) + be32((uint32_t)names.size()) + be32(0);
    for (const std::string &n : names)
        body += xdrString(n);
    return body;
}

// The daemon's TCP port, from its start-up line.
int tcpPortOf(const cluster::Harness &h, int i)
{
    static const std::regex running(R"(main: Daemon running \(\d+,(\d+),7\))");
    std::smatch m;
    std::string log = h.log(i);
    return std::regex_search(log, m, running) ? std::stoi(m[1]) : -1;
}

class InfoRequests : public ::testing::Test {
protected:
    static cluster::Harness *h;
    static uint16_t ref;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        h = new cluster::Harness(2);
        configure(*h, cluster::kFastParameters);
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
        // The master serves after its start-up wait.
        ASSERT_TRUE(waitFor([&] { return ask(header(OP_MASTER_INFO, 1)).has_value(); }, 30000)) << h->log(kMaster);
        ASSERT_TRUE(waitFor([&] { return codeOf(ask(header(OP_CLUS_INFO, 2) + clusterInfoBody({})).value_or(""))
                                         == REPLY_OK; },
                            30000))
            << h->log(kMaster);
    }

    // One request from host1 to the master; its reply, whose reference
    // must echo the request's.
    static std::optional<std::string> ask(const std::string &request)
    {
        auto reply = h->udpAsk(kAsker, kMaster, request, 3000);
        if (reply && (reply->size() < 16 || reply->compare(2, 2, request, 2, 2) != 0))
            return std::string("bad reference");
        return reply;
    }
    static std::string request(int code, const std::string &body = "", uint8_t version = 7)
    {
        return header((int16_t)code, ++ref, version) + body;
    }
};
cluster::Harness *InfoRequests::h = nullptr;
uint16_t InfoRequests::ref = 100;

}  // namespace

TEST_F(InfoRequests, ClusterInformationOwnClusterFirst)
{
    auto names = [&](const clusterInfoReply &r) {
        std::vector<std::string> out;
        for (int i = 0; i < r.nClus; i++)
            out.push_back(r.clusterMatrix[i].clName);
        return out;
    };

    // Every configured cluster: the own one, last in the list, swaps with
    // the first.
    auto reply = ask(request(OP_CLUS_INFO, clusterInfoBody({})));
    ASSERT_TRUE(reply);
    ASSERT_EQ(codeOf(*reply), REPLY_OK);
    EXPECT_EQ(lengthOf(*reply), 0u) << "written header and body directly";
    clusterInfoReply info;
    ASSERT_TRUE(decodeBody(*reply, &info, xdr_clusterInfoReply));
    EXPECT_EQ(names(info), (std::vector<std::string>{"nsc", "far", kWide}));

    const shortCInfo &own = info.clusterMatrix[0];
    EXPECT_EQ(own.status, CINFO_OK | CINFO_RECV_FROM | CINFO_SEND_TO);
    EXPECT_STREQ(own.masterName, "host0");
    EXPECT_STREQ(own.managerName, "root");
    EXPECT_EQ(own.managerId, 0);
    EXPECT_EQ(own.numServers, 2);
    EXPECT_EQ(own.numClients, 0);
    EXPECT_EQ(own.resClass, 0x1);      // linux, the first resource of the short table
    EXPECT_EQ(own.typeClass, 0x1);     // LINUX
    EXPECT_EQ(own.modelClass, 0x3);    // PC and FAST
    ASSERT_EQ(own.nAdmins, 1);
    EXPECT_STREQ(own.adminNames[0], "root");
    EXPECT_EQ(own.adminIds[0], 0);
    // One bit per resource of the whole table, linux's set.
    EXPECT_EQ(own.nRes, 24);
    ASSERT_NE(own.resBitMaps, nullptr);
    EXPECT_EQ(own.resBitMaps[0], 0x1);
    // The short table that comes with it.
    ASSERT_NE(info.shortInfo, nullptr);
    EXPECT_EQ(info.shortInfo->nRes, 1);
    EXPECT_STREQ(info.shortInfo->resName[0], "linux");
    ASSERT_EQ(info.shortInfo->nModels, 3);
    EXPECT_EQ(info.shortInfo->hostModels[2], kLongModel);
    EXPECT_EQ(info.shortInfo->cpuFactor[1], 2.5f);

    // Remote clusters whose information has not arrived: the name alone.
    for (int i = 1; i < 3; i++) {
        const shortCInfo &far = info.clusterMatrix[i];
        SCOPED_TRACE(far.clName);
        EXPECT_EQ(far.status, CINFO_UNAVAIL);
        EXPECT_STREQ(far.masterName, "");
        EXPECT_STREQ(far.managerName, "");
        EXPECT_EQ(far.numServers + far.numClients + far.nAdmins + far.nRes + far.resClass + far.typeClass, 0);
        EXPECT_EQ(far.resBitMaps, nullptr);
    }

    struct Case {
        const char *what;
        std::vector<std::string> names;
        int code;
        std::vector<std::string> rows;
    } cases[] = {
        {"own cluster listed after another", {"far", "nsc"}, REPLY_OK, {"nsc", "far"}},
        {"the longest name", {kWide}, REPLY_OK, {kWide}},
        {"list order, not the request's", {"far", kWide}, REPLY_OK, {kWide, "far"}},
        {"no such cluster", {"nowhere"}, REPLY_NO_CLUSTER, {}},
        {"a host is no cluster", {"host0"}, REPLY_NO_CLUSTER, {}},
        {"the empty name", {""}, REPLY_NO_CLUSTER, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reply = ask(request(OP_CLUS_INFO, clusterInfoBody(c.names, "select[linux]")));
        ASSERT_TRUE(reply);
        ASSERT_EQ(codeOf(*reply), c.code);
        if (c.code != REPLY_OK) {
            EXPECT_EQ(reply->size(), 16u) << "no body";
            continue;
        }
        ASSERT_TRUE(decodeBody(*reply, &info, xdr_clusterInfoReply));
        EXPECT_EQ(names(info), c.rows);
    }

    // A version-3 asker gets no bit words.
    reply = ask(request(OP_CLUS_INFO, clusterInfoBody({"nsc"}), 3));
    ASSERT_TRUE(reply);
    ASSERT_EQ(codeOf(*reply), REPLY_OK);
    ASSERT_TRUE(decodeBody(*reply, &info, xdr_clusterInfoReply));
    EXPECT_EQ(info.clusterMatrix[0].nRes, 0);
    EXPECT_EQ(info.clusterMatrix[0].resBitMaps, nullptr);
    EXPECT_EQ(info.clusterMatrix[0].nAdmins, 1);
}

TEST_F(InfoRequests, ClusterListAndName)
{
    auto reply = ask(request(OP_CLUS_LIST));
    ASSERT_TRUE(reply);
    ASSERT_EQ(codeOf(*reply), REPLY_OK);
    EXPECT_EQ(lengthOf(*reply), 0u);
    clusterList list;
    ASSERT_TRUE(decodeBody(*reply, &list, xdr_clusterList));
    // The reverse of the shared file's order.
    std::vector<std::string> got(list.names, list.names + list.n);
    EXPECT_EQ(got, (std::vector<std::string>{kWide, "far", "nsc"}));

    reply = ask(request(OP_CLUS_NAME));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, header(REPLY_OK, ref) + xdrString("nsc"));
}

TEST_F(InfoRequests, ConfigurationTablesAndCpuFactors)
{
    auto reply = ask(request(OP_INFO));
    ASSERT_TRUE(reply);
    ASSERT_EQ(codeOf(*reply), REPLY_OK);
    // This reply counts its body in the header.
    EXPECT_EQ(lengthOf(*reply), reply->size() - 16);
    kzInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_TRUE(decodeBody(*reply, &info, xdr_kzInfo));
    std::vector<std::string> resources;
    for (int i = 0; i < info.nRes; i++)
        resources.push_back(info.resTable[i].name);
    EXPECT_EQ(resources, (std::vector<std::string>{"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp",
                                                   "swp", "mem", "ncpus", "ndisks", "maxmem", "maxswp", "maxtmp",
                                                   "cpuf", "rexpri", "server", "linux", "type", "model", "status",
                                                   "hname"}));
    EXPECT_STREQ(info.resTable[19].description, "Linux host");
    EXPECT_EQ(info.resTable[19].valueType, RESOURCE_TYPE_BOOLEAN);
    EXPECT_EQ(info.numIndx, 11);
    EXPECT_EQ(info.numUserIndx, 0);
    ASSERT_EQ(info.nTypes, 1);
    EXPECT_STREQ(info.hostTypes[0], "LINUX");
    ASSERT_EQ(info.nModels, 3);
    EXPECT_STREQ(info.hostModels[1], "FAST");
    EXPECT_EQ(info.hostModels[2], kLongModel);
    EXPECT_EQ(info.cpuFactor[0], 1.0f);
    EXPECT_EQ(info.cpuFactor[1], 2.5f);
    EXPECT_EQ(info.cpuFactor[2], 3.25f);
    // Asked again, the same bytes (the kept buffer).
    std::string first = reply->substr(16);
    reply = ask(request(OP_INFO));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(16), first);

    struct Case {
        std::string model;
        int code;
        float factor;
    } cases[] = {
        {"PC", REPLY_OK, 1.0f},
        {"FAST", REPLY_OK, 2.5f},
        {kLongModel, REPLY_OK, 3.25f},
        {"fast", REPLY_UNKNOWN_MODEL, 0},   // names compare exactly
        {"NOPE", REPLY_UNKNOWN_MODEL, 0},
        {"", REPLY_UNKNOWN_MODEL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        reply = ask(request(OP_CPUF, xdrString(c.model)));
        ASSERT_TRUE(reply);
        ASSERT_EQ(codeOf(*reply), c.code);
        if (c.code != REPLY_OK) {
            EXPECT_EQ(*reply, header((int16_t)c.code, ref));
            continue;
        }
        float factor;
        uint32_t bits = ntohl(*(const uint32_t *)(reply->data() + 16));
        memcpy(&factor, &bits, 4);
        EXPECT_EQ(reply->size(), 20u);
        EXPECT_EQ(lengthOf(*reply), 0u);
        EXPECT_EQ(factor, c.factor);
    }
}

// A cluster without shared resources answers request 14 so, whatever is
// asked: before the names and the host are looked at.
TEST_F(InfoRequests, SharedResourcesOfAClusterWithoutAny)
{
    auto body = [](const std::vector<std::string> &names, const std::string &host) {
        std::string b = be32((uint32_t)names.size()) + be32(0);
        for (const std::string &n : names)
            b += xdrString(n);
        return b + xdrString(host);
    };
    for (const std::string &b : {body({""}, " "), body({"linux"}, " "), body({"nosuch"}, "nohost"), body({}, " ")}) {
        auto reply = ask(request(OP_RESOURCE_INFO, b));
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, header(REPLY_NO_SHARED_RESOURCES, ref));
    }
}

TEST_F(InfoRequests, BadBodiesAreRefusedAndTheDaemonServesOn)
{
    auto before = ask(request(OP_CLUS_INFO, clusterInfoBody({})));
    ASSERT_TRUE(before);
    std::string rows = before->substr(16);
    std::string model39 = xdrString(kLongModel);
    struct Case {
        const char *what;
        int code;
        std::string body;
        const char *logged;
    } cases[] = {
        {"cluster information without a body", OP_CLUS_INFO, "", "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"cut in the requirement", OP_CLUS_INFO, be32(10) + "sel", "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"cut before the options", OP_CLUS_INFO, xdrString("") + be32(0), "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"more names than bytes", OP_CLUS_INFO, xdrString("") + be32(1000) + be32(0) + xdrString("far"),
         "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"a negative count", OP_CLUS_INFO, xdrString("") + be32(0xFFFFFFFF) + be32(0),
         "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"second name cut", OP_CLUS_INFO, xdrString("") + be32(2) + be32(0) + xdrString("far") + be32(30) + "nsc",
         "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"a name of 40", OP_CLUS_INFO, clusterInfoBody({kWide + "w"}), "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"a name longer than the bytes", OP_CLUS_INFO, xdrString("") + be32(1) + be32(0) + be32(9000),
         "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"a requirement of 512", OP_CLUS_INFO, clusterInfoBody({}, std::string(512, 'r')),
         "clusInfoReq(): xdr_clusterInfoReq() failed."},
        {"CPU factor without a body", OP_CPUF, "", "cpufReq: xdr_string() failed."},
        {"a model name of 40", OP_CPUF, xdrString(kLongModel + "x"), "cpufReq: xdr_string() failed."},
        {"a model name cut", OP_CPUF, be32(39) + kLongModel.substr(0, 20), "cpufReq: xdr_string() failed."},
        {"a model name longer than the datagram", OP_CPUF, be32(100000) + "PC", "cpufReq: xdr_string() failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = h->log(kMaster).size();
        auto reply = ask(request(c.code, c.body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, header(REPLY_BAD_ARGUMENT, ref));
        EXPECT_TRUE(waitFor([&] { return h->log(kMaster).find(c.logged, mark) != std::string::npos; }, 5000));
        // Nothing changed, and the next request is served.
        auto after = ask(request(OP_CLUS_INFO, clusterInfoBody({})));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->substr(16), rows);
        EXPECT_EQ(codeOf(ask(request(OP_CPUF, model39)).value_or("")), REPLY_OK);
    }
    // The longest requirement and names are taken.
    auto reply = ask(request(OP_CLUS_INFO, clusterInfoBody({kWide, "", "far"}, std::string(511, 'r'))));
    ASSERT_TRUE(reply);
    EXPECT_EQ(codeOf(*reply), REPLY_OK);
    EXPECT_TRUE(h->running(kMaster));
}

// Request 9 to a slave: before it knows a master, and after.
TEST(InfoSlave, ClusterInformationGoesToTheMaster)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    // The slave waits long before it would take over itself.
    std::string parameters = cluster::kFastParameters;
    parameters.replace(parameters.find("MASTER_INACTIVITY_LIMIT = 1"), 27, "MASTER_INACTIVITY_LIMIT = 60");
    cluster::Harness h(2, parameters);
    configure(h, parameters);
    h.start(1);
    ASSERT_TRUE(waitFor([&] { return h.udpAsk(0, 1, header(OP_PING, 1), 300).has_value(); }, 20000)) << h.log(1);

    // A body that would not decode: the slave answers before reading it.
    std::string bad = header(OP_CLUS_INFO, 31) + be32(9999);
    auto reply = h.udpAsk(0, 1, bad, 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, header(REPLY_MASTER_UNKNOWN, 31));

    h.start(0);
    auto masterKnown = [&] {
        auto r = h.udpAsk(0, 1, header(OP_MASTER_INFO, 2), 300);
        return r && r->compare(0, 16, header(REPLY_OK, 2), 0, 16) == 0 &&
               r->find(xdrString("host0")) == 16;
    };
    ASSERT_TRUE(waitFor(masterKnown, 30000)) << h.log(1);
    int port = tcpPortOf(h, 0);
    ASSERT_GT(port, 0);

    reply = h.udpAsk(0, 1, header(OP_CLUS_INFO, 32) + clusterInfoBody({}), 3000);
    ASSERT_TRUE(reply);
    ASSERT_EQ(codeOf(*reply), REPLY_WRONG_MASTER);
    // The master's name, address and port; this reply counts its body.
    std::string body = xdrString("host0") + be32(4) + std::string("\x0a\xfb\x00\x01", 4) + be32(2) +
                       std::string{(char)(port >> 8), (char)(port & 0xff), 0, 0};
    EXPECT_EQ(*reply, header(REPLY_WRONG_MASTER, 32, 7, (uint32_t)body.size()) + body);
    reply = h.udpAsk(0, 1, bad, 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(codeOf(*reply), REPLY_WRONG_MASTER);
    EXPECT_EQ(h.log(1).find("xdr_clusterInfoReq"), std::string::npos) << "the body is never read";
    // The slave answers the other information requests itself.
    reply = h.udpAsk(0, 1, header(OP_CLUS_NAME, 33), 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, header(REPLY_OK, 33) + xdrString("nsc"));
    reply = h.udpAsk(0, 1, header(OP_CPUF, 34) + xdrString("FAST"), 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(codeOf(*reply), REPLY_OK);
}
