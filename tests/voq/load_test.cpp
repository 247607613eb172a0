// The load exchange in the test process, over a cluster model read from
// files: hosts on loopback addresses 127.78.0.1.., every host but the
// local one a UDP socket at the daemon port that catches what the daemon
// sends it.  sendLoad is stepped by hand; rcvLoad is fed encoded
// datagrams as if they came from a host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "lib/channel.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/internal.h"
#include "voq/load.h"
#include "voq/misc.h"
#include "voq/rload.h"
#include "voq/voq.h"
#include "voq/xdr.h"

using namespace testutil;

// ---------------------------------------------------------------- normalizeRq

TEST(NormalizeRq, Table)
{
    // Each row gives the arguments rq, cf and n of normalizeRq and the result it must have; cf
    // divides, so a faster host shows a smaller value for the same queue.
    struct Case {
        float rq, cf;
        int n;
        float expected;
    };
    // With more than one processor the rows fit (slots + 1 + frac * (1 - c)) / cf, where slots and
    // frac are the whole and fractional parts of rq / n. For 100 on 32 processors, 100 / 32 is
    // 3.125, so the result is 3 + 1 + 0.125 * 0.1 = 4.0125. A negative rq gives 0 even on one
    // processor, where (-0.001 + 1) / 2 would be 0.4995, and from 2147483648 upwards rq comes back
    // unchanged.
    const Case cases[] = {
        {3.5f, 1.0f, 4, 1.546875f},            // slots 0, frac 0.875, a b 0.75, c 0.375
        {-1.0f, 1.0f, 4, 0.0f},
        {-0.001f, 2.0f, 1, 0.0f},
        {2147483648.0f, 2.0f, 4, 2147483648.0f},  // no value stays no value
        {3e9f, 2.0f, 4, 3e9f},
        {0.0f, 1.0f, 1, 1.0f},                 // one processor: (rq + 1) / cf
        {3.0f, 2.0f, 1, 2.0f},
        {1.5f, 0.5f, 1, 5.0f},
        {2.0f, 1.0f, 0, 3.0f},                 // no processor count: (rq + 1) / cf
        {2.0f, 2.0f, -3, 1.5f},
        {8.0f, 2.0f, 4, 1.5f},                 // slots 2, frac 0: c 0.75
        {4.0f, 1.0f, 2, 3.0f},                 // slots 2, frac 0, b 0.5
        {0.0f, 1.0f, 4, 1.0f},
        {1.0f, 1.0f, 2, 1.25f},                // frac 0.5, a b 0.5, c 0.5
        {100.0f, 1.0f, 32, 4.0125f},           // slots 3, frac 0.125, b 0.9: c 0.9
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(normalizeRq(c.rq, c.cf, c.n), c.expected)
            << c.rq << " " << c.cf << " " << c.n;
    // NaN has a check of its own because it compares unequal even to itself, so a row in the table
    // could not express it.
    EXPECT_TRUE(std::isnan(normalizeRq(NAN, 1.0f, 4)));
}

namespace {

// The clock stands still at this value in the LoadExchange tests, so they count steps and not
// seconds. A time stamp set to fakeNow has age zero for the whole test, and one set to 0 is
// 3000000 seconds old.
time_t fakeNow = 3000000;
time_t fixedTime(time_t *out)
{
    // Follows the contract of time(): the result is returned and also stored when the pointer is
    // not null.
    if (out)
        *out = fakeNow;
    return fakeNow;
}

// The number is the position in the hosts file written by SetUp, not the host number: 0 is the
// local host, 1 hostb, 2 hostc and 3 clienthost, while in the cluster hostb is host 0 and the
// local host is host 2.
std::string hostAddr(int i)
{
    return "127.78.0." + std::to_string(i + 1);
}

// Takes the port in host byte order and converts it here, so callers must not pass a value that
// already went through htons.
struct sockaddr_in sockAddr(const std::string &addr, int port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr.c_str());
    a.sin_port = htons(port);
    return a;
}

// A UDP socket bound to one address and port that catches datagrams.
struct Peer {
    // Stays -1 when the bind fails. The constructor reports nothing itself, so whoever creates a
    // Peer has to check this, as SetUp does. The object owns the descriptor and the fixture keeps
    // each Peer in a unique_ptr, which gives it one owner.
    int fd = -1;
    Peer(const std::string &addr, int port)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = sockAddr(addr, port);
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Peer()
    {
        if (fd >= 0)
            close(fd);
    }
    // Everything queued: loopback datagrams are queued before the sending
    // call returns.
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        // Larger than the biggest UDP payload, so no datagram is cut short.
        char buf[65536];
        // Each recv takes one datagram. MSG_DONTWAIT makes an empty queue return -1 and end the
        // loop, where a blocking call would hang the test. A datagram of zero bytes satisfies the
        // condition and is kept as an empty string.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
            out.emplace_back(buf, n);
        return out;
    }
};

// A load datagram taken apart.
struct Report {
    QMXHeader hdr = {};
    int loadType = -1;
    // The status and loadValues pointers in here lead into the two vectors below, which own the
    // memory. Moving a Report keeps them valid, because a moved vector keeps its buffer; the tests
    // read the vectors themselves.
    loadVector lv = {};
    std::vector<int> status;
    std::vector<float> values;
    // Name and value of each shared resource, copied out of the decoded vector so that they
    // outlive its own strings.
    std::vector<std::pair<std::string, std::string>> pairs;
    bool ok = false;
    size_t size = 0;
};

// Decodes with the same XDR routines the daemon uses. It sizes the arrays by allInfo.numIndx, so
// the cluster configuration has to be loaded before it is called.
Report parseReport(const std::string &bytes)
{
    Report r;
    r.size = bytes.size();
    // One word for the host status and then one bit per index in the words after it. With 13
    // indices 13 / 32 is 0, which gives two words; 40 indices would give three.
    r.status.assign(allInfo.numIndx / 32 + 2, 0);
    r.values.assign(allInfo.numIndx, 0);
    r.lv.status = r.status.data();
    r.lv.loadValues = r.values.data();
    // xdrmem_create wants a writable buffer, so the bytes are copied out of the const string.
    std::vector<char> buf(bytes.begin(), bytes.end());
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_DECODE);
    enum_t type = -1;
    // The order of the calls is the order on the wire, and the chain stops at the first failure.
    // The position test at the end makes ok false when bytes are left over, so an overlong
    // datagram does not count as well formed.
    r.ok = xdr_QMXHeader(&xdrs, &r.hdr) && xdr_enum(&xdrs, &type) && xdr_loadvector(&xdrs, &r.lv, &r.hdr) &&
           XDR_GETPOS(&xdrs) == buf.size();
    r.loadType = type;
    for (int i = 0; i < r.lv.numResPairs; i++)
        r.pairs.emplace_back(r.lv.resPairs[i].name, r.lv.resPairs[i].value);
    // The pairs have been copied by now, so the decoded ones can go. Clearing the pointer
    // afterwards leaves nothing that refers to freed memory, while numResPairs keeps the count
    // that was received.
    freeResPairs(r.lv.resPairs, r.lv.numResPairs);
    r.lv.resPairs = nullptr;
    xdr_destroy(&xdrs);
    return r;
}

