// Configuration section syntax shared by the section readers.
#include "lib/confmisc.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/words.h"

// Parses the sections of line-based configuration text, which run from a Begin line to an End
// line. After the Begin line is found, a vertical section passes its header through keyMatch,
// which records the column of each key, and then each row through mapValues, which relies on those
// columns. A horizontal section is read whole by readHvaluesFrom, one KEY = value line at a time.
// Both forms leave heap copies in a caller's keylist, an array ended by an entry with a null key.
// The stream functions wrap the versions that take a line source. Separately, putInLists builds a
// list of users without duplicates.
static const char *orEmpty(const char *text)
{
    return text ? text : "";
}

static const char *skipBlanks(const char *p)
{
    // The cast matters because isspace is undefined for a negative char, which a byte above 127
    // can be.
    while (*p && isspace((unsigned char)*p))
        ++p;
    return p;
}

// getNextWord_ that tells the end of the words from a word too long for
// its buffer, which it refuses and leaves under the cursor.
static char *nextWord(char **cursor, bool *tooLong)
{
    char *word = getNextWord_(cursor);
    *tooLong = !word && *cursor && **cursor;
    return word;
}

static bool isEndWord(const char *word)
{
    return word && strcasecmp(word, "end") == 0;
}

// Values are set to null as well as freed, so the list can be filled again or freed twice, and a
// later test for a missing value sees the entry as empty.
static void freeValues(keylist *list)
{
    for (keylist *k = list; k && k->key; ++k) {
        free(k->value);
        k->value = nullptr;
    }
}

static void clearPositions(keylist *list)
{
    for (keylist *k = list; k && k->key; ++k)
        k->position = -1;
}

// A stored copy of a value, "-" standing for the empty text.
static char *copyValue(const char *value)
{
    return strdup(strcmp(value, "-") == 0 ? "" : value);
}

static char *nextStreamLine(void *from, int *lineCounter)
{
    return getNextLineC_(static_cast<FILE *>(from), lineCounter, 1);
}

// The source only borrows the stream: nothing here closes it, and it must stay open as long as the
// source is in use.
confLineSource streamLineSource(FILE *fp)
{
    return {nextStreamLine, fp};
}

// The fifth value, refusedLine, is 0, so on a stream a refused line makes readHvalues return 0
// just as a complete section does. The log line is what tells the two apart.
const sectionFlavour kzStreamSections = {
    "readHvalues", 5402, 5403, 5404, 5405, 0, "doSkipSection", 5407, 5408,
};

char *getBeginLineFrom(const confLineSource &source, int *lineCounter)
{
    char *line;
    while ((line = source.nextLine(source.from, lineCounter)) != nullptr) {
        char *cursor = line;
        bool tooLong;
        char *word = nextWord(&cursor, &tooLong);
        // The returned text points into the source's line buffer, just past the word and its
        // blanks. "Begin Host" gives "Host", and a bare "Begin" gives an empty text, not null.
        if (word && strcasecmp(word, "begin") == 0)
            return const_cast<char *>(skipBlanks(cursor));
    }
    return nullptr;
}

char *getBeginLine(FILE *fp, int *lineCounter)
{
    return getBeginLineFrom(streamLineSource(fp), lineCounter);
}

int isSectionEnd(const char *line, const char *fileName, int *lineCounter, const char *sectionName)
{
    if (!line)
        return 0;
    char *cursor = const_cast<char *>(line);
    bool tooLong;
    if (!isEndWord(nextWord(&cursor, &tooLong)))
        return 0;

    int lineNum = lineCounter ? *lineCounter : 0;
    char *name = nextWord(&cursor, &tooLong);
    // Three endings are told apart here: no word after End, a word too long to read, and a word
    // that differs from the section name. In the second case name is null and the cursor still
    // stands on the word, so the message prints the cursor.
    if (!name && !tooLong) {
        kz_syslog(LOG_ERR,
                  I18N(KZ_NL_SETN_LIB, 5400, "%s(%d): section %s ended without section name, ignored"),
                  orEmpty(fileName), lineNum, orEmpty(sectionName));
    } else if (tooLong || strcasecmp(name, orEmpty(sectionName)) != 0) {
        kz_syslog(LOG_ERR,
                  I18N(KZ_NL_SETN_LIB, 5401, "%s(%d): section %s ended with wrong section name %s,ignored"),
                  orEmpty(fileName), lineNum, orEmpty(sectionName), name ? name : cursor);
    }
    return 1;
}

