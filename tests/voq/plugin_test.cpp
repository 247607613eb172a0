// The external-resources plug-in in the test process: the loader's checks
// of where the plug-in comes from, the version test, a failed load never
// tried again, missing entries, bounded values, and the definitions the
// shared-file reader takes from the plug-in.  The plug-ins are the test
// libraries of tests/voq/plugin.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// Every log line gets its own repeat window, so that a line logged twice
// is seen twice.
time_t fakeNow = 2000000;
// Stands in for the daemon's clock and moves it on by 1000 at each call, the first giving 2001000.
// Like time(), it also stores the value through the pointer when there is one.
time_t advancingTime(time_t *out)
{
    fakeNow += 1000;
    if (out)
        *out = fakeNow;
    return fakeNow;
}

// Any user other than 0 would do. The number needs no account, because chown by the super-user
// takes it as it stands.
const uid_t kNobody = 65534;

// Lines that begin with 'prefix' (those that end in the loader's own
// error text).
int countPrefixed(LogCapture &log, const std::string &prefix)
{
    // A text shorter than the prefix compares as different and doesn't count. Comparing the
    // beginning alone is needed for lines that end in the dynamic loader's message, whose wording
    // depends on the system.
    int n = 0;
    for (const std::string &t : log.texts())
        n += t.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Each test starts from a good version 2 plug-in in a directory of its own and then changes what
// it is about. The members are public because the table of broken set-ups reaches them from
// functions outside the class.
class Plugin : public ::testing::Test {
public:
    TempDir dir;
    // A directory below the scratch one, so that its owner and mode can be spoilt without touching
    // the directory that holds qmx.conf.
    std::string libDir;
    std::string lib;

    void SetUp() override
    {
        // The loader wants files owned by root, which another user can't create. Skipping in SetUp
        // keeps the test body from running, but TearDown still does.
        if (geteuid() != 0)
            GTEST_SKIP() << "the plug-in must be root's: needs the super-user";
        voqResetState();
        kz_openlog("plugin_test", nullptr, 1, "LOG_DEBUG3");
        // Put in place before any entry is called, so that repeated lines are seen from the first
        // one on.
        kzSys.time = advancingTime;
        libDir = dir.file("lib");
        lib = libDir + "/libvoqvcl.so";
        mkdir(libDir.c_str(), 0755);
        // The mode given to mkdir is reduced by the umask; chmod makes it exactly 0755, which the
        // loader's test of the write bits depends on.
        chmod(libDir.c_str(), 0755);
        install(VCL_V2);
        writeConf("QMX_VOQ_PLUGINDIR=" + libDir + "\n");
        // Leads the loader to the qmx.conf just written, and not to one installed on the machine.
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QMX_ENVDIR");
        voqResetState();
    }

    // Puts one of the built variants in place under the name the loader looks for. It replaces an
    // existing file, so a test can call it again after SetUp has installed version 2.
    void install(const char *variant)
    {
        std::filesystem::copy_file(variant, lib, std::filesystem::copy_options::overwrite_existing);
        chmod(lib.c_str(), 0755);
    }
    // qmx.conf with the plug-in's keys (none by default).
    void writeConf(const std::string &pluginKeys = "")
    {
        // The configuration is written as a whole: keys from an earlier call are gone unless they
        // are passed again.
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\n" + pluginKeys);
    }
};

}  // namespace

