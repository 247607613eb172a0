// The administrative requests in the test process: encoded requests go
// through the dispatcher with a chosen sender address; replies go from a
// service channel on loopback to a socket of the test, the log to a file
// of a scratch directory, and the clock is the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/channel.h"
#include "lib/host.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "lib/syslog.h"
#include "testutil.h"
#include "voq/conf.h"
#include "voq/control.h"
#include "voq/dispatch.h"
#include "voq/load.h"
#include "voq/voq.h"

using namespace testutil;

namespace {

// Checks who may act as an administrator, and what the lock, restart, stop, service-alive and
// debug requests do when they are accepted or refused. Each test encodes a body, passes it to the
// dispatcher through the fixture's call(), and then compares the reply bytes, the daemon's globals
// and the log text. Those globals are shared by the whole process, so SetUp points them at the
// fixture's members and TearDown detaches them again. The lock and debug tables are sequences:
// each row starts from the state the row before it left, so rows cannot be reordered or removed on
// their own.
const time_t kNow = 1700000000;
// Keeps the contract of time(): the value is returned and also stored when the pointer is not
// null. With the clock standing still, expiry times can be compared exactly, such as kNow + 60.
time_t fixedTime(time_t *out)
{
    if (out)
        *out = kNow;
    return kNow;
}

// Takes the port in host order and stores address and port in network order. It also serves to
// invent sender addresses, for which no socket has to exist.
struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Reads back the port the socket is bound to, in host order, so the result can go straight into
// loopback().
int portOf(int fd)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// The row owns a heap string, so the old one is freed and the new one duplicated; null leaves the
// key unset. The value must not point into the row's own string, because that is freed before the
// copy is made.
void setValue(keyTableRow *row, const char *value)
{
    free(row->value);
    row->value = value ? strdup(value) : nullptr;
}

// Takes the place of process exit: the exception unwinds to the test, which can then go on and
// read the log.
[[noreturn]] void throwOnExit(const char *caller)
{
    throw std::runtime_error(caller);
}

// The local host (127.0.0.1) and hostb (127.0.0.12) of one cluster,
// administrators alice (1500) and carol (1502), a service channel, a peer
// socket for the replies and a log file.
class Control : public ::testing::Test {
protected:
    TempDir dir;
    UdpPeer peer;
    struct sockaddr_in peerAddr = {};
    hostNode host = {};
    hostNode other = {};
    // host.status points here, so the tests see the local host's status word as status[0].
    int status[3] = {0, 0, 0};
    // Parallel to adminNames: the same index is the same administrator, and nClusAdmins must equal
    // the length of both.
    int adminIds[2] = {1500, 1502};
    char alice[6] = "alice", carol[6] = "carol";
    char *adminNames[2] = {alice, carol};
    char hostName[6] = "hosta", otherName[6] = "hostb";
    // Already in network order, so a test can assign it directly to sin_addr.s_addr.
    in_addr_t otherAddr = htonl(0x7f00000c);
    clusterNode cluster = {};

    void SetUp() override
    {
        // Comes first, so that the reset cannot undo the settings made below.
        voqResetState();
        kzSys.time = fixedTime;
        ASSERT_EQ(chanInit_(), 0);
        voqSock = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
        ASSERT_GE(voqSock, 0);
        peerAddr = loopback(portOf(peer.fd));
        voq_port = 36000;
        host.hostName = hostName;
        host.status = status;
        other.hostName = otherName;
        other.addrs = &otherAddr;
        other.numAddrs = 1;
        host.next = &other;
        cluster.hostList = &host;
        myClusterPtr = &cluster;
        myHostPtr = &host;
        nClusAdmins = 2;
        clusAdminIds = adminIds;
        clusAdminNames = adminNames;
        // Needs myHostPtr, since unlocking also clears the lock bit in the host's status word.
        unlockLocalHost();
        mustSendLoad = 0;
        setValue(&voqParams[VP_QMX_LOGDIR], dir.path.c_str());
        setValue(&voqParams[VP_QMX_LOG_MASK], "LOG_DEBUG3");
        kz_openlog("voq", dir.path.c_str(), 0, "LOG_DEBUG3");
        // Taken once, after the log is opened. log() keeps reading this file even when a debug
        // request moves the log elsewhere, which is why the debug tests ask kzLogFile() again.
        logPath = kzLogFile();
    }

