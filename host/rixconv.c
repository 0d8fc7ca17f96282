/* rixconv: an example host of the format modules.
 *
 * It loads every module of its table from the folder its own executable lies in (a module that
 * is not there is skipped), asks each module's RixCheck about the first bytes of a file, opens
 * the file with the first module that recognises it and prints the attributes of every page
 * through the handle's procedure slots.
 *
 *   rixconv FILE...
 *
 * The exit status is 0 when every file was recognised and described, 1 otherwise. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* Describes one file; 1 on success. */
static int Describe(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "rixconv: %s: %s\n", path, strerror(errno));
        return 0;
    }
    unsigned char head[64];
    ssize_t n = read(fd, head, sizeof head);
    if (n < 0) n = 0;
    struct ModuleEntry *m = NULL;
    for (size_t i = 0; i < MODULE_COUNT && !m; ++i)
        if (modules[i].library && modules[i].check(head, (uint32_t)n) == 1) m = &modules[i];
    if (!m) {
        printf("%s: not recognised by any loaded module\n", path);
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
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

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: rixconv FILE...\n");
        return 2;
    }
    if (LoadModules() == 0) {
        fprintf(stderr, "rixconv: no module found beside the program\n");
        return 1;
    }
    int ok = 1;
    for (int i = 1; i < argc; ++i) ok &= Describe(argv[i]);
    return ok ? 0 : 1;
}
