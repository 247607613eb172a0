// The client query calls against scripted fake daemons on a private
// loopback: the records they build from replies (names through the
// reply's tables, numbers out of range, bits beyond the tables), their
// argument checks, malformed replies of every record (each a clear error;
// under AddressSanitizer no read past the reply), the bounds of the
// cluster name, repeated calls freeing their earlier results, and the
// cross-platform rule.
#include "lib/info.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakevoq.h"
#include "lib/err.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/voq.h"
#include "lib/xdrvoq.h"
#include "testutil.h"

using fakevoq::FakeDaemons;
using fakevoq::HostRow;
using fakevoq::Request;
using fakevoq::Send;
using testutil::be32;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeFile;
using testutil::xdrString;

namespace {

const int kPort = 36000;
const std::string kLocal = "127.0.0.1";    // client0, this host
const std::string kMaster = "127.0.0.2";   // fakemaster

// The table every well-formed reply below carries: two resources, two
// types, two models.
const std::vector<std::string> kRes = {"linux", "cdrom"};
const std::vector<std::string> kTypes = {"LINUX", "NTX86"};
const std::vector<std::string> kModels = {"PC", "FAST"};
std::string table()
{
    return fakevoq::shortTable(kRes, kTypes, kModels, {1.0f, 2.5f});
}

std::vector<std::string> names(char **list, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(list[i]);
    return out;
}

class InfoCalls : public ::testing::Test {
protected:
    static bool isolated;
    TempDir dir;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::unique_ptr<FakeDaemons> fakes;
    // The master's answer to a stream request, and the local daemon's to
    // a datagram other than the master's name; empty: no answer.
    std::function<std::vector<Send>(const Request &)> streamAnswer;
    std::function<std::vector<Send>(const Request &)> datagramAnswer;

    static void SetUpTestSuite() { isolated = fakevoq::privateNet("client0"); }

    void SetUp() override
    {
        if (!isolated)
            GTEST_SKIP() << "a private network namespace needs root";
        env.push_back(std::make_unique<ScopedEnv>("QMX_ENVDIR", dir.path.c_str()));
        env.push_back(std::make_unique<ScopedEnv>("DISABLE_HNAME_SERVER", "1"));
        for (const char *v : {"QMX_SERVER_HOSTS", "QMX_VOQ_PORT", "QMX_API_CONNTIMEOUT", "QMX_API_RECVTIMEOUT"})
            env.push_back(std::make_unique<ScopedEnv>(v, nullptr));
        fresh();
        fakes = std::make_unique<FakeDaemons>(std::vector<std::string>{kLocal, kMaster}, kPort);
        FakeDaemons *f = fakes.get();
        fakes->script([this, f](const Request &req) -> std::vector<Send> {
            if (req.stream)
                return streamAnswer ? streamAnswer(req) : std::vector<Send>{};
            std::vector<Send> out;
            if (datagramAnswer && !(out = datagramAnswer(req)).empty())
                return out;
            // Otherwise the local daemon names the master and lists the
            // clusters.
            if (req.opCode() == OP_MASTER_INFO && req.daemon == 0)
                return {{fakevoq::reply(req, REPLY_OK,
                                        fakevoq::masterInfoBody("fakemaster", kMaster, f->tcpPort(1)))}};
            if (req.opCode() == OP_CLUS_LIST)
                return {{fakevoq::reply(req, REPLY_OK, be32(2) + xdrString("nsc") + xdrString("far"))}};
            return out;
        });
    }
    void TearDown() override
    {
        fakes.reset();
        kzResetLibState();
    }

    // A fresh library over the test's configuration.
    void fresh()
    {
        kzResetLibState();
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path +
                                            "\nQMX_VOQ_PORT=36000\nQMX_API_CONNTIMEOUT=1\nQMX_API_RECVTIMEOUT=1\n");
        writeFile(dir.file("hosts"), kLocal + " client0\n" + kMaster + " fakemaster\n127.0.0.3 hostb\n");
    }

