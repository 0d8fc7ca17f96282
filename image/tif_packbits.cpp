// PackBits strips (Compression 32773): each row packed by itself into runs and literals.
#include <emmintrin.h>

#include <cstring>

#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "tif_codecs_int.hpp"
#include "tifcodec.h"

static const char KS_SRC[] = "tifpackb";

namespace tifcodec {

namespace {

// Fills count bytes of dst from the codes at *pos; false when a code crosses the row's end or
// the strip ends first.
template <bool kReversed>
bool UnpackRow(const uint8_t *data, uint32_t length, uint32_t *pos, uint8_t *dst, uint32_t count) {
    uint32_t p = *pos;
    uint32_t filled = 0;
    if (!kReversed) {
        // Codes of up to 16 bytes while the row and the strip have 16 bytes of room: a run and
        // a literal are both one 16-byte store, picked without a branch (the kind of the next
        // code is as good as random in noisy pictures).
        while (count - filled >= 16 && length - p >= 18) {
            const uint32_t c = data[p];
            const bool run = c > 0x80;
            const uint32_t len = run ? 257 - c : c + 1;
            if (len > 16 || c == 0x80) {
                // Long codes with 128 bytes of room in the row and the strip: 16-byte moves
                // rounded up, the bytes behind the code written again by the codes that follow.
                if (count - filled < 128 || length - p < 130) break;
                if (c == 0x80) {
                    p++;
                    continue;
                }
                uint8_t *d = dst + filled;
                if (run) {
                    const __m128i v = _mm_set1_epi8(static_cast<char>(data[p + 1]));
                    for (uint32_t k = 0; k < len; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k), v);
                    p += 2;
                } else {
                    const uint8_t *s = data + p + 1;
                    for (uint32_t k = 0; k < len; k += 16)
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + k)));
                    p += len + 1;
                }
                filled += len;
                continue;
            }
            const __m128i literal = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + p + 1));
            const __m128i repeated = _mm_set1_epi8(static_cast<char>(data[p + 1]));
            const __m128i mask = _mm_set1_epi8(run ? static_cast<char>(-1) : 0);
            const __m128i v = _mm_or_si128(_mm_and_si128(mask, repeated), _mm_andnot_si128(mask, literal));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + filled), v);
            p += run ? 2 : len + 1;
            filled += len;
        }
    }
    while (filled < count) {
        if (p >= length) {
            *pos = p;
            return false;
        }
        const uint8_t raw = kReversed ? kReverse[data[p]] : data[p];
        p++;
        const int32_t c = static_cast<int8_t>(raw);
        if (c >= 0) {
            const uint32_t len = static_cast<uint32_t>(c) + 1;
            if (len > count - filled || len > length - p) {
                *pos = p;
                return false;
            }
            if (kReversed) {
                for (uint32_t i = 0; i < len; i++) dst[filled + i] = kReverse[data[p + i]];
            } else if (len <= 16 && count - filled >= 16 && length - p >= 16) {
                // Short literal with room: one 16-byte move; the bytes behind it are
                // written again by the codes that follow.
                std::memcpy(dst + filled, data + p, 16);
            } else {
                std::memcpy(dst + filled, data + p, len);
            }
            p += len;
            filled += len;
        } else if (c != -128) {
            const uint32_t len = static_cast<uint32_t>(1 - c);
            if (len > count - filled || p >= length) {
                *pos = p;
                return false;
            }
            const uint8_t b = kReversed ? kReverse[data[p]] : data[p];
            p++;
            if (len <= 16 && count - filled >= 16) {
                uint8_t run[16];
                std::memset(run, b, 16);
                std::memcpy(dst + filled, run, 16);
            } else {
                std::memset(dst + filled, b, len);
            }
            filled += len;
        }
    }
    *pos = p;
    return true;
}

}  // namespace

