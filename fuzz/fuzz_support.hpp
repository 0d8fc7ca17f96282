// What the module fuzz targets share: the input as a memory file and a read bounded by the
// answered image size.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "rixframe.h"

namespace rixfuzz {

// Pixel buffers above this are skipped: a huge declared size is not the module's allocation.
constexpr uint64_t kMaxImageBytes = 64ull << 20;

// A memory file named `name` holding the input, positioned at its start; -1 when none can be had.
inline int MemoryFile(const char *name, const uint8_t *data, size_t size) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Bytes of one row in the common layout (rows padded to 4 bytes).
inline uint64_t CommonRowBytes(uint32_t width, uint32_t bpp) {
    return ((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4;
}

// Reads the image into a buffer of `bytes` when that is of a bounded, non-zero size.
inline void ReadBounded(RixReadProc read, RixHandle *h, uint64_t bytes) {
    if (bytes == 0 || bytes > kMaxImageBytes) return;
    auto *pixels = static_cast<uint8_t *>(malloc(bytes));
    if (!pixels) return;
    read(h, pixels);
    free(pixels);
}

}  // namespace rixfuzz
