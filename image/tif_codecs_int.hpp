// Private helpers of the TIFF strip codecs: progress steps, the bit-reversal table, and the
// forms of the decoders that take every option of a page (the codec table calls these).
#ifndef TIF_CODECS_INT_HPP
#define TIF_CODECS_INT_HPP

#include <array>
#include <cstddef>
#include <cstdint>

#include "rixframe.h"
#include "tifcodec.h"

namespace tifcodec {

// Bit order of every byte reversed (FillOrder 2).
constexpr std::array<uint8_t, 256> MakeReverseTable() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; b++)
            if (i & (1u << b)) r |= 0x80u >> b;
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}
inline constexpr std::array<uint8_t, 256> kReverse = MakeReverseTable();

// After a row: rows done + 1 and, with a procedure, its answer stored as the result word.
// Answers the result word (non-zero: stop).
inline int32_t ProgressStep(RixProgress *progress, RixProgressProc proc) {
    if (progress == nullptr) return 0;
    progress->rowsDone++;
    if (proc != nullptr) progress->result = proc(progress);
    return progress->result;
}

// The result word before a row (non-zero: stop).
inline int32_t ProgressStopped(const RixProgress *progress) {
    return progress != nullptr ? progress->result : 0;
}

// Address of source row `row` of a page whose rows are `step` bytes apart.
inline const uint8_t *SourceRow(const void *pixels, uint32_t row, int32_t step) {
    return static_cast<const uint8_t *>(pixels) + static_cast<ptrdiff_t>(row) * step;
}

// Bytes 0 and 2 of every 3-byte pixel of n bytes swapped from src into dst (dst == src allowed).
void SwapRgb(uint8_t *dst, const uint8_t *src, uint32_t n);

// SwapRgb and a plain copy from a row in the caches into a page too large for them: the stores
// go past the caches, so the page's memory is written without being read first (dst != src).
void SwapRgbStream(uint8_t *dst, const uint8_t *src, uint32_t n);
void CopyStream(uint8_t *dst, const uint8_t *src, uint32_t n);


// Decoders with every option of a page: `reverse` set when the strip bytes are still in
// FillOrder 2; `bigEndian` set when 16-bit samples are stored high byte first.
KsRc LzwDecodeStrip(TifStripDecode *sd, int32_t predictor, uint32_t bigEndian);
KsRc PackBitsDecodeStrip(TifStripDecode *sd, int32_t reverse, uint32_t bigEndian);
KsRc CopyReadStrip(TifStripDecode *sd, int32_t reverse, uint32_t bigEndian);

}  // namespace tifcodec

#endif