    void TearDown() override
    {
        chanClose_(voqSock);
        // The administrator lists are the fixture's arrays, not the reset's
        // to free.
        nClusAdmins = 0;
        clusAdminIds = nullptr;
        clusAdminNames = nullptr;
        kz_closelog();
        // Turns the log away from this test's scratch directory; the next SetUp opens its own.
        kz_openlog("voq", nullptr, 1, "LOG_ERR");
        voqResetState();
    }

    std::string logPath;

    // Sends request 'code' with 'body' and a header of 'version' through
    // the dispatcher from 'from'; the reply the peer got, or "" when none
    // came.
    std::string call(int code, const std::string &body, struct sockaddr_in from, int version = 7)
    {
        kzLogResetRepeat();
        // The 77 is the same number that reply() puts into the expected header, so a handler has
        // to echo it for the comparison to hold.
        std::string bytes = header((int16_t)code, 77, (uint8_t)version) + body;
        std::vector<char> buf(bytes.begin(), bytes.end());
        handleDatagram(buf.data(), (int)buf.size(), &from);
        // Waits only when the request claimed the peer's port. For a sender such as loopback(700)
        // the reply goes elsewhere, so the peer is polled without waiting and the result is
        // normally empty.
        auto reply = peer.recv(from.sin_port == peerAddr.sin_port ? 2000 : 0);
        return reply ? *reply : "";
    }

    // The expected reply is a bare header. As whole strings are compared, any body after it would
    // fail the test too.
    std::string reply(int code) const { return header((int16_t)code, 77); }
    std::string log() const { return readFile(logPath); }
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
};

std::string lockBody(int on, uint32_t seconds, int uid)
{
    return be32(on) + be32(seconds) + be32(uid);
}

// A version-7 authentication block with an int as its kind data.
std::string authBlock(int uid, const std::string &name, int options)
{
    // The uid is written twice before the name, and the options come last.
    return be32(uid) + be32(uid) + xdrString(name) + be32(0) + be32(8) + be32(0) + be32(options);
}

}  // namespace

// Uid 0 counts as an administrator although it is not in adminIds.
TEST_F(Control, Administrators)
{
    EXPECT_EQ(isClusterAdminUid(0), 1);
    EXPECT_EQ(isClusterAdminUid(1500), 1);
    EXPECT_EQ(isClusterAdminUid(1502), 1);
    EXPECT_EQ(isClusterAdminUid(1501), 0);

    // With AUTH_OPT_UNIX or -1 only the uid counts: 1501 is refused even as alice. With options 0
    // a listed name is enough, as for carol with uid 9999, and so is a listed uid.
    // QMX_CROSS_UNIX_NT set to "No" refuses such a block even for uid 0.
    struct Case {
        const char *name;
        int uid;
        const char *user;
        int options;
        const char *cross;   // QMX_CROSS_UNIX_NT, null when unset
        int expected;
    } cases[] = {
        {"unix block: uid decides", 1501, "alice", AUTH_OPT_UNIX, nullptr, 0},
        {"unix block of an admin", 1500, "bob", AUTH_OPT_UNIX, nullptr, 1},
        {"old sender without options", 1502, "bob", -1, nullptr, 1},
        {"old sender, name alone", 1501, "alice", -1, nullptr, 0},
        {"non-unix by name", 9999, "carol", 0, nullptr, 1},
        {"non-unix, uid still counts", 1500, "bob", 0, "yes", 1},
        {"non-unix stranger", 9999, "bob", 0, nullptr, 0},
        {"non-unix refused", 0, "alice", 0, "No", 0},
    };
    for (const auto &c : cases) {
        // Set for each row, null included, so that one row's setting does not carry over to the
        // next.
        setValue(&voqParams[VP_QMX_CROSS_UNIX_NT], c.cross);
        qmxAuth auth = {};
        auth.uid = c.uid;
        snprintf(auth.userName, sizeof auth.userName, "%s", c.user);
        auth.options = c.options;
        EXPECT_EQ(isAuthorizedAdmin(&auth), c.expected) << c.name;
    }
}

