// The external load-index program and the plug-in's dynamic values, as
// the sampling step sees them.
#include "voq/evoq.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "intlib/misc.h"
#include "intlib/resreq.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "lib/rdwr.h"
#include "lib/sig.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/rload.h"
#include "voq/signals.h"
#include "voq/voq.h"

namespace {

// One report as it arrives: its count, then its pairs.  Bytes are taken
// into tokens as they are read, so nothing but the token in progress and
// the pairs of the report in progress is kept, whatever the program
// writes.
struct reportReader {
    char token[EVOQ_TOKEN_MAX + 1] = {};
    int tokenLen = 0;
    bool haveCount = false;
    int count = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool haveName = false;
    std::string name;
    // Sampling steps that ended with this report incomplete.
    int steps = 0;

    bool started() const { return tokenLen > 0 || haveCount; }
};

struct evoqState {
    int fd = -1;                 // read end of the program's pipe
    reportReader report;
    time_t lastStart = 0;
    // callEvoq's memory.
    bool lastTimeMasterMe = false;
    bool runit = false;
    int startAnswer = -1;        // startEvoq's, -1 until computed
    bool usrStarted = false;
    // saveIndx's names: entries 0 to 10 mark the built-in indices whose
    // override was logged, 11 to numIndx - 1 the unknown names logged;
    // entry numIndx takes each further unknown name in turn.
    std::vector<std::string> names;
    std::string evoqRes;         // getEvoqRes's text
};
evoqState st;

const char kGetusr[] = "getusr";

bool isDash(const char *value)
{
    return value != nullptr && strcmp(value, "-") == 0;
}

bool isLocalHost(const hostNode *h)
{
    return h != nullptr && myHostPtr != nullptr &&
           (h == myHostPtr || (h->hostName && myHostPtr->hostName && equalHost_(h->hostName, myHostPtr->hostName)));
}

int positionIn(const resourceInstance *instance, const hostNode *host)
{
    for (int i = 0; i < instance->nHosts; i++) {
        const hostNode *h = instance->hosts[i];
        if (h == host || (h && h->hostName && host->hostName && equalHost_(h->hostName, host->hostName)))
            return i;
    }
    return -1;
}

const resourceItem *resourceRow(const char *name)
{
    int row = getResEntry(name);
    if (row < 0 || row >= allInfo.nRes || allInfo.resTable == nullptr)
        return nullptr;
    return &allInfo.resTable[row];
}

void appendName(std::string &text, const char *name)
{
    if (!text.empty())
        text += ' ';
    text += name;
}

// Monotonic milliseconds: the wait for a real process is real time, not
// the test clock of kzSys.
long long monoMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// SIGTERM, then at most EVOQ_STOP_WAIT_MS for 'pid' itself to end, then
// SIGKILL.  Only that process is waited for: a wait for any child would
// collect zek or a stream-client server, and the reaper would never learn
// of it.  The caller holds SIGCHLD, so the reaper cannot take 'pid'
// either.  0 when it was collected.
int stopProcess(pid_t pid)
{
    int status;
    kill(pid, SIGTERM);
    long long deadline = monoMs() + EVOQ_STOP_WAIT_MS;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return 0;
        if (got < 0 && errno != EINTR)
            return -1;
        if (monoMs() >= deadline)
            break;
        struct timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    kz_syslog(LOG_WARNING, "%s: evoq (pid=%d) did not end within %d ms of SIGTERM; killed", "evoq_pclose",
              (int)pid, EVOQ_STOP_WAIT_MS);
    kill(pid, SIGKILL);
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return got == pid ? 0 : -1;
}

// --- Reports ---------------------------------------------------------------

int pairLimit(void)
{
    return std::max(EVOQ_MAX_PAIRS, allInfo.nRes + allInfo.numIndx);
}

// Sampling steps a report may stay incomplete.
int stallLimit(void)
{
    float steps = EVOQ_STALL_INTERVALS * exchIntvl / (sampleIntvl > 0 ? sampleIntvl : 1.0f);
    int limit = (int)steps;
    if ((float)limit < steps)
        limit++;
    return limit < 1 ? 1 : limit;
}

// A protocol error after its line was logged: the values are forgotten
// and the program stopped.
void stopOnError(void)
{
    clearEvoqValues();
    evoq_pclose(st.fd);
}

// The report stops where it is: 'cc' tells what the last read gave (-1 end
// of file, 0 nothing usable), 'err' why.
void brokenReport(int cc, int err)
{
    const reportReader &r = st.report;
    errno = err;
    if (!r.haveCount)
        kz_syslog(LOG_ERR, "%s: Protocol error numIndx not read (cc=%d): %m", kGetusr, cc);
    else
        kz_syslog(LOG_ERR, "%s: Protocol error on indx %d (cc=%d): %m", kGetusr, (int)r.pairs.size(),
                  r.haveName ? 1 : cc);
    stopOnError();
}

void applyReport(void)
{
    for (const auto &pair : st.report.pairs) {
        if (saveSBValue(pair.first.c_str(), pair.second.c_str()) != 0)
            saveIndx(pair.first.c_str(), (float)strtod(pair.second.c_str(), nullptr));
    }
    st.report = reportReader{};
}

// The count of a report: an integer and nothing else.
bool parseCount(const char *text, int *count)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    *count = (int)value;
    return true;
}

