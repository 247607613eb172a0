// Administrative requests: who may send them, the lock state, the alive
// reports of the host's other daemons, and the logging changes; the run
// windows that lock the host.
#include "voq/control.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intlib/misc.h"
#include "intlib/window.h"
#include "lib/channel.h"
#include "lib/err.h"
#include "lib/event.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "voq/dispatch.h"
#include "voq/evoq.h"
#include "voq/load.h"
#include "voq/signals.h"
#include "voq/voq.h"

struct voqLock voqLock = {0, 0, 0};

// The name the log was last opened under; a debug request that reopens
// the log without naming a file keeps it.
static char logName[KZ_LOGFILE_LEN] = "voq";

void resetControlState(void)
{
    voqLock = {0, 0, 0};
    snprintf(logName, sizeof logName, "%s", "voq");
}

void unlockLocalHost(void)
{
    voqLock.on = 0;
    voqLock.time = 0;
    if (myHostPtr && myHostPtr->status)
        myHostPtr->status[0] &= ~HOST_STAT_LOCKU;
}

int isClusterAdminUid(int uid)
{
    if (uid == 0)
        return 1;
    for (int i = 0; i < nClusAdmins; i++)
        if (clusAdminIds && clusAdminIds[i] == uid)
            return 1;
    return 0;
}

int isAuthorizedAdmin(qmxAuth *auth)
{
    if (auth->options >= 0 && !(auth->options & AUTH_OPT_UNIX)) {
        // A client that does not run on UNIX: its uid means nothing here
        // unless mixed clusters are allowed, and then its name counts.
        if (!isAllowCross(voqParams[VP_QMX_CROSS_UNIX_NT].value))
            return 0;
        for (int i = 0; i < nClusAdmins; i++)
            if (clusAdminNames && clusAdminNames[i] && strcmp(clusAdminNames[i], auth->userName) == 0)
                return 1;
    }
    return isClusterAdminUid(auth->uid);
}

// The authorisation of requests 50 and 53: REPLY_OK, REPLY_DENIED or
// REPLY_BAD_ARGUMENT.  The body is read first: a request that does not
// decode is a bad argument from any sender.
static int authorizeAdminReq(int code, XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host)
{
    qmxAuth auth;
    memset(&auth, 0, sizeof auth);
    if (reqHdr->version > 6) {
        bool_t decoded = xdr_qmxAuth(xdrs, &auth, reqHdr);
        int refused = decoded ? senderRefusal(code, SENDER_HOST, from, host, &auth) : 0;
        xdr_qmxfree(xdr_qmxAuth, &auth, reqHdr);
        if (!decoded)
            return REPLY_BAD_ARGUMENT;
        return refused ? REPLY_DENIED : REPLY_OK;
    }
    // Older senders name the user by a bare uid: a block without options,
    // where the uid alone decides.
    if (!xdr_int(xdrs, &auth.uid))
        return REPLY_BAD_ARGUMENT;
    auth.options = -1;
    return senderRefusal(code, SENDER_HOST, from, host, &auth) ? REPLY_DENIED : REPLY_OK;
}

// The administrative replies, a header alone by datagram, and how their
// failures are logged.
static const replyLog reconfigAck = {"reconfigReq", "xdr_QMXHeader", REPLY_LOG_ACK,
                                     "%s: Error sending reconfig acknowledgement to %s (len=%d): %m"};
static const replyLog shutdownAck = {
    "shutdownReq", "xdr_QMXHeader", REPLY_LOG_ACK,
    "%s: Error sending shutdown acknowledgement to %s (len=%d), shutdown failed : %m"};
static const replyLog lockReply = {"lockReq", "xdr_QMXHeader", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog debugReply = {"voqDebugReq", "xdr_QMXHeader", REPLY_LOG_STEP, "chanSendDgram_"};

void reconfigReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int)
{
    int code = authorizeAdminReq(OP_RECONFIG, xdrs, from, reqHdr, host);
    // The restart goes ahead even when the acknowledgement is lost.
    sendReply(reconfigAck, from, -1, reqHdr, code);
    if (code == REPLY_OK)
        reconfig();
}

void shutdownReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int)
{
    static const char fname[] = "shutdownReq";

    int code = authorizeAdminReq(OP_SHUTDOWN, xdrs, from, reqHdr, host);
    // A stop that cannot be acknowledged does not happen: the sender
    // would not know whether the daemon is still there.
    if (sendReply(shutdownAck, from, -1, reqHdr, code) < 0 || code != REPLY_OK)
        return;

    chanClose_(voqSock);
    voqSock = -1;
    kz_syslog(LOG_ERR, "%s: Shutdown request received: shutting down", fname);
    stopEvoq();
    if (zekPid > 0) {
        kill(zekPid, SIGTERM);
        kzSys.millisleep(2000);
    }
    if (masterMe && myClusterPtr && myHostPtr) {
        char *hostName = myHostPtr->hostName;
        kz_postevent(EV_HOST_UNAVAIL, myClusterPtr->clName, &hostName, 1);
    }
    exit(0);
}

// The user of a lock request must be an administrator, at any debug level.
static bool lockUserAllowed(struct sockaddr_in *from, hostNode *host, int uid)
{
    qmxAuth requester;
    memset(&requester, 0, sizeof requester);
    requester.uid = uid;
    requester.options = -1;   // the uid alone decides
    return senderRefusal(OP_LOCK, SENDER_HOST, from, host, &requester) == 0;
}

void lockReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int)
{
    static const char fname[] = "lockReq";
    struct voqLock req;
    int code;

    kz_syslog(LOG_DEBUG1, "%s: received request from %s", fname, sockAdd2Str_(from));

    // The port is checked before the body is read, the user after.
    memset(&req, 0, sizeof req);
    if (senderRefusal(OP_LOCK, SENDER_HOST, from, host, nullptr)) {
        code = REPLY_DENIED;
    } else if (!xdr_voqLock(xdrs, &req, reqHdr)) {
        code = REPLY_BAD_ARGUMENT;
    } else if (!lockUserAllowed(from, host, req.uid)) {
        kz_syslog(LOG_INFO, "%s: lock/unlock request from uid %d rejected", fname, req.uid);
        code = REPLY_DENIED;
    } else if (req.on && voqLock.on) {
        code = REPLY_ALREADY_LOCKED;
    } else if (!req.on && !voqLock.on) {
        code = REPLY_NOT_LOCKED;
    } else {
        voqLock.on = req.on ? 1 : 0;
        // The master learns of the change at the next exchange step.
        mustSendLoad = 1;
        if (voqLock.on) {
            myHostPtr->status[0] |= HOST_STAT_LOCKU;
            voqLock.time = kzSys.time(nullptr) + req.time;
        } else {
            myHostPtr->status[0] &= ~HOST_STAT_LOCKU;
            voqLock.time = 0;
        }
        code = REPLY_OK;
    }
    sendReply(lockReply, from, -1, reqHdr, code);
}

void servAvailReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *, hostNode *host, int)
{
    static const char fname[] = "servAvailReq()";
    int service;

    unsigned refused = senderRefusal(OP_SERV_AVAIL, SENDER_HOST, from, host, nullptr);
    if (refused & SENDER_LOCAL) {
        kz_syslog(LOG_WARNING, "%s: Request from non-local host: <%s>", fname,
                  host && host->hostName ? host->hostName : sockAdd2Str_(from));
        return;
    }
    if (refused) {
        kz_syslog(LOG_WARNING, "%s: Request from non-privileged port: <%d>", fname, (int)ntohs(from->sin_port));
        return;
    }
    if (!xdr_int(xdrs, &service))
        return;

    switch (service) {
    case SERV_EXEC_SERVER:
        dokInactivityCount = 0;
        myHostPtr->status[0] &= ~HOST_STAT_REXDOWN;
        break;
    case SERV_BATCH_DAEMON:
        myHostPtr->status[0] &= ~HOST_STAT_BATCHDOWN;
        lastNqdActiveTime = kzSys.time(nullptr);
        break;
    default:
        kz_syslog(LOG_WARNING, "%s: Invalid service  %d", fname, service);
        break;
    }
}

// A log name is taken only as the bare name of a file in the log
// directory, and only when the log layer can open the file under exactly
// that name (it refuses other characters, and cuts longer names); a name
// it would refuse would move the daemon's log to the system log.
static int logNameOk(const char *name)
{
    static const size_t kLogNameMax = 9;
    size_t len = kzStrlen(name);
    if (len == 0 || len > kLogNameMax || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    for (const char *p = name; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok)
            return 0;
    }
    return 1;
}

