/* The image object: one raster in the common pixel layout with its size, depth, colour type,
 * row order, resolution and palette; the procedures that own its buffers; an optional query
 * callback that decodes coded data into the raster on first use; a cached scaled view and an
 * optional lock.  Also the reference-counted compressed-data container (RixCodecData) that the
 * format modules hand to the query callback.
 *
 * Hosts build image objects with their own copy of this library, so the layout of ImageObject,
 * ImgResolution, RixCodecData and RixCodecItem and the query-callback protocol are an interface:
 * natural x86-64 alignment (pointers and procedures 8 bytes, 32-bit fields 32-bit), no packing.
 *
 * Raster layout: stride = ((cx * bitsPerPixel + 31) / 32) * 4 bytes, rasterSize = cy * stride.
 * 1 bpp: most significant bit leftmost, 1 = white, 0 = black.  4 bpp: high nibble leftmost.
 * 8 bpp: palette index or gray level.  24 bpp: blue, green, red.  Rows follow rowOrder.
 * Sizes, strides and raster sizes are computed in 64 bits; a raster or row that does not fit a
 * signed 32-bit byte count is refused, never wrapped.
 *
 * Ownership: a buffer registered with a free procedure (raster, palette, query data) belongs to
 * the object and is released with it; one registered without stays its giver's and must outlive
 * its use by the object.  An object is released by the destroy and buffer procedures it carries,
 * i.e. by the code that made it: an object that a module's decoder filled carries that module's
 * buffer procedures, so it must be destroyed (or its raster detached) before the module is
 * unloaded.  The library never locks an object by itself; callers that share one use ImgLock and
 * ImgUnlock.
 *
 * Conventions: every public operation checks that the object is not NULL and starts with the
 * bytes 'I','M','G','E' (else 3, KSERR_ILLEGAL_HANDLE), reports every failure with the standard
 * error report and returns the code unchanged.  The ...Internal forms do the same work without
 * the check; the rest of the library calls them.
 */
#ifndef IMG_H
#define IMG_H

#include <stddef.h>
#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Values ---------------------------------------------------------------------------- */

/* The four signature bytes, in memory order. */
#define IMG_SIGNATURE "IMGE"

/* rowOrder */
#define IMG_ROWS_BOTTOM_UP 0 /* first raster row is the bottom image row (new objects) */
#define IMG_ROWS_TOP_DOWN  1 /* first raster row is the top image row */

/* colorType */
#define IMG_COLOR_DERIVE  0 /* not set: derived from bits per pixel and palette */
#define IMG_COLOR_BILEVEL 1
#define IMG_COLOR_GRAY    2
#define IMG_COLOR_PALETTE 3
#define IMG_COLOR_RGB     4 /* 24 bpp blue, green, red */
#define IMG_COLOR_32BPP   5

/* ImgResolution.unit; any other value is taken as dots per inch. */
#define IMG_RES_DPI 0
#define IMG_RES_DPM 1 /* dots per metre */

/* queryKind: the kind of coded data behind the query callback. */
#define IMG_CODEC_NONE     0  /* nothing pending; set by the JPEG decoder once it delivered */
#define IMG_CODEC_RAW      1  /* packed uncompressed rows in one buffer */
#define IMG_CODEC_JPEG     2  /* one complete JPEG stream; queryData is then always a
                                 RixCodecData (the TIFF writer copies its bytes) */
#define IMG_CODEC_JPEG_NEW 4  /* new-style TIFF JPEG data (no decoder) */
#define IMG_CODEC_G4       6  /* CCITT Group 4 strips, one container item per strip */
#define IMG_CODEC_FAX2D    7  /* MMR data: first line one-dimensional, then two-dimensional */
#define IMG_CODEC_LZW      10 /* TIFF LZW strip data */
#define IMG_CODEC_DEFLATE  12 /* Deflate data */

/* Flags of ImgQueryDataScaled */
#define IMG_SCALED_BILEVEL_AS_GRAY 1 /* show a reduced 1-bpp image as 16 gray levels */

/* ---- Records ----------------------------------------------------------------------------- */

typedef struct ImgResolution {
    int32_t x;
    int32_t y;
    uint8_t unit; /* IMG_RES_*; 3 pad bytes follow (12 bytes in all) */
} ImgResolution;

typedef struct ImageObject ImageObject;

