// Sockets, fixed-length transfers, the connect time-out and signal masks.
#include "lib/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel.h"
#include "lib/err.h"
#include "lib/host.h"
#include "lib/osal.h"
#include "lib/rdwr.h"
#include "lib/syslog.h"
#include "lib/usleep.h"
#include "testutil.h"

using testutil::failWith;
using testutil::isOpen;
using testutil::loopback;
using testutil::runIsolated;

namespace {

// Gives the local port in host byte order, or -1 when the descriptor has no readable address.
// Callers compare it straight with KZ_RESV_PORT_LOW and KZ_RESV_PORT_HIGH, and convert it with
// htons() before it goes into a sockaddr_in.
int boundPort(int fd)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, (struct sockaddr *) &addr, &len) < 0)
        return -1;
    return ntohs(addr.sin_port);
}

// A listening socket on 127.0.0.1 at a port of the system's choice.
int listener(int backlog, u_short *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 asks the kernel for a free port, so the number is known only after bind() and is read
    // back through boundPort(). The caller gets it in network byte order, the form that loopback()
    // and TcpConnect_() take.
    struct sockaddr_in addr = loopback(0);
    bind(fd, (struct sockaddr *) &addr, sizeof addr);
    listen(fd, backlog);
    *port = htons((u_short) boundPort(fd));
    return fd;
}

// A port on 127.0.0.1 with nobody listening.
u_short closedPort()
{
    u_short port;
    // The kernel picks a port that is free right now, and closing the listener frees it again. A
    // connect to it is then refused, as long as nobody else binds the same number in between.
    int fd = listener(1, &port);
    close(fd);
    return port;
}

// Models the order in which CreateSock_ hands out reserved ports: one down each time, and from
// KZ_RESV_PORT_LOW back up to KZ_RESV_PORT_HIGH. Ports are in host byte order.
int nextResvPort(int port)
{
    return port - 1 < KZ_RESV_PORT_LOW ? KZ_RESV_PORT_HIGH : port - 1;
}

}  // namespace

// Runs in a forked child because it closes descriptors 0 to 2, which the test runner itself needs.
// The exit status names the check that failed.
TEST(Socket, DescriptorsStayClearOfStandardStreams)
{
    pid_t pid = fork();
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        // The kernel hands out the lowest free descriptor, which would be 0 here. Socket_ has to
        // return one of at least 3 and also leave 0, 1 and 2 closed, so a duplicate made on the
        // way must not stay behind.
        int sock = Socket_(AF_INET, SOCK_DGRAM, 0);
        if (sock < 3)
            _exit(1);
        if (isOpen(0) || isOpen(1) || isOpen(2))
            _exit(2);
        int nullFd = open("/dev/null", O_RDONLY);   // takes descriptor 0
        // The descriptor is moved, not copied: the result is 3 or more and the original 0 is
        // closed by the call, so the caller must go on with the returned number only.
        int moved = get_nonstd_desc_(nullFd);
        if (nullFd != 0 || moved < 3 || isOpen(0))
            _exit(3);
        // _exit() skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A failed descriptor passes through unchanged, so the result of an open or socket call can be
    // handed in without a check in between.
    EXPECT_EQ(get_nonstd_desc_(-1), -1);
}

// The body runs isolated so that reserved ports held by other programs cannot disturb the expected
// order. Its return value tells which step failed, and -1 is left for the case where no isolation
// could be had, which skips the test.
TEST(CreateSock, ReservedPortsCountDownAndSkipTakenOnes)
{
    int rc = runIsolated([] {
        int s1 = CreateSock_(SOCK_STREAM);
        int p1 = boundPort(s1);
        if (p1 < KZ_RESV_PORT_LOW || p1 > KZ_RESV_PORT_HIGH)
            return 1;
        // The flag has to be on the socket as handed out, or a program started later would inherit
        // the reserved port.
        if (!(fcntl(s1, F_GETFD) & FD_CLOEXEC))
            return 2;
        int s2 = CreateSock_(SOCK_STREAM);
        if (boundPort(s2) != nextResvPort(p1))
            return 3;
        // Someone else holds the next port: it is passed over.
        int taken = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        // If s1 has port P and no wrap occurs, s2 has P-1 and this bind takes P-2, so s3 must come
        // out at P-3. The zeroed address is INADDR_ANY, which holds the port on all local
        // addresses.
        addr.sin_port = htons((u_short) nextResvPort(boundPort(s2)));
        if (bind(taken, (struct sockaddr *) &addr, sizeof addr) < 0)
            return 4;
        int s3 = CreateSock_(SOCK_STREAM);
        if (boundPort(s3) != nextResvPort(nextResvPort(boundPort(s2))))
            return 5;
        return 0;
    });
    if (rc == -1)
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(rc, 0);
}

TEST(CreateSock, AllReservedPortsTakenFailsAndLogs)
{
    testutil::TempDir dir;
    std::string logDir = dir.path;
    // The datagram holders fill the whole range, so a search for a datagram port has to try each
    // number and give up. TCP and UDP ports are separate spaces, which is why the holders and the
    // CreateSock_ calls use the same socket type.
    int rc = runIsolated([&logDir] {
        std::vector<int> holders;
        for (int port = KZ_RESV_PORT_LOW; port <= KZ_RESV_PORT_HIGH; port++) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in addr;
            memset(&addr, 0, sizeof addr);
            addr.sin_family = AF_INET;
            addr.sin_port = htons((u_short) port);
            if (bind(fd, (struct sockaddr *) &addr, sizeof addr) < 0)
                return 1;
            // Holders are stored in port order, so holders[i] owns KZ_RESV_PORT_LOW + i. The check
            // on the freed port at the end depends on this.
            holders.push_back(fd);
        }
        kz_openlog("socktest", logDir.c_str(), 0, "LOG_DEBUG");
        logclass = LC_COMM;
        kzerrno = 0;
        // Counts open descriptors on both sides of the failing call, to show that the socket it
        // tried with was closed again. The count comes after kz_openlog, so a descriptor opened
        // for the log there appears in both numbers.
        int before = 0;
        for (int fd = 0; fd < 4096; fd++)
            before += isOpen(fd);
        if (CreateSock_(SOCK_DGRAM) != -1 || kzerrno != KZE_SOCKET)
            return 2;
        int after = 0;
        for (int fd = 0; fd < 4096; fd++)
            after += isOpen(fd);
        if (after != before)
            return 3;
        const char *file = kzLogFile();
        if (!file || testutil::readFile(file).find("CreateSock_: went through all") ==
                         std::string::npos)
            return 4;
        // A port set free is found on the next round.
        close(holders[100]);
        // Exactly one port in the range is free now, the one of holders[100], so the search must
        // end at KZ_RESV_PORT_LOW + 100 wherever it starts.
        int sock = CreateSock_(SOCK_DGRAM);
        if (boundPort(sock) != KZ_RESV_PORT_LOW + 100)
            return 5;
        return 0;
    });
    if (rc == -1)
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(rc, 0);
}

