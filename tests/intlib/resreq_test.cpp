/*
 * Checks that resource requirement strings are split into sections and parsed into a resVal
 * record, and that the select part comes out as the expected Tcl expression. One table of 33
 * resources, filled by buildTable and handed to initParse, has to exist before a requirement is
 * parsed, and expected values are written in its row positions. The fixture's parse helper
 * releases the last result and parses into the same record, whose fields the tests compare case by
 * case. Further tests run the produced expressions in a real Tcl interpreter with stub commands,
 * hold the name checks against that interpreter's own behaviour, and force an allocation failure
 * in a child process.
 */
#include "intlib/resreq.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tcl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "lib/err.h"
#include "voq/conf.h"

namespace {

// A finished resource table: load indices first (the eleven built-in ones
// and one user index), then static numeric, Boolean and string rows, and a
// shared dynamic resource moved to the end by the resource map.
using namespace fixtures::rowcodes;

// A row's position is its resource index, and expectations throughout are written in those
// positions: the enum, the usage masks, the order lists and the constants in StringValueCheck.
// Inserting or moving a row shifts all of these. With 33 rows, lic at index 32 falls just past the
// bits of one 32-bit word, which the usage tests depend on.
const fixtures::ResourceRow rows[] = {
    {"r15s", N, INC, 0x7},   {"r1m", N, INC, 0x7},    {"r15m", N, INC, 0x7},  {"ut", N, INC, 0x7},
    {"pg", N, INC, 0x7},     {"io", N, INC, 0x7},     {"ls", N, INC, 0x7},    {"it", N, DEC, 0x7},
    {"tmp", N, DEC, 0x7},    {"swp", N, DEC, 0x7},    {"mem", N, DEC, 0x7},
    {"ulx", N, INC, 0x6},                                                      // 11 user load index
    {"ncpus", N, DEC, 0x5},  {"ndisks", N, DEC, 0x5}, {"maxmem", N, DEC, 0x5}, {"maxswp", N, DEC, 0x5},
    {"maxtmp", N, DEC, 0x5}, {"cpuf", N, DEC, 0x5},   {"rexpri", N, NONE, 0x5},
    {"scratch", N, DEC, 0x44},                                                 // 19 static numeric
    {"server", B, NONE, 0x5},
    {"fs", B, NONE, 0x4},                                                      // 21 static Boolean
    {"dynbool", B, NONE, 0x6},                                                 // 22 dynamic Boolean
    {"type", S, NONE, 0x5},  {"model", S, NONE, 0x5}, {"status", S, NONE, 0x5}, {"hname", S, NONE, 0x5},
    {"osrel", S, NONE, 0x4},                                                   // 27 string
    {"s1", S, NONE, 0x4},    {"s2", S, NONE, 0x4},    {"s3", S, NONE, 0x4},   {"s4", S, NONE, 0x4},
    {"lic", N, DEC, 0x2 | 0x8 | 0x40},                                         // 32 shared dynamic
};
const int NRES = sizeof rows / sizeof rows[0];
// Indices 0 to 11 are the load indices. This is also the length of the default filter list and the
// largest number of entries a filter section may name.
const int NUMINDX = 12;

// These repeat row positions by hand and nothing ties them to the table at compile time, so they
// must be changed together with it.
enum { MEM = 10, IT = 7, ULX = 11, NCPUS = 12, SCRATCH = 19, FS = 21, DYNBOOL = 22, LIC = 32 };

kzInfo testTable;
resourceItem testRows[NRES];

void buildTable()
{
    fixtures::fillResourceTable(&testTable, testRows, rows, NRES, NUMINDX, {"SUNSOL", "LINUX"}, {"SPARC20", "X86"});
    // Gives the two kinds of resource different intervals, 15 for dynamic and 0 for static, taken
    // from the same flag that the row data carries.
    for (int i = 0; i < NRES; i++)
        testRows[i].interval = (rows[i].flags & RESOURCE_FLAG_DYNAMIC) ? 15 : 0;
    // Counts ulx, so that eleven built-in indices plus this one add up to NUMINDX.
    testTable.numUserIndx = 1;
    for (int m = 0; m < testTable.nModels; m++)
        testTable.cpuFactor[m] = 1.0f;
    // getResEntry and getKeyEntry take no table argument, so the names must be registered here,
    // after the table is complete, before a test looks one up.
    initParse(&testTable);
}

const int ALL_SECTIONS = RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_FILTER | RESREQ_SPAN;
// Leaves out RESREQ_FILTER, so a filter section is split off but its content is not read.
const int PLACEMENT = RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_SPAN;

class ResReq : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share one table and must not change it. The
    // out-of-memory test belongs to another suite and builds the table for itself.
    static void SetUpTestSuite() { buildTable(); }
    // parse begins with freeResVal, which needs a record whose pointers have been set; without
    // this call the first parse would free uninitialised ones.
    void SetUp() override { initResVal(&rv); }
    void TearDown() override { freeResVal(&rv); }

    // Releases the previous result first, so a loop can call this for case after case without
    // leaking, also after a failed parse. Pointers read from rv before the call are no longer
    // valid after it.
    int parse(const std::string &text, int options)
    {
        freeResVal(&rv);
        return parseResReq(text.c_str(), &rv, &testTable, options);
    }
    // Entries are resource index plus one, negative when the name was written with a minus,
    // because index 0 could not carry a sign. For example, -it has index 7 and is stored as -8.
    // The filter list, in contrast, holds plain indices.
    std::vector<int> order() const { return std::vector<int>(rv.order, rv.order + rv.nOrder); }
    std::vector<int> filter() const { return std::vector<int>(rv.filterIndx, rv.filterIndx + rv.nFilter); }

    resVal rv;
};

