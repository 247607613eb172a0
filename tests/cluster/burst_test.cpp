// A burst after a master change: every host of a large cluster sends its
// static information and a load vector at once, as fast as one sender
// can.  The hosts are fakes, all behind one namespace (host 1's, whose
// daemon is not started), each with its own address; the master (host 0)
// must record every one, and its socket must lose none.
//
// VOQ_BURST_HOSTS sets the number of fake hosts (2000 by default); the
// master's resident size after the burst is printed for the record.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cluster/harness.h"
#include "lib/xdr.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/xdr.h"

using namespace testutil;

namespace {

const int kMaster = 0;
const int kCrowd = 1;   // the namespace the fake hosts send from

std::string fakeName(int i)
{
    return "fake" + std::to_string(i);
}

// 10.252.0.1 ... : 250 to a /24, inside 10.252.0.0/18.
std::string fakeAddr(int i)
{
    return "10.252." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

template <typename T>
std::string encode(int opCode, T *record, bool_t (*fn)(XDR *, T *, QMXHeader *), bool loadType = false)
{
    char buf[4096];
    QMXHeader hdr = {};
    initQMXHeader_(&hdr);
    hdr.opCode = (int16_t)opCode;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    enum_t type = LOAD_TYPE_VECTOR;
    bool ok = xdr_QMXHeader(&xdrs, &hdr) && (!loadType || xdr_enum(&xdrs, &type)) && fn(&xdrs, record, &hdr);
    std::string out = ok ? std::string(buf, XDR_GETPOS(&xdrs)) : "";
    xdr_destroy(&xdrs);
    return out;
}

long rssKb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace

TEST(Burst, EveryHostsInformationAndLoadAreRecorded)
{
    int fakes = getenv("VOQ_BURST_HOSTS") ? atoi(getenv("VOQ_BURST_HOSTS")) : 2000;
    ASSERT_GT(fakes, 0);
    ASSERT_LE(fakes, 16000);
    cluster::Harness h(2);
    // The fakes are the cluster's hosts after the master; no event program,
    // which would run once for each host declared unavailable.
    std::string hostsFile = h.hosts[kMaster].addr + " " + h.hosts[kMaster].name + "\n";
    std::string rows = h.hosts[kMaster].name + " PC LINUX 1 ()\n";
    for (int i = 0; i < fakes; i++) {
        hostsFile += fakeAddr(i) + " " + fakeName(i) + "\n";
        rows += fakeName(i) + " PC LINUX 1 ()\n";
    }
    h.writeConf("hosts", hostsFile);
    h.writeConf("qmx.cluster." + h.clusterName, "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n" +
                                                    std::string(cluster::kFastParameters) +
                                                    "Begin Host\nHOSTNAME model type server RESOURCES\n" + rows +
                                                    "End Host\n");
    std::string conf = readFile(h.confDir + "/qmx.conf");
    conf = std::regex_replace(conf, std::regex("QMX_EVENT_[A-Z]+=[^\n]*\n"), "");
    h.writeConf("qmx.conf", conf);
    h.addLocalRange(kCrowd, "10.252.0.0/18");
    h.start(kMaster);

    // The master serves after its six seconds.
    ASSERT_TRUE(h.waitLog(kMaster, "Daemon running", 30000)) << h.output(kMaster) << h.log(kMaster);

    // Each fake: its static information (message 104), then its load.
    uint16_t checkSum = 0;
    ASSERT_EQ(configCheckSum((h.confDir + "/qmx.cluster." + h.clusterName).c_str(), &checkSum), 0);
    std::vector<std::pair<std::string, std::string>> dgrams;
    int status[2] = {0, 0};
    float values[NBUILTINDEX];
    for (int i = 0; i < fakes; i++) {
        statInfo info = {};
        info.maxCpus = 2;
        info.maxMem = 1024;
        info.maxSwap = 512;
        info.maxTmp = 100;
        info.nDisks = 1;
        info.portno = htons(7000);
        info.hostNo = (int16_t)(i + 1);
        info.reservedFloat = 1.0f;
        dgrams.push_back({fakeAddr(i), encode(OP_CONF_INFO, &info, xdr_statInfo)});
        for (int k = 0; k < NBUILTINDEX; k++)
            values[k] = 0.25f * (float)k + 0.001f * (float)i;
        loadVector lv = {};
        lv.hostNo = i + 1;
        lv.status = status;
        lv.seqNo = 1;
        lv.checkSum = checkSum;
        lv.numIndx = NBUILTINDEX;
        lv.loadValues = values;
        dgrams.push_back({fakeAddr(i), encode(OP_LOAD_VECTOR, &lv, xdr_loadvector, true)});
    }
    ASSERT_FALSE(dgrams.back().second.empty());

    auto before = h.udpCounters(kMaster);
    ASSERT_TRUE(before.count("RcvbufErrors") && before.count("InDatagrams"));
    ASSERT_EQ(h.sendFromAddresses(kCrowd, kMaster, dgrams), (int)dgrams.size());

    // Every datagram reached the master's socket.
    long expected = before["InDatagrams"] + (long)dgrams.size();
    std::map<std::string, long> after;
    EXPECT_TRUE(waitFor(
        [&] {
            after = h.udpCounters(kMaster);
            return after["InDatagrams"] + after["RcvbufErrors"] >= expected;
        },
        20000));
    EXPECT_EQ(after["RcvbufErrors"], before["RcvbufErrors"]);
    long rss = rssKb(h.hosts[kMaster].pid);
    RecordProperty("masterRssKb", (int)rss);
    printf("master with %d hosts after the burst: VmRSS %ld kB\n", fakes + 1, rss);

    // A host whose load the master took is declared unavailable once it
    // falls silent (the fast profile: a few seconds): one line for each.
    std::set<std::string> recorded;
    static const std::regex declared(R"(masterInactivity: Declaring (fake\d+) unavailable)");
    waitFor(
        [&] {
            std::string log = h.log(kMaster);
            recorded.clear();
            for (std::sregex_iterator it(log.begin(), log.end(), declared), end; it != end; ++it)
                recorded.insert((*it)[1]);
            return (int)recorded.size() >= fakes;
        },
        60000);
    EXPECT_EQ((int)recorded.size(), fakes);
}
