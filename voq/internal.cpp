// Master election: announcements, the take-over and the TCP probe, the
// inactivity bookkeeping of master and slaves; static host information
// and the discovery of other clusters' masters.
#include "voq/internal.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "intlib/daemon.h"
#include "lib/channel.h"
#include "lib/err.h"
#include "lib/event.h"
#include "lib/host.h"
#include "lib/i18n.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "voq/cluster.h"
#include "voq/load.h"
#include "voq/loop.h"
#include "voq/misc.h"
#include "voq/policy.h"
#include "voq/voq.h"

// Copied into every announcement by fillMasterReg. It goes up by one when the slices of
// announceMaster start over, so the hosts of one cycle get the same number, and a slave sees a gap
// as lost announcements. A new master starts again at 0.
unsigned int masterAnnSeqNo = 0;

// Position of the next announcement slice, 0 to n - 1.
static int annSlice = 0;
// Checksum warnings logged; at most two per process.
static int checkSumWarnings = 0;
// Calls of findClusterMasters since it last acted.
static int findMastersCalls = 0;

// A probe with no limit would hold the single-threaded daemon for the
// kernel's connect time-out, minutes.
#define PROBE_TIMEOUT_MIN 1

// Buffer sizes of the master discovery messages.
#define WHO_BUF_LEN 8192
#define REG_BUF_LEN 4096

// Sets back the counters this file keeps between calls. The election state proper, such as
// masterKnown, masterPtr and the inactivity counts, lives in the cluster and host records and is
// left as it is.
void resetElectionState(void)
{
    masterAnnSeqNo = 0;
    annSlice = 0;
    checkSumWarnings = 0;
    findMastersCalls = 0;
}

// The daemon's UDP address on a host; false when the host has none.
static bool voqAddrOf(const hostNode *host, struct sockaddr_in *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    // voq_port is kept in host order and needs htons, unlike statInfo.portno, which is held in
    // network order and is used as it stands.
    addr->sin_port = htons(voq_port);
    return getHostNodeIPAddr(host, addr) != 0;
}

// The event carries one argument, the host's name, so the address of the local pointer serves as
// an array of one entry.
static void postHostEvent(int number, const hostNode *host)
{
    char *name = host->hostName;
    kz_postevent(number, myClusterPtr->clName, &name, 1);
}

// An announcement naming the current master, without resource bits.
static void fillMasterReg(masterReg *reg, const clusterNode *cluster, int flags)
{
    // The zeroing leaves numResWords 0 and resBits null, which makes a plain record valid without
    // further steps. The caller must have checked that masterPtr is set, since its name and port
    // are read below.
    memset(reg, 0, sizeof *reg);
    snprintf(reg->clName, sizeof reg->clName, "%s", cluster->clName);
    snprintf(reg->hostName, sizeof reg->hostName, "%s", cluster->masterPtr->hostName);
    reg->flags = flags;
    reg->seqNo = masterAnnSeqNo;
    reg->checkSum = cluster->checkSum;
    reg->portno = cluster->masterPtr->statInfo.portno;
}

// Header (code 'opCode', refCode 0, length 0) and body into 'buf'; the
// encoded length, or -1.
template <typename T>
static int encodeDgram(char *buf, int size, int opCode, T *body, bool_t (*fn)(XDR *, T *, QMXHeader *))
{
    QMXHeader hdr;
    XDR xdrs;
    memset(&hdr, 0, sizeof hdr);
    initQMXHeader_(&hdr);
    hdr.opCode = (int16_t)opCode;
    xdrmem_create(&xdrs, buf, (u_int)size, XDR_ENCODE);
    // The body is encoded only when the header went in, and the position is read before
    // xdr_destroy ends the stream. A body that does not fit in 'size' bytes gives -1 as well, so
    // callers must test the result before they send.
    int len = xdr_QMXHeader(&xdrs, &hdr) && fn(&xdrs, body, &hdr) ? (int)XDR_GETPOS(&xdrs) : -1;
    xdr_destroy(&xdrs);
    return len;
}

// Words a host's resource bit array holds: entries of sharedResourceHead
// / 32 + 2, as it was made at start-up, or 0 when it has none.
static int resBitCapacity(const hostNode *host)
{
    // The entries are counted anew on each call, which fits the array only while the list keeps
    // the length it had when the array was made. Forty entries give 40 / 32 + 2 = 3 words.
    if (!host->reportResBits)
        return 0;
    int n = 0;
    for (sharedResourceHosts *e = sharedResourceHead; e; e = e->next)
        n++;
    return n / 32 + 2;
}

