// The extra load of a placement on the master's host records, on the
// example cluster's model read in-process; the job-transfer notice that
// carries it, through the dispatcher.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "intlib/qmxtcl.h"
#include "intlib/resreq.h"
#include "lib/channel.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// The clock the tests see. It starts far above zero, so a host whose jackTime is 0 counts as last
// adjusted long ago and takes the full amount. Fixtures don't reset it; a test moves it forward by
// hand.
time_t fakeNow = 1000000;
// Follows the contract of time(): the value is returned and also stored through the pointer unless
// that is null, so it can stand in kzSys.time.
time_t fakeTime(time_t *out)
{
    if (out)
        *out = fakeNow;
    return fakeNow;
}

// Builds the cluster model afresh for each test, from configuration files written to a temporary
// directory, and keeps hostb ready as the host being adjusted.
class LoadAdjust : public ::testing::Test {
protected:
    TempDir dir;
    hostNode *host = nullptr;

    // The order matters: the files are written before initenv_ reads them, and the shared part and
    // the cluster are read before findHost can find hostb.
    void SetUp() override
    {
        voqResetState();
        kz_openlog("loadadj_test", nullptr, 1, "LOG_ERR");
        kzSys.time = fakeTime;
        writeExampleConfig(dir.path, dir.path);
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        initBuiltinIndexParams();
        ASSERT_EQ(readShared(), 0);
        reCheckRes();
        setMyClusterName();
        ASSERT_EQ(readCluster(1), 0);
        ASSERT_EQ(reCheckClass(), 0);
        extendIndexParams(allInfo.numIndx);
        initParse(&allInfo);
        // Request 3 evaluates its select on the own host.
        tclKzInfo *info = getTclKzInfo();
        ASSERT_TRUE(info != nullptr && initTcl(info) == 0);

        host = findHost("hostb");
        ASSERT_NE(host, nullptr);
        // Status word 0 makes hostb available; an unavailable host is not adjusted. With two
        // processors, a placement of three tasks counts as two, which is the factor 2 in the
        // expected values.
        host->status[0] = 0;
        host->statInfo.maxCpus = 2;
        for (int i = 0; i < NBUILTINDEX; i++)
            host->load[i] = host->rawLoad[i] = 0.5f;
        // Zero means no recent placement, so the next one is counted in full and not at twenty
        // percent.
        host->jackTime = 0;
    }

    void TearDown() override
    {
        voqResetState();
        unsetenv("QMX_ENVDIR");
    }
};

}  // namespace

TEST_F(LoadAdjust, PlacementAddsCappedAmountsTimesTheTasks)
{
    // Each row holds a resource requirement, the index looked at and its value after the
    // placement, starting from 0.5. For ut by default that is 0.5 + 2 * 0.1 = 0.7; mem would reach
    // 0.5 - 1.0 = -0.5 and stops at 0.
    struct Case {
        const char *resReq;
        int index;
        float expected;   // value after one placement of 3 tasks on 2 processors
    } cases[] = {
        // Default usage 1.0 on the run queues, capped at the row's cap (0.4).
        {"", R15S, 0.5f + 2 * 0.4f},
        {"", R1M, 0.5f + 2 * 0.4f},
        {"", R15M, 0.5f},                     // never adjusted
        {"", UT, 0.5f + 2 * 0.1f},            // taskLoad of ut
        {"", MEM, 0.5f - 2 * 0.5f < 0 ? 0.0f : 0.5f - 2 * 0.5f},  // never below 0
        {"rusage[mem=100]", MEM, 0.0f},       // lowered by at most |cap| (1.0) per task
        {"rusage[ut=0.05]", UT, 0.5f + 2 * 0.05f},
    };
    for (const auto &c : cases) {
        // The first row uses the model that gtest's own SetUp call built. Since c is a reference,
        // its address equals the start of the array only for that row.
        if (&c != cases) {
            // A fresh model for every case.
            TearDown();
            SetUp();
        }
        // The number of tasks placed travels in the host record itself; updExtraLoad gets an array
        // of host pointers, here one long, and the requirement text.
        host->use = 3;
        updExtraLoad(&host, c.resReq, 1);
        // The run queue indices, up to R15M, are compared in rawLoad, because their entry in load
        // is the normalised figure. The other indices are compared in load.
        float got = c.index <= R15M ? host->rawLoad[c.index] : host->load[c.index];
        EXPECT_NEAR(got, c.expected, 1e-5) << c.resReq << " index " << c.index;
    }
}

