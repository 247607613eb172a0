/*
 * Converts small records between memory and an XDR stream, with x_op choosing whether a routine
 * encodes, decodes or frees. Fields go through the XDR primitives one after another, so the order
 * of the calls is the wire format and both ends must keep it. Decoders that allocate read a length
 * first, test it against the bytes left in the stream, and store the pointer in the record once
 * the bytes have arrived. Such a record owns its memory until the same routine runs with XDR_FREE.
 * Nothing is kept between calls here.
 */
#include "lib/xdrmisc.h"

#include "lib/misc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Row routines for xdr_arrayElement over records that carry no header.
static bool_t intRow(XDR *xdrs, void *value, QMXHeader *)
{
    return xdr_int(xdrs, static_cast<int *>(value));
}

static bool_t pidInfoRow(XDR *xdrs, void *row, QMXHeader *)
{
    return xdr_pidInfo(xdrs, static_cast<pidInfo *>(row));
}

// A count read off the wire may size an allocation only when that many
// rows of at least 'rowBytes' bytes can still follow in the stream.
static bool countFits(XDR *xdrs, int count, unsigned int rowBytes)
{
    // Dividing the limit instead of multiplying the count keeps the arithmetic from wrapping:
    // 8-byte rows allow a count up to KZ_MSG_MAX_LEN / 8, so the product below cannot exceed
    // KZ_MSG_MAX_LEN.
    if (count < 0 || static_cast<unsigned int>(count) > KZ_MSG_MAX_LEN / rowBytes)
        return false;
    return xdrHasBytes_(xdrs, static_cast<unsigned int>(count) * rowBytes);
}

// Kind 2: a length, then that many bytes as an opaque block, decoded into
// an allocation of their own.
static bool_t authData(XDR *xdrs, qmxAuth *auth)
{
    int len = auth->kindData.data.len;
    u_int blockLen = 0;
    char *bytes;

    if (xdrs->x_op == XDR_ENCODE) {
        if (len < 0 || (len > 0 && auth->kindData.data.bytes == nullptr))
            return FALSE;
        blockLen = static_cast<u_int>(len);
        bytes = auth->kindData.data.bytes;
        // The length travels twice, as a word of its own and as the block's length: 5 bytes take 4
        // + 4 + 5 and 3 of padding, 16 in all.
        return xdr_int(xdrs, &len) && xdr_bytes(xdrs, &bytes, &blockLen, blockLen);
    }

    // Clearing the pair first means that a failure further down leaves no stale pointer for
    // XDR_FREE to pass to free.
    auth->kindData.data.len = 0;
    auth->kindData.data.bytes = nullptr;
    if (!xdr_int(xdrs, &len))
        return FALSE;
    if (len < 0 || !xdrHasBytes_(xdrs, static_cast<u_int>(len)))
        return FALSE;
    bytes = nullptr;
    // Zeroed memory matters because the block brings its own length, which may be smaller than
    // 'len': with len 8 and a block of 5 bytes, the last 3 bytes read as zero.
    if (len > 0 && (bytes = static_cast<char *>(calloc(static_cast<size_t>(len), 1))) == nullptr)
        return FALSE;
    if (!xdr_bytes(xdrs, &bytes, &blockLen, static_cast<u_int>(len))) {
        free(bytes);
        return FALSE;
    }
    auth->kindData.data.len = len;
    auth->kindData.data.bytes = bytes;
    return TRUE;
}

// Kind 3: a length, then the bytes into the record's own area.
static bool_t authArea(XDR *xdrs, qmxAuth *auth)
{
    int len = auth->kindData.area.len;
    u_int blockLen = 0;
    char *bytes = auth->kindData.area.bytes;

    if (xdrs->x_op == XDR_DECODE)
        auth->kindData.area.len = 0;
    // The encoder tests the range before the length goes out. The same test after xdr_int protects
    // the decoder, whose 'len' has just been replaced by the value from the stream.
    if (xdrs->x_op == XDR_ENCODE && (len < 0 || len > AUTH_AREA_LEN))
        return FALSE;
    if (!xdr_int(xdrs, &len))
        return FALSE;
    if (len < 0 || len > AUTH_AREA_LEN)
        return FALSE;
    blockLen = static_cast<u_int>(len);
    if (!xdr_bytes(xdrs, &bytes, &blockLen, static_cast<u_int>(len)))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        auth->kindData.area.len = len;
    return TRUE;
}

