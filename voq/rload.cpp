// Samplers of the built-in load indices on Linux, and the sampling step.
#include "voq/rload.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "lib/err.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/control.h"
#include "voq/evoq.h"
#include "voq/load.h"
#include "voq/procload.h"
#include "voq/voq.h"

// Measures the host's load and turns it into the load vector that is sent out. initReadLoad has to
// run first, for the processor count, tick rate and memory limits; initConfInfo then fixes the
// host's static figures. After that readLoad is the periodic entry point: it counts its own calls,
// takes the samples that are due into the shared sampling state, lays overrides over them, and at
// each exchange interval builds the vector, updates busy and lock status and calls sendLoad. Slow
// sources are read through caches that serve the previous value between reads. Losing the
// statistics, load average or memory source later ends the process, with retries only for the
// processor counters.
int ecpus = 0;
// countProcessors sets this together with ecpus, but initConfInfo may replace ncpus alone from the
// NCPUS environment variable. Run-queue normalisation and elapsed time use ncpus.
int ncpus = 1;
int kstat_retry = KSTAT_RETRY_DEFAULT;
// One slot for each built-in index; UNSET_LOAD means the measured value stands.
float overRide[NBUILTINDEX] = {UNSET_LOAD, UNSET_LOAD, UNSET_LOAD, UNSET_LOAD,
                               UNSET_LOAD, UNSET_LOAD, UNSET_LOAD, UNSET_LOAD,
                               UNSET_LOAD, UNSET_LOAD, UNSET_LOAD};
// Number of exchange steps for which extraload is still added. exchangeStep lowers it by one each
// time, which also makes the added share fade.
int jobxfer = 0;

// --- Sampling state ------------------------------------------------------

// Everything the samplers and the sampling step remember between calls.
struct loadSamplingState {
    // Static figures of the sources.
    long k_hz = 100;             // ticks per second of /proc/stat
    int physmem = 0;             // MB
    int total_swap = 0;          // MB, swap and memory; 0 until computed
    int kstatFailures = 0;       // consecutive failed processor reads

    // Processor sample: the counters of the previous sample.
    bool first = true;
    kzCpuTimes prev_cpu_time = {};
    kzVmCounters prevVm = {};
    int64_t paging = 0;          // pages swapped since the previous sample
    int64_t io_blocks = 0;       // 512-byte blocks transferred since then
    // All ticks of the sample, wait included: the elapsed time of the rates.
    double elapsedTicks = 1;

    // The run queue has no previous sample until the first one.
    bool queueSampled = false;

    // Sampler caches.
    float smoothpg = 0;
    float iosmooth = 0;
    int tmpcnt = 0;
    // Returned by tmpspace until a first read succeeds, and after that the last good figure.
    float tmps = 5.0f;
    int swapcnt = 0;
    float cachedSwap = 0;
    // Idle time in seconds. It grows with each idletime call and is corrected when the logins are
    // scanned again.
    int idleSeconds = 0;
    int idcount = 0;
    int last_logins = 0;

    // The sampling step: call counters and the latest samples.
    int readCount0 = 0;
    int readCount1 = 0;
    int readCount2 = 0;
    float avrun15 = 0;
    float avrun1m = 0;
    float avrun15m = 0;
    float cpu_usage = 0;
    float smpages = 0;
    float smkbps = 0;
    int loginses = 0;
    float swap = 0;
};
static loadSamplingState sampling;

// Restores the start-up values, so the next processor sample counts as a first one and the caches
// read afresh. initReadLoad must run again before the limits and processor counts are usable.
void resetLoadSampling(void)
{
    ecpus = 0;
    ncpus = 1;
    kstat_retry = KSTAT_RETRY_DEFAULT;
    for (float &v : overRide)
        v = UNSET_LOAD;
    jobxfer = 0;
    sampling = loadSamplingState{};
}

// A factor near 1 makes the average slow to follow. With average 10, sample 20 and factor 0.75 the
// result is 7.5 + 5 = 12.5.
void expSmooth(float *average, float sample, float factor)
{
    *average = *average * factor + sample * (1 - factor);
}

