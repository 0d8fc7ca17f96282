// File access: open flags, sharing, reads and writes, seek and tell, copy, typed values.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "ksfio.h"
#include "rixtest.hpp"

namespace {

class FileAccessTests : public ::testing::Test {
protected:
    rixtest::TempDir dir;
    std::string Path(const char *name) { return dir.file(name); }
    // The whole file is taken by its length and not up to a zero byte, so an emptied file gives an
    // empty string.
    std::string Contents(const std::string &path) {
        auto b = rixtest::ReadFile(path);
        return std::string(b.begin(), b.end());
    }
};

TEST_F(FileAccessTests, OpenFlags) {
    const std::string p = Path("a.bin");
    // The 42 is a marker: it must still be there after the three refused opens, which shows that a
    // failed open leaves the handle variable alone.
    int32_t h = 42;
    // An access of 0 asks for neither reading nor writing and is refused as a parameter error,
    // before the missing file matters.
    EXPECT_EQ(KsFioOpen(&h, p.c_str(), 0, 0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_READ | FIOAC_CREATE | FIOAC_TRUNCATE, FIOSC_READABLE),
              KSERR_ILLEGAL_PARAMETER);  // truncating needs write access
    EXPECT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_READ, 0), KSERR_FILE_OPEN);  // does not exist
    EXPECT_EQ(h, 42);
    // The second call asked for creation as well, so this shows that the flags are checked before
    // anything is made on disk.
    EXPECT_FALSE(std::filesystem::exists(p));

    ASSERT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_WRITE | FIOAC_CREATE | FIOAC_TRUNCATE, FIOSC_READABLE | FIOSC_WRITABLE), KS_OK);
    // The handle is a plain file descriptor, which is why fcntl and lseek can be used on it.
    // Close-on-exec keeps it from passing to a program started later.
    EXPECT_GE(fcntl(h, F_GETFD) & FD_CLOEXEC, 1);
    int32_t n = 0;
    ASSERT_EQ(KsFioWrite(h, "hello", 5, &n), KS_OK);
    EXPECT_EQ(n, 5);
    ASSERT_EQ(KsFioClose(h), KS_OK);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The sharing flags become permission bits for the owner alone: readable and writable give
    // 0600, with nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(S_IRUSR | S_IWUSR));

    EXPECT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_WRITE | FIOAC_CREATE | FIOAC_EXCL, FIOSC_WRITABLE), KSERR_FILE_OPEN);
    ASSERT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_WRITE | FIOAC_APPEND, 0), KS_OK);
    // Append mode moves to the end of the file at every write, so this seek has no effect on where
    // the '!' lands. Without append the file would read "!ello".
    KsFioSeek(h, 0, 0);
    ASSERT_EQ(KsFioWrite(h, "!", 1, &n), KS_OK);
    ASSERT_EQ(KsFioClose(h), KS_OK);
    EXPECT_EQ(Contents(p), "hello!");

    // Hidden is not supported: the open goes on without it.
    const std::string q = Path("hidden.bin");
    // The file is created with mode 0400 and still opened for writing here: the mode governs later
    // opens, not the one that creates the file.
    ASSERT_EQ(KsFioOpen(&h, q.c_str(), FIOAC_READ | FIOAC_WRITE | FIOAC_CREATE, FIOSC_HIDDEN), KS_OK);
    ASSERT_EQ(KsFioClose(h), KS_OK);
    ASSERT_EQ(stat(q.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(S_IRUSR));  // a created file stays readable
}

