/*
 * Keeps a table of sockets addressed by small channel numbers, and moves data over them as
 * datagrams, as direct reads and writes, or as length-framed messages pumped by a select loop.
 * Opening a channel finds a free row, gives it a socket and sets its type and state; closing frees
 * its queues and makes the row reusable. For a buffered stream, chanEnqueue_ and chanDequeue_
 * touch just the queues, while chanSelect_ does the socket I/O and reports by channel number
 * instead of descriptor. The table is static state with no locking here, and growing it can move
 * it, so a row pointer must not be kept across the opening of another channel.
 */
#include "lib/channel.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "lib/rdwr.h"
#include "lib/sock.h"
#include "lib/syslog.h"
#include "lib/xdr.h"

// One past the highest row handed out since the table was made. Closing a channel does not lower
// it: freed rows below it are found again by their handle of -1.
int chanIndex = 0;
// Holds the reason of the latest failure that set it. Success does not clear it, and several
// failures here set kzerrno alone, so it says nothing unless the failing path is one that sets it.
int cherrno = 0;

// Between calls chanIndex <= chanAllocSize <= chanMaxSize holds, and the rows up to chanAllocSize
// are initialised even if they were not handed out yet.
static chanEntry *channels = nullptr;
static int chanMaxSize = 0;
static int chanGrowSize = 0;
static int chanAllocSize = 0;

// chanClientSocket_'s reserved ports, apart from CreateSock_'s.
static int chanResvPort = KZ_RESV_PORT_HIGH;

// Overwrites the handle and the queue pointers without releasing them, so the socket must be
// closed and the queues freed beforehand. The handle of -1 is what allocChannel looks for.
static void resetRow(chanEntry *ch)
{
    ch->handle = -1;
    ch->type = CHAN_DGRAM;
    ch->state = CH_FREE;
    ch->error = 0;
    ch->sendQ = nullptr;
    ch->recvQ = nullptr;
    ch->paused = 0;
    // Back to the general cap, so that a lower one set by chanSetMsgMax_ does not pass to the next
    // user of the row.
    ch->msgMax = KZ_MSG_MAX_LEN;
    ch->partialSince = 0;
}

// Lets an error path close its socket and still leave the errno of the call that failed for the
// caller to read.
static void closeKeepErrno(int fd)
{
    int saved = errno;
    kzSock.close(fd);
    errno = saved;
}

// The channel for a number, or null outside the table.
static chanEntry *rowOf(int chfd)
{
    // The bound is the allocated size, not chanIndex, so a number not yet handed out yields a free
    // row. That is why callers test the handle as well as the pointer.
    if (chfd < 0 || chfd >= chanAllocSize || !channels)
        return nullptr;
    return &channels[chfd];
}

// A stream from chanOpen_ has no queues until its connect ends, and one from chanConnect_ has none
// until chanSetMode_ makes it non-blocking.
static bool isBuffered(const chanEntry *ch)
{
    return ch->type == CHAN_STREAM && ch->sendQ && ch->recvQ;
}

// Sizes the table from the limit on open files; a second call keeps the existing table and returns
// 0. With a limit of 256 it starts with 25 rows and may grow to 256; with 1024 it starts with 1024
// / 100 = 10 rows.
int chanInit_(void)
{
    if (channels)
        return 0;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit <= 0)
        limit = 32;
    int grow = (int) (limit <= 1000 ? limit / 10 : limit / 100);
    // select() cannot wait on a descriptor at or above FD_SETSIZE, and
    // every row in use holds a distinct descriptor below it.
    int max = limit < FD_SETSIZE ? (int) limit : FD_SETSIZE;
    // A limit below 10 divides to 0, and a table growing by 0 rows could hold no channel.
    if (grow < 1)
        grow = 1;
    // A very high limit gives a step above the maximum: 1048576 / 100 is 10485 rows, more than an
    // FD_SETSIZE of 1024 allows.
    if (grow > max)
        grow = max;
    chanEntry *table = (chanEntry *) calloc((size_t) grow, sizeof *table);
    if (!table) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    for (int i = 0; i < grow; i++)
        resetRow(&table[i]);
    channels = table;
    chanMaxSize = max;
    chanGrowSize = grow;
    chanAllocSize = grow;
    chanIndex = 0;
    return 0;
}

// Adds rows when each allocated one has been handed out, and otherwise reports success without
// doing anything. The last step is clipped: 1020 rows plus 10 becomes 1024 when that is the
// maximum, and the call after that fails.
int growChannels(void)
{
    if (chanAllocSize != chanIndex)
        return 0;
    int newSize = chanAllocSize + chanGrowSize;
    if (newSize > chanMaxSize)
        newSize = chanMaxSize;
    if (newSize <= chanAllocSize)
        return -1;
    // The result goes into a separate pointer because a failed realloc leaves the old table valid,
    // and the open channels still live in it.
    chanEntry *table = (chanEntry *) realloc(channels, (size_t) newSize * sizeof *table);
    if (!table)
        return -1;
    // realloc does not initialise the added memory, and a stray handle value there would pass for
    // an open socket.
    for (int i = chanAllocSize; i < newSize; i++)
        resetRow(&table[i]);
    channels = table;
    chanAllocSize = newSize;
    return 0;
}

// Returns the lowest free row, or a new one at the end. The row is not reserved: until a handle is
// stored in it, a second call can return the same number. For the same reason a caller that fails
// before storing one has no socket or queue to release.
int allocChannel(void)
{
    // Library users that never ran the environment initialiser still get
    // a table.
    if (!channels && chanInit_() < 0)
        return -1;
    for (int i = 0; i < chanIndex; i++) {
        if (channels[i].handle == -1) {
            resetRow(&channels[i]);
            return i;
        }
    }
    if (chanIndex >= chanMaxSize)
        return -1;
    if (chanAllocSize == chanIndex && growChannels() < 0)
        return -1;
    resetRow(&channels[chanIndex]);
    return chanIndex++;
}

// Gives row 'chfd' the socket, unless select() could not wait on it: then
// the socket is closed and the row stays free.
static int adoptSocket(int chfd, int sock)
{
    if (sock >= FD_SETSIZE) {
        kzSock.close(sock);
        resetRow(&channels[chfd]);
        kzerrno = KZE_NO_CHANNELS;
        return -1;
    }
    channels[chfd].handle = sock;
    return 0;
}

