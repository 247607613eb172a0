// The cluster harness itself: hosts in namespaces with their own names and
// addresses answer each other, and nothing is left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cluster/harness.h"
#include "testutil.h"

using namespace testutil;

namespace {

bool netnsExists(const std::string &name)
{
    return std::filesystem::exists("/run/netns/" + name);
}

}  // namespace

TEST(ClusterHarness, HostsAnswerPingsWithTheirOwnNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    std::vector<std::string> made;
    {
        cluster::Harness h(3);
        for (const auto &host : h.hosts)
            made.push_back(host.netns);
        h.startAll();
        for (int to = 0; to < 3; to++) {
            std::optional<std::string> reply;
            // A daemon serves once its start-up is done (host 0 waits 6 s
            // first, but the ping needs no master).
            ASSERT_TRUE(waitFor([&] { return (reply = h.udpAsk(1, to, header(10, 5), 300)).has_value(); }, 20000))
                << h.output(to) << h.log(to);
            EXPECT_EQ(*reply, header(1, 5) + xdrString(h.hosts[to].name));
        }
    }
    for (const auto &ns : made)
        EXPECT_FALSE(netnsExists(ns)) << ns;
}
