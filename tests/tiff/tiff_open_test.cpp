// Open, check and close of the TIFF module, driven through its exports and the handle's slots as
// a host drives it; malformed files get a status, never a crash.
#include <sys/stat.h>

#include <algorithm>

#include "tifftest.hpp"
#include "xio.h"

using namespace tifftest;
using rixtest::TempDir;

namespace {

// Writes the bytes to t.tif, opens that file through the module and returns the open status. The
// optional outputs are filled just after a successful open, while the handle is still alive; after
// a failed open *pages and *attrs keep what they held, so a caller must check the status before it
// trusts them. Repeated calls with one TempDir overwrite the same file.
KsRc OpenBytes(const TempDir &dir, const std::vector<unsigned char> &bytes, uint32_t mode,
               std::map<uint32_t, uint32_t> *attrs = nullptr, uint32_t *pages = nullptr) {
    std::string path = dir.file("t.tif");
    rixtest::WriteFile(path, bytes);
    Opened o(path, mode);
    if (o.rc == KS_OK && o.handle) {
        if (pages) *pages = Query(o.handle, RIXATTR_PAGE_COUNT);
        if (attrs) {
            for (uint32_t id : {RIXATTR_WIDTH, RIXATTR_HEIGHT, RIXATTR_BITS_PER_PIXEL, RIXATTR_COLOR_TYPE,
                                RIXATTR_COMPRESSION, RIXATTR_X_RESOLUTION})
                (*attrs)[id] = Query(o.handle, id);
        }
    }
    // A refused open must also hand back a null handle, so each malformed file run through this
    // helper checks that rule as well as its status.
    if (o.rc != KS_OK) {
        EXPECT_EQ(o.handle, nullptr);
    }
    return o.rc;
}

}  // namespace

TEST(TiffModule, ExportsExactlyItsEntryPoints) {
    std::vector<std::string> want = {"RixCheck", "RixOpen", "RixOpenXio", "TifCheck", "TifClose",
                                     "TifOpen",  "TifOpenXio", "TifQueryAttr", "TifRead", "TifSetAttr",
                                     "TifWrite", "_RixCheck", "_RixOpen"};
    // The vectors are compared element by element, so the expected names must be in sorted order;
    // sorting here lets a new export be added anywhere in the list.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rixtest::ExportedSymbols("librixtif.so"), want);
    Tif &t = Module();
    ASSERT_TRUE(t.module.ok()) << t.module.error();
    // The underscored names must resolve to the same address as the plain ones, not to a second
    // function that merely behaves alike.
    EXPECT_EQ(t.module.get<void *>("_RixOpen"), t.module.get<void *>("RixOpen"));
    EXPECT_EQ(t.module.get<void *>("_RixCheck"), t.module.get<void *>("RixCheck"));
}

TEST(TiffModule, CheckRecognisesBothByteOrders) {
    // The count is given apart from the bytes because it is what the check may rely on: II 42 with
    // a count of 3 is refused, since the magic needs two bytes after the order mark. The magic
    // must also be stored in the order the mark announces, so II 0 42 and MM 42 0 are both
    // refused.
    struct Case {
        std::vector<unsigned char> bytes;
        uint32_t count;
        int32_t want;
    } cases[] = {
        {{'I', 'I', 42, 0}, 4, 1},      {{'M', 'M', 0, 42, 9, 9}, 6, 1}, {{'I', 'I', 42}, 3, 0},
        {{'I', 'I', 0, 42}, 4, 0},      {{'M', 'M', 42, 0}, 4, 0},       {{'I', 'I', 43, 0}, 4, 0},
        {{0xFF, 0xD8, 0xFF, 0xE0}, 4, 0},
    };
    auto rixCheck = Module().module.get<CheckFn>("RixCheck");
    auto rixCheck2 = Module().module.get<CheckFn>("_RixCheck");
    for (const Case &c : cases) {
        EXPECT_EQ(Module().check(c.bytes.data(), c.count), c.want);
        EXPECT_EQ(rixCheck(c.bytes.data(), c.count), c.want);
        EXPECT_EQ(rixCheck2(c.bytes.data(), c.count), c.want);
    }
    EXPECT_EQ(Module().check(nullptr, 4), 0);
}

