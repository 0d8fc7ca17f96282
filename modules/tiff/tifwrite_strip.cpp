// The strips of a page being written: each strip encoded with the page's compression, written at
// the stream's position, padded to even length (except LZW strips), and recorded in StripOffsets
// and StripByteCounts.
#include <algorithm>
#include <cstring>

#include "imgcodecs.h"
#include "imgjpeg.h"
#include "kssize.hpp"
#include "ksmem.h"
#include "kstrace.h"
#include "tifcodec.h"
#include "tifhandle.h"
#include "tifwrite_strip.h"
#include "xio.h"

// Strips are written from the top of the page down. TifWriteStrips takes the stream position as a
// strip's offset, and EncodeStrip picks an encoder by the compression value. Encoded bytes come
// back in a Block that the loop writes, while uncompressed rows go to the stream at once through a
// TifGather. JPEG strips are then scanned for their table segments, so that directory tags can
// point at them in the file. Offsets and byte counts are known only once the strips are out, so a
// directory holding them must be written afterwards.
static const char KS_SRC[] = "rixtif";

namespace {

// Block frees what the encoders hand back through this table, so an encoder's output has to come
// from the same allocator.
const KsMemTable *Mem() { return KsMemQueryTable(); }

// Owns one buffer and frees it on whatever path the function leaves by. Pass it by reference: a
// copy would free the same memory a second time.
struct Block {
    uint8_t *data = nullptr;
    ~Block() { release(); }
    // Clearing the pointer lets the destructor run after an explicit release without freeing
    // again.
    void release() {
        if (data) Mem()->free(data);
        data = nullptr;
    }
};

// The strip's rows without row padding, top row first, as Deflate pages store them: 24 bpp as
// red, green, blue, 8 bpp one byte per pixel, 4 bpp two pixels per byte.
KsRc PackRows(const TifPageLayout &page, const uint8_t *top, uint32_t rows, Block &out, uint32_t &length) {
    // Kept in 64 bits so that a large width cannot wrap before the range checks below.
    uint64_t rowBytes;
    if (page.bpp == 24) {
        rowBytes = static_cast<uint64_t>(page.width) * 3;
    } else if (!ks::RowBytes8(page.width, page.bpp, rowBytes)) {
        return RIXERR_OUT_OF_MEMORY;
    }
    // A strip whose packed size does not fit a signed 32-bit length is refused before anything is
    // allocated.
    if (!ks::MulU32(rowBytes, rows, length) || !ks::FitsI32(length)) return RIXERR_OUT_OF_MEMORY;
    // A length of zero still asks for one byte, so a null result can only mean a failed
    // allocation.
    out.data = static_cast<uint8_t *>(Mem()->alloc(length ? length : 1));
    if (!out.data) {
        KS_FATAL("Error allocating '%u' bytes for the Deflate block", length);
        return RIXERR_OUT_OF_MEMORY;
    }
    uint8_t *dst = out.data;
    const uint8_t *row = top;
    // The source walks down by the stride while the output advances by the packed row size, which
    // drops the padding. With 3 pixels at 24 bpp and a stride of 12, the source moves back 12
    // bytes and the output forward 9.
    for (uint32_t y = 0; y < rows; ++y, row -= page.stride, dst += rowBytes) {
        if (page.bpp == 24) {
            for (uint32_t x = 0; x < page.width; ++x) {
                // The source holds blue first, so the outer bytes change places: 10 20 30 becomes
                // 30 20 10.
                dst[3 * x] = row[3 * x + 2];
                dst[3 * x + 1] = row[3 * x + 1];
                dst[3 * x + 2] = row[3 * x];
            }
        } else {
            memcpy(dst, row, rowBytes);
        }
    }
    return KS_OK;
}

// A stream that gathers what is written to it into blocks of kGather bytes, each written to the
// target stream in one call: the copy writer writes a strip row by row and the directory writer
// an IFD value by value, and every write to a file costs a system call.
constexpr uint32_t kGather = 256 * 1024;

KsRc GatherWrite(XioLayer *layer, const void *data, int32_t size, int32_t *written);
int32_t GatherTell(XioLayer *layer);
// Closing the gathering stream neither flushes nor touches the target. Bytes still in the buffer
// are lost unless flush() ran before.
KsRc GatherClose(XioLayer *) { return KS_OK; }

// Use it in the order open(), writes to `stream`, then flush(). The layer keeps the object's
// address, so it must not move while the stream is open. After an error the caller simply returns:
// the unsent rest is dropped, though blocks that filled up earlier are already in the target.
struct TifGather {
    XioHandle *target;
    XioHandle *stream;  // what the writers get
    uint8_t *buffer;
    uint32_t used;
    uint32_t base;   // the target's position when gathering began
    uint32_t total;  // bytes taken so far

