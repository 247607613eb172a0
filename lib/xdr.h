// Message header and framing of the daemon protocol: the 16-byte header,
// whole-message encoding, reading and writing messages through a transfer
// function, length-prefixed array elements, request reference numbers and
// the request and reply code tables.
#ifndef KZ_LIB_XDR_H
#define KZ_LIB_XDR_H

#include <rpc/xdr.h>
#include <cstdint>

// Protocol version written by every encoder.
#define QMX_VERSION 7
// Bytes of the header on the wire.
#define QMX_HEADER_LEN 16
// Largest body length accepted from the wire.  A header announcing more is
// a protocol error; no buffer is ever sized from a larger length.
#define KZ_MSG_MAX_LEN 0x1000000
// Reference numbers run 1 .. KZ_REFNUM_MAX and wrap to 1.
#define KZ_REFNUM_MAX 32759

// Option bits of xdr_encodeMsg and writeEncodeMsg_.
#define ENCODE_OPT_KEEP_LENGTH 0x1   // keep the length the caller put in the header

// Request codes (opCode of a request).
enum {
    OP_PLACE = 1,
    OP_LOAD = 2,
    OP_LOAD_ADJ = 3,
    OP_CLUS_NAME = 4,
    OP_MASTER_INFO = 5,
    OP_HOST_INFO = 6,
    OP_CPUF = 7,
    OP_INFO = 8,
    OP_CLUS_INFO = 9,
    OP_PING = 10,
    OP_CHK_RESREQ = 11,
    OP_CLUS_LIST = 12,
    OP_DEBUG = 13,
    OP_RESOURCE_INFO = 14,
    OP_RECONFIG = 50,
    OP_LOCK = 51,
    OP_SERV_AVAIL = 52,
    OP_SHUTDOWN = 53,
    OP_LOAD_VECTOR = 100,
    OP_JOB_XFER = 101,
    OP_MASTER_WHO = 102,
    OP_MASTER_REG = 103,
    OP_CONF_INFO = 104,
    OP_CLUSTER_REG = 105,
    OP_CINFO = 200,
    OP_HINFO_REQ = 201,
    OP_HINFO_REPLY = 202,
    OP_LINFO_REQ = 203,
    OP_LINFO_REPLY = 204,
};

// Reply codes (opCode of a reply).  19 and 23 are not assigned.
enum {
    REPLY_OK = 1,
    REPLY_WRONG_MASTER = 2,
    REPLY_BAD_RESREQ = 3,
    REPLY_NOT_ENOUGH_HOSTS = 4,
    REPLY_NO_ELIGIBLE_HOST = 5,
    REPLY_BAD_ARGUMENT = 6,
    REPLY_BAD_OPCODE = 7,
    REPLY_MASTER_UNKNOWN = 8,
    REPLY_DENIED = 9,
    REPLY_IGNORED = 10,
    REPLY_UNKNOWN_HOST = 11,
    REPLY_UNKNOWN_MODEL = 12,
    REPLY_ALREADY_LOCKED = 13,
    REPLY_NOT_LOCKED = 14,
    REPLY_BAD_SERVICE = 15,
    REPLY_FOREIGN_HOST = 16,
    REPLY_UNKNOWN_RESOURCE = 17,
    REPLY_UNKNOWN_RESOURCE_VALUE = 18,
    REPLY_NO_CLUSTER = 20,
    REPLY_NO_MEMORY = 21,
    REPLY_BAD_INDEX_LIST = 22,
    REPLY_BAD_RESOURCE_NAME = 24,
    REPLY_NO_SHARED_RESOURCES = 25,
};

struct QMXHeader {
    int16_t opCode;        // request code, or reply code in a reply
    uint16_t refCode;      // requester's reference number, echoed by replies
    uint8_t version;
    uint8_t pktNum;
    uint16_t reserved16;   // checksum of the shared file in OP_CINFO, else 0
    uint32_t length;       // body bytes after the header
    uint32_t reserved32;
};

