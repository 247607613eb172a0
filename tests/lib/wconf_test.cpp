// Conditional configuration files: blocks and conditions, the selected
// lines with their physical numbers, malformed files, the section
// operations over the selected lines, and files of very many blocks.
#include "lib/wconf.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "support/testutil.h"

namespace {

using testutil::LogCapture;

// One line as getNextLineC_conf gave it: `line` is the counter after the call, so for a joined
// line it is the number of its last physical line.
struct Selected {
    int line;
    std::string text;
    // Member-wise equality lets EXPECT_EQ compare whole vectors, so a right text under a wrong
    // number still fails.
    bool operator==(const Selected &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a mismatch as 4:"y"; without it,
// the elements would show as raw bytes.
std::ostream &operator<<(std::ostream &out, const Selected &s)
{
    return out << s.line << ":\"" << s.text << "\"";
}

// Gives each test a directory of its own and one file path in it, and resets the library state
// both before and after, so that no test depends on what ran earlier.
class WconfTest : public ::testing::Test {
protected:
    testutil::TempDir dir;
    std::string path;

    void SetUp() override
    {
        // The reset comes first, so that it cannot undo the flags and the log set up below.
        kzResetLibState();
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        kz_openlog("wconf_test", nullptr, 1, "LOG_DEBUG3");
        path = dir.file("c.conf");
    }
    void TearDown() override { kzResetLibState(); }

    // Each call overwrites the same file, so the tests free one handle before they open the next.
    // The result is null for a malformed text; otherwise the caller releases it with kz_freeconf.
    condConf *open(const std::string &text)
    {
        testutil::writeFile(path, text);
        return kz_getconf(path.c_str());
    }
};

// Copies the names into strings, so the result stays usable after the handle is freed. The handle
// must not be null.
std::vector<std::string> condNames(const condConf *h)
{
    // A char ** does not convert to a string, so the braces pick the iterator-range constructor
    // and not a list of two elements.
    return {h->condNames, h->condNames + h->numConds};
}

// Makes the listed conditions true; false when one is not listed.
bool setTrue(condConf *h, const std::set<std::string> &names)
{
    // A handle lists a condition once, so the count reaches names.size() just when every name was
    // found. With conditions A and B and the request {"A", "C"} it stops at 1 of 2, and the result
    // is false.
    size_t found = 0;
    for (int i = 0; i < h->numConds; ++i)
        if (names.count(h->condNames[i])) {
            // Values go straight into the handle, before the first line is read. Nothing here sets
            // one back to 0, so a test that needs other values opens the file again.
            h->condValues[i] = 1;
            ++found;
        }
    return found == names.size();
}

// Drains the handle to its end; a second call on the same handle would find nothing more. Each
// text is copied at once, so the result does not depend on how long the returned pointer stays
// valid.
std::vector<Selected> readAll(condConf *h, int flag)
{
    std::vector<Selected> out;
    int counter = 0;
    while (char *line = getNextLineC_conf(h, &counter, flag))
        out.push_back({counter, line});
    return out;
}

// ---------------------------------------------------------------------------
// Blocks and conditions.

TEST_F(WconfTest, ConditionsChooseTheLines)
{
    const char *ifElse = "#if A\nx\n#else\ny\n#endif\n";
    const char *ifElifElse = "#if A\nx\n#elif B\ny\n#else\nz\n#endif\n";
    const char *nested = "#if A\n#if B\nx\n#endif\ny\n#endif\n";
    // Each case parses a text, checks which conditions it lists, makes some of them true and reads
    // what is left. Several cases share one text, so that only the choice of conditions differs.
    struct Case {
        const char *name;
        const char *text;
        // These must be condition names, not macro names: after "#define M A" the handle lists A
        // alone, and asking for M would make setTrue() fail.
        std::set<std::string> setTrue;
        std::vector<std::string> conds;   // listed, in order of first use
        std::vector<Selected> lines;      // read with flag 0, as written
    } cases[] = {
        {"if/else, false", ifElse, {}, {"A"}, {{4, "y"}}},
        {"if/else, true", ifElse, {"A"}, {"A"}, {{2, "x"}}},
        {"elif, both false", ifElifElse, {}, {"A", "B"}, {{6, "z"}}},
        {"elif, B true", ifElifElse, {"B"}, {"A", "B"}, {{4, "y"}}},
        {"elif, A true", ifElifElse, {"A"}, {"A", "B"}, {{2, "x"}}},
        {"elif, both true", ifElifElse, {"A", "B"}, {"A", "B"}, {{2, "x"}}},
        {"two elifs", "#if A\nx\n#elif B\ny\n#elif C\nz\n#endif\nw\n", {"C"}, {"A", "B", "C"}, {{6, "z"}, {8, "w"}}},
        {"macro stands for its condition", "#define M A\n#if M\nx\n#endif\n", {"A"}, {"A"}, {{3, "x"}}},
        {"first definition is used", "#define M A\n#define M B\n#if M\nx\n#endif\n", {"A"}, {"A"}, {{4, "x"}}},
        {"one level of substitution", "#define M A\n#define N M\n#if N\nx\n#endif\n", {"A"}, {"A"}, {{4, "x"}}},
        {"condition that is no macro", "#define N M\n#if M\nx\n#endif\n", {"M"}, {"M"}, {{3, "x"}}},
        {"macro in an elif", "#define M B\n#if A\n#elif M\ny\n#endif\n", {"B"}, {"A", "B"}, {{4, "y"}}},
        {"condition listed once", "#if A\nx\n#endif\n#if B\n#elif A\ny\n#endif\n", {}, {"A", "B"}, {}},
        {"keywords in any case", "#IF A\nx\n#Else\ny\n#ENDIF\n", {"A"}, {"A"}, {{2, "x"}}},
        {"blanks before the directive", "   #if A\nx\n  #endif\n", {"A"}, {"A"}, {{2, "x"}}},
        {"'#' apart from the keyword is text", "# if A\nx\n# endif\n", {}, {}, {{1, "# if A"}, {2, "x"}, {3, "# endif"}}},
        {"no keyword of its own", "#ifdef A\n#endifx\n#define\tM\tA\n#if M\nx\n#endif\n", {"A"}, {"A"},
         {{1, "#ifdef A"}, {2, "#endifx"}, {5, "x"}}},
        {"condition with blanks, cut at '#'", "#if big  host # note\nx\n#endif\n", {"big  host"}, {"big  host"},
         {{2, "x"}}},
        {"nested, A true, B false", nested, {"A"}, {"A", "B"}, {{5, "y"}}},
        {"nested, both true", nested, {"A", "B"}, {"A", "B"}, {{3, "x"}, {5, "y"}}},
        {"nested, A false", nested, {"B"}, {"A", "B"}, {}},
        {"empty then-branch, then text", "#if A\n#else\ny\n#endif\nz\n", {"A"}, {"A"}, {{5, "z"}}},
        {"empty else-branch, then text", "#if A\n#else\ny\n#endif\nz\n", {}, {"A"}, {{3, "y"}, {5, "z"}}},
        {"empty if, then text", "#if A\n#endif\nz\n", {"A"}, {"A"}, {{3, "z"}}},
        {"every branch empty", "t\n#if A\n#elif B\n#else\n#endif\nz\n", {"B"}, {"A", "B"}, {{1, "t"}, {6, "z"}}},
        {"text around the blocks", "a\n#if A\nb\n#endif\nc\n#if B\nd\n#endif\ne\n", {"B"}, {"A", "B"},
         {{1, "a"}, {5, "c"}, {7, "d"}, {9, "e"}}},
        {"text lines as read", "  # comment\n\nk = v \\\n", {}, {}, {{1, "  # comment"}, {3, "k = v \\"}}},
        {"empty file", "", {}, {}, {}},
        {"last line without newline", "#if A\nx\n#endif\ny", {}, {"A"}, {{4, "y"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        condConf *h = open(c.text);
        // A null handle ends the whole test here, with the captured log as the explanation,
        // because everything below dereferences it.
        ASSERT_NE(h, nullptr) << log.raw;
        EXPECT_EQ(condNames(h), c.conds);
        // Conditions start out false; the cases with an empty setTrue depend on it to reach their
        // #else branches.
        EXPECT_EQ(std::vector<int>(h->condValues, h->condValues + h->numConds), std::vector<int>(h->numConds, 0));
        EXPECT_STREQ(h->tree.fileName, path.c_str());
        EXPECT_TRUE(setTrue(h, c.setTrue));
        // Flag 0 leaves comments and a final backslash in the text, which is why "k = v \" is
        // expected with its backslash and is not joined to anything.
        EXPECT_EQ(readAll(h, 0), c.lines);
        // This call also shows that the counter may be null.
        EXPECT_EQ(getNextLineC_conf(h, nullptr, 0), nullptr) << "the end stays the end";
        // Freed before the log is compared, so that a message logged while freeing would also fail
        // the case.
        kz_freeconf(h);
        EXPECT_EQ(log.texts(), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// Logical lines and their physical numbers.

TEST_F(WconfTest, JoinedLinesKeepPhysicalNumbers)
{
    const std::string text = "Begin Parameters\n"         // 1
                             "# a comment line\n"         // 2
                             "NAME = one \\\n"            // 3
                             "    two\n"                  // 4
                             "#if A\n"                    // 5
                             "ARGS = a\\#b \"q # r\"\n"   // 6
                             "#else\n"                    // 7
                             "ARGS = c\\\\d\t\\\n"        // 8
                             "\n"                         // 9
                             "#endif\n"                   // 10
                             "x = 1 \\\n"                 // 11
                             "#if B\n"                    // 12
                             "  2\n"                      // 13
                             "#endif\n"                   // 14
                             "End Parameters\n"           // 15
                             "tail \\\n";                 // 16
    struct Case {
        std::set<std::string> setTrue;
        std::vector<Selected> lines;
    } cases[] = {
        // Line 8: the first backslash goes with the second, the last one
        // continues the line across the empty line 9.  Line 11 continues
        // with the next selected line wherever it stands; the pending
        // line 16 is dropped at the end.
        {{}, {{1, "Begin Parameters"}, {4, "NAME = one     two"}, {9, "ARGS = cd"}, {15, "x = 1 End Parameters"}}},
        // Line 6: "\#" goes, and the "#" between quotes ends the text.
        {{"A", "B"},
         {{1, "Begin Parameters"}, {4, "NAME = one     two"}, {6, "ARGS = ab \"q"}, {13, "x = 1   2"},
          {15, "End Parameters"}}},
    };
    for (const Case &c : cases) {
        // A new handle for each case: the previous one is read to its end and has its conditions
        // already set.
        condConf *h = open(text);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(setTrue(h, c.setTrue));
        EXPECT_EQ(readAll(h, 1), c.lines);
        kz_freeconf(h);
    }

    condConf *h = open("a\n\n  \n\tb\t\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readAll(h, 0), (std::vector<Selected>{{1, "a"}, {4, " b"}})) << "flag 0 skips empty lines only";
    kz_freeconf(h);

    // getNextLine_conf takes no counter from the caller, so only the texts and the end can be
    // checked.
    h = open("one\ntwo\n");
    ASSERT_NE(h, nullptr);
    ASSERT_STREQ(getNextLine_conf(h, 1), "one");
    ASSERT_STREQ(getNextLine_conf(h, 1), "two");
    EXPECT_EQ(getNextLine_conf(h, 1), nullptr);
    kz_freeconf(h);
}

TEST_F(WconfTest, LongJoinedLinesGrowTheirBuffer)
{
    // The 300 continued lines and the final "end" make 301 physical lines, hence the expected
    // number 301. The joined text is 8293 characters long, too much for a small fixed buffer.
    std::string text, expected;
    for (int i = 0; i < 300; ++i) {
        // The blank at the end stands before the backslash and is the only thing that separates
        // two words after the join.
        std::string part = "word" + std::to_string(i) + std::string(20, 'x') + " ";
        text += part + "\\\n";
        expected += part;
    }
    text += "end\n";
    expected += "end";
    condConf *h = open(text);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readAll(h, 1), (std::vector<Selected>{{301, expected}}));
    kz_freeconf(h);
}

// ---------------------------------------------------------------------------
// Malformed files and failures to open.

TEST_F(WconfTest, MalformedFilesGiveNullAndTheirMessage)
{
    // The number is the line where the fault shows. A missing #endif shows only at the end of the
    // file, so it carries the number of the last line, even one without a newline: "#if A", "#if
    // B", "x", "#endif", "y" gives 5.
    struct Case {
        const char *text;
        const char *message;   // after "kz_getconf: <path>(", with the line
    } cases[] = {
        {"#else\n", "1): If-less else."},
        {"x\ny\n#endif\n", "3): If-less endif."},
        {"#elif A\n", "1): If-less elif."},
        {"#if A\n#endif\n#endif\n", "3): If-less endif."},
        {"#if A\nx\n", "2): Missing endif."},
        {"#if A\n#if B\nx\n#endif\ny", "5): Missing endif."},
        {"#if\n", "1): Condition name expected after #if.."},
        {"#if # no condition\n", "1): Condition name expected after #if.."},
        {"#if A\n#elif   \n#endif\n", "2): Condition name expected after #elif.."},
        {"#define M\n", "1): Both macro and condition name expected after #define."},
        {"#define M # c\n#if M\n#endif\n", "1): Both macro and condition name expected after #define."},
        {"#if A\nx\n#else\ny\n#else\nz\n#endif\n", "5): Second else."},
        {"#if A\nx\n#elif B\n#else\n#else\n#endif\n", "5): Second else."},
        {"#if A\nx\n#else\ny\n#elif B\nz\n#endif\n", "5): elif after else."},
        {"#if A\n#if B\n#else\n#elif C\n#endif\n#endif\n", "4): elif after else."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // Set to another code beforehand, so that the check below proves kz_getconf resets it. A
        // malformed file is told from a missing file or lack of memory by a null result together
        // with KZE_NO_ERR.
        kzerrno = KZE_NO_MEMORY;
        EXPECT_EQ(open(c.text), nullptr);
        EXPECT_EQ(kzerrno, KZE_NO_ERR);
        // The whole log is compared, so exactly one message is allowed: parsing stops at the first
        // fault.
        EXPECT_EQ(log.texts(), std::vector<std::string>{"kz_getconf: " + path + "(" + c.message});
    }

    // A #define without a name has a format of its own.
    LogCapture log;
    EXPECT_EQ(open("a\n#define\n"), nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"kz_getconf: " + path +
                                                    "(2): Both macro and condition name expected after #define."});
}

TEST_F(WconfTest, NoFileGivesTheFileError)
{
    // Both a null and a nonexistent path report KZE_CONF_FILE, and only the message tells them
    // apart.
    struct Case {
        const char *path;
        std::string message;
    } cases[] = {
        {nullptr, "kz_getconf: Null filename."},
        {"/nonexistent/c.conf", "kz_getconf: Can't open configuration file </nonexistent/c.conf>."},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(kz_getconf(c.path), nullptr);
        EXPECT_EQ(kzerrno, KZE_CONF_FILE);
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
    }
    // A directory opens but cannot be read: a read error, not an empty file.
    LogCapture log;
    EXPECT_EQ(kz_getconf(dir.path.c_str()), nullptr);
    EXPECT_EQ(kzerrno, KZE_FILE_OP);
    // Must hold before element 0 is read below.
    ASSERT_EQ(log.texts().size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the message is left unchecked.
    EXPECT_EQ(log.texts()[0].rfind("kz_getconf: getNextLineD_() failed, File operation failed", 0), 0u);
}

TEST_F(WconfTest, NullHandles)
{
    // The entry with a null key ends the list. The values start out null, so the check after the
    // calls shows that none was stored.
    keylist keys[] = {{"NAME", nullptr, -1}, {nullptr, nullptr, -1}};
    int counter = 0;
    EXPECT_EQ(getNextLineC_conf(nullptr, &counter, 1), nullptr);
    EXPECT_EQ(getNextLine_conf(nullptr, 0), nullptr);
    EXPECT_EQ(getBeginLine_conf(nullptr, &counter), nullptr);
    // The line passed in would be valid for NAME; the null handle alone makes the call return -1.
    EXPECT_EQ(readHvalues_conf(keys, "NAME = x", nullptr, "f", &counter, 0, "s"), -1);
    // This call and the next return nothing, so coming back from them is all that is tested.
    doSkipSection_conf(nullptr, &counter, "f", "s");
    kz_freeconf(nullptr);
    EXPECT_EQ(keys[0].value, nullptr);

    condConf *h = open("NAME = x\n");
    ASSERT_NE(h, nullptr);
    // The opposite case: a live handle but no first line gives -1 as well.
    EXPECT_EQ(readHvalues_conf(keys, nullptr, h, "f", &counter, 0, "s"), -1);
    kz_freeconf(h);
}

// ---------------------------------------------------------------------------
// Section operations over the selected lines.

TEST_F(WconfTest, VerticalSectionOverSelectedLines)
{
    condConf *h = open("Begin Host\n"                 // 1
                       "HOSTNAME MODEL\n"             // 2
                       "#if site1\n"                  // 3
                       "hostA m1\n"                   // 4
                       "#else\n"                      // 5
                       "hostB (m2 \\\n"               // 6
                       "  m3)   # a comment\n"        // 7
                       "#endif\n"                     // 8
                       "hostC\n"                      // 9
                       "End Host\n");                 // 10
    ASSERT_NE(h, nullptr);
    int counter = 0;
    // Returns what follows the word Begin, and leaves the handle at the line after it.
    char *rest = getBeginLine_conf(h, &counter);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "Host");
    keylist keys[] = {{"HOSTNAME", nullptr, -1}, {"MODEL", nullptr, -1}, {nullptr, nullptr, -1}};
    // The header is matched before any row is mapped, since it says which column belongs to which
    // key. The counter goes on from the Begin line, because the same variable is passed to every
    // call.
    ASSERT_EQ(keyMatch(keys, getNextLineC_conf(h, &counter, 1), 1), 1);
    std::vector<Selected> rows;
    char *line;
    // The null test has to come first, so that isSectionEnd never gets a null line. The section is
    // called "host" here and "Host" in the file, so the names compare without regard to case.
    while ((line = getNextLineC_conf(h, &counter, 1)) && !isSectionEnd(line, "f", &counter, "host"))
        if (mapValues(keys, line) == 0)
            rows.push_back({counter, std::string(keys[0].value) + "/" + keys[1].value});
        else
            rows.push_back({counter, "refused"});
    // "hostB (m2" and "m3)" join into row 7, where the parentheses make one value and the blanks
    // inside shrink to one. hostC has one value for two keys, so mapValues refuses it and the keys
    // are not read for that row.
    EXPECT_EQ(rows, (std::vector<Selected>{{7, "hostB/m2 m3"}, {9, "refused"}}));
    // The loop has consumed the End line, so the next search for a section starts behind it.
    EXPECT_EQ(counter, 10);
    EXPECT_EQ(getBeginLine_conf(h, &counter), nullptr);
    kz_freeconf(h);
}

TEST_F(WconfTest, HorizontalSectionsOverSelectedLines)
{
    // Serves as a printf format: the line number and the keyword are filled in by req().
    const std::string missing = "readHvalues_conf: p.f(%d): required keyword %s is missing in section par, "
                                "ignoring the section";
    auto req = [&](int line, const char *key) {
        char buf[256];
        snprintf(buf, sizeof buf, missing.c_str(), line, key);
        return std::string(buf);
    };
    // Each case reads one section, then the line after it, so that both the result and the place
    // where reading stopped are checked.
    struct Case {
        const char *name;
        // The Begin line is number 1, so the first line of the body is number 2, as in the
        // "p.f(2)" messages.
        std::string body;   // after "Begin Par"
        int exact;
        // 0 means the section was read through its End line. -2 means one line was refused and
        // reading stopped right behind it, so "End Par" comes next. -1 means the section as a
        // whole failed.
        int expected;
        std::vector<std::string> values;   // NAME ARGS
        std::vector<std::string> log;
        const char *nextLine;   // read next with flag 1; null: the end
    } cases[] = {
        {"selected values", "NAME = a\n#if X\nARGS = (x y)\n#else\nARGS = z\n#endif\nEnd Par\nafter\n", 1, 0,
         {"a", "z"}, {}, "after"},
        {"missing '=' gives -2", "NAME = a\nARGS x\nEnd Par\n", 1, -2, {"a", "<none>"},
         {"readHvalues_conf: p.f(3): missing '=' after keyword ARGS, section par ignoring the line"}, "End Par"},
        {"null value gives -2", "NAME =\nEnd Par\n", 0, -2, {"<none>", "<none>"},
         {"readHvalues_conf: p.f(2): null value after keyword NAME, section par ignoring the line"}, "End Par"},
        {"bad keyword gives -2", "COLOR = red\nEnd Par\n", 0, -2, {"<none>", "<none>"},
         {"readHvalues_conf: p.f(2): bad keyword COLOR in section par, ignoring the line"}, "End Par"},
        {"required keyword missing", "NAME = a\nEnd Par\n", 1, -1, {"<none>", "<none>"}, {req(3, "ARGS")}, nullptr},
        {"end of the selected lines", "NAME = a\n#if X\nEnd Par\n#endif\n", 0, -1, {"a", "<none>"},
         {"readHvalues_conf: p.f(2): Premature EOF in section par"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        condConf *h = open("Begin Par\n" + c.body);
        ASSERT_NE(h, nullptr);
        int counter = 0;
        ASSERT_NE(getBeginLine_conf(h, &counter), nullptr);
        // readHvalues_conf does not read the first line of the body itself: the caller fetches it
        // and hands it over, and the function takes the following ones from the handle.
        char *first = getNextLineC_conf(h, &counter, 1);
        ASSERT_NE(first, nullptr);
        // Built anew for each case, so that no value of an earlier section is carried over.
        keylist keys[] = {{"NAME", nullptr, -1}, {"ARGS", nullptr, -1}, {nullptr, nullptr, -1}};
        LogCapture log;
        EXPECT_EQ(readHvalues_conf(keys, first, h, "p.f", &counter, c.exact, "par"), c.expected);
        EXPECT_EQ(log.texts(), c.log);
        std::vector<std::string> values;
        // The values are heap strings that the caller owns, so each is released once it is copied.
        // The closing entry has no key and is left out of the comparison.
        for (keylist &k : keys)
            if (k.key) {
                values.push_back(k.value ? k.value : "<none>");
                free(k.value);
            }
        EXPECT_EQ(values, c.values);
        // Shows how far the call got: "after" when the End line was consumed, "End Par" after a
        // refused line.
        char *next = getNextLineC_conf(h, &counter, 1);
        if (c.nextLine) {
            ASSERT_NE(next, nullptr);
            EXPECT_STREQ(next, c.nextLine);
        } else {
            EXPECT_EQ(next, nullptr);
        }
        kz_freeconf(h);
    }
}

TEST_F(WconfTest, SkipSectionOverSelectedLines)
{
    // In the first case X is false, so "End Other" is not among the selected lines and causes no
    // message. A nameless or wrongly named End is reported but still closes the section, and
    // reading goes on with "after".
    struct Case {
        std::string body;   // after "Begin Host"
        std::vector<std::string> log;
        const char *nextLine;
    } cases[] = {
        {"a\n#if X\nEnd Other\n#else\nEnd Host\n#endif\nafter\n", {}, "after"},
        {"a\nEnd\nafter\n", {"p.f(3): Section ended without section name, ignored"}, "after"},
        {"a\nend Other\nafter\n", {"p.f(3): Section host ended with wrong section name: Other, ignored"}, "after"},
        {"a\n#if X\nEnd Host\n#endif\n", {"doSkipSection_conf: p.f(2): Premature EOF in section host"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        condConf *h = open("Begin Host\n" + c.body);
        ASSERT_NE(h, nullptr);
        int counter = 0;
        ASSERT_NE(getBeginLine_conf(h, &counter), nullptr);
        LogCapture log;
        // The function returns nothing, so the messages and the next line are the only evidence of
        // what it did.
        doSkipSection_conf(h, &counter, "p.f", "host");
        EXPECT_EQ(log.texts(), c.log);
        char *next = getNextLineC_conf(h, &counter, 1);
        if (c.nextLine) {
            ASSERT_NE(next, nullptr);
            EXPECT_STREQ(next, c.nextLine);
        } else {
            EXPECT_EQ(next, nullptr);
        }
        kz_freeconf(h);
    }
}

// ---------------------------------------------------------------------------
// Many blocks: reading, traversal and freeing take no call depth per block.
// The work runs on a thread with a stack of 256 KiB, on which a recursion
// per block (along the chain or into the nesting) of 100000 blocks cannot
// fit, even with frames of a few bytes.

void runOnSmallStack(const std::function<void()> &body)
{
    // The stack size can be chosen only before the thread starts, through the attributes given to
    // pthread_create.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create needs,
    // so the body travels through the void pointer instead.
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    // Passing the address is enough, because the join below keeps this function, and so the
    // caller's body, alive until the thread is done. The const cast only satisfies the void *
    // parameter; the thread casts back to const.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(WconfTest, HundredThousandBlocksInAChain)
{
    // Builds 50000 #if blocks of three lines, on B for even i and on A for odd i. B comes first in
    // the list of conditions because i starts at 0.
    std::string text;
    for (int i = 0; i < 50000; ++i)
        text += std::string(i % 2 ? "#if A\n" : "#if B\n") + "t" + std::to_string(i) + "\n#endif\n";
    auto readWith = [&](bool aTrue) {
        condConf *h = open(text);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(condNames(h), (std::vector<std::string>{"B", "A"}));
        if (aTrue)
            setTrue(h, {"A"});
        std::vector<Selected> lines = readAll(h, 1);
        if (aTrue) {
            ASSERT_EQ(lines.size(), 25000u);
            EXPECT_EQ(lines.front(), (Selected{5, "t1"}));
            EXPECT_EQ(lines.back(), (Selected{149999, "t49999"}));
        } else {
            EXPECT_EQ(lines.size(), 0u);
        }
        kz_freeconf(h);
    };
    // One run passes over every block and the other enters every second one; parsing and freeing
    // happen on the small stack in both.
    runOnSmallStack([&] {
        readWith(false);
        readWith(true);
    });
}

TEST_F(WconfTest, HundredThousandNestedBlocks)
{
    const int depth = 100000;
    // The single text line sits inside all the #if lines, so its number is depth + 1. The #else
    // with "middle" belongs to a block halfway down and is never selected: with A true its #if
    // branch is taken, and with A false the outermost block is not entered.
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "#if A\n";
    text += "inner\n";
    for (int i = 0; i < depth; ++i)
        text += i == depth / 2 ? "#else\nmiddle\n#endif\n" : "#endif\n";
    auto readWith = [&](bool aTrue) {
        condConf *h = open(text);
        ASSERT_NE(h, nullptr);
        if (aTrue)
            setTrue(h, {"A"});
        // A false: only the outermost #if is read, and its else is empty.
        std::vector<Selected> expected;
        if (aTrue)
            expected = {{depth + 1, "inner"}};
        EXPECT_EQ(readAll(h, 0), expected);
        kz_freeconf(h);
    };
    runOnSmallStack([&] {
        readWith(false);
        readWith(true);
        // The same depth left open: everything built so far is freed.
        LogCapture log;
        // The last "#endif\n" is 7 characters, so cutting them leaves just the outermost block
        // open, which is noticed only at the end of the file.
        EXPECT_EQ(open(text.substr(0, text.size() - 7)), nullptr);
        EXPECT_EQ(log.texts().size(), 1u);
    });
}

#if !defined(__SANITIZE_ADDRESS__)
// Adds the bytes in use in malloc's arenas and those in blocks it mapped separately; large buffers
// would be missed without the second part. AddressSanitizer brings its own allocator and reserves
// a huge address range, so neither this count nor the limit below would work there.
size_t heapInUse()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The first number in statm is the total size of the process in pages. It is multiplied by the
// page size: 2500 pages of 4096 bytes make 10240000. An unreadable file gives 0.
size_t addressSpace()
{
    FILE *fp = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (fp) {
        if (fscanf(fp, "%lu", &pages) != 1)
            pages = 0;
        fclose(fp);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// In a child process: a file whose blocks need some 40 MB, read under an
// address-space limit of 4 MB more than the process has.
void memoryRunsOutInChild(const std::string &path)
{
    I18nInitFlag = 1;
    kz_openlog("wconf_test", nullptr, 1, "LOG_DEBUG3");
    kz_syslog(LOG_DEBUG, "child up");   // the stamp's first use is done here
    // Measured after the first message, so that what logging allocates once does not count as left
    // over by kz_getconf.
    size_t before = heapInUse();
    struct rlimit old;
    getrlimit(RLIMIT_AS, &old);
    struct rlimit tight = old;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
    // below.
    tight.rlim_cur = addressSpace() + 4 * 1024 * 1024;
    setrlimit(RLIMIT_AS, &tight);
    condConf *h = kz_getconf(path.c_str());
    // Saved at once, before any other call can change it.
    int err = kzerrno;
    // Lifted before measuring and printing, which could themselves need memory.
    setrlimit(RLIMIT_AS, &old);
    size_t after = heapInUse();
    fprintf(stderr, "handle=%p kzerrno=%d before=%zu after=%zu\n", static_cast<void *>(h), err, before, after);
    // Success needs a null handle, the memory error and a heap that grew by less than 64 KiB. That
    // margin allows for small lasting allocations, yet is far below the blocks read before memory
    // ran out.
    exit(!h && err == KZE_NO_MEMORY && after < before + 64 * 1024 ? 0 : 1);
}

TEST_F(WconfTest, MemoryRunningOutLeavesNothing)
{
    // The child is a fresh run of this program: a heap that earlier tests
    // grew and freed would hold the file's blocks inside the limit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every thousandth row is wrapped in an #if of its own, which makes 100 blocks with different
    // conditions and about 10 MB of text, more than the 4 MB that the child may add.
    std::string text;
    const std::string row(100, 'r');
    for (int i = 0; i < 100000; ++i)
        text += i % 1000 == 0 ? "#if A" + std::to_string(i) + "\n" + row + "\n#endif\n" : row + "\n";
    testutil::writeFile(path, text);
    // Both the exit status and the standard error output of the child must match. The number of
    // bytes is left open, since it depends on which allocation fails first.
    EXPECT_EXIT(memoryRunsOutInChild(path), ::testing::ExitedWithCode(0),
                "3 3.2.4 kz_getconf: malloc\\([0-9]+\\) failed, Cannot allocate memory\\.");
}
#endif

// ---------------------------------------------------------------------------
// The block stack.

TEST(BlockStack, PushPopAndGrowth)
{
    // `top` is the index of the last element, so -1 means empty.
    confStack *stack = initStack();
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->top, -1);
    EXPECT_EQ(stack->capacity, 5);
    // Sized at once, so the addresses kept on the stack stay valid; a vector that grew could move
    // its elements.
    std::vector<confBlock> blocks(12);
    for (confBlock &b : blocks)
        ASSERT_EQ(pushStack(stack, &b), 0);
    // The sixth push raises 5 to 10 and the eleventh raises 10 to 20, which has room for all 12.
    EXPECT_EQ(stack->capacity, 20) << "doubled twice";
    // The reverse order must survive both enlargements, so every pointer is compared.
    for (int i = 11; i >= 0; --i)
        EXPECT_EQ(popStack(stack), &blocks[i]);
    EXPECT_EQ(popStack(stack), nullptr);
    // A null block is refused, so a null from popStack can only mean an empty or null stack.
    EXPECT_EQ(pushStack(stack, nullptr), -1);
    EXPECT_EQ(pushStack(nullptr, &blocks[0]), -1);
    EXPECT_EQ(popStack(nullptr), nullptr);
    freeStack(stack);
    freeStack(nullptr);
}

}  // namespace
