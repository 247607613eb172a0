// Event posting: the program's path and argument vector, the state the
// program starts in, the refusals, and the spaced events of one child.
#include "lib/event.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/initenv.h"
#include "lib/osal.h"
#include "testutil.h"

using namespace testutil;

namespace {

// Run as the event program under the name "eventprobe", this executable
// writes the state it started in to the file named by its receiver
// argument, before the test framework starts.
std::vector<std::string> ownArgv()
{
    // The probe runs before main, where argc and argv are not at hand, so the arguments are read
    // from /proc. They are separated there by NUL bytes, which serve as the line delimiter below.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

std::string statusLine(const std::string &key)
{
    std::ifstream in("/proc/self/status");
    // The search is tied to position 0 and includes the colon, so a key matches a whole field name
    // and not a part of one.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return line;
    return key + ": ?";
}

// The initialiser of this constant runs before main. In an ordinary test run it returns false and
// the tests go on; under the probe name it writes its report and ends the process.
[[maybe_unused]] const bool probeRan = [] {
    std::vector<std::string> args = ownArgv();
    // The length is checked before the subtraction, which would wrap around for a name shorter
    // than the 10 characters of "eventprobe". Comparing the tail accepts the name with or without
    // a directory.
    if (args.size() < 2 || args[0].size() < 10 || args[0].compare(args[0].size() - 10, 10, "eventprobe") != 0)
        return false;
    std::ostringstream out;
    out << statusLine("SigBlk") << "\n" << statusLine("SigIgn") << "\n";
    DIR *d = opendir("/proc/self/fd");
    // Listing the directory opens a descriptor of its own. It is left out below so that the report
    // shows what the program inherited.
    int own = d ? dirfd(d) : -1;
    std::vector<int> fds;
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.' && atoi(e->d_name) != own)
            fds.push_back(atoi(e->d_name));
    if (d)
        closedir(d);
    // readdir promises no order, and the test compares the line as one string.
    std::sort(fds.begin(), fds.end());
    out << "fds";
    for (int fd : fds) {
        char target[256] = "";
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink does not terminate its result, so the string is built from the returned length.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        out << " " << fd << "=" << (n > 0 ? std::string(target, n) : "?");
    }
    out << "\n";
    // The temporary stream is closed at the end of this statement. That has to happen before
    // _exit, which runs no destructors and would lose buffered output.
    std::ofstream(args[1]) << out.str();
    _exit(0);
}();

void setParam(int row, const char *value)
{
    // The row owns its string, so the old one is freed and a copy stored. The value passed in must
    // not be the row's own pointer, because it would be freed before it is copied.
    free(genParams_[row].value);
    genParams_[row].value = value ? strdup(value) : nullptr;
}

// The argument vectors the stand-in recorded, one vector per call.
std::vector<std::vector<std::string>> calls(const std::string &file)
{
    std::vector<std::vector<std::string>> all;
    std::istringstream in(readFile(file));
    std::vector<std::string> one;
    for (std::string line; std::getline(in, line);) {
        // An empty line ends a call, and a call without one is not returned, so a record still
        // being written is not counted. Test arguments must therefore not be empty, nor start with
        // "pid ", since such lines are skipped.
        if (line.empty()) {
            all.push_back(one);
            one.clear();
        } else if (line.rfind("pid ", 0) != 0) {
            one.push_back(line);
        }
    }
    return all;
}

// The exit status of the one child a post started, -1 when there is none.
int reapChild()
{
    int status = 0;
    // This blocks until some child ends, but fails at once when there are no children. Tests use
    // that -1 to show that nothing was started.
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0)
        return -1;
    // A child killed by a signal gives 128 plus its number, so SIGKILL, 9, becomes 137 and cannot
    // pass for a clean exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class EventTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string program;

    void SetUp() override
    {
        kzResetLibState();
        program = dir.file("eventprog");
        writeFile(program, readFile(VOQ_STANDIN), 0755);
        setParam(GP_QMX_SERVERDIR, dir.path.c_str());
        setParam(GP_QMX_EVENT_RECEIVER, "rcv");
        setParam(GP_QMX_EVENT_PROGRAM, program.c_str());
    }
    void TearDown() override { kzResetLibState(); }

    std::vector<std::vector<std::string>> recorded() { return calls(program + ".calls"); }
};

TEST_F(EventTest, NoReceiverStartsNothing)
{
    setParam(GP_QMX_EVENT_RECEIVER, nullptr);
    char *args[] = {const_cast<char *>("hostA")};
    EXPECT_EQ(kz_postevent(EV_NEW_MASTER, "c1", args, 1), 0);
    // Without a receiver even a call that would be refused succeeds.
    EXPECT_EQ(kz_postevent(EV_NEW_MASTER, "c1", nullptr, 3), 0);
    // One text for groups of two would be refused if there were a receiver.
    EXPECT_EQ(kz_postmultievent(EV_NEW_MASTER, "c1", args, 2, 1), 0);
    EXPECT_EQ(reapChild(), -1);
}

TEST_F(EventTest, ArgumentVectors)
{
    // A cluster name is cut to 39 characters, so 60 go in and the first 39 are expected back. A
    // null name becomes "nocluster".
    const std::string sixty(60, 'c');
    struct Case {
        const char *program;       // QMX_EVENT_PROGRAM, null for the default
        const char *cluster;
        std::vector<std::string> args;
        std::vector<std::string> expected;   // argv, argv[0] first
    } cases[] = {
        {"FULL", "c1", {"hostA"}, {"eventprog", "rcv", "c1", "5", "hostA"}},
        {"eventprog", nullptr, {}, {"eventprog", "rcv", "nocluster", "5"}},
        {"FULL", sixty.c_str(), {"a", "b"}, {"eventprog", "rcv", sixty.substr(0, 39), "5", "a", "b"}},
    };
    for (const Case &c : cases) {
        // The record is removed before each row, so that exactly one call is expected after it.
        unlink((program + ".calls").c_str());
        // A bare name is looked up in the server directory, which is where the copy lies. Both
        // forms run the same file, and argv[0] is its last path component in either case.
        setParam(GP_QMX_EVENT_PROGRAM, strcmp(c.program, "FULL") == 0 ? program.c_str() : c.program);
        std::vector<char *> argv;
        for (const auto &a : c.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        ASSERT_EQ(kz_postevent(EV_NEW_MASTER, c.cluster, argv.data(), (int)argv.size()), 0);
        // Waiting for the child comes before reading, so that the record is complete. In the
        // expected vector the "5" is the number of EV_NEW_MASTER.
        ASSERT_EQ(reapChild(), 0) << c.program;
        auto got = recorded();
        ASSERT_EQ(got.size(), 1u) << c.program;
        EXPECT_EQ(got[0], c.expected) << c.program;
    }
}

TEST_F(EventTest, DefaultProgramRunsFromServerDir)
{
    setParam(GP_QMX_EVENT_PROGRAM, nullptr);
    // The copy gets the default name in the server directory, since with no program set that is
    // the path that should be run.
    std::string standin = dir.file(EVENT_DEFAULT_PROGRAM);
    writeFile(standin, readFile(VOQ_STANDIN), 0755);
    char *args[] = {const_cast<char *>("hostB")};
    ASSERT_EQ(kz_postevent(EV_HOST_UNAVAIL, "c1", args, 1), 0);
    ASSERT_EQ(reapChild(), 0);
    auto got = calls(standin + ".calls");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<std::string>{EVENT_DEFAULT_PROGRAM, "rcv", "c1", "1", "hostB"}));
}