/* Frees a raster or palette buffer; the result is not used. KsMemFree is the default. */
typedef KsRc (*ImgFreeProc)(void *buffer);
/* Resizes a raster buffer; the new buffer or NULL (the old one then stays valid). */
typedef void *(*ImgReallocProc)(void *buffer, int32_t size);
/* Destroys an object (ImgFreeObject for objects made by ImgCreate); the result is ignored. */
typedef KsRc (*ImgDestroyProc)(ImageObject *img);

/* The lazy decoder.
 * Unscaled call (raster road): size points at img->size, target NULL, scaled 0, handled NULL;
 *   the decoder fills img's own raster at its current size.
 * Scaled call: size is the requested size, target the object to receive the image at that
 *   size, scaled 1, *handled preset to 0.  A decoder that fills target itself sets *handled = 1;
 *   otherwise it decodes into img at its current size and the library scales from there.
 * While it runs img->queryProc is NULL, so it may use any operation on img without re-entry.
 * Decoders answer 4 (KSERR_ILLEGAL_FORMAT) when img's kind is not theirs.  0 is success. */
typedef KsRc (*ImgQueryProc)(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                             int32_t scaled, int32_t *handled);
/* Reads only the header of img's coded data and answers its attributes; run once when the
   callback is installed. */
typedef KsRc (*ImgQueryInfoProc)(ImageObject *img, int32_t *bitsPerPixel, int32_t size[2],
                                 ImgResolution *resolution, uint8_t *colorType, uint8_t *rowOrder);
/* Releases callback data (RixCodecDataRelease for a container); the result is not used. */
typedef KsRc (*ImgDataFreeProc)(void *data);
/* Gives the data for a copy of the object in *out (RixCodecDataAddRef for a container). */
typedef KsRc (*ImgDataCopyProc)(void *data, void **out);

struct ImageObject {
    char signature[4];               /*   0 'I','M','G','E' */
    uint8_t *raster;                 /*   8 pixel buffer or NULL */
    int32_t bitsPerPixel;            /*  16 0 for a new object; the setter takes 1, 4, 8, 24, 32 */
    int32_t size[2];                 /*  20 current cx, cy */
    int32_t nativeSize[2];           /*  28 cx, cy of the image in its source */
    ImgResolution resolution;        /*  36 always dots per inch once set */
    ImgResolution nativeResolution;  /*  48 */
    uint8_t *palette;                /*  64 4-byte entries blue, green, red, 0; NULL = none */
    uint8_t colorType;               /*  72 IMG_COLOR_* */
    uint8_t rowOrder;                /*  73 IMG_ROWS_* */
    int32_t reallocNeeded;           /*  76 1: the raster must be (re)allocated before use */
    uint32_t rasterSize;             /*  80 bytes of the raster as last allocated or given */
    ImgReallocProc rasterReallocProc;/*  88 */
    ImgFreeProc rasterFreeProc;      /*  96 NULL: the raster is its giver's */
    ImgFreeProc paletteFreeProc;     /* 104 NULL: the palette is its giver's */
    ImgDestroyProc destroyProc;      /* 112 */
    ImgQueryProc queryProc;          /* 120 pending lazy decoder or NULL */
    void *queryData;                 /* 128 */
    ImgDataFreeProc queryDataFreeProc; /* 136 */
    ImgDataCopyProc queryDataCopyProc; /* 144 */
    int32_t maxZoom;                 /* 152 limit of the scaled deliveries; -1 = none */
    ImageObject *view;               /* 160 cached scaled view, owned */
    uint32_t mutex;                  /* 168 lock handle, 0 until ImgLock */
    uint8_t queryKind;               /* 172 IMG_CODEC_* */
};                                   /* 176 bytes */

/* ---- Creation, destruction, attributes ------------------------------------------------- */

KsRc ImgCreate(ImageObject **out);
KsRc ImgDestroy(ImageObject *img);        /* runs destroyProc (none: nothing); 0 */
KsRc ImgDestroyIfAny(ImageObject *img);   /* NULL: 0 without a report */
KsRc ImgFreeObject(ImageObject *img);     /* destroyProc of ImgCreate's objects */

