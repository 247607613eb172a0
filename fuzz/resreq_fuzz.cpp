// One resource requirement through the section splitter, every section
// parser and the select translation.  The first input byte holds the parse
// options; the rest, up to 511 characters, is the requirement.  Besides the
// sanitizers, each result is checked: the record's counts and indices stay
// within their arrays, and the select command is one Tcl command in which
// nothing is substituted but the translation's own commands with literal
// words, so that no text of a requirement can run as a command.
#include <tcl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "intlib/resreq.h"
#include "voq/conf.h"
#include "fixtures.h"

namespace {

// A finished table: load indices (with one user index), static numeric,
// Boolean and string rows, a shared dynamic resource at the end.
const fixtures::ResourceRow rows[] = {
    {"r15s", 1, 0, 0x7},   {"r1m", 1, 0, 0x7},    {"r15m", 1, 0, 0x7},   {"ut", 1, 0, 0x7},
    {"pg", 1, 0, 0x7},     {"io", 1, 0, 0x7},     {"ls", 1, 0, 0x7},     {"it", 1, 1, 0x7},
    {"tmp", 1, 1, 0x7},    {"swp", 1, 1, 0x7},    {"mem", 1, 1, 0x7},    {"ulx", 1, 0, 0x6},
    {"ncpus", 1, 1, 0x5},  {"ndisks", 1, 1, 0x5}, {"maxmem", 1, 1, 0x5}, {"maxswp", 1, 1, 0x5},
    {"maxtmp", 1, 1, 0x5}, {"cpuf", 1, 1, 0x5},   {"rexpri", 1, 2, 0x5}, {"scratch", 1, 1, 0x44},
    {"server", 0, 2, 0x5}, {"fs", 0, 2, 0x4},     {"dynbool", 0, 2, 0x6}, {"type", 2, 2, 0x5},
    {"model", 2, 2, 0x5},  {"status", 2, 2, 0x5}, {"hname", 2, 2, 0x5},  {"osrel", 2, 2, 0x4},
    {"lic", 1, 1, 0x4a},
};
const int NRES = sizeof rows / sizeof rows[0];

kzInfo table;
resourceItem items[NRES];
Tcl_Interp *interp;
std::set<std::string> stringCommands;

[[noreturn]] void fail(const char *what, const char *text)
{
    fprintf(stderr, "resreq_fuzz: %s: <%s>\n", what, text ? text : "(null)");
    abort();
}

// Literal text that expr reads again may hold nothing it would substitute.
void checkExprText(const char *start, int size, const char *script)
{
    for (int i = 0; i < size; i++)
        if (strchr("$[]\"{}\\", start[i]))
            fail("substitution character in the expression", script);
}

// A [command] inside the expression: one of the translation's commands,
// every further word literal.
void checkCommand(const char *start, int size, const char *script)
{
    Tcl_Parse parse;
    if (Tcl_ParseCommand(interp, start, size, 1, &parse) != TCL_OK)
        fail("nested command does not parse", script);
    if (parse.commandStart + parse.commandSize != start + size)
        fail("more than one nested command", script);
    if (parse.numWords < 2 || parse.numWords > 3)
        fail("nested command with a bad word count", script);
    Tcl_Token *token = parse.tokenPtr;
    for (int word = 0; word < parse.numWords; word++) {
        if (token->type != TCL_TOKEN_WORD && token->type != TCL_TOKEN_SIMPLE_WORD)
            fail("nested word of an unexpected kind", script);
        for (int i = 1; i <= token->numComponents; i++)
            if (token[i].type != TCL_TOKEN_TEXT && token[i].type != TCL_TOKEN_BS)
                fail("substitution in a nested word", script);
        if (word == 0) {
            std::string name(token->start, (size_t)token->size);
            if (token->type != TCL_TOKEN_SIMPLE_WORD || (name != "defined" && !stringCommands.count(name)))
                fail("nested command that the translation does not write", script);
            if ((name == "defined") != (parse.numWords == 2))
                fail("nested command with a bad word count", script);
        }
        token += 1 + token->numComponents;
    }
    Tcl_FreeParse(&parse);
}

void checkScript(const char *script)
{
    Tcl_Parse parse;
    int len = (int)strlen(script);
    if (Tcl_ParseCommand(interp, script, len, 0, &parse) != TCL_OK)
        fail("select command does not parse", script);
    if (parse.commandStart + parse.commandSize != script + len)
        fail("more than one command", script);
    Tcl_Token *token = parse.tokenPtr;
    for (int word = 0; word < parse.numWords; word++) {
        if (word == 0 && (token->type != TCL_TOKEN_SIMPLE_WORD || strncmp(token->start, "expr", 4) != 0 ||
                          token->size != 4))
            fail("command other than expr", script);
        for (int i = 1; i <= token->numComponents; i++) {
            Tcl_Token *part = &token[i];
            switch (part->type) {
            case TCL_TOKEN_TEXT:
                checkExprText(part->start, part->size, script);
                break;
            case TCL_TOKEN_COMMAND:
                checkCommand(part->start + 1, part->size - 2, script);
                break;
            default:
                fail("variable or backslash in the expression", script);
            }
        }
        token += 1 + token->numComponents;
    }
    Tcl_FreeParse(&parse);
}

void checkRecord(const resVal &rv, const char *text)
{
    if (!rv.selectExpr || strncmp(rv.selectExpr, "expr ", 5) != 0)
        fail("select command missing", text);
    if (strlen(rv.selectExpr) >= (size_t)rv.selectExprSize)
        fail("select command beyond its buffer", text);
    if (rv.nOrder < 0 || rv.nOrder > RESREQ_MAX_ORDER)
        fail("order count", text);
    for (int i = 0; i < rv.nOrder; i++)
        if (rv.order[i] == 0 || rv.order[i] > NRES || rv.order[i] < -NRES)
            fail("order key", text);
    if (rv.nFilter < 0 || rv.nFilter > table.numIndx)
        fail("filter count", text);
    for (int i = 0; i < rv.nFilter; i++)
        if (rv.filterIndx[i] < 0 || rv.filterIndx[i] >= table.numIndx)
            fail("filter entry", text);
    for (int i = 0; i < NRES; i++)
        if (!(rv.rusageVal[i] >= 0.0f))
            fail("usage amount", text);
    if (rv.duration < 0)
        fail("duration", text);
    checkScript(rv.selectExpr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fixtures::fillResourceTable(&table, items, rows, NRES, 12, {"LINUX", "SUNSOL"}, {"X86"});
    table.numUserIndx = 1;
    for (int i = 0; i < NRES; i++)
        if (rows[i].valueType == RESOURCE_TYPE_STRING)
            stringCommands.insert(rows[i].name);
    initParse(&table);
    interp = Tcl_CreateInterp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int options = data[0] & 0x7f;
    size_t len = size - 1 > 511 ? 511 : size - 1;
    std::string text(reinterpret_cast<const char *>(data + 1), len);

    resVal rv;
    initResVal(&rv);
    int rc = parseResReq(text.c_str(), &rv, &table, options);
    if (rc > RESREQ_OK || rc < RESREQ_ERR_NOMEM)
        fail("result out of range", text.c_str());
    if (rc == RESREQ_OK)
        checkRecord(rv, text.c_str());
    freeResVal(&rv);
    return 0;
}
