// Select evaluation: the math functions and string commands over one
// host's data, the rules applied after the interpreter, the compiled form
// against the command evaluated as it stands, and the safe interpreter.
#include "intlib/qmxtcl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "intlib/misc.h"
#include "intlib/resreq.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "fixtures.h"
#include "testutil.h"
#include "voq/conf.h"

using namespace testutil;

namespace {

// Load indices 0..10, then the resources hosts carry as bits.
const char *indexNames[] = {"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem"};
// Evaluates select commands for made-up hosts and compares the answer: 1 when the host is
// accepted, 0 when it is refused, -1 on an error. buildTables sets up the name tables and the
// interpreter once for the suite. Each case then turns a Host into a tclHostData record and passes
// it with the command text to evalResReq, in many tests once with tclCompileSelect_ at 1 and once
// at 0, which must agree. Later tests put parseResReq in front to translate requirement text, or
// replace the resolver to count name lookups. The table, the interpreter and the hooks are global,
// so tests that change them put them back or rely on the fixture's reset.
const int NUMINDX = 11;
// The short list: two Booleans, a string resource, a shared numeric one.
const char *shortNames[] = {"linux", "cdrom", "osrel", "lic"};
// Positions in shortNames, used also as bit numbers in the resource maps; the two lists must keep
// the same order.
enum { LINUX = 0, CDROM = 1, OSREL = 2, LIC = 3 };
const int NSHORT = 4;
// Bit maps over shortNames that tell the evaluator the kind of a resource: osrel is bit 2, so the
// string map is 4, and lic is bit 3, so the numeric map is 8. linux and cdrom are in neither map
// and count as Booleans.
int stringBits[1] = {1 << OSREL};
int numericBits[1] = {1 << LIC};

// The full resource table for the translation, in the finished order.
using namespace fixtures::rowcodes;
// The first NUMINDX rows are the load indices, in the order of indexNames. Both lists describe the
// same indices, one for the translation and one for the evaluator, so a change in one needs the
// same change in the other.
const fixtures::ResourceRow rows[] = {
    {"r15s", N, INC, 0x7},   {"r1m", N, INC, 0x7},    {"r15m", N, INC, 0x7},  {"ut", N, INC, 0x7},
    {"pg", N, INC, 0x7},     {"io", N, INC, 0x7},     {"ls", N, INC, 0x7},    {"it", N, DEC, 0x7},
    {"tmp", N, DEC, 0x7},    {"swp", N, DEC, 0x7},    {"mem", N, DEC, 0x7},
    {"ncpus", N, DEC, 0x5},  {"ndisks", N, DEC, 0x5}, {"maxmem", N, DEC, 0x5}, {"maxswp", N, DEC, 0x5},
    {"maxtmp", N, DEC, 0x5}, {"cpuf", N, DEC, 0x5},   {"rexpri", N, NONE, 0x5},
    {"server", B, NONE, 0x5}, {"linux", B, NONE, 0x4}, {"cdrom", B, NONE, 0x4},
    {"type", S, NONE, 0x5},  {"model", S, NONE, 0x5}, {"status", S, NONE, 0x5}, {"hname", S, NONE, 0x5},
    {"osrel", S, NONE, 0x4},
    {"lic", N, DEC, 0x8},
};
const int NRES = sizeof rows / sizeof rows[0];
// Shared by the whole suite: buildTables fills it, each SetUp files its names again with
// initParse, and parseResReq reads it.
kzInfo table;
resourceItem tableRows[NRES];

void initEvaluator();

// Runs once for the suite. The translation and the evaluator get separate descriptions of the
// resources, the full table and the short list.
void buildTables()
{
    fixtures::fillResourceTable(&table, tableRows, rows, NRES, NUMINDX, {"LINUX", "SOLARIS"}, {"PC", "FAST"});
    initParse(&table);
    initEvaluator();
}

// Also called by a test that has loaded other resource names, to bring the usual ones back. The
// const_casts are there because tclKzInfo holds plain char pointers.
void initEvaluator()
{
    tclKzInfo info;
    info.numIndx = NUMINDX;
    info.indexNames = const_cast<char **>(indexNames);
    info.nRes = NSHORT;
    info.resName = const_cast<char **>(shortNames);
    info.stringResBitMaps = stringBits;
    info.numericResBitMaps = numericBits;
    ASSERT_EQ(initTcl(&info), 0);
}

// One host and the record the evaluator sees of it.
struct Host {
    std::string name = "hosta";
    std::string type = "LINUX", model = "PC", fromType = "LINUX", fromModel = "PC";
    // The HOST_STAT bits that the tests set go into the first word.
    int status[2] = {0, 0};
    // In the order of indexNames, so r1m is 0.7, it is 10, tmp is 100, swp is 200 and mem, at
    // position 10, is 500. Many expected results below rest on these numbers.
    float load[NUMINDX] = {0.5f, 0.7f, 0.9f, 0.1f, 2, 3, 1, 10, 100, 200, 500};
    // The host has linux and lacks cdrom. Tests use the two as the present and the absent
    // resource.
    int resBits[1] = {1 << LINUX};
    int dedicated[1] = {0};
    // These two switches decide whether record() passes a map or a null pointer, which the
    // evaluator treats differently from an empty map.
    bool noResBits = false;
    bool hasDedicated = false;
    // Resource values by name. The entries in pairs point into these strings, so a change here
    // needs a new call of record().
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<resPair> pairs;
    tclHostData data;

