/*
 * Creates, binds, connects and accepts IPv4 stream sockets, plus sockets on reserved ports,
 * reaching the system through the replaceable table kzSock. Socket_ supplies the descriptor for
 * the creating routines, which then bind, listen or connect it and close it again if a later step
 * fails. Failures set kzerrno in those routines, while errno is kept across the clean-up close so
 * that the caller still sees the original cause. The reserved-port counter is process-wide state
 * that carries over from one CreateSock_ call to the next, with no locking here.
 */
#include "lib/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"

// Reserved-port state of CreateSock_: the next port to try, and whether
// the process was the super-user at the previous call.
static int resvPort = KZ_RESV_PORT_HIGH;
static int rootState = 0;

static int chanSockOpt = 0;

static int realPoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout)
{
    return ppoll(fds, count, timeout, nullptr);
}

// fcntl is variadic, so its address does not fit the table's fixed three-argument type; F_GETFL
// simply ignores the extra argument.
static int realFcntl(int fd, int cmd, int arg)
{
    return fcntl(fd, cmd, arg);
}

constexpr kzSockTable kzSockDefault = {
    .socket = socket,
    .bind = bind,
    .listen = listen,
    .connect = connect,
    .accept = accept4,
    .send = send,
    .sendto = sendto,
    .recv = recv,
    .recvfrom = recvfrom,
    .recvmmsg = recvmmsg,
    .read = read,
    .write = write,
    .select = select,
    .poll = realPoll,
    .getsockopt = getsockopt,
    .setsockopt = setsockopt,
    .getsockname = getsockname,
    .fcntl = realFcntl,
    .close = close,
};
// The working copy that calls go through. Its initializer is a constant, so it is filled before
// any run-time initializer can use it, and assigning kzSockDefault restores it.
kzSockTable kzSock = kzSockDefault;

// close may overwrite errno, which callers still need for the failure that led here.
static void closeKeepErrno(int fd)
{
    int saved = errno;
    kzSock.close(fd);
    errno = saved;
}

// Low descriptors are held open while the next is requested, because the kernel hands out the
// lowest free number and would return the same one again. With 0 and 2 free, the calls give 0,
// then 2, then say 5; 0 and 2 are then closed and 5 is returned.
int Socket_(int domain, int type, int protocol)
{
    // At most three descriptors can be below 3, so the fourth socket is
    // always clear of them.
    int low[4];
    int nLow = 0;
    int sock = -1;
    while (nLow < 4) {
        sock = kzSock.socket(domain, type | SOCK_CLOEXEC, protocol);
        if (sock < 0 || sock >= 3)
            break;
        low[nLow++] = sock;
        sock = -1;
    }
    for (int i = 0; i < nLow; i++)
        closeKeepErrno(low[i]);
    return sock;
}

int get_nonstd_desc_(int desc)
{
    if (desc < 0)
        return -1;
    if (desc >= 3)
        return desc;
    // F_DUPFD gives the lowest free number from 3 up in one step, so no
    // intermediate duplicates are left to close.
    int dup = kzSock.fcntl(desc, F_DUPFD, 3);
    if (dup < 0)
        return -1;
    // Closed only once the duplicate exists, so after a failure the caller still owns an open
    // 'desc'.
    kzSock.close(desc);
    return dup;
}

// 'format' must hold exactly two %s, for the function name and the error text.
static void commLog(const char *format, const char *fname, int error)
{
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, format, fname, strerror(error));
}

