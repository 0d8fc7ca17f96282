// The image object: creation, destruction and the attribute operations.
#include <cstdint>
#include <cstring>

#include "imgbase_int.hpp"
#include "img.h"
#include "imgflip.h"
#include "ksmem.h"
#include "kssem.h"
#include "kssize.hpp"
#include "kstrace.h"

// Creates and destroys image objects and reads or changes their attributes: size, depth, colour
// type, row order, resolution and callback details. Public setters and queries check the signature
// first, then work on the fields directly or call an Internal twin that expects a valid object. A
// change of size or depth leaves the raster as it is and sets reallocNeeded; the buffer is rebuilt
// when ImgAllocateDataInternal next runs. ImgComputeRasterSize supplies the byte counts both for
// the size queries here and for the buffer code. Destruction goes through the object's own
// destroyProc, which ImgCreateObject sets to ImgFreeObject.
static const char KS_SRC[] = "imgbase";

namespace {

// Closes the object's lock semaphore at destruction; a close failure (a lock still held by
// another thread) is reported by the semaphore layer and ignored here: the object goes anyway.
void CloseLock(ImageObject *obj) {
    if (obj->mutex == 0) return;
    SemCloseMutex(obj->mutex);
    // Zeroing the handle makes a second call do nothing.
    obj->mutex = 0;
}

// Dots per metre to dots per inch, rounded: (v * 254 + 5000) / 10000, truncating toward zero.
// The 64-bit intermediate keeps large values from overflowing; the result always fits.
int32_t DpmToDpi(int32_t v) {
    // 11811 dots per metre give 11811 * 254 + 5000 = 3004994 and so 300 dpi; the 5000 is half the
    // divisor and makes the division round.
    int64_t t = static_cast<int64_t>(v) * 254 + 5000;
    return static_cast<int32_t>(t / 10000);
}

// Only IMG_RES_DPM values are computed; values in another unit are copied as they are. The unit
// ends as IMG_RES_DPI in both branches, so resolutions stored through here can be compared without
// looking at their unit.
void Convert(const ImgResolution *in, ImgResolution *out) {
    if (in->unit == IMG_RES_DPM) {
        out->x = DpmToDpi(in->x);
        out->y = DpmToDpi(in->y);
    } else {
        out->x = in->x;
        out->y = in->y;
    }
    out->unit = IMG_RES_DPI;
}

// Does no checks of its own: both callers have already tested the object and the pointer.
void SetNativeResolution(ImageObject *obj, const ImgResolution *res) {
    ImgResolution r{};
    Convert(res, &r);
    obj->nativeResolution = r;
}

}  // namespace

extern "C" {

// ---- Sizes of the common layout ------------------------------------------------------------

int ImgComputeRasterSize(int32_t cx, int32_t cy, int32_t bitsPerPixel, uint32_t *stride,
                         uint32_t *rasterSize) {
    // Negative values must go before the casts to uint64_t, which would turn -1 into
    // 18446744073709551615.
    if (cx < 0 || cy < 0 || bitsPerPixel < 0) return 0;
    uint64_t row = 0, total = 0;
    if (!ks::RowBytes32(static_cast<uint64_t>(cx), static_cast<uint64_t>(bitsPerPixel), row)) return 0;
    if (!ks::MulU64(row, static_cast<uint64_t>(cy), total)) return 0;
    // Both counts must fit a signed 32-bit integer, because callers pass them on as int32_t. For
    // 40000 x 40000 pixels at 24 bpp a row takes 120000 bytes and the raster 4800000000, above
    // 2147483647, so the answer is 0.
    if (!ks::FitsI32(row) || !ks::FitsI32(total)) return 0;
    // Results are written only after the last check, so a failed call leaves the caller's
    // variables alone. Either pointer may be NULL; with both NULL the call is a pure range check,
    // as CheckGivenBuffer uses it.
    if (stride) *stride = static_cast<uint32_t>(row);
    if (rasterSize) *rasterSize = static_cast<uint32_t>(total);
    return 1;
}

// ---- Creation and destruction --------------------------------------------------------------

KsRc ImgCreateObject(ImageObject **out) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    // Fields not set below stay zero: no raster, palette, view or callback, depth 0 and
    // reallocNeeded 0. A size and a depth must be set before a raster can be allocated.
    auto *obj = static_cast<ImageObject *>(KsMemQueryTable()->allocZero(sizeof(ImageObject)));
    if (!obj) return KSERR_OUT_OF_MEMORY;
    std::memcpy(obj->signature, IMG_SIGNATURE, 4);
    obj->destroyProc = ImgFreeObject;
    obj->maxZoom = -1;
    obj->rowOrder = IMG_ROWS_BOTTOM_UP;
    *out = obj;
    return KS_OK;
}

