// Event posting: noteworthy cluster events are handed to an outside
// receiver by starting the event program once per event.
#ifndef KZ_LIB_EVENT_H
#define KZ_LIB_EVENT_H

// Event numbers the daemon posts; each carries one argument, a host name.
#define EV_HOST_UNAVAIL     1   // a host is down
#define EV_EXEC_SERVER_DOWN 2   // a host's remote-execution server stopped reporting
#define EV_NEW_MASTER       5   // this host has become the master
#define EV_MASTER_RESIGN    6   // this master hands over to a lower-numbered host

// The event program when QMX_EVENT_PROGRAM is not set, in QMX_SERVERDIR.
#define EVENT_DEFAULT_PROGRAM "sindral"
// Longest program path; a longer one is refused.
#define EVENT_PATH_MAX 1023
// Longest cluster name passed; a longer one is cut.
#define EVENT_CLUSTER_MAX 39

// Starts the event program (QMX_EVENT_PROGRAM, by default sindral in
// QMX_SERVERDIR) with the vector: program name, QMX_EVENT_RECEIVER, the
// cluster name (at most 39 characters, "nocluster" for null), the event
// number, the 'count' arguments.  The program runs with default signal
// dispositions, an empty signal mask, descriptors 0-2 on /dev/null and no
// other descriptor; the caller does not wait for it (its SIGCHLD handler
// reaps it).  0 when it was started or no receiver is configured; -1 with
// kzerrno KZE_BAD_ARGUMENT (null arguments with a count above 0, a null
// argument, a path over 1023 characters), KZE_BAD_ENV (no QMX_SERVERDIR
// for a relative program), KZE_NO_MEMORY, or 75 (fork failed).
int kz_postevent(int number, const char *cluster, char **arguments, int count);

// Posts event 'number' once for each group of 'perEvent' consecutive texts
// of 'arguments' ('total' texts), 500 ms apart, from one child process.
// A total or per-event count of 0, or null arguments, posts one event
// without arguments.  0, or -1 with kzerrno KZE_BAD_ARGUMENT (total not a
// multiple of perEvent) or 75 (fork failed).
int kz_postmultievent(int number, const char *cluster, char **arguments, int perEvent, int total);

#endif
