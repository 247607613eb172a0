// One reader, two policies: the same files read by the daemon's readers
// and by the library's (kz_readshared, kz_readcluster).  The shared file
// is read by both in this process and the records compared; the cluster
// file by the daemon in its checking mode (as voq -C, a host of its own)
// and by the library here.  Each case is the checking fixture changed in
// one place; it names what each side logs and where their results part.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "nshost.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// Directory whose files prepare() copies for every case. VOQ_SOURCE_DIR comes from the build, so
// the tests find it from whatever directory they are started in.
const std::string kFixture = std::string(VOQ_SOURCE_DIR) + "/tests/voq/fixtures/check";

// Stands for the end of the process: the daemon code calls its exit hook where it would stop, and
// this exception carries the name of the caller out to gtest, which reports the one test as failed
// and goes on with the next.
struct FatalExit : std::runtime_error {
    explicit FatalExit(const char *who) : std::runtime_error(who) {}
};
// Must not return, because the code that calls the hook counts on never being resumed; throwing is
// the only way out that keeps the test process alive.
[[noreturn]] void throwOnExit(const char *callerName)
{
    throw FatalExit(callerName);
}

// The fixture's passwd and group files as the library's user database.
std::map<std::string, uid_t> users;
// Filled by loadUserFiles() and read by the two lookups below, which hand out pointers into the
// strings stored here. A result is therefore good only until the maps are loaded again.
std::map<std::string, std::vector<std::string>> groups;
// One shared result for each kind of lookup, as with the system's getpwnam and getgrnam: the next
// call overwrites what the last one returned.
struct passwd pw;
struct group gr;
std::vector<char *> members;

// Both maps are emptied first, so a user of an earlier case cannot make a name valid in a later
// one. The numeric id is converted with std::stoi, which throws on text that is not a number.
void loadUserFiles(const std::string &dir)
{
    users.clear();
    groups.clear();
    std::istringstream p(readFile(dir + "/passwd"));
    for (std::string line; std::getline(p, line);) {
        // A line such as "ann:x:501:20" splits into "ann", "x", "501" and "20", and the third
        // field becomes the uid. Blank or short lines have fewer than three fields and are passed
        // over.
        std::vector<std::string> f;
        std::istringstream l(line);
        for (std::string part; std::getline(l, part, ':');)
            f.push_back(part);
        if (f.size() > 2)
            users[f[0]] = (uid_t)std::stoi(f[2]);
    }
    std::istringstream g(readFile(dir + "/group"));
    for (std::string line; std::getline(g, line);) {
        // The members follow the last colon and the name ends at the first. "ops:x:7:ann,joe"
        // gives the group "ops" with "ann" and "joe"; "ops:x:7:" gives a group that exists but has
        // no members, which is not the same as an unknown group.
        size_t last = line.rfind(':');
        std::vector<std::string> m;
        std::istringstream l(line.substr(last + 1));
        for (std::string part; std::getline(l, part, ',');)
            if (!part.empty())
                m.push_back(part);
        groups[line.substr(0, line.find(':'))] = m;
    }
}

// Returns null for an unknown name, as the system call does. Only the name and the uid are filled
// in; the other pointers in the record are null, so code under test that wants a home directory or
// a shell needs more set here.
struct passwd *fileGetpwnam(const char *name)
{
    auto it = users.find(name);
    if (it == users.end())
        return nullptr;
    pw = {};
    pw.pw_name = const_cast<char *>(it->first.c_str());
    pw.pw_uid = it->second;
    return &pw;
}

// Fills only the member list; the group's name and id stay null and zero. An unknown group gives
// null, while a group with no members gives a list holding just its end mark.
struct group *fileGetgrnam(const char *name)
{
    auto it = groups.find(name);
    if (it == groups.end())
        return nullptr;
    members.clear();
    for (const std::string &m : it->second)
        members.push_back(const_cast<char *>(m.c_str()));
    // The list must end in a null pointer, since gr_mem carries no count. The address of the array
    // is taken only after this last push, because a push may move the vector's storage.
    members.push_back(nullptr);
    gr = {};
    gr.gr_mem = members.data();
    return &gr;
}

