/* rixconv: an example host of the format modules.
 *
 * It loads the modules of its table from the folders of RIX_MODULE_PATH (separated by ':') when
 * that is set, else from its own folder and from the module folder of an installation beside it
 * (RIX_MODULE_RELDIR, relative to the executable's folder); a module that is in none of them is
 * skipped. Every loaded module's RixCheck is asked about the first bytes of a file; the first
 * module that recognises the file serves it, driven only through the handle's procedure slots.
 *
 *   rixconv [OPTION]... FILE...        prints the attributes of every page of each file (for
 *                                      TIFF files also the TIFF module's own ones)
 *   rixconv [OPTION]... -o OUT IN      converts a page (or every page) of IN into OUT
 *
 * Options may stand anywhere on the line; "--" ends them. Run "rixconv --help" for the list.
 *
 * Converting reads a page's pixels through the Read slot into a buffer in the common layout (rows
 * padded to 32 bits, bottom row first, 24-bit pixels blue-green-red) sized from the page's
 * attributes, and writes them with the module chosen by OUT's extension: .jpg/.jpeg (JPEG), .png
 * (PNG), .tif/.tiff (TIFF). The output gets the page's width, height, bits per pixel, colour type
 * and resolution; pixels are converted where the writer needs it: PNG takes 24-bit RGB only, so
 * gray and palette images (1, 2, 4 or 8 bits with their colour map) are expanded to 24 bits; JPEG
 * takes 8-bit gray or 24-bit RGB, so palette images are expanded to 24 bits and gray images of
 * fewer bits to 8; TIFF takes 1-bit bilevel and 4- or 8-bit gray or palette pages as they are and
 * expands the others to 24 bits. Images larger than 1 GiB are refused.
 *
 * A baseline JPEG file converted into TIFF with -c jpeg (and no -q) is not decoded: the JPEG
 * module hands its coded data to an image object of this program's image library (ReadImageExt
 * slot), and the TIFF module writes that data as the page (WriteImageExt slot).
 *
 * Between reader and writer the image library can work on the page: --crop X,Y,W,H keeps a
 * rectangle (X, Y from the top left corner), --trim-black-border cuts the almost-black margins of
 * a bilevel page, --deskew straightens a skewed bilevel page, --scale WxH resamples it (nearest
 * neighbour), --scale-to-gray halves a bilevel page into 16 gray levels, --rotate DEG turns it
 * counter-clockwise (any depth for 90, 180 and 270, bilevel pages for other angles), --depth N
 * converts it to N bits per pixel; they run in this order.
 *
 * After them: --overlay FILE pastes the first page of FILE at the lower left corner (white is
 * transparent on colour pages; on bilevel pages only black is pasted), --colors N reduces it to N
 * palette colours, --dither TYPE turns it into a bilevel page, --invert inverts its pixels (the
 * indexes of a palette page).
 *
 * With --all-pages every page is converted: a TIFF output gets all of them as one multi-page file
 * (one Write per page on one handle); the JPEG and PNG writers hold one page, so the pages of a
 * multi-page input go to numbered files (out.png: out-1.png, out-2.png, ...).
 *
 * No file is lost: the output is written to a new file in the folder of OUT (of the file OUT
 * links to, when OUT is a symbolic link), which is renamed over OUT only after the module closed
 * it successfully; a failure leaves OUT as it was. Only regular files are read, and OUT must be a
 * regular file or not exist yet; IN and OUT must be different files.
 *
 * While stderr is a terminal, a progress bar on stderr follows every read and write that reports
 * progress through the handle's progress record.
 *
 * The exit status is 0 when every file was recognised and described (or the conversion was
 * written and closed), 1 otherwise, 2 for a wrong command line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <math.h>

#include "img.h"
#include "imgops.h"
#include "imgops3.h"
#include "ksbutil.h"
#include "rixframe.h"

#ifndef RIX_VERSION
#define RIX_VERSION "unknown"
#endif
/* The module folder of an installation, relative to the folder of the installed program. */
#ifndef RIX_MODULE_RELDIR
#define RIX_MODULE_RELDIR "../lib/rix"
#endif

static const char kProgram[] = "rixconv";

/* ---- Statuses in words ------------------------------------------------------------------ */

static const struct StatusText {
    KsRc rc;
    const char *name;
    const char *meaning;
} statusTexts[] = {
    {KS_OK, "KS_OK", "good return code"},
    {KSERR_ERROR, "KSERR_ERROR", "unspecified error"},
    {KSERR_ILLEGAL_PARAMETER, "KSERR_ILLEGAL_PARAMETER", "illegal parameter"},
    {KSERR_ILLEGAL_HANDLE, "KSERR_ILLEGAL_HANDLE", "illegal handle"},
    {KSERR_ILLEGAL_FORMAT, "KSERR_ILLEGAL_FORMAT", "illegal format"},
    {KSERR_PARAMETER_MISMATCH, "KSERR_PARAMETER_MISMATCH", "parameter mismatch"},
    {KSERR_OUT_OF_RESOURCES, "KSERR_OUT_OF_RESOURCES", "out of resources"},
    {KSERR_OUT_OF_RANGE, "KSERR_OUT_OF_RANGE", "parameter out of range"},
    {KSERR_NOT_FOUND, "KSERR_NOT_FOUND", "object not found"},
    {KSERR_NOT_SUPPORTED, "KSERR_NOT_SUPPORTED", "method not supported"},
    {KSERR_BUSY, "KSERR_BUSY", "object is busy"},
    {KSERR_FILE_OPEN, "KSERR_FILE_OPEN", "error opening file"},
    {KSERR_FILE_READ, "KSERR_FILE_READ", "error reading file"},
    {KSERR_FILE_WRITE, "KSERR_FILE_WRITE", "error writing file"},
    {KSERR_DISK_FULL, "KSERR_DISK_FULL", "disk full"},
    {KSERR_EXISTS, "KSERR_EXISTS", "object already exists"},
    {KSERR_ILLEGAL_USAGE, "KSERR_ILLEGAL_USAGE", "function used in invalid way/context"},
    {KSERR_INTERRUPTED, "KSERR_INTERRUPTED", "function has been interrupted"},
    {KSERR_TIMEOUT, "KSERR_TIMEOUT", "function has not been completed during specified time"},
    {KSERR_OWNER_DIED, "KSERR_OWNER_DIED", "owner of requested/used object died"},
    {KSERR_CANCELED, "KSERR_CANCELED", "function canceled by user"},
    {KSERR_FILE_CLOSE, "KSERR_FILE_CLOSE", "close file"},
    {KSERR_NOT_IMPLEMENTED, "KSERR_NOT_IMPLEMENTED", "function not yet implemented for OS"},
    {KSERR_FIREWALL, "KSERR_FIREWALL", "a general firewall error"},
    {KSERR_FILE_INFO, "KSERR_FILE_INFO", "file info failed"},
    {KSERR_ACCESS, "KSERR_ACCESS", "access denied"},
    {KSERR_FILE_ERASE, "KSERR_FILE_ERASE", "error at erasing file"},
    {KSERR_FILE_COPY, "KSERR_FILE_COPY", "error at file copy"},
    {KSERR_MQUEUE_BUSY, "KSERR_MQUEUE_BUSY", "message queue is busy/full"},
    {KSERR_DIRSEARCH_ALLOC, "KSERR_DIRSEARCH_ALLOC", "allocate memory for directory search"},
    {KSERR_DIRSEARCH_OPEN, "KSERR_DIRSEARCH_OPEN", "general open of directory search"},
    {KSERR_DIRSEARCH_NEXT, "KSERR_DIRSEARCH_NEXT", "general find next error (also ok at read behind last item)"},
    {KSERR_NOT_INITIALIZED, "KSERR_NOT_INITIALIZED", "not initialized error"},
    {KSERR_IGNORED, "KSERR_IGNORED", "the operation was ignored"},
    {KSERR_ENUM_NOMOREDATA, "KSERR_ENUM_NOMOREDATA", "no more enumeration data available"},
    {KSERR_FILE_LOCKED, "KSERR_FILE_LOCKED", "locked target/source"},
    {KSERR_DRIVE_LOCKED, "KSERR_DRIVE_LOCKED", "locked target/source"},
    {KSERR_SYNTAX, "KSERR_SYNTAX", "syntax error"},
    {KSERR_NOT_COMPLETE, "KSERR_NOT_COMPLETE", "parameters not complete"},
    {KSERR_FILE_CREATE, "KSERR_FILE_CREATE", "file open with create flag"},
    {KSERR_NO_MORE_DATA, "KSERR_NO_MORE_DATA", "no more data available"},
    {KSERR_NESTING, "KSERR_NESTING", "nesting error"},
    {KSERR_FILE_SHARING, "KSERR_FILE_SHARING", "file open with create flag"},
    {KSERR_ARRAY_OVERFLOW, "KSERR_ARRAY_OVERFLOW", "an array has exceeded it's element count"},
    {KSERR_OUT_OF_MEMORY, "KSERR_OUT_OF_MEMORY", "mem alloc failed"},
    {KSERR_TYPE_MISMATCH, "KSERR_TYPE_MISMATCH", "type mismatch"},
    {KSERR_ILLEGAL_FUNCTION, "KSERR_ILLEGAL_FUNCTION", "function not found"},
    {KSERR_HANDLE_BUSY, "KSERR_HANDLE_BUSY", "memory handle is in use and cannot be released"},
    {KSERR_OBJECT_TOOLARGE, "KSERR_OBJECT_TOOLARGE", "object is to large to be inserted in parent object"},
    {KSERR_BUFFER_TOO_SMALL, "KSERR_BUFFER_TOO_SMALL", "more data available"},
    {KSERR_EMPTY_DOC, "KSERR_EMPTY_DOC", "empty document"},
    {KSERR_PROPERTY_NOT_SET, "KSERR_PROPERTY_NOT_SET", "property is not set"},
    {KSERR_DEFAULTS_USED, "KSERR_DEFAULTS_USED", "function uses default behavior"},
    {RIXERR_ILLEGAL_HANDLE, "RIXERR_ILLEGAL_HANDLE", "handle NULL or its signature wrong"},
    {RIXERR_ATTR_NOT_SUPPORTED, "RIXERR_ATTR_NOT_SUPPORTED",
     "attribute id unknown to the module, or the value not accepted"},
    {RIXERR_TYPE_NOT_SET, "RIXERR_TYPE_NOT_SET",
     "colour type, bits per pixel (or size) not set where they are needed"},
    {RIXERR_TYPE_MISMATCH, "RIXERR_TYPE_MISMATCH", "colour type and bits per pixel do not fit together"},
    {RIXERR_OUT_OF_MEMORY, "RIXERR_OUT_OF_MEMORY", "a module structure or buffer could not be allocated"},
    {RIXERR_FILE_READ, "RIXERR_FILE_READ",
     "a read through the stream failed or came short; a TIFF directory could not be read"},
    {RIXERR_FILE_WRITE, "RIXERR_FILE_WRITE", "a write through the stream failed or came short"},
    {RIXERR_ILLEGAL_FORMAT, "RIXERR_ILLEGAL_FORMAT", "the file header is not one of the module's format"},
    {RIXERR_ILLEGAL_MODE, "RIXERR_ILLEGAL_MODE",
     "open mode without read, write or attribute bit, or an operation the open mode does not allow"},
    {RIXERR_DATA_CORRUPT, "RIXERR_DATA_CORRUPT", "coded strip data ended early or is invalid"},
    {RIXERR_ILLEGAL_VALUE, "RIXERR_ILLEGAL_VALUE",
     "a value out of range: width or height 0, answer buffer too small, bad table length, bad strip layout"},
    {RIXERR_FAX_LINE, "RIXERR_FAX_LINE", "fax data without a complete first line"},
    {RIXERR_NO_IMAGE, "RIXERR_NO_IMAGE", "the file holds no image (or nothing was written)"},
    {RIXERR_COMPRESSION_NOT_SUPPORTED, "RIXERR_COMPRESSION_NOT_SUPPORTED",
     "the compression is not supported for this bits per pixel, or unknown"},
    {RIXERR_COMPONENTS_NOT_SUPPORTED, "RIXERR_COMPONENTS_NOT_SUPPORTED",
     "JPEG component count other than 1, 3 or 4"},
    {RIXERR_COLOR_NOT_SUPPORTED, "RIXERR_COLOR_NOT_SUPPORTED",
     "the colour type or bits per pixel is not supported; no colour map exists"},
    {RIXERR_FORMAT_NOT_SUPPORTED, "RIXERR_FORMAT_NOT_SUPPORTED",
     "the TIFF sample layout gives no supported bits per pixel"},
    {RIXERR_CANCELED, "RIXERR_CANCELED", "stopped through the progress record"},
    {RIXERR_DECODE, "RIXERR_DECODE",
     "the JPEG or PNG library could not decode the file, or the PNG kind is not supported"},
};

