// The tag directory on its own: the template, the accessors, reading IFDs made by libtiff in both
// byte orders, and writing an IFD that libtiff then reads.
#include <fcntl.h>

#include "tifdir.h"
#include "tifftest.hpp"
#include "xio.h"

using namespace tifftest;
using rixtest::TempDir;

namespace {

// A stream over a file, read or written, closed with the object.
struct Stream {
    // Members are destroyed after the destructor body has run, so XioClose still finds the
    // descriptor object alive. It comes first because the constructor body needs it for the push.
    rixtest::Fd fd;
    XioHandle *xio = nullptr;
    Stream(const std::string &path, bool write)
        : fd(path, write ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY) {
        // The stream mode has to agree with the flags the file was opened with above, so both hang
        // on the same parameter.
        EXPECT_EQ(XioCreate(&xio, write ? XIO_WRITE : XIO_READ), KS_OK);
        EXPECT_EQ(XioPushFile(xio, "", 0, fd.get()), KS_OK);
    }
    ~Stream() { XioClose(xio); }
};

// Pairs TifDirReset with TifDirFree. The rows need the reset before the first accessor call, and
// the values they gather are released even when an ASSERT leaves the test early.
struct Dir {
    TifTagEntry e[TIF_DIR_ROWS];
    Dir() { TifDirReset(e); }
    ~Dir() { TifDirFree(e); }
};

// Reads four bytes in the given order without a length check, so callers make sure that at + 3
// lies inside the file. The casts come before the shifts because a byte of 0x80 or more shifted by
// 24 would overflow an int.
uint32_t Offset32(const std::vector<unsigned char> &f, size_t at, bool be) {
    return be ? uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3]
              : uint32_t(f[at + 3]) << 24 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 1]) << 8 | f[at];
}

}  // namespace

TEST(TiffDirectory, TemplateRows) {
    Dir d;
    const uint16_t tags[TIF_DIR_ROWS] = {254, 255, 256, 257, 258, 259, 262, 263, 266, 269, 270, 273,
                                         274, 277, 278, 279, 280, 281, 282, 283, 284, 285, 292, 293,
                                         296, 297, 305, 306, 315, 316, 317, 320, 322, 323, 324, 325,
                                         337, 347, 512, 513, 514, 515, 519, 520, 521};
    for (int i = 0; i < TIF_DIR_ROWS; ++i) {
        EXPECT_EQ(d.e[i].tag, tags[i]) << i;
        // The tags stand in ascending order and the row number is the position in this list, so
        // the TIFROW constants, the template and the lookup must all agree on it.
        EXPECT_EQ(TifDirFindRow(tags[i]), i);
        EXPECT_EQ(d.e[i].present, 0u);
    }
    // A tag outside the template gives -1, which callers must check before using the result as an
    // index.
    EXPECT_EQ(TifDirFindRow(34665), -1);
    // The two subfile rows exclude each other by level: one is written from level 5 on, the other
    // up to 4. The write test below relies on this.
    EXPECT_EQ(d.e[TIFROW_SUBFILETYPE].minLevel, 5u);
    EXPECT_EQ(d.e[TIFROW_OSUBFILETYPE].maxLevel, 4u);
    EXPECT_EQ(d.e[TIFROW_TARGETPRINTER].type, TIF_SBYTE);
    EXPECT_EQ(d.e[TIFROW_JPEGTABLES].type, TIF_UNDEFINED);
    // Defaults after a reset.
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_RESOLUTIONUNIT, 0), 2u);
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_ORIENTATION, 0), 1u);
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_JPEGQTABLES, 0), 0u);  // count 0: the 1 has no effect
    // The template has 45 rows, so 45 is the first index past the end. Reading there gives 0 and
    // touches nothing.
    EXPECT_EQ(TifDirGetValue(d.e, 45, 0), 0u);
    EXPECT_EQ(TifDirGetCount(d.e, 45), 0u);
    uint16_t tag = 300;
    // The sign is that of the key against the row: 300 comes before 305 and after 297. The key is
    // the first argument, as bsearch passes it.
    EXPECT_EQ(TifTagCompare(&tag, &d.e[TIFROW_SOFTWARE]), -1);
    EXPECT_EQ(TifTagCompare(&tag, &d.e[TIFROW_PAGENUMBER]), 1);
}

