// A client program built against the base library alone: no requirement
// language, no Tcl, no daemon code.  It links only when the base library
// holds everything its units need, and exits 0 when a few calls behave.
#include <cstdio>
#include <cstring>

#include "lib/kz.h"
#include "lib/misc.h"
#include "lib/table.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"

static int failures = 0;

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "baselib_only: %s\n", what);
        failures++;
    }
}

int main()
{
    check(kzStrlen(nullptr) == 0 && kzStrlen("abc") == 3, "kzStrlen");
    check(isint_("42") && !isint_("4x"), "isint_");
    check(isUnsetLoad(UNSET_LOAD) && isUnsetLoad(-(-UNSET_LOAD)) && !isUnsetLoad(1.0f), "isUnsetLoad");

    hashTable tab;
    h_initTab_(&tab, 8);
    int isNew = 0;
    h_addEnt_(&tab, "hosta", &isNew);
    check(isNew == 1 && h_getEnt_(&tab, "hosta") != nullptr && h_getEnt_(&tab, "hostb") == nullptr,
          "hash table");
    h_delTab_(&tab);

    // A ping header and a masterInfo body, encoded and decoded again.
    char buf[256];
    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    initQMXHeader_(&hdr);
    hdr.opCode = OP_MASTER_INFO;
    masterInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.hostName, sizeof info.hostName, "%s", "hosta");
    info.portno = 6879;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    bool encoded = xdr_encodeMsg(&xdrs, &info, &hdr, xdr_masterInfo, 0, nullptr);
    xdr_destroy(&xdrs);
    check(encoded, "encode");

    QMXHeader back;
    masterInfo decoded;
    memset(&back, 0, sizeof back);
    memset(&decoded, 0, sizeof decoded);
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_DECODE);
    bool ok = xdr_QMXHeader(&xdrs, &back) && xdr_masterInfo(&xdrs, &decoded, &back);
    xdr_destroy(&xdrs);
    check(ok && back.opCode == OP_MASTER_INFO && strcmp(decoded.hostName, "hosta") == 0 &&
              decoded.portno == 6879,
          "decode");

    if (failures == 0)
        printf("baselib_only: ok\n");
    return failures == 0 ? 0 : 1;
}
