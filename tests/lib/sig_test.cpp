/*
 * Checks the conversion between a portable signal numbering and the platform's own, by number and
 * by name, and then the calls that install handlers and change the blocked set. The conversion
 * tests compare the library's tables with an independent list, kRows, and touch no process state.
 * The handler and mask tests do change the process, so they run on a fixture that saves and
 * restores it. Their handlers report through global flags, which the test body reads after the
 * signal was delivered. Whole masks are compared as text lists of signal numbers.
 */
#include "lib/sig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace {

// The portable numbering with this platform's numbers.
struct Row {
    int portable;
    const char *name;
    int local;   // 0 where the platform has no such signal
};

#ifdef SIGEMT
const int kEmt = SIGEMT;
#else
// Linux, for one, has no SIGEMT on common processors; 0 marks the row as having no local signal.
const int kEmt = 0;
#endif

// Rows run from 1 to 30 without a gap. The order matters, since the symbol list test builds its
// expected text by walking this table.
const Row kRows[] = {
    {1, "HUP", SIGHUP},     {2, "INT", SIGINT},       {3, "QUIT", SIGQUIT},
    {4, "ILL", SIGILL},     {5, "TRAP", SIGTRAP},     {6, "IOT", SIGABRT},
    {7, "EMT", kEmt},       {8, "FPE", SIGFPE},       {9, "KILL", SIGKILL},
    {10, "BUS", SIGBUS},    {11, "SEGV", SIGSEGV},    {12, "SYS", SIGSYS},
    {13, "PIPE", SIGPIPE},  {14, "ALRM", SIGALRM},    {15, "TERM", SIGTERM},
    {16, "STOP", SIGSTOP},  {17, "TSTP", SIGTSTP},    {18, "CONT", SIGCONT},
    {19, "CHLD", SIGCHLD},  {20, "TTIN", SIGTTIN},    {21, "TTOU", SIGTTOU},
    {22, "IO", SIGIO},      {23, "XCPU", SIGXCPU},    {24, "XFSZ", SIGXFSZ},
    {25, "VTALRM", SIGVTALRM}, {26, "PROF", SIGPROF}, {27, "WINCH", SIGWINCH},
    {28, "PWR", SIGPWR},    {29, "USR1", SIGUSR1},    {30, "USR2", SIGUSR2},
};

TEST(SigTable, EveryRowConvertsBothWaysAndByName)
{
    // Index 0 of the library's tables is a placeholder with no row here, hence the minus one.
    ASSERT_EQ(sizeof(kRows) / sizeof(kRows[0]), (size_t) NSIG_MAP - 1);
    EXPECT_EQ(sig_map[0], 0);
    EXPECT_STREQ(sigSymbol[0], "");

    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        std::string prefixed = std::string("SIG") + row.name;
        EXPECT_EQ(sig_map[row.portable], row.local);
        EXPECT_STREQ(sigSymbol[row.portable], row.name);
        EXPECT_STREQ(getSigSymbol(row.portable), row.name);
        EXPECT_EQ(sig_decode(row.portable), row.local);
        // A row without a local signal decodes to 0, and 0 cannot be encoded back to that row, so
        // the round trip is checked just for signals that exist.
        if (row.local != 0) {
            EXPECT_EQ(sig_encode(row.local), row.portable);
            EXPECT_EQ(getSigVal(row.name), row.local);
            EXPECT_EQ(getSigVal(prefixed.c_str()), row.local);
        } else {
            // A signal the platform lacks has no number to give.
            EXPECT_EQ(getSigVal(row.name), -1);
            EXPECT_EQ(getSigVal(prefixed.c_str()), -1);
        }
    }
}