TEST(TiffDirectory, Setters) {
    Dir d;
    // The setters return 1 for success and 0 for a refusal, here for a row past the end.
    EXPECT_EQ(TifDirSetValue(d.e, 45, 0, 1), 0);
    EXPECT_EQ(TifDirSetValue(d.e, TIFROW_BITSPERSAMPLE, 0, 70000), 0);  // SHORT range
    EXPECT_EQ(TifDirSetValue(d.e, TIFROW_BITSPERSAMPLE, 1, 8), 0);      // beyond the count
    // The count must be raised before the values are set; the refusal just above shows what
    // happens to index 1 while the count is still 1.
    ASSERT_EQ(TifDirSetCount(d.e, TIFROW_BITSPERSAMPLE, 3), 1);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(TifDirSetValue(d.e, TIFROW_BITSPERSAMPLE, i, 8), 1);
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_BITSPERSAMPLE, 2), 8u);
    // Reading past the count gives 0 and no error, so a caller who must tell this from a stored 0
    // has to ask for the count.
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_BITSPERSAMPLE, 3), 0u);
    ASSERT_EQ(TifDirSetCount(d.e, TIFROW_STRIPOFFSETS, 1000), 1);
    EXPECT_EQ(TifDirSetValue(d.e, TIFROW_STRIPOFFSETS, 999, 0xDEADBEEF), 1);
    ASSERT_EQ(TifDirSetCount(d.e, TIFROW_STRIPOFFSETS, 2000), 1);  // grows, keeps the values
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_STRIPOFFSETS, 999), 0xDEADBEEFu);
    // The part added by growing reads as 0.
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_STRIPOFFSETS, 1999), 0u);
    // 0x40000000 LONGs of 4 bytes are exactly 2^32 bytes, the first size that no longer fits.
    EXPECT_EQ(TifDirSetCount(d.e, TIFROW_STRIPOFFSETS, 0x40000000u), 0);  // size beyond 32 bits
    EXPECT_EQ(TifDirSetCount(d.e, TIFROW_SOFTWARE, 3), 0);                // not a numeric row
    // A width beyond the SHORT range is kept as a LONG.
    EXPECT_EQ(TifDirSetValue(d.e, TIFROW_IMAGEWIDTH, 0, 70000), 1);
    // The row's type changes with the value. BitsPerSample refuses the same 70000, so this
    // widening depends on the row.
    EXPECT_EQ(d.e[TIFROW_IMAGEWIDTH].type, TIF_LONG);
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_IMAGEWIDTH, 0), 70000u);
    ASSERT_EQ(TifDirSetString(d.e, TIFROW_SOFTWARE, "abc"), 1);
    EXPECT_STREQ(TifDirGetString(d.e, TIFROW_SOFTWARE), "abc");
    ASSERT_EQ(TifDirSetString(d.e, TIFROW_SOFTWARE, "a longer text"), 1);
    EXPECT_STREQ(TifDirGetString(d.e, TIFROW_SOFTWARE), "a longer text");
    // Thirteen characters and the NUL, which is part of an ASCII count.
    EXPECT_EQ(TifDirGetCount(d.e, TIFROW_SOFTWARE), 14u);
    // Each setter takes only rows of its own kind: text is refused on a numeric row here, and
    // bytes on a text row further down.
    EXPECT_EQ(TifDirSetString(d.e, TIFROW_COMPRESSION, "x"), 0);
    const uint8_t tp[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(TifDirSetBytes(d.e, TIFROW_TARGETPRINTER, tp, 6), 1);
    uint32_t n = 0;
    const uint8_t *got = TifDirGetBytes(d.e, TIFROW_TARGETPRINTER, &n);
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(memcmp(got, tp, 6), 0);
    EXPECT_EQ(TifDirSetBytes(d.e, TIFROW_DESCRIPTION, tp, 6), 0);
    ASSERT_EQ(TifDirSetRational(d.e, TIFROW_XRESOLUTION, 600, 2), 1);
    // A rational row answers the quotient, 600 / 2 = 300, and the index 7 makes no difference.
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_XRESOLUTION, 7), 300u);
    ASSERT_EQ(TifDirSetRational(d.e, TIFROW_YRESOLUTION, 600, 0), 1);
    // A denominator of 0 is accepted when set and reads as 0, so the getter never divides by it.
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_YRESOLUTION, 0), 0u);
    EXPECT_EQ(TifDirSetValue(d.e, TIFROW_YRESOLUTION, 0, 72), 1);
    EXPECT_EQ(TifDirGetValue(d.e, TIFROW_YRESOLUTION, 0), 72u);
}

