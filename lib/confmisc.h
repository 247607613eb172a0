// Configuration section syntax shared by the readers of qmx.shared and the
// cluster files: finding and ending sections, header lines, rows, KEY =
// value sections, and the administrator list of the Manager sections.
#ifndef KZ_LIB_CONFMISC_H
#define KZ_LIB_CONFMISC_H

#include <cstdio>

// keylist, which client programs fill too, is declared there.
#include "lib/kz.h"

// Users of a Manager-type section.  The capacity of the three arrays is
// kept by the caller and passed to putInLists.
struct adminList {
    int *uids;
    int *gids;
    char **names;     // owned copies
    int count;
};

// Where the section operations read their lines: nextLine gives the next
// logical line of 'from' that is not blank, comments and escapes active,
// counting physical lines in *lineCounter; null at the end.  The source
// is a stream (streamLineSource) or the selected lines of a conditional
// file (lib/wconf.h).
struct confLineSource {
    char *(*nextLine)(void *from, int *lineCounter);
    void *from;
};
confLineSource streamLineSource(FILE *fp);

// What tells one family of section operations from another: the function
// names and message numbers of their log lines, and what readHvalues
// returns for a refused line.
struct sectionFlavour {
    const char *hvaluesName;
    int missingEqualMsg;    // missing '=' after keyword
    int nullValueMsg;       // null value after keyword
    int badKeywordMsg;      // bad keyword in section
    int missingKeyMsg;      // required keyword is missing
    int refusedLine;        // result of readHvalues for a refused line
    const char *skipName;
    int skipNoNameMsg;      // section ended without section name
    int skipWrongNameMsg;   // section ended with wrong section name
};
// The operations on a stream: getBeginLine, readHvalues, doSkipSection.
extern const sectionFlavour kzStreamSections;

// The section operations on any line source; the stream functions below
// and the conditional reader's are these with their source and flavour.
char *getBeginLineFrom(const confLineSource &source, int *lineCounter);
int readHvaluesFrom(const sectionFlavour &flavour, keylist *list, const char *line,
                    const confLineSource &source, const char *fileName, int *lineCounter, int exact,
                    const char *sectionName);
void doSkipSectionFrom(const sectionFlavour &flavour, const confLineSource &source, int *lineCounter,
                       const char *fileName, const char *sectionName);

// The rest of the next line whose first word is "Begin" (any case), from
// the section name on; null at end of file.  Valid until the next line is
// read.  Other lines are passed over silently.
char *getBeginLine(FILE *fp, int *lineCounter);
// 1 when the line's first word is "End" (any case), else 0.  An end line
// without a name or with another section's name is logged and still ends
// the section.
int isSectionEnd(const char *line, const char *fileName, int *lineCounter, const char *sectionName);
// 1 when every word of the header is a key of the list, none twice, and
// (exact 1) every key is named; the named keys get their column, the
// others -1.  0 otherwise, every position -1.
int keyMatch(keylist *list, const char *headerLine, int exact);
// The next value of a row: a word, or a "(...)" group joined by single
// blanks; null when none is left (kzerrno 0) or on bad input.
char *getNextValue(char **cursor);
// Stores one copy of each value of the row in the entry at its column,
// "-" as the empty text; 0, or -1 with every value of the list freed when
// the row holds a value too few or too many.
int mapValues(keylist *list, const char *row);
// Reads the KEY = value lines of a horizontal section from 'line' (the
// first line after Begin) up to the end line.  0, also when a bad line
// stops the reading; -1 at end of file or, with exact 1, when a key got
// no value (then every value of the list is freed).
int readHvalues(keylist *list, const char *line, FILE *fp, const char *fileName, int *lineCounter,
                int exact, const char *sectionName);
// Replaces the value of the key (any case) by a copy, "-" as the empty
// text; 0, or -1 when the key is not in the list (or memory runs out,
// kzerrno 23, the old value kept).
int putValue(keylist *list, const char *key, const char *value);
// Reads up to and including the section's end line.
void doSkipSection(FILE *fp, int *lineCounter, const char *fileName, const char *sectionName);
// Appends a user of the user database (kzUserDb, lib/osal.h) to the list; unknown and duplicate
// users are logged and ignored (0).  -1 with kzerrno 23 when memory runs
// out: the whole list is then released (arrays null, count and capacity 0).
int putInLists(const char *name, adminList *list, int *capacity, const char *forWhat);
// 1 when the name equals one of the first 'count' names, else 0.
int isInlist(char **names, const char *name, int count);

#endif
