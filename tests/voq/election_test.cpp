// The election in the test process: a cluster of hosts on loopback
// addresses 127.77.0.1.., each host but the local one a UDP socket at the
// daemon port that catches what the daemon sends it.  Encoded datagrams go
// through the dispatcher, as the loop hands them over; the bookkeeping is
// stepped by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "intlib/daemon.h"
#include "lib/channel.h"
#include "lib/err.h"
#include "lib/event.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/info.h"
#include "voq/internal.h"
#include "voq/load.h"
#include "voq/loop.h"
#include "voq/voq.h"
#include "voq/xdr.h"

using namespace testutil;

namespace {

// Kept outside the fixture, so the clock is not set back between tests or between the cases of one
// test; it only moves forward.
time_t fakeNow = 2000000;
// Every log line gets its own repeat window.
time_t advancingTime(time_t *out)
{
    // A call moves the clock 1000 seconds on before it reports, so two calls in a row differ by
    // that much: the first returns 2001000, the next 2002000. The return value and the optional
    // out parameter agree, as with time().
    fakeNow += 1000;
    if (out)
        *out = fakeNow;
    return fakeNow;
}

std::string hostAddr(int i)
{
    return "127.77.0." + std::to_string(i + 1);
}

// Four bytes of a literal that may hold NULs.
std::string raw4(const char (&four)[5])
{
    // The explicit length keeps embedded NULs; the array's fifth byte is the literal's own
    // terminator and is left out. Used for bytes such as "\x0f\xa0\0\0", port 4000 in network
    // order padded to a multiple of four.
    return std::string(four, 4);
}

// The result is in network byte order, the form the host nodes and the cluster's server addresses
// are filled with, so it is stored without a further conversion.
in_addr_t inetAddr(const std::string &text)
{
    return inet_addr(text.c_str());
}

// The port is taken in host order and converted here. Passing 0 leaves the choice to the kernel
// when the address is bound.
struct sockaddr_in sockAddr(const std::string &addr, int port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inetAddr(addr);
    a.sin_port = htons(port);
    return a;
}

// A socket bound to one address and port: UDP catches datagrams, TCP
// listens.
struct Socket {
    int fd = -1;
    // A failed bind or listen leaves fd at -1 instead of throwing, so a test that depends on the
    // socket has to check fd itself. The object owns the descriptor and a copy would close it
    // twice, which is why the fixture keeps its sockets behind unique_ptr.
    Socket(int type, const std::string &addr, int port)
    {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = sockAddr(addr, port);
        // Only a stream socket listens. Its backlog lets the kernel complete a connection before
        // accept() is called, so the daemon code can connect to a test socket within this one
        // thread.
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    // Needed after binding to port 0, when the kernel has picked the number. The result is in host
    // order.
    int port() const
    {
        struct sockaddr_in a = {};
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        return ntohs(a.sin_port);
    }
    // Everything queued.  Loopback datagrams are queued before the
    // sending call returns, so nothing is waited for.
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        char buf[8192];
        // The loop ends on the -1 of an empty queue, not on 0, so a datagram without any bytes
        // still counts as one and yields an empty string. Datagrams longer than the buffer would
        // be cut to 8192 bytes.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
            out.emplace_back(buf, n);
        return out;
    }
};

// A datagram taken apart: its header and, for 103, 104 and 105, its body.
struct Dgram {
    QMXHeader hdr = {};
    masterReg reg = {};
    statInfo info = {};
    clusterReg creg = {};
    masterInfo minfo = {};
    // True only if the header and the body that belongs to its code decoded and no byte was left
    // over.
    bool ok = false;
};

// Decoding works on a copy because xdrmem_create() wants writable memory. The header comes first,
// since its code selects the body decoder; a code without a case must be a header alone to pass
// the length check at the end.
Dgram parse(const std::string &bytes)
{
    Dgram d;
    XDR xdrs;
    std::vector<char> buf(bytes.begin(), bytes.end());
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_DECODE);
    d.ok = xdr_QMXHeader(&xdrs, &d.hdr);
    if (d.ok) {
        switch (d.hdr.opCode) {
        case OP_MASTER_REG:
            d.ok = xdr_masterReg(&xdrs, &d.reg, &d.hdr);
            // The word array is released at once, so a Dgram owns nothing on the heap and can be
            // copied in and out of vectors. Tests can still look at numResWords, but not at the
            // words.
            free(d.reg.resBits);
            d.reg.resBits = nullptr;
            break;
        case OP_CONF_INFO:
            d.ok = xdr_statInfo(&xdrs, &d.info, &d.hdr);
            break;
        case OP_MASTER_WHO:
        case OP_CLUSTER_REG:
            d.ok = xdr_clusterReg(&xdrs, &d.creg, &d.hdr);
            break;
        case REPLY_OK:
        case REPLY_WRONG_MASTER:
            // These replies may come with or without a body. A datagram can carry a body while its
            // header says length 0, so unread bytes count as a sign of a body as well.
            if (d.hdr.length > 0 || XDR_GETPOS(&xdrs) < buf.size())
                d.ok = xdr_masterInfo(&xdrs, &d.minfo, &d.hdr);
            break;
        default:
            break;
        }
        // Trailing bytes make the datagram invalid, which catches a sender that writes more than
        // the decoder of that code consumes.
        d.ok = d.ok && XDR_GETPOS(&xdrs) == buf.size();
    }
    xdr_destroy(&xdrs);
    return d;
}

// Encodes the header and, if body is not null, the body behind it. The template lets one function
// serve the differently typed XDR routines. A failed encoding yields an empty string.
template <typename T>
std::string encode(int opCode, T *body, bool_t (*fn)(XDR *, T *, QMXHeader *))
{
    char buf[8192];
    QMXHeader hdr = {};
    initQMXHeader_(&hdr);
    hdr.opCode = (int16_t)opCode;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    bool ok = xdr_QMXHeader(&xdrs, &hdr) && (!body || fn(&xdrs, body, &hdr));
    std::string out = ok ? std::string(buf, XDR_GETPOS(&xdrs)) : std::string();
    xdr_destroy(&xdrs);
    return out;
}

// Builds a record without resource bits; a test that wants them sets numResWords and resBits
// afterwards. The port is given in host order and stored in network order.
masterReg announcement(const std::string &cluster, const std::string &master, int flags, unsigned seqNo,
                       int checkSum, int port)
{
    masterReg reg = {};
    snprintf(reg.clName, sizeof reg.clName, "%s", cluster.c_str());
    snprintf(reg.hostName, sizeof reg.hostName, "%s", master.c_str());
    reg.flags = flags;
    reg.seqNo = seqNo;
    reg.checkSum = checkSum;
    reg.portno = htons(port);
    return reg;
}

// build() gives the local cluster this checksum and announce() sends it by default, so a
// configuration mismatch appears only where a test passes another value.
const int kCheckSum = 4711;
const char *const kCluster = "nsc";

