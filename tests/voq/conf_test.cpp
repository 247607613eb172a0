// The cluster model as the readers build it, in the test process: the
// resource table after finishing, host numbering, cluster status words and
// classes, shared resources, parameters, administrators, the checksum, the
// retrying open and the look-ups by address.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/misc.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// Stands in for the end of the process. A fatal path in the code under test unwinds to the test as
// this exception, where EXPECT_THROW can catch it; the text is the name of the caller that wanted
// to exit.
struct FatalExit : std::runtime_error {
    explicit FatalExit(const char *who) : std::runtime_error(who) {}
};

// Goes into voqExitHook. It has to leave by the throw: a plain return would let the code under
// test run on past a point where it expects the process to be gone.
[[noreturn]] void throwOnExit(const char *callerName)
{
    throw FatalExit(callerName);
}

// Every log line gets its own repeat window.
time_t fakeNow = 1000000;
// A clock that moves by 1000 seconds per call: starting from 1000000, the first call gives 1001000
// and the second 1002000. Like time(), it accepts a null pointer and then just returns the value.
time_t advancingTime(time_t *out)
{
    fakeNow += 1000;
    if (out)
        *out = fakeNow;
    return fakeNow;
}

// A fake user and group database.
struct FakeUser {
    // The records handed out by fillPw point into this string, so the entry has to stay in place
    // while such a record is in use.
    std::string name;
    uid_t uid;
    gid_t gid;
};
// Searched from the front by name or by uid. SetUp assigns the list afresh, so an entry that one
// test appends does not reach the next.
std::vector<FakeUser> fakeUsers;
// Group name to member names, in the order in which the members are handed out. The Administrators
// test relies on that order for bob before carol.
std::map<std::string, std::vector<std::string>> fakeGroups;
// One record shared by both user look-ups, as with the C library's own static buffer: a second
// look-up overwrites what the first returned.
struct passwd fakePw;
struct group fakeGr;
// Backing store for gr_mem. It sits at file scope because the returned group still points into it
// after the look-up has returned.
std::vector<char *> fakeMembers;

// Shared tail of the two user look-ups. It copies the numbers but only borrows the name; the
// const_cast is needed because pw_name is a plain char pointer.
struct passwd *fillPw(const FakeUser &u)
{
    // Clears what the previous look-up left, so fields not set below read as null or zero.
    fakePw = {};
    fakePw.pw_name = const_cast<char *>(u.name.c_str());
    fakePw.pw_uid = u.uid;
    fakePw.pw_gid = u.gid;
    return &fakePw;
}

// First match wins. A missing name gives null, which is how getpwnam reports an unknown user, and
// which "nobody" in the Administrators test depends on.
struct passwd *fakeGetpwnam(const char *name)
{
    for (const FakeUser &u : fakeUsers)
        if (u.name == name)
            return fillPw(u);
    return nullptr;
}

// The way back from a uid to a name. The "debug level" case needs it, since there the
// administrator is found from the uid of the running process.
struct passwd *fakeGetpwuid(uid_t uid)
{
    for (const FakeUser &u : fakeUsers)
        if (u.uid == uid)
            return fillPw(u);
    return nullptr;
}

// Builds the shared group record from the map entry; a further look-up invalidates the previous
// result, including its member array.
struct group *fakeGetgrnam(const char *name)
{
    auto it = fakeGroups.find(name);
    if (it == fakeGroups.end())
        return nullptr;
    // Without this the members of the group looked up before would stay in front of the new ones.
    fakeMembers.clear();
    for (const std::string &m : it->second)
        fakeMembers.push_back(const_cast<char *>(m.c_str()));
    // gr_mem has no count; readers stop at the null pointer, also when the group has no members.
    fakeMembers.push_back(nullptr);
    fakeGr = {};
    fakeGr.gr_name = const_cast<char *>(it->first.c_str());
    // Taken after the last push_back, because growing the vector may move its array.
    fakeGr.gr_mem = fakeMembers.data();
    return &fakeGr;
}

// Six lines long. The order gives the type numbers that tests use as bits and positions: LINUX 0,
// SOLARIS 1, HPUX 2.
const char kTypes[] = "Begin HostType\nTYPENAME\nLINUX\nSOLARIS\nHPUX\nEnd HostType\n";
// Five lines long; PC is model 0 and FAST model 1. Adding a line here or to kTypes shifts the line
// numbers expected in log messages about qmx.shared.
const char kModels[] = "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n";
// Names the cluster without a SERVERS column. The name has to agree with the default file name
// suffix in writeCluster.
const char kClusters[] = "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n";

std::string resources(const std::string &rows)
{
    return "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE DESCRIPTION\n" + rows + "End Resource\n";
}

// The model built in this process from files of a scratch directory, with
// this machine's host name as the local host.
class ConfTest : public ::testing::Test {
protected:
    // A member, so that the directory belongs to one test: googletest builds a new fixture object
    // per test.
    TempDir dir;
    // The tests put the real host name into the hosts file and the cluster file, since the code
    // finds its own entry in the model by that name.
    std::string local = hostName();

    // Order matters here: the state is reset first, then the hooks go in, then the files and the
    // environment are set up, and resetAll comes last because it reads them.
    void SetUp() override
    {
        voqResetState();
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        kzSys.time = advancingTime;
        kz_openlog("conf_test", nullptr, 1, "LOG_DEBUG3");
        voqExitHook = throwOnExit;
        // Assigned in full rather than once at start-up, because the Administrators test may
        // append the invoking user.
        fakeUsers = {{"root", 0, 0}, {"alice", 1001, 100}, {"bob", 1002, 100}, {"carol", 1003, 100}};
        fakeGroups = {{"staff", {"bob", "carol"}}};
        kzUserDb.getpwnam = fakeGetpwnam;
        kzUserDb.getgrnam = fakeGetgrnam;
        kzUserDb.getpwuid = fakeGetpwuid;
        writeHosts("");
        // Both directories point to the scratch directory, so qmx.shared and the qmx.cluster files
        // written by the tests are the ones that are read.
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n");
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        // With this set, names and addresses are resolved from the scratch hosts file.
        // SendersByAddress removes it for a while to get its own kzResolver functions called.
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        resetAll();
    }

    // The environment outlives the fixture, so the variable that names this test's directory is
    // taken out again.
    void TearDown() override
    {
        voqResetState();
        unsetenv("QMX_ENVDIR");
    }

    // Brings the process back to the point before any file was read, with the hooks left as they
    // are. Tests call it to build a second model or to make a rewritten qmx.conf take effect.
    void resetAll()
    {
        voqResetConf();
        // The parameter table ends with an entry without a name. The old values are freed and set
        // to null so that a parameter set by an earlier qmx.conf does not survive into a file that
        // leaves it out.
        for (int i = 0; voqParams[i].name; i++) {
            free(voqParams[i].value);
            voqParams[i].value = nullptr;
        }
        kzResetEnv();
        kzResetHostCache();
        // ASSERT_EQ returns from this function alone. The failure is recorded, but a test that
        // called resetAll in its body goes on.
        ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        // Cleared after the environment is read, so a later -2 can only stem from what the test
        // itself reads.
        voq_CheckError = 0;
    }

    // The local host at 127.0.0.11 and hosts b, c, d, e after it.
    void writeHosts(const std::string &extra)
    {
        writeFile(dir.file("hosts"), "127.0.0.11 " + local +
                                         "\n127.0.0.12 hostb\n127.0.0.13 hostc\n127.0.0.14 hostd\n"
                                         "127.0.0.15 hoste\n" + extra);
    }

    void writeShared(const std::string &text) { writeFile(dir.file("qmx.shared"), text); }
    // The cluster name is the last part of the file name. A name other than alpha describes a
    // cluster that the model does not take as its own.
    void writeCluster(const std::string &text, const std::string &name = "alpha")
    {
        writeFile(dir.file("qmx.cluster." + name), text);
    }

    // The start-up steps that build the model.
    void readSharedFile()
    {
        // Comes before readShared because the rows of qmx.shared may redefine built-in indices,
        // which must be in place by then.
        initBuiltinIndexParams();
        ASSERT_EQ(readShared(), 0);
        // The finishing step: after it the table has its final order and shortInfo is filled.
        // Positions in the table should not be kept across this call.
        reCheckRes();
    }
    // Builds the whole model for the local cluster. checkMode goes straight to readCluster: with 0
    // a fatal configuration leaves through the exit hook, with 1 it is reported and the reading
    // goes on, as FatalExitsAndCheckingMode shows.
    void readAll(int checkMode = 0)
    {
        readSharedFile();
        // Has to follow the shared file, which declares the clusters, and precede readCluster,
        // which reads the file of the cluster chosen here.
        setMyClusterName();
        ASSERT_EQ(readCluster(checkMode), 0);
        ASSERT_EQ(reCheckClass(), 0);
    }

