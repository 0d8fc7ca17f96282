/* rixconv: an example host of the format modules.
 *
 * It loads every module of its table from the folder its own executable lies in (a module that
 * is not there is skipped) and asks each module's RixCheck about the first bytes of a file; the
 * first module that recognises the file serves it, driven only through the handle's procedure
 * slots.
 *
 *   rixconv FILE...        prints the attributes of every page of each file
 *   rixconv -o OUT IN      converts the first page of IN into OUT
 *
 * Converting reads IN's pixels through the Read slot into a buffer in the common layout (rows
 * padded to 32 bits, bottom row first, 24-bit pixels blue-green-red) sized from IN's attributes,
 * and writes them with the module chosen by OUT's extension: .jpg/.jpeg (JPEG), .png (PNG),
 * .tif/.tiff (TIFF). The output gets IN's width, height, bits per pixel, colour type and
 * resolution (JPEG at quality 75); pixels are converted where the writer needs it: PNG takes
 * 24-bit RGB only, so gray and palette images (1, 2, 4 or 8 bits with their colour map) are
 * expanded to 24 bits; JPEG takes 8-bit gray or 24-bit RGB, so palette images are expanded to
 * 24 bits and gray images of fewer bits to 8. Images larger than 1 GiB are refused. A failed
 * conversion removes OUT; IN and OUT must be different files.
 *
 * The exit status is 0 when every file was recognised and described (or the conversion was
 * written and closed), 1 otherwise, 2 for a wrong command line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rixframe.h"

/* The modules a host knows, in the order they are asked. */
struct ModuleEntry {
    const char *file;        /* shared library in the host's folder */
    const char *name;        /* short name for messages */
    uint32_t extraOpenMode;  /* mode bits besides RIXOPEN_READ */
    void *library;
    RixCheckProc check;
    RixOpenProc open;
};

static struct ModuleEntry modules[] = {
    {"librixtif.so", "TIFF", RIXOPEN_COUNT_PAGES, NULL, NULL, NULL},
    {"librixjpg.so", "JPEG", 0, NULL, NULL, NULL},
    {"librixpng.so", "PNG", 0, NULL, NULL, NULL},
};
#define MODULE_COUNT (sizeof modules / sizeof modules[0])

/* The folder of the running executable, with a trailing '/'. */
static int ExecutableFolder(char *out, size_t size) {
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    char *slash = strrchr(out, '/');
    if (!slash) return 0;
    slash[1] = '\0';
    return 1;
}

static int LoadModules(void) {
    char folder[PATH_MAX];
    int loaded = 0;
    if (!ExecutableFolder(folder, sizeof folder)) {
        fprintf(stderr, "rixconv: cannot find its own folder\n");
        return 0;
    }
    for (size_t i = 0; i < MODULE_COUNT; ++i) {
        struct ModuleEntry *m = &modules[i];
        char path[PATH_MAX + 64];
        snprintf(path, sizeof path, "%s%s", folder, m->file);
        if (access(path, F_OK) != 0) continue; /* not built: skipped */
        m->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!m->library) {
            fprintf(stderr, "rixconv: %s: %s\n", m->file, dlerror());
            continue;
        }
        m->check = (RixCheckProc)dlsym(m->library, "RixCheck");
        m->open = (RixOpenProc)dlsym(m->library, "RixOpen");
        if (!m->check || !m->open) {
            fprintf(stderr, "rixconv: %s lacks RixCheck or RixOpen\n", m->file);
            dlclose(m->library);
            m->library = NULL;
            continue;
        }
        ++loaded;
    }
    return loaded;
}

static uint32_t QueryU32(RixHandle *h, uint32_t id, KsRc *rc) {
    uint32_t v = 0;
    *rc = h->procs.QueryAttr(h, id, sizeof v, &v);
    return v;
}

