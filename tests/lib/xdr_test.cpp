// Message header, whole-message framing, array elements, bounded strings,
// reading and writing messages through transfer functions, and the
// request reference numbers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "lib/err.h"
#include "lib/osal.h"
#include "lib/xdr.h"
#include "lib/xdrmisc.h"
#include "testutil.h"

using testutil::Bytes;
using testutil::decodeWith;
using testutil::encodeWith;

namespace {


// Joins the parts in list order into one buffer. A braced byte list can stand beside word() calls,
// so an expected message reads in wire order.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives the four bytes of w with the highest first, the byte order XDR uses. The int -2 is passed
// as 0xFFFFFFFE and becomes FF FF FF FE.
Bytes word(uint32_t w)
{
    return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

// Takes the fields in the order they have on the wire, so an argument list can be read against the
// expected bytes. Only the opcode is signed.
QMXHeader header(int16_t op, uint16_t ref, uint8_t version, uint8_t pkt, uint16_t res16,
                 uint32_t length, uint32_t res32)
{
    QMXHeader h;
    h.opCode = op;
    h.refCode = ref;
    h.version = version;
    h.pktNum = pkt;
    h.reserved16 = res16;
    h.length = length;
    h.reserved32 = res32;
    return h;
}

// Compares field by field with non-fatal checks, so one run reports every field that differs
// rather than stopping at the first.
void expectSameHeader(const QMXHeader &want, const QMXHeader &got)
{
    EXPECT_EQ(want.opCode, got.opCode);
    EXPECT_EQ(want.refCode, got.refCode);
    EXPECT_EQ(want.version, got.version);
    EXPECT_EQ(want.pktNum, got.pktNum);
    EXPECT_EQ(want.reserved16, got.reserved16);
    EXPECT_EQ(want.length, got.length);
    EXPECT_EQ(want.reserved32, got.reserved32);
}

// A small body record: two ints.  The routine notes the version it saw.
struct Pair {
    int a;
    int b;
};
// Keeps the value from the latest xdr_pair call until something overwrites it. A test that reads
// it must first set it to -1, or a routine that never ran could appear to have seen a version.
int seenVersion = -1;

// Works in both directions, since xdr_int follows the stream's mode. The two ints take 8 bytes,
// the body size the length checks below count on; if the first int fails, the second is not
// attempted.
bool_t xdr_pair(XDR *xdrs, Pair *p, QMXHeader *hdr)
{
    seenVersion = hdr->version;
    return xdr_int(xdrs, &p->a) && xdr_int(xdrs, &p->b);
}

// ---------------------------------------------------------------- header

TEST(QMXHeaderTest, WireWordsAndFieldPacking)
{
    struct Case {
        const char *name;
        QMXHeader hdr;   // as the caller filled it
        Bytes wire;
    };
    // Each wire row is the 16-byte big-endian form. In the second row opCode -1 fills only its own
    // 16 bits with FF FF, and refCode 5 still follows as 00 05, so the sign must not spill into
    // the neighbouring field.
    const Case cases[] = {
        {"plain request", header(1, 0x1234, 7, 0, 0, 0x10, 0),
         {0x00, 0x01, 0x12, 0x34, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0}},
        {"opCode -1 sets the top 16 bits", header(-1, 5, 7, 0, 0, 0, 0),
         {0xFF, 0xFF, 0x00, 0x05, 0x07, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"most negative opCode, largest refCode", header(-32768, 0xFFFF, 7, 0, 0, 0, 0),
         {0x80, 0x00, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"every field set", header(200, 0xABCD, 7, 9, 0xBEEF, 0xFFFFFFFF, 0x01020304),
         {0x00, 0xC8, 0xAB, 0xCD, 0x07, 0x09, 0xBE, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02,
          0x03, 0x04}},
        {"version 3 is written as 7", header(2, 1, 3, 0, 0, 0, 0),
         {0x00, 0x02, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"version 255 is written as 7", header(2, 1, 255, 0, 0, 0, 0),
         {0x00, 0x02, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The encoder writes version 7 back into the header it is given, as the check below shows.
        // Working on a copy leaves the table row as the caller filled it for the packing and
        // decoding steps.
        QMXHeader hdr = c.hdr;
        bool ok = false;
        Bytes wire = encodeWith(16, [&](XDR *x) { return xdr_QMXHeader(x, &hdr); }, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(c.wire, wire);
        EXPECT_EQ(7, hdr.version);

        // The packing routine must give the same 16 bytes without a stream. It gets its own copy
        // with the original version, so the forcing to 7 is tested here separately from the stream
        // encoder.
        char packed[16];
        QMXHeader packHdr = c.hdr;
        ASSERT_EQ(1, xdr_packQMXHeader(packed, &packHdr));
        EXPECT_EQ(0, memcmp(packed, c.wire.data(), 16));

        QMXHeader back;
        // The fill pattern makes a field that the decoder failed to set show up as 0x55 bytes
        // instead of as a zero that might happen to be right.
        memset(&back, 0x55, sizeof back);
        ASSERT_TRUE(decodeWith(c.wire, [&](XDR *x) { return xdr_QMXHeader(x, &back); }));
        QMXHeader want = c.hdr;
        want.version = 7;
        expectSameHeader(want, back);
    }
}

TEST(QMXHeaderTest, EncodeHeaderWords)
{
    QMXHeader hdr = header(-1, 0x0102, 7, 0x33, 0x4455, 1000, 0xCAFEF00D);
    uint32_t w0, w1, w2, w3;
    // The four words are the header in host order. Word 0 is opCode over refCode, so -1 and 0x0102
    // give 0xFFFF0102; word 1 is version, packet number and 16 reserved bits, so 7, 0x33 and
    // 0x4455 give 0x07334455.
    encodeHeaderWords(&hdr, &w0, &w1, &w2, &w3);
    EXPECT_EQ(0xFFFF0102u, w0);
    EXPECT_EQ(0x07334455u, w1);
    EXPECT_EQ(1000u, w2);
    EXPECT_EQ(0xCAFEF00Du, w3);
}

TEST(QMXHeaderTest, DecodeTakesTheFieldsAsSent)
{
    // Version 5 and an absurd length: the decoder checks neither.
    Bytes wire = {0xFF, 0xFE, 0x00, 0x09, 0x05, 0x01, 0x00, 0x02,
                  0x7F, 0xFF, 0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF};
    QMXHeader hdr;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_QMXHeader(x, &hdr); }));
    // FF FE is read back as the signed opcode -2. Version stays 5 here, unlike on encoding, where
    // it is replaced by 7.
    expectSameHeader(header(-2, 9, 5, 1, 2, 0x7FFFFFFF, 0xDEADBEEF), hdr);
}

TEST(QMXHeaderTest, TruncatedHeaderFailsToDecode)
{
    Bytes full = {0x00, 0x01, 0x00, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Tries every proper prefix, from 0 to 15 bytes, so a cut inside a word and a cut between two
    // words must both fail.
    for (size_t n = 0; n < full.size(); n++) {
        SCOPED_TRACE(n);
        Bytes part(full.begin(), full.begin() + static_cast<long>(n));
        QMXHeader hdr;
        EXPECT_FALSE(decodeWith(part, [&](XDR *x) { return xdr_QMXHeader(x, &hdr); }));
    }
}

TEST(QMXHeaderTest, InitClearsAllButOpCode)
{
    // No field starts at its expected final value except the opcode. The version is set to 7, not
    // cleared, and the function returns the pointer it was given.
    QMXHeader hdr = header(51, 7, 3, 4, 5, 6, 8);
    EXPECT_EQ(&hdr, initQMXHeader_(&hdr));
    expectSameHeader(header(51, 0, 7, 0, 0, 0, 0), hdr);
}

// ---------------------------------------------------------------- xdr_encodeMsg

TEST(EncodeMsgTest, HeaderOnlyMessageIs16BytesWithLengthZero)
{
    // Version 3 and length 77 are deliberately stale: both must be replaced, in the caller's
    // header as well as on the wire. With no body and no body routine, the length becomes 0.
    QMXHeader hdr = header(OP_PING, 3, 3, 0, 0, 77, 0);
    bool ok = false;
    Bytes wire = encodeWith(64, [&](XDR *x) {
        return xdr_encodeMsg(x, nullptr, &hdr, nullptr, 0, nullptr);
    }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes({0x00, 0x0A, 0x00, 0x03, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), wire);
    EXPECT_EQ(0u, hdr.length);
    EXPECT_EQ(7, hdr.version);
}

TEST(EncodeMsgTest, LengthCountsTheBodyAndVersionIsForcedBeforeTheBody)
{
    QMXHeader hdr = header(OP_LOCK, 0x0102, 3, 0, 0, 0, 0);
    Pair body = {1, -2};
    seenVersion = -1;
    bool ok = false;
    Bytes wire = encodeWith(64, [&](XDR *x) {
        return xdr_encodeMsg(x, &body, &hdr, xdr_pair, 0, nullptr);
    }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(7, seenVersion);   // the body's version gates see 7
    // The length word is 8, the two body ints alone; the 16 header bytes are not counted.
    EXPECT_EQ(cat({{0x00, 0x33, 0x01, 0x02, 0x07, 0, 0, 0}, word(8), word(0), word(1),
                   word(0xFFFFFFFE)}),
              wire);
}

TEST(EncodeMsgTest, KeepLengthOptionKeepsTheCallersLength)
{
    QMXHeader hdr = header(OP_HINFO_REPLY, 0, 7, 0, 0, 123, 0);
    Pair body = {5, 6};
    bool ok = false;
    Bytes wire = encodeWith(64, [&](XDR *x) {
        return xdr_encodeMsg(x, &body, &hdr, xdr_pair, ENCODE_OPT_KEEP_LENGTH, nullptr);
    }, &ok);
    ASSERT_TRUE(ok);
    // The size must be settled before the slice below: 16 header bytes plus 8 body bytes make 24,
    // and the length word lies at offsets 8 to 11. The body really is 8 bytes long, so finding 123
    // there proves the computed value was not stored.
    ASSERT_EQ(24u, wire.size());
    EXPECT_EQ(word(123), Bytes(wire.begin() + 8, wire.begin() + 12));
    EXPECT_EQ(123u, hdr.length);
}

TEST(EncodeMsgTest, AuthenticationBlockComesFirstAndIsCounted)
{
    qmxAuth auth;
    memset(&auth, 0, sizeof auth);
    auth.uid = 1000;
    auth.gid = 100;
    strcpy(auth.userName, "bob");
    auth.kind = 5;
    auth.kindData.value = 42;
    QMXHeader hdr = header(OP_RECONFIG, 0, 7, 0, 0, 0, 0);
    Pair body = {7, 8};
    bool ok = false;
    Bytes wire = encodeWith(256, [&](XDR *x) {
        return xdr_encodeMsg(x, &body, &hdr, xdr_pair, 0, &auth);
    }, &ok);
    ASSERT_TRUE(ok);
    // "bob" is sent as length 3 plus one zero byte of padding to reach a multiple of four. The
    // test never sets the options, yet AUTH_OPT_UNIX is expected as the last word. The block is 32
    // bytes, so with the 8-byte body the header length is 40.
    Bytes authWire = cat({word(1000), word(100), word(3), {'b', 'o', 'b', 0}, word(5),
                          word(8), word(42), word(AUTH_OPT_UNIX)});
    EXPECT_EQ(cat({{0x00, 0x32, 0x00, 0x00, 0x07, 0, 0, 0}, word(uint32_t(authWire.size() + 8)),
                   word(0), authWire, word(7), word(8)}),
              wire);
}

TEST(EncodeMsgTest, FailsWhenTheBufferIsTooSmall)
{
    Pair body = {1, 2};
    struct Case {
        size_t cap;
        bool withBody;
    };
    // These capacities sit at the edges: 15 is one byte short of a header, 16 holds the header but
    // no body, and 23 is one byte short of the full 24.
    const Case cases[] = {{0, false}, {15, false}, {16, true}, {23, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cap);
        QMXHeader hdr = header(OP_LOCK, 0, 7, 0, 0, 0, 0);
        // Starts as true so that the check below passes only if the encoding run reports a
        // failure.
        bool ok = true;
        encodeWith(c.cap, [&](XDR *x) {
            return c.withBody ? xdr_encodeMsg(x, &body, &hdr, xdr_pair, 0, nullptr)
                              : xdr_encodeMsg(x, nullptr, &hdr, nullptr, 0, nullptr);
        }, &ok);
        EXPECT_FALSE(ok);
    }
}

// ---------------------------------------------------------------- arrayElement

// Version 1 of a row knows one int; version 2 appends two more.
struct Row {
    int a;
    int b;
    int c;
};

bool_t xdr_rowV1(XDR *xdrs, Row *r, QMXHeader *)
{
    return xdr_int(xdrs, &r->a);
}

// Reads or writes the same first int as version 1 and then two more. Appending is what keeps the
// versions compatible: the older routine finds its field in the same place.
bool_t xdr_rowV2(XDR *xdrs, Row *r, QMXHeader *)
{
    return xdr_int(xdrs, &r->a) && xdr_int(xdrs, &r->b) && xdr_int(xdrs, &r->c);
}

// A row of *count ints, the count passed as the extra argument.
struct IntRow {
    int v[4];
};

// The count arrives by pointer and is not itself sent; only the ints are. It must not exceed 4,
// the size of v, because the loop does not check it.
bool_t xdr_countedRow(XDR *xdrs, IntRow *r, QMXHeader *, int *count)
{
    for (int i = 0; i < *count; i++)
        if (!xdr_int(xdrs, &r->v[i]))
            return FALSE;
    return TRUE;
}

TEST(ArrayElementTest, LengthWordCountsItself)
{
    QMXHeader hdr = header(0, 0, 7, 0, 0, 0, 0);
    Row rows[2] = {{1, 2, 3}, {4, 5, 6}};
    bool ok = false;
    // The two rows use different routines, which shows that the length is worked out per element:
    // 4 + 12 = 16 for three ints, then 4 + 4 = 8 for one.
    Bytes wire = encodeWith(64, [&](XDR *x) {
        return xdr_arrayElement(x, &rows[0], &hdr, xdr_rowV2) &&
               xdr_arrayElement(x, &rows[1], &hdr, xdr_rowV1);
    }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cat({word(16), word(1), word(2), word(3), word(8), word(4)}), wire);
}

TEST(ArrayElementTest, OlderReaderSkipsUnknownTrailingFields)
{
    // Two rows from a newer sender, then a plain int after the array.
    Bytes wire = cat({word(16), word(11), word(12), word(13), word(16), word(21), word(22),
                      word(23), word(99)});
    QMXHeader hdr = header(0, 0, 7, 0, 0, 0, 0);
    // The -1 values mark the fields that the version 1 routine does not know, so any write to them
    // would be noticed.
    Row rows[2] = {{0, -1, -1}, {0, -1, -1}};
    int after = 0;
    unsigned int end = 0;
    // Each row says 16 bytes, of which the length word and one int use 8, so the remaining 8 must
    // be skipped. If they were not, the second row would take 12 as its length word, and the
    // trailing int would not be 99.
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) {
        return xdr_arrayElement(x, &rows[0], &hdr, xdr_rowV1) &&
               xdr_arrayElement(x, &rows[1], &hdr, xdr_rowV1) && xdr_int(x, &after);
    }, &end));
    EXPECT_EQ(11, rows[0].a);
    EXPECT_EQ(21, rows[1].a);
    EXPECT_EQ(-1, rows[0].b);   // the unknown fields were skipped, not read
    EXPECT_EQ(99, after);
    EXPECT_EQ(wire.size(), end);
}

TEST(ArrayElementTest, RefusesBadLengthWords)
{
    struct Case {
        const char *name;
        Bytes wire;
    };
    // A length must be at least 4, since it counts its own word, and must not reach past the
    // stream: 12 fails when only 8 bytes exist. A length of 4 leaves no room for a row, so reading
    // one int under it must fail although the bytes are there.
    const Case cases[] = {
        {"length 0", cat({word(0), word(1)})},
        {"length 3", cat({word(3), word(1)})},
        {"negative length", cat({word(0xFFFFFFFF), word(1)})},
        {"most negative length", cat({word(0x80000000), word(1)})},
        {"length past the end", cat({word(12), word(1)})},
        {"length far past the end", cat({word(0x7FFFFFFF), word(1)})},
        {"row longer than its length word", cat({word(4), word(1)})},
        {"length word cut short", {0x00, 0x00, 0x08}},
        {"no row bytes at all", word(8)},
    };
    QMXHeader hdr = header(0, 0, 7, 0, 0, 0, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Row row = {0, 0, 0};
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) {
            return xdr_arrayElement(x, &row, &hdr, xdr_rowV1);
        }));
    }
}

TEST(ArrayElementTest, ElementEndingExactlyAtTheEndOfTheStream)
{
    // A row that fills the stream to its last byte, with a newer tail.
    Bytes wire = cat({word(12), word(5), word(6)});
    QMXHeader hdr = header(0, 0, 7, 0, 0, 0, 0);
    Row row = {0, 0, 0};
    unsigned int end = 0;
    // The length is 12 and so is the stream: 4 bytes of length, 4 read into the row and 4 skipped.
    // The limit check must accept an element that ends exactly at the stream's end.
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) {
        return xdr_arrayElement(x, &row, &hdr, xdr_rowV1);
    }, &end));
    EXPECT_EQ(5, row.a);
    EXPECT_EQ(12u, end);
}

