// Placeholders for container decoders that are not part of this build yet: each answers
// KSERR_NOT_IMPLEMENTED, so a page that needs one is refused instead of mis-decoded.
#include "imgcodecs.h"

extern "C" {

KsRc ImgRawQuery(ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) {
    return KSERR_NOT_IMPLEMENTED;
}

KsRc ImgLzwQuery(ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) {
    return KSERR_NOT_IMPLEMENTED;
}

KsRc ImgFaxQueryG4(ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) {
    return KSERR_NOT_IMPLEMENTED;
}

}  // extern "C"