KsRc PackBitsDecodeStrip(TifStripDecode *sd, int32_t reverse, uint32_t bigEndian) {
    if (sd == nullptr || sd->out == nullptr) return RIXERR_ILLEGAL_VALUE;
    if (sd->endRow <= sd->firstRow) return KS_OK;
    if (sd->data == nullptr && sd->byteCount != 0) return RIXERR_ILLEGAL_VALUE;
    const uint32_t bpp = sd->bitsPerPixel;
    bool wide = false;  // 16-bit RGB samples: unpacked into a work row, high bytes kept
    if (bpp == 24) {
        if (sd->colorType == RIXCOLOR_YCBCR) {
            KS_FATAL("PackBits YCbCr pages are not supported");
            return RIXERR_COLOR_NOT_SUPPORTED;
        }
        if (sd->colorType != RIXCOLOR_RGB || sd->samplesPerPixel > 3) {
            KS_FATAL("Unsupported PackBits page of '%u' samples per pixel", sd->samplesPerPixel);
            return RIXERR_FORMAT_NOT_SUPPORTED;
        }
        wide = sd->bitsPerSample == 16;
    }
    uint64_t rowBytes, coded;
    if (!ks::RowBytes8(sd->width, bpp, rowBytes) || !ks::MulU64(rowBytes, wide ? 2 : 1, coded) ||
        !ks::FitsI32(coded)) {
        KS_FATAL("Row of '%u' pixels too large", sd->width);
        return RIXERR_ILLEGAL_VALUE;
    }
    const uint32_t n = static_cast<uint32_t>(rowBytes);
    const uint32_t m = static_cast<uint32_t>(coded);
    // Rows of a large page are unpacked into a work row in the caches and then streamed into
    // the page.
    const uint64_t page = static_cast<uint64_t>(sd->outHeight) *
                          static_cast<uint64_t>(sd->outStride < 0 ? -static_cast<int64_t>(sd->outStride) : sd->outStride);
    const bool stream = !wide && page >= TIF_STREAM_PAGE_BYTES;
    // A work row of up to 32 KB lives on the stack: one-row strips would otherwise allocate
    // and free it once a row.
    alignas(16) uint8_t local[32768];
    uint8_t *work = nullptr;
    if (stream && !wide && m <= sizeof local) {
        work = local;
    } else if ((wide || stream) && m > 0) {
        work = static_cast<uint8_t *>(KsMemAlloc(m));
        if (work == nullptr) {
            KS_FATAL("Error allocating '%u' bytes", m);
            return RIXERR_OUT_OF_MEMORY;
        }
    }
    KsRc rc = KS_OK;
    uint32_t pos = 0;
    for (uint32_t row = sd->firstRow; row < sd->endRow; row++) {
        if (ProgressStopped(sd->progress)) {
            rc = RIXERR_CANCELED;
            break;
        }
        uint8_t *out = sd->out;
        uint8_t *dst = wide || stream ? work : out;
        const bool ok = reverse ? UnpackRow<true>(sd->data, sd->byteCount, &pos, dst, m)
                                : UnpackRow<false>(sd->data, sd->byteCount, &pos, dst, m);
        if (!ok) {
            KS_FATAL("Corrupt PackBits data in row %u (strip byte %u of %u)", row, pos, sd->byteCount);
            rc = RIXERR_DATA_CORRUPT;
            break;
        }
        if (stream) {
            if (sd->invert)
                for (uint32_t i = 0; i < n; i++) work[i] = static_cast<uint8_t>(~work[i]);
            if (bpp == 24)
                SwapRgbStream(out, work, n);
            else
                CopyStream(out, work, n);
        } else if (wide) {
            const uint8_t *p = work + (bigEndian ? 0 : 1);
            for (uint32_t i = 0; i + 2 < n; i += 3, p += 6) {
                out[i] = p[4];
                out[i + 1] = p[2];
                out[i + 2] = p[0];
            }
        } else if (bpp == 24) {
            SwapRgb(out, out, n);
        }
        if (sd->invert && !stream)
            for (uint32_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(~out[i]);
        sd->out += sd->outStride;
        ProgressStep(sd->progress, sd->progressProc);
    }
    if (work != local) KsMemFree(work);
    return rc;
}

}  // namespace tifcodec

extern "C" KsRc TifPackBitsDecodeStrips(TifStripDecode *sd, int32_t reverse) {
    return tifcodec::PackBitsDecodeStrip(sd, reverse, 1);
}

// ---- Encoder ---------------------------------------------------------------------------------