    // The master answers every stream request with this code and body.
    void streamReply(int code, const std::string &body)
    {
        streamAnswer = [code, body](const Request &req) {
            return std::vector<Send>{{fakevoq::reply(req, code, body)}};
        };
    }
    void datagramReply(int code, const std::string &body)
    {
        datagramAnswer = [code, body](const Request &req) {
            return std::vector<Send>{{fakevoq::reply(req, code, body)}};
        };
    }
};
bool InfoCalls::isolated = false;

// The cluster name fills a 40-byte field: 39 characters are a name, 40
// are refused whole (never cut, never written past the field).
TEST_F(InfoCalls, ClusterNameBounds)
{
    struct Case {
        size_t length;
        bool fits;
    } cases[] = {{1, true}, {39, true}, {40, false}, {300, false}};
    for (const Case &c : cases) {
        fresh();
        std::string name(c.length, 'c');
        datagramReply(REPLY_OK, xdrString(name));
        const char *got = kz_getclustername();
        if (c.fits) {
            ASSERT_NE(got, nullptr) << c.length << ": " << kz_sysmsg();
            EXPECT_EQ(got, name);
        } else {
            EXPECT_EQ(got, nullptr) << c.length;
            EXPECT_EQ(kzerrno, KZE_XDR_FAILED) << c.length;
        }
    }
    // Kept once known: the daemon is not asked again.
    fresh();
    datagramReply(REPLY_OK, xdrString("nsc"));
    int before = fakes->count(0, OP_CLUS_NAME);
    ASSERT_NE(kz_getclustername(), nullptr);
    ASSERT_NE(kz_getclustername(), nullptr);
    EXPECT_EQ(fakes->count(0, OP_CLUS_NAME), before + 1);
}