// Message 100 as a sender would encode it, with the given load type.
std::string loadDgram(loadVector *lv, int loadType = LOAD_TYPE_VECTOR)
{
    char buf[8192];
    QMXHeader hdr = {};
    initQMXHeader_(&hdr);
    hdr.opCode = OP_LOAD_VECTOR;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    enum_t type = loadType;
    bool ok = xdr_QMXHeader(&xdrs, &hdr) && xdr_enum(&xdrs, &type) && xdr_loadvector(&xdrs, lv, &hdr);
    // An encoding that fails, for instance because it does not fit the buffer, gives an empty
    // string. The length comes from the XDR position, since the bytes contain zeros.
    std::string out = ok ? std::string(buf, XDR_GETPOS(&xdrs)) : std::string();
    xdr_destroy(&xdrs);
    return out;
}

// Cluster "alpha": hostb (host 0, FAST, CPU factor 2.5), hostc (PC), the
// local host (host 2, PC) and the client clienthost; two user indices (13 indices);
// licenses shared by [hostb hostc] and by the local host alone, scratch
// held by hostc alone.
class LoadExchange : public ::testing::Test {
protected:
    TempDir dir;
    std::string local = hostName();
    // A member and not a line in SetUp, so it is in place before any configuration is read and is
    // restored with the fixture. The threshold of 0.25 that the change test expects holds for one
    // processor.
    ScopedEnv ncpusEnv{"NCPUS", "1"};
    int port = 0;
    std::map<std::string, std::unique_ptr<Peer>> peers;   // by host name
    hostNode *hostb = nullptr;
    hostNode *hostc = nullptr;

    // The order matters: state is reset first, then the files are written, then the configuration
    // is read from them, and the sockets come last because the peers need the host addresses from
    // the cluster model.
    void SetUp() override
    {
        voqResetState();
        I18nInitFlag = 1;
        I18nRunningFlag = 0;
        kzSys.time = fixedTime;
        kz_openlog("load_test", nullptr, 1, "LOG_DEBUG3");
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        // The program is copied into the temporary directory so that its record of calls,
        // eventprog.calls, is found there by events() and one test does not see the events of
        // another. It must be executable, hence the mode 0755.
        std::string program = dir.file("eventprog");
        writeFile(program, readFile(VOQ_STANDIN), 0755);

        writeFile(dir.file("hosts"), hostAddr(0) + " " + local + "\n" + hostAddr(1) + " hostb\n" + hostAddr(2) +
                                         " hostc\n" + hostAddr(3) + " clienthost\n");
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path +
                                            "\nQMX_EVENT_RECEIVER=rcv\nQMX_EVENT_PROGRAM=" + program + "\n");
        // u1 and u2 have no entry in the ResourceMap and become the user indices 11 and 12, after
        // the eleven built-in ones. licenses and scratch are mapped to hosts below and are
        // therefore shared resources, which travel as name and value pairs.
        writeFile(dir.file("qmx.shared"),
                  "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n"
                  "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
                  "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n"
                  "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE DESCRIPTION\n"
                  "u1 Numeric 30 Y Y (user index)\nu2 Numeric 30 Y Y (user index)\n"
                  "licenses Numeric 60 N Y (shared licenses)\nscratch Numeric 60 N Y (scratch space)\n"
                  "End Resource\n");
        // The order of the rows in the Host section sets the host numbers. Server column 0 makes
        // clienthost a client. licenses has two separate instances, one common to hostb and hostc
        // and one for the local host, so a report from hostc can change what hostb sees but not
        // the local value.
        writeFile(dir.file("qmx.cluster.alpha"),
                  "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                  "Begin Host\nHOSTNAME model type server RESOURCES\n"
                  "hostb FAST LINUX 1 ()\nhostc PC LINUX 1 ()\n" +
                      local + " PC LINUX 1 ()\nclienthost PC LINUX 0 ()\nEnd Host\n"
                              "Begin ResourceMap\nRESOURCENAME LOCATION\n"
                              "licenses (4@[hostb hostc] 2@[" +
                      local + "])\nscratch (10@[hostc])\nEnd ResourceMap\n");
        {
            // Holds back the log lines of the configuration readers; the inner block ends the
            // capture before the tests make their own.
            LogCapture quiet;
            ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
            initBuiltinIndexParams();
            ASSERT_EQ(readShared(), 0);
            reCheckRes();
            setMyClusterName();
            ASSERT_EQ(readCluster(0), 0);
            ASSERT_EQ(reCheckClass(), 0);
            // Has to follow the readers, because allInfo.numIndx includes the user indices only
            // once the configuration has been read.
            extendIndexParams(allInfo.numIndx);
        }
        ASSERT_NE(myHostPtr, nullptr);
        ASSERT_EQ(allInfo.numIndx, 13);
        ASSERT_EQ(allInfo.numUserIndx, 2);
        hostb = findHostbyList(myClusterPtr->hostList, "hostb");
        hostc = findHostbyList(myClusterPtr->hostList, "hostc");
        ASSERT_NE(hostb, nullptr);
        ASSERT_NE(hostc, nullptr);

        ASSERT_EQ(chanInit_(), 0);
        voqSock = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
        ASSERT_GE(voqSock, 0);
        // A free port lets the test run beside a real daemon. The hosts have different loopback
        // addresses, so one port number serves all the peers, as a common daemon port would.
        port = freePort();
        voq_port = (uint16_t)port;
        for (const char *name : {"hostb", "hostc"}) {
            hostNode *h = findHostbyList(myClusterPtr->hostList, name);
            struct in_addr a;
            a.s_addr = h->addrs[0];
            // inet_ntoa returns a static buffer that the next call overwrites; turning it into the
            // string parameter at once keeps the text.
            peers[name] = std::make_unique<Peer>(inet_ntoa(a), port);
            ASSERT_GE(peers[name]->fd, 0) << name;
        }