/* "NAME (0xHEX): meaning" of a status. */
static const char *StatusWords(KsRc rc, char *text, size_t size) {
    for (size_t i = 0; i < sizeof statusTexts / sizeof statusTexts[0]; ++i)
        if (statusTexts[i].rc == rc) {
            snprintf(text, size, "%s (0x%x): %s", statusTexts[i].name, rc, statusTexts[i].meaning);
            return text;
        }
    snprintf(text, size, "status 0x%x (%u), unknown to this program", rc, rc);
    return text;
}

/* ---- Compression flags ------------------------------------------------------------------- */

static const struct Compression {
    uint32_t flag;
    const char *shortName; /* the -c name */
    const char *name;      /* the long name the modules give */
    int written;           /* 1 when -c offers it for TIFF output */
} compressions[] = {
    {RIXCOMP_NONE, "none", "- uncompressed -", 1},
    {RIXCOMP_RLE, "rle", "Run Length Encoding", 0},
    {RIXCOMP_LZW, "lzw", "Lempel-Ziv & Welch", 1},
    {RIXCOMP_PACKBITS, "packbits", "Packbits", 1},
    {RIXCOMP_CCITT, "ccitt", "CCITT RLE Modified Huffman", 0},
    {RIXCOMP_FAXG3, "g3", "FAX Group 3", 1},
    {RIXCOMP_FAXG4, "g4", "FAX Group 4", 1},
    {RIXCOMP_MMR, "mmr", "IBM MMR", 0},
    {RIXCOMP_IPFIX, "ipfix", "Info Process Fix", 0},
    {RIXCOMP_JPEG, "jpeg", "JPEG", 1},
    {RIXCOMP_PCD, "pcd", "Kodak Photo-CD", 0},
    {RIXCOMP_JPEG_NEW, "jpeg-new", "JPEG with tables", 0},
    {RIXCOMP_DEFLATE, "deflate", "Deflate", 1},
};
#define COMPRESSION_COUNT (sizeof compressions / sizeof compressions[0])

static const struct Compression *CompressionOf(uint32_t flag) {
    for (size_t i = 0; i < COMPRESSION_COUNT; ++i)
        if (compressions[i].flag == flag) return &compressions[i];
    return NULL;
}

/* The short names of the flags in a set, separated by ", ". */
static void CompressionList(uint32_t set, int writtenOnly, char *text, size_t size) {
    text[0] = '\0';
    for (size_t i = 0; i < COMPRESSION_COUNT; ++i) {
        if (!(set & compressions[i].flag) || (writtenOnly && !compressions[i].written)) continue;
        size_t used = strlen(text);
        snprintf(text + used, size - used, "%s%s", used ? ", " : "", compressions[i].shortName);
    }
}

/* ---- Modules ----------------------------------------------------------------------------- */

/* The modules a host knows, in the order they are asked. */
struct ModuleEntry {
    const char *file;        /* shared library name */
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

/* The folders searched for modules, for messages. */
static char searched[2 * PATH_MAX + 64];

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

/* Loads the module of entry m from folder (NULL-free, may lack the trailing '/'); 1 when found. */
static int LoadModuleFrom(struct ModuleEntry *m, const char *folder, size_t folderLength) {
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%.*s%s%s", (int)folderLength, folder,
                     folderLength && folder[folderLength - 1] != '/' ? "/" : "", m->file);
    if (n < 0 || (size_t)n >= sizeof path || access(path, F_OK) != 0) return 0;
    m->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!m->library) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, path, dlerror());
        return 1; /* found but unusable: not looked for further */
    }
    m->check = (RixCheckProc)dlsym(m->library, "RixCheck");
    m->open = (RixOpenProc)dlsym(m->library, "RixOpen");
    if (!m->check || !m->open) {
        fprintf(stderr, "%s: %s lacks RixCheck or RixOpen\n", kProgram, path);
        dlclose(m->library);
        m->library = NULL;
    }
    return 1;
}

/* Loads every module from the first folder that holds it; answers how many were loaded. */
static int LoadModules(void) {
    const char *list = getenv("RIX_MODULE_PATH");
    char own[PATH_MAX], installed[PATH_MAX + sizeof RIX_MODULE_RELDIR];
    if (list && *list) {
        snprintf(searched, sizeof searched, "%s (RIX_MODULE_PATH)", list);
    } else {
        list = NULL;
        if (!ExecutableFolder(own, sizeof own)) {
            fprintf(stderr, "%s: cannot find its own folder; set RIX_MODULE_PATH to the module folder\n",
                    kProgram);
            return 0;
        }
        snprintf(installed, sizeof installed, "%s%s", own, RIX_MODULE_RELDIR);
        snprintf(searched, sizeof searched, "%s and %s", own, installed);
    }
    int loaded = 0;
    for (size_t i = 0; i < MODULE_COUNT; ++i) {
        if (list) {
            /* Folders are separated by ':'; an empty one is skipped. */
            for (const char *p = list; *p;) {
                size_t length = strcspn(p, ":");
                if (length && LoadModuleFrom(&modules[i], p, length)) break;
                p += length;
                if (*p == ':') ++p;
            }
        } else if (!LoadModuleFrom(&modules[i], own, strlen(own))) {
            LoadModuleFrom(&modules[i], installed, strlen(installed));
        }
        if (modules[i].library) ++loaded;
    }
    return loaded;
}

static const struct ModuleEntry *ModuleByFile(const char *file) {
    for (size_t i = 0; i < MODULE_COUNT; ++i)
        if (strcmp(modules[i].file, file) == 0) return &modules[i];
    return NULL;
}

/* ---- Attributes -------------------------------------------------------------------------- */

static uint32_t QueryU32(RixHandle *h, uint32_t id, KsRc *rc) {
    uint32_t v = 0;
    *rc = h->procs.QueryAttr(h, id, sizeof v, &v);
    return v;
}

static int SetU32(RixHandle *h, uint32_t id, uint32_t value, KsRc *rc) {
    *rc = h->procs.SetAttr(h, id, sizeof value, &value);
    return *rc == KS_OK;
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

/* "rixconv: PATH: WHAT (MODULE module): NAME (0xHEX): meaning"; answers 0. */
static int Fail(const char *path, const char *what, const struct ModuleEntry *m, KsRc rc) {
    char words[256];
    fprintf(stderr, "%s: %s: %s (%s module): %s\n", kProgram, path, what, m->name,
            StatusWords(rc, words, sizeof words));
    return 0;
}

/* ---- Progress ---------------------------------------------------------------------------- */

static int progressWanted;      /* stderr is a terminal */
static char progressLabel[96];  /* what runs: "reading rose.jpg" */
static int progressShown = -1;  /* percentage on the bar, -1 before the first call */

static int32_t ShowProgress(RixProgress *progress) {
    if (progress->totalRows == 0) return 0;
    uint64_t done = progress->rowsDone < progress->totalRows ? progress->rowsDone : progress->totalRows;
    int percent = (int)(done * 100 / progress->totalRows);
    if (percent == progressShown) return 0;
    progressShown = percent;
    enum { kBar = 30 };
    char bar[kBar + 1];
    int filled = percent * kBar / 100;
    memset(bar, '#', (size_t)filled);
    memset(bar + filled, '.', (size_t)(kBar - filled));
    bar[kBar] = '\0';
    fprintf(stderr, "\r%s [%s] %3d%%", progressLabel, bar, percent);
    return 0;
}

static const char *BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

/* Hands the progress procedure to a handle while stderr is a terminal, with the label to show. */
static void WatchProgress(RixHandle *h, const char *verb, const char *path, uint32_t page, uint32_t pages) {
    if (!progressWanted) return;
    if (pages > 1)
        snprintf(progressLabel, sizeof progressLabel, "%s %s page %u", verb, BaseName(path), page);
    else
        snprintf(progressLabel, sizeof progressLabel, "%s %s", verb, BaseName(path));
    progressShown = -1;
    RixProgressProc proc = ShowProgress;
    h->procs.SetAttr(h, RIXATTR_PROGRESS_PROC, sizeof proc, &proc); /* a module without it shows none */
}

/* Ends the bar's line after a read or write that showed one. */
static void EndProgress(void) {
    if (progressShown >= 0) fputc('\n', stderr);
    progressShown = -1;
}

/* ---- Input ------------------------------------------------------------------------------- */

/* Opens a file to read; only a regular file is taken (a FIFO or device is refused without
 * waiting for it). Answers the descriptor or -1 after a message. */
static int OpenInput(const char *path, struct stat *st) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, path, strerror(errno));
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        fprintf(stderr, "%s: %s: not a regular file\n", kProgram, path);
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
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

