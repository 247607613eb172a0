// The master's intake of load vectors: rcvLoad over pre-encoded message
// 100 datagrams from every server of a large cluster read from its files,
// one vector per iteration, the senders taken in turn.  Reports vectors
// per second and CPU time per vector; the sizes are cluster sizes, with
// and without shared-resource pairs in the vectors.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/misc.h"
#include "voq/voq.h"
#include "voq/xdr.h"
#include "fixtures.h"

namespace {

using fixtures::writeText;

std::string addrOf(int i)
{
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string nameOf(int i)
{
    char name[32];
    snprintf(name, sizeof name, "node%05d", i);
    return name;
}

// The datagrams of one cluster, one per server but the master.
struct Traffic {
    std::vector<std::string> dgrams;
    std::vector<struct sockaddr_in> from;
    std::vector<hostNode *> host;   // the sender, as the dispatcher finds it
};

// A cluster of 'hosts' servers, the local host first (the master), with
// two external indices and, when 'shared', a dynamic shared resource on
// every group of ten hosts; its files in a scratch directory.
Traffic buildCluster(int hosts, bool shared)
{
    static std::string dir;
    if (!dir.empty())
        std::filesystem::remove_all(dir);
    char tmpl[] = "/tmp/voqingest.XXXXXX";
    dir = mkdtemp(tmpl);
    char me[256] = {};
    gethostname(me, sizeof me - 1);

    std::string hostsFile = "127.0.0.1 " + std::string(me) + "\n";
    std::string rows = std::string(me) + " PC LINUX 1 ()\n";
    std::string map;
    for (int i = 1; i < hosts; i++) {
        hostsFile += addrOf(i) + " " + nameOf(i) + "\n";
        rows += nameOf(i) + (i % 2 ? " FAST" : " PC") + " LINUX 1 ()\n";
    }
    if (shared) {
        map = "Begin ResourceMap\nRESOURCENAME LOCATION\nlicenses (";
        for (int g = 1; g < hosts; g += 10) {
            map += "[";
            for (int i = g; i < g + 10 && i < hosts; i++)
                map += nameOf(i) + " ";
            map += "] ";
        }
        map += ")\nEnd ResourceMap\n";
    }
    writeText(dir + "/hosts", hostsFile);
    writeText(dir + "/qmx.conf", "QMX_CONFDIR=" + dir + "\nQMX_SERVERDIR=" + dir + "\n");
    writeText(dir + "/qmx.shared",
              "Begin Cluster\nCLUSTERNAME\nbig\nEnd Cluster\n"
              "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
              "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE DESCRIPTION\n"
              "u1 Numeric 30 Y Y (user index)\nu2 Numeric 30 Y Y (user index)\n"
              "licenses Numeric 60 N Y (shared licenses)\nEnd Resource\n");
    writeText(dir + "/qmx.cluster.big", "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                                        "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                                            rows + "End Host\n" + map);

    voqResetState();
    fixtures::readClusterModel(dir);
    extendIndexParams(allInfo.numIndx);

    fixtures::becomeMaster();
    voq_port = 36000;

    Traffic t;
    std::vector<int> status(allInfo.numIndx / 32 + 2, 0);
    std::vector<float> values(allInfo.numIndx);
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next) {
        if (h == myHostPtr)
            continue;
        h->infoValid = 1;
        h->statInfo.maxCpus = 4;
        for (int i = 0; i < allInfo.numIndx; i++)
            values[i] = 0.1f * (float)(i + 1) + 0.001f * (float)h->hostNo;
        resPair pair = {const_cast<char *>("licenses"), const_cast<char *>("3")};
        loadVector lv = {};
        lv.hostNo = h->hostNo;
        lv.status = status.data();
        lv.seqNo = 1;
        lv.checkSum = myClusterPtr->checkSum;
        lv.numIndx = allInfo.numIndx;
        lv.numUserIndx = allInfo.numUserIndx;
        lv.loadValues = values.data();
        if (shared) {
            lv.numResPairs = 1;
            lv.resPairs = &pair;
        }
        char buf[8192];
        QMXHeader hdr = {};
        initQMXHeader_(&hdr);
        hdr.opCode = OP_LOAD_VECTOR;
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        enum_t type = LOAD_TYPE_VECTOR;
        if (!xdr_QMXHeader(&xdrs, &hdr) || !xdr_enum(&xdrs, &type) || !xdr_loadvector(&xdrs, &lv, &hdr))
            exit(1);
        t.dgrams.emplace_back(buf, XDR_GETPOS(&xdrs));
        xdr_destroy(&xdrs);
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_port = htons(voq_port);
        from.sin_addr.s_addr = h->addrs[0];
        t.from.push_back(from);
        t.host.push_back(h);
    }
    return t;
}

void BM_IngestLoadVectors(benchmark::State &state)
{
    int hosts = (int)state.range(0);
    bool shared = state.range(1) != 0;
    Traffic t = buildCluster(hosts, shared);
    std::vector<char> buf(8192);
    size_t next = 0;
    for (auto _ : state) {
        const std::string &d = t.dgrams[next];
        memcpy(buf.data(), d.data(), d.size());
        XDR xdrs;
        QMXHeader hdr;
        xdrmem_create(&xdrs, buf.data(), (u_int)d.size(), XDR_DECODE);
        xdr_QMXHeader(&xdrs, &hdr);
        rcvLoad(&xdrs, &t.from[next], &hdr, t.host[next], -1);
        xdr_destroy(&xdrs);
        if (++next == t.dgrams.size())
            next = 0;
    }
    // Every vector must have been taken: each sender's sequence number
    // arrived.
    int64_t taken = 0;
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
        taken += h != myHostPtr && h->lastSeqNo == 1;
    if (taken < std::min<int64_t>(state.iterations(), (int64_t)t.dgrams.size()))
        state.SkipWithError("a vector was dropped");
    // items_per_second: vectors per second of CPU time; the CPU column is
    // the daemon's CPU time per vector.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(hosts) + " hosts" + (shared ? ", 1 pair" : ""));
}

}  // namespace

BENCHMARK(BM_IngestLoadVectors)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({4000, 0})
    ->Args({4000, 1})
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    kz_openlog("ingest_bench", nullptr, 1, "LOG_ERR");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
