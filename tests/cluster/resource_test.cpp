// Shared-resource information (request 14) through real daemons in
// namespaces, on a cluster "nsc" of two servers and a client host: a
// static resource with one instance per host, a dynamic one shared by
// both hosts whose value has not been reported, and resources that the
// external-resources plug-in defines and locates.  The master is host0;
// the requests come from host1's namespace, by datagram and on a client
// channel.  A second cluster holds an instance of 300 hosts with names of
// 255 characters.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cluster/harness.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "testutil.h"

using namespace testutil;

namespace {

const int kMaster = 0, kAsker = 1;

// A shared resource as a reply lists it: its name and its instances, each
// a value and the names of its hosts.
struct Instance {
    std::string value;
    std::vector<std::string> hosts;
    bool operator==(const Instance &) const = default;
};
struct Entry {
    std::string name;
    std::vector<Instance> instances;
    bool operator==(const Entry &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    os << e.name << ":";
    for (const Instance &i : e.instances) {
        os << " (" << i.value << " @";
        for (const std::string &h : i.hosts)
            os << " " << h;
        os << ")";
    }
    return os;
}

int codeOf(const std::string &reply)
{
    return reply.size() >= 2 ? (int16_t)((uint8_t)reply[0] << 8 | (uint8_t)reply[1]) : -1;
}

uint32_t word(const std::string &bytes, size_t at)
{
    auto b = [&](size_t i) { return (uint32_t)(uint8_t)bytes[at + i]; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The entries of a REPLY_OK body, decoded with a version-7 header; false
// when the body does not decode to its end.
bool entriesOf(const std::string &reply, std::vector<Entry> *out)
{
    if (reply.size() < 16)
        return false;
    std::vector<char> body(reply.begin() + 16, reply.end());
    QMXHeader hdr = {};
    hdr.version = 7;
    resourceInfoReply decoded;
    memset(&decoded, 0, sizeof decoded);
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
    bool ok = xdr_resourceInfoReply(&xdrs, &decoded, &hdr) && XDR_GETPOS(&xdrs) == body.size();
    xdr_destroy(&xdrs);
    out->clear();
    for (int i = 0; ok && i < decoded.numResources; i++) {
        const sharedResEntry &e = decoded.resources[i];
        Entry entry{e.resourceName, {}};
        for (int k = 0; k < e.nInstances; k++) {
            const sharedResInstance &in = e.instances[k];
            entry.instances.push_back({in.value, {in.hostNames, in.hostNames + in.nHosts}});
        }
        out->push_back(entry);
    }
    xdr_qmxfree(xdr_resourceInfoReply, &decoded, &hdr);
    return ok;
}

// The body of request 14: the names, then the host name.
std::string resourceInfoBody(const std::vector<std::string> &names, const std::string &host = " ")
{
    std::string body = be32((uint32_t)names.size()) + be32(0);
    for (const std::string &n : names)
        body += xdrString(n);
    return body + xdrString(host);
}

// The daemon's TCP port, from its start-up line.
int tcpPortOf(const cluster::Harness &h, int i)
{
    static const std::regex running(R"(main: Daemon running \(\d+,(\d+),7\))");
    std::smatch m;
    std::string log = h.log(i);
    return std::regex_search(log, m, running) ? std::stoi(m[1]) : -1;
}

// Sends request 14 with 'body' on a new connection from host 'from' to
// host 'to''s TCP port (on a stream the header counts the body) and reads
// one reply: its header and as many bytes as the header's length counts.
std::optional<std::string> streamAsk(const cluster::Harness &h, int from, int to, int port, uint16_t ref,
                                     const std::string &body, int ms)
{
    std::string request = header(OP_RESOURCE_INFO, ref, 7, (uint32_t)body.size()) + body;
    std::string reply;
    std::string target = h.hosts[to].addr;
    int status = h.inNetns(from, [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, target.c_str(), &addr.sin_addr);
        if (fd < 0 || connect(fd, (sockaddr *)&addr, sizeof addr) != 0)
            return 1;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size())
            return 2;
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < 16 || got.size() < 16 + word(got, 8)) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            struct pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1)
                return 3;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return 4;
            got.append(buf, (size_t)n);
        }
        close(fd);
        // The child hands the reply back through a file.
        writeFile(h.logDir + "/stream.reply", got);
        return 0;
    });
    if (status != 0)
        return std::nullopt;
    reply = readFile(h.logDir + "/stream.reply");
    return reply;
}

