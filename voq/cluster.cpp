#include "voq/cluster.h"

#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/xdr.h"
#include "voq/dispatch.h"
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

// The peer of a channel: the client's address, else the socket's peer.
static struct sockaddr_in peerOf(int chfd, const clientNode *client)
{
    struct sockaddr_in peer;
    if (client)
        return client->from;
    socklen_t plen = sizeof peer;
    memset(&peer, 0, sizeof peer);
    getpeername(chanSock_(chfd), reinterpret_cast<sockaddr *>(&peer), &plen);
    return peer;
}

// Handles one message by the request table; true when the channel must be
// dropped after it.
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
    unsigned kind = client ? SENDER_CLIENT : cluster ? SENDER_CLUSTER : SENDER_NEWCHAN;

    // A client channel carries queries, the others the messages between
    // masters; a code of the other family ends the channel.
    if (kind == SENDER_CLIENT ? code > OP_QUERY_LAST : code < OP_CINFO) {
        kz_syslog(LOG_ERR, "%s: Invalid opCode <%d> from client", fname, code);
        return true;
    }
    // The messages between masters are the master's, known codes or not.
    const requestRow *row = requestRowOf(code);
    if ((row ? row->needsMaster : code >= OP_CINFO) && !masterMe) {
        kz_syslog(LOG_ERR, "%s: Intercluster request received, but I'm not master", fname);
        return true;
    }
    struct sockaddr_in peer = peerOf(chfd, client);
    hostNode *host = client ? client->fromHost : nullptr;
    if (senderRefusal(code, kind, &peer, host, nullptr)) {
        // An unregistered channel may only present its cluster record; on
        // a registered one an unknown code is only logged.
        if (kind == SENDER_NEWCHAN) {
            kz_syslog(LOG_ERR, "%s: Protocol error received opCode <%d> from %s", fname, code,
                      sockAdd2Str_(&peer));
            return true;
        }
        kz_syslog(LOG_ERR, "%s: Invalid opCode <%d>", fname, code);
        return false;
    }

    if (logclass & (LC_TRACE | LC_COMM))
        kz_syslog(LOG_DEBUG3, "%s: Received request <%d> ", fname, code);
    // A ping on a stream is the election's probe: closed without a reply.
    if (code == OP_PING)
        return true;
    if (!row->handler) {
        unservedRequest(fname, code, &peer);
        return true;
    }
    // A handler that ends the connection drops the channel itself.
    row->handler(xdrs, &peer, &hdr, host, chfd);
    return false;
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