TEST_F(FileAccessTests, DenyAllRefusesOtherOpensAndTruncatesNothing) {
    const std::string p = Path("shared.bin");
    rixtest::WriteFile(p, "data", 4);
    int32_t a, b;
    ASSERT_EQ(KsFioOpen(&a, p.c_str(), FIOAC_READ | FIOAC_DENYALL, 0), KS_OK);
    // Both opens come from the same process, so the denial has to belong to the open file. A lock
    // owned by the process would let b through.
    EXPECT_EQ(KsFioOpen(&b, p.c_str(), FIOAC_READ, 0), KSERR_FILE_OPEN);
    // Truncation has to wait until the sharing check has passed. If the system open call emptied
    // the file itself, the data would be gone before the refusal.
    EXPECT_EQ(KsFioOpen(&b, p.c_str(), FIOAC_WRITE | FIOAC_TRUNCATE, 0), KSERR_FILE_OPEN);
    EXPECT_EQ(Contents(p), "data");  // the refused open did not empty the file
    ASSERT_EQ(KsFioClose(a), KS_OK);

    ASSERT_EQ(KsFioOpen(&a, p.c_str(), FIOAC_READ, 0), KS_OK);
    ASSERT_EQ(KsFioOpen(&b, p.c_str(), FIOAC_READ, 0), KS_OK);  // plain opens share
    int32_t c;
    // The denial works the other way round too: handles opened without it still keep a deny-all
    // open out, and both a and b must be closed before it succeeds.
    EXPECT_EQ(KsFioOpen(&c, p.c_str(), FIOAC_WRITE | FIOAC_DENYALL | FIOAC_TRUNCATE, 0), KSERR_FILE_OPEN);
    EXPECT_EQ(Contents(p), "data");
    ASSERT_EQ(KsFioClose(a), KS_OK);
    ASSERT_EQ(KsFioClose(b), KS_OK);
    ASSERT_EQ(KsFioOpen(&c, p.c_str(), FIOAC_WRITE | FIOAC_DENYALL | FIOAC_TRUNCATE, 0), KS_OK);
    ASSERT_EQ(KsFioClose(c), KS_OK);
    EXPECT_EQ(Contents(p), "");
}

TEST_F(FileAccessTests, ReadWriteSeekTell) {
    const std::string p = Path("rw.bin");
    int32_t h;
    ASSERT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_READ | FIOAC_WRITE | FIOAC_CREATE, FIOSC_READABLE | FIOSC_WRITABLE), KS_OK);
    int32_t n = -1;
    ASSERT_EQ(KsFioWrite(h, "0123456789", 10, &n), KS_OK);
    EXPECT_EQ(KsFioTell(h), 10);
    // Origin 0 counts from the start, 1 from the current position and 2 from the end. The three
    // calls give 3, then 3 + 2 = 5, then 10 - 1 = 9.
    EXPECT_EQ(KsFioSeek(h, 3, 0), 3);
    EXPECT_EQ(KsFioSeek(h, 2, 1), 5);
    EXPECT_EQ(KsFioSeek(h, -1, 2), 9);
    EXPECT_EQ(KsFioSeek(h, 0, 3), -1);  // no such origin; the position stays
    EXPECT_EQ(KsFioTell(h), 9);
    EXPECT_EQ(KsFioSeek(h, -20, 0), -1);
    char buf[16];
    // One byte is left at position 9, so a request for 16 succeeds with a count of 1. A caller
    // must look at n, since the status does not report a short read.
    ASSERT_EQ(KsFioRead(h, buf, 16, &n), KS_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[0], '9');
    // Resetting n to -1 proves that the call at the end of the file writes the 0 itself. End of
    // file is a success with no bytes, not an error.
    n = -1;
    EXPECT_EQ(KsFioRead(h, buf, 16, &n), KS_OK);  // end of file
    EXPECT_EQ(n, 0);
    EXPECT_EQ(KsFioRead(h, buf, -1, &n), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsFioWrite(h, buf, -1, &n), KSERR_ILLEGAL_PARAMETER);
    ASSERT_EQ(KsFioClose(h), KS_OK);

    EXPECT_EQ(KsFioRead(-1, buf, 1, &n), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(KsFioWrite(-1, buf, 1, &n), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(KsFioClose(-1), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(KsFioSeek(-1, 0, 0), -1);
    EXPECT_EQ(KsFioTell(-1), -1);

    // A write-only handle cannot read, a closed one cannot be closed again.
    ASSERT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_WRITE, 0), KS_OK);
    // The 7 shows how the two directions differ: a failed read sets the count to 0, while the
    // failed write further down leaves it as it was.
    n = 7;
    EXPECT_EQ(KsFioRead(h, buf, 1, &n), KSERR_FILE_READ);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(KsFioClose(h), KS_OK);
    // This holds as long as nothing opens a descriptor between the two closes. The system reuses
    // the lowest free number, and a second close would then shut somebody else's file.
    EXPECT_EQ(KsFioClose(h), KSERR_FILE_CLOSE);
    ASSERT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_READ, 0), KS_OK);
    n = 7;
    EXPECT_EQ(KsFioWrite(h, "x", 1, &n), KSERR_FILE_WRITE);
    EXPECT_EQ(n, 7);  // left untouched on failure
    ASSERT_EQ(KsFioClose(h), KS_OK);
}

