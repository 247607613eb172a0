// Runs voq as a host of its own: a UTS namespace gives it its host name,
// and a mount namespace puts the configuration directory's passwd and
// group files over the system's user and group databases.
#ifndef VOQ_TESTS_VOQ_NSHOST_H
#define VOQ_TESTS_VOQ_NSHOST_H

#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace nshost {

inline const char *unsharePath()
{
    return access("/usr/bin/unshare", X_OK) == 0 ? "/usr/bin/unshare" : "/bin/unshare";
}

// Namespaces need the super-user and unshare(1).
inline bool available()
{
    static int known = -1;
    if (known < 0) {
        testutil::RunOptions o;
        o.timeoutMs = 10000;
        known = geteuid() == 0 && testutil::run({unsharePath(), "--uts", "--mount", "--", "/bin/true"}, o).status == 0;
    }
    return known == 1;
}

// The command line that runs 'argv' as host 'name' with the passwd and
// group files of 'dir' (when the directory has them).
inline std::vector<std::string> asHost(const std::string &name, const std::string &dir,
                                       const std::vector<std::string> &argv)
{
    std::vector<std::string> cmd = {
        unsharePath(), "--uts", "--mount", "--", "/bin/sh", "-c",
        "for f in passwd group; do [ -f \"$1/$f\" ] && { mount --bind \"$1/$f\" /etc/$f || exit 99; }; done; "
        "hostname \"$2\" || exit 99; shift 2; exec \"$@\"",
        "sh", dir, name};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

// The environment of a daemon under test: hosts come from the hosts file
// of its configuration directory only.
inline testutil::RunOptions daemonOptions()
{
    testutil::RunOptions o;
    o.unsetEnv = {"QMX_ENVDIR", "QMX_LOGDIR", "QMX_VOQ_DEBUG", "RECONFIG_CHECK", "NLSPATH", "QMX_CONFDIR",
                  "QMX_SERVERDIR", "QMX_LOG_MASK", "QMX_DEBUG_VOQ"};
    o.env["DISABLE_HNAME_SERVER"] = "1";
    o.timeoutMs = 20000;
    return o;
}

}  // namespace nshost

#endif
