/*
 * Turns the text of a resource requirement into a resVal: the select section becomes a Tcl "expr"
 * command, the other sections become arrays, bit masks and numbers. parseResReq cuts the text into
 * sections, fills in defaults, then runs the parser of each section its options ask for. Names are
 * resolved to table rows through static hash tables, so initParse has to run first, with a table
 * whose rows are in the same order as in the one parsed against. Those tables and the section
 * buffer are shared by all calls without a lock, so calls must not overlap.
 */
#include "intlib/resreq.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "intlib/misc.h"
#include "lib/err.h"
#include "lib/misc.h"
#include "lib/syslog.h"
#include "lib/table.h"
#include "lib/kz.h"

// Built-in load indices the language names directly.
enum { R15S = 0, R1M = 1, R15M = 2, PG = 4, LS = 6, IT = 7, SWP = 9 };

// Room left at the end of the select buffer: conversion stops with a
// syntax error once the text written reaches the buffer size minus this.
static const int SELECT_SLACK = 40;
// Width of names and string values in the operator form.
static const size_t MAX_WORD_LEN = MAXKZNAMELEN - 1;

// These stand as the select command when the select section is blank or not asked for.
static const char DEFAULT_SELECT[] = "expr [type \"eq\" \"any\"]";
static const char LOCAL_SELECT[] = "expr [type \"eq\" \"local\"]";

// Resource name or alias to its row in the resource table.
static hashTable resNameTbl;
// Words of the rusage and span sections to their RESREQ_KEY_* value, kept apart from the resource
// names so that the two cannot overwrite each other.
static hashTable keyNameTbl;

// The section splitter's working copy of the requirement; grows to the
// longest requirement seen and is never shrunk.
static char *sectionBuf;
// Bytes allocated for sectionBuf, the terminating NUL included; 0 while there is no buffer.
static size_t sectionBufSize;

// Drops all static state. Names can be resolved again only after another initParse; section texts
// still pointing into the buffer become invalid.
void resetParseState(void)
{
    h_freeTab_(&resNameTbl, nullptr);
    h_freeTab_(&keyNameTbl, nullptr);
    free(sectionBuf);
    sectionBuf = nullptr;
    sectionBufSize = 0;
}

// Compares with fixed characters instead of calling isspace, so the locale has no influence and a
// byte that is negative as a char needs no cast.
static bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// '-' is left out on purpose of the operator form, where it is the minus sign. A digit, '_' or '~'
// counts only inside a word: parseNewSelect wants a letter first.
static bool isIdentChar(char c)
{
    return isLetter(c) || isDigit(c) || c == '_' || c == '~';
}

static bool allBlank(const char *s)
{
    for (; *s; s++)
        if (!isBlank(*s))
            return false;
    return true;
}

static void trimTrailingBlanks(char *s)
{
    size_t len = strlen(s);
    while (len > 0 && isBlank(s[len - 1]))
        s[--len] = '\0';
}

// Enters name -> value; an entry already there keeps its value unless
// 'replace' is set.
static void addName(hashTable *tab, const char *name, int value, bool replace)
{
    int isNew = 0;
    hashEntry *ent = h_addEnt_(tab, name, &isNew);
    if (!ent) {
        kz_syslog(LOG_ERR, "%s: %s() failed, %M.", "initParse", "h_addEnt_");
        return;
    }
    // For resources the first row wins this way; aliases and keywords come with 'replace' set.
    if (!isNew && !replace)
        return;
    int *slot = static_cast<int *>(ent->data);
    // A new entry has no value yet. A replaced one keeps its slot and only the number in it
    // changes.
    if (!slot) {
        slot = static_cast<int *>(malloc(sizeof(int)));
        if (!slot) {
            kz_syslog(LOG_ERR, "%s: %s() failed, %m.", "initParse", "malloc");
            // Without the removal a name without a value would stay in the table.
            h_rmEnt_(tab, ent);
            return;
        }
        ent->data = slot;
    }
    *slot = value;
}

// Returns -1 for a null or unknown name. Row 0 is a valid answer, so callers must test for a
// negative result, not for zero.
static int lookupName(hashTable *tab, const char *name)
{
    if (!name)
        return -1;
    hashEntry *ent = h_getEnt_(tab, name);
    if (!ent || !ent->data)
        return -1;
    return *static_cast<int *>(ent->data);
}

