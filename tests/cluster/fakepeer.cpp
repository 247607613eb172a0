/*
 * Builds the cluster messages a scripted master sends and moves them over real sockets. A message
 * builder returns a finished byte string, which the test passes to sendAll or sendDatagram on a
 * descriptor obtained from a FakePeer. The peer's methods all get their sockets through socketAt,
 * except accepted connections, and record them in fds, which the destructor closes. The reading
 * functions take a bare descriptor and a time limit, and leave it open whatever they return.
 */
#include "cluster/fakepeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "testutil.h"

namespace cluster {

using testutil::be32;
using testutil::xdrString;

const std::vector<std::string> kBuiltinIndices = {"r15s", "r1m", "r15m", "ut", "pg", "io",
                                                  "ls",   "it",  "tmp",  "swp", "mem"};

std::string peerRecordMessage(const PeerRecord &r, int version, uint16_t checkSum)
{
    // shortCInfo, fields in wire order.
    std::string body = xdrString(r.clName) + xdrString(r.master) + xdrString("root") +
                       be32((uint32_t)(r.clusterNo | r.status)) + be32((uint32_t)r.numServers) + be32(0) + be32(0) +
                       be32(1) + be32((uint32_t)r.typeClass) + be32((uint32_t)r.modelClass) +
                       be32((uint32_t)r.numIndx) + be32((uint32_t)r.numUserIndx) + be32(0);
    body += be32(1) + xdrString("root") + be32(0);   // one administrator
    body += be32((uint32_t)r.nRes);
    // The loop runs through nRes / 32 inclusive, so nRes = 5 gives one word and nRes = 32 gives
    // two. Only bit 0 of the first word is set; with nRes = 0 no word is sent.
    if (r.nRes > 0)
        for (int w = 0; w <= r.nRes / 32; w++)
            body += be32(w == 0 ? 1 : 0);
    if (version >= 6)
        body += be32(0);   // reserved
    if (version >= 5) {
        body += be32((uint32_t)r.resources.size()) + be32((uint32_t)r.types.size()) + be32((uint32_t)r.models.size());
        for (const auto &n : r.resources)
            body += xdrString(n);
        for (const auto &n : r.types)
            body += xdrString(n);
        for (const auto &n : r.models)
            body += xdrString(n);
        for (size_t i = 0; i < r.models.size(); i++)
            body += be32(0x3f800000);   // CPU factor 1.0
        std::vector<std::string> names = r.indexNames;
        if (names.empty())
            names.assign(kBuiltinIndices.begin(), kBuiltinIndices.end());
        // Exactly numIndx names are written, whatever indexNames holds: extra names are dropped
        // and missing ones made up. With the 11 built-in names and numIndx = 13, the last two are
        // x11 and x12.
        for (int i = 0; i < r.numIndx; i++)
            body += xdrString(i < (int)names.size() ? names[i] : "x" + std::to_string(i));
    }
    return testutil::header((int16_t)200, 0, (uint8_t)version, (uint32_t)body.size(), checkSum) + body;
}

std::string clusterRegMessage(const std::string &clName, const std::string &host, const std::string &addr, int port)
{
    // The address and the port travel as opaque blocks of 4 and 2 bytes,
    // in network order.
    struct in_addr a = {};
    inet_pton(AF_INET, addr.c_str(), &a);
    std::string raw((const char *)&a, 4);
    // XDR pads opaque data to a multiple of four, hence the two zero bytes after the port. Port
    // 700 (0x02bc) becomes 02 bc 00 00.
    std::string portBytes = {(char)(port >> 8), (char)(port & 0xff), 0, 0};
    return testutil::header((int16_t)105, 0) + xdrString(clName) + xdrString(host) + be32(4) + raw + be32(2) +
           portBytes;
}

FakePeer::~FakePeer()
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

int FakePeer::socketAt(int type, int port)
{
    std::string path = "/run/netns/" + h.hosts.at(host).netns;
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (target < 0 || home < 0) {
        close(target);
        close(home);
        return -1;
    }
    int fd = -1;
    // A socket belongs to the network namespace it was created in for its whole life, so the
    // thread needs to be inside only while making and binding it.
    if (setns(target, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, h.hosts.at(host).addr.c_str(), &local.sin_addr);
        if (bind(fd, (sockaddr *)&local, sizeof local) != 0) {
            close(fd);
            fd = -1;
        }
        // Reached on bind failure too, since otherwise this thread's later sockets would be
        // created in the host's namespace.
        setns(home, CLONE_NEWNET);
    }
    close(target);
    close(home);
    if (fd >= 0)
        fds.push_back(fd);
    return fd;
}

int FakePeer::connectTo(int to, int srcPort)
{
    int port = h.tcpPort(to);
    int fd = socketAt(SOCK_STREAM, srcPort);
    if (fd < 0 || port == 0)
        return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, h.hosts.at(to).addr.c_str(), &a.sin_addr);
    // On failure the socket stays in fds, still bound to srcPort until the peer is destroyed.
    return connect(fd, (sockaddr *)&a, sizeof a) == 0 ? fd : -1;
}