/* Opens an input handle on a recognised file; NULL after a message. */
static RixHandle *OpenReader(int fd, const char *path, struct ModuleEntry **module) {
    struct ModuleEntry *m = Recognise(fd);
    *module = m;
    if (!m) {
        fprintf(stderr, "%s: %s: not recognised by any loaded module\n", kProgram, path);
        return NULL;
    }
    RixHandle *h = NULL;
    KsRc rc = m->open(fd, &h, RIXOPEN_READ | m->extraOpenMode, 0);
    if (rc != KS_OK || !h) {
        Fail(path, "cannot open it", m, rc ? rc : RIXERR_ILLEGAL_HANDLE);
        return NULL;
    }
    return h;
}

static uint32_t PageCount(RixHandle *h) {
    KsRc rc;
    uint32_t pages = QueryU32(h, RIXATTR_PAGE_COUNT, &rc);
    return rc != KS_OK || pages == 0 ? 1 : pages;
}

/* Makes page the current page of an input handle; 1 on success. */
static int SelectPage(RixHandle *h, const struct ModuleEntry *m, const char *path, uint32_t page) {
    KsRc rc;
    uint32_t current = QueryU32(h, RIXATTR_PAGE, &rc);
    if (rc == KS_OK && current == page) return 1;
    if (SetU32(h, RIXATTR_PAGE, page, &rc)) return 1;
    char what[64];
    snprintf(what, sizeof what, "page %u cannot be selected", page);
    return Fail(path, what, m, rc);
}

/* ---- Describing -------------------------------------------------------------------------- */

/* Prints one attribute line: the value, or the status when the module does not answer it. */
static void PrintU32(RixHandle *h, const char *label, uint32_t id) {
    KsRc rc;
    uint32_t v = QueryU32(h, id, &rc);
    char words[256];
    if (rc == KS_OK)
        printf("    %-18s %u\n", label, v);
    else
        printf("    %-18s (not answered: %s)\n", label, StatusWords(rc, words, sizeof words));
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
    const struct Compression *c = rc == KS_OK ? CompressionOf(comp) : NULL;
    if (c)
        printf("    %-18s 0x%x %s (%s)\n", "compression", comp, c->name, c->shortName);
    else if (rc == KS_OK)
        printf("    %-18s 0x%x (%s)\n", "compression", comp, comp ? "no such flag" : "none given");
    else
        printf("    %-18s (not answered: %s)\n", "compression", StatusWords(rc, text, sizeof text));
    PrintU32(h, "x resolution (ppm)", RIXATTR_X_RESOLUTION);
    PrintU32(h, "y resolution (ppm)", RIXATTR_Y_RESOLUTION);
    PrintU32(h, "bytes per line", RIXATTR_BYTES_PER_LINE);
    text[0] = '\0';
    if (h->procs.QueryAttr(h, RIXATTR_COMMENT, sizeof text, text) == KS_OK && text[0])
        printf("    %-18s %s\n", "comment", text);
}

/* The attributes only the TIFF module answers: the page's coded size, its TargetPrinter bytes
 * (printable ones as they are, others as \xHH) and the module's features. */
static void PrintTiffPage(RixHandle *h) {
    PrintU32(h, "compressed bytes", RIXATTR_COMPRESSED_SIZE);
    unsigned char tp[4 + 64];
    KsRc rc = h->procs.QueryAttr(h, RIXATTR_TIFF_TARGET_PRINTER, sizeof tp, tp);
    if (rc == KS_OK) {
        uint32_t length;
        memcpy(&length, tp, 4);
        if (length) {
            char shown[4 * 64 + 8] = "";
            size_t used = 0;
            for (uint32_t i = 0; i < length && i < 64; ++i) {
                unsigned char c = tp[4 + i];
                if (c == 0 && i + 1 == length) break;  /* the usual terminating NUL */
                used += (size_t)snprintf(shown + used, sizeof shown - used, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
            }
            printf("    %-18s %s%s (%u bytes)\n", "target printer", shown, length > 64 ? "..." : "", length);
        }
    } else {
        char words[256];
        printf("    %-18s (not answered: %s)\n", "target printer", StatusWords(rc, words, sizeof words));
    }
    uint32_t features = QueryU32(h, RIXATTR_FEATURES, &rc);
    if (rc == KS_OK) printf("    %-18s 0x%x\n", "features", features);
}

/* Describes one file (every page, or page only when it is not 0); 1 on success. */
static int Describe(const char *path, uint32_t page) {
    struct stat st;
    int fd = OpenInput(path, &st);
    if (fd < 0) return 0;
    struct ModuleEntry *m = NULL;
    RixHandle *h = OpenReader(fd, path, &m);
    if (!h) {
        close(fd);
        return 0;
    }
    char description[64] = "";
    h->procs.QueryAttr(h, RIXATTR_DESCRIPTION, sizeof description, description);
    uint32_t pages = PageCount(h);
    int ok = 1;
    if (page > pages) {
        fprintf(stderr, "%s: %s: there is no page %u (the file has %u page%s)\n", kProgram, path, page, pages,
                pages == 1 ? "" : "s");
        ok = 0;
    } else {
        printf("%s: %s (%s module), %u page%s\n", path, description, m->name, pages, pages == 1 ? "" : "s");
        for (uint32_t p = page ? page : 1; p <= (page ? page : pages); ++p) {
            if (!SelectPage(h, m, path, p)) {
                ok = 0;
                continue;
            }
            printf("  page %u\n", p);
            PrintPage(h);
            if (strcmp(m->file, "librixtif.so") == 0) PrintTiffPage(h);
        }
    }
    h->procs.Close(h);
    close(fd);
    return ok;
}

/* ---- Converting -------------------------------------------------------------------------- */

/* Largest pixel buffer the host allocates for one image (input or converted copy). */
#define MAX_IMAGE_BYTES (1ull << 30)
/* Quality of JPEG output unless -q says otherwise. */
#define JPEG_QUALITY 75u

struct Options {
    const char *out;       /* -o */
    uint32_t page;         /* -p, 0 = not given */
    int allPages;          /* --all-pages */
    int compression;       /* -c: index into compressions, -1 = the module's default */
    uint32_t quality;      /* -q, 0 = not given */
    int progressive;       /* --progressive */
    int32_t scale[2];      /* --scale WxH, 0 x 0 = not given */
    int scaleToGray;       /* --scale-to-gray */
    int rotate;            /* --rotate given */
    double degrees;        /* --rotate DEG */
    int crop;              /* --crop given */
    int32_t cropRect[4];   /* --crop X,Y,W,H: X, Y from the top left corner */
    int trimBlackBorder;   /* --trim-black-border */
    int deskew;            /* --deskew */
    int32_t depth;         /* --depth N, 0 = not given */
    int dither;            /* --dither: IMG_DITHER_*, -1 = not given */
    int32_t ditherLevels;  /* levels of --dither (2 to 8) */
    uint32_t colors;       /* --colors, 0 = not given */
    int invert;            /* --invert */
    const char *overlay;   /* --overlay */
};

/* A row or column of a bilevel page is part of its black border when at most this many per
   mille of its pixels are white. */
#define BLACK_BORDER_PER_MILLE 10
/* --depth 1 makes a pixel white when its gray level is above this percentage of white. */
#define DEPTH_THRESHOLD_PERCENT 50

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

/* The output kind of a path's extension; -1 when there is none the host knows. */
static int OutputKindOf(const char *path, const struct ModuleEntry **writer) {
    const char *dot = strrchr(BaseName(path), '.');
    if (!dot) return -1;
    for (size_t i = 0; i < sizeof outputKinds / sizeof outputKinds[0]; ++i)
        if (strcasecmp(dot + 1, outputKinds[i].extension) == 0) {
            if (writer) *writer = ModuleByFile(outputKinds[i].module);
            return (int)outputKinds[i].kind;
        }
    return -1;
}

/* One image in the common pixel layout with what the modules say about it. */
struct Picture {
    uint32_t width, height, bitsPerPixel, colorType, xResolution, yResolution;
    uint32_t inBitsPerPixel;  /* bits per pixel as read, before any expansion */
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

/* Reads the current page of an open input handle into pic; 1 on success. */
static int ReadPicture(RixHandle *h, const struct ModuleEntry *m, const char *path, uint32_t page,
                       uint32_t pages, struct Picture *pic) {
    static const struct { uint32_t id; const char *name; } attrs[] = {
        {RIXATTR_WIDTH, "width"}, {RIXATTR_HEIGHT, "height"},
        {RIXATTR_BITS_PER_PIXEL, "bits per pixel"}, {RIXATTR_COLOR_TYPE, "colour type"},
        {RIXATTR_X_RESOLUTION, "x resolution"}, {RIXATTR_Y_RESOLUTION, "y resolution"},
    };
    uint32_t v[6];
    for (size_t i = 0; i < 6; ++i) {
        KsRc rc;
        v[i] = QueryU32(h, attrs[i].id, &rc);
        if (rc != KS_OK) {
            char what[64];
            snprintf(what, sizeof what, "cannot query the %s", attrs[i].name);
            return Fail(path, what, m, rc);
        }
    }
    pic->width = v[0];
    pic->height = v[1];
    pic->bitsPerPixel = pic->inBitsPerPixel = v[2];
    pic->colorType = v[3];
    pic->xResolution = v[4];
    pic->yResolution = v[5];
    uint32_t bpp = pic->bitsPerPixel;
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 24) {
        fprintf(stderr, "%s: %s: %u bits per pixel are not supported\n", kProgram, path, bpp);
        return 0;
    }
    uint64_t bytes = BufferBytes(pic->width, pic->height, bpp, &pic->stride);
    if (pic->width == 0 || bytes == 0) {
        fprintf(stderr, "%s: %s: an image of %u x %u pixels at %u bits is refused (empty or above %llu bytes)\n",
                kProgram, path, pic->width, pic->height, bpp, MAX_IMAGE_BYTES);
        return 0;
    }
    /* The module fills rows of the size it answers; it must be the one the buffer is made of. */
    KsRc rc;
    uint32_t moduleStride = QueryU32(h, RIXATTR_BYTES_PER_LINE, &rc);
    if (rc != KS_OK) return Fail(path, "cannot query the bytes per line", m, rc);
    if (moduleStride != pic->stride) {
        fprintf(stderr, "%s: %s: the %s module answers %u bytes per line, not %llu\n", kProgram, path, m->name,
                moduleStride, (unsigned long long)pic->stride);
        return 0;
    }
    if (bpp <= 8) {
        uint32_t length = 4u << bpp;
        rc = h->procs.QueryAttr(h, RIXATTR_COLOR_MAP, length, pic->map);
        if (rc != KS_OK) return Fail(path, "cannot query the colour map", m, rc);
    }
    pic->pixels = calloc(1, (size_t)bytes);
    if (!pic->pixels) {
        fprintf(stderr, "%s: %s: cannot allocate %llu bytes\n", kProgram, path, (unsigned long long)bytes);
        return 0;
    }
    WatchProgress(h, "reading", path, page, pages);
    rc = h->procs.Read(h, pic->pixels);
    EndProgress();
    if (rc == KSERR_NOT_IMPLEMENTED) {
        char words[256];
        fprintf(stderr, "%s: %s: reading %s pages is not available in this build of %s: %s\n", kProgram, path,
                m->name, m->file, StatusWords(rc, words, sizeof words));
        return 0;
    }
    if (rc != KS_OK) {
        char what[64];
        if (pages > 1)
            snprintf(what, sizeof what, "cannot read the image of page %u", page);
        else
            snprintf(what, sizeof what, "cannot read the image");
        return Fail(path, what, m, rc);
    }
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
        fprintf(stderr, "%s: %s: the image at %u bits per pixel would exceed %llu bytes\n", kProgram, path, bpp,
                MAX_IMAGE_BYTES);
        return 0;
    }
    unsigned char *out = calloc(1, (size_t)bytes);
    if (!out) {
        fprintf(stderr, "%s: %s: cannot allocate %llu bytes\n", kProgram, path, (unsigned long long)bytes);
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
        /* TIFF pages hold 1-bit bilevel, 4- or 8-bit gray or palette, or 24-bit pixels. */
        if (pic->bitsPerPixel == 2) return ExpandPicture(pic, 0, path);
        if (pic->bitsPerPixel == 1 && pic->colorType != RIXCOLOR_BILEVEL) return ExpandPicture(pic, 0, path);
        return 1;
    }
    return 0;
}