// Fills both name tables. Only row numbers are stored, not the rows, so a table whose rows have
// moved needs another call. With a null table no resource is known, but the keywords still are.
void initParse(kzInfo *table)
{
    static const char fname[] = "initParse";

    if (logclass & (LC_SCHED | LC_TRACE))
        kz_syslog(LOG_DEBUG1, "%s: Entering this routine...", fname);

    // Built again from nothing when called once more (tests).
    h_freeTab_(&resNameTbl, nullptr);
    h_freeTab_(&keyNameTbl, nullptr);
    int nRes = table && table->resTable ? table->nRes : 0;
    h_initTab_(&resNameTbl, nRes > 0 ? nRes : HASH_DEFAULT_SIZE);
    h_initTab_(&keyNameTbl, HASH_DEFAULT_SIZE);

    // A name given twice stays with its first row, as resNameDefined finds it.
    for (int i = 0; i < nRes; i++) {
        char name[MAXKZNAMELEN];
        snprintf(name, sizeof name, "%s", table->resTable[i].name);
        addName(&resNameTbl, name, i, false);
    }
    // The aliases win over resources of the same name, as in the select
    // evaluator, where the alias functions are registered last.
    static const struct {
        const char *name;
        int index;
    } aliases[] = {{"login", LS}, {"swap", SWP}, {"idle", IT}, {"cpu", R1M}};
    // An alias is entered only if its row exists: with a table of five rows, "cpu" (row 1) is
    // known while "login", "idle" and "swap" (rows 6, 7 and 9) are not.
    for (const auto &alias : aliases)
        if (alias.index < nRes)
            addName(&resNameTbl, alias.name, alias.index, true);

    addName(&keyNameTbl, "duration", RESREQ_KEY_DURATION, true);
    addName(&keyNameTbl, "hosts", RESREQ_KEY_HOSTS, true);
    addName(&keyNameTbl, "clusters", RESREQ_KEY_CLUSTERS, true);
    addName(&keyNameTbl, "ptile", RESREQ_KEY_PTILE, true);
    addName(&keyNameTbl, "decay", RESREQ_KEY_DECAY, true);
}

int getResEntry(const char *name)
{
    return lookupName(&resNameTbl, name);
}

int getKeyEntry(const char *word)
{
    return lookupName(&keyNameTbl, word);
}

// getResEntry, limited to the rows of the table at hand.
static int resIndex(const char *name, const kzInfo *table)
{
    int index = getResEntry(name);
    // The table at hand may be shorter than the one initParse saw; the check keeps a stale row
    // number from indexing past its end.
    if (index < 0 || !table->resTable || index >= table->nRes)
        return -1;
    return index;
}

// Zeroes the structure without freeing anything. One that already owns buffers has to go through
// freeResVal first, or they leak.
resVal *initResVal(resVal *rv)
{
    if (!rv)
        return rv;
    memset(rv, 0, sizeof *rv);
    return rv;
}

// Frees the buffers the structure owns, not the structure itself. The pointers are cleared, so a
// second call does no harm; the numbers, apart from selectExprSize, keep their values.
resVal *freeResVal(resVal *rv)
{
    if (!rv)
        return rv;
    free(rv->selectExpr);
    rv->selectExpr = nullptr;
    free(rv->rusageVal);
    rv->rusageVal = nullptr;
    free(rv->filterIndx);
    rv->filterIndx = nullptr;
    free(rv->rusageBitMaps);
    rv->rusageBitMaps = nullptr;
    rv->selectExprSize = 0;
    return rv;
}

// Gives up a half-built result. This works at any stage after initResVal, because a buffer not yet
// allocated is a null pointer there.
static int noMemory(resVal *rv)
{
    freeResVal(rv);
    kzerrno = KZE_NO_MEMORY;
    kz_perror("intlib:resreq");
    return RESREQ_ERR_NOMEM;
}

// The next token as a number (isanumber_); -1 when there is none.
static int getNumber(tokenCursor *cursor, double *value)
{
    char *token = getNextToken(cursor);
    // The sign is not checked here and *value stays unset on failure, so callers test the result
    // first and then refuse negative values.
    if (!token || !isanumber_(token))
        return -1;
    *value = strtod(token, nullptr);
    return 0;
}

// The next token as minutes: a number, or whole digits followed by "m"
// or "h" (hours).
static int getDuration(tokenCursor *cursor, double *minutes)
{
    char *token = getNextToken(cursor);
    if (!token)
        return -1;
    char *p = token;
    // For "2h" the scan stops at 'h', the token is cut to "2" and the result is 2 * 60 = 120.
    // "1.5" stops at the point, has no suffix to cut, and is read whole as 1.5 minutes.
    while (isDigit(*p))
        p++;
    bool hours = *p == 'h';
    if (*p == 'm' || *p == 'h')
        *p = '\0';
    if (!isanumber_(token))
        return -1;
    *minutes = strtod(token, nullptr);
    if (hours)
        *minutes *= 60.0;
    return 0;
}

// Appends 'value' as one double-quoted Tcl word that the interpreter
// takes literally: a value in a requirement comes from any client and must
// never become a command or a variable reference.
static void appendQuoted(std::string &out, const char *value)
{
    out += '"';
    for (const char *p = value; *p; p++) {
        // Inside double quotes Tcl still substitutes backslashes, brackets and dollar signs, and a
        // quote would end the word. The value a[b]$c is therefore written as "a\[b\]\$c".
        if (*p == '\\' || *p == '"' || *p == '[' || *p == ']' || *p == '$')
            out += '\\';
        out += *p;
    }
    out += '"';
}

static bool selectFull(const std::string &out, const resVal *rv)
{
    // Compared as signed numbers: for a buffer smaller than the slack the limit is negative and
    // the text counts as full at once, where an unsigned difference would wrap to a huge limit.
    // Callers test before each step, so one step can still pass the limit.
    return (long)out.size() >= (long)rv->selectExprSize - SELECT_SLACK;
}