TEST(ArrayElementTest, ExtraArgumentReachesTheRowRoutine)
{
    QMXHeader hdr = header(0, 0, 7, 0, 0, 0, 0);
    int count = 3;
    IntRow row = {{7, 8, 9, 10}};
    bool ok = false;
    Bytes wire = encodeWith(64, [&](XDR *x) {
        return xdr_arrayElement(x, &row, &hdr, xdr_countedRow, &count);
    }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cat({word(16), word(7), word(8), word(9)}), wire);

    IntRow back = {{0, 0, 0, 0}};
    // The count is changed between the two directions. The sender wrote 4 + 3 * 4 = 16 bytes; the
    // reader uses 4 + 2 * 4 = 12 and skips the last 4, so v[2] keeps its 0.
    count = 2;   // an older reader that knows two columns
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) {
        return xdr_arrayElement(x, &back, &hdr, xdr_countedRow, &count);
    }));
    EXPECT_EQ(7, back.v[0]);
    EXPECT_EQ(8, back.v[1]);
    EXPECT_EQ(0, back.v[2]);
}

TEST(ArrayElementTest, EncodeFailsWhenTheRowDoesNotFit)
{
    QMXHeader hdr = header(0, 0, 7, 0, 0, 0, 0);
    Row row = {1, 2, 3};
    // Capacities 0 and 3 cannot hold the length word, 8 holds it and one int, and 15 is one byte
    // short of the full 16.
    for (size_t cap : {size_t(0), size_t(3), size_t(8), size_t(15)}) {
        SCOPED_TRACE(cap);
        bool ok = true;
        encodeWith(cap, [&](XDR *x) { return xdr_arrayElement(x, &row, &hdr, xdr_rowV2); }, &ok);
        EXPECT_FALSE(ok);
    }
}

