/* A host built against the installed package with find_package(rix): it loads the PNG and JPEG
 * modules from the installed module folder (rix_MODULE_DIR of the package), reads a PNG file on a
 * file descriptor through the Read slot and writes its pixels as raw red, green, blue (top row
 * first), and hands a JPEG file to an image object of its own (the installed image library),
 * which decodes it when its raster is asked for, and writes that as a binary PPM.
 *
 *   cmake_host IN.png OUT.rgb IN.jpg OUT.ppm */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "img.h"
#include "rixframe.h"

static int Fail(const char *what, KsRc rc) {
    fprintf(stderr, "cmake_host: %s (status 0x%x)\n", what, rc);
    return 1;
}

static RixOpenProc LoadOpen(const char *file, void **module) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", RIX_MODULE_DIR, file);
    *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!*module) {
        fprintf(stderr, "cmake_host: %s\n", dlerror());
        return NULL;
    }
    return (RixOpenProc)dlsym(*module, "RixOpen");
}

/* Writes rows of 24-bit blue, green, red pixels as red, green, blue; bottomUp when the last row
 * is the top one. */
static void PutRgb(FILE *out, const unsigned char *pixels, uint32_t width, uint32_t height, uint32_t stride,
                   int bottomUp) {
    for (uint32_t i = 0; i < height; ++i) {
        const unsigned char *row = pixels + (size_t)(bottomUp ? height - 1 - i : i) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned char rgb[3] = {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
            fwrite(rgb, 1, 3, out);
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: cmake_host IN.png OUT.rgb IN.jpg OUT.ppm\n");
        return 2;
    }
    void *png = NULL, *jpg = NULL;
    RixOpenProc pngOpen = LoadOpen("librixpng.so", &png);
    RixOpenProc jpgOpen = LoadOpen("librixjpg.so", &jpg);
    if (!pngOpen || !jpgOpen) return Fail("cannot load the modules", 0);

    /* The PNG file through the Read slot. */
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) return Fail("cannot open the PNG file", 0);
    RixHandle *h = NULL;
    KsRc rc = pngOpen(fd, &h, RIXOPEN_READ, 0);
    if (rc != KS_OK) return Fail("PNG open", rc);
    uint32_t width = 0, height = 0, bpp = 0, stride = 0;
    h->procs.QueryAttr(h, RIXATTR_WIDTH, sizeof width, &width);
    h->procs.QueryAttr(h, RIXATTR_HEIGHT, sizeof height, &height);
    h->procs.QueryAttr(h, RIXATTR_BITS_PER_PIXEL, sizeof bpp, &bpp);
    h->procs.QueryAttr(h, RIXATTR_BYTES_PER_LINE, sizeof stride, &stride);
    if (bpp != 24 || width == 0 || height == 0 || height > 4096 || stride != (width * 24 + 31) / 32 * 4)
        return Fail("unexpected PNG description", 0);
    unsigned char *pixels = malloc((size_t)stride * height);
    if (!pixels) return Fail("out of memory", 0);
    rc = h->procs.Read(h, pixels);
    if (rc != KS_OK) return Fail("PNG Read", rc);
    h->procs.Close(h);
    close(fd);
    FILE *out = fopen(argv[2], "wb");
    if (!out) return Fail("cannot create the RGB file", 0);
    PutRgb(out, pixels, width, height, stride, 1);
    free(pixels);
    if (fclose(out) != 0) return Fail("cannot write the RGB file", 0);

    /* The JPEG file into an image object of this program, decoded on demand. */
    fd = open(argv[3], O_RDONLY);
    if (fd < 0) return Fail("cannot open the JPEG file", 0);
    rc = jpgOpen(fd, &h, RIXOPEN_READ, 0);
    if (rc != KS_OK) return Fail("JPEG open", rc);
    if (!h->procs.ReadImageExt) return Fail("the JPEG handle has no ReadImageExt slot", 0);
    ImageObject *img = NULL;
    rc = ImgCreate(&img);
    if (rc == KS_OK) rc = h->procs.ReadImageExt(h, img);
    if (rc != KS_OK) return Fail("ReadImageExt", rc);
    uint8_t *raster = NULL;
    uint8_t order = 0;
    int32_t size[2] = {0, 0}, depth = 0, rowBytes = 0;
    rc = ImgQueryData(img, &raster); /* decodes through the installed image library */
    if (rc == KS_OK) rc = ImgQuerySize(img, size);
    if (rc == KS_OK) rc = ImgQueryBitsPerPixel(img, &depth);
    if (rc == KS_OK) rc = ImgQueryBytesPerLine(img, &rowBytes);
    if (rc == KS_OK) rc = ImgQueryRowOrder(img, &order);
    if (rc != KS_OK) return Fail("decoding the image object", rc);
    if (depth != 24 || size[0] <= 0 || size[1] <= 0) return Fail("unexpected JPEG image", 0);
    out = fopen(argv[4], "wb");
    if (!out) return Fail("cannot create the PPM file", 0);
    fprintf(out, "P6\n%d %d\n255\n", size[0], size[1]);
    PutRgb(out, raster, (uint32_t)size[0], (uint32_t)size[1], (uint32_t)rowBytes, order == IMG_ROWS_BOTTOM_UP);
    ImgDestroy(img);
    h->procs.Close(h);
    close(fd);
    dlclose(png);
    dlclose(jpg);
    return fclose(out) == 0 ? 0 : Fail("cannot write the PPM file", 0);
}
