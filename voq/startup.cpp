// The daemon's process-wide state, its socket set-up and the
// configuration sequence of start-up.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intlib/daemon.h"
#include "intlib/misc.h"
#include "lib/channel.h"
#include "lib/sock.h"
#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/misc.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/usleep.h"
#include "intlib/qmxtcl.h"
#include "intlib/resreq.h"
#include "voq/cluster.h"
#include "voq/conf.h"
#include "voq/control.h"
#include "voq/dispatch.h"
#include "voq/evoq.h"
#include "voq/index.h"
#include "voq/info.h"
#include "voq/internal.h"
#include "voq/load.h"
#include "voq/loop.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/procload.h"
#include "voq/rload.h"
#include "voq/signals.h"
#include "voq/voq.h"

// Holds the daemon's global state and brings it up in a fixed order. initAndConfig reads the
// shared file, opens the sockets, reads the cluster file, then prepares the requirement evaluator
// and load sampling, calling voq_Exit when a checked step fails. Settings come from this table,
// whose rows are picked by VP_ position, so their order must match those constants, and whose null
// name ends the walk in voqResetState. getTclKzInfo lends the index and resource names to the
// evaluator, and voqResetState returns the state to its start values.
keyTableRow voqParams[] = {
    {"QMX_CONFDIR", nullptr},
    {"QMX_VOQ_DEBUG", nullptr},
    {"QMX_SERVERDIR", nullptr},
    {"QMX_LOGDIR", nullptr},
    {"QMX_VOQ_PORT", nullptr},
    {"QMX_DOK_PORT", nullptr},
    {"QMX_DEBUG_VOQ", nullptr},
    {"QMX_TIME_VOQ", nullptr},
    {"QMX_LOG_MASK", nullptr},
    {"QMX_CONF_RETRY_MAX", nullptr},
    {"QMX_CONF_RETRY_INT", nullptr},
    {"QMX_REMOTE_IDLE", nullptr},
    {"QMX_VOQ_PLUGINDIR", nullptr},
    {"QMX_VOQ_RCVBUF", nullptr},
    {"QMX_CROSS_UNIX_NT", nullptr},
    {"QMX_SERVICE_NAME", nullptr},
    {"QMX_VOQ_IGNORE_CHECKSUM", nullptr},
    {"QMX_REJECT_NONQMXHOST", nullptr},
    {"QMX_VOQ_KSTAT_RETRY", nullptr},
    {"QMX_VOQ_JACKUP_BUSY", nullptr},
    {nullptr, nullptr},
};

int voq_debug = 0;
int voq_CheckMode = 0;
int voq_CheckError = 0;
char *env_dir = nullptr;
int loadStatus = 0;
// Both ports are held in host byte order and converted where a socket call needs them.
uint16_t voq_port = 0;
uint16_t voq_tcp_port = 0;
// Channel numbers, not descriptors: chanSock_ gives the socket behind one. -1 means no channel.
int voqSock = -1;
int voqTcpSock = -1;
int masterMe = 0;
int voqForeground = 0;

extern "C" int load_objects(void)
{
    return 0;
}

void printUsageAndExit(const char *cmd)
{
    fprintf(stderr, "%s: %s [-C] [-V] [-h] [-debug_level] [-d env_dir]\n",
            I18N(KZ_NL_SETN_SHARED, 5000, I18N_Usage), cmd);
    // The shell sees this as status 255.
    exit(-1);
}

// Raises the receive buffer of the datagram socket to VOQ_DGRAM_RCVBUF, or
// to what the system allows (net.core.rmem_max caps it; the system's limit
// is left as the administrator set it), and logs what it got.
static void setReceiveBuffer(int sock)
{
    static const char fname[] = "initSock()";
    int wanted = VOQ_DGRAM_RCVBUF;
    if (kzSock.setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) < 0)
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "setsockopt");
    // The system may cap the request without an error, so only reading the size back shows the
    // result. Linux reports twice the size it was asked for, to cover its own bookkeeping.
    int got = 0;
    socklen_t len = sizeof got;
    if (kzSock.getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0)
        kz_syslog(LOG_INFO, "%s: Datagram socket receive buffer is %d bytes", fname, got);
}

// Opens the datagram channel on the service port and the stream channel on a port the system
// picks. A failure returns -1 without closing what was already opened; initAndConfig then calls
// voq_Exit.
int initSock(int checkMode)
{
    static const char fname[] = "initSock()";
    const char *portText = voqParams[VP_QMX_VOQ_PORT].value;

    if (portText) {
        voq_port = (uint16_t)atoi(portText);
        // atoi gives 0 for text that does not start with a number, so such a value is refused
        // together with 0 itself.
        if (voq_port == 0) {
            kz_syslog(LOG_ERR, "%s: QMX_VOQ_PORT <%s> must be a positive number", fname, portText);
            return -1;
        }
    } else if (voq_debug || checkMode) {
        // Debugging and checking runs need no voq/udp entry in the services database.
        voq_port = VOQ_DEBUG_PORT;
    } else {
        struct servent *sv = getservbyname("voq", "udp");
        if (!sv) {
            kz_syslog(LOG_ERR, "%s: Service voq/udp is unknown. Read QMX Guide for help", fname);
            return -1;
        }
        // s_port is in network order; converting it keeps voq_port in the same form as the
        // configured number above.
        voq_port = ntohs((uint16_t)sv->s_port);
    }

    voqSock = chanServSocket_(SOCK_DGRAM, htons(voq_port), 0, 0);
    if (voqSock < 0) {
        kz_syslog(LOG_ERR,
                  "%s: unable to create datagram service socket using port %d ; another VOQ running?: %M ",
                  fname, (int)voq_port);
        return -1;
    }

    setReceiveBuffer(chanSock_(voqSock));

    // Port 0 lets the system choose a free port, so the number must be read back with getsockname
    // below. initConfInfo later publishes it in the local host's statInfo, which is why the
    // sockets come first.
    voqTcpSock = chanServSocket_(SOCK_STREAM, 0, VOQ_LISTEN_BACKLOG, 0);
    if (voqTcpSock < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_MM, fname, "chanServSocket_");
        return -1;
    }

    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(chanSock_(voqTcpSock), reinterpret_cast<struct sockaddr *>(&addr), &len) < 0) {
        kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, fname, "getsockname", voqTcpSock);
        return -1;
    }
    voq_tcp_port = ntohs(addr.sin_port);
    return 0;
}

