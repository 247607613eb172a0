// Operating-system layer: the few platform calls the library hides, and
// the seam through which tests replace the clock and sleeps.
#ifndef KZ_LIB_OSAL_H
#define KZ_LIB_OSAL_H

#include <sys/time.h>
#include <ctime>

// Every read of the clock and every sleep of the library and the daemon
// goes through this table, so that a test can advance time instead of
// waiting for it.
struct kzSysTable {
    time_t (*time)(time_t *out);
    int (*gettimeofday)(struct timeval *tv);
    void (*millisleep)(int ms);
};
extern kzSysTable kzSys;
// Restores the real calls.
void kzSysReset(void);

int osInit_(void);
char *osPathName_(char *path);
char *osHomeEnvVar_(void);
char *osConvertPath_(char *path);
int osProcAlive_(int pid);

// Critical sections: no-ops in this single-threaded program.
typedef void *kzCritSect;
kzCritSect *critSectInit_(kzCritSect *cs);
kzCritSect *critSectEnter_(kzCritSect *cs);
kzCritSect *critSectLeave_(kzCritSect *cs);

#endif
