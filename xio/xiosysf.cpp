// The system-file backend: an XIO layer over a file descriptor with a 4096-byte read-ahead
// buffer. Writes go straight to the descriptor. Positions are 32-bit: a seek that would leave
// 0..0x7FFFFFFF is refused before the descriptor moves.
#include "xio.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "ksfio.h"
#include "ksfsys.h"
#include "kssigpipe.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "xiosysf";

namespace {

// --- descriptor calls: loops over EINTR, every result checked ---

// One read of up to size bytes; a short count is what the descriptor had ready.
KsRc SysRead(int fd, void *buffer, int32_t size, int32_t *got) {
    *got = 0;
    if (fd < 0) return KSERR_ILLEGAL_HANDLE;
    for (;;) {
        ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
        if (n >= 0) {
            *got = static_cast<int32_t>(n);
            return KS_OK;
        }
        if (errno != EINTR) return KSERR_FILE_READ;
    }
}

// Writes all size bytes (short counts are continued); *done = bytes written. A host descriptor
// may be a pipe whose reader has gone: that write fails instead of raising SIGPIPE in the host.
KsRc SysWrite(int fd, const void *data, int32_t size, int32_t *done) {
    *done = 0;
    if (fd < 0) return KSERR_ILLEGAL_HANDLE;
    if (size <= 0) return KS_OK;
    int error = 0;
    const size_t written = ks::WriteAll(fd, data, static_cast<size_t>(size), &error);
    *done = static_cast<int32_t>(written);
    if (written == static_cast<size_t>(size)) return KS_OK;
    // Nothing written without an error counts as a full disk, as ENOSPC and EFBIG do.
    return (error == 0 || error == ENOSPC || error == EFBIG) ? KSERR_DISK_FULL : KSERR_FILE_WRITE;
}

int64_t SysTell(int fd) {
    if (fd < 0) return -1;
    off_t p = ::lseek(fd, 0, SEEK_CUR);
    return (p < 0 || p > INT32_MAX) ? -1 : static_cast<int64_t>(p);
}

// Where the logical position starts: the descriptor's position, or 0 for one that has none (a
// pipe), so that positions count the bytes read and seeks inside the read-ahead stay exact.
int64_t StartPosition(int fd) {
    int64_t p = SysTell(fd);
    return p < 0 ? 0 : p;
}

bool InRange(int64_t target) { return target >= 0 && target <= INT32_MAX; }

bool SysSeekTo(int fd, int64_t target) {
    return fd >= 0 && InRange(target) && ::lseek(fd, static_cast<off_t>(target), SEEK_SET) == target;
}

// Moves the descriptor by (offset, origin); the new position must lie in 0..0x7FFFFFFF, else the
// descriptor stays where it was. Answers the new position or -1.
int64_t SysSeek(int fd, int32_t offset, int32_t origin) {
    if (fd < 0) return -1;
    int64_t target;
    if (origin == XIO_SEEK_SET) {
        target = offset;
    } else if (origin == XIO_SEEK_CUR) {
        off_t cur = ::lseek(fd, 0, SEEK_CUR);
        if (cur < 0) return -1;
        target = static_cast<int64_t>(cur) + offset;
    } else {
        off_t cur = ::lseek(fd, 0, SEEK_CUR);
        if (cur < 0) return -1;
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) return -1;
        target = static_cast<int64_t>(end) + offset;
        if (!InRange(target)) {
            ::lseek(fd, cur, SEEK_SET);
            return -1;
        }
    }
    return SysSeekTo(fd, target) ? target : -1;
}

auto &File(XioLayer *layer) { return layer->data.file; }
int Fd(XioLayer *layer) { return static_cast<int>(File(layer).fileHandle); }

bool IsFileLayer(const XioLayer *layer) { return layer->read == XioFileRead; }

void DropBuffer(XioLayer *layer) {
    auto &f = File(layer);
    if (f.buffer) {
        KsDestroyProc release = f.bufferFree ? f.bufferFree : KsMemFree;
        release(f.buffer);
        f.buffer = nullptr;
    }
    f.bytesInBuffer = 0;
    f.positionInBuffer = 0;
}

// The top layer of a valid handle, when it is a system-file layer.
KsRc TopFileLayer(XioHandle *xio, KsRc noLayer, XioLayer **out) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return noLayer;
    XioLayer *layer = &xio->layers[xio->top];
    if (!IsFileLayer(layer)) return KSERR_NOT_SUPPORTED;
    *out = layer;
    return KS_OK;
}

}  // namespace