// Fixture for one daemon in a simulated cluster. A test calls build(), then slaveOf() or
// asMaster(), triggers the code with deliver() or a direct call, and examines received(), the log
// and events(). Tests with a table of cases call TearDown() and SetUp() themselves between cases,
// so both must work repeatedly on the same object.
class Election : public ::testing::Test {
protected:
    TempDir dir;
    int port = 0;                                   // the daemon port of every host
    // Indexed by host number. The nodes belong to cluster.hostList, which TearDown() frees, so
    // these are plain references.
    std::vector<hostNode *> hosts;
    std::map<int, std::unique_ptr<Socket>> peers;   // by host number
    clusterNode cluster = {};
    // The log text collected so far. Google Test permits one stderr capture at a time, so the text
    // is gathered here whenever a capture is closed and reopened.
    std::string captured;
    // Offset in captured up to which fresh() has already handed out the log.
    size_t seen = 0;
    // Whether a capture is open. It keeps logs() from ending a capture that has already been
    // ended.
    bool capturing = false;

    void SetUp() override
    {
        voqResetState();
        kzSys.time = advancingTime;
        kz_openlog("election_test", nullptr, 1, "LOG_DEBUG3");
        logclass = LC_COMM;
        allInfo.numIndx = 11;
        allInfo.nRes = 11;
        ASSERT_EQ(chanInit_(), 0);
        // The daemon's own service socket, from which its datagrams go out. It does not occupy the
        // common daemon port; the peers bind that number on their separate loopback addresses.
        voqSock = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
        ASSERT_GE(voqSock, 0);
        port = freePort();
        voq_port = (uint16_t)port;

        std::string program = dir.file("eventprog");
        writeFile(program, readFile(VOQ_STANDIN), 0755);
        // The directory outlives a TearDown() and SetUp() pair inside one test, so a record of
        // calls left by the previous case would otherwise be counted for the next one.
        unlink((program + ".calls").c_str());
        genParams_[GP_QMX_EVENT_RECEIVER].value = strdup("rcv");
        genParams_[GP_QMX_EVENT_PROGRAM].value = strdup(program.c_str());
        captured.clear();
        seen = 0;
        ::testing::internal::CaptureStderr();
        capturing = true;
    }

    void TearDown() override
    {
        // Closes the open capture. The next SetUp() starts a new one, and Google Test aborts if
        // one is still running.
        logs();
        // Event programs run as child processes. Waiting for them here keeps a late one from
        // writing into the next case's call record or into a directory that is being removed.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        chanResetTable_();
        // Closes the peer sockets, so that the next case can bind the same loopback addresses
        // again.
        peers.clear();
        if (cluster.hostList)
            freeHostNodes(cluster.hostList, 1);
        if (cluster.clientList)
            freeHostNodes(cluster.clientList, 1);
        // Drops the pointers to the freed lists. The next build() appends through cluster.hostList
        // and needs it to start out null.
        cluster = {};
        hosts.clear();
        // The cluster and the shared-resource entries are the test's own,
        // not the reset's to free.
        targetClusterList = nullptr;
        sharedResourceHead = nullptr;
        voqResetState();
    }

    // 'n' server hosts host0..; the local host is host 'own'.
    void build(int n, int own)
    {
        cluster.clName = const_cast<char *>(kCluster);
        cluster.status = CLUS_STAT_OK | CLUS_STAT_CONFIGURED;
        cluster.checkSum = kCheckSum;
        cluster.chan = -1;
        // Appending through a pointer to the last link keeps the list in ascending host number,
        // the order by which the election ranks the hosts.
        hostNode **tail = &cluster.hostList;
        for (int i = 0; i < n; i++) {
            hostNode *h = initHostNode();
            ASSERT_NE(h, nullptr);
            h->hostName = strdup(("host" + std::to_string(i)).c_str());
            h->hostNo = (int16_t)i;
            h->numAddrs = 1;
            h->addrs = static_cast<in_addr_t *>(malloc(sizeof(in_addr_t)));
            h->addrs[0] = inetAddr(hostAddr(i));
            *tail = h;
            tail = &h->next;
            hosts.push_back(h);
            // The local host gets no socket, so peers has no entry for it and received() on its
            // number throws. The ASSERT leaves build() alone, not the calling test.
            if (i != own) {
                peers[i] = std::make_unique<Socket>(SOCK_DGRAM, hostAddr(i), port);
                ASSERT_GE(peers[i]->fd, 0) << hostAddr(i);
            }
        }
        cluster.numServers = n;
        myClusterPtr = &cluster;
        targetClusterList = &cluster;
        myHostPtr = hosts[own];
        // Distinct values, so that a test which receives this host's static information can tell
        // the fields apart.
        myHostPtr->statInfo.maxCpus = 4;
        myHostPtr->statInfo.maxMem = 512;
        myHostPtr->statInfo.maxSwap = 1024;
        myHostPtr->statInfo.maxTmp = 77;
        myHostPtr->statInfo.nDisks = 2;
        myHostPtr->statInfo.hostNo = (int16_t)own;
        // The local port shows who sent a record: own host 0 reports 4000, host 1 reports 4001.
        // The other hosts' ports stay unset until a test or an announcement fills them in.
        myHostPtr->statInfo.portno = htons(4000 + own);
        myHostPtr->statInfo.reservedFloat = 1.0f;
        myHostPtr->infoValid = 1;
        myHostPtr->status[0] = 0;
    }

    // This daemon as a slave of host 'm' (or of nobody when m < 0).
    void slaveOf(int m, int count = 0)
    {
        masterMe = 0;
        // The flag and the pointer are set together, so -1 gives a daemon with neither.
        // prevMasterPtr is left as it was; a test about a forgotten master sets it separately.
        cluster.masterKnown = m >= 0;
        cluster.masterPtr = m >= 0 ? hosts[m] : nullptr;
        cluster.masterInactivityCount = count;
    }

    // Sets the cluster's view but not daemonId. A test that checks how the id changes must give it
    // the master's value first.
    void asMaster()
    {
        masterMe = 1;
        cluster.masterKnown = 1;
        cluster.masterPtr = myHostPtr;
    }

    // Hands 'bytes' to the dispatcher as if host 'from' had sent them from
    // 'fromPort' (the daemon port by default).
    void deliver(const std::string &bytes, int from, int fromPort = -1)
    {
        // The dispatcher gets a writable copy, so the caller's string can be delivered again
        // unchanged.
        std::vector<char> buf(bytes.begin(), bytes.end());
        struct sockaddr_in a = sockAddr(hostAddr(from), fromPort < 0 ? port : fromPort);
        handleDatagram(buf.data(), (int)buf.size(), &a);
    }

    // The sending host and the host named in the record are separate arguments. The announced port
    // is 5000 plus the named host's number, which lets a test see that it was taken over: host 2
    // announces 5002.
    void announce(int from, int named, int flags = 0, unsigned seqNo = 1, int checkSum = kCheckSum)
    {
        masterReg reg = announcement(kCluster, "host" + std::to_string(named), flags, seqNo, checkSum, 5000 + named);
        deliver(encode(OP_MASTER_REG, &reg, xdr_masterReg), from);
    }

    // Empties the host's queue, so a second call reports only what has arrived since the first.
    std::vector<Dgram> received(int host)
    {
        std::vector<Dgram> out;
        for (const auto &bytes : peers.at(host)->drain())
            out.push_back(parse(bytes));
        return out;
    }