TEST_F(Control, LockAndUnlock)
{
    voq_debug = 1;   // replies come to the peer's unprivileged port
    // The second lock asks for 10 seconds but the expiry stays kNow + 60, so a refused request
    // must not touch the running lock. Carol can release a lock alice took. A lock of zero seconds
    // still turns the lock on, with the expiry equal to kNow.
    struct Case {
        const char *name;
        std::string body;
        int code;
        int locked;
        time_t expiry;
    } cases[] = {
        {"lock", lockBody(1, 60, 1500), REPLY_OK, 1, kNow + 60},
        {"lock again", lockBody(1, 10, 0), REPLY_ALREADY_LOCKED, 1, kNow + 60},
        {"other admin unlocks", lockBody(0, 0, 1502), REPLY_OK, 0, 0},
        {"unlock again", lockBody(0, 0, 0), REPLY_NOT_LOCKED, 0, 0},
        {"not an admin", lockBody(1, 60, 1501), REPLY_DENIED, 0, 0},
        {"truncated", be32(1) + be32(60), REPLY_BAD_ARGUMENT, 0, 0},
        {"zero seconds", lockBody(1, 0, 0), REPLY_OK, 1, kNow},
    };
    for (const auto &c : cases) {
        mustSendLoad = 0;
        // Saved before the call, because the row's expected lock state alone does not tell whether
        // this request changed anything.
        int wasLocked = voqLock.on;
        EXPECT_EQ(call(OP_LOCK, c.body, peerAddr), reply(c.code)) << c.name;
        EXPECT_EQ(voqLock.on, c.locked) << c.name;
        EXPECT_EQ(voqLock.time, c.expiry) << c.name;
        // The lock is kept in two places, voqLock and the host's status word, which have to agree
        // after each request.
        EXPECT_EQ((status[0] & HOST_STAT_LOCKU) != 0, c.locked == 1) << c.name;
        // Only a change is reported to the master.
        EXPECT_EQ(mustSendLoad, wasLocked != c.locked ? 1 : 0) << c.name;
    }
    EXPECT_TRUE(logged("lockReq: lock/unlock request from uid 1501 rejected")) << log();
    EXPECT_TRUE(logged("lockReq: received request from 127.0.0.1:")) << log();
}

// Depends on voq_debug being off after SetUp's reset; with it on, the first request would get past
// the port check.
TEST_F(Control, LockNeedsAPrivilegedPortWithoutDebugLevel)
{
    // From an unprivileged port the body is not even read.
    EXPECT_EQ(call(OP_LOCK, "", peerAddr), reply(REPLY_DENIED));
    EXPECT_EQ(voqLock.on, 0);
    // From a privileged port (the reply goes there, not to the peer).
    call(OP_LOCK, lockBody(1, 5, 0), loopback(700));
    EXPECT_EQ(voqLock.on, 1);
    EXPECT_EQ(voqLock.time, kNow + 5);
    // Called directly, without a request: it must clear the flag, the expiry and the status bit
    // together.
    unlockLocalHost();
    EXPECT_EQ(voqLock.on, 0);
    EXPECT_EQ(voqLock.time, 0);
    EXPECT_EQ(status[0] & HOST_STAT_LOCKU, 0);
}