// Stores a finished select command.  The last step of a conversion may
// write past the cut-off; the buffer then grows instead of overflowing.
static int storeSelect(resVal *rv, const std::string &out)
{
    // The terminating NUL is part of the size.
    size_t need = out.size() + 1;
    if (!rv->selectExpr || need > (size_t)rv->selectExprSize) {
        if (need > (size_t)INT_MAX) {
            kzerrno = KZE_NO_MEMORY;
            return RESREQ_ERR_NOMEM;
        }
        // Kept in a separate pointer, since after a failed realloc the old buffer is still valid
        // and still owned by rv.
        char *grown = static_cast<char *>(realloc(rv->selectExpr, need));
        if (!grown) {
            kzerrno = KZE_NO_MEMORY;
            return RESREQ_ERR_NOMEM;
        }
        rv->selectExpr = grown;
        rv->selectExprSize = (int)need;
    }
    memcpy(rv->selectExpr, out.c_str(), need);
    return RESREQ_OK;
}

// Returns 0 if the value may be compared with the string resource in row 'index', else -1. "any"
// and "local" are accepted for all string resources; type, model and status have fixed lists, and
// other resources take any text.
int checkStringValue(const char *value, kzInfo *table, int index)
{
    if (!value || !table || !table->resTable || index < 0 || index >= table->nRes)
        return -1;
    if (strcmp(value, "any") == 0 || strcmp(value, "local") == 0)
        return 0;
    const char *name = table->resTable[index].name;
    if (strcmp(name, "type") == 0) {
        // The count is capped at MAX_HOST_TYPES, so that a larger nTypes does not lead the loop
        // beyond that many entries.
        int n = table->nTypes < MAX_HOST_TYPES ? table->nTypes : MAX_HOST_TYPES;
        for (int i = 0; i < n; i++)
            if (strncmp(table->hostTypes[i], value, MAXKZNAMELEN) == 0)
                return 0;
        return -1;
    }
    if (strcmp(name, "model") == 0) {
        int n = table->nModels < MAX_HOST_MODELS ? table->nModels : MAX_HOST_MODELS;
        for (int i = 0; i < n; i++)
            if (strncmp(table->hostModels[i], value, MAXKZNAMELEN) == 0)
                return 0;
        return -1;
    }
    if (strcmp(name, "status") == 0) {
        static const char *const words[] = {"ok", "busy", "lockU", "lockW", "lock", "unavail"};
        for (const char *word : words)
            if (strcmp(word, value) == 0)
                return 0;
        return -1;
    }
    return 0;
}

// Guesses the form of a select text: 0 the colon form, 1 the operator form, 2 undecided. "swap>20"
// gives 1, "swap=20" gives 2, as a single '=' or a '-' does not settle it.
int selectSyntax(const char *select)
{
    if (!select)
        return 2;
    // Tested first, so a colon outweighs any operator in the text.
    if (strchr(select, ':'))
        return 0;
    for (const char *p = select; *p; p++)
        if (isBlank(*p) || strchr("()|!><&+*/", *p))
            return 1;
    const char *eq = strchr(select, '=');
    if (eq && eq[1] == '=')
        return 1;
    return 2;
}

