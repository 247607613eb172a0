// The library's readers of the configuration, in this process: the example
// configuration through kz_readshared and kz_readcluster, the shared file's
// edge cases (fixed table, NewIndex redefinition, TYPE "!", a string with
// an interval), the cluster file's (administrators' order, ND, repeated
// resources, run windows, the resource map as written) and
// getmyclustername.
#include "lib/conf.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "support/testutil.h"

using testutil::LogCapture;

namespace {

// The fakes hand out pointers to these records, as getpwnam and getgrnam do, so they need static
// storage. Each successful look-up overwrites the result of the one before.
struct passwd fakePw;
struct group fakeGr;
// Backs gr_mem of the last group found, so it has to outlive the call that fills it.
std::vector<char *> fakeMembers;
std::map<std::string, uid_t> fakeUsers = {{"root", 0}, {"u1", 1001}, {"u2", 1002}, {"u3", 1003}};
// staff shares u1 with the manager row in ClusterFile, which lets that test see that a user
// reached by two ways is listed once.
std::map<std::string, std::vector<std::string>> fakeGroups = {{"staff", {"u3", "u1"}}};

// Fills in just the name and the uid; the other fields stay zero. An unknown name gives null. The
// name points into the map's key, which stays valid as long as the map keeps that entry.
struct passwd *fakeGetpwnam(const char *name)
{
    auto it = fakeUsers.find(name);
    if (it == fakeUsers.end())
        return nullptr;
    fakePw = {};
    fakePw.pw_name = const_cast<char *>(it->first.c_str());
    fakePw.pw_uid = it->second;
    return &fakePw;
}

// Rebuilds the member array from the map on each hit, so the members of an earlier result are gone
// after the next successful call.
struct group *fakeGetgrnam(const char *name)
{
    auto it = fakeGroups.find(name);
    if (it == fakeGroups.end())
        return nullptr;
    fakeMembers.clear();
    for (const std::string &m : it->second)
        fakeMembers.push_back(const_cast<char *>(m.c_str()));
    // The closing null goes in before data() is taken: push_back may move the storage, and a
    // reader of gr_mem walks on until it meets the null.
    fakeMembers.push_back(nullptr);
    fakeGr = {};
    fakeGr.gr_mem = fakeMembers.data();
    return &fakeGr;
}

// kTypes and kModels take five rows each, so a Resource section placed after them begins at row 11
// of the file and its first resource stands at row 13. The row numbers in the expected log
// messages rest on this; a row added here shifts them.
const char kTypes[] = "Begin HostType\nTYPENAME\nLINUX\nSOLARIS\nEnd HostType\n";
const char kModels[] = "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n";
const char kClusters[] = "Begin Cluster\nCLUSTERNAME SERVERS\nalpha -\nbeta (h1 h2)\nEnd Cluster\n";

// Each row must bring its own newline, since "End Resource" is joined straight to the text. With
// no rows the section is three rows long, so after kTypes and kModels the next section begins at
// row 14.
std::string resources(const std::string &rows)
{
    return "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE DESCRIPTION\n" + rows + "End Resource\n";
}

// Gives each test a directory of its own holding qmx.conf and hosts, and a library state reset
// before and after. The readers fill the global kzinfo, which outlives a single test in this
// process, so without the reset one test's resources could show up in the next.
class ReadConf : public ::testing::Test {
protected:
    testutil::TempDir dir;

    void SetUp() override
    {
        kzResetLibState();
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        kz_openlog("readconf_test", nullptr, 1, "LOG_DEBUG3");
        // Administrator names are looked up through these pointers. With the fakes in place the
        // result depends on the maps above and not on the accounts of the machine that runs the
        // test.
        kzUserDb.getpwnam = fakeGetpwnam;
        kzUserDb.getgrnam = fakeGetgrnam;
        // Both directories point at the temporary one, which is where getmyclustername later looks
        // for the qmx.cluster files the tests write.
        testutil::writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n");
        // The local host, hostb and hostc resolve. nohost is left out on purpose, as ClusterFile
        // needs a name that fails the look-up.
        testutil::writeFile(dir.file("hosts"), "127.0.0.11 " + testutil::hostName() +
                                                   "\n127.0.0.12 hostb\n127.0.0.13 hostc\n");
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);
    }
    void TearDown() override
    {
        kzResetLibState();
        unsetenv("QMX_ENVDIR");
    }