// Gives the detected count, which an NCPUS setting does not change.
int cpuStatCount(void)
{
    return ecpus;
}

// A failed read of a kernel source after start-up ends the daemon.
[[noreturn]] static void sourceFatal(const char *fname, const char *path)
{
    kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "read", path);
    voq_Exit(fname);
}

// Whether the cached sampler re-reads at this call: its counter runs from
// 1 to the smallest whole number not below 'seconds' / exchIntvl.
static bool freshRead(int *counter, float seconds)
{
    // With 120 seconds and an interval of 15 the limit is 8: call 1 reads, calls 2 to 8 use the
    // cache and call 9 reads again. If the interval is at least as long as the period, every call
    // reads.
    if (static_cast<float>(*counter) >= seconds / exchIntvl)
        *counter = 0;
    return ++*counter == 1;
}

// --- Start-up --------------------------------------------------------------

static void readRetryKey(void)
{
    static const char fname[] = "initReadLoad()";
    const char *text = voqParams[VP_QMX_VOQ_KSTAT_RETRY].value;

    if (text == nullptr)
        return;
    // atoi gives 0 for text that is not a number, so the value is accepted only as an integer
    // above 0. A rejected value is logged and the current retry count stays.
    if (isint_(text) && atoi(text) > 0) {
        kstat_retry = atoi(text);
        kz_syslog(LOG_DEBUG, "%s: kstat_retry=<%d>", fname, kstat_retry);
    } else {
        kz_syslog(LOG_ERR, "%s: QMX_VOQ_KSTAT_RETRY <%s> must be a positive number", fname, text);
    }
}

// Counts the processors afresh; ncpus follows the count.
static void countProcessors(void)
{
    int found = kzOnlineCpus();
    if (found < 1) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_MM, "initReadLoad()", "kzOnlineCpus");
        voq_Exit("initReadLoad()");
    }
    ecpus = found;
    ncpus = found;
}

// In check mode only the temporary space, the retry setting and the processor count are handled.
// The status becomes -1 when a source cannot be read, and a negative status makes takeSamples skip
// sampling. Both loadStatusP and myHostPtr may be null.
void initReadLoad(int checkMode, int *loadStatusP)
{
    static const char fname[] = "initReadLoad()";
    kzFsSpace tmp;
    kzMemInfo mem;

    if (loadStatusP != nullptr)
        *loadStatusP = 0;
    // The comparison makes sure the index range reaches R15M before the three run-queue entries
    // are cleared.
    if (myHostPtr != nullptr && allInfo.numIndx > R15M) {
        myHostPtr->load[R15S] = 0;
        myHostPtr->load[R1M] = 0;
        myHostPtr->load[R15M] = 0;
    }

    // Unreadable temporary space is not fatal: the maximum is recorded as 0 and start-up goes on.
    if (kzReadTmpSpace(&tmp) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "statvfs", kzLoadSources.tmpDir);
        if (myHostPtr != nullptr)
            myHostPtr->statInfo.maxTmp = 0;
    } else if (myHostPtr != nullptr) {
        myHostPtr->statInfo.maxTmp = static_cast<int>(tmp.totalMb);
    }
    if (myHostPtr != nullptr && myHostPtr->statInfo.nDisks == 0)
        myHostPtr->statInfo.nDisks = 1;

    readRetryKey();
    countProcessors();
    kz_syslog(LOG_DEBUG, "initReadLoad: I have %d CPUs", ncpus);

    if (checkMode)
        return;

    // Without these sources nothing can be sampled: sampling stays off and
    // the memory and swap figures stay 0.
    kzLoadAvg avg;
    kzProcStat stat;
    kzVmCounters vm;
    const char *failed = nullptr;
    // This is a trial read of the four sources, stopping at the first failure. Of the results only
    // mem is used further down; the others are read again when sampling begins.
    if (kzReadMeminfo(&mem) < 0)
        failed = "kzReadMeminfo";
    else if (kzReadLoadavg(&avg) < 0)
        failed = "kzReadLoadavg";
    else if (kzReadProcStat(&stat) < 0)
        failed = "kzReadProcStat";
    else if (kzReadVmstat(&vm) < 0)
        failed = "kzReadVmstat";
    if (failed != nullptr) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, failed);
        if (loadStatusP != nullptr)
            *loadStatusP = -1;
        return;
    }

    sampling.physmem = kzMemTotalMb(&mem);
    if (myHostPtr != nullptr) {
        myHostPtr->statInfo.maxMem = sampling.physmem;
        kz_syslog(LOG_DEBUG3, "%s:myHostPtr->statInfo.maxMem  <%u>", "readLoad",
                  static_cast<unsigned>(sampling.physmem));
    }
    // fifteenSecondSample divides by this rate, so a value below 1 cannot be accepted.
    sampling.k_hz = kzClockTicks();
    if (sampling.k_hz < 1) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "sysconf", "_SC_CLK_TCK");
        voq_Exit(fname);
    }
    // This call also performs the first swap read, so the first sample after start-up normally
    // takes its swap figure from the cache.
    int totalSwap = getTotalSwap();
    if (myHostPtr != nullptr)
        myHostPtr->statInfo.maxSwap = totalSwap;
}

