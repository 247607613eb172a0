/*
 * Builds small clusters of daemons on one machine from network namespaces joined by a bridge, and
 * lets a test drive and question them. The constructor lays out namespaces, addresses and
 * configuration files, and start() then forks a daemon into its host's namespace. Requests run in
 * a short-lived child that joins a host's namespace and hands its result back through an exit
 * status, a pipe or an unlinked file. The methods share the host and cluster lists, the
 * directories and each host's pid, which is above 0 only while a daemon is there to be signalled
 * and reaped. The destructor stops the processes before it removes their namespaces and files.
 */
#include "cluster/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "testutil.h"

namespace cluster {

// The constructor pastes this text unchanged into the cluster file, so a replacement has to bring
// its own Begin and End lines.
const char *const kFastParameters =
    "Begin Parameters\n"
    "EXINTERVAL = 1\n"
    "EVOQ_POLL_INTERVAL = 1\n"
    "PROBE_TIMEOUT = 1\n"
    "HOST_INACTIVITY_LIMIT = 2\n"
    "MASTER_INACTIVITY_LIMIT = 1\n"
    "RETRY_LIMIT = 1\n"
    "End Parameters\n";

namespace {

// Runs a fixed command line; throws when it fails.
void sh(const std::string &cmd)
{
    // Both output streams are dropped, so the exception carries the command itself as the clue to
    // what failed.
    std::string quiet = cmd + " >/dev/null 2>&1";
    if (system(quiet.c_str()) != 0)
        throw std::runtime_error("command failed: " + cmd);
}

// Enters the network namespace of that name (in a child process).
bool enterNetns(const std::string &name)
{
    std::string path = "/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only the calling process moves, and it stays a member after the descriptor is closed; the
    // test process keeps its own network.
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Puts files over /etc's, in a mount namespace of this (child) process
// alone: the passwd and group files of 'userDb', and 'resolvConf' as
// /etc/resolv.conf (each when given).
bool mountOverEtc(const std::string &userDb, const std::string &resolvConf)
{
    // A new mount namespace may still propagate mounts to the machine when "/" is shared. Making
    // the whole tree private first keeps the bind mounts below from covering the machine's own
    // /etc files.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::vector<std::pair<std::string, std::string>> over;
    // A passwd or group file that userDb lacks is skipped, which leaves the system's one in view.
    if (!userDb.empty())
        for (const char *file : {"passwd", "group"})
            if (access((userDb + "/" + file).c_str(), R_OK) == 0)
                over.push_back({userDb + "/" + file, std::string("/etc/") + file});
    if (!resolvConf.empty())
        over.push_back({resolvConf, "/etc/resolv.conf"});
    for (const auto &[from, to] : over)
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    return true;
}

std::vector<std::string> listNetns()
{
    std::vector<std::string> names;
    // With an error code instead of exceptions, a missing /run/netns gives an empty list.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/run/netns", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// Binds a socket of a request to its source port, when one is asked for.
bool bindSourcePort(int fd, int srcPort)
{
    if (srcPort <= 0)
        return true;
    int on = 1;
    // Lets a fixed TCP source port be bound again while an earlier connection from it is still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(srcPort);
    return bind(fd, (sockaddr *)&local, sizeof local) == 0;
}

// The address must be dotted IPv4 text, as in Host::addr; host names are not looked up here.
struct sockaddr_in inetAddress(const std::string &addr, int port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

void removeStaleNamespaces()
{
    // Matches the prefix the constructor makes: "vq4711-0-h2" yields process id 4711. The two must
    // change together.
    static const std::regex ours(R"(^vq(\d+)-)");
    for (const auto &name : listNetns()) {
        std::smatch m;
        if (!std::regex_search(name, m, ours))
            continue;
        int pid = std::stoi(m[1]);
        // Signal 0 delivers nothing and only asks whether the process can be signalled. Namespaces
        // of this process are kept, since another Harness in it may be using them.
        if (pid != getpid() && kill(pid, 0) != 0)
            system(("ip netns del " + name + " >/dev/null 2>&1").c_str());
    }
}

Harness::Harness(int n, const std::string &parameters, const std::string &name)
    : Harness(std::vector<ClusterSpec>{{name, n, parameters}})
{
}

// An empty list throws from at() here, before any namespace or directory has been created.
Harness::Harness(const std::vector<ClusterSpec> &specs) : clusterName(specs.at(0).name)
{
    removeStaleNamespaces();
    static int serial = 0;
    // The serial number keeps several harnesses of one process apart: the second one in process
    // 4711 gets "vq4711-1", with hosts "vq4711-1-h0" and on, and the bridge in "vq4711-1-sw".
    prefix = "vq" + std::to_string(getpid()) + "-" + std::to_string(serial++);

    char tmpl[] = "/tmp/voqcluster.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    confDir = tmpl;
    // mkdtemp makes the directory with mode 0700; opening it lets processes that run as another
    // user read the configuration and reach the programs.
    chmod(confDir.c_str(), 0755);
    serverDir = confDir + "/bin";
    logDir = confDir + "/log";
    mkdir(serverDir.c_str(), 0755);
    mkdir(logDir.c_str(), 0755);
    for (const char *prog : {"zek", "eventprog"})
        std::filesystem::copy_file(VOQ_STANDIN, serverDir + "/" + prog);

    // The bridge lives in a namespace of its own, so neither it nor its ports appear among the
    // machine's interfaces.
    std::string sw = prefix + "-sw";
    sh("ip netns add " + sw);
    sh("ip -n " + sw + " link add br0 type bridge");
    sh("ip -n " + sw + " link set br0 up");
    for (size_t c = 0; c < specs.size(); c++) {
        Cluster cl;
        cl.name = specs[c].name;
        // The first cluster uses confDir itself, which is why writeConf() reaches it; later ones
        // get subdirectories c1, c2 and so on.
        cl.confDir = c == 0 ? confDir : confDir + "/c" + std::to_string(c);
        // Taken before this cluster's hosts are added, so each cluster owns one unbroken range of
        // indexes. Specs of 2 and 3 hosts give firstHost 0 and 2, with host0 and host1 in the
        // first and host2 to host4 in the second.
        cl.firstHost = (int)hosts.size();
        cl.hosts = specs[c].hosts;
        if (c > 0)
            mkdir(cl.confDir.c_str(), 0755);
        clusters.push_back(cl);
        for (int k = 0; k < specs[c].hosts; k++) {
            int i = (int)hosts.size();
            Host h;
            h.name = "host" + std::to_string(i);
            // host0 gets 10.251.0.1. The /24 network ends its usable addresses at .254, which
            // limits a harness to 254 hosts over all its clusters.
            h.addr = "10.251.0." + std::to_string(i + 1);
            h.netns = prefix + "-h" + std::to_string(i);
            h.cluster = (int)c;
            std::string port = "p" + std::to_string(i);
            sh("ip netns add " + h.netns);
            // Creates both ends of the cable at once, the port beside the bridge and eth0 directly
            // inside the host, so the host's namespace has to exist already.
            sh("ip -n " + sw + " link add " + port + " type veth peer name eth0 netns " + h.netns);
            sh("ip -n " + sw + " link set " + port + " master br0 up");
            sh("ip -n " + h.netns + " addr add " + h.addr + "/24 dev eth0");
            sh("ip -n " + h.netns + " link set eth0 up");
            // Loopback starts down in a new namespace; the host needs it to reach its own address,
            // and addLocalRange() puts its routes on it.
            sh("ip -n " + h.netns + " link set lo up");
            hosts.push_back(h);
        }
    }

    std::string hostsFile = "# The test clusters' hosts.\n";
    for (const auto &h : hosts)
        hostsFile += h.addr + " " + h.name + "\n";
    bool several = clusters.size() > 1;
    // A second pass, because the hosts file, the shared file and the RemoteClusters sections name
    // hosts or clusters that are complete only after the first one.
    for (size_t c = 0; c < clusters.size(); c++) {
        const Cluster &cl = clusters[c];
        std::string hostRows;
        for (int i = cl.firstHost; i < cl.firstHost + cl.hosts; i++)
            hostRows += hosts[i].name + "  PC  LINUX  1  ()\n";
        std::string remote;
        if (several) {
            remote = "\nBegin RemoteClusters\nCLUSTERNAME EQUIV\n";
            for (size_t o = 0; o < clusters.size(); o++)
                if (o != c)
                    remote += clusters[o].name + " Y\n";
            remote += "End RemoteClusters\n";
        }
        writeClusterConf((int)c, "hosts", hostsFile);
        // All clusters share serverDir and logDir. Their log files do not collide, since host
        // names are numbered on across clusters and log() finds a file by host name.
        writeClusterConf((int)c, "qmx.conf",
                         "QMX_CONFDIR=" + cl.confDir + "\nQMX_SERVERDIR=" + serverDir + "\nQMX_LOGDIR=" + logDir +
                             "\nQMX_LOG_MASK=LOG_DEBUG\nQMX_VOQ_PORT=" + std::to_string(kPort) +
                             "\nQMX_EVENT_PROGRAM=" + serverDir + "/eventprog\nQMX_EVENT_RECEIVER=nsreceiver\n");
        writeClusterConf((int)c, "qmx.shared", sharedFile());
        writeClusterConf((int)c, "qmx.cluster." + cl.name,
                         "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n" + specs[c].parameters +
                             "\nBegin Host\nHOSTNAME model type server RESOURCES\n" + hostRows + "End Host\n" +
                             remote);
    }
}

std::string Harness::sharedFile(const std::string &types, const std::string &models,
                                const std::string &resources) const
{
    // One cluster alone keeps the plain section; several name their
    // servers, so that each finds the others' masters.
    std::string section = "Begin Cluster\nCLUSTERNAME\n" + clusterName + "\nEnd Cluster\n";
    if (clusters.size() > 1) {
        section = "Begin Cluster\nCLUSTERNAME SERVERS\n";
        // For cluster a with two hosts and b with one, the rows are "a (host0 host1)" and "b
        // (host2)".
        for (const auto &cl : clusters) {
            section += cl.name + " (";
            for (int i = cl.firstHost; i < cl.firstHost + cl.hosts; i++)
                section += (i > cl.firstHost ? " " : "") + hosts[i].name;
            section += ")\n";
        }
        section += "End Cluster\n";
    }
    // The three arguments are whole rows, each ending in a newline, because the End marker follows
    // them directly. An empty one leaves a section with just its header.
    return section + "\nBegin HostType\nTYPENAME\n" + types + "End HostType\n\nBegin HostModel\nMODELNAME CPUFACTOR\n" +
           models + "End HostModel\n\nBegin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n" + resources +
           "End Resource\n";
}

Harness::~Harness()
{
    // The daemons go first, so that none of them starts another zek while the recorded ids are
    // being read.
    for (size_t i = 0; i < hosts.size(); i++)
        stop((int)i);
    // zek outlives a daemon stopped by a signal: stop every one the
    // daemons started, by the ids they recorded.
    std::string calls = testutil::readFile(serverDir + "/zek.calls");
    // In multiline mode the anchors match at each line, so only lines that consist of "pid" and a
    // number count.
    static const std::regex started(R"(^pid (\d+)$)", std::regex::multiline);
    for (std::sregex_iterator it(calls.begin(), calls.end(), started), end; it != end; ++it) {
        int pid = std::stoi((*it)[1]);
        // Only while that id is still our stand-in, not a reused one.
        std::error_code ec;
        // Reading the link fails when the process has already ended, and that id is then skipped.
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe == serverDir + "/zek")
            ::kill(pid, SIGTERM);
    }
    // Uses system() rather than sh(), because an exception leaving a destructor would end the test
    // program. The directory removal below takes an error code for the same reason.
    for (const auto &h : hosts)
        system(("ip netns del " + h.netns + " >/dev/null 2>&1").c_str());
    system(("ip netns del " + prefix + "-sw >/dev/null 2>&1").c_str());
    std::error_code ec;
    std::filesystem::remove_all(confDir, ec);
}

void Harness::writeConf(const std::string &file, const std::string &text)
{
    testutil::writeFile(confDir + "/" + file, text);
}

void Harness::writeClusterConf(int c, const std::string &file, const std::string &text)
{
    testutil::writeFile(clusters.at(c).confDir + "/" + file, text);
}

void Harness::setLink(int i, bool up)
{
    // Linux drops the routes through an interface that goes down, and only the one for its own
    // network returns with it; routes from addLocalRange() have to be added again afterwards.
    sh("ip -n " + hosts.at(i).netns + " link set eth0 " + (up ? "up" : "down"));
}

void Harness::start(int i, const std::vector<std::string> &options)
{
    Host &h = hosts.at(i);
    // Starting a running host is a restart: the old daemon is stopped and reaped first, so that
    // its pid is not lost.
    if (h.pid > 0)
        stop(i);
    std::string out = logDir + "/" + h.name + ".out";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The host name is set in a UTS namespace of the child, so the machine's name stays as it
        // is. Set-up failures leave through _exit, which skips the exit handlers and buffered
        // output copied from the test process. The parent has returned by then and learns of
        // status 125 only through waitExit(), or through stop() if the child has already ended.
        if (!enterNetns(h.netns) || unshare(CLONE_NEWUTS) != 0 ||
            sethostname(h.name.c_str(), h.name.size()) != 0)
            _exit(125);
        if ((!userDbDir.empty() || !resolvConf.empty()) && !mountOverEtc(userDbDir, resolvConf))
            _exit(125);
        // Opened for appending, so output() shows the text of every start of this host, not just
        // the latest.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // Drops descriptors inherited from the test process. A daemon that kept the write end of
        // some pipe open would prevent its reader from seeing the end of the data.
        for (int d = 3; d < 1024; d++)
            close(d);
        // Settings in the tester's own environment must not steer the daemon. The host's own
        // variables are set last, so they win over everything done here.
        for (const char *v : {"QMX_ENVDIR", "QMX_LOGDIR", "QMX_VOQ_DEBUG", "RECONFIG_CHECK", "NLSPATH"})
            unsetenv(v);
        if (resolvConf.empty())
            setenv("DISABLE_HNAME_SERVER", "1", 1);
        else
            unsetenv("DISABLE_HNAME_SERVER");
        for (const auto &[name, value] : h.env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<std::string> args = {VOQ_BINARY};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-d");
        args.push_back(clusters.at(h.cluster).confDir);
        std::vector<char *> argv;
        // The pointers refer to the strings inside args, so args must not change from here on.
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    h.pid = pid;
}

void Harness::startAll()
{
    for (size_t i = 0; i < hosts.size(); i++)
        start((int)i);
}

void Harness::signal(int i, int sig, bool wait)
{
    Host &h = hosts.at(i);
    // This check matters beyond saving work: kill() with pid -1 signals every process the caller
    // may signal, and 0 its whole process group.
    if (h.pid <= 0)
        return;
    ::kill(h.pid, sig);
    // This wait has no time limit, so pass wait as false for a signal the daemon survives. The pid
    // is then kept, and stop(), running() or waitExit() can reap the daemon later.
    if (sig == SIGKILL || wait) {
        int status;
        waitpid(h.pid, &status, 0);
        h.pid = -1;
    }
}

int Harness::stop(int i)
{
    Host &h = hosts.at(i);
    if (h.pid <= 0)
        return -1;
    int status = 0;
    ::kill(h.pid, SIGTERM);
    // Polls for up to five seconds, and the successful poll also reaps the daemon. One that had
    // already ended by itself still yields its real exit status here.
    bool done = testutil::waitFor([&] { return waitpid(h.pid, &status, WNOHANG) == h.pid; }, 5000);
    if (!done) {
        ::kill(h.pid, SIGKILL);
        waitpid(h.pid, &status, 0);
    }
    h.pid = -1;
    // A daemon that exits with 3 after SIGTERM gives 3; one that a signal ended, or that needed
    // SIGKILL, gives -1.
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Harness::running(int i)
{
    Host &h = hosts.at(i);
    if (h.pid <= 0)
        return false;
    int status;
    // With WNOHANG the call returns 0 while the daemon lives. Finding it ended reaps it and
    // discards its status, so a test that wants the status must call waitExit() or stop() instead.
    if (waitpid(h.pid, &status, WNOHANG) == h.pid) {
        h.pid = -1;
        return false;
    }
    return true;
}

int Harness::waitExit(int i, int ms)
{
    Host &h = hosts.at(i);
    if (h.pid <= 0)
        return -1;
    int status = 0;
    // On a timeout the pid is kept, so running() afterwards tells a live daemon from one that a
    // signal killed.
    if (!testutil::waitFor([&] { return waitpid(h.pid, &status, WNOHANG) == h.pid; }, ms))
        return -1;
    h.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Harness::log(int i) const
{
    return testutil::readFile(logDir + "/voq.log." + hosts.at(i).name);
}

std::string Harness::output(int i) const
{
    return testutil::readFile(logDir + "/" + hosts.at(i).name + ".out");
}

bool Harness::waitLog(int i, const std::string &text, int ms) const
{
    // Reads the whole file again at each poll, so text already in the log before the call counts
    // as found.
    return testutil::waitFor([&] { return log(i).find(text) != std::string::npos; }, ms);
}

int Harness::inNetns(int i, const std::function<int()> &fn) const
{
    // The child works on a copy of the test's memory: what fn stores in captured variables is
    // lost, and an exit status carries just 0 to 255. Callers that need more send it through a
    // pipe or a file. Status 125 means the namespace could not be entered.
    pid_t pid = fork();
    if (pid == 0) {
        if (!enterNetns(hosts.at(i).netns))
            _exit(125);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Harness::asClient(int i, const std::function<int()> &fn) const
{
    const Host &h = hosts.at(i);
    return inNetns(i, [&] {
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(h.name.c_str(), h.name.size()) != 0)
            return 125;
        // Set in the child alone, so the test's own environment stays unchanged.
        setenv("QMX_ENVDIR", confDir.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        return fn();
    });
}

std::optional<std::string> Harness::udpAsk(int from, int to, const std::string &bytes, int ms) const
{
    // Source port 0 leaves the choice of port to the kernel.
    return udpAskFrom(from, 0, to, bytes, ms);
}

std::optional<std::string> Harness::udpAskFrom(int from, int srcPort, int to, const std::string &bytes,
                                               int ms) const
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return std::nullopt;
    std::string target = hosts.at(to).addr;
    int rc = inNetns(from, [&] {
        close(pipefd[0]);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (!bindSourcePort(fd, srcPort))
            return 5;
        struct sockaddr_in a = inetAddress(target, kPort);
        if (sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&a, sizeof a) < 0)
            return 1;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return 2;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            return 3;
        // The parent reads only after this child has ended, so the reply must fit into the pipe.
        // An IPv4 datagram carries at most 65507 bytes, and a Linux pipe normally holds 65536.
        if (write(pipefd[1], buf, n) != n)
            return 4;
        return 0;
    });
    // The parent's copy of the write end has to be closed before reading, or the loop below would
    // wait forever for the end of the data.
    close(pipefd[1]);
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        reply.append(buf, n);
    close(pipefd[0]);
    if (rc != 0)
        return std::nullopt;
    // An empty reply datagram gives an empty string, distinct from the nullopt of a timeout or
    // error.
    return reply;
}

std::optional<std::string> Harness::udpCatch(
    int as, int to, const std::string &bytes,
    const std::function<bool(const std::string &dgram, const std::string &sender)> &want, int ms) const
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return std::nullopt;
    std::string self = hosts.at(as).addr;
    // An empty target means listening only, with nothing sent first.
    std::string target = to >= 0 ? hosts.at(to).addr : "";
    int rc = inNetns(as, [&] {
        close(pipefd[0]);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in local = inetAddress(self, kPort);
        // No address reuse is asked for, so the bind fails with status 5 while the host's daemon
        // holds this address and port.
        if (bind(fd, (sockaddr *)&local, sizeof local) != 0)
            return 5;
        if (!target.empty()) {
            struct sockaddr_in a = inetAddress(target, kPort);
            if (sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&a, sizeof a) < 0)
                return 1;
        }
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The limit covers the whole wait, so unwanted datagrams do not extend it: with ms at
            // 2000 and 700 milliseconds gone, the next poll waits at most 1300.
            long left = ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
            struct pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) <= 0)
                return 2;
            char buf[65536];
            struct sockaddr_in from = {};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &len);
            if (n < 0)
                return 3;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::string dgram(buf, n);
            // The predicate runs in the child, so anything it records is invisible to the test. A
            // datagram it refuses is dropped and the loop waits for the next.
            if (want(dgram, text))
                return write(pipefd[1], buf, n) == n ? 0 : 4;
        }
    });
    close(pipefd[1]);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        got.append(buf, n);
    close(pipefd[0]);
    if (rc != 0)
        return std::nullopt;
    return got;
}

int Harness::tcpPort(int i) const
{
    // The outer parentheses are literal and the one group is the second number: "main: Daemon
    // running (1,40123,7)" gives 40123.
    static const std::regex running(R"(main: Daemon running \(\d+,(\d+),7\))");
    std::smatch m;
    std::string text = log(i);
    return std::regex_search(text, m, running) ? std::stoi(m[1]) : 0;
}

std::optional<std::string> Harness::tcpAsk(int from, int to, const std::string &bytes, int ms, int srcPort) const
{
    int port = tcpPort(to);
    if (port == 0)
        return std::nullopt;
    // A file, not a pipe: a large reply would fill a pipe that nobody
    // reads until the child ends.
    char path[] = "/tmp/voqtcpask.XXXXXX";
    int out = mkstemp(path);
    if (out < 0)
        return std::nullopt;
    // The file lives on while a descriptor is open and vanishes with the last one, so no path out
    // of here leaves it in /tmp.
    unlink(path);
    std::string target = hosts.at(to).addr;
    int rc = inNetns(from, [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!bindSourcePort(fd, srcPort))
            return 5;
        struct sockaddr_in a = inetAddress(target, port);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0)
            return 1;
        // Without MSG_NOSIGNAL, a peer that has already closed could end the child by SIGPIPE
        // instead of a failed send.
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size())
            return 2;
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            // The limit applies to each quiet stretch, as received data starts it afresh. Running
            // into it is no error: what has arrived so far is the reply.
            if (poll(&p, 1, ms) != 1)
                return 0;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return 0;
            if (write(out, buf, n) != n)
                return 4;
        }
    });
    std::string reply;
    if (rc == 0) {
        // Parent and child share one file offset through the inherited descriptor, so it stands at
        // the end after the child's writes.
        lseek(out, 0, SEEK_SET);
        char buf[65536];
        for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
            reply.append(buf, n);
    }
    close(out);
    if (rc != 0)
        return std::nullopt;
    return reply;
}

