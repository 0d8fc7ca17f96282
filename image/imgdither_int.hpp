// Private helpers shared by the dithering, colour reduction and overlay sources.
#ifndef IMGDITHER_INT_HPP
#define IMGDITHER_INT_HPP

#include <cstdint>

#include "img.h"

namespace img {

// Gray levels of raster rows at 1, 4, 8 or 24 bpp: 1 bpp gives 255 for a 1 bit and 0 for a 0 bit
// (no palette), 4 and 8 bpp the gray weights of the palette entry (8 bpp without palette: the
// byte), 24 bpp the gray weights of blue, green, red.  The palette's gray levels are computed once.
class GrayRows {
public:
    GrayRows(const uint8_t *palette, int32_t bitsPerPixel);
    // Writes width gray levels of one raster row; other depths write nothing.
    void Row(uint8_t *gray, const uint8_t *row, uint32_t width) const;

private:
    int32_t bpp_;
    uint8_t table_[256];
};

inline uint8_t GrayOf(uint32_t blue, uint32_t green, uint32_t red) {
    return static_cast<uint8_t>((76 * red + 150 * green + 30 * blue) >> 8);
}

// The work of ImgReduceColors on an object known to be 24 bpp (no report for other depths).
KsRc ReduceColors(ImageObject *img);

}  // namespace img

#endif
