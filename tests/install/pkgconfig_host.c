/* A host built against the installed package with pkg-config: it builds an XIO stream over a JPEG
 * file with the installed static libraries, loads the JPEG module from the installed module
 * folder, opens the stream through the module's RixOpenXio, reads the image through the Read slot
 * and writes it as a binary PPM (top row first, red, green, blue) for comparison with djpeg.
 *
 *   pkgconfig_host MODULE_DIR IN.jpg OUT.ppm */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "rixframe.h"
#include "xio.h"

static int Fail(const char *what, KsRc rc) {
    fprintf(stderr, "pkgconfig_host: %s (status 0x%x)\n", what, rc);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: pkgconfig_host MODULE_DIR IN.jpg OUT.ppm\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/librixjpg.so", argv[1]);
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "pkgconfig_host: %s\n", dlerror());
        return 1;
    }
    RixOpenXioProc openXio = (RixOpenXioProc)dlsym(module, "RixOpenXio");
    if (!openXio) return Fail("no RixOpenXio", 0);

    int fd = open(argv[2], O_RDONLY);
    if (fd < 0) return Fail("cannot open the input", 0);
    XioHandle *xio = NULL;
    KsRc rc = XioCreate(&xio, XIO_READ);
    if (rc == KS_OK) rc = XioPushFile(xio, "", 0, fd);
    if (rc != KS_OK) return Fail("cannot build the stream", rc);

    RixHandle *h = NULL;
    rc = openXio(xio, &h, RIXOPEN_READ);
    if (rc != KS_OK) return Fail("RixOpenXio", rc);
    uint32_t width = 0, height = 0, bpp = 0, stride = 0;
    h->procs.QueryAttr(h, RIXATTR_WIDTH, sizeof width, &width);
    h->procs.QueryAttr(h, RIXATTR_HEIGHT, sizeof height, &height);
    h->procs.QueryAttr(h, RIXATTR_BITS_PER_PIXEL, sizeof bpp, &bpp);
    h->procs.QueryAttr(h, RIXATTR_BYTES_PER_LINE, sizeof stride, &stride);
    if (bpp != 24 || width == 0 || height == 0 || height > 4096 || stride != (width * 24 + 31) / 32 * 4)
        return Fail("unexpected image description", 0);
    unsigned char *pixels = malloc((size_t)stride * height);
    if (!pixels) return Fail("out of memory", 0);
    rc = h->procs.Read(h, pixels);
    if (rc != KS_OK) return Fail("Read", rc);
    rc = h->procs.Close(h);
    if (rc != KS_OK) return Fail("Close", rc);
    XioClose(xio);
    close(fd);

    FILE *out = fopen(argv[3], "wb");
    if (!out) return Fail("cannot create the output", 0);
    fprintf(out, "P6\n%u %u\n255\n", width, height);
    for (uint32_t y = height; y-- > 0;) { /* the buffer holds the bottom row first */
        const unsigned char *row = pixels + (size_t)y * stride;
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned char rgb[3] = {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
            fwrite(rgb, 1, 3, out);
        }
    }
    free(pixels);
    dlclose(module);
    return fclose(out) == 0 ? 0 : Fail("cannot write the output", 0);
}