TEST(TiffModule, OpenRefusesWhatIsNoTiff) {
    TempDir dir;
    // The expected status tells how far the open got. A wrong signature is ILLEGAL_FORMAT; a good
    // signature without a usable first IFD offset is NO_IMAGE, even when the header stops after 5
    // bytes; an offset that leads to no readable directory is FILE_READ. In "IFD past the end" the
    // offset bytes 0 1 0 0 give 256 in a file of 8 bytes, and in the last case 9 entries need 108
    // bytes where 4 are left.
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        KsRc want;
    } cases[] = {
        {"empty file", {}, RIXERR_ILLEGAL_FORMAT},
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, RIXERR_ILLEGAL_FORMAT},
        {"magic 43", {'I', 'I', 43, 0, 8, 0, 0, 0}, RIXERR_ILLEGAL_FORMAT},
        {"magic in the wrong order", {'M', 'M', 42, 0, 0, 0, 0, 8}, RIXERR_ILLEGAL_FORMAT},
        {"first IFD offset 0", {'I', 'I', 42, 0, 0, 0, 0, 0}, RIXERR_NO_IMAGE},
        {"header cut short", {'I', 'I', 42, 0, 8}, RIXERR_NO_IMAGE},
        {"IFD past the end", {'I', 'I', 42, 0, 0, 1, 0, 0}, RIXERR_FILE_READ},
        {"IFD offset above 2 GiB", {'I', 'I', 42, 0, 0, 0, 0, 0x90}, RIXERR_FILE_READ},
        {"IFD with 0 entries", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, RIXERR_FILE_READ},
        {"IFD entries past the end", {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0, 0, 1, 3, 0}, RIXERR_FILE_READ},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OpenBytes(dir, c.bytes, RIXOPEN_READ), c.want) << c.what;
}

TEST(TiffModule, ReadsAHandMadePageInBothByteOrders) {
    TempDir dir;
    for (bool be : {false, true}) {
        Bytes b(be);
        // The page's strip lies at 200. Eight pixels of one bit make one byte a row, so two rows
        // end at 202, which is where the file is padded to.
        b.header(8);
        b.ifd(b.page(200));
        b.pad(202);
        std::map<uint32_t, uint32_t> a;
        uint32_t pages = 0;
        ASSERT_EQ(OpenBytes(dir, b.data(), RIXOPEN_READ, &a, &pages), KS_OK) << be;
        EXPECT_EQ(a[RIXATTR_WIDTH], 8u);
        EXPECT_EQ(a[RIXATTR_HEIGHT], 2u);
        EXPECT_EQ(a[RIXATTR_BITS_PER_PIXEL], 1u);
        EXPECT_EQ(a[RIXATTR_COLOR_TYPE], RIXCOLOR_BILEVEL);
        EXPECT_EQ(a[RIXATTR_COMPRESSION], RIXCOMP_NONE);
        // The open did not ask for RIXOPEN_COUNT_PAGES, and then the page count is reported as 1.
        EXPECT_EQ(pages, 1u);
    }
}

