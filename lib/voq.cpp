// Client side of the daemon protocol.
#include "lib/voq.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/sock.h"
#include "lib/syslog.h"

voqClientState voqClient;

// Error replies with a library number of their own; any other code c
// becomes c + KZE_REPLY_BASE.
static const struct {
    int reply;
    int error;
} replyErrors[] = {
    {REPLY_WRONG_MASTER, KZE_MASTER_UNKNOWN},
    {REPLY_MASTER_UNKNOWN, KZE_MASTER_UNKNOWN},
    {REPLY_BAD_RESREQ, KZE_BAD_RESREQ},
    {REPLY_NOT_ENOUGH_HOSTS, KZE_NOT_ENOUGH_HOSTS},
    {REPLY_NO_ELIGIBLE_HOST, KZE_NO_ELIGIBLE_HOST},
    {REPLY_BAD_ARGUMENT, KZE_BAD_ARGUMENT},
    {REPLY_BAD_OPCODE, KZE_SERVER_PROTOCOL},
    {REPLY_DENIED, KZE_OP_DENIED},
    {REPLY_IGNORED, KZE_OP_IGNORED},
    {REPLY_UNKNOWN_HOST, KZE_UNKNOWN_HOST},
    {REPLY_UNKNOWN_MODEL, KZE_UNKNOWN_MODEL},
    {REPLY_ALREADY_LOCKED, KZE_ALREADY_LOCKED},
    {REPLY_NOT_LOCKED, KZE_NOT_LOCKED},
    {REPLY_BAD_SERVICE, KZE_BAD_SERVICE},
    {REPLY_FOREIGN_HOST, KZE_FOREIGN_HOST},
    {REPLY_UNKNOWN_RESOURCE, KZE_UNKNOWN_RESOURCE},
    {REPLY_UNKNOWN_RESOURCE_VALUE, KZE_UNKNOWN_RESOURCE_VALUE},
    {REPLY_NO_MEMORY, KZE_SERVER_NO_MEMORY},
    {REPLY_BAD_INDEX_LIST, KZE_BAD_INDEX_LIST},
    {REPLY_BAD_RESOURCE_NAME, KZE_BAD_RESOURCE_NAME},
    {REPLY_NO_SHARED_RESOURCES, KZE_NO_SHARED_RESOURCES},
};

int err_return_(int replyCode)
{
    kzerrno = replyCode + KZE_REPLY_BASE;
    for (const auto &row : replyErrors)
        if (row.reply == replyCode)
            kzerrno = row.error;
    return replyCode;
}

// ---------------------------------------------------------------- set-up

static long long nowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static struct sockaddr_in daemonAddr(in_addr_t addr)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = voqClient.daemonPort;
    return sa;
}

void closeVoqChan_(int *chan)
{
    if (*chan < 0)
        return;
    int savedKzerrno = kzerrno, savedErrno = errno;
    chanClose_(*chan);
    *chan = -1;
    kzerrno = savedKzerrno;
    errno = savedErrno;
}

// The daemon's port in host order, or -1 with kzerrno 26.  A port
// setting must be a number from 1 to 65535 as a whole: cutting it to its
// low 16 bits would send 70000 to port 4464.
static int voqPort(void)
{
    const char *setting = genParams_[GP_QMX_VOQ_PORT].value;
    if (setting) {
        char *end = nullptr;
        long port = strtol(setting, &end, 10);
        if (end == setting || *end != '\0' || port < 1 || port > 65535) {
            kzerrno = KZE_NO_SERVICE;
            return -1;
        }
        return (int) port;
    }
    if (genParams_[GP_QMX_VOQ_DEBUG].value)
        return VOQ_DEBUG_PORT;
    struct servent *service = getservbyname("voq", "udp");
    if (!service) {
        kzerrno = KZE_NO_SERVICE;
        return -1;
    }
    return ntohs((u_short) service->s_port);
}

// A seed no other host can know: the kernel's random bytes, else what
// this process has of its own.
static unsigned int refSeed(void)
{
    unsigned int seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == (ssize_t) sizeof seed)
        return seed;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (unsigned int) (ts.tv_nsec ^ (ts.tv_sec << 10) ^ (getpid() << 16));
}