// Gives each shared resource to one reporting host: the first in its host list whose static
// information is valid. Entry k of sharedResourceHead is bit k % 32 of word k / 32, so master and
// slave must hold the list in the same order. For k = 37 that is bit 5 of word 1, and reportResLen
// becomes at least 3. The marks stay on a host until an announcement carries them to it.
void markEvoqCallers(clusterNode *cluster)
{
    (void)cluster;
    int k = 0;
    for (sharedResourceHosts *e = sharedResourceHead; e; e = e->next, k++) {
        for (int i = 0; i < e->nHosts; i++) {
            hostNode *h = e->hosts[i];
            if (!h || !h->infoValid)
                continue;
            // A host whose array could not be made reports nothing.
            if (k / 32 < resBitCapacity(h)) {
                h->callEvoq = 1;
                if (h->reportResLen < k / 32 + 2)
                    h->reportResLen = k / 32 + 2;
                h->reportResBits[k / 32] |= 1 << (k % 32);
                if (logclass & LC_EVOQ)
                    kz_syslog(LOG_DEBUG, "setting %s->callEvoq ...", h->hostName);
            }
            break;
        }
    }
}

// Copies the host's resource bits into the record and sets SEND_RESOURCE_BITS only when there are
// bits to send. A host without any gives 0 with resBits null, and the record stays a plain one. On
// -1 the flag is not set either. The copy belongs to the caller, who frees it after encoding.
int attachResBitArray(masterReg *reg, hostNode *host)
{
    int words = host->reportResLen;
    int capacity = resBitCapacity(host);
    if (words > capacity)
        words = capacity;
    reg->numResWords = 0;
    reg->resBits = nullptr;
    if (words <= 0)
        return 0;
    reg->resBits = static_cast<int *>(malloc((size_t)words * sizeof(int)));
    if (!reg->resBits) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    memcpy(reg->resBits, host->reportResBits, (size_t)words * sizeof(int));
    reg->numResWords = words;
    reg->flags |= SEND_RESOURCE_BITS;
    return 0;
}

// Announcement to a host whose static information the master holds: the
// plain record, or one carrying the resources the host must report.
static int sendNormalAnnouncement(hostNode *host, const clusterNode *cluster, char *plain, int plainLen,
                                  struct sockaddr_in *to)
{
    static const char fname[] = "announceMaster";
    // Most of the work is saved here: a host with nothing to report gets the record that
    // announceMaster encoded once for all such hosts.
    if (!host->callEvoq)
        return chanSendDgram_(voqSock, plain, plainLen, to);

    masterReg reg;
    fillMasterReg(&reg, cluster, 0);
    char buf[ANNOUNCE_BUF_LEN];
    int len = -1;
    if (attachResBitArray(&reg, host) == 0) {
        len = encodeDgram(buf, sizeof buf, OP_MASTER_REG, &reg, xdr_masterReg);
        if (len < 0)
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname,
                      "xdr_QMXHeader/xdr_masterReg");
    } else {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 2, I18N_FUNC_FAIL_M), fname, "malloc");
    }
    free(reg.resBits);
    // Without the bit-carrying copy the host still hears its master; it
    // is asked for its resources again in the next cycle.
    if (len < 0)
        return chanSendDgram_(voqSock, plain, plainLen, to);
    // The marks are cleared before the send, whatever its result. markEvoqCallers runs at the
    // start of every announceMaster call and sets them again for the host's next turn.
    host->reportResLen = 0;
    host->callEvoq = 0;
    return chanSendDgram_(voqSock, buf, len, to);
}

