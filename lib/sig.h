// Signal numbers and masks: the system's portable signal numbering with
// its names, the one way handlers are installed, and BSD-style masks.
#ifndef KZ_LIB_SIG_H
#define KZ_LIB_SIG_H

#include <csignal>

// Number of portable signal numbers (0 to 30).
enum { NSIG_MAP = 31 };

// Indexed by portable number: the platform's number of the signal (0 where
// this platform lacks it, as for EMT on Linux) and its name without "SIG".
// Row 0 holds the number 0 and the empty name.
extern const int sig_map[NSIG_MAP];
extern const char *const sigSymbol[NSIG_MAP];

typedef void (*kzSigHandler)(int);

// Portable number of a platform signal number.  Negative numbers are
// returned unchanged, a number held by a row gives that row, any other
// number below 31 gives 0, and 31 or more is returned unchanged.
int sig_encode(int local);

// Platform number of a portable one: negative unchanged, 0 to 30 through
// sig_map, 31 to 45 unchanged, above 45 gives 0.
int sig_decode(int portable);

// Platform signal number of a text: a decimal number below 47 as it
// stands, or a name with or without "SIG" ("TERM", "SIGTERM"; case
// matters).  -1 for a null or empty text, a number of 47 or more, an
// unknown name, or a name this platform has no signal for.
int getSigVal(const char *text);

// Name of portable number 0 to 30, "UNKNOWN" for any other, in a static
// buffer that the next call replaces.
char *getSigSymbol(int portable);

// The names of portable numbers 1 to 30, each followed by one blank, in a
// static buffer.
char *getSigSymbolList(void);

// Installs 'handler' for 'sig' with sigaction.  The signal itself is
// blocked while the handler runs, and no flags are set: the handler stays
// installed, and system calls it interrupts are NOT restarted (no
// SA_RESTART), so every caller of a blocking call must handle EINTR.
// Returns the previous handler, or SIG_ERR when sigaction fails.  Every
// handler of the program is installed through this, never through the C
// library's signal(), whose BSD semantics restart interrupted calls.
kzSigHandler Signal_(int sig, kzSigHandler handler);

// BSD-style masks of 32 bits: bit n-1 stands for signal n (1 to 32).  The
// sets are built from an empty set, so signals above 32 are never touched.

// The bit of 'sig'; 0 for a signal outside 1 to 32.
unsigned int kzSigmask(int sig);
// Adds the mask's signals to the blocked set; returns the previous
// blocked set's first 32 signals as a mask.
unsigned int kzSigblock(unsigned int mask);
// Makes the mask's signals exactly the blocked ones among signals 1 to 32
// (the blocked state of signals above 32 is kept); returns the previous
// mask.
unsigned int kzSigsetmask(unsigned int mask);
// Waits for a signal with the mask's signals as the temporary blocked set
// among signals 1 to 32 (those above 32 keep their current state); returns
// the result of sigsuspend (-1 with EINTR once a handler has run).
int BSDsigpause(unsigned int mask);

// Blocks every signal except TRAP and EMT.  'set' (may be null) receives
// the set that was blocked, 'old' (may be null) the previous mask.  The
// result of sigprocmask.
int blockALL_SIGS_(sigset_t *set, sigset_t *old);

// Makes 'saved' (the mask blockSigs_ or blockALL_SIGS_ returned as the
// previous one) the signal mask again; with LC_TRACE the change is
// logged.  The result of sigprocmask.
int unblockSigs_(const sigset_t *saved);

#endif
