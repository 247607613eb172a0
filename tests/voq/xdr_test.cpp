// The daemon-to-daemon records: the 16-bit load code, the lvector form,
// load vectors with their decoding checks, announcements, static
// information and cluster registrations, on the wire byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/voq.h"
#include "voq/xdr.h"

using namespace testutil;

namespace {

// Clock value shared by the tests that use RecordTest. It is not reset between them, so time keeps
// moving forward across the whole run.
time_t fakeNow = 5000000;
// Replacement for time(), with the same contract: the result is returned and also stored through
// 'out' unless that is null. Each call moves the clock by 1000, so the first call yields 5001000
// and two readings never agree.
time_t advancingTime(time_t *out)
{
    fakeNow += 1000;   // every log line outside the repeat window
    if (out)
        *out = fakeNow;
    return fakeNow;
}

// Wire images contain many zero bytes. The iterator-range constructor copies them, where a
// construction from a char pointer would stop at the first one. Expected strings can then be
// joined with + and compared whole.
std::string str(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}
// Inverse of str(), used to feed a hand-built image to decodeWith. Embedded zero bytes survive
// here too.
Bytes bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The version is written after initQMXHeader_, so that the initialiser cannot overwrite it. The
// field takes eight bits, so 'version' must lie in 0..255. The statInfo test passes 7 and 2 to get
// both sides of the version gate.
QMXHeader hdrOf(int version = QMX_VERSION)
{
    QMXHeader h;
    memset(&h, 0, sizeof h);
    initQMXHeader_(&h);
    h.version = static_cast<uint8_t>(version);
    return h;
}

// The bits of a float as an integer, for be32() to put in wire order; 1.0f gives 0x3f800000.
// memcpy is the well-defined way to reinterpret the bytes, as a pointer cast would break the
// aliasing rules.
uint32_t floatWord(float f)
{
    uint32_t w;
    memcpy(&w, &f, sizeof w);
    return w;
}

// A receiver with 'numIndx' indices and cluster-file checksum 0x1234.
class RecordTest : public ::testing::Test {
protected:
    // myClusterPtr points at this member, so the pointer is good only while the current test
    // object lives.
    clusterNode cluster{};

    void SetUp() override
    {
        // The reset comes before the settings below, so that each test starts from the same state
        // and then adds its own receiver. The clock is replaced before the log is opened.
        voqResetState();
        kzSys.time = advancingTime;
        kz_openlog("xdr_test", nullptr, 1, "LOG_DEBUG3");
        cluster.checkSum = 0x1234;
        myClusterPtr = &cluster;
        // 13 indices are two more than the eleven that have a 16-bit code on the wire. A vector
        // from an equal sender therefore ends in two plain floats, which is why the tests append
        // two extra words to zeroCodes().
        allInfo.numIndx = 13;
        allInfo.numUserIndx = 2;
    }
    void TearDown() override { voqResetState(); }
};

}  // namespace

// ---------------------------------------------------------------- 16-bit codes

TEST(LoadCode, PackTable)
{
    // The upper six bits hold a signed power of two relative to 0.5, the lower ten the fraction.
    // 100 is 1.5625 * 64: the exponent is 7 (0x1c00), the fraction 0.5625 * 1024 = 576 (0x240),
    // together 0x1e40. 0.3 is 1.2 * 0.25: exponent -1 (0xfc00) and 204.8 cut to 204 (0xcc) give
    // 0xfccc. Zero, negative, NaN and too small values share 0x83ff; 2146435072 and above,
    // infinity included, give 0x7fff.
    struct Case {
        float value;
        unsigned int code;
    };
    const Case cases[] = {
        {0.5f, 0x0000},         {1.0f, 0x0400},        {1.5f, 0x0600},   {2.0f, 0x0800},
        {100.0f, 0x1e40},       {0.3f, 0xfccc},        {0.0f, 0x83ff},   {-1.0f, 0x83ff},
        {-1e30f, 0x83ff},       {1e-10f, 0x83ff},      {NAN, 0x83ff},    {2146435072.0f, 0x7fff},
        {2147483648.0f, 0x7fff}, {3e9f, 0x7fff},       {INFINITY, 0x7fff}, {0.75f, 0x0200},
    };
    for (const Case &c : cases)
        EXPECT_EQ(packLoad16(c.value), c.code) << c.value;
}

