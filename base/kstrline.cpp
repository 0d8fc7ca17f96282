// Trace lines: the line writer, the printers, entry and exit lines with the line stack, the dumps and
// the error report.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ksdatetime.h"
#include "ksmem.h"
#include "ksos.h"
#include "ksstack.h"
#include "ksstring.h"
#include "kstrace.h"
#include "kstrace_int.hpp"

using namespace ks::trc;

namespace {

constexpr size_t kPrefixRoom = 512;
// At 60 bytes a text dump line comes to 14 characters of offset column plus 60, so 74. A hex line
// has 14, then 8 times 3, 2 blanks and 8 characters, so 48. Raising either number needs a look at
// the 100 characters TrcDumpLine counts on and the 128 bytes in Dump.
constexpr int kDumpTextBytes = 60;
constexpr int kDumpHexBytes = 8;

// The last path component of a source module name ("os2\ksfioos" gives "ksfioos").
const char *ShortSource(const char *source) {
    // The result points into the argument, nothing is copied. A name without a separator comes
    // back whole, one ending in a separator gives an empty string. Null is not accepted; WriteV
    // tests for it first.
    const char *last = source;
    for (const char *p = source; *p; ++p)
        if (*p == '/' || *p == '\\') last = p + 1;
    return last;
}

// Builds a line into a buffer of fixed size, cutting what does not fit.
class LineBuilder {
public:
    // Line end and NUL are set aside here, so Finish always finds its place: a size of 10 with
    // line end leaves 8 characters. The subtraction is unsigned, so the size must be at least 2
    // with a line end and 1 without.
    LineBuilder(char *buffer, size_t size, bool lineEnd)
        : buffer_(buffer), room_(size - 1 - (lineEnd ? 1 : 0)), lineEnd_(lineEnd) {}
    void Append(const char *text, size_t length) {
        // pos_ never passes room_, which keeps this difference from wrapping; every method that
        // moves pos_ must hold to that.
        size_t n = length < room_ - pos_ ? length : room_ - pos_;
        std::memcpy(buffer_ + pos_, text, n);
        pos_ += n;
    }
    void Blanks(uint64_t count) {
        // The comparison is done in 64 bits, before narrowing, so a huge indentation is cut to the
        // line instead of being truncated to a wrong small number.
        size_t n = count < room_ - pos_ ? static_cast<size_t>(count) : room_ - pos_;
        std::memset(buffer_ + pos_, ' ', n);
        pos_ += n;
    }
    void Format(const char *format, va_list args) {
        // vsnprintf may use one byte beyond the room for its NUL, which Finish overwrites. It
        // returns the full length even when it cut the text: with 5 characters left and a text of
        // 9 it returns 9, and pos_ moves by 5. A negative result adds nothing.
        int n = std::vsnprintf(buffer_ + pos_, room_ - pos_ + 1, format, args);
        if (n > 0) pos_ += static_cast<size_t>(n) < room_ - pos_ ? static_cast<size_t>(n) : room_ - pos_;
    }
    void Finish() {
        if (lineEnd_) buffer_[pos_++] = '\n';
        buffer_[pos_] = '\0';
    }

private:
    char *buffer_;
    size_t room_;  // characters of the line without line end and NUL
    size_t pos_ = 0;
    bool lineEnd_;
};

// Makes the instance's buffer hold `needed` bytes: grown to twice that through slot 2. When no larger
// buffer can be had the old one stays and the line is cut to it.
void EnsureBuffer(TrcHook *hook, uint64_t needed) {
    if (needed <= static_cast<uint64_t>(hook->bufferSize)) return;
    // Doubling keeps slowly growing lines from reallocating each time: 300 needed in a buffer of
    // 256 gives 600. As bufferSize is a signed 32-bit field, a doubled size beyond INT32_MAX falls
    // back to the exact need, and a need beyond it changes nothing.
    uint64_t want = needed * 2;
    if (want > INT32_MAX) want = needed;
    if (want > INT32_MAX) return;
    void *grown = KsMemQueryTable()->realloc(hook->lineBuffer, static_cast<uint32_t>(want));
    if (!grown) {
        TrcDiag("Unable allocate string buffer, cLen = '%d'", static_cast<int>(needed));
        return;
    }
    // Pointer and size change together, under the instance lock WriteV holds. The old pointer may
    // be dead from here on, so lineBuffer must be read again after this call.
    hook->lineBuffer = static_cast<char *>(grown);
    hook->bufferSize = static_cast<int32_t>(want);
}

void Output(TrcHook *hook, const char *line) {
    // With the stream kept open, each line is flushed so that it leaves the process's buffer even
    // if the program dies soon after. A missing stream drops the line; no attempt is made to open
    // it here.
    if (hook->options & TRC_OPT_KEEPOPEN) {
        if (hook->openFile) {
            std::fputs(line, hook->openFile);
            std::fflush(hook->openFile);
        }
        return;
    }
    // Otherwise the file is opened in append mode and closed around every line. Clearing the
    // pointer after the close keeps a later call from using a dead stream.
    if (OpenFile(hook, true) != KS_OK) return;
    std::fputs(line, hook->openFile);
    std::fclose(hook->openFile);
    hook->openFile = nullptr;
}

// The line writer. The caller holds a Guard and has tested the trace-off counter.
void WriteV(TrcHook *hook, uint8_t flags, const char *source, int line, uint8_t level, const char *format,
            va_list args, uint8_t kind) {
    hook = Resolve(hook);
    // A first test without the lock, so an instance that was never set up is left before its mutex
    // is touched. It is repeated below once the lock is held.
    if (!__atomic_load_n(&hook->initialised, __ATOMIC_ACQUIRE)) {
        TrcDiag("TrcAccess: Trace instance for '%s' not initialized", "");
        return;
    }
    // Nest and TrcDumpStack come here with the same mutex already held by this thread, so the
    // request must be able to nest.
    HookLock lock(hook);
    // A failed request, or an instance that ended while this thread waited: the line is dropped.
    if (!lock.ok() || !hook->initialised || !hook->lineBuffer) return;
    if (!format) format = "";

    // Without TRC_FMT_FILTER the level does not count and the line goes out. An entry line that is
    // filtered out is still built when the line stack is on, because the stack keeps its text for
    // a later dump.
    const bool toFile = level >= hook->level || !(flags & TRC_FMT_FILTER);
    const bool build = toFile || (kind == TRC_LINE_ENTRY && (hook->options & TRC_OPT_LINESTACK));
    if (build) {
        KsDateTime now{};
        KsDateTimeNow(&now);
        char date[32] = "", time[32] = "", prefix[kPrefixRoom] = "", ms[48] = "";
        // A field needs both the instance's switch and the caller's flag. Those left out stay
        // empty strings and add a length of 0 below.
        if (hook->dateSwitch && (flags & TRC_FMT_DATE))
            std::snprintf(date, sizeof date, "%02d%c%02d%c%4d ", now.day, '.', now.month, '.', now.year);
        if (hook->timeSwitch && (flags & TRC_FMT_TIME))
            std::snprintf(time, sizeof time, "%02d%c%02d%c%02d ", now.hour, ':', now.minute, ':', now.second);
        if (source && (flags & TRC_FMT_PREFIX)) {
            char scratch[8];
            TrcPrefixProc proc = gPrefix.load();
            proc(prefix, sizeof prefix, TrcLevelName(level, scratch), ShortSource(source), line, 0,
                 KsOsThreadNumber());
            // The formatter can be replaced by the program, so the end of the string is enforced
            // before strlen reads it.
            prefix[sizeof prefix - 1] = '\0';
        }
        if (flags & TRC_FMT_MS) {
            // Unsigned 32-bit subtraction stays right when the clock wraps: a start of 0xFFFFFFF0
            // and a present value of 0x10 give 0x20, that is 32 ms.
            uint32_t elapsed = NowMs() - static_cast<uint32_t>(hook->startClock);
            std::snprintf(ms, sizeof ms, "ms%8ld ", static_cast<long>(elapsed));
        }
        const bool raw = flags & TRC_FMT_RAW;
        // Depth 3 with a width of 2 gives 6 blanks. Both factors are widened first, so the product
        // cannot overflow 32 bits.
        const uint64_t indent =
            (!raw && hook->depth > 0) ? static_cast<uint64_t>(hook->depth) * static_cast<uint64_t>(hook->indentWidth) : 0;
        // Measuring consumes a va_list, so it works on a copy and leaves args intact for
        // builder.Format.
        va_list measure;
        va_copy(measure, args);
        int textLength = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (textLength < 0) textLength = 0;
        const size_t dl = std::strlen(date), tl = std::strlen(time), pl = std::strlen(prefix), ml = std::strlen(ms);
        // The 2 stands for line end and NUL. This must come before the builder is made, since the
        // buffer may move and its size change.
        EnsureBuffer(hook, dl + tl + pl + ml + indent + static_cast<uint64_t>(textLength) + 2);

        LineBuilder builder(hook->lineBuffer, static_cast<size_t>(hook->bufferSize), !raw);
        builder.Append(date, dl);
        builder.Append(time, tl);
        builder.Append(prefix, pl);
        builder.Append(ms, ml);
        builder.Blanks(indent);
        builder.Format(format, args);
        builder.Finish();

        if (toFile) {
            Output(hook, hook->lineBuffer);
        } else if (hook->lineStack) {
            // The line buffer is overwritten by the next line, so the stack gets its own copy.
            // Once pushed, the copy belongs to the stack until an exit line pops and frees it; if
            // the push fails it is freed here.
            char *copy = KsMemQueryTable()->strdup(hook->lineBuffer);
            if (copy && KsStackPush(hook->lineStack, copy) != KS_OK) {
                TrcDiag("Error pushing line on stack (Rc = %d)", 0);
                KsMemQueryTable()->free(copy);
            }
        }
    }
    // Standing outside the build block, this also runs for exit lines that were filtered out, so
    // their entry's stored line still leaves the stack.
    if (kind == TRC_LINE_EXIT && (hook->options & TRC_OPT_LINESTACK) && hook->lineStack) {
        void *top = nullptr;
        if (KsStackPop(hook->lineStack, &top) == KS_OK) KsMemQueryTable()->free(top);
    }
}

void WriteF(TrcHook *hook, uint8_t flags, const char *source, int line, uint8_t level, uint8_t kind,
            const char *format, ...) __attribute__((format(printf, 7, 8)));
// Functions that already hold a Guard must write through here: the public printers would find the
// thread marked as inside and return without a line. The attribute lets the compiler check the
// arguments against the format.
void WriteF(TrcHook *hook, uint8_t flags, const char *source, int line, uint8_t level, uint8_t kind,
            const char *format, ...) {
    va_list args;
    va_start(args, format);
    WriteV(hook, flags, source, line, level, format, args, kind);
    va_end(args);
}

constexpr uint8_t kStd = TRC_FMT_FILTER | TRC_FMT_PREFIX | TRC_FMT_DATE | TRC_FMT_TIME;

// Needs the instance lock and a Guard from the caller. The lines stay on the stack, and as they
// are written with TRC_LINE_PLAIN, WriteV neither pushes nor pops, so the count holds through the
// loop.
void DumpStackLocked(TrcHook *hook) {
    KsStack *stack = hook->lineStack;
    if (!stack) return;
    const int count = KsStackCount(stack);
    for (int i = 0; i < count; ++i) {
        void *item = nullptr;
        KsRc rc = KsStackGetAt(stack, i, &item);
        if (rc != KS_OK) {
            TrcDiag("Error querying stack item (Rc = %d)", static_cast<int>(rc));
            break;
        }
        char *stored = static_cast<char *>(item);
        // This changes the stored copy itself. WriteV ends the new line on its own, and puts a
        // fresh prefix before the one already in the text.
        KsStrTrimRight(stored);
        // A stored line is text, never a format.
        WriteF(hook, kStd, "", 0, TRC_FATAL, TRC_LINE_PLAIN, "%s", stored);
    }
}

void Dump(TrcHook *hook, const char *source, int line, uint8_t level, const unsigned char *data, int length,
          int piece, int hex) {
    if (!data || length <= 0) return;
    char text[128];
    // A length of 130 with pieces of 60 gives offsets 0, 60 and 120 with 60, 60 and 10 bytes. The
    // lock is taken anew for each line, so lines of other threads may fall between them.
    for (int offset = 0; offset < length; offset += piece) {
        int count = length - offset < piece ? length - offset : piece;
        TrcDumpLine(text, data + offset, offset, count, hex);
        WriteF(hook, kStd, source, line, level, TRC_LINE_PLAIN, "%s", text);
    }
}

// An entry line (one level deeper after it) or an exit line (one level less before it). The format
// must begin with '>' on entry and '<' on exit; otherwise a FATAL line says so and the line is still
// written.
void Nest(TrcHook *hook, const char *source, int line, const char *format, va_list args, bool entry) {
    if (TraceOff()) return;
    Guard guard;
    if (!guard) return;
    if (!format || format[0] != (entry ? '>' : '<'))
        WriteF(hook, kStd, source, line, TRC_FATAL, TRC_LINE_PLAIN,
               entry ? "TrcEntry:Invalid Syntax:Formatstring must begin with '>' !!!"
                     : "TrcExit:Invalid Syntax:Formatstring must begin with '<' !!!");
    hook = Resolve(hook);
    if (!__atomic_load_n(&hook->initialised, __ATOMIC_ACQUIRE)) return;
    // The line and the change of nesting under one hold of the (recursive) mutex.
    HookLock lock(hook);
    if (!lock.ok() || !hook->initialised) return;
    // Lowering the depth first puts the exit line at the indentation of its entry: an entry at
    // depth 2 raises it to 3 for the inner lines, and the exit returns to 2. An exit without an
    // entry stays at 0.
    if (!entry && hook->depth > 0) --hook->depth;
    WriteV(hook, kStd, source, line, TRC_LOW, format, args, entry ? TRC_LINE_ENTRY : TRC_LINE_EXIT);
    // The depth rises even when the entry line was filtered out, so that the matching exit, which
    // lowers it regardless, keeps the count in balance.
    if (entry) ++hook->depth;
}

// The operating system's last error and its text (blanks trimmed) as one line at `level`.
KsRc LastError(TrcHook *hook, const char *source, int line, uint8_t level) {
    if (TraceOff()) return KS_OK;
    Guard guard;
    if (!guard) return KS_OK;
    // Fetched before any other system call of this function can replace the value.
    int error = KsOsLastError();
    char text[256] = "";
    KsOsErrorText(error, text, sizeof text);
    char *start = text;
    while (*start == ' ') ++start;
    size_t len = std::strlen(start);
    while (len > 0 && start[len - 1] == ' ') start[--len] = '\0';
    WriteF(hook, kStd, source, line, level, TRC_LINE_PLAIN, "System \"last\" error '%d': '%s'", error, start);
    return KS_OK;
}

}  // namespace