// getTclKzInfo's record and its array of index names, made again by each
// call.
static tclKzInfo tclInfo;
static char **tclIndexNames = nullptr;

tclKzInfo *getTclKzInfo(void)
{
    static const char fname[] = "getTclKzInfo";
    tclKzInfo &info = tclInfo;
    char **&names = tclIndexNames;
    // Each call frees the array of the one before, so a caller must not keep indexNames across
    // calls. The first call frees a null pointer, which does nothing.
    free(names);
    // Asks for at least one element, since calloc may return null for zero and that would look
    // like a failure.
    names = static_cast<char **>(calloc(allInfo.numIndx > 0 ? allInfo.numIndx : 1, sizeof(char *)));
    if (!names) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "malloc");
        return nullptr;
    }
    // The names are borrowed from the first numIndx rows of resTable, not copied, so they must not
    // be freed through this array.
    for (int i = 0; i < allInfo.numIndx; i++)
        names[i] = allInfo.resTable[i].name;
    info.numIndx = allInfo.numIndx;
    info.indexNames = names;
    info.nRes = shortInfo.nRes;
    info.resName = shortInfo.resName;
    info.stringResBitMaps = shortInfo.stringResBitMaps;
    info.numericResBitMaps = shortInfo.numericResBitMaps;
    return &info;
}

void initAndConfig(int checkMode, int *loadStatusP)
{
    static const char fname[] = "initAndConfig";

    if (logclass & (LC_TRACE | LC_HANG))
        kz_syslog(LOG_DEBUG, "%s: Entering this routine...; checkMode=%d", fname, checkMode);

    // Must precede readShared, whose callbacks change built-in rows of li and append user indices
    // after them.
    initBuiltinIndexParams();

    if (readShared() < 0)
        voq_Exit(fname);
    reCheckRes();
    setMyClusterName();

    // The variable's mere presence skips the sockets, whatever its value; the channels then stay
    // -1.
    if (!getenv("RECONFIG_CHECK") && initSock(checkMode) < 0)
        voq_Exit("initSock");

    if (readCluster(checkMode) < 0)
        voq_Exit("readCluster");
    if (reCheckClass() < 0)
        voq_Exit("reCheckClass()");

    // Made after readShared, because a user-defined index raises numIndx and a record built
    // earlier would lack its name.
    tclKzInfo *tclInfo = getTclKzInfo();
    if (!tclInfo)
        voq_Exit("getTclKzInfo");
    if (initTcl(tclInfo) < 0)
        voq_Exit("initTcl");
    configuredHostName = configuredHostOfficialName;
    initParse(&allInfo);

    initReadLoad(checkMode, loadStatusP);
    // Checking mode stops after initReadLoad, so the host's own figures and thresholds are not set
    // up.
    if (!checkMode) {
        initConfInfo();
        satIndex();
        loadIndex();
    }

    if (chanInit_() < 0)
        voq_Exit("chanInit_");
    clearClientMaps();
    unlockLocalHost();
}

void voqResetSeams(void)
{
    kzResetSeams();
    kzLoadSourcesReset();
}

void voqResetState(void)
{
    voqResetConf();
    // The pointer is nulled after the free so that the next getTclKzInfo does not free the array
    // twice. The record is cleared too, because its indexNames pointed to that array.
    free(tclIndexNames);
    tclIndexNames = nullptr;
    tclInfo = tclKzInfo{};
    resetLoopState();
    resetDispatchState();
    resetControlState();
    resetPolicyState();
    resetInfoState();
    for (keyTableRow *row = voqParams; row->name; row++) {
        // The table owns its values, and free accepts those that were never set.
        free(row->value);
        row->value = nullptr;
    }
    resetLoadSampling();
    resetLoadExchange();
    resetElectionState();
    resetEvoqState();
    resetSignalState();
    resetClusterState();
    voq_debug = 0;
    voq_CheckMode = 0;
    voq_CheckError = 0;
    env_dir = nullptr;
    loadStatus = 0;
    voq_port = 0;
    voq_tcp_port = 0;
    // These assignments close nothing; they only mark the channels as absent.
    voqSock = -1;
    voqTcpSock = -1;
    masterMe = 0;
    voqForeground = 0;
    voqExitHook = nullptr;
    voqResetSeams();
    kzintResetState();
}