TEST(LoadCode, UnpackTable)
{
    // 0xfccc decodes to 0.25 * (1 + 204/1024) = 0.2998046875, not back to 0.3. Bits above the low
    // 16 are ignored, so 0x10400 reads like 0x0400. 0x8000 is zero as well as 0x83ff, so the
    // lowest exponent has no small values of its own.
    struct Case {
        unsigned int code;
        float value;
    };
    const Case cases[] = {
        {0x0400, 1.0f},  {0xfccc, 0.2998046875f}, {0x83ff, 0.0f},    {0x7fff, 2147483648.0f},
        {0x0000, 0.5f},  {0x1e40, 100.0f},        {0x10400, 1.0f},   {0xffff7fff, 2147483648.0f},
        {0x8000, 0.0f},  {0x0600, 1.5f},
    };
    for (const Case &c : cases)
        EXPECT_EQ(unpackLoad16(c.code), c.value) << std::hex << c.code;
    // By the formula 0x7fff would be 2146435072, but it is set aside for UNSET_LOAD, 2^31. An
    // unset load thus survives packing and unpacking exactly.
    EXPECT_EQ(unpackLoad16(0x7fff), UNSET_LOAD);
}

// Decoded values never exceed the packed one and lie within 1/1024 of it.
TEST(LoadCode, TruncatesWithinOnePart)
{
    // Both limits matter. Below 2^-33, about 1.16e-10, values pack to zero and the error would be
    // the whole value; from 2146435072 on the result is 2^31, which can exceed the input. The
    // factor is no power of two, so the samples hit many different fractions.
    for (double x = 1e-9; x < 2.1e9; x *= 1.0137) {
        float v = static_cast<float>(x);
        float r = unpackLoad16(packLoad16(v));
        // Dropping the fraction bits beyond ten rounds down. The loss is less than 1/1024 of the
        // leading power of two, which itself is at most v.
        ASSERT_LE(r, v) << v;
        ASSERT_LE(v - r, v / 1024.0f) << v;
    }
}

// ---------------------------------------------------------------- lvector

TEST(Lvector, ElevenValuesLeaveTheLastHalfWordEmpty)
{
    // Two codes share a word, the even index in the high half. Eleven codes need five and a half
    // words, so the low half of the sixth is zero: value 10 is 100, code 0x1e40, and the word is
    // 0x1e400000.
    float values[11] = {1, 0.5f, 2, 1.5f, 100, 0.3f, 0, 1, 0.5f, 2, 100};
    bool ok = false;
    Bytes wire = encodeWith(64, [&](XDR *x) { return xdr_lvector(x, values, 11); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(str(wire), be32(0x04000000) + be32(0x08000600) + be32(0x1e40fccc) +
                             be32(0x83ff0400) + be32(0x00000800) + be32(0x1e400000));

    float back[11];
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_lvector(x, back, 11); }));
    // Only 0.3 comes back changed, since the other values fit in ten fraction bits.
    const float expected[11] = {1, 0.5f, 2, 1.5f, 100, 0.2998046875f, 0, 1, 0.5f, 2, 100};
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(back[i], expected[i]) << i;
}

