// Signals, child processes, the restart and the ways the daemon ends.
#include "voq/signals.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "intlib/daemon.h"
#include "lib/channel.h"
#include "lib/err.h"
#include "lib/event.h"
#include "lib/i18n.h"
#include "lib/osal.h"
#include "lib/sig.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/evoq.h"
#include "voq/voq.h"

volatile sig_atomic_t zekPid = -1;
volatile sig_atomic_t evoq_pid = -1;

// Left by the handlers for serveSignals: the first termination signal,
// whether the reaper ran, and the last death of zek and of evoq (pid 0:
// none).  One slot each is enough: a process dies once between two starts,
// and only the loop starts them, after serveSignals.
static volatile sig_atomic_t termSignal = 0;
static volatile sig_atomic_t reaperRan = 0;
static volatile sig_atomic_t zekDiedPid = 0;
static volatile sig_atomic_t evoqDiedPid = 0;
static volatile sig_atomic_t evoqDiedStatus = 0;

static time_t lastZekStart = 0;

// The termination handler writes a byte here, and the loop's wait watches
// the read end, so that a signal that comes just before the wait does not
// sleep until the periodic step.  Both ends close on exec and never block.
static int termWake[2] = {-1, -1};

void resetSignalState(void)
{
    zekPid = -1;
    evoq_pid = -1;
    termSignal = 0;
    reaperRan = 0;
    zekDiedPid = 0;
    evoqDiedPid = 0;
    evoqDiedStatus = 0;
    lastZekStart = 0;
}

void term_handler(int sig)
{
    if (termSignal == 0)
        termSignal = sig;
    if (termWake[1] >= 0) {
        int savedErrno = errno;
        // A full pipe already wakes the loop.
        ssize_t n = write(termWake[1], "", 1);
        (void)n;
        errno = savedErrno;
    }
}

int termWakeFd(void)
{
    return termWake[0];
}

void child_handler(int)
{
    int savedErrno = errno;
    int status;
    pid_t pid;

    reaperRan = 1;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == evoq_pid) {
            evoqDiedPid = pid;
            evoqDiedStatus = status;
            evoq_pid = -1;
        } else if (pid == zekPid) {
            zekDiedPid = pid;
            zekPid = -1;
        }
        // Event programs and stream-client servers are collected silently.
    }
    errno = savedErrno;
}

void installSignalHandlers(void)
{
    // Without the pipe the loop still ends, at its next periodic step.
    if (termWake[0] < 0 && pipe2(termWake, O_CLOEXEC | O_NONBLOCK) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "installSignalHandlers", "pipe");
        termWake[0] = termWake[1] = -1;
    }
    static const int termSignals[] = {
        SIGHUP, SIGINT, SIGTERM, SIGXCPU, SIGXFSZ, SIGPROF, SIGPWR, SIGUSR1, SIGUSR2,
#ifdef SIGLOST
        SIGLOST,
#endif
    };
    for (int sig : termSignals)
        Signal_(sig, term_handler);
    Signal_(SIGCHLD, child_handler);
    Signal_(SIGPIPE, SIG_IGN);
    Signal_(SIGALRM, SIG_IGN);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void prepareChild(int outFd)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // KILL, STOP and the C library's own signals refuse; that is harmless.
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    alarm(0);

    if (outFd != CHILD_KEEP_STDIO) {
        // dup2 leaves the copy open across exec; a descriptor that is
        // standard output already keeps its own close-on-exec flag.
        if (outFd >= 0 && outFd != STDOUT_FILENO)
            dup2(outFd, STDOUT_FILENO);
        else if (outFd == STDOUT_FILENO)
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            for (int fd = 0; fd <= 2; fd++)
                if (fd != devnull && !(fd == STDOUT_FILENO && outFd >= 0))
                    dup2(devnull, fd);
            if (devnull > 2)
                close(devnull);
        }
    }
    if (close_range(3, ~0U, 0) == 0)
        return;
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536)
        maxFd = 65536;
    for (long fd = 3; fd < maxFd; fd++)
        close((int)fd);
}

// The daemon's own command line, as the system holds it: zek is started
// with the same arguments.
static std::vector<std::string> ownArguments(void)
{
    std::vector<std::string> args;
    FILE *f = fopen("/proc/self/cmdline", "re");
    if (!f)
        return args;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    fclose(f);
    // Each argument ends with a null character.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

void startZEK(void)
{
    static const char fname[] = "startZEK";

    time_t now = kzSys.time(nullptr);
    if (now - lastZekStart < ZEK_START_INTERVAL)
        return;
    lastZekStart = now;

    const char *found = getDaemonPath_("/zek", voqParams[VP_QMX_SERVERDIR].value);
    if (!found) {
        kz_syslog(LOG_ERR, "%s: No path for zek; not started.", fname);
        return;
    }
    std::string path = found;
    std::vector<std::string> args = ownArguments();
    std::vector<char *> argv;
    argv.push_back(path.data());
    for (size_t i = 1; i < args.size(); i++)
        argv.push_back(args[i].data());
    argv.push_back(nullptr);

    // The reaper must not see the child before zekPid names it.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    pid_t pid = fork();
    if (pid == 0) {
        prepareChild(-1);
        execv(path.c_str(), argv.data());
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "execv", path.c_str());
        _exit(-1);
    }
    zekPid = pid < 0 ? -1 : pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "fork");
}