    std::vector<std::string> tableNames()
    {
        std::vector<std::string> out;
        for (int i = 0; i < allInfo.nRes; i++)
            out.push_back(allInfo.resTable[i].name);
        return out;
    }
    std::vector<std::string> shortNames()
    {
        // The braces pick the constructor that takes a pair of iterators, because a pointer to
        // char pointers does not convert to std::string. With nRes 0 the result is empty.
        return {shortInfo.resName, shortInfo.resName + shortInfo.nRes};
    }
    // Looks up a row by name. For an unknown name it records a failure and returns row 0, so the
    // test carries on instead of indexing the table with a negative number.
    const resourceItem &row(const char *name)
    {
        int r = resNameDefined(name);
        EXPECT_GE(r, 0) << name;
        return allInfo.resTable[r >= 0 ? r : 0];
    }
    // Bit maps are arrays of 32-bit words with the lowest bit first: k = 35 is bit 3 of word 1.
    static bool bit(const int *words, int k) { return words[k / 32] & (1 << (k % 32)); }
    hostNode *host(const std::string &name) { return findHost(name.c_str()); }
    std::string file(const std::string &name) { return dir.file(name); }
};

std::string hostSection(const std::string &header, const std::string &rows)
{
    return "Begin Host\n" + header + "\n" + rows + "End Host\n";
}

}  // namespace

// Looks at the table twice: as initResTable leaves it, and after a qmx.shared without resource
// rows has gone through the finishing step.
TEST_F(ConfTest, BuiltInTableAloneAndFinished)
{
    initResTable();
    EXPECT_EQ(allInfo.nRes, 23);
    EXPECT_EQ(allInfo.numIndx, 11);
    EXPECT_EQ(allInfo.numUserIndx, 0);
    EXPECT_STREQ(allInfo.resTable[3].description, "1-minute CPU utilization (0.0 to 1.0)");
    // Before finishing, the single Boolean row sits at 21, among the Strings. Finishing puts
    // Booleans ahead of Strings, so the name list below has a different order at its end.
    for (int i = 0; i < 23; i++)
        EXPECT_EQ(allInfo.resTable[i].valueType == RESOURCE_TYPE_BOOLEAN, i == 21) << i;

    writeShared(std::string(kTypes) + kModels + resources("") + kClusters);
    readSharedFile();
    // The finished order: 11 load indices, then the 7 static numerics from ncpus to rexpri, then
    // the Boolean server, then the Strings.
    EXPECT_EQ(tableNames(), (std::vector<std::string>{"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp",
                                                      "swp", "mem", "ncpus", "ndisks", "maxmem", "maxswp", "maxtmp",
                                                      "cpuf", "rexpri", "server", "type", "model", "status",
                                                      "hname"}));
    EXPECT_EQ(allInfo.numIndx, 11);
    // The built-in rows do not enter shortInfo; it lists resources added by the configuration.
    EXPECT_EQ(shortInfo.nRes, 0);
    EXPECT_EQ(shortInfo.nTypes, 3);
    EXPECT_EQ(shortInfo.nModels, 2);
    EXPECT_STREQ(shortInfo.hostModels[1], "FAST");
    EXPECT_FLOAT_EQ(shortInfo.cpuFactor[1], 2.5f);
}

// One row of each kind goes in, deliberately out of order, so that the grouping by kind and the
// order within a group both show.
TEST_F(ConfTest, FinishedTableOrderIndicesAndShortInfo)
{
    writeShared(std::string(kTypes) + kModels +
                resources("sname String - - - (a string)\n"
                          "bool1 Boolean - - - -\n"
                          "load1 Numeric 30 N Y (user index)\n"
                          "bool2 - - - - -\n"
                          "dstr String 60 Y - (dynamic string)\n"
                          "stat1 Numeric - Y N (static numeric)\n") +
                "Begin NewIndex\nINTERVAL INCREASING DESCRIPTION NAME\n15 y (new index) load2\nEnd NewIndex\n" +
                kClusters);
    writeCluster(hostSection("HOSTNAME MODEL TYPE RESOURCES", local + " PC LINUX ()\n"));
    LogCapture log;
    readSharedFile();
    EXPECT_TRUE(log.has("doresources(): " + file("qmx.shared") +
                        "(18): INCREASING <Y> is not used by the resource <dstr> with type <STRING>; ignoring "
                        "INCREASING"));
    // A value that is merely ignored does not count as a configuration error, unlike a refused
    // row.
    EXPECT_EQ(voq_CheckError, 0) << log.raw;

    std::vector<std::string> names = tableNames();
    // User indices follow the 11 built-in ones: load1 from the Resource section first, load2 from
    // the later NewIndex section next.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 13),
              (std::vector<std::string>{"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem",
                                        "load1", "load2"}));
    EXPECT_EQ(allInfo.numIndx, 13);
    EXPECT_EQ(allInfo.numUserIndx, 2);
    EXPECT_STREQ(li[11].name, "load1");
    EXPECT_EQ(li[11].increasing, 0);
    EXPECT_STREQ(li[12].name, "load2");
    EXPECT_EQ(li[12].increasing, 1);
    // Static numeric rows after the indices, then Booleans, then Strings.
    EXPECT_EQ(resNameDefined("stat1"), 13 + 7);
    // bool2 is written after sname in the file, so this holds only through the sorting by kind.
    EXPECT_LT(resNameDefined("bool2"), resNameDefined("sname"));

    const resourceItem &load1 = row("load1");
    // The interval of 30 makes the row dynamic, and the Y in the RELEASE column adds the release
    // flag.
    EXPECT_EQ(load1.flags, RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL | RESOURCE_FLAG_RELEASE);
    EXPECT_EQ(load1.orderType, RESOURCE_ORDER_DECREASING);
    EXPECT_EQ(load1.interval, 30);
    // Without an interval the row stays static, and the N in the RELEASE column keeps the release
    // flag off.
    EXPECT_EQ(row("stat1").flags, RESOURCE_FLAG_GLOBAL);
    // A "-" in the TYPE column stands for Boolean.
    EXPECT_EQ(row("bool2").valueType, RESOURCE_TYPE_BOOLEAN);
    EXPECT_EQ(row("dstr").flags, RESOURCE_FLAG_GLOBAL | RESOURCE_FLAG_DYNAMIC);
    // Confirms that the ignored Y of INCREASING left no trace in the row.
    EXPECT_EQ(row("dstr").orderType, RESOURCE_ORDER_NONE);
    // No release flag here: the NewIndex section has no RELEASE column in this file.
    EXPECT_EQ(row("load2").flags, RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL);

    // Booleans before Strings; a dynamic String is taken, indices and
    // static numerics are not.
    EXPECT_EQ(shortNames(), (std::vector<std::string>{"bool1", "bool2", "sname", "dstr"}));
    // The bits go by position in shortInfo, not in the full table: 0 and 1 are the Booleans, 2 and
    // 3 the Strings sname and dstr.
    EXPECT_FALSE(bit(shortInfo.stringResBitMaps, 0));
    EXPECT_FALSE(bit(shortInfo.stringResBitMaps, 1));
    EXPECT_TRUE(bit(shortInfo.stringResBitMaps, 2));
    EXPECT_TRUE(bit(shortInfo.stringResBitMaps, 3));
    // Numeric names enter shortInfo when they are shared between hosts, and this configuration
    // shares none.
    EXPECT_EQ(shortInfo.numericResBitMaps[0], 0);
    EXPECT_EQ(defaultRunEvoq, 1);
}