// Frees the messages still queued and the sentinel itself. The ring ends where it comes back to
// the sentinel, and next is read before the node that holds it is freed.
static void freeQueue(chanBuf *sentinel)
{
    if (!sentinel)
        return;
    chanBuf *buf = sentinel->next;
    while (buf != sentinel) {
        chanBuf *next = buf->next;
        free(buf->data);
        free(buf);
        buf = next;
    }
    free(sentinel);
}

// Creates just the queues that are missing, so a channel that is already buffered keeps its
// messages. When one of the two allocations fails, the other queue stays in the row and is freed
// with the channel.
static int makeQueues(chanEntry *ch)
{
    if (!ch->sendQ)
        ch->sendQ = newChanBuf();
    if (!ch->recvQ)
        ch->recvQ = newChanBuf();
    if (!ch->sendQ || !ch->recvQ) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    return 0;
}

// Undoes a half-made channel: closes its socket, frees its queues and the
// row.
static void dropRow(int chfd)
{
    chanEntry *ch = &channels[chfd];
    if (ch->handle >= 0)
        closeKeepErrno(ch->handle);
    // Either queue may be null here, depending on how far the setup got; freeQueue accepts that.
    freeQueue(ch->sendQ);
    freeQueue(ch->recvQ);
    resetRow(ch);
}

// The port is stored as given and so must be in network byte order already. 0 lets the system
// choose one.
static struct sockaddr_in anyAddr(u_short port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = port;
    return addr;
}

// A row holding a new AF_INET socket of 'type'; -1 with KZE_NO_CHANNELS or
// KZE_SOCKET.  The socket is in *sock.
static int newSocketChannel(int type, int *sock)
{
    int chfd = allocChannel();
    if (chfd < 0) {
        kzerrno = KZE_NO_CHANNELS;
        return -1;
    }
    *sock = Socket_(AF_INET, type, 0);
    // The row needs no undoing: its handle is still -1, which leaves it free.
    if (*sock < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    if (adoptSocket(chfd, *sock) < 0)
        return -1;
    return chfd;
}

// The result tells the failed step apart: -1 for no row or no socket, -2 for bind, -3 for listen.
// The port is in network byte order.
int chanServSocket_(int type, u_short port, int backlog, int options)
{
    int sock;
    int chfd = newSocketChannel(type, &sock);
    if (chfd < 0)
        return -1;
    chanEntry *ch = &channels[chfd];
    // Set before bind, but the state follows at the very end; a failure in between goes through
    // dropRow, which resets both.
    ch->type = type == SOCK_DGRAM ? CHAN_DGRAM : CHAN_LISTEN;
    // Has to come before Bind_, since the option affects the address check made there. Its result
    // is ignored: if it did not take effect, Bind_ decides whether the port can be had.
    if (options & CHAN_OPT_REUSEADDR) {
        int on = 1;
        kzSock.setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    struct sockaddr_in addr = anyAddr(port);
    if (Bind_(sock, (struct sockaddr *) &addr, sizeof addr) < 0) {
        dropRow(chfd);
        kzerrno = KZE_SOCKET;
        return -2;
    }
    // A backlog of 0 or less skips listen, which suits datagram servers, as they have no
    // connections to queue.
    if (backlog >= 1 && kzSock.listen(sock, backlog) < 0) {
        dropRow(chfd);
        kzerrno = KZE_SOCKET;
        return -3;
    }
    ch->state = CH_SERVER;
    return chfd;
}

// Counts down through the reserved range and wraps to the top. The counter outlives the call, so
// the next socket starts at the port after the last one tried instead of repeating ports already
// in use. On failure errno is that of the last Bind_.
static int bindResvPort(int sock)
{
    for (int attempt = 0; attempt < KZ_RESV_PORT_TRIES; attempt++) {
        if (chanResvPort < KZ_RESV_PORT_LOW)
            chanResvPort = KZ_RESV_PORT_HIGH;
        struct sockaddr_in addr = anyAddr(htons((u_short) chanResvPort--));
        if (Bind_(sock, (struct sockaddr *) &addr, sizeof addr) == 0)
            return 0;
        // A port that is taken or unavailable is worth replacing by the next one; another error,
        // such as missing privilege, would come back for the following ports too.
        if (errno != EADDRINUSE && errno != EADDRNOTAVAIL)
            return -1;
    }
    return -1;
}

// Makes a bound but unconnected channel. A stream goes on to chanConnect_, which insists on
// CH_UNCONNECTED; a datagram channel can also be used as it is, with a peer given on each send.
int chanClientSocket_(int domain, int type, int options)
{
    if (domain != AF_INET) {
        kzerrno = KZE_INTERNAL;
        return -1;
    }
    int sock;
    int chfd = newSocketChannel(type, &sock);
    if (chfd < 0)
        return -1;
    int cc;
    if (options & CHAN_OPT_RESV_PORT) {
        cc = bindResvPort(sock);
    } else {
        struct sockaddr_in addr = anyAddr(0);
        cc = Bind_(sock, (struct sockaddr *) &addr, sizeof addr);
    }
    if (cc < 0) {
        dropRow(chfd);
        kzerrno = KZE_SOCKET;
        return -1;
    }
    chanEntry *ch = &channels[chfd];
    ch->type = type == SOCK_STREAM ? CHAN_STREAM : CHAN_DGRAM;
    ch->state = CH_UNCONNECTED;
    return chfd;
}

// On failure the channel keeps its socket and its unconnected state, so the caller still has to
// close it. A connected stream gets no queues here and is meant for chanRead_, chanWrite_ and
// chanRpc_ until chanSetMode_ adds them.
int chanConnect_(int chfd, struct sockaddr_in *peer, int timeout)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0 || ch->state != CH_UNCONNECTED || !peer) {
        kzerrno = KZE_INTERNAL;
        return -1;
    }
    if (logclass & (LC_TRACE | LC_COMM))
    {
        const char *peerText = sockAdd2Str_(peer);
        kz_syslog(LOG_DEBUG2, "chanConnect_: Connecting chan=%d to peer %s timeout %d", chfd,
                  peerText ? peerText : "", timeout);
    }
    // The limit arrives in milliseconds: 1 gives 1000 / 1000 = 1 second, 1500 gives 2499 / 1000 =
    // 2, and 0 or less gives 0. A datagram connect sends nothing and so needs no limit.
    if (ch->type == CHAN_STREAM) {
        // Whole seconds for the alarm, rounded up: a limit below one
        // second must not become no limit.
        int seconds = timeout > 0 ? (timeout + 999) / 1000 : 0;
        if (b_connect_(ch->handle, (struct sockaddr *) peer, sizeof *peer, seconds) < 0) {
            kzerrno = errno == ETIMEDOUT ? KZE_TIMEOUT : KZE_CONNECT;
            return -1;
        }
    } else if (kzSock.connect(ch->handle, (struct sockaddr *) peer, sizeof *peer) < 0) {
        kzerrno = KZE_CONNECT;
        return -1;
    }
    // For a datagram channel this state switches sending and receiving to the fixed peer and makes
    // a refused port visible as KZE_SERVER_DOWN.
    ch->state = CH_CONNECTED;
    return 0;
}