    TifGather() : target(nullptr), stream(nullptr), buffer(nullptr), used(0), base(0), total(0) {}
    ~TifGather() {
        // The stream goes first, because its layer still refers to this object and its buffer. The
        // target is left open for its owner.
        if (stream) XioClose(stream);
        if (buffer) Mem()->free(buffer);
    }
    // 0, or a status when the stream or its buffer could not be had.
    KsRc open(XioHandle *to) {
        target = to;
        const int32_t at = XioTell(to);
        if (at < 0) return RIXERR_FILE_WRITE;
        base = static_cast<uint32_t>(at);
        buffer = static_cast<uint8_t *>(Mem()->alloc(kGather));
        // When one of the two fails, the destructor gives back the other.
        if (!buffer || XioCreate(&stream, XIO_WRITE) != KS_OK) {
            KS_FATAL("Error allocating '%u' bytes for gathering writes", kGather);
            return RIXERR_OUT_OF_MEMORY;
        }
        XioLayer layer;
        memset(&layer, 0, sizeof layer);
        // The callbacks receive just the layer, and this word is their way back to the object.
        layer.data.word[0] = reinterpret_cast<uintptr_t>(this);
        layer.write = GatherWrite;
        layer.tell = GatherTell;
        layer.close = GatherClose;
        return XioPushLayer(stream, &layer, "gather", 0) == KS_OK ? KS_OK : RIXERR_OUT_OF_MEMORY;
    }
    // Writes what is gathered to the target; RIXERR_FILE_WRITE when it takes less.
    KsRc flush() {
        if (used == 0) return KS_OK;
        int32_t put = 0;
        KsRc rc = XioWrite(target, buffer, static_cast<int32_t>(used), &put);
        // A short write counts as a failure even when the call itself reports success.
        const bool ok = rc == KS_OK && put == static_cast<int32_t>(used);
        // Reset on failure too, so the same bytes are not sent twice. `total` stays, since it
        // counts bytes taken, not bytes sent.
        used = 0;
        return ok ? KS_OK : RIXERR_FILE_WRITE;
    }
};

// Cuts the data to fit the buffer. With 262000 bytes held and 1000 arriving, 144 fill the block,
// the block is flushed, and the other 856 start the next one.
KsRc GatherWrite(XioLayer *layer, const void *data, int32_t size, int32_t *written) {
    auto &g = *reinterpret_cast<TifGather *>(layer->data.word[0]);
    if (written) *written = 0;
    // The sum is taken in 64 bits and held within a signed 32-bit range, which keeps the cast in
    // GatherTell valid.
    if (size < 0 || !ks::FitsI32(static_cast<uint64_t>(g.base) + g.total + static_cast<uint32_t>(size)))
        return KSERR_ILLEGAL_PARAMETER;
    const auto *src = static_cast<const uint8_t *>(data);
    uint32_t left = static_cast<uint32_t>(size);
    while (left) {
        // A full buffer is sent when more data arrives, so a block that ends exactly full waits
        // for the final flush().
        if (g.used == kGather) {
            KsRc rc = g.flush();
            if (rc != KS_OK) return rc;
        }
        const uint32_t n = std::min(left, kGather - g.used);
        memcpy(g.buffer + g.used, src, n);
        g.used += n;
        g.total += n;
        src += n;
        left -= n;
    }
    if (written) *written = size;
    return KS_OK;
}

// Answers as if the bytes had been written directly: with a base of 8 and 100 bytes taken it gives
// 108, although the target may still stand at 8.
int32_t GatherTell(XioLayer *layer) {
    const auto &g = *reinterpret_cast<const TifGather *>(layer->data.word[0]);
    return static_cast<int32_t>(g.base + g.total);
}

KsRc CopyStrip(TifHandle *tif, const TifPageLayout &page, const uint8_t *top, uint32_t rows, uint32_t &length) {
    TifGather gather;
    KsRc rc = gather.open(tif->rix.xio);
    if (rc != KS_OK) return rc;
    rc = TifCopyWrite(gather.stream, top, &length, page.width, rows, page.bpp, -page.stride, &tif->rix.progress,
                      tif->rix.progress.proc);
    if (rc != KS_OK) return rc;
    if (gather.flush() != KS_OK) {
        KS_FATAL("Error writing the rows of a strip");
        return RIXERR_FILE_WRITE;
    }
    // `length` ends up in StripByteCounts, so the writer's own figure must agree with the bytes
    // that really passed through.
    if (length != gather.total) {
        KS_FATAL("Strip rows of '%u' bytes reported as '%u'", gather.total, length);
        return RIXERR_FILE_WRITE;
    }
    return KS_OK;
}

// Turns marker positions within the strip into file offsets: with the strip at `p` = 1000 and a
// table at 20, the tag gets 1020. A 24 bpp page has three entries per tag, the last two sharing
// the second table; other depths have one.
bool SetJpegTables(TifTagEntry *dir, uint32_t bpp, uint32_t p, const int32_t m[10]) {
    struct Row {
        int row;
        int first, second;  // marker slots of table 0 and of the tables of the chroma components
    };
    const Row rows[] = {{TIFROW_JPEGQTABLES, 0, 1}, {TIFROW_JPEGDCTABLES, 6, 7}, {TIFROW_JPEGACTABLES, 3, 4}};
    const uint32_t n = bpp == 24 ? 3 : 1;
    bool ok = true;
    for (const Row &r : rows) {
        // The call stands before `&& ok`, so the remaining entries are still set after one has
        // failed.
        ok = TifDirSetCount(dir, r.row, n) && ok;
        ok = TifDirSetValue(dir, r.row, 0, p + static_cast<uint32_t>(m[r.first])) && ok;
        for (uint32_t i = 1; i < n; ++i) ok = TifDirSetValue(dir, r.row, i, p + static_cast<uint32_t>(m[r.second])) && ok;
    }
    return ok;
}

// Encodes one strip into a block.
KsRc EncodeStrip(TifHandle *tif, const TifPageLayout &page, const uint8_t *top, uint32_t rows, Block &out,
                 uint32_t &length) {
    RixProgress *progress = &tif->rix.progress;
    RixProgressProc proc = tif->rix.progress.proc;
    // `top` is the highest row and the next one lies at a lower address, so the encoders step
    // backwards.
    const int32_t step = -page.stride;
    switch (page.compression) {
    case 1:
        // The one case that writes to the stream itself and leaves `out` empty.
        return CopyStrip(tif, page, top, rows, length);
    case 2:
        return TifFaxEncodeMh(&out.data, top, &length, page.width, rows, step, 1, progress, proc);
    case 3:
        return TifFaxEncodeG3(&out.data, top, &length, page.width, 0, rows, step, 1, progress, proc);
    case 4:
        return TifFaxEncodeG4(&out.data, top, &length, page.width, rows, step, 1, progress, proc, 0);
    case 5:
        return TifLzwEncode(&out.data, top, &length, page.width, rows, page.bpp, step,
                            static_cast<int32_t>(page.predictor), progress, proc);
    case 6:
        return ImgJpegEncode(top, static_cast<int32_t>(page.width), static_cast<int32_t>(rows),
                             static_cast<int32_t>(page.bpp), step, nullptr, static_cast<int32_t>(tif->jpegQuality),
                             &out.data, &length);
    case 8: {
        // Needed just until ZipDeflate has read it; the result goes to `out`.
        Block packed;
        uint32_t packedLength = 0;
        KsRc rc = PackRows(page, top, rows, packed, packedLength);
        if (rc != KS_OK) return rc;
        return ZipDeflate(&out.data, &length, packed.data, packedLength);
    }
    case 32773:
        return TifPackBitsEncode(&out.data, top, &length, page.width, rows, page.bpp, step, progress, proc);
    default:
        return RIXERR_COMPRESSION_NOT_SUPPORTED;
    }
}

}  // namespace