// The user change applies to the whole process, so it is made in a child. Status 9 means the
// change was not permitted and turns into a skip instead of a failure.
TEST(CreateSock, OrdinaryUserGetsAnyPort)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (seteuid(65534) < 0)
            _exit(9);
        int sock = CreateSock_(SOCK_STREAM);
        int port = boundPort(sock);
        // Without privilege the reserved ports cannot be bound, yet the caller must still get a
        // bound socket. Its port therefore has to lie above KZ_RESV_PORT_HIGH; boundPort() giving
        // -1 would fail the same comparison.
        _exit(sock >= 3 && port > KZ_RESV_PORT_HIGH ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 9)
        GTEST_SKIP() << "cannot change user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TcpCreate, BindListenAndPortConflict)
{
    u_short port;
    // Opened and closed just to learn a port number that is free. TcpCreate_ takes its port in
    // host byte order, hence the ntohs() on the value from listener().
    int other = listener(1, &port);
    close(other);
    int sock = TcpCreate_(1, ntohs(port));
    ASSERT_GE(sock, 3);
    int second = TcpCreate_(1, ntohs(port));
    // The negative result tells the steps apart: -2 stands for a failed bind and -3 for a failed
    // listen, as the fault table further down also expects.
    EXPECT_EQ(second, -2);
    EXPECT_EQ(kzerrno, KZE_SOCKET);
    struct sockaddr_in addr = loopback(port);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The connect succeeds without an accept, because the kernel completes the handshake for a
    // listening socket. It thus proves that TcpCreate_ did listen and not just bind.
    EXPECT_EQ(connect(client, (struct sockaddr *) &addr, sizeof addr), 0);
    close(client);
    close(sock);
    int unbound = TcpCreate_(0, 0);
    EXPECT_GE(unbound, 3);
    close(unbound);
}

namespace {

// Answers like gethostbyname(): the result lives in static storage that the next call overwrites,
// and failure is a null pointer with h_errno set. Only "peerhost" is known, so lookups never
// depend on the machine's own configuration.
struct hostent *fakeByName(const char *name)
{
    static struct in_addr addr;
    static char *addrList[2];
    static char *aliases[1];
    static char officialName[64];
    static struct hostent ent;
    if (strcmp(name, "peerhost") != 0) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    addr.s_addr = htonl(INADDR_LOOPBACK);
    addrList[0] = (char *) &addr;
    addrList[1] = nullptr;
    aliases[0] = nullptr;
    strcpy(officialName, "peerhost");
    ent.h_name = officialName;
    ent.h_aliases = aliases;
    ent.h_addrtype = AF_INET;
    ent.h_length = sizeof addr;
    ent.h_addr_list = addrList;
    return &ent;
}

// Reverse lookups always fail, so an address can never be turned into a name while the fake is in
// place.
struct hostent *fakeByAddr(const void *, socklen_t, int)
{
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

// Swaps the name lookups for the life of one test. The member envdir is built before the
// constructor body and destroyed after the destructor body, so both resets run while QMX_ENVDIR
// points at a missing directory.
struct FakeResolver {
    testutil::ScopedEnv envdir{"QMX_ENVDIR", "/nonexistent"};
    FakeResolver()
    {
        // The reset comes first, so that it cannot undo the two hooks set right after it.
        kzResetLibState();
        kzResolver.byName = fakeByName;
        kzResolver.byAddr = fakeByAddr;
    }
    ~FakeResolver() { kzResetLibState(); }
};

}  // namespace

TEST(TcpConnect, ConnectsRefusesAndChecksTheOutcome)
{
    FakeResolver resolver;
    u_short port;
    // The backlog lets the kernel complete the connection before anyone accepts, so a single
    // thread can connect first and call accept() afterwards.
    int lsock = listener(5, &port);
    struct timeval wait = {5, 0};
    int sock = TcpConnect_("peerhost", port, &wait);
    ASSERT_GE(sock, 3);
    // The socket is handed out still in non-blocking mode. A caller that wants blocking transfers
    // has to switch it back itself.
    EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
    int accepted = accept(lsock, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(sock);
    close(lsock);

    // A connect that completes with an error is not handed out as a socket.
    errno = 0;
    // A non-blocking connect can report its refusal late, through SO_ERROR once the socket is
    // writable. Readiness alone must therefore not count as success, and errno has to carry the
    // real cause.
    EXPECT_EQ(TcpConnect_("peerhost", closedPort(), &wait), -1);
    EXPECT_EQ(kzerrno, KZE_CONNECT);
    EXPECT_EQ(errno, ECONNREFUSED);

    // The name is rejected by the lookup, so the failure is KZE_BAD_HOST and not KZE_CONNECT
    // although the port is one that was in use above.
    EXPECT_EQ(TcpConnect_("nosuchhost", port, &wait), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_HOST);
}

TEST(SvrSock, CreateAcceptDescribeDestroy)
{
    // Port 0 lets the system choose, so svr->port has to be read back after the bind. It is kept
    // in network byte order, equal to sin_port: loopback() takes it as it is, while the printed
    // form needs ntohs().
    svrsock *svr = svrsockCreate_(0, 0, nullptr, 77);
    ASSERT_NE(svr, nullptr);
    EXPECT_NE(svr->port, 0);
    EXPECT_EQ(svr->port, svr->localAddr->sin_port);
    // Option 0 is replaced by SVRSOCK_DEFAULT_OPTION. A non-zero option, such as the 3 used at the
    // end of this test, is kept as given.
    EXPECT_EQ(svr->svrOption, SVRSOCK_DEFAULT_OPTION);
    EXPECT_EQ(svr->svrData, 77);

    struct sockaddr_in addr = loopback((u_short) svr->port);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, (struct sockaddr *) &addr, sizeof addr), 0);
    int accepted = svrsockAccept_(svr, 0);
    EXPECT_GE(accepted, 3);
    close(accepted);
    close(client);