TEST_F(EventTest, RefusedPosts)
{
    // The count decides how far this array is read: with 1 it is a valid call, with 2 it reaches
    // the null.
    char *withNull[] = {const_cast<char *>("hostA"), nullptr};
    // The slash and EVENT_PATH_MAX letters make a path one character over the limit.
    std::string longPath = "/" + std::string(EVENT_PATH_MAX, 'p');
    struct Case {
        const char *name;
        const char *program;
        char **args;
        int count;
        int kzerr;
    } cases[] = {
        {"null arguments", nullptr, nullptr, 1, KZE_BAD_ARGUMENT},
        {"null argument", nullptr, withNull, 2, KZE_BAD_ARGUMENT},
        {"negative count", nullptr, withNull, -1, KZE_BAD_ARGUMENT},
        {"path too long", longPath.c_str(), withNull, 1, KZE_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        setParam(GP_QMX_EVENT_PROGRAM, c.program ? c.program : program.c_str());
        EXPECT_EQ(kz_postevent(EV_NEW_MASTER, "c1", c.args, c.count), -1) << c.name;
        EXPECT_EQ(kzerrno, c.kzerr) << c.name;
        // The refusal is made before any child is started, so there is nothing to wait for.
        EXPECT_EQ(reapChild(), -1) << c.name;
    }

    // A relative program needs the server directory.
    setParam(GP_QMX_EVENT_PROGRAM, "eventprog");
    setParam(GP_QMX_SERVERDIR, nullptr);
    // The arguments are valid here, so the error can come from the unset directory alone.
    EXPECT_EQ(kz_postevent(EV_NEW_MASTER, "c1", withNull, 1), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ENV);
    EXPECT_EQ(reapChild(), -1);
}

TEST_F(EventTest, LongestPathIsNotCut)
{
    // A path of exactly the limit is run as it stands (and fails to
    // execute, which only the child sees).
    std::string path = dir.path + "/" + std::string(EVENT_PATH_MAX - dir.path.size() - 1, 'q');
    // Directory, slash and padding add up to exactly the limit, one less than the path that
    // RefusedPosts expects to fail.
    ASSERT_EQ(path.size(), (size_t)EVENT_PATH_MAX);
    setParam(GP_QMX_EVENT_PROGRAM, path.c_str());
    char *args[] = {const_cast<char *>("hostA")};
    ASSERT_EQ(kz_postevent(EV_NEW_MASTER, "c1", args, 1), 0);
    // The post itself returned 0, because a program that cannot be executed shows up later, as the
    // child's exit status 1.
    EXPECT_EQ(reapChild(), 1);
}

TEST_F(EventTest, ProgramStartsClean)
{
    std::string probe = dir.file("eventprobe");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // The link leads back to this test executable. Started through it, argv[0] ends in
    // "eventprobe", which makes probeRan write the report instead of running tests.
    ASSERT_EQ(symlink(std::string(exe, n).c_str(), probe.c_str()), 0);
    std::string report = dir.file("report");
    setParam(GP_QMX_EVENT_PROGRAM, probe.c_str());
    // The receiver is passed as argv[1], and the probe takes that as the file to write.
    setParam(GP_QMX_EVENT_RECEIVER, report.c_str());

    // What a daemon holds when it posts: ignored and blocked signals and
    // descriptors without close-on-exec.
    struct sigaction ign = {}, oldPipe, oldHup;
    ign.sa_handler = SIG_IGN;
    // Ignored signals and the signal mask survive both fork and exec, so the program would inherit
    // them unless the post resets them.
    sigaction(SIGPIPE, &ign, &oldPipe);
    sigaction(SIGHUP, &ign, &oldHup);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &oldMask);
    // /dev/zero differs from the /dev/null expected on 0 to 2, so a leak is easy to recognise in
    // the report.
    int leaked = open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 3);

    char *args[] = {const_cast<char *>("hostA")};
    int rc = kz_postevent(EV_NEW_MASTER, "c1", args, 1);
    // The test's own signal state is restored before the result is asserted, since a failing
    // ASSERT would return and leave it changed for later tests.
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    close(leaked);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(reapChild(), 0);

    std::string text = readFile(report);
    EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SigIgn:\t0000000000000000\n"), std::string::npos) << text;
    // The newline right after descriptor 2 is part of the match, so any further open descriptor
    // makes it fail.
    EXPECT_NE(text.find("fds 0=/dev/null 1=/dev/null 2=/dev/null\n"), std::string::npos) << text;
}