TEST_F(FileAccessTests, SeekBeyondTheLargestPositionLeavesTheFileWhereItWas) {
    // A position above 0x7FFFFFFF is refused before the descriptor moves: the next write must not
    // land beyond 2 GiB.
    const std::string p = Path("big.bin");
    int32_t h;
    ASSERT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_READ | FIOAC_WRITE | FIOAC_CREATE, FIOSC_READABLE | FIOSC_WRITABLE), KS_OK);
    int32_t n = 0;
    ASSERT_EQ(KsFioWrite(h, "0123456789", 10, &n), KS_OK);
    // With 10 bytes in the file, the first four rows aim above INT32_MAX: INT32_MAX + 1, 4 +
    // INT32_MAX, 10 + INT32_MAX, and 10 + INT32_MAX - 9, which is one too many. The last aims at
    // 10 - 11 = -1. The sums need more than 32 bits, or they would overflow.
    const struct {
        int32_t from, offset, origin;
    } rows[] = {{INT32_MAX, 1, 1}, {4, INT32_MAX, 1}, {4, INT32_MAX, 2}, {4, INT32_MAX - 9, 2}, {4, -11, 2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.offset);
        // Moving far past the end is allowed and does not make the file longer; it would grow at
        // the next write.
        ASSERT_EQ(KsFioSeek(h, r.from, 0), r.from);
        EXPECT_EQ(KsFioSeek(h, r.offset, r.origin), -1);
        // The descriptor is asked directly, because KsFioTell alone could not show that the real
        // position had moved.
        EXPECT_EQ(lseek(h, 0, SEEK_CUR), r.from);
        EXPECT_EQ(KsFioTell(h), r.from);
    }
    // From the end this is 10 + INT32_MAX - 10, exactly the limit, so the check must refuse what
    // is greater and not what is equal.
    EXPECT_EQ(KsFioSeek(h, INT32_MAX - 10, 2), INT32_MAX);  // the largest position itself is fine
    ASSERT_EQ(KsFioSeek(h, 4, 0), 4);
    ASSERT_EQ(KsFioWrite(h, "x", 1, &n), KS_OK);
    ASSERT_EQ(KsFioClose(h), KS_OK);
    // The length is still 10 and just the byte at position 4 has changed, so none of the seeks
    // left a trace in the file.
    EXPECT_EQ(Contents(p), "0123x56789");
}

