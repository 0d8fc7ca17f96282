/* A stand-in for the TIFF module that the host tests build at test time and hand to rixconv
 * through RIX_MODULE_PATH, to follow the host's page roads (page selection, every page, one Write
 * per page, the compression and quality set before Write, the colour map, progress) while the real
 * module does not read or write pages yet.
 *
 * Read: a file that begins with "MOCKTIFF" has four pages, each filled by Fill():
 *   1: 5 x 3, 24 bpp RGB     2: 4 x 2, 8 bpp gray     3: 9 x 2, 1 bpp bilevel     4: 3 x 3, 4 bpp palette
 * Write: every Write appends one line to the file:
 *   "write W H BPP COLOR COMPRESSION QUALITY MAP PIXELS\n"
 * with MAP the colour map entries set since the last Write, and PIXELS "same" when the buffer
 * holds what Fill() gives for a page of that description, else "changed". A Write of an 8 bpp page
 * with Deflate fails with RIXERR_DATA_CORRUPT, to follow a failure in the middle of a file. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "rixframe.h"

typedef struct Mock {
    RixHandle c;
    int32_t fd;
    uint32_t quality, mapEntries;
    uint8_t map[1024];
} Mock;

static const struct { uint32_t w, h, bpp, color, compression; } pages[] = {
    {5, 3, 24, RIXCOLOR_RGB, RIXCOMP_LZW},
    {4, 2, 8, RIXCOLOR_GRAY, RIXCOMP_DEFLATE},
    {9, 2, 1, RIXCOLOR_BILEVEL, RIXCOMP_FAXG4},
    {3, 3, 4, RIXCOLOR_PALETTE, RIXCOMP_PACKBITS},
};

static uint32_t Stride(const RixHandle *c) { return (c->width * c->bitsPerPixel + 31) / 32 * 4; }

static void Fill(const RixHandle *c, uint8_t *pixels) {
    uint32_t n = Stride(c) * c->height;
    for (uint32_t i = 0; i < n; ++i) pixels[i] = (uint8_t)(i * 7 + c->width * 3 + c->bitsPerPixel);
}

static void SelectPage(RixHandle *c, uint32_t page) {
    c->currentPage = page;
    c->width = pages[page - 1].w;
    c->height = pages[page - 1].h;
    c->bitsPerPixel = pages[page - 1].bpp;
    c->colorType = pages[page - 1].color;
    c->compression = pages[page - 1].compression;
    c->xResolution = c->yResolution = 2835;
}

/* Counts the rows through the progress record as the strip codecs do. */
static KsRc Rows(RixHandle *c) {
    c->progress.totalRows = c->height;
    c->progress.rowsDone = 0;
    c->progress.result = 0;
    for (uint32_t y = 0; y < c->height; ++y) {
        ++c->progress.rowsDone;
        if (c->progress.proc) c->progress.result = c->progress.proc(&c->progress);
        if (c->progress.result) return RIXERR_CANCELED;
    }
    return KS_OK;
}

static KsRc MockClose(RixHandle *h) {
    free(h);
    return KS_OK;
}

static KsRc MockRead(RixHandle *h, void *pixels) {
    if (!(h->mode & RIXOPEN_READ)) return RIXERR_ILLEGAL_MODE;
    Fill(h, pixels);
    return Rows(h);
}

static KsRc MockWrite(RixHandle *h, const void *pixels) {
    Mock *m = (Mock *)h;
    if (!(h->mode & RIXOPEN_WRITE)) return RIXERR_ILLEGAL_MODE;
    if (h->bitsPerPixel == 8 && h->compression == RIXCOMP_DEFLATE) return RIXERR_DATA_CORRUPT;
    uint32_t n = Stride(h) * h->height;
    uint8_t *expected = malloc(n ? n : 1);
    if (!expected) return RIXERR_OUT_OF_MEMORY;
    Fill(h, expected);
    int same = memcmp(expected, pixels, n) == 0;
    free(expected);
    char line[160];
    int length = snprintf(line, sizeof line, "write %u %u %u %u %u %u %u %s\n", h->width, h->height,
                          h->bitsPerPixel, h->colorType, h->compression, m->quality, m->mapEntries,
                          same ? "same" : "changed");
    m->mapEntries = 0;
    if (write(m->fd, line, (size_t)length) != length) return RIXERR_FILE_WRITE;
    return Rows(h);
}

static KsRc PutU32(void *answer, uint32_t length, uint32_t v) {
    if (length < 4) return RIXERR_ILLEGAL_VALUE;
    memcpy(answer, &v, 4);
    return KS_OK;
}