static const char *ColorName(uint32_t type) {
    switch (type) {
    case RIXCOLOR_BILEVEL: return "bilevel";
    case RIXCOLOR_GRAY: return "gray";
    case RIXCOLOR_PALETTE: return "palette";
    case RIXCOLOR_RGB: return "rgb";
    case RIXCOLOR_CMYK: return "cmyk";
    case RIXCOLOR_YCBCR: return "ycbcr";
    default: return "unknown";
    }
}

/* Prints one attribute line: the value, or the status when the module does not answer it. */
static void PrintU32(RixHandle *h, const char *label, uint32_t id) {
    KsRc rc;
    uint32_t v = QueryU32(h, id, &rc);
    if (rc == KS_OK)
        printf("    %-18s %u\n", label, v);
    else
        printf("    %-18s (status 0x%x)\n", label, rc);
}

static void PrintPage(RixHandle *h) {
    KsRc rc;
    char text[256];
    PrintU32(h, "width", RIXATTR_WIDTH);
    PrintU32(h, "height", RIXATTR_HEIGHT);
    PrintU32(h, "bits per pixel", RIXATTR_BITS_PER_PIXEL);
    uint32_t color = QueryU32(h, RIXATTR_NATIVE_COLOR_TYPE, &rc);
    printf("    %-18s %s\n", "color type", rc == KS_OK ? ColorName(color) : "?");
    uint32_t comp = QueryU32(h, RIXATTR_COMPRESSION, &rc);
    text[0] = '\0';
    h->procs.QueryAttr(h, RIXATTR_COMPRESSION_NAME, sizeof text, text);
    printf("    %-18s 0x%x %s\n", "compression", rc == KS_OK ? comp : 0, text);
    PrintU32(h, "x resolution (ppm)", RIXATTR_X_RESOLUTION);
    PrintU32(h, "y resolution (ppm)", RIXATTR_Y_RESOLUTION);
    PrintU32(h, "bytes per line", RIXATTR_BYTES_PER_LINE);
    text[0] = '\0';
    if (h->procs.QueryAttr(h, RIXATTR_COMMENT, sizeof text, text) == KS_OK && text[0])
        printf("    %-18s %s\n", "comment", text);
}

/* The first loaded module whose RixCheck recognises the file's first bytes, or NULL; the file
 * is positioned at its start again. Bytes the file does not have are zero (a check may look at
 * more bytes than it is given). */
static struct ModuleEntry *Recognise(int fd) {
    unsigned char head[64] = {0};
    ssize_t n = read(fd, head, sizeof head);
    if (n < 0) n = 0;
    struct ModuleEntry *m = NULL;
    for (size_t i = 0; i < MODULE_COUNT && !m; ++i)
        if (modules[i].library && modules[i].check(head, (uint32_t)n) == 1) m = &modules[i];
    if (lseek(fd, 0, SEEK_SET) != 0) return NULL;
    return m;
}

/* Describes one file; 1 on success. */
static int Describe(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "rixconv: %s: %s\n", path, strerror(errno));
        return 0;
    }
    struct ModuleEntry *m = Recognise(fd);
    if (!m) {
        printf("%s: not recognised by any loaded module\n", path);
        close(fd);
        return 0;
    }
    RixHandle *h = NULL;
    KsRc rc = m->open(fd, &h, RIXOPEN_READ | m->extraOpenMode, 0);
    if (rc != KS_OK || !h) {
        printf("%s: %s module cannot open it (status 0x%x)\n", path, m->name, rc);
        close(fd);
        return 0;
    }
    char description[64] = "";
    h->procs.QueryAttr(h, RIXATTR_DESCRIPTION, sizeof description, description);
    KsRc pcRc;
    uint32_t pages = QueryU32(h, RIXATTR_PAGE_COUNT, &pcRc);
    if (pcRc != KS_OK || pages == 0) pages = 1;
    printf("%s: %s (%s module), %u page%s\n", path, description, m->name, pages, pages == 1 ? "" : "s");
    int ok = 1;
    for (uint32_t page = 1; page <= pages; ++page) {
        if (page > 1) {
            rc = h->procs.SetAttr(h, RIXATTR_PAGE, sizeof page, &page);
            if (rc != KS_OK) {
                printf("  page %u: cannot be selected (status 0x%x)\n", page, rc);
                ok = 0;
                continue;
            }
        }
        printf("  page %u\n", page);
        PrintPage(h);
    }
    h->procs.Close(h);
    close(fd);
    return ok;
}

