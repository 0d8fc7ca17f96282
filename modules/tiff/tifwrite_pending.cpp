// Placeholders of the strip encoders and the Deflate wrapper until the image library carries
// them: each refuses, so a page of that compression is not written.
#include "imgcodecs.h"
#include "tifcodec.h"

extern "C" {
KsRc TifCopyWrite(XioHandle *, const void *, uint32_t *, uint32_t, uint32_t, uint32_t, int32_t, RixProgress *,
                  RixProgressProc) {
    return KSERR_NOT_IMPLEMENTED;
}
KsRc TifLzwEncode(uint8_t **, const void *, uint32_t *, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
                  RixProgress *, RixProgressProc) {
    return KSERR_NOT_IMPLEMENTED;
}
KsRc TifPackBitsEncode(uint8_t **, const void *, uint32_t *, uint32_t, uint32_t, uint32_t, int32_t, RixProgress *,
                       RixProgressProc) {
    return KSERR_NOT_IMPLEMENTED;
}
KsRc TifFaxEncodeMh(uint8_t **, const void *, uint32_t *, uint32_t, uint32_t, int32_t, int32_t, RixProgress *,
                    RixProgressProc) {
    return KSERR_NOT_IMPLEMENTED;
}
KsRc TifFaxEncodeG3(uint8_t **, const void *, uint32_t *, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
                    RixProgress *, RixProgressProc) {
    return KSERR_NOT_IMPLEMENTED;
}
KsRc TifFaxEncodeG4(uint8_t **, const void *, uint32_t *, uint32_t, uint32_t, int32_t, int32_t, RixProgress *,
                    RixProgressProc, int32_t) {
    return KSERR_NOT_IMPLEMENTED;
}
}
