// Fixed-length reads and writes, the connect and accept with signals held,
// and waits for input.
#ifndef KZ_LIB_RDWR_H
#define KZ_LIB_RDWR_H

#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>

// b_read_fix's call limits: a short transfer gets few calls, a long one
// many (one byte per call is still 1000 calls for 1000 bytes).
#define B_READ_SMALL_LIMIT   3072000
#define B_READ_SMALL_CALLS   3000
#define B_READ_LARGE_CALLS   300000
#define B_WRITE_CALLS        3000
// The non-blocking transfers give up after this long, polling every
// NB_POLL_MS through the clock seam.
#define NB_TIMEOUT_USEC      2000000L
#define NB_POLL_MS           100

// Reads exactly 'len' bytes: 'len', or -1 (errno ECONNRESET at end of
// file, the read's error otherwise, or the call limit reached).
int b_read_fix(int fd, char *buf, int len);
// Writes exactly 'len' bytes: 'len', or -1.  On a socket no SIGPIPE is
// raised; a closed peer is EPIPE.
int b_write_fix(int fd, char *buf, int len);
// As b_read_fix and b_write_fix on a non-blocking descriptor, within two
// seconds (errno ETIMEDOUT after).  nb_write_fix sets kzerrno KZE_CONN_LOST
// for a closed peer.
int nb_read_fix(int fd, char *buf, int len);
int nb_write_fix(int fd, char *buf, int len);

// connect() cut by an alarm after 'seconds' (0 = no limit, and no alarm
// is touched).  The SIGALRM action, the alarm and interval timer and the
// signal mask are restored.  0, or -1 with errno (ETIMEDOUT when cut).
int b_connect_(int sock, const struct sockaddr *addr, socklen_t len, int seconds);
// accept() with all signals but the deliverable set held; retried when
// interrupted.  The result of accept.
int b_accept_(int sock, struct sockaddr *addr, socklen_t *len);
// Waits until 'fd' is readable (end of file and errors count): 1, 0 at
// time-out, -1 on failure.  'timeout' null waits without limit.  An
// interrupted wait goes on for the time that is left.  Any descriptor
// number may be waited on.
int rd_select_(int fd, struct timeval *timeout);
// 0 when 'fd' becomes readable within 'seconds' (0 = no limit); -1 with
// KZE_TIMEOUT or KZE_SELECT.
int detectTimeout_(int fd, int seconds);
// b_connect_'s SIGALRM handler: its only job is to interrupt connect().
void connectAlarm(int sig);
// Blocks every signal except HUP, INT, QUIT, ILL, TRAP, FPE, BUS, SEGV,
// PIPE, TERM and 'sig' (0 = none); 'newMask' receives the set added,
// 'oldMask' the previous mask.  The result of sigprocmask.
int blockSigs_(int sig, sigset_t *newMask, sigset_t *oldMask);

#endif