void Harness::addLocalRange(int as, const std::string &cidr)
{
    sh("ip -n " + hosts.at(as).netns + " route add local " + cidr + " dev lo");
    for (size_t i = 0; i < hosts.size(); i++)
        if ((int)i != as)
            sh("ip -n " + hosts[i].netns + " route add " + cidr + " via " + hosts.at(as).addr);
}

int Harness::sendFromAddresses(int as, int to,
                               const std::vector<std::pair<std::string, std::string>> &dgrams) const
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    std::string target = hosts.at(to).addr;
    int rc = inNetns(as, [&] {
        close(pipefd[0]);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The address stays the wildcard, so that each message can choose its own source below.
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(kPort);
        if (fd < 0 || bind(fd, (sockaddr *)&local, sizeof local) != 0)
            return 5;
        struct sockaddr_in dest = inetAddress(target, kPort);
        int sent = 0;
        for (const auto &[source, bytes] : dgrams) {
            char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
            struct iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
            struct msghdr msg = {};
            msg.msg_name = &dest;
            msg.msg_namelen = sizeof dest;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            // CMSG_SPACE counts the padding after the data and sizes the buffer; CMSG_LEN, used in
            // the header below, leaves that padding out.
            msg.msg_controllen = sizeof control;
            struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
            struct in_pktinfo info = {};
            // On sending, ipi_spec_dst sets the source address. It must be local to this
            // namespace, or sendmsg fails and the whole call returns -1, even if earlier datagrams
            // went out.
            inet_pton(AF_INET, source.c_str(), &info.ipi_spec_dst);
            memcpy(CMSG_DATA(c), &info, sizeof info);
            // A full send queue waits; the datagram is not dropped here.
            while (sendmsg(fd, &msg, 0) < 0)
                if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
                    return 6;
            sent++;
        }
        // The count goes through the pipe because an exit status could not hold more than 255.
        return write(pipefd[1], &sent, sizeof sent) == (ssize_t)sizeof sent ? 0 : 4;
    });
    close(pipefd[1]);
    int sent = -1;
    if (rc != 0 || read(pipefd[0], &sent, sizeof sent) != (ssize_t)sizeof sent)
        sent = -1;
    close(pipefd[0]);
    return sent;
}