// Takes the finished token; false after a protocol error (handled).
bool takeToken(void)
{
    reportReader &r = st.report;
    r.token[r.tokenLen] = '\0';
    std::string token(r.token, (size_t)r.tokenLen);
    r.tokenLen = 0;

    if (!r.haveCount) {
        int count;
        if (!parseCount(token.c_str(), &count)) {
            brokenReport(0, EINVAL);
            return false;
        }
        if (count < 0 || count > pairLimit()) {
            kz_syslog(LOG_ERR, "%s: Protocol error numIndx=%d", kGetusr, count);
            stopOnError();
            return false;
        }
        r.haveCount = true;
        r.count = count;
    } else if (!r.haveName) {
        r.name = std::move(token);
        r.haveName = true;
    } else {
        r.pairs.emplace_back(std::move(r.name), std::move(token));
        r.name.clear();
        r.haveName = false;
    }
    if (r.haveCount && (int)r.pairs.size() == r.count)
        applyReport();
    return true;
}

// Takes what the pipe gave; false after a protocol error (handled).
bool feed(const char *bytes, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        reportReader &r = st.report;
        if (isspace((unsigned char)bytes[i])) {
            if (r.tokenLen > 0 && !takeToken())
                return false;
            continue;
        }
        // Never written past the token: a longer one is refused.
        if (r.tokenLen == EVOQ_TOKEN_MAX) {
            brokenReport(0, EOVERFLOW);
            return false;
        }
        r.token[r.tokenLen++] = bytes[i];
    }
    return true;
}

// The program closed its end: a token at the very end still counts.
void endOfReports(void)
{
    if (st.report.tokenLen > 0 && !takeToken())
        return;
    brokenReport(-1, ENODATA);
}

// Reads whatever the pipe holds, without waiting, and applies every
// report it completes; a report still incomplete after stallLimit steps
// is a protocol error.
void readReports(void)
{
    char buf[4096];
    size_t total = 0;
    while (total < EVOQ_READ_MAX) {
        ssize_t n = read(st.fd, buf, sizeof buf);
        if (n > 0) {
            total += (size_t)n;
            if (!feed(buf, (size_t)n))
                return;
            continue;
        }
        if (n == 0) {
            endOfReports();
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, kGetusr, "read");
        stopOnError();
        return;
    }
    if (st.report.started() && ++st.report.steps >= stallLimit())
        brokenReport(0, ETIMEDOUT);
}

// --- Start -----------------------------------------------------------------

void freeArgv(char **argv)
{
    if (argv == nullptr)
        return;
    for (char **a = argv; *a; a++)
        free(*a);
    free(argv);
}

// QMX_SERVERDIR/evoq and the words of EVOQARGS, each a heap copy, into the
// own cluster's evoqArgv.  0, or -1 after logging.
int buildEvoqArgv(void)
{
    const char *dir = voqParams[VP_QMX_SERVERDIR].value;
    // The daemon runs as root: a relative directory would name whatever
    // lies below its working directory.
    if (dir == nullptr || dir[0] != '/') {
        kz_syslog(LOG_ERR, "%s: QMX_SERVERDIR <%s> is not an absolute path; %s is not started", kGetusr,
                  dir ? dir : "", EVOQ_PROGRAM);
        return -1;
    }
    char exe[] = EVOQ_PROGRAM;
    std::string path = std::string(dir) + "/" + getExeFileName(exe);
    if (logclass & LC_EXEC)
        kz_syslog(LOG_DEBUG, "%s : the evoq's name is <%s>\n", kGetusr, path.c_str());

    char *args = myClusterPtr->evoqArgs ? strdup(myClusterPtr->evoqArgs) : nullptr;
    char **words = (myClusterPtr->evoqArgs && !args) ? nullptr : parseCommandArgs(path.data(), args);
    char **argv = nullptr;
    bool ok = words != nullptr;
    if (ok) {
        size_t n = 0;
        while (words[n])
            n++;
        argv = static_cast<char **>(calloc(n + 1, sizeof(char *)));
        ok = argv != nullptr;
        for (size_t i = 0; ok && i < n; i++)
            ok = (argv[i] = strdup(words[i])) != nullptr;
    }
    free(words);
    free(args);
    if (!ok) {
        freeArgv(argv);
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, kGetusr, "malloc");
        return -1;
    }
    myClusterPtr->evoqArgv = argv;
    return 0;
}

