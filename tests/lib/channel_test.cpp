// Channels over real sockets on 127.0.0.1: datagrams, framed buffered
// streams through the select loop, connects, the table and its limits.
#include "lib/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/osal.h"
#include "lib/sock.h"
#include "lib/xdr.h"
#include "testutil.h"

using testutil::failWith;
using testutil::isOpen;
using testutil::openDescriptors;
using testutil::loopback;
using testutil::runIsolated;

namespace {

// Returns the port in network byte order, ready to be stored in sin_port or compared with it; the
// checks on port ranges pass it through ntohs first. After a bind to port 0 this is how a test
// learns the number the kernel picked.
u_short portOf(int fd)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    getsockname(fd, (struct sockaddr *) &addr, &len);
    return addr.sin_port;
}

// A port of the given type on 127.0.0.1 with nobody behind it.
u_short closedPort(int type)
{
    // Binding to port 0 lets the kernel choose a free number, which has to be read before the
    // close because it is gone with the socket. Afterwards nothing listens there, so a stream
    // connect is refused and a datagram is answered with an error.
    int fd = socket(AF_INET, type, 0);
    struct sockaddr_in addr = loopback(0);
    bind(fd, (struct sockaddr *) &addr, sizeof addr);
    u_short port = portOf(fd);
    close(fd);
    return port;
}

// Packs a header with only the operation code and the length set, the other fields being zero. The
// length is taken as given and need not match any body, which is how the tests announce oversized
// or unfinished messages.
std::string header(int opCode, uint32_t length)
{
    QMXHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.opCode = (int16_t) opCode;
    hdr.length = length;
    char buf[QMX_HEADER_LEN];
    xdr_packQMXHeader(buf, &hdr);
    return std::string(buf, sizeof buf);
}

// The length in the header counts the body alone, not the header: a 100-byte body gives a length
// of 100 and 116 bytes on the wire.
std::string message(int opCode, const std::string &body)
{
    return header(opCode, (uint32_t) body.size()) + body;
}

// Decodes just the header, so the data must hold at least QMX_HEADER_LEN bytes. The cast drops
// const because xdrmem_create takes a plain pointer; decoding only reads from it.
int opCodeOf(const char *data)
{
    QMXHeader hdr;
    XDR xdrs;
    xdrmem_create(&xdrs, (char *) data, QMX_HEADER_LEN, XDR_DECODE);
    xdr_QMXHeader(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    return hdr.opCode;
}

// Expects one send to take all the bytes. A failed ASSERT leaves only this function, so the
// calling test goes on with the failure recorded.
void sendAll(int fd, const std::string &bytes)
{
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t) bytes.size());
}

}  // namespace

// Fixture that starts a test with an empty channel table and closes afterwards both the channels
// and the plain sockets the test made. A typical test gets a channel from acceptedChannel, writes
// to the raw peer, runs the select loop through pass or passUntil, and then asks ready, usable or
// broken what that last pass reported.
class Channels : public ::testing::Test {
protected:
    // Descriptors that belong to the test and not to the channel table. An entry of -1 marks one
    // that dropRaw has closed already.
    std::vector<int> rawFds;
    // Filled by the latest pass and indexed by channel number, unlike the caller's own masks,
    // which are indexed by descriptor.
    chanMasks result;

    void SetUp() override
    {
        // With the default action, a write to a socket whose peer has gone would kill the test
        // process; ignored, it comes back as EPIPE, which the channel code can report.
        signal(SIGPIPE, SIG_IGN);
        // The rows start again from 0, which the tests that name row numbers or look at chanIndex
        // depend on.
        ASSERT_EQ(chanResetTable_(), 0);
    }
    void TearDown() override
    {
        // Done here as well as in the test that replaces the clock, since a failed ASSERT leaves a
        // test before its own reset. The close of a -1 entry further down just fails without
        // effect.
        kzSysReset();
        chanCloseAll_();
        for (int fd : rawFds)
            close(fd);
    }
    // Hands the descriptor back so that it can wrap the call that makes it. A failed call's -1 may
    // be recorded too, as closing it does nothing.
    int keep(int fd)
    {
        rawFds.push_back(fd);
        return fd;
    }
    // Closes a peer in the middle of a test. The entry is set to -1 because the kernel may give
    // the same number to a later descriptor, which TearDown would otherwise close by mistake.
    void dropRaw(int fd)
    {
        close(fd);
        for (int &kept : rawFds)
            if (kept == fd)
                kept = -1;
    }

    // One pass of the select loop with no descriptors of our own.
    int pass(int waitMs = 2000)
    {
        // The result is the number of ready channels and descriptors, 0 when the wait runs out and
        // -1 when select fails. The milliseconds are split for timeval: 2000 becomes 2 s and 0 us,
        // 20 becomes 0 s and 20000 us.
        chanMasks mine;
        FD_ZERO(&mine.rmask);
        struct timeval tv = {waitMs / 1000, (waitMs % 1000) * 1000};
        return chanSelect_(&mine, &result, &tv);
    }
    // For a buffered channel this means that a whole message waits to be dequeued, not merely that
    // bytes arrived; for a listening or datagram channel it means there is something to accept or
    // receive.
    bool ready(int ch) { return FD_ISSET(ch, &result.rmask); }
    // Tells that a channel can be written to; for a connect in progress it is the sign that the
    // connect has succeeded.
    bool usable(int ch) { return FD_ISSET(ch, &result.wmask); }
    // Tells that the channel failed; the cause is then in the error field of its table row.
    bool broken(int ch) { return FD_ISSET(ch, &result.emask); }

    // Passes until 'done' holds, at most 'limit' of them.
    bool passUntil(const std::function<bool()> &done, int limit = 20)
    {
        // A pass comes before the first look at the condition, so the condition sees fresh masks
        // and not those of an earlier step. With the default time-out and limit, a condition that
        // stays false costs at most about 40 seconds.
        for (int i = 0; i < limit; i++) {
            if (pass() < 0)
                return false;
            if (done())
                return true;
        }
        return false;
    }

    // A buffered channel accepted from a raw client; the client's socket
    // goes to '*peer'.
    int acceptedChannel(int *peer)
    {
        // Port 0 gives a free port, read back from the socket for the client to connect to. A
        // negative return means that some step failed, and callers check for it before they use
        // the channel or the peer.
        int lch = chanServSocket_(SOCK_STREAM, 0, 5, 0);
        if (lch < 0)
            return -1;
        struct sockaddr_in addr = loopback(portOf(chanSock_(lch)));
        *peer = keep(socket(AF_INET, SOCK_STREAM, 0));
        // This blocking connect returns although nobody has accepted yet: the kernel finishes the
        // handshake and keeps the connection in the listener's queue until chanAccept_ takes it.
        if (connect(*peer, (struct sockaddr *) &addr, sizeof addr) < 0)
            return -1;
        if (!passUntil([&] { return ready(lch); }))
            return -1;
        struct sockaddr_in from;
        int ch = chanAccept_(lch, &from);
        // The accepted connection has a socket of its own, so the listener can go. Its row becomes
        // free and may be used by the next channel the test opens.
        chanClose_(lch);
        return ch;
    }

    // The first buffer on the receive queue, or null when the queue is empty. The queue is a ring
    // through a head buffer, so a head that points to itself means empty. The buffer may be
    // part-read or complete and waiting. Only for buffered channels: an unbuffered one has no
    // queue head to follow.
    const chanBuf *assembling(int ch)
    {
        const chanEntry *e = chanEntryOf_(ch);
        return e->recvQ->next == e->recvQ ? nullptr : e->recvQ->next;
    }
};

// Sends datagrams of several sizes through one pair of channels, then checks the three ways of
// waiting: up to a time-out, not at all with -1, and running out. A stream channel is refused by
// both datagram calls.
TEST_F(Channels, DatagramsArriveWithTheirExactLength)
{
    int server = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(chanEntryOf_(server)->state, CH_SERVER);
    struct sockaddr_in to = loopback(portOf(chanSock_(server)));
    int client = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(client, 0);

    struct Case {
        int sent;
        int expected;   // a datagram longer than the buffer is cut to it
    } cases[] = {{0, 0}, {1, 1}, {16, 16}, {300, 300}, {8192, 8192}, {9000, 8192}};
    // The empty datagram is a real one: its receive returns 0, which is neither an end of file nor
    // an error. The 9000-byte one shows the cut, returning 8192 with the first 8192 bytes intact.
    for (const Case &c : cases) {
        std::string data(c.sent, '\0');
        for (int i = 0; i < c.sent; i++)
            data[i] = (char) (i * 7);
        ASSERT_EQ(chanSendDgram_(client, data.data(), c.sent, &to), 0);
        // Filled with a value other than the data's start, so that a receive that reports a length
        // without storing the bytes does not pass the comparison.
        std::vector<char> buf(8192, '\x55');
        struct sockaddr_in from;
        EXPECT_EQ(chanRcvDgram_(server, buf.data(), 8192, &from, 2000), c.expected) << c.sent;
        EXPECT_EQ(memcmp(buf.data(), data.data(), c.expected), 0);
        // Both sides are in network byte order, so they compare without conversion.
        EXPECT_EQ(from.sin_port, portOf(chanSock_(client)));
    }

    // After the select loop reported the socket, the receive does not wait;
    // when nothing is there it says so without failing the socket.
    ASSERT_EQ(chanSendDgram_(client, (char *) "ping", 4, &to), 0);
    ASSERT_TRUE(passUntil([&] { return ready(server); }));
    char buf[64];
    EXPECT_EQ(chanRcvDgram_(server, buf, sizeof buf, nullptr, -1), 4);
    kzerrno = 0;
    // The previous receive took the only datagram. With -1 the call does not wait, yet an empty
    // socket is still reported as a time-out, so a caller can treat both cases alike.
    EXPECT_EQ(chanRcvDgram_(server, buf, sizeof buf, nullptr, -1), -1);
    EXPECT_EQ(kzerrno, KZE_TIMEOUT);
    EXPECT_EQ(chanRcvDgram_(server, buf, sizeof buf, nullptr, 1), -1);
    EXPECT_EQ(kzerrno, KZE_TIMEOUT);

    // A stream channel is the wrong type for these calls. The error is the internal one, which
    // tells a wrong call apart from a network failure.
    int stream = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(chanRcvDgram_(stream, buf, sizeof buf, nullptr, -1), -1);
    EXPECT_EQ(kzerrno, KZE_INTERNAL);
    EXPECT_EQ(chanSendDgram_(stream, buf, 1, &to), -1);
    EXPECT_EQ(kzerrno, KZE_INTERNAL);
}