    // Builds the record afresh from the fields. It holds pointers into this Host and not copies,
    // so it is good for as long as the Host lives and its strings stay unchanged. Whatever a test
    // wrote straight into the record before is lost.
    tclHostData *record(bool strict)
    {
        memset(&data, 0, sizeof data);
        data.hostName = name.data();
        data.maxCpus = 4;
        data.maxMem = 1024;
        data.maxSwap = 2048;
        data.maxTmp = 300;
        data.nDisks = 2;
        data.hostInactivityCount = 0;
        data.status = status;
        data.load = load;
        data.rexPri = 10;
        data.hostType = type.data();
        data.hostModel = model.data();
        data.fromHostType = fromType.data();
        data.fromHostModel = fromModel.data();
        data.cpuFactor = 1.0f;
        data.resBitMaps = noResBits ? nullptr : resBits;
        data.dedicatedResBitMaps = hasDedicated ? dedicated : nullptr;
        pairs.clear();
        // The reference is needed: with a copy as the loop variable, the stored pointers would
        // dangle after each round.
        for (auto &v : values)
            pairs.push_back({v.first.data(), v.second.data()});
        data.numResPairs = (int)pairs.size();
        data.resPairs = pairs.empty() ? nullptr : pairs.data();
        data.strict = strict ? 1 : 0;
        return &data;
    }
};

using HostSetup = std::function<void(Host &, tclHostData &)>;
const int LENIENT = 0, STRICT = 1;

// strict decides what unknown data does to the result, and useFromType switches on the rule about
// the requester's host type.
struct Case {
    const char *what;
    const char *cmd;
    HostSetup setup;
    int strict;
    int useFromType;
    int expected;
};

// Evaluates a case; the record is built, then adjusted by the setup.
int evalCase(const Case &c, int *overRide = nullptr)
{
    Host host;
    tclHostData *data = host.record(c.strict);
    if (c.setup) {
        c.setup(host, *data);
        // A change to the Host, such as new values, reaches the record when it is built again.
        // That rebuild wipes changes made straight to the record, such as cpuFactor = 2.5, so the
        // setup runs a second time. Setups therefore have to assign and not add up.
        data = host.record(c.strict);
        c.setup(host, *data);
    }
    // evalResReq takes writable text, so each evaluation gets a copy of its own.
    std::string cmd = c.cmd;
    int result = evalResReq(cmd.data(), data, c.useFromType);
    // The evaluator reports through the record whether the command lifted the host type rule.
    if (overRide)
        *overRide = data->overRideFromType;
    return result;
}

// Runs the whole list compiled and then the whole list uncompiled, with the same expected results,
// so a difference between the two paths shows up as a failure in one of them.
void runCases(const std::vector<Case> &cases)
{
    for (int compiled : {1, 0}) {
        tclCompileSelect_ = compiled;
        for (const Case &c : cases)
            EXPECT_EQ(evalCase(c), c.expected)
                << c.what << ": " << c.cmd << (compiled ? " (compiled)" : " (as it stands)");
    }
    // Back to the compiled form, the value that the state has after a reset.
    tclCompileSelect_ = 1;
}

// Setups shared by several tests. The first three change the Host, while fastHost writes to the
// record, because the Host has no field for the CPU factor.
void unknownLoad(Host &h, tclHostData &) { std::fill(h.load, h.load + NUMINDX, UNSET_LOAD); }
void unavail(Host &h, tclHostData &) { h.status[0] = HOST_STAT_UNAVAIL; }
void otherType(Host &h, tclHostData &) { h.type = "SOLARIS"; }
void fastHost(Host &, tclHostData &d) { d.cpuFactor = 2.5f; }

class Select : public ::testing::Test {
protected:
    // Host names come from the hosts file alone.
    ScopedEnv noResolver{"DISABLE_HNAME_SERVER", "1"};
    // The interpreter is set up here and not in SetUp, so the resources loaded by initTcl carry
    // over from test to test. A test that calls initTcl with other names has to end with
    // initEvaluator.
    static void SetUpTestSuite() { buildTables(); }
    // The reset forgets initParse's names; they are filed again for each test.
    void SetUp() override
    {
        kzintResetState();
        initParse(&table);
    }
    void TearDown() override { kzintResetState(); }
};

}  // namespace

