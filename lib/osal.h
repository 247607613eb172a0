// Operating-system layer: the few platform calls the library hides, the
// seams through which tests replace the clock, sleeps and user database,
// and the resets of the library's state.
#ifndef KZ_LIB_OSAL_H
#define KZ_LIB_OSAL_H

#include <grp.h>
#include <pwd.h>
#include <sys/time.h>
#include <sys/types.h>
#include <ctime>

// Where the outside world enters, the library and the daemon call through
// tables of function pointers: kzSys (the clock and sleeps), kzUserDb (the
// user and group databases), kzResolver (lib/host.h), kzSock (lib/sock.h)
// and the daemon's load sources.  Each table has a constant of the real
// calls beside it; a test assigns its own functions to the members it
// wants to stand in for and restores the table from the constant.

// Every read of the clock and every sleep, so that a test can advance
// time instead of waiting for it.
struct kzSysTable {
    time_t (*time)(time_t *out);
    int (*gettimeofday)(struct timeval *tv);
    void (*millisleep)(int ms);
};
extern kzSysTable kzSys;
extern const kzSysTable kzSysDefault;
// kzSys = kzSysDefault.
void kzSysReset(void);

// The user and group databases: the administrators of the cluster files
// by name, the invoker and the super-user by id.
struct kzUserDbTable {
    struct passwd *(*getpwnam)(const char *name);
    struct passwd *(*getpwuid)(uid_t uid);
    struct group *(*getgrnam)(const char *name);
};
extern kzUserDbTable kzUserDb;
extern const kzUserDbTable kzUserDbDefault;

// Restores every table of the library to its real calls: kzSys, kzUserDb,
// kzResolver and kzSock.
void kzResetSeams(void);

// Tests: the library's process-wide state back to what a fresh process
// has: the seams, the environment tables and sudoers path, the cipher's
// key, the host-name cache with the resolver's limits and failure memory
// and the attribute callback, the client side's slots, channels and kept
// results, the log's repeat filter, debug class and timing level, the
// reference numbers (seeded again at the next client call), the daemon
// identity, the channel socket option, the shared-resource flag of the
// decoder, and kzerrno and cherrno.  The channel table is not touched:
// resetting it closes descriptors, which a test does on purpose with
// chanResetTable_ (lib/channel.h) when it owns every channel.  Nor are
// the log's destination (a test binary sets it, to standard error) or
// the reserved-port cursors.
void kzResetLibState(void);

int osInit_(void);
char *osPathName_(char *path);
char *osHomeEnvVar_(void);
char *osConvertPath_(char *path);
int osProcAlive_(int pid);

// Critical sections: no-ops in this single-threaded program.
typedef void *kzCritSect;
kzCritSect *critSectInit_(kzCritSect *cs);
kzCritSect *critSectEnter_(kzCritSect *cs);
kzCritSect *critSectLeave_(kzCritSect *cs);

#endif