// Every reply record, malformed: each call fails with a clear error.  Run
// under AddressSanitizer this also shows that no decoder reads past the
// bytes the reply holds.
TEST_F(InfoCalls, MalformedReplies)
{
    auto rowBytes = [](const std::string &row) { return fakevoq::element(row); };
    std::string goodHost = fakevoq::hostInfoBody(table(), {HostRow{"client0"}}, 2);
    struct Case {
        const char *what;
        int code;                 // the request whose reply is malformed
        bool stream;
        std::string bytes;        // the whole reply after the header, or the reply itself (raw)
        bool raw;                 // 'bytes' is the whole reply, header included
        int error;
    } cases[] = {
        {"master: no body", OP_MASTER_INFO, false, "", false, KZE_XDR_FAILED},
        {"master: name past the datagram", OP_MASTER_INFO, false, be32(200) + "abc", false, KZE_XDR_FAILED},
        {"master: 300-character name", OP_MASTER_INFO, false,
         fakevoq::masterInfoBody(std::string(300, 'm'), kMaster, 1), false, KZE_XDR_FAILED},
        {"master: address block of 5", OP_MASTER_INFO, false, xdrString("m") + be32(5) + "abcdefgh", false,
         KZE_XDR_FAILED},
        {"master: shorter than a header", OP_MASTER_INFO, false, "", true, KZE_XDR_FAILED},
        {"factor: two bytes", OP_CPUF, false, "ab", false, KZE_XDR_FAILED},
        {"cluster list: a million names in 8 bytes", OP_CLUS_LIST, false, be32(1000000) + xdrString("x"),
         false, KZE_XDR_FAILED},
        {"cluster list: -1 names", OP_CLUS_LIST, false, be32(0xffffffff), false, KZE_XDR_FAILED},
        {"cluster info: 5 rows, none there", OP_CLUS_INFO, false, be32(5) + rowBytes(table()), false,
         KZE_XDR_FAILED},
        {"cluster info: element past the end", OP_CLUS_INFO, false,
         be32(1) + rowBytes(table()) + be32(4000) + xdrString("nsc"), false, KZE_XDR_FAILED},
        {"cluster info: 200 host types", OP_CLUS_INFO, false,
         be32(0) + rowBytes(be32(0) + be32(200) + be32(0)), false, KZE_XDR_FAILED},
        {"tables: body shorter than its length", OP_INFO, true, "", true, KZE_MSG_IO},
        {"tables: length beyond 16 MB", OP_INFO, true, "", true, KZE_PROTOCOL},
        {"tables: 200 host types", OP_INFO, true, be32(0) + be32(200), false, KZE_XDR_FAILED},
        {"tables: a row of 4000 bytes", OP_INFO, true, be32(1) + be32(4000) + xdrString("r"), false,
         KZE_XDR_FAILED},
        {"hosts: -1 hosts", OP_HOST_INFO, true, be32(0xffffffff) + be32(2) + table(), false, KZE_XDR_FAILED},
        {"hosts: cut in the memory list", OP_HOST_INFO, true, goodHost.substr(0, goodHost.size() - 2), false,
         KZE_XDR_FAILED},
        {"hosts: a 600-character run window", OP_HOST_INFO, true,
         fakevoq::hostInfoBody(table(), {HostRow{"client0", 0, 0, 1, 1, 0, std::string(600, 'w')}}, 2), false,
         KZE_XDR_FAILED},
        {"hosts: more bit words than a row holds", OP_HOST_INFO, true,
         fakevoq::hostInfoBody(table(), {HostRow{"client0", 0, 0, 1, 1, 0, "-", 1, 0, 1, 1, 1, {1, 2, 3, 4, 5}}},
                               2),
         false, KZE_XDR_FAILED},
        {"shared: 3 entries, one there", OP_RESOURCE_INFO, true,
         be32(3) + be32(0) + rowBytes(xdrString("licenses") + be32(0)), false, KZE_XDR_FAILED},
        {"shared: host name of 300 characters", OP_RESOURCE_INFO, true,
         be32(1) + be32(0) +
             rowBytes(xdrString("licenses") + be32(1) + rowBytes(xdrString("4") + be32(1) + xdrString(std::string(300, 'h')))),
         false, KZE_XDR_FAILED},
    };
    for (const Case &c : cases) {
        fresh();
        std::string body = c.bytes;
        bool raw = c.raw;
        std::string what = c.what;
        auto answer = [body, raw, what](const Request &req) {
            std::string out;
            if (!raw)
                out = fakevoq::reply(req, REPLY_OK, body);
            else if (what == "master: shorter than a header")
                out = fakevoq::reply(req, REPLY_OK).substr(0, 8);
            else if (what == "tables: body shorter than its length")
                out = testutil::header(REPLY_OK, req.refCode(), 7, 100) + std::string(20, '\0');
            else
                out = testutil::header(REPLY_OK, req.refCode(), 7, 0x1000001);
            return std::vector<Send>{{out}};
        };
        if (c.stream)
            streamAnswer = answer;
        else
            datagramAnswer = [answer, c](const Request &req) {
                return req.opCode() == c.code ? answer(req) : std::vector<Send>{};
            };
        kzerrno = 0;
        bool failed = false;
        switch (c.code) {
        case OP_MASTER_INFO: failed = kz_getmastername() == nullptr; break;
        case OP_CPUF: failed = kz_getmodelfactor("PC") == nullptr; break;
        case OP_CLUS_LIST: failed = kz_isclustername("nsc") == -1; break;
        case OP_CLUS_INFO: failed = kz_clusterinfo(nullptr, nullptr, nullptr, 0, 0) == nullptr; break;
        case OP_INFO: failed = kz_info() == nullptr; break;
        case OP_HOST_INFO: failed = kz_gethostinfo(nullptr, nullptr, nullptr, 0, 0) == nullptr; break;
        case OP_RESOURCE_INFO: {
            int n = 0;
            failed = kz_sharedresourceinfo(nullptr, &n, nullptr) == nullptr;
            break;
        }
        }
        EXPECT_TRUE(failed) << c.what;
        EXPECT_EQ(kzerrno, c.error) << c.what << ": " << kz_sysmsg();
        datagramAnswer = nullptr;
        streamAnswer = nullptr;
    }
}