// ---------------------------------------------------------------- bounded strings

TEST(ArrayStringTest, RoundTripAndFree)
{
    // Covers a string that needs padding, an empty one, and one exactly as long as the bound of
    // 40, which must be accepted.
    const char *in[] = {"alpha", "", "a-name-of-exactly-forty-characters-00000"};
    ASSERT_EQ(40u, strlen(in[2]));
    bool ok = false;
    Bytes wire = encodeWith(256, [&](XDR *x) {
        return xdr_array_string(x, const_cast<char **>(in), 40, 3);
    }, &ok);
    ASSERT_TRUE(ok);
    // The first 20 bytes are 4 + 8 for "alpha" with three bytes of padding, 4 for the empty
    // string, which has a length word and no data, and 4 for the length of the third.
    EXPECT_EQ(cat({word(5), {'a', 'l', 'p', 'h', 'a', 0, 0, 0}, word(0), word(40)}),
              Bytes(wire.begin(), wire.begin() + 20));

    char *out[3] = {nullptr, nullptr, nullptr};
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_array_string(x, out, 40, 3); }));
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(in[i], out[i]);

    // Free mode takes nothing from the stream, so a zero-length buffer is enough. The pass
    // releases the strings the decoder allocated and sets their pointers to null.
    XDR freeStream;
    char none[4];
    xdrmem_create(&freeStream, none, 0, XDR_FREE);
    EXPECT_TRUE(xdr_array_string(&freeStream, out, 40, 3));
    for (char *s : out)
        EXPECT_EQ(nullptr, s);
}

