#include "intlib/qmxtcl.h"

#include <tcl.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/err.h"
#include "lib/host.h"
#include "lib/syslog.h"
#include "lib/kz.h"   // HOST_STAT_*, UNSET_LOAD

int tclCompileSelect_ = 1;

// String commands' client data: 1 to 4 the fixed names, k + 5 string
// resource k.
#define STR_TYPE 1
#define STR_MODEL 2
#define STR_STATUS 3
#define STR_HNAME 4
#define STR_RESOURCE_BASE 5

static Tcl_Interp *globinterp;
static tclHostData *currHPtr;
static int overRideFromType;
static int runTimeDataQueried;
static tclKzInfo myTclKzInfo;
static int numIndx;
static int nRes;
// Result objects of the string commands, shared by every call.
static Tcl_Obj *oneObj;
static Tcl_Obj *zeroObj;

struct attrFunc {
    const char *name;
    int code;
};

// The host attributes; the codes from "cpuf" on are set by initTcl.
static attrFunc attrFuncTable[] = {
    {"cpu", 1},     {"login", 6},  {"idle", 7},   {"swap", 9},
    {"cpuf", 0},    {"ndisks", 0}, {"rexpri", 0}, {"ncpus", 0},
    {"maxmem", 0},  {"maxswp", 0}, {"maxtmp", 0}, {"server", 0},
};
// Offsets from numIndx + nRes of the codes in attrFuncTable order from
// "cpuf"; offset 7 is not used.
static const int attrOffsets[] = {0, 1, 2, 3, 4, 5, 6, 8};
#define ATTR_FIRST_CODED 4

// The commands the evaluator registers live in a namespace of their own,
// where every select command runs: a resource called like a Tcl command
// ("set", "expr") then cannot replace that command for the evaluator.
#define SELECT_NS "::qmx"
static Tcl_Namespace *selectNs;

// The compiled form of the last select command: a procedure whose body
// runs the bracket commands of the expression first, in text order, each
// into a local variable, and then the expression over those variables.
// That is the order and the values of evaluating "expr ..." as a script,
// where every command substitution happens before the expression is
// evaluated (so each string command runs, and marks the host's properties
// as named, whatever the operators around it); but the procedure is
// compiled once.
struct compiledSelect {
    std::string text;
    bool known = false;
    bool refused = false;
    Tcl_Obj *script = nullptr;   // the command as it stands
    Tcl_Obj *proc = nullptr;     // the procedure's name, when there is one
    Tcl_Obj *expr = nullptr;     // or the expression alone, without commands
};
static compiledSelect sel;

// Official names of "hname" operands for the current request.
static std::vector<std::pair<std::string, std::string>> hnameCache;

static bool bitSet(const int *map, int bit)
{
    return map != nullptr && bit >= 0 &&
           (static_cast<unsigned int>(map[bit / 32]) & (1u << (bit % 32))) != 0;
}

static const char *text(const char *s)
{
    return s != nullptr ? s : "";
}

static const char *getResValue(int resNo)
{
    tclHostData *host = currHPtr;

    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG3,
                  "getResValue:resNo=%d, resName =%s, nRes=%d, currHPtr->numResPairs=%d", resNo,
                  resNo >= 0 && resNo < nRes ? myTclKzInfo.resName[resNo] : "", nRes,
                  host->numResPairs);
    if (resNo < 0 || resNo >= nRes || host->numResPairs <= 0 || host->resPairs == nullptr)
        return nullptr;
    for (int i = 0; i < host->numResPairs; i++) {
        const resPair *pair = &host->resPairs[i];
        if (pair->name != nullptr && strcmp(pair->name, myTclKzInfo.resName[resNo]) == 0)
            return pair->value;
    }
    return nullptr;
}

static int mathArgs(Tcl_Interp *interp, int objc)
{
    if (objc == 1)
        return TCL_OK;
    Tcl_SetResult(interp, const_cast<char *>("too many arguments for math function"),
                  TCL_STATIC);
    return TCL_ERROR;
}

