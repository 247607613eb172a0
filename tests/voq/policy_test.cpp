// The placement machinery on fixed host records of a generated cluster
// read in-process: collection of eligible hosts, pruning, slots, the
// ordering phases with their cuts and the requester's replacement, and the
// distribution of instances.  One table per function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cluster_model.h"
#include "intlib/resreq.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/policy.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

const int kHosts = 90;

class Policy : public ::testing::Test {
protected:
    static TempDir *dir;
    std::vector<hostNode *> hosts;

    static void SetUpTestSuite()
    {
        kz_openlog("policy_test", nullptr, 1, "LOG_ERR");
        dir = new TempDir;
        clustermodel::build(dir->path, kHosts);
    }
    static void TearDownTestSuite()
    {
        voqResetState();
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        hosts = clustermodel::hostList();
        ASSERT_EQ((int)hosts.size(), kHosts);
        for (hostNode *h : hosts) {
            clustermodel::setHost(h, 4, 0.0f);
            h->preferred = 0;
            h->jackTime = 0;
        }
        fromHostPtr = nullptr;
        for (clusterNode *c = targetClusterList; c; c = c->next)
            c->status &= ~(CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS);
    }

    // candidates = the hosts of these indices, in this order.
    void candidatesOf(const std::vector<int> &indices)
    {
        ASSERT_EQ(initCandList(), 0);
        for (size_t i = 0; i < indices.size(); i++)
            ASSERT_EQ(addCandList(hosts[indices[i]], (int)i), 0);
    }
    // The host indices of the first 'count' candidates.
    std::vector<int> order(int count)
    {
        std::vector<int> out;
        for (int i = 0; i < count; i++)
            for (int h = 0; h < kHosts; h++)
                if (candidates[i] == hosts[h])
                    out.push_back(h);
        return out;
    }
    static std::vector<int> range(int n)
    {
        std::vector<int> v;
        for (int i = 0; i < n; i++)
            v.push_back(i);
        return v;
    }
};
TempDir *Policy::dir = nullptr;

// A parsed requirement, freed with the object.
struct Req {
    resVal rv;
    int result;
    Req(const char *text, int options = RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_SPAN)
    {
        initResVal(&rv);
        result = parseResReq(text, &rv, &allInfo, options);
    }
    ~Req() { freeResVal(&rv); }
};

// A decision request naming these hosts, the requester first.
struct Decision {
    decisionReq req = {};
    std::vector<std::string> names;
    std::vector<char *> ptrs;
    Decision(int scope, std::vector<std::string> n, int options = 0, int numHosts = 1) : names(std::move(n))
    {
        for (auto &s : names)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        req.selectScope = scope;
        req.options = options;
        req.numHosts = numHosts;
        req.numHostNames = (int)names.size();
        req.hostNames = ptrs.data();
    }
};

}  // namespace

TEST_F(Policy, CandidateListGrowsByDoubling)
{
    ASSERT_EQ(initCandList(), 0);
    EXPECT_EQ(candListSize, CAND_LIST_INITIAL);
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(addCandList(hosts[i % kHosts], i), 0);
    EXPECT_EQ(candListSize, 4 * CAND_LIST_INITIAL);
    EXPECT_EQ(candidates[599], hosts[599 % kHosts]);
    EXPECT_EQ(candidates[256], hosts[256 % kHosts]);
    // A fresh list forgets the old one.
    ASSERT_EQ(initCandList(), 0);
    EXPECT_EQ(candListSize, CAND_LIST_INITIAL);
    EXPECT_EQ(candidates[0], nullptr);
}

