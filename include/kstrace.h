/* Trace instances, trace lines and the error report. */
#ifndef KSTRACE_H
#define KSTRACE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels */
#define TRC_LOW    0
#define TRC_TIME   1
#define TRC_HIGH   2
#define TRC_INFO   5
#define TRC_WARN   7
#define TRC_ERROR  9
#define TRC_FATAL 10

/* Instance options */
#define TRC_OPT_KEEPOPEN  1u
/* The options are single bits and combine with OR: keep-open plus append is 3. They share values
   with the TRC_FMT_ flags but belong to a different argument, so the two sets must not be mixed. */
#define TRC_OPT_APPEND    2u
#define TRC_OPT_NOFILE    4u
#define TRC_OPT_LINESTACK 8u

/* Format flags of TrcWrite */
#define TRC_FMT_FILTER 0x01
#define TRC_FMT_PREFIX 0x02
#define TRC_FMT_DATE   0x04
#define TRC_FMT_TIME   0x08
#define TRC_FMT_MS     0x10
/* Highest format flag; all six together give 0x3F, which fits the uint8_t flags argument. A flag
   above 0x80 would be cut off there. */
#define TRC_FMT_RAW    0x20

/* Line kinds */
#define TRC_LINE_PLAIN 0
/* Line kinds are plain numbers, not bits, and go into the last argument of TrcWrite. */
#define TRC_LINE_ENTRY 1
#define TRC_LINE_EXIT  2

#define TRC_NAME_SIZE   256
/* Same size as KSFSYS_PATH_SIZE, so a path built by the KsFsys functions fits; keep the two equal. */
#define TRC_PATH_SIZE   260
#define TRC_BUFFER_SIZE 20481

/* A forward declaration is enough for the pointer in TrcHook; code that looks inside the stack
   must include ksstack.h. */
struct KsStack;

/* The three texts lie inside the record, so changing TRC_NAME_SIZE or TRC_PATH_SIZE moves every
   field behind them, and all code that uses the record must be rebuilt together. */
typedef struct TrcHook {
    int32_t allocated;
    uint8_t level;
    char name[TRC_NAME_SIZE];
    char directory[TRC_PATH_SIZE];
    char fileName[TRC_PATH_SIZE];
    FILE *openFile;
    int32_t startClock;
    int32_t dateSwitch;
    int32_t timeSwitch;
    /* Declared as uint32_t, the type behind HMTX, which spares this header from including kssem.h. */
    uint32_t mutex;           /* HMTX, 0 for none */
    int32_t initialised;
    int32_t initCount;
    int32_t bufferSize;
    char *lineBuffer;
    int32_t depth;
    uint32_t options;
    struct KsStack *lineStack;
    int32_t indentWidth;
} TrcHook;

/* Prefix formatter: (output position, room at that position in bytes including the terminating NUL,
   level label, source module, line, reserved 0, thread number) -> characters written. A formatter
   writes at most room - 1 characters and the NUL (snprintf rules); a longer prefix is cut. */
typedef int (*TrcPrefixProc)(char *out, size_t room, const char *label, const char *source, int line,
                             int reserved, int thread);

/* Instances and configuration */
KsRc TrcInitExtended(const char *name, TrcHook **out, unsigned options, const char *fileName);
KsRc TrcInit(const char *name, TrcHook **out);
KsRc TrcTerminate(TrcHook *hook);
/* The return value is a level, so this call cannot report a failure; TrcSetLevelEx returns a
   status and passes the previous level through a pointer. */
uint8_t TrcSetLevel(TrcHook *hook, uint8_t level);
KsRc TrcSetLevelEx(TrcHook *hook, uint8_t level, uint8_t *previous);
uint8_t TrcQueryLevel(TrcHook *hook);
KsRc TrcSetLevelFromEnv(TrcHook *hook);
KsRc TrcSetDate(TrcHook *hook, int on);
KsRc TrcSetTime(TrcHook *hook, int on);
KsRc TrcSetIndent(TrcHook *hook, int blanks);
/* The switch is called off here, while TrcSetDate and TrcSetTime call theirs on; do not read a
   non-zero argument as a request to keep the file open. */