// All numeric math functions.  Each call first counts as reading run-time
// data; the attributes that do not depend on the host being up clear the
// flag again, so that after an evaluation it tells about the last call.
static int numericValue(ClientData clientData, Tcl_Interp *interp, int objc,
                        Tcl_Obj *const objv[])
{
    int code = static_cast<int>(reinterpret_cast<intptr_t>(clientData));
    int attrBase = numIndx + nRes;
    tclHostData *host = currHPtr;
    (void)objv;

    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG3, "numericValue: infoId = %d", code);
    if (mathArgs(interp, objc) != TCL_OK)
        return TCL_ERROR;
    if (host == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>("no host"), TCL_STATIC);
        return TCL_ERROR;
    }
    runTimeDataQueried = 1;

    if (code < numIndx) {
        float value = host->load != nullptr ? host->load[code] : UNSET_LOAD;
        if (code <= 2) {
            // The run queue before its division by the CPU factor.
            Tcl_SetObjResult(interp, Tcl_NewDoubleObj(value * host->cpuFactor - 1));
            return TCL_OK;
        }
        if (host->strict && isUnsetLoad(value)) {
            Tcl_SetResult(interp, const_cast<char *>("load value unknown"), TCL_STATIC);
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, Tcl_NewDoubleObj(value));
        return TCL_OK;
    }

    int intValue = 0;
    switch (code - attrBase) {
    case 0:
        runTimeDataQueried = 0;
        Tcl_SetObjResult(interp, Tcl_NewDoubleObj(host->cpuFactor));
        return TCL_OK;
    case 1:
        runTimeDataQueried = 0;
        intValue = host->nDisks;
        break;
    case 2:
        runTimeDataQueried = 0;
        intValue = host->rexPri;
        break;
    case 3:
        intValue = host->maxCpus;
        break;
    case 4:
        intValue = host->maxMem;
        break;
    case 5:
        intValue = host->maxSwap;
        break;
    case 6:
        intValue = host->maxTmp;
        break;
    case 8:
        runTimeDataQueried = 0;
        intValue = host->hostInactivityCount != -1;
        break;
    default: {
        const char *value = getResValue(code - numIndx);
        // "-" alone is no value; "-5" is a value.
        if (value != nullptr && value[0] != '\0' && strcmp(value, "-") != 0) {
            if (logclass & LC_TRACE)
                kz_syslog(LOG_DEBUG3, "numericValue:value = %s, clientData =%d", value, code);
            Tcl_SetObjResult(interp, Tcl_NewDoubleObj(strtod(value, nullptr)));
            return TCL_OK;
        }
        break;
    }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(intValue));
    return TCL_OK;
}

static int booleanValue(ClientData clientData, Tcl_Interp *interp, int objc,
                        Tcl_Obj *const objv[])
{
    int resNo = static_cast<int>(reinterpret_cast<intptr_t>(clientData));
    tclHostData *host = currHPtr;
    int result;
    (void)objv;

    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG3, "booleanValue: ii = %d", resNo);
    if (mathArgs(interp, objc) != TCL_OK || resNo < 0 || host == nullptr)
        return TCL_ERROR;
    overRideFromType = 1;
    if (host->resBitMaps == nullptr) {
        result = 0;
    } else if (bitSet(host->resBitMaps, resNo)) {
        result = 1;
    } else {
        const char *value = getResValue(resNo);
        if (value != nullptr && value[0] != '-')
            result = atoi(value);
        else
            result = host->strict ? 0 : 1;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(result));
    return TCL_OK;
}

static void setBoolResult(Tcl_Interp *interp, bool value)
{
    Tcl_SetObjResult(interp, value ? oneObj : zeroObj);
}

static const char *statusWord(const tclHostData *host)
{
    int word = host->status != nullptr ? host->status[0] : 0;

    if (word & HOST_STAT_UNAVAIL)
        return "unavail";
    if (word & HOST_STAT_LOCKU)
        return "lockU";
    if (word & HOST_STAT_LOCKW)
        return "lockW";
    if (word & HOST_STAT_BUSY)
        return "busy";
    return "ok";
}

