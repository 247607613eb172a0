// Small library utilities: numeric tests, copies, tokens, option parsing.
#ifndef KZ_LIB_MISC_H
#define KZ_LIB_MISC_H

#include <cstddef>
// optind and optarg are the C library's (declared there with C linkage).
#include <unistd.h>

// Value of getValPair for an absent part.
#define KZ_INFINIT_INT 2147483647

// Cursor record of getNextToken and getValPair: the current position.
struct tokenCursor {
    char *pos;
};

int isint_(const char *s);
int isanumber_(const char *s);
char *putstr_(const char *s);
char *strToLower_(char *s);
void *myrealloc(void *ptr, size_t size);
int putEnv(const char *name, const char *value);
char *chDisplay_(char *setting);
// A token longer than 511 characters is returned cut; the cursor still
// moves over all of it.
char *getNextToken(tokenCursor *cursor);
int getValPair(tokenCursor *cursor, int *first, int *second);
// Next option named in spec ("V|h|d:": '|' no argument, ':' one), null at
// the end of the options, ":" on an error.  A report goes to standard
// error, or, when errMsg is given, into a buffer of the function whose
// address is stored in *errMsg (valid until the next report).
char *my_getopt(int argc, char **argv, const char *spec, char **errMsg);
int isAllowCross(const char *value);

#endif