// Columns are numbered from 0 in header order. With the keys HOSTNAME, MODEL and TYPE, the header
// "TYPE HOSTNAME" gives TYPE 0, HOSTNAME 1 and MODEL -1; that is accepted with exact 0 and refused
// with exact 1.
int keyMatch(keylist *list, const char *headerLine, int exact)
{
    if (!list || !headerLine)
        return 0;
    // Positions left by an earlier header must go first, since a position other than -1 is taken
    // below as a key named twice.
    clearPositions(list);

    char *cursor = const_cast<char *>(headerLine);
    int column = 0;
    bool tooLong;
    char *word;
    while ((word = nextWord(&cursor, &tooLong)) != nullptr) {
        keylist *k = list;
        while (k->key && strcasecmp(k->key, word) != 0)
            ++k;
        // Either the search ran to the null key, so the word is unknown, or the key already has a
        // column. Both refuse the whole header.
        if (!k->key || k->position != -1) {
            clearPositions(list);
            return 0;
        }
        k->position = column++;
    }
    // A word too long to read is no key either; stopping there would
    // accept the header without its remaining columns.
    bool ok = !tooLong;
    for (keylist *k = list; ok && exact && k->key; ++k)
        ok = k->position != -1;
    if (!ok) {
        clearPositions(list);
        return 0;
    }
    return 1;
}

char *getNextValue(char **cursor)
{
    return getNextValueQ_(cursor, '(', ')');
}

int mapValues(keylist *list, const char *row)
{
    if (!list || !row)
        return -1;
    // The previous row's values are released here, so one list serves row after row. A pointer
    // taken from the list is dead after the next call unless the caller has removed it from the
    // entry.
    freeValues(list);

    // keyMatch hands out columns without gaps, so the number of placed keys is also the number of
    // values a row must hold.
    int positioned = 0;
    for (keylist *k = list; k->key; ++k)
        if (k->position >= 0)
            ++positioned;

    char *cursor = const_cast<char *>(row);
    int column = 0;
    for (;;) {
        char *value = getNextValue(&cursor);
        if (!value) {
            // kzerrno 0 is the end of the row; an unclosed group, a word
            // too long or no memory make the row unreadable.
            if (kzerrno != KZE_NO_ERR)
                break;
            // The end of the row is a success only when every column got a value. With three
            // columns and a row of two values, column is 2 and positioned is 3, so both stored
            // values are freed and -1 is returned.
            if (column == positioned)
                return 0;
            break;
        }
        keylist *k = list;
        while (k->key && k->position != column)
            ++k;
        if (!k->key)
            break;   // a value more than the header has columns
        k->value = copyValue(value);
        if (!k->value) {
            kzerrno = KZE_NO_MEMORY;
            break;
        }
        ++column;
    }
    freeValues(list);
    return -1;
}

// putValue's work: 0, -1 for an unknown key, -2 when memory runs out.
static int storeValue(keylist *list, const char *key, const char *value)
{
    if (!list || !key || !value)
        return -1;
    keylist *k = list;
    while (k->key && strcasecmp(k->key, key) != 0)
        ++k;
    if (!k->key)
        return -1;
    // The copy is made before the old value is freed, so a failed allocation leaves the entry as
    // it was.
    char *copy = copyValue(value);
    if (!copy) {
        kzerrno = KZE_NO_MEMORY;
        return -2;
    }
    free(k->value);
    k->value = copy;
    return 0;
}

int putValue(keylist *list, const char *key, const char *value)
{
    return storeValue(list, key, value) == 0 ? 0 : -1;
}

// One KEY = value line: 0 when stored, 1 when the line is refused (and
// logged), -1 when memory runs out.
static int readHline(const sectionFlavour &flavour, keylist *list, const char *line, const char *fileName,
                     int lineNum, const char *sectionName)
{
    const char *fname = flavour.hvaluesName;
    // The line is the reader's buffer; the key and the value are cut in
    // a copy of it.
    char *text = strdup(line);
    if (!text) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 2, I18N_FUNC_FAIL_M), fname, "malloc");
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }

    char *key = const_cast<char *>(skipBlanks(text));
    char *keyEnd = key;
    while (*keyEnd && !isspace((unsigned char)*keyEnd) && *keyEnd != '=')
        ++keyEnd;
    // The sign is looked for before the key is cut. In "KEY=5" the key ends at the sign itself,
    // and the null written there would hide it. Only the first sign counts, so "KEY = a=b" has the
    // value "a=b".
    char *equal = strchr(key, '=');
    char *value = equal ? const_cast<char *>(skipBlanks(equal + 1)) : nullptr;
    *keyEnd = '\0';

    int result = 1;
    if (!equal) {
        kz_syslog(LOG_ERR,
                  I18N(KZ_NL_SETN_LIB, flavour.missingEqualMsg,
                       "%s: %s(%d): missing '=' after keyword %s, section %s ignoring the line"),
                  fname, fileName, lineNum, key, sectionName);
    } else if (!*value) {
        kz_syslog(LOG_ERR,
                  I18N(KZ_NL_SETN_LIB, flavour.nullValueMsg,
                       "%s: %s(%d): null value after keyword %s, section %s ignoring the line"),
                  fname, fileName, lineNum, key, sectionName);
    } else {
        // The outer parentheses are dropped by cutting at the last closing one, so "(a (b) c)" is
        // stored as "a (b) c". The test for an empty value has already passed, so "()" stores the
        // empty text.
        if (*value == '(') {
            ++value;
            char *close = strrchr(value, ')');
            if (close)
                *close = '\0';
        }
        // storeValue is called rather than putValue because it separates an unknown key (-1),
        // which only refuses the line, from lack of memory (-2), which fails the section.
        int stored = storeValue(list, key, value);
        if (stored == 0) {
            result = 0;
        } else if (stored == -2) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 2, I18N_FUNC_FAIL_M), fname, "malloc");
            result = -1;
        } else {
            kz_syslog(LOG_ERR,
                      I18N(KZ_NL_SETN_LIB, flavour.badKeywordMsg,
                           "%s: %s(%d): bad keyword %s in section %s, ignoring the line"),
                      fname, fileName, lineNum, key, sectionName);
        }
    }
    free(text);
    return result;
}

