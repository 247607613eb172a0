// Conditional configuration files: reading a file into blocks, the one
// pass over its selected lines, and the section operations over them.
#include "lib/wconf.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/confmisc.h"
#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/syslog.h"
#include "lib/words.h"

#define STACK_FIRST_CAPACITY 5
#define MACRO_FIRST_CAPACITY 5
#define LINES_FIRST_CAPACITY 8
#define LONG_LINE_FIRST_SIZE 512

static const char kGetconf[] = "kz_getconf";

// The joined line of getNextLineC_conf, replaced by its next call.  It
// grows with the line, so that no joined line is ever cut.
static char *longLine = nullptr;

// ---------------------------------------------------------------------------
// Block stacks.

confStack *initStack(void)
{
    confStack *stack = static_cast<confStack *>(malloc(sizeof *stack));
    if (!stack)
        return nullptr;
    stack->blocks = static_cast<confBlock **>(malloc(STACK_FIRST_CAPACITY * sizeof(confBlock *)));
    if (!stack->blocks) {
        free(stack);
        return nullptr;
    }
    stack->top = -1;
    stack->capacity = STACK_FIRST_CAPACITY;
    return stack;
}

int pushStack(confStack *stack, confBlock *block)
{
    if (!stack || !block)
        return -1;
    if (stack->top + 1 >= stack->capacity) {
        confBlock **grown = nullptr;
        if (stack->capacity <= INT_MAX / 2)
            grown = static_cast<confBlock **>(
                realloc(stack->blocks, 2 * static_cast<size_t>(stack->capacity) * sizeof(confBlock *)));
        if (!grown) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), "pushStack", "malloc");
            kzerrno = KZE_NO_MEMORY;
            return -1;
        }
        stack->blocks = grown;
        stack->capacity *= 2;
    }
    stack->blocks[++stack->top] = block;
    return 0;
}

confBlock *popStack(confStack *stack)
{
    if (!stack || stack->top < 0)
        return nullptr;
    return stack->blocks[stack->top--];
}

static confBlock *topOfStack(const confStack *stack)
{
    return stack && stack->top >= 0 ? stack->blocks[stack->top] : nullptr;
}

void freeStack(confStack *stack)
{
    if (!stack)
        return;
    free(stack->blocks);
    free(stack);
}

// ---------------------------------------------------------------------------
// Blocks and conditions.

static confBlock *newConfBlock(void)
{
    return static_cast<confBlock *>(calloc(1, sizeof(confBlock)));
}

// Frees the block and everything below and after it.  However deep the
// nesting or long the chain, this takes no stack and no memory: while the
// block has a branch, the branch's first block is lifted above it (the
// branch keeps that block's followers, and the block becomes its
// follower); a block without branches is freed and its follower is next.
// Every block is lifted at most once, so the work is linear.
static void freeConfBlock(confBlock *block)
{
    while (block) {
        confBlock **branch = block->thenBranch ? &block->thenBranch : &block->elseBranch;
        confBlock *lifted = *branch;
        if (lifted) {
            *branch = lifted->next;
            lifted->next = block;
            block = lifted;
            continue;
        }
        confBlock *next = block->next;
        for (int i = 0; i < block->numLines; ++i)
            free(block->lines[i]);
        free(block->lines);
        free(block->condition);
        free(block);
        block = next;
    }
}

static void noMemory(size_t size)
{
    kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 9, I18N_FUNC_D_FAIL_M), kGetconf, "malloc",
              size > INT_MAX ? INT_MAX : static_cast<int>(size));
    kzerrno = KZE_NO_MEMORY;
}

// realloc that logs as kz_getconf does; the old block stays valid on failure.
static void *growArray(void *array, size_t count, size_t elementSize)
{
    void *grown = count <= SIZE_MAX / elementSize ? realloc(array, count * elementSize) : nullptr;
    if (!grown)
        noMemory(count * elementSize);
    return grown;
}

static char *copyText(const char *text, size_t len)
{
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) {
        noMemory(len + 1);
        return nullptr;
    }
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