int initVoqSock_(void)
{
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    int port = voqPort();
    if (port < 0)
        return -1;
    voqClient.daemonPort = htons((u_short) port);
    for (int slot = 0; slot < VOQ_SLOTS; slot++)
        closeVoqChan_(&voqClient.voqchans_[slot]);
    for (int slot = VOQ_SLOT_LOCAL; slot <= VOQ_SLOT_PROBE; slot++)
        voqClient.sockIds_[slot] = daemonAddr(htonl(INADDR_LOOPBACK));
    memset(&voqClient.sockIds_[VOQ_SLOT_TCP], 0, sizeof voqClient.sockIds_[VOQ_SLOT_TCP]);
    voqClient.sockIds_[VOQ_SLOT_TCP].sin_family = AF_INET;
    if (!voqClient.refSeeded) {
        seedRefNum_(refSeed());
        voqClient.refSeeded = true;
    }
    return 0;
}

// A time-out setting in seconds: atoi's reading, the default below 1.
static int timeoutSetting(const char *value, int fallback)
{
    if (!value)
        return fallback;
    long seconds = strtol(value, nullptr, 10);
    if (seconds < 1)
        return fallback;
    return seconds > VOQ_TIMEOUT_MAX ? VOQ_TIMEOUT_MAX : (int) seconds;
}

void setMasterSlots_(const masterInfo *info)
{
    if (info->addr != voqClient.sockIds_[VOQ_SLOT_MASTER].sin_addr.s_addr) {
        closeVoqChan_(&voqClient.voqchans_[VOQ_SLOT_MASTER]);
        closeVoqChan_(&voqClient.voqchans_[VOQ_SLOT_TCP]);
    }
    voqClient.sockIds_[VOQ_SLOT_MASTER].sin_addr.s_addr = info->addr;
    voqClient.sockIds_[VOQ_SLOT_TCP].sin_addr.s_addr = info->addr;
    voqClient.sockIds_[VOQ_SLOT_TCP].sin_port = info->portno;
    voqClient.masterknown_ = 1;
}

// Decodes a wrong-master body into masterInfo_, which keeps its old value
// when the body does not decode.
static bool decodeMasterInfo(char *body, int length, QMXHeader *hdr)
{
    masterInfo info;
    memset(&info, 0, sizeof info);
    XDR xdrs;
    xdrmem_create(&xdrs, body, (u_int) std::max(length, 0), XDR_DECODE);
    bool ok = xdr_masterInfo(&xdrs, &info, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        kzerrno = KZE_XDR_FAILED;
        return false;
    }
    voqClient.masterInfo_ = info;
    return true;
}

// ---------------------------------------------------------------- datagrams

int openVoqUdpChan(struct sockaddr_in *address)
{
    int chan = chanClientSocket_(AF_INET, SOCK_DGRAM, geteuid() == 0 ? CHAN_OPT_RESV_PORT : 0);
    if (chan < 0)
        return -1;
    if (address && chanConnect_(chan, address, 0) < 0) {
        closeVoqChan_(&chan);
        return -1;
    }
    return chan;
}

int rcvVoqReply(int chan, char *buffer, int size, struct sockaddr_in *from, int waitMs)
{
    // chanRcvDgram_ reads a wait of 0 as no limit; a wait that is used up
    // only takes what is already there.
    return chanRcvDgram_(chan, buffer, size, from, waitMs > 0 ? waitMs : -1);
}

// Where a datagram call is aimed: a slot, or a host named for this call.
#define VOQ_SLOT_NAMED (-1)
#define RECV_TIMED_OUT (-2)

// One datagram call and what it may still do.
struct udpCall {
    char *reqBuf;
    int len;
    const QMXHeader *reqHdr;
    char *replyBuf;
    const char *host;
    int options;
    int slot;
    bool retried = false;
    int hops = 0;
    // CALL_NAMED_HOST: the host's address and a channel of this call only,
    // so that the local slot stays aimed at the local daemon.
    struct sockaddr_in namedAddr = {};
    int namedChan = -1;
    // Slot 2 answers only from the addresses this call sent to: any host
    // that guessed the request could otherwise name the master.
    std::vector<in_addr_t> sentTo;
    // The servers still to probe, in order.
    std::vector<in_addr_t> toProbe;
    size_t nextProbe = 0;
};

