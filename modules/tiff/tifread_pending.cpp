// Stand-in for the fax codecs' bit reversal while they are built on their own: a weak definition
// that the image library's replaces.
#include "tifcodec.h"

extern "C" __attribute__((weak)) void FaxReverseBits(uint8_t *bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
        b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
        b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
        bytes[i] = b;
    }
}
