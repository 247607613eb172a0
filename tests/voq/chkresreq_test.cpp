// The requirement check (request 11) through a running voq: the reply
// code of each requirement, and requirements that try to run commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

using namespace testutil;

namespace {

// Reply codes of the check.
enum { OK = 1, BAD_RESREQ = 3, BAD_ARGUMENT = 6, UNKNOWN_RESOURCE = 17, UNKNOWN_VALUE = 18 };
const int16_t OP_CHK_RESREQ = 11;

RunOptions daemonEnv()
{
    RunOptions o;
    o.unsetEnv = {"QMX_ENVDIR", "QMX_LOGDIR", "QMX_VOQ_DEBUG", "RECONFIG_CHECK", "NLSPATH"};
    o.env["DISABLE_HNAME_SERVER"] = "1";
    return o;
}

// A daemon on the example configuration, started in a scratch directory
// of its own that is also its working directory: a file a requirement
// managed to create would appear there.
struct Daemon {
    TempDir dir;
    TempDir work;
    Process proc;
    int udpPort = 0;
    std::string oldCwd;

    void start()
    {
        writeExampleConfig(dir.path, dir.path);
        udpPort = freePort();
        std::string conf = readFile(dir.file("qmx.conf"));
        conf += "QMX_VOQ_PORT=" + std::to_string(udpPort) + "\n";
        writeFile(dir.file("qmx.conf"), conf);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        proc.start({VOQ_BINARY, "-2", "-d", dir.path}, daemonEnv(), dir.file("voq.out"));
        ASSERT_EQ(chdir(oldCwd.c_str()), 0);
        // Host 0 serves after its 6 s wait: the start-up line says when.
        std::regex running(R"(main: Daemon running \(\d+,\d+,7\))");
        ASSERT_TRUE(waitFor([&] { return std::regex_search(proc.output(), running); }, 30000))
            << proc.output();
    }

    std::optional<std::string> ask(UdpPeer &peer, const std::string &bytes, int ms = 3000)
    {
        peer.send(udpPort, bytes);
        return peer.recv(ms);
    }

    // The reply code of a check of 'text', or -1 without a reply.
    int check(const std::string &text, uint16_t ref)
    {
        UdpPeer peer;
        std::string body = xdrString(text);
        auto reply = ask(peer, header(OP_CHK_RESREQ, ref, 7, (uint32_t)body.size()) + body);
        if (!reply || reply->size() != 16)
            return -1;
        int code = (uint8_t)(*reply)[0] << 8 | (uint8_t)(*reply)[1];
        // A header alone, echoing the reference number.
        return *reply == header((int16_t)code, ref) ? code : -1;
    }

    bool answersPing()
    {
        UdpPeer peer;
        auto reply = ask(peer, header(10, 4711));
        return reply && *reply == header(1, 4711) + xdrString(hostName());
    }
};

class ChkResReq : public ::testing::Test {
protected:
    static Daemon *daemon;
    static void SetUpTestSuite()
    {
        daemon = new Daemon;
        daemon->start();
    }
    static void TearDownTestSuite()
    {
        delete daemon;
        daemon = nullptr;
    }
};
Daemon *ChkResReq::daemon = nullptr;

}  // namespace

TEST_F(ChkResReq, ReplyCodeOfEachRequirement)
{
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        {"", OK},
        {"   ", OK},
        {"select[mem>10] order[r1m:pg] rusage[mem=20:duration=2h] span[hosts=1]", OK},
        {"mem>10 && linux", OK},
        {"swp=50:type=any:-cdrom", OK},
        {"type==LINUX && model==FAST", OK},
        {"status==ok || status==lock", OK},
        {"licenses>2", OK},
        {"defined(cdrom)", OK},
        {"ncpus>64 && maxmem>1000000", OK},   // need not match this host
        {"hname==somewhere", OK},
        {"filter[type]", OK},                 // the check does not read the filter
        {"type==WINDOWS", UNKNOWN_VALUE},
        {"status==sleepy", UNKNOWN_VALUE},
        {"rusage[mem=-1]", UNKNOWN_VALUE},
        {"span[hosts=0]", UNKNOWN_VALUE},
        {"nosuch>1", UNKNOWN_RESOURCE},
        {"rusage[nosuch=1]", UNKNOWN_RESOURCE},
        {"order[nosuch]", UNKNOWN_RESOURCE},
        {"mem>", BAD_RESREQ},
        {"(mem>1", BAD_RESREQ},
        {"order [r1m]", BAD_RESREQ},
        {"select[mem>1", BAD_RESREQ},
        {"mem>10 ?", BAD_RESREQ},
        {"mem>[exec touch victim]", BAD_RESREQ},
        {"2**99999999>1", BAD_RESREQ},        // refused, never computed
        {"(1<<2147483647)>0", BAD_RESREQ},
    };
    uint16_t ref = 100;
    for (const Case &c : cases)
        EXPECT_EQ(daemon->check(c.text, ref++), c.code) << '"' << c.text << '"';
    EXPECT_TRUE(daemon->answersPing());
}

TEST_F(ChkResReq, BadBodiesGetBadArgument)
{
    UdpPeer peer;
    struct Case {
        const char *name;
        std::string body;
    } cases[] = {
        {"no body", ""},
        {"513 characters", xdrString(std::string(513, 'm'))},
        {"length beyond the datagram", be32(40) + "mem>"},
    };
    uint16_t ref = 300;
    for (const Case &c : cases) {
        auto reply = daemon->ask(peer, header(OP_CHK_RESREQ, ref, 7, (uint32_t)c.body.size()) + c.body);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(*reply, header(BAD_ARGUMENT, ref)) << c.name;
        ref++;
    }
    // 512 characters is the longest requirement.
    std::string longest = "mem>1" + std::string(507, ' ');
    EXPECT_EQ(daemon->check(longest, 400), OK);
}

// Values in a requirement are values: whatever they hold, in either
// select form, nothing runs and the daemon stays up.
TEST_F(ChkResReq, InjectionAttemptsRunNothing)
{
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        // Operator form, quoted values.
        {"hname=='[exec touch victim]'", OK},
        {"hname=='$env(HOME)'", OK},
        {"hname=='\"; exec touch victim; \"'", OK},
        {"hname=='\\[exec touch victim\\]'", OK},
        {"hname=='\\'", OK},
        {"hname=='[exit]' && mem>0", OK},
        {"hname=='[open victim w]'", OK},
        {"hname!=\"[exec touch victim]\"", UNKNOWN_VALUE},   // '"' is no quote of the language
        {"type=='[exec touch victim]'", UNKNOWN_VALUE},
        // Operator form, unquoted.
        {"hname==[exec", UNKNOWN_VALUE},
        {"mem>$x", BAD_RESREQ},
        {"mem>1;exec touch victim", BAD_RESREQ},
        // Colon form.
        {"hname=[exit]", OK},
        {"hname=[pwd]:linux", OK},
        {"hname=$x", OK},
        {"hname=\"q\"", OK},
        {"hname=\\", OK},
        {"hname=a\\]b", OK},
        {"status=[exit]", UNKNOWN_VALUE},
    };
    uint16_t ref = 500;
    for (const Case &c : cases) {
        EXPECT_EQ(daemon->check(c.text, ref++), c.code) << c.text;
        EXPECT_FALSE(fileExists(daemon->work.file("victim"))) << c.text;
        ASSERT_TRUE(daemon->proc.alive()) << c.text;
    }
    EXPECT_TRUE(daemon->answersPing());
}