// Type and model numbers the table has no name for are unknown with a
// factor of 1 (not only 128); resource bits beyond the table's count or
// the row's words name nothing.
TEST_F(InfoCalls, HostNumbersAndBitsOutOfRange)
{
    struct Case {
        HostRow row;
        const char *type;
        const char *model;
        float factor;
        std::vector<std::string> resources;
    } cases[] = {
        {{"client0", 1, 1}, "NTX86", "FAST", 2.5f, {}},
        {{"client0", 2, 2}, "unknown", "unknown", 1.0f, {}},
        {{"client0", 127, 129}, "unknown", "unknown", 1.0f, {}},
        {{"client0", 128, 128}, "unknown", "unknown", 1.0f, {}},
        {{"client0", 0x7fff, 0xffff}, "unknown", "unknown", 1.0f, {}},
        // Class bits: 0 and 1 are the two resources; 2 and 31 are beyond.
        {{"client0", 0, 0, 1, 1, (int)0x80000007u}, "LINUX", "PC", 1.0f, {"linux", "cdrom"}},
        // Bit words win over the class; bit 1 and bits past the table.
        {{"client0", 0, 0, 1, 1, 1, "-", 1, 0, 1, 1, 1, {0xfffffffe}}, "LINUX", "PC", 1.0f, {"cdrom"}},
        {{"client0", 0, 0, 1, 1, 3, "-", 1, 0, 1, 1, 1, {0, 0xffffffff}}, "LINUX", "PC", 1.0f, {}},
    };
    for (const Case &c : cases) {
        streamReply(REPLY_OK, fakevoq::hostInfoBody(table(), {c.row}, 2));
        int n = 0;
        hostInfo *hosts = kz_gethostinfo(nullptr, &n, nullptr, 0, 0);
        ASSERT_NE(hosts, nullptr) << kz_sysmsg();
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(hosts[0].hostType, c.type) << c.row.type;
        EXPECT_STREQ(hosts[0].hostModel, c.model) << c.row.model;
        EXPECT_FLOAT_EQ(hosts[0].cpuFactor, c.factor) << c.row.model;
        EXPECT_EQ(names(hosts[0].resources, hosts[0].nRes), c.resources) << c.row.resClass;
    }
}

// A row copied whole: static values, windows, thresholds, flags; two
// calls in a row free the first call's array (LeakSanitizer finds any
// leak at exit) and the second's results are its own.
TEST_F(InfoCalls, HostInfoTwice)
{
    HostRow a{"client0", 0, 1, 4, 70000, 1, "8:00-18:00", 1, 3, 2, 5000, 900};
    HostRow b{"hostb", 1, 0, 2, 512, 2, "-", 0, 0, 1, 100, 10};
    streamReply(REPLY_OK, fakevoq::hostInfoBody(table(), {a, b}, 3));
    int n = 0;
    hostInfo *first = kz_gethostinfo("select[linux]", &n, nullptr, 0, 0);
    ASSERT_NE(first, nullptr) << kz_sysmsg();
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(first[0].hostName, "client0");
    EXPECT_STREQ(first[0].hostModel, "FAST");
    EXPECT_EQ(first[0].maxCpus, 4);
    EXPECT_EQ(first[0].maxMem, 70000);   // whole, from the memory list
    EXPECT_EQ(first[0].maxSwap, 5000);
    EXPECT_EQ(first[0].maxTmp, 900);
    EXPECT_EQ(first[0].nDisks, 2);
    EXPECT_STREQ(first[0].windows, "8:00-18:00");
    EXPECT_EQ(first[0].numIndx, 3);
    EXPECT_FLOAT_EQ(first[0].busyThreshold[2], 3.5f);
    EXPECT_EQ(first[0].isServer, 1);
    EXPECT_EQ(first[0].rexPriority, 3);
    EXPECT_EQ(names(first[0].resources, first[0].nRes), std::vector<std::string>{"linux"});
    EXPECT_STREQ(first[1].hostName, "hostb");
    EXPECT_STREQ(first[1].windows, "-");
    EXPECT_EQ(first[1].isServer, 0);

    streamReply(REPLY_OK, fakevoq::hostInfoBody(table(), {b}, 1));
    hostInfo *second = kz_gethostinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_NE(second, nullptr) << kz_sysmsg();
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(second[0].hostName, "hostb");
    EXPECT_STREQ(second[0].hostType, "NTX86");
    EXPECT_EQ(names(second[0].resources, second[0].nRes), std::vector<std::string>{"cdrom"});

    // The request: scope, the requester first, a blank requirement and host type.
    std::vector<Request> seen = fakes->requests();
    ASSERT_FALSE(seen.empty());
    std::string body = seen.back().body();
    EXPECT_EQ(body.substr(0, 8), be32(SCOPE_ANY) + be32(0));
    EXPECT_NE(body.find(xdrString(" ") + be32(0) + xdrString(" ") + be32(1) + xdrString("client0")),
              std::string::npos);
}