TEST(ArrayStringTest, FailedStringFreesTheOnesAlreadyCopied)
{
    // Second string is longer than the bound of 4.
    Bytes wire = cat({word(2), {'o', 'k', 0, 0}, word(5), {'t', 'o', 'o', 'l', 'o', 0, 0, 0}});
    char *out[2] = {nullptr, nullptr};
    // The first string, "ok", has already been decoded when the second, of length 5, breaks the
    // bound. The whole call fails and leaves no pointer behind, so the caller has nothing to
    // release.
    EXPECT_FALSE(decodeWith(wire, [&](XDR *x) { return xdr_array_string(x, out, 4, 2); }));
    EXPECT_EQ(nullptr, out[0]);
    EXPECT_EQ(nullptr, out[1]);
}

TEST(ArrayStringTest, RefusesBoundsBeyondTheWorkingBuffer)
{
    char *out[1] = {nullptr};
    Bytes wire = cat({word(1), {'x', 0, 0, 0}});
    // The string is one character long in both calls, so it is the bound that decides: 515 is
    // accepted and 516 refused, whatever the actual length.
    EXPECT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_array_string(x, out, 515, 1); }));
    // The decoded string belongs to the caller. The pointer is then cleared so that the null check
    // after the refused call says something about that call.
    free(out[0]);
    out[0] = nullptr;
    EXPECT_FALSE(decodeWith(wire, [&](XDR *x) { return xdr_array_string(x, out, 516, 1); }));
    EXPECT_EQ(nullptr, out[0]);
}