void initConfInfo(void)
{
    const char *text = getenv("NCPUS");
    // A non-numeric NCPUS becomes 0 through atoi and ends up as 1 processor, with an error logged.
    // Without NCPUS the detected count is used, so initReadLoad must have run.
    int cpus = text != nullptr ? atoi(text) : ecpus;

    if (cpus < 1) {
        kz_syslog(LOG_ERR, "%s: Invalid num of CPUs %d. Default to 1", "initConfInfo()", cpus);
        cpus = 1;
    }
    ncpus = cpus;
    if (myHostPtr == nullptr)
        return;
    myHostPtr->statInfo.maxCpus = cpus;
    // The port is kept in network byte order, unlike the other figures here.
    myHostPtr->statInfo.portno = htons(voq_tcp_port);
    myHostPtr->statInfo.hostNo = myHostPtr->hostNo;
    myHostPtr->statInfo.reservedFloat = 1.0f;
    myHostPtr->infoValid = 1;
}

// busyBits compares against the thresholds in li, so a change to the host's own thresholds takes
// effect only after this copy. myHostPtr must be set.
void satIndex(void)
{
    for (int i = 0; i < allInfo.numIndx; i++)
        li[i].busyThreshold = myHostPtr->busyThreshold[i];
}

// Hosts with more processors get higher send thresholds for the run-queue indices. With 5
// processors extra is 4, adding 0.2, 0.16 and 0.12. The amounts are added to what is there, so a
// second call on the same thresholds raises them again; maxCpus must be set beforehand.
void loadIndex(void)
{
    float extra = static_cast<float>(myHostPtr->statInfo.maxCpus - 1);
    li[R15S].sendThreshold += extra * 0.05f;
    li[R1M].sendThreshold += extra * 0.04f;
    li[R15M].sendThreshold += extra * 0.03f;
}

// --- Samplers ----------------------------------------------------------------

void queueLength(float *r15s, float *r1m, float *r15m)
{
    // The 15-second figure is the one-minute average plus a third of the current queue. With an
    // average of 1.5 and 4 running processes, q is 3 and the result 2.5. The values are not yet
    // normalised by processor count; exchangeStep does that.
    static const char fname[] = "queueLength()";
    kzProcStat stat;
    kzLoadAvg avg;

    if (kzReadProcStat(&stat) < 0)
        sourceFatal(fname, kzLoadSources.statPath);
    // procs_running counts this process, which is not waiting for a
    // processor; the first sample has no queue yet.
    double q = 0;
    if (sampling.queueSampled)
        q = stat.procsRunning > 1 ? stat.procsRunning - 1 : 0;
    sampling.queueSampled = true;

    if (kzReadLoadavg(&avg) < 0)
        sourceFatal(fname, kzLoadSources.loadavgPath);
    *r15s = static_cast<float>(avg.avg1 + q / 3);
    *r1m = static_cast<float>(avg.avg1);
    *r15m = static_cast<float>(avg.avg15);
}

