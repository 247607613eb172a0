// Channels: small integers indexing the channel table.  Every socket of
// the daemon and of the client library is used through one.  Buffered
// stream channels exchange whole framed messages through chanSelect_
// without blocking.
#ifndef KZ_LIB_CHANNEL_H
#define KZ_LIB_CHANNEL_H

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/time.h>

#include <ctime>

// The message header (lib/xdr.h).
struct QMXHeader;

// Channel types.
enum { CHAN_DGRAM = 0, CHAN_STREAM = 1, CHAN_LISTEN = 3 };

// Channel states.
enum {
    CH_FREE = 0,
    CH_UNCONNECTED = 1,     // socket open, not connected
    CH_CONNECTING = 2,      // non-blocking connect in progress
    CH_CONNECTED = 3,
    CH_SERVER = 4,          // bound datagram server or listening socket
};

// Option bits of the channel operations.
#define CHAN_OPT_RESV_PORT   0x1    // bind a reserved port
#define CHAN_OPT_UNBUFFERED  0x4    // chanOpenSock_: no queues
#define CHAN_OPT_NONBLOCK    0x10   // chanOpenSock_: non-blocking socket
#define CHAN_OPT_REUSEADDR   0x40   // chanServSocket_: SO_REUSEADDR

// chanSetMode_ modes: CHAN_MODE_NONBLOCK makes a buffered channel, any
// other value a blocking socket.
#define CHAN_MODE_BLOCK      1
#define CHAN_MODE_NONBLOCK   2

// Values of cherrno.
enum {
    CHERR_NONE = 0,
    CHERR_NOT_CONNECTED = 2,    // closed or still connecting
    CHERR_SYSCALL = 3,          // chanOpen_: socket, mode or connect failed
    CHERR_NO_CHANNEL = 5,       // chanOpen_: no free row
    CHERR_BAD_CHANNEL = 8,      // number outside the table
    CHERR_CLOSED = 9,           // chanClose_: already closed
    CHERR_NO_MESSAGE = 10,      // chanDequeue_: receive queue empty
};

// Values of a channel's 'error' word, set by the buffered reader and
// writer.  Any of them makes chanSelect_ report the channel broken.
enum {
    CHAN_ERR_WRITE = 2,         // a write failed
    CHAN_ERR_CONN_RESET = 11,   // the peer closed, or a read failed
    CHAN_ERR_NO_MEMORY = 23,    // a buffer could not be allocated
    CHAN_ERR_CONNECT = 70,      // the non-blocking connect failed
    CHAN_ERR_PROTOCOL = 84,     // a header announced more than KZ_MSG_MAX_LEN
};

// One message buffer, or the sentinel of a circular queue (no data; an
// empty queue's sentinel points to itself both ways).
struct chanBuf {
    chanBuf *next;
    chanBuf *prev;
    char *data;         // header and body, owned by the buffer
    int pos;            // bytes written (send queue) or read (receive queue)
    int len;            // bytes of the message
    int stashed;        // non-zero: chanFreeBuf_ leaves the buffer alone
    int cap;            // bytes allocated at data; a message being read
                        // has at most 'cap' of its 'len' bytes room yet
};

// One row of the channel table.
struct chanEntry {
    int handle;         // socket descriptor, -1 when the row is free
    int type;           // CHAN_*
    int state;          // CH_*
    int error;          // CHAN_ERR_*, 0 while the channel is sound
    chanBuf *sendQ;     // queue sentinels; null for an unbuffered channel
    chanBuf *recvQ;
    int paused;         // chanSelect_ does not wait on it (chanPause_)
    unsigned msgMax;    // largest body a header may announce (chanSetMsgMax_)
    time_t partialSince; // when the message being read got its first byte;
                         // 0 while none is part-read
};

// chanSelect_'s sets: read, write and exception.  Given as descriptor
// sets, filled as channel sets (indexed by channel number): rmask a
// complete message waits or the socket is readable, wmask connected and
// usable or writable, emask broken.
struct chanMasks {
    fd_set rmask;
    fd_set wmask;
    fd_set emask;
};

// One past the highest row ever handed out; scans run over 0..chanIndex-1.
extern int chanIndex;
// Error number of the channel operations that set it (CHERR_*).
extern int cherrno;

