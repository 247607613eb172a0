#include "intlib/qmxtcl.h"

// The interpreter is created with the requirement language.
int initTcl(void)
{
    return 0;
}