TEST_F(LoadAdjust, SecondPlacementSoonAfterCountsTwentyPercent)
{
    host->use = 1;
    updExtraLoad(&host, "", 1);
    float first = host->rawLoad[R1M] - 0.5f;
    fakeNow += 10;
    updExtraLoad(&host, "", 1);
    float second = host->rawLoad[R1M] - 0.5f - first;
    EXPECT_NEAR(second, first * 0.2f, 1e-5);
}

TEST_F(LoadAdjust, UnavailableHostsAndUtilisationBounds)
{
    // Tasks are set on the host as well, so the unchanged r1m comes from its status and not from
    // an empty placement.
    host->status[0] = HOST_STAT_UNAVAIL;
    host->use = 2;
    updExtraLoad(&host, "", 1);
    EXPECT_FLOAT_EQ(host->rawLoad[R1M], 0.5f);

    host->status[0] = 0;
    host->load[UT] = 0.95f;
    // Needed to reach the bound: in full, 0.95 + 2 * 0.1 = 1.15 is cut to 1.0, while at twenty
    // percent the sum would be only 0.99.
    host->jackTime = 0;
    host->use = 2;
    updExtraLoad(&host, "", 1);
    EXPECT_FLOAT_EQ(host->load[UT], 1.0f);
}

namespace {

// Request 101 naming 'hosts' with their task counts, as 'from' sends it.
void sendNotice(const char *resReq, std::vector<placeHostEntry> hosts, const char *fromAddr, int fromPort)
{
    jobXfer xfer = {};
    snprintf(xfer.resReq, sizeof xfer.resReq, "%s", resReq);
    xfer.numHosts = (int)hosts.size();
    // Borrows the storage of the by-value vector, which lives until this function returns and so
    // covers the encoding below.
    xfer.placeInfo = hosts.data();
    QMXHeader hdr = {};
    initQMXHeader_(&hdr);
    hdr.opCode = OP_JOB_XFER;
    std::vector<char> buf(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    // The memory stream refuses to write past the 4096 bytes, so a list too long for the buffer
    // fails here and is not sent cut short.
    ASSERT_TRUE(xdr_QMXHeader(&xdrs, &hdr) && xdr_jobXfer(&xdrs, &xfer, &hdr));
    // The position after encoding is the datagram's true length; the buffer's size would add
    // trailing zeros.
    int len = (int)XDR_GETPOS(&xdrs);
    xdr_destroy(&xdrs);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    // inet_addr already yields network byte order, whereas the port comes in host order and needs
    // htons.
    from.sin_addr.s_addr = inet_addr(fromAddr);
    from.sin_port = htons(fromPort);
    // Hands the bytes straight to the dispatcher, so no socket is involved and the sender can be
    // any address and port.
    handleDatagram(buf.data(), len, &from);
}

placeHostEntry entry(const char *name, int tasks)
{
    placeHostEntry e = {};
    snprintf(e.hostName, sizeof e.hostName, "%s", name);
    e.numPlaced = tasks;
    return e;
}

}  // namespace

// Makes hostb the master and sends the same kind of notice from two ports. The accepted one must
// adjust hostb even though an unknown host stands before it in the list, and must also reset the
// count of silent intervals.
TEST_F(LoadAdjust, JobTransferNoticeAdjustsTheNamedHosts)
{
    voq_port = 36000;
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = host;
    struct Case {
        const char *what;
        int port;
        std::vector<placeHostEntry> hosts;
        float r1m;            // hostb's raw r1m afterwards
        int inactivity;       // the own cluster's count of silent intervals afterwards
        const char *logged;   // or null
    } cases[] = {
        // Not from a daemon or privileged port: dropped before it is read.
        {"from an ordinary port", 40000, {entry("hostb", 1)}, 0.5f, 7, nullptr},
        {"from the master", 36000, {entry("nowhere", 2), entry("hostb", 1)}, 0.5f + 0.4f, 0,
         "jobxferReq(): nowhere not found in jobxferReq"},
    };
    for (const Case &c : cases) {
        // A non-zero start tells a count that was reset to 0 from one that was left alone.
        myClusterPtr->masterInactivityCount = 7;
        host->rawLoad[R1M] = 0.5f;
        host->jackTime = 0;
        LogCapture log;
        sendNotice("", c.hosts, "127.0.0.12", c.port);
        EXPECT_NEAR(host->rawLoad[R1M], c.r1m, 1e-5) << c.what;
        EXPECT_EQ(myClusterPtr->masterInactivityCount, c.inactivity) << c.what;
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << c.what;
        }
    }
    // The last notice placed one task on hostb, and that count remains in its record.
    EXPECT_EQ(host->use, 1);
}