TEST(TiffDirectory, ReadsLibtiffDirectoriesOfEveryType) {
    TempDir dir;
    for (bool be : {false, true}) {
        std::string path = dir.file("all.tif");
        // The second letter makes libtiff write big-endian or little-endian whatever the host is.
        TIFF *t = TIFFOpen(path.c_str(), be ? "wb" : "wl");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 70000u);  // written as LONG
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3u);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // One row per strip, so the three rows give arrays of three offsets and three byte counts.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1u);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0f);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, 3, 7);
        // Two letters and the NUL fit the 4-byte value field. The artist name below does not, so
        // both ways of storing text are read.
        TIFFSetField(t, TIFFTAG_SOFTWARE, "ab");
        TIFFSetField(t, TIFFTAG_ARTIST, "somebody with a long name");
        std::vector<unsigned char> row(70000 * 3, 0x55);
        for (uint32_t y = 0; y < 3; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        TIFFClose(t);

        std::vector<unsigned char> file = rixtest::ReadFile(path);
        Stream s(path, false);
        Dir d;
        // Bytes 4 to 7 of a TIFF header hold the offset of the first directory.
        uint32_t first = Offset32(file, 4, be);
        // TifDirRead begins where the stream stands, so the seek must come first.
        ASSERT_EQ(XioSeek(s.xio, static_cast<int32_t>(first), XIO_SEEK_SET), KS_OK);
        ASSERT_EQ(TifDirRead(s.xio, d.e, be, static_cast<uint32_t>(file.size())), KS_OK);
        EXPECT_EQ(d.e[TIFROW_IMAGEWIDTH].type, TIF_LONG);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_IMAGEWIDTH, 0), 70000u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_IMAGELENGTH, 0), 3u);
        ASSERT_EQ(TifDirGetCount(d.e, TIFROW_BITSPERSAMPLE), 3u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_BITSPERSAMPLE, 2), 8u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_PAGENUMBER, 0), 3u);  // a SHORT pair inline
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_PAGENUMBER, 1), 7u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_XRESOLUTION, 0), 300u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_YRESOLUTION, 0), 150u);
        EXPECT_STREQ(TifDirGetString(d.e, TIFROW_SOFTWARE), "ab");  // inline ASCII with its NUL
        EXPECT_STREQ(TifDirGetString(d.e, TIFROW_ARTIST), "somebody with a long name");
        ASSERT_EQ(TifDirGetCount(d.e, TIFROW_STRIPOFFSETS), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(TifDirGetValue(d.e, TIFROW_STRIPBYTECOUNTS, i), 210000u);
            // Uncompressed rows of 70000 x 3 = 210000 bytes follow the 8-byte header without gaps:
            // 8, 210008, 420008.
            EXPECT_EQ(TifDirGetValue(d.e, TIFROW_STRIPOFFSETS, i), 8 + 210000u * i);
        }
        // The reader stands behind the last entry.
        uint32_t count = be ? (file[first] << 8 | file[first + 1]) : (file[first + 1] << 8 | file[first]);
        // Two bytes of count and 12 for each entry, which is where the offset of the next
        // directory lies. Fetching out-of-line values must not leave the stream elsewhere.
        EXPECT_EQ(XioTell(s.xio), static_cast<int32_t>(first + 2 + 12 * count));
    }
}