// A failed read: the counters are kept, so the next sample spans the gap;
// after kstat_retry failures in a row the daemon ends.
static void cpuReadFailed(const char *path)
{
    static const char fname[] = "cpuTime()";

    kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "read", path);
    // With kstat_retry at 3, the first three failures in a row are logged as retry 0, 1 and 2, and
    // the fourth ends the daemon. A successful read in cpuTime sets the count back to 0.
    if (sampling.kstatFailures >= kstat_retry) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "read", path);
        voq_Exit(fname);
    }
    // The processors are counted again in case their number changed, which also resets ncpus to
    // the detected count.
    countProcessors();
    kz_syslog(LOG_ERR, "kstat_read: retry=%d", sampling.kstatFailures);
    sampling.kstatFailures++;
}

// Returns idle ticks and idle plus busy ticks since the previous sample. It also leaves the page
// count, block count and elapsed ticks in the sampling state, where getpaging, getIoRate and
// fifteenSecondSample expect them.
void cpuTime(double *idle, double *total)
{
    kzProcStat stat;
    kzVmCounters vm;
    bool statOk = kzReadProcStat(&stat) == 0;
    bool vmOk = statOk && kzReadVmstat(&vm) == 0;

    // If either source fails, neither set of previous counters is replaced, so processor ticks and
    // transfer counts go on covering the same span.
    if (!vmOk) {
        cpuReadFailed(statOk ? kzLoadSources.vmstatPath : kzLoadSources.statPath);
        // Nothing was read: the sample counts as idle, with no traffic.
        sampling.paging = sampling.io_blocks = 0;
        *idle = *total = 1;
        sampling.elapsedTicks = 1;
        return;
    }
    sampling.kstatFailures = 0;

    kzCpuTicks ticks;
    kzCpuDelta(&sampling.prev_cpu_time, &stat.cpu, &ticks);
    sampling.prev_cpu_time = stat.cpu;
    *idle = static_cast<double>(ticks.idle);
    *total = static_cast<double>(ticks.idle) + static_cast<double>(ticks.busy);
    // With 600 idle, 300 busy and 100 wait ticks, total is 900 and utilisation 1 - 600/900, about
    // 0.33, while the rates use all 1000 ticks as elapsed time.
    sampling.elapsedTicks = *total + static_cast<double>(ticks.wait);

    uint64_t pages, kbytes;
    kzVmDelta(&sampling.prevVm, &vm, &pages, &kbytes);
    sampling.prevVm = vm;
    sampling.paging = static_cast<int64_t>(pages);
    // pgpgin and pgpgout count KiB: two blocks of 512 bytes each.
    sampling.io_blocks = static_cast<int64_t>(2 * kbytes);

    // Two samples taken within one tick can show no difference at all; 1 keeps both values usable
    // as divisors.
    if (*total == 0)
        *total = 1;
    if (sampling.elapsedTicks == 0)
        sampling.elapsedTicks = 1;
    // The previous counters were zero, so this difference covers everything since boot and is
    // thrown away. The counters were stored above, so the next sample is a true difference. A
    // failed read leaves the flag set for the next successful one.
    if (sampling.first) {
        sampling.paging = sampling.io_blocks = 0;
        *idle = *total = 1;
        sampling.elapsedTicks = 1;
        sampling.first = false;
    }
}

float getpaging(float elapsed)
{
    // A negative count is limited to the size of the last load value: with load 4 and a count of
    // -10, -4 is used.
    if (sampling.paging < 0 && myHostPtr != nullptr && myHostPtr->load[PG] < -sampling.paging)
        sampling.paging = static_cast<int64_t>(-myHostPtr->load[PG]);
    // elapsed is in seconds and must not be 0. The smoothed rate, not this one, is returned.
    float rate = static_cast<float>(sampling.paging) / elapsed;
    expSmooth(&sampling.smoothpg, rate, EXP_FACTOR);
    return sampling.smoothpg;
}

