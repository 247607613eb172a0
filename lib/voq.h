// Client side of the daemon protocol: one call, callVoq_, finds a daemon
// that can answer (the local daemon, the master, a named host or the
// first configured server that answers), follows the master, waits with
// time-outs, decodes the reply and turns an error reply into a library
// error number.  Requests go by datagram, or over a stream connection to
// the master for the large replies.  The daemon itself never calls this.
#ifndef KZ_LIB_VOQ_H
#define KZ_LIB_VOQ_H

#include <netinet/in.h>

#include "lib/channel.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"

// Options of callVoq_ (bits).
#define CALL_NO_REPLY   0x1   // send only; 0 once sent
#define CALL_LOCAL      0x2   // the local daemon may answer, unless QMX_SERVER_HOSTS is set
#define CALL_TCP        0x4   // the stream connection to the master
#define CALL_KEEP_OPEN  0x8   // keep the stream connection open after the reply
#define CALL_NAMED_HOST 0x10  // the named host's daemon answers

// The slots: one daemon address each, with its channel.
enum {
    VOQ_SLOT_LOCAL = 0,    // the local daemon (connected datagram channel)
    VOQ_SLOT_MASTER = 1,   // the master (connected datagram channel)
    VOQ_SLOT_PROBE = 2,    // a probed or given server host (unconnected)
    VOQ_SLOT_TCP = 3,      // the master's stream port
    VOQ_SLOTS = 4,
};

// The daemon's port when QMX_VOQ_DEBUG is set.
#define VOQ_DEBUG_PORT 36000
// Time-outs in seconds, unless QMX_API_CONNTIMEOUT and QMX_API_RECVTIMEOUT
// give a value of at least 1; larger settings are cut at VOQ_TIMEOUT_MAX,
// whose milliseconds still fit an int.
#define VOQ_CONNTIMEOUT_DEFAULT 5
#define VOQ_RECVTIMEOUT_DEFAULT 20
#define VOQ_TIMEOUT_MAX 2147483
// Each request is encoded into an area of this size of its own.
#define VOQ_REQUEST_BUF 65536
// A datagram reply is received whole into an area this large: the daemon
// sends replies of up to 65536 bytes by datagram, and a datagram cut by a
// smaller area would decode as something it is not.
#define VOQ_DGRAM_REPLY_MAX 65536
// The probe asks the next server host after this long without a reply.
#define VOQ_PROBE_INTERVAL_MS 20
// A datagram call follows at most this many wrong-master replies: two
// daemons with stale views naming each other would otherwise bounce it
// at network speed.
#define VOQ_MASTER_HOPS 2
// A wrong-master reply on a stream is read from at most this many bytes.
#define VOQ_WRONG_MASTER_MAX 8192

// The process-wide state of the client side, made by initVoqSock_ at the
// first call.  Addresses and ports in network order.
struct voqClientState {
    bool initialised = false;                 // initVoqSock_ and the time-outs done
    bool refSeeded = false;                   // getRefNum_ seeded for this process
    u_short daemonPort = 0;                   // every daemon's datagram port
    struct sockaddr_in sockIds_[VOQ_SLOTS] = {};
    int voqchans_[VOQ_SLOTS] = {-1, -1, -1, -1};
    int conntimeout_ = VOQ_CONNTIMEOUT_DEFAULT;   // datagram reply, stream connect
    int recvtimeout_ = VOQ_RECVTIMEOUT_DEFAULT;   // stream reply
    masterInfo masterInfo_ = {};              // the last masterInfo received
    int masterknown_ = 0;                     // a master address was learnt from a reply
    int qmx_voq_version = -1;                 // version of the last reply header
};
extern voqClientState voqClient;

// Encodes the request (none when 'request' or its encoder is null),
// sends it where 'options' and 'host' say, and decodes a REPLY_OK body
// into 'reply' with 'replyDecoder' (nothing when either is null); the
// whole reply header goes to 'replyHeader' when given.  0, or -1 with
// kzerrno set (an error reply by err_return_).
int callVoq_(int opCode, void *request, xdrFunc requestEncoder, void *reply, xdrFunc replyDecoder,
             const char *host, int options, QMXHeader *replyHeader);
// The datagram path.  'replyBuffer' holds VOQ_DGRAM_REPLY_MAX bytes.  The
// length of the reply it received (a reply with the request's refCode
// that is neither wrong-master nor master-unknown), 0 with CALL_NO_REPLY
// once sent, or -1.
int callVoqUdp_(char *requestBuffer, char *replyBuffer, int length, QMXHeader *requestHeader,
                const char *host, int options);
// The stream path to the master: 0 with the reply's header in
// 'replyHeader' and its body in 'reply' (data the caller frees), or -1.
int callVoqTcp_(char *requestBuffer, chanBuf *reply, int length, QMXHeader *replyHeader,
                int options);
// A datagram client channel (on a reserved port for the super-user),
// connected to 'address' when it is given; -1 on failure.
int openVoqUdpChan(struct sockaddr_in *address);
// One datagram of at most 'size' bytes within 'waitMs' milliseconds (0 or
// less: only one already there); its length, or -1 with KZE_TIMEOUT or
// the channel's error.  'from' receives the sender on an unconnected
// channel.
int rcvVoqReply(int chan, char *buffer, int size, struct sockaddr_in *from, int waitMs);
// Reads the environment and sets up the slots; 0, or -1 with kzerrno (26
// when the daemon has no port).
int initVoqSock_(void);
// Sets kzerrno from a reply code and returns the code.
int err_return_(int replyCode);
// Slots 1 and 3 at the master of 'info' (its address, its stream port);
// when that address is new, the master's datagram channel and the stream
// channel are closed.
void setMasterSlots_(const masterInfo *info);
// Closes a slot's channel when it is open, keeping kzerrno and errno.
void closeVoqChan_(int *chan);

// Tests: closes the client's channels and forgets its state.
void kzResetVoqClient(void);

// Typed form: routines written for their own record types pass without
// casts.
template <typename Req, typename Rep>
inline int callVoq_(int opCode, Req *request, bool_t (*requestEncoder)(XDR *, Req *, QMXHeader *),
                    Rep *reply, bool_t (*replyDecoder)(XDR *, Rep *, QMXHeader *),
                    const char *host, int options, QMXHeader *replyHeader)
{
    return callVoq_(opCode, static_cast<void *>(request), reinterpret_cast<xdrFunc>(requestEncoder),
                    static_cast<void *>(reply), reinterpret_cast<xdrFunc>(replyDecoder), host, options,
                    replyHeader);
}
// A header-only request.
template <typename Rep>
inline int callVoq_(int opCode, Rep *reply, bool_t (*replyDecoder)(XDR *, Rep *, QMXHeader *),
                    const char *host, int options, QMXHeader *replyHeader)
{
    return callVoq_(opCode, nullptr, nullptr, static_cast<void *>(reply),
                    reinterpret_cast<xdrFunc>(replyDecoder), host, options, replyHeader);
}

#endif