TEST(StringLenTest, DecodeRefusesAStringThatDoesNotFitItsArea)
{
    struct Case {
        std::string text;
        bool ok;
    };
    // The area holds 8 bytes including the terminator, so 7 characters fit and 8 do not.
    const Case cases[] = {{"", true}, {"1234567", true}, {"12345678", false},
                          {"123456789", false}};
    QMXHeader hdr = header(0, 0, 7, 0, 0, 0, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Bytes wire = word(uint32_t(c.text.size()));
        wire.insert(wire.end(), c.text.begin(), c.text.end());
        // Rounds the message up to a multiple of four, as XDR requires: 4 + 7 = 11 bytes become
        // 12.
        wire.resize((wire.size() + 3) & ~size_t(3), 0);

        // The second 8 bytes are a guard zone. The area itself starts as seven Z characters and a
        // terminator, so finding an empty string after a refusal shows that the decoder emptied
        // it.
        char area[8 + 8];
        memset(area, 'Z', sizeof area);
        area[7] = '\0';
        stringLen str = {area, 8};
        bool ok = decodeWith(wire, [&](XDR *x) { return xdr_stringLen(x, &str, &hdr); });
        EXPECT_EQ(c.ok, ok);
        if (ok)
            EXPECT_EQ(c.text, area);
        else
            EXPECT_STREQ("", area);   // emptied first
        EXPECT_EQ('Z', area[8]);      // nothing written past the area
    }
}