std::map<std::string, long> Harness::udpCounters(int i) const
{
    int pipefd[2];
    std::map<std::string, long> counters;
    if (pipe(pipefd) != 0)
        return counters;
    inNetns(i, [&] {
        close(pipefd[0]);
        // /proc/self/net shows the network namespace of the process that reads it, which is why
        // the child does the reading.
        std::string text = testutil::readFile("/proc/self/net/snmp");
        return write(pipefd[1], text.data(), text.size()) == (ssize_t)text.size() ? 0 : 4;
    });
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        text.append(buf, n);
    close(pipefd[0]);
    // Two "Udp:" lines: the names, then the values.
    std::vector<std::vector<std::string>> rows;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        std::vector<std::string> words;
        // Skips the five characters of "Udp: ".
        size_t at = 5;
        while (at < line.size()) {
            size_t stop = line.find(' ', at);
            words.push_back(line.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
            at = stop == std::string::npos ? line.size() : stop + 1;
        }
        rows.push_back(words);
    }
    // Pairs the two rows by column: "Udp: InDatagrams NoPorts" over "Udp: 12 3" gives InDatagrams
    // 12 and NoPorts 3. Without both rows the map stays empty.
    if (rows.size() >= 2)
        for (size_t k = 0; k < rows[0].size() && k < rows[1].size(); k++)
            counters[rows[0][k]] = std::stol(rows[1][k]);
    return counters;
}

std::vector<std::vector<std::string>> Harness::events() const
{
    std::vector<std::vector<std::string>> all;
    std::string text = testutil::readFile(serverDir + "/eventprog.calls");
    std::vector<std::string> call;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its newline may still be in the middle of being written, so it is
        // left for a later call.
        if (end == std::string::npos)
            break;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // An empty line closes one call, so a record without it is not reported yet. The lines
        // "4711", "eventprog", "nsreceiver", "nsc", "5" and an empty one give nsreceiver, nsc, 5.
        if (line.empty()) {
            // pid, program name, then the arguments
            if (call.size() >= 2)
                all.emplace_back(call.begin() + 2, call.end());
            call.clear();
        } else {
            call.push_back(line);
        }
    }
    return all;
}

}  // namespace cluster
