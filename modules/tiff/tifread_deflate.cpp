// The Deflate road of TifRead.
#include "kstrace.h"
#include "tifhandle.h"

static const char KS_SRC[] = "rixtif";

KsRc TifReadDeflatePage(RixHandle *handle, void *pixels) {
    (void)pixels;
    KsRc rc = TifCheckReadHandle(handle);
    if (rc != KS_OK) return rc;
    KS_FATAL("Reading Deflate pages is not built");
    return KSERR_NOT_IMPLEMENTED;
}
