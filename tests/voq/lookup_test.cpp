// The look-ups of the own cluster's hosts go through an index; each
// configuration below is read from files as the daemon reads it, and every
// look-up is compared with the walk of the lists it replaces (first match
// in list order, servers before clients): duplicate addresses, names
// differing only in case or domain, redefined hosts, servers and clients
// interleaved, DHCP mode, strip domains, addresses learnt later.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/misc.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// Installed as voqExitHook. It throws instead of returning, so a fatal exit raised while a
// configuration is read shows up as a failed test and the caller never runs on past it.
[[noreturn]] void throwOnExit(const char *callerName)
{
    throw std::runtime_error(callerName);
}

// The walks the index replaces.
hostNode *walkByName(hostNode *list, const char *name)
{
    for (hostNode *h = list; h; h = h->next)
        if (h->hostName && equalHost_(h->hostName, name))
            return h;
    return nullptr;
}

// Same walk as walkByName, but letter case and domain count here: NODE3 does not match a host
// stored as node3. Hosts without a name are passed over because strcmp must not get a null
// pointer.
hostNode *walkByExactName(hostNode *list, const char *name)
{
    for (hostNode *h = list; h; h = h->next)
        if (h->hostName && strcmp(h->hostName, name) == 0)
            return h;
    return nullptr;
}

// Both lists of one cluster are exhausted before the next cluster is tried, so a client of an
// earlier cluster wins over a server of a later one.
hostNode *walkAnyCluster(const char *name)
{
    for (clusterNode *c = targetClusterList; c; c = c->next) {
        if (hostNode *h = walkByName(c->hostList, name))
            return h;
        if (hostNode *h = walkByName(c->clientList, name))
            return h;
    }
    return nullptr;
}

hostNode *walkByAddr(in_addr_t addr)
{
    for (hostNode *list : {myClusterPtr->hostList, myClusterPtr->clientList})
        for (hostNode *h = list; h; h = h->next)
            if (equivHostAddr(h, addr))
                return h;
    return nullptr;
}

// Gives null for an empty list, otherwise the node whose next is null.
hostNode *walkLast(hostNode *list)
{
    while (list && list->next)
        list = list->next;
    return list;
}

// Lets missing hosts be compared like found ones and makes a failure print names rather than
// pointers. Two different nodes spelled alike would compare equal, so it does not prove identity.
std::string nameOf(const hostNode *h)
{
    return h ? h->hostName : "(none)";
}

struct Config {
    const char *name;
    const char *conf;    // extra qmx.conf lines
    const char *hosts;   // the hosts file after the local host's line
    const char *rows;    // Host rows after the local host's
    // Leaves out the local host, which SetUp puts in front of the rows as a server; the test adds
    // 1 for it.
    int servers;         // hosts accepted
    int clients;
};

// Names in several letter cases and domains, duplicate addresses (a
// server and a client, two servers, a client before a server), a second
// address of a host on a line of its own, redefinitions.
const char kHosts[] =
    "10.1.0.1 n1.a.org n1-if\n"
    "10.1.0.2 n1.b.org\n"
    "10.1.0.3 Node3\n"
    "10.1.0.3 node4\n"
    "10.1.0.5 c1\n"
    "10.1.0.5 node5\n"
    "10.1.0.6 node6\n"
    "10.1.0.7 node6\n"
    "10.1.0.8 c2\n"
    "10.1.0.9 NODE9.a.org\n"
    "10.1.0.10 n1\n";
// Nine server rows and four client rows. The plain configuration expects 6 and 3, so three server
// rows and one client row have to be turned down. NODE3 and the second c1 repeat earlier rows, and
// n1-if is another name on the hosts line of n1.a.org. Adding a row means adjusting the counts in
// kConfigs.
const char kRows[] =
    "n1.a.org PC LINUX 1 ()\n"
    "c1 PC LINUX 0 ()\n"
    "n1.b.org PC LINUX 1 ()\n"
    "node3 PC LINUX 1 ()\n"
    "NODE3 PC LINUX 1 ()\n"
    "n1-if PC LINUX 1 ()\n"
    "node4 PC LINUX 1 ()\n"
    "c2 PC LINUX 0 ()\n"
    "node5 PC LINUX 1 ()\n"
    "node6 PC LINUX 1 ()\n"
    "node9.a.org PC LINUX 0 ()\n"
    "c1 PC LINUX 1 ()\n"
    "n1 PC LINUX 0 ()\n";