// Decoding maps 1 to 30 through the table, passes 31 to 45 unchanged and gives 0 from 46 on.
// Encoding gives 0 for a low platform number that no row holds, such as SIGURG, and passes 32 and
// above unchanged. Negative numbers come back as they are both ways.
TEST(SigTable, NumbersOutsideTheTable)
{
    struct Case {
        const char *what;
        // Both converters have this signature, so one table can drive the two of them.
        int (*convert)(int);
        int in;
        int out;
    };
    const Case cases[] = {
        {"decode negative", sig_decode, -1, -1},
        {"decode 0", sig_decode, 0, 0},
        {"decode 31", sig_decode, 31, 31},
        {"decode 40", sig_decode, 40, 40},
        {"decode 45", sig_decode, 45, 45},
        {"decode 46", sig_decode, 46, 0},
        {"decode 1000", sig_decode, 1000, 0},
        {"encode negative", sig_encode, -7, -7},
        {"encode 0", sig_encode, 0, 0},
        {"encode STKFLT (no row)", sig_encode, SIGSTKFLT, 0},
        {"encode URG (no row)", sig_encode, SIGURG, 0},
        // A platform number of 31 or more held by a row still maps.
        {"encode SYS", sig_encode, SIGSYS, 12},
        {"encode 32", sig_encode, 32, 32},
        {"encode 40", sig_encode, 40, 40},
        {"encode 64", sig_encode, 64, 64},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.convert(c.in), c.out) << c.what;
}

// Names are matched in capitals with at most one "SIG" in front. A number may have leading blanks
// but nothing after it, and is accepted up to 46. "46" gives 46 although sig_decode(46) is 0, so
// the text is not run through that conversion. -1 reports bad text.
TEST(SigTable, GetSigVal)
{
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"TERM", SIGTERM},     {"SIGTERM", SIGTERM},  {"15", 15},
        {" 15", 15},           {"0", 0},              {"46", 46},
        {"-3", -3},            {"47", -1},            {"100", -1},
        {"term", -1},          {"sigterm", -1},       {"SIGterm", -1},
        {"", -1},              {"SIG", -1},           {"SIGSIGTERM", -1},
        {"TERM ", -1},         {"15x", -1},           {"IOT", SIGABRT},
        {"CHLD", SIGCHLD},     {"SIGUSR2", SIGUSR2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(getSigVal(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(getSigVal(nullptr), -1);
}

TEST(SigTable, GetSigSymbol)
{
    struct Case {
        int portable;
        const char *expected;
    };
    const Case cases[] = {
        {0, ""}, {1, "HUP"}, {30, "USR2"}, {31, "UNKNOWN"}, {-1, "UNKNOWN"}, {1000, "UNKNOWN"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(getSigSymbol(c.portable), c.expected) << c.portable;

    // One static buffer, replaced by each call.
    char *first = getSigSymbol(1);
    char *second = getSigSymbol(2);
    EXPECT_EQ(first, second);
    // The first pointer now reads "INT", so a caller that needs two names at once must copy the
    // first.
    EXPECT_STREQ(first, "INT");
}

TEST(SigTable, SymbolListNamesAllInOrder)
{
    // Each name is followed by a blank, the last one too, so the expected text ends in "USR2 ".
    std::string expected;
    for (const Row &row : kRows)
        expected += std::string(row.name) + " ";
    std::string list = getSigSymbolList();
    EXPECT_EQ(list, expected);
    EXPECT_EQ(list.rfind("HUP INT ", 0), 0u);
    EXPECT_EQ(list.substr(list.size() - 5), "USR2 ");
}

// --- Handlers and masks ---------------------------------------------------

bool isBlocked(int sig)
{
    sigset_t current;
    sigemptyset(&current);
    // With a null new set sigprocmask changes nothing and just reports the current mask.
    sigprocmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, sig) == 1;
}

// Blocks exactly the given signals.
void setBlocked(std::initializer_list<int> sigs)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sigs)
        sigaddset(&set, sig);
    sigprocmask(SIG_SETMASK, &set, nullptr);
}

// The blocked signals as text, for comparing whole masks readably.
std::string blockedList(const sigset_t &set)
{
    std::string out;
    // Comparing with 1 also leaves out numbers for which sigismember reports an error with -1.
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&set, sig) == 1)
            out += std::to_string(sig) + " ";
    return out;
}

