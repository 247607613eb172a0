// The requests the daemon knows, in one table: for each code its handler,
// who may send it and how it may come, and whether only the master serves
// it; the one check of a sender against that table; the dispatch of a
// datagram; and the reply every handler answers with.
#ifndef VOQ_DISPATCH_H
#define VOQ_DISPATCH_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include "lib/xdr.h"
#include "voq/conf.h"

struct qmxAuth;

// Privileged ports: the programs of the super-user send from these.
#define PRIV_PORT_MIN 512
#define PRIV_PORT_MAX 1023

// The code families: the queries of client programs are the codes up to
// OP_QUERY_LAST; the messages between the masters of clusters start at
// OP_CINFO.  A client channel carries the first, the other channels the
// second.
#define OP_QUERY_LAST 49

// Who may send a request and how it may come: the bits of
// requestRow.senders.  A row names every way its request may come
// (SENDER_HOST, SENDER_ANYWHERE, SENDER_CLIENT, SENDER_CLUSTER,
// SENDER_NEWCHAN); the port bits are alternatives, checked for senders
// known by their address alone (datagrams, connections being accepted);
// SENDER_LOCAL and SENDER_ADMIN must hold besides.
#define SENDER_HOST 0x001       // a datagram from a host of the own cluster
#define SENDER_ANYWHERE 0x002   // a datagram from any address, not looked up
#define SENDER_LOCAL 0x004      // the sender is the local host
#define SENDER_PRIV_PORT 0x008  // from a privileged port
#define SENDER_VOQ_PORT 0x010   // from the daemon port: another daemon
#define SENDER_ADMIN 0x020      // the request names an administrator
#define SENDER_CLIENT 0x040     // on a stream client channel
#define SENDER_CLUSTER 0x080    // on a registered channel to another master
#define SENDER_NEWCHAN 0x100    // on an accepted channel not registered yet
#define SENDER_PORTS (SENDER_PRIV_PORT | SENDER_VOQ_PORT)
#define SENDER_DGRAM (SENDER_HOST | SENDER_ANYWHERE)

// requestRow.refused, beside a reply code: what a datagram sender that
// the dispatcher refuses gets.
#define REFUSED_DROPPED 0
// The handler checks the sender itself, at the point its order wants:
// after its first log line, or once the body has named the user.
#define REFUSED_BY_HANDLER (-1)

// Every request handler: the decoder after the header, the sender's
// address, the request header, the sender's host (null for SENDER_ANYWHERE
// requests and on channels to other clusters) and the stream channel the
// answer goes on (-1: by datagram to 'from').
typedef void (*requestHandler)(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host,
                               int chan);

struct requestRow {
    int code;
    const char *name;         // the handler's, also in the dispatcher's lines
    requestHandler handler;   // null: this daemon does not serve it yet
    unsigned senders;         // SENDER_ bits
    unsigned debugLifts;      // the SENDER_ checks a debug level lifts
    int refused;              // datagrams: a reply code, REFUSED_DROPPED or
                              // REFUSED_BY_HANDLER; a refused stream
                              // message closes its channel
    bool needsMaster;         // a slave drops it before the handler
    bool childServes;         // on a client channel: answered by a forked
                              // child (clientReq), not by the daemon
};

extern const requestRow requestTable[];
extern const int requestTableRows;

// The row of a request code; null for a code this daemon does not know.
const requestRow *requestRowOf(int code);

// The one check of a sender.  'arrival' is how the request came (one of
// SENDER_HOST, SENDER_ANYWHERE, SENDER_CLIENT, SENDER_CLUSTER,
// SENDER_NEWCHAN); 'from' the sender's address; 'host' its host, null when
// unknown; 'auth' the user the body names, null before the body is read
// (SENDER_ADMIN is then not checked).  0 when the sender may send request
// 'code' that way; otherwise the SENDER_ bits it fails, the arrival bit
// alone when the request may not come that way (or the code is unknown).
// A sender address that is not IPv4 fails the port bits (logged).
unsigned senderRefusal(int code, unsigned arrival, const struct sockaddr_in *from, const hostNode *host,
                       qmxAuth *auth);

// Decodes the header of one received datagram of 'len' bytes, finds the
// sender's host and dispatches the request by the table.
void handleDatagram(char *buf, int len, struct sockaddr_in *from);

// Tests: forgets the last unknown code logged.
void resetDispatchState(void);

// A request whose handler this daemon lacks: logged with 'fname' and
// dropped, never answered with a reply that could mislead the sender.
void unservedRequest(const char *fname, int code, struct sockaddr_in *from);

// How sendReply logs a failure: 'fname' first in every line; an encoding
// failure as "%s: %s() failed." naming 'encodeStep'; a send failure in
// the form 'sendForm' names, with 'send' as the call named or (for
// REPLY_LOG_ACK) as the whole line.
enum {
    REPLY_LOG_ADDR,   // "%s: %s(%s) failed, %m." with the receiver's address
    REPLY_LOG_CHAN,   // "%s: %s(%d) failed, %m." with the service channel
    REPLY_LOG_STEP,   // "%s: %s() failed."
    REPLY_LOG_ACK,    // 'send' with the receiver's address and the length
};
struct replyLog {
    const char *fname;
    const char *encodeStep;
    int sendForm;
    const char *send;
};

// sendReply option: the header's length counts the body on a datagram
// too.  On a stream it always does; a datagram receiver never reads it,
// and most datagram replies carry 0.
#define REPLY_COUNT_LENGTH 0x1
// Room of a reply when the caller gives no buffer.
#define REPLY_BUF 8192

// Answers request 'reqHdr' with 'replyCode' (the request's refCode echoed,
// version 7) and, when given, 'body' encoded by 'encode': by datagram on
// voqSock to 'to' when chan < 0, else written on stream channel 'chan'.
// The message is built in 'buf' of 'size' bytes, or in one of REPLY_BUF
// bytes when 'buf' is null.  0 when sent; -1 after logging as 'log' says.
int sendReplyMsg(const replyLog &log, struct sockaddr_in *to, int chan, QMXHeader *reqHdr, int replyCode,
                 void *body, xdrFunc encode, int options, char *buf, int size);

inline int sendReply(const replyLog &log, struct sockaddr_in *to, int chan, QMXHeader *reqHdr, int replyCode)
{
    return sendReplyMsg(log, to, chan, reqHdr, replyCode, nullptr, nullptr, 0, nullptr, 0);
}

template <typename T>
inline int sendReply(const replyLog &log, struct sockaddr_in *to, int chan, QMXHeader *reqHdr, int replyCode,
                     T *body, bool_t (*encode)(XDR *, T *, QMXHeader *), int options = 0, char *buf = nullptr,
                     int size = 0)
{
    return sendReplyMsg(log, to, chan, reqHdr, replyCode, static_cast<void *>(body),
                        reinterpret_cast<xdrFunc>(encode), options, buf, size);
}

// Answers a request with a header alone carrying 'replyCode': by datagram
// to 'to' when chan < 0, else on stream channel 'chan'.
void errorBack(struct sockaddr_in *to, QMXHeader *reqHdr, int replyCode, int chan);

#endif