TEST_F(Policy, EligibleHosts)
{
    std::string a = clustermodel::hostName(1), b = clustermodel::hostName(2), c = clustermodel::hostName(3);
    struct Case {
        const char *what;
        int scope;
        std::vector<std::string> names;
        int options;
        const char *resReq;
        int clusterMarks;          // of the own cluster
        std::vector<int> small;    // hosts with maxMem 1000 (the others 4096)
        std::vector<int> expected; // host indices collected, in order
        int fromFound;
    } cases[] = {
        {"any host", SCOPE_ANY, {a}, 0, "", CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS, {}, range(kHosts), 1},
        {"a cluster that takes no part", SCOPE_ANY, {a}, 0, "", 0, {}, {}, 0},
        {"the listed hosts only, not the requester", SCOPE_LISTED, {a, b, c}, 0, "", CLUS_STAT_ELIGIBLE, {}, {2, 3},
         0},
        {"the requester listed again", SCOPE_LISTED, {a, a, c}, 0, "", CLUS_STAT_ELIGIBLE, {}, {1, 3}, 1},
        {"a named cluster admits all its hosts", SCOPE_LISTED, {a, "gen"}, 0, "",
         CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS, {}, range(kHosts), 1},
        {"the select", SCOPE_ANY, {a}, 0, "ncpus>4", CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS, {}, {}, 0},
        {"the requester's type by default", SCOPE_ANY, {a}, DECISION_OPT_FROM_TYPE, "",
         CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS, {}, [] {
             std::vector<int> linux;   // every fifth host is of another type
             for (int i = 0; i < kHosts; i++)
                 if (i % 5 != 4)
                     linux.push_back(i);
             return linux;
         }(),
         1},
        // The usage amount excludes small hosts before the select runs: a
        // select that only small hosts pass collects nothing.
        {"memory usage beyond maxMem", SCOPE_ANY, {a}, 0, "rusage[mem=2000]",
         CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS, {1, 2}, [] {
             std::vector<int> v = range(kHosts);
             v.erase(v.begin() + 1, v.begin() + 3);
             return v;
         }(),
         0},
        {"memory usage on small hosts only", SCOPE_ANY, {a}, 0, "select[maxmem<2000] rusage[mem=2000]",
         CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS, {1, 2}, {}, 0},
        {"unavailable hosts are collected", SCOPE_LISTED, {a, b}, 0, "", CLUS_STAT_ELIGIBLE, {}, {2}, 0},
    };
    for (const Case &t : cases) {
        SetUp();
        for (int i : t.small)
            hosts[i]->statInfo.maxMem = 1000;
        if (std::string(t.what) == "unavailable hosts are collected")
            hosts[2]->status[0] = HOST_STAT_UNAVAIL;
        myClusterPtr->status |= t.clusterMarks;
        Req r(t.resReq, RESREQ_SELECT | RESREQ_ORDER | RESREQ_RUSAGE | RESREQ_SPAN |
                            ((t.options & DECISION_OPT_FROM_TYPE) ? RESREQ_LOCAL_TYPE : 0));
        ASSERT_EQ(r.result, RESREQ_OK) << t.what;
        Decision d(t.scope, t.names, t.options);
        fromHostPtr = hosts[1];
        int fromFound = -1;
        int count = getEligibleSites(&r.rv, &d.req, 0, &fromFound);
        ASSERT_GE(count, 0) << t.what;
        EXPECT_EQ(order(count), t.expected) << t.what;
        EXPECT_EQ(fromFound, t.fromFound) << t.what;
    }
}

TEST_F(Policy, EligibleSitesOfAnUnknownRequester)
{
    myClusterPtr->status |= CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS;
    Req r("");
    Decision d(SCOPE_ANY, {"nowhere"});
    int fromFound = -1;
    EXPECT_EQ(getEligibleSites(&r.rv, &d.req, 0, &fromFound), 0);
    Decision none(SCOPE_ANY, {});
    EXPECT_EQ(getEligibleSites(&r.rv, &none.req, 0, &fromFound), 0);
}

