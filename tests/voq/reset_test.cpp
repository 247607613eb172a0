// The daemon's one reset for tests: every layer's state back to what a
// fresh process has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "intlib/timers.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/internal.h"
#include "voq/load.h"
#include "voq/signals.h"
#include "voq/voq.h"

namespace {

time_t fixedTime(time_t *out)
{
    if (out)
        *out = 1234;
    return 1234;
}

TEST(VoqReset, DaemonStateResetsToAFreshProcess)
{
    masterMe = 1;
    voq_debug = 2;
    voq_CheckError = -2;
    voqSock = 3;
    voqParams[VP_QMX_LOGDIR].value = strdup("/var/log/voq");
    masterAnnSeqNo = 7;
    mustSendLoad = 0;
    loadVecSeqNo = 9;
    zekPid = 4242;
    kzSys.time = fixedTime;
    struct timeval deadline;
    setTimer(&deadline, 1000);
    logclass = LC_COMM;

    voqResetState();
    EXPECT_EQ(masterMe, 0);
    EXPECT_EQ(voq_debug, 0);
    EXPECT_EQ(voq_CheckError, 0);
    EXPECT_EQ(voqSock, -1);
    EXPECT_EQ(voqParams[VP_QMX_LOGDIR].value, nullptr);
    EXPECT_EQ(masterAnnSeqNo, 0u);
    EXPECT_EQ(mustSendLoad, 1);
    EXPECT_EQ(loadVecSeqNo, 0u);
    EXPECT_EQ(zekPid, -1);
    EXPECT_EQ(memcmp(&kzSys, &kzSysDefault, sizeof kzSys), 0);
    EXPECT_EQ(nextTime.tv_sec, 2147483647);
    EXPECT_EQ(logclass, 0);
}

}  // namespace
