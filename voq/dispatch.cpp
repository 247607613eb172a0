// The request table, the sender check, the dispatch of datagrams and the
// replies.
#include "voq/dispatch.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/xdrmisc.h"
#include "voq/cluster.h"
#include "voq/control.h"
#include "voq/info.h"
#include "voq/internal.h"
#include "voq/load.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/voq.h"

// Daemon-to-daemon messages come from the daemon port; the administrative
// requests refuse it, since any user can bind it on a host whose daemon is
// not running: there only a privileged port vouches for the sender.  Load
// vectors come from daemons alone, at any debug level.  The requests of
// other clusters (102, 105) come from outside the cluster, and a channel
// from outside is kept only from a privileged port.
const requestRow requestTable[] = {
    // code, name, handler,
    //     senders, debugLifts, refused, needsMaster, childServes
    {OP_PLACE, "placeReq", placeReq,
     SENDER_HOST | SENDER_CLIENT, 0, REFUSED_DROPPED, false, true},
    {OP_LOAD, "loadReq", loadReq,
     SENDER_HOST | SENDER_CLIENT, 0, REFUSED_DROPPED, false, true},
    {OP_LOAD_ADJ, "loadadjReq", loadadjReq,
     SENDER_CLIENT, 0, REFUSED_DROPPED, false, false},
    {OP_CLUS_NAME, "clusNameReq", clusNameReq,
     SENDER_HOST, 0, REFUSED_DROPPED, false, false},
    {OP_MASTER_INFO, "masterInfoReq", masterInfoReq,
     SENDER_HOST, 0, REFUSED_DROPPED, false, false},
    {OP_HOST_INFO, "hostInfoReq", hostInfoReq,
     SENDER_HOST | SENDER_CLIENT, 0, REFUSED_DROPPED, false, true},
    {OP_CPUF, "cpufReq", cpufReq,
     SENDER_HOST, 0, REFUSED_DROPPED, false, false},
    {OP_INFO, "infoReq", infoReq,
     SENDER_HOST | SENDER_CLIENT, 0, REFUSED_DROPPED, false, true},
    // A slave answers it with the master's address: not dropped.
    {OP_CLUS_INFO, "clusInfoReq", clusInfoReq,
     SENDER_HOST, 0, REFUSED_DROPPED, false, false},
    {OP_PING, "pingReq", pingReq,
     SENDER_HOST | SENDER_CLIENT, 0, REFUSED_DROPPED, false, false},
    {OP_CHK_RESREQ, "chkResReq", chkResReq,
     SENDER_HOST, 0, REFUSED_DROPPED, false, false},
    {OP_CLUS_LIST, "clusListReq", clusListReq,
     SENDER_HOST, 0, REFUSED_DROPPED, false, false},
    // No user travels with it: the port is its only guard.
    {OP_DEBUG, "voqDebugReq", voqDebugReq,
     SENDER_HOST | SENDER_PRIV_PORT, SENDER_PRIV_PORT, REPLY_DENIED, false, false},
    // A slave answers it with the master's address.
    {OP_RESOURCE_INFO, "resourceInfoReq", resourceInfoReq,
     SENDER_HOST | SENDER_CLIENT, 0, REFUSED_DROPPED, false, true},
    // The user is read first (a body that does not decode is a bad
    // argument from anyone); a debug level lifts the whole check.
    {OP_RECONFIG, "reconfigReq", reconfigReq,
     SENDER_HOST | SENDER_PRIV_PORT | SENDER_ADMIN, SENDER_PRIV_PORT | SENDER_ADMIN, REFUSED_BY_HANDLER, false, false},
    // Logged first; the port before the body, the user after it, at any
    // debug level.
    {OP_LOCK, "lockReq", lockReq,
     SENDER_HOST | SENDER_PRIV_PORT | SENDER_ADMIN, SENDER_PRIV_PORT, REFUSED_BY_HANDLER, false, false},
    // From the host's own daemons; the handler logs what failed.
    {OP_SERV_AVAIL, "servAvailReq", servAvailReq,
     SENDER_HOST | SENDER_LOCAL | SENDER_PRIV_PORT, SENDER_PRIV_PORT, REFUSED_BY_HANDLER, false, false},
    {OP_SHUTDOWN, "shutdownReq", shutdownReq,
     SENDER_HOST | SENDER_PRIV_PORT | SENDER_ADMIN, SENDER_PRIV_PORT | SENDER_ADMIN, REFUSED_BY_HANDLER, false, false},
    // Every vector is counted before its check.
    {OP_LOAD_VECTOR, "rcvLoad", rcvLoad,
     SENDER_HOST | SENDER_VOQ_PORT, 0, REFUSED_BY_HANDLER, false, false},
    {OP_JOB_XFER, "jobxferReq", jobxferReq,
     SENDER_HOST | SENDER_PORTS, SENDER_PORTS, REFUSED_DROPPED, false, false},
    {OP_MASTER_WHO, "tellMasterWho", tellMasterWho,
     SENDER_ANYWHERE | SENDER_PORTS, SENDER_PORTS, REFUSED_DROPPED, false, false},
    {OP_MASTER_REG, "masterRegister", masterRegister,
     SENDER_HOST | SENDER_PORTS, SENDER_PORTS, REFUSED_DROPPED, false, false},
    {OP_CONF_INFO, "rcvConfInfo", rcvConfInfo,
     SENDER_HOST | SENDER_PORTS, SENDER_PORTS, REFUSED_DROPPED, true, false},
    // Only a master keeps channels to other masters.
    {OP_CLUSTER_REG, "clusterRegister", clusterRegister,
     SENDER_ANYWHERE | SENDER_PORTS, SENDER_PORTS, REFUSED_DROPPED, true, false},
    // Another master's record: on its channel, or first on one accepted
    // from outside.
    {OP_CINFO, "rcvClustInfo", rcvClustInfo,
     SENDER_CLUSTER | SENDER_NEWCHAN | SENDER_PRIV_PORT, SENDER_PRIV_PORT, REFUSED_DROPPED, true, false},
    {OP_HINFO_REQ, "sendInfo", sendInfo,
     SENDER_CLUSTER, 0, REFUSED_DROPPED, true, false},
    {OP_HINFO_REPLY, "rcvInfo", rcvInfo,
     SENDER_CLUSTER, 0, REFUSED_DROPPED, true, false},
    {OP_LINFO_REQ, "sendInfo", sendInfo,
     SENDER_CLUSTER, 0, REFUSED_DROPPED, true, false},
    {OP_LINFO_REPLY, "rcvInfo", rcvInfo,
     SENDER_CLUSTER, 0, REFUSED_DROPPED, true, false},
};
const int requestTableRows = sizeof requestTable / sizeof requestTable[0];

