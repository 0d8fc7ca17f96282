// The image library's fax decoding beyond the query callbacks of imgcodecs.h: Group 4 data into
// a new image object, and the lookup record the fax decoders use.
#ifndef IMGFAX_H
#define IMGFAX_H

#include <cstdint>

#include "img.h"

// The three 8192-entry lookups (modes, white runs, black runs) of the next 13 bits: entries
// {i16 value, u16 length}.  The arrays are read-only and shared; the record is per decode.
struct ImgFaxTables {
    const void *modes;
    const void *white;
    const void *black;
};

extern "C" {
KsRc ImgFaxAllocTables(ImgFaxTables **out);
KsRc ImgFaxFreeTables(ImgFaxTables *tables);

// Decodes `length` bytes of Group 4 data (no EOL codes) of the coded size into a new bilevel
// object of the requested size (NULL: the coded size); the first line lands in the bottom
// raster row.  On failure nothing is handed out.
KsRc ImgFaxCreateImage(const uint8_t *data, uint32_t length, const int32_t size[2],
                       const int32_t requested[2], ImageObject **out, ImgFaxTables *tables);

// Width of the first line of MMR data (EOL, tag bit, runs, EOL); 4 without those EOLs.
KsRc ImgFaxLineWidth(const uint8_t *data, uint32_t *width, uint32_t length, ImgFaxTables *tables);
}

#endif
