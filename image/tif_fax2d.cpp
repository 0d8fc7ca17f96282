// Two-dimensional fax coding of 1-bpp strips: Group 4 (TIFF Compression 4, ITU-T T.6) and its
// MMR form (first line one-dimensional between EOL codes), with the line coder and decoder
// that work against a reference line.
#include <algorithm>
#include <utility>

#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "tif_fax.hpp"
#include "tif_faxcodec.h"

// Turns bilevel rows into Group 4 or MMR code and back. Both directions hold a line as a change
// list: entry 0 is the count, the others are the pixel positions where the colour flips, beginning
// with white and normally closing with the width. DecodeG4Rows decodes each line against the list
// of the line above, paints it through OutputRows and swaps the two lists; EncodeG4 takes the list
// from the pixels and swaps in the same way. The first reference line is all white, so a strip has
// to be worked through in order from its first row.
static const char KS_SRC_SB[] = "rixfaxsb";
static const char KS_SRC[] = "rixfax";

namespace fax {

namespace {

// Positions that follow a reference line's last change, so that b1 and b2 always exist.
inline void SetSentinels(uint32_t *ref, uint32_t width) {
    // The list needs room for six more entries. The two at width serve as b1 and b2 once the real
    // changes run out; those at width + 1 stop the searches for a change beyond a0, as a0 is
    // compared at no more than width.
    uint32_t k = ref[0];
    ref[k + 1] = width;
    ref[k + 2] = width;
    ref[k + 3] = width + 1;
    ref[k + 4] = width + 1;
    ref[k + 5] = width + 1;
    ref[k + 6] = width + 1;
}

}  // namespace

// variant 0: the strip decoder's line decoder; 1: the image library's (no EOL answer, a line
// left short gives kOverrun after skipping one code).
int32_t FaxDecode2DLine(BitReader &br, uint32_t *ref, uint32_t *cur, uint32_t width, int variant) {
    SetSentinels(ref, width);
    BitReader r = br;
    const uint32_t cap = MaxChanges(width);
    // Horizontal runs may reach into the padding of the last byte: width 1001 gives a limit of
    // 1008, and stored positions are cut to 1001.
    const uint64_t limit = (uint64_t{width} + 7) & ~uint64_t{7};
    uint64_t d = 0; // a0
    uint32_t n = 0;
    // Index of b1 in ref. Odd entries turn white to black and even ones black to white, so b is
    // odd while colour is 0 and even while it is 1.
    uint32_t b = 1;
    int colour = 0;
    int32_t mode = 0;
    bool byMode = true;
    int32_t fail = 0;
    while (d < width) {
        mode = ReadMode(r);
        switch (mode) {
        case kV0:
        case kVr1:
        case kVr2:
        case kVr3:
        case kVl1:
        case kVl2:
        case kVl3: {
            // Relies on the mode constants being numbered so that kV0 - mode is the signed offset:
            // b1 = 40 with kVl2 gives 38. In signed 64 bits b1 = 0 with kVl1 becomes -1 and is
            // caught below instead of wrapping.
            int64_t a1 = int64_t{ref[b]} + (kV0 - mode);
            if (a1 < static_cast<int64_t>(d)) {
                fail = kBadLine; // a vertical code before a0
                break;
            }
            d = static_cast<uint64_t>(a1);
            if (d > width) break; // beyond the line: nothing stored, the line ends
            if (n == cap) {
                fail = kBadLine;
                break;
            }
            cur[++n] = static_cast<uint32_t>(d);
            // A code to the left can put a0 before a change that b had already passed, so the
            // search restarts one entry back. With ref changes 10, 28, 30, 40 and b at 30, VL3
            // sets a0 to 27 and b goes to 28; a search forward from 30 would find 40.
            b = b == 1 ? 2 : b - 1;
            while (ref[b] <= d) b += 2;
            colour ^= 1;
            break;
        }
        case kPass:
            // The run in progress goes on below b2, so nothing is stored and the colour stays;
            // adding 2 keeps the direction of b.
            d = ref[b + 1];
            b += 2;
            break;
        case kHoriz: {
            int64_t r1 = ReadRun(r, colour);
            if (r1 < 0) {
                fail = r.Overrun() ? kEndOfData : kEol;
                break;
            }
            d += static_cast<uint64_t>(r1);
            if (d > limit) {
                fail = kOverrun;
                break;
            }
            int64_t r2 = ReadRun(r, colour ^ 1);
            if (r2 < 0) {
                fail = r.Overrun() ? kEndOfData : kEol;
                break;
            }
            uint64_t a2 = d + static_cast<uint64_t>(r2);
            if (a2 > limit) {
                fail = kOverrun;
                break;
            }
            // The cap protects cur and also ends input that makes no headway, such as horizontal
            // codes with two empty runs.
            if (n + 2 > cap) {
                fail = kBadLine;
                break;
            }
            cur[++n] = static_cast<uint32_t>(std::min<uint64_t>(d, width));
            cur[++n] = static_cast<uint32_t>(std::min<uint64_t>(a2, width));
            d = a2;
            // The search needs the cut value: a d of 1008 for width 1001 would pass the sentinels
            // at 1002 and run off the list.
            const uint32_t dc = static_cast<uint32_t>(std::min<uint64_t>(d, width));
            while (ref[b] <= dc) b += 2;
            break;
        }
        default:
            // EOL, an extension, no code or 13 zero bits: the line ends where it is.
            byMode = false;
            d = width;
            break;
        }
        if (fail) break;
        if (r.count < 0) {
            fail = kEndOfData;
            break;
        }
    }
    if (fail) {
        cur[0] = n;
        br = r;
        return fail;
    }
    if (variant == 0 && !byMode) {
        cur[0] = n;
        br = r;
        return mode;
    }
    // A finished line has width as its last entry. A vertical code beyond the line or a pass to
    // its end leaves it out; variant 0 then drops the codes up to the next V0 before it appends
    // width.
    if (n == 0 || cur[n] < width) {
        if (mode != kV0 || (variant == 1 && !byMode)) {
            TrcError(nullptr, KS_SRC_SB, __LINE__,
                     "Expected FAX_V0 but got %d now try to parse until FAX_V0", mode);
            if (variant == 1) {
                ReadMode(r);
                cur[0] = n;
                br = r;
                return kOverrun;
            }
            for (;;) {
                if (r.Overrun()) {
                    cur[0] = n;
                    br = r;
                    return kEndOfData;
                }
                if (ReadMode(r) == kV0) break;
            }
        }
        if (n == cap) {
            cur[0] = n;
            br = r;
            return kBadLine;
        }
        cur[++n] = width;
    }
    cur[0] = n;
    br = r;
    return r.Overrun() ? kEndOfData : mode;
}

// Writes to both lists: ref gets its sentinels, cur one extra entry. It cannot report failure, so
// the caller reserves room in bw first. The steps of a0, b and colour have to stay equal to those
// of FaxDecode2DLine, or the two sides pick a different b1.
void FaxEncode2DLine(BitWriter &bw, uint32_t *ref, uint32_t *cur, uint32_t width) {
    SetSentinels(ref, width);
    const uint32_t m = cur[0];
    // Gives a horizontal code its a2 when a1 is already width; the second run then has length 0.
    cur[m + 1] = cur[m];
    uint32_t a0 = 0;
    uint32_t ia = 1;
    uint32_t b = 1;
    int colour = 0;
    while (a0 < width) {
        const uint32_t a1 = cur[ia];
        const uint32_t b1 = ref[b];
        const uint32_t b2 = ref[b + 1];
        if (b2 < a1) {
            bw.Put(1, 4); // pass 0001
            a0 = b2;
            b += 2;
            continue;
        }
        const int64_t delta = int64_t{a1} - b1;
        if (delta >= -3 && delta <= 3) {
            switch (delta) {
            case 0: bw.Put(1, 1); break;  // V0 1
            case 1: bw.Put(3, 3); break;  // VR1 011
            case 2: bw.Put(3, 6); break;  // VR2 000011
            case 3: bw.Put(3, 7); break;  // VR3 0000011
            case -1: bw.Put(2, 3); break; // VL1 010
            case -2: bw.Put(2, 6); break; // VL2 000010
            default: bw.Put(2, 7); break; // VL3 0000010
            }
            a0 = a1;
            b = b == 1 ? 2 : b - 1;
            while (ref[b] <= a0) b += 2;
            colour ^= 1;
            ++ia;
            continue;
        }
        // Two runs go out at once, so the colour is the same afterwards. In white, a0 = 0, a1 =
        // 30, a2 = 50 gives white 30 and black 20.
        const uint32_t a2 = cur[ia + 1];
        bw.Put(1, 3); // horizontal 001
        PutRun(bw, a1 - a0, colour);
        PutRun(bw, a2 - a1, colour ^ 1);
        a0 = a2;
        ia += 2;
        while (ref[b] <= a0) b += 2;
    }
}

namespace {

uint32_t *AllocList(uint32_t width) {
    uint32_t bytes;
    if (!ks::MulU32(ListEntries(width), sizeof(uint32_t), bytes)) return nullptr;
    return static_cast<uint32_t *>(KsMemQueryTable()->allocZero(bytes));
}

// Owns both lists of a strip. The row loops swap their own copies of the pointers, so the members
// still name both blocks when the destructor frees them.
struct Lists {
    uint32_t *ref = nullptr;
    uint32_t *cur = nullptr;
    ~Lists() {
        if (ref) KsMemQueryTable()->free(ref);
        if (cur) KsMemQueryTable()->free(cur);
    }
    bool Alloc(uint32_t width) {
        ref = AllocList(width);
        cur = AllocList(width);
        return ref && cur;
    }
};

KsRc CheckRecord(const TifStripDecode *sd) {
    if (!sd || !sd->data || !sd->out || sd->width == 0 || sd->height == 0 || sd->outWidth == 0 ||
        sd->outHeight == 0 || sd->endRow > sd->height || sd->firstRow > sd->endRow ||
        sd->outRow >= sd->outHeight) {
        KS_FATAL("Fax strip decoder called with an invalid record");
        return RIXERR_ILLEGAL_VALUE;
    }
    return KS_OK;
}

// The MMR form's first line: EOL with tag, one-dimensional line, EOL with tag.
bool DecodeMmrFirst(BitReader &br, uint32_t *cur, uint32_t width) {
    if (!ReadEolAndTag(br)) return false;
    int32_t v = FaxDecodeRuns(br, cur, width);
    if (v < 0 || br.Overrun()) return false;
    return ReadEolAndTag(br);
}

}  // namespace

// With variant 0 an EOL or an overrun ends the strip with KS_OK and leaves the remaining output
// rows as they are. With another variant an overrun gives KSERR_ILLEGAL_FORMAT, while an EOL still
// ends the strip with KS_OK.
KsRc DecodeG4Rows(TifStripDecode *sd, int32_t mmr, int variant) {
    KsRc rc = CheckRecord(sd);
    if (rc != KS_OK) return rc;
    // Lines may be coded at another width than the page's; 0 means the same width and is replaced
    // in the record itself.
    if (sd->codeWidth == 0) sd->codeWidth = sd->width;
    const uint32_t w = sd->codeWidth;
    Lists lists;
    if (!lists.Alloc(w)) {
        KS_FATAL("Error allocating fax change lists for width '%u'", w);
        return RIXERR_OUT_OF_MEMORY;
    }
    OutputRows rows(sd);
    if ((rc = rows.Init(w)) != KS_OK) {
        KS_FATAL("Error allocating fax x map for width '%u'", sd->width);
        return rc;
    }
    BitReader br;
    br.Init(sd->data, sd->byteCount);
    uint32_t *ref = lists.ref;
    uint32_t *cur = lists.cur;
    ref[0] = 1;
    ref[1] = w;
    for (uint32_t s = sd->firstRow; s < sd->endRow; ++s) {
        if (rows.Canceled()) return RIXERR_CANCELED;
        if (mmr && s == sd->firstRow) {
            if (!DecodeMmrFirst(br, cur, w)) {
                KS_FATAL("Error decoding 1st MMR line");
                return variant ? KSERR_ILLEGAL_FORMAT : RIXERR_DATA_CORRUPT;
            }
        } else {
            int32_t v = FaxDecode2DLine(br, ref, cur, w, variant);
            if (variant && v < 0 && (v == kOverrun || v == kBadLine || v == kEndOfData)) {
                TrcError(nullptr, KS_SRC, __LINE__, "Fax line %u cannot be decoded (%d)", s, v);
                return KSERR_ILLEGAL_FORMAT;
            }
            if (v == kEol) {
                TrcWarn(nullptr, KS_SRC, __LINE__, "Group 4 data ends before row %u", s);
                return KS_OK;
            }
            if (v == kOverrun) {
                TrcError(nullptr, KS_SRC, __LINE__, "Group 4 run beyond the line in row %u", s);
                return KS_OK;
            }
            if (v == kBadLine || v == kEndOfData) {
                TrcError(nullptr, KS_SRC, __LINE__, "Group 4 data corrupt in row %u (%s)", s,
                         v == kBadLine ? "changes out of order" : "data ends inside the line");
                return RIXERR_DATA_CORRUPT;
            }
        }
        rows.Put(s, cur);
        std::swap(ref, cur);
    }
    return KS_OK;
}

namespace {

KsRc DecodeG4(TifStripDecode *sd, int32_t mmr) { return DecodeG4Rows(sd, mmr, 0); }

// A negative step walks upward through memory. A height of 0 still yields a block, which holds
// just the end codes.
KsRc EncodeG4(uint8_t **out, const uint8_t *pixels, uint32_t *outLength, uint32_t width,
              uint32_t height, int32_t step, int32_t white, RixProgress *progress,
              RixProgressProc proc, int32_t mmr) {
    if (!out || !outLength || !pixels || width == 0) return RIXERR_ILLEGAL_VALUE;
    Lists lists;
    if (!lists.Alloc(width)) return RIXERR_OUT_OF_MEMORY;
    uint32_t *ref = lists.ref;
    uint32_t *cur = lists.cur;
    ref[0] = 1;
    ref[1] = width;
    BitWriter bw;
    KsRc rc = bw.Reserve(16) ? KS_OK : RIXERR_OUT_OF_MEMORY;
    const uint8_t *row = pixels;
    for (uint32_t y = 0; y < height && rc == KS_OK; ++y, row += step) {
        if (!bw.Reserve(MaxLineBytes(width))) {
            rc = RIXERR_OUT_OF_MEMORY;
            break;
        }
        FaxRowToChanges(cur, row, width, white);
        if (mmr && y == 0) {
            bw.Put(3, 13); // EOL plus a 1 bit
            FaxPutRuns(bw, cur + 1, 0, cur[0], 0);
            bw.Put(2, 13); // EOL plus a 0 bit
        } else {
            FaxEncode2DLine(bw, ref, cur, width);
        }
        rc = EncodeProgress(progress, proc);
        std::swap(ref, cur);
    }
    if (rc == KS_OK) {
        if (!bw.Reserve(32)) {
            rc = RIXERR_OUT_OF_MEMORY;
        } else {
            if (mmr)
                for (int i = 0; i < 6; ++i) bw.Put(3, 13);
            else
                for (int i = 0; i < 4; ++i) bw.Put(1, 12);
            // Seven more bits complete the byte that holds the end of the last code, whatever its
            // fill.
            bw.Put(0, 7);
            bw.Flush();
        }
    }
    return FinishBlock(bw, rc, out, outLength);
}

KsRc G4Decode(TifStripDecode *sd, const TifStripOptions *options) {
    if (!sd) return RIXERR_ILLEGAL_VALUE;
    const int32_t mmr = options ? options->mmr : 0;
    if (!options || !options->reverse || !sd->data) return DecodeG4(sd, mmr);
    ReversedCopy copy;
    if (copy.Make(sd->data, sd->byteCount) != KS_OK) return RIXERR_OUT_OF_MEMORY;
    const uint8_t *data = sd->data;
    sd->data = copy.data();
    KsRc rc = DecodeG4(sd, mmr);
    // copy is freed on return, so the record must point back to the caller's data, whatever rc
    // says.
    sd->data = data;
    return rc;
}

KsRc G4Encode(const TifStripEncode *e, uint8_t **out, uint32_t *outLength) {
    if (!e || e->bitsPerPixel != 1) return RIXERR_ILLEGAL_VALUE;
    return TifFaxEncodeG4(out, e->pixels, outLength, e->width, e->height, e->step, e->white,
                          e->progress, e->progressProc, 0);
}

}  // namespace
}  // namespace fax

const TifStripCodec TifFaxG4Codec = {4, RIXCOMP_FAXG4, "CCITT Group 4", fax::G4Decode,
                                     fax::G4Encode, 0};

extern "C" {

KsRc TifFaxDecodeG4(TifStripDecode *sd, int32_t mmr) { return fax::DecodeG4(sd, mmr); }

KsRc TifFaxEncodeG4(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                    uint32_t height, int32_t step, int32_t white, RixProgress *progress,
                    RixProgressProc progressProc, int32_t mmr) {
    return fax::EncodeG4(out, static_cast<const uint8_t *>(pixels), outLength, width, height,
                         step, white, progress, progressProc, mmr);
}

}  // extern "C"