int FakePeer::listenAt(int port)
{
    int fd = socketAt(SOCK_STREAM, port);
    return fd >= 0 && listen(fd, 8) == 0 ? fd : -1;
}

int FakePeer::acceptWithin(int listener, int ms)
{
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        fds.push_back(fd);
    return fd;
}

void FakePeer::closeFd(int fd)
{
    for (int &kept : fds)
        if (kept == fd) {
            close(fd);
            // The slot is cleared so that the destructor cannot close an unrelated descriptor that
            // has since been given the same number.
            kept = -1;
        }
}

bool sendAll(int fd, const std::string &bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. A partial send counts as failure and is not resumed.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

// Reads exactly 'n' bytes before the deadline.
static bool readExactly(int fd, std::string &into, size_t n, std::chrono::steady_clock::time_point deadline)
{
    // n is the total size wanted, including what the string already holds, so a second call with a
    // larger n continues the same message.
    while (into.size() < n) {
        // Recomputed on each pass, so a sender that trickles bytes cannot stretch the wait beyond
        // the deadline.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1)
            return false;
        char buf[65536];
        size_t want = std::min(sizeof buf, n - into.size());
        ssize_t got = recv(fd, buf, want, 0);
        if (got <= 0)
            return false;
        into.append(buf, (size_t)got);
    }
    return true;
}

std::optional<std::string> readMessage(int fd, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string msg;
    if (!readExactly(fd, msg, 16, deadline))
        return std::nullopt;
    // The body length is big-endian in header bytes 8 to 11. Going through uint8_t keeps bytes of
    // 0x80 and above from being sign-extended. Bytes 00 00 01 04 give 260, so reading continues
    // until msg holds 276 bytes.
    uint32_t length = (uint32_t)(uint8_t)msg[8] << 24 | (uint32_t)(uint8_t)msg[9] << 16 |
                      (uint32_t)(uint8_t)msg[10] << 8 | (uint32_t)(uint8_t)msg[11];
    if (!readExactly(fd, msg, 16 + (size_t)length, deadline))
        return std::nullopt;
    return msg;
}

bool endsSilently(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    char b;
    ssize_t n = recv(fd, &b, 1, 0);
    // A reset counts as an ending just as an orderly close does. A byte that does arrive is
    // consumed here and lost to later reads.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<std::string> readDatagram(int fd, int ms, std::string *sender)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return std::nullopt;
    char buf[65536];
    struct sockaddr_in from = {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &len);
    if (n < 0)
        return std::nullopt;
    if (sender) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        *sender = text;
    }
    // An empty datagram yields an empty string, distinct from the nullopt of a timeout or error.
    return std::string(buf, (size_t)n);
}

bool sendDatagram(const Harness &h, int fd, int to, const std::string &bytes)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(Harness::kPort);
    inet_pton(AF_INET, h.hosts.at(to).addr.c_str(), &a.sin_addr);
    return sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&a, sizeof a) == (ssize_t)bytes.size();
}

}  // namespace cluster