TEST(QmxFreeTest, RunsTheRoutineInFreeMode)
{
    struct Names {
        char *names[2];
    };
    auto xdrNames = [](XDR *xdrs, Names *n, QMXHeader *) -> bool_t {
        return xdr_array_string(xdrs, n->names, 40, 2);
    };
    // The names must come from the heap, because free mode hands them to free; string literals
    // would not do.
    Names n = {{strdup("a"), strdup("b")}};
    QMXHeader hdr = header(0, 0, 7, 0, 0, 0, 0);
    // A lambda without captures converts to a plain function pointer, and naming the type here
    // makes that conversion happen before the call.
    bool_t (*fn)(XDR *, Names *, QMXHeader *) = xdrNames;
    EXPECT_TRUE(xdr_qmxfree(fn, &n, &hdr));
    EXPECT_EQ(nullptr, n.names[0]);
    EXPECT_EQ(nullptr, n.names[1]);
}

// ---------------------------------------------------------------- transfer routines

// A fake peer: reads come from 'peerIn' (at most 'readLimit' bytes in all),
// writes go to 'peerOut' (at most 'writeLimit' bytes per call).
Bytes peerIn;
size_t peerInPos;
size_t readLimit;
Bytes peerOut;
int writeLimit;

// Returns the full count or -1, but a short read still uses up what was there, and the tests check
// that through peerInPos. The position must not be beyond readLimit, since the subtraction is
// unsigned; a test that lowers the limit rewinds the position first.
int fakeRead(int, char *buf, int len)
{
    size_t avail = std::min(peerIn.size(), readLimit) - peerInPos;
    size_t n = std::min(avail, size_t(len));
    memcpy(buf, peerIn.data() + peerInPos, n);
    peerInPos += n;
    return n == size_t(len) ? len : -1;
}

// Unlike the reader, a short write returns the partial count, not -1. With a limit of 20, a
// 24-byte message stores 20 bytes and returns 20, which the library must treat as a failure.
int fakeWrite(int, char *buf, int len)
{
    int n = std::min(len, writeLimit);
    peerOut.insert(peerOut.end(), buf, buf + n);
    return n;
}

class TransferTest : public ::testing::Test {
protected:
    // Also called directly for each row of the length table, so it has to restore every peer
    // variable and not rely on a fresh process.
    void SetUp() override
    {
        peerIn.clear();
        peerInPos = 0;
        readLimit = SIZE_MAX;
        peerOut.clear();
        writeLimit = INT_MAX;
        kzResetLibState();
    }
};

TEST_F(TransferTest, ReadDecodeHdr)
{
    peerIn = {0x00, 0x01, 0x00, 0x2A, 0x07, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0};
    char buf[16];
    XDR xdrs;
    QMXHeader hdr;
    // The stream is set up over buf before the bytes arrive. That works because a memory stream
    // keeps a pointer to the buffer and reads it only when decoding.
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_DECODE);
    ASSERT_EQ(0, readDecodeHdr_(3, buf, fakeRead, &xdrs, &hdr));
    xdr_destroy(&xdrs);
    expectSameHeader(header(1, 42, 7, 0, 0, 8, 0), hdr);

    // A peer that sends 10 bytes only.
    peerInPos = 0;
    readLimit = 10;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_DECODE);
    // The return values separate the causes: -2 when the bytes could not be moved, -1 when they
    // arrived but could not be decoded.
    EXPECT_EQ(-2, readDecodeHdr_(3, buf, fakeRead, &xdrs, &hdr));
    EXPECT_EQ(KZE_MSG_IO, kzerrno);
    xdr_destroy(&xdrs);

    // A decode stream too short for the header.
    peerInPos = 0;
    readLimit = SIZE_MAX;
    // The peer delivers all 16 bytes and buf has room for them, but the stream covers only 8, so
    // it is the decoding that fails.
    xdrmem_create(&xdrs, buf, 8, XDR_DECODE);
    EXPECT_EQ(-1, readDecodeHdr_(3, buf, fakeRead, &xdrs, &hdr));
    EXPECT_EQ(KZE_XDR_FAILED, kzerrno);
    xdr_destroy(&xdrs);
}

