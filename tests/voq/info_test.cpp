// The names and clusters of a request and the short table for older
// peers, on the example cluster's model read in-process: "demo" (the own
// cluster, hosts voqhost (this machine), hostb, hostc) and the remote
// cluster "far", to which a host "farnode" is given here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/syslog.h"
#include "lib/xdrvoq.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/info.h"
#include "voq/misc.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

const uint32_t kMarks = CLUS_STAT_ELIGIBLE | CLUS_STAT_ALLHOSTS;

class InfoModel : public ::testing::Test {
protected:
    TempDir dir;
    clusterNode *own = nullptr;
    clusterNode *far = nullptr;
    std::string me;

    void SetUp() override
    {
        kz_openlog("info_test", nullptr, 1, "LOG_ERR");
        writeExampleConfig(dir.path, dir.path);
        setenv("QMX_ENVDIR", dir.path.c_str(), 1);
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        ASSERT_EQ(initenv_(voqParams, dir.path.c_str()), 0);
        initBuiltinIndexParams();
        ASSERT_EQ(readShared(), 0);
        reCheckRes();
        setMyClusterName();
        ASSERT_EQ(readCluster(1), 0);
        ASSERT_EQ(reCheckClass(), 0);
        own = myClusterPtr;
        far = findCluster(targetClusterList, "far");
        ASSERT_NE(far, nullptr);
        ASSERT_EQ(own->next, nullptr) << "far, created last, heads the list";
        me = myHostPtr->hostName;

        hostNode *remote = initHostNode();
        ASSERT_NE(remote, nullptr);
        remote->hostName = strdup("farnode");
        far->hostList = remote;
    }

    void TearDown() override
    {
        voqResetConf();
        for (int i = 0; voqParams[i].name; i++) {
            free(voqParams[i].value);
            voqParams[i].value = nullptr;
        }
        kzResetHostCache();
        kzResetEnv();
        unsetenv("QMX_ENVDIR");
    }
};

}  // namespace

