// Configuration of a generated cluster of many hosts: qmx.conf,
// qmx.shared, the cluster file "qmx.cluster.big" and a hosts file that
// names every host, so that nothing needs the name service.  The local
// host comes first (host 0, the master) at 127.0.0.1; the others are
// node00001, node00002 ... on loopback addresses of their own.  With
// 'pairs' 2 every host also reports two dynamic shared resources: lic1,
// shared by groups of ten hosts, and lic2, by groups of a hundred.
#ifndef VOQ_BENCH_CLUSTERGEN_H
#define VOQ_BENCH_CLUSTERGEN_H

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace clustergen {

inline std::string nodeName(int i)
{
    char name[32];
    snprintf(name, sizeof name, "node%05d", i);
    return name;
}

// 127.1.0.1 ... : 250 hosts to a /24, room for 64000 hosts.
inline std::string nodeAddr(int i)
{
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

inline std::string localName()
{
    char me[256] = {};
    gethostname(me, sizeof me - 1);
    return me;
}

inline void writeFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        throw std::runtime_error("cannot write " + path);
}

// Instances of 'group' hosts each, hosts 1 .. hosts-1.
inline std::string instances(int hosts, int group)
{
    std::string text = "(";
    for (int g = 1; g < hosts; g += group) {
        text += "[";
        for (int i = g; i < g + group && i < hosts; i++)
            text += nodeName(i) + " ";
        text += "] ";
    }
    return text + ")";
}

inline void write(const std::string &dir, int hosts, int pairs)
{
    std::string me = localName();
    std::string hostsFile = "127.0.0.1 " + me + "\n";
    std::string rows = me + " PC LINUX 1 ()\n";
    hostsFile.reserve((size_t)hosts * 24);
    rows.reserve((size_t)hosts * 32);
    for (int i = 1; i < hosts; i++) {
        hostsFile += nodeAddr(i) + " " + nodeName(i) + "\n";
        rows += nodeName(i) + (i % 2 ? " FAST" : " PC") + " LINUX 1 ()\n";
    }
    std::string map;
    if (pairs > 0)
        map = "Begin ResourceMap\nRESOURCENAME LOCATION\nlic1 " + instances(hosts, 10) + "\nlic2 " +
              instances(hosts, 100) + "\nEnd ResourceMap\n";
    writeFile(dir + "/hosts", hostsFile);
    writeFile(dir + "/qmx.conf", "QMX_CONFDIR=" + dir + "\nQMX_SERVERDIR=" + dir + "\nQMX_LOGDIR=" + dir + "\n");
    writeFile(dir + "/qmx.shared",
              "Begin Cluster\nCLUSTERNAME\nbig\nEnd Cluster\n"
              "Begin HostType\nTYPENAME\nLINUX\nEnd HostType\n"
              "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE DESCRIPTION\n"
              "u1 Numeric 30 Y Y (user index)\nu2 Numeric 30 Y Y (user index)\n" +
                  std::string(pairs > 0 ? "lic1 Numeric 60 N Y (licenses of ten hosts)\n"
                                          "lic2 Numeric 60 N Y (licenses of a hundred hosts)\n"
                                        : "") +
                  "End Resource\n");
    writeFile(dir + "/qmx.cluster.big", "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                                        "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                                            rows + "End Host\n" + map);
}

}  // namespace clustergen

#endif