        initConfInfo();
        loadIndex();
        // Done after loadIndex so that each test starts from a known status of 0 and a load of 1.0
        // in all indices, whatever loadIndex measured on the machine. The change tests count their
        // differences from 1.0.
        myHostPtr->status[0] = 0;
        for (int i = 0; i < allInfo.numIndx; i++)
            myHostPtr->load[i] = 1.0f;
        lastNqdActiveTime = fakeNow;   // the batch daemon is alive
    }

    void TearDown() override
    {
        // Waits until no child is left, so an event program started by a test has finished before
        // the temporary directory goes away with the fixture.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        chanResetTable_();
        peers.clear();
        voqResetState();
        unsetenv("QMX_ENVDIR");
    }

    // This daemon as a slave of hostb that heard it at the last step.
    void slave(int inactivity = 0)
    {
        masterMe = 0;
        myClusterPtr->masterKnown = 1;
        myClusterPtr->masterPtr = hostb;
        myClusterPtr->masterInactivityCount = inactivity;
    }
    void master()
    {
        masterMe = 1;
        myClusterPtr->masterKnown = 1;
        myClusterPtr->masterPtr = myHostPtr;
    }

    // One exchange step of a slave whose master keeps announcing itself;
    // the reports hostb caught.
    std::vector<Report> slaveStep()
    {
        // A count that has reached hostInactivityLimit forces a vector with the probe flag, which
        // would upset tests that count quiet steps. A test about a silent master therefore calls
        // sendLoad directly.
        myClusterPtr->masterInactivityCount = 0;
        sendLoad();
        std::vector<Report> out;
        for (const std::string &d : peers["hostb"]->drain())
            out.push_back(parseReport(d));
        return out;
    }

    // A vector of 'host' with the own counts and the given values.
    struct Vector {
        // Owns the memory that lv points to. A test that assigns a whole new status vector must
        // set lv.status again, because the assignment may move the buffer; changing single
        // elements needs nothing.
        std::vector<int> status;
        std::vector<float> values;
        std::vector<resPair> pairs;
        loadVector lv = {};
    };
    // Builds a vector that passes the configuration check, with no flags and no pairs, and the
    // same value in each index. Tests then change the one thing they are about. It is returned by
    // pointer so that the object, and what lv points to, stays in place.
    std::unique_ptr<Vector> vectorOf(hostNode *host, unsigned seqNo, float value)
    {
        auto v = std::make_unique<Vector>();
        v->status.assign(allInfo.numIndx / 32 + 2, 0);
        v->values.assign(allInfo.numIndx, value);
        v->lv.hostNo = host->hostNo;
        v->lv.seqNo = seqNo;
        v->lv.checkSum = myClusterPtr->checkSum;
        v->lv.numIndx = allInfo.numIndx;
        v->lv.numUserIndx = allInfo.numUserIndx;
        v->lv.status = v->status.data();
        v->lv.loadValues = v->values.data();
        return v;
    }
    // Stores the pointers and not the text, so the strings must live until the vector has been
    // encoded or used; the tests pass literals and table entries.
    void setPairs(Vector *v, const std::vector<std::pair<const char *, const char *>> &pairs)
    {
        v->pairs.clear();
        for (const auto &p : pairs)
            v->pairs.push_back({const_cast<char *>(p.first), const_cast<char *>(p.second)});
        // Taken after the loop, since push_back may have moved the array.
        v->lv.numResPairs = (int)v->pairs.size();
        v->lv.resPairs = v->pairs.data();
    }

    // Hands a datagram to rcvLoad as if 'host' had sent it from 'fromPort'
    // (the daemon port by default).  rcvLoad checks its sender itself.
    void deliver(const std::string &bytes, hostNode *host, int fromPort = -1)
    {
        struct in_addr a;
        a.s_addr = host->addrs[0];
        deliverFrom(bytes, inet_ntoa(a), fromPort < 0 ? port : fromPort);
    }
    void deliverFrom(const std::string &bytes, const std::string &addr, int fromPort)
    {
        std::vector<char> buf(bytes.begin(), bytes.end());
        XDR xdrs;
        QMXHeader hdr = {};
        // The header is decoded here, so rcvLoad receives the stream standing at the load type,
        // just behind the header. A datagram too short for a header fails the test instead of
        // reaching rcvLoad.
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_DECODE);
        ASSERT_TRUE(xdr_QMXHeader(&xdrs, &hdr));
        struct sockaddr_in from = sockAddr(addr, fromPort);
        // The sender's host, as the dispatcher finds it.
        rcvLoad(&xdrs, &from, &hdr, findHostbyAddr(&from, "deliverFrom"), -1);
        xdr_destroy(&xdrs);
    }

    // The events posted so far, each as "number host cluster".
    std::vector<std::string> events()
    {
        // The programs run as children and write their records on their own time; reading before
        // they have finished could miss an event or see half of one.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        std::vector<std::string> out;
        std::istringstream in(readFile(dir.file("eventprog.calls")));
        std::vector<std::string> call;
        // A record is a run of lines closed by an empty line, and one that does not have exactly
        // six lines is dropped. Lines three, four and five hold cluster, number and host, counted
        // from 0, so alpha, 2, hostb becomes "2 hostb alpha".
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                call.push_back(line);
                continue;
            }
            if (call.size() == 6)   // pid, program, receiver, cluster, number, host
                out.push_back(call[4] + " " + call[5] + " " + call[3]);
            call.clear();
        }
        return out;
    }

    // The instance of the resource that has this host in its list. hostb and hostc get the same
    // licenses instance, the local host another one.
    resourceInstance *instanceOf(const char *resource, hostNode *host)
    {
        return isInHostList(inHostResourcs(resource), host->hostName);
    }
};

}  // namespace

// ---------------------------------------------------------------- sendLoad

TEST_F(LoadExchange, SlaveVectorCarriesTheLocalState)
{
    slave();
    myHostPtr->status[0] = HOST_STAT_LOCKU;
    // The second status word holds the bits of the indices; 0x402 sets two of them, which shows
    // that the word passes through unchanged.
    myHostPtr->status[1] = 0x402;
    myHostPtr->load[R15S] = 2.5f;
    myHostPtr->load[UT] = 0.3f;
    myHostPtr->load[11] = 7.25f;
    myHostPtr->load[12] = -3.0f;
    std::vector<Report> sent = slaveStep();
    ASSERT_EQ(sent.size(), 1u) << "mustSendLoad is set at start";
    const Report &r = sent[0];
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.opCode, OP_LOAD_VECTOR);
    EXPECT_EQ(r.hdr.refCode, 0);
    EXPECT_EQ(r.hdr.version, 7);
    EXPECT_EQ(r.hdr.length, 0u);
    EXPECT_EQ(r.loadType, LOAD_TYPE_VECTOR);
    EXPECT_EQ(r.lv.hostNo, myHostPtr->hostNo);
    EXPECT_EQ(r.lv.seqNo, 0u);
    EXPECT_EQ(r.lv.checkSum, myClusterPtr->checkSum);
    EXPECT_EQ(r.lv.flags, 0);
    EXPECT_EQ(r.lv.numIndx, 13);
    EXPECT_EQ(r.lv.numUserIndx, 2);
    EXPECT_EQ(r.status, (std::vector<int>{HOST_STAT_LOCKU, 0x402}));
    EXPECT_EQ(r.values[R15S], 2.5f);
    // Built-in values are packed into 16 bits and 0.3 may lose precision, so the expected value
    // takes the same way through packing and unpacking. 2.5 comes back exactly and is compared
    // directly.
    EXPECT_EQ(r.values[UT], unpackLoad16(packLoad16(0.3f)));
    EXPECT_EQ(r.values[11], 7.25f);
    EXPECT_EQ(r.values[12], -3.0f) << "external values travel as plain floats";
    // A dynamic value has none until the external program reports one.
    EXPECT_EQ(r.pairs, (std::vector<std::pair<std::string, std::string>>{{"licenses", "-"}}));
    // 16 header + 4 type + 28 head + 8 status + 24 codes + 8 floats + pair.
    EXPECT_EQ(r.size, 88u + 4 + 12 + 8);
    EXPECT_EQ(mustSendLoad, 0);

    std::vector<Report> next = slaveStep();
    EXPECT_TRUE(next.empty()) << "nothing changed";
    myHostPtr->load[R15S] = 3.0f;
    next = slaveStep();
    ASSERT_EQ(next.size(), 1u);
    // The quiet step in between used no sequence number; the number counts vectors sent, not
    // steps, so the receiver does not take silence for loss.
    EXPECT_EQ(next[0].lv.seqNo, 1u);
}

