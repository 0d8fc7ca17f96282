/* The operating-system layer: programs, the running program's location, process and thread
   information, thread control, the temporary directory, system version, sleep, date and time, and the
   maps from operating-system errors to KsRc. */
#ifndef KSOS_H
#define KSOS_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KsOsDate { /* the first half of a KsDateTime */
    uint16_t year;        /* full year */
    uint8_t month;        /* 1 to 12 */
    uint8_t day;          /* 1 to 31 */
} KsOsDate;

typedef struct KsOsTime { /* the second half of a KsDateTime */
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t hundredths;
} KsOsTime;

/* System kinds of KsOsVersion */
#define KSOS_WIN3X   1
#define KSOS_WIN95   2
#define KSOS_WIN98   3
#define KSOS_WINNT   4
#define KSOS_WIN2000 5
#define KSOS_WINXP   6
#define KSOS_OS2     7
#define KSOS_LINUX   8
#define KSOS_SOLARIS 9
#define KSOS_AIX     11
#define KSOS_OS400   13

#define KSOS_SERVICE_LEVEL_SIZE 128

typedef struct KsOsVersion {
    uint8_t kind;  /* KSOS_* */
    int32_t major;
    int32_t minor;
    int32_t build;
    char serviceLevel[KSOS_SERVICE_LEVEL_SIZE];
} KsOsVersion;

/* Flags of KsProcOsStart */
#define KSPROC_DIRECT 0x1u /* start element 0 of the vector directly and wait for it */
#define KSPROC_SHELL  0x2u /* run the vector as a command line through the shell */

/* Processes and module information. An argument vector is a NULL-terminated array of texts whose
   element 0 is the program; an empty vector is refused with 2. */
KsRc KsProcOsStart(unsigned flags, const char *const *argv, int *error);
/* Joins the elements with one blank between each into one command line and runs it with /bin/sh -c.
   The elements are NOT quoted: an element that holds blanks or shell characters is interpreted by
   the shell, so never pass text from outside input. Answers the command's exit status. */
KsRc KsProcOsShell(const char *const *argv, int *error);
KsRc KsProcOsPipe(int toStdout, int size, int *readEnd, int *writeEnd);
KsRc KsProcOsModuleName(char *buffer, int size);
KsRc KsProcQueryDir(char *buffer, int size);
KsRc KsProcQueryModuleBase(char *buffer, int size);
KsRc KsOsProcessId(int *out);

/* Threads. Thread ids are small numbers of this layer's own registry. */
typedef void (*KsThreadProc)(void *argument);
KsRc KsOsStartThread(int *threadId, KsThreadProc proc, unsigned stackSize, void *argument);
KsRc KsOsThreadId(int *out);
int KsOsThreadNumber(void); /* the kernel thread id */
KsRc KsOsThreadStorage(void ***out);
KsRc KsOsWaitThread(int threadId, int wait);
KsRc KsOsResumeThread(int threadId);  /* 22: not available */
KsRc KsOsSuspendThread(int threadId); /* 22: not available */
KsRc KsOsKillThread(int threadId);    /* 22: not available */

/* System information, time and errors */
KsRc KsOsQueryTempDir(char *buffer, int size);
KsRc KsOsQueryVersion(KsOsVersion *out);
KsRc KsOsSleep(unsigned milliseconds);
KsRc KsOsBeep(unsigned frequency, unsigned duration);
KsRc KsOsQueryDate(KsOsDate *out);
KsRc KsOsQueryTime(KsOsTime *out);
int KsOsLastError(void);
KsRc KsOsErrorText(int error, char *buffer, int size);
KsRc KsOsErrorToRc(uint32_t osError);
KsRc KsOsErrnoToRc(int err, KsRc defaultRc);
/* The operating-system error code for an errno value, as KsOsErrorToRc takes it
   (ENOENT 2, EACCES/EPERM 5, ENOMEM 8, EINVAL 87, EINTR 95, EEXIST 285, ETIMEDOUT 640, ...). */
uint32_t KsOsErrnoToOsError(int err);

#ifdef __cplusplus
}
#endif
#endif