/* Describes the page on an output handle and writes it; 1 on success. */
static int WritePicture(RixHandle *h, const struct ModuleEntry *m, enum OutputKind kind, const char *path,
                        const struct Options *opt, const struct Picture *pic, uint32_t page, uint32_t pages) {
    const struct { uint32_t id; const char *name; uint32_t value; } attrs[] = {
        {RIXATTR_WIDTH, "width", pic->width}, {RIXATTR_HEIGHT, "height", pic->height},
        {RIXATTR_BITS_PER_PIXEL, "bits per pixel", pic->bitsPerPixel},
        {RIXATTR_COLOR_TYPE, "colour type", pic->colorType},
        {RIXATTR_X_RESOLUTION, "x resolution", pic->xResolution},
        {RIXATTR_Y_RESOLUTION, "y resolution", pic->yResolution},
    };
    KsRc rc;
    char what[160], words[256];
    for (size_t i = 0; i < sizeof attrs / sizeof attrs[0]; ++i) {
        if (SetU32(h, attrs[i].id, attrs[i].value, &rc)) continue;
        if (rc == RIXERR_ATTR_NOT_SUPPORTED) {
            /* A writer that takes no page description cannot write at all. */
            fprintf(stderr, "%s: %s: writing %s pages is not available in this build of %s (it does not take "
                    "%s %u): %s\n", kProgram, path, m->name, m->file, attrs[i].name, attrs[i].value,
                    StatusWords(rc, words, sizeof words));
            return 0;
        }
        snprintf(what, sizeof what, "the module does not take %s %u", attrs[i].name, attrs[i].value);
        return Fail(path, what, m, rc);
    }
    if (kind == OUT_JPEG) {
        if (!SetU32(h, RIXATTR_QUALITY, opt->quality ? opt->quality : JPEG_QUALITY, &rc))
            return Fail(path, "cannot set the quality", m, rc);
        if (opt->progressive && !SetU32(h, RIXATTR_PROGRESSIVE, 1, &rc))
            return Fail(path, "cannot make it progressive", m, rc);
    }
    if (kind == OUT_TIFF) {
        if (pic->bitsPerPixel <= 8 && pic->colorType == RIXCOLOR_PALETTE) {
            rc = h->procs.SetAttr(h, RIXATTR_COLOR_MAP, 4u << pic->bitsPerPixel, pic->map);
            if (rc != KS_OK) return Fail(path, "cannot set the colour map", m, rc);
        }
        /* The compression is chosen through the handle before Write: the module's default for
         * the page's bits per pixel and colour type, or the one of -c when the module writes it. */
        uint32_t compression;
        if (opt->compression < 0) {
            compression = QueryU32(h, RIXATTR_DEFAULT_COMPRESSION, &rc);
            if (rc != KS_OK) return Fail(path, "cannot query the default compression", m, rc);
        } else {
            compression = compressions[opt->compression].flag;
            uint32_t supported = QueryU32(h, RIXATTR_SUPPORTED_COMPRESSIONS, &rc);
            if (rc == KS_OK && !(supported & compression)) {
                char list[160];
                CompressionList(supported, 1, list, sizeof list);
                fprintf(stderr, "%s: %s: the %s module does not write %s compression at %u bits per pixel "
                        "(%s); it writes %s\n", kProgram, path, m->name, compressions[opt->compression].shortName,
                        pic->bitsPerPixel, ColorName(pic->colorType), list[0] ? list : "none of -c's");
                return 0;
            }
        }
        if (!SetU32(h, RIXATTR_COMPRESSION, compression, &rc)) return Fail(path, "cannot set the compression", m, rc);
        if (compression == RIXCOMP_JPEG && !SetU32(h, RIXATTR_QUALITY, opt->quality ? opt->quality : JPEG_QUALITY, &rc))
            return Fail(path, "cannot set the quality", m, rc);
    }
    /* The writer reads rows of the size the handle describes: it must be the buffer's. */
    uint32_t width = QueryU32(h, RIXATTR_WIDTH, &rc);
    uint32_t height = rc == KS_OK ? QueryU32(h, RIXATTR_HEIGHT, &rc) : 0;
    uint32_t bpp = rc == KS_OK ? QueryU32(h, RIXATTR_BITS_PER_PIXEL, &rc) : 0;
    if (rc != KS_OK) return Fail(path, "cannot query the page it was given", m, rc);
    if (width != pic->width || height != pic->height || bpp != pic->bitsPerPixel) {
        fprintf(stderr, "%s: %s: the %s module describes %u x %u at %u bits, not the image's %u x %u at %u\n",
                kProgram, path, m->name, width, height, bpp, pic->width, pic->height, pic->bitsPerPixel);
        return 0;
    }
    WatchProgress(h, "writing", path, page, pages);
    rc = h->procs.Write(h, pic->pixels);
    EndProgress();
    if (rc == KSERR_NOT_IMPLEMENTED) {
        fprintf(stderr, "%s: %s: writing %s pages is not available in this build of %s: %s\n", kProgram, path,
                m->name, m->file, StatusWords(rc, words, sizeof words));
        return 0;
    }
    if (rc != KS_OK) {
        if (pages > 1)
            snprintf(what, sizeof what, "cannot write page %u", page);
        else
            snprintf(what, sizeof what, "cannot write the image");
        return Fail(path, what, m, rc);
    }
    return 1;
}

/* ---- Output files that replace OUT only when complete ------------------------------------ */

/* The temporary file being written, removed when a signal ends the program. */
static char pendingTemp[PATH_MAX];
static volatile sig_atomic_t pendingSet;

static void RemovePendingAndDie(int sig) {
    if (pendingSet) unlink(pendingTemp);
    signal(sig, SIG_DFL);
    raise(sig);
}

struct Output {
    const char *name;         /* OUT as given, for messages */
    char target[PATH_MAX];    /* the file that is replaced: OUT, or where its links lead */
    char temp[PATH_MAX];      /* the new file beside target */
    int fd;
};

/* The file a path names after following symbolic links (the last one may lead nowhere yet);
 * 1 on success. */
static int FollowLinks(const char *path, char *out, size_t size) {
    if (strlen(path) >= size) return errno = ENAMETOOLONG, 0;
    strcpy(out, path);
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return 1;
        char link[PATH_MAX];
        ssize_t n = readlink(out, link, sizeof link - 1);
        if (n < 0) return 0;
        link[n] = '\0';
        if (link[0] == '/') {
            if ((size_t)n >= size) return errno = ENAMETOOLONG, 0;
            strcpy(out, link);
        } else {
            char *slash = strrchr(out, '/');
            size_t keep = slash ? (size_t)(slash - out) + 1 : 0;
            if (keep + (size_t)n >= size) return errno = ENAMETOOLONG, 0;
            memmove(out + keep, link, (size_t)n + 1);
        }
    }
    errno = ELOOP;
    return 0;
}

/* Checks OUT and creates the new file beside the file it names; 1 on success. in is the input's
 * status (OUT must not be the input). */
static int BeginOutput(const char *name, const struct stat *in, struct Output *o) {
    o->name = name;
    o->fd = -1;
    if (!FollowLinks(name, o->target, sizeof o->target)) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, name, strerror(errno));
        return 0;
    }
    struct stat st;
    int exists = stat(o->target, &st) == 0;
    if (exists && in && st.st_dev == in->st_dev && st.st_ino == in->st_ino) {
        fprintf(stderr, "%s: the input and %s are the same file\n", kProgram, name);
        return 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s: exists and is not a regular file; it is left alone\n", kProgram, name);
        return 0;
    }
    const char *base = BaseName(o->target);
    int n = snprintf(o->temp, sizeof o->temp, "%.*s.%s.XXXXXX", (int)(base - o->target), o->target, base);
    if (n < 0 || (size_t)n >= sizeof o->temp) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, name, strerror(ENAMETOOLONG));
        return 0;
    }
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old);
    o->fd = mkostemp(o->temp, O_CLOEXEC);
    int err = errno;
    if (o->fd >= 0) {
        strcpy(pendingTemp, o->temp);
        pendingSet = 1;
    }
    sigprocmask(SIG_SETMASK, &old, NULL);
    if (o->fd < 0) {
        fprintf(stderr, "%s: %s: cannot create a new file in its folder: %s\n", kProgram, name, strerror(err));
        return 0;
    }
    /* The new file gets the mode (and owner) of the one it replaces, else that of a new file. */
    if (exists) {
        /* Only a privileged user can keep another owner; the mode is kept in any case. */
        if (fchown(o->fd, st.st_uid, st.st_gid) != 0 && fchown(o->fd, (uid_t)-1, st.st_gid) != 0) {
        }
        fchmod(o->fd, st.st_mode & 07777);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(o->fd, 0666 & ~mask);
    }
    return 1;
}

