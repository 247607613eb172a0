// Password cipher: DES against the standard's known answers, the padding
// and text form, keys from a ByKey_ call, the key file and the compiled
// default, refused texts; and readPassword over a pseudo-terminal.
#include "lib/cipher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "support/testutil.h"

namespace {

using testutil::LogCapture;
using testutil::ScopedEnv;

// Two digits make one byte, so the 16 digits of a table entry give the 8 bytes of a key or a
// block. The bound i + 1 leaves out an odd last digit, which would otherwise become a byte of its
// own.
std::vector<unsigned char> fromHex(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes upper case, as the tables do, so results compare as plain strings. The bytes must be
// unsigned: a negative value would print as more than the two digits that fit in buf beside the
// terminator.
std::string toHex(const unsigned char *bytes, size_t n)
{
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

// A result of the cipher as a string, "<null>" for none; frees it.
std::string take(char *text)
{
    // A std::string cannot be built from a null pointer, so a refusal becomes a word that tests
    // can compare. No cipher text equals it, since '<' lies past '0', the last character of the
    // text form.
    if (!text)
        return "<null>";
    std::string out = text;
    free(text);
    return out;
}

// ---------------------------------------------------------------------------
// DES.

TEST(Des, KnownAnswers)
{
    // The first and last rows show the parity rule: 13 and 12, 34 and 35, 57 and 56 differ in the
    // lowest bit alone, and so on through the 8 bytes, so both keys turn 0123456789ABCDEF into the
    // same 85E813540F0AB405.
    struct Case {
        const char *key;
        const char *plain;
        const char *cipher;
    } cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
        {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
        {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
        {"1111111111111111", "1111111111111111", "F40379AB9E0EC533"},
        {"0123456789ABCDEF", "1111111111111111", "17668DFC7292532D"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
        // Parity bits (the last of each byte) take no part.
        {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
        {"123556789ABCDEF0", "0123456789ABCDEF", "85E813540F0AB405"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.plain);
        std::vector<unsigned char> key = fromHex(c.key), plain = fromHex(c.plain);
        unsigned char out[8];
        desKeySchedule schedule;
        desKeySetup(key.data(), 0, &schedule);
        desBlock(&schedule, plain.data(), out);
        EXPECT_EQ(toHex(out, 8), c.cipher);
        // A second argument of 1 builds the schedule for decryption. desBlock itself has no
        // direction; it follows the schedule it is given, so the two setups must not be swapped.
        desKeySetup(key.data(), 1, &schedule);
        // Input and output are the same array here, so this also checks that desBlock can work in
        // place.
        desBlock(&schedule, out, out);
        EXPECT_EQ(toHex(out, 8), c.plain);
    }
}

// ---------------------------------------------------------------------------
// Texts.  qmx.conf is the fixture's, so that no setting of the machine
// takes part.

class CipherTest : public ::testing::Test {
protected:
    testutil::TempDir dir;
    std::unique_ptr<ScopedEnv> envDir, envKey;

    void SetUp() override
    {
        // The reset has to come before the settings below: KeyFileSetting sets the sudoers path
        // again after its own reset for the same reason.
        kzResetLibState();
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        kz_openlog("cipher_test", nullptr, 1, "LOG_DEBUG3");
        kzSetSudoersPath(dir.file("qmx.sudoers").c_str());
        envDir = std::make_unique<ScopedEnv>("QMX_ENVDIR", dir.path.c_str());
        // A key file named in the machine's environment would take the place of the compiled key,
        // as KeyFileFromTheEnvironment shows, and the expected default texts would no longer
        // match.
        envKey = std::make_unique<ScopedEnv>("QMX_PASSWORD_KEY_FILE", nullptr);
        writeConf("");
    }
    void TearDown() override { kzResetLibState(); }

    // The two directory lines are written every time, so a test that adds a setting keeps the
    // fixture's directories. 'extra' is appended as it stands and must bring its own line end.
    void writeConf(const std::string &extra)
    {
        testutil::writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path +
                                                      "\n" + extra);
    }
};

// The texts of "secret" and "" under the compiled default key, and of
// "secret" and "1234567" under the key "k3y!7Zq#", worked out with
// another DES of the same standard: DES-ECB of the padded blocks, each
// byte written low nibble first.
const char kSecretDefault[] = "+\"%.///$/0(!0./+";
// An empty password still has a text of 16 characters: padding fills one whole block of 8 bytes,
// and each byte takes two characters. The empty text itself is refused by decryptPassQMX.
const char kEmptyDefault[] = "%*\"#\"*$'(+)*+.(!";
// Exactly 8 characters, so the same string serves as a full ByKey_ key and, written without a line
// end, as the content of an accepted key file.
const char kOwnKey[] = "k3y!7Zq#";
const char kSecretOwnKey[] = ")!+'\"\".#0((#/0++";
const char k1234567OwnKey[] = "$.-#(//'&$+()/)%";
// "12345678" under the key "ab" filled up with zero bytes: two blocks.
const char k12345678KeyAb[] = ",,(',,-(.%.%+*.,)$!,!+.-)*.#0!$-";

TEST_F(CipherTest, LengthsAndTextForm)
{
    // The length is 16 * (n / 8 + 1) for n characters, because padding adds at least one byte.
    // With 7 characters 7 / 8 is 0 and the text has 16; with 8 the padding needs a second block,
    // so 32; with 16 a third, so 48.
    struct Case {
        std::string text;
        size_t length;
    } cases[] = {
        {"", 16}, {"1", 16}, {"1234567", 16}, {"12345678", 32}, {"123456789012345", 32}, {"1234567890123456", 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string cipher = take(encryptPassQMX(c.text.c_str()));
        ASSERT_EQ(cipher.size(), c.length);
        // The text form has 16 characters, one for each value of a half byte: '!' (0x21) up to '0'
        // (0x30).
        for (char ch : cipher)
            EXPECT_TRUE(ch >= '!' && ch <= '0') << ch;
        EXPECT_EQ(take(decryptPassQMX(cipher.c_str())), c.text);
    }
}

TEST_F(CipherTest, RoundTripsUnderTheDefaultKey)
{
    // The 95 characters from 33 to 127 are the range encryptPassQMX is tested to accept; 32 and
    // 128 are refused in RefusedTexts. At 95 characters the text also spans 12 blocks, so the loop
    // over blocks is exercised.
    std::string printable;
    for (int c = 33; c <= 127; ++c)
        printable += static_cast<char>(c);
    // The fixed texts catch what the round trips below cannot: a mistake made alike in both
    // directions would still give back the password, but it would not produce these characters.
    EXPECT_EQ(take(encryptPassQMX("secret")), kSecretDefault);
    EXPECT_EQ(take(encryptPassQMX("")), kEmptyDefault);
    for (const std::string &text : {std::string(""), std::string("a"), std::string("p@ss\"w0rd\\"), printable}) {
        SCOPED_TRACE(text);
        // The inner std::string is a temporary that lives until the end of the whole expression,
        // so its c_str() stays valid while decryptPassQMX reads it.
        EXPECT_EQ(take(decryptPassQMX(take(encryptPassQMX(text.c_str())).c_str())), text);
    }
    EXPECT_EQ(take(decryptPassQMX(kSecretDefault)), "secret");
}

// The key is state of the process, so these checks depend on their order: each one starts with the
// key that the last ByKey_ call left behind.
TEST_F(CipherTest, ByKeyReplacesTheKeyForGood)
{
    EXPECT_EQ(take(encryptByKey_(kOwnKey, "secret")), kSecretOwnKey);
    EXPECT_EQ(take(encryptPassQMX("secret")), kSecretOwnKey) << "the plain call uses the new key";
    EXPECT_EQ(take(decryptPassQMX(kSecretOwnKey)), "secret");
    EXPECT_EQ(take(encryptByKey_(nullptr, "1234567")), k1234567OwnKey) << "a null key keeps the key";
    EXPECT_EQ(take(encryptByKey_("k3y!7Zq#and more", "secret")), kSecretOwnKey) << "8 bytes of a longer key";
    // The old text may now be refused or may decrypt to other bytes, depending on whether the
    // padding happens to look right. Both outcomes are accepted; only the old password is not.
    EXPECT_NE(take(decryptPassQMX(kSecretDefault)), "secret");

    EXPECT_EQ(take(encryptByKey_("ab", "12345678")), k12345678KeyAb) << "a short key is filled with zero bytes";
    // The line before left "ab" as the key. If decryptByKey_ used its key for this one call and
    // did not store it, the plain call that follows would still work with "ab" and fail.
    EXPECT_EQ(take(decryptByKey_(kOwnKey, kSecretOwnKey)), "secret");
    EXPECT_EQ(take(decryptPassQMX(kSecretOwnKey)), "secret") << "decryptByKey_ set the key too";
}

TEST_F(CipherTest, RefusedTexts)
{
    std::string valid = kSecretDefault;
    std::string badChar = valid;
    // The length stays 16 in this text and the two after it, so the character check alone can
    // refuse them.
    badChar[5] = '1';   // one past "0"
    std::string blankChar = valid;
    blankChar[0] = ' ';
    std::string highChar = valid;
    // 0xA1 is '!' with the top bit set. A decoder that dropped that bit, or compared without care
    // for the sign of char, could take it for a valid character.
    highChar[15] = static_cast<char>(0xA1);
    // The text pointers of three cases point into badChar, blankChar and highChar, so those
    // strings must stay alive and unchanged while the table is in use.
    struct Case {
        const char *name;
        const char *text;
        bool encrypt;
    } cases[] = {
        {"a blank", "pass word", true},
        {"a tab", "pass\tword", true},
        {"a control byte", "pass\x1fword", true},
        {"a byte of 128", "pass\x80", true},
        {"a byte of 255", "\xff", true},
        {"null text", nullptr, true},
        {"15 characters", "+\"%.///$/0(!0./", false},
        {"0 characters", "", false},
        {"17 characters", "+\"%.///$/0(!0./+!", false},
        {"a character after \"0\"", badChar.c_str(), false},
        {"a blank among them", blankChar.c_str(), false},
        {"a byte of 128 or more", highChar.c_str(), false},
        {"null text", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.encrypt ? "encrypt: " : "decrypt: ") + c.name);
        EXPECT_EQ(take(c.encrypt ? encryptPassQMX(c.text) : decryptPassQMX(c.text)), "<null>");
    }
    // This text holds both ends of the accepted range, 127 and '!' (33). Three bytes fit in one
    // padded block, hence 16 characters.
    EXPECT_EQ(take(encryptPassQMX("\x7f~!")).size(), 16u) << "127 is a plain byte";
}

// ---------------------------------------------------------------------------
// The key file.

TEST_F(CipherTest, KeyFileSetting)
{
    // Changing a file's owner to another user, as the case "another owner" does, takes the
    // super-user's rights, and the accepted cases need a file that belongs to user 0.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user to own the key files";
    const std::string keyPath = dir.file("pass.key");
    const std::string modeRefused = "encryptPassQMX: key file " + keyPath +
                                    " must be a file owned by root and readable by its owner only; refused";
    const std::string sizeRefused = "encryptPassQMX: key file " + keyPath + " must hold exactly 8 bytes; refused";
    // Each refused case breaks one condition. The directory, for example, belongs to root and has
    // mode 0700, so neither owner nor permission bits can be the cause; the 9-byte file is the
    // valid key followed by a line end.
    struct Case {
        const char *name;
        std::string content;    // empty: no file
        int mode;
        uid_t owner;
        bool directory;
        std::string refusal;    // empty: accepted
    } cases[] = {
        {"owner root, mode 0600", kOwnKey, 0600, 0, false, ""},
        {"owner root, mode 0400", kOwnKey, 0400, 0, false, ""},
        {"readable by the group", kOwnKey, 0640, 0, false, modeRefused},
        {"writable by others", kOwnKey, 0602, 0, false, modeRefused},
        {"another owner", kOwnKey, 0600, 65534, false, modeRefused},
        {"a directory", "", 0700, 0, true, modeRefused},
        {"7 bytes", "k3y!7Zq", 0600, 0, false, sizeRefused},
        {"9 bytes", "k3y!7Zq#\n", 0600, 0, false, sizeRefused},
        {"no such file", "", 0600, 0, false,
         "encryptPassQMX: Cannot open '" + keyPath + "' No such file or directory."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have ended with encryptByKey_, and a key set that way is used even
        // when the file is refused. Without this reset it would carry over and hide the result of
        // the next case.
        kzResetLibState();
        kzSetSudoersPath(dir.file("qmx.sudoers").c_str());
        // The path may hold a file, a directory or nothing from the case before. unlink removes
        // the one and rmdir the other; the call that does not apply just fails, so the results are
        // ignored.
        unlink(keyPath.c_str());
        rmdir(keyPath.c_str());
        if (c.directory) {
            ASSERT_EQ(mkdir(keyPath.c_str(), c.mode), 0);
        } else if (!c.content.empty()) {
            testutil::writeFile(keyPath, c.content, c.mode);
            // The umask can take bits away from a mode given at creation: under 022 the mode 0602
            // would become 0600, and the case "writable by others" would test an acceptable file.
            // chmod is not subject to it.
            ASSERT_EQ(chmod(keyPath.c_str(), c.mode), 0);
            ASSERT_EQ(chown(keyPath.c_str(), c.owner, 0), 0);
        }
        writeConf("QMX_PASSWORD_KEY_FILE=" + keyPath + "\n");

        LogCapture log;
        std::string cipher = take(encryptPassQMX("secret"));
        if (c.refusal.empty()) {
            EXPECT_EQ(cipher, kSecretOwnKey);
            EXPECT_EQ(take(decryptPassQMX(kSecretOwnKey)), "secret");
            EXPECT_EQ(log.texts(), std::vector<std::string>{});
        } else {
            // A refused file must not lead to a silent fall back on the compiled key: the caller
            // would get kSecretDefault and never learn that its setting had no effect.
            EXPECT_EQ(cipher, "<null>") << "neither the default key nor a file refused";
            EXPECT_EQ(take(decryptPassQMX(kSecretOwnKey)), "<null>") << "tried again, refused again";
            // Both calls log the same text after their own name, so the second expected message is
            // the first with its leading "encryptPassQMX" exchanged. Two messages also prove that
            // the refusal is not remembered: the file is examined again on the next call.
            std::string again = "decryptPassQMX" + c.refusal.substr(strlen("encryptPassQMX"));
            EXPECT_EQ(log.texts(), (std::vector<std::string>{c.refusal, again}));
            EXPECT_EQ(take(encryptByKey_(kOwnKey, "secret")), kSecretOwnKey) << "a key set by the program is used";
        }
    }
    unlink(keyPath.c_str());
    rmdir(keyPath.c_str());
}

TEST_F(CipherTest, KeyFileFromTheEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user to own the key file";
    const std::string keyPath = dir.file("env.key");
    testutil::writeFile(keyPath, kOwnKey, 0600);
    ASSERT_EQ(chmod(keyPath.c_str(), 0600), 0);
    // The fixture's qmx.conf names no key file, so the own-key result below can come from this
    // variable alone. The object goes out of scope before the fixture's envKey, so the two changes
    // are undone in reverse order.
    ScopedEnv env("QMX_PASSWORD_KEY_FILE", keyPath.c_str());
    EXPECT_EQ(take(encryptPassQMX("secret")), kSecretOwnKey);
}

// ---------------------------------------------------------------------------
// readPassword over a pseudo-terminal.

enum SigintMode { SIGINT_DEFAULT, SIGINT_HANDLED, SIGINT_IGNORED };

// The type a signal handler may write. The parent never raises the count, so a forked child starts
// from 0 and reports just its own signals.
volatile sig_atomic_t sigintsHandled = 0;
void countSigint(int)
{
    sigintsHandled = sigintsHandled + 1;
}

// The defaults describe a run that did not happen. When the terminal or the pipe cannot be made
// they are returned as they are, and the caller's checks on echo and settings fail too.
struct PasswordRun {
    bool echoWasOff = false;     // seen on the terminal while the child read
    std::string result;          // what the child reported; empty when it died
    int termSignal = 0;          // the signal that ended the child
    bool settingsRestored = false;
    std::string echoed;          // what came back on the terminal
};

// readPassword with a buffer of 'size' bytes in a child whose standard
// input is the slave side of a new pseudo-terminal.  Once the child has
// switched echo off, the parent sends SIGINT (when 'interrupt') and then
// the input on the master side.  The child reports "rc kzerrno handled
// word" on a pipe.
PasswordRun runReadPassword(size_t size, const std::string &input, bool interrupt, SigintMode mode)
{
    PasswordRun run;
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
        ADD_FAILURE() << "openpty";
        return run;
    }
    struct termios before;
    // Taken before the fork, so the baseline cannot already contain what the child changes.
    tcgetattr(slave, &before);
    int report[2];
    if (pipe(report) < 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        close(report[0]);
        dup2(slave, STDIN_FILENO);
        close(slave);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        // Set explicitly in every mode because an ignored signal is inherited through fork.
        // sa_flags stays 0, so SA_RESTART is off and a handled SIGINT can break a blocking read.
        sa.sa_handler = mode == SIGINT_HANDLED ? countSigint : mode == SIGINT_IGNORED ? SIG_IGN : SIG_DFL;
        sigaction(SIGINT, &sa, nullptr);
        // The 'x' bytes make an untouched buffer visible. A failed call is expected to report an
        // empty word, which holds only when readPassword has stored a terminator in the first
        // byte; strnlen keeps the report within the buffer if there is none.
        std::vector<char> buffer(size, 'x');
        kzerrno = 0;
        int rc = readPassword(buffer.data(), size);
        std::string out = std::to_string(rc) + " " + std::to_string(kzerrno) + " " +
                          std::to_string(sigintsHandled) + " " + std::string(buffer.data(), strnlen(buffer.data(), size));
        // _exit leaves out the exit handlers and the flushing of stdio buffers, both of which are
        // copies of the parent's test state.
        if (write(report[1], out.data(), out.size()) < 0)
            _exit(2);
        _exit(0);
    }
    // While the parent holds a write end, the pipe never reaches its end: the read loop would then
    // wait for the poll limit after every report.
    close(report[1]);

    // Input or a signal sent earlier would prove nothing: the terminal would echo the input, and
    // SIGINT could end the child before there were any settings to restore. The parent watches
    // through its own slave descriptor, which shares the child's terminal settings.
    run.echoWasOff = testutil::waitFor(
        [&] {
            struct termios now;
            return tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO);
        },
        10000);
    // The signal goes first, so in the ignored case the read has to outlast it and still deliver
    // "pw".
    if (interrupt)
        kill(pid, SIGINT);
    if (!input.empty() && write(master, input.data(), input.size()) < 0)
        ADD_FAILURE() << "write to the terminal";

    struct pollfd fd = {report[0], POLLIN, 0};
    char buf[256];
    for (;;) {
        // The limit of 10 seconds keeps a child that hangs from hanging the test. It is killed and
        // then reaped below like any other, so termSignal shows SIGKILL.
        if (poll(&fd, 1, 10000) <= 0) {
            ADD_FAILURE() << "no report from the child";
            kill(pid, SIGKILL);
            break;
        }
        ssize_t got = read(report[0], buf, sizeof buf);
        if (got <= 0)
            break;
        run.result.append(buf, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        run.termSignal = WTERMSIG(status);

    struct termios after;
    tcgetattr(slave, &after);
    // Equal flags alone would also hold for a terminal that had echo off from the start, so ECHO
    // is checked as well.
    run.settingsRestored = after.c_lflag == before.c_lflag && (after.c_lflag & ECHO);
    // The parent still has the slave open, so an empty master would block the read for good. In
    // non-blocking mode the loop below ends as soon as nothing is left.
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t got;
    while ((got = read(master, buf, sizeof buf)) > 0)
        run.echoed.append(buf, static_cast<size_t>(got));
    close(master);
    close(slave);
    return run;
}

TEST(ReadPassword, OverAPseudoTerminal)
{
    // A buffer of 8 holds 7 characters and the terminator: "1234567" fits, "12345678" is refused
    // as a whole and not cut. The byte \x04 is the terminal's end-of-file character. Under the
    // default action the child dies without a report, yet settingsRestored must hold, so echo has
    // to be back on before the signal takes effect.
    struct Case {
        const char *name;
        size_t size;
        std::string input;
        bool interrupt;
        SigintMode mode;
        std::string result;   // "rc kzerrno handled word"; empty: the child was ended
        int termSignal;
    } cases[] = {
        {"one word", 16, "secret\n", false, SIGINT_DEFAULT, "0 0 0 secret", 0},
        {"the first word of the line", 16, "  two words\n", false, SIGINT_DEFAULT, "0 0 0 two", 0},
        {"a word that fills the buffer", 8, "1234567\n", false, SIGINT_DEFAULT, "0 0 0 1234567", 0},
        {"a word longer than the buffer", 8, "12345678\n", false, SIGINT_DEFAULT, "-1 3 0 ", 0},
        {"end of input", 16, "\x04", false, SIGINT_DEFAULT, "-1 72 0 ", 0},
        {"interrupted, the default action", 16, "", true, SIGINT_DEFAULT, "", SIGINT},
        {"interrupted, the program's handler", 16, "", true, SIGINT_HANDLED, "-1 86 1 ", 0},
        {"an ignored interrupt", 16, "pw\n", true, SIGINT_IGNORED, "0 0 0 pw", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PasswordRun run = runReadPassword(c.size, c.input, c.interrupt, c.mode);
        EXPECT_TRUE(run.echoWasOff) << "echo off during the read";
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.termSignal, c.termSignal);
        EXPECT_TRUE(run.settingsRestored) << "settings restored";
        EXPECT_EQ(run.echoed, "") << "nothing echoed";
    }
}

TEST(ReadPassword, RefusesWithoutATerminalOrABuffer)
{
    char buffer[8];
    EXPECT_EQ(readPassword(nullptr, sizeof buffer), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    EXPECT_EQ(readPassword(buffer, 0), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);

    int saved = dup(STDIN_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    // /dev/null opens and reads like a normal input but has no terminal settings, so the call must
    // fail before it reads. The checks wait until standard input is back in place.
    dup2(devNull, STDIN_FILENO);
    int rc = readPassword(buffer, sizeof buffer);
    int err = kzerrno;
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(devNull);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, KZE_SYSCALL);
}

}  // namespace
