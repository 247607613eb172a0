/*
 * Drives the reading of qmx.conf and the sudoers file with files written into temporary
 * directories, then compares return codes, kzerrno and the filled key tables with what each text
 * should give. Pieces such as parseLine, setStripDomains and the key table calls are tried
 * directly, while whole files go through initenv_. The results land in process-wide state:
 * genParams_, sudoParams_, stripDomains_, kzTmpDir_ and errLineNum_. A successful initenv_ is
 * remembered, so a test that wants the library's tables read again calls kzResetEnv first. The
 * fixture resets the library before and after each test, which keeps the tests independent of
 * their order.
 */
#include "lib/initenv.h"
#include "lib/osal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/err.h"
#include "testutil.h"

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeFile;

namespace {

const std::string kEssentials = "QMX_CONFDIR=/c\nQMX_SERVERDIR=/s\n";

// Each test starts with empty tables, no QMX_ variables in the environment
// and a sudoers file that does not exist.
class EnvTest : public ::testing::Test {
protected:
    // Holds qmx.conf and is handed to initenv_ as the directory argument.
    TempDir dir;
    // A directory of its own for the sudoers file, so that neither file can be picked up in place
    // of the other.
    TempDir etc;
    // Kept as members because the removal of a variable lasts only as long as its ScopedEnv
    // object, and it has to cover the whole test body.
    std::vector<std::unique_ptr<ScopedEnv>> cleanEnv;

    // The rows themselves supply the names of the variables to remove, so a row added to a table
    // is covered without a change here. Each table ends at the row whose name is null.
    void SetUp() override
    {
        kzResetLibState();
        // QMX_ENVDIR is not a row of genParams_, yet it would override the directory passed to
        // initenv_, so it is removed by name.
        cleanEnv.push_back(std::make_unique<ScopedEnv>("QMX_ENVDIR", nullptr));
        for (keyTableRow *row = genParams_; row->name; ++row)
            cleanEnv.push_back(std::make_unique<ScopedEnv>(row->name, nullptr));
        for (keyTableRow *row = sudoParams_; row->name; ++row)
            cleanEnv.push_back(std::make_unique<ScopedEnv>(row->name, nullptr));
        // Points the library away from the machine's own sudoers file, whose content would
        // otherwise leak into sudoParams_.
        kzSetSudoersPath(sudoers().c_str());
    }
    void TearDown() override { kzResetLibState(); }