// A truncated block gives REPLY_BAD_ARGUMENT even with debug off, so here the body is decoded
// before the port is judged, the reverse of OP_LOCK.
TEST_F(Control, RestartAndStopRefusals)
{
    // Only refusals here: an accepted request restarts or ends the process.
    struct Case {
        const char *name;
        std::string body;
        // Selects the body's format: version 7 carries an authentication block, version 6 just a
        // uid.
        int version;
        // A row with debug on must have an undecodable body. A valid administrator would pass the
        // port check there, and the request would be carried out on the test process.
        int debug;
        int code;
    } cases[] = {
        {"admin from an unprivileged port", authBlock(1500, "alice", AUTH_OPT_UNIX), 7, 0, REPLY_DENIED},
        {"root from an unprivileged port", authBlock(0, "root", AUTH_OPT_UNIX), 7, 0, REPLY_DENIED},
        {"truncated block", be32(0) + be32(0), 7, 0, REPLY_BAD_ARGUMENT},
        {"truncated block, debug level", be32(0) + be32(0), 7, 1, REPLY_BAD_ARGUMENT},
        {"version 6 bare uid", be32(0), 6, 0, REPLY_DENIED},
        {"version 6 without uid", "", 6, 1, REPLY_BAD_ARGUMENT},
    };
    for (const auto &c : cases) {
        voq_debug = c.debug;
        EXPECT_EQ(call(OP_RECONFIG, c.body, peerAddr, c.version), reply(c.code)) << "50 " << c.name;
        EXPECT_EQ(call(OP_SHUTDOWN, c.body, peerAddr, c.version), reply(c.code)) << "53 " << c.name;
    }
}

TEST_F(Control, ServiceAliveReports)
{
    struct Case {
        const char *name;
        hostNode *from;
        int port;
        int debug;
        int service;
        int statusAfter;        // of REXDOWN | BATCHDOWN
        int inactivityAfter;
        time_t batchTimeAfter;
        const char *message;    // logged, or null
    } cases[] = {
        {"other host", &other, 700, 0, SERV_EXEC_SERVER, HOST_STAT_REXDOWN | HOST_STAT_BATCHDOWN, 5, 0,
         "servAvailReq(): Request from non-local host: <hostb>"},
        {"unprivileged port", &host, 2000, 0, SERV_EXEC_SERVER, HOST_STAT_REXDOWN | HOST_STAT_BATCHDOWN, 5, 0,
         "servAvailReq(): Request from non-privileged port: <2000>"},
        {"execution server", &host, 700, 0, SERV_EXEC_SERVER, HOST_STAT_BATCHDOWN, 0, 0, nullptr},
        {"batch daemon", &host, 700, 0, SERV_BATCH_DAEMON, HOST_STAT_REXDOWN, 5, kNow, nullptr},
        {"debug level, any port", &host, 2000, 1, SERV_BATCH_DAEMON, HOST_STAT_REXDOWN, 5, kNow, nullptr},
        {"unknown service", &host, 700, 0, 7, HOST_STAT_REXDOWN | HOST_STAT_BATCHDOWN, 5, 0,
         "servAvailReq(): Invalid service  7"},
    };
    for (const auto &c : cases) {
        // Both down bits are set again for each row, so a cleared one is this row's work.
        // HOST_STAT_BUSY is unrelated and has to survive.
        status[0] = HOST_STAT_REXDOWN | HOST_STAT_BATCHDOWN | HOST_STAT_BUSY;
        // Nonzero, so that the reset to 0 by an execution server's report shows; a batch daemon's
        // report leaves it at 5 and sets lastNqdActiveTime instead.
        dokInactivityCount = 5;
        lastNqdActiveTime = 0;
        voq_debug = c.debug;
        struct sockaddr_in from = loopback(c.port);
        // The source address is what makes a request local or foreign; loopback() alone gives the
        // local host's.
        if (c.from == &other)
            from.sin_addr.s_addr = otherAddr;
        call(OP_SERV_AVAIL, be32(c.service), from);
        EXPECT_EQ(status[0], c.statusAfter | HOST_STAT_BUSY) << c.name;
        EXPECT_EQ(dokInactivityCount, c.inactivityAfter) << c.name;
        EXPECT_EQ(lastNqdActiveTime, c.batchTimeAfter) << c.name;
        // The log grows over all rows, so this proves something only because each expected message
        // occurs in a single row.
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.name << "\n" << log();
        }
    }
}

