// One datagram through header decode, sender look-up and dispatch, as the
// main loop hands it over.  The first input byte picks the sender (the
// local host, or an address outside the cluster), whether foreign senders
// are answered and whether this daemon is the master; the rest is the
// datagram.  Replies go only to loopback addresses.
//
// With a record number in the first byte's upper half, the datagram's
// body is instead decoded (with its header's version) and freed by one of
// the cluster and shared-resource records that come from peers and
// clients on other paths.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/channel.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "lib/xdrvoq.h"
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
    static char clusterName[] = "fuzzcluster";
    static hostNode local;
    static clusterNode cluster;
    local.hostName = hostName;
    cluster.clName = clusterName;
    cluster.status = CLUS_STAT_OK | CLUS_STAT_CONFIGURED | CLUS_STAT_INFO | CLUS_STAT_RECV_FROM | CLUS_STAT_SEND_TO;
    cluster.hostList = &local;
    cluster.masterKnown = 1;
    cluster.masterPtr = &local;
    cluster.numServers = 1;
    cluster.chan = -1;
    myHostPtr = &local;
    myClusterPtr = targetClusterList = &cluster;

    // One host model, for the CPU-factor request.
    static float factor = 2.5f;
    int isNew = 0;
    h_initTab_(&hostModelTbl, HASH_DEFAULT_SIZE);
    h_addEnt_(&hostModelTbl, "PC", &isNew)->data = &factor;

    // One shared resource with an instance on the local host, so that the
    // shared-resource request copies instances and host names.
    static char resName[] = "licenses";
    static char value[] = "4";
    static hostNode *members[] = {&local};
    static resourceInstance instance = {resName, 1, members, value, value, 0, nullptr};
    static resourceInstance *instances[] = {&instance};
    static sharedResource licenses = {resName, 1, instances};
    static sharedResource *resources[] = {&licenses};
    hostResources = resources;
    numHostResources = 1;

    voqSock = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    return 0;
}

// Decodes one record over the body after the datagram's header and frees
// what the decode left.
template <typename T>
static void decodeRecord(const uint8_t *msg, size_t len, bool_t (*fn)(XDR *, T *, QMXHeader *))
{
    QMXHeader hdr;
    T record;
    memset(&hdr, 0, sizeof hdr);
    memset(&record, 0, sizeof record);
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)msg, (u_int)len, XDR_DECODE);
    if (xdr_QMXHeader(&xdrs, &hdr)) {
        fn(&xdrs, &record, &hdr);
        xdr_qmxfree(fn, &record, &hdr);
    }
    xdr_destroy(&xdrs);
}

static void decodeCluster(int which, const uint8_t *msg, size_t len)
{
    switch (which) {
    case 1: decodeRecord(msg, len, xdr_clusterInfoReq); break;
    case 2: decodeRecord(msg, len, xdr_shortCInfo); break;
    case 3: decodeRecord(msg, len, xdr_clusterInfoReply); break;
    case 4: decodeRecord(msg, len, xdr_cInfo); break;
    case 5: decodeRecord(msg, len, xdr_clusterList); break;
    case 6: decodeRecord(msg, len, xdr_resourceInfoReq); break;
    case 7: decodeRecord(msg, len, xdr_resourceInfoReply); break;
    case 8: decodeRecord(msg, len, xdr_sharedResEntry); break;
    case 9: decodeRecord(msg, len, xdr_sharedResInstance); break;
    default: break;
    }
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
    masterMe = (data[0] & 4) ? 1 : 0;
    if (data[0] >> 4) {
        decodeCluster(data[0] >> 4, data + 1, size - 1);
        return 0;
    }

    static char buf[VOQ_DGRAM_BUF];
    size_t len = size - 1 > sizeof buf ? sizeof buf : size - 1;
    memcpy(buf, data + 1, len);
    handleDatagram(buf, (int)len, &from);
    return 0;
}