// An unknown mem or ut ends a strict evaluation with -1. In lenient mode an unknown mem reads as
// 2147483648, so "mem()>100" holds. r1m and r15s differ: even strict, they give an ordinary number
// when unknown, so "r1m()<1" is a plain 0 and not an error.
TEST_F(Select, LoadIndicesStrictAndLenient)
{
    runCases({
        {"known mem", "expr mem()>100", nullptr, STRICT, 0, 1},
        {"known mem below", "expr mem()>600", nullptr, STRICT, 0, 0},
        {"unknown mem strict", "expr mem()>100", unknownLoad, STRICT, 0, -1},
        {"unknown mem lenient compares 2^31", "expr mem()>100", unknownLoad, LENIENT, 0, 1},
        {"unknown mem lenient value", "expr mem()==2147483648.0", unknownLoad, LENIENT, 0, 1},
        // r1m × cpuf − 1: 0.7 × 1 − 1 < 0, and with factor 2.5, 0.75.
        {"r1m scaled", "expr r1m()<0", nullptr, STRICT, 0, 1},
        {"r1m scaled by factor", "expr r1m()>0.7 && r1m()<0.8", fastHost, STRICT, 0, 1},
        {"r1m unknown never fails", "expr r1m()<1", unknownLoad, STRICT, 0, 0},
        {"r15s unknown never fails", "expr r15s()>1", unknownLoad, STRICT, 0, 1},
        {"ut unknown strict", "expr ut()<1", unknownLoad, STRICT, 0, -1},
        {"aliases", "expr cpu()==r1m() && login()==1 && idle()==10 && swap()==200", nullptr, STRICT, 0, 1},
    });
}

// The numbers are those that record() fills in. server() follows hostInactivityCount: 0 makes the
// host a server and -1 a client.
TEST_F(Select, HostAttributes)
{
    runCases({
        {"ncpus", "expr ncpus()==4", nullptr, STRICT, 0, 1},
        {"maxmem maxswp maxtmp", "expr maxmem()==1024 && maxswp()==2048 && maxtmp()==300", nullptr, STRICT, 0, 1},
        {"ndisks rexpri", "expr ndisks()==2 && rexpri()==10", nullptr, STRICT, 0, 1},
        {"cpuf", "expr cpuf()==2.5", fastHost, STRICT, 0, 1},
        {"server", "expr server()", nullptr, STRICT, 0, 1},
        {"client host", "expr server()", [](Host &, tclHostData &d) { d.hostInactivityCount = -1; }, STRICT, 0, 0},
        {"arguments refused", "expr ncpus(1)", nullptr, STRICT, 0, -1},
    });
}

// cdrom has neither a bit nor a value at first, which counts as no in strict mode and as yes in
// lenient mode. A value settles it in both modes: "0" is no even when lenient, and "2" comes back
// as the number 2, not just as true. A value of "-" counts as no value.
TEST_F(Select, BooleanResources)
{
    // Without a map even linux is refused, although the evaluation is lenient.
    auto noBits = [](Host &h, tclHostData &) { h.noResBits = true; };
    auto zeroValue = [](Host &h, tclHostData &) { h.values = {{"cdrom", "0"}}; };
    auto twoValue = [](Host &h, tclHostData &) { h.values = {{"cdrom", "2"}}; };
    auto dashValue = [](Host &h, tclHostData &) { h.values = {{"cdrom", "-"}}; };
    runCases({
        {"bit set", "expr linux()", nullptr, STRICT, 0, 1},
        {"absent strict", "expr cdrom()", nullptr, STRICT, 0, 0},
        {"absent lenient", "expr cdrom()", nullptr, LENIENT, 0, 1},
        {"no map", "expr linux()", noBits, LENIENT, 0, 0},
        {"value 0 strict", "expr cdrom()", zeroValue, STRICT, 0, 0},
        {"value 0 lenient", "expr cdrom()", zeroValue, LENIENT, 0, 0},
        {"value as integer", "expr cdrom()==2", twoValue, STRICT, 0, 1},
        {"value - is none", "expr cdrom()", dashValue, STRICT, 0, 0},
        {"negated", "expr !cdrom()", nullptr, STRICT, 0, 1},
    });
}

