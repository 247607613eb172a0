// Start-up of the daemon: options, configuration environment, user
// check, detaching, the log, then the main loop.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intlib/daemon.h"
#include "intlib/misc.h"
#include "lib/channel.h"
#include "lib/sock.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/syslog.h"
#include "lib/usleep.h"
#include "intlib/qmxtcl.h"
#include "intlib/resreq.h"
#include "voq/conf.h"
#include "voq/control.h"
#include "voq/index.h"
#include "voq/internal.h"
#include "voq/loop.h"
#include "voq/rload.h"
#include "voq/signals.h"
#include "voq/voq.h"

// Closes every descriptor; the open-file limit can be huge, so the kernel
// does it in one call.
static void closeAllDescriptors(void)
{
    // The range 0 to ~0U takes in descriptors 0, 1 and 2 too, so nothing written to stderr after
    // this call reaches the terminal. A nonzero result, as on a kernel without the call, leads to
    // the loop below.
    if (syscall(SYS_close_range, 0U, ~0U, 0U) == 0)
        return;
    // sysconf gives -1 when the limit is indeterminate; that case and large limits are cut to
    // 65536, so a limit of 1048576 is walked from 65535 down to 0.
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536)
        maxFd = 65536;
    for (long fd = maxFd - 1; fd >= 0; fd--)
        close((int)fd);
}

