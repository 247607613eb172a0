// Information requests.
#ifndef VOQ_INFO_H
#define VOQ_INFO_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include "lib/xdr.h"
#include "voq/conf.h"

// Size of the reply buffer of the datagram handlers; wrongMaster writes
// into a buffer of this size.
#define INFO_REPLY_BUF 8192

// Ping: REPLY_OK with the daemon's host name.
void pingReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// Request 5, any daemon: REPLY_OK with the master's (else the previous
// master's) masterInfo, or REPLY_MASTER_UNKNOWN.
void masterInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int chan);
// The answer of a slave to a request only the master serves:
// REPLY_WRONG_MASTER with the master's masterInfo, or REPLY_MASTER_UNKNOWN
// without a body; by datagram to 'to' when chan < 0, else on stream
// channel 'chan'.  'buffer' holds INFO_REPLY_BUF bytes.
void wrongMaster(struct sockaddr_in *to, char *buffer, QMXHeader *reqHdr, int chan);

#endif