// Saves errno before the logging and getsockname calls can change it and puts it back at the end,
// so that the caller of chanOpen_ can still see why the connect failed.
static void logConnectFailure(int sock, int cc, const struct sockaddr_in *peer)
{
    int error = errno;
    kz_syslog(LOG_ERR, "chanOpen: connect() failed, cc=%d, errno=%d", cc, error);
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    if (kzSock.getsockname(sock, (struct sockaddr *) &local, &len) == 0) {
        // sockAdd2Str_ answers in one static buffer.
        char localText[32];
        const char *text = sockAdd2Str_(&local);
        snprintf(localText, sizeof localText, "%s", text ? text : "");
        const char *peerText = sockAdd2Str_(peer);
        kz_syslog(LOG_ERR, "chanOpen: connect() failed, laddr=%s, addr=%s", localText,
                  peerText ? peerText : "");
    }
    errno = error;
}

// Starts a connect without waiting for it. The channel returned may still be CH_CONNECTING and
// without queues, and chanEnqueue_ refuses it until chanSelect_ has seen the connect end. Address
// and port are in network byte order.
int chanOpen_(in_addr_t iaddr, u_short port, int options)
{
    int chfd = allocChannel();
    if (chfd < 0) {
        cherrno = CHERR_NO_CHANNEL;
        kzerrno = KZE_NO_CHANNELS;
        return -1;
    }
    channels[chfd].type = CHAN_STREAM;
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = iaddr;
    peer.sin_port = port;

    // The value returned here is handed back right after CreateSock_ and before its result is
    // tested, so the setting is put back on the failing path too.
    int oldOpt = setQMXChanSockOpt_(options);
    int sock = CreateSock_(SOCK_STREAM);
    setQMXChanSockOpt_(oldOpt);
    if (sock < 0) {
        resetRow(&channels[chfd]);
        cherrno = CHERR_SYSCALL;
        return -1;
    }
    if (adoptSocket(chfd, sock) < 0) {
        cherrno = CHERR_NO_CHANNEL;
        return -1;
    }
    chanEntry *ch = &channels[chfd];
    ch->type = CHAN_STREAM;
    // Must precede connect, which on a blocking socket would hold the caller for the whole
    // handshake.
    if (io_nonblock_(sock) < 0) {
        dropRow(chfd);
        cherrno = CHERR_SYSCALL;
        kzerrno = KZE_SOCKET;
        return -1;
    }
    int cc = kzSock.connect(sock, (struct sockaddr *) &peer, sizeof peer);
    // An interrupted non-blocking connect goes on like one in progress.
    if (cc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        ch->state = CH_CONNECTING;
        return chfd;
    }
    // A connect can succeed at once, for instance to a local peer. The select loop then has no
    // pending connect to finish, so the queues are made here instead of in finishConnect.
    if (cc == 0) {
        ch->state = CH_CONNECTED;
        if (makeQueues(ch) < 0) {
            dropRow(chfd);
            return -1;
        }
        return chfd;
    }
    logConnectFailure(sock, cc, &peer);
    dropRow(chfd);
    cherrno = CHERR_SYSCALL;
    kzerrno = KZE_CONNECT;
    return -1;
}

// Takes over a socket that is already connected. It belongs to the channel from here on, and
// failures close it as well, so the caller must not close it again. Without options the channel is
// buffered and the socket keeps its blocking mode.
int chanOpenSock_(int sock, int options)
{
    int chfd = allocChannel();
    if (chfd < 0) {
        closeKeepErrno(sock);
        kzerrno = KZE_NO_CHANNELS;
        return -1;
    }
    if (adoptSocket(chfd, sock) < 0)
        return -1;
    chanEntry *ch = &channels[chfd];
    ch->type = CHAN_STREAM;
    if ((options & CHAN_OPT_NONBLOCK) && io_nonblock_(sock) < 0) {
        dropRow(chfd);
        kzerrno = KZE_SOCKET;
        return -1;
    }
    if (!(options & CHAN_OPT_UNBUFFERED) && makeQueues(ch) < 0) {
        dropRow(chfd);
        return -1;
    }
    ch->state = CH_CONNECTED;
    return chfd;
}

// Turns the next pending connection into a channel of its own, non-blocking and buffered; the
// listening channel is left as it was.
int chanAccept_(int chfd, struct sockaddr_in *from)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0 || ch->type != CHAN_LISTEN) {
        kzerrno = KZE_INTERNAL;
        return -1;
    }
    struct sockaddr_in peer;
    socklen_t len;
    int sock;
    do {
        // accept overwrites the length, so it is set anew for each try.
        len = sizeof peer;
        sock = kzSock.accept(ch->handle, (struct sockaddr *) &peer, &len, SOCK_CLOEXEC);
    } while (sock < 0 && errno == EINTR);
    if (sock < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    // Filled before the channel is made, so the peer's address is known even when no row is left
    // for it.
    if (from)
        *from = peer;
    return chanOpenSock_(sock, CHAN_OPT_NONBLOCK);
}

// Messages still in the send queue are discarded, not flushed. The number can be given out again
// by the next open, so a stale copy of it may then name a different channel. A number outside the
// table sets kzerrno, while a channel already closed sets cherrno.
int chanClose_(int chfd)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch) {
        kzerrno = KZE_INTERNAL;
        return -1;
    }
    if (ch->handle == -1) {
        cherrno = CHERR_CLOSED;
        return -1;
    }
    kzSock.close(ch->handle);
    freeQueue(ch->sendQ);
    freeQueue(ch->recvQ);
    resetRow(ch);
    return 0;
}

