// Temporary: the trace facility's entry points until the facility itself lands. Lines are dropped.
#include "kstrace.h"

extern "C" {
// Gives the trace calls C-linkage definitions that ignore the trace data, so callers link and run
// without output. The macro stamps out the printers that share one variadic signature.
#define KS_STUB_PRINTER(name) \
    KsRc name(TrcHook *, const char *, int, const char *, ...) { return KS_OK; }
KS_STUB_PRINTER(TrcLow)
KS_STUB_PRINTER(TrcTime)
KS_STUB_PRINTER(TrcHigh)
KS_STUB_PRINTER(TrcInfo)
KS_STUB_PRINTER(TrcWarn)
KS_STUB_PRINTER(TrcError)
KS_STUB_PRINTER(TrcFatal)
KS_STUB_PRINTER(TrcSevere)
KS_STUB_PRINTER(TrcEntry)
KS_STUB_PRINTER(TrcExit)
KsRc TrcDumpStack(TrcHook *) { return KS_OK; }
// Reports success without writing through the TrcHook ** argument, so the caller's pointer keeps
// its earlier value.
KsRc TrcInitExtended(const char *, TrcHook **, unsigned, const char *) { return KS_OK; }
KsRc TrcTerminate(TrcHook *) { return KS_OK; }
KsRc TrcSetLevelFromEnv(TrcHook *) { return KS_OK; }
KsRc TrcSetDate(TrcHook *, int) { return KS_OK; }
KsRc TrcSetTime(TrcHook *, int) { return KS_OK; }
KsRc TrcDumpHex(TrcHook *, const char *, int, const unsigned char *, int) { return KS_OK; }
KsRc TrcDumpText(TrcHook *, const char *, int, const unsigned char *, int) { return KS_OK; }
KsRc TrcPrintEx(TrcHook *, const char *, int, uint8_t, uint8_t, const char *, ...) { return KS_OK; }
void TrcDiag(const char *, ...) {}
// Passes rc through instead of KS_OK, since a caller returning this result would otherwise turn a
// failure into success.
KsRc KsReportRc(const char *, int, KsRc rc) { return rc; }
}
