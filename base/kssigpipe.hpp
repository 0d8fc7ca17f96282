// Writes to a pipe whose reader has gone away must fail with EPIPE instead of ending the host
// with SIGPIPE: the library runs inside programs that did not ask for that signal. WriteAll is the
// descriptor write of every layer that writes to descriptors.
#ifndef KSSIGPIPE_HPP
#define KSSIGPIPE_HPP

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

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

// Writes all `size` bytes to fd, continuing short counts and EINTR, with SIGPIPE held off.
// Answers the bytes written; when that is less than size, *error is the errno of the failed
// write, or 0 when write wrote nothing without an error.
inline size_t WriteAll(int fd, const void *data, size_t size, int *error) {
    PipeSignalGuard guard;
    const auto *p = static_cast<const char *>(data);
    size_t done = 0;
    *error = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            if (*error == EPIPE) guard.BrokenPipe();
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace ks

#endif
