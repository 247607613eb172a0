// Run windows: the texts, the merging of intervals, the test of one
// interval against the time, and the local host's window check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "intlib/misc.h"
#include "intlib/window.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/control.h"
#include "voq/internal.h"

using testutil::ScopedEnv;

namespace {

using Interval = std::pair<float, float>;

// One day's list as "(open,close)" texts, "" for an empty list.
std::string show(const timeWindow *w)
{
    // Default stream formatting drops trailing zeros, so 17.5 prints as "17.5" and 8 as "8"; the
    // expected texts in the tables depend on this.
    std::ostringstream out;
    for (; w; w = w->next)
        out << "(" << w->open << "," << w->close << ")";
    return out.str();
}

// Releases each node with free() and leaves the head null, so the same slot can be filled again.
// The successor is read before its node goes away.
void freeList(timeWindow **head)
{
    for (timeWindow *w = *head; w;) {
        timeWindow *next = w->next;
        free(w);
        w = next;
    }
    *head = nullptr;
}

// Owns the lists that addWindow() fills for one week. Slots 1 to 7 are Monday to Sunday. The
// destructor frees the nodes, so a Week must be passed by reference: a copy would free the same
// nodes twice.
struct Week {
    timeWindow *days[8] = {};
    ~Week()
    {
        for (auto &d : days)
            freeList(&d);
    }
    // Days 1 to 7, one list a line.
    std::string text() const
    {
        std::string out;
        for (int d = 1; d <= 7; d++)
            out += std::to_string(d) + ":" + show(days[d]) + "\n";
        return out;
    }
};

std::string everyDay(const std::string &list)
{
    // Must produce the same layout as Week::text(), since the two strings are compared whole.
    std::string out;
    for (int d = 1; d <= 7; d++)
        out += std::to_string(d) + ":" + list + "\n";
    return out;
}

// Only the days named get their list; the others are closed.
std::string closedBut(const std::vector<std::pair<int, std::string>> &days)
{
    std::string out;
    for (int d = 1; d <= 7; d++) {
        // The interval 25 to 25 marks a closed day: no hour of the day reaches 25. It differs from
        // an empty list, which means that no window was ever added.
        std::string list = "(25,25)";
        for (const auto &[day, l] : days)
            if (day == d)
                list = l;
        out += std::to_string(d) + ":" + list + "\n";
    }
    return out;
}

// Runs addWindow on a copy of each text and keeps what it logged.
struct Added {
    // Result of the last addWindow() call made, which is the refused one if there was a refusal.
    int rc = 0;
    std::string logged;
};

Added addAll(Week &week, const std::vector<std::string> &texts)
{
    Added result;
    kz_openlog("window_test", nullptr, 1, "LOG_DEBUG");
    // The same message again within minutes would only be counted.
    kzLogResetRepeat();
    ::testing::internal::CaptureStderr();
    for (const auto &t : texts) {
        // addWindow() takes a writable buffer, so the table's text is not handed over directly.
        std::string copy = t;
        result.rc = addWindow(copy.data(), week.days, "hostA");
        // Going on would let a later good text overwrite the failure code.
        if (result.rc < 0)
            break;
    }
    // Reached after a refusal too, because the loop is left by break and not by return. The
    // capture must end before another one can start.
    result.logged = ::testing::internal::GetCapturedStderr();
    return result;
}

}  // namespace

TEST(RunWindow, TimeSpecs)
{
    // Day 0 means that the text named no weekday, while Sunday comes back as 7 whether written 0
    // or 7. A weekday is recognised only with all three fields: "5:8:30" is day 5 at 8.5, but
    // "5:8" is eight minutes past five.
    struct Case {
        const char *text;
        int rc;
        float hour;
        int day;
    } cases[] = {
        {"8", 0, 8.0f, 0},
        {"0", 0, 0.0f, 0},
        {"8:30", 0, 8.5f, 0},
        {"5:8:30", 0, 8.5f, 5},
        {"5:8", 0, 5.0f + 8.0f / 60.0f, 0},    // hour and minutes, no weekday
        {"0:0:00", 0, 0.0f, 7},                // Sunday as 0
        {"7:23:59", 0, 23.0f + 59.0f / 60.0f, 7},
        {"1:00:00", 0, 0.0f, 1},
        {"24", -1, 0, 0},
        {"23:60", -1, 0, 0},
        {"8:", -1, 0, 0},
        {":30", -1, 0, 0},
        {"", -1, 0, 0},
        {"-1", -1, 0, 0},
        {"+8", -1, 0, 0},
        {"8.5", -1, 0, 0},
        {"8:3a", -1, 0, 0},
        {"8:1:00", -1, 0, 0},                  // weekday 8
        {":8:00", -1, 0, 0},
        {"1:2:3:4", -1, 0, 0},
        {"99999999999999999999", -1, 0, 0},
        {"1:99999999999999999999:00", -1, 0, 0},
    };
    for (const auto &c : cases) {
        std::string copy = c.text;
        // Neither -5 is a possible result, so an output left unwritten on success fails the
        // comparison below.
        float hour = -5;
        int day = -5;
        int rc = parseTimeSpec(copy.data(), &hour, &day);
        EXPECT_EQ(rc, c.rc) << c.text;
        // The outputs are compared only after a success; what they hold after a refusal is left
        // open.
        if (c.rc == 0 && rc == 0) {
            EXPECT_FLOAT_EQ(hour, c.hour) << c.text;
            EXPECT_EQ(day, c.day) << c.text;
        }
    }
}

