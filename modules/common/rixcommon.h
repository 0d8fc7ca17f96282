// Helpers of the module frame for the format modules' own code.
#ifndef RIXCOMMON_H
#define RIXCOMMON_H

#include <cstdint>
#include <cstring>

#include "kssize.hpp"
#include "rixframe.h"

namespace rix {

// Row stride of the common pixel layout, ((width * bpp + 31) / 32) * 4, computed in 64 bits.
// RIXERR_ILLEGAL_VALUE when it does not fit 32 bits.
inline KsRc Stride32(uint32_t width, uint32_t bitsPerPixel, uint32_t &stride) {
    uint64_t s;
    if (!ks::RowBytes32(width, bitsPerPixel, s) || !ks::FitsU32(s)) return RIXERR_ILLEGAL_VALUE;
    stride = static_cast<uint32_t>(s);
    return KS_OK;
}

// Bytes of a whole page in the common pixel layout (stride * height), computed in 64 bits.
// RIXERR_ILLEGAL_VALUE when the stride or the size does not fit 32 bits.
inline KsRc PageBytes32(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint32_t &stride,
                        uint32_t &size) {
    KsRc rc = Stride32(width, bitsPerPixel, stride);
    if (rc != KS_OK) return rc;
    if (!ks::MulU32(stride, height, size)) return RIXERR_ILLEGAL_VALUE;
    return KS_OK;
}

// Whether the handle carries the given module signature (compared as a string).
inline bool HasSignature(const RixHandle *handle, const char *signature) {
    if (!handle) return false;
    for (unsigned i = 0; i < sizeof handle->signature; ++i) {
        if (handle->signature[i] != signature[i]) return false;
        if (signature[i] == '\0') return true;
    }
    return false;
}

// The identity every module gives a fresh (zeroed) handle: signature, extension and description,
// format id and open mode, page 1, and the handle as the progress procedure's argument.
inline void InitIdentity(RixHandle &h, const char *signature, const char *extension, const char *description,
                         uint32_t formatId, uint32_t mode) {
    std::strncpy(h.signature, signature, sizeof h.signature);
    std::strncpy(h.extension, extension, sizeof h.extension);
    std::strncpy(h.description, description, sizeof h.description - 1);
    h.formatId = formatId;
    h.mode = mode;
    h.currentPage = 1;
    h.progress.handle = &h;
}

// Writes a u32 answer of QueryAttr (the caller has checked the answer's length).
inline void PutU32(void *answer, uint32_t value) { std::memcpy(answer, &value, sizeof value); }

// The u32 of a numeric SetAttr value: only the bytes its length gives are read (at most 4, in the
// host's byte order); bytes the length leaves out, and a NULL pointer, count as 0.
inline uint32_t ValueU32(const void *value, uint32_t length) {
    uint32_t v = 0;
    if (value) std::memcpy(&v, value, length < sizeof v ? length : sizeof v);
    return v;
}

// SetAttr of RIXATTR_PROGRESS_PROC: the value holds a whole procedure pointer, so its length must
// be at least RIXATTR_PROC_SIZE; a NULL value pointer removes the procedure.
inline KsRc SetProgressProc(RixHandle *handle, uint32_t length, const void *value) {
    if (!value) {
        handle->progress.proc = nullptr;
        return KS_OK;
    }
    if (length < RIXATTR_PROC_SIZE) return RIXERR_ILLEGAL_VALUE;
    static_assert(sizeof(RixProgressProc) == RIXATTR_PROC_SIZE);
    std::memcpy(&handle->progress.proc, value, sizeof(RixProgressProc));
    return KS_OK;
}

}  // namespace rix

#endif
