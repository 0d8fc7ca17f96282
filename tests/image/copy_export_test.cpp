// Object copy, lending, lock and dump; pixel export and import; the cell fill.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "img.h"
#include "imgjpeg.h"
#include "ksbutil.h"
#include "ksmem.h"

namespace {

// An object of w x h at bpp with an own raster filled by fill(x, y) -> pixel value.
template <class Fill>
ImageObject *Make(int32_t w, int32_t h, int32_t bpp, Fill fill, uint8_t order = IMG_ROWS_BOTTOM_UP) {
    // The object belongs to the caller, who ends it with ImgDestroy. Size, depth and row order are
    // set before the raster is asked for, because the loops below write it according to them.
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), KS_OK);
    const int32_t size[2] = {w, h};
    EXPECT_EQ(ImgSetSize(img, size), KS_OK);
    EXPECT_EQ(ImgSetBitsPerPixel(img, bpp), KS_OK);
    EXPECT_EQ(ImgSetRowOrder(img, order, 0), KS_OK);
    uint8_t *raster = nullptr;
    EXPECT_EQ(ImgQueryData(img, &raster), KS_OK);
    // Rows are padded to whole 32-bit words: 13 pixels at 4 bpp are 52 bits, two words, so 8
    // bytes.
    const int32_t stride = ((w * bpp + 31) / 32) * 4;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint32_t v = fill(x, y);
            // y counts rows as they lie in memory; whether row 0 is the top or the bottom of the
            // picture depends on the row order.
            uint8_t *row = raster + y * stride;
            if (bpp == 24) {
                // The lowest byte goes first, so the value 0x123456 is stored as 56 34 12.
                for (int k = 0; k < 3; ++k) row[3 * x + k] = static_cast<uint8_t>(v >> (8 * k));
            } else {
                // The leftmost pixel sits in the highest bits. At 4 bpp, x = 1 starts at bit 4 and
                // gets shift 0, the low half of the byte; at 1 bpp, x = 3 gets shift 4.
                const int bit = x * bpp, shift = 8 - bpp - bit % 8;
                row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~(((1u << bpp) - 1) << shift)) | (v << shift));
            }
        }
    return img;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(Export, PackedStreamOfABilevelImage) {
    // 3 x 3, only the centre black.
    ImageObject *img = Make(3, 3, 1, [](int x, int y) { return x == 1 && y == 1 ? 0u : 1u; });
    std::vector<uint8_t> out(2, 0x55);
    EXPECT_EQ(ImgExportData(img, out.data(), IMG_CELL_ALIGN_PACKED, 0, IMG_ROWS_BOTTOM_UP), KS_OK);
    // The rows follow each other without padding: 111 101 111 fills the first byte as 1111 0111
    // and leaves one bit for the second. The seven spare bits come out as 1 here and as 0 in the
    // inverted export, so inversion covers them too.
    EXPECT_EQ(out, Bytes({0xF7, 0xFF}));
    EXPECT_EQ(ImgExportData(img, out.data(), IMG_CELL_ALIGN_PACKED, 1, IMG_ROWS_BOTTOM_UP), KS_OK);
    EXPECT_EQ(out, Bytes({0x08, 0x00}));
    ImgDestroy(img);
    // The other row order starts the stream with the last raster row (row 0 black here).
    img = Make(4, 2, 1, [](int, int y) { return y == 0 ? 0u : 1u; });
    out.assign(1, 0);
    EXPECT_EQ(ImgExportData(img, out.data(), IMG_CELL_ALIGN_PACKED, 1, IMG_ROWS_TOP_DOWN), KS_OK);
    // Raster row 1 is white and inverts to 0000; row 0 is black and inverts to 1111. Starting with
    // the last row gives 0000 1111.
    EXPECT_EQ(out, Bytes({0x0F}));
    // Neither the packed constant nor one of the alignments 8, 16, 32 and 64; export and import
    // refuse them alike.
    for (int32_t align : {0, 12, -8, 3}) {
        SCOPED_TRACE(align);
        EXPECT_EQ(ImgExportData(img, out.data(), align, 0, IMG_ROWS_BOTTOM_UP), KSERR_NOT_SUPPORTED);
        EXPECT_EQ(ImgImportData(img, out.data(), align, 0), KSERR_NOT_SUPPORTED);
    }
    ImgDestroy(img);
}

