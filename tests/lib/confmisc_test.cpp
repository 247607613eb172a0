// Section syntax: Begin and End lines, header lines, rows, KEY = value
// sections, skipping, and the administrator list.
#include "lib/confmisc.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/words.h"

namespace {

// A read-only stream over a copy of 'text'.
struct TextStream {
    // The stream reads straight from this string, so the string has to live as long as fp and must
    // not change.
    std::string text;
    FILE *fp;
    explicit TextStream(const std::string &t) : text(t)
    {
        // An empty text gets an empty temporary file, because fmemopen may refuse a size of 0.
        // Otherwise the size leaves out the terminator, and the stream ends with the last
        // character of the text.
        fp = text.empty() ? tmpfile() : fmemopen(text.data(), text.size(), "r");
    }
    ~TextStream()
    {
        if (fp)
            fclose(fp);
    }
    // A copy would close the same FILE twice and would read from the other object's string.
    TextStream(const TextStream &) = delete;
    TextStream &operator=(const TextStream &) = delete;
};

struct LogLine {
    int level;
    std::string text;
    // Level and text both count, so a message with the right words at the wrong level fails a
    // comparison.
    bool operator==(const LogLine &) const = default;
};

std::ostream &operator<<(std::ostream &out, const LogLine &l)
{
    return out << l.level << " \"" << l.text << "\"";
}

// Every message gets its own repeat window, so that a message logged
// twice shows twice instead of being counted.
time_t fakeNow = 1000000;
// Stands in for time() through kzSys and keeps its contract: the result is returned and, when
// 'out' is not null, stored there too. The clock runs on from test to test and does not go back.
time_t advancingTime(time_t *out)
{
    fakeNow += 1000;
    if (out)
        *out = fakeNow;
    return fakeNow;
}

// Log lines on standard error ("stamp pid level 3.2.4 text").
struct LogCapture {
    // Googletest allows one capture of standard error at a time, so each object needs exactly one
    // call of lines(), which ends the capture, before the next object is made.
    LogCapture()
    {
        kzLogResetRepeat();
        ::testing::internal::CaptureStderr();
    }
    std::vector<LogLine> lines()
    {
        std::string out = ::testing::internal::GetCapturedStderr();
        std::vector<LogLine> result;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            if (end == std::string::npos)
                end = out.size();
            std::string line = out.substr(start, end - start);
            start = end + 1;
            const std::string release = " " KZ_RELEASE_TEXT " ";
            size_t at = line.find(release);
            // A line without the release text, or without room for a level before it, is kept with
            // level -1. Unexpected output thus makes a comparison fail instead of vanishing.
            if (at == std::string::npos || at < 2) {
                result.push_back({-1, line});
                continue;
            }
            // In "S 12 3 3.2.4 bad" the release text with its blanks is found at 6. The last blank
            // before it is at 4, so the level starts at 5 and atoi reads 3; the message starts at
            // 6 + 7 = 13.
            size_t levelStart = line.rfind(' ', at - 1) + 1;
            result.push_back({atoi(line.c_str() + levelStart), line.substr(at + release.size())});
        }
        return result;
    }
};

class ConfmiscTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kzResetLibState();
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        kzSys.time = advancingTime;
        kz_openlog("confmisc_test", nullptr, 1, "LOG_DEBUG3");
    }
    void TearDown() override { kzResetLibState(); }
};

