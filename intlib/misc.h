// Daemon-support utilities.
#ifndef KZ_INTLIB_MISC_H
#define KZ_INTLIB_MISC_H

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "lib/misc.h"   // kzStrlen

char **parseCommandArgs(char *command, char *text);
int putMaskLevel(int level, char **text);
int FCLOSEUP(FILE **fp);
char *getExeFileName(char *name);
int hostValue(void);
int getBootTime(time_t *out);
void *safe_calloc(size_t count, size_t size);
// Tests: the state of this layer and the base library's back to what a
// fresh process has (kzResetLibState, lib/osal.h): no timer pending, no
// compiled select command, no names of initParse, no daemon directory.
// The Tcl interpreter and its registered names stay.
void kzintResetState(void);
int matchName(const char *pattern, const char *name);

#endif