void announceMaster(clusterNode *cluster, int toAll)
{
    static const char fname[] = "announceMaster";
    if (!cluster || !cluster->masterPtr)
        return;

    // Marks hosts of the whole list, not just of the slice chosen below. A host outside the slice
    // keeps its marks until its own turn comes.
    markEvoqCallers(cluster);

    // Slices per cycle: a cycle reaches every host once every
    // hostInactivityLimit - 1 exchange intervals.
    int slices = (int)((float)(hostInactivityLimit - 1) * exchIntvl / sampleIntvl);
    // A hostInactivityLimit of 1 makes the product 0, and numServers is divided by this number
    // below.
    if (slices < 1)
        slices = 1;

    hostNode *first = cluster->hostList;
    int count = -1;   // hosts of the slice; -1 runs to the end of the list
    // With hostInactivityLimit 5, exchIntvl 15 and sampleIntvl 5 there are 4 * 15 / 5 = 12 slices.
    // Fifty servers then give slices of 4: slice 3 starts after 12 hosts, and slice 11 skips 44
    // and takes the 6 that are left. With toAll set, the slice position and the sequence number
    // stay as they are.
    if (!toAll) {
        if (++annSlice > slices - 1) {
            annSlice = 0;
            masterAnnSeqNo++;
        }
        int size = cluster->numServers / slices;
        // With fewer servers than slices each slice is one host, and slices past the end of the
        // list find 'first' null and send nothing.
        if (size < 1)
            size = 1;
        for (int skip = annSlice * size; skip > 0 && first; skip--)
            first = first->next;
        // The last slice also takes the hosts the division left over.
        if (annSlice != slices - 1)
            count = size;
    }

    masterReg reg;
    char plain[ANNOUNCE_BUF_LEN], sendConf[ANNOUNCE_BUF_LEN];
    // Both variants are the same for every host that gets them, so they are encoded once, before
    // the loop. The plain one goes to hosts with valid static information, the SEND_CONF one to
    // hosts that still have to send theirs.
    fillMasterReg(&reg, cluster, 0);
    int plainLen = encodeDgram(plain, sizeof plain, OP_MASTER_REG, &reg, xdr_masterReg);
    if (plainLen < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_QMXHeader/xdr_masterReg");
        return;
    }
    fillMasterReg(&reg, cluster, SEND_CONF);
    int confLen = encodeDgram(sendConf, sizeof sendConf, OP_MASTER_REG, &reg, xdr_masterReg);
    if (confLen < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_enum/xdr_masterReg");
        return;
    }

    // The own host is skipped but still uses up one place of the slice, because the step of the
    // loop runs after 'continue' too. That keeps the slices aligned with the skipping above. A
    // count of -1 moves away from 0 and so does not end the loop.
    for (hostNode *h = first; h && count != 0; h = h->next, count--) {
        if (h == myHostPtr)
            continue;
        struct sockaddr_in to;
        if (!voqAddrOf(h, &to)) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "getHostNodeIPAddr");
            return;
        }
        if (h->infoValid) {
            if (logclass & LC_COMM)
                kz_syslog(LOG_DEBUG, "Send announce (normal) to %s %s, inactivityCount=%d", h->hostName,
                          sockAdd2Str_(&to), (int)h->hostInactivityCount);
            if (sendNormalAnnouncement(h, cluster, plain, plainLen, &to) < 0)
                kz_syslog(LOG_ERR, "%s: Failed to send request 1 to VOQ on %s: %m", fname, h->hostName);
        } else {
            if (logclass & LC_COMM)
                kz_syslog(LOG_DEBUG, "Send announce (SEND_CONF) to %s %s %x, inactivityCount=%d", h->hostName,
                          sockAdd2Str_(&to), (unsigned)ntohl(to.sin_addr.s_addr), (int)h->hostInactivityCount);
            if (chanSendDgram_(voqSock, sendConf, confLen, &to) < 0)
                kz_syslog(LOG_ERR, "%s: Failed to send request 2 to VOQ on %s: %m", fname, h->hostName);
        }
    }
}

// Names the current master, which need not be this daemon: a slave uses it to tell a pretender who
// the master is. The master uses it with SEND_LOAD to ask a silent host for its load. The record
// has the current sequence number without advancing it, and nothing is sent while no master is
// known.
void announceMasterToHost(hostNode *host, int flags)
{
    static const char fname[] = "announceMasterToHost()";
    if (!host || !myClusterPtr || !myClusterPtr->masterPtr)
        return;

    masterReg reg;
    char buf[ANNOUNCE_BUF_LEN];
    fillMasterReg(&reg, myClusterPtr, flags);
    int len = encodeDgram(buf, sizeof buf, OP_MASTER_REG, &reg, xdr_masterReg);
    if (len < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_QMXHeader/xdr_masterReg");
        return;
    }
    struct sockaddr_in to;
    if (!voqAddrOf(host, &to)) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "getHostNodeIPAddr");
        return;
    }
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "announceMasterToHost: Sending request to VOQ on %s", host->hostName);
    if (chanSendDgram_(voqSock, buf, len, &to) < 0)
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 6, I18N_FUNC_S_FAIL_M), fname, "chanSendDgram_",
                  sockAdd2Str_(&to));
}

void initNewMaster(void)
{
    clusterNode *cl = myClusterPtr;
    // status[0] holds the state flags and the words after it are cleared below. With numIndx 40
    // these are words 1 and 2.
    int busyWords = allInfo.numIndx / 32 + 1;

    for (hostNode *h = cl->hostList; h; h = h->next) {
        if (h == myHostPtr)
            continue;
        // The mark also makes masterInactivity pass over the host: as long as it stands, the host
        // is not declared unavailable a second time and no event is posted for it.
        h->status[0] |= HOST_STAT_UNAVAIL;
        for (int w = 1; w <= busyWords; w++)
            h->status[w] = 0;
        h->hostInactivityCount = 0;
        h->infoValid = 0;
        h->lastSeqNo = 0;
    }

    // The announcements below must already have the restarted number. A slave whose lastSeqNo for
    // this host is higher gives no warning, since it looks for gaps only when the number has
    // grown.
    masterAnnSeqNo = 0;
    mustSendLoad = 1;
    cl->masterKnown = 1;
    // Must come before announceMaster, which does nothing without a masterPtr and takes the name
    // and port it announces from it.
    cl->prevMasterPtr = cl->masterPtr;
    cl->masterPtr = myHostPtr;

    // No other host is infoValid now: every one is asked for its static
    // information, and its load is taken only after that has arrived.
    announceMaster(cl, 1);

    cl->masterInactivityCount = 0;
    daemonId = DAEMON_ID_VOQ_MASTER;
    // From the next interval on, inactivityBookkeeping counts the silence of the slaves instead of
    // that of the master.
    masterMe = 1;

    kz_syslog(LOG_WARNING, "%s: I am the master now.", "initNewMaster");
    postHostEvent(EV_NEW_MASTER, myHostPtr);
}