/* Completes an output: with ok, the new file is flushed, closed and renamed over the target;
 * otherwise (or when any of that fails) it is removed and the target stays as it was. Answers
 * whether the target now holds the new file. */
static int FinishOutput(struct Output *o, int ok) {
    if (o->fd < 0) return 0;
    if (ok && fsync(o->fd) != 0) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, o->name, strerror(errno));
        ok = 0;
    }
    if (close(o->fd) != 0 && ok) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, o->name, strerror(errno));
        ok = 0;
    }
    o->fd = -1;
    if (ok && rename(o->temp, o->target) != 0) {
        fprintf(stderr, "%s: %s: cannot replace it: %s\n", kProgram, o->name, strerror(errno));
        ok = 0;
    }
    if (!ok) unlink(o->temp);
    pendingSet = 0;
    return ok;
}

/* OUT with "-N" before its extension: out.png, 2 -> out-2.png. */
static int NumberedName(const char *out, uint32_t page, char *name, size_t size) {
    const char *dot = strrchr(BaseName(out), '.');
    size_t stem = dot ? (size_t)(dot - out) : strlen(out);
    int n = snprintf(name, size, "%.*s-%u%s", (int)stem, out, page, dot ? dot : "");
    return n >= 0 && (size_t)n < size;
}

/* Opens a write handle on a new output; NULL after a message (the output is then removed). */
static RixHandle *OpenWriter(const struct ModuleEntry *w, struct Output *o) {
    RixHandle *h = NULL;
    KsRc rc = w->open(o->fd, &h, RIXOPEN_WRITE, 0);
    if (rc != KS_OK || !h) {
        Fail(o->name, "cannot open it for writing", w, rc ? rc : RIXERR_ILLEGAL_HANDLE);
        FinishOutput(o, 0);
        return NULL;
    }
    return h;
}

/* Closes a write handle (which finishes the file) and completes the output; 1 on success. */
static int CloseWriter(RixHandle *h, const struct ModuleEntry *w, struct Output *o, int ok) {
    KsRc rc = h->procs.Close(h);
    if (ok && rc != KS_OK) ok = Fail(o->name, "cannot finish it", w, rc);
    return FinishOutput(o, ok);
}

static void Converted(const char *in, uint32_t page, uint32_t pages, const char *out, const struct Picture *pic,
                      const struct ModuleEntry *r, const struct ModuleEntry *w) {
    char pageNote[48] = "";
    if (pages > 1) snprintf(pageNote, sizeof pageNote, " (page %u of %u)", page, pages);
    printf("%s%s -> %s: %u x %u, %u bits per pixel (%s) written as %u bits per pixel (%s) by the %s module\n",
           in, pageNote, out, pic->width, pic->height, pic->inBitsPerPixel, r->name, pic->bitsPerPixel,
           ColorName(pic->colorType), w->name);
}

/* ---- Operations between reader and writer ----------------------------------------------- */

/* Why the image library refused an operation, for the message. */
static void OperationFailed(const char *path, const char *what, KsRc rc) {
    char words[256];
    fprintf(stderr, "%s: %s: cannot %s: %s\n", kProgram, path, what, StatusWords(rc, words, sizeof words));
}

/* 1 for a bilevel image; else a message that the option takes bilevel images only and 0. */
static int Bilevel(const ImageObject *img, const char *option, const char *path) {
    if (img->bitsPerPixel == 1) return 1;
    fprintf(stderr, "%s: %s: %s takes bilevel (1-bit) images, not %d bits per pixel\n", kProgram, path, option,
            img->bitsPerPixel);
    return 0;
}

/* Applies --crop, --trim-black-border, --deskew, --scale, --scale-to-gray, --rotate and --depth (in
 * this order) to the picture through the image library; 1 on success. The picture's rows are
 * bottom row first, so a positive angle turns the image counter-clockwise as it is shown. */
static int ApplyOperations(struct Picture *pic, const struct Options *opt, const char *path) {
    if (!opt->scale[0] && !opt->scaleToGray && !opt->rotate && !opt->crop && !opt->trimBlackBorder && !opt->deskew &&
        !opt->depth)
        return 1;
    /* 2-bit pixels are not an image-library depth: they travel as 24-bit colours. */
    if (pic->bitsPerPixel == 2 && !ExpandPicture(pic, 0, path)) return 0;
    ImageObject *img = NULL, *scaled = NULL;
    KsRc rc = ImgCreate(&img);
    if (rc != KS_OK) {
        OperationFailed(path, "make an image object", rc);
        return 0;
    }
    const int32_t size[2] = {(int32_t)pic->width, (int32_t)pic->height};
    const ImgResolution res = {(int32_t)pic->xResolution, (int32_t)pic->yResolution, IMG_RES_DPI};
    int ok = 0;
    const char *what = "hand the image to the image library";
    if ((rc = ImgSetSize(img, size)) != KS_OK || (rc = ImgSetBitsPerPixel(img, (int32_t)pic->bitsPerPixel)) != KS_OK ||
        (rc = ImgSetRowOrder(img, IMG_ROWS_BOTTOM_UP, 0)) != KS_OK || (rc = ImgSetResolution(img, &res)) != KS_OK ||
        (pic->bitsPerPixel <= 8 && (rc = ImgSetPaletteCopy(img, pic->map, NULL)) != KS_OK) ||
        (rc = ImgSetDataEx(img, pic->pixels, NULL, NULL)) != KS_OK)
        goto done;
    if (opt->crop) {
        what = "crop the image";
        /* X, Y count from the top left corner; the raster's rows from the bottom one. */
        const int64_t x = opt->cropRect[0], y = opt->cropRect[1];
        if (x >= size[0] || y >= size[1]) {
            fprintf(stderr, "%s: %s: the crop rectangle starts at %lld,%lld, outside the %d x %d image\n", kProgram,
                    path, (long long)x, (long long)y, size[0], size[1]);
            rc = KS_OK;
            goto done;
        }
        const int64_t w = opt->cropRect[2] < size[0] - x ? opt->cropRect[2] : size[0] - x;
        const int64_t h = opt->cropRect[3] < size[1] - y ? opt->cropRect[3] : size[1] - y;
        RECT rect = {(int32_t)x, (int32_t)(size[1] - y - h), (int32_t)w, (int32_t)h};
        if ((rc = ImgCrop(img, &rect)) != KS_OK) {
            if (rc == KSERR_NOT_SUPPORTED)
                fprintf(stderr, "%s: %s: --crop takes 1-, 8- and 24-bit images, not %d bits per pixel\n", kProgram,
                        path, img->bitsPerPixel);
            goto done;
        }
    }
    if (opt->trimBlackBorder) {
        what = "trim the black border";
        if (!Bilevel(img, "--trim-black-border", path)) goto done;
        if ((rc = ImgCropBlackBorder(img, BLACK_BORDER_PER_MILLE)) != KS_OK) goto done;
    }
    if (opt->deskew) {
        what = "deskew the image";
        if (!Bilevel(img, "--deskew", path)) goto done;
        if ((rc = ImgDeskew(img)) != KS_OK) goto done;
    }
    if (opt->scale[0]) {
        what = "scale the image";
        if ((rc = ImgCreate(&scaled)) != KS_OK || (rc = ImgScale(scaled, img, opt->scale)) != KS_OK) goto done;
        ImgDestroy(img);
        img = scaled;
        scaled = NULL;
    }
    if (opt->scaleToGray) {
        what = "scale the image to gray";
        if (img->bitsPerPixel != 1) {
            fprintf(stderr, "%s: %s: --scale-to-gray takes bilevel (1-bit) images, not %d bits per pixel\n",
                    kProgram, path, img->bitsPerPixel);
            rc = KS_OK;
            goto done;
        }
        if ((rc = ImgScaleToGray(img)) != KS_OK) goto done;
    }
    if (opt->rotate) {
        what = "rotate the image";
        if ((rc = ImgRotate(img, opt->degrees)) != KS_OK) {
            if (rc == KSERR_NOT_SUPPORTED)
                fprintf(stderr, "%s: %s: angles other than 0, 90, 180 and 270 turn bilevel (1-bit) images only\n",
                        kProgram, path);
            goto done;
        }
    }
    if (opt->depth && opt->depth != img->bitsPerPixel) {
        what = "convert the image's depth";
        if ((rc = ImgCreate(&scaled)) != KS_OK ||
            (rc = ImgConvert(scaled, img, opt->depth, DEPTH_THRESHOLD_PERCENT)) != KS_OK) {
            if (rc == KSERR_NOT_IMPLEMENTED)
                fprintf(stderr, "%s: %s: --depth converts 1 to 8, 4 or 8 to 24, and 8 or 24 to 1 bits per pixel, "
                        "not %d to %d\n", kProgram, path, img->bitsPerPixel, (int)opt->depth);
            goto done;
        }
        ImgDestroy(img);
        img = scaled;
        scaled = NULL;
    }
    /* The result goes back into the picture. */
    what = "take the image back from the image library";
    uint8_t *raster = NULL;
    uint64_t stride = 0;
    if ((rc = ImgQueryData(img, &raster)) != KS_OK) goto done;
    uint64_t bytes = BufferBytes((uint32_t)img->size[0], (uint32_t)img->size[1], (uint32_t)img->bitsPerPixel, &stride);
    if (bytes == 0) {
        fprintf(stderr, "%s: %s: the result of %d x %d pixels would exceed %llu bytes\n", kProgram, path,
                img->size[0], img->size[1], MAX_IMAGE_BYTES);
        rc = KS_OK;
        goto done;
    }
    unsigned char *out = malloc((size_t)bytes);
    if (!out) {
        fprintf(stderr, "%s: %s: cannot allocate %llu bytes\n", kProgram, path, (unsigned long long)bytes);
        rc = KS_OK;
        goto done;
    }
    memcpy(out, raster, (size_t)bytes);
    free(pic->pixels);
    pic->pixels = out;
    pic->stride = stride;
    pic->width = (uint32_t)img->size[0];
    pic->height = (uint32_t)img->size[1];
    pic->xResolution = (uint32_t)img->resolution.x;
    pic->yResolution = (uint32_t)img->resolution.y;
    if ((uint32_t)img->bitsPerPixel != pic->bitsPerPixel) {
        pic->bitsPerPixel = (uint32_t)img->bitsPerPixel;
        /* The scale to gray gives 16 gray levels; a depth conversion says what it made. */
        uint8_t type = IMG_COLOR_GRAY;
        if (opt->depth && (rc = ImgQueryColorType(img, &type)) != KS_OK) goto done;
        pic->colorType = type == IMG_COLOR_BILEVEL ? RIXCOLOR_BILEVEL : type == IMG_COLOR_RGB ? RIXCOLOR_RGB
                         : type == IMG_COLOR_PALETTE ? RIXCOLOR_PALETTE : RIXCOLOR_GRAY;
    }
    if (pic->bitsPerPixel <= 8 && (rc = ImgQueryPaletteCopy(img, pic->map)) != KS_OK) goto done;
    ok = 1;
done:
    if (!ok && rc != KS_OK) OperationFailed(path, what, rc);
    ImgDestroyIfAny(scaled);
    ImgDestroy(img);
    return ok;
}

