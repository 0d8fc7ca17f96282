// File access on runtime descriptors: open with the library's flags, read, write, seek, tell, close.
//
// The deny-all sharing mode is an advisory lock: a deny-all open takes an exclusive flock, every
// other open a shared one, both without waiting, so a conflicting open through this layer is refused.
// It binds only opens made through this layer. The lock is taken before the file is truncated, so a
// refused open leaves the other holder's data alone.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "ksfio.h"
#include "kssigpipe.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "ksfioos";

namespace {

int32_t Position(off_t position) {
    return position < 0 || position > INT32_MAX ? -1 : static_cast<int32_t>(position);
}

}  // namespace

extern "C" {

KsRc KsFioOsOpen(int32_t *handle, const char *path, uint32_t access, uint32_t creation) {
    if (!handle || !path) return KSERR_ILLEGAL_PARAMETER;
    if (creation & FIOSC_HIDDEN) KS_FATAL("open file '%s', creation flag FIOSC_HIDDEN not supported", path);
    const bool read = access & FIOAC_READ, write = access & FIOAC_WRITE;
    if (!read && !write) return KSERR_ILLEGAL_PARAMETER;
    if ((access & FIOAC_TRUNCATE) && !write) return KSERR_ILLEGAL_PARAMETER;

    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (access & FIOAC_APPEND) flags |= O_APPEND;
    if (access & FIOAC_CREATE) {
        flags |= O_CREAT;
        if (access & FIOAC_EXCL) flags |= O_EXCL;
    }
    // Owner permissions; a created file is always readable by its owner.
    mode_t mode = S_IRUSR;
    if (creation & FIOSC_WRITABLE) mode |= S_IWUSR;

    // Opening by name never waits (a FIFO without its other end would block the open): only a
    // regular file is taken, and the descriptor blocks again once it is known to be one.
    int fd;
    do {
        fd = open(path, flags | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return KSERR_FILE_OPEN;
    struct stat st;
    const int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        return KSERR_FILE_OPEN;
    }

    int lock = (access & FIOAC_DENYALL ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do {
        rc = flock(fd, lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) {  // another open holds a conflicting lock
        close(fd);
        return KSERR_FILE_OPEN;
    }
    if (access & FIOAC_TRUNCATE) {
        do {
            rc = ftruncate(fd, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(fd);
            return KSERR_FILE_OPEN;
        }
    }
    *handle = fd;
    return KS_OK;
}

KsRc KsFioOsClose(int32_t handle) {
    if (handle == KSFIO_NO_FILE) return KSERR_ILLEGAL_HANDLE;
    // After EINTR the descriptor is released on Linux; closing again could close another file.
    if (close(handle) != 0 && errno != EINTR) return KSERR_FILE_CLOSE;
    return KS_OK;
}

KsRc KsFioOsRead(int32_t handle, void *buffer, int32_t size, int32_t *read) {
    if (handle == KSFIO_NO_FILE) return KSERR_ILLEGAL_HANDLE;
    if (size < 0 || (!buffer && size > 0)) return KSERR_ILLEGAL_PARAMETER;
    int32_t total = 0;
    while (total < size) {
        ssize_t n = ::read(handle, static_cast<char *>(buffer) + total, static_cast<size_t>(size - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (read) *read = 0;
            return KSERR_FILE_READ;
        }
        if (n == 0) break;  // end of file
        total += static_cast<int32_t>(n);
    }
    if (read) *read = total;
    return KS_OK;
}

KsRc KsFioOsWrite(int32_t handle, const void *data, int32_t size, int32_t *written) {
    if (handle == KSFIO_NO_FILE) return KSERR_ILLEGAL_HANDLE;
    if (size < 0 || (!data && size > 0)) return KSERR_ILLEGAL_PARAMETER;
    int error = 0;
    const size_t total = ks::WriteAll(handle, data, static_cast<size_t>(size), &error);
    if (total < static_cast<size_t>(size)) return KSERR_FILE_WRITE;
    if (written) *written = size;
    return KS_OK;
}

int32_t KsFioOsSeek(int32_t handle, int32_t offset, int32_t origin) {
    // Positions are 32-bit: a target outside 0..0x7FFFFFFF is refused before the descriptor moves,
    // so the next read or write happens where the last one ended.
    int64_t target;
    switch (origin) {
    case 0:
        target = offset;
        break;
    case 1: {
        off_t cur = lseek(handle, 0, SEEK_CUR);
        if (cur < 0) return -1;
        target = static_cast<int64_t>(cur) + offset;
        break;
    }
    case 2: {
        struct stat st;
        if (fstat(handle, &st) != 0) return -1;
        if (!S_ISREG(st.st_mode)) return Position(lseek(handle, offset, SEEK_END));
        target = static_cast<int64_t>(st.st_size) + offset;
        break;
    }
    default: return -1;
    }
    if (target < 0 || target > INT32_MAX) return -1;
    return Position(lseek(handle, static_cast<off_t>(target), SEEK_SET));
}

int32_t KsFioOsTell(int32_t handle) { return Position(lseek(handle, 0, SEEK_CUR)); }

}  // extern "C"