TEST(Lvector, ExternalValuesFollowAsFloats)
{
    // Values from index 11 on travel as full floats after the six code words: 24 + 2 * 4 = 32
    // bytes. Value 11 is sent twice, as a code in the spare low half of the sixth word and as a
    // float; value 12 has no code.
    float values[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1.5f, 7.25f};
    bool ok = false;
    Bytes wire = encodeWith(64, [&](XDR *x) { return xdr_lvector(x, values, 13); }, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(wire.size(), 32u);
    // Word 5: value 10 high, the code of value 11 low.
    EXPECT_EQ(str(wire).substr(20, 4), be32(0x04000600));
    EXPECT_EQ(str(wire).substr(24), be32(floatWord(1.5f)) + be32(floatWord(7.25f)));

    // Value 11 comes from the float, whatever the low half says.
    std::string patched = str(wire);
    // 0x1e40 in the low half would mean 100. Getting 1.5 back shows that the decoder takes the
    // float and does not compare the two.
    patched.replace(20, 4, be32(0x04001e40));
    float back[13];
    ASSERT_TRUE(decodeWith(bytes(patched), [&](XDR *x) { return xdr_lvector(x, back, 13); }));
    EXPECT_EQ(back[10], 1.0f);
    EXPECT_EQ(back[11], 1.5f);
    EXPECT_EQ(back[12], 7.25f);
}

TEST(Lvector, ShortStreamFails)
{
    // Six words are enough for eleven values, while a twelfth needs a float in a seventh word. The
    // same 24 bytes therefore fail for 12 and pass for 11.
    float back[12];
    std::string wire = be32(0) + be32(0) + be32(0) + be32(0) + be32(0) + be32(0);
    EXPECT_FALSE(decodeWith(bytes(wire), [&](XDR *x) { return xdr_lvector(x, back, 12); }));
    EXPECT_TRUE(decodeWith(bytes(wire), [&](XDR *x) { return xdr_lvector(x, back, 11); }));
}

// ---------------------------------------------------------------- loadVector

namespace {

// A vector of 'numIndx' values in the wire form, built by hand.
std::string vectorWire(int hostNo, uint32_t seqNo, int numPairs, int checkSum, int flags,
                       int numIndx, int numUserIndx, const std::vector<int> &status,
                       const std::string &lvector, const std::string &pairs)
{
    // Seven fixed words come first, with the pair count ahead of the checksum. The counts are
    // written as given and not derived from 'status' or 'pairs', which lets a test build a record
    // whose counts disagree with its contents.
    std::string out = be32(hostNo) + be32(seqNo) + be32(numPairs) + be32(checkSum) + be32(flags) +
                      be32(numIndx) + be32(numUserIndx);
    for (int w : status)
        out += be32(static_cast<uint32_t>(w));
    return out + lvector + pairs;
}

// The leading length counts its own four bytes as well as the two strings, hence the + 4.
std::string pairWire(const std::string &name, const std::string &value)
{
    std::string body = xdrString(name) + xdrString(value);
    return be32(static_cast<uint32_t>(body.size() + 4)) + body;
}

// Six words of eleven zero codes.
std::string zeroCodes()
{
    // The low half of the last word is 0x0000, not 0x83ff, because an eleven-value vector leaves
    // it empty. For longer vectors the decoder ignores that half, so the same six words serve
    // there too, followed by one float per further index.
    return be32(0x83ff83ff) + be32(0x83ff83ff) + be32(0x83ff83ff) + be32(0x83ff83ff) +
           be32(0x83ff83ff) + be32(0x83ff0000);
}

// The receiver's kept record with buffers of its own counts.
struct Kept {
    // The decoder writes into buffers the receiver owns, so 'lv' must point at storage sized for
    // the receiver's index count.
    std::vector<int> status;
    std::vector<float> values;
    loadVector lv{};
    // A vector has numIndx / 32 + 2 status words: 2 for 11 or 13 indices, 3 for 40. They start as
    // -1, so a word the decoder leaves alone shows up. The values have room for at least eleven,
    // the number of codes in every lvector.
    explicit Kept(int numIndx) : status(numIndx / 32 + 2, -1), values(numIndx < 11 ? 11 : numIndx)
    {
        lv.status = status.data();
        lv.loadValues = values.data();
    }
    // The status and value buffers belong to the vectors, but the pairs come from the decoder and
    // must be freed here.
    ~Kept() { freeResPairs(lv.resPairs, lv.numResPairs); }
    // Repeated calls reuse the same 'lv', so a test can see what a second record does to the
    // leftovers of the first.
    bool decode(const std::string &wire)
    {
        QMXHeader h = hdrOf();
        return decodeWith(bytes(wire), [&](XDR *x) { return xdr_loadvector(x, &lv, &h); });
    }
};

}  // namespace

TEST_F(RecordTest, LoadVectorWireLayout)
{
    int status[2] = {0x80000, 0x5};
    // Value 11, 3.5, is 1.75 * 2: exponent 2 (0x0800) and fraction 768 (0x0300) give the code
    // 0x0b00 beside its float. The -2 at index 12 keeps its sign because it travels as a float; as
    // a code it would become zero.
    float values[13] = {1, 2, 0.5f, 0.3f, 0, 0, 0, 0, 0, 0, 100, 3.5f, -2};
    resPair pairs[2] = {{const_cast<char *>("licenses"), const_cast<char *>("4")},
                        {const_cast<char *>("scratch"), const_cast<char *>("-")}};
    loadVector lv{};
    lv.hostNo = 3;
    lv.status = status;
    lv.seqNo = 77;
    lv.checkSum = 0x1234;
    lv.flags = LV_FLAG_PROBE;
    lv.numIndx = 13;
    lv.numUserIndx = 2;
    lv.loadValues = values;
    lv.numResPairs = 2;
    lv.resPairs = pairs;
    QMXHeader h = hdrOf();
    bool ok = false;
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_loadvector(x, &lv, &h); }, &ok);
    ASSERT_TRUE(ok);

    std::string lvector = be32(0x04000800) + be32(0x0000fccc) + be32(0x83ff83ff) +
                          be32(0x83ff83ff) + be32(0x83ff83ff) + be32(0x1e400b00) +
                          be32(floatWord(3.5f)) + be32(floatWord(-2.0f));
    EXPECT_EQ(str(wire), vectorWire(3, 77, 2, 0x1234, 8, 13, 2, {0x80000, 0x5}, lvector,
                                    pairWire("licenses", "4") + pairWire("scratch", "-")));

    Kept kept(13);
    ASSERT_TRUE(kept.decode(str(wire)));
    EXPECT_EQ(kept.lv.hostNo, 3);
    EXPECT_EQ(kept.lv.seqNo, 77u);
    EXPECT_EQ(kept.lv.flags, LV_FLAG_PROBE);
    EXPECT_EQ(kept.status[0], 0x80000);
    EXPECT_EQ(kept.status[1], 0x5);
    EXPECT_EQ(kept.values[11], 3.5f);
    EXPECT_EQ(kept.values[12], -2.0f);
    ASSERT_EQ(kept.lv.numResPairs, 2);
    EXPECT_STREQ(kept.lv.resPairs[0].name, "licenses");
    EXPECT_STREQ(kept.lv.resPairs[1].value, "-");
}