// One placement of 3 instances on a host of 2 processors (factor 2), the
// default requirement: every built-in index but r15m moves by 2 x its
// amount, bounded.
TEST_F(LoadAdjust, EveryIndexOfOnePlacement)
{
    // Rows starting at 5.0 leave room to move down without meeting the lower bound. An amount
    // above an index's cap is cut to it: pg=9 counts as 1.5 and gives 5 + 2 * 1.5 = 8, mem=100
    // counts as 1.0 and gives 5 - 2 = 3.
    struct Case {
        const char *resReq;
        int index;
        float start;
        float expected;
    } cases[] = {
        {"", R15S, 0.5f, 0.5f + 2 * 0.4f},   // raw; usage 1.0 capped at 0.4
        {"", R1M, 0.5f, 0.5f + 2 * 0.4f},
        {"", R15M, 0.5f, 0.5f},
        {"", UT, 0.5f, 0.5f + 2 * 0.1f},
        {"", UT, 0.9f, 1.0f},                // at most 1.0
        {"", PG, 5.0f, 5.0f + 2 * 0.8f},
        {"", IO, 5.0f, 5.0f + 2 * 15.0f},
        {"", LS, 5.0f, 5.0f},
        {"", IT, 5.0f, 5.0f},
        {"", TMP, 5.0f, 5.0f - 2 * 0.2f},
        {"", SWP, 5.0f, 5.0f - 2 * 0.5f},
        {"", SWP, 0.3f, 0.0f},               // at least 0
        {"", MEM, 5.0f, 5.0f - 2 * 0.5f},
        {"rusage[mem]", MEM, 5.0f, 5.0f - 2 * 1.0f},
        {"rusage[mem=100]", MEM, 5.0f, 5.0f - 2 * 1.0f},
        {"rusage[mem=0.3]", MEM, 5.0f, 5.0f - 2 * 0.3f},
        {"rusage[pg=1]", PG, 5.0f, 5.0f + 2 * 1.0f},
        {"rusage[pg=9]", PG, 5.0f, 5.0f + 2 * 1.5f},
        {"rusage[r1m=0.1]", R1M, 0.5f, 0.5f + 2 * 0.1f},
        {"rusage[r1m=0.1]", R15S, 0.5f, 0.5f + 2 * 0.2f},   // not named: taskLoad
    };
    for (const auto &c : cases) {
        // All rows share one model, so the time, the status and both load arrays are put back
        // first; otherwise the earlier row's placement would reduce this one to twenty percent.
        host->jackTime = 0;
        host->status[0] = 0;
        for (int i = 0; i < NBUILTINDEX; i++)
            host->load[i] = host->rawLoad[i] = c.start;
        host->use = 3;
        updExtraLoad(&host, c.resReq, 1);
        float got = c.index <= R15M ? host->rawLoad[c.index] : host->load[c.index];
        EXPECT_NEAR(got, c.expected, 1e-5) << c.resReq << " index " << c.index;
        // For these two the normalised figure must follow the raw one, so load is checked against
        // normalizeRq of the new raw value with hostb's two processors.
        if (c.index == R15S || c.index == R1M) {
            EXPECT_FLOAT_EQ(host->load[c.index], normalizeRq(got, 2.5f, 2)) << "normalised with hostb's FAST factor";
        }
    }
}