const char *(*configuredHostName)(const char *name) = nullptr;

// The official name of a host: a configured host's, else the host-name
// cache's; asked once per request for each name.
static const char *officialName(const char *name)
{
    for (const auto &entry : hnameCache)
        if (entry.first == name)
            return entry.second.c_str();
    const char *official = configuredHostName ? configuredHostName(name) : nullptr;
    if (official == nullptr)
        official = getHostOfficialByName_(name);
    hnameCache.emplace_back(name, official != nullptr ? official : name);
    return hnameCache.back().second.c_str();
}

// [name "op" "value"]: compares the host's value H of a string property
// with the wanted value W.
static int stringValue(ClientData clientData, Tcl_Interp *interp, int objc,
                       Tcl_Obj *const objv[])
{
    int datum = static_cast<int>(reinterpret_cast<intptr_t>(clientData));
    tclHostData *host = currHPtr;

    if (objc != 3) {
        Tcl_SetResult(interp, const_cast<char *>("wrong # args"), TCL_STATIC);
        return TCL_ERROR;
    }
    if (host == nullptr)
        return TCL_ERROR;
    const char *op = Tcl_GetString(objv[1]);
    const char *wanted = Tcl_GetString(objv[2]);
    const char *have;

    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG3,
                  "stringValue: argv[0]=%s argv[1]=%s, argv[2]=%s, clientData=%d, host name =%s",
                  Tcl_GetString(objv[0]), op, wanted, datum, text(host->hostName));

    switch (datum) {
    case STR_TYPE:
        have = text(host->hostType);
        if (strcmp(wanted, "local") == 0) {
            wanted = text(host->fromHostType);
            if (strcmp(op, "eq") != 0)
                overRideFromType = 1;
        } else {
            overRideFromType = 1;
        }
        break;
    case STR_MODEL:
        overRideFromType = 1;
        have = text(host->hostModel);
        if (strcmp(wanted, "local") == 0)
            wanted = text(host->fromHostModel);
        break;
    case STR_STATUS:
        overRideFromType = 1;
        have = statusWord(host);
        break;
    case STR_HNAME:
        overRideFromType = 1;
        have = text(host->hostName);
        wanted = officialName(wanted);
        break;
    default: {
        const char *value = getResValue(datum - STR_RESOURCE_BASE);
        if (value == nullptr || value[0] == '-') {
            if (host->strict) {
                Tcl_SetResult(interp, const_cast<char *>("resource value unknown"), TCL_STATIC);
                return TCL_ERROR;
            }
            setBoolResult(interp, true);
            return TCL_OK;
        }
        overRideFromType = 1;
        have = value;
        break;
    }
    }

    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG3, "stringValue: sp = %s, sp2 = %s", have, wanted);
    if (strcmp(wanted, "any") == 0) {
        setBoolResult(interp, true);
        return TCL_OK;
    }
    int c = strcmp(wanted, have);
    if (strcmp(op, "eq") == 0)
        setBoolResult(interp, c == 0);
    else if (strcmp(op, "ne") == 0)
        setBoolResult(interp, c != 0);
    else if (strcmp(op, "ge") == 0)
        setBoolResult(interp, c <= 0);
    else if (strcmp(op, "le") == 0)
        setBoolResult(interp, c >= 0);
    else if (strcmp(op, "gt") == 0)
        setBoolResult(interp, c < 0);
    else if (strcmp(op, "lt") == 0)
        setBoolResult(interp, c > 0);
    else {
        Tcl_SetResult(interp, const_cast<char *>("unknown operator"), TCL_STATIC);
        return TCL_ERROR;
    }
    return TCL_OK;
}