    // Returns the full path because the readers put it in their log messages, and the tests build
    // the expected text from it.
    std::string write(const std::string &name, const std::string &text)
    {
        testutil::writeFile(dir.file(name), text);
        return dir.file(name);
    }
    // Uses the same file name each time, so a second call in one test replaces the first file's
    // text before reading it.
    sharedFileInfo *shared(const std::string &text)
    {
        return kz_readshared(write("qmx.shared", text).c_str());
    }
    // Points into the live resource table, so the row is good until the next shared(). An unknown
    // name gives null; tests that read a field through it assert first where a missing row would
    // crash.
    const resourceItem *row(const char *name)
    {
        int r = resNameIn(kzinfo, name);
        return r < 0 ? nullptr : &kzinfo.resTable[r];
    }
};

// Joins n entries with single blanks, so one comparison covers count, order and spelling. With n
// of 0 the list is not touched and the result is empty.
std::string words(char **list, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += (i ? " " : "") + std::string(list[i]);
    return out;
}

}  // namespace

TEST_F(ReadConf, TheExampleConfiguration)
{
    std::string conf = testutil::examplesDir();
    sharedFileInfo *s = kz_readshared((conf + "/qmx.shared").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kzerrno, 0);
    // The record refers to the global kzinfo and holds no table of its own. That is why the checks
    // below read kzinfo directly and why the cluster reader is given s->info.
    EXPECT_EQ(s->info, &kzinfo);
    EXPECT_EQ(words(s->clusterNames, s->numClusters), "demo far");
    EXPECT_STREQ(s->servers[0], "");
    EXPECT_STREQ(s->servers[1], "farhost");
    EXPECT_EQ(kzinfo.nTypes, 2);
    EXPECT_EQ(kzinfo.nModels, 2);
    EXPECT_FLOAT_EQ(kzinfo.cpuFactor[1], 2.5f);
    EXPECT_EQ(kzinfo.nRes, 26);
    // Eleven is the count without user-defined indices; SharedFileEdgeCases adds two and gets 13.
    EXPECT_EQ(kzinfo.numIndx, 11);
    ASSERT_NE(row("licenses"), nullptr);
    EXPECT_EQ(row("licenses")->orderType, RESOURCE_ORDER_DECREASING);

    // The example's host names, as the set-up script makes them.
    std::string cluster = testutil::readFile(conf + "/qmx.cluster.demo");
    std::string path = write("qmx.cluster.demo", cluster);
    // The hosts file from SetUp does not list voqhost, so it is replaced before the cluster file
    // is read. The cache reset follows the write so that look-ups use the new names.
    testutil::writeFile(dir.file("hosts"), "127.0.0.1 voqhost\n127.0.0.12 hostb\n127.0.0.13 hostc\n");
    kzResetHostCache();
    clusterFileInfo *c = kz_readcluster(path.c_str(), s->info);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kzerrno, 0);
    EXPECT_EQ(words(c->cluster->admins, c->cluster->nAdmins), "root");
    ASSERT_EQ(c->numHosts, 3);
    const hostInfo &h = c->hosts[0];
    EXPECT_STREQ(h.hostName, "voqhost");
    EXPECT_STREQ(h.hostModel, "PC");
    EXPECT_STREQ(h.hostType, "LINUX");
    EXPECT_EQ(h.nDisks, 2147483647);
    EXPECT_EQ(words(h.resources, h.nRes), "linux");
    EXPECT_EQ(h.numIndx, 11);
    EXPECT_FLOAT_EQ(h.busyThreshold[1], 3.5f);
    EXPECT_FLOAT_EQ(h.busyThreshold[3], 0.9f);
    // An unset threshold is not one single value: index 0 holds UNSET_LOAD and index 7 its
    // negative. Code that asks whether a threshold was set has to allow for both signs.
    EXPECT_FLOAT_EQ(h.busyThreshold[0], UNSET_LOAD);
    EXPECT_FLOAT_EQ(h.busyThreshold[7], -UNSET_LOAD);
    EXPECT_EQ(h.isServer, 1);
    // A host without run windows has a null pointer here, not an empty string.
    EXPECT_EQ(h.windows, nullptr);
    EXPECT_EQ(words(c->hosts[1].resources, c->hosts[1].nRes), "linux cdrom");
    EXPECT_EQ(c->hosts[2].nRes, 0);
    ASSERT_EQ(c->numSharedRes, 1);
    const sharedResEntry &e = c->sharedRes[0];
    EXPECT_STREQ(e.resourceName, "licenses");
    ASSERT_EQ(e.nInstances, 2);
    // Instance values are kept as text, so "4" is compared as a string and not as a number.
    EXPECT_STREQ(e.instances[0].value, "4");
    EXPECT_EQ(words(e.instances[0].hostNames, e.instances[0].nHosts), "voqhost hostb");
    EXPECT_STREQ(e.instances[1].value, "2");
    EXPECT_EQ(words(e.instances[1].hostNames, e.instances[1].nHosts), "hostc");
}