TEST_F(LoadExchange, ChangeTestAndQuietReports)
{
    slave();
    myHostPtr->load[R15S] = 1.0f;
    // This first vector goes out because mustSendLoad is set, and it makes 1.0 the value that the
    // steps below are compared with.
    ASSERT_EQ(slaveStep().size(), 1u);
    struct Step {
        float r15s;
        bool sends;
    };
    // Threshold 0.25 on one processor; a quiet slave reports at every
    // fourth step (hostInactivityLimit 5).
    const Step steps[] = {
        {1.25f, false},   // exactly the threshold is no change
        {1.0f, false},
        {1.0f, false},
        {1.0f, true},     // quiet for three steps
        {1.3f, true},     // moved by 0.3
        {1.0f, true},     // moved back by 0.3
        {1.4f, true},
        {1.1f, true},
        {NAN, false},     // an undecided comparison is no change
        {1.1f, false},
        {1.1f, false},
        {1.1f, true},
    };
    int i = 0;
    for (const Step &s : steps) {
        myHostPtr->load[R15S] = s.r15s;
        EXPECT_EQ(slaveStep().size(), s.sends ? 1u : 0u) << "step " << i;
        i++;
    }
    // The NaN was never taken as the last value sent; otherwise each later comparison would be
    // undecided too and changes would go unnoticed.
    EXPECT_FLOAT_EQ(li[R15S].lastSent, 1.1f);
}

TEST_F(LoadExchange, UserIndexReportsEverySmallChange)
{
    slave();
    ASSERT_EQ(slaveStep().size(), 1u);
    // A change of 0.0002 is reported and the further one of 0.00005 is not, so the threshold of a
    // user index lies between them, far below the 0.25 of R15S.
    myHostPtr->load[11] = 1.0002f;
    EXPECT_EQ(slaveStep().size(), 1u);
    myHostPtr->load[11] = 1.00025f;
    EXPECT_EQ(slaveStep().size(), 0u);
}

TEST_F(LoadExchange, ProbeFlagWhenTheMasterIsSilent)
{
    slave();
    // Uses up the vector that is due at the start, so the next one can come only from the probe.
    ASSERT_EQ(slaveStep().size(), 1u);
    myClusterPtr->masterInactivityCount = hostInactivityLimit;
    sendLoad();
    std::vector<std::string> sent = peers["hostb"]->drain();
    ASSERT_EQ(sent.size(), 1u) << "the probe forces a vector";
    EXPECT_EQ(parseReport(sent[0]).lv.flags, LV_FLAG_PROBE);
}

TEST_F(LoadExchange, NoMasterNoVector)
{
    slave();
    myClusterPtr->masterKnown = 0;
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->prevMasterPtr = nullptr;
    sendLoad();
    EXPECT_TRUE(peers["hostb"]->drain().empty());
    // The request stays pending, so a vector that had nowhere to go is not forgotten once a master
    // is known.
    EXPECT_EQ(mustSendLoad, 1);
}

TEST_F(LoadExchange, OversizedVectorIsNeverSent)
{
    slave();
    resourceInstance *mine = instanceOf("licenses", myHostPtr);
    ASSERT_NE(mine, nullptr);
    // The instance owns its value as memory from malloc, so the old text is freed and the new one
    // made with strdup. The local host reports this instance, so the 9000 characters become part
    // of its vector.
    free(mine->value);
    mine->value = strdup(std::string(9000, '7').c_str());
    for (int round = 0; round < 2; round++) {
        LogCapture log;
        myClusterPtr->masterInactivityCount = 0;
        sendLoad();
        EXPECT_TRUE(log.has("sendLoad: message bigger then receive buf(9228)")) << round;
        EXPECT_TRUE(peers["hostb"]->drain().empty());
        EXPECT_EQ(mustSendLoad, 1) << "the next step tries again";
    }
}

TEST_F(LoadExchange, AliveBitsOfTheLocalServers)
{
    slave();
    lastNqdActiveTime = 0;
    std::vector<Report> first = slaveStep();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status[0], HOST_STAT_BATCHDOWN) << "the batch daemon never reported";
    // The first step was taken above, so this loop brings the count to nine and the single step
    // after it is the tenth, the one that sets the bit.
    for (int step = 2; step <= 9; step++)
        slaveStep();
    EXPECT_FALSE(myHostPtr->status[0] & HOST_STAT_REXDOWN) << "nine silent steps are tolerated";
    slaveStep();
    EXPECT_TRUE(myHostPtr->status[0] & HOST_STAT_REXDOWN);
    EXPECT_TRUE(events().empty()) << "only the master posts the event";
}

TEST_F(LoadExchange, MasterKeepsItsLoadAndPostsItsOwnServerDown)
{
    master();
    // The down bit appears at the tenth step; the eleventh shows that a bit which stays set is not
    // posted a second time.
    for (int step = 1; step <= 11; step++)
        sendLoad();
    EXPECT_TRUE(peers["hostb"]->drain().empty());
    EXPECT_TRUE(peers["hostc"]->drain().empty());
    EXPECT_EQ(mustSendLoad, 0);
    EXPECT_EQ(loadVecSeqNo, 0u) << "the master builds no vector";
    EXPECT_EQ(events(), (std::vector<std::string>{"2 " + local + " alpha"}));
}

// ---------------------------------------------------------------- rcvLoad