TEST_F(TransferTest, ReadDecodeMsgLengthRules)
{
    struct Case {
        const char *name;
        uint32_t length;    // from the header
        int bufSize;
        size_t peerBytes;   // body bytes the peer actually sends
        int rc;
        int err;
        size_t consumed;    // bytes taken from the peer
    };
    // Where the length is refused, nothing is consumed, so the check must come before the read. A
    // bufSize of INT_MAX puts the buffer rule out of play and leaves the cap as the reason for
    // refusal. The short peer costs the 5 bytes it did send.
    const Case cases[] = {
        {"body fits", 8, 64, 8, 0, 0, 8},
        {"body fills the buffer exactly", 8, 8, 8, 0, 0, 8},
        {"longer than the buffer", 9, 8, 9, -1, KZE_PROTOCOL, 0},
        {"above the 16 MiB cap", KZ_MSG_MAX_LEN + 1, INT_MAX, 8, -1, KZE_PROTOCOL, 0},
        {"all ones", 0xFFFFFFFF, INT_MAX, 8, -1, KZE_PROTOCOL, 0},
        {"peer sends less", 8, 64, 5, -2, KZE_MSG_IO, 5},
        {"body shorter than its record", 4, 64, 4, -1, KZE_XDR_FAILED, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        peerIn = cat({word(11), word(22)});
        peerIn.resize(c.peerBytes);
        // The buffer still holds an earlier message's bytes.
        Bytes buf(64, 0);
        // With a header length of 4, only the first int is overwritten and the stale 0xBBBB
        // remains behind it, inside the 64-byte stream. Decoding must stop at the header's length,
        // or the old word would be accepted as the second int.
        Bytes stale = cat({word(0xAAAA), word(0xBBBB)});
        std::copy(stale.begin(), stale.end(), buf.begin());

        QMXHeader hdr = header(OP_LOCK, 0, 7, 0, 0, c.length, 0);
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), 64, XDR_DECODE);
        Pair body = {0, 0};
        int rc = readDecodeMsg_(3, reinterpret_cast<char *>(buf.data()), c.bufSize, &hdr,
                                fakeRead, &xdrs, &body, xdr_pair, nullptr);
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.err, kzerrno);
        EXPECT_EQ(c.consumed, peerInPos);
        if (rc == 0) {
            EXPECT_EQ(11, body.a);
            EXPECT_EQ(22, body.b);
            // The body starts at position 0 of the stream, since the header was not read through
            // it, so two ints leave the position at 8.
            EXPECT_EQ(8u, XDR_GETPOS(&xdrs));
        }
        xdr_destroy(&xdrs);
    }
}

TEST_F(TransferTest, ReadDecodeMsgDecodesTheAuthenticationBlockFirst)
{
    Bytes authWire = cat({word(0), word(0), word(4), {'r', 'o', 'o', 't'}, word(9), word(8),
                          word(1), word(AUTH_OPT_UNIX)});
    peerIn = cat({authWire, word(3), word(4)});
    char buf[128];
    // The header length covers both parts: 32 bytes of authentication and 8 of body. "root" fills
    // its word exactly and needs no padding.
    QMXHeader hdr = header(OP_SHUTDOWN, 0, 7, 0, 0, uint32_t(peerIn.size()), 0);
    qmxAuth auth;
    memset(&auth, 0, sizeof auth);
    Pair body = {0, 0};
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_DECODE);
    ASSERT_EQ(0, readDecodeMsg_(3, buf, sizeof buf, &hdr, fakeRead, &xdrs, &body, xdr_pair,
                                &auth));
    xdr_destroy(&xdrs);
    EXPECT_STREQ("root", auth.userName);
    EXPECT_EQ(9, auth.kind);
    EXPECT_EQ(1, auth.kindData.value);
    EXPECT_EQ(AUTH_OPT_UNIX, auth.options);
    EXPECT_EQ(3, body.a);
    EXPECT_EQ(4, body.b);
}

TEST_F(TransferTest, WriteEncodeMsg)
{
    char buf[64];
    Pair body = {1, 2};
    QMXHeader hdr = header(OP_PLACE, 9, 3, 0, 0, 0, 0);
    ASSERT_EQ(0, writeEncodeMsg_(4, buf, sizeof buf, &hdr, &body, fakeWrite, xdr_pair, 0));
    EXPECT_EQ(cat({{0x00, 0x01, 0x00, 0x09, 0x07, 0, 0, 0}, word(8), word(0), word(1), word(2)}),
              peerOut);

    // The message takes 24 bytes, so a limit of 20 cuts the write short.
    writeLimit = 20;
    EXPECT_EQ(-2, writeEncodeMsg_(4, buf, sizeof buf, &hdr, &body, fakeWrite, xdr_pair, 0));
    EXPECT_EQ(KZE_MSG_IO, kzerrno);

    // Earlier calls left bytes in peerOut and an error in kzerrno. Both are cleared so that the
    // next checks speak for this call alone: a 20-byte buffer cannot hold 24 bytes, and nothing
    // may be sent when encoding fails.
    peerOut.clear();
    kzerrno = 0;
    EXPECT_EQ(-1, writeEncodeMsg_(4, buf, 20, &hdr, &body, fakeWrite, xdr_pair, 0));
    EXPECT_EQ(KZE_XDR_FAILED, kzerrno);
    EXPECT_TRUE(peerOut.empty());
}