TEST_F(RecordTest, LoadVectorDecodingChecks)
{
    // Codes for eleven zeros plus the two floats that 13 indices require.
    std::string codes = zeroCodes() + be32(0) + be32(0);
    struct Case {
        const char *what;
        std::string wire;
        bool ok;
        const char *log;   // expected log line, or null for none
    };
    // Mismatched checksums and short data are logged; bad index counts are refused silently.
    // 0x11234 equals ours in its low 16 bits and is still refused, so the full word is compared. A
    // negative pair count is read as no pairs. A pair length of 2 is less than the length word
    // itself and fails.
    const Case cases[] = {
        {"plain", vectorWire(1, 1, 0, 0x1234, 0, 13, 2, {0, 0}, codes, ""), true, nullptr},
        {"other checksum", vectorWire(1, 1, 0, 0x1235, 0, 13, 2, {0, 0}, codes, ""), false,
         "xdr_loadvector: Sender has a different configuration"},
        {"checksum above 16 bits", vectorWire(1, 1, 0, 0x11234, 0, 13, 2, {0, 0}, codes, ""), false,
         "xdr_loadvector: Sender has a different configuration"},
        {"more indices than ours", vectorWire(1, 1, 0, 0x1234, 0, 14, 2, {0, 0}, codes + be32(0), ""),
         false, nullptr},
        {"negative user count", vectorWire(1, 1, 0, 0x1234, 0, 13, -1, {0, 0}, codes, ""), false,
         nullptr},
        {"user count above indices", vectorWire(1, 1, 0, 0x1234, 0, 11, 12, {0, 0}, zeroCodes(), ""),
         false, nullptr},
        {"negative pair count", vectorWire(1, 1, -5, 0x1234, 0, 13, 2, {0, 0}, codes, ""), true,
         nullptr},
        {"pairs promised, none sent", vectorWire(1, 1, 1000000, 0x1234, 0, 13, 2, {0, 0}, codes, ""),
         false, "xdr_loadvector: xdr_arrayElement() failed, Success."},
        {"short head", be32(1) + be32(1) + be32(0), false,
         "xdr_loadvector: xdr_int/xdr_u_int() failed, Success."},
        {"short status", vectorWire(1, 1, 0, 0x1234, 0, 13, 2, {0}, "", ""), false,
         "xdr_loadvector: xdr_int() failed, Success."},
        {"short lvector", vectorWire(1, 1, 0, 0x1234, 0, 13, 2, {0, 0}, zeroCodes(), ""), false,
         "xdr_loadvector: xdr_lvector() failed, Success."},
        {"bad pair length", vectorWire(1, 1, 1, 0x1234, 0, 13, 2, {0, 0}, codes, be32(2) + be32(0)),
         false, "xdr_loadvector: xdr_arrayElement() failed, Success."},
    };
    for (const Case &c : cases) {
        Kept kept(13);
        LogCapture log;
        // The expected lines end in the text for errno 0, "Success.". A value left by an earlier
        // case would change that text.
        errno = 0;
        EXPECT_EQ(kept.decode(c.wire), c.ok) << c.what;
        std::vector<std::string> lines = log.texts();
        if (c.log == nullptr)
            EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
        else
            EXPECT_EQ(lines, std::vector<std::string>{c.log}) << c.what;
        if (c.ok) {
            // No accepted case here carries pairs, and for the count of -5 this checks that the
            // kept record holds 0.
            EXPECT_EQ(kept.lv.numResPairs, 0) << c.what;
        }
    }
}

