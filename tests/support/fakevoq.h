// A scripted stand-in for daemons, for what real daemons cannot be made
// to do: name each other as master, flood stale replies, forge replies
// from hosts that were not asked, send malformed records.  Each fake
// daemon has a loopback address of its own with a datagram socket on the
// daemon port and a stream listener; one thread serves them all and
// answers every request by the test's script.  Used inside a private
// network namespace (privateNet), so that nothing else on the machine is
// reached.
#ifndef VOQ_TESTS_SUPPORT_FAKEVOQ_H
#define VOQ_TESTS_SUPPORT_FAKEVOQ_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakevoq {

// Moves this process into a network namespace of its own with its
// loopback up, and a host-name namespace where the host is 'hostName'.
// Must run before any thread is started.  False when it cannot (not the
// super-user).
bool privateNet(const std::string &hostName);

// One request as a fake daemon received it.
struct Request {
    int daemon = -1;            // which fake got it
    bool stream = false;        // on a stream connection
    std::string bytes;          // header and body
    struct sockaddr_in from = {};
    long long atUsec = 0;       // when it arrived, on the monotonic clock
    int16_t opCode() const;
    uint16_t refCode() const;
    std::string body() const;
};

// One thing a fake sends in answer.
struct Send {
    std::string bytes;
    int fromDaemon = -1;        // datagram: from this fake's socket (-1: the one asked)
    bool toOther = false;       // datagram: to 'to' instead of the asker
    struct sockaddr_in to = {};
    int delayMs = 0;            // wait this long before sending
    int holdMs = 0;             // stream: keep the connection this long after writing
};

using Script = std::function<std::vector<Send>(const Request &)>;
// Called every few milliseconds between requests.
using Tick = std::function<std::vector<Send>()>;

struct FakeDaemons {
    // Fakes at these addresses (dotted, on the loopback), datagram sockets
    // on 'port'; the thread starts at once.  Throws when a socket cannot be
    // had.
    FakeDaemons(const std::vector<std::string> &addrs, int port);
    ~FakeDaemons();
    FakeDaemons(const FakeDaemons &) = delete;
    FakeDaemons &operator=(const FakeDaemons &) = delete;

    // The script answers every request; the tick runs between them.
    void script(Script s);
    void tick(Tick t);
    // The stream port of fake i (network order in masterInfo bodies is the
    // caller's business: this is host order).
    int tcpPort(int i) const;
    // What the fakes received so far, in order.
    std::vector<Request> requests();
    // Requests with that code that fake i received.
    int count(int daemon, int opCode);
    // Datagrams the fakes sent so far.
    int sent() const { return sentCount.load(); }

private:
    struct Fake {
        std::string addr;
        int udp = -1;
        int listener = -1;
        int tcpPort = 0;
    };
    std::vector<Fake> fakes;
    std::mutex lock;
    Script scriptFn;
    Tick tickFn;
    std::vector<Request> log;
    std::atomic<bool> stop{false};
    std::atomic<int> sentCount{0};
    std::thread thread;
    void run();
    void perform(const Request *req, const std::vector<Send> &sends, int conn);
    void serveStream(int daemon);
};

// Reply bytes: a header with the request's reference, the code, the
// body's length, then the body.
std::string reply(const Request &req, int code, const std::string &body = "");
// The same with another reference (a late reply to an earlier request).
std::string replyWithRef(uint16_t refCode, int code, const std::string &body = "");
// A masterInfo body: the name, the dotted address, the stream port.
std::string masterInfoBody(const std::string &name, const std::string &addr, int tcpPort);
// An arrayElement around 'row'.
std::string element(const std::string &row);
// A string array of the wire's bounded strings.
std::string strings(const std::vector<std::string> &names);
// A shortKzInfo record (not as an element): resource, type and model
// names, and the models' CPU factors.
std::string shortTable(const std::vector<std::string> &res, const std::vector<std::string> &types,
                       const std::vector<std::string> &models, const std::vector<float> &factors);
// One shortHInfo row for a version-7 reply with 'numIndices' thresholds.
struct HostRow {
    std::string name;
    int type, model, maxCpus, maxMem, resClass;
    std::string windows;
    int flags, rexPriority, nDisks, maxSwap, maxTmp;
    std::vector<uint32_t> resWords;   // nRInt and the words
    HostRow(std::string name, int type = 0, int model = 0, int maxCpus = 1, int maxMem = 100, int resClass = 0,
            std::string windows = "-", int flags = 1 /* HI_FLAG_SERVER */, int rexPriority = 0, int nDisks = 1,
            int maxSwap = 200, int maxTmp = 300, std::vector<uint32_t> resWords = {})
        : name(std::move(name)), type(type), model(model), maxCpus(maxCpus), maxMem(maxMem), resClass(resClass),
          windows(std::move(windows)), flags(flags), rexPriority(rexPriority), nDisks(nDisks), maxSwap(maxSwap),
          maxTmp(maxTmp), resWords(std::move(resWords))
    {
    }
};
// A hostInfoReply body: counts, the short table, the rows, the memory list.
std::string hostInfoBody(const std::string &table, const std::vector<HostRow> &rows, int numIndices);
std::string xdrFloat(float value);

}  // namespace fakevoq

#endif