// A missing string is an error in strict mode and passes in lenient mode, while a missing shared
// number reads as 0 without an error. The value "-" shows the same split: osrel fails to compare
// and lic gives 0. "defined" asks only for an entry, so for it an osrel of "-" is there.
TEST_F(Select, StringAndSharedResourcesAndDefined)
{
    auto rel58 = [](Host &h, tclHostData &) { h.values = {{"osrel", "5.8"}, {"lic", "4"}}; };
    auto relDash = [](Host &h, tclHostData &) { h.values = {{"osrel", "-"}, {"lic", "-"}}; };
    auto noBits = [](Host &h, tclHostData &) { h.noResBits = true; };
    auto licNegative = [](Host &h, tclHostData &) { h.values = {{"lic", "-5"}}; };
    auto licEmpty = [](Host &h, tclHostData &) { h.values = {{"lic", ""}}; };
    runCases({
        {"string equal", "expr [osrel \"eq\" \"5.8\"]", rel58, STRICT, 0, 1},
        {"string differs", "expr [osrel \"eq\" \"5.9\"]", rel58, STRICT, 0, 0},
        {"string lt", "expr [osrel \"lt\" \"5.9\"]", rel58, STRICT, 0, 1},
        {"string ge", "expr [osrel \"ge\" \"5.8\"]", rel58, STRICT, 0, 1},
        {"string gt", "expr [osrel \"gt\" \"5.8\"]", rel58, STRICT, 0, 0},
        {"string le", "expr [osrel \"le\" \"5.0\"]", rel58, STRICT, 0, 0},
        {"string ne", "expr [osrel \"ne\" \"5.0\"]", rel58, STRICT, 0, 1},
        {"string any", "expr [osrel \"eq\" \"any\"]", rel58, STRICT, 0, 1},
        {"string missing strict", "expr [osrel \"eq\" \"5.8\"]", nullptr, STRICT, 0, -1},
        {"string missing lenient", "expr [osrel \"eq\" \"5.8\"]", nullptr, LENIENT, 0, 1},
        {"string - strict", "expr [osrel \"eq\" \"5.8\"]", relDash, STRICT, 0, -1},
        {"bad operator", "expr [osrel \"like\" \"5.8\"]", rel58, STRICT, 0, -1},
        {"wrong # args", "expr [osrel \"eq\"]", rel58, STRICT, 0, -1},
        {"shared numeric", "expr lic()==4", rel58, STRICT, 0, 1},
        {"shared numeric -", "expr lic()==0", relDash, STRICT, 0, 1},
        {"shared numeric absent", "expr lic()==0", nullptr, STRICT, 0, 1},
        {"shared numeric negative", "expr lic()==-5", licNegative, STRICT, 0, 1},
        {"shared numeric empty", "expr lic()==0", licEmpty, STRICT, 0, 1},
        {"defined by bit", "expr [defined \"linux\" ]", nullptr, STRICT, 0, 1},
        {"defined by value", "expr [defined \"osrel\" ]", rel58, STRICT, 0, 1},
        {"defined by - value", "expr [defined \"osrel\" ]", relDash, STRICT, 0, 1},
        {"not defined strict", "expr [defined \"cdrom\" ]", nullptr, STRICT, 0, 0},
        {"not defined lenient", "expr [defined \"cdrom\" ]", nullptr, LENIENT, 0, 1},
        {"defined without map", "expr [defined \"linux\" ]", noBits, LENIENT, 0, 0},
        // Only the resources hosts carry as bits can be asked for.
        {"defined load index", "expr [defined \"mem\" ]", nullptr, LENIENT, 0, -1},
        {"defined wrong # args", "expr [defined]", nullptr, LENIENT, 0, -1},
    });
}

// Of several status bits one word wins: unavail over lockU, lockU over lockW, lockW over busy. A
// host with LOCKW and BUSY thus answers 1 to "lockW" and 0 to "busy". A bit outside this list,
// such as REXDOWN, leaves the host "ok".
TEST_F(Select, StatusWords)
{
    struct Word {
        int bits;
        const char *word;
    } words[] = {
        {0, "ok"},
        {HOST_STAT_BUSY, "busy"},
        {HOST_STAT_LOCKW | HOST_STAT_BUSY, "lockW"},
        {HOST_STAT_LOCKU | HOST_STAT_LOCKW, "lockU"},
        {HOST_STAT_UNAVAIL | HOST_STAT_LOCKU, "unavail"},
        {HOST_STAT_REXDOWN, "ok"},
    };
    // Every word is asked of every status, so the test also proves that no second word matches.
    // "lock" is not a status word and has to give 0 throughout.
    const char *all[] = {"ok", "busy", "lockU", "lockW", "unavail", "lock"};
    for (const Word &w : words) {
        for (const char *asked : all) {
            Host host;
            host.status[0] = w.bits;
            std::string cmd = std::string("expr [status \"eq\" \"") + asked + "\"]";
            EXPECT_EQ(evalResReq(cmd.data(), host.record(true), 0), strcmp(asked, w.word) == 0 ? 1 : 0)
                << std::hex << w.bits << " asked " << asked;
        }
    }
}

