// The client library against real daemons in namespaces: a client program
// on a slave host whose first call is redirected to the master; each query
// call compared with the cluster's configuration; the configured servers
// probed in order; the local daemon not running; a stream call whose
// master has moved.  The client runs as a child process on its host (its
// namespace, its host name), as a client program would.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cluster/harness.h"
#include "lib/err.h"
#include "lib/kz.h"
#include "lib/sock.h"
#include "lib/syslog.h"
#include "lib/voq.h"
#include "testutil.h"

using namespace testutil;

namespace {

const char kShared[] =
    "Begin Cluster\nCLUSTERNAME SERVERS\nnsc ()\nfar (farhost)\nEnd Cluster\n\n"
    "Begin HostType\nTYPENAME\nLINUX\nNTX86\nEnd HostType\n\n"
    "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n\n"
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
    "linux Boolean () () (Linux host)\n"
    "cdrom Boolean () () (CD drive)\n"
    "licenses Numeric () N (Floating licences)\n"
    "End Resource\n";

// The cluster of 'n' hosts: host0 and host1 Linux PCs of two models,
// host2 of the other family, host3 like host0; four licences shared by
// host0 and host1.
void configure(cluster::Harness &h, int n)
{
    static const char *rows[] = {
        "host0  PC    LINUX  1  (linux)\n",
        "host1  FAST  LINUX  1  (linux cdrom)\n",
        "host2  PC    NTX86  1  ()\n",
        "host3  PC    LINUX  1  ()\n",
    };
    std::string hostRows;
    for (int i = 0; i < n; i++)
        hostRows += rows[i];
    h.writeConf("qmx.shared", kShared);
    h.writeConf("hosts", readFile(h.confDir + "/hosts") + "10.251.0.201 farhost\n");
    // Every request a daemon receives is logged (datagrams at LOG_DEBUG,
    // stream requests at LOG_DEBUG3).
    h.writeConf("qmx.conf", readFile(h.confDir + "/qmx.conf") + "QMX_DEBUG_VOQ=LC_COMM\nQMX_LOG_MASK=LOG_DEBUG3\n");
    h.writeConf("qmx.cluster." + h.clusterName,
                std::string("Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n") +
                    cluster::kFastParameters + "\nBegin Host\nHOSTNAME model type server RESOURCES\n" + hostRows +
                    "End Host\n\nBegin ResourceMap\nRESOURCENAME LOCATION\nlicenses (4@[host0 host1])\n"
                    "End ResourceMap\n");
}

int countOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string joined(char **names, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += (i ? "," : "") + std::string(names[i]);
    return out;
}

std::string errorText(const char *call)
{
    return std::string(call) + " failed: " + std::to_string(kzerrno) + "\n";
}

// The master's name in a reply to request 5, "" when there is none.
std::string masterNameIn(const std::optional<std::string> &reply)
{
    if (!reply || reply->size() < 20 || reply->compare(0, 2, std::string("\0\1", 2)) != 0)
        return "";
    uint32_t len = (uint8_t)(*reply)[16] << 24 | (uint8_t)(*reply)[17] << 16 | (uint8_t)(*reply)[18] << 8 |
                   (uint8_t)(*reply)[19];
    return reply->size() >= 20 + len ? reply->substr(20, len) : "";
}

// Waits until host 'asked' names 'master' as the master.
bool waitMaster(const cluster::Harness &h, int from, int asked, const std::string &master, int ms)
{
    return waitFor([&] { return masterNameIn(h.udpAsk(from, asked, header(OP_MASTER_INFO, 1), 1000)) == master; },
                   ms);
}

class ClientCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
    }

    // Runs 'fn' as a client program on host i with these variables set;
    // what it returns, or the child's exit status.
    static std::string client(const cluster::Harness &h, int i, const std::function<std::string()> &fn,
                              const std::map<std::string, std::string> &env = {})
    {
        static int serial = 0;
        std::string out = h.logDir + "/client." + std::to_string(serial++);
        int status = h.asClient(i, [&] {
            for (const auto &[name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            kz_openlog("client", nullptr, 1, "LOG_ERR");
            writeFile(out, fn());
            return 0;
        });
        return status == 0 ? readFile(out) : "child exit " + std::to_string(status);
    }
};

// No QMX_SERVER_HOSTS and a slave as the local daemon: the first call
// goes to the local daemon, which names the master, and is sent again
// there; later calls go to the master directly.
TEST_F(ClientCluster, SlaveRedirectsTheFirstCallOnly)
{
    cluster::Harness h(2);
    configure(h, 2);
    h.startAll();
    ASSERT_TRUE(waitMaster(h, 1, 1, "host0", 30000)) << h.log(1);

    std::string report = client(h, 1, [] {
        std::string out;
        for (int call = 0; call < 3; call++) {
            int n = 0;
            if (!kz_clusterinfo(nullptr, &n, nullptr, 0, 0))
                return errorText("kz_clusterinfo");
            char addr[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &voqClient.sockIds_[VOQ_SLOT_MASTER].sin_addr, addr, sizeof addr);
            out += std::to_string(n) + " clusters, master slot " + addr + "\n";
        }
        return out;
    });
    EXPECT_EQ(report, "2 clusters, master slot 10.251.0.1\n"
                      "2 clusters, master slot 10.251.0.1\n"
                      "2 clusters, master slot 10.251.0.1\n");
    EXPECT_EQ(countOf(h.log(1), "Received request <9>"), 1) << h.log(1);
    EXPECT_EQ(countOf(h.log(0), "Received request <9> from host <host1>"), 3) << h.log(0);
}

// Each query call from a client on a slave, compared with the
// configuration.  The first call is a stream call with the master's
// stream address not yet known: the master's name is asked on the way,
// and the request that reaches the master is still the host-information
// request.
TEST_F(ClientCluster, EachCallAgainstTheConfiguration)
{
    cluster::Harness h(3);
    configure(h, 3);
    h.startAll();
    for (int i = 1; i < 3; i++)
        ASSERT_TRUE(waitMaster(h, i, i, "host0", 30000)) << h.log(i);

    std::string report = client(h, 1, [] {
        std::ostringstream out;
        out << "stream slot " << voqClient.sockIds_[VOQ_SLOT_TCP].sin_addr.s_addr << "\n";
        int n = 0;
        hostInfo *hosts = kz_gethostinfo(nullptr, &n, nullptr, 0, 0);
        if (!hosts)
            return errorText("kz_gethostinfo");
        for (int i = 0; i < n; i++)
            out << "host " << hosts[i].hostName << " " << hosts[i].hostType << " " << hosts[i].hostModel << " "
                << hosts[i].cpuFactor << " res=" << joined(hosts[i].resources, hosts[i].nRes)
                << " windows=" << hosts[i].windows << " server=" << (int)hosts[i].isServer
                << " cpus>0=" << (hosts[i].maxCpus > 0) << "\n";
        const char *name = kz_getclustername();
        out << "cluster " << (name ? name : "-") << "\n";
        name = kz_getmastername();
        out << "master " << (name ? name : "-") << "\n";
        out << "isclustername far=" << kz_isclustername("far") << " nsc=" << kz_isclustername("nsc")
            << " host0=" << kz_isclustername("host0") << "\n";
        clusterInfo *clusters = kz_clusterinfo(nullptr, &n, nullptr, 0, 0);
        if (!clusters)
            return out.str() + errorText("kz_clusterinfo");
        for (int i = 0; i < n; i++) {
            clusterInfo &c = clusters[i];
            out << "clusterinfo " << c.clusterName << " status=" << c.status << " master=" << c.masterName
                << " manager=" << c.managerName << " servers=" << c.numServers << " clients=" << c.numClients
                << " res=" << joined(c.resources, c.nRes) << " types=" << joined(c.hostTypes, c.nTypes)
                << " models=" << joined(c.hostModels, c.nModels) << " admins=" << joined(c.admins, c.nAdmins)
                << "\n";
        }
        char *list[] = {(char *)"host0"};
        if (!kz_clusterinfo(nullptr, &n, list, 1, 0))
            out << "a host for a cluster: " << kzerrno << "\n";
        const char *type = kz_gethosttype("host2");
        out << "type host2 " << (type ? type : "-") << "\n";
        const char *model = kz_gethostmodel("host1");
        out << "model host1 " << (model ? model : "-") << "\n";
        float *factor = kz_gethostfactor("host1");
        out << "factor host1 " << (factor ? *factor : -1) << "\n";
        factor = kz_gethostfactor(nullptr);
        out << "factor local " << (factor ? *factor : -1) << "\n";
        factor = kz_getmodelfactor("FAST");
        out << "modelfactor FAST " << (factor ? *factor : -1) << "\n";
        factor = kz_getmodelfactor("NONE");
        out << "modelfactor NONE " << (factor ? "found" : std::to_string(kzerrno)) << "\n";
        kzInfo *info = kz_info();
        if (!info)
            return out.str() + errorText("kz_info");
        out << "info types=" << info->nTypes << ":" << info->hostTypes[0] << "," << info->hostTypes[1]
            << " models=" << info->nModels << ":" << info->hostModels[1] << "=" << info->cpuFactor[1]
            << " indices=" << info->numIndx << " user=" << info->numUserIndx << "\n";
        out << "resources";
        for (int i = info->numIndx; i < info->nRes; i++)
            out << " " << info->resTable[i].name;
        out << "\nindexnames";
        for (char **p = kz_indexnames(info); p && *p; p++)
            out << " " << *p;
        out << "\n";
        int count = 0;
        sharedResEntry *shared = kz_sharedresourceinfo(nullptr, &count, nullptr);
        if (!shared)
            return out.str() + errorText("kz_sharedresourceinfo");
        for (int i = 0; i < count; i++) {
            out << "shared " << shared[i].resourceName;
            for (int k = 0; k < shared[i].nInstances; k++)
                out << " " << shared[i].instances[k].value << "@"
                    << joined(shared[i].instances[k].hostNames, shared[i].instances[k].nHosts);
            out << "\n";
        }
        out << "crossplatform " << isMasterCrossPlatform() << "\n";
        return out.str();
    });
    EXPECT_EQ(report,
              "stream slot 0\n"
              "host host0 LINUX PC 1 res=linux windows=- server=1 cpus>0=1\n"
              "host host1 LINUX FAST 2.5 res=linux,cdrom windows=- server=1 cpus>0=1\n"
              "host host2 NTX86 PC 1 res= windows=- server=1 cpus>0=1\n"
              "cluster nsc\n"
              "master host0\n"
              "isclustername far=1 nsc=1 host0=0\n"
              // The own cluster takes work from and sends work to itself;
              // its resources are those its hosts carry.
              "clusterinfo nsc status=13 master=host0 manager=root servers=3 clients=0 res=linux,cdrom "
              "types=LINUX,NTX86 models=PC,FAST admins=root\n"
              "clusterinfo far status=2 master= manager= servers=0 clients=0 res= types= models= admins=\n"
              "a host for a cluster: 51\n"
              "type host2 NTX86\n"
              "model host1 FAST\n"
              "factor host1 2.5\n"
              "factor local 2.5\n"
              "modelfactor FAST 2.5\n"
              "modelfactor NONE 19\n"
              "info types=2:LINUX,NTX86 models=2:FAST=2.5 indices=11 user=0\n"
              "resources ncpus ndisks maxmem maxswp maxtmp cpuf rexpri server linux cdrom type model status hname "
              "licenses\n"
              "indexnames r15s r1m r15m ut pg io ls it tmp swp mem\n"
              "shared licenses 4@host0,host1\n"
              "crossplatform 0\n");
    // The host-information request reached the master on a stream, once
    // for the list, once for each of the four shortcuts and twice for the
    // cross-platform test.
    EXPECT_EQ(countOf(h.log(0), "processMsg: Received request <6>"), 7) << h.log(0);
    // The master's name, asked on the way, went by datagram: on streams
    // the master got only those and the tables (8) and shared resources (14).
    EXPECT_EQ(countOf(h.log(0), "processMsg: Received request <"), 9) << h.log(0);
    EXPECT_EQ(countOf(h.log(0), "processMsg: Received request <5>"), 0) << h.log(0);

    // From the host of the other family, the master is cross-platform.
    std::string other = client(h, 2, [] { return "crossplatform " + std::to_string(isMasterCrossPlatform()) + "\n"; });
    EXPECT_EQ(other, "crossplatform 1\n");
}

// A process that catches the datagrams sent to host i's daemon port (its
// daemon is not running) and records when the first came.
struct Catcher {
    int pid = -1;
    int pipeFd = -1;
    Catcher(const cluster::Harness &h, int i)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string addr = h.hosts[i].addr;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int status = h.inNetns(i, [&] {
                int fd = socket(AF_INET, SOCK_DGRAM, 0);
                struct sockaddr_in local = {};
                local.sin_family = AF_INET;
                local.sin_port = htons(cluster::Harness::kPort);
                inet_pton(AF_INET, addr.c_str(), &local.sin_addr);
                if (bind(fd, (sockaddr *)&local, sizeof local) != 0)
                    return 1;
                if (write(fds[1], "ready\n", 6) != 6)
                    return 2;
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 15000) != 1)
                    return 3;
                char buf[8192];
                recv(fd, buf, sizeof buf, 0);
                struct timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::string at = std::to_string(ts.tv_sec * 1000000LL + ts.tv_nsec / 1000) + "\n";
                return write(fds[1], at.data(), at.size()) == (ssize_t)at.size() ? 0 : 4;
            });
            _exit(status);
        }
        close(fds[1]);
        pipeFd = fds[0];
    }
    ~Catcher()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (pipeFd >= 0)
            close(pipeFd);
    }
    // The next line from the catcher within 'ms'.
    std::string line(int ms)
    {
        std::string out;
        char c;
        struct pollfd p = {pipeFd, POLLIN, 0};
        while (poll(&p, 1, ms) == 1 && read(pipeFd, &c, 1) == 1 && c != '\n')
            out += c;
        return out;
    }
};

