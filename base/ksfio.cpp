// File access: the portable interface over the operating-system file layer, the copy of a byte
// range and the typed reads and writes.
#include "ksfio.h"

#include <cstring>

namespace {

constexpr uint32_t kCopyPiece = 4096;

// Reads exactly size bytes; 40 when the file ends first, the value then left unchanged.
KsRc ReadExact(int32_t handle, void *value, int32_t size) {
    // The callers ask for at most 4 bytes. Reading into this array first keeps a partial read out
    // of the caller's value.
    unsigned char bytes[4];
    int32_t got = 0;
    KsRc rc = KsFioRead(handle, bytes, size, &got);
    if (rc != KS_OK) return rc;
    // One read call must deliver the full size; a smaller count is treated as the end of the data.
    if (got != size) return KSERR_NO_MORE_DATA;
    std::memcpy(value, bytes, static_cast<size_t>(size));
    return KS_OK;
}

KsRc WriteBytes(int32_t handle, const void *bytes, int32_t size) {
    int32_t written = 0;
    return KsFioWrite(handle, bytes, size, &written);
}

}  // namespace

extern "C" {

KsRc KsFioOpen(int32_t *handle, const char *path, uint32_t access, uint32_t creation) {
    return KsFioOsOpen(handle, path, access, creation);
}

KsRc KsFioClose(int32_t handle) { return KsFioOsClose(handle); }

KsRc KsFioRead(int32_t handle, void *buffer, int32_t size, int32_t *read) {
    return KsFioOsRead(handle, buffer, size, read);
}

KsRc KsFioWrite(int32_t handle, const void *data, int32_t size, int32_t *written) {
    return KsFioOsWrite(handle, data, size, written);
}

int32_t KsFioSeek(int32_t handle, int32_t offset, int32_t origin) { return KsFioOsSeek(handle, offset, origin); }

int32_t KsFioTell(int32_t handle) { return KsFioOsTell(handle); }

// No seek is made, so the copy starts where each handle stands. A count of 10000 goes in pieces of
// 4096, 4096 and 1808 when the reads are full; a count of 0 succeeds without touching either
// handle. After an error, pieces already written stay in the target.
KsRc KsFioCopy(int32_t from, int32_t to, uint32_t count) {
    unsigned char buffer[kCopyPiece];
    while (count > 0) {
        // The comparison is unsigned and comes before the cast, so a count above 0x7FFFFFFF cannot
        // turn into a negative size.
        int32_t piece = static_cast<int32_t>(count < kCopyPiece ? count : kCopyPiece);
        int32_t got = 0;
        KsRc rc = KsFioRead(from, buffer, piece, &got);
        if (rc != KS_OK) return rc;
        if (got == 0) return KSERR_NO_MORE_DATA;  // the source ended before count bytes
        int32_t written = 0;
        rc = KsFioWrite(to, buffer, got, &written);
        if (rc != KS_OK) return rc;
        if (written != got) return KSERR_FILE_WRITE;
        // Subtracts what was read, not what was asked for, so a short read just leads to another
        // round.
        count -= static_cast<uint32_t>(got);
    }
    return KS_OK;
}

// The one limit answered is the largest int32_t, the type KsFioSeek and KsFioTell use for
// positions.
KsRc KsFioQueryLimit(int32_t *value, int32_t kind) {
    if (kind != KSFIO_LIMIT_FILESIZE || !value) return KSERR_ILLEGAL_PARAMETER;
    *value = 0x7FFFFFFF;
    return KS_OK;
}

// Stores the high byte first on any machine: 0x1234 becomes 12 34. dst needs 2 bytes and is
// returned so that the call can stand as an argument.
unsigned char *UtlStoreU16BE(unsigned char *dst, const uint16_t *value) {
    const uint16_t v = *value;
    dst[0] = static_cast<unsigned char>(v >> 8);
    dst[1] = static_cast<unsigned char>(v);
    return dst;
}

unsigned char *UtlStoreU32BE(unsigned char *dst, const uint32_t *value) {
    // The copy lets dst be the storage of the value itself. Without it, the first store could
    // overwrite a byte that a later line still needs.
    const uint32_t v = *value;
    dst[0] = static_cast<unsigned char>(v >> 24);
    dst[1] = static_cast<unsigned char>(v >> 16);
    dst[2] = static_cast<unsigned char>(v >> 8);
    dst[3] = static_cast<unsigned char>(v);
    return dst;
}

KsRc KsFioReadU8(int32_t handle, uint8_t *value) { return ReadExact(handle, value, 1); }

KsRc KsFioReadU16(int32_t handle, uint16_t *value) {
    unsigned char b[2];
    KsRc rc = ReadExact(handle, b, 2);
    // Shifts build the number from its bytes, so the result does not depend on the host's byte
    // order.
    if (rc == KS_OK) *value = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return rc;
}

KsRc KsFioReadU32(int32_t handle, uint32_t *value) {
    unsigned char b[4];
    KsRc rc = ReadExact(handle, b, 4);
    // Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    if (rc == KS_OK) *value = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    return rc;
}

KsRc KsFioReadU16LE(int32_t handle, uint16_t *value) {
    unsigned char b[2];
    KsRc rc = ReadExact(handle, b, 2);
    // The low byte comes first in the file: 34 12 reads as 0x1234.
    if (rc == KS_OK) *value = static_cast<uint16_t>(b[0] | b[1] << 8);
    return rc;
}

KsRc KsFioReadU32LE(int32_t handle, uint32_t *value) {
    unsigned char b[4];
    KsRc rc = ReadExact(handle, b, 4);
    if (rc == KS_OK) *value = b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return rc;
}

// The bytes go into the value in file order, so the number depends on the machine. This suits data
// written by KsFioWriteU16Host on a host of the same byte order.
KsRc KsFioReadU16Host(int32_t handle, uint16_t *value) { return ReadExact(handle, value, 2); }

KsRc KsFioReadU32Host(int32_t handle, uint32_t *value) { return ReadExact(handle, value, 4); }

KsRc KsFioWriteU8(int32_t handle, uint8_t value) { return WriteBytes(handle, &value, 1); }

KsRc KsFioWriteU16(int32_t handle, uint16_t value) {
    unsigned char b[2];
    // UtlStoreU16BE fills b and returns it before WriteBytes runs, so the array is complete when
    // written.
    return WriteBytes(handle, UtlStoreU16BE(b, &value), 2);
}

KsRc KsFioWriteU32(int32_t handle, uint32_t value) {
    unsigned char b[4];
    return WriteBytes(handle, UtlStoreU32BE(b, &value), 4);
}

KsRc KsFioWriteU16LE(int32_t handle, uint16_t value) {
    // Taking the bytes by shifting puts the low one first whatever the host's order, matching
    // KsFioReadU16LE.
    const unsigned char b[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    return WriteBytes(handle, b, 2);
}

KsRc KsFioWriteU32LE(int32_t handle, uint32_t value) {
    const unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return WriteBytes(handle, b, 4);
}

KsRc KsFioWriteU16Host(int32_t handle, uint16_t value) { return WriteBytes(handle, &value, 2); }

// Writes the value as it lies in memory, with no reordering; KsFioReadU32Host is its counterpart.
KsRc KsFioWriteU32Host(int32_t handle, uint32_t value) { return WriteBytes(handle, &value, 4); }

}  // extern "C"
