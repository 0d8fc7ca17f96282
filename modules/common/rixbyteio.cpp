// Unsigned 8-, 16- and 32-bit values over an XIO stream in either byte order. Values are put
// together byte by byte, so the host's own byte order never matters.
#include <cstdint>

#include "rixframe.h"
#include "xio.h"

// Each writer splits its value into a small array and hands it to WriteBytes, which answers 1 when
// the stream took the whole array and 0 otherwise. Each reader fills such an array through
// ReadBytes and joins it with shifts. The variants with a bigEndian argument pick one of the two
// orders, any nonzero value meaning high byte first. A short read gives 0, which a caller cannot
// tell from a stored zero by the result alone.
[[maybe_unused]] static const char KS_SRC[] = "rixbyteio";  // reports nothing

namespace {

int WriteBytes(XioHandle *xio, const uint8_t *bytes, int32_t count) {
    int32_t written = 0;
    XioWrite(xio, bytes, count, &written);  // only the count written decides
    return written == count ? 1 : 0;
}

// True when all `count` bytes were read.
bool ReadBytes(XioHandle *xio, uint8_t *bytes, int32_t count) {
    // Starting from 0 makes a call that stores no count look like a short read, since the readers
    // ask for 2 or 4 bytes.
    int32_t read = 0;
    XioRead(xio, bytes, count, &read);
    return read == count;
}

}  // namespace

extern "C" {

int XioWriteU32LE(XioHandle *xio, uint32_t v) {
    // 0x12345678 goes out as 78 56 34 12; each cast keeps the low eight bits.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return WriteBytes(xio, b, 4);
}

int XioWriteU32BE(XioHandle *xio, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return WriteBytes(xio, b, 4);
}

int XioWriteU32(XioHandle *xio, uint32_t v, int bigEndian) {
    return bigEndian ? XioWriteU32BE(xio, v) : XioWriteU32LE(xio, v);
}

int XioWriteU16LE(XioHandle *xio, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return WriteBytes(xio, b, 2);
}

int XioWriteU16BE(XioHandle *xio, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return WriteBytes(xio, b, 2);
}

int XioWriteU16(XioHandle *xio, uint16_t v, int bigEndian) {
    return bigEndian ? XioWriteU16BE(xio, v) : XioWriteU16LE(xio, v);
}

int XioWriteU8(XioHandle *xio, uint8_t v) { return WriteBytes(xio, &v, 1); }

uint32_t XioReadU32LE(XioHandle *xio) {
    uint8_t b[4];
    if (!ReadBytes(xio, b, 4)) return 0;
    // Widening before the shift matters: a byte of 0x80 or more, promoted to int and shifted by
    // 24, would reach the sign bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint32_t XioReadU32BE(XioHandle *xio) {
    uint8_t b[4];
    if (!ReadBytes(xio, b, 4)) return 0;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

uint32_t XioReadU32(XioHandle *xio, int bigEndian) {
    return bigEndian ? XioReadU32BE(xio) : XioReadU32LE(xio);
}

uint16_t XioReadU16LE(XioHandle *xio) {
    uint8_t b[2];
    if (!ReadBytes(xio, b, 2)) return 0;
    // No widening is needed here, as the largest result, 0xFFFF, fits an int; bytes 34 12 give
    // 0x1234.
    return uint16_t(b[0] | b[1] << 8);
}

uint16_t XioReadU16BE(XioHandle *xio) {
    uint8_t b[2];
    if (!ReadBytes(xio, b, 2)) return 0;
    return uint16_t(b[0] << 8 | b[1]);
}

uint16_t XioReadU16(XioHandle *xio, int bigEndian) {
    return bigEndian ? XioReadU16BE(xio) : XioReadU16LE(xio);
}

}  // extern "C"