float getIoRate(float elapsed)
{
    // Blocks of 512 bytes become KB per second: 800 blocks in 10 seconds give 40. The result is
    // then smoothed like the paging rate.
    float rate = static_cast<float>(static_cast<uint64_t>(sampling.io_blocks) * 512.0 / 1024.0 / elapsed);
    expSmooth(&sampling.iosmooth, rate, EXP_FACTOR);
    return sampling.iosmooth;
}

static time_t nowSeconds(void)
{
    return kzLoadSources.time(nullptr);
}

static double secondsSince(time_t then)
{
    time_t now = nowSeconds();
    // A time in the future, as after a clock change, counts as 0 seconds rather than a negative
    // idle time.
    return now > then ? static_cast<double>(now - then) : 0.0;
}

// Seconds since the terminal device was last accessed. A line with a colon, such as the X display
// :0, has no device to look up and counts as idle for TERM_IDLE_MAX, as does a device that cannot
// be read.
double getutime(const char *line)
{
    if (line == nullptr || strchr(line, ':') != nullptr)
        return TERM_IDLE_MAX;
    time_t atime;
    if (kzDevAccessTime(line, &atime) < 0) {
        std::string path = std::string(kzLoadSources.devDir) + "/" + line;
        kz_syslog(LOG_DEBUG, "getutime: stat(%s) failed: %m", path.c_str());
        return TERM_IDLE_MAX;
    }
    return secondsSince(atime);
}

double getXIdle(void)
{
    static const char *const devices[] = {"kbd", "mouse"};
    time_t latest = 0;

    for (const char *device : devices) {
        time_t atime;
        if (kzDevAccessTime(device, &atime) < 0) {
            // A device that does not exist is normal on a machine without console input, so only
            // other errors are logged.
            if (errno != ENOENT) {
                std::string path = std::string(kzLoadSources.devDir) + "/" + device;
                kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, "getXIdle()", "stat", path.c_str());
            }
            continue;
        }
        if (atime > latest)
            latest = atime;
    }
    // The more recent of the two devices decides. If neither could be read, latest is still 0 and
    // the result is the time since the epoch, too large to lower the idle time in idletime.
    return secondsSince(latest);
}

namespace {

struct loginScan {
    // A set, so that a user with several sessions counts once.
    std::set<std::string> users;
    // True until one login's idle time has been looked at; that first value replaces the estimate
    // even when it is larger.
    bool first = true;
    bool listFailed = false;
};

void countLogin(const char *user, const char *line, void *ctx)
{
    auto *scan = static_cast<loginScan *>(ctx);
    // A failed insertion is caught here, so it does not pass through kzWalkLogins. It is logged
    // once for each scan, and the idle time is still worked out.
    try {
        scan->users.insert(user);
    } catch (const std::bad_alloc &) {
        if (!scan->listFailed)
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, "idletime()", "malloc");
        scan->listFailed = true;
    }
    // Once idle time is 0 nothing can lower it, so further terminals need no lookup. Starting from
    // 300, logins idle for 900 and then 40 seconds give 900 and then 40.
    if (sampling.idleSeconds > 0) {
        double t = getutime(line);
        if (scan->first || t < sampling.idleSeconds)
            sampling.idleSeconds = static_cast<int>(t);
        scan->first = false;
    }
}

}  // namespace