TEST(RunWindow, TextsIntoDayLists)
{
    // A window without weekdays stays one interval even across midnight, as in (22,6). One that
    // runs from one weekday to another is cut at midnight, with 25 for open to the end of the day
    // and -1 for open from its start. So "5:18:00-1:8:00" gives Friday (18,25), Saturday and
    // Sunday (-1,25) and Monday (-1,8).
    struct Case {
        std::vector<std::string> texts;
        std::string week;
    } cases[] = {
        {{"8:00-17:30"}, everyDay("(8,17.5)")},
        {{"22:00-6:00"}, everyDay("(22,6)")},
        {{"8-8"}, everyDay("(25,25)")},
        {{"8:00-8:00"}, everyDay("(25,25)")},
        {{"3:9:00-3:17:00"}, closedBut({{3, "(9,17)"}})},
        {{"3:17:00-3:9:00"}, closedBut({{3, "(17,9)"}})},
        {{"6:0:00-0:0:00"}, closedBut({{6, "(0,25)"}, {7, "(-1,0)"}})},
        {{"5:18:00-1:8:00"}, closedBut({{5, "(18,25)"}, {6, "(-1,25)"}, {7, "(-1,25)"}, {1, "(-1,8)"}})},
        {{"0:20:00-1:6:30"}, closedBut({{7, "(20,25)"}, {1, "(-1,6.5)"}})},
        // Windows add up; overlapping ones merge.
        {{"8:00-12:00", "12:00-18:00"}, everyDay("(8,18)")},
        {{"8-10", "14-16"}, everyDay("(8,10)(14,16)")},
        {{"1:8:00-1:10:00", "1:14:00-1:16:00"}, closedBut({{1, "(8,10)(14,16)"}})},
        // A later weekday window opens a day an earlier one closed, and
        // leaves days with hours of their own alone.
        {{"1:8:00-1:10:00", "2:9:00-2:11:00"}, closedBut({{1, "(8,10)"}, {2, "(9,11)"}})},
        {{"8-12", "1:13:00-1:14:00"},
         "1:(8,12)(13,14)\n2:(8,12)\n3:(8,12)\n4:(8,12)\n5:(8,12)\n6:(8,12)\n7:(8,12)\n"},
    };
    for (const auto &c : cases) {
        // A new Week for each row, because windows add up and would otherwise mix with those of
        // the row before.
        Week week;
        Added a = addAll(week, c.texts);
        EXPECT_EQ(a.rc, 0) << c.texts[0] << a.logged;
        EXPECT_EQ(week.text(), c.week) << c.texts[0];
    }
}

TEST(RunWindow, BadTextsAreRefusedWithTheirMessage)
{
    // A text is ambiguous when just one of its two ends names a weekday. The other rows fail
    // because an end is missing, surplus or not a valid time.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"1:8:00-17:00", "Ambiguous time in hostA"},
        {"8:00-1:17:00", "Ambiguous time in hostA"},
        {"8:00", "Bad time expression in hostA"},
        {"25:00-26:00", "Bad time expression in hostA"},
        {"8:60-9", "Bad time expression in hostA"},
        {"8-", "Bad time expression in hostA"},
        {"-8", "Bad time expression in hostA"},
        {"8-9-10", "Bad time expression in hostA"},
        {"", "Bad time expression in hostA"},
        {"8:00-9:00:00:00", "Bad time expression in hostA"},
    };
    for (const auto &c : cases) {
        Week week;
        Added a = addAll(week, {c.text});
        EXPECT_EQ(a.rc, -1) << c.text;
        // A substring search, so anything the logger puts around the message does not matter.
        EXPECT_NE(a.logged.find(c.message), std::string::npos) << c.text << ": " << a.logged;
        EXPECT_EQ(week.text(), everyDay("")) << c.text;   // nothing was added
    }
}