TEST_F(Policy, DropUnusableCandidates)
{
    const int U = HOST_STAT_UNAVAIL, B = HOST_STAT_BUSY, L = HOST_STAT_LOCKU, R = HOST_STAT_REXDOWN,
              N = HOST_STAT_BATCHDOWN;
    struct Case {
        const char *what;
        std::vector<int> status;   // word 0 of hosts 0, 1, ...
        int keep;
        int ignoreDok;
        int requester;             // index, or -1
        std::vector<int> left;
        bool requesterKept;
    } cases[] = {
        {"every unusable host goes", {0, U, B, L, R, N}, 0, 0, -1, {0, 5}, false},
        {"a server down stays under ignoreDok", {0, U, R, R | N, B | R}, 0, 1, -1, {0, 2, 3}, false},
        {"the requester with its server down stays", {R, 0, R}, 0, 0, 2, {1, 2}, true},
        {"the unusable requester goes and is forgotten", {B, 0}, 0, 0, 0, {1}, false},
        {"drops stop at keep", {U, U, U, 0}, 2, 0, -1, {2, 3}, false},
        {"keep at or above the count", {U, U}, 2, 0, -1, {0, 1}, false},
    };
    for (const Case &c : cases) {
        candidatesOf(range((int)c.status.size()));
        for (size_t i = 0; i < c.status.size(); i++)
            hosts[i]->status[0] = c.status[i];
        fromHostPtr = c.requester >= 0 ? hosts[c.requester] : nullptr;
        int left = dropUnusableCandidates((int)c.status.size(), c.keep, c.ignoreDok);
        EXPECT_EQ(order(left), c.left) << c.what;
        EXPECT_EQ(fromHostPtr != nullptr, c.requesterKept) << c.what;
    }
}

TEST_F(Policy, ComputeHostSlots)
{
    struct Case {
        const char *resReq;
        int cpus;
        float rawR15s;   // raw r15s and r1m
        float mem;       // free memory
        int slotsMax, slotsFree;
    } cases[] = {
        {"", 4, 0.0f, 2048, 4, 4},
        // 1.0 on r1m, 4 processors, 2.6 queued: (4 - 3) / 1 free.
        {"", 4, 2.6f, 2048, 4, 1},
        // A queue at or above the processor count saturates: one slot,
        // never the whole host again.
        {"", 4, 4.0f, 2048, 4, 1},
        {"", 4, 6.0f, 2048, 4, 1},
        {"", 4, UNSET_LOAD, 2048, 4, 1},
        // 1 / 0.2 tasks per processor (float division, truncated) bounds
        // a smaller amount.
        {"rusage[r1m=0.1]", 1, 0.0f, 2048, 5, 5},
        {"rusage[r1m=0.3]", 1, 0.0f, 2048, 3, 3},
        {"rusage[r1m=0.5]", 2, 0.0f, 2048, 4, 4},
        {"rusage[r1m=0.5]", 2, 1.0f, 2048, 4, 2},
        // An amount below 0.01 counts for nothing, and the run-queue bound
        // alone is left.
        {"rusage[r1m=0]", 4, 0.0f, 2048, 20, 20},
        {"rusage[mem=100]", 4, 0.0f, 2048, 4, 4},
        {"rusage[mem=100]", 4, 0.0f, 250, 2, 2},
        {"rusage[mem=100]", 4, 0.0f, 50, 0, 0},
        {"rusage[mem=100]", 4, 0.0f, UNSET_LOAD, 4, 4},
        {"rusage[mem=0.001]", 4, 0.0f, 10, 4, 4},
        {"rusage[r1m=1:mem=500]", 4, 0.0f, 1000, 2, 2},
        // Named without an amount and without a default: one slot.
        {"rusage[mem]", 4, 0.0f, 2048, 1, 1},
    };
    for (const Case &c : cases) {
        Req r(c.resReq);
        ASSERT_EQ(r.result, RESREQ_OK) << c.resReq;
        hostNode *h = hosts[1];
        h->statInfo.maxCpus = c.cpus;
        h->rawLoad[R15S] = h->rawLoad[R1M] = c.rawR15s;
        h->load[MEM] = c.mem;
        computeHostSlots(h, &r.rv);
        EXPECT_EQ(h->slotsMax, c.slotsMax) << c.resReq << " raw " << c.rawR15s << " mem " << c.mem;
        EXPECT_EQ(h->slotsFree, c.slotsFree) << c.resReq << " raw " << c.rawR15s << " mem " << c.mem;
    }

    candidatesOf({1, 2, 3});
    Req r("");
    computeAllSlots(3, &r.rv);
    EXPECT_EQ(sumSlots(3), 12);
    EXPECT_EQ(sumSlots(2), 8);
}