float idletime(int *logins)
{
    // Between scans the time is only estimated, by assuming nobody was active for another
    // interval. The return value is in minutes.
    sampling.idleSeconds = static_cast<int>(sampling.idleSeconds + exchIntvl);
    if (!freshRead(&sampling.idcount, IDLE_REREAD_SECONDS)) {
        *logins = sampling.last_logins;
        return static_cast<float>(sampling.idleSeconds) / 60;
    }

    loginScan scan;
    // Without login records the previous login count is reported along with the special idle
    // value, and the next scan waits for the counter to come round.
    if (kzWalkLogins(countLogin, &scan) < 0) {
        kz_syslog(LOG_WARNING, I18N_FUNC_S_FAIL_M, "idletime()", "open",
                  kzLoadSources.utmpPath != nullptr ? kzLoadSources.utmpPath : "utmpx");
        *logins = sampling.last_logins;
        return IDLE_NO_LOGIN_RECORDS;
    }
    // Keyboard and mouse activity can only shorten the idle time found from the terminals.
    if (sampling.idleSeconds > 0) {
        double x = getXIdle();
        if (x < sampling.idleSeconds)
            sampling.idleSeconds = static_cast<int>(x);
    }
    // The set is incomplete after a failed insertion, so the last full count is reported instead.
    if (scan.listFailed) {
        *logins = sampling.last_logins;
    } else {
        sampling.last_logins = static_cast<int>(scan.users.size());
        *logins = sampling.last_logins;
    }
    return static_cast<float>(sampling.idleSeconds) / 60;
}

float getswap(void)
{
    kzMemInfo mem;

    if (!freshRead(&sampling.swapcnt, SWAP_REREAD_SECONDS))
        return sampling.cachedSwap;
    if (kzReadMeminfo(&mem) < 0)
        sourceFatal("getswap()", kzLoadSources.meminfoPath);
    // Worked out once and then kept, since it serves as the fixed upper limit for later readings.
    if (sampling.total_swap == 0)
        sampling.total_swap = kzMaxSwapMb(&mem);
    // At most the static figure, as mem is at most the physical memory: a
    // fraction of a MB when all is free, or swap added since start-up, would
    // otherwise put swp above maxswp.
    double mb = kzSwapMb(&mem);
    if (sampling.total_swap > 0 && mb > sampling.total_swap)
        mb = sampling.total_swap;
    sampling.cachedSwap = static_cast<float>(mb);
    return sampling.cachedSwap;
}

int getTotalSwap(void)
{
    // Called for its side effect of filling in total_swap; the returned free amount is not needed.
    getswap();
    return sampling.total_swap;
}

float tmpspace(void)
{
    kzFsSpace fs;

    if (!freshRead(&sampling.tmpcnt, TMP_REREAD_SECONDS))
        return sampling.tmps;
    // The counter has already moved on, so after a failure the old figure is served until the next
    // re-read is due.
    if (kzReadTmpSpace(&fs) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, "tmpspace()", "statvfs", kzLoadSources.tmpDir);
        return sampling.tmps;
    }
    sampling.tmps = static_cast<float>(floor(fs.availMb));
    return sampling.tmps;
}

// Available memory in whole MB. The reading is capped at physical memory before the extra load is
// added, and a negative sum becomes 0. fifteenSecondSample passes a factor of 0 because
// exchangeStep adds the extra share itself.
int realMem(float factor)
{
    kzMemInfo mem;

    if (kzReadMeminfo(&mem) < 0)
        sourceFatal("realMem()", kzLoadSources.meminfoPath);
    double mb = kzMemMb(&mem);
    if (sampling.physmem > 0 && mb > sampling.physmem)
        mb = sampling.physmem;
    if (extraload != nullptr)
        mb += extraload[MEM] * factor;
    int value = static_cast<int>(mb);
    return value < 0 ? 0 : value;
}

// --- The sampling step -------------------------------------------------------

static long elapsedMs(const struct timeval &before)
{
    struct timeval after;
    kzSys.gettimeofday(&after);
    // The microsecond part may be negative: from 10.9 s to 12.1 s it is 2000 - 800 = 1200 ms.
    return (after.tv_sec - before.tv_sec) * 1000 + (after.tv_usec - before.tv_usec) / 1000;
}

// Runs 'fn' and, with timinglevel set, logs how long it took.
template <typename Fn>
static auto timed(const char *name, Fn fn)
{
    struct timeval before;
    if (timinglevel > 0)
        kzSys.gettimeofday(&before);
    // fn must return a value to be stored here, which is why the wrappers around getusr and
    // sendLoad return 0.
    auto result = fn();
    if (timinglevel > 0)
        kz_syslog(LOG_INFO, "L%d %s %d ms", 0, name, static_cast<int>(elapsedMs(before)));
    return result;
}

