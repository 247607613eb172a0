// Small library utilities: numeric tests, copies, tokens, option parsing.
#ifndef KZ_LIB_MISC_H
#define KZ_LIB_MISC_H

#include <cstddef>
// optind and optarg are the C library's (declared there with C linkage).
#include <unistd.h>

// Value of getValPair for an absent part.
#define KZ_INFINIT_INT 2147483647

// Length of a string, 0 for a null pointer.  Used wherever a length is
// taken, since many texts of the program may be absent.
size_t kzStrlen(const char *s);

// Which daemon this process is.
enum {
    DAEMON_ID_UNKNOWN = 0,
    DAEMON_ID_DOK = 1,
    DAEMON_ID_NODEQD = 2,
    DAEMON_ID_VOQ = 3,
    DAEMON_ID_VOQ_MASTER = 4,
    DAEMON_ID_HEADQD = 5,
};
// Set by saveDaemonDir_ at start-up and by the election; 0 in a client
// program.
extern int daemonId;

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