// Lists the condition with value 0 unless it is listed; 1, or 0 when
// memory runs out.
static int addCondition(condConf *handle, const char *name)
{
    for (int i = 0; i < handle->numConds; ++i)
        if (strcmp(handle->condNames[i], name) == 0)
            return 1;
    size_t count = static_cast<size_t>(handle->numConds) + 1;
    char **names = static_cast<char **>(growArray(handle->condNames, count, sizeof(char *)));
    if (!names)
        return 0;
    handle->condNames = names;
    int *values = static_cast<int *>(growArray(handle->condValues, count, sizeof(int)));
    if (!values)
        return 0;
    handle->condValues = values;
    char *copy = copyText(name, strlen(name));
    if (!copy)
        return 0;
    names[handle->numConds] = copy;
    values[handle->numConds] = 0;
    ++handle->numConds;
    return 1;
}

static int conditionValue(const condConf *handle, const char *name)
{
    for (int i = 0; i < handle->numConds; ++i)
        if (strcmp(handle->condNames[i], name) == 0)
            return handle->condValues[i] != 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Reading a file into blocks.

enum { DIR_TEXT, DIR_DEFINE, DIR_IF, DIR_ELIF, DIR_ELSE, DIR_ENDIF };

// What kz_getconf keeps while it reads one file.
struct confReader {
    const char *path;
    FILE *fp = nullptr;
    condConf *handle = nullptr;
    confStack *blockStack = nullptr;   // the #if block of each open level
    confStack *ptrStack = nullptr;     // the block owning the branch being filled, each level
    confBlock *last = nullptr;         // the block the next block is linked to
    char **macroNames = nullptr;       // the macro table, first definition first
    char **macroConds = nullptr;
    int numMacros = 0;
    int macroCapacity = 0;
    int lineCount = 0;                 // physical lines read
    int lineNum = 0;                   // the physical number of the current line
    bool failed = false;               // the reading of a line failed
};

static bool isBlankChar(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

static const char *skipBlanks(const char *p)
{
    while (*p && isBlankChar(*p))
        ++p;
    return p;
}

// The next raw line (as read, white space made blanks, trailing blanks
// gone), or null at the end of the file or when reading fails (r.failed,
// kzerrno 23 or 69).
static char *readRawLine(confReader &r)
{
    int before = r.lineCount;
    char *line = getNextLineD_(r.fp, &r.lineCount, 0);
    // A line cut where its buffer could not grow (kzerrno 23 beside a
    // line) is no line of the file; a read error (69) is no end of it.
    if (kzerrno != KZE_NO_ERR) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 3, I18N_FUNC_FAIL_MM), kGetconf, "getNextLineD_");
        r.failed = true;
        return nullptr;
    }
    if (!line)
        return nullptr;
    r.lineNum = before + 1;
    return line;
}

// The directive a line holds: its first word is "#" and a keyword in any
// case, touching; else DIR_TEXT.  *rest: the text after the word.
static int directiveOf(const char *line, const char **rest)
{
    static const struct {
        const char *word;
        int kind;
    } keywords[] = {
        {"define", DIR_DEFINE}, {"if", DIR_IF}, {"elif", DIR_ELIF}, {"else", DIR_ELSE}, {"endif", DIR_ENDIF},
    };
    const char *p = skipBlanks(line);
    if (*p != '#')
        return DIR_TEXT;
    const char *word = p + 1;
    const char *end = word;
    while (*end && !isBlankChar(*end))
        ++end;
    size_t len = static_cast<size_t>(end - word);
    for (const auto &k : keywords) {
        if (strlen(k.word) == len && strncasecmp(word, k.word, len) == 0) {
            *rest = end;
            return k.kind;
        }
    }
    return DIR_TEXT;
}

// The CONDITION of a directive: from the first non-blank character of
// 'rest', cut at a "#", trailing blanks removed.  Its length, 0 for none.
static size_t conditionText(const char *rest, const char **start)
{
    rest = skipBlanks(rest);
    const char *end = strchr(rest, '#');
    if (!end)
        end = rest + strlen(rest);
    while (end > rest && isBlankChar(end[-1]))
        --end;
    *start = rest;
    return static_cast<size_t>(end - rest);
}

