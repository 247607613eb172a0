// Auxiliary records: the authentication block, ports and addresses, wide
// integers, ticket text, strings of any length, length-prefixed data, job
// resource usage and the small fixed records.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/xdr.h"
#include "lib/xdrmisc.h"
#include "testutil.h"

using testutil::Bytes;
using testutil::decodeWith;
using testutil::encodeWith;

namespace {


// Runs a filter in XDR_FREE mode over a stream of size 0, so the filter can work on the record
// alone: there is no byte it could read or write. The tests use it to release what a decode
// allocated and to check that the pointers are cleared.
bool freeWith(const std::function<bool_t(XDR *)> &fn)
{
    XDR xdrs;
    // Gives xdrmem_create a real address to hold; with size 0 its contents, left uninitialised,
    // are not used.
    char none[4];
    xdrmem_create(&xdrs, none, 0, XDR_FREE);
    bool_t ok = fn(&xdrs);
    xdr_destroy(&xdrs);
    // bool_t is an integer type, so the result is reduced to a plain bool here.
    return ok != 0;
}

// Joins the parts in the order given and adds no padding of its own. Each part must therefore
// bring its padding along, as word, str and opaque do, or whatever follows it would start off the
// 4-byte grid.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the four bytes by shifting, so the result is big-endian on any host: 0x1F90 gives 00 00
// 1F 90. Negative values are passed as their two's complement, 0xFFFFFFF9 for -7.
Bytes word(uint32_t w)
{
    return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

// An XDR string: length word, the characters, padding to 4.
Bytes str(const std::string &s)
{
    Bytes out = word(uint32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    // Rounds the whole buffer up to a multiple of 4. The length word already takes 4 bytes, so
    // this pads just the characters: "bob" makes 4 + 3 = 7, then (7 + 3) & ~3 = 8, one zero byte
    // added.
    out.resize((out.size() + 3) & ~size_t(3), 0);
    return out;
}

// An opaque block of n bytes of value 'fill', with its own length word.
Bytes opaque(uint32_t n, uint8_t fill)
{
    // The length word holds n without the padding: 3 bytes become 4 + 3 = 7, padded to 8, and 4097
    // bytes become 4101, padded to 4104.
    Bytes out = word(n);
    out.insert(out.end(), n, fill);
    out.resize((out.size() + 3) & ~size_t(3), 0);
    return out;
}

// The filters under test choose their fields by the version; the rest of the header stays zero.
QMXHeader headerOfVersion(uint8_t version)
{
    QMXHeader h;
    memset(&h, 0, sizeof h);
    h.version = version;
    return h;
}

// ---------------------------------------------------------------- ports and addresses

TEST(PortnoTest, TwoByteBlockInNetworkOrder)
{
    // The port is kept in network order in memory, so its two bytes go out as they lie there: 1F
    // 90 on any host.
    uint16_t port = htons(0x1F90);
    bool ok = false;
    Bytes wire = encodeWith(16, [&](XDR *x) { return xdr_portno(x, &port); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes({0, 0, 0, 2, 0x1F, 0x90, 0, 0}), wire);

    struct Case {
        const char *name;
        Bytes wire;
        bool ok;
        uint16_t port;   // host order
    };
    // The block of 3 is padded to a whole word, so its bytes are all present and the length alone
    // must cause the refusal. The block cut before the padding has both port bytes but lacks the
    // two pad bytes, which count as part of the block and must be there too.
    const Case cases[] = {
        {"two bytes", {0, 0, 0, 2, 0x1F, 0x90, 0, 0}, true, 0x1F90},
        {"block of 3", {0, 0, 0, 3, 0x1F, 0x90, 0xAA, 0}, false, 0},
        {"block of 8", cat({word(8), word(1), word(2)}), false, 0},
        {"cut before the padding", {0, 0, 0, 2, 0x1F, 0x90}, false, 0},
        {"length word only", {0, 0, 0, 2}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t back = 0;
        EXPECT_EQ(c.ok, decodeWith(c.wire, [&](XDR *x) { return xdr_portno(x, &back); }));
        // After a refusal the port is not compared; the 0 in those rows is filler.
        if (c.ok) {
            EXPECT_EQ(c.port, ntohs(back));
        }
    }
}

TEST(AddressTest, FourByteBlockInNetworkOrder)
{
    // inet_addr returns the address in network order, which is the form the record keeps, so no
    // conversion is needed on either side of the test.
    uint32_t addr = inet_addr("192.168.1.2");
    bool ok = false;
    Bytes wire = encodeWith(16, [&](XDR *x) { return xdr_address(x, &addr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes({0, 0, 0, 4, 192, 168, 1, 2}), wire);

    struct Case {
        const char *name;
        Bytes wire;
        bool ok;
    };
    // The block of 5 carries its three pad bytes, 8 in all, so the decoder does not run out of
    // input and has to refuse the length itself.
    const Case cases[] = {
        {"four bytes", {0, 0, 0, 4, 10, 0, 0, 7}, true},
        {"block of 5", cat({word(5), {10, 0, 0, 7, 1, 0, 0, 0}}), false},
        {"cut short", {0, 0, 0, 4, 10, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t back = 0;
        EXPECT_EQ(c.ok, decodeWith(c.wire, [&](XDR *x) { return xdr_address(x, &back); }));
        if (c.ok) {
            EXPECT_EQ(inet_addr("10.0.0.7"), back);
        }
    }
}

// ---------------------------------------------------------------- qmxAuth

qmxAuth newAuth(const char *name, int kind)
{
    // Clears the record first, so that the data members and the options start at zero and a test
    // sets just what its kind uses. The name is copied without a bound and must fit userName with
    // its terminator; the longest one used here has 39 characters.
    qmxAuth a;
    memset(&a, 0, sizeof a);
    a.uid = 1000;
    a.gid = 100;
    strcpy(a.userName, name);
    a.kind = kind;
    return a;
}

// Releases what a decode attached to the record. The result is dropped; callers look at the
// pointer afterwards instead.
void freeAuth(qmxAuth *a)
{
    QMXHeader hdr = headerOfVersion(7);
    freeWith([&](XDR *x) { return xdr_qmxAuth(x, a, &hdr); });
}

// For a kind without data of its own the int goes out as an element whose length word counts
// itself: 8, then 42. The last word is 2 although options was set to 0, and the encoder also
// stores that value back into the record, so encoding changes its input.
TEST(QmxAuthTest, OtherKindCarriesItsIntAsAnElement)
{
    qmxAuth a = newAuth("bob", 5);
    a.kindData.value = 42;
    a.options = 0;
    QMXHeader hdr = headerOfVersion(7);
    bool ok = false;
    Bytes wire = encodeWith(128, [&](XDR *x) { return xdr_qmxAuth(x, &a, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cat({word(1000), word(100), str("bob"), word(5), word(8), word(42), word(2)}),
              wire);
    EXPECT_EQ(AUTH_OPT_UNIX, a.options);   // the block always says UNIX
}

TEST(QmxAuthTest, EveryKindRoundTrips)
{
    // The pattern i * 7 runs through all 256 byte values, zero included, so data that was handled
    // as a C string would be cut short. The blob must be at least AUTH_AREA_LEN long, because the
    // full-area case copies that many bytes out of it.
    std::string blob(4096, '\0');
    for (size_t i = 0; i < blob.size(); i++)
        blob[i] = char(i * 7);
    struct Case {
        const char *name;
        int kind;
        int len;   // data bytes for kinds 2 and 3
    };
    const Case cases[] = {
        {"kind 2 with data", AUTH_KIND_DATA, 5},
        {"kind 2 empty", AUTH_KIND_DATA, 0},
        {"kind 3 with data", AUTH_KIND_AREA, 13},
        {"kind 3 full area", AUTH_KIND_AREA, AUTH_AREA_LEN},
        {"kind 3 empty", AUTH_KIND_AREA, 0},
        {"kind 0", 0, 0},
        {"kind 1", 1, 0},
        {"negative kind", -4, 0},
    };
    QMXHeader hdr = headerOfVersion(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 39 characters is the longest name the decoder takes; the refusal test below shows 40
        // failing. The assertion after it guards the literal against edits.
        qmxAuth a = newAuth("a-user-name-of-thirty-nine-characters-x", c.kind);
        ASSERT_EQ(39u, strlen(a.userName));
        // The record borrows this buffer for kind 2, so it has to live until the comparison at the
        // end of the loop body.
        std::string dataCopy(blob, 0, size_t(c.len));
        if (c.kind == AUTH_KIND_DATA) {
            a.kindData.data.len = c.len;
            // A null pointer is valid when the length is 0. With a length above 0 it makes the
            // encoder fail, as EncodeRefusesDataItCannotHold shows.
            a.kindData.data.bytes = c.len > 0 ? dataCopy.data() : nullptr;
        } else if (c.kind == AUTH_KIND_AREA) {
            a.kindData.area.len = c.len;
            memcpy(a.kindData.area.bytes, blob.data(), size_t(c.len));
        } else {
            a.kindData.value = -77;
        }
        bool ok = false;
        Bytes wire = encodeWith(8192, [&](XDR *x) { return xdr_qmxAuth(x, &a, &hdr); }, &ok);
        ASSERT_TRUE(ok);
        // The size function gives an upper bound, not the exact size: name "bob" with kind 5 takes
        // 32 bytes on the wire, while the function answers 44.
        EXPECT_LE(int(wire.size()), xdr_qmxAuthSize(&a));

        qmxAuth b;
        // Filling with 0x5A makes a field the decoder forgot to set show up, above all the data
        // pointer, which must become null when the length is 0.
        memset(&b, 0x5A, sizeof b);
        unsigned int end = 0;
        // The end position shows that the padding and the options word were consumed as well, so a
        // record placed behind the block would be read from the right offset.
        ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_qmxAuth(x, &b, &hdr); }, &end));
        EXPECT_EQ(wire.size(), end);
        EXPECT_EQ(1000, b.uid);
        EXPECT_EQ(100, b.gid);
        EXPECT_STREQ(a.userName, b.userName);
        EXPECT_EQ(c.kind, b.kind);
        EXPECT_EQ(AUTH_OPT_UNIX, b.options);
        if (c.kind == AUTH_KIND_DATA) {
            ASSERT_EQ(c.len, b.kindData.data.len);
            if (c.len == 0)
                EXPECT_EQ(nullptr, b.kindData.data.bytes);
            else
                EXPECT_EQ(0, memcmp(dataCopy.data(), b.kindData.data.bytes, size_t(c.len)));
            // Kind 2 data is allocated by the decoder and has to be released. Kind 3 data lies
            // inside the record, so its branch has nothing to free.
            freeAuth(&b);
            EXPECT_EQ(nullptr, b.kindData.data.bytes);
        } else if (c.kind == AUTH_KIND_AREA) {
            ASSERT_EQ(c.len, b.kindData.area.len);
            EXPECT_EQ(0, memcmp(blob.data(), b.kindData.area.bytes, size_t(c.len)));
        } else {
            EXPECT_EQ(-77, b.kindData.value);
        }
    }
}

TEST(QmxAuthTest, OptionsAreReadFromVersionSixOn)
{
    // A block that ends with an options word: a version-5 reader leaves
    // that word to whatever follows.
    Bytes withOptions = cat({word(0), word(0), str("root"), word(9), word(8), word(1), word(2)});
    struct Case {
        uint8_t version;
        int options;
        unsigned int end;   // position after the block
    };
    // The block is uid 4, gid 4, name 8, kind 4 and the element 8, which makes 28; the options
    // word brings it to 32. Version 5 stops at 28 and reports the options as -1.
    const Case cases[] = {{5, -1, 28}, {6, 2, 32}, {7, 2, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.version));
        QMXHeader hdr = headerOfVersion(c.version);
        qmxAuth a;
        // Starts from zero, so the -1 expected for version 5 must come from the decoder.
        memset(&a, 0, sizeof a);
        unsigned int end = 0;
        ASSERT_TRUE(
            decodeWith(withOptions, [&](XDR *x) { return xdr_qmxAuth(x, &a, &hdr); }, &end));
        EXPECT_EQ(c.options, a.options);
        EXPECT_EQ(c.end, end);
    }
}

TEST(QmxAuthTest, RefusesOversizedOrInconsistentData)
{
    // A valid start, so the cases built on it are judged on their kind and data alone.
    const Bytes head = cat({word(1), word(2), str("eve")});
    struct Case {
        const char *name;
        Bytes wire;
    };
    // Kinds 2 and 3 send their length twice, once as a field of the record and once as the length
    // word of the opaque block. Both must agree, and the field must be neither negative
    // (0xFFFFFFFF is -1) nor larger than the area or the message. A name of 40 characters leaves
    // no room for the terminator, and the int element must have length 8, not 2.
    const Case cases[] = {
        {"kind 3 of 4097 bytes", cat({head, word(3), word(4097), opaque(4097, 'x'), word(2)})},
        {"kind 3 of 4097 announced, block of 4096",
         cat({head, word(3), word(4097), opaque(4096, 'x'), word(2)})},
        {"kind 3 negative length", cat({head, word(3), word(0xFFFFFFFF), word(0), word(2)})},
        {"kind 3 block longer than its length",
         cat({head, word(3), word(4), opaque(8, 'x'), word(2)})},
        {"kind 2 length far beyond the message",
         cat({head, word(2), word(0x7FFFFFFF), opaque(4, 'x'), word(2)})},
        {"kind 2 negative length", cat({head, word(2), word(0x80000000), word(0), word(2)})},
        {"kind 2 block longer than its length",
         cat({head, word(2), word(2), opaque(3, 'x'), word(2)})},
        {"user name of 40 characters",
         cat({word(1), word(2), str(std::string(40, 'n')), word(5), word(8), word(1), word(2)})},
        {"other kind with a bad element length",
         cat({head, word(5), word(2), word(1), word(2)})},
    };
    QMXHeader hdr = headerOfVersion(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qmxAuth a;
        memset(&a, 0, sizeof a);
        // Options come last on the wire, so a decode refused at the name or at the data must leave
        // this marker alone.
        a.options = 12345;
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_qmxAuth(x, &a, &hdr); }));
        EXPECT_EQ(12345, a.options);   // nothing was written past the data area
        // The case with the long name stops before the kind is read, so kind is still 0 there and
        // neither of these checks applies to it.
        if (a.kind == AUTH_KIND_DATA) {
            EXPECT_EQ(nullptr, a.kindData.data.bytes);
        }
        if (a.kind == AUTH_KIND_AREA) {
            EXPECT_EQ(0, a.kindData.area.len);
        }
    }
}

TEST(QmxAuthTest, EncodeRefusesDataItCannotHold)
{
    QMXHeader hdr = headerOfVersion(7);
    qmxAuth a = newAuth("eve", AUTH_KIND_AREA);
    // One byte more than the area holds. The output buffer of 16384 bytes has ample room, so the
    // failure cannot come from a lack of space, and ok starts as true so that the refusal must be
    // reported.
    a.kindData.area.len = AUTH_AREA_LEN + 1;
    bool ok = true;
    encodeWith(16384, [&](XDR *x) { return xdr_qmxAuth(x, &a, &hdr); }, &ok);
    EXPECT_FALSE(ok);

    qmxAuth b = newAuth("eve", AUTH_KIND_DATA);
    // A length without bytes behind it: the encoder has to refuse before it follows the null
    // pointer.
    b.kindData.data.len = 4;
    b.kindData.data.bytes = nullptr;
    ok = true;
    encodeWith(256, [&](XDR *x) { return xdr_qmxAuth(x, &b, &hdr); }, &ok);
    EXPECT_FALSE(ok);
}

TEST(QmxAuthTest, TruncatedBlockFailsToDecodeAndFreesItsData)
{
    qmxAuth a = newAuth("carol", AUTH_KIND_DATA);
    char data[] = "secret-bytes";
    // sizeof counts the terminator, so 13 bytes are sent and 3 pad bytes follow.
    a.kindData.data.len = int(sizeof data);
    a.kindData.data.bytes = data;
    QMXHeader hdr = headerOfVersion(7);
    bool ok = false;
    Bytes full = encodeWith(256, [&](XDR *x) { return xdr_qmxAuth(x, &a, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // The full block has 52 bytes, of which the data ends at 48. Prefixes of 48 to 51 bytes thus
    // fail after the data was read completely, when the decoder must give its allocation back
    // before it returns.
    for (size_t n = 0; n < full.size(); n++) {
        SCOPED_TRACE(n);
        Bytes part(full.begin(), full.begin() + long(n));
        qmxAuth b;
        memset(&b, 0, sizeof b);
        EXPECT_FALSE(decodeWith(part, [&](XDR *x) { return xdr_qmxAuth(x, &b, &hdr); }));
        // Prefixes that end before the kind leave it at 0; for them there is no data pointer to
        // look at.
        if (b.kind == AUTH_KIND_DATA) {
            EXPECT_EQ(nullptr, b.kindData.data.bytes);
        }
    }
}

TEST(QmxAuthTest, SizeBound)
{
    // Name length and data length are each rounded down to a multiple of
    // 4 before they are added; rounding the sum instead gives more where
    // both leave a remainder that adds up to 4 or more.
    struct Case {
        const char *name;
        int kind;
        int len;
        int size;
    } cases[] = {
        {"bob", 5, 0, 44},                  // 0 + 44
        {"bobby", 5, 0, 48},                // 4 + 44
        {"bob", AUTH_KIND_DATA, 5, 52},     // 0 + 4 + 48; the sum rounded: 56
        {"ab", AUTH_KIND_DATA, 2, 48},      // 0 + 0 + 48; the sum rounded: 52
        {"abc", AUTH_KIND_AREA, 3, 48},     // 0 + 0 + 48; the sum rounded: 52
        {"abcd", AUTH_KIND_AREA, 7, 56},    // 4 + 4 + 48
        {"bob", AUTH_KIND_AREA, 4096, 4144},
        {"a-user-name-of-thirty-nine-characters-x", AUTH_KIND_DATA, 4095, 4176},   // 36 + 4092 + 48
        {"bob", AUTH_KIND_DATA, -1, 48},    // a negative length counts as none
    };
    for (const Case &c : cases) {
        qmxAuth a = newAuth(c.name, c.kind);
        if (c.kind == AUTH_KIND_DATA)
            a.kindData.data.len = c.len;
        else if (c.kind == AUTH_KIND_AREA)
            a.kindData.area.len = c.len;
        // Rounding down loses at most 3 bytes per length, and the constant covers that as well as
        // the padding. For "bob" with 5 bytes of kind 2 the result is 0 + 4 + 48 = 52, while the
        // wire takes 28 + 4 + 8 = 40.
        EXPECT_EQ(xdr_qmxAuthSize(&a), c.size) << c.name << " kind " << c.kind << " len " << c.len;
    }
    EXPECT_EQ(0, xdr_qmxAuthSize(nullptr));
}

// ---------------------------------------------------------------- wide integer

TEST(QMXlongTest, EncodesTwoWordsAndDecodesSaturating)
{
    struct EncCase {
        int value;
        Bytes wire;
    };
    // The high word repeats the sign of the int, so -7 goes out as FFFFFFFF FFFFFFF9 and 5 as
    // 00000000 00000005. The pair reads as one 64-bit two's complement number.
    const EncCase enc[] = {
        {5, cat({word(0), word(5)})},
        {-7, cat({word(0xFFFFFFFF), word(0xFFFFFFF9)})},
        {INT_MIN, cat({word(0xFFFFFFFF), word(0x80000000)})},
        {INT_MAX, cat({word(0), word(0x7FFFFFFF)})},
    };
    for (const EncCase &c : enc) {
        SCOPED_TRACE(c.value);
        int v = c.value;
        // The buffer has exactly 8 bytes, so a third word would make the encoding fail.
        EXPECT_EQ(c.wire, encodeWith(8, [&](XDR *x) { return xdr_QMXlong(x, &v); }));
        int back = 0;
        ASSERT_TRUE(decodeWith(c.wire, [&](XDR *x) { return xdr_QMXlong(x, &back); }));
        EXPECT_EQ(c.value, back);
    }

    struct DecCase {
        int32_t high;
        int32_t low;
        int value;
    };
    // High and low word form one 64-bit number that is clamped to the range of int. {0, -1} is
    // 4294967295 and gives INT_MAX; {-1, 5} is -4294967291 and gives INT_MIN; {-1, -7} is plain -7
    // and passes unchanged. Clamping is not an error: the decode still succeeds.
    const DecCase dec[] = {
        {0, -1, INT_MAX}, {-1, 5, INT_MIN}, {-2, 0, INT_MIN}, {-1, -7, -7},
        {1, 0, INT_MAX},  {0, 0, 0},        {-1, 0, INT_MIN}, {INT_MIN, -1, INT_MIN},
    };
    for (const DecCase &c : dec) {
        SCOPED_TRACE(testing::Message() << c.high << "," << c.low);
        // Starts from a value that no row expects, so a decoder that stores nothing is noticed.
        int back = 123;
        Bytes wire = cat({word(uint32_t(c.high)), word(uint32_t(c.low))});
        ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_QMXlong(x, &back); }));
        EXPECT_EQ(c.value, back);
    }
}

// ---------------------------------------------------------------- ticket text

TEST(KtextTest, RoundTripAndLimit)
{
    ktext kt;
    memset(&kt, 0, sizeof kt);
    kt.length = 10;
    memcpy(kt.dat, "0123456789", 10);
    kt.mbz = 0;
    bool ok = false;
    Bytes wire = encodeWith(64, [&](XDR *x) { return xdr_ktext(x, &kt); }, &ok);
    ASSERT_TRUE(ok);
    // The length appears twice, as the record's field and as the length word of the block; 10
    // characters are then padded to 12.
    EXPECT_EQ(cat({word(10), word(10), {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0}}),
              wire);

    ktext back;
    // With the record filled with 0x77, the check on mbz below proves that the decoder clears that
    // field itself.
    memset(&back, 0x77, sizeof back);
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_ktext(x, &back); }));
    EXPECT_EQ(10, back.length);
    EXPECT_EQ(0, memcmp("0123456789", back.dat, 10));
    EXPECT_EQ(0u, back.mbz);

    // Length 0 carries no block.
    kt.length = 0;
    EXPECT_EQ(word(0), encodeWith(64, [&](XDR *x) { return xdr_ktext(x, &kt); }));

    // 1250 bytes fit; 1251 are refused with the length on standard error.
    Bytes maxWire = cat({word(1250), opaque(1250, 'k')});
    EXPECT_TRUE(decodeWith(maxWire, [&](XDR *x) { return xdr_ktext(x, &back); }));
    EXPECT_EQ(1250, back.length);
    Bytes overWire = cat({word(1251), opaque(1251, 'k')});
    // Capturing has to begin before the decode, or the message would go to the real standard error
    // and the comparison would see nothing.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decodeWith(overWire, [&](XDR *x) { return xdr_ktext(x, &back); }));
    EXPECT_EQ("xdr_ktext: failed length 1251\n", testing::internal::GetCapturedStderr());
    // The refused length is not kept: a caller that ignores the failure finds 0 here and not 1251,
    // which would reach past the limit.
    EXPECT_EQ(0, back.length);
}

// ---------------------------------------------------------------- strings and data

TEST(VarStringTest, AnyLengthRoundTrips)
{
    // Covers a long text, the empty one and one that needs a pad byte.
    for (const std::string &text : {std::string(10000, 'q'), std::string(), std::string("abc")}) {
        SCOPED_TRACE(text.size());
        char *in = const_cast<char *>(text.c_str());
        bool ok = false;
        Bytes wire = encodeWith(16384, [&](XDR *x) { return xdr_var_string(x, &in); }, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(str(text), wire);
        // For strings the size function is exact, not just a bound: "abc" gives 4 + 3 + 1 = 8.
        EXPECT_EQ(int(wire.size()), getXdrStrlen(text.c_str()));

        char *out = nullptr;
        ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_var_string(x, &out); }));
        // The empty text too decodes to an allocated string, not to null.
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(text, out);
        EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_var_string(x, &out); }));
        EXPECT_EQ(nullptr, out);
    }

    char *none = nullptr;
    // A null pointer is sent like the empty string, so the difference is lost: the receiver gets
    // an allocated "" back.
    EXPECT_EQ(word(0), encodeWith(16, [&](XDR *x) { return xdr_var_string(x, &none); }));
}

