#include "voq/info.h"

#include <cstring>

#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "voq/conf.h"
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