/* ---- Converting ------------------------------------------------------------------------- */

/* Largest pixel buffer the host allocates for one image (input or converted copy). */
#define MAX_IMAGE_BYTES (1ull << 30)
/* Quality of JPEG output. */
#define JPEG_QUALITY 75u

/* Name of a status for messages. */
static const char *StatusName(KsRc rc) {
    static const char *const rixNames[] = {
        "RIXERR_ILLEGAL_HANDLE", "RIXERR_ATTR_NOT_SUPPORTED", "RIXERR_TYPE_NOT_SET",
        "RIXERR_TYPE_MISMATCH", "RIXERR_OUT_OF_MEMORY", "RIXERR_FILE_READ", "RIXERR_FILE_WRITE",
        "RIXERR_ILLEGAL_FORMAT", "RIXERR_ILLEGAL_MODE", "RIXERR_DATA_CORRUPT",
        "RIXERR_ILLEGAL_VALUE", "RIXERR_FAX_LINE", "RIXERR_NO_IMAGE",
        "RIXERR_COMPRESSION_NOT_SUPPORTED", "RIXERR_COMPONENTS_NOT_SUPPORTED",
        "RIXERR_COLOR_NOT_SUPPORTED", "RIXERR_FORMAT_NOT_SUPPORTED", "RIXERR_CANCELED",
        "RIXERR_DECODE"};
    if (rc >= RIXERR_ILLEGAL_HANDLE && rc <= RIXERR_DECODE) return rixNames[rc - RIXERR_ILLEGAL_HANDLE];
    switch (rc) {
    case KS_OK: return "KS_OK";
    case KSERR_ILLEGAL_HANDLE: return "KSERR_ILLEGAL_HANDLE";
    case KSERR_NOT_IMPLEMENTED: return "KSERR_NOT_IMPLEMENTED";
    case KSERR_OUT_OF_MEMORY: return "KSERR_OUT_OF_MEMORY";
    default: return "";
    }
}

/* The output formats, chosen by the output file's extension. */
enum OutputKind { OUT_JPEG, OUT_PNG, OUT_TIFF };
static const struct {
    const char *extension; /* compared ignoring case, without the dot */
    enum OutputKind kind;
    const char *module;    /* file of the module that writes it */
} outputKinds[] = {
    {"jpg", OUT_JPEG, "librixjpg.so"}, {"jpeg", OUT_JPEG, "librixjpg.so"},
    {"png", OUT_PNG, "librixpng.so"},
    {"tif", OUT_TIFF, "librixtif.so"}, {"tiff", OUT_TIFF, "librixtif.so"},
};

/* One image in the common pixel layout with what the modules say about it. */
struct Picture {
    uint32_t width, height, bitsPerPixel, colorType, xResolution, yResolution;
    uint32_t pages;           /* pages of the input; the first one is converted */
    uint64_t stride;          /* bytes per row */
    unsigned char *pixels;    /* height rows, bottom row first */
    unsigned char map[1024];  /* 2^bpp entries of blue, green, red, 0 when bpp <= 8 */
};

/* Row size of the common layout, and the buffer size, checked in 64 bits; 0 when too large. */
static uint64_t BufferBytes(uint32_t width, uint32_t height, uint32_t bpp, uint64_t *stride) {
    uint64_t row = ((uint64_t)width * bpp + 31) / 32 * 4;
    if (row == 0 || height == 0 || row > MAX_IMAGE_BYTES / height) return 0;
    *stride = row;
    return row * height;
}

