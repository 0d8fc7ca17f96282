// Fax data into image objects: the query callbacks of Group 4 (IMG_CODEC_G4) and MMR
// (IMG_CODEC_FAX2D) containers, and Group 4 data into a new bilevel object. Lines are decoded
// by the TIFF strip codecs' two-dimensional decoder and painted with black as 0 bits into a
// raster filled white.
#include "imgfax.h"

#include <algorithm>

#include "imgcodecs.h"
#include "ksmem.h"
#include "kstrace.h"
#include "tif_fax.hpp"

static const char KS_SRC[] = "imgfax";

namespace {

// The record of a decode into `img` of `codedWidth` x `codedHeight` lines, scaled to the
// object's current size; rows go down from the first raster row, or up from the last one.
KsRc Prepare(TifStripDecode &sd, ImageObject *img, uint32_t codedWidth, uint32_t codedHeight,
             bool upward) {
    int32_t stride = 0;
    KsRc rc = ImgFillWhite(img);
    if (rc == KS_OK) rc = ImgQueryBytesPerLine(img, &stride);
    if (rc != KS_OK) return rc;
    if (!img->raster || img->size[0] <= 0 || img->size[1] <= 0) return KSERR_ILLEGAL_PARAMETER;
    sd = TifStripDecode{};
    sd.width = codedWidth;
    sd.height = codedHeight;
    sd.codeWidth = codedWidth;
    sd.outWidth = static_cast<uint32_t>(img->size[0]);
    sd.outHeight = static_cast<uint32_t>(img->size[1]);
    sd.invert = 1;
    if (upward) {
        sd.out = img->raster + static_cast<size_t>(stride) * (sd.outHeight - 1);
        sd.outStride = -stride;
    } else {
        sd.out = img->raster;
        sd.outStride = stride;
    }
    return KS_OK;
}

// Decodes the rows first to end - 1 of one block of coded data.
KsRc DecodeBlock(TifStripDecode &sd, const uint8_t *data, uint32_t length, uint32_t first,
                 uint32_t end, int32_t mmr) {
    static const uint8_t kNone[4] = {};
    sd.data = length ? data : kNone;
    sd.byteCount = length;
    sd.firstRow = first;
    sd.endRow = end;
    KsRc rc = fax::DecodeG4Rows(&sd, mmr, 1);
    if (rc == RIXERR_OUT_OF_MEMORY) return KSERR_OUT_OF_MEMORY;
    return rc == KS_OK ? KS_OK : KSERR_ILLEGAL_FORMAT;
}

}  // namespace

