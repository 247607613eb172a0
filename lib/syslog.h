// Log output: log file, standard error or the system log.
#ifndef KZ_LIB_SYSLOG_H
#define KZ_LIB_SYSLOG_H

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

// Debug levels beyond the system log's eight.
#define LOG_DEBUG1 8
#define LOG_DEBUG2 9
#define LOG_DEBUG3 10

// Debug classes (bits of logclass).
#define LC_SCHED    0x00000001
#define LC_EXEC     0x00000002
#define LC_TRACE    0x00000004
#define LC_COMM     0x00000008
#define LC_XDR      0x00000010
#define LC_CHKPNT   0x00000020
#define LC_FILE     0x00000080
#define LC_AFS      0x00000100
#define LC_AUTH     0x00000200
#define LC_HANG     0x00000400
#define LC_MULTI    0x00000800
#define LC_SIGNAL   0x00001000
#define LC_DCE      0x00002000
#define LC_ZEK      0x00004000
#define LC_SYS      0x00008000
#define LC_JLIMIT   0x00010000
#define LC_FAIR     0x00020000
#define LC_PREEMPT  0x00040000
#define LC_PEND     0x00080000
#define LC_DROSKD   0x00100000
#define LC_LOADINDX 0x00200000
#define LC_JGRP     0x00400000
#define LC_JARRAY   0x00800000
#define LC_MPI      0x01000000
#define LC_EVOQ     0x02000000
#define LC_M_LOG    0x04000000
#define LC_PERFM    0x08000000

// Release text in every log line.
#define KZ_RELEASE_TEXT "3.2.4"
// An identical message within this many seconds is counted, not written.
#define KZ_LOG_REPEAT_SECONDS 600

extern int logclass;
extern int timinglevel;

// Destinations of log_dest.
enum { LOG_DEST_SYSLOG = 0, LOG_DEST_FILE = 1, LOG_DEST_STDERR = 2 };

void kz_openlog(const char *ident, const char *logDir, int toStderr, const char *maskName);
// The formats of kz_syslog and kz_errlog may hold %M, which the compiler's
// printf check does not know; they carry no format attribute for that.
void kz_syslog(int level, const char *format, ...);
void kz_closelog(void);
int kz_setlogmask(int mask);
void kz_errlog(FILE *stream, const char *format, ...);
void verrlog_(int level, FILE *stream, const char *format, va_list ap);
int getLogMask(const char **warning, const char *maskName);
int getLogClass_(const char *classes, const char *timing);
const char *argvmsg_(char **argv);

// Inspection for tests and the debug request: current destination,
// mask and file name.
int kzLogDest(void);
int kzLogMask(void);
const char *kzLogFile(void);
// Forgets the repeat-suppression state (tests).
void kzLogResetRepeat(void);

#endif