// Hops from segment to segment by their length fields. With the start marker at 0, a table segment
// at 2 and a length of 67, the next marker is looked for at 2 + 2 + 67 = 71.
void TifJpegTableOffsets(const uint8_t *data, uint32_t length, int32_t offsets[10]) {
    if (!data || length < 2 || data[0] != 0xFF) return;
    uint64_t pos = data[1] == 0xD8 ? 2 : 1;
    while (pos + 4 <= length && data[pos] == 0xFF) {
        const uint8_t code = data[pos + 1];
        const uint32_t segment = static_cast<uint32_t>(data[pos + 2]) << 8 | data[pos + 3];
        // The loop condition covers the four header bytes alone, so the first content byte needs
        // its own check.
        const bool body = pos + 4 < length;  // the first byte of the segment's contents
        if (code == 0xC4 && body) {
            const uint8_t classAndId = data[pos + 4];
            const uint32_t id = classAndId & 0x0F;
            // The high half of the byte is the table class, 0 for DC and 1 for AC: 0x11 goes to
            // slot 4 and 0x00 to slot 6. Ids above 2 are skipped because each group has three
            // slots.
            if (id <= 2) offsets[(classAndId >> 4) == 0 ? 6 + id : 3 + id] = static_cast<int32_t>(pos);
        } else if (code == 0xDB && body) {
            const uint32_t id = data[pos + 4] & 0x0F;
            if (id <= 2) offsets[id] = static_cast<int32_t>(pos);
        } else if (code == 0xDA) {
            offsets[9] = static_cast<int32_t>(pos);
            return;
        } else if (!(code == 0xC0 || code == 0xC1 || code == 0xDD || (code >= 0xE0 && code <= 0xEF) || code == 0xFE)) {
            return;
        }
        // The length counts its own two bytes but not the marker, hence the 2. It also makes a
        // length of zero move forward, so the loop ends.
        pos += 2 + static_cast<uint64_t>(segment);
    }
}

