// The strips of a TIFF page as an image object's coded data, the decoder table, and the JPEG
// marker walks.
#include "tifstrips.h"

#include <algorithm>
#include <cstring>

#include "imgcodecs.h"
#include "imgjpeg.h"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "xio.h"

// Turns the tags of the current TIFF page into what an image object needs: a container of coded
// strips, size and row-order settings, and a decoder query function. Loading runs in two passes,
// first checking each strip's range against the file size, then reading the strips in order, so
// nothing is allocated for a page whose ranges are bad. Old-style JPEG pages with a separate
// header are joined into one stream, which is where the sampling walk feeds the restart interval.
// The two marker walks work on plain byte buffers, share no state and stop at the given length.
static const char KS_SRC[] = "rixtif";

namespace {

// JPEG marker codes.
constexpr uint8_t kSOF0 = 0xC0, kSOF1 = 0xC1, kDHT = 0xC4, kSOI = 0xD8, kSOS = 0xDA, kDQT = 0xDB,
                  kDRI = 0xDD, kCOM = 0xFE;

bool IsApp(uint8_t code) { return code >= 0xE0 && code <= 0xEF; }

// Markers that stand alone (no length field): TEM, RSTn, SOI, EOI.
bool IsStandalone(uint8_t code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD9); }

// Frame markers other than SOF0 and SOF1 (DHT 0xC4, JPG 0xC8 and DAC 0xCC are none).
bool IsOtherFrame(uint8_t code) {
    return code >= 0xC2 && code <= 0xCF && code != kDHT && code != 0xC8 && code != 0xCC;
}

// JPEG stores its lengths high byte first, so the bytes 00 11 give 17. Callers must have checked
// that two bytes are there.
uint32_t U16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// The first position of a marker walk: after SOI, else offset 1.
uint32_t WalkStart(const uint8_t *b, uint32_t length) { return length >= 2 && b[1] == kSOI ? 2 : 1; }

// Reads count bytes at offset of the page's stream into buffer.
KsRc ReadAt(XioHandle *xio, uint32_t offset, uint8_t *buffer, uint32_t count) {
    // The stream calls take signed 32-bit values, so anything above INT32_MAX is refused before
    // the casts below.
    if (!ks::FitsI32(offset) || !ks::FitsI32(count)) return RIXERR_FILE_READ;
    if (XioSeek(xio, static_cast<int32_t>(offset), XIO_SEEK_SET) != KS_OK) return RIXERR_FILE_READ;
    int32_t got = 0;
    // A count of 0 succeeds without a read. A read that delivers fewer bytes than asked counts as
    // a failure, so no caller goes on with a partly filled buffer.
    if (count != 0 && (XioRead(xio, buffer, static_cast<int32_t>(count), &got) != KS_OK ||
                       got != static_cast<int32_t>(count)))
        return RIXERR_FILE_READ;
    return KS_OK;
}

// Appends a block read from the file as one item, with extra zero bytes behind it.
KsRc AppendFromFile(TifHandle *tif, RixCodecData *c, uint32_t offset, uint32_t count, uint32_t extra,
                    const int32_t *band) {
    const KsMemTable *mem = KsMemQueryTable();
    // The sum is made in 64 bits because count comes from the file: 0xFFFFFFFF plus 4 would wrap
    // to 3 in 32 bits, and the read would then run far past the block.
    const uint64_t size = uint64_t{count} + extra;
    if (!ks::FitsI32(size)) return RIXERR_OUT_OF_MEMORY;
    // An empty strip still asks for one byte, so a null result can only mean that memory ran out.
    // The extra bytes are never written afterwards and keep the zeros of the allocation.
    auto *block = static_cast<uint8_t *>(mem->allocZero(size ? static_cast<uint32_t>(size) : 1));
    if (!block) return RIXERR_OUT_OF_MEMORY;
    KsRc rc = ReadAt(tif->rix.xio, offset, block, count);
    if (rc == KS_OK) rc = RixCodecDataAppend(c, block, band, static_cast<uint32_t>(size), nullptr);
    // The block is freed whether or not the append worked, so nothing may use this pointer once
    // the append has returned.
    mem->free(block);
    return rc;
}