void chanCloseAll_(void)
{
    for (int i = 0; i < chanIndex; i++)
        if (channels[i].handle != -1)
            chanClose_(i);
}

// A free row inside the table also gives -1, but leaves kzerrno as it was.
int chanSock_(int chfd)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch) {
        kzerrno = KZE_BAD_CHANNEL;
        return -1;
    }
    return ch->handle;
}

// Non-blocking mode also gives the channel its queues, and with them a stream becomes one that
// chanSelect_ reads and writes. Going back to blocking leaves the queues in place, so the stream
// still counts as buffered. A mode other than CHAN_MODE_NONBLOCK is taken as blocking.
int chanSetMode_(int chfd, int mode)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->state == CH_FREE || ch->handle < 0) {
        kzerrno = KZE_BAD_CHANNEL;
        return -1;
    }
    if (mode == CHAN_MODE_NONBLOCK) {
        if (io_nonblock_(ch->handle) < 0) {
            kzerrno = KZE_SOCKET;
            return -1;
        }
        return makeQueues(ch);
    }
    if (io_block_(ch->handle) < 0) {
        kzerrno = KZE_SOCKET;
        return -1;
    }
    return 0;
}

// Returns 0 on success, not a byte count. On a connected channel the peer argument is not used for
// sending.
int chanSendDgram_(int chfd, char *buf, int len, struct sockaddr_in *peer)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0 || ch->type != CHAN_DGRAM || len < 0) {
        kzerrno = KZE_INTERNAL;
        return -1;
    }
    bool connected = ch->state == CH_CONNECTED;
    if (logclass & (LC_TRACE | LC_COMM)) {
        const char *peerText = peer ? sockAdd2Str_(peer) : nullptr;
        kz_syslog(LOG_DEBUG3, "chanSendDgram_: Sending message size=%d peer=%s chan=%d", len,
                  peerText ? peerText : "connected", chfd);
    }
    ssize_t cc;
    do {
        if (connected)
            cc = kzSock.send(ch->handle, buf, (size_t) len, 0);
        else
            cc = kzSock.sendto(ch->handle, buf, (size_t) len, 0, (struct sockaddr *) peer,
                               peer ? sizeof *peer : 0);
    } while (cc < 0 && errno == EINTR);
    if (cc < 0) {
        kzerrno = KZE_MSG_IO;
        return -1;
    }
    return 0;
}

// Seconds and microseconds of a time-out in milliseconds.
static struct timeval msToTimeval(int ms)
{
    // 2500 ms gives 2 seconds and 500 * 1000 = 500000 microseconds; the remainder keeps tv_usec
    // below one million.
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Returns the size of the datagram; 0 is a valid empty one, not an end of file. One longer than
// len is cut to fit and its rest is lost. A negative timeout skips the wait, for callers that have
// selected already.
int chanRcvDgram_(int chfd, char *buf, int len, struct sockaddr_in *peer, int timeout)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0 || ch->type != CHAN_DGRAM || len < 0) {
        kzerrno = KZE_INTERNAL;
        return -1;
    }
    if (logclass & (LC_TRACE | LC_COMM))
        kz_syslog(LOG_DEBUG2, "chanRcvDgram_: Receive on chan %d timeout=%d", chfd, timeout);
    if (timeout >= 0) {
        struct timeval tv = msToTimeval(timeout);
        int cc = rd_select_(ch->handle, timeout > 0 ? &tv : nullptr);
        if (cc < 0) {
            kzerrno = KZE_SELECT;
            return -1;
        }
        if (cc == 0) {
            kzerrno = KZE_TIMEOUT;
            return -1;
        }
    }
    // Never blocks: after a wait (or a select of the caller) the datagram
    // is there, or it is not and that is the same as a time-out.
    bool connected = ch->state == CH_CONNECTED;
    ssize_t cc;
    do {
        if (connected) {
            cc = kzSock.recv(ch->handle, buf, (size_t) len, MSG_DONTWAIT);
        } else {
            socklen_t peerLen = sizeof *peer;
            cc = kzSock.recvfrom(ch->handle, buf, (size_t) len, MSG_DONTWAIT,
                                 (struct sockaddr *) peer, peer ? &peerLen : nullptr);
        }
    } while (cc < 0 && errno == EINTR);
    // A refusal is meaningful on a connected socket, where the kernel passes on the peer host's
    // report that nobody listens on the port.
    if (cc < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            kzerrno = KZE_TIMEOUT;
        else if (connected && errno == ECONNREFUSED)
            kzerrno = KZE_SERVER_DOWN;
        else
            kzerrno = KZE_MSG_IO;
        return -1;
    }
    return (int) cc;
}

// Takes as many waiting datagrams as fit into count entries with one system call and does not wait
// for more. The caller supplies buf and size in each entry; len is filled just for the entries
// below the returned count.
int chanRcvDgrams_(int chfd, chanDgram *dgrams, int count)
{
    chanEntry *ch = rowOf(chfd);
    // The upper bound matters for memory too: the two arrays below have CHAN_DGRAM_BATCH_MAX
    // elements.
    if (!ch || ch->handle < 0 || ch->type != CHAN_DGRAM || count < 1 || count > CHAN_DGRAM_BATCH_MAX) {
        kzerrno = KZE_INTERNAL;
        return -1;
    }
    struct mmsghdr msgs[CHAN_DGRAM_BATCH_MAX];
    struct iovec iovs[CHAN_DGRAM_BATCH_MAX];
    for (int i = 0; i < count; i++) {
        iovs[i].iov_base = dgrams[i].buf;
        // A negative size would turn into a huge length when converted to size_t, so it counts as
        // no room.
        iovs[i].iov_len = dgrams[i].size > 0 ? (size_t) dgrams[i].size : 0;
        memset(&msgs[i], 0, sizeof msgs[i]);
        memset(&dgrams[i].from, 0, sizeof dgrams[i].from);
        msgs[i].msg_hdr.msg_name = &dgrams[i].from;
        msgs[i].msg_hdr.msg_namelen = sizeof dgrams[i].from;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do {
        got = kzSock.recvmmsg(ch->handle, msgs, (unsigned) count, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        kzerrno = (errno == EAGAIN || errno == EWOULDBLOCK) ? KZE_TIMEOUT : KZE_MSG_IO;
        return -1;
    }
    if (got == 0) {
        kzerrno = KZE_TIMEOUT;
        return -1;
    }
    for (int i = 0; i < got; i++)
        dgrams[i].len = (int) msgs[i].msg_len;
    return got;
}

// Reads from the socket directly, past the receive queue. On a buffered channel this would take
// bytes out of the message doread is assembling.
int chanRead_(int chfd, char *buf, int len)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0) {
        kzerrno = KZE_BAD_CHANNEL;
        return -1;
    }
    return b_read_fix(ch->handle, buf, len);
}

