// Clusters on one machine: one network namespace per host on a bridge of
// their own, each host with its own address and its own host name, one
// configuration directory per cluster, the daemons started as root in the
// foreground.  Every process is stopped by its own id and every namespace
// removed when the harness goes away, also when a test fails.  Traffic
// stays inside the harness's namespaces.
#ifndef VOQ_TESTS_CLUSTER_HARNESS_H
#define VOQ_TESTS_CLUSTER_HARNESS_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cluster {

// Parameters section of the fast profile: one-second intervals.
extern const char *const kFastParameters;

// One cluster of a harness of several: its name, its number of hosts (all
// servers) and its Parameters section.
struct ClusterSpec {
    std::string name;
    int hosts;
    std::string parameters = kFastParameters;
};

struct Host {
    std::string name;     // host name inside its UTS namespace
    std::string addr;     // its address on the bridge
    std::string netns;    // the network namespace's name
    int cluster = 0;      // index of its cluster in Harness::clusters
    int pid = -1;         // the daemon, -1 when not running
    // Variables set for its daemon (NCPUS ...), over the harness's own.
    std::vector<std::pair<std::string, std::string>> env;
};

struct Harness {
    // A cluster of the harness and the directory its daemons read:
    // qmx.conf, qmx.shared, its cluster file, hosts.
    struct Cluster {
        std::string name;
        std::string confDir;
        int firstHost;
        int hosts;
    };
    std::string prefix;        // names of this harness's namespaces
    std::string clusterName;   // the first cluster's
    std::vector<Host> hosts;
    std::vector<Cluster> clusters;
    std::string confDir;       // the first cluster's configuration
    std::string serverDir;     // stand-in zek and event program
    std::string logDir;        // voq.log.<host> and <host>.out
    // When set: a directory with passwd and group files, which every
    // daemon started afterwards sees over /etc's (in a mount namespace of
    // its own).
    std::string userDbDir;
    // When set: a resolv.conf that every daemon started afterwards sees
    // over /etc's (in a mount namespace of its own), with the system
    // resolver allowed; otherwise DISABLE_HNAME_SERVER keeps the daemons
    // off the resolver.  Its name servers must be addresses inside the
    // cluster's namespaces.
    std::string resolvConf;

    // Creates 'n' hosts named host0.. on a bridge, and a configuration
    // of one cluster with all of them as servers, with the fast profile
    // unless 'parameters' says otherwise.
    explicit Harness(int n, const std::string &parameters = kFastParameters,
                     const std::string &clusterName = "nsc");
    // Clusters on one bridge, their hosts numbered on across them (host0
    // ... of the first, then the second's); one shared file naming every
    // cluster with its hosts as servers, in the order given (the first
    // gets cluster number 0); each cluster's file names the others in its
    // RemoteClusters section as equivalent.
    explicit Harness(const std::vector<ClusterSpec> &specs);
    ~Harness();
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    // Rewrites a file of the (first cluster's) configuration directory.
    void writeConf(const std::string &file, const std::string &text);
    // Rewrites a file of cluster c's configuration directory.
    void writeClusterConf(int c, const std::string &file, const std::string &text);
    // The shared file the harness writes: the Cluster section with the
    // hosts of every cluster as its servers, one host type and model, and
    // 'resources' as the rows of the Resource section.
    std::string sharedFile(const std::string &types = "LINUX\n", const std::string &models = "PC 1.0\n",
                           const std::string &resources = "linux Boolean () () (Linux host)\n") const;
    // Takes host i's network link down (up with 'up'): a partition.
    void setLink(int i, bool up);
    // Starts host i's daemon with the given options (default -D).
    void start(int i, const std::vector<std::string> &options = {"-D"});
    void startAll();
    // Sends 'sig' to host i's daemon; with SIGKILL (or 'wait') reaps it.
    void signal(int i, int sig, bool wait = true);
    // Stops host i's daemon (SIGTERM, then SIGKILL); its exit status or -1.
    int stop(int i);
    bool running(int i);
    // Waits at most 'ms' for host i's daemon to end by itself; its exit
    // status, or -1 when it is still running (then left alone) or was
    // killed by a signal.
    int waitExit(int i, int ms);
    // The daemon's log file and its standard output and error.
    std::string log(int i) const;
    std::string output(int i) const;
    // Waits until host i's log holds 'text', at most 'ms'.
    bool waitLog(int i, const std::string &text, int ms) const;
    // Runs 'fn' in a child process inside host i's network namespace;
    // the child's exit status.
    int inNetns(int i, const std::function<int()> &fn) const;
    // Runs 'fn' as a client program on host i: in a child process inside
    // its network namespace with its host name, reading the cluster's
    // qmx.conf and hosts file and no resolver; the child's exit status.
    int asClient(int i, const std::function<int()> &fn) const;
    // Sends one datagram from host 'from' to host 'to''s daemon and
    // returns the first reply within 'ms'.
    std::optional<std::string> udpAsk(int from, int to, const std::string &bytes, int ms) const;
    // The same from a socket bound to port 'srcPort' of host 'from' (a
    // privileged port, below 1024, is the super-user's).
    std::optional<std::string> udpAskFrom(int from, int srcPort, int to, const std::string &bytes,
                                          int ms) const;
    // Inside host 'as''s namespace, whose daemon must not be running, on a
    // socket bound to its address at the daemon port (where the other
    // daemons send what they mean for host 'as'): sends 'bytes' to host
    // 'to''s daemon (nothing when 'to' is below 0) and returns the first
    // datagram within 'ms' that 'want' accepts; 'want' gets the datagram
    // and its sender's address.
    std::optional<std::string> udpCatch(
        int as, int to, const std::string &bytes,
        const std::function<bool(const std::string &dgram, const std::string &sender)> &want,
        int ms) const;
    // Host i's daemon's TCP port, from its start-up line; 0 before it is
    // written.
    int tcpPort(int i) const;
    // Connects from host 'from' (from port 'srcPort' of it, any when 0)
    // to host 'to''s daemon's TCP port, sends 'bytes' and returns what
    // comes back until the daemon's end closes, or until 'ms' pass without
    // a byte; nullopt when the connection or the send fails.
    std::optional<std::string> tcpAsk(int from, int to, const std::string &bytes, int ms, int srcPort = 0) const;
    // Makes every address of 'cidr' (for example "10.252.0.0/18") an
    // address of host 'as', and routes it there from every other host: a
    // crowd of senders behind one namespace.
    void addLocalRange(int as, const std::string &cidr);
    // Inside host 'as''s namespace, on one socket bound to the daemon port:
    // sends each datagram from the source address it names (one of host
    // 'as''s, see addLocalRange) to host 'to''s daemon, as fast as the
    // socket takes them.  The number sent, -1 when the socket failed.
    int sendFromAddresses(int as, int to,
                          const std::vector<std::pair<std::string, std::string>> &dgrams) const;
    // The Udp counters of host i's namespace (/proc/net/snmp), by name
    // ("InDatagrams", "RcvbufErrors", ...); empty when unreadable.
    std::map<std::string, long> udpCounters(int i) const;
    // The argument vectors the stand-in event program was started with,
    // in order, each without the program name: receiver, cluster, event
    // number, arguments.
    std::vector<std::vector<std::string>> events() const;
    // The daemon's port inside every namespace.
    static constexpr int kPort = 36000;
};

// Namespaces of harnesses whose process is gone (a crashed test run).
void removeStaleNamespaces();

}  // namespace cluster

#endif