// One textual change to a fixture file. The text in 'from' has to occur in the file, or prepare()
// reports a failure, so a fixture that has been reworded cannot quietly turn a case into the
// unchanged one.
struct Edit {
    std::string file;   // "qmx.shared" or "qmx.cluster.alpha"
    std::string from;   // fixture text, replaced once; empty: no change
    std::string to;
};

class Readers : public ::testing::Test {
protected:
    // Holds the configuration under test. The path is looked up at each use and not stored
    // elsewhere in the fixture, which lets the cluster test exchange it for a fresh directory in
    // each case.
    TempDir dir;

    void SetUp() override
    {
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        kz_openlog("readers_test", nullptr, 1, "LOG_DEBUG3");
        // Has to be in place before any daemon reader runs in this process, since a fatal exit
        // without it would not reach gtest as an exception.
        voqExitHook = throwOnExit;
        setenv("DISABLE_HNAME_SERVER", "1", 1);
    }
    void TearDown() override
    {
        voqResetConf();
        // The table ends at the entry without a name. The values are heap strings owned by the
        // table, and freeing a null one does nothing, so this also works when a test never read
        // the environment.
        for (int i = 0; voqParams[i].name; i++) {
            free(voqParams[i].value);
            // Cleared after the free so that the next pass over the table, here or in
            // daemonShared(), does not free the same string twice.
            voqParams[i].value = nullptr;
        }
        kzResetLibState();
        voqExitHook = nullptr;
        unsetenv("QMX_ENVDIR");
    }

    std::string shared() const { return dir.file("qmx.shared"); }
    std::string cluster() const { return dir.file("qmx.cluster.alpha"); }
    // The expected lines are written before the temporary directory is known, so they hold marks
    // in place of paths. With the directory /tmp/t, "dotypelist(): @S(6): ..." becomes
    // "dotypelist(): /tmp/t/qmx.shared(6): ...". It must be called while 'dir' still names the
    // directory of the case, as the paths are taken at the time of the call.
    std::string expand(std::string text) const
    {
        for (const auto &[mark, path] : {std::pair{std::string("@S"), shared()}, std::pair{std::string("@C"), cluster()},
                                         std::pair{std::string("@D"), dir.path}})
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), path);
        return text;
    }

    // Builds the directory for one case from the untouched fixture, so changes never add up from
    // case to case. It returns nothing because gtest's ASSERT macros need a void function; a
    // failed one leaves only this helper and the caller carries on.
    void prepare(const Edit &e)
    {
        for (const auto &entry : std::filesystem::directory_iterator(kFixture))
            std::filesystem::copy_file(entry.path(), dir.file(entry.path().filename().string()),
                                       std::filesystem::copy_options::overwrite_existing);
        // Written after the copying, so it replaces a file of that name from the fixture. Both
        // directories point into the temporary one, which keeps the readers away from a
        // configuration installed on the machine.
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n");
        // An empty text would be found at position 0 and the replacement put in front of the file,
        // so the unchanged case has to leave here.
        if (e.from.empty())
            return;
        std::string path = dir.file(e.file);
        std::string text = readFile(path);
        size_t at = text.find(e.from);
        ASSERT_NE(at, std::string::npos) << e.file << ": " << e.from;
        // Replaces the first occurrence only. A new edit must therefore begin with enough of its
        // row to be met first in the file, as "hostc     PC" does for the row of hostc.
        text.replace(at, e.from.size(), e.to);
        writeFile(path, text);
    }

    // The daemon's reading of the shared file in this process: its result
    // and log lines.
    int daemonShared(std::vector<std::string> *logged)
    {
        // Everything an earlier case left in this process is dropped before the reading: the
        // daemon's records, its parameters, the library's environment and the host cache.
        // Otherwise a name defined by one case could count as a duplicate in the next.
        voqResetConf();
        for (int i = 0; voqParams[i].name; i++) {
            free(voqParams[i].value);
            voqParams[i].value = nullptr;
        }
        kzResetEnv();
        kzResetHostCache();
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        // Fills voqParams from the qmx.conf that prepare() wrote. It needs the parameter values
        // cleared above and has to come before readShared(), which works from the configuration
        // directory set here.
        EXPECT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        voq_CheckError = 0;
        // The built-in indices come before those of the file, so that the rows of the file are
        // judged against names already taken, as the r1m case requires.
        initBuiltinIndexParams();
        // Capturing starts after the set-up, so the lines returned are those of readShared()
        // alone.
        LogCapture log;
        int rc = readShared();
        *logged = log.texts();
        return rc;
    }

    // Resets nothing itself, unlike daemonShared(): the caller has to run kzResetLibState() and
    // set QMX_ENVDIR first. The capture ends with this function, so lines logged later need a
    // capture of their own.
    sharedFileInfo *libShared(std::vector<std::string> *logged)
    {
        LogCapture log;
        sharedFileInfo *s = kz_readshared(shared().c_str());
        *logged = log.texts();
        return s;
    }
};