// With the rule on, a command that names nothing specific accepts hosts of the requester's type
// alone: "mem()>0" holds for the SOLARIS host, but the request comes from LINUX, so the result is
// 0. Naming a type, model, status, host or Boolean resource lifts the rule and sets overRide to 1.
// Load indices, shared numbers and "type eq local" don't lift it.
TEST_F(Select, FromTypeRule)
{
    struct Check {
        Case c;
        int overRide;
    };
    std::vector<Check> checks = {
        {{"names nothing, same type", "expr mem()>0", nullptr, STRICT, 1, 1}, 0},
        {{"names nothing, other type", "expr mem()>0", otherType, STRICT, 1, 0}, 0},
        {{"rule off", "expr mem()>0", otherType, STRICT, 0, 1}, 0},
        {{"type eq local, other type", "expr [type \"eq\" \"local\"]", otherType, STRICT, 1, 0}, 0},
        {{"type eq local, same type", "expr [type \"eq\" \"local\"]", nullptr, STRICT, 1, 1}, 0},
        {{"type ne local names the type", "expr [type \"ne\" \"local\"]", otherType, STRICT, 1, 1}, 1},
        {{"type any names the type", "expr [type \"eq\" \"any\"]", otherType, STRICT, 1, 1}, 1},
        {{"type by name", "expr [type \"eq\" \"SOLARIS\"]", otherType, STRICT, 1, 1}, 1},
        {{"model local", "expr [model \"eq\" \"local\"]", otherType, STRICT, 1, 1}, 1},
        {{"a Boolean names a resource", "expr linux()", otherType, STRICT, 1, 1}, 1},
        {{"status names the host", "expr [status \"eq\" \"ok\"]", otherType, STRICT, 1, 1}, 1},
        {{"hname names the host", "expr [hname \"ne\" \"nohost\"]", otherType, STRICT, 1, 1}, 1},
        {{"defined names a resource", "expr [defined \"linux\" ]", otherType, STRICT, 1, 1}, 1},
        // The command runs before the expression, whatever the operator
        // around it: the model is named even where || needs no right side.
        {{"short-circuited command still names", "expr mem()>0||[model \"eq\" \"FAST\"]", otherType, STRICT, 1, 1}, 1},
        {{"shared numeric names nothing", "expr lic()>=0", otherType, STRICT, 1, 0}, 0},
    };
    // The last round leaves tclCompileSelect_ at 0; the reset in TearDown sets it back to 1.
    for (int compiled : {1, 0}) {
        tclCompileSelect_ = compiled;
        for (const Check &k : checks) {
            // Starts at a value that is neither expected result, so a missing report can't pass as
            // 0.
            int overRide = -1;
            EXPECT_EQ(evalCase(k.c, &overRide), k.c.expected) << k.c.what << (compiled ? " (compiled)" : "");
            EXPECT_EQ(overRide, k.overRide) << k.c.what << (compiled ? " (compiled)" : "");
        }
    }
}

// On an unavailable host a true result is turned into 0 if the function called last reads run-time
// data. ncpus() alone gives 0 although 4 > 1 holds, but with cpuf() called after it the result
// stays 1. Server, status and CPU factor can still be asked of such a host.
TEST_F(Select, UnavailableHostRule)
{
    runCases({
        {"run-time data", "expr ncpus()>1", unavail, STRICT, 0, 0},
        {"cpuf is not run-time data", "expr cpuf()>1", [](Host &h, tclHostData &d) { unavail(h, d); d.cpuFactor = 2.5f; }, STRICT, 0, 1},
        {"last call decides", "expr ncpus()>1 && cpuf()>1", [](Host &h, tclHostData &d) { unavail(h, d); d.cpuFactor = 2.5f; }, STRICT, 0, 1},
        {"load index", "expr mem()>0", unavail, LENIENT, 0, 0},
        {"server", "expr server()", unavail, STRICT, 0, 1},
        {"status only", "expr [status \"eq\" \"unavail\"]", unavail, STRICT, 0, 1},
        {"available host", "expr ncpus()>1", nullptr, STRICT, 0, 1},
    });
}

// The command is a plain "expr 1", so a 0 can come from the dedicated rule alone. The host's own
// map holds linux: dedicated to cdrom, it is refused, dedicated to linux, it is accepted. With
// ignDedicatedResource set the dedicated map doesn't count.
TEST_F(Select, DedicatedResources)
{
    // These setups need both passes of evalCase: the dedicated map enters the record when it is
    // rebuilt, and ignDedicatedResource is written after that.
    auto dedicatedElsewhere = [](Host &h, tclHostData &d) {
        h.hasDedicated = true;
        h.dedicated[0] = 1 << CDROM;
        d.ignDedicatedResource = 0;
    };
    auto dedicatedOwn = [](Host &h, tclHostData &d) {
        h.hasDedicated = true;
        h.dedicated[0] = 1 << LINUX;
        d.ignDedicatedResource = 0;
    };
    auto ignored = [](Host &h, tclHostData &d) {
        h.hasDedicated = true;
        h.dedicated[0] = 1 << CDROM;
        d.ignDedicatedResource = 1;
    };
    runCases({
        {"dedicated, not in the map", "expr 1", dedicatedElsewhere, STRICT, 0, 0},
        {"dedicated and in the map", "expr 1", dedicatedOwn, STRICT, 0, 1},
        {"ignored", "expr 1", ignored, STRICT, 0, 1},
    });
}

