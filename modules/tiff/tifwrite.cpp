// Writing one page to a TIFF handle opened for writing.
#include "kstrace.h"
#include "tifhandle.h"

static const char KS_SRC[] = "rixtif";

extern "C" RIX_EXPORT KsRc TifWrite(RixHandle *handle, const void *pixels) {
    (void)pixels;
    if (!TifIsHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    if (!(handle->mode & RIXOPEN_WRITE)) return RIXERR_ILLEGAL_MODE;
    // The strip encoders are not part of this build yet.
    KS_FATAL("Writing TIFF pages is not available");
    return KSERR_NOT_IMPLEMENTED;
}

// Writing an image object's pending coded data as a page: not served yet, the caller falls back
// to Write.
KsRc TifWriteCompressedHook(RixHandle *handle, struct ImageObject *image) {
    if (!handle || !image) return KSERR_ILLEGAL_HANDLE;
    if (!TifIsHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    return 1;
}