TEST(RunWindow, InsertingMergesIntoOneList)
{
    // Intervals that overlap or only touch become one, and a new one can join several nodes: 11-19
    // on top of 8-12, 14-16 and 18-20 leaves the single 8-20. With 2-10 and 20-4 merged to
    // (20,10), adding 10-20 closes the circle and gives the full day (-1,25). The closed mark
    // yields to real hours in either order.
    struct Case {
        std::vector<Interval> inserts;
        std::string list;
    } cases[] = {
        {{{8, 12}, {12, 18}}, "(8,18)"},
        {{{8, 12}, {14, 16}}, "(8,12)(14,16)"},
        {{{8, 12}, {14, 16}, {11, 15}}, "(8,16)"},
        {{{8, 12}, {14, 16}, {18, 20}, {11, 19}}, "(8,20)"},
        {{{8, 12}, {14, 16}, {18, 20}, {15, 18}}, "(8,12)(14,20)"},
        {{{9, 10}, {8, 12}}, "(8,12)"},
        {{{2, 10}, {20, 4}}, "(20,10)"},
        {{{2, 10}, {20, 4}, {10, 20}}, "(-1,25)"},
        {{{22, 2}, {23, 3}}, "(22,3)"},
        {{{22, 2}, {1, 23}}, "(-1,25)"},
        {{{22, 2}, {4, 6}}, "(22,2)(4,6)"},
        {{{22, 2}, {2, 6}}, "(22,6)"},
        {{{22, 2}, {18, 22}}, "(18,2)"},
        {{{18, 25}, {-1, 6}}, "(18,6)"},   // they meet at midnight
        {{{18, 25}, {0, 6}}, "(18,6)"},
        {{{0, 12}, {12, 25}}, "(-1,25)"},
        {{{25, 25}, {8, 12}}, "(8,12)"},
        {{{-1, 25}, {8, 12}}, "(-1,25)"},
        {{{8, 12}, {25, 25}}, "(8,12)"},
        {{{8, 12}, {-1, 25}}, "(-1,25)"},
        {{{0, 25}}, "(0,25)"},
    };
    for (const auto &c : cases) {
        // insertW() gets the address of the head, since the first insert has to turn this null
        // into a node.
        timeWindow *head = nullptr;
        std::string trail;
        // The trail collects the inserts made so far, so that a failure message shows the whole
        // sequence.
        for (const auto &[o, cl] : c.inserts) {
            insertW(&head, o, cl);
            trail += "(" + std::to_string(o) + "," + std::to_string(cl) + ")";
        }
        EXPECT_EQ(show(head), c.list) << trail;
        freeList(&head);
    }
}

TEST(RunWindow, MergeTellsDisjointIntervals)
{
    // The return value tells whether the offered interval was absorbed; at 0 the node must be
    // unchanged. Sharing one end is enough to merge, as 8-12 and 12-14 do, and 3-21 with 21-3
    // share both ends and so cover the whole day.
    struct Case {
        Interval node, offered;
        int merged;
        Interval result;
    } cases[] = {
        {{8, 12}, {13, 14}, 0, {8, 12}},
        {{8, 12}, {12, 14}, 1, {8, 14}},
        {{8, 12}, {6, 8}, 1, {6, 12}},
        {{22, 2}, {3, 21}, 0, {22, 2}},
        {{3, 21}, {22, 2}, 0, {3, 21}},
        {{3, 21}, {21, 3}, 1, {-1, 25}},
        {{25, 25}, {3, 4}, 1, {3, 4}},
        {{3, 4}, {25, 25}, 1, {3, 4}},
    };
    for (const auto &c : cases) {
        // The node lives on the stack with no successor, so nothing has to be freed here.
        timeWindow node = {nullptr, c.node.first, c.node.second};
        EXPECT_EQ(mergeWindow(&node, c.offered.first, c.offered.second), c.merged)
            << c.node.first << "-" << c.node.second << " + " << c.offered.first << "-" << c.offered.second;
        EXPECT_FLOAT_EQ(node.open, c.result.first);
        EXPECT_FLOAT_EQ(node.close, c.result.second);
    }
}