    char *text = svrsockToString_(svr);
    if (text) {
        std::string expect = ":" + std::to_string(ntohs((u_short) svr->port));
        EXPECT_NE(std::string(text).find(expect), std::string::npos) << text;
        // The text belongs to the caller and is released with free().
        free(text);
    }
    svrsockDestroy_(svr);

    // Null handles are answered with a plain failure value and KZE_BAD_ARGUMENT, not with a crash.
    EXPECT_EQ(svrsockAccept_(nullptr, 0), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    EXPECT_EQ(svrsockToString_(nullptr), nullptr);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);

    svrsock *withOption = svrsockCreate_(0, 3, nullptr, 0);
    ASSERT_NE(withOption, nullptr);
    EXPECT_EQ(withOption->svrOption, 3);
    svrsockDestroy_(withOption);
}

// The two calls are not symmetrical. io_nonblock_ sets the status flags to O_NONBLOCK alone, so
// O_APPEND is lost, while io_block_ clears just the one bit and keeps the rest.
TEST(BlockingFlags, NonblockReplacesFlagsBlockKeepsThem)
{
    int fd = open("/dev/null", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(io_nonblock_(fd), 0);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_FALSE(flags & O_APPEND);
    // Both flags are set by hand, since io_nonblock_ has just dropped O_APPEND and the next check
    // needs something to preserve.
    fcntl(fd, F_SETFL, O_NONBLOCK | O_APPEND);
    EXPECT_EQ(io_block_(fd), 0);
    flags = fcntl(fd, F_GETFL);
    EXPECT_FALSE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND);
    close(fd);
    EXPECT_EQ(io_nonblock_(fd), -1);
    // The setter returns the previous value: 0 on the first call, then the 5 just stored. The
    // second call also puts 0 back for later tests.
    EXPECT_EQ(setQMXChanSockOpt_(5), 0);
    EXPECT_EQ(setQMXChanSockOpt_(0), 5);
}