// A list of names goes out after the requester's: a cluster's name as it
// is, a host's as its official name.
TEST_F(InfoCalls, HostListNames)
{
    streamReply(REPLY_OK, fakevoq::hostInfoBody(table(), {HostRow{"hostb"}}, 0));
    char *list[] = {(char *)"far", (char *)"HOSTB"};
    int n = 0;
    ASSERT_NE(kz_gethostinfo("select[linux]", &n, list, 2, DECISION_OPT_LOCAL_CLUSTER), nullptr) << kz_sysmsg();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fakes->requests().back().body(),
              be32(SCOPE_LISTED) + be32(DECISION_OPT_LOCAL_CLUSTER) + xdrString(" ") + be32(0) +
                  xdrString("select[linux]") + be32(3) + xdrString("client0") + xdrString("far") +
                  xdrString("hostb"));
}

// A cluster-information reply made into rows: the names of its table,
// the bitmap over the class, bits beyond the table masked, the
// administrators copied.
TEST_F(InfoCalls, ClusterRows)
{
    auto row = [](const std::string &name, int status, int resClass, int typeClass, int modelClass, int nRes,
                  std::vector<uint32_t> bits) {
        std::string r = xdrString(name) + xdrString("master-" + name) + xdrString("admin") + be32(status) +
                        be32(3) + be32(1) + be32(0) + be32(resClass) + be32(typeClass) + be32(modelClass) +
                        be32(11) + be32(0) + be32(0) + be32(2) + xdrString("admin") + be32(0) +
                        xdrString("ops") + be32(1001);
        r += be32((uint32_t)nRes);
        for (uint32_t w : bits)
            r += be32(w);
        return fakevoq::element(r + be32(6));
    };
    datagramAnswer = [&](const Request &req) -> std::vector<Send> {
        if (req.opCode() == OP_CLUS_LIST)
            return {{fakevoq::reply(req, REPLY_OK, be32(2) + xdrString("nsc") + xdrString("far"))}};
        if (req.opCode() != OP_CLUS_INFO)
            return {};
        return {{fakevoq::reply(req, REPLY_OK,
                                be32(2) + fakevoq::element(table()) + row("nsc", CINFO_OK, 0x3, 0x7, 0x1, 0, {}) +
                                    row("far", CINFO_OK | CINFO_RECV_FROM, 0x1, 0x2, 0xff, 2, {0x2}))}};
    };
    int n = 0;
    char *list[] = {(char *)"nsc", (char *)"far"};
    clusterInfo *rows = kz_clusterinfo(nullptr, &n, list, 2, 0);
    ASSERT_NE(rows, nullptr) << kz_sysmsg();
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(rows[0].clusterName, "nsc");
    EXPECT_STREQ(rows[0].masterName, "master-nsc");
    EXPECT_STREQ(rows[0].managerName, "admin");
    EXPECT_EQ(rows[0].numServers, 3);
    EXPECT_EQ(rows[0].numClients, 1);
    EXPECT_EQ(rows[0].reserved, 6);
    EXPECT_EQ(names(rows[0].resources, rows[0].nRes), (std::vector<std::string>{"linux", "cdrom"}));
    // Type bit 2 is beyond the two types.
    EXPECT_EQ(names(rows[0].hostTypes, rows[0].nTypes), (std::vector<std::string>{"LINUX", "NTX86"}));
    EXPECT_EQ(names(rows[0].hostModels, rows[0].nModels), std::vector<std::string>{"PC"});
    ASSERT_EQ(rows[0].nAdmins, 2);
    EXPECT_STREQ(rows[0].admins[1], "ops");
    EXPECT_EQ(rows[0].adminIds[1], 1001);
    EXPECT_EQ(rows[1].status, CINFO_OK | CINFO_RECV_FROM);
    // The bitmap (bit 1) wins over the class (bit 0).
    EXPECT_EQ(names(rows[1].resources, rows[1].nRes), std::vector<std::string>{"cdrom"});
    EXPECT_EQ(names(rows[1].hostModels, rows[1].nModels), (std::vector<std::string>{"PC", "FAST"}));

    // Again: the first rows are freed, the request carries the names.
    ASSERT_NE(kz_clusterinfo("", &n, list, 1, DECISION_OPT_ALL_CLUSTERS), nullptr) << kz_sysmsg();
    std::vector<Request> seen = fakes->requests();
    EXPECT_EQ(seen.back().body(), xdrString("") + be32(1) + be32(DECISION_OPT_ALL_CLUSTERS) + xdrString("nsc"));
    // The cluster list was asked once.
    EXPECT_EQ(fakes->count(0, OP_CLUS_LIST), 1);
}