std::string blockedNow()
{
    sigset_t current;
    sigemptyset(&current);
    sigprocmask(SIG_BLOCK, nullptr, &current);
    return blockedList(current);
}

// Goes through a signal set so that the text comes out in numeric order, whatever the order of the
// arguments, and can be compared with blockedNow().
std::string listOf(std::initializer_list<int> sigs)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sigs)
        sigaddset(&set, sig);
    return blockedList(set);
}

// Handlers write these and the test body reads them, which calls for volatile sig_atomic_t. SetUp
// puts them back to 0 before each fixture test.
volatile sig_atomic_t handlerCalls;
volatile sig_atomic_t handlerDepth;
volatile sig_atomic_t handlerMaxDepth;
volatile sig_atomic_t ownSignalPendingInside;
volatile sig_atomic_t usr2BlockedInside;
volatile sig_atomic_t termBlockedInside;
volatile sig_atomic_t highBlockedInside;

// SIGRTMIN may be a run-time value, so this is a function and not a constant. The signal lies
// beyond the 32 bits of an unsigned int mask and shows what the mask calls do to signals they
// cannot name.
int highSignal() { return SIGRTMIN + 2; }   // a signal above 32

void countingHandler(int)
{
    handlerCalls = handlerCalls + 1;
}

// Raises its own signal on the first call: if the signal were not blocked
// while the handler runs, the second call would nest inside the first.
void reraisingHandler(int sig)
{
    handlerDepth = handlerDepth + 1;
    if (handlerDepth > handlerMaxDepth)
        handlerMaxDepth = handlerDepth;
    handlerCalls = handlerCalls + 1;
    // Raising on the first call alone keeps the handler from setting itself off for ever.
    if (handlerCalls == 1) {
        raise(sig);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A signal that is raised while blocked shows up as pending; had it been delivered at
        // once, this would be 0.
        ownSignalPendingInside = sigismember(&pending, sig) == 1;
    }
    handlerDepth = handlerDepth - 1;
}

// Notes which signals are blocked while the handler runs.
void maskRecordingHandler(int)
{
    handlerCalls = handlerCalls + 1;
    sigset_t current;
    sigemptyset(&current);
    sigprocmask(SIG_BLOCK, nullptr, &current);
    usr2BlockedInside = sigismember(&current, SIGUSR2) == 1;
    termBlockedInside = sigismember(&current, SIGTERM) == 1;
    highBlockedInside = sigismember(&current, highSignal()) == 1;
}

// Saves and restores the signal mask and the actions of the signals the
// tests use, so that no test leaks a handler or a blocked signal.
class SigState : public ::testing::Test {
protected:
    // A test that installs a handler for another signal must add it here, or that handler stays in
    // place after the test.
    static constexpr int kTouched[] = {SIGUSR1, SIGUSR2, SIGPIPE};
    struct sigaction savedActions[sizeof(kTouched) / sizeof(kTouched[0])];
    sigset_t savedMask;

    void SetUp() override
    {
        sigprocmask(SIG_BLOCK, nullptr, &savedMask);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        // One sigaction call both saves the old action and sets the default. The tests rely on
        // that default when they expect the first Signal_ to return SIG_DFL.
        for (size_t i = 0; i < sizeof(kTouched) / sizeof(kTouched[0]); i++)
            sigaction(kTouched[i], &dfl, &savedActions[i]);
        setBlocked({});
        handlerCalls = 0;
        handlerDepth = 0;
        handlerMaxDepth = 0;
        ownSignalPendingInside = 0;
        usr2BlockedInside = 0;
        termBlockedInside = 0;
        highBlockedInside = 0;
    }

    void TearDown() override
    {
        // Actions go back before the mask, so a signal released by the old mask meets its original
        // action and not a test's handler.
        for (size_t i = 0; i < sizeof(kTouched) / sizeof(kTouched[0]); i++)
            sigaction(kTouched[i], &savedActions[i], nullptr);
        sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    }
};

using SignalInstall = SigState;

