// The reset of the whole cluster model for tests.
#include <cstring>

#include "lib/host.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/voq.h"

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
    resetPluginState();
    getHostAttribFuncP = nullptr;
}