TEST_F(LoadExchange, AcceptedVectorUpdatesTheSender)
{
    master();
    // A vector is ignored while the static information of its sender is missing. The two
    // processors also enter the result, since normalizeRq is given them together with hostb's CPU
    // factor of 2.5.
    hostb->infoValid = 1;
    hostb->statInfo.maxCpus = 2;
    // Set to something other than 0 so that the checks below can see an accepted vector clear both
    // fields.
    hostb->hostInactivityCount = 3;
    hostb->linfoSentMask = 0x5;
    auto v = vectorOf(hostb, 4, 0.5f);
    v->status = {HOST_STAT_BUSY | HOST_STAT_LOCKU, 0x1001};
    // The assignment above may have moved the buffer of the vector, so the pointer in lv is set
    // again.
    v->lv.status = v->status.data();
    v->values[R15S] = 3.5f;
    v->values[R1M] = 1.0f;
    v->values[MEM] = 300.0f;
    v->values[11] = 42.5f;
    logclass = LC_COMM;
    LogCapture log;
    deliver(loadDgram(&v->lv), hostb);
    EXPECT_TRUE(log.has("rcvLoadVector: Received load update from host <hostb>"));
    EXPECT_EQ(hostb->status[0], HOST_STAT_BUSY | HOST_STAT_LOCKU);
    EXPECT_EQ(hostb->status[1], 0x1001);
    EXPECT_EQ(hostb->hostInactivityCount, 0);
    EXPECT_EQ(hostb->linfoSentMask, 0u);
    EXPECT_EQ(hostb->lastSeqNo, 4);
    // rawLoad keeps what the sender reported, and load holds the run queue values after
    // normalizing. Memory and the user indices are the same in both.
    EXPECT_FLOAT_EQ(hostb->rawLoad[R15S], 3.5f);
    EXPECT_FLOAT_EQ(hostb->load[R15S], normalizeRq(3.5f, 2.5f, 2));
    EXPECT_FLOAT_EQ(hostb->load[R1M], normalizeRq(1.0f, 2.5f, 2));
    EXPECT_FLOAT_EQ(hostb->load[MEM], 300.0f);
    EXPECT_FLOAT_EQ(hostb->rawLoad[MEM], 300.0f);
    EXPECT_FLOAT_EQ(hostb->load[11], 42.5f);
    EXPECT_FLOAT_EQ(hostb->load[12], 0.5f);
}

TEST_F(LoadExchange, RefusedVectorsLeaveTheHostAlone)
{
    hostb->infoValid = 1;
    auto v = vectorOf(hostb, 1, 2.0f);
    auto wrongSum = vectorOf(hostb, 1, 2.0f);
    wrongSum->lv.checkSum = myClusterPtr->checkSum + 1;
    std::string b = hostAddr(1) + ":" + std::to_string(port);
    struct Case {
        const char *what;
        std::string dgram;
        std::string addr;
        int fromPort;   // 0: the daemon port
        bool isMaster;
        int infoValid;
        std::vector<std::string> logs;
    };
    // Each case breaks one condition and keeps the others, so the expected lines tell which check
    // refused the vector. Cutting the datagram to 16 bytes leaves the header alone. Missing static
    // information is the one case that is dropped without a log line.
    const Case cases[] = {
        {"other source port", loadDgram(&v->lv), hostAddr(1), port + 1, true, 1,
         {"rcvLoad: Update not from VOQ: <" + hostAddr(1) + ":" + std::to_string(port + 1) + ">, expected " +
          std::to_string(port)}},
        {"other load type", loadDgram(&v->lv, 1), hostAddr(1), 0, true, 1,
         {"rcvLoad: Invalide load type (1) from host <" + b + ">"}},
        {"no load type", loadDgram(&v->lv).substr(0, 16), hostAddr(1), 0, true, 1,
         {"rcvLoad: xdr_enum() failed."}},
        {"other configuration", loadDgram(&wrongSum->lv), hostAddr(1), 0, true, 1,
         {"xdr_loadvector: Sender has a different configuration",
          "rcvLoadVector: Error on xdr_loadvector from " + b}},
        {"not the master", loadDgram(&v->lv), hostAddr(1), 0, false, 1,
         {"rcvLoadVector: " + b + " thinks I am the master, but I'm not"}},
        {"no static information yet", loadDgram(&v->lv), hostAddr(1), 0, true, 0, {}},
        {"client host", loadDgram(&v->lv), hostAddr(3), 0, true, 1,
         {"rcvLoadVector: Got load from client-only host " + hostAddr(3) + ":" + std::to_string(port) +
          ".  Kill VOQ on " + hostAddr(3) + ":" + std::to_string(port)}},
    };
    for (const Case &c : cases) {
        if (c.isMaster)
            master();
        else
            slave();
        // Set anew for each case to values that the vector does not carry: it has status 0 and
        // load 2.0 and would reset the count. A refused vector that still wrote something would
        // show in one of the three checks.
        hostb->infoValid = (uint8_t)c.infoValid;
        hostb->status[0] = HOST_STAT_UNAVAIL;
        hostb->load[R1M] = UNSET_LOAD;
        hostb->hostInactivityCount = 6;
        LogCapture log;
        deliverFrom(c.dgram, c.addr, c.fromPort == 0 ? port : c.fromPort);
        // Compares the complete list of captured lines, so an additional message fails the case as
        // well as a missing one.
        EXPECT_EQ(log.texts(), c.logs) << c.what;
        EXPECT_EQ(hostb->status[0], HOST_STAT_UNAVAIL) << c.what;
        EXPECT_EQ(hostb->load[R1M], UNSET_LOAD) << c.what;
        EXPECT_EQ(hostb->hostInactivityCount, 6) << c.what;
    }
}

TEST_F(LoadExchange, SequenceGapsAreLogged)
{
    master();
    hostb->infoValid = 1;
    struct Case {
        unsigned seqNo;
        bool logged;
    };
    // The first vector is silent although it starts at 5. From 6 to 8 one vector is missing and
    // nothing is logged; from 8 to 11 two are missing and the line appears. A number lower than
    // the last one, as after a restart or a wrap past 4294967295, is accepted quietly.
    const Case cases[] = {{5, false}, {6, false}, {8, false}, {11, true}, {3, false}, {4294967295u, true}, {2, false}};
    unsigned last = 0;
    for (const Case &c : cases) {
        auto v = vectorOf(hostb, c.seqNo, 1.0f);
        LogCapture log;
        deliver(loadDgram(&v->lv), hostb);
        // The line prints both numbers as signed, so 4294967295 appears as -1. The text is built
        // for silent cases too, to check that it is absent.
        std::string line = "rcvLoadVector: host hostb lastSeqNo=" + std::to_string((int)last) +
                           " seqNo=" + std::to_string((int)c.seqNo) + ". Packets being dropped?";
        EXPECT_EQ(log.has(line), c.logged) << c.seqNo;
        last = c.seqNo;
    }
}

TEST_F(LoadExchange, ProbeIsAnsweredWithOneAnnouncement)
{
    master();
    hostb->infoValid = 1;
    auto v = vectorOf(hostb, 1, 1.0f);
    v->lv.flags = LV_FLAG_PROBE;
    LogCapture log;
    deliver(loadDgram(&v->lv), hostb);
    EXPECT_TRUE(log.has("rcvLoadVector: Sending master announce to hostb"));
    std::vector<std::string> sent = peers["hostb"]->drain();
    // The answer goes to the prober alone; the check on hostc at the end makes sure that it is not
    // a broadcast.
    ASSERT_EQ(sent.size(), 1u);
    QMXHeader hdr = {};
    masterReg reg = {};
    std::vector<char> buf(sent[0].begin(), sent[0].end());
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_QMXHeader(&xdrs, &hdr));
    EXPECT_EQ(hdr.opCode, OP_MASTER_REG);
    ASSERT_TRUE(xdr_masterReg(&xdrs, &reg, &hdr));
    EXPECT_EQ(std::string(reg.hostName), local);
    EXPECT_EQ(reg.flags, 0);
    // Releases what decoding may have allocated inside reg, and must come after the last use of
    // its fields.
    xdr_qmxfree(xdr_masterReg, &reg, &hdr);
    xdr_destroy(&xdrs);
    EXPECT_TRUE(peers["hostc"]->drain().empty());
}