// Several queued datagrams come in one receive, in order, each with its
// length and sender; at most the count asked for; none queued is a
// time-out, not a failure.
TEST_F(Channels, QueuedDatagramsComeInOneBatch)
{
    int server = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(server, 0);
    struct sockaddr_in to = loopback(portOf(chanSock_(server)));
    int first = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    int second = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Two senders take turns so that the sender's address is checked per datagram and not just
    // once for the batch. The sizes include an empty datagram and one longer than a buffer.
    struct Sent {
        int from;
        std::string bytes;
    } sent[] = {{first, "one"}, {second, std::string(300, 'b')}, {first, ""}, {second, std::string(9000, 'd')},
                {first, "five"}};
    for (const Sent &d : sent)
        ASSERT_EQ(chanSendDgram_(d.from, const_cast<char *>(d.bytes.data()), (int) d.bytes.size(), &to), 0);

    std::vector<std::vector<char>> bufs(3, std::vector<char>(8192));
    chanDgram batch[3];
    // Each slot brings its own buffer and capacity. The length starts at -1 so that a slot the
    // receive failed to fill cannot look like an empty datagram.
    for (int i = 0; i < 3; i++)
        batch[i] = {bufs[i].data(), 8192, -1, {}};
    size_t next = 0;
    // Five datagrams meet three slots: the first call fills all three, and the second returns 2 at
    // once and does not wait for a third. The index into the sent list runs on across both calls,
    // which checks the order as well.
    for (int expected : {3, 2}) {
        ASSERT_EQ(chanRcvDgrams_(server, batch, 3), expected);
        for (int i = 0; i < expected; i++, next++) {
            // A datagram longer than the slot is cut to it: of the 9000 bytes sent, 8192 are
            // expected.
            size_t want = std::min<size_t>(sent[next].bytes.size(), 8192);
            EXPECT_EQ(batch[i].len, (int) want) << next;
            EXPECT_EQ(std::string(batch[i].buf, batch[i].len), sent[next].bytes.substr(0, want)) << next;
            EXPECT_EQ(batch[i].from.sin_port, portOf(chanSock_(sent[next].from))) << next;
        }
    }
    kzerrno = 0;
    // The slots still hold the previous batch here, so only the return value says that nothing new
    // came.
    EXPECT_EQ(chanRcvDgrams_(server, batch, 3), -1);
    EXPECT_EQ(kzerrno, KZE_TIMEOUT);

    int stream = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
    // The count must lie between 1 and CHAN_DGRAM_BATCH_MAX. The larger value is refused before
    // the slots are used, or the call would run past the three that exist.
    for (int count : {0, CHAN_DGRAM_BATCH_MAX + 1}) {
        EXPECT_EQ(chanRcvDgrams_(server, batch, count), -1) << count;
        EXPECT_EQ(kzerrno, KZE_INTERNAL);
    }
    EXPECT_EQ(chanRcvDgrams_(stream, batch, 1), -1);
    EXPECT_EQ(kzerrno, KZE_INTERNAL);
}

// A paused channel is not waited on although its socket is readable; taken
// back, it is reported at once.
TEST_F(Channels, PausedChannelIsLeftOutOfTheWait)
{
    // The datagram is already queued when the channel is paused, so the socket stays readable
    // throughout and only the pause can keep the loop from reporting it.
    int server = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(server, 0);
    struct sockaddr_in to = loopback(portOf(chanSock_(server)));
    int client = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(chanSendDgram_(client, (char *) "x", 1, &to), 0);
    ASSERT_EQ(chanPause_(server, 1), 0);
    // Nothing else is waited on: the wait ends at its time-out.
    EXPECT_EQ(pass(100), 0);
    ASSERT_EQ(chanPause_(server, 0), 0);
    // Nothing was sent in between: the datagram kept its place in the socket while the channel was
    // paused.
    EXPECT_EQ(pass(), 1);
    EXPECT_TRUE(ready(server));
    // A number far beyond the rows in use. The refusal comes through cherrno, as it does for a
    // closed row.
    EXPECT_EQ(chanPause_(CHAN_DGRAM_BATCH_MAX * 100, 1), -1);
    EXPECT_EQ(cherrno, CHERR_BAD_CHANNEL);
    chanClose_(server);
    EXPECT_EQ(chanPause_(server, 1), -1);
    // A closed row starts unpaused when it is used again.
    int again = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    // The new channel takes the row just closed, so a pause left over from its last user would
    // silently keep the new one out of the wait.
    EXPECT_EQ(chanEntryOf_(again)->paused, 0);
}

// select looks at the descriptors up to the highest one waited on, the
// caller's own included, not at all FD_SETSIZE.
int selectWidth = -1;
// Notes the width that chanSelect_ asked for and then does the real select, so the loop behaves as
// usual while it is watched.
int recordingSelect(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    selectWidth = nfds;
    return select(nfds, r, w, e, tv);
}

TEST_F(Channels, SelectWaitsUpToTheHighestDescriptor)
{
    int server = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(server, 0);
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    keep(pfd[0]);
    keep(pfd[1]);
    // Descriptor 700 is far above the others in use, so the width shows whether the caller's own
    // descriptor was counted. The duplicate is closed separately from the pipe end it was made
    // from.
    int high = keep(dup2(pfd[0], 700));
    ASSERT_EQ(high, 700);
    kzSock.select = recordingSelect;
    struct Case {
        int own;        // the caller's descriptor, -1 for none
        // The width select takes is the highest descriptor plus one: 701 when 700 is waited on,
        // and otherwise the larger of the channel's socket and the caller's descriptor, plus one.
        int expected;
    } cases[] = {{-1, chanSock_(server) + 1}, {high, high + 1}, {pfd[0], std::max(pfd[0], chanSock_(server)) + 1}};
    for (const Case &c : cases) {
        chanMasks mine;
        FD_ZERO(&mine.rmask);
        if (c.own >= 0)
            FD_SET(c.own, &mine.rmask);
        // A zero wait only polls, as the width is of interest here and not the readiness.
        struct timeval tv = {0, 0};
        // Set back before each call, so that a pass which skipped select could not show the width
        // of the case before.
        selectWidth = -1;
        EXPECT_GE(chanSelect_(&mine, &result, &tv), 0);
        EXPECT_EQ(selectWidth, c.expected) << c.own;
    }
    // The real calls go back in before the test ends, so that later tests do not run through the
    // recorder.
    kzSock = kzSockDefault;
}

// Connecting a datagram socket sends nothing and so succeeds even with nobody at the other end.
// The refusal arrives only after the first datagram, and the next receive picks it up as
// KZE_SERVER_DOWN.
TEST_F(Channels, ConnectedDatagramToClosedPortIsServerDown)
{
    int client = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in peer = loopback(closedPort(SOCK_DGRAM));
    ASSERT_EQ(chanConnect_(client, &peer, 0), 0);
    EXPECT_EQ(chanEntryOf_(client)->state, CH_CONNECTED);
    // The channel is connected already, and a second connect counts as a wrong call even to the
    // same peer.
    EXPECT_EQ(chanConnect_(client, &peer, 0), -1);
    EXPECT_EQ(kzerrno, KZE_INTERNAL);
    // Without an address the datagram goes to the peer fixed by the connect.
    ASSERT_EQ(chanSendDgram_(client, (char *) "x", 1, nullptr), 0);
    char buf[16];
    EXPECT_EQ(chanRcvDgram_(client, buf, sizeof buf, nullptr, 2000), -1);
    EXPECT_EQ(kzerrno, KZE_SERVER_DOWN);
}

// Feeds one 116-byte message through the loop in six pieces, one pass for each, and checks that
// the channel becomes ready with the last piece and not before.
TEST_F(Channels, MessageInSmallPiecesIsReassembled)
{
    int peer;
    int ch = acceptedChannel(&peer);
    ASSERT_GE(ch, 0);
    std::string body(100, '\0');
    for (int i = 0; i < 100; i++)
        body[i] = (char) (i + 1);
    std::string msg = message(OP_HINFO_REPLY, body);
    // Header in 5, 5 and 6 bytes, body in 30, 30 and 40.
    int cuts[] = {5, 5, 6, 30, 30, 40};
    size_t at = 0;
    for (size_t piece = 0; piece < 6; piece++) {
        sendAll(peer, msg.substr(at, cuts[piece]));
        at += cuts[piece];
        int count = pass();
        const chanBuf *buf = assembling(ch);
        ASSERT_NE(buf, nullptr);
        // The position counts header and body together: 5, 10 and 16 while the header comes in,
        // then 46, 76 and 116.
        EXPECT_EQ(buf->pos, (int) at);
        if (at < msg.size()) {
            EXPECT_FALSE(ready(ch)) << "after " << at << " bytes";
            // The socket was readable in this pass, but a part-read message is not counted, so a
            // caller of the loop is not told about a channel it can do nothing with yet.
            EXPECT_EQ(count, 0) << "after " << at << " bytes";
            // The body is allocated once the header is in, not before.
            EXPECT_EQ(buf->len, at < 16 ? 16 : 116);
        } else {
            EXPECT_TRUE(ready(ch));
            EXPECT_GE(count, 1);
        }
        EXPECT_FALSE(broken(ch));
    }
    chanBuf *got = nullptr;
    // The dequeued buffer belongs to the caller, who frees it. It holds the header followed by the
    // body, as sent.
    ASSERT_EQ(chanDequeue_(ch, &got), 0);
    EXPECT_EQ(got->len, 116);
    EXPECT_EQ(std::string(got->data, got->len), msg);
    chanFreeBuf_(got);
    // The queue is empty again, which gives an error of its own and leaves the channel usable.
    EXPECT_EQ(chanDequeue_(ch, &got), -1);
    EXPECT_EQ(cherrno, CHERR_NO_MESSAGE);
}

