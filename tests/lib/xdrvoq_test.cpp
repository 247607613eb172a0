// Request and reply records against hand-written wire bytes: field order,
// version gates, bounds, rows as length-prefixed elements, and the one
// allocation per reply type that the next decode of that type replaces.
#include "lib/xdrvoq.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/err.h"
#include "testutil.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Asks the address sanitizer whether the byte at p is poisoned, as it is after a free while the
// block sits in quarantine. The macro exists just in sanitizer builds, so each use stands inside
// #ifdef FREED; other builds still check the values but not the releases. The pointer is merely
// tested here, not followed.
#define FREED(p) __asan_address_is_poisoned(p)
#endif

using testutil::Bytes;
using testutil::decodeWith;
using testutil::encodeWith;

namespace {

// Joins byte strings in order. Nothing is padded here, so the parts must already be multiples of 4
// long.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One XDR word, high byte first whatever the host order; negative numbers are given as their
// unsigned pattern, such as 0xFFFFFFFF for -1.
Bytes word(uint32_t w)
{
    return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

// Takes the bit pattern of the float through memcpy, which avoids a pointer cast that would break
// the aliasing rules, and sends it as a word: 1.5 gives 3FC00000.
Bytes fl(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return word(w);
}

// An XDR string: the length without padding, the characters, then zeros up to the next multiple of
// 4. "hosta" takes 4 + 5 + 3 = 12 bytes, the empty string just its length word.
Bytes str(const std::string &s)
{
    Bytes out = word(uint32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    out.resize((out.size() + 3) & ~size_t(3), 0);
    return out;
}

// A length-prefixed element: the length word counts itself.
Bytes elem(const Bytes &row)
{
    // A row of "hosta" and one int has 12 + 4 = 16 bytes, so its length word says 20. A reader can
    // find the next element from that word even if it does not know all the fields in between.
    return cat({word(uint32_t(row.size() + 4)), row});
}

// A header that is zero but for the version, which decides the fields the filters read.
QMXHeader hdrOf(int version)
{
    QMXHeader h;
    memset(&h, 0, sizeof h);
    h.version = uint8_t(version);
    return h;
}

// Calls a filter in free mode on a stream without any bytes, so it can act on the record alone.
// Tests call it after failed decodes too, where it must release what is left and not what is
// already gone.
bool freeWith(const std::function<bool_t(XDR *)> &fn)
{
    XDR xdrs;
    char none[4];
    xdrmem_create(&xdrs, none, 0, XDR_FREE);
    bool_t ok = fn(&xdrs);
    xdr_destroy(&xdrs);
    return ok != 0;
}

// ---------------------------------------------------------------- decisionReq

TEST(DecisionReq, WireOrderAndRoundTrip)
{
    // The names are writable arrays because the record holds plain char pointers.
    char a[] = "hosta", b[] = "hostb";
    char *names[] = {a, b};
    decisionReq req;
    memset(&req, 0, sizeof req);
    req.selectScope = SCOPE_LISTED;
    req.options = DECISION_OPT_FROM_TYPE | DECISION_OPT_EXACT;
    strcpy(req.hostType, " ");
    req.numHosts = 2;
    strcpy(req.resReq, "mem>10");
    req.numHostNames = 2;
    req.hostNames = names;
    QMXHeader hdr = hdrOf(7);
    bool ok = false;
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_decisionReq(x, &req, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // Order on the wire: scope, options, host type, number of hosts, requirement, number of names,
    // names. 0x41 is the two option bits together.
    Bytes expected = cat({word(1), word(0x41), str(" "), word(2), str("mem>10"), word(2), str("hosta"), str("hostb")});
    EXPECT_EQ(expected, wire);

    decisionReq back;
    // A record full of 0xA5 shows that the decoder needs no cleared record: it must store the
    // array pointer itself and not trust the one it finds.
    memset(&back, 0xA5, sizeof back);
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_decisionReq(x, &back, &hdr); }));
    EXPECT_EQ(back.selectScope, 1);
    EXPECT_EQ(back.options, 0x41);
    EXPECT_STREQ(back.hostType, " ");
    EXPECT_EQ(back.numHosts, 2);
    EXPECT_STREQ(back.resReq, "mem>10");
    ASSERT_EQ(back.numHostNames, 2);
    EXPECT_STREQ(back.hostNames[0], "hosta");
    EXPECT_STREQ(back.hostNames[1], "hostb");
    // Here the name array belongs to the record, so free mode is what releases it, and it clears
    // the pointer afterwards.
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_decisionReq(x, &back, &hdr); }));
    EXPECT_EQ(back.hostNames, nullptr);
}

TEST(DecisionReq, DecodeLimits)
{
    QMXHeader hdr = hdrOf(7);
    // A valid start up to the requirement; the cases add the count and the names.
    Bytes head = cat({word(0), word(0), str("LINUX"), word(1), str("")});
    // The text limits leave room for a terminator: 39 of 40 for the host type, 511 of 512 for the
    // requirement. Host names go up to 256 characters here, while a placement row further down
    // refuses 256. The last cases have a second name without its characters, a count of -1 and a
    // count the message cannot hold.
    struct Case {
        const char *name;
        Bytes wire;
        bool ok;
    } cases[] = {
        {"no names: empty array", cat({head, word(0)}), true},
        {"host type of 39", cat({word(0), word(0), str(std::string(39, 't')), word(1), str(""), word(0)}), true},
        {"host type of 40", cat({word(0), word(0), str(std::string(40, 't')), word(1), str(""), word(0)}), false},
        {"requirement of 511", cat({word(0), word(0), str("x"), word(1), str(std::string(511, 'r')), word(0)}), true},
        {"requirement of 512", cat({word(0), word(0), str("x"), word(1), str(std::string(512, 'r')), word(0)}), false},
        {"name of 256", cat({head, word(1), str(std::string(256, 'h'))}), true},
        {"name of 257", cat({head, word(1), str(std::string(257, 'h'))}), false},
        {"second name cut", cat({head, word(2), str("a"), word(5)}), false},
        {"negative count", cat({head, word(0xFFFFFFFF)}), false},
        {"count beyond the bytes", cat({head, word(100000000), str("a")}), false},
    };
    for (const Case &c : cases) {
        decisionReq req;
        memset(&req, 0, sizeof req);
        EXPECT_EQ(c.ok, decodeWith(c.wire, [&](XDR *x) { return xdr_decisionReq(x, &req, &hdr); })) << c.name;
        if (c.ok) {
            ASSERT_NE(req.hostNames, nullptr) << c.name;
            // The array ends with a null entry, and it exists even when the count is 0.
            // xdr_clusterInfoReq differs: it leaves the pointer null for an empty list.
            EXPECT_EQ(req.hostNames[req.numHostNames], nullptr) << c.name;
        } else {
            EXPECT_EQ(req.hostNames, nullptr) << c.name;
        }
        // Runs after failures as well, where the null pointer must make it harmless.
        freeWith([&](XDR *x) { return xdr_decisionReq(x, &req, &hdr); });
    }
}

// ---------------------------------------------------------------- placement

