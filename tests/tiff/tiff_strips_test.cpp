// Strips of a TIFF page as an image object's coded data: pages made by libtiff's tiffcp, loaded
// into containers and decoded into image objects, compared pixel by pixel with libtiff's own
// decode; the refused pages; the decoder table; the JPEG marker walks over cjpeg streams.
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "img.h"
#include "imgcodecs.h"
#include "imgjpeg.h"
#include "ksmem.h"
#include "tifdir.h"
#include "tifftest.hpp"
#include "tifhandle.h"
#include "tifstrips.h"
#include "xio.h"

using rixtest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

// A TIFF handle over a file with the directory of its first page, filled as the page reader
// fills it (size, depth, colour type, samples), without the module.
struct Page {
    // Members are destroyed after the destructor's body has run, so the descriptor is still open
    // when XioClose is called there.
    rixtest::Fd fd;
    TifHandle tif{};
    explicit Page(const std::string &path) : fd(path) {
        TifDirReset(tif.directory);
        // EXPECT is used because ASSERT cannot return out of a constructor. A failure is recorded
        // and the set-up goes on.
        EXPECT_EQ(XioCreate(&tif.rix.xio, XIO_READ), KS_OK);
        EXPECT_EQ(XioPushFile(tif.rix.xio, "", 0, fd.get()), KS_OK);
        Bytes file = rixtest::ReadFile(path);
        // The directory reader gets the file size as an argument, so it has to be known before
        // TifDirRead is called.
        tif.fileSize = static_cast<uint32_t>(file.size());
        const bool be = file[0] == 'M';
        tif.byteOrder = be ? 1 : 0;
        // The directory offset is in bytes 4 to 7 in the file's own order. Little-endian bytes 08
        // 00 00 00 and big-endian 00 00 00 08 both give 8.
        const uint32_t ifd = be ? uint32_t(file[4]) << 24 | uint32_t(file[5]) << 16 | uint32_t(file[6]) << 8 | file[7]
                                : uint32_t(file[7]) << 24 | uint32_t(file[6]) << 16 | uint32_t(file[5]) << 8 | file[4];
        // The directory is read from the stream's current position, so the seek has to come first.
        EXPECT_EQ(XioSeek(tif.rix.xio, static_cast<int32_t>(ifd), XIO_SEEK_SET), KS_OK);
        EXPECT_EQ(TifDirRead(tif.rix.xio, tif.directory, tif.byteOrder, tif.fileSize), KS_OK);
        const TifTagEntry *d = tif.directory;
        tif.rix.width = TifDirGetValue(d, TIFROW_IMAGEWIDTH, 0);
        tif.rix.height = TifDirGetValue(d, TIFROW_IMAGELENGTH, 0);
        // A sample count of 0 is raised to 1; otherwise the depth computed from it below would be
        // 0 as well.
        const uint32_t spp = std::max(1u, TifDirGetValue(d, TIFROW_SAMPLESPERPIXEL, 0));
        tif.samplesPerPixel = spp;
        // Depth per pixel, not per sample: three samples of 8 bits give 24, one of 4 bits gives 4.
        tif.rix.bitsPerPixel = TifDirGetValue(d, TIFROW_BITSPERSAMPLE, 0) * spp;
        switch (TifDirGetValue(d, TIFROW_PHOTOMETRIC, 0)) {
        case 2: tif.rix.colorType = RIXCOLOR_RGB; break;
        case 3: tif.rix.colorType = RIXCOLOR_PALETTE; break;
        case 6: tif.rix.colorType = RIXCOLOR_YCBCR; break;
        // Both gray interpretations, 0 and 1, end up here and are told apart from bilevel by depth
        // alone.
        default: tif.rix.colorType = tif.rix.bitsPerPixel == 1 ? RIXCOLOR_BILEVEL : RIXCOLOR_GRAY; break;
        }
    }
    ~Page() {
        TifDirFree(tif.directory);
        XioClose(tif.rix.xio);
    }
};

