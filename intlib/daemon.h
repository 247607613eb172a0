// Detaching, the daemon's own directory and sibling executables.
#ifndef KZ_INTLIB_DAEMON_H
#define KZ_INTLIB_DAEMON_H

#include "lib/misc.h"   // daemonId, DAEMON_ID_*

#define KZ_PATH_MAX 1024

extern char daemon_dir[KZ_PATH_MAX];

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
