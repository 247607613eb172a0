// Millisecond sleep.
#ifndef KZ_LIB_USLEEP_H
#define KZ_LIB_USLEEP_H

// Sleeps the given milliseconds through the clock seam, resuming after
// interrupting signals (at once for 0 or less); returns its argument.
int millisleep_(int ms);

#endif
