// Auxiliary XDR records: the authentication block, ports and addresses,
// strings of any length, length-prefixed data, wide integers, and the file
// status and resource-usage records offered to clients.
#ifndef KZ_LIB_XDRMISC_H
#define KZ_LIB_XDRMISC_H

#include "lib/xdr.h"

#include <sys/stat.h>
#include <ctime>

// qmxAuth.options: the requester runs on UNIX.
#define AUTH_OPT_UNIX 0x2
// Kinds of qmxAuth.kindData.
#define AUTH_KIND_DATA 2     // length and allocated bytes
#define AUTH_KIND_AREA 3     // length and bytes in the record's own area
#define AUTH_AREA_LEN 4096
#define AUTH_USERNAME_LEN 40

struct qmxAuth {
    int uid;
    int gid;
    char userName[AUTH_USERNAME_LEN];
    int kind;
    union {
        struct {
            int len;
            char *bytes;   // allocated by the decoder
        } data;            // AUTH_KIND_DATA
        struct {
            int len;
            char bytes[AUTH_AREA_LEN];
        } area;            // AUTH_KIND_AREA
        int value;         // any other kind
    } kindData;
    int options;           // AUTH_OPT_UNIX; -1 when the sender sent none
};

// Ticket text: the layout of a Kerberos version 4 ticket.
#define KTEXT_MAX_LEN 1250
struct ktext {
    int length;
    unsigned char dat[KTEXT_MAX_LEN];
    uint32_t mbz;
};

// Process resource usage: 19 values carried as XDR doubles in this order.
struct qmxRusage {
    double utime;      // user time, seconds
    double stime;      // system time, seconds
    double maxrss;
    double ixrss;
    double ismrss;     // shared memory size
    double idrss;
    double isrss;
    double minflt;
    double majflt;
    double nswap;
    double inblock;
    double oublock;
    double ioch;       // characters read and written
    double msgsnd;
    double msgrcv;
    double nsignals;
    double nvcsw;
    double nivcsw;
    double exutime;    // exact user time
};

// Length-prefixed bytes; the decoder allocates them (null for length 0).
struct lenData {
    int len;
    char *data;
};

struct pidInfo {
    int pid;
    int ppid;
    int pgid;
    int jobId;
};

// Job resource usage; the decoder allocates both arrays.
struct jRusage {
    int mem;
    int swap;
    int utime;
    int stime;
    int npids;
    struct pidInfo *pidInfo;
    int npgid;
    int *pgid;
};

// Four unsigned words, carried in order.
struct qmxLimit {
    uint32_t limit[4];
};

bool_t xdr_qmxAuth(XDR *xdrs, qmxAuth *auth, QMXHeader *hdr);
// Upper bound of the block's encoded size: the user name's length plus 44,
// or for kinds 2 and 3 the name's length plus the data length plus 48,
// the two lengths each rounded down to a multiple of 4; 0 for null.
int xdr_qmxAuthSize(const qmxAuth *auth);

// Port and IPv4 address, both in network byte order in memory (as in a
// socket address); their bytes travel as an opaque block of 2 or 4.
bool_t xdr_portno(XDR *xdrs, uint16_t *port);
bool_t xdr_address(XDR *xdrs, uint32_t *addr);
// A time value as one unsigned 32-bit word.
bool_t xdr_time_t(XDR *xdrs, time_t *t);
bool_t xdr_qmxLimit(XDR *xdrs, qmxLimit *limit);
// Encoded size of a string: (characters + 7) rounded down to a multiple
// of 4; 4 for null.
int getXdrStrlen(const char *s);

bool_t xdr_QMXlong(XDR *xdrs, int *value);
bool_t xdr_ktext(XDR *xdrs, ktext *kt);
bool_t xdr_stat(XDR *xdrs, struct stat *st);
bool_t xdr_qmxRusage(XDR *xdrs, qmxRusage *ru);
bool_t xdr_var_string(XDR *xdrs, char **str);
bool_t xdr_lenData(XDR *xdrs, lenData *ld);
bool_t my_xdr_float(XDR *xdrs, float *f);
bool_t xdr_pidInfo(XDR *xdrs, pidInfo *pi);
bool_t xdr_jRusage(XDR *xdrs, jRusage *ru, QMXHeader *hdr);

#endif
