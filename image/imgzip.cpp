// The Deflate codec: a small wrapper over the system zlib (whole buffers in and out, rows into a
// raster) and the query callback that inflates a container of Deflate strips into an image.
#define ZLIB_CONST
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "img.h"
#include "imgcodecs.h"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "zipbase";
static const char KS_SRC_QUERY[] = "imglzw";

namespace {

constexpr uint32_t kDefaultChunk = 32768;

const char *ZlibMessage(const z_stream &strm) { return strm.msg ? strm.msg : ""; }

void TraceInflateError(int rc, const z_stream &strm) {
    TrcFatal(nullptr, KS_SRC, __LINE__, "Error inflate: %d('%s')\n", rc, ZlibMessage(strm));
}

// The block that collects a whole output: grown to the total after every chunk.
struct OutBlock {
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
};

// Appends count bytes, growing the block to exactly the new total.  44 when it cannot grow or
// the total passes limit.
KsRc Append(OutBlock &block, const uint8_t *bytes, uint32_t count, uint64_t limit) {
    if (count == 0) return KS_OK;
    const uint64_t total = uint64_t{block.length} + count;
    if (total > limit) return KSERR_OUT_OF_MEMORY;
    auto *grown = static_cast<uint8_t *>(KsMemQueryTable()->realloc(block.bytes, static_cast<uint32_t>(total)));
    if (!grown) return KSERR_OUT_OF_MEMORY;
    std::memcpy(grown + block.length, bytes, count);
    block.bytes = grown;
    block.length = static_cast<uint32_t>(total);
    return KS_OK;
}

// Feeds the stream's pending input to deflate with flush, collecting every produced chunk.
// With Z_FINISH it runs until the stream ends; otherwise until the input is taken.
KsRc DeflateFeed(z_stream &strm, int flush, uint8_t *chunk, uint32_t chunkSize, OutBlock &block) {
    for (;;) {
        strm.next_out = chunk;
        strm.avail_out = chunkSize;
        const int rc = deflate(&strm, flush);
        // Without Z_FINISH, no progress once the input is taken is no error.
        if (rc == Z_BUF_ERROR && flush != Z_FINISH && strm.avail_in == 0) return KS_OK;
        if (rc != Z_OK && rc != Z_STREAM_END) {
            std::printf("Error deflate: %d\n", rc);
            return KSERR_ILLEGAL_FORMAT;
        }
        KsRc app = Append(block, chunk, chunkSize - strm.avail_out, UINT32_MAX);
        if (app != KS_OK) return app;
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) return KS_OK;
        } else if (strm.avail_in == 0 && strm.avail_out != 0) {
            return KS_OK;
        }
    }
}

// Compresses rowCount rows into one zlib stream; with perRowErrors a failing row makes the answer
// 4 and the next row is fed.
KsRc DeflateRows(uint8_t **out, uint32_t *size, const uint8_t *data, uint32_t rowLength,
                 uint32_t rowCount, int64_t stride, bool perRowErrors) {
    if (!out || !size) return KSERR_ILLEGAL_PARAMETER;
    *out = nullptr;
    const uint32_t chunkSize = *size == 0 ? kDefaultChunk : *size;
    *size = 0;
    if (!data && rowLength != 0 && rowCount != 0) return KSERR_ILLEGAL_PARAMETER;
    const KsMemTable *mem = KsMemQueryTable();
    auto *chunk = static_cast<uint8_t *>(mem->alloc(chunkSize));
    if (!chunk) return KSERR_OUT_OF_MEMORY;

    z_stream strm{};
    int zrc = deflateInit(&strm, Z_DEFAULT_COMPRESSION);
    if (zrc != Z_OK) {
        std::printf("Error deflateInit: %d\n", zrc);
        mem->free(chunk);
        return KSERR_NOT_SUPPORTED;
    }
    OutBlock block;
    KsRc rc = KS_OK;
    if (rowCount == 0) {
        strm.avail_in = 0;
        rc = DeflateFeed(strm, Z_FINISH, chunk, chunkSize, block);
    }
    for (uint32_t r = 0; r < rowCount; ++r) {
        strm.next_in = data ? data + static_cast<int64_t>(r) * stride : nullptr;
        strm.avail_in = data ? rowLength : 0;
        const bool last = r + 1 == rowCount;
        KsRc step = DeflateFeed(strm, last ? Z_FINISH : Z_NO_FLUSH, chunk, chunkSize, block);
        if (step == KS_OK) continue;
        rc = step;
        if (!perRowErrors || step != KSERR_ILLEGAL_FORMAT) break;
    }
    mem->free(chunk);
    deflateEnd(&strm);
    if (rc != KS_OK) {
        if (block.bytes) mem->free(block.bytes);
        return rc;
    }
    *out = block.bytes;
    *size = block.length;
    return KS_OK;
}

