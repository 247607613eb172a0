/*
 * Runs host name and address look-ups against a cache that is filled from a hosts file and, where
 * allowed, from a resolver. A test writes a configuration and a hosts file into its own directory,
 * calls the look-up functions, and compares the returned records, error codes and cache slots. The
 * clock, the attribute callback and the resolver are fakes steered by variables of this namespace,
 * which the fixture resets before each of its tests. A configuration must be loaded before the
 * look-ups, as that also empties the cache. Later tests compare indexed look-ups with plain linear
 * walks and check the limits on waiting for the resolver.
 */
#include "lib/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeFile;

namespace {

// Fixed base time: tests add elapsed seconds to it and compare exact load and access times. It
// fits an int, which the casts in those comparisons rely on.
const time_t kStart = 1000000000;
// Time stands still until a test assigns this, so thousands of look-ups can share one second and
// tie on their access time.
time_t fakeNow = kStart;

time_t fakeTime(time_t *out)
{
    if (out)
        *out = fakeNow;
    return fakeNow;
}

// The result is in network byte order, as a hostent holds it. EXPECT is used because ASSERT cannot
// return from a function with a value: on bad text the test is marked failed and goes on with
// address 0.
in_addr_t addrOf(const char *dotted)
{
    in_addr_t addr = 0;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &addr), 1) << dotted;
    return addr;
}

// A null pointer becomes "(none)", so an empty address list shows up as a mismatch in a comparison
// and is not dereferenced.
std::string dotted(const void *addr)
{
    if (!addr)
        return "(none)";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, text, sizeof text);
    return text;
}

// Walks up to the null that ends the list; a null list counts as empty.
std::vector<std::string> addrList(const struct hostent *h)
{
    std::vector<std::string> out;
    for (char **p = h->h_addr_list; p && *p; p++)
        out.push_back(dotted(*p));
    return out;
}

std::vector<std::string> aliasList(const struct hostent *h)
{
    std::vector<std::string> out;
    for (char **p = h->h_aliases; p && *p; p++)
        out.push_back(*p);
    return out;
}

// A resolver-style record built from strings, for setHostEntry_.
struct Record {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<in_addr_t> addrs;
    // These point into the strings and addresses of the same object, and 'ent' points into these.
    // A copied Record would still point into the one it was copied from, so a Record is used only
    // where it was built.
    std::vector<char *> aliasPtrs;
    std::vector<char *> addrPtrs;
    struct hostent ent;

    Record(std::string n, std::vector<std::string> a, std::vector<std::string> dottedAddrs)
        : name(std::move(n)), aliases(std::move(a))
    {
        // The addresses are complete before a pointer to one is taken below, because a growing
        // vector moves its elements and would leave earlier pointers dangling.
        for (const auto &d : dottedAddrs)
            addrs.push_back(addrOf(d.c_str()));
        for (auto &s : aliases)
            aliasPtrs.push_back(s.data());
        // The closing null is added even when there are no aliases, so 'ent' gets a real, empty
        // list and not a null pointer.
        aliasPtrs.push_back(nullptr);
        for (auto &x : addrs)
            addrPtrs.push_back((char *) &x);
        addrPtrs.push_back(nullptr);
        ent.h_name = name.data();
        ent.h_aliases = aliasPtrs.data();
        ent.h_addrtype = AF_INET;
        ent.h_length = 4;
        ent.h_addr_list = addrPtrs.data();
    }
};

// The attribute callback of the tests: answers from a table of names.
std::map<std::string, int> attribOf;
// Answer to a null name. The refresh test uses 0 for a callback that is ready and -1 for one that
// is not.
int attribForNull = 0;
// Calls in their order, so tests can check how often the callback was asked, for which name and
// with which interval.
std::vector<std::pair<std::string, int>> attribCalls;

// The table is searched with case in mind, so an answer for "dhcpc" to a query of "DHCPC" proves
// that the library passed the lower-case name. A name not in the table gives -1.
int fakeAttrib(const char *name, int interval)
{
    attribCalls.push_back({name ? name : "(null)", interval});
    if (!name)
        return attribForNull;
    auto it = attribOf.find(name);
    return it == attribOf.end() ? -1 : it->second;
}

// The resolver of the tests: forward and reverse tables.
std::map<std::string, std::string> resolverByName;   // name -> address
std::map<std::string, std::string> resolverByAddr;   // address -> name
// Forward and reverse calls count together: a reverse look-up that goes on to ask for the name it
// got adds two.
int resolverCalls = 0;

// Answers from static storage, as the system's gethostbyname does. The next call overwrites the
// record, so the caller has to copy what it needs from a reverse answer before it asks for the
// name.
struct hostent *fakeResolve(const std::string &name, const std::string &addr)
{
    static std::string nameStore;
    static in_addr_t addrStore;
    static char *addrs[2];
    static char *aliases[1];
    static struct hostent ent;
    nameStore = name;
    addrStore = addrOf(addr.c_str());
    addrs[0] = (char *) &addrStore;
    addrs[1] = nullptr;
    aliases[0] = nullptr;
    ent.h_name = nameStore.data();
    ent.h_aliases = aliases;
    ent.h_addrtype = AF_INET;
    ent.h_length = 4;
    ent.h_addr_list = addrs;
    return &ent;
}

// The call is counted before the table is searched, so a miss costs a call too. The match is
// exact, case included.
struct hostent *fakeByName(const char *name)
{
    resolverCalls++;
    auto it = resolverByName.find(name);
    return it == resolverByName.end() ? nullptr : fakeResolve(it->first, it->second);
}

// Refuses what is not a 4-byte IPv4 address. The table runs from address to name, hence the
// swapped arguments to fakeResolve.
struct hostent *fakeByAddr(const void *addr, socklen_t length, int type)
{
    resolverCalls++;
    if (length != 4 || type != AF_INET)
        return nullptr;
    auto it = resolverByAddr.find(dotted(addr));
    return it == resolverByAddr.end() ? nullptr : fakeResolve(it->second, it->first);
}

// Gives each test a directory, an environment and library state of its own. The resolver is
// switched off here; tests that need it override the variable with a ScopedEnv of their own.
class HostCache : public ::testing::Test {
protected:
    TempDir dir;
    // Needs 'dir' to be constructed already, so the declaration order matters. Destruction runs
    // backwards, so this goes before the directory it names.
    ScopedEnv envDir{"QMX_ENVDIR", dir.path.c_str()};
    ScopedEnv noResolver{"DISABLE_HNAME_SERVER", "1"};
    // Settings of the machine must not leak into the configuration.
    ScopedEnv noConfDir{"QMX_CONFDIR", nullptr};
    ScopedEnv noServerDir{"QMX_SERVERDIR", nullptr};
    ScopedEnv noStrip{"QMX_STRIP_DOMAIN", nullptr};
    ScopedEnv noDhcp{"QMX_DHCP_ENV", nullptr};

    void SetUp() override
    {
        // The reset comes before the hooks are set, so it cannot undo them.
        kzResetLibState();
        fakeNow = kStart;
        kzSys.time = fakeTime;
        // The tables outlive a test because they belong to the namespace. Left uncleared, the
        // names of one test would be answered in the next.
        attribOf.clear();
        attribForNull = 0;
        attribCalls.clear();
        resolverByName.clear();
        resolverByAddr.clear();
        resolverCalls = 0;
        kzResolver.byName = fakeByName;
        kzResolver.byAddr = fakeByAddr;
    }

    // Resets again, so that tests without this fixture, such as EqualHost, do not start with what
    // the last one left.
    void TearDown() override { kzResetLibState(); }

    // Writes qmx.conf (with extra lines) and the hosts file, and reads
    // the environment afresh with an empty cache.
    void configure(const std::string &hosts, const std::string &extraConf = "")
    {
        // Tests call this repeatedly in a loop, so both the cached entries and the settings of the
        // former round have to go before initenv_ reads the new file.
        kzResetHostCache();
        kzResetEnv();
        // 'extraConf' is appended as it stands, so it has to consist of whole lines, each with its
        // newline.
        writeFile(dir.file("qmx.conf"),
                  "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n" + extraConf);
        writeHosts(hosts);
        // A failure here returns from configure only; the calling test carries on, with the
        // failure recorded.
        ASSERT_EQ(initenv_(nullptr, nullptr), 0) << "kzerrno " << kzerrno;
    }