int readHvaluesFrom(const sectionFlavour &flavour, keylist *list, const char *line,
                    const confLineSource &source, const char *fileName, int *lineCounter, int exact,
                    const char *sectionName)
{
    const char *fname = flavour.hvaluesName;
    if (!list || !line) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    int ownCount = 0;
    // A caller without a counter gets a local one, so that the source and the messages below can
    // use lineCounter unchecked.
    if (!lineCounter)
        lineCounter = &ownCount;
    const char *file = orEmpty(fileName);
    const char *section = orEmpty(sectionName);

    for (;;) {
        int done = readHline(flavour, list, line, file, *lineCounter, section);
        if (done == 1)
            return flavour.refusedLine;   // the rest of the section is the caller's to pass over
        if (done < 0)
            return -1;

        // The source may reuse its buffer here; nothing is lost, as readHline stored copies.
        line = source.nextLine(source.from, lineCounter);
        if (!line) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), fname, file,
                      *lineCounter, section);
            return -1;
        }
        if (!isSectionEnd(line, file, lineCounter, section))
            continue;
        // Without exact, keys that were not given simply keep the value they came in with, so the
        // caller must test for null.
        if (!exact)
            return 0;
        bool missing = false;
        for (keylist *k = list; k->key; ++k) {
            // Values are not cleared when reading starts, so one left from an earlier use counts
            // as given. The loop goes on after a missing key so that each one is logged.
            if (k->value)
                continue;
            kz_syslog(LOG_ERR,
                      I18N(KZ_NL_SETN_LIB, flavour.missingKeyMsg,
                           "%s: %s(%d): required keyword %s is missing in section %s, ignoring the section"),
                      fname, file, *lineCounter, k->key, section);
            missing = true;
        }
        if (missing) {
            freeValues(list);
            return -1;
        }
        return 0;
    }
}

int readHvalues(keylist *list, const char *line, FILE *fp, const char *fileName, int *lineCounter,
                int exact, const char *sectionName)
{
    return readHvaluesFrom(kzStreamSections, list, line, streamLineSource(fp), fileName, lineCounter, exact,
                           sectionName);
}

// Begin lines met on the way are passed over like other text, and the first End line stops the
// skipping whatever name it carries. Reading then resumes on the line after it.
void doSkipSectionFrom(const sectionFlavour &flavour, const confLineSource &source, int *lineCounter,
                       const char *fileName, const char *sectionName)
{
    int ownCount = 0;
    if (!lineCounter)
        lineCounter = &ownCount;
    const char *file = orEmpty(fileName);
    const char *section = orEmpty(sectionName);

    char *line;
    while ((line = source.nextLine(source.from, lineCounter)) != nullptr) {
        char *cursor = line;
        bool tooLong;
        if (!isEndWord(nextWord(&cursor, &tooLong)))
            continue;
        char *name = nextWord(&cursor, &tooLong);
        if (!name && !tooLong) {
            kz_syslog(LOG_ERR,
                      I18N(KZ_NL_SETN_LIB, flavour.skipNoNameMsg,
                           "%s(%d): Section ended without section name, ignored"),
                      file, *lineCounter);
        } else if (tooLong || strcasecmp(name, section) != 0) {
            kz_syslog(LOG_ERR,
                      I18N(KZ_NL_SETN_LIB, flavour.skipWrongNameMsg,
                           "%s(%d): Section %s ended with wrong section name: %s, ignored"),
                      file, *lineCounter, section, name ? name : cursor);
        }
        return;
    }
    // Reached only when the source ran out before an End line.
    kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 33, I18N_PREMATURE_EOF), flavour.skipName, file,
              *lineCounter, section);
}