TEST(TiffDirectory, WritesAnIfdThatLibtiffReads) {
    TempDir dir;
    std::string path = dir.file("w.tif");
    uint32_t link = 0;
    {
        Stream s(path, true);
        // Header, then a strip of 4 x 3 pixels of 8-bit gray.
        ASSERT_EQ(XioWrite(s.xio, "II*\0\x14\0\0\0", 8, nullptr), KS_OK);
        // Twelve bytes after the 8 of the header bring the stream to 20, the 0x14 that the header
        // names as the start of the directory.
        ASSERT_EQ(XioWrite(s.xio, "abcdefghijkl", 12, nullptr), KS_OK);
        Dir d;
        // Both subfile rows are filled on purpose; the level given to TifDirWrite decides which of
        // them goes out.
        TifDirSetValue(d.e, TIFROW_SUBFILETYPE, 0, 0);
        TifDirSetValue(d.e, TIFROW_OSUBFILETYPE, 0, 1);
        TifDirSetValue(d.e, TIFROW_IMAGEWIDTH, 0, 4);
        TifDirSetValue(d.e, TIFROW_IMAGELENGTH, 0, 3);
        TifDirSetValue(d.e, TIFROW_BITSPERSAMPLE, 0, 8);
        TifDirSetValue(d.e, TIFROW_COMPRESSION, 0, 1);
        TifDirSetValue(d.e, TIFROW_PHOTOMETRIC, 0, 1);
        // Counts before values, or the setters would refuse index 1 and 2.
        TifDirSetCount(d.e, TIFROW_STRIPOFFSETS, 3);
        TifDirSetCount(d.e, TIFROW_STRIPBYTECOUNTS, 3);
        for (uint32_t i = 0; i < 3; ++i) {
            // One row of 4 bytes per strip: offsets 8, 12 and 16.
            TifDirSetValue(d.e, TIFROW_STRIPOFFSETS, i, 8 + 4 * i);
            TifDirSetValue(d.e, TIFROW_STRIPBYTECOUNTS, i, 4);
        }
        TifDirSetValue(d.e, TIFROW_ROWSPERSTRIP, 0, 1);
        TifDirSetRational(d.e, TIFROW_XRESOLUTION, 300, 1);
        TifDirSetRational(d.e, TIFROW_YRESOLUTION, 200, 1);
        TifDirSetValue(d.e, TIFROW_RESOLUTIONUNIT, 0, 2);
        TifDirSetString(d.e, TIFROW_SOFTWARE, "abc");          // 4 bytes with NUL: inline
        TifDirSetString(d.e, TIFROW_DESCRIPTION, "abcd");      // 5 bytes: out of line, padded
        TifDirSetCount(d.e, TIFROW_PAGENUMBER, 2);
        TifDirSetValue(d.e, TIFROW_PAGENUMBER, 0, 2);
        TifDirSetValue(d.e, TIFROW_PAGENUMBER, 1, 5);
        const uint8_t tp[3] = {'l', 'p', 0};
        TifDirSetBytes(d.e, TIFROW_TARGETPRINTER, tp, 3);
        // The last two arguments are the byte order, 0 for little-endian, and the level. link
        // receives the position of the field for the next directory.
        ASSERT_EQ(TifDirWrite(s.xio, d.e, &link, 0, 6), KS_OK);
    }
    std::vector<unsigned char> f = rixtest::ReadFile(path);
    // 16 entries at level 6 (NewSubfileType, not SubfileType).
    ASSERT_GE(f.size(), 22u);
    // Only rows that were set are written. Orientation has a default from the reset but is not
    // among the 16.
    EXPECT_EQ(f[20] | f[21] << 8, 16);
    // 20 + 2 + 192 = 214. The four bytes there are 0, which ends the chain of directories.
    EXPECT_EQ(link, 20u + 2 + 12 * 16);
    EXPECT_EQ(Offset32(f, link, false), 0u);
    // The value area: StripOffsets (12), StripByteCounts (12), XResolution (8), YResolution (8),
    // Description (5 + pad): every entry in row order.
    EXPECT_EQ(f.size(), link + 4 + 12 + 12 + 8 + 8 + 6);
    // Finds a tag in the raw bytes and returns its type field, or -1 if the tag is absent. Entries
    // start at 22, behind the count, and each is 12 bytes long with the tag in the first two and
    // the type in the next two.
    auto entryType = [&](uint16_t tag) -> int {
        for (int i = 0; i < 16; ++i) {
            size_t at = 22 + 12 * i;
            if ((f[at] | f[at + 1] << 8) == tag) return f[at + 2] | f[at + 3] << 8;
        }
        return -1;
    };
    EXPECT_EQ(entryType(254), TIF_LONG);
    EXPECT_EQ(entryType(255), -1);
    EXPECT_EQ(entryType(337), TIF_ASCII);  // TargetPrinter goes out as ASCII

    // The handler is global to the process, so libtiff warnings stay off for the tests that run
    // afterwards.
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0;
    float xr = 0;
    // libtiff owns the strings these will point to, so they are compared before TIFFClose.
    char *desc = nullptr, *soft = nullptr;
    uint16_t pn0 = 0, pn1 = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr);
    TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc);
    TIFFGetField(t, TIFFTAG_SOFTWARE, &soft);
    TIFFGetField(t, TIFFTAG_PAGENUMBER, &pn0, &pn1);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 3u);
    EXPECT_FLOAT_EQ(xr, 300.0f);
    EXPECT_STREQ(desc, "abcd");
    EXPECT_STREQ(soft, "abc");
    EXPECT_EQ(pn0, 2);
    EXPECT_EQ(pn1, 5);
    std::vector<unsigned char> row(4);
    for (uint32_t y = 0; y < 3; ++y) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        // Each row is its own strip, so row 1 must give the four bytes from 4 on, efgh. A wrong
        // offset would show as shifted letters.
        EXPECT_EQ(std::string(row.begin(), row.end()), std::string("abcdefghijkl").substr(4 * y, 4));
    }
    TIFFClose(t);

    // The same directory at level 4 writes SubfileType instead.
    Stream s(path, true);
    // Opening the stream for writing has emptied the file, so this directory starts at offset 0
    // with no header in front.
    Dir d;
    TifDirSetValue(d.e, TIFROW_SUBFILETYPE, 0, 0);
    TifDirSetValue(d.e, TIFROW_OSUBFILETYPE, 0, 1);
    ASSERT_EQ(TifDirWrite(s.xio, d.e, &link, 0, 4), KS_OK);
    // Read while the stream is still open, so the directory must have reached the file by the time
    // TifDirWrite returned.
    std::vector<unsigned char> g = rixtest::ReadFile(path);
    // A count, one entry and the link field make 18 bytes. Tag 254 was set too but is left out at
    // level 4.
    ASSERT_EQ(g.size(), 2u + 12 + 4);
    EXPECT_EQ(g[2] | g[3] << 8, 255);
    EXPECT_EQ(link, 14u);
}