// The result text decides and not its numeric value: "0" refuses the host, while "0.0" and Inf
// accept it and an empty text is an error. With two commands the last one counts, so "expr 0; expr
// 1" gives 1. Powers and left shifts are refused even when small; with integers of unlimited size,
// a short text like 1<<2147483647 would ask for a number of more than two billion bits.
TEST_F(Select, ErrorsAndInterpreterCorners)
{
    runCases({
        {"syntax", "expr mem()>", nullptr, STRICT, 0, -1},
        {"unknown function", "expr nosuch()>1", nullptr, STRICT, 0, -1},
        {"unknown command", "expr [nosuch]", nullptr, STRICT, 0, -1},
        {"integer division by zero", "expr 1/0", nullptr, STRICT, 0, -1},
        {"zero", "expr 0", nullptr, STRICT, 0, 0},
        // Not "0": the text decides, as it always did.
        {"float zero", "expr 0.0", nullptr, STRICT, 0, 1},
        {"empty result", "list", nullptr, STRICT, 0, -1},
        {"float division by zero is Inf", "expr 1.0/0", nullptr, STRICT, 0, 1},
        {"exponent refused", "expr 2**3==8", nullptr, STRICT, 0, -1},
        {"huge exponent refused", "expr 3**999999>0", nullptr, STRICT, 0, -1},
        {"left shift refused", "expr (1<<2147483647)>0", nullptr, STRICT, 0, -1},
        {"right shift", "expr (8>>2)==2", nullptr, STRICT, 0, 1},
        {"eq is an operator", "expr eq()", nullptr, STRICT, 0, -1},
        {"inf is a number", "expr inf()", nullptr, STRICT, 0, -1},
        // Forms the compiled path leaves to the interpreter as they stand.
        {"braced", "expr {mem()>100}", nullptr, STRICT, 0, 1},
        {"two commands", "expr 0; expr 1", nullptr, STRICT, 0, 1},
        {"command next to a number", "expr [type \"eq\" \"any\"]1", nullptr, STRICT, 0, 1},
    });
    // A null command is an error like the others. The temporary Host lives to the end of this full
    // expression, so its record is still good during the call.
    EXPECT_EQ(evalResReq(nullptr, Host().record(true), 0), -1);
}

// The compiled form is reused across hosts and replaced when the text
// changes; each host sees its own data.
TEST_F(Select, CompiledCommandFollowsHostsAndText)
{
    std::string cmd = "expr mem()>250 && [type \"eq\" \"LINUX\"]";
    std::string other = "expr mem()<250";
    // The two texts take turns on every host, so the compiled form is replaced at each call, and
    // the further rounds come back to texts that were compiled before. A form or a host value left
    // over from the previous call would give a wrong answer.
    for (int round = 0; round < 3; round++) {
        for (float mem : {100.0f, 300.0f, 500.0f}) {
            for (const char *type : {"LINUX", "SOLARIS"}) {
                Host host;
                host.load[10] = mem;
                host.type = type;
                // Holds for LINUX with 300 or 500. The second command is true just for 100, so for
                // each host at most one of the two is 1.
                int want = mem > 250 && strcmp(type, "LINUX") == 0;
                EXPECT_EQ(evalResReq(cmd.data(), host.record(true), 0), want) << mem << type;
                EXPECT_EQ(evalResReq(other.data(), host.record(true), 0), mem < 250 ? 1 : 0) << mem;
            }
        }
    }
}

// A string resource may be called like a Tcl command; the evaluator's
// own use of that command is not disturbed.
TEST_F(Select, ResourceNamedLikeATclCommand)
{
    const char *names[] = {"linux", "cdrom", "set", "lic", "proc"};
    // Bit numbers count along names: 2 is "set" and 4 is "proc", both strings, and 3 is "lic", the
    // shared number.
    int strings[1] = {1 << 2 | 1 << 4};
    int numerics[1] = {1 << 3};
    tclKzInfo info = {NUMINDX, const_cast<char **>(indexNames), 5, const_cast<char **>(names), strings, numerics};
    ASSERT_EQ(initTcl(&info), 0);
    for (int compiled : {1, 0}) {
        tclCompileSelect_ = compiled;
        Host host;
        host.values = {{"set", "x"}, {"proc", "p"}};
        std::string cmd = "expr mem()>100&&[set \"eq\" \"x\"]&&[proc \"ne\" \"q\"]";
        EXPECT_EQ(evalResReq(cmd.data(), host.record(true), 0), 1) << compiled;
        // Changing the value of "set" alone must change the result. This shows that the command
        // reads the host's data and is not Tcl's own set.
        host.values = {{"set", "y"}, {"proc", "p"}};
        EXPECT_EQ(evalResReq(cmd.data(), host.record(true), 0), 0) << compiled;
    }
    tclCompileSelect_ = 1;
    // The interpreter is shared by the suite, so the usual resource names have to come back for
    // the tests that follow.
    initEvaluator();
}