// The condition of the first definition of the macro, or null.
static const char *macroCondition(const confReader &r, const char *name)
{
    for (int i = 0; i < r.numMacros; ++i)
        if (strcmp(r.macroNames[i], name) == 0)
            return r.macroConds[i];
    return nullptr;
}

// A copy of the condition, an earlier macro replaced by its condition.
static char *substitute(const confReader &r, const char *text, size_t len)
{
    char *cond = copyText(text, len);
    if (!cond)
        return nullptr;
    const char *macro = macroCondition(r, cond);
    if (!macro)
        return cond;
    free(cond);
    return copyText(macro, strlen(macro));
}

// Attaches the new block after the last one and makes it the last: into
// an open condition block's branch (its then-branch until its else part
// begins), else as the follower.  The first block is the root.  Every
// block is attached exactly once; a last block without a free link (which
// the checks of #else and #elif rule out) makes this fail, the new block
// freed, rather than lose the block.
static bool linkBlock(confReader &r, confBlock *block)
{
    confBlock *last = r.last;
    bool linked = true;
    if (!last) {
        r.handle->tree.root = block;
    } else if (last->condition && last->state != BLOCK_CLOSED) {
        if (last->state != BLOCK_ELSE_PART && !last->thenBranch)
            last->thenBranch = block;
        else if (!last->elseBranch)
            last->elseBranch = block;
        else
            linked = false;
    } else if (!last->next) {
        last->next = block;
    } else {
        linked = false;
    }
    if (!linked) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), kGetconf, "linkBlock");
        freeConfBlock(block);
        return false;
    }
    r.last = block;
    return true;
}

// A new condition block linked after the last one, its condition listed.
static confBlock *linkConditionBlock(confReader &r, const char *text, size_t len)
{
    confBlock *block = newConfBlock();
    if (!block) {
        noMemory(sizeof(confBlock));
        return nullptr;
    }
    block->firstLine = r.lineNum;
    block->condition = substitute(r, text, len);
    if (!block->condition) {
        free(block);
        return nullptr;
    }
    if (!linkBlock(r, block))
        return nullptr;
    if (!addCondition(r.handle, block->condition))
        return nullptr;
    return block;
}

// A run of text lines from *line up to the next directive line, which is
// left in *line (null at the end of the file).
static bool readTextRun(confReader &r, char **line)
{
    confBlock *block = newConfBlock();
    if (!block) {
        noMemory(sizeof(confBlock));
        return false;
    }
    block->firstLine = r.lineNum;
    if (!linkBlock(r, block))
        return false;
    size_t capacity = 0;
    const char *rest;
    do {
        if (static_cast<size_t>(block->numLines) == capacity) {
            size_t grownCapacity = capacity ? 2 * capacity : LINES_FIRST_CAPACITY;
            if (grownCapacity > INT_MAX) {
                noMemory(SIZE_MAX);
                return false;
            }
            char **lines = static_cast<char **>(growArray(block->lines, grownCapacity, sizeof(char *)));
            if (!lines)
                return false;
            block->lines = lines;
            capacity = grownCapacity;
        }
        char *copy = copyText(*line, strlen(*line));
        if (!copy)
            return false;
        block->lines[block->numLines++] = copy;
        *line = readRawLine(r);
    } while (*line && directiveOf(*line, &rest) == DIR_TEXT);
    return !r.failed;
}

static bool growMacros(confReader &r)
{
    size_t capacity = r.macroCapacity ? 2 * static_cast<size_t>(r.macroCapacity) : MACRO_FIRST_CAPACITY;
    if (capacity > INT_MAX) {
        noMemory(SIZE_MAX);
        return false;
    }
    char **names = static_cast<char **>(growArray(r.macroNames, capacity, sizeof(char *)));
    if (!names)
        return false;
    r.macroNames = names;
    char **conds = static_cast<char **>(growArray(r.macroConds, capacity, sizeof(char *)));
    if (!conds)
        return false;
    r.macroConds = conds;
    r.macroCapacity = static_cast<int>(capacity);
    return true;
}

