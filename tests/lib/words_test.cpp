/*
 * Checks the readers that turn configuration text into logical lines, words and quoted values, and
 * the pair that writes and strips quoted strings. Most tests are tables: each case supplies a
 * text, calls a reader until the expected results are used up, and compares the result with the
 * counter, the cursor or the error code. Line readers work on a stream, from memory or from a
 * source that interrupts or fails on purpose, while word and value readers move a cursor through a
 * writable copy. A null result is ambiguous by itself, so kzerrno is set beforehand where it has
 * to tell the end from a failure.
 */
#include "lib/words.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/err.h"

namespace {

// A read-only stream over a copy of 'text' (which may hold any bytes).
struct TextStream {
    // Declared before `fp` and kept as a member, because fmemopen reads from this buffer as long
    // as the stream is open.
    std::string text;
    FILE *fp;
    explicit TextStream(const std::string &t) : text(t)
    {
        // fmemopen refuses a zero size: an empty text is an empty file.
        fp = text.empty() ? tmpfile() : fmemopen(text.data(), text.size(), "r");
    }
    ~TextStream()
    {
        if (fp)
            fclose(fp);
    }
};

// What one call should give. The counter is checked at the end of input too, since skipped lines
// may still have raised it.
struct Line {
    const char *text;   // null: end of input
    int count;          // the counter after the call
};

// ---------------------------------------------------------------------------
// Logical lines.

TEST(LineReader, LogicalLinesAndPhysicalCounter)
{
    // The counter follows the newlines consumed. "a\" and "b" joined give "a b" with counter 2,
    // while in "A\nEND" the last line has no newline and leaves it at 1. Here a join adds a blank,
    // so "a \" and "b" give two blanks.
    struct Case {
        const char *name;
        std::string input;
        int flag;
        bool skipBlank;          // getNextLineC_ instead of getNextLineD_
        std::vector<Line> lines; // in order, the last one null
    } cases[] = {
        {"comment after value", "KEY=1 # comment\n", 1, false, {{"KEY=1", 1}, {nullptr, 1}}},
        {"hash inside quotes", "A=\"x # y\" # z\n", 1, false, {{"A=\"x # y\"", 1}, {nullptr, 1}}},
        {"escaped hash", "A=x\\#y\n", 1, false, {{"A=x#y", 1}, {nullptr, 1}}},
        {"escaped quote does not open quotes", "\\\"x # y\n", 1, false, {{"\"x", 1}, {nullptr, 1}}},
        {"escaped backslash", "a\\\\b\n", 1, false, {{"a\\b", 1}, {nullptr, 1}}},
        {"continuation", "a\\\nb\nc\n", 1, false, {{"a b", 2}, {"c", 3}, {nullptr, 3}}},
        {"continuation after blank", "a \\\nb\n", 1, false, {{"a  b", 2}, {nullptr, 2}}},
        {"comment newline counted", "a # x\nb\n", 1, false, {{"a", 1}, {"b", 2}, {nullptr, 2}}},
        {"tabs to blanks, trailing removed, leading kept", "\tx\ty \t \r\n", 1, false,
         {{" x y", 1}, {nullptr, 1}}},
        {"white-space class", "a\vb\fc\rd\n", 1, false, {{"a b c d", 1}, {nullptr, 1}}},
        {"last line without newline", "A\nEND", 1, false, {{"A", 1}, {"END", 1}, {nullptr, 1}}},
        {"last line of blanks", "A\n  \t ", 1, false, {{"A", 1}, {nullptr, 1}}},
        {"last line a comment", "A\n# c", 1, false, {{"A", 1}, {nullptr, 1}}},
        {"backslash at end of file", "abc\\", 1, false, {{"abc", 0}, {nullptr, 0}}},
        {"comment to end of file", "abc # c", 1, false, {{"abc", 0}, {nullptr, 0}}},
        {"empty lines come back", "a\n\n   \nb\n", 1, false,
         {{"a", 1}, {"", 2}, {"", 3}, {"b", 4}, {nullptr, 4}}},
        {"quote state ends with the line", "\"a\n#c\nd\n", 1, false,
         {{"\"a", 1}, {"", 2}, {"d", 3}, {nullptr, 3}}},
        {"empty input", "", 1, false, {{nullptr, 0}}},
        {"raw format keeps hash and backslash", "a # b \\\nc\n", 0, false,
         {{"a # b \\", 1}, {"c", 2}, {nullptr, 2}}},
        {"raw format still turns tabs to blanks", "\ta\tb\t\n", 0, false, {{" a b", 1}, {nullptr, 1}}},
        {"C skips blank and comment-only lines", "# c\n\n   # d\n\t\nX=1\n\n", 1, true,
         {{"X=1", 5}, {nullptr, 6}}},
        {"C keeps leading blanks", "\n  X\n", 1, true, {{"  X", 2}, {nullptr, 2}}},
        {"C at end with only blank lines", "\n \n\t", 1, true, {{nullptr, 2}}},
    };
    for (const auto &c : cases) {
        TextStream in(c.input);
        ASSERT_NE(in.fp, nullptr);
        int count = 0;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // A value no reader is expected to leave, so the check at the end of input proves that
            // kzerrno was cleared and not merely untouched.
            kzerrno = 77;
            char *line = c.skipBlank ? getNextLineC_(in.fp, &count, c.flag)
                                     : getNextLineD_(in.fp, &count, c.flag);
            const Line &want = c.lines[i];
            if (want.text) {
                ASSERT_NE(line, nullptr) << c.name << " line " << i;
                EXPECT_STREQ(line, want.text) << c.name << " line " << i;
            } else {
                // The message is built only when the check fails, and then `line` is not null and
                // can be printed.
                EXPECT_EQ(line, nullptr) << c.name << " line " << i << ": " << line;
                EXPECT_EQ(kzerrno, KZE_NO_ERR) << c.name;
            }
            // Trailing blank lines count as well: after "X=1" at 5, the call that meets the end
            // leaves 6.
            EXPECT_EQ(count, want.count) << c.name << " line " << i;
        }
    }
}

