/* The format module frame: the common part of every module handle, the progress record, the
 * procedure slots, open modes, status codes, compression and colour flags, attribute ids, the
 * generic entry points every module exports, the common open on a file handle, byte-order access
 * over XIO streams and the common attribute query.
 *
 * Layouts are those of Linux x86-64 with natural alignment: pointers and procedures take 8 bytes,
 * every other field keeps 32 bits. Hosts may call the procedure slots through the handle. */
#ifndef RIXFRAME_H
#define RIXFRAME_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct XioHandle;   /* the XIO stream of xio.h */
struct ImageObject; /* the image object of img.h */

/* Marks a module's exported entry points (the modules are built with hidden visibility). */
#define RIX_EXPORT __attribute__((visibility("default")))

/* Module signatures (8 bytes with the terminating NUL). */
#define RIXSIG_TIF "RIX TIF"
#define RIXSIG_JPG "RIX JPG"
#define RIXSIG_PNG "RIX PNG"

/* Open modes: bits of the mode argument. */
#define RIXOPEN_READ        0x1u
#define RIXOPEN_WRITE       0x2u
#define RIXOPEN_ATTRIBUTES  0x4u
#define RIXOPEN_COUNT_PAGES 0x8u

/* Module status codes; they share the number space of KsRc. */
#define RIXERR_ILLEGAL_HANDLE            0x1001u
#define RIXERR_ATTR_NOT_SUPPORTED        0x1002u
#define RIXERR_TYPE_NOT_SET              0x1003u
#define RIXERR_TYPE_MISMATCH             0x1004u
#define RIXERR_OUT_OF_MEMORY             0x1005u
#define RIXERR_FILE_READ                 0x1006u
#define RIXERR_FILE_WRITE                0x1007u
#define RIXERR_ILLEGAL_FORMAT            0x1008u
#define RIXERR_ILLEGAL_MODE              0x1009u
#define RIXERR_DATA_CORRUPT              0x100Au
#define RIXERR_ILLEGAL_VALUE             0x100Bu
#define RIXERR_FAX_LINE                  0x100Cu
#define RIXERR_NO_IMAGE                  0x100Du
#define RIXERR_COMPRESSION_NOT_SUPPORTED 0x100Eu
#define RIXERR_COMPONENTS_NOT_SUPPORTED  0x100Fu
#define RIXERR_COLOR_NOT_SUPPORTED       0x1010u
#define RIXERR_FORMAT_NOT_SUPPORTED      0x1011u
#define RIXERR_CANCELED                  0x1012u
#define RIXERR_DECODE                    0x1013u

/* Compression flags: one describes a page; sets of them answer RIXATTR_SUPPORTED_COMPRESSIONS. */
#define RIXCOMP_NONE     0x1u
#define RIXCOMP_RLE      0x4u
#define RIXCOMP_LZW      0x8u
#define RIXCOMP_PACKBITS 0x10u
#define RIXCOMP_CCITT    0x20u
#define RIXCOMP_FAXG3    0x40u
#define RIXCOMP_FAXG4    0x80u
#define RIXCOMP_MMR      0x1000u
#define RIXCOMP_IPFIX    0x2000u
#define RIXCOMP_JPEG     0x4000u
#define RIXCOMP_PCD      0x8000u
#define RIXCOMP_JPEG_NEW 0x10000u
#define RIXCOMP_DEFLATE  0x20000u

/* Colour types of a handle. */
#define RIXCOLOR_BILEVEL 1u
#define RIXCOLOR_GRAY    2u
#define RIXCOLOR_PALETTE 4u
#define RIXCOLOR_RGB     8u
#define RIXCOLOR_CMYK    16u
#define RIXCOLOR_YCBCR   32u

