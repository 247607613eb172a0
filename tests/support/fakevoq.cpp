/*
 * One background thread plays all the fake daemons: it polls their sockets, logs what arrives,
 * asks the script for an answer and sends it, then runs the tick once per round. The script, the
 * tick and the log are shared with the test's thread under one lock, while the list of fakes is
 * fixed before the thread starts and is read without it. Delays and holds sleep on that same
 * thread, so a slow answer holds up every fake. The functions at the end build reply bytes and
 * nest: a table goes into a host info body, and a body goes into a reply.
 */
#include "fakevoq.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <stdexcept>

#include "testutil.h"

namespace fakevoq {

using testutil::be32;
using testutil::header;
using testutil::xdrString;

bool privateNet(const std::string &hostName)
{
    // The separate host-name namespace is what keeps the sethostname below from renaming the real
    // machine. A false returned after this step leaves the process in the new namespaces.
    if (geteuid() != 0 || unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0)
        return false;
    if (sethostname(hostName.c_str(), hostName.size()) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    // A new network namespace starts with its loopback down. The flags are read first so that
    // IFF_UP is added to those already set.
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return up;
}

int16_t Request::opCode() const
{
    // The high byte comes first: bytes 01 02 give 258. The uint8_t casts keep a byte of 0x80 or
    // more from being sign-extended into the other half. Fewer than two bytes give -1, as do the
    // bytes ff ff.
    return bytes.size() >= 2 ? (int16_t)((uint8_t)bytes[0] << 8 | (uint8_t)bytes[1]) : -1;
}

uint16_t Request::refCode() const
{
    return bytes.size() >= 4 ? (uint16_t)((uint8_t)bytes[2] << 8 | (uint8_t)bytes[3]) : 0;
}

std::string Request::body() const
{
    return bytes.size() > 16 ? bytes.substr(16) : "";
}

static long long monoUsec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static struct sockaddr_in addrOf(const std::string &dotted, int port)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, dotted.c_str(), &sa.sin_addr);
    return sa;
}

FakeDaemons::FakeDaemons(const std::vector<std::string> &addrs, int port)
{
    for (const std::string &a : addrs) {
        Fake f;
        f.addr = a;
        struct sockaddr_in sa = addrOf(a, port);
        f.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (f.udp < 0 || bind(f.udp, (sockaddr *)&sa, sizeof sa) != 0)
            throw std::runtime_error("fake datagram socket at " + a);
        f.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free stream port, which getsockname reads back below.
        struct sockaddr_in any = addrOf(a, 0);
        if (f.listener < 0 || bind(f.listener, (sockaddr *)&any, sizeof any) != 0 || listen(f.listener, 8) != 0)
            throw std::runtime_error("fake listener at " + a);
        socklen_t len = sizeof any;
        getsockname(f.listener, (sockaddr *)&any, &len);
        f.tcpPort = ntohs(any.sin_port);
        fakes.push_back(f);
    }
    // Started last, since run() reads the list of fakes without the lock.
    thread = std::thread([this] { run(); });
}

FakeDaemons::~FakeDaemons()
{
    // The thread looks at this flag only between rounds, so the join also waits out any delay or
    // hold in progress. The sockets are closed after it, when nothing polls them any more.
    stop = true;
    thread.join();
    for (Fake &f : fakes) {
        close(f.udp);
        close(f.listener);
    }
}

void FakeDaemons::script(Script s)
{
    std::lock_guard<std::mutex> g(lock);
    scriptFn = std::move(s);
}

void FakeDaemons::tick(Tick t)
{
    std::lock_guard<std::mutex> g(lock);
    tickFn = std::move(t);
}

int FakeDaemons::tcpPort(int i) const
{
    return fakes.at(i).tcpPort;
}

std::vector<Request> FakeDaemons::requests()
{
    std::lock_guard<std::mutex> g(lock);
    return log;
}

int FakeDaemons::count(int daemon, int opCode)
{
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const Request &r : log)
        n += r.daemon == daemon && r.opCode() == opCode;
    return n;
}