TEST_F(FileAccessTests, OpenRefusesWhatIsNoRegularFileAtOnce) {
    // A FIFO without its other end would block the open for ever; a directory is no file either.
    const std::string fifo = Path("fifo"), folder = Path("folder");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The rows hold references to the path strings, so fifo and folder must outlive the table.
    const struct {
        const std::string &path;
        uint32_t access;
    } rows[] = {{fifo, FIOAC_READ},   {fifo, FIOAC_WRITE},  {fifo, FIOAC_READ | FIOAC_WRITE},
                {fifo, FIOAC_WRITE | FIOAC_CREATE | FIOAC_TRUNCATE}, {folder, FIOAC_READ}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path + " " + std::to_string(r.access));
        // The lambda boils the outcome down to a number: 0 for the expected refusal, 1 for any
        // other answer, a successful open included.
        EXPECT_EQ(rixtest::RunInChild([&] {
                      int32_t h = -1;
                      return KsFioOpen(&h, r.path.c_str(), r.access, FIOSC_READABLE | FIOSC_WRITABLE) == KSERR_FILE_OPEN
                                 ? 0
                                 : 1;
                  }),
                  0);
    }
    // A regular file still opens and blocks as usual.
    int32_t h = -1;
    ASSERT_EQ(KsFioOpen(&h, Path("plain").c_str(), FIOAC_WRITE | FIOAC_CREATE, FIOSC_READABLE | FIOSC_WRITABLE), KS_OK);
    // Opening with O_NONBLOCK is the usual way not to wait on a FIFO. The flag must not stay on
    // the handle, or the caller's later reads and writes would run in that mode.
    EXPECT_EQ(fcntl(h, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(KsFioClose(h), KS_OK);
}

TEST_F(FileAccessTests, WriteToClosedPipeFailsWithoutSignal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With the read end gone, a write raises SIGPIPE, whose default action ends the process.
    close(ends[0]);
    int32_t n = 0;
    EXPECT_EQ(KsFioWrite(ends[1], "x", 1, &n), KSERR_FILE_WRITE);  // the process survives
    // Holding the signal back during the write is not enough: if it stayed pending, it would
    // strike as soon as it was unblocked. So it must not be left behind.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    close(ends[1]);
}

TEST_F(FileAccessTests, CopyReportsShortData) {
    const std::string src = Path("src.bin"), dst = Path("dst.bin");
    std::vector<unsigned char> data(10000);
    // The pattern repeats after 256 bytes, so a lost, doubled or shifted byte shows up in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    rixtest::WriteFile(src, data);
    int32_t from, to;
    ASSERT_EQ(KsFioOpen(&from, src.c_str(), FIOAC_READ, 0), KS_OK);
    ASSERT_EQ(KsFioOpen(&to, dst.c_str(), FIOAC_WRITE | FIOAC_CREATE | FIOAC_TRUNCATE, FIOSC_READABLE | FIOSC_WRITABLE), KS_OK);
    // A length of 0 succeeds and moves neither position, as the full copy after it still gives an
    // exact image of the source.
    EXPECT_EQ(KsFioCopy(from, to, 0), KS_OK);
    EXPECT_EQ(KsFioCopy(from, to, 10000), KS_OK);
    // The target is read by name while its handle is still open, so the copied bytes must already
    // have reached the system and not wait in a buffer.
    EXPECT_EQ(rixtest::ReadFile(dst), data);
    KsFioSeek(from, 9990, 0);
    EXPECT_EQ(KsFioCopy(from, to, 100), KSERR_NO_MORE_DATA);  // only 10 bytes were left
    // The 10 bytes that were there are written before the shortage is reported, and they stay:
    // 10000 + 10 = 10010. A caller who needs all or nothing has to clean up.
    EXPECT_EQ(KsFioTell(to), 10010);
    KsFioClose(from);
    KsFioClose(to);
    EXPECT_EQ(KsFioCopy(-1, -1, 5), KSERR_ILLEGAL_HANDLE);

    int32_t limit = 0;
    // Query 1 gives the same ceiling that seeking keeps to, 0x7FFFFFFF; number 2 is refused.
    EXPECT_EQ(KsFioQueryLimit(&limit, 1), KS_OK);
    EXPECT_EQ(limit, 0x7FFFFFFF);
    EXPECT_EQ(KsFioQueryLimit(&limit, 2), KSERR_ILLEGAL_PARAMETER);
}

TEST_F(FileAccessTests, TypedValues) {
    const std::string p = Path("typed.bin");
    int32_t h;
    ASSERT_EQ(KsFioOpen(&h, p.c_str(), FIOAC_READ | FIOAC_WRITE | FIOAC_CREATE, FIOSC_READABLE | FIOSC_WRITABLE), KS_OK);
    ASSERT_EQ(KsFioWriteU16(h, 0x1234), KS_OK);
    ASSERT_EQ(KsFioWriteU32(h, 0x11223344), KS_OK);
    ASSERT_EQ(KsFioWriteU16LE(h, 0x1234), KS_OK);
    ASSERT_EQ(KsFioWriteU32LE(h, 0x11223344), KS_OK);
    ASSERT_EQ(KsFioWriteU16Host(h, 0xABCD), KS_OK);
    ASSERT_EQ(KsFioWriteU32Host(h, 0xA1B2C3D4), KS_OK);
    ASSERT_EQ(KsFioWriteU8(h, 0xEE), KS_OK);
    // The plain calls put the high byte first, the LE calls the low byte first. The Host bytes are
    // those of a little-endian machine, 0xABCD as CD AB, so this list holds there and not on a
    // big-endian one.
    const std::vector<unsigned char> expected = {0x12, 0x34, 0x11, 0x22, 0x33, 0x44, 0x34, 0x12, 0x44, 0x33, 0x22,
                                                 0x11, 0xCD, 0xAB, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE};
    EXPECT_EQ(rixtest::ReadFile(p), expected);

    // Reading and writing share one position. The reads below must follow the widths and order of
    // the writes, or each later value is taken from the wrong offset.
    ASSERT_EQ(KsFioSeek(h, 0, 0), 0);
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint8_t v8 = 0;
    ASSERT_EQ(KsFioReadU16(h, &v16), KS_OK);
    EXPECT_EQ(v16, 0x1234);
    ASSERT_EQ(KsFioReadU32(h, &v32), KS_OK);
    EXPECT_EQ(v32, 0x11223344u);
    ASSERT_EQ(KsFioReadU16LE(h, &v16), KS_OK);
    EXPECT_EQ(v16, 0x1234);
    ASSERT_EQ(KsFioReadU32LE(h, &v32), KS_OK);
    EXPECT_EQ(v32, 0x11223344u);
    ASSERT_EQ(KsFioReadU16Host(h, &v16), KS_OK);
    EXPECT_EQ(v16, 0xABCD);
    ASSERT_EQ(KsFioReadU32Host(h, &v32), KS_OK);
    EXPECT_EQ(v32, 0xA1B2C3D4u);
    ASSERT_EQ(KsFioReadU8(h, &v8), KS_OK);
    EXPECT_EQ(v8, 0xEE);

    // Short data: 40, the value unchanged. The file has 19 bytes.
    auto r16 = [](KsRc (*f)(int32_t, uint16_t *)) {
        // One result checks two things: if the reader touched v despite the short data, KS_OK is
        // returned, and the comparison with KSERR_NO_MORE_DATA below fails. f is captured by copy
        // because the outer parameter is gone when this runs.
        return [f](int32_t fd) {
            uint16_t v = 7;
            KsRc rc = f(fd, &v);
            return v == 7 ? rc : KS_OK;
        };
    };
    auto r32 = [](KsRc (*f)(int32_t, uint32_t *)) {
        return [f](int32_t fd) {
            uint32_t v = 9;
            KsRc rc = f(fd, &v);
            return v == 9 ? rc : KS_OK;
        };
    };
    // The offsets leave fewer bytes than each type needs: 1 of 2 for the 16-bit readers, 3, 2 and
    // 1 of 4 for the 32-bit ones, and none for the single byte. std::function gives the different
    // lambdas one type.
    struct Case {
        int32_t offset;
        std::function<KsRc(int32_t)> read;
    } cases[] = {
        {18, r16(KsFioReadU16)}, {18, r16(KsFioReadU16LE)}, {18, r16(KsFioReadU16Host)},
        {16, r32(KsFioReadU32)}, {17, r32(KsFioReadU32LE)}, {18, r32(KsFioReadU32Host)},
        {19, [](int32_t fd) { uint8_t v = 3; KsRc rc = KsFioReadU8(fd, &v); return v == 3 ? rc : KS_OK; }},
    };
    for (const Case &c : cases) {
        // A short read may already have used up the bytes that were left, so each case sets its
        // own position.
        ASSERT_EQ(KsFioSeek(h, c.offset, 0), c.offset);
        EXPECT_EQ(c.read(h), KSERR_NO_MORE_DATA) << c.offset;
    }
    ASSERT_EQ(KsFioClose(h), KS_OK);

    uint16_t s = 0xBEEF;
    UtlStoreU16BE(reinterpret_cast<unsigned char *>(&s), &s);  // in place
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&s)[0], 0xBE);
    uint32_t l = 0x01020304;
    UtlStoreU32BE(reinterpret_cast<unsigned char *>(&l), &l);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&l)[0], 0x01);
    // Source and target are the same memory, so the value must be loaded whole before the first
    // byte is stored. On a little-endian machine a byte-by-byte swap would turn 04 03 02 01 into
    // 01 02 02 01, and this last byte gives it away.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&l)[3], 0x04);
}

}  // namespace
