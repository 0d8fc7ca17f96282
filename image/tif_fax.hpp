// Shared machinery of the CCITT fax codecs (modified Huffman, Group 3, Group 4 and MMR) and of
// the image library's fax decoders: code tables and their lookups, the bit reader and writer,
// change lists, conversion between bitmap rows and changes, and the scaled output rows.
//
// A change list is an array of u32: element 0 counts the positions that follow, each a
// position where the line changes colour, white first; the last one is the line width.
#ifndef TIF_FAX_HPP
#define TIF_FAX_HPP

#include <array>
#include <cstdint>
#include <cstring>

#include "tifcodec.h"

namespace fax {

// ---- Code tables --------------------------------------------------------------------------

// One code word: bits left-aligned in 16 bits, the value it stands for and its length.
struct Code {
    uint16_t code;
    int16_t value;
    uint16_t length;
};

// Values of the mode codes and of the special lookup answers.
enum : int16_t {
    kEol = -1,        // EOL, or a bit pattern that is no code
    kVl3 = -2,
    kVl2 = -3,
    kVl1 = -4,
    kV0 = -5,
    kVr1 = -6,
    kVr2 = -7,
    kVr3 = -8,
    kPass = -9,
    kHoriz = -10,
    kExt1D = -11,     // one-dimensional uncompressed-mode extension
    kExt2D = -12,     // two-dimensional uncompressed-mode extension
    kOverrun = -13,   // a horizontal run beyond the line
    kZeros = -14,     // 13 zero bits (fill)
    kBadLine = -15,   // changes that go backwards or do not fit the line
    kEndOfData = -16, // the data ended inside the line
};

// Run tables: 106 entries (terminating 0..63, make-up 64..1728, extended make-up 1792..2560,
// EOL, EOL followed by a 1 bit), then an entry of length 0.  Modes: 13 entries, then length 0.
extern const Code kWhiteCodes[107];
extern const Code kBlackCodes[107];
extern const Code kModeCodes[14];

// Lookup entry of the next 13 bits.
struct Entry {
    int16_t value;
    uint16_t length;
};

// 8192-entry lookups indexed by the next 13 bits, built at compile time.
using Lookup = std::array<Entry, 8192>;
extern const Lookup kModeLookup;
extern const Lookup kWhiteLookup;
extern const Lookup kBlackLookup;

// Short first-level lookups: an entry of length 0 sends the reader to the 13-bit lookup.
constexpr int kModeBits = 7;
constexpr int kRunBits = 9;
extern const std::array<Entry, (1 << kModeBits)> kModeFast;
extern const std::array<Entry, (1 << kRunBits)> kWhiteFast;
extern const std::array<Entry, (1 << kRunBits)> kBlackFast;

// Table index of a run length: r up to 64 at r, longer runs at their make-up code.
inline uint32_t RunIndex(uint32_t r) {
    if (r <= 64) return r;
    uint32_t i = r / 64 + 63;
    return i > 103 ? 103 : i;
}

// ---- Bit reader ----------------------------------------------------------------------------

// Reads a strip most significant bit first through a 64-bit window.  Past the end of the data
// the window fills with zero bits (which look up as kZeros or as a run's end) and `count` goes
// negative: that is how a decoder tells that the data ended.
struct BitReader {
    uint64_t bits;   // next bit at bit 63
    int64_t count;   // bits in the window that came from the data; below 0: read past the end
    const uint8_t *next;
    const uint8_t *end;

    void Init(const uint8_t *data, uint32_t length) {
        bits = 0;
        count = 0;
        next = data;
        end = data + length;
        Refill();
    }
    // Tops the window up to at least 56 bits while data remains.
    inline void Refill() {
        if (count >= 0 && end - next >= 8) {
            uint64_t w;
            std::memcpy(&w, next, 8);
            w = __builtin_bswap64(w);
            bits |= w >> count;
            next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count >= 0 && count <= 56 && next < end) {
            bits |= static_cast<uint64_t>(*next++) << (56 - count);
            count += 8;
        }
    }
    inline uint32_t Peek(int n) const { return static_cast<uint32_t>(bits >> (64 - n)); }
    inline void Consume(int n) {
        bits <<= n;
        count -= n;
    }
    // Skips to the next byte boundary of the data.
    void AlignByte() {
        // Bits of the window still to come from the current partial byte: count mod 8.
        if (count > 0) Consume(static_cast<int>(count & 7));
    }
    bool Overrun() const { return count < 0; }
    // Bits left in the data (window and bytes not yet loaded).
    int64_t BitsLeft() const { return count + 8 * (end - next); }
};

// Looks up the next code through a fast table, else the 13-bit table; consumes it.
inline int32_t ReadCode(BitReader &br, const Entry *fast, int fastBits, const Entry *full) {
    if (br.count < 16) br.Refill();
    Entry e = fast[br.Peek(fastBits)];
    if (e.length == 0) e = full[br.Peek(13)];
    br.Consume(e.length);
    return e.value;
}
inline int32_t ReadMode(BitReader &br) {
    return ReadCode(br, kModeFast.data(), kModeBits, kModeLookup.data());
}

// One run of a colour (0 white, 1 black): make-up codes add up until a terminating code.
// Answers the run length, or a negative value when a code that is no run code came.
inline int64_t ReadRun(BitReader &br, int colour) {
    const Entry *fast = colour ? kBlackFast.data() : kWhiteFast.data();
    const Entry *full = colour ? kBlackLookup.data() : kWhiteLookup.data();
    int64_t run = 0;
    for (;;) {
        int32_t v = ReadCode(br, fast, kRunBits, full);
        if (v < 0) return v;
        run += v;
        if (v < 64) return run;
        if (br.Overrun()) return kEndOfData;
    }
}

// ---- Bit writer ----------------------------------------------------------------------------

// Writes codes most significant bit first; a byte is stored once its 8 bits are complete.
// The caller makes room before each line (Reserve).
struct BitWriter {
    uint8_t *block = nullptr; // from the memory-function table
    uint64_t capacity = 0;
    uint64_t used = 0;        // complete bytes stored
    uint64_t acc = 0;         // pending bits, right-aligned
    int n = 0;                // pending bit count (0..63)