TEST(LineReader, LongLinesGrowTheBuffer)
{
    // Around the 512-byte steps of the buffer, and a line spanning several.
    for (size_t len : {510u, 511u, 512u, 513u, 1023u, 1024u, 5000u}) {
        // The tab in the middle must become exactly one blank, so the length stays the same while
        // the content shows that the characters were handled and not just copied.
        std::string text(len, 'x');
        text[len / 2] = '\t';
        std::string want = text;
        want[len / 2] = ' ';
        TextStream in(text + "\nnext\n");
        int count = 0;
        char *line = getNextLineC_(in.fp, &count, 1);
        ASSERT_NE(line, nullptr) << len;
        EXPECT_EQ(std::string(line), want) << len;
        // The following line shows that nothing of the long one was left in the stream.
        line = getNextLineC_(in.fp, &count, 1);
        ASSERT_NE(line, nullptr) << len;
        EXPECT_STREQ(line, "next");
        EXPECT_EQ(count, 2);
    }
}

TEST(LineReader, GetNextLineKeepsItsOwnCounter)
{
    // The empty line and the comment are skipped, and B is returned although it has no newline.
    // The function takes no counter, so none can be checked.
    TextStream in("\n# c\nA\nB");
    char *line = getNextLine_(in.fp, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "A");
    line = getNextLine_(in.fp, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "B");
    EXPECT_EQ(getNextLine_(in.fp, 1), nullptr);
}

// A stream whose reads are interrupted by a signal before every byte, as
// they are when a handler without SA_RESTART runs during the read; or
// whose reads fail outright after 'failAfter' bytes.
struct FlakySource {
    // State behind one stream: openFlaky() passes its address to stdio and flakyRead() advances
    // it, so it must outlive the stream.
    std::string text;
    size_t pos = 0;
    bool interrupt = true;
    // Makes interruptions alternate with real reads; if each read were interrupted, a retrying
    // reader would never finish.
    bool interruptedLast = false;
    // npos is larger than any position, so by default the source never fails for good.
    size_t failAfter = std::string::npos;
    int interruptions = 0;
};

ssize_t flakyRead(void *cookie, char *buf, size_t size)
{
    auto *src = static_cast<FlakySource *>(cookie);
    // Tested first, so that a final failure wins over an interruption. With failAfter 4, the bytes
    // at positions 0 to 3 are delivered and the next read fails.
    if (src->pos >= src->failAfter) {
        errno = EIO;
        return -1;
    }
    // The end of the text is preceded by an interruption too, so the retry is also tested where no
    // byte follows.
    if (src->interrupt && !src->interruptedLast) {
        src->interruptedLast = true;
        ++src->interruptions;
        errno = EINTR;
        return -1;
    }
    src->interruptedLast = false;
    if (src->pos >= src->text.size() || size == 0)
        return 0;
    // One byte at a time, whatever size is asked for, so that an interruption falls between any
    // two characters.
    buf[0] = src->text[src->pos++];
    return 1;
}