// Writes to the socket directly, past the send queue. On a buffered channel the bytes could land
// inside a message that dowrite has sent in part.
int chanWrite_(int chfd, char *buf, int len)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0) {
        kzerrno = KZE_BAD_CHANNEL;
        return -1;
    }
    return b_write_fix(ch->handle, buf, len);
}

// Sends one request and reads one reply on the channel's socket, without the queues. A null 'in'
// skips the sending, and a null 'out' returns once the request is written. On success out->data is
// a new malloc block for the caller to free; a pointer held there before is overwritten. After a
// failure the stream may stand in the middle of a message, and the channel is neither closed nor
// marked.
int chanRpc_(int chfd, chanBuf *in, chanBuf *out, QMXHeader *outhdr, int timeout)
{
    static const char fname[] = "chanRpc_";
    bool trace = (logclass & LC_COMM) != 0;
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0) {
        kzerrno = KZE_BAD_CHANNEL;
        return -1;
    }
    if (trace)
        kz_syslog(LOG_DEBUG1, "%s: Entering ... chfd=%d", fname, chfd);

    if (in) {
        if (trace)
            kz_syslog(LOG_DEBUG1, "%s: sending %d bytes", fname, in->len);
        if (chanWrite_(chfd, in->data, in->len) != in->len) {
            kzerrno = KZE_MSG_IO;
            return -1;
        }
        // One linked buffer is sent as well, behind a 4-byte length in network order: 300 bytes
        // are announced as 00 00 01 2c. The second test is for buffers from newChanBuf, which link
        // to themselves; those from chanAllocBuf_ have a null link.
        chanBuf *extra = in->next;
        if (extra && extra != in) {
            if (trace)
                kz_syslog(LOG_DEBUG1, "%s: sending %d extra bytes", fname, extra->len);
            uint32_t word = htonl((uint32_t) extra->len);
            if (chanWrite_(chfd, (char *) &word, (int) sizeof word) != (int) sizeof word
                || chanWrite_(chfd, extra->data, extra->len) != extra->len) {
                kzerrno = KZE_MSG_IO;
                return -1;
            }
        }
    }
    if (!out)
        return 0;

    if (trace)
        kz_syslog(LOG_DEBUG2, "%s: waiting for reply timeout=%d ms", fname, timeout);
    // The time limit covers the wait for the reply's first bytes; the reads of header and body
    // that follow are not under it.
    struct timeval tv = msToTimeval(timeout);
    int cc = rd_select_(ch->handle, timeout > 0 ? &tv : nullptr);
    if (cc <= 0) {
        kzerrno = cc == 0 ? KZE_TIMEOUT : KZE_SELECT;
        return -1;
    }

    if (trace)
        kz_syslog(LOG_DEBUG2, "%s: reading reply header", fname);
    char hdrBuf[QMX_HEADER_LEN];
    XDR xdrs;
    xdrmem_create(&xdrs, hdrBuf, sizeof hdrBuf, XDR_DECODE);
    cc = readDecodeHdr_(chfd, hdrBuf, chanRead_, &xdrs, outhdr);
    xdr_destroy(&xdrs);
    if (cc < 0)
        return -1;
    // The length comes from the peer, so it is bounded before it becomes an int and sizes an
    // allocation.
    if (outhdr->length > KZ_MSG_MAX_LEN) {
        kzerrno = KZE_PROTOCOL;
        return -1;
    }

    int length = (int) outhdr->length;
    if (trace)
        kz_syslog(LOG_DEBUG2, "%s: reading reply size=%d", fname, length);
    // A reply without a body succeeds with len 0 and null data.
    out->len = length;
    out->pos = 0;
    out->data = nullptr;
    if (length > 0) {
        out->data = (char *) malloc((size_t) length);
        if (!out->data) {
            kzerrno = KZE_NO_MEMORY;
            return -1;
        }
        cc = chanRead_(chfd, out->data, length);
        if (cc != length) {
            free(out->data);
            out->data = nullptr;
            if (trace)
                kz_syslog(LOG_DEBUG2, "%s: read only %d bytes", fname, cc);
            kzerrno = KZE_MSG_IO;
            return -1;
        }
    }
    if (trace)
        kz_syslog(LOG_DEBUG1, "%s: Leaving...repy_size=%d", fname, length);
    return 0;
}

// Buffers and queues.

chanBuf *newChanBuf(void)
{
    chanBuf *buf = (chanBuf *) calloc(1, sizeof *buf);
    if (!buf)
        return nullptr;
    // Linked to itself, the buffer is an empty ring, so it can serve as the sentinel of a queue;
    // as a message its links are overwritten when it is queued.
    buf->next = buf;
    buf->prev = buf;
    return buf;
}

// The place before the sentinel is the tail, and readers take the sentinel's next, so messages
// leave in order of arrival. An empty ring needs no special case, as the sentinel is then its own
// tail. The old tail is reached through sentinel->prev, which is why that link changes last.
void appendChanBuf(chanBuf *buf, chanBuf *sentinel)
{
    buf->prev = sentinel->prev;
    buf->next = sentinel;
    sentinel->prev->next = buf;
    sentinel->prev = buf;
}

// Puts the buffer at the head, to be taken next. dowrite works on the head, so on a send queue
// this must not be done while the first message is partly written.
void pushChanBuf(chanBuf *buf, chanBuf *sentinel)
{
    buf->next = sentinel->next;
    buf->prev = sentinel;
    sentinel->next->prev = buf;
    sentinel->next = buf;
}

// Leaves the buffer's own links pointing into the ring and does not free it; both are up to the
// caller.
void unlinkChanBuf(chanBuf *buf)
{
    buf->prev->next = buf->next;
    buf->next->prev = buf->prev;
}