TEST_F(Channels, MessagesBackToBackAreTakenOneAtATime)
{
    int peer;
    int ch = acceptedChannel(&peer);
    ASSERT_GE(ch, 0);
    // One send carries 16 + 56 + 16 bytes, so the reader has to find the message boundaries from
    // the headers and cannot rely on how the bytes arrive.
    sendAll(peer, message(OP_HINFO_REQ, "") + message(OP_LINFO_REPLY, std::string(40, 'b'))
                      + message(OP_LINFO_REQ, ""));
    int expected[] = {OP_HINFO_REQ, OP_LINFO_REPLY, OP_LINFO_REQ};
    for (int op : expected) {
        ASSERT_TRUE(passUntil([&] { return ready(ch); }));
        // Until it is taken nothing more is read, and the bytes behind it
        // do not wake the loop.
        int queued = 0, stillQueued = 0;
        // FIONREAD gives the bytes still unread in the socket. Comparing the count before and
        // after an extra pass shows that the pass took nothing while a message was waiting.
        ioctl(chanSock_(ch), FIONREAD, &queued);
        EXPECT_EQ(pass(20), 0);
        ioctl(chanSock_(ch), FIONREAD, &stillQueued);
        EXPECT_EQ(stillQueued, queued);
        chanBuf *got = nullptr;
        ASSERT_EQ(chanDequeue_(ch, &got), 0);
        EXPECT_EQ(opCodeOf(got->data), op);
        // The middle message has a 40-byte body, which makes 56 with its header; the other two are
        // bare headers of 16 bytes.
        EXPECT_EQ(got->len, op == OP_LINFO_REPLY ? 56 : 16);
        chanFreeBuf_(got);
    }
    chanBuf *none = nullptr;
    EXPECT_EQ(chanDequeue_(ch, &none), -1);
    EXPECT_EQ(cherrno, CHERR_NO_MESSAGE);
}

TEST_F(Channels, OversizedHeaderBreaksTheChannelWithoutAllocating)
{
    // The limit itself is allowed and one more is refused. The largest 32-bit value also shows
    // that adding the header size to it does not wrap round to a small, acceptable number.
    struct Case {
        uint32_t length;
        bool refused;
    } cases[] = {{0xFFFFFFFFu, true}, {KZ_MSG_MAX_LEN + 1u, true}, {KZ_MSG_MAX_LEN, false}};
    for (const Case &c : cases) {
        int peer;
        int ch = acceptedChannel(&peer);
        ASSERT_GE(ch, 0);
        sendAll(peer, header(OP_HINFO_REPLY, c.length));
        // Ends on either outcome, a break or a fully read header, so that a wrong decision shows
        // in the checks below and not as a run of time-outs.
        ASSERT_TRUE(passUntil([&] {
            return broken(ch) || (assembling(ch) && assembling(ch)->pos == 16);
        }));
        if (!c.refused) {
            EXPECT_FALSE(broken(ch));
            // The total length is known from the header although no body byte has come. It is the
            // size of the message, not of the memory held for it.
            EXPECT_EQ(assembling(ch)->len, 16 + KZ_MSG_MAX_LEN);
            chanClose_(ch);
            continue;
        }
        EXPECT_TRUE(broken(ch)) << c.length;
        EXPECT_FALSE(ready(ch));
        EXPECT_EQ(chanEntryOf_(ch)->error, CHAN_ERR_PROTOCOL);
        // The header is dropped, not kept as a message, and no body buffer
        // was sized from it (the sanitizer build aborts on such a request).
        EXPECT_EQ(assembling(ch), nullptr);
        chanBuf *got = nullptr;
        EXPECT_EQ(chanDequeue_(ch, &got), -1);
        // Nothing more is read from it, and it no longer wakes the loop.
        sendAll(peer, std::string(64, 'x'));
        EXPECT_EQ(pass(20), 0);
        int unread = 0;
        ioctl(chanSock_(ch), FIONREAD, &unread);
        // All 64 bytes are still in the socket: after a bad header there is no way to tell where a
        // next message would start, so the channel stops reading for good.
        EXPECT_EQ(unread, 64);
        chanClose_(ch);
    }
}

// A header announcing a large body sizes nothing: the buffer holds what
// came, plus room for one chunk, and grows as the body arrives (a peer
// announcing 16 MiB per connection and sending little would otherwise pin
// 16 MiB each).
TEST_F(Channels, BodyBufferGrowsWithWhatArrives)
{
    int peer;
    int ch = acceptedChannel(&peer);
    ASSERT_GE(ch, 0);
    // Three chunks and a bit, so that the buffer has to grow more than once and does not end on a
    // chunk boundary.
    std::string body(3 * CHAN_READ_CHUNK + 123, '\0');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char) (i * 7 + 1);
    std::string msg = message(OP_HINFO_REPLY, body);
    sendAll(peer, msg.substr(0, 16 + 100));
    ASSERT_TRUE(passUntil([&] { return assembling(ch) && assembling(ch)->pos == 116; }));
    const chanBuf *buf = assembling(ch);
    // The length is the whole announced message, while the capacity is only the header and one
    // chunk: memory follows what arrives, not what is promised.
    EXPECT_EQ(buf->len, (int) msg.size());
    EXPECT_EQ(buf->cap, 16 + CHAN_READ_CHUNK);

    // The rest in pieces: the room doubles, never past the message.
    size_t at = 116;
    while (at < msg.size()) {
        // At most 40000 bytes go out at a time, and the wait after each piece keeps the sender and
        // the reader in step, so the capacity can be judged against a known position.
        size_t piece = std::min<size_t>(40000, msg.size() - at);
        sendAll(peer, msg.substr(at, piece));
        at += piece;
        ASSERT_TRUE(passUntil([&] { return assembling(ch)->pos == (int) at; }));
        buf = assembling(ch);
        EXPECT_LE(buf->cap, (int) msg.size());
        // Keeps the memory in proportion to the bytes received. At position 40116, for example,
        // the buffer may hold no more than 80232 bytes plus two chunks.
        EXPECT_LE(buf->cap, 2 * (int) at + 2 * CHAN_READ_CHUNK);
    }
    EXPECT_TRUE(ready(ch));
    chanBuf *got = nullptr;
    ASSERT_EQ(chanDequeue_(ch, &got), 0);
    // The whole content is compared because growing moves the data: bytes lost or shifted in a
    // move would show here.
    EXPECT_EQ(std::string(got->data, got->len), msg);
    chanFreeBuf_(got);
}