// A key list with its terminator; frees the values it still holds.
struct Keys {
    // The entry with a null key marks the end for the library, which gets no length. The vector
    // does not grow after construction, so the pointer from list() stays valid.
    std::vector<keylist> entries;
    Keys(std::initializer_list<const char *> names)
    {
        // The name is stored as a pointer and not copied, so it must outlive the object; the tests
        // pass string literals. No value and position -1 mean that no header has named the key
        // yet.
        for (const char *n : names)
            entries.push_back({n, nullptr, -1});
        entries.push_back({nullptr, nullptr, -1});
    }
    ~Keys()
    {
        for (keylist &k : entries)
            free(k.value);
    }
    // A copy would hold the same value pointers and free them a second time.
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;
    keylist *list() { return entries.data(); }
    // Values in key order, "<none>" for an absent one.
    std::vector<std::string> values() const
    {
        std::vector<std::string> out;
        for (const keylist &k : entries)
            if (k.key)
                out.push_back(k.value ? k.value : "<none>");
        return out;
    }
    std::vector<int> positions() const
    {
        std::vector<int> out;
        for (const keylist &k : entries)
            if (k.key)
                out.push_back(k.position);
        return out;
    }
    void fill(const char *value)
    {
        for (keylist &k : entries)
            if (k.key) {
                free(k.value);
                // The values must come from malloc, since they are released with free.
                k.value = strdup(value);
            }
    }
};

const std::string N = "<none>";

// ---------------------------------------------------------------------------
// Begin and End.

