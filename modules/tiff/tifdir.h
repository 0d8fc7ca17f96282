// The tag directory of one TIFF page: a fixed table of the 45 tags the module knows, filled from
// an IFD read from a file or set for a page to be written.
#ifndef TIFDIR_H
#define TIFDIR_H

#include <cstdint>

#include "ksrc.h"

struct XioHandle;

// TIFF field types.
enum : uint16_t {
    TIF_BYTE = 1,
    TIF_ASCII = 2,
    TIF_SHORT = 3,
    TIF_LONG = 4,
    TIF_RATIONAL = 5,
    TIF_SBYTE = 6,
    TIF_UNDEFINED = 7,
};

struct TifTagEntry {
    uint16_t tag;
    uint16_t type;         // after a read the type the file gave
    uint32_t present;      // 1 when the entry holds a value for the current page
    uint32_t count;        // number of values
    uint32_t value;        // values that fit into 4 bytes, or the numerator of a RATIONAL
    uint32_t denominator;  // denominator of a RATIONAL; 0 for every other type
    void *values;          // value bytes that do not fit into `value`; for inline byte types `&value`
    const char *name;      // upper-case tag name
    uint32_t minLevel;     // writer levels at which the entry is written
    uint32_t maxLevel;
};

constexpr int TIF_DIR_ROWS = 45;

// Rows of the directory (ascending tag order).
enum TifRow : int {
    TIFROW_SUBFILETYPE = 0,
    TIFROW_OSUBFILETYPE,
    TIFROW_IMAGEWIDTH,
    TIFROW_IMAGELENGTH,
    TIFROW_BITSPERSAMPLE,
    TIFROW_COMPRESSION,
    TIFROW_PHOTOMETRIC,
    TIFROW_THRESHHOLDING,
    TIFROW_FILLORDER,
    TIFROW_DOCUMENTNAME,
    TIFROW_DESCRIPTION,
    TIFROW_STRIPOFFSETS,
    TIFROW_ORIENTATION,
    TIFROW_SAMPLESPERPIXEL,
    TIFROW_ROWSPERSTRIP,
    TIFROW_STRIPBYTECOUNTS,
    TIFROW_MINSAMPLEVALUE,
    TIFROW_MAXSAMPLEVALUE,
    TIFROW_XRESOLUTION,
    TIFROW_YRESOLUTION,
    TIFROW_PLANARCONFIG,
    TIFROW_PAGENAME,
    TIFROW_GROUP3OPTIONS,
    TIFROW_GROUP4OPTIONS,
    TIFROW_RESOLUTIONUNIT,
    TIFROW_PAGENUMBER,
    TIFROW_SOFTWARE,
    TIFROW_DATETIME,
    TIFROW_ARTIST,
    TIFROW_HOSTCOMPUTER,
    TIFROW_PREDICTOR,
    TIFROW_COLORMAP,
    TIFROW_JPEGTILEWIDTH,
    TIFROW_JPEGTILELENGTH,
    TIFROW_JPEGTILEOFFSETS,
    TIFROW_JPEGTILEBYTECOUNTS,
    TIFROW_TARGETPRINTER,
    TIFROW_JPEGTABLES,
    TIFROW_JPEGPROCMODE,
    TIFROW_JPEGFORMAT,
    TIFROW_JPEGFORMATLENGTH,
    TIFROW_JPEGRESTARTINTERVAL,
    TIFROW_JPEGQTABLES,
    TIFROW_JPEGDCTABLES,
    TIFROW_JPEGACTABLES,
};

// Copies the template rows into the directory; frees nothing (callers free first).
void TifDirReset(TifTagEntry *dir);
// Frees every value array allocated for an entry (never an entry's own `value` field).
void TifDirFree(TifTagEntry *dir);
// Reads the IFD at the stream's position (its entry count first) in the given byte order
// (0 little-endian, 1 big-endian). fileSize bounds every value array: an entry whose values do
// not lie wholly inside the first fileSize bytes fails the read. 0 on success, else a status.
KsRc TifDirRead(XioHandle *xio, TifTagEntry *dir, uint32_t byteOrder, uint32_t fileSize);
// Writes the present entries of the level as one IFD at the stream's position, next-IFD 0, then
// their out-of-line values. *nextLink receives the file offset of the next-IFD field.
KsRc TifDirWrite(XioHandle *xio, TifTagEntry *dir, uint32_t *nextLink, uint32_t byteOrder,
                 uint32_t level);

// 1 when the tag is greater than the entry's tag, -1 when smaller, 0 when equal.
int TifTagCompare(const uint16_t *tag, const TifTagEntry *entry);
// Row of a tag, or -1 when the module does not know it.
int TifDirFindRow(uint16_t tag);
// Bytes of one element of a type (RATIONAL counts 8; unknown types 0).
uint32_t TifTypeSize(uint16_t type);

uint32_t TifDirGetCount(const TifTagEntry *dir, int row);
// The number of elements that hold a value of their own: the count, 1 at most for a RATIONAL
// (only its first value is kept) and 0 for types that keep no value. Loops over the elements of
// an entry whose type came from a file run to this bound.
uint32_t TifDirGetValueCount(const TifTagEntry *dir, int row);
uint32_t TifDirGetValue(const TifTagEntry *dir, int row, uint32_t element);
const char *TifDirGetString(const TifTagEntry *dir, int row);
const uint8_t *TifDirGetBytes(const TifTagEntry *dir, int row, uint32_t *count);

int TifDirSetValue(TifTagEntry *dir, int row, uint32_t element, uint32_t value);
int TifDirSetCount(TifTagEntry *dir, int row, uint32_t count);
int TifDirSetString(TifTagEntry *dir, int row, const char *text);
int TifDirSetBytes(TifTagEntry *dir, int row, const uint8_t *bytes, uint32_t length);
int TifDirSetRational(TifTagEntry *dir, int row, uint32_t numerator, uint32_t denominator);

#endif