TEST(VarStringTest, RefusesLengthsBeyondTheBytesPresent)
{
    // 0xFFFFFFFF is negative as an int, 0x7FFFFFF0 is positive but close to its limit, 8 is merely
    // twice what is there, and the last input does not even hold a whole length word.
    const Bytes cases[] = {
        cat({word(0xFFFFFFFF), {'a', 'b', 'c', 'd'}}),
        cat({word(0x7FFFFFF0), {'a', 'b', 'c', 'd'}}),
        cat({word(8), {'a', 'b', 'c', 'd'}}),
        {0, 0, 0},
    };
    for (const Bytes &wire : cases) {
        // An address that must not be touched. The decoder has to overwrite it with null without
        // reading or freeing what it finds in the pointer.
        char *out = reinterpret_cast<char *>(1);
        EXPECT_FALSE(decodeWith(wire, [&](XDR *x) { return xdr_var_string(x, &out); }));
        EXPECT_EQ(nullptr, out);
    }
}

TEST(LenDataTest, LengthZeroCarriesNoBlock)
{
    lenData ld = {0, nullptr};
    bool ok = false;
    Bytes wire = encodeWith(16, [&](XDR *x) { return xdr_lenData(x, &ld); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(word(0), wire);
    // Stale contents on purpose: length 0 must reset both fields, and the old pointer must not be
    // followed.
    lenData back = {99, reinterpret_cast<char *>(1)};
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_lenData(x, &back); }));
    EXPECT_EQ(0, back.len);
    EXPECT_EQ(nullptr, back.data);
}