TEST(TiffModule, MalformedDirectoriesGetAStatus) {
    TempDir dir;
    for (bool be : {false, true}) {
        // Used just to encode the entries below in the byte order under test; the file itself is
        // built in b.
        Bytes proto(be);
        using E = Bytes::Entry;
        // The values are chosen against a file of 200 bytes. A count of 0x40000001 LONGs is
        // 0x100000004 bytes, which wraps to 4 in 32 bits and would look harmless; 20 LONGs at 150
        // end at 230; a RATIONAL at 199 needs 8 bytes; 40 characters at 190 end at 230. The two
        // KS_OK cases with offset 0xFFFFFFF0 show that a skipped tag or type must not have its
        // offset followed.
        struct Case {
            const char *what;
            std::vector<E> extra;
            KsRc want;
        } cases[] = {
            // StripOffsets with a count whose size wraps 32 bits.
            {"count overflow", {proto.longEntry(273, 100, 4, 0x40000001u)}, RIXERR_FILE_READ},
            {"count beyond the file", {proto.longEntry(273, 100, 4, 5000)}, RIXERR_FILE_READ},
            {"array past the end", {proto.longEntry(279, 150, 4, 20)}, RIXERR_FILE_READ},
            {"array offset above 2 GiB", {proto.longEntry(273, 0x80000000u, 4, 2)}, RIXERR_FILE_READ},
            {"rational past the end", {proto.longEntry(282, 199, 5, 1)}, RIXERR_FILE_READ},
            {"ASCII past the end", {proto.longEntry(270, 190, 2, 40)}, RIXERR_FILE_READ},
            {"unknown tags are skipped", {proto.longEntry(34665, 0xFFFFFFF0u, 4, 0xFFFFFFFFu)}, KS_OK},
            {"unknown types keep no value", {proto.longEntry(305, 0xFFFFFFF0u, 12, 0xFFFFFFFFu)}, KS_OK},
            {"two samples", {Bytes::Entry{258, 3, 2, {8, 0, 8, 0}}}, RIXERR_FORMAT_NOT_SUPPORTED},
            {"three bits per sample describe a page", {proto.shortEntry(258, 3)}, KS_OK},
            {"separate planes", {proto.longEntry(258, 150, 3, 3), proto.shortEntry(284, 2)},
             RIXERR_FORMAT_NOT_SUPPORTED},
            {"palette without colour map", {proto.shortEntry(262, 3)}, RIXERR_ILLEGAL_VALUE},
            {"width beyond 32-bit rows", {proto.longEntry(256, 0xFFFFFFF0u), proto.shortEntry(258, 16)},
             RIXERR_ILLEGAL_VALUE},
        };
        for (const Case &c : cases) {
            Bytes b(be);
            b.header(8);
            std::vector<E> entries = b.page(196);
            // Later entries of the same tag win, so extras override the page's own.
            for (const E &e : c.extra) entries.push_back(e);
            // The sort must be stable: entries with equal tags keep their insertion order, so an
            // extra stays behind the page's own entry and wins. An unstable sort could swap the
            // two and quietly test the unmodified page.
            std::stable_sort(entries.begin(), entries.end(),
                             [](const E &x, const E &y) { return x.tag < y.tag; });
            b.ifd(entries);
            // The array of three SHORTs must start exactly at 150, the offset that the "separate
            // planes" case gives for BitsPerSample. The entries added above therefore have to
            // leave the directory ending at or before 150.
            b.pad(150);
            for (int k = 0; k < 3; ++k) b.u16(8);  // BitsPerSample 8, 8, 8 for the cases that point here
            // Fixes the file size at 200, on which the past-the-end cases depend. A longer file
            // would bring some of those values back inside it.
            b.pad(200);
            EXPECT_EQ(OpenBytes(dir, b.data(), RIXOPEN_READ), c.want) << c.what << " be=" << be;
        }
    }
}

TEST(TiffModule, TagGivenTwiceKeepsTheLastAndLeaksNothing) {
    TempDir dir;
    Bytes b(false);
    b.header(8);
    // Description twice (out of line both times), then width twice.
    std::vector<Bytes::Entry> e = b.page(300);
    // The positions keep the tags ascending, with 270 placed before the strip tags. The second
    // width goes in last because an earlier insert at index 1 would shift the positions 5 and 6
    // used here.
    e.insert(e.begin() + 5, b.longEntry(270, 250, 2, 10));
    e.insert(e.begin() + 6, b.longEntry(270, 270, 2, 8));
    e.insert(e.begin() + 1, b.shortEntry(256, 99));
    b.ifd(e);
    b.pad(250);
    // Nine letters and the NUL make the count of 10. Both descriptions lie outside their entries,
    // so the first one has been loaded separately by the time the second replaces it; a leak of it
    // would show under a leak checker, not in the assertions below.
    b.raw("first one", 10);
    b.pad(270);
    b.raw("second", 7);  // no NUL within the count of 8: the 8th byte is taken as the NUL
    // This is the eighth byte of the count. It follows the NUL that was copied along with the six
    // letters, so the text reads back as "second" and the X does not appear.
    b.raw("X", 1);
    b.pad(302);
    std::string path = dir.file("twice.tif");
    rixtest::WriteFile(path, b.data());
    Opened o(path, RIXOPEN_READ);
    ASSERT_EQ(o.rc, KS_OK);
    EXPECT_EQ(Query(o.handle, RIXATTR_WIDTH), 99u);  // 99 comes after the page's own 8
    EXPECT_EQ(QueryText(o.handle, RIXATTR_COMMENT), "second");
}