TEST_F(RecordTest, IgnoredChecksumAcceptsWithoutLog)
{
    // The record carries 0x4321 against our 0x1234. With this parameter at "y" the mismatch
    // neither stops the decoding nor leaves a log line.
    voqParams[VP_QMX_VOQ_IGNORE_CHECKSUM].value = strdup("y");
    Kept kept(13);
    LogCapture log;
    EXPECT_TRUE(kept.decode(vectorWire(1, 1, 0, 0x4321, 0, 13, 2, {0, 0},
                                       zeroCodes() + be32(0) + be32(0), "")));
    EXPECT_TRUE(log.texts().empty());
}

// A sender with fewer indices sends fewer status words: the receiver's
// further words come out zero, not left from an earlier sender.
TEST_F(RecordTest, StatusWordsBeyondTheSenderAreZeroed)
{
    allInfo.numIndx = 40;
    allInfo.numUserIndx = 29;
    Kept kept(40);
    std::string floats;
    // 40 indices less the eleven coded ones leave 29 floats.
    for (int i = 0; i < 29; i++)
        floats += be32(0);
    ASSERT_TRUE(kept.decode(vectorWire(1, 1, 0, 0x1234, 0, 40, 29, {1, 2, 3}, zeroCodes() + floats, "")));
    EXPECT_EQ(kept.status, (std::vector<int>{1, 2, 3}));

    // Eleven indices bring two status words, 7 and 8. The third word still holds 3 from the decode
    // above and has to be cleared, so both records must go through the same Kept in this order.
    ASSERT_TRUE(kept.decode(vectorWire(1, 2, 0, 0x1234, 0, 11, 0, {7, 8}, zeroCodes(), "")));
    EXPECT_EQ(kept.status, (std::vector<int>{7, 8, 0}));
}

