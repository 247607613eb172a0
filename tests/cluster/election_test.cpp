// The election between real daemons, one per network namespace, with the
// fast profile (one-second intervals): host 0 is master and sees every
// host; a killed master is replaced by host 1 and takes mastership back
// when it returns; a killed slave is declared unavailable; a pretender is
// told who the master is; the announcement and the static information are
// captured off the wire.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "testutil.h"

using namespace testutil;

namespace {

// The fast profile's parameters.
const int kHostInactivityLimit = 2;
const int kMasterInactivityLimit = 1;
const int kProbeTimeoutMs = 1000;
const int kIntervalMs = 1000;   // sampling and exchange interval
// Slack for scheduling on a loaded machine (and the sanitizer build).
const int kSlackMs = 4000;

uint32_t wordAt(const std::string &bytes, size_t at)
{
    if (at + 4 > bytes.size())
        return 0;
    auto b = [&](size_t i) { return (uint32_t)(uint8_t)bytes[at + i]; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

int opCodeOf(const std::string &dgram)
{
    return dgram.size() >= 16 ? (int)(int16_t)(wordAt(dgram, 0) >> 16) : -1;
}

// An XDR opaque block of two bytes: a port in network order.
std::string portBlock(int port)
{
    return be32(2) + std::string{(char)(port >> 8), (char)(port & 0xff), 0, 0};
}

// The master host 'to' names in its reply to request 5; "" without an
// answer, "?" for any other reply.
std::string masterNamedBy(const cluster::Harness &h, int to)
{
    std::optional<std::string> reply = h.udpAsk(to, to, header(5, 77), 300);
    if (!reply)
        return "";
    if (reply->compare(0, 16, header(1, 77)) != 0)
        return "?";
    uint32_t len = wordAt(*reply, 16);
    return len < 256 && 20 + len <= reply->size() ? reply->substr(20, len) : "?";
}

bool allName(const cluster::Harness &h, const std::vector<int> &hosts, const std::string &master, int ms)
{
    return waitFor(
        [&] {
            for (int i : hosts)
                if (masterNamedBy(h, i) != master)
                    return false;
            return true;
        },
        ms);
}

std::string answers(const cluster::Harness &h, const std::vector<int> &hosts)
{
    std::string text;
    for (int i : hosts)
        text += h.hosts[i].name + " names <" + masterNamedBy(h, i) + ">\n";
    return text;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Every other host's load vector reached the master after its log had
// 'from' bytes: the master took the host's status, so it is available.
bool allAvailable(const cluster::Harness &h, int master, const std::vector<int> &hosts, size_t from, int ms)
{
    return waitFor(
        [&] {
            std::string text = h.log(master).substr(std::min(from, h.log(master).size()));
            for (int i : hosts)
                if (i != master &&
                    text.find("rcvLoadVector: Received load update from host <" + h.hosts[i].name + ">") ==
                        std::string::npos)
                    return false;
            return true;
        },
        ms);
}

bool hasEvent(const std::vector<std::vector<std::string>> &events, size_t from, const std::string &number,
              const std::string &host)
{
    for (size_t i = from; i < events.size(); i++)
        if (events[i] == std::vector<std::string>{"nsreceiver", "nsc", number, host})
            return true;
    return false;
}

// The checksum and TCP port a daemon reported when it started last.
struct Started {
    int checkSum = -1;
    int tcpPort = -1;
};
Started startedWith(const cluster::Harness &h, int i)
{
    static const std::regex running(R"(main: Daemon running \((\d+),(\d+),7\))");
    Started s;
    std::string text = h.log(i);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), running); it != std::sregex_iterator(); ++it) {
        s.checkSum = std::stoi((*it)[1]);
        s.tcpPort = std::stoi((*it)[2]);
    }
    return s;
}

// An announcement body naming 'master'.
std::string announcementOf(const std::string &master, int flags, uint32_t seqNo, int checkSum, int port)
{
    return header(103, 0) + xdrString("nsc") + xdrString(master) + be32(flags) + be32(seqNo) + be32(checkSum) +
           portBlock(port) + be32(0) + be32(0);
}

class Election : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
    }

    // A cluster of 'n' hosts whose daemons log their traffic.
    std::unique_ptr<cluster::Harness> cluster(int n)
    {
        auto h = std::make_unique<cluster::Harness>(n);
        h->writeConf("qmx.conf", readFile(h->confDir + "/qmx.conf") + "QMX_DEBUG_VOQ=LC_COMM\n");
        h->startAll();
        return h;
    }

    std::vector<int> range(int from, int to)
    {
        std::vector<int> v;
        for (int i = from; i < to; i++)
            v.push_back(i);
        return v;
    }

    // Host 0 masters the cluster and has heard from every host.
    void hostZeroRules(cluster::Harness &h, size_t logFrom)
    {
        int n = (int)h.hosts.size();
        // Host 0 starts after 6 seconds; in the fast profile host 1 may
        // take over before that and give way at host 0's first word.
        ASSERT_TRUE(allName(h, range(0, n), "host0", 30000)) << answers(h, range(0, n)) << h.log(0);
        ASSERT_TRUE(allAvailable(h, 0, range(0, n), logFrom, 10000)) << h.log(0);
    }

    // Host 0 is killed; host 1 takes over within the bound the profile
    // implies and every other host follows it.
    void hostOneTakesOver(cluster::Harness &h, const std::vector<int> &alive)
    {
        size_t before = count(h.log(1), "initNewMaster: I am the master now.");
        size_t eventsBefore = h.events().size();
        auto killed = std::chrono::steady_clock::now();
        h.signal(0, SIGKILL);
        // Forgotten after hostInactivityLimit + retryLimit silent
        // intervals, probed after hostInactivityLimit + 1 x
        // masterInactivityLimit: the probe's interval, the probe and one
        // interval for the step's phase.
        int bound = (kHostInactivityLimit + 1 * kMasterInactivityLimit + 1) * kIntervalMs + kProbeTimeoutMs + kIntervalMs;
        ASSERT_TRUE(waitFor([&] { return count(h.log(1), "initNewMaster: I am the master now.") > before; },
                            bound + kSlackMs))
            << h.log(1);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
        printf("host1 took over %lld ms after host0 was killed (bound %d ms)\n", (long long)took.count(), bound);
        EXPECT_NE(h.log(1).find("probeMasterTcp: Attempting to probe last known master host0"), std::string::npos);
        ASSERT_TRUE(allName(h, alive, "host1", 5000)) << answers(h, alive);
        EXPECT_TRUE(waitFor([&] { return hasEvent(h.events(), eventsBefore, "5", "host1"); }, 5000));
    }

    // Host 0 comes back and takes mastership back: events 5 and 6.
    void hostZeroReturns(cluster::Harness &h, const std::vector<int> &alive)
    {
        size_t eventsBefore = h.events().size();
        size_t logFrom = h.log(0).size();
        h.start(0);
        ASSERT_TRUE(allName(h, alive, "host0", 20000)) << answers(h, alive);
        EXPECT_NE(h.log(1).find("masterRegister: Give in master to <host0>"), std::string::npos);
        ASSERT_TRUE(waitFor(
            [&] {
                auto ev = h.events();
                return hasEvent(ev, eventsBefore, "5", "host0") && hasEvent(ev, eventsBefore, "6", "host1");
            },
            5000))
            << readFile(h.serverDir + "/eventprog.calls");
        // The new master rebuilt its view from fresh messages.
        ASSERT_TRUE(allAvailable(h, 0, alive, logFrom, 10000)) << h.log(0);
    }

    // A slave is killed; the master declares it unavailable after
    // hostInactivityLimit + retryLimit silent intervals (event 1).
    void slaveDeclaredUnavailable(cluster::Harness &h, int slave)
    {
        size_t eventsBefore = h.events().size();
        h.signal(slave, SIGKILL);
        std::string line = "masterInactivity: Declaring " + h.hosts[slave].name + " unavailable";
        int bound = (kHostInactivityLimit + 1 + 1) * kIntervalMs + kIntervalMs;
        ASSERT_TRUE(h.waitLog(0, line, bound + kSlackMs)) << h.log(0);
        EXPECT_TRUE(waitFor([&] { return hasEvent(h.events(), eventsBefore, "1", h.hosts[slave].name); }, 5000))
            << readFile(h.serverDir + "/eventprog.calls");
    }
};