TEST(TiffModule, CompressedSizeOfAHugeCountWithoutValues) {
    TempDir dir;
    // StripByteCounts of a type that keeps no values, and of RATIONAL, which keeps one.
    for (uint16_t type : {12, 5}) {
        Bytes b(false);
        b.header(8);
        std::vector<Bytes::Entry> e = b.page(200);
        // Index 8 is the page's StripByteCounts entry, replaced in place so that the tag order
        // holds. With a count of 0xFFFFFFFF, a size query that trusted the count would walk far
        // past whatever values were kept.
        e[8] = b.longEntry(279, 190, type, 0xFFFFFFFFu);
        b.ifd(e);
        b.pad(190);
        // The RATIONAL at 190 is 4000 over 2, so type 5 yields a compressed size of 2000. Type 12
        // keeps no values and the answer is 0, whatever its count says.
        b.u32(4000);
        b.u32(2);
        b.pad(202);
        std::string path = dir.file("huge.tif");
        rixtest::WriteFile(path, b.data());
        Opened o(path, RIXOPEN_READ);
        ASSERT_EQ(o.rc, KS_OK);
        EXPECT_EQ(Query(o.handle, RIXATTR_COMPRESSED_SIZE), type == 5 ? 2000u : 0u);
    }
}

TEST(TiffModule, AsciiWithoutNulIsTerminated) {
    TempDir dir;
    Bytes b(true);
    b.header(8);
    std::vector<Bytes::Entry> e = b.page(200);
    // Six characters at 204 end at 210, the last byte of the file, so the terminating NUL has to
    // come from the module and cannot be picked up from the bytes that follow.
    e.insert(e.begin() + 5, b.longEntry(270, 204, 2, 6));
    b.ifd(e);
    b.pad(204);
    b.raw("ABCDEF", 6);  // the file ends here, without a NUL
    std::string path = dir.file("nonul.tif");
    rixtest::WriteFile(path, b.data());
    Opened o(path, RIXOPEN_READ);
    ASSERT_EQ(o.rc, KS_OK);
    EXPECT_EQ(QueryText(o.handle, RIXATTR_COMMENT), "ABCDEF");
    // A buffer of 4 holds three letters and the NUL: a text that is too long is cut, yet still
    // terminated.
    EXPECT_EQ(QueryText(o.handle, RIXATTR_COMMENT, 4), "ABC");
    // An inline text of four letters without NUL.
    Bytes c(false);
    c.header(8);
    e = c.page(200);
    // Four ASCII bytes fit the entry's 4-byte value field, so the text sits in the entry itself
    // and fills it, leaving no room there for a NUL.
    e.insert(e.begin() + 5, Bytes::Entry{270, 2, 4, {'W', 'X', 'Y', 'Z'}});
    c.ifd(e);
    c.pad(204);
    rixtest::WriteFile(path, c.data());
    Opened o2(path, RIXOPEN_READ);
    ASSERT_EQ(o2.rc, KS_OK);
    EXPECT_EQ(QueryText(o2.handle, RIXATTR_COMMENT), "WXYZ");
}