// One row per reason for refusal, mixed with rows just inside the limits. The numbers beside the
// rows are their lines in qmx.shared, so a new row belongs at the end or the expected messages
// have to move too.
TEST_F(ConfTest, ResourceRowsRefusedAndAccepted)
{
    // The two sides of the length limit: a Resource row takes 38 characters and refuses 39, while
    // NewIndex still takes 39.
    std::string name38(38, 'a'), name39(39, 'b');
    writeShared(std::string(kTypes) + kModels +
                resources("r15s Numeric - Y - -\n"             // 14: loses the built-in flag
                          "r1m Numeric - N - -\n"              // 15: other order
                          "ncpus Numeric - N - -\n"            // 16: not an index
                          "num1 Numeric - - - -\n"             // 17: no INCREASING
                          "num2 Numeric 0 Y - -\n"             // 18: interval 0
                          "str1 String - - Y -\n"              // 19: RELEASE on a String
                          "num3 Numeric - Y x -\n"             // 20: RELEASE x
                          "1abc Boolean - - - -\n"             // 21: digit
                          "a.b Boolean - - - -\n"              // 22: illegal character
                          "bad Float - - - -\n"                // 23: unknown type
                          + name38 + " Boolean - - - -\n"      // 24: accepted
                          + name39 + " Boolean - - - -\n"      // 25: too long
                          "ext ! - - - -\n"                     // 26: plug-in default
                          "min String - - - -\n"                // 27: a command, not a function
                          "max Numeric - Y - -\n"               // 28: a function of Tcl's own
                          "expr String - - - -\n") +           // 29: the evaluator's command
                "Begin NewIndex\nINTERVAL INCREASING DESCRIPTION NAME\n10 y - " +
                name39 + "\nEnd NewIndex\n" + kClusters);
    LogCapture log;
    readSharedFile();
    std::string f = file("qmx.shared");
    const char *expected[] = {
        "(15): Built-in resource r1m can't be overrided with different type or increasing. Ignoring line",
        "(16): Resource name ncpus reserved or previously defined. Ignoring line",
        "(17): No INCREASING specified for a numeric resource <num1>; ignoring resource <num1> in section resource",
        "(18): INTERVAL <0> for resource <num2> should be a integer greater than 0; ignoring resource <num2> in "
        "section resource",
        "(21): Resource name <1abc> begun with a digit is illegal; ignored",
        "(22): illegal character (one of .!-=+*/[]@:&|{}'`\"): in resource name:a.b, section resource, ignoring "
        "line",
        "(23): resource type <Float> for resource <bad> is not valid; ignoring resource <bad> in section resource",
    };
    for (const char *e : expected)
        EXPECT_TRUE(log.has("doresources(): " + f + e)) << e;
    // This message and the next begin with "doresources:" without parentheses or a blank, so they
    // cannot go into the table above.
    EXPECT_TRUE(log.has("doresources:" + f +
                        "(19): RELEASE cannot be defined for resource <str1> which isn't a numeric resource; "
                        "ignoring resource <str1> in section resource"));
    EXPECT_TRUE(log.has("doresources:" + f +
                        "(20): RELEASE defined for resource <num3> should be 'Y', 'y', 'N' or 'n' not <x>; "
                        "ignoring resource <num3> in section resource"));
    EXPECT_TRUE(log.has("doresources(): " + f + "(25): Resource name " + name39 +
                        " too long in section resource. Should be less than 39 characters. Ignoring line"));
    // The "!" type asks for an external definition. None is found here, so the row is kept with
    // default values instead of being refused.
    EXPECT_TRUE(log.has("setExtResourcesDefDefault(): Fail to get external resource ext definition, set to default"));
    for (const char *e : {"(28): Resource name <max>", "(29): Resource name <expr>"})
        EXPECT_TRUE(log.has("doresources(): " + f + e + " cannot be used in a resource requirement; ignored")) << e;
    EXPECT_FALSE(log.has("Resource name <min> cannot be used"));
    EXPECT_EQ(voq_CheckError, -2);

    // Same type and same order as the built-in row, so the redefinition is taken and the built-in
    // flag goes.
    EXPECT_EQ(row("r15s").flags, RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL);
    // The refused redefinition leaves r1m as it was, with its built-in flag.
    EXPECT_EQ(row("r1m").flags, RESOURCE_FLAG_BUILTIN | RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL);
    EXPECT_GE(resNameDefined(name38.c_str()), 0);
    EXPECT_EQ(row("min").valueType, RESOURCE_TYPE_STRING);
    // These rows were refused entirely; resNameDefined gives a negative number for an unknown
    // name.
    for (const char *refused : {"num1", "num2", "str1", "num3", "1abc", "a.b", "bad", "max", "expr"})
        EXPECT_LT(resNameDefined(refused), 0) << refused;
    const resourceItem &ext = row("ext");
    EXPECT_EQ(ext.valueType, RESOURCE_TYPE_STRING);
    EXPECT_EQ(ext.flags, RESOURCE_FLAG_GLOBAL | RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_PLUGIN);
    EXPECT_EQ(ext.interval, 60);
    EXPECT_STREQ(ext.description, "Fail to get external defined value, set to default");
    // 39 characters fit a NewIndex name.
    EXPECT_EQ(resNameDefined(name39.c_str()), 11);
}

TEST_F(ConfTest, TypesAndModelsAcrossSections)
{
    writeShared(std::string(kTypes) + "Begin HostType\nTYPENAME\nAIX\nLINUX\n9x\nEnd HostType\n" +
                "Begin HostModel\nMODELNAME CPUFACTOR\nPC 2.0\nPC 3.0\nSLOW 0\nEnd HostModel\n" + resources("") +
                kClusters);
    LogCapture log;
    readSharedFile();
    // Three types from kTypes plus AIX. The repeated LINUX and the refused 9x use no number, so
    // AIX gets 3.
    EXPECT_EQ(allInfo.nTypes, 4);
    EXPECT_STREQ(allInfo.hostTypes[3], "AIX");
    EXPECT_TRUE(log.has("addHostType(): host type LINUX multiply defined"));
    EXPECT_TRUE(log.has("dotypelist(): " + file("qmx.shared") +
                        "(11): Type name <9x> begun with a digit is illegal; ignored"));
    EXPECT_TRUE(log.has("dohostmodel(): " + file("qmx.shared") + "(17): Bad cpuFactor for host model SLOW, ignoring line"));
    // One model: the second PC row adds none, and SLOW is refused for its factor of 0.
    EXPECT_EQ(allInfo.nModels, 1);
    // The array keeps the factor of the first PC row, while the hash entry checked below holds the
    // one from the second row, 3.0.
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[0], 2.0f);
    hashEntry *e = h_getEnt_(&hostModelTbl, "PC");
    ASSERT_NE(e, nullptr);
    EXPECT_FLOAT_EQ(*static_cast<float *>(e->data), 3.0f);
}

// Eight host rows of which five count. The others check that a refused or repeated row does not
// disturb the numbering.
TEST_F(ConfTest, HostNumbersListsAndThresholds)
{
    writeShared(std::string(kTypes) + kModels + resources("fs Boolean - - - -\nrx String - - - -\n") + kClusters);
    // The column heads are written in mixed case on purpose. A "-" leaves a threshold unset, and
    // the "!" before rx marks a dedicated resource.
    writeCluster(hostSection("HOSTNAME model TYPE server RESOURCES r1m ut it",
                             local + " PC LINUX 1 (fs !rx) 3.5 70% -\n"
                                     "hostb PC LINUX 0 () - - -\n"
                                     "hostc FAST SOLARIS 1 () - 1 5\n"
                                     "hostd PC LINUX 0 (fs) - 0.5 -\n"
                                     "hoste PC HPUX 1 () - - -\n"
                                     "HOSTC PC LINUX 1 () - - -\n"     // redefined: no number used
                                     "nosuch PC LINUX 1 () - - -\n"    // refused
                                     "hostb PC BSD 1 () - - -\n"));     // redefinition wins over the type
    LogCapture log;
    readAll();
    // Servers and clients are counted apart: the local host, hostc and hoste against hostb and
    // hostd.
    EXPECT_EQ(myClusterPtr->numServers, 3);
    EXPECT_EQ(myClusterPtr->numClients, 2);
    std::vector<std::pair<std::string, int>> servers, clients;
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
        servers.push_back({h->hostName, h->hostNo});
    for (hostNode *h = myClusterPtr->clientList; h; h = h->next)
        clients.push_back({h->hostName, h->hostNo});
    // Each list numbers its hosts from 0 in file order. A host number is therefore unique within
    // its list only; hostc and hostd both have 1.
    EXPECT_EQ(servers, (std::vector<std::pair<std::string, int>>{{local, 0}, {"hostc", 1}, {"hoste", 2}}));
    EXPECT_EQ(clients, (std::vector<std::pair<std::string, int>>{{"hostb", 0}, {"hostd", 1}}));
    // Clients start with -1 and servers with 0, so the field also tells the two kinds apart.
    EXPECT_EQ(host("hostb")->hostInactivityCount, -1);
    EXPECT_EQ(host("hostc")->hostInactivityCount, 0);
    EXPECT_EQ(myHostPtr, host(local));
    // The host name is compared without regard to case, so HOSTC is taken as a second hostc and
    // the first definition stands.
    EXPECT_TRUE(log.has("addHost(): " + file("qmx.cluster.alpha") + "(8): host <HOSTC> redefined, using previous definition"));
    EXPECT_TRUE(log.has("addHost(): " + file("qmx.cluster.alpha") +
                        "(9): Invalid hostname nosuch in section host. Ignoring host"));
    // A ut above 1 is read as a percentage: 70 becomes 0.7. The warning still quotes the value as
    // written.
    EXPECT_TRUE(log.has("dohosts(): " + file("qmx.cluster.alpha") +
                        "(3): value for threshold ut <70.00> is greater than 1, assumming < 70.0%>"));

    hostNode *me = host(local);
    EXPECT_FLOAT_EQ(me->busyThreshold[1], 3.5f);
    EXPECT_FLOAT_EQ(me->busyThreshold[3], 0.7f);
    // An unset threshold lies where the load cannot reach it: plus UNSET_LOAD for an increasing
    // index such as r15s, minus UNSET_LOAD for a decreasing one such as it or mem.
    EXPECT_FLOAT_EQ(me->busyThreshold[0], UNSET_LOAD);
    EXPECT_FLOAT_EQ(me->busyThreshold[7], -UNSET_LOAD);
    EXPECT_FLOAT_EQ(me->busyThreshold[10], -UNSET_LOAD);
    // The border of the percentage rule: exactly 1 is not above 1, so it stays 1.0 and is not
    // turned into 0.01.
    EXPECT_FLOAT_EQ(host("hostc")->busyThreshold[3], 1.0f);
    EXPECT_FLOAT_EQ(host("hostc")->busyThreshold[7], 5.0f);
    EXPECT_FLOAT_EQ(host("hostd")->busyThreshold[3], 0.5f);
    // fs is bit 0, rx bit 1 (dedicated).
    EXPECT_EQ(me->resClass, 3u);
    // Only rx carries the "!", so only bit 1 is set here, while resClass holds both bits.
    EXPECT_EQ(me->dedicatedResClass, 2u);
    EXPECT_EQ(me->windows, noRunWindows);
    // The local host is available from the start; the others are not.
    EXPECT_EQ(me->status[0], 0);
    EXPECT_EQ(host("hostc")->status[0], HOST_STAT_UNAVAIL);
    EXPECT_EQ(host("hostc")->use, -1);
    EXPECT_FLOAT_EQ(host("hostc")->load[0], UNSET_LOAD);

    // The refused row changed the cluster's checksum by its first letter.
    uint16_t fileSum = 0;
    ASSERT_EQ(configCheckSum(file("qmx.cluster.alpha").c_str(), &fileSum), 0);
    // The cast wraps the sum to 16 bits, the width of the stored checksum. Without it a file sum
    // close to 65535 would make the comparison fail.
    EXPECT_EQ(myClusterPtr->checkSum, (uint16_t)(fileSum + 'n'));
    EXPECT_EQ(voq_CheckError, -2);
}

