/*
 * Encodes and decodes the daemon protocol's messages, moving bytes through the caller's transfer
 * function. On the way out, the body is encoded behind a gap left for the header, the header is
 * filled in once the length is known, and the whole buffer is written in one call. On the way in,
 * the header must be decoded first, because its length decides how many body bytes are read and
 * bounds their decoding. Failures of the transfer and message calls are reported through kzerrno,
 * whereas the XDR routines return only FALSE. Two separate counters supply reference numbers.
 */
#include "lib/xdr.h"

#include "lib/err.h"
#include "lib/rdwr.h"
#include "lib/xdrmisc.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Working buffer of xdr_array_string: the largest bound plus the NUL.
#define ARRAY_STRING_BUF 516

static int refNum = 0;      // getRefNum_: incremented before use
static int packRefNum = 1;  // packRefNum_: used before it is incremented

// Leaves opCode untouched, so the caller must set it before the header is encoded.
QMXHeader *initQMXHeader_(QMXHeader *hdr)
{
    hdr->refCode = 0;
    hdr->version = QMX_VERSION;
    hdr->pktNum = 0;
    hdr->reserved16 = 0;
    hdr->length = 0;
    hdr->reserved32 = 0;
    return hdr;
}

// Packs the fields into four words. The opCode passes through uint16_t so that a negative value
// cannot spread its sign bits. For example, opCode 1 with refCode 5 gives w0 0x00010005, and
// version 7 with pktNum 2 gives w1 0x07020000.
void encodeHeaderWords(const QMXHeader *hdr, uint32_t *w0, uint32_t *w1, uint32_t *w2,
                       uint32_t *w3)
{
    *w0 = (static_cast<uint32_t>(static_cast<uint16_t>(hdr->opCode)) << 16) | hdr->refCode;
    *w1 = (static_cast<uint32_t>(hdr->version) << 24) |
          (static_cast<uint32_t>(hdr->pktNum) << 16) | hdr->reserved16;
    *w2 = hdr->length;
    *w3 = hdr->reserved32;
}

bool_t xdr_QMXHeader(XDR *xdrs, QMXHeader *hdr)
{
    uint32_t w0, w1, w2, w3;

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // Encoding overwrites the caller's version field as well as the wire copy.
    if (xdrs->x_op == XDR_ENCODE) {
        hdr->version = QMX_VERSION;
        encodeHeaderWords(hdr, &w0, &w1, &w2, &w3);
    }
    // The same four calls write the words when encoding and fill them when decoding, so the word
    // order cannot differ between the two directions.
    if (!xdr_u_int32_t(xdrs, &w0) || !xdr_u_int32_t(xdrs, &w1) ||
        !xdr_u_int32_t(xdrs, &w2) || !xdr_u_int32_t(xdrs, &w3))
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        hdr->opCode = static_cast<int16_t>(static_cast<uint16_t>(w0 >> 16));
        hdr->refCode = static_cast<uint16_t>(w0 & 0xffff);
        hdr->version = static_cast<uint8_t>(w1 >> 24);
        hdr->pktNum = static_cast<uint8_t>((w1 >> 16) & 0xff);
        hdr->reserved16 = static_cast<uint16_t>(w1 & 0xffff);
        hdr->length = w2;
        hdr->reserved32 = w3;
    }
    return TRUE;
}

int xdr_packQMXHeader(char *buf, QMXHeader *hdr)
{
    XDR xdrs;
    bool_t ok;

    xdrmem_create(&xdrs, buf, QMX_HEADER_LEN, XDR_ENCODE);
    ok = xdr_QMXHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        kzerrno = KZE_XDR_FAILED;
        return 0;
    }
    return 1;
}

