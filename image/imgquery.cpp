// The query callback: installing a lazy decoder, running it once before the raster is first
// used, and the scaled deliveries with their zoom limits and the linked view.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imgbase_int.hpp"
#include "img.h"
#include "imgops.h"
#include "ksmem.h"
#include "kstrace.h"

static const char KS_SRC[] = "imgbase";

namespace {

// Resamples src into dst at size; with useCallback a callback still installed on src is
// consulted once more before resampling.  An object that holds no valid raster and no pending
// decoder has nothing to scale from (2).
KsRc ScaleInto(ImageObject *dst, ImageObject *src, const int32_t size[2], int32_t useCallback) {
    KsRc rc = ImgScaleInternal(dst, src, size, useCallback);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// Halves a bilevel view into 16 gray levels at 4 bpp.
KsRc ScaleToGray(ImageObject *view) {
    KsRc rc = ImgScaleToGrayInternal(view);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// A target axis of the scaled deliveries, from a 64-bit intermediate: at least 1 (an empty
// target would answer no raster) and at most what a size field holds.
int32_t TargetAxis(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 1, INT32_MAX));
}

// maxZoom per mille of a size value, rounded half away from zero.
int64_t PerMille(int32_t maxZoom, int32_t v) {
    int64_t p = static_cast<int64_t>(maxZoom) * v;
    return (v >= 0 ? p + 500 : p - 500) / 1000;
}

// Installs procedure, data and both data procedures.  Data installed before is released when it
// differs from the new data (it would otherwise never be); the cached view no longer matches.
void StoreProcs(ImageObject *img, ImgQueryProc proc, void *data, ImgDataFreeProc freeProc,
                ImgDataCopyProc copyProc) {
    if (img->queryData && img->queryData != data && img->queryDataFreeProc)
        img->queryDataFreeProc(img->queryData);
    img->queryProc = proc;
    img->queryData = data;
    img->queryDataFreeProc = freeProc;
    img->queryDataCopyProc = copyProc;
    img::InvalidateView(img);
}

// A new view (or scaled copy) with the object's depth (stored as such), resolution, colour
// type, row order and an own copy of its palette.
KsRc NewDerived(ImageObject *img, ImageObject **out) {
    KsRc rc = ImgCreateObject(out);
    if (rc != KS_OK) return KS_REPORT(rc);
    ImageObject *v = *out;
    v->bitsPerPixel = img->bitsPerPixel;
    v->resolution = img->resolution;
    v->colorType = img->colorType;
    v->rowOrder = img->rowOrder;
    if (img->palette && (img->bitsPerPixel == 1 || img->bitsPerPixel == 4 || img->bitsPerPixel == 8)) {
        rc = ImgSetPaletteCopyInternal(v, img->palette, nullptr);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}

// Calls a pending decoder for a scaled target; *handled tells whether the decoder filled it.
KsRc CallScaled(ImageObject *img, const int32_t target[2], ImageObject *into, int32_t *handled) {
    *handled = 0;
    if (!img->queryProc) return KS_OK;
    KsRc rc = ImgCallQueryProc(img, target, img->queryData, into, 1, handled);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (*handled == 0) ImgReleaseCallbackAtNativeSize(img);
    return KS_OK;
}

// Copies the raster of from (decoding it first) into a destination that holds the raster of
// size at depth bpp (from's own depth when bpp is not set); 49 when it would not fit.
KsRc CopyBounded(ImageObject *from, uint8_t *dst, const int32_t size[2], int32_t bpp) {
    uint8_t *raster = nullptr;
    KsRc rc = ImgQueryDataInternal(from, &raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    uint32_t stride = 0, capacity = 0;
    if (!ImgComputeRasterSize(size[0], size[1], bpp > 0 ? bpp : from->bitsPerPixel, &stride, &capacity))
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (from->rasterSize > capacity) {
        KS_FATAL("Image of %u bytes does not fit the destination of %u bytes", from->rasterSize, capacity);
        return KSERR_BUFFER_TOO_SMALL;
    }
    if (raster && from->rasterSize) std::memcpy(dst, raster, from->rasterSize);
    return KS_OK;
}

}  // namespace

extern "C" {

// ---- Installing ------------------------------------------------------------------------------

KsRc ImgSetQueryProcs(ImageObject *img, ImgQueryProc proc, void *data, ImgDataFreeProc freeProc,
                      ImgDataCopyProc copyProc) {
    IMG_CHECK_OBJECT(img);
    StoreProcs(img, proc, data, freeProc, copyProc);
    return KS_OK;
}

KsRc ImgSetQueryCallback(ImageObject *img, uint8_t kind, ImgQueryProc proc, ImgQueryInfoProc info,
                         void *data, ImgDataFreeProc freeProc, ImgDataCopyProc copyProc) {
    IMG_CHECK_OBJECT(img);
    img->queryKind = kind;
    StoreProcs(img, proc, data, freeProc, copyProc);
    if (!info) return KS_OK;

    int32_t bpp = 0;
    int32_t size[2] = {0, 0};
    ImgResolution res{};
    uint8_t colorType = 0, rowOrder = 0;
    KsRc rc = info(img, &bpp, size, &res, &colorType, &rowOrder);
    if (rc != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetBitsPerPixel(img, bpp)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetSize(img, size)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetResolution(img, &res)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetColorType(img, colorType)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetRowOrder(img, rowOrder, 0)) != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// ---- Calling ---------------------------------------------------------------------------------

KsRc ImgCallQueryProc(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                      int32_t scaled, int32_t *handled) {
    ImgQueryProc proc = img->queryProc;
    if (!proc) return KS_OK;
    // Cleared during the call, so that the decoder may use the object without re-entering.
    img->queryProc = nullptr;
    KsRc rc = proc(img, size, data, target, scaled, handled);
    // A decoder that installed a callback of its own keeps it.
    if (!img->queryProc) img->queryProc = proc;
    if (rc != KS_OK) TrcFatal(nullptr, KS_SRC, __LINE__, "Error calling 'image query' callback (Rc = '%ld')",
                              static_cast<long>(rc));
    return rc;
}

void ImgReleaseCallbackAtNativeSize(ImageObject *img) {
    if (img->size[0] < img->nativeSize[0] || img->size[1] < img->nativeSize[1]) return;
    if (img->queryData && img->queryDataFreeProc) img->queryDataFreeProc(img->queryData);
    img->queryDataFreeProc = nullptr;
    img->queryProc = nullptr;
    img->queryDataCopyProc = nullptr;
    img->queryData = nullptr;
}

KsRc ImgQueryDataInternal(ImageObject *img, uint8_t **raster) {
    if (img->queryProc) {
        KsRc rc = ImgCallQueryProc(img, img->size, img->queryData, nullptr, 0, nullptr);
        if (rc != KS_OK) return KS_REPORT(rc);
        ImgReleaseCallbackAtNativeSize(img);
        img::InvalidateView(img);
    }
    KsRc rc = ImgAllocateDataInternal(img);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (raster) *raster = img->raster;
    return KS_OK;
}

KsRc ImgQueryData(ImageObject *img, uint8_t **raster) {
    IMG_CHECK_OBJECT(img);
    if (!raster) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    KsRc rc = ImgQueryDataInternal(img, raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// ---- Scaled deliveries -------------------------------------------------------------------------

KsRc ImgScaleCopy(ImageObject **out, ImageObject *src, const int32_t size[2]) {
    IMG_CHECK_OBJECT(src);
    if (!out || !size) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (size[0] < 1) {
        KS_FATAL("Target x pixel size must be > 0");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (size[1] < 1) {
        KS_FATAL("Target y pixel size must be > 0");
        return KSERR_ILLEGAL_PARAMETER;
    }
    // The copy has the source's depth, resolution, colour type, row order and palette before a
    // decoder that fills it itself sees it.
    KsRc rc = NewDerived(src, out);
    if (rc != KS_OK) return KS_REPORT(rc);

    int32_t target[2] = {size[0], size[1]};
    if (src->maxZoom != -1) {
        const int64_t lx = static_cast<int64_t>(src->maxZoom) * src->size[0];
        const int64_t ly = static_cast<int64_t>(src->maxZoom) * src->size[1];
        if (lx < size[0] || ly < size[1]) {
            target[0] = TargetAxis(lx);
            target[1] = TargetAxis(ly);
        }
    }
    int32_t handled = 0;
    if ((rc = CallScaled(src, target, *out, &handled)) != KS_OK) return KS_REPORT(rc);
    if (handled) return KS_OK;
    if ((rc = ScaleInto(*out, src, target, 1)) != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

KsRc ImgQueryDataScaled(ImageObject *img, uint8_t **raster, const int32_t size[2], int32_t flags,
                        ImageObject **viewOut) {
    IMG_CHECK_OBJECT(img);
    if (!raster || !size) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (size[0] < 1 || size[1] < 1) {
        KS_FATAL("%s : rc=(0x%x,%d,%s)", "Image size < 1 not allowed", KSERR_ILLEGAL_PARAMETER,
                 KSERR_ILLEGAL_PARAMETER, KsRcString(KSERR_ILLEGAL_PARAMETER));
        return KSERR_ILLEGAL_PARAMETER;
    }
    const bool toGray = (flags & IMG_SCALED_BILEVEL_AS_GRAY) && img->bitsPerPixel == 1 &&
                        size[0] < img->nativeSize[0] && size[1] < img->nativeSize[1];
    KsRc rc;
    if (!toGray && ImgHasDataOfSizeInternal(img, size) && img->raster) {
        if ((rc = ImgQueryDataInternal(img, raster)) != KS_OK) return KS_REPORT(rc);
        if (viewOut) *viewOut = img;
        return KS_OK;
    }

    int32_t target[2] = {size[0], size[1]};
    if (img->maxZoom != -1) {
        const int64_t lx = PerMille(img->maxZoom, img->nativeSize[0]);
        const int64_t ly = PerMille(img->maxZoom, img->nativeSize[1]);
        if (lx < size[0] || ly < size[1]) {
            target[0] = TargetAxis(lx);
            target[1] = TargetAxis(ly);
        }
    }
    if (!img->view && (rc = NewDerived(img, &img->view)) != KS_OK) return KS_REPORT(rc);
    ImageObject *view = img->view;
    if ((rc = ImgSetBitsPerPixelInternal(view, toGray ? 4 : img->bitsPerPixel)) != KS_OK) return KS_REPORT(rc);
    if (ImgHasDataOfSizeInternal(view, target) && view->raster) {
        // The cache hit: the view already holds this size.
        if ((rc = ImgQueryDataInternal(view, raster)) != KS_OK) return KS_REPORT(rc);
        if (viewOut) *viewOut = view;
        return KS_OK;
    }
    if (toGray) {
        target[0] = TargetAxis(2 * static_cast<int64_t>(target[0]));
        target[1] = TargetAxis(2 * static_cast<int64_t>(target[1]));
    }
    int32_t handled = 0;
    if ((rc = CallScaled(img, target, view, &handled)) != KS_OK) return KS_REPORT(rc);
    if (!handled && (rc = ScaleInto(view, img, target, 0)) != KS_OK) return KS_REPORT(rc);
    if (toGray) {
        // The object's palette holds only the entries of its own depth: the view copies those and
        // leaves the rest of its deeper palette 0.
        if (img->palette && (rc = img::CopyPaletteAtDepth(view, img->palette, img->bitsPerPixel)) != KS_OK)
            return KS_REPORT(rc);
        if ((rc = ScaleToGray(view)) != KS_OK) return KS_REPORT(rc);
    }
    if ((rc = ImgQueryDataInternal(view, raster)) != KS_OK) return KS_REPORT(rc);
    if (viewOut) *viewOut = view;
    return KS_OK;
}

KsRc ImgCopyDataOutScaled(ImageObject *img, uint8_t *dst, const int32_t size[2], ImageObject **viewOut) {
    IMG_CHECK_OBJECT(img);
    if (!dst || !size) {
        KS_FATAL("Illegal parameter: destination is NULL");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    // A request below 1 would otherwise become a target larger than the destination.
    if (size[0] < 1) {
        KS_FATAL("Target x pixel size must be > 0");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    if (size[1] < 1) {
        KS_FATAL("Target y pixel size must be > 0");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    // The destination holds the raster of the requested size at the depth the object has now
    // (at the decoded depth when none is set yet): a decoder that changes size or depth cannot
    // make the copy run past it.
    const int32_t entryBpp = img->bitsPerPixel;
    KsRc rc;
    if (size[0] == img->size[0] && size[1] == img->size[1]) {
        if ((rc = CopyBounded(img, dst, size, entryBpp)) != KS_OK) return KS_REPORT(rc);
        if (viewOut) *viewOut = img;
        return KS_OK;
    }
    // The destination is sized for the request: the limit shrinks each axis on its own and
    // never makes the target larger than the request.
    int32_t target[2] = {size[0], size[1]};
    if (img->maxZoom != -1) {
        target[0] = TargetAxis(std::min<int64_t>(target[0], PerMille(img->maxZoom, img->size[0])));
        target[1] = TargetAxis(std::min<int64_t>(target[1], PerMille(img->maxZoom, img->size[1])));
    }
    if (!img->view && (rc = NewDerived(img, &img->view)) != KS_OK) return KS_REPORT(rc);
    ImageObject *view = img->view;
    // A view left at another depth by a gray request must not answer this one.
    if ((rc = ImgSetBitsPerPixelInternal(view, img->bitsPerPixel)) != KS_OK) return KS_REPORT(rc);
    if (!(ImgHasDataOfSizeInternal(view, target) && view->raster)) {
        int32_t handled = 0;
        if ((rc = CallScaled(img, target, view, &handled)) != KS_OK) return KS_REPORT(rc);
        if (!handled && (rc = ScaleInto(view, img, target, 0)) != KS_OK) return KS_REPORT(rc);
    }
    if ((rc = CopyBounded(view, dst, size, entryBpp)) != KS_OK) return KS_REPORT(rc);
    if (viewOut) *viewOut = view;
    return KS_OK;
}

}  // extern "C"
