// The cost of sampling this machine's load: one exchange interval of the
// sampling step at the default intervals (three readLoad calls: three
// run-queue samples, one 15-second sample and the exchange step on a
// master), the exchange step alone, and each sampler reading its source
// afresh.  The sources are the real /proc texts, statvfs of /tmp and the
// login records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/load.h"
#include "voq/rload.h"
#include "voq/voq.h"
#include "fixtures.h"

namespace {

using fixtures::writeText;

// A one-host cluster of this machine, read from its files, with the
// sampling started as the daemon starts it; this host is the master.
void buildLocalHost()
{
    static bool built = false;
    if (built)
        return;
    built = true;
    char tmpl[] = "/tmp/voqsample.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    char me[256] = {};
    gethostname(me, sizeof me - 1);
    writeText(dir + "/hosts", "127.0.0.1 " + std::string(me) + "\n");
    writeText(dir + "/qmx.conf", "QMX_CONFDIR=" + dir + "\nQMX_SERVERDIR=" + dir + "\n");
    writeText(dir + "/qmx.shared", "Begin Cluster\nCLUSTERNAME\nsolo\nEnd Cluster\n"
                                   "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
                                   "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
                                   "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                   "linux Boolean () () (Linux host)\nEnd Resource\n");
    writeText(dir + "/qmx.cluster.solo", "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                                         "Begin Host\nHOSTNAME model type server r1m ut RESOURCES\n" +
                                             std::string(me) + " PC LINUX 1 3.5 0.9 ()\nEnd Host\n");
    fixtures::readClusterModel(dir);
    int status = 0;
    initReadLoad(0, &status);
    if (status != 0)
        exit(1);
    initConfInfo();
    satIndex();
    loadIndex();
    extendIndexParams(allInfo.numIndx);
    fixtures::becomeMaster();
    std::filesystem::remove_all(dir);
}

void BM_SamplingInterval(benchmark::State &state)
{
    buildLocalHost();
    sampleIntvl = 5;
    exchIntvl = 15;
    for (auto _ : state) {
        readLoad(0);
        readLoad(0);
        readLoad(0);
    }
    state.SetItemsProcessed(state.iterations() * 3);
    state.SetLabel("3 steps: 3 run-queue samples, 1 full sample, 1 exchange");
}
BENCHMARK(BM_SamplingInterval)->Unit(benchmark::kMicrosecond);

void BM_ExchangeStepAlone(benchmark::State &state)
{
    buildLocalHost();
    sampleIntvl = 15;
    exchIntvl = 15;
    for (auto _ : state)
        readLoad(-1);
    sampleIntvl = 5;
}
BENCHMARK(BM_ExchangeStepAlone)->Unit(benchmark::kMicrosecond);

// Each sampler with an exchange interval long enough that the cached ones
// read their sources at every call.
template <typename Fn>
void sampler(benchmark::State &state, Fn fn)
{
    buildLocalHost();
    exchIntvl = 120;
    for (auto _ : state)
        fn();
    exchIntvl = 15;
}

void BM_QueueLength(benchmark::State &state)
{
    float a, b, c;
    sampler(state, [&] { queueLength(&a, &b, &c); });
}
void BM_CpuTime(benchmark::State &state)
{
    double idle, total;
    sampler(state, [&] { cpuTime(&idle, &total); });
}
void BM_IdleTime(benchmark::State &state)
{
    int logins;
    sampler(state, [&] { benchmark::DoNotOptimize(idletime(&logins)); });
}
void BM_GetSwap(benchmark::State &state)
{
    sampler(state, [] { benchmark::DoNotOptimize(getswap()); });
}
void BM_TmpSpace(benchmark::State &state)
{
    sampler(state, [] { benchmark::DoNotOptimize(tmpspace()); });
}
void BM_RealMem(benchmark::State &state)
{
    sampler(state, [] { benchmark::DoNotOptimize(realMem(0)); });
}
BENCHMARK(BM_QueueLength)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CpuTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSwap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TmpSpace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealMem)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    kz_openlog("sample_bench", nullptr, 1, "LOG_ERR");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