bool_t xdr_encodeMsg(XDR *xdrs, void *data, QMXHeader *hdr, xdrFunc fn, int options,
                     qmxAuth *auth)
{
    unsigned int msgLen;

    // The header's place is skipped first, since its length is known only after the body has been
    // encoded.
    if (!XDR_SETPOS(xdrs, QMX_HEADER_LEN))
        return FALSE;
    // Set before the routines run, because they receive the header and may choose their fields by
    // its version.
    hdr->version = QMX_VERSION;
    if (auth != nullptr && !xdr_qmxAuth(xdrs, auth, hdr))
        return FALSE;
    if (data != nullptr && fn != nullptr && !fn(xdrs, data, hdr))
        return FALSE;
    msgLen = XDR_GETPOS(xdrs);
    // With a 40-byte body the stream ends at 56, and 56 - 16 gives length 40.
    if (!(options & ENCODE_OPT_KEEP_LENGTH))
        hdr->length = msgLen - QMX_HEADER_LEN;
    if (!XDR_SETPOS(xdrs, 0) || !xdr_QMXHeader(xdrs, hdr))
        return FALSE;
    // Going back to the end matters: writeEncodeMsg_ takes the number of bytes to send from this
    // position.
    return XDR_SETPOS(xdrs, msgLen);
}

bool xdrHasBytes_(XDR *xdrs, unsigned int n)
{
    unsigned int pos = XDR_GETPOS(xdrs);

    // Without this test pos + n could wrap round to a small position that the stream accepts: pos
    // 16 with n 0xFFFFFFF8 would give 8.
    if (n > UINT_MAX - pos)
        return false;
    // A memory stream refuses a position past its end; probe and come back.
    if (!XDR_SETPOS(xdrs, pos + n))
        return false;
    return XDR_SETPOS(xdrs, pos);
}

// The framing of one element around a routine that knows only the record.
static bool_t arrayElement(XDR *xdrs, void *data, QMXHeader *hdr, xdrFunc fn,
                           xdrElemFunc elemFn, void *extra)
{
    // Exactly one of fn and elemFn is set by the two public overloads; extra goes only to elemFn.
    auto callRoutine = [&](void) -> bool_t {
        return fn != nullptr ? fn(xdrs, data, hdr) : elemFn(xdrs, data, hdr, extra);
    };
    unsigned int start, end;
    int32_t elemLen;

    if (xdrs->x_op == XDR_FREE)
        return callRoutine();

    start = XDR_GETPOS(xdrs);
    if (xdrs->x_op == XDR_ENCODE) {
        // The length word is left blank until the routine has run, then filled in. A 12-byte
        // record at position 16 ends at 32, so the word holds 16.
        if (!XDR_SETPOS(xdrs, start + 4) || !callRoutine())
            return FALSE;
        end = XDR_GETPOS(xdrs);
        elemLen = static_cast<int32_t>(end - start);
        if (!XDR_SETPOS(xdrs, start) || !xdr_int32_t(xdrs, &elemLen))
            return FALSE;
        return XDR_SETPOS(xdrs, end);
    }

    if (!xdr_int32_t(xdrs, &elemLen))
        return FALSE;
    // The element, length word included, must lie within the bytes present.
    if (elemLen < 4 || !xdrHasBytes_(xdrs, static_cast<unsigned int>(elemLen) - 4))
        return FALSE;
    // Counted from the length word, not from the current position: start 16 and length 16 give end
    // 32.
    end = start + static_cast<unsigned int>(elemLen);
    if (!callRoutine())
        return FALSE;
    // A routine that read past the element's end has decoded the next
    // element's bytes as its own: the length word was wrong.
    if (XDR_GETPOS(xdrs) > end)
        return FALSE;
    return XDR_SETPOS(xdrs, end);
}

bool_t xdr_arrayElement(XDR *xdrs, void *data, QMXHeader *hdr, xdrFunc fn)
{
    return arrayElement(xdrs, data, hdr, fn, nullptr, nullptr);
}

bool_t xdr_arrayElement(XDR *xdrs, void *data, QMXHeader *hdr, xdrElemFunc fn, void *extra)
{
    return arrayElement(xdrs, data, hdr, nullptr, fn, extra);
}