namespace {

// A run of n (2 to 128) copies of b: its control byte 1 - n, then b.
inline void PutRun(uint8_t *&op, uint32_t n, uint8_t b) {
    op[0] = static_cast<uint8_t>(1 - static_cast<int32_t>(n));
    op[1] = b;
    op += 2;
}

// Packs one row of n bytes at op; answers the new end. The states and the merging of a run of
// two into a preceding literal are libtiff's, so the output is byte for byte the same. The
// open literal's count byte is kept in `count` and stored whenever it changes.
uint8_t *PackRow(const uint8_t *bp, uint32_t cc, uint8_t *op) {
    enum { BASE, LITERAL, RUN, LITERAL_RUN } state = BASE;
    uint8_t *lastLiteral = nullptr;  // count byte of the open literal
    uint32_t count = 0;              // its value: literal bytes - 1
    const uint8_t *const end = bp + cc;
    while (bp < end) {
        const uint8_t b = *bp++;
        uint32_t n = 1;
        while (bp < end && *bp == b) {
            bp++;
            n++;
        }
    again:
        switch (state) {
        case BASE:
        case RUN:
            if (n > 1) {
                state = RUN;
                if (n > 128) {
                    PutRun(op, 128, b);
                    n -= 128;
                    goto again;
                }
                PutRun(op, n, b);
            } else {
                lastLiteral = op;
                count = 0;
                op[0] = 0;
                op[1] = b;
                op += 2;
                state = LITERAL;
            }
            break;
        case LITERAL:
            if (n > 1) {
                state = LITERAL_RUN;
                if (n > 128) {
                    PutRun(op, 128, b);
                    n -= 128;
                    goto again;
                }
                PutRun(op, n, b);
            } else {
                *lastLiteral = static_cast<uint8_t>(++count);
                if (count == 127) state = BASE;
                *op++ = b;
            }
            break;
        case LITERAL_RUN:
            if (n == 1 && op[-2] == static_cast<uint8_t>(-1) && count < 126) {
                count += 2;
                *lastLiteral = static_cast<uint8_t>(count);
                state = count == 127 ? BASE : LITERAL;
                op[-2] = op[-1];
            } else {
                state = RUN;
            }
            goto again;
        }
    }
    return op;
}

}  // namespace

extern "C" KsRc TifPackBitsEncode(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                                  uint32_t height, uint32_t bpp, int32_t step, RixProgress *progress,
                                  RixProgressProc progressProc) {
    if (out == nullptr || outLength == nullptr) return RIXERR_ILLEGAL_VALUE;
    *out = nullptr;
    *outLength = 0;
    uint64_t rowBytes;
    if (!ks::RowBytes8(width, bpp, rowBytes) || !ks::FitsI32(rowBytes)) {
        KS_FATAL("Row of '%u' pixels too large", width);
        return RIXERR_ILLEGAL_VALUE;
    }
    const uint32_t n = static_cast<uint32_t>(rowBytes);
    if (n > 0 && height > 0 && pixels == nullptr) return RIXERR_ILLEGAL_VALUE;
    uint8_t *work = nullptr;
    if (bpp == 24 && n > 0) {
        work = static_cast<uint8_t *>(KsMemAlloc(n));
        if (work == nullptr) {
            KS_FATAL("Error allocating '%u' bytes", n);
            return RIXERR_OUT_OF_MEMORY;
        }
    }
    uint8_t *block = nullptr;
    uint64_t capacity = 0, length = 0;
    KsRc rc = KS_OK;
    for (uint32_t row = 0; row < height; row++) {
        if (tifcodec::ProgressStopped(progress)) {
            rc = RIXERR_CANCELED;
            break;
        }
        // A packed row takes at most n + n / 128 + 1 bytes; keep twice the row free.
        const uint64_t need = length + 2 * static_cast<uint64_t>(n) + 2;
        if (need > capacity) {
            uint64_t size = capacity + capacity / 2;
            if (size < capacity + 32768) size = capacity + 32768;
            if (size < need) size = need;
            if (!ks::FitsU32(size)) size = UINT32_MAX;
            uint8_t *p = size >= need ? static_cast<uint8_t *>(KsMemRealloc(block, static_cast<uint32_t>(size)))
                                      : nullptr;
            if (p == nullptr) {
                KS_FATAL("Error allocating '%llu' bytes for PackBits data", static_cast<unsigned long long>(need));
                rc = RIXERR_OUT_OF_MEMORY;
                break;
            }
            block = p;
            capacity = size;
        }
        const uint8_t *src = tifcodec::SourceRow(pixels, row, step);
        if (work != nullptr) {
            tifcodec::SwapRgb(work, src, n);
            src = work;
        }
        length = static_cast<uint64_t>(PackRow(src, n, block + length) - block);
        tifcodec::ProgressStep(progress, progressProc);
    }
    KsMemFree(work);
    if (rc != KS_OK) {
        KsMemFree(block);
        return rc;
    }
    *out = block;
    *outLength = static_cast<uint32_t>(length);
    return KS_OK;
}
