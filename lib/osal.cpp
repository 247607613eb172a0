/*
 * Routes clock reads, sleeps and user lookups through writable tables of function pointers, each
 * with a constant twin holding the real calls, so restoring a table is one struct assignment. The
 * library-wide reset puts the tables back first, then clears caches and flags, and zeroes the two
 * error numbers last so that nothing an earlier step leaves in them survives. The remaining
 * functions are thin platform wrappers, several of which hand their argument straight back.
 */
#include "lib/osal.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>

#include "lib/channel.h"
#include "lib/cipher.h"
#include "lib/conf.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/info.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/sock.h"
#include "lib/syslog.h"
#include "lib/voq.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"

static time_t realTime(time_t *out)
{
    return time(out);
}

static int realGettimeofday(struct timeval *tv)
{
    return gettimeofday(tv, nullptr);
}

// Signals are installed without SA_RESTART, so an interrupted sleep goes
// on with the time that was left.
static void realMillisleep(int ms)
{
    if (ms <= 0)
        return;
    struct timespec left;
    left.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000000 ns; the remainder stays below 1000, which keeps tv_nsec in
    // the range nanosleep accepts.
    left.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

constexpr kzSysTable kzSysDefault = {realTime, realGettimeofday, realMillisleep};
kzSysTable kzSys = kzSysDefault;

void kzSysReset(void)
{
    kzSys = kzSysDefault;
}

constexpr kzUserDbTable kzUserDbDefault = {getpwnam, getpwuid, getgrnam};
kzUserDbTable kzUserDb = kzUserDbDefault;

void kzResetSeams(void)
{
    kzSys = kzSysDefault;
    kzUserDb = kzUserDbDefault;
    kzResolver = kzResolverDefault;
    kzSock = kzSockDefault;
}

void kzResetLibState(void)
{
    kzResetSeams();
    kzResetEnv();
    kzSetSudoersPath(nullptr);
    kzResetCipherKey();
    kzResetHostCache();
    getHostAttribFuncP = nullptr;
    kzResetInfoCalls();
    kzResetVoqClient();
    kzResetConfReaders();
    // The next client call seeds the numbers afresh, as a new process does.
    resetRefNums_();
    kzLogResetRepeat();
    logclass = 0;
    timinglevel = 0;
    daemonId = DAEMON_ID_UNKNOWN;
    setQMXChanSockOpt_(0);
    sharedResConfigured_ = 0;
    kzerrno = KZE_NO_ERR;
    cherrno = 0;
}

int osInit_(void)
{
    // kzResetLibState leaves this flag set, just as it leaves the channel table alone.
    static int done = 0;
    if (!done) {
        done = 1;
        chanInit_();
    }
    return 0;
}

char *osPathName_(char *path)
{
    return path;
}

char *osHomeEnvVar_(void)
{
    return getenv("HOME");
}

#define OS_CONVERT_MAX 1024

char *osConvertPath_(char *path)
{
    if (!path)
        return path;
    for (int i = 0; i < OS_CONVERT_MAX && path[i]; i++)
        if (path[i] == '\\')
            path[i] = '/';
    return path;
}

// kill(0) and kill(-1) would ask about whole process groups, never about
// one process: such ids are not alive.
int osProcAlive_(int pid)
{
    if (pid <= 0)
        return -1;
    // Signal 0 delivers nothing: kill only checks that the process exists and may be signalled, so
    // -1 covers a missing process and a refused permission alike.
    return kill((pid_t)pid, 0) == 0 ? 0 : -1;
}

kzCritSect *critSectInit_(kzCritSect *cs)
{
    return cs;
}

kzCritSect *critSectEnter_(kzCritSect *cs)
{
    return cs;
}

kzCritSect *critSectLeave_(kzCritSect *cs)
{
    return cs;
}