TEST_F(Policy, MarkPreferredHosts)
{
    std::string one = clustermodel::hostName(1), two = clustermodel::hostName(2);
    struct Case {
        std::vector<std::string> names;
        int marked;
        std::vector<int> preferred;   // of candidates 1, 2, 3
    } cases[] = {
        {{one}, 1, {1, 0, 0}},
        {{one, two + ".example.com"}, 2, {1, 1, 0}},
        {{"elsewhere", "NODE0003"}, 1, {0, 0, 1}},
    };
    for (const Case &c : cases) {
        candidatesOf({1, 2, 3});
        std::vector<char *> names;
        std::vector<std::string> copies = c.names;
        for (auto &s : copies)
            names.push_back(s.data());
        EXPECT_EQ(markPreferredHosts(3, (int)names.size(), names.data()), c.marked);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(hosts[i + 1]->preferred, c.preferred[i]) << c.names[0] << " host " << i + 1;
    }
    // No names: nothing changes.
    hosts[1]->preferred = 1;
    EXPECT_EQ(markPreferredHosts(3, 0, nullptr), 0);
    EXPECT_EQ(hosts[1]->preferred, 1);
}

TEST_F(Policy, CompareHostStatus)
{
    const int U = HOST_STAT_UNAVAIL, B = HOST_STAT_BUSY, L = HOST_STAT_LOCKW, R = HOST_STAT_REXDOWN,
              N = HOST_STAT_BATCHDOWN;
    struct Case {
        int a, b;   // word 0 of candidates j - 1 and j
        int ignoreDok;
        int result;
    } cases[] = {
        {0, 0, 0, HOST_STATUS_UNDECIDED},
        {B, 0, 0, HOST_STATUS_SWAPPED},
        {0, B, 0, HOST_STATUS_KEEP},
        {L, B, 0, HOST_STATUS_SWAPPED},
        {B, L, 0, HOST_STATUS_KEEP},
        {U, L, 0, HOST_STATUS_SWAPPED},
        {L, U, 0, HOST_STATUS_KEEP},
        {U, U, 0, HOST_STATUS_KEEP},
        {U | B, U, 0, HOST_STATUS_KEEP},
        // A server down: after the usable hosts, before busy ones.
        {R, 0, 0, HOST_STATUS_SWAPPED},
        {B, R, 0, HOST_STATUS_SWAPPED},
        {N, 0, 0, HOST_STATUS_UNDECIDED},
        {R, N, 0, HOST_STATUS_SWAPPED},
        // Under ignoreDok clean hosts come first, servers down or not.
        {R, 0, 1, HOST_STATUS_UNDECIDED},
        {B, R, 1, HOST_STATUS_SWAPPED},
        {R, B, 1, HOST_STATUS_KEEP},
    };
    for (const Case &c : cases) {
        candidatesOf({1, 2});
        hosts[1]->status[0] = c.a;
        hosts[2]->status[0] = c.b;
        EXPECT_EQ(compareHostStatus(1, c.ignoreDok), c.result) << std::hex << c.a << " " << c.b << " " << c.ignoreDok;
        std::vector<int> expected = {1, 2};
        if (c.result == HOST_STATUS_SWAPPED)
            expected = {2, 1};
        EXPECT_EQ(order(2), expected);
    }
}

