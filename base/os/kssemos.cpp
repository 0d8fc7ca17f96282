// Mutex and event semaphores over POSIX threads.
//
// Handles are numbers from an in-process registry (0 is never used); names are kept in the same
// registry, compared ignoring case, always with the prefix "\sem32\" (put in front once). Each loaded
// module that carries this code has its own registry. Errors are produced as the operating-system
// codes that KsOsErrorToRc maps.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "kssem.h"
#include "ksos.h"
#include "kstid.hpp"

namespace {

// Operating-system codes of the semaphore calls.
constexpr uint32_t kErrNotEnoughMemory = 8;
constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrInvalidName = 123;
constexpr uint32_t kErrSemNotFound = 187;
constexpr uint32_t kErrDuplicateName = 285;
constexpr uint32_t kErrNotOwner = 288;
constexpr uint32_t kErrTooManyRequests = 291;
constexpr uint32_t kErrSemBusy = 301;
constexpr uint32_t kErrTimeout = 640;

constexpr char kPrefix[] = KSSEM_PREFIX;
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

struct Mutex {
    pthread_mutex_t mutex;
    std::atomic<pid_t> owner{0};
    int depth = 0;  // nested requests of the owner; touched by the owner only
    std::atomic<int> waiters{0};
    Mutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~Mutex() { pthread_mutex_destroy(&mutex); }
};

struct Event {
    std::mutex lock;
    std::condition_variable changed;
    bool posted = false;
    uint64_t posts = 0;  // a waiter wakes on any post, even when a reset follows at once
    int waiters = 0;
};

struct Entry {
    std::shared_ptr<Mutex> mutex;  // exactly one of the two
    std::shared_ptr<Event> event;
    std::string key;               // the upper-case full name, empty when unnamed
    int opens = 1;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<uint32_t, Entry> handles;
    std::unordered_map<std::string, uint32_t> names;
    uint32_t next = 1;

