// Detaching, the daemon's own directory and sibling executables.
#ifndef KZ_INTLIB_DAEMON_H
#define KZ_INTLIB_DAEMON_H

#define KZ_PATH_MAX 1024

// Which daemon this process is.
enum {
    DAEMON_ID_UNKNOWN = 0,
    DAEMON_ID_DOK = 1,
    DAEMON_ID_NODEQD = 2,
    DAEMON_ID_VOQ = 3,
    DAEMON_ID_VOQ_MASTER = 4,
    DAEMON_ID_HEADQD = 5,
};

extern char daemon_dir[KZ_PATH_MAX];
extern int daemonId;

void daemonize_(void);
void saveDaemonDir_(const char *argv0);
// daemon_dir + name when executable, else serverDir + name (not checked).
// A concatenation that does not fit KZ_PATH_MAX is logged and not used,
// never cut; null (kzerrno KZE_BAD_ARGUMENT) when no path is left, also for
// a null name or a null serverDir that is needed.
char *getDaemonPath_(const char *name, const char *serverDir);
// Path of the running executable (read on the first call and kept), for
// tests and the restart; null when it cannot be read.
const char *kzSelfExe(void);

#endif