static bool defineMacro(confReader &r, const char *rest)
{
    const char *name = skipBlanks(rest);
    const char *nameEnd = name;
    while (*nameEnd && !isBlankChar(*nameEnd))
        ++nameEnd;
    if (nameEnd == name) {
        kz_syslog(LOG_ERR, "%s: %s(%d): %s.", kGetconf, r.path, r.lineNum,
                  I18N(KZ_NL_SETN_LIB, 6002, "Both macro and condition name expected after #define"));
        return false;
    }
    const char *condStart;
    size_t condLen = conditionText(nameEnd, &condStart);
    if (condLen == 0) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): %s", r.path, r.lineNum,
                  I18N(KZ_NL_SETN_LIB, 6003, "Both macro and condition name expected after #define."));
        return false;
    }

    char *macro = copyText(name, static_cast<size_t>(nameEnd - name));
    if (!macro)
        return false;
    if (macroCondition(r, macro)) {
        free(macro);   // the first definition is the one used
        return true;
    }
    char *cond = substitute(r, condStart, condLen);
    if (!cond) {
        free(macro);
        return false;
    }
    if (r.numMacros == r.macroCapacity && !growMacros(r)) {
        free(macro);
        free(cond);
        return false;
    }
    r.macroNames[r.numMacros] = macro;
    r.macroConds[r.numMacros] = cond;
    ++r.numMacros;
    return true;
}

static bool openIf(confReader &r, const char *rest)
{
    const char *cond;
    size_t len = conditionText(rest, &cond);
    if (len == 0) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): %s.", r.path, r.lineNum,
                  I18N(KZ_NL_SETN_LIB, 6004, "Condition name expected after #if."));
        return false;
    }
    confBlock *block = linkConditionBlock(r, cond, len);
    return block && pushStack(r.blockStack, block) == 0 && pushStack(r.ptrStack, block) == 0;
}

static bool openElif(confReader &r, const char *rest)
{
    if (r.blockStack->top < 0) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): If-less elif.", r.path, r.lineNum);
        return false;
    }
    const char *cond;
    size_t len = conditionText(rest, &cond);
    if (len == 0) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): %s.", r.path, r.lineNum,
                  I18N(KZ_NL_SETN_LIB, 6005, "Condition name expected after #elif."));
        return false;
    }
    // After #else the level has no branch left for an #elif; taking one
    // would make a block that follows the whole #if and is always read.
    confBlock *owner = popStack(r.ptrStack);
    if (owner->state == BLOCK_ELSE_PART) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): elif after else.", r.path, r.lineNum);
        return false;
    }
    owner->state = BLOCK_ELSE_PART;
    r.last = owner;
    confBlock *block = linkConditionBlock(r, cond, len);
    return block && pushStack(r.ptrStack, block) == 0;
}

static bool openElse(confReader &r)
{
    if (r.blockStack->top < 0) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): If-less else.", r.path, r.lineNum);
        return false;
    }
    // A second #else would, like an #elif after #else, make a block that
    // is always read.
    confBlock *owner = topOfStack(r.ptrStack);
    if (owner->state == BLOCK_ELSE_PART) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): Second else.", r.path, r.lineNum);
        return false;
    }
    owner->state = BLOCK_ELSE_PART;
    r.last = owner;
    return true;
}

static bool closeIf(confReader &r)
{
    if (r.blockStack->top < 0) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): If-less endif.", r.path, r.lineNum);
        return false;
    }
    confBlock *ifBlock = popStack(r.blockStack);
    popStack(r.ptrStack);
    ifBlock->state = BLOCK_CLOSED;
    r.last = ifBlock;
    return true;
}

static bool readBlocks(confReader &r)
{
    char *line = readRawLine(r);
    while (line) {
        const char *rest = nullptr;
        int kind = directiveOf(line, &rest);
        bool ok = false;
        switch (kind) {
        case DIR_TEXT:
            if (!readTextRun(r, &line))
                return false;
            continue;   // 'line' is the directive that ended the run
        case DIR_DEFINE:
            ok = defineMacro(r, rest);
            break;
        case DIR_IF:
            ok = openIf(r, rest);
            break;
        case DIR_ELIF:
            ok = openElif(r, rest);
            break;
        case DIR_ELSE:
            ok = openElse(r);
            break;
        case DIR_ENDIF:
            ok = closeIf(r);
            break;
        }
        if (!ok)
            return false;
        line = readRawLine(r);
    }
    if (r.failed)
        return false;
    if (r.blockStack->top >= 0) {
        kz_syslog(LOG_ERR, "kz_getconf: %s(%d): %s endif.", r.path, r.lineNum,
                  I18N(KZ_NL_SETN_LIB, 6006, "Missing"));
        return false;
    }
    return true;
}

