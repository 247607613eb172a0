// The stream side of the main loop.  Stream channels are of three kinds:
// client channels (clientMap), channels to other clusters' masters
// (clusterMap), and channels accepted from outside the cluster that are
// unregistered until they present a cluster record.  Each kind has its
// own bounds on what it may send and how long it may take; every channel
// closed goes through dropChannel, which puts back what hangs on it.
#include "voq/cluster.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "lib/sock.h"
#include "lib/syslog.h"
#include "lib/xdr.h"
#include "voq/dispatch.h"
#include "voq/index.h"
#include "voq/info.h"
#include "voq/load.h"
#include "voq/loop.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/voq.h"
#include "voq/xdr.h"

// ---------------------------------------------------------------- state

// The outstanding request of each sort to one remote cluster: when it
// went and whether it was already sent again.
enum { ASK_HINFO = 0, ASK_LINFO = 1 };
struct askState {
    time_t since;       // 0: none outstanding
    bool resent;
};

struct peerLinkState {
    askState asks[2];
    time_t openedAt;    // the channel was opened or accepted; 0 once its record came
};

// The stream side's state, one record reset whole.
struct streamState {
    peerLinkState links[MAX_CLUSTERS];
    // Unregistered channels: when each was accepted; 0 for none.
    time_t newSince[VOQ_MAP_SLOTS];
    // Request children alive: their ids and a descriptor that becomes
    // readable when each ends (-1 when none could be had).
    pid_t childPid[REQUEST_CHILDREN_MAX];
    int childFd[REQUEST_CHILDREN_MAX];
    int children;
    // Decoding scratch for host and load lists, grown to the largest peer.
    std::vector<float> values;
    std::vector<int> resWords;
    std::vector<int> statusWords;
    // The listener is left out of the wait while every channel is taken.
    bool acceptHeld = false;
};

static streamState *st = new streamState();

void resetClusterState(void)
{
    for (int i = 0; i < st->children; i++)
        if (st->childFd[i] >= 0)
            close(st->childFd[i]);
    *st = streamState();
}

static peerLinkState &linkOf(const clusterNode *cl)
{
    return st->links[cl->clusterNo % MAX_CLUSTERS];
}

static uint32_t clusterBit(int clusterNo)
{
    return 1u << (clusterNo % 32);
}

static clientNode *clientOf(int chfd)
{
    return chfd >= 0 && chfd < VOQ_MAP_SLOTS ? clientMap[chfd] : nullptr;
}

static clusterNode *clusterOf(int chfd)
{
    return chfd >= 0 && chfd < VOQ_MAP_SLOTS ? clusterMap[chfd] : nullptr;
}

static bool isUnregistered(int chfd)
{
    return chfd >= 0 && chfd < VOQ_MAP_SLOTS && st->newSince[chfd] != 0;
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

// Seconds a reply to 201 or 203 may take, and a queued request may wait:
// twice the cluster's cache interval, and at least two exchange
// intervals (a cache interval of 0 would time out at once).
static time_t replyTimeout(const clusterNode *cl)
{
    long t = 2L * cl->cacheInterval;
    long floor = (long)(2 * exchIntvl);
    return t > floor ? t : (floor > 0 ? floor : 1);
}

// Seconds an accepted channel may stay without a valid cluster record,
// and an opened one without the master's record.
static time_t newChannelTimeout(void)
{
    long t = (long)(2 * exchIntvl);
    return t > 5 ? t : 5;
}

// ---------------------------------------------------------------- closing

// Closes a channel that nothing hangs on yet (an unregistered one, or the
// loser of the tie-break), without touching any cluster.
static void closeBareChannel(int chfd)
{
    chanClose_(chfd);
    if (chfd >= 0 && chfd < VOQ_MAP_SLOTS) {
        st->newSince[chfd] = 0;
        clusterMap[chfd] = nullptr;
    }
}

// The connection to a cluster is gone: its master unknown (discovery
// resumes), its hosts unavailable, the own hosts to be sent again.
static void forgetClusterLink(clusterNode *cl)
{
    cl->masterKnown = 0;
    uint32_t kept = cl->status & (CLUS_STAT_EQUIV | CLUS_STAT_RECV_FROM | CLUS_STAT_SEND_TO);
    cl->status = ((cl->status & CLUS_STAT_CONFIGURED) ? CLUS_STAT_CONFIGURED | CLUS_STAT_UNAVAIL : CLUS_STAT_UNAVAIL) |
                 kept;
    cl->chan = -1;
    int words = allInfo.numIndx / 32 + 2;
    for (hostNode *h = cl->hostList; h; h = h->next) {
        h->status[0] = HOST_STAT_UNAVAIL;
        for (int w = 1; w < words; w++)
            h->status[w] = 0;
        h->infoValid = 0;
    }
    cl->hinfoTime = cl->linfoTime = 0;
    uint32_t bit = clusterBit(cl->clusterNo);
    for (hostNode *list : {myClusterPtr->hostList, myClusterPtr->clientList})
        for (hostNode *h = list; h; h = h->next) {
            h->hinfoSentMask &= ~bit;
            h->linfoSentMask &= ~bit;
        }
    linkOf(cl) = peerLinkState();
}

void dropChannel(int chfd)
{
    chanClose_(chfd);
    if (chfd < 0 || chfd >= VOQ_MAP_SLOTS)
        return;
    st->newSince[chfd] = 0;
    clusterNode *cl = clusterMap[chfd];
    if (!cl) {
        if (clientNode *client = clientMap[chfd]) {
            chanFreeBuf_(client->reqBuf);
            free(client);
            clientMap[chfd] = nullptr;
        }
        return;
    }
    clusterMap[chfd] = nullptr;
    // A slot whose cluster has moved to another channel leaves it alone.
    if (cl->chan != chfd && cl->chan >= 0)
        return;
    forgetClusterLink(cl);
    updClients(cl->clusterNo, UPD_CONN_LOST);
}

void shutdownFarlink(void)
{
    if (logclass & LC_MULTI)
        kz_syslog(LOG_DEBUG, "shutdownFarlink: Entering ... chanIndex %d", chanIndex);
    for (int chfd = 0; chfd < chanIndex && chfd < VOQ_MAP_SLOTS; chfd++)
        if (clusterMap[chfd])
            dropChannel(chfd);
}

// ---------------------------------------------------------------- accepting

void newChannelAccepted(int chfd)
{
    chanSetMsgMax_(chfd, NEWCHAN_MSG_MAX);
    st->newSince[chfd] = kzSys.time(nullptr);
}

void clusterChannelOpened(clusterNode *cluster, int chfd)
{
    (void)chfd;
    linkOf(cluster).openedAt = kzSys.time(nullptr);
}

// A client connection that holds no request and whose peer has sent
// nothing for CLIENT_IDLE_GRACE seconds at least, or an unregistered
// channel that has sent nothing as long: what may be closed to make room.
// Its age, or -1 for anything else.
static long idleAge(int chfd, time_t now)
{
    long age = -1;
    if (clientNode *client = clientOf(chfd))
        age = client->reqBuf || client->waiting ? -1 : (long)(now - client->acceptTime);
    else if (isUnregistered(chfd))
        age = (long)(now - st->newSince[chfd]);
    // A connection just accepted has had no time to send.
    if (age < CLIENT_IDLE_GRACE)
        return -1;
    return chanPendingBytes_(chfd) == 0 ? age : -1;
}

// The oldest idle channel, of 'host' only when it is given; -1 for none.
static int oldestIdle(const hostNode *host, time_t now)
{
    int oldest = -1;
    long oldestAge = -1;
    for (int chfd = 0; chfd < chanIndex && chfd < VOQ_MAP_SLOTS; chfd++) {
        if (host && (!clientOf(chfd) || clientOf(chfd)->fromHost != host))
            continue;
        long age = idleAge(chfd, now);
        if (age > oldestAge) {
            oldestAge = age;
            oldest = chfd;
        }
    }
    return oldest;
}

static void closeIdle(const char *fname, int chfd, const char *why)
{
    struct sockaddr_in peer = peerOf(chfd, clientOf(chfd));
    kz_syslog(LOG_WARNING, "%s: Closing idle connection from %s on channel <%d>: %s", fname, sockAdd2Str_(&peer),
              chfd, why);
    dropChannel(chfd);
}

// Whether a channel number that the maps hold is free for the next
// connection.
static bool mapSlotFree(void)
{
    if (chanIndex < VOQ_MAP_SLOTS)
        return true;
    for (int chfd = 0; chfd < VOQ_MAP_SLOTS; chfd++)
        if (chanSock_(chfd) < 0)
            return true;
    return false;
}

int makeRoomForConnection(void)
{
    static const char fname[] = "doAcceptConn";
    if (mapSlotFree())
        return 1;
    int victim = oldestIdle(nullptr, kzSys.time(nullptr));
    if (victim >= 0) {
        closeIdle(fname, victim, "every channel is taken");
        return 1;
    }
    // Every channel is at work: the connections wait in the listener's
    // queue, which is left out of the wait (it would end every wait at
    // once) until a channel is free again.
    if (!st->acceptHeld && voqTcpSock >= 0 && chanPause_(voqTcpSock, 1) == 0) {
        st->acceptHeld = true;
        kz_syslog(LOG_WARNING, "%s: Every channel is taken; new connections wait", fname);
    }
    return 0;
}

// Takes connections again once a channel is free.
static void resumeAccepting(void)
{
    if (!st->acceptHeld || !mapSlotFree())
        return;
    if (voqTcpSock >= 0)
        chanPause_(voqTcpSock, 0);
    st->acceptHeld = false;
}

int clientAccepted(int chfd, hostNode *host, struct sockaddr_in *from)
{
    static const char fname[] = "doAcceptConn";
    time_t now = kzSys.time(nullptr);
    // A host keeps a few idle connections at most; those with a request
    // in hand are not counted, so that work is never turned away.
    int idle = 0;
    for (int i = 0; i < chanIndex && i < VOQ_MAP_SLOTS; i++)
        if (clientOf(i) && clientOf(i)->fromHost == host && idleAge(i, now) >= 0)
            idle++;
    if (idle >= CLIENT_CONNS_PER_HOST) {
        int victim = oldestIdle(host, now);
        if (victim >= 0)
            closeIdle(fname, victim, "too many idle connections from its host");
    }

    auto *client = static_cast<clientNode *>(calloc(1, sizeof(clientNode)));
    if (!client) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        kz_syslog(LOG_ERR, "%s: Connection from %s dropped", fname, sockAdd2Str_(from));
        chanClose_(chfd);
        return -1;
    }
    client->chfd = chfd;
    client->fromHost = host;
    client->from = *from;
    client->acceptTime = now;
    chanSetMsgMax_(chfd, CLIENT_MSG_MAX);
    clientMap[chfd] = client;
    return 0;
}

