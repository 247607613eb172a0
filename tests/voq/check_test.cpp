// voq -C on broken configurations: each case is the fixture of
// tests/voq/fixtures/check changed in one place, checked as host "hosta";
// the case names the exact message, with its file and line, and the exit
// status (0 clean, 254 errors found, 255 fatal).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nshost.h"
#include "testutil.h"

using namespace testutil;

namespace {

const std::string kFixture = std::string(VOQ_SOURCE_DIR) + "/tests/voq/fixtures/check";

// One change to a copied file. The from text must match exactly, blanks included, and its first
// occurrence is replaced, so it has to be long enough to hit the right place. Edits in a list are
// applied in order, each to the result of the one before.
struct Edit {
    std::string file;   // "qmx.shared", "qmx.cluster.alpha", ...
    std::string from;   // text of the fixture, replaced once
    std::string to;
};

// One run of the checker with its own configuration directory, which must live as long as messages
// are compared, because they contain its path. An object serves for one check only: prepare copies
// without overwriting, so a second use would throw on the files already there.
struct CheckRun {
    TempDir dir;
    RunResult result;

    std::string shared() const { return dir.file("qmx.shared"); }
    std::string cluster() const { return dir.file("qmx.cluster.alpha"); }

    // "@S" and "@C" in a text stand for the paths of the two files.
    std::string expand(std::string text) const
    {
        // Replaces each mark until none is left; the paths hold no mark themselves, so the inner
        // loop ends. "@S(7): section" becomes "/tmp/voqtest.XXXXXX/qmx.shared(7): section", with
        // the real directory name in place of the X's.
        for (const auto &[mark, path] : {std::pair{std::string("@S"), shared()}, std::pair{std::string("@C"), cluster()}})
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), path);
        return text;
    }

    // Looks for the text as the whole remainder of a log line: the release number stands before it
    // and a line break follows. So "Checking Done." does not match the line "Checking Done.
    // Warning(s)/error(s) found.", which begins the same way. The literal 3.2.4 has to agree with
    // the release that the daemon logs.
    bool logged(const std::string &text) const
    {
        return result.err.find(" 3.2.4 " + expand(text) + "\n") != std::string::npos;
    }
};

// Builds the directory of one case: the fixture's files, then qmx.conf, then the edits. It returns
// void because ASSERT_NE needs that. A from text that is not found is reported as a failure, so a
// changed fixture cannot silently turn an edit into nothing.
void prepare(CheckRun &r, const std::vector<Edit> &edits)
{
    for (const auto &entry : std::filesystem::directory_iterator(kFixture))
        std::filesystem::copy_file(entry.path(), r.dir.file(entry.path().filename().string()));
    // Written here because the directory is known only at run time, and before the edits, so that
    // an edit can change qmx.conf too, as PluginResources does.
    writeFile(r.dir.file("qmx.conf"), "QMX_CONFDIR=" + r.dir.path + "\nQMX_SERVERDIR=" + r.dir.path + "\n");
    for (const Edit &e : edits) {
        std::string path = r.dir.file(e.file);
        std::string text = readFile(path);
        size_t at = text.find(e.from);
        ASSERT_NE(at, std::string::npos) << e.file << ": " << e.from;
        text.replace(at, e.from.size(), e.to);
        writeFile(path, text);
    }
}

// Runs the checker on the edited copy and leaves its status and output in r. The default options
// give the arguments -C -3 -d and the directory, which is debug level 3; without -3 the level is
// 2.
void check(CheckRun &r, const std::vector<Edit> &edits, const std::vector<std::string> &options = {"-C", "-3"})
{
    prepare(r, edits);
    std::vector<std::string> argv = {VOQ_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-d");
    argv.push_back(r.dir.path);
    r.result = run(nshost::asHost("hosta", r.dir.path, argv), nshost::daemonOptions());
}

class CheckMode : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies can use nshost without
    // asking again.
    void SetUp() override
    {
        if (!nshost::available())
            GTEST_SKIP() << "needs the super-user and unshare(1)";
    }
};

}  // namespace