TEST(LenDataTest, BytesRoundTripAndBadLengthsAreRefused)
{
    char abc[] = "abc";
    lenData ld = {3, abc};
    bool ok = false;
    Bytes wire = encodeWith(16, [&](XDR *x) { return xdr_lenData(x, &ld); }, &ok);
    ASSERT_TRUE(ok);
    // As with the ticket text, the length is sent twice and the second one belongs to the opaque
    // block.
    EXPECT_EQ(cat({word(3), word(3), {'a', 'b', 'c', 0}}), wire);
    lenData back = {0, nullptr};
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_lenData(x, &back); }));
    ASSERT_EQ(3, back.len);
    EXPECT_EQ(0, memcmp("abc", back.data, 3));
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_lenData(x, &back); }));
    EXPECT_EQ(nullptr, back.data);

    // In order: a negative length; a huge length over a block of 4; two lengths that disagree
    // although the bytes are there; and a block that ends before its third byte.
    const Bytes bad[] = {
        cat({word(0xFFFFFFFF), word(0)}),
        cat({word(0x7FFFFFFF), word(4), {'a', 'b', 'c', 'd'}}),
        cat({word(2), word(3), {'a', 'b', 'c', 0}}),
        cat({word(3), word(3), {'a', 'b'}}),
    };
    for (const Bytes &w : bad) {
        lenData b = {0, nullptr};
        EXPECT_FALSE(decodeWith(w, [&](XDR *x) { return xdr_lenData(x, &b); }));
        EXPECT_EQ(nullptr, b.data);
    }
}