TEST_F(ConfmiscTest, BeginLineInAnyCaseAfterSkippedLines)
{
    // The counter counts every line read, passed over or not: in the fourth case the comment, the
    // other text and the blank line are 1 to 3, and the Begin line is 4. A bare "Begin" gives an
    // empty string, which is not the null of the end of file. The keyword has to be a whole word,
    // so "Beginning" and "Begin=" do not match.
    struct Case {
        const char *input;
        const char *expected;   // null: end of file
        int counter;            // after the call
    } cases[] = {
        {"Begin Host\n", "Host", 1},
        {"BEGIN host\n", "host", 1},
        {"bEgIn   HoSt  extra words\n", "HoSt  extra words", 1},
        {"# comment\nHOSTNAME model\n\n  begin Host\n", "Host", 4},
        {"End Host\nBeginning Host\nBegin= x\n", nullptr, 3},
        {"Begin\n", "", 1},
        {"", nullptr, 0},
        {"# Begin Host\n", nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        TextStream in(c.input);
        int counter = 0;
        LogCapture log;
        char *rest = getBeginLine(in.fp, &counter);
        EXPECT_EQ(log.lines(), std::vector<LogLine>{}) << "other lines pass silently";
        if (c.expected) {
            ASSERT_NE(rest, nullptr);
            EXPECT_STREQ(rest, c.expected);
        } else {
            EXPECT_EQ(rest, nullptr);
            // The null result alone does not say why there is no line; KZE_NO_ERR marks it as the
            // plain end of the file.
            EXPECT_EQ(kzerrno, KZE_NO_ERR);
        }
        EXPECT_EQ(counter, c.counter);
    }
}

TEST_F(ConfmiscTest, SectionEndInAnyCaseWithMessagesForMissingOrWrongName)
{
    // An End line with no name or the wrong name still returns 1: the section is over and the
    // fault is merely logged. Returning 0 would make a reader take the line for a row and run on
    // into the next section.
    struct Case {
        const char *line;
        const char *section;
        int expected;
        std::vector<LogLine> log;
    } cases[] = {
        {"End Host", "host", 1, {}},
        {"END HOST", "Host", 1, {}},
        {"  end host  trailing", "HOST", 1, {}},
        {"End", "host", 1, {{LOG_ERR, "cl.x(7): section host ended without section name, ignored"}}},
        {"end Resource", "host", 1,
         {{LOG_ERR, "cl.x(7): section host ended with wrong section name Resource,ignored"}}},
        {"Ending host", "host", 0, {}},
        {"Begin host", "host", 0, {}},
        {"host End", "host", 0, {}},
        {"", "host", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The counter is used for the message, as in "cl.x(7)", and has to come back unchanged
        // because the call reads no line.
        int counter = 7;
        LogCapture log;
        EXPECT_EQ(isSectionEnd(c.line, "cl.x", &counter, c.section), c.expected);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(counter, 7);
    }
}

// ---------------------------------------------------------------------------
// Header lines and rows.

TEST_F(ConfmiscTest, KeyMatchPositionsAndFailures)
{
    // One character more than the longest word the reader takes, so the header fails at its second
    // word although "hostname" was already matched.
    std::string longWord(KZ_MAX_WORD + 1, 'm');
    // A position is the column where the key stands, counted from 0. In "TYPE HostName Model" the
    // keys HOSTNAME, MODEL and TYPE get 1, 2 and 0. A refused header leaves -1 everywhere, even
    // for keys matched before the fault, so a caller cannot work with half a header.
    struct Case {
        const char *name;
        std::string header;
        int exact;
        int expected;
        std::vector<int> positions;   // HOSTNAME MODEL TYPE
    } cases[] = {
        {"all keys in order", "hostname model type", 1, 1, {0, 1, 2}},
        {"any order, any case", "TYPE HostName Model", 1, 1, {1, 2, 0}},
        {"subset without exact", "TYPE HostName", 0, 1, {1, -1, 0}},
        {"subset with exact", "TYPE HostName", 1, 0, {-1, -1, -1}},
        {"key named twice", "hostname model HOSTNAME", 0, 0, {-1, -1, -1}},
        {"unknown word", "hostname server", 0, 0, {-1, -1, -1}},
        {"empty header without exact", "", 0, 1, {-1, -1, -1}},
        {"word too long to read", "hostname " + longWord + " model", 0, 0, {-1, -1, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first header gives positions 2, 0 and 1. With "TYPE HostName" after it, MODEL has to
        // go from 0 back to -1; a leftover 0 would make it share a column with TYPE.
        Keys keys{"HOSTNAME", "MODEL", "TYPE"};
        // Positions of an earlier header must not survive.
        ASSERT_EQ(keyMatch(keys.list(), "model type hostname", 1), 1);
        EXPECT_EQ(keyMatch(keys.list(), c.header.c_str(), c.exact), c.expected);
        EXPECT_EQ(keys.positions(), c.positions);
    }
}

TEST_F(ConfmiscTest, MapValuesOneValuePerColumn)
{
    // The row must have as many values as the header has columns. Blanks inside a group shrink to
    // one, so "(x   y    z)" gives "x y z". Under the header "c a" the row "first second" goes to
    // C and A, and B stays without a value. A group that follows another with no blank between is
    // refused, like one that is not closed.
    struct Case {
        const char *header;
        const char *row;
        int expected;
        std::vector<std::string> values;   // A B C
    } cases[] = {
        {"a b c", "word (x   y    z) -", 0, {"word", "x y z", ""}},
        {"a b c", "word ( x y z ) -", 0, {"word", "x y z", ""}},
        {"a b c", "(one) (two three)(four)", -1, {N, N, N}},
        {"c a", "first second", 0, {"second", N, "first"}},
        {"a b c", "w1 w2", -1, {N, N, N}},
        {"a b c", "w1 w2 w3 w4", -1, {N, N, N}},
        {"a b c", "w1 w2 (w3 w4", -1, {N, N, N}},
        {"a b c", "", -1, {N, N, N}},
        {"", "", 0, {N, N, N}},
        {"", "surplus", -1, {N, N, N}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.header) + " / " + c.row);
        Keys keys{"A", "B", "C"};
        ASSERT_EQ(keyMatch(keys.list(), c.header, 0), 1);
        // A refused row must not leave the last row's values behind, or a caller would see them as
        // belonging to this one. They go even under an empty header.
        keys.fill("old");   // values of the previous row go in every case
        EXPECT_EQ(mapValues(keys.list(), c.row), c.expected);
        EXPECT_EQ(keys.values(), c.values);
    }
}

TEST_F(ConfmiscTest, PutValueReplacesByKeyInAnyCase)
{
    Keys keys{"NAME", "ARGS"};
    EXPECT_EQ(putValue(keys.list(), "name", "first"), 0);
    EXPECT_EQ(putValue(keys.list(), "NaMe", "second"), 0);
    EXPECT_EQ(putValue(keys.list(), "ARGS", "-"), 0);
    // A key that is not in the list is reported by -1 and leaves the other values as they were, as
    // the comparison below confirms.
    EXPECT_EQ(putValue(keys.list(), "COLOR", "red"), -1);
    EXPECT_EQ(keys.values(), (std::vector<std::string>{"second", ""}));
}

// The steps of a vertical section reader, over one file.
TEST_F(ConfmiscTest, VerticalSectionRead)
{
    TextStream in("Begin Host\n"
                  "HOSTNAME  model   RESOURCES\n"
                  "hostA     m1      (cs   fs)\n"
                  "hostB     -       ()\n"
                  "hostC     m2\n"
                  "End Host\n"
                  "Begin Other\n");
    int counter = 0;
    char *rest = getBeginLine(in.fp, &counter);
    ASSERT_NE(rest, nullptr);
    // getNextWord_ moves the pointer it is given, so it gets a copy and 'rest' keeps the start of
    // the text.
    char *cursor = rest;
    ASSERT_STREQ(getNextWord_(&cursor), "Host");

    Keys keys{"HOSTNAME", "MODEL", "RESOURCES"};
    char *line = getNextLineC_(in.fp, &counter, 1);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(keyMatch(keys.list(), line, 1), 1);

    std::vector<std::vector<std::string>> rows;
    std::vector<int> refused;
    LogCapture log;
    // The test for null has to come first, because isSectionEnd reads the line. The End line is
    // consumed here, which is why the counter stands at 6 after the loop.
    while ((line = getNextLineC_(in.fp, &counter, 1)) != nullptr && !isSectionEnd(line, "f", &counter, "host")) {
        if (mapValues(keys.list(), line) < 0)
            refused.push_back(counter);
        else
            rows.push_back(keys.values());
    }
    EXPECT_EQ(log.lines(), std::vector<LogLine>{});
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"hostA", "m1", "cs fs"}, {"hostB", "", ""}}));
    EXPECT_EQ(refused, std::vector<int>{5});
    EXPECT_EQ(counter, 6);
    // The section reader stopped right after its End line, so the same stream and counter lead on
    // to the next section.
    rest = getBeginLine(in.fp, &counter);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "Other");
}