// The same writer in big-endian order: inline SHORTs, an out-of-line SHORT array and LONG arrays,
// read back by libtiff.
TEST(TiffDirectory, WritesABigEndianIfdThatLibtiffReads) {
    TempDir dir;
    std::string path = dir.file("be.tif");
    const std::string pixels = "abcdefghijklmnopqrstuvwxyz0123456789";  // 4 x 3 RGB, one strip a row
    uint32_t link = 0;
    {
        Stream s(path, true);
        // The length is given because the text contains NULs. 0x2c is 44, the 8 bytes of header
        // and 36 of pixels that come before the directory.
        ASSERT_EQ(XioWrite(s.xio, "MM\0*\0\0\0\x2c", 8, nullptr), KS_OK);
        ASSERT_EQ(XioWrite(s.xio, pixels.data(), 36, nullptr), KS_OK);
        Dir d;
        TifDirSetValue(d.e, TIFROW_SUBFILETYPE, 0, 0);
        TifDirSetValue(d.e, TIFROW_IMAGEWIDTH, 0, 4);
        TifDirSetValue(d.e, TIFROW_IMAGELENGTH, 0, 3);
        TifDirSetCount(d.e, TIFROW_BITSPERSAMPLE, 3);  // 3 SHORTs: out of line
        for (uint32_t i = 0; i < 3; ++i) TifDirSetValue(d.e, TIFROW_BITSPERSAMPLE, i, 8);
        TifDirSetValue(d.e, TIFROW_COMPRESSION, 0, 1);
        TifDirSetValue(d.e, TIFROW_PHOTOMETRIC, 0, 2);
        TifDirSetValue(d.e, TIFROW_SAMPLESPERPIXEL, 0, 3);
        TifDirSetValue(d.e, TIFROW_PLANARCONFIG, 0, 1);
        TifDirSetCount(d.e, TIFROW_STRIPOFFSETS, 3);
        TifDirSetCount(d.e, TIFROW_STRIPBYTECOUNTS, 3);
        for (uint32_t i = 0; i < 3; ++i) {
            // Rows of 4 RGB pixels take 12 bytes, so the strips start at 8, 20 and 32.
            TifDirSetValue(d.e, TIFROW_STRIPOFFSETS, i, 8 + 12 * i);
            TifDirSetValue(d.e, TIFROW_STRIPBYTECOUNTS, i, 12);
        }
        TifDirSetValue(d.e, TIFROW_ROWSPERSTRIP, 0, 1);
        TifDirSetRational(d.e, TIFROW_XRESOLUTION, 300, 1);
        // Stored as the fraction 150/2, which libtiff must read back as 75.
        TifDirSetRational(d.e, TIFROW_YRESOLUTION, 150, 2);
        TifDirSetValue(d.e, TIFROW_RESOLUTIONUNIT, 0, 2);
        TifDirSetCount(d.e, TIFROW_PAGENUMBER, 2);  // 2 SHORTs: inline
        // The two bytes of each number differ, so a wrong byte order would give 0x201 instead of
        // 0x102.
        TifDirSetValue(d.e, TIFROW_PAGENUMBER, 0, 0x102);
        TifDirSetValue(d.e, TIFROW_PAGENUMBER, 1, 0x304);
        TifDirSetString(d.e, TIFROW_DESCRIPTION, "big endian");
        // Here the third argument from the end of the list's tail is 1 for big-endian; everything
        // else is called as in the little-endian test.
        ASSERT_EQ(TifDirWrite(s.xio, d.e, &link, 1, 6), KS_OK);
    }
    std::vector<unsigned char> f = rixtest::ReadFile(path);
    ASSERT_GE(f.size(), 46u);
    const uint32_t entries = uint32_t(f[44]) << 8 | f[45];
    EXPECT_EQ(link, 44u + 2 + 12 * entries);
    EXPECT_EQ(Offset32(f, link, true), 0u);

    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(TIFFIsBigEndian(t));
    uint32_t w = 0, h = 0, rps = 0;
    uint16_t spp = 0, photometric = 0, compression = 0, planar = 0, unit = 0, pn0 = 0, pn1 = 0;
    // These will point to arrays of 64-bit values that libtiff owns, one element per strip, valid
    // until TIFFClose.
    uint64_t *offsets = nullptr, *counts = nullptr;
    float xr = 0, yr = 0;
    char *desc = nullptr;
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_COMPRESSION, &compression), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_PLANARCONFIG, &planar), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_PAGENUMBER, &pn0, &pn1), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 3u);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(photometric, 2);
    EXPECT_EQ(compression, 1);
    EXPECT_EQ(planar, 1);
    EXPECT_EQ(rps, 1u);
    EXPECT_EQ(unit, 2);
    EXPECT_EQ(pn0, 0x102);
    EXPECT_EQ(pn1, 0x304);
    EXPECT_FLOAT_EQ(xr, 300.0f);
    EXPECT_FLOAT_EQ(yr, 75.0f);
    EXPECT_STREQ(desc, "big endian");
    // libtiff answers BitsPerSample as one value, the same for every sample.
    uint16_t bits = 0;
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits), 1);
    EXPECT_EQ(bits, 8);
    ASSERT_NE(offsets, nullptr);
    ASSERT_NE(counts, nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(offsets[i], 8u + 12 * i);
        EXPECT_EQ(counts[i], 12u);
    }
    std::vector<unsigned char> row(12);
    for (uint32_t y = 0; y < 3; ++y) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        EXPECT_EQ(std::string(row.begin(), row.end()), pixels.substr(12 * y, 12));
    }
    TIFFClose(t);
    // The out-of-line BitsPerSample array itself, as tiffdump shows it.
    std::string dump;
    // Without tiffdump only this last check falls away; the rest of the test has already run.
    if (rixtest::HaveTool("tiffdump")) {
        ASSERT_EQ(rixtest::Run("tiffdump '" + path + "'", &dump), 0);
        // Shows the count of 3 and all three values, which the single number from TIFFGetField
        // cannot.
        EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 3<8 8 8>"), std::string::npos) << dump;
        EXPECT_NE(dump.find("PageNumber (297) SHORT (3) 2<258 772>"), std::string::npos) << dump;
    }
}