// Compares whole lines, not parts of them, so a changed word or a missing full stop fails the
// case. Order and repetition are not checked.
bool has(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l == text)
            return true;
    return false;
}

// Used only in failure messages, to show what was logged beside the line that was expected.
std::string dump(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "  " + l + "\n";
    return out;
}

// A resource table as text, row by row.
std::string tableText(const kzInfo &info)
{
    // Comparing two texts makes gtest show the rows that differ. Rows are written in table order,
    // so two tables with the same resources in another order count as different.
    std::string out;
    for (int i = 0; i < info.nRes; i++) {
        const resourceItem &r = info.resTable[i];
        out += std::string(r.name) + " t" + std::to_string(r.valueType) + " o" + std::to_string(r.orderType) +
               " f" + std::to_string(r.flags) + " i" + std::to_string(r.interval) + " (" + r.description + ")\n";
    }
    out += "types";
    for (int i = 0; i < info.nTypes; i++)
        out += std::string(" ") + info.hostTypes[i];
    // Model names and CPU factors are parallel arrays joined by index: a model SLOW with factor
    // 0.5 is written as "SLOW=0.500000". A factor that slipped by one row would show here.
    out += "\nmodels";
    for (int i = 0; i < info.nModels; i++)
        out += std::string(" ") + info.hostModels[i] + "=" + std::to_string(info.cpuFactor[i]);
    out += "\nindices " + std::to_string(info.numIndx) + " user " + std::to_string(info.numUserIndx) + "\n";
    return out;
}

std::string daemonClusters()
{
    std::vector<std::string> names;
    // Each name is put in front of those before it, which turns the list round: a list running
    // from b to a gives "a b". That brings the daemon's list into the order of the library's
    // array, so the two texts can be compared directly.
    for (clusterNode *c = targetClusterList; c; c = c->next)
        names.insert(names.begin(), c->clName);
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

// Gives the same form as daemonClusters(), names parted by one blank. A null record gives an empty
// text.
std::string libClusters(const sharedFileInfo *s)
{
    std::string out;
    for (int i = 0; s && i < s->numClusters; i++)
        out += (i ? " " : "") + std::string(s->clusterNames[i]);
    return out;
}

// Returns null when the name is not in the table, which resNameIn() tells by a negative number.
// The pointer leads into the table itself and not to a copy, so it holds only until the next
// reading.
const resourceItem *rowOf(const kzInfo &info, const char *name)
{
    int r = resNameIn(info, name);
    return r < 0 ? nullptr : &info.resTable[r];
}

}  // namespace

