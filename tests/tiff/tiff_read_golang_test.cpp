// Real-world TIFF files: the test images of Go's x/image package (Debian's
// golang-golang-x-image-dev), each read through the module and held against libtiff, or
// refused with the status its layout calls for. Skipped when the package is not installed.
#include <filesystem>
#include <map>

#include "tiff_read_support.hpp"

using namespace tifread;

namespace {

const char kFolder[] = "/usr/share/gocode/src/golang.org/x/image/testdata";

TEST(TiffReadRealWorld, GoImageTestdata) {
    if (!std::filesystem::is_directory(kFolder)) GTEST_SKIP() << kFolder << " is absent";
    // Layouts the reader refuses, and the status of the refusal.
    const std::map<std::string, KsRc> refused = {
        {"video-001-16bit.tiff", RIXERR_FORMAT_NOT_SUPPORTED},      // 16-bit samples, Deflate
        {"video-001-gray-16bit.tiff", RIXERR_COLOR_NOT_SUPPORTED},  // 16-bit gray
        {"video-001-tile-64x64.tiff", RIXERR_ILLEGAL_VALUE},        // tiles, no strips
    };
    int read = 0;
    for (const auto &entry : std::filesystem::directory_iterator(kFolder)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".tiff" && entry.path().extension() != ".tif") continue;
        SCOPED_TRACE(name);
        ModulePage m = ReadWithModule(entry.path().string());
        ASSERT_EQ(m.openRc, KS_OK);
        EXPECT_TRUE(m.guardIntact);
        auto r = refused.find(name);
        if (r != refused.end()) {
            EXPECT_EQ(m.readRc, r->second);
            continue;
        }
        ASSERT_EQ(m.readRc, KS_OK);
        PeerPage p = ReadWithLibtiff(entry.path().string());
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(Difference(m, p), "");
        ++read;
    }
    EXPECT_GE(read, 10);
}

}  // namespace