// The new buffer has len and pos 0 and null links; cap records the size asked for. The caller
// fills data and sets len before queueing it.
int chanAllocBuf_(chanBuf **buf, int size)
{
    *buf = nullptr;
    if (size < 0) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    chanBuf *b = (chanBuf *) calloc(1, sizeof *b);
    // Size 0 still gets one byte, so that data is not null: chanEnqueue_ rejects a buffer without
    // data.
    char *data = (char *) calloc(1, size > 0 ? (size_t) size : 1);
    if (!b || !data) {
        // One of the two may have been allocated, and free accepts null for the other.
        free(b);
        free(data);
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    b->data = data;
    b->cap = size;
    *buf = b;
    return 0;
}

// A stashed buffer is kept and the call still succeeds, so its holder can go on using it until
// chanFreeStashedBuf_. The buffer must be out of its queue already, since nothing is unlinked
// here.
int chanFreeBuf_(chanBuf *buf)
{
    if (!buf || buf->stashed)
        return 0;
    free(buf->data);
    free(buf);
    return 0;
}

int chanFreeStashedBuf_(chanBuf *buf)
{
    if (!buf)
        return -1;
    // Cleared first, or chanFreeBuf_ would keep the buffer.
    buf->stashed = 0;
    return chanFreeBuf_(buf);
}

// On success the channel owns the buffer: it is freed once its last byte is written, or when the
// channel is closed. On failure it stays the caller's. Nothing is sent until chanSelect_ finds the
// socket writable.
int chanEnqueue_(int chfd, chanBuf *buf)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch) {
        cherrno = CHERR_BAD_CHANNEL;
        return -1;
    }
    if (ch->handle < 0 || ch->state == CH_FREE || ch->state == CH_CONNECTING || !ch->sendQ) {
        cherrno = CHERR_NOT_CONNECTED;
        return -1;
    }
    // Sending starts at pos, so bytes before it are skipped; a pos equal to len makes a message
    // that dowrite removes without sending.
    if (!buf || !buf->data || buf->len < 0 || buf->pos < 0 || buf->pos > buf->len) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    appendChanBuf(buf, ch->sendQ);
    return 0;
}

// Hands the first complete message to the caller, who then owns it. For a message read by doread,
// data starts with the header, len counts header and body, and pos is left at len. Once it is
// taken, chanSelect_ waits for input on the channel again.
int chanDequeue_(int chfd, chanBuf **buf)
{
    if (!buf) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    chanEntry *ch = rowOf(chfd);
    if (!ch) {
        cherrno = CHERR_BAD_CHANNEL;
        return -1;
    }
    if (ch->handle < 0 || ch->state == CH_FREE || ch->state == CH_CONNECTING || !ch->recvQ) {
        cherrno = CHERR_NOT_CONNECTED;
        return -1;
    }
    chanBuf *first = ch->recvQ->next;
    // A message still being assembled is not handed out.
    if (first == ch->recvQ || !first->data || first->pos != first->len) {
        cherrno = CHERR_NO_MESSAGE;
        return -1;
    }
    unlinkChanBuf(first);
    first->next = nullptr;
    first->prev = nullptr;
    *buf = first;
    return 0;
}

// The select loop.

// A complete message waits in the receive queue.
static bool messageWaiting(const chanEntry *ch)
{
    chanBuf *first = ch->recvQ->next;
    return first != ch->recvQ && first->data && first->pos == first->len;
}

// The error stays in the row until the channel is closed. From then on chanSelect_ no longer waits
// on the socket.
static void markBroken(chanEntry *ch, int chfd, chanMasks *chanmask, int error)
{
    ch->error = error;
    ch->partialSince = 0;
    FD_SET(chfd, &chanmask->emask);
}

// A header that cannot be followed by its body: the buffer goes, so that
// its 16 bytes are never taken for a complete message.
static void dropHeader(chanBuf *buf)
{
    unlinkChanBuf(buf);
    free(buf->data);
    free(buf);
}