// ---------------------------------------------------------------- messages

// Handles one message by the request table; true when the channel must be
// dropped after it, false when it stays (or is gone already).  'buf' is
// the message; *kept is set when clientReq took it.
static bool handleStreamMsg(int chfd, XDR *xdrs, clientNode *client, clusterNode *cluster, bool *kept,
                            chanBuf *buf)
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
    if (client && row->childServes) {
        client->reqCode = code;
        client->reqBuf = buf;
        *kept = true;
        clientReq(xdrs, &hdr, chfd);
        return false;
    }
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

    if (client && (client->waiting || client->reqBuf))
        return;

    if (chanDequeue_(chfd, &buf) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "chanDequeue_", cherrno);
        dropChannel(chfd);
        return;
    }
    if (logclass & (LC_TRACE | LC_COMM))
        kz_syslog(LOG_DEBUG3, "%s: Received message with len %d on chan %d", fname, buf->len, chfd);

    xdrmem_create(&xdrs, buf->data, (u_int)buf->len, XDR_DECODE);
    bool kept = false;
    bool drop = handleStreamMsg(chfd, &xdrs, client, cluster, &kept, buf);
    xdr_destroy(&xdrs);
    if (!kept)
        chanFreeBuf_(buf);
    if (drop)
        dropChannel(chfd);
}

static void watchClusterSocket(int chfd);

// A channel to another master whose connect has just completed.
static void clusterConnected(int chfd, clusterNode *cl)
{
    cl->status |= CLUS_STAT_CONNECTED;
    watchClusterSocket(chfd);
    kz_syslog(LOG_INFO, "%s: Established connection with cluster <%s> on channel <%d>", "clusterIO",
              cl->clName, chfd);
    sendClustInfo(chfd);
}

void clusterIO(chanMasks *sets)
{
    static const char fname[] = "clusterIO";
    for (int chfd = 0; chfd < chanIndex; chfd++) {
        if (chfd == voqSock || chfd == voqTcpSock)
            continue;
        // Closed earlier in this pass (a handler dropped it): its bits
        // are stale.
        if (chanSock_(chfd) < 0)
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
        clusterNode *cl = clusterOf(chfd);
        if (FD_ISSET(chfd, &sets->wmask) && cl && !(cl->status & CLUS_STAT_CONNECTED))
            clusterConnected(chfd, cl);
        if (FD_ISSET(chfd, &sets->rmask))
            processMsg(chfd);
    }
}

// ---------------------------------------------------------------- cluster records

// A channel to another master finds its peer dead within a bounded time
// (a peer behind a partition, a half-open connection after one): when
// nothing is sent on it, keepalive probes start after four exchange
// intervals of silence, one interval apart, three of them; what was sent
// and is not acknowledged within the same seven intervals ends it too
// (the kernel would retransmit for many minutes).
static void watchClusterSocket(int chfd)
{
    int sock = chanSock_(chfd);
    if (sock < 0)
        return;
    int interval = exchIntvl < 1.0f ? 1 : (int)exchIntvl;
    int on = 1, idle = 4 * interval, count = 3;
    unsigned int unacked = (unsigned int)(idle + count * interval) * 1000u;
    kzSock.setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    kzSock.setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    kzSock.setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    kzSock.setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    kzSock.setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
    chanSetMsgMax_(chfd, CLUSTER_MSG_MAX);
}

// Encodes 'hdr' and the body with 'encode' into a channel buffer of
// 'size' bytes and queues it on 'chfd'.  0, or -1 after logging as
// 'fname'.
static int queueMessage(const char *fname, int chfd, QMXHeader *hdr, void *body, xdrFunc encode, size_t size,
                        bool logSend)
{
    chanBuf *buf = nullptr;
    if (size > (size_t)CLUSTER_MSG_MAX + QMX_HEADER_LEN || chanAllocBuf_(&buf, (int)size) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "chanAllocBuf_");
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf->data, (u_int)size, XDR_ENCODE);
    bool_t ok = xdr_encodeMsg(&xdrs, body, hdr, encode, 0, nullptr);
    buf->len = (int)XDR_GETPOS(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_encodeMsg");
        chanFreeBuf_(buf);
        return -1;
    }
    if (logSend)
        kz_syslog(LOG_INFO, "%s: Sending on channel <%d> with length <%d>", fname, chfd, buf->len);
    if (chanEnqueue_(chfd, buf) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "chanEnqueue_", cherrno);
        chanFreeBuf_(buf);
        return -1;
    }
    return 0;
}

// Bytes of a string on the wire, at most 'bound' characters of it.
static size_t textBytes(const char *text)
{
    return xdrTextBytes(text ? text : "");
}

// The encoded size of this cluster's record, counted field by field, so
// that the buffer is never short whatever the names.
static size_t clustInfoBytes(const cInfo &info)
{
    size_t n = textBytes(info.clName) + textBytes(info.masterName) + textBytes(info.managerName) + 4 * 10;
    n += 4;
    for (int i = 0; i < info.nAdmins; i++)
        n += textBytes(info.adminNames[i]) + 4;
    n += 4 + (info.nRes > 0 ? 4 * (size_t)(info.nRes / 32 + 1) : 0) + 4;
    n += 12;
    for (int i = 0; i < info.shortInfo.nRes; i++)
        n += textBytes(info.shortInfo.resName[i]);
    for (int i = 0; i < info.shortInfo.nTypes; i++)
        n += textBytes(info.shortInfo.hostTypes[i]);
    for (int i = 0; i < info.shortInfo.nModels; i++)
        n += textBytes(info.shortInfo.hostModels[i]) + 4;
    for (int i = 0; i < info.numIndx; i++)
        n += textBytes(info.indexNames[i]);
    return n;
}

static bool_t encodeClustInfo(XDR *xdrs, void *info, QMXHeader *hdr)
{
    return xdr_cInfo(xdrs, static_cast<cInfo *>(info), hdr);
}