TEST_F(TransferTest, WriteEncodeHdrSendsLengthZero)
{
    // The length of 500 must not go out, because no body follows and a reader would wait for one.
    // It is set to 0 in the caller's header too.
    QMXHeader hdr = header(REPLY_OK, 77, 7, 0, 0, 500, 0);
    ASSERT_EQ(0, writeEncodeHdr_(4, &hdr, fakeWrite));
    EXPECT_EQ(Bytes({0x00, 0x01, 0x00, 0x4D, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), peerOut);
    EXPECT_EQ(0u, hdr.length);

    writeLimit = 15;
    EXPECT_EQ(-2, writeEncodeHdr_(4, &hdr, fakeWrite));
    EXPECT_EQ(KZE_MSG_IO, kzerrno);
}

// getMsgBuffer_ reads a real descriptor: the peer's bytes go into a pipe
// whose writing end is then closed.
TEST(GetMsgBufferTest, ReadsOneMessageOffADescriptor)
{
    const Bytes hdr0 = {0x00, 0x01, 0x00, 0x02, 0x07, 0, 0, 0};
    struct Case {
        const char *name;
        Bytes wire;
        bool gotBody;
        int length;       // the output
        int err;
        size_t leftOver;  // bytes still in the pipe afterwards
    };
    // The output length is -1 when the header is incomplete or its length is above the cap;
    // otherwise it is the announced length, even if the body then falls short. An empty body also
    // returns null, so KZE_NO_ERR is what tells it from a failure. Leftover bytes show that a
    // refused or empty body was not read.
    const Case cases[] = {
        {"body of 5", cat({hdr0, word(5), word(0), {'h', 'e', 'l', 'l', 'o'}}), true, 5, 0, 0},
        {"empty body", cat({hdr0, word(0), word(0), word(1)}), false, 0, KZE_NO_ERR, 4},
        {"short header", cat({hdr0, {0, 0}}), false, -1, KZE_MSG_IO, 0},
        {"short body", cat({hdr0, word(8), word(0), {'a', 'b'}}), false, 8, KZE_MSG_IO, 0},
        {"above the cap", cat({hdr0, word(KZ_MSG_MAX_LEN + 1), word(0), word(1)}), false, -1,
         KZE_PROTOCOL, 4},
        {"exactly the cap, body missing", cat({hdr0, word(KZ_MSG_MAX_LEN), word(0), word(1)}),
         false, KZ_MSG_MAX_LEN, KZE_MSG_IO, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(ssize_t(c.wire.size()), write(fds[1], c.wire.data(), c.wire.size()));
        // Closing the writing end turns a missing byte into end of file. Left open, the short rows
        // would block in read forever.
        close(fds[1]);
        // Neither this value nor the 1234 below is an expected result, so a call that failed to
        // set its outputs would be caught.
        kzerrno = -5;
        int length = 1234;
        char *body = getMsgBuffer_(fds[0], &length);
        EXPECT_EQ(c.gotBody, body != nullptr);
        EXPECT_EQ(c.length, length);
        if (body != nullptr)
            EXPECT_EQ(0, memcmp("hello", body, 5));
        else
            EXPECT_EQ(c.err, kzerrno);
        // The caller owns the returned buffer; for the rows without one, free of a null pointer
        // does nothing.
        free(body);
        char rest[16];
        EXPECT_EQ(ssize_t(c.leftOver), read(fds[0], rest, sizeof rest));
        close(fds[0]);
    }
}

// ---------------------------------------------------------------- reference numbers

// The library's reset puts both counters at their start.
class RefNumTest : public ::testing::Test {
protected:
    void SetUp() override { kzResetLibState(); }
    void TearDown() override { kzResetLibState(); }
};

TEST_F(RefNumTest, GetRefNumRunsFromOneAndWrapsAfter32759)
{
    // The fatal check ends the test at the first wrong number instead of reporting thousands.
    // After the maximum the sequence restarts at 1, so 0 is never handed out here.
    for (int want = 1; want <= KZ_REFNUM_MAX; want++)
        ASSERT_EQ(want, getRefNum_());
    EXPECT_EQ(1, getRefNum_());
    EXPECT_EQ(2, getRefNum_());
}

// The number goes into the upper 16 bits and the lower 16 stay as they were: 1 and 0x1234 give
// 0x00011234. The loop starts each word at zero because ORing onto old upper bits would mix two
// numbers.
TEST_F(RefNumTest, PackRefNumOrsIntoTheHighHalfAndWraps)
{
    uint32_t w = 0x1234;
    packRefNum_(&w);
    EXPECT_EQ(0x00011234u, w);
    for (int want = 2; want <= KZ_REFNUM_MAX; want++) {
        uint32_t v = 0;
        packRefNum_(&v);
        ASSERT_EQ(uint32_t(want) << 16, v);
    }
    // The loop used up the numbers through the maximum, so this call must wrap to 1, with a full
    // low half left unchanged.
    uint32_t v = 0xFFFF;
    packRefNum_(&v);
    EXPECT_EQ(0x0001FFFFu, v);
}

}  // namespace