TEST(PlaceReply, RowsAreElementsInOneAllocation)
{
    QMXHeader hdr = hdrOf(7);
    // Two rows, each an element of 20 bytes: length word 4, name 12, count 4.
    Bytes wire = cat({word(2), elem(cat({str("hosta"), word(3)})), elem(cat({str("hostb"), word(1)}))});
    // Left uninitialised: the decoder has to set each field that is looked at.
    placeReply first;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_placeReply(x, &first, &hdr); }));
    ASSERT_EQ(first.numHosts, 2);
    EXPECT_STREQ(first.placeInfo[0].hostName, "hosta");
    EXPECT_EQ(first.placeInfo[0].numPlaced, 3);
    EXPECT_STREQ(first.placeInfo[1].hostName, "hostb");
    EXPECT_EQ(first.placeInfo[1].numPlaced, 1);

    // Encoding gives the same bytes back.
    bool ok = false;
    // The decoded record goes straight back into the encoder, so decoding and encoding agree on
    // the element length words too.
    Bytes again = encodeWith(256, [&](XDR *x) { return xdr_placeReply(x, &first, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wire, again);

    // A decode of another type leaves it alone; the next of this type
    // replaces it.
    jobXfer xfer;
    // Same row type, but a different reply type, which must keep its own allocation.
    Bytes xferWire = cat({word(1), str("mem>1"), elem(cat({str("hostc"), word(2)}))});
    ASSERT_TRUE(decodeWith(xferWire, [&](XDR *x) { return xdr_jobXfer(x, &xfer, &hdr); }));
    EXPECT_STREQ(first.placeInfo[1].hostName, "hostb");
    // Keeps the address, because the next decode of this type ends the life of these rows. From
    // then on first.placeInfo must not be followed.
    placeHostEntry *old = first.placeInfo;
    placeReply second;
    ASSERT_TRUE(decodeWith(cat({word(1), elem(cat({str("hostd"), word(9)}))}),
                           [&](XDR *x) { return xdr_placeReply(x, &second, &hdr); }));
    // The input bytes were a temporary that is gone by now, so the names must have been copied out
    // of the message.
    EXPECT_STREQ(second.placeInfo[0].hostName, "hostd");
#ifdef FREED
    // The rows of the earlier placeReply are gone while those of the jobXfer are untouched: the
    // allocation is tracked per type.
    EXPECT_TRUE(FREED(old));
    EXPECT_FALSE(FREED(xfer.placeInfo));
#else
    (void)old;
#endif
    EXPECT_STREQ(xfer.placeInfo[0].hostName, "hostc");
    EXPECT_STREQ(xfer.resReq, "mem>1");

    // A failed decode leaves no rows behind.
    placeReply broken;
    // Two rows are announced and one is there. The record starts uninitialised, so the null found
    // below was stored by the decoder.
    EXPECT_FALSE(decodeWith(cat({word(2), elem(cat({str("hoste"), word(1)}))}),
                            [&](XDR *x) { return xdr_placeReply(x, &broken, &hdr); }));
    EXPECT_EQ(broken.placeInfo, nullptr);
#ifdef FREED
    // A failing decode also releases the rows of the previous good one; a caller cannot fall back
    // on the older reply.
    EXPECT_TRUE(FREED(second.placeInfo));
#endif
}

TEST(PlaceReply, ElementBoundsAndUnknownTail)
{
    QMXHeader hdr = hdrOf(7);
    // Each row is confined to its element. Extra words at the end, 77 here, are skipped, and the
    // second row is still found behind them. An element that says 8 cannot hold the 12 bytes of
    // its fields and its own length word, and one that says 2 does not even cover that word.
    // Counts are refused if negative or too large for the bytes.
    struct Case {
        const char *name;
        Bytes wire;
        bool ok;
        int placed;
    } cases[] = {
        {"plain", cat({word(1), elem(cat({str("h"), word(4)}))}), true, 4},
        {"longer element is skipped to its end",
         cat({word(2), elem(cat({str("h"), word(4), word(77)})), elem(cat({str("g"), word(5)}))}), true, 4},
        {"element shorter than its row", cat({word(1), word(8), str("h"), word(4)}), false, 0},
        {"length word below 4", cat({word(1), word(2), str("h"), word(4)}), false, 0},
        {"name of 256", cat({word(1), elem(cat({str(std::string(256, 'n')), word(1)}))}), false, 0},
        {"count beyond the bytes", cat({word(1000000), elem(cat({str("h"), word(4)}))}), false, 0},
        {"negative count", cat({word(0xFFFFFFF0)}), false, 0},
    };
    for (const Case &c : cases) {
        placeReply reply;
        EXPECT_EQ(c.ok, decodeWith(c.wire, [&](XDR *x) { return xdr_placeReply(x, &reply, &hdr); })) << c.name;
        if (c.ok) {
            // Looks at the first row. In the case with the longer element the success of the
            // decode itself shows that the second row was found.
            EXPECT_EQ(reply.placeInfo[0].numPlaced, c.placed) << c.name;
        }
    }
}

TEST(JobXfer, WireOrder)
{
    QMXHeader hdr = hdrOf(7);
    placeHostEntry rows[2] = {{"hosta", 2}, {"hostb", 1}};
    jobXfer xfer;
    xfer.numHosts = 2;
    strcpy(xfer.resReq, "rusage[mem=10]");
    xfer.placeInfo = rows;
    bool ok = false;
    Bytes wire = encodeWith(256, [&](XDR *x) { return xdr_jobXfer(x, &xfer, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // The requirement text stands between the count and the rows, unlike in a placeReply, where
    // the rows follow the count directly.
    EXPECT_EQ(cat({word(2), str("rusage[mem=10]"), elem(cat({str("hosta"), word(2)})), elem(cat({str("hostb"), word(1)}))}),
              wire);
    jobXfer back;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_jobXfer(x, &back, &hdr); }));
    EXPECT_STREQ(back.resReq, "rusage[mem=10]");
    EXPECT_STREQ(back.placeInfo[1].hostName, "hostb");
    // Free mode releases the rows of this type and clears the pointer, so a later decode has
    // nothing stale to free.
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_jobXfer(x, &back, &hdr); }));
    EXPECT_EQ(back.placeInfo, nullptr);
}

// ---------------------------------------------------------------- load

Bytes loadReplyWire(bool withFlags)
{
    // Two indices: two status words per row, two values.
    Bytes row = cat({str("hosta"), word(HOST_STAT_BUSY), word(0x2), fl(0.5f), fl(UNSET_LOAD)});
    // Number of hosts, number of indices, the index names, then the host rows. The names come
    // first because a row does not say how many values it has; the index count does.
    Bytes out = cat({word(1), word(2), str("r15s"), str("mem"), elem(row)});
    // The flags word is the last of the reply, so leaving it out gives just what an older sender
    // writes.
    if (withFlags)
        out = cat({out, word(LR_FLAG_SHARED_RESOURCE)});
    return out;
}

TEST(LoadReply, FlagsFromVersionFiveOn)
{
    // The last case is the one that pins the gate: a version 5 reader insists on the flags word
    // and fails without it, while version 4 accepts the same bytes and reports 0.
    struct Case {
        int version;
        bool withFlags;
        bool ok;
        int flags;
    } cases[] = {
        {7, true, true, LR_FLAG_SHARED_RESOURCE},
        {5, true, true, LR_FLAG_SHARED_RESOURCE},
        {4, false, true, 0},
        {5, false, false, 0},
    };
    for (const Case &c : cases) {
        QMXHeader hdr = hdrOf(c.version);
        loadReply reply;
        memset(&reply, 0, sizeof reply);
        unsigned int end = 0;
        Bytes wire = loadReplyWire(c.withFlags);
        EXPECT_EQ(c.ok, decodeWith(wire, [&](XDR *x) { return xdr_loadReply(x, &reply, &hdr); }, &end))
            << "version " << c.version;
        if (!c.ok)
            continue;
        // For version 4 as for later ones, the reader must stop exactly at the end of what its
        // version defines.
        EXPECT_EQ(end, wire.size());
        EXPECT_EQ(reply.flags, c.flags);
        ASSERT_EQ(reply.numIndices, 2);
        EXPECT_STREQ(reply.indexNames[0], "r15s");
        EXPECT_STREQ(reply.indexNames[1], "mem");
        // The name array has a null entry behind its last name, so it can also be walked without
        // the count.
        EXPECT_EQ(reply.indexNames[2], nullptr);
        EXPECT_STREQ(reply.loadMatrix[0].hostName, "hosta");
        EXPECT_EQ(reply.loadMatrix[0].status[0], HOST_STAT_BUSY);
        EXPECT_EQ(reply.loadMatrix[0].status[1], 0x2);
        // Exact comparison is fine: the bits of the float travel unchanged and no arithmetic is
        // done on them.
        EXPECT_EQ(reply.loadMatrix[0].load[0], 0.5f);
        EXPECT_EQ(reply.loadMatrix[0].load[1], UNSET_LOAD);
    }

    // The flags word is always written, whatever the version.
    QMXHeader old = hdrOf(4);
    loadReply reply;
    // The same version 4 header serves for reading and writing. The reader takes a reply without
    // flags; the writer then adds them all the same.
    ASSERT_TRUE(decodeWith(loadReplyWire(false), [&](XDR *x) { return xdr_loadReply(x, &reply, &old); }));
    reply.flags = LR_FLAG_SHARED_RESOURCE;
    bool ok = false;
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_loadReply(x, &reply, &old); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(loadReplyWire(true), wire);
}

TEST(LoadReply, SecondDecodeReplacesTheFirst)
{
    QMXHeader hdr = hdrOf(7);
    loadReply first, second;
    ASSERT_TRUE(decodeWith(loadReplyWire(true), [&](XDR *x) { return xdr_loadReply(x, &first, &hdr); }));
    // An address inside the first reply, remembered in order to ask about it after the second
    // decode.
    char *firstName = first.indexNames[0];
    // The smallest useful reply: no hosts, one index name, flags 0. Even a reply without rows must
    // replace the previous allocation.
    Bytes other = cat({word(0), word(1), str("ut"), word(0)});
    ASSERT_TRUE(decodeWith(other, [&](XDR *x) { return xdr_loadReply(x, &second, &hdr); }));
    EXPECT_STREQ(second.indexNames[0], "ut");
    EXPECT_EQ(second.numHosts, 0);
#ifdef FREED
    EXPECT_TRUE(FREED(firstName));
#else
    (void)firstName;
#endif
}

TEST(LoadReply, CountsAreBoundedByTheBytes)
{
    QMXHeader hdr = hdrOf(7);
    // 60000 times 60000 is 3600000000, beyond a signed 32-bit int, so a size computed in int would
    // wrap and could look small. The other counts are too large on their own or negative. The last
    // row holds two status words but one value for two indices, so it ends inside its own fields.
    struct Case {
        const char *name;
        Bytes wire;
    } cases[] = {
        {"hosts beyond the bytes", cat({word(50000), word(2), str("a"), str("b")})},
        {"indices beyond the bytes", cat({word(0), word(40000000), str("a")})},
        {"hosts times indices", cat({word(60000), word(60000), str("a")})},
        {"negative indices", cat({word(0), word(0xFFFFFFFF), word(0)})},
        {"name of 40", cat({word(0), word(1), str(std::string(40, 'n')), word(0)})},
        {"row short of its values", cat({word(1), word(2), str("a"), str("b"), elem(cat({str("h"), word(0), word(0), fl(1)})), word(0)})},
    };
    for (const Case &c : cases) {
        loadReply reply;
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_loadReply(x, &reply, &hdr); })) << c.name;
        // The record was not initialised, so each failing path has to store this null.
        EXPECT_EQ(reply.indexNames, nullptr) << c.name;
    }
}

// ---------------------------------------------------------------- host information

struct HInfo {
    // A host record together with the storage its pointers need. It serves both as the source of
    // an encoding and, with other contents, as the prepared target of a decode.
    shortHInfo info;
    char windows[KZ_WINDOWS_LEN];
    float thresholds[2] = {3.5f, -UNSET_LOAD};
    // Room for four words although one is in use: a decoder is told the capacity through nRInt and
    // must stay within it.
    int bits[4] = {0x5, 0, 0, 0};

    // Points the record at the arrays of this same object, so an HInfo must not be copied: the
    // copy would still refer to the arrays of the original. The name and the windows text are
    // copied without a bound and must fit their arrays.
    HInfo(const char *name, int type, int model, const char *win)
    {
        memset(&info, 0, sizeof info);
        strcpy(info.hostName, name);
        info.hostType = type;
        info.hostModel = model;
        info.maxCpus = 4;
        // Chosen to exceed 16 bits: the row keeps 70000 & 0xffff = 4464, and the full value has to
        // travel elsewhere.
        info.maxMem = 70000;
        info.maxSwap = 2048;
        info.maxTmp = 300;
        info.nDisks = 2;
        info.resClass = 0x11;
        strcpy(windows, win);
        info.windows = windows;
        info.busyThreshold = thresholds;
        info.flags = HI_FLAG_SERVER;
        info.rexPriority = 10;
        info.nRInt = 1;
        info.resBitMaps = bits;
    }
};

