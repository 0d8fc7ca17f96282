// libjpeg called directly as the peer of the JPEG tests: streams written with any component count
// and colour space, and libjpeg's own samples of a stream.
#ifndef LIBJPEG_PEER_HPP
#define LIBJPEG_PEER_HPP

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace rixtest {

// A stream of `components` samples a pixel, `w` x `h`, from `pixels` (rows top first, packed),
// given to libjpeg as `in` and stored as `stored`. libjpeg writes an Adobe marker for CMYK and
// YCCK streams; `adobeMarker` false leaves it out.
inline std::vector<unsigned char> LibjpegEncode(int w, int h, int components, J_COLOR_SPACE in,
                                                J_COLOR_SPACE stored, const unsigned char *pixels,
                                                bool adobeMarker = true) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = in;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, stored);
    if (!adobeMarker) c.write_Adobe_marker = FALSE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(c.next_scanline) * w * components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> out(mem, mem + size);
    free(mem);
    return out;
}

// libjpeg's samples of a stream.
struct LibjpegSamples {
    int fileComponents = 0;              // components the stream holds (0: no valid header)
    std::vector<unsigned char> samples;  // output rows top first, packed
};

// libjpeg's decode of `jpeg` into `out` with the fast DCT. `stored` other than JCS_UNKNOWN is the
// colour space libjpeg is told to take the stored samples for.
inline LibjpegSamples LibjpegDecode(const std::vector<unsigned char> &jpeg, J_COLOR_SPACE out,
                                    J_COLOR_SPACE stored = JCS_UNKNOWN) {
    LibjpegSamples result;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&d);
        return result;
    }
    result.fileComponents = d.num_components;
    if (stored != JCS_UNKNOWN) d.jpeg_color_space = stored;
    d.out_color_space = out;
    d.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&d);
    const size_t rowBytes = static_cast<size_t>(d.output_width) * d.output_components;
    result.samples.resize(rowBytes * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = result.samples.data() + d.output_scanline * rowBytes;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return result;
}

// The RGB value of one CMYK ink with black: 255 - min(ink + black, 255).
inline unsigned char InkTimesBlack(unsigned char ink, unsigned char black) {
    return static_cast<unsigned char>(255 - std::min(ink + black, 255));
}

}  // namespace rixtest

#endif
