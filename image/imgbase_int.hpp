// Private helpers of the image-object sources.
#ifndef IMGBASE_INT_HPP
#define IMGBASE_INT_HPP

#include <cstring>

#include "img.h"
#include "kstrace.h"

namespace img {

// True for a non-NULL object whose first four bytes are 'I','M','G','E'.
inline bool IsObject(const ImageObject *obj) {
    return obj != nullptr && std::memcmp(obj->signature, IMG_SIGNATURE, 4) == 0;
}

// Marks the cached scaled view stale, so that the next scaled request fills it anew.
inline void InvalidateView(ImageObject *obj) {
    if (obj->view) obj->view->reallocNeeded = 1;
}

// Gives the object an own copy of a palette that holds the entries of the given depth (2, 16 or
// 256); the entries past them stay 0.  NULL leaves the object as it is.
KsRc CopyPaletteAtDepth(ImageObject *img, const uint8_t *palette, int32_t bitsPerPixel);

}  // namespace img

// Entry-point check of every public operation: 3 with the standard report for a bad object.
#define IMG_CHECK_OBJECT(obj)                                               \
    do {                                                                    \
        if (!img::IsObject(obj)) return KS_REPORT(KSERR_ILLEGAL_HANDLE);    \
    } while (0)

#endif