// Argument checks made before anything is sent.
TEST_F(InfoCalls, ArgumentsRefusedLocally)
{
    char *one[] = {(char *)"hostb"};
    char *nullName[] = {nullptr};
    char *unknown[] = {(char *)"nosuchhost"};
    char *notCluster[] = {(char *)"hostb"};
    std::string name39(39, 'r'), host256(256, 'h');
    char *longName[] = {(char *)"ok", (char *)name39.c_str()};
    struct Case {
        const char *what;
        std::function<bool()> call;   // true when it failed
        int error;
    } cases[] = {
        {"clusterinfo: negative size", [&] { return !kz_clusterinfo(nullptr, nullptr, one, -1, 0); }, KZE_BAD_ARGUMENT},
        {"clusterinfo: size without list", [&] { return !kz_clusterinfo(nullptr, nullptr, nullptr, 2, 0); },
         KZE_BAD_ARGUMENT},
        {"clusterinfo: a host is not a cluster", [&] { return !kz_clusterinfo(nullptr, nullptr, notCluster, 1, 0); },
         KZE_BAD_CLUSTER},
        {"hostinfo: negative size", [&] { return !kz_gethostinfo(nullptr, nullptr, one, -2, 0); }, KZE_BAD_ARGUMENT},
        {"hostinfo: size without list", [&] { return !kz_gethostinfo(nullptr, nullptr, nullptr, 1, 0); },
         KZE_BAD_ARGUMENT},
        {"hostinfo: null name", [&] { return !kz_gethostinfo(nullptr, nullptr, nullName, 1, 0); }, KZE_BAD_ARGUMENT},
        {"hostinfo: unresolvable name", [&] { return !kz_gethostinfo(nullptr, nullptr, unknown, 1, 0); }, KZE_BAD_HOST},
        {"modelfactor: 40 characters", [&] { return !kz_getmodelfactor(std::string(40, 'm').c_str()); },
         KZE_BAD_ARGUMENT},
        {"shared: no count", [&] { return !kz_sharedresourceinfo(nullptr, nullptr, nullptr); }, KZE_BAD_ARGUMENT},
        {"shared: negative count",
         [&] {
             int n = -1;
             return !kz_sharedresourceinfo(one, &n, nullptr);
         },
         KZE_BAD_ARGUMENT},
        {"shared: count without list",
         [&] {
             int n = 2;
             return !kz_sharedresourceinfo(nullptr, &n, nullptr);
         },
         KZE_BAD_ARGUMENT},
        {"shared: 256-character host",
         [&] {
             int n = 0;
             return !kz_sharedresourceinfo(nullptr, &n, host256.c_str());
         },
         KZE_BAD_HOST},
        {"shared: unresolvable host",
         [&] {
             int n = 0;
             return !kz_sharedresourceinfo(nullptr, &n, "nosuchhost");
         },
         KZE_BAD_HOST},
    };
    for (const Case &c : cases) {
        kzerrno = 0;
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(kzerrno, c.error) << c.what;
    }
    // A 39-character resource name: refused with its index.
    int n = 2;
    EXPECT_EQ(kz_sharedresourceinfo(longName, &n, nullptr), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_RESOURCE_NAME);
    EXPECT_EQ(n, 1);
    // Only the cluster list went out (for the cluster-name test).
    for (const Request &r : fakes->requests())
        EXPECT_EQ(r.opCode(), OP_CLUS_LIST);
}