    inline void Put(uint32_t value, int len) {
        if (n + len > 64) Flush();
        acc = (acc << len) | (value & ((1u << len) - 1));
        n += len;
        if (n >= 32) Flush();
    }
    // Stores the complete bytes of the pending bits.
    inline void Flush() {
        while (n >= 8) {
            n -= 8;
            block[used++] = static_cast<uint8_t>(acc >> n);
        }
    }
    // Pads the pending partial byte with zero bits.
    void AlignByte() {
        if (n & 7) Put(0, 8 - (n & 7));
        Flush();
    }
    // Makes room for `bytes` more bytes (grown in steps of at least 32768).
    bool Reserve(uint64_t bytes);
    void Free();
};

// Writes the codes of one run of a colour.
void PutRun(BitWriter &bw, uint32_t run, int colour);
// Writes the runs between count changes from position start on, starting with colour.
void FaxPutRuns(BitWriter &bw, const uint32_t *changes, uint32_t start, uint32_t count, int colour);

// ---- Change lists and rows -----------------------------------------------------------------

// Entries a change list of a line width needs: count, every position, sentinels, slack.
inline uint64_t ListEntries(uint32_t width) { return uint64_t{width} + 16; }
// Most changes a decoded line may store.
inline uint32_t MaxChanges(uint32_t width) { return width + 2; }

// Fills list with the changes of a row (white 1: 1 bits are white).
void FaxRowToChanges(uint32_t *list, const uint8_t *row, uint32_t width, int white);

// Paints the black runs of list into row with an x map (or NULL), ORing them over what is
// there (clearing bits with invert).  Changes are limited to width, mapped ones to outWidth.
void FaxRunsToRow(const uint32_t *list, const uint32_t *xmap, uint8_t *row, int invert,
                  uint32_t width, uint32_t outWidth);
// Writes the whole row of list (the first (width + 7) / 8 bytes) at once, black as 1 bits
// (0 bits with invert).  For an output row that nothing else is painted into.
void FaxWriteRow(const uint32_t *list, uint8_t *row, uint32_t width, int invert);

// Builds the x map of width + 2 entries (map[i] = i * outWidth / width); NULL when no
// scaling is needed.  Allocated through the memory-function table.
KsRc FaxMakeXMap(uint32_t **map, uint32_t entries, uint32_t width, uint32_t outWidth);

// The output rows of a strip decoder: places each decoded source row into the page's output,
// scaling rows and columns as the record says, with the per-row progress.
class OutputRows {
public:
    explicit OutputRows(TifStripDecode *sd) : sd_(sd) {}
    ~OutputRows();
    KsRc Init(uint32_t listWidth);
    // Cancel test before a source row.
    bool Canceled() const { return sd_->progress && sd_->progress->result != 0; }
    // Paints the changes of source row s.
    void Put(uint32_t s, const uint32_t *list);

private:
    TifStripDecode *sd_;
    uint32_t *xmap_ = nullptr;
    bool direct_ = false;
};

// Keeps `length` bytes of a FillOrder-2 strip in a reversed copy (or uses data as it is).
class ReversedCopy {
public:
    ~ReversedCopy();
    KsRc Make(const uint8_t *data, uint32_t length);
    const uint8_t *data() const { return data_; }

private:
    uint8_t *data_ = nullptr;
};

// Ends an encoder: on success hands the block out, else frees it.
KsRc FinishBlock(BitWriter &bw, KsRc rc, uint8_t **out, uint32_t *outLength);

// Progress after an encoded row: rows-done count + 1; a result already non-zero cancels, else
// the procedure's answer is stored.
KsRc EncodeProgress(RixProgress *progress, RixProgressProc proc);

// Bytes a coded line of a width can take at most.
inline uint64_t MaxLineBytes(uint32_t width) { return 8 * (uint64_t{width} + 8) + 64; }

// The two-dimensional line decoder: decodes one line against ref into cur (both with room for
// the sentinels) and answers the last mode read, or kEol, kOverrun, kBadLine, kEndOfData.
// variant 0 is the strip decoders' form; 1 the image library's, which tells no EOL apart: a
// line left short (other than by a V0 beyond its end) skips one code and answers kOverrun.
int32_t FaxDecode2DLine(BitReader &br, uint32_t *ref, uint32_t *cur, uint32_t lineWidth,
                        int variant);
// Group 4 (or with mmr the MMR form) decoding of the record's rows.  variant 1 is the image
// library's: every line that cannot be decoded, an EOL included, fails with 4.
KsRc DecodeG4Rows(TifStripDecode *sd, int32_t mmr, int variant);
// The two-dimensional line coder.
void FaxEncode2DLine(BitWriter &bw, uint32_t *ref, uint32_t *cur, uint32_t width);
// One one-dimensional line; answers the value of the last code read.
int32_t FaxDecodeRuns(BitReader &br, uint32_t *list, uint32_t width);
// Reads an EOL (12 bits) and its tag bit; false when they are not there.
bool ReadEolAndTag(BitReader &br);

}  // namespace fax

#endif
