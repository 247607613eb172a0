// Time of parsing one resource requirement with its select translation,
// in microseconds per parse, for the requirement kinds the daemon sees.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "intlib/resreq.h"
#include "voq/conf.h"
#include "fixtures.h"

namespace {

// The built-in resources in finished order, with a static numeric, a
// Boolean and a string resource of the shared file.
const fixtures::ResourceRow rows[] = {
    {"r15s", 1, 0, 0x7},   {"r1m", 1, 0, 0x7},    {"r15m", 1, 0, 0x7},   {"ut", 1, 0, 0x7},
    {"pg", 1, 0, 0x7},     {"io", 1, 0, 0x7},     {"ls", 1, 0, 0x7},     {"it", 1, 1, 0x7},
    {"tmp", 1, 1, 0x7},    {"swp", 1, 1, 0x7},    {"mem", 1, 1, 0x7},    {"ncpus", 1, 1, 0x5},
    {"ndisks", 1, 1, 0x5}, {"maxmem", 1, 1, 0x5}, {"maxswp", 1, 1, 0x5}, {"maxtmp", 1, 1, 0x5},
    {"cpuf", 1, 1, 0x5},   {"rexpri", 1, 2, 0x5}, {"scratch", 1, 1, 0x44}, {"server", 0, 2, 0x5},
    {"fs", 0, 2, 0x4},     {"type", 2, 2, 0x5},   {"model", 2, 2, 0x5},  {"status", 2, 2, 0x5},
    {"hname", 2, 2, 0x5},  {"osrel", 2, 2, 0x4},
};
// Works out to 26, the number of rows above, so items grows along with the table when a row is
// added.
const int NRES = sizeof rows / sizeof rows[0];

kzInfo table;
resourceItem items[NRES];

// Fills the table on the first call only; later benchmarks in the same process reuse it.
void buildTable()
{
    static bool built = false;
    if (built)
        return;
    built = true;
    // The 11 load indices are the leading rows, r15s to mem, so a new index must go before ncpus
    // and raise this count.
    fixtures::fillResourceTable(&table, items, rows, NRES, 11, {"LINUX", "SUNSOL"}, {"X86"});
    // Must follow the fill, since it is handed the finished table.
    initParse(&table);
}

void parseOne(benchmark::State &state, const char *text, int options)
{
    // Done ahead of the loop so that building the table is not timed.
    buildTable();
    for (auto _ : state) {
        resVal rv;
        // Each pass starts from a fresh record, so the reported time covers initialising and
        // freeing it as well as the parse.
        initResVal(&rv);
        int rc = parseResReq(text, &rv, &table, options);
        if (rc != RESREQ_OK) {
            state.SkipWithError("requirement does not parse");
            // The break skips the free at the end of the loop body, so the record is released
            // here.
            freeResVal(&rv);
            break;
        }
        benchmark::DoNotOptimize(rv.selectExpr);
        freeResVal(&rv);
    }
}

const int PLACEMENT = RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_SPAN;
// Differs from PLACEMENT in taking a filter section in place of rusage and span.
const int LOAD = RESREQ_SELECT | RESREQ_ORDER | RESREQ_FILTER;

}  // namespace

BENCHMARK_CAPTURE(parseOne, default_placement, "", PLACEMENT)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parseOne, operator_placement,
                  "select[swp>=50 && type=='LINUX' && !fs || defined(scratch)] order[-it:r1m] "
                  "rusage[mem=100:duration=2h:decay=0.5] span[hosts=1,4]",
                  PLACEMENT)
    ->Unit(benchmark::kMicrosecond);
// Same options as operator_placement, but the selection stands first without select[ ].
BENCHMARK_CAPTURE(parseOne, colon_placement,
                  "swp=50:type=any:-server:model=X86 order[cpu:-login] rusage[r1m=2] span[ptile=2]",
                  PLACEMENT)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parseOne, load_query, "select[mem>10 && osrel=='5.8'] order[mem] filter[r15s:r1m:mem:swp]",
                  LOAD)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