// QMX_SERVER_HOSTS set: the request goes to the own host's daemon first,
// then to the listed servers one after the other, 20 ms apart, until a
// reply is there; the first reply wins and the rest of the list is not
// asked.
TEST_F(ClientCluster, ServersProbedInOrder)
{
    cluster::Harness h(4);
    configure(h, 4);
    h.start(0);
    h.start(1);
    ASSERT_TRUE(waitMaster(h, 1, 1, "host0", 30000)) << h.log(1);
    // host3 (the client's own host) and host2 have no daemon: each port
    // is held by a catcher that never answers.
    Catcher own(h, 3), listedFirst(h, 2);
    ASSERT_EQ(own.line(5000), "ready");
    ASSERT_EQ(listedFirst.line(5000), "ready");

    std::string report = client(
        h, 3,
        [] {
            const char *master = kz_getmastername();
            return master ? std::string(master) + "\n" : errorText("kz_getmastername");
        },
        {{"QMX_SERVER_HOSTS", "host2 host0 host1"}});
    EXPECT_EQ(report, "host0\n");
    long long ownAt = std::stoll("0" + own.line(2000));
    long long firstAt = std::stoll("0" + listedFirst.line(2000));
    ASSERT_GT(ownAt, 0) << "the own host's daemon was asked";
    ASSERT_GT(firstAt, 0) << "the first listed server was asked";
    EXPECT_GE(firstAt - ownAt, 15000) << "asked 20 ms after the own host";
    EXPECT_EQ(countOf(h.log(0), "Received request <5> from host <host3>"), 1) << h.log(0);
    EXPECT_EQ(countOf(h.log(1), "Received request <5> from host <host3>"), 0) << h.log(1);
}