// The last unknown code logged: an unknown code repeated from any sender
// is logged once until another comes.
static int lastUnknownCode = 0;

void resetDispatchState(void)
{
    lastUnknownCode = 0;
}

const requestRow *requestRowOf(int code)
{
    for (const requestRow &row : requestTable)
        if (row.code == code)
            return &row;
    return nullptr;
}

// The port part of a rule: one of the ports the bits allow.
static bool portAllowed(unsigned ports, const struct sockaddr_in *from)
{
    if (!from || from->sin_family != AF_INET) {
        if (from)
            kz_syslog(LOG_ERR, "%s: %s sin_family != AF_INET", "voqPortOk", sockAdd2Str_(from));
        return false;
    }
    int port = ntohs(from->sin_port);
    if ((ports & SENDER_VOQ_PORT) && port == voq_port)
        return true;
    return (ports & SENDER_PRIV_PORT) && port >= PRIV_PORT_MIN && port <= PRIV_PORT_MAX;
}

unsigned senderRefusal(int code, unsigned arrival, const struct sockaddr_in *from, const hostNode *host,
                       qmxAuth *auth)
{
    const requestRow *row = requestRowOf(code);
    if (!row || !(row->senders & arrival))
        return arrival;
    unsigned needed = row->senders & ~(voq_debug ? row->debugLifts : 0u);
    unsigned failed = 0;
    if ((needed & SENDER_LOCAL) && (!host || host != myHostPtr))
        failed |= SENDER_LOCAL;
    // A port tells something only of a sender known by its address; the
    // channels to other masters were checked when they were made.
    unsigned ports = needed & SENDER_PORTS;
    if (ports && (arrival & (SENDER_DGRAM | SENDER_NEWCHAN)) && !portAllowed(ports, from))
        failed |= ports;
    if ((needed & SENDER_ADMIN) && auth && !isAuthorizedAdmin(auth))
        failed |= SENDER_ADMIN;
    return failed;
}

void unservedRequest(const char *fname, int code, struct sockaddr_in *from)
{
    kz_syslog(LOG_WARNING, "%s: No handler for request <%d> from %s; dropped", fname, code, sockAdd2Str_(from));
}

// A code this daemon does not take by datagram: answered for senders that
// speak this version or an older one.
static void unknownRequest(QMXHeader *hdr, struct sockaddr_in *from)
{
    int code = (uint16_t)hdr->opCode;
    if (hdr->version > QMX_VERSION)
        return;
    errorBack(from, hdr, REPLY_BAD_OPCODE, -1);
    if (code != lastUnknownCode) {
        kz_syslog(LOG_ERR, "%s: Unknown request code %d vers %d from %s", "main", code, (int)hdr->version,
                  sockAdd2Str_(from));
        lastUnknownCode = code;
    }
}

