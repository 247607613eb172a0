#include "voq/cluster.h"

#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/xdr.h"
#include "voq/loop.h"
#include "voq/voq.h"

static clientNode *clientOf(int chfd)
{
    return chfd >= 0 && chfd < VOQ_MAP_SLOTS ? clientMap[chfd] : nullptr;
}

static clusterNode *clusterOf(int chfd)
{
    return chfd >= 0 && chfd < VOQ_MAP_SLOTS ? clusterMap[chfd] : nullptr;
}

void dropChannel(int chfd)
{
    chanClose_(chfd);
    if (clusterNode *cl = clusterOf(chfd)) {
        cl->chan = -1;
        clusterMap[chfd] = nullptr;
        return;
    }
    if (clientNode *client = clientOf(chfd)) {
        chanFreeBuf_(client->reqBuf);
        free(client);
        clientMap[chfd] = nullptr;
    }
}

void shutdownFarlink(void)
{
    if (logclass & LC_MULTI)
        kz_syslog(LOG_DEBUG, "shutdownFarlink: Entering ... chanIndex %d", chanIndex);
    for (int chfd = 0; chfd < chanIndex && chfd < VOQ_MAP_SLOTS; chfd++)
        if (clusterMap[chfd])
            dropChannel(chfd);
}

// Handles one message; true when the channel must be dropped after it.
static bool handleStreamMsg(int chfd, XDR *xdrs, clientNode *client, clusterNode *cluster)
{
    static const char fname[] = "processMsg";
    QMXHeader hdr;

    memset(&hdr, 0, sizeof hdr);
    if (!xdr_QMXHeader(xdrs, &hdr)) {
        kz_syslog(LOG_ERR, "%s: Bad header received", fname);
        return true;
    }
    int code = (uint16_t)hdr.opCode;

    if ((client && code > 49) || (!client && code < OP_CINFO)) {
        kz_syslog(LOG_ERR, "%s: Invalid opCode <%d> from client", fname, code);
        return true;
    }
    if (code >= OP_CINFO && !masterMe) {
        kz_syslog(LOG_ERR, "%s: Intercluster request received, but I'm not master", fname);
        return true;
    }

    if (!cluster && !client && code != OP_CINFO) {
        // An unregistered channel may only present its cluster record.
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        memset(&peer, 0, sizeof peer);
        getpeername(chanSock_(chfd), reinterpret_cast<sockaddr *>(&peer), &plen);
        kz_syslog(LOG_ERR, "%s: Protocol error received opCode <%d> from %s", fname, code,
                  sockAdd2Str_(&peer));
        return true;
    }

    if (logclass & (LC_TRACE | LC_COMM))
        kz_syslog(LOG_DEBUG3, "%s: Received request <%d> ", fname, code);
    switch (code) {
    case OP_PING:
        return true;
    case OP_PLACE:
    case OP_LOAD:
    case OP_HOST_INFO:
    case OP_INFO:
    case OP_RESOURCE_INFO:
    case OP_LOAD_ADJ:
    case OP_CINFO:
    case OP_HINFO_REQ:
    case OP_HINFO_REPLY:
    case OP_LINFO_REQ:
    case OP_LINFO_REPLY:
        // Requests whose handlers this daemon lacks: the connection is
        // closed unanswered rather than given a misleading reply.
        kz_syslog(LOG_WARNING, "%s: No handler for request <%d> on channel <%d>; dropped", fname,
                  code, chfd);
        return true;
    default:
        kz_syslog(LOG_ERR, "%s: Invalid opCode <%d>", fname, code);
        return false;
    }
}

void processMsg(int chfd)
{
    static const char fname[] = "processMsg";
    clientNode *client = clientOf(chfd);
    clusterNode *cluster = clusterOf(chfd);
    chanBuf *buf = nullptr;
    XDR xdrs;

    if (client && client->waiting)
        return;

    if (chanDequeue_(chfd, &buf) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "chanDequeue_", cherrno);
        dropChannel(chfd);
        return;
    }
    if (logclass & (LC_TRACE | LC_COMM))
        kz_syslog(LOG_DEBUG3, "%s: Received message with len %d on chan %d", fname, buf->len, chfd);

    xdrmem_create(&xdrs, buf->data, (u_int)buf->len, XDR_DECODE);
    bool drop = handleStreamMsg(chfd, &xdrs, client, cluster);
    xdr_destroy(&xdrs);
    chanFreeBuf_(buf);
    if (drop)
        dropChannel(chfd);
}

void clusterIO(chanMasks *sets)
{
    static const char fname[] = "clusterIO";
    for (int chfd = 0; chfd < chanIndex; chfd++) {
        if (chfd == voqSock || chfd == voqTcpSock)
            continue;
        if (FD_ISSET(chfd, &sets->emask)) {
            if (clusterNode *cl = clusterOf(chfd))
                kz_syslog(LOG_ERR, "%s: Lost connection with cluster <%s> on channel <%d>", fname,
                          cl->clName, chfd);
            else if (clientNode *client = clientOf(chfd))
                kz_syslog(LOG_ERR, "%s: Lost connection with client <%s>", fname,
                          sockAdd2Str_(&client->from));
            dropChannel(chfd);
            continue;
        }
        if (FD_ISSET(chfd, &sets->rmask))
            processMsg(chfd);
    }
}