// Tests whether the last known master still accepts a TCP connection. Returns what chanConnect_
// gave, -1 when there is no host to try or it has no address, and -2 when no socket could be made.
// slaveInactivity takes over on any negative result, so a new failure path here must be chosen
// with that in mind.
int probeMasterTcp(clusterNode *cluster)
{
    static const char fname[] = "probeMasterTcp";

    kz_syslog(LOG_DEBUG, "probeMasterTcp: enter.... ");
    hostNode *target = cluster->masterPtr ? cluster->masterPtr : cluster->prevMasterPtr;
    if (!target) {
        kz_syslog(LOG_ERR, "probeMasterTcp: Last master is  UNKNOWN");
        return -1;
    }
    // Happens when this daemon was itself the last master known: there is no other host to ask,
    // and the negative result lets it take over again.
    if (target == myHostPtr)
        return -1;

    // The unit is seconds up to the connect, which gets the value times 1000. A probeTimeout of 0
    // becomes 1 and is passed on as 1000.
    int timeout = probeTimeout < PROBE_TIMEOUT_MIN ? PROBE_TIMEOUT_MIN : probeTimeout;
    kz_syslog(LOG_ERR, "%s: Attempting to probe last known master %s port %d timeout is %d", fname,
              target->hostName, (int)ntohs(target->statInfo.portno), timeout);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    if (!getHostNodeIPAddr(target, &addr)) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "getHostNodeIPAddr");
        return -1;
    }
    // Already in network order, as it arrived in an announcement or a host's static information,
    // hence no htons here and the ntohs in the log line above.
    addr.sin_port = target->statInfo.portno;

    int chfd = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
    if (chfd < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 3, I18N_FUNC_FAIL_MM), fname, "chanClientSocket_");
        return -2;
    }
    int rc = chanConnect_(chfd, &addr, timeout * 1000);
    if (rc < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 7, I18N_FUNC_S_FAIL_MM), fname, "chanConnect_",
                  sockAdd2Str_(&addr));
        chanClose_(chfd);
        return rc;
    }
    kz_syslog(LOG_ERR, "%s: %s(%s) %s ", fname, "chanConnect_", sockAdd2Str_(&addr),
              I18N(KZ_NL_SETN_SHARED, 3800, I18N_OK));

    // A header alone: the master drops the connection without a reply.
    QMXHeader hdr;
    char buf[QMX_HEADER_LEN];
    memset(&hdr, 0, sizeof hdr);
    initQMXHeader_(&hdr);
    hdr.opCode = OP_PING;
    // The connection itself has answered the question. The result of the write is therefore not
    // looked at, and the function returns the one of chanConnect_.
    if (xdr_packQMXHeader(buf, &hdr))
        chanWrite_(chfd, buf, QMX_HEADER_LEN);
    chanClose_(chfd);
    return rc;
}

// The slave's half: counts the master's silent intervals.
static int slaveInactivity(int *probe)
{
    static const char fname[] = "slaveInactivity";
    clusterNode *cl = myClusterPtr;

    cl->masterInactivityCount++;
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG3, "%s: masterInactivityCount=%d, hostInactivityLimit=%d, masterKnown=%d, retryLimit=%d",
                  fname, cl->masterInactivityCount, (int)hostInactivityLimit, (int)cl->masterKnown,
                  (int)retryLimit);

    // With hostInactivityLimit 5, retryLimit 2 and masterInactivityLimit 2, counts 6 and 7 ask the
    // master for a sign of life and count 8 gives it up. Host number 3 then waits until the count
    // is above 5 + 3 * 2 = 11 and probes at 12. Host number 0 probes at 6 already, while the
    // master still counts as known.
    int count = cl->masterInactivityCount;
    if (count > hostInactivityLimit) {
        if (cl->masterKnown && count <= hostInactivityLimit + retryLimit) {
            // The master answers a vector with this flag by announcing
            // itself to us, which resets the count.
            if (logclass & LC_COMM)
                kz_syslog(LOG_DEBUG3, "%s: Attempting to probe master %s", fname, cl->masterPtr->hostName);
            mustSendLoad = 1;
            *probe = 1;
        } else if (cl->masterKnown) {
            cl->masterPtr->status[0] = HOST_STAT_UNAVAIL;
            cl->masterKnown = 0;
            // Saved before masterPtr is cleared, because the TCP probe some intervals later falls
            // back on it.
            cl->prevMasterPtr = cl->masterPtr;
            cl->masterPtr = nullptr;
            kz_syslog(LOG_INFO, "%s: Master VOQ unknown now", fname);
        }
        // Lower-numbered hosts probe first and take over first.
        if (count > hostInactivityLimit + myHostPtr->hostNo * masterInactivityLimit) {
            // The same choice probeMasterTcp makes, so after a probe that succeeded this is the
            // host that answered and is not null.
            hostNode *target = cl->masterPtr ? cl->masterPtr : cl->prevMasterPtr;
            if (probeMasterTcp(cl) < 0) {
                initNewMaster();
                *probe = 0;
                return 0;
            }
            // A master that accepts the connection is taken back even if its announcements do not
            // arrive. With the count at 0, a whole new period of silence must pass before the next
            // probe.
            cl->masterInactivityCount = 0;
            cl->masterKnown = 1;
            cl->masterPtr = target;
        }
    }
    return cl->masterKnown ? 1 : 0;
}