void sendClustInfo(int chfd)
{
    static const char fname[] = "sendClustInfo";
    clusterNode *peer = clusterOf(chfd);
    clusterNode *own = myClusterPtr;

    cInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.clName, sizeof info.clName, "%s", own->clName);
    snprintf(info.masterName, sizeof info.masterName, "%s", myHostPtr->hostName);
    snprintf(info.managerName, sizeof info.managerName, "%s", own->managerName ? own->managerName : "");
    info.managerId = own->managerId;
    info.status = own->clusterNo;
    if (peer && (peer->status & CLUS_STAT_RECV_FROM))
        info.status |= CLUS_STAT_RECV_FROM;
    info.numServers = own->numServers;
    info.numClients = own->numClients;
    info.resClass = (int)own->resClass;
    info.typeClass = (int)own->typeClass;
    info.modelClass = (int)own->modelClass;
    info.numIndx = allInfo.numIndx;
    info.numUserIndx = allInfo.numUserIndx;
    info.nAdmins = own->nAdmins;
    info.adminIds = own->adminIds;
    info.adminNames = own->adminNames;
    info.nRes = own->resBitMaps ? allInfo.nRes : 0;
    info.resBitMaps = own->resBitMaps;
    info.indexNames = own->indexNames;
    if (!info.indexNames)
        info.numIndx = 0;
    info.shortInfo = shortInfo;

    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    initQMXHeader_(&hdr);
    hdr.opCode = OP_CINFO;
    hdr.reserved16 = qmxSharedCkSum;
    queueMessage(fname, chfd, &hdr, &info, encodeClustInfo, QMX_HEADER_LEN + clustInfoBytes(info), true);
}

// What a peer's record may hold before it sizes anything here; the
// reason it may not, or null.
static const char *recordRefusal(const cInfo &info, int version)
{
    if (info.numIndx < PEER_INDICES_MIN || info.numIndx > PEER_INDICES_MAX)
        return "load index count out of bounds";
    if (info.numUserIndx < 0 || info.numUserIndx > info.numIndx - PEER_INDICES_MIN)
        return "user index count out of bounds";
    if (info.nRes < 0 || info.nRes > PEER_RESOURCES_MAX)
        return "resource count out of bounds";
    if (info.nAdmins < 0 || info.nAdmins > PEER_ADMINS_MAX)
        return "administrator count out of bounds";
    if (version >= 5 && (info.shortInfo.nRes < 0 || info.shortInfo.nRes > PEER_RESOURCES_MAX))
        return "short table resource count out of bounds";
    return nullptr;
}

// A copy of 'count' strings, or null (all or nothing).
static char **copyNames(char **names, int count)
{
    auto **copy = static_cast<char **>(calloc((size_t)count + 1, sizeof(char *)));
    if (!copy)
        return nullptr;
    for (int i = 0; i < count; i++) {
        copy[i] = strdup(names && names[i] ? names[i] : "");
        if (!copy[i]) {
            for (int j = 0; j < i; j++)
                free(copy[j]);
            free(copy);
            return nullptr;
        }
    }
    return copy;
}

static void freeNames(char **names, int count)
{
    if (!names)
        return;
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);
}

// The names of a remote cluster's indices end with a null entry, like
// the own cluster's (voqResetConf frees them so).
static void freeIndexNames(clusterNode *cl)
{
    if (cl->indexNames) {
        for (char **n = cl->indexNames; *n; n++)
            free(*n);
        free(cl->indexNames);
    }
    cl->indexNames = nullptr;
}

// Takes a checked record of 'cl''s master, which came on 'chfd'.
static bool adoptRecord(clusterNode *cl, cInfo &info, int version, bool sendTo, int chfd)
{
    static const char fname[] = "rcvClustInfo";
    uint32_t kept = cl->status & (CLUS_STAT_EQUIV | CLUS_STAT_RECV_FROM);
    cl->status = (cl->status & 0xffff) | kept | CLUS_STAT_CONFIGURED | CLUS_STAT_CONNECTED | CLUS_STAT_INFO |
                 (sendTo ? CLUS_STAT_SEND_TO : 0);
    cl->masterKnown = 1;
    cl->managerId = info.managerId;
    char *master = strdup(info.masterName);
    char *manager = strdup(info.managerName);
    if (!master || !manager) {
        free(master);
        free(manager);
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
        return false;
    }
    free(cl->masterName);
    cl->masterName = master;
    free(cl->managerName);
    cl->managerName = manager;
    cl->resClass = (uint32_t)info.resClass;
    cl->numServers = info.numServers;
    cl->numClients = info.numClients;
    cl->numUserIndx = info.numUserIndx;
    cl->userIndexClass = info.reserved2;
    cl->chan = chfd;
    cl->reserved = 0;

    if (cl->peerShortInfo)
        shortKzInfoDestroy(cl->peerShortInfo);
    cl->peerShortInfo = version >= 5 ? shortKzInfoDup(&info.shortInfo) : nullptr;
    if (cl->peerShortInfo) {
        cl->typeClass = cl->modelClass = 0;
        coerceRClusTypeModelClass(cl, (uint32_t)info.typeClass, (uint32_t)info.modelClass);
    } else {
        cl->typeClass = (uint32_t)info.typeClass;
        cl->modelClass = (uint32_t)info.modelClass;
    }

    freeIndexNames(cl);
    cl->numIndx = info.numIndx;
    if (info.indexNames) {
        cl->indexNames = copyNames(info.indexNames, info.numIndx);
        if (!cl->indexNames) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
            return false;
        }
    }
    if (!cl->peerShortInfo)
        kz_syslog(LOG_INFO,
                  "%s: got no short QMX resource information from cluster <%s>. Assume it is using the same "
                  "qmx.shared file",
                  fname, cl->clName);

    freeNames(cl->adminNames, cl->nAdmins);
    free(cl->adminIds);
    cl->adminNames = nullptr;
    cl->adminIds = nullptr;
    cl->nAdmins = 0;
    if (info.nAdmins > 0) {
        cl->adminNames = copyNames(info.adminNames, info.nAdmins);
        cl->adminIds = static_cast<int *>(malloc((size_t)info.nAdmins * sizeof(int)));
        if (!cl->adminNames || !cl->adminIds) {
            freeNames(cl->adminNames, info.nAdmins);
            free(cl->adminIds);
            cl->adminNames = nullptr;
            cl->adminIds = nullptr;
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
            return false;
        }
        memcpy(cl->adminIds, info.adminIds, (size_t)info.nAdmins * sizeof(int));
        cl->nAdmins = info.nAdmins;
    }

    free(cl->resBitMaps);
    cl->resBitMaps = nullptr;
    cl->nRes = 0;
    kz_syslog(LOG_DEBUG1, "%s: clusInfo->nRes=%d", fname, info.nRes);
    if (info.nRes > 0) {
        size_t words = (size_t)(info.nRes / 32 + 1);
        cl->resBitMaps = static_cast<int *>(malloc(words * sizeof(int)));
        if (!cl->resBitMaps) {
            kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "malloc", (int)(words * sizeof(int)));
            return false;
        }
        memcpy(cl->resBitMaps, info.resBitMaps, words * sizeof(int));
        cl->nRes = info.nRes;
    }
    linkOf(cl).openedAt = 0;
    reqInfo(cl, OP_HOST_INFO);
    return true;
}

// The checks of a record before anything of it is taken; the cluster it
// names, or null after logging (the caller drops the channel).
static clusterNode *checkedRecordCluster(int chfd, const cInfo &info, int version, const sockaddr_in &peer,
                                         const hostent *peerEnt)
{
    static const char fname[] = "rcvClustInfo";
    char peerText[32];
    snprintf(peerText, sizeof peerText, "%s", sockAdd2Str_(&peer));
    if (const char *why = recordRefusal(info, version)) {
        kz_syslog(LOG_ERR, "%s: Cluster record of <%s> from %s refused: %s", fname, info.clName, peerText, why);
        return nullptr;
    }
    clusterNode *cl = findCluster(targetClusterList, info.clName);
    if (!cl || cl == myClusterPtr) {
        kz_syslog(LOG_ERR, "%s: Unknown cluster name <%s>", fname, info.clName);
        return nullptr;
    }
    if (!(cl->status & CLUS_STAT_CONFIGURED)) {
        kz_syslog(LOG_ERR, "%s: Cluster <%s> is not configured; record from %s refused", fname, cl->clName,
                  peerText);
        return nullptr;
    }
    // The address the connection comes from: a host entry's name can be
    // made to match by the hosts file, the address cannot.
    if (!isServerAddr(cl, peer.sin_addr.s_addr)) {
        struct in_addr first;
        memcpy(&first, peerEnt->h_addr_list[0], sizeof first);
        char firstText[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &first, firstText, sizeof firstText);
        kz_syslog(LOG_ERR, "%s: Host <%s,%s> in cluster <%s> not configured as possible master. Peer was <%s>",
                  fname, peerEnt->h_name, firstText, cl->clName, peerText);
        return nullptr;
    }
    clusterNode *registered = clusterOf(chfd);
    if (registered && registered != cl) {
        kz_syslog(LOG_ERR, "%s: Record of cluster <%s> on the channel of cluster <%s> refused", fname,
                  cl->clName, registered->clName);
        return nullptr;
    }
    return cl;
}

