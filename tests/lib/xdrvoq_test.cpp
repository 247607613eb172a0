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
#define FREED(p) __asan_address_is_poisoned(p)
#endif

using testutil::Bytes;
using testutil::decodeWith;
using testutil::encodeWith;

namespace {

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes word(uint32_t w)
{
    return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

Bytes fl(float f)
{
    uint32_t w;
    memcpy(&w, &f, 4);
    return word(w);
}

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
    return cat({word(uint32_t(row.size() + 4)), row});
}

QMXHeader hdrOf(int version)
{
    QMXHeader h;
    memset(&h, 0, sizeof h);
    h.version = uint8_t(version);
    return h;
}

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
    Bytes expected = cat({word(1), word(0x41), str(" "), word(2), str("mem>10"), word(2), str("hosta"), str("hostb")});
    EXPECT_EQ(expected, wire);

    decisionReq back;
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
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_decisionReq(x, &back, &hdr); }));
    EXPECT_EQ(back.hostNames, nullptr);
}

TEST(DecisionReq, DecodeLimits)
{
    QMXHeader hdr = hdrOf(7);
    Bytes head = cat({word(0), word(0), str("LINUX"), word(1), str("")});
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
            EXPECT_EQ(req.hostNames[req.numHostNames], nullptr) << c.name;
        } else {
            EXPECT_EQ(req.hostNames, nullptr) << c.name;
        }
        freeWith([&](XDR *x) { return xdr_decisionReq(x, &req, &hdr); });
    }
}

// ---------------------------------------------------------------- placement

TEST(PlaceReply, RowsAreElementsInOneAllocation)
{
    QMXHeader hdr = hdrOf(7);
    Bytes wire = cat({word(2), elem(cat({str("hosta"), word(3)})), elem(cat({str("hostb"), word(1)}))});
    placeReply first;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_placeReply(x, &first, &hdr); }));
    ASSERT_EQ(first.numHosts, 2);
    EXPECT_STREQ(first.placeInfo[0].hostName, "hosta");
    EXPECT_EQ(first.placeInfo[0].numPlaced, 3);
    EXPECT_STREQ(first.placeInfo[1].hostName, "hostb");
    EXPECT_EQ(first.placeInfo[1].numPlaced, 1);

    // Encoding gives the same bytes back.
    bool ok = false;
    Bytes again = encodeWith(256, [&](XDR *x) { return xdr_placeReply(x, &first, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wire, again);

    // A decode of another type leaves it alone; the next of this type
    // replaces it.
    jobXfer xfer;
    Bytes xferWire = cat({word(1), str("mem>1"), elem(cat({str("hostc"), word(2)}))});
    ASSERT_TRUE(decodeWith(xferWire, [&](XDR *x) { return xdr_jobXfer(x, &xfer, &hdr); }));
    EXPECT_STREQ(first.placeInfo[1].hostName, "hostb");
    placeHostEntry *old = first.placeInfo;
    placeReply second;
    ASSERT_TRUE(decodeWith(cat({word(1), elem(cat({str("hostd"), word(9)}))}),
                           [&](XDR *x) { return xdr_placeReply(x, &second, &hdr); }));
    EXPECT_STREQ(second.placeInfo[0].hostName, "hostd");
#ifdef FREED
    EXPECT_TRUE(FREED(old));
    EXPECT_FALSE(FREED(xfer.placeInfo));
#else
    (void)old;
#endif
    EXPECT_STREQ(xfer.placeInfo[0].hostName, "hostc");
    EXPECT_STREQ(xfer.resReq, "mem>1");

    // A failed decode leaves no rows behind.
    placeReply broken;
    EXPECT_FALSE(decodeWith(cat({word(2), elem(cat({str("hoste"), word(1)}))}),
                            [&](XDR *x) { return xdr_placeReply(x, &broken, &hdr); }));
    EXPECT_EQ(broken.placeInfo, nullptr);
#ifdef FREED
    EXPECT_TRUE(FREED(second.placeInfo));
#endif
}

TEST(PlaceReply, ElementBoundsAndUnknownTail)
{
    QMXHeader hdr = hdrOf(7);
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
    EXPECT_EQ(cat({word(2), str("rusage[mem=10]"), elem(cat({str("hosta"), word(2)})), elem(cat({str("hostb"), word(1)}))}),
              wire);
    jobXfer back;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_jobXfer(x, &back, &hdr); }));
    EXPECT_STREQ(back.resReq, "rusage[mem=10]");
    EXPECT_STREQ(back.placeInfo[1].hostName, "hostb");
    EXPECT_TRUE(freeWith([&](XDR *x) { return xdr_jobXfer(x, &back, &hdr); }));
    EXPECT_EQ(back.placeInfo, nullptr);
}