// [defined "name" ]
static int definedCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                      Tcl_Obj *const objv[])
{
    tclHostData *host = currHPtr;

    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG3, "definedCmd: argv[0]=%s argv[1]=%s, clientData=%d",
                  Tcl_GetString(objv[0]), objc > 1 ? Tcl_GetString(objv[1]) : "",
                  static_cast<int>(reinterpret_cast<intptr_t>(clientData)));
    if (objc != 2) {
        Tcl_SetResult(interp, const_cast<char *>("wrong # args"), TCL_STATIC);
        return TCL_ERROR;
    }
    if (host == nullptr)
        return TCL_ERROR;
    overRideFromType = 1;
    const char *name = Tcl_GetString(objv[1]);
    int resNo = -1;
    for (int i = 0; i < nRes; i++) {
        if (strcmp(myTclKzInfo.resName[i], name) == 0) {
            resNo = i;
            break;
        }
    }
    if (resNo < 0) {
        Tcl_SetResult(interp, const_cast<char *>("unknown resource"), TCL_STATIC);
        return TCL_ERROR;
    }
    if (host->resBitMaps == nullptr)
        setBoolResult(interp, false);
    else if (bitSet(host->resBitMaps, resNo) || getResValue(resNo) != nullptr)
        setBoolResult(interp, true);
    else
        setBoolResult(interp, !host->strict);
    return TCL_OK;
}

// ---------------------------------------------------------------- set-up

static void freeNames(char **names, int count)
{
    if (names == nullptr)
        return;
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);
}

static void freeInfoCopy(tclKzInfo *copy)
{
    freeNames(copy->indexNames, copy->numIndx);
    freeNames(copy->resName, copy->nRes);
    free(copy->stringResBitMaps);
    free(copy->numericResBitMaps);
    memset(copy, 0, sizeof *copy);
}

// Copies the name record; -1 after logging when memory runs out.
static int copyInfo(const tclKzInfo *info, tclKzInfo *copy)
{
    static const char fname[] = "initTcl";
    int words = (info->nRes > 0 ? info->nRes : 0) / 32 + 1;

    memset(copy, 0, sizeof *copy);
    copy->indexNames = static_cast<char **>(calloc(static_cast<size_t>(info->numIndx) + 1, sizeof(char *)));
    copy->resName = static_cast<char **>(calloc(static_cast<size_t>(info->nRes) + 1, sizeof(char *)));
    copy->stringResBitMaps = static_cast<int *>(calloc(static_cast<size_t>(words), sizeof(int)));
    copy->numericResBitMaps = static_cast<int *>(calloc(static_cast<size_t>(words), sizeof(int)));
    if (copy->indexNames == nullptr || copy->resName == nullptr ||
        copy->stringResBitMaps == nullptr || copy->numericResBitMaps == nullptr) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        freeInfoCopy(copy);
        return -1;
    }
    for (int i = 0; i < info->numIndx; i++, copy->numIndx++) {
        if ((copy->indexNames[i] = strdup(text(info->indexNames[i]))) == nullptr) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "putstr_");
            freeInfoCopy(copy);
            return -1;
        }
    }
    for (int i = 0; i < info->nRes; i++, copy->nRes++) {
        if ((copy->resName[i] = strdup(text(info->resName[i]))) == nullptr) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "putstr_");
            freeInfoCopy(copy);
            return -1;
        }
    }
    if (info->stringResBitMaps != nullptr)
        memcpy(copy->stringResBitMaps, info->stringResBitMaps, static_cast<size_t>(words) * sizeof(int));
    if (info->numericResBitMaps != nullptr)
        memcpy(copy->numericResBitMaps, info->numericResBitMaps, static_cast<size_t>(words) * sizeof(int));
    return 0;
}

static void releaseCompiled(void)
{
    if (sel.script != nullptr)
        Tcl_DecrRefCount(sel.script);
    if (sel.proc != nullptr)
        Tcl_DecrRefCount(sel.proc);
    if (sel.expr != nullptr)
        Tcl_DecrRefCount(sel.expr);
    sel.script = sel.proc = sel.expr = nullptr;
    sel.text.clear();
    sel.known = sel.refused = false;
    hnameCache.clear();
}

void resetSelectState(void)
{
    releaseCompiled();
    configuredHostName = nullptr;
    tclCompileSelect_ = 1;
}