namespace {

// Sockets of the test at the daemon port of hostb (127.0.0.12) and hostc
// (127.0.0.13), where the notices to those hosts arrive; the service
// channel sends from a port of its own.
struct Destinations {
    // In host byte order. It is 0 for the first bind, which lets the kernel choose a free port,
    // and the second address is then bound to that same number, since both hosts are reached at
    // one daemon port.
    int port = 0;
    int fd[2] = {-1, -1};
    Destinations()
    {
        for (int i = 0; i < 2; i++) {
            fd[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = inet_addr(i == 0 ? "127.0.0.12" : "127.0.0.13");
            a.sin_port = htons(port);
            if (bind(fd[i], (sockaddr *)&a, sizeof a) != 0)
                return;
            if (i == 0) {
                socklen_t len = sizeof a;
                // Reads back the port the kernel chose.
                getsockname(fd[0], (sockaddr *)&a, &len);
                port = ntohs(a.sin_port);
            }
        }
    }
    ~Destinations()
    {
        // A descriptor still at -1 was never opened.
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // The notice a destination received within 'ms', decoded; its host
    // names with their counts.
    std::vector<std::pair<std::string, int>> notice(int i, int ms)
    {
        struct pollfd p = {fd[i], POLLIN, 0};
        // A timeout or an error gives an empty list, the same result as a datagram that is not a
        // job-transfer notice.
        if (poll(&p, 1, ms) != 1)
            return {};
        char buf[8192];
        // One call takes one datagram. A second notice stays queued and turns up in the next call
        // for the same host.
        ssize_t n = recv(fd[i], buf, sizeof buf, 0);
        XDR xdrs;
        xdrmem_create(&xdrs, buf, (u_int)n, XDR_DECODE);
        QMXHeader hdr;
        jobXfer xfer;
        std::vector<std::pair<std::string, int>> out;
        // The header comes first because its opCode decides whether the rest may be read as a
        // jobXfer.
        if (xdr_QMXHeader(&xdrs, &hdr) && hdr.opCode == OP_JOB_XFER && xdr_jobXfer(&xdrs, &xfer, &hdr))
            for (int k = 0; k < xfer.numHosts; k++)
                out.emplace_back(xfer.placeInfo[k].hostName, xfer.placeInfo[k].numPlaced);
        xdr_destroy(&xdrs);
        return out;
    }
};

// Request 3's body.
std::string adjustBody(const char *resReq, const std::vector<std::pair<std::string, int>> &entries)
{
    // The row count and the requirement come first, then the rows.
    std::string body = be32((uint32_t)entries.size()) + xdrString(resReq);
    for (const auto &e : entries) {
        std::string row = xdrString(e.first) + be32((uint32_t)e.second);
        // The length word before each row counts its own four bytes too. For hostb the name takes
        // 12 bytes and the count 4, so the word says 20.
        body += be32((uint32_t)row.size() + 4) + row;
    }
    return body;
}

}  // namespace

// Request 3 on a stream channel: the master's records adjusted, each named
// server told, a header alone back, the channel closed.
TEST_F(LoadAdjust, LoadAdjustRequestOnAStreamChannel)
{
    ASSERT_EQ(chanInit_(), 0);
    // Port 0 gives the service channel a port of its own, so it does not take the one the
    // destinations listen on.
    voqSock = chanServSocket_(SOCK_DGRAM, htons(0), 0, 0);
    ASSERT_GE(voqSock, 0);
    Destinations dest;
    ASSERT_GT(dest.port, 0);
    // Notices go to voq_port on each host, so it must name the port of the test's sockets, known
    // only once they are bound.
    voq_port = (uint16_t)dest.port;
    hostNode *hostc = findHost("hostc");
    ASSERT_NE(hostc, nullptr);
    hostc->status[0] = 0;
    hostc->statInfo.maxCpus = 4;
    for (int i = 0; i < NBUILTINDEX; i++)
        hostc->load[i] = hostc->rawLoad[i] = 0.5f;

    // In the first row hostb appears with 1 and 2 tasks yet moves in one step of factor 2, to 1.3;
    // two separate steps, the second at twenty percent, would give 1.06. Both servers get the
    // complete list in the request's order, unknown host included. The refused requests must
    // change no record and tell nobody.
    struct Case {
        const char *what;
        bool master;
        std::string body;
        int reply;
        float hostbR1m, hostcR1m;   // raw r1m afterwards
        std::vector<std::pair<std::string, int>> toldB, toldC;
        const char *logged;
    } cases[] = {
        {"a host named twice, an unknown one", true,
         adjustBody("", {{"hostb", 1}, {"nowhere", 5}, {"hostc", 1}, {"hostb", 2}}), REPLY_OK, 0.5f + 2 * 0.4f,
         0.5f + 0.4f, {{"hostb", 1}, {"nowhere", 5}, {"hostc", 1}, {"hostb", 2}},
         {{"hostb", 1}, {"nowhere", 5}, {"hostc", 1}, {"hostb", 2}}, nullptr},
        {"no body", true, "", REPLY_BAD_ARGUMENT, 0.5f, 0.5f, {}, {}, "loadadjReq: xdr_jobXfer() failed."},
        {"more rows than bytes", true, be32(40) + xdrString("") + be32(12) + xdrString("hostb"), REPLY_BAD_ARGUMENT,
         0.5f, 0.5f, {}, {}, "loadadjReq: xdr_jobXfer() failed."},
        {"an unknown resource", true, adjustBody("rusage[nosuch=1]", {{"hostb", 1}}), REPLY_UNKNOWN_RESOURCE, 0.5f,
         0.5f, {}, {}, nullptr},
        {"a bad amount", true, adjustBody("rusage[mem=-4]", {{"hostb", 1}}), REPLY_UNKNOWN_RESOURCE_VALUE, 0.5f,
         0.5f, {}, {}, nullptr},
        {"not the master", false, adjustBody("", {{"hostb", 1}}), REPLY_WRONG_MASTER, 0.5f, 0.5f, {}, {}, nullptr},
    };
    for (const Case &c : cases) {
        masterMe = c.master ? 1 : 0;
        myClusterPtr->masterKnown = 1;
        // masterMe and the cluster's master pointer are set to agree; in the last row hostc is the
        // master.
        myClusterPtr->masterPtr = c.master ? myHostPtr : hostc;
        // Undoes the previous row's rise and its twenty percent discount on both hosts.
        for (hostNode *h : {host, hostc}) {
            h->rawLoad[R1M] = 0.5f;
            h->jackTime = 0;
        }
        // pair[0] becomes the daemon's channel, pair[1] is the client's end, from which the reply
        // is read.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        int chan = chanOpenSock_(pair[0], 0);
        ASSERT_GE(chan, 0);
        QMXHeader hdr = {};
        initQMXHeader_(&hdr);
        hdr.opCode = OP_LOAD_ADJ;
        hdr.refCode = 77;
        hdr.length = (uint32_t)c.body.size();
        // XDR needs a writable buffer even for decoding, and this copy must outlive the stream.
        // The header is not in it, as it is passed separately in decoded form.
        std::vector<char> body(c.body.begin(), c.body.end());
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
        struct sockaddr_in from = loopback(htons(40000));
        {
            LogCapture log;
            loadadjReq(&xdrs, &from, &hdr, host, chan);
            if (c.logged) {
                EXPECT_TRUE(log.has(c.logged)) << c.what << "\n" << log.raw;
            }
        }
        xdr_destroy(&xdrs);

        char reply[64];
        ssize_t n = recv(pair[1], reply, sizeof reply, 0);
        ASSERT_GE(n, 16) << c.what;
        std::string got(reply, (size_t)n);
        // Byte 1 carries the reply code and byte 3 the request's refCode. The string is built from
        // a list of characters because a literal would end at the first zero byte.
        EXPECT_EQ(got.substr(0, 4), std::string({(char)0, (char)c.reply, (char)0, (char)77})) << c.what;
        if (c.reply != REPLY_WRONG_MASTER) {
            EXPECT_EQ(n, 16) << c.what;
        }
        // The channel is closed after the reply.
        char more;
        // Reads until recv returns 0, the end of the stream. An error gives -1 and also ends the
        // loop, so the check after it tells the two apart.
        while (n > 0)
            n = recv(pair[1], &more, 1, 0);
        EXPECT_EQ(n, 0) << c.what;
        EXPECT_EQ(chanSock_(chan), -1) << c.what;
        close(pair[1]);

        EXPECT_NEAR(host->rawLoad[R1M], c.hostbR1m, 1e-5) << c.what;
        EXPECT_NEAR(hostc->rawLoad[R1M], c.hostcR1m, 1e-5) << c.what;
        // Waits up to a second only where a notice is expected. Since one datagram is taken per
        // row, a host told twice would show up as a surplus notice in a later row.
        EXPECT_EQ(dest.notice(0, c.toldB.empty() ? 0 : 1000), c.toldB) << c.what;
        EXPECT_EQ(dest.notice(1, c.toldC.empty() ? 0 : 1000), c.toldC) << c.what;
    }
    // These are globals outside the fixture's members, so they are put back by hand for the tests
    // that follow.
    masterMe = 0;
    chanResetTable_();
    voqSock = -1;
}

// The placement's notice in tell-the-master mode goes to the master
// alone, and to nobody while no master is known.
TEST_F(LoadAdjust, NoticeToTheMaster)
{
    ASSERT_EQ(chanInit_(), 0);
    voqSock = chanServSocket_(SOCK_DGRAM, htons(0), 0, 0);
    ASSERT_GE(voqSock, 0);
    Destinations dest;
    voq_port = (uint16_t)dest.port;
    // The entry names hostc while hostb is the master, so the notice's destination shows which of
    // the two was used.
    placeHostEntry entries[] = {entry("hostc", 2)};
    jobXfer notice = {};
    notice.numHosts = 1;
    snprintf(notice.resReq, sizeof notice.resReq, "rusage[mem=5]");
    notice.placeInfo = entries;

    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = host;
    host->rawLoad[R1M] = 0.5f;
    loadAdj(&notice, nullptr, 0, 1);
    EXPECT_EQ(dest.notice(0, 1000), (std::vector<std::pair<std::string, int>>{{"hostc", 2}}));
    EXPECT_TRUE(dest.notice(1, 0).empty());
    // Telling changes no record here.
    EXPECT_FLOAT_EQ(host->rawLoad[R1M], 0.5f);

    // masterPtr still points to hostb, so the known flag alone must stop the notice.
    myClusterPtr->masterKnown = 0;
    loadAdj(&notice, nullptr, 0, 1);
    // Allows some time, since a look without waiting could miss a notice still on its way.
    EXPECT_TRUE(dest.notice(0, 200).empty());
    chanResetTable_();
    voqSock = -1;
}