// QMX_RESOURCES: the dynamic shared resources this host may report, then
// the dynamic resources of its own that neither the built-in samplers nor
// the plug-in give.
std::string qmxResources(void)
{
    std::string text;
    for (sharedResourceHosts *e = sharedResourceHead; e; e = e->next) {
        for (int i = 0; i < e->nHosts; i++) {
            if (isLocalHost(e->hosts[i])) {
                appendName(text, e->resourceName);
                break;
            }
        }
    }
    for (int i = NBUILTINDEX; i < allInfo.nRes; i++) {
        const resourceItem &row = allInfo.resTable[i];
        int notOurs = RESOURCE_FLAG_BUILTIN | RESOURCE_FLAG_SHARED | RESOURCE_FLAG_PLUGIN;
        if ((row.flags & RESOURCE_FLAG_DYNAMIC) && !(row.flags & notOurs))
            appendName(text, row.name);
    }
    return text;
}

void closeStream(void)
{
    if (st.fd >= 0)
        close(st.fd);
    st.fd = -1;
    st.report = reportReader{};
}

void startProgram(void)
{
    // Every attempt counts, so that one that fails is not repeated (and
    // logged) at every step.
    st.lastStart = kzSys.time(nullptr);
    if (!myClusterPtr || (!myClusterPtr->evoqArgv && buildEvoqArgv() < 0)) {
        clearEvoqValues();
        return;
    }
    closeStream();

    std::string resources;
    try {
        resources = qmxResources();
    } catch (const std::bad_alloc &) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL, kGetusr, "malloc");
        clearEvoqValues();
        return;
    }
    // In the daemon's own environment: every later child sees them too.
    setenv("QMX_MASTER", masterMe ? "Y" : "N", 1);
    setenv("QMX_RESOURCES", resources.c_str(), 1);

    char **argv = myClusterPtr->evoqArgv;
    int fd = voq_popen(argv, "r");
    if (fd < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL, kGetusr, "voq_popen", argv[0]);
        clearEvoqValues();
        return;
    }
    st.fd = fd;
    kz_syslog(LOG_INFO, "%s: Started EVOQ %s pid %d", kGetusr, argv[0], (int)evoq_pid);
    mustSendLoad = 1;
}

}  // namespace

// --- The step ----------------------------------------------------------------

void getusr(void)
{
    if (!st.usrStarted) {
        for (float &v : overRide)
            v = UNSET_LOAD;
        st.usrStarted = true;
    }
    if (!myHostPtr || !callEvoq())
        return;
    pollExtResources();
    if (!startEvoq())
        return;

    if (evoq_pid < 0 && kzSys.time(nullptr) - st.lastStart > EVOQ_START_INTERVAL) {
        startProgram();
        // A program just started has had no time to report: its pipe is
        // read from the next step on.
        if (evoq_pid > 0)
            return;
    }
    if (evoq_pid < 0) {
        clearEvoqValues();
        closeStream();
        return;
    }
    if (st.fd < 0)
        return;

    // Signals held as in a loop pass: the reaper cannot change evoq_pid
    // while reports are taken.
    sigset_t newMask, oldMask;
    blockSigs_(0, &newMask, &oldMask);
    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG, "%s: Signal mask has been changed, all are signals blocked now", kGetusr);
    readReports();
    unblockSigs_(&oldMask);
}