TEST_F(Election, ThreeHosts)
{
    auto h = cluster(3);
    hostZeroRules(*h, 0);
    hostOneTakesOver(*h, {1, 2});
    hostZeroReturns(*h, {0, 1, 2});
    slaveDeclaredUnavailable(*h, 2);
}

TEST_F(Election, FiveHosts)
{
    auto h = cluster(5);
    hostZeroRules(*h, 0);
    slaveDeclaredUnavailable(*h, 4);

    Started master = startedWith(*h, 0);
    Started slave = startedWith(*h, 2);
    ASSERT_GE(master.checkSum, 0) << h->log(0);
    ASSERT_GE(slave.tcpPort, 0) << h->log(2);

    // Message 103 off the wire: the master asks the forgotten host4 for
    // its static information.
    auto fromMaster = [&](const std::string &dgram, const std::string &sender) {
        return sender == h->hosts[0].addr && opCodeOf(dgram) == 103;
    };
    std::optional<std::string> ann = h->udpCatch(4, -1, "", fromMaster, 5000);
    ASSERT_TRUE(ann.has_value());
    const std::string names = xdrString("nsc") + xdrString("host0");
    uint32_t seqNo = wordAt(*ann, 16 + names.size() + 4);
    EXPECT_EQ(*ann, announcementOf("host0", 1, seqNo, master.checkSum, master.tcpPort));

    // Message 104 off the wire: a slave whose master asks for its static
    // information sends it to the asking address.
    auto fromSlave = [&](const std::string &dgram, const std::string &sender) {
        return sender == h->hosts[2].addr && opCodeOf(dgram) == 104;
    };
    std::optional<std::string> info =
        h->udpCatch(4, 2, announcementOf("host0", 1, seqNo, master.checkSum, master.tcpPort), fromSlave, 5000);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->size(), 16u + 4 * 3 + 8 + 4 * 4);
    uint32_t cpus = wordAt(*info, 16), mem = wordAt(*info, 20), swapMb = wordAt(*info, 40), tmp = wordAt(*info, 44);
    EXPECT_GE(cpus, 1u);
    EXPECT_EQ(*info, header(104, 0) + be32(cpus) + be32(mem) + be32(1) + portBlock(slave.tcpPort) + be32(2) +
                         be32(swapMb) + be32(tmp) + be32(0x3f800000));

    // A pretender announcing itself to a slave of a live master is told
    // who the master is.
    auto toPretender = [&](const std::string &dgram, const std::string &sender) {
        return sender == h->hosts[2].addr && opCodeOf(dgram) == 103;
    };
    std::optional<std::string> told =
        h->udpCatch(4, 2, announcementOf("host4", 0, 1, master.checkSum, 4444), toPretender, 5000);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->substr(16, names.size()), names);
    EXPECT_TRUE(h->waitLog(2, "Host <host4> is trying to take over master VOQ from host0, not accepted", 5000));

    hostOneTakesOver(*h, {1, 2, 3});
    hostZeroReturns(*h, {0, 1, 2, 3});
    EXPECT_EQ(masterNamedBy(*h, 4), "");
}

}  // namespace