    // The log so far.
    std::string logs()
    {
        // Ends the capture and leaves it ended, so later log lines would go to the real stderr.
        // fresh() and logged() open a new one after calling this; a test that calls logs()
        // directly does so when it needs no further lines.
        if (capturing)
            captured += ::testing::internal::GetCapturedStderr();
        capturing = false;
        return captured;
    }
    // The log written since the previous call.
    std::string fresh()
    {
        logs();
        // Only the tail behind the previous mark is returned, after which the mark moves to the
        // end. logged() does not move it.
        std::string text = captured.substr(seen);
        seen = captured.size();
        ::testing::internal::CaptureStderr();
        capturing = true;
        return text;
    }
    // Searches the whole log of the current case, including text that fresh() has already
    // returned, so a hit does not prove that the line is recent.
    bool logged(const std::string &text)
    {
        bool found = logs().find(text) != std::string::npos;
        ::testing::internal::CaptureStderr();
        capturing = true;
        return found;
    }

    // The events posted so far, each as "number argument".
    std::vector<std::string> events()
    {
        // The program writes its record in a child process. Waiting until no child is left makes
        // the file complete before it is read.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        std::vector<std::string> out;
        std::istringstream in(readFile(dir.file("eventprog.calls")));
        std::vector<std::string> call;
        // An empty line closes a record. With the six lines pid, program, receiver, nsc, 6, host1
        // the result is "6 host1 nsc". A record with another number of lines is skipped, and so is
        // one at the end of the file without its empty line.
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                call.push_back(line);
                continue;
            }
            // pid, program, receiver, cluster, number, host
            if (call.size() == 6)
                out.push_back(call[4] + " " + call[5] + " " + call[3]);
            call.clear();
        }
        return out;
    }
};

// ------------------------------------------------------------ masterRegister

TEST_F(Election, AnnouncementDecisions)
{
    // Refresh means the named host is already the master. Accept makes it the master. Refused
    // leaves the master in place and sends the pretender a record naming that master. Ignored
    // changes nothing and sends nothing.
    enum Outcome { Refresh, Accept, Refused, Ignored };
    struct Case {
        const char *name;
        int own;
        int master;       // -1: none known
        int count;        // masterInactivityCount
        bool isMaster;
        int named;
        Outcome outcome;
        const char *log;  // expected log text, null for none
    } cases[] = {
        {"own master refreshes", 3, 0, 4, false, 0, Refresh, nullptr},
        {"middle host refused", 3, 0, 1, false, 2, Refused, "Host <host2> is trying to take over from <host0>, not accepted"},
        {"middle host accepted when master silent", 3, 0, 6, false, 2, Accept, nullptr},
        {"lower than master accepted", 3, 1, 0, false, 0, Accept, nullptr},
        {"lower host accepted without master", 3, -1, 0, false, 2, Accept, nullptr},
        {"higher host without master ignored", 1, -1, 0, false, 3, Ignored,
         "Host <host3> is trying to take over master VOQ, not accepted"},
        {"higher host while master silent ignored", 1, 0, 5, false, 3, Ignored,
         "Host <host3> is trying to take over master VOQ, not accepted"},
        {"higher pretender told the master", 1, 0, 0, false, 3, Refused,
         "Host <host3> is trying to take over master VOQ from host0, not accepted"},
        {"master refuses higher host", 0, 0, 0, true, 1, Refused,
         "Host <host1> is trying to take over master VOQ from host0, not accepted"},
        {"master gives in to lower host", 1, 1, 0, true, 0, Accept, "Give in master to <host0>"},
    };
    // A lower host number ranks higher. With host 3 local and host 0 as master, host 2 is refused
    // at an inactivity count of 1 but accepted at 6. A host numbered above the local one does not
    // win in this table, however long the master has been silent.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Google Test runs the fixture functions once around the whole test, so a fresh cluster
        // for a case has to be made by hand. The last SetUp() is matched by the framework's own
        // TearDown().
        TearDown();
        SetUp();
        build(5, c.own);
        if (c.isMaster) {
            asMaster();
            // Set beforehand so that the check under Accept shows the id going back to the slave's
            // value, and not merely having been there from the start.
            daemonId = DAEMON_ID_VOQ_MASTER;
        } else {
            slaveOf(c.master, c.count);
        }
        // Cleared so that a 1 found afterwards can only come from accepting the new master.
        mustSendLoad = 0;
        // Taken before the announcement, because accepting one must turn exactly this pointer into
        // prevMasterPtr. It is null where no master is known.
        hostNode *before = cluster.masterPtr;
        // Announcements of a pretender reach us from itself; a middle host
        // is named in a datagram of its own.
        int from = c.named;
        announce(from, c.named);

        std::vector<Dgram> toNamed = received(c.named);
        switch (c.outcome) {
        case Refresh:
            EXPECT_EQ(cluster.masterPtr, hosts[c.named]);
            EXPECT_EQ(cluster.masterInactivityCount, 0);
            EXPECT_EQ(hosts[c.named]->lastSeqNo, 1);
            EXPECT_EQ(hosts[c.named]->statInfo.portno, htons(5000 + c.named));
            EXPECT_TRUE(toNamed.empty());
            break;
        case Accept:
            EXPECT_EQ(cluster.masterPtr, hosts[c.named]);
            EXPECT_EQ(cluster.prevMasterPtr, before);
            EXPECT_EQ(cluster.masterKnown, 1);
            EXPECT_EQ(cluster.masterInactivityCount, 0);
            EXPECT_EQ(masterMe, 0);
            EXPECT_EQ(daemonId, DAEMON_ID_VOQ);
            EXPECT_EQ(mustSendLoad, 1);
            EXPECT_EQ(hosts[c.named]->statInfo.portno, htons(5000 + c.named));
            EXPECT_TRUE(toNamed.empty());
            break;
        case Refused:
            EXPECT_EQ(cluster.masterPtr, before);
            ASSERT_EQ(toNamed.size(), 1u);
            EXPECT_TRUE(toNamed[0].ok);
            EXPECT_EQ(toNamed[0].hdr.opCode, OP_MASTER_REG);
            // The answer names the master in office, not the host that sends it. The pointer is
            // valid here because the cases that expect a refusal start with a master.
            EXPECT_STREQ(toNamed[0].reg.hostName, before->hostName);
            EXPECT_EQ(toNamed[0].reg.flags, 0);
            break;
        case Ignored:
            EXPECT_EQ(cluster.masterPtr, before);
            EXPECT_TRUE(toNamed.empty());
            break;
        }
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << logs();
        }
        std::vector<std::string> ev = events();
        // Only a master that steps down posts an event. It names the local host that gives up the
        // role, host1, and not the host that takes it over.
        if (c.isMaster && c.outcome == Accept) {
            EXPECT_EQ(ev, std::vector<std::string>{"6 host1 nsc"});
        } else {
            EXPECT_TRUE(ev.empty());
        }
    }
}

