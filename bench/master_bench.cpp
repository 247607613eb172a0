// The master's whole path for load vectors, socket to host record: load
// vectors (message 100) of every server of a generated cluster
// (clustergen.h) are sent to the daemon's service socket from the
// servers' own addresses, and the daemon's main loop takes them, pass by
// pass (the wait, the signal mask, the periodic check, the receive, the
// dispatch with the sender's look-up, rcvLoad).  Beside it, in the same
// run, two minimal receivers of the same datagrams: a plain loop of
// recvfrom, and one of recvmmsg, each followed by the same decoding
// (header, load type, xdr_loadvector).
//
// One iteration is a chunk of datagrams sent while the clock is paused
// (on loopback a datagram is queued on the receiving socket when sendmsg
// returns) and then drained.  The CPU time is the receiving thread's.
// The closing table gives the CPU time per vector of each and the ratio
// of the master to the minimal receivers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "clustergen.h"
#include "fixtures.h"
#include "lib/channel.h"
#include "lib/initenv.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/loop.h"
#include "voq/signals.h"
#include "voq/voq.h"
#include "voq/xdr.h"

namespace {

// Datagrams per iteration: well inside the default receive buffer, so
// that the daemon as it was can be measured with the same chunks.
constexpr int kChunk = 128;
// Offset of the sequence number in an encoded vector: the 16-byte header,
// the load type, the host number.
constexpr size_t kSeqOffset = 24;

struct Cluster {
    int hosts = -1;
    int pairs = -1;
    std::string dir;
    std::vector<std::string> dgrams;   // one per server but the master
    std::vector<in_addr_t> source;     // its sender's address
    std::vector<hostNode *> sender;
    std::vector<unsigned> seqNo;       // the last sequence number sent
    size_t next = 0;                   // the next sender
};
Cluster cl;

// A UDP socket that sends from any loopback address (IP_PKTINFO).
int senderFd = -1;
int senderPort = 0;

void die(const char *what)
{
    perror(what);
    exit(1);
}

int boundUdp(in_addr_t addr, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons((uint16_t)port);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        die("bind");
    return fd;
}

int portOf(int fd)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

uint32_t socketDrops(int fd)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0)
        return 0;
    return info[SK_MEMINFO_DROPS];
}

// Sends the next kChunk vectors to 'port' of 127.0.0.1, each from its
// host's address; the index of the last one sent.
size_t sendChunk(int port)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)port);
    size_t last = 0;
    for (int k = 0; k < kChunk; k++) {
        size_t i = cl.next;
        cl.next = (cl.next + 1) % cl.dgrams.size();
        std::string &d = cl.dgrams[i];
        uint32_t seq = htonl(++cl.seqNo[i]);
        memcpy(&d[kSeqOffset], &seq, sizeof seq);

        char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
        struct iovec iov = {d.data(), d.size()};
        struct msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info = {};
        info.ipi_spec_dst.s_addr = cl.source[i];
        memcpy(CMSG_DATA(c), &info, sizeof info);
        if (sendmsg(senderFd, &msg, 0) < 0)
            die("sendmsg");
        last = i;
    }
    return last;
}

void closeDaemonSockets()
{
    if (voqSock >= 0)
        chanClose_(voqSock);
    if (voqTcpSock >= 0)
        chanClose_(voqTcpSock);
    voqSock = voqTcpSock = -1;
}