TEST_F(LoadExchange, ExecutionServerDownIsPostedWhenItAppears)
{
    master();
    hostb->infoValid = 1;
    // The event depends on the change from the previous status, so that status has to be known to
    // be free of the down bit. The second vector repeats the bit and the third clears it, and
    // neither posts anything.
    hostb->status[0] = 0;
    auto v = vectorOf(hostb, 1, 1.0f);
    v->status[0] = HOST_STAT_REXDOWN;
    deliver(loadDgram(&v->lv), hostb);
    v->lv.seqNo = 2;
    deliver(loadDgram(&v->lv), hostb);
    v->status[0] = 0;
    v->lv.seqNo = 3;
    deliver(loadDgram(&v->lv), hostb);
    EXPECT_EQ(events(), (std::vector<std::string>{"2 hostb alpha"}));
}

TEST_F(LoadExchange, IndicesOfSendersWithOtherCounts)
{
    for (int i = 0; i < 13; i++)
        hostc->load[i] = hostc->rawLoad[i] = 9.0f;
    std::vector<float> values(13, 2.0f);

    // One external index fewer: the receiver's last one is left alone.
    copyIndices(values.data(), 12, 1, hostc);
    EXPECT_EQ(hostc->load[11], 2.0f);
    EXPECT_EQ(hostc->load[12], 9.0f);
    EXPECT_EQ(hostc->rawLoad[12], 9.0f);
    EXPECT_EQ(hostc->load[10], 2.0f);

    // One built-in index fewer: it has no value; the externals follow by
    // position.
    values[10] = 5.0f;
    values[11] = 6.0f;
    // Now 12 indices with 2 external leave 10 built-in ones. Index 10 gets no value, and the
    // values at positions 10 and 11 move up by one to indices 11 and 12. Copying position by
    // position would have put an external value into a built-in index.
    copyIndices(values.data(), 12, 2, hostc);
    EXPECT_EQ(hostc->load[10], UNSET_LOAD);
    EXPECT_EQ(hostc->rawLoad[10], UNSET_LOAD);
    EXPECT_EQ(hostc->load[11], 5.0f);
    EXPECT_EQ(hostc->load[12], 6.0f);
    EXPECT_EQ(hostc->rawLoad[R1M], 2.0f);
    EXPECT_FLOAT_EQ(hostc->load[R1M], normalizeRq(2.0f, 1.0f, hostc->statInfo.maxCpus));
}

// Hosts A (hostb, first in the instance) and B (hostc) report licenses.
TEST_F(LoadExchange, SharedValuesFollowTheHostOrder)
{
    resourceInstance *inst = instanceOf("licenses", hostb);
    ASSERT_NE(inst, nullptr);
    ASSERT_EQ(inst, instanceOf("licenses", hostc));
    free(inst->value);
    inst->value = strdup("-");
    inst->updHost = nullptr;
    struct Case {
        hostNode *sender;
        const char *value;
        const char *expected;
        hostNode *updHost;
    };
    // The rows form one sequence on the same instance, each starting from the state the previous
    // one left, so their order cannot be changed. A real value is taken when none is held or when
    // the sender stands no later in the instance than updHost; "-" is taken from updHost alone.
    // The last row therefore leaves updHost at hostc.
    const Case cases[] = {
        {hostc, "10", "10", hostc},   // no value yet: taken
        {hostb, "-", "10", hostc},    // an earlier host without a value: ignored
        {hostb, "5", "5", hostb},     // an earlier host: taken
        {hostc, "7", "5", hostb},     // a later host while the earlier one holds it: ignored
        {hostb, "-", "-", hostb},     // the holder gives it up
        {hostc, "7", "7", hostc},     // now the later host's value counts
        {hostc, "7", "7", hostc},
        {hostc, "-", "-", hostc},
        {hostb, "-", "-", hostc},     // both without a value
    };
    int i = 0;
    for (const Case &c : cases) {
        auto v = vectorOf(c.sender, 1, 1.0f);
        setPairs(v.get(), {{"licenses", c.value}});
        // Called directly, so the checks of rcvLoad on role, static information and sequence do
        // not come into play.
        copyResValues(&v->lv, c.sender);
        EXPECT_STREQ(inst->value, c.expected) << "step " << i;
        EXPECT_EQ(inst->updHost, c.updHost) << "step " << i;
        i++;
    }
}

TEST_F(LoadExchange, SharedValuesOfUnknownResourcesAreSkipped)
{
    resourceInstance *scratch = instanceOf("scratch", hostc);
    ASSERT_NE(scratch, nullptr);
    // A copy of the text, since the instance may replace its value and the old pointer would then
    // say nothing.
    std::string before = scratch->value;
    auto v = vectorOf(hostb, 1, 1.0f);
    setPairs(v.get(), {{"nosuch", "1"}, {"scratch", "3"}});
    LogCapture log;
    copyResValues(&v->lv, hostb);
    // Both lines come from one call: an unknown name skips that pair and the ones after it are
    // still looked at.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "copyResValues: Resource name <nosuch> reported by host <hostb> is not in shared resource list",
                  "copyResValues: Host <hostb> does not have the resource <scratch> defined"}));
    EXPECT_EQ(scratch->value, before);

    // Through the whole intake: the pairs of an accepted vector are taken.
    master();
    hostc->infoValid = 1;
    auto w = vectorOf(hostc, 1, 1.0f);
    setPairs(w.get(), {{"scratch", "3"}});
    deliver(loadDgram(&w->lv), hostc);
    EXPECT_STREQ(scratch->value, "3");
    EXPECT_EQ(scratch->updHost, hostc);
}

TEST_F(LoadExchange, PairsOfTheHostsInstances)
{
    resPair *pairs = getResPairs(hostc);
    ASSERT_NE(pairs, nullptr);
    ASSERT_EQ(hostc->numInstances, 2);
    // Sorted before comparing, so the test does not depend on the order in which the host's
    // instances are listed.
    std::vector<std::string> names = {pairs[0].name, pairs[1].name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"licenses", "scratch"}));
    // This compares the two pointers and not the text. The pairs borrow their values from the
    // instances, so whoever holds them must not free the strings, and they become stale when an
    // instance replaces its value.
    EXPECT_EQ(pairs[0].value, hostc->instances[0]->value) << "the strings are not copied";
    EXPECT_EQ(getResPairs(findHostbyList(myClusterPtr->clientList, "clienthost")), nullptr);
}