static void fifteenSecondSample(void)
{
    float *load = myHostPtr->load;
    double idle, total;

    // Must come first, since the paging and disk rates below are computed from what cpuTime leaves
    // behind.
    cpuTime(&idle, &total);
    float instant = 1 - static_cast<float>(idle / total);
    expSmooth(&sampling.cpu_usage, instant, EXP_FACTOR);
    // Ticks add up over all processors, hence the division by ncpus: 6000 ticks at 100 per second
    // on 4 processors are 15 seconds.
    float elapsed = static_cast<float>(sampling.elapsedTicks / sampling.k_hz / ncpus);

    sampling.smpages = timed("getpaging", [&] { return getpaging(elapsed); });
    sampling.smkbps = timed("getIoRate", [&] { return getIoRate(elapsed); });
    // Idle time, temporary space and memory go straight into the load vector, while the other
    // figures wait in the sampling state for exchangeStep.
    load[IT] = timed("idletime", [&] { return idletime(&sampling.loginses); });
    sampling.swap = timed("getswap", [] { return getswap(); });
    load[TMP] = timed("tmpspace", [] { return tmpspace(); });
    load[MEM] = static_cast<float>(timed("realMem", [] { return realMem(0); }));
}

static void applyOverrides(void)
{
    float *load = myHostPtr->load;
    // The order must match the index numbers. The LS slot is null because the login count is an
    // int and cannot be reached through a float pointer; the loop handles it separately.
    float *targets[NBUILTINDEX] = {&sampling.avrun15, &sampling.avrun1m, &sampling.avrun15m, &sampling.cpu_usage,
                                   &sampling.smpages, &sampling.smkbps,  nullptr,   &load[IT],
                                   &load[TMP], &sampling.swap,  &load[MEM]};
    for (int i = 0; i < NBUILTINDEX; i++) {
        if (isUnsetLoad(overRide[i]))
            continue;
        // A reported count beyond the range of an int is cut to it.
        if (i == LS)
            sampling.loginses = static_cast<int>(fmax(fmin(overRide[i], 2147483520.0f), -2147483520.0f));
        else
            *targets[i] = overRide[i];
    }
}

static void busyBits(void)
{
    int *status = myHostPtr->status;
    int numIndx = allInfo.numIndx;

    for (int i = 0; i < numIndx; i++) {
        const loadIndexInfo &row = li[i];
        // An index without a value keeps its bit.
        if (isUnsetLoad(row.increasing ? row.value : -row.value))
            continue;
        // A value equal to its threshold is not busy. The negated comparisons also make a NaN
        // count as busy.
        bool busy = row.increasing ? !(row.value <= row.busyThreshold)
                                   : !(row.value >= row.busyThreshold);
        // Index 35 uses bit 3 of status[2]; status[0] is kept for host-wide flags.
        int bit = 1 << (i % 32);
        if (busy) {
            status[1 + i / 32] |= bit;
            status[0] |= HOST_STAT_BUSY;
        } else {
            status[1 + i / 32] &= ~bit;
        }
    }
    // The words are scanned again because an index without a value may still hold an earlier bit,
    // and the host stays busy as long as one is set.
    bool anyBusy = false;
    for (int w = 1; w <= numIndx / 32 + 1; w++)
        anyBusy = anyBusy || status[w] != 0;
    if (!anyBusy)
        status[0] &= ~HOST_STAT_BUSY;
}

static void lockExpiry(void)
{
    // A lock time of 0 means no expiry. When the time has passed, the lock is dropped and
    // mustSendLoad is set just before exchangeStep calls sendLoad.
    if (voqLock.on && voqLock.time != 0 && kzSys.time(nullptr) > voqLock.time) {
        voqLock.on = 0;
        voqLock.time = 0;
        mustSendLoad = 1;
        myHostPtr->status[0] &= ~HOST_STAT_LOCKU;
    } else if (voqLock.on) {
        myHostPtr->status[0] |= HOST_STAT_LOCKU;
    }
}