// The daemon's model of a cluster of 'hosts' servers, every one having
// sent its static information, this host its master, the service socket
// open, the periodic step far away.
void buildCluster(int hosts, int pairs)
{
    if (cl.hosts == hosts && cl.pairs == pairs)
        return;
    closeDaemonSockets();
    if (!cl.dir.empty())
        std::filesystem::remove_all(cl.dir);
    cl = Cluster();
    cl.hosts = hosts;
    cl.pairs = pairs;
    char tmpl[] = "/tmp/voqmaster.XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    cl.dir = tmpl;
    clustergen::write(cl.dir, hosts, pairs);

    voqResetState();
    kz_openlog("master_bench", nullptr, 1, "LOG_ERR");
    fixtures::readClusterModel(cl.dir);
    extendIndexParams(allInfo.numIndx);
    fixtures::becomeMaster();

    int probe = boundUdp(htonl(INADDR_LOOPBACK), 0);
    int port = portOf(probe);
    close(probe);
    voqParams[VP_QMX_VOQ_PORT].value = strdup(std::to_string(port).c_str());
    if (chanInit_() < 0 || initSock(0) < 0)
        die("initSock");
    // Load vectors come from the daemon port: here the sender's.
    voq_port = (uint16_t)senderPort;
    zekPid = 0;
    sampleIntvl = 1.0e6f;
    rearmPeriodicTimer();

    std::vector<int> status(allInfo.numIndx / 32 + 2, 0);
    std::vector<float> values(allInfo.numIndx);
    resPair pairsOf[2] = {{const_cast<char *>("lic1"), const_cast<char *>("3")},
                          {const_cast<char *>("lic2"), const_cast<char *>("17")}};
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next) {
        if (h == myHostPtr)
            continue;
        h->infoValid = 1;
        h->statInfo.maxCpus = 4;
        for (int i = 0; i < allInfo.numIndx; i++)
            values[i] = 0.1f * (float)(i + 1) + 0.001f * (float)h->hostNo;
        loadVector lv = {};
        lv.hostNo = h->hostNo;
        lv.status = status.data();
        lv.checkSum = myClusterPtr->checkSum;
        lv.numIndx = allInfo.numIndx;
        lv.numUserIndx = allInfo.numUserIndx;
        lv.loadValues = values.data();
        lv.numResPairs = pairs;
        lv.resPairs = pairs ? pairsOf : nullptr;
        char buf[8192];
        QMXHeader hdr = {};
        initQMXHeader_(&hdr);
        hdr.opCode = OP_LOAD_VECTOR;
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        enum_t type = LOAD_TYPE_VECTOR;
        if (!xdr_QMXHeader(&xdrs, &hdr) || !xdr_enum(&xdrs, &type) || !xdr_loadvector(&xdrs, &lv, &hdr))
            die("encode");
        cl.dgrams.emplace_back(buf, XDR_GETPOS(&xdrs));
        xdr_destroy(&xdrs);
        cl.source.push_back(h->addrs[0]);
        cl.sender.push_back(h);
        cl.seqNo.push_back(0);
    }
}

double threadCpuNs()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// CPU time per vector of each receiver, by cluster size and pairs.
struct Figure {
    double ns = 0;
    double vectors = 0;
};
std::map<std::pair<int, int>, std::map<std::string, Figure>> figures;

void record(benchmark::State &state, const char *receiver, double ns, double vectors)
{
    Figure &f = figures[{(int)state.range(0), (int)state.range(1)}][receiver];
    f.ns += ns;
    f.vectors += vectors;
    state.SetItemsProcessed(state.iterations() * kChunk);
    state.SetLabel(std::to_string(state.range(0)) + " hosts, " + std::to_string(state.range(1)) + " pairs");
}

void BM_Master(benchmark::State &state)
{
    buildCluster((int)state.range(0), (int)state.range(1));
    int fd = chanSock_(voqSock);
    double ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t drops = socketDrops(fd);
        size_t last = sendChunk(portOf(fd));
        if (socketDrops(fd) != drops) {
            state.SkipWithError("datagrams dropped at the socket");
            break;
        }
        hostNode *lastSender = cl.sender[last];
        int lastSeq = (int)cl.seqNo[last];
        state.ResumeTiming();
        double t0 = threadCpuNs();
        while (lastSender->lastSeqNo != lastSeq)
            mainLoopPass();
        ns += threadCpuNs() - t0;
    }
    record(state, "master", ns, (double)state.iterations() * kChunk);
}

// The minimal receiver's decoding, into one kept vector.
struct Decoder {
    loadVector lv = {};
    std::vector<int> status;
    std::vector<float> values;
    long taken = 0;

    Decoder() : status(allInfo.numIndx / 32 + 2), values(allInfo.numIndx > 11 ? allInfo.numIndx : 11)
    {
        lv.status = status.data();
        lv.loadValues = values.data();
    }
    ~Decoder() { freeResPairs(lv.resPairs, lv.numResPairs); }