struct qmxAuth;

// An XDR routine of the protocol: encodes, decodes or frees one record,
// its fields gated by the header's version.  1 or 0.
typedef bool_t (*xdrFunc)(XDR *xdrs, void *record, QMXHeader *hdr);
// A row routine that takes the extra argument of xdr_arrayElement.
typedef bool_t (*xdrElemFunc)(XDR *xdrs, void *record, QMXHeader *hdr, void *extra);

// Reads or writes 'len' bytes on a descriptor or channel; the count
// transferred or -1 (b_read_fix, b_write_fix, chanRead_, chanWrite_).
typedef int (*kzXferFunc)(int fd, char *buf, int len);

QMXHeader *initQMXHeader_(QMXHeader *hdr);
void encodeHeaderWords(const QMXHeader *hdr, uint32_t *w0, uint32_t *w1, uint32_t *w2,
                       uint32_t *w3);
bool_t xdr_QMXHeader(XDR *xdrs, QMXHeader *hdr);
// Encodes the header into 16 bytes; 1, or 0 with KZE_XDR_FAILED.
int xdr_packQMXHeader(char *buf, QMXHeader *hdr);

// Writes a whole message: header at position 0, then the authentication
// block and the body.  The stream must start at position 0 of a buffer
// large enough; the message size is XDR_GETPOS afterwards.  1 or 0.
bool_t xdr_encodeMsg(XDR *xdrs, void *data, QMXHeader *hdr, xdrFunc fn, int options,
                     qmxAuth *auth);

// One length-prefixed element; the length word counts itself.  Decoding
// skips element bytes that the routine did not read and refuses a length
// below 4 or one that reaches past the end of the stream.
bool_t xdr_arrayElement(XDR *xdrs, void *data, QMXHeader *hdr, xdrFunc fn);
bool_t xdr_arrayElement(XDR *xdrs, void *data, QMXHeader *hdr, xdrElemFunc fn, void *extra);

// 'count' strings of at most 'bound' characters (bound at most 515);
// decoding gives each entry an allocation of its own.
bool_t xdr_array_string(XDR *xdrs, char **strings, int bound, int count);

// A string decoded into (or encoded from) an area of 'len' bytes; decoding
// refuses a string that would not fit with its terminating NUL.
struct stringLen {
    char *name;
    int len;
};
bool_t xdr_stringLen(XDR *xdrs, stringLen *str, QMXHeader *hdr);

// Runs the routine in free mode over the record.
bool_t xdr_qmxfree(xdrFunc fn, void *data, QMXHeader *hdr);

// True when the stream holds at least 'n' more bytes from its position
// (memory streams).  Decoders check this before sizing an allocation from
// a count read off the wire.
bool xdrHasBytes_(XDR *xdrs, unsigned int n);

// Reads 16 bytes into 'buf' with the transfer function and decodes them
// with 'xdrs' (a decode stream over 'buf').  0; -2 with KZE_MSG_IO on a
// short read; -1 with KZE_XDR_FAILED.
int readDecodeHdr_(int fd, char *buf, kzXferFunc readFn, XDR *xdrs, QMXHeader *hdr);
// Reads the body of 'hdr->length' bytes into 'buf' (of 'bufSize' bytes)
// and decodes the authentication block, when given, and the body over
// exactly those bytes; 'xdrs', when given, is left positioned after them.
// 0; -1 with KZE_PROTOCOL when the length exceeds the buffer or
// KZ_MSG_MAX_LEN (nothing is read); -2 with KZE_MSG_IO on a short read;
// -1 with KZE_XDR_FAILED when a decode fails.
int readDecodeMsg_(int fd, char *buf, int bufSize, QMXHeader *hdr, kzXferFunc readFn,
                   XDR *xdrs, void *data, xdrFunc fn, qmxAuth *auth);