// Converts the colon form, a list of terms that must all hold. Each term is written with a
// trailing "&&" and a final 1 closes the chain: type=any becomes expr [type "eq" "any"]&&1, given
// a string resource of that name.
int parseOldSelect(const char *select, resVal *rv, kzInfo *table)
{
    if (!rv || !table)
        return RESREQ_ERR_SYNTAX;
    // Leaves rv untouched: the default command stays in the buffer and the RESREQ_SELECT bit stays
    // clear.
    if (!select || allBlank(select))
        return RESREQ_OK;
    if (select[0] == ':' || select[0] == '=')
        return RESREQ_ERR_SYNTAX;

    // The tokenizer gets a private copy, because parseSelect may hand the same text to
    // parseNewSelect afterwards.
    std::string text(select);
    tokenCursor cursor = {text.data()};
    std::string out = "expr ";
    char *token;
    while ((token = getNextToken(&cursor))) {
        if (selectFull(out, rv))
            return RESREQ_ERR_SYNTAX;
        // Reported as a syntax error, not as an unknown name, which lets parseSelect go on to the
        // operator form.
        if (isDigit(token[0]))
            return RESREQ_ERR_SYNTAX;
        // A lone minus stands for a term of its own, the same type test as in DEFAULT_SELECT.
        if (strcmp(token, "-") == 0) {
            out += "[type \"eq\" \"any\"] &&";
            continue;
        }
        bool negated = token[0] == '-';
        int index = resIndex(negated ? token + 1 : token, table);
        if (index < 0)
            return RESREQ_ERR_UNKNOWN;
        const resourceItem *res = &table->resTable[index];

        // A Boolean is a function call, optionally negated: name()&& or !name()&&.
        if (res->valueType == RESOURCE_TYPE_BOOLEAN) {
            if (negated)
                out += '!';
            out += res->name;
            out += "()&&";
            continue;
        }
        if (res->valueType != RESOURCE_TYPE_NUMERIC && res->valueType != RESOURCE_TYPE_STRING)
            return RESREQ_ERR_UNKNOWN;
        // Only Booleans can be negated in this form.
        if (negated)
            return RESREQ_ERR_SYNTAX;

        if (res->valueType == RESOURCE_TYPE_NUMERIC) {
            bool hasValue = *cursor.pos == '=';
            double value = 0.0;
            if (hasValue) {
                if (getNumber(&cursor, &value) < 0 || value < 0)
                    return RESREQ_ERR_VALUE;
                // The amount asked for is also noted as usage of a dynamic resource, though no
                // usage bit is set. rusageVal may be null when the caller has not set up defaults.
                if ((res->flags & RESOURCE_FLAG_DYNAMIC) && rv->rusageVal)
                    rv->rusageVal[index] = (float)value;
            } else if (index == IT) {
                // A bare "it" asks for hosts idle for five minutes.
                hasValue = true;
                value = 5.0;
                if (rv->rusageVal)
                    rv->rusageVal[IT] = 5.0f;
            }
            out += res->name;
            if (hasValue) {
                char number[64];
                // Two decimals, padded to six characters: 5 is written as two blanks and 5.00.
                snprintf(number, sizeof number, "%6.2f", value);
                // Where the order is increasing, a smaller value is better and the number is an
                // upper limit; otherwise it is the least the host must have.
                out += res->orderType == RESOURCE_ORDER_INCREASING ? "()<=" : "()>=";
                out += number;
                out += "&&";
            } else {
                // Without a number the term holds when the host's value is not zero.
                out += "()&&";
            }
            continue;
        }

        // A string resource: name=value.
        if (*cursor.pos != '=')
            return RESREQ_ERR_SYNTAX;
        char *value = getNextToken(&cursor);
        if (!value)
            return RESREQ_ERR_SYNTAX;
        if (checkStringValue(value, table, index) < 0)
            return RESREQ_ERR_VALUE;
        out += '[';
        out += res->name;
        out += " \"eq\" ";
        appendQuoted(out, value);
        out += "]&&";
    }
    // Completes the last "&&", which would otherwise lack its right operand.
    out += '1';
    rv->sections |= RESREQ_SELECT;
    return storeSelect(rv, out);
}

static const char *skipBlanks(const char *p)
{
    while (isBlank(*p))
        p++;
    return p;
}

// The comparison of a string resource in the operator form: operator and
// value after the name.  'p' is advanced past what was read.
static int newSelectString(const char *&p, const resourceItem *res, int index, kzInfo *table,
                           std::string &out)
{
    p = skipBlanks(p);
    // At least one character of operator and one of value must follow.
    if (!p[0] || !p[1])
        return RESREQ_ERR_SYNTAX;
    // The two-character operators come before their one-character beginnings. Were ">" tried
    // first, ">=" would match it and leave '=' at the start of the value.
    static const struct {
        const char *op;
        const char *word;
    } ops[] = {{"==", "eq"}, {"!=", "ne"}, {">=", "ge"}, {"<=", "le"}, {"<", "lt"}, {">", "gt"}};
    const char *word = nullptr;
    for (const auto &op : ops) {
        size_t len = strlen(op.op);
        if (strncmp(p, op.op, len) == 0) {
            word = op.word;
            p += len;
            break;
        }
    }
    if (!word)
        return RESREQ_ERR_SYNTAX;
    p = skipBlanks(p);

    std::string value;
    // Quotes admit characters that a bare word cannot hold, such as blanks. Without a closing
    // quote the value runs to the end of the text.
    if (*p == '\'') {
        p++;
        const char *close = strchr(p, '\'');
        size_t len = close ? (size_t)(close - p) : strlen(p);
        value.assign(p, len);
        p += len;
        if (close)
            p++;
    } else {
        // A bare value ends at the first character that cannot be in a word, so in
        // type==any&&cpu<2 it is "any" and the rest is left for the caller.
        while (isIdentChar(*p))
            value += *p++;
    }
    // No host type, model or resource value is wider than a name.
    if (value.empty() || value.size() > MAX_WORD_LEN ||
        checkStringValue(value.c_str(), table, index) < 0)
        return RESREQ_ERR_VALUE;

    out += '[';
    out += res->name;
    out += " \"";
    out += word;
    out += "\" ";
    appendQuoted(out, value.c_str());
    out += ']';
    return RESREQ_OK;
}

// "defined(name)", after the word "defined" or a leading part of it.
static int newSelectDefined(const char *&p, kzInfo *table, std::string &out)
{
    p = skipBlanks(p);
    if (*p != '(')
        return RESREQ_ERR_SYNTAX;
    p++;
    std::string name;
    while (isIdentChar(*p))
        name += *p++;
    // The lookup also turns an alias into its row, and the row's own name is what gets written:
    // defined(swap) asks about the resource in row 9.
    int index = resIndex(name.c_str(), table);
    if (index < 0)
        return RESREQ_ERR_UNKNOWN;
    out += "[defined ";
    appendQuoted(out, table->resTable[index].name);
    out += " ]";
    p = skipBlanks(p);
    if (*p != ')')
        return RESREQ_ERR_SYNTAX;
    p++;
    return RESREQ_OK;
}

