/*
 * Hands only positive waits to kzSys; returns ms unchanged, even when negative.
 */
#include "lib/usleep.h"

#include "lib/osal.h"

int millisleep_(int ms)
{
    if (ms > 0)
        kzSys.millisleep(ms);
    return ms;
}