// Frees what only the reading needs; with 'keepHandle' false the handle
// too.  Leaves kzerrno alone.
static void endReading(confReader &r, bool keepHandle)
{
    for (int i = 0; i < r.numMacros; ++i) {
        free(r.macroNames[i]);
        free(r.macroConds[i]);
    }
    free(r.macroNames);
    free(r.macroConds);
    freeStack(r.blockStack);
    freeStack(r.ptrStack);
    if (r.fp)
        fclose(r.fp);
    if (!keepHandle)
        kz_freeconf(r.handle);
}

condConf *kz_getconf(const char *path)
{
    kzerrno = KZE_NO_ERR;
    if (!path) {
        kz_syslog(LOG_ERR, "%s: %s.", kGetconf, I18N(KZ_NL_SETN_LIB, 6000, "Null filename"));
        kzerrno = KZE_CONF_FILE;
        return nullptr;
    }

    confReader r;
    r.path = path;
    r.handle = static_cast<condConf *>(calloc(1, sizeof(condConf)));
    r.blockStack = initStack();
    r.ptrStack = initStack();
    if (!r.handle || !r.blockStack || !r.ptrStack) {
        noMemory(sizeof(condConf));
        endReading(r, false);
        return nullptr;
    }
    r.fp = fopen(path, "r");
    if (!r.fp) {
        kz_syslog(LOG_ERR, "%s: %s <%s>.", kGetconf,
                  I18N(KZ_NL_SETN_LIB, 6001, "Can't open configuration file"), path);
        endReading(r, false);
        kzerrno = KZE_CONF_FILE;
        return nullptr;
    }

    if (!readBlocks(r)) {
        endReading(r, false);   // kzerrno: 0 after a syntax error, else the failure's
        return nullptr;
    }
    confCursor &tree = r.handle->tree;
    tree.current = tree.root;
    tree.lineIndex = 0;
    tree.fileName = copyText(path, strlen(path));
    tree.stack = initStack();
    if (!tree.fileName || !tree.stack) {
        noMemory(strlen(path) + 1);
        endReading(r, false);
        return nullptr;
    }
    endReading(r, true);
    kzerrno = KZE_NO_ERR;
    return r.handle;
}

void kz_freeconf(condConf *handle)
{
    if (!handle)
        return;
    freeConfBlock(handle->tree.root);
    free(handle->tree.fileName);
    freeStack(handle->tree.stack);
    for (int i = 0; i < handle->numConds; ++i)
        free(handle->condNames[i]);
    free(handle->condNames);
    free(handle->condValues);
    free(handle);
    // The last joined line goes with the file it came from.
    free(longLine);
    longLine = nullptr;
}

// ---------------------------------------------------------------------------
// The selected lines.

// The next text line of the traversal and its physical number; null at
// the end, or with kzerrno 23 when the traversal stack cannot grow.  The
// traversal keeps its place in the cursor and its path in the cursor's
// stack, so that no nesting or chain of blocks costs call depth.
static char *nextRawLine(condConf *handle, int *number)
{
    confCursor &cursor = handle->tree;
    for (;;) {
        confBlock *block = cursor.current;
        if (!block) {
            // The end of a branch: back to the innermost condition block
            // being read, which is left below.
            block = topOfStack(cursor.stack);
            if (!block)
                return nullptr;
            cursor.current = block;
            cursor.lineIndex = 0;
            continue;
        }
        if (block->condition) {
            if (block->state != BLOCK_BEING_READ) {
                if (pushStack(cursor.stack, block) < 0)
                    return nullptr;
                block->state = BLOCK_BEING_READ;
                cursor.current = conditionValue(handle, block->condition) ? block->thenBranch : block->elseBranch;
            } else {
                popStack(cursor.stack);
                block->state = 0;
                cursor.current = block->next;
            }
            cursor.lineIndex = 0;
            continue;
        }
        if (cursor.lineIndex < block->numLines) {
            *number = block->firstLine + cursor.lineIndex;
            return block->lines[cursor.lineIndex++];
        }
        cursor.current = block->next;
        cursor.lineIndex = 0;
    }
}