TEST_F(Election, AnnouncementsThatAreDropped)
{
    build(3, 2);
    slaveOf(-1);
    struct Case {
        const char *name;
        std::string bytes;
        int fromPort;
        const char *log;
    } cases[] = {
        {"other cluster", "", -1, nullptr},
        {"names the local host", "", -1, nullptr},
        {"unknown host", "", -1,
         "Got master announcement from unused host hostx; Run voq -C on this host to find more information"},
        {"not from a daemon port", "", 40000, nullptr},
        {"cut short", "", -1, "masterRegister: xdr_masterReg() failed."},
    };
    masterReg other = announcement("far", "host0", 0, 1, kCheckSum, 1);
    masterReg local = announcement(kCluster, "host2", 0, 1, kCheckSum, 1);
    masterReg unknown = announcement(kCluster, "hostx", 0, 1, kCheckSum, 1);
    // This record would be accepted as it stands: host 0 ranks above the local host 2 and no
    // master is known. The last two cases therefore fail because of the sender's port and the
    // missing bytes alone.
    masterReg fine = announcement(kCluster, "host0", 0, 1, kCheckSum, 1);
    cases[0].bytes = encode(OP_MASTER_REG, &other, xdr_masterReg);
    cases[1].bytes = encode(OP_MASTER_REG, &local, xdr_masterReg);
    cases[2].bytes = encode(OP_MASTER_REG, &unknown, xdr_masterReg);
    cases[3].bytes = encode(OP_MASTER_REG, &fine, xdr_masterReg);
    cases[4].bytes = encode(OP_MASTER_REG, &fine, xdr_masterReg);
    // The record ends in two four-byte words. Taking six bytes off removes the last word and half
    // of the one before it, so decoding runs out of data.
    cases[4].bytes.resize(cases[4].bytes.size() - 6);
    // The cases share one cluster without a rebuild. That works because a dropped record leaves no
    // trace; if one were accepted, the cases after it would fail too.
    for (const Case &c : cases) {
        deliver(c.bytes, 0, c.fromPort);
        EXPECT_EQ(cluster.masterKnown, 0) << c.name;
        EXPECT_EQ(cluster.masterPtr, nullptr) << c.name;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.name << logs();
        }
    }
}

TEST_F(Election, ChecksumMismatchWarnsTwiceAndIsTaken)
{
    build(3, 2);
    slaveOf(-1);
    // Four records with the wrong checksum and rising sequence numbers. The sender becomes master
    // all the same, and the warning must appear exactly twice, not once per record.
    for (int i = 0; i < 4; i++)
        announce(0, 0, 0, 1 + i, kCheckSum + 1);
    EXPECT_EQ(cluster.masterPtr, hosts[0]);
    std::string text = logs();
    size_t first = text.find("Sender (host0) may have different config.");
    ASSERT_NE(first, std::string::npos);
    size_t second = text.find("Sender (host0) may have different config.", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.find("Sender (host0) may have different config.", second + 1), std::string::npos);
}

TEST_F(Election, SequenceGapsOfMoreThanTwoAreLogged)
{
    build(3, 2);
    slaveOf(0);
    struct Step {
        unsigned seqNo;
        bool logs;
    } steps[] = {{10, false}, {11, false}, {13, false}, {16, true}, {15, false}};
    // The step from 11 to 13 is a gap of two and passes; 13 to 16 is three and is logged. The
    // first number and the step back from 16 to 15 are not reported either. The stored number
    // follows the record in each step, backwards too.
    for (const Step &s : steps) {
        announce(0, 0, 0, s.seqNo);
        std::string text = fresh();
        EXPECT_EQ(text.find("master host0 lastSeqNo=") != std::string::npos, s.logs) << s.seqNo << text;
        EXPECT_EQ(hosts[0]->lastSeqNo, (int)s.seqNo);
    }
    EXPECT_TRUE(logs().find("master host0 lastSeqNo=13 seqNo=16. Packets dropped?") != std::string::npos);
}

TEST_F(Election, AnnouncementFlags)
{
    build(3, 2);
    // The local host can report two words of resource bits.
    sharedResourceHosts entry = {};
    entry.resourceName = const_cast<char *>("lic");
    sharedResourceHead = &entry;
    // Room for the two words that the record below carries. They are copied into this array, and
    // reportResLen tells how many of them count.
    myHostPtr->reportResBits = static_cast<int *>(calloc(2, sizeof(int)));

    slaveOf(0);
    mustSendLoad = 0;
    announce(0, 0, SEND_CONF | SEND_LOAD);
    // SEND_LOAD merely raises the flag for the next interval, whereas SEND_CONF is answered at
    // once. That is why exactly one datagram, the static information, is found at host 0.
    EXPECT_EQ(mustSendLoad, 1);
    EXPECT_TRUE(logged("Master voq is probing me. Send my load in next interval"));
    std::vector<Dgram> got = received(0);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].hdr.opCode, OP_CONF_INFO);
    EXPECT_EQ(got[0].hdr.length, 0u);
    EXPECT_EQ(got[0].info.maxCpus, 4);
    EXPECT_EQ(got[0].info.maxMem, 512);
    EXPECT_EQ(got[0].info.maxSwap, 1024);
    EXPECT_EQ(got[0].info.maxTmp, 77);
    EXPECT_EQ(got[0].info.nDisks, 2);
    EXPECT_EQ(got[0].info.hostNo, 2);
    EXPECT_EQ(got[0].info.portno, htons(4002));

    masterReg bits = announcement(kCluster, "host0", SEND_RESOURCE_BITS, 2, kCheckSum, 5000);
    // The array may live on the stack, since encoding only reads it before deliver() is called.
    int words[2] = {0x5, 0x80};
    bits.numResWords = 2;
    bits.resBits = words;
    deliver(encode(OP_MASTER_REG, &bits, xdr_masterReg), 0);
    EXPECT_EQ(myHostPtr->callEvoq, 1);
    EXPECT_EQ(myHostPtr->reportResLen, 2);
    EXPECT_EQ(myHostPtr->reportResBits[0], 0x5);
    EXPECT_EQ(myHostPtr->reportResBits[1], 0x80);

    // A record without the resource flag withdraws the earlier request: both the call flag and the
    // length go back to 0. Neither this record nor the one with the bits causes an answer.
    announce(0, 0, 0, 3);
    EXPECT_EQ(myHostPtr->callEvoq, 0);
    EXPECT_EQ(myHostPtr->reportResLen, 0);
    EXPECT_TRUE(received(0).empty());
}

// ------------------------------------------------------------ announcements

TEST_F(Election, AnnouncementWireForm)
{
    build(2, 0);
    asMaster();
    masterAnnSeqNo = 7;
    announceMasterToHost(hosts[1], SEND_LOAD);
    std::vector<std::string> raw = peers.at(1)->drain();
    ASSERT_EQ(raw.size(), 1u);
    // Compared as raw bytes, because a test that decodes with the same XDR routine would miss a
    // change made to both directions. Port 4000 is 0x0fa0, sent as length 2 and two bytes plus
    // padding; the two zeros at the end stand for a record without resource words.
    std::string expected = header(OP_MASTER_REG, 0) + xdrString(kCluster) + xdrString("host0") + be32(SEND_LOAD) +
                           be32(7) + be32(kCheckSum) + be32(2) + raw4("\x0f\xa0\0\0") + be32(0) + be32(0);
    EXPECT_EQ(raw[0], expected);
}

