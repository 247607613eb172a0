// Helpers shared by the tests: scratch directories, files, processes.
#ifndef VOQ_TESTS_TESTUTIL_H
#define VOQ_TESTS_TESTUTIL_H

#include <functional>
#include <netinet/in.h>
#include <rpc/xdr.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// A scratch directory removed with everything in it when it goes away.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void writeFile(const std::string &path, const std::string &text, int mode = 0644);
std::string readFile(const std::string &path);
bool fileExists(const std::string &path);

// Scoped environment variable: set (or unset with a null value) for the
// lifetime of the object, restored afterwards.
struct ScopedEnv {
    std::string name;
    bool had;
    std::string old;
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
};

struct RunResult {
    int status = -1;       // exit status 0..255, or -1 when killed/timed out
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;   // added or replaced
    std::vector<std::string> unsetEnv;
    int timeoutMs = 20000;
    int uid = -1;                              // run as this user when >= 0
};

// Runs argv[0] with the arguments; returns its exit status and output.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// The source tree's examples directory.
std::string examplesDir();

// This machine's host name.
std::string hostName();

// Writes the example configuration into 'dir' the way the set-up script
// does: paths filled in, the example host renamed to 'host' (this
// machine's name by default).  The directory is made readable by all.
void writeExampleConfig(const std::string &dir, const std::string &logDir,
                        const std::string &host = "");

// Waits until 'pred' holds, polling every 20 ms, for at most 'ms'.
bool waitFor(const std::function<bool()> &pred, int ms);

// A free port on 127.0.0.1 for both UDP and TCP at the time of the call.
int freePort();

// A daemon process started in the background with standard output and
// error in a file; stopped (SIGTERM, then SIGKILL) when it goes away.
struct Process {
    int pid = -1;
    std::string logPath;
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();
    void start(const std::vector<std::string> &argv, const RunOptions &opts,
               const std::string &outputFile);
    // Stops the process; its exit status, or -1 when it was killed.
    int stop();
    bool alive() const;
    std::string output() const { return readFile(logPath); }
    // Open descriptors of the process.
    int fdCount() const;
};

// A UDP socket on 127.0.0.1 for talking to a daemon.
struct UdpPeer {
    int fd = -1;
    UdpPeer();
    ~UdpPeer();
    void send(int port, const std::string &bytes);
    // One datagram within 'ms', or nullopt.
    std::optional<std::string> recv(int ms);
};

// A TCP connection to 127.0.0.1:port (blocking), or fd -1.
struct TcpPeer {
    int fd = -1;
    explicit TcpPeer(int port);
    ~TcpPeer();
    bool send(const std::string &bytes);
    // True when the peer closed the connection within 'ms'.
    bool closedWithin(int ms);
};

// Big-endian encoders for building wire messages by hand.
std::string be32(uint32_t v);
std::string header(int16_t opCode, uint16_t refCode, uint8_t version = 7,
                   uint32_t length = 0, uint16_t reserved16 = 0);
std::string xdrString(const std::string &s);

// 127.0.0.1 at 'port', given in network byte order.
struct sockaddr_in loopback(u_short port);

// True when 'fd' is an open descriptor of this process.
bool isOpen(int fd);
// The number of open descriptors of this process.
int openDescriptors();

// Makes a member of a seam table (kzSock.connect, kzSock.recv ...) fail
// with 'Error' on every call: -1 with errno set.
template <int Error, typename Result, typename... Args>
void failWith(Result (*&member)(Args...))
{
    member = [](Args...) -> Result {
        errno = Error;
        return -1;
    };
}

// Runs 'body' in a child process with a network namespace of its own (a
// private loopback that is up), so that taking reserved ports cannot
// disturb anything else on the machine.  The child's result, or -1 when
// the namespace cannot be made (the caller skips).
int runIsolated(const std::function<int()> &body);

// XDR round trips over byte strings.
using Bytes = std::vector<uint8_t>;
// Encodes into a buffer of 'cap' bytes; 'ok' tells whether the routine
// succeeded; the result holds the bytes up to the final position.
Bytes encodeWith(size_t cap, const std::function<int(XDR *)> &fn, bool *ok = nullptr);
// Decodes over exactly the given bytes; 'endPos' receives the position.
bool decodeWith(const Bytes &wire, const std::function<int(XDR *)> &fn,
                unsigned int *endPos = nullptr);

// Log lines written to standard error while the object lives, without
// their time stamp and level.  Resets the log's repeat filter first.
struct LogCapture {
    std::string raw;   // the whole captured text, once finished
    bool open = true;
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    // Stops capturing; later calls keep what was captured.
    void finish();
    // The texts of the log lines (those that carry the release number).
    std::vector<std::string> texts();
    bool has(const std::string &text);
    int count(const std::string &text);
};

}  // namespace testutil

#endif