static int ReportStatus(const char *path, const char *what, const struct ModuleEntry *m, KsRc rc) {
    fprintf(stderr, "rixconv: %s: %s (%s module, status 0x%x %s)\n", path, what, m->name, rc,
            StatusName(rc));
    return 0;
}

/* Reads the first page of an open input handle into pic; 1 on success. */
static int ReadPicture(RixHandle *h, const struct ModuleEntry *m, const char *path, struct Picture *pic) {
    static const struct { uint32_t id; const char *name; } attrs[] = {
        {RIXATTR_WIDTH, "width"}, {RIXATTR_HEIGHT, "height"},
        {RIXATTR_BITS_PER_PIXEL, "bits per pixel"}, {RIXATTR_COLOR_TYPE, "colour type"},
        {RIXATTR_X_RESOLUTION, "x resolution"}, {RIXATTR_Y_RESOLUTION, "y resolution"},
    };
    uint32_t v[6];
    KsRc rc0;
    for (size_t i = 0; i < 6; ++i) {
        KsRc rc;
        v[i] = QueryU32(h, attrs[i].id, &rc);
        if (rc != KS_OK) {
            char what[64];
            snprintf(what, sizeof what, "cannot query the %s", attrs[i].name);
            return ReportStatus(path, what, m, rc);
        }
    }
    pic->width = v[0];
    pic->height = v[1];
    pic->bitsPerPixel = v[2];
    pic->colorType = v[3];
    pic->xResolution = v[4];
    pic->yResolution = v[5];
    pic->pages = QueryU32(h, RIXATTR_PAGE_COUNT, &rc0);
    if (rc0 != KS_OK || pic->pages == 0) pic->pages = 1;
    uint32_t bpp = pic->bitsPerPixel;
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 24) {
        fprintf(stderr, "rixconv: %s: %u bits per pixel are not supported\n", path, bpp);
        return 0;
    }
    uint64_t bytes = BufferBytes(pic->width, pic->height, bpp, &pic->stride);
    if (pic->width == 0 || bytes == 0) {
        fprintf(stderr, "rixconv: %s: an image of %u x %u pixels at %u bits is refused (empty or above %llu bytes)\n",
                path, pic->width, pic->height, bpp, MAX_IMAGE_BYTES);
        return 0;
    }
    /* The module fills rows of the size it answers; it must be the one the buffer is made of. */
    KsRc rc;
    uint32_t moduleStride = QueryU32(h, RIXATTR_BYTES_PER_LINE, &rc);
    if (rc != KS_OK || moduleStride != pic->stride) {
        fprintf(stderr, "rixconv: %s: the %s module answers %u bytes per line (status 0x%x), not %llu\n",
                path, m->name, moduleStride, rc, (unsigned long long)pic->stride);
        return 0;
    }
    if (bpp <= 8) {
        uint32_t length = 4u << bpp;
        rc = h->procs.QueryAttr(h, RIXATTR_COLOR_MAP, length, pic->map);
        if (rc != KS_OK) return ReportStatus(path, "cannot query the colour map", m, rc);
    }
    pic->pixels = calloc(1, (size_t)bytes);
    if (!pic->pixels) {
        fprintf(stderr, "rixconv: %s: cannot allocate %llu bytes\n", path, (unsigned long long)bytes);
        return 0;
    }
    rc = h->procs.Read(h, pic->pixels);
    if (rc == KSERR_NOT_IMPLEMENTED) {
        fprintf(stderr, "rixconv: %s: reading %s images is not available in this build of %s (status 0x%x)\n",
                path, m->name, m->file, rc);
        return 0;
    }
    if (rc != KS_OK) return ReportStatus(path, "cannot read the image", m, rc);
    return 1;
}

/* The colour map index of pixel x in a row of 1, 2, 4 or 8 bits per pixel (leftmost pixel in the
 * most significant bits). */
static unsigned PixelIndex(const unsigned char *row, uint32_t x, uint32_t bpp) {
    uint64_t bit = (uint64_t)x * bpp;
    unsigned shift = 8 - bpp - (unsigned)(bit % 8);
    return (row[bit / 8] >> shift) & ((1u << bpp) - 1);
}