// ---------------------------------------------------------------- load

Bytes loadReplyWire(bool withFlags)
{
    // Two indices: two status words per row, two values.
    Bytes row = cat({str("hosta"), word(HOST_STAT_BUSY), word(0x2), fl(0.5f), fl(UNSET_LOAD)});
    Bytes out = cat({word(1), word(2), str("r15s"), str("mem"), elem(row)});
    if (withFlags)
        out = cat({out, word(LR_FLAG_SHARED_RESOURCE)});
    return out;
}

TEST(LoadReply, FlagsFromVersionFiveOn)
{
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
        EXPECT_EQ(end, wire.size());
        EXPECT_EQ(reply.flags, c.flags);
        ASSERT_EQ(reply.numIndices, 2);
        EXPECT_STREQ(reply.indexNames[0], "r15s");
        EXPECT_STREQ(reply.indexNames[1], "mem");
        EXPECT_EQ(reply.indexNames[2], nullptr);
        EXPECT_STREQ(reply.loadMatrix[0].hostName, "hosta");
        EXPECT_EQ(reply.loadMatrix[0].status[0], HOST_STAT_BUSY);
        EXPECT_EQ(reply.loadMatrix[0].status[1], 0x2);
        EXPECT_EQ(reply.loadMatrix[0].load[0], 0.5f);
        EXPECT_EQ(reply.loadMatrix[0].load[1], UNSET_LOAD);
    }

    // The flags word is always written, whatever the version.
    QMXHeader old = hdrOf(4);
    loadReply reply;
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
    char *firstName = first.indexNames[0];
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
        EXPECT_EQ(reply.indexNames, nullptr) << c.name;
    }
}

// ---------------------------------------------------------------- host information

struct HInfo {
    shortHInfo info;
    char windows[KZ_WINDOWS_LEN];
    float thresholds[2] = {3.5f, -UNSET_LOAD};
    int bits[4] = {0x5, 0, 0, 0};

    HInfo(const char *name, int type, int model, const char *win)
    {
        memset(&info, 0, sizeof info);
        strcpy(info.hostName, name);
        info.hostType = type;
        info.hostModel = model;
        info.maxCpus = 4;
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
    Bytes out = cat({str("hosta"), word(codes), word((70000u & 0xffff) << 16 | 4), word(0x11)});
    if (windows)
        out = cat({out, str(windows)});
    out = cat({out, fl(3.5f), fl(-UNSET_LOAD), word(HI_FLAG_SERVER), word(10), word(2), word(2048), word(300)});
    if (tail)
        out = cat({out, word(1), word(0x5), word(0)});
    return out;
}

TEST(ShortHInfo, CodesWindowsAndTailByVersion)
{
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
        int numIndices = 2;
        bool ok = false;
        Bytes wire = encodeWith(1024, [&](XDR *x) { return xdr_shortHInfo(x, &h.info, &hdr, &numIndices); }, &ok);
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(c.wire, wire) << c.name;

        HInfo back("", 0, 0, "junk");
        back.info.nRInt = 4;   // capacity of the bit area
        ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_shortHInfo(x, &back.info, &hdr, &numIndices); }))
            << c.name;
        EXPECT_STREQ(back.info.hostName, "hosta");
        EXPECT_STREQ(back.info.windows, c.windows) << c.name;
        EXPECT_EQ(back.info.maxMem, 70000 & 0xffff);
        EXPECT_EQ(back.info.maxCpus, 4);
        EXPECT_EQ(back.info.busyThreshold[1], -UNSET_LOAD);
        EXPECT_EQ(back.info.maxTmp, 300);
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
    return cat({word(2), word(1), word(2), str("linux"), str("osrel"), str("LINUX"), str("PC"), str("FAST"),
                fl(1.0f), fl(2.5f)});
}

