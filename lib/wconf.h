// Conditional configuration files: #define, #if, #elif, #else and #endif
// lines split a file into a tree of blocks, of which a program reads the
// selected lines as it would read a plain configuration file.  The public
// calls and the handle are declared in lib/kz.h.
#ifndef KZ_LIB_WCONF_H
#define KZ_LIB_WCONF_H

#include "lib/kz.h"

// confBlock.state while the file is read, and while its lines are read.
enum {
    BLOCK_ELSE_PART = 1,    // the block's #else or #elif has been met
    BLOCK_CLOSED = 2,       // its #endif has been met
    BLOCK_BEING_READ = 3,   // the traversal is inside one of its branches
};

// One block: a run of text lines (condition null), or a condition with
// the branches taken when it is true and when it is false (an #elif block
// or the #else part).  'next' follows at the same level.
struct confBlock {
    confBlock *thenBranch;
    confBlock *elseBranch;
    confBlock *next;
    char *condition;
    int firstLine;      // physical line number of lines[0]
    int numLines;
    char **lines;
    int state;
};

// A stack of blocks: top is -1 when empty; the array starts with room for
// 5 and doubles when full.
struct confStack {
    int top;
    int capacity;
    confBlock **blocks;
};

// An empty stack, or null when memory runs out.
confStack *initStack(void);
// 0, or -1 for a null stack or block or when the stack cannot grow (logged).
int pushStack(confStack *stack, confBlock *block);
// The top block, or null when the stack is null or empty.
confBlock *popStack(confStack *stack);
void freeStack(confStack *stack);

#endif
