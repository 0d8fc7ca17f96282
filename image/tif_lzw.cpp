// TIFF LZW (Compression 5): the decoder shared with the image library, the strip decoder with
// the horizontal predictor and the page encoder.
#include <cstring>

#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "tif_codecs_int.hpp"
#include "tif_lzw_int.hpp"
#include "tifcodec.h"

// Decodes and encodes TIFF LZW strips, most significant bit first. On the way in, LzwDecodeStrip
// chooses a row layout, then for each row LzwDecodeRow has LzwFill decode into a window and
// ConvertRow write the pixels. The window is output and dictionary in one: table entries are
// offsets and lengths of strings already decoded, so those bytes must stay unchanged until a
// Clear. On the way out, TifLzwEncode prepares each row, reserves room, feeds EncodeBytes and
// closes the stream with Finish. Both sides have to widen their codes at the same moment.
static const char KS_SRC[] = "tiflzw";

namespace tiflzw {

namespace {

// Bytes the window keeps free behind its fill: the longest string plus room for copies that
// move 16 bytes at a time.
constexpr uint32_t kWindowSlack = kTableSize + 64;
constexpr uint32_t kWindowInitial = 64 * 1024;
constexpr uint32_t kWindowLimit = 0x7FFF0000u;

inline uint64_t LoadBe64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Copies len bytes from src to dst, where src + len <= dst, 16 bytes at a time: up to 15
// bytes behind dst + len are overwritten with bytes of no meaning.
inline void CopyString(uint8_t *dst, const uint8_t *src, uint32_t len) {
    // The chunk is loaded in full before it is stored, so a source closer than 16 bytes to dst
    // does no harm. A length of 20 writes 32 bytes; the 12 surplus ones are overwritten later, as
    // the fill advances by 20.
    uint8_t chunk[16];
    std::memcpy(chunk, src, 16);
    std::memcpy(dst, chunk, 16);
    for (uint32_t i = 16; i < len; i += 16) {
        std::memcpy(chunk, src + i, 16);
        std::memcpy(dst + i, chunk, 16);
    }
}

// Doubles the window until need fits, up to kWindowLimit, so the present size must not be 0. The
// block may move; table entries survive that because they hold offsets, pointers into the window
// do not. On failure the old window stays in the state for LzwDecodeFree.
bool GrowWindow(LzwDecodeState *s, uint64_t need) {
    uint64_t size = s->windowSize;
    while (size < need) size *= 2;
    if (size > kWindowLimit) size = kWindowLimit;
    if (size < need) return false;
    auto *w = static_cast<uint8_t *>(KsMemRealloc(s->window, static_cast<uint32_t>(size)));
    if (w == nullptr) return false;
    std::memset(w + s->windowSize, 0, static_cast<size_t>(size - s->windowSize));
    s->window = w;
    s->windowSize = static_cast<uint32_t>(size);
    return true;
}

}  // namespace

// A stream opens with Clear, 256, in nine bits: 100000000. Packed from the top bit this makes the
// first byte 0x80; the older form packs from the low bit, so its first byte is 0 and the ninth bit
// lands in bit 0 of the second.
bool LzwIsOldStyle(const uint8_t *data, uint32_t length) {
    return data != nullptr && length >= 2 && data[0] == 0 && (data[1] & 1) != 0;
}

// The data is read in place, so it has to outlive the state. Null data counts as empty. On failure
// both blocks are already freed.
bool LzwDecodeInit(LzwDecodeState *s, const uint8_t *data, uint32_t length) {
    std::memset(s, 0, sizeof *s);
    s->data = data;
    s->dataEnd = data != nullptr ? data + length : data;
    s->entries = static_cast<LzwEntry *>(KsMemAlloc((kTableSize + 1) * sizeof(LzwEntry)));
    s->window = static_cast<uint8_t *>(KsMemAlloc(kWindowInitial));
    if (s->entries == nullptr || s->window == nullptr) {
        LzwDecodeFree(s);
        return false;
    }
    std::memset(s->window, 0, kWindowInitial);
    for (uint32_t i = 0; i < 256; i++) {
        // Literals live as one-byte strings at the window's start, so a code below 256 is copied
        // like any other string.
        s->window[i] = static_cast<uint8_t>(i);
        s->entries[i] = {i, 1};
    }
    s->windowSize = kWindowInitial;
    s->windowFill = kWindowBase;
    s->taken = kWindowBase;
    s->codeBits = 9;
    s->maxCode = 511;
    // One below the first free code: the first code has no predecessor, and the entry written for
    // it falls on kEoiCode, which is never looked up. The second code then defines the first real
    // entry, kFirstCode.
    s->nextCode = kEoiCode;  // the stream may start without Clear
    return true;
}

void LzwDecodeFree(LzwDecodeState *s) {
    KsMemFree(s->entries);
    KsMemFree(s->window);
    s->entries = nullptr;
    s->window = nullptr;
    s->windowSize = 0;
}

// Decodes until at least count bytes wait at taken. The last string may go further, and the
// surplus serves the next call. Both taken and the window can change here, so callers compute
// addresses afterwards.
LzwStatus LzwFill(LzwDecodeState *s, uint32_t count) {
    uint64_t need = static_cast<uint64_t>(s->taken) + count;
    if (s->windowFill >= need) return kLzwOk;
    // No code adds more than kTableSize bytes, and decoding stops once `need` is reached.
    if (need + kWindowSlack > s->windowSize && !GrowWindow(s, need + kWindowSlack)) return kLzwNoMemory;
    if (s->ended) {
        std::memset(s->window + s->windowFill, 0, static_cast<size_t>(need - s->windowFill));
        s->windowFill = static_cast<uint32_t>(need);
        s->padded = 1;
        return kLzwOk;
    }

    // The hot loop works on locals (window stores may alias anything reached through s);
    // they go back into the state at every exit.
    const uint8_t *data = s->data;
    const uint8_t *const dataEnd = s->dataEnd;
    uint64_t bitBuffer = s->bitBuffer;
    uint32_t bitCount = s->bitCount;
    uint32_t codeBits = static_cast<uint32_t>(s->codeBits);
    int32_t maxCode = s->maxCode;
    int32_t nextCode = s->nextCode;
    uint32_t oldPos = s->oldPos;
    uint32_t oldLen = s->oldLen;
    LzwEntry *const entries = s->entries;
    uint8_t *const window = s->window;
    uint32_t fill = s->windowFill;
    uint32_t ended = 0;
    LzwStatus status = kLzwOk;

    while (fill < need) {
        if (bitCount < codeBits) {
            if (dataEnd - data >= 8) {
                // Brings the buffer to at least 56 bits in one load. With 5 bits held, 7 bytes are
                // consumed and 5 | 56 = 61; with 9 held, 6 bytes and 57. Bits below the counted
                // ones are real stream bits too, and a later load ORs in the same values.
                bitBuffer |= LoadBe64(data) >> bitCount;
                data += (63 - bitCount) >> 3;
                bitCount |= 56;
            } else {
                while (bitCount <= 56 && data < dataEnd) {
                    bitBuffer |= static_cast<uint64_t>(*data++) << (56 - bitCount);
                    bitCount += 8;
                }
                // Fewer bits than a code needs: running out of data acts like End of Information.
                if (bitCount < codeBits) {
                    ended = 1;
                    s->endedByData = 1;
                    break;
                }
            }
        }
        int32_t code = static_cast<int32_t>(bitBuffer >> (64 - codeBits));
        bitBuffer <<= codeBits;
        bitCount -= codeBits;

        uint32_t len;
        if (code < nextCode) {
            // One unsigned test for both control codes; literals wrap to huge values and fail it.
            if (static_cast<uint32_t>(code - kClearCode) < 2) {
                if (code == kEoiCode) {
                    ended = 1;
                    break;
                }
                // Clear: the entries are gone, so the bytes not yet delivered move to the
                // window's start (the literals stay in front).
                const uint32_t keep = fill - s->taken;
                // The ranges can overlap, hence memmove, and need moves down by the same distance
                // as the bytes. oldPos and oldLen may stay stale: the next code puts them in entry
                // kEoiCode, which no code reads.
                std::memmove(window + kWindowBase, window + s->taken, keep);
                need -= s->taken - kWindowBase;
                fill = kWindowBase + keep;
                s->taken = kWindowBase;
                codeBits = 9;
                maxCode = 511;
                nextCode = kEoiCode;
                continue;
            }
            const LzwEntry e = entries[code];
            len = e.len;
            CopyString(window + fill, window + e.pos, len);
        } else if (code == nextCode) {
            if (code == kEoiCode) {
                // End of Information as the first code after a Clear reads as the byte 0.
                code = 0;
                CopyString(window + fill, window, 1);
                len = 1;
            } else {
                // The string being defined: the previous one and its own first byte.
                CopyString(window + fill, window + oldPos, oldLen);
                // Bytes 97, 97, 97 can arrive as codes 97 and 258. When 258 comes it is not yet in
                // the table, so it stands for the previous string, 97, plus that string's first
                // byte.
                window[fill + oldLen] = window[oldPos];
                len = oldLen + 1;
            }
        } else {
            s->badCode = code;
            s->badNext = nextCode < kFirstCode ? kFirstCode : nextCode;
            status = kLzwCorrupt;
            break;
        }
        // The previous string and the first byte of this one lie side by side. Once the table
        // is full the spare last entry takes the write and nextCode stays.
        entries[nextCode] = {oldPos, oldLen + 1};
        nextCode += nextCode < kTableSize;
        // Codes widen one entry early: as soon as nextCode reaches 511, ten bits are read and
        // maxCode becomes 2 * 512 - 1 = 1023. At 12 bits the width stays.
        if (nextCode == maxCode && codeBits < 12) {
            codeBits++;
            maxCode = 2 * (maxCode + 1) - 1;
        }
        oldPos = fill;
        oldLen = len;
        fill += len;
    }

    if (ended) {
        s->ended = 1;
        if (fill < need) {
            std::memset(window + fill, 0, static_cast<size_t>(need - fill));
            fill = static_cast<uint32_t>(need);
            s->padded = 1;
        }
    }
    s->data = data;
    s->bitBuffer = bitBuffer;
    s->bitCount = bitCount;
    s->codeBits = static_cast<int32_t>(codeBits);
    s->maxCode = maxCode;
    s->nextCode = nextCode;
    s->oldPos = oldPos;
    s->oldLen = oldLen;
    s->windowFill = fill;
    return status;
}

// Works out the bytes of a row in the output and in the decoded stream, which differ when pixels
// are converted: 100 pixels of 24 bits with four one-byte samples give 300 and 400. Returns false
// when either exceeds a signed 32-bit value. A predictor turns kRowPlain into the matching kind,
// except at 1 bit per pixel, where it has no effect.
bool LzwRowSetup(LzwRowFormat *f, LzwRowKind kind, uint32_t width, uint32_t bitsPerPixel,
                 uint32_t pixelBytes, uint32_t predictor, uint32_t invert, uint32_t bigEndian) {
    uint64_t rowBytes;
    if (!ks::RowBytes8(width, bitsPerPixel, rowBytes) || !ks::FitsI32(rowBytes)) return false;
    uint64_t coded = rowBytes;
    if (kind == kRowRgb8 || kind == kRowRgb16 || kind == kRowCmyk || kind == kRowUntouched) {
        if (!ks::MulU64(width, pixelBytes, coded) || !ks::FitsI32(coded)) return false;
    }
    if (kind == kRowPlain && predictor) kind = bitsPerPixel == 4 ? kRowPred4 : bitsPerPixel == 1 ? kRowPlain : kRowPred8;
    f->kind = kind;
    f->rowBytes = static_cast<uint32_t>(rowBytes);
    f->codedBytes = static_cast<uint32_t>(coded);
    f->width = width;
    f->pixelBytes = pixelBytes;
    f->predictor = predictor;
    f->invert = invert;
    f->bigEndian = bigEndian;
    return true;
}

namespace {

// Subtractive mix, held at 0: ink 100 with k 50 gives 105, ink 200 with k 100 gives 0.
inline uint8_t CmykByte(uint32_t ink, uint32_t k) {
    const uint32_t sum = ink + k;
    return sum >= 256 ? 0 : static_cast<uint8_t>(255 - sum);
}

// src lies in the window and must not be changed, since later codes may copy strings from it;
// predictor sums are therefore kept in locals, and they start afresh in each row. The colour kinds
// come out as blue, green, red.
void ConvertRow(const LzwRowFormat *f, const uint8_t *src, uint8_t *out) {
    const uint32_t n = f->rowBytes;
    const uint32_t w = f->width;
    switch (f->kind) {
    case kRowPlain:
        std::memcpy(out, src, n);
        break;
    case kRowPred8: {
        if (n == 0) break;
        uint8_t acc = src[0];
        out[0] = acc;
        for (uint32_t i = 1; i < n; i++) {
            // Differences add up modulo 256: 250 followed by 10 gives 4.
            acc = static_cast<uint8_t>(acc + src[i]);
            out[i] = acc;
        }
        break;
    }
    case kRowPred4: {
        std::memset(out, 0, n);
        uint32_t acc = 0;
        for (uint32_t j = 0; j < w; j++) {
            const uint32_t nib = (j & 1) ? (src[j >> 1] & 0x0Fu) : (src[j >> 1] >> 4);
            // Sums of four bits wrap at 16, high nibble first: 0x99 becomes 0x92.
            acc = j == 0 ? nib : ((acc + nib) & 0x0Fu);
            out[j >> 1] = static_cast<uint8_t>(out[j >> 1] | ((j & 1) ? acc : acc << 4));
        }
        break;
    }
    case kRowRgb8: {
        const uint32_t step = f->pixelBytes;
        if (!f->predictor) {
            for (uint32_t x = 0; x < w; x++, src += step, out += 3) {
                out[0] = src[2];
                out[1] = src[1];
                out[2] = src[0];
            }
        } else {
            uint8_t r = 0, g = 0, b = 0;
            for (uint32_t x = 0; x < w; x++, src += step, out += 3) {
                r = static_cast<uint8_t>(r + src[0]);
                g = static_cast<uint8_t>(g + src[1]);
                b = static_cast<uint8_t>(b + src[2]);
                out[0] = b;
                out[1] = g;
                out[2] = r;
            }
        }
        break;
    }
    case kRowRgb16: {
        const int hi = f->bigEndian ? 0 : 1;
        uint16_t acc[3] = {0, 0, 0};
        for (uint32_t x = 0; x < w; x++, src += 6, out += 3) {
            for (int c = 0; c < 3; c++) {
                uint16_t v = static_cast<uint16_t>((src[2 * c + hi] << 8) | src[2 * c + 1 - hi]);
                // The sum needs all 16 bits before the low byte is dropped: 0x00FF plus 0x0001
                // carries into the byte that is kept.
                if (f->predictor) v = acc[c] = static_cast<uint16_t>(acc[c] + v);
                out[2 - c] = static_cast<uint8_t>(v >> 8);
            }
        }
        break;
    }
    case kRowCmyk: {
        const uint32_t step = f->pixelBytes;
        uint8_t c = 0, m = 0, y = 0, k = 0;
        for (uint32_t x = 0; x < w; x++, src += step, out += 3) {
            if (f->predictor) {
                c = static_cast<uint8_t>(c + src[0]);
                m = static_cast<uint8_t>(m + src[1]);
                y = static_cast<uint8_t>(y + src[2]);
                k = static_cast<uint8_t>(k + src[3]);
            } else {
                c = src[0];
                m = src[1];
                y = src[2];
                k = src[3];
            }
            // Black counts three quarters: k = 200 gives 150, and with c = 50 red becomes 255 -
            // 200 = 55. Even k = 255 without other ink leaves 64.
            const uint32_t kk = (3u * k) / 4;
            out[0] = CmykByte(y, kk);
            out[1] = CmykByte(m, kk);
            out[2] = CmykByte(c, kk);
        }
        break;
    }
    case kRowUntouched:
        return;
    }
    if (f->invert)
        for (uint32_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(~out[i]);
}

}  // namespace

// A failed fill leaves out untouched. The source address is formed after LzwFill, which may have
// moved the window and reset taken. Each call takes up where the last one stopped, so rows come in
// order.
LzwStatus LzwDecodeRow(LzwDecodeState *s, const LzwRowFormat *f, uint8_t *out) {
    LzwStatus st = LzwFill(s, f->codedBytes);
    if (st != kLzwOk) return st;
    ConvertRow(f, s->window + s->taken, out);
    s->taken += f->codedBytes;
    return kLzwOk;
}

}  // namespace tiflzw

// ---- Strip decoder ---------------------------------------------------------------------------

namespace tifcodec {

// The strip is one code stream that begins with firstRow, so its rows are decoded in sequence with
// one state. sd->out advances past each finished row; after a decoding error it points at the row
// that failed.
KsRc LzwDecodeStrip(TifStripDecode *sd, int32_t predictor, uint32_t bigEndian) {
    using namespace tiflzw;
    if (sd == nullptr || sd->out == nullptr) return RIXERR_ILLEGAL_VALUE;
    if (sd->endRow <= sd->firstRow) return KS_OK;
    // Null data with a byteCount of 0 is accepted and decodes as if all coded bytes were 0, with a
    // warning at the end.
    if (sd->data == nullptr && sd->byteCount != 0) return RIXERR_ILLEGAL_VALUE;
    if (LzwIsOldStyle(sd->data, sd->byteCount)) {
        KS_FATAL("Old-style LZW data is not supported");
        return RIXERR_COMPRESSION_NOT_SUPPORTED;
    }
    LzwRowKind kind = kRowPlain;
    uint32_t pixelBytes = 0;
    const uint32_t bpp = sd->bitsPerPixel;
    if (bpp == 24) {
        if (sd->colorType == RIXCOLOR_RGB) {
            if (sd->bitsPerSample == 16) {
                kind = kRowRgb16;
                pixelBytes = 6;
            } else {
                kind = kRowRgb8;
                pixelBytes = LzwRgbPixelBytes(sd->samplesPerPixel);
            }
        } else if (sd->colorType == RIXCOLOR_CMYK) {
            kind = kRowCmyk;
            pixelBytes = sd->samplesPerPixel > 4 ? sd->samplesPerPixel : 4;
        } else {
            KS_FATAL("LZW pages of color type '%u' are not supported", sd->colorType);
            return RIXERR_COLOR_NOT_SUPPORTED;
        }
    } else if (bpp != 1 && bpp != 4 && bpp != 8) {
        KS_FATAL("LZW pages of '%u' bits per pixel are not supported", bpp);
        return RIXERR_FORMAT_NOT_SUPPORTED;
    }
    LzwRowFormat format;
    if (!LzwRowSetup(&format, kind, sd->width, bpp, pixelBytes, bpp != 1 && predictor ? 1u : 0u,
                     sd->invert, bigEndian)) {
        KS_FATAL("Row of '%u' pixels too large", sd->width);
        return RIXERR_ILLEGAL_VALUE;
    }
    LzwDecodeState state;
    if (!LzwDecodeInit(&state, sd->data, sd->byteCount)) {
        KS_FATAL("Error allocating LZW decoder");
        return RIXERR_OUT_OF_MEMORY;
    }
    KsRc rc = KS_OK;
    for (uint32_t row = sd->firstRow; row < sd->endRow; row++) {
        LzwStatus st = LzwDecodeRow(&state, &format, sd->out);
        if (st == kLzwNoMemory) {
            KS_FATAL("Error allocating LZW decoder window");
            rc = RIXERR_OUT_OF_MEMORY;
            break;
        }
        if (st == kLzwCorrupt) {
            KS_FATAL("Corrupt LZW data: code %d beyond the table (next free %d) in row %u", state.badCode,
                     state.badNext, row);
            rc = RIXERR_DATA_CORRUPT;
            break;
        }
        sd->out += sd->outStride;
        if (ProgressStep(sd->progress, sd->progressProc) != 0) {
            rc = RIXERR_CANCELED;
            break;
        }
    }
    // Short data is no error here: the missing bytes were filled with 0 and the caller gets KS_OK.
    if (rc == KS_OK && state.padded)
        TrcWarn(nullptr, KS_SRC, __LINE__, "LZW codes of the strip (%u bytes) end before its last row; the rest is 0",
                sd->byteCount);
    LzwDecodeFree(&state);
    return rc;
}

}  // namespace tifcodec

extern "C" KsRc TifLzwDecodeStrips(TifStripDecode *sd, int32_t predictor) {
    return tifcodec::LzwDecodeStrip(sd, predictor, 1);
}

// ---- Encoder ---------------------------------------------------------------------------------

namespace {

using tiflzw::kClearCode;
using tiflzw::kEoiCode;
using tiflzw::kFirstCode;

// Makes 8192 slots for at most 3836 strings, codes 258 to 4093. The table stays less than half
// full, so probing reaches an empty slot and cannot circle forever.
constexpr uint32_t kHashBits = 13;
constexpr uint32_t kHashSize = 1u << kHashBits;

// Slot of the string (prefix code, appended byte).
inline uint32_t HashSlot(uint32_t key) { return (key * 2654435761u) >> (32 - kHashBits); }

// Carries the stream across rows. prefix is the code of the longest string matched so far and not
// yet written, so strings can span rows; first stays set until there is such a code.
struct LzwEncoder {
    // Key and code fill the 32 bits exactly, 8 + 12 + 12. A stored code is at least 258, so a used
    // slot cannot be 0.
    uint32_t *hash;      // (key << 12) | code, 0 = empty; key = (byte << 12) | prefix code
    uint8_t *out;        // output block (memory-function table)
    uint64_t outCapacity;
    uint64_t outLength;
    uint64_t bitBuffer;  // pending bits at the low end
    uint32_t bitCount;
    uint32_t codeBits;
    uint32_t maxCode;
    uint32_t nextCode;
    uint32_t prefix;
    uint32_t first;
};

// Room for `more` further bytes in the output block (grown by at least 32 KiB at a time).
bool Reserve(LzwEncoder *e, uint64_t more) {
    // Near the 32-bit limit the size falls back to UINT32_MAX as long as need itself fits. On
    // failure the old block stays in e->out for the caller to free.
    uint64_t need = e->outLength + more;
    if (need <= e->outCapacity) return true;
    uint64_t size = e->outCapacity + e->outCapacity / 2;
    if (size < e->outCapacity + 32768) size = e->outCapacity + 32768;
    if (size < need) size = need;
    if (!ks::FitsU32(size)) {
        if (!ks::FitsU32(need)) return false;
        size = UINT32_MAX;
    }
    auto *p = static_cast<uint8_t *>(KsMemRealloc(e->out, static_cast<uint32_t>(size)));
    if (p == nullptr) return false;
    e->out = p;
    e->outCapacity = size;
    return true;
}

struct Bits {
    uint64_t buffer;
    uint32_t count;
    uint8_t *op;
};

// Fewer than 32 bits are pending on entry, so up to 12 more fit. Output goes in groups of 32,
// first bit on top: 25 pending plus 9 makes 34, of which 32 are stored and 2 stay. Bits already
// written drift upward in the buffer and are cut off by the cast.
inline void PutBits(Bits &b, uint32_t code, uint32_t width) {
    b.buffer = (b.buffer << width) | code;
    b.count += width;
    if (b.count >= 32) {
        b.count -= 32;
        const uint32_t v = __builtin_bswap32(static_cast<uint32_t>(b.buffer >> b.count));
        std::memcpy(b.op, &v, 4);
        b.op += 4;
    }
}

// Adds count bytes to the stream. The caller reserved room for them.
void EncodeBytes(LzwEncoder *e, const uint8_t *src, uint32_t count) {
    uint32_t i = 0;
    if (count == 0) return;
    if (e->first) {
        e->first = 0;
        e->prefix = src[0];
        i = 1;
    }
    uint32_t *const hash = e->hash;
    Bits b{e->bitBuffer, e->bitCount, e->out + e->outLength};
    uint32_t prefix = e->prefix;
    uint32_t codeBits = e->codeBits;
    uint32_t maxCode = e->maxCode;
    uint32_t nextCode = e->nextCode;
    for (; i < count; i++) {
        const uint32_t c = src[i];
        const uint32_t key = (c << 12) | prefix;
        uint32_t h = HashSlot(key);
        uint32_t slot;
        for (;;) {
            slot = hash[h];
            if (slot == 0 || (slot >> 12) == key) break;
            h = (h + 1) & (kHashSize - 1);
        }
        if (slot != 0) {
            // The longer string is known, so nothing is written yet. For bytes 97, 97, 97 the
            // second byte writes code 97 and defines 258, and the third turns the prefix into 258.
            prefix = slot & 0xFFFu;
            continue;
        }
        PutBits(b, prefix, codeBits);
        // Tested before nextCode goes up, because the decoder lags one entry behind. Both go from
        // 9 to 10 bits after the 254th code following a Clear, each with its nextCode at 511.
        if (nextCode == maxCode) {
            if (codeBits < 12) codeBits++;
            maxCode = codeBits == 12 ? 4095 : (1u << codeBits) - 1;
        }
        hash[h] = (key << 12) | nextCode;
        nextCode++;
        if (nextCode == 4094) {
            // The table is dropped before 4094 is assigned. Clear still goes out at the old width,
            // and byte c is not lost: it becomes the first prefix for the new table.
            std::memset(hash, 0, kHashSize * sizeof(uint32_t));
            nextCode = kFirstCode;
            PutBits(b, kClearCode, codeBits);
            codeBits = 9;
            maxCode = 511;
        }
        prefix = c;
    }
    e->bitBuffer = b.buffer;
    e->bitCount = b.count;
    e->outLength = static_cast<uint64_t>(b.op - e->out);
    e->prefix = prefix;
    e->codeBits = codeBits;
    e->maxCode = maxCode;
    e->nextCode = nextCode;
}

// Writes one code outside the byte loop (the width rule applies as in the loop).
void PutCode(LzwEncoder *e, uint32_t code) {
    // No string is defined here, so nextCode stays. The width still has to change after the last
    // prefix, as the decoder counts that code and expects End of Information in the new width.
    Bits b{e->bitBuffer, e->bitCount, e->out + e->outLength};
    PutBits(b, code, e->codeBits);
    if (e->nextCode == e->maxCode) {
        if (e->codeBits < 12) e->codeBits++;
        e->maxCode = e->codeBits == 12 ? 4095 : (1u << e->codeBits) - 1;
    }
    e->bitBuffer = b.buffer;
    e->bitCount = b.count;
    e->outLength = static_cast<uint64_t>(b.op - e->out);
}

// Last code, End of Information and the last byte completed with zero bits.
void Finish(LzwEncoder *e) {
    // Without a single input byte there is no prefix, and the stream is Clear and End of
    // Information alone.
    if (!e->first) PutCode(e, e->prefix);
    PutCode(e, kEoiCode);
    uint8_t *op = e->out + e->outLength;
    // At most 31 bits are pending: up to three whole bytes, then the rest moved to the top of a
    // last byte, so that 3 bits are shifted by 5.
    while (e->bitCount >= 8) {
        e->bitCount -= 8;
        *op++ = static_cast<uint8_t>(e->bitBuffer >> e->bitCount);
    }
    if (e->bitCount > 0) *op++ = static_cast<uint8_t>(e->bitBuffer << (8 - e->bitCount));
    e->bitCount = 0;
    e->outLength = static_cast<uint64_t>(op - e->out);
}

// Room for the codes of `bytes` input bytes: at most one code and a share of a Clear each.
inline uint64_t CodeRoom(uint64_t bytes) { return bytes + bytes / 2 + bytes / 1024 + 32; }

}  // namespace

// On KS_OK the caller owns the block in *out; after a failure past the first check *out is null
// and *outLength 0. Source rows are read and not changed. 24-bit pixels come in as blue, green,
// red and are coded as red, green, blue.
extern "C" KsRc TifLzwEncode(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                             uint32_t height, uint32_t bpp, int32_t step, int32_t predictor,
                             RixProgress *progress, RixProgressProc progressProc) {
    if (out == nullptr || outLength == nullptr) return RIXERR_ILLEGAL_VALUE;
    *out = nullptr;
    *outLength = 0;
    const bool known = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24;
    uint64_t rowBytes = 0;
    if (known && (!ks::RowBytes8(width, bpp, rowBytes) || !ks::FitsI32(rowBytes))) {
        KS_FATAL("Row of '%u' pixels too large", width);
        return RIXERR_ILLEGAL_VALUE;
    }
    if (height > 0 && rowBytes > 0 && pixels == nullptr) return RIXERR_ILLEGAL_VALUE;
    const uint32_t n = static_cast<uint32_t>(rowBytes);

    LzwEncoder e{};
    e.hash = static_cast<uint32_t *>(KsMemAlloc(kHashSize * sizeof(uint32_t)));
    uint8_t *work = nullptr;
    if (n > 0 && (bpp == 24 || predictor)) work = static_cast<uint8_t *>(KsMemAlloc(n));
    if (e.hash == nullptr || (n > 0 && (bpp == 24 || predictor) && work == nullptr) || !Reserve(&e, 64)) {
        KsMemFree(e.hash);
        KsMemFree(work);
        KsMemFree(e.out);
        KS_FATAL("Error allocating LZW encoder");
        return RIXERR_OUT_OF_MEMORY;
    }
    std::memset(e.hash, 0, kHashSize * sizeof(uint32_t));
    e.codeBits = 9;
    e.maxCode = 511;
    e.nextCode = tiflzw::kFirstCode;
    e.first = 1;
    // The leading Clear makes the first byte 0x80, by which LzwIsOldStyle tells this form from the
    // older one.
    PutCode(&e, tiflzw::kClearCode);

    KsRc rc = KS_OK;
    for (uint32_t row = 0; row < height; row++) {
        const uint8_t *src = tifcodec::SourceRow(pixels, row, step);
        if (n > 0) {
            const uint8_t *bytes = src;
            if (bpp == 24) {
                if (!predictor) {
                    for (uint32_t i = 0; i + 2 < n; i += 3) {
                        work[i] = src[i + 2];
                        work[i + 1] = src[i + 1];
                        work[i + 2] = src[i];
                    }
                } else {
                    // Each row starts from 0, so its first pixel is stored in full, as ConvertRow
                    // expects.
                    uint8_t r = 0, g = 0, b = 0;
                    for (uint32_t i = 0; i + 2 < n; i += 3) {
                        work[i] = static_cast<uint8_t>(src[i + 2] - r);
                        work[i + 1] = static_cast<uint8_t>(src[i + 1] - g);
                        work[i + 2] = static_cast<uint8_t>(src[i] - b);
                        r = src[i + 2];
                        g = src[i + 1];
                        b = src[i];
                    }
                }
                bytes = work;
            } else if (predictor) {
                work[0] = src[0];
                for (uint32_t i = 1; i < n; i++) work[i] = static_cast<uint8_t>(src[i] - src[i - 1]);
                bytes = work;
            }
            // EncodeBytes has no bounds test of its own. A row of 300 bytes reserves 300 + 150 + 0
            // + 32 = 482: 12 bits per byte at worst, plus Clears and pending bits.
            if (!Reserve(&e, CodeRoom(n))) {
                KS_FATAL("Error allocating '%llu' bytes for LZW data",
                         static_cast<unsigned long long>(e.outLength + CodeRoom(n)));
                rc = RIXERR_OUT_OF_MEMORY;
                break;
            }
            EncodeBytes(&e, bytes, n);
        }
        if (tifcodec::ProgressStep(progress, progressProc) != 0) {
            rc = RIXERR_CANCELED;
            break;
        }
    }
    if (rc == KS_OK) {
        if (!Reserve(&e, 16)) {
            KS_FATAL("Error allocating LZW data");
            rc = RIXERR_OUT_OF_MEMORY;
        } else {
            Finish(&e);
        }
    }
    // A break in the loop leads here too, so the work buffers are freed on success and failure
    // alike, the output block just on failure.
    KsMemFree(e.hash);
    KsMemFree(work);
    if (rc != KS_OK) {
        KsMemFree(e.out);
        return rc;
    }
    *out = e.out;
    *outLength = static_cast<uint32_t>(e.outLength);
    return KS_OK;
}