// Each case breaks the set-up of a good plug-in in one place; the loader
// refuses it with a line naming the reason, once, and every entry takes
// its fallback from then on without a second try.
TEST_F(Plugin, RefusedPluginsAreLoggedOnceAndNeverTriedAgain)
{
    // The cases follow the chain of checks: finding the directory, its owner and mode, opening the
    // file, its owner, mode and kind, loading it, and finally its version. Since all else is in
    // order, the line logged must come from the one thing broken.
    struct Case {
        const char *what;
        std::function<void(Plugin &)> breakIt;
        std::string logged;   // "@L" stands for the library's path, "@D" for its directory, "@T" for the scratch directory
    } cases[] = {
        {"a relative directory", [](Plugin &p) { p.writeConf("QMX_VOQ_PLUGINDIR=lib\n"); },
         "openExtResourcesObject: plug-in directory <lib> is not an absolute path; the plug-in is not loaded"},
        {"a directory not root's", [](Plugin &p) { ASSERT_EQ(chown(p.libDir.c_str(), kNobody, 0), 0); },
         "openExtResourcesObject: plug-in directory <@D> is not owned by root; the plug-in is not loaded"},
        {"a directory others may write", [](Plugin &p) { chmod(p.libDir.c_str(), 0757); },
         "openExtResourcesObject: plug-in directory <@D> is writable by group or others; the plug-in is not loaded"},
        {"a directory the group may write", [](Plugin &p) { chmod(p.libDir.c_str(), 0775); },
         "openExtResourcesObject: plug-in directory <@D> is writable by group or others; the plug-in is not loaded"},
        {"a file not root's", [](Plugin &p) { ASSERT_EQ(chown(p.lib.c_str(), kNobody, 0), 0); },
         "openExtResourcesObject: plug-in <@L> is not owned by root; the plug-in is not loaded"},
        {"a file the group may write", [](Plugin &p) { chmod(p.lib.c_str(), 0775); },
         "openExtResourcesObject: plug-in <@L> is writable by group or others; the plug-in is not loaded"},
        {"a file others may write", [](Plugin &p) { chmod(p.lib.c_str(), 0757); },
         "openExtResourcesObject: plug-in <@L> is writable by group or others; the plug-in is not loaded"},
        {"a link to a file not root's",
         [](Plugin &p) {
             // The link itself belongs to root, being made by this process, and points to a file
             // that doesn't. The refusal shows that the owner of the target counts.
             std::string real = p.dir.file("real.so");
             std::filesystem::rename(p.lib, real);
             ASSERT_EQ(chown(real.c_str(), kNobody, 0), 0);
             std::filesystem::create_symlink(real, p.lib);
         },
         "openExtResourcesObject: plug-in <@L> is not owned by root; the plug-in is not loaded"},
        {"a directory in place of the file",
         [](Plugin &p) {
             // The new directory is root's and has mode 0755, so owner and mode give no reason to
             // refuse and the kind of file is what remains.
             std::filesystem::remove(p.lib);
             mkdir(p.lib.c_str(), 0755);
         },
         "openExtResourcesObject: plug-in <@L> is not a regular file; the plug-in is not loaded"},
        {"no file", [](Plugin &p) { std::filesystem::remove(p.lib); },
         "openExtResourcesObject: open(@L) failed, No such file or directory."},
        {"no directory", [](Plugin &p) { p.writeConf("QMX_VOQ_PLUGINDIR=" + p.dir.file("none") + "\n"); },
         "openExtResourcesObject: stat(@T/none) failed, No such file or directory."},
        {"not a library", [](Plugin &p) { writeFile(p.lib, "not a library\n", 0755); },
         "openExtResourcesObject: dlopen(@L) failed, errmsg: "},
        {"version 3", [](Plugin &p) { p.install(VCL_V3); }, "external resource shared object version mismatch"},
        {"no version entry", [](Plugin &p) { p.install(VCL_NOVER); },
         "openExtResourcesObject: dlsym(voq_vcl_get_eres_version) failed, errmsg: "},
        {"no key naming a directory", [](Plugin &p) { p.writeConf(""); },
         "openExtResourcesObject: QMX_SERVERDIR is not defined in qmx.conf file."},
        {"a server directory without the plug-in",
         [](Plugin &p) { p.writeConf("QMX_SERVERDIR=" + p.dir.path + "\n"); },
         "openExtResourcesObject: open(@T/libvoqvcl.so) failed, No such file or directory."},
        {"no qmx.conf", [](Plugin &p) { std::filesystem::remove(p.dir.file("qmx.conf")); },
         "openExtResourcesObject: QMX_SERVERDIR is not defined in qmx.conf file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the failed attempt of the previous case. Without it the loader would not try
        // again, and no reason would be logged for this case.
        resetPluginState();
        chmod(libDir.c_str(), 0755);
        ASSERT_EQ(chown(libDir.c_str(), 0, 0), 0);
        // The previous case may have left a link or a directory under this name. Removing it first
        // matters: a copy would write through a link into its target and would fail on a
        // directory.
        std::filesystem::remove_all(lib);
        install(VCL_V2);
        writeConf("QMX_VOQ_PLUGINDIR=" + libDir + "\n");
        // Comes last, after the good set-up is complete, so that nothing above undoes the damage.
        c.breakIt(*this);

        std::string logged = c.logged;
        // Puts the paths of this run into the expected text, so "stat(@T/none)" names the scratch
        // directory. The search starts over after each replacement, which ends only because the
        // paths contain none of the marks.
        for (auto [mark, text] : {std::pair{std::string("@L"), lib}, std::pair{std::string("@D"), libDir},
                                  std::pair{std::string("@T"), dir.path}})
            for (size_t at; (at = logged.find(mark)) != std::string::npos;)
                logged.replace(at, mark.size(), text);

        LogCapture first;
        // The first call makes the attempt and fails. The four entries after it must take their
        // fallbacks from that result: -1, null, null and the text "-".
        EXPECT_EQ(openExtResourcesObject(), -1);
        EXPECT_EQ(getExtResourcesVer(), -1);
        EXPECT_EQ(getExtResourcesDef("extnum"), nullptr);
        EXPECT_EQ(getExtResourcesLoc("extshared"), nullptr);
        EXPECT_STREQ(getExtResourcesVal("extnum"), "-");
        first.finish();
        // Five calls, one line: the attempt is made once, or the advancing clock would let the
        // repeats appear.
        EXPECT_EQ(countPrefixed(first, logged), 1) << logged << "\n" << first.raw;

        // Put right, it is still not loaded: nothing is read or logged again.
        std::filesystem::remove_all(lib);
        // Everything the case broke is mended, so a second attempt would succeed; the calls below
        // can fail only because none is made.
        install(VCL_V2);
        chmod(libDir.c_str(), 0755);
        ASSERT_EQ(chown(libDir.c_str(), 0, 0), 0);
        writeConf("QMX_VOQ_PLUGINDIR=" + libDir + "\n");
        LogCapture later;
        EXPECT_EQ(openExtResourcesObject(), -1);
        EXPECT_EQ(getExtResourcesVer(), -1);
        EXPECT_STREQ(getExtResourcesVal("extnum"), "-");
        // The log must be wholly empty, not just free of the earlier line.
        EXPECT_EQ(later.texts(), std::vector<std::string>{});
    }
}

TEST_F(Plugin, EntriesOfALoadedPlugin)
{
    // The server directory serves when the plug-in directory is not set.
    writeConf("QMX_SERVERDIR=" + libDir + "\n");
    LogCapture log;
    // No explicit opening is needed, as asking for the version loads the plug-in. Opening it
    // afterwards finds it loaded and reports success.
    ASSERT_EQ(getExtResourcesVer(), EXT_RESOURCES_VERSION);
    EXPECT_EQ(openExtResourcesObject(), 0);
    const extResourceDef *def = getExtResourcesDef("extnum");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->type, "Numeric");
    EXPECT_EQ(getExtResourcesDef("nosuch"), nullptr);
    EXPECT_STREQ(getExtResourcesLoc("extshared"), "[all]");
    EXPECT_EQ(getExtResourcesLoc("nosuch"), nullptr);

    std::string v39 = "123456789012345678901234567890123456789";
    // A value may have at most 39 characters, which the cases with 39 and 40 test on both sides.
    struct Case {
        const char *name;
        const char *value;   // null: no value
    } cases[] = {
        {"extnum", "42.5"},
        {"extstr", "up"},
        {"anything", "7"},
        {"ext39", v39.c_str()},
        {"ext40", nullptr},     // one character over the bound: refused, not cut
        {"extnull", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *value = getExtResourcesVal(c.name);
        // In a loaded plug-in a missing value is null, unlike the "-" that stands for a plug-in
        // that could not be loaded. The name "anything" is not in the plug-in's table and gets the
        // plug-in's own answer, 7.
        if (c.value)
            EXPECT_STREQ(value, c.value);
        else
            EXPECT_EQ(value, nullptr);
    }
    log.finish();
    // Falling back to the server directory is reported once, however many entries are called,
    // because the directory is looked up when loading.
    EXPECT_EQ(log.count("openExtResourcesObject: QMX_VOQ_PLUGINDIR is not defined in qmx.conf file."), 1);
    EXPECT_EQ(log.count("getExtResourcesVal: value of external resource <ext40> is longer than 39 characters; "
                        "ignored"),
              1);
    EXPECT_EQ(closeExtResourcesObject(), 0);
    // Closing when nothing is open counts as success, so a caller need not keep track.
    EXPECT_EQ(closeExtResourcesObject(), 0);
}

// A plug-in without the location entry still loads, in contrast to one without the version entry,
// which is refused.
TEST_F(Plugin, AMissingEntryTakesItsOwnFallbackOnly)
{
    install(VCL_NOLOC);
    LogCapture log;
    EXPECT_EQ(getExtResourcesLoc("extshared"), nullptr);
    EXPECT_EQ(getExtResourcesLoc("extlic"), nullptr);
    // The other entries answer.
    EXPECT_EQ(getExtResourcesVer(), 2);
    // The definition and the value come from the plug-in and not from a fallback, which shows that
    // the failed lookups above left it loaded.
    ASSERT_NE(getExtResourcesDef("extshared"), nullptr);
    EXPECT_STREQ(getExtResourcesVal("extnum"), "42.5");
    // The missing one is looked up, and logged, at each attempt.
    EXPECT_EQ(countPrefixed(log, "getExtResourcesLoc: dlsym(voq_vcl_get_eres_loc) failed, errmsg: "), 2) << log.raw;
}

// The Resource rows with TYPE "!" of a shared file, defined by the
// plug-in: each row as the finished table holds it.
TEST_F(Plugin, DefinitionsOfTheSharedFile)
{
    // The dashes leave interval, order and description open, to be filled from the plug-in. The
    // last name is one it does not define.
    std::string rows;
    for (const char *name : {"extnum", "extdown", "extstr", "extflag", "extlong", "extbadtype", "extzero", "extinc",
                             "extnoinc", "nosuch"})
        rows += std::string(name) + " ! - - -\n";
    // The smallest shared file that serves here: one host type, one model and one cluster around
    // the resource rows.
    writeFile(dir.file("qmx.shared"),
              "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
              "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n" +
                  rows +
                  "End Resource\n"
                  "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n");
    // The daemon's own reading needs a server directory.
    writeConf("QMX_SERVERDIR=" + dir.path + "\nQMX_VOQ_PLUGINDIR=" + libDir + "\n");
    ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
    LogCapture log;
    // The built-in indices must be in the table before the shared file is read, because the
    // plug-in's own indices are numbered after them.
    initBuiltinIndexParams();
    ASSERT_EQ(readShared(), 0);
    reCheckRes();
    log.finish();

    const int P = RESOURCE_FLAG_PLUGIN, D = RESOURCE_FLAG_DYNAMIC, G = RESOURCE_FLAG_GLOBAL;
    // Marks a row that got the default definition: a string without order, dynamic, with an
    // interval of 60. A single bad field is enough for that, and the good fields of the definition
    // are dropped with it.
    const char kDefault[] = "Fail to get external defined value, set to default";
    struct Case {
        const char *name;
        // Case does not matter in the plug-in's texts: "numeric" and "n" for extdown are read like
        // "Numeric" and "N".
        int valueType;
        int orderType;
        int flags;
        // Zero goes with a definition that has no interval; extflag is such a one and lacks the
        // dynamic flag. An interval given as the text "0" is an error instead.
        int interval;
        // The plug-in's long text has 8 x 36 = 288 characters, of which 255 are kept.
        std::string description;
        const char *logged;   // after "setExtResourcesDef(): ", or null
    } cases[] = {
        {"extnum", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING, G | P | D, 10, "External numeric index", nullptr},
        {"extdown", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_DECREASING, G | P | D, 20, "Decreasing index", nullptr},
        {"extstr", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, G | P | D, 30, "External string",
         "increasing <Y> is not used by the resource <extstr> with type <String>; ignoring INCREASING"},
        {"extflag", RESOURCE_TYPE_BOOLEAN, RESOURCE_ORDER_NONE, G | P, 0, "Static flag", nullptr},
        // The description keeps its first 255 characters.
        {"extlong", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, G | P | D, 15, std::string(
             "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
             "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
             "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz").substr(0, 255),
         nullptr},
        {"extbadtype", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, G | P | D, 60, kDefault,
         "type <Float> for external resource <extbadtype> is not valid"},
        {"extzero", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, G | P | D, 60, kDefault,
         "interval <0> for external resource <extzero> should be a integer greater than 0"},
        {"extinc", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, G | P | D, 60, kDefault,
         "increasing <maybe> for resource <extinc> is not valid"},
        {"extnoinc", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, G | P | D, 60, kDefault,
         "No increasing specified for a numeric resource <extnoinc>"},
        {"nosuch", RESOURCE_TYPE_STRING, RESOURCE_ORDER_NONE, G | P | D, 60, kDefault, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int r = resNameDefined(c.name);
        // The index is negative for an unknown name, so the test must stop here before using it on
        // the table.
        ASSERT_GE(r, 0);
        const resourceItem &row = allInfo.resTable[r];
        EXPECT_EQ(row.valueType, c.valueType);
        EXPECT_EQ(row.orderType, c.orderType);
        // Compares the whole word, so a flag too many fails as well as one missing.
        EXPECT_EQ(row.flags, c.flags);
        EXPECT_EQ(row.interval, c.interval);
        EXPECT_EQ(row.description, c.description);
        if (c.logged) {
            EXPECT_EQ(log.count(std::string("setExtResourcesDef(): ") + c.logged), 1) << log.raw;
        }
        bool byDefault = c.description == kDefault;
        // Null reasons don't mean silence: nosuch has no reason line, as the plug-in simply lacks
        // it, but does get this line. For rows taken from the plug-in the count must be 0.
        EXPECT_EQ(log.count(std::string("setExtResourcesDefDefault(): Fail to get external resource ") + c.name +
                            " definition, set to default"),
                  byDefault ? 1 : 0);
    }
    // The two numeric dynamic ones are user-defined load indices, in the
    // order of definition, with their li rows.
    EXPECT_EQ(allInfo.numIndx, NBUILTINDEX + 2);
    EXPECT_EQ(allInfo.numUserIndx, 2);
    EXPECT_EQ(resNameDefined("extnum"), NBUILTINDEX);
    EXPECT_EQ(resNameDefined("extdown"), NBUILTINDEX + 1);
    // The same two as li rows: "Y" gives increasing 1 and "n" gives 0, at the positions the
    // resource table uses.
    EXPECT_STREQ(li[NBUILTINDEX].name, "extnum");
    EXPECT_EQ(li[NBUILTINDEX].increasing, 1);
    EXPECT_STREQ(li[NBUILTINDEX + 1].name, "extdown");
    EXPECT_EQ(li[NBUILTINDEX + 1].increasing, 0);
    // Nothing else was said of the definitions.
    EXPECT_EQ(countPrefixed(log, "setExtResourcesDef(): "), 5) << log.raw;
}

// A plug-in of another version: logged once, and every "!" row, the first
// and all later ones, takes the default definition.
TEST_F(Plugin, AnotherVersionGivesEveryResourceTheDefault)
{
    // Replaces the version 2 library before anything has been loaded, so the first row of the
    // shared file meets the wrong version.
    install(VCL_V3);
    writeFile(dir.file("qmx.shared"),
              "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
              "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
              "extnum ! - - -\nextdown ! - - -\nextflag ! - - -\nEnd Resource\n"
              "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n");
    // The daemon's own reading needs a server directory.
    writeConf("QMX_SERVERDIR=" + dir.path + "\nQMX_VOQ_PLUGINDIR=" + libDir + "\n");
    ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
    LogCapture log;
    initBuiltinIndexParams();
    ASSERT_EQ(readShared(), 0);
    reCheckRes();
    log.finish();
    // Three rows ask for a definition and one line is logged, since the refusal is remembered
    // after the first.
    EXPECT_EQ(log.count("external resource shared object version mismatch"), 1) << log.raw;
    for (const char *name : {"extnum", "extdown", "extflag"}) {
        SCOPED_TRACE(name);
        const resourceItem &row = allInfo.resTable[resNameDefined(name)];
        // The plug-in would define these as a numeric, a numeric and a static flag. Three equal
        // string rows show that none of its definitions was used.
        EXPECT_EQ(row.valueType, RESOURCE_TYPE_STRING);
        EXPECT_EQ(row.interval, 60);
        EXPECT_EQ(row.flags, RESOURCE_FLAG_GLOBAL | RESOURCE_FLAG_PLUGIN | RESOURCE_FLAG_DYNAMIC);
    }
    // Strings don't become load indices, so the built-in ones remain alone.
    EXPECT_EQ(allInfo.numIndx, NBUILTINDEX);
}