KsRc TifWriteStrips(TifHandle *tif, const TifPageLayout &page) {
    XioHandle *xio = tif->rix.xio;
    TifTagEntry *dir = tif->directory;
    const uint8_t *top = page.pixels;
    uint32_t first = 0;
    for (uint32_t i = 0; i < page.strips; ++i) {
        const int32_t offset = XioTell(xio);
        if (offset < 0) {
            KS_FATAL("Error taking the position of strip %u", i);
            return RIXERR_FILE_WRITE;
        }
        TifDirSetValue(dir, TIFROW_STRIPOFFSETS, i, static_cast<uint32_t>(offset));
        // The last strip takes what is left: 100 rows at 32 per strip give 32, 32, 32 and 4.
        const uint32_t rows = page.height - first < page.rowsPerStrip ? page.height - first : page.rowsPerStrip;
        if (page.compression == 6) {
            TifDirSetValue(dir, TIFROW_JPEGPROCMODE, 0, 1);
            TifDirSetValue(dir, TIFROW_JPEGFORMAT, 0, static_cast<uint32_t>(offset));
        }
        Block out;
        uint32_t length = 0;
        KsRc rc = EncodeStrip(tif, page, top, rows, out, length);
        if (rc != KS_OK) return rc;
        // Uncompressed rows are in the file already.
        if (page.compression != 1 && length) {
            int32_t put = 0;
            if (!ks::FitsI32(length) || XioWrite(xio, out.data, static_cast<int32_t>(length), &put) != KS_OK ||
                put != static_cast<int32_t>(length)) {
                KS_FATAL("Error writing '%u' bytes of strip %u at offset %d", length, i, static_cast<int>(offset));
                return RIXERR_FILE_WRITE;
            }
        }
        if (page.compression == 6) {
            // Zeroed because the scan leaves entries it does not meet untouched.
            int32_t markers[10] = {};
            TifJpegTableOffsets(out.data, length, markers);
            bool ok = TifDirSetValue(dir, TIFROW_JPEGFORMATLENGTH, 0, length) != 0;
            if (!ok || !SetJpegTables(dir, page.bpp, static_cast<uint32_t>(offset), markers)) return RIXERR_OUT_OF_MEMORY;
        }
        // The pad byte keeps the next strip on an even offset and is not counted: a strip of 7
        // bytes takes 8 in the file and is recorded as 7.
        if (page.compression != 5 && (length & 1) && XioWriteByte(xio, 0) != KS_OK) {
            KS_FATAL("Error writing the pad byte of strip %u", i);
            return RIXERR_FILE_WRITE;
        }
        TifDirSetValue(dir, TIFROW_STRIPBYTECOUNTS, i, length);
        out.release();
        first += rows;
        // After the last strip the pointer stays put, as moving it would take it outside the pixel
        // buffer.
        if (first < page.height) top -= static_cast<size_t>(rows) * static_cast<uint32_t>(page.stride);
    }
    return KS_OK;
}

// The directory writer sees positions that continue from the target's own, through GatherTell. The
// final flush() decides the result, since until then the last block is still in memory.
KsRc TifGatheredDirWrite(XioHandle *xio, TifTagEntry *dir, uint32_t *nextLink, uint32_t byteOrder, uint32_t level) {
    TifGather gather;
    KsRc rc = gather.open(xio);
    if (rc != KS_OK) return rc;
    rc = TifDirWrite(gather.stream, dir, nextLink, byteOrder, level);
    if (rc != KS_OK) return rc;
    return gather.flush();
}