TEST(RunWindow, CheckOneInterval)
{
    const time_t now = 1000000;
    // The edge is when the state has to be looked at again, given as hours from now. The opening
    // hour counts as inside and the closing hour as outside. At 18 the window 8-17.5 next opens
    // tomorrow, but midnight is only 24 - 18 = 6 hours away and comes first. Inside 22-6 at 23 the
    // edge is midnight as well, one hour on.
    struct Case {
        Interval window;
        float hour;
        int active;
        double edgeHours;
    } cases[] = {
        {{8, 17.5f}, 12, 1, 5.5},
        {{8, 17.5f}, 18, 0, 6},     // the coming midnight
        {{8, 17.5f}, 7, 0, 1},
        {{8, 17.5f}, 17.5f, 0, 6.5},
        {{8, 17.5f}, 8, 1, 9.5},
        {{22, 6}, 23, 1, 1},
        {{22, 6}, 3, 1, 3},
        {{22, 6}, 12, 0, 10},
        {{25, 25}, 12, 0, 13},      // closed day: 01:00 next day
        {{-1, 25}, 12, 1, 13},
        {{9, 10}, 9.25f, 1, 0.75},
    };
    for (const auto &c : cases) {
        timeWindow w = {nullptr, c.window.first, c.window.second};
        dayHour dh = {2, c.hour};
        int active = 0;
        // Starts 100 hours ahead, beyond every expected edge, because checkWindow() only ever
        // brings the edge nearer and would leave an early start value alone.
        time_t edge = now + 100 * 3600;
        checkWindow(&dh, &active, &edge, &w, now);
        EXPECT_EQ(active, c.active) << c.window.first << "-" << c.window.second << " at " << c.hour;
        EXPECT_EQ(edge, now + (time_t)(c.edgeHours * 3600)) << c.window.first << "-" << c.window.second << " at "
                                                            << c.hour;
    }

    // The edge only moves closer, and a set flag stays set.
    timeWindow w = {nullptr, 8, 17.5f};
    // Hour 18 is outside the window and six hours from midnight, so a fresh call would give 0 and
    // a later edge. Keeping both values lets several intervals of one day be checked in turn with
    // the same pair of results.
    dayHour dh = {2, 18};
    int active = 1;
    time_t edge = now + 60;
    checkWindow(&dh, &active, &edge, &w, now);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(edge, now + 60);
}

TEST(RunWindow, DayAndHourInLocalTime)
{
    // 2024-01-01 00:00:00 UTC was a Monday.
    const time_t monday = 1704067200;
    // The sign in a POSIX TZ text is reversed: "VQT-2" is two hours ahead of UTC. Sunday 23:00 UTC
    // is then Monday 01:00, day 1 and hour 1, while "VQT5" turns Monday 01:00 UTC into Sunday
    // 20:00, day 7.
    struct Case {
        const char *tz;
        time_t when;
        int day;
        float hour;
    } cases[] = {
        {"UTC", monday, 1, 0},
        {"UTC", monday + 14 * 3600 + 45 * 60 + 59, 1, 14.75f},   // seconds ignored
        {"UTC", monday + 6 * 86400 + 23 * 3600, 7, 23},
        {"UTC", monday + 5 * 86400 + 3600 + 30 * 60, 6, 1.5f},
        {"VQT-2", monday + 6 * 86400 + 23 * 3600, 1, 1},         // east of UTC: Monday already
        {"VQT5", monday + 3600, 7, 20},                           // west: still Sunday
    };
    for (const auto &c : cases) {
        ScopedEnv tz("TZ", c.tz);
        // The C library may keep using the previous zone until it is told to read TZ again.
        tzset();
        dayHour dh = {0, -1};
        getDayHour(&dh, c.when);
        EXPECT_EQ(dh.day, c.day) << c.tz << " " << c.when;
        EXPECT_FLOAT_EQ(dh.hour, c.hour) << c.tz << " " << c.when;
    }
    // The last ScopedEnv has gone out of scope, so the library has to pick up TZ as it stands now.
    tzset();
}

namespace {

// The local host with a clock the test sets, in UTC.
struct HostWindowTest : ::testing::Test {
    // Static because the hook in kzSys is a plain function pointer and cannot carry the fixture
    // object. The value outlasts a test, so each test sets it before its first check.
    static time_t fakeNow;
    static time_t fakeTime(time_t *out)
    {
        // Follows time(), where the caller may pass null and use only the return value.
        if (out)
            *out = fakeNow;
        return fakeNow;
    }

    hostNode host{};
    // Backing store for host.status, which SetUp() points here. The lock flag that the tests read
    // is a bit in element 0.
    int status[4] = {};
    // Constructed before SetUp() runs, so the tzset() there already sees UTC and the hours in the
    // tables match the local time the check works with.
    ScopedEnv tz{"TZ", "UTC"};