    void decode(char *buf, int len)
    {
        XDR xdrs;
        QMXHeader hdr;
        enum_t type;
        xdrmem_create(&xdrs, buf, (u_int)len, XDR_DECODE);
        if (xdr_QMXHeader(&xdrs, &hdr) && xdr_enum(&xdrs, &type) && xdr_loadvector(&xdrs, &lv, &hdr))
            taken++;
        xdr_destroy(&xdrs);
    }
};

void BM_MinimalRecvfrom(benchmark::State &state)
{
    buildCluster((int)state.range(0), (int)state.range(1));
    int fd = boundUdp(htonl(INADDR_LOOPBACK), 0);
    int port = portOf(fd);
    Decoder decoder;
    static char buf[8192];
    double ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sendChunk(port);
        state.ResumeTiming();
        double t0 = threadCpuNs();
        for (int k = 0; k < kChunk; k++) {
            struct sockaddr_in from;
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fromLen);
            if (n > 0)
                decoder.decode(buf, (int)n);
        }
        ns += threadCpuNs() - t0;
    }
    if (decoder.taken != (long)state.iterations() * kChunk)
        state.SkipWithError("a vector was lost");
    close(fd);
    record(state, "recvfrom", ns, (double)state.iterations() * kChunk);
}

void BM_MinimalRecvmmsg(benchmark::State &state)
{
    buildCluster((int)state.range(0), (int)state.range(1));
    int fd = boundUdp(htonl(INADDR_LOOPBACK), 0);
    int port = portOf(fd);
    Decoder decoder;
    constexpr int kBatch = 64;
    static char bufs[kBatch][8192];
    struct mmsghdr msgs[kBatch];
    struct iovec iovs[kBatch];
    struct sockaddr_in from[kBatch];
    double ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sendChunk(port);
        state.ResumeTiming();
        double t0 = threadCpuNs();
        for (int got = 0; got < kChunk;) {
            for (int k = 0; k < kBatch; k++) {
                iovs[k] = {bufs[k], sizeof bufs[k]};
                msgs[k].msg_hdr = {};
                msgs[k].msg_hdr.msg_name = &from[k];
                msgs[k].msg_hdr.msg_namelen = sizeof from[k];
                msgs[k].msg_hdr.msg_iov = &iovs[k];
                msgs[k].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                break;
            for (int k = 0; k < n; k++)
                decoder.decode(bufs[k], (int)msgs[k].msg_len);
            got += n;
        }
        ns += threadCpuNs() - t0;
    }
    if (decoder.taken != (long)state.iterations() * kChunk)
        state.SkipWithError("a vector was lost");
    close(fd);
    record(state, "recvmmsg", ns, (double)state.iterations() * kChunk);
}

void printFigures()
{
    printf("\nCPU time per vector (us), receiving thread\n");
    printf("%8s %6s %10s %10s %10s %12s %12s\n", "hosts", "pairs", "master", "recvfrom", "recvmmsg",
           "x recvfrom", "x recvmmsg");
    for (auto &[size, byReceiver] : figures) {
        auto perVector = [&](const char *name) {
            const Figure &f = byReceiver[name];
            return f.vectors > 0 ? f.ns / f.vectors / 1000.0 : 0.0;
        };
        double master = perVector("master"), plain = perVector("recvfrom"), batch = perVector("recvmmsg");
        printf("%8d %6d %10.2f %10.2f %10.2f %12.2f %12.2f\n", size.first, size.second, master, plain, batch,
               plain > 0 ? master / plain : 0.0, batch > 0 ? master / batch : 0.0);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    kz_openlog("master_bench", nullptr, 1, "LOG_ERR");
    senderFd = boundUdp(htonl(INADDR_ANY), 0);
    senderPort = portOf(senderFd);
    for (int hosts : {100, 1000, 2000, 10000})
        for (int pairs : {0, 2}) {
            benchmark::RegisterBenchmark("BM_Master", BM_Master)->Args({hosts, pairs})->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("BM_MinimalRecvfrom", BM_MinimalRecvfrom)
                ->Args({hosts, pairs})
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("BM_MinimalRecvmmsg", BM_MinimalRecvmmsg)
                ->Args({hosts, pairs})
                ->Unit(benchmark::kMicrosecond);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printFigures();
    closeDaemonSockets();
    if (!cl.dir.empty())
        std::filesystem::remove_all(cl.dir);
    return 0;
}