extern "C" {

KsRc XioFileRead(XioLayer *layer, void *buffer, int32_t size, int32_t *read) {
    if (read) *read = 0;
    if (!layer || size < 0 || (size > 0 && !buffer)) return KSERR_ILLEGAL_PARAMETER;
    auto &f = File(layer);
    if (!f.buffer) {
        f.buffer = static_cast<unsigned char *>(KsMemQueryTable()->allocZero(XIO_FILE_BUFFER));
        if (!f.buffer) return KS_REPORT(KSERR_OUT_OF_MEMORY);
        f.bytesInBuffer = 0;
        f.positionInBuffer = 0;
        f.logicalPosition = StartPosition(Fd(layer));
    }
    f.bufferFree = KsMemFree;

    auto *out = static_cast<unsigned char *>(buffer);
    int32_t want = size;
    int32_t total = 0;
    KsRc rc = KS_OK;
    for (;;) {
        intptr_t left = f.bytesInBuffer - f.positionInBuffer;
        if (left < 0) left = 0;
        int32_t n = want < left ? want : static_cast<int32_t>(left);
        if (n > 0) {
            std::memcpy(out + total, f.buffer + f.positionInBuffer, static_cast<size_t>(n));
            f.positionInBuffer += n;
            f.logicalPosition += n;
            total += n;
            want -= n;
        }
        if (want == 0) break;
        int32_t got = 0;
        if (want >= XIO_FILE_BUFFER) {
            // The buffer is used up: a large request goes straight into the caller's memory.
            f.bytesInBuffer = 0;
            f.positionInBuffer = 0;
            rc = SysRead(Fd(layer), out + total, want, &got);
            if (rc != KS_OK) {
                KS_REPORT(rc);
                break;
            }
            if (got == 0) {
                rc = KSERR_NO_MORE_DATA;
                break;
            }
            f.logicalPosition += got;
            total += got;
            want -= got;
            if (want == 0) break;
            continue;
        }
        rc = SysRead(Fd(layer), f.buffer, XIO_FILE_BUFFER, &got);
        f.positionInBuffer = 0;
        if (rc != KS_OK) {
            f.bytesInBuffer = 0;
            KS_REPORT(rc);
            break;
        }
        f.bytesInBuffer = got;
        if (got == 0) {
            rc = KSERR_NO_MORE_DATA;
            break;
        }
    }
    if (read) *read = total;
    return rc;
}

KsRc XioFileWrite(XioLayer *layer, const void *data, int32_t size, int32_t *written) {
    if (written) *written = 0;
    if (!layer || size < 0 || (size > 0 && !data)) return KSERR_ILLEGAL_PARAMETER;
    if (size == 0) return KS_OK;
    int32_t done = 0;
    KsRc rc = SysWrite(Fd(layer), data, size, &done);
    // A failed write delivers no count, so it never looks complete.
    if (written) *written = rc == KS_OK ? done : 0;
    return rc;
}

KsRc XioFileSeek(XioLayer *layer, int32_t offset, int32_t origin) {
    if (!layer || origin < XIO_SEEK_SET || origin > XIO_SEEK_END) return KSERR_ILLEGAL_PARAMETER;
    auto &f = File(layer);
    int fd = Fd(layer);
    if (!f.buffer) return SysSeek(fd, offset, origin) < 0 ? KSERR_OUT_OF_RANGE : KS_OK;
    if (origin == XIO_SEEK_END) {
        int64_t pos = SysSeek(fd, offset, origin);
        if (pos < 0) return KSERR_OUT_OF_RANGE;
        f.bytesInBuffer = 0;
        f.positionInBuffer = 0;
        f.logicalPosition = static_cast<intptr_t>(pos);
        return KS_OK;
    }
    int64_t target = origin == XIO_SEEK_SET ? offset : static_cast<int64_t>(f.logicalPosition) + offset;
    int64_t windowStart = static_cast<int64_t>(f.logicalPosition) - f.positionInBuffer;
    if (f.bytesInBuffer > 0 && target >= windowStart && target < windowStart + f.bytesInBuffer) {
        f.positionInBuffer += static_cast<intptr_t>(target - f.logicalPosition);
        f.logicalPosition = static_cast<intptr_t>(target);
        return KS_OK;
    }
    // Outside the window: the descriptor moves first; only a successful move changes the state.
    if (!SysSeekTo(fd, target)) return KSERR_OUT_OF_RANGE;
    f.bytesInBuffer = 0;
    f.positionInBuffer = 0;
    f.logicalPosition = static_cast<intptr_t>(target);
    return KS_OK;
}

int32_t XioFileTell(XioLayer *layer) {
    if (!layer) return -1;
    auto &f = File(layer);
    if (f.buffer) return InRange(f.logicalPosition) ? static_cast<int32_t>(f.logicalPosition) : -1;
    return static_cast<int32_t>(SysTell(Fd(layer)));
}

KsRc XioFileClose(XioLayer *layer) {
    if (!layer) return KSERR_ILLEGAL_PARAMETER;
    auto &f = File(layer);
    KsRc rc = KS_OK;
    if (f.buffer) {
        // A descriptor that stays open is left at the stream's position, not behind the read-ahead.
        if (!layer->owns && f.bytesInBuffer > f.positionInBuffer) SysSeekTo(Fd(layer), f.logicalPosition);
        DropBuffer(layer);
    }
    if (layer->owns && f.fileHandle != -1) {
        rc = KsFioClose(Fd(layer));
        f.fileHandle = -1;
    }
    if (layer->deleteOnClose && layer->name) {
        KsRc drc = KsFsysDelete(layer->name);
        if (drc != KS_OK) {
            KS_FATAL("Error deleting file '%s' after close (Rc = '%ld')", layer->name, static_cast<long>(drc));
            rc = drc;
        }
    }
    return rc;
}

KsRc XioPushFile(XioHandle *xio, const char *name, int32_t owns, int32_t fileHandle) {
    XioLayer layer;
    std::memset(&layer, 0, sizeof layer);
    layer.data.file.fileHandle = fileHandle;
    layer.read = XioFileRead;
    layer.write = XioFileWrite;
    layer.seek = XioFileSeek;
    layer.tell = XioFileTell;
    layer.close = XioFileClose;
    return XioPushLayer(xio, &layer, name, owns);
}

KsRc XioOpenFile(XioHandle *xio, const char *path) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (!path || !*path) return KSERR_ILLEGAL_PARAMETER;
    if (std::strlen(path) > 4 && (std::strncmp(path, "MVS:", 4) == 0 || std::strncmp(path, "mvs:", 4) == 0))
        path += 4;
    uint32_t access, creation = 0;
    if (xio->mode & XIO_READ) {
        access = FIOAC_READ;
    } else {
        creation = FIOSC_READABLE | FIOSC_WRITABLE;
        access = (xio->mode & XIO_APPEND) ? (FIOAC_WRITE | FIOAC_APPEND)
                                          : (FIOAC_WRITE | FIOAC_CREATE | FIOAC_TRUNCATE);
    }
    int32_t fd = -1;
    rc = KsFioOpen(&fd, path, access, creation);
    if (rc != KS_OK) return rc;
    rc = XioPushFile(xio, path, 1, fd);
    if (rc != KS_OK) KsFioClose(fd);  // the stream never took it
    return rc;
}

KsRc XioResync(XioHandle *xio) {
    XioLayer *layer = nullptr;
    KsRc rc = TopFileLayer(xio, KSERR_NO_MORE_DATA, &layer);
    if (rc != KS_OK) return rc;
    auto &f = File(layer);
    f.bytesInBuffer = 0;
    f.positionInBuffer = 0;
    f.logicalPosition = StartPosition(Fd(layer));
    return KS_OK;
}

KsRc XioDetachFile(XioHandle *xio, int32_t *fileHandle) {
    XioLayer *layer = nullptr;
    KsRc rc = TopFileLayer(xio, KSERR_NOT_INITIALIZED, &layer);
    if (rc != KS_OK) return rc;
    auto &f = File(layer);
    if (f.buffer) {
        SysSeekTo(Fd(layer), f.logicalPosition);
        DropBuffer(layer);
    }
    if (fileHandle) *fileHandle = static_cast<int32_t>(f.fileHandle);
    return KS_OK;
}

int32_t XioQueryFileHandle(XioHandle *xio) {
    int32_t fd = -1;
    return XioDetachFile(xio, &fd) == KS_OK ? fd : -1;
}

}  // extern "C"