TEST_F(ConfTest, AbsentThresholdsFollowTheIndexOrder)
{
    // it becomes increasing, r15s decreasing: a host without thresholds
    // must not be busy on either.
    writeShared(std::string(kTypes) + kModels + resources("") +
                "Begin NewIndex\nINTERVAL INCREASING DESCRIPTION NAME\n30 y (idle) it\n5 n (queue) r15s\n"
                "60 y (swap) swp\n20 n (user) load1\nEnd NewIndex\n" + kClusters);
    // No threshold columns at all, so the values below come purely from the defaults.
    writeCluster(hostSection("HOSTNAME MODEL TYPE RESOURCES", local + " PC LINUX ()\n"));
    readAll();
    hostNode *me = host(local);
    // The signs for it and r15s are the opposite of those in HostNumbersListsAndThresholds, where
    // both kept their built-in order.
    EXPECT_FLOAT_EQ(me->busyThreshold[7], UNSET_LOAD);
    EXPECT_FLOAT_EQ(me->busyThreshold[0], -UNSET_LOAD);
    // r1m is not redefined and serves as the control: it keeps the increasing default.
    EXPECT_FLOAT_EQ(me->busyThreshold[1], UNSET_LOAD);
    EXPECT_FLOAT_EQ(me->busyThreshold[11], -UNSET_LOAD);
    // Redefining a built-in index drops its built-in flag but not its position, which is still 7.
    EXPECT_EQ(row("it").flags, RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL);
    EXPECT_EQ(row("it").interval, 30);
    // li follows the new orders, also for swp whose li row is named SMP.
    EXPECT_EQ(li[7].increasing, 1);
    EXPECT_EQ(li[0].increasing, 0);
    EXPECT_EQ(li[9].increasing, 1);
    // Three of the four NewIndex rows reuse existing positions; load1 alone adds one, 11 + 1.
    EXPECT_EQ(allInfo.numIndx, 12);
}

// The shared file declares the clusters, and the RemoteClusters section of the local cluster file
// then adjusts them. The test covers refusals in both places.
TEST_F(ConfTest, ClusterStatusWordsAndRemoteClusters)
{
    // farb and farc need addresses, because a cluster server whose name does not resolve is
    // dropped.
    writeHosts("127.0.0.21 farb\n127.0.0.22 farc\n");
    writeShared(std::string(kTypes) + kModels + resources("") +
                "Begin Cluster\nCLUSTERNAME SERVERS\nalpha -\nbeta (farb)\ngamma (farc nosuch)\ndelta (nosuch)\n"
                "alpha (farb)\nEnd Cluster\n");
    writeCluster(hostSection("HOSTNAME MODEL TYPE RESOURCES", local + " PC LINUX ()\n") +
                 "Begin RemoteClusters\nCLUSTERNAME EQUIV CACHE_INTERVAL RECV_FROM\n"
                 "beta Y -5 N\nGamma - - -\nEnd RemoteClusters\n");
    LogCapture log;
    readAll();
    clusterNode *alpha = findCluster(targetClusterList, "alpha");
    clusterNode *beta = findCluster(targetClusterList, "beta");
    clusterNode *gamma = findCluster(targetClusterList, "gamma");
    ASSERT_TRUE(alpha && beta && gamma);
    // Its one server does not resolve, and a remote cluster without servers is not kept.
    EXPECT_EQ(findCluster(targetClusterList, "delta"), nullptr);
    // Unlike host names, cluster names are compared with their case. This is also why the Gamma
    // row is refused.
    EXPECT_EQ(findCluster(targetClusterList, "ALPHA"), nullptr);
    EXPECT_EQ(alpha, myClusterPtr);
    // Newest first; delta's number is used up.
    EXPECT_EQ(targetClusterList, gamma);
    EXPECT_EQ(alpha->clusterNo, 0);
    EXPECT_EQ(beta->clusterNo, 1);
    EXPECT_EQ(gamma->clusterNo, 2);
    EXPECT_EQ(alpha->status, 0x0c090001u);
    // The beta row sets EQUIV through its Y, and its N takes RECV_FROM away.
    EXPECT_EQ(beta->status, (uint32_t)(CLUS_STAT_UNAVAIL | CLUS_STAT_CONFIGURED | CLUS_STAT_EQUIV | CLUS_STAT_SEND_TO));
    // The -5 in the row is not usable as an interval; the default of 60 stays.
    EXPECT_EQ(beta->cacheInterval, 60);
    // Its row was refused for the capital letter, so gamma keeps the defaults: it may be received
    // from, and it is not marked as configured.
    EXPECT_EQ(gamma->status, (uint32_t)(CLUS_STAT_UNAVAIL | CLUS_STAT_RECV_FROM | CLUS_STAT_SEND_TO));
    // alpha gives "-" for its servers and gets the address of the local host. The duplicate row
    // with farb has no effect.
    EXPECT_EQ(alpha->serverAddrs[0], inet_addr("127.0.0.11"));
    EXPECT_EQ(gamma->serverAddrs[0], inet_addr("127.0.0.22"));
    // The unresolved nosuch takes no slot; the address after the last one is 0.
    EXPECT_EQ(gamma->serverAddrs[1], 0u);
    EXPECT_TRUE(log.has("Invalid host nosuch for cluster gamma, ignoring"));
    EXPECT_TRUE(log.has("addCluster(): No server hosts found for cluster delta, ignoring cluster"));
    EXPECT_TRUE(log.has("doclist(): Ignoring cluster delta"));
    EXPECT_TRUE(log.has("addCluster(): Ignoring duplicate cluster alpha"));
    EXPECT_TRUE(log.has("doclusters(): " + file("qmx.cluster.alpha") + "(8): Invalid cluster name Gamma, ignoring"));
    // Being listed as a server of beta does not make farb a host of beta for this look-up. A
    // cluster's own name, by contrast, is accepted in place of a host name.
    EXPECT_EQ(findClusterOfHost("farb"), nullptr);
    EXPECT_EQ(findClusterOfHost("alpha"), alpha);
    EXPECT_EQ(findClusterOfHost(local.c_str()), alpha);
}

// 34 clusters for 32 places: c0 to c31 are taken, c32 is the first to be refused and c33 follows.
TEST_F(ConfTest, AtMost32Clusters)
{
    std::string rows;
    for (int i = 0; i < 34; i++)
        rows += "c" + std::to_string(i) + " (" + local + ")\n";
    writeShared(std::string(kTypes) + kModels + resources("") + "Begin Cluster\nCLUSTERNAME SERVERS\n" + rows +
                "End Cluster\n");
    LogCapture log;
    // Calls the two reading steps directly and leaves out reCheckRes, as the cluster list is
    // complete without the finished resource table.
    initBuiltinIndexParams();
    ASSERT_EQ(readShared(), 0);
    int n = 0;
    for (clusterNode *c = targetClusterList; c; c = c->next) {
        EXPECT_LT(c->clusterNo, 32);
        n++;
    }
    EXPECT_EQ(n, 32);
    EXPECT_TRUE(log.has("addCluster(): Cluster c32 ignored: at most 32 clusters can be configured"));
    EXPECT_TRUE(log.has("doclist(): Ignoring cluster c33"));
    EXPECT_EQ(voq_CheckError, -2);
}