void rcvClustInfo(XDR *xdrs, struct sockaddr_in *, QMXHeader *hdr, hostNode *, int chfd)
{
    static const char fname[] = "rcvClustInfo";
    kz_syslog(LOG_DEBUG, "%s: received from channel <%d>", fname, chfd);

    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(chanSock_(chfd), reinterpret_cast<sockaddr *>(&peer), &plen) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, fname, "getpeername", chanSock_(chfd));
        dropChannel(chfd);
        return;
    }
    const hostent *peerEnt = getHostEntryByAddr_(&peer.sin_addr.s_addr);
    if (!peerEnt || !peerEnt->h_addr_list || !peerEnt->h_addr_list[0]) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "getHostEntryByAddr_", sockAdd2Str_(&peer));
        dropChannel(chfd);
        return;
    }
    if (hdr->version < 5 && hdr->reserved16 != 0 && hdr->reserved16 != qmxSharedCkSum) {
        kz_syslog(LOG_ERR,
                  "%s: Check sum of qmx.shared file for my cluster is <%d>, <%d> for other cluster (whose master is "
                  "%s, %s), which runs the VOQ (version %d) and may have different qmx.shared file, reject cluster "
                  "info reply",
                  fname, (int)qmxSharedCkSum, (int)hdr->reserved16, peerEnt->h_name, sockAdd2Str_(&peer),
                  (int)hdr->version);
        dropChannel(chfd);
        return;
    }

    cInfo info;
    memset(&info, 0, sizeof info);
    if (!xdr_cInfo(xdrs, &info, hdr)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_clustInfo");
        xdr_qmxfree(xdr_cInfo, &info, hdr);
        dropChannel(chfd);
        return;
    }
    bool sendTo = (info.status & CLUS_STAT_RECV_FROM) != 0;
    info.status &= ~CLUS_STAT_RECV_FROM;

    clusterNode *cl = checkedRecordCluster(chfd, info, hdr->version, peer, peerEnt);
    if (!cl) {
        xdr_qmxfree(xdr_cInfo, &info, hdr);
        dropChannel(chfd);
        return;
    }
    if (logclass & LC_MULTI)
        kz_syslog(LOG_INFO, "%s: Received info from cluster <%s> master <%s>", fname, cl->clName, info.masterName);

    // Two masters that connected to each other at once both end on the
    // connection opened by the master of the lower-numbered cluster.
    if (cl->chan >= 0 && cl->chan != chfd) {
        if (cl->clusterNo >= myClusterPtr->clusterNo) {
            closeBareChannel(chfd);
            xdr_qmxfree(xdr_cInfo, &info, hdr);
            return;
        }
        kz_syslog(LOG_ERR, "%s: Shutting down connection to cluster <%s>", fname, cl->clName);
        dropChannel(cl->chan);
    }
    if (!clusterMap[chfd]) {
        clusterMap[chfd] = cl;
        st->newSince[chfd] = 0;
        cl->chan = chfd;
        watchClusterSocket(chfd);
        sendClustInfo(chfd);
    }
    if (!adoptRecord(cl, info, hdr->version, sendTo, chfd))
        dropChannel(chfd);
    xdr_qmxfree(xdr_cInfo, &info, hdr);
}

void reqInfo(clusterNode *cluster, int kind)
{
    static const char fname[] = "reqInfo";
    bool hinfo = kind == OP_HOST_INFO;
    uint32_t pending = hinfo ? CLUS_STAT_HINFO_PENDING : CLUS_STAT_LINFO_PENDING;
    if (cluster->status & pending)
        return;

    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    initQMXHeader_(&hdr);
    hdr.opCode = (int16_t)(hinfo ? OP_HINFO_REQ : OP_LINFO_REQ);
    chanBuf *buf = nullptr;
    if (chanAllocBuf_(&buf, QMX_HEADER_LEN) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
        return;
    }
    if (!xdr_packQMXHeader(buf->data, &hdr)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_QMXHeader");
        chanFreeBuf_(buf);
        return;
    }
    buf->len = QMX_HEADER_LEN;
    if (chanEnqueue_(cluster->chan, buf) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "chanEnqueue_", cherrno);
        chanFreeBuf_(buf);
        return;
    }
    cluster->status |= pending;
    linkOf(cluster).asks[hinfo ? ASK_HINFO : ASK_LINFO].since = kzSys.time(nullptr);
    kz_syslog(LOG_INFO, hinfo ? "%s: type=HINFO, To=%s on channel <%d>" : "%s: type=LINFO, To=%s on channel <%d>",
              fname, cluster->clName, cluster->chan);
}

// ---------------------------------------------------------------- host and load lists

// A host's row of message 202, pointing into its record.
static void fillHostRow(shortHInfo *row, hostNode *host, bool server)
{
    memset(row, 0, sizeof *row);
    snprintf(row->hostName, sizeof row->hostName, "%s", host->hostName);
    row->hostType = host->typeNo;
    row->hostModel = host->modelNo;
    if (host->infoValid) {
        row->maxCpus = host->statInfo.maxCpus;
        row->maxMem = host->statInfo.maxMem;
        row->maxSwap = host->statInfo.maxSwap;
        row->maxTmp = host->statInfo.maxTmp;
        row->nDisks = host->statInfo.nDisks;
    }
    row->resClass = (int)host->resClass;
    row->windows = host->windows ? host->windows : noRunWindows;
    row->busyThreshold = host->busyThreshold;
    row->flags = (server ? HI_FLAG_SERVER : 0) | ((host->hostNo & HINFO_FLAG_MASK) << HINFO_HOSTNO_SHIFT);
    row->rexPriority = host->rexPri;
    row->nRInt = allInfo.nRes / 32 + 1;
    row->resBitMaps = host->resBitMaps;
}

int encodeHostList(XDR *xdrs, hostNode *hosts, QMXHeader *hdr, uint32_t mask, hostNode **encoded, int *n)
{
    static const char fname[] = "encodeHostList";
    int numIndx = allInfo.numIndx;
    for (hostNode *h = hosts; h; h = h->next) {
        if (hdr->opCode == OP_HINFO_REQ) {
            if (h->hinfoSentMask & mask)
                continue;
            shortHInfo row;
            fillHostRow(&row, h, h->hostInactivityCount != -1);
            if (!xdr_shortHInfo(xdrs, &row, hdr, &numIndx))
                return 0;
        } else if (hdr->opCode == OP_LINFO_REQ) {
            if (h->linfoSentMask & mask)
                continue;
            linfoEntry entry = {h->hostNo, h->rawLoad, h->status};
            if (!xdr_linfoEntry(xdrs, &entry, hdr, numIndx))
                return 0;
            if ((h->status[0] & HOST_STAT_UNAVAIL) && (logclass & LC_MULTI))
                kz_syslog(LOG_DEBUG3, "%s: voq is unavailable on host <%s> hostNo <%d>", fname, h->hostName,
                          (int)h->hostNo);
        } else {
            continue;
        }
        encoded[(*n)++] = h;
    }
    return 1;
}

