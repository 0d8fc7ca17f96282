// A failed open reports where it failed: one FATAL line in "rixtif.trc", in the folder that
// KSTRACEPATH names. The open runs in a fresh copy of this program, whose trace instance has not
// been initialised by earlier tests.
#include <climits>

#include "tifftest.hpp"

using namespace tifftest;

namespace {

std::string Self() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    return path;
}

}  // namespace

// Runs only inside the child started below.
TEST(TiffTraceChild, OpenAFileThatIsNoTiff) {
    const char *file = getenv("RIX_TRACE_CHILD_FILE");
    if (!file) GTEST_SKIP() << "runs in the child of TiffTrace only";
    Opened o(file, RIXOPEN_READ);
    EXPECT_EQ(o.rc, RIXERR_ILLEGAL_FORMAT);
    // TifCheck traces to its own file and leaves the open's instance alone.
    EXPECT_EQ(Module().check("II*", 3), 0);
}

TEST(TiffTrace, FailedOpenWritesItsFatalLine) {
    rixtest::TempDir dir;
    std::string bad = dir.file("bad.tif");
    rixtest::WriteFile(bad, "GIF89a", 6);
    std::string out;
    int rc = rixtest::Run("KSTRACEPATH='" + dir.path().string() + "' RIX_TRACE_CHILD_FILE='" + bad + "' '" +
                              Self() + "' --gtest_filter=TiffTraceChild.*",
                          &out);
    ASSERT_EQ(rc, 0) << out;
    std::vector<unsigned char> trace = rixtest::ReadFile(dir.file("rixtif.trc"));
    std::string text(trace.begin(), trace.end());
    EXPECT_NE(text.find("Illegal format - first byte wrong"), std::string::npos) << text;
    EXPECT_NE(text.find("FATAL rixtif"), std::string::npos) << text;
}