// The shared file: every difference the two readings have, and the same
// records for everything else.  'daemonLine' and 'libLine' are logged by
// each side ("" nothing to look for); 'differ' checks where the records
// part; without it the two tables must be equal row for row.
TEST_F(Readers, SharedFileUnderBothPolicies)
{
    // Only the bare name, to tell prepare() which file to edit; the full path in a logged line
    // comes from the mark @S, through expand().
    const std::string S = "qmx.shared";
    using Check = std::function<void(const kzInfo &daemon, const kzInfo &lib)>;
    struct Case {
        const char *name;
        Edit edit;
        std::string daemonLine;
        std::string libLine;
        // What readShared() returns: 0 also when single lines were ignored, -1 when a whole
        // section could not be used. After -1 the records are not compared unless the case has a
        // 'differ'.
        int daemonResult;
        Check differ;
    } cases[] = {
        {"the fixture", {S, "", ""}, "", "", 0, nullptr},
        // Differences.
        {"NewIndex redefines a user index",
         {S, "60        y           (Users)      users\n",
          "60        y           (Users)      users\n30        n           (Again)      users\n"},
         "setIndex(): @S(26): Name <users> reserved or previously defined;ignoring",
         "setIndex: @S(26): Name users reserved or previously defined; overriding previous index definition", 0,
         [](const kzInfo &d, const kzInfo &l) {
             // The added row gives "users" a second time with interval 30 and INCREASING n. The
             // daemon keeps the first definition, hence 60; the library takes the later one, hence
             // 30 and a decreasing order.
             EXPECT_EQ(rowOf(d, "users")->interval, 60);
             EXPECT_EQ(rowOf(l, "users")->interval, 30);
             EXPECT_EQ(rowOf(l, "users")->orderType, RESOURCE_ORDER_DECREASING);
             // The library overwrites the existing index and does not add another, so both sides
             // still count the same number of user indices.
             EXPECT_EQ(d.numUserIndx, l.numUserIndx);
         }},
        {"TYPE !", {S, "tape          Boolean", "tape          !      "},
         "setExtResourcesDefDefault(): Fail to get external resource tape definition, set to default", "", 0,
         [](const kzInfo &d, const kzInfo &l) {
             // The daemon cannot get a definition for the external resource and falls back to a
             // dynamic String. The library does not try: it records the type as external with the
             // global flag alone, and logs nothing that this case looks for.
             EXPECT_EQ(rowOf(d, "tape")->valueType, RESOURCE_TYPE_STRING);
             EXPECT_NE(rowOf(d, "tape")->flags & RESOURCE_FLAG_DYNAMIC, 0);
             EXPECT_EQ(rowOf(l, "tape")->valueType, RESOURCE_TYPE_EXTERNAL);
             EXPECT_EQ(rowOf(l, "tape")->flags, RESOURCE_FLAG_GLOBAL);
         }},
        {"a String resource with an interval", {S, "tape          Boolean  -", "tape          String   60"}, "", "", 0,
         [](const kzInfo &d, const kzInfo &l) {
             EXPECT_EQ(rowOf(d, "tape")->interval, 60);
             EXPECT_EQ(rowOf(l, "tape")->interval, 60);
             // Both sides keep the interval of 60, but only the daemon concludes from it that the
             // resource is dynamic.
             EXPECT_NE(rowOf(d, "tape")->flags & RESOURCE_FLAG_DYNAMIC, 0);
             EXPECT_EQ(rowOf(l, "tape")->flags & RESOURCE_FLAG_DYNAMIC, 0);
         }},
        {"a built-in index declared again", {S, "tape          Boolean  -         -", "r1m           Numeric  -         Y"},
         "", "do_Resources: @S(19): Resource name r1m reserved or previously defined. Ignoring line", 0,
         [](const kzInfo &d, const kzInfo &l) {
             // In the daemon the row of the file takes the place of the built-in one, so the
             // built-in flag is gone. The library ignores the row and the flag stays.
             EXPECT_EQ(rowOf(d, "r1m")->flags & RESOURCE_FLAG_BUILTIN, 0);
             EXPECT_NE(rowOf(l, "r1m")->flags & RESOURCE_FLAG_BUILTIN, 0);
         }},
        {"a type name begun with a digit", {S, "HPUX", "9PUX"},
         "dotypelist(): @S(6): Type name <9PUX> begun with a digit is illegal; ignored", "", 0,
         [](const kzInfo &d, const kzInfo &l) {
             // The edit renames one type to 9PUX. The daemon drops it and has two left; the
             // library accepts it and keeps three.
             EXPECT_EQ(d.nTypes, 2);
             EXPECT_EQ(l.nTypes, 3);
         }},
        {"an end of file among the rows", {S, "End Cluster\n", ""}, "doclist(): @S(31): Premature EOF in section cluster",
         "do_Clusters: @S(31): Premature EOF in section cluster", -1, nullptr},
        {"a horizontal section", {S, "MODELNAME  CPUFACTOR", "MODELNAME = PC"},
         "dohostmodel(): @S(10): horizontal HostModel section not implemented yet, ignoring section",
         "do_HostModels: File @S at line 10: Horizontal HostModel section not implemented yet; use vertical format; "
         "section ignored",
         -1, nullptr},
        // The same reading, told in each side's words.
        {"illegal type name", {S, "HPUX", "HP-UX"},
         "dotypelist(): @S(6): illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring type HP-UX",
         "do_HostTypes: @S(6): illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring type HP-UX", 0, nullptr},
        {"bad CPU factor", {S, "SLOW       0.5", "SLOW       0"},
         "dohostmodel(): @S(13): Bad cpuFactor for host model SLOW, ignoring line",
         "do_HostModels: @S(13): Bad cpuFactor for host model SLOW, ignoring line", 0, nullptr},
        {"interval 0", {S, "tape          Boolean  -", "tape          Boolean  0"},
         "doresources(): @S(19): INTERVAL <0> for resource <tape> should be a integer greater than 0; ignoring "
         "resource <tape> in section resource",
         "do_Resources: @S(19): INTERVAL <0> for resource <tape> should be a integer greater than 0; ignoring "
         "resource <tape> in section resource",
         0, nullptr},
        {"INCREASING not used", {S, "tape          Boolean  -         -", "tape          Boolean  -         Y"},
         "doresources(): @S(19): INCREASING <Y> is not used by the resource <tape> with type <BOOLEAN>; ignoring "
         "INCREASING",
         "do_Resources: @S(19): INCREASING <Y> is not used by the resource <tape> with type <BOOLEAN>; ignoring "
         "INCREASING",
         0, nullptr},
        {"type header", {S, "TYPENAME", "TYPE NAME"},
         "dotypelist(): @S(3): keyword line format error for section HostType, ignoring section",
         "do_HostTypes: @S(3): keyword line format error for section HostType, ignoring section", -1, nullptr},
        {"a cluster name of 40 characters", {S, "far          (farhost)", std::string(40, 'f') + " (farhost)"},
         "doclist(): @S(31): Cluster name <" + std::string(40, 'f') + "> is too long or holds '/'; ignoring line",
         "do_Clusters: @S(31): Cluster name <" + std::string(40, 'f') + "> is too long or holds '/'; ignoring line",
         0, nullptr},
    };
    // The daemon reads first and the library second, in the same process. Each side has its own
    // table, allInfo and kzinfo, so both are still there to be compared at the end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.edit);
        std::vector<std::string> daemonLog, libLog;
        int rc = daemonShared(&daemonLog);
        EXPECT_EQ(rc, c.daemonResult) << dump(daemonLog);
        if (!c.daemonLine.empty()) {
            EXPECT_TRUE(has(daemonLog, expand(c.daemonLine))) << expand(c.daemonLine) << "\n" << dump(daemonLog);
        }
        // The daemon's reading went through library code and left state in it; the library has to
        // start afresh, as it would in a client. This reset must leave allInfo alone, since the
        // daemon's records are compared after it.
        kzResetLibState();
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        sharedFileInfo *s = libShared(&libLog);
        // Stops the whole test, not just this case, because the comparison below needs the record.
        // A broken file must still give one, with kzerrno at 0, even where the daemon's result is
        // -1.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(kzerrno, 0);
        if (!c.libLine.empty()) {
            EXPECT_TRUE(has(libLog, expand(c.libLine))) << expand(c.libLine) << "\n" << dump(libLog);
        }
        // The library marks nothing and never stops: its reading of a
        // broken file is its records and its log.
        if (c.differ) {
            c.differ(allInfo, kzinfo);
        } else if (rc == 0) {
            // Reached only if the daemon finished its reading; after -1 it may have stopped part
            // way, and its tables need not match.
            EXPECT_EQ(tableText(allInfo), tableText(kzinfo));
            EXPECT_EQ(daemonClusters(), libClusters(s));
        }
    }
}