// Sizes and allocates the table on its first call; 0, or -1.  The table
// holds at most min(open-file limit, FD_SETSIZE) rows: chanSelect_ uses
// select(), so a socket whose descriptor is FD_SETSIZE or more is never
// put in a channel (KZE_NO_CHANNELS, the socket is closed).
int chanInit_(void);
// The lowest free row, else a new one; -1 when the table is full.
int allocChannel(void);
// Enlarges the table by its growth step; -1 when it cannot.
int growChannels(void);

// A server channel bound to 'port' (network order) on all local
// addresses, listening when 'backlog' is 1 or more.  -1 no row or socket,
// -2 bind, -3 listen failure.
int chanServSocket_(int type, u_short port, int backlog, int options);
// An unconnected client channel (AF_INET only); CHAN_OPT_RESV_PORT binds
// the channel layer's next reserved port.
int chanClientSocket_(int domain, int type, int options);
// Connects an unconnected channel; a stream channel waits at most
// 'timeout' milliseconds (rounded up to whole seconds; 0 or less = no
// limit).  0, or -1 with KZE_INTERNAL, KZE_TIMEOUT or KZE_CONNECT.
int chanConnect_(int chfd, struct sockaddr_in *peer, int timeout);
// A buffered stream channel connecting without blocking to 'iaddr' and
// 'port' (both network order); CH_CONNECTING until chanSelect_ sees the
// connect end.  -1 with cherrno CHERR_NO_CHANNEL or CHERR_SYSCALL.
int chanOpen_(in_addr_t iaddr, u_short port, int options);
// Accepts one connection as a buffered non-blocking channel; 'from'
// (may be null) receives the peer's address.
int chanAccept_(int chfd, struct sockaddr_in *from);
// Wraps a connected stream socket as a channel.  The channel owns the
// socket from the call on: on failure the socket is closed.
int chanOpenSock_(int sock, int options);
// Closes the socket and frees both queues with every buffer in them.
// -1 with KZE_INTERNAL for a bad number, cherrno CHERR_CLOSED for a free
// row.
int chanClose_(int chfd);
void chanCloseAll_(void);
// The channel's descriptor; -1 with KZE_BAD_CHANNEL.
int chanSock_(int chfd);
// CHAN_MODE_NONBLOCK: non-blocking socket and both queues (a buffered
// channel); any other mode: a blocking socket, queues kept.  0, or -1 with
// KZE_BAD_CHANNEL, KZE_SOCKET or KZE_NO_MEMORY.
int chanSetMode_(int chfd, int mode);

// send (connected) or sendto 'peer'; 0, or -1 with KZE_INTERNAL or
// KZE_MSG_IO.
int chanSendDgram_(int chfd, char *buf, int len, struct sockaddr_in *peer);
// Receives one datagram into 'buf' and returns its length in bytes.
// 'timeout' in milliseconds: above 0 waits that long, 0 without limit,
// below 0 does not wait at all (the receive after chanSelect_ reported
// the socket readable).  No datagram within the wait (none queued, for a
// time-out below 0) is -1 with KZE_TIMEOUT, which is not a socket failure.
// Other failures: KZE_INTERNAL, KZE_SELECT, KZE_SERVER_DOWN (connected
// peer's port closed), KZE_MSG_IO.
int chanRcvDgram_(int chfd, char *buf, int len, struct sockaddr_in *peer, int timeout);
// Datagrams one chanRcvDgrams_ call takes at most.
#define CHAN_DGRAM_BATCH_MAX 256
// One datagram of a batch: the caller's buffer and its size, and what
// chanRcvDgrams_ received into it (the length, the sender).
struct chanDgram {
    char *buf;
    int size;
    int len;
    struct sockaddr_in from;
};
// Receives the datagrams already queued on a datagram channel, at most
// 'count', in one system call and without waiting: the number received
// (1 or more).  None queued is -1 with KZE_TIMEOUT, which is not a socket
// failure; other failures are -1 with KZE_INTERNAL or KZE_MSG_IO.  A
// failure after some datagrams came is reported by the next call.
int chanRcvDgrams_(int chfd, chanDgram *dgrams, int count);
// b_read_fix and b_write_fix on the channel's socket.
int chanRead_(int chfd, char *buf, int len);
int chanWrite_(int chfd, char *buf, int len);
// Writes 'in' (its data, 'len' bytes; then, when in->next links an extra
// block, that block's length as a big-endian word and its data) and reads
// one framed reply: 'outhdr' gets the header, 'out' a body of exactly
// outhdr->length bytes that the caller frees (null data for 0).  'out'
// null: send only.  'timeout' in milliseconds, 0 or less = no limit.
// -1 with KZE_TIMEOUT, KZE_SELECT, KZE_PROTOCOL (reply above
// KZ_MSG_MAX_LEN), KZE_NO_MEMORY, KZE_MSG_IO or the header reader's error.
int chanRpc_(int chfd, chanBuf *in, chanBuf *out, QMXHeader *outhdr, int timeout);

