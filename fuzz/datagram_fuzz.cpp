// One datagram through header decode, sender look-up and dispatch, as the
// main loop hands it over.  The first input byte picks the sender (the
// local host, or an address outside the cluster) and whether foreign
// senders are answered; the rest is the datagram.  Replies go only to
// loopback addresses.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/channel.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/loop.h"
#include "voq/voq.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    setenv("QMX_ENVDIR", "/nonexistent", 1);
    kz_openlog("voqfuzz", nullptr, 1, "LOG_EMERG");
    chanInit_();

    static char hostName[] = "fuzzhost";
    static hostNode local;
    static clusterNode cluster;
    local.hostName = hostName;
    cluster.hostList = &local;
    cluster.numServers = 1;
    cluster.chan = -1;
    myHostPtr = &local;
    myClusterPtr = targetClusterList = &cluster;

    voqSock = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char reject[] = "y";
    if (size < 1)
        return 0;
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    from.sin_port = htons(9);
    from.sin_addr.s_addr = htonl((data[0] & 1) ? 0x7f000002 : INADDR_LOOPBACK);
    voqParams[VP_QMX_REJECT_NONQMXHOST].value = (data[0] & 2) ? reject : nullptr;

    static char buf[VOQ_DGRAM_BUF];
    size_t len = size - 1 > sizeof buf ? sizeof buf : size - 1;
    memcpy(buf, data + 1, len);
    handleDatagram(buf, (int)len, &from);
    return 0;
}