// Each decode frees the previous pairs; a failed decode leaves none.
TEST_F(RecordTest, PairsLiveUntilTheNextDecode)
{
    std::string codes = zeroCodes() + be32(0) + be32(0);
    Kept kept(13);
    ASSERT_TRUE(kept.decode(vectorWire(1, 1, 2, 0x1234, 0, 13, 2, {0, 0}, codes,
                                       pairWire("a", "1") + pairWire("bb", "22"))));
    ASSERT_EQ(kept.lv.numResPairs, 2);
    ASSERT_TRUE(kept.decode(vectorWire(1, 2, 1, 0x1234, 0, 13, 2, {0, 0}, codes, pairWire("c", "3"))));
    ASSERT_EQ(kept.lv.numResPairs, 1);
    EXPECT_STREQ(kept.lv.resPairs[0].name, "c");
    // The second pair is cut short: what was decoded is freed.
    LogCapture log;
    // The second pair announces 40 bytes but has just one string behind it. The first pair, "d",
    // is complete by then, and it must go as well: the count drops to 0 and the pointer to null,
    // so the destructor does not free it again.
    EXPECT_FALSE(kept.decode(vectorWire(1, 3, 2, 0x1234, 0, 13, 2, {0, 0}, codes,
                                        pairWire("d", "4") + be32(40) + xdrString("e"))));
    EXPECT_EQ(kept.lv.numResPairs, 0);
    EXPECT_EQ(kept.lv.resPairs, nullptr);
}

// ---------------------------------------------------------------- masterReg

namespace {

std::string masterRegWire(const std::string &cl, const std::string &host, int flags, uint32_t seq,
                          int checkSum, const std::string &port, int numWords,
                          const std::vector<int> &words)
{
    // The port is variable-length opaque data: a length word, the bytes, then zeros up to a
    // multiple of four. The outer % 4 keeps a length already divisible by four from getting four
    // extra bytes. A zero word stands between the port and the count of resource words.
    std::string out = xdrString(cl) + xdrString(host) + be32(flags) + be32(seq) + be32(checkSum) +
                      be32(static_cast<uint32_t>(port.size())) + port +
                      std::string((4 - port.size() % 4) % 4, '\0') + be32(0) + be32(numWords);
    for (int w : words)
        out += be32(static_cast<uint32_t>(w));
    return out;
}

}  // namespace

TEST_F(RecordTest, MasterRegWireAndRoundTrip)
{
    // The top bit checks that a word which is negative as an int passes through unchanged.
    int bits[2] = {0x5, static_cast<int>(0x80000000)};
    masterReg reg{};
    strcpy(reg.clName, "nsc");
    strcpy(reg.hostName, "host0");
    reg.flags = SEND_CONF | SEND_RESOURCE_BITS;
    reg.seqNo = 9;
    reg.checkSum = 0x1234;
    // 36001 is 0x8ca1. The field is already in network order and its two bytes are copied as they
    // lie in memory, so the wire shows 8c a1 without another swap.
    reg.portno = htons(36001);
    reg.numResWords = 2;
    reg.resBits = bits;
    QMXHeader h = hdrOf();
    bool ok = false;
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_masterReg(x, &reg, &h); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(str(wire), masterRegWire("nsc", "host0", 0x11, 9, 0x1234, std::string("\x8c\xa1", 2), 2,
                                       {0x5, static_cast<int>(0x80000000)}));

    // 'back' starts with a null resBits, so the words checked below sit in memory the decoder
    // supplied.
    masterReg back{};
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_masterReg(x, &back, &h); }));
    EXPECT_STREQ(back.clName, "nsc");
    EXPECT_STREQ(back.hostName, "host0");
    EXPECT_EQ(back.portno, htons(36001));
    ASSERT_EQ(back.numResWords, 2);
    EXPECT_EQ(back.resBits[1], static_cast<int>(0x80000000));
    // Releases what the decoder attached to the record and clears the pointer, so that no dangling
    // address stays behind.
    xdr_qmxfree(xdr_masterReg, &back, &h);
    EXPECT_EQ(back.resBits, nullptr);
}

