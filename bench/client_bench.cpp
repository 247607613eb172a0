// Calls per second of the client library against a real local master: the
// master's name (one datagram each way) and the host information of a
// cluster of ten hosts (a stream connection per call), beside the bare
// round trip of a ping datagram to the same daemon.  The daemon is the
// built binary, started in a network and host-name namespace of its own
// (so the benchmark runs as root), with this host as its first host and
// master.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/err.h"
#include "lib/kz.h"
#include "lib/xdr.h"

namespace {

// Goes into qmx.conf as the daemon's port and is also the address the ping benchmark sends to, so
// both follow this one constant. The ports belong to the private network namespace and cannot
// clash with those of the machine.
const int kPort = 36000;
const int kHosts = 10;
// Stays -1 until startDaemon forks, and after a failed fork. stopDaemon signals only a positive
// value, since kill(-1, ...) would reach every process root may signal.
pid_t daemonPid = -1;
std::string confDir;

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// A file that does not exist reads as an empty string, which lets startDaemon poll the log before
// the daemon has created it.
std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool privateNet()
{
    if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0 || sethostname("benchhost", 9) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    // The flags are read first and IFF_UP is added to them, which keeps the others; the second
    // ioctl runs only if the first succeeded.
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return up;
}

// A cluster of ten servers, this host first; the others never run.
void writeCluster()
{
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/voqclientbench.XXXXXX";
    confDir = mkdtemp(tmpl);
    std::string hosts = "127.0.0.1 benchhost\n", rows = "benchhost PC LINUX 1 (linux)\n";
    for (int i = 1; i < kHosts; i++) {
        hosts += "127.0.1." + std::to_string(i) + " node" + std::to_string(i) + "\n";
        rows += "node" + std::to_string(i) + (i % 2 ? " FAST" : " PC") + " LINUX 1 (linux)\n";
    }
    writeText(confDir + "/hosts", hosts);
    writeText(confDir + "/qmx.conf", "QMX_CONFDIR=" + confDir + "\nQMX_SERVERDIR=" + confDir + "\nQMX_LOGDIR=" + confDir +
                                         "\nQMX_LOG_MASK=LOG_INFO\nQMX_VOQ_PORT=" + std::to_string(kPort) + "\n");
    writeText(confDir + "/qmx.shared",
              "Begin Cluster\nCLUSTERNAME\nbench\nEnd Cluster\n\nBegin HostType\nTYPENAME\nLINUX\nEnd HostType\n\n"
              "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
              "linux Boolean () () (Linux host)\nEnd Resource\n");
    // The file name ends in the CLUSTERNAME given in qmx.shared; change the two together.
    writeText(confDir + "/qmx.cluster.bench",
              "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n"
              "Begin Host\nHOSTNAME model type server RESOURCES\n" + rows + "End Host\n");
}

// Polls the log for the master message up to 300 times, 100 ms apart, so it gives up after about
// 30 seconds.
bool startDaemon()
{
    daemonPid = fork();
    if (daemonPid == 0) {
        setenv("DISABLE_HNAME_SERVER", "1", 1);
        // execl returns only on failure. _exit then ends the child without running the exit
        // handlers or flushing the stdio buffers it copied from the parent.
        execl(VOQ_BINARY, VOQ_BINARY, "-D", "-d", confDir.c_str(), (char *)nullptr);
        _exit(127);
    }
    // The first host becomes master after its start-up wait.
    for (int i = 0; i < 300; i++) {
        if (readText(confDir + "/voq.log.benchhost").find("I am the master now") != std::string::npos)
            return true;
        // With WNOHANG the call gives 0 while the daemon runs and its pid once it has exited,
        // which ends the wait early. After a failed fork both sides are -1, as there is no child
        // to wait for, and the result is false as well.
        if (waitpid(daemonPid, nullptr, WNOHANG) == daemonPid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void stopDaemon()
{
    if (daemonPid > 0) {
        kill(daemonPid, SIGTERM);
        // Waits for the daemon to be gone before its directory is removed, so that it no longer
        // writes there.
        waitpid(daemonPid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(confDir, ec);
}

// Request 10 on a socket of its own, and its reply.
void BM_PingRoundTrip(benchmark::State &state)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a datagram socket fixes the peer: send needs no address, and recv takes datagrams
    // from the daemon's address and port only.
    connect(fd, (sockaddr *)&to, sizeof to);
    QMXHeader hdr = {};
    initQMXHeader_(&hdr);
    hdr.opCode = OP_PING;
    char request[QMX_HEADER_LEN], reply[2048];
    uint16_t ref = 0;
    for (auto _ : state) {
        hdr.refCode = ++ref;
        xdr_packQMXHeader(request, &hdr);
        send(fd, request, sizeof request, 0);
        struct pollfd p = {fd, POLLIN, 0};
        // The five-second limit turns a lost datagram into a reported error instead of an endless
        // wait.
        if (poll(&p, 1, 5000) != 1 || recv(fd, reply, sizeof reply, 0) < QMX_HEADER_LEN) {
            state.SkipWithError("no reply to the ping");
            break;
        }
    }
    close(fd);
    state.counters["calls_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
// Real time is the measure because this process mostly sleeps until the daemon answers; its CPU
// time would leave that wait out of the rate.
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

void BM_GetMasterName(benchmark::State &state)
{
    for (auto _ : state) {
        if (!kz_getmastername()) {
            state.SkipWithError(kz_sysmsg());
            break;
        }
    }
    state.counters["calls_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetMasterName)->UseRealTime();

void BM_GetHostInfo(benchmark::State &state)
{
    int numHosts = 0;
    for (auto _ : state) {
        if (!kz_gethostinfo(nullptr, &numHosts, nullptr, 0, 0)) {
            state.SkipWithError(kz_sysmsg());
            break;
        }
    }
    // The count from the last call, shown beside the rate so that a reader can check it against
    // the ten configured hosts.
    state.counters["hosts"] = numHosts;
    state.counters["calls_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetHostInfo)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The root check comes first, so privateNet is not tried without it. This exit has status 0,
    // whereas a daemon that fails to start gives 1.
    if (geteuid() != 0 || !privateNet()) {
        fprintf(stderr, "client_bench: needs root for a network namespace of its own\n");
        return 0;
    }
    writeCluster();
    // The client calls run in this process and get the directory from the environment, while the
    // daemon is given it with -d. It has to be set before the first benchmark runs.
    setenv("QMX_ENVDIR", confDir.c_str(), 1);
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    if (!startDaemon()) {
        // The log is printed before stopDaemon, which deletes it with the directory.
        fprintf(stderr, "client_bench: the daemon did not become master\n%s", readText(confDir + "/voq.log.benchhost").c_str());
        stopDaemon();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stopDaemon();
    return 0;
}