TEST(TiffModule, PageCountingFollowsTheChainAndStopsAtALoop) {
    TempDir dir;
    for (bool be : {false, true}) {
        // Three pages; the last links back to the second.
        Bytes b(be);
        b.header(8);
        // ifd() returns the position of the directory's next-IFD field. The link is patched in
        // afterwards with put32, because the next directory's offset is known only once this one
        // has been written.
        size_t l1 = b.ifd(b.page(400, 8, 2));
        size_t ifd2 = b.size();
        b.put32(l1, static_cast<uint32_t>(ifd2));
        size_t l2 = b.ifd(b.page(400, 16, 3));
        size_t ifd3 = b.size();
        b.put32(l2, static_cast<uint32_t>(ifd3));
        // The next-IFD value of the third page is the offset of the second, which closes the loop.
        // The count must stop at 3 rather than go round again.
        b.ifd(b.page(400, 24, 4), static_cast<uint32_t>(ifd2));
        b.pad(404);
        uint32_t pages = 0;
        EXPECT_EQ(OpenBytes(dir, b.data(), RIXOPEN_READ, nullptr, &pages), KS_OK);
        EXPECT_EQ(pages, 1u);
        EXPECT_EQ(OpenBytes(dir, b.data(), RIXOPEN_READ | RIXOPEN_COUNT_PAGES, nullptr, &pages), KS_OK);
        EXPECT_EQ(pages, 3u);
        // An IFD that links to itself.
        Bytes s(be);
        s.header(8);
        // The directory starts at 8 and its next-IFD field also holds 8.
        s.ifd(s.page(400), 8);
        s.pad(404);
        EXPECT_EQ(OpenBytes(dir, s.data(), RIXOPEN_READ | RIXOPEN_COUNT_PAGES, nullptr, &pages), KS_OK);
        EXPECT_EQ(pages, 1u);
        // A chain whose tail points past the end fails the counting open only.
        Bytes t(be);
        t.header(8);
        t.ifd(t.page(400), 100000);
        t.pad(404);
        // The plain open does not follow the chain, so the bad link at 100000 goes unnoticed; the
        // counting open has to read there and fails.
        EXPECT_EQ(OpenBytes(dir, t.data(), RIXOPEN_READ, nullptr, &pages), KS_OK);
        EXPECT_EQ(OpenBytes(dir, t.data(), RIXOPEN_READ | RIXOPEN_COUNT_PAGES), RIXERR_FILE_READ);
        // A last IFD that ends at the end of the file without its next-IFD field ends the chain
        // (libtiff reads such files); one cut inside its entries is still refused.
        Bytes c(be);
        c.header(8);
        size_t lc = c.ifd(c.page(400));
        c.pad(404);
        c.put32(lc, 404);
        c.ifd(c.page(400, 16, 3));
        // Drops the four bytes of the next-IFD field, so the file now ends right behind the last
        // entry. This works because the second directory was written last, at 404.
        c.data().resize(c.size() - 4);
        EXPECT_EQ(OpenBytes(dir, c.data(), RIXOPEN_READ | RIXOPEN_COUNT_PAGES, nullptr, &pages), KS_OK);
        EXPECT_EQ(pages, 2u);
        // One byte more cuts into the last entry itself, which turns the tolerated ending into a
        // read error.
        c.data().resize(c.size() - 1);
        EXPECT_EQ(OpenBytes(dir, c.data(), RIXOPEN_READ | RIXOPEN_COUNT_PAGES), RIXERR_FILE_READ);
        // The same ending on the first directory: it is placed at 404, behind the padding that
        // holds its strip at 8, so that it is the last thing in the file. Both the counting and
        // the plain open must accept it.
        Bytes one(be);
        one.header(404);
        one.pad(404);
        one.ifd(one.page(8));
        one.data().resize(one.size() - 4);
        EXPECT_EQ(OpenBytes(dir, one.data(), RIXOPEN_READ | RIXOPEN_COUNT_PAGES, nullptr, &pages), KS_OK);
        EXPECT_EQ(pages, 1u);
        EXPECT_EQ(OpenBytes(dir, one.data(), RIXOPEN_READ, nullptr, &pages), KS_OK);
    }
}