TEST_F(Election, SlicesReachEveryHost)
{
    struct Case {
        int servers;
        std::vector<std::vector<int>> perStep;   // hosts announced to at steps 1..12
    };
    std::vector<Case> cases;
    {
        Case thirty{30, {}};
        for (int counter = 1; counter <= 12; counter++) {
            // Thirty hosts over twelve steps make two hosts a step: step 1 reaches hosts 2 and 3,
            // step 10 hosts 20 and 21. Step 11 takes the remainder, 22 to 29. Step 12 wraps to
            // slice 0, where host 0 is the local one and only host 1 is left.
            int c = counter % 12;
            std::vector<int> slice;
            int end = c == 11 ? 30 : c * 2 + 2;
            for (int i = c * 2; i < end; i++)
                if (i != 0)
                    slice.push_back(i);
            thirty.perStep.push_back(slice);
        }
        cases.push_back(thirty);
        // Five hosts are fewer than the steps, so the slice size is one host. Steps 1 to 4 reach
        // hosts 1 to 4, the following ones find nobody, and step 12 falls on the local host 0.
        Case five{5, {{1}, {2}, {3}, {4}, {}, {}, {}, {}, {}, {}, {}, {}}};
        cases.push_back(five);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.servers);
        TearDown();
        SetUp();
        build(c.servers, 0);
        asMaster();
        for (hostNode *h : hosts)
            h->infoValid = 1;
        // The expected lists begin at step 1 for both cases, so the daemon's step counter has to
        // be back at its start after the TearDown() and SetUp() above.
        for (size_t step = 0; step < c.perStep.size(); step++) {
            announceMaster(&cluster, 0);
            std::vector<int> got;
            // The map is ordered by host number, so the result can be compared directly with the
            // ascending slice. Draining all peers also clears the queues for the next step.
            for (auto &[no, peer] : peers)
                if (!peer->drain().empty())
                    got.push_back(no);
            EXPECT_EQ(got, c.perStep[step]) << "step " << step + 1;
            // The sequence number moves once per full round of twelve steps, so hosts announced to
            // in different steps of a round get the same number.
            EXPECT_EQ(masterAnnSeqNo, step == 11 ? 1u : 0u) << "step " << step + 1;
        }
    }
}

TEST_F(Election, AnnouncementsAskForWhatIsMissing)
{
    build(4, 0);
    asMaster();
    hosts[1]->infoValid = 1;
    hosts[3]->infoValid = 1;
    // host3 is the first host able to report the one dynamic shared value.
    sharedResourceHosts entry = {};
    // The order matters. host2 comes first but has no valid information and is passed over, and
    // host1 comes after the host that was chosen, so neither is asked for resource bits.
    hostNode *reporters[] = {hosts[2], hosts[3], hosts[1]};
    entry.resourceName = const_cast<char *>("lic");
    entry.nHosts = 3;
    entry.hosts = reporters;
    sharedResourceHead = &entry;
    for (hostNode *h : reporters)
        h->reportResBits = static_cast<int *>(calloc(2, sizeof(int)));

    // With 1 as the second argument one call reaches all the other hosts, instead of the slice
    // that the test above gets with 0.
    announceMaster(&cluster, 1);
    std::vector<Dgram> one = received(1), two = received(2), three = received(3);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(one[0].reg.flags, 0);
    EXPECT_EQ(two[0].reg.flags, SEND_CONF);
    EXPECT_EQ(three[0].reg.flags, SEND_RESOURCE_BITS);
    EXPECT_STREQ(three[0].reg.hostName, "host0");
    EXPECT_EQ(three[0].reg.numResWords, 2);
    // Sent once: the next cycle's record is plain again, the bit stays.
    EXPECT_EQ(hosts[3]->callEvoq, 0);
    EXPECT_EQ(hosts[3]->reportResLen, 0);
    EXPECT_EQ(hosts[3]->reportResBits[0], 1);
    EXPECT_TRUE(logged("Send announce (SEND_CONF) to host2 127.77.0.3:" + std::to_string(port) + " 7f4d0003"))
        << logs();
}

TEST_F(Election, TakeOver)
{
    build(3, 1);
    slaveOf(0);
    // Gives host 2 leftovers of an earlier time as a slave, so that the checks below show them
    // being cleared. The sequence number is set to 3 for the same reason.
    hosts[2]->infoValid = 1;
    hosts[2]->status[0] = 0;
    hosts[2]->status[1] = 0x7;
    hosts[2]->hostInactivityCount = 9;
    hosts[2]->lastSeqNo = 44;
    masterAnnSeqNo = 3;
    mustSendLoad = 0;

    initNewMaster();
    EXPECT_EQ(masterMe, 1);
    EXPECT_EQ(daemonId, DAEMON_ID_VOQ_MASTER);
    EXPECT_EQ(cluster.masterPtr, myHostPtr);
    EXPECT_EQ(cluster.prevMasterPtr, hosts[0]);
    EXPECT_EQ(cluster.masterKnown, 1);
    EXPECT_EQ(masterAnnSeqNo, 0u);
    EXPECT_EQ(mustSendLoad, 1);
    // The former master host 0 is treated like the other host: marked unavailable and asked anew.
    for (int i : {0, 2}) {
        EXPECT_TRUE(hosts[i]->status[0] & HOST_STAT_UNAVAIL) << i;
        EXPECT_EQ(hosts[i]->status[1], 0) << i;
        EXPECT_EQ(hosts[i]->infoValid, 0) << i;
        EXPECT_EQ(hosts[i]->hostInactivityCount, 0) << i;
        EXPECT_EQ(hosts[i]->lastSeqNo, 0) << i;
        std::vector<Dgram> got = received(i);
        ASSERT_EQ(got.size(), 1u) << i;
        // Configuration is requested because the hosts' information was invalidated before the
        // announcement went out. In the opposite order host 2 would still have counted as known
        // and received a plain record.
        EXPECT_EQ(got[0].reg.flags, SEND_CONF) << i;
        EXPECT_STREQ(got[0].reg.hostName, "host1");
        EXPECT_EQ(got[0].reg.portno, htons(4001));
    }
    EXPECT_TRUE(logged("initNewMaster: I am the master now."));
    EXPECT_EQ(events(), std::vector<std::string>{"5 host1 nsc"});
}

// ------------------------------------------------------------ bookkeeping