KsRc ImgCreate(ImageObject **out) {
    KsRc rc = ImgCreateObject(out);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// Runs the object's own destroy procedure, so objects that are freed in different ways can share
// ImgDestroy. The procedure's result is not passed on; the answer is KS_OK whatever it returned.
KsRc ImgCallDestroyProc(ImageObject *img) {
    // An object built without a destroy procedure (a host's) has nothing to run.
    if (img && img->destroyProc) img->destroyProc(img);
    return KS_OK;
}

KsRc ImgDestroy(ImageObject *img) {
    IMG_CHECK_OBJECT(img);
    return ImgCallDestroyProc(img);
}

// Lets callers drop an optional object without testing it: NULL counts as success here, while
// ImgDestroy reports it as an illegal handle.
KsRc ImgDestroyIfAny(ImageObject *img) {
    if (!img) return KS_OK;
    return ImgDestroy(img);
}

// Releases what the object holds, then the object itself. A palette, raster or callback data block
// goes through the free procedure stored beside it; one without such a procedure belongs to
// someone else and is only forgotten. The signature is not checked here, as ImgDestroy does that
// before calling destroyProc.
KsRc ImgFreeObject(ImageObject *img) {
    if (!img) return KS_OK;
    KsRc result = KS_OK;
    CloseLock(img);
    ImgFreeData(img);
    if (img->palette) {
        if (img->paletteFreeProc) img->paletteFreeProc(img->palette);
        img->palette = nullptr;
        img->paletteFreeProc = nullptr;
    }
    if (img->queryData) {
        if (img->queryDataFreeProc) img->queryDataFreeProc(img->queryData);
        img->queryData = nullptr;
    }
    img->queryDataFreeProc = nullptr;
    img->queryProc = nullptr;
    img->queryDataCopyProc = nullptr;
    if (img->view) {
        // The view is an image object of its own and goes through its own destroyProc. An error
        // here means that its signature did not match, as ImgDestroy has no other failure; the
        // remaining steps still run and the error is returned at the end.
        KsRc rc = ImgDestroy(img->view);
        if (rc != KS_OK) result = KS_REPORT(rc);
        img->view = nullptr;
    }
    // Wiped before the block is handed back, so that its memory no longer carries the mark
    // img::IsObject looks for.
    std::memset(img->signature, 0, sizeof img->signature);
    KsMemQueryTable()->free(img);
    return result;
}

// ---- Size ----------------------------------------------------------------------------------

KsRc ImgSetSizeInternal(ImageObject *img, const int32_t size[2]) {
    if (!size) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    int32_t cx = size[0], cy = size[1];
    if (cx < 0 || cy < 0) {
        KS_FATAL("neg: cx=%d, cy=%d", cx, cy);
        KS_FATAL("%s : rc=(0x%x,%d,%s)", "Negative size not allowed in image object",
                 KSERR_ILLEGAL_PARAMETER, KSERR_ILLEGAL_PARAMETER, KsRcString(KSERR_ILLEGAL_PARAMETER));
        return KSERR_ILLEGAL_PARAMETER;
    }
    // An unchanged size returns before reallocNeeded is set, so a valid raster stays valid.
    if (cx == img->size[0] && cy == img->size[1]) return KS_OK;
    img->size[0] = cx;
    img->size[1] = cy;
    // The first nonzero size also becomes the native size, each dimension by itself. After 200 x
    // 100 and then 50 x 25 the size is 50 x 25 and the native size still 200 x 100.
    if (img->nativeSize[0] == 0) img->nativeSize[0] = cx;
    if (img->nativeSize[1] == 0) img->nativeSize[1] = cy;
    img->reallocNeeded = 1;
    return KS_OK;
}

KsRc ImgSetSize(ImageObject *img, const int32_t size[2]) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgSetSizeInternal(img, size);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

KsRc ImgQuerySizeInternal(ImageObject *img, int32_t size[2]) {
    if (!size) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    size[0] = img->size[0];
    size[1] = img->size[1];
    return KS_OK;
}

KsRc ImgQuerySize(ImageObject *img, int32_t size[2]) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgQuerySizeInternal(img, size);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// Stores the values without a range check and leaves reallocNeeded alone, since the raster length
// follows from the current size only. A 0 stored here is filled in by the next ImgSetSize that
// changes the size.
KsRc ImgSetNativeSize(ImageObject *img, const int32_t size[2]) {
    IMG_CHECK_OBJECT(img);
    if (!size) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    img->nativeSize[0] = size[0];
    img->nativeSize[1] = size[1];
    return KS_OK;
}

KsRc ImgQueryNativeSize(ImageObject *img, int32_t size[2]) {
    IMG_CHECK_OBJECT(img);
    if (!size) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    size[0] = img->nativeSize[0];
    size[1] = img->nativeSize[1];
    return KS_OK;
}

// A bad object is reported and answered with 0, so 0 alone does not tell an error from an image
// without width.
int32_t ImgQueryWidth(ImageObject *img) {
    if (!img::IsObject(img)) {
        KS_REPORT(KSERR_ILLEGAL_HANDLE);
        return 0;
    }
    return img->size[0];
}

int32_t ImgQueryHeight(ImageObject *img) {
    if (!img::IsObject(img)) {
        KS_REPORT(KSERR_ILLEGAL_HANDLE);
        return 0;
    }
    return img->size[1];
}

// ---- Bits per pixel and colour type --------------------------------------------------------

KsRc ImgSetBitsPerPixelInternal(ImageObject *img, int32_t bitsPerPixel) {
    // Setting the same depth again changes nothing, not even a type given by ImgSetColorType. A
    // new depth overwrites the colour type, so when both are wanted the depth has to be set first.
    if (bitsPerPixel == img->bitsPerPixel) return KS_OK;
    img->bitsPerPixel = bitsPerPixel;
    img->reallocNeeded = 1;
    switch (bitsPerPixel) {
    case 1: img->colorType = IMG_COLOR_BILEVEL; break;
    case 4: img->colorType = IMG_COLOR_PALETTE; break;
    // 8 bpp can be gray or palette, so the choice is left to ImgQueryColorTypeInternal, which
    // looks for a palette when it is asked.
    case 8: img->colorType = IMG_COLOR_DERIVE; break;
    case 24: img->colorType = IMG_COLOR_RGB; break;
    case 32: img->colorType = IMG_COLOR_32BPP; break;
    default:
        KS_FATAL("'%d' bpp not supported", bitsPerPixel);
        img->colorType = IMG_COLOR_DERIVE;
        return KSERR_NOT_SUPPORTED;
    }
    return KS_OK;
}

KsRc ImgSetBitsPerPixel(ImageObject *img, int32_t bitsPerPixel) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgSetBitsPerPixelInternal(img, bitsPerPixel);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

KsRc ImgQueryBitsPerPixel(ImageObject *img, int32_t *bitsPerPixel) {
    IMG_CHECK_OBJECT(img);
    if (!bitsPerPixel) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    *bitsPerPixel = img->bitsPerPixel;
    return KS_OK;
}

KsRc ImgQueryBytesPerLine(ImageObject *img, int32_t *bytes) {
    IMG_CHECK_OBJECT(img);
    if (!bytes) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    uint32_t stride = 0;
    // Height 0 makes the total 0, so the query can fail only on the row itself and not because the
    // whole image is too large.
    if (!ImgComputeRasterSize(img->size[0], 0, img->bitsPerPixel, &stride, nullptr)) {
        KS_FATAL("Row of %d pixels at %d bpp is too large", img->size[0], img->bitsPerPixel);
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    *bytes = static_cast<int32_t>(stride);
    return KS_OK;
}

KsRc ImgQueryDataSize(ImageObject *img, int32_t *bytes) {
    IMG_CHECK_OBJECT(img);
    if (!bytes) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    uint32_t total = 0;
    if (!ImgComputeRasterSize(img->size[0], img->size[1], img->bitsPerPixel, nullptr, &total)) {
        KS_FATAL("Image of %d x %d pixels at %d bpp is too large", img->size[0], img->size[1],
                 img->bitsPerPixel);
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    *bytes = static_cast<int32_t>(total);
    return KS_OK;
}

// Takes the type unchecked. IMG_COLOR_DERIVE hands the choice back to the depth and palette at
// query time.
KsRc ImgSetColorType(ImageObject *img, uint8_t colorType) {
    IMG_CHECK_OBJECT(img);
    img->colorType = colorType;
    return KS_OK;
}

KsRc ImgQueryColorTypeInternal(ImageObject *img, uint8_t *colorType) {
    if (!colorType) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (img->colorType != IMG_COLOR_DERIVE) {
        *colorType = img->colorType;
        return KS_OK;
    }
    switch (img->bitsPerPixel) {
    case 1: *colorType = IMG_COLOR_BILEVEL; break;
    case 2:
    case 4:
    // The answer can change while the depth stays the same: a derived 8 bpp image is
    // IMG_COLOR_GRAY until a palette is attached and IMG_COLOR_PALETTE from then on.
    case 8: *colorType = img->palette ? IMG_COLOR_PALETTE : IMG_COLOR_GRAY; break;
    case 24: *colorType = IMG_COLOR_RGB; break;
    default:
        KS_FATAL("Invalid bits per pixel value set: '%d'", img->bitsPerPixel);
        *colorType = IMG_COLOR_DERIVE;
        break;
    }
    return KS_OK;
}

KsRc ImgQueryColorType(ImageObject *img, uint8_t *colorType) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgQueryColorTypeInternal(img, colorType);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// ---- Row order -----------------------------------------------------------------------------

KsRc ImgSetRowOrder(ImageObject *img, uint8_t rowOrder, int32_t reorder) {
    IMG_CHECK_OBJECT(img);
    if (rowOrder == img->rowOrder) return KS_OK;
    // With reorder 0 only the recorded order changes and the bytes stay where they are, which
    // suits a raster that already lies in the new order.
    if (reorder != 0) {
        // The flip obtains the raster as ImgQueryData does (a pending callback decodes first).
        KsRc rc = ImgFlipInternal(img, 0);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    img->rowOrder = rowOrder;
    return KS_OK;
}

// Works as ImgSetRowOrder does, but expects a valid object and runs a pending callback itself, at
// the current size, before the flip. An error from the callback or the flip returns before the new
// order is recorded.
KsRc ImgSetRowOrderInternal(ImageObject *img, uint8_t rowOrder, int32_t reorder) {
    if (rowOrder == img->rowOrder) return KS_OK;
    if (reorder != 0) {
        if (img->queryProc) {
            KsRc rc = ImgCallQueryProc(img, img->size, img->queryData, nullptr, 0, nullptr);
            if (rc != KS_OK) return KS_REPORT(rc);
            ImgReleaseCallbackAtNativeSize(img);
        }
        // A callback still installed (reduced decode) is consulted once more by the flip.
        KsRc rc = ImgFlipInternal(img, 0);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    img->rowOrder = rowOrder;
    return KS_OK;
}

KsRc ImgQueryRowOrder(ImageObject *img, uint8_t *rowOrder) {
    IMG_CHECK_OBJECT(img);
    if (!rowOrder) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    *rowOrder = img->rowOrder;
    return KS_OK;
}

// ---- Resolution ----------------------------------------------------------------------------

KsRc ImgSetResolution(ImageObject *img, const ImgResolution *resolution) {
    IMG_CHECK_OBJECT(img);
    if (!resolution) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    ImgResolution r{};
    Convert(resolution, &r);
    img->resolution = r;
    // The first resolution also becomes the native one. Unlike the native size this is tested on
    // both axes together, so one nonzero axis is enough to keep what is there. The caller's struct
    // is passed on because SetNativeResolution converts by itself.
    if (img->nativeResolution.x == 0 && img->nativeResolution.y == 0) SetNativeResolution(img, resolution);
    return KS_OK;
}

KsRc ImgQueryResolution(ImageObject *img, ImgResolution *resolution) {
    IMG_CHECK_OBJECT(img);
    if (!resolution) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    resolution->x = img->resolution.x;
    resolution->y = img->resolution.y;
    resolution->unit = img->resolution.unit;
    return KS_OK;
}

// Replaces the native resolution whatever it was, whereas ImgSetResolution fills it only while
// both axes are 0.
KsRc ImgSetNativeResolution(ImageObject *img, const ImgResolution *resolution) {
    IMG_CHECK_OBJECT(img);
    if (!resolution) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    SetNativeResolution(img, resolution);
    return KS_OK;
}

KsRc ImgQueryNativeResolution(ImageObject *img, ImgResolution *resolution) {
    IMG_CHECK_OBJECT(img);
    if (!resolution) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    resolution->x = img->nativeResolution.x;
    resolution->y = img->nativeResolution.y;
    resolution->unit = img->nativeResolution.unit;
    return KS_OK;
}

// ---- Zoom limit, callback kind and data, flags -----------------------------------------------

KsRc ImgSetMaxZoom(ImageObject *img, int32_t maxZoom) {
    IMG_CHECK_OBJECT(img);
    img->maxZoom = maxZoom;
    return KS_OK;
}

KsRc ImgSetCallbackKind(ImageObject *img, uint8_t kind) {
    IMG_CHECK_OBJECT(img);
    img->queryKind = kind;
    return KS_OK;
}

KsRc ImgQueryCallbackKind(ImageObject *img, uint8_t *kind) {
    IMG_CHECK_OBJECT(img);
    if (!kind) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    *kind = img->queryKind;
    return KS_OK;
}

KsRc ImgQueryCallbackData(ImageObject *img, void **data) {
    IMG_CHECK_OBJECT(img);
    if (!data) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // The caller's pointer is left unwritten in this case, so the return code has to be looked at
    // first.
    if (!img->queryData) return KSERR_ILLEGAL_FORMAT;  // no report: asking is ordinary
    *data = img->queryData;
    return KS_OK;
}

// Nonzero after a change of size or depth and after the raster was freed or detached. A new object
// answers 0 although it has no raster yet.
int32_t ImgIsReallocNeeded(ImageObject *img) {
    if (!img::IsObject(img)) {
        KS_REPORT(KSERR_ILLEGAL_HANDLE);
        return 0;
    }
    return img->reallocNeeded;
}

// Counts only a palette held by the object, not the default gray tables that ImgQueryPalette can
// answer.
int32_t ImgHasPalette(ImageObject *img) {
    if (!img::IsObject(img)) {
        KS_REPORT(KSERR_ILLEGAL_HANDLE);
        return 0;
    }
    return img->palette ? 1 : 0;
}

}  // extern "C"