// Installs the test plug-in of the daemon's version where qmx.conf names
// it, root's and writable by nobody else.
void installPlugin(cluster::Harness &h)
{
    std::string dir = h.confDir + "/lib";
    mkdir(dir.c_str(), 0755);
    std::filesystem::copy_file(VCL_V2, dir + "/libvoqvcl.so", std::filesystem::copy_options::overwrite_existing);
    chmod((dir + "/libvoqvcl.so").c_str(), 0755);
    // The dispatcher's line for every datagram keeps the log from folding
    // a handler's repeated lines.
    h.writeConf("qmx.conf",
                readFile(h.confDir + "/qmx.conf") + "QMX_VOQ_PLUGINDIR=" + dir + "\nQMX_DEBUG_VOQ=LC_COMM\n");
}

const char kShared[] =
    "Begin Cluster\nCLUSTERNAME\nnsc\nEnd Cluster\n\n"
    "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n\n"
    "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n\n"
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
    "linux Boolean () () (Linux host)\n"
    "licenses Numeric () N (Floating licences)\n"
    "scratch Numeric 30 N (Scratch space)\n"
    "extnum ! () () ()\n"
    "extshared ! () () ()\n"
    "End Resource\n";

class ResourceInfo : public ::testing::Test {
protected:
    static cluster::Harness *h;
    static uint16_t ref;

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        h = new cluster::Harness(2);
        installPlugin(*h);
        h->writeConf("qmx.shared", kShared);
        h->writeConf("hosts", readFile(h->confDir + "/hosts") + "10.251.0.50 clienthost\n");
        h->writeConf("qmx.cluster." + h->clusterName,
                     std::string("Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n") +
                         cluster::kFastParameters +
                         "\nBegin Host\nHOSTNAME model type server RESOURCES\n"
                         "host0  PC  LINUX  1  (linux)\n"
                         "host1  PC  LINUX  1  (linux)\n"
                         "clienthost  PC  LINUX  0  (linux)\nEnd Host\n\n"
                         "Begin ResourceMap\nRESOURCENAME LOCATION\n"
                         "licenses (4@[host0] 2@[host1])\n"
                         "scratch ([all])\n"
                         "extshared !\n"
                         "End ResourceMap\n");
        h->start(kMaster);
        h->start(kAsker);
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
        // The master serves after its start-up wait, and the slave knows it.
        ASSERT_TRUE(waitFor([&] { return codeOf(ask(request(OP_RESOURCE_INFO, resourceInfoBody({""})))
                                                    .value_or("")) == REPLY_OK; },
                            30000))
            << h->log(kMaster);
        ASSERT_TRUE(h->waitLog(kAsker, "Received request <103> from host <host0>", 20000)) << h->log(kAsker);
    }

    static std::optional<std::string> ask(const std::string &bytes, int to = kMaster, int from = kAsker)
    {
        auto reply = h->udpAsk(from, to, bytes, 3000);
        if (reply && (reply->size() < 16 || reply->compare(2, 2, bytes, 2, 2) != 0))
            return std::string("bad reference");
        return reply;
    }
    static std::string request(int code, const std::string &body = "")
    {
        return header((int16_t)code, ++ref) + body;
    }
};
cluster::Harness *ResourceInfo::h = nullptr;
uint16_t ResourceInfo::ref = 100;

const Entry kLicenses = {"licenses", {{"4", {"host0"}}, {"2", {"host1"}}}};
// Dynamic: no host has reported a value yet.
const Entry kScratch = {"scratch", {{"-", {"host0", "host1"}}}};
// Located by the plug-in on every host; its value is what the plug-in
// gives the master at its sampling steps.
const Entry kExtShared = {"extshared", {{"7", {"host0", "host1"}}}};

}  // namespace

