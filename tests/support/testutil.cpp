/*
 * Gives tests what they need around a daemon: scratch files and environment settings, child
 * processes, loopback sockets, hand-built wire messages and captured log text. A test typically
 * fills a TempDir with a configuration, then either collects the output of a short command through
 * run or keeps a Process going and polls it with waitFor. TempDir, ScopedEnv, Process, the peers
 * and LogCapture undo their work in their destructors, so a test that leaves early on a failed
 * assertion still cleans up.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/syslog.h"

namespace testutil {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/voqtest.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error code overload reports file system errors without throwing; an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string &path, const std::string &text, int mode)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        throw std::runtime_error("cannot write " + path);
    f << text;
    f.close();
    chmod(path.c_str(), mode);
}

std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool fileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

ScopedEnv::ScopedEnv(const char *n, const char *value) : name(n)
{
    const char *cur = getenv(n);
    // The value is copied before the change, because setenv may invalidate the pointer from
    // getenv. had keeps an unset variable apart from an empty one.
    had = cur != nullptr;
    if (had)
        old = cur;
    if (value)
        setenv(n, value, 1);
    else
        unsetenv(n);
}

ScopedEnv::~ScopedEnv()
{
    if (had)
        setenv(name.c_str(), old.c_str(), 1);
    else
        unsetenv(name.c_str());
}

// Appends what is ready on fd and returns at end of file, on EAGAIN or on another error. The
// descriptor must be non-blocking, or the read would hold up run's time limit.
static void drain(int fd, std::string &into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

// Forks, sends the child's output into two pipes and polls until the child ends or its time is up.
// The pipes are read while waiting, since a child that fills one would block in write and never
// exit.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts)
{
    RunResult r;
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the new descriptor, so 1 and 2 survive execv while the
        // pipe ends do not.
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // Removal comes first, so a name in both lists ends up set.
        for (const auto &name : opts.unsetEnv)
            unsetenv(name.c_str());
        for (const auto &[k, v] : opts.env)
            setenv(k.c_str(), v.c_str(), 1);
        if (opts.uid >= 0) {
            // The group goes first: once setuid has given up root, setgid would be refused.
            if (setgid(opts.uid) != 0 || setuid(opts.uid) != 0)
                _exit(126);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] has to be a path. It returns only on failure,
        // which the caller sees as status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    close(outp[1]);
    close(errp[1]);
    fcntl(outp[0], F_SETFL, O_NONBLOCK);
    fcntl(errp[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeoutMs);
    int status = 0;
    bool done = false;
    while (!done) {
        struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
        poll(fds, 2, 50);
        drain(outp[0], r.out);
        drain(errp[0], r.err);
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            done = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.timedOut = true;
            done = true;
        }
    }
    // Picks up what the child wrote between the last drain and its exit.
    drain(outp[0], r.out);
    drain(errp[0], r.err);
    close(outp[0]);
    close(errp[0]);
    if (!r.timedOut && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

std::string examplesDir()
{
    return std::string(VOQ_SOURCE_DIR) + "/examples";
}

std::string hostName()
{
    char buf[256] = {0};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

static void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
    // Steps past the inserted text: renaming voqhost to voqhost1 would otherwise find voqhost in
    // its own result again and never end.
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

void writeExampleConfig(const std::string &dir, const std::string &logDir, const std::string &host)
{
    std::string name = host.empty() ? hostName() : host;
    for (const char *f : {"qmx.conf", "qmx.shared", "qmx.cluster.demo", "hosts"}) {
        std::string text = readFile(examplesDir() + "/" + f);
        replaceAll(text, "@CONFDIR@", dir);
        replaceAll(text, "@SERVERDIR@", dir);
        replaceAll(text, "@LOGDIR@", logDir);
        replaceAll(text, "voqhost", name);
        writeFile(dir + "/" + f, text);
    }
    chmod(dir.c_str(), 0755);
}

bool waitFor(const std::function<bool()> &pred, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so it is tried at least once, even with ms 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

// Binds a UDP socket to port 0 so that the kernel picks a port, reads it back with getsockname and
// tries the same number for TCP, starting over up to 50 times.
int freePort()
{
    for (int attempt = 0; attempt < 50; attempt++) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(u, (sockaddr *)&a, sizeof a) != 0 || getsockname(u, (sockaddr *)&a, &len) != 0) {
            close(u);
            continue;
        }
        int t = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = bind(t, (sockaddr *)&a, sizeof a) == 0;
        close(t);
        close(u);
        if (ok)
            return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free port");
}

Process::~Process()
{
    stop();
}

void Process::start(const std::vector<std::string> &argv, const RunOptions &opts,
                    const std::string &outputFile)
{
    logPath = outputFile;
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Unlike run, which relies on close-on-exec, this closes inherited descriptors, so that
        // the test's sockets do not stay open in the daemon.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        for (const auto &name : opts.unsetEnv)
            unsetenv(name.c_str());
        for (const auto &[k, v] : opts.env)
            setenv(k.c_str(), v.c_str(), 1);
        if (opts.uid >= 0 && (setgid(opts.uid) != 0 || setuid(opts.uid) != 0))
            _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

int Process::stop()
{
    if (pid <= 0)
        return -1;
    int status = 0;
    kill(pid, SIGTERM);
    bool done = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Makes a second call, such as the destructor's, return at once instead of signalling a pid
    // that may be reused.
    pid = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Process::alive() const
{
    if (pid <= 0)
        return false;
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

int Process::fdCount() const
{
    int n = 0;
    std::error_code ec;
    // The iterator's own descriptor belongs to the test process, so none is subtracted as in
    // openDescriptors. A vanished process gives 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

UdpPeer::UdpPeer()
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
}

UdpPeer::~UdpPeer()
{
    if (fd >= 0)
        close(fd);
}

void UdpPeer::send(int port, const std::string &bytes)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&a, sizeof a);
}

std::optional<std::string> UdpPeer::recv(int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return std::nullopt;
    // Larger than any UDP payload over IPv4, so no datagram is cut short. An empty datagram gives
    // an empty string, not nullopt.
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0)
        return std::nullopt;
    return std::string(buf, n);
}

TcpPeer::TcpPeer(int port)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
}

TcpPeer::~TcpPeer()
{
    if (fd >= 0)
        close(fd);
}

bool TcpPeer::send(const std::string &bytes)
{
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE. A partial send counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

bool TcpPeer::closedWithin(int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    // A close makes the socket readable with recv giving 0; a reset gives -1. If data is waiting,
    // one byte of it is consumed and the answer is false.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = (char)(v >> 24);
    s[1] = (char)(v >> 16);
    s[2] = (char)(v >> 8);
    s[3] = (char)v;
    return s;
}

std::string header(int16_t opCode, uint16_t refCode, uint8_t version, uint32_t length,
                   uint16_t reserved16)
{
    // Four big-endian words: opCode 1, refCode 2, version 7 and length 0 give 00 01 00 02, 07 00
    // 00 00, then eight zero bytes.
    return be32(((uint32_t)(uint16_t)opCode << 16) | refCode) +
           be32(((uint32_t)version << 24) | reserved16) + be32(length) + be32(0);
}

std::string xdrString(const std::string &s)
{
    std::string out = be32((uint32_t)s.size()) + s;
    // The outer remainder leaves multiples of four unpadded: 5 bytes get 3 zeros, 8 bytes get (4 -
    // 0) % 4 = 0.
    out.append((4 - s.size() % 4) % 4, '\0');
    return out;
}

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int openDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (struct dirent *ent = readdir(dir))
        if (ent->d_name[0] != '.')
            count++;
    closedir(dir);
    return count - 1;   // the directory's own descriptor
}

// Status 200 from the child is reserved for a failed set-up, and 250 stands for a child that did
// not exit normally. The body should return other values, within 0 to 255, because an exit status
// keeps only eight bits.
int runIsolated(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) < 0)
            _exit(200);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strcpy(ifr.ifr_name, "lo");
        if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
            _exit(200);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
            _exit(200);
        close(fd);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return 250;
    return WEXITSTATUS(status) == 200 ? -1 : WEXITSTATUS(status);
}

Bytes encodeWith(size_t cap, const std::function<int(XDR *)> &fn, bool *ok)
{
    // XDR is told of cap bytes only; the extra one keeps the buffer non-empty for cap 0. With a
    // filler other than zero, a byte the routine skipped does not pass for padding.
    Bytes buf(cap + 1, 0xEE);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(cap), XDR_ENCODE);
    int done = fn(&xdrs);
    buf.resize(XDR_GETPOS(&xdrs));
    xdr_destroy(&xdrs);
    if (ok != nullptr)
        *ok = done != 0;
    return buf;
}

bool decodeWith(const Bytes &wire, const std::function<int(XDR *)> &fn, unsigned int *endPos)
{
    Bytes copy(wire);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    int ok = fn(&xdrs);
    if (endPos != nullptr)
        *endPos = XDR_GETPOS(&xdrs);
    xdr_destroy(&xdrs);
    return ok != 0;
}

struct sockaddr_in loopback(u_short port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = port;
    return addr;
}

LogCapture::LogCapture()
{
    // Without the reset, a line equal to one from an earlier test could be held back as a repeat.
    // Two captures cannot be open at once.
    kzLogResetRepeat();
    ::testing::internal::CaptureStderr();
}

LogCapture::~LogCapture()
{
    finish();
}

// The flag allows repeated calls, since Google Test hands out a capture only once. texts, has and
// count all end the capture, so lines logged after the first query are not in raw.
void LogCapture::finish()
{
    if (open)
        raw = ::testing::internal::GetCapturedStderr();
    open = false;
}

std::vector<std::string> LogCapture::texts()
{
    finish();
    std::vector<std::string> out;
    // Keeps what follows the release number, which drops the time stamp and level. Lines without
    // the number, such as the rest of a multi-line message, are left out.
    const std::string release = " " KZ_RELEASE_TEXT " ";
    std::istringstream in(raw);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(release);
        if (at != std::string::npos)
            out.push_back(line.substr(at + release.size()));
    }
    return out;
}

bool LogCapture::has(const std::string &text)
{
    for (const std::string &t : texts())
        if (t == text)
            return true;
    return false;
}

int LogCapture::count(const std::string &text)
{
    int n = 0;
    for (const std::string &t : texts())
        n += t == text;
    return n;
}

}  // namespace testutil