// Dynamic shared values the host reported are no longer known.
static void forgetReportedValues(hostNode *host)
{
    for (int i = 0; i < host->numInstances; i++) {
        resourceInstance *inst = host->instances[i];
        // An instance can be shared by several hosts, so only values this host was the last to
        // update are dropped.
        if (!inst || inst->updHost != host)
            continue;
        bool dynamic = false;
        for (int r = 0; r < allInfo.nRes && !dynamic; r++)
            dynamic = strcmp(allInfo.resTable[r].name, inst->resName) == 0 &&
                      (allInfo.resTable[r].flags & RESOURCE_FLAG_DYNAMIC);
        if (!dynamic)
            continue;
        // The new string is made before the old one is freed, so value stays a valid string when
        // memory runs out. In that case the old text remains, but updHost is cleared all the same.
        if (char *dash = strdup("-")) {
            free(inst->value);
            inst->value = dash;
        }
        inst->updHost = nullptr;
    }
}

// The master's half: counts each slave's silent intervals.
static void masterInactivity(void)
{
    static const char fname[] = "masterInactivity";
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next) {
        if (h == myHostPtr)
            continue;
        // Unavailable hosts are counted too, as this stands before the test of their status. Going
        // back to 100 after 10000 keeps the count of a host that is down for long from growing
        // without end.
        if (++h->hostInactivityCount > 10000)
            h->hostInactivityCount = 100;
        if (h->status[0] & HOST_STAT_UNAVAIL)
            continue;
        int count = h->hostInactivityCount;
        // With hostInactivityLimit 5 and retryLimit 2, a host is asked for its load at counts 6
        // and 7 and declared unavailable at 8.
        if (count > hostInactivityLimit + retryLimit) {
            kz_syslog(LOG_DEBUG, "%s: Declaring %s unavailable inactivity Count=%d", fname, h->hostName, count);
            postHostEvent(EV_HOST_UNAVAIL, h);
            h->status[0] = HOST_STAT_UNAVAIL;
            // Makes announceMaster ask for the static information again and lets rcvConfInfo
            // accept it, which it refuses while infoValid is set.
            h->infoValid = 0;
            forgetReportedValues(h);
            h->hinfoSentMask = 0;
            h->linfoSentMask = 0;
        } else if (count > hostInactivityLimit) {
            if (logclass & LC_COMM)
                kz_syslog(LOG_DEBUG3, "%s: Asking %s to send load info %d %d", fname, h->hostName, count,
                          hostInactivityLimit + retryLimit);
            announceMasterToHost(h, SEND_LOAD);
        }
    }
}

// Each call counts as one silent interval, so it must run once per exchange interval. *probe is 1
// only while a slave is asking its master for a sign of life, and a null 'probe' is allowed.
// Returns 0 before the cluster and host are set up, 1 on the master, and on a slave whether a
// master is known, with 0 in the interval of its own take-over.
int inactivityBookkeeping(int *probe)
{
    int ignored;
    if (!probe)
        probe = &ignored;
    *probe = 0;
    if (!myClusterPtr || !myHostPtr)
        return 0;
    if (masterMe) {
        masterInactivity();
        return 1;
    }
    return slaveInactivity(probe);
}