void FakeDaemons::perform(const Request *req, const std::vector<Send> &sends, int conn)
{
    for (const Send &s : sends) {
        if (s.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
        // On a stream the answer goes back on the accepted connection, so fromDaemon and to are
        // ignored. Several sends become successive writes on it.
        if (conn >= 0) {
            ssize_t n = write(conn, s.bytes.data(), s.bytes.size());
            (void)n;
            if (s.holdMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.holdMs));
            continue;
        }
        // A tick has no request to answer: its datagrams leave from fake 0 unless fromDaemon is
        // set, and go to the address in the send itself.
        int from = s.fromDaemon >= 0 ? s.fromDaemon : (req ? req->daemon : 0);
        struct sockaddr_in to = s.toOther || !req ? s.to : req->from;
        sendto(fakes.at(from).udp, s.bytes.data(), s.bytes.size(), 0, (sockaddr *)&to, sizeof to);
        sentCount++;
    }
}

// Reads one framed request from an accepted connection (two seconds at
// most), answers it by the script on that connection and closes it.
void FakeDaemons::serveStream(int daemon)
{
    struct sockaddr_in from = {};
    socklen_t len = sizeof from;
    int conn = accept4(fakes[daemon].listener, (sockaddr *)&from, &len, SOCK_CLOEXEC);
    if (conn < 0)
        return;
    std::string bytes;
    // The target is the header alone at first, and grows by the body's length once the header is
    // in.
    size_t want = 16;
    auto start = std::chrono::steady_clock::now();
    while (bytes.size() < want && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        struct pollfd p = {conn, POLLIN, 0};
        // Short waits let the loop recheck its two-second limit while the peer is silent.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[4096];
        // Never reading past the target makes the size stop at exactly 16, so the length check
        // below cannot be skipped even when header and body arrive together.
        ssize_t n = read(conn, buf, std::min(sizeof buf, want - bytes.size()));
        if (n <= 0)
            break;
        bytes.append(buf, (size_t)n);
        if (bytes.size() == 16) {
            uint32_t length = (uint8_t)bytes[8] << 24 | (uint8_t)bytes[9] << 16 | (uint8_t)bytes[10] << 8 |
                              (uint8_t)bytes[11];
            // A length of 20 makes the target 36. The cap bounds the body at 1 MiB whatever the
            // header claims.
            want = 16 + std::min<uint32_t>(length, 1 << 20);
        }
    }
    Request req;
    req.daemon = daemon;
    req.stream = true;
    req.atUsec = monoUsec();
    req.bytes = bytes;
    req.from = from;
    Script s;
    {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(req);
        // The script is copied here and called after the lock is released, so it may itself call
        // requests() or count() without deadlock.
        s = scriptFn;
    }
    // A request cut short before the end of its header is logged but gets no answer.
    if (s && bytes.size() >= 16)
        perform(&req, s(req), conn);
    close(conn);
}

void FakeDaemons::run()
{
    while (!stop) {
        std::vector<struct pollfd> polls;
        for (const Fake &f : fakes) {
            // Each fake adds two entries, datagram socket first, so entry i belongs to fake i / 2
            // and odd entries are listeners: entry 5 is the listener of fake 2.
            polls.push_back({f.udp, POLLIN, 0});
            polls.push_back({f.listener, POLLIN, 0});
        }
        // The timeout of 5 ms bounds how long an idle round delays the tick and the check of the
        // stop flag.
        int ready = poll(polls.data(), polls.size(), 5);
        for (size_t i = 0; ready > 0 && i < polls.size(); i++) {
            if (!(polls[i].revents & POLLIN))
                continue;
            int daemon = (int)(i / 2);
            if (i % 2) {
                serveStream(daemon);
                continue;
            }
            char buf[65536];
            Request req;
            req.daemon = daemon;
            socklen_t len = sizeof req.from;
            ssize_t n = recvfrom(fakes[daemon].udp, buf, sizeof buf, 0, (sockaddr *)&req.from, &len);
            if (n < 0)
                continue;
            req.bytes.assign(buf, (size_t)n);
            req.atUsec = monoUsec();
            Script s;
            {
                std::lock_guard<std::mutex> g(lock);
                log.push_back(req);
                s = scriptFn;
            }
            if (s)
                perform(&req, s(req), -1);
        }
        Tick t;
        {
            std::lock_guard<std::mutex> g(lock);
            t = tickFn;
        }
        if (t)
            perform(nullptr, t(), -1);
    }
}