// Requirements through the translation, as the daemon evaluates them.
TEST_F(Select, TranslatedRequirements)
{
    // The expected result is that of the evaluation, because the translation has to succeed for
    // every row. Broken text such as "mem>" is therefore translated without complaint and fails
    // later, in the interpreter, with -1. "mem=100:swp=300" gives 0 since the host's swp is 200.
    struct Req {
        const char *text;
        HostSetup setup;
        int strict;
        int expected;
    } reqs[] = {
        {"mem>100 && swp>=200", nullptr, STRICT, 1},
        {"mem=100:swp=300", nullptr, STRICT, 0},
        {"linux && !cdrom", nullptr, STRICT, 1},
        {"type==LINUX && model==PC", nullptr, STRICT, 1},
        {"type==SOLARIS", nullptr, STRICT, 0},
        {"status==ok", nullptr, STRICT, 1},
        {"status==busy", [](Host &h, tclHostData &) { h.status[0] = HOST_STAT_BUSY; }, STRICT, 1},
        {"hname==hosta", nullptr, STRICT, 1},
        {"osrel=='5.8'", [](Host &h, tclHostData &) { h.values = {{"osrel", "5.8"}}; }, STRICT, 1},
        {"defined(osrel)", nullptr, STRICT, 0},
        {"defined(osrel)", nullptr, LENIENT, 1},
        {"-", nullptr, STRICT, 1},
        {"", [](Host &h, tclHostData &) { h.type = "SOLARIS"; }, STRICT, 1},
        {"ncpus>2 || cdrom", nullptr, STRICT, 1},
        {"it", nullptr, STRICT, 1},
        {"mem>100 &&", nullptr, STRICT, -1},
        {"mem>", nullptr, STRICT, -1},
        {"mem*", nullptr, STRICT, -1},
    };
    for (int compiled : {1, 0}) {
        tclCompileSelect_ = compiled;
        for (const Req &r : reqs) {
            resVal rv;
            initResVal(&rv);
            ASSERT_EQ(parseResReq(r.text, &rv, &table, RESREQ_SELECT), RESREQ_OK) << r.text;
            // The type rule is off here, which is why the empty requirement accepts a SOLARIS
            // host.
            Case c{r.text, rv.selectExpr, r.setup, r.strict, 0, r.expected};
            EXPECT_EQ(evalCase(c), r.expected) << r.text << " -> " << rv.selectExpr
                                               << (compiled ? " (compiled)" : "");
            // The case holds the pointer to selectExpr, so rv may be freed only after the
            // evaluation and its failure message.
            freeResVal(&rv);
        }
    }
}

