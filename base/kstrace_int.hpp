// State and helpers shared by the trace instance functions and the line writer.
#ifndef KSTRACE_INT_HPP
#define KSTRACE_INT_HPP

#include <atomic>
#include <cstdint>

#include "kssem.h"
#include "kstrace.h"

namespace ks::trc {

// Process-wide switches (one copy per loaded module).
extern std::atomic<int32_t> gTraceOff;
extern std::atomic<TrcPrefixProc> gPrefix;

// The default instance, taken for a NULL hook.
TrcHook *DefaultHook();
inline TrcHook *Resolve(TrcHook *hook) { return hook ? hook : DefaultHook(); }

inline bool TraceOff() { return gTraceOff.load(std::memory_order_relaxed) != 0; }

// Marks a thread as working inside the facility. Whatever the facility calls may report through the
// trace again (stack operations, file names); such nested calls return at once instead of reentering
// an instance whose line buffer is in use.
class Guard {
public:
    Guard() : entered_(depth_ == 0) { ++depth_; }
    ~Guard() { --depth_; }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    explicit operator bool() const { return entered_; }

private:
    static thread_local int depth_;
    bool entered_;
};

// Holds an instance's mutex through the operating-system calls (never through the reporting layer).
// Without a mutex the instance runs unlocked; held() is false only when a request failed.
class HookLock {
public:
    explicit HookLock(TrcHook *hook) : mutex_(__atomic_load_n(&hook->mutex, __ATOMIC_RELAXED)) {
        if (mutex_) {
            held_ = KsSemOsRequestMutex(mutex_, SEM_INDEFINITE_WAIT) == KS_OK;
            // The instance ended (or got another mutex) while this thread waited: not its lock any more.
            if (held_ && __atomic_load_n(&hook->mutex, __ATOMIC_RELAXED) != mutex_) {
                KsSemOsReleaseMutex(mutex_);
                held_ = false;
            }
        }
        ok_ = !mutex_ || held_;
    }
    ~HookLock() {
        if (held_) KsSemOsReleaseMutex(mutex_);
    }
    HookLock(const HookLock &) = delete;
    HookLock &operator=(const HookLock &) = delete;
    bool ok() const { return ok_; }

private:
    HMTX mutex_;
    bool held_ = false;
    bool ok_ = false;
};

// Opens the instance's trace file (directory joined with file name) in append or write mode and keeps
// the stream in the instance: 0, the code of the name, or KSERR_FILE_OPEN.
KsRc OpenFile(TrcHook *hook, bool append);

// Opens a trace file by path; never follows a symbolic link at the last component.
FILE *OpenPath(const char *path, bool append);

// Milliseconds of a monotonic clock, in 32 bits.
uint32_t NowMs();

}  // namespace ks::trc

#endif
