#include "voq/info.h"

#include <cstring>

#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"
#include "voq/misc.h"
#include "voq/voq.h"

// Largest host name a reply carries.
#define INFO_MAX_HOSTNAME 256

void pingReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr)
{
    static const char fname[] = "pingReq()";
    char buf[2048];
    QMXHeader reply;
    XDR xdrs2;
    (void)xdrs;

    memset(&reply, 0, sizeof reply);
    initQMXHeader_(&reply);
    reply.opCode = REPLY_OK;
    reply.refCode = reqHdr->refCode;

    char *name = myHostPtr ? myHostPtr->hostName : nullptr;
    char empty[] = "";
    if (!name)
        name = empty;

    xdrmem_create(&xdrs2, buf, sizeof buf, XDR_ENCODE);
    if (!xdr_QMXHeader(&xdrs2, &reply) || !xdr_string(&xdrs2, &name, INFO_MAX_HOSTNAME)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_string");
        xdr_destroy(&xdrs2);
        return;
    }
    int len = (int)XDR_GETPOS(&xdrs2);
    xdr_destroy(&xdrs2);
    if (chanSendDgram_(voqSock, buf, len, from) < 0)
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "chanSendDgram_", sockAdd2Str_(from));
}

// Name, first address and TCP port of a host, as replies carry them.
static void fillMasterInfo(masterInfo *info, const hostNode *host, const in_addr_t *addr)
{
    memset(info, 0, sizeof *info);
    snprintf(info->hostName, sizeof info->hostName, "%s", host->hostName ? host->hostName : "");
    if (addr)
        info->addr = *addr;
    else if (host->numAddrs > 0 && host->addrs)
        info->addr = host->addrs[0];
    info->portno = host->statInfo.portno;
}

void masterInfoReq(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr)
{
    static const char fname[] = "masterInfoReq()";
    char buf[INFO_REPLY_BUF];
    QMXHeader reply;
    masterInfo info;
    XDR xdrs2;
    (void)xdrs;

    clusterNode *cl = myClusterPtr;
    hostNode *master = nullptr;
    if (cl)
        master = cl->masterKnown && cl->masterPtr ? cl->masterPtr : cl->prevMasterPtr;

    memset(&reply, 0, sizeof reply);
    initQMXHeader_(&reply);
    reply.opCode = master ? REPLY_OK : REPLY_MASTER_UNKNOWN;
    reply.refCode = reqHdr->refCode;

    xdrmem_create(&xdrs2, buf, sizeof buf, XDR_ENCODE);
    bool ok = xdr_QMXHeader(&xdrs2, &reply);
    if (ok && master) {
        fillMasterInfo(&info, master, nullptr);
        ok = xdr_masterInfo(&xdrs2, &info, &reply);
    }
    if (!ok) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_masterInfo");
        xdr_destroy(&xdrs2);
        return;
    }
    int len = (int)XDR_GETPOS(&xdrs2);
    xdr_destroy(&xdrs2);
    if (chanSendDgram_(voqSock, buf, len, from) < 0)
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "chanSendDgram_", sockAdd2Str_(from));
}

void wrongMaster(struct sockaddr_in *to, char *buffer, QMXHeader *reqHdr, int chan)
{
    static const char fname[] = "wrongMaster()";
    QMXHeader reply;
    masterInfo info;
    XDR xdrs;

    clusterNode *cl = myClusterPtr;
    hostNode *master = cl && cl->masterKnown ? cl->masterPtr : nullptr;

    memset(&reply, 0, sizeof reply);
    initQMXHeader_(&reply);
    reply.opCode = master ? REPLY_WRONG_MASTER : REPLY_MASTER_UNKNOWN;
    reply.refCode = reqHdr->refCode;
    if (master) {
        // In DHCP mode a host's address may have changed since start-up.
        in_addr_t *fresh = isInDHCPEnv() ? refreshHostAddr_(master->hostName) : nullptr;
        fillMasterInfo(&info, master, fresh);
    }

    xdrmem_create(&xdrs, buffer, INFO_REPLY_BUF, XDR_ENCODE);
    if (!xdr_encodeMsg(&xdrs, master ? &info : nullptr, &reply, xdr_masterInfo, 0, nullptr)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "xdr_encodeMsg");
        xdr_destroy(&xdrs);
        return;
    }
    int len = (int)XDR_GETPOS(&xdrs);
    xdr_destroy(&xdrs);
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "%s: Sending s=%d to %s", fname, chan, sockAdd2Str_(to));
    int rc = chan < 0 ? chanSendDgram_(voqSock, buffer, len, to) : (chanWrite_(chan, buffer, len) == len ? 0 : -1);
    if (rc < 0)
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "chanSendDgram_/chanWrite_", sockAdd2Str_(to));
}