Bytes hinfoRow(uint32_t codes, const char *windows, bool tail)
{
    // Three packed words after the name: the codes, with the host type in the upper half and the
    // model in the lower; the low 16 bits of maxMem above maxCpus, here 4464 << 16 | 4; and the
    // resource class.
    Bytes out = cat({str("hosta"), word(codes), word((70000u & 0xffff) << 16 | 4), word(0x11)});
    // The windows text is present just when the codes word announces it with its top bit, so
    // callers have to pass the two in agreement.
    if (windows)
        out = cat({out, str(windows)});
    // The two thresholds, flags, priority, then nDisks, maxSwap and maxTmp, a different order from
    // that of the assignments in HInfo.
    out = cat({out, fl(3.5f), fl(-UNSET_LOAD), word(HI_FLAG_SERVER), word(10), word(2), word(2048), word(300)});
    // The tail is the number of bit words, the one word itself, and a zero word.
    if (tail)
        out = cat({out, word(1), word(0x5), word(0)});
    return out;
}

TEST(ShortHInfo, CodesWindowsAndTailByVersion)
{
    // The codes are clamped to what the reader's version knows. Type 40 becomes 25 and model 31
    // becomes 30 for version 5; for version 7 type 40 stays, while 200 and the negative model -1
    // both become 128. Windows other than "-" set the top bit of the upper half, so type 1 turns
    // into 0x8001, and the text follows the packed words.
    struct Case {
        const char *name;
        int version;
        int type, model;
        const char *windows;
        Bytes wire;
    } cases[] = {
        {"version 5 clamps the type", 5, 40, 12, "-", hinfoRow(25u << 16 | 12, nullptr, true)},
        {"version 7 keeps it", 7, 40, 12, "-", hinfoRow(40u << 16 | 12, nullptr, true)},
        {"version 5 model limit", 5, 3, 31, "-", hinfoRow(3u << 16 | 30, nullptr, true)},
        {"beyond 128", 7, 200, -1, "-", hinfoRow(128u << 16 | 128, nullptr, true)},
        {"run windows follow", 7, 1, 2, "8:00-17:00", hinfoRow(0x8001u << 16 | 2, "8:00-17:00", true)},
        {"version 3 ends after maxTmp", 3, 1, 2, "-", hinfoRow(1u << 16 | 2, nullptr, false)},
    };
    for (const Case &c : cases) {
        QMXHeader hdr = hdrOf(c.version);
        HInfo h("hosta", c.type, c.model, c.windows);
        // The row does not carry its number of thresholds, so both directions get it from outside,
        // as the reply does with its index count.
        int numIndices = 2;
        bool ok = false;
        Bytes wire = encodeWith(1024, [&](XDR *x) { return xdr_shortHInfo(x, &h.info, &hdr, &numIndices); }, &ok);
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(c.wire, wire) << c.name;

        // Starts with the text "junk", so that the "-" expected for a row without windows must
        // have been written by the decoder.
        HInfo back("", 0, 0, "junk");
        back.info.nRInt = 4;   // capacity of the bit area
        ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_shortHInfo(x, &back.info, &hdr, &numIndices); }))
            << c.name;
        EXPECT_STREQ(back.info.hostName, "hosta");
        EXPECT_STREQ(back.info.windows, c.windows) << c.name;
        // Just the lower 16 bits come back from a row: 4464. The trailer of xdr_hostInfoReply
        // restores the rest.
        EXPECT_EQ(back.info.maxMem, 70000 & 0xffff);
        EXPECT_EQ(back.info.maxCpus, 4);
        EXPECT_EQ(back.info.busyThreshold[1], -UNSET_LOAD);
        EXPECT_EQ(back.info.maxTmp, 300);
        // Without a tail the decoder clears both the count and the pointer, although the record
        // came in with an area attached.
        if (c.version <= 3) {
            EXPECT_EQ(back.info.nRInt, 0);
            EXPECT_EQ(back.info.resBitMaps, nullptr);
        } else {
            EXPECT_EQ(back.info.nRInt, 1);
            EXPECT_EQ(back.info.resBitMaps[0], 0x5);
        }
    }
}

TEST(ShortHInfo, DecodeRefusesWhatDoesNotFit)
{
    QMXHeader hdr = hdrOf(7);
    int numIndices = 2;
    // The tail announces 5 bit words while the record says it has room for 4. All five are
    // present, so the capacity alone must stop the decode before it writes past the area.
    Bytes tooManyBits = cat({str("h"), word(1u << 16), word(4), word(0), fl(1), fl(1), word(1), word(0), word(0),
                             word(0), word(0), word(5), word(1), word(2), word(3), word(4), word(5), word(0)});
    Bytes longWindows = cat({str("h"), word(0x8001u << 16), word(4), word(0), str(std::string(512, 'w'))});
    for (const Bytes &wire : {tooManyBits, longWindows}) {
        HInfo back("", 0, 0, "");
        back.info.nRInt = 4;
        EXPECT_FALSE(decodeWith(wire, [&](XDR *x) { return xdr_shortHInfo(x, &back.info, &hdr, &numIndices); }));
    }
}

// The short table: 2 resources, 1 type, 2 models.
Bytes shortKzWire()
{
    // Three counts (resources, types, models), then the names in that order, then one CPU factor
    // for each model.
    return cat({word(2), word(1), word(2), str("linux"), str("osrel"), str("LINUX"), str("PC"), str("FAST"),
                fl(1.0f), fl(2.5f)});
}

TEST(ShortKzInfo, NamesInSlotsAndLimits)
{
    QMXHeader hdr = hdrOf(7);
    shortKzInfo info;
    memset(&info, 0, sizeof info);
    // The names come out of one decode, and the slots of the record point at them.
    ASSERT_TRUE(decodeWith(shortKzWire(), [&](XDR *x) { return xdr_shortKzInfo(x, &info, &hdr); }));
    ASSERT_EQ(info.nRes, 2);
    EXPECT_STREQ(info.resName[1], "osrel");
    EXPECT_STREQ(info.hostTypes[0], "LINUX");
    // hostTypes is an array of fixed slots; the one after the last used is null.
    EXPECT_EQ(info.hostTypes[1], nullptr);
    EXPECT_STREQ(info.hostModels[1], "FAST");
    EXPECT_EQ(info.cpuFactor[1], 2.5f);
    EXPECT_EQ(info.stringResBitMaps, nullptr);
    bool ok = false;
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_shortKzInfo(x, &info, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // A full round trip, which also shows that stringResBitMaps is not part of the wire form.
    EXPECT_EQ(shortKzWire(), wire);

    struct Case {
        // Types and models are limited to the 128 slots of the record, whatever the message holds,
        // while the resource count is measured against the bytes that remain. A name of 40
        // characters is one too long for its terminator.
        const char *name;
        Bytes wire;
    } cases[] = {
        {"129 types", cat({word(0), word(129), word(0)})},
        {"129 models", cat({word(0), word(0), word(129)})},
        {"resources beyond the bytes", cat({word(30000000), word(0), word(0)})},
        {"name of 40", cat({word(1), word(0), word(0), str(std::string(40, 'r'))})},
    };
    for (const Case &c : cases) {
        shortKzInfo bad;
        memset(&bad, 0, sizeof bad);
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_shortKzInfo(x, &bad, &hdr); })) << c.name;
    }
}

TEST(ShortKzInfo, FailedDecodeKeepsItsAllocation)
{
    QMXHeader hdr = hdrOf(7);
    shortKzInfo info;
    // The record must start cleared here, since the checks after the failed decode look at what it
    // was given.
    memset(&info, 0, sizeof info);
    // The second model name is cut off: the names read so far stay
    // readable until the next decode.
    Bytes cut = cat({word(1), word(1), word(2), str("linux"), str("LINUX"), str("PC"), word(20)});
    EXPECT_FALSE(decodeWith(cut, [&](XDR *x) { return xdr_shortKzInfo(x, &info, &hdr); }));
    ASSERT_NE(info.resName, nullptr);
    EXPECT_STREQ(info.resName[0], "linux");
    EXPECT_STREQ(info.hostModels[0], "PC");
    // The slot of the name that failed holds an empty string, not null, so printing the table
    // after a failure stays harmless.
    EXPECT_STREQ(info.hostModels[1], "");
    // The address of a name from the failed decode, used to follow when that allocation ends.
    char *kept = info.resName[0];
#ifdef FREED
    // Different from the other replies, which release their rows when they fail.
    EXPECT_FALSE(FREED(kept));
#endif
    // The next decode, not the failure, releases the earlier allocation.
    ASSERT_TRUE(decodeWith(shortKzWire(), [&](XDR *x) { return xdr_shortKzInfo(x, &info, &hdr); }));
#ifdef FREED
    EXPECT_TRUE(FREED(kept));
#else
    (void)kept;
#endif
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_shortKzInfo(x, &info, &hdr); }));
    EXPECT_EQ(info.resName, nullptr);
}