TEST_F(Policy, PreferencePenalty)
{
    hosts[1]->load[R1M] = 2.0f;
    hosts[2]->load[R1M] = 2.0f;
    hosts[2]->preferred = 1;
    hosts[1]->load[MEM] = 1000.0f;
    float a = -1, b = -1;
    preferencePenalty(hosts[1], hosts[2], R1M, &a, &b, 0.05f);
    EXPECT_FLOAT_EQ(a, 0.1f);
    EXPECT_FLOAT_EQ(b, 0.0f);
    // A decreasing index: the penalty lowers the value, which is worse.
    preferencePenalty(hosts[1], hosts[2], MEM, &a, &b, 0.05f);
    EXPECT_FLOAT_EQ(a, -50.0f);
}

TEST_F(Policy, OrderPhaseStatusFirstWhateverTheLoads)
{
    // Busy, ok, locked, unavailable, the loads the other way round.
    candidatesOf({1, 2, 3, 4});
    hosts[1]->status[0] = HOST_STAT_BUSY;
    hosts[3]->status[0] = HOST_STAT_LOCKU;
    hosts[4]->status[0] = HOST_STAT_UNAVAIL;
    float loads[] = {0, 0.1f, 3.0f, 0.2f, 0.0f};
    for (int i = 1; i <= 4; i++)
        hosts[i]->load[R15S] = loads[i];
    // One pass: wanted 1 in the load query's final phase.
    EXPECT_EQ(orderPhase(R15S + 1, 4, 0, 1, 0.1f, ORDER_PHASE_FINAL | ORDER_PHASE_LIMIT, 0), 1);
    EXPECT_EQ(order(4), (std::vector<int>{2, 1, 3, 4}));
}

TEST_F(Policy, OrderPhaseKeepsEqualHostsInTheirOrder)
{
    candidatesOf({5, 3, 9, 1, 7});
    for (hostNode *h : hosts)
        h->load[R1M] = 0.5f;
    EXPECT_EQ(orderPhase(R1M + 1, 5, 0, 5, 0.1f, ORDER_PHASE_FINAL, 0), 5);
    EXPECT_EQ(order(5), (std::vector<int>{5, 3, 9, 1, 7}));
    Req r("order[r1m:pg:mem]");
    ASSERT_EQ(r.result, RESREQ_OK);
    EXPECT_EQ(orderCandidates(&r.rv, 5, 0, nullptr, 5, 1, 0), 5);
    EXPECT_EQ(order(5), (std::vector<int>{5, 3, 9, 1, 7}));
}

// The default keys {r15s, pg} over 20 candidates, wanted 2: the pg phase
// sorts 17 passes and cuts at most (20 - 2 - 1) / 8 + 1 = 3 hosts from the
// tail, from the first one 5.0 (pg's significance) or more away from the
// best pg.
TEST_F(Policy, PagingPhaseCut)
{
    struct Case {
        const char *what;
        std::vector<float> pg;   // of candidates 0 .. 19 (hosts 1 .. 20)
        int left;
    } cases[] = {
        {"all within a step of the best", std::vector<float>(20, 4.0f), 20},
        {"ten far away: three go", [] {
             std::vector<float> v(20, 1.0f);
             for (int i = 0; i < 20; i += 2)
                 v[i] = 40.0f;
             return v;
         }(),
         17},
        {"two far away at the end", [] {
             std::vector<float> v(20, 1.0f);
             v[18] = v[19] = 30.0f;
             return v;
         }(),
         18},
        {"one just short of a step", [] {
             std::vector<float> v(20, 0.0f);
             v[19] = 4.99f;
             return v;
         }(),
         20},
        {"one exactly a step away", [] {
             std::vector<float> v(20, 0.0f);
             v[19] = 5.0f;
             return v;
         }(),
         19},
    };
    std::vector<int> twenty;
    for (int i = 1; i <= 20; i++)
        twenty.push_back(i);
    for (const Case &c : cases) {
        candidatesOf(twenty);
        for (int i = 0; i < 20; i++)
            hosts[i + 1]->load[PG] = c.pg[i];
        int left = orderPhase(PG + 1, 20, 0, 2, li[PG].significance, ORDER_PHASE_LIMIT, 0);
        EXPECT_EQ(left, c.left) << c.what;
        // What was cut lies a step or more from the best.
        for (int i = left; i < 20; i++)
            EXPECT_GE(candidates[i]->load[PG], 5.0f) << c.what;
    }

    // The whole ordering of the load query.  The ten far hosts sort
    // stably after the near ones, so the last three of them in collection
    // order (hosts 15, 17, 19) are cut; the r15s phase then keeps the 2
    // least loaded of the 17 left.  Host 19 has the second least r15s but
    // was cut.
    candidatesOf(twenty);
    for (int i = 0; i < 20; i++) {
        hosts[i + 1]->load[PG] = i % 2 ? 1.0f : 40.0f;
        hosts[i + 1]->load[R15S] = 2.0f - 0.05f * (float)i;
    }
    Req r("");
    EXPECT_EQ(orderCandidates(&r.rv, 2, 0, nullptr, 20, 0, 0), 2);
    EXPECT_EQ(order(2), (std::vector<int>{20, 18}));
}

