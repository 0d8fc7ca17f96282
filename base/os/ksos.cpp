// Threads, process id, temporary directory, system version, sleep, beep, date and time.
#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "ksos.h"
#include "kstid.hpp"

namespace {

// Threads started through KsOsStartThread, by id; KsOsWaitThread removes a finished one.
struct ThreadRecord {
    std::mutex lock;
    std::condition_variable finished;
    // Written once, under lock, and never cleared, so a waiter that arrives after the thread has
    // ended sees it and returns without needing the notification.
    bool done = false;
};

// Carries the start data through pthread_create's single pointer. KsOsStartThread owns it until
// the thread exists, then ThreadMain deletes it.
struct ThreadStart {
    KsThreadProc proc;
    void *argument;
    int id;
    std::shared_ptr<ThreadRecord> record;
    bool idHandedOut;  // false: nobody can wait for the thread, its entry goes when it ends
};

// Guards gThreads and gNextThreadId. It is never held together with a record's own lock, so the
// two have no order to keep.
std::mutex gThreadLock;
std::unordered_map<int, std::shared_ptr<ThreadRecord>> gThreads;
int gNextThreadId = 1;  // under gThreadLock
// 0 means no id yet; NewThreadId starts at 1 and wraps back to 1, so it never hands out 0.
thread_local int tThreadId = 0;
thread_local void *tThreadSlot = nullptr;

// Takes gThreadLock itself, so the caller must not hold it. After INT_MAX the count restarts at 1,
// and ids still in gThreads are skipped.
int NewThreadId() {
    std::lock_guard<std::mutex> guard(gThreadLock);
    int id;
    do {
        id = gNextThreadId;
        gNextThreadId = gNextThreadId == INT_MAX ? 1 : gNextThreadId + 1;
    } while (gThreads.count(id));
    return id;
}

void *ThreadMain(void *p) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(p));
    tThreadId = start->id;
    start->proc(start->argument);
    if (!start->idHandedOut) {
        std::lock_guard<std::mutex> guard(gThreadLock);
        gThreads.erase(start->id);
    }
    {
        std::lock_guard<std::mutex> guard(start->record->lock);
        start->record->done = true;
    }
    // The record is still held through start, so this is valid even if a waiter has already
    // removed the map entry.
    start->record->finished.notify_all();
    return nullptr;
}

// A stack size the runtime accepts: at least PTHREAD_STACK_MIN, a whole number of pages.
size_t StackSize(unsigned requested) {
    size_t size = requested;
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    if (size < minimum) size = minimum;
    long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: with 4096-byte pages, 20000 gives 24095 / 4096 = 5 pages, or 20480
    // bytes.
    if (page > 0) size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    return size;
}

// Needs size of at least 1, since size - 1 is taken unsigned. Longer text is cut silently: "/tmp"
// into 4 bytes becomes "/tm".
void CopyCut(char *buffer, int size, const char *text) {
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// Takes seconds and nanoseconds from one clock reading, so they belong together. On false the
// outputs may be unset and must not be used.
bool LocalNow(struct tm &tm, long &nanoseconds) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    time_t t = ts.tv_sec;
    if (!localtime_r(&t, &tm)) return false;
    nanoseconds = ts.tv_nsec;
    return true;
}

}  // namespace

pid_t ks::CurrentTid() { return gettid(); }

extern "C" {

KsRc KsOsProcessId(int *out) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    *out = static_cast<int>(getpid());
    return KS_OK;
}

KsRc KsOsStartThread(int *threadId, KsThreadProc proc, unsigned stackSize, void *argument) {
    if (!proc) return KSERR_ERROR;
    auto record = std::make_shared<ThreadRecord>();
    int id = NewThreadId();
    auto *start = new (std::nothrow) ThreadStart{proc, argument, id, record, threadId != nullptr};
    if (!start) return KSERR_ERROR;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return KSERR_ERROR;
    }
    // No thread is ever joined through pthreads; its end is learned from the ThreadRecord instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize) pthread_attr_setstacksize(&attr, StackSize(stackSize));
    {
        // The entry must exist before the thread does: a thread that ends at once erases its own
        // entry, and a later insert would leave it behind for good.
        std::lock_guard<std::mutex> guard(gThreadLock);
        gThreads[id] = record;
    }
    pthread_t thread;
    int err = pthread_create(&thread, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete start;
        std::lock_guard<std::mutex> guard(gThreadLock);
        gThreads.erase(id);
        return KSERR_ERROR;
    }
    // The thread may already be running here, so it should get its id from KsOsThreadId, not from
    // the starter's variable.
    if (threadId) *threadId = id;
    return KS_OK;
}