FILE *openFlaky(FlakySource *src)
{
    // Only reading is supplied. With no close function, fclose leaves the source alone, and it can
    // live on the test's stack.
    cookie_io_functions_t io = {};
    io.read = flakyRead;
    FILE *fp = fopencookie(src, "r", io);
    // Without a buffer, stdio asks flakyRead() for each character instead of collecting many in
    // advance.
    if (fp)
        setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
}

TEST(LineReader, InterruptedReadsAreRetried)
{
    FlakySource src;
    src.text = "A=\"x # y\" # c\n\\\n\nB=1 \\\n2";
    FILE *fp = openFlaky(&src);
    ASSERT_NE(fp, nullptr);
    int count = 0;
    char *line = getNextLineC_(fp, &count, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "A=\"x # y\"");
    line = getNextLineC_(fp, &count, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "B=1  2");
    EXPECT_EQ(count, 4);
    EXPECT_EQ(getNextLineC_(fp, &count, 1), nullptr);
    EXPECT_EQ(kzerrno, KZE_NO_ERR);
    // The text has 24 bytes with an interruption before each, so a count above 20 proves that the
    // source really interfered.
    EXPECT_GT(src.interruptions, 20);
    fclose(fp);
}

TEST(LineReader, ReadErrorIsNotAnEndOfFile)
{
    FlakySource src;
    src.text = "A=1\nB=2\n";
    src.interrupt = false;
    src.failAfter = 4;   // after the first line
    FILE *fp = openFlaky(&src);
    ASSERT_NE(fp, nullptr);
    int count = 0;
    char *line = getNextLineC_(fp, &count, 1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "A=1");
    EXPECT_EQ(getNextLineC_(fp, &count, 1), nullptr);
    // The code is all that separates this null from the one at the end of the input, where kzerrno
    // is KZE_NO_ERR.
    EXPECT_EQ(kzerrno, KZE_FILE_OP);
    fclose(fp);
}

// ---------------------------------------------------------------------------
// Words.

TEST(WordReader, WordsAndCursor)
{
    // Comma and brackets are ordinary characters for getNextWord_, so "a,b" is one word;
    // getNextWord1_ is tested below with the opposite rule.
    struct Case {
        const char *text;
        std::vector<const char *> words;
        const char *rest;   // the cursor after the last word
    } cases[] = {
        {"  abc  def", {"abc", "def"}, ""},
        {"abc", {"abc"}, ""},
        {"", {}, ""},
        {"   ", {}, ""},
        {"\tx\ny\r", {"x", "y"}, ""},
        {"a,b [c]", {"a,b", "[c]"}, ""},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        char *cursor = text.data();
        for (const char *want : c.words) {
            char *word = getNextWord_(&cursor);
            ASSERT_NE(word, nullptr) << c.text;
            EXPECT_STREQ(word, want) << c.text;
        }
        // The extra call finds no word but still moves over trailing blanks, which is why the rest
        // is empty even for "   ".
        EXPECT_EQ(getNextWord_(&cursor), nullptr) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }

    // Right after a word the cursor stands on the blank that follows it; the next call skips that
    // blank.
    std::string text = "one two";
    char *cursor = text.data();
    getNextWord_(&cursor);
    EXPECT_STREQ(cursor, " two");
}

TEST(WordReader, WordLimit)
{
    std::string longest(KZ_MAX_WORD, 'w');
    std::string line = " " + longest + " x";
    char *cursor = line.data();
    char *word = getNextWord_(&cursor);
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(std::string(word), longest);

    // One more character is refused, not cut; the cursor stays on the word.
    std::string tooLong = "a " + std::string(KZ_MAX_WORD + 1, 'w') + " x";
    cursor = tooLong.data();
    ASSERT_NE(getNextWord_(&cursor), nullptr);
    kzerrno = 0;
    // The cursor stands on the blank after "a", so the long word starts one further: the blank is
    // skipped, the word is not.
    char *before = cursor + 1;
    EXPECT_EQ(getNextWord_(&cursor), nullptr);
    EXPECT_EQ(kzerrno, KZE_CONF_SYNTAX);
    EXPECT_EQ(cursor, before);
    // The refused word is met again, so a caller that went on after null would not advance.
    EXPECT_EQ(getNextWord_(&cursor), nullptr);

    // Skips "a " to begin directly at the long word; the same limit holds for the other reader.
    cursor = tooLong.data() + 2;
    kzerrno = 0;
    EXPECT_EQ(getNextWord1_(&cursor), nullptr);
    EXPECT_EQ(kzerrno, KZE_CONF_SYNTAX);
}

