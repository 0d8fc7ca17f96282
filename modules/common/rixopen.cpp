// The open of a format module on an operating-system file handle, shared by every module: a
// stream over the descriptor is built here and handed to the module's open on a stream.
#include "kstrace.h"
#include "rixframe.h"
#include "xio.h"

static const char KS_SRC[] = "rixopen";

namespace {

// Frees a stream that has no layer (a fresh stream whose push failed): such a stream still
// holds its first reference, which no pop has released.
void DropBareStream(XioHandle *xio) {
    xio->refCount = 0;
    XioDestroy(xio);
}

}  // namespace

extern "C" KsRc RixOpenFileHandle(int32_t fileHandle, RixHandle **handle, uint32_t mode,
                                  RixOpenXioProc openStream, const char *illegalModeText,
                                  uint32_t *ownsStream) {
    if (!handle || !openStream) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    *handle = nullptr;

    XioHandle *xio = nullptr;
    if (fileHandle != -1) {
        uint32_t xioMode;
        if (mode & RIXOPEN_READ) {
            xioMode = XIO_READ;
        } else if (mode & (RIXOPEN_WRITE | RIXOPEN_ATTRIBUTES)) {
            xioMode = XIO_WRITE;
        } else {
            if (illegalModeText) KS_FATAL("%s", illegalModeText);
            return RIXERR_ILLEGAL_MODE;
        }
        KsRc rc = XioCreate(&xio, xioMode);
        if (rc != KS_OK) return KS_REPORT(rc);
        // Not owned: closing the stream leaves the descriptor open for the host.
        rc = XioPushFile(xio, "", 0, fileHandle);
        if (rc != KS_OK) {
            DropBareStream(xio);
            return KS_REPORT(rc);
        }
    }

    KsRc rc = openStream(xio, handle, mode);
    if (rc != KS_OK || !*handle) {
        if (rc == KS_OK) rc = RIXERR_ILLEGAL_HANDLE;
        KS_REPORT(rc);
        *handle = nullptr;
        if (xio) XioClose(xio);  // pops the system-file layer (the descriptor stays open), frees
        return rc;
    }
    (*handle)->fileHandle = fileHandle;
    if (ownsStream) *ownsStream = xio ? 1u : 0u;
    return KS_OK;
}
