// Run windows: the weekly times at which a host accepts work, as
// per-weekday lists of hour intervals in local time.
#ifndef KZ_INTLIB_WINDOW_H
#define KZ_INTLIB_WINDOW_H

#include <ctime>

// Markers of a whole day: closed (WINDOW_CLOSED, WINDOW_CLOSED) and open
// (WINDOW_OPEN_ALL, WINDOW_CLOSED).
#define WINDOW_CLOSED 25.0f
#define WINDOW_OPEN_ALL (-1.0f)

// One interval of a weekday, hours 0 to 24 with minutes as fractions.
// open <= close is [open, close); open > close wraps past midnight and
// stands for [open, 24) and [0, close) of the same day.
struct timeWindow {
    timeWindow *next;
    float open;
    float close;
};

// A weekday (1 Monday ... 7 Sunday) and the local hour with minutes as a
// fraction.
struct dayHour {
    int day;
    float hour;
};

// Parses one window text "begin-end", each end H, H:M or D:H:M (D 0 to 7,
// 0 and 7 Sunday), into the eight list heads of 'dayWindows' (slot 0
// unused).  The text is cut apart.  0, or -1 after logging "Bad time
// expression in %s" or "Ambiguous time in %s" with 'name'.
int addWindow(char *text, timeWindow **dayWindows, const char *name);

// Merges the interval (open, close) into one day's list: intervals that
// overlap or touch end up in one node.  Nothing happens when no node can
// be allocated.
void insertW(timeWindow **head, float open, float close);

// 1 when (open, close) was merged into 'node' (the node then holds the
// union), 0 when the two are disjoint.
int mergeWindow(timeWindow *node, float open, float close);

// Tests 'window' at 'now' (given also as weekday and hour): sets *active
// to 1 when now lies inside it (never clears it), and lowers *nextEdge to
// the time of the interval's next edge when that comes sooner.
void checkWindow(dayHour *now, int *active, time_t *nextEdge, timeWindow *window, time_t nowTime);

// Weekday and hour of 'when' in local time (seconds ignored).
void getDayHour(dayHour *result, time_t when);

// One end of a window text: *hour (minutes as a fraction) and *day (0 when
// the text names no weekday).  The text is cut at its ":".  0, or -1 for a
// part that is not a whole number in its range.
int parseTimeSpec(char *text, float *hour, int *day);

// A new node (next null, closed all day), or null after logging.
timeWindow *newWindow(void);

#endif