TEST(HostInfoReply, FullMemoryFromVersionSeven)
{
    // Type 1, model 0, no windows, and a tail with one bit word.
    Bytes row = hinfoRow(1u << 16 | 0, nullptr, true);
    struct Case {
        int version;
        bool trailer;
        int maxMem;
    } cases[] = {{7, true, 70000}, {6, false, 70000 & 0xffff}};
    // Version 7 expects one more word for the host behind the rows, with the full memory size, and
    // ends up with 70000. Version 6 has no such word and keeps the 4464 from the row.
    for (const Case &c : cases) {
        QMXHeader hdr = hdrOf(c.version);
        // Number of hosts, number of indices, the short table directly and not as an element, then
        // the host rows as elements.
        Bytes wire = cat({word(1), word(2), shortKzWire(), elem(row)});
        if (c.trailer)
            wire = cat({wire, word(70000)});
        hostInfoReply reply;
        memset(&reply, 0, sizeof reply);
        unsigned int end = 0;
        ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_hostInfoReply(x, &reply, &hdr); }, &end))
            << c.version;
        // Confirms that version 7 consumed the trailer and that version 6 expected none.
        EXPECT_EQ(end, wire.size());
        ASSERT_EQ(reply.numHosts, 1);
        EXPECT_EQ(reply.hostMatrix[0].maxMem, c.maxMem) << c.version;
        // The row had no windows, so the decoder supplies "-".
        EXPECT_STREQ(reply.hostMatrix[0].windows, "-");
        EXPECT_EQ(reply.hostMatrix[0].resBitMaps[0], 0x5);
        EXPECT_STREQ(reply.shortInfo.hostModels[1], "FAST");
    }

    // Encoding writes the trailer always.
    QMXHeader hdr = hdrOf(7);
    HInfo h("hosta", 1, 0, "-");
    hostInfoReply reply;
    memset(&reply, 0, sizeof reply);
    // Decoding into the nested table is the simplest way to fill it; its names stay valid until
    // the next decode of a short table.
    ASSERT_TRUE(decodeWith(shortKzWire(), [&](XDR *x) { return xdr_shortKzInfo(x, &reply.shortInfo, &hdr); }));
    reply.numHosts = 1;
    reply.numIndices = 2;
    // The matrix is borrowed from a local object, so this reply must not be handed to free mode.
    reply.hostMatrix = &h.info;
    bool ok = false;
    Bytes wire = encodeWith(2048, [&](XDR *x) { return xdr_hostInfoReply(x, &reply, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // The row carries just the low 16 bits of the memory; the complete number follows after the
    // last row.
    EXPECT_EQ(cat({word(1), word(2), shortKzWire(), elem(row), word(70000)}), wire);
}

TEST(HostInfoReply, SharedResourceRowSetsTheClientFlag)
{
    QMXHeader hdr = hdrOf(7);
    // A row with all fields zero except the flags. Its reply has no indices, so no threshold
    // stands between the resource class and the flags word.
    Bytes row = cat({str("h"), word(0), word(0), word(0), word(HI_FLAG_SHARED_RESOURCE), word(0), word(0),
                     word(0), word(0), word(0), word(0)});
    Bytes wire = cat({word(1), word(0), cat({word(0), word(0), word(0)}), elem(row), word(1)});
    // The flag is global and could still be set by an earlier decode, so it is reset in order that
    // the 1 below can come from this decode alone.
    sharedResConfigured_ = 0;
    hostInfoReply reply;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_hostInfoReply(x, &reply, &hdr); }));
    EXPECT_EQ(sharedResConfigured_, 1);
    // The row says 0 and the trailer 1: the trailer wins.
    EXPECT_EQ(reply.hostMatrix[0].maxMem, 1);
}

TEST(HostInfoReply, BoundsAndFailures)
{
    QMXHeader hdr = hdrOf(7);
    // The second case announces 3 bit words for a table without resources; the words are present,
    // but the area meant for them is smaller. The third has a complete row, yet a version 7 reader
    // also needs the memory word behind it.
    struct Case {
        const char *name;
        Bytes wire;
    } cases[] = {
        {"hosts beyond the bytes", cat({word(100000), word(2), shortKzWire()})},
        {"bits beyond the area", cat({word(1), word(0), cat({word(0), word(0), word(0)}),
                                      elem(cat({str("h"), word(0), word(0), word(0), word(0), word(0), word(0),
                                                word(0), word(0), word(3), word(1), word(2), word(3), word(0)})),
                                      word(0)})},
        {"trailer missing", cat({word(1), word(2), shortKzWire(), elem(hinfoRow(0, nullptr, true))})},
    };
    for (const Case &c : cases) {
        hostInfoReply reply;
        memset(&reply, 0, sizeof reply);
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_hostInfoReply(x, &reply, &hdr); })) << c.name;
        // Whichever step fails, the matrix pointer ends up null and the rows cannot be used by
        // mistake.
        EXPECT_EQ(reply.hostMatrix, nullptr) << c.name;
    }
}

// ---------------------------------------------------------------- configuration table

Bytes resourceRow(const char *name, int valueType, int orderType, int flags, int interval)
{
    // Builds the fields of one resource: the name, a description derived from it, and four ints.
    // The caller wraps the result in elem, so a test can append further words inside the element.
    return cat({str(name), str(std::string("about ") + name), word(valueType), word(orderType), word(flags),
                word(interval)});
}

TEST(KzInfo, UserIndicesBeforeAllIndicesAndUnknownRowTails)
{
    QMXHeader hdr = hdrOf(7);
    // The first row carries two more words than this reader knows.
    Bytes wire = cat({word(2), elem(cat({resourceRow("r15s", 1, 0, 7, 15), word(99), word(98)})),
                      elem(resourceRow("linux", 0, 2, 4, 0)), word(2), str("LINUX"), str("SOLARIS"), word(1),
                      str("PC"), word(1), word(12), fl(1.5f)});
    // The user index count comes before the total on the wire. They are 1 and 12 here, so a
    // decoder that swapped them would be caught below.
    kzInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_kzInfo(x, &info, &hdr); }));
    ASSERT_EQ(info.nRes, 2);
    EXPECT_STREQ(info.resTable[0].name, "r15s");
    EXPECT_STREQ(info.resTable[0].description, "about r15s");
    EXPECT_EQ(info.resTable[0].interval, 15);
    // Finding the second row intact shows that 99 and 98 were skipped through the element length
    // of the first.
    EXPECT_STREQ(info.resTable[1].name, "linux");
    EXPECT_EQ(info.resTable[1].orderType, 2);
    EXPECT_EQ(info.nTypes, 2);
    EXPECT_STREQ(info.hostTypes[1], "SOLARIS");
    EXPECT_STREQ(info.hostModels[0], "PC");
    EXPECT_EQ(info.numUserIndx, 1);
    EXPECT_EQ(info.numIndx, 12);
    EXPECT_EQ(info.cpuFactor[0], 1.5f);

    // Written back without the unknown words.
    bool ok = false;
    // The encoder writes the fields it knows, so the length word of the first element shrinks by 8
    // bytes compared with the input.
    Bytes back = encodeWith(1024, [&](XDR *x) { return xdr_kzInfo(x, &info, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cat({word(2), elem(resourceRow("r15s", 1, 0, 7, 15)), elem(resourceRow("linux", 0, 2, 4, 0)),
                   word(2), str("LINUX"), str("SOLARIS"), word(1), str("PC"), word(1), word(12), fl(1.5f)}),
              back);

    struct Case {
        // 129 types exceed the 128 slots; 1000 rows do not fit in the bytes of one. A description
        // of 256 characters is refused even though its row is otherwise complete. The last input
        // names one model but ends before its factor.
        const char *name;
        Bytes wire;
    } cases[] = {
        {"129 types", cat({word(0), word(129)})},
        {"rows beyond the bytes", cat({word(1000), elem(resourceRow("a", 0, 0, 0, 0))})},
        {"description of 256", cat({word(1), elem(cat({str("a"), str(std::string(256, 'd')), word(0), word(0), word(0), word(0)}))})},
        {"cut in the factors", cat({word(0), word(0), word(1), str("PC"), word(0), word(0)})},
    };
    for (const Case &c : cases) {
        kzInfo bad;
        memset(&bad, 0, sizeof bad);
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_kzInfo(x, &bad, &hdr); })) << c.name;
        // A failure after the rows were read, as with the missing factor, must clear the table as
        // well.
        EXPECT_EQ(bad.resTable, nullptr) << c.name;
    }
}

// ---------------------------------------------------------------- small records

TEST(SmallRecords, LockMasterAndDebug)
{
    QMXHeader hdr = hdrOf(7);
    voqLock lock = {1001, 1, 600};
    bool ok = false;
    // The wire order is not the order of the members: the first one, 1001, goes out last.
    EXPECT_EQ(cat({word(1), word(600), word(1001)}),
              encodeWith(64, [&](XDR *x) { return xdr_voqLock(x, &lock, &hdr); }, &ok));
    EXPECT_TRUE(ok);

    masterInfo master;
    memset(&master, 0, sizeof master);
    strcpy(master.hostName, "hosta");
    master.addr = inet_addr("10.1.2.3");
    master.portno = htons(0x1234);
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_masterInfo(x, &master, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // Address and port are opaque blocks with their own length words, 4 and 2, and keep network
    // order; the port is padded to a whole word.
    EXPECT_EQ(cat({str("hosta"), word(4), {10, 1, 2, 3}, word(2), {0x12, 0x34, 0, 0}}), wire);
    masterInfo back;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_masterInfo(x, &back, &hdr); }));
    EXPECT_EQ(back.addr, master.addr);
    EXPECT_EQ(back.portno, master.portno);

    debugReq req;
    memset(&req, 0, sizeof req);
    // Operation, level, log class and options as four words, then the host name and the log file
    // name.
    Bytes debugWire = cat({word(DEBUG_OP_LOG), word(3), word(0x4), word(DEBUG_OPT_REOPEN), str("hosta"), str("voq.log")});
    ASSERT_TRUE(decodeWith(debugWire, [&](XDR *x) { return xdr_debugReq(x, &req, &hdr); }));
    EXPECT_EQ(req.opCode, DEBUG_OP_LOG);
    EXPECT_EQ(req.level, 3);
    EXPECT_EQ(req.logClass, 4);
    EXPECT_EQ(req.options, DEBUG_OPT_REOPEN);
    EXPECT_STREQ(req.hostName, "hosta");
    EXPECT_STREQ(req.logFileName, "voq.log");
    // The decoder points hostName at a buffer of its own. A caller that needs the name beyond the
    // next decode of this type has to copy it first.
    char *buffer = req.hostName;
    EXPECT_EQ(debugWire, encodeWith(512, [&](XDR *x) { return xdr_debugReq(x, &req, &hdr); }, &ok));
    debugReq again;
    Bytes againWire = cat({word(0), word(0), word(0), word(0), str("hostb"), str("")});
    ASSERT_TRUE(decodeWith(againWire, [&](XDR *x) { return xdr_debugReq(x, &again, &hdr); }));
    // One buffer, reused: the first record now names the second host.
    EXPECT_EQ(again.hostName, buffer);
    EXPECT_STREQ(req.hostName, "hostb");
    // An empty log file name is sent as a bare length word, not left out.
    EXPECT_EQ(againWire, encodeWith(512, [&](XDR *x) { return xdr_debugReq(x, &again, &hdr); }, &ok));

    // The host name is refused at 256 characters and the log file name at 40, so neither text can
    // run over the place it is stored in.
    struct Case {
        const char *name;
        Bytes wire;
    } cases[] = {
        {"host name of 256", cat({word(0), word(0), word(0), word(0), str(std::string(256, 'h')), str("")})},
        {"log file of 40", cat({word(0), word(0), word(0), word(0), str("h"), str(std::string(40, 'l'))})},
    };
    for (const Case &c : cases) {
        debugReq bad;
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_debugReq(x, &bad, &hdr); })) << c.name;
    }
}