KsRc ImgSetSize(ImageObject *img, const int32_t size[2]);
KsRc ImgQuerySize(ImageObject *img, int32_t size[2]);
KsRc ImgSetNativeSize(ImageObject *img, const int32_t size[2]);
KsRc ImgQueryNativeSize(ImageObject *img, int32_t size[2]);
int32_t ImgQueryWidth(ImageObject *img);
int32_t ImgQueryHeight(ImageObject *img);
KsRc ImgSetBitsPerPixel(ImageObject *img, int32_t bitsPerPixel);
KsRc ImgQueryBitsPerPixel(ImageObject *img, int32_t *bitsPerPixel);
/* Row and raster size of the current size and depth; 2 when they do not fit 32 bits signed. */
KsRc ImgQueryBytesPerLine(ImageObject *img, int32_t *bytes);
KsRc ImgQueryDataSize(ImageObject *img, int32_t *bytes);
KsRc ImgSetColorType(ImageObject *img, uint8_t colorType);
KsRc ImgQueryColorType(ImageObject *img, uint8_t *colorType);
/* reorder != 0 first flips the raster (decoding a pending callback). */
KsRc ImgSetRowOrder(ImageObject *img, uint8_t rowOrder, int32_t reorder);
KsRc ImgQueryRowOrder(ImageObject *img, uint8_t *rowOrder);
KsRc ImgSetResolution(ImageObject *img, const ImgResolution *resolution);
KsRc ImgQueryResolution(ImageObject *img, ImgResolution *resolution);
KsRc ImgSetNativeResolution(ImageObject *img, const ImgResolution *resolution);
KsRc ImgQueryNativeResolution(ImageObject *img, ImgResolution *resolution);
KsRc ImgSetMaxZoom(ImageObject *img, int32_t maxZoom);
KsRc ImgSetCallbackKind(ImageObject *img, uint8_t kind);
KsRc ImgQueryCallbackKind(ImageObject *img, uint8_t *kind);
/* 4 without a report when no data is installed (*data untouched). */
KsRc ImgQueryCallbackData(ImageObject *img, void **data);
int32_t ImgIsReallocNeeded(ImageObject *img);
int32_t ImgHasPalette(ImageObject *img);

/* ---- Raster buffers and palettes ----------------------------------------------------------- */

/* The default raster procedures: ImgMemRealloc (KsMemRealloc for the signed size) and KsMemFree. */
void *ImgMemRealloc(void *buffer, int32_t size);

KsRc ImgAllocateData(ImageObject *img);
/* Allocates as ImgAllocateData and sets every byte to 0xFF; a pending callback is not run. */
KsRc ImgFillWhite(ImageObject *img);
/* Lends pixels (NULL refused with 2): they must hold rasterSize bytes of the current size and
   depth and outlive their use; the caller keeps them. */
KsRc ImgSetDataPointer(ImageObject *img, uint8_t *pixels);
/* With freeProc: the object takes the buffer (and reallocProc).  Without: copies rasterSize
   bytes from pixels into the object's own raster. */
KsRc ImgSetDataEx(ImageObject *img, uint8_t *pixels, ImgReallocProc reallocProc, ImgFreeProc freeProc);
/* Gives the raster up: *freeProc (when given) = its free procedure; the object holds none. */
KsRc ImgDetachData(ImageObject *img, ImgFreeProc *freeProc);
/* Copies rasterSize bytes (after a pending decode) to dst, which must hold ImgQueryDataSize
   bytes of the size the object has after decoding: a decoder may change the size. */
KsRc ImgCopyDataOut(ImageObject *img, uint8_t *dst);
int32_t ImgHasDataOfSize(ImageObject *img, const int32_t size[2]);

/* The held palette, or the shared default gray palette of 1, 4 or 8 bpp (read only). */
KsRc ImgQueryPalette(ImageObject *img, uint8_t **palette);
/* Copies 2, 16 or 256 entries (1, 4, 8 bpp; 9 for other depths) to dst. */
KsRc ImgQueryPaletteCopy(ImageObject *img, uint8_t *dst);
/* Lends a palette (the caller keeps it). */
KsRc ImgSetPalette(ImageObject *img, uint8_t *palette);
/* With freeProc: adopts palette.  Without: copies 8, 64 or 1024 bytes (1, 4, 8 bpp) into the
   object's own palette buffer.  9 for other depths. */
KsRc ImgSetPaletteCopy(ImageObject *img, uint8_t *palette, ImgFreeProc freeProc);
KsRc ImgAllocPalette(ImageObject *img);

/* ---- Query callback and lazy decoding -------------------------------------------------- */

KsRc ImgSetQueryCallback(ImageObject *img, uint8_t kind, ImgQueryProc proc, ImgQueryInfoProc info,
                         void *data, ImgDataFreeProc freeProc, ImgDataCopyProc copyProc);
