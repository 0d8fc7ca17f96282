// rixconv's page roads (-p, --all-pages, -c, -q with TIFF output, the colour map and progress of
// page reads), followed through a stand-in TIFF module (mock_tiff_module.c) that the test builds
// with the C compiler and hands to rixconv through RIX_MODULE_PATH, in front of the real JPEG and
// PNG modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rixtest.hpp"

namespace {

namespace fs = std::filesystem;
using rixtest::ReadFile;
using rixtest::TempDir;

const std::string kHost = std::string(RIX_MODULE_DIR) + "/rixconv";

std::string Q(const std::string &s) { return "'" + s + "'"; }

std::string Text(const std::string &path) {
    std::vector<unsigned char> b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class RixconvPages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rixtest::HaveTool("cc")) GTEST_SKIP() << "no C compiler";
        fs::create_directory(dir.file("mock"));
        std::string out;
        ASSERT_EQ(rixtest::Run("cc -std=c11 -shared -fPIC -o " + Q(dir.file("mock/librixtif.so")) + " -I" +
                                   Q(std::string(RIX_SOURCE_DIR) + "/include") + " " +
                                   Q(std::string(RIX_SOURCE_DIR) + "/tests/host/mock_tiff_module.c"),
                               &out),
                  0)
            << out;
        fs::create_directory(dir.file("work"));
        rixtest::WriteFile(dir.file("work/pages.mock"), "MOCKTIFF", 8);
    }

    // Runs rixconv in the work folder with the stand-in TIFF module; answers the exit status,
    // standard output and error together in *said.
    int Host(const std::string &args, std::string *said) {
        return rixtest::Run("cd " + Q(dir.file("work")) + " && RIX_MODULE_PATH=" + Q(dir.file("mock")) + ":" +
                                Q(RIX_MODULE_DIR) + " KSTRACEPATH=" + Q(dir.path().string()) + " " + Q(kHost) +
                                " " + args,
                            said);
    }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir.file("work"))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
};

// Every page goes into one TIFF file, one Write per page, each described before its Write: the
// module's default compression or the one of -c, the colour map of palette pages, the quality
// of -c jpeg; the pixels arrive as read.
TEST_F(RixconvPages, AllPagesIntoOneTiffFile) {
    struct Case { const char *args; const char *lines; };
    for (const Case &c : {
             Case{"--all-pages -o out.tif pages.mock",
                  "write 5 3 24 8 16 0 0 same\nwrite 4 2 8 2 16 0 0 same\n"
                  "write 9 2 1 1 128 0 0 same\nwrite 3 3 4 4 16 0 16 same\n"},
             Case{"pages.mock -o out.TIFF -c lzw --all-pages",
                  "write 5 3 24 8 8 0 0 same\nwrite 4 2 8 2 8 0 0 same\n"
                  "write 9 2 1 1 8 0 0 same\nwrite 3 3 4 4 8 0 16 same\n"},
             Case{"-c none -p 3 -o out.tif pages.mock", "write 9 2 1 1 1 0 0 same\n"},
             Case{"-c jpeg -q 33 -p 2 -o out.tif pages.mock", "write 4 2 8 2 16384 33 0 same\n"},
             Case{"-c jpeg -p 1 -o out.tif pages.mock", "write 5 3 24 8 16384 75 0 same\n"},
             Case{"-c g4 -p 3 -o out.tif pages.mock", "write 9 2 1 1 128 0 0 same\n"},
             Case{"-c deflate -p 4 -o out.tif pages.mock", "write 3 3 4 4 131072 0 16 same\n"},
         }) {
        SCOPED_TRACE(c.args);
        std::string said;
        ASSERT_EQ(Host(c.args, &said), 0) << said;
        std::string out = fs::exists(dir.file("work/out.tif")) ? "work/out.tif" : "work/out.TIFF";
        EXPECT_EQ(Text(dir.file(out)), c.lines);
        fs::remove(dir.file(out));
        EXPECT_EQ(Files(), std::vector<std::string>{"pages.mock"});
    }
}