TEST(WordReader, Word1StopsAtCommaAndBrackets)
{
    // In " x  ," the blanks after x are skipped and the comma is not. The caller has to step over
    // a delimiter itself to get further.
    struct Case {
        const char *text;
        std::vector<const char *> words;
        const char *rest;   // where the cursor stops
    } cases[] = {
        {"a,b", {"a"}, ",b"},
        {"  [x]", {}, "[x]"},
        {"ab]cd", {"ab"}, "]cd"},
        {"ab cd", {"ab", "cd"}, ""},
        {" x  ,", {"x"}, ","},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        char *cursor = text.data();
        for (const char *want : c.words) {
            char *word = getNextWord1_(&cursor);
            ASSERT_NE(word, nullptr) << c.text;
            EXPECT_STREQ(word, want) << c.text;
        }
        EXPECT_EQ(getNextWord1_(&cursor), nullptr) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
        EXPECT_EQ(getNextWord1_(&cursor), nullptr) << c.text;   // it stays there
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Quoted values.

TEST(ValueReader, QuotedAndParenthesisedValues)
{
    // An empty value and no value are different results: "" in quotes gives an empty string, an
    // exhausted text gives null with 0, and an unclosed quote gives null with KZE_CONF_SYNTAX.
    struct Want {
        std::optional<std::string> value;   // nullopt: null result
        int err;                            // kzerrno after the call
    };
    // Blanks inside the delimiters shrink to one and vanish at both ends, so "( x y )" gives "x
    // y". Characters stuck to the closing quote are dropped: after "a b"c the next value is d. A
    // quote inside a plain word, as in a"b, is kept.
    struct Case {
        const char *text;
        char open, close;
        std::vector<Want> values;
        const char *rest;                   // cursor after the values
    } cases[] = {
        {"\"a   b\" c", '"', '"', {{"a b", 0}}, " c"},
        {"\"a   b\" c", '"', '"', {{"a b", 0}, {"c", 0}, {std::nullopt, 0}}, ""},
        {"\"a", '"', '"', {{std::nullopt, KZE_CONF_SYNTAX}}, ""},
        {"\"a b", '"', '"', {{std::nullopt, KZE_CONF_SYNTAX}}, ""},
        {"\"", '"', '"', {{std::nullopt, KZE_CONF_SYNTAX}}, ""},
        {"\"\"", '"', '"', {{"", 0}}, ""},
        {"\" a\"", '"', '"', {{"a", 0}}, ""},
        {"\" \" x", '"', '"', {{"", 0}, {"x", 0}}, ""},
        {"\"a \" x", '"', '"', {{"a", 0}, {"x", 0}}, ""},
        {"\"a b\"c d", '"', '"', {{"a b", 0}, {"d", 0}}, ""},
        {"\"a\"tail", '"', '"', {{"a", 0}}, ""},
        {"plain", '"', '"', {{"plain", 0}, {std::nullopt, 0}}, ""},
        {"a\"b", '"', '"', {{"a\"b", 0}}, ""},
        {"", '"', '"', {{std::nullopt, 0}}, ""},
        {"( x y )", '(', ')', {{"x y", 0}}, ""},
        {"(x\ty) z", '(', ')', {{"x y", 0}, {"z", 0}}, ""},
        {"(x) (y z) w", '(', ')', {{"x", 0}, {"y z", 0}, {"w", 0}}, ""},
        {"(x y", '(', ')', {{std::nullopt, KZE_CONF_SYNTAX}}, ""},
        {"() x", '(', ')', {{"", 0}, {"x", 0}}, ""},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        char *cursor = text.data();
        for (size_t i = 0; i < c.values.size(); ++i) {
            // Unlike the line reader test, the code is checked after every call, so a successful
            // one must set it to 0 as well.
            kzerrno = 77;
            char *value = getNextValueQ_(&cursor, c.open, c.close);
            const Want &want = c.values[i];
            // Tests whether a value is expected at all, which is also true for an expected empty
            // string.
            if (want.value) {
                ASSERT_NE(value, nullptr) << c.text << " value " << i;
                EXPECT_EQ(std::string(value), *want.value) << c.text << " value " << i;
            } else {
                EXPECT_EQ(value, nullptr) << c.text << " value " << i;
            }
            EXPECT_EQ(kzerrno, want.err) << c.text << " value " << i;
        }
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
}

TEST(ValueReader, LongValuesGrowTheirBuffer)
{
    // A start of 512 characters or more, and words that cross the buffer's
    // 512-byte steps several times.
    std::string big(700, 's');
    std::vector<std::string> words = {big};
    // Lengths run from 100 to 507 in steps of 37, each word of its own letter, so a lost or
    // repeated piece shows. With the first word and single blanks the value has 4354 characters.
    for (int i = 0; i < 12; ++i)
        words.push_back(std::string(100 + 37 * i, static_cast<char>('a' + i)));
    std::string text = "\"";
    std::string want;
    for (size_t i = 0; i < words.size(); ++i) {
        // Three blanks go in and one is expected, so the text read and the value built drift apart
        // in length.
        text += (i ? "   " : "") + words[i];
        want += (i ? " " : "") + words[i];
    }
    text += "\" after";
    char *cursor = text.data();
    char *value = getNextValueQ_(&cursor, '"', '"');
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), want);
    EXPECT_STREQ(cursor, " after");
}

// ---------------------------------------------------------------------------
// Double-quoted strings with doubled quotes.

TEST(QuotedString, AddThenStripGivesTheTextBack)
{
    // Covers quotes at the start, at the end, alone and in a row, since each must be doubled on
    // writing and halved on reading.
    const char *texts[] = {"plain", "a\"b", "\"", "\"\"", "", "\"start", "end\"", "two  blanks",
                           "x\"\"\"y"};
    for (const char *text : texts) {
        char *out = nullptr;
        size_t outLen = 0;
        FILE *fp = open_memstream(&out, &outLen);
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(addQStr(fp, text), 0) << text;
        // The memory stream's pointer and length are final only after the close; the buffer then
        // belongs to the caller.
        fclose(fp);
        std::string written(out, outLen);
        free(out);

        // addQStr puts a blank before the opening quote. The text a"b becomes blank, quote, a, two
        // quotes, b, quote: 7 characters.
        std::string expect = " \"";
        for (const char *p = text; *p; ++p)
            expect += *p == '"' ? "\"\"" : std::string(1, *p);
        expect += "\"";
        EXPECT_EQ(written, expect) << text;

        // Stripping only shortens the text, so the written size plus one for the terminator is
        // enough.
        std::vector<char> buffer(written.size() + 1, 'Z');
        // The appended text shows that reading stops at the closing quote; the count includes the
        // leading blank.
        int used = stripQStr((written + " rest").c_str(), buffer.data());
        EXPECT_EQ(used, static_cast<int>(written.size())) << text;
        EXPECT_STREQ(buffer.data(), text);
    }
}

TEST(QuotedString, StripQStrCases)
{
    // The count covers everything up to the closing quote, also text before the opening one:
    // x"a""b" is 7 characters. A pair at the very end is a doubled quote and closes nothing, so
    // that case gives -1.
    struct Case {
        const char *text;
        int used;
        const char *copy;   // checked when used >= 0
    } cases[] = {
        {"x\"a\"\"b\"rest", 7, "a\"b"},
        {"\"\"", 2, ""},
        {"  \"ab\" \"cd\"", 6, "ab"},
        {"no quotes", -1, nullptr},
        {"\"open only", -1, nullptr},
        {"\"ends on pair\"\"", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const auto &c : cases) {
        char buffer[64];
        EXPECT_EQ(stripQStr(c.text, buffer), c.used) << c.text;
        // After -1 the buffer may never have been written, so it is not looked at.
        if (c.used >= 0) {
            EXPECT_STREQ(buffer, c.copy) << c.text;
        }
    }
}

TEST(QuotedString, AddQStrReportsAFailedWrite)
{
    // Every write to this device fails for lack of space.
    FILE *fp = fopen("/dev/full", "w");
    if (!fp)
        GTEST_SKIP() << "no /dev/full";
    // Without this the text would stay in the stream's buffer, and the failure would appear only
    // at fclose, after addQStr had returned.
    setvbuf(fp, nullptr, _IONBF, 0);
    EXPECT_EQ(addQStr(fp, "abc"), -1);
    fclose(fp);
}

}  // namespace