// findClusterServers works from the file of the named cluster alone; no model is read in this
// test. The names h0 to h14 are not in the hosts file, so they are returned without having been
// resolved.
TEST_F(ConfTest, ClusterServersFromTheClusterFile)
{
    std::string rows;
    for (int i = 0; i < 15; i++)
        rows += "h" + std::to_string(i) + " PC LINUX ()\n";
    writeCluster("Begin Parameters\nEXINTERVAL=20\nEnd Parameters\n" +
                     hostSection("HOSTNAME MODEL TYPE RESOURCES", rows),
                 "far");
    resetAll();
    // The list stops after 11 of the 15 hosts, and a blank follows the last name too. The
    // Parameters section ahead of the host section is passed over.
    EXPECT_EQ(std::string(findClusterServers("far")), "h0 h1 h2 h3 h4 h5 h6 h7 h8 h9 h10 ");
    // A cluster without a file gives an empty string, not a null pointer, which std::string could
    // not take.
    EXPECT_EQ(std::string(findClusterServers("none")), "");
}

TEST_F(ConfTest, ClassesAndHostAttributes)
{
    writeShared(std::string(kTypes) + kModels + resources("fs Boolean - - - -\nrx Boolean - - - -\n") + kClusters);
    writeCluster(hostSection("HOSTNAME MODEL TYPE SERVER RESOURCES",
                             local + " PC LINUX 1 (fs)\nhostb FAST HPUX 1 ()\nhostc PC SOLARIS 0 (rx)\n"));
    readAll();
    EXPECT_EQ(myClusterPtr->numServers, 2);
    EXPECT_EQ(myClusterPtr->numClients, 1);
    // LINUX is bit 0, HPUX bit 2 and SOLARIS bit 1, together 7. The last comes from hostc, so
    // clients count towards the classes as well.
    EXPECT_EQ(myClusterPtr->typeClass, 0x7u);
    EXPECT_EQ(myClusterPtr->modelClass, 0x3u);
    // fs from the local host is bit 0, rx from the client hostc bit 1.
    EXPECT_EQ(myClusterPtr->resClass, 0x3u);
    EXPECT_EQ(myClusterPtr->nRes, 2);
    EXPECT_EQ(getHostAttribVoq(local.c_str(), 0), 1);
    EXPECT_EQ(getHostAttribVoq("hostc", 0), 2);
    EXPECT_EQ(getHostAttribVoq("HOSTB", 0), 8);
    // A null name is answered with 0 instead of being looked up.
    EXPECT_EQ(getHostAttribVoq(nullptr, 0), 0);
    EXPECT_EQ(getHostAttribFuncP, &getHostAttribVoq);

    // Type numbers wrap at 32 bits; an unknown model adds nothing.
    clusterNode cl{};
    // Hosts made by hand reach values that a small configuration cannot, such as type number 33.
    hostNode a{}, b{};
    // Three words per host, enough for the 70 resources claimed below: 70 bits need two full words
    // and part of a third.
    int bitsA[3] = {1, 0, 4}, bitsB[3] = {0, 2, 0};
    a.typeNo = 33;
    a.modelNo = -1;
    a.resBitMaps = bitsA;
    b.typeNo = 1;
    b.modelNo = 2;
    b.resBitMaps = bitsB;
    a.next = &b;
    cl.hostList = &a;
    cl.clName = const_cast<char *>("synthetic");
    // The real table has far fewer rows. The count is raised just for this call and put back,
    // since allInfo is shared state.
    int savedRes = allInfo.nRes;
    allInfo.nRes = 70;
    ASSERT_EQ(reCheckClusterClass(&cl), 0);
    allInfo.nRes = savedRes;
    // 33 modulo 32 is 1, the same bit as type 1 of the other host, so the two types fall together
    // in bit 1.
    EXPECT_EQ(cl.typeClass, 0x2u);
    // Only model 2 of the second host shows; -1 in the first host sets no bit.
    EXPECT_EQ(cl.modelClass, 0x4u);
    // Counts the bits of the combined maps: bit 0 of word 0, bit 1 of word 1 and bit 2 of word 2.
    EXPECT_EQ(cl.nRes, 3);
    EXPECT_EQ(cl.numServers, 2);
    // The combined map was allocated by reCheckClusterClass, and a cluster on the stack has nobody
    // else to release it. The hosts' own maps are local arrays and must not be freed.
    free(cl.resBitMaps);
}

// Each resource covers one rule of the ResourceMap section, and they share one model because the
// rules also affect each other: the order of the table, the instance lists of the hosts and the
// load indices.
TEST_F(ConfTest, SharedResourcesAndTheResourceMap)
{
    writeShared(std::string(kTypes) + kModels +
                resources("lic Numeric - N - -\n"
                          "dyn Numeric 30 Y - -\n"
                          "pertask Numeric 20 Y - -\n"
                          "scratch Numeric - N - -\n"
                          "tag String - - - -\n"
                          "bad Numeric - N - -\n"
                          "twice Numeric 10 Y - -\n") +
                kClusters);
    writeCluster(hostSection("HOSTNAME MODEL TYPE RESOURCES r1m",
                             local + " PC LINUX () -\nhostb FAST SOLARIS () -\nhostc PC SOLARIS () -\n"
                                     "hostd PC HPUX () 2\n") +
                 "Begin ResourceMap\nRESOURCENAME LOCATION\n"
                 "lic (4@[" + local + " hostb hostb] 2@[others] 3@[all])\n"
                 "dyn ([hostb] 7@[hostc])\n"
                 "pertask ([default])\n"
                 "scratch (10@[default])\n"
                 "tag (x@[SOLARIS] y@[LINUX])\n"
                 "bad (1@[hostc] [hostd)\n"
                 "bad (1@[hostc] 2 @ x)\n"
                 "twice ([hostd] [hostd])\n"
                 "r15s ([hostb])\n"
                 "End ResourceMap\n");
    LogCapture log;
    readAll();
    std::string f = file("qmx.cluster.alpha");
    EXPECT_EQ(voq_CheckError, -2);

    // lic: a host named twice is one member; others takes the rest; all
    // after another instance is refused.
    sharedResource *lic = inHostResourcs("lic");
    ASSERT_NE(lic, nullptr);
    // The third instance, 3@[all], is the refused one.
    ASSERT_EQ(lic->nInstances, 2);
    EXPECT_EQ(lic->instances[0]->nHosts, 2);
    EXPECT_STREQ(lic->instances[0]->value, "4");
    // What the first instance left over: hostc and hostd.
    EXPECT_EQ(lic->instances[1]->nHosts, 2);
    EXPECT_STREQ(lic->instances[1]->orgValue, "2");
    EXPECT_TRUE(log.has("getValidHosts: Shared resource <lic> has more than one instance, reserved word <all> can "
                        "not be specified;ignoring"));
    // Sharing swaps the global flag for the shared one. The release flag comes from the "-" in the
    // RELEASE column, which a numeric resource reads as yes.
    EXPECT_EQ(row("lic").flags, RESOURCE_FLAG_SHARED | RESOURCE_FLAG_RELEASE);

    // A dynamic instance keeps "-" and its value is dropped.
    sharedResource *dyn = inHostResourcs("dyn");
    ASSERT_NE(dyn, nullptr);
    EXPECT_STREQ(dyn->instances[1]->value, "-");
    EXPECT_TRUE(log.has("addResourceMap: " + f + "(11): Value <7> ignored for dynamic resource <dyn>, instance <7@[hostc]>"));
    // Dynamic shared resources leave the load indices and go last.
    EXPECT_EQ(std::string(allInfo.resTable[allInfo.nRes - 1].name), "twice");
    // Third from the end, with one row between dyn and twice; in the names at the end of shortInfo
    // that place belongs to scratch.
    EXPECT_EQ(resNameDefined("dyn"), allInfo.nRes - 3);
    // pertask was read after dyn. Once dyn has left the indices, pertask moves up to 11, the first
    // position after the built-in ones.
    EXPECT_EQ(resNameDefined("pertask"), 11);
    EXPECT_EQ(allInfo.numIndx, 12);
    EXPECT_EQ(allInfo.numUserIndx, 1);
    EXPECT_STREQ(li[11].name, "pertask");
    EXPECT_EQ(myClusterPtr->indexNames[11], std::string("pertask"));
    // The name array ends with a null pointer right after the last index.
    EXPECT_EQ(myClusterPtr->indexNames[12], nullptr);

    // default: a dynamic numeric stays a per-host index; a static one
    // gives every server its own instance.
    EXPECT_EQ(inHostResourcs("pertask"), nullptr);
    // No shared flag: the row looks as if the map had not mentioned it.
    EXPECT_EQ(row("pertask").flags, RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL | RESOURCE_FLAG_RELEASE);
    sharedResource *scratch = inHostResourcs("scratch");
    ASSERT_NE(scratch, nullptr);
    // One instance per server, and the four hosts are servers.
    EXPECT_EQ(scratch->nInstances, 4);
    // lic through others, scratch through default, and twice. The failed rows for bad add nothing.
    EXPECT_EQ(host("hostd")->numInstances, 3);

    // The first type is no location word; the second stands for its hosts.
    sharedResource *tag = inHostResourcs("tag");
    ASSERT_NE(tag, nullptr);
    // The LINUX instance ended up without a host, so only the SOLARIS one exists.
    ASSERT_EQ(tag->nInstances, 1);
    EXPECT_EQ(tag->instances[0]->nHosts, 2);
    EXPECT_TRUE(log.has("parseHostList: " + f + "(14): Invalid hostname <LINUX>;ignoring the host"));

    // A row that fails leaves nothing behind, also the instance before the
    // failure; a row whose instances were all refused changes no flags.
    EXPECT_EQ(inHostResourcs("bad"), nullptr);
    // Still global and not shared, although both rows for bad began with a valid instance.
    EXPECT_EQ(row("bad").flags, RESOURCE_FLAG_GLOBAL | RESOURCE_FLAG_RELEASE);
    EXPECT_TRUE(log.has("addResourceMap: " + f + "(15): number of '[' is not match that of ']' in <1@[hostc] [hostd> "
                        "for resource <bad>; ignoring"));
    EXPECT_TRUE(log.has("doresourcemap(): " + f + "(15): addResourceMap() failed for resource <bad>; ignoring line"));
    EXPECT_TRUE(log.has("doresourcemap(): " + f + "(16): addResourceMap() failed for resource <bad>; ignoring line"));
    // hostc is the host to look at, because the valid first instance of both bad rows named it.
    for (int i = 0; i < host("hostc")->numInstances; i++)
        EXPECT_STRNE(host("hostc")->instances[i]->resName, "bad");
    EXPECT_TRUE(log.has("getValidHosts: Host <hostd> is defined in more than one instance for resource <twice>; "
                        "ignoring"));
    EXPECT_TRUE(log.has("doresourcemap(): " + f +
                        "(18): Resource <r15s> is a built-in load index and cannot be shared; ignoring line"));
    EXPECT_EQ(row("r15s").flags, RESOURCE_FLAG_BUILTIN | RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL);

    // The report lists: newest first, two for dyn, one for twice.
    std::vector<std::string> reports;
    // The list serves dynamic shared resources alone; lic, scratch and tag are static and do not
    // appear.
    for (sharedResourceHosts *e = sharedResourceHead; e; e = e->next)
        reports.push_back(std::string(e->resourceName) + ":" + e->hosts[0]->hostName);
    EXPECT_EQ(reports, (std::vector<std::string>{"twice:hostd", "dyn:hostc", "dyn:hostb"}));
    // Integer division makes this 0 + 2 for the three reports, so the length is 2.
    EXPECT_EQ(host("hostb")->reportResLen, 3 / 32 + 2);
    // The local host takes part in no dynamic shared resource, and so has no bit map at all.
    EXPECT_EQ(host(local)->reportResBits, nullptr);
    // The same object, not an equal one: the host's list and the resource's list point to one
    // instance, so a change through either is seen in both.
    EXPECT_EQ(findInstance("dyn", host("hostb")->numInstances, host("hostb")->instances), dyn->instances[0]);
    EXPECT_EQ(isInHostList(lic, "hostc"), lic->instances[1]);
    EXPECT_EQ(definedSharedResource(host("hostb"), &allInfo), 1);

    // Shared numeric names end shortInfo, with their numeric bits.
    std::vector<std::string> names = shortNames();
    // Compared from the end, as the shared numeric names follow the Booleans and Strings.
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
              (std::vector<std::string>{"lic", "dyn", "scratch", "twice"}));
    EXPECT_TRUE(bit(shortInfo.numericResBitMaps, shortInfo.nRes - 1));
    // Position 0 lies before the numeric names, so its bit must stay clear.
    EXPECT_FALSE(bit(shortInfo.numericResBitMaps, 0));
}