static KsRc MockQueryAttr(RixHandle *h, uint32_t id, uint32_t length, void *answer) {
    switch (id) {
    case RIXATTR_DESCRIPTION: snprintf(answer, length, "Mock TIFF"); return KS_OK;
    case RIXATTR_WIDTH: return PutU32(answer, length, h->width);
    case RIXATTR_HEIGHT: return PutU32(answer, length, h->height);
    case RIXATTR_BITS_PER_PIXEL: return PutU32(answer, length, h->bitsPerPixel);
    case RIXATTR_COLOR_TYPE:
    case RIXATTR_NATIVE_COLOR_TYPE: return PutU32(answer, length, h->colorType);
    case RIXATTR_COMPRESSION: return PutU32(answer, length, h->compression);
    case RIXATTR_X_RESOLUTION: return PutU32(answer, length, h->xResolution);
    case RIXATTR_Y_RESOLUTION: return PutU32(answer, length, h->yResolution);
    case RIXATTR_BYTES_PER_LINE: return PutU32(answer, length, Stride(h));
    case RIXATTR_PAGE_COUNT: return PutU32(answer, length, h->pageCount);
    case RIXATTR_PAGE: return PutU32(answer, length, h->currentPage);
    case RIXATTR_DEFAULT_COMPRESSION:
        return PutU32(answer, length, h->bitsPerPixel == 1 ? RIXCOMP_FAXG4 : RIXCOMP_PACKBITS);
    case RIXATTR_SUPPORTED_COMPRESSIONS:
        return PutU32(answer, length, h->bitsPerPixel == 1 ? 0xF9u : h->bitsPerPixel == 4 ? 0x20019u : 0x34019u);
    case RIXATTR_COLOR_MAP: {
        uint32_t n = 1u << h->bitsPerPixel;
        if (h->bitsPerPixel > 8 || length < 4 * n) return RIXERR_COLOR_NOT_SUPPORTED;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t *e = (uint8_t *)answer + 4 * i;
            e[0] = e[1] = e[2] = (uint8_t)(i * (255 / (n - 1)));
            if (h->colorType == RIXCOLOR_PALETTE) e[0] = (uint8_t)(255 - e[0]);
            e[3] = 0;
        }
        return KS_OK;
    }
    default: return RIXERR_ATTR_NOT_SUPPORTED;
    }
}

static KsRc MockSetAttr(RixHandle *h, uint32_t id, uint32_t length, const void *value) {
    Mock *m = (Mock *)h;
    if (id == RIXATTR_PROGRESS_PROC) {
        if (length < RIXATTR_PROC_SIZE) return RIXERR_ILLEGAL_VALUE;
        memcpy(&h->progress.proc, value, sizeof h->progress.proc);
        return KS_OK;
    }
    if (id == RIXATTR_COLOR_MAP) {
        if (length > sizeof m->map || length % 4) return RIXERR_ILLEGAL_VALUE;
        memcpy(m->map, value, length);
        m->mapEntries = length / 4;
        return KS_OK;
    }
    uint32_t v = 0;
    memcpy(&v, value, 4);
    switch (id) {
    case RIXATTR_PAGE:
        if (v == 0 || v > h->pageCount) return RIXERR_ATTR_NOT_SUPPORTED;
        SelectPage(h, v);
        return KS_OK;
    case RIXATTR_WIDTH: h->width = v; return KS_OK;
    case RIXATTR_HEIGHT: h->height = v; return KS_OK;
    case RIXATTR_BITS_PER_PIXEL: h->bitsPerPixel = v; return KS_OK;
    case RIXATTR_COLOR_TYPE: h->colorType = v; return KS_OK;
    case RIXATTR_COMPRESSION: h->compression = v; return KS_OK;
    case RIXATTR_X_RESOLUTION: h->xResolution = v; return KS_OK;
    case RIXATTR_Y_RESOLUTION: h->yResolution = v; return KS_OK;
    case RIXATTR_QUALITY: m->quality = v; return KS_OK;
    default: return RIXERR_ATTR_NOT_SUPPORTED;
    }
}

__attribute__((visibility("default"))) int32_t RixCheck(const void *bytes, uint32_t count) {
    return count >= 8 && memcmp(bytes, "MOCKTIFF", 8) == 0;
}

__attribute__((visibility("default"))) KsRc RixOpen(int32_t fileHandle, RixHandle **handle, uint32_t mode,
                                                    uint32_t reserved) {
    (void)reserved;
    Mock *m = calloc(1, sizeof *m);
    if (!m) return RIXERR_OUT_OF_MEMORY;
    m->fd = fileHandle;
    RixHandle *c = &m->c;
    memcpy(c->signature, RIXSIG_TIF, sizeof RIXSIG_TIF);
    c->mode = mode;
    c->fileHandle = fileHandle;
    c->progress.handle = c;
    c->procs.Close = MockClose;
    c->procs.Read = MockRead;
    c->procs.Write = MockWrite;
    c->procs.QueryAttr = MockQueryAttr;
    c->procs.SetAttr = MockSetAttr;
    if (mode & RIXOPEN_READ) {
        c->pageCount = 4;
        SelectPage(c, 1);
    }
    *handle = c;
    return KS_OK;
}