TEST_F(ReadConf, SharedFileCallFailures)
{
    struct Case {
        const char *path;
        std::string logged;
    } cases[] = {
        {nullptr, "kz_readshared: filename is NULL"},
        {"/nonexistent/qmx.shared", "kz_readshared: Can't open configuration file </nonexistent/qmx.shared>."},
    };
    // A new LogCapture for each case keeps a message of the previous case from satisfying this
    // one.
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(kz_readshared(c.path), nullptr);
        EXPECT_EQ(kzerrno, 80);
        EXPECT_TRUE(log.has(c.logged)) << log.raw;
    }
}

TEST_F(ReadConf, SharedFileEdgeCases)
{
    // 39 characters is the shortest length the reader's own message rules out, so this name tests
    // the limit exactly.
    std::string name39(39, 'x');
    LogCapture log;
    // The rows count from the top of the whole file: ext is at 13, r1m at 16, the long name at 17,
    // "End Resource" at 18, and the nvalue row of NewIndex at 21.
    sharedFileInfo *s = shared(std::string(kTypes) + kModels +
                               resources("ext ! - - - -\n"
                                         "svalue String 60 - - -\n"
                                         "nvalue Numeric 30 Y - -\n"
                                         "r1m Numeric - Y - -\n" +
                                         name39 + " Boolean - - - -\n") +
                               "Begin NewIndex\nNAME INTERVAL INCREASING DESCRIPTION\n"
                               "nvalue 45 n (again)\nut 20 y (cpu)\n1st 10 y -\nEnd NewIndex\n");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kzerrno, 0);
    // No Cluster section: logged once, the record all the same.
    EXPECT_EQ(s->numClusters, 0);
    std::string f = dir.file("qmx.shared");
    EXPECT_EQ(log.count(f + ": Cluster section missing or invalid"), 1);

    ASSERT_NE(row("ext"), nullptr);
    EXPECT_EQ(row("ext")->valueType, RESOURCE_TYPE_EXTERNAL);
    ASSERT_NE(row("svalue"), nullptr);
    EXPECT_EQ(row("svalue")->interval, 60);
    // The interval of 60 is stored, yet a string resource is not marked dynamic, so an interval
    // alone does not tell that a resource is dynamic.
    EXPECT_FALSE(row("svalue")->flags & RESOURCE_FLAG_DYNAMIC);
    // nvalue redefined by NewIndex, ut redefined, 1st accepted (no digit
    // check): two user indices.
    EXPECT_EQ(row("nvalue")->interval, 45);
    EXPECT_EQ(row("nvalue")->orderType, RESOURCE_ORDER_DECREASING);
    EXPECT_EQ(row("ut")->interval, 20);
    EXPECT_NE(row("1st"), nullptr);
    // The user indices are nvalue and 1st. ut is built in, so redefining it changes its interval
    // to 20 but adds no index: 11 + 2 = 13.
    EXPECT_EQ(kzinfo.numUserIndx, 2);
    EXPECT_EQ(kzinfo.numIndx, 13);
    EXPECT_TRUE(log.has("do_Resources: " + f + "(16): Resource name r1m reserved or previously defined. Ignoring line"));
    EXPECT_TRUE(log.has("do_Resources: " + f + "(17): Resource name " + name39 +
                        " too long in section resource. Should be less than 39 characters,  ignoring line"));
    EXPECT_TRUE(log.has("setIndex: " + f +
                        "(21): Name nvalue reserved or previously defined; overriding previous index definition"));

    // A second call gives the same record with the second file's contents.
    sharedFileInfo *again = shared(std::string(kTypes) + kModels + resources("") + kClusters);
    // The pointer from the first call stays valid but now shows the second file. A caller that
    // wants to keep the earlier contents must copy them before reading again.
    EXPECT_EQ(again, s);
    EXPECT_EQ(row("ext"), nullptr);
    EXPECT_EQ(words(again->clusterNames, again->numClusters), "alpha beta");
    EXPECT_STREQ(again->servers[1], "h1 h2");
}