// Each channel has its own bound on what a header may announce.
TEST_F(Channels, HeaderAboveTheChannelsBoundBreaksIt)
{
    // Covers one above the bound, exactly the bound, and a bound of 0, under which a body of a
    // single byte is already too long.
    struct Case {
        unsigned bound;
        uint32_t length;
        bool refused;
    } cases[] = {
        {1024, 1025, true},
        {1024, 1024, false},
        {0, 1, true},
        // A bound above the protocol's is the protocol's.
        {0xFFFFFFFFu, KZ_MSG_MAX_LEN + 1u, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        int peer;
        int ch = acceptedChannel(&peer);
        ASSERT_GE(ch, 0);
        // Set before the header is sent, since the bound is applied when the header has been read.
        ASSERT_EQ(chanSetMsgMax_(ch, c.bound), 0);
        sendAll(peer, header(OP_HINFO_REPLY, c.length));
        // As soon as 16 bytes are in, the header has been judged, so one of the two conditions
        // must come true for an accepted and for a refused length alike.
        ASSERT_TRUE(passUntil([&] { return broken(ch) || (assembling(ch) && assembling(ch)->pos == 16); }));
        EXPECT_EQ(broken(ch), c.refused);
        EXPECT_EQ(chanEntryOf_(ch)->error, c.refused ? CHAN_ERR_PROTOCOL : 0);
        chanClose_(ch);
        dropRaw(peer);
    }
    EXPECT_EQ(chanSetMsgMax_(-1, 10), -1);
    EXPECT_EQ(cherrno, CHERR_BAD_CHANNEL);
}

static time_t fixedNow = 0;
// Stands in for time(), including the optional pointer, so that the test moves the clock by
// assigning fixedNow and does not have to wait.
static time_t fixedTime(time_t *out)
{
    if (out)
        *out = fixedNow;
    return fixedNow;
}

// The time a part-read message began is kept, so that its holder can
// close a channel whose peer never finishes.
TEST_F(Channels, PartReadMessageKeepsTheTimeItBegan)
{
    int peer;
    int ch = acceptedChannel(&peer);
    ASSERT_GE(ch, 0);
    kzSys.time = fixedTime;
    fixedNow = 5000;
    // Zero means that no message is part-read.
    EXPECT_EQ(chanPartialSince_(ch), 0);
    std::string msg = message(OP_HINFO_REPLY, std::string(50, 'z'));
    // Ten bytes are less than a header, and the message counts as begun all the same: a peer that
    // stalls inside the header can be timed out too.
    sendAll(peer, msg.substr(0, 10));
    ASSERT_TRUE(passUntil([&] { return assembling(ch) && assembling(ch)->pos == 10; }));
    EXPECT_EQ(chanPartialSince_(ch), 5000);
    // Later pieces do not move it.
    fixedNow = 5007;
    sendAll(peer, msg.substr(10, 20));
    ASSERT_TRUE(passUntil([&] { return assembling(ch)->pos == 30; }));
    EXPECT_EQ(chanPartialSince_(ch), 5000);
    sendAll(peer, msg.substr(30));
    ASSERT_TRUE(passUntil([&] { return ready(ch); }));
    // The message is complete but not yet dequeued. The time is cleared already, so a slow reader
    // on this side is not mistaken for a slow peer.
    EXPECT_EQ(chanPartialSince_(ch), 0);
    chanBuf *got = nullptr;
    ASSERT_EQ(chanDequeue_(ch, &got), 0);
    chanFreeBuf_(got);
    // The next message starts its own time.
    fixedNow = 6000;
    sendAll(peer, msg.substr(0, 3));
    ASSERT_TRUE(passUntil([&] { return assembling(ch) && assembling(ch)->pos == 3; }));
    EXPECT_EQ(chanPartialSince_(ch), 6000);
    kzSysReset();
    // An invalid channel number also gives 0 and so reads as nothing pending.
    EXPECT_EQ(chanPartialSince_(-1), 0);
}

TEST_F(Channels, PeerClosingMidBodyIsReportedOnceAndDoesNotSpin)
{
    int peer;
    int ch = acceptedChannel(&peer);
    ASSERT_GE(ch, 0);
    std::string msg = message(OP_HINFO_REPLY, std::string(100, 'q'));
    // The header and 40 of the 100 body bytes, so the close falls in the middle of the body.
    sendAll(peer, msg.substr(0, 56));
    ASSERT_TRUE(passUntil([&] { return assembling(ch) && assembling(ch)->pos == 56; }));
    dropRaw(peer);

    // A stale EINTR must not turn end of file into "try again".
    errno = EINTR;
    ASSERT_TRUE(passUntil([&] { return broken(ch); }, 3));
    // The part-read message is not passed on as if it were whole; the channel is reported through
    // the error mask only.
    EXPECT_FALSE(ready(ch));
    EXPECT_FALSE(usable(ch));
    EXPECT_EQ(chanEntryOf_(ch)->error, CHAN_ERR_CONN_RESET);

    // The dead socket is not waited on: with nothing else to do the loop
    // times out instead of returning at once.
    EXPECT_EQ(pass(20), 0);
    // Another event: the broken channel is reported with it.
    int server = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    struct sockaddr_in to = loopback(portOf(chanSock_(server)));
    int client = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(chanSendDgram_(client, (char *) "hi", 2, &to), 0);
    ASSERT_TRUE(passUntil([&] { return ready(server); }));
    EXPECT_TRUE(broken(ch));
}

TEST_F(Channels, CompleteMessageWaitingWhilePeerLeavesDoesNotSpin)
{
    int peer;
    int ch = acceptedChannel(&peer);
    ASSERT_GE(ch, 0);
    sendAll(peer, message(OP_CINFO, "abcd"));
    ASSERT_TRUE(passUntil([&] { return ready(ch); }));
    dropRaw(peer);
    // The socket now reads end of file, but a message waits to be taken.
    EXPECT_EQ(pass(20), 0);
    chanBuf *got = nullptr;
    ASSERT_EQ(chanDequeue_(ch, &got), 0);
    EXPECT_EQ(got->len, 20);
    chanFreeBuf_(got);
    // With the message taken the socket is read again, and only now does the end of file break the
    // channel. A peer may therefore send and close at once without its message being lost.
    ASSERT_TRUE(passUntil([&] { return broken(ch); }, 3));
    EXPECT_EQ(chanEntryOf_(ch)->error, CHAN_ERR_CONN_RESET);
}

TEST_F(Channels, NonBlockingConnectToClosedPortIsBroken)
{
    int ch = chanOpen_(htonl(INADDR_LOOPBACK), closedPort(SOCK_STREAM), 0);
    // A refused loopback connect may show at once or only later through the loop, and both are
    // right. At once, there is no channel to close.
    if (ch < 0) {
        EXPECT_EQ(cherrno, CHERR_SYSCALL);   // refused at once
        return;
    }
    // Gathered over all the passes, because select reports the socket of a failed connect as
    // writable too. Looking only at the last pass would miss a channel that was called usable for
    // a moment.
    bool everUsable = false;
    ASSERT_TRUE(passUntil([&] {
        everUsable |= usable(ch);
        return broken(ch);
    }));
    EXPECT_FALSE(everUsable);
    EXPECT_NE(chanEntryOf_(ch)->state, CH_CONNECTED);
    EXPECT_EQ(chanEntryOf_(ch)->error, CHAN_ERR_CONNECT);
    chanBuf *buf;
    ASSERT_EQ(chanAllocBuf_(&buf, 16), 0);
    buf->len = 16;
    // A refused enqueue leaves the buffer with the caller, hence the free in the other branch. An
    // accepted one would belong to the channel and go with its close.
    if (chanEnqueue_(ch, buf) == 0) {
        ADD_FAILURE() << "a failed connect took a message";
    } else {
        EXPECT_EQ(cherrno, CHERR_NOT_CONNECTED);
        chanFreeBuf_(buf);
    }
    EXPECT_EQ(chanClose_(ch), 0);
}

TEST_F(Channels, NonBlockingConnectCompletesAndCarriesMessages)
{
    // The listener is a raw socket, so that the channel under test is the only one in the loop.
    int lsock = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in addr = loopback(0);
    bind(lsock, (struct sockaddr *) &addr, sizeof addr);
    listen(lsock, 5);
    int ch = chanOpen_(htonl(INADDR_LOOPBACK), portOf(lsock), 0);
    ASSERT_GE(ch, 0);
    // Depending on timing the connect may be finished already. Only while it is still pending can
    // the refusal of an early message be checked.
    if (chanEntryOf_(ch)->state == CH_CONNECTING) {
        chanBuf *early;
        ASSERT_EQ(chanAllocBuf_(&early, 16), 0);
        early->len = 16;
        ASSERT_EQ(chanEnqueue_(ch, early), -1);
        EXPECT_EQ(cherrno, CHERR_NOT_CONNECTED);
        chanFreeBuf_(early);
    }
    // The pass that finds the socket writable also looks at the outcome of the connect and moves
    // the state to connected; from then on messages can be queued.
    ASSERT_TRUE(passUntil([&] { return usable(ch); }));
    EXPECT_FALSE(broken(ch));
    EXPECT_EQ(chanEntryOf_(ch)->state, CH_CONNECTED);

    std::string msg = message(OP_CINFO, "hello, peer");
    chanBuf *buf;
    ASSERT_EQ(chanAllocBuf_(&buf, (int) msg.size()), 0);
    memcpy(buf->data, msg.data(), msg.size());
    buf->len = (int) msg.size();
    ASSERT_EQ(chanEnqueue_(ch, buf), 0);
    const chanEntry *e = chanEntryOf_(ch);
    // The send queue is a ring like the receive queue, so a head that points to itself means that
    // the whole message has gone to the socket and its buffer has been taken off.
    ASSERT_TRUE(passUntil([&] { return e->sendQ->next == e->sendQ; }));
    // Accepting this late works because the kernel completed the connection in the listen queue
    // and holds the bytes that were sent until somebody reads them.
    int accepted = keep(accept(lsock, nullptr, nullptr));
    std::string got(msg.size(), '\0');
    ASSERT_EQ(recv(accepted, got.data(), got.size(), MSG_WAITALL), (ssize_t) msg.size());
    EXPECT_EQ(got, msg);
}

TEST_F(Channels, QueuedWritesDrainInOrder)
{
    int peer;
    int ch = acceptedChannel(&peer);
    ASSERT_GE(ch, 0);
    // The peer must not block: the inner loop below reads until the socket is empty and then has
    // to return to the select loop, which supplies the next bytes.
    fcntl(peer, F_SETFL, O_NONBLOCK);
    // Small socket buffers: every message needs several writes.
    int small = 32768;
    setsockopt(chanSock_(ch), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string expected;
    // Each message is 1 MiB plus its header and filled with its own letter, so that mixed or
    // reordered parts would show in the comparison.
    for (int m = 0; m < 3; m++) {
        std::string msg = message(OP_LINFO_REPLY, std::string(1 << 20, (char) ('A' + m)));
        chanBuf *buf;
        ASSERT_EQ(chanAllocBuf_(&buf, (int) msg.size()), 0);
        memcpy(buf->data, msg.data(), msg.size());
        buf->len = (int) msg.size();
        ASSERT_EQ(chanEnqueue_(ch, buf), 0);
        expected += msg;
    }
    const chanEntry *e = chanEntryOf_(ch);
    std::string received;
    int passes = 0;
    std::vector<char> chunk(1 << 16);
    // The bound on the passes ends the test when the channel stops writing; the size check
    // afterwards then reports what is absent.
    while (received.size() < expected.size() && passes < 20000) {
        pass(100);
        passes++;
        EXPECT_FALSE(broken(ch));
        ssize_t cc;
        while ((cc = recv(peer, chunk.data(), chunk.size(), 0)) > 0)
            received.append(chunk.data(), (size_t) cc);
    }
    EXPECT_EQ(received.size(), expected.size());
    // Compared as a plain condition, so a mismatch does not print two strings of 3 MiB each.
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(e->sendQ->next, e->sendQ);
    EXPECT_GT(passes, 3);   // one write per pass: the socket took it in parts
}

TEST_F(Channels, WriteToVanishedPeerIsReportedBroken)
{
    int peer;
    int ch = acceptedChannel(&peer);
    ASSERT_GE(ch, 0);
    dropRaw(peer);
    // Two buffers of 64 KiB, because the kernel may still accept the first write after the peer
    // has gone and report the error only on a later one.
    for (int m = 0; m < 2; m++) {
        chanBuf *buf;
        ASSERT_EQ(chanAllocBuf_(&buf, 1 << 16), 0);
        buf->len = 1 << 16;
        ASSERT_EQ(chanEnqueue_(ch, buf), 0);
    }
    // The read side may see the end of file first; either way it is broken.
    ASSERT_TRUE(passUntil([&] { return broken(ch); }, 10));
    int error = chanEntryOf_(ch)->error;
    EXPECT_TRUE(error == CHAN_ERR_WRITE || error == CHAN_ERR_CONN_RESET) << error;
    EXPECT_EQ(chanClose_(ch), 0);   // the queued buffers go with it
}

TEST_F(Channels, OpenCloseCyclesLeaveDescriptorCountFlat)
{
    int lsock = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in addr = loopback(0);
    bind(lsock, (struct sockaddr *) &addr, sizeof addr);
    listen(lsock, 64);
    u_short lport = portOf(lsock);
    u_short deadPort = closedPort(SOCK_STREAM);
    // Counted after the listener is open and the dead port has been found, so only what the cycles
    // themselves leave behind can change it.
    int before = openDescriptors();
    for (int cycle = 0; cycle < 100; cycle++) {
        int server = chanServSocket_(SOCK_DGRAM, 0, 0, CHAN_OPT_REUSEADDR);
        int client = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
        int out = chanOpen_(htonl(INADDR_LOOPBACK), lport, 0);
        int failed = chanOpen_(htonl(INADDR_LOOPBACK), deadPort, 0);
        ASSERT_GE(server, 0);
        ASSERT_GE(client, 0);
        ASSERT_GE(out, 0);
        // The refused connect may have failed at once, leaving no channel, or be pending, in which
        // case the loop must see it fail before it is closed.
        if (failed >= 0) {
            ASSERT_TRUE(passUntil([&] { return broken(failed); }));
        }
        // Wraps a socket that was accepted outside the channel code; closing the channel closes
        // the socket with it.
        int in = chanOpenSock_(accept(lsock, nullptr, nullptr), CHAN_OPT_NONBLOCK);
        ASSERT_GE(in, 0);
        // The server channel still holds this port, so the bind fails. The result -2 names the
        // bind as the step that failed, where -1 stands for an earlier one.
        int taken = chanServSocket_(SOCK_DGRAM, portOf(chanSock_(server)), 0, 0);
        EXPECT_EQ(taken, -2);   // bind failure closes what it made
        // The accepted end closes first, so that the outgoing side's
        // reserved port is not left waiting in TIME_WAIT.
        for (int c : {in, out, server, client, failed}) {
            if (c >= 0) {
                EXPECT_EQ(chanClose_(c), 0);
            }
        }
    }
    EXPECT_EQ(openDescriptors(), before);
    // Five channels at most are open at once, and the refused bind may need one more row for a
    // moment. A higher count would mean that closed rows are not being reused.
    EXPECT_LE(chanIndex, 6);
}

TEST_F(Channels, DescriptorsAtFdSetSizeAreRefused)
{
    int maxSize, growSize, allocSize;
    chanTableSizes_(&maxSize, &growSize, &allocSize);
    EXPECT_LE(maxSize, FD_SETSIZE);

    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The test needs descriptors numbered FD_SETSIZE and a little above; under a lower limit dup2
    // could not make one.
    if (limit.rlim_cur < FD_SETSIZE + 16)
        GTEST_SKIP() << "open-file limit too low";
    int before = openDescriptors();

    // A socket numbered FD_SETSIZE cannot go into select's sets.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    // dup2 puts the socket on exactly the first number that no longer fits into an fd_set.
    ASSERT_EQ(dup2(sock, FD_SETSIZE), FD_SETSIZE);
    close(sock);
    kzerrno = 0;
    EXPECT_EQ(chanOpenSock_(FD_SETSIZE, 0), -1);
    EXPECT_EQ(kzerrno, KZE_NO_CHANNELS);
    // The refused descriptor is closed as well: chanOpenSock_ takes it over even when it fails, so
    // a caller must not close it again.
    EXPECT_FALSE(isOpen(FD_SETSIZE));

    // Every lower descriptor in use: the next socket would be too high.
    std::vector<int> fillers;
    // Opens files until the kernel hands out a number at the limit, which proves that all the
    // lower ones are taken. That last one is closed again, as the tests below need a number which
    // is free but too high.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0)
            break;
        if (fd >= FD_SETSIZE) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    kzerrno = 0;
    EXPECT_EQ(chanServSocket_(SOCK_DGRAM, 0, 0, 0), -1);
    EXPECT_EQ(kzerrno, KZE_NO_CHANNELS);
    EXPECT_EQ(chanClientSocket_(AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(kzerrno, KZE_NO_CHANNELS);
    // The socket inside closedPort is a plain one and may have a high number, as it is not used
    // with select. Here the reason is looked up in cherrno and not in kzerrno.
    EXPECT_EQ(chanOpen_(htonl(INADDR_LOOPBACK), closedPort(SOCK_STREAM), 0), -1);
    EXPECT_EQ(cherrno, CHERR_NO_CHANNEL);
    for (int fd : fillers)
        close(fd);
    EXPECT_EQ(openDescriptors(), before);
    // A failed open must leave its row without a handle, or the row would be lost for later
    // channels.
    for (int i = 0; i < chanIndex; i++)
        EXPECT_EQ(chanEntryOf_(i)->handle, -1);

    // With room again, channels open as before.
    int ok = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    EXPECT_GE(ok, 0);
}

TEST_F(Channels, TableSizeFollowsTheOpenFileLimit)
{
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct Case {
        rlim_t limit;
        int maxSize;
        int growSize;
    } cases[] = {{64, 64, 6}, {4096, FD_SETSIZE, 40}};
    // With a limit of 64 the table may reach 64 rows and grows by 6; with 4096 it stops at
    // FD_SETSIZE and grows by 40.
    for (const Case &c : cases) {
        // The soft limit cannot be raised above the hard one, so a case that needs more is left
        // out.
        if (c.limit > saved.rlim_max)
            continue;
        struct rlimit lowered = saved;
        lowered.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        // The sizes are worked out when the table is reset, so the new limit has to be in force
        // before this call.
        ASSERT_EQ(chanResetTable_(), 0);
        int maxSize, growSize, allocSize;
        chanTableSizes_(&maxSize, &growSize, &allocSize);
        EXPECT_EQ(maxSize, c.maxSize);
        EXPECT_EQ(growSize, c.growSize);
        EXPECT_EQ(allocSize, c.growSize);
        std::vector<int> opened;
        // One channel more than the first allocation holds: the seventh makes 6 rows into 12, the
        // forty-first makes 40 into 80.
        for (int i = 0; i <= c.growSize; i++)
            opened.push_back(chanClientSocket_(AF_INET, SOCK_DGRAM, 0));
        EXPECT_GE(opened.back(), 0);
        // Sizes that are not wanted may be passed as null.
        chanTableSizes_(nullptr, nullptr, &allocSize);
        EXPECT_EQ(allocSize, 2 * c.growSize);
        chanCloseAll_();
    }
    // Limits belong to the whole process, so the old one is put back, and the table is sized anew
    // from it for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(chanResetTable_(), 0);
}

TEST_F(Channels, RowsAreReusedAndBadNumbersRefused)
{
    // In a fresh table the channels get the rows 0 to 4 in order.
    int ch[5];
    for (int &c : ch)
        c = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(ch[4], 4);
    ASSERT_EQ(chanClose_(2), 0);
    // The freed row is taken again before a new one is added, so chanIndex stays at 5: it counts
    // the rows handed out so far, not the channels open now.
    EXPECT_EQ(chanClientSocket_(AF_INET, SOCK_DGRAM, 0), 2);
    EXPECT_EQ(chanIndex, 5);

    ASSERT_EQ(chanClose_(3), 0);
    // A second close is told apart from a number outside the table: the former gives CHERR_CLOSED,
    // the latter KZE_INTERNAL.
    EXPECT_EQ(chanClose_(3), -1);
    EXPECT_EQ(cherrno, CHERR_CLOSED);
    EXPECT_EQ(chanClose_(-1), -1);
    EXPECT_EQ(kzerrno, KZE_INTERNAL);
    EXPECT_EQ(chanClose_(1 << 20), -1);
    EXPECT_EQ(kzerrno, KZE_INTERNAL);
    EXPECT_EQ(chanSock_(-1), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_CHANNEL);
    EXPECT_EQ(chanClientSocket_(AF_UNIX, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(kzerrno, KZE_INTERNAL);

    chanBuf *buf = nullptr;
    // Numbers outside the table are bad channels, while the closed row 3 and the unbuffered row 0
    // are valid rows that cannot carry queued messages. Both queue calls must make the same
    // distinction.
    struct Case {
        int chan;
        int cherr;
    } cases[] = {{-1, CHERR_BAD_CHANNEL}, {1 << 20, CHERR_BAD_CHANNEL},
                 {3, CHERR_NOT_CONNECTED}, {0, CHERR_NOT_CONNECTED}};   // 0 is unbuffered
    for (const Case &c : cases) {
        cherrno = 0;
        EXPECT_EQ(chanDequeue_(c.chan, &buf), -1);
        EXPECT_EQ(cherrno, c.cherr) << c.chan;
        cherrno = 0;
        EXPECT_EQ(chanEnqueue_(c.chan, buf), -1);
        EXPECT_EQ(cherrno, c.cherr) << c.chan;
    }
}

TEST_F(Channels, StreamConnectWithTimeOut)
{
    int lch = chanServSocket_(SOCK_STREAM, 0, 5, CHAN_OPT_REUSEADDR);
    ASSERT_GE(lch, 0);
    EXPECT_EQ(chanEntryOf_(lch)->type, CHAN_LISTEN);
    struct sockaddr_in peer = loopback(portOf(chanSock_(lch)));
    int ch = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(chanConnect_(ch, &peer, 2000), 0);
    EXPECT_EQ(chanEntryOf_(ch)->state, CH_CONNECTED);

    // A listener whose queue is full never answers; half a second is
    // still a limit.
    int full = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in addr = loopback(0);
    bind(full, (struct sockaddr *) &addr, sizeof addr);
    // On Linux a backlog of 0 still lets one finished connection wait. The first client takes that
    // place, and the second gets no answer until its 500 ms have run out.
    listen(full, 0);
    struct sockaddr_in fullPeer = loopback(portOf(full));
    int first = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(chanConnect_(first, &fullPeer, 2000), 0);
    int second = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(chanConnect_(second, &fullPeer, 500), -1);
    EXPECT_EQ(kzerrno, KZE_TIMEOUT);
    // A timed-out connect puts the state back, so the row does not look connected or still busy.
    EXPECT_EQ(chanEntryOf_(second)->state, CH_UNCONNECTED);

    struct sockaddr_in dead = loopback(closedPort(SOCK_STREAM));
    int third = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(chanConnect_(third, &dead, 1000), -1);
    // A refusal has its own error, so a caller can tell a host that says no from one that does not
    // answer.
    EXPECT_EQ(kzerrno, KZE_CONNECT);
}

TEST_F(Channels, ReservedClientPortsCountDown)
{
    // The body reports through numbers: 1 to 5 name the check that failed, 0 means that all
    // passed, and -1 is kept for a machine where the isolation cannot be set up.
    int rc = runIsolated([] {
        int a = chanClientSocket_(AF_INET, SOCK_DGRAM, CHAN_OPT_RESV_PORT);
        int b = chanClientSocket_(AF_INET, SOCK_DGRAM, CHAN_OPT_RESV_PORT);
        if (a < 0 || b < 0)
            return 1;
        int pa = ntohs(portOf(chanSock_(a)));
        int pb = ntohs(portOf(chanSock_(b)));
        if (pa < KZ_RESV_PORT_LOW || pa > KZ_RESV_PORT_HIGH)
            return 2;
        // The second socket gets the next lower port, and below KZ_RESV_PORT_LOW the count starts
        // again at the top. If the first one got KZ_RESV_PORT_HIGH, the second must have one less.
        if (pb != (pa == KZ_RESV_PORT_LOW ? KZ_RESV_PORT_HIGH : pa - 1))
            return 3;
        // Close-on-exec keeps a reserved port from being held open by a program started later.
        if (!(fcntl(chanSock_(a), F_GETFD) & FD_CLOEXEC))
            return 4;
        // Without the option the port has to come from above the reserved range.
        int plain = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
        if (ntohs(portOf(chanSock_(plain))) <= KZ_RESV_PORT_HIGH)
            return 5;
        return 0;
    });
    if (rc == -1)
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(rc, 0);
}

TEST_F(Channels, SelectKeepsTheCallersDescriptorsAndServerSockets)
{
    int lch = chanServSocket_(SOCK_STREAM, 0, 5, 0);
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    keep(pfd[0]);
    keep(pfd[1]);
    // The byte makes the pipe readable before the wait, and the connect below does the same for
    // the listener, so one pass can report both.
    ASSERT_EQ(write(pfd[1], "x", 1), 1);
    int client = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in addr = loopback(portOf(chanSock_(lch)));
    ASSERT_EQ(connect(client, (struct sockaddr *) &addr, sizeof addr), 0);

    chanMasks mine;
    FD_ZERO(&mine.rmask);
    FD_SET(pfd[0], &mine.rmask);
    struct timeval tv = {2, 0};
    // The count covers both kinds: the caller's pipe and the listening channel make 2.
    EXPECT_EQ(chanSelect_(&mine, &result, &tv), 2);
    EXPECT_TRUE(FD_ISSET(pfd[0], &mine.rmask));
    EXPECT_TRUE(ready(lch));
    // The listener shows up in both sets, by channel number in the result and by descriptor in the
    // caller's mask. The mask therefore comes back with more in it than the caller's own
    // descriptors and has to be filled anew for a next call.
    EXPECT_TRUE(FD_ISSET(chanSock_(lch), &mine.rmask));
}

TEST_F(Channels, RpcFramesRequestAndReply)
{
    // The failing rows differ in what the peer leaves out: an impossible length, a body that ends
    // early, or no answer at all. Each has its own error. The output length of -1 in those rows is
    // not checked.
    struct Case {
        const char *name;
        std::string reply;   // what the peer has sent back
        int timeout;
        int result;
        int error;
        int outLen;
    } cases[] = {
        {"header only", header(REPLY_OK, 0), 1000, 0, 0, 0},
        {"body", message(REPLY_OK, "12345"), 0, 0, 0, 5},
        {"too long", header(REPLY_OK, KZ_MSG_MAX_LEN + 1u), 1000, -1, KZE_PROTOCOL, -1},
        {"cut short", header(REPLY_OK, 10) + "abc", 1000, -1, KZE_MSG_IO, -1},
        {"silent", "", 10, -1, KZE_TIMEOUT, -1},
    };
    for (const Case &c : cases) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        int ch = chanOpenSock_(ends[0], CHAN_OPT_UNBUFFERED);
        ASSERT_GE(ch, 0);
        // The reply is written before the request is sent. The socket pair buffers it, so the test
        // needs no second process to answer, and even a time-out of 0 finds it there.
        if (!c.reply.empty())
            sendAll(ends[1], c.reply);
        // Ending the peer's writing side turns the part that is absent into an end of file;
        // otherwise the call would wait for the other seven bytes until its time-out. The other
        // direction stays open for the request.
        if (c.error == KZE_MSG_IO)
            shutdown(ends[1], SHUT_WR);

        chanBuf request = {}, extra = {};
        std::string reqBytes = message(OP_INFO, "req");
        request.data = reqBytes.data();
        request.len = (int) reqBytes.size();
        extra.data = (char *) "EXTRA";
        extra.len = 5;
        // A second buffer linked behind the request is sent after it as a separate block.
        request.next = &extra;
        chanBuf reply = {};
        // Set to a value that no reply can have, so that a success which forgot to store the
        // length is noticed.
        reply.len = -1;
        QMXHeader hdr;
        kzerrno = 0;
        EXPECT_EQ(chanRpc_(ch, &request, &reply, &hdr, c.timeout), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(reply.len, c.outLen) << c.name;
            EXPECT_EQ(hdr.opCode, REPLY_OK);
            // A reply without a body leaves the pointer null, and freeing that is harmless.
            // Otherwise the body was allocated by the call and belongs to the caller.
            if (c.outLen == 0) {
                EXPECT_EQ(reply.data, nullptr);
            } else {
                EXPECT_EQ(std::string(reply.data, reply.len), "12345");
            }
            free(reply.data);
        } else {
            EXPECT_EQ(kzerrno, c.error) << c.name;
        }
        // The peer got the request, then the extra block with its length.
        std::string sent(reqBytes.size() + 4 + 5, '\0');
        ASSERT_EQ(recv(ends[1], sent.data(), sent.size(), MSG_WAITALL), (ssize_t) sent.size());
        EXPECT_EQ(sent.substr(0, reqBytes.size()), reqBytes);
        // The length goes out as four bytes, highest first. The string needs an explicit size of 9
        // because it begins with zero bytes.
        EXPECT_EQ(sent.substr(reqBytes.size()), std::string("\0\0\0\5EXTRA", 9));
        chanClose_(ch);
        close(ends[1]);
    }

    // Without a reply buffer the request is only sent.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    int ch = chanOpenSock_(ends[0], CHAN_OPT_UNBUFFERED);
    chanBuf request = {};
    request.data = (char *) "0123456789abcdef";
    request.len = 16;
    // The peer sends nothing, and the call still succeeds: with no place for a reply it does not
    // wait for one.
    EXPECT_EQ(chanRpc_(ch, &request, nullptr, nullptr, 10), 0);
    char got[16];
    EXPECT_EQ(recv(ends[1], got, 16, MSG_WAITALL), 16);
    close(ends[1]);
}

TEST_F(Channels, ModeChangesAndBuffers)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    keep(ends[1]);
    int ch = chanOpenSock_(ends[0], CHAN_OPT_UNBUFFERED);
    ASSERT_GE(ch, 0);
    // An unbuffered channel has no queues, and the switch to non-blocking below creates them.
    EXPECT_EQ(chanEntryOf_(ch)->sendQ, nullptr);
    ASSERT_EQ(chanSetMode_(ch, CHAN_MODE_NONBLOCK), 0);
    EXPECT_TRUE(fcntl(ends[0], F_GETFL) & O_NONBLOCK);
    EXPECT_NE(chanEntryOf_(ch)->sendQ, nullptr);
    EXPECT_NE(chanEntryOf_(ch)->recvQ, nullptr);
    ASSERT_EQ(chanSetMode_(ch, CHAN_MODE_BLOCK), 0);
    EXPECT_FALSE(fcntl(ends[0], F_GETFL) & O_NONBLOCK);
    // Going back to blocking changes the socket but keeps the queues, so the channel stays a
    // buffered one.
    EXPECT_NE(chanEntryOf_(ch)->sendQ, nullptr);
    chanClose_(ch);
    EXPECT_EQ(chanSetMode_(ch, CHAN_MODE_BLOCK), -1);
    EXPECT_EQ(kzerrno, KZE_BAD_CHANNEL);

    // A buffered channel over a blocking socket still never stops the loop:
    // a message larger than the socket takes goes out in parts.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    keep(pair[1]);
    int bch = chanOpenSock_(pair[0], 0);
    ASSERT_GE(bch, 0);
    chanBuf *big;
    // Eight MiB is more than the socket takes while nobody reads the other end, so the message
    // must remain part-written.
    ASSERT_EQ(chanAllocBuf_(&big, 8 << 20), 0);
    big->len = 8 << 20;
    ASSERT_EQ(chanEnqueue_(bch, big), 0);
    // The buffer is still queued and so may be looked at here. It belongs to the channel, and the
    // close further down disposes of it.
    ASSERT_TRUE(passUntil([&] { return big->pos > 0; }));
    pass(20);
    EXPECT_LT(big->pos, big->len);
    EXPECT_FALSE(broken(bch));
    chanClose_(bch);

    // Queue links: append at the tail, push at the head.
    chanBuf *q = newChanBuf();
    chanBuf *a = newChanBuf(), *b = newChanBuf(), *c = newChanBuf();
    appendChanBuf(a, q);
    appendChanBuf(b, q);
    pushChanBuf(c, q);
    // The order is now head, c, a, b and back to the head; the checks walk it forwards and look at
    // one backward link.
    EXPECT_EQ(q->next, c);
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, q);
    EXPECT_EQ(q->prev, b);
    // Unlinking joins the neighbours but does not free the buffer, which is why a is still in the
    // list of buffers freed below.
    unlinkChanBuf(a);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->prev, c);
    for (chanBuf *x : {a, b, c, q})
        chanFreeBuf_(x);

    // A stashed buffer outlives chanFreeBuf_.
    chanBuf *kept;
    ASSERT_EQ(chanAllocBuf_(&kept, 32), 0);
    // The last of the 32 bytes is zero, as a new buffer comes cleared.
    EXPECT_EQ(kept->data[31], 0);
    kept->stashed = 1;
    // Reports success although nothing was freed: the stash mark makes the ordinary free leave the
    // buffer to its holder, who releases it with chanFreeStashedBuf_.
    EXPECT_EQ(chanFreeBuf_(kept), 0);
    kept->data[0] = 'k';   // still ours (the sanitizer build would object)
    EXPECT_EQ(chanFreeStashedBuf_(kept), 0);
    // The two calls differ on null: here it is an error, while the ordinary free accepts it.
    EXPECT_EQ(chanFreeStashedBuf_(nullptr), -1);
    EXPECT_EQ(chanFreeBuf_(nullptr), 0);
}

// ---------------------------------------------------------------- injected faults

namespace {

// Stand-ins for single socket calls, beside testutil::failWith.
ssize_t sendThreeBytes(int sock, const void *buf, size_t len, int flags)
{
    // A short write as a nearly full socket would give it: the bytes really go out, so the test
    // can check that the rest follows from the fourth byte on.
    return kzSockDefault.send(sock, buf, len < 3 ? len : 3, flags);
}

// Every descriptor ready for what was asked, without waiting.
int pollReady(struct pollfd *fds, nfds_t count, const struct timespec *)
{
    // Lets a call get past its wait on a socket where nothing is pending, so that the fault put
    // into the read behind it is reached.
    for (nfds_t i = 0; i < count; i++)
        fds[i].revents = fds[i].events;
    return (int) count;
}

// A connect that is left to the kernel whatever it did at once.
int connectInProgress(int sock, const struct sockaddr *addr, socklen_t len)
{
    // A loopback connect may finish at once, which would skip the pending state. Such a success is
    // turned into EINPROGRESS, while a real error keeps its own errno.
    if (kzSockDefault.connect(sock, addr, len) == 0 || errno == EINPROGRESS)
        errno = EINPROGRESS;
    return -1;
}

// The pending error of a connect that never got an answer.
int soErrorTimedOut(int sock, int level, int name, void *value, socklen_t *len)
{
    // Only the question about the pending error is answered falsely; other options still go to the
    // real call.
    if (level == SOL_SOCKET && name == SO_ERROR) {
        *(int *) value = ETIMEDOUT;
        *len = sizeof(int);
        return 0;
    }
    return kzSockDefault.getsockopt(sock, level, name, value, len);
}

}  // namespace

// Channels whose socket calls fail on purpose through kzSock.
class InjectedFaults : public Channels {
protected:
    void TearDown() override
    {
        // The real calls return before the base class closes the channels, so that the clean-up
        // does not run into the faults.
        kzResetSeams();
        Channels::TearDown();
    }
    // Every descriptor opened since 'before' belongs to a row in use, and
    // every row without a socket reads free.
    void expectNothingLeaked(int before, const char *name)
    {
        // Rows that hold a socket are counted and compared with the growth in open descriptors. A
        // socket left open by a failed call makes the growth larger; a row that keeps a closed
        // handle makes it smaller. The starting count must be taken with an empty table.
        int held = 0;
        for (int i = 0; i < chanIndex; i++) {
            const chanEntry *e = chanEntryOf_(i);
            if (e->handle != -1)
                held++;
            else
                EXPECT_EQ(e->state, CH_FREE) << name << ": row " << i;
        }
        EXPECT_EQ(openDescriptors() - before, held) << name;
    }
};

TEST_F(InjectedFaults, FailedCallsGiveTheDocumentedResult)
{
    // Nothing is sent: every call that would reach this port is faked.
    static const u_short kPort = htons(9);
    // One row per fault. The steps are lambdas without captures, so that they fit a plain function
    // pointer, which is why the port is a static. Where a channel is needed first it is made
    // before the fault goes in, so the fault hits just the call under test.
    struct Case {
        const char *name;
        int (*run)();       // makes the channels it needs, then the fault, then the call
        int result;
        int kzerr;
        int cherr;          // -1: not set by this call
        int row0;           // state of the first row afterwards
    } cases[] = {
        {"open: no socket", [] {
             failWith<EMFILE>(kzSock.socket);
             return chanOpen_(htonl(INADDR_LOOPBACK), kPort, 0);
         }, -1, KZE_SOCKET, CHERR_SYSCALL, CH_FREE},
        {"open: connect refused", [] {
             failWith<ECONNREFUSED>(kzSock.connect);
             return chanOpen_(htonl(INADDR_LOOPBACK), kPort, 0);
         }, -1, KZE_CONNECT, CHERR_SYSCALL, CH_FREE},
        // The row of a failed open is free in every field, not only
        // without a socket.
        {"open: mode not set", [] {
             // The socket already exists when this step fails, so the open has to close it again;
             // the descriptor count after the case shows whether it did.
             failWith<EBADF>(kzSock.fcntl);
             return chanOpen_(htonl(INADDR_LOOPBACK), kPort, 0);
         }, -1, KZE_SOCKET, CHERR_SYSCALL, CH_FREE},
        {"server: port in use", [] {
             // The server call names its failing step: -2 for the bind here and -3 for the listen
             // in the next row.
             failWith<EADDRINUSE>(kzSock.bind);
             return chanServSocket_(SOCK_DGRAM, kPort, 0, 0);
         }, -2, KZE_SOCKET, -1, CH_FREE},
        {"server: listen refused", [] {
             failWith<EOPNOTSUPP>(kzSock.listen);
             return chanServSocket_(SOCK_STREAM, 0, 5, 0);
         }, -3, KZE_SOCKET, -1, CH_FREE},
        {"client: no socket", [] {
             failWith<ENFILE>(kzSock.socket);
             return chanClientSocket_(AF_INET, SOCK_STREAM, 0);
         }, -1, KZE_SOCKET, -1, CH_FREE},
        {"client: bind refused", [] {
             failWith<EACCES>(kzSock.bind);
             return chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
         }, -1, KZE_SOCKET, -1, CH_FREE},
        {"accept: out of descriptors", [] {
             int lch = chanServSocket_(SOCK_STREAM, 0, 5, 0);
             // The accept fails but the listener is untouched: its row keeps the server state and
             // can accept again later.
             failWith<EMFILE>(kzSock.accept);
             return chanAccept_(lch, nullptr);
         }, -1, KZE_SOCKET, -1, CH_SERVER},
        {"connect: cut by the alarm", [] {
             int ch = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
             struct sockaddr_in peer = loopback(kPort);
             // An interrupted connect is taken as the time-out having run out, so the caller sees
             // KZE_TIMEOUT and not a connect error.
             failWith<EINTR>(kzSock.connect);
             return chanConnect_(ch, &peer, 1000);
         }, -1, KZE_TIMEOUT, -1, CH_UNCONNECTED},
        {"connect: refused", [] {
             int ch = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
             struct sockaddr_in peer = loopback(kPort);
             failWith<ECONNREFUSED>(kzSock.connect);
             return chanConnect_(ch, &peer, 0);
         }, -1, KZE_CONNECT, -1, CH_UNCONNECTED},
        {"connect: datagram peer unreachable", [] {
             int ch = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
             struct sockaddr_in peer = loopback(kPort);
             failWith<ENETUNREACH>(kzSock.connect);
             return chanConnect_(ch, &peer, 0);
         }, -1, KZE_CONNECT, -1, CH_UNCONNECTED},
        {"send: would block", [] {
             int ch = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
             struct sockaddr_in peer = loopback(kPort);
             failWith<EAGAIN>(kzSock.sendto);
             return chanSendDgram_(ch, (char *) "x", 1, &peer);
         }, -1, KZE_MSG_IO, -1, CH_UNCONNECTED},
        {"receive: fails", [] {
             int ch = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
             char buf[16];
             // With a time-out of -1 there is no wait before the receive, so the replaced call is
             // the first one reached.
             failWith<ENOMEM>(kzSock.recvfrom);
             return chanRcvDgram_(ch, buf, sizeof buf, nullptr, -1);
         }, -1, KZE_MSG_IO, -1, CH_SERVER},
        {"receive: nothing queued", [] {
             int ch = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
             char buf[16];
             // The same call with a different errno: an empty socket is a time-out, while other
             // failures are input or output errors.
             failWith<EAGAIN>(kzSock.recvfrom);
             return chanRcvDgram_(ch, buf, sizeof buf, nullptr, -1);
         }, -1, KZE_TIMEOUT, -1, CH_SERVER},
        {"batch receive: fails", [] {
             int ch = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
             static char buf[16];
             chanDgram d = {buf, sizeof buf, -1, {}};
             failWith<ENOMEM>(kzSock.recvmmsg);
             return chanRcvDgrams_(ch, &d, 1);
         }, -1, KZE_MSG_IO, -1, CH_SERVER},
        {"batch receive: nothing queued", [] {
             int ch = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
             static char buf[16];
             chanDgram d = {buf, sizeof buf, -1, {}};
             failWith<EAGAIN>(kzSock.recvmmsg);
             return chanRcvDgrams_(ch, &d, 1);
         }, -1, KZE_TIMEOUT, -1, CH_SERVER},
        {"receive: peer port closed", [] {
             int ch = chanClientSocket_(AF_INET, SOCK_DGRAM, 0);
             struct sockaddr_in peer = loopback(kPort);
             chanConnect_(ch, &peer, 0);   // a datagram connect only fixes the peer
             char buf[16];
             // A connected datagram channel reads with recv and an unconnected one with recvfrom,
             // so the fault has to sit on the right call. The channel stays connected after the
             // refusal.
             failWith<ECONNREFUSED>(kzSock.recv);
             return chanRcvDgram_(ch, buf, sizeof buf, nullptr, -1);
         }, -1, KZE_SERVER_DOWN, -1, CH_CONNECTED},
        {"receive: wait fails", [] {
             int ch = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
             char buf[16];
             // The wait happens only because a time-out is given; its failure is reported as a
             // select error and the receive is not tried.
             failWith<EBADF>(kzSock.poll);
             return chanRcvDgram_(ch, buf, sizeof buf, nullptr, 100);
         }, -1, KZE_SELECT, -1, CH_SERVER},
        {"rpc: request not written", [] {
             int ch = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
             chanBuf request = {};
             request.data = (char *) "0123456789abcdef";
             request.len = 16;
             failWith<EPIPE>(kzSock.send);
             return chanRpc_(ch, &request, nullptr, nullptr, 100);
         }, -1, KZE_MSG_IO, -1, CH_UNCONNECTED},
        {"rpc: reply wait fails", [] {
             // With no request the call goes straight to waiting for the reply, which gets the
             // test to that step without a connected peer.
             int ch = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
             chanBuf reply = {};
             QMXHeader hdr;
             failWith<EBADF>(kzSock.poll);
             return chanRpc_(ch, nullptr, &reply, &hdr, 100);
         }, -1, KZE_SELECT, -1, CH_UNCONNECTED},
        {"rpc: reply header lost", [] {
             int ch = chanClientSocket_(AF_INET, SOCK_STREAM, 0);
             chanBuf reply = {};
             QMXHeader hdr;
             // The wait has to succeed for the lost header to be reached, and the unconnected
             // socket would not do for that.
             kzSock.poll = pollReady;
             failWith<ECONNRESET>(kzSock.read);
             return chanRpc_(ch, nullptr, &reply, &hdr, 100);
         }, -1, KZE_MSG_IO, -1, CH_UNCONNECTED},
    };
    for (const Case &c : cases) {
        // A fresh table puts the channel of each case into row 0, where its state is checked
        // afterwards.
        ASSERT_EQ(chanResetTable_(), 0);
        int before = openDescriptors();
        kzerrno = 0;
        cherrno = 0;
        int result = c.run();
        // The faults come out before anything is checked, so that the checks and the close below
        // work with the real calls.
        kzResetSeams();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(kzerrno, c.kzerr) << c.name;
        // The calls that do not set cherrno are marked -1, and it is left unchecked for them.
        if (c.cherr >= 0) {
            EXPECT_EQ(cherrno, c.cherr) << c.name;
        }
        // Failed opens count too: a row was taken and given back, so there is a first row to look
        // at.
        ASSERT_GE(chanIndex, 1) << c.name;
        EXPECT_EQ(chanEntryOf_(0)->state, c.row0) << c.name;
        expectNothingLeaked(before, c.name);
        chanCloseAll_();
    }
}

// One pass of the select loop over a buffered channel while a socket call
// fails or falls short: what the pass reports, and that the channel goes
// on with the real calls when it is not broken.
TEST_F(InjectedFaults, SelectLoopOverFailingReadsAndWrites)
{
    // A case tests one direction: either the peer has sent a message or one is queued to go out. A
    // fault in one direction is therefore not hidden by traffic in the other.
    struct Case {
        const char *name;
        void (*inject)();
        bool incoming;      // the peer has sent a message: the socket is readable
        bool broken;
        int error;
        int recvPos;        // bytes of the incoming message taken in the pass
        int sendPos;        // bytes of the queued 64-byte message written
    } cases[] = {
        {"read: peer reset", [] { failWith<ECONNRESET>(kzSock.recv); }, true, true,
         CHAN_ERR_CONN_RESET, 0, 0},
        {"read: would block", [] { failWith<EAGAIN>(kzSock.recv); }, true, false, 0, 0, 0},
        {"read: interrupted", [] { failWith<EINTR>(kzSock.recv); }, true, false, 0, 0, 0},
        {"write: would block", [] { failWith<EAGAIN>(kzSock.send); }, false, false, 0, 0, 0},
        {"write: short", [] { kzSock.send = sendThreeBytes; }, false, false, 0, 0, 3},
        {"write: peer gone", [] { failWith<EPIPE>(kzSock.send); }, false, true, CHAN_ERR_WRITE, 0,
         0},
    };
    const std::string incoming = message(OP_CINFO, "ping");
    for (const Case &c : cases) {
        ASSERT_EQ(chanResetTable_(), 0);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        keep(ends[1]);
        int ch = chanOpenSock_(ends[0], CHAN_OPT_NONBLOCK);
        ASSERT_GE(ch, 0);
        const chanEntry *e = chanEntryOf_(ch);
        chanBuf *out = nullptr;
        if (c.incoming) {
            sendAll(ends[1], incoming);
        } else {
            ASSERT_EQ(chanAllocBuf_(&out, 64), 0);
            out->len = 64;
            ASSERT_EQ(chanEnqueue_(ch, out), 0);
        }

        // Put in after the set-up, so that it meets only the select loop. Exactly one pass
        // follows, as a second one could already make up for the fault.
        c.inject();
        pass();
        kzResetSeams();
        EXPECT_EQ(broken(ch), c.broken) << c.name;
        EXPECT_EQ(e->error, c.error) << c.name;
        EXPECT_FALSE(ready(ch)) << c.name;
        if (c.incoming) {
            // The buffer for the header exists although the read brought nothing; its position of
            // 0 shows that the failed read was not counted as progress.
            ASSERT_NE(assembling(ch), nullptr) << c.name;
            EXPECT_EQ(assembling(ch)->pos, c.recvPos) << c.name;
        } else {
            // A write that fails or falls short keeps the message at the head of the queue. After
            // the short one the position is 3, and the next pass goes on with the remaining 61
            // bytes.
            ASSERT_EQ(e->sendQ->next, out) << c.name << ": the message stays queued";
            EXPECT_EQ(out->pos, c.sendPos) << c.name;
        }
        if (c.broken) {
            EXPECT_FALSE(usable(ch)) << c.name;
            chanClose_(ch);
            continue;
        }
        // The next readable or writable event goes on where this one
        // stopped.
        if (c.incoming) {
            ASSERT_TRUE(passUntil([&] { return ready(ch); })) << c.name;
            chanBuf *got = nullptr;
            ASSERT_EQ(chanDequeue_(ch, &got), 0);
            EXPECT_EQ(std::string(got->data, got->len), incoming) << c.name;
            chanFreeBuf_(got);
        } else {
            // An empty queue means that the rest was written. The peer must then find exactly the
            // 64 bytes, the 3 from the short write included.
            ASSERT_TRUE(passUntil([&] { return e->sendQ->next == e->sendQ; })) << c.name;
            char got[64];
            EXPECT_EQ(recv(ends[1], got, sizeof got, MSG_WAITALL), 64) << c.name;
        }
        chanClose_(ch);
    }
}

TEST_F(InjectedFaults, ConnectWithoutAnswerIsReportedBroken)
{
    int lsock = keep(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in addr = loopback(0);
    bind(lsock, (struct sockaddr *) &addr, sizeof addr);
    listen(lsock, 5);
    // The listener is real and would accept. Both replacements are needed: one forces the pending
    // state, the other makes the later question about the outcome answer with a time-out.
    kzSock.connect = connectInProgress;
    kzSock.getsockopt = soErrorTimedOut;
    int ch = chanOpen_(htonl(INADDR_LOOPBACK), portOf(lsock), 0);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(chanEntryOf_(ch)->state, CH_CONNECTING);
    // The socket becomes writable because the real connect worked, so the channel has to rely on
    // the pending error and not on writability alone.
    ASSERT_TRUE(passUntil([&] { return broken(ch) || usable(ch); }));
    EXPECT_TRUE(broken(ch));
    EXPECT_FALSE(usable(ch));
    EXPECT_EQ(chanEntryOf_(ch)->error, CHAN_ERR_CONNECT);
    EXPECT_NE(chanEntryOf_(ch)->state, CH_CONNECTED);
    // The queues are made only when the connect succeeds, so a failed one has nothing to carry
    // messages with.
    EXPECT_EQ(chanEntryOf_(ch)->sendQ, nullptr);
    EXPECT_EQ(chanClose_(ch), 0);
}

TEST_F(InjectedFaults, FailedSelectLeavesTheChannelSetsAlone)
{
    int server = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(server, 0);
    // Filled with a pattern that is neither all clear nor all set, so that clearing the sets would
    // show as well as setting a bit.
    memset(&result, 0xA5, sizeof result);
    chanMasks before = result;
    failWith<EINTR>(kzSock.select);
    errno = 0;
    EXPECT_EQ(pass(), -1);
    // The cause must survive in errno, since a caller has to tell an interrupted wait, which it
    // can simply repeat, from a real failure.
    EXPECT_EQ(errno, EINTR);
    // After a failure the sets hold what they held before, so a caller must look at the return
    // value first and not act on old bits.
    EXPECT_EQ(memcmp(&result, &before, sizeof result), 0);
}