// libtiff's decode of the first page in the common layout: rows padded to 32 bits, 1 = white
// at 1 bpp, gray 0 = black, 24-bit pixels B, G, R; first stored row first.
Bytes PeerRaster(const std::string &path, uint32_t *stride) {
    // Reads line by line in the order of the file, and leaves the padding behind each row at 0.
    TIFF *t = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(t, nullptr);
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 1, photometric = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    const uint32_t bpp = bps * spp;
    *stride = (w * bpp + 31) / 32 * 4;
    // Bytes that hold pixels, without the padding of the stride: 37 pixels at 1 bit take 5 bytes
    // of a row of 8.
    const uint32_t packed = (w * bpp + 7) / 8;
    Bytes out(size_t{*stride} * h, 0);
    Bytes line(static_cast<size_t>(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < h; ++y) {
        EXPECT_EQ(TIFFReadScanline(t, line.data(), y, 0), 1);
        uint8_t *row = out.data() + size_t{y} * *stride;
        for (uint32_t i = 0; i < packed; ++i) {
            uint8_t v = line[i];
            // Mirrors the index within each group of three: bytes 3, 4, 5 of the output come from
            // 5, 4, 3 of the line, which turns R, G, B into B, G, R.
            if (bpp == 24) v = line[i / 3 * 3 + 2 - i % 3];
            if (photometric == PHOTOMETRIC_MINISWHITE) v = static_cast<uint8_t>(~v);
            row[i] = v;
        }
    }
    TIFFClose(t);
    return out;
}

// An uncompressed page of varied content written by libtiff.
void WriteSource(const std::string &path, uint32_t w, uint32_t h, uint16_t bps, uint16_t spp,
                 uint16_t photometric, bool bigEndian) {
    // A failed ASSERT leaves this function but not the calling test, which then goes on to tiffcp
    // with an absent or incomplete source.
    TIFF *t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The source is one strip; tiffcp cuts it into the strips of the case with its -r option.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    if (photometric == PHOTOMETRIC_PALETTE) {
        const uint32_t n = 1u << bps;
        std::vector<uint16_t> r(n), g(n), b(n);
        // A gray ramp over the full 16-bit range: with 16 entries, entry 3 is 3 * 65535 / 15 =
        // 13107.
        for (uint32_t i = 0; i < n; ++i) r[i] = g[i] = b[i] = static_cast<uint16_t>(i * 65535 / (n - 1));
        TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    Bytes line(static_cast<size_t>(TIFFScanlineSize(t)));
    uint32_t seed = 99;
    for (uint32_t y = 0; y < h; ++y) {
        for (size_t i = 0; i < line.size(); ++i) {
            // The fixed start value and the defined wrap of unsigned arithmetic give the same page
            // on each run.
            seed = seed * 1103515245u + 12345u;
            // Smooth runs with noise: both the coder and the predictor have work.
            line[i] = static_cast<uint8_t>((seed >> 20) % 5 == 0 ? seed >> 8 : (i * 5 + y * 3) / 4);
        }
        // Lines are filled by whole bytes at any depth, so unused bits behind the last pixel can
        // be set. The comparison in the test masks them for that reason.
        ASSERT_EQ(TIFFWriteScanline(t, line.data(), y, 0), 1);
    }
    TIFFClose(t);
}

struct StripCase {
    const char *name;
    uint32_t width, height;
    uint16_t bps, spp, photometric;
    // The suffix :2 asks for horizontal differencing; the test also searches for it to know which
    // predictor flag to expect.
    const char *compression;  // tiffcp -c
    uint32_t rowsPerStrip;
    bool bigEndian;
    // The codec the strips are loaded as. It has to match the compression above, since the same
    // value picks the decoder.
    uint8_t kind;
};

// Many heights are not a multiple of the strip rows, so the last strip is short: 23 rows in strips
// of 5 make four full strips and one of 3. Widths such as 37, 31 and 77 leave a partial last byte
// in packed rows.
const StripCase kStripCases[] = {
    {"bilevel-white-is-zero", 37, 23, 1, 1, PHOTOMETRIC_MINISWHITE, "zip", 5, false, IMG_CODEC_DEFLATE},
    {"bilevel-black-is-zero", 64, 17, 1, 1, PHOTOMETRIC_MINISBLACK, "zip", 4, true, IMG_CODEC_DEFLATE},
    {"gray", 50, 21, 8, 1, PHOTOMETRIC_MINISBLACK, "zip", 3, false, IMG_CODEC_DEFLATE},
    {"gray-predictor", 50, 21, 8, 1, PHOTOMETRIC_MINISBLACK, "zip:2", 3, true, IMG_CODEC_DEFLATE},
    {"gray-white-is-zero", 33, 9, 8, 1, PHOTOMETRIC_MINISWHITE, "zip:2", 2, false, IMG_CODEC_DEFLATE},
    {"palette-4bit", 31, 12, 4, 1, PHOTOMETRIC_PALETTE, "zip", 5, false, IMG_CODEC_DEFLATE},
    {"palette-8bit", 40, 10, 8, 1, PHOTOMETRIC_PALETTE, "zip", 10, false, IMG_CODEC_DEFLATE},
    {"rgb", 29, 19, 8, 3, PHOTOMETRIC_RGB, "zip", 4, false, IMG_CODEC_DEFLATE},
    {"rgb-predictor", 29, 19, 8, 3, PHOTOMETRIC_RGB, "zip:2", 4, true, IMG_CODEC_DEFLATE},
    {"rgb-one-strip", 300, 40, 8, 3, PHOTOMETRIC_RGB, "zip:2", 40, false, IMG_CODEC_DEFLATE},
    {"lzw-bilevel-white-is-zero", 37, 23, 1, 1, PHOTOMETRIC_MINISWHITE, "lzw", 5, false, IMG_CODEC_LZW},
    {"lzw-gray", 50, 21, 8, 1, PHOTOMETRIC_MINISBLACK, "lzw", 3, true, IMG_CODEC_LZW},
    {"lzw-gray-predictor", 50, 21, 8, 1, PHOTOMETRIC_MINISBLACK, "lzw:2", 4, false, IMG_CODEC_LZW},
    {"lzw-palette-4bit", 31, 12, 4, 1, PHOTOMETRIC_PALETTE, "lzw", 5, false, IMG_CODEC_LZW},
    {"lzw-rgb", 29, 19, 8, 3, PHOTOMETRIC_RGB, "lzw", 4, true, IMG_CODEC_LZW},
    {"lzw-rgb-predictor", 29, 19, 8, 3, PHOTOMETRIC_RGB, "lzw:2", 6, false, IMG_CODEC_LZW},
    {"g4", 77, 45, 1, 1, PHOTOMETRIC_MINISWHITE, "g4", 7, false, IMG_CODEC_G4},
    {"g4-big-endian", 64, 30, 1, 1, PHOTOMETRIC_MINISWHITE, "g4", 4, true, IMG_CODEC_G4},
    {"g4-one-strip", 130, 20, 1, 1, PHOTOMETRIC_MINISWHITE, "g4", 20, false, IMG_CODEC_G4},
};

class StripsFromPeer : public ::testing::TestWithParam<StripCase> {};

// Takes each case along the whole path: write a source, recompress it with tiffcp, load the strips
// into a container, attach that to an image object with the matching decoder, and compare the
// raster with libtiff's.
TEST_P(StripsFromPeer, DecodeLikeLibtiff) {
    const StripCase &c = GetParam();
    TempDir dir;
    const std::string src = dir.file("src.tif"), dst = dir.file("dst.tif");
    WriteSource(src, c.width, c.height, c.bps, c.spp, c.photometric, c.bigEndian);
    // tiffcp is told the byte order explicitly, so that the copy keeps the one the case names.
    std::string cmd = std::string("tiffcp ") + (c.bigEndian ? "-B " : "-L ") + "-c " + c.compression;
    cmd += " -r " + std::to_string(c.rowsPerStrip);
    ASSERT_EQ(rixtest::Run(cmd + " '" + src + "' '" + dst + "'"), 0);
    uint32_t stride = 0;
    const Bytes expect = PeerRaster(dst, &stride);

    Page page(dst);
    RixCodecData *data = nullptr;
    ASSERT_EQ(TifLoadStrips(&page.tif, &data, c.kind), KS_OK);
    const uint32_t rows = c.rowsPerStrip;
    // Rounded up to count a short last strip: (23 + 4) / 5 = 5.
    ASSERT_EQ(data->itemCount, (c.height + rows - 1) / rows);
    for (uint32_t i = 0; i < data->itemCount; ++i) {
        EXPECT_EQ(data->items[i].band[1], static_cast<int32_t>(i * rows));
        // The last band is not cut at the page's height: with 23 rows in strips of 5, strip 4
        // covers rows 20 to 24 although the page ends at row 22.
        EXPECT_EQ(data->items[i].band[3], static_cast<int32_t>(i * rows + rows - 1));
    }
    EXPECT_EQ(data->invert, c.photometric == PHOTOMETRIC_MINISWHITE ? 1u : 0u);
    // The container holds a flag, not the tag's value: horizontal differencing is 2 in the file
    // and 1 here.
    EXPECT_EQ(data->predictor, std::string(c.compression).find(":2") != std::string::npos ? 1u : 0u);

    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    // Size and depth go into the image object before the decoder is attached and the data is asked
    // for.
    ASSERT_EQ(TifSetImageInfo(img, &page.tif), KS_OK);
    ImgQueryProc proc = nullptr;
    ASSERT_EQ(TifFindImageDecoder(c.kind, page.tif.rix.bitsPerPixel, &proc), KS_OK);
    // The container goes over together with the procedures that release and reference it, so the
    // test makes no release call of its own after this.
    ASSERT_EQ(ImgSetQueryCallback(img, c.kind, proc, nullptr, data, RixCodecDataRelease, RixCodecDataAddRef), KS_OK);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
    int32_t ourStride = 0;
    ASSERT_EQ(ImgQueryBytesPerLine(img, &ourStride), KS_OK);
    // Checked before the pixels, because the loop below indexes both rasters with libtiff's
    // stride.
    ASSERT_EQ(static_cast<uint32_t>(ourStride), stride);
    const uint32_t packed = (c.width * c.bps * c.spp + 7) / 8;
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t i = 0; i < packed; ++i) {
            uint8_t want = expect[y * stride + i], got = raster[y * stride + i];
            if (i == packed - 1 && c.bps * c.spp < 8) {
                // Bits behind the last pixel carry nothing.
                const uint32_t used = (c.width * c.bps * c.spp) % 8;
                // Keeps the used high bits: 31 pixels of 4 bits are 124 bits, 124 % 8 = 4, so the
                // mask is 0xF0. When the row fills its last byte the whole byte counts.
                const uint8_t mask = used ? static_cast<uint8_t>(0xFF << (8 - used)) : 0xFF;
                want &= mask;
                got &= mask;
            }
            ASSERT_EQ(got, want) << c.name << " row " << y << " byte " << i;
        }
    // The raster was obtained from the image object, so the object is destroyed after the last
    // comparison.
    ImgDestroy(img);
}

INSTANTIATE_TEST_SUITE_P(Tiffcp, StripsFromPeer, ::testing::ValuesIn(kStripCases),
                         [](const auto &info) {
                             // Test names may hold letters, digits and underscores, so
                             // "rgb-one-strip" becomes "rgb_one_strip".
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// ---- Pages built byte by byte ---------------------------------------------------------------

// Entries of a page: size, depth, compression, photometric, then the strip tags.
std::vector<tifftest::Bytes::Entry> PageEntries(const tifftest::Bytes &b, uint32_t width, uint32_t height,
                                                uint32_t compression, uint32_t stripOffsets, uint32_t strips,
                                                uint32_t byteCounts, uint32_t rowsPerStrip, uint32_t bps = 8) {
    // TIFF wants the entries in ascending tag order, so tags added by a caller must be larger than
    // 279 or be put in their place.
    std::vector<tifftest::Bytes::Entry> e = {
        b.shortEntry(256, width), b.shortEntry(257, height), b.shortEntry(258, bps), b.shortEntry(259, compression),
        b.shortEntry(262, 1)};
    // With one strip the value is the strip's offset itself; with more it is the file position of
    // an array of offsets. The byte counts below work the same way. RefusedPages removes this
    // entry by its index, 5.
    e.push_back(b.longEntry(273, stripOffsets, 4, strips));
    e.push_back(b.shortEntry(277, 1));
    e.push_back(b.longEntry(278, rowsPerStrip));
    e.push_back(b.longEntry(279, byteCounts, 4, strips));
    return e;
}

void Save(const std::string &path, const std::vector<unsigned char> &bytes) { rixtest::WriteFile(path, bytes); }

// A file: header, IFD at 8 from the entries, then the payload at `payloadAt`.
std::string BuildFile(TempDir &dir, const std::string &name, std::vector<tifftest::Bytes::Entry> entries,
                      const std::vector<unsigned char> &payload, size_t payloadAt) {
    tifftest::Bytes b(false);
    b.header(8);
    b.ifd(entries);
    b.pad(payloadAt);
    b.raw(payload.data(), payload.size());
    const std::string path = dir.file(name);
    Save(path, b.data());
    return path;
}

// Damages one property of a page at a time and expects the same refusal for each codec kind, then
// tries strips that are too long just in their sum.
TEST(TifLoadStrips, RefusedPages) {
    TempDir dir;
    tifftest::Bytes t(false);
    // Room for the StripOffsets (at 200) and StripByteCounts (at 70000) of many strips.
    const std::vector<unsigned char> payload(140000, 0x11);
    struct Case {
        const char *name;
        std::vector<tifftest::Bytes::Entry> entries;
        KsRc rc;
    };
    auto arrays = [&](uint32_t strips) {
        // Both arrays lie inside the file even for 16385 strips: the offsets end at 200 + 65540 =
        // 65740, before the counts at 70000, which end at 135540. A file that is too short is thus
        // not the reason for the refusal.
        return PageEntries(t, 8, 4, 8, 200, strips, 70000, 1);
    };
    std::vector<Case> cases;
    {  // No StripOffsets.
        auto e = PageEntries(t, 8, 2, 8, 100, 1, 10, 2);
        // Index 5 is the StripOffsets entry in the order PageEntries builds.
        e.erase(e.begin() + 5);
        cases.push_back({"no strips", e, RIXERR_ILLEGAL_VALUE});
    }
    cases.push_back({"16385 strips", arrays(16385), RIXERR_ILLEGAL_VALUE});
    cases.push_back({"strip offset 0", PageEntries(t, 8, 2, 8, 0, 1, 10, 2), RIXERR_ILLEGAL_VALUE});
    // 300 + 139900 = 140200 lies a little behind the end of the file, which is the payload's
    // 140000 bytes plus the header and directory.
    cases.push_back({"strip past the end", PageEntries(t, 8, 2, 8, 300, 1, 139900, 2), RIXERR_ILLEGAL_VALUE});
    // In 32 bits 300 + 0xFFFFFFFF wraps to 299, which would look like an end inside the file.
    cases.push_back({"huge byte count", PageEntries(t, 8, 2, 8, 300, 1, 0xFFFFFFFF, 2), RIXERR_ILLEGAL_VALUE});
    cases.push_back({"width 0", PageEntries(t, 0, 2, 8, 300, 1, 10, 2), RIXERR_ILLEGAL_VALUE});
    for (const Case &c : cases) {
        for (uint8_t kind : {IMG_CODEC_DEFLATE, IMG_CODEC_LZW, IMG_CODEC_JPEG, IMG_CODEC_G4, IMG_CODEC_RAW}) {
            const std::string path = BuildFile(dir, "refused.tif", c.entries, payload, 120);
            Page page(path);
            // Starts as a non-null pointer that is no container, so the check for nullptr below
            // shows that a refusal clears the output.
            RixCodecData *data = reinterpret_cast<RixCodecData *>(&page);
            EXPECT_EQ(TifLoadStrips(&page.tif, &data, kind), c.rc) << c.name << " kind " << int(kind);
            EXPECT_EQ(data, nullptr);
        }
    }
    // Two strips that each cover most of the file: together more than the file holds.
    {
        tifftest::Bytes b(false);
        b.header(8);
        auto e = PageEntries(b, 8, 4, 8, 200, 2, 300, 2);
        b.ifd(e);
        b.pad(200);
        b.u32(100);
        b.u32(100);
        b.pad(300);
        // Each strip alone fits, 100 + 250 = 350 in a file of 400 bytes, but the two together
        // claim 500.
        b.u32(250);
        b.u32(250);
        b.pad(400);
        const std::string path = dir.file("overlap.tif");
        Save(path, b.data());
        Page page(path);
        RixCodecData *data = nullptr;
        EXPECT_EQ(TifLoadStrips(&page.tif, &data, IMG_CODEC_DEFLATE), RIXERR_ILLEGAL_VALUE);
    }
    // The handle error is expected even though the output pointer is null too.
    EXPECT_EQ(TifLoadStrips(nullptr, nullptr, IMG_CODEC_DEFLATE), KSERR_ILLEGAL_HANDLE);
}

TEST(TifLoadStrips, ContainerFields) {
    TempDir dir;
    tifftest::Bytes t(false);
    std::vector<unsigned char> payload(40);
    // No payload byte is 0, so zero bytes added behind the data can be told from the data.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i + 1);
    // One strip whose byte count is 0: read to the end of the file (not for JPEG data).
    {
        // The payload starts at 200 and ends the file, so reading to the end must give exactly its
        // 40 bytes.
        const std::string path = BuildFile(dir, "one.tif", PageEntries(t, 8, 5, 8, 200, 1, 0, 0), payload, 200);
        Page page(path);
        RixCodecData *data = nullptr;
        ASSERT_EQ(TifLoadStrips(&page.tif, &data, IMG_CODEC_DEFLATE), KS_OK);
        ASSERT_EQ(data->itemCount, 1u);
        EXPECT_EQ(data->length, 40u);
        EXPECT_EQ(std::memcmp(data->data, payload.data(), 40), 0);
        EXPECT_EQ(data->items[0].band[3], 4);  // RowsPerStrip 0: the whole height
        EXPECT_EQ(data->kind, IMG_CODEC_DEFLATE);
        RixCodecDataRelease(data);
    }
    // LZW strips carry 4 zero bytes, the samples per pixel and the photometric interpretation.
    {
        // Compression 5 is LZW. The entry names one strip although 4 rows at 2 per strip would
        // make two, and the item count expected below follows the entry.
        auto e = PageEntries(t, 8, 4, 5, 200, 1, 40, 2);
        const std::string path = BuildFile(dir, "lzw.tif", e, payload, 200);
        Page page(path);
        RixCodecData *data = nullptr;
        ASSERT_EQ(TifLoadStrips(&page.tif, &data, IMG_CODEC_LZW), KS_OK);
        ASSERT_EQ(data->itemCount, 1u);
        // The 40 bytes of the strip plus the 4 added ones; both the item and the container count
        // them.
        EXPECT_EQ(data->items[0].length, 44u);
        EXPECT_EQ(data->length, 44u);
        EXPECT_EQ(data->data[40] | data->data[41] | data->data[42] | data->data[43], 0);
        EXPECT_EQ(data->samplesPerPixel, 1u);
        EXPECT_EQ(data->colorModel, 1u);
        EXPECT_EQ(data->invert, 0u);
        RixCodecDataRelease(data);
    }
}

// A minimal baseline JPEG header block: SOI, optional APP0, DQT, SOF0 with the components'
// factors, DHT, SOS of no scan data.
Bytes JpegHeader(const std::vector<uint8_t> &factors, bool app0) {
    Bytes j = {0xFF, 0xD8};
    if (app0) j.insert(j.end(), {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    // The segment length 0x43 is 67: two length bytes, one table byte and the 64 entries added
    // next, all 1.
    j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    j.insert(j.end(), 64, 1);
    const uint8_t n = static_cast<uint8_t>(factors.size());
    // The frame header's length counts its own two bytes, five of precision and size, the
    // component count and three per component: 17 for three components.
    const uint16_t len = static_cast<uint16_t>(8 + 3 * n);
    j.insert(j.end(), {0xFF, 0xC0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 8, 0, 16, 0, 16, n});
    // Each component is its number from 1, its sampling factors in one byte (0x22 is 2 by 2) and
    // quantization table 0.
    for (uint8_t k = 0; k < n; ++k) j.insert(j.end(), {static_cast<uint8_t>(k + 1), factors[k], 0});
    return j;
}

// The JPEG header lies apart from the strips, so loading has to join header, restart interval,
// strips and restart markers into one stream.
TEST(TifLoadStrips, OldJpegWithSeparateHeader) {
    // Width 40, RowsPerStrip 16, factors 2x2: RI = ceil(40 / 16) x (16 / 16) = 3.
    TempDir dir;
    tifftest::Bytes b(false);
    b.header(8);
    auto e = PageEntries(b, 40, 40, 6, 300, 3, 320, 16);
    const Bytes header = JpegHeader({0x22, 0x11, 0x11}, true);
    // Tags 513 and 514 give the position and length of the separate header. Added last, they keep
    // the tags in ascending order.
    e.push_back(b.longEntry(513, 400));
    e.push_back(b.longEntry(514, static_cast<uint32_t>(header.size())));
    b.ifd(e);
    b.pad(300);
    for (uint32_t off : {600u, 610u, 620u}) b.u32(off);
    b.pad(320);
    for (uint32_t n : {10u, 10u, 7u}) b.u32(n);
    b.pad(400);
    b.raw(header.data(), header.size());
    b.pad(600);
    // The 27 bytes are the strips of 10, 10 and 7 in a row, starting with 0xA0, 0xAA and 0xB4, so
    // an item's first byte tells which strip it holds.
    for (int i = 0; i < 27; ++i) b.u8(0xA0 + i);
    const std::string path = dir.file("ojpeg.tif");
    Save(path, b.data());

    Page page(path);
    RixCodecData *data = nullptr;
    ASSERT_EQ(TifLoadStrips(&page.tif, &data, IMG_CODEC_JPEG), KS_OK);
    // header, DRI, strip 0, RST0, strip 1, RST1, strip 2
    ASSERT_EQ(data->itemCount, 7u);
    const uint32_t lengths[7] = {static_cast<uint32_t>(header.size()), 6, 10, 2, 10, 2, 7};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(data->items[i].length, lengths[i]) << i;
    const uint8_t *dri = data->data + data->items[1].offset;
    // Marker FF DD, segment length 4, then the interval 3, high byte first.
    const uint8_t expectDri[6] = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x03};
    EXPECT_EQ(std::memcmp(dri, expectDri, 6), 0);
    EXPECT_EQ(data->data[data->items[3].offset + 1], 0xD0);
    EXPECT_EQ(data->data[data->items[5].offset + 1], 0xD1);
    EXPECT_EQ(data->data[data->items[2].offset], 0xA0);
    // Item 4 is strip 1, since the header, the interval and a restart marker stand before it; its
    // band starts at row 16.
    EXPECT_EQ(data->items[4].band[1], 16);
    EXPECT_EQ(data->colorModel, 1u);  // a gray page
    // Released before data is reused, as the next load stores a new container in the same
    // variable.
    RixCodecDataRelease(data);

    // Header where the first strip starts: one item per strip, no DRI, no restart markers.
    page.tif.directory[TIFROW_JPEGFORMAT].value = 600;
    ASSERT_EQ(TifLoadStrips(&page.tif, &data, IMG_CODEC_JPEG), KS_OK);
    EXPECT_EQ(data->itemCount, 3u);
    RixCodecDataRelease(data);

    // A restart interval given by the page is used as it is.
    page.tif.directory[TIFROW_JPEGFORMAT].value = 400;
    page.tif.directory[TIFROW_JPEGRESTARTINTERVAL].value = 0x1234;
    page.tif.directory[TIFROW_JPEGRESTARTINTERVAL].count = 1;
    // The file has no such tag, so value, count and presence are set by hand to make the entry
    // look as if it had been read.
    page.tif.directory[TIFROW_JPEGRESTARTINTERVAL].present = 1;
    ASSERT_EQ(TifLoadStrips(&page.tif, &data, IMG_CODEC_JPEG), KS_OK);
    EXPECT_EQ(data->data[data->items[1].offset + 4], 0x12);
    EXPECT_EQ(data->data[data->items[1].offset + 5], 0x34);
    RixCodecDataRelease(data);
}

// The two ways a header can fail give different codes: a range inside the file without a frame
// header is a read error, a range outside it an illegal value.
TEST(TifLoadStrips, OldJpegHeaderRefused) {
    TempDir dir;
    for (int variant = 0; variant < 2; ++variant) {
        tifftest::Bytes b(false);
        b.header(8);
        auto e = PageEntries(b, 40, 16, 6, 300, 1, 10, 16);
        // 0: the header holds no SOF (strip bytes); 1: the header lies past the end of the file.
        e.push_back(b.longEntry(513, variant == 0 ? 300 : 2000));
        e.push_back(b.longEntry(514, 10));
        b.ifd(e);
        b.pad(300);
        // The bytes run from 0x30 to 0x39, so there is no 0xFF that could begin a marker.
        for (int i = 0; i < 10; ++i) b.u8(0x30 + i);
        const std::string path = dir.file("bad.tif");
        Save(path, b.data());
        Page page(path);
        // At offset 300 the strip would start where the header does, which loads without a
        // separate header. Moved to 301 with 9 bytes it still ends at 310, the end of the file.
        page.tif.directory[TIFROW_STRIPOFFSETS].value = 301;  // header separate from the strip
        page.tif.directory[TIFROW_STRIPBYTECOUNTS].value = 9;
        RixCodecData *data = nullptr;
        EXPECT_EQ(TifLoadStrips(&page.tif, &data, IMG_CODEC_JPEG), variant == 0 ? RIXERR_FILE_READ : RIXERR_ILLEGAL_VALUE);
        EXPECT_EQ(data, nullptr);
    }
}

// Needs no file: the handle's fields and the orientation entry are set directly, and each case
// gets a fresh image object.
TEST(TifSetImageInfo, SizesDepthAndRowOrder) {
    TifHandle tif{};
    TifDirReset(tif.directory);
    tif.rix.width = 30;
    tif.rix.height = 20;
    tif.rix.bitsPerPixel = 8;
    struct Case {
        uint32_t orientation, scaledW, scaledH;
        uint8_t order;
        int32_t w, h;
    };
    // The scaled size counts when both of its sides are set: 15 by 10 is taken, while 15 by 0
    // leaves the page's 30 by 20.
    const Case cases[] = {{1, 0, 0, IMG_ROWS_BOTTOM_UP, 30, 20}, {6, 15, 10, IMG_ROWS_BOTTOM_UP, 15, 10},
                          {3, 15, 0, IMG_ROWS_TOP_DOWN, 30, 20}, {8, 0, 0, IMG_ROWS_TOP_DOWN, 30, 20}};
    for (const Case &c : cases) {
        TifDirSetValue(tif.directory, TIFROW_ORIENTATION, 0, c.orientation);
        tif.rix.scaledWidth = c.scaledW;
        tif.rix.scaledHeight = c.scaledH;
        ImageObject *img = nullptr;
        ASSERT_EQ(ImgCreate(&img), KS_OK);
        ASSERT_EQ(TifSetImageInfo(img, &tif), KS_OK);
        // The native size stays that of the page even when a scaled size is taken.
        EXPECT_EQ(img->nativeSize[0], 30);
        EXPECT_EQ(img->nativeSize[1], 20);
        EXPECT_EQ(img->size[0], c.w);
        EXPECT_EQ(img->size[1], c.h);
        EXPECT_EQ(img->bitsPerPixel, 8);
        EXPECT_EQ(img->rowOrder, c.order) << c.orientation;
        ImgDestroy(img);
    }
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    EXPECT_EQ(TifSetImageInfo(nullptr, &tif), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(TifSetImageInfo(img, nullptr), KSERR_ILLEGAL_HANDLE);
    // Shows that an error from the image object is passed on instead of being dropped.
    tif.rix.bitsPerPixel = 3;  // refused by the image object
    EXPECT_NE(TifSetImageInfo(img, &tif), KS_OK);
    ImgDestroy(img);
    TifDirFree(tif.directory);
}

TEST(TifFindImageDecoder, Table) {
    struct Case {
        uint8_t kind;
        uint32_t bpp;
        ImgQueryProc proc;  // nullptr: refused
    };
    // Depth decides as much as the kind: raw and G4 data are accepted at 1 bit but not at 8, JPEG
    // at 8 and 24 but not at 1 or 4, deflate up to 24 but not at 32. Kind 99 stands for a value
    // outside the table.
    const Case cases[] = {
        {IMG_CODEC_RAW, 1, ImgRawQuery},      {IMG_CODEC_RAW, 8, nullptr},         {IMG_CODEC_RAW, 24, nullptr},
        {IMG_CODEC_JPEG, 1, nullptr},         {IMG_CODEC_JPEG, 8, ImgJpegQuery},   {IMG_CODEC_JPEG, 24, ImgJpegQuery},
        {IMG_CODEC_JPEG, 4, nullptr},         {IMG_CODEC_G4, 1, ImgFaxQueryG4},    {IMG_CODEC_G4, 8, nullptr},
        {IMG_CODEC_LZW, 1, ImgLzwQuery},      {IMG_CODEC_LZW, 4, ImgLzwQuery},     {IMG_CODEC_LZW, 24, ImgLzwQuery},
        {IMG_CODEC_DEFLATE, 1, ImgZipQuery},  {IMG_CODEC_DEFLATE, 4, ImgZipQuery}, {IMG_CODEC_DEFLATE, 8, ImgZipQuery},
        {IMG_CODEC_DEFLATE, 24, ImgZipQuery}, {IMG_CODEC_DEFLATE, 32, nullptr},    {IMG_CODEC_FAX2D, 1, nullptr},
        {IMG_CODEC_NONE, 1, nullptr},         {IMG_CODEC_JPEG_NEW, 8, nullptr},    {99, 8, nullptr},
    };
    for (const Case &c : cases) {
        ImgQueryProc proc = nullptr;
        const KsRc rc = TifFindImageDecoder(c.kind, c.bpp, &proc);
        EXPECT_EQ(rc, c.proc ? KS_OK : RIXERR_COMPRESSION_NOT_SUPPORTED) << int(c.kind) << "/" << c.bpp;
        // In the refused cases proc must still be null, so a refusal may not leave a decoder
        // behind.
        EXPECT_EQ(proc, c.proc) << int(c.kind) << "/" << c.bpp;
    }
}

}  // namespace