// The built-in resources take the first NBUILTINRES places of the table. Offering
// KZ_RES_TABLE_ROWS further rows therefore overfills it by exactly NBUILTINRES, and each row too
// many is logged and dropped while the call still succeeds.
TEST_F(ReadConf, TheFixedTableRefusesTheThousandAndFirstRow)
{
    std::string rows;
    for (int i = 0; i < KZ_RES_TABLE_ROWS; i++)
        rows += "b" + std::to_string(i) + " Boolean - - - -\n";
    LogCapture log;
    ASSERT_NE(shared(std::string(kTypes) + kModels + resources(rows) + kClusters), nullptr);
    EXPECT_EQ(kzinfo.nRes, KZ_RES_TABLE_ROWS);
    // b0 stands at row 13 of the file, so the first refused name, b followed by this number,
    // stands at row first + 13.
    int first = KZ_RES_TABLE_ROWS - NBUILTINRES;
    EXPECT_TRUE(log.has("do_Resources: " + dir.file("qmx.shared") + "(" + std::to_string(first + 13) +
                        "): The resource table is full (1000 rows); ignoring b" + std::to_string(first)))
        << log.raw.substr(0, 400);
    int refused = 0;
    for (const std::string &t : log.texts())
        refused += t.find("The resource table is full") != std::string::npos;
    EXPECT_EQ(refused, NBUILTINRES);
}

// A cluster name becomes the end of a file name, hence the refusal of '/' and of names too long.
// 39 characters pass and 40 do not; the second "ok" is dropped as a duplicate, so two of the five
// names remain.
TEST_F(ReadConf, ClusterNamesThatCannotNameAFile)
{
    LogCapture log;
    std::string long40(40, 'c');
    sharedFileInfo *s = shared(std::string(kTypes) + kModels + resources("") + "Begin Cluster\nCLUSTERNAME\nok\n../etc\n" +
                               long40 + "\nok\n" + std::string(39, 'd') + "\nEnd Cluster\n");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(words(s->clusterNames, s->numClusters), "ok " + std::string(39, 'd'));
    std::string f = dir.file("qmx.shared");
    EXPECT_TRUE(log.has("do_Clusters: " + f + "(17): Cluster name <../etc> is too long or holds '/'; ignoring line"));
    EXPECT_TRUE(log.has("do_Clusters: " + f + "(18): Cluster name <" + long40 +
                        "> is too long or holds '/'; ignoring line"));
    EXPECT_TRUE(log.has("do_Clusters: Ignoring duplicate cluster ok"));
}