// The decision of masterRegister about an announcement naming 'named'.
static void takeAnnouncement(masterReg *reg, hostNode *named, struct sockaddr_in *from)
{
    static const char fname[] = "masterRegister";
    clusterNode *cl = myClusterPtr;
    hostNode *master = cl->masterKnown ? cl->masterPtr : nullptr;
    int own = myHostPtr->hostNo;

    // The lower host number wins. Say this is host 5 and the master is host 2: host 2 resets the
    // count, host 1 is accepted as the new master, and host 7 is refused and told about host 2.
    // Host 3 is refused too while host 2 is heard from, but accepted once host 2 has been silent
    // beyond hostInactivityLimit.
    if (master && named == master) {
        cl->masterInactivityCount = 0;
        if (reg->flags & SEND_RESOURCE_BITS) {
            // The master may know more resources than our array holds.
            int words = reg->numResWords;
            int capacity = resBitCapacity(myHostPtr);
            if (words > capacity)
                words = capacity;
            if (words > 0)
                memcpy(myHostPtr->reportResBits, reg->resBits, (size_t)words * sizeof(int));
            myHostPtr->callEvoq = 1;
            myHostPtr->reportResLen = words;
        } else {
            // A plain announcement from the master withdraws an earlier request for resources, so
            // the request holds until the next announcement of any kind.
            myHostPtr->callEvoq = 0;
            myHostPtr->reportResLen = 0;
        }
        // A step from 7 to 10 is logged, one from 7 to 9 is not. The test that the number has
        // grown comes first, as the subtraction is unsigned and would wrap for a master that
        // started again at 0.
        unsigned int last = (unsigned int)named->lastSeqNo;
        if (last != 0 && last < reg->seqNo && reg->seqNo - last > 2)
            kz_syslog(LOG_WARNING, "%s: master %s lastSeqNo=%d seqNo=%d. Packets dropped?", fname,
                      named->hostName, (int)last, (int)reg->seqNo);
        named->lastSeqNo = (int)reg->seqNo;
        // Refreshed with each announcement, so that a later probeMasterTcp connects to the port
        // the master uses now.
        named->statInfo.portno = reg->portno;
        if (reg->flags & SEND_CONF)
            sndConfInfo(from);
    } else if (master && named->hostNo < own && master->hostNo < named->hostNo &&
               cl->masterInactivityCount <= hostInactivityLimit) {
        kz_syslog(LOG_INFO, "%s: Host <%s> is trying to take over from <%s>, not accepted", fname,
                  named->hostName, master->hostName);
        announceMasterToHost(named, 0);
        return;
    } else if (named->hostNo < own) {
        // The old master must be saved before it is replaced. When this daemon was the master,
        // prevMasterPtr becomes its own host.
        cl->prevMasterPtr = cl->masterPtr;
        cl->masterPtr = named;
        named->statInfo.portno = reg->portno;
        // Tested before masterMe is cleared below: the event and the shutdown of the links are due
        // only when this daemon gives up the role.
        if (masterMe) {
            postHostEvent(EV_MASTER_RESIGN, myHostPtr);
            kz_syslog(LOG_INFO, "%s: Give in master to <%s>", fname, named->hostName);
            shutdownFarlink();
        }
        daemonId = DAEMON_ID_VOQ;
        masterMe = 0;
        cl->masterKnown = 1;
        cl->masterInactivityCount = 0;
        mustSendLoad = 1;
        if (reg->flags & SEND_CONF)
            sndConfInfo(from);
    } else if (!master || cl->masterInactivityCount >= hostInactivityLimit) {
        // No answer goes out in this case, since there is no master heard from recently that could
        // be named to the sender.
        kz_syslog(LOG_INFO, "%s: Host <%s> is trying to take over master VOQ, not accepted", fname,
                  named->hostName);
        return;
    } else {
        // A higher-numbered pretender while our master is alive: tell it
        // who the master is, and it gives way.
        announceMasterToHost(named, 0);
        kz_syslog(LOG_INFO, "%s: Host <%s> is trying to take over master VOQ from %s, not accepted", fname,
                  named->hostName, master->hostName);
        return;
    }

    // Reached only after an announcement that was accepted, as the refusals above return. A host
    // that is not the master cannot make this daemon send its load.
    if (reg->flags & SEND_LOAD) {
        mustSendLoad = 1;
        kz_syslog(LOG_DEBUG, "%s: Master voq is probing me. Send my load in next interval", fname);
    }
}

void masterRegister(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int)
{
    static const char fname[] = "masterRegister";
    masterReg reg;
    // xdr_masterReg may fail before or after it has set resBits. The zeroing makes the free on
    // each way out valid in both cases.
    memset(&reg, 0, sizeof reg);
    if (!xdr_masterReg(xdrs, &reg, reqHdr)) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_masterReg");
        free(reg.resBits);
        return;
    }

    clusterNode *cl = myClusterPtr;
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialisation
    // into its scope.
    hostNode *named = nullptr;
    if (strcmp(reg.clName, cl->clName) != 0)
        goto done;
    // A different checksum is logged but does not refuse the announcement.
    if (reg.checkSum != (int)cl->checkSum && checkSumWarnings < 2 &&
        !voqParams[VP_QMX_VOQ_IGNORE_CHECKSUM].value) {
        kz_syslog(LOG_ERR, "%s: Sender (%s) may have different config.", fname, reg.hostName);
        checkSumWarnings++;
    }
    if (equalHost_(reg.hostName, myHostPtr->hostName))
        goto done;
    named = findHostbyList(cl->hostList, reg.hostName);
    if (!named) {
        kz_syslog(LOG_ERR,
                  "%s: Got master announcement from unused host %s; Run voq -C on this host to find more information",
                  fname, reg.hostName);
        goto done;
    }
    takeAnnouncement(&reg, named, from);