TEST_F(InfoModel, ValidHostsMarksForEachRule)
{
    const uint32_t base = CLUS_STAT_UNAVAIL | CLUS_STAT_CONFIGURED;
    const uint32_t both = CLUS_STAT_RECV_FROM | CLUS_STAT_SEND_TO;
    const char *ME = "{me}";
    struct Case {
        const char *what;
        std::vector<const char *> names;   // ME: the requester, this machine
        uint32_t farStatus;
        int options;
        int result;
        uint32_t farMarks, ownMarks;
        int named;
    } cases[] = {
        // The requester alone: defaults from each cluster's status.
        {"equivalent cluster", {ME}, base | CLUS_STAT_EQUIV | both, 0, 1, kMarks, CLUS_STAT_ELIGIBLE, 0},
        {"not equivalent", {ME}, base | both, 0, 1, 0, CLUS_STAT_ELIGIBLE, 0},
        {"equivalent, own cluster only", {ME}, base | CLUS_STAT_EQUIV | both, DECISION_OPT_LOCAL_CLUSTER, 1, 0,
         CLUS_STAT_ELIGIBLE, 0},
        // Receiving asked: the own cluster accepts work from itself, so it
        // gets both marks by the third rule.
        {"equivalent, receiving asked, not accepted", {ME}, base | CLUS_STAT_EQUIV | CLUS_STAT_SEND_TO,
         DECISION_OPT_RECV_FROM, 1, 0, kMarks, 0},
        {"equivalent, receiving asked and accepted", {ME}, base | CLUS_STAT_EQUIV | CLUS_STAT_RECV_FROM,
         DECISION_OPT_RECV_FROM, 1, kMarks, kMarks, 0},
        {"equivalent, sending asked, not accepted", {ME}, base | CLUS_STAT_EQUIV | CLUS_STAT_RECV_FROM,
         DECISION_OPT_SEND_TO, 1, 0, CLUS_STAT_ELIGIBLE, 0},
        {"equivalent, sending asked and accepted", {ME}, base | CLUS_STAT_EQUIV | CLUS_STAT_SEND_TO,
         DECISION_OPT_SEND_TO, 1, kMarks, CLUS_STAT_ELIGIBLE, 0},
        // All clusters: the own one too gets both marks.
        {"all clusters", {ME}, base, DECISION_OPT_ALL_CLUSTERS, 1, kMarks, kMarks, 0},
        {"all clusters, sending, not accepted", {ME}, base | CLUS_STAT_RECV_FROM,
         DECISION_OPT_ALL_CLUSTERS | DECISION_OPT_SEND_TO, 1, 0, kMarks, 0},
        {"receiving from a non-equivalent cluster", {ME}, base | CLUS_STAT_RECV_FROM, DECISION_OPT_RECV_FROM, 1,
         kMarks, kMarks, 0},
        {"equivalent, all clusters overrides own only", {ME}, base | CLUS_STAT_EQUIV,
         DECISION_OPT_LOCAL_CLUSTER | DECISION_OPT_ALL_CLUSTERS, 1, kMarks, kMarks, 0},
        // No names at all: defaults only, the own cluster not marked.
        {"no names", {}, base | CLUS_STAT_EQUIV | both, 0, 1, kMarks, 0, 0},
        // Names after the requester's.
        {"a cluster's name", {ME, "far"}, base | CLUS_STAT_EQUIV | both, 0, 1, kMarks, 0, 1},
        {"a host of that cluster", {ME, "farnode"}, base | CLUS_STAT_EQUIV | both, 0, 1, CLUS_STAT_ELIGIBLE, 0, 0},
        {"a host of the own cluster", {ME, "hostb"}, base | both, 0, 1, 0, CLUS_STAT_ELIGIBLE, 0},
        {"the own cluster's name", {ME, "demo"}, base | both, 0, 1, 0, kMarks, 1},
        {"the own host again", {ME, ME}, base | both, 0, 1, 0, CLUS_STAT_ELIGIBLE, 0},
        {"sending to a cluster that does not accept it", {ME, "far"}, base | CLUS_STAT_RECV_FROM,
         DECISION_OPT_SEND_TO, 0, kMarks, 0, 1},
        {"receiving from a cluster that does not give it", {ME, "farnode"}, base | CLUS_STAT_SEND_TO,
         DECISION_OPT_RECV_FROM, 0, CLUS_STAT_ELIGIBLE, 0, 0},
        {"an unknown name", {ME, "nowhere"}, base | both, 0, 0, 0, 0, 0},
        {"an unknown requester", {"nowhere"}, base | CLUS_STAT_EQUIV | both, 0, 0, kMarks, CLUS_STAT_ELIGIBLE, 0},
        {"a cluster not configured", {ME, "far"}, CLUS_STAT_UNAVAIL | both, 0, 0, 0, 0, 0},
        {"a host of a cluster not configured", {ME, "farnode"}, CLUS_STAT_UNAVAIL | both, 0, 0, 0, 0, 0},
        // The marks of an earlier request do not survive.
        {"earlier marks cleared", {ME, "hostb"}, base | both | kMarks, 0, 1, 0, CLUS_STAT_ELIGIBLE, 0},
    };
    for (const Case &c : cases) {
        far->status = c.farStatus;
        own->status |= kMarks;
        std::vector<std::string> texts;
        for (const char *n : c.names)
            texts.push_back(n == ME ? me : n);
        std::vector<char *> names;
        for (std::string &t : texts)
            names.push_back(t.data());
        char named = 7;
        int result = validHosts(names.data(), (int)names.size(), &named, c.options);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(far->status & kMarks, c.farMarks) << c.what;
        EXPECT_EQ(own->status & kMarks, c.ownMarks) << c.what;
        EXPECT_EQ(named, c.named) << c.what;
        // Nothing but the two marks changes.
        EXPECT_EQ(far->status & ~kMarks, c.farStatus & ~kMarks) << c.what;
    }
}

