// Process-wide state of the daemon and its start-up sequence.
#ifndef VOQ_VOQ_H
#define VOQ_VOQ_H

#include <cstdint>

#include "lib/initenv.h"

// Rows of voqParams, addressed by position.
enum {
    VP_QMX_CONFDIR = 0,
    VP_QMX_VOQ_DEBUG,
    VP_QMX_SERVERDIR,
    VP_QMX_LOGDIR,
    VP_QMX_VOQ_PORT,
    VP_QMX_DOK_PORT,
    VP_QMX_DEBUG_VOQ,
    VP_QMX_TIME_VOQ,
    VP_QMX_LOG_MASK,
    VP_QMX_CONF_RETRY_MAX,
    VP_QMX_CONF_RETRY_INT,
    VP_QMX_REMOTE_IDLE,
    VP_QMX_VOQ_PLUGINDIR,
    VP_QMX_VOQ_RCVBUF,
    VP_QMX_CROSS_UNIX_NT,
    VP_QMX_SERVICE_NAME,
    VP_QMX_VOQ_IGNORE_CHECKSUM,
    VP_QMX_REJECT_NONQMXHOST,
    VP_QMX_VOQ_KSTAT_RETRY,
    VP_QMX_VOQ_JACKUP_BUSY,
    VP_NROWS
};

extern keyTableRow voqParams[];

extern int voq_debug;
extern int voq_CheckMode;
extern int voq_CheckError;
// Marks voq_CheckError for a configuration error the readers found.
void markCheckError(void);
extern char *env_dir;
extern int loadStatus;
extern uint16_t voq_port;
extern uint16_t voq_tcp_port;
extern int voqSock;
extern int voqTcpSock;
extern int masterMe;
// Started with -D: in the foreground under a supervisor, which knows the
// daemon by its process id; a restart keeps both.
extern int voqForeground;

// Release banner of -V and -C.
#define VOQ_BANNER "QMX 3.2.4, Apr  5 2000"
// UDP port in debug and checking mode when QMX_VOQ_PORT is unset.
#define VOQ_DEBUG_PORT 36000

[[noreturn]] void printUsageAndExit(const char *cmd);
void initAndConfig(int checkMode, int *loadStatusP);
int initSock(int checkMode);
// The names the requirement evaluator registers; null after logging when
// memory runs out.
struct tclKzInfo *getTclKzInfo(void);

// Tests: the base library's seams and the load sources back to the real
// calls (kzResetSeams, kzLoadSourcesReset).
void voqResetSeams(void);
// Tests: the daemon's state back to what a fresh process has: the cluster
// model and li (voqResetConf), getTclKzInfo's record, voqParams, the
// loop's client records, timer and back-off, the dispatch, control,
// policy and information state, the load sampling and exchange, the
// election, evoq and signal state, the start-up globals above, the seams,
// and the state of the layers below (kzintResetState).  The channels stay
// open in the channel table: voqSock and voqTcpSock are only forgotten,
// and a test that opened channels closes them with chanResetTable_.  The
// termination pipe stays too: the handlers may still write to it.
void voqResetState(void);

// The fatal exit: logs "Above fatal error(s) found." and exits with -1.
[[noreturn]] void voq_Exit(const char *callerName);

extern "C" int load_objects(void);

#endif