// Carries uid, gid, user name, kind, the body that the kind selects, and the options word. When
// decoding, the kind comes from the stream and decides which union member is valid, so it is read
// before the body, and XDR_FREE must find it unchanged.
bool_t xdr_qmxAuth(XDR *xdrs, qmxAuth *auth, QMXHeader *hdr)
{
    char *name = auth->userName;
    bool_t ok;

    if (xdrs->x_op == XDR_FREE) {
        // For another kind the union holds no pointer, and freeing would take data bytes for an
        // address.
        if (auth->kind == AUTH_KIND_DATA) {
            free(auth->kindData.data.bytes);
            auth->kindData.data.bytes = nullptr;
        }
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        auth->userName[0] = '\0';
    else if (memchr(auth->userName, '\0', sizeof auth->userName) == nullptr)
        return FALSE;

    // 'name' points at the record's own buffer, so xdr_string decodes in place without allocating;
    // its bound of 39 characters leaves room for the NUL.
    if (!xdr_int(xdrs, &auth->uid) || !xdr_int(xdrs, &auth->gid) ||
        !xdr_string(xdrs, &name, AUTH_USERNAME_LEN - 1) || !xdr_int(xdrs, &auth->kind))
        return FALSE;

    if (auth->kind == AUTH_KIND_DATA)
        ok = authData(xdrs, auth);
    else if (auth->kind == AUTH_KIND_AREA)
        ok = authArea(xdrs, auth);
    else
        ok = xdr_arrayElement(xdrs, &auth->kindData.value, hdr, intRow);
    if (!ok)
        return FALSE;

    if (xdrs->x_op == XDR_ENCODE) {
        // The block always says that its sender runs on UNIX.
        auth->options = AUTH_OPT_UNIX;
        ok = xdr_int(xdrs, &auth->options);
    } else if (hdr == nullptr || hdr->version >= 6) {
        // A sender below version 6 ends the block without an options word, and reading one would
        // consume bytes of whatever follows. A null header counts as a sender that has the word.
        ok = xdr_int(xdrs, &auth->options);
    } else {
        auth->options = -1;
    }
    // The body was decoded but the record as a whole is refused, so the allocation is released
    // here.
    if (!ok && xdrs->x_op == XDR_DECODE && auth->kind == AUTH_KIND_DATA) {
        free(auth->kindData.data.bytes);
        auth->kindData.data.bytes = nullptr;
        auth->kindData.data.len = 0;
    }
    return ok;
}

// The size bound rounds each term down by itself; its fixed part leaves
// room for the padding that the rounding takes off.
static int roundDown4(int n)
{
    return n & ~3;
}

// Works from the record alone, without a stream. A 5-character name gives 4 + 44 = 48 with a plain
// value, and 4 + 8 + 48 = 60 with 10 bytes of data.
int xdr_qmxAuthSize(const qmxAuth *auth)
{
    int nameLen, dataLen = 0;

    if (auth == nullptr)
        return 0;
    nameLen = static_cast<int>(strnlen(auth->userName, sizeof auth->userName));
    if (auth->kind == AUTH_KIND_DATA)
        dataLen = auth->kindData.data.len;
    else if (auth->kind == AUTH_KIND_AREA)
        dataLen = auth->kindData.area.len;
    else
        return roundDown4(nameLen) + 44;
    if (dataLen < 0)
        dataLen = 0;
    return roundDown4(nameLen) + roundDown4(dataLen) + 48;
}

// A fixed-size value whose bytes travel as an opaque block of 'size';
// decoding refuses a longer block.
static bool_t fixedOpaque(XDR *xdrs, void *value, u_int size)
{
    // The buffer limits 'size' to 4; the callers pass 2 and 4. It starts out zeroed, so a decoded
    // block shorter than 'size' fills the rest of the value with zeros.
    char bytes[4] = {0, 0, 0, 0};
    char *sp = bytes;
    u_int len = size;

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op == XDR_ENCODE)
        memcpy(bytes, value, size);
    if (!xdr_bytes(xdrs, &sp, &len, size))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        memcpy(value, bytes, size);
    return TRUE;
}

bool_t xdr_portno(XDR *xdrs, uint16_t *port)
{
    return fixedOpaque(xdrs, port, sizeof *port);
}

bool_t xdr_address(XDR *xdrs, uint32_t *addr)
{
    return fixedOpaque(xdrs, addr, sizeof *addr);
}

bool_t xdr_time_t(XDR *xdrs, time_t *t)
{
    // The word is unsigned, so where time_t is wider than 32 bits a time of -1 goes out as
    // 0xFFFFFFFF and comes back as 4294967295.
    uint32_t word = static_cast<uint32_t>(*t);

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_u_int32_t(xdrs, &word))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *t = static_cast<time_t>(word);
    return TRUE;
}

bool_t xdr_qmxLimit(XDR *xdrs, qmxLimit *limit)
{
    for (uint32_t &word : limit->limit)
        if (!xdr_u_int32_t(xdrs, &word))
            return FALSE;
    return TRUE;
}