// ---------------------------------------------------------------------------
// Horizontal sections.

TEST_F(ConfmiscTest, HorizontalSections)
{
    const char *missing5405 = "readHvalues: par.f(%d): required keyword %s is missing in section parameters, "
                              "ignoring the section";
    // Builds the expected message for one absent key. The line number is that of the End line,
    // since it is only there that a key is known to be absent.
    auto req = [&](int line, const char *key) {
        char buf[256];
        snprintf(buf, sizeof(buf), missing5405, line, key);
        return LogLine{LOG_ERR, buf};
    };
    // A faulty line ends the reading with result 0, and the required keys are not checked: in
    // "missing '='" ARGS is never reached although 'exact' is 1. The rest of the section is left
    // to the caller, as nextLine shows. Absent required keys give -1 and clear the values already
    // read, while an early end of file gives -1 and keeps them.
    struct Case {
        const char *name;
        std::string body;   // the lines after "Begin Parameters"
        int exact;
        int expected;
        std::vector<std::string> values;   // NAME ADMINS ARGS
        std::vector<LogLine> log;
        int counter;              // after the call
        const char *nextLine;     // what the caller reads next; null: EOF
    } cases[] = {
        {"all forms", "NAME = a\nADMINS=(u1 u2)\n  args   =   -x  -y\nEnd Parameters\nafter\n", 1, 0,
         {"a", "u1 u2", "-x  -y"}, {}, 5, "after"},
        {"group up to the last parenthesis", "ARGS = (a (b) c)\nEND PARAMETERS\n", 0, 0, {N, N, "a (b) c"}, {}, 3,
         nullptr},
        {"group without its parenthesis", "ARGS = (a b\nend parameters\n", 0, 0, {N, N, "a b"}, {}, 3, nullptr},
        {"dash and a key given twice", "NAME = one\nNAME = -\nEnd Parameters\n", 0, 0, {"", N, N}, {}, 4, nullptr},
        {"missing '='", "NAME = a\nADMINS u1\nARGS = x\nEnd Parameters\n", 1, 0, {"a", N, N},
         {{LOG_ERR, "readHvalues: par.f(3): missing '=' after keyword ADMINS, section parameters ignoring the line"}},
         3, "ARGS = x"},
        {"null value", "NAME =\nARGS = x\nEnd Parameters\n", 1, 0, {N, N, N},
         {{LOG_ERR, "readHvalues: par.f(2): null value after keyword NAME, section parameters ignoring the line"}}, 2,
         "ARGS = x"},
        {"unknown key stops reading", "NAME = a\nCOLOR=red\nARGS = x\nEnd Parameters\n", 1, 0, {"a", N, N},
         {{LOG_ERR, "readHvalues: par.f(3): bad keyword COLOR in section parameters, ignoring the line"}}, 3,
         "ARGS = x"},
        {"required keys missing", "ADMINS = u1\nEnd Parameters\nafter\n", 1, -1, {N, N, N},
         {req(3, "NAME"), req(3, "ARGS")}, 3, "after"},
        {"no key required", "ADMINS = u1\nEnd Parameters\n", 0, 0, {N, "u1", N}, {}, 3, nullptr},
        {"end without name", "NAME = a\nEnd\n", 0, 0, {"a", N, N},
         {{LOG_ERR, "par.f(3): section parameters ended without section name, ignored"}}, 3, nullptr},
        {"premature end of file", "NAME = a\n# End Parameters\n", 0, -1, {"a", N, N},
         {{LOG_ERR, "readHvalues: par.f(3): Premature EOF in section parameters"}}, 3, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TextStream in("Begin Parameters\n" + c.body);
        int counter = 0;
        ASSERT_NE(getBeginLine(in.fp, &counter), nullptr);
        // The first line is the line reader's own buffer, as in a reader.
        char *first = getNextLineC_(in.fp, &counter, 1);
        ASSERT_NE(first, nullptr);
        Keys keys{"NAME", "ADMINS", "ARGS"};
        LogCapture log;
        EXPECT_EQ(readHvalues(keys.list(), first, in.fp, "par.f", &counter, c.exact, "parameters"), c.expected);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(keys.values(), c.values);
        EXPECT_EQ(counter, c.counter);
        // What the next read returns shows where readHvalues left the stream: behind the End line,
        // or just behind the line it could not use.
        char *next = getNextLineC_(in.fp, &counter, 1);
        if (c.nextLine) {
            ASSERT_NE(next, nullptr);
            EXPECT_STREQ(next, c.nextLine);
        } else {
            EXPECT_EQ(next, nullptr);
        }
    }
}

TEST_F(ConfmiscTest, SkipSectionMessages)
{
    // The content is not examined, so rows, groups and assignments pass alike, but a commented "#
    // End Host" does not end the section. An End line without the right name does, with a message,
    // and the stream then stands at the line after it.
    struct Case {
        const char *body;   // after "Begin Host"
        std::vector<LogLine> log;
        int counter;
        const char *nextLine;
    } cases[] = {
        {"a b\n(c d)\nKEY = v\nEnd Host\nafter\n", {}, 5, "after"},
        {"# End Host\nEND HOST\nafter\n", {}, 3, "after"},
        {"x\nEnd\nafter\n", {{LOG_ERR, "cl.f(3): Section ended without section name, ignored"}}, 3, "after"},
        {"x\nend Other\nafter\n", {{LOG_ERR, "cl.f(3): Section host ended with wrong section name: Other, ignored"}},
         3, "after"},
        {"x\ny\n", {{LOG_ERR, "doSkipSection: cl.f(3): Premature EOF in section host"}}, 3, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        TextStream in(std::string("Begin Host\n") + c.body);
        int counter = 0;
        ASSERT_NE(getBeginLine(in.fp, &counter), nullptr);
        LogCapture log;
        // The call returns nothing, so the messages, the counter and the next line are all there
        // is to judge it by.
        doSkipSection(in.fp, &counter, "cl.f", "host");
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(counter, c.counter);
        char *next = getNextLineC_(in.fp, &counter, 1);
        if (c.nextLine) {
            ASSERT_NE(next, nullptr);
            EXPECT_STREQ(next, c.nextLine);
        } else {
            EXPECT_EQ(next, nullptr);
        }
    }
}

// ---------------------------------------------------------------------------
// Administrator lists.

struct FakeUser {
    std::string name;
    uid_t uid;
    gid_t gid;
};
std::map<std::string, FakeUser> fakeUsers;
// One shared entry, as with the real getpwnam: the next lookup overwrites it, so a caller has to
// copy what it wants to keep.
struct passwd fakeEntry;

struct passwd *fakeGetpwnam(const char *name)
{
    auto it = fakeUsers.find(name);
    if (it == fakeUsers.end())
        return nullptr;
    fakeEntry = {};
    // pw_name is not const in struct passwd, hence the cast. It points into the string held by the
    // map and is valid until that entry is replaced.
    fakeEntry.pw_name = const_cast<char *>(it->second.name.c_str());
    fakeEntry.pw_uid = it->second.uid;
    fakeEntry.pw_gid = it->second.gid;
    return &fakeEntry;
}

class AdminListTest : public ConfmiscTest {
protected:
    adminList list{};
    // The number of places is not part of adminList; putInLists takes it separately and updates it
    // as the arrays grow, so the two must be passed on together.
    int capacity = 0;

    void SetUp() override
    {
        // The base class resets the library first; the fake user lookup is put in after that.
        ConfmiscTest::SetUp();
        fakeUsers = {{"alice", {"alice", 1001, 100}}, {"bob", {"bob", 1002, 200}}};
        kzUserDb.getpwnam = fakeGetpwnam;
    }
    void TearDown() override
    {
        freeList();
        ConfmiscTest::TearDown();
    }
    void freeList()
    {
        // Names are separate allocations and are freed one by one, up to count and not up to
        // capacity. Clearing the list afterwards lets the function run again, as in the growth
        // test and then in TearDown.
        for (int i = 0; i < list.count; ++i)
            free(list.names[i]);
        free(list.names);
        free(list.uids);
        free(list.gids);
        list = {};
        capacity = 0;
    }
    // Overwrites the three pointers, so the list has to be empty when this is called. The arrays
    // come from calloc because putInLists enlarges them with realloc. count stays 0.
    void allocate(int n)
    {
        capacity = n;
        list.uids = static_cast<int *>(calloc(n, sizeof(int)));
        list.gids = static_cast<int *>(calloc(n, sizeof(int)));
        list.names = static_cast<char **>(calloc(n, sizeof(char *)));
    }
    // The braces hold a pair of pointers used as a range, not two strings. For a list without
    // arrays both are null and the result is empty.
    std::vector<std::string> names() const { return {list.names, list.names + list.count}; }
};

TEST(AdminList, SeamsDefaultToTheSystemDatabases)
{
    EXPECT_EQ(kzUserDbDefault.getpwnam, &getpwnam);
    EXPECT_EQ(kzUserDbDefault.getpwuid, &getpwuid);
    EXPECT_EQ(kzUserDbDefault.getgrnam, &getgrnam);
    // This test has no fixture to clean up after it, so the fake is removed by the very call under
    // test.
    kzUserDb.getpwnam = fakeGetpwnam;
    kzResetSeams();
    EXPECT_EQ(kzUserDb.getpwnam, &getpwnam);
}

TEST_F(AdminListTest, AddsUnknownAndDuplicateUsers)
{
    allocate(2);
    // An unknown or repeated name is logged and skipped, and the call still returns 0, so one bad
    // entry does not stop the reading of a list. The unknown name is an error, the repeated one a
    // warning.
    struct Step {
        const char *name;
        std::vector<std::string> names;   // the list after the step
        std::vector<LogLine> log;
    } steps[] = {
        {"alice", {"alice"}, {}},
        {"nosuch", {"alice"}, {{LOG_ERR, "putInLists: <nosuch> is not a valid user name; ignored"}}},
        {"alice", {"alice"}, {{LOG_WARNING, "putInLists: Duplicate user name <alice> for QMX administrator; ignored"}}},
        {"bob", {"alice", "bob"}, {}},
        {"", {"alice", "bob"}, {{LOG_ERR, "putInLists: <> is not a valid user name; ignored"}}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        LogCapture log;
        EXPECT_EQ(putInLists(s.name, &list, &capacity, "for QMX administrator"), 0);
        EXPECT_EQ(log.lines(), s.log);
        EXPECT_EQ(names(), s.names);
    }
    // The arrays are parallel: index 0 is alice and index 1 bob in all three. The skipped names
    // have left no gap.
    EXPECT_EQ(std::vector<int>(list.uids, list.uids + 2), (std::vector<int>{1001, 1002}));
    EXPECT_EQ(std::vector<int>(list.gids, list.gids + 2), (std::vector<int>{100, 200}));
    EXPECT_EQ(capacity, 4) << "a full list doubles";
}

TEST_F(AdminListTest, GrowsFromAnyStartWithoutLosingEntries)
{
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        std::string name = "user" + std::to_string(i);
        fakeUsers[name] = {name, static_cast<uid_t>(2000 + i), static_cast<gid_t>(i)};
        expected.push_back(name);
    }
    // An empty list without arrays, and lists with room for 1 and 3.
    for (int start : {0, 1, 3}) {
        SCOPED_TRACE(start);
        freeList();
        // With start 0 the arrays are null and capacity is 0, where doubling alone would stay at 0
        // for ever, so growth needs a first size of its own.
        if (start > 0)
            allocate(start);
        for (const std::string &name : expected) {
            ASSERT_EQ(putInLists(name.c_str(), &list, &capacity, "for QMX administrator"), 0);
            // There is a free place after every successful call: the list grows when it becomes
            // full and not when the next name arrives.
            ASSERT_LT(list.count, capacity);
        }
        EXPECT_EQ(names(), expected);
        EXPECT_EQ(list.uids[39], 2039);
        EXPECT_EQ(list.gids[39], 39);
    }
}

TEST(AdminList, IsInlist)
{
    char a[] = "alice", b[] = "bob";
    char *names[] = {a, b, nullptr};
    // The count limits the search, not the null entry: "bob" is not found among the first 1.
    // "carol" with a count of 3 makes the search pass over the null at index 2, which must not be
    // compared as a string. Case matters, so "Alice" does not match.
    struct Case {
        const char *name;
        int count;
        int expected;
    } cases[] = {
        {"alice", 2, 1}, {"bob", 2, 1}, {"bob", 1, 0}, {"Alice", 2, 0}, {"carol", 3, 0}, {"alice", 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isInlist(names, c.name, c.count), c.expected) << c.name << " " << c.count;
    EXPECT_EQ(isInlist(nullptr, "alice", 2), 0);
}

#if !defined(__SANITIZE_ADDRESS__)
size_t heapInUse()
{
    struct mallinfo2 m = mallinfo2();
    // Blocks with a mapping of their own are counted apart from the rest of the heap. The large
    // arrays are such blocks, so a leak would go unseen without the second term.
    return m.uordblks + m.hblkhd;
}

size_t addressSpace()
{
    // The first number in statm is the size of the address space in pages, the quantity that
    // RLIMIT_AS limits.
    FILE *fp = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (fp) {
        if (fscanf(fp, "%lu", &pages) != 1)
            pages = 0;
        fclose(fp);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// In a child process: a list one entry short of its capacity of 2^17,
// an address-space limit that lets its growth fail at the first array
// (margin 0) or after the first array grew, and one more user.
void growthFailsInChild(size_t margin)
{
    fakeUsers = {{"newcomer", {"newcomer", 3000, 30}}};
    kzUserDb.getpwnam = fakeGetpwnam;
    I18nInitFlag = 1;
    kz_openlog("confmisc_test", nullptr, 1, "LOG_DEBUG3");
    kz_syslog(LOG_DEBUG, "child up");   // the stamp's first use is done here
    // Large arrays in their own mappings, so that growing them needs new
    // address space.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);

    size_t before = heapInUse();
    // With 4-byte ints each id array takes 512 KiB, and doubling it takes 512 KiB more. A margin
    // of 768 KiB therefore has room for one such step and not for two.
    const int capacityStart = 1 << 17;
    adminList list{};
    int capacity = capacityStart;
    list.uids = static_cast<int *>(malloc(capacity * sizeof(int)));
    list.gids = static_cast<int *>(malloc(capacity * sizeof(int)));
    list.names = static_cast<char **>(malloc(capacity * sizeof(char *)));
    for (int i = 0; i < capacity - 1; ++i)
        list.names[i] = strdup(("u" + std::to_string(i)).c_str());
    // One place is free, so the newcomer fills the list, and that is the moment when it has to
    // grow.
    list.count = capacity - 1;

    struct rlimit old;
    getrlimit(RLIMIT_AS, &old);
    struct rlimit tight = old;
    // Measured after all arrays and names exist, so the margin is what remains for growth. The
    // hard limit is left alone; otherwise the old limit could not be put back below.
    tight.rlim_cur = addressSpace() + margin;
    setrlimit(RLIMIT_AS, &tight);
    int rc = putInLists("newcomer", &list, &capacity, "for QMX administrator");
    // Saved before the next system call, and the limit is lifted before anything else may need
    // memory.
    int err = kzerrno;
    setrlimit(RLIMIT_AS, &old);

    size_t after = heapInUse();
    bool released = !list.uids && !list.gids && !list.names && list.count == 0 && capacity == 0;
    // The allowance of 64 KiB covers small allocations such as those of the log. It is far below
    // the smallest array, 512 KiB, and below the 131071 names together, so leaving any of these
    // behind would show. Adding to 'before' avoids an unsigned wrap when 'after' is smaller.
    bool nothingLeft = after < before + 64 * 1024;
    fprintf(stderr, "rc=%d kzerrno=%d released=%d before=%zu after=%zu\n", rc, err, released, before, after);
    exit(rc == -1 && err == KZE_NO_MEMORY && released && nothingLeft ? 0 : 1);
}

TEST(AdminListDeathTest, GrowthFailureReleasesTheWholeListOnce)
{
    // The work runs in a child because the limit and the failure would otherwise hit the whole
    // test program. A second free of the same block would normally abort the child by a signal,
    // which is not the exit code 0 asked for.
    for (size_t margin : {size_t{0}, size_t{768 * 1024}}) {
        SCOPED_TRACE(margin);
        EXPECT_EXIT(growthFailsInChild(margin), ::testing::ExitedWithCode(0),
                    "3 3.2.4 putInLists: realloc\\(\\) failed, Cannot allocate memory\\.");
    }
}
#endif

}  // namespace