    uint32_t NewHandle() {
        while (next == 0 || handles.count(next)) ++next;
        return next++;
    }
};

// Destroyed when the module is unloaded, so a host that loads and unloads a module leaks nothing.
Registry &Reg() {
    static Registry registry;
    return registry;
}

// The full name's registry key: "\SEM32\" and the name part (without a prefix it had already),
// cut at KSSEM_NAME_MAX characters, in upper case.
uint32_t NameKey(const char *name, std::string &key) {
    const char *part = name;
    if (strncasecmp(name, kPrefix, kPrefixLength) == 0) part += kPrefixLength;
    size_t length = strnlen(part, KSSEM_NAME_MAX);
    if (length == 0) return kErrInvalidName;
    key.assign(kPrefix, kPrefixLength);
    key.append(part, length);
    for (char &c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return 0;
}

std::shared_ptr<Mutex> FindMutex(HMTX handle) {
    Registry &r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.handles.find(handle);
    return it == r.handles.end() ? nullptr : it->second.mutex;
}

// FindMutex for a request: the waiter count goes up under the registry lock, so a close that
// holds that lock either sees the waiter or has already removed the handle.
std::shared_ptr<Mutex> FindMutexToWait(HMTX handle) {
    Registry &r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.handles.find(handle);
    if (it == r.handles.end() || !it->second.mutex) return nullptr;
    ++it->second.mutex->waiters;
    return it->second.mutex;
}

std::shared_ptr<Event> FindEvent(HEV handle) {
    Registry &r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.handles.find(handle);
    return it == r.handles.end() ? nullptr : it->second.event;
}

// Opens a named semaphore of one kind: the same handle, one more open.
template <bool kIsMutex>
uint32_t OpenByName(uint32_t *out, const char *name) {
    if (!out) return kErrInvalidParameter;
    *out = 0;
    if (!name) return kErrInvalidParameter;
    std::string key;
    if (uint32_t err = NameKey(name, key)) return err;
    Registry &r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.names.find(key);
    if (it == r.names.end()) return kErrSemNotFound;
    Entry &entry = r.handles.at(it->second);
    if (kIsMutex ? !entry.mutex : !entry.event) return kErrSemNotFound;
    ++entry.opens;
    *out = it->second;
    return 0;
}

// Registers a new semaphore; kErrDuplicateName when the name exists.
uint32_t Register(Entry &&entry, uint32_t *out) {
    Registry &r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    const std::string key = entry.key;
    if (!key.empty() && r.names.count(key)) return kErrDuplicateName;
    uint32_t handle = r.NewHandle();
    r.handles.emplace(handle, std::move(entry));
    if (!key.empty()) {
        try {
            r.names.emplace(key, handle);
        } catch (...) {
            r.handles.erase(handle);
            throw;
        }
    }
    *out = handle;
    return 0;
}

// Closes one open of a semaphore; busy while the mutex is owned or anybody waits.
template <bool kIsMutex>
uint32_t Close(uint32_t handle) {
    Registry &r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.handles.find(handle);
    if (it == r.handles.end()) return kErrInvalidHandle;
    Entry &entry = it->second;
    if (kIsMutex) {
        if (!entry.mutex) return kErrInvalidHandle;
        // Waiters before owner: a requester records itself as owner before it stops waiting.
        if (entry.mutex->waiters.load() != 0 || entry.mutex->owner.load() != 0) return kErrSemBusy;
    } else {
        if (!entry.event) return kErrInvalidHandle;
        std::lock_guard<std::mutex> eventGuard(entry.event->lock);
        if (entry.event->waiters != 0) return kErrSemBusy;
    }
    if (--entry.opens > 0) return 0;
    if (!entry.key.empty()) r.names.erase(entry.key);
    r.handles.erase(it);
    return 0;
}

uint32_t CreateMutex(HMTX *out, const char *name, int owned, int *created) {
    if (!out) return kErrInvalidParameter;
    Entry entry;
    if (name && *name) {
        if (uint32_t err = NameKey(name, entry.key)) return err;
    }
    entry.mutex = std::make_shared<Mutex>();
    if (owned) {
        pthread_mutex_lock(&entry.mutex->mutex);
        entry.mutex->owner = ks::CurrentTid();
        entry.mutex->depth = 1;
    }
    std::shared_ptr<Mutex> mutex = entry.mutex;
    uint32_t err = Register(std::move(entry), out);
    if (err == kErrDuplicateName) {
        if (owned) {
            mutex->owner = 0;
            mutex->depth = 0;
            pthread_mutex_unlock(&mutex->mutex);
        }
        // The name exists: share that semaphore, which this caller does not own.
        HMTX handle;
        err = OpenByName<true>(&handle, name);
        if (err) return err;
        *out = handle;
        if (created) *created = 0;
        return 0;
    }
    if (err) return err;
    if (created) *created = owned ? 1 : 0;
    return 0;
}

uint32_t RequestMutex(HMTX handle, int32_t timeout) {
    std::shared_ptr<Mutex> m = FindMutexToWait(handle);
    if (!m) return kErrInvalidHandle;
    int err;
    if (timeout == 0) {
        err = pthread_mutex_trylock(&m->mutex);
    } else if (timeout < 0) {
        err = pthread_mutex_lock(&m->mutex);
    } else {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += timeout / 1000;
        until.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        do {
            err = pthread_mutex_clocklock(&m->mutex, CLOCK_MONOTONIC, &until);
        } while (err == EINTR);
    }
    if (err == 0) {
        pid_t self = ks::CurrentTid();
        if (m->owner.load() == self) {
            ++m->depth;
        } else {
            m->owner = self;
            m->depth = 1;
        }
    }
    --m->waiters;
    switch (err) {
    case 0: return 0;
    case EBUSY: case ETIMEDOUT: return kErrTimeout;
    case EAGAIN: return kErrTooManyRequests;
    default: return KsOsErrnoToOsError(err);
    }
}

uint32_t ReleaseMutex(HMTX handle) {
    std::shared_ptr<Mutex> m = FindMutex(handle);
    if (!m) return kErrInvalidHandle;
    if (m->owner.load() != ks::CurrentTid()) return kErrNotOwner;
    if (--m->depth == 0) m->owner = 0;
    pthread_mutex_unlock(&m->mutex);
    return 0;
}

uint32_t CreateEvent(HEV *out, const char *name, int posted) {
    if (!out) return kErrInvalidParameter;
    Entry entry;
    if (name && *name) {
        if (uint32_t err = NameKey(name, entry.key)) return err;
    }
    entry.event = std::make_shared<Event>();
    entry.event->posted = posted != 0;
    return Register(std::move(entry), out);
}

uint32_t WaitEvent(HEV handle, int32_t timeout) {
    std::shared_ptr<Event> e = FindEvent(handle);
    if (!e) return kErrInvalidHandle;
    std::unique_lock<std::mutex> lock(e->lock);
    if (e->posted) return 0;
    if (timeout == 0) return kErrTimeout;
    uint64_t posts = e->posts;
    auto woken = [&] { return e->posted || e->posts != posts; };
    ++e->waiters;
    bool ok = true;
    if (timeout < 0)
        e->changed.wait(lock, woken);
    else
        ok = e->changed.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout), woken);
    --e->waiters;
    return ok ? 0 : kErrTimeout;
}

