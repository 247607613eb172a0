// Time of one placement decision and one load query over a cluster of
// 1000 server hosts read from its files: the request datagram goes
// through the dispatcher as the main loop hands it over, from decoding to
// the reply (and, for a placement, the job-transfer notice) sent.  The
// hosts' loads, processor counts and states vary; every host is a
// candidate.  Counters: decisions per second, microseconds per decision.
// The "ByExchanges" variant orders by the exchange passes themselves, the
// reference the ordering from counts must equal.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster_model.h"
#include "lib/channel.h"
#include "lib/syslog.h"
#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "voq/dispatch.h"
#include "voq/policy.h"

namespace {

const int HOSTS = 1000;

const char defaultRequirement[] = "";
const char threeTerms[] = "select[r1m<3.5 && mem>300 && type==LINUX]";

// A socket on 127.0.0.1 the replies go to.
int replyFd = -1;
struct sockaddr_in replyAddr;

std::string be32(uint32_t v)
{
    char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    return std::string(b, 4);
}

std::string xdrString(const std::string &s)
{
    std::string out = be32((uint32_t)s.size()) + s;
    out.append((4 - s.size() % 4) % 4, '\0');
    return out;
}

// Request 'code' for 'numHosts' instances with 'resReq', from host 0.
std::string decisionRequest(int code, int numHosts, const char *resReq)
{
    std::string body = be32(SCOPE_ANY) + be32(0) + xdrString(" ") + be32((uint32_t)numHosts) + xdrString(resReq) +
                       be32(1) + xdrString(clustermodel::hostName(0));
    QMXHeader hdr = {};
    initQMXHeader_(&hdr);
    hdr.opCode = (int16_t)code;
    hdr.refCode = 1;
    hdr.length = (uint32_t)body.size();
    char head[QMX_HEADER_LEN];
    xdr_packQMXHeader(head, &hdr);
    return std::string(head, sizeof head) + body;
}

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    kz_openlog("placement_bench", nullptr, 1, "LOG_ERR");
    char tmpl[] = "/tmp/voqplacebench.XXXXXX";
    static std::string dir = mkdtemp(tmpl);
    clustermodel::build(dir, HOSTS);
    std::vector<hostNode *> hosts = clustermodel::hostList();
    for (int i = 0; i < HOSTS; i++) {
        hostNode *h = hosts[i];
        clustermodel::setHost(h, 1 + i % 8, 0.0f, 512 * (1 + i % 4));
        for (int k = 0; k < allInfo.numIndx; k++)
            h->load[k] = h->rawLoad[k] = (float)((i * 7 + k * 13) % 100) / 25.0f;
        h->load[PG] = (float)((i * 11) % 40);
        h->load[MEM] = (float)((i * 37) % 2000);
        if (i % 50 == 7)
            h->status[0] = HOST_STAT_BUSY;
        if (i % 97 == 5)
            h->status[0] = HOST_STAT_UNAVAIL;
    }
    std::filesystem::remove_all(dir);

    if (chanInit_() < 0)
        exit(1);
    // The service channel; the master's notices to itself arrive here and
    // are left unread.
    voqSock = chanServSocket_(SOCK_DGRAM, htons(0), 0, 0);
    struct sockaddr_in self = {};
    socklen_t len = sizeof self;
    if (voqSock < 0 || getsockname(chanSock_(voqSock), (sockaddr *)&self, &len) != 0)
        exit(1);
    voq_port = ntohs(self.sin_port);

    replyFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    memset(&replyAddr, 0, sizeof replyAddr);
    replyAddr.sin_family = AF_INET;
    replyAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof replyAddr;
    if (bind(replyFd, (sockaddr *)&replyAddr, sizeof replyAddr) != 0 ||
        getsockname(replyFd, (sockaddr *)&replyAddr, &len) != 0)
        exit(1);
}

// Reads the replies waiting; the reply code of the last, or -1.
int drainReplies()
{
    char buf[65536];
    int code = -1;
    for (ssize_t n; (n = recv(replyFd, buf, sizeof buf, MSG_DONTWAIT)) >= 16;)
        code = (int16_t)((uint8_t)buf[0] << 8 | (uint8_t)buf[1]);
    return code;
}

void decide(benchmark::State &state, int code, const char *resReq)
{
    setUp();
    int numHosts = (int)state.range(0);
    std::string request = decisionRequest(code, numHosts, resReq);
    std::vector<char> buf(request.size());

    // One decision must be a success before any is timed.
    memcpy(buf.data(), request.data(), request.size());
    handleDatagram(buf.data(), (int)buf.size(), &replyAddr);
    usleep(1000);
    if (drainReplies() != REPLY_OK) {
        state.SkipWithError("the decision is not answered with REPLY_OK");
        return;
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        memcpy(buf.data(), request.data(), request.size());
        handleDatagram(buf.data(), (int)buf.size(), &replyAddr);
        drainReplies();
    }
    double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    double decisions = (double)state.iterations();
    state.counters["decisions_per_s"] = decisions > 0 ? decisions / (micros / 1e6) : 0;
    state.counters["us_per_decision"] = decisions > 0 ? micros / decisions : 0;
    state.SetLabel(std::to_string(HOSTS) + " hosts, " + std::to_string(numHosts) + " wanted");
}

void BM_Placement(benchmark::State &state, const char *resReq)
{
    decide(state, OP_PLACE, resReq);
}

void BM_LoadQuery(benchmark::State &state, const char *resReq)
{
    decide(state, OP_LOAD, resReq);
}

// For comparison: the orderings made by their exchange passes one by one.
void BM_PlacementByExchanges(benchmark::State &state, const char *resReq)
{
    orderByExchanges_ = 1;
    decide(state, OP_PLACE, resReq);
    orderByExchanges_ = 0;
}

}  // namespace

BENCHMARK_CAPTURE(BM_Placement, default_requirement, defaultRequirement)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Placement, three_term_select, threeTerms)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LoadQuery, default_requirement, defaultRequirement)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LoadQuery, three_term_select, threeTerms)->Arg(10)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_PlacementByExchanges, default_requirement, defaultRequirement)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