static int listLength(const hostNode *list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

void sendInfo(XDR *, struct sockaddr_in *, QMXHeader *hdr, hostNode *, int chfd)
{
    static const char fname[] = "sendInfo";
    clusterNode *cl = clusterOf(chfd);
    if (!cl) {
        kz_syslog(LOG_ERR, "%s: Protocol error on channel <%d>", fname, chfd);
        dropChannel(chfd);
        return;
    }
    bool hinfo = hdr->opCode == OP_HINFO_REQ;
    uint32_t mask = clusterBit(cl->clusterNo);
    hostNode *servers = myClusterPtr->hostList, *clients = hinfo ? myClusterPtr->clientList : nullptr;

    // The rows go in the version of the request they answer, and the
    // header says which.
    QMXHeader rowHdr = *hdr;
    if (rowHdr.version > QMX_VERSION)
        rowHdr.version = QMX_VERSION;
    int hosts = listLength(servers) + listLength(clients);
    int resWords = allInfo.nRes / 32 + 1;
    size_t perHost = (size_t)(hinfo ? hinfoRowMaxBytes(allInfo.numIndx, resWords) : linfoEntryBytes(allInfo.numIndx));
    size_t size = QMX_HEADER_LEN + 4 + (size_t)hosts * perHost;
    std::vector<hostNode *> encoded((size_t)hosts + 1);
    chanBuf *buf = nullptr;
    if (size > (size_t)CLUSTER_MSG_MAX + QMX_HEADER_LEN || chanAllocBuf_(&buf, (int)size) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
        return;
    }

    // The count first: the hosts the lists will carry.
    int count = 0;
    for (hostNode *list : {servers, clients})
        for (hostNode *h = list; h; h = h->next)
            count += !(((hinfo ? h->hinfoSentMask : h->linfoSentMask) & mask));
    XDR xdrs;
    xdrmem_create(&xdrs, buf->data, (u_int)size, XDR_ENCODE);
    XDR_SETPOS(&xdrs, QMX_HEADER_LEN);
    int n = 0;
    const char *failed = nullptr;
    if (!xdr_int(&xdrs, &count))
        failed = "xdr_int";
    else if (!encodeHostList(&xdrs, servers, &rowHdr, mask, encoded.data(), &n))
        failed = "server";
    else if (clients && !encodeHostList(&xdrs, clients, &rowHdr, mask, encoded.data(), &n))
        failed = "client";
    int total = (int)XDR_GETPOS(&xdrs);
    xdr_destroy(&xdrs);
    if (failed) {
        if (strcmp(failed, "xdr_int") == 0)
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_int");
        else
            kz_syslog(LOG_ERR, "%s: encodeHostList() failed on %s hosts", fname, failed);
        chanFreeBuf_(buf);
        return;
    }
    if (logclass & LC_MULTI)
        kz_syslog(LOG_DEBUG1, hinfo ? "%s: type=HINFO, To=%s, nhosts=%d, len=%d" : "%s: type=LINFO, To=%s, nhosts=%d, len=%d",
                  fname, cl->clName, count, total);

    QMXHeader reply;
    memset(&reply, 0, sizeof reply);
    initQMXHeader_(&reply);
    reply.opCode = (int16_t)(hinfo ? OP_HINFO_REPLY : OP_LINFO_REPLY);
    reply.version = rowHdr.version;
    reply.length = (uint32_t)(total - QMX_HEADER_LEN);
    xdr_packQMXHeader(buf->data, &reply);
    buf->len = total;
    if (chanEnqueue_(chfd, buf) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL, fname, "chanEnqueue_", cherrno);
        chanFreeBuf_(buf);
        return;
    }
    // Sent only once queued: a reply that failed leaves every host to be
    // sent the next time.
    for (int i = 0; i < n; i++) {
        if (hinfo)
            encoded[i]->hinfoSentMask |= mask;
        else
            encoded[i]->linfoSentMask |= mask;
    }
}

// ---------------------------------------------------------------- translation by name

static const char *peerName(char **names, int count, int i)
{
    return names && i >= 0 && i < count ? names[i] : nullptr;
}

void coerceRClusTypeModelClass(clusterNode *cl, uint32_t typeClass, uint32_t modelClass)
{
    static const char fname[] = "coerceRClusTypeModelClass";
    const shortKzInfo *peer = cl->peerShortInfo;
    bool anyType = false, anyModel = false;
    for (int n = 0; n < 32; n++) {
        if ((typeClass & (1u << n)) && n < peer->nTypes) {
            int t = validHostType(peer->hostTypes[n]);
            if (t >= 0) {
                cl->typeClass |= 1u << (t % 32);
                anyType = true;
            }
        }
        if ((modelClass & (1u << n)) && n < peer->nModels) {
            int m = validHostModel(peer->hostModels[n]);
            if (m >= 0) {
                cl->modelClass |= 1u << (m % 32);
                anyModel = true;
            }
        }
    }
    if (typeClass && !anyType)
        kz_syslog(LOG_WARNING, "%s: local cluster does not know any host type defined by remote cluster <%s>", fname,
                  cl->clName);
    if (modelClass && !anyModel)
        kz_syslog(LOG_WARNING, "%s: local cluster does not know any host model defined by remote cluster <%s>",
                  fname, cl->clName);
}

void coerceRHostTypeAndModel(clusterNode *cl, hostNode *host, const shortHInfo *row)
{
    static const char fname[] = "coerceRHostTypeAndModel";
    const shortKzInfo *peer = cl->peerShortInfo;
    if (!peer) {
        // The same shared file is assumed: its numbers, within the own tables.
        host->typeNo = (int16_t)(row->hostType >= 0 && row->hostType < shortInfo.nTypes ? row->hostType : -1);
        host->modelNo = (int16_t)(row->hostModel >= 0 && row->hostModel < allInfo.nModels ? row->hostModel : -1);
        return;
    }
    const char *type = row->hostType < peer->nTypes ? peerName((char **)peer->hostTypes, peer->nTypes, row->hostType) : nullptr;
    int t = type ? validHostType(type) : -1;
    if (t < 0 && (logclass & LC_MULTI))
        kz_syslog(LOG_DEBUG, "%s: host type <%s> of host <%s>@<%s> is unknown to the local cluster", fname,
                  type ? type : "", row->hostName, cl->clName);
    const char *model =
        row->hostModel < peer->nModels ? peerName((char **)peer->hostModels, peer->nModels, row->hostModel) : nullptr;
    int m = model ? validHostModel(model) : -1;
    if (m < 0 && (logclass & LC_MULTI))
        kz_syslog(LOG_DEBUG, "%s: host model <%s> of host <%s>@<%s> unknown to the local cluster", fname,
                  model ? model : "", row->hostName, cl->clName);
    host->typeNo = (int16_t)t;
    host->modelNo = (int16_t)m;
}

static bool bitOf(const int *words, int bit)
{
    return (words[bit / 32] >> (bit % 32)) & 1;
}

static void setBit(int *words, int bit)
{
    words[bit / 32] |= 1 << (bit % 32);
}

void coerceRHostResources(clusterNode *cl, hostNode *host, const shortHInfo *row)
{
    static const char fname[] = "coerceRHostResources";
    int localWords = allInfo.nRes / 32 + 1;
    const shortKzInfo *peer = cl->peerShortInfo;
    if (!peer) {
        // Positions of the own table: bits beyond it are no resource here.
        int words = std::min(row->nRInt, localWords);
        int bits = 0;
        for (int w = 0; w < localWords; w++)
            host->resBitMaps[w] = 0;
        for (int b = 0; b < words * 32 && b < shortInfo.nRes; b++)
            if (bitOf(row->resBitMaps, b)) {
                setBit(host->resBitMaps, b);
                bits++;
            }
        uint32_t low = shortInfo.nRes >= 32 ? 0xffffffffu : (1u << shortInfo.nRes) - 1;
        host->resClass = (uint32_t)row->resClass & low;
        host->nRes = (int16_t)bits;
        return;
    }
    host->nRes = 0;
    int limit = std::min(row->nRInt * 32, peer->nRes);
    for (int p = 0; p < limit; p++) {
        if (!bitOf(row->resBitMaps, p))
            continue;
        int r = validResource(peer->resName[p]);
        if (r < 0) {
            if (logclass & LC_MULTI)
                kz_syslog(LOG_DEBUG, "%s: resource <%s> from host <%s>@<%s> unknown to the local cluster, ignored",
                          fname, peer->resName[p], row->hostName, cl->clName);
            continue;
        }
        setBit(host->resBitMaps, r);
        host->nRes++;
    }
    // The class holds the own numbering's first 32 resources, like the
    // bit words it summarises.
    host->resClass = (uint32_t)host->resBitMaps[0];
}