TEST_F(InfoModel, EligibleClustersOwnFirstInListOrder)
{
    // A third cluster at the head of the list: other, far, demo.
    char servers[] = "hostb";
    clusterNode *other = addCluster("other", servers);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(targetClusterList, other);
    far->status |= CLUS_STAT_CONFIGURED;
    struct Case {
        const char *what;
        std::vector<const char *> names;
        uint32_t farConfigured;
        std::vector<const char *> expected;
    } cases[] = {
        // The own cluster swaps with the first: far keeps its place.
        {"all configured", {}, CLUS_STAT_CONFIGURED, {"demo", "far", "other"}},
        {"named in any order", {"demo", "far"}, CLUS_STAT_CONFIGURED, {"demo", "far"}},
        {"own cluster listed after another", {"far", "demo"}, CLUS_STAT_CONFIGURED, {"demo", "far"}},
        {"without the own cluster", {"far", "other"}, CLUS_STAT_CONFIGURED, {"other", "far"}},
        {"named twice", {"far", "far"}, CLUS_STAT_CONFIGURED, {"far"}},
        {"names of no cluster", {"nowhere", "farnode", ""}, CLUS_STAT_CONFIGURED, {}},
        {"names compare exactly", {"Far", "demo "}, CLUS_STAT_CONFIGURED, {}},
        {"a cluster not configured", {}, 0, {"demo", "other"}},
        {"a cluster not configured, named", {"far"}, 0, {}},
    };
    for (const Case &c : cases) {
        far->status = (far->status & ~CLUS_STAT_CONFIGURED) | c.farConfigured;
        std::vector<std::string> texts(c.names.begin(), c.names.end());
        std::vector<char *> names;
        for (std::string &t : texts)
            names.push_back(t.data());
        clusterInfoReq req = {};
        req.listSize = (int)names.size();
        req.clusterNames = names.data();
        int count = -1;
        clusterNode **got = getEligibleClusters(&req, &count);
        std::vector<std::string> order;
        for (int i = 0; i < count; i++)
            order.push_back(got[i]->clName);
        EXPECT_EQ(order, std::vector<std::string>(c.expected.begin(), c.expected.end())) << c.what;
    }
}

TEST_F(InfoModel, ShortInfoForVersionCutsTypesModelsAndResources)
{
    // A table beyond every cut: 40 resources, 30 types, 40 models.
    shortKzInfo saved = shortInfo;
    std::vector<std::string> names;
    for (int i = 0; i < 110; i++)
        names.push_back("n" + std::to_string(i));
    std::vector<char *> resNames;
    for (int i = 0; i < 40; i++)
        resNames.push_back(names[i].data());
    shortInfo.nRes = 40;
    shortInfo.resName = resNames.data();
    shortInfo.nTypes = 30;
    for (int i = 0; i < 30; i++)
        shortInfo.hostTypes[i] = names[40 + i].data();
    shortInfo.nModels = 40;
    for (int i = 0; i < 40; i++) {
        shortInfo.hostModels[i] = names[70 + i].data();
        shortInfo.cpuFactor[i] = 1.0f + i;
    }

    struct Case {
        int version;
        bool itself;
        int nRes, nTypes, nModels;
    } cases[] = {
        {7, true, 40, 30, 40}, {6, true, 40, 30, 40}, {5, false, 40, 25, 30},
        {4, false, 40, 25, 30}, {3, false, 32, 25, 30}, {2, false, 32, 25, 30},
    };
    for (const Case &c : cases) {
        QMXHeader hdr = {};
        hdr.version = (uint8_t)c.version;
        shortKzInfo *got = shortInfoForVersion(&hdr);
        EXPECT_EQ(got == &shortInfo, c.itself) << c.version;
        EXPECT_EQ(got->nRes, c.nRes) << c.version;
        EXPECT_EQ(got->nTypes, c.nTypes) << c.version;
        EXPECT_EQ(got->nModels, c.nModels) << c.version;
        // The names are shared, not copied, and the factors kept in order.
        EXPECT_EQ(got->resName, shortInfo.resName) << c.version;
        EXPECT_EQ(got->hostTypes[24], shortInfo.hostTypes[24]) << c.version;
        EXPECT_EQ(got->hostModels[29], shortInfo.hostModels[29]) << c.version;
        EXPECT_EQ(got->cpuFactor[29], 30.0f) << c.version;
    }
    // A call for an older peer leaves the table itself alone.
    EXPECT_EQ(shortInfo.nTypes, 30);
    EXPECT_EQ(shortInfo.nRes, 40);
    shortInfo = saved;
}