/* Replaces the pixels of a 1, 2, 4 or 8 bpp picture with their colours: 24-bit blue, green, red
 * (gray = 0), or 8-bit gray values (gray = 1) from the gray formula. 1 on success. */
static int ExpandPicture(struct Picture *pic, int gray, const char *path) {
    uint32_t bpp = gray ? 8 : 24;
    uint64_t stride;
    uint64_t bytes = BufferBytes(pic->width, pic->height, bpp, &stride);
    if (bytes == 0) {
        fprintf(stderr, "rixconv: %s: the image at %u bits per pixel would exceed %llu bytes\n", path, bpp,
                MAX_IMAGE_BYTES);
        return 0;
    }
    unsigned char *out = calloc(1, (size_t)bytes);
    if (!out) {
        fprintf(stderr, "rixconv: %s: cannot allocate %llu bytes\n", path, (unsigned long long)bytes);
        return 0;
    }
    for (uint32_t y = 0; y < pic->height; ++y) {
        const unsigned char *src = pic->pixels + y * pic->stride;
        unsigned char *dst = out + y * stride;
        for (uint32_t x = 0; x < pic->width; ++x) {
            const unsigned char *entry = pic->map + 4 * PixelIndex(src, x, pic->bitsPerPixel);
            if (gray) {
                dst[x] = (unsigned char)((76u * entry[2] + 150u * entry[1] + 30u * entry[0]) >> 8);
            } else {
                dst[3 * x] = entry[0];
                dst[3 * x + 1] = entry[1];
                dst[3 * x + 2] = entry[2];
            }
        }
    }
    free(pic->pixels);
    pic->pixels = out;
    pic->stride = stride;
    pic->bitsPerPixel = bpp;
    pic->colorType = gray ? RIXCOLOR_GRAY : RIXCOLOR_RGB;
    return 1;
}

/* Brings the picture into a layout the output's writer takes; 1 on success. */
static int PrepareFor(enum OutputKind kind, struct Picture *pic, const char *path) {
    if (pic->bitsPerPixel == 24) {
        pic->colorType = RIXCOLOR_RGB; /* CMYK and YCbCr pages arrive as blue, green, red */
        return 1;
    }
    int grayish = pic->colorType == RIXCOLOR_GRAY || pic->colorType == RIXCOLOR_BILEVEL;
    switch (kind) {
    case OUT_PNG: return ExpandPicture(pic, 0, path);
    case OUT_JPEG:
        if (!grayish) return ExpandPicture(pic, 0, path);
        return pic->bitsPerPixel == 8 ? 1 : ExpandPicture(pic, 1, path);
    case OUT_TIFF:
        /* TIFF pages hold 1, 4, 8 or 24 bits per pixel. */
        return pic->bitsPerPixel == 2 ? ExpandPicture(pic, 0, path) : 1;
    }
    return 0;
}

static int SetU32(RixHandle *h, uint32_t id, uint32_t value, KsRc *rc) {
    *rc = h->procs.SetAttr(h, id, sizeof value, &value);
    return *rc == KS_OK;
}

