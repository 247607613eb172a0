#include "intlib/daemon.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/syslog.h"

char daemon_dir[KZ_PATH_MAX] = "";

static char daemonpath[KZ_PATH_MAX];

// Read once, at start-up: a later read would show " (deleted)" after the
// executable has been replaced, and the restart wants the path itself.
const char *kzSelfExe(void)
{
    static char exePath[KZ_PATH_MAX];
    static bool known = false;
    if (known)
        return exePath;
    ssize_t n = readlink("/proc/self/exe", exePath, sizeof exePath);
    if (n <= 0 || (size_t)n >= sizeof exePath)
        return nullptr;
    exePath[n] = '\0';
    known = true;
    return exePath;
}

static void raiseSoftLimit(int resource)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(resource, &rl);
    }
}

void daemonize_(void)
{
    kz_closelog();
    // Whatever is buffered would otherwise be written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: %s() failed, %s.\n", "daemonize_", "fork", strerror(errno));
        exit(-1);
    }
    if (pid > 0)
        _exit(0);

    setsid();
    raiseSoftLimit(RLIMIT_NOFILE);
    raiseSoftLimit(RLIMIT_CORE);

    close(0);
    close(1);
    close(2);
    int fd = open("/dev/null", O_RDWR);
    if (fd > 0) {
        dup2(fd, 0);
        close(fd);
    }
    dup2(0, 1);
    dup2(0, 2);
}

// Copies 'path' up to its last '/' into daemon_dir; false when it has none
// or the directory does not fit.
static bool storeDirOf(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return false;
    size_t len = (size_t)(slash - path);
    if (len >= sizeof daemon_dir)
        return false;
    memcpy(daemon_dir, path, len);
    daemon_dir[len] = '\0';
    return true;
}

void saveDaemonDir_(const char *argv0)
{
    daemon_dir[0] = '\0';

    // The directory is where the running executable really lies; argv0
    // may be relative to a directory since left, or a bare name found on
    // the PATH.
    const char *exe = kzSelfExe();
    if (!exe || !storeDirOf(exe)) {
        if (argv0) {
            char joined[2 * KZ_PATH_MAX];
            char cwd[KZ_PATH_MAX];
            joined[0] = '\0';
            if (argv0[0] != '/' && getcwd(cwd, sizeof cwd))
                snprintf(joined, sizeof joined, "%s/%s", cwd, argv0);
            else
                snprintf(joined, sizeof joined, "%s", argv0);
            if (!storeDirOf(joined))
                daemon_dir[0] = '\0';
        }
    }

    if (!argv0)
        return;
    const char *slash = strrchr(argv0, '/');
    const char *file = slash ? slash + 1 : argv0;
    static const struct {
        const char *prefix;
        int id;
    } known[] = {
        {"voq", DAEMON_ID_VOQ},
        {"dok", DAEMON_ID_DOK},
        {"nodeqd", DAEMON_ID_NODEQD},
        {"headqd", DAEMON_ID_HEADQD},
    };
    for (const auto &k : known) {
        if (strncasecmp(file, k.prefix, strlen(k.prefix)) == 0) {
            daemonId = k.id;
            return;
        }
    }
}

// dir + name into daemonpath; refused, not cut, when it does not fit.
static bool composePath(const char *dir, const char *name)
{
    static const char fname[] = "getDaemonPath_";
    int len = snprintf(daemonpath, sizeof daemonpath, "%s%s", dir, name);
    if (len < 0 || (size_t)len >= sizeof daemonpath) {
        daemonpath[0] = '\0';
        kz_syslog(LOG_ERR, "%s: Path of %s in %s is longer than %d characters; not used.", fname,
                  name, dir, KZ_PATH_MAX - 1);
        kzerrno = KZE_BAD_ARGUMENT;
        return false;
    }
    return true;
}

char *getDaemonPath_(const char *name, const char *serverDir)
{
    static const char fname[] = "getDaemonPath_";
    if (!name) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    if (composePath(daemon_dir, name) && access(daemonpath, X_OK) == 0)
        return daemonpath;
    if (daemonpath[0]) {
        int err = errno;
        kz_syslog(LOG_ERR, "%s: Can't access %s: %s. Trying QMX_SERVERDIR.", fname, daemonpath,
                  strerror(err));
    }
    if (!serverDir) {
        kz_syslog(LOG_ERR, "%s: QMX_SERVERDIR is not defined; no path for %s.", fname, name);
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    if (!composePath(serverDir, name))
        return nullptr;
    return daemonpath;
}