int callEvoq(void)
{
    bool wanted = (myHostPtr && myHostPtr->callEvoq) || defaultRunEvoq;
    bool master = masterMe != 0;

    // A change of mastership stops the program; it is started again with
    // the new QMX_MASTER once EVOQ_START_INTERVAL has passed since its
    // last start.
    if (master != st.lastTimeMasterMe) {
        st.lastTimeMasterMe = master;
        if (st.runit) {
            killEvoq();
            if (wanted)
                return 1;
            st.runit = false;
            return 0;
        }
    }
    if (st.runit && !wanted) {
        killEvoq();
        st.runit = false;
        return 0;
    }
    st.runit = wanted;
    return wanted ? 1 : 0;
}

int startEvoq(void)
{
    if (st.startAnswer < 0) {
        st.startAnswer = 0;
        for (int i = 0; i < allInfo.nRes; i++) {
            int flags = allInfo.resTable[i].flags;
            if ((flags & RESOURCE_FLAG_DYNAMIC) && !(flags & (RESOURCE_FLAG_BUILTIN | RESOURCE_FLAG_PLUGIN))) {
                st.startAnswer = 1;
                break;
            }
        }
    }
    return st.startAnswer;
}

void pollExtResources(void)
{
    for (int i = 0; i < allInfo.nRes; i++) {
        resourceItem &row = allInfo.resTable[i];
        if ((row.flags & (RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_PLUGIN)) !=
            (RESOURCE_FLAG_DYNAMIC | RESOURCE_FLAG_PLUGIN))
            continue;
        if (!defaultRunEvoq) {
            // Only what the master asked this host to report.
            int k = sharedResIndex(row.name);
            if (k < 0 || !myHostPtr->reportResBits || k / 32 >= myHostPtr->reportResLen ||
                !(myHostPtr->reportResBits[k / 32] & (1 << (k % 32))))
                continue;
        }
        const char *value = getExtResourcesVal(row.name);
        if (value && saveSBValue(row.name, value) != 0)
            saveIndx(row.name, (float)strtod(value, nullptr));
    }
}

// --- The child ---------------------------------------------------------------

int voq_popen(char **argv, const char *mode)
{
    static const char fname[] = "voq_popen()";
    if (!argv || !argv[0] || !mode || strcmp(mode, "r") != 0)
        return -1;

    const char *res = getEvoqRes();
    if (res && (logclass & LC_TRACE))
        kz_syslog(LOG_DEBUG, "voq_popen: KZ_EVOQ_RESOURCES <%s>", res);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    // The reaper must not see the child before evoq_pid names it.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    pid_t pid = fork();
    if (pid == 0) {
        if (res)
            setenv("KZ_EVOQ_RESOURCES", res, 1);
        prepareChild(fds[1]);
        execv(argv[0], argv);
        kz_syslog(LOG_ERR, I18N_FUNC_S_FAIL_M, fname, "execv", argv[0]);
        _exit(127);
    }
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    evoq_pid = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(fds[1]);
    // Reports are read without waiting: the daemon never blocks on them.
    int flags = fcntl(fds[0], F_GETFL);
    fcntl(fds[0], F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    return fds[0];
}

int evoq_pclose(int fd)
{
    sigset_t held, old;
    sigemptyset(&held);
    for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT})
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &old);

    pid_t pid = evoq_pid;
    evoq_pid = -1;
    if (fd >= 0 && fd == st.fd)
        closeStream();
    else if (fd >= 0)
        close(fd);
    int rc = pid > 0 ? stopProcess(pid) : -1;

    // A child that ended meanwhile (zek above all) is reaped now.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

void killEvoq(void)
{
    // The stop waits like evoq_pclose: a program that ignores SIGTERM
    // would otherwise run on beside the one started after it.
    evoq_pclose(st.fd);
}

void stopEvoq(void)
{
    if (evoq_pid > 0 || st.fd >= 0)
        evoq_pclose(st.fd);
}

int evoqStream(void)
{
    return st.fd;
}

// --- Values --------------------------------------------------------------------

void clearEvoqValues(void)
{
    if (!myHostPtr)
        return;
    for (int i = NBUILTINDEX; i < NBUILTINDEX + allInfo.numUserIndx && i < allInfo.numIndx; i++)
        myHostPtr->load[i] = UNSET_LOAD;
    for (float &v : overRide)
        v = UNSET_LOAD;
    for (int i = 0; i < myHostPtr->numInstances; i++) {
        resourceInstance *ins = myHostPtr->instances[i];
        if (!ins || ins->updateTime == 0 || ins->updHost != myHostPtr)
            continue;
        char *dash = strdup("-");
        if (dash) {
            free(ins->value);
            ins->value = dash;
        }
        ins->updHost = nullptr;
        ins->updateTime = 0;
    }
}