// ---------------------------------------------------------------- job resource usage

TEST(JRusageTest, GroupIdsTravelAsElements)
{
    int pgids[2] = {300, 301};
    jRusage ru = {10, 20, 30, 40, 0, nullptr, 2, pgids};
    QMXHeader hdr = headerOfVersion(7);
    bool ok = false;
    Bytes wire = encodeWith(128, [&](XDR *x) { return xdr_jRusage(x, &ru, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // The npids count of 0 is followed by no rows. Each group id is an element of 8 bytes, its
    // length word counting itself, so 300 goes out as 8, 300.
    EXPECT_EQ(cat({word(10), word(20), word(30), word(40), word(0), word(2), word(8), word(300),
                   word(8), word(301)}),
              wire);
}

TEST(JRusageTest, RoundTripAndTruncation)
{
    pidInfo pids[2] = {{100, 1, 100, 7}, {101, 100, 100, 7}};
    int pgids[1] = {100};
    jRusage ru = {1, 2, 3, 4, 2, pids, 1, pgids};
    QMXHeader hdr = headerOfVersion(7);
    bool ok = false;
    Bytes full = encodeWith(256, [&](XDR *x) { return xdr_jRusage(x, &ru, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // Five words for the four usage values and npids, 20 bytes for each process row (its length
    // word and four ints), 4 for npgid and 8 for the one group id: 72 bytes.
    ASSERT_EQ(size_t(4 * 5 + 2 * 20 + 4 + 8), full.size());

    jRusage back;
    memset(&back, 0, sizeof back);
    ASSERT_TRUE(decodeWith(full, [&](XDR *x) { return xdr_jRusage(x, &back, &hdr); }));
    ASSERT_EQ(2, back.npids);
    EXPECT_EQ(101, back.pidInfo[1].pid);
    EXPECT_EQ(100, back.pidInfo[1].ppid);
    EXPECT_EQ(7, back.pidInfo[1].jobId);
    ASSERT_EQ(1, back.npgid);
    EXPECT_EQ(100, back.pgid[0]);
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_jRusage(x, &back, &hdr); }));
    EXPECT_EQ(nullptr, back.pidInfo);
    EXPECT_EQ(nullptr, back.pgid);

    // Every shorter prefix fails; whatever was allocated is released by
    // the decoder or by free mode (the leak checker watches).
    for (size_t n = 0; n < full.size(); n++) {
        SCOPED_TRACE(n);
        Bytes part(full.begin(), full.begin() + long(n));
        jRusage b;
        memset(&b, 0, sizeof b);
        EXPECT_FALSE(decodeWith(part, [&](XDR *x) { return xdr_jRusage(x, &b, &hdr); }));
        // The process rows end at byte 60. Shorter prefixes must leave no row array; longer ones
        // fail in the group ids, when the rows may still be attached, which is why free mode runs
        // after each prefix.
        if (n < 20 + 2 * 20) {
            EXPECT_EQ(nullptr, b.pidInfo);
        }
        EXPECT_EQ(nullptr, b.pgid);
        freeWith([&](XDR *x) { return xdr_jRusage(x, &b, &hdr); });
    }
}

TEST(JRusageTest, RefusesCountsThatCannotBeThere)
{
    struct Case {
        const char *name;
        Bytes wire;
    };
    const Bytes head = cat({word(1), word(2), word(3), word(4)});
    // 0x7FFFFFFF rows could not fit in the bytes that follow, and multiplying that count by a row
    // size would overflow an int. The other two counts are negative.
    const Case cases[] = {
        {"negative npids", cat({head, word(0xFFFFFFFF), word(0)})},
        {"huge npids", cat({head, word(0x7FFFFFFF), word(20), word(1), word(2), word(3),
                            word(4)})},
        {"negative npgid", cat({head, word(0), word(0x80000000)})},
    };
    QMXHeader hdr = headerOfVersion(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jRusage b;
        memset(&b, 0, sizeof b);
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_jRusage(x, &b, &hdr); }));
        EXPECT_EQ(nullptr, b.pidInfo);
        EXPECT_EQ(nullptr, b.pgid);
    }
}