KsRc KsOsThreadId(int *out) {
    if (!out) return KsOsErrorToRc(87);
    // A thread not started here gets an id on its first call. It has no entry in gThreads, so
    // KsOsWaitThread does not find it.
    if (tThreadId == 0) tThreadId = NewThreadId();
    *out = tThreadId;
    return KS_OK;
}

int KsOsThreadNumber(void) { return static_cast<int>(ks::CurrentTid()); }

// Hands out the address of the calling thread's own slot, which is valid only while that thread
// lives.
KsRc KsOsThreadStorage(void ***out) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    *out = &tThreadSlot;
    return KS_OK;
}

KsRc KsOsWaitThread(int threadId, int wait) {
    std::shared_ptr<ThreadRecord> record;
    {
        std::lock_guard<std::mutex> guard(gThreadLock);
        auto it = gThreads.find(threadId);
        if (it == gThreads.end()) return KsOsErrorToRc(309);  // invalid thread id
        // The shared copy keeps the record alive and lets the wait run without gThreadLock, which
        // the ending thread may need.
        record = it->second;
    }
    if (threadId == tThreadId) return KsOsErrorToRc(87);     // a thread cannot wait for itself
    {
        std::unique_lock<std::mutex> lock(record->lock);
        if (!record->done) {
            if (!wait) return KsOsErrorToRc(294);  // thread not terminated
            record->finished.wait(lock, [&] { return record->done; });
        }
    }
    std::lock_guard<std::mutex> guard(gThreadLock);
    // The id is used up by a successful wait; a later wait for it gets error 309.
    gThreads.erase(threadId);
    return KS_OK;
}

// No safe form of these exists for POSIX threads.
KsRc KsOsResumeThread(int) { return KSERR_NOT_IMPLEMENTED; }
KsRc KsOsSuspendThread(int) { return KSERR_NOT_IMPLEMENTED; }
KsRc KsOsKillThread(int) { return KSERR_NOT_IMPLEMENTED; }

KsRc KsOsQueryTempDir(char *buffer, int size) {
    if (!buffer || size <= 0) return KSERR_ILLEGAL_PARAMETER;
    const char *dir = std::getenv("TMP");
    if (!dir || !*dir) dir = std::getenv("TEMP");
    // An empty variable counts as unset, and the last resort is the current directory.
    if (!dir || !*dir) dir = ".";
    CopyCut(buffer, size, dir);
    return KS_OK;
}

KsRc KsOsQueryVersion(KsOsVersion *out) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    std::memset(out, 0, sizeof *out);
    out->kind = KSOS_LINUX;
    struct utsname u;
    if (uname(&u) == 0) {
        int major = 0, minor = 0, build = 0;
        // Stops at the first mismatch, leaving the remaining numbers 0: "6.8.0-45-generic" gives
        // 6, 8 and 0.
        std::sscanf(u.release, "%d.%d.%d", &major, &minor, &build);
        out->major = major;
        out->minor = minor;
        out->build = build;
        CopyCut(out->serviceLevel, KSOS_SERVICE_LEVEL_SIZE, u.version);
    }
    return KS_OK;
}

KsRc KsOsSleep(unsigned milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return KS_OK;
    }
    struct timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the remaining time in left, so the loop sleeps only the
    // rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return KS_OK;
}

// There is no sound device to drive; the frequency range is the one the beep accepted.
KsRc KsOsBeep(unsigned frequency, unsigned) {
    if (frequency < 37 || frequency > 32767) return KSERR_ILLEGAL_PARAMETER;
    return KS_OK;
}

KsRc KsOsQueryDate(KsOsDate *out) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    struct tm tm;
    long ns;
    if (!LocalNow(tm, ns)) return KSERR_ERROR;
    out->year = static_cast<uint16_t>(tm.tm_year + 1900);
    out->month = static_cast<uint8_t>(tm.tm_mon + 1);
    out->day = static_cast<uint8_t>(tm.tm_mday);
    return KS_OK;
}

KsRc KsOsQueryTime(KsOsTime *out) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    struct tm tm;
    long ns;
    if (!LocalNow(tm, ns)) return KSERR_ERROR;
    out->hour = static_cast<uint8_t>(tm.tm_hour);
    out->minute = static_cast<uint8_t>(tm.tm_min);
    // tm_sec can be 60 in a leap second; it is reported as 59.
    out->second = static_cast<uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    // 10000000 ns make one hundredth: 987654321 ns gives 98.
    out->hundredths = static_cast<uint8_t>(ns / 10000000L);
    return KS_OK;
}

}  // extern "C"