// The JPEG and PNG writers hold one page: every page goes to its own numbered file; -p picks one.
TEST_F(RixconvPages, AllPagesIntoNumberedFiles) {
    if (!rixtest::HaveTool("identify")) GTEST_SKIP() << "identify missing";
    std::string said;
    ASSERT_EQ(Host("--all-pages -o out.png pages.mock", &said), 0) << said;
    ASSERT_EQ(Host("--all-pages pages.mock -o dir.v2/out.jpg", &said), 1) << said;  // no such folder
    fs::create_directory(dir.file("work/dir.v2"));
    ASSERT_EQ(Host("--all-pages pages.mock -o dir.v2/out", &said), 1) << said;  // no extension
    ASSERT_EQ(Host("--all-pages pages.mock -o dir.v2/out.jpg", &said), 0) << said;
    ASSERT_EQ(Host("-p 4 -o four.png pages.mock", &said), 0) << said;
    EXPECT_TRUE(Contains(said, "pages.mock (page 4 of 4) -> four.png: 3 x 3, 4 bits per pixel (TIFF) written as "
                               "24 bits per pixel (rgb) by the PNG module"))
        << said;
    EXPECT_EQ(Files(), (std::vector<std::string>{"dir.v2", "four.png", "out-1.png", "out-2.png", "out-3.png",
                                                 "out-4.png", "pages.mock"}));
    struct Case { const char *file, *size; };
    for (const Case &c : {Case{"out-1.png", "5x3"}, Case{"out-2.png", "4x2"}, Case{"out-3.png", "9x2"},
                          Case{"out-4.png", "3x3"}, Case{"four.png", "3x3"}, Case{"dir.v2/out-1.jpg", "5x3"},
                          Case{"dir.v2/out-2.jpg", "4x2"}, Case{"dir.v2/out-3.jpg", "9x2"},
                          Case{"dir.v2/out-4.jpg", "3x3"}}) {
        std::string size;
        ASSERT_EQ(rixtest::Run("identify -format '%wx%h' " + Q(dir.file(std::string("work/") + c.file)), &size), 0)
            << c.file << size;
        EXPECT_EQ(size, c.size) << c.file;
    }
    EXPECT_EQ(ReadFile(dir.file("work/four.png")), ReadFile(dir.file("work/out-4.png")));
}

// A page that fails in the middle of a TIFF file leaves OUT as it was and names the page.
TEST_F(RixconvPages, AFailedPageKeepsOut) {
    rixtest::WriteFile(dir.file("work/out.tif"), "precious\n", 9);
    std::string said;
    EXPECT_EQ(Host("-c deflate --all-pages -o out.tif pages.mock", &said), 1) << said;
    EXPECT_TRUE(Contains(said, "rixconv: out.tif: cannot write page 2 (TIFF module): RIXERR_DATA_CORRUPT (0x100a): "
                               "coded strip data ended early or is invalid"))
        << said;
    EXPECT_EQ(Text(dir.file("work/out.tif")), "precious\n");
    // A compression the module does not write for a page is refused before the page is written.
    EXPECT_EQ(Host("-c g4 --all-pages -o out.tif pages.mock", &said), 1) << said;
    EXPECT_TRUE(Contains(said, "rixconv: out.tif: the TIFF module does not write g4 compression at 24 bits per "
                               "pixel (rgb); it writes none, lzw, packbits, jpeg, deflate"))
        << said;
    EXPECT_EQ(Text(dir.file("work/out.tif")), "precious\n");
    EXPECT_EQ(Host("-p 5 -o five.png pages.mock", &said), 1) << said;
    EXPECT_TRUE(Contains(said, "there is no page 5 (the file has 4 pages)")) << said;
    EXPECT_EQ(Files(), (std::vector<std::string>{"out.tif", "pages.mock"}));
}

}  // namespace
