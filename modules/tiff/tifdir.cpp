// The tag directory of a TIFF page: template, reading an IFD, writing an IFD, accessors.
#include "tifdir.h"

#include <cstring>

#include "kssize.hpp"
#include "ksmem.h"
#include "kstrace.h"
#include "rixframe.h"
#include "xio.h"

// Converts between the tag directory of a TIFF page on disk and a fixed table with one row per
// known tag. A table starts as a copy of the template, is then filled from a file or by the
// setters, and is written out or queried by row number. Small values live inside the row and
// larger ones in an array the row owns, and both are held in host byte order. The storage helpers
// decide between the two places, so readers, writer and accessors have to agree with them. Arrays
// stay allocated until they are replaced or the table is freed.
static const char KS_SRC[] = "rixtifsb";

namespace {

// Upper bound for rows that have no last level.
constexpr uint32_t kMaxLevel = 2147483647u;

// Builds a row valid from level 1 upwards, not present and without an array. The count and value
// given are defaults that the getters return even while the tag is absent.
#define TIF_ROW(tag, name, type, count, value) \
    { tag, type, 0, count, value, 0, nullptr, name, 1, kMaxLevel }

// Rows must stay in ascending tag order, because TifDirFindRow searches them by halving. The index
// of a row here is also its index in each table copied from it, so inserting a row shifts the row
// numbers that callers pass. The two subfile rows split the levels between them: tag 255 is
// written for levels 1 to 4 and tag 254 from level 5.
const TifTagEntry kTemplate[TIF_DIR_ROWS] = {
    {254, TIF_LONG, 0, 0, 0, 0, nullptr, "SUBFILETYPE", 5, kMaxLevel},
    {255, TIF_SHORT, 0, 0, 0, 0, nullptr, "OSUBFILETYPE", 1, 4},
    TIF_ROW(256, "IMAGEWIDTH", TIF_SHORT, 0, 0),
    TIF_ROW(257, "IMAGELENGTH", TIF_SHORT, 0, 0),
    TIF_ROW(258, "BITSPERSAMPLE", TIF_SHORT, 1, 1),
    TIF_ROW(259, "COMPRESSION", TIF_SHORT, 1, 1),
    TIF_ROW(262, "PHOTOMETRIC", TIF_SHORT, 0, 0),
    TIF_ROW(263, "THRESHHOLDING", TIF_SHORT, 0, 0),
    TIF_ROW(266, "FILLORDER", TIF_SHORT, 1, 1),
    TIF_ROW(269, "DOCUMENTNAME", TIF_ASCII, 0, 0),
    TIF_ROW(270, "DESCRIPTION", TIF_ASCII, 0, 0),
    TIF_ROW(273, "STRIPOFFSETS", TIF_LONG, 0, 0),
    TIF_ROW(274, "ORIENTATION", TIF_SHORT, 1, 1),
    TIF_ROW(277, "SAMPLESPERPIXEL", TIF_SHORT, 1, 1),
    TIF_ROW(278, "ROWSPERSTRIP", TIF_LONG, 0, 0),
    TIF_ROW(279, "STRIPBYTECOUNTS", TIF_LONG, 0, 0),
    TIF_ROW(280, "MINSAMPLEVALUE", TIF_SHORT, 0, 0),
    TIF_ROW(281, "MAXSAMPLEVALUE", TIF_SHORT, 0, 0),
    TIF_ROW(282, "XRESOLUTION", TIF_RATIONAL, 0, 0),
    TIF_ROW(283, "YRESOLUTION", TIF_RATIONAL, 0, 0),
    TIF_ROW(284, "PLANARCONFIG", TIF_SHORT, 0, 0),
    TIF_ROW(285, "PAGENAME", TIF_ASCII, 0, 0),
    TIF_ROW(292, "GROUP3OPTIONS", TIF_LONG, 0, 0),
    TIF_ROW(293, "GROUP4OPTIONS", TIF_LONG, 0, 0),
    TIF_ROW(296, "RESOLUTIONUNIT", TIF_SHORT, 1, 2),
    TIF_ROW(297, "PAGENUMBER", TIF_SHORT, 0, 0),
    TIF_ROW(305, "SOFTWARE", TIF_ASCII, 0, 0),
    TIF_ROW(306, "DATETIME", TIF_ASCII, 0, 0),
    TIF_ROW(315, "ARTIST", TIF_ASCII, 0, 0),
    TIF_ROW(316, "HOSTCOMPUTER", TIF_ASCII, 0, 0),
    TIF_ROW(317, "PREDICTOR", TIF_SHORT, 0, 0),
    TIF_ROW(320, "COLORMAP", TIF_SHORT, 0, 0),
    TIF_ROW(322, "JPEGTILEWIDTH", TIF_SHORT, 0, 0),
    TIF_ROW(323, "JPEGTILELENGTH", TIF_SHORT, 0, 0),
    TIF_ROW(324, "JPEGTILEOFFSETS", TIF_SHORT, 0, 0),
    TIF_ROW(325, "JPEGTILEBYTECOUNTS", TIF_SHORT, 0, 0),
    TIF_ROW(337, "TARGETPRINTER", TIF_SBYTE, 0, 0),
    TIF_ROW(347, "JPEGTABLES", TIF_UNDEFINED, 0, 0),
    TIF_ROW(512, "JPEGPROCMODE", TIF_SHORT, 0, 0),
    TIF_ROW(513, "JPEGFORMAT", TIF_LONG, 0, 0),
    TIF_ROW(514, "JPEGFORMATLENGTH", TIF_LONG, 0, 0),
    TIF_ROW(515, "JPEGRESTARTINTERVAL", TIF_SHORT, 0, 0),
    TIF_ROW(519, "JPEGQTABLES", TIF_LONG, 0, 1),
    TIF_ROW(520, "JPEGDCTABLES", TIF_LONG, 0, 1),
    TIF_ROW(521, "JPEGACTABLES", TIF_LONG, 0, 1),
};

#undef TIF_ROW

const KsMemTable *Mem() { return KsMemQueryTable(); }

// The types whose elements are single bytes, which need no byte swapping and are written as they
// lie in memory.
bool IsByteType(uint16_t type) {
    return type == TIF_BYTE || type == TIF_ASCII || type == TIF_SBYTE || type == TIF_UNDEFINED;
}

// Also turns away the -1 that TifDirFindRow returns for an unknown tag, so its result can go
// straight into the accessors.
bool ValidRow(int row) { return row >= 0 && row < TIF_DIR_ROWS; }

// Whether the entry's values live in its `value` field (RATIONAL never: it has its own pair).
bool IsInline(uint16_t type, uint32_t count) {
    uint32_t size = TifTypeSize(type);
    if (type == TIF_RATIONAL || size == 0) return false;
    // The product is formed in 64 bits. A LONG count of 0x40000001 gives 0x100000004, which would
    // wrap to 4 in 32 bits and pass for an inline value.
    return static_cast<uint64_t>(size) * count <= 4;
}

// Whether `values` is an array allocated for the entry (and not its own value field).
bool OwnsArray(const TifTagEntry &e) {
    // The values pointer has three states: null, the entry's own value field, or a heap array. An
    // entry copied while it points at its own value field would hold the address of the other
    // entry's field and be taken for an owner, so such entries must not be copied as they are.
    return e.values != nullptr && e.values != static_cast<const void *>(&e.value);
}

// Clears the pointer in each case, so a second call does nothing. Count and value stay as they
// were, and the caller has to bring them into line.
void FreeArray(TifTagEntry &e) {
    if (OwnsArray(e)) Mem()->free(e.values);
    e.values = nullptr;
}

// The element storage of an entry: its value field or its array (NULL when there is none).
const uint8_t *Storage(const TifTagEntry &e) {
    // Type and count decide, not the pointer, because inline SHORT and LONG values are read
    // without setting it. A count of 0 also counts as inline for types other than RATIONAL, so
    // callers check the element against the count.
    if (IsInline(e.type, e.count)) return reinterpret_cast<const uint8_t *>(&e.value);
    return OwnsArray(e) ? static_cast<const uint8_t *>(e.values) : nullptr;
}

uint8_t *Storage(TifTagEntry &e) {
    return const_cast<uint8_t *>(Storage(static_cast<const TifTagEntry &>(e)));
}

// Assembles the number from single bytes, so neither the host's byte order nor the alignment of p
// matters. The bytes 01 02 give 0x0102 when bigEndian is nonzero and 0x0201 otherwise.
uint16_t Get16(const uint8_t *p, uint32_t bigEndian) {
    return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t Get32(const uint8_t *p, uint32_t bigEndian) {
    if (bigEndian)
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// Reads exactly `size` bytes; false on a failed or short read.
bool ReadExact(XioHandle *xio, void *buffer, uint32_t size) {
    if (size == 0) return true;
    if (!ks::FitsI32(size)) return false;
    int32_t got = 0;
    KsRc rc = XioRead(xio, buffer, static_cast<int32_t>(size), &got);
    // Running out of data is not an error by itself, since the byte count below decides whether
    // the read was complete.
    if (rc != KS_OK && rc != KSERR_NO_MORE_DATA) return false;
    return got == static_cast<int32_t>(size);
}

bool WriteExact(XioHandle *xio, const void *data, uint32_t size) {
    if (size == 0) return true;
    if (!ks::FitsI32(size)) return false;
    int32_t put = 0;
    XioWrite(xio, data, static_cast<int32_t>(size), &put);
    // Success is judged by the number of bytes written alone, so put starts at 0 to make a call
    // that sets nothing count as failure.
    return put == static_cast<int32_t>(size);
}

bool SeekTo(XioHandle *xio, uint64_t offset) {
    // Seek positions are signed 32-bit, so an offset of 2 GiB or more fails here instead of
    // turning negative in the cast.
    return ks::FitsI32(offset) && XioSeek(xio, static_cast<int32_t>(offset), XIO_SEEK_SET) == KS_OK;
}

// Reads the out-of-line values of an entry into a new array: `bytes` bytes at `offset`, turned
// into host order for SHORT and LONG elements. ASCII arrays get one byte more, always a NUL.
KsRc ReadArray(XioHandle *xio, TifTagEntry &e, uint32_t offset, uint32_t bytes, uint32_t bigEndian,
               uint32_t fileSize, int32_t entryEnd) {
    uint64_t end;
    // Checked before allocating, so a huge count in a small file costs no memory. The sum is
    // 64-bit and cannot wrap past the file size.
    if (!ks::AddU64(offset, bytes, end) || end > fileSize) {
        KS_FATAL("Values of tag %u (%u bytes at offset %u) lie beyond the end of the file (%u bytes)",
                 e.tag, bytes, offset, fileSize);
        return RIXERR_FILE_READ;
    }
    // The spare byte stays zero from allocZero, which ends the string even when the file's text
    // has no NUL of its own.
    uint64_t alloc = static_cast<uint64_t>(bytes) + (e.type == TIF_ASCII ? 1 : 0);
    if (!ks::FitsU32(alloc)) return KS_REPORT(RIXERR_FILE_READ);
    uint8_t *array = static_cast<uint8_t *>(Mem()->allocZero(static_cast<uint32_t>(alloc)));
    if (!array) {
        KS_FATAL("Error allocating '%u' bytes for tag %u", static_cast<uint32_t>(alloc), e.tag);
        return RIXERR_OUT_OF_MEMORY;
    }
    if (!SeekTo(xio, offset) || !ReadExact(xio, array, bytes)) {
        Mem()->free(array);
        KS_FATAL("Error reading '%u' bytes of tag %u at offset %u", bytes, e.tag, offset);
        return RIXERR_FILE_READ;
    }
    // Each element is converted in place. The copies through memcpy avoid any assumption about the
    // alignment or type of the byte array.
    if (e.type == TIF_SHORT) {
        for (uint32_t i = 0; i < bytes / 2; ++i) {
            uint16_t v = Get16(array + 2 * i, bigEndian);
            memcpy(array + 2 * i, &v, 2);
        }
    } else if (e.type == TIF_LONG) {
        for (uint32_t i = 0; i < bytes / 4; ++i) {
            uint32_t v = Get32(array + 4 * i, bigEndian);
            memcpy(array + 4 * i, &v, 4);
        }
    }
    // The entry takes the array before the seek back, so if that seek fails the array is still
    // released by TifDirFree.
    e.values = array;
    if (XioSeek(xio, entryEnd, XIO_SEEK_SET) != KS_OK) {
        KS_FATAL("Error returning to the directory at offset %d", entryEnd);
        return RIXERR_FILE_READ;
    }
    return KS_OK;
}

}  // namespace

// Bytes per element. The 0 for unknown types is a signal other methods test: such an entry has no
// storage and yields no values.
uint32_t TifTypeSize(uint16_t type) {
    switch (type) {
    case TIF_BYTE:
    case TIF_ASCII:
    case TIF_SBYTE:
    case TIF_UNDEFINED:
        return 1;
    case TIF_SHORT:
        return 2;
    case TIF_LONG:
        return 4;
    case TIF_RATIONAL:
        return 8;
    default:
        return 0;
    }
}

// Orders a bare tag against an entry, positive when the tag is the larger one. TifDirFindRow
// relies on that sign to choose the upper half.
int TifTagCompare(const uint16_t *tag, const TifTagEntry *entry) {
    if (*tag > entry->tag) return 1;
    if (*tag < entry->tag) return -1;
    return 0;
}

// Binary search over the template rather than a particular table, which works because each table
// keeps the template's row order. Returns -1 for a tag that has no row.
int TifDirFindRow(uint16_t tag) {
    int lo = 0, hi = TIF_DIR_ROWS - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = TifTagCompare(&tag, &kTemplate[mid]);
        if (c == 0) return mid;
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// Overwrites the rows without releasing anything, which lets it initialise raw memory. A table
// that already holds arrays must go through TifDirFree first or they are lost.
void TifDirReset(TifTagEntry *dir) {
    for (int i = 0; i < TIF_DIR_ROWS; ++i) dir[i] = kTemplate[i];
}

// Needs a table that was reset before, since it looks at each values pointer. Counts and inline
// values remain, so reset the table before using it again.
void TifDirFree(TifTagEntry *dir) {
    for (int i = 0; i < TIF_DIR_ROWS; ++i) FreeArray(dir[i]);
}

// Reads from the current position, which must be the entry count. The table must have been reset,
// because tags missing from the file keep their defaults and old arrays are released on the way.
// On success the file stands just behind the last entry, where a TIFF directory holds the link to
// the next one. On failure the rows read so far keep their arrays, so the caller still has to free
// the table. A nonzero byteOrder means big-endian.
KsRc TifDirRead(XioHandle *xio, TifTagEntry *dir, uint32_t byteOrder, uint32_t fileSize) {
    uint8_t raw[12];
    if (!ReadExact(xio, raw, 2)) {
        KS_FATAL("Error reading the directory entry count");
        return RIXERR_FILE_READ;
    }
    uint32_t n = Get16(raw, byteOrder);
    int32_t p = XioTell(xio);
    if (p < 0) return KS_REPORT(RIXERR_FILE_READ);
    // Every out-of-line array is bounded by the file; a directory may not read more than the
    // whole file for each of its rows, whatever tags it repeats.
    uint64_t budget = static_cast<uint64_t>(fileSize) * TIF_DIR_ROWS;
    for (uint32_t i = 0; i < n; ++i) {
        if (!ReadExact(xio, raw, 12)) {
            KS_FATAL("Error reading directory entry %u of %u", i, n);
            return RIXERR_FILE_READ;
        }
        // Counted from the position after the 2-byte entry count: a directory at offset 8 has p =
        // 10, so entry 0 ends at 22 and entry 1 at 34. The check below confirms that the file is
        // really there, and values stored elsewhere return to this offset afterwards.
        int64_t entryEnd = static_cast<int64_t>(p) + 12 * (static_cast<int64_t>(i) + 1);
        if (XioTell(xio) != entryEnd) {
            KS_FATAL("Directory entry %u does not end at offset %lld", i, static_cast<long long>(entryEnd));
            return RIXERR_FILE_READ;
        }
        uint16_t tag = Get16(raw, byteOrder);
        int row = TifDirFindRow(tag);
        // Tags without a row are skipped, and their values are not looked at.
        if (row < 0) continue;
        TifTagEntry &e = dir[row];
        // A tag given twice keeps its last entry; the earlier one's array is released.
        FreeArray(e);
        e.present = 1;
        // The type comes from the file and replaces the template's, so a LONG width is kept as
        // LONG and the accessors go by the entry's type.
        e.type = Get16(raw + 2, byteOrder);
        e.count = Get32(raw + 4, byteOrder);
        e.value = 0;
        e.denominator = 0;
        const uint8_t *field = raw + 8;
        // The field is read as an offset up front, but it is used only when the values do not fit
        // into its 4 bytes.
        uint32_t offset = Get32(field, byteOrder);
        uint64_t bytes = static_cast<uint64_t>(TifTypeSize(e.type)) * e.count;
        // Only the first rational of an entry is kept, so 8 bytes are charged whatever the count.
        if (e.type == TIF_RATIONAL) bytes = e.count ? 8 : 0;
        if (bytes > 4 || e.type == TIF_RATIONAL) {
            if (bytes > budget || !ks::FitsU32(bytes)) {
                KS_FATAL("Tag %u: %u values of type %u do not fit into the file (%u bytes)", tag, e.count,
                         e.type, fileSize);
                return RIXERR_FILE_READ;
            }
            // Inline values cost nothing here, so only reads outside the directory use up the
            // budget.
            budget -= bytes;
        }
        KsRc rc = KS_OK;
        switch (e.type) {
        case TIF_BYTE:
        case TIF_ASCII:
        case TIF_SBYTE:
        case TIF_UNDEFINED:
            if (e.count <= 4) {
                memcpy(&e.value, field, 4);
                // Bytes beyond the count are not part of the value.
                memset(reinterpret_cast<uint8_t *>(&e.value) + e.count, 0, 4 - e.count);
                e.values = &e.value;
            } else {
                rc = ReadArray(xio, e, offset, static_cast<uint32_t>(bytes), byteOrder, fileSize,
                               static_cast<int32_t>(entryEnd));
            }
            break;
        case TIF_SHORT:
            if (e.count == 1 || e.count == 2) {
                // SHORT values fill the field from its first byte, so each is decoded on its own.
                // The big-endian bytes 00 03 00 00 with count 1 give 3, whereas reading the field
                // as one LONG would give 196608.
                uint16_t v[2] = {Get16(field, byteOrder), 0};
                if (e.count == 2) v[1] = Get16(field + 2, byteOrder);
                memcpy(&e.value, v, 4);
            } else if (e.count > 2) {
                rc = ReadArray(xio, e, offset, static_cast<uint32_t>(bytes), byteOrder, fileSize,
                               static_cast<int32_t>(entryEnd));
            }
            break;
        case TIF_LONG:
            if (e.count == 1) {
                e.value = Get32(field, byteOrder);
            } else if (e.count > 1) {
                rc = ReadArray(xio, e, offset, static_cast<uint32_t>(bytes), byteOrder, fileSize,
                               static_cast<int32_t>(entryEnd));
            }
            break;
        case TIF_RATIONAL:
            if (e.count > 0) {
                uint64_t end;
                if (!ks::AddU64(offset, 8, end) || end > fileSize) {
                    KS_FATAL("Rational of tag %u at offset %u lies beyond the end of the file", tag, offset);
                    return RIXERR_FILE_READ;
                }
                // The entry buffer is reused for the two halves of the rational, which is possible
                // because type, count and offset have already been taken from it.
                if (!SeekTo(xio, offset) || !ReadExact(xio, raw, 8)) {
                    KS_FATAL("Error reading the rational of tag %u at offset %u", tag, offset);
                    return RIXERR_FILE_READ;
                }
                e.value = Get32(raw, byteOrder);
                e.denominator = Get32(raw + 4, byteOrder);
                if (XioSeek(xio, static_cast<int32_t>(entryEnd), XIO_SEEK_SET) != KS_OK) {
                    KS_FATAL("Error returning to the directory at offset %lld", static_cast<long long>(entryEnd));
                    return RIXERR_FILE_READ;
                }
            }
            break;
        default:
            break;  // no value is kept
        }
        if (rc != KS_OK) {
            // The entry keeps no half-read value.
            e.count = 0;
            return rc;
        }
    }
    return KS_OK;
}

// Works in two passes over the same rows: first the entries, with offsets computed in advance,
// then the values those offsets point to. Both passes must select the same rows and agree on each
// size, or later offsets would point into the wrong data. The link to the next directory is
// written as 0 and its position is returned through nextLink, so the caller can fill it in once
// that directory has a place.
KsRc TifDirWrite(XioHandle *xio, TifTagEntry *dir, uint32_t *nextLink, uint32_t byteOrder,
                 uint32_t level) {
    // A row is written only if it is present and the level lies within its range, so the same
    // table can give different directories for different levels.
    auto selected = [level](const TifTagEntry &e) {
        return e.present && e.minLevel <= level && level <= e.maxLevel;
    };
    uint32_t n = 0;
    for (int i = 0; i < TIF_DIR_ROWS; ++i)
        if (selected(dir[i])) ++n;
    int32_t d = XioTell(xio);
    if (d < 0) return KS_REPORT(RIXERR_FILE_WRITE);
    if (!XioWriteU16(xio, static_cast<uint16_t>(n), byteOrder)) return KS_REPORT(RIXERR_FILE_WRITE);
    // First free byte behind the directory: 2 for the count, 12 for each entry and 4 for the link.
    // A directory at offset 8 with 12 entries puts its first value at 8 + 2 + 144 + 4 = 158.
    uint64_t f = static_cast<uint64_t>(d) + 2 + 12ull * n + 4;
    for (int i = 0; i < TIF_DIR_ROWS; ++i) {
        TifTagEntry &e = dir[i];
        if (!selected(e)) continue;
        // SBYTE serves inside the table and goes to the file as ASCII. When read back, the entry
        // therefore has type ASCII, which TifDirGetBytes accepts as well.
        uint16_t type = e.type == TIF_SBYTE ? static_cast<uint16_t>(TIF_ASCII) : e.type;
        bool ok = XioWriteU16(xio, e.tag, byteOrder) && XioWriteU16(xio, type, byteOrder) &&
                  XioWriteU32(xio, e.count, byteOrder);
        if (!ok) return KS_REPORT(RIXERR_FILE_WRITE);
        uint64_t outOfLine = 0;
        if (IsByteType(e.type)) {
            if (e.count <= 4) {
                ok = WriteExact(xio, &e.value, 4);
            } else {
                // Rounded up to an even size so that the next value starts on an even distance
                // from this one: 5 bytes take 6, and 6 stay 6. The second pass writes the matching
                // pad byte.
                outOfLine = (static_cast<uint64_t>(e.count) + 1) & ~1ull;
            }
        } else if (e.type == TIF_SHORT) {
            if (e.count <= 2) {
                uint16_t v[2];
                memcpy(v, &e.value, 4);
                // Both halves are always written, since the value field of an entry has to fill 4
                // bytes even for a single SHORT.
                ok = XioWriteU16(xio, v[0], byteOrder) && XioWriteU16(xio, e.count == 2 ? v[1] : 0, byteOrder);
            } else {
                outOfLine = 2ull * e.count;
            }
        } else if (e.type == TIF_LONG) {
            if (e.count <= 1) {
                ok = XioWriteU32(xio, e.value, byteOrder);
            } else {
                outOfLine = 4ull * e.count;
            }
        } else if (e.type == TIF_RATIONAL) {
            // A rational never fits into the field, so its 8 bytes are reserved whatever the
            // count, just as the second pass writes them without looking at it.
            outOfLine = 8;
        } else {
            ok = XioWriteU32(xio, 0, byteOrder);
        }
        if (outOfLine) {
            if (!ks::FitsI32(f)) return KS_REPORT(RIXERR_FILE_WRITE);
            ok = XioWriteU32(xio, static_cast<uint32_t>(f), byteOrder);
            f += outOfLine;
        }
        if (!ok) return KS_REPORT(RIXERR_FILE_WRITE);
    }
    if (!ks::FitsI32(f)) return KS_REPORT(RIXERR_FILE_WRITE);
    int32_t link = XioTell(xio);
    if (link < 0) return KS_REPORT(RIXERR_FILE_WRITE);
    if (nextLink) *nextLink = static_cast<uint32_t>(link);
    if (!XioWriteU32(xio, 0, byteOrder)) return KS_REPORT(RIXERR_FILE_WRITE);
    for (int i = 0; i < TIF_DIR_ROWS; ++i) {
        TifTagEntry &e = dir[i];
        if (!selected(e)) continue;
        // An entry can have a large count but no array, for example after TifDirFree. It is then
        // written as zeros, which keeps the offsets of the values after it right.
        const uint8_t *src = OwnsArray(e) ? static_cast<const uint8_t *>(e.values) : nullptr;
        bool ok = true;
        if (IsByteType(e.type) && e.count > 4) {
            if (src) {
                ok = WriteExact(xio, src, e.count);
            } else {
                for (uint32_t k = 0; ok && k < e.count; ++k) ok = XioWriteByte(xio, 0) == KS_OK;
            }
            if (ok && (e.count & 1)) ok = XioWriteByte(xio, 0) == KS_OK;
        } else if (e.type == TIF_SHORT && e.count > 2) {
            for (uint32_t k = 0; ok && k < e.count; ++k) {
                uint16_t v = 0;
                if (src) memcpy(&v, src + 2 * k, 2);
                ok = XioWriteU16(xio, v, byteOrder);
            }
        } else if (e.type == TIF_LONG && e.count > 1) {
            for (uint32_t k = 0; ok && k < e.count; ++k) {
                uint32_t v = 0;
                if (src) memcpy(&v, src + 4 * k, 4);
                ok = XioWriteU32(xio, v, byteOrder);
            }
        } else if (e.type == TIF_RATIONAL) {
            ok = XioWriteU32(xio, e.value, byteOrder) && XioWriteU32(xio, e.denominator, byteOrder);
        }
        if (!ok) return KS_REPORT(RIXERR_FILE_WRITE);
    }
    // Cross-check of the two passes: the file must now stand exactly where the sizes added up in
    // the first pass said it would.
    if (XioTell(xio) != static_cast<int32_t>(f)) {
        KS_FATAL("Directory value area ends at %d, expected %u", XioTell(xio), static_cast<uint32_t>(f));
        return RIXERR_FILE_WRITE;
    }
    return KS_OK;
}

// The count as stored in the entry, even if no values stand behind it. Loops over elements should
// use TifDirGetValueCount.
uint32_t TifDirGetCount(const TifTagEntry *dir, int row) { return ValidRow(row) ? dir[row].count : 0; }

uint32_t TifDirGetValueCount(const TifTagEntry *dir, int row) {
    if (!ValidRow(row)) return 0;
    const TifTagEntry &e = dir[row];
    if (TifTypeSize(e.type) == 0) return 0;
    if (e.type == TIF_RATIONAL) return e.count ? 1 : 0;
    // An entry whose array is missing reports 0, so a loop up to this count reads only elements
    // that exist.
    return Storage(e) ? e.count : 0;
}

// Anything that cannot be read yields 0: a bad row, an element past the count, missing storage or
// an unknown type. A 0 can thus also be a real value, and a caller that must tell them apart needs
// the value count.
uint32_t TifDirGetValue(const TifTagEntry *dir, int row, uint32_t element) {
    if (!ValidRow(row)) return 0;
    const TifTagEntry &e = dir[row];
    if (e.type == TIF_RATIONAL) {
        if (e.count == 0 || e.denominator == 0) return 0;
        // Whole-number division drops the fraction, so 3001/10 gives 300. The element number plays
        // no part for a rational.
        return e.value / e.denominator;
    }
    if (element >= e.count) return 0;
    const uint8_t *p = Storage(e);
    if (!p) return 0;
    switch (e.type) {
    case TIF_BYTE:
    case TIF_ASCII:
    case TIF_SBYTE:
    case TIF_UNDEFINED:
        return p[element];
    case TIF_SHORT: {
        uint16_t v;
        memcpy(&v, p + 2ull * element, 2);
        return v;
    }
    case TIF_LONG: {
        uint32_t v;
        memcpy(&v, p + 4ull * element, 4);
        return v;
    }
    default:
        return 0;
    }
}

// The pointer leads into the table itself and is valid only until the entry is changed or freed.
// Text of up to 4 bytes lies in the value field, longer text in the array.
const char *TifDirGetString(const TifTagEntry *dir, int row) {
    if (!ValidRow(row)) return nullptr;
    const TifTagEntry &e = dir[row];
    if (e.type != TIF_ASCII || e.count == 0) return nullptr;
    return reinterpret_cast<const char *>(Storage(e));
}

const uint8_t *TifDirGetBytes(const TifTagEntry *dir, int row, uint32_t *count) {
    if (!ValidRow(row)) return nullptr;
    const TifTagEntry &e = dir[row];
    if (e.type != TIF_ASCII && e.type != TIF_SBYTE && e.type != TIF_UNDEFINED) return nullptr;
    // The count is set before the storage is looked up, so it can be nonzero while the returned
    // pointer is null.
    if (count) *count = e.count;
    return e.count ? Storage(e) : nullptr;
}

// Sets one element and returns 1 on success. An empty entry grows to one element, but going
// further needs TifDirSetCount first, because an element at or past the count is refused.
int TifDirSetValue(TifTagEntry *dir, int row, uint32_t element, uint32_t value) {
    if (!ValidRow(row)) return 0;
    TifTagEntry &e = dir[row];
    e.present = 1;
    if (e.count == 0) e.count = 1;
    if (element >= e.count) return 0;
    if (e.type == TIF_RATIONAL) {
        if (element != 0) return 0;
        e.value = value;
        // A plain number becomes value/1, so TifDirGetValue returns it unchanged.
        e.denominator = 1;
        return 1;
    }
    if (e.type == TIF_UNDEFINED) return 1;
    // A width or height beyond the SHORT range is kept as a LONG, which TIFF allows for both.
    if (e.type == TIF_SHORT && value > 0xFFFF && e.count == 1 &&
        (row == TIFROW_IMAGEWIDTH || row == TIFROW_IMAGELENGTH)) {
        // A width of 70000, for instance, turns the row into a LONG with one inline element. The
        // row keeps that type for later calls until the table is reset or a file entry replaces
        // it.
        FreeArray(e);
        e.type = TIF_LONG;
        e.value = value;
        return 1;
    }
    uint8_t *p = Storage(e);
    if (!p) return 0;
    switch (e.type) {
    case TIF_BYTE:
    case TIF_ASCII:
    case TIF_SBYTE:
        if (value > 0xFF) return 0;
        p[element] = static_cast<uint8_t>(value);
        return 1;
    case TIF_SHORT: {
        // A value too large for the element type is refused rather than cut.
        if (value > 0xFFFF) return 0;
        uint16_t v = static_cast<uint16_t>(value);
        memcpy(p + 2ull * element, &v, 2);
        return 1;
    }
    case TIF_LONG:
        memcpy(p + 4ull * element, &value, 4);
        return 1;
    default:
        return 0;
    }
}

// Resizes BYTE, SHORT and LONG entries and keeps the present elements when growing. SHORT stays
// inline up to 2 elements, so going from 1 to 3 needs 6 bytes and moves the value into an array.
// Added array bytes are zero. If memory runs out, the entry is left unchanged.
int TifDirSetCount(TifTagEntry *dir, int row, uint32_t count) {
    if (!ValidRow(row)) return 0;
    TifTagEntry &e = dir[row];
    if (e.type != TIF_BYTE && e.type != TIF_SHORT && e.type != TIF_LONG) return 0;
    uint32_t size = TifTypeSize(e.type);
    uint32_t bytes;
    if (!ks::MulU32(size, count, bytes)) return 0;
    if (bytes > 4) {
        uint64_t oldBytes = IsInline(e.type, e.count) ? 0 : static_cast<uint64_t>(size) * e.count;
        uint8_t *array;
        if (OwnsArray(e)) {
            // The result goes into a separate variable so that the entry still has its old array
            // if this fails.
            array = static_cast<uint8_t *>(Mem()->realloc(e.values, bytes));
            if (!array) return 0;
        } else {
            array = static_cast<uint8_t *>(Mem()->allocZero(bytes));
            if (!array) return 0;
            // The inline values move into the array.
            memcpy(array, &e.value, 4);
            oldBytes = 4;
        }
        if (oldBytes < bytes) memset(array + oldBytes, 0, bytes - oldBytes);
        e.values = array;
    } else if (OwnsArray(e)) {
        FreeArray(e);
    }
    e.count = count;
    e.present = 1;
    return 1;
}

namespace {

// Stores `length` bytes as the entry's value: inline up to `inlineMax`, else in a new array.
int StoreBytes(TifTagEntry &e, const void *bytes, uint32_t length, uint32_t inlineMax) {
    if (length > 0 && !bytes) return 0;
    void *storage;
    if (length > inlineMax) {
        // The new block is obtained before the old one is released, so a failed allocation leaves
        // the previous value intact.
        storage = Mem()->allocZero(length);
        if (!storage) return 0;
    } else {
        storage = &e.value;
    }
    // The old storage is released or cleared before the copy, so bytes must not point into this
    // entry's own value.
    FreeArray(e);
    if (storage == &e.value) {
        e.value = 0;
        e.denominator = 0;
    }
    if (length) memcpy(storage, bytes, length);
    e.count = length;
    e.values = storage;
    e.present = 1;
    return 1;
}

}  // namespace

int TifDirSetString(TifTagEntry *dir, int row, const char *text) {
    if (!ValidRow(row) || !text) return 0;
    TifTagEntry &e = dir[row];
    if (e.type != TIF_ASCII) return 0;
    // The count includes the closing NUL, as TIFF requires for ASCII. "abc" takes 4 bytes and
    // stays inline, while "abcd" takes 5 and gets an array.
    size_t n = strlen(text) + 1;
    if (!ks::FitsU32(n)) return 0;
    return StoreBytes(e, text, static_cast<uint32_t>(n), 4);
}

// Accepts only rows whose type is still SBYTE. A row read from a file where the tag has another
// type is refused until the table is reset.
int TifDirSetBytes(TifTagEntry *dir, int row, const uint8_t *bytes, uint32_t length) {
    if (!ValidRow(row)) return 0;
    TifTagEntry &e = dir[row];
    if (e.type != TIF_SBYTE) return 0;
    return StoreBytes(e, bytes, length, 4);
}

// Stores the pair as given, without reducing it. A denominator of 0 is kept as well, and
// TifDirGetValue then answers 0 instead of dividing.
int TifDirSetRational(TifTagEntry *dir, int row, uint32_t numerator, uint32_t denominator) {
    if (!ValidRow(row)) return 0;
    TifTagEntry &e = dir[row];
    if (e.type != TIF_RATIONAL) return 0;
    e.count = 1;
    e.value = numerator;
    e.denominator = denominator;
    e.present = 1;
    return 1;
}