static void mathFunc(const char *name, Tcl_ObjCmdProc *proc, int code)
{
    std::string full = std::string("::tcl::mathfunc::") + name;
    Tcl_CreateObjCommand(globinterp, full.c_str(), proc,
                         reinterpret_cast<ClientData>(static_cast<intptr_t>(code)), nullptr);
}

static void command(const char *name, Tcl_ObjCmdProc *proc, int datum)
{
    std::string full = std::string(SELECT_NS "::") + name;
    Tcl_CreateObjCommand(globinterp, full.c_str(), proc,
                         reinterpret_cast<ClientData>(static_cast<intptr_t>(datum)), nullptr);
}

int initTcl(tclKzInfo *info)
{
    static const char fname[] = "initTcl";
    static bool tclStarted = false;
    tclKzInfo copy;

    if (info == nullptr || info->numIndx < 0 || info->nRes < 0)
        return -1;
    if (copyInfo(info, &copy) < 0)
        return -1;

    if (globinterp != nullptr) {
        releaseCompiled();
        Tcl_DeleteInterp(globinterp);
        globinterp = nullptr;
        freeInfoCopy(&myTclKzInfo);
    }
    myTclKzInfo = copy;
    numIndx = myTclKzInfo.numIndx;
    nRes = myTclKzInfo.nRes;
    int attrBase = numIndx + nRes;
    for (size_t i = ATTR_FIRST_CODED; i < sizeof attrFuncTable / sizeof attrFuncTable[0]; i++)
        attrFuncTable[i].code = attrBase + attrOffsets[i - ATTR_FIRST_CODED];

    if (!tclStarted) {
        Tcl_FindExecutable(nullptr);
        oneObj = Tcl_NewIntObj(1);
        zeroObj = Tcl_NewIntObj(0);
        Tcl_IncrRefCount(oneObj);
        Tcl_IncrRefCount(zeroObj);
        tclStarted = true;
    }
    globinterp = Tcl_CreateInterp();
    // Requirements come from clients: the interpreter gets no file,
    // process or socket commands.
    if (globinterp == nullptr || Tcl_MakeSafe(globinterp) != TCL_OK) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "Tcl_MakeSafe");
        if (globinterp != nullptr)
            Tcl_DeleteInterp(globinterp);
        globinterp = nullptr;
        return -1;
    }
    selectNs = Tcl_CreateNamespace(globinterp, SELECT_NS, nullptr, nullptr);
    if (selectNs == nullptr) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, fname, "Tcl_CreateNamespace");
        Tcl_DeleteInterp(globinterp);
        globinterp = nullptr;
        return -1;
    }

    for (int i = 0; i < numIndx; i++) {
        if (logclass & LC_TRACE)
            kz_syslog(LOG_DEBUG3, "initTcl:indexNames=%s, i =%d", myTclKzInfo.indexNames[i], i);
        mathFunc(myTclKzInfo.indexNames[i], numericValue, i);
    }
    for (int j = 0; j < nRes; j++) {
        if (!bitSet(myTclKzInfo.numericResBitMaps, j))
            continue;
        if (logclass & LC_TRACE)
            kz_syslog(LOG_DEBUG3, "initTcl:Name=%s, i =%d", myTclKzInfo.resName[j], numIndx + j);
        mathFunc(myTclKzInfo.resName[j], numericValue, numIndx + j);
    }
    // After the resources, so that an attribute replaces a resource of the
    // same name.
    for (const attrFunc &attr : attrFuncTable) {
        if (logclass & LC_TRACE)
            kz_syslog(LOG_DEBUG3, "initTcl:indexNames=%s, i =%d", attr.name, attr.code);
        mathFunc(attr.name, numericValue, attr.code);
    }
    for (int j = 0; j < nRes; j++)
        if (!bitSet(myTclKzInfo.numericResBitMaps, j) && !bitSet(myTclKzInfo.stringResBitMaps, j))
            mathFunc(myTclKzInfo.resName[j], booleanValue, j);

    command("type", stringValue, STR_TYPE);
    command("model", stringValue, STR_MODEL);
    command("status", stringValue, STR_STATUS);
    command("hname", stringValue, STR_HNAME);
    for (int k = 0; k < nRes; k++)
        if (bitSet(myTclKzInfo.stringResBitMaps, k))
            command(myTclKzInfo.resName[k], stringValue, k + STR_RESOURCE_BASE);
    command("defined", definedCmd, 0);
    return 0;
}

