// Reading a JPEG handle: the coded file goes to an image object, which the image library's JPEG
// codec decodes on first use; JpgRead runs that road on a bottom-up object bound to the caller's
// buffer.
#include "img.h"
#include "imgjpeg.h"
#include "jpghandle.h"
#include "ksmem.h"
#include "kstrace.h"
#include "rixcommon.h"
#include "xio.h"

static const char KS_SRC[] = "rixjpgrd";

namespace {

// A read handle, or the status that refuses the handle.
KsRc CheckReadHandle(RixHandle *handle, JpgHandle **out) {
    if (!handle) return KSERR_ILLEGAL_HANDLE;
    JpgHandle *h = JpgCheckHandle(handle);
    if (!h) return RIXERR_ILLEGAL_HANDLE;
    if (!(h->common.mode & RIXOPEN_READ)) return RIXERR_ILLEGAL_MODE;
    *out = h;
    return KS_OK;
}

// Reads the whole stream from position 0 into a zeroed block of the memory table.
KsRc ReadWholeStream(XioHandle *xio, uint8_t **data, uint32_t *length) {
    KsRc rc = XioSeek(xio, 0, XIO_SEEK_END);
    if (rc != KS_OK) return KS_REPORT(rc);
    int32_t size = XioTell(xio);
    if (size <= 0) return KS_REPORT(RIXERR_FILE_READ);
    rc = XioSeek(xio, 0, XIO_SEEK_SET);
    if (rc != KS_OK) return KS_REPORT(rc);
    auto *buffer = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(size)));
    if (!buffer) return RIXERR_OUT_OF_MEMORY;
    int32_t got = 0;
    rc = XioRead(xio, buffer, size, &got);
    if (rc != KS_OK && rc != KSERR_NO_MORE_DATA) {
        KsMemQueryTable()->free(buffer);
        return KS_REPORT(rc);
    }
    *data = buffer;
    *length = static_cast<uint32_t>(size);
    return KS_OK;
}

// Hands the coded file to img, whose rows are to be in rowOrder. With pixels the raster is bound
// to them before anything is decoded, so that a progressive file, which decodes at once, lands in
// the caller's buffer.
KsRc ReadImageExt(JpgHandle *h, ImageObject *img, uint8_t *pixels, uint8_t rowOrder) {
    if (!img) return KS_REPORT(KSERR_ILLEGAL_HANDLE);
    RixCodecData *container = nullptr;
    KsRc rc = RixCodecDataCreate(&container, 0, 0);
    if (rc != KS_OK) return KS_REPORT(rc);

    const RixHandle &c = h->common;
    const int32_t size[2] = {static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)};
    const ImgResolution res = {static_cast<int32_t>(c.xResolution), static_cast<int32_t>(c.yResolution),
                               IMG_RES_DPM};
    uint8_t *data = nullptr;
    uint32_t length = 0;
    if ((rc = ImgSetSize(img, size)) != KS_OK ||
        (rc = ImgSetBitsPerPixel(img, static_cast<int32_t>(c.bitsPerPixel))) != KS_OK ||
        (rc = ImgSetRowOrder(img, rowOrder, 0)) != KS_OK ||
        (rc = ImgSetResolution(img, &res)) != KS_OK || (pixels && (rc = ImgSetDataPointer(img, pixels)) != KS_OK) ||
        (rc = ReadWholeStream(c.xio, &data, &length)) != KS_OK) {
        RixCodecDataRelease(container);
        return KS_REPORT(rc);
    }
    // The container adopts the block read from the file.
    rc = RixCodecDataSetBuffer(container, data, length, KsMemFree);
    if (rc != KS_OK) {
        KsMemQueryTable()->free(data);
        RixCodecDataRelease(container);
        return KS_REPORT(rc);
    }
    if ((rc = RixCodecDataSetKind(container, IMG_CODEC_JPEG)) != KS_OK ||
        (rc = ImgSetQueryCallback(img, IMG_CODEC_JPEG, ImgJpegQuery, nullptr, container, RixCodecDataRelease,
                                  RixCodecDataAddRef)) != KS_OK) {
        RixCodecDataRelease(container);
        return KS_REPORT(rc);
    }
    // From here the object holds the container's reference. Progressive files decode at once.
    if (h->decompressor.progressive_mode) {
        uint8_t *raster = nullptr;
        rc = ImgQueryData(img, &raster);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}