// The order of steps matters: options come first because they choose the directory and debug
// level, the configuration comes before the user check because it can raise that level, and the
// daemon detaches before its log is opened.
int main(int argc, char **argv)
{
    static const char fname[] = "main";

    saveDaemonDir_(argv[0]);
    _i18n_init(1);

    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        // A "-d" given last has no value to take, fails this test and ends in the usage message.
        if (strcmp(opt, "-d") == 0 && i + 1 < argc) {
            env_dir = argv[++i];
        } else if (strcmp(opt, "-1") == 0 || strcmp(opt, "-2") == 0 || strcmp(opt, "-3") == 0) {
            // The digit is the level: "-2" gives '2' - '0' = 2. From 2 up the process stays
            // attached to its terminal.
            voq_debug = opt[1] - '0';
        } else if (strcmp(opt, "-C") == 0) {
            putEnv("RECONFIG_CHECK", "YES");
            fprintf(stderr, "\n%s\n", VOQ_BANNER);
            voq_CheckMode = 1;
            voq_debug = 2;
        } else if (strcmp(opt, "-V") == 0) {
            fprintf(stderr, "%s\n", VOQ_BANNER);
            int version = getExtResourcesVer();
            if (version != -1)
                fprintf(stderr, "external resource shared object version: %d\n", version);
            exit(0);
        } else if (strcmp(opt, "-D") == 0) {
            voqForeground = 1;
        } else {
            printUsageAndExit(argv[0]);
        }
    }

    // The directory of "-d" wins over QMX_ENVDIR, and /etc serves when neither is given.
    if (!env_dir) {
        env_dir = getenv("QMX_ENVDIR");
        if (!env_dir)
            env_dir = const_cast<char *>("/etc");
    }
    if (voq_debug > 1)
        fprintf(stderr, "Reading configuration from %s/qmx.conf\n", env_dir);

    if (initenv_(voqParams, env_dir) < 0) {
        // Kept aside because opening the log may overwrite kzerrno before the failure is reported.
        int savedErr = kzerrno;
        // The log is not open yet at this point; a QMX_LOGDIR in the environment replaces whatever
        // directory the failed read left.
        const char *logDir = getenv("QMX_LOGDIR");
        if (logDir) {
            free(voqParams[VP_QMX_LOGDIR].value);
            voqParams[VP_QMX_LOGDIR].value = putstr_(logDir);
        }
        kz_openlog("voq", voqParams[VP_QMX_LOGDIR].value, voq_debug == 2,
                   voqParams[VP_QMX_LOG_MASK].value);
        kzerrno = savedErr;
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_MM, fname, "initenv_", env_dir);
        voq_Exit(fname);
    }

    // The configured level counts only when no option set one. Text that atoi reads as 0 is raised
    // to 1, so any value present turns debugging on and skips the root check below.
    if (voq_debug == 0 && voqParams[VP_QMX_VOQ_DEBUG].value) {
        voq_debug = atoi(voqParams[VP_QMX_VOQ_DEBUG].value);
        if (voq_debug < 1)
            voq_debug = 1;
    }

    if (voq_debug == 0) {
        if (getuid() != 0) {
            fprintf(stderr, "%s: Real uid is %d, not root\n", argv[0], (int)getuid());
            exit(1);
        }
        if (geteuid() != 0) {
            fprintf(stderr, "%s: Effective uid is %d, not root\n", argv[0], (int)geteuid());
            exit(1);
        }
    }

    // The descriptors must go before kz_openlog further down, or the log's own would be closed
    // with them.
    if (!voqForeground && voq_debug < 2) {
        closeAllDescriptors();
        daemonize_();
        // The system clamps the nice value at -20, so a start from 0 ends there and not at -40.
        if (nice(-40) == -1) {
            // Lowering the priority value is best effort.
        }
    }

    if (voq_debug < 2 && chdir("/tmp") != 0) {
        // The working directory matters only for core files.
    }

    getLogClass_(voqParams[VP_QMX_DEBUG_VOQ].value, voqParams[VP_QMX_TIME_VOQ].value);

    // Below level 2 the configured mask filters the log; from 2 up LOG_DEBUG replaces it.
    if (voq_debug < 2)
        kz_openlog("voq", voqParams[VP_QMX_LOGDIR].value, 0, voqParams[VP_QMX_LOG_MASK].value);
    else
        kz_openlog("voq", voqParams[VP_QMX_LOGDIR].value, 1, "LOG_DEBUG");
    if (logclass & (LC_TRACE | LC_HANG))
        kz_syslog(LOG_DEBUG, "%s: logclass=%x", fname, logclass);

    kz_syslog(LOG_NOTICE, "%s", argvmsg_(argv));

    initAndConfig(voq_CheckMode, &loadStatus);

    // Host number 0 makes this host the master at start-up; without a myHostPtr it is not one.
    masterMe = myHostPtr && myHostPtr->hostNo == 0;

    // A configuration check ends here, before any serving starts. The parent sees exit(-2) as
    // status 254.
    if (voq_CheckMode) {
        if (voq_CheckError == -2) {
            kz_syslog(LOG_WARNING, "Checking Done. Warning(s)/error(s) found.");
            exit(-2);
        }
        kz_syslog(LOG_INFO, "Checking Done.");
        exit(0);
    }

    // From here on the daemon serves: its waits for the name service are
    // bounded.
    hostResolverLimits_(VOQ_RESOLVER_BOUND, VOQ_RESOLVER_BUDGET_MS, exchIntvl < 1.0f ? 1 : (int)exchIntvl);

    if (masterMe) {
        millisleep_(6000);
        initNewMaster();
    }

    extendIndexParams(allInfo.numIndx);
    readLoad(loadStatus);

    // Handlers and timer are set up after the slow start-up steps, including the master's
    // six-second pause, and just before the loop that depends on them.
    installSignalHandlers();
    rearmPeriodicTimer();

    kz_syslog(LOG_DEBUG, "%s: Daemon running (%d,%d,%d)", fname, myClusterPtr ? (int)myClusterPtr->checkSum : 0,
              (int)voq_tcp_port, 7);
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "%s: sampleIntvl=%f exchIntvl=%f hostInactivityLimit=%d masterInactivityLimit=%d retryLimit=%d",
                  fname, (double)sampleIntvl, (double)exchIntvl, (int)hostInactivityLimit, (int)masterInactivityLimit,
                  (int)retryLimit);

    if (voq_debug < 2 && chdir("/tmp") != 0) {
        // As above.
    }
    // mainLoop is declared noreturn, so main needs no return value after it.
    mainLoop();
}
