// Error numbers, their texts, the %M / %m expansion, the message
// catalogue and the time stamps.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/osal.h"
#include "testutil.h"

using namespace testutil;

namespace {

// Built-in texts for every test unless a test installs a catalogue;
// errno and kzerrno are the test's to set.
class ErrTest : public ::testing::Test {
protected:
    // Initialisation is marked as already attempted before the test body runs, so the first text
    // fetched opens no catalogue whatever NLSPATH holds.
    void SetUp() override { useBuiltInTexts(); }
    void TearDown() override
    {
        // A test that opened a catalogue leaves its descriptor in kz_catd. It is closed here so
        // that its texts cannot reach the next test.
        _i18n_end(kz_catd);
        useBuiltInTexts();
        kzResetLibState();
        errno = 0;
    }
    static void useBuiltInTexts()
    {
        // The two flags work as a pair. 1 here says that initialisation was attempted, so a fetch
        // does not try it again, and 0 below says that no catalogue is in use. A test that wants a
        // catalogue sets I18nInitFlag back to 0.
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
    }
};

// The expected texts come from the same C library as the code under test, so they do not depend on
// the platform's wording. The copy matters because strerror may reuse its buffer on the next call.
std::string sysText(int e)
{
    return strerror(e);
}

const char kGencat[] = "/usr/bin/gencat";

// Compiles the message source 'text' into dir/qmx.cat and points NLSPATH
// at it.
void buildCatalogue(const TempDir &dir, const std::string &text)
{
    writeFile(dir.file("qmx.msg"), text);
    RunResult built = run({kGencat, dir.file("qmx.cat"), dir.file("qmx.msg")});
    // A failed ASSERT returns from this helper alone, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE to stop there too.
    ASSERT_EQ(built.status, 0) << built.err;
}

TEST_F(ErrTest, TableHasOneTextAndCatalogueNumberPerRow)
{
    EXPECT_EQ(kz_nerr, 100);
    for (int i = 0; i < kz_nerr; i++) {
        // The catalogue number is the row plus 100, so row 3 is message 103. The catalogue test
        // below relies on this when it numbers its messages.
        EXPECT_EQ(kz_errmsg_ID[i], 100 + i) << "row " << i;
        // This has to be an ASSERT, since strlen on the next line would read through a null
        // pointer.
        ASSERT_NE(kz_errmsg[i], nullptr) << "row " << i;
        EXPECT_GT(strlen(kz_errmsg[i]), 0u) << "row " << i;
    }
    EXPECT_STREQ(kz_errmsg[KZE_CONNECT], "A connect sys call failed");
    EXPECT_STREQ(kz_errmsg[KZE_NO_CHANNELS], "Out of communication channels");
    // Row 99 is the last one, which makes 100 the first number without a text of its own.
    EXPECT_STREQ(kz_errmsg[99], "A registry system call failed");
}

TEST_F(ErrTest, SysmsgByNumberAndErrno)
{
    struct Case {
        int number;
        int sysErrno;
        std::string expected;
    };
    // Numbers outside 1 to 99 give "Error N" and ignore errno. Inside the table, the rows about
    // system calls add a colon and the errno text, while the others, such as KZE_BAD_ARGUMENT,
    // stay bare even when errno is set.
    const Case cases[] = {
        {0, 0, "Error 0"},
        {0, ECONNREFUSED, "Error 0"},
        {100, 0, "Error 100"},
        {101, ENOENT, "Error 101"},
        {-1, 0, "Error -1"},
        {KZE_CONNECT, ECONNREFUSED, "A connect sys call failed: " + sysText(ECONNREFUSED)},
        {KZE_CONNECT, 0, "A connect sys call failed: unknown system error 0"},
        // A number the system has no text for.
        {KZE_FILE_OP, 9999, "File operation failed: unknown system error 9999"},
        {KZE_MSG_IO, EPIPE, "Failed in sending/receiving a message: " + sysText(EPIPE)},
        {KZE_BAD_ARGUMENT, ECONNREFUSED, "Bad arguments"},
        {KZE_BAD_ARGUMENT, 0, "Bad arguments"},
        {KZE_NO_CHANNELS, EBADF, "Out of communication channels"},
    };
    for (const Case &c : cases) {
        kzerrno = c.number;
        errno = c.sysErrno;
        EXPECT_EQ(kz_sysmsg(), c.expected) << "kzerrno " << c.number << " errno " << c.sysErrno;
        // A caller can fetch the text first and still decide on errno or kzerrno afterwards.
        EXPECT_EQ(errno, c.sysErrno) << "kz_sysmsg keeps errno";
        EXPECT_EQ(kzerrno, c.number) << "kz_sysmsg keeps kzerrno";
    }
}

TEST_F(ErrTest, PerrorWithAndWithoutPrefix)
{
    struct Case {
        const char *prefix;
        std::string expected;
    };
    // Null and empty prefixes differ: null drops the separator as well, while an empty string
    // still prints ": " before the text.
    const Case cases[] = {
        {nullptr, "Bad arguments\n"},
        {"voq", "voq: Bad arguments\n"},
        {"", ": Bad arguments\n"},
    };
    for (const Case &c : cases) {
        kzerrno = KZE_BAD_ARGUMENT;
        ::testing::internal::CaptureStderr();
        kz_perror(c.prefix);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST_F(ErrTest, ErrStrReplacesFirstMThenFirstm)
{
    struct Case {
        const char *format;
        int error;
        int number;   // kzerrno for %M
        std::string expected;
    };
    // A search for %M comes first, and %m is looked for when there is none. The search does not
    // pair up percent signs, so in "100%%m" the second one starts the marker and the first stays,
    // which gives "100%" and then the text.
    const Case cases[] = {
        {"%s: %s() failed, %m.", ENOENT, 0, "%s: %s() failed, " + sysText(ENOENT) + "."},
        {"%s: %s() failed, %M.", ENOENT, KZE_BAD_ARGUMENT, "%s: %s() failed, Bad arguments."},
        // %M wins over an earlier %m; only one of them is replaced.
        {"%m then %M", ENOENT, KZE_BAD_ARGUMENT, "%m then Bad arguments"},
        {"%m and %m", EPIPE, 0, sysText(EPIPE) + " and %m"},
        {"%m", 9999, 0, "error 9999"},
        {"%m at the start", EACCES, 0, sysText(EACCES) + " at the start"},
        {"at the end %M", 0, 100, "at the end Error 100"},
        // A doubled percent sign before m is not special.
        {"100%%m", ENOENT, 0, "100%" + sysText(ENOENT)},
    };
    for (const Case &c : cases) {
        // err_str_ is not told the size of the buffer, so the caller must supply one large enough
        // for the format with its longest text.
        char buffer[512];
        kzerrno = c.number;
        // With errno at 0, a correct %m text can come from the error argument alone.
        errno = 0;
        EXPECT_EQ(std::string(err_str_(c.error, c.format, buffer)), c.expected) << c.format;
    }
}

TEST_F(ErrTest, ErrStrReturnsFormatWithoutMarkers)
{
    const char *formats[] = {"%s: %s() failed.", "", "no markers %d %s", "%%"};
    for (const char *format : formats) {
        char buffer[64];
        // Both sides are pointers, so this compares addresses: without a marker the caller gets
        // its own format back and not a copy in the buffer.
        EXPECT_EQ(err_str_(ENOENT, format, buffer), format);
        EXPECT_EQ(err_str_fmt_(ENOENT, format, buffer, sizeof(buffer)), format);
    }
}

// The printf-ready form: the substituted text has every '%' doubled, and
// "%%M" is a literal percent sign followed by M.
TEST_F(ErrTest, ErrStrFmtDoublesPercentInSubstitutedText)
{
    struct Case {
        const char *format;
        int number;   // kzerrno; 100 gives "Error 100", no percent
        std::string expected;
    };
    // Here "%%" is skipped as a pair, unlike in err_str_. In "100%%M %M" the first M belongs to a
    // literal percent sign, so the later %M is the one replaced.
    const Case cases[] = {
        {"%s: %s() failed, %m.", 0, "%s: %s() failed, " + sysText(ENOENT) + "."},
        {"x %M y", 100, "x Error 100 y"},
        {"100%%M", KZE_BAD_ARGUMENT, "100%%M"},
        {"100%%M %M", KZE_BAD_ARGUMENT, "100%%M Bad arguments"},
        {"%%m %m", 0, "%%m " + sysText(ENOENT)},
    };
    for (const Case &c : cases) {
        char buffer[256];
        kzerrno = c.number;
        EXPECT_EQ(std::string(err_str_fmt_(ENOENT, c.format, buffer, sizeof(buffer))), c.expected)
            << c.format;
    }
}

TEST_F(ErrTest, ErrStrFmtCutNeverEndsInsideAConversion)
{
    // The size includes the closing NUL, so size 8 leaves 7 characters, "No such". The ENOENT text
    // has 25 characters. With "%m %d" and size 28, text, blank and '%' would just fit in 27, but
    // the lone '%' is dropped and 26 remain. At size 30 the piece "%-1" goes the same way, and at
    // 40 the whole conversion fits.
    struct Case {
        const char *format;
        size_t size;
        std::string expected;
    };
    // strerror(ENOENT) is "No such file or directory".
    const Case cases[] = {
        {"%m", 8, "No such"},
        {"ab%m%d", 5, "abNo"},
        // Cut right after the first '%' of "%d": the conversion goes.
        {"%m %d", 28, "No such file or directory "},
        {"%m %-10ld!", 30, "No such file or directory "},
        {"%m %-10ld!", 40, "No such file or directory %-10ld!"},
        {"%m %%", 28, "No such file or directory "},
    };
    for (const Case &c : cases) {
        char buffer[64];
        ASSERT_LE(c.size, sizeof(buffer));
        EXPECT_EQ(std::string(err_str_fmt_(ENOENT, c.format, buffer, c.size)), c.expected)
            << c.format << " in " << c.size;
    }
}

// A catalogue may carry texts with percent signs; replacing %M with such a
// text and using the result as a format writes the text literally.
TEST_F(ErrTest, CatalogueTextsAndPercentSafety)
{
    if (!fileExists(kGencat))
        GTEST_SKIP() << "no gencat";
    TempDir dir;
    // Set 23 is the library's set. Message 103 is KZE_BAD_ARGUMENT and 170 is KZE_CONNECT, both
    // row plus 100, and message 2 is the pattern for numbers outside the table.
    ASSERT_NO_FATAL_FAILURE(buildCatalogue(dir,
                                           "$set 23\n"
                                           "103 Mauvais arguments\n"
                                           "170 connexion %s%n%d refusee\n"
                                           "2 Erreur %d\n"));
    // catopen replaces %N with the catalogue's name, so the name the library opens has to match
    // the qmx.cat that buildCatalogue writes.
    ScopedEnv nlspath("NLSPATH", (dir.path + "/%N.cat").c_str());
    ScopedEnv lcAll("LC_ALL", "C");

    // SetUp marked initialisation as done, so the flag is cleared to let the catalogue be opened.
    I18nInitFlag = 0;
    ASSERT_EQ(_i18n_init(1), 0);
    EXPECT_EQ(I18nRunningFlag, 1);

    kzerrno = KZE_BAD_ARGUMENT;
    EXPECT_STREQ(kz_sysmsg(), "Mauvais arguments");
    kzerrno = 100;
    EXPECT_STREQ(kz_sysmsg(), "Erreur 100");
    // A number the catalogue lacks keeps its built-in text.
    kzerrno = KZE_NO_CHANNELS;
    EXPECT_STREQ(kz_sysmsg(), "Out of communication channels");

    kzerrno = KZE_CONNECT;
    errno = ECONNREFUSED;
    std::string conn = "connexion %s%n%d refusee: " + sysText(ECONNREFUSED);
    EXPECT_EQ(std::string(kz_sysmsg()), conn);

    char buffer[512];
    // The catalogue text enters the format as "connexion %%s%%n%%d refusee", so snprintf prints
    // its percent signs and takes "fn" for the one real %s. Left undoubled, %s and %n would
    // consume arguments that were never passed.
    const char *format = err_str_fmt_(0, "%s: %M.", buffer, sizeof(buffer));
    char line[512];
    snprintf(line, sizeof(line), format, "fn");
    EXPECT_EQ(std::string(line), "fn: " + conn + ".");

    // The arrays run in parallel and end at the null default. 103 is in the catalogue and is
    // translated, 999 is not and keeps its default.
    const int numbers[] = {103, 999, 0};
    const char *defaults[] = {"Bad arguments", "default kept", nullptr};
    const char **texts = _i18n_msgArray_get(kz_catd, KZ_NL_SETN_LIB, numbers, defaults);
    ASSERT_NE(texts, nullptr);
    EXPECT_NE(texts, defaults) << "copies of the catalogue texts";
    EXPECT_STREQ(texts[0], "Mauvais arguments");
    EXPECT_STREQ(texts[1], "default kept");
    EXPECT_EQ(texts[2], nullptr);

    _i18n_end(kz_catd);
    // The descriptor is reset as well as closed, so TearDown's own call to _i18n_end gets the
    // closed value and not a stale one.
    EXPECT_EQ(kz_catd, (nl_catd)-1);
    kzerrno = KZE_BAD_ARGUMENT;
    EXPECT_STREQ(kz_sysmsg(), "Bad arguments") << "closed catalogue: built-in texts";
}

TEST_F(ErrTest, InitWithoutCatalogue)
{
    struct Case {
        const char *nlspath;   // null: unset
        int level;
        int result;
        int number;            // kzerrno after the call (when -1)
        int running;
    };
    // An unset NLSPATH counts as success with no catalogue in use. Levels 0 and 11 are refused as
    // bad arguments before the missing file matters. After a failure the running flag is still 1,
    // so it does not prove that a catalogue is open, and the texts fall back to the built-in ones.
    const Case cases[] = {
        {nullptr, 1, 0, 0, 0},
        {"/nonexistent/%N.cat", 1, -1, KZE_I18N_CATOPEN, 1},
        {"/nonexistent/%N.cat", 0, -1, KZE_BAD_ARGUMENT, 1},
        {"/nonexistent/%N.cat", 11, -1, KZE_BAD_ARGUMENT, 1},
    };
    ScopedEnv lcAll("LC_ALL", "C");
    for (const Case &c : cases) {
        ScopedEnv nlspath("NLSPATH", c.nlspath);
        I18nInitFlag = 0;
        I18nRunningFlag = 0;
        // Clearing the number first keeps one left by the previous row from passing as this row's
        // result.
        kzerrno = 0;
        EXPECT_EQ(_i18n_init(c.level), c.result) << c.level;
        if (c.result == -1) {
            EXPECT_EQ(kzerrno, c.number) << c.level;
        }
        EXPECT_EQ(I18nRunningFlag, c.running) << c.level;
        kzerrno = KZE_BAD_ARGUMENT;
        EXPECT_STREQ(kz_sysmsg(), "Bad arguments");
    }
}

// The first text fetched opens the catalogue; a failure there must not
// replace the error number that the text is about to describe.
TEST_F(ErrTest, FirstFetchKeepsErrorNumbers)
{
    ScopedEnv nlspath("NLSPATH", "/nonexistent/%N.cat");
    ScopedEnv lcAll("LC_ALL", "C");
    // This makes the kz_sysmsg call below the one that triggers initialisation, which fails
    // because the path does not exist.
    I18nInitFlag = 0;
    kzerrno = KZE_CONNECT;
    errno = ECONNREFUSED;
    EXPECT_EQ(std::string(kz_sysmsg()), "A connect sys call failed: " + sysText(ECONNREFUSED));
    EXPECT_EQ(kzerrno, KZE_CONNECT);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(I18nInitFlag, 1) << "initialisation is attempted once";
}

time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applies. A fixed 0 or 1 could move the
    // hour when it disagrees with the time zone. The year counts from 1900 and the month from 0,
    // so March 2023 is passed as 123 and 2.
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST_F(ErrTest, TimeStampKindsWithoutCatalogue)
{
    time_t when = localTime(2023, 3, 5, 7, 8, 9);
    // ctime returns a shared buffer, so its text is copied before _i18n_ctime runs. The offsets
    // below count in this string: the month starts at 4, the time at 11, the year at 20, and the
    // newline is at 24.
    const std::string c = ctime(&when);   // "Sun Mar  5 07:08:09 2023\n"
    ASSERT_EQ(c.size(), 25u);
    struct Case {
        int kind;
        std::string expected;
    };
    // Kinds 1 to 6 select a part or a numeric form. Any other value, here 0, 7 and -1, gives the
    // full ctime text with its newline.
    const Case cases[] = {
        {0, c},
        {1, c.substr(0, 24)},
        {2, c.substr(4, 20)},
        {3, c.substr(0, 19)},
        {4, c.substr(4, 12)},
        {5, "03/05/2023"},
        {6, "07:08:09"},
        {7, c},
        {-1, c},
    };
    for (const Case &k : cases)
        EXPECT_EQ(std::string(_i18n_ctime(kz_catd, k.kind, &when)), k.expected) << k.kind;
    EXPECT_EQ(std::string(_i18n_ctime(kz_catd, 2, &when)), "Mar  5 07:08:09 2023")
        << "day padded with a blank";
}

TEST_F(ErrTest, TimeStampKindsWithCatalogue)
{
    if (!fileExists(kGencat))
        GTEST_SKIP() << "no gencat";
    TempDir dir;
    // Set 35 gives kind 6 its own format; the others keep the built-in ones.
    ASSERT_NO_FATAL_FAILURE(buildCatalogue(dir, "$set 35\n7 %H.%M.%S\n"));
    ScopedEnv nlspath("NLSPATH", (dir.path + "/%N.cat").c_str());
    ScopedEnv lcAll("LC_ALL", "C");
    I18nInitFlag = 0;
    ASSERT_EQ(_i18n_init(1), 0);

    time_t when = localTime(2023, 3, 5, 7, 8, 9);
    struct Case {
        int kind;
        std::string expected;
    };
    // With a catalogue open the day is padded with a zero, "Mar 05", where the form without one
    // has a blank, "Mar  5".
    const Case cases[] = {
        {1, "Sun Mar 05 07:08:09 2023"},
        {2, "Mar 05 07:08:09 2023"},
        {3, "Sun Mar 05 07:08:09"},
        {4, "Mar 05 07:08"},
        {5, "03/05/2023"},
        {6, "07.08.09"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(std::string(_i18n_ctime(kz_catd, k.kind, &when)), k.expected) << k.kind;
}

TEST_F(ErrTest, PrintfFormatsIntoStaticBuffer)
{
    EXPECT_STREQ(_i18n_printf("%s=%d", "x", 5), "x=5");
    std::string longText(2000, 'a');
    // Longer output is cut and not refused: of 2000 characters 1023 remain, which with the closing
    // NUL make 1024 bytes.
    EXPECT_EQ(strlen(_i18n_printf("%s", longText.c_str())), 1023u);
}

}  // namespace