static void closeServiceSockets(void)
{
    if (voqSock >= 0)
        chanClose_(voqSock);
    if (voqTcpSock >= 0)
        chanClose_(voqTcpSock);
    voqSock = -1;
    voqTcpSock = -1;
}

[[noreturn]] static void termExit(int sig)
{
    static const char fname[] = "term_handler";

    if (logclass & (LC_TRACE | LC_HANG))
        kz_syslog(LOG_DEBUG, "%s: Entering this routine...", fname);
    // A second signal of the same kind ends the process at once.
    Signal_(sig, SIG_DFL);
    kz_syslog(LOG_ERR, "%s: Received signal %d, exiting", fname, sig);
    closeServiceSockets();
    stopEvoq();
    if (masterMe && myClusterPtr && myHostPtr) {
        char *hostName = myHostPtr->hostName;
        kz_postevent(EV_HOST_UNAVAIL, myClusterPtr->clName, &hostName, 1);
    }
    _i18n_end(kz_catd);
    exit(0);
}

void serveSignals(void)
{
    static const char fname[] = "child_handler";

    // Taken with SIGCHLD held, so that no death is lost between the read
    // and the clearing.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    int reaped = reaperRan;
    int zekDied = zekDiedPid;
    int evoqDied = evoqDiedPid;
    int evoqStatus = evoqDiedStatus;
    reaperRan = 0;
    zekDiedPid = 0;
    evoqDiedPid = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);

    if (reaped && (logclass & (LC_TRACE | LC_HANG)))
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);
    if (evoqDied) {
        int code = (evoqStatus >> 8) & 0xff;
        int sig = (evoqStatus & 0xff) != 0 && code == 0 ? evoqStatus & 0x7f : 0;
        kz_syslog(LOG_ERR, "%s: evoq (pid=%d) died (exit_code=%d,exit_sig=%d)", fname, evoqDied, code, sig);
    }
    if (zekDied && (logclass & LC_ZEK))
        kz_syslog(LOG_DEBUG, "child_handler: zek (pid=%d) died", zekDied);

    if (termSignal)
        termExit(termSignal);
}

void reconfig(void)
{
    static const char fname[] = "reconfig()";

    kz_syslog(LOG_INFO, "Restarting VOQ");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    const char *found = getDaemonPath_("/voq", voqParams[VP_QMX_SERVERDIR].value);
    if (!found) {
        kz_syslog(LOG_ERR, "%s: No path for voq; the daemon goes on without a restart.", fname);
        return;
    }
    std::string path = found;
    kz_syslog(LOG_DEBUG, "%s: %s", fname, path.c_str());

    // Only the levels the new process accepts as an option; a higher one
    // from QMX_VOQ_DEBUG would make it refuse its command line.
    std::string level;
    if (voq_debug > 0)
        level = std::string("-").append(std::to_string(voq_debug < RESTART_MAX_DEBUG ? voq_debug : RESTART_MAX_DEBUG));
    std::string envDir = env_dir ? env_dir : "";
    std::vector<char *> argv;
    argv.push_back(path.data());
    if (!level.empty())
        argv.push_back(level.data());
    if (env_dir) {
        argv.push_back(const_cast<char *>("-d"));
        argv.push_back(envDir.data());
    }
    // Under a supervisor (-D at debug level 0 or 1) the new image takes
    // this process's place: a child whose parent exits would look to the
    // supervisor like the end of the daemon, which it would then stop.
    bool inPlace = voqForeground && voq_debug < 2;
    if (inPlace)
        argv.push_back(const_cast<char *>("-D"));
    argv.push_back(nullptr);
    if (inPlace) {
        stopEvoq();
        closeServiceSockets();
        fflush(nullptr);
        prepareChild(CHILD_KEEP_STDIO);
        execvp(path.c_str(), argv.data());
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "execvp", path.c_str());
        voq_Exit(fname);
    }

    // The child waits until this process has exited (the gate's end of
    // file), so that the new daemon finds the service port free; until the
    // fork has succeeded nothing is stopped, and a failed fork leaves the
    // daemon serving.
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "pipe");
        return;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "fork");
        close(gate[0]);
        close(gate[1]);
        return;
    }
    if (pid == 0) {
        close(gate[1]);
        char byte;
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(gate[0]);
        prepareChild(voq_debug >= 2 ? CHILD_KEEP_STDIO : -1);
        execvp(path.c_str(), argv.data());
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "execvp", path.c_str());
        voq_Exit(fname);
    }

    close(gate[0]);
    stopEvoq();
    closeServiceSockets();
    exit(0);
}