TEST(Export, AlignedRoundTripsAtEveryDepthAndOddWidths) {
    for (int32_t bpp : {1, 4, 8, 24})
        for (int32_t w : {1, 3, 7, 13})
            for (int32_t align : {8, 16, 32, 64})
                for (int32_t invert : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << bpp << " bpp, width " << w << ", align " << align
                                                    << ", invert " << invert);
                    const int32_t h = 5;
                    // The unsigned product wraps, which scatters the values irregularly and still
                    // gives the same picture on each run.
                    ImageObject *src = Make(w, h, bpp, [](int x, int y) { return uint32_t(x * 7 + y * 13 + 1) * 2654435761u >> 8; });
                    // An exported line can be shorter or longer than a raster row. For 13 pixels
                    // at 1 bpp the stride is 4 bytes, while the line takes 2 bytes at alignment 8
                    // and 8 bytes at alignment 64.
                    const int64_t line = (align / 8) * ((int64_t{w} * bpp + align - 1) / align);
                    const int64_t stride = ((int64_t{w} * bpp + 31) / 32) * 4;
                    // The filler shows which bytes the export leaves alone.
                    std::vector<uint8_t> out(static_cast<size_t>(line * h), 0xA5);
                    ASSERT_EQ(ImgExportData(src, out.data(), align, invert, IMG_ROWS_BOTTOM_UP), KS_OK);
                    uint8_t *raster = nullptr;
                    ASSERT_EQ(ImgQueryData(src, &raster), KS_OK);
                    // Only this many bytes of a row exist on both sides, so both comparisons below
                    // stop relying on the raster there.
                    const int64_t n = std::min(line, stride);
                    for (int32_t r = 0; r < h; ++r)
                        for (int64_t i = 0; i < line; ++i) {
                            // The complement is taken on an int, so it must be cut back to a byte
                            // before it is compared.
                            const uint8_t want = i < n ? static_cast<uint8_t>(invert ? ~raster[r * stride + i] : raster[r * stride + i])
                                                       : 0xA5;  // beyond the stride: not written
                            ASSERT_EQ(out[r * line + i], want) << "row " << r << " byte " << i;
                        }
                    // Importing the lines into a fresh object of the same kind gives the raster back.
                    ImageObject *dst = Make(w, h, bpp, [](int, int) { return 0u; });
                    // Passing the same invert flag in both directions cancels the inversion.
                    ASSERT_EQ(ImgImportData(dst, out.data(), align, invert), KS_OK);
                    uint8_t *back = nullptr;
                    ASSERT_EQ(ImgQueryData(dst, &back), KS_OK);
                    // With a line shorter than the stride, the rest of the raster row never
                    // travelled and is left out of the comparison.
                    for (int32_t r = 0; r < h; ++r)
                        ASSERT_EQ(0, std::memcmp(back + r * stride, raster + r * stride, static_cast<size_t>(n))) << r;
                    ImgDestroy(dst);
                    ImgDestroy(src);
                }
}

TEST(Import, PackedStreamPaintsInk) {
    // 3 x 3: ink at pixels 0 and 7; the set bit 9 lies beyond the nine pixels.
    const uint8_t stream[] = {0x81, 0x40};
    ImageObject *img = Make(3, 3, 1, [](int, int) { return 0u; });
    // The raster starts all 0, which is black, so the import has to write the pixels without ink
    // as well as those with it.
    ASSERT_EQ(ImgImportData(img, stream, IMG_CELL_ALIGN_PACKED, 0), KS_OK);
    std::vector<uint8_t> out(2, 0);
    // A set bit in the stream means ink, which the raster stores as 0; the inverted export turns
    // it into a set bit again. Asking for the object's own row order keeps the rows from being
    // reversed.
    ASSERT_EQ(ImgExportData(img, out.data(), IMG_CELL_ALIGN_PACKED, 1, img->rowOrder), KS_OK);
    // Back as imported, the spare bits of the last byte 0.
    EXPECT_EQ(out, Bytes({0x81, 0x00}));
    ImgDestroy(img);
}