/* Describes the page on an output handle and writes it; 1 on success. */
static int WritePicture(RixHandle *h, const struct ModuleEntry *m, enum OutputKind kind, const char *path,
                        const struct Picture *pic) {
    const struct { uint32_t id; const char *name; uint32_t value; } attrs[] = {
        {RIXATTR_WIDTH, "width", pic->width}, {RIXATTR_HEIGHT, "height", pic->height},
        {RIXATTR_BITS_PER_PIXEL, "bits per pixel", pic->bitsPerPixel},
        {RIXATTR_COLOR_TYPE, "colour type", pic->colorType},
        {RIXATTR_X_RESOLUTION, "x resolution", pic->xResolution},
        {RIXATTR_Y_RESOLUTION, "y resolution", pic->yResolution},
    };
    KsRc rc;
    for (size_t i = 0; i < sizeof attrs / sizeof attrs[0]; ++i) {
        if (SetU32(h, attrs[i].id, attrs[i].value, &rc)) continue;
        fprintf(stderr, "rixconv: %s: the %s module does not take %s %u (status 0x%x %s)%s%s%s\n", path,
                m->name, attrs[i].name, attrs[i].value, rc, StatusName(rc),
                rc == RIXERR_ATTR_NOT_SUPPORTED ? "; writing " : "",
                rc == RIXERR_ATTR_NOT_SUPPORTED ? m->name : "",
                rc == RIXERR_ATTR_NOT_SUPPORTED ? " files is not available in this build" : "");
        return 0;
    }
    if (kind == OUT_JPEG && !SetU32(h, RIXATTR_QUALITY, JPEG_QUALITY, &rc))
        return ReportStatus(path, "cannot set the quality", m, rc);
    if (kind == OUT_TIFF) {
        if (pic->bitsPerPixel <= 8) {
            rc = h->procs.SetAttr(h, RIXATTR_COLOR_MAP, 4u << pic->bitsPerPixel, pic->map);
            if (rc != KS_OK) return ReportStatus(path, "cannot set the colour map", m, rc);
        }
        uint32_t compression = QueryU32(h, RIXATTR_DEFAULT_COMPRESSION, &rc);
        if (rc != KS_OK) return ReportStatus(path, "cannot query the default compression", m, rc);
        if (!SetU32(h, RIXATTR_COMPRESSION, compression, &rc))
            return ReportStatus(path, "cannot set the compression", m, rc);
    }
    /* The writer reads rows of the size the handle describes: it must be the buffer's. */
    uint32_t width = QueryU32(h, RIXATTR_WIDTH, &rc);
    uint32_t height = rc == KS_OK ? QueryU32(h, RIXATTR_HEIGHT, &rc) : 0;
    uint32_t bpp = rc == KS_OK ? QueryU32(h, RIXATTR_BITS_PER_PIXEL, &rc) : 0;
    if (rc != KS_OK || width != pic->width || height != pic->height || bpp != pic->bitsPerPixel) {
        fprintf(stderr, "rixconv: %s: the %s module describes %u x %u at %u bits (status 0x%x), not the image's %u x %u at %u\n",
                path, m->name, width, height, bpp, rc, pic->width, pic->height, pic->bitsPerPixel);
        return 0;
    }
    rc = h->procs.Write(h, pic->pixels);
    if (rc == KSERR_NOT_IMPLEMENTED) {
        fprintf(stderr, "rixconv: %s: writing %s files is not available in this build of %s (status 0x%x)\n",
                path, m->name, m->file, rc);
        return 0;
    }
    if (rc != KS_OK) return ReportStatus(path, "cannot write the image", m, rc);
    return 1;
}

static const struct ModuleEntry *ModuleByFile(const char *file) {
    for (size_t i = 0; i < MODULE_COUNT; ++i)
        if (strcmp(modules[i].file, file) == 0) return &modules[i];
    return NULL;
}

/* The output kind of a path's extension; -1 when there is none the host knows. */
static int OutputKindOf(const char *path, const struct ModuleEntry **writer) {
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char *dot = strrchr(base, '.');
    if (!dot) return -1;
    for (size_t i = 0; i < sizeof outputKinds / sizeof outputKinds[0]; ++i)
        if (strcasecmp(dot + 1, outputKinds[i].extension) == 0) {
            *writer = ModuleByFile(outputKinds[i].module);
            return (int)outputKinds[i].kind;
        }
    return -1;
}