TEST(ShortKzInfo, NamesInSlotsAndLimits)
{
    QMXHeader hdr = hdrOf(7);
    shortKzInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_TRUE(decodeWith(shortKzWire(), [&](XDR *x) { return xdr_shortKzInfo(x, &info, &hdr); }));
    ASSERT_EQ(info.nRes, 2);
    EXPECT_STREQ(info.resName[1], "osrel");
    EXPECT_STREQ(info.hostTypes[0], "LINUX");
    EXPECT_EQ(info.hostTypes[1], nullptr);
    EXPECT_STREQ(info.hostModels[1], "FAST");
    EXPECT_EQ(info.cpuFactor[1], 2.5f);
    EXPECT_EQ(info.stringResBitMaps, nullptr);
    bool ok = false;
    Bytes wire = encodeWith(512, [&](XDR *x) { return xdr_shortKzInfo(x, &info, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(shortKzWire(), wire);

    struct Case {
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
    memset(&info, 0, sizeof info);
    // The second model name is cut off: the names read so far stay
    // readable until the next decode.
    Bytes cut = cat({word(1), word(1), word(2), str("linux"), str("LINUX"), str("PC"), word(20)});
    EXPECT_FALSE(decodeWith(cut, [&](XDR *x) { return xdr_shortKzInfo(x, &info, &hdr); }));
    ASSERT_NE(info.resName, nullptr);
    EXPECT_STREQ(info.resName[0], "linux");
    EXPECT_STREQ(info.hostModels[0], "PC");
    EXPECT_STREQ(info.hostModels[1], "");
    char *kept = info.resName[0];
#ifdef FREED
    EXPECT_FALSE(FREED(kept));
#endif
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
    Bytes row = hinfoRow(1u << 16 | 0, nullptr, true);
    struct Case {
        int version;
        bool trailer;
        int maxMem;
    } cases[] = {{7, true, 70000}, {6, false, 70000 & 0xffff}};
    for (const Case &c : cases) {
        QMXHeader hdr = hdrOf(c.version);
        Bytes wire = cat({word(1), word(2), shortKzWire(), elem(row)});
        if (c.trailer)
            wire = cat({wire, word(70000)});
        hostInfoReply reply;
        memset(&reply, 0, sizeof reply);
        unsigned int end = 0;
        ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_hostInfoReply(x, &reply, &hdr); }, &end))
            << c.version;
        EXPECT_EQ(end, wire.size());
        ASSERT_EQ(reply.numHosts, 1);
        EXPECT_EQ(reply.hostMatrix[0].maxMem, c.maxMem) << c.version;
        EXPECT_STREQ(reply.hostMatrix[0].windows, "-");
        EXPECT_EQ(reply.hostMatrix[0].resBitMaps[0], 0x5);
        EXPECT_STREQ(reply.shortInfo.hostModels[1], "FAST");
    }

    // Encoding writes the trailer always.
    QMXHeader hdr = hdrOf(7);
    HInfo h("hosta", 1, 0, "-");
    hostInfoReply reply;
    memset(&reply, 0, sizeof reply);
    ASSERT_TRUE(decodeWith(shortKzWire(), [&](XDR *x) { return xdr_shortKzInfo(x, &reply.shortInfo, &hdr); }));
    reply.numHosts = 1;
    reply.numIndices = 2;
    reply.hostMatrix = &h.info;
    bool ok = false;
    Bytes wire = encodeWith(2048, [&](XDR *x) { return xdr_hostInfoReply(x, &reply, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cat({word(1), word(2), shortKzWire(), elem(row), word(70000)}), wire);
}

TEST(HostInfoReply, SharedResourceRowSetsTheClientFlag)
{
    QMXHeader hdr = hdrOf(7);
    Bytes row = cat({str("h"), word(0), word(0), word(0), word(HI_FLAG_SHARED_RESOURCE), word(0), word(0),
                     word(0), word(0), word(0), word(0)});
    Bytes wire = cat({word(1), word(0), cat({word(0), word(0), word(0)}), elem(row), word(1)});
    sharedResConfigured_ = 0;
    hostInfoReply reply;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_hostInfoReply(x, &reply, &hdr); }));
    EXPECT_EQ(sharedResConfigured_, 1);
    EXPECT_EQ(reply.hostMatrix[0].maxMem, 1);
}