int CreateSock_(int type)
{
    static const char fname[] = "CreateSock_";
    bool root = geteuid() == 0;
    // Becoming super-user restarts the search at 1023; staying super-user continues below the last
    // port tried.
    if (!root) {
        rootState = 0;
    } else if (!rootState) {
        resvPort = KZ_RESV_PORT_HIGH;
        rootState = 1;
    }
    // A successful bind to 512 leaves the counter at 511 and skips the wrap inside the loop, so
    // the wrap is needed here too.
    if (resvPort < KZ_RESV_PORT_LOW)
        resvPort = KZ_RESV_PORT_HIGH;

    int sock = Socket_(AF_INET, type, 0);
    if (sock < 0) {
        commLog("%s: Socket_ failed, %s", fname, errno);
        kzerrno = KZE_SOCKET;
        return -1;
    }

    int attempt;
    // 512 attempts cover 1023 down to 512 exactly once each, wherever the search starts.
    for (attempt = 0; attempt < KZ_RESV_PORT_TRIES; attempt++) {
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // The counter moves on even when the bind succeeds, so two calls in a row start at
        // different ports, such as 1023 and 1022. Port 0 lets the kernel choose.
        addr.sin_port = root ? htons((u_short) resvPort--) : 0;
        if (Bind_(sock, (struct sockaddr *) &addr, sizeof addr) == 0)
            break;
        if (!root) {
            closeKeepErrno(sock);
            kzerrno = KZE_SOCKET;
            return -1;
        }
        // Only these two errors concern the particular address or port; any other ends the search.
        if (errno != EADDRINUSE && errno != EADDRNOTAVAIL) {
            commLog("%s: bind failed, %s", fname, errno);
            closeKeepErrno(sock);
            kzerrno = KZE_SOCKET;
            return -1;
        }
        if (resvPort < KZ_RESV_PORT_LOW)
            resvPort = KZ_RESV_PORT_HIGH;
    }
    if (attempt == KZ_RESV_PORT_TRIES) {
        commLog("%s: went through all , %s", fname, errno);
        closeKeepErrno(sock);
        kzerrno = KZE_SOCKET;
        return -1;
    }
    return sock;
}

