// Attributes of a TIFF handle: queries (the common query first, then the module's own ids) and
// the page selection.
#include <cstring>

#include "rixcommon.h"
#include "tifhandle.h"

namespace {

bool IsFax(uint32_t compression) {
    return compression == RIXCOMP_CCITT || compression == RIXCOMP_FAXG3 || compression == RIXCOMP_FAXG4;
}

}  // namespace

extern "C" {

RIX_EXPORT KsRc TifQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer) {
    if (!TifIsHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    TifHandle *tif = AsTif(handle);
    KsRc rc = RixQueryAttrCommon(handle, id, length, answer, &tif->palette[0][0]);
    if (rc != RIXERR_ATTR_NOT_SUPPORTED) return rc;
    switch (id) {
    case RIXATTR_FEATURES:
    case RIXATTR_FEATURES_EX:
        rix::PutU32(answer, IsFax(handle->compression) ? 0xA00Fu : 0x2007u);
        return KS_OK;
    case RIXATTR_DEFAULT_COMPRESSION:
        rix::PutU32(answer, handle->bitsPerPixel == 1 ? RIXCOMP_FAXG4 : RIXCOMP_PACKBITS);
        return KS_OK;
    case RIXATTR_SUPPORTED_COMPRESSIONS:
        rix::PutU32(answer, handle->bitsPerPixel == 1 ? 0xF9u : handle->bitsPerPixel == 4 ? 0x20019u : 0x34019u);
        return KS_OK;
    case RIXATTR_COMMENT: {
        auto *out = static_cast<char *>(answer);
        if (tif->comment) {
            strncpy(out, tif->comment, length);
            out[length - 1] = '\0';
        } else {
            out[0] = '\0';
        }
        return KS_OK;
    }
    case RIXATTR_COMPRESSED_SIZE: {
        // Summed in 64 bits; a sum beyond 32 bits is answered as the largest u32.
        uint64_t sum = 0;
        uint32_t strips = TifDirGetValueCount(tif->directory, TIFROW_STRIPBYTECOUNTS);
        for (uint32_t i = 0; i < strips; ++i) sum += TifDirGetValue(tif->directory, TIFROW_STRIPBYTECOUNTS, i);
        rix::PutU32(answer, sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum));
        return KS_OK;
    }
    case RIXATTR_TIFF_TARGET_PRINTER: {
        if (length < 4) return RIXERR_ILLEGAL_VALUE;
        rix::PutU32(answer, tif->targetPrinterLength);
        uint32_t room = length - 4;
        uint32_t n = tif->targetPrinterLength < room ? tif->targetPrinterLength : room;
        if (n) memcpy(static_cast<uint8_t *>(answer) + 4, tif->targetPrinter, n);
        return KS_OK;
    }
    case RIXATTR_TIFF_LEVEL:
        rix::PutU32(answer, tif->level);
        return KS_OK;
    case RIXATTR_TIFF_ROWS_PER_STRIP:
        rix::PutU32(answer, tif->rowsPerStrip);
        return KS_OK;
    case RIXATTR_TIFF_WIDTH_ALIGNMENT:
        rix::PutU32(answer, tif->widthAlignment);
        return KS_OK;
    case RIXATTR_TIFF_HEIGHT_ALIGNMENT:
        rix::PutU32(answer, tif->heightAlignment);
        return KS_OK;
    default:
        return RIXERR_ATTR_NOT_SUPPORTED;
    }
}

RIX_EXPORT KsRc TifSetAttr(RixHandle *handle, uint32_t id, uint32_t length, const void *value) {
    if (!TifIsHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    TifHandle *tif = AsTif(handle);
    // A number is read only for the ids that take one, and only within the value's length.
    switch (id) {
    case RIXATTR_PAGE: {
        const uint32_t v = rix::ValueU32(value, length);
        if (v == 0 || v > handle->pageCount) return RIXERR_ATTR_NOT_SUPPORTED;
        if (v != handle->currentPage) {
            KsRc rc = TifReadDirectory(tif, v - 1);
            if (rc != KS_OK) {
                // The handle goes back to the description of the page it is still on.
                TifReadDirectory(tif, handle->currentPage - 1);
                return rc;
            }
            handle->currentPage = v;
        }
        handle->progress.rowsDone = 0;
        handle->scaledWidth = 0;
        handle->scaledHeight = 0;
        return KS_OK;
    }
    default:
        return RIXERR_ATTR_NOT_SUPPORTED;
    }
}

}  // extern "C"
