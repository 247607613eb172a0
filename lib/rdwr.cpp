/*
 * Moves exact byte counts over descriptors and bounds the waits around them. The blocking
 * transfers loop over partial reads and writes under a cap on calls, while the non-blocking ones
 * retry against a time budget; both kinds return the full length or -1, never a partial count.
 * Connect with a limit and accept hold back most signals through blockSigs_ and then restore the
 * caller's mask. Waits for input use poll against a monotonic deadline.
 */
#include "lib/rdwr.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/err.h"
#include "lib/osal.h"
#include "lib/sock.h"
#include "lib/syslog.h"
#include "lib/usleep.h"

// One write without SIGPIPE on sockets; other descriptors (pipes, files)
// fall back to write().
static ssize_t writeNoSig(int fd, const char *buf, size_t len)
{
    ssize_t cc = kzSock.send(fd, buf, len, MSG_NOSIGNAL);
    // ENOTSOCK means send moved nothing, so offering the same bytes to write cannot duplicate
    // them.
    if (cc < 0 && errno == ENOTSOCK)
        cc = kzSock.write(fd, buf, len);
    return cc;
}

int b_read_fix(int fd, char *buf, int len)
{
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    // 3072000 bytes get 3000 calls, an average of 1024 bytes each; one byte more gets 300000.
    // Interrupted reads use up calls too.
    int calls = len <= B_READ_SMALL_LIMIT ? B_READ_SMALL_CALLS : B_READ_LARGE_CALLS;
    int done = 0;
    while (done < len && calls-- > 0) {
        ssize_t cc = kzSock.read(fd, buf + done, (size_t) (len - done));
        if (cc > 0) {
            done += (int) cc;
        } else if (cc == 0) {
            // A read that returns 0 leaves errno alone, so a stale value would reach the caller
            // without this.
            errno = ECONNRESET;
            return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return done == len ? len : -1;
}

int b_write_fix(int fd, char *buf, int len)
{
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    int calls = B_WRITE_CALLS;
    int done = 0;
    // A write that takes 0 bytes is retried but uses up a call, so the cap ends the loop on a
    // descriptor that accepts nothing.
    while (done < len && calls-- > 0) {
        ssize_t cc = writeNoSig(fd, buf + done, (size_t) (len - done));
        if (cc > 0)
            done += (int) cc;
        else if (cc < 0 && errno != EINTR)
            return -1;
    }
    return done == len ? len : -1;
}

static long usecSince(const struct timeval *start)
{
    struct timeval now;
    kzSys.gettimeofday(&now);
    // From 10.9 s to 12.1 s this is 2000000 - 800000 = 1200000: the seconds make good a negative
    // microsecond part.
    return (now.tv_sec - start->tv_sec) * 1000000L + (now.tv_usec - start->tv_usec);
}

int nb_read_fix(int fd, char *buf, int len)
{
    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG, "nb_read_fix: Entering this routine...");
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    struct timeval start;
    kzSys.gettimeofday(&start);
    int done = 0;
    while (done < len) {
        ssize_t cc = kzSock.read(fd, buf + done, (size_t) (len - done));
        if (cc > 0) {
            done += (int) cc;
        } else if (cc == 0) {
            errno = ECONNRESET;
            return -1;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return -1;
        }
        if (done == len)
            break;
        // Tested only after an unfinished try, so at least one read is made. The budget covers the
        // whole transfer, and progress does not extend it.
        if (usecSince(&start) > NB_TIMEOUT_USEC) {
            errno = ETIMEDOUT;
            return -1;
        }
        millisleep_(NB_POLL_MS);
    }
    return len;
}

int nb_write_fix(int fd, char *buf, int len)
{
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    struct timeval start;
    kzSys.gettimeofday(&start);
    int done = 0;
    while (done < len) {
        ssize_t cc = writeNoSig(fd, buf + done, (size_t) (len - done));
        if (cc > 0) {
            done += (int) cc;
        } else if (cc < 0 && errno == EPIPE) {
            kzerrno = KZE_CONN_LOST;
            return -1;
        } else if (cc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return -1;
        }
        if (done == len)
            break;
        if (usecSince(&start) > NB_TIMEOUT_USEC) {
            errno = ETIMEDOUT;
            return -1;
        }
        millisleep_(NB_POLL_MS);
    }
    return len;
}

void connectAlarm(int sig)
{
    (void) sig;
}

int blockSigs_(int sig, sigset_t *newMask, sigset_t *oldMask)
{
    static const int deliverable[] = {
        SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGFPE,
        SIGBUS, SIGSEGV, SIGPIPE, SIGTERM,
    };
    sigfillset(newMask);
    for (int s : deliverable)
        sigdelset(newMask, s);
    if (sig > 0)
        sigdelset(newMask, sig);
    // SIG_BLOCK only adds to the mask: a signal the caller already held stays held even when it is
    // left out of newMask.
    return sigprocmask(SIG_BLOCK, newMask, oldMask);
}

// A blocking connect that a signal interrupted goes on in the kernel:
// wait for it to finish and take its outcome from SO_ERROR.
static int finishConnect(int sock)
{
    struct pollfd pfd = {sock, POLLOUT, 0};
    int cc;
    do {
        cc = kzSock.poll(&pfd, 1, nullptr);
    } while (cc < 0 && errno == EINTR);
    if (cc < 0)
        return -1;
    // A refused connection also makes the socket ready, so readiness alone does not mean success.
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (kzSock.getsockopt(sock, SOL_SOCKET, SO_ERROR, &soError, &soLen) < 0)
        return -1;
    if (soError) {
        errno = soError;
        return -1;
    }
    return 0;
}

int b_connect_(int sock, const struct sockaddr *addr, socklen_t len, int seconds)
{
    if (seconds <= 0) {
        if (kzSock.connect(sock, addr, len) == 0)
            return 0;
        return errno == EINTR ? finishConnect(sock) : -1;
    }

    struct itimerval savedTimer;
    // alarm and ITIMER_REAL share one timer, so the caller's timer must be read before alarm
    // overwrites it.
    if (getitimer(ITIMER_REAL, &savedTimer) < 0)
        return -1;
    struct sigaction action, oldAction;
    action.sa_handler = connectAlarm;
    sigfillset(&action.sa_mask);
    // With SA_RESTART the connect could resume after the handler, and the alarm would not cut it.
    action.sa_flags = 0;
    // The handler must be in place before SIGALRM is unblocked, or a pending alarm would take its
    // former action.
    if (sigaction(SIGALRM, &action, &oldAction) < 0)
        return -1;
    sigset_t newMask, oldMask, alarmOnly;
    blockSigs_(SIGALRM, &newMask, &oldMask);
    // Adding to the blocked set would leave SIGALRM held if the caller
    // held it, and the alarm could not cut the connect.
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    unsigned int previousAlarm = alarm((unsigned int) seconds);

    int cc = kzSock.connect(sock, addr, len);
    // The restoring calls below may change errno, so the outcome is kept aside.
    int error = errno;
    if (cc < 0 && error == EINTR)
        error = ETIMEDOUT;

    alarm(previousAlarm);
    // alarm knows whole seconds only; this call brings back the fraction and the repeat interval,
    // so it must come second.
    setitimer(ITIMER_REAL, &savedTimer, nullptr);
    sigaction(SIGALRM, &oldAction, nullptr);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    if (cc < 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int b_accept_(int sock, struct sockaddr *addr, socklen_t *len)
{
    sigset_t newMask, oldMask;
    blockSigs_(0, &newMask, &oldMask);
    // accept overwrites *len with the size of the address, so each retry starts again from the
    // caller's capacity.
    socklen_t given = len ? *len : 0;
    int fd;
    do {
        if (len)
            *len = given;
        fd = kzSock.accept(sock, addr, len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int error = errno;
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    errno = error;
    return fd;
}

static long long monoUsec(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int rd_select_(int fd, struct timeval *timeout)
{
    // poll has no FD_SETSIZE bound, unlike select, and reports the same
    // readiness for one descriptor.
    struct pollfd pfd = {fd, POLLIN, 0};
    long long deadline = 0;
    // The deadline is fixed once. A wait of 1.5 s interrupted after 0.6 s polls again with 0.9 s.
    if (timeout)
        deadline = monoUsec() + timeout->tv_sec * 1000000LL + timeout->tv_usec;
    for (;;) {
        struct timespec ts;
        if (timeout) {
            long long left = deadline - monoUsec();
            if (left < 0)
                left = 0;
            ts.tv_sec = (time_t) (left / 1000000);
            ts.tv_nsec = (long) (left % 1000000) * 1000;
        }
        pfd.revents = 0;
        int cc = kzSock.poll(&pfd, 1, timeout ? &ts : nullptr);
        if (cc < 0 && errno == EINTR)
            continue;
        // poll counts a closed descriptor as ready; it is turned into the EBADF failure that
        // select would give.
        if (cc > 0 && (pfd.revents & POLLNVAL)) {
            errno = EBADF;
            return -1;
        }
        return cc;
    }
}

int detectTimeout_(int fd, int seconds)
{
    struct timeval tv = {seconds, 0};
    // Zero or negative seconds pass a null time-out, which waits without limit.
    int cc = rd_select_(fd, seconds > 0 ? &tv : nullptr);
    if (cc > 0)
        return 0;
    kzerrno = cc == 0 ? KZE_TIMEOUT : KZE_SELECT;
    return -1;
}
