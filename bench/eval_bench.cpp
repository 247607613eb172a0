// Time of one placement's select step: parse one requirement, then
// evaluate its select expression for each of a thousand host records.
// The counter us_per_host gives microseconds per host record, parse
// included; the "as_it_stands" variants evaluate the command text anew
// for every host, for comparison with the compiled form.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "intlib/qmxtcl.h"
#include "intlib/resreq.h"
#include "voq/conf.h"
#include "fixtures.h"

namespace {

using namespace fixtures::rowcodes;
// Order matters: the first NUMINDX rows, r15s to mem, are the load indices, and setUp takes the
// index names from those positions. A new index belongs among them, with NUMINDX raised to match.
const fixtures::ResourceRow rows[] = {
    {"r15s", N, INC, 0x7},   {"r1m", N, INC, 0x7},    {"r15m", N, INC, 0x7},  {"ut", N, INC, 0x7},
    {"pg", N, INC, 0x7},     {"io", N, INC, 0x7},     {"ls", N, INC, 0x7},    {"it", N, DEC, 0x7},
    {"tmp", N, DEC, 0x7},    {"swp", N, DEC, 0x7},    {"mem", N, DEC, 0x7},
    {"ncpus", N, DEC, 0x5},  {"ndisks", N, DEC, 0x5}, {"maxmem", N, DEC, 0x5}, {"maxswp", N, DEC, 0x5},
    {"maxtmp", N, DEC, 0x5}, {"cpuf", N, DEC, 0x5},   {"rexpri", N, NONE, 0x5},
    {"server", B, NONE, 0x5}, {"linux", B, NONE, 0x4}, {"cdrom", B, NONE, 0x4},
    {"type", S, NONE, 0x5},  {"model", S, NONE, 0x5}, {"status", S, NONE, 0x5}, {"hname", S, NONE, 0x5},
    {"osrel", S, NONE, 0x4},
};
const int NRES = sizeof rows / sizeof rows[0];
const int NUMINDX = 11;
const int HOSTS = 1000;
// The resources hosts carry as bits: linux, cdrom, osrel (string).
const char *shortNames[] = {"linux", "cdrom", "osrel"};
// Bit masks over positions in shortNames: 1 << 2 marks osrel, the third name, as a string. No bit
// is set in numericBits, as none of the three is numeric.
int stringBits[1] = {1 << 2};
int numericBits[1] = {0};

kzInfo table;
resourceItem items[NRES];

// One host record with the storage it points into.
struct HostRecord {
    char name[32];
    int status[2];
    float load[NUMINDX];
    int resBits[1];
    resPair pair;
    tclHostData data;
};
// Each record's data points at the name, status, load, bits and pair of the same record. The
// vector gets its full size here and must not grow or be copied after setUp, or those pointers
// would still lead to the old storage.
std::vector<HostRecord> hosts(HOSTS);
char typeNames[2][8] = {"LINUX", "SUNSOL"};
char modelName[] = "X86";
char osrelName[] = "osrel";
char osrelValue[] = "5.8";

// The library enters a benchmark function several times while it settles the iteration count, and
// six benchmarks share this data, so the work is done on the first call only. The table must be
// filled before initParse and before the index names are taken from items.
void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fixtures::fillResourceTable(&table, items, rows, NRES, NUMINDX, {"LINUX", "SUNSOL"}, {"X86"});
    initParse(&table);

    char *indexNames[NUMINDX];
    for (int i = 0; i < NUMINDX; i++)
        indexNames[i] = items[i].name;
    tclKzInfo info = {NUMINDX, indexNames, 3, const_cast<char **>(shortNames), stringBits, numericBits};
    if (initTcl(&info) < 0) {
        fprintf(stderr, "initTcl failed\n");
        exit(1);
    }