KsRc ImgSetQueryProcs(ImageObject *img, ImgQueryProc proc, void *data, ImgDataFreeProc freeProc,
                      ImgDataCopyProc copyProc);
/* Runs a pending callback, allocates the raster when needed, answers it. */
KsRc ImgQueryData(ImageObject *img, uint8_t **raster);
/* The scaled deliveries.  A request for the size the cached view holds is answered from it; the
   view is refilled after a new callback, new pixels or a new palette are given to the object
   through these operations, or a decode ran, but not after pixels were written straight into
   the raster.  An object with neither a valid raster nor a pending callback cannot be scaled (2). */
KsRc ImgScaleCopy(ImageObject **out, ImageObject *src, const int32_t size[2]);
KsRc ImgQueryDataScaled(ImageObject *img, uint8_t **raster, const int32_t size[2], int32_t flags,
                        ImageObject **view);
/* dst must hold the raster of the answered view (ImgQueryDataSize of *view). */
KsRc ImgCopyDataOutScaled(ImageObject *img, uint8_t *dst, const int32_t size[2], ImageObject **view);

/* ---- Copy, lock, dump ------------------------------------------------------------------- */
/* Copies src into dst: size, depth, resolution, row order, palette, the coded data (a new
   reference through src's copy procedure; without one the copy gets no callback) and a byte
   copy of a valid raster.  No signature checks (internal). */
KsRc ImgAssign(ImageObject *dst, ImageObject *src);
KsRc ImgDuplicate(ImageObject **out, ImageObject *src);
/* A new object that lends src's raster (obtained first: a pending decoder runs) and palette. */
KsRc ImgCreateFromInfo(ImageObject **out, ImageObject *src);
/* The object's lock: a recursive mutex made on first use. */
KsRc ImgLock(ImageObject *img);
KsRc ImgUnlock(ImageObject *img);
/* Bytes of the rasters of the object and its chain of views; 7 beyond 2^31 - 1. */
KsRc ImgQueryMemorySize(ImageObject *img, int32_t *out);
/* Prints a 1-bpp image as '.' (white) and '*' (black) to standard output, top row first. */
KsRc ImgDumpBW(ImageObject *img, void *unused, int32_t maxColumns, int32_t maxRows);

/* ---- Pixel export and import ----------------------------------------------------------- */
#define IMG_CELL_ALIGN_PACKED 1
/* Packed (align 1): (cx x cy + 7) / 8 bytes, one bit per pixel, no row padding; else align is a
   positive multiple of 8 and every line holds (align / 8) x ((cx x bpp + align - 1) / align)
   bytes, cy lines.  Other alignments: 9. */
KsRc ImgExportData(ImageObject *img, uint8_t *dst, int32_t align, int32_t invert, uint8_t rowOrder);
KsRc ImgImportData(ImageObject *img, const uint8_t *src, int32_t align, int32_t invert);
/* Tiles a packed 1-bpp cell (bit 1 = ink) over an area of a bare 1-bpp raster of imageSize,
   starting at (cell->x, cell->y); cell->cx, cell->cy are the cell's size. */
struct RECT;
KsRc AfpFillImageFromCell(const uint8_t *pCellData, int32_t cellBytes, uint8_t *pbImgData,
                          const int32_t imageSize[2], const struct RECT *cell, const int32_t area[2]);

/* ---- Internal forms (no signature check) ---------------------------------------------------- */

KsRc ImgCreateObject(ImageObject **out);
KsRc ImgCallDestroyProc(ImageObject *img);
KsRc ImgQuerySizeInternal(ImageObject *img, int32_t size[2]);
KsRc ImgSetSizeInternal(ImageObject *img, const int32_t size[2]);
KsRc ImgSetBitsPerPixelInternal(ImageObject *img, int32_t bitsPerPixel);
KsRc ImgQueryColorTypeInternal(ImageObject *img, uint8_t *colorType);
/* With reorder: runs a pending callback itself, then flips. */
KsRc ImgSetRowOrderInternal(ImageObject *img, uint8_t rowOrder, int32_t reorder);

KsRc ImgAllocateDataInternal(ImageObject *img);
KsRc ImgFreeData(ImageObject *img);
KsRc ImgSetDataValid(ImageObject *img);
int32_t ImgHasDataOfSizeInternal(ImageObject *img, const int32_t size[2]);
KsRc ImgQueryPaletteInternal(ImageObject *img, uint8_t **palette);
KsRc ImgSetPaletteInternal(ImageObject *img, uint8_t *palette);
KsRc ImgSetPaletteCopyInternal(ImageObject *img, uint8_t *palette, ImgFreeProc freeProc);
KsRc ImgAllocPaletteInternal(ImageObject *img);