done:
    free(reg.resBits);
}

// Answers an announcement that has SEND_CONF set. The reply goes to the address the announcement
// came from, not to one looked up for the host it names.
void sndConfInfo(struct sockaddr_in *to)
{
    static const char fname[] = "sndConfInfo()";
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "%s: Sending info", fname);

    char buf[ANNOUNCE_BUF_LEN];
    int len = encodeDgram(buf, sizeof buf, OP_CONF_INFO, &myHostPtr->statInfo, xdr_statInfo);
    if (len < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_QMXHeader/xdr_statInfo");
        return;
    }
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "%s: chanSendDgram_ info to %s", fname, sockAdd2Str_(to));
    if (chanSendDgram_(voqSock, buf, len, to) < 0)
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 6, I18N_FUNC_S_FAIL_M), fname, "chanSendDgram_",
                  sockAdd2Str_(to));
}

// The master's side of SEND_CONF. The record is taken only from a server of the own cluster, and
// only while its information is not yet valid, so a repeated datagram changes nothing. At least
// one CPU is required, while a maxMem of 0 passes.
void rcvConfInfo(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *host, int)
{
    static const char fname[] = "rcvConfInfo()";

    statInfo info;
    memset(&info, 0, sizeof info);
    if (!xdr_statInfo(xdrs, &info, reqHdr)) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_statInfo");
        return;
    }
    if (!host)
        return;
    if (!inServerList(host)) {
        kz_syslog(LOG_ERR, "%s: Got info from client-only host %s/%s", fname, sockAdd2Str_(from),
                  host->hostName);
        return;
    }
    // Taken once, until the master forgets the host.
    if (host->infoValid)
        return;
    if (info.maxCpus < 1 || info.maxMem < 0) {
        kz_syslog(LOG_ERR, "%s: Invalid info received: maxCpus=%d, maxMem=%d", fname, info.maxCpus, info.maxMem);
        return;
    }
    // Copied field by field, so that whatever else the host's statInfo holds is kept.
    host->statInfo.maxCpus = info.maxCpus;
    host->statInfo.maxMem = info.maxMem;
    host->statInfo.maxSwap = info.maxSwap;
    host->statInfo.maxTmp = info.maxTmp;
    host->statInfo.nDisks = info.nDisks;
    host->statInfo.portno = info.portno;
    // From here on announceMaster sends the host the normal announcement, and markEvoqCallers may
    // choose it to report shared resources.
    host->infoValid = 1;
    host->hinfoSentMask = 0;
}

// A cluster registration naming 'host' of cluster 'clName': its name,
// first address and TCP port.
static void fillClusterReg(clusterReg *reg, const char *clName, const hostNode *host)
{
    memset(reg, 0, sizeof *reg);
    snprintf(reg->clName, sizeof reg->clName, "%s", clName);
    snprintf(reg->hostName, sizeof reg->hostName, "%s", host->hostName);
    // A host without addresses leaves addr 0 from the zeroing above.
    if (host->numAddrs > 0 && host->addrs)
        reg->addr = host->addrs[0];
    reg->portno = host->statInfo.portno;
}

void findClusterMasters(void)
{
    static const char fname[] = "findClusterMasters()";
    // Acts on every third call and returns at once on the other two.
    if (++findMastersCalls < 3)
        return;
    findMastersCalls = 0;

    // Looks first whether any other configured cluster still lacks a master, so that nothing is
    // encoded when all are known.
    bool wanted = false;
    for (clusterNode *c = targetClusterList; c && !wanted; c = c->next)
        wanted = c != myClusterPtr && (c->status & CLUS_STAT_CONFIGURED) && !c->masterKnown;
    if (!wanted)
        return;

    clusterReg reg;
    fillClusterReg(&reg, myClusterPtr->clName, myHostPtr);
    char buf[WHO_BUF_LEN];
    int len = encodeDgram(buf, sizeof buf, OP_MASTER_WHO, &reg, xdr_clusterReg);
    if (len < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_QMXHeader/xdr_string");
        return;
    }

    for (clusterNode *c = targetClusterList; c; c = c->next) {
        if (c == myClusterPtr || !(c->status & CLUS_STAT_CONFIGURED) || c->masterKnown)
            continue;
        // The addresses fill serverAddrs from the front and a zero ends them. An index that is out
        // of range or on an empty entry goes back to the first, and if that is zero too the
        // cluster has no server to ask.
        if (c->nextServer < 0 || c->nextServer >= MAX_SERVER_ADDRS || c->serverAddrs[c->nextServer] == 0)
            c->nextServer = 0;
        if (c->serverAddrs[c->nextServer] == 0)
            continue;
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(voq_port);
        to.sin_addr.s_addr = c->serverAddrs[c->nextServer];
        if (logclass & LC_COMM)
            kz_syslog(LOG_DEBUG, "findClusterMasters: Sending request to VOQ on host %s in cluster %s",
                      sockAdd2Str_(&to), c->clName);
        if (chanSendDgram_(voqSock, buf, len, &to) < 0) {
            kz_syslog(LOG_ERR, "%s: Failed to send request to VOQ on host %s in cluster %s: %m", fname,
                      sockAdd2Str_(&to), c->clName);
            // The index is not moved on after a failed send, so the same server is tried again
            // next time. After a good send the next one follows: with two addresses the order is
            // first, second, first.
            continue;
        }
        // The servers of a silent cluster are tried in turn.
        if (++c->nextServer >= MAX_SERVER_ADDRS || c->serverAddrs[c->nextServer] == 0)
            c->nextServer = 0;
    }
}