/* ---- Image operations ------------------------------------------------------------------- */

/* An image object that lends the picture's pixels (and holds a copy of its colour map); NULL
 * after a message. */
static ImageObject *PictureObject(struct Picture *pic, const char *path) {
    ImageObject *img = NULL;
    const int32_t size[2] = {(int32_t)pic->width, (int32_t)pic->height};
    KsRc rc = ImgCreate(&img);
    if (rc == KS_OK) rc = ImgSetSize(img, size);
    if (rc == KS_OK) rc = ImgSetBitsPerPixel(img, (int32_t)pic->bitsPerPixel);
    if (rc == KS_OK) rc = ImgSetDataPointer(img, pic->pixels);
    if (rc == KS_OK && pic->bitsPerPixel <= 8) rc = ImgSetPaletteCopy(img, pic->map, NULL);
    if (rc != KS_OK) {
        char words[256];
        fprintf(stderr, "%s: %s: the image library does not take the image: %s\n", kProgram, path,
                StatusWords(rc, words, sizeof words));
        if (img) ImgDestroy(img);
        return NULL;
    }
    return img;
}

/* Takes the object's pixels (a new raster after a change of depth), depth and colour map into the
 * picture and destroys the object; 1 on success. */
static int TakeObject(ImageObject *img, struct Picture *pic, uint32_t colorType, const char *path) {
    int32_t bytes = 0, stride = 0, bpp = 0;
    KsRc rc = ImgQueryDataSize(img, &bytes);
    if (rc == KS_OK) rc = ImgQueryBytesPerLine(img, &stride);
    if (rc == KS_OK) rc = ImgQueryBitsPerPixel(img, &bpp);
    unsigned char *px = rc == KS_OK && bytes > 0 ? malloc((size_t)bytes) : NULL;
    if (px) rc = ImgCopyDataOut(img, px);
    if (px && rc == KS_OK && bpp <= 8) rc = ImgQueryPaletteCopy(img, pic->map);
    ImgDestroy(img);
    if (!px || rc != KS_OK) {
        char words[256];
        fprintf(stderr, "%s: %s: cannot take the changed image: %s\n", kProgram, path,
                rc != KS_OK ? StatusWords(rc, words, sizeof words) : "out of memory");
        free(px);
        return 0;
    }
    free(pic->pixels);
    pic->pixels = px;
    pic->stride = (uint64_t)stride;
    pic->bitsPerPixel = (uint32_t)bpp;
    pic->colorType = colorType;
    return 1;
}

static int LibraryFailed(const char *path, const char *what, KsRc rc) {
    char words[256];
    fprintf(stderr, "%s: %s: %s: %s\n", kProgram, path, what, StatusWords(rc, words, sizeof words));
    return 0;
}

/* Reads the first page of the file of --overlay; 1 on success. */
static int ReadOverlay(const char *path, struct Picture *pic) {
    struct stat st;
    int fd = OpenInput(path, &st);
    if (fd < 0) return 0;
    struct ModuleEntry *m = NULL;
    RixHandle *h = OpenReader(fd, path, &m);
    int ok = h && SelectPage(h, m, path, 1) && ReadPicture(h, m, path, 1, 1, pic);
    if (h) h->procs.Close(h);
    close(fd);
    return ok;
}

/* Pastes the first page of file at the lower left corner of the picture; 1 on success. */
static int Overlay(struct Picture *pic, const char *file, const char *path) {
    /* The library pastes into 1-bit and 24-bit pages, from 1-, 8- or 24-bit ones. */
    if (pic->bitsPerPixel != 1 && pic->bitsPerPixel != 24 && !ExpandPicture(pic, 0, path)) return 0;
    if (pic->bitsPerPixel == 1 && pic->colorType != RIXCOLOR_BILEVEL && !ExpandPicture(pic, 0, path)) return 0;
    struct Picture src;
    memset(&src, 0, sizeof src);
    int ok = ReadOverlay(file, &src);
    if (ok && src.bitsPerPixel != 1 && src.bitsPerPixel != 8 && src.bitsPerPixel != 24) ok = ExpandPicture(&src, 0, file);
    ImageObject *dst = ok ? PictureObject(pic, path) : NULL;
    ImageObject *from = dst ? PictureObject(&src, file) : NULL;
    if (from) {
        const RECT pos = {0, 0, 0, 0};
        KsRc rc = ImgOverlay(dst, from, &pos, NULL, NULL, NULL, 1, NULL);
        if (rc != KS_OK) ok = LibraryFailed(path, "cannot overlay it", rc);
    } else {
        ok = 0;
    }
    if (from) ImgDestroy(from);
    if (dst) ImgDestroy(dst); /* the pixels were lent: they are the picture's, changed in place */
    free(src.pixels);
    return ok;
}

/* Reduces the picture to n palette colours; 1 on success. */
static int ReduceColors(struct Picture *pic, uint32_t n, const char *path) {
    if (pic->bitsPerPixel != 24 && !ExpandPicture(pic, 0, path)) return 0;
    ImageObject *img = PictureObject(pic, path);
    if (!img) return 0;
    KsRc rc;
    if (n == 255) {
        /* The library's own reduction: at most 255 colours, entry 255 black. */
        rc = ImgReduceColors(img);
        if (rc != KS_OK) {
            ImgDestroy(img);
            return LibraryFailed(path, "cannot reduce its colours", rc);
        }
        return TakeObject(img, pic, RIXCOLOR_PALETTE, path);
    }
    ImgDestroy(img);
    uint64_t packedBytes = (uint64_t)pic->width * 3 * pic->height, stride;
    uint64_t bytes = BufferBytes(pic->width, pic->height, 8, &stride);
    unsigned char *packed = malloc((size_t)packedBytes), *index = malloc((size_t)pic->width * pic->height);
    unsigned char *out = bytes ? calloc(1, (size_t)bytes) : NULL;
    unsigned char c[3][256];
    memset(c, 0, sizeof c);
    if (!packed || !index || !out) {
        fprintf(stderr, "%s: %s: cannot allocate the reduced image\n", kProgram, path);
        free(packed);
        free(index);
        free(out);
        return 0;
    }
    for (uint32_t y = 0; y < pic->height; ++y)
        memcpy(packed + (uint64_t)y * pic->width * 3, pic->pixels + y * pic->stride, (size_t)pic->width * 3);
    rc = ImgQuantizeRgb(packed, (int32_t)pic->width, (int32_t)pic->height, (int32_t)n, index, c[0], c[1], c[2]);
    if (rc == KS_OK) {
        for (uint32_t y = 0; y < pic->height; ++y)
            memcpy(out + y * stride, index + (uint64_t)y * pic->width, pic->width);
        memset(pic->map, 0, sizeof pic->map);
        for (uint32_t i = 0; i < n; ++i) {
            pic->map[4 * i] = c[0][i];
            pic->map[4 * i + 1] = c[1][i];
            pic->map[4 * i + 2] = c[2][i];
        }
        free(pic->pixels);
        pic->pixels = out;
        out = NULL;
        pic->stride = stride;
        pic->bitsPerPixel = 8;
        pic->colorType = RIXCOLOR_PALETTE;
    }
    free(packed);
    free(index);
    free(out);
    return rc == KS_OK ? 1 : LibraryFailed(path, "cannot reduce its colours", rc);
}

/* Dithers the picture into a bilevel one; a bilevel picture stays as it is.  1 on success. */
static int Dither(struct Picture *pic, int type, int32_t levels, const char *path) {
    if (pic->bitsPerPixel == 1 && pic->colorType == RIXCOLOR_BILEVEL) return 1;
    if (pic->bitsPerPixel != 4 && pic->bitsPerPixel != 8 && pic->bitsPerPixel != 24 && !ExpandPicture(pic, 0, path))
        return 0;
    ImageObject *img = PictureObject(pic, path);
    if (!img) return 0;
    KsRc rc = ImgDither(img, levels, (uint8_t)type);
    if (rc != KS_OK) {
        ImgDestroy(img);
        return LibraryFailed(path, "cannot dither it", rc);
    }
    return TakeObject(img, pic, RIXCOLOR_BILEVEL, path);
}

/* Inverts every pixel byte of the picture in place; 1 on success. */
static int Invert(struct Picture *pic, const char *path) {
    if (pic->bitsPerPixel == 2 && !ExpandPicture(pic, 0, path)) return 0;
    ImageObject *img = PictureObject(pic, path);
    if (!img) return 0;
    KsRc rc = ImgInvert(img);
    ImgDestroy(img);
    return rc == KS_OK ? 1 : LibraryFailed(path, "cannot invert it", rc);
}

/* Runs the operations of the command line on a page that was read; 1 on success. */
static int ChangePicture(struct Picture *pic, const struct Options *opt, const char *path) {
    if (opt->overlay && !Overlay(pic, opt->overlay, path)) return 0;
    if (opt->colors && !ReduceColors(pic, opt->colors, path)) return 0;
    if (opt->dither >= 0 && !Dither(pic, opt->dither, opt->ditherLevels, path)) return 0;
    if (opt->invert && !Invert(pic, path)) return 0;
    return 1;
}

