#include <cstdlib>

#include "lib/syslog.h"
#include "voq/voq.h"

void voq_Exit(const char *callerName)
{
    kz_syslog(LOG_ERR, "%s: Above fatal error(s) found.", callerName);
    exit(-1);
}