static struct sockaddr_in *slotAddr(udpCall *c)
{
    return c->slot == VOQ_SLOT_NAMED ? &c->namedAddr : &voqClient.sockIds_[c->slot];
}

static int *slotChan(udpCall *c)
{
    return c->slot == VOQ_SLOT_NAMED ? &c->namedChan : &voqClient.voqchans_[c->slot];
}

static bool slotConnected(const udpCall *c)
{
    return c->slot != VOQ_SLOT_PROBE;
}

// Sends the request to 'dest' on the slot's channel, opening it first.  A
// connected channel whose send fails is closed; when the failure was
// connection refused (left by an earlier datagram to a daemon that was
// not running) a fresh channel sends once more.
static int sendRequest(udpCall *c, struct sockaddr_in *dest)
{
    int *chan = slotChan(c);
    bool connected = slotConnected(c);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (*chan < 0 && (*chan = openVoqUdpChan(connected ? slotAddr(c) : nullptr)) < 0)
            return -1;
        if (chanSendDgram_(*chan, c->reqBuf, c->len, dest) == 0) {
            if (!connected)
                c->sentTo.push_back(dest->sin_addr.s_addr);
            return 0;
        }
        if (!connected)
            return -1;
        int error = errno;
        closeVoqChan_(chan);
        if (error != ECONNREFUSED)
            return -1;
    }
    return -1;
}

static void addServer(std::vector<in_addr_t> &list, const char *name)
{
    in_addr_t *addr = getHostFirstAddr_(name);
    if (addr && std::find(list.begin(), list.end(), *addr) == list.end())
        list.push_back(*addr);
}

// Sends the request to the own host's daemon and makes the list of the
// configured servers to ask after it.  0, or -1.
static int startProbe(udpCall *c)
{
    c->slot = VOQ_SLOT_PROBE;
    c->toProbe.clear();
    if (const char *me = kz_getmyhostname())
        addServer(c->toProbe, me);
    const char *servers = genParams_[GP_QMX_SERVER_HOSTS].value;
    for (const char *p = servers; p && *p;) {
        p += strspn(p, " \t");
        size_t n = strcspn(p, " \t");
        if (n > 0)
            addServer(c->toProbe, std::string(p, n).c_str());
        p += n;
    }
    c->retried = true;
    if (c->toProbe.empty())
        return 0;
    struct sockaddr_in *dest = &voqClient.sockIds_[VOQ_SLOT_PROBE];
    *dest = daemonAddr(c->toProbe[0]);
    c->nextProbe = 1;
    return sendRequest(c, dest);
}

static bool probing(const udpCall *c)
{
    return c->slot == VOQ_SLOT_PROBE && c->nextProbe < c->toProbe.size();
}

static int probeNext(udpCall *c)
{
    struct sockaddr_in *dest = &voqClient.sockIds_[VOQ_SLOT_PROBE];
    *dest = daemonAddr(c->toProbe[c->nextProbe++]);
    return sendRequest(c, dest);
}