// The local index of peer index i: the built-in ones by position, the
// others by name; -1 when unknown here.
static int localIndexOf(const clusterNode *cl, int i)
{
    int peerBuiltin = cl->numIndx - cl->numUserIndx;
    int ownBuiltin = allInfo.numIndx - allInfo.numUserIndx;
    if (i < peerBuiltin && i < ownBuiltin)
        return i;
    const char *name = peerName(cl->indexNames, cl->numIndx, i);
    return name ? validLoadIndex(name) : -1;
}

void coerceRHostLoadIndices(clusterNode *cl, hostNode *host, const float *values)
{
    static const char fname[] = "coerceRHostLoadIndices";
    if (!cl->indexNames) {
        copyIndices(const_cast<float *>(values), cl->numIndx, cl->numUserIndx, host);
        return;
    }
    int both = std::min(cl->numIndx - cl->numUserIndx, allInfo.numIndx - allInfo.numUserIndx);
    float factor = hostCpuFactor(host);
    for (int i = 0; i < both; i++) {
        host->rawLoad[i] = values[i];
        host->load[i] = i <= R15M ? normalizeRq(values[i], factor, host->statInfo.maxCpus) : values[i];
    }
    for (int i = both; i < allInfo.numIndx; i++)
        host->load[i] = host->rawLoad[i] = UNSET_LOAD;
    for (int j = cl->numIndx - cl->numUserIndx; j < cl->numIndx; j++) {
        int k = localIndexOf(cl, j);
        if (k < 0) {
            if (logclass & LC_MULTI)
                kz_syslog(LOG_DEBUG, "%s: user load index <%s> defined by cluster <%s> is unknown to the local cluster, ignored",
                          fname, cl->indexNames[j], cl->clName);
            continue;
        }
        host->load[k] = host->rawLoad[k] = values[j];
    }
}

void coerceRHostBusyThreshold(clusterNode *cl, hostNode *host, const float *thresholds)
{
    static const char fname[] = "coerceRHostBusyThreshold";
    if (!cl->indexNames) {
        for (int i = 0; i < cl->numIndx && i < allInfo.numIndx; i++)
            host->busyThreshold[i] = thresholds[i];
        return;
    }
    for (int i = 0; i < cl->numIndx; i++) {
        int k = localIndexOf(cl, i);
        if (k < 0) {
            if (logclass & LC_MULTI)
                kz_syslog(LOG_ERR, "%s: load index <%s> of cluster <%s> is unknown to the local cluster, ignored", fname,
                          cl->indexNames[i], cl->clName);
            continue;
        }
        host->busyThreshold[k] = thresholds[i];
    }
}

void coerceHStatusByLoadIndx(clusterNode *cl, hostNode *host, const int *words)
{
    static const char fname[] = "coerceHStatusByLoadIndx";
    int peerWords = cl->numIndx / 32 + 2;
    int localWords = allInfo.numIndx / 32 + 2;
    if (!cl->indexNames) {
        for (int w = 0; w < localWords; w++)
            host->status[w] = w < peerWords ? words[w] : 0;
        return;
    }
    host->status[0] = words[0];
    for (int w = 1; w < localWords; w++)
        host->status[w] = 0;
    // A busy bit belongs to its index, found by name like its value.
    for (int i = 0; i < cl->numIndx; i++) {
        if (!bitOf(words + 1, i))
            continue;
        int k = localIndexOf(cl, i);
        if (k < 0) {
            if (logclass & LC_MULTI)
                kz_syslog(LOG_DEBUG, "%s: load index <%s> of cluster <%s> is not defined locally, ignore its status",
                          fname, cl->indexNames[i], cl->clName);
            continue;
        }
        setBit(host->status + 1, k);
    }
}

// The decoding scratch, grown to what the cluster's counts need: values
// (at least the 11 built-in ones the 16-bit codes always give), resource
// words and status words.
static bool growScratch(const clusterNode *cl)
{
    static const char fname[] = "decodeHostList";
    size_t values = (size_t)std::max(cl->numIndx, PEER_INDICES_MIN);
    size_t resWords = (size_t)(cl->nRes / 32 + 1);
    size_t statusWords = (size_t)(cl->numIndx / 32 + 2);
    try {
        if (st->values.size() < values)
            st->values.resize(values);
        if (st->resWords.size() < resWords)
            st->resWords.resize(resWords);
        if (st->statusWords.size() < statusWords)
            st->statusWords.resize(statusWords);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, fname, "malloc", (int)(values * sizeof(float)));
        return false;
    }
    return true;
}

static bool inList(const hostNode *list, const hostNode *host)
{
    for (; list; list = list->next)
        if (list == host)
            return true;
    return false;
}

// Replaces a remote cluster's host lists: the records go, and no pointer
// of the placement state may keep one.
static void freeRemoteHosts(clusterNode *cl)
{
    if (fromHostPtr && (inList(cl->hostList, fromHostPtr) || inList(cl->clientList, fromHostPtr)))
        fromHostPtr = nullptr;
    freeHostNodes(cl->hostList, 1);
    freeHostNodes(cl->clientList, 1);
    cl->hostList = cl->clientList = nullptr;
}

static int decodeLoadEntry(XDR *xdrs, clusterNode *cl, QMXHeader *hdr)
{
    static const char fname[] = "decodeHostList";
    linfoEntry entry = {0, st->values.data(), st->statusWords.data()};
    if (!xdr_linfoEntry(xdrs, &entry, hdr, cl->numIndx)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_lvector");
        return 0;
    }
    hostNode *host = findHostbyNo(cl->hostList, entry.hostNo);
    if (!host) {
        kz_syslog(LOG_ERR, "%s: No host number <%d> for cluster <%s>", fname, entry.hostNo, cl->clName);
        return 0;
    }
    int sentStatus = entry.status[0];
    coerceHStatusByLoadIndx(cl, host, entry.status);
    if ((sentStatus & HOST_STAT_UNAVAIL) && (logclass & LC_MULTI))
        kz_syslog(LOG_DEBUG3, "%s: voq is unavailable on host <%s> hostNo <%d> from cluster <%s>", fname,
                  host->hostName, (int)host->hostNo, cl->clName);
    if (host->infoValid) {
        coerceRHostLoadIndices(cl, host, entry.load);
        return 1;
    }
    // Unavailable until its static information has come.
    if (!(sentStatus & HOST_STAT_UNAVAIL))
        reqInfo(cl, OP_HOST_INFO);
    host->status[0] = HOST_STAT_UNAVAIL;
    for (int w = 1; w < allInfo.numIndx / 32 + 2; w++)
        host->status[w] = 0;
    return 1;
}

// A new record of a remote host from its row; null after logging.
static hostNode *newRemoteHost(clusterNode *cl, const shortHInfo *row, int hostNo, bool server)
{
    static const char fname[] = "decodeHostList";
    hostNode *host = initHostNode();
    if (!host) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
        return nullptr;
    }
    host->hostNo = (int16_t)hostNo;
    host->statInfo.hostNo = (int16_t)hostNo;
    host->hostName = strdup(row->hostName);
    if (!host->hostName) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "malloc");
        freeHostNodes(host, 0);
        return nullptr;
    }
    coerceRHostTypeAndModel(cl, host, row);
    host->windows = strdup(row->windows);
    if (!host->windows) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL, fname, "putstr_", row->windows);
        freeHostNodes(host, 0);
        return nullptr;
    }
    coerceRHostBusyThreshold(cl, host, row->busyThreshold);
    host->rexPri = row->rexPriority;
    hostNode **list = server ? &cl->hostList : &cl->clientList;
    host->next = *list;
    *list = host;
    host->hostInactivityCount = (int16_t)(server ? 0 : -1);
    return host;
}

