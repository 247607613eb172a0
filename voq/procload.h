// Linux sources of the built-in load indices and of the host's static
// information.  This layer reads raw quantities and does the arithmetic on
// them (counter differences, unit conversions); when to read, smoothing
// and caching belong to the samplers of voq/rload.h built on top of it.
//
//   r15s, r1m, r15m  /proc/loadavg (1- and 15-minute averages) and
//                    procs_running of /proc/stat (the run queue, which
//                    counts the reading process itself)
//   ut               aggregate "cpu" line of /proc/stat: idle ticks are
//                    idle; user, nice, system, irq, softirq and steal
//                    ticks are busy (guest time is already inside user
//                    and nice); iowait ticks are neither, and count only
//                    in the elapsed time of the rates
//   pg               pswpin + pswpout of /proc/vmstat, pages
//   io               pgpgin + pgpgout of /proc/vmstat, KiB
//   ls, it           USER_PROCESS login records (getutxent) and the access
//                    times of devices (stat of /dev/<line>, /dev/kbd,
//                    /dev/mouse)
//   tmp              statvfs of /tmp, MB available to unprivileged users
//   swp              free swap plus available memory, MB
//   mem              MemAvailable, at most MemTotal, MB (/proc/meminfo)
//
// Static information: the online processors, MemTotal in MB, SwapTotal
// plus MemTotal in MB, the size of /tmp in MB.
//
// Every function returns -1 with kzerrno set on failure and leaves its
// output untouched then: KZE_FILE_OP for a failed open, read, stat or
// statvfs (errno kept), and also for a text that is malformed, truncated
// (its last line has no newline) or lacks a field that is read (errno
// EBADMSG), or that is longer than KZ_PROC_FILE_MAX (errno EFBIG);
// KZE_BAD_ARGUMENT for a bad argument; KZE_SYSCALL when sysconf has no
// answer.  Counters are 64-bit; a counter found lower than before (a reset)
// gives a zero difference.
#ifndef VOQ_PROCLOAD_H
#define VOQ_PROCLOAD_H

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utmpx.h>

#include <cstdint>
#include <ctime>

// Longest line of a /proc text that is looked at; longer lines (the
// interrupt counts of /proc/stat) are skipped unless they are read.
#define KZ_PROC_LINE_MAX 512
// Bound on the size of one /proc text.
#define KZ_PROC_FILE_MAX (4 * 1024 * 1024)

// Every path and system call through which the layer reaches the host, so
// that a test can feed fixed texts and records.
struct kzLoadSourcesTable {
    const char *loadavgPath;     // "/proc/loadavg"
    const char *statPath;        // "/proc/stat"
    const char *vmstatPath;      // "/proc/vmstat"
    const char *meminfoPath;     // "/proc/meminfo"
    const char *tmpDir;          // "/tmp"
    const char *devDir;          // "/dev"
    const char *utmpPath;        // login records (_PATH_UTMPX); null: the C
                                 // library's current choice
    int (*open)(const char *path, int flags);
    ssize_t (*read)(int fd, void *buf, size_t count);
    int (*close)(int fd);
    int (*statvfs)(const char *path, struct statvfs *buf);
    int (*stat)(const char *path, struct stat *buf);
    int (*utmpxname)(const char *file);
    void (*setutxent)(void);
    struct utmpx *(*getutxent)(void);
    void (*endutxent)(void);
    // Defaults to kzSys.time, so a test that replaces either clock is seen.
    time_t (*time)(time_t *out);
    long (*sysconf)(int name);
};
// What the layer calls; a test may change any entry.
extern kzLoadSourcesTable kzLoadSources;
// The real paths and calls.
extern const kzLoadSourcesTable kzLoadSourcesDefault;
// kzLoadSources = kzLoadSourcesDefault.
void kzLoadSourcesReset(void);

// Difference of two readings of a counter; 0 when it went backwards.
uint64_t kzCounterDelta(uint64_t before, uint64_t now);

// --- Run queue and load averages ---------------------------------------

struct kzLoadAvg {
    double avg1;    // 1-minute average
    double avg5;
    double avg15;   // 15-minute average
};
int kzReadLoadavg(kzLoadAvg *out);

// Tick counters of the aggregate "cpu" line, in clock ticks
// (kzClockTicks per second, summed over the processors).  Fields a kernel
// does not print (fewer than eight, at least four) are 0.
struct kzCpuTimes {
    uint64_t user;
    uint64_t nice;
    uint64_t system;
    uint64_t idle;
    uint64_t iowait;
    uint64_t irq;
    uint64_t softirq;
    uint64_t steal;
};

struct kzProcStat {
    kzCpuTimes cpu;
    int ncpuLines;      // "cpuN" lines: the online processors
    int procsRunning;   // runnable tasks now
};
// Needs the "cpu" line and procs_running.
int kzReadProcStat(kzProcStat *out);

// Ticks between two samples, all processors together.
struct kzCpuTicks {
    uint64_t idle;
    uint64_t busy;   // user, nice, system, irq, softirq, steal
    uint64_t wait;   // iowait: neither idle nor busy
};
void kzCpuDelta(const kzCpuTimes *before, const kzCpuTimes *now, kzCpuTicks *out);

// Clock ticks per second of the tick counters.
long kzClockTicks(void);

// --- Paging and I/O ------------------------------------------------------

struct kzVmCounters {
    uint64_t pswpin;    // pages swapped in
    uint64_t pswpout;   // pages swapped out
    uint64_t pgpgin;    // KiB read from block devices
    uint64_t pgpgout;   // KiB written to block devices
};
// Needs all four counters.
int kzReadVmstat(kzVmCounters *out);

// Pages swapped in and out (pg) and KiB read and written (io) between two
// samples.
void kzVmDelta(const kzVmCounters *before, const kzVmCounters *now, uint64_t *pages,
               uint64_t *kbytes);

// --- Memory and swap -----------------------------------------------------

struct kzMemInfo {
    uint64_t memTotalKb;
    uint64_t memAvailableKb;
    uint64_t swapTotalKb;
    uint64_t swapFreeKb;
};
// Needs MemTotal, MemAvailable, SwapTotal and SwapFree, each in kB.
int kzReadMeminfo(kzMemInfo *out);

// mem: MemAvailable, at most MemTotal, in MB.
double kzMemMb(const kzMemInfo *m);
// swp: free swap plus mem, in MB; a host without swap still has memory to
// give.
double kzSwapMb(const kzMemInfo *m);
// Static figures in whole MB: MemTotal (maxMem), and SwapTotal plus
// MemTotal (maxSwap), the bound of swp, which counts memory too.
int kzMemTotalMb(const kzMemInfo *m);
int kzMaxSwapMb(const kzMemInfo *m);

// --- Temporary space -----------------------------------------------------

struct kzFsSpace {
    double availMb;   // tmp: space available to unprivileged users
    double totalMb;   // static size
};
int kzReadTmpSpace(kzFsSpace *out);

// --- Processors ------------------------------------------------------------

// Online processors: sysconf, else the "cpuN" lines of /proc/stat.
int kzOnlineCpus(void);

// --- Logins and devices -------------------------------------------------

// Called for each login session (a USER_PROCESS record with a user name)
// with its user name and terminal line, both terminated.
typedef void (*kzLoginFn)(const char *user, const char *line, void *ctx);
// Walks the login records; the number of sessions.
int kzWalkLogins(kzLoginFn fn, void *ctx);

// Access time of devDir/name (a terminal line, "kbd", "mouse").
int kzDevAccessTime(const char *name, time_t *atime);

#endif