// Fixed-length transfers over a connected pair of stream sockets.
class Transfer : public ::testing::Test {
protected:
    // An entry of -1 marks an end that is not open, so TearDown does not close a number that may
    // since belong to something else.
    int ends[2] = {-1, -1};
    void SetUp() override
    {
        // A write to a closed peer would otherwise end the whole test program through SIGPIPE
        // instead of returning EPIPE.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    }
    void TearDown() override
    {
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
        // Takes out any fake clock or socket call a test has put in, also when an ASSERT left the
        // test early.
        kzResetSeams();
    }
    void closePeer()
    {
        close(ends[1]);
        ends[1] = -1;
    }
};

TEST_F(Transfer, ReadFixGetsEveryByteOrReportsEndOfFile)
{
    // A message arriving one byte at a time is read whole.
    std::string sent(1000, 'x');
    // The repeating alphabet makes lost or misplaced bytes visible, which a run of one letter
    // would hide: index 27, for example, must hold 'b'.
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = (char) ('a' + i % 26);
    // The writer needs its own thread because b_read_fix does not return until all 1000 bytes are
    // in. It is joined before the comparison, as it refers to locals of this test.
    std::thread writer([&] {
        for (char c : sent)
            ASSERT_EQ(write(ends[1], &c, 1), 1);
    });
    std::string got(sent.size(), '\0');
    EXPECT_EQ(b_read_fix(ends[0], got.data(), (int) got.size()), 1000);
    writer.join();
    EXPECT_EQ(got, sent);

    // Ten bytes, then the peer goes: sixteen cannot be had.
    char buf[16];
    ASSERT_EQ(write(ends[1], "0123456789", 10), 10);
    closePeer();
    errno = 0;
    EXPECT_EQ(b_read_fix(ends[0], buf, 16), -1);
    // A read at end of file returns 0 and sets no errno, so b_read_fix has to supply ECONNRESET
    // itself. The ten bytes already taken are not reported; a short transfer is simply a failure.
    EXPECT_EQ(errno, ECONNRESET);
    // A length of 0 is complete at once, even though the peer is gone.
    EXPECT_EQ(b_read_fix(ends[0], buf, 0), 0);
}

TEST_F(Transfer, WriteFixToClosedPeerFailsWithoutSignal)
{
    signal(SIGPIPE, SIG_DFL);   // a raised SIGPIPE would end the test
    char buf[64] = {0};
    EXPECT_EQ(b_write_fix(ends[0], buf, sizeof buf), (int) sizeof buf);
    closePeer();
    errno = 0;
    EXPECT_EQ(b_write_fix(ends[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, SIG_IGN);

    // A pipe is written with write().
    int pfd[2];
    // send() on a pipe fails with ENOTSOCK, so b_write_fix must serve descriptors that are not
    // sockets by another call.
    ASSERT_EQ(pipe(pfd), 0);
    EXPECT_EQ(b_write_fix(pfd[1], buf, 10), 10);
    EXPECT_EQ(b_read_fix(pfd[0], buf, 10), 10);
    close(pfd[0]);
    close(pfd[1]);
}

// A fake clock for the non-blocking transfers: every sleep advances it and
// may let the peer act.
namespace {
// State shared by the fake clock functions below. useFakeClock() sets all three afresh, and tests
// may then change the count and the hook between steps.
struct timeval fakeNow;
int fakeSleeps;
std::function<void()> onSleep;

int fakeGettimeofday(struct timeval *tv)
{
    *tv = fakeNow;
    return 0;
}

// Time moves on before the hook runs, so whatever the peer does falls at the new time. The carry
// keeps tv_usec below a million: 950000 plus 100 ms gives 1050000, which becomes one more second
// and 50000.
void fakeMillisleep(int ms)
{
    fakeSleeps++;
    fakeNow.tv_usec += (long) ms * 1000;
    fakeNow.tv_sec += fakeNow.tv_usec / 1000000;
    fakeNow.tv_usec %= 1000000;
    if (onSleep)
        onSleep();
}

// The hooks stay in place until kzResetSeams(). The Transfer fixture does that in TearDown, but a
// plain TEST has to do it itself.
void useFakeClock()
{
    fakeNow = {1000, 0};
    fakeSleeps = 0;
    onSleep = nullptr;
    kzSys.gettimeofday = fakeGettimeofday;
    kzSys.millisleep = fakeMillisleep;
}
}  // namespace

TEST_F(Transfer, NonBlockingReadWaitsThroughTheClockAndTimesOut)
{
    useFakeClock();
    ASSERT_EQ(io_nonblock_(ends[0]), 0);
    // The peer sends one piece per poll interval.
    const char *pieces[] = {"he", "ad", "er-and-body"};
    int next = 0;
    // Each sleep delivers one piece, so the reader finds nothing at first and has to wait three
    // times: 2 + 2 + 11 bytes make the 15 it asked for. The counter keeps running past 3, where
    // the hook does nothing.
    onSleep = [&] {
        if (next < 3) {
            ASSERT_GT(write(ends[1], pieces[next], strlen(pieces[next])), 0);
        }
        next++;
    };
    char buf[15];
    EXPECT_EQ(nb_read_fix(ends[0], buf, 15), 15);
    EXPECT_EQ(std::string(buf, 15), "header-and-body");
    EXPECT_EQ(fakeSleeps, 3);

    // Nothing comes: two seconds of the fake clock, then ETIMEDOUT.
    onSleep = nullptr;
    fakeSleeps = 0;
    errno = 0;
    EXPECT_EQ(nb_read_fix(ends[0], buf, 15), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Each sleep advances the clock by 100 ms. After twenty it reads exactly 2.0 s, which is not
    // yet past the limit, so a twenty-first is needed.
    EXPECT_EQ(fakeSleeps, 21);   // 2.1 s is the first reading past 2 s

    // Three bytes followed by end of file must fail as ECONNRESET at once. Treating end of file
    // like "nothing yet" would wait out the limit and report ETIMEDOUT instead.
    ASSERT_EQ(write(ends[1], "abc", 3), 3);
    closePeer();
    errno = 0;
    EXPECT_EQ(nb_read_fix(ends[0], buf, 15), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(Transfer, NonBlockingWriteTimesOutOnSilentPeerAndSeesClosedOne)
{
    useFakeClock();
    ASSERT_EQ(io_nonblock_(ends[0]), 0);
    // 4 << 20 is 4194304 bytes. Nobody reads the other end, so the first part is taken by the
    // kernel and the rest can never go out.
    std::vector<char> big(4 << 20, 'z');   // more than the socket buffers hold
    errno = 0;
    EXPECT_EQ(nb_write_fix(ends[0], big.data(), (int) big.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(fakeSleeps, 21);

    closePeer();
    kzerrno = 0;
    EXPECT_EQ(nb_write_fix(ends[0], big.data(), 100), -1);
    // A vanished peer is told apart from a silent one through kzerrno, so a caller need not look
    // at errno to know that the connection is lost.
    EXPECT_EQ(kzerrno, KZE_CONN_LOST);
}

TEST(Millisleep, GoesThroughTheClockSeam)
{
    useFakeClock();
    // Each positive time is one sleep of its full length, so 1500 ms is not split at the second.
    // Zero and negative values return the argument without sleeping.
    struct Case {
        int ms;
        int sleeps;
    } cases[] = {{1500, 1}, {1, 1}, {0, 0}, {-5, 0}};
    for (const Case &c : cases) {
        fakeSleeps = 0;
        fakeNow = {0, 0};
        EXPECT_EQ(millisleep_(c.ms), c.ms);
        EXPECT_EQ(fakeSleeps, c.sleeps) << c.ms;
        if (c.ms > 0) {
            // The clock started at zero, so its reading is the time slept: 1500 ms gives 1 s and
            // 500000 microseconds, that is 1000 + 500.
            EXPECT_EQ(fakeNow.tv_sec * 1000 + fakeNow.tv_usec / 1000, c.ms);
        }
    }
    kzResetSeams();
}

namespace {
// Counts deliveries to the test's own SIGALRM handler. Tests that look at it set it to 0 first.
int alarmsSeen;
void countAlarm(int)
{
    alarmsSeen++;
}
}  // namespace

TEST(Connect, AlarmCutsAHangingConnectAndEverythingIsRestored)
{
    // Backlog 0 takes one connection; the next connect waits for ever.
    u_short port;
    int lsock = listener(0, &port);
    struct sockaddr_in addr = loopback(port);
    int first = socket(AF_INET, SOCK_STREAM, 0);
    // Fills the accept queue. It is never accepted, so it goes on taking up the place and keeps
    // the next connect hanging.
    ASSERT_EQ(b_connect_(first, (struct sockaddr *) &addr, sizeof addr, 5), 0);

    struct sigaction mine, old;
    memset(&mine, 0, sizeof mine);
    mine.sa_handler = countAlarm;
    sigaction(SIGALRM, &mine, &old);
    alarmsSeen = 0;
    // SIGCHLD is blocked beforehand so that a restored mask can be told from an emptied one. If
    // b_connect_ merely unblocked everything at the end, the check on SIGCHLD would fail.
    sigset_t chld, before, after;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &before);
    // Stands for an alarm the caller already has running. b_connect_ borrows SIGALRM for its own
    // limit of 1 second and must then set the remainder going again.
    alarm(30);

    int second = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(b_connect_(second, (struct sockaddr *) &addr, sizeof addr, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    // alarm(0) cancels the timer and returns the seconds left. About 29 are expected after one
    // second of waiting, and the range leaves room for rounding and a slow machine.
    unsigned int left = alarm(0);
    EXPECT_GE(left, 27u);
    EXPECT_LE(left, 30u);
    struct sigaction now;
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, countAlarm);
    // The alarm that cut the connect short went to a handler of b_connect_, not to the caller's,
    // which must see nothing of it.
    EXPECT_EQ(alarmsSeen, 0);
    sigprocmask(SIG_SETMASK, nullptr, &after);
    EXPECT_TRUE(sigismember(&after, SIGCHLD));
    EXPECT_FALSE(sigismember(&after, SIGALRM));
    EXPECT_FALSE(sigismember(&after, SIGUSR1));

    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    close(second);
    close(first);
    close(lsock);
}

TEST(Connect, NoLimitLeavesTheAlarmAloneAndReportsRefusal)
{
    u_short port;
    int lsock = listener(5, &port);
    struct sockaddr_in addr = loopback(port);
    struct sigaction mine, old;
    memset(&mine, 0, sizeof mine);
    mine.sa_handler = countAlarm;
    sigaction(SIGALRM, &mine, &old);
    // A limit of 0 means no time-out, so the pending alarm must neither be replaced nor delayed:
    // almost all of the 30 seconds have to be left.
    alarm(30);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(b_connect_(sock, (struct sockaddr *) &addr, sizeof addr, 0), 0);
    unsigned int left = alarm(0);
    EXPECT_GE(left, 29u);
    sigaction(SIGALRM, &old, nullptr);
    close(sock);

    struct sockaddr_in closed = loopback(closedPort());
    sock = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    // The limit of 3 seconds is not reached here, so the refusal has to come through as
    // ECONNREFUSED and not be turned into ETIMEDOUT.
    EXPECT_EQ(b_connect_(sock, (struct sockaddr *) &closed, sizeof closed, 3), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(sock);

    // accept with signals held, the mask given back afterwards.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, (struct sockaddr *) &addr, sizeof addr), 0);
    sigset_t before, after;
    sigprocmask(SIG_SETMASK, nullptr, &before);
    struct sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    // The earlier connection from sock was never accepted and may still be first in the queue. The
    // check therefore goes by the peer's address, which is the same for both, and not by its port.
    int accepted = b_accept_(lsock, (struct sockaddr *) &peer, &peerLen);
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    sigprocmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
    close(accepted);
    close(client);
    close(lsock);
}

TEST(BlockSigs, HoldsAllButTheDeliverableSet)
{
    sigset_t saved;
    sigprocmask(SIG_SETMASK, nullptr, &saved);
    sigset_t added, old, now;
    // The signal passed in is left deliverable along with the fixed set, and the previous mask
    // comes back in old. The caller has to restore that mask itself with SIG_SETMASK.
    ASSERT_EQ(blockSigs_(SIGUSR2, &added, &old), 0);
    sigprocmask(SIG_SETMASK, nullptr, &now);
    // Signals that end the process or report a fault must still get through while the others are
    // held; SIGUSR2 is in the list as the one named in the call.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGPIPE,
                    SIGTERM, SIGUSR2})
        EXPECT_FALSE(sigismember(&now, sig)) << sig;
    for (int sig : {SIGCHLD, SIGALRM, SIGUSR1, SIGWINCH})
        EXPECT_TRUE(sigismember(&now, sig)) << sig;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGCHLD), sigismember(&saved, SIGCHLD));
}

TEST(WaitForInput, ReadinessTimeoutAndHighDescriptors)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    struct timeval shortWait = {0, 1000};
    EXPECT_EQ(rd_select_(ends[0], &shortWait), 0);
    // The byte stays unread through the next checks, since waiting does not consume input. Without
    // it the call with a null time, which has no limit, would never return.
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    EXPECT_EQ(rd_select_(ends[0], &shortWait), 1);
    EXPECT_EQ(rd_select_(ends[0], nullptr), 1);
    EXPECT_EQ(detectTimeout_(ends[0], 0), 0);

    // Descriptors beyond FD_SETSIZE are waited on like any other.
    struct rlimit saved, raised;
    getrlimit(RLIMIT_NOFILE, &saved);
    raised = saved;
    // Only the soft limit is raised, and only if the hard limit allows it. Otherwise dup2() below
    // fails and the high-descriptor check is left out.
    if (raised.rlim_cur < FD_SETSIZE + 100 && raised.rlim_max >= FD_SETSIZE + 100) {
        raised.rlim_cur = FD_SETSIZE + 100;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    // The duplicate refers to the same socket, so the unread byte makes it readable too. An fd_set
    // has just FD_SETSIZE bits and could not hold this number, which is what the check is about.
    int high = dup2(ends[0], FD_SETSIZE + 10);
    if (high == FD_SETSIZE + 10) {
        EXPECT_EQ(rd_select_(high, &shortWait), 1);
        close(high);
    }
    setrlimit(RLIMIT_NOFILE, &saved);

    char c;
    // Takes the byte out, so that the next wait finds nothing and really runs into its limit.
    ASSERT_EQ(read(ends[0], &c, 1), 1);
    kzerrno = 0;
    EXPECT_EQ(detectTimeout_(ends[0], 1), -1);
    EXPECT_EQ(kzerrno, KZE_TIMEOUT);
    close(ends[1]);
    EXPECT_EQ(detectTimeout_(ends[0], 1), 0);   // end of file is readable
    close(ends[0]);
    // A wait in the style of poll() does not fail on a closed descriptor but flags it with
    // POLLNVAL. The routine must turn that into -1 and KZE_SELECT instead of calling it readable.
    EXPECT_EQ(detectTimeout_(ends[0], 1), -1);
    EXPECT_EQ(kzerrno, KZE_SELECT);
}

TEST(WaitForInput, InterruptedWaitGoesOn)
{
    struct sigaction mine, old;
    memset(&mine, 0, sizeof mine);
    mine.sa_handler = countAlarm;   // no SA_RESTART
    sigaction(SIGALRM, &mine, &old);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    alarmsSeen = 0;
    // A zero interval makes this a single tick, 20 ms into a wait of 300 ms. The wait is
    // interrupted once and must be taken up again.
    struct itimerval tick = {{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &tick, nullptr);
    struct timeval wait = {0, 300000};
    errno = 0;
    EXPECT_EQ(rd_select_(ends[0], &wait), 0);   // a time-out, not a failure
    // Proves that the signal did arrive during the wait; without it the result 0 would say nothing
    // about interruption.
    EXPECT_EQ(alarmsSeen, 1);
    sigaction(SIGALRM, &old, nullptr);
    close(ends[0]);
    close(ends[1]);
}

// ---------------------------------------------------------------- close-on-exec

namespace {

// A listening socket on 127.0.0.1 and a client connected to it, so that
// an accept has something to take.
int pendingConnection(u_short *port)
{
    // The connection is complete in the kernel when this returns, so an accept on the listener
    // does not block. The client's descriptor is left open on purpose, so that the connection is
    // still alive at that point; the process's exit closes it.
    int lsock = listener(5, port);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = loopback(*port);
    connect(client, (struct sockaddr *) &addr, sizeof addr);
    return lsock;
}

}  // namespace

TEST(CloseOnExec, EverySocketTheLibraryMakesOrAccepts)
{
    FakeResolver resolver;   // peerhost is 127.0.0.1
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas capture nothing and each case has to build all
        // it needs. They leave their helper descriptors open, as the cases run in a child that
        // ends soon after.
        int (*make)();   // the descriptor the library handed out, or -1
    } cases[] = {
        {"Socket_", [] { return Socket_(AF_INET, SOCK_DGRAM, 0); }},
        {"CreateSock_", [] { return CreateSock_(SOCK_STREAM); }},
        {"TcpCreate_", [] { return TcpCreate_(1, 0); }},
        {"TcpConnect_", [] {
             // The listener's descriptor is dropped but stays open, which keeps the port listening
             // for the connect that follows. The null time means a wait without limit.
             u_short port;
             listener(5, &port);
             return TcpConnect_("peerhost", port, nullptr);
         }},
        {"svrsockCreate_", [] {
             svrsock *svr = svrsockCreate_(0, 0, nullptr, 0);
             return svr ? svr->sockfd : -1;
         }},
        {"svrsockAccept_", [] {
             svrsock *svr = svrsockCreate_(0, 0, nullptr, 0);
             if (!svr)
                 return -1;
             // Client sockets in these cases come from plain socket() and carry no close-on-exec
             // flag. Only the descriptor returned by the library call is judged.
             int client = socket(AF_INET, SOCK_STREAM, 0);
             struct sockaddr_in addr = loopback((u_short) svr->port);
             connect(client, (struct sockaddr *) &addr, sizeof addr);
             return svrsockAccept_(svr, 0);
         }},
        {"b_accept_", [] {
             u_short port;
             return b_accept_(pendingConnection(&port), nullptr, nullptr);
         }},
        {"chanServSocket_ datagram", [] { return chanSock_(chanServSocket_(SOCK_DGRAM, 0, 0, 0)); }},
        {"chanServSocket_ stream", [] { return chanSock_(chanServSocket_(SOCK_STREAM, 0, 5, 0)); }},
        {"chanClientSocket_", [] { return chanSock_(chanClientSocket_(AF_INET, SOCK_STREAM, 0)); }},
        {"chanClientSocket_ reserved", [] {
             return chanSock_(chanClientSocket_(AF_INET, SOCK_DGRAM, CHAN_OPT_RESV_PORT));
         }},
        {"chanOpen_", [] {
             u_short port;
             listener(5, &port);
             return chanSock_(chanOpen_(htonl(INADDR_LOOPBACK), port, 0));
         }},
        {"chanAccept_", [] {
             int lch = chanServSocket_(SOCK_STREAM, 0, 5, 0);
             // boundPort() works on a descriptor, so the channel number is first turned into one
             // with chanSock_(). The same step is needed on the channel that chanAccept_ returns.
             u_short port = htons((u_short) boundPort(chanSock_(lch)));
             int client = socket(AF_INET, SOCK_STREAM, 0);
             struct sockaddr_in addr = loopback(port);
             connect(client, (struct sockaddr *) &addr, sizeof addr);
             return chanSock_(chanAccept_(lch, nullptr));
         }},
    };
    const int nCases = (int) (sizeof cases / sizeof cases[0]);
    // Reserved ports are taken in a namespace of its own.  The child
    // answers 0, or the case that failed: 1 + i no descriptor, 100 + i
    // not close-on-exec.
    int rc = runIsolated([&] {
        for (int i = 0; i < nCases; i++) {
            int fd = cases[i].make();
            if (fd < 0)
                return 1 + i;
            if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
                return 100 + i;
        }
        return 0;
    });
    if (rc == -1)
        GTEST_SKIP() << "no network namespace";
    // Undoes the coding of the child's answer: both 4 and 103 lead to index 3, TcpConnect_.
    // Success gives -1, which is why the index is checked before use. The two ranges stay apart as
    // long as there are no more than 99 cases.
    int failed = rc >= 100 ? rc - 100 : rc - 1;
    EXPECT_EQ(rc, 0) << (failed >= 0 && failed < nCases ? cases[failed].name : "?")
                     << (rc >= 100 ? ": not close-on-exec" : ": no descriptor");
}

// ---------------------------------------------------------------- injected faults

namespace {

// Stand-ins for single socket calls, beside testutil::failWith.
int pollTimesOut(struct pollfd *, nfds_t, const struct timespec *)
{
    // Zero ready descriptors is how a poll reports that its time ran out, so the time-out path is
    // reached without waiting.
    return 0;
}

int pollReady(struct pollfd *fds, nfds_t count, const struct timespec *)
{
    // Each requested event is reported as present, so the caller goes straight on to ask for the
    // outcome of the connect.
    for (nfds_t i = 0; i < count; i++)
        fds[i].revents = fds[i].events;
    return (int) count;
}

int connectInProgress(int, const struct sockaddr *, socklen_t)
{
    errno = EINPROGRESS;
    return -1;
}

int soErrorRefused(int, int level, int name, void *value, socklen_t *len)
{
    // Answers nothing but SO_ERROR, so a routine asking for another option gets a failure and not
    // a made-up value. The pending error is delivered as the option's value, while the call itself
    // succeeds.
    if (level != SOL_SOCKET || name != SO_ERROR) {
        errno = ENOPROTOOPT;
        return -1;
    }
    *(int *) value = ECONNREFUSED;
    *len = sizeof(int);
    return 0;
}

// One byte per call, as a slow peer gives it.
ssize_t readOneByte(int fd, void *buf, size_t len)
{
    // Goes to the real call through kzSockDefault, since kzSock.read is this very function while
    // the fake is in place. A length of 0 stays 0.
    return kzSockDefault.read(fd, buf, len < 1 ? len : 1);
}

ssize_t sendOneByte(int sock, const void *buf, size_t len, int flags)
{
    return kzSockDefault.send(sock, buf, len < 1 ? len : 1, flags);
}

ssize_t sendNothing(int, const void *, size_t, int)
{
    // Neither progress nor an error, and errno is left alone. A loop that only watched for
    // negative results would never end on this.
    return 0;
}

int readCalls;
ssize_t readInterrupted(int, void *, size_t)
{
    readCalls++;
    errno = EINTR;
    return -1;
}

}  // namespace

// The socket layer when one of its calls fails: each routine's result,
// kzerrno and errno, and no descriptor left behind.
TEST(InjectedFaults, SocketRoutinesReportFailedCalls)
{
    FakeResolver resolver;   // peerhost is 127.0.0.1; no connect reaches it
    signal(SIGPIPE, SIG_IGN);
    // One row per failure. Each run installs its own fault just before the call under test, and
    // the loop below puts the real calls back. A kzerr of -1 works because kzerrno is set to -1
    // before each run.
    struct Case {
        const char *name;
        int (*run)(int fd);   // fd: one end of a connected pair
        int result;
        int kzerr;            // -1: not set by this routine
        int error;            // errno afterwards; 0: not checked
    } cases[] = {
        {"Socket_: no descriptors", [](int) {
             failWith<EMFILE>(kzSock.socket);
             return Socket_(AF_INET, SOCK_STREAM, 0);
         }, -1, -1, EMFILE},
        {"CreateSock_: no socket", [](int) {
             failWith<ENFILE>(kzSock.socket);
             return CreateSock_(SOCK_DGRAM);
         }, -1, KZE_SOCKET, 0},
        {"CreateSock_: bind refused", [](int) {
             failWith<EACCES>(kzSock.bind);
             return CreateSock_(SOCK_DGRAM);
         }, -1, KZE_SOCKET, 0},
        {"TcpCreate_: port in use", [](int) {
             failWith<EADDRINUSE>(kzSock.bind);
             return TcpCreate_(1, 9);
         }, -2, KZE_SOCKET, 0},
        {"TcpCreate_: listen refused", [](int) {
             failWith<EADDRINUSE>(kzSock.listen);
             return TcpCreate_(1, 0);
         }, -3, KZE_SOCKET, 0},
        {"TcpConnect_: refused at once", [](int) {
             struct timeval wait = {1, 0};
             failWith<ECONNREFUSED>(kzSock.connect);
             return TcpConnect_("peerhost", htons(9), &wait);
         }, -1, KZE_CONNECT, ECONNREFUSED},
        {"TcpConnect_: no answer in time", [](int) {
             struct timeval wait = {1, 0};
             // A connect that does not finish at once goes through three calls: connect, poll and
             // getsockopt for SO_ERROR. This case stops at the poll; those after it fail the poll
             // itself or let it succeed and have SO_ERROR bring the refusal.
             kzSock.connect = connectInProgress;
             kzSock.poll = pollTimesOut;
             return TcpConnect_("peerhost", htons(9), &wait);
         }, -1, KZE_TIMEOUT, 0},
        {"TcpConnect_: wait interrupted twice", [](int) {
             kzSock.connect = connectInProgress;
             // Each poll is interrupted here, so trying again does not help, and the routine has
             // to give up with KZE_SELECT instead of looping for ever.
             failWith<EINTR>(kzSock.poll);
             return TcpConnect_("peerhost", htons(9), nullptr);
         }, -1, KZE_SELECT, EINTR},
        {"TcpConnect_: refused later", [](int) {
             kzSock.connect = connectInProgress;
             kzSock.poll = pollReady;
             kzSock.getsockopt = soErrorRefused;
             return TcpConnect_("peerhost", htons(9), nullptr);
         }, -1, KZE_CONNECT, ECONNREFUSED},
        {"TcpConnect_: mode not set", [](int) {
             failWith<EBADF>(kzSock.fcntl);
             return TcpConnect_("peerhost", htons(9), nullptr);
         }, -1, KZE_SYSCALL, 0},
        {"svrsockCreate_: listen refused", [](int) {
             failWith<EADDRINUSE>(kzSock.listen);
             return svrsockCreate_(0, 0, nullptr, 0) ? 0 : -1;
         }, -1, KZE_SOCKET, 0},
        {"svrsockCreate_: port not read back", [](int) {
             failWith<ENOBUFS>(kzSock.getsockname);
             return svrsockCreate_(0, 0, nullptr, 0) ? 0 : -1;
         }, -1, KZE_SOCKET, 0},
        {"svrsockAccept_: out of descriptors", [](int) {
             svrsock *svr = svrsockCreate_(0, 0, nullptr, 0);
             // The fault goes in after svrsockCreate_, which needs working calls, and comes out
             // before svrsockDestroy_, so that the cleanup runs on the real ones.
             failWith<EMFILE>(kzSock.accept);
             int fd = svrsockAccept_(svr, 0);
             kzSock = kzSockDefault;
             svrsockDestroy_(svr);
             return fd;
         }, -1, KZE_ACCEPT, 0},
        {"b_accept_: out of descriptors", [](int fd) {
             failWith<EMFILE>(kzSock.accept);
             return b_accept_(fd, nullptr, nullptr);
         }, -1, -1, EMFILE},
        {"b_connect_: refused", [](int fd) {
             struct sockaddr_in peer = loopback(htons(9));
             failWith<ECONNREFUSED>(kzSock.connect);
             return b_connect_(fd, (struct sockaddr *) &peer, sizeof peer, 0);
         }, -1, -1, ECONNREFUSED},
        {"b_connect_: cut by the alarm", [](int fd) {
             struct sockaddr_in peer = loopback(htons(9));
             // With a limit set, an interrupted connect is taken as the limit running out, so
             // EINTR is reported as ETIMEDOUT. The fake returns at once; the 5 seconds are not
             // waited for.
             failWith<EINTR>(kzSock.connect);
             return b_connect_(fd, (struct sockaddr *) &peer, sizeof peer, 5);
         }, -1, -1, ETIMEDOUT},
        {"b_read_fix: reset", [](int fd) {
             char buf[16];
             failWith<ECONNRESET>(kzSock.read);
             return b_read_fix(fd, buf, sizeof buf);
         }, -1, -1, ECONNRESET},
        {"b_read_fix: interrupted without end", [](int fd) {
             char buf[16];
             readCalls = 0;
             kzSock.read = readInterrupted;
             int cc = b_read_fix(fd, buf, sizeof buf);
             // Retries on EINTR are bounded at B_READ_SMALL_CALLS. A different number of calls
             // gives -2, which does not match the expected -1, so the one result check covers the
             // count as well.
             return readCalls == B_READ_SMALL_CALLS ? cc : -2;
         }, -1, -1, EINTR},
        {"b_write_fix: would block", [](int fd) {
             failWith<EAGAIN>(kzSock.send);
             return b_write_fix(fd, (char *) "0123456789", 10);
         }, -1, -1, EAGAIN},
        {"b_write_fix: nothing taken", [](int fd) {
             kzSock.send = sendNothing;
             return b_write_fix(fd, (char *) "0123456789", 10);
         }, -1, -1, 0},
        {"nb_read_fix: failing read", [](int fd) {
             char buf[16];
             failWith<EIO>(kzSock.read);
             return nb_read_fix(fd, buf, sizeof buf);
         }, -1, -1, EIO},
        {"nb_write_fix: peer gone", [](int fd) {
             // The non-blocking write sets KZE_CONN_LOST for a lost peer, whereas the b_write_fix
             // cases above leave kzerrno untouched.
             failWith<EPIPE>(kzSock.send);
             return nb_write_fix(fd, (char *) "0123456789", 10);
         }, -1, KZE_CONN_LOST, EPIPE},
        {"rd_select_: wait fails", [](int fd) {
             failWith<EBADF>(kzSock.poll);
             return rd_select_(fd, nullptr);
         }, -1, -1, EBADF},
        {"detectTimeout_: wait fails", [](int fd) {
             failWith<ENOMEM>(kzSock.poll);
             return detectTimeout_(fd, 1);
         }, -1, KZE_SELECT, ENOMEM},
    };
    for (const Case &c : cases) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // Taken after the socket pair is made, so both ends are in the count and any difference
        // afterwards comes from the routine under test.
        int before = testutil::openDescriptors();
        sigset_t maskBefore, maskAfter;
        // Both sets are emptied first, so that any part sigprocmask() does not fill in compares
        // equal.
        sigemptyset(&maskBefore);
        sigemptyset(&maskAfter);
        sigprocmask(SIG_SETMASK, nullptr, &maskBefore);
        kzerrno = -1;
        errno = 0;
        int result = c.run(ends[0]);
        // Saved at once, because the checks that follow make calls of their own that may change
        // errno.
        int error = errno;
        kzSock = kzSockDefault;   // the resolver stays faked
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(kzerrno, c.kzerr) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_EQ(testutil::openDescriptors(), before) << c.name;
        sigprocmask(SIG_SETMASK, nullptr, &maskAfter);
        // The whole signal mask is compared, since several of these routines hold signals during
        // the call and must give the mask back on their failure paths too.
        for (int sig = 1; sig < NSIG; sig++)
            EXPECT_EQ(sigismember(&maskAfter, sig), sigismember(&maskBefore, sig)) << c.name << sig;
        close(ends[0]);
        close(ends[1]);
    }
}

// Transfers through a socket that takes or gives one byte per call still
// move every byte.
TEST(InjectedFaults, OneBytePerCallTransfersComplete)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // Ten bytes now need ten sends, each a short count that the loop has to add up. The kernel
    // buffers them, so writing and then reading in one thread does not block.
    kzSock.send = sendOneByte;
    EXPECT_EQ(b_write_fix(ends[0], (char *) "0123456789", 10), 10);
    kzSock.read = readOneByte;
    char buf[10];
    EXPECT_EQ(b_read_fix(ends[1], buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // This test has no fixture to clean up after it, so the one-byte calls must be taken out here
    // or later tests would run on them.
    kzResetSeams();
    close(ends[0]);
    close(ends[1]);
}