TEST_F(ResReq, NameTablesHoldResourcesAliasesAndKeywords)
{
    // Aliases resolve to the index of the built-in row: cpu gives r1m, login gives ls, idle gives
    // it and swap gives swp. Lookup is case sensitive, and an unknown, empty or null name gives
    // -1.
    struct Case {
        const char *name;
        int index;
    } cases[] = {
        {"r15s", 0}, {"mem", MEM}, {"ulx", ULX}, {"hname", 26}, {"lic", LIC},
        {"cpu", 1},  {"login", 6}, {"idle", IT}, {"swap", 9},
        {"MEM", -1}, {"Cpu", -1},  {"", -1},     {"nosuch", -1}, {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(getResEntry(c.name), c.index) << (c.name ? c.name : "(null)");

    // Keywords are kept apart from resources: mem is no keyword and gives -1 here, although
    // getResEntry finds it.
    struct Key {
        const char *word;
        int code;
    } keys[] = {{"duration", 1}, {"hosts", 2},  {"clusters", 3}, {"ptile", 4},
                {"decay", 5},    {"Hosts", -1}, {"mem", -1},     {nullptr, -1}};
    for (const Key &k : keys)
        EXPECT_EQ(getKeyEntry(k.word), k.code) << (k.word ? k.word : "(null)");
}

TEST_F(ResReq, BlankRequirementGivesEveryDefault)
{
    for (const char *text : {"", "   "}) {
        ASSERT_EQ(parse(text, ALL_SECTIONS), RESREQ_OK) << '"' << text << '"';
        EXPECT_STREQ(rv.selectExpr, "expr [type \"eq\" \"any\"]");
        // The size is three times the text length plus one, but at least 552. Zero or three blanks
        // would give 1 or 10, so the minimum applies.
        EXPECT_EQ(rv.selectExprSize, 552);
        // In the one-based order notation this means r15s and then pg, indices 0 and 4.
        EXPECT_EQ(order(), (std::vector<int>{1, 5}));
        // Bits 0, 1 and 2 stand for r15s, r1m and r15m, the same three resources that get a
        // default amount of 1 in the loop below.
        EXPECT_EQ(rv.rusageMask, 0x7);
        EXPECT_EQ(rv.rusageBitMaps[0], 0x7);
        // The second word starts at index 32, so only lic could set a bit in it with this table.
        EXPECT_EQ(rv.rusageBitMaps[1], 0);
        for (int i = 0; i < NRES; i++)
            EXPECT_EQ(rv.rusageVal[i], i <= 2 ? 1.0f : UNSET_LOAD) << i;
        std::vector<int> all;
        for (int i = 0; i < NUMINDX; i++)
            all.push_back(i);
        EXPECT_EQ(filter(), all);
        EXPECT_EQ(rv.duration, INT_MAX);
        EXPECT_EQ(rv.decay, UNSET_LOAD);
        EXPECT_EQ(rv.hostsMin, INT_MAX);
        EXPECT_EQ(rv.hostsMax, INT_MAX);
        EXPECT_EQ(rv.clustersMin, INT_MAX);
        EXPECT_EQ(rv.clustersMax, INT_MAX);
        EXPECT_EQ(rv.ptile, INT_MAX);
        // Defaults do not count as given: a bit appears in sections only when the text itself
        // supplied that section.
        EXPECT_EQ(rv.sections, 0);
    }

    // Usage defaults are filled in even when RESREQ_RUSAGE is not passed, as
    // SelectValuesSetUsageAmountsOfDynamicResources shows. It is therefore
    // RESREQ_NO_DEFAULT_RUSAGE that empties the mask and the amounts here, not the absence of the
    // section option.
    ASSERT_EQ(parse("", RESREQ_SELECT | RESREQ_LOCAL_TYPE | RESREQ_NO_DEFAULT_RUSAGE), RESREQ_OK);
    EXPECT_STREQ(rv.selectExpr, "expr [type \"eq\" \"local\"]");
    EXPECT_EQ(rv.rusageMask, 0);
    EXPECT_EQ(rv.rusageBitMaps[0], 0);
    for (int i = 0; i < NRES; i++)
        EXPECT_EQ(rv.rusageVal[i], UNSET_LOAD) << i;

    // The buffer is sized for the whole requirement.
    std::string longText = "select[mem>1]" + std::string(300, ' ');
    ASSERT_EQ(parse(longText, RESREQ_SELECT), RESREQ_OK);
    // The text is 13 + 300 = 313 characters long, so the size is 3 * 313 + 1 = 940. Counting only
    // the five characters inside the brackets would have left it at the minimum of 552.
    EXPECT_EQ(rv.selectExprSize, 3 * (int)longText.size() + 1);
}

// The select section in both forms, alone and within a whole requirement.
TEST_F(ResReq, SelectTranslation)
{
    // Words are limited to 39 characters. As a string value, quoted or bare, 39 letters pass and
    // 40 give RESREQ_ERR_VALUE, while a 40-letter name gives RESREQ_ERR_UNKNOWN.
    const std::string a39(39, 'a'), a40(40, 'a');
    // The colon form turns each item into a test followed by && and closes the chain with 1. The
    // row's direction picks the comparison: r15s=0.5 becomes <= because the row is INC, mem=100
    // becomes >= because it is DEC, and rexpri with NONE also gets >=. Aliases come out as the
    // real name, so cpu=1 yields r1m(). The operator form copies the operators and keeps a numeric
    // alias as written, so cpu<2 yields cpu()<2, but it resolves the name inside defined().
    struct Case {
        std::string text;
        int rc;
        // Amounts from the colon form are printed six wide with two decimals, so 0.5 appears with
        // two leading blanks and 1000 simply takes more room. Null in a successful case stands for
        // the 39-letter osrel expression built in the loop.
        const char *expr;  // when rc is 0
        int options = RESREQ_SELECT;
        // False where the default expression is used, either because the select text is blank or
        // because the options do not ask for the section.
        bool converted = true;  // sets RESREQ_SELECT
    } cases[] = {
        // Colon form and the texts that either form could read.
        {"mem=100", 0, "expr mem()>=100.00&&1"},
        {"r15s=0.5", 0, "expr r15s()<=  0.50&&1"},
        {"it", 0, "expr it()>=  5.00&&1"},
        {"ncpus", 0, "expr ncpus()&&1"},
        {"-", 0, "expr [type \"eq\" \"any\"] &&1"},
        {"swp=50:type=any:-server", 0, "expr swp()>= 50.00&&[type \"eq\" \"any\"]&&!server()&&1"},
        {"login=2:idle=10:swap=30:cpu=1", 0,
         "expr ls()<=  2.00&&it()>= 10.00&&swp()>= 30.00&&r1m()<=  1.00&&1"},
        {"model=SPARC20:status=lockU:osrel=5.8", 0,
         "expr [model \"eq\" \"SPARC20\"]&&[status \"eq\" \"lockU\"]&&[osrel \"eq\" \"5.8\"]&&1"},
        {"type=local:fs:-dynbool", 0, "expr [type \"eq\" \"local\"]&&fs()&&!dynbool()&&1"},
        {"scratch=5", 0, "expr scratch()>=  5.00&&1"},
        {"ulx=3", 0, "expr ulx()<=  3.00&&1"},
        {"rexpri=5", 0, "expr rexpri()>=  5.00&&1"},
        {"mem=1e3:-:server", 0, "expr mem()>=1000.00&&[type \"eq\" \"any\"] &&server()&&1"},
        {"model=NOPE", RESREQ_ERR_VALUE, nullptr},
        {"status=down", RESREQ_ERR_VALUE, nullptr},
        {"type=NOTYPE:mem", RESREQ_ERR_VALUE, nullptr},
        {"mem=-1", RESREQ_ERR_VALUE, nullptr},
        {"mem=abc", RESREQ_ERR_VALUE, nullptr},
        {"mem=", RESREQ_ERR_VALUE, nullptr},
        {"r1m-2", RESREQ_ERR_UNKNOWN, nullptr},
        {"foo", RESREQ_ERR_UNKNOWN, nullptr},
        {"mem:foo", RESREQ_ERR_UNKNOWN, nullptr},
        {"mem::swp", RESREQ_ERR_UNKNOWN, nullptr},
        {"-mem:swp", RESREQ_ERR_SYNTAX, nullptr},
        {"-type=any:mem", RESREQ_ERR_SYNTAX, nullptr},
        {"1:mem", RESREQ_ERR_SYNTAX, nullptr},
        {":mem", RESREQ_ERR_SYNTAX, nullptr},
        {"=mem", 0, "expr =mem()"},
        {"type:mem", RESREQ_ERR_SYNTAX, nullptr},
        {"mem:type=", RESREQ_ERR_SYNTAX, nullptr},
        {"model", RESREQ_ERR_SYNTAX, nullptr},
        {"type=", RESREQ_ERR_SYNTAX, nullptr},
        // Either form, the colon form refusing a negated numeric resource.
        {"-mem", 0, "expr -mem()"},
        // Operator form.
        {"mem>100", 0, "expr mem()>100"},
        {"cpu<2", 0, "expr cpu()<2"},
        {"swap>50", 0, "expr swap()>50"},
        {"login<3 && idle>=10", 0, "expr login()<3&&idle()>=10"},
        {"type==any", 0, "expr [type \"eq\" \"any\"]"},
        {"type == 'LINUX' || type!=SUNSOL", 0, "expr [type \"eq\" \"LINUX\"]||[type \"ne\" \"SUNSOL\"]"},
        {"status!=busy", 0, "expr [status \"ne\" \"busy\"]"},
        {"model>=X86&&model<=X86&&model<X86&&model>X86", 0,
         "expr [model \"ge\" \"X86\"]&&[model \"le\" \"X86\"]&&[model \"lt\" \"X86\"]&&[model \"gt\" \"X86\"]"},
        {"hname=='host-1.example'", 0, "expr [hname \"eq\" \"host-1.example\"]"},
        {"osrel=='5 8'", 0, "expr [osrel \"eq\" \"5 8\"]"},
        {"osrel=='open", 0, "expr [osrel \"eq\" \"open\"]"},
        {"de(mem)", 0, "expr [defined \"mem\" ]"},
        {"d (idle ) && !fs", 0, "expr [defined \"it\" ]&&!fs()"},
        {"defined(lic)||(mem*2+1.5)/3-ut>-1", 0, "expr [defined \"lic\" ]||(mem()*2+1.5)/3-ut()>-1"},
        {"swp >= 50 && type == 'any' || defined(mem)", 0,
         "expr swp()>=50&&[type \"eq\" \"any\"]||[defined \"mem\" ]"},
        {"mem>(", 0, "expr mem()>("},
        {"type==NOTYPE", RESREQ_ERR_VALUE, nullptr},
        {"type==''", RESREQ_ERR_VALUE, nullptr},
        {"type==(", RESREQ_ERR_VALUE, nullptr},
        {"osrel==$x", RESREQ_ERR_VALUE, nullptr},
        {"osrel=='" + a39 + "'", 0, nullptr},
        {"osrel==" + a39, 0, nullptr},
        {"osrel=='" + a40 + "'", RESREQ_ERR_VALUE, nullptr},
        {"osrel==" + a40, RESREQ_ERR_VALUE, nullptr},
        {a39 + "x>1", RESREQ_ERR_UNKNOWN, nullptr},
        {"mem>1 && foo", RESREQ_ERR_UNKNOWN, nullptr},
        {"defined( mem)", RESREQ_ERR_UNKNOWN, nullptr},
        {"defined(foo)", RESREQ_ERR_UNKNOWN, nullptr},
        {"definedx(mem)", RESREQ_ERR_UNKNOWN, nullptr},
        {"mem>1&&" + a40, RESREQ_ERR_UNKNOWN, nullptr},
        {"defined(mem", RESREQ_ERR_SYNTAX, nullptr},
        {"defined mem", RESREQ_ERR_SYNTAX, nullptr},
        {"mem>10 ?", RESREQ_ERR_SYNTAX, nullptr},
        {"mem>10;exec", RESREQ_ERR_SYNTAX, nullptr},
        {"type=any && mem>1", RESREQ_ERR_SYNTAX, nullptr},
        {"type =", RESREQ_ERR_SYNTAX, nullptr},
        {"type ==", RESREQ_ERR_VALUE, nullptr},
        // Within a requirement.
        {"", 0, "expr [type \"eq\" \"local\"]", RESREQ_SELECT | RESREQ_LOCAL_TYPE, false},
        {"mem>10 order[it]", 0, "expr mem()>10", PLACEMENT},
        {"junk select[mem>10]", 0, "expr mem()>10", PLACEMENT},
        {"rusage[mem=1] select[ type==LINUX ]  ", 0, "expr [type \"eq\" \"LINUX\"]", PLACEMENT},
        {"select[]", 0, "expr [type \"eq\" \"any\"]", PLACEMENT, false},
        {"select[mem>10]", 0, "expr [type \"eq\" \"any\"]", RESREQ_ORDER, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int rc = parse(c.text, c.options);
        ASSERT_EQ(rc, c.rc);
        if (rc == RESREQ_OK) {
            std::string expr = c.expr ? c.expr : "expr [osrel \"eq\" \"" + a39 + "\"]";
            EXPECT_EQ(rv.selectExpr, expr);
            EXPECT_EQ(rv.sections & RESREQ_SELECT, c.converted ? RESREQ_SELECT : 0);
        } else {
            // A failed conversion leaves an empty string, not a null pointer and not the part
            // translated so far.
            EXPECT_STREQ(rv.selectExpr, "");
        }
    }
}

TEST_F(ResReq, SelectValuesSetUsageAmountsOfDynamicResources)
{
    // The amounts compared in the expression are also stored as usage. r15s loses its default of 1
    // to 0.5, and the bare name it stores 5, the same threshold that appears in the translated
    // text.
    ASSERT_EQ(parse("r15s=0.5:mem=100:scratch=7:it", RESREQ_SELECT), RESREQ_OK);
    EXPECT_EQ(rv.rusageVal[0], 0.5f);
    EXPECT_EQ(rv.rusageVal[MEM], 100.0f);
    EXPECT_EQ(rv.rusageVal[IT], 5.0f);
    EXPECT_EQ(rv.rusageVal[SCRATCH], UNSET_LOAD);  // static: no usage
    EXPECT_EQ(rv.rusageMask, 0x7);                  // the mask is the usage section's

    // A later usage section sets the amount again.
    ASSERT_EQ(parse("select[mem=100] rusage[mem=20]", RESREQ_SELECT | RESREQ_RUSAGE), RESREQ_OK);
    EXPECT_EQ(rv.rusageVal[MEM], 20.0f);
}

TEST_F(ResReq, SelectSyntaxChoosesTheForm)
{
    // Form 0 is the colon form, 1 the operator form, and 2 means the text could be either. A colon
    // decides even when an operator is present, as in mem>1:x, and a blank between words decides
    // for operators. A single = leaves the form open, and in a=b==c the later == does not change
    // that. From form 2, mem=100 is translated in colon style with its closing 1, while -mem comes
    // out as an operator expression.
    struct Case {
        const char *text;
        int form;
    } cases[] = {
        {"mem=100", 2}, {"server", 2},     {"-mem", 2},     {"r1m-2", 2},      {"", 2},
        {"a:b", 0},     {"mem>1:x", 0},    {"a b", 1},      {"(x", 1},         {"a|b", 1},
        {"!a", 1},      {"a<b", 1},        {"a&b", 1},      {"a+b", 1},        {"a*b", 1},
        {"a/b", 1},     {"type==any", 1},  {"a=b==c", 2},   {nullptr, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(selectSyntax(c.text), c.form) << (c.text ? c.text : "(null)");
}

TEST_F(ResReq, StringValueCheck)
{
    // Row positions of the string resources whose values are checked by different rules, osrel
    // standing for those without a word list.
    const int TYPE = 23, MODEL = 24, STATUS = 25, OSREL = 27;
    // A type or model must be any, local or a name from the table's matching list, in exact case:
    // X86 is a model but no type. Status accepts a fixed set of words. osrel accepts any text,
    // even an empty one, but not null. Indices -1 and NRES, one step outside the table on either
    // side, are refused.
    struct Case {
        const char *value;
        int index;
        int rc;
    } cases[] = {
        {"any", TYPE, 0},       {"local", MODEL, 0},    {"LINUX", TYPE, 0},    {"linux", TYPE, -1},
        {"X86", TYPE, -1},      {"X86", MODEL, 0},      {"SPARC20", MODEL, 0}, {"ok", STATUS, 0},
        {"busy", STATUS, 0},    {"lockU", STATUS, 0},   {"lockW", STATUS, 0},  {"lock", STATUS, 0},
        {"unavail", STATUS, 0}, {"locku", STATUS, -1},  {"anything", OSREL, 0}, {"", OSREL, 0},
        {nullptr, OSREL, -1},   {"any", -1, -1},        {"any", NRES, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkStringValue(c.value, &testTable, c.index), c.rc)
            << (c.value ? c.value : "(null)") << " for " << c.index;
}

TEST_F(ResReq, OrderSection)
{
    // The list holds at most eleven entries. A twelfth name is still looked up before reading
    // stops, so foo in twelfth place is an error while foo in thirteenth place goes unnoticed.
    // Only numeric resources with a direction can be ordered, which rules out type, fs and rexpri,
    // and blanks around a name make it unknown.
    struct Case {
        const char *text;
        int rc;
        std::vector<int> order;
    } cases[] = {
        {"select[mem>10] order[-it:r1m]", 0, {-8, 2}},
        {"order[ncpus:-cpuf]", 0, {NCPUS + 1, -18}},
        {"order[cpu:-login:idle:swap]", 0, {2, -7, 8, 10}},
        {"order[ulx:lic:scratch]", 0, {12, 33, 20}},
        {"order[]", 0, {1, 5}},
        {"order[   ]", 0, {1, 5}},
        {"order[r15s:r1m:r15m:ut:pg:io:ls:it:tmp:swp:mem:ulx:ncpus:cpuf]", 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"order[r15s:r1m:r15m:ut:pg:io:ls:it:tmp:swp:mem:r1m:foo]", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"order[r15s:r1m:r15m:ut:pg:io:ls:it:tmp:swp:mem:foo]", RESREQ_ERR_UNKNOWN, {}},
        {"order[r1m pg]", RESREQ_ERR_UNKNOWN, {}},
        {"order[r1m: pg]", RESREQ_ERR_UNKNOWN, {}},
        {"order[type]", RESREQ_ERR_UNKNOWN, {}},
        {"order[rexpri]", RESREQ_ERR_UNKNOWN, {}},
        {"order[fs]", RESREQ_ERR_UNKNOWN, {}},
        {"order[-]", RESREQ_ERR_UNKNOWN, {}},
        {"order[r1m=2]", RESREQ_ERR_UNKNOWN, {}},
        {"order [r1m]", RESREQ_ERR_SYNTAX, {}},
        {"order[r1m", RESREQ_ERR_SYNTAX, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int rc = parse(c.text, RESREQ_ORDER);
        ASSERT_EQ(rc, c.rc);
        if (rc == RESREQ_OK) {
            EXPECT_EQ(order(), c.order);
            // Recognises the blank sections by their default result. That works only while no case
            // writes order[r15s:pg], which would give the same list but count as given.
            bool given = c.order != std::vector<int>{1, 5};
            EXPECT_EQ(rv.sections, given ? RESREQ_ORDER : 0);
        }
    }
}

TEST_F(ResReq, UsageSection)
{
    const float U = UNSET_LOAD;
    // The mask and the bit maps treat defaults differently. Naming mem replaces the default mask,
    // leaving 0x400, while the first bit map keeps the default bits and becomes 0x407, unless
    // RESREQ_NO_DEFAULT_RUSAGE is set. Index 32 has no bit in the mask and becomes bit 0 of the
    // second word. Span keywords such as hosts are unknown here, and a leading minus is ignored.
    struct Case {
        const char *text;
        int rc;
        int mask = 0;
        std::vector<int> bitMaps = {};
        // Lists only amounts that differ from the defaults of 1 for indices 0 to 2 and UNSET_LOAD
        // elsewhere. Entries set to U document a resource named without an amount, or a default
        // that the option switched off.
        std::map<int, float> values = {};  // beyond the defaults
        // Held in minutes: 2h gives 120, and 30 and 30m both give 30. A fraction without a unit is
        // cut off, so 2.7 gives 2, but 1.5h is refused. Amounts too large for an int become
        // INT_MAX, the same value as when no duration is given.
        int duration = INT_MAX;
        float decay = UNSET_LOAD;
        int options = RESREQ_RUSAGE;
    } cases[] = {
        {"rusage[mem=100:duration=2h:decay=0.5]", 0, 1 << MEM, {0x7 | 1 << MEM, 0}, {{MEM, 100}}, 120, 0.5f},
        {"rusage[r1m]", 0, 0x2, {0x7, 0}},
        {"rusage[-mem=5:ulx]", 0, 1 << MEM | 1 << ULX, {0x7 | 1 << MEM | 1 << ULX, 0}, {{MEM, 5}, {ULX, U}}},
        {"rusage[scratch=4:dynbool=2]", 0, 1 << SCRATCH | 1 << DYNBOOL, {0x7 | 1 << SCRATCH | 1 << DYNBOOL, 0},
         {{SCRATCH, 4}, {DYNBOOL, 2}}},
        // Index 32: a bit map bit, no mask bit.
        {"rusage[lic=3]", 0, 0, {0x7, 1}, {{LIC, 3}}},
        // A static Boolean or string resource: value checked, nothing kept.
        {"rusage[fs=1:osrel=0]", 0, 0, {0x7, 0}},
        {"rusage[duration=30]", 0, 0, {0x7, 0}, {}, 30},
        {"rusage[duration=30m]", 0, 0, {0x7, 0}, {}, 30},
        {"rusage[duration=30mins]", 0, 0, {0x7, 0}, {}, 30},
        {"rusage[duration=2.7]", 0, 0, {0x7, 0}, {}, 2},
        {"rusage[duration=1e3]", 0, 0, {0x7, 0}, {}, 1000},
        {"rusage[duration=99999999999h]", 0, 0, {0x7, 0}, {}, INT_MAX},
        {"rusage[duration=3e38]", 0, 0, {0x7, 0}, {}, INT_MAX},
        {"rusage[decay=0]", 0, 0, {0x7, 0}, {}, INT_MAX, 0.0f},
        {"rusage[mem=100]", 0, 1 << MEM, {1 << MEM, 0}, {{0, U}, {1, U}, {2, U}, {MEM, 100}}, INT_MAX, U,
         RESREQ_RUSAGE | RESREQ_NO_DEFAULT_RUSAGE},
        {"rusage[]", 0, 0x7, {0x7, 0}},
        {"rusage[mem=-1]", RESREQ_ERR_VALUE},
        {"rusage[mem=abc]", RESREQ_ERR_VALUE},
        {"rusage[mem=]", RESREQ_ERR_VALUE},
        {"rusage[fs=-1]", RESREQ_ERR_VALUE},
        {"rusage[duration=1.5h]", RESREQ_ERR_VALUE},
        {"rusage[duration=-3]", RESREQ_ERR_VALUE},
        {"rusage[duration=h]", RESREQ_ERR_VALUE},
        {"rusage[decay=x]", RESREQ_ERR_VALUE},
        {"rusage[decay=-0.5]", RESREQ_ERR_VALUE},
        {"rusage[hosts=2]", RESREQ_ERR_UNKNOWN},
        {"rusage[clusters]", RESREQ_ERR_UNKNOWN},
        {"rusage[-ptile=1]", RESREQ_ERR_UNKNOWN},
        {"rusage[duration]", RESREQ_ERR_UNKNOWN},
        {"rusage[foo=1]", RESREQ_ERR_UNKNOWN},
        {"rusage[mem=1 swp=2]", RESREQ_ERR_VALUE},
        {"rusage[mem", RESREQ_ERR_SYNTAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int rc = parse(c.text, c.options);
        ASSERT_EQ(rc, c.rc);
        if (rc != RESREQ_OK)
            continue;
        EXPECT_EQ(rv.rusageMask, c.mask);
        // Two words of 32 bits are enough for the 33 resources of this table. A table with more
        // than 64 rows would need more words compared here.
        EXPECT_EQ(std::vector<int>(rv.rusageBitMaps, rv.rusageBitMaps + 2), c.bitMaps);
        for (int i = 0; i < NRES; i++) {
            float expected = i <= 2 ? 1.0f : UNSET_LOAD;
            if (c.values.count(i))
                expected = c.values.at(i);
            EXPECT_EQ(rv.rusageVal[i], expected) << "index " << i;
        }
        EXPECT_EQ(rv.duration, c.duration);
        EXPECT_EQ(rv.decay, c.decay);
        // rusage[] is the only successful case with nothing between the brackets, so it alone
        // yields the defaults and no section bit.
        bool given = strcmp(c.text, "rusage[]") != 0;
        EXPECT_EQ(rv.sections, given ? RESREQ_RUSAGE : 0);
    }
}

TEST_F(ResReq, FilterSection)
{
    // Builds a list of exactly NUMINDX names, one plus eleven more. Repeating mem is allowed, and
    // each repetition takes a place of its own.
    std::string twelve = "filter[mem";
    for (int i = 1; i < NUMINDX; i++)
        twelve += ":mem";
    // Has to come before the closing bracket is added to twelve, so that the thirteenth name still
    // lands inside the section.
    std::string thirteen = twelve + ":mem]";
    twelve += "]";

    // Indices are kept in the order written, and aliases are resolved. Each fault in the content,
    // be it an unknown name, a wrong kind of resource, a minus, an amount or an extra entry, is
    // reported by the same code.
    struct Case {
        std::string text;
        int rc;
        std::vector<int> indices;
    } cases[] = {
        {"filter[r15s:mem]", 0, {0, 10}},
        {"filter[mem:r1m:ulx]", 0, {10, 1, ULX}},
        {"filter[cpu:idle]", 0, {1, IT}},
        {twelve, 0, std::vector<int>(NUMINDX, MEM)},
        // More entries than load indices would overrun the list.
        {thirteen, RESREQ_ERR_FILTER, {}},
        {"filter[type]", RESREQ_ERR_FILTER, {}},
        {"filter[ncpus]", RESREQ_ERR_FILTER, {}},
        {"filter[lic]", RESREQ_ERR_FILTER, {}},
        // Dynamic and not shared, but no load index: a load reply has no value for it.
        {"filter[dynbool]", RESREQ_ERR_FILTER, {}},
        {"filter[foo]", RESREQ_ERR_FILTER, {}},
        {"filter[-mem]", RESREQ_ERR_FILTER, {}},
        {"filter[mem=1]", RESREQ_ERR_FILTER, {}},
        {"filter[mem r1m]", RESREQ_ERR_FILTER, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int rc = parse(c.text, RESREQ_FILTER);
        ASSERT_EQ(rc, c.rc);
        if (rc == RESREQ_OK) {
            EXPECT_EQ(filter(), c.indices);
            EXPECT_EQ(rv.sections, RESREQ_FILTER);
        }
    }
    // The load query refuses a bad filter that placement does not read.
    EXPECT_EQ(parse("filter[type]", PLACEMENT), RESREQ_OK);
}

TEST_F(ResReq, SpanSection)
{
    const int I = INT_MAX;
    // A range is written with a comma or a slash, and a side left out stays at INT_MAX: hosts=,3
    // sets only the maximum, and hosts=4 followed by a bare comma only the minimum. A single
    // number is the minimum, so hosts=3 leaves the maximum open. Numbers must be above zero, at
    // least one is required after the equals sign, and ptile takes one number only.
    struct Case {
        const char *text;
        int rc;
        int hostsMin = I, hostsMax = I, clustersMin = I, clustersMax = I, ptile = I;
    } cases[] = {
        {"span[hosts=1,4]", 0, 1, 4},
        {"span[hosts=2/5]", 0, 2, 5},
        {"span[hosts=,3]", 0, I, 3},
        {"span[hosts=4,]", 0, 4, I},
        {"span[-hosts=3]", 0, 3, I},
        {"span[hosts]", 0},
        {"span[clusters=1,2:ptile=4]", 0, I, I, 1, 2, 4},
        {"span[ptile=2:hosts=1/8]", 0, 1, 8, I, I, 2},
        {"span[ptile=2,3]", RESREQ_ERR_VALUE},
        {"span[hosts=0]", RESREQ_ERR_VALUE},
        {"span[hosts=1,0]", RESREQ_ERR_VALUE},
        {"span[hosts=-2]", RESREQ_ERR_VALUE},
        {"span[hosts=,]", RESREQ_ERR_VALUE},
        {"span[hosts=x]", RESREQ_ERR_VALUE},
        {"span[hosts:ptile=2]", RESREQ_ERR_VALUE},
        {"span[decay=0]", RESREQ_ERR_VALUE},
        {"span[decay=2]", RESREQ_ERR_UNKNOWN},
        {"span[duration=2]", RESREQ_ERR_UNKNOWN},
        {"span[foo=2]", RESREQ_ERR_UNKNOWN},
        {"span[hosts=1", RESREQ_ERR_SYNTAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int rc = parse(c.text, RESREQ_SPAN);
        ASSERT_EQ(rc, c.rc);
        if (rc != RESREQ_OK)
            continue;
        EXPECT_EQ(rv.hostsMin, c.hostsMin);
        EXPECT_EQ(rv.hostsMax, c.hostsMax);
        EXPECT_EQ(rv.clustersMin, c.clustersMin);
        EXPECT_EQ(rv.clustersMax, c.clustersMax);
        EXPECT_EQ(rv.ptile, c.ptile);
        // Holds for span[hosts] too, which sets no limit: a section counts as given once its
        // brackets hold something.
        EXPECT_EQ(rv.sections, RESREQ_SPAN);
    }
}

// Splitting into sections: which sections are read and what fails.
TEST_F(ResReq, SectionsAndOptions)
{
    // The order of sections in the text does not matter. Text ahead of the first keyword is taken
    // as the select section, as in mem>10 rusage[mem=1], while loose words between later sections
    // are skipped.
    struct Case {
        const char *text;
        int options;
        int rc;
        int sections;
    } cases[] = {
        {"select[mem>10] order[r1m] rusage[mem=1] filter[mem] span[hosts=1]", ALL_SECTIONS, 0, ALL_SECTIONS},
        {"span[hosts=1]filter[mem]rusage[mem=1]order[r1m]select[mem>10]", ALL_SECTIONS, 0, ALL_SECTIONS},
        {"mem>10 rusage[mem=1] garbage span[ptile=1]", ALL_SECTIONS, 0,
         RESREQ_SELECT | RESREQ_RUSAGE | RESREQ_SPAN},
        {"select[mem>10] order[r1m] rusage[mem=1] filter[mem] span[hosts=1]", RESREQ_RUSAGE, 0, RESREQ_RUSAGE},
        // Sections without their option are not read.
        {"select[foo>1] order[bar] filter[type] span[x=0] rusage[mem=1]", RESREQ_RUSAGE, 0, RESREQ_RUSAGE},
        {"order[ ] rusage[] filter[  ] span[ ]", ALL_SECTIONS, 0, 0},
        // Splitting always runs.
        {"select[mem>10", RESREQ_RUSAGE, RESREQ_ERR_SYNTAX, 0},
        {"select [mem>10]", RESREQ_SELECT, RESREQ_ERR_SYNTAX, 0},
        {"select", RESREQ_SELECT, RESREQ_ERR_SYNTAX, 0},
        {"rusage[mem=1] span", RESREQ_RUSAGE, RESREQ_ERR_SYNTAX, 0},
        // A keyword inside another section is still that keyword.
        {"select[defined(spanres)]", RESREQ_SELECT, RESREQ_ERR_SYNTAX, 0},
        {"selection", RESREQ_SELECT, RESREQ_ERR_SYNTAX, 0},
        // The first failing section ends the parse.
        {"select[foo] order[type]", ALL_SECTIONS, RESREQ_ERR_UNKNOWN, 0},
        {"select[mem>1] order[type] rusage[mem=-1]", ALL_SECTIONS, RESREQ_ERR_UNKNOWN, 0},
        {"select[mem>1] rusage[mem=-1] filter[type]", ALL_SECTIONS, RESREQ_ERR_VALUE, 0},
        {"rusage[mem=1] filter[type] span[hosts=0]", ALL_SECTIONS, RESREQ_ERR_FILTER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int rc = parse(c.text, c.options);
        ASSERT_EQ(rc, c.rc);
        if (rc == RESREQ_OK) {
            EXPECT_EQ(rv.sections, c.sections);
        }
    }
    // The parse helper takes a std::string, which cannot be made from a null pointer, so the null
    // text is passed to parseResReq directly. The old result has to be freed by hand first.
    freeResVal(&rv);
    EXPECT_EQ(parseResReq(nullptr, &rv, &testTable, ALL_SECTIONS), RESREQ_ERR_SYNTAX);
}

TEST_F(ResReq, RecordLifecycle)
{
    EXPECT_EQ(initResVal(nullptr), nullptr);
    EXPECT_EQ(freeResVal(nullptr), nullptr);

    resVal local;
    EXPECT_EQ(initResVal(&local), &local);
    EXPECT_EQ(local.selectExpr, nullptr);
    EXPECT_EQ(local.rusageVal, nullptr);
    EXPECT_EQ(local.filterIndx, nullptr);
    EXPECT_EQ(local.rusageBitMaps, nullptr);
    EXPECT_EQ(local.selectExprSize, 0);

    // Fills a record so that the checks after freeResVal show pointers going back to null and the
    // size back to 0, the state initResVal leaves behind.
    ASSERT_EQ(parseResReq("mem>1", &local, &testTable, ALL_SECTIONS), RESREQ_OK);
    EXPECT_EQ(freeResVal(&local), &local);
    EXPECT_EQ(local.selectExpr, nullptr);
    EXPECT_EQ(local.rusageVal, nullptr);
    EXPECT_EQ(local.filterIndx, nullptr);
    EXPECT_EQ(local.rusageBitMaps, nullptr);
    EXPECT_EQ(local.selectExprSize, 0);
    freeResVal(&local);  // a second free does nothing

    // Failures at each stage leave a record that frees cleanly.
    for (const char *text : {"select[mem", "order[type]", "mem>foo", "rusage[mem=-1]"}) {
        initResVal(&local);
        EXPECT_NE(parseResReq(text, &local, &testTable, ALL_SECTIONS), RESREQ_OK) << text;
        freeResVal(&local);
    }
}

// The conversion stops with a syntax error once the text written reaches
// the buffer size less 40; the step that starts just below that point may
// write beyond the buffer's first size, which then grows.
TEST_F(ResReq, OverlongSelectIsCutOffWithoutOverflow)
{
    // Formats the amount as the conversion does. 1e38 takes 41 characters, so a step writes 7 + 41
    // + 2 = 50 characters for nine characters of input, which outruns a buffer sized at three
    // times the input.
    char number[64];
    snprintf(number, sizeof number, "%6.2f", 1e38);
    std::string step = std::string("mem()>=") + number + "&&";

    bool sawGrowth = false, sawCutOff = false;
    for (int n = 1; n <= 40; n++) {
        std::string text = "mem=1e38";
        for (int i = 1; i < n; i++)
            text += ":mem=1e38";
        // Mirrors the size calculation of the parser. For 11 items the text has 98 characters,
        // giving 295, so the minimum of 552 applies.
        int size = std::max(3 * (int)text.size() + 1, 552);
        bool cut = false;
        // Step k starts after the five characters of "expr " and k earlier steps. With the limit
        // at 552 - 40 = 512, the eleventh step starts at 505 and is still written, ending at 555.
        // A twelfth would start there and is refused.
        for (int k = 0; k < n; k++)
            if (5 + k * (int)step.size() >= size - 40)
                cut = true;

        SCOPED_TRACE(n);
        int rc = parse(text, RESREQ_SELECT);
        ASSERT_EQ(rc, cut ? RESREQ_ERR_SYNTAX : RESREQ_OK);
        if (cut) {
            sawCutOff = true;
            continue;
        }
        std::string expected = "expr ";
        for (int i = 0; i < n; i++)
            expected += step;
        expected += "1";
        EXPECT_EQ(rv.selectExpr, expected);
        EXPECT_LT(strlen(rv.selectExpr), (size_t)rv.selectExprSize);
        // Reached with 11 items: the finished text has 556 characters, and with its terminator it
        // needs 557 of the original 552 bytes.
        if ((int)expected.size() + 1 > size)
            sawGrowth = true;
    }
    // Without these two checks the loop could pass without reaching the interesting lengths, for
    // instance after a change to the minimum size.
    EXPECT_TRUE(sawGrowth);
    EXPECT_TRUE(sawCutOff);

    // The operator form: "d(io)" is one step of five characters that
    // writes fifteen.
    for (int n = 1; n <= 40; n++) {
        std::string text, expected = "expr ";
        for (int i = 0; i < n; i++) {
            text += "d(io)";
            expected += "[defined \"io\" ]";
        }
        int size = std::max(3 * (int)text.size() + 1, 552);
        // Starts only grow, so testing the last step is enough. With 34 steps it starts at 500 and
        // passes; with 35 it starts at 515, beyond 512, and the conversion ends with a syntax
        // error.
        bool cut = 5 + 15 * (n - 1) >= size - 40;
        SCOPED_TRACE(text);
        ASSERT_EQ(parse(text, RESREQ_SELECT), cut ? RESREQ_ERR_SYNTAX : RESREQ_OK);
        if (!cut) {
            EXPECT_EQ(rv.selectExpr, expected);
        }
    }
}

// A stand-in evaluator: the string and "defined" commands record their
// words, the math functions answer 1, and commands an injected value
// might run are traps.
struct StubInterp {
    Tcl_Interp *interp;
    // One entry for each recorded call, with the command name as word 0, so a test can compare
    // both the number of calls and the exact words after Tcl's substitutions.
    std::vector<std::vector<std::string>> calls;
    int trapped = 0;

    // Answers 1 so that a chain joined by && goes on to its next part and later commands are
    // recorded too.
    static int record(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
    {
        auto *self = static_cast<StubInterp *>(data);
        std::vector<std::string> words;
        for (int i = 0; i < objc; i++)
            words.push_back(Tcl_GetString(objv[i]));
        self->calls.push_back(words);
        Tcl_SetObjResult(interp, Tcl_NewStringObj("1", -1));
        return TCL_OK;
    }
    // Counts calls that must not happen. Its answer of 0 would also turn the result of the
    // expression false.
    static int trap(ClientData data, Tcl_Interp *interp, int, Tcl_Obj *const[])
    {
        static_cast<StubInterp *>(data)->trapped++;
        Tcl_SetObjResult(interp, Tcl_NewStringObj("0", -1));
        return TCL_OK;
    }
    static int one(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
    {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(1));
        return TCL_OK;
    }

    // Commands are registered with this object's address as their data, so a StubInterp must stay
    // where it was built for as long as the interpreter lives.
    StubInterp()
    {
        interp = Tcl_CreateInterp();
        for (int i = 0; i < NRES; i++) {
            std::string name = rows[i].name;
            // A select calls string resources as bracketed commands and the others as name()
            // inside expr, which Tcl looks up in ::tcl::mathfunc. Each kind has to be registered
            // where the expression will look for it.
            if (rows[i].valueType == RESOURCE_TYPE_STRING)
                Tcl_CreateObjCommand(interp, name.c_str(), record, this, nullptr);
            else
                Tcl_CreateObjCommand(interp, ("::tcl::mathfunc::" + name).c_str(), one, this, nullptr);
        }
        Tcl_CreateObjCommand(interp, "defined", record, this, nullptr);
        // Replaces Tcl's own commands of these names. Tcl turns to unknown when a command does not
        // exist, so other stray words are counted as well.
        for (const char *name : {"exec", "open", "puts", "set", "touch", "x", "y", "unknown"})
            Tcl_CreateObjCommand(interp, name, trap, this, nullptr);
        // Gives $x a value, so an unescaped $x would not stop with an error but would show up as
        // VARIABLE in the recorded words.
        Tcl_SetVar(interp, "x", "VARIABLE", 0);
    }
    ~StubInterp() { Tcl_DeleteInterp(interp); }
};

// Values with Tcl's special characters reach the string command as they
// were written, in both forms, and nothing else runs.
TEST_F(ResReq, StringValuesReachTheInterpreterLiterally)
{
    // Brackets, dollar signs, double quotes and backslashes gain a backslash in the expression,
    // while semicolons and newlines stay as they are because they mean nothing special inside a
    // quoted word. The value field is what the command must receive once Tcl has removed the
    // escapes: for osrel=$x the expression holds \$x and the command sees $x.
    struct Case {
        const char *text;
        const char *expr;
        const char *command;
        const char *value;
    } cases[] = {
        {"hname=[exec touch /tmp/x]:server", "expr [hname \"eq\" \"\\[exec touch /tmp/x\\]\"]&&server()&&1",
         "hname", "[exec touch /tmp/x]"},
        {"osrel=$x:fs", "expr [osrel \"eq\" \"\\$x\"]&&fs()&&1", "osrel", "$x"},
        {"osrel=$env(HOME):fs", "expr [osrel \"eq\" \"\\$env(HOME)\"]&&fs()&&1", "osrel", "$env(HOME)"},
        {"osrel=a\"b:fs", "expr [osrel \"eq\" \"a\\\"b\"]&&fs()&&1", "osrel", "a\"b"},
        {"osrel=a\\:fs", "expr [osrel \"eq\" \"a\\\\\"]&&fs()&&1", "osrel", "a\\"},
        {"s1=\\[x\\]:fs", "expr [s1 \"eq\" \"\\\\\\[x\\\\\\]\"]&&fs()&&1", "s1", "\\[x\\]"},
        {"osrel=\"]; exec y; [\":fs", "expr [osrel \"eq\" \"\\\"\\]; exec y; \\[\\\"\"]&&fs()&&1", "osrel",
         "\"]; exec y; [\""},
        {"osrel=a\nexec y:fs", "expr [osrel \"eq\" \"a\nexec y\"]&&fs()&&1", "osrel", "a\nexec y"},
        {"hname=='[exec touch /tmp/x]'", "expr [hname \"eq\" \"\\[exec touch /tmp/x\\]\"]", "hname",
         "[exec touch /tmp/x]"},
        {"osrel=='$x'", "expr [osrel \"eq\" \"\\$x\"]", "osrel", "$x"},
        {"osrel!='a\"b'", "expr [osrel \"ne\" \"a\\\"b\"]", "osrel", "a\"b"},
        {"osrel<'a\\'", "expr [osrel \"lt\" \"a\\\\\"]", "osrel", "a\\"},
        {"osrel>=']]'&&fs", "expr [osrel \"ge\" \"\\]\\]\"]&&fs()", "osrel", "]]"},
        {"s2=='\"];exec y;[\"'", "expr [s2 \"eq\" \"\\\"\\];exec y;\\[\\\"\"]", "s2", "\"];exec y;[\""},
        {"s3=='\\$x\\'", "expr [s3 \"eq\" \"\\\\\\$x\\\\\"]", "s3", "\\$x\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(parse(c.text, PLACEMENT), RESREQ_OK);
        EXPECT_STREQ(rv.selectExpr, c.expr);

        // A new interpreter for each case starts with no recorded calls and a trap count of zero.
        StubInterp tcl;
        ASSERT_EQ(Tcl_Eval(tcl.interp, rv.selectExpr), TCL_OK) << Tcl_GetStringResult(tcl.interp);
        EXPECT_STREQ(Tcl_GetStringResult(tcl.interp), "1");
        EXPECT_EQ(tcl.trapped, 0);
        ASSERT_EQ(tcl.calls.size(), 1u);
        // The three words are the command, the operator and the value. A value that fell apart at
        // a blank would give more.
        EXPECT_EQ(tcl.calls[0].size(), 3u);
        EXPECT_EQ(tcl.calls[0][0], c.command);
        EXPECT_EQ(tcl.calls[0].back(), c.value);
    }

    // Outside quotes these characters are no part of the language.
    for (const char *text : {"mem>1&&[exec y]", "mem>$x", "\"mem\">1", "mem>1\\", "osrel==[x]"})
        EXPECT_NE(parse(text, PLACEMENT), RESREQ_OK) << text;
}

TEST_F(ResReq, DefinedCommandNamesTheResource)
{
    // The alias idle has to reach the command as it. The second call happens only because the stub
    // answers 1 to the first, since && stops at a false left side.
    ASSERT_EQ(parse("defined(idle) && defined(osrel)", RESREQ_SELECT), RESREQ_OK);
    StubInterp tcl;
    ASSERT_EQ(Tcl_Eval(tcl.interp, rv.selectExpr), TCL_OK) << Tcl_GetStringResult(tcl.interp);
    ASSERT_EQ(tcl.calls.size(), 2u);
    EXPECT_EQ(tcl.calls[0], (std::vector<std::string>{"defined", "it"}));
    EXPECT_EQ(tcl.calls[1], (std::vector<std::string>{"defined", "osrel"}));
}

// Whether "name()" works as a math function in this Tcl, for names that
// are not Tcl's own functions.
bool worksInTcl(const std::string &name)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    Tcl_CreateObjCommand(
        interp, ("::tcl::mathfunc::" + name).c_str(),
        [](ClientData, Tcl_Interp *ip, int, Tcl_Obj *const[]) {
            Tcl_SetObjResult(ip, Tcl_NewIntObj(42));
            return TCL_OK;
        },
        nullptr, nullptr);
    // The stub returns 42, so the sum equals 43 only if Tcl read the word as a function name and
    // called it. A name that Tcl takes as an operator, a number or several tokens gives an error
    // or another result.
    std::string script = "expr 1+" + name + "()==43";
    bool works = Tcl_Eval(interp, script.c_str()) == TCL_OK && strcmp(Tcl_GetStringResult(interp), "1") == 0;
    Tcl_DeleteInterp(interp);
    return works;
}

TEST(TclUnsafeName, AgreesWithTheInterpreter)
{
    const char *names[] = {
        "mem",     "r15s",   "cpu",     "login",  "server",   "hname",  "a_b",    "x_",      "X9",
        "_x",      "a~b",    "12",     "1e5",     "a.b",    "a-b",      "a b",    "a$b",    "\xc3\xa9t\xc3\xa9",
        "eq",      "ne",     "in",      "ni",     "eq1",      "ne_",    "in_",    "ni9",     "eqx",
        "nex",     "inx",    "nix",     "inf",    "Inf",      "INF",    "infinity", "Infinity", "nan",
        "NaN",     "NAN",    "infx",    "nanx",   "infeq",    "infin",  "infne_", "infinityin",
        "infinityx", "Infinit", "infi", "nane",   "nanni",    "nan_",   "inf_x",  "true",    "false",
        "yes",     "no",     "on",      "off",    "t",        "e",      "lt",     "le",      "gt",
        "ge",      "pi",     "intx",    "absx",   "EQ",       "NE",     "IN",
    };
    // The expected answer comes from the linked Tcl itself and not from a fixed list, so a Tcl
    // that reads names differently makes this test fail.
    for (const char *name : names)
        EXPECT_EQ(isTclUnsafeName(name) != 0, !worksInTcl(name)) << name;
    // A leading digit is refused although Tcl takes some such words
    // ("9a") as function names: "12" and "1e5" are numbers.
    EXPECT_TRUE(isTclUnsafeName("9a"));
    EXPECT_TRUE(isTclUnsafeName(""));
    EXPECT_TRUE(isTclUnsafeName(nullptr));
}

// Whether a string resource "name" works as the command of a select run
// the way the evaluator runs one as it stands, in its own namespace: the
// command is called once, with its two words, and the expression around
// it is Tcl's.
bool worksAsCommand(const std::string &name)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    Tcl_CreateNamespace(interp, "::qmx", nullptr, nullptr);
    std::vector<int> argCounts;
    Tcl_CreateObjCommand(
        interp, ("::qmx::" + name).c_str(),
        [](ClientData data, Tcl_Interp *ip, int objc, Tcl_Obj *const[]) {
            static_cast<std::vector<int> *>(data)->push_back(objc);
            Tcl_SetObjResult(ip, Tcl_NewIntObj(1));
            return TCL_OK;
        },
        &argCounts, nullptr);
    // Inside the namespace, Tcl finds a command in ::qmx before a global one. A resource called
    // expr would therefore take the place of Tcl's expr and break the sum. round(1.4) adds 1 to
    // the stub's 1, so the result 2 also shows that math functions still work beside a command of
    // the same name.
    std::string script = "::namespace eval ::qmx {expr [" + name + " \"eq\" \"x\"]+round(1.4)}";
    // The single count of 3 covers the command word, the operator and the value, and proves that
    // the command ran exactly once.
    bool works = Tcl_Eval(interp, script.c_str()) == TCL_OK && strcmp(Tcl_GetStringResult(interp), "2") == 0 &&
                 argCounts == std::vector<int>{3};
    Tcl_DeleteInterp(interp);
    return works;
}

TEST(TclUnsafeName, StringResourcesAreCommands)
{
    // A string resource is called as a command and not as a function, so the rules differ from
    // isTclUnsafeName: round must be refused there as a math function but is usable here.
    for (const char *name : {"min", "max", "round", "eq", "inf", "set", "proc", "namespace", "osrel", "expr"})
        EXPECT_EQ(isTclUnsafeCommandName(name) != 0, !worksAsCommand(name)) << name;
    EXPECT_TRUE(isTclUnsafeCommandName(""));
    EXPECT_TRUE(isTclUnsafeCommandName(nullptr));
}

TEST(TclUnsafeName, RefusesEveryMathFunctionOfTheInterpreter)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    ASSERT_EQ(Tcl_Eval(interp, "lsort [info functions]"), TCL_OK);
    // The list belongs to the interpreter's result, and items points into it. The interpreter must
    // therefore not be used again or deleted until the loop is done.
    Tcl_Obj *list = Tcl_GetObjResult(interp);
    int count = 0;
    Tcl_Obj **items = nullptr;
    ASSERT_EQ(Tcl_ListObjGetElements(interp, list, &count, &items), TCL_OK);
    // Keeps the test from passing on an empty or nearly empty list, for which the loop would check
    // little or nothing.
    EXPECT_GT(count, 20);
    for (int i = 0; i < count; i++)
        EXPECT_TRUE(isTclUnsafeName(Tcl_GetString(items[i]))) << Tcl_GetString(items[i]);
    Tcl_DeleteInterp(interp);
}

// Every resource of the test table is usable.
TEST(TclUnsafeName, AcceptsTheBuiltInResources)
{
    for (const fixtures::ResourceRow &row : rows)
        EXPECT_FALSE(isTclUnsafeName(row.name)) << row.name;
}

#if !defined(__SANITIZE_ADDRESS__)
// Virtual memory of this process in bytes.
size_t currentVmSize()
{
    // The first number in this file is the total program size, counted in pages, hence the
    // multiplication by the page size.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * (size_t)sysconf(_SC_PAGESIZE);
}

// Parses with a table whose usage array cannot be had under an address
// space limit; 0 when the parse failed as it should.
int parseUnderMemoryLimit()
{
    // The child process of the death test does not go through the ResReq suite's setup, so the
    // table has to be built here.
    buildTable();
    // Copies the struct but shares the rows with testTable. Only the count in the copy is changed.
    kzInfo big = testTable;
    // One float for each resource would take about 800 MB, far above the 64 MB of headroom allowed
    // below.
    big.nRes = 200000000;
    struct rlimit limit;
    // Current use is measured first and headroom added, so that small allocations still succeed
    // and the huge array is the one that fails. The hard limit is lowered too, so the process
    // cannot simply raise it again; this must run only in a process that is about to end.
    limit.rlim_cur = limit.rlim_max = currentVmSize() + (64u << 20);
    setrlimit(RLIMIT_AS, &limit);
    resVal rv;
    initResVal(&rv);
    int rc = parseResReq("", &rv, &big, RESREQ_SELECT);
    // Looks at the record before any call to freeResVal, so it shows that the failing parse
    // released its own buffers and cleared the pointers.
    bool freed = !rv.selectExpr && !rv.rusageVal && !rv.filterIndx && !rv.rusageBitMaps;
    return rc == RESREQ_ERR_NOMEM && kzerrno == KZE_NO_MEMORY && freed ? 0 : 1;
}

#endif

TEST(ResReqDeathTest, OutOfMemoryIsReported)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
    // This style starts the test program afresh for the child instead of continuing from a fork of
    // the running process, so the child begins with little memory in use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The limit applies to the child and ends with it. Passing requires both exit status 0,
    // meaning that the error code, kzerrno and the cleared record all matched, and the message on
    // the child's standard error.
    EXPECT_EXIT(exit(parseUnderMemoryLimit()), ::testing::ExitedWithCode(0),
                "intlib:resreq: Memory allocation failed");
#endif
}

}  // namespace
