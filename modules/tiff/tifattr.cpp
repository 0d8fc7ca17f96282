// Attributes of a TIFF handle: queries (the common query first, then the module's own ids) and
// the page selection.
#include <cstring>

#include "ksmem.h"
#include "kstrace.h"
#include "rixcommon.h"
#include "tifhandle.h"

// Answers and changes the attributes of one TIFF handle, addressed by numeric id. Both entry
// points verify the handle first and then work on its shared state: the general fields of the
// handle, and the TIFF fields such as comment, palette, target printer and alignments. A query
// takes its data from these fields or from the tag directory of the current page. Setting the page
// reloads that directory, so later answers drawn from it describe the newly selected page.
static const char KS_SRC[] = "rixtif";

namespace {

// The comment and target printer buffers are allocated and released through this table, so a new
// buffer stored in those fields has to come from it too.
const KsMemTable *Mem() { return KsMemQueryTable(); }

bool IsFax(uint32_t compression) {
    return compression == RIXCOMP_CCITT || compression == RIXCOMP_FAXG3 || compression == RIXCOMP_FAXG4;
}

}  // namespace

extern "C" {

RIX_EXPORT KsRc TifQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer) {
    if (!TifIsHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    TifHandle *tif = AsTif(handle);
    // Any result other than "not supported", errors included, is final. An id the common query
    // knows therefore never reaches the switch below.
    KsRc rc = RixQueryAttrCommon(handle, id, length, answer, &tif->palette[0][0]);
    if (rc != RIXERR_ATTR_NOT_SUPPORTED) return rc;
    switch (id) {
    case RIXATTR_FEATURES:
    case RIXATTR_FEATURES_EX:
        // The answer follows the handle's current compression, so setting RIXATTR_COMPRESSION can
        // change it.
        rix::PutU32(answer, IsFax(handle->compression) ? 0xA00Fu : 0x2007u);
        return KS_OK;
    case RIXATTR_DEFAULT_COMPRESSION:
        // Group 4 fax codes bilevel images only, so deeper images get PackBits.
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
        // The count of readable values is used, not the count in the tag, so an entry without
        // storage contributes nothing to the sum.
        uint32_t strips = TifDirGetValueCount(tif->directory, TIFROW_STRIPBYTECOUNTS);
        for (uint32_t i = 0; i < strips; ++i) sum += TifDirGetValue(tif->directory, TIFROW_STRIPBYTECOUNTS, i);
        rix::PutU32(answer, sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum));
        return KS_OK;
    }
    case RIXATTR_TIFF_TARGET_PRINTER: {
        if (length < 4) return RIXERR_ILLEGAL_VALUE;
        // The full stored length is reported even when the data is cut. With 20 bytes stored and a
        // length of 10, the answer holds the number 20 and the first 6 bytes, so a caller can ask
        // with length 4 first and then size its buffer.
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
    // Handled before the value is decoded below, because it goes to its own setter together with
    // its length.
    if (id == RIXATTR_PROGRESS_PROC) return rix::SetProgressProc(handle, length, value);
    // Text and byte values are read only as far as their length; numbers as one u32 within it.
    const bool bytes = id == RIXATTR_COMMENT || id == RIXATTR_COLOR_MAP || id == RIXATTR_TIFF_TARGET_PRINTER;
    const uint32_t v = bytes ? 0 : rix::ValueU32(value, length);
    // The page description of a read handle comes from the file: changing it would make the
    // decoders fill the host's buffer after a description that is not the page's.
    if ((handle->mode & RIXOPEN_READ) && !(handle->mode & RIXOPEN_WRITE)) {
        // Handles opened for both reading and writing skip this check, and ids not listed, such as
        // the page or the comment, stay settable on a read handle.
        switch (id) {
        case RIXATTR_WIDTH:
        case RIXATTR_HEIGHT:
        case RIXATTR_BITS_PER_PIXEL:
        case RIXATTR_COMPRESSION:
        case RIXATTR_X_RESOLUTION:
        case RIXATTR_Y_RESOLUTION:
        case RIXATTR_COLOR_TYPE:
            return RIXERR_ILLEGAL_MODE;
        default:
            break;
        }
    }
    switch (id) {
    case RIXATTR_PAGE: {
        // Pages count from 1 here but directories from 0: with 3 pages, 1 to 3 are accepted and
        // page 3 loads directory 2.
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
        // This also runs when the current page is selected again, so doing that restarts the row
        // progress and drops the scaled size without rereading the directory.
        handle->progress.rowsDone = 0;
        handle->scaledWidth = 0;
        handle->scaledHeight = 0;
        return KS_OK;
    }
    case RIXATTR_COMMENT: {
        if (!value) {
            if (tif->comment) Mem()->free(tif->comment);
            tif->comment = nullptr;
            return KS_OK;
        }
        // The text ends at its NUL or at the value's length, whichever comes first.
        const auto *text = static_cast<const char *>(value);
        const size_t n = strnlen(text, length) + 1;
        // A length of 0xFFFFFFFF without a NUL makes n 2^32, which the cast would turn into 0, so
        // it is treated as a failed allocation.
        void *block = n <= 0xFFFFFFFFu ? Mem()->realloc(tif->comment, static_cast<uint32_t>(n)) : nullptr;
        if (!block) {
            KS_FATAL("Error allocating '%d' bytes for comment", static_cast<int>(n));
            if (tif->comment) Mem()->free(tif->comment);
            tif->comment = nullptr;
            return KS_OK;
        }
        tif->comment = static_cast<char *>(block);
        memcpy(tif->comment, text, n - 1);
        tif->comment[n - 1] = '\0';
        return KS_OK;
    }
    case RIXATTR_WIDTH: handle->width = v; return KS_OK;
    case RIXATTR_HEIGHT: handle->height = v; return KS_OK;
    case RIXATTR_BITS_PER_PIXEL: handle->bitsPerPixel = v; return KS_OK;
    case RIXATTR_COMPRESSION: handle->compression = v; return KS_OK;
    case RIXATTR_X_RESOLUTION: handle->xResolution = v; return KS_OK;
    case RIXATTR_Y_RESOLUTION: handle->yResolution = v; return KS_OK;
    case RIXATTR_COLOR_TYPE: handle->colorType = v; return KS_OK;
    case RIXATTR_COLOR_MAP:
        // A palette entry takes 4 bytes, so 64 bytes set 16 entries, a partial entry is refused
        // and length 0 leaves an empty palette.
        if (length > sizeof tif->palette || length % 4 != 0) return RIXERR_ILLEGAL_VALUE;
        if (length && !value) return RIXERR_ILLEGAL_VALUE;
        if (length) memcpy(tif->palette, value, length);
        tif->paletteEntries = length / 4;
        return KS_OK;
    case RIXATTR_PROGRESS_USER: handle->progress.user = v; return KS_OK;
    case RIXATTR_PROGRESS_RESULT: handle->progress.result = static_cast<int32_t>(v); return KS_OK;
    case RIXATTR_QUALITY: tif->jpegQuality = v; return KS_OK;
    case RIXATTR_TIFF_TARGET_PRINTER: {
        // The old data goes first, so a null value with a nonzero length clears the attribute as
        // well as failing. Pointer and length are reset together because the query copies by the
        // stored length.
        if (tif->targetPrinter) Mem()->free(tif->targetPrinter);
        tif->targetPrinter = nullptr;
        tif->targetPrinterLength = 0;
        if (length == 0) return KS_OK;
        if (!value) return RIXERR_ILLEGAL_VALUE;
        tif->targetPrinter = static_cast<uint8_t *>(Mem()->allocZero(length));
        if (!tif->targetPrinter) {
            KS_FATAL("Error allocating '%d' bytes for target printer", static_cast<int>(length));
            return KS_OK;
        }
        memcpy(tif->targetPrinter, value, length);
        tif->targetPrinterLength = length;
        return KS_OK;
    }
    case RIXATTR_TIFF_LEVEL: tif->level = v; return KS_OK;
    case RIXATTR_TIFF_ROWS_PER_STRIP: tif->rowsPerStrip = v; return KS_OK;
    case RIXATTR_TIFF_WIDTH_ALIGNMENT:
    case RIXATTR_TIFF_HEIGHT_ALIGNMENT: {
        uint32_t &field = id == RIXATTR_TIFF_WIDTH_ALIGNMENT ? tif->widthAlignment : tif->heightAlignment;
        if (v == 0 || v == 2 || v == 4 || v == 8 || v == 16 || v == 24) {
            field = v;
            return KS_OK;
        }
        KS_FATAL("unexpected value of '%ld' for tiff alignment", static_cast<long>(v));
        // A refused value does not keep the previous alignment: setting 12 after 8 leaves 0.
        field = 0;
        return RIXERR_ATTR_NOT_SUPPORTED;
    }
    default:
        return RIXERR_ATTR_NOT_SUPPORTED;
    }
}

}  // extern "C"