// Converts the operator form by copying operators and numbers and rewriting names. Whether
// parentheses balance or operators have operands is not checked here; that shows when the command
// is evaluated. Nothing reaches rv until the whole text has been read.
int parseNewSelect(const char *select, resVal *rv, kzInfo *table)
{
    if (!rv || !table)
        return RESREQ_ERR_SYNTAX;
    if (!select)
        select = "";

    std::string out = "expr ";
    const char *p = select;
    while (*p) {
        if (selectFull(out, rv))
            return RESREQ_ERR_SYNTAX;
        char c = *p;
        if (isBlank(c)) {
            p++;
            continue;
        }
        // Single characters are copied without looking at their neighbours, so "**" and "<<" pass
        // here and are refused by evalResReq. A number with an exponent does not pass as one: the
        // 'e' is taken as the start of a name.
        if (isDigit(c) || strchr("()=!><|&+-*/.", c)) {
            out += c;
            p++;
            continue;
        }
        // Brackets, dollar signs, double quotes, backslashes and semicolons end here. Together
        // with appendQuoted for string values, this keeps the client's text from reaching the
        // interpreter as a command or variable.
        if (!isLetter(c))
            return RESREQ_ERR_SYNTAX;

        const char *start = p;
        while (isIdentChar(*p))
            p++;
        size_t len = (size_t)(p - start);
        if (len > MAX_WORD_LEN)
            return RESREQ_ERR_UNKNOWN;
        std::string ident(start, len);

        // Resources are looked up before the word "defined", so a resource named like it, or like
        // a leading part of it, wins.
        int index = resIndex(ident.c_str(), table);
        int rc = RESREQ_OK;
        if (index >= 0) {
            const resourceItem *res = &table->resTable[index];
            if (res->valueType == RESOURCE_TYPE_BOOLEAN || res->valueType == RESOURCE_TYPE_NUMERIC) {
                // Written as typed: the evaluator has functions for the
                // aliases too.
                out += ident;
                out += "()";
            } else if (res->valueType == RESOURCE_TYPE_STRING) {
                rc = newSelectString(p, res, index, table, out);
            } else {
                rc = RESREQ_ERR_UNKNOWN;
            }
        } else if (strncmp(ident.c_str(), "defined", len) == 0 && len <= strlen("defined")) {
            // Any leading part is accepted, so def(cpu) means the same as defined(cpu).
            rc = newSelectDefined(p, table, out);
        } else {
            rc = RESREQ_ERR_UNKNOWN;
        }
        if (rc != RESREQ_OK)
            return rc;
    }
    rv->sections |= RESREQ_SELECT;
    return storeSelect(rv, out);
}

// Chooses the converter by the form of the text and leaves the command in rv->selectExpr.
int parseSelect(const char *select, resVal *rv, kzInfo *table)
{
    static const char fname[] = "parseSelect";

    if (logclass & (LC_SCHED | LC_TRACE))
        kz_syslog(LOG_DEBUG3, "%s: resReq=%s", fname, select ? select : "");

    int rc;
    switch (selectSyntax(select)) {
    case 0:
        rc = parseOldSelect(select, rv, table);
        break;
    case 1:
        rc = parseNewSelect(select, rv, table);
        break;
    default:
        // An unknown name or a bad value is final, so that the caller gets the more telling error.
        // After a syntax error the other form is tried: "1" fails as a colon term because of its
        // digit, then becomes "expr 1".
        rc = parseOldSelect(select, rv, table);
        if (rc != RESREQ_OK && rc != RESREQ_ERR_UNKNOWN && rc != RESREQ_ERR_VALUE)
            rc = parseNewSelect(select, rv, table);
        break;
    }
    // On failure the buffer is emptied, or the default command would remain and look like the
    // result.
    if (rc != RESREQ_OK && rv && rv->selectExpr && rv->selectExprSize > 0)
        rv->selectExpr[0] = '\0';
    return rc;
}

// Splits the requirement into its five sections, in the order select,
// order, rusage, filter, span; the texts point into the working copy.
static int parseSection(const char *resReq, char *section[5])
{
    static char empty[5][1];
    static const char *const keywords[5] = {"select", "order", "rusage", "filter", "span"};

    if (!resReq)
        return RESREQ_ERR_SYNTAX;
    size_t len = strlen(resReq);
    // The buffer may move here, so texts of an earlier call are invalid from now on.
    if (len + 1 > sectionBufSize) {
        char *grown = static_cast<char *>(realloc(sectionBuf, len + 1));
        if (!grown) {
            kzerrno = KZE_NO_MEMORY;
            return RESREQ_ERR_NOMEM;
        }
        sectionBuf = grown;
        sectionBufSize = len + 1;
    }
    memcpy(sectionBuf, resReq, len + 1);

    // Every keyword is looked for before the copy is cut up.
    char *found[5];
    for (int i = 0; i < 5; i++)
        found[i] = strstr(sectionBuf, keywords[i]);

    // A NUL over the first letter of a keyword ends the text before it, another over ']' ends the
    // section. "swap>5 order[cpu]" gives "swap>5 " for select and "cpu" for order.
    for (int i = 0; i < 5; i++) {
        empty[i][0] = '\0';
        if (!found[i]) {
            // Text before the first keyword is the select section unless a
            // select keyword is given.
            section[i] = i == 0 ? sectionBuf : empty[i];
            continue;
        }
        *found[i] = '\0';
        // The bracket must follow the keyword directly, without a blank.
        char *open = found[i] + strlen(keywords[i]);
        if (*open != '[')
            return RESREQ_ERR_SYNTAX;
        char *close = strchr(open + 1, ']');
        if (!close)
            return RESREQ_ERR_SYNTAX;
        *close = '\0';
        section[i] = open + 1;
    }
    // A section of blanks becomes empty, which is how parseResReq recognizes one to skip. For
    // select, a trailing blank would also make selectSyntax decide for the operator form.
    for (int i = 0; i < 5; i++)
        trimTrailingBlanks(section[i]);
    return RESREQ_OK;
}

