// Sockets: descriptors clear of standard input, output and error, reserved
// ports for the super-user, listening sockets and the blocking-mode flags.
#ifndef KZ_LIB_SOCK_H
#define KZ_LIB_SOCK_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

// Reserved ports handed out to super-user sockets: 1023 downwards to 512,
// then round again; a socket gives up after this many bind attempts.
#define KZ_RESV_PORT_HIGH  1023
#define KZ_RESV_PORT_LOW   512
#define KZ_RESV_PORT_TRIES 512

// Every socket call of the library (sockets, transfers, channels and the
// select loop) goes through this table, so that a test can make one call
// fail or fall short and watch what the library reports, without taking
// the network away.  'accept' is accept4, 'poll' is ppoll without a
// signal mask (null time-out: no limit), 'fcntl' takes one int argument;
// 'read' and 'write' serve the fixed-length transfers on any descriptor.
struct kzSockTable {
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int sock, const struct sockaddr *addr, socklen_t len);
    int (*listen)(int sock, int backlog);
    int (*connect)(int sock, const struct sockaddr *addr, socklen_t len);
    int (*accept)(int sock, struct sockaddr *addr, socklen_t *len, int flags);
    ssize_t (*send)(int sock, const void *buf, size_t len, int flags);
    ssize_t (*sendto)(int sock, const void *buf, size_t len, int flags,
                      const struct sockaddr *to, socklen_t toLen);
    ssize_t (*recv)(int sock, void *buf, size_t len, int flags);
    ssize_t (*recvfrom)(int sock, void *buf, size_t len, int flags, struct sockaddr *from,
                        socklen_t *fromLen);
    int (*recvmmsg)(int sock, struct mmsghdr *msgs, unsigned int count, int flags, struct timespec *timeout);
    ssize_t (*read)(int fd, void *buf, size_t len);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    int (*select)(int nfds, fd_set *readSet, fd_set *writeSet, fd_set *exceptSet,
                  struct timeval *timeout);
    int (*poll)(struct pollfd *fds, nfds_t count, const struct timespec *timeout);
    int (*getsockopt)(int sock, int level, int name, void *value, socklen_t *len);
    int (*setsockopt)(int sock, int level, int name, const void *value, socklen_t len);
    int (*getsockname)(int sock, struct sockaddr *addr, socklen_t *len);
    int (*fcntl)(int fd, int cmd, int arg);
    int (*close)(int fd);
};
extern kzSockTable kzSock;
extern const kzSockTable kzSockDefault;

// svrsockCreate_'s option when the caller passes 0.
#define SVRSOCK_DEFAULT_OPTION 50

// A listening socket with the address it was bound to.
struct svrsock {
    int sockfd;                     // listening descriptor
    int port;                       // bound port, network order
    struct sockaddr_in *localAddr;  // owned by the record
    int svrOption;
    int svrData;                    // kept for the caller
};

// Every socket the library makes or accepts is close-on-exec from the
// start, so that no program it starts inherits one, whether or not the
// child closes its descriptors.

// A socket whose descriptor is 3 or more; -1 when socket() fails.
int Socket_(int domain, int type, int protocol);
// A duplicate of 'desc' numbered 3 or more ('desc' itself when it already
// is); a low original is closed.  -1 for a negative descriptor or a failed
// duplicate.
int get_nonstd_desc_(int desc);
// An AF_INET socket of 'type' bound to the next reserved port when the
// effective user is the super-user, else to any port.  -1 with KZE_SOCKET.
int CreateSock_(int type);
// A stream socket; with 'bindFlag' bound to 'port' (host order) on all
// local addresses and listening (backlog 1024).  -1 socket, -2 bind,
// -3 listen failure, each with KZE_SOCKET.
int TcpCreate_(int bindFlag, int port);
// A non-blocking stream socket connected to the first address of
// 'hostName' at 'port' (network order), waiting at most 'timeout' (null =
// no limit) for the connect to complete.  A connect that completes with an
// error is a failure.  -1 with KZE_BAD_HOST, KZE_SOCKET, KZE_SYSCALL,
// KZE_CONNECT (errno holds the connect's error), KZE_TIMEOUT or KZE_SELECT.
int TcpConnect_(const char *hostName, u_short port, struct timeval *timeout);

// A listening stream socket (backlog 5) bound to 'addr', or to 'port'
// (network order; 0 = any, read back) on all local addresses.  Null with
// KZE_NO_MEMORY or KZE_SOCKET.
svrsock *svrsockCreate_(u_short port, int option, struct sockaddr_in *addr, int data);
// Accepts one connection; the descriptor, or -1 with KZE_BAD_ARGUMENT or
// KZE_ACCEPT.  The second argument is not used.
int svrsockAccept_(svrsock *sock, int unused);
// "host:port" in a new string the caller frees; null with KZE_BAD_ARGUMENT
// or KZE_NO_MEMORY (or the host cache's error when the local name is not
// known).
char *svrsockToString_(svrsock *sock);
// Closes the socket and frees the record.
void svrsockDestroy_(svrsock *sock);

// bind().
int Bind_(int sock, const struct sockaddr *addr, socklen_t len);
// Status flags become exactly O_NONBLOCK; the result of fcntl.
int io_nonblock_(int fd);
// Clears O_NONBLOCK, keeping the other flags; the result of fcntl.
int io_block_(int fd);
// Stores the channel socket option word; returns the previous one.
int setQMXChanSockOpt_(int option);

#endif