// ---------------------------------------------------------------- small fixed records

TEST(FixedRecordsTest, StatRusageTimeLimitFloat)
{
    // Eleven fields, each sent as one 32-bit word in the order they are assigned here; all of them
    // get different values, so swapped fields would show.
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_dev = 1;
    st.st_ino = 2;
    st.st_mode = 0100644;
    st.st_nlink = 4;
    st.st_uid = 5;
    st.st_gid = 6;
    st.st_rdev = 7;
    st.st_size = 8;
    st.st_atime = 9;
    st.st_mtime = 10;
    st.st_ctime = 11;
    bool ok = false;
    Bytes wire = encodeWith(64, [&](XDR *x) { return xdr_stat(x, &st); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cat({word(1), word(2), word(0100644), word(4), word(5), word(6), word(7), word(8),
                   word(9), word(10), word(11)}),
              wire);
    struct stat back;
    memset(&back, 0, sizeof back);
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_stat(x, &back); }));
    EXPECT_EQ(st.st_mode, back.st_mode);
    EXPECT_EQ(st.st_ctime, back.st_ctime);
    // One word short, so the decode fails at the last field.
    Bytes cut(wire.begin(), wire.end() - 4);
    EXPECT_FALSE(decodeWith(cut, [&](XDR *x) { return xdr_stat(x, &back); }));

    qmxRusage ru;
    // Treats the record as 19 consecutive doubles in order to fill it without naming the fields.
    // That holds as long as qmxRusage consists of doubles alone; a field of another type would
    // break this loop and the size check below.
    double *fields = reinterpret_cast<double *>(&ru);
    for (int i = 0; i < 19; i++)
        fields[i] = i + 0.5;
    wire = encodeWith(256, [&](XDR *x) { return xdr_qmxRusage(x, &ru); }, &ok);
    ASSERT_TRUE(ok);
    // 19 doubles of 8 bytes.
    ASSERT_EQ(152u, wire.size());
    qmxRusage ruBack;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_qmxRusage(x, &ruBack); }));
    // First and last field, 0 + 0.5 and 18 + 0.5, which pins both ends of the order.
    EXPECT_EQ(0.5, ruBack.utime);
    EXPECT_EQ(18.5, ruBack.exutime);

    time_t t = 0x12345678;
    EXPECT_EQ(word(0x12345678), encodeWith(8, [&](XDR *x) { return xdr_time_t(x, &t); }));
    time_t tBack = 0;
    // The top bit is set: the result must be 4026531840 and not a negative time from sign
    // extension.
    ASSERT_TRUE(decodeWith(word(0xF0000000), [&](XDR *x) { return xdr_time_t(x, &tBack); }));
    EXPECT_EQ(time_t(0xF0000000u), tBack);   // unsigned 32 bits

    // The all-ones limit must pass unchanged, without being clamped or refused.
    qmxLimit limits = {{1, 2, 0xFFFFFFFF, 4}};
    EXPECT_EQ(cat({word(1), word(2), word(0xFFFFFFFF), word(4)}),
              encodeWith(16, [&](XDR *x) { return xdr_qmxLimit(x, &limits); }));

    // 1.5 in IEEE single precision has sign 0, exponent 127 and the top fraction bit set, hence
    // 3FC00000.
    float f = 1.5f;
    EXPECT_EQ(word(0x3FC00000), encodeWith(4, [&](XDR *x) { return my_xdr_float(x, &f); }));
}

TEST(GetXdrStrlenTest, EncodedSize)
{
    struct Case {
        const char *s;
        int size;
    };
    // The length word plus the characters rounded up to 4: "abcde" needs 4 + 8 = 12. A null
    // pointer counts like the empty string, matching what xdr_var_string writes for it.
    const Case cases[] = {{nullptr, 4}, {"", 4}, {"a", 8}, {"abcd", 8}, {"abcde", 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.s == nullptr ? "(null)" : c.s);
        EXPECT_EQ(c.size, getXdrStrlen(c.s));
    }
}

}  // namespace
