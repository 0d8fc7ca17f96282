// One-dimensional fax coding of 1-bpp strips: modified Huffman (TIFF Compression 2, byte-aligned
// lines without EOL) and Group 3 one-dimensional (Compression 3, EOL before every line).
#include <algorithm>

#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "tif_fax.hpp"
#include "tif_faxcodec.h"

// Decodes and encodes bilevel strips line by line, with change lists as the middle form between
// code words and bitmap rows. Decoding checks the record, turns the codes of each line into a
// change list and lets OutputRows paint it; encoding takes the list from the bitmap row and writes
// its runs into a growing block. Both coding forms share these loops and differ in line framing:
// one aligns each line to a byte, the other puts an EOL before it. The bit reader or writer
// carries its position from line to line, so rows must be handled in order. A separate function
// measures a line's width from its codes alone.
static const char KS_SRC[] = "rixfax";

namespace fax {

// Run lengths are summed into positions, and a position is stored at each terminating code (below
// 64). A white line of 1728 comes as make-up 1728 plus terminating 0: the list becomes {1, 1728}
// and the answer is 0. A negative answer tells why the line stopped early; the list still holds
// the changes found so far.
int32_t FaxDecodeRuns(BitReader &br, uint32_t *list, uint32_t width) {
    // The work is done on a copy of the reader, so each way out of the loop must be a break: the
    // position is stored back after it.
    BitReader r = br;
    const uint32_t cap = MaxChanges(width);
    // With 64 bits the sum cannot wrap before it is compared with width, even after a long chain
    // of make-up codes.
    uint64_t pos = 0;
    uint32_t n = 0;
    int colour = 0;
    int32_t v;
    for (;;) {
        const Entry *fast = colour ? kBlackFast.data() : kWhiteFast.data();
        const Entry *full = colour ? kBlackLookup.data() : kWhiteLookup.data();
        v = ReadCode(r, fast, kRunBits, full);
        if (v < 0) break;
        pos += static_cast<uint32_t>(v);
        if (v >= 64) {
            // Make-up codes store nothing in the list, so this test ends a chain of them once the
            // data has run out.
            if (r.Overrun()) {
                v = kEndOfData;
                break;
            }
            continue;
        }
        // Zero-length runs add entries without moving pos, so the number of changes must be
        // limited separately from the width; otherwise they could write past the list.
        if (n == cap) {
            v = kBadLine;
            break;
        }
        if (pos > width) {
            // A run past the end of the line: the line is kept up to its end.
            list[++n] = width;
            v = kOverrun;
            break;
        }
        list[++n] = static_cast<uint32_t>(pos);
        if (pos == width) break;
        colour ^= 1;
    }
    list[0] = n;
    br = r;
    return v;
}

bool ReadEolAndTag(BitReader &br) {
    if (br.count < 16) br.Refill();
    // Nothing is consumed when the EOL is missing, so the caller can go on reading at the same
    // bit. When it is there, 13 bits go: the EOL and its tag, whose value is not reported.
    if (br.Peek(12) != 1) return false;
    br.Consume(13);
    return !br.Overrun();
}

namespace {

// Allocates a change list for a line width.
uint32_t *AllocList(uint32_t width) {
    uint32_t bytes;
    // The byte size must fit 32 bits; a wider line answers null just like a failed allocation.
    // Width 1728 needs 1744 entries, or 6976 bytes.
    if (!ks::MulU32(ListEntries(width), sizeof(uint32_t), bytes)) return nullptr;
    return static_cast<uint32_t *>(KsMemQueryTable()->allocZero(bytes));
}

// Frees the list on each way out of a coder, through the same function table that allocated it.
struct ListHolder {
    uint32_t *p = nullptr;
    ~ListHolder() {
        if (p) KsMemQueryTable()->free(p);
    }
};

// Checks what a strip decoder needs from its record.
KsRc CheckRecord(const TifStripDecode *sd) {
    // An empty row range is allowed, but zero dimensions are not. The range must lie within the
    // page, and the first output row within the output.
    if (!sd || !sd->data || !sd->out || sd->width == 0 || sd->height == 0 || sd->outWidth == 0 ||
        sd->outHeight == 0 || sd->endRow > sd->height || sd->firstRow > sd->endRow ||
        sd->outRow >= sd->outHeight) {
        KS_FATAL("Fax strip decoder called with an invalid record");
        return RIXERR_ILLEGAL_VALUE;
    }
    return KS_OK;
}

// Skips the zero bits of fill up to and including the next 1 bit.
void SkipFill(BitReader &br) {
    for (;;) {
        if (br.count < 16) br.Refill();
        if (br.Overrun()) return;
        if (br.bits == 0) {
            br.Consume(static_cast<int>(std::min<int64_t>(br.count, 56) + 1));
            continue;
        }
        // The count of leading zeros is undefined for 0, so an all-zero window has to be dealt
        // with before this.
        int z = __builtin_clzll(br.bits);
        br.Consume(z + 1);
        return;
    }
}

enum class Kind { Mh, G3 };

KsRc Decode1D(TifStripDecode *sd, Kind kind) {
    KsRc rc = CheckRecord(sd);
    if (rc != KS_OK) return rc;
    ListHolder list;
    list.p = AllocList(sd->width);
    if (!list.p) {
        KS_FATAL("Error allocating fax change list for width '%u'", sd->width);
        return RIXERR_OUT_OF_MEMORY;
    }
    OutputRows rows(sd);
    if ((rc = rows.Init(sd->width)) != KS_OK) {
        KS_FATAL("Error allocating fax x map for width '%u'", sd->width);
        return rc;
    }
    BitReader br;
    br.Init(sd->data, sd->byteCount);
    // Set when the previous line was ended by an EOL that the run decoder already consumed.
    // Reading another one before the next row would then eat into that row's codes.
    bool eolSeen = false;
    for (uint32_t s = sd->firstRow; s < sd->endRow; ++s) {
        if (rows.Canceled()) return RIXERR_CANCELED;
        if (kind == Kind::G3 && !eolSeen) {
            // Only the kZeros answer matters: fill bits came before the EOL, and SkipFill goes on
            // to the 1 bit that ends it. Other answers have already consumed their code.
            int32_t m = ReadMode(br);
            if (m == kZeros) SkipFill(br);
        }
        int32_t v = FaxDecodeRuns(br, list.p, sd->width);
        if (kind == Kind::Mh) {
            // In this form a negative code is an error, because a line must reach its full width.
            // The bad row is not painted; rows before it stay in the page.
            if (v < 0 || br.Overrun()) {
                TrcError(nullptr, KS_SRC, __LINE__,
                         "Modified Huffman data corrupt in row %u (code %d)", s, v);
                return RIXERR_DATA_CORRUPT;
            }
            // The next line starts on a byte boundary, so the padding bits left in this byte are
            // dropped.
            br.AlignByte();
        } else {
            if (br.Overrun()) {
                // Group 3 data is never reported corrupt: the strip ends with its data.
                TrcError(nullptr, KS_SRC, __LINE__, "Group 3 data ends in row %u", s);
                return KS_OK;
            }
            // An early EOL or fill is accepted as the end of a short line. Other codes are only
            // logged, and in each case the changes found so far are painted.
            if (v < 0 && v != kEol && v != kZeros)
                TrcError(nullptr, KS_SRC, __LINE__, "Group 3 line %u is bad (code %d)", s, v);
            eolSeen = v == kEol;
        }
        rows.Put(s, list.p);
    }
    return KS_OK;
}

struct EncodeArgs {
    const uint8_t *pixels;
    uint32_t width;
    uint32_t lineWidth;
    uint32_t height;
    int32_t step;
    int32_t white;
    RixProgress *progress;
    RixProgressProc proc;
};

KsRc Encode1D(const EncodeArgs &a, Kind kind, uint8_t **out, uint32_t *outLength) {
    if (!out || !outLength || !a.pixels || a.width == 0) return RIXERR_ILLEGAL_VALUE;
    // A line width of 0, or one below the page width, means no padding; a larger one widens each
    // Group 3 line with white.
    const uint32_t lineWidth = std::max(a.width, a.lineWidth);
    ListHolder list;
    list.p = AllocList(lineWidth);
    if (!list.p) return RIXERR_OUT_OF_MEMORY;
    BitWriter bw;
    // From here on failures set rc and leave through FinishBlock, which frees the block; a plain
    // return would leak it.
    KsRc rc = bw.Reserve(16) ? KS_OK : RIXERR_OUT_OF_MEMORY;
    const uint8_t *row = a.pixels;
    // The step is signed, so a negative one walks a page upwards from the row that pixels points
    // at.
    for (uint32_t y = 0; y < a.height && rc == KS_OK; ++y, row += a.step) {
        // Put stores bytes without checking the capacity, so room for the longest possible line is
        // made first: 13952 bytes for width 1728.
        if (!bw.Reserve(MaxLineBytes(lineWidth))) {
            rc = RIXERR_OUT_OF_MEMORY;
            break;
        }
        uint32_t *l = list.p;
        FaxRowToChanges(l, row, a.width, a.white);
        if (kind == Kind::G3) {
            bw.Put(1, 12); // EOL
            if (lineWidth > a.width) {
                // Runs start white, so an odd count means the last one is white. Padding 1000 to
                // 1728 turns {1, 1000} into {1, 1728}, while {2, 300, 1000} ends black and becomes
                // {3, 300, 1000, 1728}.
                if (l[0] & 1)
                    l[l[0]] = lineWidth; // the line ends white: that run grows
                else
                    l[++l[0]] = lineWidth;
            }
        }
        FaxPutRuns(bw, l + 1, 0, l[0], 0);
        if (kind == Kind::Mh) bw.AlignByte();
        rc = EncodeProgress(a.progress, a.proc);
    }
    if (rc == KS_OK && kind == Kind::G3) {
        if (!bw.Reserve(16)) {
            rc = RIXERR_OUT_OF_MEMORY;
        } else {
            for (int i = 0; i < 4; ++i) bw.Put(1, 12);
            // Flush stores complete bytes only. Seven zero bits make sure the last EOL bit lands
            // in one: with 3 bits pending, 3 + 48 + 7 = 58 bits give 7 bytes, and the 2 bits left
            // over are padding.
            bw.Put(0, 7);
            bw.Flush();
        }
    }
    if (rc == KS_OK) bw.Flush();
    return FinishBlock(bw, rc, out, outLength);
}

// ---- Codec table entries ----------------------------------------------------------------------

// Decodes a strip that may still need its bit order reversed.
KsRc DecodeMaybeReversed(TifStripDecode *sd, const TifStripOptions *options, Kind kind) {
    if (!sd) return RIXERR_ILLEGAL_VALUE;
    // Null data also goes straight on, since CheckRecord rejects it with its own error.
    if (!options || !options->reverse || !sd->data) return Decode1D(sd, kind);
    ReversedCopy copy;
    if (copy.Make(sd->data, sd->byteCount) != KS_OK) return RIXERR_OUT_OF_MEMORY;
    const uint8_t *data = sd->data;
    // The record borrows the copy for the length of the decode and gets its own pointer back
    // before the copy is destroyed.
    sd->data = copy.data();
    KsRc rc = Decode1D(sd, kind);
    sd->data = data;
    return rc;
}

KsRc MhDecode(TifStripDecode *sd, const TifStripOptions *options) {
    return DecodeMaybeReversed(sd, options, Kind::Mh);
}

KsRc G3Decode(TifStripDecode *sd, const TifStripOptions *options) {
    // Bit 0 marks two-dimensional coding. Decode1D reads every line as plain runs, so such a strip
    // is refused before any row is painted.
    if (options && (options->group3Options & 1)) {
        KS_FATAL("Unsupported compression: two-dimensionally coded Group 3 data");
        return RIXERR_COMPRESSION_NOT_SUPPORTED;
    }
    return DecodeMaybeReversed(sd, options, Kind::G3);
}

KsRc MhEncode(const TifStripEncode *e, uint8_t **out, uint32_t *outLength) {
    if (!e || e->bitsPerPixel != 1) return RIXERR_ILLEGAL_VALUE;
    return TifFaxEncodeMh(out, e->pixels, outLength, e->width, e->height, e->step, e->white,
                          e->progress, e->progressProc);
}

KsRc G3Encode(const TifStripEncode *e, uint8_t **out, uint32_t *outLength) {
    if (!e || e->bitsPerPixel != 1) return RIXERR_ILLEGAL_VALUE;
    // The 0 is the line width: lines are coded at the page width without padding.
    return TifFaxEncodeG3(out, e->pixels, outLength, e->width, 0, e->height, e->step, e->white,
                          e->progress, e->progressProc);
}

}  // namespace
}  // namespace fax