TEST_F(SignalInstall, HandlerRunsOnEverySignalAndPreviousIsReturned)
{
    // raise returns after the handler has run when the signal is not blocked, so the counter can
    // be read straight away.
    EXPECT_EQ(Signal_(SIGUSR1, countingHandler), SIG_DFL);
    raise(SIGUSR1);
    raise(SIGUSR1);
    // Still installed after the first delivery.
    EXPECT_EQ(handlerCalls, 2);
    EXPECT_EQ(Signal_(SIGUSR1, SIG_IGN), countingHandler);
    raise(SIGUSR1);
    EXPECT_EQ(handlerCalls, 2);
    EXPECT_EQ(Signal_(SIGUSR1, SIG_DFL), SIG_IGN);
}

TEST_F(SignalInstall, OwnSignalIsHeldWhileHandlerRuns)
{
    ASSERT_NE(Signal_(SIGUSR1, reraisingHandler), SIG_ERR);
    // The first call raises the signal again and finds it pending; after it returns, the second
    // call runs at depth 1. That makes two calls with a greatest depth of 1.
    raise(SIGUSR1);
    EXPECT_TRUE(ownSignalPendingInside);
    EXPECT_EQ(handlerCalls, 2);      // the held signal came after the return
    EXPECT_EQ(handlerMaxDepth, 1);   // and never nested
}

TEST_F(SignalInstall, ActionHoldsOnlyItsSignalAndHasNoFlags)
{
    ASSERT_NE(Signal_(SIGUSR1, countingHandler), SIG_ERR);
    struct sigaction act;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &act), 0);
    EXPECT_EQ(act.sa_handler, countingHandler);
    // No SA_RESTART: interrupted calls fail with EINTR.
    EXPECT_EQ(act.sa_flags & (SA_RESTART | SA_RESETHAND | SA_NODEFER | SA_SIGINFO | SA_ONSTACK), 0);
    EXPECT_EQ(blockedList(act.sa_mask), listOf({SIGUSR1}));
}

TEST_F(SignalInstall, RefusedSignalsGiveSigErr)
{
    // Zero, negative and too large numbers are invalid, and the system lets no process catch
    // SIGKILL or SIGSTOP.
    const int refused[] = {0, -1, SIGKILL, SIGSTOP, NSIG + 10};
    for (int sig : refused)
        EXPECT_EQ(Signal_(sig, countingHandler), SIG_ERR) << sig;
    EXPECT_EQ(Signal_(SIGPIPE, SIG_IGN), SIG_DFL);
    EXPECT_EQ(Signal_(SIGPIPE, SIG_DFL), SIG_IGN);
}

using SigMask = SigState;

