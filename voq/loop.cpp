// The daemon's single loop: wait for traffic or the next periodic step,
// take the datagrams that wait (a batch at most) and one connection per
// pass, serve stream channels.
#include "voq/loop.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "lib/rdwr.h"
#include "lib/syslog.h"
#include "voq/cluster.h"
#include "voq/control.h"
#include "voq/dispatch.h"
#include "voq/internal.h"
#include "voq/misc.h"
#include "voq/rload.h"
#include "voq/signals.h"
#include "voq/voq.h"

clientNode *clientMap[VOQ_MAP_SLOTS];
clusterNode *clusterMap[VOQ_MAP_SLOTS];

static struct timeval periodicTimer;
// When periodic last checked the run windows; 0 before its first step.
static time_t lastWindowCheck = 0;

void rearmPeriodicTimer(void)
{
    kzSys.gettimeofday(&periodicTimer);
    if (sampleIntvl >= 1.0f) {
        periodicTimer.tv_sec += (time_t)sampleIntvl;
    } else {
        periodicTimer.tv_usec += (suseconds_t)(sampleIntvl * 1000000.0f);
        periodicTimer.tv_sec += periodicTimer.tv_usec / 1000000;
        periodicTimer.tv_usec %= 1000000;
    }
}

void timeUntilPeriodic(struct timeval *left)
{
    struct timeval now;
    kzSys.gettimeofday(&now);
    left->tv_sec = periodicTimer.tv_sec - now.tv_sec;
    left->tv_usec = periodicTimer.tv_usec - now.tv_usec;
    if (left->tv_usec < 0) {
        left->tv_usec += 1000000;
        left->tv_sec -= 1;
    }
    if (left->tv_sec < 0) {
        left->tv_sec = 0;
        left->tv_usec = 0;
    }
}

int periodicTimerExpired(void)
{
    struct timeval now;
    kzSys.gettimeofday(&now);
    return periodicTimer.tv_sec < now.tv_sec ||
           (periodicTimer.tv_sec == now.tv_sec && now.tv_usec >= periodicTimer.tv_usec);
}

void periodic(int loadStatus)
{
    time_t now = kzSys.time(nullptr);

    if (logclass & (LC_TRACE | LC_HANG))
        kz_syslog(LOG_DEBUG, "%s: Entering this routine...", "periodic");

    struct timeval before, after;
    kzSys.gettimeofday(&before);
    readLoad(loadStatus);
    if (timinglevel > 0) {
        kzSys.gettimeofday(&after);
        long ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_usec - before.tv_usec) / 1000;
        kz_syslog(LOG_INFO, "L%d %s %d ms", 0, "readLoad()", (int)ms);
    }
    // The next step is due one interval after this step's sampling ended.
    rearmPeriodicTimer();

    if (masterMe) {
        announceMaster(myClusterPtr, 0);
        findClusterMasters();
    }

    if (lastWindowCheck == 0)
        lastWindowCheck = now;
    if (now - lastWindowCheck > 60) {
        checkHostWd();
        lastWindowCheck = now;
    }
    updateHostCacheAttrib_();
    unknownSenderSummary();
}

void clearClientMaps(void)
{
    for (int i = 0; i < chanIndex && i < VOQ_MAP_SLOTS; i++) {
        clientMap[i] = nullptr;
        clusterMap[i] = nullptr;
    }
}

// A restart after a receive error that could not be made: the next
// attempt waits until this time, so that an error that lasts is not
// retried and logged at every pass.  0: none pending.
static time_t nextRestartAt = 0;

void receiveFailed(int cc)
{
    static const char fname[] = "main";
    time_t now = kzSys.time(nullptr);
    if (now < nextRestartAt)
        return;
    kz_syslog(LOG_ERR, "%s: Error receiving data on voqSock %d, cc=%d: %M", fname, voqSock, cc);
    reconfig();
    // Only a restart that could not be made comes back here.
    int wait = exchIntvl < 1.0f ? 1 : (int)exchIntvl;
    nextRestartAt = now + wait;
    kz_syslog(LOG_ERR, "%s: Restart failed; while receiving fails, the next restart comes in %d seconds", fname,
              wait);
}

void receiveSucceeded(void)
{
    nextRestartAt = 0;
}

// While a restart is backed off, voqSock is left out of the wait: a
// socket that stays readable while every receive fails would end each
// wait at once, and the loop would spin until the next restart.  It is
// waited on again when the back-off ends.
static bool receivesHeld = false;

void resetLoopState(void)
{
    // The client records are the loop's own; the clusters of clusterMap
    // belong to the cluster model.
    for (int i = 0; i < VOQ_MAP_SLOTS; i++) {
        if (clientMap[i]) {
            chanFreeBuf_(clientMap[i]->reqBuf);
            free(clientMap[i]);
        }
        clientMap[i] = nullptr;
        clusterMap[i] = nullptr;
    }
    periodicTimer = {};
    lastWindowCheck = 0;
    nextRestartAt = 0;
    receivesHeld = false;
}

static void holdReceivesWhileBackingOff(void)
{
    if (voqSock < 0 || kzSys.time(nullptr) >= nextRestartAt)
        return;
    if (chanPause_(voqSock, 1) == 0)
        receivesHeld = true;
}

// The seconds until the held receives are taken back; -1 when none are
// held.  Takes them back when the back-off has ended.
static long receivesHeldFor(void)
{
    if (!receivesHeld)
        return -1;
    time_t now = kzSys.time(nullptr);
    if (voqSock >= 0 && now < nextRestartAt)
        return (long)(nextRestartAt - now);
    if (voqSock >= 0)
        chanPause_(voqSock, 0);
    receivesHeld = false;
    return -1;
}