/* Converts the first page of in into out; 1 on success. */
static int Convert(const char *in, const char *out) {
    const struct ModuleEntry *w = NULL;
    int kindValue = OutputKindOf(out, &w);
    if (kindValue < 0) {
        fprintf(stderr, "rixconv: %s: unknown output extension (use .jpg, .jpeg, .png, .tif or .tiff)\n", out);
        return 0;
    }
    enum OutputKind kind = (enum OutputKind)kindValue;
    if (!w || !w->library) {
        fprintf(stderr, "rixconv: %s: the module %s is not loaded\n", out, w ? w->file : "?");
        return 0;
    }
    int fd = open(in, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "rixconv: %s: %s\n", in, strerror(errno));
        return 0;
    }
    struct stat inStat, outStat;
    if (fstat(fd, &inStat) == 0 && stat(out, &outStat) == 0 && inStat.st_dev == outStat.st_dev &&
        inStat.st_ino == outStat.st_ino) {
        fprintf(stderr, "rixconv: %s and %s are the same file\n", in, out);
        close(fd);
        return 0;
    }
    struct ModuleEntry *r = Recognise(fd);
    if (!r) {
        fprintf(stderr, "rixconv: %s: not recognised by any loaded module\n", in);
        close(fd);
        return 0;
    }
    struct Picture pic;
    memset(&pic, 0, sizeof pic);
    RixHandle *h = NULL;
    KsRc rc = r->open(fd, &h, RIXOPEN_READ | r->extraOpenMode, 0);
    int ok = 0;
    if (rc != KS_OK || !h) {
        ReportStatus(in, "cannot open it", r, rc);
    } else {
        ok = ReadPicture(h, r, in, &pic);
        rc = h->procs.Close(h);
        if (ok && rc != KS_OK) ok = ReportStatus(in, "cannot close it", r, rc);
    }
    close(fd);
    uint32_t inBpp = pic.bitsPerPixel;
    if (ok) ok = PrepareFor(kind, &pic, in);
    if (!ok) {
        free(pic.pixels);
        return 0;
    }

    fd = open(out, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "rixconv: %s: %s\n", out, strerror(errno));
        free(pic.pixels);
        return 0;
    }
    h = NULL;
    rc = w->open(fd, &h, RIXOPEN_WRITE, 0);
    if (rc != KS_OK || !h) {
        ok = ReportStatus(out, "cannot open it for writing", w, rc);
    } else {
        ok = WritePicture(h, w, kind, out, &pic);
        rc = h->procs.Close(h); /* finishes the file */
        if (ok && rc != KS_OK) ok = ReportStatus(out, "cannot finish it", w, rc);
    }
    if (close(fd) != 0 && ok) {
        fprintf(stderr, "rixconv: %s: %s\n", out, strerror(errno));
        ok = 0;
    }
    if (ok) {
        char pageNote[48] = "";
        if (pic.pages > 1) snprintf(pageNote, sizeof pageNote, " (page 1 of %u)", pic.pages);
        printf("%s%s -> %s: %u x %u, %u bits per pixel (%s) written as %u bits per pixel (%s) by the %s module\n",
               in, pageNote, out, pic.width, pic.height, inBpp, r->name, pic.bitsPerPixel,
               ColorName(pic.colorType), w->name);
    } else {
        unlink(out); /* no partial output stays behind */
    }
    free(pic.pixels);
    return ok;
}

static void Usage(void) {
    fprintf(stderr,
            "usage: rixconv FILE...        print the attributes of every page\n"
            "       rixconv -o OUT IN      convert the first page of IN into OUT (.jpg, .jpeg, .png, .tif, .tiff)\n");
}

int main(int argc, char **argv) {
    int convert = argc > 1 && strcmp(argv[1], "-o") == 0;
    if (argc < 2 || (convert && argc != 4) || (!convert && argv[1][0] == '-')) {
        Usage();
        return 2;
    }
    if (LoadModules() == 0) {
        fprintf(stderr, "rixconv: no module found beside the program\n");
        return 1;
    }
    if (convert) return Convert(argv[3], argv[2]) ? 0 : 1;
    int ok = 1;
    for (int i = 1; i < argc; ++i) ok &= Describe(argv[i]);
    return ok ? 0 : 1;
}