TEST_F(Election, SilentMasterIsAskedForgottenProbedAndReplaced)
{
    struct Case {
        int own;
        int takeoverStep;   // 6 + 2k with the defaults
    } cases[] = {{1, 8}, {2, 10}, {3, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.own);
        TearDown();
        SetUp();
        build(4, c.own);
        slaveOf(0);
        // Nothing listens at the master's TCP port: the probe fails.
        Socket closed(SOCK_STREAM, hostAddr(0), 0);
        // Binding to port 0 yields a number that was free a moment ago. Closing the socket before
        // the probe makes the connection fail quickly instead of running into the time-out.
        int deadPort = closed.port();
        close(closed.fd);
        // Keeps the destructor from closing the number a second time, when it may already belong
        // to another descriptor.
        closed.fd = -1;
        hosts[0]->statInfo.portno = htons(deadPort);

        // For host 2 the steps run as follows: up to 5 nothing happens, at 6 and 7 the master is
        // asked by sending load, at 8 it is forgotten, and at 10 the host takes over. Host 1
        // forgets the master and takes over in the same step, 8.
        for (int step = 1; step <= c.takeoverStep; step++) {
            // Cleared in each round, because both the asking steps and the takeover set it and the
            // check must tell which step did.
            mustSendLoad = 0;
            int probe = -1;
            int goOn = inactivityBookkeeping(&probe);
            bool asking = step == 6 || step == 7;
            EXPECT_EQ(probe, asking ? 1 : 0) << step;
            EXPECT_EQ(mustSendLoad, asking ? 1 : (step == c.takeoverStep ? 1 : 0)) << step;
            // The return value turns 0 once the master is forgotten and stays 0 in the step of the
            // takeover, although the daemon is master by then.
            EXPECT_EQ(goOn, step <= 7 ? 1 : 0) << step;
            EXPECT_EQ(cluster.masterKnown, step <= 7 || step == c.takeoverStep ? 1 : 0) << step;
            EXPECT_EQ(masterMe, step == c.takeoverStep ? 1 : 0) << step;
        }
        EXPECT_EQ(hosts[0]->status[0], HOST_STAT_UNAVAIL);
        EXPECT_TRUE(logged("slaveInactivity: Master VOQ unknown now"));
        EXPECT_TRUE(logged("probeMasterTcp: Attempting to probe last known master host0 port " +
                           std::to_string(deadPort) + " timeout is 2"));
        EXPECT_TRUE(logged("probeMasterTcp: chanConnect_(127.77.0.1:" + std::to_string(deadPort) + ") failed"));
        EXPECT_EQ(events(), std::vector<std::string>{"5 host" + std::to_string(c.own) + " nsc"});
    }
}

TEST_F(Election, SlaveThatNeverHeardAMasterTakesOverUnprobed)
{
    build(3, 1);
    slaveOf(-1);
    // Without a known master the calls return 0 from the first on, yet the takeover still comes at
    // step 8, as for host 1 with a silent master. The null argument shows that the probe result is
    // optional.
    for (int step = 1; step < 8; step++)
        EXPECT_EQ(inactivityBookkeeping(nullptr), 0) << step;
    EXPECT_EQ(masterMe, 0);
    EXPECT_EQ(inactivityBookkeeping(nullptr), 0);
    EXPECT_EQ(masterMe, 1);
    EXPECT_TRUE(logged("probeMasterTcp: Last master is  UNKNOWN"));
}