TEST(TiffModule, PageSelectionReadsEachDirectory) {
    TempDir dir;
    Bytes b(true);
    b.header(8);
    size_t l1 = b.ifd(b.page(400, 8, 2));
    b.put32(l1, static_cast<uint32_t>(b.size()));
    std::vector<Bytes::Entry> bad = b.page(400, 16, 3);
    // The value bytes are written raw in the file's big-endian order: two SHORTs of 8. Index 2 is
    // the page's BitsPerSample entry.
    bad[2] = Bytes::Entry{258, 3, 2, {0, 8, 0, 8}};  // page 2 has an unsupported layout
    size_t l2 = b.ifd(bad);
    b.put32(l2, static_cast<uint32_t>(b.size()));
    b.ifd(b.page(400, 24, 4));
    b.pad(404);
    std::string path = dir.file("pages.tif");
    rixtest::WriteFile(path, b.data());
    // The counting open succeeds although page 2 has an unsupported layout. That page is refused
    // later, when it is selected.
    Opened o(path, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    ASSERT_EQ(o.rc, KS_OK);
    RixHandle *h = o.handle;
    EXPECT_EQ(SetPage(h, 3), KS_OK);
    EXPECT_EQ(Query(h, RIXATTR_PAGE), 3u);
    EXPECT_EQ(Query(h, RIXATTR_WIDTH), 24u);
    // Page numbers start at 1, so with three pages both 0 and 4 are out of range.
    EXPECT_EQ(SetPage(h, 0), RIXERR_ATTR_NOT_SUPPORTED);
    EXPECT_EQ(SetPage(h, 4), RIXERR_ATTR_NOT_SUPPORTED);
    // A page that cannot be described leaves the handle on the page it was on.
    EXPECT_EQ(SetPage(h, 2), RIXERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(Query(h, RIXATTR_PAGE), 3u);
    EXPECT_EQ(Query(h, RIXATTR_WIDTH), 24u);
    // The failed selection must not block later ones: going back to page 1 still works.
    EXPECT_EQ(SetPage(h, 1), KS_OK);
    EXPECT_EQ(Query(h, RIXATTR_HEIGHT), 2u);
}

TEST(TiffModule, OpenModes) {
    TempDir dir;
    Tif &t = Module();
    // A non-null start value makes sure that open really stores into h; an untouched null could
    // pass for a cleared handle.
    RixHandle *h = reinterpret_cast<RixHandle *>(1);
    // Attribute mode needs no file at all.
    ASSERT_EQ(t.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), KS_OK);
    EXPECT_EQ(QueryText(h, RIXATTR_EXTENSION, 10), "TIF");
    EXPECT_EQ(QueryText(h, RIXATTR_EXTENSION, 2), "T");
    EXPECT_EQ(QueryText(h, RIXATTR_DESCRIPTION), "Tagged Image File Format");
    EXPECT_EQ(Query(h, RIXATTR_FORMAT_ID), 200u);
    EXPECT_EQ(Query(h, RIXATTR_PAGE), 1u);
    EXPECT_EQ(h->fileHandle, -1);
    EXPECT_EQ(h->xio, nullptr);
    // The progress block points back at the handle that contains it.
    EXPECT_EQ(h->progress.handle, h);
    EXPECT_EQ(h->procs.Close, t.close);
    EXPECT_EQ(h->procs.QueryAttr, t.query);
    EXPECT_NE(h->procs.ReadImageExt, nullptr);
    EXPECT_EQ(h->procs.Close(h), KS_OK);

    h = reinterpret_cast<RixHandle *>(1);
    // With no file behind the descriptor, a read open fails at the signature. The same descriptor
    // fails in write mode with FILE_WRITE, because there the header is written during the open.
    EXPECT_EQ(t.open(-1, &h, RIXOPEN_READ, 0), RIXERR_ILLEGAL_FORMAT);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(t.open(-1, &h, 0, 0), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(t.open(-1, &h, RIXOPEN_WRITE, 0), RIXERR_FILE_WRITE);
    EXPECT_EQ(t.openXio(nullptr, &h, RIXOPEN_ATTRIBUTES), KS_OK);
    // A handle opened over a stream has fileHandle 0, unlike the descriptor open above, which kept
    // the -1 it was given.
    EXPECT_EQ(h->fileHandle, 0);
    EXPECT_EQ(t.close(h), KS_OK);

    // Mode 0 on a real descriptor.
    std::string path = dir.file("m.tif");
    rixtest::WriteFile(path, "xx", 2);
    {
        rixtest::Fd fd(path);
        EXPECT_EQ(t.open(fd.get(), &h, 0, 0), RIXERR_ILLEGAL_MODE);
        // Read and write together: a read stream on which the header write fails.
        EXPECT_EQ(t.open(fd.get(), &h, RIXOPEN_READ | RIXOPEN_WRITE, 0), RIXERR_FILE_WRITE);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(t.close(nullptr), RIXERR_ILLEGAL_HANDLE);
    // A zero-filled block that carries another module's signature: close must refuse it by that
    // signature before it frees or follows anything in it.
    char foreign[256] = "RIX JPG";
    EXPECT_EQ(t.close(reinterpret_cast<RixHandle *>(foreign)), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(t.query(nullptr, RIXATTR_WIDTH, 4, foreign), RIXERR_ILLEGAL_HANDLE);
}

// A value shorter than a u32 is read only as far as its length goes, whatever the id: the bytes end
// at a page without access, so a read past them faults.
TEST(TiffModule, ShortValuesAreReadOnlyWithinTheirLength) {
    Tif &t = Module();
    RixHandle *h = nullptr;
    ASSERT_EQ(t.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), KS_OK);
    const unsigned char bytes[] = {'a', 'b', 'c'};
    for (uint32_t id : rixtest::AttributeIdsToTry())
        for (uint32_t length = 0; length < 4; ++length) {
            // Length 0 is included: then not even the first byte behind the pointer may be read.
            rixtest::GuardedBytes value(bytes, length);
            // The status is ignored on purpose, since it differs between attributes; the test
            // fails by a fault on the guarded page.
            t.set(h, id, length, value.get());
        }
    const unsigned char page[] = {1};
    rixtest::GuardedBytes p(page, 1);
    EXPECT_EQ(t.set(h, RIXATTR_PAGE, 1, p.get()), RIXERR_ATTR_NOT_SUPPORTED);  // no page in attribute mode
    EXPECT_EQ(t.close(h), KS_OK);
}

// The image hooks check the handle like every other entry point: a handle of another module is
// refused before anything else is looked at.
TEST(TiffModule, ImageHooksRefuseAForeignHandle) {
    Tif &t = Module();
    RixHandle *h = nullptr;
    ASSERT_EQ(t.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), KS_OK);
    // These two hooks are not among the exported names, so they are taken from the slots of a real
    // handle.
    RixImageExtProc hooks[] = {h->procs.ReadImageExt, h->procs.WriteImageExt};
    RixHandle foreign{};
    // Eight bytes are the seven characters of the signature and its NUL. The other fields stay
    // zero, so a hook that used them before the signature check would be working with null values.
    std::memcpy(foreign.signature, "RIX JPG", 8);
    alignas(16) unsigned char image[512] = {};
    for (RixImageExtProc hook : hooks) {
        ASSERT_NE(hook, nullptr);
        EXPECT_EQ(hook(&foreign, reinterpret_cast<ImageObject *>(image)), RIXERR_ILLEGAL_HANDLE);
        // For a null handle the hooks answer with the KSERR code, while a foreign handle gets the
        // RIXERR one. The Read slot, by contrast, answers null with RIXERR_ILLEGAL_HANDLE.
        EXPECT_EQ(hook(nullptr, reinterpret_cast<ImageObject *>(image)), KSERR_ILLEGAL_HANDLE);
    }
    EXPECT_EQ(t.close(h), KS_OK);
}

TEST(TiffModule, WriteModeWritesTheHeaderAtTheStart) {
    TempDir dir;
    std::string path = dir.file("w.tif");
    rixtest::Fd fd(path, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd.get(), 0);
    // The descriptor does not stand at the start: the header still goes to offset 0.
    ASSERT_EQ(write(fd.get(), "0123456789", 10), 10);
    RixHandle *h = nullptr;
    ASSERT_EQ(Module().open(fd.get(), &h, RIXOPEN_WRITE, 0), KS_OK);
    EXPECT_EQ(h->fileHandle, fd.get());
    EXPECT_EQ(Query(h, RIXATTR_TIFF_LEVEL), 6u);
    EXPECT_EQ(h->procs.Close(h), KS_OK);
    // The 8-byte header replaces "01234567" and leaves "89", which shows both that it went to
    // offset 0 and that the file was not truncated. The first IFD offset is 0 because no page has
    // been written.
    std::vector<unsigned char> want = {'I', 'I', 42, 0, 0, 0, 0, 0, '8', '9'};
    EXPECT_EQ(rixtest::ReadFile(path), want);
    // The descriptor stays open for the host.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
}

TEST(TiffModule, ReadingStartsAtTheStartOfTheFile) {
    TempDir dir;
    Bytes b(false);
    b.header(8);
    b.ifd(b.page(200));
    b.pad(202);
    std::string path = dir.file("r.tif");
    rixtest::WriteFile(path, b.data());
    rixtest::Fd fd(path);
    unsigned char first[8];
    // A host that read the first bytes for RixCheck before opening.
    ASSERT_EQ(read(fd.get(), first, 8), 8);
    ASSERT_EQ(Module().check(first, 8), 1);
    RixHandle *h = nullptr;
    ASSERT_EQ(Module().open(fd.get(), &h, RIXOPEN_READ, 0), KS_OK);
    EXPECT_EQ(Query(h, RIXATTR_WIDTH), 8u);
    EXPECT_EQ(h->procs.Close(h), KS_OK);
}

TEST(TiffModule, CloseLeavesAHostStreamAlive) {
    TempDir dir;
    Bytes b(true);
    b.header(8);
    b.ifd(b.page(200));
    b.pad(202);
    std::string path = dir.file("s.tif");
    rixtest::WriteFile(path, b.data());
    rixtest::Fd fd(path);
    XioHandle *xio = nullptr;
    ASSERT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
    ASSERT_EQ(XioPushFile(xio, "", 0, fd.get()), KS_OK);
    RixHandle *h = nullptr;
    auto openXio = Module().module.get<OpenXioFn>("RixOpenXio");
    ASSERT_EQ(openXio(xio, &h, RIXOPEN_READ), KS_OK);
    EXPECT_EQ(h->xio, xio);
    EXPECT_EQ(h->procs.Close(h), KS_OK);
    // The stream is still the host's and still reads.
    ASSERT_EQ(XioSeek(xio, 0, XIO_SEEK_SET), KS_OK);
    unsigned char two[2] = {0, 0};
    int32_t got = 0;
    EXPECT_EQ(XioRead(xio, two, 2, &got), KS_OK);
    EXPECT_EQ(two[0], 'M');
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST(TiffModule, ReadAndWriteAnswerUntilTheirCodecsExist) {
    TempDir dir;
    RixHandle *h = nullptr;
    ASSERT_EQ(Module().open(-1, &h, RIXOPEN_ATTRIBUTES, 0), KS_OK);
    unsigned char buf[64];
    // Just a failure is required of Read on this attribute-mode handle, without fixing the code,
    // whereas Write must answer ILLEGAL_MODE.
    EXPECT_NE(h->procs.Read(h, buf), KS_OK);
    EXPECT_EQ(h->procs.Write(h, buf), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(h->procs.Read(nullptr, buf), RIXERR_ILLEGAL_HANDLE);
    h->procs.Close(h);
}

namespace {

// A host layer over memory that reads and tells but cannot seek.
struct NoSeekLayer {
    // The layer's words hold the start address, the size and the current position. A request
    // beyond the end copies what is left, reports that number and returns KSERR_NO_MORE_DATA: at
    // position 200 of 202 a read of 8 yields 2 bytes.
    static KsRc Read(XioLayer *l, void *buffer, int32_t size, int32_t *read) {
        auto *src = reinterpret_cast<const unsigned char *>(l->data.word[0]);
        int32_t left = static_cast<int32_t>(l->data.word[1] - l->data.word[2]);
        int32_t n = size < left ? size : left;
        memcpy(buffer, src + l->data.word[2], static_cast<size_t>(n));
        l->data.word[2] += static_cast<uintptr_t>(n);
        if (read) *read = n;
        return n < size ? KSERR_NO_MORE_DATA : KS_OK;
    }
    static int32_t Tell(XioLayer *l) { return static_cast<int32_t>(l->data.word[2]); }
    // Nothing to release: the bytes belong to the vector in the test.
    static KsRc Close(XioLayer *) { return KS_OK; }
};

}  // namespace

TEST(TiffModule, AStreamThatCannotReturnToTheStartIsRefused) {
    Bytes b(false);
    b.header(8);
    b.ifd(b.page(200));
    b.pad(202);
    XioLayer templ;
    // Zeroing leaves the callbacks that are not set below, seek among them, null. That missing
    // seek is what the test is about.
    memset(&templ, 0, sizeof templ);
    // The layer keeps a raw address into the vector, so b must outlive the stream and must not
    // grow after this point.
    templ.data.word[0] = reinterpret_cast<uintptr_t>(b.data().data());
    templ.data.word[1] = b.size();
    templ.read = NoSeekLayer::Read;
    templ.tell = NoSeekLayer::Tell;
    templ.close = NoSeekLayer::Close;
    XioHandle *xio = nullptr;
    ASSERT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
    ASSERT_EQ(XioPushLayer(xio, &templ, "mem", 0), KS_OK);
    // The host has read the first bytes already; the header is not taken from where it stands.
    unsigned char two[2];
    ASSERT_EQ(XioRead(xio, two, 2, nullptr), KS_OK);
    RixHandle *h = reinterpret_cast<RixHandle *>(1);
    // At position 2 the stream would deliver the magic instead of the byte-order mark. The open
    // needs to go back to 0, cannot, and reports a read error rather than a wrong format.
    EXPECT_EQ(Module().openXio(xio, &h, RIXOPEN_READ), RIXERR_FILE_READ);
    EXPECT_EQ(h, nullptr);
    // The failed open has not taken over the stream; the host still closes it.
    EXPECT_EQ(XioClose(xio), KS_OK);
}