static int decodeHostRow(XDR *xdrs, clusterNode *cl, QMXHeader *hdr)
{
    static const char fname[] = "decodeHostList";
    char windows[KZ_WINDOWS_LEN];
    shortHInfo row;
    memset(&row, 0, sizeof row);
    row.windows = windows;
    row.busyThreshold = st->values.data();
    row.resBitMaps = st->resWords.data();
    row.nRInt = cl->nRes / 32 + 1;
    int numIndx = cl->numIndx;
    if (!xdr_shortHInfo(xdrs, &row, hdr, &numIndx)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_shortHInfo");
        return 0;
    }
    int hostNo = (int16_t)((unsigned)row.flags >> HINFO_HOSTNO_SHIFT);
    bool server = (row.flags & HI_FLAG_SERVER) != 0;
    // A client of both clusters is the own cluster's.
    if (!server && findHostbyList(myClusterPtr->clientList, row.hostName))
        return 1;
    hostNode *host = findHostbyNo(server ? cl->hostList : cl->clientList, hostNo);
    if (!host && !(host = newRemoteHost(cl, &row, hostNo, server)))
        return 0;
    host->statInfo.maxCpus = row.maxCpus;
    host->statInfo.maxMem = row.maxMem;
    host->statInfo.maxSwap = row.maxSwap;
    host->statInfo.maxTmp = row.maxTmp;
    host->statInfo.nDisks = row.nDisks;
    host->infoValid = row.maxCpus != 0;
    if (server && !host->infoValid && (logclass & LC_MULTI))
        kz_syslog(LOG_DEBUG3, "%s: hPtr->infoValid is FALSE for host <%s> from cluster <%s>", fname, host->hostName,
                  cl->clName);
    host->dedicatedResClass = 0;
    coerceRHostResources(cl, host, &row);
    return 1;
}

int decodeHostList(XDR *xdrs, clusterNode *cl, QMXHeader *hdr, int count)
{
    if (!growScratch(cl))
        return 0;
    bool hinfo = hdr->opCode == OP_HINFO_REPLY;
    if (hinfo) {
        // The first list after a cluster record replaces the lists.
        if (!(cl->status & CLUS_STAT_HOSTLIST))
            freeRemoteHosts(cl);
        cl->status |= CLUS_STAT_HOSTLIST;
    }
    for (int i = 0; i < count; i++)
        if (!(hinfo ? decodeHostRow(xdrs, cl, hdr) : decodeLoadEntry(xdrs, cl, hdr)))
            return 0;
    return 1;
}

void rcvInfo(XDR *xdrs, struct sockaddr_in *, QMXHeader *hdr, hostNode *, int chfd)
{
    static const char fname[] = "rcvInfo";
    clusterNode *cl = clusterOf(chfd);
    if (!cl) {
        kz_syslog(LOG_ERR, "%s: Protocol error", fname);
        dropChannel(chfd);
        return;
    }
    bool hinfo = hdr->opCode == OP_HINFO_REPLY;
    int count;
    if (!xdr_int(xdrs, &count) || count < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_int");
        dropChannel(chfd);
        return;
    }
    kz_syslog(LOG_INFO, hinfo ? "%s: type=HINFO, From=%s, nhosts=%d, len=%d" : "%s: type=LINFO, From=%s, nhosts=%d, len=%d",
              fname, cl->clName, count, (int)hdr->length);
    if (!decodeHostList(xdrs, cl, hdr, count)) {
        kz_syslog(LOG_ERR, "%s: Shutting down connection to cluster <%s>", fname, cl->clName);
        dropChannel(chfd);
        return;
    }
    time_t now = kzSys.time(nullptr);
    askState &ask = linkOf(cl).asks[hinfo ? ASK_HINFO : ASK_LINFO];
    ask = askState();
    if (hinfo) {
        cl->hinfoTime = now;
        cl->status &= ~CLUS_STAT_HINFO_PENDING;
        updClients(cl->clusterNo, UPD_HINFO);
    } else {
        cl->linfoTime = now;
        cl->status &= ~CLUS_STAT_LINFO_PENDING;
        updClients(cl->clusterNo, UPD_LINFO);
    }
}

// ---------------------------------------------------------------- stream clients

static bool infoStale(const clusterNode *cl, int code, time_t now)
{
    if (code == OP_HOST_INFO)
        return now - cl->hinfoTime > 2L * cl->cacheInterval;
    return now - cl->linfoTime > (long)cl->cacheInterval;
}

// Asks a connected cluster for what the request needs when what is here
// is stale; the clusters waited for, as bits.
static uint32_t askIfStale(clusterNode *cl, uint32_t required, int code, time_t now)
{
    if (cl == myClusterPtr || !(cl->status & required) || !(cl->status & CLUS_STAT_CONNECTED) ||
        !infoStale(cl, code, now))
        return 0;
    reqInfo(cl, code);
    return clusterBit(cl->clusterNo);
}

// The remote clusters a decision request needs fresh data of.
static uint32_t clustersToWaitFor(XDR *xdrs, QMXHeader *hdr, int code, time_t now, time_t *wait)
{
    decisionReq req;
    memset(&req, 0, sizeof req);
    if (!xdr_decisionReq(xdrs, &req, hdr)) {
        xdr_qmxfree(xdr_decisionReq, &req, hdr);
        return 0;
    }
    uint32_t pending = 0;
    *wait = 0;
    auto ask = [&](clusterNode *cl, uint32_t required) {
        uint32_t bit = askIfStale(cl, required, code, now);
        if (bit) {
            pending |= bit;
            *wait = std::max(*wait, replyTimeout(cl));
        }
    };
    for (int i = 1; i < req.numHostNames; i++) {
        clusterNode *cl = findClusterOfHost(req.hostNames[i]);
        if (!cl)
            break;
        ask(cl, CLUS_STAT_CONFIGURED);
    }
    if (req.numHostNames <= 1 && !(req.options & DECISION_OPT_LOCAL_CLUSTER))
        for (clusterNode *cl = targetClusterList; cl; cl = cl->next)
            ask(cl, CLUS_STAT_EQUIV);
    xdr_qmxfree(xdr_decisionReq, &req, hdr);
    return pending;
}

// Ends request children that have exited; their number left.
int liveRequestChildren(void)
{
    int kept = 0;
    for (int i = 0; i < st->children; i++) {
        bool alive;
        if (st->childFd[i] >= 0) {
            struct pollfd p = {st->childFd[i], POLLIN, 0};
            alive = poll(&p, 1, 0) == 0;
        } else {
            alive = kill(st->childPid[i], 0) == 0;
        }
        if (!alive) {
            if (st->childFd[i] >= 0)
                close(st->childFd[i]);
            continue;
        }
        st->childPid[kept] = st->childPid[i];
        st->childFd[kept] = st->childFd[i];
        kept++;
    }
    st->children = kept;
    return kept;
}

static void trackChild(pid_t pid)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    st->childPid[st->children] = pid;
    st->childFd[st->children] = fd;
    st->children++;
}

// In a request child: nothing of the daemon but the client's connection
// stays open, the signals are the defaults again, and the notice a
// placement sends to the master goes from a socket of its own.
static void becomeRequestChild(int chfd, int code)
{
    static const char fname[] = "clientReq";
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGXCPU, SIGXFSZ, SIGPROF, SIGPWR, SIGUSR1, SIGUSR2})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int sock = chanSock_(chfd);
    for (int i = 0; i < chanIndex; i++)
        if (i != chfd && chanSock_(i) >= 0)
            chanClose_(i);
    voqSock = voqTcpSock = -1;
    // What is not a channel: the external program's pipe, the signal
    // pipe, the descriptors of the other children.
    if (sock > 3)
        close_range(3, (unsigned)sock - 1, 0);
    close_range((unsigned)sock + 1, ~0U, 0);

    if (code == OP_PLACE) {
        voqSock = chanClientSocket_(AF_INET, SOCK_DGRAM, geteuid() == 0 ? CHAN_OPT_RESV_PORT : 0);
        if (voqSock < 0)
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_MM, fname, "chanClientSocket_");
    }
    if (io_block_(sock) < 0)
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "io_block_");
    // A client that does not read cannot hold the child for ever.
    struct timeval limit = {CLIENT_SEND_TIMEOUT, 0};
    kzSock.setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The child's work: the kept request, read again from its header, by its
// handler, with the client's address and host.
[[noreturn]] static void serveInChild(clientNode *client)
{
    static const char fname[] = "updClients";
    chanBuf *buf = client->reqBuf;
    XDR xdrs;
    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    xdrmem_create(&xdrs, buf->data, (u_int)buf->len, XDR_DECODE);
    if (!xdr_QMXHeader(&xdrs, &hdr)) {
        kz_syslog(LOG_ERR, "%s: xdr_QMXHeader() failed; pending request from %s aborted", fname,
                  sockAdd2Str_(&client->from));
        _exit(0);
    }
    const requestRow *row = requestRowOf(client->reqCode);
    if (row && row->handler)
        row->handler(&xdrs, &client->from, &hdr, client->fromHost, client->chfd);
    _exit(0);
}