int getXdrStrlen(const char *s)
{
    // Adding 7 covers the length word and the rounding up in one step: 3 characters give 10, cut
    // to 8, and 5 characters give 12.
    return static_cast<int>((kzStrlen(s) + 7) & ~static_cast<size_t>(3));
}

bool_t xdr_QMXlong(XDR *xdrs, int *value)
{
    // The value travels as 64 bits, high word first, with the sign spread over the high word: 5
    // goes out as 0 and 5, and -5 as -1 and -5.
    int32_t high = *value < 0 ? -1 : 0;
    int32_t low = *value;

    if (!xdr_int32_t(xdrs, &high) || !xdr_int32_t(xdrs, &low))
        return FALSE;
    if (xdrs->x_op != XDR_DECODE)
        return TRUE;
    // A 64-bit value that does not fit an int is pinned to the nearer bound. High 0 with low
    // 0x80000000 is 2147483648 and becomes INT_MAX; high -1 with low 0x7FFFFFFF is -2147483649 and
    // becomes INT_MIN.
    if (high > 0 || (high == 0 && low < 0))
        *value = INT_MAX;
    else if (high < -1 || (high == -1 && low >= 0))
        *value = INT_MIN;
    else
        *value = low;
    return TRUE;
}

bool_t xdr_ktext(XDR *xdrs, ktext *kt)
{
    int len = kt->length;
    u_int blockLen;
    char *bytes = reinterpret_cast<char *>(kt->dat);

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_int(xdrs, &len))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        kt->length = 0;
        kt->mbz = 0;
    }
    // Length 0 ends the record for both directions: no block follows, not even an empty one.
    if (len == 0)
        return TRUE;
    blockLen = static_cast<u_int>(len);
    if (len < 0 || len > KTEXT_MAX_LEN ||
        !xdr_bytes(xdrs, &bytes, &blockLen, static_cast<u_int>(len))) {
        fprintf(stderr, "xdr_ktext: failed length %d\n", len);
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE)
        kt->length = len;
    return TRUE;
}

bool_t xdr_stat(XDR *xdrs, struct stat *st)
{
    // The array order is the wire order, and the decoder's indices below must follow it. The
    // members differ in width between platforms, so each is narrowed to a 32-bit word first.
    int32_t fields[11] = {
        static_cast<int32_t>(st->st_dev),   static_cast<int32_t>(st->st_ino),
        static_cast<int32_t>(st->st_mode),  static_cast<int32_t>(st->st_nlink),
        static_cast<int32_t>(st->st_uid),   static_cast<int32_t>(st->st_gid),
        static_cast<int32_t>(st->st_rdev),  static_cast<int32_t>(st->st_size),
        static_cast<int32_t>(st->st_atime), static_cast<int32_t>(st->st_mtime),
        static_cast<int32_t>(st->st_ctime),
    };

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    for (int32_t &field : fields)
        if (!xdr_int32_t(xdrs, &field))
            return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        st->st_dev = static_cast<dev_t>(fields[0]);
        st->st_ino = static_cast<ino_t>(fields[1]);
        st->st_mode = static_cast<mode_t>(fields[2]);
        st->st_nlink = static_cast<nlink_t>(fields[3]);
        st->st_uid = static_cast<uid_t>(fields[4]);
        st->st_gid = static_cast<gid_t>(fields[5]);
        st->st_rdev = static_cast<dev_t>(fields[6]);
        st->st_size = fields[7];
        st->st_atime = fields[8];
        st->st_mtime = fields[9];
        st->st_ctime = fields[10];
    }
    return TRUE;
}

bool_t xdr_qmxRusage(XDR *xdrs, qmxRusage *ru)
{
    double *values[] = {
        &ru->utime,  &ru->stime,   &ru->maxrss,  &ru->ixrss,  &ru->ismrss,
        &ru->idrss,  &ru->isrss,   &ru->minflt,  &ru->majflt, &ru->nswap,
        &ru->inblock, &ru->oublock, &ru->ioch,   &ru->msgsnd, &ru->msgrcv,
        &ru->nsignals, &ru->nvcsw, &ru->nivcsw,  &ru->exutime,
    };

    for (double *value : values)
        if (!xdr_double(xdrs, value))
            return FALSE;
    return TRUE;
}

bool_t xdr_var_string(XDR *xdrs, char **str)
{
    unsigned int pos;
    uint32_t len;
    char *sp;

    if (xdrs->x_op == XDR_FREE) {
        free(*str);
        *str = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        sp = *str != nullptr ? *str : const_cast<char *>("");
        return xdr_string(xdrs, &sp, static_cast<u_int>(kzStrlen(sp) + 1));
    }

    *str = nullptr;
    // The length is read once to size the buffer, then the position goes back so that xdr_string
    // can read the same word again along with the characters. A 5-character string gets a 6-byte
    // buffer.
    pos = XDR_GETPOS(xdrs);
    if (!xdr_u_int32_t(xdrs, &len))
        return FALSE;
    // The characters must be in the stream before they size an allocation.
    if (len > KZ_MSG_MAX_LEN || !xdrHasBytes_(xdrs, len))
        return FALSE;
    if ((sp = static_cast<char *>(malloc(len + 1))) == nullptr)
        return FALSE;
    if (!XDR_SETPOS(xdrs, pos) || !xdr_string(xdrs, &sp, len + 1)) {
        free(sp);
        return FALSE;
    }
    *str = sp;
    return TRUE;
}

