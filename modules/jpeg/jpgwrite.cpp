// Writing one image into a JPEG write handle; JpgClose finishes the file.
#include "jpghandle.h"
#include "kstrace.h"
#include "rixcommon.h"

static const char KS_SRC[] = "rixjpgwr";

namespace {

// Checks that need no libjpeg object.
KsRc CheckWrite(JpgHandle *h) {
    const RixHandle &c = h->common;
    // A handle opened for reading too reads: its stream reads and its close finishes no image.
    if (!(c.mode & RIXOPEN_WRITE) || (c.mode & RIXOPEN_READ)) {
        KS_FATAL("Can't write in read mode");
        return RIXERR_ILLEGAL_MODE;
    }
    if (h->imageStarted) {
        KS_FATAL("Only one image can be written to a JPEG file");
        return RIXERR_ILLEGAL_MODE;
    }
    if (c.bitsPerPixel < 8) {
        KS_FATAL("JPEG doesn't support <8 bits per pixel");
        return RIXERR_COLOR_NOT_SUPPORTED;
    }
    if (c.colorType == RIXCOLOR_PALETTE) {
        KS_FATAL("JPEG doesn't support palette images");
        return RIXERR_COLOR_NOT_SUPPORTED;
    }
    if (c.colorType == RIXCOLOR_RGB && c.bitsPerPixel != 24) {
        KS_FATAL("JPEG RGB images need 24 bits per pixel, not %u", c.bitsPerPixel);
        return RIXERR_COLOR_NOT_SUPPORTED;
    }
    if (c.colorType == RIXCOLOR_GRAY && c.bitsPerPixel != 8) {
        KS_FATAL("JPEG gray images need 8 bits per pixel, not %u", c.bitsPerPixel);
        return RIXERR_COLOR_NOT_SUPPORTED;
    }
    if (c.colorType != RIXCOLOR_RGB && c.colorType != RIXCOLOR_GRAY) {
        KS_FATAL("JPEG doesn't support colour type %u", c.colorType);
        return RIXERR_COLOR_NOT_SUPPORTED;
    }
    return KS_OK;
}

// JFIF density in dots per inch from pixels per metre, stored as 16 bits.
UINT16 PpmToDpi(uint32_t ppm) { return static_cast<UINT16>((static_cast<uint64_t>(ppm) * 254 + 5000) / 10000); }

}  // namespace

extern "C" KsRc JpgWrite(RixHandle *handle, const void *pixels) {
    JpgHandle *h = JpgCheckHandle(handle);
    if (!h) return RIXERR_ILLEGAL_HANDLE;
    KsRc rc = CheckWrite(h);
    if (rc != KS_OK) return rc;
    if (!pixels) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    RixHandle &c = h->common;
    uint32_t stride = 0;
    if (rix::Stride32(c.width, c.bitsPerPixel, stride) != KS_OK) return KS_REPORT(RIXERR_ILLEGAL_VALUE);

    jpeg_compress_struct *cinfo = &h->compressor;
    cinfo->err = JpgStdError(h);
    if (setjmp(h->error.jump)) {
        JpgTraceError(reinterpret_cast<j_common_ptr>(cinfo), __LINE__);
        return RIXERR_FILE_WRITE;  // the compressor stays for JpgClose to destroy
    }
    h->width = static_cast<int32_t>(c.width);
    h->height = static_cast<int32_t>(c.height);
    h->bitsPerSample = 8;
    h->imageStarted = 1;
    jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    JpgXioDest(cinfo, c.xio);

    cinfo->image_width = c.width;
    cinfo->image_height = c.height;
    if (c.colorType == RIXCOLOR_GRAY) {
        cinfo->input_components = 1;
        cinfo->in_color_space = JCS_GRAYSCALE;
    } else {
        // Rows are blue, green, red: libjpeg-turbo takes them as they are.
        cinfo->input_components = 3;
        cinfo->in_color_space = JCS_EXT_BGR;
    }
    if (h->quality == 0) h->quality = 75;
    jpeg_set_defaults(cinfo);
    cinfo->dct_method = JDCT_IFAST;
    if (c.xResolution == 0 && c.yResolution == 0) {
        cinfo->density_unit = 0;
        cinfo->X_density = 1;
        cinfo->Y_density = 1;
    } else {
        cinfo->density_unit = 1;
        cinfo->X_density = PpmToDpi(c.xResolution);
        cinfo->Y_density = PpmToDpi(c.yResolution);
    }
    jpeg_set_quality(cinfo, static_cast<int>(h->quality), TRUE);
    if (h->progressive) jpeg_simple_progression(cinfo);
    jpeg_start_compress(cinfo, TRUE);

    RixProgress &p = c.progress;
    p.rowsDone = 0;
    p.totalRows = c.height;
    p.result = 0;
    // The buffer holds the bottom row first; the file gets the top row first.
    const auto *base = static_cast<const uint8_t *>(pixels);
    volatile KsRc result = KS_OK;
    while (cinfo->next_scanline < cinfo->image_height) {
        size_t row = static_cast<size_t>(cinfo->image_height - 1 - cinfo->next_scanline);
        JSAMPROW line = const_cast<JSAMPROW>(base + row * stride);
        jpeg_write_scanlines(cinfo, &line, 1);
        ++p.rowsDone;
        if (p.proc) p.result = p.proc(&p);
        if (p.result != 0) {
            result = RIXERR_CANCELED;
            break;
        }
    }
    ++c.pageCount;
    return result;
}