void doSkipSection(FILE *fp, int *lineCounter, const char *fileName, const char *sectionName)
{
    doSkipSectionFrom(kzStreamSections, streamLineSource(fp), lineCounter, fileName, sectionName);
}

// Releases the arrays and the names of the list, each once.
static void releaseList(adminList *list, int *capacity)
{
    // The names array can still be null when the first growth failed on an earlier array.
    if (list->names) {
        for (int i = 0; i < list->count; ++i)
            free(list->names[i]);
    }
    free(list->names);
    free(list->uids);
    free(list->gids);
    list->names = nullptr;
    list->uids = nullptr;
    list->gids = nullptr;
    list->count = 0;
    *capacity = 0;
}

// Grows the three arrays to newCapacity entries.  Each array that grew is
// stored at once, so that a later failure leaves the list holding only
// live pointers for releaseList.
static bool growList(adminList *list, int *capacity, int newCapacity)
{
    size_t n = static_cast<size_t>(newCapacity);
    // The result goes to a local first: a failed realloc returns null but leaves the old block
    // allocated, and overwriting the pointer would leak it.
    int *uids = static_cast<int *>(realloc(list->uids, n * sizeof(int)));
    if (!uids)
        return false;
    list->uids = uids;
    int *gids = static_cast<int *>(realloc(list->gids, n * sizeof(int)));
    if (!gids)
        return false;
    list->gids = gids;
    char **names = static_cast<char **>(realloc(list->names, n * sizeof(char *)));
    if (!names)
        return false;
    list->names = names;
    *capacity = newCapacity;
    return true;
}

// The message comes first because %m prints errno, which later calls could change. The result is
// -1 in each case, so callers can return it directly.
static int putInListsFail(adminList *list, int *capacity, const char *what)
{
    kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 2, I18N_FUNC_FAIL_M), "putInLists", what);
    releaseList(list, capacity);
    kzerrno = KZE_NO_MEMORY;
    return -1;
}

int putInLists(const char *name, adminList *list, int *capacity, const char *forWhat)
{
    static const char fname[] = "putInLists";
    if (!list || !capacity) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }

    // A null or empty name is not looked up and is reported as invalid. From here on the
    // database's pw_name, not the given spelling, is compared and stored.
    struct passwd *pw = (name && *name) ? kzUserDb.getpwnam(name) : nullptr;
    if (!pw || !pw->pw_name) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_LIB, 5410, "%s: <%s> is not a valid user name; ignored"), fname,
                  orEmpty(name));
        return 0;
    }
    if (isInlist(list->names, pw->pw_name, list->count)) {
        kz_syslog(LOG_WARNING, I18N(KZ_NL_SETN_LIB, 5411, "%s: Duplicate user name <%s> %s; ignored"), fname,
                  name, orEmpty(forWhat));
        return 0;
    }

    // The list keeps a free entry after every append; this makes room
    // for a list handed over empty or without its arrays.
    if (list->count >= *capacity || !list->uids || !list->gids || !list->names) {
        // With count and capacity both 0 this asks for 1 entry; a capacity of 10 with null arrays
        // asks for 10.
        int newCapacity = *capacity > list->count ? *capacity : list->count + 1;
        if (!growList(list, capacity, newCapacity))
            return putInListsFail(list, capacity, "realloc");
    }

    // The copy is made before any entry is written, and count grows last, so count never covers an
    // unfinished entry.
    char *copy = strdup(pw->pw_name);
    if (!copy)
        return putInListsFail(list, capacity, "malloc");
    list->uids[list->count] = static_cast<int>(pw->pw_uid);
    list->gids[list->count] = static_cast<int>(pw->pw_gid);
    list->names[list->count] = copy;
    ++list->count;

    if (list->count >= *capacity) {
        // The bound keeps the doubling from overflowing int. No allocation has failed in that
        // case, so errno is set by hand for the %m message. Starting from capacity 1, the arrays
        // grow to 2, then 4, then 8.
        if (*capacity > INT_MAX / 2 || !growList(list, capacity, *capacity * 2)) {
            errno = ENOMEM;
            return putInListsFail(list, capacity, "realloc");
        }
    }
    return 0;
}

// The comparison respects case, unlike that of keys and section names, and null entries are
// stepped over.
int isInlist(char **names, const char *name, int count)
{
    if (!names || !name)
        return 0;
    for (int i = 0; i < count; ++i)
        if (names[i] && strcmp(names[i], name) == 0)
            return 1;
    return 0;
}