// Serves a client's kept request in a child, or keeps it queued while as
// many children as allowed are alive; the daemon's copy of the
// connection is closed once a child has it.
static void serveClient(int chfd)
{
    static const char fname[] = "clientReq";
    clientNode *client = clientOf(chfd);
    if (!client || !client->reqBuf)
        return;
    int alive = liveRequestChildren();
    if (alive >= REQUEST_CHILDREN_MAX) {
        if (!client->waiting || client->pendingClusters)
            kz_syslog(LOG_INFO, "%s: %d request children alive; the request on channel <%d> waits", fname, alive,
                      chfd);
        client->waiting = 1;
        client->pendingClusters = 0;
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        becomeRequestChild(chfd, client->reqCode);
        serveInChild(client);
    }
    if (pid < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "fork");
        if (client->waiting)
            kz_syslog(LOG_ERR, "%s: Request dropped.", "updClients");
    } else {
        trackChild(pid);
    }
    dropChannel(chfd);
}

void clientReq(XDR *xdrs, QMXHeader *hdr, int chfd)
{
    clientNode *client = clientOf(chfd);
    if (!client)
        return;
    time_t now = kzSys.time(nullptr);
    client->pendingClusters = 0;
    int code = client->reqCode;
    time_t wait = 0;
    if (code == OP_PLACE || code == OP_LOAD || code == OP_HOST_INFO)
        client->pendingClusters = (int)clustersToWaitFor(xdrs, hdr, code, now, &wait);
    if (client->pendingClusters) {
        client->waiting = 1;
        client->deadline = now + wait;
        return;
    }
    serveClient(chfd);
}

void updClients(int clusterNo, int event)
{
    static const char fname[] = "updClients";
    uint32_t bit = clusterBit(clusterNo);
    for (int chfd = 0; chfd < chanIndex && chfd < VOQ_MAP_SLOTS; chfd++) {
        clientNode *client = clientMap[chfd];
        if (!client || !client->reqBuf)
            continue;
        switch (event) {
        case UPD_CONN_LOST:
            client->pendingClusters &= ~bit;
            break;
        case UPD_HINFO:
            if (client->reqCode == OP_HOST_INFO)
                client->pendingClusters &= ~bit;
            break;
        case UPD_LINFO:
            if (client->reqCode == OP_PLACE || client->reqCode == OP_LOAD)
                client->pendingClusters &= ~bit;
            break;
        default:
            kz_syslog(LOG_ERR, "%s: Internal error, unknown event <%d>", fname, event);
            break;
        }
        if (client->waiting && client->pendingClusters == 0) {
            kz_syslog(LOG_INFO, "%s: Processing pending request queued on channel <%d>", fname, chfd);
            serveClient(chfd);
        }
    }
}

// ---------------------------------------------------------------- time-outs

// A reply of 'cl' to 201 or 203 that did not come: asked once more, then
// the connection goes (and with it every client waiting for the cluster).
static void replyOverdue(clusterNode *cl, int which)
{
    static const char fname[] = "streamTimeouts";
    askState &ask = linkOf(cl).asks[which];
    const char *what = which == ASK_HINFO ? "HINFO" : "LINFO";
    if (!ask.resent) {
        kz_syslog(LOG_WARNING, "%s: No %s reply from cluster <%s> in %d seconds; asking again", fname, what,
                  cl->clName, (int)replyTimeout(cl));
        cl->status &= ~(which == ASK_HINFO ? CLUS_STAT_HINFO_PENDING : CLUS_STAT_LINFO_PENDING);
        reqInfo(cl, which == ASK_HINFO ? OP_HOST_INFO : OP_LOAD);
        linkOf(cl).asks[which].resent = true;
        return;
    }
    kz_syslog(LOG_ERR, "%s: No %s reply from cluster <%s> after asking again; shutting down connection", fname, what,
              cl->clName);
    dropChannel(cl->chan);
}

static void clusterTimeouts(time_t now)
{
    static const char fname[] = "streamTimeouts";
    for (clusterNode *cl = targetClusterList; cl; cl = cl->next) {
        if (cl == myClusterPtr || cl->chan < 0 || clusterOf(cl->chan) != cl)
            continue;
        peerLinkState &link = linkOf(cl);
        if (link.openedAt && now - link.openedAt > newChannelTimeout()) {
            kz_syslog(LOG_ERR, "%s: No cluster record from the master of cluster <%s> on channel <%d> in %d seconds",
                      fname, cl->clName, cl->chan, (int)newChannelTimeout());
            dropChannel(cl->chan);
            continue;
        }
        for (int which : {ASK_HINFO, ASK_LINFO}) {
            time_t since = link.asks[which].since;
            if (since && now - since > replyTimeout(cl) && cl->chan >= 0)
                replyOverdue(cl, which);
        }
    }
}

// A host holds CLIENT_CONNS_PER_HOST idle connections at most: the
// oldest beyond go.
static void trimIdleClients(time_t now)
{
    long age[VOQ_MAP_SLOTS];
    int slots = chanIndex < VOQ_MAP_SLOTS ? chanIndex : VOQ_MAP_SLOTS;
    for (int chfd = 0; chfd < slots; chfd++)
        age[chfd] = clientOf(chfd) && chanSock_(chfd) >= 0 ? idleAge(chfd, now) : -1;
    for (int chfd = 0; chfd < slots; chfd++) {
        if (age[chfd] < 0)
            continue;
        hostNode *host = clientOf(chfd)->fromHost;
        for (;;) {
            int idle = 0, oldest = -1;
            for (int i = 0; i < slots; i++) {
                if (age[i] < 0 || clientOf(i)->fromHost != host)
                    continue;
                idle++;
                if (oldest < 0 || age[i] > age[oldest])
                    oldest = i;
            }
            if (idle <= CLIENT_CONNS_PER_HOST)
                break;
            age[oldest] = -1;
            closeIdle("streamTimeouts", oldest, "too many idle connections from its host");
        }
    }
}

void streamTimeouts(void)
{
    static const char fname[] = "streamTimeouts";
    time_t now = kzSys.time(nullptr);
    clusterTimeouts(now);
    trimIdleClients(now);
    resumeAccepting();
    for (int chfd = 0; chfd < chanIndex && chfd < VOQ_MAP_SLOTS; chfd++) {
        if (chfd == voqSock || chfd == voqTcpSock || chanSock_(chfd) < 0)
            continue;
        clientNode *client = clientMap[chfd];
        clusterNode *cl = clusterMap[chfd];
        if (!client && !cl && !isUnregistered(chfd))
            continue;
        time_t partial = chanPartialSince_(chfd);
        long partialLimit = cl ? std::max<long>(PARTIAL_MSG_LIMIT, replyTimeout(cl)) : PARTIAL_MSG_LIMIT;
        if (partial && now - partial > partialLimit) {
            struct sockaddr_in peer = peerOf(chfd, client);
            kz_syslog(LOG_ERR, "%s: Message from %s on channel <%d> not complete in %d seconds; channel closed", fname,
                      sockAdd2Str_(&peer), chfd, (int)partialLimit);
            dropChannel(chfd);
            continue;
        }
        if (isUnregistered(chfd) && now - st->newSince[chfd] > newChannelTimeout()) {
            struct sockaddr_in peer = peerOf(chfd, nullptr);
            kz_syslog(LOG_ERR, "%s: No cluster record from %s on channel <%d> in %d seconds; channel closed", fname,
                      sockAdd2Str_(&peer), chfd, (int)newChannelTimeout());
            closeBareChannel(chfd);
            continue;
        }
        if (!client)
            continue;
        if (!client->reqBuf && !client->waiting && now - client->acceptTime > CLIENT_IDLE_LIMIT) {
            kz_syslog(LOG_WARNING, "%s: No request from client <%s> in %d seconds; channel closed", fname,
                      sockAdd2Str_(&client->from), CLIENT_IDLE_LIMIT);
            dropChannel(chfd);
            continue;
        }
        if (client->waiting && client->pendingClusters && now > client->deadline) {
            kz_syslog(LOG_WARNING, "%s: Request queued on channel <%d> served with the data at hand", fname, chfd);
            client->pendingClusters = 0;
        }
        // Ready and waiting only for a child's place.
        if (client->waiting && client->pendingClusters == 0)
            serveClient(chfd);
    }
}