TEST_F(ResourceInfo, InstancesOfTheResourcesAskedFor)
{
    struct Case {
        const char *what;
        std::vector<std::string> names;
        std::string host;
        int code;
        std::vector<Entry> entries;
        const char *logged;
    } cases[] = {
        {"all resources", {""}, " ", REPLY_OK, {kLicenses, kScratch, kExtShared}, nullptr},
        {"named, in the request's order", {"scratch", "licenses"}, " ", REPLY_OK, {kScratch, kLicenses}, nullptr},
        {"a name twice, more names than resources", {"licenses", "extshared", "licenses", "scratch", "licenses"},
         " ", REPLY_OK, {kLicenses, kExtShared, kLicenses, kScratch, kLicenses}, nullptr},
        {"no name", {}, " ", REPLY_OK, {}, nullptr},
        {"the instances of one host", {""}, "host1", REPLY_OK,
         {{"licenses", {{"2", {"host1"}}}}, kScratch, kExtShared}, nullptr},
        {"an unknown name after known ones", {"licenses", "scratch", "nosuch"}, " ", REPLY_UNKNOWN_RESOURCE, {},
         nullptr},
        {"a load index is no shared resource", {"extnum"}, " ", REPLY_UNKNOWN_RESOURCE, {}, nullptr},
        {"names compare exactly", {"Licenses"}, " ", REPLY_UNKNOWN_RESOURCE, {}, nullptr},
        {"a client host", {""}, "clienthost", REPLY_UNKNOWN_HOST, {},
         "checkResources: Host <clienthost>  is not used by cluster <nsc>"},
        {"an unknown host", {"licenses"}, "nohost", REPLY_UNKNOWN_HOST, {},
         "checkResources: Host <nohost>  is not used by cluster <nsc>"},
        {"an empty host name", {""}, "", REPLY_UNKNOWN_HOST, {}, "checkResources: Host <>  is not used by cluster <nsc>"},
    };
    // The plug-in's value comes with the master's first sampling steps.
    ASSERT_TRUE(waitFor(
        [&] {
            auto reply = ask(request(OP_RESOURCE_INFO, resourceInfoBody({"extshared"}, " ")));
            std::vector<Entry> entries;
            return reply && codeOf(*reply) == REPLY_OK && entriesOf(*reply, &entries) &&
                   entries == std::vector<Entry>{kExtShared};
        },
        10000));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = h->log(kMaster).size();
        auto reply = ask(request(OP_RESOURCE_INFO, resourceInfoBody(c.names, c.host)));
        ASSERT_TRUE(reply);
        ASSERT_EQ(codeOf(*reply), c.code);
        if (c.code != REPLY_OK) {
            EXPECT_EQ(*reply, header((int16_t)c.code, ref)) << "no body";
        } else {
            // The header counts the body.
            EXPECT_EQ(word(*reply, 8), reply->size() - 16);
            std::vector<Entry> entries;
            ASSERT_TRUE(entriesOf(*reply, &entries));
            EXPECT_EQ(entries, c.entries);
        }
        if (c.logged) {
            EXPECT_TRUE(waitFor([&] { return h->log(kMaster).find(c.logged, mark) != std::string::npos; }, 5000))
                << c.logged;
        }
    }

    // On a client channel: the same reply, written on the connection.
    int port = tcpPortOf(*h, kMaster);
    ASSERT_GT(port, 0);
    std::string all = resourceInfoBody({""});
    auto byDatagram = ask(request(OP_RESOURCE_INFO, all));
    auto byStream = streamAsk(*h, kAsker, kMaster, port, ++ref, all, 5000);
    ASSERT_TRUE(byDatagram);
    ASSERT_TRUE(byStream) << h->log(kMaster);
    EXPECT_EQ(byStream->substr(0, 2), byDatagram->substr(0, 2));
    EXPECT_EQ(byStream->substr(16), byDatagram->substr(16));
    byStream = streamAsk(*h, kAsker, kMaster, port, ++ref, resourceInfoBody({"nosuch"}), 5000);
    ASSERT_TRUE(byStream);
    EXPECT_EQ(codeOf(*byStream), REPLY_UNKNOWN_RESOURCE);
    EXPECT_EQ(byStream->size(), 16u);
}

TEST_F(ResourceInfo, BadBodiesAndTheSlave)
{
    struct Case {
        const char *what;
        std::string body;
    } cases[] = {
        {"no body", ""},
        {"no options", be32(1)},
        {"more names than bytes", be32(1000) + be32(0) + xdrString("licenses") + xdrString(" ")},
        {"a negative count", be32(0xFFFFFFFF) + be32(0) + xdrString(" ")},
        {"a name longer than the bytes", be32(1) + be32(0) + be32(9000) + "lic"},
        {"no host name", be32(1) + be32(0) + xdrString("licenses")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = h->log(kMaster).size();
        auto reply = ask(request(OP_RESOURCE_INFO, c.body));
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, header(REPLY_BAD_ARGUMENT, ref));
        EXPECT_TRUE(waitFor(
            [&] {
                return h->log(kMaster).find("resourceInfoReq: xdr_resourceInfoReq() failed.", mark) != std::string::npos;
            },
            5000));
    }
    EXPECT_TRUE(h->running(kMaster));

    // A slave names the master, without reading the body.
    auto reply = ask(request(OP_RESOURCE_INFO, be32(9999)), kAsker, kMaster);
    ASSERT_TRUE(reply);
    EXPECT_EQ(codeOf(*reply), REPLY_WRONG_MASTER);
    EXPECT_NE(reply->find(xdrString("host0")), std::string::npos);
    EXPECT_EQ(h->log(kAsker).find("xdr_resourceInfoReq"), std::string::npos);
}