TEST_F(Election, AnsweringProbeKeepsTheMaster)
{
    build(3, 1);
    // Probing starts while the master is still known.
    masterInactivityLimit = 0;
    slaveOf(0);
    // Nobody accepts while the bookkeeping runs; the listen backlog completes the connection, so
    // the probe succeeds against a passive socket.
    Socket master(SOCK_STREAM, hostAddr(0), 0);
    ASSERT_GE(master.fd, 0);
    hosts[0]->statInfo.portno = htons(master.port());
    for (int step = 1; step <= 5; step++)
        inactivityBookkeeping(nullptr);
    int probe = 0;
    // In the sixth call the connection succeeds. The master is kept, the count goes back to 0 and
    // the caller is told to carry on.
    EXPECT_EQ(inactivityBookkeeping(&probe), 1);
    EXPECT_EQ(probe, 1);
    EXPECT_EQ(masterMe, 0);
    EXPECT_EQ(cluster.masterKnown, 1);
    EXPECT_EQ(cluster.masterPtr, hosts[0]);
    EXPECT_EQ(cluster.masterInactivityCount, 0);

    // The probe is a header alone with the ping code.
    int conn = accept(master.fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    char buf[64];
    std::string got;
    // Reads until the other side closes, which also proves that the daemon does not keep the probe
    // channel: were it left open, this loop would block.
    for (ssize_t n; (n = recv(conn, buf, sizeof buf, 0)) > 0;)
        got.append(buf, n);
    close(conn);
    EXPECT_EQ(got, header(OP_PING, 0));
    EXPECT_TRUE(logged("probeMasterTcp: chanConnect_(127.77.0.1:" + std::to_string(master.port()) + ") OK "));
}

TEST_F(Election, ProbeWithoutTimeOutIsBoundedByOneSecond)
{
    build(2, 1);
    // A limit of 0 must not mean waiting without end; the log shows 1 being used. Host 0 has no
    // port set, so the probe fails and returns -1.
    probeTimeout = 0;
    slaveOf(0);
    EXPECT_EQ(probeMasterTcp(&cluster), -1);
    EXPECT_TRUE(logged("port 0 timeout is 1")) << logs();
}

TEST_F(Election, SilentSlaveIsAskedForLoadThenDeclaredUnavailable)
{
    build(3, 0);
    asMaster();
    hostNode *quiet = hosts[2];
    quiet->status[0] = 0;
    quiet->infoValid = 1;
    // Non-zero masks, so that clearing them when the host is declared unavailable can be seen.
    quiet->hinfoSentMask = 3;
    quiet->linfoSentMask = 3;
    // Host 1 starts out unavailable. Its silence is still counted, but it is not asked for load,
    // and no event is posted for it.
    hosts[1]->status[0] = HOST_STAT_UNAVAIL;
    // One dynamic shared value reported by the quiet host, one static one.
    allInfo.resTable = static_cast<resourceItem *>(calloc(2, sizeof(resourceItem)));
    allInfo.nRes = 2;
    strcpy(allInfo.resTable[0].name, "lic");
    allInfo.resTable[0].flags = RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_SHARED;
    strcpy(allInfo.resTable[1].name, "disk");
    allInfo.resTable[1].flags = RESOURCE_FLAG_SHARED;
    resourceInstance lic = {}, disk = {};
    lic.resName = const_cast<char *>("lic");
    // The values are heap strings because the bookkeeping may replace them. The test frees
    // whatever is held at the end, be it the original or the replacement.
    lic.value = strdup("8");
    lic.updHost = quiet;
    disk.resName = const_cast<char *>("disk");
    disk.value = strdup("9");
    disk.updHost = quiet;
    resourceInstance *instances[] = {&lic, &disk};
    quiet->numInstances = 2;
    quiet->instances = static_cast<resourceInstance **>(malloc(sizeof instances));
    memcpy(quiet->instances, instances, sizeof instances);

    // The quiet host is asked for its load at steps 6 and 7 and declared unavailable at step 8.
    // Step 9 shows that neither the request nor the event is repeated.
    for (int step = 1; step <= 9; step++) {
        EXPECT_EQ(inactivityBookkeeping(nullptr), 1);
        std::vector<Dgram> got = received(2);
        if (step == 6 || step == 7) {
            ASSERT_EQ(got.size(), 1u) << step;
            EXPECT_EQ(got[0].reg.flags, SEND_LOAD) << step;
        } else {
            EXPECT_TRUE(got.empty()) << step;
        }
        EXPECT_EQ(quiet->status[0], step < 8 ? 0 : HOST_STAT_UNAVAIL) << step;
        EXPECT_TRUE(received(1).empty()) << step;
    }
    EXPECT_EQ(quiet->hostInactivityCount, 9);
    EXPECT_EQ(hosts[1]->hostInactivityCount, 9);
    EXPECT_EQ(quiet->infoValid, 0);
    EXPECT_EQ(quiet->hinfoSentMask, 0u);
    EXPECT_EQ(quiet->linfoSentMask, 0u);
    // A dynamic value is lost together with the host that reported it and becomes "-" without an
    // owner. The static shared value keeps both its contents and its host.
    EXPECT_STREQ(lic.value, "-");
    EXPECT_EQ(lic.updHost, nullptr);
    EXPECT_STREQ(disk.value, "9");
    EXPECT_EQ(disk.updHost, quiet);
    EXPECT_TRUE(logged("masterInactivity: Declaring host2 unavailable inactivity Count=8"));
    EXPECT_TRUE(logged("masterInactivity: Asking host2 to send load info 6 7"));
    EXPECT_EQ(events(), std::vector<std::string>{"1 host2 nsc"});

    // The count stays bounded.
    quiet->hostInactivityCount = 10000;
    // A count far beyond the limit is brought back to 100, so a host that is silent for good
    // cannot drive the counter to overflow.
    inactivityBookkeeping(nullptr);
    EXPECT_EQ(quiet->hostInactivityCount, 100);

    free(lic.value);
    free(disk.value);
    free(allInfo.resTable);
    // Cleared before TearDown() so that the state reset does not meet a pointer to freed memory.
    allInfo.resTable = nullptr;
}

// ------------------------------------------------------------ static information

TEST_F(Election, StaticInformation)
{
    build(3, 0);
    // A client host's message is refused.
    hostNode *client = initHostNode();
    client->hostName = strdup("client0");
    client->numAddrs = 1;
    client->addrs = static_cast<in_addr_t *>(malloc(sizeof(in_addr_t)));
    client->addrs[0] = inetAddr(hostAddr(9));
    client->hostInactivityCount = -1;
    cluster.clientList = client;

    // Builds an encoded message in which the processors, the memory and the port vary. Host number
    // 77 is deliberately wrong: the receiver must not take it over.
    auto info = [](int cpus, int mem, int port) {
        statInfo s = {};
        s.maxCpus = cpus;
        s.maxMem = mem;
        s.maxSwap = 3;
        s.maxTmp = 4;
        s.nDisks = 5;
        s.hostNo = 77;
        s.portno = htons(port);
        s.reservedFloat = 1.0f;
        return encode(OP_CONF_INFO, &s, xdr_statInfo);
    };
    struct Step {
        const char *name;
        bool master;
        int from;
        std::string bytes;
        bool valid;       // host1's information held afterwards
        int cpus;         // host1's processors afterwards
        const char *log;
    } steps[] = {
        {"slave ignores", false, 1, info(2, 64, 6001), false, 0, "rcvConfInfo: I am not the master!"},
        {"zero processors", true, 1, info(0, 64, 6001), false, 0, "Invalid info received: maxCpus=0, maxMem=64"},
        {"negative memory", true, 1, info(2, -1, 6001), false, 0, "Invalid info received: maxCpus=2, maxMem=-1"},
        {"taken", true, 1, info(2, 64, 6001), true, 2, nullptr},
        {"taken once", true, 1, info(8, 64, 6009), true, 2, nullptr},
        {"client", true, 9, info(2, 64, 6001), true, 2, "Got info from client-only host 127.77.0.10"},
    };
    hosts[1]->hinfoSentMask = 5;
    // The steps build on each other. Three messages are rejected, the fourth is stored, and the
    // fifth, with 8 processors and port 6009, must not replace it while the information is valid.
    // The sixth goes to the client host and leaves host 1 alone.
    for (const Step &s : steps) {
        masterMe = s.master;
        deliver(s.bytes, s.from);
        EXPECT_EQ(hosts[1]->infoValid, s.valid ? 1 : 0) << s.name;
        EXPECT_EQ(hosts[1]->statInfo.maxCpus, s.cpus) << s.name;
        if (s.log) {
            EXPECT_TRUE(logged(s.log)) << s.name << logs();
        }
    }
    EXPECT_EQ(hosts[1]->statInfo.maxMem, 64);
    EXPECT_EQ(hosts[1]->statInfo.maxSwap, 3);
    EXPECT_EQ(hosts[1]->statInfo.maxTmp, 4);
    EXPECT_EQ(hosts[1]->statInfo.nDisks, 5);
    EXPECT_EQ(hosts[1]->statInfo.portno, htons(6001));
    EXPECT_EQ(hosts[1]->statInfo.hostNo, 0);   // the configured number stays
    EXPECT_EQ(hosts[1]->hinfoSentMask, 0u);
    EXPECT_EQ(client->infoValid, 0);

    // After the master forgot the host the next message is taken.
    hosts[1]->infoValid = 0;
    deliver(info(8, 64, 6009), 1);
    EXPECT_EQ(hosts[1]->statInfo.maxCpus, 8);
}

// ------------------------------------------------------------ replies naming the master

TEST_F(Election, MasterInformation)
{
    build(3, 2);
    hosts[0]->statInfo.portno = htons(4100);
    hosts[1]->statInfo.portno = htons(4101);
    struct Case {
        const char *name;
        int master;
        int previous;
        int reply;
        std::string body;
    } cases[] = {
        {"known master", 0, 1, REPLY_OK, xdrString("host0") + be32(4) + raw4("\x7f\x4d\x00\x01") + be32(2) + raw4("\x10\x04\0\0")},
        {"previous master", -1, 1, REPLY_OK, xdrString("host1") + be32(4) + raw4("\x7f\x4d\x00\x02") + be32(2) + raw4("\x10\x05\0\0")},
        {"none", -1, -1, REPLY_MASTER_UNKNOWN, ""},
    };
    for (const Case &c : cases) {
        // Does not touch prevMasterPtr, which the next line sets per case. A known master takes
        // precedence over the previous one, and without either the reply is a header alone.
        slaveOf(c.master);
        cluster.prevMasterPtr = c.previous >= 0 ? hosts[c.previous] : nullptr;
        deliver(header(OP_MASTER_INFO, 321), 1);
        std::vector<std::string> raw = peers.at(1)->drain();
        ASSERT_EQ(raw.size(), 1u) << c.name;
        // The request's reference code 321 comes back in the reply. Ports 4100 and 4101 appear as
        // 0x1004 and 0x1005, so the bytes also tell which of the two hosts was named.
        EXPECT_EQ(raw[0], header((int16_t)c.reply, 321) + c.body) << c.name;
    }
}

TEST_F(Election, WrongMasterNamesTheMaster)
{
    build(3, 2);
    hosts[0]->statInfo.portno = htons(4100);
    char buffer[INFO_REPLY_BUF];
    QMXHeader req = {};
    initQMXHeader_(&req);
    req.opCode = OP_CLUS_INFO;
    req.refCode = 99;
    struct sockaddr_in to = sockAddr(hostAddr(1), port);

    slaveOf(0);
    // Called directly with channel -1, so the reply goes out as a datagram to the given address.
    wrongMaster(&to, buffer, &req, -1);
    std::string body = xdrString("host0") + be32(4) + raw4("\x7f\x4d\x00\x01") + be32(2) + raw4("\x10\x04\0\0");
    std::vector<std::string> raw = peers.at(1)->drain();
    ASSERT_EQ(raw.size(), 1u);
    // The header counts the body's length here, in contrast to the OP_MASTER_INFO reply above,
    // which leaves it at 0.
    EXPECT_EQ(raw[0], header(REPLY_WRONG_MASTER, 99, 7, (uint32_t)body.size()) + body);

    // A forgotten master is not named: the requester must look again.
    slaveOf(-1);
    cluster.prevMasterPtr = hosts[0];
    wrongMaster(&to, buffer, &req, -1);
    raw = peers.at(1)->drain();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], header(REPLY_MASTER_UNKNOWN, 99));
}