// Signal n has bit n - 1, so 15 gives 1 << 14 = 0x4000 and 32 gives the top bit. Outside 1 to 32
// the result is 0, which adds nothing when masks are combined.
TEST(SigMaskBits, BitOfEachSignal)
{
    struct Case {
        int sig;
        unsigned int bit;
    };
    const Case cases[] = {
        {1, 0x1u}, {2, 0x2u}, {15, 0x4000u}, {32, 0x80000000u}, {0, 0}, {-1, 0}, {33, 0}, {64, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kzSigmask(c.sig), c.bit) << c.sig;
}

TEST_F(SigMask, BlockAddsExactlyTheMaskSignals)
{
    setBlocked({SIGTERM, highSignal()});
    unsigned int previous = kzSigblock(kzSigmask(SIGUSR1) | kzSigmask(SIGUSR2));
    // The high signal is blocked as well, but the returned mask has no bit for it.
    EXPECT_EQ(previous, kzSigmask(SIGTERM));
    EXPECT_EQ(blockedNow(), listOf({SIGTERM, SIGUSR1, SIGUSR2, highSignal()}));

    // Blocking an empty mask changes nothing and so serves to read the current one.
    EXPECT_EQ(kzSigblock(0), kzSigmask(SIGTERM) | kzSigmask(SIGUSR1) | kzSigmask(SIGUSR2));
    EXPECT_EQ(blockedNow(), listOf({SIGTERM, SIGUSR1, SIGUSR2, highSignal()}));
}

TEST_F(SigMask, SetMaskReplacesSignalsUpTo32AndRestores)
{
    setBlocked({SIGTERM, SIGINT, highSignal()});
    std::string before = blockedNow();

    unsigned int previous = kzSigsetmask(kzSigmask(SIGUSR1) | kzSigmask(SIGHUP));
    EXPECT_EQ(previous, kzSigmask(SIGTERM) | kzSigmask(SIGINT));
    // The signal above 32 is left as it was.
    EXPECT_EQ(blockedNow(), listOf({SIGHUP, SIGUSR1, highSignal()}));

    // Giving back the returned mask restores the full earlier state, because the high signal was
    // left alone in between.
    EXPECT_EQ(kzSigsetmask(previous), kzSigmask(SIGUSR1) | kzSigmask(SIGHUP));
    EXPECT_EQ(blockedNow(), before);

    kzSigsetmask(0);
    EXPECT_EQ(blockedNow(), listOf({highSignal()}));
}

TEST_F(SigMask, SetMaskOfAllBitsBlocksEveryBlockableSignal)
{
    // The system silently ignores a request to block SIGKILL and SIGSTOP, so the call goes through
    // and these two stay free.
    kzSigsetmask(~0u);
    for (int sig = 1; sig < 32; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP)
            EXPECT_FALSE(isBlocked(sig)) << sig;
        else
            EXPECT_TRUE(isBlocked(sig)) << sig;
    }
    EXPECT_FALSE(isBlocked(highSignal()));
}

TEST_F(SigMask, PauseWaitsWithTheMaskAsTemporaryBlockedSet)
{
    ASSERT_NE(Signal_(SIGUSR1, maskRecordingHandler), SIG_ERR);
    setBlocked({SIGUSR1, SIGTERM, highSignal()});
    std::string before = blockedNow();
    // Being already pending, the signal ends the pause at once. Without it BSDsigpause would wait
    // for a signal that nobody sends.
    raise(SIGUSR1);   // held until the pause lets it in
    ASSERT_EQ(handlerCalls, 0);

    errno = 0;
    EXPECT_EQ(BSDsigpause(kzSigmask(SIGUSR2)), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_TRUE(usr2BlockedInside);
    // During the pause the mask replaces signals 1 to 32, so SIGTERM is let through while the high
    // signal stays blocked. The earlier mask is back once the call returns.
    EXPECT_FALSE(termBlockedInside);
    EXPECT_TRUE(highBlockedInside);
    EXPECT_EQ(blockedNow(), before);
}

TEST_F(SigMask, BlockAllLeavesOnlyTrapAndEmt)
{
    setBlocked({});
    sigset_t set;
    sigset_t old;
    ASSERT_EQ(blockALL_SIGS_(&set, &old), 0);
    EXPECT_EQ(blockedList(old), "");

    sigset_t current;
    sigprocmask(SIG_BLOCK, nullptr, &current);
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;   // the kernel never blocks these
        // The first argument hands back the set now in force and the second the set from before,
        // which is empty here.
        EXPECT_EQ(sigismember(&set, sig), sigismember(&current, sig)) << sig;
    }
    EXPECT_FALSE(isBlocked(SIGTRAP));
    if (kEmt != 0) {
        EXPECT_FALSE(isBlocked(kEmt));
    }
    const int held[] = {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGALRM, SIGSEGV, highSignal()};
    for (int sig : held)
        EXPECT_TRUE(isBlocked(sig)) << sig;
}

TEST_F(SigMask, BlockAllAddsToTheBlockedSetAndTakesNullArguments)
{
    setBlocked({SIGTRAP});
    // Either result may be declined with null. The call adds to the blocked set, so SIGTRAP, which
    // it does not block itself, stays blocked if it was so before.
    ASSERT_EQ(blockALL_SIGS_(nullptr, nullptr), 0);
    EXPECT_TRUE(isBlocked(SIGTRAP));   // already held: not released
    EXPECT_TRUE(isBlocked(SIGUSR2));
}

}  // namespace