// The select loop: waits on every server and buffered channel and on the
// descriptors already in sockmask->rmask, completes connects, moves bytes
// of buffered channels, and fills 'chanmask'.  The count of ready events,
// 0 at time-out, -1 when select fails (errno kept, chanmask untouched).
// Buffered channels appear only in chanmask; the caller's own descriptors
// (and server channels' sockets) keep their bits in sockmask.
// A broken channel is reported in emask; nothing more is read or written
// on it.  Neither a broken channel nor one whose complete message has not
// been dequeued is waited on for input (its socket may stay readable, and
// the loop would spin); each is reported again on every pass that returns
// events, until the caller closes it or takes the message.
// The count is the number of ready descriptors, less the buffered
// channels whose read did not complete a message, plus those repeated
// reports.
int chanSelect_(chanMasks *sockmask, chanMasks *chanmask, struct timeval *timeout);
// Bytes a message body is read in at first; the buffer then doubles as
// the body arrives, up to the length the header announced.
#define CHAN_READ_CHUNK 65536
// The largest body a header may announce on this channel (at most, and by
// default, KZ_MSG_MAX_LEN); a header announcing more breaks the channel
// (CHAN_ERR_PROTOCOL).  0, or -1 with cherrno CHERR_BAD_CHANNEL.
int chanSetMsgMax_(int chfd, unsigned maxLen);
// Since when the channel holds part of a message (kzSys.time seconds), 0
// when it holds none: a peer that starts a message and never ends it
// holds its buffer until the caller closes the channel.
time_t chanPartialSince_(int chfd);
// Bytes a channel holds of messages not yet taken: read into its receive
// queue and still unread in its socket.  0 for a channel whose peer has
// sent nothing since its last message was taken; -1 with cherrno
// CHERR_BAD_CHANNEL.
int chanPendingBytes_(int chfd);
// Leaves a channel out of chanSelect_'s wait (paused 1) or takes it back
// (0): a server socket that stays readable while every receive fails
// would otherwise end every wait at once.  0, or -1 with cherrno
// CHERR_BAD_CHANNEL for a number outside the table or a free row.
int chanPause_(int chfd, int paused);
// Appends 'buf' (data and len set) to the send queue, which then owns it.
// -1 with cherrno CHERR_BAD_CHANNEL or CHERR_NOT_CONNECTED, or kzerrno
// KZE_BAD_ARGUMENT for a buffer without data; the buffer stays the
// caller's on failure.
int chanEnqueue_(int chfd, chanBuf *buf);
// Takes the complete message off the receive queue; the caller frees it
// with chanFreeBuf_.  -1 with cherrno CHERR_BAD_CHANNEL,
// CHERR_NOT_CONNECTED or CHERR_NO_MESSAGE (nothing complete yet), or with
// kzerrno KZE_BAD_ARGUMENT for a null output.
int chanDequeue_(int chfd, chanBuf **buf);
// A new buffer with 'size' zeroed bytes, pos and len 0, not linked (next
// and prev null, which chanRpc_ reads as "no extra block"); 0, or -1.
int chanAllocBuf_(chanBuf **buf, int size);
// Frees data and buffer unless null or stashed; 0.
int chanFreeBuf_(chanBuf *buf);
// Clears the stashed mark and frees; -1 for null.
int chanFreeStashedBuf_(chanBuf *buf);
// A buffer without data linked to itself (an empty queue); null when out
// of memory.
chanBuf *newChanBuf(void);
void appendChanBuf(chanBuf *buf, chanBuf *sentinel);
void pushChanBuf(chanBuf *buf, chanBuf *sentinel);
void unlinkChanBuf(chanBuf *buf);

// Tests: read-only view of a row (null outside the table), the table's
// sizes, and a fresh table sized from the current open-file limit (every
// channel closed first, chanIndex back to 0).
const chanEntry *chanEntryOf_(int chfd);
void chanTableSizes_(int *maxSize, int *growSize, int *allocSize);
int chanResetTable_(void);

#endif