TEST(CellFill, TilesAndRefusals) {
    // An 8 x 2 cell, ink in its first column and on its second row's last pixel.
    const uint8_t cell[] = {0x80, 0x81};
    // The area to be covered is 20 wide and 3 high, neither a multiple of the 8 x 2 cell, so tiles
    // are cut at the right and at the end of the rows.
    const int32_t area[2] = {20, 3};
    auto paint = [&](int32_t width, const RECT &where, int32_t cellBytes, std::vector<uint8_t> &raster) {
        const int32_t size[2] = {width, 3};
        // Each call starts from an all-white raster, so what one call painted cannot hide what the
        // next one does.
        raster.assign(static_cast<size_t>(((width + 31) / 32) * 4 * 3), 0xFF);
        return AfpFillImageFromCell(cell, cellBytes, raster.data(), size, &where, area);
    };
    std::vector<uint8_t> raster;
    // The last two members act as the width 8 and the height 2 of the cell, not as right and
    // bottom edges: the tiles start at x = 4, 12 and 20.
    RECT at = {4, 0, 8, 2};
    ASSERT_EQ(paint(24, at, 2, raster), KS_OK);
    // Tile columns 4, 12 (8 wide) and 20 (4 wide); tile rows 0 (2 high) and 2 (1 high).
    auto black = [&](int x, int y) { return !(raster[static_cast<size_t>(y * 4 + x / 8)] & (0x80 >> (x % 8))); };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 24; ++x) {
            // Positions are counted from the area's left edge at 4. The last cell column is met at
            // x = 11 and 19; the third tile covers only 20 to 23 and never reaches it. Row 2
            // repeats the first cell row, which has ink in its first column only.
            const bool inArea = x >= 4, first = inArea && (x - 4) % 8 == 0,
                       last = inArea && (x - 4) % 8 == 7 && (y % 2) == 1;
            EXPECT_EQ(black(x, y), first || last) << x << "," << y;
        }
    // 4 + 20 = 24 is one more than the width 23. This counts as success, so a caller cannot tell
    // from the return code that the raster stayed blank.
    ASSERT_EQ(paint(23, at, 2, raster), KS_OK);  // the area does not fit: nothing painted
    for (uint8_t b : raster) EXPECT_EQ(b, 0xFF);
    struct Bad {
        RECT where;
        int32_t bytes;
    } bad[] = {{{4, 0, 0, 2}, 2}, {{-1, 0, 8, 2}, 2}, {{4, 0, 8, -2}, 2}, {{4, 0, 8, 2}, 1}};
    // In turn: a cell of zero width, a negative position, a negative height, and one byte for a
    // cell that needs two.
    for (const Bad &b : bad) EXPECT_EQ(paint(24, b.where, b.bytes, raster), KSERR_ILLEGAL_PARAMETER);
    RECT flat = {4, 0, 8, 0};
    // A height of 0 has its own code, different from the one for a width of 0.
    EXPECT_EQ(paint(24, flat, 2, raster), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(AfpFillImageFromCell(nullptr, 2, raster.data(), area, &at, area), KSERR_ILLEGAL_PARAMETER);
}

// A JPEG stream of a small gray picture in a container, attached for lazy decoding.
ImageObject *PendingJpeg(RixCodecData **container) {
    std::vector<uint8_t> px(16 * 8);
    // 128 pixels times 2 ends at 254, so the gray ramp does not wrap.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 2);
    uint8_t *jpeg = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ImgJpegEncode(px.data(), 16, 8, 8, 16, nullptr, 90, &jpeg, &length), KS_OK);
    EXPECT_EQ(RixCodecDataCreate(container, 0, 0), KS_OK);
    // The container takes over the encoder's buffer and frees it with KsMemFree, so it is not
    // freed here.
    EXPECT_EQ(RixCodecDataSetBuffer(*container, jpeg, length, KsMemFree), KS_OK);
    EXPECT_EQ(RixCodecDataSetKind(*container, IMG_CODEC_JPEG), KS_OK);
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), KS_OK);
    // The object takes over the only reference. The pointer given to the caller is for looking at
    // and stays valid only while some object holds the container.
    EXPECT_EQ(ImgSetQueryCallback(img, IMG_CODEC_JPEG, ImgJpegQuery, ImgJpegQueryInfo, *container,
                                  RixCodecDataRelease, RixCodecDataAddRef),
              KS_OK);
    return img;
}

