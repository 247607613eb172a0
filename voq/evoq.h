// The external load-index program: when it runs, how it is started and
// stopped, and how its reports become external load indices, overrides
// of built-in indices and shared-resource values of the local host; the
// values of the plug-in's dynamic resources are fetched at the same step.
#ifndef VOQ_EVOQ_H
#define VOQ_EVOQ_H

// The program's file name in QMX_SERVERDIR.
#define EVOQ_PROGRAM "evoq"
// A program that is not running is started at most once in this many
// seconds.
#define EVOQ_START_INTERVAL 90
// A report holds tokens of at most this many characters.
#define EVOQ_TOKEN_MAX 39
// A report may announce at most this many pairs, or the number of
// resources and load indices when that is larger.
#define EVOQ_MAX_PAIRS 1024
// A report that stays incomplete for this many exchange intervals is a
// protocol error.
#define EVOQ_STALL_INTERVALS 3
// How long a stopped program has to end after SIGTERM before it is killed.
#define EVOQ_STOP_WAIT_MS 2000
// Bytes read from the pipe in one sampling step at most; the rest waits
// for the next step.
#define EVOQ_READ_MAX 65536

// One step of the external values, the first thing of every sampling
// step: the plug-in's values, the start of the program when it is needed
// and not running, and the reports it has written since the last step.
// The pipe is read without waiting; only complete reports are applied.
void getusr(void);
// 1 when the program must run on this host now (the cluster has
// user-defined load indices, or the master asked this host for shared
// values).  Stops a running program when this daemon has become or
// stopped being the master, or when it is no longer needed.
int callEvoq(void);
// 1 when some dynamic resource is neither built-in nor provided by the
// plug-in; computed at the first call.
int startEvoq(void);
// Fetches the plug-in's dynamic resources and stores their values.
void pollExtResources(void);
// Starts 'argv' (argv[0] an absolute path, run without a search of the
// command path) with its standard output on a pipe, through the child
// preparation of voq/signals.h; evoq_pid names the child.  The read end,
// non-blocking and closed on exec, or -1.  Only mode "r" is served.
int voq_popen(char **argv, const char *mode);
// Closes 'fd' (when not -1), stops the program and collects it: SIGTERM,
// at most EVOQ_STOP_WAIT_MS for that process alone to end, then SIGKILL.
// 0, or -1 when no program ran or it could not be collected.  The child
// reaper still sees every other child that ends meanwhile.
int evoq_pclose(int fd);
// Stops the program (as evoq_pclose, with its pipe); evoq_pid is -1
// afterwards.
void killEvoq(void);
// Forgets every value the program reported: external indices and
// overrides without a value, this host's shared values back to "-".
void clearEvoqValues(void);
// Stores 'value' as the local host's value of the dynamic shared resource
// 'name': 0 when the name is one (stored, or on the master left to an
// earlier host of the instance), -1 otherwise.
int saveSBValue(const char *name, const char *value);
// Stores the value of a load index: an external index of the local host,
// or the override of a built-in one (the first override of each index
// logged); an unknown name is logged once while there is room to
// remember it.  0.
int saveIndx(const char *name, float value);
// Position of the resource in sharedResourceHead, -1 when absent or no
// name is given.
int sharedResIndex(const char *name);
// The text of KZ_EVOQ_RESOURCES: the load indices and this host's shared
// instances the program may report, blank-separated; null when none.
// Valid until the next call.
const char *getEvoqRes(void);

// Stops the program at exit, shutdown and restart.
void stopEvoq(void);
// The read end of the program's pipe, -1 when none.
int evoqStream(void);

// Tests: the program stopped and this unit's state back to its start
// values.
void resetEvoqState(void);

#endif