TEST_F(RecordTest, MasterRegDecodingBounds)
{
    // Without a shared-resource host list the capacity is 2 words.
    std::string port("\x8c\xa0", 2);
    struct Case {
        const char *what;
        std::string wire;
        bool ok;
    };
    // Three words are refused although the stream holds them, so the capacity is the limit there.
    // The longest accepted names are 39 characters for the cluster and 255 for the host. These
    // records carry checksum 0 while ours is 0x1234, and the good ones still pass: unlike
    // xdr_loadvector, this decoder does not compare it.
    const Case cases[] = {
        {"no bits", masterRegWire("nsc", "h", 0, 1, 0, port, 0, {}), true},
        {"two words", masterRegWire("nsc", "h", 0, 1, 0, port, 2, {1, 2}), true},
        {"above capacity", masterRegWire("nsc", "h", 0, 1, 0, port, 3, {1, 2, 3}), false},
        {"negative", masterRegWire("nsc", "h", 0, 1, 0, port, -1, {}), false},
        {"words missing", masterRegWire("nsc", "h", 0, 1, 0, port, 2, {1}), false},
        {"39-character cluster", masterRegWire(std::string(39, 'c'), "h", 0, 1, 0, port, 0, {}), true},
        {"40-character cluster", masterRegWire(std::string(40, 'c'), "h", 0, 1, 0, port, 0, {}), false},
        {"255-character host", masterRegWire("nsc", std::string(255, 'h'), 0, 1, 0, port, 0, {}), true},
        {"256-character host", masterRegWire("nsc", std::string(256, 'h'), 0, 1, 0, port, 0, {}), false},
        {"3-byte port", masterRegWire("nsc", "h", 0, 1, 0, "abc", 0, {}), false},
    };
    QMXHeader h = hdrOf();
    for (const Case &c : cases) {
        masterReg back{};
        EXPECT_EQ(decodeWith(bytes(c.wire), [&](XDR *x) { return xdr_masterReg(x, &back, &h); }), c.ok)
            << c.what;
        // Runs after failed decodes too, so a record that was filled partly must also be fit for
        // freeing.
        xdr_qmxfree(xdr_masterReg, &back, &h);
    }
}

// ---------------------------------------------------------------- statInfo

