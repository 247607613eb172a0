// The extra load of a placement on the master's host records, on the
// example cluster's model read in-process; the job-transfer notice that
// carries it, through the dispatcher.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "intlib/resreq.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/index.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

time_t fakeNow = 1000000;
time_t fakeTime(time_t *out)
{
    if (out)
        *out = fakeNow;
    return fakeNow;
}

class LoadAdjust : public ::testing::Test {
protected:
    TempDir dir;
    hostNode *host = nullptr;

    void SetUp() override
    {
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

        host = findHost("hostb");
        ASSERT_NE(host, nullptr);
        host->status[0] = 0;
        host->statInfo.maxCpus = 2;
        for (int i = 0; i < NBUILTINDEX; i++)
            host->load[i] = host->rawLoad[i] = 0.5f;
        host->jackTime = 0;
    }

    void TearDown() override
    {
        voqResetConf();
        for (int i = 0; voqParams[i].name; i++) {
            free(voqParams[i].value);
            voqParams[i].value = nullptr;
        }
        kzResetHostCache();
        kzResetEnv();
        unsetenv("QMX_ENVDIR");
        kzSysReset();
    }
};

}  // namespace

TEST_F(LoadAdjust, PlacementAddsCappedAmountsTimesTheTasks)
{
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
        if (&c != cases) {
            // A fresh model for every case.
            TearDown();
            SetUp();
        }
        host->use = 3;
        updExtraLoad(&host, c.resReq, 1);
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
    host->status[0] = HOST_STAT_UNAVAIL;
    host->use = 2;
    updExtraLoad(&host, "", 1);
    EXPECT_FLOAT_EQ(host->rawLoad[R1M], 0.5f);

    host->status[0] = 0;
    host->load[UT] = 0.95f;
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
    xfer.placeInfo = hosts.data();
    QMXHeader hdr = {};
    initQMXHeader_(&hdr);
    hdr.opCode = OP_JOB_XFER;
    std::vector<char> buf(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    ASSERT_TRUE(xdr_QMXHeader(&xdrs, &hdr) && xdr_jobXfer(&xdrs, &xfer, &hdr));
    int len = (int)XDR_GETPOS(&xdrs);
    xdr_destroy(&xdrs);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(fromAddr);
    from.sin_port = htons(fromPort);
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
    EXPECT_EQ(host->use, 1);
}