// Nothing in a requirement reaches the file system or other processes:
// the commands are not there, and quoted values stay values.
TEST_F(Select, SafeInterpreterRunsNothing)
{
    // Relative names, so that the values stay short enough for the
    // translation to accept them.
    TempDir dir;
    // The working directory belongs to the whole process, so it is kept here and set again at the
    // end.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The script really exists, so that "source" can't fail merely for want of a file.
    writeFile("script.tcl", "exec touch victim\nset x 1\n");
    std::vector<std::string> commands = {
        "expr [exec touch victim]",
        "expr [open victim w]",
        "expr [source script.tcl]",
        "expr [file mkdir victim]",
        "expr [interp invokehidden {} exec touch victim]",
        "expr [socket 127.0.0.1 1]",
        "expr [load victim]",
        "expr [exit 3]",
        "exec touch victim",
        "expr 0; exec touch victim",
        "expr 1 && [exec touch victim]",
    };
    // Values full of characters that Tcl gives a meaning: brackets run a command, a dollar sign
    // reads a variable, a quote or a backslash could end or change the quoting around them.
    const char *values[] = {
        "[exec touch victim]", "$env(HOME)", "\"; exec touch victim; \"", "\\[exec touch victim\\]",
        "[open victim w]",     "\\",  "[exit]", "$x", "[pwd]", "\"q\"",
    };
    for (int compiled : {1, 0}) {
        tclCompileSelect_ = compiled;
        for (const std::string &cmd : commands) {
            Host host;
            std::string text = cmd;
            // Lenient mode lets unknown data pass, so the -1 comes from the refused command.
            EXPECT_EQ(evalResReq(text.data(), host.record(false), 0), -1) << cmd;
            // Checked apart from the result, because a command could do its work and still end in
            // an error.
            EXPECT_FALSE(fileExists("victim")) << cmd;
        }
        // Requirements whose values try the same are compared as values,
        // in the operator form and in the colon form.
        for (const char *value : values) {
            std::string v = value;
            // The host's osrel is set to exactly the same text, so == must give 1 and != must give
            // 0. If any part of the value were substituted on the way, the two would no longer be
            // equal. The host is called hosta, so the comparison with hname gives 0.
            std::vector<std::pair<std::string, int>> texts = {
                {"osrel=='" + v + "'", 1}, {"hname=='" + v + "'", 0}, {"osrel!='" + v + "'", 0}};
            // The colon form takes no blank, ":" or "=" in a value.
            if (v.find_first_of(" :=()|!<>&+*/") == std::string::npos)
                texts.push_back({"osrel=" + v, 1});
            for (const auto &[text, want] : texts) {
                resVal rv;
                initResVal(&rv);
                ASSERT_EQ(parseResReq(text.c_str(), &rv, &table, RESREQ_SELECT), RESREQ_OK) << text;
                Host host;
                // Taken from v and not from the translated text, so the comparison covers quoting
                // and unquoting together.
                host.values = {{"osrel", v}};
                EXPECT_EQ(evalResReq(rv.selectExpr, host.record(true), 0), want) << rv.selectExpr;
                EXPECT_FALSE(fileExists("victim")) << rv.selectExpr;
                freeResVal(&rv);
            }
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
}

namespace {

int resolverCalls = 0;
// Answers every lookup with null, meaning an unknown name, and counts the call.
struct hostent *countingByName(const char *)
{
    resolverCalls++;
    return nullptr;
}

// A host-name cache reading a hosts file, with a resolver that knows
// nothing and counts its calls.
class HostNames : public Select {
protected:
    // Has to stay ahead of envDir, whose initializer uses its path; members are built in the order
    // of their declaration.
    TempDir dir;
    ScopedEnv envDir{"QMX_ENVDIR", dir.path.c_str()};
    // Takes back the base class's setting, which keeps lookups away from the resolver. Base
    // members are built first, so this one wins.
    ScopedEnv resolver{"DISABLE_HNAME_SERVER", nullptr};
    ScopedEnv noConfDir{"QMX_CONFDIR", nullptr};
    ScopedEnv noStrip{"QMX_STRIP_DOMAIN", nullptr};

    // The base class's reset has to come first, since it covers the base library too; the
    // configuration and the resolver hook are put in place after it. Both files must exist before
    // initenv_ is called.
    void SetUp() override
    {
        Select::SetUp();
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n");
        writeFile(dir.file("hosts"), "10.0.0.1 hosta alias1\n10.0.0.2 hostb\n");
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        // The counter is global and would otherwise carry over from the test before.
        resolverCalls = 0;
        kzResolver.byName = countingByName;
    }
};

}  // namespace

// alias1 stands for hosta in the hosts file, so asking for it matches a host named hosta and not
// hostb.
TEST_F(HostNames, AliasMatchesTheOfficialName)
{
    struct Probe {
        const char *host;
        const char *asked;
        int expected;
    } probes[] = {{"hosta", "alias1", 1}, {"hosta", "hosta", 1}, {"hostb", "alias1", 0}, {"hostb", "hostb", 1}};
    for (const Probe &p : probes) {
        Host host;
        host.name = p.host;
        std::string cmd = std::string("expr [hname \"eq\" \"") + p.asked + "\"]";
        // Each probe is a request of its own: trial, then the host.
        Host own;
        // The first evaluation, lenient and on a default host, is a trial of the command: it may
        // give 0 or 1 but no error.
        EXPECT_GE(evalResReq(cmd.data(), own.record(false), 0), 0);
        EXPECT_EQ(evalResReq(cmd.data(), host.record(true), 0), p.expected) << p.host << " " << p.asked;
    }
}

// Each request asks for a name it does not know once, however many hosts
// it evaluates; a name the resolver failed on is not asked again by a
// later request (the host-name cache remembers the failure).
TEST_F(HostNames, LookedUpOncePerRequest)
{
    for (int request = 1; request <= 3; request++) {
        std::string name = "nowhere" + std::to_string(request);
        // The name occurs twice, and one of the two halves is true for any host, so the result is
        // 1 whether or not the name is known. What matters is the count: two mentions on 51 hosts
        // make one lookup.
        std::string cmd = "expr [hname \"eq\" \"" + name + "\"]||[hname \"ne\" \"" + name + "\"]";
        Host own;
        EXPECT_EQ(evalResReq(cmd.data(), own.record(false), 0), 1);
        for (int i = 0; i < 50; i++) {
            Host host;
            host.name = "host" + std::to_string(i);
            EXPECT_EQ(evalResReq(cmd.data(), host.record(true), 0), 1);
        }
        // The counter isn't cleared between requests; it must grow by exactly one for each new
        // name.
        EXPECT_EQ(resolverCalls, request);
    }
    // Another text is another request; its name failed before.
    std::string other = "expr [hname \"eq\" \"nowhere1\"]";
    Host host;
    // A new text means that the name is looked up again, but nowhere1 already failed in the first
    // request, so the count stays at 3.
    EXPECT_EQ(evalResReq(other.data(), host.record(true), 0), 0);
    EXPECT_EQ(resolverCalls, 3);
}

// A name the daemon's configured hosts know is taken from them: the
// host-name cache and the resolver are not asked.
TEST_F(HostNames, ConfiguredHostsAnswerFirst)
{
    // Knows one name, matched exactly, and gives the official name for it. Null passes the
    // question on to the cache and the resolver.
    configuredHostName = [](const char *name) -> const char * {
        return strcmp(name, "HOSTC.example.org") == 0 ? "hostc" : nullptr;
    };
    // The call counts add up over the probes, so the order of the rows matters: three lookups are
    // answered without the resolver, and the last one reaches it once.
    struct Probe {
        const char *host;
        const char *asked;
        int expected;
        int calls;   // resolver calls after the probe
    } probes[] = {
        {"hostc", "HOSTC.example.org", 1, 0},
        {"hostb", "HOSTC.example.org", 0, 0},
        {"hosta", "alias1", 1, 0},           // the hosts file, through the cache
        {"hostc", "unconfigured", 0, 1},
    };
    for (const Probe &p : probes) {
        std::string cmd = std::string("expr [hname \"eq\" \"") + p.asked + "\"]";
        Host own;
        EXPECT_GE(evalResReq(cmd.data(), own.record(false), 0), 0);
        Host host;
        host.name = p.host;
        EXPECT_EQ(evalResReq(cmd.data(), host.record(true), 0), p.expected) << p.host << " " << p.asked;
        EXPECT_EQ(resolverCalls, p.calls) << p.asked;
    }
    // The hook is global; left in place, it would answer lookups in later tests too.
    configuredHostName = nullptr;
}
