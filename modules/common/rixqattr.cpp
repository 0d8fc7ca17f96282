// The attribute query shared by every module: answers the attributes kept in the common part of
// the handle. A module's QueryAttr calls it first and answers an id itself only when this answers
// RIXERR_ATTR_NOT_SUPPORTED.
#include <cstring>

#include "kstrace.h"
#include "rixcommon.h"
#include "rixframe.h"

static const char KS_SRC[] = "rixqattr";

namespace {

struct CompressionName {
    uint32_t flag;
    const char *longName;
    const char *shortName;
};

constexpr CompressionName kCompressionNames[] = {
    {RIXCOMP_NONE, "- uncompressed -", "NONE"},
    {RIXCOMP_RLE, "Run Length Encoding", "RLE"},
    {RIXCOMP_LZW, "Lempel-Ziv & Welch", "LZW"},
    {RIXCOMP_PACKBITS, "Packbits", "PACKBITS"},
    {RIXCOMP_CCITT, "CCITT RLE Modified Huffman", "CCITT"},
    {RIXCOMP_FAXG3, "FAX Group 3", "FAXG3"},
    {RIXCOMP_FAXG4, "FAX Group 4", "FAXG4"},
    {RIXCOMP_MMR, "IBM MMR", "MMR"},
    {RIXCOMP_IPFIX, "Info Process Fix", "IPFIX"},
    {RIXCOMP_JPEG, "JPEG", "JPEG"},
    {RIXCOMP_PCD, "Kodak Photo-CD", "PCD"},
    {RIXCOMP_JPEG_NEW, "JPEG", "JPEG"},
};

bool IsTextId(uint32_t id) {
    switch (id) {
    case RIXATTR_EXTENSION:
    case RIXATTR_DESCRIPTION:
    case RIXATTR_TEXT_24:
    case RIXATTR_COMMENT:
    case RIXATTR_COMPRESSION_NAME:
    case RIXATTR_COMPRESSION_SHORT_NAME:
        return true;
    default:
        return false;
    }
}

// Copies at most `limit` characters of text (it may lack a NUL within that limit) into the
// answer buffer, zero-fills the rest and always ends the buffer with a NUL.
void PutText(void *answer, uint32_t length, const char *text, size_t limit) {
    char *out = static_cast<char *>(answer);
    size_t n = strnlen(text, limit);
    if (n > length) n = length;
    std::memcpy(out, text, n);
    std::memset(out + n, 0, length - n);
    out[length - 1] = '\0';
}

using rix::PutU32;

uint32_t ReportedColorType(uint32_t colorType) {
    return (colorType == RIXCOLOR_CMYK || colorType == RIXCOLOR_YCBCR) ? RIXCOLOR_RGB : colorType;
}

// Colour type and bits per pixel fit together. Palette pages of 2 bits are admitted: the PNG
// module reads such files and answers their palette.
bool TypeFits(uint32_t colorType, uint32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1:
        return colorType == RIXCOLOR_BILEVEL || colorType == RIXCOLOR_GRAY ||
               colorType == RIXCOLOR_PALETTE;
    case 2:
        return colorType == RIXCOLOR_PALETTE;
    case 4:
    case 8:
        return colorType == RIXCOLOR_GRAY || colorType == RIXCOLOR_PALETTE;
    case 24:
        return colorType == RIXCOLOR_RGB || colorType == RIXCOLOR_CMYK ||
               colorType == RIXCOLOR_YCBCR;
    default:
        return false;
    }
}

KsRc PutStride(RixHandle *h, uint32_t width, void *answer) {
    uint32_t stride;
    if (rix::Stride32(width, h->bitsPerPixel, stride) != KS_OK) {
        KS_FATAL("A row of %u pixels with %u bpp does not fit 32 bits", width, h->bitsPerPixel);
        return RIXERR_ILLEGAL_VALUE;
    }
    PutU32(answer, stride);
    return KS_OK;
}

KsRc PutColorMap(RixHandle *h, uint32_t length, void *answer, const uint8_t *palette) {
    if (h->colorType == RIXCOLOR_RGB || h->bitsPerPixel == 24) return RIXERR_COLOR_NOT_SUPPORTED;
    // The type check leaves only 1, 2, 4 and 8 bits here.
    const uint32_t n = 1u << h->bitsPerPixel;
    if (length < 4 * n) return RIXERR_ILLEGAL_VALUE;
    uint8_t *out = static_cast<uint8_t *>(answer);
    if (h->colorType == RIXCOLOR_BILEVEL || h->colorType == RIXCOLOR_GRAY) {
        const uint32_t step = 255 / (n - 1);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t v = static_cast<uint8_t>(i * step);
            out[4 * i] = v;
            out[4 * i + 1] = v;
            out[4 * i + 2] = v;  // the fourth byte stays as the caller had it
        }
        return KS_OK;
    }
    if (!palette) return RIXERR_COLOR_NOT_SUPPORTED;
    std::memcpy(out, palette, 4 * n);
    return KS_OK;
}

}  // namespace