// The header is complete: the message's length, bounded by the channel's
// cap before it sizes anything.  false after marking the channel broken.
static bool takeHeader(chanEntry *ch, int chfd, chanBuf *buf, chanMasks *chanmask)
{
    QMXHeader hdr;
    XDR xdrs;
    xdrmem_create(&xdrs, buf->data, QMX_HEADER_LEN, XDR_DECODE);
    bool_t ok = xdr_QMXHeader(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    // Checked before the length is added to the header's size. With a 16-byte header, a body of
    // 100 makes len 116; a body of 0 leaves len at 16, which pos has reached, so the message is
    // complete already.
    if (!ok || hdr.length > KZ_MSG_MAX_LEN || hdr.length > ch->msgMax) {
        dropHeader(buf);
        markBroken(ch, chfd, chanmask, CHAN_ERR_PROTOCOL);
        return false;
    }
    buf->len = QMX_HEADER_LEN + (int) hdr.length;
    return true;
}

// Room for the next read: a body gets CHAN_READ_CHUNK bytes at first and
// twice its room whenever that fills, never more than its length, so that
// a peer announcing a large body and sending little holds little memory.
static bool growForRead(chanBuf *buf)
{
    if (buf->pos < buf->cap)
        return true;
    // With 5000 bytes of room and a message of 8000, doubling asks for 10000 and is cut to 8000
    // below.
    long want = buf->cap <= QMX_HEADER_LEN ? QMX_HEADER_LEN + CHAN_READ_CHUNK : 2L * buf->cap;
    if (want > buf->len)
        want = buf->len;
    // On failure the old block stays in the buffer, where dropHeader frees it.
    char *data = (char *) realloc(buf->data, (size_t) want);
    if (!data)
        return false;
    buf->data = data;
    buf->cap = (int) want;
    return true;
}

// Reads what the socket has for the message being assembled.
static void doread(int chfd, chanMasks *chanmask)
{
    // Progress is kept in the buffer at the head of the queue between passes: pos bytes have
    // arrived, len are expected, cap fit. Each call does at most one recv. At first len covers the
    // header alone, so the read cannot run into the body before its length has been checked, nor
    // later into the next message.
    chanEntry *ch = &channels[chfd];
    chanBuf *buf = ch->recvQ->next;
    if (buf == ch->recvQ) {
        buf = newChanBuf();
        if (!buf) {
            markBroken(ch, chfd, chanmask, CHAN_ERR_NO_MEMORY);
            return;
        }
        appendChanBuf(buf, ch->recvQ);
    }
    if (!buf->data) {
        buf->data = (char *) malloc(QMX_HEADER_LEN);
        if (!buf->data) {
            markBroken(ch, chfd, chanmask, CHAN_ERR_NO_MEMORY);
            return;
        }
        buf->len = QMX_HEADER_LEN;
        buf->cap = QMX_HEADER_LEN;
        buf->pos = 0;
    }
    // A complete message is reported again instead of being read past.
    if (buf->pos == buf->len) {
        FD_SET(chfd, &chanmask->rmask);
        return;
    }
    if (!growForRead(buf)) {
        dropHeader(buf);
        markBroken(ch, chfd, chanmask, CHAN_ERR_NO_MEMORY);
        return;
    }

    // MSG_DONTWAIT: a channel buffered by chanOpenSock_ without
    // CHAN_OPT_NONBLOCK has a blocking socket, and the loop must not stop.
    ssize_t cc = kzSock.recv(ch->handle, buf->data + buf->pos, (size_t) (buf->cap - buf->pos),
                             MSG_DONTWAIT);
    // 0 is end of file whatever errno happens to hold.
    if (cc == 0) {
        markBroken(ch, chfd, chanmask, CHAN_ERR_CONN_RESET);
        return;
    }
    if (cc < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            markBroken(ch, chfd, chanmask, CHAN_ERR_CONN_RESET);
        return;
    }
    // The time of the message's first byte; later bytes do not renew it, so a peer that sends very
    // slowly can be noticed through chanPartialSince_.
    if (buf->pos == 0)
        ch->partialSince = kzSys.time(nullptr);
    buf->pos += (int) cc;

    // The header is complete: from now on len is the whole message's.
    if (buf->len == QMX_HEADER_LEN && buf->pos == QMX_HEADER_LEN && !takeHeader(ch, chfd, buf, chanmask))
        return;
    // Also true right after a header that announces no body.
    if (buf->pos == buf->len) {
        ch->partialSince = 0;
        FD_SET(chfd, &chanmask->rmask);
    }
}

// Writes what the socket takes of the first queued message: one write.
static void dowrite(int chfd, chanMasks *chanmask)
{
    chanEntry *ch = &channels[chfd];
    chanBuf *buf = ch->sendQ->next;
    if (buf == ch->sendQ)
        return;
    // Stays 0 when nothing is left to send, so that an empty message falls through to the removal
    // below.
    ssize_t cc = 0;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE,
    // which by default ends the process.
    if (buf->len > buf->pos)
        cc = kzSock.send(ch->handle, buf->data + buf->pos, (size_t) (buf->len - buf->pos),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (cc < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            markBroken(ch, chfd, chanmask, CHAN_ERR_WRITE);
        return;
    }
    // A partial write leaves the message at the head: if 50 of 116 bytes are taken, pos is 50 and
    // the next pass offers the other 66.
    buf->pos += (int) cc;
    if (buf->pos >= buf->len) {
        unlinkChanBuf(buf);
        free(buf->data);
        free(buf);
    }
}

// A channel the select loop watches: stream and listening channels and
// datagram servers, but no unbuffered stream that is already connected
// (its owner reads and writes it directly).
static bool watched(int chfd, const chanEntry *ch)
{
    if (ch->state == CH_FREE) {
        kz_syslog(LOG_ERR, "%s: channel %d has socket %d but in %s state!", "chanSelect_", chfd,
                  ch->handle, "CH_FREE");
        return false;
    }
    if (!(ch->type == CHAN_STREAM || ch->type == CHAN_LISTEN
          || (ch->type == CHAN_DGRAM && ch->state == CH_SERVER)))
        return false;
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG3, "chanSelect_: Considering channel %d handle %d state %d type %d",
                  chfd, ch->handle, ch->state, ch->type);
    // A connecting stream has no queues yet but must be watched, or its connect would not be seen
    // to end.
    if (ch->type == CHAN_STREAM && !isBuffered(ch) && ch->state != CH_CONNECTING)
        return false;
    return true;
}

// A connect in progress has ended: connected with its queues, or broken.
static void finishConnect(int chfd, chanEntry *ch, chanMasks *chanmask)
{
    // A writable socket says just that the attempt is over; SO_ERROR tells whether it succeeded.
    // If even that query fails, its errno counts as the connect's error.
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (kzSock.getsockopt(ch->handle, SOL_SOCKET, SO_ERROR, &soError, &soLen) < 0)
        soError = errno;
    if (soError != 0) {
        markBroken(ch, chfd, chanmask, CHAN_ERR_CONNECT);
        return;
    }
    ch->state = CH_CONNECTED;
    if (makeQueues(ch) < 0) {
        markBroken(ch, chfd, chanmask, CHAN_ERR_NO_MEMORY);
        return;
    }
    FD_SET(chfd, &chanmask->wmask);
}

// Keeps the channel's socket out of the select sets, so nothing is read or written for it. A
// complete message already held is still reported on a pass that returns events.
int chanPause_(int chfd, int paused)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0) {
        cherrno = CHERR_BAD_CHANNEL;
        return -1;
    }
    ch->paused = paused ? 1 : 0;
    return 0;
}

// Limits the body length, not counting the header, and cannot raise it above KZ_MSG_MAX_LEN. It is
// applied when a header completes, so a message whose header was accepted earlier goes on under
// the old cap.
int chanSetMsgMax_(int chfd, unsigned maxLen)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0) {
        cherrno = CHERR_BAD_CHANNEL;
        return -1;
    }
    ch->msgMax = maxLen < KZ_MSG_MAX_LEN ? maxLen : KZ_MSG_MAX_LEN;
    return 0;
}

// 0 means that no message is partly read, and is also the answer for a bad or closed channel.
time_t chanPartialSince_(int chfd)
{
    chanEntry *ch = rowOf(chfd);
    return ch && ch->handle >= 0 ? ch->partialSince : 0;
}

// Adds the bytes of the first receive buffer to those still unread in the socket: 10 held and 40
// unread give 50. The first buffer is enough because doread assembles one message at a time.
int chanPendingBytes_(int chfd)
{
    chanEntry *ch = rowOf(chfd);
    if (!ch || ch->handle < 0) {
        cherrno = CHERR_BAD_CHANNEL;
        return -1;
    }
    int held = 0;
    if (ch->recvQ && ch->recvQ->next != ch->recvQ)
        held = ch->recvQ->next->pos;
    int unread = 0;
    if (ioctl(ch->handle, FIONREAD, &unread) < 0)
        unread = 0;
    return held + unread;
}