// The baseline for the other cases: as the unedited fixture gives status 0 and no error summary,
// an error seen elsewhere comes from the edit made there.
TEST_F(CheckMode, TheFixtureIsClean)
{
    CheckRun r;
    check(r, {});
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_TRUE(r.logged("Checking Done.")) << r.result.err;
    EXPECT_FALSE(r.logged("Checking Done. Warning(s)/error(s) found."));

    // At debug level 2 the invoker is the only administrator.
    CheckRun level2;
    check(level2, {}, {"-C"});
    EXPECT_EQ(level2.result.status, 0) << level2.result.err;
    EXPECT_TRUE(level2.logged("domanager(): @C(5): The cluster manager is the invoker <root> in debug mode"))
        << level2.result.err;
}

// Each row makes one change, then expects one message, an exit status and a closing summary. Line
// numbers refer to the edited file, so adding or removing a line in the fixture moves the numbers
// below it. Status 0 does not mean silence: a key without '=' is reported, yet the run does not
// count as failed. With 254 the check still reaches its "Checking Done." line; with 255 it ends in
// the fatal summary instead.
TEST_F(CheckMode, BrokenConfigurations)
{
    const std::string S = "qmx.shared", C = "qmx.cluster.alpha";
    // A row holds one message, so an edit that causes two is listed twice: TYPENAME turned into
    // TYPE NAME gives a complaint about the keyword line and another about the lost HostType
    // section, both with status 255.
    struct Case {
        const char *name;
        Edit edit;
        std::string message;
        int status;
    } cases[] = {
        // Section syntax.
        {"end without name", {S, "End HostType", "End"}, "@S(7): section HostType ended without section name, ignored", 0},
        {"end with another name", {C, "End Parameters", "End Params"},
         "@C(10): section parameters ended with wrong section name Params,ignored", 0},
        {"begin without name", {S, "Begin NewIndex", "Begin"},
         "readShared(): @S(23): Section name expected after Begin; ignoring section", 254},
        {"unknown shared section", {S, "Begin NewIndex", "Begin NewIndexes"},
         "readShared(): @S(23): Invalid section name NewIndexes; ignoring section", 254},
        {"unknown cluster section", {C, "Begin RemoteClusters", "Begin Remote"},
         "readCluster2() @C(12): Invalid section name Remote, ignoring section", 254},
        {"end of file in a section", {S, "End Cluster\n", ""}, "doclist(): @S(31): Premature EOF in section cluster", 255},
        {"key without =", {C, "HOST_INACTIVITY_LIMIT = 5", "HOST_INACTIVITY_LIMIT 5"},
         "readHvalues: @C(9): missing '=' after keyword HOST_INACTIVITY_LIMIT, section parameters ignoring the line",
         0},
        // HostType.
        {"illegal type name", {S, "HPUX", "HP-UX"},
         "dotypelist(): @S(6): illegal character (one of .!-=+*/[]@:&|{}'`\"), ignoring type HP-UX", 254},
        {"type header", {S, "TYPENAME", "TYPE NAME"},
         "dotypelist(): @S(3): keyword line format error for section HostType, ignoring section", 255},
        {"type section lost", {S, "TYPENAME", "TYPE NAME"}, "@S: HostType section missing or invalid", 255},
        {"type duplicate", {S, "HPUX", "LINUX"}, "addHostType(): host type LINUX multiply defined", 254},
        // HostModel.
        {"cpu factor", {S, "SLOW       0.5", "SLOW       0"},
         "dohostmodel(): @S(13): Bad cpuFactor for host model SLOW, ignoring line", 254},
        {"horizontal models", {S, "MODELNAME  CPUFACTOR", "MODELNAME = PC"},
         "dohostmodel(): @S(10): horizontal HostModel section not implemented yet, ignoring section", 255},
        {"model section lost", {S, "MODELNAME  CPUFACTOR", "MODELNAME = PC"},
         "readShared(): HostModel section missing or invalid in @S", 255},
        // Resource.
        {"interval", {S, "tape          Boolean  -", "tape          Boolean  0"},
         "doresources(): @S(19): INTERVAL <0> for resource <tape> should be a integer greater than 0; ignoring "
         "resource <tape> in section resource",
         254},
        {"built-in override", {S, "tape          Boolean  -         -", "r1m           Numeric  -         N"},
         "doresources(): @S(19): Built-in resource r1m can't be overrided with different type or increasing. "
         "Ignoring line",
         254},
        {"not used INCREASING", {S, "tape          Boolean  -         -", "tape          Boolean  -         Y"},
         "doresources(): @S(19): INCREASING <Y> is not used by the resource <tape> with type <BOOLEAN>; ignoring "
         "INCREASING",
         0},
        {"resource name the evaluator cannot call", {S, "tape          Boolean", "eq            Boolean"},
         "doresources(): @S(19): Resource name <eq> cannot be used in a resource requirement; ignored", 254},
        // NewIndex.
        {"index name the evaluator cannot call", {S, "(Users)      users", "(Users)      round"},
         "setIndex(): @S(25): Index name <round> cannot be used in a resource requirement; ignored", 254},
        {"index name", {S, "(Users)      users", "(Users)      9users"},
         "setIndex(): @S(25): Index name <9users> begun with a digit is illegal; ignored", 254},
        {"index header", {S, "INTERVAL  INCREASING  DESCRIPTION  NAME", "INTERVAL  INCREASING  NAME"},
         "doindex(): @S(24): keyword line format error for section newindex; ignoring section", 254},
        // Cluster.
        {"server host", {S, "(farhost)", "(nohost)"}, "Invalid host nohost for cluster far, ignoring", 254},
        {"cluster without server", {S, "(farhost)", "(nohost)"}, "doclist(): Ignoring cluster far", 254},
        // ClusterAdmins, read at debug level 3.
        {"one unknown administrator", {C, "(alice staff)", "(alice nosuchuser)"},
         "getAdmins(): @C(4): Invalid user for section clusteradmins: nosuchuser", 0},
        {"no valid administrator", {C, "(alice staff)", "(nosuchuser)"},
         "getClusAdmins(): @C(4): No valid user for section clusteradmins: nosuchuser", 255},
        // Parameters.
        {"inactivity limit", {C, "HOST_INACTIVITY_LIMIT = 5", "HOST_INACTIVITY_LIMIT = 1"},
         "doclparams(): @C(10): Invalid host inactivity limit in section parameters: 1. Ignoring.", 254},
        {"16-bit limit", {C, "HOST_INACTIVITY_LIMIT = 5", "HOST_INACTIVITY_LIMIT = 40000"},
         "doclparams(): @C(10): Invalid host inactivity limit in section parameters: 40000. Ignoring.", 254},
        {"vertical parameters", {C, "EXINTERVAL = 15", "EXINTERVAL"},
         "doclparams(): @C(8): vertical section not supported, ignoring section", 254},
        // RemoteClusters.
        {"remote cluster name", {C, "far          N", "faraway      N"},
         "doclusters(): @C(14): Invalid cluster name faraway, ignoring", 254},
        {"remote header", {C, "CLUSTERNAME  EQUIV", "CLUSTER  EQUIV"},
         "doclusters(): @C(13): keyword line format error for section remotecluters, ignoring section", 254},
        // Host.
        {"host resource", {C, "(cdrom)", "(cdrom dvd)"},
         "addHost(): @C(20): Invalid resource name <dvd> for host hostb in section host; ignoring dvd", 254},
        {"host model", {C, "hostc     PC", "hostc     XX"}, "addHost(): @C(21): Unknown host model XX. Ignoring host", 254},
        {"host values", {C, "0       -    ()", "0       -"},
         "dohosts(): @C(21): values do not match keys for section host, ignoring line", 254},
        {"unknown host", {C, "hostc     PC", "hostz     PC"},
         "addHost(): @C(21): Invalid hostname hostz in section host. Ignoring host", 254},
        {"R and SERVER", {C, "SERVER  r1m", "SERVER  R"},
         "dohosts(): @C(18): keyword line: conflicting keyword definition: you cannot define both 'R' and 'SERVER_'. "
         "'R' ignored",
         254},
        // ResourceMap.
        {"location brackets", {C, "(4@[hosta hostb])", "(4@[hosta hostb)"},
         "addResourceMap: @C(26): number of '[' is not match that of ']' in <4@[hosta hostb> for resource "
         "<licenses>; ignoring",
         254},
        {"map of a built-in index", {C, "licenses      (4@", "r15s          (4@"},
         "doresourcemap(): @C(26): Resource <r15s> is a built-in load index and cannot be shared; ignoring line", 254},
        {"map of an unknown resource", {C, "licenses      (4@", "nolic         (4@"},
         "doresourcemap(): @C(26): Resource name <nolic> is  not defined; ignoring line", 254},
        {"static instance without value", {C, "(4@[hosta hostb])", "(4@[hosta] [hostb])"},
         "addResourceMap: @C(26): Value must be defined for static resource; ignoring resource <licenses>, instance "
         "<[hostb]>",
         0},
        // Fatal.
        {"empty Host section", {C, "Begin Host\n", "Begin Host\nEnd Host\nBegin Host\n"},
         "dohosts(): @C(18): empty host section", 255},
        {"empty ResourceMap", {C, "RESOURCENAME  LOCATION\nlicenses      (4@[hosta hostb])\n", ""},
         "readCluster(): Above fatal error(s) found.", 255},
        {"local host in no cluster file", {C, "hosta     PC", "hostd     PC"},
         "setMyClusterName(): unable to find the cluster file containing local host hosta", 255},
        {"client-only local host", {C, "LINUX    1       3.5", "LINUX    0       3.5"},
         "readCluster(): Local host hosta is configured as client-only in file qmx.cluster.alpha; VOQ will not run "
         "on a client-only host",
         254},
        {"no cluster in the shared file", {S, "alpha        -", "beta         -"},
         "setMyClusterName(): unable to find the cluster file containing local host hosta", 255},
    };
    for (const Case &c : cases) {
        // The rows share the assertions below, so the name is what tells a failing row apart.
        SCOPED_TRACE(c.name);
        CheckRun r;
        check(r, {c.edit});
        EXPECT_EQ(r.result.status, c.status) << r.result.err;
        EXPECT_TRUE(r.logged(c.message)) << r.expand(c.message) << "\n--- got:\n" << r.result.err;
        const char *summary = c.status == 0 ? "Checking Done." : c.status == 254 ? "Checking Done. Warning(s)/error(s) found."
                                                                                 : "Above fatal error(s) found.";
        // Searched as a fragment, not with logged, because a function name can precede the fatal
        // summary, as in "readCluster(): Above fatal error(s) found." The text for status 0 also
        // begins the one for 254; the status check above keeps these two apart.
        EXPECT_NE(r.result.err.find(summary), std::string::npos) << r.result.err;
    }
}