// The plug-in's numeric resource with an interval is a load index of the
// running daemon; its shared one left the table's global resources.
TEST_F(ResourceInfo, PluginResourcesInTheConfigurationTables)
{
    auto reply = ask(request(OP_INFO));
    ASSERT_TRUE(reply);
    ASSERT_EQ(codeOf(*reply), REPLY_OK);
    std::vector<char> body(reply->begin() + 16, reply->end());
    QMXHeader hdr = {};
    hdr.version = 7;
    kzInfo info;
    memset(&info, 0, sizeof info);
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_kzInfo(&xdrs, &info, &hdr));
    xdr_destroy(&xdrs);
    EXPECT_EQ(info.numIndx, 12);
    EXPECT_EQ(info.numUserIndx, 1);
    const resourceItem &index = info.resTable[11];
    EXPECT_STREQ(index.name, "extnum");
    EXPECT_STREQ(index.description, "External numeric index");
    EXPECT_EQ(index.interval, 10);
    EXPECT_EQ(index.orderType, RESOURCE_ORDER_INCREASING);
    EXPECT_EQ(index.flags, RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL | RESOURCE_FLAG_PLUGIN);
    bool found = false;
    for (int i = 0; i < info.nRes; i++) {
        if (strcmp(info.resTable[i].name, "extshared") != 0)
            continue;
        found = true;
        EXPECT_GE(i, info.numIndx);
        EXPECT_EQ(info.resTable[i].flags, RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_SHARED | RESOURCE_FLAG_PLUGIN);
    }
    EXPECT_TRUE(found);
}

// One instance of 300 hosts whose names have 255 characters: more than
// a datagram holds; on a client channel the reply carries every name.
TEST(ResourceInfoWide, ThreeHundredHostsEncodedWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    cluster::Harness h(2);
    std::string hostsFile = readFile(h.confDir + "/hosts");
    std::string rows = "host0  PC  LINUX  1  ()\nhost1  PC  LINUX  1  ()\n";
    std::vector<std::string> names = {"host0", "host1"};
    for (int i = 0; i < 300; i++) {
        char prefix[16];
        snprintf(prefix, sizeof prefix, "w%03d", i);
        std::string name = prefix + std::string(255 - 4, 'x');
        names.push_back(name);
        // Addresses with no route from the namespaces: nothing leaves them.
        hostsFile += "10.252." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + " " + name + "\n";
        rows += name + "  PC  LINUX  1  ()\n";
    }
    h.writeConf("hosts", hostsFile);
    h.writeConf("qmx.shared",
                "Begin Cluster\nCLUSTERNAME\nnsc\nEnd Cluster\n\n"
                "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n\n"
                "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n\n"
                "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                "floating Numeric () N (Floating licences)\nEnd Resource\n");
    h.writeConf("qmx.cluster.nsc", std::string("Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n") +
                                       cluster::kFastParameters + "\nBegin Host\nHOSTNAME model type server RESOURCES\n" +
                                       rows + "End Host\n\nBegin ResourceMap\nRESOURCENAME LOCATION\n"
                                              "floating (12@[all])\nEnd ResourceMap\n");
    h.start(kMaster);
    std::string body = resourceInfoBody({"floating"});
    ASSERT_TRUE(waitFor([&] { return h.udpAsk(kAsker, kMaster, header(OP_MASTER_INFO, 1), 300).has_value(); }, 30000))
        << h.log(kMaster);
    int port = tcpPortOf(h, kMaster);
    ASSERT_GT(port, 0);
    std::optional<std::string> reply;
    ASSERT_TRUE(waitFor(
        [&] {
            reply = streamAsk(h, kAsker, kMaster, port, 7, body, 5000);
            return reply && codeOf(*reply) == REPLY_OK;
        },
        30000))
        << h.log(kMaster);
    std::vector<Entry> entries;
    ASSERT_TRUE(entriesOf(*reply, &entries));
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].instances.size(), 1u);
    EXPECT_EQ(entries[0].instances[0].value, "12");
    EXPECT_EQ(entries[0].instances[0].hosts, names);

    // By datagram the reply does not fit: logged, not sent cut.
    size_t mark = h.log(kMaster).size();
    EXPECT_FALSE(h.udpAsk(kAsker, kMaster, header(OP_RESOURCE_INFO, 8) + body, 1000));
    EXPECT_TRUE(h.waitLog(kMaster, "resourceInfoReq: xdr_encodeMsg() failed.", 5000));
    EXPECT_NE(h.log(kMaster).find("resourceInfoReq: xdr_encodeMsg() failed.", mark), std::string::npos);
    EXPECT_TRUE(h.running(kMaster));
}