// Strip count and rows per strip are independent values from the file, so a row number can pass
// INT32_MAX; it is then held at that limit instead of turning negative.
int32_t Saturate(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX)); }

// Builds the container in a local pointer and hands it to *out only after the last strip is in.
// Every failure after its creation must release it first.
KsRc LoadStrips(TifHandle *tif, RixCodecData **out, uint8_t kind) {
    const RixHandle &h = tif->rix;
    const TifTagEntry *dir = tif->directory;
    const uint32_t strips = TifDirGetCount(dir, TIFROW_STRIPOFFSETS);
    // The upper bound also keeps the item count computed below small: 16384 strips give 32770.
    if (strips < 1 || strips > TIF_MAX_STRIPS) {
        KS_FATAL("Strip count %u outside 1..%u", strips, TIF_MAX_STRIPS);
        return RIXERR_ILLEGAL_VALUE;
    }
    const uint32_t width = h.width, height = h.height;
    if (width == 0 || height == 0 || !ks::FitsI32(width) || !ks::FitsI32(height)) {
        KS_FATAL("Page of %u x %u pixels cannot be an image object", width, height);
        return RIXERR_ILLEGAL_VALUE;
    }
    // RowsPerStrip absent or 0 means one strip; the default 2^32-1 is the height too.
    uint32_t rows = TifDirGetValue(dir, TIFROW_ROWSPERSTRIP, 0);
    if (rows == 0 || rows > height) rows = height;
    const uint32_t byteCounts = TifDirGetCount(dir, TIFROW_STRIPBYTECOUNTS);
    const uint64_t fileSize = tif->fileSize;

    // Every strip lies inside the file, and the strips together are no larger than the file.
    uint64_t total = 0;
    for (uint32_t i = 0; i < strips; ++i) {
        const uint32_t offset = TifDirGetValue(dir, TIFROW_STRIPOFFSETS, i);
        // A missing byte count reads as 0. Only a single-strip page gets a substitute: JPEG data
        // takes the JPEG length tag, other data runs to the end of the file, so offset 200 in a
        // file of 1000 bytes gives 800. The reading loop further down repeats this rule, and both
        // must stay alike or the bytes read are not the bytes checked here.
        uint64_t n = i < byteCounts ? TifDirGetValue(dir, TIFROW_STRIPBYTECOUNTS, i) : 0;
        if (n == 0 && strips == 1)
            n = kind == IMG_CODEC_JPEG ? TifDirGetValue(dir, TIFROW_JPEGFORMATLENGTH, 0)
                                       : (offset < fileSize ? fileSize - offset : 0);
        // The 64-bit sum keeps an offset near 2^32 from wrapping back into the file. With several
        // strips a length of 0 is accepted and becomes an empty item.
        if (offset == 0 || uint64_t{offset} + n > fileSize) {
            KS_FATAL("Strip %u (offset %u, %llu bytes) does not lie inside the file of %llu bytes", i, offset,
                     static_cast<unsigned long long>(n), static_cast<unsigned long long>(fileSize));
            return RIXERR_ILLEGAL_VALUE;
        }
        total += n;
    }
    // Strips may overlap and still each lie inside the file. Without this limit, 16384 strips all
    // naming the same 1 MB would load 16 GB from a 1 MB file.
    if (total > fileSize) {
        KS_FATAL("Strips of %llu bytes exceed the file of %llu bytes", static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(fileSize));
        return RIXERR_ILLEGAL_VALUE;
    }

    RixCodecData *c = nullptr;
    // At most 2 * strips + 1 items are appended: header, DRI, the strips, and a restart marker
    // between neighbours. Three strips make 2 + 3 + 2 = 7, within the 8 passed here.
    KsRc rc = RixCodecDataCreate(&c, 2 * strips + 2, 2);
    if (rc != KS_OK) return KS_REPORT(rc);
    const uint32_t photometric = TifDirGetValue(dir, TIFROW_PHOTOMETRIC, 0);
    rc = RixCodecDataSetKind(c, kind);
    if (rc == KS_OK && kind == IMG_CODEC_JPEG) {
        uint8_t model = 0;
        if (h.colorType == RIXCOLOR_GRAY) model = IMG_JPEG_MODEL_GRAY;
        else if (h.colorType == RIXCOLOR_RGB) model = IMG_JPEG_MODEL_RGB;
        else if (h.colorType == RIXCOLOR_YCBCR) model = IMG_JPEG_MODEL_YCC;
        rc = RixCodecDataSetColorModel(c, model);
    } else if (rc == KS_OK) {
        // Every decoder of packed rows complements WhiteIsZero data and undoes Predictor 2.
        rc = RixCodecDataSetInvert(c, photometric == 0 ? 1 : 0);
        if (rc == KS_OK) rc = RixCodecDataSetPredictor(c, TifDirGetValue(dir, TIFROW_PREDICTOR, 0) == 2 ? 1 : 0);
        if (rc == KS_OK) rc = RixCodecDataSetSamplesPerPixel(c, tif->samplesPerPixel);
        // The value is capped before it is narrowed to a byte; a plain cast would turn 256 into 0,
        // which means WhiteIsZero.
        if (rc == KS_OK) rc = RixCodecDataSetColorModel(c, static_cast<uint8_t>(std::min<uint32_t>(photometric, 255)));
    }
    if (rc != KS_OK) {
        RixCodecDataRelease(c);
        return KS_REPORT(rc);
    }

    bool restartMarkers = false;
    if (kind == IMG_CODEC_JPEG) {
        const uint32_t j = TifDirGetValue(dir, TIFROW_JPEGFORMAT, 0);
        const uint32_t l = TifDirGetValue(dir, TIFROW_JPEGFORMATLENGTH, 0);
        // A header offset that is set and differs from the first strip's means the tables and
        // frame header lie apart from the scan data. Otherwise the strips are appended alone, with
        // no DRI or restart markers.
        if (j != 0 && j != TifDirGetValue(dir, TIFROW_STRIPOFFSETS, 0)) {
            if (uint64_t{j} + l > fileSize) {
                KS_FATAL("JPEG header (offset %u, %u bytes) does not lie inside the file", j, l);
                RixCodecDataRelease(c);
                return RIXERR_ILLEGAL_VALUE;
            }
            const KsMemTable *mem = KsMemQueryTable();
            auto *header = static_cast<uint8_t *>(mem->allocZero(l ? l : 1));
            if (!header) {
                RixCodecDataRelease(c);
                return RIXERR_OUT_OF_MEMORY;
            }
            rc = ReadAt(h.xio, j, header, l);
            if (rc == KS_OK) rc = RixCodecDataAppend(c, header, nullptr, l, nullptr);
            // The tag's own interval wins; 0 or absent means it must be worked out from the
            // header's sampling factors.
            uint64_t ri = TifDirGetValue(dir, TIFROW_JPEGRESTARTINTERVAL, 0);
            if (rc == KS_OK && ri == 0) {
                uint8_t sampling = 0;
                const int32_t found = TifJpegQuerySampling(header, l, &sampling);
                const uint32_t hf = sampling >> 4, vf = sampling & 0x0F;
                // The query also returns 1 when it meets no frame segment, leaving sampling at its
                // initial 0. The zero tests catch that case and keep the division below from
                // dividing by 0.
                if (!found || hf == 0 || vf == 0) {
                    KS_FATAL("No sampling factors in the JPEG header");
                    rc = RIXERR_FILE_READ;
                } else {
                    // One strip is one restart interval, counted in MCUs of 8 * hf by 8 * vf
                    // pixels. For width 1000, 16 rows and 2x2 sampling this is (1000 + 15) / 16 =
                    // 63 MCUs across times 16 / 16 = 1 row, so 63.
                    ri = (uint64_t{width} + 8 * hf - 1) / (8 * hf) * (rows / (8 * vf));
                }
            }
            if (rc == KS_OK && ri > 0xFFFF) {
                KS_FATAL("Restart interval %llu does not fit a DRI segment", static_cast<unsigned long long>(ri));
                rc = RIXERR_ILLEGAL_VALUE;
            }
            if (rc == KS_OK) {
                // The segment length 4 counts its own two bytes and the interval, which goes high
                // byte first: 63 gives FF DD 00 04 00 3F.
                const uint8_t dri[6] = {0xFF, kDRI, 0x00, 0x04, static_cast<uint8_t>(ri >> 8), static_cast<uint8_t>(ri)};
                rc = RixCodecDataAppend(c, dri, nullptr, sizeof dri, nullptr);
            }
            mem->free(header);
            if (rc != KS_OK) {
                RixCodecDataRelease(c);
                return rc == RIXERR_FILE_READ || rc == RIXERR_ILLEGAL_VALUE ? rc : KS_REPORT(rc);
            }
            restartMarkers = true;
        }
    }

    const uint32_t extra = kind == IMG_CODEC_LZW ? 4 : 0;
    for (uint32_t i = 0; i < strips; ++i) {
        const uint64_t first = uint64_t{i} * rows;
        // Both rows are inclusive: with 16 rows per strip, strip 2 covers rows 32 to 47.
        const int32_t band[4] = {0, Saturate(first), static_cast<int32_t>(width), Saturate(first + rows - 1)};
        const uint32_t offset = TifDirGetValue(dir, TIFROW_STRIPOFFSETS, i);
        uint32_t n = i < byteCounts ? TifDirGetValue(dir, TIFROW_STRIPBYTECOUNTS, i) : 0;
        if (n == 0 && strips == 1)
            n = kind == IMG_CODEC_JPEG ? TifDirGetValue(dir, TIFROW_JPEGFORMATLENGTH, 0)
                                       : static_cast<uint32_t>(fileSize - offset);
        if (restartMarkers && i >= 1) {
            // Restart markers go between strips, never before the first, and their number cycles
            // through 0 to 7: strip 1 is preceded by D0, strip 8 by D7, strip 9 by D0 again.
            const uint8_t rst[2] = {0xFF, static_cast<uint8_t>(0xD0 + (i - 1) % 8)};
            if ((rc = RixCodecDataAppend(c, rst, nullptr, sizeof rst, nullptr)) != KS_OK) break;
        }
        if ((rc = AppendFromFile(tif, c, offset, n, extra, band)) != KS_OK) {
            if (rc == RIXERR_FILE_READ) KS_FATAL("Error reading strip %u", i);
            break;
        }
    }
    if (rc != KS_OK) {
        RixCodecDataRelease(c);
        return rc == RIXERR_FILE_READ || rc == RIXERR_OUT_OF_MEMORY ? rc : KS_REPORT(rc);
    }
    *out = c;
    return KS_OK;
}

}  // namespace