// Resources that the plug-in defines and locates ("!"), checked with the
// plug-in in the directory of QMX_VOQ_PLUGINDIR: a plug-in of the
// daemon's version, one of another version, none, and plug-ins the
// daemon refuses to load; each refusal is named once.
TEST_F(CheckMode, PluginResources)
{
    // The copied library belongs to the user running the test, so it is root's only with effective
    // uid 0; the row that gives the file away with chown needs the same right.
    if (geteuid() != 0)
        GTEST_SKIP() << "the plug-in must be root's";
    const std::string S = "qmx.shared", C = "qmx.cluster.alpha";
    const std::vector<Edit> rows = {
        {S, "End Resource", "extnum        !        -         -           -\n"
                            "extstr        !        -         -           -\n"
                            "extshared     !        -         -           -\n"
                            "extnoloc      !        -         -           -\n"
                            "extbadloc     !        -         -           -\nEnd Resource"},
        {C, "End ResourceMap", "extshared     !\nextnoloc      !\nextbadloc     !\nEnd ResourceMap"},
    };
    const std::string noLocation =
        "setExtResourcesLoc(): Failed to get LOCATION specified for external resource <extnoloc>; Set to default";
    // The sign that the plug-in gave no definitions: expected in each row but the first, where it
    // must be absent.
    const std::string defaulted = "setExtResourcesDefDefault(): Fail to get external resource extnum definition, "
                                  "set to default";
    // A row picks a library, the directory named in qmx.conf and an optional change to the
    // installed file. Only the first row expects 254: there the plug-in is used, and its failing
    // location for extbadloc is an error. In the others the plug-in is refused or absent, defaults
    // apply and the status is 0.
    struct Case {
        const char *name;
        const char *plugin;            // null: none installed
        std::string pluginDir;         // "@L" the library's directory
        // Called with the library's path once it is installed and before the check; null leaves
        // the file alone. It returns void, which the ASSERT_EQ in one row needs.
        std::function<void(const std::string &lib)> change;
        std::vector<std::string> logged;
        // Fragments that must appear nowhere in the output. They are searched as written, so the
        // marks @L, @S and @C are not replaced here.
        std::vector<std::string> notLogged;
        int status;
    } cases[] = {
        {"version 2", VCL_V2, "@L", nullptr,
         {noLocation, "setExtResourcesLoc(): addResourceMap(extbadloc) failed.",
          "doresourcemap(): Ignoring the external resource location <extbadloc>(29) in section resourceMap of file @C",
          "setExtResourcesDef(): increasing <Y> is not used by the resource <extstr> with type <String>; ignoring "
          "INCREASING"},
         {defaulted}, 254},
        {"version 3", VCL_V3, "@L", nullptr,
         {"external resource shared object version mismatch", defaulted,
          "setExtResourcesLoc(): Failed to get LOCATION specified for external resource <extshared>; Set to default"},
         {"addResourceMap(extbadloc) failed"}, 0},
        {"no plug-in", nullptr, "@L", nullptr,
         {"openExtResourcesObject: open(@L/libvoqvcl.so) failed, No such file or directory.", defaulted}, {}, 0},
        {"relative directory", VCL_V2, "lib", nullptr,
         {"openExtResourcesObject: plug-in directory <lib> is not an absolute path; the plug-in is not loaded",
          defaulted},
         {}, 0},
        {"file not root's", VCL_V2, "@L", [](const std::string &lib) { ASSERT_EQ(chown(lib.c_str(), 65534, 0), 0); },
         {"openExtResourcesObject: plug-in <@L/libvoqvcl.so> is not owned by root; the plug-in is not loaded",
          defaulted},
         {}, 0},
        {"file group-writable", VCL_V2, "@L", [](const std::string &lib) { chmod(lib.c_str(), 0775); },
         {"openExtResourcesObject: plug-in <@L/libvoqvcl.so> is writable by group or others; the plug-in is not "
          "loaded",
          defaulted},
         {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CheckRun r;
        std::string libDir = r.dir.file("lib");
        mkdir(libDir.c_str(), 0755);
        std::string lib = libDir + "/libvoqvcl.so";
        if (c.plugin) {
            std::filesystem::copy_file(c.plugin, lib);
            // Sets the mode before the row's change runs; the other way round, the 0775 of the
            // group-writable row would be undone and nothing would be refused.
            chmod(lib.c_str(), 0755);
            if (c.change)
                c.change(lib);
        }
        std::vector<Edit> edits = rows;
        // In the relative row the library is still installed in libDir and only the configured
        // path is "lib", so the refusal comes from the path, not from a missing file.
        std::string dirKey = c.pluginDir == "@L" ? libDir : c.pluginDir;
        // Puts the new key on a line of its own ahead of QMX_SERVERDIR, which the replacement
        // repeats: QMX_SERVERDIR=/tmp/d becomes QMX_VOQ_PLUGINDIR=/tmp/d/lib, a line break and
        // QMX_SERVERDIR=/tmp/d.
        edits.push_back({"qmx.conf", "QMX_SERVERDIR", "QMX_VOQ_PLUGINDIR=" + dirKey + "\nQMX_SERVERDIR"});
        check(r, edits);
        // Handles @L, which CheckRun::expand does not know, and leaves @S and @C to logged.
        auto fill = [&](std::string text) {
            for (size_t at; (at = text.find("@L")) != std::string::npos;)
                text.replace(at, 2, libDir);
            return text;
        };
        EXPECT_EQ(r.result.status, c.status) << r.result.err;
        for (const std::string &line : c.logged) {
            EXPECT_TRUE(r.logged(fill(line))) << fill(line) << "\n--- got:\n" << r.result.err;
            // Logged once, whatever number of rows name the plug-in.
            if (line.find("openExtResourcesObject") == 0 || line.find("external resource") == 0) {
                // Searches again from one character after the first hit and expects nothing. If
                // the line was not found at all, npos + 1 wraps to 0 and the whole text is
                // searched without a hit, so only the check above fails.
                EXPECT_EQ(r.result.err.find(fill(line), r.result.err.find(fill(line)) + 1), std::string::npos);
            }
        }
        for (const std::string &line : c.notLogged)
            EXPECT_EQ(r.result.err.find(line), std::string::npos) << line;
    }
}