static void exchangeStep(void)
{
    float *load = myHostPtr->load;
    float f = 0;

    // With keepTime and jobxfer both at 4 the share is 1, 0.75, 0.5 and 0.25 over four steps, then
    // 0.
    if (jobxfer != 0) {
        f = static_cast<float>(jobxfer) / keepTime;
        jobxfer--;
    }
    auto x = [&](int i) { return (extraload != nullptr ? extraload[i] : 0.0f) * f; };
    load[R15S] = sampling.avrun15 + x(R15S);
    load[R1M] = sampling.avrun1m + x(R1M);
    load[R15M] = sampling.avrun15m + x(R15M);
    load[UT] = fminf(sampling.cpu_usage + x(UT), 1.0f);
    load[PG] = sampling.smpages + x(PG);
    load[IO] = sampling.smkbps + x(IO);
    load[LS] = static_cast<float>(sampling.loginses) + x(LS);
    load[IT] = fmaxf(load[IT] + x(IT), 0.0f);
    load[SWP] = fmaxf(sampling.swap + x(SWP), 0.0f);
    load[TMP] = fmaxf(load[TMP] + x(TMP), 0.0f);
    load[MEM] = fmaxf(load[MEM] + x(MEM), 0.0f);

    // li gets run-queue values normalised with a factor of 1, leaving out this host's own speed,
    // less 1. busyBits works on these values, so they are set first.
    for (int i = 0; i < allInfo.numIndx; i++)
        li[i].value = i <= R15M ? normalizeRq(load[i], 1.0f, ncpus) - 1 : load[i];

    busyBits();
    lockExpiry();
    myHostPtr->linfoSentMask = 0;
    timed("sendLoad()", [] {
        sendLoad();
        return 0;
    });

    float cpuFactor = hostCpuFactor(myHostPtr);
    for (int i = 0; i < allInfo.numIndx; i++) {
        // Done after sendLoad: very small built-in values are cut to 0, rawLoad keeps the figures
        // as they are before normalisation, and only then are the run-queue entries scaled by the
        // host's factor. The next step rebuilds those entries from the sampling state, so the
        // scaling does not build up.
        if (i < NBUILTINDEX && load[i] < LOAD16_MIN)
            load[i] = 0;
        myHostPtr->rawLoad[i] = load[i];
        if (i <= R15M)
            load[i] = normalizeRq(load[i], cpuFactor, ncpus);
    }
}

// The samples that are due at this call.
static void takeSamples(int loadStatus)
{
    if (loadStatus < 0)
        return;
    // The limit may be fractional: 5 seconds at an interval of 2 give 2.5, so the third call
    // samples.
    if (++sampling.readCount0 < QUEUE_SAMPLE_SECONDS / static_cast<double>(sampleIntvl))
        return;
    sampling.readCount0 = 0;
    queueLength(&sampling.avrun15, &sampling.avrun1m, &sampling.avrun15m);

    // The heavier sample is taken with every third run-queue sample.
    if (++sampling.readCount1 < 3)
        return;
    sampling.readCount1 = 0;
    fifteenSecondSample();
}

void readLoad(int loadStatus)
{
    // Without a host entry or the full set of built-in indices, the fixed positions used below
    // would not exist.
    if (myHostPtr == nullptr || allInfo.numIndx < NBUILTINDEX)
        return;

    timed("getusr()", [] {
        getusr();
        return 0;
    });
    takeSamples(loadStatus);
    // After every call, not only after a 15-second sample: when the
    // exchange step comes more often, a run-queue sample taken in between
    // would otherwise replace an override in the next load vector.
    applyOverrides();

    // Counted separately from the samples, so the vector still goes out when sampling is off.
    // Intervals of 15 and 5 make every third call an exchange.
    if (++sampling.readCount2 < exchIntvl / sampleIntvl)
        return;
    sampling.readCount2 = 0;
    exchangeStep();
}
