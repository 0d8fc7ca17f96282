// Cropping of image objects in place, trimming of the almost-black margins of scanned bilevel
// pages and black rectangles in bilevel rasters.
//
// Rectangles count raster rows from the first one.  A rectangle that starts outside the image is
// refused by the crop and clipped by the fill, so no byte outside the raster is ever read or
// written; bilevel moves read only the bytes the kept columns occupy.
#include "imgops.h"

#include <algorithm>
#include <cstring>

#include "imgbase_int.hpp"
#include "imgstat_int.hpp"
#include "ksbutil.h"
#include "ksmem.h"
#include "kstrace.h"

static const char KS_SRC[] = "imgcrop";

namespace {

constexpr uint8_t kKeepFirst[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
constexpr uint8_t kClearFirst[8] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
constexpr uint8_t kKeepLast[8] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};

// Writes the bits x .. x + cx - 1 of src, as the first cx bits, into dst (dst may lie at or before
// src in the same buffer).  Reads only bytes below (x + cx + 7) / 8 of src; writes (cx + 7) / 8
// bytes, the bits behind the last pixel holding whatever the neighbouring source bits held.
inline void ShiftBits(uint8_t *dst, const uint8_t *src, uint64_t x, uint64_t cx) {
    const uint64_t first = x / 8, end = (x + cx + 7) / 8, n = (cx + 7) / 8;
    const unsigned s = static_cast<unsigned>(x % 8);
    if (s == 0) {
        std::memmove(dst, src + first, n);
        return;
    }
    const uint8_t *p = src + first;
    const uint64_t avail = end - first;  // source bytes that may be read
    uint64_t k = 0;
    // Eight bytes at a time while nine source bytes may be read; each step reads its source bytes
    // before it writes, and never writes past the source bytes it read.
    for (; k + 9 <= avail && k + 8 <= n; k += 8) {
        uint64_t v;
        std::memcpy(&v, p + k, 8);
        v = (__builtin_bswap64(v) << s) | (static_cast<uint64_t>(p[k + 8]) >> (8 - s));
        v = __builtin_bswap64(v);
        std::memcpy(dst + k, &v, 8);
    }
    for (; k < n; ++k) {
        const unsigned hi = static_cast<unsigned>(p[k]) << s;
        const unsigned lo = k + 1 < avail ? static_cast<unsigned>(p[k + 1]) >> (8 - s) : 0u;
        dst[k] = static_cast<uint8_t>(hi | lo);
    }
}

// Takes a clipped rectangle: false when it starts outside the image or holds no pixel.
bool Inside(const RECT &r, int32_t cx, int32_t cy) {
    return r.x >= 0 && r.y >= 0 && r.x < cx && r.y < cy && r.cx >= 1 && r.cy >= 1;
}

}  // namespace

