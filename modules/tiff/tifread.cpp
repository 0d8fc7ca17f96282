// Reading the current page of a TIFF handle into a caller's buffer.
#include "kstrace.h"
#include "tifhandle.h"

static const char KS_SRC[] = "rixtif";

extern "C" RIX_EXPORT KsRc TifRead(RixHandle *handle, void *pixels) {
    (void)pixels;
    if (!TifIsHandle(handle)) {
        KS_FATAL("RIX handle is not valid");
        return RIXERR_ILLEGAL_HANDLE;
    }
    // The strip decoders are not part of this build yet.
    KS_FATAL("Reading TIFF pages is not available");
    return KSERR_NOT_IMPLEMENTED;
}

// Handing a page's coded data to an image object: not served yet, the caller falls back to Read.
KsRc TifReadCompressedHook(RixHandle *handle, struct ImageObject *image) {
    if (!handle || !image) return KSERR_ILLEGAL_HANDLE;
    if (!TifIsHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    return 1;
}