/* Attribute ids. Answers are one u32 unless noted. */
#define RIXATTR_FORMAT_ID                 1u
#define RIXATTR_EXTENSION                 2u  /* text */
#define RIXATTR_DESCRIPTION               3u  /* text */
#define RIXATTR_FEATURES                  4u
#define RIXATTR_FEATURES_EX               5u
#define RIXATTR_BYTES_PER_LINE            20u
#define RIXATTR_DEFAULT_COMPRESSION       21u
#define RIXATTR_SUPPORTED_COMPRESSIONS    22u
#define RIXATTR_PAGE_COUNT                23u
#define RIXATTR_TEXT_24                   24u /* text; no module answers it */
#define RIXATTR_COMMENT                   25u /* text */
#define RIXATTR_COMPRESSION_NAME          26u /* text */
#define RIXATTR_COMPRESSION_SHORT_NAME    27u /* text */
#define RIXATTR_ROWS_DONE                 30u
#define RIXATTR_WIDTH                     31u
#define RIXATTR_HEIGHT                    32u
#define RIXATTR_SCALED_WIDTH              33u
#define RIXATTR_SCALED_HEIGHT             34u
#define RIXATTR_BITS_PER_PIXEL            35u
#define RIXATTR_COMPRESSION               36u
#define RIXATTR_PAGE                      37u
#define RIXATTR_X_RESOLUTION              38u
#define RIXATTR_Y_RESOLUTION              39u
#define RIXATTR_COLOR_TYPE                40u
#define RIXATTR_COMPRESSED_SIZE           41u
#define RIXATTR_COLOR_MAP                 42u /* bytes: entries of blue, green, red, 0 */
#define RIXATTR_NATIVE_BYTES_PER_LINE     50u
#define RIXATTR_NATIVE_WIDTH              51u
#define RIXATTR_NATIVE_HEIGHT             52u
#define RIXATTR_NATIVE_BITS_PER_PIXEL     53u
#define RIXATTR_NATIVE_X_RESOLUTION       54u
#define RIXATTR_NATIVE_Y_RESOLUTION       55u
#define RIXATTR_NATIVE_COLOR_TYPE         56u
#define RIXATTR_PROGRESS_USER             90u
#define RIXATTR_PROGRESS_RESULT           91u
#define RIXATTR_PROGRESS_PROC             92u /* a RixProgressProc: 8 bytes */
#define RIXATTR_FILE_HANDLE               93u /* i32, always 4 bytes */
#define RIXATTR_QUALITY                   94u
#define RIXATTR_PROGRESSIVE               2001u
#define RIXATTR_TIFF_TARGET_PRINTER       3000u /* bytes */
#define RIXATTR_TIFF_LEVEL                3001u
#define RIXATTR_TIFF_ROWS_PER_STRIP       3002u
#define RIXATTR_TIFF_WIDTH_ALIGNMENT      3003u
#define RIXATTR_TIFF_HEIGHT_ALIGNMENT     3004u

/* Bytes a RIXATTR_PROGRESS_PROC value takes, set and queried. */
#define RIXATTR_PROC_SIZE 8u

typedef struct RixHandle RixHandle;
typedef struct RixProgress RixProgress;

/* The host's progress callback: called between two rows with the handle's progress record;
 * a non-zero answer is stored into the record's result and stops the read or write. */
typedef int32_t (*RixProgressProc)(RixProgress *progress);

struct RixProgress {
    RixHandle *handle;      /* the handle that contains the record */
    uint32_t user;          /* free value of the host */
    uint32_t totalRows;     /* rows of the page being read or written */
    uint32_t rowsDone;      /* rows finished so far */
    int32_t result;         /* non-zero stops the running read or write */
    RixProgressProc proc;   /* the host's callback or NULL */
};

/* Procedure slots of a handle; every status is a KsRc (0 = success). */
typedef KsRc (*RixCloseProc)(RixHandle *handle);
typedef KsRc (*RixReadProc)(RixHandle *handle, void *pixels);
typedef KsRc (*RixWriteProc)(RixHandle *handle, const void *pixels);
typedef KsRc (*RixQueryAttrProc)(RixHandle *handle, uint32_t id, uint32_t length, void *answer);
typedef KsRc (*RixSetAttrProc)(RixHandle *handle, uint32_t id, uint32_t length, const void *value);
/* Answers 1 when it cannot serve the page or image (the caller falls back to Read or Write). */
typedef KsRc (*RixImageExtProc)(RixHandle *handle, struct ImageObject *image);

typedef struct RixHandleProcs {
    RixCloseProc Close;
    RixReadProc Read;
    RixWriteProc Write;
    RixQueryAttrProc QueryAttr;
    RixSetAttrProc SetAttr;
    RixImageExtProc ReadImageExt;   /* NULL: the module has no such road */
    RixImageExtProc WriteImageExt;  /* NULL: the module has no such road */
} RixHandleProcs;