uint32_t PostEvent(HEV handle) {
    std::shared_ptr<Event> e = FindEvent(handle);
    if (!e) return kErrInvalidHandle;
    {
        std::lock_guard<std::mutex> guard(e->lock);
        if (e->posted) return 0;  // already posted counts as success
        e->posted = true;
        ++e->posts;
    }
    e->changed.notify_all();
    return 0;
}

uint32_t ResetEvent(HEV handle) {
    std::shared_ptr<Event> e = FindEvent(handle);
    if (!e) return kErrInvalidHandle;
    std::lock_guard<std::mutex> guard(e->lock);
    e->posted = false;  // already reset counts as success
    return 0;
}

// Runs one semaphore call and maps its code; memory exhaustion in the registry is a code too.
template <typename F>
KsRc Call(F &&f) {
    try {
        return KsOsErrorToRc(f());
    } catch (const std::bad_alloc &) {
        return KsOsErrorToRc(kErrNotEnoughMemory);
    }
}

}  // namespace

extern "C" {

KsRc KsSemOsCreateMutex(HMTX *out, const char *name, int initiallyOwned, int *created) {
    return Call([&] { return CreateMutex(out, name, initiallyOwned, created); });
}
KsRc KsSemOsOpenMutex(HMTX *out, const char *name) {
    return Call([&] { return OpenByName<true>(out, name); });
}
KsRc KsSemOsCloseMutex(HMTX mutex) {
    return Call([&] { return Close<true>(mutex); });
}
KsRc KsSemOsRequestMutex(HMTX mutex, int32_t timeout) {
    return Call([&] { return RequestMutex(mutex, timeout); });
}
KsRc KsSemOsReleaseMutex(HMTX mutex) {
    return Call([&] { return ReleaseMutex(mutex); });
}
KsRc KsSemOsCreateEvent(HEV *out, const char *name, int initiallyPosted) {
    return Call([&] { return CreateEvent(out, name, initiallyPosted); });
}
KsRc KsSemOsOpenEvent(HEV *out, const char *name) {
    return Call([&] { return OpenByName<false>(out, name); });
}
KsRc KsSemOsCloseEvent(HEV event) {
    return Call([&] { return Close<false>(event); });
}
KsRc KsSemOsWaitEvent(HEV event, int32_t timeout) {
    return Call([&] { return WaitEvent(event, timeout); });
}
KsRc KsSemOsPostEvent(HEV event) {
    return Call([&] { return PostEvent(event); });
}
KsRc KsSemOsResetEvent(HEV event) {
    return Call([&] { return ResetEvent(event); });
}

}  // extern "C"
