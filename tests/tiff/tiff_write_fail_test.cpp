// A page whose write fails on a full disk (a file-size limit in a child process) leaves the
// pages before it intact: libtiff reads the file up to the last good page.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tiff_write_util.hpp"

using namespace tiffwrite;
using rixtest::TempDir;

namespace {

// A page format under test. The name becomes part of the test's name, so each entry needs its own,
// made of letters, digits and underscores.
struct Kind {
    const char *name;
    uint32_t bpp, color, compression;
};

const Kind kKinds[] = {
    {"gray_deflate", 8, RIXCOLOR_GRAY, RIXCOMP_DEFLATE},   {"rgb_jpeg", 24, RIXCOLOR_RGB, RIXCOMP_JPEG},
    {"rgb_none", 24, RIXCOLOR_RGB, RIXCOMP_NONE},          {"gray_lzw", 8, RIXCOLOR_GRAY, RIXCOMP_LZW},
    {"palette_packbits", 8, RIXCOLOR_PALETTE, RIXCOMP_PACKBITS}, {"bilevel_g4", 1, RIXCOLOR_BILEVEL, RIXCOMP_FAXG4},
};

// Makes three pages that differ in size and seed: 61x40, 69x42 and 77x44.
std::vector<PageDesc> Pages(const Kind &k) {
    std::vector<PageDesc> pages(3);
    for (uint32_t i = 0; i < 3; ++i) {
        PageDesc &d = pages[i];
        d.width = 61 + 8 * i;
        d.height = 40 + 2 * i;
        d.bpp = k.bpp;
        d.color = k.color;
        d.compression = k.compression;
        // Seven rows per strip cut the 40 rows of the first page into six strips, so a limit
        // halfway through a page falls among several strips.
        d.rowsPerStrip = k.compression == RIXCOMP_JPEG ? 0 : 7;
        d.smooth = k.compression == RIXCOMP_JPEG;
        d.seed = i + 1;
    }
    return pages;
}

off_t FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Writes the pages in a child process whose files may not grow beyond `limit` bytes (0: no
// limit). Answers the status of each page written, up to the first failure; the file ends
// after each successful page at ends[i].
struct ChildRun {
    std::vector<int32_t> statuses;
    std::vector<int64_t> ends;
    // Stays -1 when the child ends before it has sent its closing record.
    int32_t closeStatus = -1;
    bool exited = false;
};

// Forks because the size limit and the ignored signal then touch the child alone. Results come
// back through a pipe as pairs of 32-bit numbers.
ChildRun WriteInChild(const std::string &path, const std::vector<PageDesc> &pages, off_t limit) {
    ChildRun run;
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return run;
    // Emptied before the fork, or the child would inherit pending output and could write it a
    // second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFd[0]);
        // By default this signal kills a process that exceeds its file-size limit. Ignored, it
        // lets the write call fail with an error that the module can report.
        signal(SIGXFSZ, SIG_IGN);
        if (limit) {
            struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        Writer w(path);
        int32_t record[2];
        for (const PageDesc &d : pages) {
            std::vector<uint8_t> px = MakePixels(d);
            record[0] = w.page(d, px);
            // Sent after a failed page too, so statuses and ends keep the same length.
            record[1] = static_cast<int32_t>(lseek(w.fd, 0, SEEK_END));
            if (write(pipeFd[1], record, sizeof record) != sizeof record) _exit(2);
            if (record[0] != KS_OK) break;
        }
        // -2 marks the closing record, so no page status may have that value.
        record[0] = -2;
        record[1] = w.close();
        if (write(pipeFd[1], record, sizeof record) != sizeof record) _exit(2);
        // Leaves without the exit handlers and static destructors of the copied test program.
        _exit(0);
    }
    // While the parent holds a write end open, read() would block instead of seeing the end of the
    // pipe after a child that died early.
    close(pipeFd[1]);
    int32_t record[2];
    while (read(pipeFd[0], record, sizeof record) == sizeof record) {
        if (record[0] == -2) {
            run.closeStatus = record[1];
            break;
        }
        run.statuses.push_back(record[0]);
        run.ends.push_back(record[1]);
    }
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

class WriteFailure : public ::testing::TestWithParam<Kind> {};

TEST_P(WriteFailure, FailedPageLeavesThePagesBeforeReadable) {
    const Kind &k = GetParam();
    TempDir dir;
    const std::string full = dir.file("full.tif");
    std::vector<PageDesc> pages = Pages(k);
    // The unlimited run measures where each page ends; the limits below are derived from that.
    ChildRun whole = WriteInChild(full, pages, 0);
    ASSERT_TRUE(whole.exited);
    ASSERT_FALSE(whole.statuses.empty());
    if (whole.statuses[0] == KSERR_NOT_IMPLEMENTED) GTEST_SKIP() << "encoder not in this build";
    ASSERT_EQ(whole.statuses, (std::vector<int32_t>{0, 0, 0}));
    std::vector<Expected> expected;
    for (const PageDesc &d : pages) expected.push_back(ExpectedPage(d, MakePixels(d)));

    // Where page p fails: in its first strip, in the middle of its strips, inside its IFD.
    struct Limit {
        const char *where;
        size_t failingPage;
        off_t limit;
    };
    std::vector<Limit> limits;
    // Starts at the second page, so at least one good page precedes the failure.
    for (size_t p = 1; p < 3; ++p) {
        // With start 1000 and end 3000 the limits are 1001, 2000 and 2997.
        const off_t start = whole.ends[p - 1], end = whole.ends[p];
        limits.push_back({"first strip", p, start + 1});
        limits.push_back({"strips", p, start + (end - start) / 2});
        limits.push_back({"IFD", p, end - 3});
    }
    for (const Limit &l : limits) {
        SCOPED_TRACE(std::string(l.where) + " of page " + std::to_string(l.failingPage + 1));
        const std::string path = dir.file("cut.tif");
        ChildRun run = WriteInChild(path, pages, l.limit);
        ASSERT_TRUE(run.exited);
        ASSERT_EQ(run.statuses.size(), l.failingPage + 1);
        for (size_t i = 0; i < l.failingPage; ++i) EXPECT_EQ(run.statuses[i], KS_OK);
        EXPECT_NE(run.statuses.back(), KS_OK);
        // An uncompressed page may fail with any error status; the encoders must report the write
        // error itself.
        if (k.compression != RIXCOMP_NONE) {
            EXPECT_EQ(run.statuses.back(), static_cast<int32_t>(RIXERR_FILE_WRITE));
        }
        // The failed page must not spoil closing the file.
        EXPECT_EQ(run.closeStatus, KS_OK);
        EXPECT_LE(FileSize(path), l.limit);

        PeerMessageCatcher catcher;
        std::vector<PeerPage> peer = PeerRead(path);
        // The chain must end at the last good page and not link to the broken one.
        ASSERT_EQ(peer.size(), l.failingPage);
        for (size_t i = 0; i < peer.size(); ++i) {
            ASSERT_TRUE(peer[i].ok);
            // JPEG is lossy, so its pixels are compared with a tolerance.
            if (k.compression == RIXCOMP_JPEG)
                EXPECT_TRUE(ClosePixels(expected[i], peer[i], 48));
            else
                EXPECT_TRUE(SamePixels(expected[i], peer[i]));
        }
        for (const std::string &m : PeerMessages())
            if (!IsOldJpegNotice(m)) ADD_FAILURE() << "libtiff: " << m;
        std::string out;
        EXPECT_EQ(Tool("tiffinfo", path, out), 0) << out;
        EXPECT_FALSE(Complains(out)) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteFailure, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.name); });

}  // namespace