/* The one place where a decoder is called. */
KsRc ImgCallQueryProc(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                      int32_t scaled, int32_t *handled);
/* The release rule: once size has reached nativeSize in both axes, releases the callback data
   and removes the callback (the kind byte stays).  Used after a decode that was not a handled
   scaled target. */
void ImgReleaseCallbackAtNativeSize(ImageObject *img);
KsRc ImgQueryDataInternal(ImageObject *img, uint8_t **raster);

/* Row bytes and raster bytes of a size and depth in the common layout; 0 when they do not
   fit a signed 32-bit byte count (or an argument is negative). */
int ImgComputeRasterSize(int32_t cx, int32_t cy, int32_t bitsPerPixel, uint32_t *stride,
                         uint32_t *rasterSize);

/* ---- Compressed-data container ----------------------------------------------------------- */

/* Frees a buffer adopted by a container or an external item. */
typedef KsRc (*RixCodecFreeProc)(void *buffer);

typedef struct RixCodecItem {
    uint32_t offset;               /*  0 start of the item's bytes in data */
    int32_t band[4];               /*  4 TIFF strips: 0, first row, width, last row */
    void *external;                /* 24 the item's own bytes (appended with a free procedure) */
    uint32_t length;               /* 32 bytes of a copied item */
    RixCodecFreeProc externalFree; /* 40 */
} RixCodecItem;                    /* 48 bytes */

typedef struct RixCodecData {
    uint8_t *data;                 /*  0 contiguous coded bytes */
    RixCodecFreeProc dataFree;     /*  8 set when an adopted buffer; NULL: memory table */
    uint32_t length;               /* 16 */
    uint32_t itemCapacity;         /* 20 */
    uint32_t itemCount;            /* 24 */
    uint32_t samplesPerPixel;      /* 28 samples per pixel of LZW data */
    uint32_t reserved1;            /* 32 */
    RixCodecItem *items;           /* 40 */
    uint8_t itemMode;              /* 48 0: no item table */
    void *auxBuffer;               /* 56 freed with the container */
    int32_t refCount;              /* 64 changed atomically */
    uint8_t colorModel;            /* 68 */
    uint8_t kind;                  /* 69 IMG_CODEC_* */
    uint32_t invert;               /* 72 */
    uint32_t predictor;            /* 76 */
    uint32_t reserved2;            /* 80 */
} RixCodecData;                    /* 88 bytes */

/* capacity and mode are both 0 (no item table) or both non-zero; else 2. */
KsRc RixCodecDataCreate(RixCodecData **out, uint32_t itemCapacity, uint8_t itemMode);
/* A new reference: refCount + 1, *out = container.  The ImgDataCopyProc of a container. */
KsRc RixCodecDataAddRef(void *container, void **out);
/* refCount - 1; the last release destroys the container with everything it holds (extra
   releases are ignored).  Always 0.  The ImgDataFreeProc of a container. */
KsRc RixCodecDataRelease(void *container);
/* Appends an item: with freeProc the pointer is recorded as external (no copy); without, the
   length bytes are copied to the end of data.  2 without item table, on a full table, or when
   data is an adopted buffer; 44 out of memory or when the total would not fit 32 bits. */
KsRc RixCodecDataAppend(RixCodecData *container, const void *bytes, const int32_t band[4],
                        uint32_t length, RixCodecFreeProc freeProc);
/* With freeProc: adopts bytes.  Without: keeps a copy.  A buffer held before is released. */
KsRc RixCodecDataSetBuffer(RixCodecData *container, void *bytes, uint32_t length,
                           RixCodecFreeProc freeProc);
KsRc RixCodecDataSetInvert(RixCodecData *container, uint32_t invert);
KsRc RixCodecDataSetPredictor(RixCodecData *container, uint32_t predictor);
KsRc RixCodecDataSetKind(RixCodecData *container, uint8_t kind);
KsRc RixCodecDataSetColorModel(RixCodecData *container, uint8_t colorModel);
KsRc RixCodecDataSetSamplesPerPixel(RixCodecData *container, uint32_t samplesPerPixel);

#ifdef __cplusplus
}
#endif
#endif