const TifStripCodec TifFaxMhCodec = {2, RIXCOMP_CCITT, "CCITT modified Huffman", fax::MhDecode,
                                     fax::MhEncode, 0};
const TifStripCodec TifFaxG3Codec = {3, RIXCOMP_FAXG3, "CCITT Group 3", fax::G3Decode,
                                     fax::G3Encode, 0};

extern "C" {

// Takes no options, so the strip bytes must already be most significant bit first.
KsRc TifFaxDecodeMh(TifStripDecode *sd) { return fax::Decode1D(sd, fax::Kind::Mh); }

KsRc TifFaxDecodeG3(TifStripDecode *sd) { return fax::Decode1D(sd, fax::Kind::G3); }

KsRc TifFaxEncodeMh(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                    uint32_t height, int32_t step, int32_t white, RixProgress *progress,
                    RixProgressProc progressProc) {
    fax::EncodeArgs a{static_cast<const uint8_t *>(pixels), width, 0, height, step, white,
                      progress, progressProc};
    return fax::Encode1D(a, fax::Kind::Mh, out, outLength);
}

KsRc TifFaxEncodeG3(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                    uint32_t lineWidth, uint32_t height, int32_t step, int32_t white,
                    RixProgress *progress, RixProgressProc progressProc) {
    fax::EncodeArgs a{static_cast<const uint8_t *>(pixels), width, lineWidth, height, step,
                      white, progress, progressProc};
    return fax::Encode1D(a, fax::Kind::G3, out, outLength);
}

// Expects an EOL, then adds up white and black runs until the next EOL: white 1000 and black 728
// give 1728. If the data ends before that EOL the answer is RIXERR_FAX_LINE. The width is stored
// only on success.
KsRc FaxMeasureLineWidth(const uint8_t *data, uint32_t *width, uint32_t length) {
    using namespace fax;
    if (!data || !width) return RIXERR_FAX_LINE;
    BitReader br;
    br.Init(data, length);
    if (br.count < 16) br.Refill();
    // EOL, and its tag bit unless the 13-bit form already took it.
    uint32_t eolBits = br.Peek(13);
    int32_t v = ReadCode(br, kWhiteFast.data(), kRunBits, kWhiteLookup.data());
    if (v != kEol || br.Overrun()) return RIXERR_FAX_LINE;
    // The tables hold the EOL both alone (12 bits) and with a following 1 (13 bits). Peeked bits
    // of 3 mean the tag is already consumed; 2 means a 0 tag is still waiting and must be dropped,
    // or it would be read as part of the first run.
    if ((eolBits >> 1) == 1 && (eolBits & 1) == 0) br.Consume(1);
    uint64_t sum = 0;
    int colour = 0;
    for (;;) {
        const Entry *fast = colour ? kBlackFast.data() : kWhiteFast.data();
        const Entry *full = colour ? kBlackLookup.data() : kWhiteLookup.data();
        v = ReadCode(br, fast, kRunBits, full);
        if (br.Overrun()) return RIXERR_FAX_LINE;
        if (v == kEol) break;
        if (v < 0) return RIXERR_FAX_LINE; // no run code: not a line
        sum += static_cast<uint32_t>(v);
        if (!ks::FitsU32(sum)) return RIXERR_FAX_LINE;
        // A make-up code is followed by more of the same colour; only a terminating code switches
        // it.
        if (v < 64) colour ^= 1;
    }
    *width = static_cast<uint32_t>(sum);
    return KS_OK;
}

}  // extern "C"