// The datagrams waiting on voqSock, up to VOQ_DGRAM_BATCH of them in one
// receive, each dispatched in the order it came.
static_assert(VOQ_DGRAM_BATCH <= CHAN_DGRAM_BATCH_MAX, "one receive takes the whole batch");

static void receiveDatagrams(void)
{
    static char bufs[VOQ_DGRAM_BATCH][VOQ_DGRAM_BUF];
    static chanDgram batch[VOQ_DGRAM_BATCH];

    for (int i = 0; i < VOQ_DGRAM_BATCH; i++) {
        batch[i].buf = bufs[i];
        batch[i].size = VOQ_DGRAM_BUF;
    }
    int got = chanRcvDgrams_(voqSock, batch, VOQ_DGRAM_BATCH);
    if (got < 0) {
        // Readable but nothing queued: not a socket failure.
        if (kzerrno != KZE_TIMEOUT) {
            receiveFailed(got);
            holdReceivesWhileBackingOff();
        }
        return;
    }
    receiveSucceeded();
    for (int i = 0; i < got && voqSock >= 0; i++)
        handleDatagram(batch[i].buf, batch[i].len, &batch[i].from);
}

// Accepts one connection; the peer is looked up as a request of its own.
static void acceptConnection(void);

void doAcceptConn(void)
{
    hostRequestBegin_();
    acceptConnection();
    hostRequestEnd_();
}

static void acceptConnection(void)
{
    static const char fname[] = "doAcceptConn";
    struct sockaddr_in from;

    if (logclass & (LC_TRACE | LC_COMM))
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);

    // Idle connections must not lock every later client out, nor a burst
    // of clients take more channels than can be served.
    if (!makeRoomForConnection())
        return;
    memset(&from, 0, sizeof from);
    int chfd = chanAccept_(voqTcpSock, &from);
    if (chfd < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_MM, fname, "chanAccept_", voqTcpSock);
        return;
    }
    // clientMap and clusterMap hold channels 0 to 63 only; a connection
    // on a higher channel could never be registered or served.
    if (chfd >= VOQ_MAP_SLOTS) {
        kz_syslog(LOG_ERR, "%s: Connection from %s dropped", fname, sockAdd2Str_(&from));
        chanClose_(chfd);
        return;
    }

    hostNode *host = findHostbyAddr(&from, fname);
    if (!host) {
        // A possible master of another cluster: kept unregistered while it
        // may present its cluster record.
        if (senderRefusal(OP_CINFO, SENDER_NEWCHAN, &from, nullptr, nullptr) == 0) {
            newChannelAccepted(chfd);
            return;
        }
        kz_syslog(LOG_ERR, "%s: Intercluster request from host <%s> not using privileged port",
                  fname, sockAdd2Str_(&from));
        chanClose_(chfd);
        return;
    }
    clientAccepted(chfd, host, &from);
}

int waitForTraffic(chanMasks *chanmask)
{
    static const char fname[] = "main";
    chanMasks sockmask;
    struct timeval timeout;

    timeUntilPeriodic(&timeout);
    long held = receivesHeldFor();
    if (held >= 0 && held < timeout.tv_sec) {
        timeout.tv_sec = held;
        timeout.tv_usec = 0;
    }
    if (voq_debug >= 3)
        kz_syslog(LOG_ERR, "%s: Before select: timeout.tv_sec=%d timeout.tv_usec=%d", fname, (int)timeout.tv_sec,
                  (int)timeout.tv_usec);
    // The termination handler writes to this pipe: a signal that comes
    // after the loop last looked, before the wait begins, ends the wait at
    // once instead of at the periodic step.
    FD_ZERO(&sockmask.rmask);
    int wake = termWakeFd();
    if (wake >= 0)
        FD_SET(wake, &sockmask.rmask);
    int nReady = chanSelect_(&sockmask, chanmask, &timeout);
    if (nReady < 0 && errno != EINTR)
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "chanSelect_");
    if (voq_debug >= 3)
        kz_syslog(LOG_ERR, "%s: Afterselect: nfiles=%d", fname, nReady);
    return nReady;
}

void mainLoopPass(void)
{
    chanMasks chanmask;
    sigset_t newMask, oldMask;

    // What the signal handlers left: logged deaths, or the exit after a
    // termination signal that came during the last pass.
    serveSignals();
    if (zekPid == -1)
        startZEK();

    int nReady = waitForTraffic(&chanmask);
    // A signal that cut the wait short is served before the pass.
    serveSignals();

    blockSigs_(0, &newMask, &oldMask);
    if (voq_debug >= 3)
        kz_syslog(LOG_ERR, "main: periodicTimer.tv_sec=%d periodicTimer.tv_usec=%d ", (int)periodicTimer.tv_sec,
                  (int)periodicTimer.tv_usec);

    if (periodicTimerExpired()) {
        if (voq_debug >= 3)
            kz_syslog(LOG_ERR, "main: Invoking periodic()");
        periodic(loadStatus);
    }

    if (nReady > 0) {
        if (voqSock >= 0 && FD_ISSET(voqSock, &chanmask.rmask))
            receiveDatagrams();
        if (voqTcpSock >= 0 && FD_ISSET(voqTcpSock, &chanmask.rmask))
            doAcceptConn();
        clusterIO(&chanmask);
    }
    streamTimeouts();

    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
}

void mainLoop(void)
{
    for (;;)
        mainLoopPass();
}
