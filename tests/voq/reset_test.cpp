// The daemon's one reset for tests: every layer's state back to what a
// fresh process has.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "fixtures.h"
#include "intlib/daemon.h"
#include "intlib/misc.h"
#include "intlib/qmxtcl.h"
#include "intlib/resreq.h"
#include "intlib/timers.h"
#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/sock.h"
#include "lib/syslog.h"
#include "lib/voq.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"
#include "voq/control.h"
#include "voq/index.h"
#include "voq/internal.h"
#include "voq/load.h"
#include "voq/loop.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/rload.h"
#include "voq/signals.h"
#include "voq/voq.h"

namespace {

// Takes the place of time() in kzSys. Like the real call it accepts a null argument and otherwise
// stores the same value it returns.
time_t fixedTime(time_t *out)
{
    if (out)
        *out = 1234;
    return 1234;
}

// Sets one value in each of several layers, all unlike those of a fresh process, then calls
// voqResetState() once. This shows that a single call clears them together; the table-driven test
// below takes the pieces one at a time.
TEST(VoqReset, DaemonStateResetsToAFreshProcess)
{
    masterMe = 1;
    voq_debug = 2;
    voq_CheckError = -2;
    voqSock = 3;
    // Allocated on the heap because the parameter table owns its values and the reset may free
    // them; a string literal here would not do.
    voqParams[VP_QMX_LOGDIR].value = strdup("/var/log/voq");
    masterAnnSeqNo = 7;
    mustSendLoad = 0;
    loadVecSeqNo = 9;
    zekPid = 4242;
    kzSys.time = fixedTime;
    struct timeval deadline;
    // Called for its effect on nextTime, which is checked below; the deadline itself is not used
    // again.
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
    // Compares the whole table of system calls, so a replaced entry other than the clock would be
    // found too.
    EXPECT_EQ(memcmp(&kzSys, &kzSysDefault, sizeof kzSys), 0);
    EXPECT_EQ(nextTime.tv_sec, 2147483647);
    EXPECT_EQ(logclass, 0);
}

// This and the two functions below serve as values that differ from the fresh pointers. The checks
// compare addresses, so what they return does not matter to them.
int fakeAttrib(const char *, int)
{
    return 0;
}

struct hostent *noHost(const char *)
{
    return nullptr;
}

const char *noName(const char *)
{
    return nullptr;
}

// A parse table of one resource, "lic", for initParse.
kzInfo parseTable;
// Kept outside the test's lambdas because the parser's names are asked for after the lambda that
// calls initParse() has returned; the table has to be there still.
resourceItem parseRows[1];

// A piece of process-wide state: how a test leaves it changed, and
// whether it is as a fresh process has it.  'reset' is the reset of the
// layer the state belongs to; the daemon's reset, which runs the lower
// layers' too, must clear it as well.
struct Case {
    const char *what;
    // A plain function pointer, so that it can be compared with voqResetState when the failure
    // message is made. The other two are std::function because some of them capture a local value.
    void (*reset)(void);
    std::function<void()> change;
    // May itself change the state it looks at: asking whether a line about a sender is due uses up
    // that first line. The loop below therefore calls it once after the change and once after the
    // reset, with no other call between.
    std::function<bool()> fresh;
};

// Runs every row of the table against two resets. To cover new state, add a row whose 'change'
// makes 'fresh' false; the row names the reset of the layer that owns the state.
TEST(VoqReset, EachLayersResetClearsItsState)
{
    // Static, so the lambda of the parser's row can use it without capturing it.
    static const fixtures::ResourceRow licRow[] = {{"lic", RESOURCE_TYPE_NUMERIC, RESOURCE_ORDER_INCREASING, 0}};
    const in_addr_t stranger = inet_addr("192.0.2.7");
    const Case cases[] = {
        // The base library.
        {"clock seam", kzResetLibState, [] { kzSys.time = fixedTime; },
         [] { return memcmp(&kzSys, &kzSysDefault, sizeof kzSys) == 0; }},
        {"user database seam", kzResetLibState, [] { kzUserDb.getpwnam = nullptr; },
         [] { return memcmp(&kzUserDb, &kzUserDbDefault, sizeof kzUserDb) == 0; }},
        {"resolver seam", kzResetLibState, [] { kzResolver.byName = noHost; },
         [] { return kzResolver.byName == kzResolverDefault.byName; }},
        {"debug class and timing level", kzResetLibState, [] { logclass = LC_COMM; timinglevel = 2; },
         [] { return logclass == 0 && timinglevel == 0; }},
        {"daemon identity", kzResetLibState, [] { daemonId = DAEMON_ID_VOQ; },
         [] { return daemonId == DAEMON_ID_UNKNOWN; }},
        {"error numbers", kzResetLibState, [] { kzerrno = KZE_BAD_ARGUMENT; cherrno = CHERR_NO_CHANNEL; },
         [] { return kzerrno == KZE_NO_ERR && cherrno == 0; }},
        {"environment table", kzResetLibState, [] { genParams_[GP_QMX_SERVERDIR].value = strdup("/opt"); },
         [] { return genParams_[GP_QMX_SERVERDIR].value == nullptr; }},
        {"attribute callback", kzResetLibState, [] { getHostAttribFuncP = fakeAttrib; },
         [] { return getHostAttribFuncP == nullptr; }},
        {"channel socket option", kzResetLibState, [] { setQMXChanSockOpt_(1); },
         [] {
             // The option has no reader of its own, but setting it returns the value it had. The
             // check sets 0 to learn the old value and then puts that back, so looking leaves the
             // option as it was.
             int old = setQMXChanSockOpt_(0);
             setQMXChanSockOpt_(old);
             return old == 0;
         }},
        {"decoder's shared-resource flag", kzResetLibState, [] { sharedResConfigured_ = 1; },
         [] { return sharedResConfigured_ == 0; }},
        // Reading the counter draws a number: checked only after a reset.
        {"reference numbers", kzResetLibState, [] { getRefNum_(); getRefNum_(); voqClient.refSeeded = true; },
         [] {
             // Taken before a number is drawn, so that the drawing cannot affect the answer.
             bool unseeded = !voqClient.refSeeded;
             // The change has drawn two numbers already, so only a counter that was really set
             // back gives 1 here.
             return getRefNum_() == 1 && unseeded;
         }},
        // The requirement language and daemon support.
        {"timers", kzintResetState, [] { struct timeval deadline; setTimer(&deadline, 1000); },
         [] { return nextTime.tv_sec == 2147483647; }},
        {"daemon directory", kzintResetState, [] { snprintf(daemon_dir, sizeof daemon_dir, "%s", "/opt/"); },
         [] { return daemon_dir[0] == '\0'; }},
        {"select switches", kzintResetState, [] { tclCompileSelect_ = 0; configuredHostName = noName; },
         [] { return tclCompileSelect_ == 1 && configuredHostName == nullptr; }},
        {"parser's names", kzintResetState,
         [] {
             // Builds a table with the single resource "lic" and hands it to the parser. While the
             // parser knows it, getResEntry("lic") gives an index of 0 or more; after the reset it
             // has to be negative.
             fixtures::fillResourceTable(&parseTable, parseRows, licRow, 1, 0, {"LINUX"}, {"PC"});
             initParse(&parseTable);
         },
         [] { return getResEntry("lic") < 0; }},
        // The daemon.
        {"start-up globals", voqResetState, [] { masterMe = 1; voq_debug = 2; voqSock = 3; },
         [] { return masterMe == 0 && voq_debug == 0 && voqSock == -1; }},
        {"host lock", voqResetState, [] { voqLock.on = 1; voqLock.time = 99; },
         [] { return voqLock.on == 0 && voqLock.time == 0; }},
        {"client records", voqResetState,
         [] { clientMap[3] = static_cast<clientNode *>(calloc(1, sizeof(clientNode))); },
         [] { return clientMap[3] == nullptr; }},
        {"periodic timer", voqResetState, [] { rearmPeriodicTimer(); },
         [] { return periodicTimerExpired() == 1; }},
        {"candidate list and switches", voqResetState,
         [] { initCandList(); ignDedicatedResource = 1; orderByExchanges_ = 1; },
         [] { return candidates == nullptr && candListSize == 0 && !ignDedicatedResource && !orderByExchanges_; }},
        {"cluster file parameters", voqResetState,
         [] { exchIntvl = 60.0f; snprintf(myClusterName, sizeof myClusterName, "%s", "nsc"); },
         [] { return exchIntvl == 15.0f && myClusterName[0] == '\0'; }},
        {"index table", voqResetState, [] { initBuiltinIndexParams(); }, [] { return li == nullptr; }},
        // The first line about an address is due, the next one is not.
        {"unknown-sender lines", voqResetState, [stranger] { unknownSenderLineDue(SENDER_LINE_UNKNOWN, stranger); },
         [stranger] { return unknownSenderLineDue(SENDER_LINE_UNKNOWN, stranger); }},
        {"load sampling", voqResetState, [] { ncpus = 8; }, [] { return ncpus == 1; }},
        {"load exchange", voqResetState, [] { mustSendLoad = 0; loadVecSeqNo = 9; },
         [] { return mustSendLoad == 1 && loadVecSeqNo == 0u; }},
        {"election", voqResetState, [] { masterAnnSeqNo = 7; }, [] { return masterAnnSeqNo == 0u; }},
    };
    for (const Case &c : cases) {
        // First the reset of the layer, then the daemon's, which must reach the lower layers as
        // well. For the daemon's own rows both are the same function and the row simply runs
        // twice.
        for (void (*reset)(void) : {c.reset, voqResetState}) {
            // Starts each round from the fresh state, so a row cannot pass or fail by what the row
            // before it left behind.
            voqResetState();
            c.change();
            // Proves that the check can see the change at all. Without this, a 'fresh' that is
            // true in every state would let a reset that does nothing pass.
            EXPECT_FALSE(c.fresh()) << c.what << ": the change does not show";
            reset();
            EXPECT_TRUE(c.fresh()) << c.what << (reset == voqResetState ? " (voqResetState)" : "");
        }
    }
    // Some checks leave a trace, such as a drawn reference number or a remembered sender. This
    // leaves the process fresh for the tests that follow, whichever row comes last.
    voqResetState();
}

}  // namespace