// Waits for this call's reply until *deadline (milliseconds of the
// monotonic clock).  While servers remain to probe, the wait is cut into
// slices and the next server is asked after each empty one; each such
// send gives the wait a new deadline, nothing else does.  Datagrams from
// addresses this call did not send to (slot 2) and late replies to
// earlier requests are dropped.  The reply's length, RECV_TIMED_OUT, or
// -1.
static int receiveReply(udpCall *c, long long *deadline)
{
    for (;;) {
        long long left = *deadline - nowMs();
        bool more = probing(c);
        int wait = (int) std::max(0LL, std::min(left, more ? (long long) VOQ_PROBE_INTERVAL_MS : left));
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        int *chan = slotChan(c);
        int cc = rcvVoqReply(*chan, c->replyBuf, VOQ_DGRAM_REPLY_MAX, &from, wait);
        if (cc < 0 && kzerrno == KZE_TIMEOUT) {
            if (more) {
                if (probeNext(c) < 0)
                    return -1;
                *deadline = nowMs() + (long long) voqClient.conntimeout_ * 1000;
                continue;
            }
            if (nowMs() < *deadline)
                continue;
            if (slotConnected(c))
                closeVoqChan_(chan);
            return RECV_TIMED_OUT;
        }
        if (cc < 0) {
            bool refused = kzerrno == KZE_SERVER_DOWN;
            if (slotConnected(c))
                closeVoqChan_(chan);
            if (!refused || c->host)
                return -1;
            // Nobody at the daemon's port.  The master's slot falls back to
            // the local daemon at once; the local daemon may be restarting,
            // and gets the rest of the wait before it is asked again.
            if (c->slot == VOQ_SLOT_LOCAL && (left = *deadline - nowMs()) > 0)
                kzSys.millisleep((int) left);
            return RECV_TIMED_OUT;
        }
        if (!slotConnected(c) &&
            std::find(c->sentTo.begin(), c->sentTo.end(), from.sin_addr.s_addr) == c->sentTo.end())
            continue;
        QMXHeader hdr;
        XDR xdrs;
        xdrmem_create(&xdrs, c->replyBuf, (u_int) cc, XDR_DECODE);
        bool decoded = xdr_QMXHeader(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        if (!decoded) {
            kzerrno = KZE_XDR_FAILED;
            return -1;
        }
        if (hdr.refCode != c->reqHdr->refCode)
            continue;
        return cc;
    }
}

// A wrong-master reply of 'length' bytes: aims the master's slot at the
// master it names and returns 0 to send there, or -1.
static int followMaster(udpCall *c, int length, QMXHeader *hdr)
{
    if (!decodeMasterInfo(c->replyBuf + QMX_HEADER_LEN, length - QMX_HEADER_LEN, hdr))
        return -1;
    in_addr_t named = voqClient.masterInfo_.addr;
    in_addr_t current = voqClient.sockIds_[VOQ_SLOT_MASTER].sin_addr.s_addr;
    if (named != 0 && (named != current || voqClient.voqchans_[VOQ_SLOT_MASTER] < 0)) {
        if (c->hops == VOQ_MASTER_HOPS) {
            kzerrno = KZE_MASTER_UNKNOWN;
            return -1;
        }
        c->hops++;
        // Both channels go: the master's datagram channel is connected to
        // the old address.
        closeVoqChan_(&voqClient.voqchans_[VOQ_SLOT_MASTER]);
        closeVoqChan_(&voqClient.voqchans_[VOQ_SLOT_TCP]);
        setMasterSlots_(&voqClient.masterInfo_);
        return 0;
    }
    kzerrno = named == current ? KZE_TIMEOUT : KZE_MASTER_UNKNOWN;
    return -1;
}

static int udpExchange(udpCall *c)
{
    bool serverHosts = genParams_[GP_QMX_SERVER_HOSTS].value != nullptr;
    bool needSend = true;
    long long deadline = 0;

    if ((c->options & CALL_LOCAL) && !serverHosts) {
        c->slot = VOQ_SLOT_LOCAL;
    } else if (c->host) {
        struct hostent *hp = getHostEntryByName_(c->host);
        if (!hp)
            return -1;
        in_addr_t addr;
        memcpy(&addr, hp->h_addr_list[0], sizeof addr);
        if (c->options & CALL_NAMED_HOST) {
            c->slot = VOQ_SLOT_NAMED;
            c->namedAddr = daemonAddr(addr);
        } else {
            c->slot = VOQ_SLOT_PROBE;
            voqClient.sockIds_[VOQ_SLOT_PROBE] = daemonAddr(addr);
        }
    } else if (voqClient.voqchans_[VOQ_SLOT_MASTER] >= 0 || !serverHosts) {
        c->slot = VOQ_SLOT_MASTER;
    } else {
        if (startProbe(c) < 0)
            return -1;
        if (c->options & CALL_NO_REPLY)
            return 0;
        if (c->toProbe.empty())
            c->slot = VOQ_SLOT_LOCAL;
        needSend = c->toProbe.empty();
        deadline = nowMs() + (long long) voqClient.conntimeout_ * 1000;
    }

    for (;;) {
        if (needSend) {
            if (sendRequest(c, slotAddr(c)) < 0)
                return -1;
            if (c->options & CALL_NO_REPLY)
                return 0;
            deadline = nowMs() + (long long) voqClient.conntimeout_ * 1000;
            needSend = false;
        }
        int cc = receiveReply(c, &deadline);
        if (cc == RECV_TIMED_OUT) {
            if (c->host) {
                kzerrno = KZE_TIMEOUT;
                return -1;
            }
            if (c->slot != VOQ_SLOT_LOCAL) {
                c->slot = VOQ_SLOT_LOCAL;
            } else if (!c->retried) {
                c->retried = true;
            } else {
                kzerrno = KZE_SERVER_DOWN;
                return -1;
            }
            needSend = true;
            continue;
        }
        if (cc < 0)
            return -1;
        QMXHeader hdr;
        XDR xdrs;
        xdrmem_create(&xdrs, c->replyBuf, (u_int) cc, XDR_DECODE);
        xdr_QMXHeader(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        if (hdr.opCode == REPLY_MASTER_UNKNOWN) {
            kzerrno = KZE_MASTER_UNKNOWN;
            return -1;
        }
        if (hdr.opCode != REPLY_WRONG_MASTER)
            return cc;
        if (followMaster(c, cc, &hdr) < 0)
            return -1;
        c->slot = VOQ_SLOT_MASTER;
        needSend = true;
    }
}

int callVoqUdp_(char *requestBuffer, char *replyBuffer, int length, QMXHeader *requestHeader,
                const char *host, int options)
{
    udpCall call;
    call.reqBuf = requestBuffer;
    call.len = length;
    call.reqHdr = requestHeader;
    call.replyBuf = replyBuffer;
    call.host = host;
    call.options = options;
    call.slot = VOQ_SLOT_LOCAL;
    int cc;
    // The call's address lists grow as it goes; running out of memory
    // there fails the call, and no exception reaches a C caller.
    try {
        cc = udpExchange(&call);
    } catch (const std::bad_alloc &) {
        kzerrno = KZE_NO_MEMORY;
        cc = -1;
    }
    closeVoqChan_(&call.namedChan);
    return cc;
}

// ---------------------------------------------------------------- streams

// Waits until 'sock' is writable or the deadline passes: poll's result.
static int waitWritable(int sock, long long deadline)
{
    struct pollfd pfd = {sock, POLLOUT, 0};
    for (;;) {
        long long left = std::max(0LL, deadline - nowMs());
        struct timespec ts = {(time_t) (left / 1000), (long) (left % 1000) * 1000000L};
        pfd.revents = 0;
        int cc = kzSock.poll(&pfd, 1, &ts);
        if (cc < 0 && errno == EINTR)
            continue;
        return cc;
    }
}

// Connects 'sock' within the connect time-out.  A library must not take
// SIGALRM from the program that links it, so the connect is made
// non-blocking and waited for with poll.  0, or -1 with kzerrno and the
// connect's error in errno.
static int connectWithin(int sock, const struct sockaddr_in *peer)
{
    if (io_nonblock_(sock) < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    if (kzSock.connect(sock, (const struct sockaddr *) peer, sizeof *peer) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            kzerrno = KZE_CONNECT;
            return -1;
        }
        int cc = waitWritable(sock, nowMs() + (long long) voqClient.conntimeout_ * 1000);
        if (cc <= 0) {
            if (cc == 0)
                errno = ETIMEDOUT;
            kzerrno = cc == 0 ? KZE_TIMEOUT : KZE_SELECT;
            return -1;
        }
        int soError = 0;
        socklen_t soLen = sizeof soError;
        if (kzSock.getsockopt(sock, SOL_SOCKET, SO_ERROR, &soError, &soLen) < 0) {
            kzerrno = KZE_SOCKET;
            return -1;
        }
        if (soError) {
            errno = soError;
            kzerrno = KZE_CONNECT;
            return -1;
        }
    }
    if (io_block_(sock) < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    // chanRpc_ bounds only the wait for the reply's first byte; a peer that
    // stops part way must not hold a read or write for ever.
    struct timeval limit = {voqClient.recvtimeout_, 0};
    if (kzSock.setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
        kzSock.setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    return 0;
}

// An unbuffered stream channel connected to slot 3, or -1 with kzerrno
// and the connect's error in errno.  The master takes a client's stream
// from any port of a host of its cluster, and each call makes a new
// connection: a reserved port would be held for a minute after each, so
// a super-user's client would run out of them after some 500 calls.
static int openStream(void)
{
    int sock = Socket_(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    if (connectWithin(sock, &voqClient.sockIds_[VOQ_SLOT_TCP]) < 0) {
        int error = errno;
        kzSock.close(sock);
        errno = error;
        return -1;
    }
    return chanOpenSock_(sock, CHAN_OPT_UNBUFFERED);
}

static void forgetStreamAddr(void)
{
    voqClient.sockIds_[VOQ_SLOT_TCP].sin_addr.s_addr = 0;
    voqClient.sockIds_[VOQ_SLOT_TCP].sin_port = 0;
}

int callVoqTcp_(char *requestBuffer, chanBuf *reply, int length, QMXHeader *replyHeader, int options)
{
    static const char fname[] = "callVoqTcp_";
    int *stream = &voqClient.voqchans_[VOQ_SLOT_TCP];
    bool retried = false;

    if (logclass & (LC_TRACE | LC_COMM))
        kz_syslog(LOG_DEBUG2, "%s: Entering...req_size=%d", fname, length);
    if (voqClient.sockIds_[VOQ_SLOT_TCP].sin_addr.s_addr == 0 && !kz_getmastername())
        return -1;

    for (;;) {
        if (*stream < 0 && (*stream = openStream()) < 0) {
            int error = errno;
            kz_syslog(LOG_DEBUG, "%s: failed in connecting to voqChans_[TCP]=<%d> <%s>", fname,
                      *stream, sockAdd2Str_(&voqClient.sockIds_[VOQ_SLOT_TCP]));
            if (error == ECONNREFUSED)
                kzerrno = KZE_SERVER_DOWN;
            if ((error == ECONNREFUSED || error == ENETUNREACH) && !retried) {
                int savedKzerrno = kzerrno;
                if (kz_getmastername()) {
                    retried = true;
                    continue;
                }
                kzerrno = savedKzerrno;
            }
            forgetStreamAddr();
            return -1;
        }

        chanBuf request;
        memset(&request, 0, sizeof request);
        request.data = requestBuffer;
        request.len = length;
        memset(reply, 0, sizeof *reply);
        if (chanRpc_(*stream, &request, reply, replyHeader, voqClient.recvtimeout_ * 1000) < 0) {
            closeVoqChan_(stream);
            return -1;
        }

        if (replyHeader->opCode == REPLY_WRONG_MASTER) {
            bool decoded = decodeMasterInfo(reply->data, std::min(reply->len, VOQ_WRONG_MASTER_MAX),
                                            replyHeader);
            free(reply->data);
            reply->data = nullptr;
            closeVoqChan_(stream);
            if (!decoded)
                return -1;
            in_addr_t named = voqClient.masterInfo_.addr;
            in_addr_t current = voqClient.sockIds_[VOQ_SLOT_MASTER].sin_addr.s_addr;
            if (named != 0 && named != current) {
                setMasterSlots_(&voqClient.masterInfo_);
                if (!retried) {
                    retried = true;
                    continue;
                }
                kzerrno = KZE_SERVER_DOWN;
                return -1;
            }
            kzerrno = named == current ? KZE_TIMEOUT : KZE_MASTER_UNKNOWN;
            return -1;
        }
        if (replyHeader->opCode == REPLY_MASTER_UNKNOWN) {
            free(reply->data);
            reply->data = nullptr;
            closeVoqChan_(stream);
            kzerrno = KZE_MASTER_UNKNOWN;
            return -1;
        }
        if (!(options & CALL_KEEP_OPEN))
            closeVoqChan_(stream);
        return 0;
    }
}

// ---------------------------------------------------------------- the call

int callVoq_(int opCode, void *request, xdrFunc requestEncoder, void *reply, xdrFunc replyDecoder,
             const char *host, int options, QMXHeader *replyHeader)
{
    if (!voqClient.initialised) {
        if (initVoqSock_() < 0)
            return -1;
        voqClient.conntimeout_ =
            timeoutSetting(genParams_[GP_QMX_API_CONNTIMEOUT].value, VOQ_CONNTIMEOUT_DEFAULT);
        voqClient.recvtimeout_ =
            timeoutSetting(genParams_[GP_QMX_API_RECVTIMEOUT].value, VOQ_RECVTIMEOUT_DEFAULT);
        voqClient.initialised = true;
    }

    QMXHeader reqHdr;
    memset(&reqHdr, 0, sizeof reqHdr);
    initQMXHeader_(&reqHdr);
    reqHdr.opCode = (int16_t) opCode;
    reqHdr.refCode = (uint16_t) getRefNum_();

    // A buffer of this call's own: the stream path may ask for the
    // master's name, a call of its own, while this request waits.
    char *reqBuf = static_cast<char *>(malloc(VOQ_REQUEST_BUF));
    char *dgram = (options & CALL_TCP) ? nullptr : static_cast<char *>(malloc(VOQ_DGRAM_REPLY_MAX));
    if (!reqBuf || (!(options & CALL_TCP) && !dgram)) {
        free(reqBuf);
        free(dgram);
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, reqBuf, VOQ_REQUEST_BUF, XDR_ENCODE);
    bool encoded = xdr_encodeMsg(&xdrs, request, &reqHdr, request ? requestEncoder : nullptr, 0, nullptr);
    int length = (int) XDR_GETPOS(&xdrs);
    xdr_destroy(&xdrs);

    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    char *body = nullptr;
    int bodyLen = 0;
    chanBuf stream;
    memset(&stream, 0, sizeof stream);
    int rc = 0;
    if (!encoded) {
        kzerrno = KZE_XDR_FAILED;
        rc = -1;
    } else if (!(options & CALL_TCP)) {
        int cc = callVoqUdp_(reqBuf, dgram, length, &reqHdr, host, options);
        if (cc < 0 || (options & CALL_NO_REPLY)) {
            rc = cc < 0 ? -1 : 0;
        } else {
            xdrmem_create(&xdrs, dgram, (u_int) cc, XDR_DECODE);
            xdr_QMXHeader(&xdrs, &hdr);
            xdr_destroy(&xdrs);
            // A datagram's length word is not read: several replies carry 0.
            body = dgram + QMX_HEADER_LEN;
            bodyLen = cc - QMX_HEADER_LEN;
        }
    } else if (callVoqTcp_(reqBuf, &stream, length, &hdr, options) < 0) {
        rc = -1;
    } else {
        body = stream.data;
        bodyLen = stream.len;
    }
    free(reqBuf);
    if (rc < 0 || (options & CALL_NO_REPLY)) {
        free(stream.data);
        free(dgram);
        return rc;
    }
    voqClient.qmx_voq_version = hdr.version;

    if (hdr.opCode == REPLY_OK) {
        if (reply && replyDecoder) {
            // Over exactly the reply's bytes: a decoder that wants more fails.
            xdrmem_create(&xdrs, body, (u_int) std::max(bodyLen, 0), XDR_DECODE);
            if (!replyDecoder(&xdrs, reply, &hdr)) {
                kzerrno = KZE_XDR_FAILED;
                rc = -1;
            }
            xdr_destroy(&xdrs);
        }
        if (rc == 0 && replyHeader)
            *replyHeader = hdr;
    } else {
        err_return_(hdr.opCode);
        rc = -1;
    }
    free(stream.data);
    free(dgram);
    return rc;
}

void kzResetVoqClient(void)
{
    for (int slot = 0; slot < VOQ_SLOTS; slot++)
        closeVoqChan_(&voqClient.voqchans_[slot]);
    voqClient = voqClientState{};
}