// The local daemon not running: each datagram is refused, the channel is
// reopened for the second one, and after two waits of the connect
// time-out the call gives KZE_SERVER_DOWN.
TEST_F(ClientCluster, LocalDaemonNotRunning)
{
    cluster::Harness h(2);
    configure(h, 2);
    h.start(0);
    ASSERT_TRUE(waitMaster(h, 1, 0, "host0", 30000)) << h.log(0);

    std::string report = client(
        h, 1,
        [] {
            // Counts what goes through the socket seam, calling the real calls.
            static int sends = 0, refused = 0, opened = 0;
            kzSock.send = [](int fd, const void *buf, size_t len, int flags) {
                sends++;
                return kzSockDefault.send(fd, buf, len, flags);
            };
            kzSock.recv = [](int fd, void *buf, size_t len, int flags) {
                ssize_t cc = kzSockDefault.recv(fd, buf, len, flags);
                refused += cc < 0 && errno == ECONNREFUSED;
                return cc;
            };
            kzSock.socket = [](int domain, int type, int protocol) {
                opened++;
                return kzSockDefault.socket(domain, type, protocol);
            };
            struct timespec start, end;
            clock_gettime(CLOCK_MONOTONIC, &start);
            const char *name = kz_getclustername();
            int error = kzerrno;
            clock_gettime(CLOCK_MONOTONIC, &end);
            long ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
            std::ostringstream out;
            out << (name ? name : "-") << " error=" << error << " sends=" << sends << " refused=" << refused
                << " sockets=" << opened << " waited>=2s=" << (ms >= 1900) << " within 10s=" << (ms < 10000)
                << "\n";
            return out.str();
        },
        {{"QMX_API_CONNTIMEOUT", "1"}});
    EXPECT_EQ(report, "- error=5 sends=2 refused=2 sockets=2 waited>=2s=1 within 10s=1\n");
}