// The cluster file: the daemon in checking mode (status and message, as
// the checking-mode cases see them) beside the library's reading here.
TEST_F(Readers, ClusterFileUnderBothPolicies)
{
    if (!nshost::available())
        GTEST_SKIP() << "needs the super-user and unshare(1)";
    const std::string C = "qmx.cluster.alpha";
    using Check = std::function<void(const clusterFileInfo &)>;
    // Writes the shared resources in one line, such as "licenses: 4@[hosta hostb];", with the
    // value as the text the library holds. A location of "!" has no value and the mark as its
    // host, so it comes out as "licenses: @[!];".
    auto instances = [](const clusterFileInfo &c) {
        std::string out;
        // Entries of the same name are not merged, so a resource mapped twice appears twice:
        // "licenses: 4@[hosta];licenses: 2@[hostb];".
        for (int i = 0; i < c.numSharedRes; i++) {
            out += std::string(c.sharedRes[i].resourceName) + ":";
            for (int j = 0; j < c.sharedRes[i].nInstances; j++) {
                const sharedResInstance &in = c.sharedRes[i].instances[j];
                out += " " + std::string(in.value) + "@[";
                for (int k = 0; k < in.nHosts; k++)
                    out += (k ? " " : "") + std::string(in.hostNames[k]);
                out += "]";
            }
            out += ";";
        }
        return out;
    };
    // Keeps the library's order, which need not be that of the file: in the case on
    // administrators' order bob's section comes first, and the text expected is still "alice bob".
    auto admins = [](const clusterFileInfo &c) {
        std::string out;
        for (int i = 0; i < c.cluster->nAdmins; i++)
            out += (i ? " " : "") + std::string(c.cluster->admins[i]);
        return out;
    };
    auto hosts = [](const clusterFileInfo &c) {
        std::string out;
        for (int i = 0; i < c.numHosts; i++)
            out += (i ? " " : "") + std::string(c.hosts[i].hostName);
        return out;
    };
    struct Case {
        const char *name;
        Edit edit;
        std::string daemonLine;
        // Exit status of the daemon process, which is 0 when it has found nothing to object to. A
        // status holds eight bits, so a negative code wraps round: -2 shows as 254 and -1 as 255.
        int status;
        std::string libLine;
        // Null where only the log lines of the two sides are of interest.
        Check lib;
    } cases[] = {
        {"the fixture", {C, "", ""}, "Checking Done.", 0, "", [&](const clusterFileInfo &c) {
             // The fixture names "alice staff". The group staff is replaced by its members, so bob
             // appears here through fileGetgrnam() and the fixture's group file.
             EXPECT_EQ(admins(c), "alice bob");
             EXPECT_EQ(hosts(c), "hosta hostb hostc");
             EXPECT_EQ(instances(c), "licenses: 4@[hosta hostb];");
         }},
        // Differences.
        {"a value 1.5@", {C, "(4@[hosta hostb])", "(1.5@[hosta hostb])"}, "Checking Done.", 0,
         "addResourceMap: @C(26): Bad character <5> in instance; ignoring",
         [&](const clusterFileInfo &c) { EXPECT_EQ(c.numSharedRes, 0); }},
        {"others", {C, "(4@[hosta hostb])", "(4@[hosta] 2@[others])"}, "Checking Done.", 0, "",
         [&](const clusterFileInfo &c) { EXPECT_EQ(instances(c), "licenses: 4@[hosta] 2@[others];"); }},
        {"a resource mapped twice", {C, "licenses      (4@[hosta hostb])", "licenses (4@[hosta])\nlicenses (2@[hostb])"},
         "Checking Done.", 0, "",
         [&](const clusterFileInfo &c) { EXPECT_EQ(instances(c), "licenses: 4@[hosta];licenses: 2@[hostb];"); }},
        {"administrators' order",
         {C, "Begin ClusterAdmins", "Begin ClusterAdmins\nADMINISTRATORS\nbob\nEnd ClusterAdmins\nBegin ClusterManager\n"
                                    "MANAGER\nalice\nEnd ClusterManager\nBegin Unused"},
         "readCluster2(): section <clustermanager> and <clusteradmins> cannot be configured in the same time, "
         "ignoring the second section <ClusterManager>",
         254, "", [&](const clusterFileInfo &c) { EXPECT_EQ(admins(c), "alice bob"); }},
        {"location !", {C, "(4@[hosta hostb])", "!"},
         "openExtResourcesObject: open(@D/libvoqvcl.so) failed, No such file or directory.", 0, "", [&](const clusterFileInfo &c) { EXPECT_EQ(instances(c), "licenses: @[!];"); }},
        {"a host name of 256 characters", {C, "hostc     PC", std::string(256, 'h') + " PC"},
         "dohosts(): @C(21): Invalid hostname " + std::string(256, 'h') + " in section host. Ignoring host", 254,
         "do_Hosts: @C(21): too long host name, ignored.",
         [&](const clusterFileInfo &c) { EXPECT_EQ(hosts(c), "hosta hostb"); }},
        {"an unknown model", {C, "hostc     PC", "hostc     XX"}, "addHost(): @C(21): Unknown host model XX. Ignoring host",
         254, "", [&](const clusterFileInfo &c) { EXPECT_STREQ(c.hosts[2].hostModel, "XX"); }},
        {"an unknown host resource", {C, "(cdrom)", "(cdrom dvd)"},
         "addHost(): @C(20): Invalid resource name <dvd> for host hostb in section host; ignoring dvd", 254, "",
         [&](const clusterFileInfo &c) { EXPECT_EQ(c.hosts[1].nRes, 2); }},
        {"R and SERVER", {C, "SERVER  r1m", "SERVER  R"},
         "dohosts(): @C(18): keyword line: conflicting keyword definition: you cannot define both 'R' and 'SERVER_'. "
         "'R' ignored",
         254,
         "do_Hosts: @C(18): keyword line: conflicting keyword definition: you cannot define both 'R' and 'SERVER'. "
         "'R' ignored",
         nullptr},
        // The same reading in each side's words.
        {"an unknown host", {C, "hostc     PC", "hostz     PC"},
         "addHost(): @C(21): Invalid hostname hostz in section host. Ignoring host", 254,
         "do_Hosts: @C(21): Invalid hostname hostz in section host. Ignoring host",
         [&](const clusterFileInfo &c) { EXPECT_EQ(hosts(c), "hosta hostb"); }},
        {"location brackets", {C, "(4@[hosta hostb])", "(4@[hosta hostb)"},
         "addResourceMap: @C(26): number of '[' is not match that of ']' in <4@[hosta hostb> for resource "
         "<licenses>; ignoring",
         254,
         "addResourceMap: @C(26): number of '[' is not match that of ']' in <4@[hosta hostb> for resource "
         "<licenses>; ignoring",
         [&](const clusterFileInfo &c) { EXPECT_EQ(c.numSharedRes, 0); }},
        {"an unknown mapped resource", {C, "licenses      (4@", "nolic         (4@"},
         "doresourcemap(): @C(26): Resource name <nolic> is  not defined; ignoring line", 254,
         "doResourceMap: @C(26): Resource name <nolic> is  not defined; ignoring line", nullptr},
        {"host values", {C, "0       -    ()", "0       -"},
         "dohosts(): @C(21): values do not match keys for section host, ignoring line", 254,
         "do_Hosts: @C(21): values do not match keys for section host, ignoring line",
         [&](const clusterFileInfo &c) { EXPECT_EQ(hosts(c), "hosta hostb"); }},
        {"an empty Host section", {C, "Begin Host\n", "Begin Host\nEnd Host\nBegin Host\n"},
         "dohosts(): @C(18): empty host section", 255, "do_Hosts: @C(18): empty host section",
         [&](const clusterFileInfo &c) { EXPECT_EQ(hosts(c), "hosta hostb hostc"); }},
        {"no valid administrator", {C, "(alice staff)", "(nosuchuser)"},
         "getClusAdmins(): @C(4): No valid user for section clusteradmins: nosuchuser", 255,
         "getClusAdmins: @C(4): No valid user for section clusteradmins: nosuchuser",
         [&](const clusterFileInfo &c) { EXPECT_EQ(c.cluster->nAdmins, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a directory of its own. The two objects trade paths, so shared(),
        // cluster() and expand() follow without being told. If an ASSERT leaves the loop early,
        // each path is still held by exactly one object.
        TempDir caseDir;
        dir.path.swap(caseDir.path);
        prepare(c.edit);
        // Runs as a separate process under the host name hosta, one of the hosts in the fixture's
        // cluster file. Nothing it does reaches the state of this process, so its findings are
        // read from its exit status and error output.
        RunResult daemon = run(nshost::asHost("hosta", dir.path, {VOQ_BINARY, "-C", "-3", "-d", dir.path}),
                               nshost::daemonOptions());
        EXPECT_EQ(daemon.status, c.status) << daemon.err;
        // The blank-enclosed text in front and the line end behind tie the message down at both
        // sides, so it has to match in full, while whatever the line begins with is left open.
        EXPECT_NE(daemon.err.find(" 3.2.4 " + expand(c.daemonLine) + "\n"), std::string::npos)
            << expand(c.daemonLine) << "\n--- got:\n" << daemon.err;

        kzResetLibState();
        loadUserFiles(dir.path);
        // Must follow kzResetLibState(), which puts the system's lookups back. With the
        // replacements, administrators are checked against the fixture's files and not the
        // accounts of the machine running the test.
        kzUserDb.getpwnam = fileGetpwnam;
        kzUserDb.getgrnam = fileGetgrnam;
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        std::vector<std::string> libLog;
        // The shared file comes first because kz_readcluster() takes its resource, type and model
        // tables from s->info.
        sharedFileInfo *s = libShared(&libLog);
        ASSERT_NE(s, nullptr);
        LogCapture log;
        clusterFileInfo *info = kz_readcluster(cluster().c_str(), s->info);
        // Replaces the lines of the shared file's reading, so only what kz_readcluster() logged is
        // searched for 'libLine'.
        libLog = log.texts();
        ASSERT_NE(info, nullptr);
        if (!c.libLine.empty()) {
            EXPECT_TRUE(has(libLog, expand(c.libLine))) << expand(c.libLine) << "\n" << dump(libLog);
        }
        if (c.lib)
            c.lib(*info);
        // Gives the directory of the case back to caseDir, which goes out of scope here, and the
        // test's own directory back to 'dir' for the next round.
        dir.path.swap(caseDir.path);
    }
}