std::string replyWithRef(uint16_t refCode, int code, const std::string &body)
{
    return header((int16_t)code, refCode, 7, (uint32_t)body.size()) + body;
}

std::string reply(const Request &req, int code, const std::string &body)
{
    return replyWithRef(req.refCode(), code, body);
}

std::string masterInfoBody(const std::string &name, const std::string &addr, int tcpPort)
{
    struct in_addr a = {};
    inet_pton(AF_INET, addr.c_str(), &a);
    // The address is already in network order and is copied as it stands. The port goes high byte
    // first, and two zero bytes fill its field to four: 6881 becomes 1a e1 00 00.
    std::string body = xdrString(name) + be32(4) + std::string((const char *)&a, 4) + be32(2);
    body += (char)(tcpPort >> 8);
    body += (char)tcpPort;
    body += std::string(2, '\0');
    return body;
}

std::string element(const std::string &row)
{
    // The length counts its own four bytes, so a row of 12 bytes is announced as 16.
    return be32((uint32_t)row.size() + 4) + row;
}

std::string strings(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += xdrString(n);
    return out;
}

std::string xdrFloat(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return be32(bits);
}

std::string shortTable(const std::vector<std::string> &res, const std::vector<std::string> &types,
                       const std::vector<std::string> &models, const std::vector<float> &factors)
{
    // All three counts precede the names. The factors get no count of their own, so pass one for
    // each model.
    std::string out = be32((uint32_t)res.size()) + be32((uint32_t)types.size()) + be32((uint32_t)models.size()) +
                      strings(res) + strings(types) + strings(models);
    for (float f : factors)
        out += xdrFloat(f);
    return out;
}

std::string hostInfoBody(const std::string &table, const std::vector<HostRow> &rows, int numIndices)
{
    std::string out = be32((uint32_t)rows.size()) + be32((uint32_t)numIndices) + table;
    for (const HostRow &r : rows) {
        bool windows = r.windows != "-";
        // Type 3 and model 2 pack to 0x00030002. The type is held to 15 bits because the top bit
        // says that a windows string follows, which makes it 0x80030002.
        uint32_t codes = (uint32_t)(r.type & 0x7fff) << 16 | (uint32_t)(r.model & 0xffff);
        if (windows)
            codes |= 0x80000000u;
        // Only the low 16 bits of the memory fit here: 70000 is written as 4464. The list after
        // the rows carries the full value, in the same order.
        std::string row = xdrString(r.name) + be32(codes) +
                          be32((uint32_t)(r.maxMem & 0xffff) << 16 | (uint32_t)(r.maxCpus & 0xffff)) +
                          be32((uint32_t)r.resClass);
        if (windows)
            row += xdrString(r.windows);
        // Made-up thresholds that differ by index: 1.5, 2.5, 3.5 and so on.
        for (int i = 0; i < numIndices; i++)
            row += xdrFloat(1.5f + (float)i);
        row += be32((uint32_t)r.flags) + be32((uint32_t)r.rexPriority) + be32((uint32_t)r.nDisks) +
               be32((uint32_t)r.maxSwap) + be32((uint32_t)r.maxTmp) + be32((uint32_t)r.resWords.size());
        for (uint32_t w : r.resWords)
            row += be32(w);
        row += be32(0);
        out += element(row);
    }
    for (const HostRow &r : rows)
        out += be32((uint32_t)r.maxMem);
    return out;
}

}  // namespace fakevoq