/* The common part of every module handle; the module's own part follows it directly. */
struct RixHandle {
    char signature[8];        /* RIXSIG_TIF, RIXSIG_JPG or RIXSIG_PNG */
    uint32_t reserved1;
    char extension[4];        /* "TIF", "JPG", "PNG" */
    char description[64];
    int32_t fileHandle;       /* descriptor given to the open (-1 for none), 0 on a stream open */
    uint32_t formatId;
    uint32_t mode;            /* RIXOPEN_* bits given at open */
    uint32_t pageCount;
    uint32_t currentPage;     /* counted from 1 */
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    uint32_t compression;     /* one RIXCOMP_* flag */
    uint32_t colorType;       /* one RIXCOLOR_* flag */
    uint32_t xResolution;     /* pixels per metre, 0 = unknown */
    uint32_t yResolution;
    uint32_t scaledWidth;     /* requested output size of a read, 0 = none */
    uint32_t scaledHeight;
    uint32_t orientationFlag;
    uint32_t reserved2;
    RixProgress progress;
    RixHandleProcs procs;
    struct XioHandle *xio;    /* the stream all file I/O goes through, or NULL */
    uint32_t reserved3;
};

/* Generic entry points every module exports (RixOpen, _RixOpen, RixOpenXio, RixCheck, _RixCheck);
 * a host finds them with dlsym. */
typedef KsRc (*RixOpenProc)(int32_t fileHandle, RixHandle **handle, uint32_t mode, uint32_t reserved);
typedef KsRc (*RixOpenXioProc)(struct XioHandle *xio, RixHandle **handle, uint32_t mode);
/* 1 when the bytes begin a file of the module's format, else 0. */
typedef int32_t (*RixCheckProc)(const void *bytes, uint32_t count);

/* The generic entry points as each module defines them (_RixOpen and _RixCheck are aliases). */
RIX_EXPORT KsRc RixOpen(int32_t fileHandle, RixHandle **handle, uint32_t mode, uint32_t reserved);
RIX_EXPORT KsRc RixOpenXio(struct XioHandle *xio, RixHandle **handle, uint32_t mode);
RIX_EXPORT int32_t RixCheck(const void *bytes, uint32_t count);

/* Common open on an operating-system file handle. Builds a stream over the descriptor (read mode
 * when RIXOPEN_READ is set, else write mode for RIXOPEN_WRITE or RIXOPEN_ATTRIBUTES), pushes the
 * system-file layer without ownership and calls openStream. A file handle of -1 calls openStream
 * with a NULL stream. On success the handle's fileHandle is set and *ownsStream (when not NULL)
 * tells whether a stream was built; the module keeps that flag and closes the stream at Close.
 * On failure a built stream is closed completely; the descriptor always stays the caller's.
 * illegalModeText, when not NULL, is traced before RIXERR_ILLEGAL_MODE. */
KsRc RixOpenFileHandle(int32_t fileHandle, RixHandle **handle, uint32_t mode,
                       RixOpenXioProc openStream, const char *illegalModeText,
                       uint32_t *ownsStream);

/* Byte-order access over a stream. Writers answer 1 when every byte was written, else 0.
 * Readers answer the value, or 0 when fewer bytes than asked for could be read. */
int XioWriteU32LE(struct XioHandle *xio, uint32_t value);
int XioWriteU32BE(struct XioHandle *xio, uint32_t value);
int XioWriteU32(struct XioHandle *xio, uint32_t value, int bigEndian);
int XioWriteU16LE(struct XioHandle *xio, uint16_t value);
int XioWriteU16BE(struct XioHandle *xio, uint16_t value);
int XioWriteU16(struct XioHandle *xio, uint16_t value, int bigEndian);
int XioWriteU8(struct XioHandle *xio, uint8_t value);
uint32_t XioReadU32LE(struct XioHandle *xio);
uint32_t XioReadU32BE(struct XioHandle *xio);
uint32_t XioReadU32(struct XioHandle *xio, int bigEndian);
uint16_t XioReadU16LE(struct XioHandle *xio);
uint16_t XioReadU16BE(struct XioHandle *xio);
uint16_t XioReadU16(struct XioHandle *xio, int bigEndian);

/* Answers the attributes kept in the common part of a handle that the caller has validated.
 * palette is the module's 256 entries of blue, green, red, 0, or NULL when it has none.
 * RIXERR_ATTR_NOT_SUPPORTED leaves the id to the module (the answer buffer cleared). */
KsRc RixQueryAttrCommon(RixHandle *handle, uint32_t id, uint32_t length, void *answer,
                        const uint8_t *palette);

#ifdef __cplusplus
}
#endif
#endif
