// Select evaluation in the Tcl interpreter: the math functions and string
// commands through which a translated select expression reads the data of
// one host, and the evaluation of that expression for a host.
#ifndef KZ_INTLIB_QMXTCL_H
#define KZ_INTLIB_QMXTCL_H

// The names the evaluator registers: the load indices and the resources
// hosts carry as bits, with the maps telling string and shared numeric
// resources apart (bit k of word k / 32; nRes / 32 + 1 words).
struct tclKzInfo {
    int numIndx;
    char **indexNames;
    int nRes;
    char **resName;
    int *stringResBitMaps;
    int *numericResBitMaps;
};

// One shared-resource instance of a host: the resource's name and its
// current value text ("-" when none).
struct resPair {
    char *name;
    char *value;
};

// One host as the evaluator sees it.
struct tclHostData {
    char *hostName;
    int maxCpus;
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    short hostInactivityCount;   // -1 marks a client host
    int *status;                 // word 0 holds the HOST_STAT_* bits
    float *load;                 // numIndx values, UNSET_LOAD when unknown
    int rexPri;
    char *hostType;
    char *hostModel;
    char *fromHostType;
    char *fromHostModel;
    float cpuFactor;
    int ignDedicatedResource;
    int *resBitMaps;
    int *dedicatedResBitMaps;
    int numResPairs;
    resPair *resPairs;
    int strict;                  // 0 lenient: a missing value counts as present
    int overRideFromType;        // out: the expression named a host property
};

// Creates the interpreter, made safe (no exec, open, source, file or
// socket access), and registers the functions and commands for the names
// of 'info', which it copies.  0, or -1 after logging.  A second call
// replaces the interpreter and the copy.
int initTcl(tclKzInfo *info);

// Evaluates a select command ("expr ...") for one host: 1 the host
// matches, 0 it does not, -1 the command failed.  A command is compiled
// once and reused while the same text comes again.  Host-name look-ups of
// "hname" comparisons are made once per request: their answers are kept
// until the text changes or a lenient record comes, which is the trial
// evaluation every request begins with.  The exponent operator and left
// shifts are refused (-1): with unbounded integers they let one
// requirement occupy the daemon for minutes.
int evalResReq(char *selectExpr, tclHostData *data, int useFromType);

// The official name of a configured host of the own cluster that 'name'
// names, or null; the daemon sets it.  An "hname" operand is matched
// against the configured hosts first, then asked of the host-name cache,
// so that a name of the cluster never waits on the name service.
extern const char *(*configuredHostName)(const char *name);

// Tests: 1 (the default) compiles each new command as above; 0 evaluates
// the command text as it stands every time, the reference behaviour.
extern int tclCompileSelect_;
// Tests: forgets the compiled command and the host-name answers kept for
// it, and compiles again (tclCompileSelect_ 1).  The interpreter stays.
void resetSelectState(void);

#endif
