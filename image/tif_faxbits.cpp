// Fax bit writer, change lists, painting, scaled output rows and bit reversal, shared by the
// one- and two-dimensional fax codecs.
#include <algorithm>
#include <cstdlib>

#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "tif_fax.hpp"

// Supplies the parts between pixels, change lists and code bits. When encoding, FaxRowToChanges
// makes a list of a row, the line coders send its runs through PutRun into a BitWriter, and
// FinishBlock hands the block over. When decoding, OutputRows::Put takes a finished list and
// paints it with FaxWriteRow at the original size or with FaxRunsToRow when scaling. Lists have to
// be in ascending order, with black runs going from odd entries to the even ones after them.
static const char KS_SRC[] = "rixfaxsb";

namespace fax {

// ---- Bit writer -----------------------------------------------------------------------------

bool BitWriter::Reserve(uint64_t bytes) {
    // Keeps 16 bytes free beyond the request and grows by at least 32 KiB: on an empty writer
    // Reserve(16) needs 32 bytes and gets 32768. On failure the old block stays in the writer for
    // Free.
    uint64_t need;
    if (!ks::AddU64(used, bytes, need) || !ks::AddU64(need, 16, need)) return false;
    if (need <= capacity) return true;
    uint64_t grow = std::max<uint64_t>(32768, bytes + 16);
    uint64_t cap;
    if (!ks::AddU64(capacity, grow, cap) || cap < need) cap = need;
    if (!ks::FitsI32(cap)) return false;
    auto *p = static_cast<uint8_t *>(KsMemQueryTable()->realloc(block, static_cast<uint32_t>(cap)));
    if (!p) return false;
    block = p;
    capacity = cap;
    return true;
}

void BitWriter::Free() {
    if (block) KsMemQueryTable()->free(block);
    block = nullptr;
    capacity = used = 0;
}

// An index of 64 or more means a make-up code, whose value is taken off before the rest is looked
// up; the last code is a terminating one even for length 0. A run of 200 goes out as 192 and 8.
// Table codes sit at the top of 16 bits, hence the shift.
void PutRun(BitWriter &bw, uint32_t run, int colour) {
    const Code *codes = colour ? kBlackCodes : kWhiteCodes;
    uint32_t i = RunIndex(run);
    while (i >= 64) {
        bw.Put(codes[i].code >> (16 - codes[i].length), codes[i].length);
        run -= static_cast<uint32_t>(codes[i].value);
        i = RunIndex(run);
    }
    bw.Put(codes[i].code >> (16 - codes[i].length), codes[i].length);
}

void FaxPutRuns(BitWriter &bw, const uint32_t *changes, uint32_t start, uint32_t count, int colour) {
    uint32_t prev = start;
    for (uint32_t i = 0; i < count; ++i) {
        PutRun(bw, changes[i] - prev, colour);
        prev = changes[i];
        colour ^= 1;
    }
}

// Settles who owns the block: after an error it is freed and the outputs stay unset, otherwise it
// passes to the caller and the writer forgets it.
KsRc FinishBlock(BitWriter &bw, KsRc rc, uint8_t **out, uint32_t *outLength) {
    if (rc != KS_OK) {
        bw.Free();
        return rc;
    }
    *out = bw.block;
    *outLength = static_cast<uint32_t>(bw.used);
    bw.block = nullptr;
    return KS_OK;
}

// result is tested before proc is called, so a nonzero answer from proc takes effect at the call
// for the next row.
KsRc EncodeProgress(RixProgress *progress, RixProgressProc proc) {
    if (!progress) return KS_OK;
    progress->rowsDone++;
    if (progress->result != 0) return RIXERR_CANCELED;
    if (proc) progress->result = proc(progress);
    return KS_OK;
}

// ---- Rows and change lists ----------------------------------------------------------------------

namespace {

inline uint64_t LoadBe64(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);
}
inline void StoreBe64(uint8_t *p, uint64_t w) {
    w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
}

}  // namespace