namespace {

// Of the two strings at the end, the first is left empty and the second is the log file name.
std::string debugBody(int opCode, int level, int logClass, int options, const std::string &file)
{
    return be32(opCode) + be32(level) + be32(logClass) + be32(options) + xdrString("") + xdrString(file);
}

}  // namespace

TEST_F(Control, DebugRequestChangesTheLog)
{
    // Hides the fixture's host node inside this test; here it is the suffix of the log file's
    // name.
    std::string host = kz_getmyhostname() ? kz_getmyhostname() : "unknown";
    struct Case {
        const char *name;
        std::string body;
        int code;
        // With DEBUG_OP_LOG, level 1 gives LOG_DEBUG1 and 2 gives LOG_DEBUG2, while 7 leaves the
        // mask alone. Operation 3 sets the timing level instead, where -1 keeps the old one.
        const char *mask;       // QMX_LOG_MASK afterwards
        // An empty name keeps the current file. A refused name must leave everything as it was:
        // the "dot" row asks for timing 0, yet the timing stays 2, so the name is checked before
        // any setting is applied.
        std::string logFile;    // the log file afterwards
        int logClass;
        int timing;
    } cases[] = {
        {"unprivileged port", "", REPLY_DENIED, "LOG_DEBUG3", "voq", 0, 0},
        {"mask and name", debugBody(DEBUG_OP_LOG, 1, 0, 0, "voqdbg"), REPLY_OK, "LOG_DEBUG1", "voqdbg", 0, 0},
        {"class, name kept", debugBody(DEBUG_OP_LOG, 2, LC_COMM, 0, ""), REPLY_OK, "LOG_DEBUG2", "voqdbg", LC_COMM,
         0},
        {"other level: mask kept", debugBody(DEBUG_OP_LOG, 7, 0, 0, ""), REPLY_OK, "LOG_DEBUG2", "voqdbg",
         LC_COMM, 0},
        {"timing level", debugBody(3, 2, 0, 0, ""), REPLY_OK, "LOG_DEBUG2", "voqdbg", LC_COMM, 2},
        {"timing and name", debugBody(3, -1, 0, 0, "vq2"), REPLY_OK, "LOG_DEBUG2", "vq2", LC_COMM, 2},
        {"path", debugBody(DEBUG_OP_LOG, 0, 0, 0, "../x"), REPLY_BAD_ARGUMENT, "LOG_DEBUG2", "vq2", LC_COMM, 2},
        {"directory", debugBody(DEBUG_OP_LOG, 0, 0, 0, "a/b"), REPLY_BAD_ARGUMENT, "LOG_DEBUG2", "vq2", LC_COMM,
         2},
        {"dot", debugBody(3, 0, 0, 0, "."), REPLY_BAD_ARGUMENT, "LOG_DEBUG2", "vq2", LC_COMM, 2},
        {"dot dot", debugBody(3, 0, 0, 0, ".."), REPLY_BAD_ARGUMENT, "LOG_DEBUG2", "vq2", LC_COMM, 2},
        {"blank", debugBody(3, 0, 0, 0, "a b"), REPLY_BAD_ARGUMENT, "LOG_DEBUG2", "vq2", LC_COMM, 2},
        {"too long to keep", debugBody(3, 0, 0, 0, "voqdebuglog"), REPLY_BAD_ARGUMENT, "LOG_DEBUG2", "vq2",
         LC_COMM, 2},
        {"truncated", be32(DEBUG_OP_LOG) + be32(1), REPLY_BAD_ARGUMENT, "LOG_DEBUG2", "vq2", LC_COMM, 2},
    };
    for (const auto &c : cases) {
        // The first case comes from the peer's unprivileged port; the
        // others in debug mode, where any port passes.
        EXPECT_EQ(call(OP_DEBUG, c.body, peerAddr), reply(c.code)) << c.name;
        voq_debug = 1;
        EXPECT_STREQ(voqParams[VP_QMX_LOG_MASK].value, c.mask) << c.name;
        EXPECT_EQ(std::string(kzLogFile()), dir.path + "/" + c.logFile + ".log." + host) << c.name;
        EXPECT_EQ(logclass, c.logClass) << c.name;
        EXPECT_EQ(timinglevel, c.timing) << c.name;
    }
    // Nothing was created outside the log directory.
    EXPECT_FALSE(fileExists(dir.path + "/../x.log." + host));
    // The reopened log takes the new mask: LOG_DEBUG2 lines pass, LOG_DEBUG3 not.
    kz_syslog(LOG_DEBUG2, "marker two");
    // Sent after the last row, when the mask is still LOG_DEBUG2 from the third one, since the
    // later rows kept it or were refused.
    kz_syslog(LOG_DEBUG3, "marker three");
    std::string text = readFile(kzLogFile());
    EXPECT_NE(text.find("marker two"), std::string::npos) << text;
    EXPECT_EQ(text.find("marker three"), std::string::npos) << text;
}