// ---------------------------------------------------------------- cluster information

TEST(ClusterInfoReq, WireOrderAndLimits)
{
    QMXHeader hdr = hdrOf(7);
    char far[] = "far", demo[] = "demo", resReq[] = "mem>1";
    char *names[] = {far, demo};
    // Members in order: requirement, number of names, names, options. The wire moves the options
    // ahead of the names.
    clusterInfoReq req = {resReq, 2, names, DECISION_OPT_LOCAL_CLUSTER};
    bool ok = false;
    Bytes wire = encodeWith(256, [&](XDR *x) { return xdr_clusterInfoReq(x, &req, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // The options come before the names.
    EXPECT_EQ(cat({str("mem>1"), word(2), word(0x20), str("far"), str("demo")}), wire);
    clusterInfoReq back;
    // Both pointers hold garbage before the decode; the decoder must not take them for memory to
    // use again or to free.
    memset(&back, 0xA5, sizeof back);
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_clusterInfoReq(x, &back, &hdr); }));
    EXPECT_STREQ(back.resReq, "mem>1");
    EXPECT_EQ(back.options, 0x20);
    ASSERT_EQ(back.listSize, 2);
    EXPECT_STREQ(back.clusterNames[1], "demo");
    // The entry behind the last name is null.
    EXPECT_EQ(back.clusterNames[2], nullptr);
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_clusterInfoReq(x, &back, &hdr); }));
    // The requirement and the names are separate from the message, and free mode releases and
    // clears both.
    EXPECT_EQ(back.resReq, nullptr);
    EXPECT_EQ(back.clusterNames, nullptr);

    // Cluster names take 39 characters and the requirement 511; an empty name is accepted. The
    // failing inputs stop at different points, some after the requirement or a first name was
    // already decoded, so the release of partial results is tested too.
    struct Case {
        const char *name;
        Bytes wire;
        bool ok;
    } cases[] = {
        {"no names: no array", cat({str(""), word(0), word(0)}), true},
        {"name of 0", cat({str(""), word(1), word(0), str("")}), true},
        {"name of 39", cat({str(""), word(1), word(0), str(std::string(39, 'c'))}), true},
        {"name of 40", cat({str(""), word(1), word(0), str(std::string(40, 'c'))}), false},
        {"requirement of 511", cat({str(std::string(511, 'r')), word(0), word(0)}), true},
        {"requirement of 512", cat({str(std::string(512, 'r')), word(0), word(0)}), false},
        {"requirement cut", cat({word(20), word(0x41414141)}), false},
        {"options missing", cat({str("a"), word(0)}), false},
        {"second name cut", cat({str("a"), word(2), word(0), str("b"), word(9)}), false},
        {"count beyond the bytes", cat({str("a"), word(1000), word(0), str("b")}), false},
        {"negative count", cat({str("a"), word(0xFFFFFFFF), word(0)}), false},
    };
    for (const Case &c : cases) {
        clusterInfoReq r;
        memset(&r, 0xA5, sizeof r);
        EXPECT_EQ(c.ok, decodeWith(c.wire, [&](XDR *x) { return xdr_clusterInfoReq(x, &r, &hdr); })) << c.name;
        if (c.ok) {
            ASSERT_NE(r.resReq, nullptr) << c.name;
            // An empty list has no array at all, so callers must look at listSize before they use
            // the names.
            EXPECT_EQ(r.clusterNames == nullptr, r.listSize == 0) << c.name;
        } else {
            // Whatever was decoded is released again.
            EXPECT_EQ(r.resReq, nullptr) << c.name;
            EXPECT_EQ(r.clusterNames, nullptr) << c.name;
        }
        // After a failure this call finds nulls and has nothing left to free.
        freeWith([&](XDR *x) { return xdr_clusterInfoReq(x, &r, &hdr); });
    }
}

// A row of cluster "far" with its first 13 fields.
Bytes cinfoHead()
{
    // Cluster, master and manager name, then ten words: status, servers, clients, a zero, the
    // three class words, the number of indices and two more zeros. They take 28 + 40 = 68 bytes.
    return cat({str("far"), str("farhost"), str("root"), word(CINFO_OK | CINFO_RECV_FROM), word(3), word(1),
                word(0), word(0x3), word(0x1), word(0x2), word(11), word(0), word(0)});
}
// Two administrators. The wire alternates name and id, while the record keeps two parallel arrays.
// One name has 300 characters, to show that these names do not share the limit of the cluster
// name.
Bytes cinfoAdmins()
{
    return cat({word(2), str("root"), word(0), str(std::string(300, 'a')), word(1001)});
}
// 40 resources need two words of bits, and the count itself tells the reader so; no separate word
// count is sent.
Bytes cinfoBits()
{
    return cat({word(40), word(0x5), word(0x80)});
}

// The same row in memory, as an encoder is given it.
struct CInfoRow {
    // The record to encode, with the arrays it points at stored beside it. The object must outlive
    // each use of the row, and of copies of the row as well.
    shortCInfo row;
    int ids[2] = {0, 1001};
    std::string longName = std::string(300, 'a');
    char root[5] = "root";
    // Members are initialised in the order of their declaration, so longName has to stay above
    // this line, which takes its data pointer.
    char *names[2] = {root, longName.data()};
    int bits[2] = {0x5, 0x80};

    // The pointers lead into this same object, so copying a CInfoRow would leave the copy tied to
    // the original.
    CInfoRow()
    {
        memset(&row, 0, sizeof row);
        strcpy(row.clName, "far");
        strcpy(row.masterName, "farhost");
        strcpy(row.managerName, "root");
        row.status = CINFO_OK | CINFO_RECV_FROM;
        row.numServers = 3;
        row.numClients = 1;
        row.resClass = 0x3;
        row.typeClass = 0x1;
        row.modelClass = 0x2;
        row.numIndx = 11;
        row.nAdmins = 2;
        row.adminIds = ids;
        row.adminNames = names;
        row.nRes = 40;
        row.resBitMaps = bits;
        row.reserved = 77;   // written 0 whatever it holds
    }
};

TEST(ShortCInfo, FieldsByVersion)
{
    CInfoRow in;
    QMXHeader v7 = hdrOf(7);
    bool ok = false;
    Bytes wire = encodeWith(1024, [&](XDR *x) { return xdr_shortCInfo(x, &in.row, &v7); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cat({cinfoHead(), cinfoAdmins(), cinfoBits(), word(0)}), wire);

    struct Case {
        // Each wire is as long as a sender of that version makes it, and the end position is
        // compared with its size, so reading one field too many or too few is noticed.
        int version;
        Bytes wire;
        int nAdmins, nRes;
    } cases[] = {
        // Version 2 stops after reserved2; 3 adds the administrators; 4
        // and 5 the bit words; 6 on the reserved word.
        {2, cinfoHead(), 0, 0},
        {3, cat({cinfoHead(), cinfoAdmins()}), 2, 0},
        {4, cat({cinfoHead(), cinfoAdmins(), cinfoBits()}), 2, 40},
        {5, cat({cinfoHead(), cinfoAdmins(), cinfoBits()}), 2, 40},
        {6, cat({cinfoHead(), cinfoAdmins(), cinfoBits(), word(9)}), 2, 40},
        {7, cat({cinfoHead(), cinfoAdmins(), cinfoBits(), word(9)}), 2, 40},
    };
    for (const Case &c : cases) {
        QMXHeader hdr = hdrOf(c.version);
        shortCInfo row;
        // Fields that the version does not have must still be set: for version 2 the counts have
        // to become 0 and the pointers null in place of 0xA5 bytes.
        memset(&row, 0xA5, sizeof row);
        unsigned int end = 0;
        ASSERT_TRUE(decodeWith(c.wire, [&](XDR *x) { return xdr_shortCInfo(x, &row, &hdr); }, &end)) << c.version;
        EXPECT_EQ(end, c.wire.size()) << c.version;
        EXPECT_STREQ(row.clName, "far");
        EXPECT_STREQ(row.masterName, "farhost");
        EXPECT_STREQ(row.managerName, "root");
        EXPECT_EQ(row.status, CINFO_OK | CINFO_RECV_FROM);
        EXPECT_EQ(row.numServers, 3);
        EXPECT_EQ(row.numClients, 1);
        EXPECT_EQ(row.modelClass, 0x2);
        EXPECT_EQ(row.numIndx, 11);
        EXPECT_EQ(row.nAdmins, c.nAdmins) << c.version;
        // The pointer is null exactly when there are no administrators. The bit words below follow
        // the same rule.
        EXPECT_EQ(row.adminNames == nullptr, c.nAdmins == 0) << c.version;
        if (c.nAdmins) {
            EXPECT_STREQ(row.adminNames[0], "root");
            EXPECT_EQ(row.adminNames[1], in.longName);
            EXPECT_EQ(row.adminIds[1], 1001);
        }
        EXPECT_EQ(row.nRes, c.nRes) << c.version;
        EXPECT_EQ(row.resBitMaps == nullptr, c.nRes == 0) << c.version;
        if (c.nRes) {
            EXPECT_EQ(row.resBitMaps[1], 0x80);
        }
        // Read as it comes from version 6 on, here 9, although the encoder writes 0. Older
        // versions must report 0 and not leave the garbage in place.
        EXPECT_EQ(row.reserved, c.version >= 6 ? 9 : 0) << c.version;
        // The arrays of a row decoded by itself belong to the caller, who releases them with the
        // filter in free mode.
        EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_shortCInfo(x, &row, &hdr); }));
        EXPECT_EQ(row.adminNames, nullptr);
        EXPECT_EQ(row.resBitMaps, nullptr);
    }
}

