#include "intlib/resreq.h"

// The parser's name tables are built with the requirement language.
void initParse(void) {}