// ---------------------------------------------------------------- evaluation

#define EXPR_PREFIX "expr "
#define EXPR_PREFIX_LEN 5

// The raw text holds an operator that is refused, anywhere.
static bool rawRefused(const char *cmd)
{
    return strstr(cmd, "**") != nullptr || strstr(cmd, "<<") != nullptr;
}

static bool nameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' ||
           c == '(';
}

// Builds the procedure of an expression from its bracket commands and the
// expression that reads their results.  False when the text is not an
// expression that parses, or holds characters outside the commands whose
// meaning differs between a script word and an expression (variables,
// quotes, braces, backslashes, command separators); such a text is
// evaluated as it stands.
static bool hoist(const char *exprText)
{
    Tcl_Parse parse;
    int len = static_cast<int>(strlen(exprText));
    std::vector<std::pair<int, int>> spans;   // bracket commands: start, size

    if (Tcl_ParseExpr(globinterp, exprText, len, &parse) != TCL_OK) {
        Tcl_ResetResult(globinterp);
        return false;
    }
    for (int i = 0; i < parse.numTokens; i++) {
        const Tcl_Token *token = &parse.tokenPtr[i];
        if (token->type == TCL_TOKEN_COMMAND) {
            spans.emplace_back(static_cast<int>(token->start - exprText), token->size);
        } else if (token->type == TCL_TOKEN_OPERATOR && token->size == 2 &&
                   (strncmp(token->start, "**", 2) == 0 || strncmp(token->start, "<<", 2) == 0)) {
            sel.refused = true;
        }
    }
    Tcl_FreeParse(&parse);

    std::string body, expression;
    int pos = 0;
    for (size_t n = 0; n <= spans.size(); n++) {
        int end = n < spans.size() ? spans[n].first : len;
        if (end < pos)
            return false;
        for (int i = pos; i < end; i++)
            if (strchr("$\\{}\";#[]\n\r", exprText[i]) != nullptr)
                return false;
        expression.append(exprText + pos, static_cast<size_t>(end - pos));
        if (n == spans.size())
            break;
        int start = spans[n].first, size = spans[n].second;
        // Next to a name or number, a command's result would join it into
        // one word of the script.
        if ((start > 0 && nameChar(exprText[start - 1])) ||
            (start + size < len && nameChar(exprText[start + size])))
            return false;
        // The command's text is one word as the expression parser found
        // it, a command substitution; it is not requoted.
        std::string var = "v";
        var += std::to_string(n);
        body += "::set " + var + " ";
        body.append(exprText + start, static_cast<size_t>(size));
        body += "\n";
        expression += "$" + var;
        pos = start + size;
    }
    if (spans.empty()) {
        // Nothing to run first: the expression alone.
        sel.expr = Tcl_NewStringObj(expression.c_str(), -1);
        Tcl_IncrRefCount(sel.expr);
        return true;
    }
    body += "::expr {" + expression + "}";

    Tcl_Obj *name = Tcl_NewStringObj(SELECT_NS "::-select", -1);
    Tcl_Obj *define[] = {Tcl_NewStringObj("::proc", -1), name, Tcl_NewObj(),
                         Tcl_NewStringObj(body.c_str(), -1)};
    for (Tcl_Obj *obj : define)
        Tcl_IncrRefCount(obj);
    int status = Tcl_EvalObjv(globinterp, 4, define, TCL_EVAL_GLOBAL);
    for (Tcl_Obj *obj : define)
        Tcl_DecrRefCount(obj);
    Tcl_ResetResult(globinterp);
    if (status != TCL_OK)
        return false;
    sel.proc = Tcl_NewStringObj(SELECT_NS "::-select", -1);
    Tcl_IncrRefCount(sel.proc);
    return true;
}