// Fills in what holds for sections that are missing or not asked for, and allocates the arrays the
// section parsers write into. selectExpr must exist already.
static int setDefaultResVal(resVal *rv, kzInfo *table, int options)
{
    snprintf(rv->selectExpr, (size_t)rv->selectExprSize, "%s",
             (options & RESREQ_LOCAL_TYPE) ? LOCAL_SELECT : DEFAULT_SELECT);
    rv->nOrder = 2;
    // Order entries are row + 1, negative for the reverse direction; row 0 could not carry a sign
    // otherwise.
    rv->order[0] = R15S + 1;
    rv->order[1] = PG + 1;

    int nRes = table->nRes > 0 && table->resTable ? table->nRes : 0;
    // Kept within 0 to nRes, so that the default filter names only existing rows.
    int numIndx = table->numIndx > 0 ? (table->numIndx < nRes ? table->numIndx : nRes) : 0;
    // At least one element is requested, since malloc(0) may return null and would look like a
    // failure.
    rv->rusageVal = static_cast<float *>(malloc(sizeof(float) * (size_t)(nRes > 0 ? nRes : 1)));
    rv->filterIndx = static_cast<int *>(malloc(sizeof(int) * (size_t)(numIndx > 0 ? numIndx : 1)));
    if (!rv->rusageVal || !rv->filterIndx)
        return noMemory(rv);

    bool defaultUsage = !(options & RESREQ_NO_DEFAULT_RUSAGE);
    for (int i = 0; i < nRes; i++)
        rv->rusageVal[i] = UNSET_LOAD;
    rv->rusageMask = 0;
    // Unless switched off, the first three load indices get a usage of 1.0, giving mask 1 + 2 + 4
    // = 7. With a table of only two rows it is 3.
    for (int i = R15S; defaultUsage && i <= R15M && i < nRes; i++) {
        rv->rusageMask |= 1 << i;
        rv->rusageVal[i] = 1.0f;
    }

    rv->nFilter = numIndx;
    for (int i = 0; i < numIndx; i++)
        rv->filterIndx[i] = i;

    // One bit per resource: 40 resources need 40 / 32 + 1 = 2 words. The extra word guarantees
    // that word 0 exists even for an empty table.
    rv->rusageBitMaps = static_cast<int *>(calloc((size_t)(nRes / 32 + 1), sizeof(int)));
    if (!rv->rusageBitMaps)
        return noMemory(rv);
    for (int i = R15S; defaultUsage && i <= R15M && i < nRes; i++)
        rv->rusageBitMaps[0] |= 1 << i;

    // INT_MAX, and UNSET_LOAD for decay, mean that the requirement gave no value.
    rv->duration = INT_MAX;
    rv->decay = UNSET_LOAD;
    rv->hostsMin = rv->hostsMax = INT_MAX;
    rv->clustersMin = rv->clustersMax = INT_MAX;
    rv->ptile = INT_MAX;
    // Each section parser sets its own bit on success, so the caller can tell given values from
    // defaults.
    rv->sections = 0;
    return RESREQ_OK;
}

static int parseOrder(char *text, resVal *rv, kzInfo *table)
{
    tokenCursor cursor = {text};
    char *token;
    // A given order replaces the default one entirely.
    rv->nOrder = 0;
    while ((token = getNextToken(&cursor))) {
        bool descending = token[0] == '-';
        int index = resIndex(descending ? token + 1 : token, table);
        if (index < 0 || table->resTable[index].orderType == RESOURCE_ORDER_NONE)
            return RESREQ_ERR_UNKNOWN;
        // Names past the limit are dropped without an error and are not looked up.
        if (rv->nOrder == RESREQ_MAX_ORDER)
            break;
        // With "cpu" in row 1, "cpu" is stored as 2 and "-cpu" as -2.
        rv->order[rv->nOrder++] = descending ? -(index + 1) : index + 1;
    }
    rv->sections |= RESREQ_ORDER;
    return RESREQ_OK;
}