// Clears *out before any work, so a caller sees NULL after a later failure. On success the
// container passes to the caller, who has to release it.
KsRc TifLoadStrips(TifHandle *tif, RixCodecData **out, uint8_t kind) {
    if (!tif || !out) return KSERR_ILLEGAL_HANDLE;
    *out = nullptr;
    return LoadStrips(tif, out, kind);
}

// Range checks come before the first setter, since the setters take signed values. A setter that
// fails ends the sequence, and the settings made before it are not undone.
KsRc TifSetImageInfo(ImageObject *img, TifHandle *tif) {
    if (!img || !tif) return KS_REPORT(KSERR_ILLEGAL_HANDLE);
    const RixHandle &h = tif->rix;
    if (!ks::FitsI32(h.width) || !ks::FitsI32(h.height) || !ks::FitsI32(h.scaledWidth) ||
        !ks::FitsI32(h.scaledHeight) || !ks::FitsI32(h.bitsPerPixel))
        return KS_REPORT(RIXERR_ILLEGAL_VALUE);
    const int32_t native[2] = {static_cast<int32_t>(h.width), static_cast<int32_t>(h.height)};
    KsRc rc = ImgSetNativeSize(img, native);
    if (rc != KS_OK) return KS_REPORT(rc);
    // One scaled dimension alone is ignored: 200 x 0 falls back to the native size.
    const bool scaled = h.scaledWidth != 0 && h.scaledHeight != 0;
    const int32_t size[2] = {scaled ? static_cast<int32_t>(h.scaledWidth) : native[0],
                             scaled ? static_cast<int32_t>(h.scaledHeight) : native[1]};
    if ((rc = ImgSetSize(img, size)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetBitsPerPixel(img, static_cast<int32_t>(h.bitsPerPixel))) != KS_OK) return KS_REPORT(rc);
    const uint32_t orientation = TifDirGetValue(tif->directory, TIFROW_ORIENTATION, 0);
    const uint8_t order = orientation == 1 || orientation == 6 ? IMG_ROWS_BOTTOM_UP : IMG_ROWS_TOP_DOWN;
    if ((rc = ImgSetRowOrder(img, order, 0)) != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// A null proc is allowed and merely asks whether a decoder exists. On failure *proc is left as it
// was.
KsRc TifFindImageDecoder(uint8_t kind, uint32_t bitsPerPixel, ImgQueryProc *proc) {
    ImgQueryProc found = nullptr;
    const bool bilevel = bitsPerPixel == 1;
    const bool deep = bitsPerPixel == 8 || bitsPerPixel == 24;
    switch (kind) {
    case IMG_CODEC_RAW: found = bilevel ? ImgRawQuery : nullptr; break;
    case IMG_CODEC_JPEG: found = deep ? ImgJpegQuery : nullptr; break;
    case IMG_CODEC_G4: found = bilevel ? ImgFaxQueryG4 : nullptr; break;
    // The LZW and Deflate decoders serve 4-bit pages too.
    case IMG_CODEC_LZW: found = bilevel || deep || bitsPerPixel == 4 ? ImgLzwQuery : nullptr; break;
    case IMG_CODEC_DEFLATE: found = bilevel || deep || bitsPerPixel == 4 ? ImgZipQuery : nullptr; break;
    default: break;
    }
    if (!found) {
        KS_FATAL("No decoder for data of kind %u at %u bits per pixel", kind, bitsPerPixel);
        return KS_REPORT(RIXERR_COMPRESSION_NOT_SUPPORTED);
    }
    if (proc) *proc = found;
    return KS_OK;
}

// Returns KS_OK even for a null or unusable stream, so callers must preset the offsets to a value
// that marks an entry as not met.
KsRc TifJpegScanMarkers(const uint8_t *stream, uint32_t length, TifJpegMarkerOffsets *offsets) {
    if (!stream || !offsets || length < 1 || stream[0] != 0xFF) return KS_OK;
    // Offsets are recorded as i32: the walk ends where they would not fit.
    const uint64_t end = std::min<uint64_t>(length, uint64_t{INT32_MAX} + 1);
    uint64_t pos = WalkStart(stream, length);
    while (pos + 1 < end && stream[pos] == 0xFF) {
        const uint8_t code = stream[pos + 1];
        const bool known = code == kSOF0 || code == kSOF1 || code == kDRI || IsApp(code) || code == kCOM ||
                           code == kDHT || code == kDQT || code == kSOS;
        // Any other code ends the walk, including a fill byte (FF FF) or a frame type beyond SOF0
        // and SOF1. Four bytes must remain, because the length field is read at pos + 2.
        if (!known || pos + 3 >= end) break;
        const int32_t at = static_cast<int32_t>(pos);
        if ((code == kDHT || code == kDQT) && pos + 4 < end) {
            // The byte after the length holds the table id in its low half and, for DHT, the class
            // in its high half: 0x11 is AC table 1 and goes to entry 3 + 1 = 4, while 0x01 is DC
            // table 1 and goes to entry 7. If an id comes up again in a later segment, that offset
            // replaces the earlier one.
            const uint8_t classId = stream[pos + 4];
            const uint32_t id = classId & 0x0F;
            if (id <= 2) {
                if (code == kDQT) offsets->offset[TIFJPEG_DQT + id] = at;
                else offsets->offset[((classId >> 4) == 0 ? TIFJPEG_DHT_DC : TIFJPEG_DHT_AC) + id] = at;
            }
        } else if (code == kSOS) {
            offsets->offset[TIFJPEG_SOS] = at;
        }
        // The length counts its own two bytes but not the marker, hence the 2: a DQT of length 67
        // moves on by 69. Even a length of 0 moves forward, so the loop ends.
        pos += 2 + U16(stream + pos + 2);
    }
    return KS_OK;
}

// A result of 1 does not prove that factors were found, so callers should set *sampling to 0
// beforehand and test it, as LoadStrips does.
int32_t TifJpegQuerySampling(const uint8_t *bytes, uint32_t length, uint8_t *sampling) {
    if (!bytes || length < 1 || bytes[0] != 0xFF) return 0;
    uint64_t pos = WalkStart(bytes, length);
    for (;;) {
        if (pos >= length) return 1;
        if (bytes[pos] != 0xFF) return 0;
        if (pos + 1 >= length) return 1;
        const uint8_t code = bytes[pos + 1];
        if (code == 0xFF) {  // a fill byte before a marker
            pos += 1;
            continue;
        }
        if (code == kSOS) return 1;
        // A standalone marker has no length to skip by, so the walk cannot pass over it.
        if (IsStandalone(code) || IsOtherFrame(code)) return 0;
        if (pos + 3 >= length) return 1;
        const uint32_t segment = U16(bytes + pos + 2);
        if (code == kSOF0 || code == kSOF1) {
            // Length, precision, height, width, component count, then three bytes a component.
            const uint8_t *s = bytes + pos + 2;
            // Eight bytes reach up to the component count in s[7]; the segment must also end
            // inside the buffer before any of it is read.
            if (segment < 8 || pos + 2 + segment > length) return 0;
            const uint32_t components = s[7];
            // Three components need 8 + 9 = 17 bytes.
            if (components == 0 || segment < 8 + 3 * components) return 0;
            uint32_t hMax = 0, vMax = 0;
            // With 1, 2 or 4 components the first one alone decides.
            const uint32_t considered = components == 3 ? 3 : 1;
            for (uint32_t k = 0; k < considered; ++k) {
                // Each component entry is id, factors, table number, so the factors are its second
                // byte. Entries of 0x22, 0x11 and 0x11 give maxima of 2 and 2, returned as 2 * 16
                // + 2 = 0x22.
                const uint8_t factors = s[8 + 3 * k + 1];
                if ((factors >> 4) == 0 || (factors & 0x0F) == 0) return 0;
                hMax = std::max<uint32_t>(hMax, factors >> 4);
                vMax = std::max<uint32_t>(vMax, factors & 0x0F);
            }
            if (sampling) *sampling = static_cast<uint8_t>(hMax * 16 + vMax);
            return 1;
        }
        // APPn, COM, DQT, DHT, DRI and every other segment with a length before the frame.
        pos += 2 + segment;
    }
}