    // A mix of hosts: loads, types, resources and status vary.
    for (int i = 0; i < HOSTS; i++) {
        HostRecord &h = hosts[i];
        snprintf(h.name, sizeof h.name, "host%04d", i);
        // Hosts 0, 17, 34 and so on are busy, 59 of the 1000.
        h.status[0] = i % 17 == 0 ? HOST_STAT_BUSY : 0;
        h.status[1] = 0;
        // Spreads the loads over 0 to 999 in a repeatable way: host 1 gets 20 for r1m (k = 1), 124
        // for swp (k = 9) and 137 for mem (k = 10).
        for (int k = 0; k < NUMINDX; k++)
            h.load[k] = (float)((i * 7 + k * 13) % 1000);
        // Bit 0 is linux, absent on multiples of 3; bit 1 is cdrom, present on multiples of 5.
        // Host 5 has 3, host 15 has 2 and host 3 has 0.
        h.resBits[0] = (i % 3 ? 1 : 0) | (i % 5 ? 0 : 2);
        h.pair = {osrelName, osrelValue};
        tclHostData &d = h.data;
        memset(&d, 0, sizeof d);
        d.hostName = h.name;
        d.maxCpus = 1 + i % 8;
        d.maxMem = 512 * (1 + i % 4);
        d.maxSwap = 1024;
        d.maxTmp = 100;
        d.nDisks = 1;
        d.status = h.status;
        d.load = h.load;
        d.hostType = typeNames[i % 2];
        d.hostModel = modelName;
        d.fromHostType = typeNames[0];
        d.fromHostModel = modelName;
        d.cpuFactor = 1.0f;
        d.resBitMaps = h.resBits;
        d.numResPairs = 1;
        d.resPairs = &h.pair;
        d.strict = 1;
    }
}

// Every iteration parses the requirement once and evaluates it for all hosts. 'compiled' goes into
// the global tclCompileSelect_ before the parse, and the global is put back to 1 at the end so
// that the choice does not leak into later callers.
void evalAll(benchmark::State &state, const char *requirement, int compiled)
{
    setUp();
    tclCompileSelect_ = compiled;
    long matched = 0;
    // Started after setUp, so building the table and hosts is not counted in us_per_host.
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        resVal rv;
        initResVal(&rv);
        if (parseResReq(requirement, &rv, &table,
                        RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_SPAN) != RESREQ_OK) {
            state.SkipWithError("requirement does not parse");
            // The break skips the freeResVal at the end of the loop body, so the value is released
            // here.
            freeResVal(&rv);
            break;
        }
        for (HostRecord &h : hosts) {
            int result = evalResReq(rv.selectExpr, &h.data, 0);
            // Only a result of exactly 1 counts as a match; any other value does not.
            matched += result == 1;
            benchmark::DoNotOptimize(result);
        }
        freeResVal(&rv);
    }
    double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    double evaluations = (double)state.iterations() * HOSTS;
    // Ten iterations are 10000 evaluations, so 20000 microseconds would show as 2. The test covers
    // a run with no iterations.
    state.counters["us_per_host"] = evaluations > 0 ? micros / evaluations : 0;
    // Matching hosts per iteration. Both variants of a requirement see the same hosts, so a
    // difference between their figures means they disagree on the result.
    state.counters["matched"] = state.iterations() ? (double)matched / (double)state.iterations() : 0;
    tclCompileSelect_ = 1;
}

// Host 1 meets it with mem 137, swp 124, two CPUs and r1m 20; host 0 has only one CPU and does
// not.
const char numeric[] = "select[mem>100 && swp>50 && ncpus>1 && r1m<500] order[r1m:pg]";
// Host 10 meets every term: three CPUs, both the linux and cdrom bits, type LINUX as an even
// number, status 0 and osrel 5.8.
const char mixed[] = "select[(ncpus>2 || maxmem>1000) && linux && type==LINUX && status==ok && "
                     "osrel=='5.8' && defined(cdrom)] order[r15s:pg] rusage[mem=10]";
const char colon[] = "select[swp=50:mem=100:linux:type=any] order[r1m]";

}  // namespace

// The second argument only names the case, as in evalAll/numeric; the third is the requirement
// text. The two cases of a pair differ in the last argument alone.
BENCHMARK_CAPTURE(evalAll, numeric, numeric, 1);
BENCHMARK_CAPTURE(evalAll, numeric_as_it_stands, numeric, 0);
BENCHMARK_CAPTURE(evalAll, mixed, mixed, 1);
BENCHMARK_CAPTURE(evalAll, mixed_as_it_stands, mixed, 0);
BENCHMARK_CAPTURE(evalAll, colon_form, colon, 1);
BENCHMARK_CAPTURE(evalAll, colon_form_as_it_stands, colon, 0);

BENCHMARK_MAIN();