void FaxRowToChanges(uint32_t *list, const uint8_t *row, uint32_t width, int white) {
    // Works on 64-bit words in which black pixels are 1 bits.
    const uint64_t flip = white ? ~uint64_t{0} : 0;
    const uint32_t bytes = (width + 7) / 8;
    uint32_t n = 0;
    uint64_t colour = 0; // all ones while inside a black run
    for (uint32_t base = 0; base < width; base += 64) {
        uint32_t at = base / 8;
        uint64_t w;
        if (at + 8 <= bytes) {
            w = LoadBe64(row + at);
        } else {
            // A full load would read past the row, so the last bytes go through a zeroed buffer.
            uint8_t tail[8] = {};
            std::memcpy(tail, row + at, bytes - at);
            w = LoadBe64(tail);
        }
        w ^= flip;
        // Set bits of diff mark pixels of the other colour, and the first of them is the next
        // change. Bits 00111000 give 2 and then, with diff inverted behind it, 5; at width 8 the
        // list is 2, 5, 8. colour carries over, so a run may span words.
        uint64_t diff = w ^ colour;
        while (diff) {
            int p = __builtin_clzll(diff);
            uint32_t pos = base + static_cast<uint32_t>(p);
            // Padding behind the row can look black once flipped and must not enter the list.
            if (pos >= width) break;
            list[++n] = pos;
            colour = ~colour;
            // Bits after p that differ from the new colour.
            diff = p == 63 ? 0 : (~diff & (~uint64_t{0} >> (p + 1)));
        }
    }
    // The closing width is added even to an empty row. Alternating pixels that begin with black
    // give the longest list, width + 1 changes.
    list[++n] = width;
    list[0] = n;
}

// Sets the whole row, background included, so its old content does not matter. Words are collected
// in acc and stored once the runs move past them.
void FaxWriteRow(const uint32_t *list, uint8_t *row, uint32_t width, int invert) {
    const uint64_t flip = invert ? ~uint64_t{0} : 0;
    const uint32_t bytes = (width + 7) / 8;
    const uint32_t count = list[0];
    uint8_t *p = row;
    uint64_t acc = 0;
    uint32_t start = 0; // first pixel of the word in acc
    for (uint32_t i = 1; i < count; i += 2) {
        uint32_t a = std::min(list[i], width);
        uint32_t b = std::min(list[i + 1], width);
        if (b <= a) continue;
        while (a >= start + 64) {
            StoreBe64(p, acc ^ flip);
            p += 8;
            acc = 0;
            start += 64;
        }
        while (b > start + 64) {
            acc |= ~uint64_t{0} >> (a - start);
            StoreBe64(p, acc ^ flip);
            p += 8;
            acc = 0;
            start += 64;
            a = start;
        }
        uint32_t e = b - start; // 1..64
        // Bits a to b - 1 of the word, counted from the top: a = 5, b = 8 sets 00000111 in its
        // first byte. A shift by 64 is undefined, hence the case for e.
        acc |= (~uint64_t{0} >> (a - start)) & ~(e == 64 ? 0 : (~uint64_t{0} >> e));
    }
    // The rest of the row: whole words, then the bytes of the last one.
    uint8_t *end = row + bytes;
    while (end - p >= 8) {
        StoreBe64(p, acc ^ flip);
        p += 8;
        acc = 0;
    }
    uint64_t w = acc ^ flip;
    for (int sh = 56; p < end; sh -= 8) *p++ = static_cast<uint8_t>(w >> sh);
}

// Draws just the black runs, so the row must already hold the background, and repeated calls merge
// several lines into it. With invert, black clears bits instead of setting them.
void FaxRunsToRow(const uint32_t *list, const uint32_t *xmap, uint8_t *row, int invert,
                  uint32_t width, uint32_t outWidth) {
    const uint32_t count = list[0];
    if (count == 0) return;
    uint32_t lastMapped = xmap ? xmap[std::min(list[count], width)] : 0;
    for (uint32_t i = 1; i < count; i += 2) {
        uint32_t a = std::min(list[i], width);
        uint32_t b = std::max(a, std::min(list[i + 1], width));
        if (xmap) {
            uint32_t ma = xmap[a];
            // At width 1000 to 100, a run from 12 to 15 maps to 1 and 1; the next step widens it
            // to one pixel, so thin strokes survive.
            uint32_t len = xmap[b] - ma;
            // A run that maps to nothing still marks one pixel.
            if (len == 0 && ma < lastMapped) len = 1;
            a = ma;
            b = ma + len;
        }
        b = std::min(b, outWidth);
        if (b <= a) continue;
        uint32_t ia = a >> 3, ib = b >> 3;
        uint8_t first = static_cast<uint8_t>(0xFF >> (a & 7));
        uint8_t last = static_cast<uint8_t>(~(0xFF >> (b & 7)));
        if (ia == ib) {
            uint8_t m = first & last;
            if (invert) row[ia] &= static_cast<uint8_t>(~m); else row[ia] |= m;
            continue;
        }
        if (invert) row[ia] &= static_cast<uint8_t>(~first); else row[ia] |= first;
        if (ib > ia + 1) std::memset(row + ia + 1, invert ? 0x00 : 0xFF, ib - ia - 1);
        // With b on a byte border nothing is left to draw in byte ib, which may already lie behind
        // the row.
        if (b & 7) {
            if (invert) row[ib] &= static_cast<uint8_t>(~last); else row[ib] |= last;
        }
    }
}