int saveSBValue(const char *name, const char *value)
{
    static const char fname[] = "saveSBValue()";
    const resourceItem *row = resourceRow(name);
    if (!row || !(row->flags & RESOURCE_FLAG_DYNAMIC) || !myHostPtr || myHostPtr->numInstances < 1)
        return -1;
    int i = 0;
    while (i < myHostPtr->numInstances &&
           !(myHostPtr->instances[i] && strcmp(myHostPtr->instances[i]->resName, name) == 0))
        i++;
    if (i == myHostPtr->numInstances)
        return -1;
    resourceInstance *ins = myHostPtr->instances[i];

    // The master keeps a value that a host earlier in the instance's list
    // reported; a slave always stores, and its master decides.
    if (masterMe && ins->updHost) {
        int u = positionIn(ins, ins->updHost);
        int m = positionIn(ins, myHostPtr);
        if (u >= 0 && (m < 0 || (u < m && !isDash(ins->value))))
            return 0;
    }

    char *copy = strdup(value ? value : "");
    if (!copy) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return 0;
    }
    if (logclass & LC_LOADINDX)
        kz_syslog(LOG_DEBUG3, "saveSBValue: i = %d, resName=%s, value=%s, newValue=%s, updHost=%s", i, name,
                  ins->value ? ins->value : "", copy, myHostPtr->hostName);
    free(ins->value);
    ins->value = copy;
    ins->updateTime = kzSys.time(nullptr);
    ins->updHost = myHostPtr;
    return 0;
}

int saveIndx(const char *name, float value)
{
    static const char fname[] = "saveIndx()";
    int numIndx = allInfo.numIndx;

    if (st.names.empty()) {
        try {
            st.names.assign((size_t)numIndx + 1, std::string());
        } catch (const std::bad_alloc &) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
            voq_Exit(fname);
        }
    }

    int index = getResEntry(name);
    if (index < 0) {
        for (int i = NBUILTINDEX; i < numIndx; i++)
            if (st.names[i] == name)
                return 0;
        kz_syslog(LOG_ERR, "%s: Unknown index name %s from EVOQ", fname, name);
        // Remembered in the first free entry; when none is left, the last
        // entry takes each new name, and such names are logged every time.
        int slot = NBUILTINDEX;
        while (slot < numIndx && !st.names[slot].empty())
            slot++;
        st.names[std::min(slot, numIndx)] = name;
        return 0;
    }
    if (index >= numIndx || allInfo.resTable[index].valueType != RESOURCE_TYPE_NUMERIC || !myHostPtr)
        return 0;
    if (index >= NBUILTINDEX) {
        myHostPtr->load[index] = value;
        return 0;
    }
    if (st.names[index].empty()) {
        kz_syslog(LOG_WARNING, "%s: EVOQ over-riding value of index %s", fname, name);
        st.names[index] = name;
    }
    overRide[index] = value;
    return 0;
}

int sharedResIndex(const char *name)
{
    if (!name)
        return -1;
    int k = 0;
    for (sharedResourceHosts *e = sharedResourceHead; e; e = e->next, k++)
        if (e->resourceName && strcmp(e->resourceName, name) == 0)
            return k;
    return -1;
}

const char *getEvoqRes(void)
{
    try {
        st.evoqRes.clear();
        for (int i = 0; i < allInfo.numIndx; i++)
            if (!(allInfo.resTable[i].flags & RESOURCE_FLAG_PLUGIN))
                appendName(st.evoqRes, allInfo.resTable[i].name);
        for (int i = 0; myHostPtr && i < myHostPtr->numInstances; i++) {
            const resourceInstance *ins = myHostPtr->instances[i];
            const resourceItem *row = ins ? resourceRow(ins->resName) : nullptr;
            if (row && !(row->flags & RESOURCE_FLAG_PLUGIN) && row->interval > 0)
                appendName(st.evoqRes, ins->resName);
        }
    } catch (const std::bad_alloc &) {
        kz_syslog(LOG_ERR, "getEvoqRes: malloc(%d) failed", (int)(st.evoqRes.size() * 2));
        voq_Exit("getEvoqRes");
    }
    return st.evoqRes.empty() ? nullptr : st.evoqRes.c_str();
}

void resetEvoqState(void)
{
    stopEvoq();
    st = evoqState{};
}
