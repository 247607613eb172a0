// The readers of qmx.shared and of the cluster file, shared by the daemon
// and by client programs.  What differs between the two (the records the
// rows go into, which checks apply, their messages, the error mark, the
// daemon's load-index table, plug-in and model table) is a policy record
// handed to every reader: the daemon fills one in voq/, the library's own
// is here, behind kz_readshared and kz_readcluster (lib/kz.h).
#ifndef KZ_LIB_CONF_H
#define KZ_LIB_CONF_H

#include <cstdio>

#include "lib/kz.h"

#include "lib/confmisc.h"   // adminList

// Resource names of the Resource section stay below this length; NewIndex
// names below MAXKZNAMELEN.
#define MAX_RESOURCE_NAME 39
// The characters no resource, index, host type or model name may hold.
#define ILLEGAL_NAME_CHARS ".!-=+*/[]@:&|{}'`\""
// The library's resource table: a fixed number of rows, never grown.
#define KZ_RES_TABLE_ROWS 1000

// The texts of one vertical section of the shared file.
// Copies a text into a fixed field of 'size' bytes, cut to fit and always
// ended; a null text gives an empty field.
void copyText(char *into, size_t size, const char *from);

struct sectionTexts {
    const char *reader;         // the name that begins every message
    const char *section;        // for the end line and the skip
    const char *firstEof;       // EOF right after Begin: the section word
    const char *horizontal;     // with the reader, file and line (and horizontalWord)
    const char *horizontalWord; // null: the horizontal text takes no section word
    const char *badHeader;
    const char *rowsEof;        // EOF among the rows: the section word
    const char *badRow;
};

// What one reading of the shared file does with what it finds.
struct sharedPolicy {
    kzInfo *info;               // the table the rows go into
    int *tableRows;             // rows allocated in info->resTable
    // Makes room for one more row (the daemon doubles its table); null:
    // the table is fixed and a row past it is refused with a log line.
    int (*growTable)(const char *fileName, int lineNum);
    const sectionTexts *types, *models, *resources, *clusters;
    const char *indexReader;    // the NewIndex reader's name
    const char *setIndexName;

    // Which checks apply.
    int digitCheck;             // names may not begin with a digit
    int eofInRowsCounts;        // a section cut off among its rows counts as read
    int builtinOverride;        // a built-in load index may be declared again
    int anyTypeDynamic;         // an interval makes any resource dynamic, not only a numeric one
    int redefineUserIndex;      // NewIndex may redefine a user-defined index
    int logModelRefusal;        // the HostModel reader logs a model addHostModel refused
    int horizontalIndex;        // NewIndex may be written KEY = value
    int logResourceHeader;      // a bad Resource header is logged once more, as written

    // The error mark of the checking mode; null: none is kept.
    void (*markError)(void);
    // The type and model tables (1 taken, 0 refused and logged).
    int (*addType)(const char *name);
    int (*addModel)(const char *name, float factor);
    // Called at the start of every HostModel section; null: nothing.
    void (*startModels)(void);
    // A model taken: the daemon's CPU-factor table.  0, or -1 (logged)
    // when the section must end.  Null: nothing.
    int (*enterModel)(const char *name, float factor, const char *reader);
    // A Cluster row: 1 taken, 0 refused (logged by the hook or with the
    // reader's "Ignoring cluster" line when 'logRefusal' is set).
    int (*addCluster)(const char *name, char *servers, int hasServersColumn);
    int logClusterRefusal;
    // A Resource row of TYPE "!", whose name is set in row nRes: 0 the
    // row is defined (nRes grows), -1 it is dropped.  Null: the row gets
    // RESOURCE_TYPE_EXTERNAL and its other columns are read.
    int (*externalResource)(const char *name);
    // Names the requirement language could not call: 1 refused (logged).
    // 'valueType' -1 when not known yet.  Null: none refused.
    int (*refuseName)(const char *reader, const char *fileName, int line, const char *name, int valueType);
    int (*refuseIndexName)(const char *reader, const char *fileName, int line, const char *name);
    // A new user-defined load index: 0, or -1 (logged) when the section
    // must end.  'logForm' chooses the failure message (USER_INDEX_LOG_*).
    // Null: only the counts grow.
    int (*userIndex)(const char *name, int increasing, const char *reader, int logForm);
    // A built-in index redefined by NewIndex, and any NewIndex row read.
    void (*indexRedefined)(int row, int increasing);
    void (*indexDefined)(void);
};