// A placement whose cut would leave slots for no more than it wants keeps
// the uncut list; the order the phase made stays.
TEST_F(Policy, RestoreRule)
{
    // Hosts 18, 19 and 20 have a far pg and are the three the pg phase
    // cuts; the near hosts hold one slot each for the first 'nearWith' of
    // them, none for the others.
    struct Case {
        const char *what;
        int nearWith;
        int placementMode;
        int count;
    } cases[] = {
        {"enough slots left: the cut stays", 17, 1, 17},
        {"no slots left: restored", 0, 1, 20},
        {"slots for exactly wanted are too few", 2, 1, 20},
        {"one more is enough", 3, 1, 17},
        {"the load query cuts whatever the slots", 0, 0, 2},
    };
    std::vector<int> twenty;
    for (int i = 1; i <= 20; i++)
        twenty.push_back(i);
    for (const Case &c : cases) {
        candidatesOf(twenty);
        for (int i = 0; i < 20; i++) {
            bool far = i >= 17;
            hosts[i + 1]->load[PG] = far ? 40.0f : 1.0f;
            hosts[i + 1]->slotsMax = (int16_t)(far ? 4 : i < c.nearWith ? 1 : 0);
        }
        Req r("");
        EXPECT_EQ(orderCandidates(&r.rv, 2, 0, nullptr, 20, c.placementMode, 0), c.count) << c.what;
        if (c.count == 20) {
            // The order of the phase stays: the far hosts last.
            for (int i = 17; i < 20; i++)
                EXPECT_EQ(candidates[i]->load[PG], 40.0f) << c.what;
        }
    }
}

// The requester, eligible but not among the chosen, takes the last place
// when it is within the locality threshold on every key.
TEST_F(Policy, RequesterReplacesTheLastCandidate)
{
    struct Case {
        const char *what;
        float r15s;   // the requester's; the last chosen host has 1.0
        float pg;     // the requester's; the others have 0
        int model;    // of the last chosen host (0 PC, 1 FAST)
        bool replaces;
    } cases[] = {
        {"a little worse", 1.25f, 0.0f, 0, true},
        {"worse by more than 0.3 on r15s", 1.4f, 0.0f, 0, false},
        {"worse by more than 2.5 on pg", 1.1f, 3.0f, 0, false},
        // Against a host of CPU factor 2 the threshold is 0.3 / 4.
        {"a little worse than a faster host", 1.1f, 0.0f, 1, false},
        {"close to a faster host", 1.05f, 0.0f, 1, true},
    };
    for (const Case &c : cases) {
        // Hosts 3 (PC) or 4 (FAST) last of two chosen; the requester is
        // host 6 (PC).
        int last = c.model == 0 ? 3 : 4;
        candidatesOf({6, 9, last, 12, 15});
        for (int h : {6, 9, last, 12, 15}) {
            hosts[h]->load[R15S] = 5.0f;
            hosts[h]->load[PG] = 0.0f;
        }
        hosts[9]->load[R15S] = 0.5f;
        hosts[last]->load[R15S] = 1.0f;
        hosts[6]->load[R15S] = c.r15s;
        hosts[6]->load[PG] = c.pg;
        fromHostPtr = hosts[6];
        std::string me = hosts[6]->hostName;
        char *names[] = {me.data()};
        Req r("");
        ASSERT_EQ(orderCandidates(&r.rv, 2, 1, names, 5, 0, 0), 2) << c.what;
        std::vector<int> chosen = order(2);
        EXPECT_EQ(chosen[0], 9) << c.what;
        EXPECT_EQ(chosen[1], c.replaces ? 6 : last) << c.what;
        // Every host is still in the list once.
        std::vector<int> all = order(5);
        std::sort(all.begin(), all.end());
        std::vector<int> expected = {6, 9, last, 12, 15};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(all, expected) << c.what;
    }
}