    // Leaves the cache alone. Tests use this to change the file beneath an entry that is already
    // loaded and see which of the two answers.
    void writeHosts(const std::string &hosts) { writeFile(dir.file("hosts"), hosts); }
};

// "alpha" stands on two lines so that the first one has to win, while "second-alpha" still reaches
// the later line. Lines with an address but no name, or with text that is no address, must yield
// nothing.
const char kHostsFile[] =
    "# cluster hosts\n"
    "10.0.0.1   alpha alpha-if1 alpha.example.com   # the first node\n"
    "10.0.0.2\tbeta\t# tab separated\n"
    "10.0.0.3 gamma # delta is only in the comment\n"
    "   \n"
    "10.0.0.9\n"
    "10.0.0.10 # an address and a comment only\n"
    "not-an-address bogus\n"
    "10.0.0.4 Epsilon\n"
    "10.0.0.5 alpha second-alpha\n"
    "10.0.0.7 one two # three\n";

// Official names and aliases match alike, without regard to case, and a name with a domain matches
// the bare one: "ALPHA.other.org" finds "alpha". A part of a name does not: "alph" and "alphax"
// are unknown. Whichever name was asked for, the record carries the official name and the full
// alias list of its line.
TEST_F(HostCache, HostsFileAnswersByName)
{
    configure(kHostsFile);
    struct Case {
        const char *name;
        const char *official;   // null: unknown host
        const char *addr;
        std::vector<std::string> aliases;
    } cases[] = {
        {"alpha", "alpha", "10.0.0.1", {"alpha-if1", "alpha.example.com"}},
        {"alpha-if1", "alpha", "10.0.0.1", {"alpha-if1", "alpha.example.com"}},
        {"ALPHA.other.org", "alpha", "10.0.0.1", {"alpha-if1", "alpha.example.com"}},
        {"second-alpha", "alpha", "10.0.0.5", {"second-alpha"}},
        {"beta", "beta", "10.0.0.2", {}},
        {"gamma", "gamma", "10.0.0.3", {}},
        {"epsilon", "epsilon", "10.0.0.4", {}},
        {"one", "one", "10.0.0.7", {"two"}},
        {"two", "one", "10.0.0.7", {"two"}},
        {"three", nullptr, nullptr, {}},
        {"delta", nullptr, nullptr, {}},
        {"bogus", nullptr, nullptr, {}},
        {"10.0.0.9", nullptr, nullptr, {}},
        {"alph", nullptr, nullptr, {}},
        {"alphax", nullptr, nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to be answered by the file. An entry loaded for "second-alpha" is also
        // named "alpha" and could otherwise answer a query for "alpha" with 10.0.0.5.
        kzResetHostCache();
        // Cleared so that the code left by an earlier miss cannot satisfy the check below.
        kzerrno = 0;
        struct hostent *h = getHostEntryByName_(c.name);
        if (!c.official) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(kzerrno, KZE_BAD_HOST);
            EXPECT_EQ(getHostOfficialByName_(c.name), nullptr);
            EXPECT_EQ(isValidHost_(c.name), 0);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, c.official);
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_EQ(h->h_length, 4);
        EXPECT_EQ(addrList(h), std::vector<std::string>{c.addr});
        EXPECT_EQ(aliasList(h), c.aliases);
        EXPECT_EQ(isValidHost_(c.name), 1);
        in_addr_t *first = getHostFirstAddr_(c.name);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(dotted(first), c.addr);
    }
}

// The first name of the line is the answer. An address on a line without names is as unknown as
// one that is not in the file, and both report the same error code.
TEST_F(HostCache, HostsFileAnswersByAddress)
{
    configure(kHostsFile);
    struct Case {
        const char *addr;
        const char *official;   // null: unknown
    } cases[] = {
        {"10.0.0.1", "alpha"},
        {"10.0.0.2", "beta"},
        {"10.0.0.7", "one"},
        {"10.0.0.9", nullptr},    // a line without a name
        {"10.0.0.10", nullptr},
        {"10.0.0.99", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        kzResetHostCache();
        in_addr_t addr = addrOf(c.addr);
        kzerrno = 0;
        char *official = getHostOfficialByAddr_(&addr);
        if (!c.official) {
            EXPECT_EQ(official, nullptr);
            EXPECT_EQ(kzerrno, KZE_BAD_HOST);
            EXPECT_EQ(getHostEntryByAddr_(&addr), nullptr);
            continue;
        }
        ASSERT_NE(official, nullptr);
        EXPECT_STREQ(official, c.official);
        // The wrapper with the classic signature takes raw bytes, a length and a family, and has
        // to agree with the look-up above.
        struct hostent *h = Gethostbyaddr_((const char *) &addr, 4, AF_INET);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, c.official);
    }
}

