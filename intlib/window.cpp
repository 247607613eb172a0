#include "intlib/window.h"

#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/syslog.h"

// A whole decimal number from 0 to 'max'; -1 for anything else (empty
// text, a sign, other characters, a value out of range).
static int wholeNumber(const char *text, int max)
{
    if (!text || !*text)
        return -1;
    int value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
        // Checked at every digit, so a long text cannot overflow.
        if (value > max)
            return -1;
    }
    return value;
}

int parseTimeSpec(char *text, float *hour, int *day)
{
    int minutes = 0;
    int hours;

    *day = 0;
    *hour = 0.0f;
    char *colon = strrchr(text, ':');
    if (colon) {
        *colon = '\0';
        minutes = wholeNumber(colon + 1, 59);
        if (minutes < 0)
            return -1;
        colon = strrchr(text, ':');
    }
    if (colon) {
        *colon = '\0';
        hours = wholeNumber(colon + 1, 23);
        if (hours < 0)
            return -1;
        // Weekdays run 1 to 7; 0 is Sunday too.
        int weekday = wholeNumber(text, 7);
        if (weekday < 0)
            return -1;
        *day = weekday == 0 ? 7 : weekday;
    } else {
        hours = wholeNumber(text, 23);
        if (hours < 0)
            return -1;
    }
    *hour = (float)hours + (float)minutes / 60.0f;
    return 0;
}

timeWindow *newWindow(void)
{
    auto *w = static_cast<timeWindow *>(malloc(sizeof(timeWindow)));
    if (!w) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "newWindow", "malloc");
        return nullptr;
    }
    w->next = nullptr;
    w->open = WINDOW_CLOSED;
    w->close = WINDOW_CLOSED;
    return w;
}

static bool isClosedDay(float open, float close)
{
    return open == WINDOW_CLOSED && close == WINDOW_CLOSED;
}

static bool isOpenDay(float open, float close)
{
    return open == WINDOW_OPEN_ALL && close == WINDOW_CLOSED;
}

static void setUnion(timeWindow *node, float open, float close)
{
    // A union that leaves no gap in the day is written as the marker.
    if (open <= close && open <= 0.0f && close >= 24.0f) {
        node->open = WINDOW_OPEN_ALL;
        node->close = WINDOW_CLOSED;
        return;
    }
    node->open = open;
    node->close = close;
}

int mergeWindow(timeWindow *node, float c, float d)
{
    float a = node->open;
    float b = node->close;

    if (isClosedDay(a, b)) {
        node->open = c;
        node->close = d;
        return 1;
    }
    if (isOpenDay(a, b) || isClosedDay(c, d))
        return 1;
    if (isOpenDay(c, d)) {
        node->open = WINDOW_OPEN_ALL;
        node->close = WINDOW_CLOSED;
        return 1;
    }

    bool nodeWraps = a > b;
    bool newWraps = c > d;

    if (nodeWraps && newWraps) {
        // Both hold midnight: the union is the earlier opening to the
        // later closing, or the whole day when those meet.
        float open = a < c ? a : c;
        float close = b > d ? b : d;
        if (open <= close)
            setUnion(node, WINDOW_OPEN_ALL, WINDOW_CLOSED);
        else
            setUnion(node, open, close);
        return 1;
    }

    if (nodeWraps || newWraps) {
        // w wraps: [wo, 24) and [0, wc); s = [so, sc) does not.
        float wo = nodeWraps ? a : c, wc = nodeWraps ? b : d;
        float so = nodeWraps ? c : a, sc = nodeWraps ? d : b;
        bool late = sc >= wo;    // s reaches the evening part
        bool early = so <= wc;   // s reaches the morning part
        if (!late && !early)
            return 0;
        float open = late && so < wo ? so : wo;
        float close = early && sc > wc ? sc : wc;
        if (open <= close)
            setUnion(node, WINDOW_OPEN_ALL, WINDOW_CLOSED);
        else
            setUnion(node, open, close);
        return 1;
    }

    // Neither wraps.
    if ((a > c ? a : c) <= (b < d ? b : d)) {
        setUnion(node, a < c ? a : c, b > d ? b : d);
        return 1;
    }
    // One runs to the end of the day and the other from its start: they
    // touch at midnight, and the union wraps.
    if (b >= 24.0f && c <= 0.0f) {
        setUnion(node, a, d);
        return 1;
    }
    if (d >= 24.0f && a <= 0.0f) {
        setUnion(node, c, b);
        return 1;
    }
    return 0;
}

