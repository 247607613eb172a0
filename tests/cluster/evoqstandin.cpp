// Stand-in for the external load-index program, driven by its arguments
// (the EVOQARGS of the cluster file).  Files are named by an argument
// followed by "." and the host name, so that the hosts of a cluster
// sharing one directory keep theirs apart.
//
//   --log FILE         records, at the start, its process id, arguments,
//                      environment (QMX_MASTER, QMX_RESOURCES,
//                      KZ_EVOQ_RESOURCES), blocked signals, signals with
//                      other than the default action and open descriptors,
//                      then "ready"; later "fed N", "term", "term ignored",
//                      "killed PID", "exit CODE", one a line
//   --feed FILE        writes to standard output whatever is appended to
//                      FILE, as it comes: the test plays the program's
//                      measurements
//   --ignore-term      SIGTERM does not end it
//   --kill-on-term PID SIGTERM also kills PID (with SIGKILL)
//   --exit CODE        ends with CODE once the feed's present text is
//                      written
//   --close            closes standard output once the first text of the
//                      feed is written ("closed"), and runs on
// It ends by itself after an hour, or when its executable is removed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t termSeen = 0;

void onTerm(int)
{
    termSeen = 1;
}

std::string hostSuffix()
{
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return std::string(".") + name;
}

int logFd = -1;

void record(const std::string &line)
{
    if (logFd < 0)
        return;
    std::string text = line + "\n";
    if (write(logFd, text.data(), text.size()) < 0) {
        // Nothing to tell anyone.
    }
}

std::string envLine(const char *name)
{
    const char *v = getenv(name);
    return std::string("env ") + name + "=" + (v ? v : "(unset)");
}

std::string signalList(bool (*pick)(int))
{
    std::string text;
    for (int sig = 1; sig < NSIG; sig++)
        if (pick(sig))
            text += (text.empty() ? "" : " ") + std::to_string(sig);
    return text.empty() ? "-" : text;
}

bool isBlocked(int sig)
{
    sigset_t set;
    sigprocmask(SIG_SETMASK, nullptr, &set);
    return sigismember(&set, sig) == 1;
}

bool isHandled(int sig)
{
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0)
        return false;
    return old.sa_handler != SIG_DFL;
}

// "pipe" and "socket" for those, else the path the descriptor names.
std::string describeFd(int fd)
{
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0)
        return "?";
    std::string t(target, (size_t)n);
    if (t.compare(0, 5, "pipe:") == 0)
        return "pipe";
    if (t.compare(0, 7, "socket:") == 0)
        return "socket";
    return t;
}

void recordStart(int argc, char **argv)
{
    std::vector<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            int fd = atoi(e->d_name);
            if (fd != own && fd != logFd)
                fds.push_back(fd);
        }
        closedir(d);
    }
    record("start " + std::to_string(getpid()));
    std::string args = "argv";
    for (int i = 0; i < argc; i++)
        args += std::string(" ") + argv[i];
    record(args);
    for (const char *name : {"QMX_MASTER", "QMX_RESOURCES", "KZ_EVOQ_RESOURCES"})
        record(envLine(name));
    record("blocked " + signalList(isBlocked));
    record("handled " + signalList(isHandled));
    std::string list = "fds";
    for (int fd : fds)
        list += " " + std::to_string(fd);
    record(list);
    for (int fd : fds)
        record("fd " + std::to_string(fd) + " " + describeFd(fd));
    record("alarm " + std::to_string(alarm(0)));
}

// Copies what was appended to the feed since the last call to standard
// output; the total copied so far.
struct Feed {
    std::string path;
    int fd = -1;
    long total = 0;

    bool pump()
    {
        if (path.empty())
            return false;
        if (fd < 0)
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool moved = false;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(STDOUT_FILENO, buf + done, (size_t)(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    _exit(3);
                done += w;
            }
            total += n;
            moved = true;
        }
        return moved;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    std::string logPath, feedPath;
    bool ignoreTerm = false;
    int killOnTerm = -1;
    int exitCode = -1;
    bool closeOutput = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--log" && more)
            logPath = argv[++i];
        else if (a == "--feed" && more)
            feedPath = argv[++i];
        else if (a == "--ignore-term")
            ignoreTerm = true;
        else if (a == "--kill-on-term" && more)
            killOnTerm = atoi(argv[++i]);
        else if (a == "--exit" && more)
            exitCode = atoi(argv[++i]);
        else if (a == "--close")
            closeOutput = true;
    }
    if (!logPath.empty())
        logFd = open((logPath + hostSuffix()).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // What the daemon gave, before this program changes any of it.
    recordStart(argc, argv);

    Feed feed;
    if (!feedPath.empty())
        feed.path = feedPath + hostSuffix();
    if (exitCode >= 0) {
        feed.pump();
        record("fed " + std::to_string(feed.total));
        record("exit " + std::to_string(exitCode));
        return exitCode;
    }

    struct sigaction term;
    memset(&term, 0, sizeof term);
    term.sa_handler = onTerm;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
    record("ready");

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe = n > 0 ? std::string(self, (size_t)n) : std::string(argv[0]);
    // An hour in steps of 5 ms.
    for (long step = 0; step < 720000 && access(exe.c_str(), F_OK) == 0; step++) {
        if (termSeen) {
            termSeen = 0;
            if (killOnTerm > 0 && kill(killOnTerm, SIGKILL) == 0)
                record("killed " + std::to_string(killOnTerm));
            if (!ignoreTerm) {
                record("term");
                return 0;
            }
            record("term ignored");
        }
        if (feed.pump()) {
            record("fed " + std::to_string(feed.total));
            if (closeOutput) {
                close(STDOUT_FILENO);
                feed.path.clear();
                record("closed");
            }
        }
        struct timespec pause = {0, 5 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return 0;
}
