// The configuration readers on arbitrary files, under both policies.  The
// first input byte picks the file: even, the rest is qmx.shared beside a
// fixed cluster file; odd, the rest is the cluster file of "demo" beside
// a fixed qmx.shared.  The daemon's readers run as in checking mode, from
// readShared to reCheckClass; then the library's read the same two files
// (kz_readshared, kz_readcluster, getmyclustername).  A fatal error does
// not end the process: voq_Exit hands over to a hook that throws back
// here, and the whole model is released after every input, so that each
// input starts from nothing and what is left is a leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <grp.h>
#include <string>

#include "lib/conf.h"
#include "lib/confmisc.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "voq/conf.h"
#include "voq/index.h"
#include "voq/misc.h"
#include "voq/voq.h"

namespace {

struct FatalExit {};

[[noreturn]] void throwOnExit(const char *)
{
    throw FatalExit();
}

std::string dir;

const char kShared[] =
    "Begin HostType\nTYPENAME\nLINUX\nSOLARIS\nHPUX\nEnd HostType\n"
    "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nFAST 2.5\nEnd HostModel\n"
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING RELEASE DESCRIPTION\n"
    "linux Boolean - - - (Linux)\ncdrom Boolean - - - -\nlicenses Numeric - N Y -\n"
    "dyn Numeric 30 Y - -\nlabel String - - - -\next ! - - - -\nEnd Resource\n"
    "Begin NewIndex\nINTERVAL INCREASING DESCRIPTION NAME\n60 y (users) users\nEnd NewIndex\n"
    "Begin Cluster\nCLUSTERNAME SERVERS\ndemo -\nfar (farhost)\nEnd Cluster\n";

const char kCluster[] =
    "Begin ClusterAdmins\nADMINISTRATORS = (root alice)\nEnd ClusterAdmins\n"
    "Begin Parameters\nEXINTERVAL = 10\nEnd Parameters\n"
    "Begin RemoteClusters\nCLUSTERNAME EQUIV CACHE_INTERVAL RECV_FROM\nfar Y 30 N\nEnd RemoteClusters\n"
    "Begin Host\nHOSTNAME MODEL TYPE SERVER r1m ut users RESOURCES\n"
    "voqhost PC LINUX 1 3.5 70% 5 (linux)\nhostb FAST SOLARIS 1 - - - (cdrom !linux)\nhostc PC HPUX 0 - - - ()\n"
    "End Host\n"
    "Begin ResourceMap\nRESOURCENAME LOCATION\nlicenses (4@[voqhost hostb] 2@[others])\ndyn ([default])\n"
    "End ResourceMap\n";

void writeText(const std::string &path, const char *data, size_t size)
{
    FILE *fp = fopen(path.c_str(), "w");
    if (!fp)
        abort();
    if (size && fwrite(data, 1, size, fp) != size)
        abort();
    fclose(fp);
}

void writeText(const std::string &path, const std::string &text)
{
    writeText(path, text.data(), text.size());
}

// A user database of two users, so that no input depends on the machine.
struct passwd fakeUser;
char rootName[] = "root";
char aliceName[] = "alice";

struct passwd *fakeGetpwnam(const char *name)
{
    memset(&fakeUser, 0, sizeof fakeUser);
    if (strcmp(name, "root") == 0) {
        fakeUser.pw_name = rootName;
        return &fakeUser;
    }
    if (strcmp(name, "alice") == 0) {
        fakeUser.pw_name = aliceName;
        fakeUser.pw_uid = 1001;
        return &fakeUser;
    }
    return nullptr;
}

struct passwd *fakeGetpwuid(uid_t uid)
{
    return uid == 0 ? fakeGetpwnam("root") : nullptr;
}

struct group *noGroups(const char *)
{
    return nullptr;
}

// The scratch directory goes when the fuzzer exits.
void removeScratch(void)
{
    for (const char *name : {"hosts", "qmx.conf", "qmx.shared", "qmx.cluster.demo"})
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/voqconffuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    dir = tmpl;
    atexit(removeScratch);
    char self[256] = {0};
    gethostname(self, sizeof self - 1);
    // The local host answers to "voqhost" too, which the inputs use.
    writeText(dir + "/hosts", std::string("127.0.0.1 ") + self + " voqhost\n127.0.0.12 hostb\n127.0.0.13 hostc\n"
                                                              "127.0.0.21 farhost\n");
    writeText(dir + "/qmx.conf", "QMX_CONFDIR=" + dir + "\nQMX_SERVERDIR=" + dir + "\n");
    setenv("QMX_ENVDIR", dir.c_str(), 1);
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    kz_openlog("conffuzz", nullptr, 1, "LOG_EMERG");
    if (initenv_(voqParams, dir.c_str()) < 0)
        abort();
    voqExitHook = throwOnExit;
    kzUserDb.getpwnam = fakeGetpwnam;
    kzUserDb.getgrnam = noGroups;
    kzUserDb.getpwuid = fakeGetpwuid;
    voq_CheckMode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    if (data[0] & 1) {
        writeText(dir + "/qmx.shared", kShared);
        writeText(dir + "/qmx.cluster.demo", text, size - 1);
    } else {
        writeText(dir + "/qmx.shared", text, size - 1);
        writeText(dir + "/qmx.cluster.demo", kCluster);
    }
    // Debug level 3 reads the administrator sections as a daemon would.
    voq_debug = (data[0] & 2) ? 2 : 3;
    voq_CheckError = 0;
    try {
        initBuiltinIndexParams();
        if (readShared() == 0) {
            reCheckRes();
            setMyClusterName();
            if (readCluster(1) == 0 && reCheckClass() == 0) {
                if (shortKzInfo *copy = shortKzInfoDup(&shortInfo))
                    shortKzInfoDestroy(copy);
                extendIndexParams(allInfo.numIndx);
            }
        }
    } catch (const FatalExit &) {
        // The fatal exit of the daemon: the model is released below.
    }
    voqResetConf();

    // The library's reading of the same files, whatever the daemon made
    // of them; its records are released after every input too.
    if (sharedFileInfo *s = kz_readshared((dir + "/qmx.shared").c_str())) {
        kz_readcluster((dir + "/qmx.cluster.demo").c_str(), s->info);
        getmyclustername(s->clusterNames, s->numClusters, s->info);
    }
    kzResetConfReaders();
    return 0;
}