enum {
    USER_INDEX_LOG_SIZE,    // "%s: %s(%d) failed, %m." with "malloc" and the size
    USER_INDEX_LOG_PLAIN,   // "%s: %s() failed." with "malloc"
    USER_INDEX_LOG_ERRNO,   // "%s: %s() failed, %m." with "malloc"
};

// The section readers of the shared file: 1 when the section counts as
// read, else 0.
int readTypeSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName);
int readModelSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName);
int readResourceSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName);
int readClusterSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName);
int readIndexSection(const sharedPolicy &p, FILE *fp, int *lineNum, const char *fileName);
int readIndexRow(const sharedPolicy &p, keylist *keys, const char *fileName, int lineNum);

// Which sections of one reading of the shared file counted as read.
struct sharedSections {
    bool types, models, resources, clusters;
    bool indices;               // no NewIndex section failed
};
// Dispatches the sections of an open shared file, from Begin line to
// Begin line; 'reader' names the dispatcher in its messages ('hostReader'
// in the one for a Host section).
sharedSections readSharedSections(const sharedPolicy &p, FILE *fp, const char *fileName, const char *reader,
                                  const char *hostReader);

// Row helpers of the resource table 'info'.
void initResItem(resourceItem *row);
int getResValueType(const char *word);
int resNameIn(const kzInfo &info, const char *name);
// The built-in rows: 'fill' writes them into a table of at least
// NBUILTINRES rows, with their catalogue descriptions, and sets nRes and
// numIndx.
#define NBUILTINRES 23
void fillBuiltInRows(kzInfo *info);
// Name and description of built-in row i (i < NBUILTINRES).
const char *builtInResName(int i);
// The integer value of a text's leading digits, kept within int.
int leadingInt(const char *text);

// The library's shared-file records (lib/kz.h) and its policy.
extern kzInfo kzinfo;
extern const sharedPolicy kzSharedPolicy;
// Releases the records of kz_readshared and kz_readcluster and forgets
// the administrator merge state (tests, kzResetLibState).
void kzResetConfReaders(void);
// The library's Cluster-section reader (do_Clusters).
int do_Clusters(FILE *fp, const char *fileName, int *lineNum);

// The Host section, read row by row into a hostRow that a hook takes.
struct hostRow {
    char hostName[KZ_HOSTNAME_LEN];
    char hostModel[MAXKZNAMELEN];
    char hostType[MAXKZNAMELEN];
    int isServer;
    int nDisks;
    int numIndx;
    float *busyThreshold;       // numIndx
    int nRes;
    char **resList;             // null-terminated
    int rexPri;
    const char *windows;        // the RUNWINDOW text, or null
};

struct hostPolicy {
    const char *reader;                 // "dohosts()" or "do_Hosts"
    const kzInfo *info;                 // names the index keys and their order
    // The index keys: the daemon names them by the table's first numIndx
    // rows, the library by its dynamic rows (at most numIndx).
    int keysFromDynamicRows;
    const char *horizontal;             // with reader, file and line (and "host" when horizontalWord)
    int horizontalWord;
    const char *conflictRS;             // both R and SERVER in the header
    int dropRepeatedResource;           // a resource word given twice is logged and dropped
    int absentDisks;                    // nDisks without an ND column
    const char *allocName;              // names a failed allocation for a row
    void (*markError)(void);
    // Takes a row ('ok' 0: memory ran out while it was read).  0, or -1
    // when the rest of the section is to be skipped.  The full texts of
    // HOSTNAME, MODEL and TYPE are given beside the row's fixed fields.
    int (*takeRow)(hostRow *row, int ok, const char *name, const char *model, const char *type,
                   const char *fileName, int *lineNum);
};

