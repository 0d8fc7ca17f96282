// Private helpers shared by the measuring, cropping, deskew and depth-conversion sources.
#ifndef IMGSTAT_INT_HPP
#define IMGSTAT_INT_HPP

#include <cstdint>

#include "img.h"

namespace img {

// Obtains the object's raster through the query road (a pending decoder runs first) and checks
// that it holds the current size at the current depth: 0 with *raster and *stride set; the
// failing code (reported) otherwise.  2 for an object without a size, depth or raster.
KsRc ObtainRaster(ImageObject *obj, uint8_t **raster, uint32_t *stride);

// Row bytes of a width at a depth in the common layout, in 64 bits.
inline uint64_t RowStride(int64_t cx, int64_t bpp) { return static_cast<uint64_t>((cx * bpp + 31) / 32 * 4); }

}  // namespace img

#endif
