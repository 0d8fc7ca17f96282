// Uncompressed TIFF strips (Compression 1): rows read from and written to the stream directly.
#include <cstring>

#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "tif_codecs_int.hpp"
#include "tifcodec.h"
#include "xio.h"

// Moves uncompressed rows between a stream and a page in memory, one row at a time. The reader
// picks one of four row conversions from the colour type and sample layout, checks the row size,
// then reads each row either directly into the page or into a work buffer that is converted to
// blue-green-red pixels. The writer does the reverse for 24-bit pages and passes other depths
// through unchanged. Both read or write at the stream's current position without seeking, so the
// caller must position it first. Both test the progress result before each row and update it
// after.
static const char KS_SRC[] = "rixtifcp";

namespace tifcodec {

namespace {

// Only kCopyStraight reads into the page itself; the other three need the work buffer, because
// their file rows are longer than the 3 bytes per pixel they produce.
enum CopyKind { kCopyStraight, kCopyCmyk, kCopyRgb16, kCopyRgbExtra };

// Ink and black are added and clamped before the inversion, so dark mixtures end at 0 instead of
// wrapping. Ink 100 with k 30 gives 125; ink 200 with k 75 sums to 275, is held at 255 and gives
// 0.
inline uint8_t CmykByte(uint32_t ink, uint32_t k) {
    const uint32_t sum = ink + k;
    return static_cast<uint8_t>(255 - (sum > 255 ? 255 : sum));
}

}  // namespace

KsRc CopyReadStrip(TifStripDecode *sd, int32_t reverse, uint32_t bigEndian) {
    if (sd == nullptr || sd->out == nullptr || sd->xio == nullptr) return RIXERR_ILLEGAL_VALUE;
    const uint32_t width = sd->width;
    const uint32_t spp = sd->samplesPerPixel;
    CopyKind kind = kCopyStraight;
    uint64_t readBytes = 0;
    if (sd->colorType == RIXCOLOR_CMYK) {
        // The conversion reads p[3], so fewer than four samples would run into the next pixel;
        // bitsPerPixel here is the depth of the output page.
        if (spp < 4 || sd->bitsPerPixel != 24) {
            KS_FATAL("Unsupported CMYK page of '%u' samples per pixel", spp);
            return RIXERR_FORMAT_NOT_SUPPORTED;
        }
        kind = kCopyCmyk;
        // A product that overflows is replaced by the largest value, so the one FitsI32 test below
        // rejects it together with rows that are merely too long.
        if (!ks::MulU64(spp, width, readBytes)) readBytes = UINT64_MAX;
    } else if (sd->colorType == RIXCOLOR_RGB && sd->bitsPerSample == 16 && spp == 3) {
        kind = kCopyRgb16;
        if (!ks::MulU64(6, width, readBytes)) readBytes = UINT64_MAX;
    } else if (sd->colorType == RIXCOLOR_RGB && spp > 3) {
        kind = kCopyRgbExtra;
        if (!ks::MulU64(spp, width, readBytes)) readBytes = UINT64_MAX;
    } else if (sd->colorType == RIXCOLOR_YCBCR) {
        KS_FATAL("Uncompressed YCbCr pages are not supported");
        return RIXERR_COLOR_NOT_SUPPORTED;
    } else if (spp > 3) {
        KS_FATAL("Unsupported page of '%u' samples per pixel", spp);
        return RIXERR_FORMAT_NOT_SUPPORTED;
    } else if (!ks::RowBytes8(width, sd->bitsPerPixel, readBytes)) {
        readBytes = UINT64_MAX;
    }
    // The converting kinds store 3 bytes for each pixel, so a page of another depth would be
    // overrun or left with gaps.
    if (kind != kCopyStraight && sd->bitsPerPixel != 24) {
        KS_FATAL("Unsupported page of '%u' bits per pixel", sd->bitsPerPixel);
        return RIXERR_FORMAT_NOT_SUPPORTED;
    }
    if (!ks::FitsI32(readBytes)) {
        KS_FATAL("Row of '%u' pixels too large", width);
        return RIXERR_ILLEGAL_VALUE;
    }
    const int32_t size = static_cast<int32_t>(readBytes);
    uint8_t *work = nullptr;
    if (kind != kCopyStraight && size > 0) {
        work = static_cast<uint8_t *>(KsMemAlloc(static_cast<uint32_t>(size)));
        if (work == nullptr) {
            KS_FATAL("Error allocating '%d' bytes", size);
            return RIXERR_OUT_OF_MEMORY;
        }
    }
    KsRc rc = KS_OK;
    // An empty range, firstRow equal to endRow, reads nothing and answers KS_OK.
    for (uint32_t row = sd->firstRow; row < sd->endRow; row++) {
        if (ProgressStopped(sd->progress)) {
            rc = RIXERR_CANCELED;
            break;
        }
        // The conversions advance this local pointer pixel by pixel, while sd->out stays at the
        // start of the row until the stride is added.
        uint8_t *out = sd->out;
        uint8_t *buf = kind == kCopyStraight ? out : work;
        int32_t got = 0;
        if (size > 0) XioRead(sd->xio, buf, size, &got);
        // A short read counts as a failure. With a row size of 0 no read is made and got stays 0,
        // so the test passes.
        if (got != size) {
            KS_FATAL("Error reading '%ld' bytes", static_cast<long>(size));
            rc = RIXERR_FILE_READ;
            break;
        }
        // Bit order is put right before the conversion, since the sums and swaps below need the
        // true sample values.
        if (reverse)
            for (int32_t i = 0; i < size; i++) buf[i] = kReverse[buf[i]];
        switch (kind) {
        case kCopyStraight:
            // The file holds red first and the page blue first, so bytes 0 and 2 of each pixel
            // trade places within the page row.
            if (sd->bitsPerPixel == 24) {
                for (int32_t i = 0; i + 2 < size; i += 3) {
                    const uint8_t t = out[i];
                    out[i] = out[i + 2];
                    out[i + 2] = t;
                }
            }
            if (sd->invert)
                for (int32_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(~out[i]);
            break;
        case kCopyCmyk: {
            const uint8_t *p = work;
            for (uint32_t x = 0; x < width; x++, p += spp, out += 3) {
                // Black is weighted by three quarters before it is added to each ink: a stored 100
                // counts as 75.
                const uint32_t k = (3u * p[3]) / 4;
                out[0] = CmykByte(p[2], k);
                out[1] = CmykByte(p[1], k);
                out[2] = CmykByte(p[0], k);
            }
            break;
        }
        case kCopyRgb16: {
            // The most significant byte of each sample, in the file's byte order.
            const uint8_t *p = work + (bigEndian ? 0 : 1);
            // Each pixel is six bytes, two per sample. With high byte first, red, green and blue
            // are taken from offsets 0, 2 and 4; otherwise from 1, 3 and 5. The low bytes are
            // dropped.
            for (uint32_t x = 0; x < width; x++, p += 6, out += 3) {
                out[0] = p[4];
                out[1] = p[2];
                out[2] = p[0];
            }
            break;
        }
        case kCopyRgbExtra: {
            const uint8_t *p = work;
            // Stepping by spp skips the samples after the third, so they do not affect the page.
            for (uint32_t x = 0; x < width; x++, p += spp, out += 3) {
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
            }
            break;
        }
        }
        // The advance is kept in the record, so a following call goes on at the next output row.
        // After a failed or canceled row sd->out still points at that row.
        sd->out += sd->outStride;
        // The answer is not tested here: ProgressStopped sees it before the next row. A stop
        // requested after the last row therefore still ends with KS_OK.
        ProgressStep(sd->progress, sd->progressProc);
    }
    KsMemFree(work);
    return rc;
}

}  // namespace tifcodec

// Fixed options: bits are not reversed and 16-bit samples are read high byte first.
extern "C" KsRc TifCopyReadStrips(TifStripDecode *sd) { return tifcodec::CopyReadStrip(sd, 0, 1); }

extern "C" KsRc TifCopyWrite(XioHandle *xio, const void *pixels, uint32_t *outLength, uint32_t width,
                             uint32_t height, uint32_t bpp, int32_t step, RixProgress *progress,
                             RixProgressProc progressProc) {
    // The length is cleared first and set only after all rows are written, so a failed or canceled
    // write reports 0 even if some rows have reached the stream.
    if (outLength != nullptr) *outLength = 0;
    if (xio == nullptr || outLength == nullptr) return RIXERR_ILLEGAL_VALUE;
    uint64_t rowBytes, total;
    // A row must fit a signed 32-bit count for XioWrite, and the whole page an unsigned one for
    // outLength.
    if (!ks::RowBytes8(width, bpp, rowBytes) || !ks::FitsI32(rowBytes) || !ks::MulU64(rowBytes, height, total) ||
        !ks::FitsU32(total)) {
        KS_FATAL("Page of '%u' x '%u' pixels too large", width, height);
        return RIXERR_ILLEGAL_VALUE;
    }
    const int32_t n = static_cast<int32_t>(rowBytes);
    // Null pixels are accepted only when there is nothing to write.
    if (n > 0 && height > 0 && pixels == nullptr) return RIXERR_ILLEGAL_VALUE;
    uint8_t *work = nullptr;
    if (bpp == 24 && n > 0) {
        work = static_cast<uint8_t *>(KsMemAlloc(static_cast<uint32_t>(n)));
        if (work == nullptr) {
            KS_FATAL("Error allocating '%d' bytes", n);
            return RIXERR_OUT_OF_MEMORY;
        }
    }
    KsRc rc = KS_OK;
    for (uint32_t row = 0; row < height; row++) {
        if (tifcodec::ProgressStopped(progress)) {
            rc = RIXERR_CANCELED;
            break;
        }
        const uint8_t *src = tifcodec::SourceRow(pixels, row, step);
        // The swap to red first goes through the work row, so the caller's page is not modified.
        if (work != nullptr) {
            for (int32_t i = 0; i + 2 < n; i += 3) {
                work[i] = src[i + 2];
                work[i + 1] = src[i + 1];
                work[i + 2] = src[i];
            }
            src = work;
        }
        int32_t written = 0;
        if (n > 0) XioWrite(xio, src, n, &written);
        if (written != n) {
            KS_FATAL("Error writing '%ld' bytes ('%lu' written)", static_cast<long>(n),
                     static_cast<unsigned long>(written < 0 ? 0 : written));
            rc = RIXERR_FILE_WRITE;
            break;
        }
        tifcodec::ProgressStep(progress, progressProc);
    }
    KsMemFree(work);
    if (rc == KS_OK) *outLength = static_cast<uint32_t>(total);
    return rc;
}