// Keys on static values sort (in the resource's direction) and never cut.
TEST_F(Policy, StaticValueKeys)
{
    struct Case {
        const char *resReq;
        int placementMode;
        int wanted;
        std::vector<int> first;   // host indices first in the result
        int count;
    } cases[] = {
        {"order[ncpus]", 1, 2, {3, 1, 2}, 3},
        {"order[-ncpus]", 1, 2, {2, 1, 3}, 3},
        {"order[r15s:ncpus]", 0, 2, {3, 1}, 2},
        {"order[r15s:maxmem]", 1, 1, {2, 3, 1}, 3},
        {"order[cpuf]", 1, 3, {1, 3, 2}, 3},   // hosts 1 FAST, 2 SLOW, 3 PC
    };
    for (const Case &c : cases) {
        candidatesOf({1, 2, 3});
        int cpus[] = {0, 4, 2, 8};
        int mem[] = {0, 100, 9000, 500};
        for (int i = 1; i <= 3; i++) {
            hosts[i]->statInfo.maxCpus = cpus[i];
            hosts[i]->statInfo.maxMem = mem[i];
            hosts[i]->slotsMax = 1;
            hosts[i]->load[R15S] = 0.5f;
        }
        Req r(c.resReq);
        ASSERT_EQ(r.result, RESREQ_OK) << c.resReq;
        int count = orderCandidates(&r.rv, c.wanted, 0, nullptr, 3, c.placementMode, 0);
        EXPECT_EQ(count, c.count) << c.resReq;
        std::vector<int> got = order((int)c.first.size());
        EXPECT_EQ(got, c.first) << c.resReq;
    }
}

TEST_F(Policy, SelectBestInstances)
{
    struct Case {
        const char *what;
        int locality;
        int wanted;
        std::vector<int> slotsMax, slotsFree;
        std::vector<int> use;   // per host, in the original order
    } cases[] = {
        {"locality: one host takes all", 1, 6, {4, 8, 2}, {4, 8, 2}, {0, 6, 0}},
        {"locality: most slots first", 1, 6, {4, 2, 4}, {4, 2, 4}, {4, 0, 2}},
        {"locality: a host of exactly wanted does not take all", 1, 6, {6, 8}, {6, 8}, {0, 6}},
        {"locality: not enough", 1, 9, {4, 2}, {1, 1}, {4, 2}},
        {"free slots first, then the rest", 0, 5, {4, 4}, {1, 1}, {4, 1}},
        {"a host of the first half takes all it can", 0, 3, {4, 4, 4, 4}, {1, 1, 1, 1}, {3, 0, 0, 0}},
        {"the second half does not", 0, 4, {1, 1, 4}, {1, 1, 1}, {1, 1, 2}},
        {"more than the slots: the rest stays unplaced", 0, 10, {4, 4}, {2, 2}, {4, 4}},
        {"no slots", 0, 2, {0, 0}, {0, 0}, {0, 0}},
    };
    for (const Case &c : cases) {
        std::vector<int> idx;
        for (size_t i = 0; i < c.slotsMax.size(); i++)
            idx.push_back((int)i + 1);
        candidatesOf(idx);
        for (size_t i = 0; i < idx.size(); i++) {
            hosts[idx[i]]->slotsMax = (int16_t)c.slotsMax[i];
            hosts[idx[i]]->slotsFree = (int16_t)c.slotsFree[i];
        }
        selectBestInstances((int)idx.size(), c.wanted, c.locality, 0);
        std::vector<int> use;
        for (int h : idx)
            use.push_back(hosts[h]->use);
        EXPECT_EQ(use, c.use) << c.what;
    }
}