// Shared resources: no names and no count ask for all with one empty
// name and any host; a list goes as it is, a host by its official name.
TEST_F(InfoCalls, SharedResources)
{
    std::string instance = fakevoq::element(xdrString("4") + be32(2) + xdrString("client0") + xdrString("hostb"));
    streamReply(REPLY_OK, be32(1) + be32(0) + fakevoq::element(xdrString("licenses") + be32(1) + instance));
    int n = 0;
    sharedResEntry *all = kz_sharedresourceinfo(nullptr, &n, nullptr);
    ASSERT_NE(all, nullptr) << kz_sysmsg();
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(all[0].resourceName, "licenses");
    ASSERT_EQ(all[0].nInstances, 1);
    EXPECT_STREQ(all[0].instances[0].value, "4");
    ASSERT_EQ(all[0].instances[0].nHosts, 2);
    EXPECT_STREQ(all[0].instances[0].hostNames[1], "hostb");
    EXPECT_EQ(fakes->requests().back().body(), be32(1) + be32(0) + xdrString("") + xdrString(" "));

    std::string name38(38, 'r');
    char *list[] = {(char *)"licenses", (char *)name38.c_str()};
    n = 2;
    ASSERT_NE(kz_sharedresourceinfo(list, &n, "HOSTB"), nullptr) << kz_sysmsg();
    EXPECT_EQ(fakes->requests().back().body(),
              be32(2) + be32(0) + xdrString("licenses") + xdrString(name38) + xdrString("hostb"));

    // An error reply.
    streamReply(REPLY_NO_SHARED_RESOURCES, "");
    n = 0;
    EXPECT_EQ(kz_sharedresourceinfo(nullptr, &n, nullptr), nullptr);
    EXPECT_EQ(kzerrno, KZE_NO_SHARED_RESOURCES);
}