TEST_F(ReadConf, ClusterFile)
{
    // The shared file comes first because the cluster file's resource names are checked against
    // it. scratch has an interval of 30 and becomes the twelfth index, number 11, which gives the
    // Host section its scratch column.
    ASSERT_NE(shared(std::string(kTypes) + kModels +
                     resources("fs Boolean - - - -\nlic Numeric - N - -\nscratch Numeric 30 Y - -\n") + kClusters),
              nullptr);
    std::string me = testutil::hostName();
    std::string name256(256, 'h');
    // Made after the shared file is read, so it holds the cluster reader's messages alone.
    LogCapture log;
    std::string path = write("qmx.cluster.alpha",
                             "Begin ClusterAdmins\nADMINISTRATORS\nu2\nEnd ClusterAdmins\n"          // 1-4
                             "Begin ClusterManager\nMANAGER\n(u1 staff)\nEnd ClusterManager\n"      // 5-8
                             "Begin ClusterManager\nMANAGER\nu3\nEnd ClusterManager\n"              // 9-12
                             "Begin Host\nHOSTNAME model type ND RESOURCES RUNWINDOW scratch ut\n"  // 13-14
                             + me + " PC LINUX 2 (fs fs !lic) (8-17 1:8:00-17) 4 70%\n"                // 15
                             "hostb FAST NONE - () - - -\n"                                         // 16
                             + name256 + " PC LINUX - () - - -\n"                                    // 17
                             "nohost PC LINUX - () - - -\n"                                         // 18
                             "hostb PC LINUX - () - - -\n"                                          // 19
                             "End Host\n"                                                           // 20
                             "Begin ResourceMap\nRESOURCENAME LOCATION\n"                           // 21-22
                             "lic (1.5@[hostb] 3@[others])\n"                                       // 23
                             "lic (2@[hostc])\n"                                                    // 24
                             "fs !\n"                                                               // 25
                             "nofs ([all])\n"                                                       // 26
                             "End ResourceMap\n");
    clusterFileInfo *c = kz_readcluster(path.c_str(), &kzinfo);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kzerrno, 0);
    // ClusterManager first whichever comes first; the second ClusterManager
    // is skipped.
    EXPECT_EQ(words(c->cluster->admins, c->cluster->nAdmins), "u1 u3 u2");
    EXPECT_TRUE(log.has("kz_readcluster: " + path + "(9): More than one ClusterManager section defined; ignored."))
        << log.raw;

    // Five host rows leave two hosts: one name is too long, nohost does not resolve, and the
    // second hostb row loses to the first.
    ASSERT_EQ(c->numHosts, 2);
    const hostInfo &h = c->hosts[0];
    EXPECT_STREQ(h.hostName, me.c_str());
    EXPECT_EQ(h.nDisks, 2);
    // The second fs is dropped with a message, while "!lic" keeps its exclamation mark in the
    // stored list.
    EXPECT_EQ(words(h.resources, h.nRes), "fs !lic");
    EXPECT_TRUE(log.has("do_Hosts: " + path + "(15): Resource <fs> multiply specified for host " + me +
                        " in section host. Ignored."));
    ASSERT_NE(h.windows, nullptr);
    // "1:8:00-17" has a day on its left side and none on its right, so it is refused. The valid
    // window next to it is kept.
    EXPECT_STREQ(h.windows, "8-17");
    EXPECT_TRUE(log.has("Ambiguous time in Host"));
    EXPECT_TRUE(log.has("File " + path + " section Host at line 15: Bad time expression <1:8:00-17>; ignored."));
    ASSERT_EQ(h.numIndx, 12);
    // Index 11 is scratch, the first place after the eleven built-in indices. ut is index 3, and
    // its "70%" is stored as the fraction 0.7.
    EXPECT_FLOAT_EQ(h.busyThreshold[11], 4.0f);
    EXPECT_FLOAT_EQ(h.busyThreshold[3], 0.7f);
    // Model and type are not checked; ND "-" is 0.
    EXPECT_STREQ(c->hosts[1].hostType, "NONE");
    EXPECT_EQ(c->hosts[1].nDisks, 0);
    EXPECT_FLOAT_EQ(c->hosts[1].busyThreshold[11], UNSET_LOAD);
    EXPECT_TRUE(log.has("do_Hosts: " + path + "(17): too long host name, ignored."));
    EXPECT_TRUE(log.has("do_Hosts: " + path + "(18): Invalid hostname nohost in section host. Ignoring host"));
    EXPECT_TRUE(log.has("do_Hosts: " + path + "(19): host <hostb> redefined, using previous definition"));

    // The map as written: 1.5 is no value, "others" a word, lic twice,
    // "!" one instance, an unknown resource refused.
    ASSERT_EQ(c->numSharedRes, 3);
    EXPECT_STREQ(c->sharedRes[0].resourceName, "lic");
    ASSERT_EQ(c->sharedRes[0].nInstances, 1);
    EXPECT_STREQ(c->sharedRes[0].instances[0].value, "3");
    EXPECT_EQ(words(c->sharedRes[0].instances[0].hostNames, c->sharedRes[0].instances[0].nHosts), "others");
    EXPECT_STREQ(c->sharedRes[1].resourceName, "lic");
    EXPECT_STREQ(c->sharedRes[1].instances[0].value, "2");
    EXPECT_STREQ(c->sharedRes[2].resourceName, "fs");
    ASSERT_EQ(c->sharedRes[2].nInstances, 1);
    // "!" has no '@' and so no value: the value is an empty string, not null, and the sign itself
    // is kept as the one host name.
    EXPECT_STREQ(c->sharedRes[2].instances[0].value, "");
    EXPECT_EQ(words(c->sharedRes[2].instances[0].hostNames, c->sharedRes[2].instances[0].nHosts), "!");
    EXPECT_TRUE(log.has("doResourceMap: " + path + "(26): Resource name <nofs> is  not defined; ignoring line"));
}

