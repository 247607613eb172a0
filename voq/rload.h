// Local load sampling and the sampling step: the samplers of the eleven
// built-in load indices over the Linux sources of voq/procload.h, the
// host's static figures, and readLoad, which turns the samples into the
// local host's load values once per exchange interval.
#ifndef VOQ_RLOAD_H
#define VOQ_RLOAD_H

#include <cstdint>

#include "voq/index.h"    // NBUILTINDEX

// e^-1/4: new average = old × factor + sample × (1 − factor).
#define EXP_FACTOR 0.77880078f
// Consecutive failed processor reads tolerated before the daemon ends
// (QMX_VOQ_KSTAT_RETRY overrides it).
#define KSTAT_RETRY_DEFAULT 64
// Idle minutes reported when the login records cannot be read: 180 days.
#define IDLE_NO_LOGIN_RECORDS 259200.0f
// Idle seconds of a display line or of a terminal that cannot be stat'ed:
// 180 days.
#define TERM_IDLE_MAX 15552000.0
// Seconds between two run-queue samples.
#define QUEUE_SAMPLE_SECONDS 5.0
// Exchange-time seconds between fresh reads of the cached samplers.
#define IDLE_REREAD_SECONDS 30.0f
#define TMP_REREAD_SECONDS 120.0f
#define SWAP_REREAD_SECONDS 45.0f

// Processors found on the host, and the count that normalises run queues
// and turns ticks into elapsed time (NCPUS when set); 1 until set.
extern int ecpus;
extern int ncpus;
extern int kstat_retry;

// Values the external program reports for built-in indices; UNSET_LOAD
// where it reports none.
extern float overRide[NBUILTINDEX];
// Exchange steps during which the local host still counts the extra load
// of a placement (set by the load adjustment, with extraload).
extern int jobxfer;

// Start-up, in this order: initReadLoad; then, outside checking mode,
// initConfInfo, satIndex, loadIndex.  *loadStatusP is 0, or -1 when the
// load sources cannot be read (the built-in indices are then never
// sampled).
void initReadLoad(int checkMode, int *loadStatusP);
// Processors, TCP port (network byte order) and host number into the
// local host's statInfo; marks it valid.
void initConfInfo(void);
// The local host's busy thresholds into li.
void satIndex(void);
// Widens the send thresholds of the run-queue rows by processor count.
void loadIndex(void);
// The sampling step, once per sampling interval.
void readLoad(int loadStatus);

// The samplers.
void queueLength(float *r15s, float *r1m, float *r15m);
// Idle and busy ticks since the previous call, all processors together;
// ticks of I/O wait are neither.  The first call gives idle = total = 1.
// Also forms the paging and I/O differences of the sample.
void cpuTime(double *idle, double *total);
float getpaging(float elapsed);
float getIoRate(float elapsed);
// Idle minutes; *logins gets the number of distinct users logged in.
float idletime(int *logins);
// Seconds since the terminal line was last used: TERM_IDLE_MAX for a
// display line (one holding ':') or a device that cannot be stat'ed, 0
// for an access time in the future.
double getutime(const char *line);
// Seconds since the later access of the keyboard and mouse devices, 0 when
// in the future; the current time when neither exists.
double getXIdle(void);
float getswap(void);
int getTotalSwap(void);
float tmpspace(void);
int realMem(float factor);
void expSmooth(float *average, float sample, float factor);
int cpuStatCount(void);

// Tests: every sampler cache, counter and the sampling state back to the
// start values.
void resetLoadSampling(void);

#endif