// Sets the bit of one resource in both forms. Row 35 is beyond the single-word mask and becomes
// bit 3 of word 1. The shifts are unsigned because bit 31 does not fit a signed int. 'index' must
// be a row of the table rusageBitMaps was sized for.
static void markUsage(resVal *rv, int index)
{
    if (index < 32)
        rv->rusageMask = (int)((unsigned)rv->rusageMask | (1u << index));
    rv->rusageBitMaps[index / 32] = (int)((unsigned)rv->rusageBitMaps[index / 32] | (1u << (index % 32)));
}

static int parseUsage(char *text, resVal *rv, kzInfo *table)
{
    tokenCursor cursor = {text};
    char *token;
    rv->rusageMask = 0;
    while ((token = getNextToken(&cursor))) {
        std::string name(token[0] == '-' ? token + 1 : token);
        int key = getKeyEntry(name.c_str());
        // These words belong to the span section and are refused even if a resource has the same
        // name.
        if (key == RESREQ_KEY_HOSTS || key == RESREQ_KEY_CLUSTERS || key == RESREQ_KEY_PTILE)
            return RESREQ_ERR_UNKNOWN;
        // Without a '=' the word is not an option and is looked up as a resource instead.
        if ((key == RESREQ_KEY_DURATION || key == RESREQ_KEY_DECAY) && *cursor.pos == '=') {
            double value;
            int rc = key == RESREQ_KEY_DURATION ? getDuration(&cursor, &value) : getNumber(&cursor, &value);
            if (rc < 0 || value < 0)
                return RESREQ_ERR_VALUE;
            // Converting a double beyond the range of int is undefined, hence the cap. Fractions
            // are dropped: 1.5 minutes become 1.
            if (key == RESREQ_KEY_DURATION)
                rv->duration = value >= (double)INT_MAX ? INT_MAX : (int)value;
            else
                rv->decay = (float)value;
            continue;
        }

        int index = resIndex(name.c_str(), table);
        if (index < 0)
            return RESREQ_ERR_UNKNOWN;
        const resourceItem *res = &table->resTable[index];
        // A static Boolean or string resource may be named, and a value given for it must still be
        // valid, but it leaves no trace in rv.
        bool usable = (res->flags & RESOURCE_FLAG_DYNAMIC) || res->valueType == RESOURCE_TYPE_NUMERIC;
        if (usable)
            markUsage(rv, index);
        if (*cursor.pos == '=') {
            double value;
            if (getNumber(&cursor, &value) < 0 || value < 0)
                return RESREQ_ERR_VALUE;
            // A static Boolean or string resource has no amount to keep.
            if (usable)
                rv->rusageVal[index] = (float)value;
        }
    }
    rv->sections |= RESREQ_RUSAGE;
    return RESREQ_OK;
}

// Replaces the default list of all load indices by the ones named. Repeated names are stored again
// and use up room in the list.
static int parseFilter(char *text, resVal *rv, kzInfo *table)
{
    tokenCursor cursor = {text};
    char *token;
    // The same limit by which setDefaultResVal sized filterIndx, so the two must stay in step.
    int numIndx = table->numIndx < table->nRes ? table->numIndx : table->nRes;
    rv->nFilter = 0;
    while ((token = getNextToken(&cursor))) {
        int index = resIndex(token, table);
        if (index < 0)
            return RESREQ_ERR_FILTER;
        int flags = table->resTable[index].flags;
        if (!(flags & RESOURCE_FLAG_DYNAMIC) || (flags & RESOURCE_FLAG_SHARED))
            return RESREQ_ERR_FILTER;
        // A load reply carries load indices only, and the list has room for
        // each once; a dynamic Boolean or string resource is no load index.
        if (index >= numIndx || rv->nFilter >= numIndx)
            return RESREQ_ERR_FILTER;
        rv->filterIndx[rv->nFilter++] = index;
    }
    rv->sections |= RESREQ_FILTER;
    return RESREQ_OK;
}

// Reads the host, cluster and per-host limits. Both numbers of a pair must be positive.
static int parseSpan(char *text, resVal *rv)
{
    tokenCursor cursor = {text};
    char *token;
    while ((token = getNextToken(&cursor))) {
        int key = getKeyEntry(token[0] == '-' ? token + 1 : token);
        if (key == RESREQ_KEY_DURATION)
            return RESREQ_ERR_UNKNOWN;
        int first, second;
        // The values are read before the word is judged, so an unknown word with a bad value is
        // reported as RESREQ_ERR_VALUE.
        if (getValPair(&cursor, &first, &second) < 0 || first <= 0 || second <= 0)
            return RESREQ_ERR_VALUE;
        switch (key) {
        case RESREQ_KEY_HOSTS:
            rv->hostsMin = first;
            rv->hostsMax = second;
            break;
        case RESREQ_KEY_CLUSTERS:
            rv->clustersMin = first;
            rv->clustersMax = second;
            break;
        case RESREQ_KEY_PTILE:
            // ptile takes a single number; an upper bound other than KZ_INFINIT_INT is refused.
            if (second != KZ_INFINIT_INT)
                return RESREQ_ERR_VALUE;
            rv->ptile = first;
            break;
        default:
            return RESREQ_ERR_UNKNOWN;
        }
    }
    rv->sections |= RESREQ_SPAN;
    return RESREQ_OK;
}