extern "C" {

KsRc TrcWrite(TrcHook *hook, uint8_t flags, const char *source, int line, uint8_t level, const char *format,
              va_list args, uint8_t kind) {
    // KS_OK comes back whether or not a line was written, here and in the printers below. An entry
    // or exit kind passed here works on the line stack only; the depth is changed by Nest alone.
    if (TraceOff()) return KS_OK;
    Guard guard;
    if (!guard) return KS_OK;
    WriteV(hook, flags, source, line, level, format, args, kind);
    return KS_OK;
}

#define KS_TRC_PRINTER(name, lvl, flg)                                            \
    KsRc name(TrcHook *hook, const char *source, int line, const char *format, ...) { \
        if (TraceOff()) return KS_OK;                                             \
        Guard guard;                                                              \
        if (!guard) return KS_OK;                                                 \
        va_list args;                                                             \
        va_start(args, format);                                                   \
        WriteV(hook, flg, source, line, lvl, format, args, TRC_LINE_PLAIN);       \
        va_end(args);                                                             \
        return KS_OK;                                                             \
    }

// TrcTime alone adds the elapsed milliseconds. TrcSevere writes at the same level as TrcFatal and
// carries the same label.
KS_TRC_PRINTER(TrcLow, TRC_LOW, kStd)
KS_TRC_PRINTER(TrcTime, TRC_TIME, kStd | TRC_FMT_MS)
KS_TRC_PRINTER(TrcHigh, TRC_HIGH, kStd)
KS_TRC_PRINTER(TrcInfo, TRC_INFO, kStd)
KS_TRC_PRINTER(TrcWarn, TRC_WARN, kStd)
KS_TRC_PRINTER(TrcError, TRC_ERROR, kStd)
KS_TRC_PRINTER(TrcFatal, TRC_FATAL, kStd)
KS_TRC_PRINTER(TrcSevere, TRC_FATAL, kStd)
#undef KS_TRC_PRINTER

KsRc TrcPrint(TrcHook *hook, const char *source, int line, uint8_t level, const char *format, ...) {
    if (TraceOff()) return KS_OK;
    Guard guard;
    if (!guard) return KS_OK;
    va_list args;
    va_start(args, format);
    WriteV(hook, kStd, source, line, level, format, args, TRC_LINE_PLAIN);
    va_end(args);
    return KS_OK;
}

// The flags replace the standard set entirely. With TRC_FMT_RAW the text gets neither indentation
// nor line end, so several calls can make up one line.
KsRc TrcPrintEx(TrcHook *hook, const char *source, int line, uint8_t level, uint8_t flags, const char *format,
                ...) {
    if (TraceOff()) return KS_OK;
    Guard guard;
    if (!guard) return KS_OK;
    va_list args;
    va_start(args, format);
    WriteV(hook, flags, source, line, level, format, args, TRC_LINE_PLAIN);
    va_end(args);
    return KS_OK;
}

KsRc TrcEntry(TrcHook *hook, const char *source, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Nest(hook, source, line, format, args, true);
    va_end(args);
    return KS_OK;
}

KsRc TrcExit(TrcHook *hook, const char *source, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Nest(hook, source, line, format, args, false);
    va_end(args);
    return KS_OK;
}

KsRc TrcDumpStack(TrcHook *hook) {
    if (TraceOff()) return KS_OK;
    Guard guard;
    if (!guard) return KS_OK;
    hook = Resolve(hook);
    if (!__atomic_load_n(&hook->initialised, __ATOMIC_ACQUIRE)) return KS_OK;
    // The whole dump holds the instance: no exit of another thread frees a line that is being written.
    HookLock lock(hook);
    if (!lock.ok() || !hook->initialised) return KS_OK;
    DumpStackLocked(hook);
    return KS_OK;
}

KsRc TrcDumpText(TrcHook *hook, const char *source, int line, const unsigned char *data, int length) {
    if (TraceOff()) return KS_OK;
    Guard guard;
    if (!guard) return KS_OK;
    Dump(hook, source, line, TRC_INFO, data, length, kDumpTextBytes, 0);
    return KS_OK;
}

KsRc TrcDumpHex(TrcHook *hook, const char *source, int line, const unsigned char *data, int length) {
    if (TraceOff()) return KS_OK;
    Guard guard;
    if (!guard) return KS_OK;
    Dump(hook, source, line, TRC_LOW, data, length, kDumpHexBytes, 1);
    return KS_OK;
}

// The output buffer must have room for 100 bytes. A count too large for the kind of line is cut,
// and null data or a negative count leaves just the offset column, padded in hex.
void TrcDumpLine(char *out, const unsigned char *data, int offset, int count, int hex) {
    if (!out) return;
    const int most = hex ? kDumpHexBytes : kDumpTextBytes;
    if (count < 0 || !data) count = 0;
    if (count > most) count = most;
    int pos = std::snprintf(out, 100, "    %08X  ", static_cast<unsigned>(offset));
    if (hex) {
        for (int i = 0; i < count; ++i) pos += std::snprintf(out + pos, 100 - static_cast<size_t>(pos), "%02X ", data[i]);
        // Missing bytes are filled with blanks so the text column lines up: 3 bytes take 9
        // characters and the other 5 places take 15.
        for (int i = count; i < kDumpHexBytes; ++i) {
            std::memcpy(out + pos, "   ", 3);
            pos += 3;
        }
        out[pos++] = ' ';
        out[pos++] = ' ';
    }
    // Only codes below 32 become dots; bytes from 127 up pass through unchanged.
    for (int i = 0; i < count; ++i) out[pos++] = data[i] < 32 ? '.' : static_cast<char>(data[i]);
    out[pos] = '\0';
}

KsRc TrcLastError(TrcHook *hook, const char *source, int line) {
    return LastError(hook, source, line, TRC_HIGH);
}

KsRc TrcLastErrorFatal(TrcHook *hook, const char *source, int line) {
    return LastError(hook, source, line, TRC_FATAL);
}

KsRc TrcOsVersion(TrcHook *hook, const char *source, int line) {
    if (TraceOff()) return KS_OK;
    Guard guard;
    if (!guard) return KS_OK;
    KsOsVersion version;
    std::memset(&version, 0, sizeof version);
    KsRc rc = KsOsQueryVersion(&version);
    if (rc != KS_OK) {
        WriteF(hook, kStd, source, line, TRC_HIGH, TRC_LINE_PLAIN,
               "Error querying operating system version (Rc = '%ld')", static_cast<long>(rc));
        return KS_OK;
    }
    const char *name;
    switch (version.kind) {
    case KSOS_WIN3X: name = "Windows 3.x"; break;
    case KSOS_WIN95: name = "Windows 95"; break;
    case KSOS_WIN98: name = "Windows 98"; break;
    case KSOS_WINNT: name = "Windows NT"; break;
    case KSOS_WIN2000: name = "Windows 2000"; break;
    case KSOS_WINXP: name = "Windows XP"; break;
    case KSOS_OS2: name = "OS/2"; break;
    case KSOS_LINUX: name = "Linux"; break;
    case KSOS_SOLARIS: name = "Solaris"; break;
    case KSOS_AIX: name = "AIX"; break;
    case KSOS_OS400: name = "OS/400"; break;
    default: name = "Unknown"; break;
    }
    version.serviceLevel[sizeof version.serviceLevel - 1] = '\0';
    WriteF(hook, kStd, source, line, TRC_INFO, TRC_LINE_PLAIN, "OS: %s Version: %d.%d Build: %d Service Level: %s",
           name, version.major, version.minor, version.build, version.serviceLevel);
    return KS_OK;
}

// Null brings back the default formatter, so WriteV can call the pointer without a test. A thread
// that loaded the former one just before the exchange may still call it afterwards, so it has to
// stay callable.
TrcPrefixProc TrcSetPrefixFormatter(TrcPrefixProc proc) {
    return gPrefix.exchange(proc ? proc : TrcDefaultPrefix);
}

const char *TrcLevelName(uint8_t level, char *scratch) {
    switch (level) {
    case TRC_LOW: return "LOW  ";
    case TRC_TIME: return "TIME ";
    case TRC_HIGH: return "HIGH ";
    case TRC_INFO: return "INFO ";
    case TRC_WARN: return "WARN ";
    case TRC_ERROR: return "ERROR";
    case TRC_FATAL: return "FATAL";
    default: break;
    }
    // Without a scratch buffer the number goes to one per thread, valid until that thread's next
    // such call. A caller's buffer needs 6 bytes: an unnamed level 200 gives "200" and two blanks,
    // as wide as the names above.
    static thread_local char own[8];
    if (!scratch) scratch = own;
    std::snprintf(scratch, 6, "%-5i", level);
    return scratch;
}

int TrcDefaultPrefix(char *out, size_t room, const char *label, const char *source, int line, int /*reserved*/,
                     int thread) {
    if (!out || room == 0) return 0;
    // The source name is padded or cut to 12 characters so the columns line up, and the thread
    // number is in hex, 26 giving T001A. A prefix that does not fit is cut, and the result is then
    // room - 1, the characters really stored.
    int n = std::snprintf(out, room, "%s %-12.12s %5d T%04X ", label ? label : "", source ? source : "", line,
                          static_cast<unsigned>(thread));
    if (n < 0) return 0;
    return static_cast<size_t>(n) < room ? n : static_cast<int>(room - 1);
}

void TrcDiag(const char * /*format*/, ...) {}

// Hands the code back unchanged, so it can stand in a return statement. Both calls go to the
// default instance and do nothing when the thread is already inside the facility.
KsRc KsReportRc(const char *source, int line, KsRc rc) {
    TrcFatal(nullptr, source, line, "rc=(0x%0x,%d,%s)", rc, static_cast<int>(rc), KsRcString(rc));
    TrcDumpStack(nullptr);
    return rc;
}

}  // extern "C"