// Closes the log and opens it again under 'name' in QMX_LOGDIR with the
// QMX_LOG_MASK value.
static void reopenLog(const char *name)
{
    if (name != logName)
        snprintf(logName, sizeof logName, "%s", name);
    kz_closelog();
    kz_openlog(logName, voqParams[VP_QMX_LOGDIR].value, voq_debug >= 2, voqParams[VP_QMX_LOG_MASK].value);
}

void voqDebugReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int)
{
    debugReq req;

    memset(&req, 0, sizeof req);
    if (!xdr_debugReq(xdrs, &req, reqHdr)) {
        sendReply(debugReply, from, -1, reqHdr, REPLY_BAD_ARGUMENT);
        return;
    }
    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG, "New debug data is: class=%x, level=%d, options=%d,filename=%s \n", req.logClass,
                  req.level, req.options, req.logFileName);

    bool named = req.logFileName[0] != '\0';
    if (req.options != DEBUG_OPT_REOPEN && named && !logNameOk(req.logFileName)) {
        kz_syslog(LOG_ERR, "%s: Invalid log file name <%s> from %s", "voqDebugReq", req.logFileName,
                  sockAdd2Str_(from));
        sendReply(debugReply, from, -1, reqHdr, REPLY_BAD_ARGUMENT);
        return;
    }

    if (req.options == DEBUG_OPT_REOPEN) {
        doReopen();
    } else if (req.opCode == DEBUG_OP_LOG) {
        putMaskLevel(req.level, &voqParams[VP_QMX_LOG_MASK].value);
        if (req.logClass > 0)
            logclass = req.logClass;
        if (req.level >= 0 || named)
            reopenLog(named ? req.logFileName : logName);
    } else {
        if (req.level >= 0)
            timinglevel = req.level;
        if (named)
            reopenLog(req.logFileName);
    }
    sendReply(debugReply, from, -1, reqHdr, REPLY_OK);
}

void doReopen(void)
{
    static const char fname[] = "doReopen()";

    for (keyTableRow *row = voqParams; row->name; row++) {
        free(row->value);
        row->value = nullptr;
    }
    if (initenv_(voqParams, env_dir) < 0) {
        int savedErr = kzerrno;
        const char *logDir = getenv("QMX_LOGDIR");
        if (logDir) {
            free(voqParams[VP_QMX_LOGDIR].value);
            voqParams[VP_QMX_LOGDIR].value = putstr_(logDir);
        }
        kz_openlog("voq", voqParams[VP_QMX_LOGDIR].value, voq_debug == 2, voqParams[VP_QMX_LOG_MASK].value);
        kzerrno = savedErr;
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_MM, fname, "initenv_", env_dir);
        voq_Exit(fname);
    }
    getLogClass_(voqParams[VP_QMX_DEBUG_VOQ].value, voqParams[VP_QMX_TIME_VOQ].value);

    snprintf(logName, sizeof logName, "%s", "voq");
    kz_closelog();
    if (voq_debug < 2)
        kz_openlog("voq", voqParams[VP_QMX_LOGDIR].value, 0, voqParams[VP_QMX_LOG_MASK].value);
    else
        kz_openlog("voq", voqParams[VP_QMX_LOGDIR].value, 1, "LOG_DEBUG");
    if (logclass & (LC_TRACE | LC_HANG))
        kz_syslog(LOG_DEBUG, "doReopen: logclass=%x", logclass);
}

void checkHostWd(void)
{
    if (!myHostPtr || !myHostPtr->status)
        return;
    time_t now = kzSys.time(nullptr);
    // 0: the host has no run windows.  Otherwise nothing changes before
    // the edge found by the last check.
    if (myHostPtr->windowEdge == 0 || myHostPtr->windowEdge > now)
        return;

    dayHour today;
    getDayHour(&today, now);
    myHostPtr->windowEdge = now + (time_t)((24.0 - today.hour) * 3600.0);

    int open = 0;
    for (timeWindow *w = myHostPtr->dayWindows[today.day]; w; w = w->next)
        checkWindow(&today, &open, &myHostPtr->windowEdge, w, now);
    if (open)
        myHostPtr->status[0] &= ~HOST_STAT_LOCKW;
    else
        myHostPtr->status[0] |= HOST_STAT_LOCKW;
}