extern "C" KsRc RixQueryAttrCommon(RixHandle *h, uint32_t id, uint32_t length, void *answer,
                                   const uint8_t *palette) {
    if (!h) return RIXERR_ILLEGAL_HANDLE;
    if (!answer) return RIXERR_ILLEGAL_VALUE;

    // 1. Length check and clearing.
    if (IsTextId(id)) {
        if (length == 0) return RIXERR_ILLEGAL_VALUE;
        static_cast<char *>(answer)[0] = '\0';
    } else if (id == RIXATTR_FILE_HANDLE) {
        // Four bytes are written whatever the length; a length of 0 means "a 4-byte buffer",
        // but a buffer declared shorter than that is refused instead of overrun.
        if (length != 0 && length < 4) return RIXERR_ILLEGAL_VALUE;
    } else if (id == RIXATTR_PROGRESS_PROC) {
        if (length < RIXATTR_PROC_SIZE) return RIXERR_ILLEGAL_VALUE;
        std::memset(answer, 0, RIXATTR_PROC_SIZE);
    } else if (id != RIXATTR_COLOR_MAP) {
        if (length < 4) return RIXERR_ILLEGAL_VALUE;
        PutU32(answer, 0);
    }

    // 2. Type check for the ids that depend on the page type.
    if (id == RIXATTR_DEFAULT_COMPRESSION || id == RIXATTR_SUPPORTED_COMPRESSIONS ||
        id == RIXATTR_COLOR_MAP) {
        if (h->colorType == 0) {
            KS_FATAL("Image type has to be specified to query RIXATTR_SUPPORTED_COMPRESSIONS / "
                     "RIXATTR_DEFAULT_COMPRESSION / RIXATTR_COLOR_MAP");
            return RIXERR_TYPE_NOT_SET;
        }
        if (h->bitsPerPixel == 0) {
            KS_FATAL("Bpp have to be specified to query RIXATTR_SUPPORTED_COMPRESSIONS / "
                     "RIXATTR_DEFAULT_COMPRESSION / RIXATTR_COLOR_MAP");
            return RIXERR_TYPE_NOT_SET;
        }
        if (!TypeFits(h->colorType, h->bitsPerPixel)) return RIXERR_TYPE_MISMATCH;
    }

    // 3. A page without size counts as one pixel wide and high from the first query on.
    if (h->width == 0) h->width = 1;
    if (h->height == 0) h->height = 1;

    // 4. The answer.
    switch (id) {
    case RIXATTR_FORMAT_ID:
        PutU32(answer, h->formatId);
        return KS_OK;
    case RIXATTR_EXTENSION:
        PutText(answer, length, h->extension, sizeof h->extension);
        return KS_OK;
    case RIXATTR_DESCRIPTION:
        PutText(answer, length, h->description, sizeof h->description);
        return KS_OK;
    case RIXATTR_BYTES_PER_LINE:
        return PutStride(h, h->scaledWidth ? h->scaledWidth : h->width, answer);
    case RIXATTR_PAGE_COUNT:
        PutU32(answer, h->pageCount);
        return KS_OK;
    case RIXATTR_COMPRESSION_NAME:
    case RIXATTR_COMPRESSION_SHORT_NAME: {
        const bool wantLong = id == RIXATTR_COMPRESSION_NAME;
        for (const CompressionName &c : kCompressionNames) {
            if (c.flag == h->compression) {
                const char *text = wantLong ? c.longName : c.shortName;
                PutText(answer, length, text, std::strlen(text));
                return KS_OK;
            }
        }
        const char *text = wantLong ? "- unknown -" : "";
        PutText(answer, length, text, std::strlen(text));
        return RIXERR_COMPRESSION_NOT_SUPPORTED;
    }
    case RIXATTR_ROWS_DONE:
        PutU32(answer, h->progress.rowsDone);
        return KS_OK;
    case RIXATTR_WIDTH:
        PutU32(answer, h->scaledWidth ? h->scaledWidth : h->width);
        return KS_OK;
    case RIXATTR_HEIGHT:
        PutU32(answer, h->scaledHeight ? h->scaledHeight : h->height);
        return KS_OK;
    case RIXATTR_SCALED_WIDTH:
        PutU32(answer, h->scaledWidth);
        return KS_OK;
    case RIXATTR_SCALED_HEIGHT:
        PutU32(answer, h->scaledHeight);
        return KS_OK;
    case RIXATTR_BITS_PER_PIXEL:
    case RIXATTR_NATIVE_BITS_PER_PIXEL:
        PutU32(answer, h->bitsPerPixel);
        return KS_OK;
    case RIXATTR_COMPRESSION:
        PutU32(answer, h->compression);
        return KS_OK;
    case RIXATTR_PAGE:
        PutU32(answer, h->currentPage);
        return KS_OK;
    case RIXATTR_X_RESOLUTION:
    case RIXATTR_NATIVE_X_RESOLUTION:
        PutU32(answer, h->xResolution);
        return KS_OK;
    case RIXATTR_Y_RESOLUTION:
    case RIXATTR_NATIVE_Y_RESOLUTION:
        PutU32(answer, h->yResolution);
        return KS_OK;
    case RIXATTR_COLOR_TYPE:
    case RIXATTR_NATIVE_COLOR_TYPE:
        PutU32(answer, ReportedColorType(h->colorType));
        return KS_OK;
    case RIXATTR_COLOR_MAP:
        return PutColorMap(h, length, answer, palette);
    case RIXATTR_NATIVE_BYTES_PER_LINE:
        return PutStride(h, h->width, answer);
    case RIXATTR_NATIVE_WIDTH:
        PutU32(answer, h->width);
        return KS_OK;
    case RIXATTR_NATIVE_HEIGHT:
        PutU32(answer, h->height);
        return KS_OK;
    case RIXATTR_PROGRESS_USER:
        PutU32(answer, h->progress.user);
        return KS_OK;
    case RIXATTR_PROGRESS_PROC: {
        RixProgressProc proc = h->progress.proc;
        static_assert(sizeof proc == RIXATTR_PROC_SIZE, "a procedure takes 8 bytes");
        std::memcpy(answer, &proc, sizeof proc);
        return KS_OK;
    }
    case RIXATTR_FILE_HANDLE:
        std::memcpy(answer, &h->fileHandle, sizeof h->fileHandle);
        return KS_OK;
    default:
        return RIXERR_ATTR_NOT_SUPPORTED;
    }
}
