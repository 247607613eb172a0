// Event posting: one child process per event runs the event program with
// the event as its argument vector; nobody waits for it here.
#include "lib/event.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/syslog.h"
#include "lib/usleep.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// kzerrno of a failed fork; no name in the error table.
#define KZE_FORK 75

namespace {

const char *receiverOf(void)
{
    const char *v = genParams_[GP_QMX_EVENT_RECEIVER].value;
    return v && *v ? v : nullptr;
}

// The program path; false (logged, kzerrno set) when it cannot be built.
bool programPath(std::string &path)
{
    static const char fname[] = "kz_postevent()";
    const char *prog = genParams_[GP_QMX_EVENT_PROGRAM].value;
    if (prog && *prog && (prog[0] == '/' || prog[1] == ':')) {
        path = prog;
    } else {
        const char *serverDir = genParams_[GP_QMX_SERVERDIR].value;
        if (!serverDir || !*serverDir) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 49, I18N_PARAM_NEXIST), fname,
                      "QMX_SERVERDIR", "qmx.conf");
            kzerrno = KZE_BAD_ENV;
            return false;
        }
        path = std::string(serverDir) + "/" + (prog && *prog ? prog : EVENT_DEFAULT_PROGRAM);
    }
    // A cut path would start some other program.
    if (path.size() > EVENT_PATH_MAX) {
        kz_syslog(LOG_ERR, "%s: event program path longer than %d characters refused", fname,
                  EVENT_PATH_MAX);
        kzerrno = KZE_BAD_ARGUMENT;
        return false;
    }
    return true;
}

// A forked child starts clean: default signal dispositions, nothing held,
// 0-2 on /dev/null.  With 'forExec' the other descriptors are only marked
// close-on-exec, so that a failed exec can still be logged; otherwise they
// are closed at once.
void cleanChild(bool forExec)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);   // fails harmlessly for KILL, STOP
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        for (int fd = 0; fd < 3; fd++)
            if (devnull != fd)
                dup2(devnull, fd);
        if (devnull > 2)
            close(devnull);
    }
    if (forExec && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    if (close_range(3, ~0U, 0) == 0)
        return;
    long maxFd = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < maxFd; fd++)
        close((int)fd);
}

}  // namespace

int kz_postevent(int number, const char *cluster, char **arguments, int count)
{
    static const char fname[] = "kz_postevent()";

    kzerrno = 0;
    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG, "%s: posting event number %d", fname, number);

    const char *receiver = receiverOf();
    if (!receiver)
        return 0;

    if (count < 0 || (count > 0 && !arguments)) {
        kz_syslog(LOG_ERR,
                  I18N(KZ_NL_SETN_LIB, 6100, "%s: event_arguments list is NULL when num_args is non-zero"),
                  fname);
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (!arguments[i]) {
            kz_syslog(LOG_ERR, "%s: event %d argument %d is NULL", fname, number, i);
            kzerrno = KZE_BAD_ARGUMENT;
            return -1;
        }
    }

    std::string path;
    if (!programPath(path))
        return -1;

    // The vector lives in the parent until the fork; the child only reads it.
    std::vector<std::string> texts;
    std::vector<char *> argv;
    try {
        size_t slash = path.rfind('/');
        texts.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
        texts.push_back(receiver);
        texts.push_back(cluster ? std::string(cluster).substr(0, EVENT_CLUSTER_MAX) : "nocluster");
        texts.push_back(std::to_string(number));
        for (int i = 0; i < count; i++)
            texts.push_back(arguments[i]);
        for (auto &t : texts)
            argv.push_back(t.data());
        argv.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 2, I18N_FUNC_FAIL_M), fname, "malloc");
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }

    pid_t pid = fork();
    if (pid < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 2, I18N_FUNC_FAIL_M), fname, "fork");
        kzerrno = KZE_FORK;
        return -1;
    }
    if (pid == 0) {
        cleanChild(true);
        execv(path.c_str(), argv.data());
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 2, I18N_FUNC_FAIL_M), fname, "execv");
        _exit(1);
    }
    return 0;
}

int kz_postmultievent(int number, const char *cluster, char **arguments, int perEvent, int total)
{
    static const char fname[] = "kz_postmultievent()";

    kzerrno = 0;
    if (!receiverOf())
        return 0;
    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG, "%s: posting event number %d %d times", fname, number,
                  perEvent > 0 ? total / perEvent : 1);

    if (total == 0 || perEvent == 0 || !arguments)
        return kz_postevent(number, cluster, nullptr, 0);
    if (total < 0 || perEvent < 0 || total % perEvent != 0) {
        kz_syslog(LOG_ERR,
                  I18N(KZ_NL_SETN_LIB, 6101,
                       "%s: size of event_arguments (%d) is not a multiple of the number of arguments per event (%d) for event %d"),
                  fname, total, perEvent, number);
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }

    pid_t pid = fork();
    if (pid < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 2, I18N_FUNC_FAIL_M), fname, "fork");
        kzerrno = KZE_FORK;
        return -1;
    }
    if (pid == 0) {
        // This child outlives the call: it must hold none of the caller's
        // descriptors (its service sockets above all).
        cleanChild(false);
        for (int first = 0; first < total; first += perEvent) {
            kz_postevent(number, cluster, arguments + first, perEvent);
            millisleep_(500);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        _exit(0);
    }
    return 0;
}