void insertW(timeWindow **head, float open, float close)
{
    if (!*head) {
        timeWindow *w = newWindow();
        if (!w)
            return;
        w->open = open;
        w->close = close;
        *head = w;
        return;
    }

    int merged = 0;
    timeWindow *last = nullptr;
    for (timeWindow *w = *head; w; w = w->next) {
        merged |= mergeWindow(w, open, close);
        last = w;
    }
    if (!merged) {
        timeWindow *w = newWindow();
        if (!w)
            return;
        w->open = open;
        w->close = close;
        last->next = w;
        return;
    }

    // The new interval may have joined nodes that were apart: insert every
    // node's interval anew into an empty list, so joined ones become one.
    timeWindow *old = *head;
    *head = nullptr;
    while (old) {
        timeWindow *next = old->next;
        insertW(head, old->open, old->close);
        free(old);
        old = next;
    }
}

// Gives every day without intervals the closed marker.
static void closeEmptyDays(timeWindow **dayWindows)
{
    for (int day = 1; day <= 7; day++)
        if (!dayWindows[day])
            insertW(&dayWindows[day], WINDOW_CLOSED, WINDOW_CLOSED);
}

int addWindow(char *text, timeWindow **dayWindows, const char *name)
{
    float beginHour, endHour;
    int beginDay, endDay;

    char *dash = strchr(text, '-');
    if (!dash) {
        kz_syslog(LOG_ERR, "Bad time expression in %s", name);
        return -1;
    }
    *dash = '\0';
    if (parseTimeSpec(dash + 1, &endHour, &endDay) < 0 || parseTimeSpec(text, &beginHour, &beginDay) < 0) {
        kz_syslog(LOG_ERR, "Bad time expression in %s", name);
        return -1;
    }
    if ((beginDay == 0) != (endDay == 0)) {
        kz_syslog(LOG_ERR, "Ambiguous time in %s", name);
        return -1;
    }

    if (beginDay == 0) {
        if (beginHour == endHour)
            beginHour = endHour = WINDOW_CLOSED;
        for (int day = 1; day <= 7; day++)
            insertW(&dayWindows[day], beginHour, endHour);
        return 0;
    }

    if (beginDay == endDay) {
        insertW(&dayWindows[beginDay], beginHour, endHour);
        closeEmptyDays(dayWindows);
        return 0;
    }

    insertW(&dayWindows[beginDay], beginHour, WINDOW_CLOSED);
    for (int day = beginDay % 7 + 1; day != endDay; day = day % 7 + 1)
        insertW(&dayWindows[day], WINDOW_OPEN_ALL, WINDOW_CLOSED);
    insertW(&dayWindows[endDay], WINDOW_OPEN_ALL, endHour);
    closeEmptyDays(dayWindows);
    return 0;
}

void checkWindow(dayHour *now, int *active, time_t *nextEdge, timeWindow *window, time_t nowTime)
{
    double h = now->hour;
    double o = window->open;
    double c = window->close;
    double hoursAhead;

    if (o > c) {
        if (h >= o) {
            *active = 1;
            hoursAhead = 24.0 - h;
        } else if (h < c) {
            *active = 1;
            hoursAhead = c - h;
        } else {
            hoursAhead = o - h;
        }
    } else if (o <= h && h < c) {
        *active = 1;
        hoursAhead = c - h;
    } else if (h < o) {
        hoursAhead = o - h;
    } else {
        hoursAhead = 24.0 - h;
    }
    time_t edge = (time_t)((double)nowTime + hoursAhead * 3600.0);
    if (edge < *nextEdge)
        *nextEdge = edge;
}

void getDayHour(dayHour *result, time_t when)
{
    struct tm local;
    memset(&local, 0, sizeof local);
    localtime_r(&when, &local);
    // tm_wday counts from Sunday = 0; the lists count from Monday = 1.
    result->day = local.tm_wday == 0 ? 7 : local.tm_wday;
    result->hour = (float)local.tm_hour + (float)local.tm_min / 60.0f;
}