KsRc TrcSetKeepOpen(TrcHook *hook, int off);
KsRc TrcSetPath(TrcHook *hook, const char *directory);
KsRc TrcUpdatePathFromEnv(TrcHook *hook);
/* Returns no status, so a caller has only *out to look at afterwards. */
void TrcInitFromEnv(TrcHook **out, const char *component);
void TrcInitFromEnvVars(TrcHook **out, const char *name, const char *fileNameVar, const char *levelVar);
unsigned TrcParseOptions(const char *text);

/* Lines */
KsRc TrcLow(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcTime(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcHigh(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcInfo(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcWarn(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcError(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcFatal(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcSevere(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* The level argument moves the format to position 5, hence (5, 6) in the attribute. When a
   parameter is added, these numbers must move too, or the compiler checks the wrong argument. */
KsRc TrcPrint(TrcHook *hook, const char *source, int line, uint8_t level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
/* Here level comes before flags, but TrcWrite takes flags first. Both are uint8_t, so swapped
   arguments compile without a warning. */
KsRc TrcPrintEx(TrcHook *hook, const char *source, int line, uint8_t level, uint8_t flags,
                const char *format, ...) __attribute__((format(printf, 6, 7)));
KsRc TrcEntry(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcExit(TrcHook *hook, const char *source, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
KsRc TrcDumpStack(TrcHook *hook);
KsRc TrcDumpText(TrcHook *hook, const char *source, int line, const unsigned char *data, int length);
KsRc TrcDumpHex(TrcHook *hook, const char *source, int line, const unsigned char *data, int length);
/* There is no size argument for out, so the caller must provide room for the whole formatted line. */
void TrcDumpLine(char *out, const unsigned char *data, int offset, int count, int hex);
/* No error code is passed in, so call this directly after the failed operation, before another
   call can replace the last error. */
KsRc TrcLastError(TrcHook *hook, const char *source, int line);
KsRc TrcLastErrorFatal(TrcHook *hook, const char *source, int line);
KsRc TrcOsVersion(TrcHook *hook, const char *source, int line);
void TrcDisable(void);
void TrcEnable(void);
int TrcIsInitialized(void);
/* Takes no hook, so the formatter is not chosen per instance. TrcDefaultPrefix has the matching
   signature and can be passed here. */
TrcPrefixProc TrcSetPrefixFormatter(TrcPrefixProc proc);
/* The result may lie in scratch, so keep that buffer alive while the name is in use. */
const char *TrcLevelName(uint8_t level, char *scratch);
int TrcDefaultPrefix(char *out, size_t room, const char *label, const char *source, int line, int reserved,
                     int thread);
void TrcDiag(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Takes a started va_list, which must not be read again after the call; use va_copy for a second
   pass. Without a format attribute, the compiler does not check the arguments against the format
   here. */
KsRc TrcWrite(TrcHook *hook, uint8_t flags, const char *source, int line, uint8_t level, const char *format,
              va_list args, uint8_t kind);

/* The error report: one FATAL line "rc=(0x%0x,%d,%s)" on the default instance, then the line stack;
   returns rc unchanged. */
KsRc KsReportRc(const char *source, int line, KsRc rc);

#ifdef __cplusplus
}
#endif

/* Each source file defines KS_SRC, its source module name, before using these. */
#define KS_REPORT(rc) KsReportRc(KS_SRC, __LINE__, (rc))
/* The first argument must be the format. The value is the status of TrcFatal, not the caller's
   error, whereas KS_REPORT yields the code it was given and so can stand in a return statement.
   Both are macros so that __LINE__ is the line of use. */
#define KS_FATAL(...) TrcFatal(NULL, KS_SRC, __LINE__, __VA_ARGS__)

#endif