// Parses a whole requirement into rv, whose previous contents are overwritten, not freed. The
// caller releases the result with freeResVal, also after an error, when rv may be partly filled.
int parseResReq(const char *resReq, resVal *rv, kzInfo *table, int options)
{
    static const char fname[] = "parseResReq";

    if (logclass & (LC_SCHED | LC_TRACE))
        kz_syslog(LOG_DEBUG3, "%s: resReq=%s", fname, resReq ? resReq : "");

    if (!rv || !table)
        return RESREQ_ERR_SYNTAX;
    initResVal(rv);

    size_t len = kzStrlen(resReq);
    // Keeps 3 * len + 1 within an int.
    if (len > (size_t)(INT_MAX - 1) / 3)
        return noMemory(rv);
    // Conversion makes the text longer, so three times its length is provided. This size also sets
    // the cut-off of selectFull: 100 characters give 301 bytes and a limit of 261, unless the
    // minimum size is larger.
    int size = (int)(3 * len + 1);
    if (size < RESREQ_MIN_SELECT_SIZE)
        size = RESREQ_MIN_SELECT_SIZE;
    rv->selectExpr = static_cast<char *>(malloc((size_t)size));
    if (!rv->selectExpr)
        return noMemory(rv);
    rv->selectExpr[0] = '\0';
    rv->selectExprSize = size;

    char *section[5];
    int rc = parseSection(resReq, section);
    if (rc != RESREQ_OK)
        return rc;
    // Has to come before the section parsers, which write into the arrays allocated here.
    rc = setDefaultResVal(rv, table, options);
    if (rc < 0)
        return rc;

    // Select goes before rusage, so an amount given in the rusage section replaces one that
    // parseOldSelect noted for the same resource. A blank text may be passed on, as parseOldSelect
    // then keeps the default.
    if (options & RESREQ_SELECT) {
        rc = parseSelect(section[0], rv, table);
        if (rc != RESREQ_OK)
            return rc;
    }
    // A blank section keeps its defaults.
    if ((options & RESREQ_ORDER) && *section[1]) {
        rc = parseOrder(section[1], rv, table);
        if (rc != RESREQ_OK)
            return rc;
    }
    if ((options & RESREQ_RUSAGE) && *section[2]) {
        rc = parseUsage(section[2], rv, table);
        if (rc != RESREQ_OK)
            return rc;
    }
    if ((options & RESREQ_FILTER) && *section[3]) {
        rc = parseFilter(section[3], rv, table);
        if (rc != RESREQ_OK)
            return rc;
    }
    if ((options & RESREQ_SPAN) && *section[4]) {
        rc = parseSpan(section[4], rv);
        if (rc != RESREQ_OK)
            return rc;
    }
    return RESREQ_OK;
}

// Returns 1 if a resource of this name could not be called as name() in a select expression or
// would disturb Tcl's own functions, else 0.
int isTclUnsafeName(const char *name)
{
    // Tcl's own math functions; a resource of that name would replace one.
    static const char *const mathFuncs[] = {
        "abs",   "acos", "asin",  "atan",  "atan2", "bool", "ceil", "cos",  "cosh",
        "double", "entier", "exp", "floor", "fmod", "hypot", "int",  "isqrt", "log",
        "log10", "max",  "min",   "pow",   "rand",  "round", "sin", "sinh", "sqrt",
        "srand", "tan",  "tanh",  "wide"};

    if (!name || !isLetter(name[0]))
        return 1;  // a digit starts a number; "_" may not start a function name
    for (const char *p = name; *p; p++)
        if (!isLetter(*p) && !isDigit(*p) && *p != '_')
            return 1;

    // eq, ne, in and ni are operators unless a letter follows them at once.
    auto operatorAt = [](const char *p) {
        // "in_use" and "eq2" begin with an operator in this sense, because '_' and '2' are no
        // letters; "index" does not.
        return (strncmp(p, "eq", 2) == 0 || strncmp(p, "ne", 2) == 0 || strncmp(p, "in", 2) == 0 ||
                strncmp(p, "ni", 2) == 0) &&
               !isLetter(p[2]);
    };
    if (operatorAt(name))
        return 1;
    // Inf, Infinity and NaN in any case are numbers, also when an operator
    // word follows them.
    for (const char *number : {"infinity", "inf", "nan"}) {
        size_t len = strlen(number);
        // "INF" and "infeq" are caught, "info" is not. name[len] is read only after len characters
        // have matched, so it lies within the string.
        if (strncasecmp(name, number, len) == 0 && (name[len] == '\0' || operatorAt(name + len)))
            return 1;
    }
    // Compared with case, as Tcl's function names are: "max" is refused, "Max" is not.
    for (const char *func : mathFuncs)
        if (strcmp(name, func) == 0)
            return 1;
    return 0;
}

// String resources are called as commands, [name ...], where the rules for function names do not
// apply. One named "expr" would replace the command that each select text starts with.
int isTclUnsafeCommandName(const char *name)
{
    return !name || !*name || strcmp(name, "expr") == 0;
}