// A null file name, null information and a file that cannot be opened each give null, set kzerrno
// to 80 and log their own message, so the log is what tells them apart.
TEST_F(ReadConf, ClusterFileCallFailures)
{
    struct Case {
        const char *file;
        kzInfo *info;
        std::string logged;
    } cases[] = {
        {nullptr, &kzinfo, "kz_readcluster: filename is NULL"},
        {"/x", nullptr, "kz_readcluster: QMX information is NULL"},
        {"/nonexistent/c", &kzinfo, "kz_readcluster: fopen(/nonexistent/c) failed."},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(kz_readcluster(c.file, c.info), nullptr);
        EXPECT_EQ(kzerrno, 80);
        EXPECT_TRUE(log.has(c.logged)) << log.raw;
    }
    // A file without hosts still gives the record.
    LogCapture log;
    std::string path = write("empty", "# nothing\n");
    // Having no hosts is logged but is not a failure: the caller still gets a record and must
    // check the host count itself.
    EXPECT_NE(kz_readcluster(path.c_str(), &kzinfo), nullptr);
    EXPECT_TRUE(log.has("kz_readcluster: " + path + "(1): No hosts configured."));
}

// A side with two colons is day:hour:minute, one colon is hour:minute, and a bare number is an
// hour. Both sides must give a day or neither. Hour 24, minute 60 and a window without '-' are
// refused, and the valid windows that remain are joined by one blank.
TEST_F(ReadConf, RunWindows)
{
    struct Case {
        const char *windows;
        const char *kept;   // null: none valid
    } cases[] = {
        {"8-17", "8-17"},
        {"8:30-17", "8:30-17"},
        {"5:8:30-5:17:00", "5:8:30-5:17:00"},
        {"0:8:00-1:9:00", "0:8:00-1:9:00"},
        {"0:8-17", "0:8-17"},   // one ":" separates hour and minute
        {"1:8-17", "1:8-17"},   // hour 1 minute 8 to 17: no day on either side
        {"1:8:00-17", nullptr},
        {"24-8", nullptr},
        {"8:60-9", nullptr},
        {"8:00-9:00  bad  10-11", "8:00-9:00 10-11"},
        {"8", nullptr},
    };
    for (const Case &c : cases) {
        // parsewindow takes a char pointer that is not const, so each case is copied out of its
        // literal first.
        std::string text = c.windows;
        int line = 7;
        char *kept = parsewindow(text.data(), "f", &line, "Host");
        // Null on either side becomes "(none)", because a std::string must not be built from a
        // null pointer.
        EXPECT_EQ(kept ? std::string(kept) : "(none)", c.kept ? c.kept : "(none)") << c.windows;
        // The result belongs to the caller. It may be null here, which free accepts.
        free(kept);
    }
}

