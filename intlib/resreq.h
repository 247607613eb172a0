// Resource-requirement parser and the translation of its select section
// into an interpreter command.
#ifndef KZ_INTLIB_RESREQ_H
#define KZ_INTLIB_RESREQ_H

struct kzInfo;

// Options of parseResReq; the first five, with RESREQ_SPAN, also name the
// bits of resVal.sections.
#define RESREQ_SELECT            0x1
#define RESREQ_ORDER             0x2
#define RESREQ_RUSAGE            0x4
#define RESREQ_FILTER            0x8
#define RESREQ_LOCAL_TYPE        0x10
#define RESREQ_NO_DEFAULT_RUSAGE 0x20
#define RESREQ_SPAN              0x40

// Results of parseResReq and the select translation.
#define RESREQ_OK          0
#define RESREQ_ERR_SYNTAX  -1
#define RESREQ_ERR_UNKNOWN -2
#define RESREQ_ERR_VALUE   -3
#define RESREQ_ERR_FILTER  -4
#define RESREQ_ERR_NOMEM   -5

// Codes of getKeyEntry.
#define RESREQ_KEY_DURATION 1
#define RESREQ_KEY_HOSTS    2
#define RESREQ_KEY_CLUSTERS 3
#define RESREQ_KEY_PTILE    4
#define RESREQ_KEY_DECAY    5

// Capacity of resVal.order; further keys are ignored.
#define RESREQ_MAX_ORDER 11
// Smallest size of resVal.selectExpr.
#define RESREQ_MIN_SELECT_SIZE 552

// A parsed resource requirement.  The four buffers belong to the record:
// initResVal on a fresh record, one parseResReq, then freeResVal (also
// after a failed parse).
struct resVal {
    char *selectExpr;           // "expr ..." for the select evaluator
    int nOrder;
    int order[RESREQ_MAX_ORDER];  // index + 1, or -(index + 1) descending
    int rusageMask;             // bit i: load index i (< 32) in rusage
    float *rusageVal;           // nRes amounts, UNSET_LOAD when none
    int nFilter;
    int *filterIndx;            // numIndx slots
    int *rusageBitMaps;         // nRes / 32 + 1 words
    int duration;               // minutes
    float decay;
    int hostsMin, hostsMax;
    int clustersMin, clustersMax;
    int ptile;
    int sections;               // sections present and not blank
    int selectExprSize;         // bytes of selectExpr
};

// Builds the resource-name and keyword tables; once at start-up, after the
// resource table is final.
void initParse(kzInfo *table);
// Tests: forgets the names initParse filed (getResEntry finds none
// until it runs again) and frees the parser's section buffer.
void resetParseState(void);
int parseResReq(const char *resReq, resVal *rv, kzInfo *table, int options);
resVal *initResVal(resVal *rv);
resVal *freeResVal(resVal *rv);
// Resource index of a name or alias, or -1.
int getResEntry(const char *name);
// Keyword code 1 to 5, or -1.
int getKeyEntry(const char *word);

// Select translation.  selectSyntax: 0 colon form, 1 operator form,
// 2 either.
int parseSelect(const char *select, resVal *rv, kzInfo *table);
int selectSyntax(const char *select);
int parseOldSelect(const char *select, resVal *rv, kzInfo *table);
int parseNewSelect(const char *select, resVal *rv, kzInfo *table);
// 0 when the value may be compared with string resource 'index'.
int checkStringValue(const char *value, kzInfo *table, int index);

// 1 when a resource of this name could not be called as "name()" in a
// Tcl 8.6 expression (the expression parser reads it as an operator or a
// number, or it is no bare word), or would replace one of Tcl's own math
// functions; 0 when the name is usable.
int isTclUnsafeName(const char *name);
// 1 when a string resource of this name could not be called as the
// command "[name ...]" of a select: the evaluator runs a select as the
// command "expr ..." in the namespace of its own commands, where a
// resource named "expr" would take its place.  0 when usable.
int isTclUnsafeCommandName(const char *name);

#endif