TEST_F(Control, DebugRequestRereadsOnlyTheDaemonsKeys)
{
    TempDir envDir, newLogDir;
    TempDir sudoers;
    writeFile(sudoers.file("qmx.sudoers"), "");
    kzSetSudoersPath(sudoers.file("qmx.sudoers").c_str());
    kzResetEnv();
    writeFile(envDir.file("qmx.conf"), "QMX_CONFDIR=/conf\nQMX_SERVERDIR=/first\nQMX_LOGDIR=" + dir.path + "\n");
    // On the heap, because the test frees it at the end.
    env_dir = strdup(envDir.path.c_str());
    for (keyTableRow *row = voqParams; row->name; row++)
        setValue(row, nullptr);
    // This first read gives both tables /first, the value genParams_ must still hold after the
    // reopen.
    ASSERT_EQ(initenv_(voqParams, env_dir), 0);
    ASSERT_STREQ(genParams_[GP_QMX_SERVERDIR].value, "/first");

    writeFile(envDir.file("qmx.conf"), "QMX_CONFDIR=/conf\nQMX_SERVERDIR=/second\nQMX_LOGDIR=" + newLogDir.path +
                                           "\nQMX_LOG_MASK=LOG_DEBUG\nQMX_DEBUG_VOQ=\"LC_COMM LC_TRACE\"\n");
    voq_debug = 1;
    voqExitHook = throwOnExit;
    // With DEBUG_OPT_REOPEN the settings come from the file and the request's own name is not
    // used: the log ends up as voq.log in the new directory.
    EXPECT_EQ(call(OP_DEBUG, debugBody(3, 1, 0, DEBUG_OPT_REOPEN, "ignored"), peerAddr), reply(REPLY_OK));
    // The two tables now differ on purpose: the reopen refreshes voqParams and leaves genParams_
    // untouched.
    EXPECT_STREQ(voqParams[VP_QMX_SERVERDIR].value, "/second");
    EXPECT_STREQ(genParams_[GP_QMX_SERVERDIR].value, "/first");
    // The class names in the quoted, blank-separated list are combined into one bit mask.
    EXPECT_EQ(logclass, LC_COMM | LC_TRACE);
    std::string host = kz_getmyhostname() ? kz_getmyhostname() : "unknown";
    EXPECT_EQ(std::string(kzLogFile()), newLogDir.path + "/voq.log." + host);
    EXPECT_NE(readFile(kzLogFile()).find("doReopen: logclass=c"), std::string::npos) << readFile(kzLogFile());

    // Without qmx.conf the daemon cannot go on; its last words go to
    // QMX_LOGDIR of the environment.
    std::remove(envDir.file("qmx.conf").c_str());
    ScopedEnv logDirEnv("QMX_LOGDIR", newLogDir.path.c_str());
    // Called directly rather than through the dispatcher; the exit hook set above turns the fatal
    // end into an exception.
    EXPECT_THROW(doReopen(), std::runtime_error);
    EXPECT_NE(readFile(kzLogFile()).find("doReopen(): initenv_(" + envDir.path + ") failed"), std::string::npos)
        << readFile(kzLogFile());

    free(env_dir);
    env_dir = nullptr;
    kzResetEnv();
    kzSetSudoersPath(nullptr);
}