// Whether the decompressor still holds just the header the open read from the start of the
// stream, and nothing has moved the stream since: decoding can then go on from there, and the
// header is parsed once per open.
bool OpenDecoderReady(JpgHandle *h) {
    int64_t bytesRead = 0;
    bool readFailed = false;
    XioHandle *xio = h->common.xio;
    return h->headerRead && h->startPosition == 0 && xio != nullptr &&
           JpgXioSrcState(&h->decompressor, &bytesRead, &readFailed) && !readFailed &&
           static_cast<int64_t>(XioTell(xio)) == bytesRead;
}

// Decodes the image whose header the open read into pixels (capacity bytes), bottom row first.
KsRc DecodeFromOpen(JpgHandle *h, uint8_t *pixels, uint64_t capacity) {
    h->headerRead = 0;
    ImageObject *img = nullptr;
    KsRc rc = ImgCreate(&img);
    if (rc != KS_OK) return KS_REPORT(rc);
    rc = ImgJpegDecodeStarted(&h->decompressor, IMG_JPEG_MODEL_DERIVE, img, pixels, capacity, IMG_ROWS_BOTTOM_UP);
    ImgDestroy(img);
    int64_t bytesRead = 0;
    bool readFailed = false;
    if (rc == KS_OK && JpgXioSrcState(&h->decompressor, &bytesRead, &readFailed) && readFailed)
        rc = RIXERR_FILE_READ;
    return rc;
}

}  // namespace

extern "C" {

KsRc JpgReadImageExt(RixHandle *handle, ImageObject *img) {
    JpgHandle *h = nullptr;
    KsRc rc = CheckReadHandle(handle, &h);
    if (rc != KS_OK) return rc == KSERR_ILLEGAL_HANDLE ? rc : KS_REPORT(rc);
    return ReadImageExt(h, img, nullptr, IMG_ROWS_TOP_DOWN);
}

KsRc JpgRead(RixHandle *handle, void *pixels) {
    JpgHandle *h = nullptr;
    KsRc rc = CheckReadHandle(handle, &h);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (!pixels) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // The caller sized the buffer from the handle's attributes: they must still be the file's,
    // or the decoder would write past its end.
    const RixHandle &c = h->common;
    const uint32_t fileBpp = h->components == 1 ? 8u : 24u;
    uint32_t stride, bytes;
    if (c.width != static_cast<uint32_t>(h->width) || c.height != static_cast<uint32_t>(h->height) ||
        c.bitsPerPixel != fileBpp || rix::PageBytes32(c.width, c.height, c.bitsPerPixel, stride, bytes) != KS_OK) {
        KS_FATAL("Handle attributes %ux%u, %u bpp do not match the image %dx%d, %u bpp", c.width, c.height,
                 c.bitsPerPixel, h->width, h->height, fileBpp);
        return RIXERR_ILLEGAL_VALUE;
    }

    if (OpenDecoderReady(h)) {
        rc = DecodeFromOpen(h, static_cast<uint8_t *>(pixels), bytes);
        return rc == KS_OK ? rc : KS_REPORT(rc);
    }

    ImageObject *img = nullptr;
    rc = ImgCreate(&img);
    if (rc != KS_OK) return KS_REPORT(rc);
    // The temporary object is bottom-up, so asking for its raster makes the codec put the first
    // scanline into the last row of the caller's buffer: the bottom image row comes first, as a
    // flip of a top-down decode would leave it, without a second pass over the pixels.
    uint8_t *raster = nullptr;
    if ((rc = ReadImageExt(h, img, static_cast<uint8_t *>(pixels), IMG_ROWS_BOTTOM_UP)) == KS_OK)
        rc = ImgQueryData(img, &raster);
    if (rc == KS_OK && raster != pixels) {
        // The image read from the start of the stream is not the one the open described (the
        // descriptor stood elsewhere, or the file changed): the codec decoded it into a raster of
        // its own, and the caller's buffer holds nothing of it.
        KS_FATAL("Image in the file is %dx%d, %d bpp, the handle describes %dx%d, %u bpp", img->size[0],
                 img->size[1], img->bitsPerPixel, h->width, h->height, c.bitsPerPixel);
        rc = RIXERR_ILLEGAL_VALUE;
    }
    ImgDestroy(img);
    return rc == KS_OK ? rc : KS_REPORT(rc);
}

}  // extern "C"