TEST(HostInfoReply, BoundsAndFailures)
{
    QMXHeader hdr = hdrOf(7);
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
        EXPECT_EQ(reply.hostMatrix, nullptr) << c.name;
    }
}

// ---------------------------------------------------------------- configuration table

Bytes resourceRow(const char *name, int valueType, int orderType, int flags, int interval)
{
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
    kzInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_kzInfo(x, &info, &hdr); }));
    ASSERT_EQ(info.nRes, 2);
    EXPECT_STREQ(info.resTable[0].name, "r15s");
    EXPECT_STREQ(info.resTable[0].description, "about r15s");
    EXPECT_EQ(info.resTable[0].interval, 15);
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
    Bytes back = encodeWith(1024, [&](XDR *x) { return xdr_kzInfo(x, &info, &hdr); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cat({word(2), elem(resourceRow("r15s", 1, 0, 7, 15)), elem(resourceRow("linux", 0, 2, 4, 0)),
                   word(2), str("LINUX"), str("SOLARIS"), word(1), str("PC"), word(1), word(12), fl(1.5f)}),
              back);

    struct Case {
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
        EXPECT_EQ(bad.resTable, nullptr) << c.name;
    }
}

// ---------------------------------------------------------------- small records

TEST(SmallRecords, LockMasterAndDebug)
{
    QMXHeader hdr = hdrOf(7);
    voqLock lock = {1001, 1, 600};
    bool ok = false;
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
    EXPECT_EQ(cat({str("hosta"), word(4), {10, 1, 2, 3}, word(2), {0x12, 0x34, 0, 0}}), wire);
    masterInfo back;
    ASSERT_TRUE(decodeWith(wire, [&](XDR *x) { return xdr_masterInfo(x, &back, &hdr); }));
    EXPECT_EQ(back.addr, master.addr);
    EXPECT_EQ(back.portno, master.portno);

    debugReq req;
    memset(&req, 0, sizeof req);
    Bytes debugWire = cat({word(DEBUG_OP_LOG), word(3), word(0x4), word(DEBUG_OPT_REOPEN), str("hosta"), str("voq.log")});
    ASSERT_TRUE(decodeWith(debugWire, [&](XDR *x) { return xdr_debugReq(x, &req, &hdr); }));
    EXPECT_EQ(req.opCode, DEBUG_OP_LOG);
    EXPECT_EQ(req.level, 3);
    EXPECT_EQ(req.logClass, 4);
    EXPECT_EQ(req.options, DEBUG_OPT_REOPEN);
    EXPECT_STREQ(req.hostName, "hosta");
    EXPECT_STREQ(req.logFileName, "voq.log");
    char *buffer = req.hostName;
    EXPECT_EQ(debugWire, encodeWith(512, [&](XDR *x) { return xdr_debugReq(x, &req, &hdr); }, &ok));
    debugReq again;
    Bytes againWire = cat({word(0), word(0), word(0), word(0), str("hostb"), str("")});
    ASSERT_TRUE(decodeWith(againWire, [&](XDR *x) { return xdr_debugReq(x, &again, &hdr); }));
    // One buffer, reused: the first record now names the second host.
    EXPECT_EQ(again.hostName, buffer);
    EXPECT_STREQ(req.hostName, "hostb");
    EXPECT_EQ(againWire, encodeWith(512, [&](XDR *x) { return xdr_debugReq(x, &again, &hdr); }, &ok));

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

}  // namespace