TEST(Copy, DuplicateSharesPendingDataAndDecodesOnItsOwn) {
    RixCodecData *container = nullptr;
    ImageObject *src = PendingJpeg(&container);
    ImageObject *copy = nullptr;
    ASSERT_EQ(ImgDuplicate(&copy, src), KS_OK);
    // Nothing has been decoded yet: both objects point to the same compressed data, each with its
    // own reference.
    EXPECT_EQ(copy->queryData, static_cast<void *>(container));
    EXPECT_EQ(copy->queryKind, IMG_CODEC_JPEG);
    uint8_t *a = nullptr;
    ASSERT_EQ(ImgQueryData(src, &a), KS_OK);
    // The pixels are saved because the raster goes away with the source.
    std::vector<uint8_t> first(a, a + src->rasterSize);
    ImgDestroy(src);  // the copy still holds its reference
    uint8_t *b = nullptr;
    ASSERT_EQ(ImgQueryData(copy, &b), KS_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + copy->rasterSize), first);
    ImgDestroy(copy);
}

// Gives KsMemFree the shape of a release procedure that reports success.
KsRc FreeData(void *data) {
    KsMemFree(data);
    return KS_OK;
}
KsRc NoDecode(ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) { return KSERR_ILLEGAL_FORMAT; }

TEST(Copy, DataWithoutCopyProcedureIsNotShared) {
    ImageObject *src = Make(8, 2, 1, [](int, int) { return 1u; });
    // The last argument is the copy procedure. Leaving it null means the 16 bytes can have only
    // one owner.
    ASSERT_EQ(ImgSetQueryProcs(src, NoDecode, KsMemAlloc(16), FreeData, nullptr), KS_OK);
    ImageObject *copy = nullptr;
    ASSERT_EQ(ImgDuplicate(&copy, src), KS_OK);
    // The duplicate gets neither the decoder nor its data; with the pointer alone, both objects
    // would release the same block.
    EXPECT_EQ(copy->queryProc, nullptr);
    EXPECT_EQ(copy->queryData, nullptr);
    ImgDestroy(copy);
    ImgDestroy(src);  // released once (the sanitizer build sees no double free)
}

TEST(Copy, PaletteColourTypeAndStaleRaster) {
    ImageObject *src = Make(5, 3, 8, [](int x, int) { return static_cast<uint32_t>(x); });
    ASSERT_EQ(ImgAllocPalette(src), KS_OK);
    // An entry has four bytes; the three colour bytes get its index and the fourth keeps what the
    // allocation put there.
    for (int i = 0; i < 256; ++i) std::memset(src->palette + 4 * i, i, 3);
    ASSERT_EQ(ImgSetColorType(src, IMG_COLOR_GRAY), KS_OK);
    ImageObject *copy = nullptr;
    ASSERT_EQ(ImgDuplicate(&copy, src), KS_OK);
    uint8_t type = 0;
    ASSERT_EQ(ImgQueryColorType(copy, &type), KS_OK);
    // The source was set to gray, yet its duplicate, which carries a palette, reports a palette
    // image.
    EXPECT_EQ(type, IMG_COLOR_PALETTE);
    EXPECT_NE(copy->palette, src->palette);
    EXPECT_EQ(0, std::memcmp(copy->palette, src->palette, 1024));
    EXPECT_EQ(0, std::memcmp(copy->raster, src->raster, src->rasterSize));
    ImgDestroy(copy);
    // A source grown but not yet reallocated: its raster is not copied (it is too short).
    const int32_t big[2] = {500, 300};
    // The raster still has the 24 bytes of the 5 x 3 picture, while the new size needs 150000;
    // copying by the new size would read far past its end.
    ASSERT_EQ(ImgSetSize(src, big), KS_OK);
    ASSERT_EQ(ImgDuplicate(&copy, src), KS_OK);
    EXPECT_EQ(copy->size[0], 500);
    ImgDestroy(copy);
    ImgDestroy(src);
    // A 24-bpp source copies its pixels.
    src = Make(2, 2, 24, [](int, int) { return 0x123456u; });
    ASSERT_EQ(ImgDuplicate(&copy, src), KS_OK);
    EXPECT_EQ(copy->raster[0], 0x56);
    ImgDestroy(copy);
    ImgDestroy(src);
}