/* Reads a page of the input and brings it into the writer's layout; 1 on success. */
static int TakePage(RixHandle *h, const struct ModuleEntry *r, const char *in, uint32_t page, uint32_t pages,
                    enum OutputKind kind, const struct Options *opt, struct Picture *pic) {
    memset(pic, 0, sizeof *pic);
    if (!SelectPage(h, r, in, page) || !ReadPicture(h, r, in, page, pages, pic) || !ApplyOperations(pic, opt, in) ||
        !ChangePicture(pic, opt, in) ||
        !PrepareFor(kind, pic, in)) {
        free(pic->pixels);
        pic->pixels = NULL;
        return 0;
    }
    return 1;
}

/* Whether an operation works on the pixels between reader and writer. */
static int WantsOperations(const struct Options *opt) {
    return opt->crop || opt->trimBlackBorder || opt->deskew || opt->scale[0] || opt->scaleToGray || opt->rotate ||
           opt->depth || opt->overlay || opt->colors || opt->dither >= 0 || opt->invert;
}

/* JPEG data into a JPEG-compressed TIFF page without decoding: the JPEG module hands the file's
 * coded data to an image object (ReadImageExt), which the TIFF module writes as the page as it is
 * (WriteImageExt). Only for -c jpeg without -q (a quality asks for the pixels to be coded anew).
 * 1 when the page was written, 0 after a failure message, -1 when the data cannot pass as it is
 * (the TIFF module takes baseline JPEG data only): the caller then decodes and writes pixels. */
static int PassJpegData(RixHandle *h, const struct ModuleEntry *r, const char *in, uint32_t page, uint32_t pages,
                        RixHandle *wh, const struct ModuleEntry *w, const struct Options *opt) {
    if (opt->compression < 0 || compressions[opt->compression].flag != RIXCOMP_JPEG || opt->quality ||
        WantsOperations(opt))
        return -1;
    if (strcmp(r->file, "librixjpg.so") != 0 || !h->procs.ReadImageExt || !wh->procs.WriteImageExt) return -1;
    if (!SelectPage(h, r, in, page)) return 0;
    ImageObject *img = NULL;
    if (ImgCreate(&img) != KS_OK) return -1;
    KsRc rc = h->procs.ReadImageExt(h, img);
    int result = -1;
    if (rc == KS_OK) {
        rc = wh->procs.WriteImageExt(wh, img);
        if (rc == KS_OK) {
            result = 1;
        } else if (rc != 1) {
            char what[64];
            if (pages > 1)
                snprintf(what, sizeof what, "cannot write page %u", page);
            else
                snprintf(what, sizeof what, "cannot write the image");
            result = Fail(opt->out, what, w, rc);
        }
    } else if (rc != 1) {
        result = Fail(in, "cannot hand its JPEG data to an image object", r, rc);
    }
    ImgDestroy(img);
    if (result == 1) {
        KsRc qrc;
        uint32_t width = QueryU32(h, RIXATTR_WIDTH, &qrc), height = QueryU32(h, RIXATTR_HEIGHT, &qrc);
        uint32_t bpp = QueryU32(h, RIXATTR_BITS_PER_PIXEL, &qrc);
        printf("%s -> %s: %u x %u, %u bits per pixel (%s): its baseline JPEG data passed into a JPEG-compressed "
               "page by the %s module without decoding\n", in, opt->out, width, height, bpp, r->name, w->name);
    }
    return result;
}

/* Converts a page (or every page) of in into opt->out; 1 on success. */
static int Convert(const char *in, const struct Options *opt) {
    const struct ModuleEntry *w = NULL;
    int kindValue = OutputKindOf(opt->out, &w);
    if (kindValue < 0) {
        fprintf(stderr, "%s: %s: unknown output extension (use .jpg, .jpeg, .png, .tif or .tiff)\n", kProgram,
                opt->out);
        return 0;
    }
    enum OutputKind kind = (enum OutputKind)kindValue;
    if (!w || !w->library) {
        fprintf(stderr, "%s: %s: the module %s is not loaded (searched %s)\n", kProgram, opt->out,
                w ? w->file : "?", searched);
        return 0;
    }
    struct stat inStat;
    int fd = OpenInput(in, &inStat);
    if (fd < 0) return 0;
    struct ModuleEntry *r = NULL;
    RixHandle *h = OpenReader(fd, in, &r);
    if (!h) {
        close(fd);
        return 0;
    }
    uint32_t pages = PageCount(h);
    uint32_t first = opt->page ? opt->page : 1, last = opt->allPages ? pages : first;
    int ok = 1;
    if (first > pages) {
        fprintf(stderr, "%s: %s: there is no page %u (the file has %u page%s)\n", kProgram, in, first, pages,
                pages == 1 ? "" : "s");
        ok = 0;
    } else if (kind == OUT_TIFF) {
        /* One TIFF file takes every page: one Write per page on one handle. */
        struct Output o;
        RixHandle *wh = BeginOutput(opt->out, &inStat, &o) ? OpenWriter(w, &o) : NULL;
        ok = wh != NULL;
        for (uint32_t page = first; ok && page <= last; ++page) {
            int passed = PassJpegData(h, r, in, page, pages, wh, w, opt);
            if (passed >= 0) {
                ok = passed;
                continue;
            }
            struct Picture pic;
            ok = TakePage(h, r, in, page, pages, kind, opt, &pic) &&
                 WritePicture(wh, w, kind, opt->out, opt, &pic, page - first + 1, last - first + 1);
            if (ok) Converted(in, page, pages, opt->out, &pic, r, w);
            free(pic.pixels);
        }
        if (wh) ok = CloseWriter(wh, w, &o, ok);
    } else {
        /* JPEG and PNG files hold one page: the pages of --all-pages go to numbered files. */
        for (uint32_t page = first; ok && page <= last; ++page) {
            char numbered[PATH_MAX];
            const char *name = opt->out;
            if (opt->allPages && pages > 1) {
                if (!NumberedName(opt->out, page, numbered, sizeof numbered)) {
                    fprintf(stderr, "%s: %s: %s\n", kProgram, opt->out, strerror(ENAMETOOLONG));
                    ok = 0;
                    break;
                }
                name = numbered;
            }
            struct Picture pic;
            struct Output o;
            ok = TakePage(h, r, in, page, pages, kind, opt, &pic) && BeginOutput(name, &inStat, &o);
            RixHandle *wh = ok ? OpenWriter(w, &o) : NULL;
            ok = wh != NULL;
            if (ok) ok = CloseWriter(wh, w, &o, WritePicture(wh, w, kind, name, opt, &pic, 1, 1));
            if (ok) Converted(in, page, pages, name, &pic, r, w);
            free(pic.pixels);
        }
    }
    h->procs.Close(h);
    close(fd);
    return ok;
}

/* ---- Command line ------------------------------------------------------------------------ */

static void Usage(FILE *to) {
    fprintf(to,
            "Usage: %s [OPTION]... FILE...       describe every page of each FILE\n"
            "       %s [OPTION]... -o OUT IN     convert a page of IN into OUT\n"
            "\n"
            "OUT's extension chooses the writer: .jpg or .jpeg (JPEG), .png (PNG), .tif or .tiff (TIFF).\n"
            "OUT is replaced only when the conversion succeeded.\n"
            "\n"
            "  -o, --output=OUT        convert IN into OUT\n"
            "  -p, --page=N            use page N of IN (from 1; default 1); when describing,\n"
            "                          describe page N only\n"
            "      --all-pages         convert every page: all into OUT when it is TIFF, else\n"
            "                          each into a numbered file (OUT-1.png, OUT-2.png, ...)\n"
            "  -c, --compression=NAME  TIFF output compression: none, lzw, packbits, g3, g4, jpeg\n"
            "                          or deflate (default: g4 for bilevel pages, else packbits)\n"
            "  -q, --quality=N         JPEG quality from 1 to 100 (default 75), for JPEG output\n"
            "                          and for TIFF output with -c jpeg; without -q, a baseline\n"
            "                          JPEG IN goes into the TIFF page as it is, without decoding\n"
            "      --progressive       write a progressive JPEG\n"
            "      --scale=WxH         resample the image to W x H pixels (nearest neighbour;\n"
            "                          bilevel images keep every black run)\n"
            "      --scale-to-gray     halve a bilevel image into 16 gray levels (4 bits)\n"
            "      --rotate=DEG        turn the image DEG degrees counter-clockwise: 90, 180 and\n"
            "                          270 at any depth, other angles for bilevel images\n"
            "      --crop=X,Y,W,H      keep W x H pixels from column X and row Y (from the top\n"
            "                          left corner; cut at the image's right and bottom edges)\n"
            "      --trim-black-border cut the almost-black margins of a bilevel image\n"
            "      --deskew            straighten a skewed bilevel image (0.25-degree steps)\n"
            "      --depth=N           convert to N bits per pixel: 1 to 8, 4 or 8 to 24, 8 or 24\n"
            "                          to 1 (white above 50%% gray)\n"
            "                          (applied in the order --crop, --trim-black-border, --deskew,\n"
            "                          --scale, --scale-to-gray, --rotate, --depth)\n"
            "      --overlay=FILE      paste the first page of FILE at the lower left corner\n"
            "                          (white is transparent; on bilevel pages black is pasted)\n"
            "      --colors=N          reduce to N palette colours (2 to 256)\n"
            "      --dither=TYPE       dither to a bilevel page: dispersed or clustered, with\n"
            "                          the levels after a colon from 2 to 8 (default 4)\n"
            "      --invert            invert the pixels (the indexes of a palette page)\n"
            "  -h, --help              print this help and exit\n"
            "      --version           print the version and exit\n"
            "\n"
            "Modules (librixtif.so, librixjpg.so, librixpng.so) are loaded from the folders of\n"
            "RIX_MODULE_PATH (separated by ':') when it is set, else from the program's own folder\n"
            "and from %s beside it. KSTRACE sets the modules' trace level (0 traces most,\n"
            "10 failures only, the default) and KSTRACEPATH the folder of their trace files.\n"
            "\n"
            "Exit status: 0 on success, 1 when a file could not be described or converted,\n"
            "2 for a wrong command line.\n",
            kProgram, kProgram, RIX_MODULE_RELDIR);
}