// How inflated rows are turned into raster rows.
struct RowTarget {
    uint8_t *raster;        // first raster row
    int64_t stride;         // bytes from one raster row to the next
    uint32_t rasterRows;    // rows the raster holds
    uint32_t copyBytes;     // bytes of a raster row that receive coded bytes
    uint32_t bpp;
    uint32_t codedBytes;    // packed bytes of one coded row
    uint8_t *work;          // codedBytes bytes
    bool predictor;         // undo horizontal differencing
    bool invert;            // complement the bytes that received coded bytes
    bool invertWholeRow;    // complement the whole raster row (the 1-bpp rule of ZipInflate)
};

// Horizontal differencing undone over the first count bytes of a row.
void UndoPredictor(uint8_t *row, uint32_t count, uint32_t bpp) {
    if (bpp == 8) {
        for (uint32_t i = 1; i < count; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - 1]);
    } else if (bpp == 24) {
        for (uint32_t i = 3; i < count; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - 3]);
    } else if (bpp == 4) {
        uint8_t prev = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t hi = row[i] >> 4, lo = row[i] & 0x0F;
            if (i != 0) hi = (hi + prev) & 0x0F;
            lo = (lo + hi) & 0x0F;
            prev = lo;
            row[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
    }
}

// Places the got decoded bytes of the work row into raster row index.
void PlaceRow(const RowTarget &t, uint32_t index, uint32_t got) {
    uint8_t *dst = t.raster + static_cast<int64_t>(index) * t.stride;
    uint8_t *w = t.work;
    if (t.predictor) UndoPredictor(w, got, t.bpp);
    uint32_t placed;
    if (t.bpp == 24) {
        const uint32_t pixels = std::min(got, t.copyBytes) / 3;
        for (uint32_t k = 0; k < pixels; ++k) {
            dst[3 * k] = w[3 * k + 2];
            dst[3 * k + 1] = w[3 * k + 1];
            dst[3 * k + 2] = w[3 * k];
        }
        placed = pixels * 3;
    } else {
        placed = std::min(got, t.copyBytes);
        std::memcpy(dst, w, placed);
    }
    if (t.invertWholeRow) {
        for (int64_t i = 0; i < t.stride; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
    } else if (t.invert) {
        for (uint32_t i = 0; i < placed; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
    }
}

// Inflates up to rows rows of the stream's input into raster rows first, first + 1, ...; the
// stream's end ends the rows.  Rows past the raster are not decoded.
KsRc InflateRows(z_stream &strm, const RowTarget &t, uint32_t first, uint32_t rows) {
    for (uint32_t r = 0; r < rows; ++r) {
        const uint64_t index = uint64_t{first} + r;
        if (index >= t.rasterRows) break;
        strm.next_out = t.work;
        strm.avail_out = t.codedBytes;
        const int rc = inflate(&strm, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            TraceInflateError(rc, strm);
            return KSERR_ILLEGAL_FORMAT;
        }
        PlaceRow(t, static_cast<uint32_t>(index), t.codedBytes - strm.avail_out);
        if (rc == Z_STREAM_END) break;
    }
    return KS_OK;
}

// Whole strips through libdeflate, which inflates a complete zlib stream into a buffer of known
// size much faster than zlib's row-by-row inflate and gives the same bytes. Only a stream that
// libdeflate decodes completely into exactly the strip's rows is taken this way; anything else
// (a stream longer or shorter than its rows, corrupt or cut data) goes the zlib road, which keeps
// the rows decoded before a fault.
struct WholeStripInflater {
    libdeflate_decompressor *decompressor = nullptr;
    uint8_t *buffer = nullptr;
    uint64_t capacity = 0;
    bool failed = false;

    uint8_t *Room(uint64_t bytes) {
        if (bytes <= capacity) return buffer;
        if (!ks::FitsU32(bytes)) return nullptr;
        auto *grown = static_cast<uint8_t *>(KsMemQueryTable()->realloc(buffer, static_cast<uint32_t>(bytes)));
        if (!grown) return nullptr;
        buffer = grown;
        capacity = bytes;
        return buffer;
    }
    void Free() {
        if (decompressor) libdeflate_free_decompressor(decompressor);
        if (buffer) KsMemQueryTable()->free(buffer);
        decompressor = nullptr;
        buffer = nullptr;
    }
};

bool InflateWholeStrip(WholeStripInflater &f, const uint8_t *in, uint32_t length, const RowTarget &t,
                       uint32_t first, uint32_t rows) {
    if (f.failed || first >= t.rasterRows) return false;
    if (!f.decompressor && !(f.decompressor = libdeflate_alloc_decompressor())) {
        f.failed = true;
        return false;
    }
    const uint64_t need = uint64_t{rows} * t.codedBytes;
    uint8_t *out = need ? f.Room(need) : nullptr;
    if (!out) return false;
    size_t got = 0;
    if (libdeflate_zlib_decompress(f.decompressor, in, length, out, static_cast<size_t>(need), &got) !=
            LIBDEFLATE_SUCCESS ||
        got != need)
        return false;
    // Rows are placed as the zlib road places them.
    RowTarget row = t;
    for (uint32_t r = 0; r < rows && uint64_t{first} + r < t.rasterRows; ++r) {
        row.work = out + uint64_t{r} * t.codedBytes;
        PlaceRow(row, first + r, t.codedBytes);
    }
    return true;
}

}  // namespace

extern "C" {

int ZipInflateInit(struct z_stream_s *stream, const char *version, int32_t recordSize, int32_t raw) {
    if (!version || version[0] != '1' || recordSize != static_cast<int32_t>(sizeof(z_stream)))
        return Z_VERSION_ERROR;
    if (!stream) return Z_STREAM_ERROR;
    stream->msg = nullptr;
    return inflateInit2(stream, raw ? -MAX_WBITS : MAX_WBITS);
}

KsRc ZipDeflate(uint8_t **out, uint32_t *size, const void *data, uint32_t length) {
    return DeflateRows(out, size, static_cast<const uint8_t *>(data), length, 1, 0, false);
}

KsRc ZipDeflateRows(uint8_t **out, uint32_t *size, const void *data, uint32_t rowLength,
                    uint32_t rowCount, int32_t stride) {
    return DeflateRows(out, size, static_cast<const uint8_t *>(data), rowLength, rowCount, stride, true);
}

KsRc ZipInflate(uint8_t *raster, uint32_t width, uint32_t height, uint32_t bpp, const void *data,
                uint32_t length) {
    uint64_t padded = 0, packed = 0;
    if (!raster || (!data && length != 0)) return KSERR_ILLEGAL_PARAMETER;
    if (!ks::RowBytes32(width, bpp, padded) || !ks::FitsI32(padded) || !ks::RowBytes8(width, bpp, packed) ||
        packed == 0)
        return KSERR_ILLEGAL_PARAMETER;
    z_stream strm{};
    if (ZipInflateInit(&strm, ZLIB_VERSION, static_cast<int32_t>(sizeof(z_stream)), 0) != Z_OK)
        return KSERR_NOT_SUPPORTED;
    const KsMemTable *mem = KsMemQueryTable();
    auto *work = static_cast<uint8_t *>(mem->alloc(static_cast<uint32_t>(packed)));
    if (!work) {
        inflateEnd(&strm);
        return KSERR_OUT_OF_MEMORY;
    }
    RowTarget t{};
    t.raster = raster;
    t.stride = static_cast<int64_t>(padded);
    t.rasterRows = height;
    t.copyBytes = static_cast<uint32_t>(packed);
    t.bpp = bpp;
    t.codedBytes = static_cast<uint32_t>(packed);
    t.work = work;
    t.invertWholeRow = bpp == 1;
    strm.next_in = static_cast<const Bytef *>(data);
    strm.avail_in = length;
    KsRc rc = InflateRows(strm, t, 0, height);
    mem->free(work);
    inflateEnd(&strm);
    return rc;
}

KsRc ZipInflateBuffer(uint8_t **out, uint32_t *size, const void *data, uint32_t length, int32_t raw) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    *out = nullptr;
    const uint32_t chunkSize = (!size || *size == 0) ? kDefaultChunk : *size;
    if (size) *size = 0;
    if (!data && length != 0) return KSERR_ILLEGAL_PARAMETER;
    const KsMemTable *mem = KsMemQueryTable();
    auto *chunk = static_cast<uint8_t *>(mem->alloc(chunkSize));
    if (!chunk) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    z_stream strm{};
    int zrc = ZipInflateInit(&strm, ZLIB_VERSION, static_cast<int32_t>(sizeof(z_stream)), raw);
    if (zrc != Z_OK) {
        std::printf("Error inflateInit: %d\n", zrc);
        mem->free(chunk);
        return KSERR_NOT_SUPPORTED;
    }
    strm.next_in = static_cast<const Bytef *>(data);
    strm.avail_in = length;
    OutBlock block;
    KsRc rc = KS_OK;
    for (;;) {
        strm.next_out = chunk;
        strm.avail_out = chunkSize;
        zrc = inflate(&strm, Z_SYNC_FLUSH);
        if (zrc != Z_OK && zrc != Z_STREAM_END) {
            TraceInflateError(zrc, strm);
            rc = KSERR_ILLEGAL_FORMAT;
            break;
        }
        // A stream that inflates beyond the limit is refused rather than followed.
        if ((rc = Append(block, chunk, chunkSize - strm.avail_out, ZIP_INFLATE_BUFFER_LIMIT)) != KS_OK) {
            KS_REPORT(rc);
            break;
        }
        if (zrc == Z_STREAM_END) break;
    }
    mem->free(chunk);
    inflateEnd(&strm);
    *out = block.bytes;
    if (size) *size = block.length;
    return rc;
}

KsRc ZipInflateBufferRaw(uint8_t **out, uint32_t *size, const void *data, uint32_t length) {
    return ZipInflateBuffer(out, size, data, length, 1);
}

KsRc ZipInflateBufferZlib(uint8_t **out, uint32_t *size, const void *data, uint32_t length) {
    return ZipInflateBuffer(out, size, data, length, 0);
}

KsRc ImgZipQuery(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                 int32_t scaled, int32_t *handled) {
    (void)size;
    (void)target;
    (void)scaled;
    auto *c = static_cast<RixCodecData *>(data);
    if (!img || img->queryKind != IMG_CODEC_DEFLATE || !c)
        return KsReportRc(KS_SRC_QUERY, __LINE__, KSERR_ILLEGAL_FORMAT);
    KsRc rc = ImgFillWhite(img);
    if (rc != KS_OK) return KsReportRc(KS_SRC_QUERY, __LINE__, rc);
    uint8_t *raster = nullptr;
    if ((rc = ImgQueryData(img, &raster)) != KS_OK) return KsReportRc(KS_SRC_QUERY, __LINE__, rc);
    int32_t stride = 0;
    if ((rc = ImgQueryBytesPerLine(img, &stride)) != KS_OK) return KsReportRc(KS_SRC_QUERY, __LINE__, rc);
    if (handled) *handled = 0;

    const int32_t bpp = img->bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
        TrcFatal(nullptr, KS_SRC_QUERY, __LINE__, "Deflate data of %d bits per pixel cannot be decoded", bpp);
        return KsReportRc(KS_SRC_QUERY, __LINE__, KSERR_ILLEGAL_FORMAT);
    }
    // The coded rows have the native size; the raster may hold fewer rows or columns.
    const int32_t curW = img->size[0], curH = img->size[1];
    const int32_t codedW = img->nativeSize[0] > 0 ? img->nativeSize[0] : curW;
    const int32_t codedH = img->nativeSize[1] > 0 ? img->nativeSize[1] : curH;
    uint64_t coded = 0, fit = 0;
    if (!raster || curW <= 0 || curH <= 0 || codedW <= 0 || codedH <= 0 || !ks::RowBytes8(codedW, bpp, coded) ||
        !ks::FitsI32(coded) || !ks::RowBytes8(curW, bpp, fit))
        return KsReportRc(KS_SRC_QUERY, __LINE__, KSERR_ILLEGAL_PARAMETER);

    const KsMemTable *mem = KsMemQueryTable();
    auto *work = static_cast<uint8_t *>(mem->alloc(static_cast<uint32_t>(coded)));
    if (!work) return KsReportRc(KS_SRC_QUERY, __LINE__, KSERR_OUT_OF_MEMORY);
    RowTarget t{};
    t.raster = raster;
    t.stride = stride;
    t.rasterRows = static_cast<uint32_t>(std::min(curH, codedH));
    t.copyBytes = static_cast<uint32_t>(std::min(coded, fit));
    t.bpp = static_cast<uint32_t>(bpp);
    t.codedBytes = static_cast<uint32_t>(coded);
    t.work = work;
    t.predictor = c->predictor != 0;
    t.invert = c->invert != 0;

    z_stream strm{};
    int zrc = ZipInflateInit(&strm, ZLIB_VERSION, static_cast<int32_t>(sizeof(z_stream)), 0);
    if (zrc != Z_OK) {
        mem->free(work);
        return KsReportRc(KS_SRC_QUERY, __LINE__, KSERR_NOT_SUPPORTED);
    }
    WholeStripInflater fast;
    // Each strip is a zlib stream of its own, decoded into the rows of its band.
    const uint32_t items = c->itemMode != 0 && c->items ? std::min(c->itemCount, c->itemCapacity) : 0;
    bool started = false;
    for (uint32_t i = 0; i < items && rc == KS_OK; ++i) {
        const RixCodecItem &item = c->items[i];
        if (item.external) continue;  // external items hold no coded bytes of the data
        if (uint64_t{item.offset} + item.length > c->length) {
            TrcFatal(nullptr, KS_SRC_QUERY, __LINE__, "Deflate strip %u lies outside the data", i);
            rc = KSERR_ILLEGAL_FORMAT;
            break;
        }
        const int64_t first = item.band[1];
        const int64_t last = std::min<int64_t>(item.band[3], codedH - 1);
        if (first < 0 || first > last) continue;  // no rows of the page
        if (started && inflateReset(&strm) != Z_OK) {
            rc = KSERR_ILLEGAL_FORMAT;
            break;
        }
        started = true;
        const uint32_t rows = static_cast<uint32_t>(last - first + 1);
        if (InflateWholeStrip(fast, c->data + item.offset, item.length, t, static_cast<uint32_t>(first), rows))
            continue;
        strm.next_in = c->data + item.offset;
        strm.avail_in = item.length;
        rc = InflateRows(strm, t, static_cast<uint32_t>(first), rows);
    }
    if (items == 0) {
        strm.next_in = c->data;
        strm.avail_in = c->data ? c->length : 0;
        rc = InflateRows(strm, t, 0, static_cast<uint32_t>(codedH));
    }
    inflateEnd(&strm);
    fast.Free();
    mem->free(work);
    if (rc != KS_OK) return KsReportRc(KS_SRC_QUERY, __LINE__, rc);
    return KS_OK;
}

}  // extern "C"