// Without 'bindFlag' the port is ignored and the socket is returned unbound.
int TcpCreate_(int bindFlag, int port)
{
    int sock = Socket_(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    if (bindFlag) {
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons((u_short) port);
        if (Bind_(sock, (struct sockaddr *) &addr, sizeof addr) < 0) {
            closeKeepErrno(sock);
            kzerrno = KZE_SOCKET;
            return -2;
        }
        if (kzSock.listen(sock, 1024) < 0) {
            closeKeepErrno(sock);
            kzerrno = KZE_SOCKET;
            return -3;
        }
    }
    return sock;
}

// Waits for 'sock' to become writable: 1 ready, 0 time-out, -1 failure.
static int waitWritable(int sock, struct timeval *timeout)
{
    // poll also reports error and hang-up conditions that were not requested, so a refused connect
    // ends the wait with 1 as well.
    struct pollfd pfd = {sock, POLLOUT, 0};
    struct timespec ts;
    if (timeout) {
        ts.tv_sec = timeout->tv_sec;
        ts.tv_nsec = timeout->tv_usec * 1000L;
    }
    return kzSock.poll(&pfd, 1, timeout ? &ts : nullptr);
}

int TcpConnect_(const char *hostName, u_short port, struct timeval *timeout)
{
    struct hostent *hp = getHostEntryByName_(hostName);
    if (!hp || !hp->h_addr_list || !hp->h_addr_list[0]) {
        kzerrno = KZE_BAD_HOST;
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    memcpy(&addr.sin_addr, hp->h_addr_list[0], sizeof addr.sin_addr);
    addr.sin_port = port;

    int sock = Socket_(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    // Must precede connect, which would otherwise block beyond the control of 'timeout'. The
    // returned socket stays non-blocking; io_block_ undoes that.
    if (io_nonblock_(sock) < 0) {
        closeKeepErrno(sock);
        kzerrno = KZE_SYSCALL;
        return -1;
    }
    if (kzSock.connect(sock, (struct sockaddr *) &addr, sizeof addr) == 0)
        return sock;
    // An interrupted connect carries on in the background, so it is awaited like EINPROGRESS
    // rather than issued again.
    if (errno != EINPROGRESS && errno != EINTR) {
        closeKeepErrno(sock);
        kzerrno = KZE_CONNECT;
        return -1;
    }

    // An interrupted wait is tried once more; a second interruption is
    // reported as a failed wait, since the outcome is still unknown.
    int cc = waitWritable(sock, timeout);
    if (cc < 0 && errno == EINTR)
        cc = waitWritable(sock, timeout);
    if (cc <= 0) {
        closeKeepErrno(sock);
        kzerrno = cc == 0 ? KZE_TIMEOUT : KZE_SELECT;
        return -1;
    }
    // Writable also means the connect failed: the pending error tells.
    int soError = 0;
    socklen_t soLen = sizeof soError;
    // Reading SO_ERROR also clears it, so the value is kept and put into errno after the close.
    if (kzSock.getsockopt(sock, SOL_SOCKET, SO_ERROR, &soError, &soLen) < 0)
        soError = errno;
    if (soError != 0) {
        kzSock.close(sock);
        errno = soError;
        kzerrno = KZE_CONNECT;
        return -1;
    }
    return sock;
}

// A given 'addr' takes precedence over 'port'. The record and its address are allocated before the
// socket, and the labels at the end undo the steps in reverse order.
svrsock *svrsockCreate_(u_short port, int option, struct sockaddr_in *addr, int data)
{
    svrsock *svr = (svrsock *) calloc(1, sizeof *svr);
    struct sockaddr_in *local = (struct sockaddr_in *) calloc(1, sizeof *local);
    if (!svr || !local) {
        free(svr);
        free(local);
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    if (addr) {
        *local = *addr;
    } else {
        local->sin_family = AF_INET;
        local->sin_addr.s_addr = htonl(INADDR_ANY);
        local->sin_port = port;
    }

    int sock = Socket_(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        goto fail;
    if (Bind_(sock, (struct sockaddr *) local, sizeof *local) < 0
        || kzSock.listen(sock, 5) < 0)
        goto failSock;
    // The kernel picked the port during bind; reading the address back puts the real number into
    // the record.
    if (local->sin_port == 0) {
        socklen_t len = sizeof *local;
        if (kzSock.getsockname(sock, (struct sockaddr *) local, &len) < 0)
            goto failSock;
    }
    svr->sockfd = sock;
    svr->port = local->sin_port;
    // Ownership passes to the record, and svrsockDestroy_ frees it.
    svr->localAddr = local;
    svr->svrOption = option ? option : SVRSOCK_DEFAULT_OPTION;
    svr->svrData = data;
    return svr;

failSock:
    closeKeepErrno(sock);
fail:
    free(local);
    free(svr);
    kzerrno = KZE_SOCKET;
    return nullptr;
}

int svrsockAccept_(svrsock *sock, int unused)
{
    (void) unused;
    if (!sock) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    int fd;
    do {
        // Handlers installed by Signal_ do not restart system calls, so an interrupted accept is
        // repeated instead of being reported.
        fd = kzSock.accept(sock->sockfd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        kzerrno = KZE_ACCEPT;
        return -1;
    }
    return fd;
}

char *svrsockToString_(svrsock *sock)
{
    if (!sock) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    const char *host = kz_getmyhostname();
    if (!host)
        return nullptr;
    // For "node1" this gives 13 bytes, while "node1:65535" needs 12 with its NUL.
    size_t size = strlen(host) + 8;   // ':', five digits, NUL
    char *text = (char *) malloc(size);
    if (!text) {
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    snprintf(text, size, "%s:%u", host, (unsigned) ntohs((u_short) sock->port));
    return text;
}

void svrsockDestroy_(svrsock *sock)
{
    if (!sock)
        return;
    if (sock->sockfd >= 0)
        kzSock.close(sock->sockfd);
    free(sock->localAddr);
    free(sock);
}

int Bind_(int sock, const struct sockaddr *addr, socklen_t len)
{
    return kzSock.bind(sock, addr, len);
}

// The old flags are not read first, so others such as O_APPEND are dropped; io_block_ does keep
// them.
int io_nonblock_(int fd)
{
    return kzSock.fcntl(fd, F_SETFL, O_NONBLOCK);
}

int io_block_(int fd)
{
    int flags = kzSock.fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return flags;
    return kzSock.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Returning the old word lets a caller put it back later.
int setQMXChanSockOpt_(int option)
{
    int old = chanSockOpt;
    chanSockOpt = option;
    return old;
}