// The counts are part of the test. In the DHCP case the three server rows all stay, while Dhcp1
// repeats dhcp1 in another letter case, so four client rows leave 3 clients.
const Config kConfigs[] = {
    {"plain", "", kHosts, kRows, 6, 3},
    // n1.a.org is n1 now, which n1.b.org redefines.
    {"strip domain", "QMX_STRIP_DOMAIN=a.org\n", kHosts, kRows, 5, 3},
    // Clients nobody resolves are taken without an address.
    {"DHCP", "QMX_DHCP_ENV=y\n", kHosts,
     "n1.a.org PC LINUX 1 ()\n"
     "dhcp1 PC LINUX 0 ()\n"
     "node5 PC LINUX 1 ()\n"
     "DHCP2.b.org PC LINUX 0 ()\n"
     "c1 PC LINUX 0 ()\n"
     "Dhcp1 PC LINUX 0 ()\n"
     "node6 PC LINUX 1 ()\n",
     3, 3},
};

void PrintTo(const Config &c, std::ostream *os)
{
    *os << c.name;
}

class Lookups : public ::testing::TestWithParam<Config> {
protected:
    TempDir dir;
    std::string local = hostName();

    void SetUp() override
    {
        kz_openlog("lookup_test", nullptr, 1, "LOG_ERR");
        voqExitHook = throwOnExit;
        const Config &c = GetParam();
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n" + c.conf);
        writeFile(dir.file("hosts"), "127.0.0.11 " + local + "\n" + c.hosts);
        writeFile(dir.file("qmx.shared"), "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n"
                                          "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
                                          "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
                                          "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                          "End Resource\n");
        writeFile(dir.file("qmx.cluster.alpha"),
                  "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                  "Begin Host\nHOSTNAME MODEL TYPE SERVER RESOURCES\n" +
                      local + " PC LINUX 1 ()\n" + c.rows + "End Host\n");
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        voqResetState();
        // Set again after voqResetState(), so that the hook is in force during the reading below
        // whatever the reset did with it. The earlier assignment covers the reset itself.
        voqExitHook = throwOnExit;
        // The steps build on each other: the environment names the directories, the shared file
        // the cluster, types and models, and the cluster file the hosts that use them. When an
        // ASSERT fails here, gtest skips the test body but still runs TearDown, so the state is
        // reset either way.
        ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        initBuiltinIndexParams();
        ASSERT_EQ(readShared(), 0);
        reCheckRes();
        setMyClusterName();
        ASSERT_EQ(readCluster(0), 0);
        ASSERT_EQ(reCheckClass(), 0);
    }

    void TearDown() override
    {
        voqResetState();
        unsetenv("QMX_ENVDIR");
    }

    // The fixed names mix hits with near misses: other letter cases, foreign domains, a cut domain
    // (n1.a), a name that is only a prefix (node), one that is longer (node33) and the empty
    // string. The names actually configured are added, so each host is also asked for in its
    // stored spelling.
    std::vector<std::string> queries()
    {
        std::vector<std::string> names = {local, "n1", "N1", "n1.a.org", "N1.A.ORG", "n1.b.org", "n1.c.org",
                                          "n1.a", "n1-if", "node3", "NODE3.x", "node4", "node5", "node6",
                                          "node9", "NODE9.A.ORG", "node9.b.org", "c1", "C1.x", "c2", "dhcp1",
                                          "DHCP1", "dhcp2", "dhcp2.b.org", "dhcp2.c.org", "node", "node33",
                                          "", "nobody"};
        for (clusterNode *c = targetClusterList; c; c = c->next)
            for (hostNode *list : {c->hostList, c->clientList})
                for (hostNode *h = list; h; h = h->next)
                    names.push_back(h->hostName);
        return names;
    }

    void compareNames()
    {
        // Without a standing index the comparisons below would say nothing about it. A failed
        // ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(hostIndexStandsFor_(myClusterPtr));
        for (const std::string &q : queries()) {
            SCOPED_TRACE("name <" + q + ">");
            for (hostNode *list : {myClusterPtr->hostList, myClusterPtr->clientList}) {
                EXPECT_EQ(nameOf(findHostbyList(list, q.c_str())), nameOf(walkByName(list, q.c_str())));
                EXPECT_EQ(nameOf(findHostbyExactName(list, q.c_str())), nameOf(walkByExactName(list, q.c_str())));
            }
            EXPECT_EQ(nameOf(findHost(q.c_str())), nameOf(walkAnyCluster(q.c_str())));
        }
        // Pointers are compared here, so the very same node is required, not just one of the same
        // name.
        for (hostNode *list : {myClusterPtr->hostList, myClusterPtr->clientList})
            EXPECT_EQ(lastHostOf(list), walkLast(list));
    }

    void compareAddrs()
    {
        ASSERT_TRUE(hostIndexStandsFor_(myClusterPtr));
        // The range takes in addresses that kHosts does not list (0, 4, 11 and 12), for which both
        // sides should find nothing.
        for (int last = 0; last <= 12; last++) {
            std::string text = "10.1.0." + std::to_string(last);
            SCOPED_TRACE("address " + text);
            in_addr_t addr = inet_addr(text.c_str());
            EXPECT_EQ(nameOf(findHostOfAddrInCluster(&addr)), nameOf(walkByAddr(addr)));
        }
    }
};

TEST_P(Lookups, IndexedAnswersAreTheWalksAnswers)
{
    const Config &c = GetParam();
    int servers = 0, clients = 0;
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
        servers++;
    for (hostNode *h = myClusterPtr->clientList; h; h = h->next)
        clients++;
    // The local host and the rows the redefinition check let through.
    EXPECT_EQ(servers, 1 + c.servers);
    EXPECT_EQ(clients, c.clients);

    compareNames();
    compareAddrs();
    // Every datagram's sender, as the dispatcher looks it up; a host's
    // second address is learnt and filed on the way.
    for (int last = 0; last <= 12; last++) {
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr(("10.1.0." + std::to_string(last)).c_str());
        // Called only for its side effect on the hosts. The walks read the same nodes, so after a
        // learnt address both sides of the second comparison must change together.
        findHostbyAddr(&from, "test");
    }
    compareAddrs();
    compareNames();
}

INSTANTIATE_TEST_SUITE_P(Configurations, Lookups, ::testing::ValuesIn(kConfigs),
                         [](const auto &info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so "strip domain" becomes strip_domain. The results must stay
                             // distinct.
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

// The second address of node6 is learnt from the hosts file, and the
// index finds node6 by it afterwards.
TEST(LookupsLearn, SecondAddressIsFiledInTheIndex)
{
    TempDir dir;
    std::string local = hostName();
    writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n");
    writeFile(dir.file("hosts"), "127.0.0.11 " + local + "\n10.1.0.6 node6\n10.1.0.7 node6\n");
    writeFile(dir.file("qmx.shared"), "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n"
                                      "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
                                      "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
                                      "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                      "End Resource\n");
    writeFile(dir.file("qmx.cluster.alpha"), "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                                             "Begin Host\nHOSTNAME MODEL TYPE SERVER RESOURCES\n" +
                                                 local + " PC LINUX 1 ()\nnode6 PC LINUX 1 ()\nEnd Host\n");
    setenv("QMX_ENVDIR", dir.path.c_str(), 1);
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    voqResetState();
    kz_openlog("lookup_test", nullptr, 1, "LOG_ERR");
    ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
    initBuiltinIndexParams();
    ASSERT_EQ(readShared(), 0);
    reCheckRes();
    setMyClusterName();
    ASSERT_EQ(readCluster(0), 0);

    hostNode *node6 = findHost("node6");
    ASSERT_NE(node6, nullptr);
    in_addr_t second = inet_addr("10.1.0.7");
    // Shows that the address is unknown after loading, so the later hit can only come from what
    // findHostbyAddr learnt.
    EXPECT_EQ(findHostOfAddrInCluster(&second), nullptr);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = second;
    EXPECT_EQ(findHostbyAddr(&from, "test"), node6);
    EXPECT_EQ(node6->numAddrs, 2);
    ASSERT_TRUE(hostIndexStandsFor_(myClusterPtr));
    EXPECT_EQ(findHostOfAddrInCluster(&second), node6);
    voqResetState();
    unsetenv("QMX_ENVDIR");
}


time_t senderNow = 0;
// Stands in for time(): it stores through the pointer if there is one and returns the same value,
// so the test moves the clock by setting senderNow.
time_t senderTime(time_t *out)
{
    if (out)
        *out = senderNow;
    return senderNow;
}

// Lines about unknown senders: once per address and kind in ten minutes,
// whatever the port; the rest counted in one summary per interval.
TEST(UnknownSenderLines, OncePerAddressAndKindInAnInterval)
{
    voqResetState();
    kz_openlog("lookup_test", nullptr, 1, "LOG_DEBUG");
    kzSys.time = senderTime;
    senderNow = 1000000;
    in_addr_t a = inet_addr("10.9.0.1"), b = inet_addr("10.9.0.2");
    struct Step {
        int at;         // seconds after the start
        int kind;
        in_addr_t addr;
        bool due;
    } steps[] = {
        {0, SENDER_LINE_UNKNOWN, a, true},   {0, SENDER_LINE_NONQMX, a, true},
        {1, SENDER_LINE_UNKNOWN, a, false},  {1, SENDER_LINE_NONQMX, a, false},
        {2, SENDER_LINE_UNKNOWN, b, true},   {599, SENDER_LINE_UNKNOWN, a, false},
        {600, SENDER_LINE_UNKNOWN, a, true}, {601, SENDER_LINE_NONQMX, a, true},
        {602, SENDER_LINE_UNKNOWN, b, true},
    };
    // The interval runs from the last line logged for that address and kind, and a refused one
    // does not restart it: address a is refused at 599 and due at 600, b is logged at 2 and due at
    // 602. The three refusals, two at 1 and one at 599, are the 3 in the summary below.
    for (const auto &st : steps) {
        senderNow = 1000000 + st.at;
        EXPECT_EQ(unknownSenderLineDue(st.kind, st.addr), st.due) << st.at;
    }
    senderNow = 1000000;
    {
        LogCapture quiet;
        unknownSenderSummary();
        senderNow = 1000000 + 599;
        unknownSenderSummary();
        EXPECT_TRUE(quiet.texts().empty());
    }
    {
        LogCapture log;
        senderNow = 1000000 + 600;
        unknownSenderSummary();
        // Another interval has passed but nothing was counted since, so no second line may appear.
        // The jump also makes the entries from 600 to 602 older than the interval, leaving room
        // for the full set of new addresses below.
        senderNow = 1000000 + 1300;
        unknownSenderSummary();
        EXPECT_EQ(log.texts(), std::vector<std::string>{
                                   "main: 3 more datagrams from unknown or non-QMX hosts in the last 600 seconds "
                                   "not logged"});
    }
    // A table full of recent addresses counts a new one instead of logging
    // it.
    for (int i = 0; i < UNKNOWN_SENDER_ADDRS; i++)
        EXPECT_TRUE(unknownSenderLineDue(SENDER_LINE_NONQMX, htonl(0x0a0a0000 + (uint32_t)i)));
    EXPECT_FALSE(unknownSenderLineDue(SENDER_LINE_NONQMX, inet_addr("10.8.0.1")));
    // One whole interval later the entries are no longer recent, and the address just refused gets
    // its line.
    senderNow += UNKNOWN_SENDER_LOG_INTERVAL;
    EXPECT_TRUE(unknownSenderLineDue(SENDER_LINE_NONQMX, inet_addr("10.8.0.1")));
    voqResetState();
}

}  // namespace
