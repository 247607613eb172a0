// Information requests.
#ifndef VOQ_INFO_H
#define VOQ_INFO_H

#include <netinet/in.h>
#include <rpc/xdr.h>

#include "lib/xdr.h"

// Ping: REPLY_OK with the daemon's host name.
void pingReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr);

#endif