TEST(ShortCInfo, BitWordsUnavailableRowsAndBounds)
{
    QMXHeader hdr = hdrOf(7);
    // nRes 0 sends no word, 1 one word, 32 two, 40 two.
    struct Bits {
        // The steps fit nRes / 32 + 1 for counts above 0: 31 gives 1 and 32 already gives 2, one
        // more than plain rounding up would. Both sides must use the same rule, or the reserved
        // word behind the bits would be read from the wrong place.
        int nRes;
        int words;
    } bits[] = {{0, 0}, {1, 1}, {31, 1}, {32, 2}, {40, 2}};
    for (const Bits &b : bits) {
        CInfoRow in;
        in.row.nRes = b.nRes;
        int area[2] = {0x11, 0x22};
        // With a count of 0 the encoder gets a null pointer and must not follow it.
        in.row.resBitMaps = b.nRes ? area : nullptr;
        bool ok = false;
        Bytes wire = encodeWith(1024, [&](XDR *x) { return xdr_shortCInfo(x, &in.row, &hdr); }, &ok);
        ASSERT_TRUE(ok) << b.nRes;
        // The expected end of the row: the count, then as many words as the table says, 0x11 first
        // and 0x22 second.
        Bytes tail = word(uint32_t(b.nRes));
        for (int i = 0; i < b.words; i++)
            tail = cat({tail, word(i ? 0x22 : 0x11)});
        EXPECT_EQ(cat({cinfoHead(), cinfoAdmins(), tail, word(0)}), wire) << b.nRes;
        shortCInfo back;
        // The record is uninitialised, so a null bit pointer for a count of 0 comes from the
        // decoder.
        ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_shortCInfo(x, &back, &hdr); })) << b.nRes;
        EXPECT_EQ(back.nRes, b.nRes);
        EXPECT_EQ(back.resBitMaps == nullptr, b.words == 0) << b.nRes;
        freeWith([&](XDR *x) { return xdr_shortCInfo(x, &back, &hdr); });
    }

    // A cluster without information: its name, every other field empty.
    shortCInfo unavail;
    // Cleared completely: null arrays with counts of 0 must encode without trouble.
    memset(&unavail, 0, sizeof unavail);
    strcpy(unavail.clName, "far");
    unavail.status = CINFO_UNAVAIL;
    bool ok = false;
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_shortCInfo(x, &unavail, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    Bytes zeros;
    // Nine words follow the status: servers, clients, the zero, three classes, the indices and the
    // last two zeros. The three words after them are the counts of administrators and of resources
    // and the reserved word.
    for (int i = 0; i < 9; i++)
        zeros = cat({zeros, word(0)});
    EXPECT_EQ(cat({str("far"), str(""), str(""), word(CINFO_UNAVAIL), zeros, word(0), word(0), word(0)}), wire);

    // The text limits come first, 255 or less for the master name and 39 for the cluster name.
    // Then come counts that are negative or too large for the bytes, and rows that end inside an
    // administrator, inside the bits or before the reserved word. Some of these fail after arrays
    // were allocated, which the decoder must release.
    struct Case {
        const char *name;
        Bytes wire;
    } cases[] = {
        {"master name of 256", cat({str("far"), str(std::string(256, 'm'))})},
        {"cluster name of 40", cat({str(std::string(40, 'c'))})},
        {"administrators beyond the bytes", cat({cinfoHead(), word(1000), str("root"), word(0)})},
        {"negative administrators", cat({cinfoHead(), word(0xFFFFFFFF), word(0), word(0)})},
        {"administrator id missing", cat({cinfoHead(), word(1), str("root")})},
        {"bit words beyond the bytes", cat({cinfoHead(), word(0), word(100000), word(1), word(0)})},
        {"negative bit count", cat({cinfoHead(), word(0), word(0xFFFFFFF0), word(0)})},
        {"bit word cut", cat({cinfoHead(), cinfoAdmins(), word(40), word(0x5)})},
        {"reserved missing", cat({cinfoHead(), cinfoAdmins(), cinfoBits()})},
    };
    for (const Case &c : cases) {
        shortCInfo row;
        memset(&row, 0xA5, sizeof row);
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_shortCInfo(x, &row, &hdr); })) << c.name;
        // A failed row holds nothing (the leak check would see it).
        if (c.wire.size() > 100) {
            EXPECT_EQ(row.nAdmins, 0) << c.name;
            EXPECT_EQ(row.adminNames, nullptr) << c.name;
            EXPECT_EQ(row.resBitMaps, nullptr) << c.name;
        }
    }
}

// A reply of two rows: "far" as above and "demo" with one administrator.
Bytes clusterReplyWire()
{
    // A row with a single administrator and one resource, so its last three words are the count 1,
    // one bit word and the reserved word.
    Bytes demo = cat({str("demo"), str("host0"), str("root"), word(CINFO_OK), word(2), word(0), word(0), word(0),
                      word(0), word(0), word(0), word(0), word(0), word(1), str("root"), word(0), word(1), word(1),
                      word(0)});
    // The short table is an element here, in contrast to the host information reply, where it
    // stands directly behind the counts.
    return cat({word(2), elem(shortKzWire()), elem(cat({cinfoHead(), cinfoAdmins(), cinfoBits(), word(0)})),
                elem(demo)});
}

TEST(ClusterInfoReply, RowsAndTheShortTableAsElements)
{
    QMXHeader hdr = hdrOf(7);
    clusterInfoReply reply;
    memset(&reply, 0, sizeof reply);
    unsigned int end = 0;
    Bytes wire = clusterReplyWire();
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_clusterInfoReply(x, &reply, &hdr); }, &end));
    EXPECT_EQ(end, wire.size());
    ASSERT_EQ(reply.nClus, 2);
    // The table is reached through a pointer, which must be set even though the record came in
    // cleared.
    ASSERT_NE(reply.shortInfo, nullptr);
    EXPECT_STREQ(reply.shortInfo->hostModels[1], "FAST");
    EXPECT_STREQ(reply.clusterMatrix[0].clName, "far");
    EXPECT_EQ(reply.clusterMatrix[0].resBitMaps[1], 0x80);
    EXPECT_STREQ(reply.clusterMatrix[1].clName, "demo");
    EXPECT_STREQ(reply.clusterMatrix[1].adminNames[0], "root");
    EXPECT_EQ(reply.clusterMatrix[1].nRes, 1);

    // Written back the same way.
    bool ok = false;
    // Produces identical bytes, so the lengths of the table element and of both rows are rebuilt
    // correctly.
    Bytes again = encodeWith(2048, [&](XDR *x) { return xdr_clusterInfoReply(x, &reply, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wire, again);

    // A version-2 reader skips what its rows do not know.
    QMXHeader v2 = hdrOf(2);
    clusterInfoReply old;
    // The bytes are those of a version 7 sender. A version 2 row ends after its 13 fields, and the
    // element length then carries the reader over the administrators and the bits to the next row;
    // without that, "demo" would not be found.
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_clusterInfoReply(x, &old, &v2); }, &end));
    EXPECT_EQ(end, wire.size());
    EXPECT_STREQ(old.clusterMatrix[1].clName, "demo");
    EXPECT_EQ(old.clusterMatrix[1].nAdmins, 0);
    EXPECT_EQ(old.clusterMatrix[0].resBitMaps, nullptr);
    // Frees with the version it was decoded with; the rows have no administrators or bits in that
    // case.
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_clusterInfoReply(x, &old, &v2); }));
    EXPECT_EQ(old.clusterMatrix, nullptr);
}

TEST(ClusterInfoReply, TwoDecodesFreeTheFirstOnce)
{
    QMXHeader hdr = hdrOf(7);
    clusterInfoReply first, second;
    ASSERT_TRUE(decodeWith(clusterReplyWire(), [&](XDR *x) { return xdr_clusterInfoReply(x, &first, &hdr); }));
    // Three addresses at different depths: the row array, a name of an administrator and a bit
    // array. Releasing the rows has to reach the nested ones too, and they must be taken before
    // the second decode, while the rows can still be read.
    shortCInfo *rows = first.clusterMatrix;
    char *admin = first.clusterMatrix[0].adminNames[1];
    int *bits = first.clusterMatrix[0].resBitMaps;
    ASSERT_TRUE(decodeWith(clusterReplyWire(), [&](XDR *x) { return xdr_clusterInfoReply(x, &second, &hdr); }));
    EXPECT_STREQ(second.clusterMatrix[1].adminNames[0], "root");
#ifdef FREED
    EXPECT_TRUE(FREED(rows));
    EXPECT_TRUE(FREED(admin));
    EXPECT_TRUE(FREED(bits));
#else
    (void)rows, (void)admin, (void)bits;
#endif
    // A failed decode frees the rows read so far, the failing one too,
    // and forgets them: the next decode and free mode free nothing twice.
    Bytes cut = clusterReplyWire();
    // Eight bytes less removes the bit word and the reserved word of "demo". The first row is
    // complete by then and owns its arrays, while the second fails with its administrators already
    // read.
    cut.resize(cut.size() - 8);
    clusterInfoReply broken;
    EXPECT_FALSE(decodeWith(cut, [&](XDR *x) { return xdr_clusterInfoReply(x, &broken, &hdr); }));
    EXPECT_EQ(broken.clusterMatrix, nullptr);
#ifdef FREED
    // As with the placement replies, the failed decode gave up the previous one, so second now
    // holds a stale pointer.
    EXPECT_TRUE(FREED(second.clusterMatrix));
#endif
    // The previous decode was already released; freeing the stale record
    // is a no-op.
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_clusterInfoReply(x, &second, &hdr); }));
    clusterInfoReply third;
    ASSERT_TRUE(decodeWith(clusterReplyWire(), [&](XDR *x) { return xdr_clusterInfoReply(x, &third, &hdr); }));
    // Releases the rows directly and not through the filter. The filter must learn of it, or it
    // would free the same rows in the next decode.
    freeClusterRows(third.clusterMatrix, third.nClus);
    // Freed by hand: the next decode does not free the rows again.
    ASSERT_TRUE(decodeWith(clusterReplyWire(), [&](XDR *x) { return xdr_clusterInfoReply(x, &third, &hdr); }));
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_clusterInfoReply(x, &third, &hdr); }));

    // The short table is required even with no rows, as the third case shows: its element claims
    // 40 bytes and has 4 behind the length word. The last row says 12, which is its length word
    // and the name "far", so the remaining fields lie outside the element although the size itself
    // is correct.
    struct Case {
        const char *name;
        Bytes wire;
    } cases[] = {
        {"rows beyond the bytes", cat({word(1000), elem(shortKzWire()), elem(cinfoHead())})},
        {"negative rows", cat({word(0xFFFFFFFF), elem(shortKzWire())})},
        {"short table cut", cat({word(0), word(40), word(1)})},
        {"row shorter than its fields", cat({word(1), elem(shortKzWire()), word(12), str("far")})},
    };
    for (const Case &c : cases) {
        clusterInfoReply r;
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_clusterInfoReply(x, &r, &hdr); })) << c.name;
        EXPECT_EQ(r.clusterMatrix, nullptr) << c.name;
    }
}