// Long lists are ordered from the counts the exchange passes would leave:
// the same order as the passes themselves, for any mix of states, ties,
// preferred hosts, directions and numbers of passes.
TEST_F(Policy, CountsGiveTheOrderOfThePasses)
{
    const int U = HOST_STAT_UNAVAIL, B = HOST_STAT_BUSY, LU = HOST_STAT_LOCKU, LW = HOST_STAT_LOCKW,
              R = HOST_STAT_REXDOWN, N = HOST_STAT_BATCHDOWN;
    const std::vector<std::vector<int>> statusPools = {
        {0},
        {0, B, LU, U},
        {0, R, N, R | N, B},
        {0, B, LU, LW, U, R, N, B | LU, U | B, U | LU, R | B, 0x1, 0x1 | R},
    };
    const std::vector<float> values = {0.0f, 0.5f, 0.5f, 1.0f, 2.0f, 7.0f, 40.0f, UNSET_LOAD};
    const int keys[] = {R15S + 1, -(R1M + 1), PG + 1, MEM + 1, -(MEM + 1)};
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };

    std::vector<int> all = range(kHosts);
    int trials = 0;
    for (int trial = 0; trial < 600; trial++) {
        const std::vector<int> &pool = statusPools[trial % statusPools.size()];
        int count = 32 + pick(kHosts - 32);
        std::vector<int> idx = all;
        std::shuffle(idx.begin(), idx.end(), rng);
        idx.resize(count);
        for (int h : idx) {
            hosts[h]->status[0] = pool[pick((int)pool.size())];
            hosts[h]->preferred = pick(6) == 0;
            hosts[h]->slotsMax = (int16_t)pick(9);
            for (int i : {R15S, R1M, PG, MEM})
                hosts[h]->load[i] = values[pick((int)values.size())];
            if (trial % 7 == 3 && pick(10) == 0)
                hosts[h]->load[R15S] = NAN;
        }
        int key = keys[pick(5)];
        int wanted = 1 + pick(count);
        int flagSets[] = {ORDER_PHASE_LIMIT, ORDER_PHASE_FINAL | ORDER_PHASE_LIMIT, ORDER_PHASE_FINAL,
                          ORDER_PHASE_FINAL | ORDER_PHASE_FIXED | ORDER_PHASE_DESCENDING};
        int flags = flagSets[pick(4)];
        int ignoreDok = pick(2);
        int nPreferred = pick(4);

        auto run = [&](int reference, std::vector<int> *order, int *left, std::vector<int> *use) {
            orderByExchanges_ = reference;
            candidatesOf(idx);
            *left = orderPhase(key, count, nPreferred, wanted, 0.5f, flags, ignoreDok);
            *order = this->order(count);
            candidatesOf(idx);
            selectBestInstances(count, wanted, 1, ignoreDok);
            use->clear();
            for (int h : this->order(count))
                use->push_back(h * 100 + hosts[h]->use);
        };
        std::vector<int> refOrder, fastOrder, refUse, fastUse;
        int refLeft, fastLeft;
        run(1, &refOrder, &refLeft, &refUse);
        run(0, &fastOrder, &fastLeft, &fastUse);
        orderByExchanges_ = 0;
        ASSERT_EQ(fastLeft, refLeft) << "trial " << trial;
        ASSERT_EQ(fastOrder, refOrder) << "trial " << trial;
        ASSERT_EQ(fastUse, refUse) << "trial " << trial;
        trials++;
    }
    EXPECT_EQ(trials, 600);
}