KsRc FaxMakeXMap(uint32_t **map, uint32_t entries, uint32_t width, uint32_t outWidth) {
    *map = nullptr;
    uint32_t bytes;
    if (width == 0 || !ks::MulU32(entries, sizeof(uint32_t), bytes)) return RIXERR_OUT_OF_MEMORY;
    auto *m = static_cast<uint32_t *>(KsMemQueryTable()->alloc(bytes));
    if (!m) return RIXERR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < entries; ++i)
        m[i] = static_cast<uint32_t>(uint64_t{i} * outWidth / width);
    *map = m;
    return KS_OK;
}

// ---- Output rows ----------------------------------------------------------------------------

OutputRows::~OutputRows() {
    if (xmap_) KsMemQueryTable()->free(xmap_);
}

KsRc OutputRows::Init(uint32_t) {
    direct_ = sd_->outWidth == sd_->width && sd_->outHeight == sd_->height;
    if (sd_->outWidth != sd_->width) {
        KsRc rc = FaxMakeXMap(&xmap_, sd_->width + 2, sd_->width, sd_->outWidth);
        if (rc != KS_OK) return rc;
    }
    return KS_OK;
}

void OutputRows::Put(uint32_t s, const uint32_t *list) {
    TifStripDecode *sd = sd_;
    uint32_t target = static_cast<uint32_t>(uint64_t{s} * sd->outHeight / sd->height);
    if (target > sd->outRow) {
        // outStride may be negative for rows stored bottom-up; the copy needs its size without the
        // sign.
        const size_t stride = static_cast<size_t>(std::llabs(sd->outStride));
        uint32_t row = sd->outRow;
        for (;;) {
            sd->out += sd->outStride;
            ++row;
            if (sd->progress) {
                sd->progress->rowsDone++;
                if (sd->progressProc) sd->progress->result = sd->progressProc(sd->progress);
            }
            if (row >= target) break;
            std::memcpy(sd->out, sd->out - sd->outStride, stride);
        }
        sd->outRow = target;
    }
    if (direct_)
        FaxWriteRow(list, sd->out, sd->width, sd->invert != 0);
    else
        FaxRunsToRow(list, xmap_, sd->out, sd->invert != 0, sd->width, sd->outWidth);
}

// ---- FillOrder 2 ----------------------------------------------------------------------------

namespace {

constexpr std::array<uint8_t, 256> MakeReverse() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= 0x80 >> b;
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kReverse = MakeReverse();

}  // namespace

ReversedCopy::~ReversedCopy() {
    if (data_) KsMemQueryTable()->free(data_);
}

KsRc ReversedCopy::Make(const uint8_t *data, uint32_t length) {
    // One byte is requested even for empty data, so that null can only mean a failed allocation.
    data_ = static_cast<uint8_t *>(KsMemQueryTable()->alloc(length ? length : 1));
    if (!data_) return RIXERR_OUT_OF_MEMORY;
    std::memcpy(data_, data, length);
    FaxReverseBits(data_, length);
    return KS_OK;
}

}  // namespace fax

extern "C" void FaxReverseBits(uint8_t *bytes, uint32_t count) {
    if (!bytes) return;
    for (uint32_t i = 0; i < count; ++i) bytes[i] = fax::kReverse[bytes[i]];
}