// One instance of a LOCATION text: its value, its host words, the text
// from its start to its "]", and whether its at sign was missing.
struct locationInstance {
    const char *value;
    const char *words;
    const char *text;
    int badlyFormed;
};
// Walks the instances of a LOCATION text, logging the syntax faults with
// 'reader', the file and the line.  The value of an instance is the run
// up to its at sign (valueIsWord 0), or only the letters and digits there
// (valueIsWord 1: anything else leaves the instance badly formed).  The
// bracket count is checked first.  'take' returns 0 to go on, 1 to stop
// reading with success.  0 after the last instance; -1 when the text
// fails as a whole (unbalanced brackets, only blanks, an unclosed
// instance).
int scanLocation(const char *reader, const char *resName, const char *location, const char *fileName,
                 int lineNum, int valueIsWord, int (*take)(const locationInstance &instance, void *arg), void *arg);

// The ResourceMap section: rows of RESOURCENAME and LOCATION.
struct mapPolicy {
    const char *reader;             // "doresourcemap()" or "doResourceMap"
    const char *horizontal;         // with reader, file, line (and "resource" when horizontalWord)
    int horizontalWord;
    const kzInfo *info;             // the names a row may map
    int refuseBuiltinIndex;         // a built-in load index cannot be shared
    void (*markError)(void);
    // LOCATION "!": 0 taken, -1 refused (logged by the reader).  Null:
    // "!" goes to addMap like any other text.
    int (*external)(const char *name, int row);
    // Any other LOCATION: 0, or -1 (logged by the reader).
    int (*addMap)(const char *name, const char *location, const char *fileName, int lineNum, int row);
};
// 0, or -1 when the section cannot be read at all.
int readMapSection(const mapPolicy &p, FILE *fp, const char *fileName, int *lineNum);

// The administrators of ClusterManager and ClusterAdmins sections: where
// the merged list goes and how the names are read.
struct adminState {
    int calls;                      // merges asked for in the process
    char previous[MAXKZNAMELEN];    // the section of the last merge
    adminList *result;              // the last reading of a names text
    int capacity;
};
struct adminPolicy {
    const char *managerName;        // "domanager()" or "do_Manager"
    const char *clusAdminsName;     // "getClusAdmins()" or "getClusAdmins"
    const char *getAdminsName;
    const char *setAdminsName;
    int endAtOnceFails;             // an End line right after Begin or the header fails the section
    int limitSections;              // a third merge, or one section twice in a row, is refused
    int clearAfterMerge;            // after an ordered merge the next section starts its own order
    int groups;                     // names that are no users are looked up as groups
    int *count;                     // the merged list
    int **ids;
    int **gids;                     // null: no group ids kept
    char ***names;
    adminState *state;
};
// A Manager-type section from the line after Begin: 0 read, -1 failed.
int readManagerSection(const adminPolicy &p, FILE *fp, const char *fileName, int *lineNum, const char *section);
// One names text merged into the list: 0, or -1 (logged).
int mergeClusAdmins(const adminPolicy &p, char *names, const char *fileName, int *lineNum, const char *section);
// The users a names text stands for (the state's result, replaced by the
// next call).
adminList *readAdmins(const adminPolicy &p, char *names, const char *fileName, int *lineNum, const char *section);
// Mode 1 keeps the current names first, mode 2 puts the new ones first,
// mode 3 takes the new ones only.  0, or -1 with the list unchanged.
int mergeAdmins(const adminPolicy &p, const adminList *list, int mode);
// Releases the state's result and forgets the merges.
void resetAdminState(adminState *state);

// The search of a cluster file for the local host: only the HOSTNAME
// column of its Host sections is read.
struct localHostPolicy {
    const char *reader;             // "setMyClusterName()" or "getmyclustername"
    const kzInfo *info;             // names the index keys of the Host key list
    int keysFromDynamicRows;
    const char *unnamed;            // a Begin line without a word
    const char *eofSection;         // the section word of the end-of-file message
    const char *horizontal;         // with reader, file, line (and "host" when horizontalWord)
    int horizontalWord;
    const char *noHostName;
    const char *badRow;             // values that do not match the header
    int badRowEndsSection;          // the rest of that section is passed over
    void (*markError)(void);
};
// The line of the first row of 'fp' whose host's official name is
// 'local' (ignoring case), or 0 when there is none.  Problems are logged
// (and marked) only when 'report' is set.
int findLocalHost(const localHostPolicy &p, FILE *fp, const char *fileName, const char *local, bool report);

// 0, or -1 when the section failed.
int readHostSection(const hostPolicy &p, FILE *fp, const char *fileName, int *lineNum);

#endif
