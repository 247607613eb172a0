// A master of another cluster played by a test, for what two real
// daemons cannot be made to do: its sockets are made inside a host's
// network namespace (a host of the harness whose daemon is not started)
// and then used from the test's own thread, so that a test can script
// each message, read what the daemon sends, and see when it closes.
#ifndef VOQ_TESTS_CLUSTER_FAKEPEER_H
#define VOQ_TESTS_CLUSTER_FAKEPEER_H

#include <optional>
#include <string>
#include <vector>

#include "cluster/harness.h"

namespace cluster {

// What a cluster record (message 200) says, as a fake master sends it.
struct PeerRecord {
    std::string clName;
    std::string master;
    int clusterNo = 0;
    int status = 0;                      // added to clusterNo: CLUS_STAT_RECV_FROM
    int numIndx = 11;
    int numUserIndx = 0;
    std::vector<std::string> indexNames; // numIndx names; the built-in ones when empty
    std::vector<std::string> types = {"LINUX"};
    std::vector<std::string> models = {"PC"};
    std::vector<std::string> resources = {"linux"};
    int typeClass = 1;
    int modelClass = 1;
    int numServers = 1;
    int nRes = 0;                        // bits of the resource words
};

// The built-in index names, in order.
extern const std::vector<std::string> kBuiltinIndices;

// Message 200 of 'record' under a header of 'version' carrying the
// shared-file checksum 'checkSum'.  From version 5 on the short table and
// the index names follow; a version-4 record ends after its resource
// words.
std::string peerRecordMessage(const PeerRecord &record, int version = 7, uint16_t checkSum = 0);

// Message 105: 'clName''s master is 'host' at address 'addr' (dotted) with
// its TCP port 'port'.
std::string clusterRegMessage(const std::string &clName, const std::string &host, const std::string &addr, int port);

struct FakePeer {
    const Harness &h;
    int host;
    std::vector<int> fds;   // closed when the peer goes

    FakePeer(const Harness &h, int host) : h(h), host(host) {}
    ~FakePeer();
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;

    // A socket of 'type' made in the host's namespace, bound to its
    // address at 'port' (any port when 0); -1 on failure.
    int socketAt(int type, int port);
    // A connection from 'srcPort' of the host to host 'to''s daemon's TCP
    // port; -1 on failure.
    int connectTo(int to, int srcPort);
    // A listening socket at 'port' of the host.
    int listenAt(int port);
    // Accepts one connection within 'ms'; -1 when none came.
    int acceptWithin(int listener, int ms);
    void closeFd(int fd);
};

// Sends all of 'bytes'.
bool sendAll(int fd, const std::string &bytes);
// One framed message (header and the body its length gives) within 'ms';
// nullopt when the connection ends or nothing whole comes.
std::optional<std::string> readMessage(int fd, int ms);
// Whether the connection ends within 'ms' without a byte coming first.
bool endsSilently(int fd, int ms);
// One datagram within 'ms', and its sender's address text.
std::optional<std::string> readDatagram(int fd, int ms, std::string *sender = nullptr);
// Sends a datagram to host 'to''s daemon port.
bool sendDatagram(const Harness &h, int fd, int to, const std::string &bytes);

}  // namespace cluster

#endif
