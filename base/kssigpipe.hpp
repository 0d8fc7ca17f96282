// Writes to a pipe whose reader has gone away must fail with EPIPE instead of ending the host
// with SIGPIPE: the library runs inside programs that did not ask for that signal.
#ifndef KSSIGPIPE_HPP
#define KSSIGPIPE_HPP

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace ks {

// Blocks SIGPIPE for the calling thread while it writes; a SIGPIPE raised by the write is
// consumed before the mask is restored (one that was pending before is left alone).
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = blocked_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalGuard() {
        if (!blocked_) return;
        if (brokenPipe_ && !wasPending_) {
            int saved = errno;
            struct timespec zero = {0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
            errno = saved;
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard &) = delete;
    PipeSignalGuard &operator=(const PipeSignalGuard &) = delete;
    void BrokenPipe() { brokenPipe_ = true; }

private:
    sigset_t set_, old_;
    bool blocked_ = false, wasPending_ = false, brokenPipe_ = false;
};

}  // namespace ks

#endif