TEST(StatInfoRecord, WireOrderAndVersionGate)
{
    statInfo info{};
    info.hostNo = 2;
    info.maxCpus = 8;
    info.maxMem = 16000;
    info.maxSwap = 2048;
    info.maxTmp = 500;
    info.nDisks = 3;
    info.portno = htons(5000);
    info.reservedFloat = 1.0f;
    // The two words of value 2 differ in meaning: the first is the length of the port, the second
    // is hostNo. 5000 is 0x1388, followed by two padding bytes; the explicit length 4 keeps the
    // zeros in the string.
    std::string head = be32(8) + be32(16000) + be32(3) + be32(2) + std::string("\x13\x88\0\0", 4) +
                       be32(2) + be32(2048) + be32(500);

    QMXHeader v7 = hdrOf(7);
    bool ok = false;
    Bytes wire = encodeWith(128, [&](XDR *x) { return xdr_statInfo(x, &info, &v7); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(str(wire), head + be32(floatWord(1.0f)));

    // A version 2 record ends after maxTmp. The decoder must not read further and sets
    // reservedFloat to 1.0 itself; the 9 stored beforehand proves that it is written.
    QMXHeader v2 = hdrOf(2);
    statInfo back{};
    back.reservedFloat = 9;
    unsigned int end = 0;
    ASSERT_TRUE(decodeWith(bytes(head), [&](XDR *x) { return xdr_statInfo(x, &back, &v2); }, &end));
    // The decoder stopped right at the end of the 32 bytes, neither short of it nor beyond.
    EXPECT_EQ(end, head.size());
    EXPECT_EQ(back.reservedFloat, 1.0f);
    EXPECT_EQ(back.hostNo, 2);
    EXPECT_EQ(back.portno, htons(5000));
    EXPECT_EQ(back.maxTmp, 500);
    // The same bytes under version 7 lack the final float, so the decode fails instead of falling
    // back to the default.
    EXPECT_FALSE(decodeWith(bytes(head), [&](XDR *x) { return xdr_statInfo(x, &back, &v7); }));

    std::string negative = head + be32(floatWord(2.5f));
    // Offset 20 is the sixth word: three numbers, the port length and the padded port come before
    // it.
    negative.replace(20, 4, be32(0xffffffff));   // hostNo -1, sign-extended
    ASSERT_TRUE(decodeWith(bytes(negative), [&](XDR *x) { return xdr_statInfo(x, &back, &v7); }));
    EXPECT_EQ(back.hostNo, -1);
    EXPECT_EQ(back.reservedFloat, 2.5f);
}

// ---------------------------------------------------------------- clusterReg

TEST(ClusterRegRecord, WireAndBounds)
{
    clusterReg reg{};
    strcpy(reg.clName, "far");
    strcpy(reg.hostName, "farhost");
    // Address and port are held in network order and sent as opaque bytes with a length word each,
    // 4 and 2. The address bytes 7f 00 00 15 therefore look the same as be32(0x7f000015).
    reg.addr = htonl(0x7f000015);
    reg.portno = htons(36000);
    QMXHeader h = hdrOf();
    bool ok = false;
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_clusterReg(x, &reg, &h); }, &ok);
    ASSERT_TRUE(ok);
    std::string expected = xdrString("far") + xdrString("farhost") + be32(4) + be32(0x7f000015) +
                           be32(2) + std::string("\x8c\xa0\0\0", 4);
    EXPECT_EQ(str(wire), expected);

    clusterReg back{};
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_clusterReg(x, &back, &h); }));
    EXPECT_EQ(back.addr, reg.addr);
    EXPECT_EQ(back.portno, reg.portno);
    EXPECT_STREQ(back.hostName, "farhost");

    struct Case {
        const char *what;
        std::string wire;
        bool ok;
    };
    // The 5-byte address is followed by enough data, so it is its length that gets refused.
    // Shorter fields are allowed: the accepted case has a 2-byte address and an empty port.
    const Case cases[] = {
        {"5-byte address", xdrString("far") + xdrString("h") + be32(5) + be32(1) + be32(0) + be32(0) +
                               be32(0), false},
        {"short address", xdrString("far") + xdrString("h") + be32(2) + std::string("\1\2\0\0", 4) +
                              be32(0), true},
        {"40-character cluster", xdrString(std::string(40, 'x')) + xdrString("h") + be32(0) + be32(0),
         false},
        {"3-byte port", xdrString("far") + xdrString("h") + be32(0) + be32(3) + be32(0), false},
    };
    for (const Case &c : cases) {
        clusterReg r{};
        // All bits are set beforehand, so bytes the decoder does not write would show as ff in the
        // address check.
        r.addr = 0xffffffff;
        EXPECT_EQ(decodeWith(bytes(c.wire), [&](XDR *x) { return xdr_clusterReg(x, &r, &h); }), c.ok)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(r.addr, htonl(0x01020000)) << c.what;   // the missing bytes are cleared
        }
    }
}
