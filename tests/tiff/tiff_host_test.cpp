// The example host on the committed samples: it finds the TIFF module beside itself and
// describes every page.
#include "tifftest.hpp"

TEST(TiffHost, DescribesEveryPageOfTheSamples) {
    std::string host = std::string(RIX_MODULE_DIR) + "/rixconv";
    std::string sample = std::string(RIX_SOURCE_DIR) + "/samples/multipage-be.tif";
    std::string out;
    ASSERT_EQ(rixtest::Run("'" + host + "' '" + sample + "'", &out), 0) << out;
    EXPECT_NE(out.find("Tagged Image File Format (TIFF module), 3 pages"), std::string::npos) << out;
    EXPECT_NE(out.find("page 3"), std::string::npos);
    EXPECT_NE(out.find("FAX Group 4"), std::string::npos);
    EXPECT_NE(out.find("comment            rixconv sample: three pages"), std::string::npos);
    // A file no module knows makes the host fail, without a crash.
    EXPECT_EQ(rixtest::Run("'" + host + "' /etc/hostname", &out), 1) << out;
}
