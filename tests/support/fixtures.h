// Set-up shared by the benchmarks, the fuzz targets and the tests of the
// requirement language: a finished resource table filled in by hand, and
// a cluster model read from files the way the daemon reads it.
#ifndef VOQ_TESTS_SUPPORT_FIXTURES_H
#define VOQ_TESTS_SUPPORT_FIXTURES_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "intlib/resreq.h"
#include "lib/initenv.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/voq.h"

namespace fixtures {

// One row of a resource table as it stands after the configuration is read.
struct ResourceRow {
    const char *name;
    int valueType;
    int orderType;
    int flags;
};

// Short names for the value and order types in row lists.
namespace rowcodes {
constexpr int N = RESOURCE_TYPE_NUMERIC, B = RESOURCE_TYPE_BOOLEAN, S = RESOURCE_TYPE_STRING;
constexpr int INC = RESOURCE_ORDER_INCREASING, DEC = RESOURCE_ORDER_DECREASING, NONE = RESOURCE_ORDER_NONE;
}  // namespace rowcodes

// Clears 'info' and 'items' (room for 'nRes' rows), copies the rows into
// 'items' and points 'info' at them, with 'numIndx' load indices and the
// given host types and models.  initParse is left to the caller, who may
// adjust the table first.
inline void fillResourceTable(kzInfo *info, resourceItem *items, const ResourceRow *rows, int nRes,
                              int numIndx, std::initializer_list<const char *> types,
                              std::initializer_list<const char *> models)
{
    memset(info, 0, sizeof *info);
    for (int i = 0; i < nRes; i++) {
        memset(&items[i], 0, sizeof items[i]);
        snprintf(items[i].name, sizeof items[i].name, "%s", rows[i].name);
        items[i].valueType = rows[i].valueType;
        items[i].orderType = rows[i].orderType;
        items[i].flags = rows[i].flags;
    }
    info->nRes = nRes;
    info->resTable = items;
    info->numIndx = numIndx;
    for (const char *t : types)
        snprintf(info->hostTypes[info->nTypes++], MAXKZNAMELEN, "%s", t);
    for (const char *m : models)
        snprintf(info->hostModels[info->nModels++], MAXKZNAMELEN, "%s", m);
}

// Writes 'text' to 'path'; a benchmark cannot go on without it.
inline void writeText(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    fputs(text.c_str(), f);
    fclose(f);
}

// Reads the configuration and the cluster model from the files in 'dir'
// (qmx.conf, qmx.shared, the cluster file, hosts), names not resolved
// through the name service; exits when any of it fails.
inline void readClusterModel(const std::string &dir)
{
    setenv("QMX_ENVDIR", dir.c_str(), 1);
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    if (initenv_(voqParams, dir.c_str()) != 0)
        exit(1);
    initBuiltinIndexParams();
    if (readShared() != 0)
        exit(1);
    reCheckRes();
    setMyClusterName();
    if (readCluster(0) != 0 || reCheckClass() != 0 || !myHostPtr)
        exit(1);
}

// Makes this host the cluster's known master.
inline void becomeMaster()
{
    masterMe = 1;
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = myHostPtr;
}

}  // namespace fixtures

#endif
