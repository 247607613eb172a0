// Signals, child processes, the restart and the ways the daemon ends.
#ifndef VOQ_SIGNALS_H
#define VOQ_SIGNALS_H

#include <csignal>

// zek is started at most once in this many seconds.
#define ZEK_START_INTERVAL 120
// Highest debug level a restarted daemon accepts on its command line.
#define RESTART_MAX_DEBUG 3
// prepareChild: keep descriptors 0 to 2 as they are.
#define CHILD_KEEP_STDIO (-2)

// Process ids of zek and evoq; -1 when none runs.  The reaper sets them to
// -1 when the process ends; the loop starts zek again when it finds -1.
extern volatile sig_atomic_t zekPid;
extern volatile sig_atomic_t evoq_pid;

// Installs the termination handler, the child reaper and the ignored
// signals, then empties the signal mask.  SIGQUIT keeps its default.
void installSignalHandlers(void);
// The read end of the pipe the termination handler writes to: readable
// once a termination signal came.  -1 before installSignalHandlers.
int termWakeFd(void);

// The handlers.  Both do only what is safe inside a signal handler:
// term_handler records the signal and wakes the loop's wait (termWakeFd),
// child_handler reaps every finished child and records the deaths of zek
// and evoq; serveSignals does the rest in the main loop.
void term_handler(int sig);
void child_handler(int sig);

// Called by the main loop before and after each wait: logs the deaths
// the reaper recorded, and after a termination signal ends the daemon
// (sockets closed, evoq stopped, the host-down event posted on the
// master, exit status 0; zek is left running).
void serveSignals(void);

// Starts zek (QMX_SERVERDIR's, or the one beside the daemon) with the
// daemon's own arguments, unless it was started less than
// ZEK_START_INTERVAL seconds ago.  Sets zekPid.
void startZEK(void);

// Starts the daemon afresh: a child executes the daemon again with its
// debug level (at most RESTART_MAX_DEBUG) and configuration directory once
// this process has stopped evoq, closed its sockets and exited with 0.
// Returns only when no child could be started (logged); the daemon then
// goes on serving.
void reconfig(void);

// In a forked child before it executes another program: default action
// for every signal, an empty signal mask, no alarm, descriptors 0 and 2 on
// /dev/null and 1 on 'outFd' (on /dev/null when 'outFd' is -1; 0 to 2
// left alone with CHILD_KEEP_STDIO), every other descriptor closed.
void prepareChild(int outFd);

// Tests: the state of this unit back to its start values.
void resetSignalState(void);

#endif