TEST_F(EventTest, MultiEventPostsEachGroupFromOneChild)
{
    char *texts[] = {const_cast<char *>("a1"), const_cast<char *>("a2"), const_cast<char *>("b1"),
                     const_cast<char *>("b2"), const_cast<char *>("c1"), const_cast<char *>("c2")};
    // Six texts at two per event make three groups, posted in order as a1 a2, b1 b2 and c1 c2.
    ASSERT_EQ(kz_postmultievent(EV_HOST_UNAVAIL, "cl", texts, 2, 6), 0);
    // The one child returns after its last group; the programs it started
    // are its own.
    ASSERT_EQ(reapChild(), 0);
    EXPECT_EQ(reapChild(), -1);
    // The programs are grandchildren of this process and cannot be waited for here, so the record
    // is polled until three complete calls are in it.
    ASSERT_TRUE(waitFor([&] { return recorded().size() == 3; }, 10000)) << readFile(program + ".calls");
    auto got = recorded();
    EXPECT_EQ(got[0], (std::vector<std::string>{"eventprog", "rcv", "cl", "1", "a1", "a2"}));
    EXPECT_EQ(got[1], (std::vector<std::string>{"eventprog", "rcv", "cl", "1", "b1", "b2"}));
    EXPECT_EQ(got[2], (std::vector<std::string>{"eventprog", "rcv", "cl", "1", "c1", "c2"}));

    // Five texts do not divide into groups of two, so the whole post is refused and not even the
    // full groups are sent.
    EXPECT_EQ(kz_postmultievent(EV_HOST_UNAVAIL, "cl", texts, 2, 5), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_ARGUMENT);
    EXPECT_EQ(reapChild(), -1);
}

TEST_F(EventTest, MultiEventWithoutGroupsPostsOneBareEvent)
{
    char *texts[] = {const_cast<char *>("a1")};
    struct Case {
        char **args;
        int perEvent;
        int total;
    } cases[] = {{texts, 0, 1}, {texts, 1, 0}, {nullptr, 1, 1}};
    for (const Case &c : cases) {
        unlink((program + ".calls").c_str());
        ASSERT_EQ(kz_postmultievent(EV_NEW_MASTER, "cl", c.args, c.perEvent, c.total), 0);
        ASSERT_EQ(reapChild(), 0);
        auto got = recorded();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (std::vector<std::string>{"eventprog", "rcv", "cl", "5"}));
    }
}

}  // namespace
