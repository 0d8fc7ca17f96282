// What the module fuzz targets share: the input as a memory file, every attribute queried with
// its answer held to the given length, and a read bounded by the answered image size.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// Every id of the frame and of the modules, with some that no module knows.
constexpr uint32_t kAttributeIds[] = {0,  1,  2,  3,  4,  5,  6,  19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                      30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 49, 50, 51, 52,
                                      53, 54, 55, 56, 57, 89, 90, 91, 92, 93, 94, 95, 2000, 2001, 2002, 2999,
                                      3000, 3001, 3002, 3003, 3004, 3005, 7777};

// Queries every id with the lengths 0, 3, 4, 7 and the full size of the largest answer (a colour
// map of 256 entries); nothing may be written past the length given, apart from the 4 bytes that
// id 93 (the file handle) always takes.
inline void QueryEveryId(RixQueryAttrProc query, RixHandle *h) {
    constexpr uint32_t kFull = 1024;
    static unsigned char buffer[kFull + 16];
    for (uint32_t id : kAttributeIds) {
        for (uint32_t length : {0u, 3u, 4u, 7u, kFull}) {
            std::memset(buffer, 0xA5, sizeof buffer);
            query(h, id, length, buffer);
            uint32_t reach = length;
            if (id == RIXATTR_FILE_HANDLE && reach < 4) reach = 4;
            for (size_t i = reach; i < sizeof buffer; ++i)
                if (buffer[i] != 0xA5) abort();
        }
    }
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
