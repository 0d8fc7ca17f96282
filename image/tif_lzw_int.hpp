// The one TIFF LZW decoder of the project: the code reader, the string table and the row
// delivery shared by the TIFF strip decoder and the image library's LZW decoder.
//
// Code stream: TIFF 6.0 LZW, codes packed most significant bit first, 9 to 12 bits wide, 256
// Clear, 257 End of Information, the width growing one code early (after entry 2^n - 2 is made).
//
// Every decoded byte goes into a window that holds the bytes decoded since the last Clear. A
// table entry is the place and length of its string in that window (a new entry is always the
// previous string followed by the first byte of the current one, which lie there side by side),
// so a code is decoded by copying its whole string in one go. Rows are taken from the window;
// at a Clear the bytes not yet taken move to its start.
#ifndef TIF_LZW_INT_HPP
#define TIF_LZW_INT_HPP

#include <cstdint>

#include "ksrc.h"

namespace tiflzw {

constexpr int kClearCode = 256;
constexpr int kEoiCode = 257;
constexpr int kFirstCode = 258;
constexpr int kTableSize = 4096;

// How the decoder stopped early.
enum LzwStatus : int {
    kLzwOk = 0,         // the bytes asked for are there
    kLzwCorrupt = 1,    // a code beyond the next free entry (detail in badCode/badNext)
    kLzwNoMemory = 2,   // the window could not grow
};

// One table entry: where its string lies in the window and how long it is.
struct LzwEntry {
    uint32_t pos;
    uint32_t len;
};

// Window bytes 0 to 255 hold the bytes 0 to 255, so literal codes are entries like the others;
// decoded bytes follow from kWindowBase on.
constexpr uint32_t kWindowBase = 256;

struct LzwDecodeState {
    // Code reader.
    const uint8_t *data;     // next byte to load into bitBuffer
    const uint8_t *dataEnd;  // end of the strip
    uint64_t bitBuffer;      // pending bits, the next one at bit 63
    uint32_t bitCount;       // whole bytes' bits loaded into bitBuffer and not yet used
    uint32_t ended;          // End of Information seen, or the data ran out
    uint32_t endedByData;    // ended because the strip ended without End of Information
    uint32_t padded;         // rows were completed with 0 bytes after the end of the codes
    // Table. After a Clear nextCode is 257: the first literal then makes the unused entry 257
    // and brings it to 258, so a literal needs no test of its own.
    int32_t codeBits;        // 9 to 12
    int32_t maxCode;         // 511, 1023, 2047 or 4095
    int32_t nextCode;        // next free entry
    LzwEntry *entries;       // kTableSize + 1 entries (the last one takes writes once full)
    uint32_t oldPos;         // window position and length of the string just decoded
    uint32_t oldLen;
    // Window.
    uint8_t *window;
    uint32_t windowSize;     // allocated bytes (with slack for whole-word copies)
    uint32_t windowFill;     // end of the decoded bytes
    uint32_t taken;          // end of the bytes already delivered to rows
    // Failure detail.
    int32_t badCode;
    int32_t badNext;
};

// Old-style (LSB-first) LZW as libtiff recognises it: first byte 0, low bit of the second set.
bool LzwIsOldStyle(const uint8_t *data, uint32_t length);

// Prepares the state over data (length bytes; nothing beyond is ever read). Allocates the
// table and the window through the memory-function table: false when that fails.
bool LzwDecodeInit(LzwDecodeState *state, const uint8_t *data, uint32_t length);
void LzwDecodeFree(LzwDecodeState *state);

// Makes at least count bytes available at state->window + state->taken (bytes after the end
// of the code stream read as 0). The caller moves `taken` on by what it used.
LzwStatus LzwFill(LzwDecodeState *state, uint32_t count);

// The pixel rules of a row, shared by the strip decoder and the image decoder.
enum LzwRowKind : int {
    kRowPlain,    // 1, 4, 8 bpp as decoded
    kRowPred8,    // 8 bpp (and any whole-byte row) with horizontal differencing
    kRowPred4,    // 4 bpp with differencing of nibbles
    kRowRgb8,     // 24 bpp RGB of 8-bit samples, extra samples dropped
    kRowRgb16,    // 24 bpp RGB of 16-bit samples, the high byte kept
    kRowCmyk,     // 24 bpp CMYK of 8-bit samples
    kRowUntouched // 24 bpp of another colour model: the codes are read, the row left as it is
};

struct LzwRowFormat {
    LzwRowKind kind;
    uint32_t rowBytes;    // output bytes of the row: (width x bpp + 7) / 8
    uint32_t codedBytes;  // decoded bytes one row takes
    uint32_t width;
    uint32_t pixelBytes;  // decoded bytes per pixel (RGB, CMYK)
    uint32_t predictor;   // differencing to undo
    uint32_t invert;      // complement the output bytes
    uint32_t bigEndian;   // 16-bit samples stored high byte first
};

// Answers false when the row sizes do not fit 32 bits.
bool LzwRowSetup(LzwRowFormat *format, LzwRowKind kind, uint32_t width, uint32_t bitsPerPixel,
                 uint32_t pixelBytes, uint32_t predictor, uint32_t invert, uint32_t bigEndian);

// Decoded bytes per 8-bit RGB pixel for a samples-per-pixel value: 3, plus one byte dropped
// when it is not 3, a second when above 4, a third when above 5.
inline uint32_t LzwRgbPixelBytes(uint32_t samplesPerPixel) {
    uint32_t n = 3;
    if (samplesPerPixel != 3) n++;
    if (samplesPerPixel > 4) n++;
    if (samplesPerPixel > 5) n++;
    return n;
}

// Decodes one row into out.
LzwStatus LzwDecodeRow(LzwDecodeState *state, const LzwRowFormat *format, uint8_t *out);

}  // namespace tiflzw

#endif