// Entries are nulled after being freed, so a second pass over the array does no harm.
static void freeStrings(char **strings, int count)
{
    for (int i = 0; i < count; i++) {
        free(strings[i]);
        strings[i] = nullptr;
    }
}

bool_t xdr_array_string(XDR *xdrs, char **strings, int bound, int count)
{
    char work[ARRAY_STRING_BUF];
    char *sp;

    // The bound stays below the size of work, which leaves room for the NUL when decoding.
    if (bound < 0 || bound >= ARRAY_STRING_BUF || count < 0)
        return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeStrings(strings, count);
        return TRUE;
    }
    for (int i = 0; i < count; i++) {
        if (xdrs->x_op == XDR_ENCODE) {
            // A null entry travels as an empty string, and so decodes as an allocated "" rather
            // than as null.
            sp = strings[i] != nullptr ? strings[i] : const_cast<char *>("");
            if (!xdr_string(xdrs, &sp, static_cast<u_int>(bound)))
                return FALSE;
            continue;
        }
        // A non-null pointer makes xdr_string fill work instead of allocating a buffer.
        sp = work;
        if (!xdr_string(xdrs, &sp, static_cast<u_int>(bound)) ||
            (strings[i] = strdup(work)) == nullptr) {
            // Entries 0 to i - 1 were allocated by this call and are released, so a failed decode
            // leaves none of them behind.
            freeStrings(strings, i);
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_stringLen(XDR *xdrs, stringLen *str, QMXHeader *)
{
    // The area belongs to the caller, so there is nothing to free.
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (str->name == nullptr || str->len <= 0)
        return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        // If the string's length is refused, the caller finds an empty string rather than old
        // contents.
        str->name[0] = '\0';
        // The area holds len - 1 characters and the NUL.
        return xdr_string(xdrs, &str->name, static_cast<u_int>(str->len - 1));
    }
    return xdr_string(xdrs, &str->name, static_cast<u_int>(str->len));
}

bool_t xdr_qmxfree(xdrFunc fn, void *data, QMXHeader *hdr)
{
    XDR xdrs;
    char empty[4];
    bool_t ok;

    // A stream of zero bytes is enough, as free mode transfers no data.
    xdrmem_create(&xdrs, empty, 0, XDR_FREE);
    ok = fn(&xdrs, data, hdr);
    xdr_destroy(&xdrs);
    return ok;
}

int readDecodeHdr_(int fd, char *buf, kzXferFunc readFn, XDR *xdrs, QMXHeader *hdr)
{
    if (readFn(fd, buf, QMX_HEADER_LEN) != QMX_HEADER_LEN) {
        kzerrno = KZE_MSG_IO;
        return -2;
    }
    if (!xdr_QMXHeader(xdrs, hdr)) {
        kzerrno = KZE_XDR_FAILED;
        return -1;
    }
    return 0;
}

int readDecodeMsg_(int fd, char *buf, int bufSize, QMXHeader *hdr, kzXferFunc readFn,
                   XDR *xdrs, void *data, xdrFunc fn, qmxAuth *auth)
{
    XDR body;
    bool_t ok = TRUE;
    unsigned int endPos;

    // Checked before the read, so an oversized length never reaches buf.
    if (hdr->length > KZ_MSG_MAX_LEN || bufSize < 0 ||
        hdr->length > static_cast<uint32_t>(bufSize)) {
        kzerrno = KZE_PROTOCOL;
        return -1;
    }
    int bodyLen = static_cast<int>(hdr->length);
    if (bodyLen > 0 && readFn(fd, buf, bodyLen) != bodyLen) {
        kzerrno = KZE_MSG_IO;
        return -2;
    }

    // Decode over the body's bytes only, so that a body shorter than its
    // records fails instead of reading what an earlier message left.
    xdrmem_create(&body, buf, static_cast<u_int>(bodyLen), XDR_DECODE);
    if (auth != nullptr)
        ok = xdr_qmxAuth(&body, auth, hdr);
    if (ok && data != nullptr && fn != nullptr)
        ok = fn(&body, data, hdr);
    endPos = XDR_GETPOS(&body);
    xdr_destroy(&body);
    if (!ok) {
        kzerrno = KZE_XDR_FAILED;
        return -1;
    }
    // endPos counts from the start of buf, so xdrs should be a stream over that same buffer.
    if (xdrs != nullptr)
        XDR_SETPOS(xdrs, endPos);
    return 0;
}

int writeEncodeMsg_(int fd, char *buf, int len, QMXHeader *hdr, void *data,
                    kzXferFunc writeFn, xdrFunc fn, int options)
{
    XDR xdrs;
    bool_t ok;
    int msgLen;

    if (len < 0) {
        kzerrno = KZE_XDR_FAILED;
        return -1;
    }
    xdrmem_create(&xdrs, buf, static_cast<u_int>(len), XDR_ENCODE);
    ok = xdr_encodeMsg(&xdrs, data, hdr, fn, options, nullptr);
    msgLen = static_cast<int>(XDR_GETPOS(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        kzerrno = KZE_XDR_FAILED;
        return -1;
    }
    if (writeFn(fd, buf, msgLen) != msgLen) {
        kzerrno = KZE_MSG_IO;
        return -2;
    }
    return 0;
}

int writeEncodeHdr_(int fd, QMXHeader *hdr, kzXferFunc writeFn)
{
    char buf[QMX_HEADER_LEN];

    // The caller's header is changed too: any length it held is lost.
    hdr->length = 0;
    if (!xdr_packQMXHeader(buf, hdr))
        return -1;
    if (writeFn(fd, buf, QMX_HEADER_LEN) != QMX_HEADER_LEN) {
        kzerrno = KZE_MSG_IO;
        return -2;
    }
    return 0;
}

char *getMsgBuffer_(int fd, int *length)
{
    char hdrBuf[QMX_HEADER_LEN];
    QMXHeader hdr;
    XDR xdrs;
    char *body;
    int rc;

    *length = -1;
    // The stream may be created before the bytes arrive, since it only refers to hdrBuf and
    // decodes after the read.
    xdrmem_create(&xdrs, hdrBuf, QMX_HEADER_LEN, XDR_DECODE);
    rc = readDecodeHdr_(fd, hdrBuf, b_read_fix, &xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (rc < 0)
        return nullptr;
    if (hdr.length > KZ_MSG_MAX_LEN) {
        kzerrno = KZE_PROTOCOL;
        return nullptr;
    }
    *length = static_cast<int>(hdr.length);
    if (*length == 0) {
        kzerrno = KZE_NO_ERR;
        return nullptr;
    }
    // From here on a failure leaves *length at the announced size, so callers must test the
    // returned pointer.
    if ((body = static_cast<char *>(malloc(hdr.length))) == nullptr) {
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    if (b_read_fix(fd, body, *length) != *length) {
        free(body);
        kzerrno = KZE_MSG_IO;
        return nullptr;
    }
    return body;
}

int getRefNum_(void)
{
    // After 32759 the counter reaches 32760 and restarts at 1; 0 is never returned.
    if (++refNum > KZ_REFNUM_MAX)
        refNum = 1;
    return refNum;
}

void seedRefNum_(unsigned int seed)
{
    // The remainder is 0 to 32758, so the next number, one higher, is within 1 to 32759.
    refNum = (int) (seed % KZ_REFNUM_MAX);
}

void resetRefNums_(void)
{
    refNum = 0;
    packRefNum = 1;
}

// The number is ORed in, so the upper 16 bits of *word must be zero beforehand. In a fresh process
// a zero word becomes 0x00010000.
void packRefNum_(uint32_t *word)
{
    *word |= static_cast<uint32_t>(packRefNum) << 16;
    if (++packRefNum > KZ_REFNUM_MAX)
        packRefNum = 1;
}
