// A cluster model of generated hosts, read in-process from files the way
// the daemon reads its own: for the tests and the benchmark of placement.
// Host 0 is this machine (the local host and master); every host is a
// server with its own loopback address in the hosts file, so that no name
// is ever looked up elsewhere.
#ifndef VOQ_TESTS_SUPPORT_CLUSTER_MODEL_H
#define VOQ_TESTS_SUPPORT_CLUSTER_MODEL_H

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "intlib/qmxtcl.h"
#include "intlib/resreq.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/misc.h"
#include "voq/voq.h"

namespace clustermodel {

// Host models and their CPU factors.
inline const char *const kModels[] = {"PC", "FAST", "SLOW"};
inline const float kCpuFactors[] = {1.0f, 2.0f, 0.5f};

// The name of generated host i; host 0 is this machine.
inline std::string hostName(int i)
{
    if (i == 0) {
        char me[256] = {};
        gethostname(me, sizeof me - 1);
        return me;
    }
    char name[32];
    snprintf(name, sizeof name, "node%04d", i);
    return name;
}

inline std::string hostAddr(int i)
{
    return i == 0 ? "127.0.0.1" : "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Writes a cluster "gen" of 'hosts' servers into 'dir': host i of model
// kModels[i % 3] and type LINUX (SOLARIS for every fifth host), with the
// Boolean resource "linux" on LINUX hosts; 'clusterTail' is appended to
// the cluster file.  Then reads it, with li, the parser's tables and
// the select evaluator set up, and makes host 0 the master.
inline void build(const std::string &dir, int hosts, const std::string &clusterTail = "")
{
    std::string hostsFile, rows;
    for (int i = 0; i < hosts; i++) {
        hostsFile += hostAddr(i) + " " + hostName(i) + "\n";
        bool solaris = i % 5 == 4;
        rows += hostName(i) + " " + kModels[i % 3] + (solaris ? " SOLARIS 1 ()\n" : " LINUX 1 (linux)\n");
    }
    fixtures::writeText(dir + "/hosts", hostsFile);
    fixtures::writeText(dir + "/qmx.conf", "QMX_CONFDIR=" + dir + "\nQMX_SERVERDIR=" + dir + "\n");
    std::string models;
    for (int m = 0; m < 3; m++)
        models += std::string(kModels[m]) + " " + std::to_string(kCpuFactors[m]) + "\n";
    fixtures::writeText(dir + "/qmx.shared", "Begin Cluster\nCLUSTERNAME\ngen\nEnd Cluster\n"
                                             "Begin HostType\nTYPENAME\nLINUX\nSOLARIS\nEnd HostType\n"
                                             "Begin HostModel\nMODELNAME CPUFACTOR\n" +
                                                 models +
                                                 "End HostModel\n"
                                                 "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING "
                                                 "DESCRIPTION\nlinux Boolean () () (Linux host)\n"
                                                 "End Resource\n");
    fixtures::writeText(dir + "/qmx.cluster.gen", "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                                                  "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                                                      rows + "End Host\n" + clusterTail);
    voqResetState();
    fixtures::readClusterModel(dir);
    extendIndexParams(allInfo.numIndx);
    initParse(&allInfo);
    tclKzInfo *info = getTclKzInfo();
    if (!info || initTcl(info) < 0)
        exit(1);
    fixtures::becomeMaster();
}

// The hosts of the own cluster in host-list order.
inline std::vector<hostNode *> hostList()
{
    std::vector<hostNode *> list;
    for (hostNode *h = myClusterPtr->hostList; h; h = h->next)
        list.push_back(h);
    return list;
}

// Makes a host available with static information and an even load:
// 'cpus' processors, every index at 'value' (raw run queues too), memory,
// swap and /tmp as given.
inline void setHost(hostNode *h, int cpus, float value, int maxMem = 4096)
{
    h->infoValid = 1;
    h->statInfo.maxCpus = cpus;
    h->statInfo.maxMem = maxMem;
    h->statInfo.maxSwap = 8192;
    h->statInfo.maxTmp = 10000;
    h->statInfo.nDisks = 1;
    for (int w = 0; w < allInfo.numIndx / 32 + 2; w++)
        h->status[w] = 0;
    for (int i = 0; i < allInfo.numIndx; i++)
        h->load[i] = h->rawLoad[i] = value;
    h->load[IT] = 30.0f;
    h->load[TMP] = 5000.0f;
    h->load[SWP] = 4000.0f;
    h->load[MEM] = static_cast<float>(maxMem) / 2;
}

}  // namespace clustermodel

#endif