static void prepare(const char *cmd, int lenient)
{
    if (sel.known && sel.text == cmd) {
        // A new request begins with its trial evaluation on a lenient
        // record: look host names up afresh.
        if (lenient)
            hnameCache.clear();
        return;
    }
    releaseCompiled();
    sel.text = cmd;
    sel.known = true;
    sel.script = Tcl_NewStringObj(cmd, -1);
    Tcl_IncrRefCount(sel.script);
    if (strncmp(cmd, EXPR_PREFIX, EXPR_PREFIX_LEN) == 0 && hoist(cmd + EXPR_PREFIX_LEN))
        return;
    if (rawRefused(cmd))
        sel.refused = true;
}

// Runs the command; TCL_OK with its result text in 'result'.  Without
// the procedure the text runs in the evaluator's namespace.
static int run(const char *cmd, const char **result)
{
    static Tcl_Obj *nsEval[3];
    int status;

    if (nsEval[0] == nullptr) {
        nsEval[0] = Tcl_NewStringObj("::namespace", -1);
        nsEval[1] = Tcl_NewStringObj("eval", -1);
        nsEval[2] = Tcl_NewStringObj(SELECT_NS, -1);
        for (Tcl_Obj *obj : nsEval)
            Tcl_IncrRefCount(obj);
    }
    if (tclCompileSelect_ && sel.expr != nullptr) {
        Tcl_Obj *value;
        status = Tcl_ExprObj(globinterp, sel.expr, &value);
        if (status == TCL_OK) {
            Tcl_SetObjResult(globinterp, value);
            Tcl_DecrRefCount(value);
        }
    } else if (tclCompileSelect_ && sel.proc != nullptr) {
        status = Tcl_EvalObjv(globinterp, 1, &sel.proc, 0);
    } else {
        // As it stands: a fresh text every time, as a string evaluation.
        Tcl_Obj *script = tclCompileSelect_ ? sel.script : Tcl_NewStringObj(cmd, -1);
        Tcl_IncrRefCount(script);
        Tcl_Obj *objv[] = {nsEval[0], nsEval[1], nsEval[2], script};
        status = Tcl_EvalObjv(globinterp, 4, objv, 0);
        Tcl_DecrRefCount(script);
    }
    *result = Tcl_GetStringResult(globinterp);
    return status;
}

int evalResReq(char *selectExpr, tclHostData *data, int useFromType)
{
    const char *result = nullptr;

    currHPtr = data;
    overRideFromType = 0;
    runTimeDataQueried = 0;
    data->overRideFromType = 0;
    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG3, "evalResReq: resReq=%s, host = %s", text(selectExpr),
                  text(data->hostName));
    if (globinterp == nullptr || selectExpr == nullptr) {
        currHPtr = nullptr;
        return -1;
    }

    prepare(selectExpr, data->strict == 0);
    if (sel.refused) {
        currHPtr = nullptr;
        return -1;
    }
    Tcl_ResetResult(globinterp);
    int status = run(selectExpr, &result);
    bool failed = status != TCL_OK || result == nullptr || result[0] == '\0';
    bool isZero = !failed && strcmp(result, "0") == 0;
    currHPtr = nullptr;
    if (failed)
        return -1;

    data->overRideFromType = overRideFromType;

    // A host with dedicated resources serves only requests for them.
    if (!data->ignDedicatedResource && data->dedicatedResBitMaps != nullptr &&
        data->resBitMaps != nullptr) {
        int words = nRes / 32 + 1;
        bool anyDedicated = false, anyShared = false;
        for (int i = 0; i < words; i++) {
            anyDedicated |= data->dedicatedResBitMaps[i] != 0;
            anyShared |= (data->dedicatedResBitMaps[i] & data->resBitMaps[i]) != 0;
        }
        if (anyDedicated && !anyShared)
            return 0;
    }
    if (!overRideFromType && useFromType &&
        strcmp(text(data->hostType), text(data->fromHostType)) != 0)
        return 0;
    if (runTimeDataQueried && data->status != nullptr && (data->status[0] & HOST_STAT_UNAVAIL))
        return 0;
    return isZero ? 0 : 1;
}
