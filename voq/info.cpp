#include "voq/info.h"

#include <cstring>

#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "voq/conf.h"
#include "voq/dispatch.h"
#include "voq/misc.h"
#include "voq/voq.h"

// Largest host name a reply carries.
#define INFO_MAX_HOSTNAME 256

static const replyLog pingReply = {"pingReq()", "xdr_string", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog masterInfoReply = {"masterInfoReq()", "xdr_masterInfo", REPLY_LOG_ADDR, "chanSendDgram_"};
static const replyLog wrongMasterReply = {"wrongMaster()", "xdr_encodeMsg", REPLY_LOG_ADDR,
                                          "chanSendDgram_/chanWrite_"};

void pingReq(XDR *, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    char empty[] = "";
    stringLen name = {myHostPtr && myHostPtr->hostName ? myHostPtr->hostName : empty, INFO_MAX_HOSTNAME};
    sendReply(pingReply, from, chan, reqHdr, REPLY_OK, &name, xdr_stringLen);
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

void masterInfoReq(XDR *, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int chan)
{
    clusterNode *cl = myClusterPtr;
    hostNode *master = nullptr;
    if (cl)
        master = cl->masterKnown && cl->masterPtr ? cl->masterPtr : cl->prevMasterPtr;
    if (!master) {
        sendReply(masterInfoReply, from, chan, reqHdr, REPLY_MASTER_UNKNOWN);
        return;
    }
    masterInfo info;
    fillMasterInfo(&info, master, nullptr);
    sendReply(masterInfoReply, from, chan, reqHdr, REPLY_OK, &info, xdr_masterInfo);
}

void wrongMaster(struct sockaddr_in *to, char *buffer, QMXHeader *reqHdr, int chan)
{
    clusterNode *cl = myClusterPtr;
    hostNode *master = cl && cl->masterKnown ? cl->masterPtr : nullptr;

    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "%s: Sending s=%d to %s", "wrongMaster()", chan, sockAdd2Str_(to));
    if (!master) {
        sendReplyMsg(wrongMasterReply, to, chan, reqHdr, REPLY_MASTER_UNKNOWN, nullptr, nullptr, 0, buffer,
                     INFO_REPLY_BUF);
        return;
    }
    masterInfo info;
    // In DHCP mode a host's address may have changed since start-up.
    in_addr_t *fresh = isInDHCPEnv() ? refreshHostAddr_(master->hostName) : nullptr;
    fillMasterInfo(&info, master, fresh);
    // This reply has always counted its body in the length, by datagram
    // too.
    sendReply(wrongMasterReply, to, chan, reqHdr, REPLY_WRONG_MASTER, &info, xdr_masterInfo, REPLY_COUNT_LENGTH,
              buffer, INFO_REPLY_BUF);
}
