// Millisecond sleep.
#ifndef KZ_LIB_USLEEP_H
#define KZ_LIB_USLEEP_H

// Sleeps the given milliseconds through the clock seam, resuming after
// interrupting signals; returns 0.
int millisleep_(int ms);

#endif