extern "C" {

KsRc ImgCropBW(uint8_t *raster, const RECT *rect, const int32_t oldSize[2]) {
    const uint64_t oldStride = img::RowStride(oldSize[0], 1), newStride = img::RowStride(rect->cx, 1);
    for (int64_t i = 0; i < rect->cy; ++i)
        ShiftBits(raster + static_cast<uint64_t>(i) * newStride, raster + static_cast<uint64_t>(rect->y + i) * oldStride,
                  static_cast<uint64_t>(rect->x), static_cast<uint64_t>(rect->cx));
    return KS_OK;
}

KsRc ImgCrop(ImageObject *obj, RECT *rect) {
    IMG_CHECK_OBJECT(obj);
    if (!rect) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    int32_t cx = obj->size[0], cy = obj->size[1];
    if (int64_t{cx} < int64_t{rect->x} + rect->cx) rect->cx = static_cast<int32_t>(int64_t{cx} - rect->x);
    if (int64_t{cy} < int64_t{rect->y} + rect->cy) rect->cy = static_cast<int32_t>(int64_t{cy} - rect->y);
    if (!Inside(*rect, cx, cy)) {
        KS_FATAL("Crop rectangle x=%d, y=%d, cx=%d, cy=%d outside the image of %d x %d", rect->x, rect->y, rect->cx,
                 rect->cy, cx, cy);
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    if (rect->cx == cx && rect->cy == cy) return KS_OK;
    const int32_t bpp = obj->bitsPerPixel;
    if (bpp != 1 && bpp != 8 && bpp != 24) {
        KS_FATAL("Cropping not supported for '%d' bits per pixel", bpp);
        return KSERR_NOT_SUPPORTED;
    }
    uint8_t *raster = nullptr;
    uint32_t oldStride = 0;
    KsRc rc = img::ObtainRaster(obj, &raster, &oldStride);
    if (rc != KS_OK) return rc;
    if (obj->size[0] != cx || obj->size[1] != cy) {
        // The decoder delivered another size than the object announced.
        KS_FATAL("Image size changed to %d x %d while decoding", obj->size[0], obj->size[1]);
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }

    const int32_t oldSize[2] = {cx, cy};
    const int32_t newSize[2] = {rect->cx, rect->cy};
    uint32_t newStride = 0, newBytes = 0;
    ImgComputeRasterSize(newSize[0], newSize[1], bpp, &newStride, &newBytes);  // smaller than the old raster
    if (bpp == 1) {
        ImgCropBW(raster, rect, oldSize);
    } else {
        const uint64_t b = static_cast<uint64_t>(bpp / 8), data = static_cast<uint64_t>(rect->cx) * b;
        for (int64_t i = 0; i < rect->cy; ++i) {
            uint8_t *dst = raster + static_cast<uint64_t>(i) * newStride;
            std::memmove(dst, raster + static_cast<uint64_t>(rect->y + i) * oldStride + static_cast<uint64_t>(rect->x) * b,
                         data);
            std::memset(dst + data, 0xFF, newStride - data);
        }
    }
    // The moved rows are valid in the present buffer at the new size, whatever the shrink gives.
    obj->size[0] = newSize[0];
    obj->size[1] = newSize[1];
    obj->reallocNeeded = 0;
    img::InvalidateView(obj);
    if (obj->rasterReallocProc) {
        if (auto *fresh = static_cast<uint8_t *>(obj->rasterReallocProc(raster, static_cast<int32_t>(newBytes)))) {
            obj->raster = fresh;
            obj->rasterSize = newBytes;
            return KS_OK;
        }
    } else {
        // A lent raster: the moved rows go into an own raster; the giver's buffer keeps them too.
        if (auto *fresh = static_cast<uint8_t *>(KsMemQueryTable()->alloc(newBytes))) {
            std::memcpy(fresh, raster, newBytes);
            if (obj->rasterFreeProc) obj->rasterFreeProc(raster);
            obj->raster = fresh;
            obj->rasterSize = newBytes;
            obj->rasterReallocProc = ImgMemRealloc;
            obj->rasterFreeProc = KsMemFree;
            return KS_OK;
        }
    }
    // The object stays cropped in its larger buffer.
    KS_FATAL("Error allocating image buffer with '%d' bytes", static_cast<int32_t>(newBytes));
    return KS_REPORT(KSERR_OUT_OF_MEMORY);
}

KsRc ImgCopyRectBW(uint8_t *dst, const RECT *rect, const uint8_t *src, const int32_t srcSize[2]) {
    const uint64_t srcStride = img::RowStride(srcSize[0], 1), dstStride = img::RowStride(rect->cx, 1);
    const uint64_t n = (static_cast<uint64_t>(rect->cx) + 7) / 8;
    const unsigned k = static_cast<unsigned>(rect->cx % 8);
    for (int64_t i = 0; i < rect->cy; ++i) {
        uint8_t *d = dst + static_cast<uint64_t>(i) * dstStride;
        ShiftBits(d, src + static_cast<uint64_t>(rect->y + i) * srcStride, static_cast<uint64_t>(rect->x),
                  static_cast<uint64_t>(rect->cx));
        if (k) d[n - 1] = static_cast<uint8_t>(d[n - 1] | kClearFirst[k]);
        std::memset(d + n, 0xFF, dstStride - n);
    }
    return KS_OK;
}

KsRc ImgCropBlackBorder(ImageObject *obj, int32_t perMille) {
    IMG_CHECK_OBJECT(obj);
    if (obj->bitsPerPixel != 1) {
        KS_FATAL("Cropping of black border is implemented only for b/w images");
        return KSERR_NOT_IMPLEMENTED;
    }
    uint8_t *raster = nullptr;
    KsRc rc = img::ObtainRaster(obj, &raster, nullptr);
    if (rc != KS_OK) return rc;
    const int32_t oldSize[2] = {obj->size[0], obj->size[1]};
    RECT rect{0, 0, 0, 0};
    if ((rc = ImgFindBlackBorder(raster, oldSize, &rect, perMille)) != KS_OK) return KS_REPORT(rc);
    if (rect.cx == 0 || rect.cy == 0 || (rect.cx == oldSize[0] && rect.cy == oldSize[1])) return KS_OK;

    const uint32_t oldBytes = obj->rasterSize;
    const ImgFreeProc oldFree = obj->rasterFreeProc;
    const ImgReallocProc oldRealloc = obj->rasterReallocProc;
    const int32_t oldNative[2] = {obj->nativeSize[0], obj->nativeSize[1]};
    obj->raster = nullptr;
    obj->rasterFreeProc = nullptr;
    obj->rasterReallocProc = nullptr;
    obj->rasterSize = 0;
    const int32_t newSize[2] = {rect.cx, rect.cy};
    if ((rc = ImgSetSizeInternal(obj, newSize)) == KS_OK) {
        obj->reallocNeeded = 1;
        rc = ImgAllocateDataInternal(obj);
    }
    if (rc != KS_OK) {
        obj->raster = raster;
        obj->rasterFreeProc = oldFree;
        obj->rasterReallocProc = oldRealloc;
        obj->rasterSize = oldBytes;
        obj->size[0] = oldSize[0];
        obj->size[1] = oldSize[1];
        obj->nativeSize[0] = oldNative[0];
        obj->nativeSize[1] = oldNative[1];
        obj->reallocNeeded = 0;
        return KS_REPORT(rc);
    }
    ImgCopyRectBW(obj->raster, &rect, raster, oldSize);
    if (oldFree) oldFree(raster);
    img::InvalidateView(obj);
    return KS_OK;
}

KsRc ImgClearRectBW(uint8_t *raster, const int32_t size[2], const RECT *rect) {
    const RECT image{0, 0, size[0], size[1]};
    RECT r;
    if (!UtlIntersectRECT(&r, rect, &image)) return KS_OK;
    const uint64_t stride = img::RowStride(size[0], 1);
    const int32_t b = r.x % 8;
    int32_t w = r.cx;
    if (b != 0) w -= 8 - b;
    uint8_t *first = raster + static_cast<uint64_t>(r.y) * stride + static_cast<uint64_t>(r.x / 8);
    if (w < 0) {
        const uint8_t mask = static_cast<uint8_t>(kKeepFirst[b] | kKeepLast[-w]);
        for (int32_t i = 0; i < r.cy; ++i) first[static_cast<uint64_t>(i) * stride] &= mask;
        return KS_OK;
    }
    const int32_t whole = w / 8, k = w % 8;
    for (int32_t i = 0; i < r.cy; ++i) {
        uint8_t *p = first + static_cast<uint64_t>(i) * stride;
        if (b != 0) *p++ &= kKeepFirst[b];
        std::memset(p, 0x00, static_cast<size_t>(whole));
        p += whole;
        if (k) *p &= kClearFirst[k];
    }
    return KS_OK;
}

KsRc ImgFillRectBlackInternal(ImageObject *obj, const RECT *rect, int32_t mode) {
    if (!rect) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    KsRc rc = ImgSetRowOrderInternal(obj, IMG_ROWS_BOTTOM_UP, 1);
    if (rc != KS_OK) return KS_REPORT(rc);
    uint8_t *raster = nullptr;
    if ((rc = img::ObtainRaster(obj, &raster, nullptr)) != KS_OK) return rc;
    if (mode != 0) return KS_REPORT(KSERR_NOT_SUPPORTED);
    if (obj->bitsPerPixel != 1) {
        KS_FATAL("Black rectangles not supported for '%d' bits per pixel", obj->bitsPerPixel);
        return KS_REPORT(KSERR_NOT_SUPPORTED);
    }
    ImgClearRectBW(raster, obj->size, rect);
    img::InvalidateView(obj);
    return KS_OK;
}

KsRc ImgFillRectBlack(ImageObject *obj, const RECT *rect, int32_t mode) {
    IMG_CHECK_OBJECT(obj);
    return ImgFillRectBlackInternal(obj, rect, mode);
}

}  // extern "C"
