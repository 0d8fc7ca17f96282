// Placeholder for a container decoder that is not part of this build yet: it answers
// KSERR_NOT_IMPLEMENTED, so a page that needs it is refused instead of mis-decoded.
#include "imgcodecs.h"

extern "C" {

KsRc ImgFaxQueryG4(ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) {
    return KSERR_NOT_IMPLEMENTED;
}

}  // extern "C"