// One decoded request by its row: the sender check, the master check,
// the handler.
static void dispatchDatagram(XDR *xdrs, struct sockaddr_in *from, QMXHeader *hdr, const requestRow *row,
                             hostNode *host)
{
    int code = row->code;
    if (!row->handler) {
        unservedRequest("main", code, from);
        return;
    }
    if (row->refused != REFUSED_BY_HANDLER) {
        unsigned arrival = (row->senders & SENDER_ANYWHERE) ? SENDER_ANYWHERE : SENDER_HOST;
        if (senderRefusal(code, arrival, from, host, nullptr)) {
            if (row->refused != REFUSED_DROPPED)
                errorBack(from, hdr, row->refused, -1);
            return;
        }
    }
    if (row->needsMaster && !masterMe) {
        kz_syslog(LOG_DEBUG, "%s: I am not the master!", row->name);
        return;
    }
    row->handler(xdrs, from, hdr, host, -1);
}

static void dispatchOne(char *buf, int len, struct sockaddr_in *from);

// One datagram is one request: the name service is asked at most once for
// it, within the daemon's bounds (lib/host.h).
void handleDatagram(char *buf, int len, struct sockaddr_in *from)
{
    hostRequestBegin_();
    dispatchOne(buf, len, from);
    hostRequestEnd_();
}

static void dispatchOne(char *buf, int len, struct sockaddr_in *from)
{
    static const char fname[] = "main";
    QMXHeader hdr;
    XDR xdrs;

    memset(&hdr, 0, sizeof hdr);
    xdrmem_create(&xdrs, buf, (u_int)len, XDR_DECODE);
    if (!xdr_QMXHeader(&xdrs, &hdr)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_QMXHeader");
        xdr_destroy(&xdrs);
        return;
    }

    int code = (uint16_t)hdr.opCode;
    const requestRow *row = requestRowOf(code);
    hostNode *host = nullptr;
    bool rejected = false;
    if (!row || !(row->senders & SENDER_ANYWHERE)) {
        host = findHostbyAddr(from, fname);
        if (!host) {
            if (unknownSenderLineDue(SENDER_LINE_NONQMX, from->sin_addr.s_addr))
                kz_syslog(LOG_WARNING, "%s: Received request <%d> from non-QMX host %s", fname, code,
                          sockAdd2Str_(from));
            rejected = true;
        }
    }
    if (logclass & (LC_TRACE | LC_COMM))
        kz_syslog(LOG_DEBUG, "%s: Received request <%d> from host <%s> %s", fname, code,
                  host && host->hostName ? host->hostName : "unknown", sockAdd2Str_(from));
    if (rejected) {
        if (voqParams[VP_QMX_REJECT_NONQMXHOST].value)
            errorBack(from, &hdr, REPLY_FOREIGN_HOST, -1);
    } else if (!row || !(row->senders & SENDER_DGRAM)) {
        unknownRequest(&hdr, from);
    } else {
        dispatchDatagram(&xdrs, from, &hdr, row, host);
    }
    xdr_destroy(&xdrs);
}

int sendReplyMsg(const replyLog &log, struct sockaddr_in *to, int chan, QMXHeader *reqHdr, int replyCode,
                 void *body, xdrFunc encode, int options, char *buf, int size)
{
    char own[REPLY_BUF];
    if (!buf) {
        buf = own;
        size = sizeof own;
    }
    QMXHeader reply;
    memset(&reply, 0, sizeof reply);
    initQMXHeader_(&reply);
    reply.opCode = (int16_t)replyCode;
    reply.refCode = reqHdr->refCode;

    // A stream reader frames messages by their length; a datagram reply
    // keeps the 0 its receivers have always seen, unless asked.
    bool keepZero = chan < 0 && !(options & REPLY_COUNT_LENGTH);
    XDR xdrs;
    xdrmem_create(&xdrs, buf, (u_int)size, XDR_ENCODE);
    bool_t encoded = xdr_encodeMsg(&xdrs, encode ? body : nullptr, &reply, encode,
                                   keepZero ? ENCODE_OPT_KEEP_LENGTH : 0, nullptr);
    int len = (int)XDR_GETPOS(&xdrs);
    xdr_destroy(&xdrs);
    if (!encoded) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, log.fname, log.encodeStep);
        return -1;
    }

    bool sent = chan < 0 ? chanSendDgram_(voqSock, buf, len, to) >= 0 : chanWrite_(chan, buf, len) == len;
    if (sent)
        return 0;
    switch (log.sendForm) {
    case REPLY_LOG_ADDR:
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, log.fname, log.send, sockAdd2Str_(to));
        break;
    case REPLY_LOG_CHAN:
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, log.fname, log.send, voqSock);
        break;
    case REPLY_LOG_STEP:
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, log.fname, log.send);
        break;
    default:
        kz_syslog(LOG_ERR, log.send, log.fname, sockAdd2Str_(to), len);
        break;
    }
    return -1;
}

void errorBack(struct sockaddr_in *to, QMXHeader *reqHdr, int replyCode, int chan)
{
    static const replyLog log = {"errorBack()", "xdr_QMXHeader", REPLY_LOG_CHAN, "chanSendDgram_/chanWrite_"};
    sendReply(log, to, chan, reqHdr, replyCode);
}