bool_t xdr_lenData(XDR *xdrs, lenData *ld)
{
    int len = ld->len;
    u_int blockLen;
    char *bytes;

    if (xdrs->x_op == XDR_FREE) {
        free(ld->data);
        ld->data = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (len < 0 || (len > 0 && ld->data == nullptr))
            return FALSE;
        if (!xdr_int(xdrs, &len))
            return FALSE;
        // Length 0 sends no block, unlike kind 2 of the authentication record, which sends an
        // empty one.
        if (len == 0)
            return TRUE;
        blockLen = static_cast<u_int>(len);
        bytes = ld->data;
        return xdr_bytes(xdrs, &bytes, &blockLen, blockLen);
    }

    ld->len = 0;
    ld->data = nullptr;
    if (!xdr_int(xdrs, &len))
        return FALSE;
    if (len == 0)
        return TRUE;
    if (len < 0 || !xdrHasBytes_(xdrs, static_cast<u_int>(len)))
        return FALSE;
    if ((bytes = static_cast<char *>(calloc(static_cast<size_t>(len), 1))) == nullptr)
        return FALSE;
    if (!xdr_bytes(xdrs, &bytes, &blockLen, static_cast<u_int>(len))) {
        free(bytes);
        return FALSE;
    }
    ld->len = len;
    ld->data = bytes;
    return TRUE;
}

bool_t my_xdr_float(XDR *xdrs, float *f)
{
    return xdr_float(xdrs, f);
}

bool_t xdr_pidInfo(XDR *xdrs, pidInfo *pi)
{
    return xdr_int(xdrs, &pi->pid) && xdr_int(xdrs, &pi->ppid) && xdr_int(xdrs, &pi->pgid) &&
           xdr_int(xdrs, &pi->jobId);
}

// One counted array of element rows: allocated from the count when
// decoding, freed again (count 0) when a row fails.
static bool_t jRusageRows(XDR *xdrs, QMXHeader *hdr, int *count, void **rows, size_t rowSize,
                          xdrFunc rowFn)
{
    if (!xdr_int(xdrs, count))
        return FALSE;
    // A zero count skips the allocation and leaves '*rows' as the caller set it, which xdr_jRusage
    // makes null.
    if (xdrs->x_op == XDR_DECODE && *count != 0) {
        // Every row is an element of at least 8 bytes.
        if (!countFits(xdrs, *count, 8) ||
            (*rows = calloc(static_cast<size_t>(*count), rowSize)) == nullptr) {
            *count = 0;
            return FALSE;
        }
    }
    if (*count > 0 && *rows == nullptr)
        return FALSE;
    for (int i = 0; i < *count; i++) {
        if (!xdr_arrayElement(xdrs, static_cast<char *>(*rows) + i * rowSize, hdr, rowFn)) {
            if (xdrs->x_op == XDR_DECODE) {
                free(*rows);
                *rows = nullptr;
                *count = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_jRusage(XDR *xdrs, jRusage *ru, QMXHeader *hdr)
{
    void *pids, *pgids;

    if (xdrs->x_op == XDR_FREE) {
        free(ru->pidInfo);
        ru->pidInfo = nullptr;
        free(ru->pgid);
        ru->pgid = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        ru->pidInfo = nullptr;
        ru->pgid = nullptr;
    }
    if (!xdr_int(xdrs, &ru->mem) || !xdr_int(xdrs, &ru->swap) || !xdr_int(xdrs, &ru->utime) ||
        !xdr_int(xdrs, &ru->stime))
        return FALSE;

    pids = ru->pidInfo;
    bool_t ok = jRusageRows(xdrs, hdr, &ru->npids, &pids, sizeof(pidInfo), pidInfoRow);
    // Stored back even on failure, so that the record sees the null which jRusageRows leaves after
    // freeing the rows.
    ru->pidInfo = static_cast<pidInfo *>(pids);
    if (!ok)
        return FALSE;
    pgids = ru->pgid;
    ok = jRusageRows(xdrs, hdr, &ru->npgid, &pgids, sizeof(int), intRow);
    ru->pgid = static_cast<int *>(pgids);
    // When this second array fails, the first one stays in the record until XDR_FREE.
    return ok;
}