// A stream call whose master has moved: the client's stream address is
// the old master's, which now answers that host0 is the master; the call
// connects once more, to host0, and succeeds.
TEST_F(ClientCluster, StreamCallFollowsTheMovedMaster)
{
    cluster::Harness h(2);
    configure(h, 2);
    h.startAll();
    ASSERT_TRUE(waitMaster(h, 1, 1, "host0", 30000)) << h.log(1);
    // host0 goes; host1 takes over.
    h.signal(0, SIGKILL);
    ASSERT_TRUE(waitMaster(h, 1, 1, "host1", 30000)) << h.log(1);

    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    std::string out = h.logDir + "/moved.report";
    pid_t pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        int status = h.asClient(1, [&] {
            kz_openlog("client", nullptr, 1, "LOG_ERR");
            std::string report;
            int n = 0;
            hostInfo *hosts = kz_gethostinfo(nullptr, &n, nullptr, 0, 0);
            report += hosts ? "before " + std::to_string(n) + " hosts\n" : errorText("kz_gethostinfo");
            if (write(fromChild[1], "x", 1) != 1)
                return 2;
            char go;
            if (read(toChild[0], &go, 1) != 1)
                return 3;
            hosts = kz_gethostinfo(nullptr, &n, nullptr, 0, 0);
            report += hosts ? "after " + std::to_string(n) + " hosts\n" : errorText("kz_gethostinfo");
            char addr[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &voqClient.sockIds_[VOQ_SLOT_TCP].sin_addr, addr, sizeof addr);
            report += std::string("stream slot ") + addr + "\n";
            writeFile(out, report);
            return 0;
        });
        _exit(status);
    }
    close(toChild[0]);
    close(fromChild[1]);
    char mark;
    struct pollfd p = {fromChild[0], POLLIN, 0};
    bool firstDone = poll(&p, 1, 30000) == 1 && read(fromChild[0], &mark, 1) == 1;
    if (firstDone) {
        // host0 comes back and takes the mastership again.
        h.start(0);
        firstDone = waitMaster(h, 0, 1, "host0", 60000);
    }
    int written = (int)write(toChild[1], "g", 1);
    (void)written;
    close(toChild[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fromChild[0]);
    ASSERT_TRUE(firstDone) << h.log(1);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(out), "before 2 hosts\nafter 2 hosts\nstream slot 10.251.0.1\n");
    // host1 got both requests; the second it answered with the master's
    // address, and the master got the request once.
    EXPECT_EQ(countOf(h.log(1), "Received request <6>"), 2) << h.log(1);
    EXPECT_EQ(countOf(h.log(0), "Received request <6>"), 1) << h.log(0);
}

}  // namespace