extern "C" {

KsRc ImgFaxAllocTables(ImgFaxTables **out) {
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    auto *t = static_cast<ImgFaxTables *>(KsMemQueryTable()->allocZero(sizeof(ImgFaxTables)));
    if (!t) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    t->modes = fax::kModeLookup.data();
    t->white = fax::kWhiteLookup.data();
    t->black = fax::kBlackLookup.data();
    *out = t;
    return KS_OK;
}

KsRc ImgFaxFreeTables(ImgFaxTables *tables) {
    if (tables) KsMemQueryTable()->free(tables);
    return KS_OK;
}

KsRc ImgFaxLineWidth(const uint8_t *data, uint32_t *width, uint32_t length, ImgFaxTables *) {
    if (!data || !width) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    KsRc rc = FaxMeasureLineWidth(data, width, length);
    if (rc != KS_OK || *width == 0) {
        KS_FATAL("Fax data has no line between EOL codes");
        return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    }
    return KS_OK;
}

KsRc ImgFaxQueryG4(ImageObject *img, const int32_t *, void *data, ImageObject *, int32_t,
                   int32_t *) {
    uint8_t kind = IMG_CODEC_NONE;
    KsRc rc = ImgQueryCallbackKind(img, &kind);
    if (rc != KS_OK) return KS_REPORT(rc);
    auto *c = static_cast<RixCodecData *>(data);
    if (kind != IMG_CODEC_G4 || !c || img->bitsPerPixel != 1) return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    // The lines are coded at the native size and painted at the current one.
    const int32_t nx = img->nativeSize[0] > 0 ? img->nativeSize[0] : img->size[0];
    const int32_t ny = img->nativeSize[1] > 0 ? img->nativeSize[1] : img->size[1];
    if (nx <= 0 || ny <= 0) return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    TifStripDecode sd;
    rc = Prepare(sd, img, static_cast<uint32_t>(nx), static_cast<uint32_t>(ny), false);
    if (rc != KS_OK) return KS_REPORT(rc);
    const uint32_t height = static_cast<uint32_t>(ny);
    if (c->itemMode == 0 || c->itemCount == 0) {
        rc = DecodeBlock(sd, c->data, c->data ? c->length : 0, 0, height, 0);
        return rc == KS_OK ? KS_OK : KS_REPORT(rc);
    }
    // Every strip is its own block of coded data, starting on an all-white reference line, and
    // holds the rows of its band.
    for (uint32_t i = 0; i < c->itemCount; ++i) {
        const RixCodecItem &item = c->items[i];
        if (item.external) continue;
        if (!c->data || uint64_t{item.offset} + item.length > c->length || item.band[1] < 0 ||
            item.band[3] < item.band[1]) {
            KS_FATAL("Fax strip %u lies outside its container", i);
            return KS_REPORT(KSERR_ILLEGAL_FORMAT);
        }
        const uint32_t first = static_cast<uint32_t>(item.band[1]);
        const uint32_t end = static_cast<uint32_t>(std::min<int64_t>(int64_t{item.band[3]} + 1, height));
        if (first >= end) continue;
        rc = DecodeBlock(sd, c->data + item.offset, item.length, first, end, 0);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}

KsRc ImgFaxQueryKind7(ImageObject *img, const int32_t *size, void *data, ImageObject *target,
                      int32_t scaled, int32_t *handled) {
    uint8_t kind = IMG_CODEC_NONE;
    KsRc rc = ImgQueryCallbackKind(img, &kind);
    if (rc != KS_OK) return KS_REPORT(rc);
    auto *c = static_cast<RixCodecData *>(data);
    if (kind != IMG_CODEC_FAX2D || !c || !c->data) return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    const int32_t cx = img->size[0], cy = img->size[1];
    if (cx <= 0 || cy <= 0) return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    ImageObject *into = img;
    if (scaled && target && size && size[0] != cx && size[0] > 0 && size[1] > 0) {
        // The target is decoded into at the requested size, as a bilevel image.
        const int32_t current[2] = {cx, cy};
        if ((rc = ImgSetBitsPerPixel(target, 1)) != KS_OK || (rc = ImgSetSize(target, size)) != KS_OK ||
            (rc = ImgSetNativeSize(target, current)) != KS_OK ||
            (rc = ImgSetColorType(target, IMG_COLOR_BILEVEL)) != KS_OK)
            return KS_REPORT(rc);
        if (handled) *handled = 1;
        into = target;
    } else {
        if (handled) *handled = 0;
        if (img->bitsPerPixel != 1) return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    }
    uint32_t w = 0;
    if ((rc = ImgFaxLineWidth(c->data, &w, c->length, nullptr)) != KS_OK) return rc;
    TifStripDecode sd;
    if ((rc = Prepare(sd, into, w, static_cast<uint32_t>(cy), false)) != KS_OK) return KS_REPORT(rc);
    rc = DecodeBlock(sd, c->data, c->length, 0, static_cast<uint32_t>(cy), 1);
    return rc == KS_OK ? KS_OK : KS_REPORT(rc);
}

KsRc ImgFaxCreateImage(const uint8_t *data, uint32_t length, const int32_t size[2],
                       const int32_t requested[2], ImageObject **out, ImgFaxTables *) {
    if (!data || !size || !out || size[0] <= 0 || size[1] <= 0 ||
        (requested && (requested[0] <= 0 || requested[1] <= 0)))
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    *out = nullptr;
    ImageObject *img = nullptr;
    KsRc rc = ImgCreate(&img);
    if (rc != KS_OK) return KS_REPORT(rc);
    const ImgResolution res{72, 72, IMG_RES_DPI};
    const int32_t *outSize = requested ? requested : size;
    TifStripDecode sd;
    if ((rc = ImgSetBitsPerPixel(img, 1)) == KS_OK && (rc = ImgSetResolution(img, &res)) == KS_OK &&
        (rc = ImgSetColorType(img, IMG_COLOR_BILEVEL)) == KS_OK && (rc = ImgSetSize(img, outSize)) == KS_OK &&
        (rc = Prepare(sd, img, static_cast<uint32_t>(size[0]), static_cast<uint32_t>(size[1]), true)) == KS_OK)
        rc = DecodeBlock(sd, data, length, 0, static_cast<uint32_t>(size[1]), 0);
    if (rc != KS_OK) {
        ImgDestroy(img);
        return KS_REPORT(rc);
    }
    *out = img;
    return KS_OK;
}

}  // extern "C"