TEST(Copy, CreateFromInfoLendsTheDecodedRaster) {
    ImageObject *src = Make(6, 4, 8, [](int x, int y) { return static_cast<uint32_t>(x + y); }, IMG_ROWS_TOP_DOWN);
    ASSERT_EQ(ImgAllocPalette(src), KS_OK);
    ImageObject *lent = nullptr;
    ASSERT_EQ(ImgCreateFromInfo(&lent, src), KS_OK);
    EXPECT_EQ(lent->raster, src->raster);
    EXPECT_EQ(lent->palette, src->palette);
    // The row order is not taken over: the source is top-down, but the lent object reports
    // bottom-up.
    EXPECT_EQ(lent->rowOrder, IMG_ROWS_BOTTOM_UP);
    ImgDestroy(lent);
    // Destroying the borrower must leave raster and palette alone, since both belong to the
    // source. Pixel 5 of row 0 was filled with 5 + 0.
    EXPECT_EQ(src->raster[5], 5);  // still the source's
    ImgDestroy(src);
    // A pending source decodes first, so the lent raster exists.
    RixCodecData *container = nullptr;
    src = PendingJpeg(&container);
    // Without a decode at this point there would be no raster to point to.
    ASSERT_EQ(ImgCreateFromInfo(&lent, src), KS_OK);
    EXPECT_NE(lent->raster, nullptr);
    EXPECT_EQ(lent->raster, src->raster);
    ImgDestroy(lent);
    ImgDestroy(src);
}

TEST(Lock, RecursiveAndRaceFreeOnFirstUse) {
    ImageObject *img = Make(1, 1, 1, [](int, int) { return 1u; });
    EXPECT_EQ(ImgUnlock(img), KS_OK);  // never locked
    EXPECT_EQ(ImgLock(img), KS_OK);
    // A lock that was not recursive would hang the thread here. Each lock needs its own unlock.
    EXPECT_EQ(ImgLock(img), KS_OK);
    EXPECT_EQ(ImgUnlock(img), KS_OK);
    EXPECT_EQ(ImgUnlock(img), KS_OK);
    ImgDestroy(img);
    // Threads racing to lock fresh objects: one semaphore per object, mutual exclusion kept.
    for (int round = 0; round < 50; ++round) {
        // Only the first lock on an object can meet the race on setting up its semaphore, so each
        // round needs a new object.
        img = Make(1, 1, 1, [](int, int) { return 1u; });
        std::atomic<int> inside{0}, overlaps{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    ASSERT_EQ(ImgLock(img), KS_OK);
                    // The old value is nonzero when another thread is already between lock and
                    // unlock. The overlap is only counted here and checked after the join.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    inside.fetch_sub(1);
                    ASSERT_EQ(ImgUnlock(img), KS_OK);
                }
            });
        // All threads must be done before the object they lock is destroyed.
        for (auto &t : threads) t.join();
        EXPECT_EQ(overlaps.load(), 0);
        ImgDestroy(img);
    }
}

TEST(Dump, MemorySizeAndText) {
    ImageObject *img = Make(200, 100, 24, [](int, int) { return 0u; });
    int32_t bytes = 0;
    EXPECT_EQ(ImgQueryMemorySize(img, &bytes), KS_OK);
    // 200 pixels of 24 bits are 600 bytes, already a multiple of 4, times 100 rows.
    EXPECT_EQ(bytes, 60000);
    ImgDestroy(img);
    // 3 x 2 bottom-up: top row white, bottom row black, printed top row first.
    img = Make(3, 2, 1, [](int, int y) { return y == 1 ? 1u : 0u; });
    testing::internal::CaptureStdout();
    // A null stream sends the text to standard output, which is why it is captured. The limits of
    // 10 exceed the picture, so all of it is printed.
    EXPECT_EQ(ImgDumpBW(img, nullptr, 10, 10), KS_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "...\n***\n");
    ImgDestroy(img);
    img = Make(2, 2, 8, [](int, int) { return 0u; });
    EXPECT_EQ(ImgDumpBW(img, nullptr, 10, 10), KSERR_NOT_SUPPORTED);
    ImgDestroy(img);
}

}  // namespace