// Encodes the message into 'buf' of 'len' bytes and writes it whole.
// 0; -1 with KZE_XDR_FAILED; -2 with KZE_MSG_IO on a short write.
int writeEncodeMsg_(int fd, char *buf, int len, QMXHeader *hdr, void *data,
                    kzXferFunc writeFn, xdrFunc fn, int options);
// Writes the header alone, with length 0.  0; -1 with KZE_XDR_FAILED;
// -2 with KZE_MSG_IO.
int writeEncodeHdr_(int fd, QMXHeader *hdr, kzXferFunc writeFn);
// Reads one message with b_read_fix and returns its body in a new buffer
// that the caller frees.  '*length' is -1 until the header is in, then
// its length.  Null with KZE_MSG_IO when a read fails, KZE_PROTOCOL when
// the length exceeds KZ_MSG_MAX_LEN (the body is not read), KZE_NO_MEMORY,
// or kzerrno 0 for an empty body.
char *getMsgBuffer_(int fd, int *length);

// Next request reference number, 1 .. KZ_REFNUM_MAX.
int getRefNum_(void);
// Moves getRefNum_'s sequence to a point taken from 'seed': the client
// side seeds it once per process with a random value, so that a host that
// did not see a request cannot guess the number its reply must echo.
void seedRefNum_(unsigned int seed);
// ORs its own counter, shifted left by 16, into *word, then advances it.
void packRefNum_(uint32_t *word);
// Tests: both counters back to their start, as in a fresh process.
void resetRefNums_(void);

// Typed forms: a routine written for its own record type can be passed
// without a cast at every call site.
template <typename T>
inline bool_t xdr_encodeMsg(XDR *xdrs, T *data, QMXHeader *hdr,
                            bool_t (*fn)(XDR *, T *, QMXHeader *), int options, qmxAuth *auth)
{
    return xdr_encodeMsg(xdrs, static_cast<void *>(data), hdr, reinterpret_cast<xdrFunc>(fn),
                         options, auth);
}
template <typename T>
inline bool_t xdr_arrayElement(XDR *xdrs, T *data, QMXHeader *hdr,
                               bool_t (*fn)(XDR *, T *, QMXHeader *))
{
    return xdr_arrayElement(xdrs, static_cast<void *>(data), hdr, reinterpret_cast<xdrFunc>(fn));
}
template <typename T, typename E>
inline bool_t xdr_arrayElement(XDR *xdrs, T *data, QMXHeader *hdr,
                               bool_t (*fn)(XDR *, T *, QMXHeader *, E *), E *extra)
{
    return xdr_arrayElement(xdrs, static_cast<void *>(data), hdr,
                            reinterpret_cast<xdrElemFunc>(fn), static_cast<void *>(extra));
}
template <typename T>
inline bool_t xdr_qmxfree(bool_t (*fn)(XDR *, T *, QMXHeader *), T *data, QMXHeader *hdr)
{
    return xdr_qmxfree(reinterpret_cast<xdrFunc>(fn), static_cast<void *>(data), hdr);
}
template <typename T>
inline int readDecodeMsg_(int fd, char *buf, int bufSize, QMXHeader *hdr, kzXferFunc readFn,
                          XDR *xdrs, T *data, bool_t (*fn)(XDR *, T *, QMXHeader *),
                          qmxAuth *auth)
{
    return readDecodeMsg_(fd, buf, bufSize, hdr, readFn, xdrs, static_cast<void *>(data),
                          reinterpret_cast<xdrFunc>(fn), auth);
}
template <typename T>
inline int writeEncodeMsg_(int fd, char *buf, int len, QMXHeader *hdr, T *data,
                           kzXferFunc writeFn, bool_t (*fn)(XDR *, T *, QMXHeader *),
                           int options)
{
    return writeEncodeMsg_(fd, buf, len, hdr, static_cast<void *>(data), writeFn,
                           reinterpret_cast<xdrFunc>(fn), options);
}

#endif