TEST(CInfo, ShortTableAndIndexNamesFromVersionFive)
{
    CInfoRow in;
    cInfo rec;
    memset(&rec, 0, sizeof rec);
    // Fills the cluster part of the larger record by assigning to its base. The copied pointers
    // still refer to the arrays of in, which therefore has to outlive rec.
    static_cast<shortCInfo &>(rec) = in.row;
    char r15s[] = "r15s", r1m[] = "r1m";
    char *indexNames[] = {r15s, r1m};
    // Must equal the number of entries in indexNames: the names are sent without a count of their
    // own, and numIndx from the cluster fields tells both sides how many there are.
    rec.numIndx = 2;
    rec.indexNames = indexNames;
    QMXHeader hdr = hdrOf(7);
    ASSERT_TRUE(decodeWith(shortKzWire(), [&](XDR *x) { return xdr_shortKzInfo(x, &rec.shortInfo, &hdr); }));
    bool ok = false;
    Bytes wire = encodeWith(2048, [&](XDR *x) { return xdr_cInfo(x, &rec, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // Like cinfoHead, but with 2 indices in place of 11, to agree with the two names.
    Bytes head = cat({str("far"), str("farhost"), str("root"), word(CINFO_OK | CINFO_RECV_FROM), word(3), word(1),
                      word(0), word(0x3), word(0x1), word(0x2), word(2), word(0), word(0)});
    Bytes fields = cat({head, cinfoAdmins(), cinfoBits(), word(0)});
    // The short table directly, not as an element, then the names.
    EXPECT_EQ(cat({fields, shortKzWire(), str("r15s"), str("r1m")}), wire);

    // What senders of each version wrote: version 5 without the reserved
    // word of version 6, version 4 the cluster fields alone.
    Bytes v5 = cat({head, cinfoAdmins(), cinfoBits(), shortKzWire(), str("r15s"), str("r1m")});
    Bytes v4 = cat({head, cinfoAdmins(), cinfoBits()});
    struct Case {
        // The sent bytes differ by version, and whole says whether the short table and the index
        // names are part of them. Version 6 reads the same bytes as version 7.
        int version;
        Bytes sent;
        bool whole;
    } cases[] = {{7, wire, true}, {6, wire, true}, {5, v5, true}, {4, v4, false}};
    for (const Case &c : cases) {
        QMXHeader v = hdrOf(c.version);
        cInfo back;
        memset(&back, 0xA5, sizeof back);
        unsigned int end = 0;
        const Bytes &sent = c.sent;
        ASSERT_TRUE(decodeWith(sent, [&](XDR *x) { return xdr_cInfo(x, &back, &v); }, &end)) << c.version;
        EXPECT_EQ(end, sent.size()) << c.version;
        EXPECT_STREQ(back.clName, "far");
        // For version 4 the count is still 2 although no names arrive, so a caller has to test
        // indexNames and not just the count.
        EXPECT_EQ(back.numIndx, 2);
        if (c.whole) {
            ASSERT_NE(back.indexNames, nullptr);
            EXPECT_STREQ(back.indexNames[1], "r1m");
            EXPECT_EQ(back.indexNames[2], nullptr);
            EXPECT_EQ(back.shortInfo.nModels, 2);
            EXPECT_STREQ(back.shortInfo.hostModels[1], "FAST");
        } else {
            EXPECT_EQ(back.indexNames, nullptr);
            // The short table has to be cleared for version 4, since the record was filled with
            // 0xA5 and the slots would otherwise look like names.
            EXPECT_EQ(back.shortInfo.nRes, 0);
            EXPECT_EQ(back.shortInfo.resName, nullptr);
            EXPECT_EQ(back.shortInfo.hostModels[0], nullptr);
        }
        // Frees the extra names together with the arrays of the cluster part.
        EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_cInfo(x, &back, &v); }));
        EXPECT_EQ(back.indexNames, nullptr);
        EXPECT_EQ(back.adminNames, nullptr);
    }

    // The first input announces 1000 index names and holds one, the second has a name one
    // character too long, and the third breaks off inside the short table, after administrators
    // and bits were already decoded.
    struct Bad {
        const char *name;
        Bytes wire;
    } bad[] = {
        {"index names beyond the bytes",
         cat({str("far"), str(""), str(""), word(0), word(0), word(0), word(0), word(0), word(0), word(0),
              word(1000), word(0), word(0), word(0), word(0), word(0), shortKzWire(), str("r15s")})},
        {"index name of 40",
         cat({str("far"), str(""), str(""), word(0), word(0), word(0), word(0), word(0), word(0), word(0), word(1),
              word(0), word(0), word(0), word(0), word(0), shortKzWire(), str(std::string(40, 'i'))})},
        {"short table cut", cat({fields, word(1), word(0), word(0)})},
    };
    for (const Bad &b : bad) {
        cInfo back;
        memset(&back, 0, sizeof back);
        EXPECT_FALSE(decodeWith(b.wire, [&](XDR *x) { return xdr_cInfo(x, &back, &hdr); })) << b.name;
        EXPECT_EQ(back.indexNames, nullptr) << b.name;
        // In the last case the administrators had been read before the failure, so this checks
        // that they were given back.
        EXPECT_EQ(back.adminNames, nullptr) << b.name;
    }
}

TEST(ClusterList, NamesInOneBlock)
{
    QMXHeader hdr = hdrOf(7);
    // A count and the names, without element lengths around them.
    Bytes wire = cat({word(3), str("other"), str("far"), str("demo")});
    clusterList list;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_clusterList(x, &list, &hdr); }));
    ASSERT_EQ(list.n, 3);
    EXPECT_STREQ(list.names[0], "other");
    EXPECT_STREQ(list.names[2], "demo");
    // The array is closed by a null entry.
    EXPECT_EQ(list.names[3], nullptr);
    bool ok = false;
    EXPECT_EQ(wire, encodeWith(256, [&](XDR *x) { return xdr_clusterList(x, &list, &hdr); }, &ok));
    EXPECT_TRUE(ok);

    // The array of the first list, which the next decode of this type must release even if that
    // list is empty.
    char **old = list.names;
    clusterList none;
    ASSERT_TRUE(decodeWith(word(0), [&](XDR *x) { return xdr_clusterList(x, &none, &hdr); }));
    EXPECT_EQ(none.n, 0);
    // An empty list gives no array, and it must overwrite the uninitialised pointer.
    EXPECT_EQ(none.names, nullptr);
#ifdef FREED
    EXPECT_TRUE(FREED(old));
#else
    (void)old;
#endif

    struct Case {
        const char *name;
        Bytes wire;
        bool ok;
    } cases[] = {
        {"name of 39", cat({word(1), str(std::string(39, 'c'))}), true},
        {"name of 40", cat({word(1), str(std::string(40, 'c'))}), false},
        {"count beyond the bytes", cat({word(100), str("a")}), false},
        {"negative count", word(0xFFFFFFFF), false},
        {"second name cut", cat({word(2), str("a")}), false},
    };
    for (const Case &c : cases) {
        clusterList l;
        EXPECT_EQ(c.ok, decodeWith(c.wire, [&](XDR *x) { return xdr_clusterList(x, &l, &hdr); })) << c.name;
        // Each accepted case here has a name, so a non-null array and success go together; the
        // failing ones have to store null.
        EXPECT_EQ(l.names != nullptr, c.ok) << c.name;
    }
    clusterList last;
    // A good decode straight after failed ones shows that they left no stale allocation to be
    // freed twice.
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_clusterList(x, &last, &hdr); }));
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_clusterList(x, &last, &hdr); }));
    EXPECT_EQ(last.names, nullptr);
}

// ---------------------------------------------------------------- shared resources