TEST_F(LoadExchange, DatagramCountersPastTheirLimits)
{
    ScopedEnv s("SVOQ_LOG", "100");
    ScopedEnv r("RVOQ_LOG", nullptr);
    // Makes the new environment take effect and sets the counters back; the same is needed again
    // below after the variable changes.
    resetLoadExchange();
    for (int i = 0; i < 2; i++) {
        LogCapture log;
        // With one limit given, the unset one counts as 0, so the first received datagram is
        // already past it. The second round logs recvcnt=1 again, which shows that the counters
        // start over after a line.
        logcnt(0);
        EXPECT_TRUE(log.has("logcnt: sendcnt=0 recvcnt=1 sloglimit=100 rloglimit=0")) << i;
    }
    ScopedEnv s2("SVOQ_LOG", nullptr);
    resetLoadExchange();
    LogCapture log;
    for (int i = 0; i < 5; i++) {
        logcnt(0);
        logcnt(1);
    }
    EXPECT_TRUE(log.texts().empty()) << "no limits, no lines";
}

// ---------------------------------------------------------------- on the wire

namespace {

// Reads four bytes as a big-endian number, the order XDR uses. Going through uint8_t keeps a byte
// of 0x80 or more from being sign-extended and spoiling the higher bytes. The caller must make
// sure that four bytes are there.
uint32_t word(const std::string &bytes, size_t at)
{
    return (uint32_t)(uint8_t)bytes[at] << 24 | (uint32_t)(uint8_t)bytes[at + 1] << 16 |
           (uint32_t)(uint8_t)bytes[at + 2] << 8 | (uint32_t)(uint8_t)bytes[at + 3];
}

// What a real daemon sends to its master: in host 0's namespace a socket
// at the daemon port stands in for the master, announces itself to host
// 1's daemon and keeps every datagram that comes back until a load vector
// has come.  Each datagram is passed up as a length word and its bytes.
std::vector<std::string> captureFromSlave(cluster::Harness &h, uint16_t checkSum)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    std::string masterAddr = h.hosts[0].addr;
    std::string slaveAddr = h.hosts[1].addr;
    // The function runs in a child process with its own copies of the pipe ends, so each side
    // closes the end it does not use. The return codes 10 to 13 tell which step failed: bind,
    // encoding, sending or waiting.
    int rc = h.inNetns(0, [&] {
        close(pipefd[0]);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in me = sockAddr(masterAddr, cluster::Harness::kPort);
        if (bind(fd, (sockaddr *)&me, sizeof me) != 0)
            return 10;
        masterReg reg = {};
        snprintf(reg.clName, sizeof reg.clName, "%s", h.clusterName.c_str());
        snprintf(reg.hostName, sizeof reg.hostName, "host0");
        // SEND_CONF asks the daemon for its static information, without which the wait below would
        // not see an OP_CONF_INFO. The checksum must match the daemon's configuration.
        reg.flags = SEND_CONF;
        reg.checkSum = checkSum;
        reg.portno = htons(36001);
        char buf[2048];
        QMXHeader hdr = {};
        initQMXHeader_(&hdr);
        hdr.opCode = OP_MASTER_REG;
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        if (!xdr_QMXHeader(&xdrs, &hdr) || !xdr_masterReg(&xdrs, &reg, &hdr))
            return 11;
        struct sockaddr_in to = sockAddr(slaveAddr, cluster::Harness::kPort);
        if (sendto(fd, buf, XDR_GETPOS(&xdrs), 0, (sockaddr *)&to, sizeof to) < 0)
            return 12;
        bool vector = false;
        bool conf = false;
        bool done = waitFor(
            [&] {
                char in[8192];
                ssize_t n = recv(fd, in, sizeof in, MSG_DONTWAIT);
                // Covers both -1 for an empty queue and anything shorter than a header; returning
                // false lets waitFor try again.
                if (n < 16)
                    return false;
                // Datagrams lose their boundaries in a pipe, so each is preceded by its length in
                // network order, which word() reads back on the other side.
                uint32_t len = htonl((uint32_t)n);
                if (write(pipefd[1], &len, 4) != 4 || write(pipefd[1], in, n) != n)
                    return true;
                vector = vector || (in[0] == 0 && in[1] == OP_LOAD_VECTOR);
                conf = conf || (in[0] == 0 && in[1] == OP_CONF_INFO);
                // The two messages may come in either order, so the wait ends only when both have
                // been seen.
                return vector && conf;
            },
            20000);
        return done ? 0 : 13;
    });
    // As long as this process holds the writing end open, the read loop would never reach the end
    // of the data.
    close(pipefd[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        all.append(buf, n);
    close(pipefd[0]);
    EXPECT_EQ(rc, 0) << h.log(1) << h.output(1);
    std::vector<std::string> out;
    // Steps from length word to length word: a first datagram of 52 bytes puts the next length
    // word at offset 56.
    for (size_t at = 0; at + 4 <= all.size();) {
        uint32_t len = word(all, at);
        out.push_back(all.substr(at + 4, len));
        at += 4 + len;
    }
    return out;
}

long meminfoKb(const char *field)
{
    std::istringstream in(readFile("/proc/meminfo"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return atol(line.c_str() + strlen(field));
    return -1;
}

}  // namespace

TEST(LoadWire, RealSlaveSendsItsStaticInformationAndLoadVector)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    cluster::Harness h(2);
    // Computed from the same file the daemon reads, both to be accepted as its master and to check
    // the field in its vector.
    uint16_t checkSum = 0;
    ASSERT_EQ(configCheckSum((h.confDir + "/qmx.cluster." + h.clusterName).c_str(), &checkSum), 0);
    // Only host 1 runs a daemon. The daemon port of host 0 stays free for the socket that
    // captureFromSlave binds there.
    h.start(1);
    // The announcement is sent once and UDP does not repeat it, so the daemon has to answer a ping
    // before it goes out.
    ASSERT_TRUE(waitFor([&] { return h.udpAsk(0, 1, header(OP_PING, 5), 300).has_value(); }, 20000))
        << h.output(1) << h.log(1);

    std::vector<std::string> got = captureFromSlave(h, checkSum);
    std::string vector, conf;
    // Keeps the first message of each kind; the vector has to be the first, because sequence
    // number 0 is expected.
    for (const std::string &d : got) {
        if (d.size() >= 2 && d[0] == 0 && d[1] == OP_LOAD_VECTOR && vector.empty())
            vector = d;
        if (d.size() >= 2 && d[0] == 0 && d[1] == OP_CONF_INFO && conf.empty())
            conf = d;
    }

    // Message 104: header, then maxCpus, maxMem, nDisks, the TCP port as a
    // 2-byte opaque, hostNo as a 4-byte short, maxSwap, maxTmp and 1.0.
    ASSERT_EQ(conf.size(), 52u) << h.log(1);
    EXPECT_EQ(conf.substr(0, 16), header(OP_CONF_INFO, 0, 7, 0));
    EXPECT_EQ(word(conf, 16), (uint32_t)sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(word(conf, 20), (uint32_t)(meminfoKb("MemTotal:") / 1024));
    EXPECT_EQ(word(conf, 24), 1u) << "a host without disks in its row counts one";
    // The length of the opaque. Its two bytes fill the upper half of the next word and the lower
    // half is padding, which is why that word is split below.
    EXPECT_EQ(word(conf, 28), 2u);
    EXPECT_NE(word(conf, 32) >> 16, 0u) << "the listening port, network order";
    EXPECT_EQ(word(conf, 32) & 0xffff, 0u) << "padding";
    EXPECT_EQ(word(conf, 36), 1u) << "hostNo";
    EXPECT_EQ(word(conf, 40), (uint32_t)((meminfoKb("SwapTotal:") + meminfoKb("MemTotal:")) / 1024))
        << "maxSwap: swap and memory, as swp counts both";
    EXPECT_EQ(word(conf, 48), 0x3f800000u) << "reservedFloat 1.0";

    // Message 100: header, load type 0, hostNo, seqNo, numResPairs,
    // checkSum, flags, numIndx, numUserIndx, 11/32 + 2 status words, six
    // words of 16-bit codes, no floats, no pairs.
    ASSERT_EQ(vector.size(), 80u) << h.log(1);
    EXPECT_EQ(vector.substr(0, 16), header(OP_LOAD_VECTOR, 0, 7, 0));
    // The ninth word is compared with itself because its content depends on the machine; the
    // status bits are checked one by one further down.
    EXPECT_EQ(vector.substr(16, 36), be32(0) + be32(1) + be32(0) + be32(0) + be32(checkSum) + be32(0) + be32(11) +
                                          be32(0) + be32(word(vector, 48)));
    uint32_t status0 = word(vector, 48);
    EXPECT_TRUE(status0 & HOST_STAT_BATCHDOWN) << "no batch daemon reports on this host";
    EXPECT_EQ(status0 & ~(uint32_t)(HOST_STAT_BATCHDOWN | HOST_STAT_REXDOWN), 0u) << std::hex << status0;
    EXPECT_EQ(word(vector, 52), 0u) << "no busy index";
    EXPECT_EQ(word(vector, 76) & 0xffff, 0u) << "exactly eleven values: the last half word is empty";
    std::vector<float> values;
    // Each word holds two codes, the first in the upper half. The sixth word gives one value, so
    // the list ends with eleven.
    for (int k = 0; k < 6; k++) {
        values.push_back(unpackLoad16(word(vector, 56 + 4 * k) >> 16));
        if (k < 5)
            values.push_back(unpackLoad16(word(vector, 56 + 4 * k) & 0xffff));
    }
    for (int i : {R15S, R1M, R15M, UT, PG, IO, LS})
        EXPECT_TRUE(values[i] >= 0 && values[i] < 1e6) << i << " " << values[i];
    EXPECT_LE(values[UT], 1.0f);
    for (int i : {IT, TMP, SWP, MEM})
        EXPECT_TRUE(values[i] >= 0) << i << " " << values[i];
}

namespace {

// One shared resource over 300 servers, one instance of them all: the
// instance is large enough for its hosts' positions to be indexed.
class LargeInstance : public ::testing::Test {
protected:
    TempDir dir;
    std::string local = hostName();
    std::vector<hostNode *> hosts;

    void SetUp() override
    {
        kz_openlog("load_test", nullptr, 1, "LOG_ERR");
        voqExitHook = nullptr;
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        std::string hostsFile = "127.0.0.1 " + local + "\n", rows = local + " PC LINUX 1 ()\n";
        for (int i = 1; i < 300; i++) {
            std::string name = "h" + std::to_string(i);
            hostsFile += "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + " " + name + "\n";
            rows += name + " PC LINUX 1 ()\n";
        }
        writeFile(dir.file("hosts"), hostsFile);
        writeFile(dir.file("qmx.conf"), "QMX_CONFDIR=" + dir.path + "\nQMX_SERVERDIR=" + dir.path + "\n");
        writeFile(dir.file("qmx.shared"),
                  "Begin Cluster\nCLUSTERNAME\nalpha\nEnd Cluster\n"
                  "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
                  "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
                  "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE DESCRIPTION\n"
                  "pool Numeric 60 N Y (a pool of all hosts)\nEnd Resource\n");
        writeFile(dir.file("qmx.cluster.alpha"), "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                                                 "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                                                     rows +
                                                     "End Host\nBegin ResourceMap\nRESOURCENAME LOCATION\n"
                                                     "pool (100@[all])\nEnd ResourceMap\n");
        voqResetState();
        kz_openlog("load_test", nullptr, 1, "LOG_ERR");
        ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        initBuiltinIndexParams();
        ASSERT_EQ(readShared(), 0);
        reCheckRes();
        setMyClusterName();
        ASSERT_EQ(readCluster(0), 0);
        ASSERT_EQ(reCheckClass(), 0);
        for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
            hosts.push_back(h);
    }
    void TearDown() override
    {
        voqResetState();
        unsetenv("QMX_ENVDIR");
    }
};

}  // namespace

// The host order of the shared-value rule over an instance of 300 hosts:
// A is the sixth host of the instance, B the 281st.  A value that does
// not change, or gets shorter, is taken into the instance's own text.
TEST_F(LargeInstance, SharedValuesFollowTheHostOrder)
{
    ASSERT_EQ(hosts.size(), 300u);
    sharedResource *pool = inHostResourcs("pool");
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->nInstances, 1);
    resourceInstance *inst = pool->instances[0];
    ASSERT_EQ(inst->nHosts, 300);
    hostNode *a = inst->hosts[5], *b = inst->hosts[280];
    free(inst->value);
    inst->value = strdup("-");
    struct Case {
        hostNode *sender;
        const char *value;
        const char *expected;
        hostNode *updHost;
        // True also where a value is ignored. Replacing "10" by "50" or "50" by "5" fits into the
        // old text, while "-" to "10" and "7" to "700" need a longer one.
        bool sameText;   // the instance keeps its text, no allocation
    } cases[] = {
        {b, "10", "10", b, false}, {a, "-", "10", b, true},  {a, "50", "50", a, true},
        {b, "7", "50", a, true},   {a, "50", "50", a, true}, {a, "5", "5", a, true},
        {a, "-", "-", a, true},    {b, "7", "7", b, true},   {b, "700", "700", b, false},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::vector<resPair> pairs = {{const_cast<char *>("pool"), const_cast<char *>(c.value)}};
        // copyResValues gets nothing but the pairs here; the sender is passed beside them and the
        // rest of the vector stays zero.
        loadVector lv = {};
        lv.numResPairs = 1;
        lv.resPairs = pairs.data();
        const char *before = inst->value;
        copyResValues(&lv, c.sender);
        EXPECT_STREQ(inst->value, c.expected) << "step " << i;
        EXPECT_EQ(inst->updHost, c.updHost) << "step " << i;
        // Compares addresses, not text, to tell whether the instance still uses the same memory.
        EXPECT_EQ(inst->value == before, c.sameText) << "step " << i;
        i++;
    }
}