// kz_indexnames: the dynamic global resources in table order, then null.
TEST_F(InfoCalls, IndexNames)
{
    auto item = [](const std::string &name, int flags) {
        return fakevoq::element(xdrString(name) + xdrString("d") + be32(1) + be32(0) + be32(flags) + be32(15));
    };
    const int dg = RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL;
    std::string body = be32(5) + item("r15s", dg | RESOURCE_FLAG_BUILTIN) + item("mem", dg | RESOURCE_FLAG_BUILTIN) +
                       item("linux", RESOURCE_FLAG_GLOBAL) + item("scratch", dg) +
                       item("licenses", RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_SHARED) + be32(1) +
                       xdrString("LINUX") + be32(1) + xdrString("PC") + be32(1) + be32(3) + fakevoq::xdrFloat(1.0f);
    streamReply(REPLY_OK, body);
    char **list = kz_indexnames(nullptr);
    ASSERT_NE(list, nullptr) << kz_sysmsg();
    std::vector<std::string> got;
    for (char **p = list; *p; p++)
        got.push_back(*p);
    EXPECT_EQ(got, (std::vector<std::string>{"r15s", "mem", "scratch"}));
    kzInfo *info = kz_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->numUserIndx, 1);
    EXPECT_EQ(info->numIndx, 3);
    EXPECT_STREQ(info->hostModels[0], "PC");
}

// The CPU factor of a model by datagram; an unknown model's error.
TEST_F(InfoCalls, ModelFactor)
{
    datagramAnswer = [](const Request &req) -> std::vector<Send> {
        if (req.body() == xdrString("FAST"))
            return {{fakevoq::reply(req, REPLY_OK, fakevoq::xdrFloat(2.5f))}};
        return {{fakevoq::reply(req, REPLY_UNKNOWN_MODEL)}};
    };
    float *factor = kz_getmodelfactor("FAST");
    ASSERT_NE(factor, nullptr) << kz_sysmsg();
    EXPECT_FLOAT_EQ(*factor, 2.5f);
    EXPECT_EQ(kz_getmodelfactor("SLOW"), nullptr);
    EXPECT_EQ(kzerrno, KZE_UNKNOWN_MODEL);
}

// The master and the local host of the same family or not: the answer is
// 1 only when exactly one type name begins with "NT", in any case.
TEST_F(InfoCalls, CrossPlatformTable)
{
    struct Case {
        const char *masterType;
        const char *localType;
        int expected;
    } cases[] = {
        {"NTX86", "LINUX", 1}, {"LINUX", "nt4", 1}, {"NT", "nTalpha", 0},
        {"LINUX", "SOLARIS", 0}, {"N", "NT", 1}, {"ANT", "LINUX", 0},
    };
    for (const Case &c : cases) {
        fresh();
        std::string table2 = fakevoq::shortTable(kRes, {c.masterType, c.localType}, kModels, {1.0f, 2.5f});
        streamAnswer = [table2](const Request &req) {
            // The host asked is the second name of the request.
            bool master = req.body().find(xdrString("fakemaster")) != std::string::npos;
            HostRow row{master ? "fakemaster" : "client0", master ? 0 : 1};
            return std::vector<Send>{{fakevoq::reply(req, REPLY_OK, fakevoq::hostInfoBody(table2, {row}, 1))}};
        };
        EXPECT_EQ(isMasterCrossPlatform(), c.expected) << c.masterType << " " << c.localType;
        // Kept once known.
        int asked = fakes->count(1, OP_HOST_INFO);
        EXPECT_EQ(isMasterCrossPlatform(), c.expected);
        EXPECT_EQ(fakes->count(1, OP_HOST_INFO), asked);
    }
    // When the master's type cannot be had: 0, logged, not kept.
    fresh();
    streamReply(REPLY_NOT_ENOUGH_HOSTS, "");
    kz_openlog("info_test", nullptr, 1, "LOG_ERR");
    testutil::LogCapture log;
    EXPECT_EQ(isMasterCrossPlatform(), 0);
    log.finish();
    EXPECT_TRUE(log.has("isMasterCrossPlatform(): kz_gethosttype() failed, Not enough host(s) currently eligible."))
        << log.raw;
    streamAnswer = [](const Request &req) {
        return std::vector<Send>{{fakevoq::reply(req, REPLY_OK, fakevoq::hostInfoBody(table(), {HostRow{"x", 1}}, 1))}};
    };
    EXPECT_EQ(isMasterCrossPlatform(), 0);   // both NTX86 now, and asked again
}

}  // namespace