// ------------------------------------------------------------ other clusters

class Discovery : public Election {
protected:
    // The two further clusters are members because cluster.next points at them, so they must live
    // as long as the fixture's own cluster.
    clusterNode far = {};
    clusterNode unconfigured = {};

    void farCluster(int servers)
    {
        // Called once per case in a loop, so what an earlier case left behind, such as the
        // position in the server list, has to be wiped first.
        far = {};
        unconfigured = {};
        far.clName = const_cast<char *>("far");
        far.status = CLUS_STAT_UNAVAIL | CLUS_STAT_CONFIGURED;
        far.chan = -1;
        for (int i = 0; i < servers; i++)
            far.serverAddrs[i] = inetAddr("127.77.1." + std::to_string(i + 1));
        unconfigured.clName = const_cast<char *>("other");
        // Lacks the configured flag. A registration under this name must be ignored even though
        // the cluster is in the list.
        unconfigured.status = CLUS_STAT_UNAVAIL;
        unconfigured.serverAddrs[0] = inetAddr("127.77.2.1");
        unconfigured.chan = -1;
        cluster.next = &far;
        far.next = &unconfigured;
    }
    void TearDown() override
    {
        // The name is set while a master registers and is not covered by the base class. Freeing
        // null is harmless where no registration took place.
        free(far.masterName);
        far.masterName = nullptr;
        Election::TearDown();
    }
};

TEST_F(Discovery, ServersOfASilentClusterAreAskedInTurn)
{
    struct Case {
        int servers;
        // Two rounds are covered: three servers wrap to 0 at the fourth acting call, ten servers
        // at the eleventh. In both cases the first server is asked exactly twice.
        std::vector<int> positions;   // nextServer before each acting call
    } cases[] = {{3, {0, 1, 2, 0, 1}}, {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.servers);
        TearDown();
        SetUp();
        build(2, 0);
        asMaster();
        myHostPtr->statInfo.portno = htons(4000);
        farCluster(c.servers);
        // Only the first server has a socket. What is sent to the others is not collected; their
        // turn is followed through nextServer.
        Socket first(SOCK_DGRAM, "127.77.1.1", port);
        for (size_t i = 0; i < c.positions.size(); i++) {
            EXPECT_EQ(far.nextServer, c.positions[i]) << i;
            // Two calls out of three do nothing.
            findClusterMasters();
            findClusterMasters();
            EXPECT_EQ(far.nextServer, c.positions[i]) << i;
            findClusterMasters();
        }
        std::vector<std::string> raw = first.drain();
        ASSERT_EQ(raw.size(), 2u);
        std::string expected = header(OP_MASTER_WHO, 0) + xdrString(kCluster) + xdrString("host0") + be32(4) +
                               raw4("\x7f\x4d\x00\x01") + be32(2) + raw4("\x0f\xa0\0\0");
        EXPECT_EQ(raw[0], expected);
    }
}

TEST_F(Discovery, ForgottenMasterIsStillNamed)
{
    build(3, 2);
    farCluster(1);
    slaveOf(-1);
    cluster.prevMasterPtr = hosts[0];
    hosts[0]->statInfo.portno = htons(4100);
    // Request 102 comes from another cluster's master.
    Socket asker(SOCK_DGRAM, "127.77.1.1", port);
    std::string bytes = header(OP_MASTER_WHO, 0);
    XDR xdrs;
    QMXHeader hdr = {};
    xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    // The handler expects the stream to stand just behind the header, as the dispatcher would
    // leave it. Here nothing follows, and the answer is given all the same.
    ASSERT_TRUE(xdr_QMXHeader(&xdrs, &hdr));
    struct sockaddr_in from = sockAddr("127.77.1.1", port);
    tellMasterWho(&xdrs, &from, &hdr, nullptr, -1);
    xdr_destroy(&xdrs);
    std::vector<std::string> raw = asker.drain();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], header(OP_CLUSTER_REG, 0) + xdrString(kCluster) + xdrString("host0") + be32(4) +
                          raw4("\x7f\x4d\x00\x01") + be32(2) + raw4("\x10\x04\0\0"));

    // Without any master there is no answer.
    cluster.prevMasterPtr = nullptr;
    // A new stream over the same bytes, because the first one was read past the header and
    // destroyed.
    xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_QMXHeader(&xdrs, &hdr));
    tellMasterWho(&xdrs, &from, &hdr, nullptr, -1);
    xdr_destroy(&xdrs);
    EXPECT_TRUE(asker.drain().empty());
}

TEST_F(Discovery, RegisteredMasterGetsAChannel)
{
    build(2, 0);
    asMaster();
    farCluster(1);
    // The handler opens a channel to the announced port, so something has to listen there. The
    // backlog completes the connection without an accept().
    Socket farMaster(SOCK_STREAM, "127.77.1.1", 0);
    ASSERT_GE(farMaster.fd, 0);
    // The port is read when the lambda runs, so the records name the number the kernel gave the
    // listening socket.
    auto reg = [&](const char *name) {
        clusterReg r = {};
        snprintf(r.clName, sizeof r.clName, "%s", name);
        snprintf(r.hostName, sizeof r.hostName, "farmaster");
        r.addr = inetAddr("127.77.1.1");
        r.portno = htons(farMaster.port());
        return encode(OP_CLUSTER_REG, &r, xdr_clusterReg);
    };
    // Decodes the header and calls the handler directly, with the far cluster's configured server
    // as sender. The ASSERT leaves this lambda alone, not the test.
    auto fromFar = [&](const std::string &bytes) {
        XDR xdrs;
        QMXHeader hdr = {};
        std::vector<char> buf(bytes.begin(), bytes.end());
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_DECODE);
        ASSERT_TRUE(xdr_QMXHeader(&xdrs, &hdr));
        struct sockaddr_in from = sockAddr("127.77.1.1", port);
        clusterRegister(&xdrs, &from, &hdr, nullptr, -1);
        xdr_destroy(&xdrs);
    };

    // Records naming the own cluster, an unconfigured or an unknown one
    // change nothing.
    for (const char *name : {kCluster, "other", "nowhere"})
        fromFar(reg(name));
    EXPECT_EQ(cluster.masterPtr, myHostPtr);
    EXPECT_EQ(cluster.chan, -1);
    EXPECT_EQ(unconfigured.masterKnown, 0);
    EXPECT_EQ(far.masterKnown, 0);

    fromFar(reg("far"));
    EXPECT_EQ(far.masterKnown, 1);
    EXPECT_STREQ(far.masterName, "farmaster");
    ASSERT_GE(far.chan, 0);
    // The map leads from a channel number back to its cluster, so it must be filled in together
    // with far.chan.
    EXPECT_EQ(clusterMap[far.chan], &far);

    // A known master is kept.
    int chan = far.chan;
    // A repeated registration must not open a second channel, or the first one would be left
    // behind without an owner.
    fromFar(reg("far"));
    EXPECT_EQ(far.chan, chan);
}

}  // namespace