// "default" keeps a dynamic numeric resource a per-host load index, also
// when an instance before it made a host group; a static one turns shared.
TEST_F(ConfTest, DefaultLocationKeepsADynamicNumericIndex)
{
    // Two resources that differ in being dynamic, with locations of the same form, so the
    // different outcome is due to that alone.
    writeShared(std::string(kTypes) + kModels +
                resources("dynidx Numeric 30 Y - -\nstat Numeric - N - -\n") + kClusters);
    writeCluster(hostSection("HOSTNAME MODEL TYPE RESOURCES", local + " PC LINUX ()\nhostb PC LINUX ()\n") +
                 "Begin ResourceMap\nRESOURCENAME LOCATION\n"
                 "dynidx ([hostb] [default])\n"
                 "stat (1@[hostb] 2@[default])\n"
                 "End ResourceMap\n");
    readAll();
    // The [hostb] instance was handled before [default], yet no shared flag remains.
    EXPECT_EQ(row("dynidx").flags, RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_GLOBAL | RESOURCE_FLAG_RELEASE);
    EXPECT_EQ(resNameDefined("dynidx"), 11);
    EXPECT_EQ(allInfo.numIndx, 12);
    EXPECT_STREQ(li[11].name, "dynidx");
    EXPECT_STREQ(myClusterPtr->indexNames[11], "dynidx");
    // The mask leaves out the release flag; what matters is that shared is set and global is gone.
    EXPECT_EQ(row("stat").flags & (RESOURCE_FLAG_SHARED | RESOURCE_FLAG_GLOBAL), RESOURCE_FLAG_SHARED);
}

// Thresholds are stored by index position. When one leaves position 11 and two moves up from 12,
// the hosts' thresholds have to move with it.
TEST_F(ConfTest, SharedIndexTakesItsThresholdsAlong)
{
    writeShared(std::string(kTypes) + kModels + resources("one Numeric 10 Y - -\ntwo Numeric 10 Y - -\n") +
                kClusters);
    writeCluster(hostSection("HOSTNAME MODEL TYPE RESOURCES one two", local + " PC LINUX () 1 2\nhostb PC LINUX () 3 4\n") +
                 "Begin ResourceMap\nRESOURCENAME LOCATION\none ([all])\nEnd ResourceMap\n");
    readAll();
    EXPECT_EQ(allInfo.numIndx, 12);
    EXPECT_STREQ(allInfo.resTable[11].name, "two");
    EXPECT_STREQ(li[11].name, "two");
    // Position 11 held 1 for this host and 3 for hostb before the move. Those values here would
    // mean that the names moved without the thresholds.
    EXPECT_FLOAT_EQ(host(local)->busyThreshold[11], 2.0f);
    EXPECT_FLOAT_EQ(host("hostb")->busyThreshold[11], 4.0f);
    EXPECT_STREQ(myClusterPtr->indexNames[11], "two");
}