/* A wrong command line: the reason, a pointer to the usage, exit status 2. */
static int BadUsage(const char *fmt, const char *arg) {
    fprintf(stderr, "%s: ", kProgram);
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nusage: %s [OPTION]... FILE...  or  %s [OPTION]... -o OUT IN  (see '%s --help')\n", kProgram,
            kProgram, kProgram);
    return 2;
}

/* A whole decimal number from min to max; 1 when text is one. */
static int ParseNumber(const char *text, unsigned long min, unsigned long max, uint32_t *value) {
    if (!*text || *text == '-' || *text == '+') return 0;
    char *end;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || *end || v < min || v > max) return 0;
    *value = (uint32_t)v;
    return 1;
}

int main(int argc, char **argv) {
    enum { OPT_ALL_PAGES = 256, OPT_PROGRESSIVE, OPT_VERSION, OPT_SCALE, OPT_SCALE_TO_GRAY, OPT_ROTATE, OPT_CROP,
           OPT_TRIM_BLACK_BORDER, OPT_DESKEW, OPT_DEPTH, OPT_DITHER, OPT_COLORS, OPT_INVERT, OPT_OVERLAY };
    static const struct option longOptions[] = {
        {"output", required_argument, NULL, 'o'},      {"page", required_argument, NULL, 'p'},
        {"all-pages", no_argument, NULL, OPT_ALL_PAGES}, {"compression", required_argument, NULL, 'c'},
        {"quality", required_argument, NULL, 'q'},     {"progressive", no_argument, NULL, OPT_PROGRESSIVE},
        {"help", no_argument, NULL, 'h'},              {"version", no_argument, NULL, OPT_VERSION},
        {"scale", required_argument, NULL, OPT_SCALE}, {"scale-to-gray", no_argument, NULL, OPT_SCALE_TO_GRAY},
        {"rotate", required_argument, NULL, OPT_ROTATE}, {"crop", required_argument, NULL, OPT_CROP},
        {"trim-black-border", no_argument, NULL, OPT_TRIM_BLACK_BORDER}, {"deskew", no_argument, NULL, OPT_DESKEW},
        {"depth", required_argument, NULL, OPT_DEPTH},
        {"dither", required_argument, NULL, OPT_DITHER}, {"colors", required_argument, NULL, OPT_COLORS},
        {"invert", no_argument, NULL, OPT_INVERT},     {"overlay", required_argument, NULL, OPT_OVERLAY},
        {NULL, 0, NULL, 0},
    };
    struct Options opt = {NULL, 0, 0, -1, 0, 0, {0, 0}, 0, 0, 0.0, 0, {0, 0, 0, 0}, 0, 0, 0, -1, 4, 0, 0, NULL};
    /* No "+" in front: options may follow the file names. */
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":o:p:c:q:h", longOptions, NULL)) != -1) {
        char option[3] = {'-', (char)optopt, '\0'};
        switch (c) {
        case 'o':
            if (opt.out) return BadUsage("only one -o OUT may be given (%s is the second)", optarg);
            opt.out = optarg;
            break;
        case 'p':
            if (!ParseNumber(optarg, 1, UINT32_MAX, &opt.page))
                return BadUsage("-p takes a page number from 1, not '%s'", optarg);
            break;
        case 'c':
            opt.compression = -1;
            for (size_t i = 0; i < COMPRESSION_COUNT; ++i)
                if (compressions[i].written && strcasecmp(optarg, compressions[i].shortName) == 0)
                    opt.compression = (int)i;
            if (opt.compression < 0)
                return BadUsage("-c takes none, lzw, packbits, g3, g4, jpeg or deflate, not '%s'", optarg);
            break;
        case 'q':
            if (!ParseNumber(optarg, 1, 100, &opt.quality))
                return BadUsage("-q takes a JPEG quality from 1 to 100, not '%s'", optarg);
            break;
        case OPT_ALL_PAGES: opt.allPages = 1; break;
        case OPT_PROGRESSIVE: opt.progressive = 1; break;
        case OPT_SCALE: {
            char *x = strchr(optarg, 'x');
            uint32_t w = 0, hgt = 0;
            if (x) *x = '\0';
            int good = x && ParseNumber(optarg, 1, INT32_MAX, &w) && ParseNumber(x + 1, 1, INT32_MAX, &hgt);
            if (x) *x = 'x';
            if (!good) return BadUsage("--scale takes WIDTHxHEIGHT in pixels from 1, not '%s'", optarg);
            opt.scale[0] = (int32_t)w;
            opt.scale[1] = (int32_t)hgt;
            break;
        }
        case OPT_SCALE_TO_GRAY: opt.scaleToGray = 1; break;
        case OPT_ROTATE: {
            char *end;
            errno = 0;
            opt.degrees = strtod(optarg, &end);
            if (!*optarg || *end || errno || !isfinite(opt.degrees))
                return BadUsage("--rotate takes an angle in degrees, not '%s'", optarg);
            opt.rotate = 1;
            break;
        }
        case OPT_CROP: {
            /* Four whole numbers separated by commas: X and Y from 0, W and H from 1. */
            char text[64];
            uint32_t v[4];
            int good = strlen(optarg) < sizeof text;
            if (good) {
                strcpy(text, optarg);
                char *part = text;
                for (int i = 0; i < 4 && good; ++i) {
                    char *comma = strchr(part, ',');
                    if ((comma != NULL) != (i < 3)) good = 0;
                    if (comma) *comma = '\0';
                    good = good && ParseNumber(part, i < 2 ? 0 : 1, INT32_MAX, &v[i]);
                    part = comma ? comma + 1 : part;
                }
            }
            if (!good) return BadUsage("--crop takes X,Y,W,H in pixels (W and H from 1), not '%s'", optarg);
            for (int i = 0; i < 4; ++i) opt.cropRect[i] = (int32_t)v[i];
            opt.crop = 1;
            break;
        }
        case OPT_TRIM_BLACK_BORDER: opt.trimBlackBorder = 1; break;
        case OPT_DESKEW: opt.deskew = 1; break;
        case OPT_DEPTH: {
            uint32_t d = 0;
            if (!ParseNumber(optarg, 1, 24, &d) || (d != 1 && d != 4 && d != 8 && d != 24))
                return BadUsage("--depth takes 1, 4, 8 or 24 bits per pixel, not '%s'", optarg);
            opt.depth = (int32_t)d;
            break;
        }
        case OPT_DITHER: {
            const char *colon = strchr(optarg, ':');
            size_t len = colon ? (size_t)(colon - optarg) : strlen(optarg);
            uint32_t levels = 4;
            if (len == 9 && strncasecmp(optarg, "dispersed", 9) == 0)
                opt.dither = IMG_DITHER_DISPERSED;
            else if (len == 9 && strncasecmp(optarg, "clustered", 9) == 0)
                opt.dither = IMG_DITHER_CLUSTERED;
            else
                return BadUsage("--dither takes dispersed or clustered (with :LEVELS from 2 to 8), not '%s'", optarg);
            if (colon && !ParseNumber(colon + 1, 2, 8, &levels))
                return BadUsage("--dither takes levels from 2 to 8 after the colon, not '%s'", optarg);
            opt.ditherLevels = (int32_t)levels;
            break;
        }
        case OPT_COLORS:
            if (!ParseNumber(optarg, 2, 256, &opt.colors))
                return BadUsage("--colors takes a number of colours from 2 to 256, not '%s'", optarg);
            break;
        case OPT_INVERT: opt.invert = 1; break;
        case OPT_OVERLAY: opt.overlay = optarg; break;
        case 'h': Usage(stdout); return 0;
        case OPT_VERSION: printf("%s (rix) %s\n", kProgram, RIX_VERSION); return 0;
        case ':': return BadUsage("option %s needs a value", argv[optind - 1]);
        default: return BadUsage("unknown option %s", optopt ? option : argv[optind - 1]);
        }
    }
    int files = argc - optind;
    if (files == 0) return BadUsage("%s", opt.out ? "no input file to convert" : "no file given");
    if (opt.out) {
        if (files != 1) return BadUsage("%s", "converting takes exactly one input file");
        int kind = OutputKindOf(opt.out, NULL);
        if (opt.compression >= 0 && kind >= 0 && kind != OUT_TIFF)
            return BadUsage("-c chooses the compression of TIFF output, and %s is not TIFF", opt.out);
        if (opt.quality && kind >= 0 && kind != OUT_JPEG &&
            !(kind == OUT_TIFF && opt.compression >= 0 && compressions[opt.compression].flag == RIXCOMP_JPEG))
            return BadUsage("-q sets the JPEG quality of JPEG output or of TIFF output with -c jpeg, not of %s",
                            opt.out);
        if (opt.progressive && kind >= 0 && kind != OUT_JPEG)
            return BadUsage("--progressive is for JPEG output, and %s is not JPEG", opt.out);
        if (opt.allPages && opt.page) return BadUsage("%s", "-p and --all-pages exclude each other");
        if (opt.colors && opt.dither >= 0) return BadUsage("%s", "--colors and --dither exclude each other");
    } else {
        const char *lone = opt.allPages ? "--all-pages" : opt.compression >= 0 ? "-c" : opt.quality ? "-q"
                           : opt.progressive ? "--progressive" : opt.scale[0] ? "--scale"
                           : opt.scaleToGray ? "--scale-to-gray" : opt.rotate ? "--rotate"
                           : opt.crop ? "--crop" : opt.trimBlackBorder ? "--trim-black-border"
                           : opt.deskew ? "--deskew" : opt.depth ? "--depth" : opt.dither >= 0 ? "--dither"
                           : opt.colors ? "--colors" : opt.invert ? "--invert" : opt.overlay ? "--overlay" : NULL;
        if (lone) return BadUsage("%s is for converting: give -o OUT", lone);
    }

    if (LoadModules() == 0) {
        fprintf(stderr, "%s: no module found in %s; set RIX_MODULE_PATH to the folder of the modules\n", kProgram,
                searched);
        return 1;
    }
    progressWanted = isatty(STDERR_FILENO);
    signal(SIGINT, RemovePendingAndDie);
    signal(SIGTERM, RemovePendingAndDie);
    signal(SIGHUP, RemovePendingAndDie);
    int ok = 1;
    if (opt.out)
        ok = Convert(argv[optind], &opt);
    else
        for (int i = optind; i < argc; ++i) ok &= Describe(argv[i], opt.page);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: standard output: %s\n", kProgram, strerror(errno));
        ok = 0;
    }
    return ok ? 0 : 1;
}