TEST(TiffDirectory, ReadsEveryTypeInlineAndOutOfLine) {
    TempDir dir;
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        // Writes every number in the byte order of this round, so that one list of entries serves
        // both.
        Bytes b(be);
        b.header(8);
        using E = Bytes::Entry;
        std::vector<E> entries = {
            b.shortEntry(257, 42),
            E{263, TIF_BYTE, 1, {9, 0, 0, 0}},
            E{266, TIF_BYTE, 6, {}},                           // out of line at 300
            E{269, TIF_ASCII, 3, {'a', 'b', 0, 0}},            // two letters and the NUL
            b.longEntry(273, 320, TIF_SHORT, 3),               // StripOffsets as SHORTs
            E{297, TIF_SHORT, 2, {}},                          // the pair 3, 7 inline
            b.shortEntry(322, 512),
            E{337, TIF_SBYTE, 3, {'l', 'p', '1', 0}},
            b.longEntry(347, 330, TIF_UNDEFINED, 6),
            b.longEntry(513, 0x01020304u),
            b.longEntry(514, 77),
            b.shortEntry(515, 4),
            b.longEntry(34665, 0xFFFFFFF0u, TIF_LONG, 0xFFFFFFFFu),  // not known: skipped
        };
        // The value field is raw bytes and must already be in file order: the pair is 00 03 00 07
        // in big-endian and 03 00 07 00 in little-endian.
        Bytes pair(be);
        pair.u16(3);
        pair.u16(7);
        // 5 and 2 are positions in the list above, those of the tags 297 and 266. An entry
        // inserted before them shifts both.
        entries[5].field = pair.data();
        Bytes off(be);
        off.u32(300);
        entries[2].field = off.data();
        // The directory takes 2 + 13 x 12 + 4 bytes from offset 8 and so ends well before 300,
        // where the first out-of-line value begins.
        b.ifd(entries);
        b.pad(300);
        b.raw("\x01\x02\x03\x04\x05\x06", 6);
        b.pad(320);
        // The three SHORTs that tag 273 points to at 320.
        b.u16(10);
        b.u16(20);
        b.u16(65535);
        b.pad(330);
        b.raw("\xFF\xD8\x00\x01\xFF\xD9", 6);
        std::string path = dir.file("types.tif");
        rixtest::WriteFile(path, b.data());
        Stream s(path, false);
        Dir d;
        ASSERT_EQ(XioSeek(s.xio, 8, XIO_SEEK_SET), KS_OK);
        // The last entry claims a huge count at an offset far outside the file. Success here means
        // that the value of an unknown tag is neither fetched nor held against the file size.
        ASSERT_EQ(TifDirRead(s.xio, d.e, be, static_cast<uint32_t>(b.size())), KS_OK);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_IMAGELENGTH, 0), 42u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_THRESHHOLDING, 0), 9u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_FILLORDER, 5), 6u);
        // The count is 6, so index 6 is the first one past the values.
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_FILLORDER, 6), 0u);
        EXPECT_STREQ(TifDirGetString(d.e, TIFROW_DOCUMENTNAME), "ab");
        // The largest SHORT must come back as 65535 and not as a negative number widened to 32
        // bits.
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_STRIPOFFSETS, 2), 65535u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_STRIPOFFSETS, 1), 20u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_PAGENUMBER, 0), 3u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_PAGENUMBER, 1), 7u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_JPEGTILEWIDTH, 0), 512u);
        uint32_t n = 0;
        const uint8_t *tp = TifDirGetBytes(d.e, TIFROW_TARGETPRINTER, &n);
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(tp), 3), "lp1");
        const uint8_t *tables = TifDirGetBytes(d.e, TIFROW_JPEGTABLES, &n);
        ASSERT_EQ(n, 6u);
        EXPECT_EQ(tables[0], 0xFF);
        EXPECT_EQ(tables[5], 0xD9);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_JPEGFORMAT, 0), 0x01020304u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_JPEGFORMATLENGTH, 0), 77u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_JPEGRESTARTINTERVAL, 0), 4u);
        for (int row : {TIFROW_JPEGTILEWIDTH, TIFROW_JPEGFORMAT, TIFROW_JPEGFORMATLENGTH,
                        TIFROW_JPEGRESTARTINTERVAL})
            EXPECT_EQ(d.e[row].present, 1u);
        // present tells a tag that was read from a default. Compression was not in the file, yet
        // its value still reads as 1.
        EXPECT_EQ(d.e[TIFROW_COMPRESSION].present, 0u);
        EXPECT_EQ(TifDirGetValue(d.e, TIFROW_COMPRESSION, 0), 1u);  // the default stays

        // The entry list cut short, and an IFD with more entries than the file holds.
        b.data().resize(8 + 2 + 12 * 5);
        // Header, count and five entries remain, 70 bytes in all, while the count still promises
        // 13.
        rixtest::WriteFile(path, b.data());
        Stream cut(path, false);
        // A fresh directory, so nothing from the complete read is carried into this one.
        Dir d2;
        ASSERT_EQ(XioSeek(cut.xio, 8, XIO_SEEK_SET), KS_OK);
        // Any error will do; the test does not fix which code a truncated directory gives.
        EXPECT_NE(TifDirRead(cut.xio, d2.e, be, static_cast<uint32_t>(b.size())), KS_OK);
    }
}