TEST_F(ConfTest, ParametersSection)
{
    // One parameter file per case with the values expected after reading it. Without a valid
    // setting the defaults show: 15, 5, 9, 5, 2 and 60.
    struct Case {
        std::string lines;
        float exch, sample;
        // The dok values fit 180 divided by the EXINTERVAL as written, without the fraction: 10
        // gives 18 and 7 gives 25. For 2 it is 90, from the written value and not from the 5 it is
        // raised to. Where no EXINTERVAL is accepted, 9 stays.
        int dok, hostLimit, keep, cache;
        std::string message;   // after "doclparams(): file(line): " unless it starts with ':'
    } cases[] = {
        {"EXINTERVAL=10\n", 10.0f, 5.0f, 18, 5, 2, 60, ""},
        {"EXINTERVAL=7\n", 7.0f, 5.0f, 25, 5, 2, 60, ""},
        {"EXINTERVAL=2\n", 5.0f, 5.0f, 90, 5, 2, 60,
         ":doclparams(): Exchange interval must be greater than or equal to sampling interval. Setting exchange and "
         "sample interval to 5.000000."},
        {"EXINTERVAL=0.001\n", 15.0f, 5.0f, 9, 5, 2, 60,
         "Invalid exchange interval in section parameters: 0.001. Ignoring."},
        {"EVOQ_POLL_INTERVAL=6\n", 15.0f, 5.0f, 9, 5, 2, 60,
         "Invalid sample interval in section parameters: 6. Must be between 0.001 and 5. Ignoring."},
        {"EVOQ_POLL_INTERVAL=0\n", 15.0f, 5.0f, 9, 5, 2, 60,
         "Invalid sample interval in section parameters: 0. Must be between 0.001 and 5. Ignoring."},
        {"HOST_INACTIVITY_LIMIT=1\n", 15.0f, 5.0f, 9, 5, 2, 60,
         "Invalid host inactivity limit in section parameters: 1. Ignoring."},
        {"HOST_INACTIVITY_LIMIT=2\n", 15.0f, 5.0f, 9, 2, 2, 60, ""},
        {"HOST_INACTIVITY_LIMIT=40000\n", 15.0f, 5.0f, 9, 5, 2, 60,
         "Invalid host inactivity limit in section parameters: 40000. Ignoring."},
        {"ADJUST_DURATION=32767\n", 15.0f, 5.0f, 9, 5, 32767, 60, ""},
        {"ADJUST_DURATION=32768\n", 15.0f, 5.0f, 9, 5, 2, 60,
         "Invalid load adjust duration in section parameters: 32768. Ignoring."},
        {"CLUSTER_CACHE_INTERVAL=abc\n", 15.0f, 5.0f, 9, 5, 2, 60,
         "Invalid intercluster cache interval in section parameters: abc. Ignoring."},
        {"CLUSTER_CACHE_INTERVAL = 90\nEVOQARGS = (-a -b)\n", 15.0f, 5.0f, 9, 5, 2, 90, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        // These settings live in globals, so a value accepted in one case would otherwise show up
        // as the default of the next.
        resetAll();
        writeShared(std::string(kTypes) + kModels + resources("") + kClusters);
        writeCluster(hostSection("HOSTNAME MODEL TYPE RESOURCES", local + " PC LINUX ()\n") + "Begin Parameters\n" +
                     c.lines + "End Parameters\n");
        LogCapture log;
        readAll();
        EXPECT_FLOAT_EQ(exchIntvl, c.exch);
        EXPECT_FLOAT_EQ(sampleIntvl, c.sample);
        EXPECT_EQ(dokInactivityLimit, c.dok);
        EXPECT_EQ(hostInactivityLimit, c.hostLimit);
        EXPECT_EQ(keepTime, c.keep);
        EXPECT_EQ(myClusterPtr->cacheInterval, c.cache);
        int endLine = 6 + (int)std::count(c.lines.begin(), c.lines.end(), '\n');
        if (!c.message.empty()) {
            // A leading ':' marks a message without file name and line; the rest get that prefix
            // here because the directory is known only at run time.
            std::string text = c.message[0] == ':' ? c.message.substr(1)
                                                   : "doclparams(): " + file("qmx.cluster.alpha") + "(" +
                                                         std::to_string(endLine) + "): " + c.message;
            EXPECT_TRUE(log.has(text)) << text << "\n" << log.raw;
        }
    }
    // Looks at the model left by the last case, so the case with EVOQARGS has to stay last. The
    // parentheses are removed from the value.
    EXPECT_STREQ(myClusterPtr->evoqArgs, "-a -b");
}

TEST_F(ConfTest, Administrators)
{
    // In debug mode the invoking user is the administrator.
    if (getuid() != 0)
        fakeUsers.push_back({"invoker", getuid(), getgid()});
    // root is already in the fake database. For another user an entry was added above, so that the
    // uid look-up finds a name.
    const std::string invoker = getuid() == 0 ? "root" : "invoker";
    // The cases cover a group expanded into its members, two competing sections of which the first
    // wins, an unknown user skipped while the others stay, the fallback to root, and the debug
    // level overriding the file.
    struct Case {
        const char *name;
        std::string sections;
        int debug;
        std::vector<std::string> admins;
        std::string message;
    } cases[] = {
        {"user and group", "Begin ClusterManager\nMANAGER\n(alice staff)\nEnd ClusterManager\n", 0,
         {"alice", "bob", "carol"}, ""},
        {"admins then manager",
         "Begin ClusterAdmins\nADMINISTRATORS\nbob\ncarol\nEnd ClusterAdmins\n"
         "Begin ClusterManager\nMANAGER\nalice\nEnd ClusterManager\n",
         0, {"bob"},
         "readCluster2(): section <clustermanager> and <clusteradmins> cannot be configured in the same time, "
         "ignoring the second section <ClusterManager>"},
        {"horizontal", "Begin ClusterAdmins\nADMINISTRATORS = carol nobody\nEnd ClusterAdmins\n", 0, {"carol"},
         "getAdmins(): @(3): Invalid user for section clusteradmins: nobody"},
        {"none", "", 0, {"root"},
         "readCluster(): No QMX managers are specified in file qmx.cluster.alpha, default cluster manager is root."},
        {"debug level", "Begin ClusterAdmins\nADMINISTRATORS = carol\nEnd ClusterAdmins\n", 2, {invoker}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetAll();
        // Set after resetAll and put back straight after reading, so the level applies to this
        // case alone.
        voq_debug = c.debug;
        writeShared(std::string(kTypes) + kModels + resources("") + kClusters);
        writeCluster(c.sections + hostSection("HOSTNAME MODEL TYPE RESOURCES", local + " PC LINUX ()\n"));
        LogCapture log;
        readAll();
        voq_debug = 0;
        // The order counts too: it follows the file, and a group's members follow in the order of
        // the group.
        EXPECT_EQ(std::vector<std::string>(clusAdminNames, clusAdminNames + nClusAdmins), c.admins);
        EXPECT_EQ(myClusterPtr->nAdmins, nClusAdmins);
        // The cluster refers to the global list instead of holding a copy, so the list has one
        // owner and must not be released through both.
        EXPECT_EQ(myClusterPtr->adminNames, clusAdminNames);
        // The manager is simply the first administrator.
        EXPECT_STREQ(myClusterPtr->managerName, c.admins[0].c_str());
        if (!c.message.empty()) {
            std::string text = c.message;
            // '@' stands for the path of the cluster file, which is not known when the table is
            // written.
            size_t at = text.find('@');
            if (at != std::string::npos)
                text.replace(at, 1, file("qmx.cluster.alpha"));
            EXPECT_TRUE(log.has(text)) << text << "\n" << log.raw;
        }
    }
}

// The checksum adds up the characters of a line and rotates between lines. Swapping characters
// within a line thus goes unnoticed, while swapping two lines does not.
TEST_F(ConfTest, ChecksumIgnoresLayoutButNotLineOrder)
{
    // Mixes round and square brackets, so variants that write the names without them show that
    // neither kind counts.
    const std::string base = "Begin Host\nHOSTNAME MODEL\nhosta (PC)\nhostb [FAST]\nEnd Host\n";
    struct Case {
        const char *name;
        std::string text;
        bool same;
    } cases[] = {
        {"blanks and tabs", "Begin   Host\n\tHOSTNAME  MODEL   \n\nhosta PC\nhostb FAST\n  End Host\n", true},
        {"comments", "# header\nBegin Host # starts\nHOSTNAME MODEL\nhosta PC\nhostb FAST\nEnd Host\n", true},
        {"brackets", "Begin Host\nHOSTNAME MODEL\nhosta (PC)\nhostb FAST\nEnd Host\n", true},
        {"characters swapped in a line", "Begin Host\nHOSTNAME MODEL\nhotsa PC\nhostb FAST\nEnd Host\n", true},
        {"lines swapped", "Begin Host\nHOSTNAME MODEL\nhostb FAST\nhosta PC\nEnd Host\n", false},
        {"one character changed", "Begin Host\nHOSTNAME MODEL\nhosta PC\nhostc FAST\nEnd Host\n", false},
    };
    writeFile(file("base"), base);
    uint16_t baseSum = 0;
    ASSERT_EQ(configCheckSum(file("base").c_str(), &baseSum), 0);
    EXPECT_NE(baseSum, 0);
    for (const Case &c : cases) {
        writeFile(file("variant"), c.text);
        uint16_t sum = 0;
        ASSERT_EQ(configCheckSum(file("variant").c_str(), &sum), 0) << c.name;
        // Compares two truth values, so one check serves the variants that must agree and those
        // that must differ.
        EXPECT_EQ(sum == baseSum, c.same) << c.name;
    }
    // One line "ab": s = 'a' + 'b' = 195; four rotations, then the bytes.
    writeFile(file("one"), "ab\n");
    uint16_t sum = 0;
    ASSERT_EQ(configCheckSum(file("one").c_str(), &sum), 0);
    // The number fits this course: 0 rotates to 0 and takes 195, which is 0x00c3; three more right
    // rotations by one bit, each adding a zero byte, give 0x8061, 0xc030 and 0x6018, which is
    // 24600.
    EXPECT_EQ(sum, 24600);
    LogCapture log;
    EXPECT_EQ(configCheckSum(file("absent").c_str(), &sum), -1);
    EXPECT_TRUE(log.has("configCheckSum(): Cannot open '" + file("absent") + "' No such file or directory."));
}

namespace {
// The waits asked for, in milliseconds. At file scope, because the hook is a plain function and
// has no other way to hand them back.
std::vector<int> sleeps;
std::string appearingFile;
// Replaces the real sleep: it records the wait and returns at once. If a file name is set, the
// file is created during the first wait, so the attempt after it finds the file.
void recordSleep(int ms)
{
    sleeps.push_back(ms);
    if (!appearingFile.empty() && sleeps.size() == 1)
        writeFile(appearingFile, "Begin X\nEnd X\n");
}
}  // namespace

TEST_F(ConfTest, ConfOpenRetriesWithTheInjectedSleep)
{
    writeFile(file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path +
                                    "\nQMX_CONF_RETRY_MAX=2\nQMX_CONF_RETRY_INT=10\n");
    // The retry settings are read from qmx.conf with the environment, so the rewritten file needs
    // a reset to take effect.
    resetAll();
    kzSys.millisleep = recordSleep;
    int sum = 0;
    // The cast fixes the sign of the characters, which differs between platforms for plain char.
    for (char ch : std::string(kz_getmyhostname()))
        sum += (signed char)ch;
    int r = sum % 122;
    // The remainder is 0 to 121; values below 65 are lifted, so r ends up between 65 and 129. A
    // sum of 244 gives 0, then 65.
    if (r < 65)
        r += 65;
    // Written with the same float steps as the expected wait, so the cut to whole milliseconds
    // agrees. For r = 65 the wait is 7222 ms, for r = 129 it is 14333 ms.
    int wait = (int)(10.0f * ((float)r / 90.0f) * 1000.0f);
    EXPECT_FLOAT_EQ(mykey(), (float)r / 90.0f);
    EXPECT_GE(wait, 7200);
    EXPECT_LE(wait, 14400);

    sleeps.clear();
    appearingFile.clear();
    {
        LogCapture log;
        EXPECT_EQ(confOpen(file("missing").c_str(), "r"), nullptr);
        // Two retries mean two waits, both of the same length; after the second the open gives up
        // with null.
        EXPECT_EQ(sleeps, (std::vector<int>{wait, wait}));
        // The message shows whole seconds: 7222 ms appears as 7.
        std::string text = file("missing") + ": No such file or directory Still trying every " +
                           std::to_string(wait / 1000) + " secs...";
        EXPECT_EQ(log.count(text), 2) << log.raw;
    }

    // A file that appears during the first wait is opened by the retry.
    sleeps.clear();
    appearingFile = file("late");
    FILE *fp = confOpen(appearingFile.c_str(), "r");
    EXPECT_NE(fp, nullptr);
    if (fp)
        fclose(fp);
    // A single wait: the retry stops as soon as the open succeeds.
    EXPECT_EQ(sleeps.size(), 1u);
    // Cleared so that recordSleep does not create the file again in the part below.
    appearingFile.clear();

    // Other failures are not retried.
    sleeps.clear();
    // "late" is a regular file by now, so using it as a directory fails with an error other than a
    // missing file.
    EXPECT_EQ(confOpen((file("late") + "/below").c_str(), "r"), nullptr);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ConfTest, SendersByAddress)
{
    // Gives hostb a second address besides 127.0.0.12.
    writeHosts("127.0.0.22 hostb\n");
    writeShared(std::string(kTypes) + kModels + resources("") + kClusters);
    writeCluster(hostSection("HOSTNAME MODEL TYPE SERVER RESOURCES",
                             local + " PC LINUX 1 ()\nhostb PC LINUX 1 ()\nhostc PC LINUX 0 ()\n"));
    readAll();
    auto from = [](const char *dotted) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        // The port plays no part in finding the host, but it appears in the message about the
        // unknown sender.
        a.sin_port = htons(9);
        a.sin_addr.s_addr = inet_addr(dotted);
        return a;
    };
    struct sockaddr_in loop = from("127.0.0.1"), own = from("127.0.0.11"), client = from("127.0.0.13");
    // The loopback address is taken as the local host, though the hosts file lists that host under
    // 127.0.0.11.
    EXPECT_EQ(findHostbyAddr(&loop, "test"), myHostPtr);
    EXPECT_EQ(findHostbyAddr(&own, "test"), myHostPtr);
    EXPECT_EQ(findHostbyAddr(&client, "test"), host("hostc"));

    // The second configured address is learnt once.
    hostNode *b = host("hostb");
    // The record starts with the first address alone; the count below depends on this.
    ASSERT_EQ(b->numAddrs, 1);
    struct sockaddr_in second = from("127.0.0.22");
    EXPECT_EQ(findHostbyAddr(&second, "test"), b);
    // Repeated on purpose: the second call finds the learnt address and must not add it again.
    EXPECT_EQ(findHostbyAddr(&second, "test"), b);
    EXPECT_EQ(b->numAddrs, 2);
    EXPECT_EQ(b->addrs[1], inet_addr("127.0.0.22"));

    // An address that nothing names, and a host outside the cluster.
    struct sockaddr_in stranger = from("127.0.0.99"), outside = from("127.0.0.14");
    {
        LogCapture log;
        EXPECT_EQ(findHostbyAddr(&stranger, "test"), nullptr);
        EXPECT_TRUE(log.has("test: Host 127.0.0.99:9 is unknown by " + local));
    }
    // hostd is in the hosts file, so the address has a name, but the cluster file does not list
    // the host.
    EXPECT_EQ(findHostbyAddr(&outside, "test"), nullptr);

    // A resolver that names hostb for an address hostb's own record does
    // not hold: the sender is not hostb, and hostb learns nothing.
    unsetenv("DISABLE_HNAME_SERVER");
    // The data is static because the returned hostent points to it after the call. The lambda
    // captures nothing, so it converts to the plain function pointer of the hook.
    kzResolver.byAddr = [](const void *, socklen_t, int) -> struct hostent * {
        static char name[] = "hostb";
        static char *noAliases[] = {nullptr};
        static in_addr_t addr = inet_addr("127.0.0.77");
        static char *addrs[] = {reinterpret_cast<char *>(&addr), nullptr};
        static struct hostent h = {name, noAliases, AF_INET, 4, addrs};
        return &h;
    };
    // The forward look-up finds nothing, so there is no confirmation that hostb has the address.
    kzResolver.byName = [](const char *) -> struct hostent * { return nullptr; };
    struct sockaddr_in spoofed = from("127.0.0.77");
    EXPECT_EQ(findHostbyAddr(&spoofed, "test"), nullptr);
    EXPECT_EQ(b->numAddrs, 2);
    // Set again so that the look-ups below use the hosts file and not the two functions above.
    setenv("DISABLE_HNAME_SERVER", "1", 1);

    struct sockaddr_in out = {};
    EXPECT_EQ(getHostNodeIPAddr(b, &out), 1);
    // The first configured address, even though a second one has been learnt.
    EXPECT_EQ(out.sin_addr.s_addr, inet_addr("127.0.0.12"));
    // hostb is the second server row, so its number is 1.
    EXPECT_EQ(findHostbyNo(myClusterPtr->hostList, 1), b);
    // The case and the domain part are both disregarded.
    EXPECT_EQ(findHost("HOSTB.example.com"), b);
}

// The same files are read twice: the local host is configured as a client, which ends the program
// in normal mode and is merely reported in checking mode.
TEST_F(ConfTest, FatalExitsAndCheckingMode)
{
    writeShared(std::string(kTypes) + kModels + resources("") + kClusters);
    writeCluster(hostSection("HOSTNAME MODEL TYPE SERVER RESOURCES", "hostb PC LINUX 1 ()\n" + local + " PC LINUX 0 ()\n"));
    readSharedFile();
    setMyClusterName();
    {
        LogCapture log;
        EXPECT_THROW(readCluster(0), FatalExit);
    }
    // The exception left the model half built, so the second reading has to start from an empty
    // state. The files stay as they are.
    resetAll();
    readSharedFile();
    setMyClusterName();
    LogCapture log;
    EXPECT_EQ(readCluster(1), 0);
    // Even as a client the local host is found and set, so checking can go on with the rest of the
    // model.
    EXPECT_EQ(myHostPtr, findHostbyList(myClusterPtr->clientList, local.c_str()));
    EXPECT_EQ(voq_CheckError, -2);
    EXPECT_TRUE(log.has("readCluster(): Local host " + local +
                        " is configured as client-only in file qmx.cluster.alpha; VOQ will not run on a client-only "
                        "host"));
}

TEST_F(ConfTest, ShortTableCopy)
{
    writeShared(std::string(kTypes) + kModels + resources("fs Boolean - - - -\n") + kClusters);
    readSharedFile();
    shortKzInfo *copy = shortKzInfoDup(&shortInfo);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nRes, 1);
    EXPECT_STREQ(copy->resName[0], "fs");
    // The strings are copied too, so the copy does not depend on the lifetime of shortInfo.
    EXPECT_NE(copy->resName[0], shortInfo.resName[0]);
    EXPECT_STREQ(copy->hostTypes[2], "HPUX");
    EXPECT_STREQ(copy->hostModels[1], "FAST");
    EXPECT_FLOAT_EQ(copy->cpuFactor[1], 2.5f);
    // The bit maps are not carried over; users of a copy must expect null here.
    EXPECT_EQ(copy->stringResBitMaps, nullptr);
    shortKzInfoDestroy(copy);
    shortKzInfo empty{};
    // Nothing to copy gives null, so a null result does not by itself mean that memory ran out.
    EXPECT_EQ(shortKzInfoDup(&empty), nullptr);
}