// One past the highest descriptor in a set, so that select looks at the
// descriptors below it only instead of all FD_SETSIZE.  The set is read a
// word at a time from the top (descriptor d lies in word d / bits per
// word), so that an empty set costs a few comparisons.
static int setEnd(const fd_set *set)
{
    // With 64-bit words and 70 as the highest descriptor, word 1 is the first that is not zero;
    // the scan runs from 127 down to 70 and returns 71. An empty set gives 0.
    constexpr int wordBits = 8 * (int) sizeof(unsigned long);
    unsigned long words[sizeof(fd_set) / sizeof(unsigned long)];
    memcpy(words, set, sizeof words);
    for (int w = (int) (sizeof words / sizeof words[0]) - 1; w >= 0; w--)
        if (words[w] != 0)
            for (int fd = (w + 1) * wordBits - 1; fd >= w * wordBits; fd--)
                if (FD_ISSET(fd, set))
                    return fd + 1;
    return 0;
}

// Design: a buffered channel that has a report pending (a complete message
// not yet dequeued, or an error) is not waited on for input: its socket
// could stay readable (more data, or end of file) and select would return
// at once on every pass.  Its report is repeated instead on every pass
// that returns events.
int chanSelect_(chanMasks *sockmask, chanMasks *chanmask, struct timeval *timeout)
{
    // These two sets are output for the caller; what they held on entry is lost. The read set is
    // both input and output.
    FD_ZERO(&sockmask->wmask);
    FD_ZERO(&sockmask->emask);
    // The caller's own descriptors are in the read set already.
    int nfds = setEnd(&sockmask->rmask);

    for (int i = 0; i < chanIndex; i++) {
        chanEntry *ch = &channels[i];
        if (ch->handle == -1 || ch->paused || !watched(i, ch))
            continue;
        if (ch->error)
            continue;
        if (ch->handle >= nfds)
            nfds = ch->handle + 1;
        // The end of a connect shows as writability, so there is no wait for input yet.
        if (ch->state == CH_CONNECTING) {
            FD_SET(ch->handle, &sockmask->wmask);
            continue;
        }
        if (logclass & LC_COMM)
            kz_syslog(LOG_DEBUG3, "chanSelect_: Adding channel %d handle %d ", i, ch->handle);
        bool buffered = isBuffered(ch);
        if (!buffered || !messageWaiting(ch))
            FD_SET(ch->handle, &sockmask->rmask);
        FD_SET(ch->handle, &sockmask->emask);
        // An idle socket is nearly always writable, so waiting for that with nothing queued would
        // make select return at once on every pass.
        if (ch->sendQ && ch->sendQ->next != ch->sendQ)
            FD_SET(ch->handle, &sockmask->wmask);
    }

    int count = kzSock.select(nfds, &sockmask->rmask, &sockmask->wmask, &sockmask->emask, timeout);
    // On a time-out or an error chanmask has not been touched and must not be read.
    if (count <= 0)
        return count;

    FD_ZERO(&chanmask->rmask);
    FD_ZERO(&chanmask->wmask);
    FD_ZERO(&chanmask->emask);
    for (int i = 0; i < chanIndex; i++) {
        chanEntry *ch = &channels[i];
        int fd = ch->handle;
        if (fd == -1 || ch->state == CH_FREE)
            continue;
        bool buffered = isBuffered(ch);
        bool readable = FD_ISSET(fd, &sockmask->rmask);
        bool writable = FD_ISSET(fd, &sockmask->wmask);
        bool except = FD_ISSET(fd, &sockmask->emask);

        if ((buffered || ch->state == CH_CONNECTING) && ch->error) {
            // Broken earlier and not waited on: report it again.
            FD_SET(i, &chanmask->emask);
            // select did not count this channel, as its descriptor was in none of the sets.
            count++;
        } else if (except) {
            FD_SET(i, &chanmask->emask);
        } else if (ch->state == CH_CONNECTING) {
            if (writable)
                finishConnect(i, ch, chanmask);
        } else if (buffered) {
            // The socket was left out of the read set, so the waiting message is added to the
            // count here.
            if (messageWaiting(ch)) {
                FD_SET(i, &chanmask->rmask);
                count++;
            } else if (readable) {
                // select counted the descriptor, but bytes that complete no message are no event
                // for the caller. If one channel was ready and got 50 of 116 bytes, the count
                // drops from 1 to 0, so a return of 0 does not prove that the time ran out.
                doread(i, chanmask);
                if (!FD_ISSET(i, &chanmask->rmask) && !FD_ISSET(i, &chanmask->emask))
                    count--;
            }
            // The error is tested again because doread may have just marked the channel broken.
            if (!ch->error && writable && ch->sendQ->next != ch->sendQ)
                dowrite(i, chanmask);
            // For a buffered channel the write bit means that messages can be queued, whether or
            // not its socket was writable on this pass.
            if (!ch->error)
                FD_SET(i, &chanmask->wmask);
        } else {
            // Listening channels and datagram servers show up in both kinds of set; the continue
            // skips the clearing below, so their owners may test the descriptor as well.
            if (readable)
                FD_SET(i, &chanmask->rmask);
            if (writable)
                FD_SET(i, &chanmask->wmask);
            continue;
        }
        // Buffered and connecting channels are seen through the channel
        // sets only.
        FD_CLR(fd, &sockmask->rmask);
        FD_CLR(fd, &sockmask->wmask);
        FD_CLR(fd, &sockmask->emask);
    }
    return count;
}

// Test views.

const chanEntry *chanEntryOf_(int chfd)
{
    // The pointer goes stale when a later open grows the table.
    return rowOf(chfd);
}

void chanTableSizes_(int *maxSize, int *growSize, int *allocSize)
{
    if (maxSize)
        *maxSize = chanMaxSize;
    if (growSize)
        *growSize = chanGrowSize;
    if (allocSize)
        *allocSize = chanAllocSize;
}

// The channels are closed first so that their sockets and queues are released with the table. The
// pointer has to be null before chanInit_, which would otherwise return without building a new
// table.
int chanResetTable_(void)
{
    if (channels)
        chanCloseAll_();
    free(channels);
    channels = nullptr;
    chanMaxSize = chanGrowSize = chanAllocSize = 0;
    chanIndex = 0;
    return chanInit_();
}