void tellMasterWho(XDR *, struct sockaddr_in *from, QMXHeader *, hostNode *, int)
{
    static const char fname[] = "tellMasterWho()";

    clusterNode *cl = myClusterPtr;
    // Without a current master the previous one is named, the best answer this daemon has. If
    // there is neither, the asker gets no reply and has to ask again.
    hostNode *master = cl->masterKnown && cl->masterPtr ? cl->masterPtr : cl->prevMasterPtr;
    if (!master)
        return;

    clusterReg reg;
    fillClusterReg(&reg, cl->clName, master);
    char buf[REG_BUF_LEN];
    int len = encodeDgram(buf, sizeof buf, OP_CLUSTER_REG, &reg, xdr_clusterReg);
    if (len < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_QMXHeader/xdr_clusterReg");
        return;
    }
    if (logclass & LC_COMM)
        kz_syslog(LOG_DEBUG, "tellMasterWho: Transmiting master identification to %s", sockAdd2Str_(from));
    if (chanSendDgram_(voqSock, buf, len, from) < 0)
        kz_syslog(LOG_ERR, "%s: Failed to transmit master identification to %s: %M", fname, sockAdd2Str_(from));
}

void clusterRegister(XDR *xdrs, struct sockaddr_in *from, QMXHeader *reqHdr, hostNode *, int)
{
    static const char fname[] = "clusterRegister";

    clusterReg reg;
    memset(&reg, 0, sizeof reg);
    if (!xdr_clusterReg(xdrs, &reg, reqHdr)) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 1, I18N_FUNC_FAIL), fname, "xdr_clusterReg");
        return;
    }
    // The own cluster's master is the election's business: a record
    // naming it must not touch the election state.
    clusterNode *cl = findCluster(targetClusterList, reg.clName);
    // Once a master is known, further registrations are ignored. A new one is taken only after
    // masterKnown has been cleared again.
    if (!cl || cl == myClusterPtr || !(cl->status & CLUS_STAT_CONFIGURED) || cl->masterKnown)
        return;
    // Anyone can send this datagram: only a configured server of that
    // cluster may tell, and only of another one of them, or a forged
    // record would make the daemon connect anywhere and wait on it.
    if (!isServerAddr(cl, from->sin_addr.s_addr) || !isServerAddr(cl, reg.addr)) {
        struct in_addr named;
        named.s_addr = reg.addr;
        char namedText[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &named, namedText, sizeof namedText);
        kz_syslog(LOG_ERR, "%s: Master registration of cluster <%s> from %s naming %s refused: not a configured server",
                  fname, cl->clName, sockAdd2Str_(from), namedText);
        return;
    }

    // The record is local to this call, so the cluster needs its own copy. It is made before the
    // old name is freed, which leaves masterName valid when memory runs out.
    char *name = strdup(reg.hostName);
    if (!name) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 6, I18N_FUNC_S_FAIL_M), fname, "malloc", reg.hostName);
        cl->masterKnown = 0;
        return;
    }
    free(cl->masterName);
    cl->masterName = name;

    cl->masterKnown = 1;
    int chfd = chanOpen_(reg.addr, reg.portno, 0);
    // clusterMap holds channels 0 to 63 only: a channel beyond could never
    // be served.
    if (chfd >= VOQ_MAP_SLOTS) {
        chanClose_(chfd);
        // Set after the close, so that the message below reports the missing slot and not a value
        // the close may have left.
        cherrno = CHERR_NO_CHANNEL;
        chfd = -1;
    }
    if (chfd < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 8, I18N_FUNC_D_FAIL), fname, "chanOpen", cherrno);
        // Undoes the registration completely. With masterKnown 0 the cluster is asked for its
        // master again by findClusterMasters.
        cl->masterKnown = 0;
        free(cl->masterName);
        cl->masterName = nullptr;
        return;
    }
    cl->chan = chfd;
    if (logclass & LC_MULTI)
        kz_syslog(LOG_DEBUG, "Opened channel %d to cluster %s master <%s>", chfd, cl->clName, cl->masterName);
    // The slot and cl->chan must agree, as one leads from the channel to the cluster and the other
    // back. Both are set before clusterChannelOpened is told of the channel.
    clusterMap[chfd] = cl;
    clusterChannelOpened(cl, chfd);
}