    std::string sudoers() const { return etc.file("qmx.sudoers"); }
    void writeConf(const std::string &text) { writeFile(dir.file("qmx.conf"), text); }
    // Returns the row's own pointer, not a copy, so fetch it again after each reading or reset.
    const char *gp(int row) const { return genParams_[row].value; }
};

// Makes an unset row and an empty one differ in comparisons and in failure messages: null gives
// (unset), the empty text gives a pair of quotes. It also turns a pointer comparison into one of
// contents.
std::string str(const char *s)
{
    return s ? std::string("\"") + s + "\"" : "(unset)";
}

// The GP_ constants are used as plain indexes into genParams_, so a row inserted or moved without
// its constant would make callers read another key's value.
TEST_F(EnvTest, RowsSitAtTheirPositions)
{
    // The size is fixed by GP_NROWS: a name too many does not compile, and a name too few leaves a
    // null that fails the comparison.
    const char *names[GP_NROWS] = {
        "QMX_CONFDIR", "QMX_SERVERDIR", "QMX_VOQ_DEBUG", "QMX_DOK_DEBUG", "QMX_STRIP_DOMAIN",
        "QMX_VOQ_PORT", "QMX_DOK_PORT", "QMX_LOG_MASK", "QMX_SERVER_HOSTS", "QMX_AFS_CELLNAME",
        "QMX_KRB_SERVICE", "QMX_KRB_SRVTAB_FILE", "QMX_AUTH", "QMX_USE_HOSTEQUIV", "QMX_ID_PORT",
        "QMX_DCE_KEYFILE", "QMX_DCE_PRINCIPAL", "QMX_DOK_TIMEOUT", "QMX_API_CONNTIMEOUT",
        "QMX_API_RECVTIMEOUT", "QMX_AM_OPTIONS", "QMX_TMPDIR", "QMX_LOGDIR", "QMX_SERVICE_NAME",
        "QMX_DB_HOST", "QMX_EVENT_RECEIVER", "QMX_EVENT_PROGRAM", "QMX_SECUREDIR", "QMX_DHCP_ENV",
        "QMX_PASSWORD_KEY_FILE",
    };
    for (int i = 0; i < GP_NROWS; ++i)
        EXPECT_STREQ(genParams_[i].name, names[i]) << i;
    // The closing row must come straight after the last key, since loops over the table stop at
    // the first null name.
    EXPECT_EQ(genParams_[GP_NROWS].name, nullptr);
    EXPECT_EQ(GP_NROWS, 30);
    // Seven sudoers keys sit in rows 0 to 6; the sudoers tests below address rows 0 and 6 by
    // number.
    EXPECT_EQ(sudoParams_[7].name, nullptr);
}

// ---------------------------------------------------------------------------
// One line.

TEST_F(EnvTest, ParseLine)
{
    // Blanks are allowed before the key but not around the equals sign, and an unquoted value must
    // be a single word. In quotes a run of blanks shrinks to one, so four blanks between h1 and h2
    // come out as one. The length limit can be traced in the cases: A= with 509 characters makes a
    // word of 511 and passes, with 510 it makes 512 and fails; a quoted value of 300 + 1 + 210 =
    // 511 passes, and one character more fails.
    struct Case {
        std::string line;
        int rc;
        const char *key;     // checked on success, with the value
        std::string value;
        int err;             // checked on failure
    } cases[] = {
        {"QMX_CONFDIR=/etc/qmx", 0, "QMX_CONFDIR", "/etc/qmx", 0},
        {"  QMX_CONFDIR=/etc/qmx", 0, "QMX_CONFDIR", "/etc/qmx", 0},
        {"QMX_CONFDIR = /etc/qmx", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"QMX_CONFDIR =/etc/qmx", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"QMX_CONFDIR= /etc/qmx", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"QMX_CONFDIR=\t/etc/qmx", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"QMX_CONFDIR=/a /b", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"QMX_CONFDIR", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"HOSTS=\"h1    h2\"", 0, "HOSTS", "h1 h2", 0},
        {"HOSTS=\"h1 h2", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"HOSTS=\"h1\" \"h2\"", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"HOSTS=\"h1\" \"h2", -1, nullptr, "", KZE_CONF_SYNTAX},
        {"HOSTS=\"\"", 0, "HOSTS", "", 0},
        {"HOSTS=\"a # b\"", 0, "HOSTS", "a # b", 0},
        {"QMX_TMPDIR=", 0, "QMX_TMPDIR", "", 0},
        {"A=x=y", 0, "A", "x=y", 0},
        {"=v", 0, "", "v", 0},
        // The first word holds at most 511 characters, a value as many.
        {"A=" + std::string(509, 'v'), 0, "A", std::string(509, 'v'), 0},
        {"A=" + std::string(510, 'v'), -1, nullptr, "", KZE_CONF_SYNTAX},
        {"A=\"" + std::string(300, 'x') + " " + std::string(210, 'y') + "\"", 0, "A",
         std::string(300, 'x') + " " + std::string(210, 'y'), 0},
        {"A=\"" + std::string(300, 'x') + " " + std::string(211, 'y') + "\"", -1, nullptr, "",
         KZE_CONF_SYNTAX},
        {"A=\"" + std::string(3000, 'x') + "\"", -1, nullptr, "", KZE_CONF_SYNTAX},
    };
    for (auto &c : cases) {
        // parseLine takes a writable buffer, so it works on a copy and c.line stays whole for the
        // label.
        std::string line = c.line;
        char *key = nullptr;
        char *value = nullptr;
        // Cleared for each case, or the error of an earlier case could pass for this one's.
        kzerrno = 0;
        int rc = parseLine(line.data(), &key, &value);
        // Some lines run to thousands of characters, so the failure label is cut to the first 40.
        std::string shown = c.line.substr(0, 40);
        // Stops on a mismatch, because the comparisons below would otherwise use a null key or
        // value.
        ASSERT_EQ(rc, c.rc) << shown;
        if (rc == 0) {
            EXPECT_STREQ(key, c.key) << shown;
            EXPECT_EQ(std::string(value), c.value) << shown;
        } else {
            EXPECT_EQ(kzerrno, c.err) << shown;
        }
    }
}

// ---------------------------------------------------------------------------
// Whole files through initenv_.

TEST_F(EnvTest, QmxConfFiles)
{
    // One row to look at after the reading. Rows that a case does not list are not checked.
    struct Expect {
        int row;
        const char *value;   // null: unset
    };
    struct Case {
        const char *name;
        std::string conf;
        int rc;
        int err;
        int errLine;
        // Checked after failures too, since a malformed line does not undo the good lines around
        // it.
        std::vector<Expect> rows;
    } cases[] = {
        {"good lines", kEssentials + "QMX_LOGDIR=/var/log/qmx\n", 0, 0, 0,
         {{GP_QMX_CONFDIR, "/c"}, {GP_QMX_SERVERDIR, "/s"}, {GP_QMX_LOGDIR, "/var/log/qmx"},
          {GP_QMX_AUTH, nullptr}}},
        {"blanks around =", kEssentials + "QMX_LOGDIR = /l\n", -1, KZE_CONF_SYNTAX, 3,
         {{GP_QMX_CONFDIR, "/c"}, {GP_QMX_LOGDIR, nullptr}}},
        {"blank after =", kEssentials + "QMX_LOGDIR= /l\n", -1, KZE_CONF_SYNTAX, 3,
         {{GP_QMX_LOGDIR, nullptr}}},
        {"second word", kEssentials + "QMX_LOGDIR=/l /m\n", -1, KZE_CONF_SYNTAX, 3,
         {{GP_QMX_LOGDIR, nullptr}}},
        {"quoted value joins blanks", kEssentials + "QMX_SERVER_HOSTS=\"h1    h2\"\n", 0, 0, 0,
         {{GP_QMX_SERVER_HOSTS, "h1 h2"}}},
        {"missing closing quote", kEssentials + "QMX_SERVER_HOSTS=\"h1 h2\n", -1, KZE_CONF_SYNTAX, 3,
         {{GP_QMX_SERVER_HOSTS, nullptr}}},
        {"quote inside server hosts becomes a blank", kEssentials + "QMX_SERVER_HOSTS=h1\"h2\n", 0, 0,
         0, {{GP_QMX_SERVER_HOSTS, "h1 h2"}}},
        {"empty value is set", kEssentials + "QMX_TMPDIR=\n", 0, 0, 0, {{GP_QMX_TMPDIR, ""}}},
        {"hash inside quotes", kEssentials + "QMX_LOG_MASK=\"LOG_DEBUG # x\"\n", 0, 0, 0,
         {{GP_QMX_LOG_MASK, "LOG_DEBUG # x"}}},
        {"hash outside quotes", kEssentials + "QMX_LOG_MASK=LOG_ERR # the mask\n", 0, 0, 0,
         {{GP_QMX_LOG_MASK, "LOG_ERR"}}},
        {"last line of a key wins", kEssentials + "QMX_LOGDIR=/a\nQMX_LOGDIR=/b\n", 0, 0, 0,
         {{GP_QMX_LOGDIR, "/b"}}},
        {"unknown keys ignored", "FOO=bar\n" + kEssentials + "QMX_STARTUP_USERS=x\n", 0, 0, 0,
         {{GP_QMX_CONFDIR, "/c"}}},
        {"one malformed line among good ones",
         "QMX_CONFDIR=/c\n# comment\n\nQMX_LOGDIR=/l \\\n  \nBAD LINE\nQMX_SERVERDIR=/s\nBAD2\n", -1,
         KZE_CONF_SYNTAX, 6,
         {{GP_QMX_CONFDIR, "/c"}, {GP_QMX_LOGDIR, "/l"}, {GP_QMX_SERVERDIR, "/s"}}},
        {"malformed last line without newline", kEssentials + "QMX_AUTH=x\nBAD", -1, KZE_CONF_SYNTAX,
         4, {{GP_QMX_AUTH, "x"}}},
        {"key too long", kEssentials + "QMX_AUTH=" + std::string(600, 'a') + "\n", -1,
         KZE_CONF_SYNTAX, 3, {{GP_QMX_AUTH, nullptr}}},
        {"defaults filled", kEssentials, 0, 0, 0,
         {{GP_QMX_KRB_SERVICE, "qmxd"}, {GP_QMX_KRB_SRVTAB_FILE, "/etc/krb-srvtab"},
          {GP_QMX_TMPDIR, nullptr}, {GP_QMX_STRIP_DOMAIN, nullptr}}},
        {"defaults not over the file", kEssentials + "QMX_KRB_SERVICE=k\nQMX_KRB_SRVTAB_FILE=\n", 0, 0,
         0, {{GP_QMX_KRB_SERVICE, "k"}, {GP_QMX_KRB_SRVTAB_FILE, ""}}},
        {"no server dir", "QMX_CONFDIR=/c\n", -1, KZE_BAD_ENV, 0, {{GP_QMX_CONFDIR, "/c"}}},
        {"no conf dir", "QMX_SERVERDIR=/s\n", -1, KZE_BAD_ENV, 0, {{GP_QMX_SERVERDIR, "/s"}}},
        {"empty file", "", -1, KZE_BAD_ENV, 0, {}},
        {"domain too long", kEssentials + "QMX_STRIP_DOMAIN=a:" + std::string(128, 'd') + "\n", -1,
         KZE_CONF_SYNTAX, 0, {}},
    };
    for (const auto &c : cases) {
        // Without this, a case that follows a successful one would be answered from the tables
        // already filled.
        kzResetEnv();
        writeConf(c.conf);
        kzerrno = 0;
        int rc = initenv_(nullptr, dir.path.c_str());
        EXPECT_EQ(rc, c.rc) << c.name;
        // kzerrno is compared only on failure: the sudoers file is absent in this fixture, and a
        // successful initenv_ may leave that error behind.
        if (rc < 0) {
            EXPECT_EQ(kzerrno, c.err) << c.name;
        }
        // Compared on success as well, so a number left by an earlier failing case would show up
        // here.
        EXPECT_EQ(errLineNum_, c.errLine) << c.name;
        for (const auto &want : c.rows)
            EXPECT_EQ(str(gp(want.row)), str(want.value)) << c.name << ": " << genParams_[want.row].name;
    }
}

// With no key in the file the directory is /tmp, although the row itself stays unset; code that
// wants the directory in force reads kzTmpDir_, not the row.
TEST_F(EnvTest, TmpDirFollowsTheKey)
{
    writeConf(kEssentials);
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_STREQ(kzTmpDir_, "/tmp");

    // The first reading succeeded, so the tables must be emptied before the rewritten file can
    // take effect.
    kzResetEnv();
    writeConf(kEssentials + "QMX_TMPDIR=/var/tmp\n");
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_STREQ(kzTmpDir_, "/var/tmp");
}

// The packed form is a length byte before each domain and a zero byte after the last. Empty parts
// between colons are dropped: a.com::b.org: becomes 5, a.com, 5, b.org, 0, which is 13 bytes.
TEST_F(EnvTest, StripDomainsArePacked)
{
    struct Case {
        const char *list;
        // The literals are split after the length byte because the letters a and b are hexadecimal
        // digits and would be taken into the escape. The counts 12 and 2 leave out the final zero,
        // which is appended separately.
        std::string packed;   // with the final zero byte
    } cases[] = {
        {"a.com::b.org:", std::string("\x05" "a.com" "\x05" "b.org", 12) + '\0'},
        {"x", std::string("\x01x", 2) + '\0'},
        {":::", std::string(1, '\0')},
        {"", std::string(1, '\0')},
    };
    for (const auto &c : cases) {
        // Here 1 means success and 0 failure, unlike initenv_ with its 0 and -1.
        ASSERT_EQ(setStripDomains(c.list), 1) << c.list;
        ASSERT_NE(stripDomains_, nullptr);
        // The size includes the closing zero, so the end mark is checked too. A list of nothing
        // but colons still yields a buffer, holding just that zero.
        EXPECT_EQ(std::string(stripDomains_, c.packed.size()), c.packed) << c.list;
    }

    // 127 is the greatest length that a signed char can hold, and so the longest domain accepted.
    // The text then fills bytes 1 to 127 and the end mark sits at 128.
    std::string longest(127, 'd');
    ASSERT_EQ(setStripDomains(longest.c_str()), 1);
    EXPECT_EQ(stripDomains_[0], 127);
    EXPECT_EQ(std::string(stripDomains_ + 1, 127), longest);
    EXPECT_EQ(stripDomains_[128], 0);

    // The first domain is fine and the second is one character too long. The whole list is
    // refused, and the one stored before it is gone as well.
    std::string tooLong = "a:" + std::string(128, 'd');
    kzerrno = 0;
    EXPECT_EQ(setStripDomains(tooLong.c_str()), 0);
    EXPECT_EQ(kzerrno, KZE_CONF_SYNTAX);
    EXPECT_EQ(stripDomains_, nullptr);

    // A null list is not an error; it means that there are no domains, and leaves a null pointer
    // instead of an empty packed list.
    EXPECT_EQ(setStripDomains(nullptr), 1);
    EXPECT_EQ(stripDomains_, nullptr);

    // Through the file.
    writeConf(kEssentials + "QMX_STRIP_DOMAIN=a.com::b.org:\n");
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    ASSERT_NE(stripDomains_, nullptr);
    EXPECT_EQ(std::string(stripDomains_, 13), cases[0].packed);
}

// Covers three cases: a variable over a key given twice in the file, an empty variable, and a
// variable for a key that the file lacks.
TEST_F(EnvTest, EnvironmentBeatsTheFile)
{
    writeConf(kEssentials + "QMX_LOGDIR=/a\nQMX_LOGDIR=/b\nQMX_AUTH=file\n");
    ScopedEnv logDir("QMX_LOGDIR", "/env");
    // An empty variable still counts as set, so it replaces the file's value with the empty text.
    ScopedEnv auth("QMX_AUTH", "");
    ScopedEnv port("QMX_VOQ_PORT", "7000");
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_STREQ(gp(GP_QMX_LOGDIR), "/env");
    EXPECT_STREQ(gp(GP_QMX_AUTH), "");
    EXPECT_STREQ(gp(GP_QMX_VOQ_PORT), "7000");
}

// The essential keys are looked for after the environment has been applied. The same empty file
// without these variables fails with KZE_BAD_ENV.
TEST_F(EnvTest, EnvironmentSuppliesTheEssentials)
{
    writeConf("");
    ScopedEnv confDir("QMX_CONFDIR", "/envc");
    ScopedEnv serverDir("QMX_SERVERDIR", "/envs");
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_STREQ(gp(GP_QMX_CONFDIR), "/envc");
    EXPECT_STREQ(gp(GP_QMX_SERVERDIR), "/envs");
}

// Both files are complete, so either reading would succeed; the value of QMX_CONFDIR tells which
// one was used.
TEST_F(EnvTest, EnvDirVariableBeatsTheArgument)
{
    TempDir other;
    writeConf("QMX_CONFDIR=/from-argument\nQMX_SERVERDIR=/s\n");
    writeFile(other.file("qmx.conf"), "QMX_CONFDIR=/from-env\nQMX_SERVERDIR=/s\n");
    ScopedEnv envDir("QMX_ENVDIR", other.path.c_str());
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_STREQ(gp(GP_QMX_CONFDIR), "/from-env");
}

TEST_F(EnvTest, MissingQmxConf)
{
    kzerrno = 0;
    EXPECT_EQ(initenv_(nullptr, dir.path.c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ENV_FILE);

    keyTableRow table[] = {{"QMX_CONFDIR", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(kz_readconfenv(table, dir.file("nowhere").c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ENV_FILE);
}

// QMX_LOGDIR stands in both the library's table and the caller's, and both receive it. The
// environment overrides the file for the caller's rows too, and a key found nowhere stays null.
TEST_F(EnvTest, CallersTableIsReadInTheSamePass)
{
    writeConf(kEssentials + "VOQ_OWN=1\nQMX_LOGDIR=/l\nVOQ_ENV=file\n");
    ScopedEnv own("VOQ_ENV", "env");
    keyTableRow table[] = {
        {"QMX_LOGDIR", nullptr}, {"VOQ_OWN", nullptr}, {"VOQ_ENV", nullptr},
        {"VOQ_NONE", nullptr},   {nullptr, nullptr},
    };
    ASSERT_EQ(initenv_(table, dir.path.c_str()), 0);
    EXPECT_STREQ(table[0].value, "/l");
    EXPECT_STREQ(gp(GP_QMX_LOGDIR), "/l");
    EXPECT_STREQ(table[1].value, "1");
    EXPECT_STREQ(table[2].value, "env");
    EXPECT_EQ(table[3].value, nullptr);
    // The values in a caller's table belong to the caller, who frees them. Setting them to null
    // makes the table fit for another reading.
    for (keyTableRow *row = table; row->name; ++row) {
        free(row->value);
        row->value = nullptr;
    }
}

TEST_F(EnvTest, LaterCallsReadOnlyTheCallersTable)
{
    writeConf(kEssentials);
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);

    // The library's tables are not read again, even from a broken file.
    writeConf("QMX_CONFDIR=/new\nBROKEN LINE\n");
    EXPECT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_STREQ(gp(GP_QMX_CONFDIR), "/c");

    keyTableRow table[] = {{"QMX_CONFDIR", nullptr}, {"OWN", nullptr}, {nullptr, nullptr}};
    kzerrno = 0;
    // Passing a table forces a reading of the file. The broken line makes the call fail, but the
    // good line before it has already been stored in the caller's row, while the library's own row
    // keeps its old value.
    EXPECT_EQ(initenv_(table, dir.path.c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_CONF_SYNTAX);
    EXPECT_STREQ(table[0].value, "/new");
    EXPECT_STREQ(gp(GP_QMX_CONFDIR), "/c");

    // A table is filled only while all its rows are unset.
    writeConf("QMX_CONFDIR=/newer\n");
    EXPECT_EQ(initenv_(table, dir.path.c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    EXPECT_STREQ(table[0].value, "/new");

    free(table[0].value);
    table[0].value = nullptr;
    ScopedEnv own("OWN", "o");
    // This file has no QMX_SERVERDIR and the call still succeeds, as the library's tables from the
    // first reading already hold it.
    EXPECT_EQ(initenv_(table, dir.path.c_str()), 0);
    EXPECT_STREQ(table[0].value, "/newer");
    EXPECT_STREQ(table[1].value, "o");
    free(table[0].value);
    free(table[1].value);
}

TEST_F(EnvTest, FailedFirstReadingIsRetried)
{
    // Missing QMX_SERVERDIR: a second call must not pass on the strength
    // of the first one.
    writeConf("QMX_CONFDIR=/c\n");
    EXPECT_EQ(initenv_(nullptr, dir.path.c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ENV);
    EXPECT_EQ(initenv_(nullptr, dir.path.c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ENV);

    // Once the file is mended the retry reads it afresh.
    writeConf("QMX_CONFDIR=/c2\nQMX_SERVERDIR=/s\n");
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_STREQ(gp(GP_QMX_CONFDIR), "/c2");
    EXPECT_STREQ(gp(GP_QMX_SERVERDIR), "/s");
}

// As long as no reading has succeeded, a retry starts from empty tables, the caller's included. So
// the row holding 1 does not bring KZE_BAD_ARGUMENT here, as it would after a success, and is
// filled with 2 instead. The stripped domains of the failed attempt vanish too.
TEST_F(EnvTest, RetryAfterMalformedFileRefillsTheCallersTable)
{
    keyTableRow table[] = {{"OWN", nullptr}, {nullptr, nullptr}};
    writeConf(kEssentials + "OWN=1\nQMX_STRIP_DOMAIN=a.com\nBAD\n");
    EXPECT_EQ(initenv_(table, dir.path.c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_CONF_SYNTAX);
    EXPECT_STREQ(table[0].value, "1");
    EXPECT_STREQ(gp(GP_QMX_STRIP_DOMAIN), "a.com");

    writeConf(kEssentials + "OWN=2\n");
    ASSERT_EQ(initenv_(table, dir.path.c_str()), 0);
    EXPECT_STREQ(table[0].value, "2");
    EXPECT_EQ(gp(GP_QMX_STRIP_DOMAIN), nullptr);
    EXPECT_EQ(stripDomains_, nullptr);
    free(table[0].value);
}

TEST_F(EnvTest, MissingConfIsRetriedToo)
{
    EXPECT_EQ(initenv_(nullptr, dir.path.c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ENV_FILE);
    writeConf(kEssentials);
    EXPECT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_STREQ(gp(GP_QMX_CONFDIR), "/c");
}

// ---------------------------------------------------------------------------
// The sudoers file.

TEST_F(EnvTest, SudoersFileModes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user to own and chown the file";
    // The file must belong to uid 0 and grant nothing to group or others: 0640 leaves 040 and 0601
    // leaves 001, so both are refused, while 0400 passes.
    struct Case {
        const char *name;
        bool present;
        int mode;
        uid_t owner;
        int err;               // of readconfenv_, 0 when read
    } cases[] = {
        {"0600 root", true, 0600, 0, 0},
        {"0400 root", true, 0400, 0, 0},
        {"0640 root", true, 0640, 0, KZE_SUDOERS_MODE},
        {"0604 root", true, 0604, 0, KZE_SUDOERS_MODE},
        {"0601 root", true, 0601, 0, KZE_SUDOERS_MODE},
        {"0600 other owner", true, 0600, 1, KZE_SUDOERS_MODE},
        {"missing", false, 0, 0, KZE_NO_SUDOERS},
    };
    for (const auto &c : cases) {
        // Removes the file of the previous case, so that the missing case really finds none.
        unlink(sudoers().c_str());
        if (c.present) {
            writeFile(sudoers(), "QMX_STARTUP_USERS=\"root admin\"\nQMX_LOAD_PLUGINS=y\nQMX_CONFDIR=/x\n",
                      c.mode);
            ASSERT_EQ(chown(sudoers().c_str(), c.owner, 0), 0);
            // Sets the mode explicitly, since the umask can take bits away when a file is created.
            ASSERT_EQ(chmod(sudoers().c_str(), c.mode), 0);
        }

        // readconfenv_ refuses a table that already holds values, so the rows of the previous case
        // have to go first.
        kzResetEnv();
        kzerrno = 0;
        EXPECT_EQ(readconfenv_(sudoParams_, nullptr, sudoers().c_str()), c.err ? -1 : 0) << c.name;
        EXPECT_EQ(kzerrno, c.err) << c.name;

        // initenv_ goes on without the refused file.
        kzResetEnv();
        writeConf(kEssentials);
        EXPECT_EQ(initenv_(nullptr, dir.path.c_str()), 0) << c.name;
        EXPECT_EQ(str(sudoParams_[0].value), str(c.err ? nullptr : "root admin")) << c.name;
        EXPECT_EQ(str(sudoParams_[6].value), str(c.err ? nullptr : "y")) << c.name;
        // The sudoers file also names QMX_CONFDIR, with the value /x. It must not reach the
        // general table.
        EXPECT_STREQ(gp(GP_QMX_CONFDIR), "/c") << c.name;
    }
}

// Both other sources offer the key here, and neither may fill the row; otherwise a user could name
// himself through a variable.
TEST_F(EnvTest, SudoersKeysComeOnlyFromTheSudoersFile)
{
    writeConf(kEssentials + "QMX_STARTUP_USERS=conf\n");
    ScopedEnv users("QMX_STARTUP_USERS", "env");
    ASSERT_EQ(initenv_(nullptr, dir.path.c_str()), 0);
    EXPECT_EQ(sudoParams_[0].value, nullptr);
}

// ---------------------------------------------------------------------------
// The key tables themselves.

TEST_F(EnvTest, KeyTableOperations)
{
    // The name A stands in two rows on purpose, to show that a lookup does not end the work at the
    // first match.
    keyTableRow table[] = {{"A", nullptr}, {"B", nullptr}, {"A", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(isKnownKey("A", table), 1);
    EXPECT_EQ(isKnownKey("C", table), 0);
    EXPECT_EQ(isKnownKey("A", nullptr), 0);

    // Every row of the name is set; a null value is stored as the empty text.
    EXPECT_EQ(setKeyValue("A", "x", table), 1);
    EXPECT_STREQ(table[0].value, "x");
    EXPECT_STREQ(table[2].value, "x");
    EXPECT_EQ(table[1].value, nullptr);
    EXPECT_EQ(setKeyValue("A", nullptr, table), 1);
    EXPECT_STREQ(table[0].value, "");
    EXPECT_STREQ(table[2].value, "");

    // A table is refused once any row holds a value.
    kzerrno = 0;
    // The directory holds no qmx.conf, which by itself would give KZE_BAD_ENV_FILE. Getting
    // KZE_BAD_ARGUMENT shows that the table is checked before the file. The empty text stored
    // above counts as a value.
    EXPECT_EQ(readconfenv_(nullptr, table, dir.path.c_str()), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    for (keyTableRow *row = table; row->name; ++row)
        free(row->value);

    // With integer rows the first match wins, so X gives 3 and not 5. An unknown name gives 0,
    // which a caller cannot tell from a stored zero.
    keyTableIntRow ints[] = {{"X", 3}, {"Y", 4}, {"X", 5}, {nullptr, 0}};
    EXPECT_EQ(keyTableValue("X", ints), 3);
    EXPECT_EQ(keyTableValue("Y", ints), 4);
    EXPECT_EQ(keyTableValue("Z", ints), 0);
}

// Each table gets its own copy of the value, which is why both A rows are freed separately below.
// The later A line replaces the earlier one in both.
TEST_F(EnvTest, ReadconfenvFillsTwoTablesInOnePass)
{
    writeConf("A=1\nB=2\nA=3\n");
    keyTableRow first[] = {{"A", nullptr}, {nullptr, nullptr}};
    keyTableRow second[] = {{"A", nullptr}, {"B", nullptr}, {nullptr, nullptr}};
    ASSERT_EQ(readconfenv_(first, second, dir.path.c_str()), 0);
    EXPECT_STREQ(first[0].value, "3");
    EXPECT_STREQ(second[0].value, "3");
    EXPECT_STREQ(second[1].value, "2");
    EXPECT_EQ(errLineNum_, 0);
    free(first[0].value);
    free(second[0].value);
    free(second[1].value);
}

}  // namespace