    void SetUp() override
    {
        kzintResetState();
        tzset();
        kzSys.time = fakeTime;
        host.status = status;
        // checkHostWd() takes no argument and finds its host through this global. TearDown()
        // clears it again because the host dies with the fixture.
        myHostPtr = &host;
    }
    void TearDown() override
    {
        myHostPtr = nullptr;
        // The fixture owns the nodes that addWindow() hung into the host's lists.
        for (auto &d : host.dayWindows)
            freeList(&d);
        kzintResetState();
    }
    void windows(const char *text)
    {
        std::string copy = text;
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_EQ(addWindow(copy.data(), host.dayWindows, "hostA"), 0) << text;
    }
    bool locked() const { return status[0] & HOST_STAT_LOCKW; }
};
time_t HostWindowTest::fakeNow = 0;

// Tuesday 2024-01-02 at hh:mm UTC.
time_t tuesdayAt(int hh, int mm)
{
    // Hours past 23 simply run on, so tuesdayAt(24, 0) is Wednesday 00:00.
    return 1704067200 + 86400 + hh * 3600 + mm * 60;
}

}  // namespace

TEST_F(HostWindowTest, ClosesAtTheFirstCheckAfterItsEnd)
{
    windows("8:00-17:00");
    fakeNow = tuesdayAt(9, 0);
    // An edge equal to the present time makes the check due at once; with a later one
    // checkHostWd() would do nothing.
    host.windowEdge = fakeNow;
    // Starting locked shows that the check also removes the flag inside a window, and does not
    // merely leave it unset.
    status[0] = HOST_STAT_LOCKW;

    checkHostWd();
    EXPECT_FALSE(locked());
    EXPECT_EQ(host.windowEdge, tuesdayAt(17, 0));

    // The periodic step checks once a minute: nothing changes before the
    // edge, and the first check at or after it closes the host.
    int checksWhileOpen = 0;
    // The clock still advances after the check that locks the host, hence the 60 seconds taken off
    // below. The checks at 16:58 and 16:59 find it open, and the one at 17:00 locks it.
    for (fakeNow = tuesdayAt(16, 58); !locked(); fakeNow += 60) {
        checkHostWd();
        if (!locked())
            checksWhileOpen++;
    }
    EXPECT_EQ(fakeNow - 60, tuesdayAt(17, 0));
    EXPECT_EQ(checksWhileOpen, 2);
    // Closed until the window opens on Wednesday.
    EXPECT_EQ(host.windowEdge, tuesdayAt(24, 0));
}

TEST_F(HostWindowTest, OutsideAndInsideAndNoWindow)
{
    // On the closed Tuesday at 9:00, checkWindow() by itself would place the edge at hour 25,
    // which is 01:00 on Wednesday. The host check is expected to stop at midnight, so the new
    // day's list is used from its start.
    struct Case {
        const char *text;   // null: the host has no windows
        time_t now;
        time_t edgeBefore;
        bool locked;
        time_t edgeAfter;
    } cases[] = {
        {"8:00-17:00", tuesdayAt(18, 30), tuesdayAt(18, 30), true, tuesdayAt(24, 0)},
        {"8:00-17:00", tuesdayAt(6, 0), tuesdayAt(6, 0), true, tuesdayAt(8, 0)},
        {"22:00-6:00", tuesdayAt(23, 0), tuesdayAt(23, 0), false, tuesdayAt(24, 0)},
        {"22:00-6:00", tuesdayAt(3, 0), tuesdayAt(3, 0), false, tuesdayAt(6, 0)},
        // Only Monday is open: Tuesday is closed all day.
        {"1:8:00-1:17:00", tuesdayAt(9, 0), tuesdayAt(9, 0), true, tuesdayAt(24, 0)},
        // An edge still ahead: nothing is done.
        {"8:00-17:00", tuesdayAt(18, 0), tuesdayAt(18, 1), false, tuesdayAt(18, 1)},
        // No windows (edge 0): never evaluated.
        {nullptr, tuesdayAt(18, 0), 0, false, 0},
    };
    for (const auto &c : cases) {
        // addWindow() merges into what is already there, so the hours of the row before would
        // otherwise widen this one.
        for (auto &d : host.dayWindows)
            freeList(&d);
        if (c.text)
            windows(c.text);
        // Cleared so that an unlocked result in the rows where nothing is evaluated means the flag
        // was left alone. At 18:00 with the edge at 18:01 the host stays unlocked although its
        // window has ended.
        status[0] = 0;
        fakeNow = c.now;
        host.windowEdge = c.edgeBefore;
        checkHostWd();
        EXPECT_EQ(locked(), c.locked) << (c.text ? c.text : "none");
        EXPECT_EQ(host.windowEdge, c.edgeAfter) << (c.text ? c.text : "none");
    }
}
