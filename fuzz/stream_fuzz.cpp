// One message on a stream channel of a master, read through the select
// loop and served by the stream side: on a channel accepted from another
// cluster's configured server (unregistered: only its cluster record may
// come) or on that cluster's registered channel.  The first input byte
// picks the kind (bit 0: registered) and whether the cluster's record left
// a short table and index names (bit 1); the rest is what the peer sends.
// Each input gets a fresh connection on loopback; the peer is 127.0.0.2,
// the server address of cluster "far".
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "lib/channel.h"
#include "lib/syslog.h"
#include "voq/cluster.h"
#include "voq/conf.h"
#include "voq/loop.h"
#include "voq/misc.h"
#include "voq/voq.h"

static int listener = -1;
static struct sockaddr_in listenAddr;
static clusterNode *far = nullptr;

static void writeText(const std::string &path, const std::string &text)
{
    fixtures::writeText(path, text);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dirTemplate[] = "/tmp/streamfuzz.XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    char me[256] = {};
    gethostname(me, sizeof me - 1);
    writeText(dir + "/hosts", "127.0.0.1 " + std::string(me) + "\n127.0.0.2 farmaster\n127.2.0.2 node0001\n");
    writeText(dir + "/qmx.conf", "QMX_CONFDIR=" + dir + "\nQMX_SERVERDIR=" + dir + "\n");
    writeText(dir + "/qmx.shared",
              "Begin Cluster\nCLUSTERNAME SERVERS\nfuzz (" + std::string(me) + ")\nfar (farmaster)\nEnd Cluster\n"
              "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
              "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
              "linux Boolean () () (Linux host)\nscratch Numeric 30 Y (scratch)\nEnd Resource\n");
    writeText(dir + "/qmx.cluster.fuzz", "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                                         "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                                             std::string(me) + " PC LINUX 1 (linux)\nnode0001 PC LINUX 1 ()\n"
                                                               "End Host\n");
    kz_openlog("streamfuzz", nullptr, 1, "LOG_EMERG");
    fixtures::readClusterModel(dir);
    fixtures::becomeMaster();
    // A debug level lifts the privileged-port rule, so that the fuzzer
    // need not be the super-user.
    voq_debug = 1;
    far = findCluster(targetClusterList, "far");
    if (!far)
        exit(1);

    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    memset(&listenAddr, 0, sizeof listenAddr);
    listenAddr.sin_family = AF_INET;
    listenAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof listenAddr;
    if (bind(listener, (sockaddr *)&listenAddr, sizeof listenAddr) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, (sockaddr *)&listenAddr, &len) != 0)
        exit(1);
    return 0;
}

// What far's record leaves: 12 indices (scratch the user one), one
// administrator, and with 'tables' its short table and index names.
static void recordLeft(bool tables)
{
    freeHostNodes(far->hostList, 1);
    freeHostNodes(far->clientList, 1);
    far->hostList = far->clientList = nullptr;
    if (far->peerShortInfo)
        shortKzInfoDestroy(far->peerShortInfo);
    far->peerShortInfo = nullptr;
    if (far->indexNames) {
        for (char **n = far->indexNames; *n; n++)
            free(*n);
        free(far->indexNames);
        far->indexNames = nullptr;
    }
    far->status = CLUS_STAT_UNAVAIL | CLUS_STAT_CONFIGURED | CLUS_STAT_RECV_FROM | CLUS_STAT_SEND_TO;
    far->chan = -1;
    far->masterKnown = 0;
    far->numIndx = 12;
    far->numUserIndx = 1;
    far->nRes = 2;
    if (!tables)
        return;
    static const char *names[] = {"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem", "scratch"};
    far->indexNames = static_cast<char **>(calloc(13, sizeof(char *)));
    for (int i = 0; i < 12; i++)
        far->indexNames[i] = strdup(names[i]);
    static char linuxName[] = "linux", other[] = "sparc", type[] = "LINUX", model[] = "PC";
    static char *resNames[] = {other, linuxName};
    shortKzInfo table = {};
    table.nRes = 2;
    table.resName = resNames;
    table.nTypes = 1;
    table.hostTypes[0] = type;
    table.nModels = 1;
    table.hostModels[0] = model;
    table.cpuFactor[0] = 1.0f;
    far->peerShortInfo = shortKzInfoDup(&table);
}

// A connection from 127.0.0.2 accepted as a channel; the peer's end in
// *peer.
static int acceptedChannel(int *peer)
{
    *peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    if (bind(*peer, (sockaddr *)&from, sizeof from) != 0 ||
        connect(*peer, (sockaddr *)&listenAddr, sizeof listenAddr) != 0) {
        close(*peer);
        return -1;
    }
    int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
        close(*peer);
        return -1;
    }
    return chanOpenSock_(sock, CHAN_OPT_NONBLOCK);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool registered = data[0] & 1;
    recordLeft(data[0] & 2);
    int peer;
    int chfd = acceptedChannel(&peer);
    if (chfd < 0 || chfd >= VOQ_MAP_SLOTS)
        abort();
    if (registered) {
        clusterMap[chfd] = far;
        far->chan = chfd;
        far->masterKnown = 1;
        far->status |= CLUS_STAT_CONNECTED | CLUS_STAT_INFO;
        chanSetMsgMax_(chfd, CLUSTER_MSG_MAX);
    } else {
        newChannelAccepted(chfd);
    }
    // What the socket takes of the message; the rest would never come.
    fcntl(peer, F_SETFL, O_NONBLOCK);
    if (size > 1)
        (void)!send(peer, data + 1, size - 1, MSG_NOSIGNAL);
    for (int pass = 0; pass < 8 && chanSock_(chfd) >= 0; pass++) {
        chanMasks mine, result;
        FD_ZERO(&mine.rmask);
        struct timeval tv = {0, 0};
        if (chanSelect_(&mine, &result, &tv) > 0)
            clusterIO(&result);
    }
    // Whatever is left of the channel, and any the record made, goes.
    for (int i = 0; i < chanIndex && i < VOQ_MAP_SLOTS; i++)
        if (clusterMap[i] || (i == chfd && chanSock_(i) >= 0))
            dropChannel(i);
    close(peer);
    return 0;
}
