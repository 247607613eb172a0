#include "lib/sig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/misc.h"
#include "lib/syslog.h"

// Signals not every platform has: such a row holds 0, which no caller
// mistakes for a real signal.
#ifndef SIGEMT
#define SIGEMT 0
#endif
#ifndef SIGIOT
#define SIGIOT 0
#endif
#ifndef SIGSYS
#define SIGSYS 0
#endif
#ifndef SIGIO
#define SIGIO 0
#endif
#ifndef SIGWINCH
#define SIGWINCH 0
#endif
#ifndef SIGPWR
#define SIGPWR 0
#endif

const int sig_map[NSIG_MAP] = {
    0,       SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGIOT,  SIGEMT,
    SIGFPE,  SIGKILL, SIGBUS,  SIGSEGV, SIGSYS,    SIGPIPE, SIGALRM, SIGTERM,
    SIGSTOP, SIGTSTP, SIGCONT, SIGCHLD, SIGTTIN,   SIGTTOU, SIGIO,   SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGPWR, SIGUSR1, SIGUSR2,
};

const char *const sigSymbol[NSIG_MAP] = {
    "",     "HUP",  "INT",  "QUIT", "ILL",    "TRAP", "IOT",   "EMT",
    "FPE",  "KILL", "BUS",  "SEGV", "SYS",    "PIPE", "ALRM",  "TERM",
    "STOP", "TSTP", "CONT", "CHLD", "TTIN",   "TTOU", "IO",    "XCPU",
    "XFSZ", "VTALRM", "PROF", "WINCH", "PWR", "USR1", "USR2",
};

enum {
    SIG_SYMBOL_LEN = 30,
    SIG_SYMBOL_LIST_LEN = 512,
    SIG_NUMBER_LIMIT = 47,   // getSigVal takes numbers below this as they are
    SIG_MASK_BITS = 32,
};

int sig_encode(int local)
{
    if (local < 0)
        return local;
    // Row 0 comes first, so 0 stays 0 even where a missing signal's row
    // also holds 0.
    for (int portable = 0; portable < NSIG_MAP; portable++)
        if (sig_map[portable] == local)
            return portable;
    if (local < NSIG_MAP)
        return 0;
    return local;
}

int sig_decode(int portable)
{
    if (portable < 0)
        return portable;
    if (portable < NSIG_MAP)
        return sig_map[portable];
    if (portable <= 45)
        return portable;
    return 0;
}

int getSigVal(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return -1;

    if (isint_(text)) {
        long value = strtol(text, nullptr, 10);
        return value < SIG_NUMBER_LIMIT ? (int) value : -1;
    }

    const char *bare = strncmp(text, "SIG", 3) == 0 ? text + 3 : nullptr;
    // Row 0 (the empty name, so that "SIG" alone would match) and the
    // signals this platform lacks are not names of any signal here.
    for (int portable = 1; portable < NSIG_MAP; portable++) {
        if (sig_map[portable] == 0)
            continue;
        if (strcmp(text, sigSymbol[portable]) == 0 ||
            (bare != nullptr && strcmp(bare, sigSymbol[portable]) == 0))
            return sig_map[portable];
    }
    return -1;
}

char *getSigSymbol(int portable)
{
    static char symbol[SIG_SYMBOL_LEN];

    const char *name = portable >= 0 && portable < NSIG_MAP ? sigSymbol[portable] : "UNKNOWN";
    snprintf(symbol, sizeof(symbol), "%s", name);
    return symbol;
}

char *getSigSymbolList(void)
{
    static char list[SIG_SYMBOL_LIST_LEN];

    size_t used = 0;
    list[0] = '\0';
    for (int portable = 1; portable < NSIG_MAP; portable++) {
        int n = snprintf(list + used, sizeof(list) - used, "%s ", sigSymbol[portable]);
        if (n < 0 || (size_t) n >= sizeof(list) - used)
            break;
        used += (size_t) n;
    }
    return list;
}

kzSigHandler Signal_(int sig, kzSigHandler handler)
{
    struct sigaction act;
    struct sigaction oldAct;

    memset(&act, 0, sizeof(act));
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, sig);
    act.sa_flags = 0;
    if (sigaction(sig, &act, &oldAct) < 0)
        return SIG_ERR;
    return oldAct.sa_handler;
}

unsigned int kzSigmask(int sig)
{
    if (sig < 1 || sig > SIG_MASK_BITS)
        return 0;
    return 1u << (sig - 1);
}

// The first 32 signals of a set as a mask.
static unsigned int setToMask(const sigset_t *set)
{
    unsigned int mask = 0;
    for (int sig = 1; sig <= SIG_MASK_BITS; sig++)
        if (sigismember(set, sig) == 1)
            mask |= kzSigmask(sig);
    return mask;
}

// Sets signals 1 to 32 of 'set' from the mask, leaving the others as they
// are.  Signals the C library keeps for itself refuse to be changed, which
// is harmless: it never lets them be blocked anyway.
static void maskIntoSet(unsigned int mask, sigset_t *set)
{
    for (int sig = 1; sig <= SIG_MASK_BITS; sig++) {
        if (mask & kzSigmask(sig))
            sigaddset(set, sig);
        else
            sigdelset(set, sig);
    }
}

unsigned int kzSigblock(unsigned int mask)
{
    sigset_t set;
    sigset_t old;

    sigemptyset(&set);
    sigemptyset(&old);
    maskIntoSet(mask, &set);
    sigprocmask(SIG_BLOCK, &set, &old);
    return setToMask(&old);
}

// The blocked set with signals 1 to 32 replaced by the mask.  A plain
// replacement would unblock every signal above 32, and a saved mask
// handed back to kzSigsetmask would then not restore what it saved.
static void currentWithMask(unsigned int mask, sigset_t *set)
{
    sigemptyset(set);
    sigprocmask(SIG_BLOCK, nullptr, set);
    maskIntoSet(mask, set);
}

unsigned int kzSigsetmask(unsigned int mask)
{
    sigset_t set;
    sigset_t old;

    currentWithMask(mask, &set);
    sigemptyset(&old);
    sigprocmask(SIG_SETMASK, &set, &old);
    return setToMask(&old);
}

int BSDsigpause(unsigned int mask)
{
    sigset_t set;

    currentWithMask(mask, &set);
    return sigsuspend(&set);
}

int blockALL_SIGS_(sigset_t *set, sigset_t *old)
{
    sigset_t localSet;

    if (set == nullptr)
        set = &localSet;
    sigfillset(set);
    sigdelset(set, SIGTRAP);
    if (SIGEMT != 0)
        sigdelset(set, SIGEMT);
    return sigprocmask(SIG_BLOCK, set, old);
}

int unblockSigs_(const sigset_t *saved)
{
    int cc = sigprocmask(SIG_SETMASK, saved, nullptr);
    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG, "%s: The original signal mask has been restored", "unblockSigs_()");
    return cc;
}
