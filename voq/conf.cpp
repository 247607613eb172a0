// The external-resources plug-in as the readers see it while it is not
// loaded, and the reset of the whole cluster model for tests.
#include <cstring>

#include "lib/host.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/voq.h"

// This daemon does not load the plug-in yet: there is no version to
// report, and every resource that names it takes the default definition
// and location.
int getExtResourcesVer(void)
{
    return -1;
}

const char *getExtResourcesVal(const char *)
{
    return "-";
}

void setExtResourcesDefDefault(const char *name)
{
    resourceItem &row = allInfo.resTable[allInfo.nRes];
    row.valueType = RESOURCE_TYPE_STRING;
    row.flags |= RESOURCE_FLAG_PLUGIN | RESOURCE_FLAG_DYNAMIC;
    row.interval = 60;
    strncpy(row.description, "Fail to get external defined value, set to default", sizeof row.description - 1);
    row.description[sizeof row.description - 1] = '\0';
    kz_syslog(LOG_INFO, "%s: Fail to get external resource %s definition, set to default",
              "setExtResourcesDefDefault()", name);
}

int setExtResourcesDef(const char *name)
{
    setExtResourcesDefDefault(name);
    return 0;
}

int setExtResourcesLoc(const char *name, int row)
{
    static const char fname[] = "setExtResourcesLoc()";
    kz_syslog(LOG_INFO, "%s: Failed to get LOCATION specified for external resource <%s>; Set to default", fname,
              name);
    char location[] = "[default]";
    allInfo.resTable[row].flags |= RESOURCE_FLAG_PLUGIN;
    int isDefault = 0;
    if (addResourceMap(name, location, fname, 0, &isDefault) < 0) {
        kz_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "addResourceMap", name);
        voq_CheckError = -2;
        return -1;
    }
    markMappedResource(row, isDefault);
    return 0;
}

void voqResetConf(void)
{
    resetResMapState();
    resetHostSectionState();
    // The own cluster shares the administrator lists: clusters first.
    resetHostNodeState();
    resetClusterFileState();
    resetSharedState();
    resetResourceState();
    resetIndexParams();
    getHostAttribFuncP = nullptr;
}