// Makes room for 'need' bytes in longLine, which holds 'size'; false with
// kzerrno 23 when memory runs out.
static bool reserveLongLine(size_t *size, size_t need)
{
    if (need <= *size)
        return true;
    size_t grownSize = *size ? *size : LONG_LINE_FIRST_SIZE;
    while (grownSize < need)
        grownSize *= 2;
    char *grown = static_cast<char *>(realloc(longLine, grownSize));
    if (!grown) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 9, I18N_FUNC_D_FAIL_M), "getNextLineC_conf", "malloc",
                  grownSize > INT_MAX ? INT_MAX : static_cast<int>(grownSize));
        kzerrno = KZE_NO_MEMORY;
        return false;
    }
    longLine = grown;
    *size = grownSize;
    return true;
}

char *getNextLineC_conf(condConf *handle, int *lineCounter, int flag)
{
    kzerrno = KZE_NO_ERR;
    if (!handle)
        return nullptr;
    free(longLine);
    longLine = nullptr;
    int ownCount = 0;
    if (!lineCounter)
        lineCounter = &ownCount;

    size_t size = 0;
    size_t len = 0;
    for (;;) {
        int number = 0;
        char *raw = nextRawLine(handle, &number);
        if (!raw) {
            // The end (a pending continued line is dropped), or no memory.
            free(longLine);
            longLine = nullptr;
            return nullptr;
        }
        *lineCounter = number;
        if (!flag) {
            if (*raw)
                return raw;
            continue;
        }

        if (!reserveLongLine(&size, len + strlen(raw) + 1)) {
            free(longLine);
            longLine = nullptr;
            return nullptr;
        }
        // A "#" starts a comment even between quotes; a backslash at the
        // end continues the line and goes, any other backslash goes with
        // the character after it.
        bool continued = false;
        for (const char *p = raw; *p && *p != '#'; ++p) {
            if (*p == '\\') {
                if (p[1] == '\0') {
                    continued = true;
                    break;
                }
                ++p;
                continue;
            }
            longLine[len++] = isBlankChar(*p) ? ' ' : *p;
        }
        if (!continued)
            while (len > 0 && longLine[len - 1] == ' ')
                --len;
        longLine[len] = '\0';
        if (!continued && len > 0)
            return longLine;
    }
}

char *getNextLine_conf(condConf *handle, int flag)
{
    int lineCounter = 0;
    return getNextLineC_conf(handle, &lineCounter, flag);
}

// ---------------------------------------------------------------------------
// The section operations over the selected lines.

static char *nextSelectedLine(void *from, int *lineCounter)
{
    return getNextLineC_conf(static_cast<condConf *>(from), lineCounter, 1);
}

static confLineSource selectedLines(condConf *handle)
{
    return {nextSelectedLine, handle};
}

static const sectionFlavour condSections = {
    "readHvalues_conf", 5414, 5415, 5416, 5417, -2, "doSkipSection_conf", 5419, 5420,
};

char *getBeginLine_conf(condConf *handle, int *lineCounter)
{
    if (!handle)
        return nullptr;
    return getBeginLineFrom(selectedLines(handle), lineCounter);
}

int readHvalues_conf(keylist *list, const char *line, condConf *handle, const char *fileName, int *lineCounter,
                     int exact, const char *sectionName)
{
    if (!handle || !line)
        return -1;
    return readHvaluesFrom(condSections, list, line, selectedLines(handle), fileName, lineCounter, exact,
                           sectionName);
}

void doSkipSection_conf(condConf *handle, int *lineCounter, const char *fileName, const char *sectionName)
{
    if (!handle)
        return;
    doSkipSectionFrom(condSections, selectedLines(handle), lineCounter, fileName, sectionName);
}