TEST(ResourceInfoReq, NamesThenTheHost)
{
    QMXHeader hdr = hdrOf(7);
    char licenses[] = "licenses", empty[] = "", blank[] = " ";
    char *names[] = {licenses, empty};
    // Two names, the second one empty, and a blank as the host name; both are legal texts and must
    // arrive unchanged.
    resourceInfoRequest req = {2, names, blank, 0};
    bool ok = false;
    Bytes wire = encodeWith(256, [&](XDR *x) { return xdr_resourceInfoReq(x, &req, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    // The count and a reserved word of 0 come first, then the names, and the host name last.
    EXPECT_EQ(cat({word(2), word(0), str("licenses"), str(""), str(" ")}), wire);
    resourceInfoRequest back;
    memset(&back, 0xA5, sizeof back);
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_resourceInfoReq(x, &back, &hdr); }));
    ASSERT_EQ(back.numResourceNames, 2);
    EXPECT_STREQ(back.resourceNames[0], "licenses");
    EXPECT_STREQ(back.resourceNames[1], "");
    EXPECT_STREQ(back.hostName, " ");
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_resourceInfoReq(x, &back, &hdr); }));
    // Free mode resets the count too, so the record reads as empty and not as two names behind a
    // null array.
    EXPECT_EQ(back.numResourceNames, 0);
    EXPECT_EQ(back.resourceNames, nullptr);
    EXPECT_EQ(back.hostName, nullptr);

    // Unlike xdr_clusterInfoReq, this decoder keeps what it has read when it fails: the count is
    // lowered to the names that are complete, 1 when the second is cut. The caller must therefore
    // run free mode after a failure. A reserved word of 7 is accepted, and resource names of 1000
    // characters pass.
    struct Case {
        const char *name;
        Bytes wire;
        bool ok;
        int names;          // the count left after the decode
        bool hasHost;
    } cases[] = {
        {"no names, still a host", cat({word(0), word(7), str("hostb")}), true, 0, true},
        {"a long name", cat({word(1), word(0), str(std::string(1000, 'r')), str("h")}), true, 1, true},
        {"host missing", cat({word(1), word(0), str("licenses")}), false, 1, false},
        {"second name cut", cat({word(2), word(0), str("licenses"), word(50), str("x")}), false, 1, false},
        {"count beyond the bytes", cat({word(100), word(0), str("a"), str("h")}), false, 0, false},
        {"negative count", cat({word(0xFFFFFFFF), word(0), str("h")}), false, 0, false},
        {"host longer than the bytes", cat({word(0), word(0), word(100), word(0)}), false, 0, false},
    };
    for (const Case &c : cases) {
        resourceInfoRequest r;
        memset(&r, 0xA5, sizeof r);
        EXPECT_EQ(c.ok, decodeWith(c.wire, [&](XDR *x) { return xdr_resourceInfoReq(x, &r, &hdr); })) << c.name;
        // The count must match the names really present, since free mode may rely on it to release
        // them.
        EXPECT_EQ(r.numResourceNames, c.names) << c.name;
        EXPECT_EQ(r.hostName != nullptr, c.hasHost) << c.name;
        // What was decoded, free mode releases (the leak check sees the rest).
        EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_resourceInfoReq(x, &r, &hdr); }));
    }
}

// The value as text, the number of hosts and their names. The result is one instance without the
// element length, which callers add where the instance is nested.
Bytes instanceWire(const char *value, std::vector<const char *> hosts)
{
    Bytes out = cat({str(value), word(uint32_t(hosts.size()))});
    for (const char *h : hosts)
        out = cat({out, str(h)});
    return out;
}

TEST(ResourceInfoReply, EntriesInstancesAndHosts)
{
    QMXHeader hdr = hdrOf(7);
    // Elements inside an element: each instance has its own length word, and the entry gets one
    // around all of them. The first instance takes 40 bytes and the second 28; with the name (12)
    // and the count (4) the entry has 84, or 88 as an element.
    Bytes licenses = cat({str("licenses"), word(2), elem(instanceWire("4", {"voqhost", "hostb"})),
                          elem(instanceWire("2", {"hostc"}))});
    // A resource without an instance on the host asked for.
    Bytes scratch = cat({str("scratch"), word(0)});
    // Number of resources, the reserved word, then the entries.
    Bytes wire = cat({word(2), word(0), elem(licenses), elem(scratch)});

    resourceInfoReply reply;
    // Garbage in the record must not be mistaken for entries of an earlier reply.
    memset(&reply, 0xA5, sizeof reply);
    unsigned int end = 0;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_resourceInfoReply(x, &reply, &hdr); }, &end));
    EXPECT_EQ(end, wire.size());
    ASSERT_EQ(reply.numResources, 2);
    sharedResEntry &e = reply.resources[0];
    EXPECT_STREQ(e.resourceName, "licenses");
    ASSERT_EQ(e.nInstances, 2);
    EXPECT_STREQ(e.instances[0].value, "4");
    ASSERT_EQ(e.instances[0].nHosts, 2);
    EXPECT_STREQ(e.instances[0].hostNames[1], "hostb");
    EXPECT_STREQ(e.instances[1].hostNames[0], "hostc");
    EXPECT_STREQ(reply.resources[1].resourceName, "scratch");
    EXPECT_EQ(reply.resources[1].nInstances, 0);
    // An entry without instances has a null array, so the loop over it must be driven by
    // nInstances.
    EXPECT_EQ(reply.resources[1].instances, nullptr);

    // Encoding writes the reserved word as 0.
    reply.reserved = 5;
    bool ok = false;
    // reserved was set to 5 just before, yet the bytes equal the input with its 0.
    EXPECT_EQ(wire, encodeWith(1024, [&](XDR *x) { return xdr_resourceInfoReply(x, &reply, &hdr); }, &ok));
    EXPECT_TRUE(ok);

    // One entry freed by itself, then the rest by free mode.
    freeSharedResEntry(&reply.resources[0]);
    EXPECT_EQ(reply.resources[0].instances, nullptr);
    EXPECT_EQ(reply.resources[0].nInstances, 0);
    EXPECT_EQ(reply.resources[0].resourceName, nullptr);
    // One entry is already empty at this point. Free mode has to pass over it without freeing its
    // name or instances again and then release the second entry and the array.
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_resourceInfoReply(x, &reply, &hdr); }));
    EXPECT_EQ(reply.numResources, 0);
    EXPECT_EQ(reply.resources, nullptr);

    // Complete entries before the failing one survive, and the failing one is dropped whole: with
    // a second entry cut, one entry with both its instances remains. In the first case the element
    // length says 48 where the entry needs 88. The others have a host name that is too long, or
    // counts at each level that are negative or larger than the bytes allow.
    struct Case {
        const char *name;
        Bytes wire;
        int entries;     // rows the reply keeps after the failure
        int instances;   // instances its first entry keeps
    } cases[] = {
        {"second instance cut", cat({word(1), word(0), cat({word(48), licenses})}), 0, 0},
        {"second entry cut", cat({word(2), word(0), elem(licenses), word(40), str("scratch")}), 1, 2},
        {"host name of 256", cat({word(1), word(0), elem(cat({str("r"), word(1), elem(instanceWire("1", {std::string(256, 'h').c_str()}))}))}), 0, 0},
        {"hosts beyond the bytes", cat({word(1), word(0), elem(cat({str("r"), word(1), elem(cat({str("1"), word(9000)}))}))}), 0, 0},
        {"instances beyond the bytes", cat({word(1), word(0), elem(cat({str("r"), word(5000)}))}), 0, 0},
        {"entries beyond the bytes", cat({word(5000), word(0), elem(scratch)}), 0, 0},
        {"negative entries", cat({word(0xFFFFFFFF), word(0)}), 0, 0},
        {"reserved missing", word(0), 0, 0},
    };
    for (const Case &c : cases) {
        resourceInfoReply r;
        memset(&r, 0xA5, sizeof r);
        EXPECT_FALSE(decodeWith(c.wire, [&](XDR *x) { return xdr_resourceInfoReply(x, &r, &hdr); })) << c.name;
        // The count tells how many entries are complete, which is what a caller may read and what
        // free mode has to release.
        EXPECT_EQ(r.numResources, c.entries) << c.name;
        if (c.entries) {
            EXPECT_EQ(r.resources[0].nInstances, c.instances) << c.name;
        }
        // Required after the failures that keep entries, harmless after the rest.
        EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_resourceInfoReply(x, &r, &hdr); }));
    }
}

TEST(SharedResInstance, ByItself)
{
    QMXHeader hdr = hdrOf(7);
    // A value of "-" and no hosts: the shortest instance.
    Bytes wire = instanceWire("-", {});
    sharedResInstance inst;
    memset(&inst, 0xA5, sizeof inst);
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_sharedResInstance(x, &inst, &hdr); }));
    EXPECT_STREQ(inst.value, "-");
    EXPECT_EQ(inst.nHosts, 0);
    // No hosts means a null array, not an empty one.
    EXPECT_EQ(inst.hostNames, nullptr);
    bool ok = false;
    EXPECT_EQ(wire, encodeWith(64, [&](XDR *x) { return xdr_sharedResInstance(x, &inst, &hdr); }, &ok));
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_sharedResInstance(x, &inst, &hdr); }));
    // The value is an allocation of its own; it is released and its pointer cleared.
    EXPECT_EQ(inst.value, nullptr);

    // A host name that fails takes the names before it along.
    Bytes cut = cat({str("4"), word(2), str("hosta"), word(300)});
    // The second host name claims 300 characters that are not there. The record is used again
    // after the release above, and the count of hosts must end at 0 even though the first name had
    // been read.
    EXPECT_FALSE(decodeWith(cut, [&](XDR *x) { return xdr_sharedResInstance(x, &inst, &hdr); }));
    EXPECT_EQ(inst.nHosts, 0);
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_sharedResInstance(x, &inst, &hdr); }));
    EXPECT_EQ(inst.hostNames, nullptr);

    // An entry by itself.
    sharedResEntry entry;
    // The outermost record has no length word when it is decoded by itself, but the instance
    // inside it keeps its own.
    Bytes entryWire = cat({str("licenses"), word(1), elem(instanceWire("4", {"hostb"}))});
    ASSERT_TRUE(decodeWith(entryWire, [&](XDR *x) { return xdr_sharedResEntry(x, &entry, &hdr); }));
    EXPECT_STREQ(entry.instances[0].hostNames[0], "hostb");
    EXPECT_EQ(entryWire, encodeWith(256, [&](XDR *x) { return xdr_sharedResEntry(x, &entry, &hdr); }, &ok));
    // Releases the nested instance with its host name along with the entry.
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_sharedResEntry(x, &entry, &hdr); }));
    EXPECT_EQ(entry.instances, nullptr);
}

}  // namespace