// Each listed cluster's file is searched in turn for the local host. alpha lists just hostb, so
// the search goes on to beta.
TEST_F(ReadConf, MyClusterName)
{
    ASSERT_NE(shared(std::string(kTypes) + kModels + resources("") + kClusters), nullptr);
    std::string me = testutil::hostName();
    write("qmx.cluster.alpha", "Begin Host\nHOSTNAME model type RESOURCES\nhostb PC LINUX ()\nEnd Host\n");
    write("qmx.cluster.beta", "Begin Host\nHOSTNAME model type RESOURCES\n" + me + " PC LINUX ()\nEnd Host\n");
    char *names[] = {const_cast<char *>("alpha"), const_cast<char *>("beta"), const_cast<char *>("gamma"),
                     const_cast<char *>("../x")};
    // This compares pointers, not text: the result is the caller's own array entry, so it lives as
    // long as that array's strings do and is not to be freed.
    EXPECT_EQ(getmyclustername(names, 4, &kzinfo), names[1]);
    // The gamma file is never opened: beta lists the host.
    LogCapture log;
    // Starting at gamma leaves no usable file: gamma's is absent and "../x" yields no match. A
    // missing file is logged and passed over, and null comes after the last name.
    EXPECT_EQ(getmyclustername(names + 2, 2, &kzinfo), nullptr);
    EXPECT_TRUE(log.has("getmyclustername: Can't open file <" + dir.file("qmx.cluster.gamma") + ">, ignored."));
    EXPECT_TRUE(log.has("getmyclustername: unable to find the cluster file containing local host " + me)) << log.raw;
}

// The host name field holds 255 characters: a name of 255 is taken, one
// of 256 refused before any look-up.
TEST_F(ReadConf, HostNameLength)
{
    ASSERT_NE(shared(std::string(kTypes) + kModels + resources("") + kClusters), nullptr);
    std::string name255(255, 'a'), name256(256, 'b');
    // Both names are in the hosts file, so the long one cannot be dropped for failing to resolve;
    // its length is the one reason left.
    testutil::writeFile(dir.file("hosts"), "127.0.0.31 " + name255 + "\n127.0.0.32 " + name256 + "\n");
    kzResetHostCache();
    LogCapture log;
    std::string path = write("qmx.cluster.alpha", "Begin Host\nHOSTNAME model type RESOURCES\n" + name255 +
                                                      " PC LINUX ()\n" + name256 + " PC LINUX ()\nEnd Host\n");
    clusterFileInfo *c = kz_readcluster(path.c_str(), &kzinfo);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->numHosts, 1) << log.raw;
    EXPECT_EQ(std::string(c->hosts[0].hostName), name255);
    // The section header and the column row come first, so the name of 255 is at row 3 and the
    // refused one at row 4.
    EXPECT_TRUE(log.has("do_Hosts: " + path + "(4): too long host name, ignored."));
}