// Pins two limits of the reader: a line of 1023 characters is taken and one of 1024 or more is
// dropped whole; of the names on a line the first 35 count.
TEST_F(HostCache, HostsFileLineLimits)
{
    // The prefix has 17 characters, so 1006 letters fill the line up to 1023, the longest that is
    // accepted.
    std::string exact = "10.0.0.20 longok ";
    exact += std::string(1023 - exact.size(), 'p');
    ASSERT_EQ(exact.size(), 1023u);
    // 1024 characters and then what would read as a line of its own if
    // the rest of an over-long line were taken for the next line.
    std::string tooLong = "10.0.0.21 toolong ";
    tooLong += std::string(1023 - tooLong.size(), 'q') + " ";
    ASSERT_EQ(tooLong.size(), 1024u);
    tooLong += "10.0.0.66 tailhost";
    // Forty names on one line, five more than are kept: n35 is the last one found and n36 the
    // first one lost, without the line itself being refused.
    std::string many = "10.0.0.30";
    for (int i = 1; i <= 40; i++)
        many += " n" + std::to_string(i);
    configure(exact + "\n" + tooLong + "\n10.0.0.22 after\n" + many + "\n");

    struct Case {
        const char *name;
        const char *addr;   // null: unknown
    } cases[] = {
        {"longok", "10.0.0.20"},
        {"toolong", nullptr},
        {"tailhost", nullptr},
        {"after", "10.0.0.22"},
        {"n1", "10.0.0.30"},
        {"n35", "10.0.0.30"},
        {"n36", nullptr},
        {"n40", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in_addr_t *addr = getHostFirstAddr_(c.name);
        if (!c.addr) {
            EXPECT_EQ(addr, nullptr);
            EXPECT_EQ(kzerrno, KZE_BAD_HOST);
        } else {
            ASSERT_NE(addr, nullptr);
            EXPECT_EQ(dotted(addr), c.addr);
        }
    }
    struct hostent *h = getHostEntryByName_("n2");
    ASSERT_NE(h, nullptr);
    // 35 names are kept: n1 is the official one, which leaves the 34 aliases n2 to n35.
    EXPECT_EQ(aliasList(h).size(), 34u);
}

TEST_F(HostCache, MissingHostsFileIsAMiss)
{
    configure("");
    // The file is removed only after the configuration was read, so it is the look-up that meets
    // the missing file. It reports an unknown host, the same as for a name not listed.
    unlink(dir.file("hosts").c_str());
    EXPECT_EQ(getHostOfficialByName_("alpha"), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_HOST);
}

TEST_F(HostCache, UnifyWithTwoStripDomains)
{
    // The colon-separated list has an empty item in the middle and one at the end.
    // "host3.corp.local" is still cut, so the empty item before its domain does not end the
    // search. The domains are given once without and once with a leading dot; both forms leave
    // "host1" or "host3" with no dot at the end.
    configure("10.0.1.1 HOST1.Example.COM h1alias\n"
              "10.0.1.2 host2.corp.local\n",
              "QMX_STRIP_DOMAIN=example.com::.corp.local:\n");
    struct Case {
        const char *name;
        const char *unified;
    } cases[] = {
        {"host1.example.com", "host1"},
        {"HOST2.EXAMPLE.COM", "host2"},
        {"host3.corp.local", "host3"},
        {"Host4.Corp.LOCAL", "host4"},
        {"host5.other.org", "host5.other.org"},
        {"HOST6", "host6"},
        // A plain suffix match: the label is cut where the suffix begins.
        {"fooexample.com", "foo"},
        {"mail.myexample.com", "mail.my"},
        // Not shorter than the name: no cut.
        {"example.com", "example.com"},
        // The first domain of the list that matches is the only one cut.
        {"x.corp.local.example.com", "x.corp.local"},
        {"y.example.com.corp.local", "y.example.com"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The result is a heap string that belongs to the caller, hence the free at the end of
        // each turn.
        char *unified = unifyOfficialName(c.name);
        ASSERT_NE(unified, nullptr);
        EXPECT_STREQ(unified, c.unified);
        free(unified);
    }

    // Names from the hosts file are stored in the unified form.
    EXPECT_STREQ(getHostOfficialByName_("host1"), "host1");
    // A query by alias returns the official name in its unified form: "HOST1.Example.COM" in the
    // file comes back as "host1".
    EXPECT_STREQ(getHostOfficialByName_("h1alias"), "host1");
    in_addr_t addr = addrOf("10.0.1.2");
    EXPECT_STREQ(getHostOfficialByAddr_(&addr), "host2");
}

TEST_F(HostCache, UnifyWithoutStripDomainsOnlyLowerCases)
{
    configure("");
    char *unified = unifyOfficialName("Node.Example.COM");
    ASSERT_NE(unified, nullptr);
    EXPECT_STREQ(unified, "node.example.com");
    free(unified);
    // Null is an argument error, unlike an unknown host, and gives no string to free.
    EXPECT_EQ(unifyOfficialName(nullptr), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
}

// Two names are equal when, ignoring case, they are the same or one continues the other with a
// dot: "hosta.example" equals "hosta.example.com", but "hosta" does not equal "hostab". The
// relation is not transitive: "hosta" equals both "hosta.x" and "hosta.y", which differ from each
// other. Code that groups names by a key has to allow for that. A null on one side is unequal to a
// name.
TEST(EqualHost, Cases)
{
    struct Case {
        const char *a;
        const char *b;
        int equal;
    } cases[] = {
        {"hosta", "hosta", 1},
        {"hostA", "HOSTa", 1},
        {"hosta", "HOSTA.example.com", 1},
        {"HostA.example.com", "hosta", 1},
        {"hosta.example.com", "hosta.example", 1},
        {"hosta", "hostab", 0},
        {"hostab", "hosta", 0},
        {"host", "hosta.example.com", 0},
        {"hosta.x", "hosta.y", 0},
        {"hosta.x", "hosta.xy", 0},
        {"hosta", "", 0},
        {"", "", 1},
        {nullptr, "hosta", 0},
        {"hosta", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(equalHost_(c.a, c.b), c.equal);
    }
}

// Cuts after the first label whatever the domain is, without the configured list that
// unifyOfficialName goes by.
TEST(StripDomain, CutsAtTheFirstDot)
{
    char name[] = "node.sub.example.com";
    EXPECT_STREQ(stripDomain_(name), "node");
    char plain[] = "node";
    EXPECT_STREQ(stripDomain_(plain), "node");
    EXPECT_EQ(stripDomain_(nullptr), nullptr);
}

// "node8" matches the alias "node8.lab.org" by the dot rule of equalHost_. The same must hold for
// a line of the file and for an entry already in the cache.
TEST_F(HostCache, ShortNameFindsAliasWithDomain)
{
    configure("10.0.0.8 n8 node8.lab.org\n");
    // From the hosts file.
    EXPECT_STREQ(getHostOfficialByName_("node8"), "n8");

    // From a configured entry, which the hosts file does not know.
    Record rec("n7", {"node7.lab.org"}, {"10.0.0.70"});
    hostNSCacheEnt *entry = setHostEntry_(&rec.ent);
    ASSERT_NE(entry, nullptr);
    hostNSCacheEnt *found = getHostNSEntByName("node7", 0);
    // The identical pointer shows that the cached slot answered and no second entry was made.
    EXPECT_EQ(found, entry);
    EXPECT_STREQ(getHostOfficialByName_("NODE7"), "n7");
}

// The entry with the oldest access time gives way, and among equals the lowest slot. The test
// fills the table completely and then moves the clock and touches chosen entries, so that each
// victim can be named in advance. It needs a table of more than 1700 slots.
TEST_F(HostCache, LeastRecentlyUsedEntryIsReplaced)
{
    configure("10.9.0.1 new0\n10.9.0.2 new1\n10.9.0.3 new2\n");
    std::vector<hostNSCacheEnt *> slot(HOST_NS_CACHE_SIZE);
    for (int i = 0; i < HOST_NS_CACHE_SIZE; i++) {
        std::string addr = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        // The record dies at the end of each turn while its entry is looked up much later, so the
        // cache has to hold its own copies of the strings.
        Record rec("h" + std::to_string(i), {}, {addr});
        slot[i] = setHostEntry_(&rec.ent);
        ASSERT_NE(slot[i], nullptr) << i;
    }
    // A record written over the one before it would make two neighbours equal, and the table would
    // not be full below.
    for (int i = 1; i < HOST_NS_CACHE_SIZE; i++)
        ASSERT_NE(slot[i], slot[i - 1]);

    // All at the same access time: the first slot goes.
    fakeNow = kStart + 1;
    EXPECT_EQ(getHostNSEntByName("new0", 0), slot[0]);
    // h0 lived in slot 0 and the hosts file does not know it, so its eviction shows as a miss. A
    // miss must not take a slot, or the slots expected below would be off.
    EXPECT_EQ(getHostNSEntByName("h0", HOST_OPT_NO_RESOLVER), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_HOST);
    // This look-up is also a touch: it moves h1500 to one second after the start, level with new0
    // in slot 0.
    ASSERT_NE(getHostNSEntByName("h1500", 0), nullptr);

    // Everything else touched later: h1700 is now the oldest.
    fakeNow = kStart + 2;
    // Afterwards h1700 is still at the start time, slots 0 and 1500 are at 1 s, and the others are
    // at 2 s.
    for (int i = 1; i < HOST_NS_CACHE_SIZE; i++) {
        if (i == 1500 || i == 1700)
            continue;
        ASSERT_EQ(getHostNSEntByName(("h" + std::to_string(i)).c_str(), 0), slot[i]);
    }
    fakeNow = kStart + 3;
    EXPECT_EQ(getHostNSEntByName("new1", 0), slot[1700]);
    EXPECT_EQ(getHostNSEntByName("h1700", 0), nullptr);

    // new0 (slot 0) and h1500 share the oldest time: the first slot goes.
    fakeNow = kStart + 4;
    // Slot 1700 was refilled at 3 s, so the oldest are now slots 0 and 1500, both at 1 s.
    EXPECT_EQ(getHostNSEntByName("new2", 0), slot[0]);
    EXPECT_EQ(getHostNSEntByName("h1500", 0), slot[1500]);
    EXPECT_STREQ(getHostOfficialByName_("new1"), "new1");
}

// Expiry and reload, with and without DHCP mode.
TEST_F(HostCache, ExpiryReload)
{
    // Without DHCP mode an entry is reloaded once it is older than a day: not at 86400 s, but at
    // 86401 s. In DHCP mode age alone does nothing; the caller has to pass HOST_OPT_DHCP_RELOAD.
    // Then a server still lasts a day, while a client or a host without flags is stale one second
    // after loading. HOST_OPT_FORCE reloads in either mode, even within the same second.
    struct Case {
        const char *what;
        bool dhcp;
        int attrib;     // the callback's flags for the host; -1: no callback
        int options;
        int elapsed;
        bool reloaded;
    } cases[] = {
        {"plain, a day", false, -1, 0, 86400, false},
        {"plain, past a day", false, -1, 0, 86401, true},
        {"plain, past a day, option 2", false, -1, HOST_OPT_DHCP_RELOAD, 86401, true},
        {"plain, forced", false, -1, HOST_OPT_FORCE, 0, true},
        {"dhcp server, no option 2", true, HOST_ATTR_SERVER, 0, 86401, false},
        {"dhcp server, option 2, a day", true, HOST_ATTR_SERVER, HOST_OPT_DHCP_RELOAD, 86400, false},
        {"dhcp server, option 2, past a day", true, HOST_ATTR_SERVER, HOST_OPT_DHCP_RELOAD, 86401, true},
        {"dhcp foreign, option 2, 1 s", true, HOST_ATTR_FOREIGN, HOST_OPT_DHCP_RELOAD, 1, false},
        {"dhcp client, option 2, 1 s", true, HOST_ATTR_CLIENT, HOST_OPT_DHCP_RELOAD, 1, true},
        {"dhcp client, option 2, same second", true, HOST_ATTR_CLIENT, HOST_OPT_DHCP_RELOAD, 0, false},
        {"dhcp client, no option 2, long", true, HOST_ATTR_CLIENT, 0, 1000000, false},
        {"dhcp unknown host, option 2, 1 s", true, -1, HOST_OPT_DHCP_RELOAD, 1, true},
        {"dhcp client, forced", true, HOST_ATTR_CLIENT, HOST_OPT_FORCE, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The former case moved the clock; the load time expected below counts from the start
        // again.
        fakeNow = kStart;
        configure("10.0.0.1 hosta\n", c.dhcp ? "QMX_DHCP_ENV=y\n" : "");
        attribOf.clear();
        // Cleared for the cases with -1, which have to run without a callback and then expect
        // flags of 0.
        getHostAttribFuncP = nullptr;
        if (c.attrib >= 0) {
            attribOf["hosta"] = c.attrib;
            getHostAttribFuncP = fakeAttrib;
        }
        hostNSCacheEnt *entry = getHostNSEntByName("hosta", 0);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(isInDHCPEnv(), c.dhcp ? 1 : 0);
        EXPECT_EQ(entry->attrib, c.attrib < 0 ? 0 : c.attrib);
        EXPECT_EQ(entry->loadTime, (int) kStart);

        // The file now contradicts the cached entry, so the address alone tells whether a reload
        // took place.
        writeHosts("10.0.0.2 hosta\n");
        fakeNow = kStart + c.elapsed;
        // The pointer is the same in both outcomes: a reload refills the slot in place and does
        // not take another.
        ASSERT_EQ(getHostNSEntByName("hosta", c.options), entry);
        EXPECT_EQ(dotted(entry->hostEnt.h_addr_list[0]), c.reloaded ? "10.0.0.2" : "10.0.0.1");
        // The load time moves only with a reload, the access time with each successful look-up.
        // For "plain, a day" they end at the start and 86400 s later.
        EXPECT_EQ(entry->loadTime, (int) (c.reloaded ? fakeNow : kStart));
        EXPECT_EQ(entry->accessTime, (int) fakeNow);
        // A reload keeps the flags.
        EXPECT_EQ(entry->attrib, c.attrib < 0 ? 0 : c.attrib);
    }
}

// A forced refresh of a host that has vanished from the file still returns the old address. The
// failed attempt leaves both times as they were, although the clock is ten seconds on.
TEST_F(HostCache, FailedReloadKeepsTheEntry)
{
    configure("10.0.0.1 hosta\n");
    hostNSCacheEnt *entry = getHostNSEntByName("hosta", 0);
    ASSERT_NE(entry, nullptr);
    writeHosts("");
    fakeNow = kStart + 10;
    in_addr_t *addr = refreshHostAddr_("hosta");
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(dotted(addr), "10.0.0.1");
    EXPECT_EQ(entry->loadTime, (int) kStart);
    EXPECT_EQ(entry->accessTime, (int) kStart);
}

// In DHCP mode a host that no source knows still gets an entry if the callback calls it a client
// and not foreign as well. The entry has a name and flags but no address. A server, an unknown
// host, or a client outside DHCP mode stays a plain miss.
TEST_F(HostCache, DhcpClientWithoutAddress)
{
    struct Case {
        const char *name;
        bool dhcp;
        int attrib;            // -1: the callback does not know the host
        bool addressless;      // an entry without address is made
    } cases[] = {
        {"dhcpc", true, HOST_ATTR_CLIENT, true},
        {"DHCPC", true, HOST_ATTR_CLIENT, true},
        {"roamer", true, HOST_ATTR_CLIENT | HOST_ATTR_FOREIGN, false},
        {"srv", true, HOST_ATTR_SERVER, false},
        {"stranger", true, -1, false},
        {"dhcpc", false, HOST_ATTR_CLIENT, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.dhcp ? " dhcp" : " plain"));
        configure("10.0.0.1 other\n", c.dhcp ? "QMX_DHCP_ENV=\n" : "");
        attribOf.clear();
        attribCalls.clear();
        // The key is in lower case for "DHCPC" too, because the callback is asked for the unified
        // name. The std::string makes this a comparison of text and not of pointers.
        if (c.attrib >= 0)
            attribOf[c.name == std::string("DHCPC") ? "dhcpc" : c.name] = c.attrib;
        getHostAttribFuncP = fakeAttrib;

        char *official = getHostOfficialByName_(c.name);
        if (!c.addressless) {
            EXPECT_EQ(official, nullptr);
            EXPECT_EQ(kzerrno, KZE_BAD_HOST);
            continue;
        }
        ASSERT_NE(official, nullptr);
        EXPECT_STREQ(official, "dhcpc");
        // One look-up asks the callback exactly once, and passes the lower-case name and
        // HOST_NS_EXPIRY as the interval.
        ASSERT_EQ(attribCalls.size(), 1u);
        EXPECT_EQ(attribCalls[0].first, "dhcpc");
        EXPECT_EQ(attribCalls[0].second, HOST_NS_EXPIRY);

        hostNSCacheEnt *entry = getHostNSEntByName("dhcpc", 0);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->attrib, HOST_ATTR_CLIENT);
        // The list itself exists and holds just its closing null, so code may read its first
        // element without testing the pointer to the list.
        EXPECT_EQ(entry->hostEnt.h_addr_list[0], nullptr);
        ASSERT_NE(entry->hostEnt.h_aliases, nullptr);
        EXPECT_EQ(entry->hostEnt.h_aliases[0], nullptr);

        kzerrno = 0;
        // The official name was available above, but functions that have to deliver an address
        // treat the same entry as an unknown host.
        EXPECT_EQ(getHostEntryByName_("dhcpc"), nullptr);
        EXPECT_EQ(kzerrno, KZE_BAD_HOST);
        EXPECT_EQ(getHostFirstAddr_("dhcpc"), nullptr);
        EXPECT_EQ(Gethostbyname_("dhcpc"), nullptr);

        // Once the host has an address, the next demanding lookup a
        // second later finds it (a client's entry expires at once).
        writeHosts("10.0.0.1 other\n10.0.0.77 dhcpc\n");
        // Within the same second the entry would still count as fresh and the new line would go
        // unseen.
        fakeNow += 1;
        in_addr_t *addr = getHostFirstAddr_("dhcpc");
        ASSERT_NE(addr, nullptr);
        EXPECT_EQ(dotted(addr), "10.0.0.77");
        // The entry was refilled in place, so the old pointer is still good and the client flag
        // has survived the reload.
        EXPECT_EQ(entry->attrib, HOST_ATTR_CLIENT);
    }
}

TEST_F(HostCache, AttributeRefreshInDhcpMode)
{
    fakeNow = kStart;
    configure("10.0.0.1 hosta\n10.0.0.2 hostb\n", "QMX_DHCP_ENV=y\n");
    attribOf = {{"hosta", HOST_ATTR_SERVER}, {"hostb", HOST_ATTR_CLIENT}};
    getHostAttribFuncP = fakeAttrib;
    hostNSCacheEnt *a = getHostNSEntByName("hosta", 0);
    hostNSCacheEnt *b = getHostNSEntByName("hostb", 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->attrib, HOST_ATTR_SERVER);
    EXPECT_EQ(b->attrib, HOST_ATTR_CLIENT);

    // Unlike the expiry of an entry, the refresh is due at exactly 86400 s after the last one, not
    // a second later. An attempt refused by the callback does not count as a refresh: the fourth
    // step, at the same time as the third, goes through. A host for which the callback answers -1
    // loses its flags and ends with 0.
    struct Step {
        int at;               // seconds after the start
        int forNull;          // the callback's answer to the null name
        int newA, newB;       // the callback's answers now
        int wantA, wantB;     // flags after the refresh call
    } steps[] = {
        // The first call refreshes (the last refresh was at 0).
        {0, 0, HOST_ATTR_FOREIGN, HOST_ATTR_SERVER, HOST_ATTR_FOREIGN, HOST_ATTR_SERVER},
        // Within a day: nothing.
        {86399, 0, HOST_ATTR_CLIENT, HOST_ATTR_CLIENT, HOST_ATTR_FOREIGN, HOST_ATTR_SERVER},
        // A day later, but the callback is not ready: nothing.
        {86400, -1, HOST_ATTR_CLIENT, HOST_ATTR_CLIENT, HOST_ATTR_FOREIGN, HOST_ATTR_SERVER},
        {86400, 0, HOST_ATTR_CLIENT, -1, HOST_ATTR_CLIENT, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.at);
        fakeNow = kStart + s.at;
        attribForNull = s.forNull;
        attribOf = {{"hosta", s.newA}, {"hostb", s.newB}};
        // Flags change in the cached entries themselves, so the pointers taken before the loop
        // show the result without a new look-up.
        updateHostCacheAttrib_();
        EXPECT_EQ(a->attrib, s.wantA);
        EXPECT_EQ(b->attrib, s.wantB);
    }
}

TEST_F(HostCache, AttributeRefreshOnlyInDhcpMode)
{
    configure("10.0.0.1 hosta\n");
    attribOf = {{"hosta", HOST_ATTR_SERVER}};
    getHostAttribFuncP = fakeAttrib;
    hostNSCacheEnt *a = getHostNSEntByName("hosta", 0);
    ASSERT_NE(a, nullptr);
    // Loading the entry has already called the callback. With that call forgotten, an empty list
    // proves that the refresh did not ask at all.
    attribCalls.clear();
    attribOf["hosta"] = HOST_ATTR_FOREIGN;
    updateHostCacheAttrib_();
    EXPECT_TRUE(attribCalls.empty());
    EXPECT_EQ(a->attrib, HOST_ATTR_SERVER);
}

TEST_F(HostCache, ReverseLookupFromHostsFile)
{
    configure("10.0.0.1 hosta\n"
              "10.0.0.2 hosta\n"
              "10.0.0.3 hostc\n"
              "10.0.0.4 hostd.example.com\n",
              "QMX_STRIP_DOMAIN=example.com\n");
    struct Case {
        const char *addr;
        const char *official;
        std::vector<std::string> addrs;
    } cases[] = {
        // The forward record of "hosta" is the first line: the queried
        // address is appended to its list.
        {"10.0.0.2", "hosta", {"10.0.0.1", "10.0.0.2"}},
        {"10.0.0.1", "hosta", {"10.0.0.1"}},
        {"10.0.0.3", "hostc", {"10.0.0.3"}},
        // The forward lookup is by the unified name.
        {"10.0.0.4", "hostd", {"10.0.0.4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        kzResetHostCache();
        in_addr_t addr = addrOf(c.addr);
        struct hostent *h = getHostEntryByAddr_(&addr);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, c.official);
        EXPECT_EQ(addrList(h), c.addrs);
    }

    // The appended entry answers both addresses and the name.
    kzResetHostCache();
    in_addr_t second = addrOf("10.0.0.2");
    in_addr_t first = addrOf("10.0.0.1");
    // The second address goes first, since only that order makes the combined entry. The other
    // address and the name then have to find the same slot.
    hostNSCacheEnt *entry = getHostNSEntByAddr(&second, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(getHostNSEntByAddr(&first, 0), entry);
    EXPECT_EQ(getHostNSEntByName("hosta", 0), entry);
    EXPECT_STREQ(refreshHostName_(&second), "hosta");
    // The refresh before this rebuilt the entry from the address, and the appended address has to
    // be there afterwards without being doubled.
    EXPECT_EQ(addrList(&entry->hostEnt), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(HostCache, NullArguments)
{
    configure("");
    kzerrno = 0;
    EXPECT_EQ(getHostNSEntByName(nullptr, 0), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    kzerrno = 0;
    EXPECT_EQ(getHostNSEntByAddr(nullptr, 0), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    // For the functions from here on only the null result is checked, not the error code.
    EXPECT_EQ(getHostOfficialByName_(nullptr), nullptr);
    EXPECT_EQ(getHostOfficialByAddr_(nullptr), nullptr);
    EXPECT_EQ(setHostEntry_(nullptr), nullptr);
    EXPECT_EQ(sockAdd2Str_(nullptr), nullptr);
    EXPECT_EQ(Gethostbyname_(nullptr), nullptr);
}

// The system resolver, stood in for by the test's tables.
TEST_F(HostCache, ResolverOnlyWhenAllowed)
{
    configure("10.0.0.1 hosta\n");
    resolverByName = {{"remote", "10.5.5.5"}};
    resolverByAddr = {{"10.5.5.5", "remote"}};
    in_addr_t remoteAddr = addrOf("10.5.5.5");

    // DISABLE_HNAME_SERVER is set: unknown although the resolver knows it.
    EXPECT_EQ(getHostOfficialByName_("remote"), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_HOST);
    EXPECT_EQ(getHostOfficialByAddr_(&remoteAddr), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_HOST);
    EXPECT_EQ(resolverCalls, 0);

    // No new configuration is loaded after this, so the library has to notice the variable at the
    // time of the look-up.
    ScopedEnv allow("DISABLE_HNAME_SERVER", nullptr);
    // The option forbids the resolver for this one call even though the environment now permits
    // it.
    EXPECT_EQ(getHostNSEntByName("remote", HOST_OPT_NO_RESOLVER), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_HOST);
    EXPECT_EQ(resolverCalls, 0);

    // The hosts file comes first.
    EXPECT_STREQ(getHostOfficialByName_("hosta"), "hosta");
    EXPECT_EQ(resolverCalls, 0);

    EXPECT_STREQ(getHostOfficialByName_("remote"), "remote");
    EXPECT_EQ(resolverCalls, 1);
    // Without this the entry just made for "remote" would answer the address and the reverse table
    // would go untested.
    kzResetHostCache();
    EXPECT_STREQ(getHostOfficialByAddr_(&remoteAddr), "remote");
}

TEST_F(HostCache, ResolverReverseAnswerMustBeForwardConfirmed)
{
    configure("10.0.0.1 hosta\n");
    ScopedEnv allow("DISABLE_HNAME_SERVER", nullptr);
    resolverByName = {{"good", "10.5.5.5"}, {"hosta", "10.7.7.7"}};
    // "Good" is confirmed under its lower-case form, since the forward table has only "good" and
    // is matched exactly.
    resolverByAddr = {
        {"10.5.5.5", "Good"},       // forward record holds the address
        {"10.6.6.6", "good"},       // claims a name whose record lacks it
        {"10.7.7.7", "liar"},       // a name nobody resolves
        {"10.8.8.8", "hosta"},      // a hosts-file name, not holding it
    };
    struct Case {
        const char *addr;
        const char *official;   // null: refused
    } cases[] = {
        {"10.5.5.5", "good"},
        {"10.6.6.6", nullptr},
        {"10.7.7.7", nullptr},
        {"10.8.8.8", nullptr},
        {"10.9.9.9", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        kzResetHostCache();
        in_addr_t addr = addrOf(c.addr);
        kzerrno = 0;
        struct hostent *h = getHostEntryByAddr_(&addr);
        if (!c.official) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(kzerrno, KZE_BAD_HOST);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, c.official);
        EXPECT_EQ(addrList(h), std::vector<std::string>{c.addr});
    }
}

TEST_F(HostCache, SetHostEntryKeepsFlagsOfTheSameHost)
{
    configure("10.0.0.1 hostk\n10.0.0.2 hostm\n", "QMX_STRIP_DOMAIN=example.com\n");
    attribOf = {{"hostk", HOST_ATTR_SERVER}, {"hostm", HOST_ATTR_FOREIGN}};
    getHostAttribFuncP = fakeAttrib;
    hostNSCacheEnt *k = getHostNSEntByName("hostk", 0);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->attrib, HOST_ATTR_SERVER);

    fakeNow = kStart + 5;
    Record same("HOSTK.example.com", {"k-if"}, {"10.0.0.11", "10.0.0.12"});
    // "HOSTK.example.com" unifies to "hostk", so the record lands in the existing slot. Name,
    // aliases, addresses and load time are replaced, and only the flags stay.
    EXPECT_EQ(setHostEntry_(&same.ent), k);
    EXPECT_STREQ(k->hostEnt.h_name, "hostk");
    EXPECT_EQ(k->attrib, HOST_ATTR_SERVER);
    EXPECT_EQ(addrList(&k->hostEnt), (std::vector<std::string>{"10.0.0.11", "10.0.0.12"}));
    EXPECT_EQ(aliasList(&k->hostEnt), std::vector<std::string>{"k-if"});
    EXPECT_EQ(k->loadTime, (int) kStart + 5);

    // A record that finds the slot of another unified name starts with
    // no flags; one without addresses makes an address-less entry.
    hostNSCacheEnt *m = getHostNSEntByName("hostm", 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->attrib, HOST_ATTR_FOREIGN);
    // By the dot rule this name equals "hostm" and so finds its slot, but other.org is not in the
    // strip list and the unified names differ. The flags of "hostm" must not pass to it.
    Record other("hostm.other.org", {}, {});
    EXPECT_EQ(setHostEntry_(&other.ent), m);
    EXPECT_STREQ(m->hostEnt.h_name, "hostm.other.org");
    EXPECT_EQ(m->attrib, 0);
    EXPECT_EQ(m->hostEnt.h_addr_list[0], nullptr);
    EXPECT_EQ(getHostFirstAddr_("hostm.other.org"), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_HOST);
}

TEST_F(HostCache, GethostbynameEx)
{
    configure("10.0.0.1 hosta\n");
    struct hostent *h = Gethostbyname_("HOSTA");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "hosta");

    // A name of 128 characters ends as an unknown host, not as an argument error.
    std::string longName(128, 'a');
    kzerrno = 0;
    EXPECT_EQ(Gethostbyname_ex_(longName.c_str(), 0), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_HOST);

    in_addr_t addr = addrOf("10.0.0.1");
    // The variable has only 4 bytes, so a length of 16 has to be refused before the address is
    // read.
    EXPECT_EQ(Gethostbyaddr_((const char *) &addr, 16, AF_INET), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    EXPECT_EQ(Gethostbyaddr_((const char *) &addr, 4, AF_INET6), nullptr);
}

// Works with the real name of the machine, so the hosts file is built around it. The failing
// attempts have to come first: a name once found is kept, and a failure is not.
TEST_F(HostCache, MyHostNameRetriesAfterFailure)
{
    char local[256] = "";
    ASSERT_EQ(gethostname(local, sizeof local), 0);
    ASSERT_LT(strlen(local), 128u);
    // The result should be in unified form, whatever case the machine's own name has.
    char *expected = unifyOfficialName(local);
    ASSERT_NE(expected, nullptr);

    configure("10.0.0.1 somebodyelse\n");
    EXPECT_EQ(kz_getmyhostname(), nullptr);

    // An official name too long for the 128-byte buffer is a failure.
    writeHosts("10.0.0.50 " + std::string(200, 'x') + " " + local + "\n");
    EXPECT_EQ(kz_getmyhostname(), nullptr);

    // The entry with the overlong official name has the machine's name as an alias and would go on
    // answering from the cache.
    kzResetHostCache();
    writeHosts(std::string("10.0.0.50 ") + local + "\n");
    char *mine = kz_getmyhostname();
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(mine, expected);

    // Once found, the name is kept: the hosts file is not read again.
    writeHosts("");
    // The same pointer comes back, so the string belongs to the library. Only 'expected' is freed
    // here.
    EXPECT_EQ(kz_getmyhostname(), mine);
    EXPECT_STREQ(kz_getmyhostname(), expected);
    free(expected);
}

TEST_F(HostCache, Messages)
{
    configure("10.0.0.1 other\n", "QMX_DHCP_ENV=y\n");
    attribOf = {{"dhcpc", HOST_ATTR_CLIENT}};
    getHostAttribFuncP = fakeAttrib;
    kz_openlog("host_test", nullptr, 1, "LOG_DEBUG3");
    kzLogResetRepeat();
    // The class mask is a global of the library, so it is put back once the traced part is done.
    int savedClass = logclass;

    testing::internal::CaptureStderr();
    EXPECT_EQ(getHostOfficialByName_(nullptr), nullptr);
    EXPECT_EQ(getHostEntryByName_("dhcpc"), nullptr);
    EXPECT_EQ(getHostOfficialByName_("nosuch"), nullptr);
    // The first capture has to end before the next one starts, as the test library allows only one
    // for stderr at a time.
    std::string quiet = testing::internal::GetCapturedStderr();
    logclass = LC_TRACE;
    testing::internal::CaptureStderr();
    // "other" has not been looked up yet, so the trace includes the loading of the entry. A cached
    // one would not be loaded from the file.
    EXPECT_NE(getHostEntryByName_("other"), nullptr);
    std::string traced = testing::internal::GetCapturedStderr();
    logclass = savedClass;
    kz_closelog();

    std::string unknown = kz_errmsg[KZE_BAD_HOST];
    for (const std::string &text : {
             std::string("initHostNSCache: Enable DHCP support"),
             std::string("getHostNSEntByName Exiting: hostName == NULL, ") + kz_errmsg[KZE_BAD_ARGUMENT],
             std::string("getHostEntryByName_: host <dhcpc> is a DHCP client without addr"),
             "getHostOfficialByName_: getHostNSEntByName() failed for host <nosuch>: " + unknown,
         })
        EXPECT_NE(quiet.find(text), std::string::npos) << text << "\nin:\n" << quiet;
    // Trace lines must be missing as long as the trace class is off, even with the log open at a
    // debug level.
    EXPECT_EQ(quiet.find("Enter this routine"), std::string::npos);
    // The 2 in the first text is the option getHostEntryByName_ passes on, the one the expiry
    // table calls option 2: a caller that needs an address asks for the DHCP reload.
    for (const char *text : {
             "getHostNSEntByName: Enter this routine, hostName = other, options = 2",
             "getHostNSEntByName: Enter this routine, load hostent for host <other>",
             "my_gethostbyname: Entering...for other",
             "getHostNSEntByName: Exit this routine, official = other, addr = 10.0.0.1",
         })
        EXPECT_NE(traced.find(text), std::string::npos) << text << "\nin:\n" << traced;
}

// The look-ups through the indexes answer as the walks they replace:
// the first line of the hosts file, the lowest slot of the cache.  The
// references below are those walks.

// The first line of a hosts-file text that names 'name' or holds 'addr'
// (the line rules of the reader: comments, at most 35 names); its names.
std::vector<std::string> scanHostsText(const std::string &text, const char *name, const char *addr)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; the rest of the text is then taken and the loop
        // ends.
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // Without a comment sign the search yields npos, and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::vector<std::string> fields;
        size_t at = 0;
        while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
            size_t stop = line.find_first_of(" \t", at);
            fields.push_back(line.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
            // At the end of the line this becomes npos, from which the next search finds nothing,
            // so the loop stops.
            at = stop;
        }
        in_addr_t lineAddr;
        if (fields.size() < 2 || inet_pton(AF_INET, fields[0].c_str(), &lineAddr) != 1)
            continue;
        // The address is field 0, so at most 36 fields give the 35 names that count.
        std::vector<std::string> names(fields.begin() + 1, fields.begin() + std::min<size_t>(fields.size(), 36));
        bool match = false;
        for (const auto &n : names)
            match = match || (name && equalHost_(n.c_str(), name));
        // Addresses are compared as text, so a query has to be spelled as in the file. When an
        // address is given, it alone decides.
        if (addr)
            match = fields[0] == addr;
        if (match) {
            // The address goes to the front so that the result has the same shape as that of
            // recordOf.
            names.insert(names.begin(), fields[0]);
            return names;
        }
    }
    return {};
}

// First address, official name, aliases: the layout scanHostsText returns, with an empty result
// for a miss. The alias list must not be null here, unlike in aliasList.
std::vector<std::string> recordOf(const struct hostent *h)
{
    if (!h)
        return {};
    std::vector<std::string> out = {dotted(h->h_addr_list[0]), h->h_name};
    for (char **p = h->h_aliases; *p; p++)
        out.push_back(*p);
    return out;
}

TEST_F(HostCache, HostsFileIndexAnswersAsAScanOfTheFile)
{
    // Duplicate addresses and names, names differing only in case or
    // domain, a name that is an alias of one line and the official name
    // of another.
    const std::string text =
        "10.0.2.1 node1 node1.a.org n1\n"
        "10.0.2.2 NODE1.b.org node2\n"
        "10.0.2.1 again-one\n"
        "10.0.2.3 Node3 # node4 in a comment\n"
        "10.0.2.4 node3.c.org node4 n1\n"
        "10.0.2.5 node5.x node5.y\n"
        "10.0.2.6 node6.x.y\n"
        "bad-address node7\n"
        "10.0.2.8\n"
        "10.0.2.9 .dot\n";
    configure(text);
    const char *names[] = {"node1", "NODE1", "node1.a.org", "node1.b.org", "node1.c.org", "n1",
                           "node2", "again-one", "node3", "NODE3.C.ORG", "node3.d", "node4", "node5",
                           "node5.x", "node5.y", "node5.z", "node6", "node6.x", "node6.x.y", "node6.y",
                           "node7", "nod", "node", "node1x", "", ".dot", "x.dot"};
    for (const char *name : names) {
        SCOPED_TRACE(std::string("name ") + name);
        // Asks the file reader directly, past the cache, so an earlier entry cannot answer. The
        // names come back as spelled in the file, "Node3" included, since they are not unified at
        // this level.
        EXPECT_EQ(recordOf(my_gethostbyname(name)), scanHostsText(text, name, nullptr));
    }
    const char *addrs[] = {"10.0.2.1", "10.0.2.2", "10.0.2.3", "10.0.2.4", "10.0.2.5",
                           "10.0.2.7", "10.0.2.8", "10.0.2.9"};
    for (const char *a : addrs) {
        SCOPED_TRACE(std::string("addr ") + a);
        in_addr_t addr = addrOf(a);
        EXPECT_EQ(recordOf(my_gethostbyaddr(&addr)), scanHostsText(text, nullptr, a));
    }
}

// The file is read again when it changes, also within the same second and
// at the same size; a removed file is a miss, and one written again is read.
TEST_F(HostCache, HostsFileReadAgainWhenItChanges)
{
    configure("10.0.3.1 first\n");
    struct Step {
        const char *text;   // written before the look-up; "" removes the file
        const char *name;
        const char *addr;   // null: unknown
    } steps[] = {
        {nullptr, "first", "10.0.3.1"},
        {"10.0.3.2 first\n", "first", "10.0.3.2"},
        {"10.0.3.3 first\n", "first", "10.0.3.3"},
        {"10.0.3.3 other\n", "first", nullptr},
        {nullptr, "other", "10.0.3.3"},
        {"", "other", nullptr},
        {"10.0.3.4 other\n", "other", "10.0.3.4"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.text ? s.text : "(unchanged)") + s.name);
        if (s.text && !*s.text)
            unlink(dir.file("hosts").c_str());
        else if (s.text)
            writeHosts(s.text);
        // Goes past the cache, where an older entry would hide whether the file was read again.
        struct hostent *h = my_gethostbyname(s.name);
        if (!s.addr) {
            EXPECT_EQ(h, nullptr);
        } else {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(dotted(h->h_addr_list[0]), s.addr);
        }
    }
}

// The lowest slot whose names or addresses match: the walk of the table
// that the cache's indexes replace.
int walkByName(const char *name)
{
    for (int i = 0; i < HOST_NS_CACHE_SIZE; i++) {
        const struct hostent *h = &hostNSCacheSlot_(i)->hostEnt;
        // A slot without a name holds no entry and is passed over.
        if (!h->h_name)
            continue;
        bool match = equalHost_(name, h->h_name);
        for (char **p = h->h_aliases; p && *p && !match; p++)
            match = equalHost_(name, *p);
        if (match)
            return i;
    }
    return -1;
}

int walkByAddr(in_addr_t addr)
{
    for (int i = 0; i < HOST_NS_CACHE_SIZE; i++) {
        const struct hostent *h = &hostNSCacheSlot_(i)->hostEnt;
        if (!h->h_name || h->h_length != 4)
            continue;
        // The list holds pointers to raw bytes in network order, the form of 'addr', so four bytes
        // are compared without conversion.
        for (char **p = h->h_addr_list; p && *p; p++)
            if (memcmp(*p, &addr, 4) == 0)
                return i;
    }
    return -1;
}

// The subtraction relies on the slots lying in one array. A miss gives -1, as the two walks do.
int slotOf(const hostNSCacheEnt *entry)
{
    return entry ? (int) (entry - hostNSCacheSlot_(0)) : -1;
}

// Entries made, replaced (set again under an equal name, reloaded, pushed
// out when the table is full) in a fixed pseudo-random order; after each
// round every name and address of the round's pool is looked up both
// ways.  The hosts file is empty and the resolver off, so a look-up that
// misses changes nothing.
TEST_F(HostCache, IndexedLookupsAnswerAsAWalkOfTheTable)
{
    configure("");
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        // Unsigned overflow wraps by definition. The lowest bits of such a generator repeat after
        // a short cycle, so eight are dropped before the remainder is taken.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    // Three spellings of one label and two of one domain make many records that are equal for the
    // cache but not as text, which drives the replacement of entries.
    const char *labels[] = {"Alpha", "alpha", "ALPHA", "beta", "gamma", "delta"};
    const char *domains[] = {"", ".x", ".X", ".y.org", ".x.y"};
    auto anyName = [&](void) {
        return std::string(labels[next(6)]) + std::to_string(next(700)) + domains[next(5)];
    };
    // Only 800 addresses for up to 1800 picks a round, so several slots often share one and the
    // lowest has to be found.
    auto anyAddr = [&](void) { return "10.4." + std::to_string(next(4)) + "." + std::to_string(next(200)); };

    for (int round = 0; round < 4; round++) {
        std::vector<std::string> pool;
        for (int k = 0; k < 900; k++) {
            std::string name = anyName();
            std::vector<std::string> aliases;
            for (unsigned a = next(3); a > 0; a--)
                aliases.push_back(anyName());
            std::vector<std::string> addrs;
            // Zero to two addresses, so entries without an address occur as well.
            for (unsigned a = next(3); a > 0; a--)
                addrs.push_back(anyAddr());
            Record rec(name, aliases, addrs);
            // Each round lies later than the one before, while times within a round tie or run
            // backwards. The largest offset is 3049 s, well under a day, so no entry expires
            // during the look-ups.
            fakeNow = kStart + round * 1000 + (int) next(50);
            ASSERT_NE(setHostEntry_(&rec.ent), nullptr) << name;
            pool.push_back(name);
            for (const auto &a : aliases)
                pool.push_back(a);
        }
        for (const auto &name : pool) {
            std::string variant = name.substr(0, name.find('.'));
            // The full name, its bare first label, a domain that other records use, and ".z",
            // which no record has and which therefore matches bare names only. Some names have
            // lost their slot by now, and both sides then have to say -1.
            for (const std::string &q : {name, variant, variant + ".x", variant + ".z"}) {
                int expected = walkByName(q.c_str());
                EXPECT_EQ(slotOf(getHostNSEntByName(q.c_str(), 0)), expected) << q;
            }
        }
        // Steps through 267 of the 800 addresses; for example, 201 becomes 10.4.1.1.
        for (int a = 0; a < 4 * 200; a += 3) {
            std::string text = "10.4." + std::to_string(a / 200) + "." + std::to_string(a % 200);
            in_addr_t addr = addrOf(text.c_str());
            int expected = walkByAddr(addr);
            EXPECT_EQ(slotOf(getHostNSEntByAddr(&addr, 0)), expected) << text;
        }
    }
}

// The daemon's limits on the resolver, with a resolver that takes
// 'stallMs' of the test's clock for every answer.
long long fakeMs = 0;
// Added to the fake clock by each resolver call; 0 makes the resolver answer at once.
int stallMs = 0;

// Splits milliseconds into the two fields: 1234 becomes 1 s and 234000 us. The microseconds stay
// below a million, as a timeval requires.
int fakeTimeOfDay(struct timeval *tv)
{
    tv->tv_sec = (time_t) (fakeMs / 1000);
    tv->tv_usec = (suseconds_t) (fakeMs % 1000) * 1000;
    return 0;
}

// The clock moves before the answer is returned, so a caller that reads the time before and after
// sees the wait.
struct hostent *stallingByName(const char *name)
{
    fakeMs += stallMs;
    return fakeByName(name);
}

struct hostent *stallingByAddr(const void *addr, socklen_t length, int type)
{
    fakeMs += stallMs;
    return fakeByAddr(addr, length, type);
}

class ResolverLimits : public HostCache {
protected:
    // Members of the base class are constructed first, so this overrides its setting that turns
    // the resolver off.
    ScopedEnv allow{"DISABLE_HNAME_SERVER", nullptr};

    void SetUp() override
    {
        // Has to run first: it resets the library and installs the resolver without a delay, which
        // is replaced below.
        HostCache::SetUp();
        // Both fake clocks start at the same moment, one in milliseconds and the other in seconds.
        fakeMs = (long long) kStart * 1000;
        stallMs = 1000;
        kzSys.gettimeofday = fakeTimeOfDay;
        kzResolver.byName = stallingByName;
        kzResolver.byAddr = stallingByAddr;
        configure("10.0.5.1 known\n");
    }

    // One datagram's look-up of the sender, as the dispatcher makes it.
    bool addrKnown(const std::string &text)
    {
        in_addr_t addr = addrOf(text.c_str());
        hostRequestBegin_();
        bool known = getHostEntryByAddr_(&addr) != nullptr;
        hostRequestEnd_();
        return known;
    }
};

// 20 datagrams from 20 unknown addresses cost one look-up of the budget;
// the addresses not asked are not remembered, and are asked once the
// budget has refilled; an address the resolver failed on is not asked
// again for five minutes.
TEST_F(ResolverLimits, BudgetBoundsTheWaitingAndFailuresAreRemembered)
{
    // As the expectations below show: one look-up per request, and 1000 ms of waiting in a period
    // of 15 s.
    hostResolverLimits_(1, 1000, 15);
    long long start = fakeMs;
    for (int i = 1; i <= 20; i++)
        EXPECT_FALSE(addrKnown("10.0.6." + std::to_string(i))) << i;
    // The first address takes 1000 ms, the whole budget, so the other 19 are turned away without a
    // call and the clock does not move further.
    EXPECT_EQ(resolverCalls, 1);
    EXPECT_EQ(fakeMs - start, 1000);
    // The hosts file is no wait: still answered.
    EXPECT_TRUE(addrKnown("10.0.5.1"));

    struct Step {
        int atSeconds;        // after the start
        const char *addr;
        int calls;            // resolver calls after the step
    } steps[] = {
        {5, "10.0.6.2", 1},     // budget spent until the period ends
        {16, "10.0.6.1", 1},    // failed 16 s ago: remembered
        {16, "10.0.6.2", 2},    // never asked: asked now, spends the budget
        {17, "10.0.6.3", 2},
        {32, "10.0.6.3", 3},
        {301, "10.0.6.1", 4},   // 5 minutes after the first failure
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::to_string(s.atSeconds) + " " + s.addr);
        // Both clocks are set together, which also drops the second that a stalled call of the
        // step before has added.
        fakeMs = start + s.atSeconds * 1000LL;
        fakeNow = (time_t) (fakeMs / 1000);
        // The resolver's tables are empty, so the answer is the same in each step; only the number
        // of calls tells whether it was asked.
        EXPECT_FALSE(addrKnown(s.addr));
        EXPECT_EQ(resolverCalls, s.calls);
    }
}

// Within one request only one look-up asks the resolver; an address
// look-up may ask for the address and then for its name.
TEST_F(ResolverLimits, OneLookupPerRequest)
{
    hostResolverLimits_(1, 0, 15);
    stallMs = 0;
    resolverByName = {{"far1", "10.0.7.1"}, {"far2", "10.0.7.2"}};
    resolverByAddr = {{"10.0.7.1", "far1"}, {"10.0.7.2", "far2"}};

    hostRequestBegin_();
    EXPECT_STREQ(getHostOfficialByName_("far1"), "far1");
    // "far1" has used up the one look-up of this request, so the resolver is not called. "known"
    // is still answered, because the hosts file does not count.
    EXPECT_EQ(getHostOfficialByName_("far2"), nullptr);
    EXPECT_STREQ(getHostOfficialByName_("known"), "known");
    hostRequestEnd_();
    EXPECT_EQ(resolverCalls, 1);

    // Not remembered as failed: the next request has it.
    hostRequestBegin_();
    EXPECT_STREQ(getHostOfficialByName_("far2"), "far2");
    hostRequestEnd_();
    EXPECT_EQ(resolverCalls, 2);

    // "far2" is cached by now and would answer its address without a call.
    kzResetHostCache();
    hostResolverLimits_(1, 0, 15);
    resolverCalls = 0;
    EXPECT_TRUE(addrKnown("10.0.7.2"));
    // One call for the name of the address and one to confirm that name, counted together as a
    // single look-up of the request.
    EXPECT_EQ(resolverCalls, 2);
    // Outside a request nothing but the budget limits the resolver.
    EXPECT_STREQ(getHostOfficialByName_("far1"), "far1");
    EXPECT_EQ(resolverCalls, 3);
}

// Without limits (a client program) every look-up may ask, and waits as
// long as the resolver takes.
TEST_F(ResolverLimits, ClientProgramsHaveNoLimits)
{
    // No limits are set in this test, so it also depends on the reset in SetUp to clear those of
    // the tests before it. Three look-ups of 1000 ms each add up to the full 3000 ms.
    long long start = fakeMs;
    for (int i = 1; i <= 3; i++) {
        in_addr_t addr = addrOf(("10.0.8." + std::to_string(i)).c_str());
        EXPECT_EQ(getHostEntryByAddr_(&addr), nullptr);
    }
    EXPECT_EQ(resolverCalls, 3);
    EXPECT_EQ(fakeMs - start, 3000);
}

TEST(SockAdd2Str, Cases)
{
    struct Case {
        const char *addr;
        int port;
        const char *text;
    } cases[] = {
        {"127.0.0.1", 36000, "127.0.0.1:36000"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"10.20.30.40", 1, "10.20.30.40:1"},
    };
    for (const auto &c : cases) {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        // The port goes in network order, as the address already is, so the function has to
        // convert it back for the text.
        sin.sin_port = htons(c.port);
        sin.sin_addr.s_addr = addrOf(c.addr);
        EXPECT_STREQ(sockAdd2Str_(&sin), c.text);
    }
}

}  // namespace
